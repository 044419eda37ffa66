// The JSON reader: bytes into the element tree in one pass. Strings are
// decoded straight into their final buffer, numbers are kept as text, and
// every new element hangs in its parent as soon as it exists, so a failure
// leaves nothing unowned.
//
// Reading rules: in UTF-8 mode a multi-byte sequence is a character inside a
// string and an error anywhere else; without it every byte is the character
// of that code (0-255). Malformed UTF-8 raises EJSONException.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QVJSON.h"

namespace {

struct TByteClasses {
  bool Ws[256];
  // Bytes a string copies unchanged, without and with UTF-8 mode.
  bool PlainLatin1[256];
  bool PlainUtf8[256];
  constexpr TByteClasses() : Ws(), PlainLatin1(), PlainUtf8() {
    for (const unsigned char C : {' ', '\t', '\n', '\r'})
      Ws[C] = true;
    for (int C = 0; C < 256; ++C) {
      PlainLatin1[C] = C != '"' && C != '\\';
      // In UTF-8 mode a byte from 0x80 up stops the plain run, since it starts a sequence that
      // must be decoded; in the other mode 0xE9 is copied as character 0xE9.
      PlainUtf8[C] = PlainLatin1[C] && C < 0x80;
    }
  }
};
constexpr TByteClasses kBytes;

inline void Widen(char16_t* Dst, const uint8_t* Src, size_t N) {
  for (size_t I = 0; I < N; ++I)
    Dst[I] = Src[I];
}

UnicodeString PosText(int64_t P) {
  return IntToStr(P);
}

} // namespace

// Recursive descent over D[Pos, End). The Parse methods share Pos and one return convention: a
// positive result is the position after what was read, zero or less is a failure, whose details
// are in the Err fields. Malformed UTF-8 leaves by exception instead. D is borrowed and must
// outlive the parser.
struct TJSONParserCore {
  const uint8_t* D;
  int32_t Pos;
  int32_t End;
  bool UTF8;
  int32_t Depth = 0;
  // The first failure: where and what was expected there.
  int32_t ErrPos = -1;
  const char* ErrWhat = nullptr;
  bool ErrNesting = false;
  // Decoding buffer of strings with escapes or non-ASCII characters.
  std::u16string Scratch;
  // Children of the open containers, innermost last; each container takes
  // its own in one exact-size list when it closes (or the parse stops).
  std::vector<TJSONAncestor*> Stack;

  // Hands the children gathered since Base to a container, also while an
  // exception unwinds.
  template <class TList> struct TSegment {
    TJSONParserCore& C;
    TList& Dest;
    // Height of the stack when the container opened; what lies above it at the end belongs to this
    // container, because inner segments are destroyed first and cut the stack back to their own
    // Base.
    size_t Base;
    TSegment(TJSONParserCore& AC, TList& ADest) : C(AC), Dest(ADest), Base(AC.Stack.size()) {}
    TSegment(const TSegment&) = delete;
    ~TSegment() {
      auto& S = C.Stack;
      const size_t N = S.size() - Base;
      if (N) {
        try {
          // Reserving before the first transfer gives the exact-size list and puts the allocation
          // ahead of the moves: if it fails, no child has an owner yet and the handler frees them.
          Dest.reserve(Dest.size() + N);
          for (size_t I = Base; I < S.size(); ++I)
            Dest.push_back(static_cast<typename TList::value_type>(S[I]));
        } catch (...) {
          for (size_t I = Base; I < S.size(); ++I)
            delete S[I];
        }
      }
      S.resize(Base);
    }
  };

  // Takes V over; a failed push frees it.
  void Push(TJSONAncestor* V) {
    // The guard owns V while push_back may throw; once the stack has it, the segment that is open
    // is responsible.
    std::unique_ptr<TJSONAncestor> Owned(V);
    Stack.push_back(V);
    Owned.release();
  }

  TJSONParserCore(const uint8_t* AData, int32_t AOffset, int32_t AEnd, bool AUTF8)
      : D(AData), Pos(AOffset), End(AEnd), UTF8(AUTF8) {}

