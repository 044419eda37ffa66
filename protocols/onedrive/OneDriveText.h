// The OneDrive driver's texts and digests that need no connection: the
// name rule of the service, the item metadata body, the content hash the
// service keeps for every file (quickXorHash) and the time texts.
#pragma once

#include <cstdint>

#include "SysUtils.h"

// The service's unit of upload session fragments: every fragment but the
// last is a whole number of it.
inline constexpr int64_t kOneDriveFragmentUnit = 327680;

// Why the service refuses Name, empty when it takes it: empty, a blank at
// either end, a trailing dot, one of \ / : * < > | ? " or a control
// character, or a reserved name (CON, PRN, AUX, NUL, COM0-9, LPT0-9 with or
// without an extension, ".lock", "desktop.ini", "_vti_" anywhere, a "~$"
// start).
UnicodeString OneDriveNameProblem(const UnicodeString& Name);
// Raises EQVFTPErrorDoNotRetry naming the name and the rule when the
// service would refuse it.
void CheckOneDriveFileNameValid(const UnicodeString& Name);

// Raises EQVFTPErrorDoNotRetry: the service no longer holds the version of
// Name this run listed (another client stored one since).
[[noreturn]] void RaiseOneDriveNotAsListed(const UnicodeString& Name);

// "2020-01-02T03:04:05Z" of a Windows file time (100 ns since 1601, UTC).
AnsiString OneDriveIsoOfFileTime(int64_t FileTime);
// The Windows file time of a date-time (UTC, days since 1899-12-30).
int64_t OneDriveFileTimeOfDate(TDateTime D);

// The item metadata body: "name" (when Name is not empty),
// "parentReference" (ParentID's "id", or the root path form when RootPath),
// "fileSystemInfo" (with a modification time; the creation time falls back
// to it), "@content.sourceUrl" (SourceFlag) and, when Conflict is not
// empty, "@name.conflictBehavior".
AnsiString OneDriveItemMetadataJSON(const UnicodeString& Name, const UnicodeString& ParentID,
                                    bool RootPath, const int64_t* Modified, const int64_t* Created,
                                    bool SourceFlag, const char* Conflict);

// The content hash of the service: every byte XORed into a 160-bit ring 11
// bits further on than the one before, the length (64 bits, little-endian)
// XORed into the last 8 bytes, base64.
class TQuickXorHash {
public:
  void Update(const void* Data, size_t Len);
  AnsiString FinalBase64() const;

private:
  uint8_t FData[20] = {};
  uint64_t FLength = 0;
  uint32_t FShift = 0;
};

// The seconds of a throttling reply's message ("... Wait 12 seconds"): the
// number after the first "Wait", plus one; 0 without one.
int32_t OneDriveThrottleSeconds(const UnicodeString& Message);
