/*
 * Carries whole messages between processes over Unix domain sockets, each sent as a four-byte
 * length and its body. A server has a listen thread and one thread per client, a client one thread
 * per connection; they all run RunConnection, which empties a write queue and cuts the received
 * bytes into messages. Events are queued to the main thread and dropped there if their owner is
 * gone. Threads and queued events share a core object that can outlive the owner. To stop, the
 * kill event is set first and the threads are joined afterwards.
 */
#include "Pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "NamedMutex.h"
#include "QVApplication.h"
#include "Threads.h"

// A manual-reset event that poll can wait for.
class TEventFd {
public:
  // Non-blocking, so that Reset returns at once on an event that is not set, and closed on exec,
  // so that started programs do not inherit it.
  TEventFd() : FFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (FFd < 0) throw EPipeException(std::string("eventfd: ") + std::strerror(errno));
  }
  ~TEventFd() { close(FFd); }
  TEventFd(const TEventFd&) = delete;
  TEventFd& operator=(const TEventFd&) = delete;
  // Adds one to the kernel's counter; poll reports the descriptor readable until Reset. Several
  // calls before a Reset count as one.
  void Set() {
    const uint64_t One = 1;
    (void)!write(FFd, &One, sizeof One);
  }
  // Reading takes the whole counter back to zero, however often Set was called.
  void Reset() {
    uint64_t V;
    (void)!read(FFd, &V, sizeof V);
  }
  int Get() const { return FFd; }

private:
  int FFd;
};

namespace {

// ---- registry and log ----

std::mutex& RegistryLock() {
  static std::mutex M;
  return M;
}
// Addresses of the live pipe objects, so that a queued event or a waiting loop can ask whether an
// object still exists without touching it.
std::unordered_set<const void*>& Registry() {
  static std::unordered_set<const void*> R;
  return R;
}
void RegisterPipeObject(const void* Obj) {
  std::lock_guard<std::mutex> L(RegistryLock());
  Registry().insert(Obj);
}
void UnregisterPipeObject(const void* Obj) {
  std::lock_guard<std::mutex> L(RegistryLock());
  Registry().erase(Obj);
}

std::mutex& LogLock() {
  static std::mutex M;
  return M;
}
std::function<void(const UnicodeString&)>& LogHook() {
  static std::function<void(const UnicodeString&)> H;
  return H;
}

std::atomic<TPipeHandle> LastPipeHandle{0};
// One counter serves servers and clients alike, so handles do not collide within the process. The
// first is 1, which leaves 0 free to mean no client.
TPipeHandle NextPipeHandle() {
  return ++LastPipeHandle;
}

UnicodeString Num(int64_t V) {
  return UTF8Decode(std::to_string(V));
}
UnicodeString ErrText(int E) {
  return UTF8DecodeLenient(std::strerror(E));
}

void RequireMainThread(const char* Text) {
  if (!IsCurrentThreadMain()) throw Exception(Text);
}

// Runs the main thread's queues while a main-thread wait goes on.
void ProcessMessages() {
  if (TApplication* A = Application()) A->ProcessMessages();
}

void SleepMs(int Ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
}

// ---- addresses ----

} // namespace

// The environment variable counts only as an absolute path; a value such as "pipes" or an empty
// one is passed over. An exception raised here is turned into a reason text by BuildAddress.
std::string PipeFolder() {
  const std::string What = "The pipe folder";
  // Named by the caller: it must already be private, and is not changed.
  if (const char* O = std::getenv(PipeFolderVariable); O && *O == '/')
    return EnsurePrivateFolder(O, 0700, What, true);
  // Root's pipes are where only root can make names.
  if (geteuid() == 0) return EnsurePrivateFolder("/run/quorvanta", 0755, What);
  return UserRuntimeFolder("pipes", What, PipeFolderVariable);
}

