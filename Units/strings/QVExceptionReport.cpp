/*
 * Replaces the process's __cxa_throw so that, while tracking is on, a throw leaves its call stack
 * in a record of the throwing thread before the real throw continues. A handler later matches that
 * record to the exception it holds by object address, and the return addresses become symbol and
 * source-line text when a report is built. HandleException sends the result to the thread's logs,
 * the console and the exceptions log. InitQVExceptionReport has to run first, since exceptions
 * thrown before it carry no stack. The symbol session, the folder settings and the log file each
 * have their own mutex.
 */
#include "QVExceptionReport.h"

#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "Basics.h"
#include "DateUtils.h"
#include "Hex.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "TextFiles.h"

std::atomic<bool> HandlingException{false};
// The cast is needed to pick the overload taking an exception reference, as WriteExceptionLogEntry
// also has one for exception pointers.
std::atomic<TExceptionLogHook> ExceptionLogHook{
    static_cast<TExceptionLogHook>(&WriteExceptionLogEntry)};

// The C++ ABI's demangler; its header also declares __cxa_throw, which this
// unit defines itself, so it is not included here.
extern "C" char* __cxa_demangle(const char* MangledName, char* Buffer, size_t* Length, int* Status);

namespace {

// ---------------------------------------------------------------------------
// Throw-site capture

constexpr int MaxFrames = 64;

// Trivially constructible, so the thread-local needs no initialisation code
// and is safe to touch from inside a throw.
struct TThrowSite {
  // Return addresses, innermost first and without the wrapper's own frame; entries from Count on
  // are leftovers of earlier throws.
  void* Frames[MaxFrames];
  int Count;
  // Compared for identity only, never dereferenced, because the exception may be long destroyed
  // when this is read.
  const void* Object;
};

// Holds just the latest tracked throw of the thread; a further throw overwrites it, even one
// caught while the first is still being handled.
thread_local TThrowSite LastThrow;
std::atomic<bool> TrackingOn{false};

using TCxaThrowFn = void (*)(void*, void*, void (*)(void*));

// RTLD_NEXT asks for the definition after this one in search order. An ordinary lookup could find
// the wrapper itself, which would then call itself without end.
TCxaThrowFn RealCxaThrow() {
  static TCxaThrowFn Fn = reinterpret_cast<TCxaThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return Fn;
}

// ---------------------------------------------------------------------------
// Executable mapping

struct TExeRange {
  // Difference between addresses in memory and those in the executable's file; 0 when it is loaded
  // at its linked addresses.
  uintptr_t Base = 0;
  // Loaded address ranges, the end exclusive.
  std::vector<std::pair<uintptr_t, uintptr_t>> Segments;
};

// Filled once on first use and only read afterwards, so callers need no lock.
const TExeRange& ExeRange() {
  static TExeRange Range = [] {
    TExeRange R;
    dl_iterate_phdr(
        [](dl_phdr_info* Info, size_t, void* Data) -> int {
          // The first object listed is the executable itself.
          auto* Out = static_cast<TExeRange*>(Data);
          Out->Base = Info->dlpi_addr;
          for (int i = 0; i < Info->dlpi_phnum; ++i) {
            const auto& P = Info->dlpi_phdr[i];
            if (P.p_type == PT_LOAD)
              Out->Segments.emplace_back(Info->dlpi_addr + P.p_vaddr,
                                         Info->dlpi_addr + P.p_vaddr + P.p_memsz);
          }
          // A nonzero result ends the iteration, which keeps the shared libraries out of Segments.
          return 1;
        },
        &R);
    return R;
  }();
  return Range;
}

bool InExecutable(uintptr_t A) {
  for (const auto& S : ExeRange().Segments)
    if (A >= S.first && A < S.second) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Symbols from the debug information (libdw), built once and kept.

std::mutex DwflLock;
Dwfl* TheDwfl = nullptr;

// The caller must hold DwflLock. A failed build leaves TheDwfl null, so the next call tries again;
// the caller then has no symbols to print.
Dwfl* GetDwfl() {
  if (TheDwfl) return TheDwfl;
  // Static, like the callback table, because the session keeps pointers to both after this
  // function returns.
  static char* DebugInfoPath = nullptr;
  static const Dwfl_Callbacks Callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo,
                                           nullptr, &DebugInfoPath};
  Dwfl* D = dwfl_begin(&Callbacks);
  if (!D) return nullptr;
  dwfl_report_begin(D);
  if (dwfl_linux_proc_report(D, getpid()) != 0 || dwfl_report_end(D, nullptr, nullptr) != 0) {
    dwfl_end(D);
    return nullptr;
  }
  TheDwfl = D;
  return D;
}

// Text that isn't a mangled name comes back unchanged and null gives an empty string: "_Z3foov"
// becomes "foo()", while "main" stays "main". Type names from typeid work too.
std::string Demangle(const char* Name) {
  if (!Name) return std::string();
  int Status = 0;
  // The demangler allocates its result with malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> P(__cxa_demangle(Name, nullptr, nullptr, &Status),
                                           std::free);
  return Status == 0 && P ? std::string(P.get()) : std::string(Name);
}

