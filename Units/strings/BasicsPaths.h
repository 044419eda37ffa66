// Path, URL and file-name routines of unit Basics: telling a remote URL from a
// local path, cutting, joining, cleaning and comparing both kinds, error texts
// and the long-path prefix.
//
// They run hundreds of times per file: each walks its text once and allocates
// nothing beyond its result. None raises for ordinary input.
//
// Local paths here are POSIX ("/"). Texts in Windows form (a drive letter and
// colon first, or a leading "\", as in UNC paths and "\\?\" prefixes) still come
// from settings, peers and shares; the local splitting routines read those with
// "\" as the delimiter and every other local path with PathDelim.
#pragma once

#include <cstdint>

#include "SysUtils.h"

class TTextFile;

// The local path delimiter.
inline const UnicodeString PathDelim = u"/";
constexpr char16_t PathDelimChar = u'/';

// ---------------------------------------------------------------------------
// Joining

// A and B with exactly one Delim between them: a Delim ending A and one
// starting B count once; none gets one inserted; an empty part gives the other
// unchanged. Delim is compared as a whole with the last character of A and the
// first of B, so a delimiter of two or more characters is always inserted.
UnicodeString JoinPathParts(const UnicodeString& A, const UnicodeString& B,
                            const UnicodeString& Delim);
AnsiString JoinPathPartsAnsi(const AnsiString& A, const AnsiString& B, const AnsiString& Delim);
// B as 8-bit text in the system code page (UTF-8 here).
UnicodeString JoinPathPartsAnsiName(const UnicodeString& A, const AnsiString& B,
                                    const UnicodeString& Delim);
// When Delim is not "\", every "\" in B becomes Delim first.
UnicodeString JoinPathPartsSafe(const UnicodeString& A, const UnicodeString& B,
                                const UnicodeString& Delim);

// ---------------------------------------------------------------------------
// File names

// ":" becomes "."; "<", ">", "*", "?" and "|" go; a double quote becomes an
// apostrophe. With AllowDriveColon a colon right after a leading drive letter
// stays.
UnicodeString CleanFileNameChars(const UnicodeString& Name, bool AllowDriveColon);
// A name for a file the program creates: CleanFileNameChars without the drive
// colon, "\" and "/" become "-", NUL characters go, apostrophes become "!"
// unless KeepApostrophe, trailing dots go. May be empty. The set keeps names
// valid on Windows shares as well.
UnicodeString MakeValidFileName(const UnicodeString& Name, bool KeepApostrophe = false);
// 1-based position of the first Sub in S (0 when absent, 1 for an empty Sub),
// also kept as the calling thread's last found position.
int32_t PosAndRemember(const UnicodeString& Sub, const UnicodeString& S);

// ---------------------------------------------------------------------------
// Error texts
//
// Codes are the Windows error numbers the file layer reports (WinErrors.h);
// the texts are this system's. Prefix and Suffix frame a non-empty message.

// Empty when Code is 0 and Force is false; "Verify mismatch" for the program's
// own code 32767; else the text of Code ("Error <n>" for a number without
// one), with CutDot without a final ".".
UnicodeString ErrorMessageText(uint64_t Code, const UnicodeString& Prefix = UnicodeString(),
                               const UnicodeString& Suffix = UnicodeString(), bool Force = false,
                               bool CutDot = false);
// The text of the thread's pending error (GetLastError of WinErrors.h), or of
// Code when none is pending; empty when both are 0 and Force is false.
UnicodeString LastErrorText(const UnicodeString& Prefix = UnicodeString(),
                            const UnicodeString& Suffix = UnicodeString(), bool Force = false,
                            uint64_t Code = 0);
UnicodeString ErrorCodeText(bool Force, uint64_t Code = 0);
UnicodeString LastErrorTextWithPrefix(const UnicodeString& Prefix, uint64_t Code = 0);
// The file's pending I/O result (its errno), cleared by reading. The pending
// result lives in each text file object here, not in the process.
int32_t IOResultInt(TTextFile& F);

