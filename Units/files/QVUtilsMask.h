// Files by mask: size, time and name of the first match, open probes,
// listings with a time limit, sub-folder counts and pruning a folder (files
// older than a date, or all but the newest). None of them raises.
#pragma once

#include <cstdint>
#include <vector>

#include "SysUtils.h"
#include "SysUtilsW.h"

// File or folder names.
using TQVWideFiles = std::vector<UnicodeString>;

// Attribute masks of the listings: every entry, folders included; plain files
// only (hidden, system, volume-label and folder entries skipped); folders and
// plain files without hidden and system entries.
constexpr uint32_t ListAllEntriesAttr = 511;
constexpr uint32_t ListPlainFilesAttr = 481;
constexpr uint32_t ListFoldersAttr = 16;

// Size of the first entry found for Path (a name or a mask, every entry
// kind): -1 when none, -2 for a folder. LastWrite (UTC) and Name (as stored
// on disk) are filled for folders too; when nothing is found LastWrite is 0
// and Name stays as it was. Uses the calling thread's own search record.
int64_t GetFileSizeTimeName(const UnicodeString& Path, TFileTime* LastWrite = nullptr,
                            UnicodeString* Name = nullptr);

// Opens Path for shared reading and closes it again; the thread's run log
// gets nothing from the file classes meanwhile.
bool CanOpenForReading(const UnicodeString& Path);
// The same, giving the size of the opened file; -1 when it cannot be opened.
int64_t GetFileSizeByOpen(const UnicodeString& Path);
// Opens Path for writing (an existing file) and closes it again.
bool CanOpenForWriting(const UnicodeString& Path);

// Lists the names matching Mask with AttrMask, "." and ".." left out; with an
// AttrMask other than 511 only folders (AttrMask has 0x10) or only files
// (it has not). Without CountOnly, Names becomes the sorted names. With
// LimitSecs above 0 the listing stops once it took longer (the clock is read
// every 100 entries); then Incomplete is true and, without CountOnly, the
// line "*** List is incomplete - too many files in path \"<Mask>\"***" is
// added last and counted. Returns the count.
int32_t ListFolderNamesTimed(const UnicodeString& Mask, uint32_t AttrMask, TQVWideFiles& Names,
                             double LimitSecs, bool CountOnly, bool& Incomplete);

// Sorts in the string lists' default order (case ignored) and drops names
// equal to an earlier one under the thread's name rule (case ignored unless
// the thread is in case-sensitive mode).
void SortWideFileNames(TQVWideFiles& Names);

// Sub-folders of Folder ("." and ".." left out, hidden ones too), counting
// stops once Limit is reached (Limit <= 0: no limit).
int32_t CountSubFolders(const UnicodeString& Folder, int32_t Limit);

// Path of the plain file matching Mask with the oldest last-write time (the
// first listed on equal times); relative to "." when Mask has no folder.
// Empty when none matches.
UnicodeString OldestFileInMask(const UnicodeString& Mask);

// Deletes every plain file matching Mask whose UTC last-write time lies
// before LimitUTC (a UTC day fraction); files at the limit stay. Failed
// deletions are skipped.
void DeleteFilesOlderThan(const UnicodeString& Mask, TDateTime LimitUTC);

// Deletes the oldest plain files matching Mask until Keep remain (a negative
// Keep: all but -Keep). With Halve and more than 20 files, at least half of
// them go. A failed deletion counts as done. Returns the files left.
int32_t KeepNewestFiles(int32_t Keep, const UnicodeString& Mask, bool Halve);
