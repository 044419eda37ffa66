// Environment variables, command line and path levels of QVAnsiStringUtils.
#include "QVAnsiStringUtils.h"

#include "BasicsPaths.h"
#include "QVCheckpoints.h"

#include <cstdlib>

UnicodeString ProgramTempFolder;

namespace {

TUnicodeStringArray CommandLineParams() {
  TUnicodeStringArray params;
  const int n = ParamCount();
  params.reserve(static_cast<size_t>(n > 0 ? n : 0));
  for (int i = 1; i <= n; ++i)
    params.push_back(ParamStr(i));
  return params;
}

// The process environment; empty when missing. Names holding "=" or NUL
// would match another variable's entry, so they find nothing.
bool ReadProcessEnv(const UnicodeString& Name, UnicodeString& Value) {
  Value.clear();
  if (Name.empty() || Name.find(u'=') != UnicodeString::npos ||
      Name.find(u'\0') != UnicodeString::npos)
    return false;
  const char* v = std::getenv(UTF8Encode(Name).c_str());
  if (v == nullptr) return false;
  Value = UTF8ToWide(v);
  return true;
}

// %NAME% references replaced by their values; unknown ones stay as written.
UnicodeString ExpandEnvRefs(const UnicodeString& S) {
  UnicodeString r;
  size_t i = 0;
  while (i < S.size()) {
    const size_t open = S.find(u'%', i);
    if (open == UnicodeString::npos) break;
    const size_t close = S.find(u'%', open + 1);
    if (close == UnicodeString::npos) break;
    r.append(S, i, open - i);
    UnicodeString value;
    if (close > open + 1 && ReadProcessEnv(S.substr(open + 1, close - open - 1), value)) {
      r += value;
      i = close + 1;
    } else {
      // Not a variable: keep the first "%" and look again from the second,
      // which may open a reference of its own.
      r.push_back(u'%');
      i = open + 1;
      r.append(S, i, close - i);
      i = close;
    }
  }
  r.append(S, i, UnicodeString::npos);
  // The expanded text ends at its first NUL.
  const size_t nul = r.find(u'\0');
  if (nul != UnicodeString::npos) r.resize(nul);
  return r;
}

} // namespace

UnicodeString GetEnvVar(const UnicodeString& Name, const TUnicodeStringArray& Params) {
  if ((Name == u"TEMP" || Name == u"TMP" || Name == u"tmp" || Name == u"temp") &&
      !ProgramTempFolder.empty())
    return ProgramTempFolder;
  if (!Name.empty()) {
    const UnicodeString prefix = UpperCaseW(Name) + u"=";
    for (const auto& p : Params)
      if (p.size() >= prefix.size() && UpperCaseW(p.substr(0, prefix.size())) == prefix)
        return p.substr(prefix.size(), 255);
  }
  if (Name == u"HOME") {
    UnicodeString home = GetEnvVar(u"QUORVANTA_HOME", Params);
    if (!home.empty()) return home;
  }
  UnicodeString value;
  ReadProcessEnv(Name, value);
  return value;
}

UnicodeString GetEnvVar(const UnicodeString& Name) {
  return GetEnvVar(Name, CommandLineParams());
}

bool GetEnvVarW(const UnicodeString& Name, UnicodeString& Value, bool Expand) {
  if (!ReadProcessEnv(Name, Value)) return false;
  if (Expand) Value = ExpandEnvRefs(Value);
  return !Value.empty();
}

bool HasCmdLineParam(const UnicodeString& Text, bool Prefix, const TUnicodeStringArray& Params) {
  for (const auto& p : Params)
    if (p == Text || (Prefix && StartsWithW(p, Text))) return true;
  return false;
}

bool HasCmdLineParam(const UnicodeString& Text, bool Prefix) {
  return HasCmdLineParam(Text, Prefix, CommandLineParams());
}

UnicodeString CommandLineText(const TUnicodeStringArray& Params) {
  UnicodeString r;
  for (size_t i = 0; i < Params.size(); ++i) {
    if (i > 0) r.push_back(u' ');
    r += Params[i];
  }
  return r;
}

UnicodeString CommandLineText() {
  return CommandLineText(CommandLineParams());
}

bool CutLastPathLevel(UnicodeString& Path, const UnicodeString& Delim) {
  if (Delim.empty()) return !Path.empty();
  const UnicodeString twice = Delim + Delim;
  const size_t dd = Path.find(twice);
  if (dd != UnicodeString::npos && Path.find(Delim, dd + twice.size()) == UnicodeString::npos) {
    // A bare scheme with host ("FTP://host") or server ("\\server") has no
    // parent; a bare Google Docs account goes up to the scheme itself.
    const UnicodeString head = Path.substr(0, dd + twice.size());
    if (head == u"GDOCS://") {
      Path = head;
      return true;
    }
    return false;
  }
  // The last delimiter before the last character (a trailing one does not
  // count); the path is cut in front of it.
  size_t p = UnicodeString::npos;
  if (Path.size() >= 2) p = Path.rfind(Delim, Path.size() - 2);
  if (p == UnicodeString::npos)
    Path.clear();
  else
    Path.resize(p);
  return !Path.empty();
}

void SplitPathAny(const UnicodeString& Path, UnicodeString& Folder, UnicodeString& Name,
                  UnicodeString& Ext, bool WithDelim) {
  Folder = WithDelim ? ExtractFilePathAny(Path) : ExtractFileDirNoDelim(Path);
  Name = ExtractFileNameAny(Path);
  Ext = ExtractFileExtAny(Path);
  if (!Ext.empty() && Name.size() >= Ext.size() &&
      Name.compare(Name.size() - Ext.size(), Ext.size(), Ext) == 0)
    Name.resize(Name.size() - Ext.size());
}

namespace {
// Unit start: the program's temp folder from TEMP (a command-line "TEMP=..."
// or the environment). Linux sets TMPDIR rather than TEMP, so TMPDIR and then
// /tmp stand in when TEMP is not set.
struct TUnitStart {
  TUnitStart() {
    Checkpoint("QVAnsiStringUtils.ini");
    UnicodeString temp = GetEnvVar(u"TEMP");
    if (temp.empty()) temp = GetEnvVar(u"TMPDIR");
    if (temp.empty()) temp = u"/tmp";
    ProgramTempFolder = temp;
    Checkpoint("QVAnsiStringUtils.ini done");
  }
};
TUnitStart UnitStart;
} // namespace
