// The text and time helpers of the cloud base: percent-encoding, the parts
// of a URL, parameter texts, lenient numbers and the services' time forms.
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "Classes.h"
#include "CloudBase.h"
#include "DateUtils.h"
#include "TextFiles.h"

namespace {

// Uppercase digits indexed by a value from 0 to 15, shared by AppendHex and HTTPEncode so that
// their escapes have the same case.
const char* const kTextHex = "0123456789ABCDEF";

// Fixed ASCII ranges keep the locale out of it: bytes from 0x80 up, as in any multi-byte UTF-8
// sequence, are refused and so get escaped by the encoders.
bool AsciiLetterOrDigit(uint8_t C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9');
}

// Takes one UTF-8 byte, not a character: "é" is C3 A9 and needs two calls, giving "%C3%A9".
void AppendHex(UnicodeString& R, uint8_t B) {
  R += u'%';
  R += static_cast<char16_t>(kTextHex[B >> 4]);
  R += static_cast<char16_t>(kTextHex[B & 15]);
}

// The text after "://" without a user part ending with "@" before the
// first "/".
UnicodeString WithoutSchemeAndUser(const UnicodeString& Url) {
  UnicodeString S = Url;
  const size_t P = S.find(u"://");
  if (P != UnicodeString::npos) S = S.substr(P + 3);
  const size_t Slash = S.find(u'/');
  // Without a slash, Slash is npos and the whole text is searched. An "@" further on belongs to
  // the path and stays.
  const size_t At = S.substr(0, Slash).rfind(u'@');
  if (At != UnicodeString::npos) S = S.substr(At + 1);
  return S;
}

// Letters give 10 to 15 even for a decimal text, so callers must also compare the result with
// their base.
int HexDigit(char16_t C) {
  if (C >= u'0' && C <= u'9') return C - u'0';
  if (C >= u'a' && C <= u'f') return C - u'a' + 10;
  if (C >= u'A' && C <= u'F') return C - u'A' + 10;
  return -1;
}

// The integer of the piece of S at 1-based positions [From, To]; 0 when it
// is empty or not a whole number.
int Piece(const UnicodeString& S, size_t From, size_t To) {
  // Needed before substr, which throws when it starts past the end. A text that ends before To is
  // merely cut short: "2015-1" read at 6 to 7 gives 1.
  if (S.size() < From) return 0;
  const UnicodeString P = S.substr(From - 1, To - From + 1);
  int64_t V = 0;
  return TryStrToInt64(P, V) && V >= INT32_MIN && V <= INT32_MAX ? static_cast<int>(V) : 0;
}

// Only writes the message; the caller itself must return the current time that the text promises.
void LogUnparsable(const UnicodeString& What, const UnicodeString& S, const UnicodeString& Why) {
  const UnicodeString Line =
      u"Unable to parse " + What + u": " + S + u" (" + Why + u"), using current time instead";
  ThreadLogLine(Line);
  if (EnsureThreadProtocolLog()) ThreadProtocolLog().Writeln(Line);
}

// Seconds east of UTC of the local zone at the local wall time T (a day
// number), daylight saving included.
long LocalOffsetSecondsAt(TDateTime T) {
  int Y, Mo, D, H, Mi, Se, Ms;
  DecodeDateTime(T, Y, Mo, D, H, Mi, Se, Ms);
  std::tm Tm{};
  Tm.tm_year = Y - 1900;
  Tm.tm_mon = Mo - 1;
  Tm.tm_mday = D;
  Tm.tm_hour = H;
  Tm.tm_min = Mi;
  Tm.tm_sec = Se;
  // A negative value makes mktime work out whether daylight saving applies; 0 would declare
  // standard time and give a wrong offset in summer.
  Tm.tm_isdst = -1;
  if (std::mktime(&Tm) == static_cast<std::time_t>(-1)) return 0;
  return Tm.tm_gmtoff;
}

UnicodeString Two(int V) {
  char B[8];
  std::snprintf(B, sizeof(B), "%02d", V);
  return UTF8Decode(B);
}

} // namespace

