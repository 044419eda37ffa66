// The general part of the profile editor's JSON: the writer of its 241 keys
// (every value a JSON string through the one escaper, in the order the
// browser's page reads them) and the readers that apply a posted form to a
// profile, group by group, in the order the save applies them. A key that is
// missing or null leaves its setting; a number outside its setting's range is
// refused with the message ADD and CHANGE give, before anything is stored.
#pragma once

#include "SysUtils.h"

class TJSONObject;
class tSyncProfileBase;
struct TFTPSettings;

// The general part for one loaded profile: pairs from "Name" to
// "Masks_SpecFolderMasks", each followed by a comma (the second part follows
// directly). Gives the per-weekday speed limits that are off and empty their
// default windows in P.
UnicodeString ProfileSettingsJson(tSyncProfileBase& P);

// "FTP", "SSH", "WebDAV", ... or "local": the protocol of a side.
UnicodeString ProtocolNameOfPath(const UnicodeString& StoredPath, const TFTPSettings& Settings);
// The stored path with its password (if any) replaced by the marker.
UnicodeString PathWithMarkedPassword(const UnicodeString& StoredPath);
// The display form: scheme, host and folder, never user or password.
UnicodeString DisplayPathOfStored(const UnicodeString& StoredPath);
// A posted path whose password is the marker, with the password of the
// currently stored path in its place when both name the same scheme, server
// and user (else with an empty password: it never goes to another server);
// any other path unchanged. Called on the path as it will be stored.
UnicodeString PathKeepingStoredPassword(const UnicodeString& PostedPath,
                                        const UnicodeString& CurrentStoredPath);

// The readers, one per step of the editor's save, each raising on a refused
// value. The keys of the second part go between the mask steps:
// ApplyProfileMaskKeys, its size and date filters, ApplyProfileTimeFilterKeys,
// its file-age filter, ApplyProfileFolderMaskKeys, its restrictions.
void ApplyProfileDirectionKeys(tSyncProfileBase& P, const TJSONObject* O); // "LTR" ...
void ApplyProfileModeKeys(tSyncProfileBase& P, const TJSONObject* O);      // sync modes
void ApplyProfileScheduleKeys(tSyncProfileBase& P, const TJSONObject* O);
void ApplyProfileComparisonKeys(tSyncProfileBase& P, const TJSONObject* O); // and files
void ApplyProfileJobKeys(tSyncProfileBase& P, const TJSONObject* O);
void ApplyProfileMaskKeys(tSyncProfileBase& P, const TJSONObject* O);
void ApplyProfileTimeFilterKeys(tSyncProfileBase& P, const TJSONObject* O);
void ApplyProfileFolderMaskKeys(tSyncProfileBase& P, const TJSONObject* O);
// Every step above in its order (without the second part's keys).
void ApplyProfileGeneralKeys(tSyncProfileBase& P, const TJSONObject* O);

// Raises with the message ADD and CHANGE give when a value of P does not fit
// its place in the stored profile (it would be stored as another value).
// Called before a posted profile is stored.
void RaiseIfProfileWouldBeStoredChanged(tSyncProfileBase& P);
