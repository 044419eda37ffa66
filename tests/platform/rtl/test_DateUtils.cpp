/*
 * Checks date and time arithmetic on TDateTime, a number that counts days from 1899-12-30 and
 * carries the time of day as its fraction. The tests go from encoding and decoding through
 * increments, Unix seconds and Berlin's clock changes to formatted text, locale settings and tick
 * counters. Calculated values are mostly compared exactly, while readings of a running clock get a
 * tolerance. Tests that expect Berlin readings set that zone before they convert anything, and the
 * one that changes the locale ends by reloading the global FormatSettings, which other calls read
 * as their default.
 */
#include "DateUtils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

#include "TestSupport.h"
#include "TestWords.h"
#include "TestLabels.h"

namespace {

// Berlin's rules; the POSIX rule string serves where tzdata is missing.
const char* BerlinZone() {
  // In the fallback, POSIX counts offsets westwards, so CET-1 means UTC+1. M3.5.0 is the last
  // Sunday of March, at the default 02:00, and M10.5.0/3 the last Sunday of October at 03:00 local
  // time.
  return access("/usr/share/zoneinfo/Europe/Berlin", R_OK) == 0 ? "Europe/Berlin"
                                                                : "CET-1CEST,M3.5.0,M10.5.0/3";
}

} // namespace

QV_DATE_SUITE(DateUtils);

TEST(DateUtils, EncodeDateKnownValues) {
  // The rows surround day 0 on both sides and include both ends of the accepted range, years 1 and
  // 9999. 1900-01-01 is day 2 because 1899-12-31 already takes day 1.
  struct Case {
    int Y, M, D;
    double Value;
  } Cases[] = {{1899, 12, 30, 0},    {1899, 12, 31, 1},   {1900, 1, 1, 2},
               {1899, 12, 29, -1},   {1970, 1, 1, 25569}, {2000, 1, 1, 36526},
               {2024, 2, 29, 45351}, {1, 1, 1, -693593},  {9999, 12, 31, 2958465},
               {1600, 3, 1, -109511}};
  for (const auto& C : Cases) {
    EXPECT_EQ(EncodeDate(C.Y, C.M, C.D), C.Value) << C.Y << "-" << C.M << "-" << C.D;
    int Y, M, D;
    DecodeDate(C.Value, Y, M, D);
    // Packing the date into one number compares three fields at once: 2024-02-29 becomes 20240229,
    // and a wrong month or day changes the sum.
    EXPECT_EQ(Y * 10000 + M * 100 + D, C.Y * 10000 + C.M * 100 + C.D);
  }
}

TEST(DateUtils, EncodeRejectsInvalidValues) {
  // Each row breaks one rule: 1900 is no leap year since it divides by 100 but not by 400, years 0
  // and 10000 lie just outside the range, and month 0 and day 0 must not wrap into the previous
  // period.
  const int BadDates[][3] = {{2023, 2, 29}, {1900, 2, 29}, {0, 1, 1},     {10000, 1, 1},
                             {2024, 13, 1}, {2024, 0, 1},  {2024, 4, 31}, {2024, 1, 0}};
  for (const auto& B : BadDates) {
    // The 7 is a marker: a rejected date has to leave the caller's variable as it was, so a
    // default stored beforehand survives the failure.
    TDateTime R = 7;
    EXPECT_FALSE(TryEncodeDate(B[0], B[1], B[2], R));
    EXPECT_EQ(R, 7); // untouched
    EXPECT_THROW(EncodeDate(B[0], B[1], B[2]), EConvertError);
  }
  TDateTime R;
  EXPECT_TRUE(TryEncodeDate(2000, 2, 29, R));
  // Hour 24 is accepted just as the exact end of the day. 24:00:00.001 fails here, while
  // 24:00:00.000 gives 1.0 below, one whole day.
  const int BadTimes[][4] = {{24, 0, 0, 1},  {25, 0, 0, 0},  {-1, 0, 0, 0},
                             {12, 60, 0, 0}, {12, 0, 60, 0}, {12, 0, 0, 1000}};
  for (const auto& B : BadTimes) {
    EXPECT_FALSE(TryEncodeTime(B[0], B[1], B[2], B[3], R));
    EXPECT_THROW(EncodeTime(B[0], B[1], B[2], B[3]), EConvertError);
  }
  EXPECT_EQ(EncodeTime(24, 0, 0, 0), 1.0);
  EXPECT_EQ(EncodeTime(12, 0, 0, 0), 0.5);
  EXPECT_EQ(EncodeTime(6, 0, 0, 0), 0.25);
  try {
    EncodeDate(2023, 2, 29);
    FAIL();
  } catch (const EConvertError& E) {
    // The message quotes the rejected parts without zero padding, 2023-2-29 and not 2023-02-29.
    EXPECT_NE(S(E.Message()).find("2023-2-29"), std::string::npos) << S(E.Message());
  }
}

