/*
 * Converts text between UTF-8 and UTF-16, with one decoder and one encoder behind the public
 * conversions, which differ just in how they treat malformed input. Integer parsing, trimming,
 * searching and copying build on small helpers that keep 1-based positions outside and 0-based
 * ones inside. Exceptions keep their message in both encodings, and class names come from run-time
 * type information. Command line, thread id and debugger state are read from the system and
 * cached, each with its own rule for when it is read again.
 */
#include "SysUtils.h"

#include <atomic>
#include <cxxabi.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>

namespace {

// If demangling fails, the raw type name goes through the same trimming.
std::string Demangled(const std::type_info& t) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> p(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status),
                                           std::free);
  std::string name = (status == 0 && p) ? p.get() : t.name();
  // Keep the class's own name: drop namespaces, but not inside template args.
  size_t cut = name.find('<');
  // Searching backwards from the first '<' finds the last "::" before the template arguments:
  // "a::B<c::D>" becomes "B<c::D>".
  size_t colon = name.rfind("::", cut == std::string::npos ? std::string::npos : cut);
  if (colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

// Covers U+0000 to U+0020, so tabs and line breaks count as blank, while a no-break space (U+00A0)
// does not.
bool IsBlank(char16_t c) {
  return c <= u' ';
}

// An empty Sub is never found, unlike with std::string::find. Offset is checked first because
// Offset - 1 would wrap to a huge size_t for 0.
template <class S> int PosT(const S& Sub, const S& Str, int Offset) {
  if (Sub.empty() || Offset < 1 || static_cast<size_t>(Offset) > Str.size()) return 0;
  size_t p = Str.find(Sub, static_cast<size_t>(Offset - 1));
  return p == S::npos ? 0 : static_cast<int>(p + 1);
}

template <class S> S CopyT(const S& Str, int Index, int Count) {
  // The part before position 1 uses up Count: Index -1 with Count 4 covers positions -1 to 2, so
  // Count becomes 2 and the first two characters are returned.
  if (Index < 1) {
    Count += Index - 1;
    Index = 1;
  }
  if (Count <= 0 || static_cast<size_t>(Index) > Str.size()) return S();
  // substr clips a Count that runs past the end.
  return Str.substr(static_cast<size_t>(Index - 1), static_cast<size_t>(Count));
}

// Filled once under call_once, so threads may call it at the same time; after that the list is
// only read.
std::vector<UnicodeString>& Params() {
  static std::vector<UnicodeString> params;
  static std::once_flag once;
  std::call_once(once, [] {
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t start = 0;
    // Arguments are separated by NUL bytes. An empty argument still gets its entry, so later
    // indexes do not shift.
    while (start < all.size()) {
      size_t end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      params.push_back(UTF8DecodeLenient(all.substr(start, end - start)));
      start = end + 1;
    }
    char buf[4096];
    // readlink adds no terminator, so the text is built from the returned length. If it fails, the
    // name from the command line stays in entry 0.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
      if (params.empty()) params.emplace_back();
      params[0] = UTF8DecodeLenient(std::string(buf, static_cast<size_t>(n)));
    }
  });
  return params;
}

enum class TInvalidUTF8 { Fail, Replace, Escape };

// Decodes UTF-8; an invalid byte fails the whole text, becomes U+FFFD, or
// becomes the lone surrogate U+DC00 + byte (only bytes >= 0x80 are ever
// invalid, so the escapes are U+DC80..U+DCFF, which valid UTF-8 never yields).
bool DecodeUTF8(const char* data, size_t n, UnicodeString& out, TInvalidUTF8 Mode) {
  out.clear();
  // A code point never needs more UTF-16 units than UTF-8 bytes, so n units suffice.
  out.reserve(n);
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  size_t i = 0;
  while (i < n) {
    unsigned c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char16_t>(c));
      ++i;
      continue;
    }
    unsigned cp = 0;
    size_t len = 0;
    // min is the smallest code point that needs this length; it exposes overlong forms, such as C0
    // 80 for U+0000.
    unsigned min = 0;
    if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, len = 2, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, len = 3, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, len = 4, min = 0x10000;
    }
    // A stray continuation byte or a lead byte of F8 and above leaves len at 0. The length test
    // must come before the loop, which reads up to p[i + len - 1].
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    // Only the lead byte is given up and decoding resumes at the next one, so no valid character
    // after it is swallowed: E2 82 41 gives U+FFFD, U+FFFD, 'A' in Replace mode.
    if (!ok) {
      if (Mode == TInvalidUTF8::Fail) {
        out.clear();
        return false;
      }
      out.push_back(Mode == TInvalidUTF8::Escape ? static_cast<char16_t>(0xDC00 + c) : u'\xFFFD');
      ++i;
      continue;
    }
    // U+1F600 leaves 0xF600 after the subtraction: the upper ten bits give D83D, the lower ten
    // DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return true;
}

} // namespace