// ---------------------------------------------------------------------------
// Long paths

// The Windows long-path form of a Windows-form text: a drive path gets "\\?\",
// a UNC path "\\?\UNC\" in place of its "\\", and in those and in texts that
// already begin "\\?" every "/" becomes "\". Texts shorter than 3 characters
// and POSIX paths come back unchanged (the local file layer needs no prefix).
UnicodeString AddLongPathPrefix(const UnicodeString& Path);
// Every "/" to "\" or the reverse, in place.
void SlashToBackslash(UnicodeString& S);
void BackslashToSlash(UnicodeString& S);
void SlashToBackslashAnsi(AnsiString& S);
void BackslashToSlashAnsi(AnsiString& S);

// ---------------------------------------------------------------------------
// Splitting. "URL" is any text IsURLPath accepts; the "Any" routines take a
// URL or a local path.

// URL: ExtractURLFolder. Local: up to and including the last delimiter; a
// Windows-form "X:..." without "\" gives "X:\"; otherwise empty.
UnicodeString ExtractFilePathAny(const UnicodeString& Path);
// URL: ExtractURLFileNameNoQuery. Local: after the last delimiter (all of it
// when there is none).
UnicodeString ExtractFileNameAny(const UnicodeString& Path);
UnicodeString ExtractFileNameAny2(const UnicodeString& Path);
// URL: ExtractURLFileExt. Local: from the last "." to the end when no
// delimiter follows it; otherwise empty.
UnicodeString ExtractFileExtAny(const UnicodeString& Path);
// Up to the last delimiter, without it unless the character before it is a
// delimiter too ("\\" of a UNC start stays) or it is the POSIX root "/";
// "C:\file" gives "C:"; no delimiter gives empty.
UnicodeString ExtractFileDirNoDelim(const UnicodeString& Path);
// "X:" for a drive path; "\\server\share" (or all of a shorter "\\..." text);
// otherwise empty.
UnicodeString ExtractDriveOrUNCRoot(const UnicodeString& Path);
// Up to and including the last "/"; empty when there is none.
UnicodeString ExtractURLPath(const UnicodeString& URL);
AnsiString ExtractURLPathAnsi(const AnsiString& URL);
// After the last "/"; all of it when there is none.
UnicodeString ExtractAfterLastSlash(const UnicodeString& URL);
AnsiString ExtractAfterLastSlashAnsi(const AnsiString& URL);
// The part before the first "?", up to and including its last "/".
UnicodeString ExtractURLFolder(const UnicodeString& URL);
AnsiString ExtractURLFolderAnsi(const AnsiString& URL);
// In the part before the first "?": from the last "." to the end when no "/"
// follows it; otherwise empty.
UnicodeString ExtractURLFileExt(const UnicodeString& URL);
AnsiString ExtractURLFileExtAnsi(const AnsiString& URL);
// The last segment before the first "?", followed by the "?" and the whole
// query ("a/b/c.txt?x=1/2" gives "c.txt?x=1/2").
UnicodeString ExtractURLFileNameNoQuery(const UnicodeString& URL);
AnsiString ExtractURLFileNameNoQueryAnsi(const AnsiString& URL);
// The program's TEMP (GetEnvVar), else TMPDIR, else "/tmp".
UnicodeString TempFolderFromEnv();

// ---------------------------------------------------------------------------
// Tests and comparisons

