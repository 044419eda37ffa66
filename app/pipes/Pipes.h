// Message pipes between processes of the program: a server that many
// clients connect to, and the client. A pipe is an AF_UNIX stream socket
// file, named as the pipe, in the pipe folder of this user (PipeFolder): a
// user's pipes are that user's alone, as nobody else can make a name there.
// Each message travels as its length
// (32 bits, little endian) and then its bytes, and arrives whole. Both ends
// check the other with SO_PEERCRED: only the same user or root is admitted.
//
// Every event (connect, disconnect, sent, message, error) reaches the owner
// in the main thread, through the main thread's call queue, in the order of
// each connection. Servers and clients are created and destroyed in the main
// thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Classes.h"
#include "SysUtils.h"

QV_DECLARE_EXCEPTION(EPipeException, Exception)

// The identity of one connection: numbered from 1 in this process, never
// reused (a descriptor number would be, and an owner's list of pipes would
// then name a newcomer).
using TPipeHandle = uint64_t;
constexpr TPipeHandle INVALID_PIPE_HANDLE = ~TPipeHandle(0);

enum TPipeContext { pcListener, pcWorker };

// The codes of the conditions owners tell apart; other failures carry errno.
constexpr uint32_t PipeErrorInvalidHandle = 6;
constexpr uint32_t PipeErrorBrokenPipe = 109;   // the other end closed
constexpr uint32_t PipeErrorNoData = 232;       // a client went away at once
constexpr uint32_t PipeErrorNotConnected = 233; // the connection was ended here
// A message may hold at most this many bytes, either way.
constexpr int64_t MaxPipeMessageSize = 104857600;
// A server takes at most this many bytes in one message of a client: what
// clients send are single records and piles of them, and a length word
// beyond it would let any process of the user make the server hold that
// much per connection.
constexpr int64_t MaxPipeRequestSize = 1048576;

using TOnPipeConnect = std::function<void(TObject* Sender, TPipeHandle Pipe)>;
using TOnPipeDisconnect = std::function<void(TObject* Sender, TPipeHandle Pipe)>;
using TOnPipeSent = std::function<void(TObject* Sender, TPipeHandle Pipe, uint32_t Size)>;
// Stream is positioned at 0 and holds exactly one message.
using TOnPipeMessage = std::function<void(TObject* Sender, TPipeHandle Pipe, TStream& Stream)>;
using TOnPipeError = std::function<void(TObject* Sender, TPipeHandle Pipe, TPipeContext Context,
                                        uint32_t ErrorCode)>;

// One queued outgoing message: an owned copy of the bytes, behind room for
// the length word.
struct TPipeWrite {
  TPipeWrite(const void* Data, int32_t ACount);
  std::unique_ptr<uint8_t[]> Buffer; // length word, then Count bytes
  int32_t Count;
};

class TEventFd;

// First-in first-out queue of outgoing messages of one connection; any
// thread may use it. Its data event is signalled while it may hold data.
class TWriteQueue : public TObject {
public:
  TWriteQueue();
  ~TWriteQueue() override;
  TWriteQueue(const TWriteQueue&) = delete;
  TWriteQueue& operator=(const TWriteQueue&) = delete;

  void Enqueue(std::unique_ptr<TPipeWrite> PipeWrite);
  // nullptr when empty.
  std::unique_ptr<TPipeWrite> Dequeue();
  int32_t GetCount() const;
  void Clear();
  // Drops the oldest messages while more than Limit are queued.
  void Limit(int32_t Limit);
  // Readable while the queue may hold data (for poll).
  int DataEventFd() const;

private:
  mutable std::mutex FCritical;
  std::vector<std::unique_ptr<TPipeWrite>> FItems; // front = oldest
  std::unique_ptr<TEventFd> FDataEv;
};

// ---- the unit's functions ----

// Whether Obj is a live pipe object (server, client or write queue); a miss
// counts in PipeObjectMisses.
bool IsPipeObjectValid(const void* Obj);
extern std::atomic<int64_t> PipeObjectMisses;
// EPipeException "Invalid pipe name specified!" for an empty name, one with
// "\" or one longer than 63 characters.
void CheckPipeName(const UnicodeString& Name);
// Every log text of the pipes goes here (nothing when unset). Set it before
// pipes are used; any thread may log.
void SetPipeLogHook(std::function<void(const UnicodeString&)> Hook);
void PipeLog(const UnicodeString& Text);

// The environment variable naming a folder for the pipes' socket files
// (tests and separate installations keep their pipes apart).
constexpr const char* PipeFolderVariable = "QUORVANTA_PIPE_FOLDER";
// The folder of this user's socket files, made when missing: the one the
// variable names, which must be a folder of this user that nobody else can
// write to; root's /run/quorvanta (0755); a user's runtime folder (see
// UserRuntimeFolder, 0700). Raises Exception naming the folder otherwise.
std::string PipeFolder();
// The socket file's path for the pipe of this name; empty when there is no
// pipe folder.
std::string PipeAddressText(const std::string& NameUTF8);
// A connected socket (non-blocking, close-on-exec) to the pipe of this name,
// whose server is of this user or root; -1 with Why set otherwise. Waits up
// to TimeoutMs while the server's backlog is full.
int ConnectPipeSocket(const std::string& NameUTF8, int TimeoutMs, UnicodeString& Why);