// FileTime counts 100 ns steps since 1601 in UTC; 11644473600 is the number of seconds from there
// to 1970. Fractions of a second are dropped.
TCloudUTCParts CloudUTCOfFileTime(int64_t FileTime) {
  const int64_t Secs = FileTime / 10000000 - 11644473600LL;
  // Division in C++ rounds toward zero, but days before 1970 must round down. Secs = -1 gives day
  // -1 and Rem 86399, which is 23:59:59 on 31 December 1969.
  const int64_t Days = Secs >= 0 ? Secs / 86400 : (Secs - 86399) / 86400;
  const int64_t Rem = Secs - Days * 86400;
  // Civil date of a day count since 1970 (proleptic Gregorian).
  const int64_t Z = Days + 719468;
  // Z counts days from 1 March of year 0, so a leap day comes last in its year. An era is 400
  // years, always 146097 days. Day 0 of 1970 gives Z = 719468, Era = 4 and Doe = 135080.
  const int64_t Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  const int64_t Doe = Z - Era * 146097;
  // The leap days are taken out before dividing by 365. For Doe = 135080 this is (135080 - 92 + 3
  // - 0) / 365 = 369, so Y starts as 1969.
  const int64_t Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
  int64_t Y = Yoe + Era * 400;
  const int64_t Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
  // Months are numbered from March = 0. Doy = 306 gives Mp = 10, then D = 306 - 306 + 1 = 1 and M
  // = 1.
  const int64_t Mp = (5 * Doy + 2) / 153;
  const int64_t D = Doy - (153 * Mp + 2) / 5 + 1;
  const int64_t M = Mp < 10 ? Mp + 3 : Mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year:
  // 1969 becomes 1970 in the example.
  if (M <= 2) ++Y;
  return {Y, M, D, Rem / 3600, Rem / 60 % 60, Rem % 60};
}

// Escapes byte by byte over the UTF-8 form; "=" passes, while "/", "&" and "%" are escaped, so
// text that is already encoded would be encoded twice. With JustEscapeSingleQuotes a quote becomes
// an encoded backslash followed by the bare quote.
UnicodeString TCloudBase::URLEncode(const UnicodeString& Url, bool JustEscapeSingleQuotes,
                                    bool EscapeTildes) {
  UnicodeString R;
  for (const char C : UTF8Encode(Url)) {
    const uint8_t B = static_cast<uint8_t>(C);
    if (AsciiLetterOrDigit(B) || B == '-' || B == '.' || B == '_' || B == '=')
      R += static_cast<char16_t>(B);
    else if (B == '\'')
      R += JustEscapeSingleQuotes ? UnicodeString(u"%5C'") : UnicodeString(u"%27");
    else if (B == '~' && !EscapeTildes)
      R += u'~';
    else
      AppendHex(R, B);
  }
  return R;
}

// Differs from URLEncode in that "/" stays as the separator of path parts, "=" becomes "%3D" and a
// tilde always stays.
UnicodeString TCloudBase::URLEncodePath(const UnicodeString& Url) {
  UnicodeString R;
  for (const char C : UTF8Encode(Url)) {
    const uint8_t B = static_cast<uint8_t>(C);
    if (AsciiLetterOrDigit(B) || B == '-' || B == '.' || B == '/' || B == '_' || B == '~')
      R += static_cast<char16_t>(B);
    else
      AppendHex(R, B);
  }
  return R;
}

UnicodeString TCloudBase::URLEncodeRFC3986(const UnicodeString& URL) {
  return URLEncode(URL, false, false);
}

// Works on the bytes as given, without conversion. A space becomes "+" and a real plus "%2B", so
// the two remain distinct.
AnsiString TCloudBase::HTTPEncode(const AnsiString& AStr) {
  AnsiString R;
  for (const char C : AStr) {
    const uint8_t B = static_cast<uint8_t>(C);
    if (AsciiLetterOrDigit(B) || std::string("!$'()*-.@_").find(C) != std::string::npos) {
      R += C;
    } else if (B == ' ') {
      R += '+';
    } else {
      R += '%';
      R += kTextHex[B >> 4];
      R += kTextHex[B & 15];
    }
  }
  return R;
}

