#include "SshShell.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "Classes.h"
#include "SideErrors.h"
#include "SshScp.h"

namespace {

using Clock = std::chrono::steady_clock;

bool IsControl(unsigned char C) {
  return C < 32 || C == 127;
}

// The name with control characters made visible, for the message.
AnsiString Visible(const AnsiString& Path) {
  static const char Hex[] = "0123456789ABCDEF";
  AnsiString R;
  for (unsigned char C : Path) {
    if (C == '\n')
      R += "\\n";
    else if (C == '\t')
      R += "\\t";
    else if (C == '\r')
      R += "\\r";
    else if (IsControl(C)) {
      R += "\\x";
      R += Hex[C >> 4];
      R += Hex[C & 15];
    } else
      R += static_cast<char>(C);
  }
  return R;
}

// "rm:" ... "?": rm asks before removing a write-protected file.
bool IsRmQuestion(const AnsiString& S) {
  if (!S.starts_with("rm:")) return false;
  const size_t Last = S.find_last_not_of(" \t\r\n");
  return Last != AnsiString::npos && S[Last] == '?';
}

} // namespace

void CheckShellName(const AnsiString& Path) {
  for (unsigned char C : Path)
    if (IsControl(C))
      throw ESideError(TSideErrorKind::GiveUp,
                       u"A name with a control character cannot be given to the shell: " +
                           UTF8DecodeLenient(Visible(Path)));
}

AnsiString QuoteForShell(const AnsiString& Path) {
  CheckShellName(Path);
  AnsiString R = "'";
  for (char C : Path) {
    if (C == '\'')
      R += "'\\''";
    else
      R += C;
  }
  R += '\'';
  return R;
}

AnsiString FullRemotePath(const AnsiString& CurrentDir, const AnsiString& Path, bool Quote) {
  AnsiString R;
  if (Path.empty())
    R = CurrentDir;
  else if (Path[0] == '/')
    R = Path;
  else if (CurrentDir == "/" || CurrentDir.empty())
    R = "/" + Path;
  else {
    const AnsiString Joined = CurrentDir + "/" + Path;
    for (char C : Joined)
      if (C != '/' || R.empty() || R.back() != '/') R += C;
  }
  return Quote ? QuoteForShell(R) : R;
}

void StripEscapeSequences(AnsiString& Text) {
  for (size_t Esc; (Esc = Text.find('\x1b')) != AnsiString::npos;) {
    size_t End = Esc + 1;
    while (End < Text.size() && !std::isalpha(static_cast<unsigned char>(Text[End])))
      ++End;
    Text.erase(Esc, End < Text.size() ? End - Esc + 1 : AnsiString::npos);
  }
}

bool TShellChannelReader::ReadSome(AnsiString& Into, size_t Max, int WaitMs) {
  if (!FKept.empty()) {
    const size_t N = std::min(Max, FKept.size());
    Into.append(FKept, 0, N);
    FKept.erase(0, N);
    return true;
  }
  if (FEnded) return false;
  char Buf[65536];
  size_t Got = 0;
  try {
    Got = Channel.Read(Buf, std::min(Max, sizeof Buf), WaitMs);
  } catch (const ENetAborted&) {
    throw;
  } catch (const ENetTimeout&) {
    return false;
  }
  if (Got == 0) {
    FEnded = true;
    return false;
  }
  Into.append(Buf, Got);
  return true;
}

TSshShell::TSshShell(TSshByteChannel& Channel, const std::atomic<bool>* Aborting)
    : FReader(Channel), FAborting(Aborting) {}

void TSshShell::CheckAbort() const {
  if (FAborting && FAborting->load()) throw EQVFTPCanceled("Aborted");
}

bool TSshShell::EndsWithPrompt(const AnsiString& Text) const {
  return !ShellPrompt.empty() && Text.ends_with(ShellPrompt);
}

