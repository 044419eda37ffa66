#include "QVUtilsDates.h"

#include <cmath>
#include <cstdio>

#include "DateUtils.h"
#include "QVGlobal.h"

namespace {

const char16_t* const DayNames[7] = {u"Montag",  u"Dienstag", u"Mittwoch", u"Donnerstag",
                                     u"Freitag", u"Samstag",  u"Sonntag"};
const char16_t* const GermanMonthNames[12] = {u"Januar",    u"Februar", u"M\u00E4rz", u"April",
                                              u"Mai",       u"Juni",    u"Juli",      u"August",
                                              u"September", u"Oktober", u"November",  u"Dezember"};

// Truncating, as the weekday rule wants: negative before 1899-12-25.
int64_t WeekdayIndex(TDateTime D) {
  return static_cast<int64_t>(std::trunc(D + 5)) % 7;
}

struct TParts {
  int Year, Month, Day, Hour, Min, Sec, MSec;
};

TParts PartsOf(TDateTime D) {
  TParts p{};
  DecodeDateTime(D, p.Year, p.Month, p.Day, p.Hour, p.Min, p.Sec, p.MSec);
  return p;
}

UnicodeString Two(int V) {
  UnicodeString s = IntToStr(V);
  if (s.size() < 2) s.insert(s.begin(), u'0');
  return s;
}

bool IsSecondsSeparator(char16_t C) {
  return C == u' ' || C == u'-' || C == u'.' || C == u':';
}

// ---- The date and time parser ----

[[noreturn]] void NotValid(const UnicodeString& S, const char16_t* What) {
  throw EConvertError(u"'" + S + u"' is not a valid " + What);
}

bool IsDigit(char16_t C) {
  return C >= u'0' && C <= u'9';
}

char16_t LowerAscii(char16_t C) {
  return (C >= u'A' && C <= u'Z') ? static_cast<char16_t>(C + 32) : C;
}

bool SameTextAt(const UnicodeString& S, size_t Pos, const UnicodeString& Word) {
  if (Word.empty() || Pos + Word.size() > S.size()) return false;
  for (size_t i = 0; i < Word.size(); ++i)
    if (LowerAscii(S[Pos + i]) != LowerAscii(Word[i])) return false;
  return true;
}

struct TScanner {
  const UnicodeString& S;
  size_t P = 0;