struct TServerCore;
struct TClientCore;

class TPipeServer : public TObject {
public:
  TPipeServer();
  ~TPipeServer() override;
  TPipeServer(const TPipeServer&) = delete;
  TPipeServer& operator=(const TPipeServer&) = delete;

  bool Active() const { return FActive.load(); }
  void SetActive(bool Value);
  const UnicodeString& PipeName() const { return FPipeName; }
  void SetPipeName(const UnicodeString& Value);
  // The name must not be served yet; takes effect at the next activation.
  bool MustBeFirstInstance() const { return FMustBeFirstInstance; }
  void SetMustBeFirstInstance(bool Value) { FMustBeFirstInstance = Value; }
  // A listen thread exists.
  bool Listener() const;

  // Queues a copy of Count bytes for the client with that pipe; false (and
  // nothing queued) for a pipe that is no client or more than
  // MaxPipeMessageSize bytes.
  bool Write(TPipeHandle Pipe, const void* Buffer, int64_t Count);
  // Writes to every client; true when there are none.
  bool Broadcast(const void* Buffer, int64_t Count);
  int32_t ClientCount() const;
  // 0 when Index is out of range.
  TPipeHandle GetClient(int32_t Index) const;
  int32_t FindClientNumForPipe(TPipeHandle Pipe) const;
  // The listen thread's address, empty without one.
  UnicodeString GetFullPipeName() const;
  void ClearWriteQueues();
  void LimitWriteQueues(int32_t Limit);
  // Until no client's queue holds a message, at most MaxWaitSecs, running
  // the main thread's queue meanwhile.
  void WaitUntilWriteQueuesEmpty(int32_t MaxWaitSecs);
  void WaitUntilActive(int32_t Ms);
  // Active, with a listen thread that holds a bound socket.
  bool PipeCreatedOK() const;
  // Why the listen thread could not bind (the folder or the socket file and
  // the error); empty while it could or has not tried.
  UnicodeString ListenFailure() const;

  TOnPipeConnect OnPipeConnect;
  TOnPipeDisconnect OnPipeDisconnect;
  TOnPipeSent OnPipeSent;
  TOnPipeMessage OnPipeMessage;
  TOnPipeError OnPipeError;

private:
  friend struct TServerCore;
  void DoStartup();
  void DoShutdown();
  // Main thread: the listen thread or a server thread ended.
  void ThreadEnded();

  // The current activation's core; any thread may write and broadcast
  // while the main thread activates.
  std::shared_ptr<TServerCore> Core() const;

  UnicodeString FPipeName = u"PipeServer";
  std::atomic<bool> FActive{false};
  bool FMustBeFirstInstance = false;
  mutable std::mutex FCoreLock;
  std::shared_ptr<TServerCore> FCore;
};

class TPipeClient : public TObject {
public:
  TPipeClient();
  ~TPipeClient() override;
  TPipeClient(const TPipeClient&) = delete;
  TPipeClient& operator=(const TPipeClient&) = delete;

  // True when connected (at once when already); ERangeError for a negative
  // wait. No server: false at once.
  bool Connect(int64_t WaitMs);
  // Ends the connection (no disconnect event for it); with CanWait returns
  // once the connection's thread has closed the socket. Nothing when not
  // connected.
  void Disconnect(bool CanWait);
  // Queues a copy while connected; the result is Connected. Messages not
  // yet written go out on the next connection.
  bool Write(const void* Buffer, int64_t Count);
  void WaitUntilWriteQueueEmpty(int32_t MaxWaitSecs);
  // The queue holds a message, or a connection has not been told to end.
  bool Busy() const;

  const UnicodeString& PipeName() const { return FPipeName; }
  void SetPipeName(const UnicodeString& Value);
  // Empty or this computer's name (any letter case): this computer. Pipes
  // of other computers are not reachable here.
  const UnicodeString& ServerName() const { return FServerName; }
  void SetServerName(const UnicodeString& Value);
  bool Connected() const { return FConnected.load(); }
  TPipeHandle Pipe() const { return FPipe.load(); }
  UnicodeString FullPipeName() const { return FFullPipeName; }

  TOnPipeError OnPipeError;
  TOnPipeDisconnect OnPipeDisconnect;
  TOnPipeMessage OnPipeMessage;
  TOnPipeSent OnPipeSent;

private:
  friend struct TClientCore;
  // Main thread: the connection's thread ended.
  void ConnectionEnded(TPipeHandle Pipe);

  UnicodeString FPipeName = u"PipeServer";
  UnicodeString FServerName;
  UnicodeString FFullPipeName;
  // Any thread may ask and write; the main thread connects.
  std::atomic<bool> FConnected{false};
  bool InConnect = false;
  bool FDestroying = false;
  std::atomic<TPipeHandle> FPipe{INVALID_PIPE_HANDLE};
  std::shared_ptr<TClientCore> FCore;
};