AnsiString TSshShell::ReadShellOutput(int TimeoutMs, bool RaiseOnTimeout, bool NotifyProgress,
                                      bool StopAtFirstData, bool StopAtRmQuestion) {
  AnsiString Result;
  StdErrData.clear();
  int Idle = 0;
  const Clock::time_point Start = Clock::now();
  Clock::time_point LastActivity = Start;
  for (;;) {
    CheckAbort();
    if (!NotifyProgress) CheckOverall(Start, std::max(CommandTimeoutMs, TimeoutMs), "its prompt");
    const auto Quiet =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - LastActivity).count();
    if (Quiet > TimeoutMs) {
      const AnsiString Msg = ShellTimeoutMessage(TimeoutMs);
      Log(" " + Msg);
      if (!RaiseOnTimeout) break;
      Log(" raising exception");
      throw EQVFTPReadTimeout(Msg);
    }
    const int Wait = static_cast<int>(std::min<int64_t>(500, TimeoutMs - Quiet + 1));
    const bool Got = FReader.ReadSome(Result, 65536, Wait);
    const AnsiString Err = FReader.Channel.TakeStdErr();
    StdErrData += Err;
    if (Got || !Err.empty()) {
      LastActivity = Clock::now();
      Idle = 0;
    } else {
      ++Idle;
    }
    if (Got && NotifyProgress && OnProgress)
      OnProgress(static_cast<int64_t>(Result.size() / 4) * 3);
    if (StopAtFirstData && !Result.empty()) break;
    if (EndsWithPrompt(Result) && (Result.size() == ShellPrompt.size() ||
                                   Result[Result.size() - ShellPrompt.size() - 1] != '='))
      break;
    if (StopAtRmQuestion && IsRmQuestion(Result)) break;
    if (FReader.Ended()) break;
    int Pause = 0;
    if (ThrottleControl) Pause = Idle > 120 ? 500 : Idle > 20 ? 50 : 0;
    if (Pause) std::this_thread::sleep_for(std::chrono::milliseconds(Pause));
  }
  Log(" SSH Result: " + Result);
  return Result;
}

