// What the communicator does with the records it receives: the stream is
// split into records (progress that arrives while one is handled waits),
// each is dispatched by command and role, and the server relays records
// between runner processes and subscribers.
#include <chrono>
#include <cstring>

#include "LogWords.h"
#include "SyncMultiCom.h"

#include "DateUtils.h"
#include "JvThreadTimer.h"
#include "QVGlobal.h"
#include "SyncSpeedLimiter.h"

// Can be entered again while a record is still being handled. A nested call queues full-size
// progress records and handles the others at once; the outermost call works the queue off after
// its own stream.
void TdmMultiCom::MultiPipeServerPipeMessage(TObject* Sender, TPipeHandle Pipe, TStream& Stream) {
  const bool WasBusy = InPipeMessage;
  Yielding = false;
  const auto T0 = std::chrono::steady_clock::now();
  InPipeMessage = true;
  // Clears the busy flag on every way out, the early return and an exception included. A nested
  // call leaves it set, because the outer call is still working.
  struct TReset {
    TdmMultiCom& M;
    bool WasBusy;
    ~TReset() {
      if (!WasBusy) M.InPipeMessage = false;
    }
  } Reset{*this, WasBusy};
  if (IsServer) Log(10, " MultiComMsg received by server");
  if (IsForwardingClient) Log(10, " MultiComMsg received by forwarding client");
  if (IsClient) Log(10, " MultiComMsg received by client");
  if (!FProcess.AppExists() || Stopping) return;

  // True when the record arrived at this process's own server object, so it was sent by one of its
  // clients. It travels on as SenderIsServer, which therefore tells the receiving end and not who
  // wrote the record.
  const bool FromServerSide = Sender == MultiPipeServer.get();
  const int64_t Size = Stream.Size();
  bool ForwardedAsPile = false;
  // More than one record in a stream, such as a pile of three with 1623 bytes, goes to the
  // subscribers in one write. ForwardedAsPile then keeps the records from being relayed a second
  // time one by one.
  if (IsServer && FromServerSide && Size > UseRecSize) {
    ForwardStreamToSubscribers(Stream);
    ForwardedAsPile = true;
  }
  std::vector<uint8_t> Bytes(static_cast<size_t>(Size));
  Stream.SetPosition(0);
  if (Size > 0) Stream.ReadBuffer(Bytes.data(), int32_t(Size));
  // Whole records only: the rest of a stream that is neither a multiple of
  // the record nor of the legacy record is dropped.
  for (size_t P = 0; P < Bytes.size();) {
    const size_t R = Bytes.size() - P;
    TMultiComRecord Rec;
    // The remaining bytes are tested anew for each record, the current size first. 1082 bytes give
    // two records of 541; 1074 bytes fit only the legacy size and give two of 537.
    if (R % MultiComRecordSize == 0) {
      std::memcpy(static_cast<void*>(&Rec), Bytes.data() + P, MultiComRecordSize);
      P += MultiComRecordSize;
      if (WasBusy && Rec.Command == mcProgress) {
        MsgQueue.push_back({Rec, Pipe, ForwardedAsPile, FromServerSide});
        Log(10, Cat(" Added 1 to queue (", MultiComCommandName(Rec.Command), ")"));
        continue;
      }
    } else if (R % LegacyMultiComRecordSize == 0) {
      // The legacy record lacks the last four bytes, which are Flags; they keep the 0 that Rec was
      // made with.
      std::memcpy(static_cast<void*>(&Rec), Bytes.data() + P, LegacyMultiComRecordSize);
      P += LegacyMultiComRecordSize;
    } else {
      break;
    }
    ProcessMultiComMessage(FromServerSide, Pipe, Rec, ForwardedAsPile);
  }
  if (!WasBusy) {
    // Records deferred meanwhile, also those added while these run.
    for (size_t i = 0; i < MsgQueue.size(); ++i) {
      // Copied and reached by index, because handling a record can let a nested call append to
      // MsgQueue and move its elements.
      const TMessageQueueRecord Q = MsgQueue[i];
      ProcessMultiComMessage(Q.SenderIsServer, Q.Pipe, Q.MsgRec, Q.ForwardedAsPile);
    }
    MsgQueue.clear();
  }
  Log(10, Cat(" MultiPipeMessage took ",
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - T0)
                                 .count()),
              " ms"));
  // The yield waits until this stream's records are handled, so replies to them can still use the
  // pipe. With the roles cleared, SendCommandUTF8 writes to no pipe until a new role is taken.
  if (Yielding && MultiPipeServer->Active()) {
    AddToHistory("Yielded.");
    MultiPipeServer->SetActive(false);
    FProcess.SetProcessTag("YIELDED");
    IsServer = false;
    IsClient = false;
    WouldBeClient = false;
    ForceServer = false;
    YieldedAtUTC = NowUTC();
    if (ConnectTimer) {
      AddToHistory("Yielded, enabling ConnectTimer");
      ConnectTimer->SetInterval(2000);
      ConnectTimer->SetEnabled(true);
    }
  }
}

