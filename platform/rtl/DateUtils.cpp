/*
 * Converts date-times, held as doubles counting days from 1899-12-30, to and from calendar fields,
 * unix time and text. Arithmetic passes through one straight line of integer milliseconds, because
 * below day zero the fraction still counts forward in time and plain addition of doubles would go
 * wrong. Local time comes from the C library's zone rules, with separate handling of readings that
 * a clock change skips or repeats. Text output runs a format string through TFormatter, which
 * takes names, separators and nested formats from a TFormatSettings. The shared FormatSettings is
 * filled at start-up from the environment's locale, with a built-in table as fallback.
 */
#include "DateUtils.h"

#include <langinfo.h>
#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // The year is counted from March, so January and February belong to the year before and the leap
  // day falls at the very end. For 1970-01-01 this gives y = 1969, day-of-year 306 and day-of-era
  // 135080, and the result is 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Rounds the 400-year era down for negative years too, which keeps yoe within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil, using the same March-based year. Day 0 becomes 719468, which is era 4,
// day-of-era 135080, year-of-era 369 and day-of-year 306; mp = 10 then means January, so the year
// goes up by one to 1970.
void CivilFromDays(int64_t z, int& Year, int& Month, int& Day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  Day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  Month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  Year = static_cast<int>(y + (Month <= 2));
}

// Day number of 1970-01-01 counted from 1899-12-30. Adding it turns unix days into date-time days.
constexpr int64_t kUnixDeltaDays = 25569;

// Rounds toward minus infinity where C++ division truncates toward zero: FloorDiv(-1, 1000) is -1,
// not 0. The remainders the callers derive from it are therefore never negative. Expects b to be
// non-zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Milliseconds since 1899-12-30 00:00 on a straight line, from a date-time
// in the negative-date convention (whole days signed, time always positive),
// rounded to the millisecond.
int64_t DateTimeToMSecs(TDateTime DT) {
  // The magnitude is split first and the sign goes back onto the days alone. -1.25 is day -1 at
  // 06:00: Total is 108000000, Days 1 and TimePart 21600000, giving -86400000 + 21600000 =
  // -64800000.
  const double A = std::fabs(DT);
  const int64_t Total = std::llround(A * double(MSecsPerDay));
  int64_t Days = Total / MSecsPerDay;
  const int64_t TimePart = Total % MSecsPerDay;
  if (DT < 0) Days = -Days;
  return Days * MSecsPerDay + TimePart;
}

// Inverse of DateTimeToMSecs. On negative days the time is subtracted, so -64800000 splits into
// day -1 and 0.25 and comes back as -1.25, not -0.75.
TDateTime MSecsToDateTime(int64_t MS) {
  const int64_t Days = FloorDiv(MS, MSecsPerDay);
  const double Frac = double(MS - Days * MSecsPerDay) / double(MSecsPerDay);
  return Days >= 0 ? double(Days) + Frac : double(Days) - Frac;
}

// Takes milliseconds on the 1899-12-30 line, not unix ones. Flooring the day leaves T in
// 0..MSecsPerDay-1, so the time fields are also right before day zero.
void DecodeMSecs(int64_t MS, int& Year, int& Month, int& Day, int& Hour, int& Min, int& Sec,
                 int& MSec) {
  const int64_t Days = FloorDiv(MS, MSecsPerDay);
  int64_t T = MS - Days * MSecsPerDay;
  CivilFromDays(Days - kUnixDeltaDays, Year, Month, Day);
  Hour = static_cast<int>(T / 3600000);
  T %= 3600000;
  Min = static_cast<int>(T / 60000);
  T %= 60000;
  Sec = static_cast<int>(T / 1000);
  MSec = static_cast<int>(T % 1000);
}

// Only moves the origin from 1970 to 1899-12-30; no time zone is involved.
int64_t MSecsFromUnixMSecs(int64_t UnixMS) {
  return UnixMS + kUnixDeltaDays * MSecsPerDay;
}

// Reads the fields as they stand and ignores the zone members of T. The fields are summed in
// milliseconds, so a tm_sec of 60 simply rolls into the next minute.
TDateTime TmToDateTime(const struct tm& T, int MSec) {
  const int64_t Days = DaysFromCivil(T.tm_year + 1900, T.tm_mon + 1, T.tm_mday) + kUnixDeltaDays;
  const int64_t MS =
      Days * MSecsPerDay + ((T.tm_hour * 60 + T.tm_min) * 60 + T.tm_sec) * 1000LL + MSec;
  return MSecsToDateTime(MS);
}

// Local calendar reading of a moment given in unix milliseconds.
TDateTime UnixMSecsToLocal(int64_t UnixMS) {
  // Floored so that the millisecond part stays in 0..999 before 1970: -1 ms is second -1 plus 999
  // ms.
  const int64_t Secs = FloorDiv(UnixMS, 1000);
  const int MSec = static_cast<int>(UnixMS - Secs * 1000);
  time_t TT = static_cast<time_t>(Secs);
  struct tm T {};
  // When the C library cannot convert the moment, the UTC reading is returned instead.
  if (!localtime_r(&TT, &T)) return MSecsToDateTime(MSecsFromUnixMSecs(UnixMS));
  return TmToDateTime(T, MSec);
}

