/*
 * Connects the engine's adapter interface to two kinds of protocol: built-in objects called
 * directly in C++, and plug-in libraries called through a table of C entry points. A TdmExternal
 * settles which kind it wraps when it is constructed, and its methods then branch on Internal. A
 * call into a plug-in leaves a per-thread note that the crash handler prints, while calls coming
 * back carry the adapter as Tag and pass through Guarded, so that no C++ exception enters the
 * plug-in. Failure texts are sorted by their words into kinds the engine knows, with the session's
 * passwords masked once FTPSetParameters has collected them. RegisterExternalSide supplies the
 * factory for these adapters and the capabilities known before a connection.
 */
#include "DozeRAR_External.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "DozeRARTraverser.h"
#include "../external/ExternalProtocol.h"
#include "LogWords.h"
#include "OrbProtocol.h"
#include "PluginCallGuard.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVUtilsConfig.h"
#include "QVWideStrings.h"
#include "QVGlobal.h"
#include "RemoteSideRegistration.h"
#include "SideRegistry.h"

namespace {

// The function-local static exists from the first use on, whatever order the program's other
// statics start in. It begins empty, and the TdmExternal constructor tests for that before it
// calls the maker.
TInternalProtocolMaker& InternalMaker() {
  static TInternalProtocolMaker M;
  return M;
}

// ---- the crash note ----

thread_local const char* InPluginName = nullptr;
// Both notes are per thread: a memory fault is delivered on the thread that caused it, so OnCrash
// reads the call of that very thread and not one running elsewhere.
thread_local const char* InPluginEntry = nullptr;
// A signal's place in this list is also its index in PreviousActions. InstallCrashNote and OnCrash
// both rely on the two running in step.
constexpr int CrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction PreviousActions[std::size(CrashSignals)];
std::once_flag CrashNoteOnce;

// Runs inside a signal handler, where stdio and memory allocation are not allowed, so it uses
// write() directly. One write may take only a part, hence the loop; an error ends it silently, as
// nobody could be told.
void WriteAll(const char* S) {
  size_t N = std::strlen(S);
  while (N > 0) {
    const ssize_t W = write(STDERR_FILENO, S, N);
    if (W <= 0) return;
    S += W;
    N -= size_t(W);
  }
}

// Prints the note only when this thread is inside a plug-in call. In either case it puts the
// earlier action back, so a crash of the program's own code ends as it would have without this
// handler.
void OnCrash(int Sig) {
  if (InPluginName) {
    char Num[16];
    int I = int(sizeof Num) - 1;
    Num[I] = 0;
    int V = Sig;
    do {
      Num[--I] = char('0' + V % 10);
      V /= 10;
    } while (V > 0 && I > 0);
    WriteAll("\nProtocol plug-in ");
    WriteAll(InPluginName);
    WriteAll(" crashed in ");
    WriteAll(InPluginEntry ? InPluginEntry : "?");
    WriteAll(" (signal ");
    WriteAll(Num + I);
    WriteAll("); the run did not finish.\n");
  }
  // The handler that was there before (the default: the process ends with
  // the signal) takes the signal when it comes again on return.
  for (size_t K = 0; K < std::size(CrashSignals); ++K)
    if (CrashSignals[K] == Sig) sigaction(Sig, &PreviousActions[K], nullptr);
}

// Once per process and no more: a second sigaction would save OnCrash itself as the previous
// action, and OnCrash would then restore itself and meet the same fault again without end.
void InstallCrashNote() {
  std::call_once(CrashNoteOnce, [] {
    for (size_t K = 0; K < std::size(CrashSignals); ++K) {
      struct sigaction A {};
      A.sa_handler = OnCrash;
      sigemptyset(&A.sa_mask);
      A.sa_flags = SA_NODEFER;
      sigaction(CrashSignals[K], &A, &PreviousActions[K]);
    }
  });
}

// ---- the folder locks of EnterFolderUsage ----

std::mutex FolderLocksLock;
// One condition variable serves the waiters of all folders, so a waiter that wakes has to look up
// its own path again.
std::condition_variable FolderLocksFree;
// From path to holding thread and nesting depth. An entry exists only while its depth is at least
// 1, and FolderLocksLock guards the map. Paths are compared exactly as given, so two spellings of
// one folder are two locks.
std::map<UnicodeString, std::pair<std::thread::id, int>> FolderLocks;

// The Tag must be the TdmExternal pointer itself, as the constructor passes it to
// CreateProtocolClass. A pointer to one of its base classes, turned into void*, might hold another
// address and would be cast back wrongly.
TdmExternal* AdapterOf(void* Tag) {
  return static_cast<TdmExternal*>(Tag);
}

// The common frame of the callbacks a plug-in makes. A null Tag, as the capability question in
// RegisterExternalSide uses, gives Default without running Body, and so does any exception.
// Default must therefore be an answer the plug-in can go on with.
template <class T, class F> T Guarded(void* Tag, T Default, const char* Where, F&& Body) {
  Checkpoint(ShortString(std::string("cb ") + Where));
  if (!Tag) return Default;
  try {
    T R = Body(AdapterOf(Tag));
    Checkpoint(ShortString(std::string("cb done ") + Where));
    return R;
  } catch (const std::exception& X) {
    // An exception's text may quote a URL or a log-in, so it is masked before it reaches the log.
    // With no run log open on this thread the plug-in still gets Default and the text is dropped.
    if (ThreadRunLogOpen())
      ThreadLogLine(TimeStamp() + u" Exception in the protocol callback " + UTF8ToWide(Where) +
                    u": " + AdapterOf(Tag)->Masked(ExceptionMessage(X)));
    return Default;
  } catch (...) {
    return Default;
  }
}

void CbStatus(void* Tag, const char16_t* Text, QVBool ForLogFile, QVBool CanProcess) {
  Guarded<int>(Tag, 0, "NotifyStatus", [&](TdmExternal* A) {
    A->HostStatus(Text ? UnicodeString(Text) : UnicodeString(), ForLogFile != 0, CanProcess != 0);
    return 0;
  });
}
void CbWork(void* Tag, int64_t Count, int64_t From, QVBool CanProcess) {
  Guarded<int>(Tag, 0, "NotifyWork", [&](TdmExternal* A) {
    A->NotifyFTPWork(Count, From, CanProcess != 0);
    return 0;
  });
}
void CbWorkBegin(void* Tag, int64_t At, QVBool CanProcess) {
  Guarded<int>(Tag, 0, "NotifyWorkBegin", [&](TdmExternal* A) {
    A->NotifyFTPWorkBegin(At, CanProcess != 0);
    return 0;
  });
}
// The fallback is 0, "go on": a failure while asking does not stop a transfer by itself.
QVBool CbEnquireAbort(void* Tag) {
  return Guarded<QVBool>(Tag, 0, "EnquireAbort",
                         [](TdmExternal* A) { return QVBool(A->HostEnquireAbort() ? 1 : 0); });
}
// Runs are unattended here: the default answers.
QVBool CbGetDecision(void* Tag, const char16_t*, QVBool Default, QVBool, int32_t) {
  return Guarded<QVBool>(Tag, 0, "GetDecision", [&](TdmExternal*) { return Default; });
}
int32_t CbChoose(void* Tag, const char16_t*, const char16_t* const*, int32_t, int32_t Default,
                 QVBool, QVBool) {
  return Guarded<int32_t>(Tag, Default, "Choose", [](TdmExternal*) { return int32_t(-1); });
}
// The text is masked before it is kept, so whatever reads LastErrorMsg later never sees the
// password.
void CbSetErrorMsg(void* Tag, const char16_t* Msg) {
  Guarded<int>(Tag, 0, "SetErrorMsg", [&](TdmExternal* A) {
    A->LastErrorMsg = A->Masked(Msg ? UnicodeString(Msg) : UnicodeString());
    return 0;
  });
}
void CbProcessMessages() {}
void* CbGetJobData(void* Tag) {
  return Guarded<void*>(Tag, nullptr, "GetOurJobData",
                        [](TdmExternal* A) { return A->OurJobData(); });
}
void CbSetJobData(void* Tag, void* Data) {
  Guarded<int>(Tag, 0, "SetOurJobData", [&](TdmExternal* A) {
    A->SetOurJobData(Data);
    return 0;
  });
}
// The engine filters by the profile's selection itself: a folder the
// plug-in asks about may be selected, and skipping it would lose files.
QVBool CbFolderSelected(void* Tag, const char16_t*) {
  return Guarded<QVBool>(Tag, 1, "FolderSelected", [](TdmExternal*) { return QVBool(1); });
}
// Waits until this thread holds the folder. The callback returns nothing, so the outcome travels
// in ThreadFolderUsageRefused, which is set first and cleared only at the two places where the
// folder is held. A thread may enter the same folder repeatedly: two entries make the depth 2 and
// need two calls of CbLeaveFolder.
void CbEnterFolder(void* Tag, const char16_t* Path) {
  Guarded<int>(Tag, 0, "EnterFolderUsage", [&](TdmExternal* A) {
    // Any way out before the folder is held leaves the caller refused.
    ThreadFolderUsageRefused = true;
    const UnicodeString P = Path ? UnicodeString(Path) : UnicodeString();
    std::unique_lock<std::mutex> L(FolderLocksLock);
    for (;;) {
      // Looked up anew in each round, because the wait releases the mutex and the holder may have
      // erased the entry meanwhile, which would leave an older iterator dangling.
      auto It = FolderLocks.find(P);
      if (It == FolderLocks.end()) {
        FolderLocks[P] = {std::this_thread::get_id(), 1};
        ThreadFolderUsageRefused = false;
        return 0;
      }
      if (It->second.first == std::this_thread::get_id()) {
        ++It->second.second;
        ThreadFolderUsageRefused = false;
        return 0;
      }
      // Bounded steps: a stop of the run ends the wait.
      FolderLocksFree.wait_for(L, std::chrono::milliseconds(100));
      // This throw ends in Guarded and not in the plug-in. On the way the mutex is released, and
      // ThreadFolderUsageRefused stays true, so the caller can see that the folder is not held.
      if (A->HostEnquireAbort()) throw EQVFTPCanceled(u"Operation abgebrochen");
    }
  });
}
void CbLeaveFolder(void* Tag, const char16_t* Path) {
  Guarded<int>(Tag, 0, "LeaveFolderUsage", [&](TdmExternal*) {
    const UnicodeString P = Path ? UnicodeString(Path) : UnicodeString();
    std::lock_guard<std::mutex> L(FolderLocksLock);
    auto It = FolderLocks.find(P);
    // The order of the tests matters: the depth is lowered only after the entry is found and
    // belongs to this thread. A leave without an enter, or one from another thread, changes
    // nothing. From depth 2 the first leave gives 1 and keeps the entry, the second gives 0 and
    // removes it.
    if (It != FolderLocks.end() && It->second.first == std::this_thread::get_id() &&
        --It->second.second == 0) {
      FolderLocks.erase(It);
      // All waiters are woken, since they may be waiting for different folders; waking a single
      // one could pick a thread whose folder is still held.
      FolderLocksFree.notify_all();
    }
    return 0;
  });
}

// ---- host streams ----

int64_t StreamRead(void* H, void* Buf, int64_t N) {
  try {
    auto* S = static_cast<TStream*>(H);
    int64_t Done = 0;
    while (Done < N) {
      // TStream counts in 32 bits, the interface in 64, so the work goes in steps of at most 1
      // MiB. A request for 2,500,000 bytes becomes 1,048,576 twice and then 402,848.
      const int32_t Step = int32_t(std::min<int64_t>(N - Done, 1 << 20));
      const int32_t Got = S->Read(static_cast<char*>(Buf) + Done, Step);
      if (Got < 0) return -1;
      // Zero is the end of the data and no error: the plug-in gets the bytes read so far, fewer
      // than it asked for. An error gives -1 even when earlier steps had delivered something.
      if (Got == 0) break;
      Done += Got;
    }
    return Done;
  } catch (...) {
    return -1;
  }
}
// Answers N or -1, never a partial count. Unlike in StreamRead, a step of zero bytes is a failure
// here, because repeating it would never bring the loop to its end.
int64_t StreamWrite(void* H, const void* Buf, int64_t N) {
  try {
    auto* S = static_cast<TStream*>(H);
    int64_t Done = 0;
    while (Done < N) {
      const int32_t Step = int32_t(std::min<int64_t>(N - Done, 1 << 20));
      const int32_t Put = S->Write(static_cast<const char*>(Buf) + Done, Step);
      if (Put <= 0) return -1;
      Done += Put;
    }
    return Done;
  } catch (...) {
    return -1;
  }
}
int64_t StreamSeek(void* H, int64_t Off, int32_t Origin) {
  try {
    // The range is checked before the cast, so a number from the plug-in that names no origin
    // never becomes a TSeekOrigin.
    if (Origin < 0 || Origin > 2) return -1;
    return static_cast<TStream*>(H)->Seek(Off, TSeekOrigin(Origin));
  } catch (...) {
    return -1;
  }
}
int64_t StreamSize(void* H) {
  try {
    return static_cast<TStream*>(H)->Size();
  } catch (...) {
    return -1;
  }
}
// The result only borrows the stream. FTPGet and FTPPut build it as a local for one call, so a
// plug-in may not keep it after its entry returns.
QVExtStream HostStream(TStream* S) {
  return {S, StreamRead, StreamWrite, StreamSeek, StreamSize};
}

// The side's settings as the interface lays them out.
QVExtFTPSettings Packed(const TFTPSettings& S) {
  QVExtFTPSettings P;
  // Clearing the whole struct makes every pointer that is not filled in below null and leaves no
  // stray bytes in the padding that the plug-in could read.
  std::memset(&P, 0, sizeof P);
  P.FTPSettingsVersion = S.FTPSettingsVersion;
  P.PassiveMode = S.PassiveMode;
  P.ASCIIMode = S.ASCIIMode;
  P.FTPCanRenameFolders = S.FTPCanRenameFolders;
  P.AbsolutePath = S.AbsolutePath;
  P.FTPSetTimestamp = S.FTPSetTimestamp;
  P.FTPMethod = S.FTPMethod;
  P.FTPCommandNumber = S.FTPCommandNumber;
  P.SSHAuth = S.SSHAuth;
  P.FTPFlags = S.FTPFlags;
  P.FTPPort = S.FTPPort;
  P.ProxyType = S.ProxyType;
  P.ProxyPort = S.ProxyPort;
  P.ServerRotateNumber = S.ServerRotateNumber;
  P.UsingReplacementServer = S.UsingReplacementServer;
  // The text pointers lead into the strings of S and are not copies, so S must outlive the packed
  // struct and stay unchanged while it is used. With no proxy type they stay null, even if S still
  // holds old proxy data.
  if (S.ProxyType > 0) {
    P.pProxyHost = S.sProxyHost.c_str();
    P.pProxyUser = S.sProxyUser.c_str();
    P.pProxyPassword = S.sProxyPassword.c_str();
  }
  P.SecurityMode = S.SecurityMode;
  P.NewSSLVersion = S.NewSSLVersion;
  P.SSLAuthCmd = S.SSLAuthCmd;
  P.CacheControlSeconds = S.CacheControlSeconds;
  P.ListingTimezoneOffsetMinutes = S.ListingTimezoneOffsetMinutes;
  P.SettingTimezoneOffsetMinutes = S.SettingTimezoneOffsetMinutes;
  P.LastTimezoneDetectedAt = S.LastTimezoneDetectedAt;
  // The password goes along only with a named certificate; without a name both pointers stay null.
  if (!S.sCertificateName.empty()) {
    P.pCertificateName = S.sCertificateName.c_str();
    P.pCertificatePassword = S.sCertificatePassword.c_str();
  }
  P.StorageClass = S.StorageClass;
  P.NeedRavelmarkForTimestamps = S.NeedRavelmarkForTimestamps;
  P.AuthRetries = S.AuthRetries;
  return P;
}

} // namespace

