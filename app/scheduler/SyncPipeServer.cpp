#include "SyncPipeServer.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "CommandLineState.h"
#include "ConfigLocation.h"
#include "ConsoleApplication.h"
#include "DateUtils.h"
#include "QVCheckpoints.h"
#include "JvThreadTimer.h"
#include "SyncAppBase.h"
#include "SyncMultiCom.h"
#include "SyncProfileEvents.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncScheduler.h"
#include "Threads.h"

std::unique_ptr<TdmSyncPipeServer> dmSyncPipeServer;
std::unique_ptr<TdmSyncPipeClient> dmSyncPipeClient;
std::unique_ptr<TSyncCommRecord> SchedulerPipeBuffer;
bool AvoidIPCommunication = false;

std::mutex& SchedulerPipeBufferLock() {
  static std::mutex M;
  return M;
}

namespace {

TdmScheduler* AppScheduler() {
  return QuorvantaApp ? QuorvantaApp->Scheduler : nullptr;
}

bool AppReady() {
  return QuorvantaApp && QuorvantaApp->AppIsReady.load();
}

void Level(int32_t AtLeast, const UnicodeString& Text) {
  if (TimerLogLevel.load() >= AtLeast) TimerLogLine(Text);
}

// The user the scheduler runs as (read once).
const std::string& ProcessUserName() {
  static const std::string Name = [] {
    const char* U = std::getenv("USERNAME");
    if (!U || !*U) U = std::getenv("USER");
    return std::string(U ? U : "");
  }();
  return Name;
}

std::string ReadRest(TStream& S) {
  std::string B(size_t(S.Size() - S.Position()), '\0');
  if (!B.empty()) S.ReadBuffer(B.data(), int32_t(B.size()));
  return B;
}

} // namespace

// ---- the server ----

TdmSyncPipeServer::TdmSyncPipeServer() : Pipe(std::make_unique<TPipeServer>()) {
  Pipe->SetPipeName(UTF8Decode(ConfigurationPipeName(MainSchedulerPipeName)));
  Pipe->SetMustBeFirstInstance(false);
  Pipe->OnPipeConnect = [this](TObject* S, TPipeHandle P) { PipePipeConnect(S, P); };
  Pipe->OnPipeDisconnect = [this](TObject* S, TPipeHandle P) { PipePipeDisconnect(S, P); };
  Pipe->OnPipeMessage = [this](TObject* S, TPipeHandle P, TStream& M) { PipePipeMessage(S, P, M); };
}

TdmSyncPipeServer::~TdmSyncPipeServer() {
  Pipe->SetActive(false);
}

void TdmSyncPipeServer::SwitchTo(const char* Name) {
  const UnicodeString W = UTF8Decode(ConfigurationPipeName(Name));
  if (Pipe->PipeName() != W) {
    Pipe->SetActive(false);
    // Bounded: the server's threads end once told to.
    for (int i = 0; i < 100 && Pipe->Listener(); ++i)
      CheckSynchronize(10);
    Pipe->SetPipeName(W);
  }
  Pipe->SetActive(true);
  Pipe->WaitUntilActive(1000);
}

void TdmSyncPipeServer::SwitchToMainPipe() {
  SwitchTo(MainSchedulerPipeName);
}

void TdmSyncPipeServer::SwitchToSecondaryPipe() {
  SwitchTo(SecondarySchedulerPipeName);
}

void TdmSyncPipeServer::PipePipeConnect(TObject*, TPipeHandle P) {
  if (!SchedulerPipeBuffer) return;
  TSyncCommRecord Copy;
  {
    std::lock_guard<std::mutex> L(SchedulerPipeBufferLock());
    SchedulerPipeBuffer->SentAt = Now();
    if (!Pipe->Active()) return;
    const uint8_t A = SchedulerPipeBuffer->Action;
    if (A == tsaMinimizeMainProgram || A == tsaCloseMainProgram || A == tsaToggleMainProgram)
      SchedulerPipeBuffer->Action = tsaNone;
    std::memcpy(static_cast<void*>(&Copy), SchedulerPipeBuffer.get(), sizeof Copy);
  }
  Pipe->Write(P, &Copy, sizeof(TSyncCommRecord));
}