// The calendar fields of a local reading (tm_isdst left 0) and its
// milliseconds.
struct tm LocalReadingTm(TDateTime Local, int& MSec) {
  int Y, Mo, D, H, Mi, S;
  // struct tm has no milliseconds, so they leave through MSec and the callers add them back after
  // mktime.
  DecodeMSecs(DateTimeToMSecs(Local), Y, Mo, D, H, Mi, S, MSec);
  struct tm T {};
  T.tm_year = Y - 1900;
  T.tm_mon = Mo - 1;
  T.tm_mday = D;
  T.tm_hour = H;
  T.tm_min = Mi;
  T.tm_sec = S;
  return T;
}

// The moment (unix ms) that a local calendar reading names; mktime picks the
// zone rules in force then. A reading of the repeated autumn hour names its
// earlier instant: with tm_isdst = -1 glibc would take the flag of its
// previous call and answer differently for the same reading.
int64_t LocalToUnixMSecs(TDateTime Local) {
  int64_t C[2];
  // LocalReadingInstants returns the instants in ascending order, so the first one is the earlier.
  if (LocalReadingInstants(Local, C) > 0) return C[0];
  // A skipped reading: mktime moves it across the gap.
  int MS;
  struct tm T = LocalReadingTm(Local, MS);
  T.tm_isdst = -1;
  const time_t TT = mktime(&T);
  // -1 is both mktime's failure value and the genuine second before 1970. mktime normalises T, so
  // a result dated 31 December 1969 is accepted as real and other -1 answers count as failure.
  if (TT == static_cast<time_t>(-1) && !(T.tm_year == 69 && T.tm_mon == 11 && T.tm_mday == 31))
    return DateTimeToMSecs(Local) - kUnixDeltaDays * MSecsPerDay; // treat as UTC
  return static_cast<int64_t>(TT) * 1000 + MS;
}

// Wall-clock time, which can jump when the system clock is set. Use GetTickCount64 or
// QueryPerformanceCounter to measure durations.
int64_t RealtimeUnixMSecs() {
  struct timespec TS;
  clock_gettime(CLOCK_REALTIME, &TS);
  return int64_t(TS.tv_sec) * 1000 + TS.tv_nsec / 1000000;
}

// Digits is a minimum width, padded with zeros and never cutting: 7 gives "007" with 3 and "7"
// with 0. The callers pass at most 4, so the buffer holds any int.
void AppendNumber(UnicodeString& R, int Value, int Digits) {
  char Buf[16];
  int N = snprintf(Buf, sizeof Buf, "%0*d", Digits, Value);
  for (int i = 0; i < N; ++i)
    R.push_back(static_cast<char16_t>(Buf[i]));
}

// Handles ASCII letters only; other code units pass through unchanged.
char16_t UpCase(char16_t C) {
  return (C >= u'a' && C <= u'z') ? char16_t(C - 32) : C;
}

// Only F is folded, so Word must be given in upper case. A text that ends before Word does is no
// match.
bool MatchNoCase(const UnicodeString& F, size_t I, const char* Word) {
  for (size_t k = 0; Word[k]; ++k) {
    if (I + k >= F.size() || UpCase(F[I + k]) != static_cast<char16_t>(Word[k])) return false;
  }
  return true;
}

// Carries the decoded fields and the growing result R through one formatting run. The fields must
// be filled before Append is called, since Month and DOW (1 = Sunday) are used as table indexes
// less one. FS is a reference and must outlive the formatter.
struct TFormatter {
  const TFormatSettings& FS;
  int Year, Month, Day, Hour, Min, Sec, MSec, DOW;
  UnicodeString R;

  // After an hour specifier at I: a 12-hour clock when an am/pm specifier
  // follows before the next hour specifier.
  bool Uses12Hour(const UnicodeString& F, size_t I) const {
    while (I < F.size()) {
      const char16_t C = F[I];
      if (C == u'\'' || C == u'"') {
        // Quoted text is skipped whole, so an h or am/pm inside a literal does not affect the
        // clock.
        ++I;
        while (I < F.size() && F[I] != C)
          ++I;
        if (I < F.size()) ++I;
        continue;
      }
      // A later hour specifier makes its own decision, so in "h h am/pm" only the second hour uses
      // the 12-hour clock.
      if (C == u'h' || C == u'H') return false;
      if ((C == u'a' || C == u'A') &&
          (MatchNoCase(F, I, "AM/PM") || MatchNoCase(F, I, "A/P") || MatchNoCase(F, I, "AMPM")))
        return true;
      ++I;
    }
    return false;
  }