// A record passes up to three stages: relaying by the hub, work for every process, then work for
// processes that run profiles. The stages don't exclude each other, so a relayed stop command can
// also stop a run here.
void TdmMultiCom::ProcessMultiComMessage(bool SenderIsServer, TPipeHandle Pipe,
                                         const TMultiComRecord& Rec, bool ForwardedAsPile) {
  bool Handled = false;
  const uint8_t Cmd = Rec.Command;
  const bool Completed = Rec.ProfileCompleted != 0;
  const std::string Name = Rec.GetProfileNameUTF8();
  const std::string Text = Rec.GetProgressTextUTF8();
  const int32_t RunID = Rec.ProfileRunID;
  Log(Completed ? 5 : 10, Cat(" MultiComMsg ", MultiComCommandName(Cmd), " ", Name, " ", Text,
                              " complete=", YN(Completed)));

  // Hub work of the server and of a forwarding client.
  if ((IsServer || IsForwardingClient) && FProcess.AppExists() && FProcess.HasScheduler()) {
    if (Cmd == mcSubscribe && SenderIsServer) {
      // IsSubscriber takes FSubscribersCS itself and the mutex is not re-entrant, so the check
      // comes before the lock. A pipe entered twice would get every forwarded record twice.
      if (IsSubscriber(Pipe)) {
        Log(5, Cat(" Subscriber added well existed already #", std::to_string(Pipe)));
      } else {
        {
          std::lock_guard<std::mutex> L(FSubscribersCS);
          Subscribers.push_back(Pipe);
        }
        AddToHistory(Cat("Subscriber added with pipe #", std::to_string(Pipe)));
        Log(5, Cat(" Subscriber added with pipe #", std::to_string(Pipe)));
      }
    } else if (Cmd == mcYieldPipeServer && SenderIsServer) {
      AddToHistory("Yielding:=true;");
      Yielding = true;
    } else if (Cmd == mcThreadRunner) {
      Log(10, Cat(" got thread runner feedback from pipe ", std::to_string(Pipe)));
      // The first runner to answer keeps the place; later answers don't replace it while it is
      // nonzero.
      if (ThreadRunnerPipe == 0) ThreadRunnerPipe = Pipe;
      if (Name == AboutToStartProfileUTF8) ProfileAlreadyRunning = true;
      if (IsServer && SenderIsServer) ForwardToSubscribers(Rec);
    } else if (Cmd == mcEnquiry && Rec.Flags == 1) {
      Log(10, " Replying with \"available\" for indirect profile launching");
      SendCommandUTF8(mcThreadRunner, "", "läuft", false, 0, false, 0, true, mcAllClients);
    } else if (Cmd == mcStartProfile && !Rec.ManualStart) {
      // Ours, back from the pipe: a thread runner takes it below.
      Log(10, " ignoring our own mcStartProfile!");
    } else if (Cmd == mcStartProfile) {
      RouteStartRequest(Rec);
    } else if (Cmd == mcEnquiry && IsSubscriber(Pipe)) {
      // A named enquiry opens a new search, so an earlier runner's pipe must not count as its
      // answer.
      if (!Name.empty()) ThreadRunnerPipe = 0;
      ForwardToSyncProcesses(Rec);
    } else if (Cmd == mcEnquiry) {
      // From a runner: nothing to relay.
    } else if (Cmd != mcProgress && IsSubscriber(Pipe)) {
      ForwardToSyncProcesses(Rec);
    } else {
      if (Cmd == mcProgress && Completed) {
        Log(5, Cat(" ", Name, ": profile ended status received."));
        // Name and run ID go back unchanged because the sender looks up its wait by both. A
        // repeated end is confirmed again, which helps when the first confirmation was lost.
        if (IsServer)
          SendCommandUTF8(mcReceiptConfirmation, Name, "", false, RunID, false, 0, false,
                          int64_t(Pipe));
      }
      if (!ForwardedAsPile && IsServer && SenderIsServer) ForwardToSubscribers(Rec);
    }
  }

  // Every process.
  if (Cmd == mcProgress && !FProcess.IsThreadRunner() && FProcess.AppExists() &&
      FProcess.HasScheduler())
    FProcess.NotifyParallelProgress(Rec, Pipe);
  if (Cmd == mcEnquiry && !IsServer && Text.empty()) SpeedLimiter().ResendAllToServer();
  if (Cmd == mcSpeedLimitStatus)
    SpeedLimiter().StatusMessageReceived(Pipe, SpeedLimitStatusOf(Rec));
  if (Cmd == mcGetThreadReport && !Name.empty() &&
      FProcess.RunningProfileName() == UTF8DecodeLenient(Name)) {
    FProcess.RunningProfileReport(UTF8DecodeLenient(Text));
    Handled = true;
  }

  // Runner work.
  const bool RunnerCommand = Cmd == mcEnquiry || Cmd == mcStopProfile ||
                             Cmd == mcReceiptConfirmation || Cmd == mcProgressInterval ||
                             Cmd == mcGetThreadReport;
  if (Handled ||
      !(FProcess.ReportsProgressToScheduler() || (FProcess.RunThreadCount() > 0 && RunnerCommand)))
    return;
  const bool RunsThreads = FProcess.IsThreadRunner() || FProcess.RunThreadCount() > 0;
  const UnicodeString NameW = UTF8DecodeLenient(Name);
  switch (Cmd) {
  case mcEnquiry: {
    Log(10, Cat(" Enquiry received by profile runner, IntValue=", std::to_string(Rec.IntValue),
                ", parThreads=", YN(FProcess.IsThreadRunner()), "."));
    // A nonzero IntValue marks the capacity enquiry and is tested before the name, so a named one
    // is not mistaken for a question about a running profile.
    if (RunsThreads && Rec.IntValue != 0) {
      AnswerThreadRunnerEnquiry(Rec);
      break;
    }
    if (RunsThreads && !Name.empty()) {
      UnicodeString Tag;
      if (FProcess.FindRunThread(NameW, Tag)) {
        const std::string Reply =
            "läuft" + (Tag.empty() ? std::string() : " (" + UTF8Encode(Tag) + ")");
        Log(0, Cat(" ", Name, ": ", Reply));
        // In a client this is ordinary skippable progress: it is dropped if this thread sent
        // something within the interval, and otherwise piled.
        SendCommandUTF8(mcProgress, Name, Reply, true, RunID, false, 0, true, mcAllClients);
      } else {
        Log(0, Cat(" not running here: ", Name));
      }
    } else if (RunsThreads) {
      Log(10, " sending generic reply");
      SendCommandUTF8(mcProgress, "", "läuft", true, RunID, false, 0, true, mcAllClients);
    } else if (const UnicodeString Running = FProcess.RunningProfileName(); !Running.empty()) {
      SendCommandUTF8(mcProgress, UTF8Encode(Running), "läuft", true, 0, false, 0, true,
                      mcAllClients);
    }
    break;
  }
  case mcStartProfile:
    if (FProcess.IsThreadRunner()) TakeStartRequest(Rec);
    break;
  case mcStopProfile:
    if (RunsThreads)
      FProcess.AbortRunThread(NameW);
    else if (!Name.empty() && FProcess.RunningProfileName() == NameW)
      FProcess.StopRunningProfile();
    break;
  case mcReceiptConfirmation: {
    // The confirmation names its run: only that run's wait ends.
    std::lock_guard<std::mutex> L(FConfirmCS);
    // The sending thread polls for this entry and stops repeating the end once it is gone. A
    // confirmation that comes after the wait was given up finds nothing to erase and does no harm.
    FAwaited.erase({Name, RunID});
    Log(5, Cat(" ", Name, ": got receipt confirmation."));
    break;
  }
  case mcProgressInterval:
    // Values outside 1 to 60 seconds, such as 0 or 61, leave the interval as it was.
    if (Rec.IntValue >= 1 && Rec.IntValue <= 60) FProcess.SetProgressInterval(Rec.IntValue);
    break;
  case mcGetThreadReport:
    FProcess.RunThreadReport(NameW, UTF8DecodeLenient(Text));
    break;
  case mcPauseProfile:
  case mcResumeProfile:
    if (RunsThreads)
      FProcess.PauseResumeRunThread(NameW, Cmd == mcResumeProfile);
    else if (!Name.empty() && FProcess.RunningProfileName() == NameW)
      FProcess.PauseResumeRunningProfile(Cmd == mcResumeProfile);
    break;
  case mcUpdateProgramSettings:
    if (FProcess.AppExists() && FProcess.AppIsReady()) FProcess.ReadConfiguration();
    break;
  default:
    break;
  }
}

