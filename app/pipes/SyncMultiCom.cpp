// The communicator's record, its object and its roles: creation, the
// election of the server, the client, reconnection and stopping.
#include "LogWords.h"
#include "SyncMultiCom.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "DateUtils.h"
#include "JvThreadTimer.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "PipeNames.h"
#include "SyncSpeedLimiter.h"
#include "Threads.h"

TdmMultiCom* dmMultiCom = nullptr;
std::atomic<bool> dmMultiComDestroyed{false};

std::string MultiComCommandName(uint8_t Cmd) {
  static const char* const Names[] = {"mcNone",
                                      "mcEnquiry",
                                      "mcStopProfile",
                                      "mcStartProfile",
                                      "mcThreadRunner",
                                      "mcProgress",
                                      "mcSubscribe",
                                      "mcShowWindow",
                                      "mcReceiptConfirmation",
                                      "mcProgressInterval",
                                      "mcYieldPipeServer",
                                      "mcSpeedLimitStatus",
                                      "mcUserNotification",
                                      "mcGetThreadReport",
                                      "mcPauseProfile",
                                      "mcResumeProfile",
                                      "mcUpdateProgramSettings"};
  return Cmd < std::size(Names) ? Names[Cmd] : "mc?" + std::to_string(Cmd);
}

// ---- the record ----

void TMultiComRecord::SetProfileNameUTF8(const std::string& S) {
  const size_t N = std::min<size_t>(S.size(), sizeof ProfileName);
  std::memset(ProfileName, 0, sizeof ProfileName);
  std::memcpy(ProfileName, S.data(), N);
  ProfileNameLen = uint8_t(N);
}

void TMultiComRecord::SetProgressTextUTF8(const std::string& S) {
  const size_t Room = sizeof ProfileName - ProfileNameLen;
  const size_t Extra =
      S.size() > sizeof ProgressText ? std::min(Room, S.size() - sizeof ProgressText) : 0;
  if (Extra > 0)
    std::memcpy(ProfileName + sizeof ProfileName - Extra, S.data() + sizeof ProgressText, Extra);
  ExtraProgressChars = uint8_t(Extra);
  const size_t Head = std::min(S.size(), sizeof ProgressText);
  std::memset(ProgressText, 0, sizeof ProgressText);
  std::memcpy(ProgressText, S.data(), Head);
  ProgressLen = uint8_t(Head);
}

std::string TMultiComRecord::GetProgressTextUTF8() const {
  std::string R(ProgressText, std::min<size_t>(ProgressLen, sizeof ProgressText));
  const size_t Room = sizeof ProfileName - std::min<size_t>(ProfileNameLen, sizeof ProfileName);
  const size_t Extra = ExtraProgressChars;
  // A count that would reach into the name is not believed.
  if (ProgressLen == sizeof ProgressText && Extra >= 1 && Extra <= Room)
    R.append(ProfileName + sizeof ProfileName - Extra, Extra);
  return R;
}

// ---- the object ----

TdmMultiCom::TdmMultiCom(TMultiComProcess& Process) : FProcess(Process) {
  MultiPipeClient = std::make_unique<TPipeClient>();
  MultiPipeServer = std::make_unique<TPipeServer>();
  ConnectTimer = std::make_unique<TJvThreadTimer>();
  PileSendingTimer = std::make_unique<TJvThreadTimer>();
  MultiPipeServer->SetMustBeFirstInstance(false);
  ConnectTimer->SetInterval(500);
  ConnectTimer->SetOnTimer([this](TObject*) { ConnectTimerTimer(); });
  PileSendingTimer->SetOnTimer([this](TObject*) { PileSendingTimerTimer(); });
  MultiComRunningSince = Now();
  MultiPipeClient->OnPipeDisconnect = [this](TObject*, TPipeHandle) {
    Log(5, " Client Disconnected");
    SpeedLimiter().ServerLost();
    if (!FProcess.AppExists() || Stopping || InStartServer) return;
    // A forwarding client runs the election again; a plain client only
    // reconnects.
    if (IsForwardingClient) {
      IsForwardingClient = false;
      IsClient = false;
      WouldBeClient = false;
    }
    ConnectTimer->SetInterval(2000);
    ConnectTimer->SetEnabled(true);
  };
  auto OnMessage = [this](TObject* Sender, TPipeHandle Pipe, TStream& S) {
    MultiPipeServerPipeMessage(Sender, Pipe, S);
  };
  MultiPipeClient->OnPipeMessage = OnMessage;
  MultiPipeServer->OnPipeMessage = OnMessage;
  MultiPipeServer->OnPipeConnect = [this](TObject*, TPipeHandle Pipe) {
    Log(5, Cat(" Server Connected to new client at pipe #", std::to_string(Pipe)));
    if (Stopping || !FProcess.AppExists()) return;
    Log(5, " Sending generic enquiry with IntValue=0.");
    if (IsServer) SpeedLimiter().NewClient(Pipe);
    SendCommandUTF8(mcEnquiry, "", "", false, 0, false, 0, false, int64_t(Pipe));
  };
  MultiPipeServer->OnPipeDisconnect = [this](TObject*, TPipeHandle Pipe) {
    Log(5, Cat(" Disconnect pipe #", std::to_string(Pipe)));
    {
      std::lock_guard<std::mutex> L(FSubscribersCS);
      const auto It = std::find(Subscribers.begin(), Subscribers.end(), Pipe);
      if (It != Subscribers.end()) {
        const size_t Index = size_t(It - Subscribers.begin());
        Log(5, Cat(" Removing Subscriber #", std::to_string(Index)));
        AddToHistory(Cat("Removing Subscriber #", std::to_string(Index)));
        *It = Subscribers.back();
        Subscribers.pop_back();
      }
    }
    // The jobs of a process that went no longer hold a share.
    SpeedLimiter().RemoveClient(Pipe);
  };
  MultiPipeClient->SetPipeName(UTF8Decode(ConfigurationPipeName(MultiComPipeName)));
  MultiPipeServer->SetPipeName(UTF8Decode(ConfigurationPipeName(MultiComPipeName)));
  LinkSpeedLimiter();
}

