// The internet settings dialog of a profile side as JSON, by protocol: the
// reply object, the reading of a posted dialog into the side's settings,
// the program-wide values every dialog shows (time-out, retries, character
// replacements) and the client certificate choice lists.
#pragma once

#include <vector>

#include <cstdint>

#include "SysUtils.h"

class TJSONObject;
class tSyncProfileBase;
struct TFTPSettings;

// The key group of a protocol name (exact letter case): "FTP", "SSH",
// "WebDAV", "HTTP", "Amazon S3", "Azure", "Glacier", "RSync", "Google Drive",
// "GDriveAlike"; "" for a name no group knows (it is shown and read as
// "GDriveAlike").
UnicodeString ProtocolSettingsGroup(const UnicodeString& ProtocolName);
// The protocol number a dialog's library choice gives; another protocol
// name is an external one, kept by name.
void SetProtocolMethod(TFTPSettings& F, const UnicodeString& ProtocolName, int32_t Index);

// The dialog's object ("{...}") for the side's stored path and settings.
UnicodeString InternetSettingsJson(const UnicodeString& StoredPath, const tSyncProfileBase& P,
                                   const TFTPSettings& F, const UnicodeString& ProtocolName);
// The same for the profile's left or right side: what the row of
// "internet_settings.php" wraps in "[" and "]".
UnicodeString InternetSettingsJson(const tSyncProfileBase& P, bool Left,
                                   const UnicodeString& ProtocolName);

// A posted dialog into F (a side's settings of P) and P's fields the dialog
// shows. Raises on a duplicate replacement or a number outside its range,
// after earlier rows changed F in memory (the caller then stores nothing).
void ApplyInternetSettings(tSyncProfileBase& P, TFTPSettings& F, const UnicodeString& ProtocolName,
                           const TJSONObject* O);
// The form "internet_settings_" + "LEFT" or "RIGHT" + "_" + protocol name
// into that side; another side raises "Not found Left or Right settings".
void ApplyInternetSettingsForm(tSyncProfileBase& P, const UnicodeString& FormName,
                               const TJSONObject* O);

// The lines of a text (CR, LF or CR LF between); none for an empty text.
std::vector<UnicodeString> SplitWebLines(const UnicodeString& Text);

// The program-wide replacement list as two texts of lines (carriage
// returns between): the local sides and the server sides.
void SplitCustomReplacements(UnicodeString& Local, UnicodeString& Server);
// Makes the line pairs the program-wide list and saves it; a text repeated
// on one side raises and changes nothing.
void SetCustomReplacements(const UnicodeString& Local, const UnicodeString& Server);

// "none" and, a line each (carriage returns), the client certificates'
// names (trimmed), key files and certificate files.
UnicodeString CertificateNameChoices();
UnicodeString PrivateKeyFileChoices();
UnicodeString PublicKeyFileChoices();
// The position of the first certificate of exactly that name in the name
// choices, 0 when none.
int32_t CertificateComboIndex(const UnicodeString& Name);
