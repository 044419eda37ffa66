#include "QVNTFSUtils.h"
#include "Beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "BasicsPaths.h"
#include "MountInfo.h"
#include "QVGlobal.h"
#include "QVSecurityUtils.h"
#include "QVUtilsConfig.h"
#include "SysUtilsW.h"
#include "UniqueFd.h"
#include "WinErrors.h"

namespace {

void EnsureBackupPrivileges() {
  static std::once_flag once;
  std::call_once(once, [] { EnableBackupPrivileges(false); });
}

bool ReadLinkText(const std::string& Path, int DirFd, std::string& Text) {
  std::vector<char> buf(PATH_MAX + 1);
  for (;;) {
    const ssize_t n = DirFd >= 0 ? readlinkat(DirFd, Path.c_str(), buf.data(), buf.size())
                                 : BeneathReadlink(Path, buf.data(), buf.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buf.size()) {
      Text.assign(buf.data(), static_cast<size_t>(n));
      return true;
    }
    buf.resize(buf.size() * 2);
  }
}

bool IsMountPointNative(const std::string& Path) {
  char* real = realpath(Path.c_str(), nullptr);
  if (!real) return false;
  const std::string target = real;
  free(real);
  for (const TMountInfoEntry& m : ReadMountInfo())
    if (m.MountPoint == target) return true;
  return false;
}

// Path components without "", "." (".." resolved lexically, never above the start).
std::vector<std::string> Components(const std::string& Path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= Path.size()) {
    size_t j = Path.find('/', i);
    if (j == std::string::npos) j = Path.size();
    const std::string c = Path.substr(i, j - i);
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.push_back(c);
    }
    i = j + 1;
  }
  return parts;
}

bool IsAbsoluteTarget(const UnicodeString& T) {
  if (T.empty()) return false;
  if (T[0] == u'/' || T[0] == u'\\') return true;
  // A Windows form ("C:\x", "C:x") names a place outside any tree too.
  return T.size() >= 2 && T[1] == u':' &&
         ((T[0] >= u'A' && T[0] <= u'Z') || (T[0] >= u'a' && T[0] <= u'z'));
}

std::string RealPathOf(const std::string& Path) {
  char* real = realpath(Path.c_str(), nullptr);
  if (!real) return std::string();
  std::string r = real;
  free(real);
  return r;
}

bool IsInside(const std::string& Real, const std::string& RealRoot) {
  if (RealRoot == "/") return true;
  return Real == RealRoot ||
         (Real.size() > RealRoot.size() && Real.compare(0, RealRoot.size(), RealRoot) == 0 &&
          Real[RealRoot.size()] == '/');
}

bool Fail(uint32_t Code) {
  SetLastError(Code);
  return false;
}

bool DirIsEmptyAt(int DirFd, const std::string& Name) {
  TUniqueFd fd(openat(DirFd, Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) return false;
  DIR* d = fdopendir(fd.Get());
  if (!d) return false;
  fd.Release(); // closedir closes it
  bool empty = true;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(d);
  return empty;
}

} // namespace

UnicodeString ReparseKindName(TReparseKind Kind) {
  static const char16_t* const names[] = {u"rkNone",      u"rkError",   u"rkAccessDenied",
                                          u"rkUnknown",   u"rkSymLink", u"rkDirJunction",
                                          u"rkMountPoint"};
  return Kind <= rkMountPoint ? UnicodeString(names[Kind]) : IntToStr(Kind);
}

bool IsMountPointPath(const UnicodeString& Path) {
  return IsMountPointNative(Native(Path));
}

TReparseKind ReadReparsePoint(const UnicodeString& Folder, const UnicodeString& Name, uint32_t Tag,
                              UnicodeString* Target) {
  if (Tag == IO_REPARSE_TAG_SYMLINK && !Target) return rkSymLink;
  EnsureBackupPrivileges();
  const std::string path = Native(JoinPathParts(Folder, Name, PathDelim));
  struct stat st {};
  // The entry itself, never what a link points to.
  if (BeneathStat(path, st) != 0) {
    const int e = errno;
    SetLastErrorFromErrno(e);
    return (e == EACCES || e == EPERM) ? rkAccessDenied : rkError;
  }
  if (S_ISLNK(st.st_mode)) {
    std::string text;
    if (!ReadLinkText(path, -1, text)) {
      SetLastErrorFromErrno(errno);
      return rkError;
    }
    if (Target) *Target = FromNative(text);
    return rkSymLink;
  }
  // Linux has no junctions; a mount point (bind mounts too) is a folder
  // another file system shows through, as a volume mount point is.
  if (S_ISDIR(st.st_mode) && IsMountPointNative(path)) return rkMountPoint;
  if (Tag != IO_REPARSE_TAG_SYMLINK && Tag != IO_REPARSE_TAG_MOUNT_POINT) return rkUnknown;
  SetLastError(ERROR_NOT_A_REPARSE_POINT);
  return rkError;
}

UnicodeString ReadSymbolicLinkTarget(const UnicodeString& Path) {
  UnicodeString target;
  if (ReadReparsePoint(ExtractFilePathAny(Path), ExtractFileNameAny(Path), IO_REPARSE_TAG_SYMLINK,
                       &target) != rkSymLink) {
    ThreadLogLine(u"Cannot read symbolic link: " + Path + u", error " + UIntToStr(GetLastError()));
    return UnicodeString();
  }
  if (IsDebuggerPresent() && ThreadRunLogOpen()) ThreadLogLine(u"LINK " + Path + u" -> " + target);
  return target;
}

