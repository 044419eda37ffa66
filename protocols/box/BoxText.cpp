/*
 * Converts between the service's texts and the program's own values: times, refused names, SHA-1
 * digests and digits picked out of a reply. The functions keep no state, and those that return
 * text answer unusable input with an empty string instead of raising, so callers have to test for
 * it.
 */
#include "BoxText.h"

#include <cstdio>
#include <ctime>

#include "CloudBase.h"
#include "IEDproc.h"

TDateTime BoxDateToUTC(const UnicodeString& Text) {
  // 19 characters is the length of a date and time up to the seconds, as in "2012-12-12T10:53:43";
  // anything shorter gives 0 too.
  if (Text.find(u'T') == UnicodeString::npos || Text.size() < 19) return 0;
  return TCloudBase::IsoToDateTimeUTC(Text);
}

AnsiString BoxIsoOfFileTime(int64_t FileTime) {
  constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;
  if (FileTime < kUnixEpochAsFileTime) return AnsiString();
  // The division drops fractions of a second: 15000000 units past 1970 are 1.5 s and give
  // "1970-01-01T00:00:01Z".
  const time_t T = time_t((FileTime - kUnixEpochAsFileTime) / 10000000);
  std::tm U{};
  if (!gmtime_r(&T, &U)) return AnsiString();
  char Buf[32];
  std::snprintf(Buf, sizeof Buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", U.tm_year + 1900, U.tm_mon + 1,
                U.tm_mday, U.tm_hour, U.tm_min, U.tm_sec);
  return Buf;
}

int64_t BoxFileTimeOfDate(TDateTime UTC) {
  // A date-time holds milliseconds at best: rounded to them, a whole
  // second never reads as the one before.
  const double Ms = (double(UTC) + 109205.0) * 86400000.0;
  return int64_t(Ms + (Ms >= 0 ? 0.5 : -0.5)) * 10000;
}

bool BoxNameRefused(const UnicodeString& Name) {
  const UnicodeString U = UpperCase(Name);
  if (U == u"DESKTOP.INI" || U == u"THUMBS.DB" || U == u".DS_STORE") return true;
  if (U.rfind(u"~$", 0) == 0 || U.rfind(u".~", 0) == 0) return true;
  const size_t Dot = U.rfind(u'.');
  // The extension runs from the last dot and includes it, so "a.lnk" is refused but "a.lnk.txt" is
  // not. A ".tmp" name is refused only when it also starts with "~".
  const UnicodeString Ext = Dot == UnicodeString::npos ? UnicodeString() : U.substr(Dot);
  if (U.rfind(u"~", 0) == 0 && Ext == u".TMP") return true;
  return Ext == u".LNK";
}

AnsiString BoxDigestOfSha1Hex(const AnsiString& Hex) {
  if (Hex.size() != 40) return AnsiString();
  unsigned char B[20];
  for (int I = 0; I < 20; ++I) {
    unsigned V = 0;
    for (int J = 0; J < 2; ++J) {
      const char C = Hex[size_t(I * 2 + J)];
      // The first digit ends up in the high half of the byte: "a9" gives 10, then 10 * 16 + 9 =
      // 169.
      V <<= 4;
      if (C >= '0' && C <= '9')
        V |= unsigned(C - '0');
      else if (C >= 'a' && C <= 'f')
        V |= unsigned(C - 'a' + 10);
      else if (C >= 'A' && C <= 'F')
        V |= unsigned(C - 'A' + 10);
      else
        return AnsiString();
    }
    B[I] = static_cast<unsigned char>(V);
  }
  return "sha=" + Base64EncodeBuffer(B, 20);
}

AnsiString BoxDigitsAfter(const AnsiString& Text, const char* Key) {
  // Only the first occurrence of Key counts. With Key "size": (quotes and colon included) and the
  // text "size": 42, the blank is skipped and "42" returned; a quote or minus sign before the
  // digits gives an empty result.
  const size_t K = Text.find(Key);
  if (K == AnsiString::npos) return AnsiString();
  size_t P = K + std::char_traits<char>::length(Key);
  while (P < Text.size() && Text[P] == ' ')
    ++P;
  size_t E = P;
  while (E < Text.size() && Text[E] >= '0' && Text[E] <= '9')
    ++E;
  return Text.substr(P, E - P);
}
