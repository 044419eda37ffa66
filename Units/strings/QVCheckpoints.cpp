#include "QVCheckpoints.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Basics.h"
#include "BasicsPaths.h"
#include "Classes.h"
#include "DateUtils.h"
#include "QVGlobal.h"
#include "TextFiles.h"
#include "Threads.h"

// ---------------------------------------------------------------------------
// State

std::atomic<bool> CPFileLogOn{false};
std::atomic<bool> CPConsoleEchoOn{false};
std::atomic<bool> CPProfilingOn{false};
std::atomic<bool> CPRunLogOn{false};
std::atomic<bool> CPHistoryRingOn{false};
std::atomic<bool> CPLogTimeWithDate{false};
std::atomic<TThreadID> HaltingThreadID{0};
std::atomic<void (*)(int64_t Handle)> CloseMutexHandleProc{nullptr};

namespace {

// The record lives in static TLS and is zero at thread start: no
// initialisation guard on the hot path, one address for the thread's life.
constinit thread_local TCheckpointRecord GRecord{};
// The list the calling thread is registered in (a new list after a unit
// restart makes every thread register again).
constinit thread_local TThreadsafeStringList* GRegisteredIn = nullptr;

// The checkpoint thread list. Created at the first unit start and never
// deleted while the process runs: threads may still record checkpoints during
// exit. A unit end only unpublishes it; the next start takes the same list up
// again, so restarts allocate nothing.
std::atomic<TThreadsafeStringList*> GThreadList{nullptr};
TThreadsafeStringList* GListObject = nullptr; // under GListInitLock

std::mutex GFolderLock;
UnicodeString* GFolder = nullptr;

std::mutex GListInitLock;
bool GStarted = false;

bool UnderDebugger() {
  static const bool B = IsDebuggerPresent();
  return B;
}

// Per-thread state with a destructor: the checkpoint file name, and the
// removal from the list when a thread ends without doing it itself (so the
// list never points at a dead thread's record).
struct TCPThreadState {
  UnicodeString FileName;
  bool FileCreated = false;
  ~TCPThreadState() {
    if (GRegisteredIn) {
      try {
        RemoveThreadFromCPList(true);
      } catch (...) {
      }
    }
  }
};
TCPThreadState& ThreadState() {
  thread_local TCPThreadState S;
  return S;
}

// Tags are 8-bit: UTF-8 from CheckpointAnsi, low bytes from the wide forms.
UnicodeString TagToWide(const char* P, size_t N) {
  if (IsValidUTF8(P, N)) return UTF8Decode(AnsiString(P, N));
  return AnsiBytesToWide(AnsiString(P, N));
}

UnicodeString TagToWide(const ShortString& S) {
  return TagToWide(S.Data, S.Len);
}

// The tag's own small lock: the owner writes it at every checkpoint while
// reports read it from other threads. Held only for the copy.
class TTagLock {
public:
  explicit TTagLock(const TCheckpointRecord& R) : FBusy(R.TagBusy) {
    while (FBusy.exchange(true, std::memory_order_acquire))
      std::this_thread::yield();
  }
  ~TTagLock() { FBusy.store(false, std::memory_order_release); }
  TTagLock(const TTagLock&) = delete;
  TTagLock& operator=(const TTagLock&) = delete;

private:
  std::atomic<bool>& FBusy;
};

// A copy of another thread's tag; the owner may be changing it meanwhile.
UnicodeString ReadTag(const TCheckpointRecord* R) {
  ShortString Copy_;
  {
    TTagLock L(*R);
    std::memcpy(&Copy_, &R->LastTag, sizeof(ShortString));
  }
  return TagToWide(Copy_);
}

UnicodeString ExeFileName() {
  UnicodeString P = QVProgramPath();
  if (P.empty()) P = ParamStr(0);
  const size_t Slash = P.find_last_of(u'/');
  return Slash == UnicodeString::npos ? P : P.substr(Slash + 1);
}

UnicodeString SystemTempFolder() {
  // The system's temporary folder (TMPDIR, else /tmp), at most 261 characters.
  const char* T = std::getenv("TMPDIR");
  UnicodeString F = (T && *T) ? UTF8Decode(T) : UnicodeString(u"/tmp");
  if (F.size() > 261) F.resize(261);
  return F;
}

// ---------------------------------------------------------------------------
// Checkpoint file

void WriteCheckpointLogLine(const UnicodeString& Text) {
  // errno stands for the thread's last-error value: tracing must not change
  // what the traced code sees.
  const int SavedErrno = errno;
  try {
    TCPThreadState& S = ThreadState();
    if (S.FileName.empty())
      S.FileName = JoinPathParts(
          CheckpointFolder(),
          u"QVCP-" + ExeFileName() + u"-" + IntToStr(GetCurrentThreadId()) + u".log", PathDelim);
    TTextFile F(S.FileName);
    if (!S.FileCreated) {
      // Each run of the program starts its own file.
      if (F.Rewrite()) {
        F.Writeln(u"NEW QVCP FILE");
        F.Writeln(u"-------------");
        F.Writeln(u"exe: " + CommandLineForLog());
        F.Writeln(u"-------------");
        S.FileCreated = true;
      }
    } else {
      F.Append();
    }
    F.Writeln(TimeToStr(Now()) + u" " + Text);
    F.CloseFile();
    F.IOResult();
  } catch (...) {
  }
  errno = SavedErrno;
}

// ---------------------------------------------------------------------------
// Profiling

std::mutex GProfilingLock;
struct TProfilingEntry {
  AnsiString Key;
  int64_t Counter;
  int64_t Ticks;
};
std::vector<TProfilingEntry>* GProfiling = nullptr;
std::unordered_map<AnsiString, size_t>* GProfilingIndex = nullptr;

void AccountProfiling(TCheckpointRecord& R, const ShortString& Tag) {
  const int64_t Now_ = PerfCounter();
  if (R.ProfilingMark != 0) {
    const int64_t Freq = QueryPerformanceFrequency();
    const int64_t Delta = Now_ - R.ProfilingMark;
    const int64_t Ms = Delta * 1000 / Freq;
    if (Delta > 0 && Ms < 1200000) {
      const AnsiString Key = IntToStrAnsi(GetCurrentThreadId()) + ":" + Tag.str();
      std::lock_guard<std::mutex> G(GProfilingLock);
      if (!GProfiling) {
        GProfiling = new std::vector<TProfilingEntry>;
        GProfilingIndex = new std::unordered_map<AnsiString, size_t>;
      }
      auto It = GProfilingIndex->find(Key);
      if (It == GProfilingIndex->end()) {
        GProfilingIndex->emplace(Key, GProfiling->size());
        GProfiling->push_back({Key, 1, Delta});
      } else {
        TProfilingEntry& E = (*GProfiling)[It->second];
        ++E.Counter;
        E.Ticks += Delta;
      }
    }
  }
  R.ProfilingMark = Now_;
}

// ---------------------------------------------------------------------------
// Registration and ring

void RegisterThisThread(TCheckpointRecord& R, TThreadsafeStringList* List) {
  ThreadState(); // arms the removal at thread exit
  R.Registered = true;
  R.ThreadId = GetCurrentThreadId();
  GRegisteredIn = List;
  try {
    List->AddObject(IntToStr(R.ThreadId), reinterpret_cast<TObject*>(&R));
  } catch (...) {
    R.Registered = false;
    GRegisteredIn = nullptr;
  }
}

void AddToRing(TCheckpointRecord& R, const ShortString& Tag, int64_t Counter) {
  TCPRingEntry* Ring = R.Ring.load(std::memory_order_relaxed);
  if (!Ring) {
    Ring = static_cast<TCPRingEntry*>(std::calloc(CPRingSize, sizeof(TCPRingEntry)));
    if (!Ring) return;
    R.Ring.store(Ring, std::memory_order_release);
  }
  int32_t I = R.RingIndex.load(std::memory_order_relaxed) + 1;
  if (I > CPRingSize || I < 1) I = 1;
  TCPRingEntry& E = Ring[I - 1];
  const uint8_t N = Tag.Len > CPRingTagMax ? CPRingTagMax : Tag.Len;
  std::memcpy(E.Tag, Tag.Data, N);
  E.TagLen = N;
  E.Counter = Counter;
  R.RingIndex.store(I, std::memory_order_release);
}

// The performance counter in its units from the clock the kernel reads at
// each tick: never ahead of QueryPerformanceCounter, at most a tick behind.
int64_t CoarseCounter() {
  struct timespec TS;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &TS) != 0) return QueryPerformanceCounter();
  return int64_t(TS.tv_sec) * 10000000 + TS.tv_nsec / 100;
}

