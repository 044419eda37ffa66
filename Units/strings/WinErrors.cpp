// errno -> Windows error numbers, their texts and the thread's pending error.
#include "WinErrors.h"

#include <cerrno>
#include <cstring>

namespace {

// Forms a pair with ThreadLastErrno: the errno is trusted only while this number matches, so every
// setter writes both.
thread_local uint32_t ThreadLastError = 0;
// The errno ThreadLastError was made from; 0 when it was set otherwise.
thread_local int ThreadLastErrno = 0;

struct TErrorText {
  uint32_t Code;
  const char* Text;
};

// WinErrorText reaches these texts only for numbers without an errno. ERROR_FILE_NOT_FOUND, for
// one, is described by the system's ENOENT text instead.
const TErrorText ErrorTexts[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "The function is not valid for this object."},
    {ERROR_FILE_NOT_FOUND, "The file was not found."},
    {ERROR_PATH_NOT_FOUND, "The path was not found."},
    {ERROR_TOO_MANY_OPEN_FILES, "Too many files are open."},
    {ERROR_ACCESS_DENIED, "Access was denied."},
    {ERROR_INVALID_HANDLE, "The handle is not valid."},
    {ERROR_NOT_ENOUGH_MEMORY, "There is not enough memory for this operation."},
    {ERROR_NOT_SAME_DEVICE, "The file cannot be moved to a different disk."},
    {ERROR_NO_MORE_FILES, "There are no more files."},
    {ERROR_WRITE_PROTECT, "The medium is write-protected."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_SHARING_VIOLATION, "The file is in use by another process."},
    {ERROR_LOCK_VIOLATION, "A part of the file is locked by another process."},
    {ERROR_HANDLE_EOF, "The end of the file was reached."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_BAD_NETPATH, "The network path was not found."},
    {ERROR_NETWORK_BUSY, "The network is busy."},
    {ERROR_DEV_NOT_EXIST, "The connection to the side was lost or the device is gone."},
    {ERROR_UNEXP_NET_ERR, "An unexpected network error occurred."},
    {ERROR_NETNAME_DELETED, "The network name is no longer available."},
    {ERROR_NETWORK_ACCESS_DENIED, "Network access was denied."},
    {ERROR_BAD_DEV_TYPE, "The device type is not the one asked for."},
    {ERROR_BAD_NET_NAME, "The network name was not found."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "A parameter is not valid."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_SEM_TIMEOUT, "The operation timed out."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed is too small."},
    {ERROR_INVALID_NAME, "The name is not valid."},
    {ERROR_DIR_NOT_EMPTY, "The folder is not empty."},
    {ERROR_BUSY, "The resource is in use."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_FILENAME_EXCED_RANGE, "The file name or extension is too long."},
    {ERROR_FILE_TOO_LARGE, "The file is too large for the file system."},
    {ERROR_DIRECTORY, "The name is not a folder."},
    {ERROR_IO_DEVICE, "An input/output error occurred on the device."},
    {ERROR_TOO_MANY_LINKS, "The file has too many links."},
    {ERROR_NOT_FOUND, "Element not found."},
    {ERROR_CANCELLED, "The operation was cancelled."},
    {ERROR_NOT_ALL_ASSIGNED, "Not all privileges or groups were assigned."},
    {ERROR_NO_SUCH_PRIVILEGE, "The privilege does not exist."},
    {ERROR_PRIVILEGE_NOT_HELD, "The process does not hold a required privilege."},
    {ERROR_NONE_MAPPED, "No account name was found for the identifier."},
    {ERROR_NO_SYSTEM_RESOURCES, "There are not enough system resources for the operation."},
    {ERROR_CANT_RESOLVE_FILENAME, "The name cannot be resolved (too many symbolic links)."},
    {ERROR_NOT_A_REPARSE_POINT, "The file is not a reparse point."},
    // The network connections' numbers.
    {85, "The local device name is already in use."},
    {1219, "The share is already connected under another user name."},
    {1326, "The user name or password is incorrect."},
    {2250, "This network connection does not exist."},
    {2401, "There are open files on this connection."},
};

} // namespace

