// Long-path file and folder operations, and the plain file wrappers under them.
//
// Every operation returns false, -1, 0 or an error number when the platform
// call fails; none raises. The Windows error number of the failure is kept
// in SysUtilsWLastError (and the thread's pending GetLastError), and the
// operations that change the file system write what failed into the thread's
// log. On Linux the long-path step is the identity and names are POSIX paths.
//
// Attributes on Linux: read-only = no write bit, hidden = the name starts with
// ".", directory and reparse point (symbolic link) from the file kind; system,
// archive, temporary, offline and not-content-indexed are kept in the extended
// attribute QVAttributesXattrName where the file system allows, else dropped.
#pragma once

#include <cstdint>
#include "SysUtils.h"
#include "TextFiles.h"

using THandle = intptr_t;
constexpr THandle INVALID_HANDLE_VALUE = -1;

constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x1;
constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr uint32_t FILE_ATTRIBUTE_SYSTEM = 0x4;
constexpr uint32_t FILE_ATTRIBUTE_VOLUMELABEL = 0x8;
constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr uint32_t FILE_ATTRIBUTE_TEMPORARY = 0x100;
constexpr uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr uint32_t FILE_ATTRIBUTE_OFFLINE = 0x1000;
constexpr uint32_t FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x2000;
constexpr uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
// Attributes SetFileAttributesLong passes on; all others are dropped.
constexpr uint32_t SetFileAttributesMask = 0x31B7;
// faXXX masks of FindFirstLong.
constexpr uint32_t faReadOnly = 0x1, faHidden = 0x2, faSysFile = 0x4, faVolumeID = 0x8,
                   faDirectory = 0x10, faArchive = 0x20, faAnyFile = 0x1FF;

// Extended attribute holding the attribute bits Linux has no place for.
inline constexpr const char* QVAttributesXattrName = "user.quorvanta.attributes";

// FILETIME: 100 ns units since 1601-01-01 UTC.
using TFileTime = int64_t;
// FILETIME of 1970-01-01 00:00 UTC.
constexpr int64_t FileTimeUnixEpoch = 116444736000000000LL;

// Find data of one entry, shaped as the Windows find data.
struct TWin32FindData {
  uint32_t dwFileAttributes = 0;
  TFileTime ftCreationTime = 0; // 0 when the file system keeps no birth time
  TFileTime ftLastAccessTime = 0;
  TFileTime ftLastWriteTime = 0;
  uint32_t nFileSizeHigh = 0;
  uint32_t nFileSizeLow = 0;
  UnicodeString cFileName;
};

struct TSearchRecW {
  int32_t Time = 0; // last write, local, DOS date-time
  int64_t Size = 0;
  uint32_t Attr = 0;
  UnicodeString Name;
  TWin32FindData FindData;
  uint32_t ExcludeAttr = 0;
  THandle FindHandle = INVALID_HANDLE_VALUE;
};

// What GetFileIdentity reads of an open file (BY_HANDLE_FILE_INFORMATION).
struct TFileIdentityInfo {
  uint32_t dwFileAttributes = 0;
  TFileTime ftCreationTime = 0;
  TFileTime ftLastAccessTime = 0;
  TFileTime ftLastWriteTime = 0;
  uint64_t dwVolumeSerialNumber = 0; // st_dev
  uint64_t nFileSize = 0;
  uint32_t nNumberOfLinks = 0;
  uint64_t nFileIndex = 0; // st_ino
};

// ---- Per-thread values ----

extern thread_local uint64_t SysUtilsWLastError;
extern thread_local int32_t RemoveDirTries;

// ---- Plain file wrappers (no file-system redirection exists on Linux) ----

// CreateFileNoRedir access, dispositions and flags.
constexpr uint32_t GENERIC_READ = 0x80000000u;
constexpr uint32_t GENERIC_WRITE = 0x40000000u;
constexpr uint32_t READ_CONTROL = 0x00020000u;
constexpr uint32_t FILE_SHARE_READ = 1, FILE_SHARE_WRITE = 2, FILE_SHARE_DELETE = 4;
constexpr uint32_t CREATE_NEW = 1, CREATE_ALWAYS = 2, OPEN_EXISTING = 3, OPEN_ALWAYS = 4,
                   TRUNCATE_EXISTING = 5;
constexpr uint32_t FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;
// MoveFileExNoRedir flags.
constexpr uint32_t MOVEFILE_REPLACE_EXISTING = 1, MOVEFILE_COPY_ALLOWED = 2;

// Each returns what the Windows call of the same name does; on failure the
// thread's pending error (GetLastError) holds the Windows number.
bool MoveFileExNoRedir(const UnicodeString& Existing, const UnicodeString& New, uint32_t Flags);
bool MoveFileNoRedir(const UnicodeString& Existing, const UnicodeString& New);
bool CopyFileNoRedir(const UnicodeString& Existing, const UnicodeString& New, bool FailIfExists);
bool RemoveDirectoryNoRedir(const UnicodeString& Path);
bool DeleteFileNoRedir(const UnicodeString& Name);
// Mode 0777 less the umask, as the Windows call's default security gives.
bool CreateDirectoryNoRedir(const UnicodeString& Path);
// A file descriptor, or -1. Folders open only with FILE_FLAG_BACKUP_SEMANTICS,
// which is added while BackupPrivilegeHeld. Share modes have no Linux
// counterpart and are ignored. The caller closes the descriptor.
int CreateFileNoRedir(const UnicodeString& Name, uint32_t Access, uint32_t ShareMode,
                      uint32_t Disposition, uint32_t FlagsAndAttributes);