void WriteRunLogCheckpoint(const ShortString& Tag) {
  // Scanning steps would flood the log.
  if (Tag.Len >= 4 &&
      (std::memcmp(Tag.Data, "Find", 4) == 0 || std::memcmp(Tag.Data, "Trav", 4) == 0))
    return;
  try {
    TTextFile& Log = ThreadRunLog();
    Log.IOResult();
    const bool WasOpen = Log.IsOpenForOutput();
    if (!WasOpen) Log.Append();
    if (CPLogTimeWithDate.load(std::memory_order_relaxed))
      Log.Writeln(DateTimeToStr(Now()) + u" CP " + TagToWide(Tag));
    else
      Log.Writeln(u"CP " + TagToWide(Tag));
    // Closing puts the line on disk in case the process dies next.
    Log.CloseFile();
    if (WasOpen) Log.Append();
    Log.IOResult();
  } catch (...) {
  }
}

} // namespace

TCheckpointRecord& CurrentCheckpointRecord() {
  return GRecord;
}

void SwitchCPHistoryRingOn() {
  CPHistoryRingOn.store(true);
}

void SetCheckpointFolder(const UnicodeString& Folder) {
  std::lock_guard<std::mutex> G(GFolderLock);
  if (!GFolder) GFolder = new UnicodeString;
  *GFolder = Folder;
}