// Touches spaces alone, so escapes already in the URL are not encoded again.
UnicodeString TCloudBase::SpaceEncode(const UnicodeString& Url) {
  UnicodeString R;
  for (const char16_t C : Url)
    if (C == u' ')
      R += u"%20";
    else
      R += C;
  return R;
}

UnicodeString TCloudBase::ExtractServer(const UnicodeString& url) {
  const UnicodeString S = WithoutSchemeAndUser(url);
  return S.substr(0, S.find(u'/'));
}

// The result keeps its leading slash. Text without a slash comes back whole, less scheme and user
// part.
UnicodeString TCloudBase::RemoveServer(const UnicodeString& url) {
  const UnicodeString S = WithoutSchemeAndUser(url);
  const size_t P = S.find(u'/');
  return P == UnicodeString::npos ? S : S.substr(P);
}

// Empty text stays empty, so a missing path does not turn into a lone backslash.
UnicodeString TCloudBase::AddBackslash(const UnicodeString& s) {
  if (s.empty() || s.back() == u'\\') return s;
  return s + u"\\";
}

UnicodeString TCloudBase::WithoutTrailingSlashes(UnicodeString Url) {
  while (!Url.empty() && Url.back() == u'/')
    Url.pop_back();
  return Url;
}

// Entries are joined as they stand, so names and values must be encoded before they go into the
// list. A null list gives empty text.
UnicodeString TCloudBase::RequestParamText(const TStringList* ARequestParams) {
  UnicodeString R;
  if (!ARequestParams) return R;
  for (int32_t I = 0; I < ARequestParams->Count(); ++I) {
    if (I > 0) R += u'&';
    R += ARequestParams->Strings(I);
  }
  return R;
}

// Encode applies to the scopes only. Delimiter goes in raw, so a caller building a URL must pass
// it encoded, for example "%20".
UnicodeString TCloudBase::ScopeParamText(const UnicodeString& Delimiter, bool Encode) const {
  UnicodeString R;
  for (int32_t I = 0; I < FScopes->Count(); ++I) {
    if (I > 0) R += Delimiter;
    R += Encode ? URLEncode(FScopes->Strings(I)) : FScopes->Strings(I);
  }
  return R;
}

// Empty pieces are kept: "a,,b" gives three entries, and empty Text gives one empty entry.
// Previous contents of List are lost.
void TCloudBase::SplitAtChar(char16_t Delimiter, const UnicodeString& Text, TStringList* List) {
  CheckError(List != nullptr, "SplitAtChar: no list");
  List->Clear();
  size_t Start = 0;
  for (;;) {
    const size_t P = Text.find(Delimiter, Start);
    if (P == UnicodeString::npos) {
      List->Add(Text.substr(Start));
      return;
    }
    List->Add(Text.substr(Start, P - Start));
    Start = P + 1;
  }
}

UnicodeString TCloudBase::CommaPairValue(const UnicodeString& Text, const UnicodeString& Name) {
  UnicodeString Value;
  size_t From = 0;
  // From may equal the size, which handles the empty piece after a trailing comma; End + 1 then
  // passes the size and ends the loop.
  while (From <= Text.size()) {
    size_t End = Text.find(u',', From);
    if (End == UnicodeString::npos) End = Text.size();
    const UnicodeString Pair = Text.substr(From, End - From);
    From = End + 1;
    const size_t Eq = Pair.find(u'=');
    // The first "=" splits, so "b=x=y" gives "x=y" for "b". Names must match exactly, blanks and
    // case included, and the last match wins. An absent name and an empty value both give empty
    // text.
    if (Eq != UnicodeString::npos && Pair.compare(0, Eq, Name) == 0) Value = Pair.substr(Eq + 1);
  }
  return Value;
}

