// Run-time basics every unit leans on: the string and value types, the object
// and exception roots, UTF-8/UTF-16 conversion, and small process facts.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

// UTF-16 text, the default string of the program.
using UnicodeString = std::u16string;
// 8-bit texts: bytes in the system code page, Latin-1 byte texts or UTF-8.
using AnsiString = std::string;
using RawByteString = std::string;
using UTF8String = std::string;
using TBytes = std::vector<uint8_t>;
// Day-fraction date-time: days since 1899-12-30, one day = 1.0.
using TDateTime = double;
// Thread ids as the kernel gives them (gettid), never 0 for a live thread.
using TThreadID = uint32_t;

// Length-prefixed 8-bit string of at most 255 bytes; fixed 256 bytes so it can
// sit in packed records.
#pragma pack(push, 1)
struct ShortString {
  uint8_t Len = 0;
  char Data[255] = {};

  ShortString() = default;
  ShortString(const char* s) { Assign(s, std::strlen(s)); }
  ShortString(const AnsiString& s) { Assign(s.data(), s.size()); }
  void Assign(const char* s, size_t n) {
    Len = static_cast<uint8_t>(n > 255 ? 255 : n);
    std::memcpy(Data, s, Len);
  }
  size_t length() const { return Len; }
  bool empty() const { return Len == 0; }
  AnsiString str() const { return AnsiString(Data, Len); }
  bool operator==(const ShortString& o) const {
    return Len == o.Len && std::memcmp(Data, o.Data, Len) == 0;
  }
};
#pragma pack(pop)
static_assert(sizeof(ShortString) == 256);

// Root of the program's classes: a virtual destructor and the class name.
class TObject {
public:
  virtual ~TObject() = default;
  // The most derived class's own name, without namespace.
  UnicodeString ClassName() const;
  AnsiString ClassNameAnsi() const;
};

// Root of every exception: carries a UTF-16 message.
class Exception : public TObject, public std::exception {
public:
  explicit Exception(const UnicodeString& Msg);
  explicit Exception(const char* MsgUtf8);
  explicit Exception(const std::string& MsgUtf8);
  const UnicodeString& Message() const { return FMessage; }
  void SetMessage(const UnicodeString& Msg);
  const char* what() const noexcept override { return FWhat.c_str(); }

private:
  UnicodeString FMessage;
  std::string FWhat;
};

#define QV_DECLARE_EXCEPTION(Name, Base)                                                           \
  class Name : public Base {                                                                       \
  public:                                                                                          \
    using Base::Base;                                                                              \
  };

// The run-time library's own exception classes, shaped as the program tests
// them (IsSeriousException sorts faults from expected failures by class).
QV_DECLARE_EXCEPTION(EExternal, Exception)
QV_DECLARE_EXCEPTION(EExternalException, EExternal)
QV_DECLARE_EXCEPTION(EIntError, EExternal)
QV_DECLARE_EXCEPTION(EDivByZero, EIntError)
QV_DECLARE_EXCEPTION(ERangeError, EIntError)
QV_DECLARE_EXCEPTION(EIntOverflow, EIntError)
QV_DECLARE_EXCEPTION(EMathError, EExternal)
QV_DECLARE_EXCEPTION(EInvalidOp, EMathError)
QV_DECLARE_EXCEPTION(EZeroDivide, EMathError)
QV_DECLARE_EXCEPTION(EOverflow, EMathError)
QV_DECLARE_EXCEPTION(EUnderflow, EMathError)
QV_DECLARE_EXCEPTION(EAccessViolation, EExternal)
QV_DECLARE_EXCEPTION(EPrivilege, EExternal)
QV_DECLARE_EXCEPTION(EStackOverflow, EExternal)
QV_DECLARE_EXCEPTION(EThread, Exception)
QV_DECLARE_EXCEPTION(EInvalidPointer, Exception)
QV_DECLARE_EXCEPTION(EInvalidCast, Exception)
QV_DECLARE_EXCEPTION(EConvertError, Exception)
QV_DECLARE_EXCEPTION(EVariantError, Exception)
QV_DECLARE_EXCEPTION(EInOutError, Exception)
QV_DECLARE_EXCEPTION(EOSError, Exception)
QV_DECLARE_EXCEPTION(EListError, Exception)
QV_DECLARE_EXCEPTION(EStringListError, Exception)
QV_DECLARE_EXCEPTION(EStreamError, Exception)
QV_DECLARE_EXCEPTION(EFCreateError, EStreamError)
QV_DECLARE_EXCEPTION(EFOpenError, EStreamError)
QV_DECLARE_EXCEPTION(EReadError, EStreamError)
QV_DECLARE_EXCEPTION(EWriteError, EStreamError)