namespace {

// The kind a protocol's failure text tells, as a server's reply does.
std::optional<std::pair<TSideErrorKind, int64_t>> FailureKindOf(const UnicodeString& Msg) {
  // The word lists are in capitals and matched anywhere in the text, so the message is raised to
  // capitals once and its spelling does not matter.
  const UnicodeString U = UpperCase(Msg);
  auto Has = [&](std::initializer_list<const char16_t*> Words) {
    for (const char16_t* W : Words)
      if (U.find(W) != UnicodeString::npos) return true;
    return false;
  };
  // A sign-in that failed or found no one at the browser: a retry would
  // start another and wait for no one, as a refused log-in would.
  if (Has({u"CLOUD AUTHENTICATION FAILED", u"CLOUD AUTHENTICATION TIMED OUT"}))
    return std::pair(TSideErrorKind::Refused, int64_t(1326));
  // Services say a full store with 403 too: its reason goes first. A bare
  // "quota" may be a rate limit, which a 403 refusal describes better.
  if (Has({u"DISK FULL", u"NO SPACE", u"INSUFFICIENT_SPACE", u"INSUFFICIENT SPACE",
           u"INSUFFICIENT STORAGE", u"INSUFFICIENT_STORAGE", u"STORAGEQUOTAEXCEEDED",
           u"STORAGE QUOTA", u"QUOTALIMITREACHED", u"STORAGE_CAP_EXCEEDED", u"ERROR 507"}))
    return std::pair(TSideErrorKind::Full, int64_t(112));
  if (Has({u"DENIED", u"FORBIDDEN", u"NOT PERMITTED", u"ERROR 403"}))
    return std::pair(TSideErrorKind::Refused, int64_t(5));
  // Reached only when no refusal word matched. "Error 403: storageQuotaExceeded" was already taken
  // as full, "Error 403: user quota exceeded" was already taken as refused, and a plain "quota
  // exceeded" becomes full here.
  if (Has({u"QUOTA"})) return std::pair(TSideErrorKind::Full, int64_t(112));
  if (Has({u"NO SUCH FILE", u"DOESNOTEXIST", u"NOT FOUND", u"DOES NOT EXIST", u"ERROR 404",
           u"CANNOT FIND"}))
    return std::pair(TSideErrorKind::NotFound, int64_t(2));
  // No known word: the callers then leave the failure a general one and do not guess a kind for
  // it.
  return std::nullopt;
}

} // namespace