  // Skips EF BB BF and switches to UTF-8 mode. At least one byte must follow the mark, so a range
  // of just these three bytes stays untouched. Callers run it before anything is read.
  void SkipByteOrderMark() {
    if (Pos + 3 < End && D[Pos] == 0xEF && D[Pos + 1] == 0xBB && D[Pos + 2] == 0xBF) {
      UTF8 = true;
      Pos += 3;
    }
  }

  void SkipWS() {
    while (Pos < End && kBytes.Ws[D[Pos]])
      ++Pos;
  }

  // Records the failure unless an earlier one is recorded, and returns the negated position. A
  // failure at position 0 gives 0, which is why callers test for R <= 0 rather than R < 0.
  int32_t Fail(int32_t At, const char* What) {
    if (ErrPos < 0) {
      ErrPos = At;
      ErrWhat = What;
    }
    return -At;
  }

  // A byte the grammar cannot take. In UTF-8 mode a non-ASCII byte is first
  // checked as a sequence, so malformed UTF-8 is reported as such.
  int32_t BadByte(int32_t At, const char* What) {
    if (UTF8 && At < End && D[At] >= 0x80) SequenceLength(At);
    return Fail(At, What);
  }

  [[noreturn]] static void RaiseUTF8(const char* Text, int64_t At) {
    throw EJSONException(U(Text) + PosText(At));
  }

  // Length of the UTF-8 sequence at At (2 to 4); raises for malformed ones.
  // Over-long forms, encoded surrogates and values above U+10FFFF pass.
  int32_t SequenceLength(int32_t At) const {
    const uint8_t B = D[At];
    int32_t N;
    // The high bits of the lead byte give the length: C3 & E0 is C0, so two bytes; E2 & F0 is E0,
    // so three. A stray continuation byte such as 0x80 matches none and raises.
    if ((B & 0xE0) == 0xC0)
      N = 2;
    else if ((B & 0xF0) == 0xE0)
      N = 3;
    else if ((B & 0xF8) == 0xF0)
      N = 4;
    else
      RaiseUTF8("UTF8: Type cannot be determined out of header byte at position ", At);
    // The last byte of the sequence is At + N - 1 and must lie before End. With At 5, N 3 and End
    // 7 it would be byte 7, so this raises before the loop reads it.
    if (At + N - 1 >= End)
      RaiseUTF8("UTF8: A start byte not followed by enough continuation bytes in position ", At);
    for (int32_t I = 1; I < N; ++I)
      if ((D[At + I] & 0xC0) != 0x80)
        throw EJSONException(u"UTF8: An unexpected continuation byte in " + IntToStr(N) +
                             u"-byte UTF8 in position " + PosText(int64_t(At) + I));
    return N;
  }

  UnicodeString ErrorMessage() const {
    UnicodeString M = u"Invalid JSON at byte position " + PosText(ErrPos) + u": ";
    if (ErrNesting)
      return M + u"arrays and objects nested deeper than " + IntToStr(JSONMaxNestingDepth) +
             u" levels";
    M += u"expected " + U(ErrWhat ? ErrWhat : "a value") + u" (found ";
    if (ErrPos >= End || ErrPos < 0) {
      M += u"end of data)";
    } else {
      const uint8_t B = D[ErrPos];
      if (B > 0x20 && B < 0x7F) {
        M += u"'";
        M.push_back(B);
        M += u"')";
      } else {
        static const char Hex[] = "0123456789ABCDEF";
        M += u"byte 0x";
        M.push_back(Hex[B >> 4]);
        M.push_back(Hex[B & 15]);
        M += u")";
      }
    }
    return M;
  }

  // Gives a new value its owner before its content is parsed. Array elements and the top value go
  // on the stack; otherwise Parent must be a TJSONPair, because the cast is unchecked.
  void Attach(TJSONAncestor* Parent, bool IntoArray, TJSONValue* V) {
    if (IntoArray) {
      Push(V);
    } else {
      static_cast<TJSONPair*>(Parent)->FJsonValue = V;
    }
  }

  // Counts a container in and returns 1 within the limit. The recursion of ParseValue uses the
  // call stack, and this limit bounds it. The closing branches of ParseArray and ParseObject count
  // it out again.
  int32_t Enter(int32_t At) {
    if (++Depth <= JSONMaxNestingDepth) return 1;
    if (ErrPos < 0) {
      ErrPos = At;
      ErrNesting = true;
    }
    return -At;
  }

