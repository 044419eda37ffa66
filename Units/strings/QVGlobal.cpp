/*
 * Supplies the base layer's shared routines: exceptions that echo their message when built, string
 * conversions, clocks, stream and byte-set helpers, per-thread logs, token splitting and date
 * parsing. The start code runs before main, records the main thread and the program path, and is
 * counted so that the matching last end call does the cleanup. Process-wide texts sit behind one
 * mutex and the counters are atomic, while log state is thread-local and needs no lock. Date
 * parsing is built on the token splitter: each step cuts a piece off the front of the text, and
 * what remains at the end is read as the zone.
 */
#include "QVGlobal.h"

#include <cerrno>

#include <mutex>
#include <random>

#include "Basics.h"
#include "Classes.h"
#include "DateUtils.h"
#include "QVAnsiStrings.h"
#include "QVCheckpoints.h"
#include "QVWideStrings.h"
#include "TextFiles.h"

// ---------------------------------------------------------------------------
// Exception family

QVException::QVException(const UnicodeString& Msg) : Exception(Msg) {
  EchoOnConsole();
}
QVException::QVException(const char* MsgUtf8) : Exception(UTF8Decode(MsgUtf8)) {
  EchoOnConsole();
}
QVException::QVException(const std::string& MsgUtf8) : Exception(UTF8Decode(MsgUtf8)) {
  EchoOnConsole();
}
// Stores the message without echoing it. Descendants come through here and echo from their own
// constructor body, so one exception prints one line however deep its class lies; an echo here
// would print again for each of them.
QVException::QVException(const UnicodeString& Msg, QVNoEcho) : Exception(Msg) {}

void QVException::EchoOnConsole() const {
  try {
    const UnicodeString Name = ClassName();
    // Scanning raises this one routinely; a line per missing folder is noise.
    if (Name == u"EFolderDoesNotExist") return;
    // An error is the user's to read on standard error, without the
    // program's class names.
    ConsoleError(Message());
  } catch (...) {
    // The echo must never turn one exception into another.
  }
}

// The pointer form of dynamic_cast also accepts descendants of T and yields null on a mismatch,
// where the reference form would throw.
template <class T> static bool IsA(const std::exception* E) {
  return dynamic_cast<const T*>(E) != nullptr;
}

bool IsSeriousException(const std::exception* E) {
  // A null pointer counts as no fault. The tests below may overlap, since a class and its ancestor
  // can both be listed; one match is enough.
  if (!E) return false;
  return IsA<EAccessViolation>(E) || IsA<ERangeError>(E) || IsA<EIntError>(E) ||
         IsA<EDivByZero>(E) || IsA<EIntOverflow>(E) || IsA<EExternal>(E) ||
         IsA<EExternalException>(E) || IsA<EThread>(E) || IsA<EMathError>(E) ||
         IsA<EInvalidOp>(E) || IsA<EZeroDivide>(E) || IsA<EOverflow>(E) || IsA<EUnderflow>(E) ||
         IsA<EInvalidPointer>(E) || IsA<EInvalidCast>(E) || IsA<EConvertError>(E) ||
         IsA<EPrivilege>(E) || IsA<EStackOverflow>(E) || IsA<EVariantError>(E) ||
         IsA<ESeriousError>(E);
}

bool IsSeriousException(const std::exception& E) {
  return IsSeriousException(&E);
}

// ---------------------------------------------------------------------------
// Conversions

ShortString WideToShortString(const UnicodeString& S) {
  ShortString R;
  // The length is kept in one byte, hence the limit of 255. Cutting to the low 8 bits can turn a
  // character into an unrelated one: U+0141 becomes 0x41, "A". WideToAnsiBytes gives "?" for it
  // instead.
  const size_t N = S.size() > 255 ? 255 : S.size();
  for (size_t i = 0; i < N; ++i)
    R.Data[i] = static_cast<char>(S[i] & 0xFF);
  R.Len = static_cast<uint8_t>(N);
  return R;
}

ShortString AnsiToShortString(const AnsiString& S) {
  ShortString R;
  R.Assign(S.data(), S.size());
  return R;
}

