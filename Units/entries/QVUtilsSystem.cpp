// Network connections, processes, UNC forms, error texts, the main-thread
// wait, names, memory figures, GUIDs, text readers and the unit's start-up
// and per-thread state.
#include "QVUtils.h"
#include "QVUtilsSystem.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "Basics.h"
#include "BasicsPaths.h"
#include "QVAnsiStringUtils.h"
#include "QVApplication.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVFileShares.h"
#include "QVGlobal.h"
#include "QVNiftyClasses.h"
#include "QVThreads.h"
#include "QVWideStrings.h"
#include "TextFiles.h"
#include "Threads.h"
#include "UniqueFd.h"
#include "WinErrors.h"
#include "SpawnAttr.h"

extern char** environ;

UnicodeString ComputerDnsName;
UnicodeString EnvUserName;
bool IsNT4OrLater = true;
bool IsWin2000OrLater = true;
HKEY ProgramRegistryRoot = HKEY_LOCAL_MACHINE;
std::atomic<int64_t> MemoryUsageCounter{0};

namespace {

// ---- Per-thread values ----

struct TMappedDriveCache {
  bool Valid = false;
  uint64_t Generation = 0;
  UnicodeString Path, Result;
  UnicodeString Resolving; // the guard
  bool IsResolving = false;
};
thread_local TMappedDriveCache MappedCache;

const TNetworkMount* MountOf(const std::vector<TNetworkMount>& Mounts, const UnicodeString& Path) {
  return FindNetworkMountOfPath(Mounts, Path);
}

// ---- Processes ----

std::mutex GProcLock;
// Exit codes of processes already reaped by a wait.
std::map<int64_t, uint32_t> GExited;

uint32_t ExitCodeOfStatus(int Status) {
  if (WIFEXITED(Status)) return uint32_t(WEXITSTATUS(Status));
  if (WIFSIGNALED(Status)) return 128u + uint32_t(WTERMSIG(Status));
  return 0;
}

void ReapInBackground(pid_t Pid) {
  std::thread([Pid] {
    int status = 0;
    while (waitpid(Pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

bool IsOnPath(const std::string& Name, std::string& Found) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find(':', i);
    if (j == std::string::npos) j = p.size();
    std::string dir = p.substr(i, j - i);
    if (dir.empty()) dir.assign(1, '.');
    std::string cand;
    cand.reserve(dir.size() + 1 + Name.size());
    cand.append(dir).append(1, '/').append(Name);
    if (access(cand.c_str(), X_OK) == 0) {
      Found = cand;
      return true;
    }
    i = j + 1;
  }
  return false;
}

// ---- Names ----

UnicodeString AccountName() {
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) != 0 || !res || !pw.pw_name)
    return UnicodeString();
  return UTF8DecodeLenient(pw.pw_name);
}

std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return std::string();
  return buf;
}

std::mutex GInitLock;
bool GInitDone = false;

} // namespace

// ---------------------------------------------------------------------------
// Network connections and roots

UnicodeString GetNetworkConnection(const UnicodeString& LocalName) {
  const std::vector<TNetworkMount> mounts = CurrentNetworkMounts();
  const TNetworkMount* m = MountOf(mounts, LocalName);
  return m ? m->UNC : UnicodeString();
}

UnicodeString GetNetworkUserName(const UnicodeString& Name) {
  const std::vector<TNetworkMount> mounts = CurrentNetworkMounts();
  const TNetworkMount* m = MountOf(mounts, Name);
  if (!m) return UnicodeString();
  UnicodeString user = m->User;
  for (size_t bs = user.find(u'\\'); bs != UnicodeString::npos; bs = user.find(u'\\'))
    user.erase(0, bs + 1);
  return user;
}

bool ReplaceMappedDriveByUNC(const UnicodeString& Path, UnicodeString& Result,
                             bool AlsoLocalShares) {
  Result = Path;
  if (Path.size() >= 2 && Path[1] == u':') {
    const UnicodeString drive = Path.substr(0, 2);
    const UnicodeString unc = MappedDriveToUNC(drive, AlsoLocalShares);
    if (unc != drive) {
      Result = unc + Path.substr(2);
      return true;
    }
    return false;
  }
  // The mount point takes the drive's place: its UNC form comes with the
  // rest of the path already.
  if (!Path.empty() && Path[0] == u'/') {
    const UnicodeString unc = MappedDriveToUNC(Path, AlsoLocalShares);
    if (unc != Path) {
      Result = unc;
      return true;
    }
  }
  return false;
}

