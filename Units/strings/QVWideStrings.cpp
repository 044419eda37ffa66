/*
 * Upper-cases, decodes, normalises and compares UTF-16 text through ICU, and keeps a
 * case-sensitivity flag for each thread. The locale comparisons end in CompareTextLocaleN or
 * CompareStrLocaleN, which share one collator opened at first use; the text variant folds case
 * beforehand. CompareStrLocaleAnsi decodes both sides, goes the same way and falls back on the
 * bytes for a tie. A missing collator, a failed folding or a missing NFC instance raises EOSError,
 * while a failed normalisation hands the text back unchanged.
 */
#include "QVWideStrings.h"

#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstring>
#include <mutex>

std::atomic<bool> AvoidUnicodeNormalization{false};

namespace {

thread_local bool tCaseSensitiveMode = false;

[[noreturn]] void RaiseICUError(const char* What, UErrorCode Code) {
  throw EOSError(std::string(What) + ": " + u_errorName(Code));
}

// One collator for the whole program; ICU allows concurrent comparisons on a
// collator that nobody changes. Root collation, tertiary strength: accents
// and case count, as the locale comparison of names expects.
const UCollator* Collator() {
  static UCollator* coll = nullptr;
  // Static like the collator: the opening runs once, so its failure must stay readable for later
  // calls, which then raise the same error.
  static UErrorCode openStatus = U_ZERO_ERROR;
  static std::once_flag once;
  std::call_once(once, [] {
    coll = ucol_open("", &openStatus);
    if (U_SUCCESS(openStatus)) ucol_setStrength(coll, UCOL_TERTIARY);
  });
  if (U_FAILURE(openStatus) || coll == nullptr) RaiseICUError("Collator not available", openStatus);
  return coll;
}

const UNormalizer2* NFC() {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* n = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) RaiseICUError("NFC normaliser not available", status);
  return n;
}

inline int Sign(int32_t V) {
  return V < 0 ? -1 : (V > 0 ? 1 : 0);
}

int CollResult(UCollationResult R) {
  return R == UCOL_LESS ? -1 : (R == UCOL_GREATER ? 1 : 0);
}

// Full case folding into Buf when it fits, else into Heap.
const UChar* Fold(const UChar* S, int32_t Len, UChar* Buf, int32_t BufCap, std::u16string& Heap,
                  int32_t& OutLen) {
  UErrorCode status = U_ZERO_ERROR;
  OutLen = u_strFoldCase(Buf, BufCap, S, Len, U_FOLD_CASE_DEFAULT, &status);
  // A text that fills Buf exactly succeeds without a terminating NUL; callers go by OutLen, so
  // none is needed.
  if (U_SUCCESS(status) && OutLen <= BufCap) return Buf;
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
    RaiseICUError("Case folding failed", status);
  // On overflow ICU has returned the length it needs: 70 units against a capacity of 64 make Heap
  // 70 long for the second pass. The returned pointer then leads into Heap, which must outlive its
  // use.
  Heap.resize(static_cast<size_t>(OutLen));
  status = U_ZERO_ERROR;
  OutLen = u_strFoldCase(reinterpret_cast<UChar*>(Heap.data()), OutLen, S, Len, U_FOLD_CASE_DEFAULT,
                         &status);
  if (U_FAILURE(status)) RaiseICUError("Case folding failed", status);
  return reinterpret_cast<const UChar*>(Heap.data());
}

// The collator itself tells case apart, so case is folded away before it sees the texts. Accents
// survive the folding: "É" equals "é", but "e" and "é" still differ.
int CompareTextLocaleN(const char16_t* A, size_t LenA, const char16_t* B, size_t LenB) {
  const UCollator* coll = Collator();
  UChar bufA[64], bufB[64];
  std::u16string heapA, heapB;
  int32_t fa = 0, fb = 0;
  const UChar* pa =
      Fold(reinterpret_cast<const UChar*>(A), static_cast<int32_t>(LenA), bufA, 64, heapA, fa);
  const UChar* pb =
      Fold(reinterpret_cast<const UChar*>(B), static_cast<int32_t>(LenB), bufB, 64, heapB, fb);
  return CollResult(ucol_strcoll(coll, pa, fa, pb, fb));
}

int CompareStrLocaleN(const char16_t* A, size_t LenA, const char16_t* B, size_t LenB) {
  return CollResult(ucol_strcoll(Collator(), reinterpret_cast<const UChar*>(A),
                                 static_cast<int32_t>(LenA), reinterpret_cast<const UChar*>(B),
                                 static_cast<int32_t>(LenB)));
}

} // namespace

bool GetCaseSensitiveMode() {
  return tCaseSensitiveMode;
}
void SetCaseSensitiveMode(bool Value) {
  tCaseSensitiveMode = Value;
}