AnsiString WideToAnsiBytes(const UnicodeString& S) {
  // Filled with "?" beforehand, so the loop writes just the units that fit a byte. A character
  // stored as a surrogate pair gives two question marks, and the length in units is kept.
  AnsiString R(S.size(), '?');
  for (size_t i = 0; i < S.size(); ++i)
    if (S[i] <= 0xFF) R[i] = static_cast<char>(S[i]);
  return R;
}

UnicodeString AnsiBytesToWide(const AnsiString& S) {
  UnicodeString R(S.size(), u'\0');
  // The step through uint8_t matters where char is signed: byte 0xE9 would otherwise widen to
  // 0xFFE9 instead of 0x00E9.
  for (size_t i = 0; i < S.size(); ++i)
    R[i] = static_cast<char16_t>(static_cast<uint8_t>(S[i]));
  return R;
}
UnicodeString AnsiBytesToWide2(const AnsiString& S) {
  return AnsiBytesToWide(S);
}
UnicodeString AnsiBytesToWide3(const AnsiString& S) {
  return AnsiBytesToWide(S);
}
UnicodeString AnsiBytesToWide4(const AnsiString& S) {
  return AnsiBytesToWide(S);
}

UnicodeString ShortStringToWide(const ShortString& S) {
  UnicodeString R(S.Len, u'\0');
  for (size_t i = 0; i < S.Len; ++i)
    R[i] = static_cast<char16_t>(static_cast<uint8_t>(S.Data[i]));
  return R;
}

UnicodeString AssignString5(const UnicodeString& S) {
  return S;
}
UnicodeString AssignString6(const UnicodeString& S) {
  return S;
}

// ---------------------------------------------------------------------------
// Clock

namespace {
std::atomic<uint64_t> GTickOffset{0};
// One value for the whole process: LastTickCount64 may return a reading that another thread took.
std::atomic<int64_t> GLastTick{0};
std::atomic<TThreadID> GMainThreadID{0};
std::mutex GValuesLock; // program path and protocol log base
// Both texts are held by pointer, null until first set, and the end clears them without deleting
// them. A late reader therefore gets an empty string, not a dangling one.
UnicodeString* GProgramPath = nullptr;
UnicodeString* GProtocolLogBase = nullptr;
int GQVGlobalRefCount = 0;
std::mutex GInitLock;
} // namespace

TDateTime LocalTimeOffset() {
  // The zone's offset at this moment, daylight saving included (what the
  // Windows bias plus standard or daylight bias gives).
  return static_cast<double>(LocalUTCOffsetMinutes()) / MinsPerDay;
}

TDateTime NowUTC() {
  // With a local offset of 120 minutes, 120 / 1440 = 0.0833 days is taken off, so 14:00 local
  // becomes 12:00 UTC.
  return Now() - LocalTimeOffset();
}

int64_t TickCount64Offset() {
  const int64_t T =
      static_cast<int64_t>(GetTickCount64() + GTickOffset.load(std::memory_order_relaxed));
  GLastTick.store(T, std::memory_order_relaxed);
  return T;
}

int64_t LastTickCount64() {
  return GLastTick.load(std::memory_order_relaxed);
}

TThreadID QVMainThreadID() {
  return GMainThreadID.load();
}

UnicodeString QVProgramPath() {
  // The lock is held while the text is copied for the caller, so a concurrent change cannot
  // disturb the returned string.
  std::lock_guard<std::mutex> G(GValuesLock);
  return GProgramPath ? *GProgramPath : UnicodeString();
}

uint64_t TickOffset() {
  return GTickOffset.load();
}

// ---------------------------------------------------------------------------
// Command line for logs

UnicodeString MaskSecretParam(const UnicodeString& Param) {
  // Only a parameter that starts with "/" or "-" and contains "=" can be masked. "/pass=abc" has
  // the name "PASS" and becomes "/pass=*****"; "/X=PASS" has the name "X" and stays as it is,
  // because the value is not searched. The number of stars is fixed, so the value's length does
  // not show either.
  if (Param.size() < 2 || (Param[0] != u'/' && Param[0] != u'-')) return Param;
  const size_t Eq = Param.find(u'=');
  if (Eq == UnicodeString::npos) return Param;
  const UnicodeString Name = UpperCase(Param.substr(1, Eq - 1));
  // Covers /PASS=, /ALLFTPPASS=, /SETFTPPASS=, /SETENCRPASS= and the like.
  if (Name.find(u"PASS") == UnicodeString::npos && Name.find(u"PWD") == UnicodeString::npos)
    return Param;
  return Param.substr(0, Eq + 1) + u"*****";
}