UnicodeString Hex16(uint64_t V) {
  return IntToHexText(static_cast<int64_t>(V));
}

// Hexadecimal without leading zeros. The lowest digit is taken first and each further one put in
// front, so 31 gives "F", then "1F"; the loop body runs at least once, so 0 gives "0".
UnicodeString HexShort(uint64_t V) {
  static const char Digits[] = "0123456789ABCDEF";
  UnicodeString S;
  do {
    S.insert(S.begin(), static_cast<char16_t>(Digits[V & 15]));
    V >>= 4;
  } while (V);
  return S;
}

// Builds "[address] function + $offset (file line N + M)". Parts that can't be found are left out
// or shown as "?", so a stripped library still yields a line.
UnicodeString FrameLine(void* Frame) {
  const uintptr_t Pc = reinterpret_cast<uintptr_t>(Frame);
  // Return addresses point behind the call; look up the call itself.
  const uintptr_t Lookup = Pc > 0 ? Pc - 1 : Pc;
  // Held until the line is complete: modules, names and line records belong to the shared session,
  // and another thread's re-read would free them in the middle.
  std::lock_guard<std::mutex> G(DwflLock);
  Dwfl* D = GetDwfl();
  Dwfl_Module* Mod = D ? dwfl_addrmodule(D, Lookup) : nullptr;
  if (D && !Mod) {
    // A library loaded after the module list was read: read it again.
    dwfl_end(D);
    // Cleared before the call, as GetDwfl would otherwise hand back the session just ended.
    TheDwfl = nullptr;
    D = GetDwfl();
    Mod = D ? dwfl_addrmodule(D, Lookup) : nullptr;
  }
  // Without a module there is no start to subtract, so the absolute address is printed.
  if (!Mod) return u"[" + Hex16(Pc) + u"] ?";
  Dwarf_Addr ModStart = 0;
  dwfl_module_info(Mod, nullptr, &ModStart, nullptr, nullptr, nullptr, nullptr, nullptr);
  // Relative to the module's start, which keeps the number the same from run to run although
  // libraries load at changing addresses.
  UnicodeString Line = u"[" + Hex16(Pc - ModStart) + u"] ";
  GElf_Off Offset = 0;
  GElf_Sym Sym;
  const char* Name = dwfl_module_addrinfo(Mod, Lookup, &Offset, &Sym, nullptr, nullptr, nullptr);
  // Offset belongs to the looked-up address, so the byte taken off is added again. For a function
  // at 1000 hex and return address 1025, the lookup at 1024 gives 24 and the line shows $25.
  if (Name)
    Line += UTF8DecodeLenient(Demangle(Name)) + u" + $" + HexShort(Offset + (Pc - Lookup));
  else
    Line += u"?";
  if (Dwfl_Line* L = dwfl_module_getsrc(Mod, Lookup)) {
    int LineNo = 0;
    const char* File = dwfl_lineinfo(L, nullptr, &LineNo, nullptr, nullptr, nullptr);
    if (File && LineNo > 0) {
      std::string F = File;
      size_t Slash = F.rfind('/');
      if (Slash != std::string::npos) F.erase(0, Slash + 1);
      Line += u" (" + UTF8DecodeLenient(F) + u" line " + IntToStr(LineNo);
      // Line offset from the start of the innermost function around the call.
      Dwarf_Addr Bias = 0;
      if (Dwarf_Die* Cu = dwfl_module_addrdie(Mod, Lookup, &Bias)) {
        Dwarf_Die* Scopes = nullptr;
        // Debug information uses unrelocated addresses, so Bias is subtracted. Scopes come
        // innermost first in an array the caller must free; on failure N is not positive and the
        // loop is skipped.
        int N = dwarf_getscopes(Cu, Lookup - Bias, &Scopes);
        for (int i = 0; i < N; ++i) {
          int Tag = dwarf_tag(&Scopes[i]);
          // Lexical blocks are passed over; an inlined function counts as the innermost one.
          if (Tag != DW_TAG_subprogram && Tag != DW_TAG_inlined_subroutine) continue;
          int Decl = 0;
          if (dwarf_decl_line(&Scopes[i], &Decl) == 0 && Decl > 0 && LineNo >= Decl)
            Line += u" + " + IntToStr(LineNo - Decl);
          break;
        }
        std::free(Scopes);
      }
      Line += u")";
    }
  }
  return Line;
}