UnicodeString CheckpointFolder() {
  std::lock_guard<std::mutex> G(GFolderLock);
  if (!GFolder) GFolder = new UnicodeString;
  if (GFolder->empty()) *GFolder = SystemTempFolder();
  return *GFolder;
}

// ---------------------------------------------------------------------------
// Recording

void Checkpoint(const ShortString& Tag) {
  if (CPFileLogOn.load(std::memory_order_relaxed)) WriteCheckpointLogLine(TagToWide(Tag));
  if (CPConsoleEchoOn.load(std::memory_order_relaxed)) ConsoleMessage(TagToWide(Tag), false);
  TCheckpointRecord& R = GRecord;
  if (CPProfilingOn.load(std::memory_order_relaxed)) AccountProfiling(R, Tag);
  {
    TTagLock L(R);
    std::memcpy(R.LastTag.Data, Tag.Data, Tag.Len);
    R.LastTag.Len = Tag.Len;
  }
  // The idle time of a thread needs milliseconds: the coarse clock, a fifth
  // of the exact one's cost, unless the ring keeps the exact times.
  const int64_t Counter =
      CPHistoryRingOn.load(std::memory_order_relaxed) ? QueryPerformanceCounter() : CoarseCounter();
  R.LastCheckpointTime.store(Counter, std::memory_order_relaxed);
  TThreadsafeStringList* List = GThreadList.load(std::memory_order_acquire);
  if (List) {
    if (GRegisteredIn != List) RegisterThisThread(R, List);
    if (CPHistoryRingOn.load(std::memory_order_relaxed)) AddToRing(R, Tag, Counter);
  }
  if (CPRunLogOn.load(std::memory_order_relaxed) && ThreadRunLogOpen()) WriteRunLogCheckpoint(Tag);
}

void CheckpointW(const UnicodeString& Tag) {
  Checkpoint(WideToShortString(Tag));
}
void CheckpointW2(const UnicodeString& Tag) {
  Checkpoint(WideToShortString(Tag));
}
void CheckpointW3(const UnicodeString& Tag) {
  Checkpoint(WideToShortString(Tag));
}

void CheckpointAnsi(const AnsiString& Tag) {
  // The system code page is UTF-8 here: the bytes already are UTF-8.
  ShortString S;
  S.Assign(Tag.data(), Tag.size());
  Checkpoint(S);
}

UnicodeString CurrentCheckpointText() {
  return TagToWide(GRecord.LastTag);
}

UnicodeString CheckpointTextOfThread(TThreadID ThreadId) {
  TThreadsafeStringList* List = GThreadList.load(std::memory_order_acquire);
  if (!List) return u"NA";
  UnicodeString R = u"N/A";
  TCriticalSectionLock Held(List->CS());
  try {
    const int I = List->IndexOf(IntToStr(ThreadId));
    if (I >= 0) {
      auto* Rec = reinterpret_cast<const TCheckpointRecord*>(List->GetObject(I));
      if (Rec) R = ReadTag(Rec);
    }
  } catch (...) {
  }
  return R;
}