TEST(DateUtils, DateTimeRoundTripsToTheMillisecond) {
  // The rows include the last millisecond of a year, times on both sides of day 0 and both ends of
  // the year range. Far from day 0 a double has fewer bits left for the fraction, so 9999-12-31
  // 23:59:59.999 is the hardest one to get back exactly.
  const int Cases[][7] = {{2024, 3, 5, 14, 7, 9, 45},     {1999, 12, 31, 23, 59, 59, 999},
                          {1899, 12, 29, 6, 0, 0, 0},     {1899, 12, 30, 0, 0, 0, 1},
                          {1, 1, 1, 0, 0, 0, 0},          {9999, 12, 31, 23, 59, 59, 999},
                          {1850, 6, 15, 18, 30, 15, 500}, {2038, 1, 19, 3, 14, 8, 0}};
  for (const auto& C : Cases) {
    const TDateTime DT = EncodeDateTime(C[0], C[1], C[2], C[3], C[4], C[5], C[6]);
    int V[7];
    DecodeDateTime(DT, V[0], V[1], V[2], V[3], V[4], V[5], V[6]);
    for (int i = 0; i < 7; ++i)
      EXPECT_EQ(V[i], C[i]) << "field " << i << " of " << C[0] << "-" << C[1] << "-" << C[2];
  }
  // Before 1899-12-30 the days are negative and the time stays positive.
  EXPECT_EQ(EncodeDateTime(1899, 12, 29, 6, 0, 0, 0), -1.25);
  EXPECT_EQ(EncodeDateTime(1899, 12, 30, 6, 0, 0, 0), 0.25);
}

TEST(DateUtils, DecodeRoundsToTheNearestMillisecondWithCarry) {
  const TDateTime Last = EncodeDateTime(2024, 12, 31, 23, 59, 59, 999);
  int Y, Mo, D, H, Mi, Sec, MS;
  // 0.4 ms past 23:59:59.999 rounds back to 999. The 0.6 ms used next rounds up to 1000, which has
  // to carry through seconds, minutes, hours, day and month into 2025-01-01.
  DecodeDateTime(Last + 0.4 / MSecsPerDay, Y, Mo, D, H, Mi, Sec, MS);
  EXPECT_EQ(MS, 999);
  EXPECT_EQ(Y, 2024);
  DecodeDateTime(Last + 0.6 / MSecsPerDay, Y, Mo, D, H, Mi, Sec, MS);
  EXPECT_EQ(Y * 10000 + Mo * 100 + D, 20250101);
  // With no field negative, a sum of 0 means that each of the four is 0.
  EXPECT_EQ(H + Mi + Sec + MS, 0);
}