  void SkipBlanks() {
    while (P < S.size() && S[P] == u' ')
      ++P;
  }
  bool AtEnd() {
    SkipBlanks();
    return P >= S.size();
  }
  bool Number(int& Value, int& Digits) {
    SkipBlanks();
    Value = 0;
    Digits = 0;
    while (P < S.size() && IsDigit(S[P]) && Digits < 9) {
      Value = Value * 10 + (S[P] - u'0');
      ++P;
      ++Digits;
    }
    return Digits > 0;
  }
  bool Char(char16_t C) {
    SkipBlanks();
    if (P < S.size() && S[P] == C) {
      ++P;
      return true;
    }
    return false;
  }
  // A month name of the settings (the long names first, they contain the short).
  bool MonthName(const TFormatSettings& F, int& Month) {
    SkipBlanks();
    for (int pass = 0; pass < 2; ++pass)
      for (int m = 0; m < 12; ++m) {
        const UnicodeString& name = pass == 0 ? F.LongMonthNames[m] : F.ShortMonthNames[m];
        if (SameTextAt(S, P, name)) {
          P += name.size();
          Month = m + 1;
          return true;
        }
      }
    return false;
  }
};

// The order of day, month and year in a short date format.
enum TDateOrder { doDMY, doMDY, doYMD };

TDateOrder DateOrderOf(const UnicodeString& Format, bool& MonthByName) {
  UnicodeString letters;
  MonthByName = false;
  for (size_t i = 0; i < Format.size(); ++i) {
    const char16_t c = LowerAscii(Format[i]);
    if (c != u'd' && c != u'm' && c != u'y') continue;
    if (c == u'm') {
      size_t run = 0;
      while (i + run < Format.size() && LowerAscii(Format[i + run]) == u'm')
        ++run;
      if (run >= 3) MonthByName = true;
    }
    if (letters.find(c) == UnicodeString::npos) letters += c;
  }
  if (!letters.empty() && letters[0] == u'y') return doYMD;
  if (!letters.empty() && letters[0] == u'm') return doMDY;
  return doDMY;
}

int ExpandYear(int Year, int Digits) {
  if (Digits <= 2) return Year < 50 ? 2000 + Year : 1900 + Year;
  return Year;
}

bool ScanDate(TScanner& Sc, const TFormatSettings& F, TDateTime& Result) {
  bool byName = false;
  const TDateOrder order = DateOrderOf(F.ShortDateFormat, byName);
  int v[3] = {0, 0, 0}, digits[3] = {0, 0, 0};
  int count = 0, namedMonth = 0;
  const int monthSlot = order == doMDY ? 0 : 1;
  for (int i = 0; i < 3; ++i) {
    if (i > 0 && !Sc.Char(F.DateSeparator)) {
      if (i == 1) return false;
      break;
    }
    bool ok;
    if (i == monthSlot && Sc.MonthName(F, namedMonth)) {
      v[i] = namedMonth;
      digits[i] = 2;
      ok = true;
    } else {
      ok = Sc.Number(v[i], digits[i]);
    }
    if (!ok) return false;
    ++count;
  }
  int y, m, d;
  if (count == 2) {
    // Day and month only: this year.
    int cy, cm, cd;
    DecodeDate(Date(), cy, cm, cd);
    y = cy;
    if (order == doDMY) {
      d = v[0];
      m = v[1];
    } else {
      m = v[0];
      d = v[1];
    }
  } else if (order == doDMY) {
    d = v[0];
    m = v[1];
    y = ExpandYear(v[2], digits[2]);
  } else if (order == doMDY) {
    m = v[0];
    d = v[1];
    y = ExpandYear(v[2], digits[2]);
  } else {
    y = ExpandYear(v[0], digits[0]);
    m = v[1];
    d = v[2];
  }
  // A date separator may close the date ("31.12.2020.").
  Sc.Char(F.DateSeparator);
  return TryEncodeDate(y, m, d, Result);
}

bool ScanTime(TScanner& Sc, const TFormatSettings& F, TDateTime& Result) {
  int h = 0, n = 0, s = 0, z = 0, digits = 0;
  if (!Sc.Number(h, digits)) return false;
  bool haveMinutes = false;
  if (Sc.Char(F.TimeSeparator)) {
    if (!Sc.Number(n, digits)) return false;
    haveMinutes = true;
    if (Sc.Char(F.TimeSeparator)) {
      if (!Sc.Number(s, digits)) return false;
      if (Sc.Char(F.DecimalSeparator)) {
        if (!Sc.Number(z, digits)) return false;
        while (digits < 3) {
          z *= 10;
          ++digits;
        }
        while (digits > 3) {
          z /= 10;
          --digits;
        }
      }
    }
  }
  Sc.SkipBlanks();
  int pm = -1;
  const UnicodeString am[] = {F.TimeAMString, u"AM", u"A"}, pms[] = {F.TimePMString, u"PM", u"P"};
  for (const UnicodeString& w : am)
    if (pm < 0 && SameTextAt(Sc.S, Sc.P, w)) {
      Sc.P += w.size();
      pm = 0;
    }
  for (const UnicodeString& w : pms)
    if (pm < 0 && SameTextAt(Sc.S, Sc.P, w)) {
      Sc.P += w.size();
      pm = 1;
    }
  if (!haveMinutes && pm < 0) return false;
  if (pm >= 0) {
    if (h < 1 || h > 12) return false;
    if (h == 12) h = 0;
    if (pm == 1) h += 12;
  }
  return TryEncodeTime(h, n, s, z, Result);
}

// A private copy of the settings with the month-name part shortened by one
// letter: "dd-MMM-yyyy" reads numerically, "dd-MMMM-yyyy" with short names.
TFormatSettings ShortenedMonthSettings() {
  TFormatSettings f = FormatSettings;
  const UnicodeString up = UpperCase(f.ShortDateFormat);
  const size_t p = up.find(u"MMM");
  if (p != UnicodeString::npos) f.ShortDateFormat.erase(p, 1);
  return f;
}

UnicodeString FromAnsi(const AnsiString& S) {
  // 8-bit texts are in the system code page, UTF-8 here.
  return UTF8DecodeLenient(S);
}

// Parses with Parse; a failure of the program's exception family becomes an
// EConvertError naming the format. Other exceptions pass unchanged.
template <typename F> TDateTime ParseNamingFormat(F Parse, const UnicodeString& FormatText) {
  try {
    return Parse();
  } catch (const Exception& e) {
    throw EConvertError(e.Message() + u" / Format=" + FormatText);
  }
}

} // namespace