int64_t LastCheckpointTimeOfThread(TThreadID ThreadId) {
  TThreadsafeStringList* List = GThreadList.load(std::memory_order_acquire);
  if (!List) return 0;
  int64_t R = 0;
  TCriticalSectionLock Held(List->CS());
  try {
    const int I = List->IndexOf(IntToStr(ThreadId));
    if (I >= 0) {
      auto* Rec = reinterpret_cast<const TCheckpointRecord*>(List->GetObject(I));
      if (Rec) R = Rec->LastCheckpointTime.load(std::memory_order_relaxed);
    }
  } catch (...) {
  }
  return R;
}

void RemoveThreadFromCPList(bool Force) {
  if (IsMainThread && !Force) return;
  // The list the thread is in, also after a unit end unpublished it: a thread
  // that ends later must not leave its record behind in it.
  TThreadsafeStringList* List = GRegisteredIn;
  if (!List) List = GThreadList.load(std::memory_order_acquire);
  if (!List) return;
  TCheckpointRecord& R = GRecord;
  {
    TCriticalSectionLock Held(List->CS());
    try {
      const int I = List->IndexOf(IntToStr(GetCurrentThreadId()));
      if (I >= 0) {
        if (UnderDebugger() && List->GetObject(I) != reinterpret_cast<TObject*>(&R)) {
          throw Exception(u"ThreadCPList Error");
        }
        TCPRingEntry* Ring = R.Ring.exchange(nullptr);
        R.RingIndex.store(0);
        std::free(Ring);
        List->Delete(I);
        R.Registered = false;
        GRegisteredIn = nullptr;
      }
    } catch (const Exception&) {
      throw;
    } catch (...) {
    }
  }
  if (CPFileLogOn.load()) WriteCheckpointLogLine(u"REMOVING THREAD FROM CP LIST");
}

int CPThreadListCount() {
  TThreadsafeStringList* List = GThreadList.load(std::memory_order_acquire);
  return List ? List->GetCount() : -1;
}

// ---------------------------------------------------------------------------
// Counters and durations

int64_t PerfCounter() {
  return QueryPerformanceCounter();
}

double PerfSecondsSince(int64_t Start) {
  return PerfSecondsBetween(Start, PerfCounter());
}

double PerfSecondsBetween(int64_t Start, int64_t Stop) {
  return static_cast<double>(Stop - Start) / static_cast<double>(QueryPerformanceFrequency());
}

UnicodeString DurationTextEn(TDateTime Span) {
  if (!std::isfinite(Span) || Span < 0 || Span > 1e7) return UnicodeString();
  const int64_t Secs = static_cast<int64_t>(std::llround(Span * SecsPerDay));
  const int64_t Days = Secs / SecsPerDay;
  const int64_t Rest = Secs % SecsPerDay;
  char Buf[32];
  std::snprintf(Buf, sizeof Buf, "%02d:%02d:%02d", static_cast<int>(Rest / 3600),
                static_cast<int>(Rest / 60 % 60), static_cast<int>(Rest % 60));
  UnicodeString R = UTF8Decode(Buf);
  if (Days >= 1) R = IntToStr(Days) + u" Day(s) plus " + R;
  return R;
}

void ProfilingReport() {
  std::vector<TProfilingEntry> Entries;
  {
    std::lock_guard<std::mutex> G(GProfilingLock);
    if (GProfiling) {
      Entries.swap(*GProfiling);
      GProfilingIndex->clear();
    }
  }
  if (!ThreadRunLogOpen()) return;
  TTextFile& Log = ThreadRunLog();
  Log.Writeln(u"Profiling Results: Times used just before each checkpoint.");
  Log.Writeln(UnicodeString(58, u'-'));
  const double Freq = static_cast<double>(QueryPerformanceFrequency());
  for (const TProfilingEntry& E : Entries) {
    const double Seconds = static_cast<double>(E.Ticks) / Freq;
    if (Seconds * 1000 <= 1000) continue;
    char Buf[64];
    std::snprintf(Buf, sizeof Buf, "%10.2f", Seconds);
    UnicodeString Key = TagToWide(E.Key.data(), E.Key.size());
    if (Key.size() < 30) Key = UnicodeString(30 - Key.size(), u' ') + Key;
    Log.Writeln(Key + u"   " + UTF8Decode(Buf) + u"s (" + IntToStr(E.Counter) + u" invocations)");
  }
  Log.IOResult();
}