  // Picks the reader from the first byte at Pos; callers skip whitespace beforehand. Strings,
  // numbers and objects are attached here and then filled, an array attaches itself in ParseArray.
  int32_t ParseValue(TJSONAncestor* Parent, bool IntoArray) {
    const int32_t P = Pos;
    if (P >= End) return Fail(P, "a value");
    switch (D[P]) {
    case '"': {
      auto* S = new TJSONString(UnicodeString());
      Attach(Parent, IntoArray, S);
      return ParseString(S);
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      auto* N = new TJSONNumber();
      Attach(Parent, IntoArray, N);
      return ParseNumber(N);
    }
    case '[':
      return ParseArray(Parent, IntoArray);
    case '{': {
      auto* O = new TJSONObject();
      Attach(Parent, IntoArray, O);
      return ParseObject(O);
    }
    case 'f':
      // Five bytes must fit: P + 4 is the index of the last letter. What follows the word is left
      // to the caller, so 'falsey' fails at the 'y' once the caller looks there.
      if (P + 4 < End && std::memcmp(D + P, "false", 5) == 0) {
        Attach(Parent, IntoArray, new TJSONFalse);
        return Pos = P + 5;
      }
      return Fail(P, "a value ('false'?)");
    case 'n':
      if (P + 3 < End && std::memcmp(D + P, "null", 4) == 0) {
        Attach(Parent, IntoArray, new TJSONNull);
        return Pos = P + 4;
      }
      return Fail(P, "a value ('null'?)");
    case 't':
      if (P + 3 < End && std::memcmp(D + P, "true", 4) == 0) {
        Attach(Parent, IntoArray, new TJSONTrue);
        return Pos = P + 4;
      }
      return Fail(P, "a value ('true'?)");
    default:
      return BadByte(P, "a value");
    }
  }

  // Reads from '[' through the matching ']' and the whitespace behind it. Skipping that whitespace
  // lets the entry point compare the result with End to detect leftover bytes.
  int32_t ParseArray(TJSONAncestor* Parent, bool IntoArray) {
    SkipWS();
    if (Pos >= End || D[Pos] != '[') return BadByte(Pos, "'['");
    ++Pos;
    auto* A = new TJSONArray();
    Attach(Parent, IntoArray, A);
    // Declared after Attach pushed A, so A itself lies below Base and goes to the outer container,
    // not into its own list.
    TSegment<TJSONValueList> Children(*this, A->FElements);
    if (Enter(Pos - 1) <= 0) return -(Pos - 1);
    SkipWS();
    // ']' is taken here only before the first element. After a comma ParseValue meets it and
    // fails: '[1,]' stops at position 3.
    if (Pos < End && D[Pos] == ']') {
      ++Pos;
      SkipWS();
      --Depth;
      return Pos;
    }
    for (;;) {
      SkipWS();
      const int32_t R = ParseValue(A, true);
      if (R <= 0) return R;
      SkipWS();
      if (Pos >= End) return Fail(Pos, "',' or ']'");
      const uint8_t C = D[Pos];
      if (C == ',') {
        ++Pos;
        continue;
      }
      if (C == ']') {
        ++Pos;
        SkipWS();
        --Depth;
        return Pos;
      }
      return BadByte(Pos, "',' or ']'");
    }
  }

  int32_t ParseObject(TJSONObject* O) {
    SkipWS();
    if (Pos >= End || D[Pos] != '{') return BadByte(Pos, "'{'");
    ++Pos;
    TSegment<TJSONPairList> Members(*this, O->FMembers);
    if (Enter(Pos - 1) <= 0) return -(Pos - 1);
    SkipWS();
    if (Pos >= End) return Fail(Pos, "a member name or '}'");
    if (D[Pos] == '}') {
      ++Pos;
      SkipWS();
      --Depth;
      return Pos;
    }
    for (;;) {
      const int32_t R = ParsePair();
      if (R <= 0) return R;
      SkipWS();
      if (Pos >= End) return Fail(Pos, "',' or '}'");
      const uint8_t C = D[Pos];
      if (C == ',') {
        ++Pos;
        SkipWS();
        // Without this test '{"a":1,}' would fail in ParsePair with the message for a missing name
        // and leave an empty pair in the list; position 7 is reported either way.
        if (Pos < End && D[Pos] == '}') return Fail(Pos, "a member name after ','");
        continue;
      }
      if (C == '}') {
        ++Pos;
        SkipWS();
        --Depth;
        return Pos;
      }
      // A member right after another without a comma is taken as well.
      if (C != '"') return BadByte(Pos, "',' or '}'");
    }
  }