UnicodeString UpperCaseW(const UnicodeString& S) {
  UnicodeString r;
  r.reserve(S.size());
  size_t i = 0;
  const size_t n = S.size();
  while (i < n) {
    char16_t c = S[i];
    if (c < 128) {
      r.push_back(c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c);
      ++i;
      continue;
    }
    UChar32 cp = c;
    size_t len = 1;
    if (U16_IS_LEAD(c) && i + 1 < n && U16_IS_TRAIL(S[i + 1])) {
      cp = U16_GET_SUPPLEMENTARY(c, S[i + 1]);
      len = 2;
    }
    // An unpaired surrogate arrives here as a code point of its own and is kept. "ß" stays too,
    // since its upper-case form "SS" is no single-character mapping.
    UChar32 up = u_toupper(cp);
    // Simple mappings keep the plane, so the length stays the same.
    if (U16_LENGTH(up) != static_cast<int>(len)) up = cp;
    if (len == 1) {
      r.push_back(static_cast<char16_t>(up));
    } else {
      r.push_back(static_cast<char16_t>(U16_LEAD(up)));
      r.push_back(static_cast<char16_t>(U16_TRAIL(up)));
    }
    i += len;
  }
  return r;
}

UnicodeString UTF8ToWide(const AnsiString& S) {
  if (S.empty()) return UnicodeString();
  return UTF8DecodeLenient(S);
}

UnicodeString NormalizeUnicodeNFC(const UnicodeString& S) {
  if (AvoidUnicodeNormalization.load(std::memory_order_relaxed) || S.empty()) return S;
  // Below U+0300 nothing composes or decomposes: the common case needs no ICU.
  bool low = true;
  for (char16_t c : S)
    if (c >= 0x300) {
      low = false;
      break;
    }
  if (low) return S;
  const UNormalizer2* nfc = NFC();
  UErrorCode status = U_ZERO_ERROR;
  const UChar* src = reinterpret_cast<const UChar*>(S.data());
  const int32_t len = static_cast<int32_t>(S.size());
  if (unorm2_quickCheck(nfc, src, len, &status) == UNORM_YES && U_SUCCESS(status)) return S;
  // The result buffer is as long as the text: a form C that would be longer
  // leaves the text as it is.
  UnicodeString out(S.size(), u'\0');
  status = U_ZERO_ERROR;
  // "e" followed by U+0301 has length 2 and comes back as the single U+00E9, so n is 1 and the
  // buffer is cut to it below.
  int32_t n = unorm2_normalize(nfc, src, len, reinterpret_cast<UChar*>(out.data()), len, &status);
  if (U_FAILURE(status) || n <= 0 || n > len) return S;
  out.resize(static_cast<size_t>(n));
  return out;
}

size_t StrLenW(const char16_t* P) {
  if (P == nullptr) return 0;
  size_t n = 0;
  while (P[n] != 0)
    ++n;
  return n;
}

int CompareTextLocale(const UnicodeString& A, const UnicodeString& B) {
  return CompareTextLocaleN(A.data(), A.size(), B.data(), B.size());
}

int CompareStrLocale(const UnicodeString& A, const UnicodeString& B) {
  return CompareStrLocaleN(A.data(), A.size(), B.data(), B.size());
}

int CompareTextLocale(const char16_t* A, const char16_t* B) {
  static const char16_t empty[1] = {0};
  // A null pointer compares as the empty text, so null and "" are equal and both sort before other
  // texts.
  if (A == nullptr) A = empty;
  if (B == nullptr) B = empty;
  return CompareTextLocaleN(A, StrLenW(A), B, StrLenW(B));
}

int CompareStrLocale(const char16_t* A, const char16_t* B) {
  static const char16_t empty[1] = {0};
  if (A == nullptr) A = empty;
  if (B == nullptr) B = empty;
  return CompareStrLocaleN(A, StrLenW(A), B, StrLenW(B));
}

int CompareStrLocaleAnsi(const AnsiString& A, const AnsiString& B) {
  // 8-bit texts are UTF-8 here (the system code page of Linux).
  const UnicodeString wa = UTF8DecodeLenient(A);
  const UnicodeString wb = UTF8DecodeLenient(B);
  // Different bytes can tie here, for instance two different invalid bytes that both decode to
  // U+FFFD. The bytes then decide, and after an equal common part the shorter text comes first, so
  // 0 means identical bytes.
  int r = CompareStrLocale(wa, wb);
  if (r != 0) return r;
  const size_t n = std::min(A.size(), B.size());
  int c = n ? std::memcmp(A.data(), B.data(), n) : 0;
  if (c != 0) return Sign(c);
  return A.size() < B.size() ? -1 : (A.size() > B.size() ? 1 : 0);
}