void TSshShell::RunShellCommand(AnsiString& Output, const AnsiString& Command, int TimeoutMs,
                                bool RaiseOnTimeout, const AnsiString& StdIn,
                                const AnsiString& StdIn2, TStream* Source, TStream* Dest,
                                bool NotifyProgress, bool DrainFirst) {
  Output.clear();
  LastEndedAtPrompt = false;
  if (Command.empty()) return;
  if (DrainFirst && !ShellPrompt.empty()) {
    Log(" SSH sending LF (1)");
    FReader.Write("\n");
    const AnsiString Drained = ReadShellOutput(TimeoutMs, RaiseOnTimeout, false, false, false);
    // After a command that ended at its prompt a line feed brings the next
    // prompt at once: silence for the whole time-out is a shell that no
    // longer answers, and the command would only wait it out again.
    if (!FUnsettled && Drained.empty() && !FReader.Ended()) {
      Log(" SSH the shell did not answer a line feed");
      throw EQVFTPReadTimeout(ShellTimeoutMessage(TimeoutMs));
    }
    if (FUnsettled) {
      // The last command ended without its prompt: its late output and
      // prompts may still come, and must not open this command's output.
      AnsiString Late;
      const Clock::time_point Until = Clock::now() + std::chrono::milliseconds(TimeoutMs);
      while (FReader.ReadSome(Late, 65536, 300) && Clock::now() < Until)
        CheckAbort();
      Log(" SSH late output: " + Late);
    }
  }
  FUnsettled = true;
  const bool IsRm = Command.starts_with("rm ");
  const bool IsScp = Command.starts_with("scp ");
  const bool IsScpDownload = Command.starts_with("scp -f");
  const bool IsScpDirectory = Command.starts_with("scp -r");
  AnsiString Line = Command;
  const char Last = Line.back();
  if (Last != '\n' && Last != '\r' && Last != '\x04') Line += '\n';
  // scp -f starts at the NUL it reads; a shell that reads ahead would take
  // a NUL sent with the command line for itself. The marker shows that the
  // shell has read its line and runs the command.
  if (IsScpDownload) Line = "echo " + AnsiString(ScpReadyMarker) + "; " + Line;
  Log(" SSH COMMAND: " + Line);
  FReader.Write(Line);
  if (IsScpDownload) AwaitMarker(TimeoutMs);

  if (IsScp) {
    TScpTransfer T;
    T.TimeoutMs = TimeoutMs;
    T.Aborting = FAborting;
    if (NotifyProgress) T.OnProgress = OnProgress;
    T.OnLog = OnLog;
    if (IsScpDownload) {
      if (!Dest) throw EQVFTPError("scp download without a target");
      ScpReceiveFile(FReader, *Dest, T);
    } else {
      if (!Source) throw EQVFTPError("scp upload without a source");
      std::vector<AnsiString> Records;
      for (const AnsiString* S : {&StdIn, &StdIn2})
        if (!S->empty()) Records.push_back(*S);
      ScpSendFile(FReader, Records, *Source, IsScpDirectory, T);
    }
    Output = ReadShellOutput(TimeoutMs, RaiseOnTimeout, false, false, false);
  } else {
    for (const AnsiString* S : {&StdIn, &StdIn2})
      if (!S->empty()) {
        Log(S == &StdIn ? " SSH StdIn: " + *S : " SSH StdIn2: " + *S);
        FReader.Write(*S);
      }
    Output = ReadShellOutput(TimeoutMs, RaiseOnTimeout, NotifyProgress, false, IsRm);
    AnsiString Echo = Line;
    while (!Echo.empty() && (Echo.back() == '\n' || Echo.back() == '\r' || Echo.back() == '\x04'))
      Echo.pop_back();
    if (Output.starts_with(Echo + "\n"))
      Output.erase(0, Echo.size() + 1);
    else if (Output.starts_with(Echo + "\r\n"))
      Output.erase(0, Echo.size() + 2);
    if (IsRm && IsRmQuestion(Output)) {
      FReader.Write("y\n");
      Output = ReadShellOutput(TimeoutMs, RaiseOnTimeout, NotifyProgress, false, false);
    }
  }

  if (!ShellPrompt.empty()) {
    if (!EndsWithPrompt(Output)) {
      Log(" SSH sending LF (3)");
      FReader.Write("\n");
      Output += ReadShellOutput(TimeoutMs, RaiseOnTimeout, false, false, false);
    }
    LastEndedAtPrompt = EndsWithPrompt(Output);
    FUnsettled = !LastEndedAtPrompt;
    while (EndsWithPrompt(Output)) {
      Output.resize(Output.size() - ShellPrompt.size());
      while (!Output.empty() && (Output.back() == '\r' || Output.back() == '\n'))
        Output.pop_back();
    }
  }
  Log(" SSH Cleaned Result: " + Output);
}

void TSshShell::AwaitMarker(int TimeoutMs) {
  const AnsiString Marker = AnsiString(ScpReadyMarker) + "\n";
  AnsiString Seen;
  const Clock::time_point Start = Clock::now();
  Clock::time_point Last = Start;
  for (;;) {
    CheckAbort();
    CheckOverall(Start, std::max(CommandTimeoutMs, TimeoutMs), "the start of scp");
    if (FReader.ReadSome(Seen, 65536, 500)) Last = Clock::now();
    const size_t At = Seen.find(Marker);
    if (At != AnsiString::npos) {
      FReader.Unread(Seen.substr(At + Marker.size()));
      return;
    }
    if (FReader.Ended()) throw EQVFTPError("scp download: the shell ended: " + Seen);
    if (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Last).count() >
        TimeoutMs)
      throw EQVFTPReadTimeout(ShellTimeoutMessage(TimeoutMs));
  }
}

