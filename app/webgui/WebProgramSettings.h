// The program settings as one flat JSON object for the browser
// ("getprogram_settings.php") and back ("post_programsettings.php").
#pragma once

#include <mutex>

#include "SysUtils.h"

struct TWebRequest;
struct TWebReply;

// Held while the web GUI reads or changes the program settings record: the
// log pages run beside the settings' requests.
std::mutex& WebProgramSettingsLock();

struct tProgramSettings;

// The reply's JSON text (UTF-8), keys in their fixed order, of the running
// program's settings; ...Of gives it for any record.
AnsiString ProgramSettingsJson();
AnsiString ProgramSettingsJsonOf(const tProgramSettings& R, bool WebStatusServer,
                                 const UnicodeString& ConfigPath);

// What a post brings beyond the record.
struct TPostedProgramSettings {
  bool WebStatusGiven = false;
  bool WebStatus = false;
  bool TempPathGiven = false;
};
// The posted keys read into R, all or none: raises for a body that is no
// JSON object and for a refused value (see below), R then unchanged.
TPostedProgramSettings ReadPostedProgramSettings(const AnsiString& Body, bool OverTls,
                                                 tProgramSettings& R);
// Takes a posted object: keys that are absent or null leave their settings.
// Nothing changes when the body is no JSON object, when a value lies outside
// its range (the message names key, range and value), or when a setting that
// runs a program or trusts new servers is to change over a connection
// without TLS. Then applies, saves and tells the other processes.
void TakeProgramSettingsJson(const AnsiString& Body, bool OverTls);

void GetProgramSettings(TWebRequest& Request, TWebReply& Reply);
void PostProgramSettings(TWebRequest& Request, TWebReply& Reply);

void RegisterProgramSettingsEndpoints();
