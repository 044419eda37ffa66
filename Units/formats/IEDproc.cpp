#include "IEDproc.h"

#include <algorithm>
#include <cstring>

#include "Base64.h"
#include "Hex.h"
#include "QVAnsiStrings.h"
#include "TextFiles.h"

const AnsiString IEDEntityList = "&quot;&lt;&gt;&apos;&amp;&nbsp;";
const AnsiString Base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const TByteSet IEDTrimSet{9, 10, 13, 32};

namespace {

// blank " # % & ' * + < > @ backslash
const TByteSet URLReservedSet{' ', '"', '#', '%', '&', '\'', '*', '+', '<', '>', '@', '\\'};

const char HexDigits[] = "0123456789ABCDEF";

// Replaces every Entity by C, again and again until none is left. A new
// occurrence can only appear around the character just produced, so the
// search resumes a little before it instead of at the start.
void ReplaceEntityRepeatedly(AnsiString& S, const char* Entity, char C) {
  const size_t Len = std::strlen(Entity);
  size_t From = 0;
  for (;;) {
    const size_t P = S.find(Entity, From, Len);
    if (P == AnsiString::npos) return;
    S.replace(P, Len, 1, C);
    From = P >= Len - 1 ? P - (Len - 1) : 0;
  }
}

// The two characters at P as a hexadecimal number; 32 when they are not two
// hexadecimal digits (also when the text ends before them).
int PercentValue(const AnsiString& S, size_t P) {
  if (P + 2 > S.size()) return 32;
  const int Hi = HexDigitValue(S[P]), Lo = HexDigitValue(S[P + 1]);
  return Hi < 0 || Lo < 0 ? 32 : Hi * 16 + Lo;
}

void AppendUTF8(AnsiString& R, uint32_t CP) {
  if (CP < 0x80) {
    R += static_cast<char>(CP);
  } else if (CP < 0x800) {
    R += static_cast<char>(0xC0 | (CP >> 6));
    R += static_cast<char>(0x80 | (CP & 0x3F));
  } else if (CP < 0x10000) {
    R += static_cast<char>(0xE0 | (CP >> 12));
    R += static_cast<char>(0x80 | ((CP >> 6) & 0x3F));
    R += static_cast<char>(0x80 | (CP & 0x3F));
  } else {
    R += static_cast<char>(0xF0 | (CP >> 18));
    R += static_cast<char>(0x80 | ((CP >> 12) & 0x3F));
    R += static_cast<char>(0x80 | ((CP >> 6) & 0x3F));
    R += static_cast<char>(0x80 | (CP & 0x3F));
  }
}

// Digits of a numeric reference, hexadecimal after "$". True when the text
// has the shape of a number (sign and digits) even if it does not fit.
bool LooksNumeric(const AnsiString& T) {
  size_t i = 0;
  if (i < T.size() && (T[i] == '+' || T[i] == '-')) ++i;
  bool Hex = false;
  if (i < T.size() && T[i] == '$') {
    Hex = true;
    ++i;
  }
  if (i >= T.size()) return false;
  for (; i < T.size(); ++i)
    if (Hex ? HexDigitValue(T[i]) < 0 : (T[i] < '0' || T[i] > '9')) return false;
  return true;
}

// Bytes 0..255 stand for themselves: the XML writer escapes single bytes that
// way and reading them back must give the same bytes. Larger code points
// become their UTF-8 form; what is no character at all becomes U+FFFD, so no
// reference ever yields bytes that are not UTF-8 of their own making.
void AppendNumericReference(AnsiString& R, const AnsiString& Digits) {
  int64_t V = 0;
  if (!TryAnsiStrToInt64(Digits, V)) {
    if (LooksNumeric(Digits))
      AppendUTF8(R, 0xFFFD); // too large for any character
    else
      R += ' ';
    return;
  }
  if (V >= 0 && V <= 255)
    R += static_cast<char>(V);
  else if (V < 0 || V > 0x10FFFF || (V >= 0xD800 && V <= 0xDFFF))
    AppendUTF8(R, 0xFFFD);
  else
    AppendUTF8(R, static_cast<uint32_t>(V));
}

// Character selected by the position (1-based) of a lookup text in the list.
int EntityCharAt(int Pos) {
  switch (Pos) {
  case 1:
    return '"';
  case 7:
    return '<';
  case 11:
    return '>';
  case 15:
    return '\'';
  case 21:
    return '&';
  case 26:
    return ' ';
  default:
    return -1;
  }
}

void LogDecodeException(const std::exception& E) {
  const AnsiString Msg = AnsiString("DecodeHTML EXCEPTION: ") + E.what() + "3";
  if (ProtocolLoggingOn.load() && EnsureThreadProtocolLog()) {
    ThreadProtocolLog().Writeln(Msg);
    ThreadProtocolLog().IOResult();
  }
  if (ThreadRunLogOpen()) {
    ThreadRunLog().Writeln(Msg);
    ThreadRunLog().IOResult();
  }
}

} // namespace

AnsiString TrimCharSetAnsi(const AnsiString& S, const TByteSet& Set) {
  size_t B = 0, E = S.size();
  while (B < E && Set.Contains(static_cast<uint8_t>(S[B])))
    ++B;
  while (E > B && Set.Contains(static_cast<uint8_t>(S[E - 1])))
    --E;
  return S.substr(B, E - B);
}

