// The bottom layer of the base library: the program's exception family, the
// conversions between UTF-16, 8-bit and length-prefixed strings, the clocks,
// small stream and number routines, the per-thread protocol and run logs, the
// token splitter and the parser of HTTP date texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "SysUtils.h"

class TStream;
class TMemoryStream;
class TStrings;
class TStringList;
class TTextFile;

// ---------------------------------------------------------------------------
// Exception family

// Constructor tag used by descendants so that only the most derived class's
// constructor echoes the exception on the console.
struct QVNoEcho {};

// Base of every exception the program raises itself. Building one prints
// its message through ConsoleError (time-stamped), except for
// EFolderDoesNotExist, which scanning raises routinely.
class QVException : public Exception {
public:
  explicit QVException(const UnicodeString& Msg);
  explicit QVException(const char* MsgUtf8);
  explicit QVException(const std::string& MsgUtf8);

protected:
  QVException(const UnicodeString& Msg, QVNoEcho);
  // Prints the console echo for the object being built; called from the body
  // of the most derived constructor, where the dynamic type is final.
  void EchoOnConsole() const;
};

// Declares an exception class below QVException (directly or not) whose
// creation echoes its message. Every program exception uses this.
#define QV_DECLARE_QVEXCEPTION(Name, Base)                                                         \
  class Name : public Base {                                                                       \
  public:                                                                                          \
    explicit Name(const UnicodeString& Msg) : Base(Msg, QVNoEcho{}) { EchoOnConsole(); }           \
    explicit Name(const char* MsgUtf8) : Base(UTF8Decode(MsgUtf8), QVNoEcho{}) {                   \
      EchoOnConsole();                                                                             \
    }                                                                                              \
    explicit Name(const std::string& MsgUtf8) : Base(UTF8Decode(MsgUtf8), QVNoEcho{}) {            \
      EchoOnConsole();                                                                             \
    }                                                                                              \
    /* Raised without the echo by one who says it on the console itself. */                        \
    Name(const UnicodeString& Msg, QVNoEcho Tag) : Base(Msg, Tag) {}                               \
  };

// An expected failure (a file, a connection, a remote call): logged and
// counted, never reported as an application error.
QV_DECLARE_QVEXCEPTION(SoftException, QVException)
// A fatal error; counts as a program fault.
QV_DECLARE_QVEXCEPTION(ESeriousError, QVException)

// True for program faults: the run-time fault classes and ESeriousError
// (and their descendants).
bool IsSeriousException(const std::exception* E);
bool IsSeriousException(const std::exception& E);

// ---------------------------------------------------------------------------
// Conversions (never raise)

// First min(length, 255) code units, each cut to its low 8 bits.
ShortString WideToShortString(const UnicodeString& S);
// First min(length, 255) bytes.
ShortString AnsiToShortString(const AnsiString& S);
// Code units 0..255 become that byte, every other one "?".
AnsiString WideToAnsiBytes(const UnicodeString& S);
// Each byte becomes the character of the same code (Latin-1).
UnicodeString AnsiBytesToWide(const AnsiString& S);
UnicodeString AnsiBytesToWide2(const AnsiString& S);
UnicodeString AnsiBytesToWide3(const AnsiString& S);
UnicodeString AnsiBytesToWide4(const AnsiString& S);
UnicodeString ShortStringToWide(const ShortString& S);
UnicodeString AssignString5(const UnicodeString& S);
UnicodeString AssignString6(const UnicodeString& S);

// ---------------------------------------------------------------------------
// Clock

// Local time minus UTC as a day fraction (positive east of Greenwich).
TDateTime LocalTimeOffset();
// Now minus LocalTimeOffset.
TDateTime NowUTC();
// Milliseconds since system start plus the process's tick offset; the one
// millisecond clock for intervals.
int64_t TickCount64Offset();
// The result of the latest TickCount64Offset call.
int64_t LastTickCount64();

// ---------------------------------------------------------------------------
// Process-wide values fixed at start

// Id of the thread that ran the start of unit QVGlobal.
TThreadID QVMainThreadID();
// Full path of the running executable (empty after the unit's end).
UnicodeString QVProgramPath();
// Milliseconds added to every TickCount64Offset reading: 0, or under a
// debugger a random multiple of 2^32.
uint64_t TickOffset();

// Command-line parameter Index as it may appear in logs and reports: secret
// switches (/PASS=, /ALLFTPPASS=, /SETFTPPASS=, /SETENCRPASS= and any switch
// whose name contains PASS or PWD, without case) keep the switch name and
// show the value as "*****".
UnicodeString CommandLineParamForLog(int Index);
// The same rule for any one parameter text.
UnicodeString MaskSecretParam(const UnicodeString& Param);
// "exe: " line body: the program path, then each parameter (masked) after a
// blank.
UnicodeString CommandLineForLog();

// ---------------------------------------------------------------------------
// Streams