// ---------------------------------------------------------------------------
// Texts of one exception

class EUnknownException : public Exception {
public:
  using Exception::Exception;
};

// Guards LogFolder and MakeLogFolder.
std::mutex FolderLock;
// Stored unexpanded; the environment is read each time the file name is built.
UnicodeString LogFolder = u"%TEMP%";
bool MakeLogFolder = false;
// Serialises appends to the exceptions log, so entries of threads that fail
// together do not interleave.
std::mutex LogFileLock;

// Replaces %NAME% by the environment value. Unknown names, "%%" and a lone percent sign stay as
// written: with TEMP unset, "%TEMP%/x%" becomes "/tmp/x%". Inserted values are not expanded again.
UnicodeString ExpandLogFolderRefs(const UnicodeString& S) {
  UnicodeString R;
  size_t i = 0;
  while (i < S.size()) {
    size_t Start = S.find(u'%', i);
    size_t End = Start == UnicodeString::npos ? Start : S.find(u'%', Start + 1);
    if (End == UnicodeString::npos) {
      R += S.substr(i);
      break;
    }
    R += S.substr(i, Start - i);
    const UnicodeString Name = S.substr(Start + 1, End - Start - 1);
    UnicodeString Value = Name.empty() ? UnicodeString() : GetEnvVar(Name);
    // Linux: TEMP and TMP are usually unset; the system's temp folder is /tmp.
    if (Value.empty() && (UpperCase(Name) == u"TEMP" || UpperCase(Name) == u"TMP")) Value = u"/tmp";
    if (Value.empty())
      R += S.substr(Start, End - Start + 1);
    else
      R += Value;
    i = End + 1;
  }
  return R;
}

UnicodeString ExeFileNameWithoutExe() {
  UnicodeString P = QVProgramPath();
  if (P.empty()) P = ParamStr(0);
  size_t Slash = P.find_last_of(u"/\\");
  UnicodeString Name = Slash == UnicodeString::npos ? P : P.substr(Slash + 1);
  // Linux executables carry no ".exe"; a name that has one still loses it.
  if (Name.size() > 4 && LowerCase(Name.substr(Name.size() - 4)) == u".exe")
    Name.resize(Name.size() - 4);
  return Name;
}

