#include "QVFileShares.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "Basics.h"
#include "BasicsPaths.h"
#include "Classes.h"
#include "DirTypes.h"
#include "MountInfo.h"
#include "QVAnsiStringUtils.h"
#include "QVGlobal.h"
#include "QVSecurityUtils.h"
#include "QVUtils.h"
#include "QVUtilsSystem.h"
#include "TextFiles.h"
#include "UniqueFd.h"
#include "WinErrors.h"
#include "SpawnAttr.h"

extern char** environ;

bool LogShares = false;

namespace {

thread_local uint32_t LastShareErrorValue = 0;

// ---- The thread's log ----

// Nothing is written while the thread has no open log.
void LogLine(const UnicodeString& Line) {
  if (!ThreadProtocolLogOpen()) return;
  TTextFile& f = ThreadProtocolLog();
  f.Writeln(Line);
  if (f.IOResult() != 0) ThreadProtocolLogOpen() = false;
}

void Detailed(const UnicodeString& Line) {
  if (LogShares) LogLine(Line);
}

const UnicodeString DashLine = UnicodeString(45, u'-');

UnicodeString CodeText(uint32_t Code) {
  return SysErrorText(Code, true);
}

// ---- Mount table ----

std::mutex GMountTextLock;
AnsiString GMountTextForTests;
bool GHaveMountTextForTests = false;
std::atomic<uint64_t> GMountGeneration{1};

// Value of "name=value" in a comma-separated option list.
std::string OptionValue(const std::string& Options, const std::string& Name) {
  size_t i = 0;
  while (i <= Options.size()) {
    size_t j = Options.find(',', i);
    if (j == std::string::npos) j = Options.size();
    const std::string o = Options.substr(i, j - i);
    if (o.size() > Name.size() && o.compare(0, Name.size(), Name) == 0 && o[Name.size()] == '=')
      return o.substr(Name.size() + 1);
    i = j + 1;
  }
  return std::string();
}

// "a/b/c" -> "a\b\c"; leading and trailing delimiters removed.
UnicodeString ToBackslashLevels(const std::string& P) {
  UnicodeString r = UTF8DecodeLenient(P);
  for (char16_t& c : r)
    if (c == u'/') c = u'\\';
  while (!r.empty() && r.front() == u'\\')
    r.erase(0, 1);
  while (!r.empty() && r.back() == u'\\')
    r.pop_back();
  return r;
}

UnicodeString LastLevel(const std::string& P) {
  std::string s = P;
  while (s.size() > 1 && s.back() == '/')
    s.pop_back();
  size_t slash = s.find_last_of('/');
  return UTF8DecodeLenient(slash == std::string::npos ? s : s.substr(slash + 1));
}

bool FillMount(const std::string& FsType, const std::string& Source, const std::string& Root,
               const std::string& SuperOptions, TNetworkMount& M) {
  M.FsType = UTF8DecodeLenient(FsType);
  M.Source = UTF8DecodeLenient(Source);
  M.Root = UTF8DecodeLenient(Root);
  std::string server, shareName, sharePath, sub, user;
  if (IsSmbFsType(FsType)) {
    // "//server/share[/sub...]"
    size_t s = 0;
    while (s < Source.size() && (Source[s] == '/' || Source[s] == '\\'))
      ++s;
    size_t e = Source.find_first_of("/\\", s);
    server = Source.substr(s, e == std::string::npos ? std::string::npos : e - s);
    if (e != std::string::npos) {
      size_t e2 = Source.find_first_of("/\\", e + 1);
      shareName = Source.substr(e + 1, e2 == std::string::npos ? std::string::npos : e2 - e - 1);
      if (e2 != std::string::npos) sub = Source.substr(e2);
    }
    user = OptionValue(SuperOptions, "username");
    if (user.empty()) user = OptionValue(SuperOptions, "user");
  } else {
    // "host:/path" (nfs), "[v6]:/path", "user@host:path" (sshfs).
    std::string s = Source;
    size_t colonSearchFrom = 0;
    if (size_t at = s.find('@'); at != std::string::npos && at < s.find(':')) {
      user = s.substr(0, at);
      s = s.substr(at + 1);
    }
    if (!s.empty() && s[0] == '[') {
      size_t close = s.find(']');
      if (close == std::string::npos) return false;
      server = s.substr(1, close - 1);
      colonSearchFrom = close;
    }
    size_t colon = s.find(':', colonSearchFrom);
    if (colon == std::string::npos) return false;
    if (server.empty()) server = s.substr(0, colon);
    sharePath = s.substr(colon + 1);
    if (sharePath.empty() || sharePath[0] != '/') sharePath.insert(sharePath.begin(), '/');
    shareName = UTF8Encode(LastLevel(sharePath));
    if (shareName == "/") shareName.clear();
    sub = sharePath;
  }
  if (server.empty()) return false;
  M.Server = UTF8DecodeLenient(server);
  M.ShareName = UTF8DecodeLenient(shareName);
  M.SharePath = UTF8DecodeLenient(sharePath);
  M.User = UTF8DecodeLenient(user);
  UnicodeString unc = u"\\\\" + M.Server;
  if (IsSmbFsType(FsType)) {
    if (!shareName.empty()) unc += u"\\" + M.ShareName;
    UnicodeString levels = ToBackslashLevels(sub);
    // The source names the mounted folder itself, or mountinfo's root does.
    if (levels.empty()) levels = ToBackslashLevels(Root);
    if (!levels.empty()) unc += u"\\" + levels;
  } else {
    UnicodeString levels = ToBackslashLevels(sub);
    if (!levels.empty()) unc += u"\\" + levels;
    UnicodeString rootLevels = ToBackslashLevels(Root);
    if (!rootLevels.empty()) unc += u"\\" + rootLevels;
  }
  M.UNC = unc;
  return true;
}

// Levels of a cleaned POSIX path, compared one by one.
bool IsSameOrBelow(const UnicodeString& Path, const UnicodeString& Base) {
  if (Base == u"/") return !Path.empty() && Path[0] == u'/';
  if (Path.size() < Base.size() || Path.compare(0, Base.size(), Base) != 0) return false;
  return Path.size() == Base.size() || Path[Base.size()] == u'/';
}

UnicodeString CleanPosix(const UnicodeString& Path) {
  UnicodeString p;
  for (char16_t c : Path) {
    if (c == u'/' && !p.empty() && p.back() == u'/') continue;
    p += c;
  }
  while (p.size() > 1 && p.back() == u'/')
    p.pop_back();
  return p;
}

// The network mounts of a mount table, in its order.
std::vector<TNetworkMount> NetworkMountsOf(const std::vector<TMountInfoEntry>& Entries) {
  std::vector<TNetworkMount> r;
  for (const TMountInfoEntry& e : Entries) {
    if (!IsNetworkFsType(e.FsType)) continue;
    TNetworkMount m;
    if (!FillMount(e.FsType, e.Source, e.Root, e.SuperOptions, m)) continue;
    m.MountPoint = CleanPosix(UTF8DecodeLenient(e.MountPoint));
    r.push_back(std::move(m));
  }
  return r;
}

// ---- Running the net tool ----

bool FindOnPath(const std::string& Name, std::string& Found) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find(':', i);
    if (j == std::string::npos) j = p.size();
    std::string dir = p.substr(i, j - i);
    if (dir.empty()) dir.assign(1, '.');
    std::string cand = dir + "/" + Name;
    struct stat st {};
    if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cand.c_str(), X_OK) == 0) {
      Found = cand;
      return true;
    }
    i = j + 1;
  }
  return false;
}