// Whole content read from position 0; the position is restored. Streams of
// 2^31 bytes or more raise ERangeError.
AnsiString StreamToAnsiString(TStream* Stream);
// Appends the stream's lines decoded from UTF-8 (invalid lines taken as 8-bit
// text and reported in the thread's logs).
void LoadUTF8LinesFromStream(TStream* Stream, TStrings* Lines);
// The lines above, each followed by CR LF.
UnicodeString StreamUTF8Text(TStream* Stream);
// Whole file into the stream; the file stays readable, writable and
// deletable for others meanwhile.
void LoadMemoryStreamFromFile(TMemoryStream* Stream, const UnicodeString& FileName);
void LoadStringListShared(TStringList* List, const UnicodeString& FileName);

// ---------------------------------------------------------------------------
// Byte sets and small numbers

// 256 bits: member n is bit (n mod 64) of word n div 64.
struct TByteSet {
  uint64_t Bits[4] = {0, 0, 0, 0};
  TByteSet() = default;
  TByteSet(std::initializer_list<int> Members);
  void Include(uint8_t N) { Bits[N >> 6] |= uint64_t(1) << (N & 63); }
  void Exclude(uint8_t N) { Bits[N >> 6] &= ~(uint64_t(1) << (N & 63)); }
  bool Contains(uint8_t N) const { return (Bits[N >> 6] >> (N & 63)) & 1; }
  bool operator==(const TByteSet& O) const {
    return Bits[0] == O.Bits[0] && Bits[1] == O.Bits[1] && Bits[2] == O.Bits[2] &&
           Bits[3] == O.Bits[3];
  }
};

bool IsByteInSet(int64_t N, const TByteSet& Set);
// Members rising, decimal, separated by ","; empty set -> "".
UnicodeString ByteSetToText(const TByteSet& Set);
// Numbers of one to three digits found in the text; above 255 raises
// ERangeError. "1234" gives {123}.
TByteSet TextToByteSet(const UnicodeString& Text);
int32_t IfThenInt(bool Condition, int32_t WhenTrue, int32_t WhenFalse);
int8_t CompareIntSign(int32_t A, int32_t B);

// ---------------------------------------------------------------------------
// Per-thread protocol log and run log

// Per-thread values (each thread sees its own).
UnicodeString& ThreadProtocolLogName(); // name part, set when the thread starts
TTextFile& ThreadProtocolLog();
bool& ThreadProtocolLogOpen();
bool& ThreadProtocolLogTried();
TTextFile& ThreadRunLog(); // opened and closed by the run engine
bool& ThreadRunLogOpen();
int64_t& LastRunLogFlush();

// Process-wide switch, base path (main protocol log without ".TXT") and the
// counter of thread logs opened.
extern std::atomic<bool> ProtocolLoggingOn;
void SetProtocolLogBase(const UnicodeString& Base);
UnicodeString ProtocolLogBase();
int32_t ProtocolLogCounter();

// True when the calling thread's protocol log is open (no I/O error pending);
// opens it first when allowed. Report, when given, gets the open result.
bool EnsureThreadProtocolLog(bool Force = false, TTextFile* Report = nullptr);
// For a thread that ends: its protocol log, when open, gets LastLines and is
// closed (a later one of the same thread would open a new file).
void CloseThreadProtocolLog(const UnicodeString& LastLines);
// One diagnostic line into the calling thread's log (its run log), when it
// has one open; a failed write marks the log closed.
void ThreadLogLine(const UnicodeString& Line);
// Puts the calling thread's run log on disk (close and reopen for appending).
void FlushThreadLog();

// ---------------------------------------------------------------------------
// Tokens and names

// Part of S before the first Delim (all of S when absent); with Remove, S
// loses it and the delimiter (and becomes empty when absent).
UnicodeString FetchToken(UnicodeString& S, const UnicodeString& Delim, bool Remove = true,
                         bool CaseSensitive = true);
AnsiString FetchTokenAnsi(AnsiString& S, const AnsiString& Delim, bool Remove, bool CaseSensitive);
UnicodeString FetchTokenOf(const UnicodeString& S, const UnicodeString& Delim,
                           bool CaseSensitive = true);
bool SameTextAnsi(const AnsiString& A, const AnsiString& B);
int32_t IndexOfAnsiText(const AnsiString& Text, std::initializer_list<AnsiString> Items,
                        bool CaseSensitive);
int32_t IndexOfAnsiText(const AnsiString& Text, const std::vector<AnsiString>& Items,
                        bool CaseSensitive);

// ---------------------------------------------------------------------------
// RFC dates

uint8_t WeekdayNumber(const AnsiString& Text); // "SUN".."SAT" -> 1..7, else 0
uint8_t MonthNumber(const AnsiString& Text);   // "JAN".."DEC" -> 1..12, else 0
// "+hhmm"/"-hhmm" (after trimming) as a day fraction; 0 otherwise.
TDateTime ZoneOffsetDays(const AnsiString& Zone);
// Minutes to add to the zone's local time to get UTC; 0 when unknown.
int32_t ZoneNameMinutes(const UnicodeString& Zone);
// RFC 822, RFC 850 and asctime date texts, in UTC; 0 for an empty or
// unreadable text.
TDateTime ParseRFCDate(const AnsiString& Text);

// ---------------------------------------------------------------------------
// Unit start and end (idempotent, reference counted). The start runs before
// main for the main thread.
void InitQVGlobal();
void FinalizeQVGlobal();