namespace {
// The sign and base of a number text: leading blanks, "-" or "+", then "$"
// or "0x" for hexadecimal. I ends at the first digit.
struct TNumberStart {
  size_t I = 0;
  bool Neg = false;
  unsigned Base = 10;
  explicit TNumberStart(const UnicodeString& s) {
    while (I < s.size() && s[I] == u' ')
      ++I;
    // The increment steps over either sign, while only "-" sets Neg.
    if (I < s.size() && (s[I] == u'-' || s[I] == u'+')) Neg = s[I++] == u'-';
    if (I < s.size() && s[I] == u'$') {
      Base = 16;
      ++I;
    } else if (I + 1 < s.size() && s[I] == u'0' && (s[I + 1] == u'x' || s[I + 1] == u'X')) {
      Base = 16;
      I += 2;
    }
  }
};
} // namespace

// Strict, unlike StrToInt64T: one stray character, even a trailing blank, makes the result 0.
// "12a" gives 0 here and 12 there.
int32_t TCloudBase::StrToIntT(const UnicodeString& s) {
  TNumberStart N(s);
  size_t I = N.I;
  if (I >= s.size()) return 0;
  int64_t V = 0;
  for (; I < s.size(); ++I) {
    const int D = HexDigit(s[I]);
    if (D < 0 || unsigned(D) >= N.Base) return 0;
    V = V * N.Base + D;
    // Checking after each digit also keeps V small enough that the next multiplication cannot
    // overflow. Decimal allows 2147483648 only with a minus; hexadecimal allows all 32 bits.
    if (V > (N.Base == 16 ? int64_t(UINT32_MAX) : int64_t(INT32_MAX) + (N.Neg ? 1 : 0))) return 0;
  }
  // Unsigned hexadecimal is taken as a bit pattern: "$FFFFFFFF" gives -1.
  if (N.Base == 16 && !N.Neg) return static_cast<int32_t>(static_cast<uint32_t>(V));
  return static_cast<int32_t>(N.Neg ? -V : V);
}

// Stops at the first character that is no digit and keeps what it has read. Values beyond 64 bits
// wrap.
uint64_t TCloudBase::StrToInt64T(const UnicodeString& s) {
  TNumberStart N(s);
  uint64_t V = 0;
  for (size_t I = N.I; I < s.size(); ++I) {
    const int D = HexDigit(s[I]);
    if (D < 0 || static_cast<unsigned>(D) >= N.Base) break;
    V = V * N.Base + static_cast<unsigned>(D);
  }
  // A negative number comes back as its two's complement, so "-1" reads as -1 again once the
  // caller casts to int64_t.
  return N.Neg ? uint64_t(0) - V : V;
}

// ---------------------------------------------------------------------------
// Times

// Both give the Unix time itself: a stamp an hour ahead while daylight
// saving is in effect is refused by services that check it.
UnicodeString TCloudBase::GenerateTimeStampStandard() {
  return IntToStr(static_cast<int32_t>(std::time(nullptr)));
}

UnicodeString TCloudBase::GenerateTimeStampDayLightSavingTime() {
  return GenerateTimeStampStandard();
}

// 25569 is the day number of 1 January 1970 in TDateTime, which counts days; "86400" gives 25570.
TDateTime TCloudBase::EpochToTime(const UnicodeString& s) {
  return static_cast<double>(StrToInt64(s)) / 86400.0 + 25569.0;
}

TDateTime TCloudBase::MSecToTime(int64_t mSec) {
  return static_cast<double>(mSec) / 86400000.0 + 25569.0;
}

