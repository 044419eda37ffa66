// Date, time and duration texts of the program, and its date parsers.
//
// Weekday index w = Trunc(D + 5) mod 7: 0 Monday .. 6 Sunday from 1899-12-25
// on, negative before. Day and month names are fixed German texts (they end
// up in folder names of destinations, so no language setting may change
// them). The parsers work on a private copy of the program's format
// settings, so other threads formatting at the same time never see the
// temporary formats.
#pragma once

#include "SysUtils.h"

struct TFormatSettings;

// ---- Calendar texts (local date D) ----

UnicodeString WeekdayNameText(TDateTime D);     // "Montag".."Sonntag"; empty outside 0..6
UnicodeString WeekdayNumberText(TDateTime D);   // "1" Monday .. "7" Sunday
UnicodeString WeekOfMonthText(TDateTime D);     // "1".."5", counted by Mondays
UnicodeString WeekOfYearText(TDateTime D);      // ISO 8601 week, two digits
UnicodeString AlternatingWeekText(TDateTime D); // "A Montag", "B Dienstag", ...
// One character of Letters for D's rotation slot. A position beyond Letters
// raises ERangeError, an empty Letters EDivByZero.
UnicodeString RotationSlotLetter(const UnicodeString& Letters, TDateTime D);
// "Dienstag".."Sonntag", "Woche 2".."Woche 5", "Quartal 1".."Quartal 4",
// "Monat 2" or "Monat 3"; empty outside the weekday range.
UnicodeString RotationSlotName(TDateTime D);
UnicodeString MonthEndOrDayText(TDateTime D); // "Monat 2" on the last day, else "Tag 5"
UnicodeString DayOfMonthText2(TDateTime D);
UnicodeString HourText(TDateTime D);
UnicodeString MinuteText2(TDateTime D);
UnicodeString SecondText2(TDateTime D);
UnicodeString TimeHHMMSSCompact(TDateTime D); // "093005"
UnicodeString MonthNameText(TDateTime D);     // "Januar".."Dezember"
UnicodeString MonthNumberText(TDateTime D, bool TwoDigits);
UnicodeString YearText(TDateTime D);

// ---- Durations (day fractions) and time texts ----

// "hh:mm:ss"; from one day on "N Tag(e) plus " in front; above 100 days "?".
UnicodeString DurationText(double D);
// Seconds rounded up to 5 (up to one minute) or to 10 first.
UnicodeString RoundedDurationText(double D);
// The locale's time text of the duration's whole seconds.
UnicodeString DurationSecondsText(float D);
// The locale's time text; zero seconds are left out ("14:30", not "14:30:00").
UnicodeString TimeToTextSeconds(TDateTime D, bool WithSeconds);
UnicodeString TimeWithMsText2(TDateTime D); // "hh:mm:ss:zzz"

// ---- Parsing with given formats ----
//
// An empty format or a separator 0 keeps the locale's. A failure raises
// EConvertError with the parser's message + " / Format=" + the format(s).

TDateTime StrToDateWithFormat(const UnicodeString& S, const UnicodeString& DateFormat,
                              char16_t DateSeparator);
TDateTime StrToDateTimeWithFormats(const UnicodeString& S, const UnicodeString& DateFormat,
                                   const UnicodeString& TimeFormat, char16_t DateSeparator,
                                   char16_t TimeSeparator);
TDateTime StrToTimeWithFormat(const UnicodeString& S, const UnicodeString& TimeFormat,
                              char16_t TimeSeparator);

// Locale parsers with a second chance: "hh:mm:ss" as short time format, and
// a month-name part of the short date format ("MMM") shortened by one letter.
// They raise the EConvertError of their last attempt.
TDateTime StrToTimeLenient(const AnsiString& S);
TDateTime StrToDateLenient(const AnsiString& S);
TDateTime StrToDateTimeLenient(const AnsiString& S);
UnicodeString DateToTextNumericMonth(TDateTime D);
UnicodeString DateTimeToTextNumericMonth(TDateTime D);

// ---- The program's own date texts ----
//
// The program shows and reads its dates in one fixed form, "yyyy-mm-dd
// hh:nn:ss", whatever the user's locale: a terminal and a cron job would
// otherwise read the same command line differently. Texts stored under the
// locale's form before keep reading with StoredTextFormatSettings.

// Saves the locale's settings for the stored texts and sets the date and
// time forms of FormatSettings to the fixed ones (call before threads start).
void UseFixedDateTexts();
// The locale's settings saved by UseFixedDateTexts; FormatSettings before.
const TFormatSettings& StoredTextFormatSettings();

// ---- The platform's date parsers, on given settings ----
//
// Day, month and year in the order of Settings.ShortDateFormat, separated by
// its DateSeparator (a month name of the settings where the format has
// "mmm"); two-digit years are 2000 + yy below 50, else 1900 + yy. Times as
// h[:n[:s[.z]]] with the TimeSeparator, an AM/PM text allowed. Raise
// EConvertError "'<text>' is not a valid date" (time, date and time).

TDateTime StrToDateFmt(const UnicodeString& S, const TFormatSettings& Settings);
TDateTime StrToTimeFmt(const UnicodeString& S, const TFormatSettings& Settings);
// Date, or time, or date and a time after blanks.
TDateTime StrToDateTimeFmt(const UnicodeString& S, const TFormatSettings& Settings);

// ---- ISO time stamps ----

// "2021-06-01T10:20:30Z" from the date-time's own fields (no zone change).
UnicodeString DateTimeToISOText(TDateTime D);
// Of a local date-time, as UTC.
UnicodeString DateTimeToISOTextUTC(TDateTime D);
// 0.0 for any malformed text; a fraction of 1 to 3 digits is read past.
TDateTime ParseDateTimeAnsi(const AnsiString& T);
TDateTime ParseDateTimeW(const UnicodeString& T);
// The UTC stamp as local date-time.
TDateTime ParseDateTimeWLocal(const UnicodeString& T);