void TdmSyncPipeServer::PipePipeDisconnect(TObject*, TPipeHandle) {}

void TdmSyncPipeServer::PipePipeMessage(TObject*, TPipeHandle P, TStream& Stream) {
  const std::string All = ReadRest(Stream);
  const auto* Data = reinterpret_cast<const uint8_t*>(All.data());
  if (SchedPipeMessageKind(Data, All.size()) == spkRecords) {
    for (size_t At = 0; At + sizeof(TSyncCommRecord) <= All.size(); At += sizeof(TSyncCommRecord)) {
      TSyncCommRecord R;
      std::memcpy(static_cast<void*>(&R), Data + At, sizeof R);
      if (!SchedulerPipeBuffer || !QuorvantaApp || R.Msg > msgHighest) continue;
      if (!HandleRecord(P, R)) break;
    }
    return;
  }
  Level(5, DateTimeToStr(Now()) + u": PipeServer RCV Buffer (Random Size): " +
               IntToStr(int64_t(All.size())) + u" Bytes");
  Buffer.assign(Data, Data + All.size());
  BufferReceived(*this);
}

bool TdmSyncPipeServer::HandleRecord(TPipeHandle P, const TSyncCommRecord& R) {
  TdmScheduler* S = AppScheduler();
  const char* Name = SyncCommMessageLogName(R.Msg);
  CheckpointAnsi(std::string("PipeServer RCV: ") + Name);
  Level(5, DateTimeToStr(Now()) + u": PipeServer RCV: " + UTF8Decode(Name));
  TSyncCommRecord& B = *SchedulerPipeBuffer;
  B.Msg = R.Msg;
  // A run for a user carries the user's profile folder in that field.
  const std::string Changed = R.Msg == msgRunUserProfile ? std::string() : R.ProfileNameUTF8.Get();
  if (!Changed.empty()) {
    B.ProfileNameUTF8.Set(Changed);
    if (S) S->HandleUpdatedProfile();
  }
  const uint64_t Wnd = R.ClientWnd;
  if (Wnd != 0 &&
      std::find(ClientWndHandles.begin(), ClientWndHandles.end(), Wnd) == ClientWndHandles.end())
    ClientWndHandles.push_back(Wnd);
  const bool TimerOn = S && (S->Timer1->Enabled() || GlobalInSchedulerTimer.load());
  if (TimerOn && IsQueuedSchedulerCommand(R.Msg)) {
    S->CommandQueue |= int32_t(1) << R.Msg;
    return true;
  }
  switch (R.Msg) {
  case msgUpdateProfileListAndStartTimer:
  case msgUpdateProfileListWithINI:
    if (!AppReady() || !S) break;
    if (R.Msg == msgUpdateProfileListWithINI) {
      B.INIPathUTF8.Set(R.INIPathUTF8.Get());
      S->SchedulerCheckINIPath();
    }
    if (!B.ProfileNameUTF8.Get().empty()) S->HandleUpdatedProfile();
    S->UpdateProfileList(S->NowUTCs());
    S->NextRunOK = false;
    if (R.Msg == msgUpdateProfileListAndStartTimer && !S->Timer1->Enabled())
      S->StartScheduler(u"PipeMessage: msgUpdateProfileListAndStartTimer", 0);
    break;
  case msgStopTimer:
  case msgStopAll:
  case msgStopTimerAndClosePipe:
    B.ActivityFlag = 0;
    if (S) S->NotifySchedulerStateUTF8(true, tsaStopped, std::string(), std::string());
    if (R.Msg == msgStopTimerAndClosePipe && !CommandLineState.RunningAsService)
      SwitchToSecondaryPipe();
    return false;
  case msgStartTimer:
    if (AppReady() && S && !S->Timer1->Enabled())
      S->StartScheduler(u"PipeMessage: msgStartTimer", 0);
    break;
  case msgEndTimerProcess:
    B.SchedulerRunning = 0;
    B.ActivityFlag = 0;
    Checkpoint("PipeServer/msgEndTimerProcess");
    ConsoleApplication().TerminateAndWake();
    break;
  case msgEnquireGrid: {
    if (!AppReady()) break;
    const uint8_t Last = B.Action;
    const std::string LastHint = B.HintTextUTF8.Get();
    Level(1, DateTimeToStr(Now()) + u": Invoking ZIRBSendScheduledProfiles, isMainThread=" +
                 (IsMainThread ? u"Y" : u"N"));
    ZIRBSendScheduledProfiles();
    if (S) S->ResendStatusInfo();
    if (Last == tsaStatusUpdate || Last == tsaProgress || Last == tsaWaitState)
      ZIRBNotify(TSchedulerActions(Last), LastHint, B.StatusTextUTF8.Get());
    break;
  }
  case msgCancelProfile:
  case msgPauseProfile:
  case msgResumeProfile:
    if (dmMultiCom && dmMultiCom->IsServer) {
      // Through the scheduler, so that a run in a run thread of this
      // process is reached too, not only those of the other processes.
      const UnicodeString Target = UTF8DecodeLenient(R.TargetProfileNameUTF8.Get());
      if (S && R.Msg == msgCancelProfile)
        S->CancelParallelProfileW(Target);
      else if (S)
        S->PauseResumeProfile(Target, R.Msg == msgResumeProfile);
      else
        dmMultiCom->SendCommandUTF8(R.Msg == msgCancelProfile  ? mcStopProfile
                                    : R.Msg == msgPauseProfile ? mcPauseProfile
                                                               : mcResumeProfile,
                                    R.TargetProfileNameUTF8.Get(), std::string(), false, 0, false,
                                    0, true, -1);
    }
    break;
  case msgGoodBye: {
    auto It = std::find(ClientWndHandles.begin(), ClientWndHandles.end(), Wnd);
    if (It != ClientWndHandles.end()) {
      ClientWndHandles.erase(It);
      if (B.MainClientWnd == Wnd) B.MainClientWnd = 0;
    }
    break;
  }
  case msgUpdateProgramSettings:
    if (AppReady()) QuorvantaApp->ReadConfiguration(false, true);
    break;
  case msgGetProfileINI:
    if (AppReady() && ProgramSettings.AllowRemoteEditingViaPipes &&
        RemoteEditingPasswordMatches(R.RemoteEditPassword.Get())) {
      std::string Error;
      SendProfileIniToRemoteEditor(R.NextProfileNameUTF8.Get(), P, Error);
    }
    break;
  case msgGetProfileList:
    if (!AppReady() || !ProgramSettings.AllowRemoteEditingViaPipes)
      SendErrorToRemoteEditor(
          "Remote editing is not enabled on this machine (see Program Settings)", P);
    else if (!RemoteEditingPasswordMatches(R.RemoteEditPassword.Get()))
      SendErrorToRemoteEditor("Incorrect password", P);
    else
      SendProfilesToRemoteEditor(P);
    break;
  case msgEnquireStatus:
    if (AppReady())
      ZIRBNotify(tsaSchedulerRunning, std::string(), std::string(), Pipe->FindClientNumForPipe(P));
    break;
  case msgRunUserProfile:
    // Only this user and root reach the pipe, so the folders are theirs to
    // name.
    if (AppReady() && S) {
      const TDateTime When = R.NextRunAt;
      S->RunUserProfile(When, UTF8DecodeLenient(R.RunProfileNameUTF8.Get()),
                        {UTF8DecodeLenient(R.UserNameUTF8.Get()),
                         UTF8DecodeLenient(R.ProfileNameUTF8.Get()),
                         UTF8DecodeLenient(R.LastRunReportUTF8.Get()),
                         UTF8DecodeLenient(R.StatusTextUTF8.Get())});
    }
    break;
  default:
    // The other messages only leave their number.
    break;
  }
  return true;
}