// Runs the program with Args (no shell), its standard output collected and
// its standard input and error left closed to it. False when it could not be
// started; else Exit holds its exit status.
bool RunCapture(const std::string& Program, const std::vector<std::string>& Args,
                std::string& Output, int& Exit) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  TUniqueFd ReadEnd(fds[0]), WriteEnd(fds[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(Program.c_str()));
  for (const std::string& a : Args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, Program.c_str(), &fa, TSpawnAttr().Get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  WriteEnd.Reset(); // the child holds its own copy: the read ends at its exit
  if (rc != 0) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = read(ReadEnd.Get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    Output.append(buf, size_t(n));
  }
  ReadEnd.Reset();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Exit =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return true;
}

bool NetTool(std::string& Path) {
  return FindOnPath("net", Path);
}

// Names Samba accepts for a usershare; a leading "-" would read as an
// option of the tool.
bool IsAcceptableShareName(const UnicodeString& Name) {
  if (Name.empty() || Name.size() > 80 || Name[0] == u'-') return false;
  for (char16_t c : Name)
    if (c < 32 || UnicodeString(u"%<>*?|/\\+[]:;\"=,").find(c) != UnicodeString::npos) return false;
  return true;
}

// ---- Shares of a computer ----

// The shares of the computer Prefix ("\\name") names; Local for this one.
uint32_t EnumerateShares(const UnicodeString& Prefix, bool Local,
                         std::vector<SHARE_INFO_502>& Shares) {
  Shares.clear();
  if (Local) {
    std::vector<SHARE_INFO_502> user;
    if (ListLocalUsershares(user)) Shares = std::move(user);
    return 0;
  }
  const UnicodeString server = UpperCaseW(Prefix.substr(2));
  bool any = false;
  for (const TNetworkMount& m : CurrentNetworkMounts()) {
    if (UpperCaseW(m.Server) != server) continue;
    any = true;
    if (m.ShareName.empty()) continue;
    bool seen = false;
    for (const SHARE_INFO_502& s : Shares)
      if (UpperCaseW(s.shi502_netname) == UpperCaseW(m.ShareName)) seen = true;
    if (seen) continue;
    SHARE_INFO_502 s;
    s.shi502_netname = m.ShareName;
    s.shi502_type = STYPE_DISKTREE;
    s.shi502_path = m.SharePath;
    Shares.push_back(std::move(s));
  }
  return any ? 0 : ERROR_BAD_NETPATH;
}

// A local POSIX path; "//server/share" is a UNC text in slash form.
bool IsPosixLocal(const UnicodeString& P) {
  return !P.empty() && P[0] == u'/' && (P.size() < 2 || P[1] != u'/');
}

bool HasDescriptor(const SHARE_INFO_502& S) {
  return !S.shi502_security_descriptor.empty();
}

// An ACL text "name:R,name:F,..." whose entries each have a name and one of
// the rights R, F or D.
bool IsValidDescriptor(const SHARE_INFO_502& S) {
  const AnsiString& d = S.shi502_security_descriptor;
  if (d.empty()) return false;
  size_t i = 0;
  bool any = false;
  while (i < d.size()) {
    size_t j = d.find(',', i);
    if (j == AnsiString::npos) j = d.size();
    const AnsiString e = d.substr(i, j - i);
    if (!e.empty()) {
      size_t c = e.rfind(':');
      if (c == AnsiString::npos || c == 0 || c + 2 != e.size()) return false;
      const char r = char(toupper(static_cast<unsigned char>(e[c + 1])));
      if (r != 'R' && r != 'F' && r != 'D') return false;
      any = true;
    }
    i = j + 1;
  }
  return any;
}

UnicodeString TrueFalse(bool B) {
  return B ? u"TRUE" : u"FALSE";
}

// Calls Each(Entry, Account, Right) for each "account:right" entry of an
// ACL text; entries without an account or a right are skipped.
template <class F> void ForEachAclEntry(const AnsiString& Acl, F Each) {
  size_t i = 0;
  while (i < Acl.size()) {
    size_t j = Acl.find(',', i);
    if (j == AnsiString::npos) j = Acl.size();
    const AnsiString e = Acl.substr(i, j - i);
    i = j + 1;
    const size_t c = e.rfind(':');
    if (c == AnsiString::npos || c == 0 || c + 1 >= e.size()) continue;
    Each(e, e.substr(0, c), e.substr(c + 1));
  }
}

// Drops the entries whose account is not known here ("Everyone" always is).
AnsiString CleanAclText(const AnsiString& Acl) {
  AnsiString out;
  ForEachAclEntry(Acl, [&](const AnsiString& e, const AnsiString& acc, const AnsiString&) {
    const UnicodeString account = UTF8DecodeLenient(acc);
    UnicodeString domain, name = account;
    if (size_t bs = account.find(u'\\'); bs != UnicodeString::npos) {
      domain = account.substr(0, bs);
      name = account.substr(bs + 1);
    }
    if (UpperCaseW(name) != u"EVERYONE" && !SIDOfAccountName(domain, name, UnicodeString())) return;
    if (!out.empty()) out += ',';
    out += e;
  });
  return out;
}

} // namespace