int64_t ExecutableSize() {
  UnicodeString P = QVProgramPath();
  if (P.empty()) P = ParamStr(0);
  struct stat St {};
  if (stat(Native(P).c_str(), &St) != 0) return 0;
  return St.st_size;
}

UnicodeString ExecutablePath() {
  UnicodeString P = QVProgramPath();
  return P.empty() ? ParamStr(0) : P;
}

// Skips the frames of libraries above the program's own code and takes the first one inside the
// executable; 0 when there is none, as with an empty stack.
uint32_t RelativeAddressOf(const TExceptionStack& Stack) {
  for (void* F : Stack.Frames) {
    uintptr_t A = reinterpret_cast<uintptr_t>(F);
    if (InExecutable(A)) return RelativeCodeAddress(F);
  }
  return 0;
}

UnicodeString AddressLine(const TExceptionStack& Stack) {
  return u"Application Error At " + Hex16(RelativeAddressOf(Stack)) + u" on " +
         DateTimeToStr(Now());
}

void AppendStackLines(UnicodeString& Out, const TExceptionStack& Stack) {
  if (Stack.Frames.empty()) {
    Out += u"(no stack trace recorded for this exception)" + sLineBreak;
    return;
  }
  for (const UnicodeString& L : StackTraceLines(Stack))
    Out += L + sLineBreak;
}

// Ordinary exceptions yield their bare message, without address, stack or thread report.
UnicodeString ReportText(const std::exception& E, const UnicodeString& Where,
                         const TExceptionStack& Stack) {
  if (IsOrdinaryException(E)) return ExceptionMessage(E);
  // A run log marked open that cannot take output is marked closed.
  if (ThreadRunLogOpen() && !ThreadRunLog().IsOpenForOutput()) ThreadRunLogOpen() = false;
  UnicodeString R;
  R += AddressLine(Stack) + sLineBreak;
  R += u"Exception " + ExceptionClassName(E) + u": " + ExceptionMessage(E) + sLineBreak;
  R += u"Executable: " + ExecutablePath() + sLineBreak;
  R += u"Size: " + IntToStr(ExecutableSize()) + u" (64-bit)" + sLineBreak;
  if (!Where.empty()) R += Where + sLineBreak;
  for (int i = 1; i <= ParamCount(); ++i)
    R += u"Parameter: " + CommandLineParamForLog(i) + sLineBreak;
  R += sLineBreak + u"Stack Trace" + sLineBreak + u"-----------" + sLineBreak;
  AppendStackLines(R, Stack);
  R += sLineBreak + sLineBreak;
  R += ThreadReportText(true);
  if (!R.empty() && R.back() != u'\n') R += sLineBreak;
  R += u"-----------" + sLineBreak;
  return R;
}

bool MakesLogFolder() {
  std::lock_guard<std::mutex> G(FolderLock);
  return MakeLogFolder;
}

// The folders of Path that are missing, each closed to others; what is
// there stays as it is.
void MakePrivateFolders(const std::string& Path) {
  // Each round moves At to the next slash or the end, so "/a/b" tries "/a", then "/a/b". Starting
  // at 1 keeps the leading slash from giving an empty part.
  for (size_t At = 1; At <= Path.size(); ++At) {
    At = std::min(Path.find('/', At), Path.size());
    const std::string Part = Path.substr(0, At);
    struct stat St {};
    // lstat looks at a link itself, so even a link to nothing counts as present.
    if (lstat(Part.c_str(), &St) != 0 && errno == ENOENT && mkdir(Part.c_str(), 0700) != 0) return;
  }
}