// ---------------------------------------------------------------------------
// Thread report

namespace {

UnicodeString Pad20(const UnicodeString& S) {
  return S.size() >= 20 ? S : S + UnicodeString(20 - S.size(), u' ');
}

UnicodeString Ms2(double Ms) {
  char Buf[32];
  std::snprintf(Buf, sizeof Buf, "%.2f", Ms);
  return UTF8Decode(Buf);
}

void AppendHistory(UnicodeString& R, const TCheckpointRecord* Rec) {
  const TCPRingEntry* Ring = Rec->Ring.load(std::memory_order_acquire);
  const int32_t Newest = Rec->RingIndex.load(std::memory_order_acquire);
  if (!Ring || Newest <= 0) return;
  if (Newest > CPRingSize) {
    R += u"Invalid CP History Data" + sLineBreak;
    return;
  }
  const double Freq = static_cast<double>(QueryPerformanceFrequency());
  const double UnitsPerTick = Freq / 100000.0; // counter ticks per 10 us
  const TDateTime Base = Now() - static_cast<double>(QueryPerformanceCounter()) / Freq / SecsPerDay;
  int32_t I = Newest;
  int InLine = 0;
  for (int Walked = 1; Walked <= CPRingSize; ++Walked) {
    const TCPRingEntry& E = Ring[I - 1];
    const int32_t Prev = I == 1 ? CPRingSize : I - 1;
    if (E.TagLen != 0 || E.Counter != 0) {
      const int64_t U = static_cast<int64_t>(static_cast<double>(E.Counter) / UnitsPerTick);
      if (InLine == 0)
        R += TimeToStr(Base + static_cast<double>(U) / 8640000000.0) + u"." + IntToStr(U % 100000) +
             u" ";
      UnicodeString Item;
      if (Walked < CPRingSize) {
        const int64_t PrevU =
            static_cast<int64_t>(static_cast<double>(Ring[Prev - 1].Counter) / UnitsPerTick);
        const int64_t D = U - PrevU;
        if (D >= 1 && D <= 3599999) {
          const double Ms = static_cast<double>(D) / 100.0;
          Item = D < 10 ? u"[" + Ms2(Ms) + u"]" : u"{" + Ms2(Ms) + u"}";
        }
      }
      const uint8_t N = E.TagLen > CPRingTagMax ? CPRingTagMax : E.TagLen;
      Item += TagToWide(E.Tag, N);
      R += Pad20(Item) + u"   ";
      if (++InLine == 10) {
        R += sLineBreak;
        InLine = 0;
      }
    }
    I = Prev;
  }
  if (InLine != 0) R += sLineBreak;
  R += sLineBreak;
}

void AppendThreadLines(UnicodeString& R, TThreadsafeStringList* List, bool WithHistory) {
  for (int i = 0; i < List->GetCount(); ++i) {
    const UnicodeString Id = List->Get(i);
    auto* Rec = reinterpret_cast<const TCheckpointRecord*>(List->GetObject(i));
    R += u"Thread " + Id + u", CP: " + (Rec ? ReadTag(Rec) : UnicodeString(u"N/A")) + sLineBreak;
    if (!Rec) continue;
    try {
      const TQVCriticalSectionSmall* CS = Rec->LockWaitedFor.load(std::memory_order_acquire);
      if (CS && CS->Validity() == QVCSValidMarker)
        R += u"Waiting for CS " + UTF8DecodeLenient(CS->Name()) + u" owned by thread #" +
             IntToStr(CS->OwnedByThreadId()) + sLineBreak;
    } catch (...) {
    }
    if (WithHistory) {
      try {
        AppendHistory(R, Rec);
      } catch (...) {
        R += u"Error getting thread CP history." + sLineBreak;
      }
    }
  }
}

} // namespace