// True when the text begins, without regard to case, with one of "FTP://",
// "SFTP://", "SMB://", "HTTP://", "GDOCS://", "RSYNC://", "HTTPS://", "S3://",
// "GL://", "AZ://", "EXT://"; false for an empty text and one beginning "/".
bool IsURLPath(const UnicodeString& Path);
bool IsURLPathAnsi(const AnsiString& Path);
// A URL or a POSIX path from the root "/": a text that names its root and
// takes "/" between its levels.
bool IsSlashRootedPath(const UnicodeString& Path);
// Folder differs from Path and equals ExtractURLPath(Path) without its
// trailing "/".
bool IsURLParentFolder(const UnicodeString& Folder, const UnicodeString& Path);
// Path is Base or lies below it (an empty Base holds everything). Compared in
// form C, without case unless the thread is case-sensitive, "/" read as "\"
// in Windows forms, "X:" read as "X:\". StripMasks cuts each text before its
// first "<" and then before its first "*".
bool IsSameOrSubPath(const UnicodeString& Path, const UnicodeString& Base, bool StripMasks);
// Name unchanged in case-sensitive mode, else UpperCaseW(Name).
UnicodeString UpperCaseUnlessCaseSensitive(const UnicodeString& Name);
// 1-based position of the last character of S found in Delims (NUL never
// matches); 0 when none.
int32_t LastDelimiterPos(const UnicodeString& Delims, const UnicodeString& S);
int32_t LastCharPos(char16_t Ch, const UnicodeString& S);
int32_t LastCharPos2(char16_t Ch, const UnicodeString& S);
// High part x 2^32 + low part of a find record's size; -1 when the high part
// is all ones.
int64_t FindDataFileSize(uint32_t SizeHigh, uint32_t SizeLow);
template <class TFindData> int64_t FindDataFileSize(const TFindData& FindData) {
  return FindDataFileSize(static_cast<uint32_t>(FindData.nFileSizeHigh),
                          static_cast<uint32_t>(FindData.nFileSizeLow));
}
inline UnicodeString AssignString(const UnicodeString& S) {
  return S;
}
inline UnicodeString AssignString4(const UnicodeString& S) {
  return S;
}

// ---------------------------------------------------------------------------
// Trimming, stripping and ensuring

// Leading blanks, NUL, CR, LF and TAB and trailing blanks and NUL removed.
UnicodeString TrimLeadingBlanks(const UnicodeString& S);
UnicodeString TrimLeadingBlanksW(const UnicodeString& S);
AnsiString TrimLeadingBlanksAnsi(const AnsiString& S);
AnsiString TrimLeadingBlanksAnsiF(const AnsiString& S);
// Every trailing CR and LF removed.
UnicodeString StripTrailingCRLF(const UnicodeString& S);
// One trailing Ch removed.
UnicodeString StripTrailingChar(const UnicodeString& S, char16_t Ch);
UnicodeString StripTrailingSlash(const UnicodeString& S);
AnsiString StripTrailingSlashAnsi(const AnsiString& S);
UnicodeString StripTrailingAsterisk(const UnicodeString& S);
// One trailing "\" removed, also from "\" itself.
UnicodeString RemoveTrailingBackslash(const UnicodeString& S);
// One trailing "\" removed from texts of two or more characters.
UnicodeString StripTrailingBackslash(const UnicodeString& S);
UnicodeString StripLeadingSlash(const UnicodeString& S);
AnsiString StripLeadingSlashAnsi(const AnsiString& S);
UnicodeString StripLeadingBackslash(const UnicodeString& S);
// Append or prepend the delimiter unless it is there (an empty text becomes it).
UnicodeString EnsureTrailingSlash(const UnicodeString& S);
UnicodeString EnsureTrailingBackslash(const UnicodeString& S);
UnicodeString EnsureTrailingBackslash2(const UnicodeString& S);
UnicodeString EnsureLeadingSlash(const UnicodeString& S);
UnicodeString EnsureLeadingBackslash(const UnicodeString& S);
// EnsureLeadingBackslash(JoinPathParts(A, B, "\\")) into Out, whose buffer
// is used again: the listing makes one such path per item.
void LeadingBackslashPathInto(UnicodeString& Out, const UnicodeString& A, const UnicodeString& B);