bool IsReparsePointPath(const UnicodeString& Path) {
  TSearchRecW rec;
  if (FindFirstLong(Path, faAnyFile, rec) != 0) return false;
  const bool r = (rec.FindData.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  FindCloseLong(rec);
  return r;
}

bool LinkTargetStaysInTree(const UnicodeString& LinkPath, const UnicodeString& Target,
                           const UnicodeString& TreeRoot) {
  if (Target.empty() || IsAbsoluteTarget(Target)) return false;
  const std::vector<std::string> root = Components(Native(TreeRoot));
  std::vector<std::string> folder = Components(Native(LinkPath));
  if (folder.empty()) return false;
  folder.pop_back(); // the link's own name
  if (folder.size() < root.size()) return false;
  for (size_t i = 0; i < root.size(); ++i)
    if (folder[i] != root[i]) return false;
  // Walk the target from the link's folder; ".." may not leave the root.
  int64_t depth = static_cast<int64_t>(folder.size() - root.size());
  const std::string t = Native(Target);
  size_t i = 0;
  while (i <= t.size()) {
    size_t j = t.find('/', i);
    if (j == std::string::npos) j = t.size();
    const std::string c = t.substr(i, j - i);
    if (c == "..") {
      if (--depth < 0) return false;
    } else if (!c.empty() && c != ".") {
      ++depth;
    }
    i = j + 1;
  }
  return true;
}

bool CopyReparsePoint(const UnicodeString& Source, const UnicodeString& Destination, bool IsFolder,
                      const UnicodeString& TreeRoot) {
  (void)IsFolder; // a Linux link is one entry whatever it stands for
  EnsureBackupPrivileges();
  const std::string src = Native(Source);
  struct stat sst {};
  if (BeneathStat(src, sst) != 0) return Fail(SetLastErrorFromErrno(errno));
  if (!S_ISLNK(sst.st_mode)) return Fail(ERROR_NOT_A_REPARSE_POINT);
  std::string target;
  if (!ReadLinkText(src, -1, target)) return Fail(SetLastErrorFromErrno(errno));
  ThreadLogLine(u"Read " + IntToStr(static_cast<int64_t>(target.size())) +
                u" Bytes from Reparse Point " + Source);

  // The link's text is copied as it is, wherever it leads: it is never
  // followed here, and the file layer never follows links below a base.

  const UnicodeString parent = ExtractFilePathAny(Destination);
  const std::string name = Native(ExtractFileNameAny(Destination));
  if (name.empty() || name == "." || name == "..") return Fail(ERROR_INVALID_NAME);
  if (!parent.empty() && !MakeSurePathExistsBool(parent))
    return Fail(static_cast<uint32_t>(MakeSurePathError ? MakeSurePathError : GetLastError()));
  const std::string parentNative = parent.empty() ? std::string(".") : Native(parent);
  const TUniqueFd dir(BeneathOpen(parentNative, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) return Fail(SetLastErrorFromErrno(errno));

  if (!TreeRoot.empty()) {
    // The folder actually opened, links resolved, must lie in the tree: a
    // link among the destination's folders must not carry the write outside.
    const std::string realDir = RealPathOf("/proc/self/fd/" + std::to_string(dir.Get()));
    const std::string realRoot = RealPathOf(Native(TreeRoot));
    if (realDir.empty() || realRoot.empty() || !IsInside(realDir, realRoot)) {
      ThreadLogLine(u"Link not copied: the folder of " + Destination + u" lies outside " +
                    TreeRoot);
      return Fail(ERROR_INVALID_PARAMETER);
    }
  }

  // What stands at the destination now (not followed).
  struct stat dst {};
  bool destExists = fstatat(dir.Get(), name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0;
  const bool destIsDir = destExists && S_ISDIR(dst.st_mode);
  if (destIsDir && !DirIsEmptyAt(dir.Get(), name)) return Fail(ERROR_DIR_NOT_EMPTY);

  // Made under a temporary name first, then renamed into place.
  static std::atomic<uint32_t> counter{0};
  std::string tmp;
  for (int attempt = 0;; ++attempt) {
    tmp = "." + name.substr(0, 150) + ".qvlink" + std::to_string(getpid()) + "_" +
          std::to_string(counter++);
    if (symlinkat(target.c_str(), dir.Get(), tmp.c_str()) == 0) break;
    const int e = errno;
    if (e == EEXIST && attempt < 100) continue;
    const uint32_t code = SetLastErrorFromErrno(e);
    ThreadLogLine(u"symlinkat failed for " + Destination + u": " + LastErrorText());
    return Fail(code);
  }
  auto undo = [&](const char16_t* Operation, int Errno) {
    const uint32_t code = WinErrorFromErrno(Errno);
    SetLastError(code);
    ThreadLogLine(UnicodeString(Operation) + u" failed for " + Destination + u": " +
                  LastErrorText());
    unlinkat(dir.Get(), tmp.c_str(), 0);
    return Fail(code);
  };
  if (destIsDir && unlinkat(dir.Get(), name.c_str(), AT_REMOVEDIR) != 0)
    return undo(u"rmdir", errno);
  if (renameat(dir.Get(), tmp.c_str(), dir.Get(), name.c_str()) != 0) {
    const int e = errno;
    if (destIsDir) mkdirat(dir.Get(), name.c_str(), dst.st_mode & 07777);
    return undo(u"rename", e);
  }
  // A link has no mode bits of its own; its times are what can be carried.
  const struct timespec times[2] = {sst.st_atim, sst.st_mtim};
  utimensat(dir.Get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW);
  SetLastError(ERROR_SUCCESS);
  return true;
}