// With Log given, the entry goes to that open file, which stays open. With null, the exceptions
// log is opened, appended to and closed under LogFileLock. Ordinary exceptions get one line with
// the message.
void WriteEntry(const std::exception& E, const UnicodeString& Where, TTextFile* Log,
                const TExceptionStack& Stack) {
  const bool Ordinary = IsOrdinaryException(E);
  TTextFile Own;
  // Deferred because an entry for a caller's log takes no lock.
  std::unique_lock<std::mutex> G(LogFileLock, std::defer_lock);
  if (!Log) {
    G.lock();
    const UnicodeString Name = ExceptionsLogFileName();
    // The name always contains a slash, since ExceptionsLogFileName joins folder and file with
    // one.
    if (MakesLogFolder()) MakePrivateFolders(Native(Name.substr(0, Name.rfind(u'/'))));
    Own.AssignFile(Name);
    // The folder may be the shared temporary one: a name planted there
    // must not take root's report.
    if (!Own.AppendOwn()) {
      Own.IOResult();
      return;
    }
    Log = &Own;
  }
  try {
    if (Ordinary) {
      Log->Writeln(ExceptionMessage(E));
    } else {
      UnicodeString Block;
      Block += sLineBreak;
      Block += AddressLine(Stack) + sLineBreak;
      Block += u"Exception " + ExceptionClassName(E) + u": " + ExceptionMessage(E) + sLineBreak;
      Block += u"Where: " + Where + u", CP: " + CurrentCheckpointText() + sLineBreak;
      Block += u"Executable: " + ExecutablePath() + sLineBreak;
      Block += u"Size: " + IntToStr(ExecutableSize()) + sLineBreak;
      for (int i = 1; i <= ParamCount(); ++i)
        Block += u"Parameter: " + CommandLineParamForLog(i) + sLineBreak;
      Block += sLineBreak + u"Stack Trace" + sLineBreak + u"-----------" + sLineBreak;
      AppendStackLines(Block, Stack);
      Block += u"-----------" + sLineBreak + sLineBreak;
      Block += ThreadReportText(true);
      // Writeln adds the line end after the last line.
      if (Block.size() >= 2 && Block.compare(Block.size() - 2, 2, sLineBreak) == 0)
        Block.resize(Block.size() - 2);
      Log->Writeln(Block);
      Log->Flush();
    }
  } catch (...) {
  }
  // Only an entry that was written is announced as logged.
  bool Written = Log->IOResult() == 0;
  const UnicodeString FileName = Log->FileName();
  if (Log == &Own) {
    Own.CloseFile();
    // Closing can fail as well, so its result counts. IOResult stands first in the condition to be
    // called even when writing already failed.
    Written = Own.IOResult() == 0 && Written;
    // Released before the console message, so that other threads can log while it is printed.
    G.unlock();
  }
  if (!Ordinary && Written) {
    try {
      ConsoleMessage(u"Exception details logged to " + FileName);
    } catch (...) {
    }
  }
}

// Rethrowing is the way to reach the object behind an exception_ptr. std::rethrow_exception
// doesn't pass through __cxa_throw, so the stack recorded at the original throw survives. A null
// pointer calls nothing.
template <class F> void WithException(std::exception_ptr P, F Fn) {
  if (!P) return;
  try {
    std::rethrow_exception(P);
  } catch (const std::exception& E) {
    Fn(E);
  } catch (...) {
    Fn(EUnknownException(u"Unknown exception"));
  }
}

} // namespace

// The C++ ABI's throw entry, wrapped: every throw of the process (that links
// this unit) records its stack for the throwing thread, then the real
// __cxa_throw of the C++ run-time library continues as usual.
// (The compiler's own declaration types the type-info argument as void*.)
extern "C" [[noreturn]] void __cxa_throw(void* ThrownObject, void* TypeInfo, void (*Dest)(void*)) {
  if (TrackingOn.load(std::memory_order_relaxed)) {
    // One slot more than is kept, so that dropping the wrapper's frame still leaves up to 64.
    void* Buf[MaxFrames + 1];
    int N = backtrace(Buf, MaxFrames + 1);
    // Frame 0 is this wrapper; the throw site follows.
    int Count = N > 1 ? N - 1 : 0;
    for (int i = 0; i < Count; ++i)
      LastThrow.Frames[i] = Buf[i + 1];
    LastThrow.Count = Count;
    LastThrow.Object = ThrownObject;
  }
  // Runs with tracking off too, as every throw comes through here. The function must not return to
  // the throwing code, hence the abort if the real entry can't be found.
  TCxaThrowFn Real = RealCxaThrow();
  if (!Real) std::abort();
  Real(ThrownObject, TypeInfo, Dest);
  __builtin_unreachable();
}

