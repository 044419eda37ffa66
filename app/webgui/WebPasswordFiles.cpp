#include "WebPasswordFiles.h"

#include <sys/stat.h>

#include "OrbWebServ.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "SysUtilsW.h"

namespace {

// "vurt", the old built-in password, is no secret and never let in.
bool ClearPassword(const UnicodeString& P) {
  return !P.empty() && !WebPasswordHashed(P) && P != u"vurt";
}

void OwnerOnly(const UnicodeString& File) {
  const std::string F = UTF8Encode(File);
  struct stat St;
  if (lstat(F.c_str(), &St) == 0 && S_ISREG(St.st_mode) && (St.st_mode & 077))
    chmod(F.c_str(), St.st_mode & 07700);
}

} // namespace

void KeepWebPasswordHashed() {
  const UnicodeString Clear = ReadSettingString(u"Password", u"WebServer");
  UnicodeString Stored = Clear;
  if (ClearPassword(Clear)) {
    Stored = WebPasswordHash(Clear);
    WriteSettingValue(u"Password", Stored, u"WebServer", true, true);
  }
  if (!QVUseIniWrite || Stored.empty()) return;
  const UnicodeString F = QVUseIniWrite->FileName();
  OwnerOnly(F);
  // A backup written before the hash still holds the clear text, perhaps an
  // older one: each gets the hash of its own.
  for (const char16_t* Suffix : {u".bak", u".bak2", u".bak3", u".bak4"}) {
    const UnicodeString B = F + Suffix;
    if (!FileExistsLong(B)) continue;
    OwnerOnly(B);
    TQVIniFile Bak(B);
    const UnicodeString Old = UTF8Decode(Bak.ReadString("WebServer", "Password", ""));
    if (ClearPassword(Old))
      Bak.WriteString("WebServer", "Password",
                      UTF8Encode(Old == Clear ? Stored : WebPasswordHash(Old)));
  }
}
