// The multi-process communicator: every process that takes part in runs
// exchanges 541-byte records over the pipe "Quorvanta.MultiComPipe" of its
// user and configuration (ConfigurationPipeName). One process serves the
// pipe; the others are its clients
// (runners that report progress, subscribers that follow it, a forwarding
// client that handles the server's commands for its own scheduler too).
//
// Only processes of the same user or root meet here (the pipes check the
// peer). Confirmations of ended runs are awaited per run, and progress that
// could not be sent stays in the pile until it can.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Pipes.h"
#include "SysUtils.h"

class TJvThreadTimer;
class TSpeedLimitTransport;
struct TSpeedLimitStatus;

enum TMultiComCommands : uint8_t {
  mcNone = 0,
  mcEnquiry = 1,
  mcStopProfile = 2,
  mcStartProfile = 3,
  mcThreadRunner = 4,
  mcProgress = 5,
  mcSubscribe = 6,
  mcShowWindow = 7,
  mcReceiptConfirmation = 8,
  mcProgressInterval = 9,
  mcYieldPipeServer = 10,
  mcSpeedLimitStatus = 11,
  mcUserNotification = 12,
  mcGetThreadReport = 13,
  mcPauseProfile = 14,
  mcResumeProfile = 15,
  mcUpdateProgramSettings = 16,
};
// The value's name as the logs write it ("mcProgress"); "mc?" + number
// outside the table.
std::string MultiComCommandName(uint8_t Cmd);

// The pieces of a log text, one after the other.
template <class... T> std::string Cat(const T&... Parts) {
  std::string R;
  (R.append(Parts), ...);
  return R;
}

#pragma pack(push, 1)
struct TMultiComRecord {
  uint8_t Command = 0;
  uint8_t ProfileNameLen = 0;
  char ProfileName[254] = {};
  uint8_t ExtraProgressChars = 0;
  uint8_t ProgressLen = 0;
  char ProgressText[251] = {};
  int32_t ProfileRunID = 0;
  TDateTime ProfileRunningSince = 0;
  TDateTime NextRun = 0;
  uint8_t ProfileCompleted = 0;
  uint8_t ShowCancel = 0;
  uint8_t ShowSkip = 0;
  uint8_t ManualStart = 0;
  int32_t IntValue = 0;
  int32_t Flags = 0;

  // A length beyond the name's room is not believed.
  std::string GetProfileNameUTF8() const {
    return std::string(ProfileName, std::min<size_t>(ProfileNameLen, sizeof ProfileName));
  }
  // Cut to 254 bytes; set it before the progress text.
  void SetProfileNameUTF8(const std::string& S);
  // Up to 251 bytes here, the rest in the room the name leaves free.
  void SetProgressTextUTF8(const std::string& S);
  std::string GetProgressTextUTF8() const;
};
#pragma pack(pop)
static_assert(sizeof(TMultiComRecord) == 541);
constexpr size_t MultiComRecordSize = 541, LegacyMultiComRecordSize = 537;
constexpr int32_t MultiComPileCapacity = 50;
inline const char* const MultiComPipeName = "Quorvanta.MultiComPipe";

// A record that waits while another one is handled.
struct TMessageQueueRecord {
  TMultiComRecord MsgRec;
  TPipeHandle Pipe = 0;
  bool ForwardedAsPile = false;
  bool SenderIsServer = false;
};

// Pipe numbers of SendCommandUTF8 besides a client's pipe.
constexpr int64_t mcAllClients = -1, mcSubscribersOrAll = -2;