// ---------------------------------------------------------------------------
// The platform's parsers on given settings

TDateTime StrToDateFmt(const UnicodeString& S, const TFormatSettings& Settings) {
  TScanner sc{S};
  TDateTime d = 0;
  if (!ScanDate(sc, Settings, d) || !sc.AtEnd()) NotValid(S, u"date");
  return d;
}

TDateTime StrToTimeFmt(const UnicodeString& S, const TFormatSettings& Settings) {
  TScanner sc{S};
  TDateTime t = 0;
  if (!ScanTime(sc, Settings, t) || !sc.AtEnd()) NotValid(S, u"time");
  return t;
}

TDateTime StrToDateTimeFmt(const UnicodeString& S, const TFormatSettings& Settings) {
  {
    TScanner sc{S};
    TDateTime d = 0, t = 0;
    if (ScanDate(sc, Settings, d)) {
      if (sc.AtEnd()) return d;
      if (ScanTime(sc, Settings, t) && sc.AtEnd()) return d < 0 ? d - t : d + t;
    }
  }
  TScanner sc{S};
  TDateTime t = 0;
  if (ScanTime(sc, Settings, t) && sc.AtEnd()) return t;
  NotValid(S, u"date and time");
}

// ---------------------------------------------------------------------------
// Calendar texts

UnicodeString WeekdayNameText(TDateTime D) {
  const int64_t w = WeekdayIndex(D);
  return (w >= 0 && w <= 6) ? UnicodeString(DayNames[w]) : UnicodeString();
}

UnicodeString WeekdayNumberText(TDateTime D) {
  return IntToStr(WeekdayIndex(D) + 1);
}

UnicodeString WeekOfMonthText(TDateTime D) {
  const int64_t w = WeekdayIndex(D);
  const TDateTime monday = static_cast<double>(static_cast<int64_t>(std::trunc(D - w)));
  int y, m, d;
  DecodeDate(monday, y, m, d);
  return IntToStr((d - 1) / 7 + 1);
}

UnicodeString WeekOfYearText(TDateTime D) {
  const TDateTime day = DateOf(D);
  // ISO weekday 1 (Monday) .. 7 (Sunday); the week belongs to its Thursday's year.
  const int iso = (DayOfWeek(day) + 5) % 7 + 1;
  const TDateTime thursday = day - iso + 4;
  int y, m, d;
  DecodeDate(thursday, y, m, d);
  const int week = static_cast<int>((thursday - EncodeDate(y, 1, 1)) / 7) + 1;
  return Two(week);
}

UnicodeString AlternatingWeekText(TDateTime D) {
  const int64_t weeks = static_cast<int64_t>(std::trunc(D + 5)) / 7;
  return UnicodeString(weeks % 2 != 0 ? u"A " : u"B ") + WeekdayNameText(D);
}

