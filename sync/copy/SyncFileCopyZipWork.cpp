#include "SyncFileCopyZipWork.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "BasicsPaths.h"
#include "Beneath.h"
#include "QVUtilsConfig.h"
#include "SysUtilsW.h"
#include "WinErrors.h"
#include "WorkFileMark.h"

const char* const ZipWorkFolderPrefix = "Quorvanta-zip-";

namespace {

std::string WithoutSlash(std::string P) {
  while (P.size() > 1 && P.back() == '/')
    P.pop_back();
  return P;
}

std::string TempFolderNative() {
  return WithoutSlash(Native(GetTempFolder(true)));
}

bool OwnPrivateFolder(const struct stat& St) {
  return S_ISDIR(St.st_mode) && St.st_uid == ::geteuid() && (St.st_mode & 077) == 0;
}

// The folder of this process and the lock held on it.
struct TOwnFolder {
  std::mutex M;
  std::string Path;
  int Fd = -1;
  ~TOwnFolder() {
    if (Fd < 0) return;
    // Packages kept for a later upload stay; an empty folder goes.
    ::rmdir(Path.c_str());
    ::close(Fd);
  }
};

TOwnFolder& Own() {
  static TOwnFolder F;
  return F;
}

// The work folders that records of failed uploads name: their packages
// wait there for the profile's next run.
std::set<std::string> FoldersNamedByRecords(const std::string& Temp) {
  std::set<std::string> R;
  DIR* D = ::opendir(Temp.c_str());
  if (!D) return R;
  while (const dirent* E = ::readdir(D)) {
    const std::string N = E->d_name;
    if (N.rfind(".package-resume-", 0) != 0) continue;
    const int Fd = ::openat(dirfd(D), N.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (Fd < 0) continue;
    struct stat St {};
    std::string Text;
    if (::fstat(Fd, &St) == 0 && S_ISREG(St.st_mode) && St.st_uid == ::geteuid() &&
        St.st_size < 65536) {
      Text.resize(size_t(St.st_size));
      if (::read(Fd, Text.data(), Text.size()) != ssize_t(Text.size())) Text.clear();
    }
    ::close(Fd);
    const size_t At = Text.find("Mask=");
    if (At == std::string::npos || (At > 0 && Text[At - 1] != '\n')) continue;
    const std::string Mask = Text.substr(At + 5, Text.find('\n', At) - At - 5);
    const size_t Slash = Mask.rfind('/');
    if (Slash != std::string::npos) R.insert(WithoutSlash(Mask.substr(0, Slash)));
  }
  ::closedir(D);
  return R;
}

// Empties and removes the folder open as Fd; the files and bytes removed.
bool RemoveFolderContents(int Fd, const std::string& Path, int64_t& Files, int64_t& Bytes) {
  const int Dup = ::dup(Fd);
  DIR* D = Dup >= 0 ? ::fdopendir(Dup) : nullptr;
  if (!D) {
    if (Dup >= 0) ::close(Dup);
    return false;
  }
  bool Ok = true;
  while (const dirent* E = ::readdir(D)) {
    const std::string N = E->d_name;
    if (N == "." || N == "..") continue;
    struct stat St {};
    if (::fstatat(Fd, N.c_str(), &St, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(St.st_mode) ||
        ::unlinkat(Fd, N.c_str(), 0) != 0) {
      Ok = false;
      continue;
    }
    ++Files;
    Bytes += St.st_size;
  }
  ::closedir(D);
  return Ok && ::rmdir(Path.c_str()) == 0;
}

} // namespace

UnicodeString ZipWorkFolder() {
  TOwnFolder& F = Own();
  std::lock_guard<std::mutex> G(F.M);
  struct stat St {};
  // Still there and still ours (the temporary folder may have been
  // cleaned meanwhile).
  if (F.Fd >= 0 && (::lstat(F.Path.c_str(), &St) != 0 || !OwnPrivateFolder(St) || St.st_ino != [&] {
        struct stat H {};
        return ::fstat(F.Fd, &H) == 0 ? H.st_ino : ino_t(0);
      }())) {
    ::close(F.Fd);
    F.Fd = -1;
  }
  if (F.Fd < 0) {
    std::string Template = TempFolderNative() + "/" + ZipWorkFolderPrefix + "XXXXXX";
    if (!::mkdtemp(Template.data()))
      throw Exception(u"Cannot create a work folder in " + GetTempFolder(false) + u": " +
                      ErrorMessageText(WinErrorFromErrno(errno)));
    const int Fd = ::open(Template.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (Fd < 0 || ::flock(Fd, LOCK_EX | LOCK_NB) != 0) {
      const int E = errno;
      if (Fd >= 0) ::close(Fd);
      ::rmdir(Template.c_str());
      throw Exception(u"Cannot lock the work folder " + FromNative(Template) + u": " +
                      ErrorMessageText(WinErrorFromErrno(E)));
    }
    F.Fd = Fd;
    F.Path = Template;
  }
  return FromNative(F.Path);
}

bool IsZipWorkFolderOf(const UnicodeString& Folder, const UnicodeString& Temp) {
  const std::string P = WithoutSlash(Native(Folder)), T = WithoutSlash(Native(Temp));
  const size_t Slash = P.rfind('/');
  if (Slash == std::string::npos || P.substr(0, Slash) != T ||
      P.compare(Slash + 1, strlen(ZipWorkFolderPrefix), ZipWorkFolderPrefix) != 0)
    return false;
  struct stat St {};
  return ::lstat(P.c_str(), &St) == 0 && OwnPrivateFolder(St);
}

int RemoveStaleZipWorkFolders(const std::function<void(const UnicodeString&)>& Log) {
  const std::string Temp = TempFolderNative();
  const std::set<std::string> Kept = FoldersNamedByRecords(Temp);
  std::string Mine;
  {
    TOwnFolder& F = Own();
    std::lock_guard<std::mutex> G(F.M);
    Mine = F.Path;
  }
  int Removed = 0;
  DIR* D = ::opendir(Temp.c_str());
  if (!D) return 0;
  while (const dirent* E = ::readdir(D)) {
    const std::string N = E->d_name;
    const std::string P = Temp + "/" + N;
    if (N.rfind(ZipWorkFolderPrefix, 0) != 0 || P == Mine || Kept.count(P)) continue;
    const int Fd = ::openat(dirfd(D), N.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (Fd < 0) continue;
    struct stat St {};
    // Another live process's folder is locked; one of another user is
    // never touched.
    if (::fstat(Fd, &St) == 0 && OwnPrivateFolder(St) && ::flock(Fd, LOCK_EX | LOCK_NB) == 0) {
      int64_t Files = 0, Bytes = 0;
      const bool Ok = RemoveFolderContents(Fd, P, Files, Bytes);
      if (Ok) ++Removed;
      Log((Ok ? u"Removed the work files of an ended run: "
              : u"Could not remove all work "
                u"files of an ended run: ") +
          FromNative(P) + u" (" + IntToStr(Files) + u" files, " + IntToStr(Bytes) + u" bytes)");
    }
    ::close(Fd);
  }
  ::closedir(D);
  return Removed;
}

int RemoveStalePackageTransfers(const UnicodeString& Folder,
                                const std::function<void(const UnicodeString&)>& Log) {
  // The name a transfer gives its partial copy of a time-stamped package
  // or of one of its volumes.
  static const std::regex Partial(
      R"(.*-\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d(-\d+)?\.([zZ][iI][pP]|[zZ]\d{2,})\.\$\$\$)");
  const std::string Dir = WithoutSlash(Native(Folder));
  DIR* D = BeneathOpenDir(Dir);
  if (!D) return 0;
  std::vector<std::string> Names;
  while (const dirent* E = ::readdir(D))
    if (std::regex_match(E->d_name, Partial)) Names.emplace_back(E->d_name);
  ::closedir(D);
  int Removed = 0;
  for (const std::string& N : Names) {
    const std::string P = Dir + "/" + N;
    const int Fd = BeneathOpen(P, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (Fd < 0) continue;
    struct stat St {};
    // A live transfer holds its lock until the copy has its name; a file
    // without the program's mark is a user's.
    if (::fstat(Fd, &St) == 0 && S_ISREG(St.st_mode) && St.st_uid == ::geteuid() &&
        HasWorkFileMark(Fd) && ::flock(Fd, LOCK_EX | LOCK_NB) == 0) {
      const bool Ok = BeneathUnlink(P) == 0;
      if (Ok) ++Removed;
      Log((Ok ? u"Removed the partial package of an ended run: "
              : u"Could not remove the partial package of an ended run: ") +
          FromNative(P));
    }
    ::close(Fd);
  }
  return Removed;
}

namespace {

// True the first time Key is asked for in this process.
bool FirstTime(const UnicodeString& Key) {
  static std::mutex M;
  static std::set<UnicodeString> Done;
  std::lock_guard<std::mutex> G(M);
  return Done.insert(Key).second;
}

} // namespace

void RemoveStaleZipWorkFoldersOnce(const UnicodeString& Run,
                                   const std::function<void(const UnicodeString&)>& Log) {
  if (FirstTime(u"temp|" + Run)) RemoveStaleZipWorkFolders(Log);
}

void RemoveStalePackageTransfersOnce(const UnicodeString& Run, const UnicodeString& Folder,
                                     const std::function<void(const UnicodeString&)>& Log) {
  if (FirstTime(u"dest|" + Run + u"|" + Folder)) RemoveStalePackageTransfers(Folder, Log);
}