// ---- set-up ----

bool TryStartPipeServer() {
  TPipeServer& P = *dmSyncPipeServer->Pipe;
  CheckpointW(u"Named Pipe: TryStartServer \"" + P.PipeName() + u"\"");
  P.SetMustBeFirstInstance(true);
  P.SetActive(true);
  for (int Round = 0; Round < 31 && !P.PipeCreatedOK(); ++Round) {
    CheckSynchronize(0);
    if (Round >= 10) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const bool Ok = P.PipeCreatedOK();
  Checkpoint(Ok ? "PipeCreatedOK" : "NOT PipeCreatedOK");
  return Ok;
}

bool CreatePipeServerOrClient(bool AsServer, bool UseSecondaryPipe) {
  if (!SchedulerPipeBuffer) SchedulerPipeBuffer = std::make_unique<TSyncCommRecord>();
  std::memset(static_cast<void*>(SchedulerPipeBuffer.get()), 0, sizeof(TSyncCommRecord));
  if (!AsServer) {
    if (!dmSyncPipeClient) dmSyncPipeClient = std::make_unique<TdmSyncPipeClient>();
    return true;
  }
  if (!dmSyncPipeServer) dmSyncPipeServer = std::make_unique<TdmSyncPipeServer>();
  dmSyncPipeServer->Pipe->SetPipeName(UTF8Decode(ConfigurationPipeName(
      UseSecondaryPipe ? SecondarySchedulerPipeName : MainSchedulerPipeName)));
  // On Linux the service does not take the pipe from a console scheduler:
  // both hold the scheduler lock, and only one of them gets it.
  return TryStartPipeServer();
}

bool EnsurePipeServerOrClient(bool AsServer, bool UseSecondaryPipe) {
  if (!QuorvantaApp) {
    TimerLogLine(u"ERROR: REBUILD SOFTWARE (" + ParamStr(0) + u")");
    return false;
  }
  return CreatePipeServerOrClient(AsServer, UseSecondaryPipe);
}

void FreeSchedulerPipes() {
  if (dmSyncPipeClient) {
    dmSyncPipeClient->Pipe1->Disconnect(true);
    dmSyncPipeClient->Pipe2->Disconnect(true);
    dmSyncPipeClient.reset();
  }
  dmSyncPipeServer.reset();
}

// ---- notices and the table ----

void ZIRBNotify(TSchedulerActions Action, const std::string& HintText,
                const std::string& StatusText, int32_t Index) {
  if (!dmSyncPipeServer || !SchedulerPipeBuffer) return;
  TSyncCommRecord& B = *SchedulerPipeBuffer;
  B.SentAt = Now();
  B.Action = Action;
  B.ServiceMode = CommandLineState.RunningAsService;
  B.HintTextUTF8.Set(Action >= tsaStopped && Action <= tsaSchedulerRunning ? ProcessUserName()
                                                                           : HintText);
  B.StatusTextUTF8.Set(StatusText);
  if (B.MainClientWnd == 0 && !dmSyncPipeServer->ClientWndHandles.empty())
    B.MainClientWnd = dmSyncPipeServer->ClientWndHandles.front();
  B.HostKind = CommandLineState.RunningAsService ? 2 : 1;
  if ((Action >= tsaStopped && Action <= tsaTerminating) || Action == tsaException)
    B.ActivityFlag = 0;
  else if ((Action >= tsaStatusUpdate && Action <= tsaWaitState) || Action == tsaProgressText ||
           Action == tsaRunningProfile)
    B.ActivityFlag = 1;
  if (Action == tsaSchedulerRunning)
    if (TdmScheduler* S = AppScheduler()) B.ProgressPosition = S->PassCounter;
  TPipeServer& P = *dmSyncPipeServer->Pipe;
  if (Action > tsaHighest || !P.Active()) return;
  P.LimitWriteQueues(10);
  const char* Name = SchedulerActionLogName(Action);
  CheckpointAnsi(UTF8Encode(TimeToStr(Now())) + " ZIRBNotify(" + Name + ")");
  if (Index < 0 || Index >= P.ClientCount()) {
    if (Action == tsaNone || Action == tsaNoScheduledProfiles)
      TimerLogLine(u"Strange notification");
    Level(10, FormatDateTime(u"hh:nn:ss:zzz", Now()) + u" Broadcasting Notification " +
                  UTF8Decode(Name));
    P.Broadcast(&B, sizeof B);
  } else {
    Level(10, FormatDateTime(u"hh:nn:ss:zzz", Now()) + u" Sending Notification " +
                  UTF8Decode(Name) + u" to client #" + IntToStr(int64_t(Index)));
    P.Write(P.GetClient(Index), &B, sizeof B);
  }
}

void ZIRBNotifyW(TSchedulerActions Action, const UnicodeString& HintText,
                 const UnicodeString& StatusText, int32_t Index) {
  ZIRBNotify(Action, UTF8Encode(HintText), UTF8Encode(StatusText), Index);
}

void ZIRBNotifyAll(TSchedulerActions Action) {
  ZIRBNotify(Action, std::string(), std::string(), -1);
}

void ZIRBSendScheduledProfiles() {
  Level(1, DateTimeToStr(Now()) + u": ZIRBSendScheduledProfiles, isMainThread=" +
               (IsMainThread ? u"Y" : u"N") + u", AvoidIPCommunication=" +
               (AvoidIPCommunication ? u"Y" : u"N"));
  if (AvoidIPCommunication || !dmSyncPipeServer) return;
  TPipeServer& P = *dmSyncPipeServer->Pipe;
  if (!P.Active()) {
    Level(1, DateTimeToStr(Now()) + u": dmSyncPipeServer.Pipe not active!");
    return;
  }
  P.WaitUntilWriteQueuesEmpty(5);
  P.ClearWriteQueues();
  TdmScheduler* S = AppScheduler();
  if (!S) return;
  std::vector<uint8_t> Message;
  size_t N = 0;
  {
    S->SchedLocker.EnterUse();
    N = S->SchedProfiles.size();
    // Run threads write their rows' progress fields under the row lock.
    const std::lock_guard<std::mutex> Rows(S->RowCS);
    if (N) Message = BuildScheduleTableMessage(S->SchedProfiles);
    S->SchedLocker.LeaveUse();
  }
  CheckpointAnsi(UTF8Encode(TimeToStr(Now())) + " Sending " + std::to_string(N) +
                 " scheduled profiles");
  Level(1, DateTimeToStr(Now()) + u": Sending " + IntToStr(int64_t(N)) + u" scheduled profiles");
  if (N == 0)
    ZIRBNotifyAll(tsaNoScheduledProfiles);
  else if (!Message.empty())
    P.Broadcast(Message.data(), int64_t(Message.size()));
}

// ---- commands ----

bool SendPipeCommand(TSyncCommMessages Msg, bool Connect, int Target, bool WaitUntilSent) {
  if (!QuorvantaApp || !dmSyncPipeClient || !SchedulerPipeBuffer) return false;
  if (Target == 3) {
    const bool A = SendPipeCommand(Msg, Connect, 0, WaitUntilSent);
    const bool B = SendPipeCommand(Msg, Connect, 1, WaitUntilSent);
    return A || B;
  }
  SchedulerPipeBuffer->Msg = Msg;
  TPipeClient& C = Target == 1 ? *dmSyncPipeClient->Pipe2 : *dmSyncPipeClient->Pipe1;
  if (!C.Connected() && Connect) C.Connect(500);
  const char* Name = SyncCommMessageLogName(Msg);
  const std::string Upd = SchedulerPipeBuffer->ProfileNameUTF8.Get();
  bool Result = false;
  if (C.Connected()) {
    CheckpointAnsi(std::string("Sending Msg ") + Name + ", upd=" + Upd);
    Level(10, u"Sending Command " + UTF8Decode(Name) + u", upd=" + UTF8DecodeLenient(Upd));
    Result = C.Write(SchedulerPipeBuffer.get(), sizeof(TSyncCommRecord));
  } else if (Target == 4) {
    Level(10, u"Sending Command " + UTF8Decode(Name) + u" to Secondary Pipe, upd=" +
                  UTF8DecodeLenient(Upd));
    return SendPipeCommand(Msg, Connect, 1, false);
  }
  if (WaitUntilSent) C.WaitUntilWriteQueueEmpty(5000);
  return Result;
}

// ---- the client ----

TdmSyncPipeClient::TdmSyncPipeClient()
    : Pipe1(std::make_unique<TPipeClient>()), Pipe2(std::make_unique<TPipeClient>()) {
  Pipe1->SetPipeName(UTF8Decode(ConfigurationPipeName(MainSchedulerPipeName)));
  Pipe2->SetPipeName(UTF8Decode(ConfigurationPipeName(SecondarySchedulerPipeName)));
  for (TPipeClient* C : {Pipe1.get(), Pipe2.get()}) {
    C->OnPipeDisconnect = [this](TObject* S, TPipeHandle P) { Pipe1PipeDisconnect(S, P); };
    C->OnPipeMessage = [this](TObject* S, TPipeHandle P, TStream& M) { Pipe1PipeMessage(S, P, M); };
  }
}

TdmSyncPipeClient::~TdmSyncPipeClient() {
  Pipe1->Disconnect(false);
  Pipe2->Disconnect(false);
}

void TdmSyncPipeClient::DisconnectPipes() {
  for (TPipeClient* C : {Pipe1.get(), Pipe2.get()})
    if (C->Connected()) C->Disconnect(false);
}

void TdmSyncPipeClient::Pipe1PipeDisconnect(TObject* Sender, TPipeHandle) {
  TdmScheduler* S = AppScheduler();
  if (S && Sender == Pipe1.get())
    S->NotifySchedulerStateUTF8(false, tsaTerminating, std::string(), std::string());
}

void TdmSyncPipeClient::Pipe1PipeMessage(TObject*, TPipeHandle, TStream& Stream) {
  TdmScheduler* S = AppScheduler();
  if (!S || !SchedulerPipeBuffer || ConsoleApplication().Terminated()) return;
  const std::string All = ReadRest(Stream);
  const auto* Data = reinterpret_cast<const uint8_t*>(All.data());
  CheckpointAnsi("SyncPipeClient.PipeMessage, size=" + std::to_string(All.size()));
  switch (SchedPipeMessageKind(Data, All.size())) {
  case spkRecords:
    for (size_t At = 0; At + sizeof(TSyncCommRecord) <= All.size(); At += sizeof(TSyncCommRecord)) {
      std::memcpy(static_cast<void*>(SchedulerPipeBuffer.get()), Data + At,
                  sizeof(TSyncCommRecord));
      const uint8_t A = SchedulerPipeBuffer->Action;
      if (A > tsaHighest) continue;
      CheckpointAnsi(std::string("PipeClient RCV: ") + SchedulerActionLogName(A));
      Level(10, u"PipeClient RCV: " + UTF8Decode(SchedulerActionLogName(A)));
      if (A == tsaNoScheduledProfiles) {
        {
          S->SchedLocker.EnterArrayStable();
          S->SchedProfiles.clear();
          S->SchedLocker.SetElementCount(0);
        }
        S->NotifySchedulerStateUTF8(false, tsaUpdateGrid, std::string(), std::string());
      } else {
        S->NotifySchedulerStateUTF8(false, TSchedulerActions(A),
                                    SchedulerPipeBuffer->HintTextUTF8.Get(),
                                    SchedulerPipeBuffer->StatusTextUTF8.Get());
      }
    }
    break;
  case spkTable: {
    std::vector<TScheduledProfile> Rows;
    if (!ReadScheduleTableMessage(Data, All.size(), Rows)) break;
    CheckpointAnsi("PipeClient RCV " + std::to_string(Rows.size()) + " Sched Profiles");
    Level(10, u"PipeClient RCV " + IntToStr(int64_t(Rows.size())) + u" Sched Profiles");
    S->SchedLocker.EnterArrayStable();
    S->SchedProfiles = std::move(Rows);
    S->SchedLocker.SetElementCount(S->SchedProfiles.size());
    S->NotifySchedulerStateUTF8(false, tsaUpdateGrid, std::string(), std::string());
    break;
  }
  default:
    Checkpoint("PipeClient RCV Unknown size - discarded!");
    Level(1, u"PipeClient RCV Unknown size - discarded!");
    break;
  }
}