namespace {

// Fills the address, its length and the path, or returns false with the reason in Why. The name
// must already be UTF-8.
bool BuildAddress(const std::string& Name, sockaddr_un& A, socklen_t& Len, std::string& Path,
                  UnicodeString& Why) {
  A = sockaddr_un{};
  A.sun_family = AF_UNIX;
  Path.clear();
  // With a slash, a name such as "../x" would lead out of the pipe folder.
  if (Name.find('/') != std::string::npos) {
    Why = u"the pipe name " + UTF8DecodeLenient(Name) + u" cannot name a socket file";
    return false;
  }
  try {
    Path = PipeFolder() + "/" + Name;
  } catch (const Exception& E) {
    Why = E.Message();
    return false;
  }
  // The terminating zero has to fit as well: Linux has 108 bytes here, so a path of 107 bytes is
  // accepted and one of 108 is refused.
  if (Path.size() + 1 > sizeof A.sun_path) {
    Why = u"the pipe path " + UTF8DecodeLenient(Path) + u" is too long";
    return false;
  }
  std::memcpy(A.sun_path, Path.c_str(), Path.size() + 1);
  Len = socklen_t(offsetof(sockaddr_un, sun_path) + Path.size() + 1);
  return true;
}

// The peer of a connected socket is this user or root.
bool PeerAdmitted(int Fd, uid_t& Uid) {
  // The kernel supplies these credentials, not the other process. Both sides use the check: the
  // server on each accepted client, the client on whoever serves the name. Uid keeps its old value
  // when the query fails.
  ucred Peer{};
  socklen_t PeerLen = sizeof Peer;
  if (getsockopt(Fd, SOL_SOCKET, SO_PEERCRED, &Peer, &PeerLen) != 0) return false;
  Uid = Peer.uid;
  return Peer.uid == geteuid() || Peer.uid == 0;
}

// ---- one connection's I/O ----

using TMessageSink = std::function<void(std::vector<uint8_t>&&)>;
using TSentSink = std::function<void(uint32_t)>;

// Both codes mean that the other end is gone. Folding them into one lets callers tell an ordinary
// end from a real failure.
uint32_t BrokenOr(int E) {
  return (E == EPIPE || E == ECONNRESET) ? PipeErrorBrokenPipe : uint32_t(E);
}

// Reads and writes whole messages until the kill event (result 0) or an
// error (its code). Waits only in poll, on the kill event, the socket and
// the queue; every message already complete is delivered before waiting.
uint32_t RunConnection(int Sock, int KillFd, TWriteQueue& Queue, const TMessageSink& OnMessage,
                       const TSentSink& OnSent, int64_t MaxMessage) {
  // Received bytes not yet handed on. InStart marks the first of them, so a delivered message need
  // not be cut off the front each time.
  std::vector<uint8_t> In;
  size_t InStart = 0;
  std::unique_ptr<TPipeWrite> W;
  // How much of W is already out, length word included. It is kept across rounds because the
  // socket may take only part of a message.
  size_t WOff = 0;
  std::vector<uint8_t> Chunk(65536);
  // Cuts complete messages out of the buffer. The bytes 2 0 0 0 65 66 5 give one message of two
  // bytes and move InStart to 6; the single byte left over waits for more. A length beyond the
  // limit ends the connection.
  auto Deliver = [&]() -> uint32_t {
    while (In.size() - InStart >= 4) {
      const uint8_t* H = In.data() + InStart;
      // The lowest byte comes first, whatever the byte order of the machine: 1 2 0 0 is 1 + 2 *
      // 256 = 513.
      const uint32_t Len =
          uint32_t(H[0]) | uint32_t(H[1]) << 8 | uint32_t(H[2]) << 16 | uint32_t(H[3]) << 24;
      // The length word comes from the other process: never trust it with
      // an allocation beyond the limit.
      if (Len > MaxMessage) return EMSGSIZE;
      if (In.size() - InStart < 4 + size_t(Len)) break;
      // An empty message is consumed but not delivered.
      if (Len > 0) OnMessage(std::vector<uint8_t>(H + 4, H + 4 + Len));
      InStart += 4 + size_t(Len);
    }
    // The buffer is emptied when all of it is used up; otherwise its front is dropped only after
    // more than 1 MiB has been consumed, which saves moving the rest for each small message.
    if (InStart == In.size()) {
      In.clear();
      InStart = 0;
    } else if (InStart > (1u << 20)) {
      In.erase(In.begin(), In.begin() + ptrdiff_t(InStart));
      InStart = 0;
    }
    return 0;
  };
  // What the other end sent before it closed still counts: a client may
  // send one command and go while a message for it is being written.
  auto DrainAndDeliver = [&] {
    for (;;) {
      const ssize_t N = recv(Sock, Chunk.data(), Chunk.size(), MSG_DONTWAIT);
      if (N > 0)
        In.insert(In.end(), Chunk.begin(), Chunk.begin() + N);
      else if (!(N < 0 && errno == EINTR))
        break;
    }
    // The result does not matter here: the connection ends with the error of the failed send.
    Deliver();
  };
  for (;;) {
    // A new message is taken only when the previous one is completely out; mixing two would
    // destroy the framing. A queue found empty resets its event, so the poll below really waits.
    if (!W) {
      W = Queue.Dequeue();
      WOff = 0;
    }
    if (W) {
      const size_t Total = 4 + size_t(W->Count);
      while (WOff < Total) {
        // Without MSG_NOSIGNAL a closed other end would raise SIGPIPE, which ends the process by
        // default; this way send fails with EPIPE. A full socket buffer gives EAGAIN, and the rest
        // waits for POLLOUT.
        const ssize_t N = send(Sock, W->Buffer.get() + WOff, Total - WOff, MSG_NOSIGNAL);
        if (N > 0) {
          WOff += size_t(N);
        } else if (N < 0 && errno == EINTR) {
          continue;
        } else if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          break;
        } else {
          // Saved first, because the recv calls of the drain overwrite errno.
          const int E = errno;
          DrainAndDeliver();
          return BrokenOr(E);
        }
      }
      if (WOff == Total) {
        // Reports the size of the body without the four length bytes. It means that the socket has
        // taken the message, not that the other end has read it.
        OnSent(uint32_t(W->Count));
        W.reset();
        continue;
      }
    }
    // POLLOUT is asked for only with an unsent rest, since an idle socket is nearly always
    // writable and poll would return at once. For the same reason the queue's event is watched
    // only when no message is in hand.
    pollfd P[3] = {{KillFd, POLLIN, 0},
                   {Sock, short(POLLIN | (W ? POLLOUT : 0)), 0},
                   {Queue.DataEventFd(), short(W ? 0 : POLLIN), 0}};
    if (poll(P, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return uint32_t(errno);
    }
    // The kill event goes before reading; what is still queued or partly sent is not sent any
    // more.
    if (P[0].revents) return 0;
    // Hang-up and error also lead to recv, which first yields the data still waiting and then the
    // end or the error code.
    if (P[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      for (;;) {
        const ssize_t N = recv(Sock, Chunk.data(), Chunk.size(), 0);
        if (N > 0) {
          In.insert(In.end(), Chunk.begin(), Chunk.begin() + N);
          if (In.size() - InStart >= (1u << 22)) break; // deliver big ones as they grow
        } else if (N == 0) {
          // The other end has closed. Complete messages still count, an unfinished one is lost,
          // and an excessive length is reported in preference to the broken pipe.
          const uint32_t E = Deliver();
          return E ? E : PipeErrorBrokenPipe;
        } else if (errno == EINTR) {
          continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          break;
        } else {
          // Kept before Deliver, whose callbacks may change errno.
          const int E = errno;
          Deliver();
          return BrokenOr(E);
        }
      }
      if (const uint32_t E = Deliver()) return E;
    }
  }
}

// Set back to the start, as the handler reads from the current position.
void FillStream(TMemoryStream& S, const std::vector<uint8_t>& Bytes) {
  S.Write(Bytes.data(), int32_t(Bytes.size()));
  S.SetPosition(0);
}

// Runs an owner's event, which must not end the main thread's queue.
template <class F> void RunEvent(const char* What, F&& Fn) {
  try {
    Fn();
  } catch (const std::exception& E) {
    PipeLog(UTF8DecodeLenient(std::string(What) + " raised: " + E.what()));
  }
}

} // namespace

std::atomic<int64_t> PipeObjectMisses{0};

// Compares the address only and never follows it, so it may be asked about an object already
// freed. Null is not valid, and each miss is counted.
bool IsPipeObjectValid(const void* Obj) {
  std::lock_guard<std::mutex> L(RegistryLock());
  const bool Found = Obj && Registry().count(Obj) > 0;
  if (!Found) ++PipeObjectMisses;
  return Found;
}

// Allows 1 to 63 UTF-16 units without a backslash. A slash is refused later, when the address is
// built.
void CheckPipeName(const UnicodeString& Name) {
  if (Name.empty() || Name.find(u'\\') != UnicodeString::npos || Name.size() > 63)
    throw EPipeException(U("Invalid pipe name specified!"));
}

// An empty function switches the log off.
void SetPipeLogHook(std::function<void(const UnicodeString&)> Hook) {
  std::lock_guard<std::mutex> L(LogLock());
  LogHook() = std::move(Hook);
}

// Any thread may log; the hook runs in that thread, one call at a time. The lock is held meanwhile
// and is not recursive, so the hook must not call PipeLog itself.
void PipeLog(const UnicodeString& Text) {
  std::lock_guard<std::mutex> L(LogLock());
  if (LogHook()) LogHook()(Text);
}

// Gives an empty string when no address can be built; the reason is not passed on.
std::string PipeAddressText(const std::string& NameUTF8) {
  sockaddr_un A;
  socklen_t Len = 0;
  std::string Path;
  UnicodeString Why;
  if (!BuildAddress(NameUTF8, A, Len, Path, Why)) return std::string();
  return Path;
}

// On success the caller owns the returned non-blocking descriptor. On -1 the socket is already
// closed and Why holds the reason.
int ConnectPipeSocket(const std::string& NameUTF8, int TimeoutMs, UnicodeString& Why) {
  sockaddr_un A;
  socklen_t Len = 0;
  std::string Path;
  if (!BuildAddress(NameUTF8, A, Len, Path, Why)) return -1;
  const int Fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (Fd < 0) {
    Why = u"socket: " + ErrText(errno);
    return -1;
  }
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  // A full backlog answers EAGAIN; retry until the time is up. No server
  // (ECONNREFUSED, ENOENT) fails at once.
  int E = 0;
  for (;;) {
    if (connect(Fd, reinterpret_cast<const sockaddr*>(&A), Len) == 0) break;
    E = errno;
    if (E == EINTR) continue;
    if (E == EINPROGRESS) {
      pollfd P{Fd, POLLOUT, 0};
      const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
          Deadline - std::chrono::steady_clock::now());
      // Stands if poll runs out of time, as getsockopt is then not called. A writable socket alone
      // does not prove a connection; SO_ERROR tells whether it came about.
      int Err = ETIMEDOUT;
      socklen_t ErrLen = sizeof Err;
      if (poll(&P, 1, int(std::max<int64_t>(0, Left.count()))) > 0 &&
          getsockopt(Fd, SOL_SOCKET, SO_ERROR, &Err, &ErrLen) == 0 && Err == 0) {
        E = 0;
        break;
      }
      E = Err ? Err : ETIMEDOUT;
      break;
    }
    if (E != EAGAIN || std::chrono::steady_clock::now() >= Deadline) break;
    SleepMs(10);
  }
  if (E != 0) {
    Why = u"connect " + UTF8DecodeLenient(PipeAddressText(NameUTF8)) + u": " + ErrText(E);
    close(Fd);
    return -1;
  }
  // Being connected does not show who serves the name, so this is checked before the first message
  // is exchanged.
  uid_t Uid = 0;
  if (!PeerAdmitted(Fd, Uid)) {
    Why = u"the pipe " + UTF8DecodeLenient(NameUTF8) + u" is served by a process of user " +
          Num(Uid) + u", neither this user nor root";
    close(Fd);
    return -1;
  }
  return Fd;
}

