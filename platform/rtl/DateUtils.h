// Day-fraction date-times (days since 1899-12-30, local unless a name says
// UTC), their encoding and formatting, the locale's format settings, the
// local time-zone facts and the monotonic clocks.
//
// Dates before 1899-12-30 are negative with the time as a positive fraction:
// -1.25 is 1899-12-29 06:00. Local conversions follow the process's TZ
// (call tzset() after changing it).
#pragma once

#include <cstdint>

#include "SysUtils.h"

constexpr int HoursPerDay = 24;
constexpr int MinsPerHour = 60;
constexpr int SecsPerMin = 60;
constexpr int MSecsPerSec = 1000;
constexpr int MinsPerDay = HoursPerDay * MinsPerHour;
constexpr int SecsPerDay = MinsPerDay * SecsPerMin;
constexpr int64_t MSecsPerDay = int64_t(SecsPerDay) * MSecsPerSec;
// TDateTime of 1970-01-01 00:00.
constexpr double UnixDateDelta = 25569.0;

// Texts and separators of dates, times and numbers. Format strings use the
// specifiers of FormatDateTime; "/" and ":" in them stand for DateSeparator
// and TimeSeparator.
struct TFormatSettings {
  char16_t DateSeparator = u'-';
  char16_t TimeSeparator = u':';
  char16_t DecimalSeparator = u'.';
  char16_t ThousandSeparator = u',';
  UnicodeString ShortDateFormat = u"yyyy-mm-dd";
  UnicodeString LongDateFormat = u"dddd, d mmmm yyyy";
  UnicodeString ShortTimeFormat = u"hh:nn";
  UnicodeString LongTimeFormat = u"hh:nn:ss";
  UnicodeString TimeAMString = u"AM";
  UnicodeString TimePMString = u"PM";
  // Index 0 = January / Sunday.
  UnicodeString ShortMonthNames[12] = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                       u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};
  UnicodeString LongMonthNames[12] = {u"January",   u"February", u"March",    u"April",
                                      u"May",       u"June",     u"July",     u"August",
                                      u"September", u"October",  u"November", u"December"};
  UnicodeString ShortDayNames[7] = {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"};
  UnicodeString LongDayNames[7] = {u"Sunday",   u"Monday", u"Tuesday", u"Wednesday",
                                   u"Thursday", u"Friday", u"Saturday"};
};

// The program's format settings, read from the user's locale at start.
// Written only by ReloadFormatSettings (call it before threads start).
extern TFormatSettings FormatSettings;

// Settings of a named locale ("de_DE.UTF-8", "en_GB", "C"). "C", "POSIX",
// "C.UTF-8" and "" give the default settings above (ISO dates, 24 h).
// Unknown names fall back to those defaults too.
TFormatSettings GetLocaleFormatSettings(const AnsiString& LocaleName);
// Name of the user's time/date locale: LC_ALL, else LC_TIME, else LANG, else "C".
AnsiString UserLocaleName();
// FormatSettings := GetLocaleFormatSettings(UserLocaleName()).
void ReloadFormatSettings();

// Current local date-time (millisecond resolution), its date and its time.
TDateTime Now();
TDateTime Date();
TDateTime Time();
// Current UTC date-time.
TDateTime NowUniversal();

bool IsLeapYear(int Year);
int DaysInAMonth(int Year, int Month);
// Year 1..9999, Month 1..12, Day 1..days of the month; else EConvertError.
TDateTime EncodeDate(int Year, int Month, int Day);
// Hour 0..23, Min 0..59, Sec 0..59, MSec 0..999 (24:00:00.000 also accepted
// and gives 1.0); else EConvertError.
TDateTime EncodeTime(int Hour, int Min, int Sec, int MSec);
bool TryEncodeDate(int Year, int Month, int Day, TDateTime& Result);
bool TryEncodeTime(int Hour, int Min, int Sec, int MSec, TDateTime& Result);
// Date plus time, honouring the negative-date convention.
TDateTime EncodeDateTime(int Year, int Month, int Day, int Hour, int Min, int Sec, int MSec);
bool TryEncodeDateTime(int Year, int Month, int Day, int Hour, int Min, int Sec, int MSec,
                       TDateTime& Result);
