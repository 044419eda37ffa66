/*
 * Holds the process-wide command-line state, masks secrets in parameters for display, reads
 * secrets from standard input or a file, and resolves the "/INI=" path. Display goes through one
 * function per parameter, which first tests the list of secret switches. Secrets that are to be
 * stored pass a stricter gate before they reach the common reader.
 */
#include "CommandLineState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "QVUtils.h"
#include "SyncProfileRunClass.h"
#include "SyncProtocolSharedTypes.h"
#include "SysUtils.h"
#include "SysUtilsW.h"

TCommandLineState CommandLineState;

namespace {

// Compared as prefixes with the upper-cased parameter, so entries must be in upper case.
const char16_t* const SecretSwitches[] = {
    u"/PASS=",     u"/SETFTPPASS=", u"/ALLFTPPASS=",        u"/SETENCRPASS=",
    u"/SMTPPASS=", u"/WEBPASS=",    u"/REMOTESERVICESECRET"};

// One line of a descriptor, without its line end; bounded.
bool ReadFirstLine(int Fd, std::string& Line) {
  Line.clear();
  char c;
  // Reads single bytes so that nothing after the line is consumed and a second secret can follow
  // on standard input. It stops after 4096 bytes; end of input counts as success, with an empty
  // line if nothing came.
  for (size_t n = 0; n < 4096; ++n) {
    const ssize_t got = read(Fd, &c, 1);
    if (got < 0) return false;
    if (got == 0 || c == '\n') break;
    Line += c;
  }
  if (!Line.empty() && Line.back() == '\r') Line.pop_back();
  return true;
}

} // namespace

bool IsSecretSwitch(const UnicodeString& Param) {
  const UnicodeString U = UpperCase(Param);
  for (const char16_t* s : SecretSwitches)
    if (U.starts_with(s)) return true;
  return false;
}

UnicodeString ParameterForDisplay(const UnicodeString& Param) {
  // "/Pass=abc" becomes "/Pass=*****". Without "=", npos + 1 wraps to 0 and only the stars remain.
  if (IsSecretSwitch(Param)) return Param.substr(0, Param.find(u'=') + 1) + u"*****";
  const size_t Eq = Param.find(u'=');
  if (Eq != UnicodeString::npos) {
    UnicodeString Key = UpperCase(Param.substr(0, Eq));
    if (!Key.empty() && Key[0] == u'/') Key.erase(0, 1);
    // A side's protocol settings: only the items that may hold a password
    // are hidden, so that the user sees which item was refused.
    if (Key == u"LEFTFTPSETTINGS" || Key == u"RIGHTFTPSETTINGS") {
      const UnicodeString Value = Param.substr(Eq + 1);
      // These values name a source and hold no password themselves, so they are shown whole.
      if (Value == u"-" || (!Value.empty() && Value[0] == u'@')) return Param;
      return Param.substr(0, Eq + 1) + ProtocolSettingsForDisplay(Value);
    }
  }
  return RunParameterForDisplay(Param);
}

UnicodeString MaskedCommandLine(const std::vector<UnicodeString>& Params) {
  UnicodeString R;
  for (const auto& p : Params) {
    if (!R.empty()) R += u' ';
    R += ParameterForDisplay(p);
  }
  return R;
}

bool ResolveSecretValue(const UnicodeString& Value, UnicodeString& Secret, UnicodeString& Error) {
  Secret = Value;
  if (Value == u"-") {
    std::string line;
    if (!ReadFirstLine(0, line)) {
      Error = u"cannot read the password from standard input";
      Secret.clear();
      return false;
    }
    Secret = UTF8Decode(line);
    return true;
  }
  if (Value.empty() || Value[0] != u'@') return true;
  const UnicodeString Path = Value.substr(1);
  // Refuses a link as the last part of the path. The checks below use the open descriptor, so they
  // apply to the very file that is read.
  const int fd = open(Native(Path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    Error = Path + u": " + SysErrorMessage(errno);
    Secret.clear();
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (!ok)
    Error = Path + u": " + SysErrorMessage(errno);
  else if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != geteuid()) {
    Error = Path + u": the password file must be a file of this user with mode 0600";
    ok = false;
  }
  std::string line;
  if (ok && !ReadFirstLine(fd, line)) {
    Error = Path + u": " + SysErrorMessage(errno);
    ok = false;
  }
  // Closed only after the messages are built, because close may change errno.
  close(fd);
  // Secret has held the raw "@path" since the start, so a failure must empty it.
  Secret = ok ? UTF8Decode(line) : UnicodeString();
  return ok;
}

bool ReadStoredSecret(const UnicodeString& Name, const UnicodeString& Value, UnicodeString& Secret,
                      UnicodeString& Error) {
  Secret.clear();
  // This test comes first because ResolveSecretValue would accept a clear value and return it
  // unchanged.
  if (Value != u"-" && (Value.empty() || Value[0] != u'@')) {
    Error = u"the password of " + Name +
            u" is taken only as - (a line of standard input) or @file (a file only you may "
            u"read), never on the command line";
    return false;
  }
  if (ResolveSecretValue(Value, Secret, Error)) return true;
  Error = u"cannot read the password of " + Name + u": " + Error;
  return false;
}

UnicodeString ResolveIniSwitchPath(const UnicodeString& Value, const UnicodeString& Cwd) {
  UnicodeString V = Value;
  if (V.size() >= 2 && V.front() == u'"' && V.back() == u'"') V = V.substr(1, V.size() - 2);
  if (V.empty() || IsAbsolutePath(V)) return V;
  UnicodeString Base = Cwd;
  // Without trailing slashes, each "../" below cuts a real folder name; a lone "/" stays.
  while (!Base.empty() && Base.size() > 1 && Base.back() == u'/')
    Base.pop_back();
  // Only leading parts are resolved: "../x.ini" with "/home/u/" gives "/home/x.ini", while a "../"
  // further inside stays as written.
  for (;;) {
    if (V.starts_with(u"./")) {
      V.erase(0, 2);
    } else if (V.starts_with(u"../")) {
      V.erase(0, 3);
      const size_t cut = Base.find_last_of(u'/');
      // At the top the base stays "/", so surplus "../" parts have no effect.
      Base = cut == 0 || cut == UnicodeString::npos ? UnicodeString(u"/") : Base.substr(0, cut);
    } else {
      break;
    }
  }
  return Base.back() == u'/' ? Base + V : Base + u"/" + V;
}
