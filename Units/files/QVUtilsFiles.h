// Which computer holds a path, fixed-width date and time texts, and the file
// times: conversions between FILETIME and day fractions, their texts, the
// one test of "same modification time" and setting the times of a file.
//
// FILETIME values are TFileTime (SysUtilsW.h): signed 64-bit counts of
// 100 ns units since 1601-01-01 00:00 UTC.
#pragma once

#include <cstdint>

#include "SysUtils.h"
#include "SysUtilsW.h"

// ---- Computer of a path ----

// The program's computer name. Starts as the host name of this machine (the
// environment variable COMPUTERNAME when that is set); the start-up of the
// utilities unit may set it again before worker threads exist.
extern UnicodeString ComputerName;

// Name of the computer that holds Path, without "\\": the server of a UNC
// text ("\\srv\share\..." or "//srv/share/..."), the server of a mounted
// network file system (cifs, nfs, sshfs) for a local path on one, else
// ComputerName. Per thread, the answer for the last root asked is cached.
UnicodeString GetComputerOfPath(const UnicodeString& Path);
// GetComputerOfPath(Path) differs from ComputerName (case-sensitively).
bool IsPathOnOtherComputer(const UnicodeString& Path);
// Prefix := "\\" + computer. ServerPtr := nullptr for this computer
// (compared without case), else Prefix.c_str().
void GetServerPrefixOfPath(const UnicodeString& Path, UnicodeString& Prefix,
                           const char16_t*& ServerPtr);
// Forgets the calling thread's cached root and name (thread clean-up).
void ClearComputerOfPathCache();

// ---- Fixed-width texts ----

// "yyyy-mm-dd" (year at least four digits).
UnicodeString DateToYMDText(TDateTime D);
// "hh:nn:ss".
UnicodeString TimeToHMSText(TDateTime D);

// Creates one folder (parents are not made), default security.
bool CreateDirectoryLong(const UnicodeString& Path);

// ---- File times ----

constexpr int64_t FileTimeUnitsPerDay = 864000000000LL;
constexpr int64_t FileTimeDaysTo1899 = 109205;
// 1970-01-01 00:00 UTC, the earliest time IsValidFileTime accepts.
constexpr int64_t EarliestValidFileTime = 116444736000000000LL;

// No zone conversion.
TDateTime FileTimeToDateTimeUTC(TFileTime FileTime);
// Converted with the local zone offset in force now (so two times keep their
// distance); 0.0 when the conversion fails.
TDateTime FileTimeToLocalDateTime(TFileTime FileTime);
// Local day fraction to a UTC file time (offset in force now); 0 on failure.
TFileTime DateTimeToFileTimeUTC(TDateTime LocalDateTime);

int32_t CompareInt64(int64_t A, int64_t B);
bool IsValidFileTime(TFileTime FileTime);

// The time as text: "unbekannt" for an unknown time (before 1900-04-09
// local), the UTC date alone when seconds are not wanted and the time of day
// is missing (within about 30 s after or 1 s before midnight), else the
// local time ("yyyy-mm-dd hh:nn:ss" / "yyyy-mm-dd hh:mm" with ISO, the
// locale's texts without). Empty when rendering fails.
UnicodeString FormatDateTimeText(TFileTime FileTime, bool WithSeconds, bool ISO);

// The whole second a time lies in, cut rather than rounded (a time stored
// one second late is newer than itself); within 10 microseconds of the next
// second it is that one, the error a date-time's form leaves.
TFileTime WholeSecondOf(TFileTime T);

// Negative: A older, 0: same time, positive: A newer. With MindSecs the
// times are compared in the coarser unit the two were kept in: the same
// whole second of local time where one keeps whole seconds only, else the
// millisecond, microsecond or 100 ns; without, the minute comparison below
// decides.
int32_t CompareFileTimes(TFileTime A, TFileTime B, bool MindSecs);
// Minute granularity, with the rules for times that carry no time of day: a
// time within the first half minute of a day reads as a bare date.
int32_t CompareFileTimesNoSecs(TFileTime A, TFileTime B);
// As above where the caller knows whether a side may give a bare date (an
// FTP LIST line of an older file). Where none may, a time on the minute of
// midnight is that minute: an edit later that day is a change.
int32_t CompareFileTimes(TFileTime A, TFileTime B, bool MindSecs, bool MayLackTimeOfDay);
int32_t CompareFileTimesNoSecs(TFileTime A, TFileTime B, bool MayLackTimeOfDay);
int32_t CompareDateTimesNoSecs(TDateTime LocalA, TDateTime LocalB);
int32_t CompareFileTimesOfEntries(const TWin32FindData& A, const TWin32FindData& B, bool MindSecs);

// Sets the three times of a file or folder (a zero time leaves that one
// unchanged; Linux cannot set a creation time, so it keeps its birth time,
// which the time-stamp log line of SetTimes notes). False only when the path
// cannot be opened for attribute access.
bool SetFileTimesLong(const UnicodeString& Path, TFileTime LastWrite, TFileTime Creation,
                      TFileTime LastAccess, bool DontFollowLink);
// UTCDateTime (no zone conversion) as all three times, links not followed.
bool SetFileTimesTo(const UnicodeString& Path, TDateTime UTCDateTime);
// The same from a local date-time.
bool SetFileTimesToLocal(const UnicodeString& Path, TDateTime LocalDateTime);
