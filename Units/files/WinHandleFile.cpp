#include "WinHandleFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "Beneath.h"
#include "QVWideStrings.h"
#include "UniqueFd.h"
#include "WinErrors.h"

namespace {

thread_local std::string OfferedPath;
thread_local TUniqueFd OfferedFd;
thread_local bool OfferedWhole = false;

// The offered descriptor of Path, -1 when there is none.
int TakeOfferedFile(const std::string& Path, bool& Whole) {
  if (!OfferedFd.Valid() || Path != OfferedPath) return -1;
  OfferedPath.clear();
  Whole = OfferedWhole;
  return OfferedFd.Release();
}

bool IsFolder(const std::string& P) {
  struct stat st {};
  return BeneathStat(P, st, true) == 0 && S_ISDIR(st.st_mode);
}

std::string ParentOf(const std::string& P) {
  std::string s = P;
  while (s.size() > 1 && s.back() == '/')
    s.pop_back();
  size_t slash = s.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : s.substr(0, slash);
}

// Windows tells a missing file (2) from a missing folder on the way (3).
uint32_t OpenError(int Errno, const std::string& Path) {
  if (Errno == ENOENT && (Path.empty() || !IsFolder(ParentOf(Path)))) return ERROR_PATH_NOT_FOUND;
  return WinErrorFromErrno(Errno);
}

// Handle 0 means "closed", so a descriptor must never be 0 (it can be when
// the process runs without standard input); the standard descriptors are
// avoided altogether.
int AboveStdio(int Fd) {
  if (Fd < 0 || Fd > 2) return Fd;
  const TUniqueFd Low(Fd); // closed on return; the dup's errno stays
  return fcntl(Fd, F_DUPFD_CLOEXEC, 3);
}

int64_t RoundUpToBlock(int64_t N) {
  return (N + NoBufferingBlockSize - 1) / NoBufferingBlockSize * NoBufferingBlockSize;
}

// Unbuffered I/O needs aligned buffers and offsets; when the file system or
// the caller's buffer refuses it, the descriptor falls back to buffered I/O.
bool DropDirectIO(int Fd) {
  int fl = fcntl(Fd, F_GETFL);
  if (fl < 0 || !(fl & O_DIRECT)) return false;
  return fcntl(Fd, F_SETFL, fl & ~O_DIRECT) == 0;
}

} // namespace

void OfferOpenedFile(const std::string& Path, int Fd, bool Whole) {
  OfferedFd.Reset(Fd);
  OfferedPath.assign(Path);
  OfferedWhole = Whole;
}

void DropOfferedFile() {
  OfferedFd.Reset();
  OfferedPath.clear();
}

tWinHandleFile::~tWinHandleFile() {
  if (Handle != 0 && Handle != uintptr_t(-1)) close(Fd());
}

int tWinHandleFile::Fd() const {
  return Handle == 0 || Handle == uintptr_t(-1) ? -1 : static_cast<int>(Handle);
}