// Never returns. It raises an ESideError when the words tell a kind and a plain EQVFTPError
// otherwise, with the text unchanged, so the caller has to mask it first, as Fail does.
void RaisePluginFailure(const UnicodeString& Msg) {
  // The plug-in's words tell the kind: a missing path is no failure to
  // retry, and a refusal is never "nothing there".
  if (const auto K = FailureKindOf(Msg)) throw ESideError(K->first, Msg, K->second);
  throw EQVFTPError(Msg);
}

// Starts from the capabilities passed in, switches off what this adapter does not offer, and fills
// in the three answers the protocol gave. Fields not named here, such as CaseSensitive and
// DeleteFolders, pass through, so the callers set those themselves afterwards.
TSideCapabilities ExternalCapabilities(TSideCapabilities C, bool Hashes, int32_t Rename,
                                       TCanSetTimestamp Times) {
  C.Local = false;
  C.ServiceListing = false;
  C.Resume = false;
  C.SliceUpdates = false;
  C.RangedReads = false;
  C.ParallelListing = false;
  C.TimePrecision = 10'000'000;
  C.Hashes = Hashes;
  // Only the four lowest bits count: 1 and 2 for files, 4 and 8 for folders. Anything higher in a
  // plug-in's answer is cut off.
  C.Rename = TRenameAbilities::FromBits(uint32_t(Rename) & 15);
  C.SetFileTimes = Times;
  return C;
}

// ---- guard and callbacks ----

TPluginCallGuard::TPluginCallGuard(const TFTPDLLInfoClass& E, const char* Entry)
    : PrevName(InPluginName), PrevEntry(InPluginEntry) {
  // The name is borrowed and not copied, so the entry must outlive the guard. The note set before
  // is kept, because calls can nest: a plug-in calls back into the host, and the host may call an
  // entry again.
  InPluginName = E.DLLNameText.c_str();
  InPluginEntry = Entry;
}

// Also runs when an exception passes through. Without the restore, a later crash of the program's
// own code on this thread would be blamed on the plug-in.
TPluginCallGuard::~TPluginCallGuard() {
  InPluginName = PrevName;
  InPluginEntry = PrevEntry;
}

const TExternalCallbacks& HostCallbacks() {
  // The initialiser is positional: the functions must stand in the order in which
  // TExternalCallbacks declares its fields.
  static const TExternalCallbacks C{
      CbStatus,         CbWork,        CbWorkBegin,       CbEnquireAbort, CbGetDecision,
      CbChoose,         CbSetErrorMsg, CbProcessMessages, CbGetJobData,   CbSetJobData,
      CbFolderSelected, CbEnterFolder, CbLeaveFolder};
  return C;
}

// The crash note is installed before the first call, so that a crash inside SetCallbacks itself is
// already reported with the library's name. The address of the global settings goes along, so the
// plug-in refers to the host's object.
void InstallPluginCallbacks(const TFTPDLLInfoClass& E) {
  InstallCrashNote();
  const TExternalCallbacks& C = HostCallbacks();
  TPluginCallGuard G(E, "SetCallbacks");
  E.E.SetCallbacks(C.NotifyStatus, C.NotifyWork, C.NotifyWorkBegin, C.EnquireAbort, C.GetDecision,
                   C.Choose, C.SetErrorMsg, C.ProcessMessages, &ProtocolGlobalSettings(),
                   C.GetOurJobData, C.SetOurJobData, C.FolderSelected, C.EnterFolderUsage,
                   C.LeaveFolderUsage);
}

// Has to run before the first adapter of a built-in protocol is made; until then the TdmExternal
// constructor reports such a protocol as not available.
void SetInternalProtocolMaker(TInternalProtocolMaker Maker) {
  InternalMaker() = std::move(Maker);
}

// ---- the adapter ----

