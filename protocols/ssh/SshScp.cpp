#include "SshScp.h"

#include <chrono>

#include "Classes.h"
#include "SideErrors.h"

namespace {

using Clock = std::chrono::steady_clock;

void ScpLog(const TScpTransfer& T, const AnsiString& Line) {
  if (T.OnLog) T.OnLog(Line);
}

void ScpCheckAbort(const TScpTransfer& T) {
  if (T.Aborting && T.Aborting->load()) throw EQVFTPCanceled("Aborted");
}

// Exactly N bytes (fewer only at the end of the channel); each wait for
// data is bounded by the transfer's time-out.
AnsiString ReadExactly(TShellChannelReader& R, size_t N, const TScpTransfer& T) {
  AnsiString Got;
  Clock::time_point Last = Clock::now();
  while (Got.size() < N) {
    ScpCheckAbort(T);
    const size_t Before = Got.size();
    if (R.ReadSome(Got, N - Got.size(), 500)) {
      Last = Clock::now();
      continue;
    }
    if (R.Ended()) break;
    if (Got.size() == Before &&
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Last).count() >
            T.TimeoutMs)
      throw EQVFTPReadTimeout(ShellTimeoutMessage(T.TimeoutMs));
  }
  return Got;
}

// One line up to its line feed (not kept), at most 4096 bytes.
AnsiString ReadLine(TShellChannelReader& R, const TScpTransfer& T) {
  AnsiString Line;
  while (Line.size() < 4096) {
    const AnsiString C = ReadExactly(R, 1, T);
    if (C.empty() || C[0] == '\n') break;
    Line += C;
  }
  return Line;
}

struct TAnswer {
  bool Ok = false;
  bool ReceiverWaits = false; // a warning: the receiver reads on
  AnsiString Message;
};

// The remote's answer to a step: NUL, or a status 1 or 2 with its message,
// or whatever else came (a shell's complaint that scp is missing).
TAnswer ReadAnswer(TShellChannelReader& R, const TScpTransfer& T) {
  TAnswer A;
  const AnsiString B = ReadExactly(R, 1, T);
  if (B.empty()) {
    A.Message = "the connection ended";
    return A;
  }
  if (B[0] == '\0') {
    A.Ok = true;
    return A;
  }
  if (B[0] == '\x01' || B[0] == '\x02') {
    A.ReceiverWaits = B[0] == '\x01';
    A.Message = ReadLine(R, T);
    return A;
  }
  A.Message = B;
  R.ReadSome(A.Message, 4096, 200);
  while (!A.Message.empty() && (A.Message.back() == '\n' || A.Message.back() == '\r'))
    A.Message.pop_back();
  return A;
}

[[noreturn]] void UploadRefused(TShellChannelReader& R, const TAnswer& A, const TScpTransfer& T) {
  ScpLog(T, " SCP refused: " + A.Message);
  if (A.ReceiverWaits) {
    // Ends the receiver, so that the shell behind it answers again.
    R.Write("E\n");
    ReadAnswer(R, T);
  }
  throw EQVFTPError("scp upload error " + A.Message);
}

int64_t RecordSize(const AnsiString& Record) {
  if (Record.empty() || Record[0] != 'C') return -1;
  const size_t B1 = Record.find(' ');
  if (B1 == AnsiString::npos) return -1;
  const size_t B2 = Record.find(' ', B1 + 1);
  if (B2 == AnsiString::npos || B2 == B1 + 1) return -1;
  int64_t Size = 0;
  for (size_t i = B1 + 1; i < B2; ++i) {
    const char C = Record[i];
    if (C < '0' || C > '9' || Size > (INT64_MAX - 9) / 10) return -1;
    Size = Size * 10 + (C - '0');
  }
  return Size;
}

} // namespace

AnsiString ScpUploadCommand(const AnsiString& QuotedFolder) {
  return "scp -r -d -t -q " + QuotedFolder + "\n";
}

AnsiString ScpDownloadCommand(const AnsiString& QuotedPath) {
  return "scp -fq " + QuotedPath;
}

AnsiString ScpTimeRecord(int64_t UnixSeconds) {
  const AnsiString S = std::to_string(UnixSeconds);
  return "T" + S + " 0 " + S + " 0\n";
}