TEST(DateUtils, DayOfWeekAndParts) {
  EXPECT_EQ(DayOfWeek(EncodeDate(2024, 6, 2)), 1); // Sunday
  EXPECT_EQ(DayOfWeek(EncodeDate(2024, 6, 8)), 7); // Saturday
  EXPECT_EQ(DayOfWeek(0), 7);                      // 1899-12-30, a Saturday
  // The weekday comes from the whole part cut towards zero: -1.75 is day -1, a Friday. Rounding
  // down would give day -2 and answer Thursday.
  EXPECT_EQ(DayOfWeek(-1.75), 6);                  // 1899-12-29 18:00, a Friday
  EXPECT_EQ(DayOfWeek(EncodeDate(2000, 1, 1)), 7);
  EXPECT_EQ(DayOfWeek(EncodeDateTime(2024, 3, 5, 23, 0, 0, 0)), 3); // Tuesday
  const TDateTime DT = EncodeDateTime(2024, 3, 5, 18, 0, 0, 0);
  EXPECT_EQ(DateOf(DT), EncodeDate(2024, 3, 5));
  EXPECT_EQ(TimeOf(DT), 0.75);
  // Negative values split the same way: -1.25 is day -1 plus a positive 0.25, so DateOf and TimeOf
  // must not be added to get the value back. Here -1 + 0.25 would be -0.75.
  EXPECT_EQ(DateOf(-1.25), -1);
  EXPECT_EQ(TimeOf(-1.25), 0.25);
  EXPECT_TRUE(IsLeapYear(2000));
  EXPECT_FALSE(IsLeapYear(1900));
  EXPECT_EQ(DaysInAMonth(2024, 2), 29);
  EXPECT_EQ(DaysInAMonth(2023, 2), 28);
}

TEST(DateUtils, IncrementsCrossDayAndEpochBoundaries) {
  EXPECT_EQ(IncDay(EncodeDate(2024, 2, 28), 2), EncodeDate(2024, 3, 1));
  // Plain addition fails across day 0. -1.25 means 06:00 on day -1, which is -0.75 on a continuous
  // scale; adding 1 gives 0.25, whereas -1.25 + 1 would be -0.25.
  EXPECT_EQ(IncDay(-1.25, 1), 0.25); // across 1899-12-30
  // The way back: 0.25 less half a day is -0.25 on the continuous scale, which is 18:00 on day -1
  // and is written -1.75.
  EXPECT_EQ(IncHour(0.25, -12), -1.75);
  const TDateTime NewYear = EncodeDate(2024, 1, 1);
  EXPECT_EQ(FormatDateTime(u"yyyy-mm-dd hh:nn:ss.zzz", IncMilliSecond(NewYear, -1)),
            u"2023-12-31 23:59:59.999");
  // 86400 + 61 seconds are one day, one minute and one second, so a single step carries into three
  // fields.
  EXPECT_EQ(FormatDateTime(u"yyyy-mm-dd hh:nn:ss", IncSecond(NewYear, 86400 + 61)),
            u"2024-01-02 00:01:01");
  EXPECT_EQ(FormatDateTime(u"yyyy-mm-dd hh:nn", IncMinute(NewYear, -1)), u"2023-12-31 23:59");
  EXPECT_EQ(IncHour(NewYear, 36), NewYear + 1.5);
}

TEST(DateUtils, UnixSecondsAreUTC) {
  // UnixDateDelta is the day number of 1970-01-01. For 2024-01-01 the day number is 45292, and
  // (45292 - 25569) * 86400 = 1704067200.
  EXPECT_EQ(DateTimeToUnix(UnixDateDelta), 0);
  EXPECT_EQ(DateTimeToUnix(EncodeDate(2024, 1, 1)), 1704067200);
  // One more than a signed 32-bit integer holds, so the result has to be 64 bits wide throughout.
  EXPECT_EQ(DateTimeToUnix(EncodeDateTime(2038, 1, 19, 3, 14, 8, 0)), 2147483648LL);
  EXPECT_EQ(DateTimeToUnix(EncodeDateTime(1969, 12, 31, 23, 59, 59, 0)), -1);
  EXPECT_EQ(UnixToDateTime(1704067200), EncodeDate(2024, 1, 1));
  EXPECT_EQ(UnixToDateTime(-86400), UnixDateDelta - 1);
  EXPECT_EQ(FormatDateTime(u"yyyy-mm-dd hh:nn:ss", UnixToDateTime(1709647629)),
            u"2024-03-05 14:07:09");
  // Most seconds have no exact form as a fraction of a day, so the way back must round to the
  // nearest second. Truncating could lose one, and for values before 1970 the error would go the
  // other way.
  for (int64_t T : {int64_t(0), int64_t(1), int64_t(-1), int64_t(951782400), int64_t(4102444799),
                    int64_t(-2208988800)})
    EXPECT_EQ(DateTimeToUnix(UnixToDateTime(T)), T) << T;
}