TdmMultiCom::~TdmMultiCom() {
  if (dmMultiCom == this || dmMultiCom == nullptr) dmMultiComDestroyed = true;
  Checkpoint("MC.Des1");
  UnlinkSpeedLimiter();
  Log(5, "TdmMultiCom.DataModuleDestroy");
  StopPipes(true, false);
  Checkpoint("MC.Des4");
  ConnectTimer.reset();
  PileSendingTimer.reset();
  MultiPipeClient.reset();
  MultiPipeServer.reset();
  Log(10, "TdmMultiCom.DataModuleDestroy DONE");
  if (dmMultiCom == this) dmMultiCom = nullptr;
  Checkpoint("MC.Des7");
}

void TdmMultiCom::Log(int Level, const std::string& Text) {
  FProcess.TimerLog(Level, Text);
}

void TdmMultiCom::AddToHistory(const std::string& Txt) {
  if (!WithHistory) return;
  std::lock_guard<std::mutex> L(FHistoryCS);
  if (MultiComHistory.size() > 50000) MultiComHistory = "[...]";
  MultiComHistory += Cat(UTF8Encode(DateTimeToStr(Now())), ": ", Txt, "\n");
}

std::string TdmMultiCom::History() {
  std::lock_guard<std::mutex> L(FHistoryCS);
  return MultiComHistory;
}

void TdmMultiCom::Pump(int Rounds, int SleepMs) {
  for (int i = 0; i < Rounds; ++i) {
    FProcess.DoIdleStuff();
    std::this_thread::sleep_for(std::chrono::milliseconds(SleepMs));
  }
}

void TdmMultiCom::SendYield() {
  SendCommandUTF8(mcYieldPipeServer, "", "", false, 0, false, 0, true, mcAllClients);
}

// ---- roles ----