bool IsRootPath(const UnicodeString& Path) {
  if (Path.empty()) return true;
  const bool WindowsForm = (Path.size() >= 2 && Path[1] == u':') || Path[0] == u'\\';
  // Linux has one root, "/"; a short relative name such as "tmp" is no root,
  // nor is a URL (its scheme's letters come first).
  if (!WindowsForm) return Path.find_first_not_of(u'/') == UnicodeString::npos;
  if (Path.size() <= 3) return true;
  if (Path[0] != u'\\' || Path[1] != u'\\') return false;
  const UnicodeString rest = Path.substr(2);
  const size_t p = rest.find(u'\\');
  if (p == UnicodeString::npos) return true;
  const UnicodeString rem = rest.substr(p + 1);
  const size_t q = rem.find(u'\\');
  return q == UnicodeString::npos || q + 1 == rem.size();
}

// ---------------------------------------------------------------------------
// Processes

std::vector<UnicodeString> SplitCommandLineArgs(const UnicodeString& Parameters) {
  std::vector<UnicodeString> args;
  const UnicodeString& s = Parameters;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == u' ' || s[i] == u'\t'))
      ++i;
    if (i >= s.size()) break;
    UnicodeString arg;
    bool quoted = false;
    while (i < s.size()) {
      const char16_t c = s[i];
      if (!quoted && (c == u' ' || c == u'\t')) break;
      if (c == u'\\') {
        size_t n = 0;
        while (i < s.size() && s[i] == u'\\') {
          ++n;
          ++i;
        }
        if (i < s.size() && s[i] == u'"') {
          arg.append(n / 2, u'\\');
          if (n % 2 == 1) {
            arg += u'"';
            ++i;
          }
        } else {
          arg.append(n, u'\\');
        }
        continue;
      }
      if (c == u'"') {
        if (quoted && i + 1 < s.size() && s[i + 1] == u'"') {
          arg += u'"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    args.push_back(arg);
  }
  return args;
}

TProcessHandle ShellExecuteProcess(const UnicodeString& File, const UnicodeString& Parameters,
                                   bool CloseHandle, bool Elevate, bool Hidden) {
  (void)Hidden; // no windows to hide
  UnicodeString file = File;
  ExpandEnvVarsInPlace(file);
  if (file.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  std::vector<std::string> args;
  std::string program = Native(file);
  if (program.find('/') == std::string::npos) {
    std::string found;
    if (!IsOnPath(program, found)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
    program = found;
  }
  if (Elevate && geteuid() != 0) {
    // Elevation asks through polkit; without it the start is refused.
    std::string pkexec;
    if (!IsOnPath("pkexec", pkexec)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
    args.push_back(pkexec);
  }
  args.push_back(program);
  for (const UnicodeString& a : SplitCommandLineArgs(Parameters))
    args.push_back(Native(a));
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], nullptr, TSpawnAttr().Get(), argv.data(), environ);
  if (rc != 0) {
    SetLastErrorFromErrno(rc);
    return 0;
  }
  if (CloseHandle) {
    ReapInBackground(pid);
    return 1;
  }
  return TProcessHandle(pid);
}

bool WaitForProcessExit(TProcessHandle Process, int32_t TimeoutMs, uint32_t& ExitCode) {
  if (Process <= 1) return false;
  {
    std::lock_guard<std::mutex> g(GProcLock);
    auto it = GExited.find(Process);
    if (it != GExited.end()) {
      ExitCode = it->second;
      return true;
    }
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  int delay = 1;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_t(Process), &status, TimeoutMs < 0 ? 0 : WNOHANG);
    if (r == pid_t(Process)) {
      ExitCode = ExitCodeOfStatus(status);
      std::lock_guard<std::mutex> g(GProcLock);
      GExited[Process] = ExitCode;
      return true;
    }
    if (r < 0 && errno != EINTR) return false;
    if (TimeoutMs >= 0 && std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (delay < 20) delay *= 2;
  }
}

void CloseProcessHandle(TProcessHandle Process) {
  if (Process <= 1) return;
  {
    std::lock_guard<std::mutex> g(GProcLock);
    if (GExited.erase(Process) > 0) return;
  }
  int status = 0;
  if (waitpid(pid_t(Process), &status, WNOHANG) == 0) ReapInBackground(pid_t(Process));
}

// ---------------------------------------------------------------------------
// UNC forms

UnicodeString MappedDriveToUNC(const UnicodeString& Path, bool AlsoLocalShares) {
  TMappedDriveCache& c = MappedCache;
  const uint64_t gen = MountInfoGeneration();
  if (c.Valid && c.Generation == gen && c.Path == Path) return c.Result;
  UnicodeString result = Path;
  if (c.IsResolving && c.Resolving == Path) return result;
  const bool wasResolving = c.IsResolving;
  const UnicodeString wasPath = c.Resolving;
  c.IsResolving = true;
  c.Resolving = Path;
  // Drive texts are never connected here (no drive letters), and there are
  // no remembered but disconnected connections to bring back.
  const std::vector<TNetworkMount> mounts = CurrentNetworkMounts();
  if (const TNetworkMount* m = MountOf(mounts, Path)) {
    UnicodeString rest;
    UnicodeString p = Path;
    while (p.size() > 1 && p.back() == u'/')
      p.pop_back();
    if (m->MountPoint != u"/")
      rest = p.substr(std::min(p.size(), m->MountPoint.size()));
    else
      rest = p.substr(1).empty() ? UnicodeString() : u"/" + p.substr(1);
    for (char16_t& ch : rest)
      if (ch == u'/') ch = u'\\';
    // Collapse a doubled delimiter the cleaning above may leave.
    UnicodeString clean;
    for (char16_t ch : rest)
      if (!(ch == u'\\' && !clean.empty() && clean.back() == u'\\')) clean += ch;
    result = m->UNC + clean;
  }
  if (result == Path && AlsoLocalShares) result = LocalShareToUNC(Path);
  c.IsResolving = wasResolving;
  c.Resolving = wasPath;
  c.Valid = true;
  c.Generation = gen;
  c.Path = Path;
  c.Result = result;
  return result;
}

UnicodeString LocalShareToUNC(const UnicodeString& Path) {
  UnicodeString prefix;
  const char16_t* server = nullptr;
  GetServerPrefixOfPath(Path, prefix, server);
  UnicodeString p = Path;
  const bool windowsForm = p.size() >= 2 && p[1] == u':';
  if (windowsForm) {
    p = UpperCaseW(p);
    if (p.size() == 2) p += u'\\';
  }
  P502ArrayArray infos;
  DWORDArray counts;
  UnicodeString localFolder, baseNetPath;
  bool usesOther = false;
  int32_t count = 0;
  const int64_t r = ListNetworkShares(nullptr, prefix, count, infos, counts, localFolder,
                                      baseNetPath, false, UnicodeString(), usesOther);
  UnicodeString result = Path;
  if (r >= 0) {
    for (const auto& chunk : infos)
      for (const SHARE_INFO_502& s : chunk) {
        UnicodeString sp = CleanPathDelims(s.shi502_path);
        if (windowsForm) sp = UpperCaseW(sp);
        if (!sp.empty() && sp == p) {
          result = prefix + u"\\" + s.shi502_netname;
          FreeShareInfoArrays(infos);
          return result;
        }
      }
  }
  FreeShareInfoArrays(infos);
  return result;
}

bool IsLocalDriveOrUNCPath(const UnicodeString& Path) {
  if (Path.size() < 2) return false;
  if (Path[1] == u':') return true; // no drive letter is a network drive here
  if (Path[0] == u'\\' && Path[1] == u'\\') return true;
  if (Path[0] == u'/') {
    const std::vector<TNetworkMount> mounts = CurrentNetworkMounts();
    return MountOf(mounts, Path) == nullptr;
  }
  return false;
}

bool IsNetworkOrDeviceError(uint64_t Code) {
  switch (Code) {
  case 20:
  case 21:
  case 53:
  case 54:
  case 55:
  case 59:
  case 64:
  case 65:
  case 66:
  case 67:
    return true;
  default:
    return false;
  }
}

// ---------------------------------------------------------------------------
// Texts, names, memory

UnicodeString SysErrorText(int64_t Code, bool RemoveLineBreak) {
  if (Code <= 0) return u"Kein Fehler";
  if (Code > 0xFFFFFFFFLL) return UnicodeString();
  UnicodeString t = WinErrorText(uint32_t(Code));
  if (t.empty()) return t;
  return RemoveLineBreak ? t : t + sLineBreak;
}

void WaitWithSync(int32_t Ms) {
  if (!IsMainThread) {
    if (Ms < 0) throw ERangeError(u"WaitWithSync: negative time " + IntToStr(Ms));
    Sleep(uint32_t(Ms));
    return;
  }
  int32_t n = Ms / 100;
  if (n < 1) n = 1;
  const int wait = Ms < 100 ? Ms : 100;
  for (int32_t i = 0; i < n; ++i) {
    try {
      CheckSynchronize(wait > 0 ? wait : 0);
    } catch (const std::exception& e) {
      HandleException(e, true, u"WaitWithSync");
    }
    QVCheckSynchronize(0);
    Application()->ProcessMessages();
  }
}

UnicodeString GetUserNameSam() {
  const UnicodeString user = AccountName();
  if (user.empty()) return UnicodeString();
  return ComputerName + u"\\" + user;
}

UnicodeString GetUserNameForDisplay() {
  return AccountName();
}

UnicodeString GetComputerNameText() {
  std::string host = HostName();
  if (size_t dot = host.find('.'); dot != std::string::npos && dot > 0) host.resize(dot);
  if (!host.empty()) return UTF8DecodeLenient(host);
  return GetEnvVar(u"COMPUTERNAME");
}

UnicodeString GetComputerDnsName() {
  const std::string host = HostName();
  if (host.empty()) return UnicodeString();
  if (host.find('.') != std::string::npos) return UTF8DecodeLenient(host);
  std::ifstream in("/etc/hosts");
  std::string line;
  while (std::getline(in, line)) {
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    const std::vector<std::string> f = SplitAtBlanks(line);
    if (f.size() < 2) continue;
    bool listed = false;
    for (size_t k = 1; k < f.size(); ++k) {
      std::string shortName = f[k].substr(0, f[k].find('.'));
      if (f[k] == host || shortName == host) listed = true;
    }
    if (listed && f[1].find('.') != std::string::npos) return UTF8DecodeLenient(f[1]);
  }
  return UnicodeString();
}

UnicodeString NewGUIDText() {
  uint8_t b[16] = {};
  size_t got = 0;
  while (got < sizeof(b)) {
    const ssize_t n = getrandom(b + got, sizeof(b) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += size_t(n);
  }
  b[6] = uint8_t((b[6] & 0x0F) | 0x40);
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);
  char buf[48];
  std::snprintf(buf, sizeof(buf),
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return UTF8Decode(buf);
}

int64_t MemoryUsageNow() {
  return MemoryUsageCounter.load();
}

int64_t GetAllocatedMemory() {
  const struct mallinfo2 mi = mallinfo2();
  return int64_t(mi.uordblks) + int64_t(mi.hblkhd);
}

void ReadTextLineW(TTextFile& F, UnicodeString& Line) {
  Line.clear();
  UnicodeString s;
  while (F.Readln(s))
    if (!s.empty()) {
      Line = s;
      return;
    }
}

AnsiString ReadFileToAnsiString(const UnicodeString& FileName) {
  const TUniqueFd fd(open(Native(FileName).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return AnsiString();
  AnsiString r;
  struct stat st {};
  // Folders and other entries that are no files read as nothing.
  if (fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode)) {
    r.reserve(size_t(st.st_size));
    char buf[65536];
    for (;;) {
      const ssize_t n = read(fd.Get(), buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        r.clear();
        break;
      }
      if (n == 0) break;
      r.append(buf, size_t(n));
    }
  }
  return r;
}

// ---------------------------------------------------------------------------
// Unit state

void CleanUpUtilsThreadVars() {
  MappedCache = TMappedDriveCache();
  ClearComputerOfPathCache();
  ThreadProtocolLogName().clear();
  ThreadProtocolLogName().shrink_to_fit();
  TClassThreadVars::CleanUpThisThread();
  RemoveThreadFromCPList();
}

void InitQVUtilsSystem() {
  std::lock_guard<std::mutex> g(GInitLock);
  if (GInitDone) return;
  GInitDone = true;
  // The settings-file objects start empty by their definitions; the shell
  // sets them later, so nothing here may drop them.
  IsNT4OrLater = true;
  IsWin2000OrLater = true;
  // Per-user values, as on every current Windows version.
  ProgramRegistryRoot = HKEY_CURRENT_USER;
  if (IntToStr(1234567890123456LL) != u"1234567890123456") std::_Exit(201);
  // A COMPUTERNAME given in the environment names the machine as its peers
  // know it and stays; otherwise the host name.
  const char* env = std::getenv("COMPUTERNAME");
  if (!(env && *env) || ComputerName.empty()) {
    const UnicodeString name = GetComputerNameText();
    if (!name.empty()) ComputerName = name;
  }
  ComputerDnsName = GetComputerDnsName();
  if (ComputerDnsName.empty()) ComputerDnsName = ComputerName;
  // USERNAME is the Windows variable; Linux shells set USER.
  EnvUserName = GetEnvVar(u"USERNAME");
  if (EnvUserName.empty()) EnvUserName = GetEnvVar(u"USER");
  if (EnvUserName.empty()) EnvUserName = AccountName();
}

void FinalizeQVUtilsSystem() {
  DoneQVUtilsSettings();
  MappedCache = TMappedDriveCache();
  ClearComputerOfPathCache();
  ComputerDnsName.clear();
  EnvUserName.clear();
}