  // Reads name, colon and value. The pair goes on the stack before its parts exist, so after a
  // failure it can remain in the object with one or both parts unset.
  int32_t ParsePair() {
    auto* P = new TJSONPair();
    Push(P);
    if (Pos >= End || D[Pos] != '"') return BadByte(Pos, "a member name in double quotes");
    auto* N = new TJSONString(UnicodeString());
    P->FJsonString = N;
    const int32_t R = ParseString(N);
    if (R <= 0) return R;
    SkipWS();
    if (Pos >= End || D[Pos] != ':') return BadByte(Pos, "':'");
    ++Pos;
    SkipWS();
    return ParseValue(P, false);
  }

  // Pos is at the opening quote.
  int32_t ParseString(TJSONString* S) {
    ++Pos;
    if (Pos >= End) return Fail(Pos, "the closing '\"'");
    const bool* Plain = UTF8 ? kBytes.PlainUtf8 : kBytes.PlainLatin1;
    int32_t Q = Pos;
    while (Q < End && Plain[D[Q]])
      ++Q;
    if (Q < End && D[Q] == '"') {
      // No escapes and nothing to decode: one copy into the final buffer.
      Widen(S->FStrBuffer.Reset(static_cast<size_t>(Q - Pos)), D + Pos,
            static_cast<size_t>(Q - Pos));
      return Pos = Q + 1;
    }
    // The slow way gathers the text in Scratch; S is filled at the very end, so a failure in
    // between leaves it empty. N counts the units in use, while Scratch.size() is just the room
    // available and carries over from string to string.
    size_t N = 0;
    auto Room = [&](size_t K) {
      if (Scratch.size() < N + K) Scratch.resize(std::max(Scratch.size() * 2, N + K + 64));
    };
    Room(static_cast<size_t>(Q - Pos) + 2);
    Widen(Scratch.data(), D + Pos, static_cast<size_t>(Q - Pos));
    N = static_cast<size_t>(Q - Pos);
    Pos = Q;
    for (;;) {
      if (Pos >= End) return Fail(Pos, "the closing '\"'");
      const uint8_t C = D[Pos];
      if (C == '"') break;
      // One round stores at most two units before the plain run asks for its own room: a surrogate
      // pair takes two, the others one.
      Room(2);
      if (C == '\\') {
        ++Pos;
        if (Pos >= End) return Fail(Pos, "an escaped character");
        char16_t V;
        switch (D[Pos]) {
        case '"':
        case '/':
        case '\\':
          V = D[Pos];
          break;
        case 'b':
          V = 8;
          break;
        case 'f':
          V = 12;
          break;
        case 'n':
          V = 10;
          break;
        case 'r':
          V = 13;
          break;
        case 't':
          V = 9;
          break;
        case 'u': {
          ++Pos;
          if (Pos + 3 >= End) return Fail(Pos, "four hexadecimal digits");
          uint32_t X = 0;
          for (int I = 0; I < 4; ++I) {
            const uint8_t H = D[Pos + I];
            if (UTF8 && H >= 0x80) return BadByte(Pos + I, "a hexadecimal digit");
            // Unchecked on purpose: the old reader took any byte here.
            X = (X << 4) | (static_cast<uint32_t>(TJSONObject::HexToDecimal(H)) & 0xFFFFFFFFu);
          }
          // One escape gives one UTF-16 unit. A character above U+FFFF written as two escapes
          // becomes two neighbouring units, which form its pair without further work. For 0041 the
          // digits 0, 0, 4, 1 give 0x41.
          V = static_cast<char16_t>(X & 0xFFFF);
          Pos += 3;
          break;
        }
        default:
          return BadByte(Pos, "an escape character (one of \" \\ / b f n r t u)");
        }
        ++Pos;
        Scratch[N++] = V;
      } else {
        // A UTF-8 sequence (only UTF-8 mode stops the plain run here).
        const int32_t L = SequenceLength(Pos);
        const uint8_t* B = D + Pos;
        if (L == 2) {
          Scratch[N++] = static_cast<char16_t>(((B[0] & 0x1F) << 6) | (B[1] & 0x3F));
        } else if (L == 3) {
          Scratch[N++] =
              static_cast<char16_t>(((B[0] & 0x0F) << 12) | ((B[1] & 0x3F) << 6) | (B[2] & 0x3F));
        } else {
          const uint32_t Cp = ((B[0] & 0x07u) << 18) | ((B[1] & 0x3Fu) << 12) |
                              ((B[2] & 0x3Fu) << 6) | (B[3] & 0x3Fu);
          // A value above 0xFFFF needs a surrogate pair. F0 9F 98 80 is 0x1F600; less 0x10000 that
          // is 0xF600, whose upper bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
          const uint32_t V = Cp - 0x10000;
          Scratch[N++] = static_cast<char16_t>((0xD800 + (V >> 10)) & 0xFFFF);
          Scratch[N++] = static_cast<char16_t>(0xDC00 + (V & 0x3FF));
        }
        Pos += L;
      }
      Q = Pos;
      while (Q < End && Plain[D[Q]])
        ++Q;
      Room(static_cast<size_t>(Q - Pos));
      Widen(Scratch.data() + N, D + Pos, static_cast<size_t>(Q - Pos));
      N += static_cast<size_t>(Q - Pos);
      Pos = Q;
    }
    S->FStrBuffer.Assign(Scratch.data(), N);
    return ++Pos;
  }

