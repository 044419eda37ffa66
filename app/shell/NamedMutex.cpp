#include "NamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace {
std::mutex GFolderLock;
UnicodeString GFolderForTests;

bool UsableFolder(const std::string& Dir, mode_t Mode) {
  if (mkdir(Dir.c_str(), Mode) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (lstat(Dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // A shared folder only when sticky (nobody removes another's lock file);
  // a private one only when it is ours.
  if ((Mode & S_ISVTX) ? (st.st_mode & S_ISVTX) == 0 : st.st_uid != geteuid()) return false;
  if (Mode & S_ISVTX) chmod(Dir.c_str(), 01777);
  return access(Dir.c_str(), W_OK | X_OK) == 0;
}
} // namespace

void SetNamedMutexFolderForTests(const UnicodeString& Folder) {
  std::lock_guard<std::mutex> g(GFolderLock);
  GFolderForTests = Folder;
}

UnicodeString NamedMutexFolder() {
  {
    std::lock_guard<std::mutex> g(GFolderLock);
    if (!GFolderForTests.empty()) return GFolderForTests;
  }
  if (UsableFolder("/run/lock/quorvanta", 01777)) return u"/run/lock/quorvanta";
  if (const char* rt = getenv("XDG_RUNTIME_DIR"); rt && *rt) {
    const std::string d = std::string(rt) + "/quorvanta";
    if (UsableFolder(d, 0700)) return UTF8Decode(d);
  }
  const std::string d = "/tmp/quorvanta-" + std::to_string(geteuid());
  UsableFolder(d, 0700);
  return UTF8Decode(d);
}

UnicodeString NamedMutexFile(const UnicodeString& Name) {
  static const char* const Hex = "0123456789ABCDEF";
  std::string Out;
  for (unsigned char c : UTF8Encode(Name)) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.') {
      Out += char(c);
    } else {
      Out += '%';
      Out += Hex[c >> 4];
      Out += Hex[c & 15];
    }
  }
  return NamedMutexFolder() + u"/" + UTF8Decode(Out) + u".lock";
}

bool TNamedMutex::TryAcquire(const UnicodeString& Name) {
  if (FFd >= 0) return false;
  const int fd =
      open(Native(NamedMutexFile(Name)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  FFd = fd;
  return true;
}

void TNamedMutex::Release() {
  if (FFd < 0) return;
  close(FFd);
  FFd = -1;
}
