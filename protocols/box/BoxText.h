// The Box driver's texts: the service's times, the times it is sent, the
// names it must not be given, and the digests of upload sessions.
#pragma once

#include <cstdint>

#include "SysUtils.h"

// A time of the service ("2012-12-12T10:53:43-08:00", or ISO text ending in
// "Z") as a UTC date-time; 0 for a text without "T".
TDateTime BoxDateToUTC(const UnicodeString& Text);
// A FILETIME (100 ns since 1601, UTC) as "2018-03-04T05:06:07Z"; empty for
// one before 1970-01-01 (not a time the service keeps).
AnsiString BoxIsoOfFileTime(int64_t FileTime);
// A UTC date-time as FILETIME, to the millisecond.
int64_t BoxFileTimeOfDate(TDateTime UTC);
// Names the service is not given: desktop and thumbnail databases, Office
// lock files, temporary and link files (compared without regard to case).
bool BoxNameRefused(const UnicodeString& Name);
// The "Digest" value of content whose SHA-1 is Hex (40 hexadecimal
// characters): "sha=" and the Base64 text of the 20 bytes.
AnsiString BoxDigestOfSha1Hex(const AnsiString& Hex);
// The run of decimal digits right after Key in Text; empty when none.
AnsiString BoxDigitsAfter(const AnsiString& Text, const char* Key);
