// Long-path file operations over POSIX calls, with Windows error numbers.
#include "SysUtilsW.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BasicsPaths.h"
#include "Beneath.h"
#include "DateUtils.h"
#include "QVGlobal.h"
#include "QVSecurityUtils.h"
#include "QVWideStrings.h"
#include "UniqueFd.h"
#include "WideMasks.h"
#include "WinErrors.h"

// Error of the calling thread's last failed operation among those that record one. Success does
// not generally reset it, so it has a meaning only right after a failure was reported.
thread_local uint64_t SysUtilsWLastError = 0;
// Number of attempts the thread's last RemoveDirLong made.
thread_local int32_t RemoveDirTries = 0;

namespace {

// Attribute bits kept in the extended attribute.
constexpr uint32_t XattrKeptBits = FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                   FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                   FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
// File times count 100 ns steps: 86400 seconds times 10,000,000.
constexpr int64_t FileTimeTicksPerDay = 864000000000LL;
// Five tries have four waits of RetryWaitMs between them, so DeleteFileLong sleeps 800 ms at most.
constexpr int MaxDeleteTries = 5;
constexpr uint32_t RetryWaitMs = 200;

// Trailing slashes do not count: "/a/b/" gives "b". The root "/" gives an empty name.
std::string BaseNameOf(const std::string& P) {
  std::string s = P;
  while (s.size() > 1 && s.back() == '/')
    s.pop_back();
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// "/a/b/" gives "/a", "/a" gives "/" and a bare "a" gives ".", so the result can always be opened
// or examined as a folder name.
std::string ParentOf(const std::string& P) {
  std::string s = P;
  while (s.size() > 1 && s.back() == '/')
    s.pop_back();
  size_t slash = s.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return s.substr(0, slash);
}

// Follows a link in the final name: the kind of what a link stands for is
// one of its attributes (the folders on the way are never followed).
bool IsDirPath(const std::string& P) {
  struct stat st {};
  return BeneathStat(P, st, true) == 0 && S_ISDIR(st.st_mode);
}

// The Windows number for errno after a call on Path: a missing name whose
// folder is missing too is "path not found", as Windows tells them apart.
uint32_t PathError(int Errno, const std::string& Path) {
  // A missing name is the common answer of an existence check: its folder
  // is looked at in a buffer of the thread's, no text made for it.
  static thread_local std::string Parent;
  if (Errno == ENOENT && !Path.empty()) {
    Parent.assign(Path);
    while (Parent.size() > 1 && Parent.back() == '/')
      Parent.pop_back();
    const size_t Slash = Parent.rfind('/');
    if (Slash == std::string::npos)
      Parent.assign(".");
    else
      Parent.resize(Slash == 0 ? 1 : Slash);
    // For "/a/b/c" with "/a/b" missing this answers "path not found"; with "/a/b" present the
    // plain mapping of ENOENT below applies.
    if (!IsDirPath(Parent)) return ERROR_PATH_NOT_FOUND;
  }
  if (Errno == ENOENT && Path.empty()) return ERROR_PATH_NOT_FOUND;
  return WinErrorFromErrno(Errno);
}

// A new file under a free random name beside Target (as mkostemp makes
// one), created through the folders below a side without following links.
int CreateUniqueBeside(const std::string& Target, std::string& Made) {
  static const char Alnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // One generator per thread, so concurrent copies need no lock around it.
  static thread_local std::mt19937_64 Rng{std::random_device{}()};
  const std::string Head = ParentOf(Target) + "/." + BaseNameOf(Target) + ".qvcopy.";
  // Only a name already taken is worth another draw; other errors end the search at once. After
  // 100 taken names errno is still EEXIST for the caller.
  for (int Try = 0; Try < 100; ++Try) {
    Made = Head;
    for (int i = 0; i < 6; ++i)
      Made += Alnum[Rng() % (sizeof(Alnum) - 1)];
    // O_EXCL makes the name certain to be new. Mode 0600 keeps other users out while the data are
    // incomplete; CopyFileNoRedir sets the source's mode afterwards.
    const int Fd = BeneathOpen(Made, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (Fd >= 0 || errno != EEXIST) return Fd;
  }
  return -1;
}

bool FailWith(uint32_t Code) {
  SetLastError(Code);
  return false;
}

// Path must be the one the failed call worked on, since PathError examines its parent folder. The
// constant false lets callers set the error and return in one statement.
bool FailErrno(int Errno, const std::string& Path) {
  SetLastErrorOf(PathError(Errno, Path), Errno);
  return false;
}

// What failed goes into the thread's log, with the number and its text.
void LogFailure(const char16_t* Operation, const UnicodeString& Path, uint64_t Code) {
  LogRefusedLinkFolder();
  if (!ThreadRunLogOpen()) return;
  UnicodeString text = WinErrorText(static_cast<uint32_t>(Code));
  ThreadLogLine(UnicodeString(Operation) + u" failed for " + Path + u": error " + UIntToStr(Code) +
                (text.empty() ? UnicodeString() : u" (" + text + u")"));
}

TFileTime FileTimeOf(const statx_timestamp& T) {
  return FileTimeFromUnix(T.tv_sec, T.tv_nsec);
}

// Fd, when not -1, is the entry's own open descriptor: asked through it, the
// kernel walks no path (one that holds no data, O_PATH, goes by Path).
uint32_t XattrBits(const std::string& Path, int Fd = -1) {
  char buf[32] = {};
  ssize_t n = Fd >= 0 ? ::fgetxattr(Fd, QVAttributesXattrName, buf, sizeof(buf) - 1) : -1;
  // An O_PATH descriptor makes fgetxattr fail with EBADF, and the attribute is then read by path.
  // Other failures, such as a missing attribute, are not asked again.
  if (Fd < 0 || (n < 0 && errno == EBADF))
    n = BeneathGetXattr(Path, QVAttributesXattrName, buf, sizeof(buf) - 1);
  // No attribute, an empty one or a failed read all mean that no extra bits are set.
  if (n <= 0) return 0;
  buf[n] = 0;
  char* end = nullptr;
  // The value is decimal text as SetFileAttributesNoRedir writes it: "36" is archive (32) plus
  // system (4). The mask drops bits that are derived from the mode or the name.
  unsigned long v = std::strtoul(buf, &end, 10);
  return static_cast<uint32_t>(v) & XattrKeptBits;
}

// Attributes from a statx record of Path (not followed when a link); Fd as
// for XattrBits.
uint32_t AttributesFromStat(const struct statx& Sx, const std::string& Path, bool& IsLink,
                            int Fd = -1) {
  uint32_t a = 0;
  IsLink = S_ISLNK(Sx.stx_mode);
  if (IsLink) {
    a |= FILE_ATTRIBUTE_REPARSE_POINT;
    // A link to a folder carries both bits, so callers treat it as a folder entry. A dangling link
    // gets the reparse bit without the directory bit.
    if (IsDirPath(Path)) a |= FILE_ATTRIBUTE_DIRECTORY;
  } else {
    if (S_ISDIR(Sx.stx_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
    // Read-only means that nobody may write: 0444 has the attribute, 0644 has not. The caller's
    // own rights play no part.
    if ((Sx.stx_mode & 0222) == 0) a |= FILE_ATTRIBUTE_READONLY;
    a |= XattrBits(Path, Fd);
  }
  std::string name = BaseNameOf(Path);
  // ".profile" is hidden, while the entries "." and ".." are not.
  if (name.size() > 1 && name[0] == '.' && name != "..") a |= FILE_ATTRIBUTE_HIDDEN;
  // As on Windows, NORMAL stands alone: it is given just when no other bit applies.
  if (a == 0) a = FILE_ATTRIBUTE_NORMAL;
  return a;
}

constexpr unsigned StatxMask = STATX_BASIC_STATS | STATX_BTIME;

// Name is looked up relative to the open folder DirFd, so a listing keeps to the folder it opened
// even if that folder is renamed meanwhile.
bool StatxOf(int DirFd, const std::string& Name, struct statx& Sx) {
  return statx(DirFd, Name.c_str(), AT_SYMLINK_NOFOLLOW, StatxMask, &Sx) == 0;
}

bool StatxOfPath(const std::string& Path, struct statx& Sx) {
  return BeneathStatx(Path, StatxMask, Sx) == 0;
}

void FillFindData(const struct statx& Sx, const std::string& FullPath, const std::string& Name,
                  TWin32FindData& D) {
  bool link = false;
  D.dwFileAttributes = AttributesFromStat(Sx, FullPath, link);
  // File systems that report no birth time leave the mask bit clear; 0 then stands for "unknown".
  D.ftCreationTime = (Sx.stx_mask & STATX_BTIME) ? FileTimeOf(Sx.stx_btime) : 0;
  D.ftLastAccessTime = FileTimeOf(Sx.stx_atime);
  D.ftLastWriteTime = FileTimeOf(Sx.stx_mtime);
  // Folders, links and devices show size 0, whatever the file system reports for them.
  uint64_t size = (S_ISREG(Sx.stx_mode)) ? Sx.stx_size : 0;
  // The size is split into two 32-bit halves: 5 GiB (5368709120) becomes high 1 and low
  // 1073741824. FillSearchRec puts them together again.
  D.nFileSizeHigh = static_cast<uint32_t>(size >> 32);
  D.nFileSizeLow = static_cast<uint32_t>(size & 0xFFFFFFFFu);
  D.cFileName = FromNative(Name);
}

// The search behind a THandle. FindFirstFileNoRedir creates it, FindNextFileRaw advances it, and
// FindCloseRaw deletes it, which closes the folder too.
struct TFindState {
  DIR* Dir = nullptr;
  std::string Folder;
  std::string Mask;
  // "[", "]" and "\" are ordinary characters of Linux names.
  std::unique_ptr<TWideMask> Matcher;
  // Set for a name without wildcards: its one entry has already been delivered and no folder is
  // open.
  bool Single = false;
  bool Done = false;
  ~TFindState() {
    if (Dir) closedir(Dir);
  }
};

bool HasWildcards(const std::string& S) {
  return S.find_first_of("*?") != std::string::npos;
}

// The next entry of the listing that fits the mask.
bool NextMatch(TFindState& F, TWin32FindData& D) {
  // A single-name search ends here on its second call, and so does a listing that has already
  // reached its end.
  if (F.Single || F.Done || !F.Dir) return FailWith(ERROR_NO_MORE_FILES);
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // the two apart.
    errno = 0;
    dirent* e = readdir(F.Dir);
    if (!e) {
      F.Done = true;
      return FailWith(errno ? WinErrorFromErrno(errno) : ERROR_NO_MORE_FILES);
    }
    // "." and ".." are matched like other names and do reach the caller, so code that counts
    // entries has to skip them.
    if (!F.Matcher->Matches(FromNative(std::string(e->d_name)))) continue;
    struct statx sx {};
    std::string full = F.Folder + "/" + e->d_name;
    if (!StatxOf(dirfd(F.Dir), e->d_name, sx)) continue; // gone meanwhile
    FillFindData(sx, full, e->d_name, D);
    return true;
  }
}

THandle ToHandle(TFindState* F) {
  return reinterpret_cast<THandle>(F);
}
TFindState* FromHandle(THandle H) {
  return reinterpret_cast<TFindState*>(H);
}

// Windows refuses to delete or remove an entry whose read-only attribute is
// set; callers clear the attribute first when they mean it. Keep that here,
// where the mode alone would not stop the call.
bool ReadOnlyEntry(const struct stat& St) {
  return !S_ISLNK(St.st_mode) && (St.st_mode & 0222) == 0;
}

// Copies to the end of In. On failure errno still holds the reason, which the caller must save
// before its next call.
bool CopyData(int In, int Out) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(In, buf, sizeof(buf));
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than offered, so the rest is offered again from where it stopped;
    // an interrupted call is simply repeated.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(Out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += w;
    }
  }
}

UnicodeString LocalTimeText(TFileTime FileTime) {
  if (FileTime <= 0) return u"unbekannt";
  int64_t secs = (FileTime - FileTimeUnixEpoch) / 10000000;
  time_t t = static_cast<time_t>(secs);
  struct tm lt {};
  if (!localtime_r(&t, &lt)) return u"unbekannt";
  // Adding the zone offset to the UTC seconds gives local wall-clock time as days: for second 0 at
  // UTC+1, 3600 / 86400 is about 0.0417 day past UnixDateDelta, that is 01:00.
  TDateTime local = static_cast<double>(secs + lt.tm_gmtoff) / SecsPerDay + UnixDateDelta;
  return FormatDateTime(FormatSettings.ShortDateFormat + u" " + FormatSettings.ShortTimeFormat,
                        local);
}

// True for "C:\x", "C:" and "\\server\share", false for "/a/b". The test looks at the text alone,
// so a relative POSIX name with a colon in second place counts as well.
bool WindowsForm(const UnicodeString& S) {
  return (S.size() >= 2 && S[1] == u':') || (!S.empty() && S[0] == u'\\');
}

// Position (0-based) of the last delimiter of a file name, npos when none:
// "\" and ":" in Windows forms, PathDelim otherwise.
size_t LastNameDelimiter(const UnicodeString& S) {
  // "C:name" splits after the colon. In a POSIX path a backslash or colon belongs to the name and
  // is passed over.
  return WindowsForm(S) ? S.find_last_of(u"\\/:") : S.rfind(PathDelimChar);
}

} // namespace