// ---------------------------------------------------------------------------
// Mount table

std::vector<TNetworkMount> ParseNetworkMounts(const AnsiString& MountInfoText) {
  return NetworkMountsOf(ParseMountInfo(MountInfoText));
}

std::vector<TNetworkMount> CurrentNetworkMounts() {
  {
    std::lock_guard<std::mutex> g(GMountTextLock);
    if (GHaveMountTextForTests) return ParseNetworkMounts(GMountTextForTests);
  }
  return NetworkMountsOf(ReadMountInfo());
}

void SetMountInfoTextForTests(const AnsiString& Text) {
  std::lock_guard<std::mutex> g(GMountTextLock);
  GMountTextForTests = Text;
  GHaveMountTextForTests = !Text.empty();
  GMountGeneration.fetch_add(1);
}

uint64_t MountInfoGeneration() {
  return GMountGeneration.load();
}

const TNetworkMount* FindNetworkMountOfPath(const std::vector<TNetworkMount>& Mounts,
                                            const UnicodeString& Path) {
  if (Path.empty() || Path[0] != u'/') return nullptr;
  const UnicodeString p = CleanPosix(Path);
  const TNetworkMount* best = nullptr;
  for (const TNetworkMount& m : Mounts)
    if (IsSameOrBelow(p, m.MountPoint) && (!best || m.MountPoint.size() > best->MountPoint.size()))
      best = &m;
  return best;
}