TEST(DateUtils, RepeatedAutumnHourNamesItsEarlierInstantWhateverCameBefore) {
  TimeZoneScope Zone(BerlinZone());
  // 2026-10-25 02:30 Berlin happens twice: 00:30 UTC (summer) and 01:30 UTC.
  const TDateTime Repeated = EncodeDateTime(2026, 10, 25, 2, 30, 0, 0);
  const int64_t Earlier = 1792888200; // 2026-10-25 00:30 UTC
  // The same question is asked after a summer and after a winter conversion, because the answer
  // must depend on the reading alone and not on state kept from an earlier call.
  for (const TDateTime Before :
       {EncodeDateTime(2026, 7, 1, 12, 0, 0, 0), EncodeDateTime(2026, 12, 1, 12, 0, 0, 0)}) {
    (void)DateTimeToUnix(Before, false); // leaves glibc's daylight guess in either state
    EXPECT_EQ(DateTimeToUnix(Repeated, false), Earlier);
  }
}

TEST(DateUtils, LocalReadingInstantsAcrossBerlinChanges) {
  TimeZoneScope Zone(BerlinZone());
  // Instants from Python's zoneinfo (fold 0 and 1), milliseconds kept.
  struct TCase {
    TDateTime Local;
    // N is the number of instants that show this local reading: 1 normally, 2 in the repeated
    // autumn hour, 0 in the skipped spring hour. First and Second count when N reaches them and
    // are 0 otherwise.
    int N;
    int64_t First, Second;
  } const Cases[] = {
      {EncodeDateTime(2024, 1, 15, 13, 0, 0, 250), 1, 1705320000250, 0},
      {EncodeDateTime(2026, 10, 25, 2, 30, 0, 7), 2, 1792888200007, 1792891800007},
      {EncodeDateTime(2026, 3, 29, 2, 30, 0, 0), 0, 0, 0}, // skipped hour
  };
  for (const TCase& C : Cases) {
    int64_t Out[2] = {0, 0};
    // The count is asserted first, since it decides which elements of Out carry a result. In the
    // repeated hour the earlier instant comes first, and the two lie 3600000 ms apart.
    ASSERT_EQ(LocalReadingInstants(C.Local, Out), C.N) << C.First;
    if (C.N > 0) {
      EXPECT_EQ(Out[0], C.First);
    }
    if (C.N > 1) {
      EXPECT_EQ(Out[1], C.Second);
    }
  }
}

