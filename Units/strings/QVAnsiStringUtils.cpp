/*
 * Compares file names in a total order and supplies the text helpers around it: escaping,
 * replacement, padding, number and date texts, token splitting and conversion between UTF-16 and
 * 8-bit storage. A name comparison walks both names to the first deciding pair, settles it by
 * code, rank table or locale, and normalises the names again when a non-ASCII unit was involved.
 * Most helpers exist for wide and 8-bit strings and share one template, so a change there alters
 * both forms. The token functions shorten the caller's string as they go and are called repeatedly
 * on it. Shared state is read from outside: the case mode, the normalisation switch and
 * FormatSettings.
 */
#include "QVAnsiStringUtils.h"

#include "BasicsPaths.h"
#include "DateUtils.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>

#include <algorithm>
#include <array>
#include <cstdio>

// ===========================================================================
// The name order
//
// Names are compared one UTF-16 unit at a time. Equal units go on; the first
// differing pair decides. Two distinct characters that the locale calls equal
// (ignorable characters, canonical equivalents compared one unit at a time,
// case variants in case-sensitive mode) are ordered by code, so the order is
// total: only names that are truly the same (ignoring case where that is the
// mode) compare equal, and sorting and merging cannot mix two files up.
//
// Pure ASCII pairs never reach the collation library: their locale order is
// taken once into rank tables built with the very comparison the full path
// uses, so both paths give the same answers.

namespace {

// Also used on ranks and on the terminating zero of a name, which sorts before every other unit.
inline int CodeOrder(char16_t A, char16_t B) {
  return A < B ? -1 : (A > B ? 1 : 0);
}

inline char16_t FoldUnit(char16_t C) {
  // Folding works on whole code points; a result that does not fit into 16 bits is discarded and
  // the unit kept.
  UChar32 f = u_foldCase(C, U_FOLD_CASE_DEFAULT);
  return f <= 0xFFFF ? static_cast<char16_t>(f) : C;
}

// Locale order of two differing units, ignoring case; ties between units
// that are not case variants of each other are broken by the folded code.
int LocaleUnitCI(char16_t A, char16_t B) {
  int r = CompareTextLocale(UnicodeString(1, A), UnicodeString(1, B));
  if (r != 0) return r;
  return CodeOrder(FoldUnit(A), FoldUnit(B));
}

// Locale order of two differing units with case; ties broken by code.
int LocaleUnitCS(char16_t A, char16_t B) {
  int r = CompareStrLocale(UnicodeString(1, A), UnicodeString(1, B));
  if (r != 0) return r;
  return CodeOrder(A, B);
}

// Blanks, digits and ASCII letters: the characters the case-insensitive order
// compares by their upper-cased codes.
inline bool IsPlainNameChar(char16_t C) {
  return C == u' ' || (C >= u'0' && C <= u'9') || (C >= u'A' && C <= u'Z') ||
         (C >= u'a' && C <= u'z');
}

inline char16_t AsciiUpper(char16_t C) {
  return (C >= u'a' && C <= u'z') ? static_cast<char16_t>(C - 32) : C;
}

// One rank per ASCII character, equal ranks meaning equal in that order. Entries 0 to 31 are not
// filled in and stay 0, so callers must settle control characters by code before they look here.
struct TAsciiRanks {
  std::array<uint8_t, 128> CI{};
  std::array<uint8_t, 128> CS{};
};

// Sorts the characters 32 to 127 with Compare and numbers them in that order. Neighbours that
// Compare calls equal share a number, so comparing two ranks gives the same sign as Compare
// itself. At most 96 ranks arise, which fit into a byte.
template <class Cmp> void BuildRanks(std::array<uint8_t, 128>& Rank, Cmp Compare) {
  std::array<char16_t, 96> chars{};
  for (int i = 0; i < 96; ++i)
    chars[static_cast<size_t>(i)] = static_cast<char16_t>(32 + i);
  // Compare is written for two differing units, so equal ones are answered here; a sort predicate
  // must also say false for an element against itself.
  std::stable_sort(chars.begin(), chars.end(),
                   [&](char16_t a, char16_t b) { return a != b && Compare(a, b) < 0; });
  uint8_t r = 0;
  for (size_t i = 0; i < chars.size(); ++i) {
    if (i > 0 && Compare(chars[i - 1], chars[i]) != 0) ++r;
    Rank[chars[i]] = r;
  }
}

const TAsciiRanks& AsciiRanks() {
  // Built at the first ASCII comparison that needs it. C++ runs the initialisation of a local
  // static once, even when several threads arrive together.
  static const TAsciiRanks ranks = [] {
    TAsciiRanks t;
    BuildRanks(t.CI, LocaleUnitCI);
    BuildRanks(t.CS, LocaleUnitCS);
    return t;
  }();
  return ranks;
}

// Locale order (ignoring case) of two differing units, both 32 or above.
inline int UnitLocaleCI(char16_t A, char16_t B) {
  // Both units must be ASCII for the table; a mixed pair such as "e" and "é" takes the full
  // comparison.
  if (A < 128 && B < 128) {
    const auto& r = AsciiRanks().CI;
    return CodeOrder(r[A], r[B]);
  }
  return LocaleUnitCI(A, B);
}

inline int UnitLocaleCS(char16_t A, char16_t B) {
  if (A < 128 && B < 128) {
    const auto& r = AsciiRanks().CS;
    return CodeOrder(r[A], r[B]);
  }
  return LocaleUnitCS(A, B);
}

// One differing pair of the case-insensitive name order.
inline int NamePairCI(char16_t A, char16_t B) {
  // Control characters go by code because the rank tables do not cover them.
  if (A < 32 || B < 32) return CodeOrder(A, B);
  // 122 is "z", a cheap test ahead of the two character tests. Plain characters go by upper-cased
  // code: "a" before "B" since 65 < 66, and "9" (57) before "A" (65). If either one is something
  // else, such as an underscore, the locale order decides.
  if (A <= 122 && B <= 122 && IsPlainNameChar(A) && IsPlainNameChar(B))
    return CodeOrder(AsciiUpper(A), AsciiUpper(B));
  return UnitLocaleCI(A, B);
}

// Reached when the common length decided nothing: a name that is the beginning of another sorts
// before it.
inline int LengthOrder(size_t A, size_t B) {
  return A < B ? -1 : (A > B ? 1 : 0);
}

// Units below 0x300 neither change nor combine under form C, so a text made of them alone needs no
// library call. The first higher unit has the whole text checked. An answer of "maybe" or an error
// counts as no, which costs a normalisation but cannot give a wrong order.
bool IsNFCQuick(std::u16string_view S) {
  for (char16_t c : S)
    if (c >= 0x300) {
      UErrorCode status = U_ZERO_ERROR;
      const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
      if (U_FAILURE(status)) return false;
      return unorm2_quickCheck(nfc, reinterpret_cast<const UChar*>(S.data()),
                               static_cast<int32_t>(S.size()), &status) == UNORM_YES &&
             U_SUCCESS(status);
    }
  return true;
}

} // namespace