// Reads by fixed positions and does not look at the separators. Missing parts take their lowest
// value: "2015-03" is midnight on 1 March 2015.
TDateTime TCloudBase::IsoToDateTimeUTC(const UnicodeString& s) {
  int Year = Piece(s, 1, 4), Month = Piece(s, 6, 7), Day = Piece(s, 9, 10);
  const int Hour = Piece(s, 12, 13), Min = Piece(s, 15, 16), Sec = Piece(s, 18, 19);
  if (Year == 0) Year = 1;
  if (Month == 0) Month = 1;
  if (Day == 0) Day = 1;
  // The zone: after the seconds and any fraction, "Z", "+HH:MM", "+HHMM" or
  // "+HH" (an offset counts whether or not a fraction comes first).
  int OffsetMin = 0;
  // The form up to the seconds is 19 characters long, so the zone can start at index 19 at the
  // earliest. Without an offset the time counts as UTC.
  if (s.size() > 19) {
    size_t P = 19;
    if (s[P] == u'.' || s[P] == u',') {
      ++P;
      while (P < s.size() && s[P] >= u'0' && s[P] <= u'9')
        ++P;
    }
    if (P < s.size() && (s[P] == u'+' || s[P] == u'-')) {
      const bool Neg = s[P] == u'-';
      const UnicodeString Z = s.substr(P + 1);
      int H = -1, M = 0;
      // Gives -1 when a digit is missing or wrong; the offset is then ignored as a whole and the
      // time is taken as UTC.
      auto Digits = [&](size_t At, size_t N) {
        int V = 0;
        for (size_t K = 0; K < N; ++K) {
          if (At + K >= Z.size() || Z[At + K] < u'0' || Z[At + K] > u'9') return -1;
          V = V * 10 + (Z[At + K] - u'0');
        }
        return V;
      };
      H = Digits(0, 2);
      if (Z.size() >= 5 && Z[2] == u':')
        M = Digits(3, 2);
      else if (Z.size() >= 4)
        M = Digits(2, 2);
      if (H >= 0 && M >= 0) OffsetMin = (Neg ? -1 : 1) * (H * 60 + M);
    }
  }
  TDateTime D = 0, T = 0;
  // The hour is tested first, so 24:00 is refused whatever TryEncodeTime would accept.
  if (Hour > 23 || !TryEncodeDate(Year, Month, Day, D) || !TryEncodeTime(Hour, Min, Sec, 0, T)) {
    LogUnparsable(u"Iso Timestamp", s, u"not a valid date and time");
    return NowUTC();
  }
  // Offsets count east of UTC and are therefore subtracted: 18:11:25+05:30 becomes 12:41:25.
  return D + T - OffsetMin / 1440.0;
}

// Time and zone after the tenth character are ignored, so an offset never shifts the day.
TDateTime TCloudBase::IsoToDate(const UnicodeString& s) {
  int Year = Piece(s, 1, 4), Month = Piece(s, 6, 7), Day = Piece(s, 9, 10);
  if (Year == 0) Year = 1;
  if (Month == 0) Month = 1;
  if (Day == 0) Day = 1;
  TDateTime D = 0;
  if (!TryEncodeDate(Year, Month, Day, D)) {
    LogUnparsable(u"Iso Date", s, u"not a valid date");
    return NowUTC();
  }
  return D;
}

TDateTime TCloudBase::LongDateStrToDateTime(const UnicodeString& s) {
  // "Sat Jan 24 18:11:25 +0000 2015": the zone is applied, the result is UTC.
  static const char16_t* const Months[] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                           u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};
  if (s.size() >= 4) {
    UnicodeString R = s.substr(4);
    int Month = 1;
    for (int I = 0; I < 12; ++I)
      if (R.compare(0, 3, Months[I]) == 0) Month = I + 1;
    // The year is read from the end of the whole text, independently of the steps that shorten R.
    const int Year = Piece(s, s.size() >= 4 ? s.size() - 3 : 1, s.size());
    R = R.size() > 4 ? R.substr(4) : UnicodeString();
    // Two characters cover both day lengths: "4 18:11:25" yields "4 ", whose blank must go before
    // the number is read.
    UnicodeString DayText = R.substr(0, 2);
    while (!DayText.empty() && DayText.back() == u' ')
      DayText.pop_back();
    while (!DayText.empty() && DayText.front() == u' ')
      DayText.erase(0, 1);
    const int Day = Piece(DayText, 1, DayText.size());
    const size_t B = R.find(u' ');
    // R now starts at the hour, whatever the length of the day, which makes the fixed positions
    // below valid: sign at index 9, its four digits after it.
    R = B == UnicodeString::npos ? UnicodeString() : R.substr(B + 1);
    const int H = Piece(R, 1, 2), M = Piece(R, 4, 5), S = Piece(R, 7, 8);
    int OffsetMin = 0;
    if (R.size() >= 14 && (R[9] == u'+' || R[9] == u'-')) {
      const int Z = Piece(R, 11, 14);
      // The four digits are read as one number: "+0530" gives 530, so 5 * 60 + 30 = 330 minutes.
      OffsetMin = (R[9] == u'-' ? -1 : 1) * ((Z / 100) * 60 + Z % 100);
    }
    TDateTime D = 0, T = 0;
    if (R.size() >= 8 && R[2] == u':' && R[5] == u':' && H < 24 &&
        TryEncodeDate(Year, Month, Day, D) && TryEncodeTime(H, M, S, 0, T))
      return D + T - OffsetMin / 1440.0;
  }
  LogUnparsable(u"Long Timestamp", s, u"not a valid date and time");
  return NowUTC();
}