// ---------------------------------------------------------------------------

bool IsOrdinaryException(const std::exception& E) {
  if (dynamic_cast<const SoftException*>(&E)) return true;
  // Compares the exact class name; a class derived from it under another name doesn't match.
  if (ExceptionClassName(E) == u"EIdConnClosedGracefully") return true;
  return ExceptionMessage(E) == u"Operation abgebrochen";
}

UnicodeString ExceptionClassName(const std::exception& E) {
  // Classes based on TObject name themselves; for others typeid gives the dynamic type, so a
  // std::runtime_error caught as std::exception is still reported as such.
  if (auto* X = dynamic_cast<const TObject*>(&E)) return X->ClassName();
  std::string Name = Demangle(typeid(E).name());
  static const std::string Anonymous = "(anonymous namespace)::";
  // Removes each occurrence, also inside template arguments; named namespaces stay.
  for (size_t P; (P = Name.find(Anonymous)) != std::string::npos;)
    Name.erase(P, Anonymous.size());
  return UTF8DecodeLenient(Name);
}

UnicodeString ExceptionMessage(const std::exception& E) {
  if (auto* X = dynamic_cast<const Exception*>(&E)) return X->Message();
  return UTF8DecodeLenient(E.what());
}

void HandleException(const std::exception& E, bool ToThreadLogs, const UnicodeString& Where) {
  bool Expected = false;
  // One report at a time for the whole process. A call that finds the flag set, whether nested or
  // from another thread, returns without writing.
  if (!HandlingException.compare_exchange_strong(Expected, true)) return;
  // The destructor clears the flag on every way out, including through the catch below.
  struct TClear {
    ~TClear() { HandlingException = false; }
  } Clear;
  try {
    // Taken first: what runs below may throw and catch exceptions of its own.
    const TExceptionStack Stack = ExceptionStackOf(E);
    if (!IsOrdinaryException(E)) {
      if (ToThreadLogs) {
        if (ThreadRunLogOpen()) WriteEntry(E, Where, &ThreadRunLog(), Stack);
        if (EnsureThreadProtocolLog(false, nullptr))
          WriteEntry(E, Where, &ThreadProtocolLog(), Stack);
      }
      // Printed before the exceptions log is opened, so the report reaches the console even when
      // that file can't be written.
      ConsoleError(ReportText(E, Where, Stack));
      WriteEntry(E, Where, nullptr, Stack);
    } else {
      if (ThreadProtocolLogOpen())
        WriteEntry(E, Where + u" (soft exception in separate thread)", &ThreadProtocolLog(), Stack);
      // An ordinary exception in another thread stays off the console; it goes to the run log if
      // that is open.
      if (IsMainThread) {
        // No message boxes in the console process: the box's text goes to
        // the console instead.
        ConsoleError(u"Application Error: " + ExceptionMessage(E) +
                     (Where.empty() ? UnicodeString() : u" (" + Where + u")"));
      } else if (ThreadRunLogOpen()) {
        ThreadRunLog().Writeln(ExceptionMessage(E) + sLineBreak + Where);
        ThreadRunLog().IOResult();
      }
    }
  } catch (...) {
  }
}

void HandleException(std::exception_ptr E, bool ToThreadLogs, const UnicodeString& Where) {
  WithException(E, [&](const std::exception& X) { HandleException(X, ToThreadLogs, Where); });
}

// Lets no exception out and ignores HandlingException, so it also works while HandleException is
// running.
void WriteExceptionLogEntry(const std::exception& E, const UnicodeString& Where, TTextFile* Log) {
  try {
    WriteEntry(E, Where, Log, ExceptionStackOf(E));
  } catch (...) {
  }
}