// ---------------------------------------------------------------------------
// Usershares

std::vector<SHARE_INFO_502> ParseUsershareInfo(const AnsiString& Text) {
  std::vector<SHARE_INFO_502> r;
  size_t i = 0;
  while (i < Text.size()) {
    size_t j = Text.find('\n', i);
    if (j == AnsiString::npos) j = Text.size();
    std::string line = Text.substr(i, j - i);
    i = j + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
      line.pop_back();
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      SHARE_INFO_502 s;
      s.shi502_netname = UTF8DecodeLenient(line.substr(1, line.size() - 2));
      s.shi502_type = STYPE_DISKTREE;
      r.push_back(std::move(s));
      continue;
    }
    if (r.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "path")
      r.back().shi502_path = UTF8DecodeLenient(value);
    else if (key == "comment")
      r.back().shi502_remark = UTF8DecodeLenient(value);
    else if (key == "usershare_acl") {
      std::string v = value;
      while (!v.empty() && v.back() == ',')
        v.pop_back();
      r.back().shi502_security_descriptor = v;
    }
  }
  return r;
}

bool ListLocalUsershares(std::vector<SHARE_INFO_502>& Shares) {
  std::string net;
  if (!NetTool(net)) return false;
  std::string out;
  int exitCode = 0;
  if (!RunCapture(net, {"usershare", "info", "--long"}, out, exitCode) || exitCode != 0)
    return false;
  Shares = ParseUsershareInfo(out);
  return true;
}

// ---------------------------------------------------------------------------
// Listing