// Many errno values share one number, so the mapping cannot be reversed without loss;
// ErrnoOfWinError keeps the original for that reason. On Linux EWOULDBLOCK and EOPNOTSUPP have the
// values of EAGAIN and ENOTSUP, so adding them as further cases would not compile.
uint32_t WinErrorFromErrno(int Errno) {
  switch (Errno) {
  case 0:
    return ERROR_SUCCESS;
  case ENOENT:
    // Linux gives ENOENT for a missing parent folder too, so callers cannot conclude from this
    // number that the folder exists.
    return ERROR_FILE_NOT_FOUND;
  case ENOTDIR:
    return ERROR_PATH_NOT_FOUND;
  case EACCES:
  case EPERM:
  // Linux reports EISDIR when a folder is opened for writing; Windows answers such an open with
  // access denied.
  case EISDIR:
    return ERROR_ACCESS_DENIED;
  case EROFS:
    return ERROR_WRITE_PROTECT;
  // ETXTBSY comes from writing to a program that is running, which Windows also reports as a
  // sharing violation.
  case EBUSY:
  case ETXTBSY:
    return ERROR_SHARING_VIOLATION;
  case EEXIST:
    return ERROR_ALREADY_EXISTS;
  case ENOTEMPTY:
    return ERROR_DIR_NOT_EMPTY;
  case ENOSPC:
  case EDQUOT:
    return ERROR_DISK_FULL;
  case ENAMETOOLONG:
    return ERROR_FILENAME_EXCED_RANGE;
  case EILSEQ:
    return ERROR_INVALID_NAME;
  case EXDEV:
    return ERROR_NOT_SAME_DEVICE;
  case EINVAL:
  case E2BIG:
    return ERROR_INVALID_PARAMETER;
  case ENOTSUP:
  case ENOSYS:
    return ERROR_NOT_SUPPORTED;
  case EMFILE:
  case ENFILE:
    return ERROR_TOO_MANY_OPEN_FILES;
  case ENOMEM:
    return ERROR_NOT_ENOUGH_MEMORY;
  case EBADF:
    return ERROR_INVALID_HANDLE;
  case ENOMEDIUM:
  case ENODEV:
  case ENXIO:
    return ERROR_NOT_READY;
  case EIO:
    return ERROR_IO_DEVICE;
  case EFBIG:
    return ERROR_FILE_TOO_LARGE;
  case EMLINK:
    return ERROR_TOO_MANY_LINKS;
  case ELOOP:
    return ERROR_CANT_RESOLVE_FILENAME;
  // Non-blocking file locks fail with EAGAIN when another holder has the lock.
  case EAGAIN:
    return ERROR_LOCK_VIOLATION;
  case ETIMEDOUT:
    return ERROR_SEM_TIMEOUT;
  case EPIPE:
    return ERROR_BROKEN_PIPE;
  // A stale network file handle and the unreachable-host errors all become one number. It has no
  // entry in UsualErrnos, so without the thread's own errno its text comes from ErrorTexts.
  case ESTALE:
  case EHOSTDOWN:
  case EHOSTUNREACH:
  case ENETUNREACH:
  case ENETDOWN:
  case ECONNREFUSED:
    return ERROR_BAD_NETPATH;
  case ENODATA:
    return ERROR_NOT_FOUND;
  case ECANCELED:
  // An interrupted call counts as cancelled; a caller that wants to retry on EINTR has to test
  // errno before converting it.
  case EINTR:
    return ERROR_CANCELLED;
  // Unlisted values still give a non-zero number, so a failure never turns into ERROR_SUCCESS.
  default:
    return ERROR_INVALID_FUNCTION;
  }
}

