#include "Basics.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <mutex>
#include <type_traits>
#include <unistd.h>

#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "TextFiles.h"

// ---------------------------------------------------------------------------
// Threads

thread_local bool IsMainThread = false;
std::atomic<bool> ProgramAbortFlag{false};

TThreadID CachedThreadId() {
  return GetCurrentThreadId();
}

// ---------------------------------------------------------------------------
// Console

std::atomic<TThreadsafeStringList*> ConsoleQueue{nullptr};
std::atomic<bool> ConsoleOff{false};
std::atomic<bool> ConsoleSilent{false};

namespace {
std::atomic<int> GConsoleFd{1};
std::atomic<int> GConsoleErrorFd{2};
std::mutex GConsoleWriteLock;

struct TConsoleThreadState {
  UnicodeString LastText;
  int64_t LastTick = 0;
  bool HasLast = false;
};
TConsoleThreadState& ConsoleState() {
  thread_local TConsoleThreadState S;
  return S;
}

// write(2) of all bytes; a closed pipe gives EPIPE instead of killing the
// process: SIGPIPE is blocked in this thread for the write and a signal it
// raised is taken back.
bool WriteAll(int Fd, const char* P, size_t N) {
  sigset_t Pipe, Old;
  sigemptyset(&Pipe);
  sigaddset(&Pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &Pipe, &Old);
  bool Ok = true;
  bool GotEpipe = false;
  while (N > 0) {
    const ssize_t W = ::write(Fd, P, N);
    if (W < 0) {
      if (errno == EINTR) continue;
      GotEpipe = errno == EPIPE;
      Ok = false;
      break;
    }
    P += W;
    N -= static_cast<size_t>(W);
  }
  if (GotEpipe && !sigismember(&Old, SIGPIPE)) {
    const timespec Zero{0, 0};
    sigtimedwait(&Pipe, nullptr, &Zero);
  }
  pthread_sigmask(SIG_SETMASK, &Old, nullptr);
  return Ok;
}
} // namespace

int SetConsoleOutputHandle(int Fd) {
  return GConsoleFd.exchange(Fd);
}

bool WriteConsoleLine(const UnicodeString& Line) {
  const std::string Bytes = UTF8Encode(Line) + "\n";
  std::lock_guard<std::mutex> G(GConsoleWriteLock);
  if (ConsoleOff.load()) return false;
  if (!WriteAll(GConsoleFd.load(), Bytes.data(), Bytes.size())) {
    ConsoleOff.store(true);
    return false;
  }
  return true;
}

namespace {

// The line for Text (time first unless Raw); false for a repeat of the
// thread's previous line within an hour.
bool ConsoleLineFor(const UnicodeString& Text, bool Raw, UnicodeString& Line) {
  const int64_t NowTick = TickCount64Offset();
  TConsoleThreadState& S = ConsoleState();
  // The stored tick is not renewed by a dropped line: a text repeated without
  // pause shows once an hour.
  if (S.HasLast && Text == S.LastText && NowTick - S.LastTick < 3600000) return false;
  S.LastText = Text;
  S.LastTick = NowTick;
  S.HasLast = true;
  if (!Text.empty()) Line = Raw ? Text : TimeToStr(Now()) + u" " + Text;
  return true;
}

} // namespace

int SetConsoleErrorHandle(int Fd) {
  return GConsoleErrorFd.exchange(Fd);
}

void ConsoleError(const UnicodeString& Text) {
  UnicodeString Line;
  if (!ConsoleLineFor(Text, false, Line)) return;
  const std::string Bytes = UTF8Encode(Line) + "\n";
  // Any thread writes at once: the line is whole, and a failing standard
  // error leaves the console as it is.
  std::lock_guard<std::mutex> G(GConsoleWriteLock);
  WriteAll(GConsoleErrorFd.load(), Bytes.data(), Bytes.size());
}

void ConsoleWarning(const UnicodeString& Text) {
  if (!ConsoleSilent.load(std::memory_order_relaxed)) ConsoleError(Text);
}

