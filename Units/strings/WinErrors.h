// Windows error numbers as the file layer reports them, made from errno, with a
// short text for each, and the thread's pending error (the GetLastError value
// of the file wrappers).
#pragma once

#include <cstdint>

#include "SysUtils.h"

constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr uint32_t ERROR_ACCESS_DENIED = 5;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_NOT_SAME_DEVICE = 17;
constexpr uint32_t ERROR_NO_MORE_FILES = 18;
constexpr uint32_t ERROR_WRITE_PROTECT = 19;
constexpr uint32_t ERROR_NOT_READY = 21;
constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
constexpr uint32_t ERROR_LOCK_VIOLATION = 33;
constexpr uint32_t ERROR_HANDLE_EOF = 38;
constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
constexpr uint32_t ERROR_BAD_NETPATH = 53;
constexpr uint32_t ERROR_NETWORK_BUSY = 54;
constexpr uint32_t ERROR_DEV_NOT_EXIST = 55;
constexpr uint32_t ERROR_UNEXP_NET_ERR = 59;
constexpr uint32_t ERROR_NETNAME_DELETED = 64;
constexpr uint32_t ERROR_NETWORK_ACCESS_DENIED = 65;
constexpr uint32_t ERROR_BAD_DEV_TYPE = 66;
constexpr uint32_t ERROR_BAD_NET_NAME = 67;
constexpr uint32_t ERROR_FILE_EXISTS = 80;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_BROKEN_PIPE = 109;
constexpr uint32_t ERROR_DISK_FULL = 112;
constexpr uint32_t ERROR_SEM_TIMEOUT = 121;
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ERROR_INVALID_NAME = 123;
constexpr uint32_t ERROR_DIR_NOT_EMPTY = 145;
constexpr uint32_t ERROR_BUSY = 170;
constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
constexpr uint32_t ERROR_FILE_TOO_LARGE = 223;
constexpr uint32_t ERROR_DIRECTORY = 267;
constexpr uint32_t ERROR_NOT_A_REPARSE_POINT = 4390;
constexpr uint32_t ERROR_IO_DEVICE = 1117;
constexpr uint32_t ERROR_TOO_MANY_LINKS = 1142;
constexpr uint32_t ERROR_NOT_FOUND = 1168;
constexpr uint32_t ERROR_CANCELLED = 1223;
constexpr uint32_t ERROR_NOT_ALL_ASSIGNED = 1300;
constexpr uint32_t ERROR_NO_SUCH_PRIVILEGE = 1313;
constexpr uint32_t ERROR_PRIVILEGE_NOT_HELD = 1314;
constexpr uint32_t ERROR_NONE_MAPPED = 1332;
constexpr uint32_t ERROR_NO_SYSTEM_RESOURCES = 1450;
constexpr uint32_t ERROR_CANT_RESOLVE_FILENAME = 1921;

// The Windows number for an errno value; ERROR_SUCCESS for 0, and
// ERROR_INVALID_FUNCTION for a value without a closer match. ENOENT always
// gives ERROR_FILE_NOT_FOUND: callers that know the parent folder is missing
// report ERROR_PATH_NOT_FOUND themselves.
uint32_t WinErrorFromErrno(int Errno);

// The text of a Windows number, without a final line break: for a number
// made from errno the system's own text and the errno's name ("No such file
// or directory (ENOENT)"), else a short English text; empty for a number
// unknown here.
UnicodeString WinErrorText(uint32_t Code);
// The errno behind a Windows number: the thread's own when its pending error
// is Code and was made from one, else the usual one; 0 for a number that
// does not come from errno.
int ErrnoOfWinError(uint32_t Code);
// The system's text of Errno and its name.
UnicodeString ErrnoText(int Errno);

// The calling thread's pending Windows error: what the last failing file call
// of this thread left (the file wrappers set it, successful calls leave it).
uint32_t GetLastError();
void SetLastError(uint32_t Code);
// Sets the pending error from errno (WinErrorFromErrno) and returns it.
uint32_t SetLastErrorFromErrno(int Errno);
// Sets the pending error to Code, made from Errno.
void SetLastErrorOf(uint32_t Code, int Errno);
