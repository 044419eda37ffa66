#include "NamedMutex.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void Refuse(const std::string& What, const std::string& Folder, const char* Why) {
  throw Exception((What + " " + Folder + " " + Why).c_str());
}

// The runtime folder of this user: set, absolute, ours and 0700.
bool OwnRuntimeFolder(const char* X) {
  struct stat St;
  return X && *X == '/' && lstat(X, &St) == 0 && S_ISDIR(St.st_mode) && St.st_uid == geteuid() &&
         (St.st_mode & 0777) == 0700;
}

// $HOME, else the password database's home, when it is a real folder of
// this user; empty otherwise.
std::string OwnHomeFolder() {
  std::string Candidates[2];
  if (const char* H = getenv("HOME"); H && *H == '/') Candidates[0] = H;
  if (const passwd* Pw = getpwuid(geteuid()); Pw && Pw->pw_dir && *Pw->pw_dir == '/')
    Candidates[1] = Pw->pw_dir;
  for (const std::string& C : Candidates) {
    struct stat St;
    if (!C.empty() && lstat(C.c_str(), &St) == 0 && S_ISDIR(St.st_mode) && St.st_uid == geteuid())
      return C;
  }
  return std::string();
}

} // namespace

std::string EnsurePrivateFolder(const std::string& Folder, mode_t Mode, const std::string& What,
                                bool RefuseShared) {
  if (mkdir(Folder.c_str(), Mode) != 0 && errno != EEXIST)
    Refuse(What, Folder, ("cannot be made: " + std::string(strerror(errno))).c_str());
  const int Fd = open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (Fd < 0) Refuse(What, Folder, ("cannot be opened: " + std::string(strerror(errno))).c_str());
  struct stat St;
  const bool Stat = fstat(Fd, &St) == 0;
  const bool Ours = Stat && St.st_uid == geteuid();
  const bool Shared = Stat && (St.st_mode & 022) != 0;
  const bool Fixed = Ours && (!Shared || (!RefuseShared && fchmod(Fd, Mode) == 0));
  close(Fd);
  if (!Stat || !Ours) Refuse(What, Folder, "is not a folder of this user");
  if (Shared && RefuseShared) Refuse(What, Folder, "is writable by other users");
  if (!Fixed) Refuse(What, Folder, "cannot be made private");
  return Folder;
}

std::string UserRuntimeFolder(const std::string& Leaf, const std::string& What,
                              const char* Variable) {
  if (const char* X = getenv("XDG_RUNTIME_DIR"); OwnRuntimeFolder(X))
    return EnsurePrivateFolder(std::string(X) + "/quorvanta", 0700, What);
  // Without a runtime folder (cron, services) the user's home: any name in
  // the shared temporary folder could be made first by another user.
  const std::string Home = OwnHomeFolder();
  if (Home.empty())
    throw Exception(
        (What + " of user " + std::to_string(geteuid()) +
         " has no place: neither XDG_RUNTIME_DIR nor a home folder of the user's own; set " +
         Variable + " to a folder of the user's")
            .c_str());
  std::string Cache = Home + "/.cache";
  if (const char* C = getenv("XDG_CACHE_HOME"); C && *C == '/') Cache = C;
  EnsurePrivateFolder(Cache, 0700, What);
  EnsurePrivateFolder(Cache + "/quorvanta", 0700, What);
  return EnsurePrivateFolder(Cache + "/quorvanta/" + Leaf, 0700, What);
}

std::string NamedMutexFolder() {
  const std::string What = "The lock folder";
  // Tests and separate installations keep their locks apart.
  if (const char* O = getenv(NamedMutexFolderVariable); O && *O == '/')
    return EnsurePrivateFolder(O, geteuid() == 0 ? 0755 : 0700, What);
  // Root's locks are machine-wide in a folder only root can write to.
  if (geteuid() == 0 && access("/run/lock", F_OK) == 0)
    return EnsurePrivateFolder("/run/lock/quorvanta", 0755, What);
  if (geteuid() == 0 && access("/run", F_OK) == 0)
    return EnsurePrivateFolder("/run/quorvanta", 0755, What);
  return UserRuntimeFolder("locks", What, NamedMutexFolderVariable);
}

std::string NamedMutexFileName(const UnicodeString& Name) {
  const std::string Bytes = UTF8Encode(Name);
  std::string R = "mutex-";
  for (unsigned char C : Bytes) {
    if ((C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '.' ||
        C == '_' || C == '-') {
      R += static_cast<char>(C);
    } else {
      char Hex[4];
      snprintf(Hex, sizeof Hex, "%%%02X", C);
      R += Hex;
    }
  }
  if (R.size() > 200) {
    uint64_t H = 1469598103934665603ull;
    for (unsigned char C : Bytes) {
      H ^= C;
      H *= 1099511628211ull;
    }
    char Tail[24];
    snprintf(Tail, sizeof Tail, "~%016llx", static_cast<unsigned long long>(H));
    R = R.substr(0, 180) + Tail;
  }
  return R + ".lock";
}

std::unique_ptr<TNamedMutex> TNamedMutex::TryCreate(const UnicodeString& Name, int32_t& Error) {
  Error = 0;
  std::string Path;
  try {
    Path = NamedMutexFolder() + "/" + NamedMutexFileName(Name);
  } catch (const Exception&) {
    Error = EACCES;
    return nullptr;
  }
  // The folder is ours alone, yet the file is still not taken through a link
  // or from another owner.
  const int Fd = open(Path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (Fd < 0) {
    Error = errno;
    return nullptr;
  }
  struct stat St;
  if (fstat(Fd, &St) != 0 || !S_ISREG(St.st_mode) || St.st_uid != geteuid()) {
    close(Fd);
    Error = EACCES;
    return nullptr;
  }
  for (int Tries = 0;; ++Tries) {
    if (flock(Fd, LOCK_EX | LOCK_NB) == 0) break;
    const int E = errno;
    if (E == EINTR && Tries < 10) continue;
    close(Fd);
    Error = E == EWOULDBLOCK ? NamedMutexAlreadyHeld : E;
    return nullptr;
  }
  return std::unique_ptr<TNamedMutex>(new TNamedMutex(Name, std::move(Path), Fd));
}

TNamedMutex::~TNamedMutex() {
  // Closing the descriptor releases the lock; the file stays, as removing it
  // would let a waiter lock a file nobody else can find any more.
  close(FFd);
}