// ---- TPipeWrite, TWriteQueue ----

TPipeWrite::TPipeWrite(const void* Data, int32_t ACount)
    : Buffer(new uint8_t[4 + size_t(ACount)]), Count(ACount) {
  // Puts length and body into one buffer, so sending needs a single offset. A count of 300 gives
  // the bytes 44 1 0 0, since 300 = 256 + 44. ACount must not be negative; the Write methods check
  // that. With count 0 Data is not read.
  const uint32_t N = uint32_t(ACount);
  for (int i = 0; i < 4; ++i)
    Buffer[size_t(i)] = uint8_t(N >> (8 * i));
  if (ACount > 0) std::memcpy(Buffer.get() + 4, Data, size_t(ACount));
}

TWriteQueue::TWriteQueue() : FDataEv(std::make_unique<TEventFd>()) {
  RegisterPipeObject(this);
}

TWriteQueue::~TWriteQueue() {
  Clear();
  UnregisterPipeObject(this);
}

// The event changes under the same lock as the list in every method here, so it is set exactly
// when something is queued. Otherwise a connection thread could sleep on a filled queue.
void TWriteQueue::Enqueue(std::unique_ptr<TPipeWrite> PipeWrite) {
  std::lock_guard<std::mutex> L(FCritical);
  FItems.push_back(std::move(PipeWrite));
  FDataEv->Set();
}

// Does not wait: null means empty, and the caller then polls the event. Messages leave in the
// order they came.
std::unique_ptr<TPipeWrite> TWriteQueue::Dequeue() {
  std::lock_guard<std::mutex> L(FCritical);
  if (FItems.empty()) {
    FDataEv->Reset();
    return nullptr;
  }
  std::unique_ptr<TPipeWrite> R = std::move(FItems.front());
  FItems.erase(FItems.begin());
  if (FItems.empty()) FDataEv->Reset();
  return R;
}

// A message taken out for sending no longer counts, even if part of it is still unsent.
int32_t TWriteQueue::GetCount() const {
  std::lock_guard<std::mutex> L(FCritical);
  return int32_t(FItems.size());
}

void TWriteQueue::Clear() {
  std::lock_guard<std::mutex> L(FCritical);
  FDataEv->Reset();
  FItems.clear();
}

// Drops the oldest messages and keeps the newest: with five queued and Limit 2 the first three go.
// A negative limit counts as 0 and empties the queue. A message already being sent is not
// affected.
void TWriteQueue::Limit(int32_t Limit) {
  std::lock_guard<std::mutex> L(FCritical);
  const size_t Keep = size_t(std::max(0, Limit));
  if (FItems.size() > Keep)
    FItems.erase(FItems.begin(), FItems.begin() + ptrdiff_t(FItems.size() - Keep));
  if (FItems.empty()) FDataEv->Reset();
}

int TWriteQueue::DataEventFd() const {
  return FDataEv->Get();
}

// ---- the server ----

namespace {
// No further clients are accepted while this many are connected.
constexpr int32_t MaxServerClients = 1000;
} // namespace

// The queue is shared with the connection's thread, which may still use it after this entry has
// been removed.
struct TServerClient {
  TPipeHandle Pipe;
  std::shared_ptr<TWriteQueue> Queue;
};