void ConsoleMessage(const UnicodeString& Text, bool Raw) {
  if (ConsoleOff.load(std::memory_order_relaxed)) return;
  UnicodeString Line;
  if (!ConsoleLineFor(Text, Raw, Line)) return;
  if (IsMainThread) {
    WriteConsoleLine(Line);
  } else if (TThreadsafeStringList* Q = ConsoleQueue.load()) {
    Q->Add(Line);
  }
}

TThreadsafeStringList* CreateConsoleQueue() {
  TThreadsafeStringList* Q = ConsoleQueue.load();
  if (Q) return Q;
  auto* NewQ = new TThreadsafeStringList();
  if (ConsoleQueue.compare_exchange_strong(Q, NewQ)) return NewQ;
  delete NewQ;
  return Q;
}

void DrainConsoleQueue() {
  if (!IsMainThread) return;
  TThreadsafeStringList* Q = ConsoleQueue.load();
  if (!Q) return;
  // Only this thread removes lines, so item 0 stays the one just written.
  while (Q->GetCount() > 0) {
    const UnicodeString Line = Q->Get(0);
    // After an output error the lines are dropped, not written again.
    if (!ConsoleOff.load()) WriteConsoleLine(Line);
    Q->Delete(0);
  }
}

// ---------------------------------------------------------------------------
// Self-checking critical sections

namespace {
std::atomic<int32_t> GLiveCSCount{0};
std::atomic<int32_t> GLiveListCount{0};

ESeriousError CSError(const char* Text, const AnsiString& Name) {
  return ESeriousError(AnsiString(Text) + " (" + Name + ")");
}
} // namespace

void TQVCriticalSectionSmall::CheckHaltCriticalSections() {
  TThreadID H;
  while ((H = HaltingThreadID.load(std::memory_order_acquire)) != 0 && H != CachedThreadId())
    Sleep(1);
}

TQVCriticalSectionSmall::TQVCriticalSectionSmall(const AnsiString& AName)
    : FValidity(0), FName(AName) {
  CheckHaltCriticalSections();
  FValidity.store(QVCSValidMarker);
}

TQVCriticalSectionSmall::~TQVCriticalSectionSmall() {
  CheckHaltCriticalSections();
  // A destructor cannot raise; a second free is undefined in C++ anyway, so
  // the marker only tells later users (and reports) the lock is gone.
  if (FValidity.load() == QVCSValidMarker) FValidity.store(QVCSFreedMarker);
}

void TQVCriticalSectionSmall::Acquire() {
  const TThreadID Me = CachedThreadId();
  TCheckpointRecord& Rec = CurrentCheckpointRecord();
  int Tries = 0;
  for (;;) {
    CheckHaltCriticalSections();
    if (FValidity.load(std::memory_order_relaxed) != QVCSValidMarker)
      throw ESeriousError(u"Critical Section Invalid in Acquire");
    Rec.LockWaitedFor.store(this, std::memory_order_release);
    RawEnter();
    Rec.LockWaitedFor.store(nullptr, std::memory_order_relaxed);
    const TThreadID Owner = FOwnedByThreadId.load(std::memory_order_relaxed);
    if (Owner == 0 || Owner == Me) break;
    // Entered, yet the bookkeeping names another owner.
    FInternalErrorCount.fetch_add(1);
    RawLeave();
    SwitchCPHistoryRingOn();
    if (Tries == 0 && ThreadRunLogOpen()) {
      TTextFile& Log = ThreadRunLog();
      Log.Writeln(u"Critical Section Error. CP=" + CurrentCheckpointText() + u" (" +
                  UTF8DecodeLenient(FName) + u")");
      Log.Writeln();
      Log.Write(ThreadReportText(true));
      Log.IOResult();
    }
    CheckpointAnsi("QVCritSectERROR:" + FName);
    ++Tries;
    if (ProgramAbortFlag.load() || Tries > 10)
      throw CSError("Critical Section ERROR in Acquire", FName);
    Sleep(100);
  }
  FRecursionCount.fetch_add(1, std::memory_order_relaxed);
  FOwnedByThreadId.store(Me, std::memory_order_relaxed);
  if (FValidity.load(std::memory_order_relaxed) != QVCSValidMarker)
    throw CSError("Critical Section Invalid in Acquire", FName);
}

