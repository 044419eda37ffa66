// The editor's save ("post_profilesettings.php"): the posted form applied to
// a new or stored profile in a fixed order, then stored, or kept in the
// browser's session for the folder browser. An edit is refused when the
// stored profile changed since the editor read it (its stamp differs).
#pragma once

#include "SysUtils.h"

class TJSONObject;
class tSyncProfileBase;
struct TWebRequest;
struct TWebReply;

// The key of the editor's reply and of the posted form that carries the stamp.
inline constexpr char16_t ProfileStampKey[] = u"ProfileStamp";

// The stamp of a profile as the editor reads it: SHA-256 (hex) of the UTF-8
// of the editor's keys of that profile, the date range of a file-age filter
// as stored (a load works it out from the clock).
UnicodeString ProfileStampOf(tSyncProfileBase& P);
// The stamp of the stored profile of that name; empty when it is not stored.
UnicodeString StoredProfileStamp(const UnicodeString& Name);

// The settings a new profile starts from: those ADD gives (the setting
// table's defaults), not the bare object's.
class tProfile;
void SetNewProfileDefaults(tProfile& P);

// A side's stored path from its posted path and its display path: scheme,
// host and folder from the display path, the login from the posted one, a
// marked password replaced by the one of CurrentStoredPath.
UnicodeString ComposeStoredPath(const UnicodeString& PostedPath, const UnicodeString& DisplayPath,
                                const UnicodeString& CurrentStoredPath);

// One posted form into P; raises on a refused value. Result is "OK".
void ApplyProfileForm(tSyncProfileBase& P, const UnicodeString& FormName,
                      const UnicodeString& ProfileName, const TJSONObject* O, UnicodeString& Result,
                      const UnicodeString& Action);

// The handler of "post_profilesettings.php".
void ReplySaveProfile(TWebRequest& Request, TWebReply& Reply);