int64_t ListNetworkShares(TList* List, const UnicodeString& Path, int32_t& Count,
                          P502ArrayArray& Infos, DWORDArray& Counts, UnicodeString& LocalFolder,
                          UnicodeString& BaseNetPath, bool MarkNames,
                          const UnicodeString& OtherPath, bool& UsesOtherPath) {
  LastShareErrorValue = 0;
  BaseNetPath.clear();
  UnicodeString c;
  const char16_t* serverPtr = nullptr;
  GetServerPrefixOfPath(Path, c, serverPtr);
  const bool local = serverPtr == nullptr;

  // The other side is a local folder: a drive text, or here a POSIX path.
  const bool otherIsLocal =
      OtherPath.size() >= 2 && (OtherPath[1] == u':' || IsPosixLocal(OtherPath));
  UsesOtherPath =
      Path == c && Path.size() >= 2 && Path[0] == u'\\' && Path[1] == u'\\' && otherIsLocal;

  Detailed(sLineBreak + DashLine + sLineBreak + u"Listing Shares. Computer Name=" + c + u" Path=" +
           Path);

  UnicodeString sought, subPath;
  if (UsesOtherPath) {
    LocalFolder = OtherPath;
    BaseNetPath = OtherPath;
  } else if (Path.size() >= 3 && (Path[1] == u':' || IsPosixLocal(Path))) {
    LocalFolder = Path;
    BaseNetPath = Path;
  } else {
    LocalFolder.clear();
    const UnicodeString head = UpperCaseW(Path.substr(0, c.size() + 1));
    const UnicodeString want = UpperCaseW(c + u"\\");
    if (head != want) {
      Detailed(u"ShareToLookFor Problem: \"" + head + u"\" <> \"" + want + u"\".");
    } else {
      const UnicodeString rest = Path.substr(c.size() + 1);
      UnicodeString shareName;
      const size_t bs = rest.find(u'\\');
      if (bs == UnicodeString::npos) {
        shareName = rest;
        BaseNetPath = c + u"\\" + rest;
      } else {
        shareName = rest.substr(0, bs);
        subPath = rest.substr(bs);
        BaseNetPath = c + u"\\" + shareName + subPath;
      }
      sought = UpperCaseW(shareName);
      Detailed(u"On \"" + c + u"\" we're looking for share \"" + shareName + u"\"." + sLineBreak +
               u"ShareBaseNetPath=" + BaseNetPath);
    }
  }

  std::vector<SHARE_INFO_502> all;
  const uint32_t code = EnumerateShares(c, local, all);
  int64_t result = 0;
  size_t taken = 0;
  for (int k = 1;; ++k) {
    Infos.resize(size_t(k));
    Counts.resize(size_t(k));
    Counts[size_t(k) - 1] = 0;
    if (code != 0) {
      LastShareErrorValue = code;
      LogLine(u"Error listing file shares for " + c + u": " + UIntToStr(code) + u" " +
              SysErrorText(code, true));
      return -int64_t(code);
    }
    // One chunk holds what one handle chunk can address; more records
    // continue in the next chunk, as "more data" does.
    const size_t n = std::min<size_t>(size_t(ShareHandleMaxRecord), all.size() - taken);
    std::vector<SHARE_INFO_502>& chunk = Infos[size_t(k) - 1];
    chunk.assign(all.begin() + std::ptrdiff_t(taken), all.begin() + std::ptrdiff_t(taken + n));
    Counts[size_t(k) - 1] = uint32_t(n);
    taken += n;
    const bool moreData = taken < all.size();

    Detailed(UnicodeString());
    if (LocalFolder.empty()) {
      for (size_t r = 0; r < chunk.size(); ++r) {
        const SHARE_INFO_502& s = chunk[r];
        Detailed(u"Share " + IntToStrWidth(int32_t(r + 1), 2) + u" = " +
                 PadOrCutRight(s.shi502_netname, 30) + PadLeft(TrueFalse(HasDescriptor(s)), 6) +
                 PadLeft(TrueFalse(IsValidDescriptor(s)), 6) + u" -> " + s.shi502_path);
        // A share whose folder on the server is not known (a mounted SMB
        // share) leaves the local folder unknown too.
        if (!sought.empty() && UpperCaseW(s.shi502_netname) == sought && LocalFolder.empty() &&
            !s.shi502_path.empty()) {
          LocalFolder = CleanPathDelimsEx(s.shi502_path + subPath, u' ');
          if (!LogShares) break;
          Detailed(u"ShareBaseFolder=" + LocalFolder + u",  ShareBaseNetPath=" + BaseNetPath);
        }
      }
    }
    Detailed(DashLine + sLineBreak + u"Adding Relevant Shares to the List.");
    if (List) {
      for (size_t r = 0; r < chunk.size(); ++r) {
        const SHARE_INFO_502& s = chunk[r];
        if (s.shi502_type != STYPE_DISKTREE) continue;
        auto* item = new DirType();
        item->Size = int64_t(k) * ShareHandleChunkUnit + int64_t(r + 1);
        item->Flags = DirItemShareFlag;
        item->Name =
            MarkNames ? ShareMarker + u": \"" + s.shi502_netname + u"\"" : s.shi502_netname;
        if (HasDescriptor(s))
          Detailed(u"Share: " + PadOrCutRight(s.shi502_netname, 35) + u"-> " + s.shi502_path);
        else
          LogLine(u"Security descriptor missing for: " + s.shi502_netname + u" on " + c);
        List->Add(item);
        ++result;
        ++Count;
      }
    }
    if (!moreData) {
      Detailed(DashLine + sLineBreak);
      break;
    }
  }
  return result;
}