UnicodeString ThreadReportText(bool WithTitle) {
  UnicodeString R;
  if (WithTitle) R += u"Thread Report" + sLineBreak + u"-----------------" + sLineBreak;
  const TThreadID Main = QVMainThreadID();
  R += u"Main thread ID: " + IntToStr(Main) + u", CP: " + CheckpointTextOfThread(Main) + sLineBreak;
  TThreadsafeStringList* List = GThreadList.load(std::memory_order_acquire);
  if (!List) return R;
  TCriticalSectionLock Held(List->CS());
  // Other threads stop at their next lock operation while the report is
  // built, so it shows them still.
  HaltingThreadID.store(GetCurrentThreadId());
  try {
    R += u"Performance Counter Resolution: " + IntToStr(QueryPerformanceFrequency()) +
         u" ticks per second." + sLineBreak + sLineBreak;
    R += u"Number of threads: " + IntToStr(List->GetCount()) + sLineBreak;
    AppendThreadLines(R, List, false);
    if (CPHistoryRingOn.load()) {
      R += u"-----------------" + sLineBreak + sLineBreak;
      AppendThreadLines(R, List, true);
    }
  } catch (...) {
  }
  HaltingThreadID.store(0);
  return R;
}

// ---------------------------------------------------------------------------
// Mutex registry and guardian

namespace {

std::atomic<int32_t> GRunReportThresholdMinutes{180};
std::atomic<int32_t> GInactivityThresholdMinutes{10};
std::atomic<int32_t> GGuardianSleepMs{250};
std::atomic<int32_t> GGuardianWakesPerCheck{240};
std::atomic<int64_t> GRunReportThresholdMs{0};
std::atomic<int64_t> GInactivityThresholdMs{0};
std::atomic<double> GLastRunReportUTC{0};
std::mutex GReportNameLock;
UnicodeString* GLastReportName = nullptr;

std::atomic<TThreadsafeStringList*> GMutexRegistry{nullptr};
std::mutex GGuardianLock; // start and stop

int64_t RunReportThresholdMs() {
  const int64_t Ms = GRunReportThresholdMs.load();
  return Ms > 0 ? Ms : int64_t(GRunReportThresholdMinutes.load()) * 60000;
}
int64_t InactivityThresholdMs() {
  const int64_t Ms = GInactivityThresholdMs.load();
  return Ms > 0 ? Ms : int64_t(GInactivityThresholdMinutes.load()) * 60000;
}

void GuardianCheck() {
  const TDateTime NowU = NowUTC();
  TickCount64Offset();
  const double InactivityDays = static_cast<double>(InactivityThresholdMs()) / MSecsPerDay;
  if (!(NowU > GLastRunReportUTC.load() + InactivityDays)) return;
  TThreadsafeStringList* Reg = GMutexRegistry.load();
  if (!Reg) return;
  TCriticalSectionLock Held(Reg->CS());
  try {
    UnicodeString Reason;
    const double AgeLimitDays = static_cast<double>(RunReportThresholdMs()) / MSecsPerDay;
    for (int i = 0; i < Reg->GetCount() && Reason.empty(); ++i) {
      auto* Info = dynamic_cast<TMutexInfo*>(Reg->GetObject(i));
      if (!Info) continue;
      const TDateTime Age = NowU - Info->BirthdateUTC;
      if (Age > AgeLimitDays) {
        Reason = u"Profile " + Info->ProfileName + u" Mutex Age = " + DurationTextEn(Age);
        break;
      }
      const int64_t Last = LastCheckpointTimeOfThread(Info->ThreadID);
      const int64_t IdleMs = (PerfCounter() - Last) * 1000 / QueryPerformanceFrequency();
      if (IdleMs > InactivityThresholdMs())
        Reason = u"Profile " + Info->ProfileName + u" Main Thread Inactive For " +
                 DurationTextEn(static_cast<double>(IdleMs) / MSecsPerDay);
    }
    if (!Reason.empty()) WriteRunReport(Reason);
  } catch (...) {
  }
}

class TMutexGuardianThread : public TThread {
public:
  TMutexGuardianThread() : TThread(true) {}
  ~TMutexGuardianThread() override {
    Terminate();
    if (!Suspended()) WaitFor();
  }

protected:
  void Execute() override {
    int Wakes = 0;
    while (!Terminated()) {
      Sleep(static_cast<uint32_t>(GGuardianSleepMs.load()));
      if (Terminated()) break;
      if (++Wakes >= GGuardianWakesPerCheck.load()) {
        Wakes = 0;
        try {
          GuardianCheck();
        } catch (...) {
        }
      }
    }
    RemoveThreadFromCPList(false);
  }
};

TMutexGuardianThread* GGuardian = nullptr;

} // namespace

