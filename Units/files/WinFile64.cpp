/*
 * Reads and writes the times, attributes and security of one file, carrying them in tWinFile64Stat
 * objects. GetStat64 gathers everything, through the open descriptor where it can and by name
 * otherwise; the CreateNew functions derive changed copies, and the Set functions apply a status
 * to the file. Times go through the descriptor, so SetTimes and GetTimes need an open object,
 * while attributes and security go by Name and do not check for one. Failures of system calls are
 * translated to Windows error numbers in ErrorCode.
 */
#include "WinFile64.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Beneath.h"
#include "QVGlobal.h"
#include "QVUtilsFiles.h"
#include "TextFiles.h"
#include "WinErrors.h"

std::atomic<bool> LogTimeStampChanges{false};

// ---------------------------------------------------------------------------
// tWinFile64Stat

tWinFile64Stat::tWinFile64Stat() {
  FileSecurity.Init();
}

tWinFile64Stat::~tWinFile64Stat() {
  FileSecurity.Clear();
}

void tWinFile64Stat::ClearReadOnlyAttr() {
  Attr &= ~FILE_ATTRIBUTE_READONLY;
}

namespace {

// A status of another class is read as an empty one instead of failing: its Attr is 0, so it
// counts as writable, and its times are 0, so SetTimes changes neither time.
const tWinFile64Stat& As64(const tQVFileStat& Stat) {
  static const tWinFile64Stat Empty;
  const auto* s = dynamic_cast<const tWinFile64Stat*>(&Stat);
  return s ? *s : Empty;
}

// The empty path with AT_EMPTY_PATH asks about the descriptor itself, so a rename of the file
// meanwhile does not matter. On failure errno is left for the caller.
bool StatxOfFd(int Fd, struct statx& Sx) {
  return statx(Fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &Sx) ==
         0;
}

TFileTime FileTimeOf(const statx_timestamp& T) {
  return FileTimeFromUnix(T.tv_sec, T.tv_nsec);
}

// A file time as a time stamp; 0 leaves the time unchanged.
struct timespec TimespecOf(TFileTime T) {
  struct timespec ts {};
  if (T == 0) {
    ts.tv_nsec = UTIME_OMIT;
    return ts;
  }
  int64_t u = T - FileTimeUnixEpoch;
  int64_t sec = u / 10000000, rest = u % 10000000;
  // Division truncates toward zero, but tv_nsec must not be negative. One unit before 1970 gives
  // sec 0 and rest -1, which becomes sec -1 and rest 9999999, that is 999999900 ns.
  if (rest < 0) {
    rest += 10000000;
    --sec;
  }
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rest * 100);
  return ts;
}

UnicodeString LogTimeText(TFileTime T) {
  return FormatDateTimeText(T, true, true);
}

} // namespace

// ---------------------------------------------------------------------------
// tWinFile64

tWinFile64::~tWinFile64() {
  // Close sets Handle to 0, so the base destructor that runs next does not close the descriptor a
  // second time.
  if (isOpen()) Close();
}

std::unique_ptr<tWinFile64> NewWinFile64() {
  return std::make_unique<tWinFile64>();
}

// Only times and attributes are carried over. The copy has no security data and OpenStatusKnown
// stays false, so it does not stand for a status read from a file.
std::unique_ptr<tQVFileStat> tWinFile64::CreateNewReadOnlyFileStatFrom(const tQVFileStat& Stat) {
  const tWinFile64Stat& s = As64(Stat);
  auto r = std::make_unique<tWinFile64Stat>();
  r->CreationTime = s.CreationTime;
  r->LastAccessTime = s.LastAccessTime;
  r->LastWriteTime = s.LastWriteTime;
  r->Attr = s.Attr | FILE_ATTRIBUTE_READONLY;
  return r;
}

std::unique_ptr<tQVFileStat> tWinFile64::CreateNewReadWriteFileStatFrom(const tQVFileStat& Stat) {
  const tWinFile64Stat& s = As64(Stat);
  auto r = std::make_unique<tWinFile64Stat>();
  r->CreationTime = s.CreationTime;
  r->LastAccessTime = s.LastAccessTime;
  r->LastWriteTime = s.LastWriteTime;
  // Attr 0x23 (read-only, hidden, archive) becomes 0x20: the three bits tested by isReadOnlyForMe
  // go, the others stay.
  r->Attr = s.Attr & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  return r;
}