  // Scans F from left to right, taking each run of one specifier letter as a unit and appending
  // its text to R. Calls itself for the specifiers that stand for a whole format from the
  // settings.
  void Append(const UnicodeString& F, int Level) {
    // The caller's format is level 0 and a settings format is level 1; anything deeper yields
    // nothing. This stops a ShortDateFormat that itself contains "c" from recursing without end.
    if (Level >= 2) return;
    char16_t LastToken = 0;
    size_t I = 0;
    while (I < F.size()) {
      const char16_t Starter = F[I];
      char16_t Token = UpCase(Starter);
      if (Token >= u'A' && Token <= u'Z') {
        // An m whose last preceding specifier letter was h means minutes. Punctuation and quoted
        // text leave LastToken alone, so "hh:mm" prints minutes while "dd/mm" prints the month.
        if (Token == u'M' && LastToken == u'H') Token = u'N';
        LastToken = Token;
      }
      ++I;
      size_t Count = 1;
      auto GetCount = [&] {
        // Compares with the letter as written, so a run ends where the case changes: "dD" is two
        // single-letter specifiers.
        while (I < F.size() && F[I] == Starter) {
          ++I;
          ++Count;
        }
      };
      switch (Token) {
      case u'Y':
        GetCount();
        // One or two letters print the last two digits (2024 gives "24"); three or more print four
        // digits.
        if (Count <= 2)
          AppendNumber(R, Year % 100, 2);
        else
          AppendNumber(R, Year, 4);
        break;
      case u'M':
        GetCount();
        if (Count == 1)
          AppendNumber(R, Month, 0);
        else if (Count == 2)
          AppendNumber(R, Month, 2);
        else if (Count == 3)
          R += FS.ShortMonthNames[Month - 1];
        else
          R += FS.LongMonthNames[Month - 1];
        break;
      case u'D':
        GetCount();
        if (Count == 1)
          AppendNumber(R, Day, 0);
        else if (Count == 2)
          AppendNumber(R, Day, 2);
        else if (Count == 3)
          R += FS.ShortDayNames[DOW - 1];
        else if (Count == 4)
          R += FS.LongDayNames[DOW - 1];
        else if (Count == 5)
          Append(FS.ShortDateFormat, Level + 1);
        else
          Append(FS.LongDateFormat, Level + 1);
        break;
      case u'H': {
        GetCount();
        int H = Hour;
        if (Uses12Hour(F, I)) {
          if (H == 0)
            H = 12;
          else if (H > 12)
            H -= 12;
        }
        AppendNumber(R, H, Count <= 1 ? 0 : 2);
        break;
      }
      case u'N':
        GetCount();
        AppendNumber(R, Min, Count <= 1 ? 0 : 2);
        break;
      case u'S':
        GetCount();
        AppendNumber(R, Sec, Count <= 1 ? 0 : 2);
        break;
      case u'Z':
        GetCount();
        AppendNumber(R, MSec, Count <= 1 ? 0 : 3);
        break;
      case u'T':
        GetCount();
        Append(Count == 1 ? FS.ShortTimeFormat : FS.LongTimeFormat, Level + 1);
        break;
      case u'C':
        GetCount();
        Append(FS.ShortDateFormat, Level + 1);
        // The time is left out when hour, minute and second are all zero. Milliseconds do not
        // count, so half a second past midnight still prints the date alone.
        if (Hour != 0 || Min != 0 || Sec != 0) {
          R.push_back(u' ');
          Append(FS.LongTimeFormat, Level + 1);
        }
        break;
      case u'A': {
        const size_t P = I - 1;
        if (MatchNoCase(F, P, "AM/PM")) {
          // Copies the letters from the format itself and so keeps their case: at 15:00 "am/pm"
          // prints "pm" and "AM/PM" prints "PM". Only the "ampm" form uses the strings from the
          // settings.
          R.append(F, P + (Hour >= 12 ? 3 : 0), 2);
          I = P + 5;
        } else if (MatchNoCase(F, P, "A/P")) {
          R.push_back(F[P + (Hour >= 12 ? 2 : 0)]);
          I = P + 3;
        } else if (MatchNoCase(F, P, "AMPM")) {
          R += Hour >= 12 ? FS.TimePMString : FS.TimeAMString;
          I = P + 4;
        } else {
          R.push_back(Starter);
        }
        break;
      }
      case u'/':
        // The separator comes from the settings, whatever the format's "/" suggests; a zero
        // separator prints nothing.
        if (FS.DateSeparator) R.push_back(FS.DateSeparator);
        break;
      case u':':
        if (FS.TimeSeparator) R.push_back(FS.TimeSeparator);
        break;
      case u'\'':
      case u'"': {
        // Copies up to the matching quote character, so the other kind may appear inside. Without
        // a closing quote the literal runs to the end of the format.
        const size_t P = I;
        while (I < F.size() && F[I] != Starter)
          ++I;
        R.append(F, P, I - P);
        if (I < F.size()) ++I;
        break;
      }
      default:
        R.push_back(Starter);
        break;
      }
    }
  }
};

// ---- locale settings ----

UnicodeString FromLocaleText(const char* S) {
  if (!S) return UnicodeString();
  return UTF8DecodeLenient(S);
}

// One row of built-in settings. Name is compared with the full locale name first and with the bare
// language second, so "en_AU" ends up at "en". German marks the row that also brings its own month
// and day names.
struct TFallbackLocale {
  const char* Name; // language or language_territory
  char DateSep, TimeSep, DecSep, ThouSep;
  const char* ShortDate;
  const char* LongDate;
  const char* ShortTime;
  const char* LongTime;
  const char* AM;
  const char* PM;
  bool German;
};