TEST(DateUtils, BerlinOffsetsInWinterAndSummer) {
  TimeZoneScope Zone(BerlinZone());
  const int64_t Winter = 1705320000; // 2024-01-15 12:00 UTC
  const int64_t Summer = 1721044800; // 2024-07-15 12:00 UTC
  EXPECT_EQ(LocalUTCOffsetMinutesAt(Winter), 60);
  EXPECT_FALSE(IsDaylightSavingTimeAt(Winter));
  EXPECT_EQ(LocalUTCOffsetMinutesAt(Summer), 120);
  EXPECT_TRUE(IsDaylightSavingTimeAt(Summer));
  // The current offset depends on the day the test runs, so both Berlin values pass. The next
  // check ties the daylight flag to the same answer.
  const int NowOffset = LocalUTCOffsetMinutes();
  EXPECT_TRUE(NowOffset == 60 || NowOffset == 120) << NowOffset;
  EXPECT_EQ(NowOffset == 120, IsDaylightSavingTime());

  // Passing false selects local time: 12:00 UTC reads 13:00 in winter and 14:00 in summer, and the
  // conversions below must lead back to the same seconds.
  EXPECT_EQ(FormatDateTime(u"hh:nn", UnixToDateTime(Winter, false)), u"13:00");
  EXPECT_EQ(FormatDateTime(u"hh:nn", UnixToDateTime(Summer, false)), u"14:00");
  EXPECT_EQ(DateTimeToUnix(EncodeDateTime(2024, 1, 15, 13, 0, 0, 0), false), Winter);
  EXPECT_EQ(DateTimeToUnix(EncodeDateTime(2024, 7, 15, 14, 0, 0, 0), false), Summer);
  EXPECT_EQ(LocalToUniversal(EncodeDateTime(2024, 7, 15, 14, 0, 0, 0)),
            EncodeDateTime(2024, 7, 15, 12, 0, 0, 0));
  EXPECT_EQ(UniversalToLocal(EncodeDateTime(2024, 1, 15, 12, 0, 0, 0)),
            EncodeDateTime(2024, 1, 15, 13, 0, 0, 0));
  // The spring change: 01:59:59 UTC+1, then 03:00 UTC+2.
  const int64_t Change = 1711846800; // 2024-03-31 01:00 UTC
  // One second apart in UTC, yet an hour and a second apart on the local clock, because 02:00 to
  // 02:59:59 does not exist on that day.
  EXPECT_EQ(FormatDateTime(u"hh:nn:ss", UnixToDateTime(Change - 1, false)), u"01:59:59");
  EXPECT_EQ(FormatDateTime(u"hh:nn:ss", UnixToDateTime(Change, false)), u"03:00:00");

  // Now() is local: it differs from the UTC clock by the current offset.
  const double Diff = (Now() - NowUniversal()) * MinsPerDay;
  // The two clocks are read one after the other, so the difference is only near the offset; the
  // tolerance is one minute.
  EXPECT_NEAR(Diff, LocalUTCOffsetMinutes(), 1.0);
}

TEST(DateUtils, NowDateAndTimeAgreeWithTheSystemClock) {
  const int64_t Sys = time(nullptr);
  // Now() has to be read back as local and NowUniversal() as UTC. Either one interpreted the other
  // way would miss by the whole zone offset, far beyond the five seconds allowed.
  EXPECT_LE(std::llabs(DateTimeToUnix(Now(), false) - Sys), 5);
  EXPECT_LE(std::llabs(DateTimeToUnix(NowUniversal()) - Sys), 5);
  const TDateTime D = Date(), T = Time();
  EXPECT_EQ(D, DateOf(D));
  EXPECT_GE(T, 0.0);
  EXPECT_LT(T, 1.0);
  // Date() gives whole days and Time() the fraction, so their sum is the present moment. The
  // tolerance is ten seconds expressed in days.
  EXPECT_NEAR(D + T, Now(), 10.0 / SecsPerDay);
}

namespace {
// The slashes in ShortDateFormat are placeholders that DateSeparator replaces, so dd/mm/yyyy comes
// out as 05.03.2024.
TFormatSettings GermanSettings() {
  TFormatSettings FS;
  FS.DateSeparator = u'.';
  FS.ShortDateFormat = u"dd/mm/yyyy";
  FS.LongTimeFormat = u"hh:nn:ss";
  FS.ShortTimeFormat = u"hh:nn";
  FS.DecimalSeparator = u',';
  return FS;
}
} // namespace

QV_DATE_SUITE(FormatDateTime);