void SetRunReportThresholdMinutes(int32_t Minutes) {
  GRunReportThresholdMinutes.store(Minutes);
}
void SetInactivityThresholdMinutes(int32_t Minutes) {
  GInactivityThresholdMinutes.store(Minutes);
}
int32_t RunReportThresholdMinutes() {
  return GRunReportThresholdMinutes.load();
}
int32_t InactivityThresholdMinutes() {
  return GInactivityThresholdMinutes.load();
}

void SetMutexGuardianTiming(int32_t SleepMs, int32_t WakesPerCheck, int64_t RunReportThresholdMs_,
                            int64_t InactivityThresholdMs_) {
  GGuardianSleepMs.store(SleepMs > 0 ? SleepMs : 250);
  GGuardianWakesPerCheck.store(WakesPerCheck > 0 ? WakesPerCheck : 240);
  GRunReportThresholdMs.store(RunReportThresholdMs_);
  GInactivityThresholdMs.store(InactivityThresholdMs_);
}

TDateTime LastRunReportUTC() {
  return GLastRunReportUTC.load();
}

UnicodeString LastRunReportFileName() {
  std::lock_guard<std::mutex> G(GReportNameLock);
  return GLastReportName ? *GLastReportName : UnicodeString();
}

void WriteRunReport(const UnicodeString& Reason) {
  GLastRunReportUTC.store(NowUTC());
  const TDateTime Stamp = Now();
  const UnicodeString FileName = JoinPathParts(
      CheckpointFolder(),
      u"Quorvanta Run Report " + MakeValidFileName(DateTimeToStr(Stamp), true) + u".txt",
      PathDelim);
  {
    std::lock_guard<std::mutex> G(GReportNameLock);
    if (!GLastReportName) GLastReportName = new UnicodeString;
    *GLastReportName = FileName;
  }
  TTextFile F(FileName);
  if (!F.Rewrite()) {
    F.IOResult();
    return;
  }
  TThreadsafeStringList* Reg = GMutexRegistry.load();
  {
    TCriticalSectionLock Held(Reg ? Reg->CS() : nullptr);
    try {
      F.Writeln(u"Quorvanta Run Report From " + DateTimeToStr(Stamp));
      F.Writeln();
      F.Writeln(u"Reason for this Report: " + Reason);
      F.Writeln();
      F.Writeln(u"Active Pofiles With Mutex Names");
      const TDateTime NowU = NowUTC();
      if (Reg)
        for (int i = 0; i < Reg->GetCount(); ++i)
          if (auto* Info = dynamic_cast<TMutexInfo*>(Reg->GetObject(i)))
            F.Writeln(Info->ProfileName + u" / " + Reg->Get(i) + u" / active for " +
                      DurationTextEn(NowU - Info->BirthdateUTC));
      F.Writeln();
      F.Write(ThreadReportText(true));
      F.Writeln();
      if (Reg)
        for (int i = 0; i < Reg->GetCount(); ++i) {
          auto* Info = dynamic_cast<TMutexInfo*>(Reg->GetObject(i));
          if (!Info) continue;
          F.Writeln(u"Detailed Report for " + Info->ProfileName);
          try {
            if (Info->ProfileRepFunc) {
              std::unique_ptr<TStringList> L = Info->ProfileRepFunc();
              if (L)
                for (int32_t i = 0; i < L->Count(); ++i)
                  F.Writeln(L->Get(i));
            }
          } catch (const Exception& E) {
            F.Writeln(u"Exception: " + E.Message());
            F.Writeln();
          } catch (const std::exception& E) {
            F.Writeln(u"Exception: " + UTF8DecodeLenient(E.what()));
            F.Writeln();
          }
        }
    } catch (const Exception& E) {
      F.Writeln();
      F.Writeln(u"Exception: " + E.Message());
    } catch (const std::exception& E) {
      F.Writeln();
      F.Writeln(u"Exception: " + UTF8DecodeLenient(E.what()));
    }
  }
  F.CloseFile();
  F.IOResult();
}

void StartMutexGuardian() {
  std::lock_guard<std::mutex> G(GGuardianLock);
  if (!GMutexRegistry.load()) {
    auto* Reg = new TThreadsafeStringList(u"MutexRegistry", true);
    GMutexRegistry.store(Reg);
  }
  if (!GGuardian) {
    GGuardian = new TMutexGuardianThread;
    GGuardian->Start();
  }
}