namespace {

// The two orders over names of either kind of units (UTF-16, or a byte per
// ASCII unit): one code, so a name sorts alike in both forms.
bool IsNFCUnits(const char16_t* S, size_t N) {
  return IsNFCQuick(std::u16string_view(S, N));
}
// ASCII is unchanged by normalisation, so byte names need no look at their content.
bool IsNFCUnits(const uint8_t*, size_t) {
  return true;
}
UnicodeString WideUnits(const char16_t* S, size_t N) {
  return UnicodeString(S, N);
}
UnicodeString WideUnits(const uint8_t* S, size_t N) {
  // The iterator pair widens each byte to one 16-bit unit.
  return UnicodeString(S, S + N);
}

// Walks to the first pair that differs by more than case. If one of its units is beyond ASCII,
// both whole names are normalised and compared afresh. Example: "é" as the single unit U+00E9
// against "e" followed by U+0301 differs in the first pair, but both normalise to U+00E9 and the
// answer becomes 0.
template <class UA, class UB>
int SortOrderCI(const UA* A, size_t NA, const UB* B, size_t NB, bool NoRecheck,
                bool* EqualAfterNormalization) {
  // Cleared before the first return, so the caller's flag is defined on every path.
  if (EqualAfterNormalization) *EqualAfterNormalization = false;
  const size_t n = std::min(NA, NB);
  for (size_t i = 0; i < n; ++i) {
    // Bytes and 16-bit units meet here as the same type, which is what makes a name sort alike in
    // both forms.
    const char16_t a = A[i], b = B[i];
    if (a == b) continue;
    int r = NamePairCI(a, b);
    // Variants that differ just in case do not decide, and the difference is not remembered: "ABC"
    // and "abc" end up equal.
    if (r == 0) continue;
    if (!NoRecheck && (a > 128 || b > 128)) {
      // Both already in form C: comparing them again would give r again.
      if (AvoidUnicodeNormalization.load(std::memory_order_relaxed) ||
          (IsNFCUnits(A, NA) && IsNFCUnits(B, NB)))
        return r;
      // NoRecheck is true in this call, so the comparison repeats once and cannot recurse further.
      r = CompareNamesSortOrder(NormalizeUnicodeNFC(WideUnits(A, NA)),
                                NormalizeUnicodeNFC(WideUnits(B, NB)), true, nullptr);
      if (EqualAfterNormalization) *EqualAfterNormalization = (r == 0);
    }
    return r;
  }
  return LengthOrder(NA, NB);
}

// The first differing pair decides at once. There is no case for 0 as in SortOrderCI, because
// UnitLocaleCS breaks locale ties by code and so separates any two distinct units.
template <class UA, class UB> int SortOrderCS(const UA* A, size_t NA, const UB* B, size_t NB) {
  const size_t n = std::min(NA, NB);
  for (size_t i = 0; i < n; ++i) {
    const char16_t a = A[i], b = B[i];
    if (a == b) continue;
    if (a < 32 || b < 32) return CodeOrder(a, b);
    return UnitLocaleCS(a, b);
  }
  return LengthOrder(NA, NB);
}

// Plain order of UTF-16 units without locale or case. Characters stored as surrogate pairs sort by
// their units from 0xD800 on, thus before U+E000 to U+FFFF.
template <class UA, class UB> int UnitCodeOrder(const UA* A, size_t NA, const UB* B, size_t NB) {
  const size_t n = std::min(NA, NB);
  for (size_t i = 0; i < n; ++i)
    if (char16_t(A[i]) != char16_t(B[i])) return CodeOrder(A[i], B[i]);
  return LengthOrder(NA, NB);
}

// Calls F with both names' units as typed pointers.
template <class F> int WithUnits(const TNameUnits& A, const TNameUnits& B, F&& Fn) {
  // Both typed pointers are formed for each name, but just the one matching its Ascii flag is
  // passed on. Fn is compiled for all four combinations, so it must accept either pointer type on
  // each side.
  const auto* a8 = static_cast<const uint8_t*>(A.Data);
  const auto* a16 = static_cast<const char16_t*>(A.Data);
  const auto* b8 = static_cast<const uint8_t*>(B.Data);
  const auto* b16 = static_cast<const char16_t*>(B.Data);
  if (A.Ascii) return B.Ascii ? Fn(a8, b8) : Fn(a8, b16);
  return B.Ascii ? Fn(a16, b8) : Fn(a16, b16);
}

} // namespace

int CompareNameViewsSortOrder(std::u16string_view A, std::u16string_view B, bool NoRecheck,
                              bool* EqualAfterNormalization) {
  return SortOrderCI(A.data(), A.size(), B.data(), B.size(), NoRecheck, EqualAfterNormalization);
}

int CompareNamesSortOrder(const UnicodeString& A, const UnicodeString& B, bool NoRecheck,
                          bool* EqualAfterNormalization) {
  return CompareNameViewsSortOrder(A, B, NoRecheck, EqualAfterNormalization);
}

int CompareNameViewsSortOrderSimple(std::u16string_view A, std::u16string_view B) {
  return SortOrderCS(A.data(), A.size(), B.data(), B.size());
}

int CompareNameUnitsSortOrder(const TNameUnits& A, const TNameUnits& B) {
  return WithUnits(
      A, B, [&](auto* a, auto* b) { return SortOrderCI(a, A.Size, b, B.Size, false, nullptr); });
}

int CompareNameUnitsSortOrderSimple(const TNameUnits& A, const TNameUnits& B) {
  return WithUnits(A, B, [&](auto* a, auto* b) { return SortOrderCS(a, A.Size, b, B.Size); });
}

int CompareNameUnitsByCode(const TNameUnits& A, const TNameUnits& B) {
  return WithUnits(A, B, [&](auto* a, auto* b) { return UnitCodeOrder(a, A.Size, b, B.Size); });
}

int CompareNamesSortOrderSimple(const UnicodeString& A, const UnicodeString& B) {
  return CompareNameViewsSortOrderSimple(A, B);
}

int CompareNames(const UnicodeString& A, const UnicodeString& B) {
  // The mode is asked at each comparison, so a list sorted in one mode need not be in order for
  // the other.
  return GetCaseSensitiveMode() ? CompareNamesSortOrderSimple(A, B) : CompareNamesSortOrder(A, B);
}

