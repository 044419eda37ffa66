// Scaffolding shared by the test programs: temp folders that clean up after
// themselves, whole-file reads and writes, polling and thread helpers.
// Only the C++ standard library and POSIX, so every test folder can use it.
#pragma once

#include <regex.h>
#include <stdlib.h>
#include <time.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "TestPaths.h"

// Whether a sanitizer's allocator serves malloc: it bypasses glibc's arena,
// so mallinfo2 reads 0 and a test of the real allocator's figures skips.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizerAllocator = true;
#else
inline constexpr bool kSanitizerAllocator = false;
#endif
#else
inline constexpr bool kSanitizerAllocator = false;
#endif

// A fresh folder from mkdtemp under $TMPDIR (else /tmp), removed with all it
// holds when the object goes.
class TempDir {
public:
  explicit TempDir(std::string_view Prefix = "qvtest") {
    const char* Base = std::getenv("TMPDIR");
    std::string Template = (Base && *Base) ? Base : "/tmp";
    if (Template.back() != '/') Template += '/';
    Template.append(Prefix).append("-XXXXXX");
    if (!mkdtemp(Template.data()))
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + Template);
    FPath = std::move(Template);
  }
  ~TempDir() {
    // A child forked by the test that leaves through a destructor must not
    // take the parent's folder away.
    if (getpid() != FOwner) return;
    namespace fs = std::filesystem;
    // Tests make folders read-only or unreadable: give the owner its rights
    // back first so that nothing is left behind. Links are not followed.
    std::error_code Ec, EntryEc;
    fs::permissions(FPath, fs::perms::owner_all, fs::perm_options::add, EntryEc);
    for (fs::recursive_directory_iterator It(FPath, Ec), End; !Ec && It != End; It.increment(Ec))
      if (It->symlink_status(EntryEc).type() == fs::file_type::directory)
        fs::permissions(It->path(), fs::perms::owner_all, fs::perm_options::add, EntryEc);
    fs::remove_all(FPath, Ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return FPath; }
  // The path of Name inside the folder.
  std::string File(std::string_view Name) const {
    std::string R = FPath;
    R += '/';
    R += Name;
    return R;
  }

private:
  std::string FPath;
  pid_t FOwner = getpid();
};

// The whole file as bytes; empty when it cannot be read.
// The program QuorvantaCL of this build, or $QV_PROGRAM; for the tests
// that start the program itself.
inline std::string ProgramUnderTestPath() {
  if (const char* p = std::getenv("QV_PROGRAM"); p && *p) return p;
  return TestProgramPath();
}

// In one read where the file holds what it says: a character iterator cost
// a call per byte in the unoptimised sanitizer builds, and a block buffer
// for each of many small files its allocation and filling.
inline std::string ReadFileText(const std::filesystem::path& Path) {
  std::string S;
  const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return S;
  struct stat St {};
  // One byte more than the size: a file that grew is read on to its end.
  S.resize((::fstat(Fd, &St) == 0 && S_ISREG(St.st_mode) ? size_t(St.st_size) : 0) + 1);
  size_t Got = 0;
  for (;;) {
    if (Got == S.size()) S.resize(S.size() * 2 + 4096);
    const ssize_t N = ::read(Fd, S.data() + Got, S.size() - Got);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    Got += size_t(N);
  }
  ::close(Fd);
  S.resize(Got);
  return S;
}

// Mode, size and a hash of the bytes of every entry below Root (links not
// followed), by relative name: what a step must leave as it was.
inline std::map<std::string, std::string> TreeDigest(const std::string& Root) {
  std::map<std::string, std::string> M;
  for (const auto& E : std::filesystem::recursive_directory_iterator(Root)) {
    struct stat St {};
    ::lstat(E.path().c_str(), &St);
    const std::string Bytes = S_ISREG(St.st_mode) ? ReadFileText(E.path()) : std::string();
    M[std::filesystem::relative(E.path(), Root).string()] =
        std::to_string(St.st_mode) + " " + std::to_string(St.st_size) + " " +
        std::to_string(std::hash<std::string>()(Bytes));
  }
  return M;
}