bool tWinFile64::isReadOnlyForMe(const tQVFileStat& Stat) {
  const uint32_t a = As64(Stat).Attr;
  return a == 0xFFFF ||
         (a & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
}

bool tWinFile64::isReadOnlyForAll(const tQVFileStat& Stat) {
  const uint32_t a = As64(Stat).Attr;
  return a == 0xFFFF || (a & FILE_ATTRIBUTE_READONLY) != 0;
}

// Never returns null: when nothing can be read the object keeps its zero defaults and ErrorCode
// tells why.
std::unique_ptr<tWinFile64Stat> tWinFile64::GetStat64(bool WithPermissions) {
  auto st = std::make_unique<tWinFile64Stat>();
  // Remembers who opened the file, so that a handle the caller already had is still open on
  // return.
  const bool openedHere = !isOpen() && OpenForAttributes(true);
  bool found = true;
  if (isOpen()) {
    // Times and attributes from one status of the open entry.
    struct statx sx {};
    if (StatxOfFd(Fd(), sx)) {
      // The birth time field is meaningful only when the kernel reports it in the mask; 0 means
      // unknown, and SetTimes does not compare it then.
      st->CreationTime = (sx.stx_mask & STATX_BTIME) ? FileTimeOf(sx.stx_btime) : 0;
      st->LastAccessTime = FileTimeOf(sx.stx_atime);
      st->LastWriteTime = FileTimeOf(sx.stx_mtime);
      st->Attr = OpenFileAttributesOf(Fd(), sx, Name);
      st->OpenStatusKnown = true;
      st->OpenStatus.st_mode = sx.stx_mode;
      st->OpenStatus.st_size = off_t(sx.stx_size);
      st->OpenStatus.st_blocks = blkcnt_t(sx.stx_blocks);
      st->OpenStatus.st_nlink = nlink_t(sx.stx_nlink);
      st->OpenStatus.st_mtim = {time_t(sx.stx_mtime.tv_sec), long(sx.stx_mtime.tv_nsec)};
      if (WithPermissions) st->FileSecurity.LoadFromPath(Name);
      if (openedHere) Close();
      return st;
    }
    // The times stay 0 here, but found is still true, so the attributes are asked for by name
    // below.
    ErrorCode = WinErrorFromErrno(errno);
    SetLastError(static_cast<uint32_t>(ErrorCode));
  } else {
    // Reached when the entry could not be opened, for its folder may still list it.
    // OpenStatusKnown stays false on this path.
    TSearchRecW rec;
    uint64_t e = FindFirstLong(Name, faAnyFile, rec);
    if (e == 0) {
      st->CreationTime = rec.FindData.ftCreationTime;
      st->LastAccessTime = rec.FindData.ftLastAccessTime;
      st->LastWriteTime = rec.FindData.ftLastWriteTime;
      FindCloseLong(rec);
    } else {
      ErrorCode = static_cast<int64_t>(e);
      found = false;
    }
  }
  if (found) {
    uint64_t a = GetFileAttributesLong(Name);
    st->Attr = a == INVALID_FILE_ATTRIBUTES ? 0 : static_cast<uint32_t>(a);
  }
  if (WithPermissions) st->FileSecurity.LoadFromPath(Name);
  if (openedHere) Close();
  return st;
}

std::unique_ptr<tQVFileStat> tWinFile64::GetStat(bool WithPermissions) {
  return GetStat64(WithPermissions);
}

// Refreshes just the three times; attributes, security and OpenStatus in Stat keep their earlier
// values. A closed file or a status of another class gives false without setting ErrorCode.
bool tWinFile64::GetTimes(tQVFileStat& Stat) {
  auto* s = dynamic_cast<tWinFile64Stat*>(&Stat);
  if (!isOpen() || !s) return false;
  struct statx sx {};
  if (!StatxOfFd(Fd(), sx)) {
    ErrorCode = WinErrorFromErrno(errno);
    SetLastError(static_cast<uint32_t>(ErrorCode));
    return false;
  }
  s->CreationTime = (sx.stx_mask & STATX_BTIME) ? FileTimeOf(sx.stx_btime) : 0;
  s->LastAccessTime = FileTimeOf(sx.stx_atime);
  s->LastWriteTime = FileTimeOf(sx.stx_mtime);
  return true;
}

bool tWinFile64::SetTimes(const tQVFileStat& Stat) {
  const tWinFile64Stat& s = As64(Stat);
  bool ok = false;
  bool creationKept = false;
  if (isOpen()) {
    SetLastError(0); // the log line shows this call's error only
    // The order is fixed by utimensat: access time first, then modification time.
    struct timespec ts[2] = {TimespecOf(s.LastAccessTime), TimespecOf(s.LastWriteTime)};
    int r = utimensat(Fd(), "", ts, AT_EMPTY_PATH);
    if (r != 0 && errno == EINVAL)
      // Kernels without AT_EMPTY_PATH here: the entry by its name.
      r = BeneathUtimens(Native(Name), ts);
    ok = r == 0;
    if (!ok) {
      ErrorCode = WinErrorFromErrno(errno);
      SetLastError(static_cast<uint32_t>(ErrorCode));
    }
    // Linux cannot set a birth time: a different creation time is kept as
    // the file system has it, and the time-stamp log says so (only asked
    // for that log).
    if (s.CreationTime != 0 && LogTimeStampChanges.load(std::memory_order_relaxed) &&
        ThreadRunLogOpen()) {
      struct statx sx {};
      // True when the birth time cannot be read or differs from the requested one. It affects only
      // the log text, not the result.
      creationKept = !StatxOfFd(Fd(), sx) || !(sx.stx_mask & STATX_BTIME) ||
                     FileTimeOf(sx.stx_btime) != s.CreationTime;
    }
  } else {
    ErrorCode = ERROR_INVALID_HANDLE;
    SetLastError(ERROR_INVALID_HANDLE);
  }
  // Runs after failures too, and takes GetLastError as the branches above left it.
  if (LogTimeStampChanges.load(std::memory_order_relaxed) && ThreadRunLogOpen())
    ThreadRunLog().Writeln(u"SetTimes (cr" + LogTimeText(s.CreationTime) + u",ac" +
                           LogTimeText(s.LastAccessTime) + u",wr" + LogTimeText(s.LastWriteTime) +
                           u",) for " + Name + u", Result=" + (ok ? u"TRUE" : u"FALSE") +
                           u", Handle=" + UIntToStr(Handle) + u", LastError=" +
                           UIntToStr(GetLastError()) +
                           (creationKept ? u", creation time not settable on Linux" : u""));
  return ok;
}

bool tWinFile64::SetAttr(const tQVFileStat& Stat, TAttrTypes Parts) {
  try {
    // Only attrOSAttr causes any work; a call without it reports success and clears ErrorCode.
    if (AttrIn(Parts, attrOSAttr))
      ErrorCode = static_cast<int64_t>(SetFileAttributesLong(Name, As64(Stat).Attr));
    else
      ErrorCode = 0;
    return ErrorCode == 0;
  } catch (...) {
    return false;
  }
}

bool tWinFile64::SetReadWriteAttr(const tQVFileStat& Stat) {
  std::unique_ptr<tQVFileStat> rw = CreateNewReadWriteFileStatFrom(Stat);
  return SetAttr(*rw, AttrSet({attrOSAttr, attrXAttr, attrCatInfo}));
}

bool tWinFile64::SetSecurity(const tQVFileStat& Stat, bool Owner, bool Group, bool Permissions,
                             bool RemoveInvalidSIDs, bool CopyInheritedAsExplicitIfNecessary) {
  const auto* s = dynamic_cast<const tWinFile64Stat*>(&Stat);
  // Unlike the functions that go through As64, a foreign status is refused here, since there is no
  // security data to write.
  if (!s) {
    ErrorCode = ERROR_INVALID_PARAMETER;
    return false;
  }
  // Starts from what was actually read, so a part missing from the status is never written, even
  // when its flag is true. With owner and permissions read and Owner false, only the permissions
  // remain.
  uint32_t parts = s->FileSecurity.partsRead;
  if (!Owner) parts &= ~OWNER_SECURITY_INFORMATION;
  if (!Group) parts &= ~GROUP_SECURITY_INFORMATION;
  if (!Permissions) parts &= ~DACL_SECURITY_INFORMATION;
  // The security layer writes through a copy: the caller's status stays as read.
  QVFileSecurityObject sec = s->FileSecurity;
  if (sec.WriteToPath(Name, parts, RemoveInvalidSIDs, CopyInheritedAsExplicitIfNecessary))
    return true;
  ErrorCode = static_cast<int64_t>(sec.lastError);
  return false;
}