namespace {
// Order of zero-terminated names, with a null pointer counting as an empty name. Nothing is
// normalised here, and without case sensitivity letters and digits go by locale rank instead of
// upper-cased code as in NamePairCI. The result can therefore differ from CompareNamesSortOrder;
// do not search with one a list sorted by the other.
template <bool CaseSensitive> int CompareNamesZ(const char16_t* A, const char16_t* B) {
  static const char16_t empty[1] = {0};
  if (A == nullptr) A = empty;
  if (B == nullptr) B = empty;
  while (*A != 0 && *B != 0) {
    const char16_t a = *A, b = *B;
    if (a != b) {
      if (a < 32 || b < 32) return CodeOrder(a, b);
      int r = CaseSensitive ? UnitLocaleCS(a, b) : UnitLocaleCI(a, b);
      if (r != 0) return r;
    }
    ++A;
    ++B;
  }
  // At least one name has reached its terminating zero, so this is 0 when both ended and otherwise
  // puts the shorter one first.
  return CodeOrder(*A, *B);
}
} // namespace

int CompareNamesSortOrderP(const char16_t* A, const char16_t* B) {
  return CompareNamesZ<false>(A, B);
}

int CompareNamesSortOrderPCase(const char16_t* A, const char16_t* B) {
  return CompareNamesZ<true>(A, B);
}

// ===========================================================================
// Escaping and quoting

