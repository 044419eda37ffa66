// Mangled right-side file names: the facts a destination name carries about
// its file (time stamp, sizes, zip tags and volume, encryption method,
// version number, split part, incomplete-file mark), the writer that builds
// such a name and the decoders that read a listed name back into a plain
// name plus its facts in a directory item. Names written by earlier runs
// must still decode, so every segment's text is fixed.
//
// Segments (decimal numbers, no leading zeros unless said):
//   time stamp   ".d" yyyymmdd "-" ("t" local | "u" UTC) hhmmss
//   custom tag   "." CustomManglingTag (in place of the time stamp)
//   size         ".s" size
//   zip tags     ".i" SeqID ".n" SeqNum [".o" DependsOn] ".k" CPKind
//   zip end      ".zip" | ".z" volume (at least two digits)
//   encryption   "." method "crypt"
//   version      "(" n ")" before the last dot, or ";" n at the end
//   split part   ".s" total ".part" dddd
//   incomplete   time stamp with "u" + size + IncompleteExt
#pragma once

#include <cstdint>

#include "QVGlobal.h"
#include "SysUtils.h"

struct DirType;

using TMangleFileTime = int64_t; // FILETIME: 100 ns since 1601-01-01 UTC

// ---- Settings ----

// The incomplete-file extension, program-wide. Written only while the program
// settings are loaded (SetIncompleteExt); an empty setting means the default.
inline constexpr const char16_t* DefaultIncompleteExt = u".$quorvanta";
extern UnicodeString IncompleteExt;
void SetIncompleteExt(const UnicodeString& Value);

// Per thread; each scanning or copy thread sets them from its profile.
extern thread_local bool ManglingUsesUTC;            // "t" stamps read as UTC too
extern thread_local UnicodeString CustomManglingTag; // replaces the time stamp
extern thread_local bool CustomManglingTagAfterExt;  // tag after the extension

QV_DECLARE_QVEXCEPTION(ETimestampError, ESeriousError)

// ---- Writers ----

UnicodeString MakeMangledRightFileName(const UnicodeString& Name, uint32_t Flags,
                                       uint64_t ItemFlags, int64_t Size, TMangleFileTime Time,
                                       char16_t Delim, int64_t IncompleteSize, int8_t CPKind,
                                       uint32_t SeqNum, uint32_t SeqID, int32_t DependsOn,
                                       uint16_t ZipVolume, bool AllowSplitPart);
// Name + UTC time stamp + ".s" + Size + IncompleteExt.
UnicodeString MangledSuffixText(const UnicodeString& Name, int64_t Size, TMangleFileTime Time);
// MangledSuffixText when ItemFlags has 0x100, else Name.
UnicodeString MangledLeftFileName(const UnicodeString& Name, uint64_t ItemFlags,
                                  TMangleFileTime Time, int64_t Size);
// An invalid time (upper 32 bits 0) leaves Name unchanged; under a debugger
// it raises ETimestampError.
void EncodeTimestampIntoName(UnicodeString& Name, TMangleFileTime Time, char16_t Delim, bool UTC);
// DT is the date-time to write as it stands ("u" marks it as UTC).
void InsertTimestampText(UnicodeString& Name, TDateTime DT, char16_t Delim, bool UTC);

// ---- Decoders of a directory item ----
//
// Each rewrites Item.Name and answers true when it accepted the name.

bool DirTypeDecodeName(DirType& Item, bool& EmptyZip, bool VMSVersions, bool RightSide,
                       bool ParenVersions, bool DetectEmptyZip);
bool DirTypeDecode(DirType& Item, bool VMSVersions, bool RightSide, bool ParenVersions);
bool DirTypeParsePartSuffix(DirType& Item);
// Raises Exception "IncompleteExt empty" when the extension is empty.
bool DirTypeDecodeZipSuffix(DirType& Item, bool RightSide, bool DetectEmptyZip, bool& EmptyZip);
bool DirTypeDecodeTimestamp(DirType& Item, bool RightSide);
bool DirTypeDecodeCryptSuffix(DirType& Item, bool RightSide);
bool DirTypeDecodeSizeSuffix(DirType& Item, bool RightSide);
// The ";" n form with VMSVersions (it wins when both are asked), else the
// "(n)" form with ParenVersions; false when neither is asked.
bool DirTypeDecodeVersion(DirType& Item, bool VMSVersions, bool ParenVersions);
// Nothing for folders; on success ItemFlags gains 0x2000 (right) or 0x1000.
bool DirTypeApplyNameSubstitution(DirType& Item, const UnicodeString& Rule, bool RightSide);

// ---- Name-level helpers ----

// Name := Name, Size := 1000, no time, Attr/Flags/ItemFlags 0, then decoded
// (no empty-zip detection).
void InitDirItemFromName(const UnicodeString& Name, DirType& Item, bool& EmptyZip, bool VMSVersions,
                         bool RightSide, bool ParenVersions);
UnicodeString DecodeMangledNameEx(const UnicodeString& Name, bool VMSVersions, bool RightSide,
                                  bool ParenVersions);
// Time is 0 when no time stamp was found.
UnicodeString DecodeMangledNameAndTime(const UnicodeString& Name, TMangleFileTime& Time,
                                       bool VMSVersions, bool RightSide, bool ParenVersions);
bool NameHasEncodedTimestamp(const UnicodeString& Name);
bool MangledNamesMatch(const UnicodeString& Name1, const UnicodeString& Name2, int64_t Size);
// True for the name of a partly transferred file: it ends in IncompleteExt
// (or "." + "$quorvanta"), whatever the extension's length.
bool HasMangledMarker(const UnicodeString& Name);
UnicodeString RemovePartSuffix(const UnicodeString& Name);
bool IsVmsVersionedName(const UnicodeString& Name);
UnicodeString StripVmsVersion(const UnicodeString& Name);
// The n of a ".$" n "$" segment (x.$3$ or x.$3$.zip); 0 when none.
int32_t ExtractDollarNumber(const UnicodeString& Name);
// Rule "from=to" applied to the file-name part of a path or URL (a URL
// loses its query); Reverse swaps the two sides.
bool ApplyNameSubstitution(UnicodeString& Path, const UnicodeString& Rule, bool Reverse);