// What the server's threads share with it; it outlives the server while a
// thread or a queued event holds it. Owner is read and cleared only in the
// main thread.
struct TServerCore {
  TPipeServer* Owner = nullptr;
  std::string NameUTF8;
  bool FirstInstance = false;
  // Kill is set once and not reset; a restarted server gets a new core. SlotFree wakes a listen
  // thread that waits at the client limit.
  TEventFd Kill, SlotFree;
  std::atomic<bool> InShutDown{false}, Created{false}, ListenerRunning{false};
  std::string Address;
  uint32_t ListenError = 0;
  std::mutex WhyLock;
  UnicodeString ListenWhy;               // why the socket could not be bound
  mutable std::recursive_mutex Critical; // the client list
  std::vector<TServerClient> Clients;
  std::thread ListenThread;
  struct TWorker {
    std::thread Thread;
    // Set by the thread when its work is done, so that joining it takes only a moment.
    std::shared_ptr<std::atomic<bool>> Done;
  };
  std::mutex ThreadsLock;
  std::vector<TWorker> Workers;

  // Callable from any thread, and it does not wait for the main thread. The queued function holds
  // the core, so Owner can be read even after the server is gone; it is then null and the event is
  // dropped with a log line.
  template <class F> static void Post(const std::shared_ptr<TServerCore>& C, F Fn) {
    TThread::Queue(nullptr, [C, Fn = std::move(Fn)]() {
      TPipeServer* S = C->Owner;
      if (!S || !IsPipeObjectValid(S)) {
        PipeLog(u"PSrvNVO");
        return;
      }
      Fn(*S);
    });
  }
  static void Ended(TPipeServer& S) { S.ThreadEnded(); }
  int32_t ClientCount() const {
    std::lock_guard<std::recursive_mutex> L(Critical);
    return int32_t(Clients.size());
  }
  // Does nothing for a handle that is no longer listed.
  void RemoveClient(TPipeHandle Pipe) {
    std::lock_guard<std::recursive_mutex> L(Critical);
    for (size_t i = Clients.size(); i-- > 0;)
      if (Clients[i].Pipe == Pipe) {
        Clients.erase(Clients.begin() + ptrdiff_t(i));
        break;
      }
  }
  // Joins the server threads that have ended (not the caller).
  void ReapWorkers() {
    // Called by the listen thread and by the main thread; the lock makes sure that each worker is
    // joined once. Going backwards keeps the indexes of the entries still to be looked at.
    std::lock_guard<std::mutex> L(ThreadsLock);
    for (size_t i = Workers.size(); i-- > 0;)
      if (Workers[i].Done->load()) {
        Workers[i].Thread.join();
        Workers.erase(Workers.begin() + ptrdiff_t(i));
      }
  }
  // Main thread, once the kill event is set: every thread ends promptly
  // (none waits for the main thread), so this is bounded.
  void JoinAll() {
    // The listener goes first because it alone adds workers; after its end the list is complete.
    // The workers are swapped out so that the joins run without the lock. A second call finds
    // nothing to join.
    if (ListenThread.joinable()) ListenThread.join();
    std::vector<TWorker> W;
    {
      std::lock_guard<std::mutex> L(ThreadsLock);
      W.swap(Workers);
    }
    for (auto& X : W)
      X.Thread.join();
  }
};