UnicodeString RotationSlotName(TDateTime D) {
  const int64_t w = WeekdayIndex(D);
  if (w < 0 || w > 6) return UnicodeString();
  if (w >= 1) return DayNames[w];
  const TParts p = PartsOf(D);
  if (p.Day >= 8) return u"Woche " + IntToStr((p.Day + 6) / 7);
  if ((p.Month - 1) % 3 == 0) return u"Quartal " + IntToStr((p.Month + 2) / 3);
  return u"Monat " + IntToStr((p.Month - 1) % 3 + 1);
}

UnicodeString RotationSlotLetter(const UnicodeString& Letters, TDateTime D) {
  const int64_t n = static_cast<int64_t>(Letters.size());
  if (n == 0) throw EDivByZero("Division by zero");
  const int64_t w = WeekdayIndex(D);
  int64_t pos;
  if (w < 0 || w > 6) {
    pos = 1;
  } else if (w >= 1) {
    pos = w % n + 1;
  } else {
    const TParts p = PartsOf(D);
    if (p.Day >= 8)
      pos = ((p.Day - 8) / 7) % n + 1;
    else if ((p.Month - 1) % 3 == 0)
      pos = ((p.Month - 1) / 3) % n + 1;
    else
      pos = (p.Month - 1) % 3 + 1 - (n < 3 ? 1 : 0);
  }
  if (pos < 1 || pos > n) throw ERangeError("Range check error");
  return UnicodeString(1, Letters[static_cast<size_t>(pos - 1)]);
}

UnicodeString MonthEndOrDayText(TDateTime D) {
  const TParts p = PartsOf(D);
  if (p.Day == DaysInAMonth(p.Year, p.Month)) return u"Monat " + IntToStr(p.Month);
  return u"Tag " + IntToStr(p.Day);
}

UnicodeString DayOfMonthText2(TDateTime D) {
  return Two(PartsOf(D).Day);
}

UnicodeString HourText(TDateTime D) {
  return IntToStr(PartsOf(D).Hour);
}

UnicodeString MinuteText2(TDateTime D) {
  return Two(PartsOf(D).Min);
}

UnicodeString SecondText2(TDateTime D) {
  return Two(PartsOf(D).Sec);
}

UnicodeString TimeHHMMSSCompact(TDateTime D) {
  const TParts p = PartsOf(D);
  return Two(p.Hour) + Two(p.Min) + Two(p.Sec);
}

UnicodeString MonthNameText(TDateTime D) {
  return GermanMonthNames[PartsOf(D).Month - 1];
}

UnicodeString MonthNumberText(TDateTime D, bool TwoDigits) {
  const int m = PartsOf(D).Month;
  return TwoDigits ? Two(m) : IntToStr(m);
}

UnicodeString YearText(TDateTime D) {
  return IntToStr(PartsOf(D).Year);
}

// ---------------------------------------------------------------------------
// Durations and time texts

UnicodeString DurationText(double D) {
  try {
    if (D > 100.0) return u"?";
    UnicodeString s = FormatDateTime(u"hh:nn:ss", D);
    if (D >= 1.0) s = IntToStr(static_cast<int64_t>(std::trunc(D))) + u" Tag(e) plus " + s;
    return s;
  } catch (...) {
    return UnicodeString();
  }
}

UnicodeString RoundedDurationText(double D) {
  const double days = std::trunc(D);
  // The seconds as the time texts show them (to the millisecond), so that
  // 41 s stored as 40.9999... still counts as 41.
  int64_t s = std::llround((D - days) * 86400000.0) / 1000;
  const int64_t step = s <= 60 ? 5 : 10;
  s = (s + step - 1) / step * step;
  return DurationText(days + static_cast<double>(s) / 86400.0);
}

