// Commands typed into an interactive POSIX shell over one byte channel, read
// back up to a fixed prompt marker, and the quoting that makes a remote path
// one shell word. The SSH base and the shell adapter hold one TSshShell per
// shell channel; the SCP framing (SshScp.h) and the listing (SshLsListing.h)
// run through it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "SshChannel.h"
#include "SysUtils.h"

class TStream;

// The marker the set-up makes the shell print as its prompt.
inline constexpr const char* ShellPromptMarker = "ThePrompt123$";
// Printed by the shell before it starts an SCP download.
inline constexpr const char* ScpReadyMarker = "QvScpReady";

// "SSH Timeout Exceeded (<whole seconds>s)".
inline AnsiString ShellTimeoutMessage(int TimeoutMs) {
  return "SSH Timeout Exceeded (" + std::to_string(TimeoutMs / 1000) + "s)";
}

// Path as one word for a POSIX shell, every byte kept: in single quotes,
// each single quote written as '\''. A name holding a control character
// (below 32, or 127) is refused with ESideError: a terminal would act on it
// or the shell would end the command line there.
AnsiString QuoteForShell(const AnsiString& Path);
// Raises the refusal QuoteForShell raises when Path holds a control character.
void CheckShellName(const AnsiString& Path);

// The absolute remote path of Path against CurrentDir: Path itself when it
// begins with "/", an empty Path gives CurrentDir, else CurrentDir + "/" +
// Path with doubled "/" cleaned. Quote passes the result through QuoteForShell.
AnsiString FullRemotePath(const AnsiString& CurrentDir, const AnsiString& Path, bool Quote);

// Removes every terminal escape sequence: from an ESC up to and including
// the next ASCII letter (or to the end when none follows).
void StripEscapeSequences(AnsiString& Text);

// Buffered reads over a channel, so that the SCP framing can take exactly
// the bytes it needs and leave what follows to the shell reader.
class TShellChannelReader {
public:
  explicit TShellChannelReader(TSshByteChannel& AChannel) : Channel(AChannel) {}
  // Appends up to Max bytes (kept ones first, else what arrives within
  // WaitMs); false when nothing came. Abort and channel failures throw.
  bool ReadSome(AnsiString& Into, size_t Max, int WaitMs);
  // Puts Bytes back in front of what is still to be read.
  void Unread(const AnsiString& Bytes) { FKept.insert(0, Bytes); }
  // The channel's output ended (the shell or the command is gone).
  bool Ended() const { return FEnded && FKept.empty(); }
  void Write(const AnsiString& Bytes) { Channel.Write(Bytes); }
  TSshByteChannel& Channel;

private:
  AnsiString FKept;
  bool FEnded = false;
};

class TSshShell {
public:
  TSshShell(TSshByteChannel& Channel, const std::atomic<bool>* Aborting);

  // Empty: no prompt handling (the greeting is read before it is set).
  AnsiString ShellPrompt;
  // The error output of the last read.
  AnsiString StdErrData;
  // Backs off between empty passes (50 ms after 20, 500 ms after 120).
  bool ThrottleControl = false;
  // Whether the output of the last RunShellCommand ended at the prompt; a
  // command that did not may not have finished.
  bool LastEndedAtPrompt = false;
  // The longest one read may wait for the prompt or a marker while the
  // shell keeps printing (a login script that never ends): past it the
  // read raises EQVFTPReadTimeout whatever else it was told. The reads of a
  // download (with progress) are bounded by the file's length instead.
  int CommandTimeoutMs = 60000;
  // Bytes transferred so far (NotifyFTPWork); may be empty.
  std::function<void(int64_t)> OnProgress;
  // Protocol log lines; may be empty.
  std::function<void(const AnsiString&)> OnLog;

  // Collects output until a stop condition: the prompt at the end (not
  // directly after "=", the echo of the command that sets it), any data
  // with StopAtFirstData, an "rm:" ... "?" question with StopAtRmQuestion,
  // or the end of the channel. No data for TimeoutMs: returns what came,
  // or with RaiseOnTimeout raises EQVFTPReadTimeout "SSH Timeout Exceeded
  // (<s>s)". The abort flag raises EQVFTPCanceled: an aborted command never
  // reads as one that printed nothing.
  AnsiString ReadShellOutput(int TimeoutMs, bool RaiseOnTimeout, bool NotifyProgress,
                             bool StopAtFirstData, bool StopAtRmQuestion);

  // Sends one command (a line feed appended unless it ends with LF, CR or
  // EOT) and answers its output without the echo, the prompt and trailing
  // line ends. StdIn and StdIn2 are sent after it. A command beginning
  // "scp -f" receives one file into Dest; another beginning "scp " sends
  // Source with StdIn and StdIn2 as its records (SshScp.h); either raises
  // on any refusal. DrainFirst sends a line feed first and reads up to the
  // prompt, so that leftovers of an earlier command are consumed.
  void RunShellCommand(AnsiString& Output, const AnsiString& Command, int TimeoutMs,
                       bool RaiseOnTimeout, const AnsiString& StdIn, const AnsiString& StdIn2,
                       TStream* Source, TStream* Dest, bool NotifyProgress, bool DrainFirst);

  // After the login: reads the greeting (what the server sends before the
  // shell answers a first probe, or within its first idle second where it
  // does not; a shell that prints for TimeoutMs without answering raises
  // EQVFTPReadTimeout), sets the prompt marker and prepares the
  // shell: no prompt command, raw mode without echo and line-end
  // translation for SCP (UseSCP) or no echo for base64, a known locale.
  AnsiString SetUpShell(bool UseSCP, int TimeoutMs);

  TShellChannelReader& Reader() { return FReader; }

private:
  void Log(const AnsiString& Line) const {
    if (OnLog) OnLog(Line);
  }
  void CheckAbort() const;
  bool EndsWithPrompt(const AnsiString& Text) const;
  // Reads until the shell printed ScpReadyMarker; what follows stays unread.
  void AwaitMarker(int TimeoutMs);
  AnsiString ReadGreeting(int TimeoutMs);
  // Raises when the read that began at Start has gone on longer than
  // LimitMs.
  void CheckOverall(std::chrono::steady_clock::time_point Start, int LimitMs,
                    const char* Waiting) const;
  TShellChannelReader FReader;
  const std::atomic<bool>* FAborting;
  bool FUnsettled = false;
};