void TSshShell::CheckOverall(Clock::time_point Start, int LimitMs, const char* Waiting) const {
  if (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Start).count() <=
      LimitMs)
    return;
  const AnsiString Msg = ShellTimeoutMessage(LimitMs) + ": the shell kept printing without " +
                         Waiting + " (a login script that does not end?)";
  Log(" " + Msg);
  throw EQVFTPReadTimeout(Msg);
}

AnsiString TSshShell::ReadGreeting(int TimeoutMs) {
  // A probe typed at once ends the greeting where the shell answers it, so
  // that no quiet second is waited for; its echo reads "QvGreeting""Done",
  // only its answer "QvGreetingDone". A shell that does not answer ends it
  // after a second of quiet, as a shell that says nothing.
  const AnsiString Answer = "QvGreetingDone";
  FReader.Write("echo QvGreeting\"\"Done\n");
  AnsiString Seen;
  const Clock::time_point Start = Clock::now();
  Clock::time_point Last = Start;
  for (;;) {
    CheckAbort();
    // A greeting that goes on for the whole time-out is no greeting.
    CheckOverall(Start, std::max(TimeoutMs, 1000), "answering");
    if (FReader.ReadSome(Seen, 65536, 100)) Last = Clock::now();
    const size_t At = Seen.find(Answer);
    if (At != AnsiString::npos) {
      // What came after the answer (its line end, the prompt) goes with the
      // greeting, as the wait for quiet took it before.
      Seen.resize(At);
      const size_t Echo = Seen.find("echo QvGreeting");
      if (Echo != AnsiString::npos) Seen.resize(Echo);
      break;
    }
    if (FReader.Ended()) break;
    if (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Last).count() > 1000) {
      Log(" " + ShellTimeoutMessage(1000));
      break;
    }
  }
  Log(" SSH Result: " + Seen);
  return Seen;
}

AnsiString TSshShell::SetUpShell(bool UseSCP, int TimeoutMs) {
  ShellPrompt.clear();
  const AnsiString Greeting = ReadGreeting(TimeoutMs);
  ShellPrompt = ShellPromptMarker;
  std::vector<AnsiString> Commands = {"PS1=" + ShellPrompt, "unset PROMPT_COMMAND"};
  if (UseSCP) {
    Commands.push_back("stty raw -echo");
    Commands.push_back("stty -onlcr");
  } else {
    Commands.push_back("stty -echo");
  }
  for (const char* V : {"LANG", "LANGUAGE", "LC_CTYPE", "LC_COLLATE", "LC_MONETARY", "LC_NUMERIC",
                        "LC_TIME", "LC_MESSAGES", "LC_ALL", "HUMAN_BLOCKS", "TERM"})
    Commands.push_back(AnsiString("unset \"") + V + "\"");
  Commands.push_back("locale");
  Commands.push_back("export LC_ALL=en_GB.UTF-8");
  Commands.push_back("export LANG=en_GB.UTF-8");
  Commands.push_back("export LOCALE=UTF-8");
  Commands.push_back("locale");
  AnsiString Ignored;
  for (const AnsiString& C : Commands) {
    // Every later command needs the prompt: a shell that does not show it
    // here is not answering, and the rest of the set-up would only wait
    // out one time-out after the other.
    bool Silent = false;
    try {
      RunShellCommand(Ignored, C, TimeoutMs, true, "", "", nullptr, nullptr, false, false);
    } catch (const EQVFTPReadTimeout& E) {
      // A shell that kept printing says so itself.
      if (AnsiString(E.what()) != ShellTimeoutMessage(TimeoutMs)) throw;
      Silent = true;
    }
    if (Silent || !LastEndedAtPrompt) {
      const AnsiString Msg = ShellTimeoutMessage(TimeoutMs) + ": the shell did not answer \"" + C +
                             "\" with its prompt";
      Log(" " + Msg);
      throw EQVFTPReadTimeout(Msg);
    }
  }
  return Greeting;
}
