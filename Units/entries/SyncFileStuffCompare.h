// Helpers the scanning, comparison, run and copy steps share around the file
// list: position routines, mask texts and prepared mask lists, time-stamp
// comparison with tolerances, numbered version names, renamed-path heads,
// copying times and attributes, the order of listed names and the error
// codes of lost devices and networks.
#pragma once

#include <atomic>
#include <cstdint>

#include "SysUtils.h"

struct DirType;
class TAlternateFileNames;
class TFileListEntry;
class TStringList;
struct QVFileSecurityObject;

using TCompareFileTime = int64_t; // FILETIME: 100 ns since 1601-01-01 UTC

// ---- Position routines (1-based, 0 = not found) ----

// Every position routine also leaves its result here for the calling thread.
extern thread_local int32_t LastFoundPos;

int32_t PosOrOne(const UnicodeString& Sub, const UnicodeString& S);     // 1 for empty Sub
int32_t LastPosOrOne(const UnicodeString& Sub, const UnicodeString& S); // 1 for empty Sub
int32_t PosOfChar(char16_t C, const UnicodeString& S);
int32_t PosOfAnsiChar(char C, const AnsiString& S);

// ---- Masks ----

// Items separated by ";" or line breaks; "(all)"/"(alle)" and
// "(none)"/"(keine)" answer at once; items with "\" or "/" are path masks
// tried on RelPath. An empty Masks text falls back to Fallback.
bool MatchesMaskText(const UnicodeString& Name, const UnicodeString& RelPath,
                     const UnicodeString& Masks, const UnicodeString& Fallback);
// List strings with TMaskObject objects; GlobalMark gets the matching
// object's UserBool.
bool MatchesMaskList(const UnicodeString& Name, const UnicodeString& RelPath,
                     const TStringList* List, bool EmptyResult, bool& GlobalMark);

// ---- Times ----

bool FileTimesEqual(TCompareFileTime A, TCompareFileTime B, bool WithSeconds);
// Flags 0x8000: a listed time without seconds (minutes compared then).
bool TimestampsMatch(TCompareFileTime T1, TCompareFileTime T2, bool UseTolerance,
                     bool AllowHourShift, uint32_t Flags, int32_t MaxHours, int32_t TolSeconds);

uint8_t ChooseByte(bool Condition, uint8_t A, uint8_t B);

// ---- Owner, group and permissions ----

// Program-wide: security (owner, group, permissions) is copied at all. Off
// until the settings reader switches it on.
extern std::atomic<bool> SecurityCopyingOn;

// DaclOptions bits, passed on to QVFileSecurityObject::CompareDACL.
constexpr uint32_t dcoTextCompare = 0x01;
constexpr uint32_t dcoStripUnknownLeft = 0x02;
constexpr uint32_t dcoStripUnknownRight = 0x04;
constexpr uint32_t dcoIgnoreExtraInheritedLeft = 0x08;
constexpr uint32_t dcoIgnoreExtraInheritedRight = 0x10;

// Compares the security of the entry's two files (the base folders
// themselves for an entry without a name) and sets its CopyMode to cmOwner,
// cmOwnPerm, cmGroup, cmGrpPerm or cmPermissions when they differ; equal
// security leaves it. ActionFlags 0x10 tells the direction (set: right onto
// left). With WriteFirst the source side's security is written onto the
// other file before comparing. Translate translates the source side's
// accounts for the target first. ParentSecurity is accepted for callers
// that have it; Linux has no inherited entries to take from it. LeftItem and
// RightItem (may be nullptr) give listed security data in place of the
// files'.
void CompareOwnerGroupPermissions(const UnicodeString& LeftBase, const UnicodeString& RightBase,
                                  TFileListEntry* Entry, bool CompareOwner, bool CompareGroup,
                                  bool ComparePermissions, bool WriteFirst, bool Direction,
                                  const QVFileSecurityObject* ParentSecurity, bool Translate,
                                  bool Strict, uint32_t DaclOptions, const DirType* LeftItem,
                                  const DirType* RightItem);

// ---- Version names: stem ".$" n "$" extension ----

bool IsVersionOfName(const UnicodeString& Name, const UnicodeString& BaseName);
UnicodeString StripVersionTag(const UnicodeString& Name);

// Raises Exception "AddWithFileListEntry: must be right" for the left side.
void AddWithFileListEntry(TAlternateFileNames* Alternates, const UnicodeString& Name,
                          const TFileListEntry* Entry, bool IsRightSide);

// The differing heads of two paths (the common tail removed); false for
// equal paths.
bool CommonPathTail(const UnicodeString& A, const UnicodeString& B, UnicodeString& HeadA,
                    UnicodeString& HeadB);

// ---- Local files ----

bool CopyTimesAndAttributes(const UnicodeString& Source, const UnicodeString& Dest,
                            bool SkipAttributes);
void ClearArchiveAttribute(const UnicodeString& Path);
bool FolderExistsLocal(const UnicodeString& Path);
bool FolderExistsLocal2(const UnicodeString& Path);

// ---- Listing order and errors ----

// Negative, 0 or positive: the sort order of two listed items by Name.
int CompareDirItemNames(const DirType& A, const DirType& B);
bool IsDeviceOrNetworkErrorCode(uint32_t Code);