SHARE_INFO_502 GetShareInfo502(const P502ArrayArray& Infos, int64_t Handle) {
  const int64_t chunk = Handle / ShareHandleChunkUnit;
  const int64_t rec = Handle % ShareHandleChunkUnit;
  // A record beyond its chunk would read memory the chunk does not have.
  if (Handle <= 0 || chunk < 1 || chunk > int64_t(Infos.size()) || rec < 1 ||
      rec > ShareHandleMaxRecord || rec > int64_t(Infos[size_t(chunk) - 1].size()))
    throw ERangeError(u"Share handle out of range: " + IntToStr(Handle));
  return Infos[size_t(chunk) - 1][size_t(rec) - 1];
}

void FreeShareInfoArrays(P502ArrayArray& Infos) {
  Infos.clear();
  Infos.shrink_to_fit();
}

bool IsShareMarkerPath(const UnicodeString& Text) {
  if (Text.size() < 9 || Text[0] != u'\\' || Text[1] != u'\\') return false;
  return Text.compare(0, 8, ShareMarker) == 0 || Text.compare(1, 8, ShareMarker) == 0;
}

uint32_t LastShareError() {
  return LastShareErrorValue;
}

// ---------------------------------------------------------------------------
// Changing shares

namespace {

// Runs "net usershare <Args>" for this computer; the Windows error: 0, 50
// without the tool or for another computer, 1 when the tool refused.
uint32_t RunUsershare(bool Local, const std::vector<std::string>& Args) {
  std::string net;
  if (!Local || !NetTool(net)) return ERROR_NOT_SUPPORTED;
  std::vector<std::string> a{"usershare"};
  a.insert(a.end(), Args.begin(), Args.end());
  std::string out;
  int exitCode = 0;
  if (!RunCapture(net, a, out, exitCode)) return ERROR_NOT_SUPPORTED;
  return exitCode == 0 ? 0 : ERROR_INVALID_FUNCTION;
}

} // namespace

bool DeleteShare(const UnicodeString& ComputerPath, const SHARE_INFO_502& Share) {
  UnicodeString c;
  const char16_t* serverPtr = nullptr;
  GetServerPrefixOfPath(ComputerPath, c, serverPtr);
  uint32_t code =
      IsAcceptableShareName(Share.shi502_netname)
          ? RunUsershare(serverPtr == nullptr, {"delete", UTF8Encode(Share.shi502_netname)})
          : ERROR_INVALID_NAME;
  LastShareErrorValue = code;
  LogLine(
      u"Deleted share " + Share.shi502_netname + u", result code: " +
      (code == 0 ? UnicodeString(u"Success") : UIntToStr(code) + u" (" + CodeText(code) + u")") +
      u", on computer " + c + u" for path " + Share.shi502_path);
  return code == 0;
}