// Uses MultiPipeServer unchecked, so callers test IsServer first. The lock is held during the
// writes; a failed write is logged and the subscriber stays in the list.
void TdmMultiCom::ForwardToSubscribers(const TMultiComRecord& Rec) {
  std::lock_guard<std::mutex> L(FSubscribersCS);
  const size_t N = Subscribers.size();
  for (size_t i = 0; i < N; ++i) {
    const bool Ok = MultiPipeServer->Write(Subscribers[i], &Rec, UseRecSize);
    Log(10, Cat(" Forwarding to subscriber #", std::to_string(i), " OK=", YN(Ok)));
  }
}

// Reads the stream once and writes the same bytes to each subscriber, without splitting them into
// records. The position is set back to the start for the caller's own reading.
void TdmMultiCom::ForwardStreamToSubscribers(TStream& Str) {
  std::vector<uint8_t> Buf(size_t(Str.Size()));
  Str.SetPosition(0);
  if (!Buf.empty()) Str.ReadBuffer(Buf.data(), int32_t(Buf.size()));
  {
    std::lock_guard<std::mutex> L(FSubscribersCS);
    for (size_t i = 0; i < Subscribers.size(); ++i) {
      const bool Ok = MultiPipeServer->Write(Subscribers[i], Buf.data(), int64_t(Buf.size()));
      Log(10, Cat(" Forwarding to subscriber #", std::to_string(i), " OK=", YN(Ok)));
    }
  }
  Str.SetPosition(0);
}