// Decoding rounds to the nearest millisecond.
void DecodeDate(TDateTime DateTime, int& Year, int& Month, int& Day);
void DecodeTime(TDateTime DateTime, int& Hour, int& Min, int& Sec, int& MSec);
void DecodeDateTime(TDateTime DateTime, int& Year, int& Month, int& Day, int& Hour, int& Min,
                    int& Sec, int& MSec);
// 1 = Sunday .. 7 = Saturday.
int DayOfWeek(TDateTime DateTime);
// Whole date (time 00:00) and time of day of a date-time.
TDateTime DateOf(TDateTime DateTime);
TDateTime TimeOf(TDateTime DateTime);

TDateTime IncDay(TDateTime DateTime, int64_t NumberOfDays = 1);
TDateTime IncHour(TDateTime DateTime, int64_t NumberOfHours = 1);
TDateTime IncMinute(TDateTime DateTime, int64_t NumberOfMinutes = 1);
TDateTime IncSecond(TDateTime DateTime, int64_t NumberOfSeconds = 1);
TDateTime IncMilliSecond(TDateTime DateTime, int64_t NumberOfMilliSeconds = 1);

// Seconds since 1970-01-01 00:00 UTC, rounded. With InputIsUTC false the
// date-time is local and converted first.
int64_t DateTimeToUnix(TDateTime DateTime, bool InputIsUTC = true);
// With ReturnUTC false the result is converted to local time.
TDateTime UnixToDateTime(int64_t UnixTime, bool ReturnUTC = true);
// Local <-> UTC with the zone rules in force at that moment.
TDateTime LocalToUniversal(TDateTime Local);
TDateTime UniversalToLocal(TDateTime UTC);
// The instants (unix milliseconds, earlier first) at which the local clock
// shows the reading Local: one as a rule, none in the hour skipped in spring,
// two in the hour repeated in autumn. Answers how many.
int LocalReadingInstants(TDateTime Local, int64_t Out[2]);

// Local time-zone facts (localtime_r): offset = local time minus UTC in
// minutes, positive east of Greenwich; daylight flag from tm_isdst.
int LocalUTCOffsetMinutes();
int LocalUTCOffsetMinutesAt(int64_t UnixTime);
bool IsDaylightSavingTime();
bool IsDaylightSavingTimeAt(int64_t UnixTime);

// Format specifiers (case-insensitive): c d dd ddd dddd ddddd dddddd
// m mm mmm mmmm (m right after h/hh means minutes) yy yyyy h hh n nn s ss z
// zzz t tt am/pm a/p ampm, "/" and ":" = the settings' separators, text in
// '...' or "..." copied as is. An empty format acts as "c".
UnicodeString FormatDateTime(const UnicodeString& Format, TDateTime DateTime);
UnicodeString FormatDateTime(const UnicodeString& Format, TDateTime DateTime,
                             const TFormatSettings& Settings);
// ShortDateFormat + " " + LongTimeFormat; the time is left out at 00:00:00.
UnicodeString DateTimeToStr(TDateTime DateTime);
UnicodeString DateTimeToStr(TDateTime DateTime, const TFormatSettings& Settings);
UnicodeString DateToStr(TDateTime DateTime);
UnicodeString DateToStr(TDateTime DateTime, const TFormatSettings& Settings);
UnicodeString TimeToStr(TDateTime DateTime);
UnicodeString TimeToStr(TDateTime DateTime, const TFormatSettings& Settings);

// Monotonic clocks (CLOCK_MONOTONIC), allocation- and lock-free.
// Milliseconds since system start.
uint64_t GetTickCount64();
// 100-nanosecond units; frequency 10,000,000 per second.
int64_t QueryPerformanceCounter();
int64_t QueryPerformanceFrequency();
bool QueryPerformanceCounter(int64_t& Count);
bool QueryPerformanceFrequency(int64_t& Frequency);
