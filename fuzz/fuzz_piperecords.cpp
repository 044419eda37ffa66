// Pipe messages: the bytes after the first as what a client sends to a
// pipe server (length words and messages), taken apart by a real server of
// the harness's own pipe folder; each message it delivers goes through the
// scheduler pipes' reading (records, the table, packets) and through the
// communicator's receiving of its records, as server and as runner (the
// first byte picks the roles).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Classes.h"
#include "FuzzLeaks.h"
#include "FuzzTempDir.h"
#include "Pipes.h"
#include "SyncCommTypes.h"
#include "SyncMultiCom.h"
#include "Threads.h"

namespace {

// A process whose answers the first input byte sets; it starts nothing.
class TFuzzProcess : public TMultiComProcess {
public:
  explicit TFuzzProcess(uint8_t Bits) : FBits(Bits) {}
  bool AppExists() override { return true; }
  bool AppIsReady() override { return true; }
  bool Terminating() override { return false; }
  bool ServerCapable() override { return false; }
  bool HasScheduler() override { return FBits & 2; }
  void NotifyParallelProgress(const TMultiComRecord&, TPipeHandle) override {}
  bool IsThreadRunner() override { return FBits & 4; }
  bool ReportsProgressToScheduler() override { return FBits & 8; }
  int32_t RunThreadCount() override { return (FBits & 16) ? 1 : 0; }
  bool FindRunThread(const UnicodeString&, UnicodeString& Tag) override {
    Tag = u"tag";
    return FBits & 32;
  }
  void AbortRunThread(const UnicodeString&) override {}
  void PauseResumeRunThread(const UnicodeString&, bool) override {}
  void RunThreadReport(const UnicodeString&, const UnicodeString&) override {}
  UnicodeString RunningProfileName() override { return (FBits & 64) ? u"P" : u""; }
  void StopRunningProfile() override {}
  void PauseResumeRunningProfile(bool) override {}
  void RunningProfileReport(const UnicodeString&) override {}
  void ReadConfiguration() override {}
  void DoIdleStuff() override {}
  void ConsoleMessage(const UnicodeString&) override {}
  int32_t ProgressInterval() override { return FInterval; }
  void SetProgressInterval(int32_t S) override {
    fuzz::Check(S >= 1 && S <= 60, "a progress interval out of range was taken");
    FInterval = S;
  }
  void TimerLog(int, const std::string&) override {}
  void SetProcessTag(const char*) override {}

private:
  uint8_t FBits;
  int32_t FInterval = 1;
};

template <size_t Cap> void CheckShort(const TShortUTF8<Cap>& S) {
  fuzz::Check(S.Get().size() <= Cap, "a short text read past its room");
}

void ReadCommRecord(const uint8_t* P) {
  TSyncCommRecord R;
  std::memcpy(static_cast<void*>(&R), P, sizeof R);
  (void)SyncCommMessageLogName(R.Msg);
  (void)SchedulerActionLogName(R.Action);
  for (const auto* S :
       {&R.RunningProfileNameUTF8, &R.NextProfileNameUTF8, &R.RemoteEditPassword,
        &R.LogFileNameUTF8, &R.HintTextUTF8, &R.StatusTextUTF8, &R.UserNameUTF8, &R.ProfileNameUTF8,
        &R.LastRunReportUTF8, &R.RunProfileNameUTF8, &R.TargetProfileNameUTF8, &R.INIPathUTF8})
    CheckShort(*S);
}

void ReadTable(const uint8_t* Data, size_t Size) {
  std::vector<TScheduledProfile> Rows;
  if (!ReadScheduleTableMessage(Data, Size, Rows)) return;
  for (const TScheduledProfile& Row : Rows) {
    CheckShort(Row.schProfileNameUTF8);
    CheckShort(Row.schLeftPathUTF8);
    CheckShort(Row.schRightPathUTF8);
    CheckShort(Row.schLastRunResultUTF8);
  }
  // The rows go out again as they came.
  const std::vector<uint8_t> Again = BuildScheduleTableMessage(Rows);
  if (Again.empty()) return;
  std::vector<TScheduledProfile> Back;
  fuzz::Check(ReadScheduleTableMessage(Again.data(), Again.size(), Back) &&
                  Back.size() == Rows.size() &&
                  (Rows.empty() || std::memcmp(static_cast<const void*>(Back.data()),
                                               static_cast<const void*>(Rows.data()),
                                               Rows.size() * sizeof(TScheduledProfile)) == 0),
              "a table does not read back as built");
}

void ReadSchedulerMessage(const uint8_t* Data, size_t Size) {
  TPipePacketView P;
  const TSchedPipeKind Kind = SchedPipeMessageKind(Data, Size, &P);
  if (Kind == spkRecords) {
    for (size_t At = 0; At + SyncCommRecordSize <= Size; At += SyncCommRecordSize)
      ReadCommRecord(Data + At);
  } else if (Kind == spkTable) {
    ReadTable(Data, Size);
  } else if (Kind == spkPacket) {
    fuzz::Check(P.Payload == Data + PipePacketHeaderSize &&
                    P.Payload + P.PayloadSize == Data + Size,
                "a packet's payload is not the rest of its message");
    fuzz::Check(P.Marker.size() < PipePacketSizeOffset && P.Tag.size() <= PipePacketTagMax,
                "a packet's marker or tag is too long");
    // Built again from what was read, it reads as the same packet.
    const std::vector<uint8_t> Again =
        BuildPipePacket(P.Marker.c_str(), P.Tag, P.Payload, P.PayloadSize);
    TPipePacketView Q;
    fuzz::Check(Again.size() >= Size &&
                    SchedPipeMessageKind(Again.data(), Again.size(), &Q) == Kind,
                "a packet does not read back as built");
    fuzz::Check(Q.Marker == P.Marker && Q.Tag == P.Tag && Q.PayloadSize >= P.PayloadSize &&
                    std::memcmp(Q.Payload, P.Payload, P.PayloadSize) == 0,
                "a packet reads back changed");
  }
}

// A record's texts are set again as they were read.
void CheckRecordTexts(const uint8_t* P) {
  TMultiComRecord R;
  std::memcpy(static_cast<void*>(&R), P, MultiComRecordSize);
  const std::string Name = R.GetProfileNameUTF8(), Text = R.GetProgressTextUTF8();
  fuzz::Check(Name.size() <= sizeof R.ProfileName, "a profile name read past its room");
  fuzz::Check(Text.size() <= sizeof R.ProfileName + sizeof R.ProgressText,
              "a progress text read past its room");
  TMultiComRecord S;
  S.SetProfileNameUTF8(Name);
  S.SetProgressTextUTF8(Text);
  fuzz::Check(S.GetProfileNameUTF8() == Name && S.GetProgressTextUTF8() == Text,
              "a record's texts do not read back as set");
}

void ReceiveMultiCom(uint8_t Bits, const uint8_t* Data, size_t Size) {
  for (size_t At = 0; At + MultiComRecordSize <= Size && (Size - At) % MultiComRecordSize == 0;
       At += MultiComRecordSize)
    CheckRecordTexts(Data + At);
  TFuzzProcess Process(Bits);
  TdmMultiCom Com(Process);
  Com.IsServer = Bits & 1;
  Com.IsClient = !(Bits & 1);
  TBytesStream Stream(TBytes(Data, Data + Size));
  Com.MultiPipeServerPipeMessage((Bits & 128) ? static_cast<TObject*>(Com.MultiPipeServer.get())
                                              : static_cast<TObject*>(Com.MultiPipeClient.get()),
                                 1, Stream);
}

// A server of the harness's pipe folder that keeps what it receives.
struct TReceiver {
  TPipeServer Server;
  std::vector<std::vector<uint8_t>> Got;
  bool Ended = false;
  TReceiver() {
    setenv(PipeFolderVariable, fuzz::TempDir().Path().c_str(), 1);
    Server.SetPipeName(u"fuzz");
    Server.OnPipeMessage = [this](TObject*, TPipeHandle, TStream& S) {
      std::vector<uint8_t> B(size_t(S.Size()));
      S.SetPosition(0);
      if (!B.empty()) S.ReadBuffer(B.data(), int32_t(B.size()));
      Got.push_back(std::move(B));
    };
    Server.OnPipeDisconnect = [this](TObject*, TPipeHandle) { Ended = true; };
    Server.SetActive(true);
    Server.WaitUntilActive(10000);
    fuzz::Check(Server.PipeCreatedOK(), "the pipe server did not start");
  }
};

// The threads of this process.
size_t Tasks() {
  std::error_code Ec;
  size_t N = 0;
  for (auto It = std::filesystem::directory_iterator("/proc/self/task", Ec);
       !Ec && It != std::filesystem::directory_iterator(); It.increment(Ec))
    ++N;
  return N;
}

// Sends the bytes over a new connection and closes it; the messages the
// server took from them.
std::vector<std::vector<uint8_t>> Deliver(const std::string& Wire) {
  static TReceiver* R = new TReceiver;
  R->Got.clear();
  R->Ended = false;
  const size_t Before = Tasks();
  UnicodeString Why;
  const int Fd = ConnectPipeSocket("fuzz", 10000, Why);
  fuzz::Check(Fd >= 0, "cannot connect to the pipe server");
  const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (size_t Done = 0; Done < Wire.size() && std::chrono::steady_clock::now() < Until;) {
    const ssize_t N = send(Fd, Wire.data() + Done, Wire.size() - Done, MSG_NOSIGNAL);
    if (N > 0) {
      Done += size_t(N);
    } else if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd P{Fd, POLLOUT, 0};
      poll(&P, 1, 100);
      CheckSynchronize(0);
    } else {
      break; // the server ended the connection (a length over its limit)
    }
  }
  shutdown(Fd, SHUT_WR);
  while (!R->Ended && std::chrono::steady_clock::now() < Until)
    CheckSynchronize(10);
  close(Fd);
  fuzz::Check(R->Ended, "the pipe server did not end a closed connection");
  // The connection's thread posts its end after the disconnect: once it is
  // gone, all it allocated is in the queue or freed, and the next input
  // (and a leak check between inputs) sees a quiet server.
  while (Tasks() > Before && std::chrono::steady_clock::now() < Until)
    CheckSynchronize(1);
  CheckSynchronize(0);
  return std::move(R->Got);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::TInput In(Data, Size);
  const uint8_t Bits = In.Byte();
  for (const std::vector<uint8_t>& M : Deliver(In.Rest())) {
    fuzz::Check(!M.empty() && int64_t(M.size()) <= MaxPipeRequestSize,
                "the pipe server delivered a message beyond its limit");
    try {
      ReadSchedulerMessage(M.data(), M.size());
      ReceiveMultiCom(Bits, M.data(), M.size());
    } catch (const Exception&) {
    }
  }
  return 0;
}