UnicodeString DurationSecondsText(float D) {
  const int64_t seconds = static_cast<int64_t>(std::trunc(static_cast<double>(D) * 86400 + 0.1));
  return TimeToStr(static_cast<double>(seconds) / 86400.0);
}

UnicodeString TimeToTextSeconds(TDateTime D, bool WithSeconds) {
  UnicodeString format =
      WithSeconds ? FormatSettings.LongTimeFormat : FormatSettings.ShortTimeFormat;
  const size_t p = format.find(u"ss"); // 0-based; npos when absent
  if (!WithSeconds && p != UnicodeString::npos) {
    format.erase(p, 2);
    if (p > 0 && IsSecondsSeparator(format[p - 1])) format.erase(p - 1, 1);
  }
  UnicodeString text = FormatDateTime(format, D);
  if (WithSeconds && p != UnicodeString::npos && p > 0 && p + 2 <= text.size() &&
      text.compare(p, 2, u"00") == 0 && IsSecondsSeparator(text[p - 1]))
    text.erase(p - 1, 3);
  return text;
}

UnicodeString TimeWithMsText2(TDateTime D) {
  try {
    return FormatDateTime(u"hh:nn:ss:zzz", D);
  } catch (...) {
    return UnicodeString();
  }
}

// ---------------------------------------------------------------------------
// Parsing with given formats: each call works on its own copy of the
// settings, so the program-wide ones never change.

TDateTime StrToDateWithFormat(const UnicodeString& S, const UnicodeString& DateFormat,
                              char16_t DateSeparator) {
  TFormatSettings f = FormatSettings;
  if (!DateFormat.empty()) f.ShortDateFormat = DateFormat;
  if (DateSeparator) f.DateSeparator = DateSeparator;
  return ParseNamingFormat([&] { return StrToDateFmt(S, f); }, f.ShortDateFormat);
}

TDateTime StrToDateTimeWithFormats(const UnicodeString& S, const UnicodeString& DateFormat,
                                   const UnicodeString& TimeFormat, char16_t DateSeparator,
                                   char16_t TimeSeparator) {
  TFormatSettings f = FormatSettings;
  if (!DateFormat.empty()) f.ShortDateFormat = DateFormat;
  if (!TimeFormat.empty()) f.LongTimeFormat = TimeFormat;
  if (DateSeparator) f.DateSeparator = DateSeparator;
  if (TimeSeparator) f.TimeSeparator = TimeSeparator;
  return ParseNamingFormat([&] { return StrToDateTimeFmt(S, f); },
                           f.ShortDateFormat + u" " + f.LongTimeFormat);
}

TDateTime StrToTimeWithFormat(const UnicodeString& S, const UnicodeString& TimeFormat,
                              char16_t TimeSeparator) {
  TFormatSettings f = FormatSettings;
  if (!TimeFormat.empty()) f.LongTimeFormat = TimeFormat;
  if (TimeSeparator) f.TimeSeparator = TimeSeparator;
  return ParseNamingFormat([&] { return StrToDateTimeFmt(S, f); }, f.LongTimeFormat);
}

TDateTime StrToTimeLenient(const AnsiString& S) {
  const UnicodeString text = FromAnsi(S);
  try {
    return StrToTimeFmt(text, FormatSettings);
  } catch (const EConvertError&) {
    TFormatSettings f = FormatSettings;
    f.ShortTimeFormat = u"hh:mm:ss";
    return StrToTimeFmt(text, f);
  }
}

TDateTime StrToDateLenient(const AnsiString& S) {
  return StrToDateFmt(FromAnsi(S), ShortenedMonthSettings());
}

TDateTime StrToDateTimeLenient(const AnsiString& S) {
  const UnicodeString text = FromAnsi(S);
  TFormatSettings f = ShortenedMonthSettings();
  try {
    return StrToDateTimeFmt(text, f);
  } catch (const EConvertError&) {
    f.ShortTimeFormat = u"hh:mm:ss";
    return StrToDateTimeFmt(text, f);
  }
}