// What the communicator needs of the process it is part of: its scheduler,
// its run threads, its settings. TAppMultiComProcess is the program's.
class TMultiComProcess {
public:
  virtual ~TMultiComProcess() = default;
  // The application object exists and has passed its start.
  virtual bool AppExists() = 0;
  virtual bool AppIsReady() = 0;
  virtual bool Terminating() = 0;
  // May become the server (the application object was made for it).
  virtual bool ServerCapable() = 0;
  virtual bool HasScheduler() = 0;
  // A run's progress or end for the scheduler's tables.
  virtual void NotifyParallelProgress(const TMultiComRecord& Rec, TPipeHandle Pipe) = 0;
  // Started with "/T".
  virtual bool IsThreadRunner() = 0;
  // Started with "/P" or "/T".
  virtual bool ReportsProgressToScheduler() = 0;
  virtual int32_t RunThreadCount() = 0;
  // The run thread of that profile; Tag = the last checkpoint of its run.
  virtual bool FindRunThread(const UnicodeString& Name, UnicodeString& Tag) = 0;
  virtual void AbortRunThread(const UnicodeString& Name) = 0;
  virtual void PauseResumeRunThread(const UnicodeString& Name, bool Resume) = 0;
  virtual void RunThreadReport(const UnicodeString& Name, const UnicodeString& Tag) = 0;
  // The profile the scheduler object runs in the main thread (empty: none).
  virtual UnicodeString RunningProfileName() = 0;
  virtual void StopRunningProfile() = 0;
  virtual void PauseResumeRunningProfile(bool Resume) = 0;
  virtual void RunningProfileReport(const UnicodeString& Tag) = 0;
  virtual void ReadConfiguration() = 0;
  // The scheduler's idle work while the communicator waits.
  virtual void DoIdleStuff() = 0;
  virtual void ConsoleMessage(const UnicodeString& Text) = 0;
  // Seconds between two progress records of one thread.
  virtual int32_t ProgressInterval() = 0;
  virtual void SetProgressInterval(int32_t Seconds) = 0;
  virtual void TimerLog(int Level, const std::string& Text) = 0;
  virtual void SetProcessTag(const char* Tag) = 0;

  // ---- further runs of thread runners (a process without run threads
  // takes none and hands none on) ----
  // Starts a run thread of this process.
  virtual bool StartRunThread(const UnicodeString& Name, bool ManualStart, int32_t RunID,
                              const UnicodeString& RealTimeFile) {
    (void)Name, (void)ManualStart, (void)RunID, (void)RealTimeFile;
    return false;
  }
  // The change-list file of this process's command line still waits for
  // its first run.
  virtual bool OwnChangeFilePending() { return false; }
  // The configuration file this process uses; empty without one.
  virtual UnicodeString ConfigFileName() { return UnicodeString(); }
  virtual bool AcceptsFurtherRuns() { return false; }
  // For good: clears the flag and frees the profile-runner mutex.
  virtual void StopAcceptingFurtherRuns() {}
  virtual int64_t MemoryUse() { return 0; }
  virtual bool DigestStoreEmpty() { return true; }
  // This process could take the profile-runner mutex: no thread runner
  // holds it.
  virtual bool ProfileRunnerMutexCanBeReserved() { return true; }
  // Manual starts go to thread runners too (a program setting).
  virtual bool ManualStartHandOver() { return false; }
  // The scheduler's hand-off of a run a subscriber asked for.
  virtual void HandOverStartRequest(const TMultiComRecord& Rec) { (void)Rec; }
};

class TdmMultiCom {
public:
  // Main thread. Process stays the caller's.
  explicit TdmMultiCom(TMultiComProcess& Process);
  ~TdmMultiCom();
  TdmMultiCom(const TdmMultiCom&) = delete;
  TdmMultiCom& operator=(const TdmMultiCom&) = delete;

  // ---- roles ----
  void StartServer(bool AForceServer, bool AForceSubscriber, const std::string& FromWhere);
  bool StartClient(bool FromWithinStartServer, const std::string& FromWhere);
  // What StartMultiComServer does with the program's instance: the
  // election, unless this process serves or forwards already.
  void StartUnlessServing(bool AForceServer, bool AForceSubscriber, const std::string& FromWhere);
  void StopPipes(bool CanWait, bool CanProcessMsgs);
  void WaitUntilMessagesDelivered();
  UnicodeString GetFullPipeName() const;
  void ConnectTimerTimer();

  // ---- receiving ----
  void MultiPipeServerPipeMessage(TObject* Sender, TPipeHandle Pipe, TStream& Stream);
  void ProcessMultiComMessage(bool SenderIsServer, TPipeHandle Pipe, const TMultiComRecord& Rec,
                              bool ForwardedAsPile);
  void ForwardToSubscribers(const TMultiComRecord& Rec);
  void ForwardStreamToSubscribers(TStream& Str);
  void ForwardToSyncProcesses(const TMultiComRecord& Rec);
  bool IsSubscriber(TPipeHandle Pipe);
  int32_t SubscriberCount();