// Used when the system has no data for the user's locale (minimal images
// often ship only C and C.UTF-8).
constexpr TFallbackLocale kFallbacks[] = {
    {"en_US", '/', ':', '.', ',', "m/d/yyyy", "dddd, mmmm d, yyyy", "h:nn ampm", "h:nn:ss ampm",
     "AM", "PM", false},
    {"en_GB", '/', ':', '.', ',', "dd/mm/yyyy", "dd mmmm yyyy", "hh:nn", "hh:nn:ss", "am", "pm",
     false},
    {"en", '/', ':', '.', ',', "dd/mm/yyyy", "dd mmmm yyyy", "hh:nn", "hh:nn:ss", "AM", "PM",
     false},
    {"de", '.', ':', ',', '.', "dd.mm.yyyy", "dddd, d. mmmm yyyy", "hh:nn", "hh:nn:ss", "", "",
     true},
    {"fr", '/', ':', ',', ' ', "dd/mm/yyyy", "dddd d mmmm yyyy", "hh:nn", "hh:nn:ss", "", "",
     false},
    {"nl", '-', ':', ',', '.', "dd-mm-yyyy", "dddd d mmmm yyyy", "hh:nn", "hh:nn:ss", "", "",
     false},
    {"it", '/', ':', ',', '.', "dd/mm/yyyy", "dddd d mmmm yyyy", "hh:nn", "hh:nn:ss", "", "",
     false},
    {"es", '/', ':', ',', '.', "dd/mm/yyyy", "dddd, d 'de' mmmm 'de' yyyy", "hh:nn", "hh:nn:ss", "",
     "", false},
};

constexpr const char* kGermanShortMonths[12] = {"Jan", "Feb", "Mär", "Apr", "Mai", "Jun",
                                                "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"};
constexpr const char* kGermanLongMonths[12] = {"Januar",    "Februar", "März",     "April",
                                               "Mai",       "Juni",    "Juli",     "August",
                                               "September", "Oktober", "November", "Dezember"};
// Starts with Sunday, as DOW - 1 requires.
constexpr const char* kGermanShortDays[7] = {"So", "Mo", "Di", "Mi", "Do", "Fr", "Sa"};
constexpr const char* kGermanLongDays[7] = {"Sonntag",    "Montag",  "Dienstag", "Mittwoch",
                                            "Donnerstag", "Freitag", "Samstag"};

// Overwrites separators, formats and am/pm texts. Month and day names are replaced only for
// German; for other rows they stay as FS already had them.
void ApplyFallback(TFormatSettings& FS, const TFallbackLocale& L) {
  FS.DateSeparator = static_cast<char16_t>(L.DateSep);
  FS.TimeSeparator = static_cast<char16_t>(L.TimeSep);
  FS.DecimalSeparator = static_cast<char16_t>(L.DecSep);
  FS.ThousandSeparator = static_cast<char16_t>(L.ThouSep);
  FS.ShortDateFormat = U(L.ShortDate);
  FS.LongDateFormat = U(L.LongDate);
  FS.ShortTimeFormat = U(L.ShortTime);
  FS.LongTimeFormat = U(L.LongTime);
  FS.TimeAMString = U(L.AM);
  FS.TimePMString = U(L.PM);
  if (L.German) {
    for (int i = 0; i < 12; ++i) {
      FS.ShortMonthNames[i] = U(kGermanShortMonths[i]);
      FS.LongMonthNames[i] = U(kGermanLongMonths[i]);
    }
    for (int i = 0; i < 7; ++i) {
      FS.ShortDayNames[i] = U(kGermanShortDays[i]);
      FS.LongDayNames[i] = U(kGermanLongDays[i]);
    }
  }
}

// strftime pattern -> our format (years always with four digits); AmPm is
// set when the pattern shows am/pm.
UnicodeString ConvertStrftime(const char* P, locale_t Loc, bool& AmPm, int Depth = 0) {
  UnicodeString R;
  // Collects literal text until the next specifier. Text with ASCII letters is quoted, or
  // TFormatter would read the letters as specifiers: "%d de %B" becomes dd" de "mmmm. Pure
  // punctuation stays bare, so "/" and ":" still follow the settings' separators.
  UnicodeString Lit;
  auto FlushLit = [&] {
    if (Lit.empty()) return;
    bool Letters = false;
    for (char16_t C : Lit)
      if ((C >= u'a' && C <= u'z') || (C >= u'A' && C <= u'Z')) Letters = true;
    if (Letters)
      R += u"\"" + Lit + u"\"";
    else
      R += Lit;
    Lit.clear();
  };
  // The depth limit ends the recursion for a locale whose 12-hour format refers to %r itself.
  if (!P || Depth > 2) return R;
  const UnicodeString S = FromLocaleText(P);
  for (size_t i = 0; i < S.size(); ++i) {
    char16_t C = S[i];
    if (C != u'%' || i + 1 >= S.size()) {
      Lit.push_back(C);
      continue;
    }
    C = S[++i];
    bool NoPad = false;
    // Skips flags and the E and O modifiers. Only "-" has an effect, dropping the leading zero:
    // "%-d" gives "d" and "%d" gives "dd".
    while ((C == u'-' || C == u'_' || C == u'0' || C == u'E' || C == u'O') && i + 1 < S.size()) {
      if (C == u'-') NoPad = true;
      C = S[++i];
    }
    const char16_t* Pattern = nullptr;
    switch (C) {
    case u'd':
      Pattern = NoPad ? u"d" : u"dd";
      break;
    case u'e':
      Pattern = u"d";
      break;
    case u'm':
      Pattern = NoPad ? u"m" : u"mm";
      break;
    case u'y':
    case u'Y':
      Pattern = u"yyyy";
      break;
    case u'H':
      Pattern = NoPad ? u"h" : u"hh";
      break;
    case u'k':
      Pattern = u"h";
      break;
    case u'I':
      // The pattern does not record the 12-hour clock; TFormatter chooses it when an ampm follows
      // the hour.
      Pattern = NoPad ? u"h" : u"hh";
      break;
    case u'l':
      Pattern = u"h";
      break;
    case u'M':
      // Written as nn because mm would depend on an hour specifier coming before it.
      Pattern = u"nn";
      break;
    case u'S':
      Pattern = u"ss";
      break;
    case u'p':
    case u'P':
      Pattern = u"ampm";
      AmPm = true;
      break;
    case u'T':
      Pattern = u"hh:nn:ss";
      break;
    case u'R':
      Pattern = u"hh:nn";
      break;
    case u'D':
      Pattern = u"mm/dd/yyyy";
      break;
    case u'F':
      Pattern = u"yyyy-mm-dd";
      break;
    case u'b':
    case u'h':
      Pattern = u"mmm";
      break;
    case u'B':
      Pattern = u"mmmm";
      break;
    case u'a':
      Pattern = u"ddd";
      break;
    case u'A':
      Pattern = u"dddd";
      break;
    case u'n':
    case u't':
      Lit.push_back(u' ');
      continue;
    case u'%':
      Lit.push_back(u'%');
      continue;
    case u'r': {
      // Pending literal text must go out first, since the nested result is appended directly to R.
      FlushLit();
      R += ConvertStrftime(nl_langinfo_l(T_FMT_AMPM, Loc), Loc, AmPm, Depth + 1);
      continue;
    }
    default:
      // Literal text around a dropped specifier remains, so "%T %Z" ends in a space.
      continue; // zone names and the like have no counterpart
    }
    FlushLit();
    R += Pattern;
  }
  FlushLit();
  return R;
}