void TdmMultiCom::StartServer(bool AForceServer, bool AForceSubscriber,
                              const std::string& FromWhere) {
  if (!MultiPipeClient) return;
  AddToHistory(Cat("StartServer from ", FromWhere, ", AForceServer=", YN(AForceServer),
                   ", AForceSubscriber=", YN(AForceSubscriber),
                   ", InStartServer=", YN(InStartServer)));
  if (InStartServer) {
    Log(5, Cat(" Recursive StartServer Call, ForceServer=", YN(ForceServer)));
    return;
  }
  InStartServer = true;
  const bool TimerWasEnabled = ConnectTimer->Enabled();
  Log(5, Cat(std::string(" StartServer(AForceServer="), YN(AForceServer),
             ", AForceSubscriber=", YN(AForceSubscriber), ")"));
  ConnectTimer->SetEnabled(false);
  ForceServer = AForceServer;
  struct TExit {
    TdmMultiCom& M;
    bool WasEnabled;
    ~TExit() {
      M.Log(5, " InStartServer:=false");
      M.InStartServer = false;
      if (!M.FProcess.Terminating() && !M.IsServer && !M.IsClient && M.ConnectTimer &&
          !M.ConnectTimer->Enabled())
        M.ConnectTimer->SetEnabled(WasEnabled);
    }
  } Exit{*this, TimerWasEnabled};

  if (AForceServer && IsForwardingClient) {
    if (!MultiPipeClient->Connected()) {
      AddToHistory("Connecting in order to send yield Command");
      IsClient = MultiPipeClient->Connect(2000);
    }
    AddToHistory("Sending Yield Command");
    SendYield();
    IsForwardingClient = false;
    AddToHistory("isForwardingClient:=false;");
    Pump(3, 50);
    if (FProcess.Terminating() || !MultiPipeClient) {
      AddToHistory("Exiting StartServer");
      Log(5, Cat(std::string(" Exiting StartServer, Assigned(MultiPipeClient)="),
                 YN(bool(MultiPipeClient))));
      return;
    }
  }
  if (IsServer || (IsForwardingClient && !AForceSubscriber) || !FProcess.AppExists() ||
      !FProcess.ServerCapable()) {
    const std::string T = Cat("Exiting StartServer, IsServer=", YN(IsServer),
                              ", isForwardingClient=", YN(IsForwardingClient),
                              ", AForceSubscriber=", YN(AForceSubscriber),
                              ", Assigned(SyncApp)=", YN(FProcess.AppExists()),
                              ", SyncApp.NTServiceCapable=", YN(FProcess.ServerCapable()));
    Log(5, Cat(" ", T));
    AddToHistory(T);
    return;
  }
  FProcess.ConsoleMessage(u"Initiating interprocess communication as server");
  if (!AForceServer && StartClient(true, "StartServerForSubscribe")) {
    SendCommandUTF8(mcSubscribe, "", "", false, 0, false, 0, true, mcAllClients);
    WouldBeClient = false;
    FProcess.DoIdleStuff();
    if (MultiPipeClient->Connected()) {
      AddToHistory("Connected as client, now acting as forwarding client.");
      Log(5, "Connected as client, now acting as forwarding client.");
      IsForwardingClient = true;
      IsServer = false;
      FProcess.SetProcessTag("FORW.CLIE");
    }
    return;
  }
  // A process that just gave the role away leaves it to the new server.
  if (YieldedAtUTC != 0 && NowUTC() - YieldedAtUTC < 0.000347222) {
    Log(5, " NOT Trying to go active as server because we just yielded");
    return;
  }
  MultiPipeServer->SetMustBeFirstInstance(true);
  const auto T0 = std::chrono::steady_clock::now();
  auto Elapsed = [&] {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - T0)
            .count());
  };
  Log(5, " Trying to go active as server");
  for (int Counter = 0;;) {
    if (Counter % 10 == 0) AddToHistory("Trying to go active as server");
    ++Counter;
    // A listener that failed leaves the server active until its end is
    // handled; start each round from an inactive server.
    if (MultiPipeServer->Active() && !MultiPipeServer->PipeCreatedOK())
      MultiPipeServer->SetActive(false);
    MultiPipeServer->SetActive(true);
    for (int i = 0; i < 10 && !MultiPipeServer->PipeCreatedOK(); ++i)
      Pump(1, 50);
    if (FProcess.Terminating() || !MultiPipeServer || !MultiPipeClient) return;
    if (MultiPipeServer->PipeCreatedOK()) break;
    Log(5, " Server pipe not OK");
    AddToHistory(Cat("Server pipe not ready yet after ", Elapsed(), " ticks"));
    if (Counter > 10) {
      Log(10, " give up and try forwarding client mode now");
      AddToHistory("Giving Up");
      StartServer(false, false, "StartServer Gave Up");
      return;
    }
    if (Counter % 20 == 1 && StartClient(true, "StartServer to send Yield") &&
        MultiPipeClient->Connected()) {
      Log(5, Cat(" Sending yield command, counter=", std::to_string(Counter)));
      SendYield();
      Pump(3, 50);
      for (int i = 0; i < 10 && !MultiPipeServer->PipeCreatedOK(); ++i)
        Pump(1, 50);
    }
  }
  Log(5, " IsServer = TRUE!");
  IsServer = true;
  AddToHistory(Cat("Success, IsServer=true after ", Elapsed(), " ticks"));
  SpeedLimiter().MakeServer();
  WouldBeClient = false;
  IsClient = false;
  try {
    MultiPipeClient->Disconnect(false);
  } catch (const std::exception& E) {
    Log(5, Cat(std::string(" MultiPipeClient.Disconnect(false) Exception "), E.what()));
  }
  FProcess.SetProcessTag("MULTISERV");
}

