#include "RunCommand.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <chrono>
#include <thread>

#include "UniqueFd.h"
#include "SpawnAttr.h"

extern char** environ;

namespace {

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

std::vector<UnicodeString> SplitArguments(const UnicodeString& S) {
  std::vector<UnicodeString> Args;
  UnicodeString Cur;
  bool InArg = false, InQuote = false;
  for (size_t i = 0; i < S.size(); ++i) {
    const char16_t C = S[i];
    if (InQuote) {
      if (C == u'"') {
        if (i + 1 < S.size() && S[i + 1] == u'"') {
          Cur += u'"';
          ++i;
        } else {
          InQuote = false;
        }
      } else {
        Cur += C;
      }
    } else if (C == u' ' || C == u'\t') {
      if (InArg) Args.push_back(Cur);
      Cur.clear();
      InArg = false;
    } else if (C == u'"') {
      InQuote = InArg = true;
    } else {
      Cur += C;
      InArg = true;
    }
  }
  if (InArg) Args.push_back(Cur);
  return Args;
}

void AddOutput(std::string& Pending, const char* Data, size_t Len, std::vector<std::string>* Out,
               size_t& Kept, size_t Max) {
  if (!Out) return;
  for (size_t i = 0; i < Len; ++i) {
    if (Data[i] == '\n') {
      if (!Pending.empty() && Pending.back() == '\r') Pending.pop_back();
      Out->push_back(Pending);
      Pending.clear();
    } else if (Kept < Max) {
      Pending += Data[i];
      ++Kept;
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

} // namespace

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
  TCommandResult Res;
  if (Command.Argv.empty()) {
    Res.Error = ENOENT;
    return Res;
  }
  // A command not waited for writes to /dev/null: nobody reads its pipe.
  int Fds[2] = {-1, -1};
  if (!Command.NoWait && pipe2(Fds, O_CLOEXEC) != 0) {
    Res.Error = errno;
    return Res;
  }
  TUniqueFd ReadEnd(Fds[0]), WriteEnd(Fds[1]);
  std::vector<char*> Argv;
  for (const std::string& A : Command.Argv)
    Argv.push_back(const_cast<char*>(A.c_str()));
  Argv.push_back(nullptr);
  posix_spawn_file_actions_t Fa;
  posix_spawn_file_actions_init(&Fa);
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
  pid_t Pid = 0;
  const int Rc = posix_spawnp(&Pid, Argv[0], &Fa, TSpawnAttr().Get(), Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Fa);
  WriteEnd.Reset();
  if (Rc != 0) {
    Res.Error = Rc;
    return Res;
  }
  Res.Started = true;
  if (Command.NoWait) {
    ReapWhenItEnds(Pid);
    return Res;
  }
  fcntl(ReadEnd.Get(), F_SETFL, O_NONBLOCK);
  std::string Pending;
  size_t Kept = 0;
  auto Drain = [&](int TimeoutMs) {
    pollfd P{ReadEnd.Get(), POLLIN, 0};
    if (!ReadEnd.Valid() || poll(&P, 1, TimeoutMs) <= 0) return;
    char Buf[4096];
    for (;;) {
      const ssize_t N = read(ReadEnd.Get(), Buf, sizeof Buf);
      if (N > 0) {
        AddOutput(Pending, Buf, static_cast<size_t>(N), Output, Kept, MaxOutputBytes);
        continue;
      }
      if (N == 0) ReadEnd.Reset(); // every writer has gone
      break;
    }
  };
  for (int32_t Round = 1;; ++Round) {
    if (ReadEnd.Valid())
      Drain(100);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int Status = 0;
    const pid_t W = waitpid(Pid, &Status, WNOHANG);
    if (W == Pid) {
      Res.Finished = true;
      Res.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
      break;
    }
    if (W < 0 && errno != EINTR) {
      Res.Error = errno;
      break;
    }
    if (Round % 5 == 0 && WaitCallback && !WaitCallback(Round / 5)) break;
  }
  // What is left in the pipe; a child of the command that keeps the pipe
  // open gets one second more, not the run's whole time.
  for (int i = 0; Res.Finished && ReadEnd.Valid() && i < 20; ++i)
    Drain(50);
  if (Output && !Pending.empty()) Output->push_back(Pending);
  if (!Res.Finished && Res.Error == 0) ReapWhenItEnds(Pid);
  return Res;
}