// Finds the first character outside double quotes that is neither an ASCII letter or digit nor a
// space: "dd.mm.yyyy" gives ".".
char16_t FirstSeparator(const UnicodeString& F, char16_t Default) {
  bool InQuote = false;
  for (char16_t C : F) {
    if (C == u'"') {
      InQuote = !InQuote;
      continue;
    }
    if (InQuote) continue;
    if (!((C >= u'a' && C <= u'z') || (C >= u'A' && C <= u'Z') || (C >= u'0' && C <= u'9') ||
          C == u' '))
      return C;
  }
  return Default;
}

// Keeps one UTF-16 unit of the locale's string. An empty string, as from a locale without digit
// grouping, yields Default.
char16_t FirstChar(const char* S, char16_t Default) {
  const UnicodeString U16 = FromLocaleText(S);
  return U16.empty() ? Default : U16[0];
}

// Short time: the long time without its seconds.
UnicodeString WithoutSeconds(const UnicodeString& F) {
  // Removes "ss" and one preceding character unless that is a lower-case letter: "h:nn:ss ampm"
  // becomes "h:nn ampm". A format without "ss", or starting with it, is returned unchanged.
  const size_t P = F.find(u"ss");
  if (P == UnicodeString::npos || P == 0) return F;
  size_t Start = P;
  if (Start > 0 && !((F[Start - 1] >= u'a' && F[Start - 1] <= u'z')))
    --Start; // the separator before the seconds
  return F.substr(0, Start) + F.substr(P + 2);
}

bool FromSystemLocale(const AnsiString& Base, TFormatSettings& FS, const TFallbackLocale* Fb) {
  // Asks for the UTF-8 variant under both common spellings, because the locale's texts are decoded
  // as UTF-8 below.
  locale_t Loc = newlocale(LC_ALL_MASK, (Base + ".UTF-8").c_str(), static_cast<locale_t>(0));
  if (!Loc) Loc = newlocale(LC_ALL_MASK, (Base + ".utf8").c_str(), static_cast<locale_t>(0));
  if (!Loc) return false;
  bool AmPm = false;
  FS.ShortDateFormat = ConvertStrftime(nl_langinfo_l(D_FMT, Loc), Loc, AmPm);
  FS.LongTimeFormat = ConvertStrftime(nl_langinfo_l(T_FMT, Loc), Loc, AmPm);
  FS.ShortTimeFormat = WithoutSeconds(FS.LongTimeFormat);
  FS.DateSeparator = FirstSeparator(FS.ShortDateFormat, u'/');
  FS.TimeSeparator = FirstSeparator(FS.LongTimeFormat, u':');
  FS.DecimalSeparator = FirstChar(nl_langinfo_l(RADIXCHAR, Loc), u'.');
  FS.ThousandSeparator = FirstChar(nl_langinfo_l(THOUSEP, Loc), u',');
  FS.TimeAMString = FromLocaleText(nl_langinfo_l(AM_STR, Loc));
  FS.TimePMString = FromLocaleText(nl_langinfo_l(PM_STR, Loc));
  // The long date has no langinfo item to convert, so it comes from the table row; without a row
  // FS keeps its default.
  if (Fb) FS.LongDateFormat = U(Fb->LongDate);
  for (int i = 0; i < 12; ++i) {
    FS.ShortMonthNames[i] = FromLocaleText(nl_langinfo_l(ABMON_1 + i, Loc));
    FS.LongMonthNames[i] = FromLocaleText(nl_langinfo_l(MON_1 + i, Loc));
  }
  for (int i = 0; i < 7; ++i) {
    FS.ShortDayNames[i] = FromLocaleText(nl_langinfo_l(ABDAY_1 + i, Loc));
    FS.LongDayNames[i] = FromLocaleText(nl_langinfo_l(DAY_1 + i, Loc));
  }
  // nl_langinfo_l returns pointers into the locale's data, so the locale may be freed only after
  // the texts have been converted.
  freelocale(Loc);
  // An empty date or time format counts as failure; FS is then partly filled and the caller drops
  // it.
  return !FS.ShortDateFormat.empty() && !FS.LongTimeFormat.empty();
}

} // namespace