  // ---- sending (any thread) ----
  void SendCommandUTF8(TMultiComCommands Cmd, const std::string& ProfileName,
                       const std::string& ProgressText, bool ShowCancel, int32_t TheRunID,
                       bool ProfileCompleted, TDateTime ProfileRunningSince, bool CanSkip,
                       int64_t PipeNumber, int32_t IntValue = 0, bool ManualStart = false,
                       TDateTime NextRun = 0, int32_t TheFlags = 0);
  void SendCommandW(TMultiComCommands Cmd, const UnicodeString& ProfileName,
                    const UnicodeString& ProgressText, bool ShowCancel, int32_t TheRunID,
                    bool ProfileCompleted, TDateTime ProfileRunningSince, bool CanSkip,
                    int64_t PipeNumber, int32_t IntValue = 0, bool ManualStart = false,
                    TDateTime NextRun = 0, int32_t TheFlags = 0);
  void AddToProgressPile(const TMultiComRecord& Rec);
  void SendProgressPile(bool AlreadyInCriticalSection);
  void PileSendingTimerTimer();
  // Some end of a run still waits for the server's confirmation.
  bool NeedConfirmationFromServer();
  int32_t PileSize();

  // ---- further runs in thread runners ----
  // The asking side: true when a running thread runner took the run.
  // AlreadyRunning: a runner answered that it runs that profile already.
  bool StartAdditionalThreadW(const UnicodeString& ProfileNameW, int32_t iMaxThreads,
                              bool ManualStart, bool& AlreadyRunning, int32_t TheRunID,
                              const UnicodeString& RealTimeFileW);
  // A thread runner's answer to a capacity enquiry.
  void AnswerThreadRunnerEnquiry(const TMultiComRecord& Rec);
  // A thread runner takes a start request.
  void TakeStartRequest(const TMultiComRecord& Rec);
  // The server (or a forwarding client) routes a start request of a client.
  void RouteStartRequest(const TMultiComRecord& Rec);

  void AddToHistory(const std::string& Txt);
  std::string History();

  // ---- state (main thread writes; any thread reads) ----
  std::unique_ptr<TPipeClient> MultiPipeClient;
  std::unique_ptr<TPipeServer> MultiPipeServer;
  std::unique_ptr<TJvThreadTimer> ConnectTimer, PileSendingTimer;
  TDateTime YieldedAtUTC = 0;
  TDateTime MultiComRunningSince = 0;
  int32_t JobCounter = 0;
  bool InPipeMessage = false;
  std::vector<TMessageQueueRecord> MsgQueue;
  std::atomic<bool> ForceServer{false}, Stopping{false}, IsClient{false}, WouldBeClient{false},
      IsServer{false}, IsForwardingClient{false};
  bool ProfileAlreadyRunning = false;
  TPipeHandle ThreadRunnerPipe = 0;
  std::string AboutToStartProfileUTF8;
  bool InStartServer = false;
  bool Yielding = false;
  const int32_t UseRecSize = int32_t(MultiComRecordSize);
  // On: AddToHistory keeps its lines.
  std::atomic<bool> WithHistory{false};

private:
  // The process's speed limiter sends through this object while it lives.
  void LinkSpeedLimiter();
  void UnlinkSpeedLimiter();
  void ReallyTryConnecting(bool ProfileCompleted);
  void Log(int Level, const std::string& Text);
  void SendYield();
  void Pump(int Rounds, int SleepMs);
  // At once in the main thread, else queued for it (dropped when this
  // object is gone by then).
  void RunInMainThread(std::function<void()> Fn);

  TMultiComProcess& FProcess;
  std::mutex FSubscribersCS;
  std::vector<TPipeHandle> Subscribers;
  std::shared_ptr<int> FAlive = std::make_shared<int>(0);
  // Re-entrant: a pile send may wait for a connection while the main
  // thread's events run, and they may pile progress.
  std::recursive_mutex FPileCS;
  std::vector<TMultiComRecord> ProgressPile;
  // The ends of runs sent and not yet confirmed: profile name and run ID.
  std::mutex FConfirmCS;
  std::map<std::pair<std::string, int32_t>, int> FAwaited;
  std::mutex FHistoryCS;
  std::string MultiComHistory;
  std::unique_ptr<TSpeedLimitTransport> SpeedLink;
};

// The limiter's status carried by an mcSpeedLimitStatus record.
TSpeedLimitStatus SpeedLimitStatusOf(const TMultiComRecord& Rec);

// Set by a run thread once its profile is released: only the end of the
// run is sent from then on.
extern thread_local bool RunThreadProfileReleased;
// When this thread last passed a record on.
extern thread_local TDateTime LastMultiComSendTime;

// The program's one communicator (nullptr until needed, and after it went).
extern TdmMultiCom* dmMultiCom;
extern std::atomic<bool> dmMultiComDestroyed;
// The program makes it with its own process (SyncMultiComProcess.h).
// Frees dmMultiCom (program end), after a client's queued records are out.
void FreeMultiCom();