UnicodeString CommandLineParamForLog(int Index) {
  return MaskSecretParam(ParamStr(Index));
}

UnicodeString CommandLineForLog() {
  UnicodeString R = QVProgramPath();
  // The stored path is empty before the unit's start and after its end; the first command-line
  // entry stands in for it then.
  if (R.empty()) R = ParamStr(0);
  for (int i = 1; i <= ParamCount(); ++i)
    R += u" " + CommandLineParamForLog(i);
  return R;
}

// ---------------------------------------------------------------------------
// Streams

AnsiString StreamToAnsiString(TStream* Stream) {
  const int64_t Size = Stream->Size();
  // Checked before anything is read, because Read takes its count as a signed 32-bit number and
  // the cast below would not hold a larger size.
  if (Size >= (int64_t(1) << 31)) throw ERangeError(u"Range check error");
  if (Size <= 0) return AnsiString();
  // Remembered because reading has to start at 0; the caller finds the stream where it left it.
  const int64_t OldPos = Stream->Position();
  AnsiString R(static_cast<size_t>(Size), '\0');
  Stream->SetPosition(0);
  const int32_t Got = Stream->Read(R.data(), static_cast<int32_t>(Size));
  Stream->SetPosition(OldPos);
  // A stream that delivers less than its size keeps only what was read.
  R.resize(Got > 0 ? static_cast<size_t>(Got) : 0);
  return R;
}

void LoadUTF8LinesFromStream(TStream* Stream, TStrings* Lines) {
  TAnsiStringList Raw;
  // The bytes are split into lines before decoding, so one invalid line falls back to Latin-1
  // alone and its neighbours are still read as UTF-8.
  Raw.SetTextStr(StreamToAnsiString(Stream));
  for (int i = 0; i < Raw.Count(); ++i) {
    const AnsiString Line = Raw.Get(i);
    UnicodeString Text = UTF8Decode(Line);
    // An empty result for a line that has bytes is the sign of failed decoding; a line that is
    // really empty passes through unchanged.
    if (Text.empty() && !Line.empty()) {
      // Not UTF-8: the system code page is UTF-8 here, so take the bytes as
      // Latin-1, the one reading that keeps every byte.
      Text = AnsiBytesToWide(Line);
      const UnicodeString Msg =
          u"Not a correct UTF-8 string:" + AnsiBytesToWide(Line) + u"/" + Text;
      if (ThreadRunLogOpen()) ThreadRunLog().Writeln(Msg);
      if (EnsureThreadProtocolLog(false, nullptr)) ThreadProtocolLog().Writeln(Msg);
    }
    Lines->Add(Text);
  }
}

UnicodeString StreamUTF8Text(TStream* Stream) {
  TStringList L;
  LoadUTF8LinesFromStream(Stream, &L);
  UnicodeString R;
  // Each line gets the line end, the last one too, even when the stream did not finish with one.
  for (int i = 0; i < L.Count(); ++i)
    R += L.Get(i) + sCRLF;
  return R;
}

void LoadMemoryStreamFromFile(TMemoryStream* Stream, const UnicodeString& FileName) {
  TFileStream F(FileName, fmOpenRead | fmShareDenyNone);
  Stream->LoadFromStream(&F);
}

void LoadStringListShared(TStringList* List, const UnicodeString& FileName) {
  TFileStream F(FileName, fmOpenRead | fmShareDenyNone);
  List->LoadFromStream(&F);
}

// ---------------------------------------------------------------------------
// Byte sets and small numbers

TByteSet::TByteSet(std::initializer_list<int> Members) {
  // Numbers outside 0..255 are dropped silently: {5, 300, -1} gives {5}. TextToByteSet, by
  // contrast, raises for a number that is too large.
  for (int M : Members)
    if (M >= 0 && M <= 255) Include(static_cast<uint8_t>(M));
}

