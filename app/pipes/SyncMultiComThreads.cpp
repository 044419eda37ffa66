// Further runs in thread-runner processes: before the scheduler starts
// another runner process it asks the running thread runners whether one
// takes the run as one more thread; the first that answers gets it.
#include "LogWords.h"
#include "SyncMultiCom.h"

#include <chrono>
#include <thread>

#include "Basics.h"
#include "DateUtils.h"

namespace {

// Runs a thread runner takes before it stops taking more, and how long it
// must have lived by then.
constexpr int32_t JobCounterLimit = 50;
constexpr int64_t MemoryLimit = 524288000;

} // namespace

bool TdmMultiCom::StartAdditionalThreadW(const UnicodeString& ProfileNameW, int32_t iMaxThreads,
                                         bool ManualStart, bool& AlreadyRunning, int32_t TheRunID,
                                         const UnicodeString& RealTimeFileW) {
  AlreadyRunning = false;
  const bool HandOver = ManualStart && FProcess.ManualStartHandOver();
  // Without a thread runner holding the runner mutex nobody would answer.
  if (!HandOver && FProcess.ProfileRunnerMutexCanBeReserved()) return false;
  const std::string Name = UTF8Encode(ProfileNameW);
  Log(10, Cat(" StartAdditionalThreadW(", Name, ")"));
  if (IsServer && !IsForwardingClient) {
    for (int i = 0; i < 30 && MultiPipeServer->ClientCount() == 0; ++i)
      Pump(1, 100);
    if (MultiPipeServer->ClientCount() == 0) {
      Log(10, Cat(" StartAdditionalThreadW: no client! must spawn new process or run internally. "
                  "MultiPipeServer.Active=",
                  YN(MultiPipeServer->Active())));
      return false;
    }
  }
  ThreadRunnerPipe = 0;
  AboutToStartProfileUTF8 = Name;
  ProfileAlreadyRunning = false;
  const std::string Config = UTF8Encode(FProcess.ConfigFileName());
  const int Rounds = HandOver ? 20 : 15;
  for (int Round = 1; Round <= Rounds; ++Round) {
    if (Round == 1 || Round == 10) {
      Log(10, Cat(" sending mcEnquiry for profile ", Name,
                  ", MaxThreads=", std::to_string(iMaxThreads), ", Indirect=N"));
      SendCommandUTF8(mcEnquiry, Name, Config, false, TheRunID, false, 0, false, mcAllClients,
                      iMaxThreads, ManualStart, 0, 0);
      FProcess.DoIdleStuff();
    }
    Pump(1, 100);
    if (Round >= 2 && ThreadRunnerPipe != 0) break;
  }
  FProcess.DoIdleStuff();
  AlreadyRunning = ProfileAlreadyRunning;
  const bool Result = ThreadRunnerPipe != 0 && !ProfileAlreadyRunning;
  Log(10, Cat(" ThreadRunnerPipe=", std::to_string(ThreadRunnerPipe),
              ", AlreadyRunning=", YN(AlreadyRunning)));
  if (Result)
    SendCommandUTF8(mcStartProfile, Name, UTF8Encode(RealTimeFileW), false, TheRunID, false, 0,
                    false, int64_t(ThreadRunnerPipe), 0, ManualStart, 0, 0);
  return Result;
}

void TdmMultiCom::AnswerThreadRunnerEnquiry(const TMultiComRecord& Rec) {
  const std::string Name = Rec.GetProfileNameUTF8();
  UnicodeString Tag;
  if (!Name.empty() && FProcess.FindRunThread(UTF8DecodeLenient(Name), Tag)) {
    Log(10, " Replying with \"Profile is Running\"");
    SendCommandUTF8(mcThreadRunner, Name, "läuft", false, Rec.ProfileRunID, false, 0, true,
                    mcAllClients);
    return;
  }
  const int32_t Count = FProcess.RunThreadCount();
  const std::string Config = Rec.GetProgressTextUTF8();
  const UnicodeString Own = FProcess.ConfigFileName();
  if (!FProcess.IsThreadRunner()) {
    Log(10, " not a threads runner.");
  } else if (!FProcess.AppExists() || FProcess.OwnChangeFilePending()) {
  } else if (Count >= Rec.IntValue) {
    Log(10, Cat(" too many threads (", std::to_string(Count), ", max ",
                std::to_string(Rec.IntValue), ")"));
  } else if (!(Own.empty() || Config.empty() || Rec.Flags == 1 || Config == UTF8Encode(Own))) {
  } else if (!FProcess.AcceptsFurtherRuns()) {
    Log(10, " cannot accept more threads");
  } else if (FProcess.MemoryUse() >= MemoryLimit) {
  } else if (Now() - MultiComRunningSince >= 1.0) {
    Log(10, " not accepting more threads (older than 1 day)");
  } else {
    Log(10, " Replying with \"available\"");
    SendCommandUTF8(mcThreadRunner, "", "läuft", false, 0, false, 0, true, mcAllClients);
  }
}

void TdmMultiCom::TakeStartRequest(const TMultiComRecord& Rec) {
  Log(10, " calling RunProfileInThread");
  try {
    FProcess.StartRunThread(UTF8DecodeLenient(Rec.GetProfileNameUTF8()), Rec.ManualStart != 0,
                            Rec.ProfileRunID, UTF8DecodeLenient(Rec.GetProgressTextUTF8()));
  } catch (const std::exception& E) {
    Log(10, Cat(" Exception: ", E.what()));
  }
  Log(10, " back from RunProfileInThread");
  ++JobCounter;
  if (JobCounter >= JobCounterLimit && FProcess.DigestStoreEmpty() &&
      Now() - MultiComRunningSince >= 1.0 / 24) {
    FProcess.StopAcceptingFurtherRuns();
    Log(10, Cat(" Job counter >= ", std::to_string(JobCounterLimit),
                ", not accepting any additional threads"));
  }
}

void TdmMultiCom::RouteStartRequest(const TMultiComRecord& Rec) {
  if (Rec.Flags == 2) {
    Log(10, " ignoring our own redirected mcStartProfile");
    return;
  }
  if (ThreadRunnerPipe != 0 && Rec.Flags != 1) {
    Log(10, Cat(" redirecting mcStartProfile to thread runner pipe #",
                std::to_string(ThreadRunnerPipe)));
    SendCommandUTF8(mcStartProfile, Rec.GetProfileNameUTF8(), Rec.GetProgressTextUTF8(), false,
                    Rec.ProfileRunID, false, 0, false, int64_t(ThreadRunnerPipe), 0,
                    Rec.ManualStart != 0, 0, 2);
    ThreadRunnerPipe = 0;
    return;
  }
  Log(10, Cat(" calling StartAdditionalThreadW for ", Rec.GetProfileNameUTF8()));
  try {
    FProcess.HandOverStartRequest(Rec);
  } catch (const std::exception& E) {
    Log(1, Cat(" Exception: ", E.what()));
  }
  Log(10, " back from StartAdditionalThreadW");
}
