/*
 * Pins an archive's folder to one descriptor, so that later opens, renames and links name files
 * relative to it instead of walking the path again. OpenFor must succeed before the other calls
 * that touch files. It also sets FBelow, which decides whether those calls refuse a final link.
 */
#include "ZipFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Beneath.h"

// Purely textual: "a.zip" gives ".", "/a.zip" gives "/" and "/x/a.zip" gives "/x".
std::string ZipFolderOf(const std::string& Path) {
  const size_t S = Path.rfind('/');
  if (S == std::string::npos) return ".";
  return S == 0 ? std::string("/") : Path.substr(0, S);
}

std::string ZipNameOf(const std::string& Path) {
  const size_t S = Path.rfind('/');
  return S == std::string::npos ? Path : Path.substr(S + 1);
}

bool TZipFolder::OpenFor(const std::string& Path) {
  FFd.Reset();
  FPath = ZipFolderOf(Path);
  FBelow = false;
  const std::string Name = ZipNameOf(Path);
  // A path ending in "/" has an empty final name, so it is refused as a folder.
  if (Name.empty() || Name == "." || Name == "..") {
    errno = EISDIR;
    return false;
  }
  const TBeneathPath R = BeneathResolve(Path);
  if (!R.Ok()) {
    errno = R.Error;
    return false;
  }
  if (R.Below) {
    FBelow = true;
    // The resolved folder belongs to the base or the thread's scope: this
    // one stays open as long as the archive needs it.
    FFd.Reset(fcntl(R.Dir, F_DUPFD_CLOEXEC, 0));
    return FFd.Valid();
  }
  // O_PATH needs no read permission on the folder; listing it takes a separate open of ".".
  FFd.Reset(open(FPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return FFd.Valid();
}

bool TZipFolder::StillAt(const std::string& Path) const {
  TZipFolder Now;
  struct stat Was {
  }, Is{};
  if (!Now.OpenFor(Path) || fstat(FFd.Get(), &Was) != 0 || fstat(Now.Fd(), &Is) != 0) return false;
  // An inode number is unique only within its device, so both must match.
  if (Was.st_dev == Is.st_dev && Was.st_ino == Is.st_ino) return true;
  errno = EXDEV;
  return false;
}

// Compares spelling, not identity: with FPath "/x", the path "/x//a.zip" yields an empty name.
std::string TZipFolder::NameOf(const std::string& Path) const {
  return ZipFolderOf(Path) == FPath ? ZipNameOf(Path) : std::string();
}

int TZipFolder::Open(const std::string& Name, int Flags, mode_t Mode) const {
  return openat(FFd.Get(), Name.c_str(), Flags | O_CLOEXEC | (FBelow ? O_NOFOLLOW : 0), Mode);
}

int TZipFolder::OpenRegular(const std::string& Name) const {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer before its type can be checked.
  TUniqueFd Fd(Open(Name, O_RDONLY | O_NONBLOCK));
  struct stat St {};
  if (!Fd.Valid() || fstat(Fd.Get(), &St) != 0) return -1;
  if (!S_ISREG(St.st_mode)) {
    errno = S_ISDIR(St.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  return Fd.Release();
}

int TZipFolder::Stat(const std::string& Name, struct stat& St) const {
  return fstatat(FFd.Get(), Name.c_str(), &St, FBelow ? AT_SYMLINK_NOFOLLOW : 0);
}

int TZipFolder::Rename(const std::string& From, const std::string& To) const {
  return renameat(FFd.Get(), From.c_str(), FFd.Get(), To.c_str());
}

int TZipFolder::Unlink(const std::string& Name) const {
  return unlinkat(FFd.Get(), Name.c_str(), 0);
}

int TZipFolder::OpenUnnamed(mode_t Mode) const {
  return openat(FFd.Get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, Mode);
}

int TZipFolder::LinkUnnamed(int Fd, const std::string& Name) const {
  const std::string Proc = "/proc/self/fd/" + std::to_string(Fd);
  if (linkat(AT_FDCWD, Proc.c_str(), FFd.Get(), Name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  // A taken name is final here, and errno stays EEXIST so the caller can try another.
  if (errno == EEXIST) return -1;
  // Without /proc: the empty path needs the capability to search any folder.
  return linkat(Fd, "", FFd.Get(), Name.c_str(), AT_EMPTY_PATH);
}
