// The local folder traverser. A folder listing holds the folder open and
// reads it with getdents64; every entry is looked at with statx relative to
// that descriptor, so no full path is built per entry.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <random>

#include "BasicsPaths.h"
#include "Beneath.h"
#include "MountInfo.h"
#include "QVFileCopy.h"
#include "QVFileShares.h"
#include "QVFolderTraverse.h"
#include "QVNTFSUtils.h"
#include "QVGlobal.h"
#include "QVUtils.h"
#include "QVUtilsConfig.h"
#include "QVUtilsMask.h"
#include "QVUtilsSystem.h"
#include "QVWideStrings.h"
#include "SideErrors.h"
#include "SyncWorkFileNames.h"
#include "Threads.h"
#include "UniqueFd.h"
#include "WideMasks.h"
#include "WinErrors.h"
#include "WorkFileMark.h"

namespace {

constexpr size_t DirBufSize = 32 * 1024;

struct linux_dirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

TFileTime FileTimeOfStatx(const statx_timestamp& T) {
  return FileTimeFromUnix(T.tv_sec, T.tv_nsec);
}

timespec TimespecOfFileTime(TFileTime T) {
  int64_t ticks = T - FileTimeUnixEpoch;
  int64_t secs = ticks / 10000000;
  int64_t rest = ticks % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --secs;
  }
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs);
  ts.tv_nsec = static_cast<long>(rest * 100);
  return ts;
}

TFileTime NowFileTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FileTimeFromUnix(ts.tv_sec, ts.tv_nsec);
}

bool IsDotName(const char* N) {
  return N[0] == '.' && (N[1] == 0 || (N[1] == '.' && N[2] == 0));
}

// A bare server path ("//server"), after one trailing "/" is removed.
bool IsBareServerPath(UnicodeString P) {
  if (!P.empty() && P.back() == u'/') P.pop_back();
  return P.size() > 2 && P.rfind(u"//", 0) == 0 && P.find(u'/', 2) == UnicodeString::npos;
}

// The drive list also shows cluster and virtual-machine shares.
bool IsDriveListFsType(const std::string& T) {
  if (IsNetworkFsType(T)) return true;
  static const char* const kinds[] = {"ceph", "glusterfs", "9p", "afs"};
  for (const char* k : kinds)
    if (T == k) return true;
  return false;
}

// The text form keeps every byte (invalid UTF-8 as escapes); the bytes of a
// name that is not UTF-8 still travel along for the readers of NameUTF8.
UnicodeString NameOfBytes(const char* N, size_t Len, AnsiString& RawIfInvalid) {
  // Most names are ASCII: valid, and widened byte by byte, without the
  // validating and decoding passes.
  size_t i = 0;
  while (i < Len && static_cast<unsigned char>(N[i]) < 0x80)
    ++i;
  if (i == Len) {
    RawIfInvalid.clear();
    return UnicodeString(N, N + Len);
  }
  if (IsValidUTF8(N, Len))
    RawIfInvalid.clear();
  else
    RawIfInvalid.assign(N, Len);
  return FromNative(N, Len);
}

} // namespace

tQVWindowsFolderTraverse::tQVWindowsFolderTraverse() = default;

tQVWindowsFolderTraverse::~tQVWindowsFolderTraverse() {
  CloseFolder();
  CleanFiles(SharesList);
}

void tQVWindowsFolderTraverse::Release() {
  std::lock_guard<std::mutex> g(OwnerLock);
  OwnedByThreadID = 0;
}

void tQVWindowsFolderTraverse::CloseFolder() {
  if (SR.Fd >= 0) close(SR.Fd);
  SR.Fd = -1;
  SR.Pos = SR.Len = 0;
}

std::vector<AnsiString> tQVWindowsFolderTraverse::LocalMountPoints() {
  std::vector<AnsiString> r;
  for (const TMountInfoEntry& m : ReadMountInfo()) {
    if (!(m.Source.rfind("/dev/", 0) == 0 || IsDriveListFsType(m.FsType))) continue;
    bool seen = false;
    for (auto& x : r)
      if (x == m.MountPoint) seen = true;
    if (!seen) r.push_back(m.MountPoint);
  }
  return r;
}