// The share of the pages of [0, Length) of the file that are in the page
// cache; -1 where the file system keeps its files there (tmpfs).
inline double CachedShare(const std::string& Path, size_t Length) {
  struct statfs Fs {};
  if (statfs(Path.c_str(), &Fs) != 0 || Fs.f_type == TMPFS_MAGIC) return -1;
  const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return -1;
  void* Map = mmap(nullptr, Length, PROT_READ, MAP_SHARED, Fd, 0);
  close(Fd);
  if (Map == MAP_FAILED) return -1;
  const size_t Page = size_t(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> In((Length + Page - 1) / Page);
  const bool Ok = mincore(Map, Length, In.data()) == 0;
  munmap(Map, Length);
  if (!Ok) return -1;
  size_t Cached = 0;
  for (unsigned char C : In)
    Cached += C & 1;
  return double(Cached) / double(In.size());
}

// N bytes that repeat for a seed and compress badly: std::mt19937_64's
// numbers, each's bytes lowest first (tests/TestRandomBytes.cpp).
std::string RandomBytes(size_t N, uint64_t Seed);

// This process's environment for a child: the variables of Set
// ("NAME=value") set, those named in Unset gone.
inline std::vector<std::string> ChildEnvironment(const std::vector<std::string>& Set,
                                                 const std::vector<std::string>& Unset = {}) {
  auto Names = [](const std::string& Entry, std::string_view Name) {
    return Entry.size() > Name.size() && Entry[Name.size()] == '=' &&
           Entry.compare(0, Name.size(), Name) == 0;
  };
  std::vector<std::string> Env;
  for (char** E = environ; *E; ++E) {
    const std::string Entry = *E;
    bool Drop = false;
    for (const std::string& U : Unset)
      Drop = Drop || Names(Entry, U);
    for (const std::string& S : Set)
      Drop = Drop || Names(Entry, std::string_view(S).substr(0, S.find('=')));
    if (!Drop) Env.push_back(Entry);
  }
  Env.insert(Env.end(), Set.begin(), Set.end());
  return Env;
}

// A child for SpawnChild to start.
struct TChildSpec {
  // Argv[0] a path, or with Search a name looked up on the PATH.
  std::vector<std::string> Argv;
  bool Search = false;
  // The child's whole environment (ChildEnvironment).
  std::vector<std::string> Env;
  // The child's working folder; empty: this process's.
  std::string Cwd;
  // {descriptor of ours, the child's descriptor}, in this order.
  std::vector<std::pair<int, int>> Dups;
  // A new session whose controlling terminal is this one (a pseudo-terminal's
  // slave), opened as the standard input.
  std::string TerminalStdin;
  // Its own process group.
  bool NewGroup = false;
};

// Starts a child without forking this process: a sanitizer build of a test
// program is large, and a fork copies its page tables and then faults in a
// page for every page either process writes, a large share of the
// processor time of tests that start programs. posix_spawn shares the
// memory until the exec. The descriptors of Dups are closed in the child
// after the copies. The child's pid; -1 with Error set (errno) when the
// child could not change to Cwd or exec.
inline pid_t SpawnChild(const TChildSpec& C, int* Error = nullptr) {
  std::vector<char*> Argv, Envp;
  for (const std::string& A : C.Argv)
    Argv.push_back(const_cast<char*>(A.c_str()));
  Argv.push_back(nullptr);
  for (const std::string& E : C.Env)
    Envp.push_back(const_cast<char*>(E.c_str()));
  Envp.push_back(nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawnattr_t Attr;
  posix_spawn_file_actions_init(&Actions);
  posix_spawnattr_init(&Attr);
  short Flags = 0;
  if (!C.TerminalStdin.empty()) {
    Flags |= POSIX_SPAWN_SETSID;
    posix_spawn_file_actions_addopen(&Actions, 0, C.TerminalStdin.c_str(), O_RDWR, 0);
  }
  if (C.NewGroup) {
    Flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&Attr, 0);
  }
  posix_spawnattr_setflags(&Attr, Flags);
  for (const auto& [Ours, Theirs] : C.Dups)
    posix_spawn_file_actions_adddup2(&Actions, Ours, Theirs);
  for (const auto& [Ours, Theirs] : C.Dups) {
    bool Target = false;
    for (const auto& D : C.Dups)
      Target = Target || D.second == Ours;
    if (!Target) posix_spawn_file_actions_addclose(&Actions, Ours);
  }
  if (!C.Cwd.empty()) posix_spawn_file_actions_addchdir_np(&Actions, C.Cwd.c_str());
  pid_t Pid = -1;
  const int Failed = C.Search
                         ? posix_spawnp(&Pid, Argv[0], &Actions, &Attr, Argv.data(), Envp.data())
                         : posix_spawn(&Pid, Argv[0], &Actions, &Attr, Argv.data(), Envp.data());
  posix_spawn_file_actions_destroy(&Actions);
  posix_spawnattr_destroy(&Attr);
  if (Failed != 0) {
    if (Error) *Error = Failed;
    return -1;
  }
  return Pid;
}

// The exit code of a child that could not start as a forked child would
// have ended: 126 when it could not change to Cwd, else 127 (no exec).
inline int SpawnFailureExit(const std::string& Cwd) {
  return !Cwd.empty() && ::access(Cwd.c_str(), X_OK) != 0 ? 126 : 127;
}

// Whether the child Pid has ended, without reaping it.
inline bool ChildEnded(pid_t Pid) {
  siginfo_t Info{};
  return ::waitid(P_PID, id_t(Pid), &Info, WEXITED | WNOHANG | WNOWAIT) != 0 || Info.si_pid != 0;
}

// Replaces the file's content with Bytes; false when it could not be written.
inline bool WriteFileText(const std::filesystem::path& Path, std::string_view Bytes) {
  std::ofstream F(Path, std::ios::binary | std::ios::trunc);
  F.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  F.close();
  return !F.fail();
}

// Whether Pattern, a POSIX extended regular expression, matches somewhere in
// Text: ^ and $ are the ends of Text, and "." also matches a line break. The
// groups of the match go to Groups when asked for (whole match first). The
// POSIX matcher instead of <regex>, whose instantiations cost seconds of
// compile time in every test file that used it. Throws for a bad pattern.
inline bool RegexSearch(const std::string& Text, const std::string& Pattern,
                        std::vector<std::string>* Groups = nullptr) {
  regex_t Re;
  if (const int E = regcomp(&Re, Pattern.c_str(), REG_EXTENDED | (Groups ? 0 : REG_NOSUB))) {
    char Msg[256];
    regerror(E, &Re, Msg, sizeof Msg);
    throw std::invalid_argument("regex \"" + Pattern + "\": " + Msg);
  }
  std::vector<regmatch_t> M(Groups ? Re.re_nsub + 1 : 0);
  const bool Found = regexec(&Re, Text.c_str(), M.size(), M.data(), 0) == 0;
  regfree(&Re);
  if (Found && Groups) {
    Groups->clear();
    for (const regmatch_t& G : M)
      Groups->push_back(G.rm_so < 0 ? std::string()
                                    : Text.substr(static_cast<size_t>(G.rm_so),
                                                  static_cast<size_t>(G.rm_eo - G.rm_so)));
  }
  return Found;
}

// Sets (or, for a null Value, removes) an environment variable and puts the
// old state back at the end of the scope or at Restore(). With the name alone
// it only keeps the old state, for a test that changes the variable itself.
class EnvVarScope {
public:
  explicit EnvVarScope(const char* Name) : FName(Name) {
    if (const char* Old = std::getenv(Name)) {
      FHad = true;
      FOld = Old;
    }
  }
  EnvVarScope(const char* Name, const char* Value) : EnvVarScope(Name) {
    if (Value)
      setenv(Name, Value, 1);
    else
      unsetenv(Name);
  }
  ~EnvVarScope() { Restore(); }
  EnvVarScope(const EnvVarScope&) = delete;
  EnvVarScope& operator=(const EnvVarScope&) = delete;

  void Restore() {
    if (FRestored) return;
    FRestored = true;
    if (FHad)
      setenv(FName.c_str(), FOld.c_str(), 1);
    else
      unsetenv(FName.c_str());
  }

private:
  std::string FName, FOld;
  bool FHad = false, FRestored = false;
};

// The local time zone set to Zone (a tzdata name or a POSIX rule) for one
// scope.
class TimeZoneScope {
public:
  explicit TimeZoneScope(const char* Zone) : FTZ("TZ", Zone) { tzset(); }
  ~TimeZoneScope() {
    FTZ.Restore();
    tzset();
  }

private:
  EnvVarScope FTZ;
};

// Rel inside the calling test folder's fixtures: ctest names that folder in
// QV_FIXTURES; the caller's source file serves a program started by hand
// (__builtin_FILE: clang 14 with this libstdc++ has no std::source_location).
inline std::string FixturePath(std::string_view Rel, const char* CallerFile = __builtin_FILE()) {
  std::string R;
  if (const char* Dir = std::getenv("QV_FIXTURES"); Dir && *Dir) {
    R = Dir;
  } else {
    R = CallerFile;
    R.erase(R.find_last_of('/') + 1);
    R += "fixtures";
  }
  R += '/';
  R += Rel;
  return R;
}

// Calls Step until Done() holds; false when Timeout passed first. The limits
// the callers give are wide so that a loaded machine stays green.
template <class DoneFn, class StepFn>
bool PollUntil(DoneFn&& Done, StepFn&& Step, std::chrono::milliseconds Timeout) {
  const auto End = std::chrono::steady_clock::now() + Timeout;
  while (!Done()) {
    if (std::chrono::steady_clock::now() > End) return Done();
    Step();
  }
  return true;
}

// Sleeps Poll between looks at Done() until it holds or Timeout passes.
template <class DoneFn>
bool WaitUntil(DoneFn&& Done, std::chrono::milliseconds Timeout = std::chrono::seconds(20),
               std::chrono::milliseconds Poll = std::chrono::milliseconds(5)) {
  return PollUntil(
      std::forward<DoneFn>(Done), [Poll] { std::this_thread::sleep_for(Poll); }, Timeout);
}

// Threads started together and joined together, at the latest when the
// group goes. Body takes the thread's index 0..N-1, or nothing.
class ThreadGroup {
public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { JoinAll(); }

  template <class F> void Start(int N, const F& Body) {
    for (int i = 0; i < N; ++i) {
      if constexpr (std::is_invocable_v<std::decay_t<F>, int>)
        FThreads.emplace_back(Body, i);
      else
        FThreads.emplace_back(Body);
    }
  }
  void JoinAll() {
    for (std::thread& T : FThreads)
      if (T.joinable()) T.join();
    FThreads.clear();
  }

private:
  std::vector<std::thread> FThreads;
};

// Runs Body in N threads at once and returns when all have ended.
template <class F> void RunThreads(int N, const F& Body) {
  ThreadGroup G;
  G.Start(N, Body);
  G.JoinAll();
}

// The environment variable naming the folder of this test process (see
// TestProcessIsolation.cpp).
inline constexpr const char* TestProcessFolderVariable = "QV_TEST_PROCESS_FOLDER";

// Points HOME, the XDG folders, the lock and pipe folders and the database
// engine's locks at folders below Dir (made when missing, owner only).
inline void PointEnvironmentAt(const std::string& Dir) {
  ::mkdir(Dir.c_str(), 0700);
  const struct {
    const char* Var;
    const char* Sub;
  } Folders[] = {{"HOME", "home"},
                 {"XDG_CONFIG_HOME", "config"},
                 {"XDG_DATA_HOME", "data"},
                 {"XDG_CACHE_HOME", "cache"},
                 {"XDG_RUNTIME_DIR", "run"},
                 {"QUORVANTA_LOCK_FOLDER", "locks"},
                 {"QUORVANTA_PIPE_FOLDER", "pipes"}};
  for (const auto& F : Folders) {
    const std::string P = Dir + "/" + F.Sub;
    ::mkdir(P.c_str(), 0700);
    setenv(F.Var, P.c_str(), 1);
  }
  unsetenv("QUORVANTA_HOME");
  unsetenv("FIREBIRD_LOCK");
}

// A folder of uid 65534 beside this process's folders (made when missing),
// for a child that drops to that user; empty without such folders.
inline std::string NobodyFolder() {
  const char* Own = std::getenv(TestProcessFolderVariable);
  if (!Own || !*Own || geteuid() != 0) return std::string();
  const std::string D = std::string(Own) + "/nobody";
  if (::mkdir(D.c_str(), 0700) == 0 && ::chown(D.c_str(), 65534, 65534) != 0) ::rmdir(D.c_str());
  return D;
}

// In a forked child: drops to uid and gid 65534 and points the environment
// at Dir (from NobodyFolder). The failure text, empty on success.
inline std::string BecomeNobody(const std::string& Dir) {
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
    return "cannot drop to 65534";
  if (!Dir.empty()) PointEnvironmentAt(Dir);
  return std::string();
}

// Runs Body in a forked child that has dropped to uid and gid 65534 (only
// root can drop: without root Body runs here). The result is Body's failure
// text, empty when it passed. Body must not leave through an exception.
template <class F> std::string RunAsNobody(const F& Body) {
  if (geteuid() != 0) return Body();
  const std::string NobodyDir = NobodyFolder();
  int Pipe[2];
  if (pipe(Pipe) != 0) return "no pipe";
  fflush(nullptr);
  const pid_t Pid = fork();
  if (Pid < 0) return "no fork";
  if (Pid == 0) {
    close(Pipe[0]);
    std::string Msg = BecomeNobody(NobodyDir);
    if (Msg.empty()) Msg = Body();
    if (!Msg.empty() && write(Pipe[1], Msg.data(), Msg.size()) < 0) _exit(2);
    _exit(0);
  }
  close(Pipe[1]);
  std::string Msg;
  char Buf[512];
  for (ssize_t N; (N = read(Pipe[0], Buf, sizeof Buf)) > 0;)
    Msg.append(Buf, size_t(N));
  close(Pipe[0]);
  int Status = 0;
  waitpid(Pid, &Status, 0);
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
    Msg += " (child ended with status " + std::to_string(Status) + ")";
  return Msg;
}

// "uid:gid mode" of Path (mode in octal, 4 digits), "missing" when it cannot
// be looked up: one comparison for owner, group and permissions.
inline std::string OwnerAndMode(const std::string& Path) {
  struct stat St {};
  if (::stat(Path.c_str(), &St) != 0) return "missing";
  char Mode[8];
  snprintf(Mode, sizeof Mode, "%04o", unsigned(St.st_mode & 07777));
  return std::to_string(St.st_uid) + ":" + std::to_string(St.st_gid) + " " + Mode;
}

// A forked child that takes something (Take returns whether it got it),
// tells the parent, and holds it until Release or the end of the object.
// The child ends with _exit and no destructors, as a crashed holder would.
class THoldingChild {
public:
  explicit THoldingChild(const std::function<bool()>& Take) {
    if (pipe(FUp) != 0 || pipe(FGo) != 0) throw std::runtime_error("pipe");
    FPid = fork();
    if (FPid < 0) throw std::runtime_error("fork");
    if (FPid == 0) {
      const char Ok = Take() ? '1' : '0';
      (void)!write(FUp[1], &Ok, 1);
      char X;
      (void)!read(FGo[0], &X, 1);
      _exit(0);
    }
    char Ok = 0;
    FHeld = read(FUp[0], &Ok, 1) == 1 && Ok == '1';
  }
  ~THoldingChild() {
    Release();
    for (int F : {FUp[0], FUp[1], FGo[0], FGo[1]})
      close(F);
  }
  THoldingChild(const THoldingChild&) = delete;
  THoldingChild& operator=(const THoldingChild&) = delete;

  bool Held() const { return FHeld; }
  // Lets the child end and waits until it has.
  void Release() {
    if (FPid <= 0) return;
    (void)!write(FGo[1], "x", 1);
    int St = 0;
    while (waitpid(FPid, &St, 0) < 0 && errno == EINTR) {
    }
    FPid = 0;
  }

private:
  int FUp[2] = {-1, -1}, FGo[2] = {-1, -1};
  pid_t FPid = 0;
  bool FHeld = false;
};

// An executable script in T that writes each argument it gets,
// NUL-terminated, to T's "argv.out"; returns the script's path.
inline std::string WriteArgvScript(const TempDir& T) {
  const std::string Script = T.File("argv.sh");
  WriteFileText(Script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" +
                            T.File("argv.out") + "'\n");
  ::chmod(Script.c_str(), 0755);
  return Script;
}

// The arguments the script of WriteArgvScript last wrote.
inline std::vector<std::string> ArgvWritten(const TempDir& T) {
  std::vector<std::string> R;
  std::string Cur;
  for (char C : ReadFileText(T.File("argv.out")))
    if (C == '\0') {
      R.push_back(Cur);
      Cur.clear();
    } else {
      Cur += C;
    }
  return R;
}

// Whether the file system of Dir clones a file (a reflink) instead of
// copying its blocks.
inline bool FilesCloneIn(const std::string& Dir) {
  const std::string A = Dir + "/.clone-probe-a", B = Dir + "/.clone-probe-b";
  bool Clones = false;
  const int From = ::open(A.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const int To = ::open(B.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (From >= 0 && To >= 0 && ::write(From, "probe", 5) == 5)
    Clones = ::ioctl(To, FICLONE, From) == 0;
  for (int Fd : {From, To})
    if (Fd >= 0) ::close(Fd);
  ::unlink(A.c_str());
  ::unlink(B.c_str());
  return Clones;
}

// How many regular files lie below Root, at any depth.
inline int CountFilesBelow(const std::string& Root) {
  int N = 0;
  for (const auto& E : std::filesystem::recursive_directory_iterator(Root))
    if (E.is_regular_file()) ++N;
  return N;
}

// The process's time zone (a TZ value) while it lives; the one before
// afterwards.
class TScopedTimeZone {
public:
  explicit TScopedTimeZone(const char* Tz) {
    const char* Old = std::getenv("TZ");
    FHad = Old != nullptr;
    if (Old) FOld = Old;
    ::setenv("TZ", Tz, 1);
    ::tzset();
  }
  ~TScopedTimeZone() {
    if (FHad)
      ::setenv("TZ", FOld.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  TScopedTimeZone(const TScopedTimeZone&) = delete;
  TScopedTimeZone& operator=(const TScopedTimeZone&) = delete;

private:
  bool FHad = false;
  std::string FOld;
};