AnsiString ScpFileRecord(int64_t Size, const AnsiString& Name) {
  CheckShellName(Name);
  if (Name.empty() || Name.find('/') != AnsiString::npos || Name == "." || Name == "..")
    throw ESideError(TSideErrorKind::GiveUp,
                     u"Not a file name for scp: " + UTF8DecodeLenient(Name));
  return "C0644 " + std::to_string(Size) + " " + Name + "\n";
}

void ScpSendFile(TShellChannelReader& R, const std::vector<AnsiString>& Records, TStream& Source,
                 bool DirectoryEnd, const TScpTransfer& T) {
  int64_t Size = -1;
  for (const AnsiString& Rec : Records)
    if (!Rec.empty() && Rec[0] == 'C') Size = RecordSize(Rec);
  if (Size < 0) throw EQVFTPError("scp upload error: no file record");

  TAnswer A = ReadAnswer(R, T);
  ScpLog(T, A.Ok ? AnsiString(" SCP start confirmation") : " SCP start confirmation: " + A.Message);
  if (!A.Ok) UploadRefused(R, A, T);
  for (const AnsiString& Rec : Records) {
    ScpLog(T, " SSH StdIn: " + Rec);
    R.Write(Rec);
    A = ReadAnswer(R, T);
    if (!A.Ok) UploadRefused(R, A, T);
  }

  Source.SetPosition(0);
  int64_t Sent = 0;
  char Block[16384];
  while (Sent < Size) {
    ScpCheckAbort(T);
    const int32_t Want = static_cast<int32_t>(std::min<int64_t>(sizeof Block, Size - Sent));
    const int32_t Got = Source.Read(Block, Want);
    // A source shorter than its record would leave the receiver waiting
    // for bytes that never come.
    if (Got <= 0) throw EQVFTPError("scp upload error: the source ended before its size");
    R.Channel.Write(Block, static_cast<size_t>(Got));
    Sent += Got;
    if (T.OnProgress) T.OnProgress(Sent);
  }
  R.Write(AnsiString(1, '\0'));
  A = ReadAnswer(R, T);
  if (!A.Ok) UploadRefused(R, A, T);
  if (DirectoryEnd) {
    ScpLog(T, " SCP sending E");
    R.Write("E\n");
    A = ReadAnswer(R, T);
    if (!A.Ok) throw EQVFTPError("scp upload error " + A.Message);
  }
}

int64_t ScpReceiveFile(TShellChannelReader& R, TStream& Dest, const TScpTransfer& T) {
  R.Write(AnsiString(1, '\0'));
  AnsiString Record;
  for (;;) {
    const AnsiString B = ReadExactly(R, 1, T);
    if (B.empty()) throw EQVFTPError("scp reception error: the connection ended");
    if (B[0] == 'C') {
      Record = "C" + ReadLine(R, T);
      break;
    }
    if (B[0] == 'T') {
      // A time record (the sender keeps times): taken and acknowledged.
      ReadLine(R, T);
      R.Write(AnsiString(1, '\0'));
      continue;
    }
    R.Unread(B);
    const TAnswer A = ReadAnswer(R, T);
    ScpLog(T, " SCP refused: " + A.Message);
    throw EQVFTPError(A.Message);
  }
  ScpLog(T, " SCP file record: " + Record);
  const int64_t Size = RecordSize(Record);
  if (Size < 0) throw EQVFTPError("scp reception error: bad file record " + Record);
  // Ready for the data, also when there are none: the sender waits for it.
  R.Write(AnsiString(1, '\0'));
  int64_t Received = 0;
  while (Received < Size) {
    ScpCheckAbort(T);
    const AnsiString Part =
        ReadExactly(R, static_cast<size_t>(std::min<int64_t>(65536, Size - Received)), T);
    if (Part.empty()) throw EQVFTPError("scp reception error: the connection ended");
    Dest.WriteBuffer(Part.data(), static_cast<int32_t>(Part.size()));
    Received += static_cast<int64_t>(Part.size());
    if (T.OnProgress) T.OnProgress(Received);
  }
  const AnsiString Status = ReadExactly(R, 1, T);
  if (Status.size() != 1 || Status[0] != '\0') {
    AnsiString Msg =
        Status.empty() || Status[0] == '\x01' || Status[0] == '\x02' ? ReadLine(R, T) : Status;
    throw EQVFTPError("scp reception error " + Msg);
  }
  R.Write(AnsiString(1, '\0'));
  return Size;
}