// Finds the moments, in unix milliseconds, at which local clocks show this reading. Returns 0 for
// a reading skipped in spring, normally 1, and 2 for one in the repeated autumn hour, earlier
// first. Entries of Out beyond the returned count are not written.
int LocalReadingInstants(TDateTime Local, int64_t Out[2]) {
  int MS;
  const struct tm Reading = LocalReadingTm(Local, MS);
  int N = 0;
  // mktime once per daylight flag (with tm_isdst = -1 glibc takes the flag
  // of its previous call); a guess that does not read back as the same
  // calendar time names no instant.
  for (int Dst = 1; Dst >= 0; --Dst) {
    // Each try needs a fresh copy, since mktime normalises the structure it is given.
    struct tm T = Reading;
    T.tm_isdst = Dst;
    const time_t TT = mktime(&T);
    struct tm Back {};
    if (!localtime_r(&TT, &Back)) continue;
    if (Back.tm_year != Reading.tm_year || Back.tm_mon != Reading.tm_mon ||
        Back.tm_mday != Reading.tm_mday || Back.tm_hour != Reading.tm_hour ||
        Back.tm_min != Reading.tm_min || Back.tm_sec != Reading.tm_sec)
      continue;
    const int64_t U = static_cast<int64_t>(TT) * 1000 + MS;
    // Both flags can lead to the same instant, which must count once.
    if (N == 0 || U != Out[0]) Out[N++] = U;
  }
  if (N == 2 && Out[1] < Out[0]) std::swap(Out[0], Out[1]);
  return N;
}

// Constructed before the ordinary static objects of every unit, so that
// their start-up code may already format dates.
TFormatSettings FormatSettings __attribute__((init_priority(101))) =
    GetLocaleFormatSettings(UserLocaleName());

// Takes the first variable that is set and not empty, in the usual precedence of the locale
// variables. The chosen name governs number separators as well as dates.
AnsiString UserLocaleName() {
  for (const char* Var : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* V = getenv(Var);
    if (V && *V) return V;
  }
  return "C";
}

// Prefers the system's locale data, then the built-in table, then the defaults of TFormatSettings.
// "de_DE.UTF-8" is cut to "de_DE", has no row of its own and so uses the "de" row.
TFormatSettings GetLocaleFormatSettings(const AnsiString& LocaleName) {
  TFormatSettings FS;
  AnsiString Base = LocaleName;
  const size_t Cut = Base.find_first_of(".@");
  if (Cut != AnsiString::npos) Base.resize(Cut);
  if (Base.empty() || Base == "C" || Base == "POSIX") return FS;
  const TFallbackLocale* Fb = nullptr;
  for (const auto& L : kFallbacks)
    if (Base == L.Name) {
      Fb = &L;
      break;
    }
  if (!Fb) {
    const AnsiString Lang = Base.substr(0, Base.find('_'));
    for (const auto& L : kFallbacks)
      if (Lang == L.Name) {
        Fb = &L;
        break;
      }
  }
  // Filled separately so that a failed attempt leaves the defaults in FS untouched.
  TFormatSettings Sys;
  if (FromSystemLocale(Base, Sys, Fb)) return Sys;
  if (Fb) ApplyFallback(FS, *Fb);
  return FS;
}

// Replaces the shared settings without a lock, so no other thread may be formatting with them
// meanwhile.
void ReloadFormatSettings() {
  FormatSettings = GetLocaleFormatSettings(UserLocaleName());
}

TDateTime Now() {
  return UnixMSecsToLocal(RealtimeUnixMSecs());
}

// Date and Time each read the clock anew. Code that needs both should call Now once and split it,
// or midnight may fall between the two calls.
TDateTime Date() {
  return DateOf(Now());
}

TDateTime Time() {
  return TimeOf(Now());
}

TDateTime NowUniversal() {
  return MSecsToDateTime(MSecsFromUnixMSecs(RealtimeUnixMSecs()));
}

bool IsLeapYear(int Year) {
  return (Year % 4 == 0) && ((Year % 100 != 0) || (Year % 400 == 0));
}

// Returns 0 for a month outside 1..12, so no day can be valid in it.
int DaysInAMonth(int Year, int Month) {
  static constexpr int Days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (Month < 1 || Month > 12) return 0;
  return Days[Month - 1] + ((Month == 2 && IsLeapYear(Year)) ? 1 : 0);
}

// Accepts years 1 to 9999 and leaves Result alone on failure. 1970-01-01 encodes as exactly 25569.
bool TryEncodeDate(int Year, int Month, int Day, TDateTime& Result) {
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 ||
      Day > DaysInAMonth(Year, Month))
    return false;
  Result = double(DaysFromCivil(Year, Month, Day) + kUnixDeltaDays);
  return true;
}