// UTF-8 <-> UTF-16 for data and display texts. Invalid UTF-8 decodes to an
// empty text (callers test that to fall back to an 8-bit reading); lone
// surrogates encode as U+FFFD.
UTF8String UTF8Encode(const UnicodeString& S);
UnicodeString UTF8Decode(const UTF8String& S);
// Like UTF8Decode, but invalid sequences become U+FFFD instead of failing.
UnicodeString UTF8DecodeLenient(const UTF8String& S);
bool IsValidUTF8(const char* P, size_t Len);

// Names and paths to and from the OS. A file name is its bytes: a byte that
// is not part of valid UTF-8 decodes to the lone surrogate U+DC00 + byte
// (U+DC80..U+DCFF) and encodes back to that byte, so every name survives the
// round trip and two names never become one. Every OS call for a path goes
// through these.
std::string Native(const UnicodeString& Path);
UnicodeString FromNative(const char* P, size_t Len);
UnicodeString FromNative(const std::string& S);

// Short spellings for messages built from literals and numbers.
inline UnicodeString U(const char* Utf8) {
  return UTF8Decode(Utf8);
}
inline UTF8String U8(const UnicodeString& S) {
  return UTF8Encode(S);
}

UnicodeString IntToStr(int64_t Value);
UnicodeString UIntToStr(uint64_t Value);
AnsiString IntToStrAnsi(int64_t Value);
// Whole text must be a decimal integer (optional sign, surrounding blanks
// allowed); else EConvertError naming the text.
int64_t StrToInt64(const UnicodeString& S);
int64_t StrToInt64Def(const UnicodeString& S, int64_t Default);
bool TryStrToInt64(const UnicodeString& S, int64_t& Value);

// ASCII-only case mapping and trimming of control characters and blanks.
UnicodeString UpperCase(const UnicodeString& S);
UnicodeString LowerCase(const UnicodeString& S);
AnsiString UpperCaseAnsi(const AnsiString& S);
AnsiString LowerCaseAnsi(const AnsiString& S);
UnicodeString Trim(const UnicodeString& S);
UnicodeString TrimLeft(const UnicodeString& S);
UnicodeString TrimRight(const UnicodeString& S);

// 1-based text positions, 0 = not found.
int Pos(const UnicodeString& Sub, const UnicodeString& S, int Offset = 1);
int Pos(const AnsiString& Sub, const AnsiString& S, int Offset = 1);
// 1-based copy; out-of-range parts are clipped, never raise.
UnicodeString Copy(const UnicodeString& S, int Index, int Count);
AnsiString Copy(const AnsiString& S, int Index, int Count);

// The platform's line break: logs, reports and texts for people.
inline const UnicodeString sLineBreak = u"\n";
// CR LF, for the formats that fix it byte for byte.
inline const UnicodeString sCRLF = u"\r\n";

// Process facts.
TThreadID GetCurrentThreadId();
void Sleep(uint32_t Milliseconds);
// True while a tracer (debugger) is attached; read from /proc/self/status.
bool IsDebuggerPresent();
// The command line: ParamStr(0) is the executable's full path.
int ParamCount();
UnicodeString ParamStr(int Index);
// errno text, as the platform phrases it.
UnicodeString SysErrorMessage(int ErrorCode);

// ---- Fields of a line ----

// The fields of Line between runs of blanks and tabs; no empty fields.
std::vector<std::string> SplitAtBlanks(const std::string& Line);