// ---- Helpers shared with the file classes ----

void LogRefusedLinkFolder() {
  // Once per folder and thread: every file below it fails the same way.
  static thread_local std::string LastLogged;
  const std::string Folder = TakeBeneathRefusal();
  // LastLogged changes only when a line is really written, so a folder refused while no log was
  // open can still be reported later.
  if (Folder.empty() || Folder == LastLogged || !ThreadRunLogOpen()) return;
  LastLogged = Folder;
  ThreadLogLine(u"Folder " + FromNative(Folder) +
                u" is a symbolic link now: it is not followed, and nothing below it is changed");
}

TFileTime FileTimeFromUnix(int64_t Seconds, int64_t Nanoseconds) {
  // One second and 250 ns after the Unix epoch adds 10,000,000 + 2 ticks; the remainder below 100
  // ns is dropped.
  return FileTimeUnixEpoch + Seconds * 10000000LL + Nanoseconds / 100;
}

int32_t FileTimeToDosDateTimeLocal(TFileTime FileTime) {
  int64_t secs = (FileTime - FileTimeUnixEpoch) / 10000000;
  // Division truncates towards zero, which is the wrong way before 1970: half a second before the
  // epoch gives 0 and has to become second -1.
  if (FileTime < FileTimeUnixEpoch && (FileTime - FileTimeUnixEpoch) % 10000000 != 0) --secs;
  time_t t = static_cast<time_t>(secs);
  struct tm lt {};
  if (!localtime_r(&t, &lt)) return -1;
  int year = lt.tm_year + 1900;
  // The year field has seven bits counted from 1980, hence 2107 as the last year.
  if (year < 1980 || year > 2107) return -1;
  // 15 March 2024 packs as 44 << 9 | 3 << 5 | 15 = 22639.
  uint32_t date = (static_cast<uint32_t>(year - 1980) << 9) |
                  (static_cast<uint32_t>(lt.tm_mon + 1) << 5) | static_cast<uint32_t>(lt.tm_mday);
  // Seconds are stored in steps of two, so odd seconds round down: 14:30:11 packs as 14 << 11 | 30
  // << 5 | 5 = 29637.
  uint32_t time = (static_cast<uint32_t>(lt.tm_hour) << 11) |
                  (static_cast<uint32_t>(lt.tm_min) << 5) | static_cast<uint32_t>(lt.tm_sec / 2);
  // From 2044 on the year sets the top bit and the result is negative. Failure must therefore be
  // tested as equal to -1, not as below 0.
  return static_cast<int32_t>((date << 16) | time);
}

