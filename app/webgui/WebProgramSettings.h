// The program settings as one flat JSON object for the browser
// ("getprogram_settings.php") and back ("post_programsettings.php").
#pragma once

#include "SysUtils.h"

struct TWebRequest;
struct TWebReply;

// What a reply shows for a stored password; posted back unchanged it keeps
// the password. An empty text stands for no password.
inline constexpr char16_t WebPasswordMarker[] = u"********";

// The status page of the process, as the program settings switch it.
struct TWebStatusServerControl {
  bool (*Exists)() = nullptr;
  void (*Start)() = nullptr;
  void (*Stop)() = nullptr;
};
extern TWebStatusServerControl WebStatusServerControl;

// The reply's JSON text (UTF-8), keys in their fixed order.
AnsiString ProgramSettingsJson();
// Takes a posted object: keys that are absent or null leave their settings.
// Nothing changes when the body is no JSON object, when a value lies outside
// its range (the message names key, range and value), or when a setting that
// runs a program or trusts new servers is to change over a connection
// without TLS. Then applies, saves and tells the other processes.
void TakeProgramSettingsJson(const AnsiString& Body, bool OverTls);

void GetProgramSettings(TWebRequest& Request, TWebReply& Reply);
void PostProgramSettings(TWebRequest& Request, TWebReply& Reply);

void RegisterProgramSettingsEndpoints();
