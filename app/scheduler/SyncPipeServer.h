// The scheduler pipes in a process: the server end with its command
// dispatcher, the client end that follows a running scheduler, the state
// record of the process, and the routines that send notices, the table of
// scheduled profiles and commands. Everything here runs in the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Pipes.h"
#include "SyncCommTypes.h"

class TdmScheduler;

class TdmSyncPipeServer : public TObject {
public:
  TdmSyncPipeServer();
  ~TdmSyncPipeServer() override;

  void SwitchToMainPipe();
  void SwitchToSecondaryPipe();
  void PipePipeConnect(TObject* Sender, TPipeHandle Pipe);
  void PipePipeDisconnect(TObject* Sender, TPipeHandle Pipe);
  void PipePipeMessage(TObject* Sender, TPipeHandle Pipe, TStream& Stream);

  std::unique_ptr<TPipeServer> Pipe;
  std::vector<uint64_t> ClientWndHandles;
  // The last message that was neither records nor a table.
  std::vector<uint8_t> Buffer;

private:
  void SwitchTo(const char* Name);
  // Carries out one received record; false when the rest of the message
  // is to be dropped.
  bool HandleRecord(TPipeHandle Pipe, const TSyncCommRecord& R);
};

class TdmSyncPipeClient : public TObject {
public:
  TdmSyncPipeClient();
  ~TdmSyncPipeClient() override;
  void DisconnectPipes();
  void Pipe1PipeDisconnect(TObject* Sender, TPipeHandle Pipe);
  void Pipe1PipeMessage(TObject* Sender, TPipeHandle Pipe, TStream& Stream);

  std::unique_ptr<TPipeClient> Pipe1, Pipe2;
};

extern std::unique_ptr<TdmSyncPipeServer> dmSyncPipeServer;
extern std::unique_ptr<TdmSyncPipeClient> dmSyncPipeClient;
// The process's one record: the scheduler's state, a client's commands.
extern std::unique_ptr<TSyncCommRecord> SchedulerPipeBuffer;
// Held while the record's profile name is written or read, and while the
// record is copied for a client: the web GUI's and central management's
// threads name a profile in it beside the main thread.
std::mutex& SchedulerPipeBufferLock();
// No scheduler pipes are used.
extern bool AvoidIPCommunication;

bool CreatePipeServerOrClient(bool AsServer, bool UseSecondaryPipe);
bool EnsurePipeServerOrClient(bool AsServer, bool UseSecondaryPipe);
// Serves the server's name as its first instance; false when another
// process serves it (after about two seconds).
bool TryStartPipeServer();
// Frees the client and the server (the application's clean-up).
void FreeSchedulerPipes();

// Index -1 (or any index beyond the clients): all clients.
void ZIRBNotify(TSchedulerActions Action, const std::string& HintText,
                const std::string& StatusText, int32_t Index = -1);
void ZIRBNotifyW(TSchedulerActions Action, const UnicodeString& HintText,
                 const UnicodeString& StatusText, int32_t Index = -1);
void ZIRBNotifyAll(TSchedulerActions Action);
void ZIRBSendScheduledProfiles();

// Target: 0 main pipe, 1 secondary pipe, 3 both, 4 main pipe or else the
// secondary one.
bool SendPipeCommand(TSyncCommMessages Msg, bool Connect, int Target, bool WaitUntilSent);

// ---- remote profile editing (RemoteEditing.cpp); answers go to To ----
// The scrambled password a client sent matches the configured one (any
// password when none is configured).
bool RemoteEditingPasswordMatches(const std::string& Scrambled);
bool SendErrorToRemoteEditor(const std::string& Msg, TPipeHandle To);
bool SendProfilesToRemoteEditor(TPipeHandle To);
// The profile exported without its passwords.
bool SendProfileIniToRemoteEditor(const std::string& ProfileNameUTF8, TPipeHandle To,
                                  std::string& ErrorText);
// Takes over the one profile of a profile packet in the server's Buffer.
void BufferReceived(TdmSyncPipeServer& Sender);