namespace {

// The errno each number made from one stands for when the thread's own is
// not known.
const struct {
  // Not an exact inverse of WinErrorFromErrno: ENOTDIR becomes ERROR_PATH_NOT_FOUND, which leads
  // back to ENOENT here.
  uint32_t Code;
  int Errno;
} UsualErrnos[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},      {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE}, {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_INVALID_HANDLE, EBADF},       {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_NOT_SAME_DEVICE, EXDEV},      {ERROR_WRITE_PROTECT, EROFS},
    {ERROR_SHARING_VIOLATION, EBUSY},    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_FILE_EXISTS, EEXIST},         {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_FILE_TOO_LARGE, EFBIG},       {ERROR_IO_DEVICE, EIO},
    {ERROR_TOO_MANY_LINKS, EMLINK},      {ERROR_CANT_RESOLVE_FILENAME, ELOOP},
    {ERROR_BROKEN_PIPE, EPIPE},          {ERROR_SEM_TIMEOUT, ETIMEDOUT},
    {ERROR_DIRECTORY, ENOTDIR},
};

} // namespace

// Returns 0 when no errno is known for Code, which callers must treat as "none" and not as
// success.
int ErrnoOfWinError(uint32_t Code) {
  // The thread's own errno is more exact than the table. After SetLastErrorFromErrno(EPERM),
  // ERROR_ACCESS_DENIED gives EPERM; after a plain SetLastError with the same number it gives
  // EACCES. Comparing the code keeps the errno from being used for a different error.
  if (ThreadLastErrno != 0 && ThreadLastError == Code) return ThreadLastErrno;
  for (const auto& u : UsualErrnos)
    if (u.Code == Code) return u.Errno;
  return 0;
}

UnicodeString ErrnoText(int Errno) {
  char Buf[256];
  // The GNU strerror_r: the text may or may not be in Buf.
  const char* Text = strerror_r(Errno, Buf, sizeof Buf);
  // Null for a number without a symbolic name; the text then ends in the plain number. ENOENT
  // gives "No such file or directory (ENOENT)", an unknown 9999 ends in "(errno 9999)".
  const char* Name = strerrorname_np(Errno);
  return UTF8Decode(Text) + u" (" +
         (Name ? UTF8Decode(Name) : u"errno " + IntToStr(int64_t(Errno))) + u")";
}

// Prefers the errno text, then the table, and returns an empty string for an unknown number, so
// callers that show the result should be ready for that. The answer for one Code can differ
// between threads, since the pending errno takes part.
UnicodeString WinErrorText(uint32_t Code) {
  if (const int E = ErrnoOfWinError(Code); E != 0) return ErrnoText(E);
  for (const auto& e : ErrorTexts)
    if (e.Code == Code) return UTF8Decode(e.Text);
  return UnicodeString();
}

// Reading does not clear the value; it stays until this thread sets another.
uint32_t GetLastError() {
  return ThreadLastError;
}

void SetLastError(uint32_t Code) {
  ThreadLastError = Code;
  // Without this reset, an errno left from an earlier failure with the same number would be
  // reported as the cause of this one.
  ThreadLastErrno = 0;
}

// Takes errno as an argument, so the caller can save it before other calls overwrite it. An Errno
// of 0 stores ERROR_SUCCESS and clears the pair.
uint32_t SetLastErrorFromErrno(int Errno) {
  // Goes through SetLastErrorOf because SetLastError would drop the errno.
  SetLastErrorOf(WinErrorFromErrno(Errno), Errno);
  return ThreadLastError;
}

// For callers that choose the number themselves but still want the real errno in the text: Code is
// stored as given, without checking it against WinErrorFromErrno. With Errno 0 it does the same as
// SetLastError.
void SetLastErrorOf(uint32_t Code, int Errno) {
  ThreadLastError = Code;
  ThreadLastErrno = Errno;
}