// With clients 4, 5 and 6, of which 5 has subscribed, the record goes to 4 and 6. The subscriber
// lock is taken per client inside IsSubscriber and is not held during the writes.
void TdmMultiCom::ForwardToSyncProcesses(const TMultiComRecord& Rec) {
  for (int32_t i = 0; i < MultiPipeServer->ClientCount(); ++i) {
    const TPipeHandle P = MultiPipeServer->GetClient(i);
    if (P == 0 || IsSubscriber(P)) continue;
    const bool Ok = MultiPipeServer->Write(P, &Rec, UseRecSize);
    Log(10, Cat(" Forwarding to sync process #", std::to_string(i), " OK=", YN(Ok),
                " Cmd=", MultiComCommandName(Rec.Command)));
  }
}

// Must not be called with FSubscribersCS held, or the thread would block on itself.
bool TdmMultiCom::IsSubscriber(TPipeHandle Pipe) {
  std::lock_guard<std::mutex> L(FSubscribersCS);
  return std::find(Subscribers.begin(), Subscribers.end(), Pipe) != Subscribers.end();
}

// The number can change as soon as the lock is released; SendCommandUTF8 uses it only to choose
// between the subscribers and a broadcast.
int32_t TdmMultiCom::SubscriberCount() {
  std::lock_guard<std::mutex> L(FSubscribersCS);
  return int32_t(Subscribers.size());
}