namespace {

// Body of one client's thread, which owns Sock. It posts the connect event first, then messages
// and sent notices as they occur, then an error if there was one, and the disconnect after that.
void ServerConnection(std::shared_ptr<TServerCore> C, TPipeHandle Pipe, int Sock,
                      std::shared_ptr<TWriteQueue> Queue, std::shared_ptr<std::atomic<bool>> Done) {
  TServerCore::Post(C, [Pipe](TPipeServer& S) {
    if (S.OnPipeConnect) RunEvent("OnPipeConnect", [&] { S.OnPipeConnect(&S, Pipe); });
  });
  const uint32_t E = RunConnection(
      Sock, C->Kill.Get(), *Queue,
      [&](std::vector<uint8_t>&& Bytes) {
        // The bytes travel with the queued function, and the stream is built in the main thread.
        // It lives only for the call, so a handler must copy what it wants to keep.
        TServerCore::Post(C, [Pipe, B = std::move(Bytes)](TPipeServer& S) {
          if (!S.OnPipeMessage) return;
          TMemoryStream M;
          FillStream(M, B);
          RunEvent("OnPipeMessage", [&] { S.OnPipeMessage(&S, Pipe, M); });
        });
      },
      [&](uint32_t N) {
        TServerCore::Post(C, [Pipe, N](TPipeServer& S) {
          if (S.OnPipeSent) RunEvent("OnPipeSent", [&] { S.OnPipeSent(&S, Pipe, N); });
        });
      },
      MaxPipeRequestSize);
  close(Sock);
  // From here Write refuses this handle. It has to come before SlotFree is set, so that a woken
  // listener counts the lower number.
  C->RemoveClient(Pipe);
  // A kill (0) and a departed client are ordinary ends and bring no error event. InShutDown is
  // tested here and again when the event runs, as a shutdown may begin in between.
  if (E != 0 && E != PipeErrorBrokenPipe && !C->InShutDown) {
    PipeLog(u"TPipeServerThread error " + Num(E) + u" on pipe #" + Num(int64_t(Pipe)));
    TServerCore::Post(C, [C, Pipe, E](TPipeServer& S) {
      if (S.OnPipeError && !C->InShutDown)
        RunEvent("OnPipeError", [&] { S.OnPipeError(&S, Pipe, pcWorker, E); });
    });
  }
  TServerCore::Post(C, [C, Pipe](TPipeServer& S) {
    if (!C->InShutDown && S.OnPipeDisconnect)
      RunEvent("OnPipeDisconnect", [&] { S.OnPipeDisconnect(&S, Pipe); });
  });
  C->SlotFree.Set();
  // Done before the post: the main thread's reap on that post must see it,
  // or the thread waits unjoined until the next client or the shutdown.
  Done->store(true);
  TServerCore::Post(C, [](TPipeServer& S) { TServerCore::Ended(S); });
}

// Takes over Sock: the new thread closes it, or the handler below does if no thread could be
// started.
void AddWorker(const std::shared_ptr<TServerCore>& C, int Sock) {
  const TPipeHandle Pipe = NextPipeHandle();
  auto Queue = std::make_shared<TWriteQueue>();
  {
    // Listed before the thread starts, since a client that leaves at once must already be there
    // for RemoveClient to find.
    std::lock_guard<std::recursive_mutex> L(C->Critical);
    C->Clients.push_back({Pipe, Queue});
  }
  auto Done = std::make_shared<std::atomic<bool>>(false);
  try {
    // Held while the thread is created and stored, so a reap cannot look at the list in between.
    std::lock_guard<std::mutex> L(C->ThreadsLock);
    C->Workers.push_back({std::thread(ServerConnection, C, Pipe, Sock, Queue, Done), Done});
  } catch (const std::exception& E) {
    PipeLog(u"TPipeServer.AddWorkerThread failed: " + UTF8DecodeLenient(E.what()));
    C->RemoveClient(Pipe);
    close(Sock);
  }
}

// Binds the listening socket; -1 with errno when the name is served.
int BindServerSocket(TServerCore& C, ino_t& BoundInode) {
  sockaddr_un A;
  socklen_t Len = 0;
  std::string Path;
  UnicodeString Why;
  if (!BuildAddress(C.NameUTF8, A, Len, Path, Why)) {
    PipeLog(Why);
    // This reason is more exact than the error code, and ListenLoop keeps it when it is already
    // filled. The code set below only makes the failure visible to the caller.
    std::lock_guard<std::mutex> L(C.WhyLock);
    C.ListenWhy = Why;
    errno = EACCES;
    return -1;
  }
  const int Fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (Fd < 0) return -1;
  // The socket file is made with the socket's own mode: only this user
  // (and root) may connect, from the moment it exists.
  if (fchmod(Fd, 0600) != 0) {
    const int E = errno;
    close(Fd);
    errno = E;
    return -1;
  }
  // Two tries, for a leftover socket file: the first bind fails with EADDRINUSE, the probe is
  // refused and the file is removed, then the second bind can succeed.
  for (int Try = 0; Try < 2; ++Try) {
    if (bind(Fd, reinterpret_cast<const sockaddr*>(&A), Len) == 0) {
      struct stat St;
      // The inode identifies this server's own socket file, so that ListenLoop removes no other at
      // its end. 0 means unknown, and the file is then left in place.
      BoundInode = lstat(Path.c_str(), &St) == 0 ? St.st_ino : 0;
      if (listen(Fd, 64) == 0) return Fd;
      break;
    }
    // A socket file nobody serves is what a crashed server leaves behind.
    if (errno != EADDRINUSE) break;
    // A refused connection shows a socket file without a listener. Any other answer counts as
    // served, and the file is not touched.
    const int Probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool Served =
        Probe >= 0 && connect(Probe, reinterpret_cast<const sockaddr*>(&A), Len) == 0;
    const int ProbeErr = errno;
    if (Probe >= 0) close(Probe);
    if (Served || ProbeErr != ECONNREFUSED) {
      errno = EADDRINUSE;
      break;
    }
    struct stat St;
    // Only a socket is removed; an ordinary file or folder of that name stays, and the name is
    // reported as in use.
    if (lstat(Path.c_str(), &St) != 0 || !S_ISSOCK(St.st_mode) || unlink(Path.c_str()) != 0) {
      errno = EADDRINUSE;
      break;
    }
  }
  // close may change errno, which the caller reads as the reason.
  const int E = errno;
  close(Fd);
  errno = E;
  return -1;
}

// Binds the name and accepts clients until the kill event. A failed bind ends the thread as well;
// the reason then stays readable through ListenFailure.
void ListenLoop(std::shared_ptr<TServerCore> C) {
  const UnicodeString Name = UTF8DecodeLenient(C->NameUTF8);
  PipeLog(u"TPipeListenThread.Execute " + Name);
  // Linux fact: a served name can never be bound a second time, whether or
  // not the server must be the first instance; so a second server always
  // ends here, as a second first instance does.
  ino_t Inode = 0;
  const int Fd = BindServerSocket(*C, Inode);
  if (Fd < 0) {
    C->ListenError = uint32_t(errno);
    std::lock_guard<std::mutex> L(C->WhyLock);
    if (C->ListenWhy.empty())
      C->ListenWhy = UTF8DecodeLenient(C->Address) + u": " + ErrText(int(C->ListenError));
    PipeLog(u"TPipeListenThread.Execute breaking (" + ErrText(errno) + u")");
  } else {
    C->Created = true;
    PipeLog(u"Server Pipe Created");
    for (;;) {
      if (C->ClientCount() >= MaxServerClients) {
        // Reset comes before the second count. A client that leaves before the reset is seen by
        // the count, one that leaves after it sets the event again, so no wake-up is lost.
        C->SlotFree.Reset();
        pollfd W[2] = {{C->Kill.Get(), POLLIN, 0}, {C->SlotFree.Get(), POLLIN, 0}};
        if (C->ClientCount() >= MaxServerClients && poll(W, 2, -1) >= 0 && W[0].revents) break;
        continue;
      }
      pollfd P[2] = {{C->Kill.Get(), POLLIN, 0}, {Fd, POLLIN, 0}};
      if (poll(P, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (P[0].revents) {
        PipeLog(u"TPipeListenThread.Execute Terminating");
        break;
      }
      // The listening socket is non-blocking: a client that gave up between poll and accept brings
      // EAGAIN instead of holding the thread.
      const int S = accept4(Fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (S < 0) {
        const int E = errno;
        if (E == EAGAIN || E == EWOULDBLOCK || E == EINTR || E == ECONNABORTED) continue;
        PipeLog(u"TPipeListenThread.Execute Failed - Code: " + Num(E));
        if (!C->InShutDown)
          TServerCore::Post(C, [E](TPipeServer& S) {
            if (S.OnPipeError)
              RunEvent("OnPipeError", [&] { S.OnPipeError(&S, 0, pcListener, E); });
          });
        // Out of descriptors or the like: wait a little before trying again.
        pollfd K{C->Kill.Get(), POLLIN, 0};
        // Waits on the kill event rather than sleeping, so a shutdown is not delayed by these 100
        // ms.
        if (poll(&K, 1, 100) > 0) break;
        continue;
      }
      uid_t Uid = 0;
      if (!PeerAdmitted(S, Uid)) {
        PipeLog(u"TPipeListenThread refused a client of user " + Num(Uid));
        // Turned away before it is listed, so the owner gets no event for it.
        close(S);
        continue;
      }
      // Joins ended threads at each new client, in addition to the reap in the main thread.
      C->ReapWorkers();
      AddWorker(C, S);
    }
    close(Fd);
    // Another server may have taken the name since; its file has a different inode and must stay.
    if (Inode != 0) {
      const std::string Path = C->Address;
      struct stat St;
      if (lstat(Path.c_str(), &St) == 0 && St.st_ino == Inode) unlink(Path.c_str());
    }
  }
  C->Created = false;
  // Cleared before the post, because ThreadEnded decides by this flag whether the server has
  // become inactive.
  C->ListenerRunning = false;
  PipeLog(u"TPipeListenThread.Execute end.");
  TServerCore::Post(C, [](TPipeServer& S) { TServerCore::Ended(S); });
}

} // namespace

TPipeServer::TPipeServer() {
  RequireMainThread("Must be in main thread to create a TPipeServer.");
  RegisterPipeObject(this);
}

// The threads are joined first; after that the address leaves the registry and Owner is cleared.
// Events still waiting in the main thread's queue are dropped when they run.
TPipeServer::~TPipeServer() {
  if (!IsCurrentThreadMain())
    PipeLog(u"Must be in main thread to destroy a TPipeServer  (Pipe:" + FPipeName + u").");
  try {
    DoShutdown();
  } catch (...) {
    // A destructor passes nothing on.
  }
  UnregisterPipeObject(this);
  if (FCore) FCore->Owner = nullptr;
}

// Asking for the present state does nothing. True starts the listen thread but does not wait for
// the pipe; PipeCreatedOK tells whether it exists.
void TPipeServer::SetActive(bool Value) {
  PipeLog(UnicodeString(u"TPipeServer.SetActive(") + (Value ? u"true" : u"false") + u")");
  if (Value == FActive) return;
  if (FActive) DoShutdown();
  if (Value) DoStartup();
}

// DoStartup reads the name once, so a change while active would have no effect on the running
// listener. An invalid name raises and leaves the old one in place.
void TPipeServer::SetPipeName(const UnicodeString& Value) {
  if (FActive) throw EPipeException(U("Cannot change property while server is active!"));
  CheckPipeName(Value);
  FPipeName = Value;
}

void TPipeServer::DoStartup() {
  PipeLog(u"TPipeServer.DoStartup");
  if (FActive) return;
  // The core of an earlier start is kept after its shutdown. Clearing its owner makes its queued
  // events fall away instead of reaching the restarted server.
  if (FCore) {
    FCore->Owner = nullptr;
    FCore->Kill.Set();
    FCore->JoinAll();
  }
  auto C = std::make_shared<TServerCore>();
  C->Owner = this;
  C->NameUTF8 = UTF8Encode(FPipeName);
  C->FirstInstance = FMustBeFirstInstance;
  // Set before the thread starts, because it is read without a lock afterwards. ListenerRunning is
  // also set here, so it is already true when this method returns.
  C->Address = PipeAddressText(C->NameUTF8);
  C->ListenerRunning = true;
  C->ListenThread = std::thread(ListenLoop, C);
  {
    // Other threads fetch the core through Core(), so the pointer is exchanged under its lock.
    std::lock_guard<std::mutex> L(FCoreLock);
    FCore = C;
  }
  FActive = true;
  PipeLog(u"TPipeServer.DoStartup done " + FPipeName);
}

// InShutDown goes first, so that connections ending now bring no error or disconnect events.
// Messages still queued are lost. The core itself stays, which keeps the reason of a failed listen
// readable.
void TPipeServer::DoShutdown() {
  PipeLog(u"TPipeServer.DoShutdown " + FPipeName);
  if (!FCore) {
    FActive = false;
    return;
  }
  FCore->InShutDown = true;
  FCore->Kill.Set();
  FCore->JoinAll();
  {
    std::lock_guard<std::recursive_mutex> L(FCore->Critical);
    FCore->Clients.clear();
  }
  FActive = false;
}

// Runs in the main thread after each listen or client thread has ended. On a name served elsewhere
// the bind fails, the listener stops, no client is there, and the server turns inactive without an
// event.
void TPipeServer::ThreadEnded() {
  if (!FCore) return;
  FCore->ReapWorkers();
  // A listen thread that ended on its own (the name is served elsewhere)
  // leaves the server inactive once no client is left.
  if (FActive && !FCore->InShutDown && !FCore->ListenerRunning && FCore->ClientCount() == 0) {
    FCore->InShutDown = true;
    FCore->Kill.Set();
    FCore->JoinAll();
    FActive = false;
  }
}

// The copy keeps the core in being for the whole call, even if the main thread puts a new one in
// place meanwhile.
std::shared_ptr<TServerCore> TPipeServer::Core() const {
  std::lock_guard<std::mutex> L(FCoreLock);
  return FCore;
}

bool TPipeServer::Listener() const {
  const auto C = Core();
  return C && C->ListenerRunning;
}

// An active server may still be binding or may have failed to bind, so the flags of the listener
// are needed too.
bool TPipeServer::PipeCreatedOK() const {
  const auto C = Core();
  return FActive && C && C->ListenerRunning && C->Created;
}

UnicodeString TPipeServer::ListenFailure() const {
  const auto C = Core();
  if (!C) return UnicodeString();
  std::lock_guard<std::mutex> L(C->WhyLock);
  return C->ListenWhy;
}

// Copies the data, so Buffer is free again on return. True means queued for a listed client, not
// delivered; false means an unknown handle, a size out of range or a server never started.
bool TPipeServer::Write(TPipeHandle Pipe, const void* Buffer, int64_t Count) {
  const auto C = Core();
  if (!C || Count < 0 || Count > MaxPipeMessageSize) return false;
  std::lock_guard<std::recursive_mutex> L(C->Critical);
  for (size_t i = C->Clients.size(); i-- > 0;)
    if (C->Clients[i].Pipe == Pipe) {
      C->Clients[i].Queue->Enqueue(std::make_unique<TPipeWrite>(Buffer, int32_t(Count)));
      return true;
    }
  return false;
}

// Each client gets its own copy, as each queue owns its messages. A size out of range counts as
// success only when no client is there to miss the message.
bool TPipeServer::Broadcast(const void* Buffer, int64_t Count) {
  const auto C = Core();
  if (!C) return true;
  if (Count < 0 || Count > MaxPipeMessageSize) return C->ClientCount() == 0;
  std::lock_guard<std::recursive_mutex> L(C->Critical);
  for (size_t i = C->Clients.size(); i-- > 0;)
    C->Clients[i].Queue->Enqueue(std::make_unique<TPipeWrite>(Buffer, int32_t(Count)));
  return true;
}

int32_t TPipeServer::ClientCount() const {
  const auto C = Core();
  return C ? C->ClientCount() : 0;
}

// The index is good only for the moment, as later clients move up when one leaves; the handle
// stays the same. Out of range gives 0.
TPipeHandle TPipeServer::GetClient(int32_t Index) const {
  const auto C = Core();
  if (!C) return 0;
  std::lock_guard<std::recursive_mutex> L(C->Critical);
  return Index >= 0 && size_t(Index) < C->Clients.size() ? C->Clients[size_t(Index)].Pipe : 0;
}

int32_t TPipeServer::FindClientNumForPipe(TPipeHandle Pipe) const {
  const auto C = Core();
  if (!C) return -1;
  std::lock_guard<std::recursive_mutex> L(C->Critical);
  for (size_t i = 0; i < C->Clients.size(); ++i)
    if (C->Clients[i].Pipe == Pipe) return int32_t(i);
  return -1;
}

// Empty when no listener runs, even though the core still knows its last address.
UnicodeString TPipeServer::GetFullPipeName() const {
  const auto C = Core();
  return C && C->ListenerRunning ? UTF8DecodeLenient(C->Address) : UnicodeString();
}

void TPipeServer::ClearWriteQueues() {
  const auto C = Core();
  if (!C) return;
  std::lock_guard<std::recursive_mutex> L(C->Critical);
  for (auto& X : C->Clients)
    X.Queue->Clear();
}

// The limit applies to each client's queue separately, not to their sum.
void TPipeServer::LimitWriteQueues(int32_t Limit) {
  const auto C = Core();
  if (!C) return;
  std::lock_guard<std::recursive_mutex> L(C->Critical);
  for (auto& X : C->Clients)
    X.Queue->Limit(Limit);
}

// Twenty rounds of 50 ms make a second, so MaxWaitSecs 3 allows 60 rounds and 0 looks just once.
// The lock is released before the main thread's queue runs.
void TPipeServer::WaitUntilWriteQueuesEmpty(int32_t MaxWaitSecs) {
  for (int32_t Round = 0;; ++Round) {
    bool Empty = true;
    if (const auto C = Core()) {
      std::lock_guard<std::recursive_mutex> L(C->Critical);
      for (auto& X : C->Clients)
        if (X.Queue->GetCount() > 0) Empty = false;
    }
    if (Empty || Round >= MaxWaitSecs * 20) return;
    ProcessMessages();
    SleepMs(50);
    // A handler run by ProcessMessages may have freed this server; its members must not be touched
    // then.
    if (!IsPipeObjectValid(this)) return;
  }
}

// Ends when the pipe exists or the time is up: Ms 100 allows three rounds, as the test 50 * Rounds
// > 100 first holds at 150. The result is not returned, so the caller asks PipeCreatedOK.
void TPipeServer::WaitUntilActive(int32_t Ms) {
  for (int32_t Rounds = 1; !PipeCreatedOK(); ++Rounds) {
    ProcessMessages();
    SleepMs(50);
    if (Rounds * 50 > Ms) break;
  }
  ProcessMessages();
}

// ---- the client ----

struct TClientConn {
  TPipeHandle Pipe = INVALID_PIPE_HANDLE;
  TEventFd Kill;
  std::thread Thread;
  std::atomic<bool> Closed{false};
  bool Told = false; // main thread: asked to end
};

struct TClientCore {
  TPipeClient* Owner = nullptr; // main thread only
  // Belongs to the client and not to one connection, so what is still queued at a disconnect stays
  // in it.
  std::shared_ptr<TWriteQueue> Queue = std::make_shared<TWriteQueue>();
  std::shared_ptr<TClientConn> Current;              // main thread only
  // Connections told to end without waiting. Their threads are joined later, by ConnectionEnded or
  // by JoinAll.
  std::vector<std::shared_ptr<TClientConn>> Retired; // main thread only

  template <class F> static void Post(const std::shared_ptr<TClientCore>& C, F Fn) {
    TThread::Queue(nullptr, [C, Fn = std::move(Fn)]() {
      TPipeClient* P = C->Owner;
      if (!P || !IsPipeObjectValid(P)) {
        PipeLog(u"PCltNVO");
        return;
      }
      Fn(*P);
    });
  }
  static void Ended(TPipeClient& P, TPipeHandle Pipe) { P.ConnectionEnded(Pipe); }
  // The kill event must come before each join; an idle connection would otherwise wait in poll
  // without end.
  void JoinAll() {
    if (Current) {
      Current->Kill.Set();
      Current->Thread.join();
      Current.reset();
    }
    for (auto& R : Retired) {
      R->Kill.Set();
      R->Thread.join();
    }
    Retired.clear();
  }
};

namespace {

// Body of a client connection's thread, which owns Sock. Holding the core and Conn keeps the queue
// and the kill event in being until it returns.
void ClientConnection(std::shared_ptr<TClientCore> C, std::shared_ptr<TClientConn> Conn, int Sock) {
  const TPipeHandle Pipe = Conn->Pipe;
  const uint32_t E = RunConnection(
      Sock, Conn->Kill.Get(), *C->Queue,
      [&](std::vector<uint8_t>&& Bytes) {
        TClientCore::Post(C, [Pipe, B = std::move(Bytes)](TPipeClient& P) {
          if (!P.OnPipeMessage) return;
          TMemoryStream M;
          FillStream(M, B);
          RunEvent("OnPipeMessage", [&] { P.OnPipeMessage(&P, Pipe, M); });
        });
      },
      [&](uint32_t N) {
        TClientCore::Post(C, [Pipe, N](TPipeClient& P) {
          if (P.OnPipeSent) RunEvent("OnPipeSent", [&] { P.OnPipeSent(&P, Pipe, N); });
        });
      },
      MaxPipeMessageSize);
  close(Sock);
  Conn->Closed = true;
  // Ended here (E 0): not worth an error. The server closing is (109).
  if (E != 0 && E != PipeErrorNotConnected) {
    PipeLog(u"TPipeClientThread error " + Num(E) + u" on pipe #" + Num(int64_t(Pipe)));
    TClientCore::Post(C, [Pipe, E](TPipeClient& P) {
      if (P.OnPipeError) RunEvent("OnPipeError", [&] { P.OnPipeError(&P, Pipe, pcWorker, E); });
    });
  }
  // Posted after the error event, so a handler of that error still runs before ConnectionEnded
  // clears the connection.
  TClientCore::Post(C, [Pipe](TPipeClient& P) { TClientCore::Ended(P, Pipe); });
}

} // namespace

TPipeClient::TPipeClient() : FCore(std::make_shared<TClientCore>()) {
  RequireMainThread("Must be in main thread to create a TPipeClient.");
  FCore->Owner = this;
  RegisterPipeObject(this);
}

// Here the owner is detached before the joins, so whatever the thread posts while ending is
// dropped. Messages not yet sent are lost.
TPipeClient::~TPipeClient() {
  if (!IsCurrentThreadMain())
    PipeLog(u"Must be in main thread to destroy a TPipeClient (Pipe:" + FPipeName + u", Server:" +
            FServerName + u").");
  FDestroying = true;
  UnregisterPipeObject(this);
  FCore->Owner = nullptr;
  FCore->JoinAll();
  FConnected = false;
}

void TPipeClient::SetPipeName(const UnicodeString& Value) {
  if (FConnected) throw EPipeException(U("Cannot change property when client is connected!"));
  CheckPipeName(Value);
  FPipeName = Value;
}

void TPipeClient::SetServerName(const UnicodeString& Value) {
  if (FConnected) throw EPipeException(U("Cannot change property when client is connected!"));
  FServerName = Value;
}

// False means not connected, with the reason in the log; a negative wait raises. An existing
// connection is kept and gives true.
bool TPipeClient::Connect(int64_t WaitMs) {
  if (InConnect) return FConnected;
  if (WaitMs < 0) throw ERangeError(U("Range check error"));
  InConnect = true;
  // Clears InConnect on every way out, exceptions included; a flag left set would block later
  // attempts.
  struct TGuard {
    bool& F;
    ~TGuard() { F = false; }
  } Guard{InConnect};
  if (FConnected) return true;
  // These sockets reach only this machine, so a server name is accepted just when it is the own
  // host name, regardless of case.
  if (!FServerName.empty()) {
    char Host[256] = {};
    // One byte less than the buffer, so the last one stays zero even if a long name is cut without
    // a terminator.
    gethostname(Host, sizeof Host - 1);
    if (UpperCase(FServerName) != UpperCase(UTF8DecodeLenient(Host))) {
      PipeLog(u"TPipeClient.Connect: the pipes of " + FServerName + u" are not reachable here");
      return false;
    }
  }
  const std::string Name = UTF8Encode(FPipeName);
  FFullPipeName = UTF8DecodeLenient(PipeAddressText(Name));
  UnicodeString Why;
  // The wait is capped to the range of int: 3000000000 becomes 2147483647 instead of turning
  // negative.
  const int Fd = ConnectPipeSocket(Name, int(std::min<int64_t>(WaitMs, INT32_MAX)), Why);
  if (Fd < 0) {
    PipeLog(u"TPipeClient.Connect: " + Why);
    return false;
  }
  auto Conn = std::make_shared<TClientConn>();
  Conn->Pipe = NextPipeHandle();
  try {
    Conn->Thread = std::thread(ClientConnection, FCore, Conn, Fd);
  } catch (const std::exception& E) {
    close(Fd);
    PipeLog(u"TPipeClient.Connect: " + UTF8DecodeLenient(E.what()));
    return false;
  }
  // Set after the thread has started, which is early enough: its end is only posted, and the main
  // thread handles that after returning from here.
  FCore->Current = Conn;
  FPipe = Conn->Pipe;
  FConnected = true;
  return true;
}

// Ending a connection this way brings no OnPipeDisconnect. With CanWait the thread is joined here,
// and its later post finds nothing to do; without it the connection is retired and joined when
// that post arrives.
void TPipeClient::Disconnect(bool CanWait) {
  if (!FConnected) return;
  std::shared_ptr<TClientConn> Conn = std::move(FCore->Current);
  FCore->Current.reset();
  if (Conn) {
    Conn->Told = true;
    Conn->Kill.Set();
    if (CanWait) {
      Conn->Thread.join();
    } else {
      FCore->Retired.push_back(Conn);
    }
  }
  FPipe = INVALID_PIPE_HANDLE;
  FConnected = false;
}

// Runs in the main thread for each ended connection. A retired one is only joined, an unknown one
// was joined before, and the current one is cleared and reported, as it was not ended through
// Disconnect.
void TPipeClient::ConnectionEnded(TPipeHandle Pipe) {
  auto& R = FCore->Retired;
  for (size_t i = 0; i < R.size(); ++i)
    if (R[i]->Pipe == Pipe) {
      R[i]->Thread.join();
      R.erase(R.begin() + ptrdiff_t(i));
      return;
    }
  if (!FCore->Current || FCore->Current->Pipe != Pipe) return;
  FCore->Current->Thread.join();
  FCore->Current.reset();
  // Reset before the event, so the handler already sees the client as disconnected and may connect
  // again.
  FPipe = INVALID_PIPE_HANDLE;
  FConnected = false;
  if (!FDestroying && OnPipeDisconnect)
    RunEvent("OnPipeDisconnect", [&] { OnPipeDisconnect(this, Pipe); });
}

// Copies the data and queues it. True does not mean that the server has received it.
bool TPipeClient::Write(const void* Buffer, int64_t Count) {
  if (!FConnected || Count < 0 || Count > MaxPipeMessageSize) return false;
  FCore->Queue->Enqueue(std::make_unique<TPipeWrite>(Buffer, int32_t(Count)));
  return true;
}

// Waits in rounds of 50 ms, so MaxWaitSecs 2 allows 40. An empty queue may still leave one message
// on its way out.
void TPipeClient::WaitUntilWriteQueueEmpty(int32_t MaxWaitSecs) {
  for (int32_t Round = 0;; ++Round) {
    if (FCore->Queue->GetCount() == 0 || Round >= MaxWaitSecs * 20) return;
    ProcessMessages();
    SleepMs(50);
    // The messages processed above may have freed this client, so this is asked before any member
    // is used again.
    if (!IsPipeObjectValid(this)) return;
  }
}

// An open connection counts as busy even when nothing is queued.
bool TPipeClient::Busy() const {
  return FCore->Queue->GetCount() > 0 || (FCore->Current && !FCore->Current->Told);
}