// Saves a path walk for a file already open, as the extended attribute is read through Fd. Path is
// still needed for the name, which decides on hidden, and for links.
uint32_t OpenFileAttributesOf(int Fd, const struct statx& Sx, const UnicodeString& Path) {
  bool link = false;
  return AttributesFromStat(Sx, Native(Path), link, Fd);
}

uint32_t PathAttributesOf(const UnicodeString& Path) {
  std::string p = Native(Path);
  struct statx sx {};
  if (p.empty() || !StatxOfPath(p, sx)) {
    // An empty path made no system call, so errno says nothing about it; ENOENT is put in its
    // place and becomes "path not found".
    FailErrno(p.empty() ? ENOENT : errno, p);
    return INVALID_FILE_ATTRIBUTES;
  }
  bool link = false;
  return AttributesFromStat(sx, p, link);
}

// ---- Plain file wrappers ----

bool MoveFileExNoRedir(const UnicodeString& Existing, const UnicodeString& New, uint32_t Flags) {
  std::string from = Native(Existing), to = Native(New);
  struct stat st {};
  // The source is examined first, so a missing source is reported by its own path, and its kind is
  // known for the copy across volumes below.
  if (BeneathStat(from, st) != 0) return FailErrno(errno, from);
  int r;
  if (Flags & MOVEFILE_REPLACE_EXISTING) {
    r = BeneathRename(from, to, 0);
  } else {
    r = BeneathRename(from, to, RENAME_NOREPLACE);
    if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // File systems without the no-replace rename: test, then rename.
      struct stat dst {};
      if (BeneathStat(to, dst) == 0) return FailWith(ERROR_ALREADY_EXISTS);
      r = BeneathRename(from, to, 0);
    }
  }
  if (r == 0) return true;
  int e = errno;
  // Only a regular file is copied across volumes. A folder or link falls through and reports the
  // mapped EXDEV.
  if (e == EXDEV && (Flags & MOVEFILE_COPY_ALLOWED) && S_ISREG(st.st_mode)) {
    // Another volume: copy, then delete the original.
    if (!CopyFileNoRedir(Existing, New, !(Flags & MOVEFILE_REPLACE_EXISTING))) return false;
    // The original goes only after the copy is complete. If it cannot be deleted the move reports
    // failure, and both files remain.
    if (BeneathUnlink(from) != 0) return FailErrno(errno, from);
    return true;
  }
  if (e == EEXIST || e == ENOTEMPTY) return FailWith(ERROR_ALREADY_EXISTS);
  // The source was there a moment ago, so ENOENT now usually concerns the target's folder.
  if (e == ENOENT && !IsDirPath(ParentOf(to))) return FailWith(ERROR_PATH_NOT_FOUND);
  return FailWith(WinErrorFromErrno(e));
}

// Moves across volumes where needed, but refuses an existing target, because the replace flag is
// not passed.
bool MoveFileNoRedir(const UnicodeString& Existing, const UnicodeString& New) {
  return MoveFileExNoRedir(Existing, New, MOVEFILE_COPY_ALLOWED);
}