  static bool IsDigit(uint8_t C) { return C >= '0' && C <= '9'; }

  // The accepted text is kept as it is; it is converted only on demand.
  int32_t ParseNumber(TJSONNumber* Nm) {
    // ScanNumber moves Pos, so the start is noted first. After a failure the text up to the
    // failing byte is still stored: '1.x' leaves '1.' in the element.
    const int32_t Start = Pos;
    const int32_t R = ScanNumber();
    const int32_t Stop = R > 0 ? R : Pos;
    Widen(Nm->FStrBuffer.Reset(static_cast<size_t>(Stop - Start)), D + Start,
          static_cast<size_t>(Stop - Start));
    return R;
  }

  // Walks integer part, fraction and exponent. Running out of data after a complete part is a
  // success; '-', '.' or 'e' as the last byte is a failure. '-12.5e3' passes all three parts and
  // returns its start plus 7.
  int32_t ScanNumber() {
    if (D[Pos] == '-') {
      ++Pos;
      if (Pos >= End) return Fail(Pos, "a digit");
    }
    if (D[Pos] == '0') {
      ++Pos;
      if (Pos >= End) return Pos;
      if (IsDigit(D[Pos])) return Fail(Pos, "no digit after a leading zero");
    } else {
      while (Pos < End && IsDigit(D[Pos]))
        ++Pos;
      if (Pos >= End) return Pos;
    }
    if (D[Pos] == '.') {
      ++Pos;
      if (Pos >= End || !IsDigit(D[Pos])) return BadByte(Pos, "a digit after the point");
      while (Pos < End && IsDigit(D[Pos]))
        ++Pos;
      if (Pos >= End) return Pos;
    }
    if (D[Pos] == 'e' || D[Pos] == 'E') {
      ++Pos;
      if (Pos < End && (D[Pos] == '+' || D[Pos] == '-')) ++Pos;
      if (Pos >= End || !IsDigit(D[Pos])) return BadByte(Pos, "a digit of the exponent");
      while (Pos < End && IsDigit(D[Pos]))
        ++Pos;
      if (Pos >= End) return Pos;
    }
    // The container judges the byte that ends the number.
    return Pos;
  }
};

// ---------------------------------------------------------------------------
// Entry points

