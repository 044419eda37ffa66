#include "SshShellTransfer.h"

#include <chrono>
#include <thread>

#include "Base64.h"
#include "Classes.h"
#include "FtpListing.h"
#include "IEDproc.h"
#include "SideErrors.h"

namespace {

void PauseMs(int Ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
}

// The size ls shows for Path in Listing, or -1 when no line reads.
int64_t ListedSize(const AnsiString& Listing) {
  size_t At = 0;
  while (At < Listing.size()) {
    size_t Nl = Listing.find('\n', At);
    if (Nl == AnsiString::npos) Nl = Listing.size();
    std::string_view L(Listing.data() + At, Nl - At);
    if (!L.empty() && L.back() == '\r') L.remove_suffix(1);
    TFtpListEntry E;
    if (ParseUnixListLine(L, time(nullptr), E) && E.HasSize) return static_cast<int64_t>(E.Size);
    At = Nl + 1;
  }
  return -1;
}

} // namespace

AnsiString ShellBase64ChunkCommand(const AnsiString& Bytes, const AnsiString& QuotedPath,
                                   bool First) {
  return "printf '%s\\n' '" + Base64EncodeAnsi(Bytes) + "' | base64 -d " + (First ? ">" : ">>") +
         QuotedPath + "\n";
}

void ShellBase64Upload(TSshShell& Shell, const AnsiString& FullPath, TStream& Source, int TimeoutMs,
                       const std::function<void()>& Reconnect) {
  const AnsiString Quoted = QuoteForShell(FullPath);
  Source.SetPosition(0);
  const int64_t Size = Source.Size();
  AnsiString Chunk;
  for (int64_t Done = 0, k = 0; Done < Size; ++k) {
    Chunk.resize(static_cast<size_t>(std::min(ShellBase64ChunkSize, Size - Done)));
    Source.ReadBuffer(Chunk.data(), static_cast<int32_t>(Chunk.size()));
    const AnsiString Command = ShellBase64ChunkCommand(Chunk, Quoted, k == 0);
    AnsiString Out;
    for (int j = 0;; ++j) {
      Shell.RunShellCommand(Out, Command, TimeoutMs, true, "", "", nullptr, nullptr, false, true);
      if (Out.find("invalid input") == AnsiString::npos && Shell.LastEndedAtPrompt) {
        // The decoder prints nothing: any text is the shell refusing the
        // redirection (a folder that may not be written, a full disk).
        if (!Out.empty()) throw EQVFTPError("Put error: " + Out);
        break;
      }
      if (j >= 3) throw EQVFTPError("Put error: " + Out);
      // A retry appends again: only a whole new start is sound after the first chunk.
      if (k > 0) throw EQVFTPError("Put error: " + Out);
      if (j == 0 || !Reconnect)
        PauseMs(450);
      else
        Reconnect();
    }
    // The decoder's prompt came back: the bytes are in the file, no pause needed.
    Done += static_cast<int64_t>(Chunk.size());
    AnsiString Listed;
    Shell.RunShellCommand(Listed, "ls -alN " + Quoted + " | cat\n", TimeoutMs, true, "", "",
                          nullptr, nullptr, false, true);
    const int64_t Shown = ListedSize(Listed);
    // An error of ls names the path too: only a file line of the right size counts.
    if (Listed.find(FullPath) == AnsiString::npos || Shown != Done)
      throw EQVFTPError("Put error: " + Listed);
    if (Shell.OnProgress) Shell.OnProgress(Done);
  }
}

int64_t ShellBase64Download(TSshShell& Shell, const AnsiString& FullPath, TStream& Dest,
                            int TimeoutMs) {
  AnsiString Out;
  // The marker comes only after base64 read the whole file: without it the
  // download failed, whatever reached the output.
  const AnsiString Done = "QvBase64Done";
  Shell.RunShellCommand(Out, "base64 " + QuoteForShell(FullPath) + " && echo " + Done, TimeoutMs,
                        false, "", "", nullptr, nullptr, true, true);
  // Output cut off by the time-out is no whole file.
  if (!Shell.LastEndedAtPrompt) throw EQVFTPReadTimeout("Incomplete download of " + FullPath);
  while (!Out.empty() && (Out.back() == '\n' || Out.back() == '\r'))
    Out.pop_back();
  const size_t Mark = Out.rfind(Done);
  if (Mark == AnsiString::npos || Mark + Done.size() != Out.size()) {
    // Told apart by what ls says of the name: missing or refused.
    AnsiString Why;
    Shell.RunShellCommand(Why, "ls -ld " + QuoteForShell(FullPath), TimeoutMs, false, "", "",
                          nullptr, nullptr, false, true);
    throw EQVFTPError("base64 could not read " + FullPath + ": " + Out + " " + Why);
  }
  Out.erase(Mark);
  AnsiString Bytes;
  if (!Base64Decode(Out, Bytes)) throw EQVFTPError(Out.empty() ? "base64: no output" : Out);
  if (!Bytes.empty()) Dest.WriteBuffer(Bytes.data(), static_cast<int32_t>(Bytes.size()));
  return static_cast<int64_t>(Bytes.size());
}

AnsiString ShellTouchCommand(const AnsiString& FullPath, int64_t UnixSeconds) {
  const time_t T = static_cast<time_t>(UnixSeconds);
  struct tm U {};
  gmtime_r(&T, &U);
  char Digits[32];
  snprintf(Digits, sizeof Digits, "%04d%02d%02d%02d%02d.%02d", U.tm_year + 1900, U.tm_mon + 1,
           U.tm_mday, U.tm_hour, U.tm_min, U.tm_sec);
  return AnsiString("TZ=UTC0 touch -t ") + Digits + " " + QuoteForShell(FullPath);
}