namespace {
// AllAsCR turns a CR, an LF or a CR LF pair into one CR reference each; CROnly does so for CR and
// leaves LF; Keep leaves both as they are.
enum class TXMLBreaks { AllAsCR, CROnly, Keep };

// Copies the text once from front to back. The inserted references go to the result and are not
// read again, so their own ampersands are not escaped a second time.
template <class S> S XMLEncodeT(const S& Text, bool EscapeMarkup, TXMLBreaks Breaks) {
  S r;
  // The extra eighth is room for some references, 90 units for a text of 80; the string still
  // grows if more is needed.
  r.reserve(Text.size() + Text.size() / 8);
  // The literals are pure ASCII, so converting them one character at a time serves both string
  // types.
  auto put = [&r](const char* lit) {
    while (*lit)
      r.push_back(static_cast<typename S::value_type>(*lit++));
  };
  for (size_t i = 0; i < Text.size(); ++i) {
    const auto c = Text[i];
    if (EscapeMarkup) {
      if (c == '&') {
        put("&amp;");
        continue;
      }
      if (c == '<') {
        put("&lt;");
        continue;
      }
      if (c == '>') {
        put("&gt;");
        continue;
      }
      if (c == '\'') {
        put("&apos;");
        continue;
      }
      if (c == '"') {
        put("&quot;");
        continue;
      }
    }
    if (c == '\r' && Breaks != TXMLBreaks::Keep) {
      // Steps over the LF of a CR LF pair, which would otherwise give a second reference. With
      // CROnly the LF stays and is copied in the next round.
      if (Breaks == TXMLBreaks::AllAsCR && i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
      put("&#13;");
      continue;
    }
    if (c == '\n' && Breaks == TXMLBreaks::AllAsCR) {
      put("&#13;");
      continue;
    }
    r.push_back(c);
  }
  return r;
}

// The inserted text is not scanned, so To may contain From, as it does when LF becomes CR LF.
template <class S> S ReplaceChar(const S& Text, typename S::value_type From, const S& To) {
  S r;
  r.reserve(Text.size());
  for (auto c : Text)
    if (c == From)
      r += To;
    else
      r.push_back(c);
  return r;
}
} // namespace

UnicodeString XMLEncode(const UnicodeString& S, bool EscapeMarkup) {
  return XMLEncodeT(S, EscapeMarkup, TXMLBreaks::AllAsCR);
}

AnsiString XMLEncodeAnsi(const AnsiString& S) {
  return XMLEncodeT(S, true, TXMLBreaks::AllAsCR);
}

AnsiString XMLEscapeMarkupAnsi(const AnsiString& S, bool CRAsReference) {
  return XMLEncodeT(S, true, CRAsReference ? TXMLBreaks::CROnly : TXMLBreaks::Keep);
}

UnicodeString JSONQuoteText(const UnicodeString& S) {
  static const char16_t hex[] = u"0123456789ABCDEF";
  UnicodeString r;
  r.reserve(S.size() + 2);
  r.push_back(u'"');
  for (char16_t c : S) {
    // Passes everything from the blank upwards except the double quote (34) and the backslash
    // (92), which fall in the gaps between the ranges.
    if (c == u' ' || c == u'!' || (c >= u'#' && c <= u'[') || c >= u']') {
      r.push_back(c);
    } else if (c == u'\n') {
      r += u"\\n";
    } else if (c == u'"') {
      r += u"\\\"";
    } else if (c == u'\\') {
      r += u"\\\\";
    } else if (c == 8 || c == 9 || c == 12 || c == 13) {
      // BS, TAB, FF and CR are left out.
    } else {
      r += u"\\u00";
      r.push_back(hex[(c >> 4) & 0xF]);
      r.push_back(hex[c & 0xF]);
    }
  }
  r.push_back(u'"');
  return r;
}

UnicodeString HTMLLink(const UnicodeString& Text, const UnicodeString& URL) {
  // Without a URL the text serves as the address too. Both are inserted as given, so any escaping
  // has to be done before the call.
  return u"<a href=\"" + (URL.empty() ? Text : URL) + u"\">" + Text + u"</a>";
}

UnicodeString TextToHTMLBreaks(const UnicodeString& S) {
  UnicodeString r;
  r.reserve(S.size());
  // The break tag goes in front of the line break, which itself is kept. A CR LF pair gets one
  // tag, at its CR, because the LF then sees the CR before it; a CR without LF gets none.
  for (size_t i = 0; i < S.size(); ++i) {
    const char16_t c = S[i];
    if ((c == u'\r' && i + 1 < S.size() && S[i + 1] == u'\n') ||
        (c == u'\n' && (i == 0 || S[i - 1] != u'\r')))
      r += u"<br>";
    r.push_back(c);
  }
  return r;
}

UnicodeString DoubleQuoteChars(const UnicodeString& S) {
  return ReplaceChar(S, u'"', UnicodeString(u"\"\""));
}

AnsiString LFToCRLFAnsi(const AnsiString& S) {
  return ReplaceChar(S, '\n', AnsiString("\r\n"));
}

UnicodeString CommaToCRLF(const UnicodeString& S) {
  return ReplaceChar(S, u',', UnicodeString(u"\r\n"));
}

AnsiString CommaToCRLFAnsi(const AnsiString& S) {
  return ReplaceChar(S, ',', AnsiString("\r\n"));
}

// ===========================================================================
// Case of single characters

char16_t UpCaseW(char16_t C) {
  if (C < 128) return AsciiUpper(C);
  // This is the mapping of one character to one character, so "ß", whose upper case is two
  // letters, stays as it is.
  UChar32 u = u_toupper(C);
  return u <= 0xFFFF ? static_cast<char16_t>(u) : C;
}

char16_t LoCaseW(char16_t C) {
  if (C < 128) return (C >= u'A' && C <= u'Z') ? static_cast<char16_t>(C + 32) : C;
  UChar32 u = u_tolower(C);
  return u <= 0xFFFF ? static_cast<char16_t>(u) : C;
}

char UpCaseAnsiChar(char C) {
  const auto b = static_cast<unsigned char>(C);
  if (b >= 'a' && b <= 'z') return static_cast<char>(b - 32);
  if (b < 128) return C;
  // A single byte is read as Latin-1; mappings that leave Latin-1 (as for
  // "ÿ" and "µ") keep the byte.
  UChar32 u = u_toupper(b);
  return u <= 0xFF ? static_cast<char>(u) : C;
}

namespace {
char LoCaseAnsiChar(char C) {
  const auto b = static_cast<unsigned char>(C);
  if (b >= 'A' && b <= 'Z') return static_cast<char>(b + 32);
  if (b < 128) return C;
  UChar32 u = u_tolower(b);
  return u <= 0xFF ? static_cast<char>(u) : C;
}
} // namespace

AnsiString UpperCaseAnsiASCII(const AnsiString& S) {
  // Changes ASCII letters alone, so the bytes of UTF-8 sequences, all above 127, are kept and
  // every position stays valid for the original text. The 8-bit replacement relies on that.
  AnsiString r = S;
  for (auto& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return r;
}

// ===========================================================================
// Replacement

namespace {
inline bool IsAsciiLetter(char16_t C) {
  return (C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z');
}

// The search of the 8-bit replacement and of ReplaceTextOnce restarts at the
// start of the text, so a replacement that forms a new match with its
// neighbours could go on for ever; past this many rounds the text is left as
// it stands.
inline size_t MaxRestartRounds(size_t TextLen) {
  // A text of 10 characters gets 16 * 11 + 1024 = 1200 rounds.
  return 16 * (TextLen + 1) + 1024;
}
} // namespace

// Searches without regard to case and fits the first letter of the replacement to the first letter
// found: with "cat" and "dog", "Cat" becomes "Dog" and "cat" becomes "dog". If the text found
// starts with something other than an ASCII letter, Repl goes in unchanged. An empty Repl leaves
// all three variants empty, so the match is deleted.
bool ReplaceTextKeepCase(UnicodeString& S, const UnicodeString& Find, const UnicodeString& Repl,
                         bool FirstOnly, bool NotBeforeLetter) {
  if (Find.empty()) return false;
  const bool replHasFind = UpperCaseW(Repl).find(UpperCaseW(Find)) != UnicodeString::npos;
  UnicodeString capRepl, lowRepl;
  if (!Repl.empty()) {
    capRepl = Repl;
    capRepl[0] = UpCaseW(Repl[0]);
    lowRepl = Repl;
    lowRepl[0] = LoCaseW(Repl[0]);
  }
  // Comparing one unit first spares most positions the upper-cased copy of the text that follows.
  const char16_t first = UpperCaseW(Find.substr(0, 1))[0];
  const UnicodeString rest = UpperCaseW(Find.substr(1));
  const size_t m = Find.size();
  bool result = false;
  size_t i = 0;
  while (i + m <= S.size()) {
    if (UpCaseW(S[i]) != first || (m > 1 && UpperCaseW(S.substr(i + 1, m - 1)) != rest)) {
      ++i;
      continue;
    }
    if (NotBeforeLetter && i + m < S.size() && IsAsciiLetter(S[i + m])) {
      ++i;
      continue;
    }
    const char16_t c = S[i];
    const UnicodeString& with =
        (c >= u'A' && c <= u'Z') ? capRepl : ((c >= u'a' && c <= u'z') ? lowRepl : Repl);
    S.replace(i, m, with);
    result = true;
    // Ends after one replacement when Repl contains Find in any case. The search goes on inside
    // the inserted text and would otherwise find the match there again and again.
    if (FirstOnly || replHasFind) break;
    ++i;
  }
  return result;
}

UnicodeString ReplaceAll(const UnicodeString& S, const UnicodeString& Find,
                         const UnicodeString& Repl) {
  // Works on a copy and keeps the rules of ReplaceTextKeepCase, including the single replacement
  // when Repl contains Find. ReplaceEvery has no such limit.
  UnicodeString r = S;
  ReplaceTextKeepCase(r, Find, Repl, false, false);
  return r;
}

UnicodeString ReplaceEvery(const UnicodeString& S, std::u16string_view Find,
                           std::u16string_view Repl) {
  // An empty Find matches at every position without moving on, so it is turned away first.
  if (Find.empty()) return S;
  UnicodeString Out;
  Out.reserve(S.size());
  size_t At = 0;
  // Searches the unchanged source and continues behind each match, so Repl may contain Find. "aaa"
  // with "aa" replaced by "b" gives "ba": a match at 0, then the remaining "a" is copied.
  for (size_t Hit; (Hit = S.find(Find, At)) != UnicodeString::npos; At = Hit + Find.size()) {
    Out.append(S, At, Hit - At);
    Out.append(Repl);
  }
  Out.append(S, At, UnicodeString::npos);
  return Out;
}

bool ReplaceTextAnsiKeepCase(AnsiString& S, const AnsiString& Find, const AnsiString& Repl,
                             bool FirstOnly, bool WholeWord) {
  if (Find.empty()) return false;
  const AnsiString findUp = UpperCaseAnsiASCII(Find);
  const bool replHasFind = UpperCaseAnsiASCII(Repl).find(findUp) != AnsiString::npos;
  AnsiString capRepl, lowRepl;
  if (!Repl.empty()) {
    capRepl = Repl;
    capRepl[0] = UpCaseAnsiChar(Repl[0]);
    lowRepl = Repl;
    lowRepl[0] = LoCaseAnsiChar(Repl[0]);
  }
  static const AnsiString wordEnds = " !\"$%&'()+,-/;=[\\]{}";
  bool result = false;
  const size_t maxRounds = MaxRestartRounds(S.size());
  for (size_t round = 0; round < maxRounds; ++round) {
    // Each round searches from the start in a fresh upper-cased copy. The copy has the same length
    // as S, so p is a position in S as well.
    const size_t p = UpperCaseAnsiASCII(S).find(findUp);
    if (p == AnsiString::npos) break;
    // Looks at the character after the match, not the one before; a match at the end of the text
    // counts as a whole word. Any other follower ends the work, since the next round would start
    // at the front and find the same place again.
    if (WholeWord && p + Find.size() < S.size() &&
        wordEnds.find(S[p + Find.size()]) == AnsiString::npos)
      break;
    const char c = S[p];
    const AnsiString& with =
        (c >= 'A' && c <= 'Z') ? capRepl : ((c >= 'a' && c <= 'z') ? lowRepl : Repl);
    S.replace(p, Find.size(), with);
    result = true;
    if (replHasFind || FirstOnly) break;
  }
  return result;
}

namespace {
// Exact-case replacement that leaves a match alone when one of up to three texts follows it.
// Replacing "a" by "b" except before "c" turns "aca" into "acb": the match at 0 is passed over,
// the one at 2 replaced.
template <class Str>
bool ReplaceUnlessFollowedByT(Str& S, const Str& Find, const Str& Repl, const Str& E1,
                              const Str& E2, const Str& E3) {
  if (Find.empty()) return false;
  auto followedBy = [&S](size_t at, const Str& e) {
    // An empty exception is unused; compared with nothing it would equal any place and block every
    // replacement. The position is at most the length of S, which compare accepts.
    return !e.empty() && S.compare(at, e.size(), e) == 0;
  };
  bool result = false;
  size_t from = 0;
  while (true) {
    const size_t p = S.find(Find, from);
    if (p == Str::npos) break;
    const size_t after = p + Find.size();
    if (followedBy(after, E1) || followedBy(after, E2) || followedBy(after, E3)) {
      from = p + 1; // left in place; look again one further on
      continue;
    }
    S.replace(p, Find.size(), Repl);
    result = true;
    // Continues behind the inserted text, so Repl may contain Find without being replaced again.
    from = p + Repl.size();
  }
  return result;
}

// Restarts at the front after each replacement, so matches formed by the replacement are taken
// too: "aaaa" with "aa" replaced by "a" shrinks through "aaa" and "aa" to "a". If Repl contains
// Find, one replacement is made.
template <class Str> bool ReplaceTextOnceT(Str& S, const Str& Find, const Str& Repl) {
  if (Find.empty()) return false;
  const bool replHasFind = Repl.find(Find) != Str::npos;
  bool result = false;
  const size_t maxRounds = MaxRestartRounds(S.size());
  for (size_t round = 0; round < maxRounds; ++round) {
    const size_t p = S.find(Find);
    if (p == Str::npos) break;
    S.replace(p, Find.size(), Repl);
    result = true;
    if (replHasFind) break;
  }
  return result;
}
} // namespace

bool ReplaceUnlessFollowedBy(UnicodeString& S, const UnicodeString& Find, const UnicodeString& Repl,
                             const UnicodeString& Except1, const UnicodeString& Except2,
                             const UnicodeString& Except3) {
  return ReplaceUnlessFollowedByT(S, Find, Repl, Except1, Except2, Except3);
}

bool ReplaceUnlessFollowedByAnsi(AnsiString& S, const AnsiString& Find, const AnsiString& Repl,
                                 const AnsiString& Except1, const AnsiString& Except2,
                                 const AnsiString& Except3) {
  return ReplaceUnlessFollowedByT(S, Find, Repl, Except1, Except2, Except3);
}

bool ReplaceTextOnce(UnicodeString& S, const UnicodeString& Find, const UnicodeString& Repl) {
  return ReplaceTextOnceT(S, Find, Repl);
}

bool ReplaceTextOnceAnsi(AnsiString& S, const AnsiString& Find, const AnsiString& Repl) {
  return ReplaceTextOnceT(S, Find, Repl);
}

// ===========================================================================
// Padding, repetition and widths

namespace {
// Width counts units of the string type, which are bytes in 8-bit text. Without Cut a longer text
// is returned whole.
template <class Str> Str PadRightT(const Str& S, size_t Width, bool Cut) {
  if (S.size() < Width) return S + Str(Width - S.size(), ' ');
  if (Cut && S.size() > Width) return S.substr(0, Width);
  return S;
}

// Pads but does not cut: "12345" at width 3 stays complete, so a column may shift but no digit is
// lost.
template <class Str> Str PadLeftT(const Str& S, size_t Width) {
  if (S.size() < Width) return Str(Width - S.size(), ' ') + S;
  return S;
}

template <class Str> Str CharReplaceT(const Str& S, char From, char To) {
  Str r = S;
  for (auto& c : r)
    if (c == static_cast<typename Str::value_type>(From))
      c = static_cast<typename Str::value_type>(To);
  return r;
}

template <class Str> Str RemoveBlanksT(const Str& S) {
  Str r;
  r.reserve(S.size());
  for (auto c : S)
    if (c != ' ') r.push_back(c);
  return r;
}

template <class Str> int CountCharT(const Str& S, char C) {
  return static_cast<int>(std::count(S.begin(), S.end(), static_cast<typename Str::value_type>(C)));
}
} // namespace

UnicodeString PadOrCutRight(const UnicodeString& S, uint8_t Width) {
  return PadRightT(S, Width, true);
}
AnsiString PadOrCutRightAnsi(const AnsiString& S, uint8_t Width) {
  return PadRightT(S, Width, true);
}
UnicodeString PadRight(const UnicodeString& S, uint8_t Width) {
  return PadRightT(S, Width, false);
}
UnicodeString PadLeft(const UnicodeString& S, uint16_t Width) {
  return PadLeftT(S, Width);
}
AnsiString PadLeftAnsi(const AnsiString& S, uint16_t Width) {
  return PadLeftT(S, Width);
}

UnicodeString StringOfCharW(char16_t C, int Count) {
  // The test comes before the cast, because a negative count converted to size_t would ask for an
  // enormous string.
  return Count > 0 ? UnicodeString(static_cast<size_t>(Count), C) : UnicodeString();
}
AnsiString StringOfCharAnsi(char C, int Count) {
  return Count > 0 ? AnsiString(static_cast<size_t>(Count), C) : AnsiString();
}
AnsiString BlankStringAnsi(int Count) {
  return StringOfCharAnsi(' ', Count);
}

UnicodeString BlanksToZeros(const UnicodeString& S) {
  return CharReplaceT(S, ' ', '0');
}
AnsiString BlanksToZerosAnsi(const AnsiString& S) {
  return CharReplaceT(S, ' ', '0');
}
UnicodeString RemoveBlanks(const UnicodeString& S) {
  return RemoveBlanksT(S);
}
AnsiString RemoveBlanksAnsi(const AnsiString& S) {
  return RemoveBlanksT(S);
}

UnicodeString IntToStrWidth(int32_t Value, uint16_t Width) {
  // The sign counts towards the width: -7 at width 4 gives two blanks and "-7".
  return PadLeftT(IntToStr(Value), Width);
}
UnicodeString IntToStrWidth2(int32_t Value, uint16_t Width) {
  return IntToStrWidth(Value, Width);
}
AnsiString IntToStrWidthAnsi(int32_t Value, uint16_t Width) {
  return PadLeftT(IntToStrAnsi(Value), Width);
}
UnicodeString Int64ToStrWidth(int64_t Value, uint16_t Width) {
  return PadLeftT(IntToStr(Value), Width);
}
AnsiString Int64ToStrWidthAnsi(int64_t Value, uint16_t Width) {
  return PadLeftT(IntToStrAnsi(Value), Width);
}
UnicodeString WordToStrWidth(uint16_t Value, uint16_t Width) {
  return PadLeftT(IntToStr(Value), Width);
}
UnicodeString WordToStrWidth2(uint16_t Value, uint16_t Width) {
  return WordToStrWidth(Value, Width);
}

int CountQuestionMarks(const UnicodeString& S) {
  return CountCharT(S, '?');
}
int CountQuestionMarksAnsi(const AnsiString& S) {
  return CountCharT(S, '?');
}

int32_t ByteSumAnsi(const AnsiString& S) {
  // The unsigned char cast below makes byte 0xE9 add 233; where char is signed it would otherwise
  // subtract 23.
  uint32_t sum = 0; // wraps like the 32-bit sum it stands for
  for (char c : S)
    sum += static_cast<unsigned char>(c);
  return static_cast<int32_t>(sum);
}

// ===========================================================================
// Booleans and yes texts

const UnicodeString JaNeinTexts[2] = {u"Nein", u"Ja"};

UnicodeString BoolToYN(bool Value) {
  return Value ? u"Y" : u"N";
}
UnicodeString BoolToYN3(bool Value) {
  return BoolToYN(Value);
}
AnsiString BoolToYN2(bool Value) {
  return Value ? "Y" : "N";
}
UnicodeString BoolToJaNein(bool Value) {
  // The array is indexed by the truth value, so the text for false must stay first.
  return JaNeinTexts[Value ? 1 : 0];
}

namespace {
inline bool IsYesChar(char16_t C) {
  return C == u'1' || C == u'J' || C == u'Y' || C == u'j' || C == u'y';
}
} // namespace

bool IsYesText(const UnicodeString& S) {
  // The first character alone decides: "yes" and "Yellow" both count, a text with a leading blank
  // does not. An empty text is read as a blank and means no.
  return IsYesChar(FirstCharOrBlank(S));
}
bool IsYesTextAnsi(const AnsiString& S) {
  return IsYesChar(static_cast<unsigned char>(FirstCharOrBlankAnsi(S)));
}
char16_t FirstCharOrBlank(const UnicodeString& S) {
  return S.empty() ? u' ' : S[0];
}
char FirstCharOrBlankAnsi(const AnsiString& S) {
  return S.empty() ? ' ' : S[0];
}

// ===========================================================================
// Numbers with decimals

namespace {
// Fixed notation with "." as the decimal point, right-aligned in Width.
AnsiString FixedText(double X, uint16_t Width, uint16_t Decimals) {
  // The first call writes nothing and returns the length needed. A double in fixed notation can
  // run to more than 300 digits, so a small fixed buffer would not do.
  const int n =
      std::snprintf(nullptr, 0, "%*.*f", static_cast<int>(Width), static_cast<int>(Decimals), X);
  if (n <= 0) return AnsiString();
  // One more place for the terminating zero that snprintf writes; the resize below takes it off
  // again.
  AnsiString r(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(r.data(), r.size(), "%*.*f", static_cast<int>(Width), static_cast<int>(Decimals),
                X);
  r.resize(static_cast<size_t>(n));
  return r;
}

UnicodeString LocalisedDecimal(const AnsiString& Fixed) {
  // One character is swapped for one, so the width set by FixedText is kept.
  UnicodeString r(Fixed.begin(), Fixed.end());
  const char16_t sep = FormatSettings.DecimalSeparator;
  if (sep != u'.')
    for (auto& c : r)
      if (c == u'.') c = sep;
  return r;
}
} // namespace

UnicodeString FloatToStrFixed(double X, uint16_t Width, uint16_t Decimals) {
  return LocalisedDecimal(FixedText(X, Width, Decimals));
}
UnicodeString FloatToStrFixed2(double X, uint16_t Width, uint16_t Decimals) {
  return FloatToStrFixed(X, Width, Decimals);
}
UnicodeString FloatToStrFixed3(double X, uint16_t Width, uint16_t Decimals) {
  return FloatToStrFixed(X, Width, Decimals);
}
UnicodeString FloatToStrFixed4(double X, uint16_t Width, uint16_t Decimals) {
  return FloatToStrFixed(X, Width, Decimals);
}
AnsiString FloatToStrFixedAnsi(double X, uint16_t Width, uint16_t Decimals) {
  return UTF8Encode(FloatToStrFixed(X, Width, Decimals));
}

// Shows X in thousandths, with the separator in place of the decimal point: 1234.567 with 3
// decimals and "." as separator gives "1.234.567". Below 1 there is no whole part to show, so X is
// multiplied by 1000 and loses three decimals: 0.5 gives "500". Separators between the digits are
// added after the padding, so the text can exceed Width.
UnicodeString FloatToStrGrouped(double X, uint16_t Width, uint16_t Decimals) {
  if (X < 1)
    return FloatToStrFixed(X * 1000, Width, static_cast<uint16_t>(Decimals > 3 ? Decimals - 3 : 0));
  const AnsiString fixed = FixedText(X, Width, Decimals);
  const char16_t sep = FormatSettings.ThousandSeparator;
  // The decimal point falls on a thousands boundary: it becomes a separator,
  // and the digits to its left are grouped by three.
  size_t point = fixed.find('.');
  if (point == AnsiString::npos) point = fixed.size();
  UnicodeString left;
  int digits = 0;
  // Runs from the decimal point to the left and collects the characters backwards; the reverse
  // below restores their order.
  for (size_t i = point; i-- > 0;) {
    const char c = fixed[i];
    if (c >= '0' && c <= '9') {
      // Set just before a further digit, so "123" gets no leading separator and "1234" gets one.
      // Blanks and a sign are copied without counting as digits.
      if (digits > 0 && digits % 3 == 0) left.push_back(sep);
      ++digits;
    }
    left.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  }
  std::reverse(left.begin(), left.end());
  UnicodeString r = left;
  if (point < fixed.size()) {
    r.push_back(sep);
    for (size_t i = point + 1; i < fixed.size(); ++i)
      r.push_back(static_cast<char16_t>(static_cast<unsigned char>(fixed[i])));
  }
  return r;
}

// ===========================================================================
// Tokens

UnicodeString FetchWord(UnicodeString& S) {
  // The blank is removed along with the word, but further blanks are not skipped: a text starting
  // with a blank gives an empty word. Without a blank the whole text is the word and S becomes
  // empty, which ends a caller's loop.
  const size_t p = S.find(u' ');
  UnicodeString token;
  if (p == UnicodeString::npos) {
    token.swap(S);
    return token;
  }
  token = S.substr(0, p);
  S.erase(0, p + 1);
  return token;
}

UnicodeString SplitFirstToken(UnicodeString& S, char16_t Separator, bool Trim) {
  // The parameter Trim hides the function of that name, hence the leading colons. Trimming affects
  // S and not the token: "a ; b" split at ";" gives "a" with its blank, and leaves "b".
  if (Trim) S = ::Trim(S);
  const size_t p = S.find(Separator);
  UnicodeString token;
  if (p == UnicodeString::npos) {
    token.swap(S);
    return token;
  }
  token = S.substr(0, p);
  S.erase(0, p + 1);
  if (Trim) S = ::Trim(S);
  return token;
}

AnsiString FetchTokenAnsi(AnsiString& S, char Separator) {
  // Blanks are dropped before the token and before the rest, so with a blank as separator a run of
  // them counts as one: "a  b" gives "a" and leaves "b".
  S = TrimLeadingBlanksAnsi(S);
  const size_t p = S.find(Separator);
  AnsiString token;
  if (p == AnsiString::npos) {
    token.swap(S);
    return token;
  }
  token = S.substr(0, p);
  S = TrimLeadingBlanksAnsi(S.substr(p + 1));
  return token;
}

namespace {
// Cuts S at the earliest of six separators. With the set of FetchCodeToken, "foo(bar, 1)" gives
// "foo" and leaves "(bar, 1)". In the next call the bracket stands first and takes no part, so the
// comma ends the token "(bar" and "1)" is left.
template <class Str, class Ch, class TrimFn>
Str FetchTokenMultiT(Str& S, const std::array<Ch, 6>& Seps, bool DoTrim, TrimFn TrimF) {
  if (DoTrim) S = TrimF(S);
  // Stands for no separator found. Since a position must be smaller to win, it is also the limit
  // up to which separators are noticed.
  constexpr size_t none = 2550000;
  size_t best = none;
  size_t winner = 0;
  for (size_t k = 0; k < Seps.size(); ++k) {
    // A zero marks an unused place in the list.
    if (Seps[k] == 0) continue;
    const size_t p = S.find(Seps[k]);
    // Not found, or only as the first character: takes no part.
    if (p == Str::npos || p == 0) continue;
    // When the same character is given twice the earlier place wins, which matters because the
    // fourth place is treated differently below.
    if (p < best) {
      best = p;
      winner = k;
    }
  }
  Str token;
  if (best == none) {
    token.swap(S);
    return token;
  }
  token = S.substr(0, best);
  // The fourth separator stays in front of the rest (an argument list keeps
  // its opening bracket).
  S.erase(0, winner == 3 ? best : best + 1);
  if (DoTrim) S = TrimF(S);
  return token;
}
} // namespace

UnicodeString FetchTokenMulti(UnicodeString& S, char16_t C1, char16_t C2, char16_t C3, char16_t C4,
                              char16_t C5, char16_t C6) {
  return FetchTokenMultiT(S, std::array<char16_t, 6>{C1, C2, C3, C4, C5, C6}, true,
                          [](const UnicodeString& T) { return TrimLeadingBlanks(T); });
}

AnsiString FetchTokenMultiAnsi(AnsiString& S, char C1, char C2, char C3, char C4, char C5, char C6,
                               bool Trim) {
  return FetchTokenMultiT(S, std::array<char, 6>{C1, C2, C3, C4, C5, C6}, Trim,
                          [](const AnsiString& T) { return TrimLeadingBlanksAnsi(T); });
}

UnicodeString FetchCodeToken(UnicodeString& S) {
  // The order matters: the round bracket has to be fourth, the place whose separator stays in the
  // rest.
  return FetchTokenMulti(S, u' ', u';', u',', u'(', u'[', u'{');
}

AnsiString FetchCodeTokenAnsi(AnsiString& S, bool Trim) {
  return FetchTokenMultiAnsi(S, ' ', ';', ',', '(', '[', '{', Trim);
}

AnsiString FirstCodeTokenAnsi(const AnsiString& S) {
  // Fetching shortens its argument, so a copy is used and the caller's text stays whole.
  AnsiString copy = S;
  return FetchCodeTokenAnsi(copy, true);
}

// ===========================================================================
// Dates and times

namespace {
// Adds leading zeros up to Width and does not cut: 5 at width 2 gives "05", a five-digit year
// keeps its digits.
UnicodeString Digits(int Value, int Width) {
  UnicodeString r = IntToStr(Value);
  if (static_cast<int>(r.size()) < Width) r.insert(0, static_cast<size_t>(Width) - r.size(), u'0');
  return r;
}
} // namespace

UnicodeString DateToYMDCompact(TDateTime D) {
  int y, m, d;
  DecodeDate(D, y, m, d);
  // Fixed widths with the year first make these texts sort by date: month 3 and day 7 give "0307"
  // after the year.
  return Digits(y, 4) + Digits(m, 2) + Digits(d, 2);
}

UnicodeString DateToISOText(TDateTime D) {
  int y, m, d;
  DecodeDate(D, y, m, d);
  return Digits(y, 4) + u"-" + Digits(m, 2) + u"-" + Digits(d, 2);
}

UnicodeString TimeToHMSCompact(TDateTime D) {
  int h, n, s, ms;
  DecodeTime(D, h, n, s, ms);
  // The milliseconds are left out, not rounded into the seconds.
  return Digits(h, 2) + Digits(n, 2) + Digits(s, 2);
}

UnicodeString TimeToColonText(TDateTime D) {
  int h, n, s, ms;
  DecodeTime(D, h, n, s, ms);
  return Digits(h, 2) + u":" + Digits(n, 2) + u":" + Digits(s, 2);
}

AnsiString TimeWithMsText() {
  return TimeWithMsText(Now());
}

AnsiString TimeWithMsText(TDateTime Time) {
  int h, n, s, ms;
  DecodeTime(Time, h, n, s, ms);
  return UTF8Encode(FormatDateTime(FormatSettings.LongTimeFormat, Time)) + "." + IntToStrAnsi(ms);
}

// ===========================================================================
// Conversions between UTF-16 and 8-bit storage

UnicodeString AssignString2(const UnicodeString& S) {
  return S;
}
UnicodeString AssignString3(const UnicodeString& S) {
  return S;
}
AnsiString AssignAnsiString(const AnsiString& S) {
  return S;
}
AnsiString AssignAnsi(const AnsiString& S) {
  return S;
}

UTF8String WideToUTF8(const UnicodeString& S) {
  return UTF8Encode(S);
}

AnsiString WideToLatin1(const UnicodeString& S) {
  // One byte for each UTF-16 unit, so the length is kept. What lies above 0xFF is lost, and a
  // character stored as a surrogate pair becomes two question marks.
  AnsiString r(S.size(), '\0');
  for (size_t i = 0; i < S.size(); ++i)
    r[i] = S[i] <= 0xFF ? static_cast<char>(S[i]) : '?';
  return r;
}

UnicodeString Latin1ToWide(const AnsiString& S) {
  // The unsigned char cast below matters where char is signed: byte 0xE9 must become U+00E9, not
  // U+FFE9.
  UnicodeString r(S.size(), u'\0');
  for (size_t i = 0; i < S.size(); ++i)
    r[i] = static_cast<unsigned char>(S[i]);
  return r;
}

UTF8String UTF8EncodeLimited(const UnicodeString& S, int MaxBytes) {
  UTF8String u = UTF8Encode(S);
  // A limit of 0 or less means no limit.
  if (MaxBytes > 0 && u.size() > static_cast<size_t>(MaxBytes)) {
    // Drop whole characters from the end: cut before the lead byte of the
    // first character that does not fit.
    size_t cut = static_cast<size_t>(MaxBytes);
    // u[cut] is the first byte to be dropped; while it is a continuation byte the cut would split
    // a character. "aé" has the bytes 61 C3 A9: with a limit of 2 the cut moves from A9 to C3, and
    // "a" remains.
    while (cut > 0 && (static_cast<unsigned char>(u[cut]) & 0xC0) == 0x80)
      --cut;
    u.resize(cut);
  }
  return u;
}

void UTF8EncodeLimitedVar(const UnicodeString& S, int MaxBytes, UTF8String& Dest) {
  Dest = UTF8EncodeLimited(S, MaxBytes);
}

void UTF8EncodeKeepStored(const UnicodeString& S, const UTF8String& Stored, UTF8String& Dest) {
  // The stored bytes are kept just when they decode to exactly S. Validity is tested first, so
  // that whatever broken bytes decode to cannot pass as a match.
  if (!Stored.empty() && IsValidUTF8(Stored.data(), Stored.size()) && UTF8Decode(Stored) == S)
    Dest = Stored;
  else
    Dest = UTF8Encode(S);
}

AnsiString WideToMarkedAnsi(const UnicodeString& S, int Mode) {
  // The length is given because the text starts with a zero byte, at which a plain literal would
  // end.
  static const AnsiString marker("\0\1", 2);
  // Mode 2 marks every text, even one that would fit Latin-1. In other modes Latin-1 is preferred,
  // then UTF-8, marked when Mode is positive and the bytes exceed it. DecodeMarkedAnsi recognises
  // the marker; unmarked UTF-8 it reads as Latin-1, so the reader has to know of it by other
  // means.
  if (Mode == 2) return marker + UTF8Encode(S);
  bool latin1 = true;
  for (char16_t c : S)
    if (c > 0xFF) {
      latin1 = false;
      break;
    }
  if (latin1) return WideToLatin1(S);
  UTF8String u = UTF8Encode(S);
  if (Mode > 0 && u.size() > static_cast<size_t>(Mode)) return marker + u;
  return u;
}

namespace {
// Joins byte pairs, low byte first: 41 00 gives "A". An odd last byte is ignored. From must not
// exceed the size, or the unsigned subtraction would wrap.
UnicodeString UTF16LE(const AnsiString& S, size_t From) {
  const size_t n = (S.size() - From) / 2;
  UnicodeString r(n, u'\0');
  for (size_t i = 0; i < n; ++i)
    r[i] = static_cast<char16_t>(static_cast<unsigned char>(S[From + 2 * i]) |
                                 (static_cast<unsigned char>(S[From + 2 * i + 1]) << 8));
  return r;
}
} // namespace

UnicodeString DecodeMarkedAnsi(const AnsiString& S) {
  // A leading zero byte announces another form than Latin-1. Two zeros are a marker before UTF-16,
  // zero and one a marker before UTF-8. With any other second byte there is no marker and the pair
  // is itself the first unit: 00 04 is U+0400.
  if (S.size() >= 2 && S[0] == '\0') {
    if (S[1] == '\0') return UTF16LE(S, 2);
    if (S[1] == '\1') return UTF8ToWide(S.substr(2));
    return UTF16LE(S, 0);
  }
  return Latin1ToWide(S);
}

UnicodeString DecodeUTF8OrAnsi(const AnsiString& S, bool IsUTF8) {
  return IsUTF8 ? UTF8ToWide(S) : DecodeMarkedAnsi(S);
}

// ===========================================================================
// Tests

bool StartsWithW(const UnicodeString& S, const UnicodeString& Prefix) {
  // Compares with case; an empty prefix fits every text.
  return S.size() >= Prefix.size() && S.compare(0, Prefix.size(), Prefix) == 0;
}

bool StartsWithAnsi(const AnsiString& S, const AnsiString& Prefix) {
  return S.size() >= Prefix.size() && S.compare(0, Prefix.size(), Prefix) == 0;
}

bool ContainsAnyOf(const UnicodeString& S, const std::vector<UnicodeString>& List) {
  // The text is upper-cased once for the whole list. Empty entries are passed over, since an empty
  // text is found in everything and would make the answer true.
  const UnicodeString up = UpperCase(S);
  for (const auto& e : List)
    if (!e.empty() && up.find(UpperCase(e)) != UnicodeString::npos) return true;
  return false;
}

bool ContainsAnyOfAnsi(const AnsiString& S, const std::vector<AnsiString>& List) {
  // Here case is ignored for ASCII letters alone; other bytes must match exactly.
  const AnsiString up = UpperCaseAnsiASCII(S);
  for (const auto& e : List)
    if (!e.empty() && up.find(UpperCaseAnsiASCII(e)) != AnsiString::npos) return true;
  return false;
}