TJSONValue* TJSONObject::ParseJSONValue(const uint8_t* Data, int32_t Offset, int32_t End,
                                        bool IsUTF8, bool RaiseOnError) {
  // A null Data is accepted with an empty range only. Such a range then fails in ParseValue, where
  // a value was expected.
  if (Offset < 0 || End < Offset || (!Data && End > Offset)) {
    if (RaiseOnError)
      throw EJSONParseError(
          u"Invalid JSON range [" + IntToStr(Offset) + u", " + IntToStr(End) + u")", Offset);
    return nullptr;
  }
  TJSONArray Holder; // owns the partial tree until the end
  TJSONArena Arena(static_cast<size_t>(End - Offset));
  TJSONParserCore C(Data, Offset, End, IsUTF8);
  if (IsUTF8) C.SkipByteOrderMark();
  C.SkipWS();
  int32_t R;
  {
    // The inner block ends Top, whose destructor moves the value into Holder. Without it Count
    // below would still be 0.
    TJSONParserCore::TSegment<TJSONValueList> Top(C, Holder.FElements);
    R = C.ParseValue(&Holder, true);
  }
  // Success needs the result to reach End exactly. Other outcomes leave the tree in Holder, which
  // frees it on return.
  if (R > 0 && R == End && Holder.Count() == 1) return Holder.TakeFirst();
  if (!RaiseOnError) return nullptr;
  // The value was fine but bytes follow it. Nothing has been recorded yet in this case, so Fail
  // sets the position and text used below.
  if (R > 0) C.Fail(R, "the end of the data");
  throw EJSONParseError(C.ErrorMessage(), C.ErrPos);
}

namespace {
// Positions are 32-bit: larger inputs are not taken.
bool FitsPositions(size_t Size) {
  return Size <= static_cast<size_t>(INT32_MAX);
}

TJSONValue* ParseBytes(const TBytes& Data, int32_t Offset, int32_t End, bool IsUTF8, bool Raise) {
  if (!FitsPositions(Data.size()) || End > static_cast<int64_t>(Data.size())) {
    if (Raise) throw EJSONParseError(u"Invalid JSON range: past the end of the data", End);
    return nullptr;
  }
  return TJSONObject::ParseJSONValue(Data.data(), Offset, End, IsUTF8, Raise);
}

// Oversized data gives INT32_MAX instead of a truncated size; ParseBytes and Parse test the size
// themselves and refuse it.
int32_t SizeOf(const TBytes& Data) {
  return FitsPositions(Data.size()) ? static_cast<int32_t>(Data.size()) : INT32_MAX;
}

TJSONValue* ParseText(const std::string& Bytes, bool Raise) {
  if (!FitsPositions(Bytes.size())) {
    if (Raise) throw EJSONParseError(u"JSON text too large", 0);
    return nullptr;
  }
  return TJSONObject::ParseJSONValue(reinterpret_cast<const uint8_t*>(Bytes.data()), 0,
                                     static_cast<int32_t>(Bytes.size()), true, Raise);
}
} // namespace

TJSONValue* TJSONObject::ParseJSONValue(const TBytes& Data, int32_t Offset, bool IsUTF8) {
  return ParseBytes(Data, Offset, SizeOf(Data), IsUTF8, false);
}

TJSONValue* TJSONObject::ParseJSONValue(const TBytes& Data, int32_t Offset, int32_t End,
                                        bool IsUTF8) {
  return ParseBytes(Data, Offset, End, IsUTF8, false);
}

TJSONValue* TJSONObject::ParseJSONValue(const UnicodeString& Data) {
  return ParseText(UTF8Encode(Data), false);
}

TJSONValue* TJSONObject::ParseJSONValue(const AnsiString& Data) {
  if (Data.empty()) return nullptr;
  return ParseText(Data, false);
}

TJSONValue* TJSONObject::ParseJSONValueUTF8(const TBytes& Data, int32_t Offset) {
  return ParseBytes(Data, Offset, SizeOf(Data), true, false);
}

TJSONValue* TJSONObject::ParseJSONValueUTF8(const TBytes& Data, int32_t Offset, int32_t End) {
  return ParseBytes(Data, Offset, End, true, false);
}

TJSONValue* TJSONObject::ParseJSONValueOrRaise(const TBytes& Data, int32_t Offset, int32_t End,
                                               bool IsUTF8) {
  return ParseBytes(Data, Offset, End, IsUTF8, true);
}

TJSONValue* TJSONObject::ParseJSONValueOrRaise(const UnicodeString& Data) {
  return ParseText(UTF8Encode(Data), true);
}

TJSONValue* TJSONObject::ParseJSONValueOrRaise(const AnsiString& Data) {
  return ParseText(Data, true);
}

