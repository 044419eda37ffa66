#include "QVUtils.h"

#include <gtest/gtest.h>

#include "DateUtils.h"
#include "QVGlobal.h"
#include "UnitsTestSupport.h"
#include "TestLabels.h"

namespace {

TDateTime Day(int Y, int M, int D) {
  return EncodeDate(Y, M, D);
}

struct SlotCase {
  int Y, M, D;
  const char* Name;
  const char* Letter7; // with Letters "ABCDEFG"
};

const SlotCase SlotCases[] = {
    {2024, 1, 1, "Quartal 1", "A"}, // Monday, day 1, first month of a quarter
    {2024, 2, 5, "Monat 2", "B"},    {2024, 3, 4, "Monat 3", "C"},   {2024, 1, 8, "Woche 2", "A"},
    {2024, 1, 15, "Woche 3", "B"},   {2024, 1, 29, "Woche 5", "D"},  {2024, 1, 2, "Dienstag", "B"},
    {2024, 1, 7, "Sonntag", "G"},    {2024, 4, 1, "Quartal 2", "B"}, {2024, 5, 6, "Monat 2", "B"},
    {2024, 10, 7, "Quartal 4", "D"},
};

TEST(RotationSlots, NamesAndLetters) {
  for (const SlotCase& c : SlotCases) {
    const TDateTime d = Day(c.Y, c.M, c.D) + 0.75; // the time of day plays no part
    EXPECT_EQ(U8(RotationSlotName(d)), c.Name) << c.Y << "-" << c.M << "-" << c.D;
    EXPECT_EQ(U8(RotationSlotLetter(u"ABCDEFG", d)), c.Letter7) << c.Y << "-" << c.M << "-" << c.D;
  }
}

TEST(RotationSlots, ShortLetterListsWrapOrRaise) {
  EXPECT_EQ(RotationSlotLetter(u"AB", Day(2024, 6, 3)), u"B");  // position 3 less one
  EXPECT_EQ(RotationSlotLetter(u"AB", Day(2024, 1, 22)), u"A"); // Woche 4 wraps
  EXPECT_EQ(RotationSlotLetter(u"A", Day(2024, 1, 3)), u"A");
  EXPECT_THROW(RotationSlotLetter(u"A", Day(2024, 6, 3)), ERangeError); // asks for position 2
  EXPECT_THROW(RotationSlotLetter(u"", Day(2024, 1, 3)), EDivByZero);
  // Before 1899-12-25 the weekday index is negative.
  EXPECT_EQ(RotationSlotName(Day(1899, 12, 20)), u"");
  EXPECT_EQ(RotationSlotLetter(u"XYZ", Day(1899, 12, 20)), u"X");
  EXPECT_EQ(WeekdayNameText(Day(1899, 12, 20)), u"");
}

QV_DATE_SUITE(CalendarTexts);

TEST(CalendarTexts, Table) {
  const TDateTime wed = Day(2024, 5, 1) + EncodeTime(9, 30, 5, 0);
  EXPECT_EQ(WeekdayNameText(wed), u"Mittwoch");
  EXPECT_EQ(WeekdayNumberText(wed), u"3");
  EXPECT_EQ(WeekdayNumberText(Day(2024, 5, 5)), u"7");
  EXPECT_EQ(WeekOfMonthText(wed), u"5"); // its Monday is 2024-04-29
  EXPECT_EQ(WeekOfMonthText(Day(2024, 5, 6)), u"1");
  EXPECT_EQ(WeekOfMonthText(Day(2024, 5, 13)), u"2");
  EXPECT_EQ(DayOfMonthText2(wed), u"01");
  EXPECT_EQ(HourText(wed), u"9");
  EXPECT_EQ(MinuteText2(wed), u"30");
  EXPECT_EQ(SecondText2(wed), u"05");
  EXPECT_EQ(TimeHHMMSSCompact(wed), u"093005");
  EXPECT_EQ(MonthNameText(Day(2024, 3, 9)), u"M\u00E4rz");
  EXPECT_EQ(MonthNameText(Day(2024, 12, 9)), u"Dezember");
  EXPECT_EQ(MonthNumberText(wed, true), u"05");
  EXPECT_EQ(MonthNumberText(wed, false), u"5");
  EXPECT_EQ(MonthNumberText(Day(2024, 11, 1), true), u"11");
  EXPECT_EQ(YearText(wed), u"2024");
}

TEST(CalendarTexts, IsoWeeks) {
  struct {
    int Y, M, D;
    const char16_t* Week;
  } cases[] = {{2024, 1, 1, u"01"},   {2021, 1, 3, u"53"},   {2021, 1, 4, u"01"},
               {2020, 12, 31, u"53"}, {2019, 12, 30, u"01"}, {2024, 12, 29, u"52"},
               {2024, 6, 15, u"24"}};
  for (const auto& c : cases)
    EXPECT_EQ(WeekOfYearText(Day(c.Y, c.M, c.D)), c.Week) << c.Y << "-" << c.M << "-" << c.D;
}

TEST(CalendarTexts, AlternatingWeeksAndMonthEnds) {
  EXPECT_EQ(AlternatingWeekText(Day(1900, 1, 1)), u"A Montag");
  EXPECT_EQ(AlternatingWeekText(Day(1900, 1, 7)), u"A Sonntag");
  EXPECT_EQ(AlternatingWeekText(Day(1900, 1, 8)), u"B Montag");
  EXPECT_EQ(AlternatingWeekText(Day(1900, 1, 15)), u"A Montag");
  EXPECT_EQ(MonthEndOrDayText(Day(2024, 2, 29)), u"Monat 2");
  EXPECT_EQ(MonthEndOrDayText(Day(2024, 2, 28)), u"Tag 28");
  EXPECT_EQ(MonthEndOrDayText(Day(2024, 2, 5)), u"Tag 5");
  EXPECT_EQ(MonthEndOrDayText(Day(2023, 12, 31) + 0.5), u"Monat 12");
}

TEST(Durations, Texts) {
  FormatSettingsScope keep;
  FormatSettings.TimeSeparator = u':';
  EXPECT_EQ(DurationText(0.5), u"12:00:00");
  EXPECT_EQ(DurationText(1.25), u"1 Tag(e) plus 06:00:00");
  EXPECT_EQ(DurationText(100.5), u"?");
  EXPECT_EQ(DurationText(100.0), u"100 Tag(e) plus 00:00:00");
  EXPECT_EQ(DurationText(0), u"00:00:00");
  struct {
    int Seconds;
    const char16_t* Text;
  } rounded[] = {{41, u"00:00:45"}, {61, u"00:01:10"}, {60, u"00:01:00"},
                 {0, u"00:00:00"},  {5, u"00:00:05"},  {3599, u"01:00:00"}};
  for (const auto& c : rounded)
    EXPECT_EQ(RoundedDurationText(c.Seconds / 86400.0), c.Text) << c.Seconds;
  EXPECT_EQ(RoundedDurationText(2 + 41 / 86400.0), u"2 Tag(e) plus 00:00:45");
  EXPECT_EQ(TimeWithMsText2(EncodeTime(7, 8, 9, 12)), u"07:08:09:012");
}

TEST(Durations, LocaleTexts) {
  FormatSettingsScope keep;
  FormatSettings.TimeSeparator = u':';
  FormatSettings.LongTimeFormat = u"hh:nn:ss";
  FormatSettings.ShortTimeFormat = u"hh:nn:ss";
  EXPECT_EQ(TimeToTextSeconds(EncodeTime(14, 30, 0, 0), true), u"14:30");
  EXPECT_EQ(TimeToTextSeconds(EncodeTime(14, 30, 5, 0), true), u"14:30:05");
  EXPECT_EQ(TimeToTextSeconds(EncodeTime(14, 30, 5, 0), false), u"14:30");
  FormatSettings.LongTimeFormat = u"h:nn";
  EXPECT_EQ(TimeToTextSeconds(EncodeTime(9, 5, 0, 0), true), u"9:05"); // no "ss": as is
  EXPECT_EQ(DurationSecondsText(static_cast<float>(3725 / 86400.0)), u"1:02");
  FormatSettings.LongTimeFormat = u"hh:nn:ss";
  EXPECT_EQ(DurationSecondsText(static_cast<float>(3725 / 86400.0)), u"01:02:05");
}

TEST(IsoStamps, RoundTripsWithFixedTimes) {
  const TDateTime times[] = {EncodeDateTime(2021, 6, 1, 10, 20, 30, 0),
                             EncodeDateTime(1999, 12, 31, 23, 59, 59, 0),
                             EncodeDateTime(2024, 2, 29, 0, 0, 0, 0)};
  for (TDateTime t : times) {
    const UnicodeString text = DateTimeToISOText(t);
    EXPECT_DOUBLE_EQ(ParseDateTimeW(text), t) << U8(text);
    EXPECT_NEAR(ParseDateTimeWLocal(DateTimeToISOTextUTC(t)), t, 1e-8) << U8(text);
  }
  EXPECT_EQ(DateTimeToISOText(times[0]), u"2021-06-01T10:20:30Z");
}

TEST(IsoStamps, UtcTextUsesTheOffsetOfTheDateItself) {
  EnvVarScope Tz("TZ", "Europe/Berlin");
  tzset();
  // Summer (UTC+2) and winter (UTC+1) dates give their own UTC, whatever today is.
  EXPECT_EQ(DateTimeToISOTextUTC(EncodeDateTime(2021, 7, 1, 12, 0, 0, 0)), u"2021-07-01T10:00:00Z");
  EXPECT_EQ(DateTimeToISOTextUTC(EncodeDateTime(2021, 1, 15, 12, 0, 0, 0)),
            u"2021-01-15T11:00:00Z");
  EXPECT_NEAR(ParseDateTimeWLocal(u"2021-07-01T10:00:00Z"), EncodeDateTime(2021, 7, 1, 12, 0, 0, 0),
              1e-8);
  EXPECT_NEAR(ParseDateTimeWLocal(u"2021-01-15T11:00:00Z"),
              EncodeDateTime(2021, 1, 15, 12, 0, 0, 0), 1e-8);
  Tz.Restore();
  tzset();
}

TEST(IsoStamps, ParseTable) {
  const TDateTime expected = EncodeDateTime(2021, 6, 1, 10, 20, 30, 0);
  struct {
    const char* Text;
    bool Parses;
  } cases[] = {
      {"2021-06-01T10:20:30Z", true},       {"2021-06-01T10:20:30.1Z", true},
      {"2021-06-01T10:20:30.12Z", true},    {"2021-06-01T10:20:30.123Z", true},
      {"2021-06-01T10:20:30.1234Z", false}, {"2021-06-01 10:20:30Z", false},
      {"2021-06-01T10:20:30", false},       {"0000-06-01T10:20:30Z", false},
      {"2021-13-01T10:20:30Z", false},      {"2021-06-31T10:20:30Z", false},
      {"2021-06-01T25:20:30Z", false},      {"", false},
      {"2021-06-01T10:20Z", false},         {"20x1-06-01T10:20:30Z", false},
  };
  for (const auto& c : cases) {
    const TDateTime got = ParseDateTimeAnsi(c.Text);
    if (c.Parses)
      EXPECT_DOUBLE_EQ(got, expected) << c.Text;
    else
      EXPECT_EQ(got, 0.0) << c.Text;
  }
  // A separator is not examined; a non-number field counts as 0.
  EXPECT_DOUBLE_EQ(ParseDateTimeAnsi("2021/06/01T10.20.30Z"), expected);
  EXPECT_DOUBLE_EQ(ParseDateTimeAnsi("2021-06-01Txx:20:30Z"),
                   EncodeDateTime(2021, 6, 1, 0, 20, 30, 0));
  // A malformed stamp stays "no time" in local time too.
  EXPECT_EQ(ParseDateTimeWLocal(u"garbage"), 0.0);
}

TEST(FormatParsers, DateWithFormat) {
  FormatSettingsScope keep;
  FormatSettings.ShortDateFormat = u"yyyy-mm-dd";
  FormatSettings.DateSeparator = u'-';
  EXPECT_DOUBLE_EQ(StrToDateWithFormat(u"31/12/2020", u"dd/mm/yyyy", u'/'), Day(2020, 12, 31));
  EXPECT_DOUBLE_EQ(StrToDateWithFormat(u"12.31.20", u"mm.dd.yy", u'.'), Day(2020, 12, 31));
  EXPECT_DOUBLE_EQ(StrToDateWithFormat(u"2020-12-31", u"", 0), Day(2020, 12, 31));
  try {
    StrToDateWithFormat(u"31/13/2020", u"dd/mm/yyyy", u'/');
    FAIL() << "parsed";
  } catch (const EConvertError& e) {
    const std::string m = U8(e.Message());
    EXPECT_NE(m.find("31/13/2020"), std::string::npos) << m;
    const std::string tail = " / Format=dd/mm/yyyy";
    EXPECT_TRUE(m.size() > tail.size() && m.compare(m.size() - tail.size(), tail.size(), tail) == 0)
        << m;
  }
  EXPECT_EQ(FormatSettings.ShortDateFormat, u"yyyy-mm-dd");
  EXPECT_EQ(FormatSettings.DateSeparator, u'-');
}

TEST(FormatParsers, DateTimeAndTime) {
  FormatSettingsScope keep;
  FormatSettings.TimeSeparator = u':';
  EXPECT_DOUBLE_EQ(
      StrToDateTimeWithFormats(u"31.12.2020 23.59.58", u"dd.mm.yyyy", u"hh.nn.ss", u'.', u'.'),
      EncodeDateTime(2020, 12, 31, 23, 59, 58, 0));
  try {
    StrToDateTimeWithFormats(u"31.12.2020 x", u"dd.mm.yyyy", u"hh.nn.ss", u'.', u'.');
    FAIL() << "parsed";
  } catch (const EConvertError& e) {
    const std::string m = U8(e.Message());
    EXPECT_NE(m.find(" / Format=dd.mm.yyyy hh.nn.ss"), std::string::npos) << m;
  }
  EXPECT_NEAR(StrToTimeWithFormat(u"10h20h30", u"hh:nn:ss", u'h'), EncodeTime(10, 20, 30, 0), 1e-9);
  EXPECT_NEAR(StrToTimeWithFormat(u"7:05 PM", u"", 0), EncodeTime(19, 5, 0, 0), 1e-9);
  try {
    StrToTimeWithFormat(u"99:00", u"hh:nn", u':');
    FAIL() << "parsed";
  } catch (const EConvertError& e) {
    EXPECT_NE(U8(e.Message()).find(" / Format=hh:nn"), std::string::npos);
  }
  EXPECT_EQ(FormatSettings.TimeSeparator, u':');
}

TEST(LenientParsers, MonthNamesAndRetries) {
  FormatSettingsScope keep;
  FormatSettings.ShortDateFormat = u"dd-MMM-yyyy";
  FormatSettings.DateSeparator = u'-';
  FormatSettings.TimeSeparator = u':';
  EXPECT_DOUBLE_EQ(StrToDateLenient("05-03-2024"), Day(2024, 3, 5));
  EXPECT_EQ(DateToTextNumericMonth(Day(2024, 3, 5)), u"05-03-2024");
  EXPECT_EQ(DateTimeToTextNumericMonth(Day(2024, 3, 5) + EncodeTime(8, 9, 10, 0)).substr(0, 10),
            u"05-03-2024");
  EXPECT_NEAR(StrToDateTimeLenient("05-03-2024 08:09:10"),
              Day(2024, 3, 5) + EncodeTime(8, 9, 10, 0), 1e-9);
  EXPECT_THROW(StrToDateLenient("not a date"), EConvertError);
  EXPECT_EQ(FormatSettings.ShortDateFormat, u"dd-MMM-yyyy");

  FormatSettings.ShortDateFormat = u"dd-MMMM-yyyy"; // long names become short ones
  EXPECT_DOUBLE_EQ(StrToDateLenient("05-Mar-2024"), Day(2024, 3, 5));
  EXPECT_EQ(DateToTextNumericMonth(Day(2024, 3, 5)), u"05-Mar-2024");

  EXPECT_NEAR(StrToTimeLenient("23:01:02"), EncodeTime(23, 1, 2, 0), 1e-9);
  EXPECT_THROW(StrToTimeLenient("23-01"), EConvertError);
}

TEST(LenientParsers, OtherThreadsSeeTheSettingsUnchanged) {
  FormatSettingsScope keep;
  FormatSettings.ShortDateFormat = u"dd-MMM-yyyy";
  std::atomic<bool> stop{false}, changed{false};
  std::thread watcher([&] {
    while (!stop)
      if (FormatSettings.ShortDateFormat != u"dd-MMM-yyyy") changed = true;
  });
  for (int i = 0; i < 2000; ++i) {
    StrToDateLenient("05-03-2024");
    StrToDateWithFormat(u"5/3/2024", u"d/m/yyyy", u'/');
  }
  stop = true;
  watcher.join();
  EXPECT_FALSE(changed);
}

} // namespace