// The copy is written under a temporary name beside the target and renamed
// into place, so a failed copy never leaves a half-written target.
bool CopyFileNoRedir(const UnicodeString& Existing, const UnicodeString& New, bool FailIfExists) {
  std::string from = Native(Existing), to = Native(New);
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the type check below then
  // turns it away.
  TUniqueFd in(BeneathOpen(from, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in.Valid()) return FailErrno(errno, from);
  struct stat st {};
  // Only a file's data are copied; a FIFO or device is none.
  if (fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return FailWith(ERROR_ACCESS_DENIED);
  struct stat dst {};
  if (BeneathStat(to, dst) == 0) {
    // Fails before any data are copied. The final rename without replacing catches a target that
    // appears during the copy.
    if (FailIfExists) return FailWith(ERROR_FILE_EXISTS);
    // The rename at the end asks only for rights on the folder and would replace a read-only file,
    // so the Windows rule has to be applied here.
    if (S_ISDIR(dst.st_mode) || ReadOnlyEntry(dst)) return FailWith(ERROR_ACCESS_DENIED);
  }
  std::string tmp;
  TUniqueFd out(CreateUniqueBeside(to, tmp));
  if (!out.Valid()) return FailErrno(errno, to);
  bool ok = CopyData(in.Get(), out.Get());
  // Saved at once, because the calls that follow may change errno. It has a meaning only when ok
  // is false.
  int e = errno;
  if (ok) {
    // The copy takes over the access and write times of the source, set after the last write,
    // which would otherwise move the write time on.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    fchmod(out.Get(), st.st_mode & 07777);
    futimens(out.Get(), times);
    // The data must be on disk before the target name leads to them; otherwise a crash after the
    // rename could leave an incomplete file under it.
    if (fsync(out.Get()) != 0) {
      ok = false;
      e = errno;
    }
  }
  in.Reset();
  // A failed close is a failed write.
  if (const int ce = out.Close(); ce != 0 && ok) {
    ok = false;
    e = ce;
  }
  if (ok) {
    int r = BeneathRename(tmp, to, FailIfExists ? RENAME_NOREPLACE : 0);
    // Without a no-replace rename the target is tested first; an existing one is turned into
    // EEXIST by hand, so that the error handling below sees the same code either way.
    if (r != 0 && FailIfExists && (errno == EINVAL || errno == ENOSYS))
      r = (BeneathStat(to, dst) == 0) ? (errno = EEXIST, -1) : BeneathRename(tmp, to, 0);
    if (r != 0) {
      ok = false;
      e = errno;
    }
  }
  if (!ok) {
    // From the creation of the temporary file on, failures come through here, so no partial copy
    // stays behind. The source is untouched.
    BeneathUnlink(tmp);
    return FailWith(e == EEXIST ? ERROR_FILE_EXISTS : WinErrorFromErrno(e));
  }
  return true;
}

bool RemoveDirectoryNoRedir(const UnicodeString& Path) {
  std::string p = Native(Path);
  struct stat st {};
  if (BeneathStat(p, st) != 0) return FailErrno(errno, p);
  if (S_ISLNK(st.st_mode)) {
    // A link to a folder goes as the folder entry it stands for.
    if (!IsDirPath(p)) return FailWith(ERROR_DIRECTORY);
    // Unlinking takes away the link alone; the folder it points to and its contents stay.
    if (BeneathUnlink(p) != 0) return FailErrno(errno, p);
    return true;
  }
  if (!S_ISDIR(st.st_mode)) return FailWith(ERROR_DIRECTORY);
  if (ReadOnlyEntry(st)) return FailWith(ERROR_ACCESS_DENIED);
  if (BeneathRmdir(p) != 0) {
    // POSIX allows either code for a folder that still has entries. RemoveDirLong depends on this
    // number to decide on a retry.
    if (errno == ENOTEMPTY || errno == EEXIST) return FailWith(ERROR_DIR_NOT_EMPTY);
    return FailErrno(errno, p);
  }
  return true;
}

bool DeleteFileNoRedir(const UnicodeString& Name) {
  std::string p = Native(Name);
  struct stat st {};
  if (BeneathStat(p, st) != 0) return FailErrno(errno, p);
  // The entry itself is judged, not what a link points to: a link to a folder is not refused here
  // and is unlinked as a link.
  if (S_ISDIR(st.st_mode) || ReadOnlyEntry(st)) return FailWith(ERROR_ACCESS_DENIED);
  if (BeneathUnlink(p) != 0) return FailErrno(errno, p);
  return true;
}

bool CreateDirectoryNoRedir(const UnicodeString& Path) {
  std::string p = Native(Path);
  if (p.empty()) return FailWith(ERROR_PATH_NOT_FOUND);
  // The process umask reduces 0777. An existing folder is an error, not a success.
  if (BeneathMkdir(p, 0777) != 0) return FailErrno(errno, p);
  return true;
}

// Returns a POSIX descriptor that the caller must close, or -1 with the thread's last error set.
// The share mode has no effect.
int CreateFileNoRedir(const UnicodeString& Name, uint32_t Access, uint32_t /*ShareMode*/,
                      uint32_t Disposition, uint32_t FlagsAndAttributes) {
  // A process holding the backup privilege may open folders as if the caller had passed the flag.
  if (BackupPrivilegeHeld) FlagsAndAttributes |= FILE_FLAG_BACKUP_SEMANTICS;
  const bool backup = FlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS;
  std::string p = Native(Name);
  const bool rd = Access & GENERIC_READ, wr = Access & GENERIC_WRITE;
  int flags = O_CLOEXEC;
  if (rd && wr)
    flags |= O_RDWR;
  else if (wr)
    flags |= O_WRONLY;
  else if (rd)
    flags |= O_RDONLY;
  else
    flags |= O_PATH; // attributes and identity only, like READ_CONTROL
  switch (Disposition) {
  case CREATE_NEW:
    flags |= O_CREAT | O_EXCL;
    break;
  case CREATE_ALWAYS:
    flags |= O_CREAT | O_TRUNC;
    break;
  case OPEN_EXISTING:
    break;
  case OPEN_ALWAYS:
    flags |= O_CREAT;
    break;
  case TRUNCATE_EXISTING:
    flags |= O_TRUNC;
    break;
  default:
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  // With neither read nor write access the descriptor only identifies the entry. O_PATH creates
  // and empties nothing, so such a call needs an existing entry whatever the disposition.
  if (flags & O_PATH) flags &= ~(O_CREAT | O_EXCL | O_TRUNC);
  TUniqueFd fd(BeneathOpen(p, flags, 0666));
  if (!fd.Valid()) {
    int e = errno;
    // CREATE_NEW on an existing name must answer "file exists", the number Windows callers test
    // for.
    if (e == EEXIST && Disposition == CREATE_NEW)
      SetLastError(ERROR_FILE_EXISTS);
    else
      FailErrno(e, p);
    return -1;
  }
  struct stat st {};
  // As on Windows, a folder opens only with backup semantics. TUniqueFd closes the descriptor on
  // this way out.
  if (fstat(fd.Get(), &st) == 0 && S_ISDIR(st.st_mode) && !backup) {
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  return fd.Release();
}

THandle FindFirstFileNoRedir(const UnicodeString& Name, TWin32FindData& Data) {
  std::string p = Native(Name);
  if (p.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::string last = BaseNameOf(p);
  // A plain name is examined directly, so it is found even in a folder that may be entered but not
  // listed.
  if (!HasWildcards(last)) {
    struct statx sx {};
    if (!StatxOfPath(p, sx)) {
      FailErrno(errno, p);
      return INVALID_HANDLE_VALUE;
    }
    FillFindData(sx, p, last, Data);
    // The handle owns this state although nothing is left to read, so FindCloseRaw is due here as
    // well.
    auto* f = new TFindState;
    f->Single = true;
    return ToHandle(f);
  }
  size_t slash = p.rfind('/');
  auto f = std::make_unique<TFindState>();
  f->Folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  if (f->Folder == "/") f->Folder.clear(); // entries are "/" + name
  // "*.*" means every name, as "*" does.
  f->Mask = (last == "*.*") ? "*" : last;
  // Names compare without case unless the thread works case-sensitively.
  try {
    f->Matcher = std::make_unique<TWideMask>(FromNative(f->Mask), false, GetCaseSensitiveMode());
  } catch (const EWideMaskException&) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  const std::string folder = f->Folder.empty() ? "/" : f->Folder;
  f->Dir = BeneathOpenDir(folder);
  if (!f->Dir) {
    int e = errno;
    // The missing name is the folder itself here, so ENOENT means "path not found" even when its
    // parent exists.
    SetLastErrorOf(e == ENOENT ? ERROR_PATH_NOT_FOUND : PathError(e, folder), e);
    return INVALID_HANDLE_VALUE;
  }
  if (!NextMatch(*f, Data)) {
    // A first search without a match answers "file not found"; "no more files" is kept for the
    // calls that follow a match.
    if (GetLastError() == ERROR_NO_MORE_FILES) SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Ownership passes to the handle. On the earlier returns unique_ptr frees the state and its
  // destructor closes the folder.
  return ToHandle(f.release());
}

bool FindNextFileRaw(THandle Handle, TWin32FindData& Data) {
  if (Handle == INVALID_HANDLE_VALUE || Handle == 0) return FailWith(ERROR_INVALID_HANDLE);
  return NextMatch(*FromHandle(Handle), Data);
}

bool FindCloseRaw(THandle Handle) {
  if (Handle == INVALID_HANDLE_VALUE || Handle == 0) return FailWith(ERROR_INVALID_HANDLE);
  // The destructor closes the folder. The handle is invalid from here on and must not be passed in
  // again.
  delete FromHandle(Handle);
  return true;
}

uint32_t GetFileAttributesNoRedir(const UnicodeString& Name) {
  return PathAttributesOf(Name);
}

// Read-only becomes the write bits (the owner's when cleared); system,
// archive, temporary, offline and not-indexed go to the extended attribute
// where the file system has one. Hidden is the name's leading dot and
// cannot be set. A symbolic link has no attributes of its own here.
bool SetFileAttributesNoRedir(const UnicodeString& Name, uint32_t Attributes) {
  std::string p = Native(Name);
  struct stat st {};
  if (BeneathStat(p, st) != 0) return FailErrno(errno, p);
  if (S_ISLNK(st.st_mode)) return true;
  // Read-only plus archive (33) stores "32" here and clears the write bits below. With no such bit
  // left the attribute is removed, which XattrBits reads as 0.
  uint32_t extra = Attributes & XattrKeptBits;
  if (extra) {
    std::string v = std::to_string(extra);
    // The result is not looked at: on a file system without extended attributes the call still
    // succeeds for the read-only part.
    BeneathSetXattr(p, QVAttributesXattrName, v.data(), v.size(), 0);
  } else {
    BeneathRemoveXattr(p, QVAttributesXattrName);
  }
  mode_t mode = st.st_mode & 07777;
  mode_t wanted = mode;
  // Setting read-only turns 0664 into 0444; clearing it turns 0444 into 0644. A mode with any
  // write bit left, such as 0464, is not widened.
  if (Attributes & FILE_ATTRIBUTE_READONLY)
    wanted = mode & ~mode_t(0222);
  else if ((mode & 0222) == 0)
    wanted = mode | S_IWUSR;
  if (wanted != mode && BeneathChmod(p, wanted) != 0) return FailErrno(errno, p);
  return true;
}

bool SetCurrentDirectoryRaw(const UnicodeString& Path) {
  std::string p = Native(Path);
  if (chdir(p.c_str()) != 0) return FailErrno(errno, p);
  return true;
}

UnicodeString GetCurrentDirectoryRaw() {
  std::vector<char> buf(1000);
  for (;;) {
    if (getcwd(buf.data(), buf.size())) return FromNative(std::string(buf.data()));
    // The buffer doubles from 1000 bytes while getcwd finds it too small. Once it is larger than 1
    // MiB, or on another error, the result is empty.
    if (errno != ERANGE || buf.size() > (1u << 20)) {
      SetLastErrorFromErrno(errno);
      return UnicodeString();
    }
    buf.resize(buf.size() * 2);
  }
}

UnicodeString GetLongPathNameNoRedir(const UnicodeString& ShortPath) {
  std::string p = Native(ShortPath);
  struct stat st {};
  if (p.empty() || BeneathStat(p, st) != 0) {
    FailErrno(p.empty() ? ENOENT : errno, p);
    return UnicodeString();
  }
  // There is no short form to expand, so an existing path comes back as given. A missing one gives
  // an empty text and sets the last error.
  return ShortPath;
}

// ---- Path and current folder ----

UnicodeString LongPathName(const UnicodeString& Path) {
  return Path;
}

UnicodeString GetLongPathNameStr(const UnicodeString& Path) {
  UnicodeString r = GetLongPathNameNoRedir(Path);
  // Falls back on the path itself, so the result is usable for files that do not exist yet.
  return r.empty() ? Path : r;
}

UnicodeString GetCurrentFolder() {
  return GetCurrentDirectoryRaw();
}

bool SetCurrentFolder(const UnicodeString& Path) {
  return SetCurrentDirectoryRaw(Path);
}

// ---- Existence and kinds ----

bool FileExistsLong(const UnicodeString& Path) {
  // The request applies to this one lookup: RedirectionOff is cleared again before the return, so
  // an added early return would leave it set.
  RedirectionOff = RedirectionOffRequest;
  TWin32FindData d;
  THandle h = FindFirstFileNoRedir(Path, d);
  bool found = h != INVALID_HANDLE_VALUE;
  if (found) {
    FindCloseRaw(h);
  } else if (GetLastError() == ERROR_ACCESS_DENIED &&
             Path.find_first_of(u"?*") == UnicodeString::npos) {
    // Cannot be listed: it exists when it can be opened for reading.
    const TUniqueFd probe(BeneathOpen(Native(Path), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    found = probe.Valid();
  }
  RedirectionOff = false;
  return found;
}

// Returns -1 when nothing is found and also when the write time lies outside the years of the DOS
// format.
int32_t FileAgeLong(const UnicodeString& Path) {
  TWin32FindData d;
  THandle h = FindFirstFileNoRedir(Path, d);
  if (h == INVALID_HANDLE_VALUE) return -1;
  FindCloseRaw(h);
  return FileTimeToDosDateTimeLocal(d.ftLastWriteTime);
}

bool DirectoryExistsLong(const UnicodeString& Path) {
  uint32_t a = GetFileAttributesNoRedir(Path);
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return true;
  // Recorded before the second attempt, so a false result leaves the reason of the attribute
  // query, not that of the listing. ERROR_DIRECTORY means that something is there but is no
  // folder.
  SysUtilsWLastError = a == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_DIRECTORY;
  // Attributes unreadable but contents listable: the folder is there.
  TWin32FindData d;
  THandle h = FindFirstFileNoRedir(JoinPathParts(Path, u"*", PathDelim), d);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindCloseRaw(h);
  SysUtilsWLastError = 0;
  return true;
}

bool FolderOrAncestorExists(const UnicodeString& Path) {
  if (Path.empty()) return false;
  UnicodeString p = Path;
  // "C:\" must keep its delimiter, because "C:" alone does not name the drive's root.
  bool driveRoot = p.size() <= 3 && p.size() >= 2 && p[1] == u':';
  if (!driveRoot && p.size() > 1 && (p.back() == u'\\' || p.back() == u'/')) p.pop_back();
  if (DirectoryExistsLong(p)) return true;
  UnicodeString parent = ExtractFilePathAny(p);
  // Ends the climb: at a root the parent is the same text, and a relative name runs out of
  // parents. Without this the recursion would not stop.
  if (parent == p || parent.empty()) return false;
  return FolderOrAncestorExists(parent);
}

bool FolderIsEmpty(const UnicodeString& Path) {
  TWin32FindData d;
  THandle h = FindFirstFileNoRedir(JoinPathParts(Path, u"*", PathDelim), d);
  // A folder that cannot be listed counts as empty too, so true does not prove that it exists.
  if (h == INVALID_HANDLE_VALUE) return true;
  bool empty = true;
  do {
    if (d.cFileName != u"." && d.cFileName != u"..") {
      empty = false;
      break;
    }
  } while (FindNextFileRaw(h, d));
  FindCloseRaw(h);
  return empty;
}

bool EntryExistsLong(const UnicodeString& Path, bool& IsFolder) {
  IsFolder = false;
  TWin32FindData d;
  THandle h = FindFirstFileNoRedir(Path, d);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindCloseRaw(h);
  // A link to a folder counts as a folder, since its attributes carry the directory bit.
  IsFolder = d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  return true;
}

bool IsPlainFileLong(const UnicodeString& Path) {
  return IsPlainFileLongDefault(Path, false);
}

// Default is the answer when nothing is found at Path; an existing entry is judged by its
// directory bit.
bool IsPlainFileLongDefault(const UnicodeString& Path, bool Default) {
  bool folder = false;
  if (!EntryExistsLong(Path, folder)) return Default;
  return !folder;
}

// ---- Attributes ----

uint64_t GetFileAttributesLong(const UnicodeString& Path) {
  // The failure value stays 32 bits wide in the larger type: compare with INVALID_FILE_ATTRIBUTES
  // (4294967295), not with a 64-bit -1.
  return GetFileAttributesNoRedir(Path);
}

// Returns 0 on success and the Windows error number on failure, the other way round from the bool
// functions here.
uint64_t SetFileAttributesLong(const UnicodeString& Path, uint32_t Attributes) {
  if (SetFileAttributesNoRedir(Path, Attributes & SetFileAttributesMask)) return 0;
  SysUtilsWLastError = GetLastError();
  LogFailure(u"SetFileAttributesLong", Path, SysUtilsWLastError);
  return SysUtilsWLastError;
}

// ---- Deleting, renaming, removing ----

bool DeleteFileLong(const UnicodeString& Path) {
  for (int n = 1; n <= MaxDeleteTries; ++n) {
    if (DeleteFileNoRedir(Path)) return true;
    SysUtilsWLastError = GetLastError();
    // Only a sharing violation is likely to pass by itself; with any other error, or after the
    // last try, waiting is pointless.
    if (SysUtilsWLastError != ERROR_SHARING_VIOLATION || n == MaxDeleteTries) break;
    Sleep(RetryWaitMs);
    SetLastError(0);
    SysUtilsWLastError = 0;
  }
  LogFailure(u"DeleteFileLong", Path, SysUtilsWLastError);
  return false;
}

bool MoveFileLong(const UnicodeString& OldPath, const UnicodeString& NewPath) {
  if (MoveFileNoRedir(OldPath, NewPath)) return true;
  // Read before logging, because the calls made there may change the thread's last error.
  SysUtilsWLastError = GetLastError();
  LogFailure(u"MoveFileLong", OldPath + u" -> " + NewPath, SysUtilsWLastError);
  return false;
}

bool RemoveDirLong(const UnicodeString& Path, int Tries) {
  RemoveDirTries = 0;
  bool result = false;
  uint32_t error = 0;
  for (int i = 1; i <= Tries; ++i) {
    result = RemoveDirectoryNoRedir(Path);
    error = result ? 0 : GetLastError();
    ++RemoveDirTries;
    SetLastError(error);
    // A read-only folder refuses removal. Its attribute is cleared and the removal repeated, but
    // only from the first round and only if Tries allows a second; DeleteFileOrFolderLong, which
    // allows one, clears it beforehand.
    if (error == ERROR_ACCESS_DENIED) {
      uint32_t a = GetFileAttributesNoRedir(Path);
      if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY)) {
        bool cleared = SetFileAttributesNoRedir(Path, FILE_ATTRIBUTE_DIRECTORY);
        // The attribute calls may have replaced the last error, so the one from the removal is put
        // back.
        SetLastError(error);
        if (cleared && i == 1) continue;
      }
    }
    if (result || error != ERROR_DIR_NOT_EMPTY) break;
    // "Not empty" can be a passing state while entries are being deleted. The first round always
    // tries again; later rounds do so only if the folder now looks empty, so real contents stop
    // the loop early.
    if (FolderIsEmpty(Path) || i == 1) {
      SetLastError(error);
      if (i < Tries) Sleep(RetryWaitMs);
      continue;
    }
    break;
  }
  SetLastError(error);
  // With Tries below 1 nothing was attempted: the result is false, but no error is recorded or
  // logged.
  if (!result && Tries >= 1) {
    SysUtilsWLastError = error;
    LogFailure(u"RemoveDirLong", Path, error);
  }
  return result;
}

bool DeleteFileOrFolderLong(const UnicodeString& Path) {
  uint32_t a = GetFileAttributesNoRedir(Path);
  if (a != INVALID_FILE_ATTRIBUTES) {
    // Both removal functions refuse a read-only entry, so the bit goes first. If clearing it
    // fails, the removal itself reports the error.
    if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesNoRedir(Path, a & ~FILE_ATTRIBUTE_READONLY);
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return DeleteFileLong(Path);
  }
  // Also reached when the attributes cannot be read, so that RemoveDirLong records and logs the
  // reason. For a link to a folder only the link goes.
  return RemoveDirLong(Path, 1);
}

// ---- Finding ----

namespace {

void FillSearchRec(TSearchRecW& Rec, const TWin32FindData& D) {
  Rec.FindData = D;
  Rec.Time = FileTimeToDosDateTimeLocal(D.ftLastWriteTime);
  // The high half is widened before the shift; shifted as 32 bits it would be lost.
  Rec.Size = (static_cast<int64_t>(D.nFileSizeHigh) << 32) | D.nFileSizeLow;
  Rec.Attr = D.dwFileAttributes;
  Rec.Name = D.cFileName;
}

uint64_t NextQualifying(TSearchRecW& Rec) {
  TWin32FindData d;
  while (FindNextFileRaw(Rec.FindHandle, d)) {
    // An entry is skipped if it has even one excluded attribute.
    if ((d.dwFileAttributes & Rec.ExcludeAttr) == 0) {
      FillSearchRec(Rec, d);
      return 0;
    }
  }
  return GetLastError();
}

// Last-write and creation time and the name of the first entry found.
bool FirstEntry(const UnicodeString& Path, TWin32FindData& D) {
  THandle h = FindFirstFileNoRedir(Path, D);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindCloseRaw(h);
  return true;
}

} // namespace

uint64_t FindFirstLong(const UnicodeString& Path, uint32_t AttributeMask, TSearchRecW& Rec) {
  Rec = TSearchRecW();
  // The mask widens the search rather than narrowing it: 0 finds only entries that are neither
  // hidden, system nor folders, and faDirectory adds folders to those. Read-only and archive
  // exclude nothing.
  Rec.ExcludeAttr = ~AttributeMask & (faHidden | faSysFile | faVolumeID | faDirectory);
  TWin32FindData d;
  Rec.FindHandle = FindFirstFileNoRedir(Path, d);
  if (Rec.FindHandle == INVALID_HANDLE_VALUE) return GetLastError();
  if ((d.dwFileAttributes & Rec.ExcludeAttr) == 0) {
    FillSearchRec(Rec, d);
    return 0;
  }
  uint64_t e = NextQualifying(Rec);
  if (e != 0) {
    FindCloseRaw(Rec.FindHandle);
    // After a failed search the record holds no open handle, so FindCloseLong has nothing to
    // close. The last error is set afterwards because closing may change it.
    Rec.FindHandle = INVALID_HANDLE_VALUE;
    SetLastError(static_cast<uint32_t>(e));
  }
  return e;
}

// Returns 0 for an entry and the error number otherwise, ERROR_NO_MORE_FILES at the end. The
// handle stays open then, and FindCloseLong is still due.
uint64_t FindNextLong(TSearchRecW& Rec) {
  if (Rec.FindHandle == INVALID_HANDLE_VALUE || Rec.FindHandle == 0) return ERROR_INVALID_HANDLE;
  return NextQualifying(Rec);
}

void FindCloseLong(TSearchRecW& Rec) {
  Rec.Name.clear();
  if (Rec.FindHandle != INVALID_HANDLE_VALUE && Rec.FindHandle != 0) {
    FindCloseRaw(Rec.FindHandle);
    // Marks the handle as closed, so a second call does nothing.
    Rec.FindHandle = INVALID_HANDLE_VALUE;
  }
}

TFileTime LastWriteFileTimeLong(const UnicodeString& Path) {
  TWin32FindData d;
  return FirstEntry(Path, d) ? d.ftLastWriteTime : 0;
}

TFileTime CreationFileTimeLong(const UnicodeString& Path) {
  TWin32FindData d;
  // 0 means that nothing was found or that the file system records no creation time.
  return FirstEntry(Path, d) ? d.ftCreationTime : 0;
}

UnicodeString NameOnDiskLong(const UnicodeString& Path) {
  TWin32FindData d;
  return FirstEntry(Path, d) ? d.cFileName : UnicodeString();
}

bool GetFileDateTimeLong(const UnicodeString& Path, TDateTime& DateTime) {
  TWin32FindData d;
  if (!FirstEntry(Path, d)) {
    DateTime = 0;
    return false;
  }
  // File times count from 1601 and TDateTime from 30 December 1899, 109205 days later. The Unix
  // epoch is day 134774, less 109205 gives 25569. The result is UTC, unlike the local times of
  // FileAgeLong.
  DateTime = static_cast<double>(d.ftLastWriteTime) / FileTimeTicksPerDay - 109205.0;
  return true;
}

TDateTime FileDateTimeLong(const UnicodeString& Path) {
  TDateTime d = 0;
  // DateTime is 0 when nothing is found; use GetFileDateTimeLong to tell that from a real time.
  GetFileDateTimeLong(Path, d);
  return d;
}

// ---- File names ----

void SplitFileNameParts(const UnicodeString& FileName, UnicodeString& Folder, UnicodeString& Name,
                        UnicodeString& Extension, bool WithDelimiter) {
  // The parts are worked out in locals before an output is assigned, so an output may be the same
  // variable as FileName.
  size_t d = LastNameDelimiter(FileName);
  UnicodeString folder = d == UnicodeString::npos ? UnicodeString() : FileName.substr(0, d + 1);
  UnicodeString file = d == UnicodeString::npos ? FileName : FileName.substr(d + 1);
  // "C:name" keeps its folder as "C:", since the colon belongs to the drive and is no separator to
  // drop.
  if (!WithDelimiter && !folder.empty() && folder.back() != u':') {
    // The folder without its delimiter, except for a root ("/", "C:\", "\\").
    bool root =
        folder.size() == 1 || (folder.size() == 3 && folder[1] == u':') || folder == u"\\\\";
    if (!root) folder.pop_back();
  }
  // The last dot counts: "a.tar.gz" gives "a.tar" and ".gz", while ".profile" gives an empty name
  // and the extension ".profile".
  size_t dot = file.rfind(u'.');
  Folder = folder;
  Extension = dot == UnicodeString::npos ? UnicodeString() : file.substr(dot);
  Name = dot == UnicodeString::npos ? file : file.substr(0, dot);
}

UnicodeString ReplaceFileExt(const UnicodeString& FileName, const UnicodeString& NewExtension) {
  size_t dot = FileName.rfind(u'.');
  // A backslash is part of a POSIX name.
  size_t delim = WindowsForm(FileName) ? FileName.find_last_of(u"\\/") : FileName.rfind(u'/');
  // A dot in a folder name is no extension: "/a.b/c" with ".txt" becomes "/a.b/c.txt".
  if (dot == UnicodeString::npos || (delim != UnicodeString::npos && dot < delim))
    return FileName + NewExtension;
  return FileName.substr(0, dot) + NewExtension;
}

UnicodeString UNCShareName(const UnicodeString& Path) {
  if (Path.size() <= 2 || Path[1] == u':' || Path.compare(0, 2, u"\\\\") != 0)
    return UnicodeString();
  UnicodeString rest = Path.substr(2);
  size_t s = rest.find(u'\\');
  // "\\server\share\x" gives "share". With no backslash after the first name, as in "\\server",
  // that name itself is returned.
  if (s == UnicodeString::npos) return rest;
  rest.erase(0, s + 1);
  size_t e = rest.find(u'\\');
  return e == UnicodeString::npos ? rest : rest.substr(0, e);
}

// ---- Identity and diagnostics ----

bool GetFileIdentity(const UnicodeString& Path, TFileIdentityInfo& Info, uint64_t& FileIndex) {
  FileIndex = 0;
  struct statx sx {};
  {
    // READ_CONTROL asks for neither reading nor writing, which opens with O_PATH: identity is
    // available without read permission on the file. The backup flag admits folders.
    const TUniqueFd fd(CreateFileNoRedir(Path, READ_CONTROL,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    if (!fd.Valid()) return false;
    // The empty name with AT_EMPTY_PATH asks about the open descriptor, so the record belongs to
    // the entry that was opened.
    if (statx(fd.Get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
      SetLastErrorFromErrno(errno);
      return false;
    }
  }
  bool link = false;
  Info = TFileIdentityInfo();
  Info.dwFileAttributes = AttributesFromStat(sx, Native(Path), link);
  Info.ftCreationTime = (sx.stx_mask & STATX_BTIME) ? FileTimeOf(sx.stx_btime) : 0;
  Info.ftLastAccessTime = FileTimeOf(sx.stx_atime);
  Info.ftLastWriteTime = FileTimeOf(sx.stx_mtime);
  Info.dwVolumeSerialNumber = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  Info.nFileSize = sx.stx_size;
  Info.nNumberOfLinks = sx.stx_nlink;
  Info.nFileIndex = sx.stx_ino;
  FileIndex = sx.stx_ino;
  return true;
}

bool IsSameFileOnDisk(const UnicodeString& Path1, const UnicodeString& Path2) {
  TFileIdentityInfo a, b;
  uint64_t ia = 0, ib = 0;
  if (!GetFileIdentity(Path1, a, ia) || !GetFileIdentity(Path2, b, ib)) return false;
  // Inode numbers are unique only within one file system, so the device must match too. Two hard
  // links to one file count as the same. False may also mean that one of the paths could not be
  // examined.
  return ia != 0 && ia == ib && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber;
}

void LogFolderListing(TTextFile& TextFile, const UnicodeString& Path) {
  // A path whose attributes cannot be read shows as 4294967295, and the listing goes on.
  TextFile.Writeln(u"Attributes for " + Path + u": " + UIntToStr(GetFileAttributesLong(Path)));
  UnicodeString folder = ExtractFilePathAny(Path);
  TextFile.Writeln(u"Attributes for " + folder + u": " + UIntToStr(GetFileAttributesLong(folder)));
  TWin32FindData d;
  THandle h = FindFirstFileNoRedir(JoinPathParts(Path, u"*", PathDelim), d);
  if (h == INVALID_HANDLE_VALUE) {
    TextFile.Writeln(u"Error listing " + Path + u": " + ErrorMessageText(GetLastError()));
    return;
  }
  TextFile.Writeln(u"Contents of " + Path + u":");
  do {
    UnicodeString field = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                              ? UnicodeString(u"<DIR>        ")
                              : IntToStr(FindDataFileSize(d));
    // Right-aligns the size in 16 columns: "1234" gets 12 spaces in front, and longer fields are
    // not cut.
    if (field.size() < 16) field.insert(0, 16 - field.size(), u' ');
    TextFile.Writeln(LocalTimeText(d.ftLastWriteTime) + field + u"   " + d.cFileName);
  } while (FindNextFileRaw(h, d));
  FindCloseRaw(h);
  TextFile.Writeln(UnicodeString());
}