// Name is a path or a folder path followed by a mask ("*", "*.txt").
THandle FindFirstFileNoRedir(const UnicodeString& Name, TWin32FindData& Data);
bool FindNextFileRaw(THandle Handle, TWin32FindData& Data);
bool FindCloseRaw(THandle Handle);
uint32_t GetFileAttributesNoRedir(const UnicodeString& Name);
bool SetFileAttributesNoRedir(const UnicodeString& Name, uint32_t Attributes);
bool SetCurrentDirectoryRaw(const UnicodeString& Path);
// Empty on failure.
UnicodeString GetCurrentDirectoryRaw();
// Linux has no short names: the path itself when it exists, else empty.
UnicodeString GetLongPathNameNoRedir(const UnicodeString& ShortPath);

// ---- Path and current folder ----

// The identity on Linux: paths need no prefix here.
UnicodeString LongPathName(const UnicodeString& Path);
UnicodeString GetLongPathNameStr(const UnicodeString& Path);
UnicodeString GetCurrentFolder();
bool SetCurrentFolder(const UnicodeString& Path);

// ---- Existence and kinds ----

bool FileExistsLong(const UnicodeString& Path);
int32_t FileAgeLong(const UnicodeString& Path);
bool DirectoryExistsLong(const UnicodeString& Path);
bool FolderOrAncestorExists(const UnicodeString& Path);
bool FolderIsEmpty(const UnicodeString& Path);
bool EntryExistsLong(const UnicodeString& Path, bool& IsFolder);
bool IsPlainFileLong(const UnicodeString& Path);
bool IsPlainFileLongDefault(const UnicodeString& Path, bool Default);

// ---- Attributes ----

uint64_t GetFileAttributesLong(const UnicodeString& Path);
// 0 on success, else the Windows error number.
uint64_t SetFileAttributesLong(const UnicodeString& Path, uint32_t Attributes);

// ---- Deleting, renaming, removing ----

bool DeleteFileLong(const UnicodeString& Path);
// Never replaces an existing target: fails with ERROR_ALREADY_EXISTS (183).
bool MoveFileLong(const UnicodeString& OldPath, const UnicodeString& NewPath);
bool RemoveDirLong(const UnicodeString& Path, int Tries);
bool DeleteFileOrFolderLong(const UnicodeString& Path);

// ---- Finding ----

uint64_t FindFirstLong(const UnicodeString& Path, uint32_t AttributeMask, TSearchRecW& Rec);
uint64_t FindNextLong(TSearchRecW& Rec);
void FindCloseLong(TSearchRecW& Rec);
TFileTime LastWriteFileTimeLong(const UnicodeString& Path);
TFileTime CreationFileTimeLong(const UnicodeString& Path);
UnicodeString NameOnDiskLong(const UnicodeString& Path);
bool GetFileDateTimeLong(const UnicodeString& Path, TDateTime& DateTime);
TDateTime FileDateTimeLong(const UnicodeString& Path);

// ---- File names ----

void SplitFileNameParts(const UnicodeString& FileName, UnicodeString& Folder, UnicodeString& Name,
                        UnicodeString& Extension, bool WithDelimiter);
UnicodeString ReplaceFileExt(const UnicodeString& FileName, const UnicodeString& NewExtension);
UnicodeString UNCShareName(const UnicodeString& Path);

// ---- Identity and diagnostics ----

bool GetFileIdentity(const UnicodeString& Path, TFileIdentityInfo& Info, uint64_t& FileIndex);
bool IsSameFileOnDisk(const UnicodeString& Path1, const UnicodeString& Path2);
// Writes the folder dump into an open text file (usually the thread's log).
void LogFolderListing(TTextFile& TextFile, const UnicodeString& Path);

// ---- Helpers shared with the file classes ----

// Windows-style attributes of a path (symbolic links as themselves), or
// INVALID_FILE_ATTRIBUTES with the pending error set.
uint32_t PathAttributesOf(const UnicodeString& Path);
struct statx;
// The same from the statx record Sx of the entry open as Fd (its extended
// attribute asked through Fd, so no path is walked again).
uint32_t OpenFileAttributesOf(int Fd, const struct statx& Sx, const UnicodeString& Path);
// Writes into the thread's log that a folder below a side's base was a link
// (and so was not followed), once per folder, when the last lookup met one.
void LogRefusedLinkFolder();
// FILETIME of a POSIX time stamp, and back.
TFileTime FileTimeFromUnix(int64_t Seconds, int64_t Nanoseconds);
int32_t FileTimeToDosDateTimeLocal(TFileTime FileTime);