// Requires the object to fill the data. For '{} x' the three-parameter form returns 3, End is 4,
// and the result becomes -3.
int32_t TJSONObject::Parse(const TBytes& Data, int32_t Pos) {
  const int32_t End = SizeOf(Data);
  const int32_t R = Parse(Data, Pos, End);
  if (R <= 0 || R == End) return R;
  return -R;
}

int32_t TJSONObject::Parse(const TBytes& Data, int32_t Pos, int32_t End) {
  if (Data.empty() || !FitsPositions(Data.size()) || Pos < 0 || Pos >= End ||
      End > static_cast<int64_t>(Data.size()))
    return -1;
  DropIndex();
  TJSONArena Arena(static_cast<size_t>(End - Pos));
  TJSONParserCore C(Data.data(), Pos, End, false);
  // This form reads UTF-8 only after a byte-order mark.
  C.SkipByteOrderMark();
  return C.ParseObject(this);
}

// ---------------------------------------------------------------------------
// TJSONByteReader

TJSONByteReader::TJSONByteReader(const TBytes& Data, int32_t Offset, int32_t Range)
    : FData(Data.data()), FOffset(Offset), FRange(Range) {
  SkipByteOrderMark();
}

TJSONByteReader::TJSONByteReader(const TBytes& Data, int32_t Offset, int32_t Range, bool IsUTF8)
    : FData(Data.data()), FOffset(Offset), FRange(Range), FIsUTF8(IsUTF8) {
  if (IsUTF8) SkipByteOrderMark();
}

void TJSONByteReader::SkipByteOrderMark() {
  if (FOffset + 3 < FRange && FData[FOffset] == 0xEF && FData[FOffset + 1] == 0xBB &&
      FData[FOffset + 2] == 0xBF) {
    FIsUTF8 = true;
    FOffset += 3;
  }
}

uint8_t TJSONByteReader::PeekByte() {
  if (Empty()) return 0;
  if (!FIsUTF8) return FData[FOffset];
  // Bytes of an escape already begun go first, since FOffset is past their sequence by then.
  if (FUtf8offset < FUtf8length) return FUtf8data[FUtf8offset];
  if (FData[FOffset] >= 0x80) {
    DecodeUTF8Sequence();
    return FUtf8data[FUtf8offset];
  }
  return FData[FOffset];
}

// PeekByte must come first: it may decode a sequence, and that decides which of the two offsets
// moves.
uint8_t TJSONByteReader::ConsumeByte() {
  const uint8_t B = PeekByte();
  if (FUtf8offset < FUtf8length)
    ++FUtf8offset;
  else
    ++FOffset;
  return B;
}

void TJSONByteReader::DecodeUTF8Sequence() {
  FUtf8offset = 0;
  FUtf8length = 0;
  TJSONParserCore C(FData, FOffset, FRange, true);
  const int32_t N = C.SequenceLength(FOffset);
  const uint8_t* B = FData + FOffset;
  // Appends six bytes, so a surrogate pair fills twelve of FUtf8data. The shifts 12, 8, 4, 0 take
  // the hex digits from the top: 0x20AC gives 2, 0, A, C.
  auto Escape = [this](uint32_t V) {
    uint8_t* P = FUtf8data + FUtf8length;
    P[0] = '\\';
    P[1] = 'u';
    for (int I = 0; I < 4; ++I)
      P[2 + I] = static_cast<uint8_t>(TJSONString::Hex((V >> (12 - 4 * I)) & 15));
    FUtf8length += 6;
  };
  if (N == 2) {
    Escape(((B[0] & 0x1Fu) << 6) | (B[1] & 0x3Fu));
  } else if (N == 3) {
    Escape(((B[0] & 0x0Fu) << 12) | ((B[1] & 0x3Fu) << 6) | (B[2] & 0x3Fu));
  } else {
    const uint32_t V = ((((B[0] & 0x07u) << 18) | ((B[1] & 0x3Fu) << 12) | ((B[2] & 0x3Fu) << 6) |
                         (B[3] & 0x3Fu)) -
                        0x10000);
    Escape((0xD800 + (V >> 10)) & 0xFFFF);
    Escape(0xDC00 + (V & 0x3FF));
  }
  FOffset += N;
}
