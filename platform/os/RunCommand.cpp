#include "RunCommand.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <chrono>
#include <mutex>
#include <thread>

#include "UniqueFd.h"
#include "SpawnAttr.h"

extern char** environ;

namespace {

bool IsDigit(char16_t C) {
  return C >= u'0' && C <= u'9';
}

bool IsAsciiLetter(char16_t C) {
  return (C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z');
}

char16_t Upper(char16_t C) {
  return C >= u'a' && C <= u'z' ? static_cast<char16_t>(C - 32) : C;
}

bool MatchesAt(const UnicodeString& S, size_t Pos, const UnicodeString& Name) {
  if (Name.empty() || Pos + Name.size() > S.size()) return false;
  for (size_t i = 0; i < Name.size(); ++i)
    if (Upper(S[Pos + i]) != Upper(Name[i])) return false;
  const size_t After = Pos + Name.size();
  return After >= S.size() || !IsAsciiLetter(S[After]);
}

// What a backslash inside double quotes escapes; before any other
// character it stays, as in a shell.
bool EscapedInDoubleQuotes(char16_t C) {
  return C == u'$' || C == u'`' || C == u'"' || C == u'\\' || C == u'\n';
}

std::vector<UnicodeString> SplitArguments(const UnicodeString& S) {
  std::vector<UnicodeString> Args;
  UnicodeString Cur;
  bool InArg = false;
  enum { Unquoted, InSingle, InDouble } Quote = Unquoted;
  for (size_t i = 0; i < S.size(); ++i) {
    const char16_t C = S[i];
    const bool HasNext = i + 1 < S.size();
    if (Quote == InSingle) {
      if (C == u'\'')
        Quote = Unquoted;
      else
        Cur += C;
    } else if (Quote == InDouble) {
      if (C == u'"' && HasNext && S[i + 1] == u'"') {
        // Two double quotes inside double quotes stand for one, as
        // command lines written before single quotes counted expect.
        Cur += u'"';
        ++i;
      } else if (C == u'"') {
        Quote = Unquoted;
      } else if (C == u'\\' && HasNext && EscapedInDoubleQuotes(S[i + 1])) {
        if (S[++i] != u'\n') Cur += S[i];
      } else {
        Cur += C;
      }
    } else if (C == u' ' || C == u'\t') {
      if (InArg) Args.push_back(Cur);
      Cur.clear();
      InArg = false;
    } else if (C == u'\'' || C == u'"') {
      Quote = C == u'"' ? InDouble : InSingle;
      InArg = true;
    } else if (C == u'\\' && HasNext) {
      // An escaped line end joins the lines.
      if (S[++i] != u'\n') {
        Cur += S[i];
        InArg = true;
      }
    } else {
      Cur += C;
      InArg = true;
    }
  }
  if (InArg) Args.push_back(Cur);
  return Args;
}

void AddOutput(std::string& Pending, const char* Data, size_t Len, std::vector<std::string>* Out,
               size_t& Kept, size_t Max, bool& Cut) {
  if (!Out) return;
  for (size_t i = 0; i < Len; ++i) {
    if (Data[i] == '\n') {
      if (!Pending.empty() && Pending.back() == '\r') Pending.pop_back();
      Out->push_back(Pending);
      Pending.clear();
    } else if (Kept < Max) {
      Pending += Data[i];
      ++Kept;
    } else {
      Cut = true;
    }
  }
}

// A process left to run on leaves no zombie behind.
void ReapWhenItEnds(pid_t Pid) {
  std::thread([Pid] {
    int St = 0;
    while (waitpid(Pid, &St, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::mutex HandlerLock;
std::function<bool(const UnicodeString&)> HttpGetHandler, RunProfileHandler;

thread_local uint32_t LastExitCode = 0;

// Writes the whole reply unless the process went away: a closed pipe must
// not end this process.
void WriteReply(int Fd, const std::string& Reply) {
  sigset_t Pipe, Old, Pending;
  sigemptyset(&Pipe);
  sigaddset(&Pipe, SIGPIPE);
  sigpending(&Pending);
  const bool WasPending = sigismember(&Pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &Pipe, &Old);
  size_t Done = 0;
  while (Done < Reply.size()) {
    const ssize_t N = ::write(Fd, Reply.data() + Done, Reply.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    Done += size_t(N);
  }
  if (!WasPending) {
    const timespec Zero{0, 0};
    while (sigtimedwait(&Pipe, nullptr, &Zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &Old, nullptr);
}

bool Reaped(pid_t Pid, int& Status, bool Block) {
  for (;;) {
    const pid_t R = ::waitpid(Pid, &Status, Block ? 0 : WNOHANG);
    if (R == Pid) return true;
    if (R < 0 && errno == EINTR) continue;
    return false;
  }
}

// Asked first, then made to; the group as well when it has one.
void StopProcess(pid_t Pid, bool Group, int& Status) {
  ::kill(Group ? -Pid : Pid, SIGTERM);
  const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < End) {
    if (Reaped(Pid, Status, false)) {
      // What it started and left behind goes with it.
      if (Group) ::kill(-Pid, SIGKILL);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ::kill(Group ? -Pid : Pid, SIGKILL);
  Reaped(Pid, Status, true);
}

// The child of SpawnAsAccount: a failure before the program runs reports
// its errno through Report. Only calls a forked child of a threaded
// process may make; the ids through the raw system calls, which need not
// reach other threads (there are none).
[[noreturn]] void StartAsAccount(const TCommandAccount& A, char** Argv, char** Env,
                                 const char* Program, int In, int Out, bool NewSession,
                                 int Report) {
  int Err = 0;
  sigset_t None;
  sigemptyset(&None);
  struct sigaction Default {};
  Default.sa_handler = SIG_DFL;
  sigaction(SIGINT, &Default, nullptr);
  sigaction(SIGTERM, &Default, nullptr);
  sigprocmask(SIG_SETMASK, &None, nullptr);
  if (In < 0) In = open("/dev/null", O_RDONLY);
  if (Out < 0) Out = open("/dev/null", O_WRONLY);
  if (In < 0 || Out < 0 || dup2(In, 0) < 0 || dup2(Out, 1) < 0 || dup2(Out, 2) < 0) Err = errno;
  if (!Err && NewSession) setsid();
  // The groups first: a process that is no longer root cannot change them.
  if (!Err && (syscall(SYS_setgroups, A.Groups.size(), A.Groups.data()) != 0 ||
               syscall(SYS_setresgid, A.Gid, A.Gid, A.Gid) != 0 ||
               syscall(SYS_setresuid, A.Uid, A.Uid, A.Uid) != 0))
    Err = errno;
  if (!Err && (A.Home.empty() || chdir(A.Home.c_str()) != 0) && chdir("/") != 0) Err = errno;
  if (!Err) {
    syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    if (*Program)
      execve(Program, Argv, Env);
    else
      execvpe(Argv[0], Argv, Env);
    Err = errno;
  }
  while (write(Report, &Err, sizeof Err) < 0 && errno == EINTR) {
  }
  _exit(127);
}

// Starts the program as the account; 0 or the errno of the failed start.
int SpawnAsAccount(const TCommandAccount& A, char** Argv, char** Env, const std::string& Program,
                   int In, int Out, bool NewSession, pid_t& Pid) {
  int Report[2];
  if (pipe2(Report, O_CLOEXEC) != 0) return errno;
  TUniqueFd ReadReport(Report[0]), WriteReport(Report[1]);
  Pid = fork();
  if (Pid < 0) return errno;
  if (Pid == 0)
    StartAsAccount(A, Argv, Env, Program.c_str(), In, Out, NewSession, WriteReport.Get());
  WriteReport.Reset();
  int Err = 0;
  ssize_t N;
  while ((N = read(ReadReport.Get(), &Err, sizeof Err)) < 0 && errno == EINTR) {
  }
  if (N != ssize_t(sizeof Err)) return 0;
  int Status = 0;
  while (waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
  }
  return Err ? Err : ECHILD;
}

} // namespace

bool FindCommandAccount(const std::string& Name, TCommandAccount& Account) {
  struct passwd Pw {};
  struct passwd* Found = nullptr;
  std::vector<char> Buf(16384);
  if (getpwnam_r(Name.c_str(), &Pw, Buf.data(), Buf.size(), &Found) != 0 || !Found) return false;
  Account.Name = Name;
  Account.Uid = Pw.pw_uid;
  Account.Gid = Pw.pw_gid;
  Account.Home = Pw.pw_dir ? Pw.pw_dir : "";
  Account.Shell = Pw.pw_shell && *Pw.pw_shell ? Pw.pw_shell : "/bin/sh";
  int N = 64;
  std::vector<gid_t> G(static_cast<size_t>(N));
  // Bounded: the second call gets the size the first one asked for.
  for (int Try = 0; Try < 2; ++Try) {
    if (getgrouplist(Name.c_str(), Account.Gid, G.data(), &N) >= 0) {
      G.resize(size_t(N));
      Account.Groups = G;
      return true;
    }
    G.resize(size_t(N));
  }
  Account.Groups = {Account.Gid};
  return true;
}

std::vector<std::string> AccountEnvironment(const TCommandAccount& Account) {
  std::vector<std::string> Env;
  for (char** E = environ; E && *E; ++E) {
    const std::string V = *E;
    const std::string Key = V.substr(0, V.find('='));
    if (Key != "HOME" && Key != "USER" && Key != "LOGNAME" && Key != "SHELL") Env.push_back(V);
  }
  Env.push_back("HOME=" + Account.Home);
  Env.push_back("USER=" + Account.Name);
  Env.push_back("LOGNAME=" + Account.Name);
  Env.push_back("SHELL=" + Account.Shell);
  return Env;
}

void SetHttpGetHandler(std::function<bool(const UnicodeString&)> Handler) {
  const std::lock_guard<std::mutex> L(HandlerLock);
  HttpGetHandler = std::move(Handler);
}

void SetRunProfileHandler(std::function<bool(const UnicodeString&)> Handler) {
  const std::lock_guard<std::mutex> L(HandlerLock);
  RunProfileHandler = std::move(Handler);
}

bool HaveRunProfileHandler() {
  const std::lock_guard<std::mutex> L(HandlerLock);
  return bool(RunProfileHandler);
}

bool RunCommandWord(const TPreparedCommand& Command, bool& Result) {
  std::function<bool(const UnicodeString&)> H;
  UnicodeString Arg;
  {
    const std::lock_guard<std::mutex> L(HandlerLock);
    if (!Command.HttpGetUrl.empty()) {
      H = HttpGetHandler;
      Arg = Command.HttpGetUrl;
    } else if (!Command.RunProfileName.empty()) {
      H = RunProfileHandler;
      Arg = Command.RunProfileName;
    } else {
      return false;
    }
  }
  // Called outside the lock: a profile it runs may run a command word too.
  Result = H ? H(Arg) : false;
  return true;
}

uint32_t LastProcessExitCode() {
  return LastExitCode;
}

UnicodeString FillPlaceholders(const UnicodeString& Text,
                               const std::vector<TCommandPlaceholder>& Placeholders,
                               const std::function<UnicodeString(const UnicodeString&)>& Quote) {
  UnicodeString R;
  for (size_t i = 0; i < Text.size();) {
    const TCommandPlaceholder* Hit = nullptr;
    if (Text[i] == u'$')
      for (const TCommandPlaceholder& P : Placeholders)
        if (MatchesAt(Text, i, P.Name)) {
          Hit = &P;
          break;
        }
    if (!Hit) {
      R += Text[i++];
      continue;
    }
    R += Quote ? Quote(Hit->Value) : Hit->Value;
    i += Hit->Name.size();
  }
  return R;
}

std::string ShellQuote(const std::string& Text) {
  std::string R = "'";
  for (char C : Text)
    if (C == '\'')
      R += "'\\''";
    else
      R += C;
  return R + "'";
}

static int Today() {
  const time_t T = time(nullptr);
  struct tm Tm;
  localtime_r(&T, &Tm);
  return Tm.tm_wday == 0 ? 7 : Tm.tm_wday;
}

TPreparedCommand PrepareCommand(const UnicodeString& Command,
                                const std::vector<TCommandPlaceholder>& Placeholders, int Weekday) {
  TPreparedCommand R;
  const size_t First = Command.find_first_not_of(u" \t");
  if (First == UnicodeString::npos) return R;
  UnicodeString Rest = Command.substr(First);
  bool Shell = false;
  // Each round takes one prefix off the front; bounded by the text's length.
  for (bool Again = true; Again && !Rest.empty();) {
    Again = true;
    if (Rest[0] == u'!') {
      Shell = true;
      Rest.erase(0, 1);
    } else if (Rest[0] == u'#') {
      R.NoWait = true;
      Rest.erase(0, 1);
    } else if (Rest[0] == u'&') {
      Rest.erase(0, 1);
    } else if (Rest.size() >= 5 && Rest[0] == u'*' && Rest[4] == u'*' && IsDigit(Rest[1]) &&
               IsDigit(Rest[2]) && IsDigit(Rest[3]) &&
               (Rest[1] != u'0' || Rest[2] != u'0' || Rest[3] != u'0')) {
      R.PauseSeconds = (Rest[1] - u'0') * 100 + (Rest[2] - u'0') * 10 + (Rest[3] - u'0');
      Rest.erase(0, 5);
    } else if (Rest[0] == u'[' && Rest.find(u']', 1) != UnicodeString::npos) {
      const size_t Close = Rest.find(u']', 1);
      const int Day = Weekday ? Weekday : Today();
      bool Listed = false;
      for (size_t i = 1; i < Close; ++i)
        Listed = Listed || (Rest[i] >= u'0' && Rest[i] <= u'9' ? Rest[i] - u'0' : 0) == Day;
      if (!Listed) R.NotToday = true;
      Rest.erase(0, Close + 1);
    } else {
      Again = false;
    }
  }
  if (R.NotToday) return R;
  static const UnicodeString HttpGet = u"HTTP GET ", RunProfile = u"RUN PROFILE ";
  if (Rest.compare(0, HttpGet.size(), HttpGet) == 0) {
    R.HttpGetUrl = Rest.substr(HttpGet.size());
    return R;
  }
  if (Rest.compare(0, RunProfile.size(), RunProfile) == 0 && HaveRunProfileHandler()) {
    R.RunProfileName = Rest.substr(RunProfile.size());
    return R;
  }
  if (Shell) {
    const UnicodeString Line = FillPlaceholders(Rest, Placeholders, [](const UnicodeString& V) {
      return UTF8Decode(ShellQuote(UTF8Encode(V)));
    });
    if (Line.find_first_not_of(u" \t") == UnicodeString::npos) return R;
    R.ViaShell = true;
    R.Argv = {"/bin/sh", "-c", UTF8Encode(Line)};
    return R;
  }
  for (const UnicodeString& A : SplitArguments(Rest))
    R.Argv.push_back(UTF8Encode(FillPlaceholders(A, Placeholders, nullptr)));
  return R;
}

TCommandResult RunCommandAndWait(const TPreparedCommand& Command,
                                 const std::function<bool(int32_t HalfSeconds)>& WaitCallback,
                                 std::vector<std::string>* Output, size_t MaxOutputBytes) {
  return ExecAndWait(Command, WaitCallback, Output, TExecOptions(), MaxOutputBytes);
}

TCommandResult ExecAndWait(const TPreparedCommand& Command,
                           const std::function<bool(int32_t HalfSeconds)>& WaitCallback,
                           std::vector<std::string>* Output, const TExecOptions& Options,
                           size_t MaxOutputBytes) {
  TCommandResult Res;
  if (Command.Argv.empty() || Command.Argv[0].empty()) {
    Res.Error = ENOENT;
    LastExitCode = uint32_t(Res.Error);
    return Res;
  }
  // A command not waited for writes to /dev/null: nobody reads its pipe.
  int Fds[2] = {-1, -1}, In[2] = {-1, -1};
  const bool Replies = Options.OnOutput && !Command.NoWait;
  if ((!Command.NoWait && pipe2(Fds, O_CLOEXEC) != 0) || (Replies && pipe2(In, O_CLOEXEC) != 0)) {
    Res.Error = errno;
    for (int Fd : {Fds[0], Fds[1]})
      if (Fd >= 0) close(Fd);
    LastExitCode = uint32_t(Res.Error);
    // A tool whose prompts are answered cannot run without them.
    if (Replies) throw Exception(u"Cannot create StdIn/Out pipes");
    return Res;
  }
  TUniqueFd ReadEnd(Fds[0]), WriteEnd(Fds[1]), InRead(In[0]), InWrite(In[1]);
  std::vector<char*> Argv;
  for (const std::string& A : Command.Argv)
    Argv.push_back(const_cast<char*>(A.c_str()));
  Argv.push_back(nullptr);
  std::vector<char*> Env;
  std::vector<std::string> OwnEnv;
  const std::vector<std::string>* EnvList = Options.Environment;
  if (!EnvList && Options.Account) {
    OwnEnv = AccountEnvironment(*Options.Account);
    EnvList = &OwnEnv;
  }
  if (EnvList) {
    for (const std::string& E : *EnvList)
      Env.push_back(const_cast<char*>(E.c_str()));
    Env.push_back(nullptr);
  }
  posix_spawn_file_actions_t Fa;
  posix_spawn_file_actions_init(&Fa);
  if (Replies)
    posix_spawn_file_actions_adddup2(&Fa, InRead.Get(), 0);
  else
    posix_spawn_file_actions_addopen(&Fa, 0, "/dev/null", O_RDONLY, 0);
  if (Command.NoWait) {
    posix_spawn_file_actions_addopen(&Fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&Fa, 1, 2);
  } else {
    posix_spawn_file_actions_adddup2(&Fa, WriteEnd.Get(), 1);
    posix_spawn_file_actions_adddup2(&Fa, WriteEnd.Get(), 2);
  }
  // The command gets no other descriptor of this process: one that a
  // library opened without close-on-exec (a database file, the pipe of a
  // helper process) would stay open as long as the command runs.
  posix_spawn_file_actions_addclosefrom_np(&Fa, 3);
  TSpawnAttr Attr;
  if (Options.OwnProcessGroup) {
    short Flags = 0;
    posix_spawnattr_getflags(Attr.Get(), &Flags);
    posix_spawnattr_setflags(const_cast<posix_spawnattr_t*>(Attr.Get()),
                             short(Flags | POSIX_SPAWN_SETSID));
  }
  pid_t Pid = 0;
  char** EnvP = EnvList ? Env.data() : environ;
  const int Rc =
      Options.Account
          ? SpawnAsAccount(*Options.Account, Argv.data(), EnvP, Options.Program,
                           Replies ? InRead.Get() : -1, Command.NoWait ? -1 : WriteEnd.Get(),
                           Options.OwnProcessGroup, Pid)
      : Options.Program.empty()
          ? posix_spawnp(&Pid, Argv[0], &Fa, Attr.Get(), Argv.data(), EnvP)
          : posix_spawn(&Pid, Options.Program.c_str(), &Fa, Attr.Get(), Argv.data(), EnvP);
  posix_spawn_file_actions_destroy(&Fa);
  WriteEnd.Reset();
  InRead.Reset();
  if (Rc != 0) {
    Res.Error = Rc;
    LastExitCode = uint32_t(Rc);
    return Res;
  }
  Res.Started = true;
  Res.Pid = Pid;
  if (Command.NoWait) {
    ReapWhenItEnds(Pid);
    LastExitCode = 0;
    return Res;
  }
  fcntl(ReadEnd.Get(), F_SETFL, O_NONBLOCK);
  // The child's end wakes the wait as its output does: the pipe's end
  // comes a moment before the child can be reaped, and a wait of a whole
  // poll step after every command adds up for a tool called per batch.
  // Without pidfds the wait polls as before.
  TUniqueFd Ended(int(syscall(SYS_pidfd_open, Pid, 0)));
  std::string Pending;
  size_t Kept = 0;
  auto Drain = [&](int TimeoutMs, bool UntilEnd) {
    pollfd P[2] = {{ReadEnd.Get(), POLLIN, 0}, {Ended.Get(), POLLIN, 0}};
    if (!ReadEnd.Valid() || poll(P, UntilEnd && Ended.Valid() ? 2 : 1, TimeoutMs) <= 0 ||
        P[0].revents == 0)
      return;
    char Buf[4095];
    for (;;) {
      const ssize_t N = read(ReadEnd.Get(), Buf, sizeof Buf);
      if (N > 0) {
        AddOutput(Pending, Buf, static_cast<size_t>(N), Output, Kept, MaxOutputBytes,
                  Res.OutputCut);
        if (Options.OnOutput) {
          const std::string Reply = Options.OnOutput(std::string(Buf, size_t(N)));
          if (!Reply.empty() && InWrite.Valid()) WriteReply(InWrite.Get(), Reply);
        }
        continue;
      }
      if (N < 0 && errno == EINTR) continue;
      if (N == 0) ReadEnd.Reset(); // every writer has gone
      break;
    }
  };
  const int PollMs = Options.FastPolling ? 25 : 100;
  int Status = 0;
  for (int32_t Round = 1;; ++Round) {
    if (ReadEnd.Valid()) {
      Drain(PollMs, true);
    } else if (Ended.Valid()) {
      pollfd P{Ended.Get(), POLLIN, 0};
      (void)poll(&P, 1, PollMs);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(PollMs));
    }
    const pid_t W = waitpid(Pid, &Status, WNOHANG);
    if (W == Pid) {
      Res.Finished = true;
      break;
    }
    if (W < 0 && errno != EINTR) {
      Res.Error = errno;
      break;
    }
    if ((Options.FastPolling || Round % 5 == 0) && WaitCallback && !WaitCallback(Round / 5)) break;
  }
  if (!Res.Finished && Res.Error == 0 && Options.StopIfStillRunning) {
    StopProcess(Pid, Options.OwnProcessGroup, Status);
    Res.Stopped = true;
  }
  // What is left in the pipe; a child of the command that keeps the pipe
  // open gets one second more, not the run's whole time.
  for (int i = 0; (Res.Finished || Res.Stopped) && ReadEnd.Valid() && i < 20; ++i)
    Drain(50, false);
  if (Output && !Pending.empty()) Output->push_back(Pending);
  if (Res.Finished)
    Res.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
  else if (!Res.Stopped && Res.Error == 0)
    ReapWhenItEnds(Pid);
  LastExitCode = Res.Finished ? uint32_t(Res.ExitCode) : 259;
  return Res;
}