void TQVCriticalSectionSmall::Release() {
  CheckHaltCriticalSections();
  if (FValidity.load(std::memory_order_relaxed) != QVCSValidMarker)
    throw ESeriousError(u"Critical Section Invalid in Release");
  const int32_t Count = FRecursionCount.load(std::memory_order_relaxed);
  if (Count <= 0)
    throw ESeriousError("Critical Section Recursion Count=" + IntToStrAnsi(Count) +
                        " in Release (" + FName + ")");
  const TThreadID Owner = FOwnedByThreadId.load(std::memory_order_relaxed);
  if (Owner != CachedThreadId())
    throw ESeriousError("Critical Section Owned by " + IntToStrAnsi(Owner) + " in Release (" +
                        FName + ")");
  if (FRecursionCount.fetch_sub(1, std::memory_order_relaxed) == 1)
    FOwnedByThreadId.store(0, std::memory_order_relaxed);
  RawLeave();
}

bool TQVCriticalSectionSmall::TryEnter() {
  const TThreadID Me = CachedThreadId();
  CheckHaltCriticalSections();
  if (FValidity.load(std::memory_order_relaxed) != QVCSValidMarker)
    throw ESeriousError(u"Critical Section Invalid in TryEnter");
  if (!RawTryEnter()) return false;
  const TThreadID Owner = FOwnedByThreadId.load(std::memory_order_relaxed);
  if (Owner != 0 && Owner != Me) {
    const int32_t Errors = FInternalErrorCount.fetch_add(1) + 1;
    RawLeave();
    SwitchCPHistoryRingOn();
    CheckpointAnsi("QVTryCritSectERROR:" + FName);
    if (ProgramAbortFlag.load() || Errors > 20)
      throw CSError("Critical Section ERROR in TryEnter", FName);
    return false;
  }
  FRecursionCount.fetch_add(1, std::memory_order_relaxed);
  FOwnedByThreadId.store(Me, std::memory_order_relaxed);
  return true;
}

bool TQVCriticalSectionSmall::TryEnter(int32_t TimeOut) {
  const int64_t Start = TickCount64Offset();
  if (TryEnter()) return true;
  do {
    Sleep(10);
    if (TryEnter()) return true;
  } while (TickCount64Offset() - Start < int64_t(TimeOut) * 1000);
  return false;
}

int64_t TQVCriticalSectionSmall::MemoryUsed() const {
  return static_cast<int64_t>(sizeof(*this)) + AnsiStringMemSize(FName);
}

TQVCriticalSection::TQVCriticalSection(const AnsiString& AName) : TQVCriticalSectionSmall(AName) {
  GLiveCSCount.fetch_add(1);
}

TQVCriticalSection::~TQVCriticalSection() {
  GLiveCSCount.fetch_sub(1);
}

int32_t LiveQVCriticalSectionCount() {
  return GLiveCSCount.load();
}
int32_t LiveThreadsafeStringListCount() {
  return GLiveListCount.load();
}

void FreeCriticalSectionSafely(TQVCriticalSection*& CS) {
  if (!CS) return;
  Checkpoint("ThrSfFrCS");
  TQVCriticalSection* L = CS;
  {
    TCriticalSectionLock Held(*L);
    CS = nullptr;
  }
  delete L;
  Checkpoint("ThrSfFrCSX");
}

TQVCriticalSection* GCSAllocationCS() {
  // Created once and kept to the end of the process: locks of values in
  // static storage may still be created during exit.
  static TQVCriticalSection* CS = new TQVCriticalSection("GCSAllocationCS");
  return CS;
}

// ---------------------------------------------------------------------------
// TThreadsafeStringList

void TThreadsafeStringList::InitLock(const UnicodeString& AName) {
  FCS = new TQVCriticalSection("TsfStrLst:" + UTF8Encode(AName));
  GLiveListCount.fetch_add(1);
}

TThreadsafeStringList::TThreadsafeStringList() {
  InitLock(u"na");
}
TThreadsafeStringList::TThreadsafeStringList(const UnicodeString& AName) {
  InitLock(AName);
}
TThreadsafeStringList::TThreadsafeStringList(bool AOwnsObjects) : TLockedStringListT(AOwnsObjects) {
  InitLock(u"na");
}
TThreadsafeStringList::TThreadsafeStringList(const UnicodeString& AName, bool AOwnsObjects)
    : TLockedStringListT(AOwnsObjects) {
  InitLock(AName);
}