bool IsByteInSet(int64_t N, const TByteSet& Set) {
  // The range test must come before the cast, which would turn 256 into 0 and report it as a
  // member whenever 0 is one.
  if (N < 0 || N > 255) return false;
  return Set.Contains(static_cast<uint8_t>(N));
}

UnicodeString ByteSetToText(const TByteSet& Set) {
  UnicodeString R;
  for (int i = 0; i < 256; ++i)
    if (Set.Contains(static_cast<uint8_t>(i))) {
      if (!R.empty()) R += u',';
      R += IntToStr(i);
    }
  return R;
}

TByteSet TextToByteSet(const UnicodeString& Text) {
  TByteSet R;
  size_t i = 0;
  const size_t N = Text.size();
  while (i < N) {
    if (Text[i] < u'0' || Text[i] > u'9') {
      ++i;
      continue;
    }
    int V = 0, Digits = 0;
    // At most three digits are taken, so V stays at or below 999 and cannot overflow. "12345" is
    // read as 123, then the 4 is skipped as the one further character, and 5 becomes a number of
    // its own: {5,123}.
    while (i < N && Digits < 3 && Text[i] >= u'0' && Text[i] <= u'9') {
      V = V * 10 + (Text[i] - u'0');
      ++i;
      ++Digits;
    }
    if (V > 255) throw ERangeError(u"Range check error: " + IntToStr(V) + u" is not a byte");
    R.Include(static_cast<uint8_t>(V));
    ++i; // one further character, whatever it is
  }
  return R;
}

int32_t IfThenInt(bool Condition, int32_t WhenTrue, int32_t WhenFalse) {
  return Condition ? WhenTrue : WhenFalse;
}

