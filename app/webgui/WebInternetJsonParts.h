// The key groups of the internet settings dialogs, shared by the reply and
// the save (WebInternetJson.cpp) and written group by group
// (WebInternetJsonGroups.cpp).
#pragma once

#include <cstdint>

#include "SysUtils.h"
#include "WebMasksJson.h"

class TJSONObject;
class tSyncProfileBase;
struct TFTPSettings;

// The parts of a side's stored path the dialogs show; the password only
// as the marker.
struct TInternetUrlParts {
  UnicodeString Url, Folder, Login, PasswordMarker;
};

// Bits of FTPFlags that several groups read.
namespace ftpflag {
constexpr int UTF8 = 0, NoVerify = 1, NoPassword = 2, DisplayName = 3, Replace = 4, Colons = 5,
              HostCommand = 6, Latin1 = 7, Custom = 8, ServerUtc = 9, AutoZone = 10, Expect100 = 12,
              Cleanup = 14, NoIPv6 = 15, Bit16 = 16, Upper = 17, Lower = 18, NotRecursive = 19,
              Bit20 = 20, Automatic = 22, AutomaticWin = 23;
}

bool FlagBit(const TFTPSettings& F, int Bit);
void SetFlagBit(TFTPSettings& F, int Bit, bool On);
// A posted flag into one bit (Inverted: the key shows the bit negated).
bool ReadFlagBit(const TJSONObject* O, const UnicodeString& Key, TFTPSettings& F, int Bit,
                 bool Inverted = false);
int32_t CharsetIndex(const TFTPSettings& F);
void ReadCharsetIndex(const TJSONObject* O, const UnicodeString& Key, TFTPSettings& F);

// "<Prefix>proxy_proxy_host", LoginKey, "<Prefix>proxy_password",
// "<Prefix>proxy_proxy_port" (the login key differs between groups).
void WriteProxyKeys(TJsonPairsText& J, const UnicodeString& Prefix, const UnicodeString& LoginKey,
                    const TFTPSettings& F);
// In the save's order: port, host, login, password.
void ReadProxyKeys(const TJSONObject* O, const UnicodeString& Prefix, const UnicodeString& LoginKey,
                   TFTPSettings& F);

void WriteGroupKeys(const UnicodeString& Group, const UnicodeString& ProtocolName,
                    const TInternetUrlParts& Url, const tSyncProfileBase& P, const TFTPSettings& F,
                    TJsonPairsText& J);
void ReadGroupKeys(const UnicodeString& Group, const UnicodeString& ProtocolName,
                   tSyncProfileBase& P, TFTPSettings& F, const TJSONObject* O);