// Expects local wall time and writes it unshifted, with the local offset appended. Milliseconds
// are dropped.
UnicodeString TCloudBase::DateTimeToWL(TDateTime dt) {
  int Y, Mo, D, H, Mi, Se, Ms;
  DecodeDateTime(dt, Y, Mo, D, H, Mi, Se, Ms);
  // The zone's offset at that local time, minutes kept (+05:30 stays so).
  const long Off = LocalOffsetSecondsAt(dt);
  // Hours and minutes are split from the absolute value and the sign is written separately: -12600
  // seconds gives "-03:30".
  const long A = Off < 0 ? -Off : Off;
  return IntToStr(Y) + u"-" + Two(Mo) + u"-" + Two(D) + u"T" + Two(H) + u":" + Two(Mi) + u":" +
         Two(Se) + (Off < 0 ? u"-" : u"+") + Two(static_cast<int>(A / 3600)) + u":" +
         Two(static_cast<int>((A % 3600) / 60));
}

// Writes the calendar day of d as midnight UTC without converting from the local zone, so the day
// cannot change.
UnicodeString TCloudBase::DateToWL(TDateTime d) {
  int Y, Mo, D;
  DecodeDate(d, Y, Mo, D);
  return IntToStr(Y) + u"-" + Two(Mo) + u"-" + Two(D) + u"T00:00:00Z";
}

UnicodeString TCloudBase::GetMimeType(const UnicodeString& FileName) {
  // The system's table of media types by extension.
  static std::once_flag Once;
  static std::map<std::string, std::string> Types;
  // The table is read once per process, so later edits to it go unseen. Concurrent first callers
  // wait until it is filled; afterwards it is only read, which needs no lock. If the file cannot
  // be opened, the table stays empty and every name gets the default type.
  std::call_once(Once, [] {
    std::ifstream F("/etc/mime.types");
    std::string Line;
    while (std::getline(F, Line)) {
      if (Line.empty() || Line[0] == '#') continue;
      std::istringstream L(Line);
      std::string Type, Ext;
      L >> Type;
      while (L >> Ext) {
        for (char& C : Ext)
          if (C >= 'A' && C <= 'Z') C = static_cast<char>(C + 32);
        // emplace does not overwrite, so the first type listed for an extension wins.
        Types.emplace(Ext, Type);
      }
    }
  });
  const size_t Dot = FileName.rfind(u'.');
  const size_t Sep = FileName.find_last_of(u"\\/");
  // The dot must come after the last separator: "dir.d/readme" has no extension. Of "a.tar.gz"
  // only "gz" is looked up.
  if (Dot != UnicodeString::npos && (Sep == UnicodeString::npos || Dot > Sep)) {
    std::string Ext = UTF8Encode(FileName.substr(Dot + 1));
    // Lowercased the same way as the table's keys, so "JPG" finds "jpg".
    for (char& C : Ext)
      if (C >= 'A' && C <= 'Z') C = static_cast<char>(C + 32);
    const auto It = Types.find(Ext);
    if (It != Types.end() && !It->second.empty()) return UTF8Decode(It->second);
  }
  return u"application/octet-stream";
}