TThreadsafeStringList::~TThreadsafeStringList() {
  // Owned objects go now, while the list is still whole.
  try {
    Clear();
    FreeCriticalSectionSafely(FCS);
  } catch (...) {
  }
  GLiveListCount.fetch_sub(1);
}

int TThreadsafeStringList::CompareStrings(const UnicodeString& S1, const UnicodeString& S2) const {
  // The file-name order; called under the lock by sorting and searching.
  return CaseSensitive() ? CompareNamesSortOrderSimple(S1, S2) : CompareNamesSortOrder(S1, S2);
}

void TThreadsafeStringList::DeleteString(const UnicodeString& S) {
  UnderLock(FCS, [&] {
    const int I = IndexOf(S);
    if (I >= 0) Delete(I);
  });
}

// ---------------------------------------------------------------------------
// TThreadSafeAnsiString

namespace {
TQVCriticalSection* EnsureLock(TQVCriticalSection*& Slot) {
  std::atomic_ref<TQVCriticalSection*> Ref(Slot);
  TQVCriticalSection* CS = Ref.load(std::memory_order_acquire);
  if (CS) return CS;
  TCriticalSectionLock L(*GCSAllocationCS());
  CS = Ref.load(std::memory_order_acquire);
  if (!CS) {
    CS = new TQVCriticalSection("TThreadSafeAnsiString");
    Ref.store(CS, std::memory_order_release);
  }
  return CS;
}
} // namespace

void TThreadSafeAnsiString::Init() {
  FData.clear();
  FCS = new TQVCriticalSection("TThreadSafeAnsiString");
}

AnsiString TThreadSafeAnsiString::GetValue() {
  return UnderLock(EnsureLock(FCS), [&] { return FData; });
}

void TThreadSafeAnsiString::SetValue(const AnsiString& Value) {
  UnderLock(EnsureLock(FCS), [&] { FData = Value; });
}

void TThreadSafeAnsiString::Done() {
  FreeCriticalSectionSafely(FCS);
  FData.clear();
}

// ---------------------------------------------------------------------------
// Values

int32_t MaxInt2(int32_t A, int32_t B) {
  return A > B ? A : B;
}
int32_t MinInt(int32_t A, int32_t B) {
  return A < B ? A : B;
}
int64_t MaxInt64(int64_t A, int64_t B) {
  return A > B ? A : B;
}
int64_t MinInt64(int64_t A, int64_t B) {
  return A < B ? A : B;
}
double MaxDouble(double A, double B) {
  return A > B ? A : B;
}

int64_t AnsiStringMemSize(const AnsiString& S, bool SkipShared) {
  (void)SkipShared; // std::string never shares its buffer
  return S.empty() ? 0 : static_cast<int64_t>(S.size()) + 13;
}

int64_t UnicodeStringMemSize(const UnicodeString& S, bool SkipShared) {
  (void)SkipShared;
  return S.empty() ? 0 : 2 * static_cast<int64_t>(S.size()) + 14;
}

// ---------------------------------------------------------------------------
// Unit start and end

namespace {
std::mutex GBasicsInitLock;
bool GBasicsStarted = false;
} // namespace

void InitBasics() {
  std::lock_guard<std::mutex> G(GBasicsInitLock);
  if (GBasicsStarted) return;
  GBasicsStarted = true;
  IsMainThread = true;
  GCSAllocationCS();
  // The default open mode "read and write, share everything" needs nothing
  // here: Linux has no share locks.
}

void FinalizeBasics() {
  std::lock_guard<std::mutex> G(GBasicsInitLock);
  if (!GBasicsStarted) return;
  GBasicsStarted = false;
  // The queue is detached, not freed: a worker still ending may be adding a
  // line to it.
  ConsoleQueue.store(nullptr);
}

namespace {
// The unit start runs before main, so the thread that runs main is the main
// thread.
const bool GBasicsStartedAtLoad = (InitBasics(), true);
} // namespace