int8_t CompareIntSign(int32_t A, int32_t B) {
  return A < B ? -1 : (A > B ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Per-thread logs

namespace {
// Log state of one thread. The Open flags, not the file objects, tell the routines below whether a
// log may be written to.
struct TThreadLogs {
  UnicodeString ProtocolLogName;
  TTextFile ProtocolLog;
  bool ProtocolLogOpen = false;
  bool ProtocolLogTried = false;
  TTextFile RunLog;
  bool RunLogOpen = false;
  int64_t LastRunLogFlush = 0;
};
TThreadLogs& Logs() {
  // Created at the thread's first call and destroyed when that thread ends. The references handed
  // out by the accessors below belong to the calling thread and must not be kept beyond its life.
  thread_local TThreadLogs L;
  return L;
}
std::atomic<int32_t> GProtocolLogCounter{0};
} // namespace

std::atomic<bool> ProtocolLoggingOn{false};

UnicodeString& ThreadProtocolLogName() {
  return Logs().ProtocolLogName;
}
TTextFile& ThreadProtocolLog() {
  return Logs().ProtocolLog;
}
bool& ThreadProtocolLogOpen() {
  return Logs().ProtocolLogOpen;
}
bool& ThreadProtocolLogTried() {
  return Logs().ProtocolLogTried;
}
TTextFile& ThreadRunLog() {
  return Logs().RunLog;
}
bool& ThreadRunLogOpen() {
  return Logs().RunLogOpen;
}
int64_t& LastRunLogFlush() {
  return Logs().LastRunLogFlush;
}

void ThreadLogLine(const UnicodeString& Line) {
  if (!ThreadRunLogOpen()) return;
  TTextFile& Log = ThreadRunLog();
  Log.Writeln(Line);
  // After a failed write the flag is cleared, so later lines return at the first test instead of
  // failing one by one.
  if (Log.IOResult() != 0) ThreadRunLogOpen() = false;
}

void SetProtocolLogBase(const UnicodeString& Base) {
  std::lock_guard<std::mutex> G(GValuesLock);
  if (!GProtocolLogBase) GProtocolLogBase = new UnicodeString;
  *GProtocolLogBase = Base;
}

UnicodeString ProtocolLogBase() {
  std::lock_guard<std::mutex> G(GValuesLock);
  return GProtocolLogBase ? *GProtocolLogBase : UnicodeString();
}

int32_t ProtocolLogCounter() {
  return GProtocolLogCounter.load();
}

bool EnsureThreadProtocolLog(bool Force, TTextFile* Report) {
  // Without Force a thread makes one attempt, so a failed open is not repeated for every message.
  // The Tried flag also survives CloseThreadProtocolLog; another log then needs Force, or the flag
  // reset through ThreadProtocolLogTried.
  TThreadLogs& L = Logs();
  // The main thread writes the main protocol log itself.
  if ((Force || ProtocolLoggingOn.load()) && !IsMainThread && !L.ProtocolLogOpen &&
      (Force || !L.ProtocolLogTried)) {
    // The atomic increment gives each attempt its own number, so two threads of the process never
    // build the same file name. Base "/tmp/main", name "Dir", number 3 and thread 4711 give
    // "/tmp/mainDir.thread3#4711.log".
    const int32_t N = ++GProtocolLogCounter;
    const UnicodeString FileName = ProtocolLogBase() + L.ProtocolLogName + u".thread" +
                                   IntToStr(N) + u"#" + IntToStr(GetCurrentThreadId()) + u".log";
    L.ProtocolLog.AssignFile(FileName);
    // The temporary folder may be shared: a link in the log's place is
    // never followed; an older log of ours of that name is appended to.
    bool Ok = L.ProtocolLog.CreateNew();
    const bool Created = Ok;
    // Reading the result clears it: the report names the open's own error.
    int IO = Ok ? 0 : L.ProtocolLog.IOResult();
    // Only an existing file leads to the append attempt; any other error leaves the log closed and
    // its code goes to Report.
    if (!Ok && IO == EEXIST) {
      Ok = L.ProtocolLog.AppendOwn();
      IO = Ok ? 0 : L.ProtocolLog.IOResult();
    }
    if (Ok) {
      // The byte order mark belongs at the start of a file, so a log that is being continued gets
      // none.
      if (Created) L.ProtocolLog.WriteBOM();
      L.ProtocolLog.Flush();
      L.ProtocolLog.Writeln(u"Internet Protocol Log for separate thread for " + L.ProtocolLogName);
      IO = L.ProtocolLog.IOResult();
    }
    // The log counts as open only once its heading line has been written without error.
    L.ProtocolLogOpen = Ok && IO == 0;
    if (!L.ProtocolLogOpen) L.ProtocolLog.CloseFile();
    if (Report) Report->Writeln(u"IndyLogging to " + FileName + u", IOresult=" + IntToStr(IO));
    L.ProtocolLogTried = true;
  }
  // Picks up and clears an error left by earlier writes. Without Report this one call answers
  // false because of it; with Report the error is written there and the answer rests on the open
  // flag alone. The flag itself is not changed here.
  int IO = L.ProtocolLog.IOResult();
  if (Report && IO != 0) {
    Report->Writeln(u"IndyLogging? IOresult=" + IntToStr(IO));
    IO = 0;
  }
  return L.ProtocolLogOpen && IO == 0;
}

void CloseThreadProtocolLog(const UnicodeString& LastLines) {
  TThreadLogs& L = Logs();
  if (!L.ProtocolLogOpen) return;
  L.ProtocolLog.Writeln(LastLines);
  L.ProtocolLog.CloseFile();
  // Reads and drops the result, so that an error from the last write or the close is not taken for
  // one of a later log in this thread.
  L.ProtocolLog.IOResult();
  L.ProtocolLogOpen = false;
}

void FlushThreadLog() {
  TThreadLogs& L = Logs();
  if (L.RunLogOpen) {
    L.RunLog.CloseFile();
    // If reopening fails the flag becomes false, and ThreadLogLine writes nothing more for this
    // thread.
    L.RunLogOpen = L.RunLog.Append();
    L.RunLog.IOResult();
  }
  // Set even when no run log is open, so the time means the last flush request, not the last
  // actual write to disk.
  L.LastRunLogFlush = TickCount64Offset();
}

// ---------------------------------------------------------------------------
// Tokens and names

UnicodeString FetchToken(UnicodeString& S, const UnicodeString& Delim, bool Remove,
                         bool CaseSensitive) {
  size_t P;
  if (CaseSensitive)
    P = S.find(Delim);
  else
    P = UpperCaseW(S).find(UpperCaseW(Delim)); // length-preserving mapping
  // An empty delimiter would be found at position 0 and yield an empty token without shortening S,
  // so a loop that runs until S is empty would never end. It is treated as absent instead, and the
  // whole text is the token.
  if (Delim.empty()) P = UnicodeString::npos;
  if (P == UnicodeString::npos) {
    UnicodeString R = S;
    if (Remove) S.clear();
    return R;
  }
  UnicodeString R = S.substr(0, P);
  // "a=b=c" with "=" returns "a" and leaves "b=c": only the first delimiter goes.
  if (Remove) S.erase(0, P + Delim.size());
  return R;
}

AnsiString FetchTokenAnsi(AnsiString& S, const AnsiString& Delim, bool Remove, bool CaseSensitive) {
  size_t P;
  if (CaseSensitive)
    P = S.find(Delim);
  else
    P = UpperCaseAnsi(S).find(UpperCaseAnsi(Delim)); // ASCII letters only
  if (Delim.empty()) P = AnsiString::npos;
  if (P == AnsiString::npos) {
    AnsiString R = S;
    if (Remove) S.clear();
    return R;
  }
  AnsiString R = S.substr(0, P);
  if (Remove) S.erase(0, P + Delim.size());
  return R;
}

UnicodeString FetchTokenOf(const UnicodeString& S, const UnicodeString& Delim, bool CaseSensitive) {
  // FetchToken wants a text it may change, so the constant argument is copied first.
  UnicodeString Copy_ = S;
  return FetchToken(Copy_, Delim, false, CaseSensitive);
}

bool SameTextAnsi(const AnsiString& A, const AnsiString& B) {
  // Equal bytes settle the matter without decoding. Otherwise both sides are decoded first, so
  // that letters beyond ASCII can match as well, which the byte-wise FetchTokenAnsi does not
  // attempt.
  if (A == B) return true;
  // The user locale's code page is UTF-8 here.
  return UpperCaseW(UTF8DecodeLenient(A)) == UpperCaseW(UTF8DecodeLenient(B));
}

int32_t IndexOfAnsiText(const AnsiString& Text, const std::vector<AnsiString>& Items,
                        bool CaseSensitive) {
  for (size_t i = 0; i < Items.size(); ++i)
    if (CaseSensitive ? Items[i] == Text : SameTextAnsi(Items[i], Text))
      return static_cast<int32_t>(i);
  return -1;
}

int32_t IndexOfAnsiText(const AnsiString& Text, std::initializer_list<AnsiString> Items,
                        bool CaseSensitive) {
  // Building a vector selects the other overload; passing the list on as it is would call this
  // function again.
  return IndexOfAnsiText(Text, std::vector<AnsiString>(Items), CaseSensitive);
}

// ---------------------------------------------------------------------------
// RFC dates

namespace {
const char* const WeekdayNames[7] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
const char* const MonthNames[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                    "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
// Minutes are those to add to local time to reach UTC, so zones west of Greenwich are positive.
// This is the opposite sign to a numeric zone such as "-0500".
struct TZoneName {
  const char16_t* Name;
  int32_t Minutes;
};
const TZoneName ZoneNames[18] = {
    {u"NST", 210}, {u"AST", 240}, {u"ADT", 180}, {u"EST", 300}, {u"EDT", 240}, {u"CST", 360},
    {u"CDT", 300}, {u"MST", 420}, {u"MDT", 360}, {u"PST", 480}, {u"PDT", 420}, {u"YST", 540},
    {u"YDT", 480}, {u"HST", 600}, {u"HDT", 540}, {u"BST", -60}, {u"BDT", 600}, {u"GMT", 0}};

AnsiString TrimLeftBlanks(const AnsiString& S) {
  size_t i = 0;
  while (i < S.size() && S[i] == ' ')
    ++i;
  return S.substr(i);
}

bool ToInt(const AnsiString& S, int& V) {
  // Nine digits at most keep the value within an int. Signs and blanks are refused. On failure V
  // may hold a partial value, as "12x" leaves 12, so callers set their own default afterwards.
  if (S.empty() || S.size() > 9) return false;
  V = 0;
  for (char C : S) {
    if (C < '0' || C > '9') return false;
    V = V * 10 + (C - '0');
  }
  return true;
}

// Steps of the date part; S keeps what is not parsed yet (the zone at the end).
TDateTime ParseRFCDatePart(AnsiString& S) {
  S = TrimAnsi(S);
  if (S.empty()) return 0;
  try {
    // Just the first three letters are compared, so a full name such as "Sunday," is recognised
    // too; the whole word up to the blank is then dropped.
    if (S.size() >= 3 && WeekdayNumber(S.substr(0, 3)) > 0) {
      // "Sun,06 Nov 1994" has no blank after the comma. One is inserted, or the step below would
      // remove the day together with the weekday.
      if (S.size() >= 5 && S[3] == ',' && S[4] != ' ') S = S.substr(0, 4) + " " + S.substr(4);
      FetchTokenAnsi(S, " ", true, true);
      S = TrimLeftBlanks(S);
    }
    // A dash separates the date parts only when it comes before the first blank, as in "06-Nov-94
    // 08:49:37 GMT". In "06 Nov 1994 08:49:37 -0500" the dash belongs to the zone and the blank
    // remains the delimiter.
    const size_t Dash = S.find('-');
    const size_t Blank = S.find(' ');
    const AnsiString Delim =
        (Dash != AnsiString::npos && Dash >= 1 && (Blank == AnsiString::npos || Dash < Blank))
            ? "-"
            : " ";
    auto Next = [&]() {
      AnsiString T = FetchTokenAnsi(S, Delim, true, true);
      // Removes padding, so a day written with two blanks before it, as in "Nov  6", does not give
      // an empty token next.
      S = TrimLeftBlanks(S);
      return T;
    };
    // Looks at the first part without consuming it: a month name here means the month-first order
    // of asctime.
    AnsiString First = S;
    First = FetchTokenAnsi(First, Delim, false, true);
    int Day = 1, Month = 0;
    if (MonthNumber(First) > 0) {
      Month = MonthNumber(Next());
      if (!ToInt(Next(), Day)) Day = 1;
    } else {
      if (!ToInt(Next(), Day)) Day = 1;
      Month = MonthNumber(Next());
    }
    if (Month == 0) return 0;
    // The year ends at a blank in either layout. For "Nov 6 08:49:37 1994" this token is
    // "08:49:37", which is no number, so the next one gives the year and the time is put back in
    // front of S for the time step.
    AnsiString YearText = FetchTokenAnsi(S, " ", true, true);
    S = TrimLeftBlanks(S);
    int Year = 0;
    if (!ToInt(YearText, Year)) {
      // asctime: the time comes before the year.
      AnsiString YearOf = FetchTokenAnsi(S, " ", true, true);
      if (!ToInt(YearOf, Year)) return 0;
      S = TrimLeftBlanks(S);
      S = S.empty() ? YearText : YearText + " " + S;
    }
    // Two-digit years pivot at 80: 79 becomes 2079, 80 becomes 1980 and 94 becomes 1994. From 100
    // on the number is taken as written.
    if (Year < 80)
      Year += 2000;
    else if (Year < 100)
      Year += 1900;
    TDateTime Result = EncodeDate(Year, Month, Day);
    bool AM = false, PM = false;
    size_t P = S.find("AM");
    if (P != AnsiString::npos) {
      AM = true;
      S.erase(P);
    } else if ((P = S.find("PM")) != AnsiString::npos) {
      PM = true;
      S.erase(P);
    }
    if (S.find(':') != AnsiString::npos) {
      AnsiString TimeText = FetchTokenAnsi(S, " ", true, true);
      S = TrimAnsi(S);
      int Parts[3] = {0, 0, 0};
      // Missing or unreadable parts count as 0: "08:49" gives 8, 49, 0.
      for (int i = 0; i < 3; ++i) {
        AnsiString Part = FetchTokenAnsi(TimeText, ":", true, true);
        if (!ToInt(Part, Parts[i])) Parts[i] = 0;
      }
      // 12 AM is hour 0 and 12 PM stays 12; 3 PM becomes 15.
      if (AM && Parts[0] == 12) Parts[0] = 0;
      if (PM && Parts[0] < 12) Parts[0] += 12;
      Result += EncodeTime(Parts[0], Parts[1], Parts[2], 0);
    }
    S = TrimAnsi(S);
    return Result;
  } catch (...) {
    return 0;
  }
}
} // namespace

uint8_t WeekdayNumber(const AnsiString& Text) {
  // The whole text must equal the three-letter name in any case, so "Sunday" gives 0 and callers
  // cut it first.
  const AnsiString U = UpperCaseAnsi(Text);
  for (int i = 0; i < 7; ++i)
    if (U == WeekdayNames[i]) return static_cast<uint8_t>(i + 1);
  return 0;
}

uint8_t MonthNumber(const AnsiString& Text) {
  const AnsiString U = UpperCaseAnsi(Text);
  for (int i = 0; i < 12; ++i)
    if (U == MonthNames[i]) return static_cast<uint8_t>(i + 1);
  return 0;
}

TDateTime ZoneOffsetDays(const AnsiString& Zone) {
  const AnsiString Z = TrimAnsi(Zone);
  // "-0500" gives 5 hours and 0 minutes, so -0.2083 days. Characters after the fifth are ignored.
  if (Z.size() < 5 || (Z[0] != '+' && Z[0] != '-')) return 0;
  int H = 0, M = 0;
  if (!ToInt(Z.substr(1, 2), H) || !ToInt(Z.substr(3, 2), M)) return 0;
  const double D = H / 24.0 + M / 1440.0;
  return Z[0] == '-' ? -D : D;
}

int32_t ZoneNameMinutes(const UnicodeString& Zone) {
  const UnicodeString U = UpperCaseW(Zone);
  for (const TZoneName& Z : ZoneNames)
    if (U == Z.Name) return Z.Minutes;
  return 0;
}

TDateTime ParseRFCDate(const AnsiString& Text) {
  // ParseRFCDatePart works on this copy and leaves the zone in it. Three characters are looked up
  // as a name and more than four are read as a numeric offset; any other length counts as UTC.
  // Name minutes are negated to match the numeric sign: "EST" gives -300 / 1440, and subtracting
  // that turns 08:49:37 into 13:49:37 UTC.
  AnsiString S = Text;
  const TDateTime Result = ParseRFCDatePart(S);
  TDateTime Offset = 0;
  if (S.size() == 3)
    Offset = -static_cast<double>(ZoneNameMinutes(AnsiBytesToWide(S))) / 1440.0;
  else if (S.size() > 4)
    Offset = ZoneOffsetDays(S);
  return Result - Offset;
}

// ---------------------------------------------------------------------------
// Unit start and end

void InitQVGlobal() {
  std::lock_guard<std::mutex> G(GInitLock);
  // Later calls only raise the count, so the thread of the first call remains the recorded main
  // thread.
  if (GQVGlobalRefCount++ > 0) return;
  CheckpointW(u"QVGlobal.ini");
  GMainThreadID.store(GetCurrentThreadId());
  CheckpointW(u"QVGlobal ini done");
  if (IsDebuggerPresent()) {
    // A random high offset under a debugger shows code that keeps tick
    // readings in 32 bits.
    std::random_device Rd;
    // The shift leaves the low 32 bits of a reading untouched: a draw of 3 adds 12884901888. A
    // draw of 0 adds nothing.
    GTickOffset.store(static_cast<uint64_t>(Rd() % 1024) << 32);
  }
  std::lock_guard<std::mutex> V(GValuesLock);
  if (!GProgramPath) GProgramPath = new UnicodeString;
  *GProgramPath = ParamStr(0);
}

void FinalizeQVGlobal() {
  {
    std::lock_guard<std::mutex> G(GInitLock);
    // A surplus end call must not drive the count below zero; only the call that brings it to zero
    // goes on.
    if (GQVGlobalRefCount == 0 || --GQVGlobalRefCount > 0) return;
  }
  // Reaches the log of the calling thread alone; other threads close theirs through
  // CloseThreadProtocolLog.
  TThreadLogs& L = Logs();
  if (L.ProtocolLogOpen) {
    L.ProtocolLog.CloseFile();
    L.ProtocolLog.IOResult();
    L.ProtocolLogOpen = false;
  }
  std::lock_guard<std::mutex> V(GValuesLock);
  if (GProgramPath) GProgramPath->clear();
  if (GProtocolLogBase) GProtocolLogBase->clear();
}

namespace {
// The unit start runs before main, in the main thread.
const bool GQVGlobalStarted = (InitQVGlobal(), true);
} // namespace
