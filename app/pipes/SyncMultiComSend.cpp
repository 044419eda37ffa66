// How any thread sends one communicator record: to the own scheduler where
// that is due, by the server to one pipe, the subscribers or all clients,
// by a client to the server. A client thins its progress to one record per
// interval and thread and piles it for one message per interval; the end of
// a run is written again until the server confirms that run.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "LogWords.h"
#include "SyncMultiCom.h"

#include "Basics.h"
#include "DateUtils.h"
#include "JvThreadTimer.h"
#include "Threads.h"

thread_local bool RunThreadProfileReleased = false;
thread_local TDateTime LastMultiComSendTime = 0;

namespace {

// The bytes of a text shown one character per byte.
std::string Shown(const std::string& S) {
  return UTF8Encode(UTF8DecodeLenient(S));
}

} // namespace

void TdmMultiCom::SendCommandW(TMultiComCommands Cmd, const UnicodeString& ProfileName,
                               const UnicodeString& ProgressText, bool ShowCancel, int32_t TheRunID,
                               bool ProfileCompleted, TDateTime ProfileRunningSince, bool CanSkip,
                               int64_t PipeNumber, int32_t IntValue, bool ManualStart,
                               TDateTime NextRun, int32_t TheFlags) {
  try {
    SendCommandUTF8(Cmd, UTF8Encode(ProfileName), UTF8Encode(ProgressText), ShowCancel, TheRunID,
                    ProfileCompleted, ProfileRunningSince, CanSkip, PipeNumber, IntValue,
                    ManualStart, NextRun, TheFlags);
  } catch (const std::exception& E) {
    Log(0, Cat("Error with SendCommandUTF8: ", E.what(), ", ProfileName: ", UTF8Encode(ProfileName),
               ", ProgressText: ", UTF8Encode(ProgressText)));
  }
}

void TdmMultiCom::SendCommandUTF8(TMultiComCommands Cmd, const std::string& ProfileName,
                                  const std::string& ProgressText, bool ShowCancel,
                                  int32_t TheRunID, bool ProfileCompleted,
                                  TDateTime ProfileRunningSince, bool CanSkip, int64_t PipeNumber,
                                  int32_t IntValue, bool ManualStart, TDateTime NextRun,
                                  int32_t TheFlags) {
  if (RunThreadProfileReleased && !ProfileCompleted) return;
  const bool Skippable = Cmd == mcProgress && CanSkip && IsClient &&
                         PipeNumber != mcSubscribersOrAll && !ProfileCompleted;
  if (!Skippable || ProfileCompleted)
    Log(ProfileCompleted ? 5 : 10,
        Cat(" Sending MultiCom Command ", MultiComCommandName(Cmd), ", profile=", ProfileName,
            ", text=", Shown(ProgressText), ", completed=", YN(ProfileCompleted)));
  if (Skippable) {
    int32_t Interval = FProcess.ProgressInterval();
    if (Interval < 1) {
      Interval = 1;
      FProcess.SetProgressInterval(1);
    }
    if (Now() - LastMultiComSendTime < Interval / 86400.0) {
      Log(10, "Skipping this progress item");
      return;
    }
  }
  LastMultiComSendTime = Now();

  TMultiComRecord Rec;
  Rec.Command = Cmd;
  Rec.SetProfileNameUTF8(ProfileName);
  Rec.SetProgressTextUTF8(ProgressText);
  Rec.ProfileRunID = TheRunID;
  Rec.ProfileRunningSince = ProfileRunningSince;
  Rec.ShowCancel = ShowCancel;
  Rec.NextRun = NextRun;
  Rec.ProfileCompleted = ProfileCompleted;
  Rec.IntValue = IntValue;
  Rec.ManualStart = ManualStart;
  Rec.Flags = TheFlags;

  bool NeedsConfirm = true;
  if (!FProcess.IsThreadRunner() &&
      (Cmd == mcProgress ||
       ((Cmd == mcEnquiry || Cmd == mcGetThreadReport) && !ProfileName.empty() &&
        FProcess.RunThreadCount() > 0 && IsCurrentThreadMain()))) {
    if (FProcess.HasScheduler()) {
      if (Cmd == mcProgress)
        FProcess.NotifyParallelProgress(Rec, 0);
      else
        ProcessMultiComMessage(true, 0, Rec, true);
      NeedsConfirm = false;
    }
  }

  if (IsServer && MultiPipeServer->Active()) {
    if (PipeNumber >= 0) {
      const bool Ok = MultiPipeServer->Write(TPipeHandle(PipeNumber), &Rec, UseRecSize);
      Log(10, Cat("Sent as server to pipe #", std::to_string(PipeNumber), ", OK=", YN(Ok)));
    } else if (PipeNumber == mcSubscribersOrAll && SubscriberCount() > 0) {
      ForwardToSubscribers(Rec);
    } else {
      const bool Ok = MultiPipeServer->Broadcast(&Rec, UseRecSize);
      Log(10, Cat("Broadcast, OK=", YN(Ok)));
    }
  }

  if (!IsClient) return;
  if (Skippable) {
    AddToProgressPile(Rec);
    return;
  }
  // Piled progress goes before this record.
  SendProgressPile(false);
  if (!MultiPipeClient->Connected()) ReallyTryConnecting(ProfileCompleted);
  if (!MultiPipeClient->Connected()) {
    Log(5, "Not sent, client not connected.");
    RunInMainThread([this] {
      ConnectTimer->SetInterval(500);
      ConnectTimer->SetEnabled(true);
    });
    return;
  }
  const bool Confirm = ProfileCompleted && NeedsConfirm;
  const std::pair<std::string, int32_t> Key{Rec.GetProfileNameUTF8(), TheRunID};
  if (Confirm) {
    std::lock_guard<std::mutex> L(FConfirmCS);
    ++FAwaited[Key];
    Log(5, Cat(" ", ProfileName, ": profile has ended, need receipt confirmation, isMainThread=",
               YN(IsCurrentThreadMain())));
  }
  auto Awaited = [&] {
    std::lock_guard<std::mutex> L(FConfirmCS);
    return FAwaited.count(Key) > 0;
  };
  for (int I = 1;; ++I) {
    const bool Ok = MultiPipeClient->Write(&Rec, UseRecSize);
    Log(10, Cat("Sent as client, OK=", YN(Ok),
                ", NeedConfirmationFromServer=", YN(Confirm && Awaited())));
    if (!Confirm) break;
    for (int W = 0; W < 10 && Awaited(); ++W) {
      if (IsCurrentThreadMain()) FProcess.DoIdleStuff();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!Awaited()) break;
    Log(5, Cat(" ", ProfileName, ": waiting for profile ended receipt confirmation (",
               std::to_string(I), ")"));
    if (I >= 11) break;
  }
  if (Confirm) {
    // The wait is over either way; this run no longer counts as awaited.
    std::lock_guard<std::mutex> L(FConfirmCS);
    if (auto It = FAwaited.find(Key); It != FAwaited.end() && --It->second <= 0) FAwaited.erase(It);
  }
}