bool TdmMultiCom::StartClient(bool FromWithinStartServer, const std::string& FromWhere) {
  const std::string Pieces = Cat(FromWhere, ", FromWithinStartServer=", YN(FromWithinStartServer),
                                 ", InStartServer=", YN(InStartServer));
  if ((InStartServer && !FromWithinStartServer) || dmMultiComDestroyed || !MultiPipeClient ||
      !FProcess.AppExists()) {
    AddToHistory(Cat("Ignoring StartClient from ", Pieces));
    return false;
  }
  AddToHistory(Cat("StartClient from ", Pieces));
  Log(5, Cat(" StartClient, FromWithinStartServer=", YN(FromWithinStartServer)));
  FProcess.SetProcessTag("CLIE");
  if (MultiPipeClient->Connected()) {
    Log(5, " StartClient, success with MultiPipeClient.Connected");
    return true;
  }
  const bool R = MultiPipeClient->Connect(2000);
  IsClient = R;
  WouldBeClient = true;
  ForceServer = false;
  Log(5, Cat(" StartClient, Result=", YN(R)));
  if (R) {
    AddToHistory("StartClient succeeded");
    SpeedLimiter().MakeClient();
  } else {
    AddToHistory("StartClient failed, enabling ConnectTimer");
    ConnectTimer->SetInterval(2000);
    ConnectTimer->SetEnabled(true);
  }
  return R;
}

void TdmMultiCom::ConnectTimerTimer() {
  AddToHistory("ConnectTimer");
  ConnectTimer->SetEnabled(false);
  Log(5, Cat(" ConnectTimerTimer, isClient=", YN(IsClient), ", WouldBeClient=", YN(WouldBeClient),
             ", ForceServer=", YN(ForceServer)));
  if (!FProcess.AppIsReady() || FProcess.Terminating() || Stopping) return;
  if (IsClient || WouldBeClient) {
    if (!MultiPipeClient->Connected()) MultiPipeClient->Connect(100);
    ConnectTimer->SetInterval(500);
    ConnectTimer->SetEnabled(!MultiPipeClient->Connected());
    IsClient = MultiPipeClient->Connected();
  } else {
    StartUnlessServing(ForceServer, false, "ConnectTimer");
  }
  AddToHistory(Cat("ConnectTimer exiting with ConnectTimer.Enabled=", YN(ConnectTimer->Enabled())));
}

void TdmMultiCom::StopPipes(bool CanWait, bool CanProcessMsgs) {
  AddToHistory("StopPipes");
  if (!MultiPipeClient || !MultiPipeServer) {
    Log(5, "TdmMultiCom.StopPipes nil");
    return;
  }
  Checkpoint("MC.SP1");
  try {
    Log(5, Cat("TdmMultiCom.StopPipes CanWait=", (CanWait ? "1" : "0")));
    Stopping = true;
    MultiPipeClient->Disconnect(CanWait);
    MultiPipeServer->SetActive(false);
    AddToHistory("MultiPipeServer.Active:=false; in StopPipes");
    IsServer = false;
    IsClient = false;
    IsForwardingClient = false;
    Stopping = false;
    if (CanProcessMsgs) FProcess.DoIdleStuff();
  } catch (const std::exception& E) {
    Log(10, Cat("StopPipes Exception ", E.what()));
    Stopping = false;
  }
  Log(10, "TdmMultiCom.StopPipes DONE");
  Checkpoint("MC.SPX");
}

void TdmMultiCom::WaitUntilMessagesDelivered() {
  if (IsServer)
    MultiPipeServer->WaitUntilWriteQueuesEmpty(60);
  else
    MultiPipeClient->WaitUntilWriteQueueEmpty(60);
}

UnicodeString TdmMultiCom::GetFullPipeName() const {
  return IsServer ? MultiPipeServer->GetFullPipeName() : MultiPipeClient->FullPipeName();
}

void TdmMultiCom::StartUnlessServing(bool AForceServer, bool AForceSubscriber,
                                     const std::string& FromWhere) {
  ForceServer = AForceServer;
  if (!MultiPipeServer->Active() &&
      (AForceServer || AForceSubscriber || !MultiPipeClient->Connected() || !IsForwardingClient)) {
    Checkpoint("StartMultiComServer-StartServer");
    StartServer(AForceServer, AForceSubscriber, Cat("StartMultiComServer from ", FromWhere));
    Checkpoint("StartMultiComServer-StartServerDone");
  }
}

void FreeMultiCom() {
  TdmMultiCom* M = dmMultiCom;
  if (M && !M->IsServer) M->MultiPipeClient->WaitUntilWriteQueueEmpty(10);
  delete M;
  dmMultiCom = nullptr;
}