TEST(FormatDateTime, Specifiers) {
  // Month 3, day 5, hour 14, minute 7 and second 9 all differ, so a specifier that picks the wrong
  // field shows up in the text. The 45 milliseconds also reveal missing zero padding.
  const TDateTime DT = EncodeDateTime(2024, 3, 5, 14, 7, 9, 45); // a Tuesday
  const TFormatSettings C;                                       // defaults of the C locale
  const TFormatSettings DE = GermanSettings();
  struct Case {
    const char16_t* Format;
    // Rows point to C or DE above, so both must outlive the table.
    const TFormatSettings* FS;
    const char16_t* Expected;
  } Cases[] = {
      {u"yyyy-mm-dd hh:nn:ss.zzz", &C, u"2024-03-05 14:07:09.045"},
      {u"d/m/yy", &C, u"5-3-24"},
      {u"dd/mm/yyyy", &DE, u"05.03.2024"},
      {u"ddd dddd", &C, u"Tue Tuesday"},
      {u"mmm mmmm", &C, u"Mar March"},
      {u"MMM MMMM DDDD", &C, u"Mar March Tuesday"},
      {u"h:n:s z", &C, u"14:7:9 45"},
      {u"hh:mm", &C, u"14:07"},   // m after h is minutes
      {u"hh'h'mm", &C, u"14h07"}, // also with a literal between
      {u"mm hh", &C, u"03 14"},   // m before h is the month
      {u"hh:nn am/pm", &C, u"02:07 pm"},
      {u"h AM/PM", &C, u"2 PM"},
      {u"h a/p", &C, u"2 p"},
      {u"hh ampm", &C, u"02 PM"},
      {u"hh", &C, u"14"}, // no am/pm: 24 h
      {u"'yyyy' yyyy", &C, u"yyyy 2024"},
      {u"\"at\" hh", &C, u"at 14"},
      {u"c", &C, u"2024-03-05 14:07:09"},
      {u"", &C, u"2024-03-05 14:07:09"},
      {u"ddddd", &DE, u"05.03.2024"},
      {u"t|tt", &DE, u"14:07|14:07:09"},
      {u"hh:nn:ss", &DE, u"14:07:09"},
      {u"zz zzz", &C, u"045 045"},
      {u"x#q", &C, u"x#q"},
      {u"'unclosed", &C, u"unclosed"},
  };
  for (const auto& Cs : Cases)
    EXPECT_EQ(S(FormatDateTime(Cs.Format, DT, *Cs.FS)), S(Cs.Expected)) << S(Cs.Format);
}

TEST(FormatDateTime, TwelveHourClockAtMidnightAndNoon) {
  const TFormatSettings C;
  // On the twelve-hour clock hours 0 and 12 both print as 12, and the suffix alone tells them
  // apart.
  EXPECT_EQ(FormatDateTime(u"h:nn am/pm", EncodeTime(0, 30, 0, 0), C), u"12:30 am");
  EXPECT_EQ(FormatDateTime(u"h:nn am/pm", EncodeTime(12, 0, 0, 0), C), u"12:00 pm");
  EXPECT_EQ(FormatDateTime(u"h:nn ampm", EncodeTime(11, 59, 0, 0), C), u"11:59 AM");
  EXPECT_EQ(FormatDateTime(u"yyyy yy", EncodeDate(5, 1, 1), C), u"0005 05");
}

TEST(FormatDateTime, NestedFormatsStopAtTwoLevels) {
  TFormatSettings FS;
  // The limit on nesting keeps a format that names itself from recursing without end; the result
  // is empty text. The long date below needs one level and expands normally.
  FS.ShortDateFormat = u"ddddd"; // refers to itself
  EXPECT_EQ(FormatDateTime(u"ddddd", EncodeDate(2024, 3, 5), FS), u"");
  FS.LongDateFormat = u"dddd, d mmmm yyyy";
  EXPECT_EQ(FormatDateTime(u"dddddd", EncodeDate(2024, 3, 5), FS), u"Tuesday, 5 March 2024");
}

TEST(FormatDateTime, DateAndTimeTexts) {
  const TDateTime DT = EncodeDateTime(2024, 3, 5, 14, 7, 9, 0);
  const TFormatSettings DE = GermanSettings();
  EXPECT_EQ(DateTimeToStr(DT, DE), u"05.03.2024 14:07:09");
  // The time is left out when the fraction is 0, so a date at exactly midnight looks the same as a
  // date without a time.
  EXPECT_EQ(DateTimeToStr(EncodeDate(2024, 3, 5), DE), u"05.03.2024"); // midnight: no time
  EXPECT_EQ(DateToStr(DT, DE), u"05.03.2024");
  EXPECT_EQ(TimeToStr(DT, DE), u"14:07:09");
}