bool tQVWindowsFolderTraverse::FillDriveData(PDirType& F) {
  if (!F) F = new DirType();
  F->Attr = FILE_ATTRIBUTE_DIRECTORY;
  while (CurrentDrive < static_cast<int32_t>(Drives.size())) {
    UnicodeString root = FromNative(Drives[static_cast<size_t>(CurrentDrive)]);
    if (DirectoryExistsLong(root)) {
      UnicodeString label =
          GetVolumeNameSerial(root, UnicodeString(), UnicodeString(), UnicodeString(), 0);
      F->Name = root + u" [" + label + u"]";
      F->Size = 0;
      TFileTime now = NowFileTime();
      F->Time = F->CreationTime = F->LastAccessTime = now;
      return true;
    }
    ++CurrentDrive;
  }
  return false;
}

void tQVWindowsFolderTraverse::FillRandomData(PDirType& F) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  if (!F) F = new DirType();
  auto letter = [&]() { return static_cast<char16_t>(u'A' + rng() % 26); };
  if (rng() % 10 == 0) {
    F->Attr = FILE_ATTRIBUTE_DIRECTORY;
    F->Name = UnicodeString{letter(), letter(), letter(), u' '} + IntToStr(rng() % 100000);
  } else {
    F->Attr = FILE_ATTRIBUTE_ARCHIVE;
    F->Name = UnicodeString(1, letter()) + IntToStr(rng() % 100000) + u".bin";
  }
  F->Size = static_cast<int64_t>(rng() % 2147483647u);
  TFileTime now = NowFileTime();
  F->Time = F->CreationTime = F->LastAccessTime = now;
}

int32_t tQVWindowsFolderTraverse::ListShares(const UnicodeString& Path, PDirType& F) {
  SharesList = new TList();
  int32_t count = 0;
  P502ArrayArray infos;
  DWORDArray counts;
  UnicodeString localFolder, baseNetPath;
  bool usesOther = false;
  int64_t n = ListNetworkShares(SharesList, Path, count, infos, counts, localFolder, baseNetPath,
                                false, UnicodeString(), usesOther);
  int32_t result = n > 0 ? 0 : (n < 0 ? static_cast<int32_t>(-n) : 3);
  SharesIdx = 0;
  if (result == 0) {
    if (F) result = static_cast<int32_t>(FindNext(F));
    FreeShareInfoArrays(infos);
  } else {
    CleanFiles(SharesList);
  }
  return result;
}