bool MutexGuardianRunning() {
  std::lock_guard<std::mutex> G(GGuardianLock);
  return GGuardian != nullptr;
}

void RegisterMutex(const UnicodeString& MutexName, const UnicodeString& ProfileName, int64_t Handle,
                   TThreadReportFunc ReportFunc) {
  TThreadsafeStringList* Reg = GMutexRegistry.load();
  if (!Reg) return;
  auto* Info = new TMutexInfo;
  Info->ProfileName = ProfileName;
  Info->ProfileRepFunc = std::move(ReportFunc);
  Info->BirthdateUTC = NowUTC();
  Info->MutexHandle = Handle;
  Info->ThreadID = GetCurrentThreadId();
  Reg->AddObject(MutexName, Info);
}

void UnregisterMutex(const UnicodeString& MutexName) {
  TThreadsafeStringList* Reg = GMutexRegistry.load();
  if (!Reg) return;
  UnicodeString Names;
  {
    TCriticalSectionLock Held(Reg->CS());
    const int I = Reg->IndexOf(MutexName);
    if (I >= 0) {
      Reg->Delete(I); // the registry owns and frees the entry
      return;
    }
    for (int i = 0; i < Reg->GetCount(); ++i)
      Names += Reg->Get(i) + sLineBreak;
  }
  ConsoleMessage(u"Unable to unregister mutex named " + MutexName, false);
  ConsoleMessage(u"Known Mutex List:" + sLineBreak + Names, false);
}

void StopMutexGuardian() {
  std::lock_guard<std::mutex> G(GGuardianLock);
  delete GGuardian; // terminates and waits
  GGuardian = nullptr;
  TThreadsafeStringList* Reg = GMutexRegistry.load();
  if (!Reg) return;
  while (Reg->GetCount() > 0) {
    if (UnderDebugger()) {
      UnicodeString Names;
      for (int i = 0; i < Reg->GetCount(); ++i)
        Names += (i ? u"," : u"") + Reg->Get(i);
      throw Exception(u"Mutexes still open: " + Names);
    }
    WriteRunReport(u"Mutex Still Help Upon Program Termination");
    if (auto* Info = dynamic_cast<TMutexInfo*>(Reg->GetObject(0)))
      if (auto Close = CloseMutexHandleProc.load()) Close(Info->MutexHandle);
    Reg->Delete(0);
  }
  GMutexRegistry.store(nullptr);
  delete Reg;
}

// ---------------------------------------------------------------------------
// Unit start and end

void InitQVCheckpoints() {
  std::lock_guard<std::mutex> G(GListInitLock);
  if (GStarted) return;
  GStarted = true;
  if (CPFileLogOn.load()) WriteCheckpointLogLine(u"QVCP.Init");
  if (!GListObject) {
    GListObject = new TThreadsafeStringList(u"ThreadCPList");
    GListObject->SetDuplicates(dupIgnore);
    GListObject->SetSorted(true);
    GListObject->SetCapacity(1000);
  }
  GThreadList.store(GListObject, std::memory_order_release);
  if (!UnderDebugger()) CPProfilingOn.store(false);
}

void FinalizeQVCheckpoints() {
  {
    std::lock_guard<std::mutex> G(GListInitLock);
    if (!GStarted) return;
    GStarted = false;
  }
  TThreadsafeStringList* List = GThreadList.load();
  if (List && UnderDebugger() && List->GetCount() > 3)
    throw Exception(u"ThreadCPList.Count=" + IntToStr(List->GetCount()) + u", CP 0=" +
                    CheckpointTextOfThread(static_cast<TThreadID>(StrToInt64Def(List->Get(0), 0))));
  CheckpointW(u"QVCP.Fini");
  RemoveThreadFromCPList(true);
  // The list object itself stays: threads still running may hold its address
  // for a moment, and a later start takes it up again.
  GThreadList.store(nullptr, std::memory_order_release);
  {
    std::lock_guard<std::mutex> P(GProfilingLock);
    if (GProfiling) {
      GProfiling->clear();
      GProfilingIndex->clear();
    }
  }
  if (GMutexRegistry.load()) StopMutexGuardian();
  std::lock_guard<std::mutex> F(GFolderLock);
  if (GFolder) GFolder->clear();
}

namespace {
const bool GQVCheckpointsStarted = (InitQVCheckpoints(), true);
} // namespace