bool tWinHandleFile::OpenHandle(int Flags, bool AttributesOnly, bool Sequential) {
  // A second open on the same object must not leak the first descriptor.
  if (Handle != 0) Close();
  // Case-sensitive mode asks for POSIX semantics, which Linux names always
  // have; the share modes have no Linux counterpart (no mandatory locks).
  const std::string p = Native(Name);
  if (p.empty()) {
    ErrorCode = ERROR_PATH_NOT_FOUND;
    SetLastError(ERROR_PATH_NOT_FOUND);
    Handle = 0;
    return false;
  }
  int fd;
  if (AttributesOnly) {
    // The entry itself: folders open, links are not followed.
    fd = BeneathOpen(p, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  } else {
    // An open of a FIFO would wait for its other end: it never does here.
    int flags = Flags | O_CLOEXEC | O_NONBLOCK;
    const bool reparse = ExtraOpeningFlags & FILE_FLAG_OPEN_REPARSE_POINT;
    if (reparse) flags |= O_NOFOLLOW;
    if (DirectIO()) flags |= O_DIRECT;
    // Below a side's base no link is followed, the final name's neither.
    // A plain read of a file opened ahead (the same way) takes that one.
    bool advised = false;
    fd = Flags == O_RDONLY && !reparse && !(flags & O_DIRECT) ? TakeOfferedFile(p, advised) : -1;
    if (fd < 0) fd = BeneathOpen(p, flags, 0666);
    if (fd < 0 && errno == EINVAL && (flags & O_DIRECT)) {
      flags &= ~O_DIRECT;
      fd = BeneathOpen(p, flags, 0666);
    }
    // A link opened itself can only be held, not read.
    bool held = false;
    if (fd < 0 && errno == ELOOP && reparse) {
      fd = BeneathOpen(p, O_PATH | O_NOFOLLOW | O_CLOEXEC);
      held = true;
    }
    // The status flags are those of the open (F_SETFL leaves the access
    // mode and the creation flags alone): no need to ask for them first.
    if (fd >= 0 && !held) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (fd >= 0 && !advised && (Sequential || (ExtraOpeningFlags & FILE_FLAG_SEQUENTIAL_SCAN)))
      posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  fd = AboveStdio(fd);
  if (fd < 0) {
    const int e = errno;
    LogRefusedLinkFolder();
    ErrorCode = OpenError(e, p);
    if (ErrorCode == 0) ErrorCode = ERROR_ACCESS_DENIED;
    SetLastError(static_cast<uint32_t>(ErrorCode));
    Handle = 0;
    return false;
  }
  Handle = static_cast<uintptr_t>(fd);
  return true;
}

bool tWinHandleFile::OpenForReading(bool /*Exclusive*/) {
  // Folders open for reading too (backup semantics).
  if (!OpenHandle(O_RDONLY, false, true)) return false;
  TrackedPosition = 0;
  return true;
}

bool tWinHandleFile::OpenForWriting() {
  if (!OpenHandle(O_RDWR, false, true)) return false;
  TrackedPosition = 0;
  return true;
}

bool tWinHandleFile::CreateNew() {
  if (Name.empty()) throw Exception(u"Attempt to create a file without a name");
  if (!OpenHandle(O_RDWR | O_CREAT | O_TRUNC, false, false)) return false;
  // Replacing an existing file is no error here.
  SetLastError(0);
  TrackedPosition = 0;
  return true;
}

bool tWinHandleFile::OpenForAttributes(bool /*ReadOnly*/) {
  // Times and attributes are set through the entry's path on Linux, where
  // ownership (not an access mode) decides; both forms open the entry itself.
  if (!OpenHandle(0, true, false)) return false;
  TrackedPosition = 0;
  return true;
}

bool tWinHandleFile::Close() {
  bool ok = true;
  if (Handle != 0) {
    if (close(Fd()) != 0) {
      ErrorCode = WinErrorFromErrno(errno);
      SetLastError(static_cast<uint32_t>(ErrorCode));
      ok = false;
    }
  }
  Handle = 0;
  TrackedPosition = 0;
  return ok;
}

bool tWinHandleFile::isOpen() {
  return Handle != 0;
}

bool tWinHandleFile::Delete() {
  if (DeleteFileNoRedir(Name)) return true;
  ErrorCode = GetLastError();
  return false;
}

bool tWinHandleFile::Rename(const UnicodeString& NewName) {
  if (MoveFileLong(Name, NewName)) {
    Name = NewName;
    return true;
  }
  ErrorCode = static_cast<int64_t>(SysUtilsWLastError);
  return false;
}

int32_t tWinHandleFile::Read(void* Buffer, int32_t Count) {
  SetLastError(0);
  const int fd = Fd();
  if (fd < 0) {
    ErrorCode = ERROR_INVALID_HANDLE;
    SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  if (Count <= 0) return 0;
  const int64_t want = DirectIO() ? RoundUpToBlock(Count) : Count;
  auto* p = static_cast<char*>(Buffer);
  int64_t done = 0;
  int err = 0;
  while (done < want) {
    ssize_t n = read(fd, p + done, static_cast<size_t>(want - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL && DropDirectIO(fd)) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    done += n;
  }
  TrackedPosition += done;
  if (err != 0) SetLastError(WinErrorFromErrno(err));
  if (done == 0 && err != 0) {
    ErrorCode = GetLastError();
    return -1;
  }
  const int32_t result = static_cast<int32_t>(std::min<int64_t>(done, Count));
  if (result < Count) ErrorCode = GetLastError();
  return result;
}

int32_t tWinHandleFile::Write(const void* Buffer, int32_t Count) {
  SetLastError(0);
  const int fd = Fd();
  if (fd < 0) {
    ErrorCode = ERROR_INVALID_HANDLE;
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (Count <= 0) return 0;
  const int64_t want = DirectIO() ? RoundUpToBlock(Count) : Count;
  auto* p = static_cast<const char*>(Buffer);
  int64_t done = 0;
  while (done < want) {
    ssize_t n = write(fd, p + done, static_cast<size_t>(want - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL && DropDirectIO(fd)) continue;
      SetLastError(WinErrorFromErrno(errno));
      break;
    }
    if (n == 0) {
      SetLastError(ERROR_DISK_FULL);
      break;
    }
    done += n;
  }
  TrackedPosition += done;
  if (done < Count) ErrorCode = GetLastError();
  return static_cast<int32_t>(std::min<int64_t>(done, 0x7FFFFFFF));
}

bool tWinHandleFile::Seek(int64_t Position) {
  const int fd = Fd();
  if (fd >= 0) {
    off_t r = Position < 0 ? (errno = EINVAL, off_t(-1)) : lseek(fd, Position, SEEK_SET);
    if (r >= 0 && r == Position) {
      TrackedPosition = Position;
      return true;
    }
    ErrorCode = r < 0 ? WinErrorFromErrno(errno) : ERROR_INVALID_PARAMETER;
  } else {
    ErrorCode = ERROR_INVALID_HANDLE;
  }
  SetLastError(static_cast<uint32_t>(ErrorCode));
  TrackedPosition = -1;
  return false;
}

int64_t tWinHandleFile::GetPosition() {
  const int fd = Fd();
  off_t r = fd >= 0 ? lseek(fd, 0, SEEK_CUR) : -1;
  if (r < 0) {
    ErrorCode = fd >= 0 ? WinErrorFromErrno(errno) : ERROR_INVALID_HANDLE;
    SetLastError(static_cast<uint32_t>(ErrorCode));
    return -1;
  }
  TrackedPosition = r;
  return r;
}

int64_t tWinHandleFile::GetSize() {
  const int fd = Fd();
  if (fd >= 0 && !DirectIO()) {
    off_t end = lseek(fd, 0, SEEK_END);
    if (end >= 0) {
      lseek(fd, 0, SEEK_SET);
      TrackedPosition = 0;
      return end;
    }
    // A handle that cannot seek (a link or folder held for its attributes)
    // answers as a closed object does.
  }
  TWin32FindData d;
  THandle h = FindFirstFileNoRedir(Name, d);
  if (h == INVALID_HANDLE_VALUE) return -1;
  FindCloseRaw(h);
  if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return -2;
  return (static_cast<int64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
}

bool tWinHandleFile::CanTruncate() {
  return true;
}

bool tWinHandleFile::Truncate() {
  const int fd = Fd();
  off_t pos = fd >= 0 ? lseek(fd, 0, SEEK_CUR) : -1;
  if (pos >= 0 && ftruncate(fd, pos) == 0) return true;
  ErrorCode = fd >= 0 ? WinErrorFromErrno(errno) : ERROR_INVALID_HANDLE;
  SetLastError(static_cast<uint32_t>(ErrorCode));
  return false;
}
