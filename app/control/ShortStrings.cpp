#include "ShortStrings.h"

thread_local uint8_t LastShortStrPos = 0;

namespace {
AnsiString Short(const AnsiString& S) {
  return S.size() > ShortStrCapacity ? S.substr(0, ShortStrCapacity) : S;
}
char Upper(char C) {
  return C >= 'a' && C <= 'z' ? char(C - 32) : C;
}
char Lower(char C) {
  return C >= 'A' && C <= 'Z' ? char(C + 32) : C;
}
} // namespace

AnsiString ShortStrUpperCase(const AnsiString& S) {
  return UpperCaseAnsi(Short(S));
}

uint8_t ShortStrPos(const AnsiString& Sub, const AnsiString& S) {
  const AnsiString s = Short(S);
  const size_t at = s.find(Short(Sub));
  LastShortStrPos = at == AnsiString::npos ? 0 : uint8_t(at + 1);
  return LastShortStrPos;
}

char ShortStrFirstChar(const AnsiString& S) {
  return S.empty() ? ' ' : S[0];
}

bool ShortStrToBool(const AnsiString& S) {
  const char c = Upper(ShortStrFirstChar(S));
  return c == '1' || c == 'J' || c == 'Y';
}

bool ShortStrReplace(AnsiString& S, const AnsiString& Find, const AnsiString& Replacement,
                     bool FirstOnly, size_t Capacity) {
  const AnsiString UFind = ShortStrUpperCase(Find);
  const bool Safe = ShortStrPos(UFind, ShortStrUpperCase(Replacement)) == 0;
  AnsiString UpperFirst = Replacement, LowerFirst = Replacement;
  if (!Replacement.empty()) {
    UpperFirst[0] = Upper(UpperFirst[0]);
    LowerFirst[0] = Lower(LowerFirst[0]);
  }
  bool Result = false;
  // Each round removes one match; Safe rounds cannot find their own insert,
  // and S never grows beyond Capacity, so the rounds are bounded.
  for (size_t round = 0; round <= Capacity + 1; ++round) {
    const uint8_t at = ShortStrPos(UFind, ShortStrUpperCase(S));
    if (at == 0) break;
    const size_t i = at - 1;
    const char c = i < S.size() ? S[i] : ' ';
    const AnsiString& Insert =
        c >= 'A' && c <= 'Z' ? UpperFirst : (c >= 'a' && c <= 'z' ? LowerFirst : Replacement);
    S.erase(i, Find.size());
    S.insert(i, Insert);
    if (S.size() > Capacity) S.resize(Capacity);
    Result = true;
    if (!Safe || FirstOnly || Find.empty()) break;
  }
  return Result;
}

AnsiString ShortStrReplaced(const AnsiString& S, const AnsiString& Find,
                            const AnsiString& Replacement) {
  AnsiString R = Short(S);
  ShortStrReplace(R, Find, Replacement, false);
  return R;
}