UnicodeString DateToTextNumericMonth(TDateTime D) {
  return DateToStr(D, ShortenedMonthSettings());
}

UnicodeString DateTimeToTextNumericMonth(TDateTime D) {
  return DateTimeToStr(D, ShortenedMonthSettings());
}

// ---------------------------------------------------------------------------
// The program's own date texts

namespace {
bool LocaleSaved = false;
TFormatSettings LocaleSettings;
} // namespace

void UseFixedDateTexts() {
  LocaleSettings = FormatSettings;
  LocaleSaved = true;
  // Numbers keep the locale's separators: only the date and time forms change.
  const TFormatSettings Fixed;
  TFormatSettings& F = FormatSettings;
  F.DateSeparator = Fixed.DateSeparator;
  F.TimeSeparator = Fixed.TimeSeparator;
  F.ShortDateFormat = Fixed.ShortDateFormat;
  F.LongDateFormat = Fixed.LongDateFormat;
  F.ShortTimeFormat = Fixed.ShortTimeFormat;
  F.LongTimeFormat = Fixed.LongTimeFormat;
  F.TimeAMString = Fixed.TimeAMString;
  F.TimePMString = Fixed.TimePMString;
  for (int i = 0; i < 12; ++i) {
    F.ShortMonthNames[i] = Fixed.ShortMonthNames[i];
    F.LongMonthNames[i] = Fixed.LongMonthNames[i];
  }
  for (int i = 0; i < 7; ++i) {
    F.ShortDayNames[i] = Fixed.ShortDayNames[i];
    F.LongDayNames[i] = Fixed.LongDayNames[i];
  }
}

const TFormatSettings& StoredTextFormatSettings() {
  return LocaleSaved ? LocaleSettings : FormatSettings;
}

// ---------------------------------------------------------------------------
// ISO time stamps

UnicodeString DateTimeToISOText(TDateTime D) {
  const TParts p = PartsOf(D);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", p.Year, p.Month, p.Day, p.Hour,
                p.Min, p.Sec);
  return U(buf);
}

UnicodeString DateTimeToISOTextUTC(TDateTime D) {
  // The offset in force at D, not now: a summer date converted in winter
  // would otherwise be an hour off.
  return DateTimeToISOText(LocalToUniversal(D));
}

TDateTime ParseDateTimeAnsi(const AnsiString& T) {
  const size_t len = T.size();
  if (len < 20 || T[10] != 'T') return 0.0;
  if (T[len - 1] != 'Z' || (len != 20 && len != 22 && len != 23 && len != 24)) return 0.0;
  // 1-based From, Count characters; 0 when they are not all digits.
  auto num = [&](size_t From, size_t Count) {
    int v = 0;
    for (size_t i = From - 1; i < From - 1 + Count; ++i) {
      if (T[i] < '0' || T[i] > '9') return 0;
      v = v * 10 + (T[i] - '0');
    }
    return v;
  };
  const int y = num(1, 4), m = num(6, 2), d = num(9, 2);
  const int h = num(12, 2), n = num(15, 2), s = num(18, 2);
  if (y == 0 || m == 0 || d == 0) return 0.0;
  TDateTime r = 0.0;
  if (!TryEncodeDateTime(y, m, d, h, n, s, 0, r)) return 0.0;
  return r;
}

TDateTime ParseDateTimeW(const UnicodeString& T) {
  return ParseDateTimeAnsi(WideToAnsiBytes(T));
}

TDateTime ParseDateTimeWLocal(const UnicodeString& T) {
  const TDateTime utc = ParseDateTimeW(T);
  // 0.0 means "no time" to the callers: a malformed stamp must stay 0.0
  // rather than become the zone offset.
  if (utc == 0.0) return 0.0;
  return UniversalToLocal(utc);
}