// typeid on a polymorphic object yields its dynamic type, so descendants need no override. During
// construction or destruction it names the class whose constructor or destructor is running.
UnicodeString TObject::ClassName() const {
  return UTF8Decode(Demangled(typeid(*this)));
}
AnsiString TObject::ClassNameAnsi() const {
  return Demangled(typeid(*this));
}

Exception::Exception(const UnicodeString& Msg) {
  SetMessage(Msg);
}
Exception::Exception(const char* MsgUtf8) {
  SetMessage(UTF8DecodeLenient(MsgUtf8));
}
Exception::Exception(const std::string& MsgUtf8) {
  SetMessage(UTF8DecodeLenient(MsgUtf8));
}

// what() is noexcept and returns a plain pointer, so the UTF-8 form is made here in advance. A
// pointer obtained from what() earlier must not be used after the message changes.
void Exception::SetMessage(const UnicodeString& Msg) {
  FMessage = Msg;
  FWhat = UTF8Encode(Msg);
}

namespace {

// Lone surrogates become U+FFFD, or with Unescape the escapes of invalid
// bytes become those bytes again.
std::string EncodeUTF8(const UnicodeString& S, bool Unescape) {
  std::string out;
  out.reserve(S.size());
  for (size_t i = 0; i < S.size(); ++i) {
    uint32_t c = S[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // The pair test must precede the escape test: a low surrogate in U+DC80..U+DCFF that follows a
    // high one belongs to a real character and is not an escaped byte.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < S.size() && S[i + 1] >= 0xDC00 &&
        S[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (S[i + 1] - 0xDC00);
      ++i;
    } else if (Unescape && c >= 0xDC80 && c <= 0xDCFF) {
      out.push_back(static_cast<char>(c - 0xDC00));
      continue;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    }
    // The final continuation byte is common to the two-, three- and four-byte forms; the branches
    // above write only what precedes it.
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

} // namespace

UTF8String UTF8Encode(const UnicodeString& S) {
  return EncodeUTF8(S, false);
}

// The decoder clears its output on failure, so an empty result stands for either empty or invalid
// input; IsValidUTF8 tells them apart.
UnicodeString UTF8Decode(const UTF8String& S) {
  UnicodeString out;
  DecodeUTF8(S.data(), S.size(), out, TInvalidUTF8::Fail);
  return out;
}

UnicodeString UTF8DecodeLenient(const UTF8String& S) {
  UnicodeString out;
  DecodeUTF8(S.data(), S.size(), out, TInvalidUTF8::Replace);
  return out;
}

bool IsValidUTF8(const char* P, size_t Len) {
  UnicodeString out;
  return DecodeUTF8(P, Len, out, TInvalidUTF8::Fail);
}

std::string Native(const UnicodeString& Path) {
  return EncodeUTF8(Path, true);
}

UnicodeString FromNative(const char* P, size_t Len) {
  UnicodeString out;
  DecodeUTF8(P, Len, out, TInvalidUTF8::Escape);
  return out;
}

UnicodeString FromNative(const std::string& S) {
  return FromNative(S.data(), S.size());
}

AnsiString IntToStrAnsi(int64_t Value) {
  return std::to_string(Value);
}
UnicodeString IntToStr(int64_t Value) {
  return UTF8Decode(std::to_string(Value));
}
UnicodeString UIntToStr(uint64_t Value) {
  return UTF8Decode(std::to_string(Value));
}

// Value is written only on success, so a caller's earlier content survives a failed parse.
bool TryStrToInt64(const UnicodeString& S, int64_t& Value) {
  UnicodeString t = Trim(S);
  if (t.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (t[0] == u'-' || t[0] == u'+') {
    neg = t[0] == u'-';
    i = 1;
  }
  if (i >= t.size()) return false;
  uint64_t v = 0;
  // The magnitude is built unsigned because the negative range reaches one further than the
  // positive.
  const uint64_t limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  for (; i < t.size(); ++i) {
    if (t[i] < u'0' || t[i] > u'9') return false;
    unsigned d = t[i] - u'0';
    // Tests before multiplying, so v never exceeds limit. With v = 922337203685477580 the next
    // digit may be 7 for a positive number, and 8 is accepted only after a minus sign.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  // Negating in unsigned arithmetic also handles the smallest value, whose magnitude has no
  // positive int64_t.
  Value = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

int64_t StrToInt64(const UnicodeString& S) {
  int64_t v = 0;
  if (!TryStrToInt64(S, v)) throw EConvertError(u"'" + S + u"' is not a valid integer value");
  return v;
}

int64_t StrToInt64Def(const UnicodeString& S, int64_t Default) {
  int64_t v = 0;
  return TryStrToInt64(S, v) ? v : Default;
}

UnicodeString UpperCase(const UnicodeString& S) {
  UnicodeString r = S;
  for (auto& c : r)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return r;
}

UnicodeString LowerCase(const UnicodeString& S) {
  UnicodeString r = S;
  for (auto& c : r)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return r;
}

// Only bytes in the ASCII letter range change, so multi-byte UTF-8 sequences pass through intact.
AnsiString UpperCaseAnsi(const AnsiString& S) {
  AnsiString r = S;
  for (auto& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return r;
}

AnsiString LowerCaseAnsi(const AnsiString& S) {
  AnsiString r = S;
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return r;
}

UnicodeString Trim(const UnicodeString& S) {
  return TrimLeft(TrimRight(S));
}

// For an all-blank text i reaches S.size(), where substr still returns an empty string rather than
// throwing.
UnicodeString TrimLeft(const UnicodeString& S) {
  size_t i = 0;
  while (i < S.size() && IsBlank(S[i]))
    ++i;
  return S.substr(i);
}

UnicodeString TrimRight(const UnicodeString& S) {
  size_t n = S.size();
  while (n > 0 && IsBlank(S[n - 1]))
    --n;
  return S.substr(0, n);
}

int Pos(const UnicodeString& Sub, const UnicodeString& S, int Offset) {
  return PosT(Sub, S, Offset);
}
int Pos(const AnsiString& Sub, const AnsiString& S, int Offset) {
  return PosT(Sub, S, Offset);
}
UnicodeString Copy(const UnicodeString& S, int Index, int Count) {
  return CopyT(S, Index, Count);
}
AnsiString Copy(const AnsiString& S, int Index, int Count) {
  return CopyT(S, Index, Count);
}

// The system call runs once per thread; later calls read the thread's own copy.
TThreadID GetCurrentThreadId() {
  thread_local TThreadID id = static_cast<TThreadID>(syscall(SYS_gettid));
  return id;
}

void Sleep(uint32_t Milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds));
}

bool IsDebuggerPresent() {
  // Asked per record and per file in hot paths: read the tracer at most once
  // a second (a debugger attached shows within that second).
  static std::atomic<int64_t> CheckedAtMs{-1};
  static std::atomic<bool> Answer{false};
  const int64_t Now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  // This acquire pairs with the release store below: whoever sees a new time also sees an answer
  // at least as recent. Threads that find the time stale together each read the file, which costs
  // only repeated work.
  const int64_t At = CheckedAtMs.load(std::memory_order_acquire);
  // The start value -1 means not read yet and forces the first read.
  if (At >= 0 && Now - At < 1000) return Answer.load(std::memory_order_relaxed);
  bool Traced = false;
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("TracerPid:", 0) == 0) {
      // Skips the ten characters of the label; atoi passes over the white space before the number.
      // A tracer id of 0 means none, as does a file that cannot be read.
      Traced = std::atoi(line.c_str() + 10) != 0;
      break;
    }
  Answer.store(Traced, std::memory_order_relaxed);
  CheckedAtMs.store(Now, std::memory_order_release);
  return Traced;
}

// The executable's own entry is not counted, so valid indexes for ParamStr run from 0 to
// ParamCount() inclusive.
int ParamCount() {
  return static_cast<int>(Params().size()) - 1;
}

UnicodeString ParamStr(int Index) {
  auto& p = Params();
  if (Index < 0 || static_cast<size_t>(Index) >= p.size()) return UnicodeString();
  return p[static_cast<size_t>(Index)];
}

UnicodeString SysErrorMessage(int ErrorCode) {
  char buf[256];
  // GNU strerror_r may return a static text instead of filling buf.
  const char* text = strerror_r(ErrorCode, buf, sizeof buf);
  return UTF8DecodeLenient(text);
}

// ---------------------------------------------------------------------------
// Fields of a line

std::vector<std::string> SplitAtBlanks(const std::string& Line) {
  std::vector<std::string> r;
  size_t i = 0;
  while (i < Line.size()) {
    while (i < Line.size() && (Line[i] == ' ' || Line[i] == '\t'))
      ++i;
    size_t j = i;
    while (j < Line.size() && Line[j] != ' ' && Line[j] != '\t')
      ++j;
    // Trailing blanks leave j equal to i, so " a\tb " gives just "a" and "b".
    if (j > i) r.push_back(Line.substr(i, j - i));
    i = j;
  }
  return r;
}