bool TryEncodeTime(int Hour, int Min, int Sec, int MSec, TDateTime& Result) {
  // 24:00:00.000 is accepted as one full day, which TryEncodeDateTime carries into the next date.
  // A second of 60 is refused.
  if (Hour == 24 && Min == 0 && Sec == 0 && MSec == 0) {
    Result = 1.0;
    return true;
  }
  if (Hour < 0 || Hour > 23 || Min < 0 || Min > 59 || Sec < 0 || Sec > 59 || MSec < 0 || MSec > 999)
    return false;
  Result = double(((Hour * 60 + Min) * 60 + Sec) * 1000LL + MSec) / double(MSecsPerDay);
  return true;
}

TDateTime EncodeDate(int Year, int Month, int Day) {
  TDateTime R;
  if (!TryEncodeDate(Year, Month, Day, R))
    throw EConvertError(U("Invalid argument to date encode: ") + IntToStr(Year) + u"-" +
                        IntToStr(Month) + u"-" + IntToStr(Day));
  return R;
}

TDateTime EncodeTime(int Hour, int Min, int Sec, int MSec) {
  TDateTime R;
  if (!TryEncodeTime(Hour, Min, Sec, MSec, R))
    throw EConvertError(U("Invalid argument to time encode: ") + IntToStr(Hour) + u":" +
                        IntToStr(Min) + u":" + IntToStr(Sec) + u"." + IntToStr(MSec));
  return R;
}

bool TryEncodeDateTime(int Year, int Month, int Day, int Hour, int Min, int Sec, int MSec,
                       TDateTime& Result) {
  TDateTime D, T;
  if (!TryEncodeDate(Year, Month, Day, D) || !TryEncodeTime(Hour, Min, Sec, MSec, T)) return false;
  // Joined in milliseconds because adding the doubles fails before 1899-12-30. For 1899-12-29
  // 06:00, -1 + 0.25 would be -0.75, which reads as 18:00 on the 30th; this way the result is
  // -1.25.
  Result = MSecsToDateTime(int64_t(D) * MSecsPerDay + std::llround(T * double(MSecsPerDay)));
  return true;
}

TDateTime EncodeDateTime(int Year, int Month, int Day, int Hour, int Min, int Sec, int MSec) {
  const TDateTime D = EncodeDate(Year, Month, Day);
  const TDateTime T = EncodeTime(Hour, Min, Sec, MSec);
  return MSecsToDateTime(int64_t(D) * MSecsPerDay + std::llround(T * double(MSecsPerDay)));
}

// The value is rounded to the millisecond before it is split, so the fields always agree. From
// 1899-12-30 on, a time less than half a millisecond before midnight decodes as 00:00 of the next
// day.
void DecodeDateTime(TDateTime DateTime, int& Year, int& Month, int& Day, int& Hour, int& Min,
                    int& Sec, int& MSec) {
  DecodeMSecs(DateTimeToMSecs(DateTime), Year, Month, Day, Hour, Min, Sec, MSec);
}

void DecodeDate(TDateTime DateTime, int& Year, int& Month, int& Day) {
  int H, M, S, MS;
  DecodeDateTime(DateTime, Year, Month, Day, H, M, S, MS);
}

void DecodeTime(TDateTime DateTime, int& Hour, int& Min, int& Sec, int& MSec) {
  int Y, Mo, D;
  DecodeDateTime(DateTime, Y, Mo, D, Hour, Min, Sec, MSec);
}

int DayOfWeek(TDateTime DateTime) {
  const int64_t Days = FloorDiv(DateTimeToMSecs(DateTime), MSecsPerDay);
  // Day 0 (1899-12-30) was a Saturday.
  return static_cast<int>(((Days % 7) + 7 + 6) % 7) + 1;
}

// Floors on the millisecond line, so -1.25 yields day -1; TimeOf yields 0.25 for the same value.
TDateTime DateOf(TDateTime DateTime) {
  return double(FloorDiv(DateTimeToMSecs(DateTime), MSecsPerDay));
}

TDateTime TimeOf(TDateTime DateTime) {
  const int64_t MS = DateTimeToMSecs(DateTime);
  return double(MS - FloorDiv(MS, MSecsPerDay) * MSecsPerDay) / double(MSecsPerDay);
}

// Adds on the millisecond line so that steps also work on negative dates: six hours after -1.25 is
// -1.5 (noon), where adding 0.25 would give -1.0 (midnight). The other Inc functions scale N and
// end here.
TDateTime IncMilliSecond(TDateTime DateTime, int64_t N) {
  return MSecsToDateTime(DateTimeToMSecs(DateTime) + N);
}
TDateTime IncSecond(TDateTime DateTime, int64_t N) {
  return IncMilliSecond(DateTime, N * 1000);
}
TDateTime IncMinute(TDateTime DateTime, int64_t N) {
  return IncMilliSecond(DateTime, N * 60000);
}
TDateTime IncHour(TDateTime DateTime, int64_t N) {
  return IncMilliSecond(DateTime, N * 3600000);
}
// A day is 24 hours of calendar reading; clock changes in the local zone are not considered.
TDateTime IncDay(TDateTime DateTime, int64_t N) {
  return IncMilliSecond(DateTime, N * MSecsPerDay);
}