int64_t tQVWindowsFolderTraverse::FindFirst(const UnicodeString& Path, uint32_t Attr, PDirType& F,
                                            const TFindOptions&) {
  // Ownership is taken under the lock, so two threads can never both own
  // the one listing state.
  const uint32_t me = static_cast<uint32_t>(GetCurrentThreadId());
  for (int look = 1;; ++look) {
    {
      std::lock_guard<std::mutex> g(OwnerLock);
      if (OwnedByThreadID == 0 || OwnedByThreadID == me) {
        OwnedByThreadID = me;
        break;
      }
    }
    if (look >= 101 || IsDebuggerPresent())
      throw Exception(u"tQVWindowsFolderTraverse threading error");
    Sleep(100);
  }
  F = nullptr;
  CloseFolder();
  CleanFiles(SharesList);
  int64_t result;
  if (Path == u"Computer\\*" || Path == u"Computer/*") {
    EnumeratingDrives = true;
    Drives = LocalMountPoints();
    CurrentDrive = 0;
    result = FillDriveData(F) ? 0 : ERROR_PATH_NOT_FOUND;
    SetInOutRes(0);
  } else {
    EnumeratingDrives = false;
    const UnicodeString P = Resolve(Path);
    FindingPath = P;
    if (!FindingPath.empty() && FindingPath.back() == u'/') FindingPath.pop_back();
    if (FindingPath.size() >= 2 && FindingPath.compare(FindingPath.size() - 2, 2, u"/*") == 0)
      FindingPath.resize(FindingPath.size() - 2);
    FindingPathOK = FindingPath.find_first_of(u"*?") == UnicodeString::npos;
    if (IsBareServerPath(FindingPath)) {
      F = new DirType();
      result = ListShares(FindingPath, F);
    } else {
      // Folder part and mask: "dir/*", "dir/*.txt", or a single name "dir/x".
      size_t slash = P.rfind(u'/');
      UnicodeString folder, mask;
      if (slash == UnicodeString::npos) {
        folder = u".";
        mask = P;
      } else {
        folder = slash == 0 ? UnicodeString(u"/") : P.substr(0, slash);
        mask = P.substr(slash + 1);
      }
      if (mask.empty()) mask = u"*";
      SR.Folder = folder;
      SR.Mask = mask;
      SR.MaskUTF8 = Native(mask);
      SR.MatchAll = mask == u"*" || mask == u"*.*";
      // "[", "]" and "\" are ordinary characters of Linux names.
      SR.Matcher.reset();
      bool maskOK = true;
      try {
        if (!SR.MatchAll)
          SR.Matcher = std::make_shared<TWideMask>(mask, false, GetCaseSensitiveMode());
      } catch (const EWideMaskException&) {
        maskOK = false;
      }
      SR.Single = mask.find_first_of(u"*?") == UnicodeString::npos;
      SR.ExcludeAttr = ~Attr & (faHidden | faSysFile | faVolumeID | faDirectory);
      // Below a side's base through the folders from the base down, none of
      // them followed when it became a link after the parent was listed.
      if (maskOK) SR.Fd = BeneathOpen(Native(folder), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (!maskOK) {
        result = ERROR_INVALID_NAME;
      } else if (SR.Fd < 0) {
        const int e = errno;
        result = e == ENOENT ? ERROR_PATH_NOT_FOUND : WinErrorFromErrno(e);
        // A folder that is a link now is named in the error.
        if (e == ELOOP)
          SetErrorMsg(ErrorMessageText(static_cast<uint64_t>(result)) + u" (" +
                      FromNative(TakeBeneathRefusal()) + u" is a symbolic link)");
      } else {
        if (SR.Buf.size() != DirBufSize) SR.Buf.resize(DirBufSize);
        if (SR.Single) {
          // One name: looked up directly, by its exact bytes, as Linux
          // names are case-sensitive.
          result = FillEntry(SR.MaskUTF8.c_str(), F);
          if (result < 0) result = ERROR_FILE_NOT_FOUND;
        } else {
          result = ReadNextEntry(F);
        }
        // Windows reports "file not found" for a mask that nothing matches.
        if (result == ERROR_NO_MORE_FILES) result = ERROR_FILE_NOT_FOUND;
      }
      SetInOutRes(result);
    }
  }
  if (result != 0) {
    CloseFolder();
    CleanFiles(SharesList);
    EnumeratingDrives = false;
    delete F;
    F = nullptr;
    Release();
  }
  return result;
}

std::atomic<int64_t> SpecialFilesNotCopied{0};

int64_t tQVWindowsFolderTraverse::ReadNextEntry(PDirType& F) {
  if (SR.Single) return ERROR_NO_MORE_FILES;
  for (;;) {
    if (SR.Pos >= SR.Len) {
      long n = syscall(SYS_getdents64, SR.Fd, SR.Buf.data(), SR.Buf.size());
      if (n < 0) return WinErrorFromErrno(errno);
      if (n == 0) return ERROR_NO_MORE_FILES;
      SR.Pos = 0;
      SR.Len = static_cast<size_t>(n);
    }
    auto* d = reinterpret_cast<linux_dirent64*>(SR.Buf.data() + SR.Pos);
    SR.Pos += d->d_reclen;
    const char* name = d->d_name;
    if (!SR.MatchAll && !SR.Matcher->Matches(FromNative(name, std::strlen(name)))) continue;
    // A copy's interim file is never data: skipped, and a killed copy's
    // leftover removed. A user's file of such a name is data like any other.
    if (IsInterimCopyName(name, std::strlen(name)) && IsOwnInterimFile(SR.Fd, name)) {
      RemoveStaleInterimFile(SR.Fd, name);
      continue;
    }
    const int64_t r = FillEntry(name, F);
    if (r >= 0) return r;
    if (r == SpecialEntry) {
      // Never opened and never made a regular file: reported once per
      // listing and counted; the run tells the count.
      AnsiString raw;
      ThreadLogLine(u"Special file not copied: " +
                    JoinPathParts(SR.Folder, NameOfBytes(name, std::strlen(name), raw), u"/") +
                    u" (" + SpecialKind + u")");
      SpecialFilesNotCopied.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

int64_t tQVWindowsFolderTraverse::FillEntry(const char* name, PDirType& F) {
  const unsigned statMask = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_SIZE |
                            STATX_MTIME | STATX_ATIME | STATX_BTIME;
  struct statx sx {};
  if (statx(SR.Fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, statMask, &sx) != 0) {
    if (errno == ENOENT) return -1; // gone meanwhile
    // An entry that cannot be examined ends the listing: a listing that
    // left it out would read as "not there" (and be mirrored as deleted).
    const int64_t code = WinErrorFromErrno(errno);
    AnsiString raw;
    SetErrorMsg(ErrorMessageText(static_cast<uint64_t>(code)) + u" (" +
                JoinPathParts(SR.Folder, NameOfBytes(name, std::strlen(name), raw), u"/") + u")");
    return code;
  }
  const bool dot = IsDotName(name);
  const bool link = S_ISLNK(sx.stx_mode);
  // FIFOs, sockets and devices are no files to copy (a FIFO opened for
  // reading waits for a writer): they are never listed as entries.
  if (S_ISFIFO(sx.stx_mode) || S_ISSOCK(sx.stx_mode) || S_ISCHR(sx.stx_mode) ||
      S_ISBLK(sx.stx_mode)) {
    SpecialKind = S_ISFIFO(sx.stx_mode)   ? u"FIFO"
                  : S_ISSOCK(sx.stx_mode) ? u"socket"
                  : S_ISCHR(sx.stx_mode)  ? u"character device"
                                          : u"block device";
    return SpecialEntry;
  }
  uint32_t a = 0;
  if (link) {
    a |= FILE_ATTRIBUTE_REPARSE_POINT;
    struct stat target {};
    if (fstatat(SR.Fd, name, &target, 0) == 0 && S_ISDIR(target.st_mode))
      a |= FILE_ATTRIBUTE_DIRECTORY;
  } else {
    if (S_ISDIR(sx.stx_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
    if ((sx.stx_mode & 0222) == 0) a |= FILE_ATTRIBUTE_READONLY;
  }
  if (name[0] == '.' && !dot) a |= FILE_ATTRIBUTE_HIDDEN;
  if (a & SR.ExcludeAttr) return -1;
  if (a == 0) a = FILE_ATTRIBUTE_NORMAL;
  if (!F) F = new DirType();
  F->Attr = a;
  F->Time = FileTimeOfStatx(sx.stx_mtime);
  F->CreationTime = (sx.stx_mask & STATX_BTIME) ? FileTimeOfStatx(sx.stx_btime) : 0;
  F->LastAccessTime = FileTimeOfStatx(sx.stx_atime);
  F->Size = S_ISREG(sx.stx_mode) ? static_cast<int64_t>(sx.stx_size) : 0;
  AnsiString raw;
  F->Name = NameOfBytes(name, std::strlen(name), raw);
  F->NameUTF8 = std::move(raw);
  F->ReparseTag = link ? IO_REPARSE_TAG_SYMLINK : 0;
  // The link count and inode come with the entry's status: no file is opened.
  // A folder's link count counts its subfolders, not its names.
  if (DetectHardLinks && !link && !dot && !S_ISDIR(sx.stx_mode) && sx.stx_nlink > 0) {
    F->LinkCount = sx.stx_nlink;
    F->SetFileIdentity(sx.stx_ino, makedev(sx.stx_dev_major, sx.stx_dev_minor));
  } else {
    F->LinkCount = 1;
    F->SetFileIdentity(0, 0);
  }
  F->ListedName.clear();
  F->Flags = 0;
  F->ItemFlags = 0;
  // A name of a work-file form is passed over only with the program's mark.
  if (S_ISREG(sx.stx_mode) && IsWorkFileName(F->Name) && IsMarkedWorkFile(SR.Fd, name))
    F->ItemFlags = ifOwnWorkFile;
  F->Alternates.reset();
  return 0;
}

int64_t tQVWindowsFolderTraverse::FindNext(PDirType& F) {
  {
    std::lock_guard<std::mutex> g(OwnerLock);
    if (OwnedByThreadID != static_cast<uint32_t>(GetCurrentThreadId()))
      throw Exception(u"tQVWindowsFolderTraverse.FindNext threading error");
  }
  if (EnumeratingDrives) {
    ++CurrentDrive;
    int64_t r = CurrentDrive < static_cast<int32_t>(Drives.size()) && FillDriveData(F)
                    ? 0
                    : ERROR_NO_MORE_FILES;
    SetInOutRes(0);
    return r;
  }
  if (SharesList) {
    if (SharesIdx < SharesList->Count()) {
      if (!F) F = new DirType();
      CopyDirItem(*F, *static_cast<PDirType>(SharesList->Items(SharesIdx)));
      F->Attr = FILE_ATTRIBUTE_DIRECTORY;
      ++SharesIdx;
      return 0;
    }
    return ERROR_NO_MORE_FILES;
  }
  if (SR.Fd < 0) return ERROR_NO_MORE_FILES;
  int64_t r = ReadNextEntry(F);
  SetInOutRes(r);
  return r;
}

void tQVWindowsFolderTraverse::FindClose(PDirType& F) {
  {
    std::lock_guard<std::mutex> g(OwnerLock);
    if (OwnedByThreadID == 0 || OwnedByThreadID != static_cast<uint32_t>(GetCurrentThreadId()))
      throw Exception(u"tQVWindowsFolderTraverse.FindNext threading error");
  }
  CleanFiles(SharesList);
  CloseFolder();
  EnumeratingDrives = false;
  Release();
  delete F;
  F = nullptr;
}

bool tQVWindowsFolderTraverse::HandleFindClose(THandle hFindFile) {
  return FindCloseRaw(hFindFile);
}

UnicodeString tQVWindowsFolderTraverse::Resolve(const UnicodeString& Path) const {
  if (CurrentFolder.empty() || Path.empty() || Path[0] == u'/') return Path;
  return JoinPathParts(CurrentFolder, Path, u"/");
}

int32_t tQVWindowsFolderTraverse::ChDir(const UnicodeString& Path) {
  // Other threads share the process's current folder, so it stays as it is:
  // the folder becomes this side's own current folder instead.
  const UnicodeString P = Resolve(Path);
  const std::string native = Native(P);
  if (faccessat(AT_FDCWD, native.c_str(), X_OK, AT_EACCESS) != 0)
    return static_cast<int32_t>(errno == ENOENT ? ERROR_PATH_NOT_FOUND : WinErrorFromErrno(errno));
  struct stat st {};
  if (stat(native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return static_cast<int32_t>(ERROR_DIRECTORY);
  CurrentFolder = P;
  return 0;
}

bool tQVWindowsFolderTraverse::DirectoryExists(const UnicodeString& Path, bool) {
  if (IsBareServerPath(Path)) {
    UnicodeString p = Path;
    if (p.back() == u'/') p.pop_back();
    PDirType none = nullptr;
    bool found = ListShares(p, none) == 0;
    CleanFiles(SharesList);
    return found;
  }
  bool r = DirectoryExistsLong(Resolve(Path));
  SetInOutRes(static_cast<int64_t>(r ? 0 : SysUtilsWLastError));
  if (!r) SetErrorMsg(ErrorMessageText(SysUtilsWLastError));
  return r;
}

bool tQVWindowsFolderTraverse::FileExists(const UnicodeString& Path,
                                          bool NeedToKnowIfIsDirectoryViaLastFileAttributes,
                                          int32_t) {
  bool r = FileExistsLong(Resolve(Path));
  uint64_t err = r ? 0 : GetLastError();
  SetLastFileAttributes(0);
  // Linux fact: the file test also finds folders, so the folder mark is
  // looked for whatever it answered.
  if (NeedToKnowIfIsDirectoryViaLastFileAttributes && DirectoryExists(Path, false))
    SetLastFileAttributes(FILE_ATTRIBUTE_DIRECTORY);
  SetInOutRes(static_cast<int64_t>(err));
  return r;
}

int64_t tQVWindowsFolderTraverse::FileSize(const UnicodeString& Path, bool NeedFileTime,
                                           int32_t Retries) {
  TFileTime t = 0;
  const UnicodeString P = Resolve(Path);
  int64_t r = GetFileSizeTimeName(P, &t);
  SetInOutRes(
      r == -1 ? static_cast<int64_t>(SysUtilsWLastError ? SysUtilsWLastError : ERROR_FILE_NOT_FOUND)
              : 0);
  SetLastFileTime(r == -1 ? 0 : t);
  if (r == -1 && Retries > 1 && !NeedFileTime) r = GetFileSizeByOpen(P);
  return r;
}

bool tQVWindowsFolderTraverse::DeleteFile(const UnicodeString& urlpath,
                                          bool& ReallyExistedAndHasBeenDeleted) {
  const UnicodeString P = Resolve(urlpath);
  ReallyExistedAndHasBeenDeleted = FileExistsLong(P);
  bool r = DeleteFileLong(P);
  if (!r) ReallyExistedAndHasBeenDeleted = false;
  return r;
}

int64_t tQVWindowsFolderTraverse::DeleteFolder(const UnicodeString& urlpath) {
  if (RemoveDirLong(Resolve(urlpath), 5)) return 0;
  return static_cast<int64_t>(SysUtilsWLastError ? SysUtilsWLastError : ERROR_ACCESS_DENIED);
}

tRenameResult tQVWindowsFolderTraverse::RenameFolder(const UnicodeString& OldName,
                                                     const UnicodeString& NewName) {
  const UnicodeString from = Resolve(OldName);
  UnicodeString target = Resolve(NewName);
  // A bare new name stays in the old folder. Linux fact: "\" is part of a
  // name, not a delimiter.
  if (NewName.find(u'/') == UnicodeString::npos) {
    const size_t slash = from.rfind(u'/');
    target = (slash == UnicodeString::npos ? UnicodeString() : from.substr(0, slash + 1)) + NewName;
  }
  if (MoveFileLong(from, target)) return rrOK;
  // Linux fact: a refused rename is a missing right, not a lock another
  // program holds for a while; trying again cannot help.
  switch (SysUtilsWLastError) {
  case ERROR_SHARING_VIOLATION:
  case ERROR_LOCK_VIOLATION:
    return rrSourceLocked;
  case ERROR_ALREADY_EXISTS:
    return rrDestExists;
  default:
    return rrOtherError;
  }
}

tRenameResult tQVWindowsFolderTraverse::RenameFile(const UnicodeString& OldName,
                                                   const UnicodeString& NewName) {
  return RenameFolder(OldName, NewName);
}

bool tQVWindowsFolderTraverse::MakeSurePathExists(const UnicodeString& Path, int32_t& Counter,
                                                  bool IncludesFileName, bool RaiseException) {
  // A trailing file name is not made into a folder.
  UnicodeString folder = Resolve(Path);
  if (IncludesFileName) {
    size_t slash = folder.rfind(u'/');
    folder = slash == UnicodeString::npos ? UnicodeString() : folder.substr(0, slash);
    if (folder.empty()) return true;
  }
  bool r = ::MakeSurePathExists(folder, Counter, nullptr);
  if (!r && RaiseException) throw Exception(u"Could not create folder " + Path);
  return r;
}

bool tQVWindowsFolderTraverse::SetTimestampFromUTC(const UnicodeString& filename,
                                                   TFileTime timestamp, TFileTime) {
  // Linux keeps no settable creation time, and the owner may set the times
  // of a read-only file, so its mode is left alone.
  timespec ts[2] = {TimespecOfFileTime(timestamp), TimespecOfFileTime(timestamp)};
  return BeneathUtimens(Native(Resolve(filename)), ts) == 0;
}

void tQVWindowsFolderTraverse::DownloadFile(const UnicodeString& FromName,
                                            const UnicodeString& ToName) {
  const bool mainThread = GetCurrentThreadId() == MainThreadID.load();
  int64_t r = CopyFileData(Resolve(FromName), ToName, false, false, false, mainThread, false, false,
                           nullptr, false, nullptr, 0, nullptr, nullptr, nullptr, nullptr, false,
                           nullptr, 8);
  if (r != 0)
    throw Exception(u"Download error " + IntToStr(r) + u": " +
                    ErrorMessageText(static_cast<uint64_t>(r)));
}

// ---------------------------------------------------------------------------
// Transfers

namespace {

// The kind of a failed system call on a path of this side.
TSideErrorKind SideErrorKindOfErrno(int E) {
  switch (E) {
  case ENOENT:
  case ENOTDIR:
    return TSideErrorKind::NotFound;
  case EACCES:
  case EPERM:
  case EROFS:
  case ELOOP:
  case EXDEV:
    return TSideErrorKind::Refused;
  case ENOSPC:
  case EDQUOT:
    return TSideErrorKind::Full;
  case EINTR:
  case EAGAIN:
    return TSideErrorKind::Retry;
  default:
    return TSideErrorKind::GiveUp;
  }
}

// The path and what was wrong with it, a link on the way named.
UnicodeString SideFailureText(const UnicodeString& What, const UnicodeString& Path, int64_t Code) {
  UnicodeString Msg = What + Path + u": " + ErrorMessageText(static_cast<uint64_t>(Code));
  const std::string Link = TakeBeneathRefusal();
  if (!Link.empty()) Msg += u" (" + FromNative(Link) + u" is a symbolic link)";
  return Msg;
}

[[noreturn]] void ThrowErrno(int E, const UnicodeString& What, const UnicodeString& Path) {
  const int64_t Code = E == ENOENT ? int64_t(ERROR_FILE_NOT_FOUND) : WinErrorFromErrno(E);
  throw ESideError(SideErrorKindOfErrno(E), SideFailureText(What, Path, Code), Code);
}

// The rest of a caller's stream from its position, as a stream of its own
// for the copy, which reads from the start and by the size: a source that
// ends early or fails is a read fault, never a short file, and the
// transfer's progress can stop it.
class TRestOfStream : public TStream {
public:
  TRestOfStream(TStream& S, int64_t Start, int64_t Len, const std::function<bool(int64_t)>& P)
      : FS(S), FStart(Start), FLen(Len), FProgress(P) {}
  bool Canceled = false;
  int64_t Moved() const { return FGot; }
  int32_t Read(void* Buffer, int32_t Count) override {
    if (FGot >= FLen || Count <= 0) return 0;
    const int32_t N = FS.Read(Buffer, int32_t(std::min<int64_t>(Count, FLen - FGot)));
    if (N <= 0) return -1;
    FGot += N;
    if (FProgress && !FProgress(FGot)) {
      Canceled = true;
      return -1;
    }
    return N;
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    int64_t To = Origin == soBeginning ? Offset
                 : Origin == soCurrent ? FGot + Offset
                                       : FLen + Offset;
    if (To == FGot) return FGot;
    if (To < 0 || To > FLen || FS.Seek(FStart + To, soBeginning) != FStart + To) return -1;
    FGot = To;
    return FGot;
  }
  int64_t GetSize() override { return FLen; }

private:
  TStream& FS;
  int64_t FStart, FLen, FGot = 0;
  const std::function<bool(int64_t)>& FProgress;
};

} // namespace

TSideCapabilities LocalSideCapabilities() {
  return tQVWindowsFolderTraverse::LocalCapabilities();
}

TSideCapabilities tQVWindowsFolderTraverse::LocalCapabilities() {
  TSideCapabilities C;
  C.Local = true;
  C.Rename = TRenameAbilities::All();
  C.SetFileTimes = cstDefinitelySo;
  C.TimePrecision = 1;
  C.SetFolderTimes = true;
  C.Resume = true;
  C.Hashes = false;
  C.CaseSensitive = true;
  C.Delimiter = u'/';
  C.ParallelListing = true;
  C.DeleteFolders = true;
  C.DotDirs = true;
  return C;
}

void tQVWindowsFolderTraverse::KeepBaseRegistered() {
  std::lock_guard<std::mutex> g(BaseLock);
  if (OwnBase && OwnBasePath == BasePath) return;
  OwnBase.reset();
  OwnBasePath = BasePath;
  if (!BasePath.empty()) OwnBase = std::make_unique<TBeneathBase>(Native(BasePath));
}

void tQVWindowsFolderTraverse::QVGet(const UnicodeString& Source, TStream& Dest,
                                     const TQVTransferOptions& O) {
  KeepBaseRegistered();
  const UnicodeString P = Resolve(Source);
  // Non-blocking: a FIFO put in the file's place never holds the open.
  const TUniqueFd Fd(BeneathOpen(Native(P), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!Fd.Valid()) ThrowErrno(errno, u"Cannot read ", P);
  struct stat St {};
  if (::fstat(Fd.Get(), &St) != 0) ThrowErrno(errno, u"Cannot read ", P);
  if (!S_ISREG(St.st_mode))
    throw ESideError(TSideErrorKind::GiveUp, u"Cannot read " + P + u": no file",
                     ERROR_INVALID_FUNCTION);
  const int64_t From = O.Append && O.KnownIncompleteSize > 0 ? O.KnownIncompleteSize : 0;
  if (O.ExpectedSize >= 0 && St.st_size != O.ExpectedSize)
    throw ESideError(TSideErrorKind::GiveUp, u"Cannot read " + P + u": it has " +
                                                 IntToStr(int64_t(St.st_size)) + u" bytes, not " +
                                                 IntToStr(O.ExpectedSize));
  if (From > St.st_size || (From > 0 && ::lseek(Fd.Get(), From, SEEK_SET) != From))
    throw ESideError(TSideErrorKind::GiveUp,
                     u"Cannot resume reading " + P + u" at byte " + IntToStr(From));
  std::vector<uint8_t> Buf(size_t(std::min<int64_t>(CopyBufferSize, St.st_size - From + 1)));
  int64_t Done = From;
  for (;;) {
    const ssize_t N = ::read(Fd.Get(), Buf.data(), Buf.size());
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) ThrowErrno(errno, u"Cannot read ", P);
    if (N == 0) break;
    Dest.WriteBuffer(Buf.data(), int32_t(N));
    Done += N;
    if (O.Progress && !O.Progress(Done)) throw EQVFTPCanceled(u"Operation abgebrochen: " + P);
  }
  // A file that changed size while it was read is no whole copy of either.
  if (Done != St.st_size)
    throw ESideError(TSideErrorKind::Retry, u"Cannot read " + P + u": it changed while read");
  if (O.SourceTime) *O.SourceTime = FileTimeFromUnix(St.st_mtim.tv_sec, St.st_mtim.tv_nsec);
}

void tQVWindowsFolderTraverse::QVPut(TStream& Source, const UnicodeString& Dest,
                                     const TQVTransferOptions& O) {
  KeepBaseRegistered();
  const UnicodeString P = Resolve(Dest);
  if (O.SplitSize > 0)
    throw ESideError(TSideErrorKind::GiveUp,
                     u"Cannot write " + P + u" in parts: a local side takes whole files");
  const int64_t Start = Source.Position();
  const int64_t Size = Source.Size();
  if (Start < 0 || Size < Start)
    throw ESideError(TSideErrorKind::GiveUp, u"Cannot write " + P + u": the source has no size");
  if (O.ExpectedSize >= 0 && Size - Start != O.ExpectedSize)
    throw ESideError(TSideErrorKind::GiveUp, u"Cannot write " + P + u": " + IntToStr(Size - Start) +
                                                 u" bytes given, not " + IntToStr(O.ExpectedSize));
  struct stat Old {};
  const bool Exists = BeneathStat(Native(P), Old) == 0;
  if (!Exists && errno != ENOENT) ThrowErrno(errno, u"Cannot write ", P);
  if (Exists && !O.CanOverwrite && !O.Append)
    throw ESideError(TSideErrorKind::GiveUp, u"Cannot write " + P + u": it exists",
                     ERROR_FILE_EXISTS);
  if (O.Append && Exists && O.KnownIncompleteSize >= 0 && Old.st_size != O.KnownIncompleteSize)
    throw ESideError(TSideErrorKind::GiveUp, u"Cannot resume writing " + P + u": it has " +
                                                 IntToStr(int64_t(Old.st_size)) + u" bytes, not " +
                                                 IntToStr(O.KnownIncompleteSize));
  timespec Times[2] = {TimespecOfFileTime(O.TargetTime), TimespecOfFileTime(O.TargetTime)};
  TRestOfStream Rest(Source, Start, Size - Start, O.Progress);
  const int64_t Code =
      CopyFileData(UnicodeString(), P, O.Append && Exists, false, true, false, false, false,
                   nullptr, false, nullptr, 0, nullptr, nullptr, nullptr, nullptr, false, nullptr,
                   0, &Rest, O.TargetTime ? Times : nullptr);
  if (Rest.Canceled || Code == CopyCanceled) throw EQVFTPCanceled(u"Operation abgebrochen: " + P);
  if (Code != 0) {
    const TSideErrorKind Kind =
        Code == CopyReadFault ? TSideErrorKind::GiveUp : SideErrorKindOfCode(Code);
    throw ESideError(
        Kind,
        SideFailureText(Code == CopyReadFault ? u"Cannot read the data for " : u"Cannot write ", P,
                        Code),
        Code);
  }
  SetLastUploadedFile(P);
}

bool tQVWindowsFolderTraverse::GetLastUploadedEffectiveFileTimeAndSize(TFileTime& theStamp,
                                                                       int64_t& theSize) {
  const UnicodeString P = LastUploadedFile();
  struct stat St {};
  if (P.empty() || BeneathStat(Native(P), St) != 0 || !S_ISREG(St.st_mode)) return false;
  theStamp = FileTimeFromUnix(St.st_mtim.tv_sec, St.st_mtim.tv_nsec);
  theSize = St.st_size;
  return true;
}