void TdmMultiCom::RunInMainThread(std::function<void()> Fn) {
  if (IsCurrentThreadMain()) {
    Fn();
    return;
  }
  std::weak_ptr<int> Alive = FAlive;
  TThread::Queue(nullptr, [Alive, Fn = std::move(Fn)] {
    if (Alive.lock()) Fn();
  });
}

void TdmMultiCom::ReallyTryConnecting(bool ProfileCompleted) {
  const int Tries = ProfileCompleted ? 101 : 1;
  for (int T = 0; T < Tries; ++T) {
    if (IsCurrentThreadMain()) {
      MultiPipeClient->Connect(2000);
      FProcess.DoIdleStuff();
    } else {
      // Connections are the main thread's: ask it and wait until its try
      // is over, at most as long as a connect may take there. Without the
      // try's end every failed try took the whole time, and a run's last
      // report to a scheduler that had ended waited minutes.
      const auto Tried = std::make_shared<std::atomic<bool>>(false);
      RunInMainThread([this, Tried] {
        if (!MultiPipeClient->Connected()) MultiPipeClient->Connect(2000);
        *Tried = true;
      });
      for (int W = 0; W < 105 && !Tried->load() && !MultiPipeClient->Connected(); ++W)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A process told to stop reports to nobody: the tries of a run's last
    // report would hold its end for 12 seconds.
    if (MultiPipeClient->Connected() || Stopping || ProgramAbortFlag) return;
    if (T + 1 < Tries) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void TdmMultiCom::AddToProgressPile(const TMultiComRecord& Rec) {
  std::lock_guard<std::recursive_mutex> L(FPileCS);
  if (int32_t(ProgressPile.size()) >= MultiComPileCapacity) {
    SendProgressPile(true);
    // Still not sent: the oldest progress is the one worth least.
    if (int32_t(ProgressPile.size()) >= MultiComPileCapacity)
      ProgressPile.erase(ProgressPile.begin());
  }
  ProgressPile.push_back(Rec);
  const uint32_t Interval = uint32_t(std::max(1, FProcess.ProgressInterval())) * 1000 - 100;
  RunInMainThread([this, Interval] {
    if (PileSendingTimer->Enabled() && PileSendingTimer->Interval() == Interval) return;
    PileSendingTimer->SetInterval(Interval);
    PileSendingTimer->SetEnabled(true);
  });
}

void TdmMultiCom::SendProgressPile(bool AlreadyInCriticalSection) {
  (void)AlreadyInCriticalSection; // the pile's lock is re-entrant
  std::lock_guard<std::recursive_mutex> L(FPileCS);
  if (ProgressPile.empty()) return;
  if (!MultiPipeClient->Connected()) ReallyTryConnecting(false);
  // A pile that could not be written stays for the next try.
  if (MultiPipeClient->Connected() &&
      MultiPipeClient->Write(ProgressPile.data(),
                             int64_t(ProgressPile.size() * MultiComRecordSize)))
    ProgressPile.clear();
}

void TdmMultiCom::PileSendingTimerTimer() {
  PileSendingTimer->SetEnabled(false);
  if (PileSize() > 0) SendProgressPile(false);
}

bool TdmMultiCom::NeedConfirmationFromServer() {
  std::lock_guard<std::mutex> L(FConfirmCS);
  return !FAwaited.empty();
}

int32_t TdmMultiCom::PileSize() {
  std::lock_guard<std::recursive_mutex> L(FPileCS);
  return int32_t(ProgressPile.size());
}