// A local reading in the repeated autumn hour counts as its earlier instant, so the later one does
// not survive a round trip through UnixToDateTime.
int64_t DateTimeToUnix(TDateTime DateTime, bool InputIsUTC) {
  const int64_t UnixMS = InputIsUTC ? DateTimeToMSecs(DateTime) - kUnixDeltaDays * MSecsPerDay
                                    : LocalToUnixMSecs(DateTime);
  // Round half away from zero to whole seconds.
  return UnixMS >= 0 ? (UnixMS + 500) / 1000 : -((-UnixMS + 500) / 1000);
}

TDateTime UnixToDateTime(int64_t UnixTime, bool ReturnUTC) {
  if (ReturnUTC) return MSecsToDateTime(MSecsFromUnixMSecs(UnixTime * 1000));
  return UnixMSecsToLocal(UnixTime * 1000);
}

TDateTime LocalToUniversal(TDateTime Local) {
  return MSecsToDateTime(MSecsFromUnixMSecs(LocalToUnixMSecs(Local)));
}

TDateTime UniversalToLocal(TDateTime UTC) {
  return UnixMSecsToLocal(DateTimeToMSecs(UTC) - kUnixDeltaDays * MSecsPerDay);
}

int LocalUTCOffsetMinutesAt(int64_t UnixTime) {
  time_t TT = static_cast<time_t>(UnixTime);
  struct tm T {};
  if (!localtime_r(&TT, &T)) return 0;
  // tm_gmtoff is in seconds east of UTC: 3600 gives 60 and -18000 gives -300. A moment that cannot
  // be converted reports 0 above.
  return static_cast<int>(T.tm_gmtoff / 60);
}

bool IsDaylightSavingTimeAt(int64_t UnixTime) {
  time_t TT = static_cast<time_t>(UnixTime);
  struct tm T {};
  if (!localtime_r(&TT, &T)) return false;
  // A negative flag means the C library does not know, which counts as no daylight time.
  return T.tm_isdst > 0;
}

int LocalUTCOffsetMinutes() {
  return LocalUTCOffsetMinutesAt(time(nullptr));
}

bool IsDaylightSavingTime() {
  return IsDaylightSavingTimeAt(time(nullptr));
}

UnicodeString FormatDateTime(const UnicodeString& Format, TDateTime DateTime,
                             const TFormatSettings& Settings) {
  // Initialised by position: the settings, eight integers and the result must match the field
  // order of TFormatter.
  TFormatter F{Settings, 0, 0, 0, 0, 0, 0, 0, 0, {}};
  DecodeDateTime(DateTime, F.Year, F.Month, F.Day, F.Hour, F.Min, F.Sec, F.MSec);
  F.DOW = DayOfWeek(DateTime);
  // An empty format means "C", the short date plus the time unless it is midnight.
  F.Append(Format.empty() ? UnicodeString(u"C") : Format, 0);
  return F.R;
}

UnicodeString FormatDateTime(const UnicodeString& Format, TDateTime DateTime) {
  return FormatDateTime(Format, DateTime, FormatSettings);
}

UnicodeString DateTimeToStr(TDateTime DateTime, const TFormatSettings& Settings) {
  return FormatDateTime(u"c", DateTime, Settings);
}
UnicodeString DateTimeToStr(TDateTime DateTime) {
  return DateTimeToStr(DateTime, FormatSettings);
}

// An empty ShortDateFormat would be taken by FormatDateTime as "C", which adds the time.
UnicodeString DateToStr(TDateTime DateTime, const TFormatSettings& Settings) {
  return FormatDateTime(Settings.ShortDateFormat, DateTime, Settings);
}
UnicodeString DateToStr(TDateTime DateTime) {
  return DateToStr(DateTime, FormatSettings);
}

// Prints midnight as well, unlike DateTimeToStr, which drops it.
UnicodeString TimeToStr(TDateTime DateTime, const TFormatSettings& Settings) {
  return FormatDateTime(Settings.LongTimeFormat, DateTime, Settings);
}
UnicodeString TimeToStr(TDateTime DateTime) {
  return TimeToStr(DateTime, FormatSettings);
}

// Milliseconds of the monotonic clock, unaffected by setting the system time. The starting point
// is arbitrary, so only differences mean anything.
uint64_t GetTickCount64() {
  struct timespec TS;
  clock_gettime(CLOCK_MONOTONIC, &TS);
  return uint64_t(TS.tv_sec) * 1000u + uint64_t(TS.tv_nsec) / 1000000u;
}

// Counts ticks of 100 ns on the monotonic clock. The scale must stay in step with
// QueryPerformanceFrequency: 1.5 seconds are 15000000 ticks, divided by 10000000 per second.
int64_t QueryPerformanceCounter() {
  struct timespec TS;
  clock_gettime(CLOCK_MONOTONIC, &TS);
  return int64_t(TS.tv_sec) * 10000000 + TS.tv_nsec / 100;
}

int64_t QueryPerformanceFrequency() {
  return 10000000;
}

bool QueryPerformanceCounter(int64_t& Count) {
  Count = QueryPerformanceCounter();
  return true;
}

bool QueryPerformanceFrequency(int64_t& Frequency) {
  Frequency = QueryPerformanceFrequency();
  return true;
}