bool CreateOrUpdateShare(const UnicodeString& ComputerPath, const UnicodeString& LocalFolder,
                         const SHARE_INFO_502& Share, bool Exists, bool Recreate,
                         bool CleanSecurity) {
  UnicodeString c;
  const char16_t* serverPtr = nullptr;
  GetServerPrefixOfPath(ComputerPath, c, serverPtr);
  const bool local = serverPtr == nullptr;
  UnicodeString folder = LocalFolder;
  while (folder.size() > 3 && folder.back() == u'\\')
    folder.pop_back();
  // POSIX folders likewise lose trailing "/" (the root stays "/").
  while (folder.size() > 1 && folder[0] == u'/' && folder.back() == u'/')
    folder.pop_back();
  SHARE_INFO_502 rec = Share;
  rec.shi502_path = folder;
  if (CleanSecurity) rec.shi502_security_descriptor = CleanAclText(rec.shi502_security_descriptor);

  std::vector<std::string> addArgs{"add", UTF8Encode(rec.shi502_netname), Native(folder),
                                   UTF8Encode(rec.shi502_remark)};
  if (!rec.shi502_security_descriptor.empty()) {
    addArgs.push_back(rec.shi502_security_descriptor);
    addArgs.push_back("guest_ok=n");
  }
  // Names and folders come from the other side's listing: only names Samba
  // accepts and absolute folders are handed on.
  const bool acceptable =
      IsAcceptableShareName(rec.shi502_netname) && !folder.empty() && (folder[0] == u'/' || !local);
  uint32_t code;
  if (!Exists || Recreate) {
    if (Exists && acceptable) RunUsershare(local, {"delete", UTF8Encode(rec.shi502_netname)});
    LogLine(u"Creating share " + rec.shi502_netname + u" on computer " + c + u" for path " +
            folder);
    code = acceptable ? RunUsershare(local, addArgs) : ERROR_INVALID_NAME;
    if (code != 0 || LogShares)
      LogLine(u"Creating share result code:" + UIntToStr(code) + u" = " + CodeText(code));
  } else {
    LogLine(u"Trying to update share " + rec.shi502_netname + u" on computer " + c + u" for path " +
            folder);
    code = acceptable ? RunUsershare(local, addArgs) : ERROR_INVALID_NAME;
    LogLine(u"Result code:" + UIntToStr(code) + u" = " + CodeText(code));
  }
  LastShareErrorValue = code;
  return code == 0;
}

// ---------------------------------------------------------------------------
// Share ACLs

bool ShareHasSecurityDescriptor(const SHARE_INFO_502& Share) {
  return HasDescriptor(Share);
}

bool IsValidShareSecurityDescriptor(const SHARE_INFO_502& Share) {
  return IsValidDescriptor(Share);
}

namespace {

// The entries of an ACL text as sorted, unique "account:RIGHT" texts; the
// account's domain becomes TargetDomain when asked.
std::vector<AnsiString> AclEntries(const AnsiString& Acl, bool Translate,
                                   const UnicodeString& TargetDomain) {
  std::vector<AnsiString> out;
  ForEachAclEntry(Acl, [&](const AnsiString&, AnsiString account, AnsiString right) {
    for (char& ch : right)
      ch = char(toupper(static_cast<unsigned char>(ch)));
    if (Translate && !TargetDomain.empty())
      if (const size_t bs = account.find('\\'); bs != AnsiString::npos)
        account = UTF8Encode(TargetDomain) + account.substr(bs);
    if (UpperCaseW(UTF8DecodeLenient(account)) == u"EVERYONE") account = "Everyone";
    out.push_back(account + ":" + right);
  });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

} // namespace

bool ShareAclsIdentical(const AnsiString& LeftAcl, const AnsiString& RightAcl,
                        const UnicodeString& Name, const TShareAclComparison& How) {
  if (LeftAcl.empty() || RightAcl.empty()) return true;
  const AnsiString left = How.StripUnknownLeftToRight ? CleanAclText(LeftAcl) : LeftAcl;
  const AnsiString right = How.StripUnknownRightToLeft ? CleanAclText(RightAcl) : RightAcl;
  if (How.Log) {
    LogLine(u"Left ACL for " + Name + u": " + UTF8DecodeLenient(LeftAcl));
    LogLine(u"Right untranslated ACL for " + Name + u": " + UTF8DecodeLenient(RightAcl));
  }
  const bool same = AclEntries(left, How.TranslateLeftToRight, How.TargetDomain) ==
                    AclEntries(right, How.TranslateRightToLeft, How.TargetDomain);
  if (How.Log) LogLine(u"Comparison Result: " + TrueFalse(same));
  return same;
}