TEST(FormatSettings, LocalesMapToTheirDateForms) {
  const TDateTime DT = EncodeDateTime(2024, 3, 5, 14, 7, 9, 0);
  // An empty name counts as the C locale here, with ISO dates and a 24-hour clock.
  for (const char* Name : {"C", "POSIX", "C.UTF-8", ""}) {
    const TFormatSettings FS = GetLocaleFormatSettings(Name);
    EXPECT_EQ(FS.ShortDateFormat, u"yyyy-mm-dd") << Name;
    EXPECT_EQ(FS.LongTimeFormat, u"hh:nn:ss") << Name;
    EXPECT_EQ(DateTimeToStr(DT, FS), u"2024-03-05 14:07:09") << Name;
  }
  const TFormatSettings DE = GetLocaleFormatSettings("de_DE.UTF-8");
  EXPECT_EQ(DateToStr(DT, DE), u"05.03.2024");
  EXPECT_EQ(TimeToStr(DT, DE), u"14:07:09");
  EXPECT_EQ(DE.DateSeparator, u'.');
  EXPECT_EQ(DE.DecimalSeparator, u',');
  EXPECT_EQ(S(FormatDateTime(u"mmmm", DT, DE)), "März");
  const TFormatSettings GB = GetLocaleFormatSettings("en_GB.UTF-8");
  EXPECT_EQ(DateToStr(DT, GB), u"05/03/2024");
  EXPECT_EQ(TimeToStr(DT, GB), u"14:07:09");
  EXPECT_EQ(GB.DecimalSeparator, u'.');
  // Unknown locales fall back to the C forms.
  EXPECT_EQ(DateToStr(DT, GetLocaleFormatSettings("xx_YY")), u"2024-03-05");
}

TEST(FormatSettings, ReloadReadsTheUserLocale) {
  // The variable has to be set before the reload, since FormatSettings is a global that keeps its
  // old values until ReloadFormatSettings runs.
  EnvVarScope Locale("LC_ALL", "de_DE.UTF-8");
  EXPECT_EQ(UserLocaleName(), "de_DE.UTF-8");
  ReloadFormatSettings();
  EXPECT_EQ(FormatSettings.DateSeparator, u'.');
  EXPECT_EQ(DateToStr(EncodeDate(2024, 3, 5)), u"05.03.2024");
  setenv("LC_ALL", "C", 1);
  ReloadFormatSettings();
  EXPECT_EQ(DateToStr(EncodeDate(2024, 3, 5)), u"2024-03-05");
  // Restoring comes before the last reload. The other way round, the reload would still see the
  // "C" set above and leave it in the global settings for later tests.
  Locale.Restore();
  ReloadFormatSettings();
}

TEST(Clocks, MonotonicCountersAdvance) {
  // Ten million ticks a second make one tick 100 ns and one millisecond 10,000 ticks.
  EXPECT_EQ(QueryPerformanceFrequency(), 10000000);
  int64_t F = 0;
  EXPECT_TRUE(QueryPerformanceFrequency(F));
  EXPECT_EQ(F, 10000000);
  const uint64_t T0 = GetTickCount64();
  const int64_t P0 = QueryPerformanceCounter();
  Sleep(50);
  const uint64_t T1 = GetTickCount64();
  int64_t P1 = 0;
  EXPECT_TRUE(QueryPerformanceCounter(P1));
  // The sleep is 50 ms and 45 are required, which leaves room for coarse clock steps. In counter
  // ticks that is 45 * 10000 = 450000. No upper limit is set, as a busy machine may sleep longer.
  EXPECT_GE(T1 - T0, 45u);
  EXPECT_GE(P1 - P0, 45 * 10000);
  // Both read the same clock: ticks = counter / 10,000.
  EXPECT_NEAR(double(GetTickCount64()), double(QueryPerformanceCounter() / 10000), 100.0);
}