void WriteExceptionLogEntry(std::exception_ptr E, const UnicodeString& Where, TTextFile* Log) {
  WithException(E, [&](const std::exception& X) { WriteExceptionLogEntry(X, Where, Log); });
}

UnicodeString ExceptionReportText(const std::exception& E, const UnicodeString& Where) {
  return ReportText(E, Where, ExceptionStackOf(E));
}

void SetExceptionsLogFolder(const UnicodeString& Folder, bool MakeWhenNeeded) {
  std::lock_guard<std::mutex> G(FolderLock);
  LogFolder = Folder;
  MakeLogFolder = MakeWhenNeeded;
}

UnicodeString ExceptionsLogFolder() {
  std::lock_guard<std::mutex> G(FolderLock);
  return LogFolder;
}

// Trailing separators are cut first: folder "/var/log//" and program "/opt/App.exe" give
// "/var/log/App_Exceptions.log".
UnicodeString ExceptionsLogFileName() {
  UnicodeString Folder = ExpandLogFolderRefs(ExceptionsLogFolder());
  while (Folder.size() > 1 && (Folder.back() == u'/' || Folder.back() == u'\\'))
    Folder.pop_back();
  return Folder + u"/" + ExeFileNameWithoutExe() + u"_Exceptions.log";
}

void StartExceptionTracking() {
  // Both results are cached before the flag goes on, so a tracked throw doesn't have to do the
  // symbol lookup itself.
  RealCxaThrow();
  ExeRange();
  TrackingOn = true;
}

void StopExceptionTracking() {
  // Stacks already recorded stay and can still be reported.
  TrackingOn = false;
}

bool ExceptionTrackingActive() {
  return TrackingOn.load();
}

// The thread's latest recorded throw, whichever exception it was; ExceptionStackOf adds the check
// that it belongs to a given one.
TExceptionStack LastExceptionStack() {
  TExceptionStack S;
  S.Frames.assign(LastThrow.Frames, LastThrow.Frames + LastThrow.Count);
  S.ThrownObject = LastThrow.Object;
  return S;
}

TExceptionStack ExceptionStackOf(const std::exception& E) {
  // The thrown object of a class with several bases may sit at another
  // address than its std::exception part: compare the complete objects.
  const void* Whole = dynamic_cast<const void*>(&E);
  // If the thread has thrown something else since, or E came from another thread, the addresses
  // differ and the result is empty rather than a stack of the wrong exception.
  if (LastThrow.Count == 0 || (LastThrow.Object != Whole && LastThrow.Object != &E))
    return TExceptionStack();
  return LastExceptionStack();
}

uint32_t RelativeCodeAddress(const void* Address) {
  // With a base of 555555554000 hex, address 555555555139 gives 1139. The result keeps the low 32
  // bits and means something only for addresses inside the executable.
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Address) - ExeRange().Base);
}

uint32_t ExceptionRelativeAddress(const std::exception& E) {
  return RelativeAddressOf(ExceptionStackOf(E));
}

std::vector<UnicodeString> StackTraceLines(const TExceptionStack& Stack) {
  std::vector<UnicodeString> Lines;
  Lines.reserve(Stack.Frames.size());
  for (void* F : Stack.Frames)
    Lines.push_back(FrameLine(F));
  return Lines;
}

void InitQVExceptionReport() {
  Checkpoint("QVExceptionReport ini");
  StartExceptionTracking();
  // Puts this unit's own writer back, replacing a hook set earlier.
  ExceptionLogHook = static_cast<TExceptionLogHook>(&WriteExceptionLogEntry);
  Checkpoint("QVExceptionReport ini done");
}

void FinalizeQVExceptionReport() {
  StopExceptionTracking();
  SetExceptionsLogFolder(UnicodeString());
}

UnicodeString ExeBaseName() {
  return ExeFileNameWithoutExe();
}