#define QV_CALL(Entry, ...)                                                                        \
  ([&] {                                                                                           \
    TPluginCallGuard G_(*DLLInfo, #Entry);                                                         \
    return E().Entry(__VA_ARGS__);                                                                 \
  }())

// Cache databases of built-in objects: the adapters alive, so that a Tag
// is only taken for one when it is one.
namespace {
std::mutex LiveAdaptersLock;
// Holds bare addresses and is used only under LiveAdaptersLock. The constructor adds an adapter
// and the destructor takes it out.
std::set<const void*>& LiveAdapters() {
  static std::set<const void*> S;
  return S;
}
} // namespace

// The Tag is compared as an address before anything is read through it, since it may be no adapter
// at all. The lock is held until the hook has been copied, and the destructor needs the same lock
// to leave the set, so the adapter cannot go away in between. An empty function means there is no
// opener.
std::function<tSyncDatabase*(const UnicodeString& Name)> RunStorageDBOpenerOf(void* Tag) {
  std::lock_guard<std::mutex> L(LiveAdaptersLock);
  if (!Tag || !LiveAdapters().count(Tag)) return {};
  auto* T = dynamic_cast<tQVFTPFolderTraverse*>(static_cast<TdmExternal*>(Tag)->TheFTPTraverser);
  return T ? T->RunHooks.OpenStorageDB : nullptr;
}

// The adapter enters the live set before the protocol object is created, because it hands itself
// out as Tag during that creation and has to be recognised from then on. Internal is settled here,
// and exactly one of Builtin and pc is used afterwards.
TdmExternal::TdmExternal(TFTPDLLInfoClass& Entry, bool RunningUnattended) : DLLInfo(&Entry) {
  {
    std::lock_guard<std::mutex> L(LiveAdaptersLock);
    LiveAdapters().insert(this);
  }
  FClass = Entry.InternalClass;
  Internal = FClass != nullptr;
  if (Internal) {
    InitInternalProtocolCallbacks();
    if (!InternalMaker())
      throw EQVFTPError(u"Protocol " + UTF8ToWide(Entry.ProtocolName) +
                        u" is not available in this build.");
    Builtin.reset(InternalMaker()(this, *FClass, RunningUnattended));
  } else {
    if (!Entry.Handle) throw EQVFTPError(u"Protocol library " + Entry.DLLName + u" is not loaded.");
    // The guard inside QV_CALL ends together with the entry, so Fail runs outside it and notes its
    // own call of GetExceptionText.
    pc = QV_CALL(CreateProtocolClass, this, QVBool(IsMainThread ? 1 : 0));
    if (!pc) Fail("CreateProtocolClass");
  }
}

// Leaves the live set first, so that RunStorageDBOpenerOf stops accepting this address before
// anything is taken apart.
TdmExternal::~TdmExternal() {
  {
    std::lock_guard<std::mutex> L(LiveAdaptersLock);
    LiveAdapters().erase(this);
  }
  if (Internal) {
    // The built-in object holds a pointer to this adapter's FTPSettings, so it has to go while the
    // members are still there.
    Builtin.reset();
  } else if (pc) {
    // Stays false both when the entry answers 0 and when the call throws, so the two ways of
    // failing share the log line below.
    bool Freed = false;
    try {
      Freed = QV_CALL(FreeProtocolClass, pc) != 0;
    } catch (...) {
    }
    pc = nullptr;
    // Nothing may leave a destructor: a refusal goes to the log.
    if (!Freed && ThreadRunLogOpen()) {
      // Fail cannot be used here because it always throws; the plug-in's text is fetched directly
      // under a guard of its own.
      const char16_t* T = nullptr;
      {
        TPluginCallGuard G(*DLLInfo, "GetExceptionText");
        T = E().GetExceptionText();
      }
      ThreadLogLine(TimeStamp() + u" " + DLLInfo->DLLName + u" FreeProtocolClass: " +
                    Masked(T ? UnicodeString(T) : UnicodeString()));
    }
  }
  // No later adapter of the job may find a pointer into a freed session.
  if (auto* T = dynamic_cast<tQVFTPFolderTraverse*>(TheFTPTraverser);
      T && T->RunHooks.SideJobData) {
    // The slot belongs to the side of the job and may hold data from another adapter. It is
    // cleared only when this adapter put the pointer there; otherwise a session still in use would
    // lose its data.
    TSideJobData* S = T->RunHooks.SideJobData(T->isRightSideInJob);
    if (S->OwnedBy == this) *S = TSideJobData{};
  }
  JobData = nullptr;
}

// Works on the UTF-8 form, because the secrets are kept as bytes. Each occurrence of each secret
// becomes eight asterisks, whatever its length, so the mask does not tell how long the password
// is.
UnicodeString TdmExternal::Masked(const UnicodeString& Text) const {
  std::string S = WideToUTF8(Text);
  for (const AnsiString& Secret : Secrets) {
    // An empty secret would be found at every position, and the loop below would go on inserting
    // asterisks without end.
    if (Secret.empty()) continue;
    // The search goes on behind the eight asterisks just written. With the secret "abc",
    // "x=abc&y=abc" is hit at 2, then searched from 10 and hit at 13. Starting again at P would
    // never finish for a secret that consists of asterisks.
    for (size_t P = S.find(Secret); P != std::string::npos; P = S.find(Secret, P + 8))
      S.replace(P, Secret.size(), "********");
  }
  return UTF8ToWide(S);
}

// Runs a call into the built-in object and gives its failures the kinds that RaisePluginFailure
// gives a plug-in's. The order of the handlers matters: errors already sorted and a stop by the
// user pass through untouched before the general handler could reread their text.
template <class F> auto TdmExternal::Builtin_(F&& Call) -> decltype(Call()) {
  try {
    return Call();
  } catch (const ESideError&) {
    throw;
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const EFolderDoesNotExist& X) {
    // The engine takes such a folder as missing, never as a failure.
    throw ESideError::FolderNotFound(Masked(ExceptionMessage(X)));
  } catch (const std::exception& X) {
    // The kind is taken from the unmasked text, so that a secret which happens to be part of a
    // telling word cannot hide it; the mask goes on only for the message passed up. A text without
    // a known word keeps its original exception type.
    const UnicodeString Msg = ExceptionMessage(X);
    if (const auto K = FailureKindOf(Msg)) throw ESideError(K->first, Masked(Msg), K->second);
    throw;
  }
}

// When the run offers a slot per side, adapters of the same side share one pointer through it, so
// a later one finds the session an earlier one set up. Without a run the pointer stays in this
// adapter alone.
void* TdmExternal::OurJobData() {
  auto* T = dynamic_cast<tQVFTPFolderTraverse*>(TheFTPTraverser);
  if (T && T->RunHooks.SideJobData) return T->RunHooks.SideJobData(T->isRightSideInJob)->Data;
  return JobData;
}

void TdmExternal::SetOurJobData(void* Data) {
  auto* T = dynamic_cast<tQVFTPFolderTraverse*>(TheFTPTraverser);
  if (T && T->RunHooks.SideJobData) {
    TSideJobData* S = T->RunHooks.SideJobData(T->isRightSideInJob);
    // Ownership moves only with a new pointer. If adapter A stores a session and B stores the same
    // pointer again, A remains the owner, and the slot is emptied when A is destroyed.
    if (S->Data != Data) {
      S->Data = Data;
      S->OwnedBy = this;
    }
    return;
  }
  JobData = Data;
}

// Always throws. Callers rely on that and use the result they have just tested, such as the
// listing pointer, without another check behind it.
void TdmExternal::Fail(const char* Entry) {
  // A plug-in that stopped because the run asked it to fails as a stop.
  if (EnquireAbort()) throw EQVFTPCanceled(u"Operation abgebrochen");
  const char16_t* T = nullptr;
  {
    TPluginCallGuard G(*DLLInfo, "GetExceptionText");
    T = E().GetExceptionText();
  }
  // A null or empty text from the plug-in is replaced by the entry's name, as in "FTPDelete
  // failed", so the message is never blank.
  UnicodeString Msg = T && *T ? UnicodeString(T) : UTF8ToWide(Entry) + u" failed";
  Msg = Masked(Msg);
  RaisePluginFailure(Msg);
}

// Lines meant for the log file go to this thread's run log and are dropped when none is open; the
// others become status messages. Both are masked, as a plug-in may well print its log-in.
void TdmExternal::HostStatus(const UnicodeString& Text, bool ForLogFile, bool CanProcessMessages) {
  const UnicodeString M = Masked(Text);
  if (ForLogFile) {
    if (ThreadRunLogOpen()) ThreadLogLine(M);
  } else {
    NotifyFTPStatus(M, CanProcessMessages);
  }
}

bool TdmExternal::HostEnquireAbort() {
  return EnquireAbort();
}

// Gives the reason to refuse a listed name, or an empty string when it finds none. A slash is
// accepted only in a recursive listing, where names are paths: "a/b" is refused otherwise.
// "a/../b" is refused in both cases, in a recursive listing at its second step.
UnicodeString TdmExternal::WhyUnsafe(const AnsiString& Name, bool Recursive) const {
  if (Name.empty()) return u"an empty name";
  if (Name[0] == '/' || Name[0] == '\\') return u"an absolute path";
  if (!Recursive && Name.find('/') != AnsiString::npos) return u"a name with a folder in it";
  // A name is bytes ("a\\b" is one name here), but a step "." or ".."
  // counts whichever delimiter a reader takes.
  size_t B = 0;
  for (;;) {
    const size_t E = Name.find_first_of(Recursive ? "/\\" : "\\", B);
    const AnsiString Step = Name.substr(B, E == AnsiString::npos ? AnsiString::npos : E - B);
    if (Step == "." || Step == "..") return u"a path that leads out of its folder";
    // Only a slash makes an empty step an error, since a backslash may be part of a name. "a//b"
    // fails at its second slash, and "a/" fails at the end, where the last step is empty and the
    // name ends in a slash.
    if (Step.empty() && (E == AnsiString::npos ? Name.back() == '/' : Name[E] == '/'))
      return u"a path with an empty step";
    if (E == AnsiString::npos) break;
    B = E + 1;
  }
  return UnicodeString();
}

void TdmExternal::FTPChangeDir(const AnsiString& AFolder) {
  if (Internal) return Builtin_([&] { Builtin->FTPChangeDir(AFolder); });
  if (QV_CALL(FTPChangeDir, pc, AFolder.c_str())) {
    // Remembered only after the plug-in has accepted it, so a refused change leaves FTPCurrentDir
    // as it was, and with it the folder the next listing is filed under.
    FTPCurrentDir = AFolder;
    return;
  }
  try {
    Fail("FTPChangeDir");
  } catch (const EQVFTPError& X) {
    // The engine takes such a folder as missing, never as a failure.
    if (ExceptionMessage(X).find(u"DoesNotExist") != UnicodeString::npos)
      throw ESideError::FolderNotFound(ExceptionMessage(X));
    throw;
  }
}

// Both branches end alike: a fresh DirectoryListing, a higher ListingGeneration, and a report of
// the names left out. What was listed is copied, so the result does not depend on the protocol's
// own list, which its next call may replace.
void TdmExternal::FTPListDirectory(const AnsiString& ASpecifier, uint32_t Attr, bool ADetails,
                                   bool SaveResponseToLog, bool PrepareRecursive, bool) {
  if (Internal) {
    Builtin_([&] {
      Builtin->FTPListDirectory(ASpecifier, Attr, ADetails, SaveResponseToLog, PrepareRecursive);
    });
    TQVFTPListItems* L = Builtin->FTPDirectoryListing();
    // The copy keeps each file's checksum: the engine compares by it.
    DirectoryListing = std::make_unique<TQVFTPListItems>(
        [](TQVFTPListItems* C) -> TQVFTPListItem* { return new TQVFTPListItemWithMD5(C); });
    // The names are gathered first and reported after the new listing is in place, so PassOver
    // does not run while the loop is still filling it.
    std::vector<std::pair<AnsiString, bool>> Refused;
    if (L)
      for (int32_t I = 0; I < L->Count(); ++I) {
        TQVFTPListItem* From = L->GetItems(I);
        const AnsiString Name = From->UTF8FileName();
        // A service may hold names no folder here can: they are named, as a
        // plug-in's are, never left out unseen.
        if (Name.empty() || Name == "." || Name == "..") {
          Refused.emplace_back(Name, From->ItemType() == ditDirectory);
          continue;
        }
        TQVFTPListItem* To = DirectoryListing->Add();
        To->Assign(From);
        To->SetNameHeldTwice(From->NameHeldTwice());
        // The source item may be of the plain type, so its cast is tested. The copy needs no test,
        // because the maker given to this list creates only TQVFTPListItemWithMD5 items.
        if (const auto* M = dynamic_cast<const TQVFTPListItemWithMD5*>(From)) {
          static_cast<TQVFTPListItemWithMD5*>(To)->MD5 = M->MD5;
          static_cast<TQVFTPListItemWithMD5*>(To)->Unvouched = M->Unvouched;
        }
      }
    ++ListingGeneration;
    PassOverRefused(Refused, Builtin->FTPCurrentDirUTF8, u"the service listed ", false);
    if (auto* Link = dynamic_cast<TCloudProtocolLink*>(Builtin.get()))
      for (const auto& [Path, Why] : Link->TakePassedOver()) {
        if (ThreadRunLogOpen())
          ThreadLogLine(TimeStamp() + u" Refused: " + Why + u": " + Masked(UTF8ToWide(Path)));
        PassOver(Path, false, Why);
      }
    return;
  }
  if (!QV_CALL(FTPListDirectory, pc, ASpecifier.c_str(), Attr, ADetails, SaveResponseToLog,
               PrepareRecursive))
    Fail("FTPListDirectory");
  const QVExtListing* L = QV_CALL(FTPDirectoryListing, pc);
  if (!L) Fail("FTPDirectoryListing");
  // Decides whether a slash in a name is a path below the folder or a reason to refuse it, so it
  // must be known before the loop looks at the first name.
  const bool Recursive = QV_CALL(FTPListingIsRecursive, pc) != 0;
  // Built aside and moved into place when complete, so an exception halfway leaves the previous
  // listing whole.
  auto New = std::make_unique<TQVFTPListItems>();
  const UnicodeString Folder = L->DirectoryName ? UnicodeString(L->DirectoryName) : UnicodeString();
  std::vector<std::pair<AnsiString, bool>> Refused;
  // A count that comes with a null array gives an empty listing instead of a read through the null
  // pointer.
  for (int32_t I = 0; I < L->Count && L->Items; ++I) {
    const QVExtListItem& It = L->Items[I];
    const AnsiString Name = It.Name ? AnsiString(It.Name) : AnsiString();
    const bool IsFolder = It.Kind == 1;
    if (!WhyUnsafe(Name, Recursive).empty()) {
      Refused.emplace_back(Name, IsFolder);
      continue;
    }
    TQVFTPListItem* Item = New->Add();
    Item->SetUTF8FileName(Name);
    Item->SetItemType(IsFolder ? ditDirectory : ditFile);
    Item->SetSize(It.Size);
    // Flag 1 says the size is known, 2 that the time is known, 4 that the time is UTC. Flags of 3
    // mean both values are there but the time is not UTC; 7 adds that.
    Item->SetSizeAvail((It.Flags & 1) != 0);
    Item->SetModifiedDate(It.Modified);
    Item->SetModifiedAvail((It.Flags & 2) != 0);
    Item->SetTimeIsUtc((It.Flags & 4) != 0);
    Item->SetListedTimeOfDay((It.Flags & 2) != 0);
  }
  DirectoryListing = std::move(New);
  ++ListingGeneration;
  // The listing belongs to the folder that was current when it was made, and FTPCurrentDir may
  // change before the listing is used.
  DirListingBase = FTPCurrentDir;
  PassOverRefused(Refused, FTPCurrentDir, u"the protocol plug-in " + DLLInfo->DLLName + u" listed ",
                  Recursive);
}

void TdmExternal::PassOverRefused(const std::vector<std::pair<AnsiString, bool>>& Refused,
                                  const AnsiString& Folder, const UnicodeString& Lister,
                                  bool Recursive) {
  // What a side lists that leads out of its folder is never used: the run
  // names it and goes on.
  for (const auto& [Name, IsFolder] : Refused) {
    // The reason is worked out again here, so Recursive must be the value the name was refused
    // with; with another one WhyUnsafe could find nothing and the reason would be missing.
    const UnicodeString Why = Lister + WhyUnsafe(Name, Recursive);
    if (ThreadRunLogOpen())
      ThreadLogLine(TimeStamp() + u" Refused: " + Why + u": " + Masked(UTF8ToWide(Name)));
    // A slash is added only where one is needed: "/a" and "x" give "/a/x", "/" and "x" give "/x",
    // and an empty folder leaves plain "x".
    PassOver(Folder + (Folder.empty() || Folder.back() == '/' ? "" : "/") + Name, IsFolder, Why);
  }
}

// The order counts. The settings are copied into the adapter first, because the built-in object
// and the packed struct both point into that copy. The secrets are collected before the protocol
// is called, so that even a message sent during this very call is masked.
void TdmExternal::FTPSetParameters(const TFTPConnectParameters& Params, TFTPSettings& Settings,
                                   bool& ForceUTCAlways) {
  // Set in the caller's settings before the copy is taken, so both carry the bit.
  Settings.FTPFlags |= 1;
  FTPSettings = Settings;
  FPrefix = Params.Prefix;
  FServer = Params.Server;
  FBaseFolder = Params.BaseFolder;
  Secrets = {Params.Password, Settings.sProxyPassword, Settings.sCertificatePassword};
  // A password given in the URL's escaped form shows that way too.
  if (Params.Password.size() > 0) {
    std::string Esc;
    // The characters are taken as unsigned: a byte above 127 would otherwise be negative, which
    // isalnum does not allow and which the format would print with more than two digits.
    for (unsigned char C : Params.Password) {
      if (isalnum(C) || C == '-' || C == '.' || C == '_' || C == '~') {
        Esc += char(C);
      } else {
        char B[4];
        // Three characters and the closing zero fill B exactly. A password "p@ss" gives "p%40ss",
        // which is then masked beside the plain form.
        std::snprintf(B, sizeof B, "%%%02X", C);
        Esc += B;
      }
    }
    if (Esc != Params.Password) Secrets.push_back(Esc);
  }
  if (Internal) {
    // A pointer and not a copy: the object goes on reading this adapter's FTPSettings after the
    // call, and the destructor frees it before they go.
    Builtin->FTPSettings = &FTPSettings;
    return Builtin->FTPSetParameters(
        Params.Prefix, Params.Server, Params.User, Params.Password, Params.BaseFolder,
        Params.TimeoutMs, &FTPSettings, Params.LocalFileExclusiveAccess, Params.RecycleDeletedFiles,
        Params.RecycleOverwrittenFiles, ForceUTCAlways, Params.CommonSelectionSubpath);
  }
  // An optional entry: a library without it has a null pointer here, so it is tested before the
  // call.
  if (E().SetLogFileNamePart) {
    TPluginCallGuard G(*DLLInfo, "SetLogFileNamePart");
    E().SetLogFileNamePart(u"");
  }
  QVExtFTPSettings P = Packed(FTPSettings);
  // Passed in and out: the plug-in may change it, and the answer is copied back only after
  // success, so a failed call leaves the caller's value alone.
  QVBool Utc = ForceUTCAlways ? 1 : 0;
  if (!QV_CALL(FTPSetParameters, pc, Params.Prefix.c_str(), Params.Server.c_str(),
               Params.User.c_str(), Params.Password.c_str(), Params.BaseFolder.c_str(),
               Params.TimeoutMs, &P, QVBool(Params.LocalFileExclusiveAccess),
               QVBool(Params.RecycleDeletedFiles), QVBool(Params.RecycleOverwrittenFiles), &Utc,
               Params.CommonSelectionSubpath.c_str()))
    Fail("FTPSetParameters");
  ForceUTCAlways = Utc != 0;
}

void TdmExternal::FTPConnect(int32_t ConnectTimeout, bool Unattended_, bool First) {
  if (Internal) {
    try {
      return Builtin->FTPConnect(ConnectTimeout, Unattended_, First);
    } catch (const EQVFTPError& E) {
      // A built-in drive's failure tells its kind by its words, as a plug-in's.
      const UnicodeString Msg = ExceptionMessage(E);
      const auto K = FailureKindOf(Msg);
      // Only the sign-in failure, which FailureKindOf marks with 1326, becomes an ESideError here.
      // A refusal or a missing path during the connection keeps the type it was raised with.
      if (K && K->second == 1326) throw ESideError(K->first, Msg, K->second);
      throw;
    }
  }
  if (!QV_CALL(FTPConnect, pc, ConnectTimeout, QVBool(Unattended_), QVBool(First)))
    Fail("FTPConnect");
}

void TdmExternal::FTPDisconnect() {
  if (Internal) return Builtin->FTPDisconnect();
  if (!QV_CALL(FTPDisconnect, pc)) Fail("FTPDisconnect");
}

bool TdmExternal::FTPConnected() {
  return Internal ? Builtin->FTPConnected() : QV_CALL(FTPConnected, pc) != 0;
}

AnsiString TdmExternal::FTPRetrieveCurrentDir() {
  if (Internal) return Builtin->FTPRetrieveCurrentDir();
  const char* D = QV_CALL(FTPRetrieveCurrentDir, pc);
  const AnsiString R = D ? AnsiString(D) : AnsiString();
  // The entry returns text and has no other way to report an error, so this exact string stands
  // for one.
  if (R == "**EXCEPTION**") Fail("FTPRetrieveCurrentDir");
  // The folder everything else is taken below: a form that climbs out or
  // names another place is no base.
  AnsiString Steps = R;
  // One slash at each end is ordinary in a folder, but WhyUnsafe would call it an absolute path or
  // an empty step, so both come off before the check. "/home/me/" is checked as "home/me"; "/"
  // leaves nothing to check and is accepted.
  if (!Steps.empty() && Steps.front() == '/') Steps.erase(0, 1);
  if (!Steps.empty() && Steps.back() == '/') Steps.pop_back();
  if (R.find('\\') != AnsiString::npos || (!Steps.empty() && !WhyUnsafe(Steps, true).empty()))
    throw EQVFTPError(u"The protocol plug-in " + DLLInfo->DLLName +
                      u" gave an unusable current folder: " + Masked(UTF8ToWide(R)));
  FTPCurrentDir = R;
  return R;
}

// Answers 1 with Into filled in or 0 for nothing there. Whenever the protocol cannot tell from the
// name alone, the question goes to the base class.
int32_t TdmExternal::FTPStatOneEntry(const AnsiString& Path, TQVFTPListItem& Into) {
  // A cloud side's base folder is the top of what its protocol object
  // lists: the folder above it is not listed, so it is answered here.
  auto Trimmed = [](AnsiString S) {
    // Brings both spellings to one form for comparing: "docs/" and "/docs" both become "/docs",
    // while "/" becomes empty.
    while (!S.empty() && S.back() == '/')
      S.pop_back();
    if (!S.empty() && S.front() != '/') S.insert(S.begin(), '/');
    return S;
  };
  // The last condition keeps out a base folder that is only "/": trimmed it is empty and has no
  // last step to use as a name.
  if (Internal && !FBaseFolder.empty() && Trimmed(Path) == Trimmed(FBaseFolder) &&
      Trimmed(Path) != "") {
    const AnsiString P = Trimmed(Path);
    // The entry carries only the last step of the path, as in a listing: "/team/docs" gives
    // "docs".
    Into.SetUTF8FileName(P.substr(P.rfind('/') + 1));
    Into.SetItemType(ditDirectory);
    Into.SetModifiedAvail(false);
    return 1;
  }
  // A plug-in that answers for one name spares the listing of its folder;
  // -1 is its word for nothing there, any other negative says nothing.
  if (Internal || !QV_CALL(FTPCanGetSizeAndTimestampAndDirAttr, pc))
    return TdmDozeRAR_Base::FTPStatOneEntry(Path, Into);
  TDateTime Time = 0;
  bool Folder = false;
  const int64_t Size = FTPGetSizeAndTimestampAndDirAttr(Path, Time, Folder);
  if (Size == -1) return 0;
  if (Size < 0) return TdmDozeRAR_Base::FTPStatOneEntry(Path, Into);
  const AnsiString P = Trimmed(Path);
  Into.SetUTF8FileName(P.substr(P.rfind('/') + 1));
  Into.SetItemType(Folder ? ditDirectory : ditFile);
  Into.SetSize(Folder ? 0 : Size);
  Into.SetSizeAvail(!Folder);
  Into.SetModifiedDate(Time);
  // A time of zero stands for "not told", so it is not offered as a date the engine could compare.
  Into.SetModifiedAvail(Time != 0);
  Into.SetTimeIsUtc(true);
  Into.SetListedTimeOfDay(Time != 0);
  return 1;
}

bool TdmExternal::FTPListingIsRecursive() {
  return Internal ? Builtin->FTPListingIsRecursive() : QV_CALL(FTPListingIsRecursive, pc) != 0;
}

bool TdmExternal::FTPFoldersExplicitlyListed() {
  return Internal ? Builtin->FTPFoldersExplicitlyListed()
                  : QV_CALL(FTPFoldersExplicitlyListed, pc) != 0;
}

void TdmExternal::FTPDelete(const AnsiString& AFileName) {
  if (Internal) return Builtin_([&] { Builtin->FTPDelete(AFileName); });
  if (!QV_CALL(FTPDelete, pc, AFileName.c_str())) Fail("FTPDelete");
}

void TdmExternal::FTPMakeDir(const AnsiString& AFolderName) {
  if (Internal) return Builtin_([&] { Builtin->FTPMakeDir(AFolderName); });
  if (!QV_CALL(FTPMakeDir, pc, AFolderName.c_str())) Fail("FTPMakeDir");
}

void TdmExternal::FTPRemoveDir(const AnsiString& AFolderName) {
  if (Internal) return Builtin_([&] { Builtin->FTPRemoveDir(AFolderName); });
  if (!QV_CALL(FTPRemoveDir, pc, AFolderName.c_str())) Fail("FTPRemoveDir");
}

void TdmExternal::FTPRename(const AnsiString& From, const AnsiString& To, const TFileTime* T,
                            const TFileTime* C) {
  if (Internal) return Builtin_([&] { Builtin->FTPRename(From, To, T, C); });
  if (!QV_CALL(FTPRename, pc, From.c_str(), To.c_str(), T, C)) Fail("FTPRename");
}

int64_t TdmExternal::FTPGetSizeAndTimestampAndDirAttr(const AnsiString& ASourceFile,
                                                      TDateTime& Timestamp, bool& IsDirectory) {
  if (Internal)
    return Builtin_([&] {
      return Builtin->FTPGetSizeAndTimestampAndDirAttr(ASourceFile, Timestamp, IsDirectory);
    });
  QVDateTime T = 0;
  QVBool D = 0;
  const int64_t R = QV_CALL(FTPGetSizeAndTimestampAndDirAttr, pc, ASourceFile.c_str(), &T, &D);
  // Only -1000 is a failure of the call. Other negative values go back to the caller, which reads
  // -1 as "nothing there", as FTPStatOneEntry does.
  if (R == -1000) Fail("FTPGetSizeAndTimestampAndDirAttr");
  Timestamp = T;
  IsDirectory = D != 0;
  // A plug-in's answer to this query counts as UTC with a time of day, unlike its listings, where
  // flags say so for each item.
  QueriedTimeIsUtc = true;
  QueriedTimeOfDay = true;
  return R;
}

bool TdmExternal::FTPCanGetSizeAndTimestampAndDirAttr() {
  return Internal ? Builtin->FTPCanGetSizeAndTimestampAndDirAttr()
                  : QV_CALL(FTPCanGetSizeAndTimestampAndDirAttr, pc) != 0;
}

void TdmExternal::FTPGet(const AnsiString& ASourceFile, TStream* ADest, bool AResume) {
  if (Internal) return Builtin_([&] { Builtin->FTPGet(ASourceFile, ADest, AResume); });
  QVExtStream S = HostStream(ADest);
  if (!QV_CALL(FTPGet1, pc, ASourceFile.c_str(), &S, QVBool(AResume))) Fail("FTPGet1");
}

void TdmExternal::FTPGet(const AnsiString& ASourceFile, const UnicodeString& ADestFile,
                         bool ACanOverwrite, bool AResume) {
  if (Internal)
    return Builtin_([&] { Builtin->FTPGet(ASourceFile, ADestFile, ACanOverwrite, AResume); });
  if (!QV_CALL(FTPGet2, pc, ASourceFile.c_str(), ADestFile.c_str(), QVBool(ACanOverwrite),
               QVBool(AResume)))
    Fail("FTPGet2");
}

void TdmExternal::FTPPut(TStream* ASource, const TFileTime* timestamp,
                         const TFileTime* creationtimestamp, const AnsiString& ADestFile,
                         const AnsiString&, int64_t SourceSize, int64_t AAppend,
                         TDateTime* UploadedTimestamp) {
  if (Internal)
    return Builtin_([&] {
      Builtin->FTPPut(ASource, timestamp, creationtimestamp, ADestFile, SourceSize, AAppend,
                      UploadedTimestamp);
      // Set only after the upload returned, so one that throws does not leave a fresh answer
      // behind. TimeSet tells just that a timestamp was handed over.
      PutAnswer.TimeSet = timestamp != nullptr;
      PutAnswer.VersionConfirmed = Builtin->LastPutVersionConfirmed();
    });
  // Done before the plug-in starts: once it is reading, a failure of the source reaches it only as
  // -1 from StreamRead, and the reason is lost.
  VerifySourceStreamReadable(*ASource);
  QVExtStream S = HostStream(ASource);
  QVDateTime Up = 0;
  if (!QV_CALL(FTPPut1, pc, &S, timestamp, creationtimestamp, ADestFile.c_str(), SourceSize,
               AAppend, &Up))
    Fail("FTPPut1");
  // The caller may pass null when the resulting time does not matter; otherwise it is written only
  // after a successful upload.
  if (UploadedTimestamp) *UploadedTimestamp = Up;
}

void TdmExternal::FTPPut(const UnicodeString& ASourceFile, const TFileTime* timestamp,
                         const TFileTime* creationtimestamp, const AnsiString& ADestFile,
                         const AnsiString&, int64_t SourceSize, int64_t AAppend,
                         TDateTime* UploadedTimestamp) {
  if (Internal)
    return Builtin_([&] {
      Builtin->FTPPut(ASourceFile, timestamp, creationtimestamp, ADestFile, SourceSize, AAppend,
                      UploadedTimestamp);
      PutAnswer.TimeSet = timestamp != nullptr;
      PutAnswer.VersionConfirmed = Builtin->LastPutVersionConfirmed();
    });
  QVDateTime Up = 0;
  if (!QV_CALL(FTPPut2, pc, ASourceFile.c_str(), timestamp, creationtimestamp, ADestFile.c_str(),
               SourceSize, AAppend, &Up))
    Fail("FTPPut2");
  if (UploadedTimestamp) *UploadedTimestamp = Up;
}

void TdmExternal::FTPAbort() {
  if (Internal) return Builtin->FTPAbort();
  // Without a plug-in object there is nothing to stop, so a null pc is passed over quietly.
  if (pc && !QV_CALL(FTPAbort, pc)) Fail("FTPAbort");
}

int32_t TdmExternal::FTPRecvBufferSize() {
  return Internal ? Builtin->FTPRecvBufferSize() : QV_CALL(FTPRecvBufferSize, pc);
}

void TdmExternal::SetFTPTimeout(int32_t timeout) {
  if (Internal) return Builtin->SetFTPTimeout(timeout);
  if (!QV_CALL(SetFTPTimeout, pc, timeout)) Fail("SetFTPTimeout");
}

std::set<char> TdmExternal::GetDisallowedChars() {
  return Internal ? Builtin->GetDisallowedChars() : std::set<char>();
}

TCanSetTimestamp TdmExternal::FTPCanSetTimestamp() {
  if (Internal) return Builtin->FTPCanSetTimestamp();
  const uint8_t V = QV_CALL(FTPCanSetTimestamp, pc);
  // The plug-in answers with a plain byte. A value beyond the last enumerator counts as no ability
  // at all instead of becoming an undefined one.
  return V <= uint8_t(cstDefinitelySo) ? TCanSetTimestamp(V) : cstNotAtAll;
}

bool TdmExternal::FTPCanResume() {
  return Internal ? Builtin->FTPCanResume() : QV_CALL(FTPCanResume, pc) != 0;
}

namespace {
// A cloud drive's rename bits (1 files, 2 folders, each also into another
// folder) as the engine's (1 and 2 files, 4 and 8 folders).
int32_t EngineRenameBits(int32_t Cloud) {
  // Cloud 1 gives 3, 2 gives 12, and 3 gives 15, which is every bit ExternalCapabilities keeps.
  return ((Cloud & 1) ? 3 : 0) | ((Cloud & 2) ? 12 : 0);
}
} // namespace

// Only a built-in drive's answer needs translating; a plug-in already answers in the engine's
// bits.
int32_t TdmExternal::FTPCanRename() {
  return Internal ? EngineRenameBits(Builtin->FTPCanRename()) : QV_CALL(FTPCanRename, pc);
}

bool TdmExternal::FTPCanHaveLeadingSpaces() {
  return Internal ? Builtin->FTPCanHaveLeadingSpaces() : QV_CALL(FTPCanHaveLeadingSpaces, pc) != 0;
}

bool TdmExternal::FTPReportsSeconds() {
  return Internal ? Builtin->FTPReportsSeconds() : QV_CALL(FTPReportsSeconds, pc) != 0;
}

bool TdmExternal::DoVerifyUploadedFileSizes() {
  return Internal ? Builtin->DoVerifyUploadedFileSizes()
                  : QV_CALL(DoVerifyUploadedFileSizes, pc) != 0;
}

bool TdmExternal::FTPSetTimestamp(const AnsiString& aFileName, TFileTime timestamp,
                                  TFileTime creationtimestamp) {
  if (Internal) return Builtin->FTPSetTimestamp(aFileName, timestamp, creationtimestamp);
  // A plug-in that cannot set the time is reported as false and not raised, so the caller has to
  // look at the result.
  return QV_CALL(FTPSetTimestamp, pc, aFileName.c_str(), timestamp, creationtimestamp) != 0;
}

UnicodeString TdmExternal::FTPChooseContainer() {
  if (Internal) return Builtin->ChooseContainer();
  // A library without this entry offers no containers, which shows as an empty string. Once the
  // entry exists, null means that the call failed.
  if (!E().FTPChooseContainer) return UnicodeString();
  const char16_t* T = QV_CALL(FTPChooseContainer, pc);
  if (!T) Fail("FTPChooseContainer");
  return UnicodeString(T);
}

TStringList* TdmExternal::FTPGetContainerList() {
  return Internal ? Builtin->GetContainerList() : nullptr;
}

void TdmExternal::FTPShowSettingsDialog() {
  if (Internal || !E().FTPShowSettingsDialog) return;
  if (!QV_CALL(FTPShowSettingsDialog, pc)) Fail("FTPShowSettingsDialog");
}

bool TdmExternal::FTPUsesPassword() {
  return Internal ? Builtin->FTPUsesPassword() : true;
}

bool TdmExternal::IncompatibleWithCaseSensitivityMode() {
  return Internal ? Builtin->IncompatibleWithCaseSensitivityMode() : false;
}

bool TdmExternal::ChDirVerifiesFolderExistence() {
  return Internal ? Builtin->ChDirVerifiesFolderExistence()
                  : QV_CALL(ChDirVerifiesFolderExistence, pc) != 0;
}

bool TdmExternal::CanGetMD5() {
  return Internal ? Builtin->CanGetMD5() : QV_CALL(CanGetMD5, pc) != 0;
}

TMD5 TdmExternal::GetMD5(const AnsiString& Path) {
  TMD5 R;
  if (Internal) {
    R = Builtin_([&] { return Builtin->GetMD5(Path); });
  } else {
    const QVExtBytes* B = QV_CALL(GetMD5, pc, Path.c_str());
    if (!B) Fail("GetMD5");
    if (B->Count > 0 && B->Data) R.assign(B->Data, B->Data + B->Count);
  }
  // An MD5 is 16 bytes long. Anything else, an empty answer included, is raised as an error, so
  // that a missing checksum is not mistaken for a file that differs.
  if (R.size() != 16) throw EQVFTPError(u"MD5 missing for " + UTF8ToWide(Path));
  return R;
}

int32_t TdmExternal::ListedHashMatches(const AnsiString& Path, TStream& Local) {
  // The plug-in interface carries no such question.
  if (!Internal) return -1;
  return Builtin_([&] { return Builtin->ListedHashMatches(Path, Local); });
}

// As with ListedHashMatches, -1 means that no answer is possible, and a caller must keep it apart
// from a real result.
int32_t TdmExternal::ListedHashSinceKept(const AnsiString& Path) {
  if (!Internal) return -1;
  return Builtin_([&] { return Builtin->ListedHashSinceKept(Path); });
}

namespace {
// Null for a plug-in, for another kind of adapter, for a null pointer, and for a built-in object
// that is not a TOrbProtocol. The methods below take null as "this side lacks the ability" and
// fall back to a plain answer.
TOrbProtocol* CloudObjectOf(TdmDozeRAR_Base* A) {
  auto* E = dynamic_cast<TdmExternal*>(A);
  return E && E->Internal ? dynamic_cast<TOrbProtocol*>(E->Builtin.get()) : nullptr;
}
} // namespace

bool TdmExternal::CachingAllowed() {
  TOrbProtocol* Mine = CloudObjectOf(this);
  return Mine ? Mine->CachingAllowed() : true;
}

bool TdmExternal::CanCopyDirectlyTo(TdmDozeRAR_Base* Target, bool MoveOnly) {
  TOrbProtocol* Mine = CloudObjectOf(this);
  TOrbProtocol* Theirs = CloudObjectOf(Target);
  // Both sides must be cloud objects, and the source then decides about the target. Any other
  // pairing is answered with false.
  return Mine && Theirs && Mine->CanCopyDirectlyTo(Theirs, MoveOnly);
}

void TdmExternal::CopyDirectlyTo(const UnicodeString& Source, TdmDozeRAR_Base* Target,
                                 const UnicodeString& Dest, bool MoveOnly) {
  TOrbProtocol* Mine = CloudObjectOf(this);
  TOrbProtocol* Theirs = CloudObjectOf(Target);
  // Returns without copying and without an error when a direct copy is not possible, so a caller
  // has to ask CanCopyDirectlyTo first, with the same MoveOnly, or it would take the silence for
  // success.
  if (!Mine || !Theirs || !Mine->CanCopyDirectlyTo(Theirs, MoveOnly)) return;
  Builtin_([&] { Mine->CopyDirectlyTo(Source, Theirs, Dest, MoveOnly); });
}

int32_t TdmExternal::FTPAdditionalFeatures() {
  TOrbProtocol* Mine = CloudObjectOf(this);
  return Mine ? Mine->FTPAdditionalFeatures() : 0;
}

bool TdmExternal::WantToSaveMemory() {
  TOrbProtocol* Mine = CloudObjectOf(this);
  return Mine && Mine->WantToSaveMemory();
}

void TdmExternal::SaveMemory(bool LogMemoryReport) {
  if (TOrbProtocol* Mine = CloudObjectOf(this)) Mine->SaveMemory(LogMemoryReport);
}

int64_t TdmExternal::GetMaxFileSize() {
  return Internal ? Builtin->GetMaxFileSize() : 0;
}

// Asks the live protocol object and writes its answers over those set at registration. It is the
// same ExternalCapabilities call as before the connection, so both stages switch off the same
// abilities.
void TdmExternal::AdjustCapabilities(TSideCapabilities& C) {
  C = ExternalCapabilities(C, CanGetMD5(), FTPCanRename(), FTPCanSetTimestamp());
  if (Internal) {
    C.Utf8NamesOnly = Builtin->NamesMustBeUTF8();
    C.TimesKeptOnReplace = Builtin->TimesKeptOnReplace();
  }
  // A bucket's folders are its names' prefixes.
  if (!FTPFoldersExplicitlyListed()) C.PrefixFolders = true;
}

// ---- registration ----

void RegisterExternalSide() {
  RegisterExternalProtocol();
  RegisterAdapter(16, [](tQVFTPFolderTraverse& Owner) -> TdmDozeRAR_Base* {
    const AnsiString N = Owner.FTPSettings.sExternalProtocolName;
    // The library is loaded before the lookup, because its entry may be known only afterwards.
    // Built-in names have no library to load.
    if (!IsInternalProtocol(N)) LoadProtocolDLLs(true, ProtocolLibraryName(N));
    TFTPDLLInfoClass* Entry = FindProtocolEntry(N);
    if (!Entry) {
      UnicodeString Msg = u"Protocol " + UTF8ToWide(N) + u" not found.";
      UnicodeString Lib = ProtocolLibraryName(N);
      // The refusal is looked up under the name without the mark: a library name "X!.so" is asked
      // for as "X.so". The reason, if there is one, is added to the message, so the user learns
      // more than "not found".
      if (const size_t P = Lib.find(u"!.so"); P != UnicodeString::npos) Lib.replace(P, 4, u".so");
      const UnicodeString Why = ProtocolLoadRefusal(Lib);
      if (!Why.empty()) Msg += u" " + Why;
      throw Exception(Msg);
    }
    // An entry can be known while its library is not loaded. If this attempt fails as well, the
    // TdmExternal constructor finds no handle and raises.
    if (Entry->InternalClass == nullptr && !Entry->Handle)
      LoadProtocolDLL(Entry->DLLName, ProgramFolder() + Entry->DLLName, true, true);
    return new TdmExternal(*Entry, Owner.RunHooks.RunningUnattended);
  });
  TSideRegistration R = RemoteSideRegistration(skExternal);
  // The kind alone says nothing about hashes, renaming or timestamps, so these start as not
  // available until MemberCapabilities can ask the chosen protocol.
  R.Capabilities = ExternalCapabilities(KindCapabilities(skExternal), false, 0, cstNot);
  // A plug-in tells what it can do: asked of a protocol object made for
  // the question alone, with no adapter to call back.
  R.MemberCapabilities = [](const TSideCapabilities& Kind, const TFTPSettings& Settings) {
    const AnsiString N = Settings.sExternalProtocolName;
    if (!IsInternalProtocol(N)) LoadProtocolDLLs(true, ProtocolLibraryName(N));
    TFTPDLLInfoClass* Entry = FindProtocolEntry(N);
    if (Entry && Entry->InternalClass) {
      bool Md5 = false;
      int32_t Rename = 0;
      uint8_t Times = 0;
      // Starts from the kind's value, so a drive that does not touch it keeps that value.
      bool CaseSensitive = Kind.CaseSensitive;
      if (!Entry->InternalClass->DriveAbilities(Md5, Rename, Times, CaseSensitive)) return Kind;
      // Known before the connection: the run pairs names by it.
      TSideCapabilities C = ExternalCapabilities(
          Kind, Md5, EngineRenameBits(Rename),
          Times <= uint8_t(cstDefinitelySo) ? TCanSetTimestamp(Times) : cstNotAtAll);
      C.CaseSensitive = CaseSensitive;
      // Where folders are only the front part of names there is no folder object to remove, so
      // deleting folders is switched off along with marking them as prefixes.
      if (Entry->InternalClass->FoldersArePrefixes()) {
        C.PrefixFolders = true;
        C.DeleteFolders = false;
      }
      C.TimesKeptOnReplace = Entry->InternalClass->TimesKeptOnReplace();
      return C;
    }
    // A protocol that is unknown or could not be loaded is no error at this point: the kind's own
    // values stand, and the adapter factory reports the problem when the side is opened.
    if (!Entry || !Entry->Handle) return Kind;
    const TExternalEntryPoints& E = Entry->E;
    TPluginCallGuard G(*Entry, "CreateProtocolClass");
    // With a null Tag, any callback the plug-in makes during these questions ends in Guarded with
    // its default answer.
    void* pc = E.CreateProtocolClass(nullptr, QVBool(IsMainThread ? 1 : 0));
    if (!pc) return Kind;
    const uint8_t T = E.FTPCanSetTimestamp(pc);
    // All answers are collected into C before the object is freed, as pc must not be used after
    // FreeProtocolClass.
    const TSideCapabilities C =
        ExternalCapabilities(Kind, E.CanGetMD5(pc) != 0, E.FTPCanRename(pc),
                             T <= uint8_t(cstDefinitelySo) ? TCanSetTimestamp(T) : cstNotAtAll);
    E.FreeProtocolClass(pc);
    return C;
  };
  RegisterSide(std::move(R));
}