AnsiString DecodeHTMLEntitiesAnsi(const AnsiString& S, char StopChar) {
  AnsiString T = S;
  ReplaceEntityRepeatedly(T, "&quot;", '"');
  ReplaceEntityRepeatedly(T, "&amp;", '&');
  ReplaceEntityRepeatedly(T, "&lt;", '<');
  ReplaceEntityRepeatedly(T, "&gt;", '>');
  ReplaceEntityRepeatedly(T, "&apos;", '\'');
  ReplaceEntityRepeatedly(T, "&nbsp;", ' ');
  T = TrimCharSetAnsi(T, IEDTrimSet);

  size_t From = 0;
  while (From < T.size()) {
    const size_t P = T.find('%', From);
    if (P == AnsiString::npos) break;
    if (StopChar != 0) {
      const size_t Stop = T.find(StopChar);
      if (Stop != AnsiString::npos && P > Stop) break;
    }
    const int V = PercentValue(T, P + 1);
    if (V == 0) {
      From = P + 1;
      continue;
    }
    T[P] = static_cast<char>(V);
    T.erase(P + 1, 2);
    if (T.size() - (P + 1) < 2) break;
    From = P + 1;
  }
  return T;
}

AnsiString DecodeHTML(const AnsiString& S, bool Trim) {
  AnsiString R;
  try {
    const AnsiString T = Trim ? TrimCharSetAnsi(S, IEDTrimSet) : S;
    const size_t N = T.size();
    R.reserve(N);
    size_t i = 0;
    // Next ";" or blank after the current "&": it only moves forward, which
    // keeps texts full of "&" without terminators linear.
    size_t NextTerm = 0;
    while (i < N) {
      const size_t Amp = T.find('&', i);
      if (Amp == AnsiString::npos || Amp == N - 1) break;
      R.append(T, i, Amp - i);
      // The entity ends at the first ";" or blank, else at the end of the text.
      if (NextTerm <= Amp) {
        NextTerm = T.find_first_of("; ", Amp + 1);
        if (NextTerm == AnsiString::npos) NextTerm = N;
      }
      const size_t Term = NextTerm;
      const size_t End = Term == N ? N : Term + 1;
      if (T[Amp + 1] == '#') {
        AnsiString Digits = T.substr(Amp + 2, Term - (Amp + 2));
        if (!Digits.empty() && (Digits[0] == 'x' || Digits[0] == 'X')) Digits[0] = '$';
        AppendNumericReference(R, Digits);
        i = End;
        continue;
      }
      const size_t Found = Term - Amp > IEDEntityList.size()
                               ? AnsiString::npos
                               : IEDEntityList.find(T.data() + Amp, 0, Term - Amp);
      const int C = Found == AnsiString::npos ? -1 : EntityCharAt(static_cast<int>(Found) + 1);
      if (C < 0) {
        R += '&';
        i = Amp + 1;
        continue;
      }
      R += static_cast<char>(C);
      i = End;
    }
    if (i < N) R.append(T, i, N - i);
  } catch (const std::exception& E) {
    LogDecodeException(E);
  }
  return R;
}

namespace {
// The entity of a character that markup never takes as it stands.
const char* MarkupEntity(char Ch) {
  switch (Ch) {
  case '"':
    return "&quot;";
  case '&':
    return "&amp;";
  case '<':
    return "&lt;";
  case '>':
    return "&gt;";
  default:
    return nullptr;
  }
}
} // namespace

AnsiString EncodeXMLTextAnsi(const AnsiString& S) {
  AnsiString R;
  R.reserve(S.size() + S.size() / 8);
  for (const char Ch : S) {
    const uint8_t B = static_cast<uint8_t>(Ch);
    if (const char* E = MarkupEntity(Ch)) {
      R += E;
    } else if (Ch == '\\' || B >= 160) {
      R += "&#";
      R += std::to_string(B);
      R += ';';
    } else {
      R += Ch;
    }
  }
  return R;
}

AnsiString EscapeHtmlText(const AnsiString& S) {
  AnsiString R;
  R.reserve(S.size());
  for (const char Ch : S)
    if (const char* E = MarkupEntity(Ch))
      R += E;
    else if (Ch == '\'')
      R += "&#39;";
    else
      R += Ch;
  return R;
}

AnsiString URLEncodeAnsi(const AnsiString& S, char StopChar, bool EncodeQuestionMark) {
  TByteSet Reserved = URLReservedSet;
  if (EncodeQuestionMark) Reserved.Include('?');
  AnsiString R;
  R.reserve(S.size());
  for (size_t i = 0; i < S.size(); ++i) {
    const uint8_t B = static_cast<uint8_t>(S[i]);
    if (StopChar != 0 && S[i] == StopChar) {
      R.append(S, i, AnsiString::npos);
      break;
    }
    if (B < 32 || B >= 128 || Reserved.Contains(B)) {
      R += '%';
      R += HexDigits[B >> 4];
      R += HexDigits[B & 15];
    } else {
      R += S[i];
    }
  }
  return R;
}

AnsiString Base64EncodeBuffer(const void* P, int32_t Count) {
  if (P == nullptr || Count <= 0) return AnsiString();
  return Base64Encode(P, static_cast<size_t>(Count));
}

AnsiString Base64EncodeAnsi(const AnsiString& S) {
  if (S.size() > static_cast<size_t>(INT32_MAX))
    throw ERangeError("Base64EncodeAnsi: text too long");
  return Base64EncodeBuffer(S.data(), static_cast<int32_t>(S.size()));
}
