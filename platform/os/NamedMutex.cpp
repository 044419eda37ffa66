#include "NamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

bool UsableFolder(const std::string& D) {
  struct stat St;
  return stat(D.c_str(), &St) == 0 && S_ISDIR(St.st_mode) && access(D.c_str(), W_OK | X_OK) == 0;
}

} // namespace

std::string NamedMutexFolder() {
  const std::string Shared = "/run/lock/quorvanta";
  if (!UsableFolder(Shared) && mkdir(Shared.c_str(), 01777) == 0) chmod(Shared.c_str(), 01777);
  if (UsableFolder(Shared)) return Shared;
  if (const char* X = getenv("XDG_RUNTIME_DIR"); X && *X && UsableFolder(X)) return X;
  std::string D = "/tmp/quorvanta-" + std::to_string(geteuid());
  mkdir(D.c_str(), 0700);
  struct stat St;
  // Someone else's folder under that name would let them hold our locks.
  if (lstat(D.c_str(), &St) != 0 || !S_ISDIR(St.st_mode) || St.st_uid != geteuid())
    throw Exception(("The lock folder " + D + " is not a folder of this user").c_str());
  return D;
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
  // flock needs no write access: a lock file made by another user serves
  // this one too.
  const int Fd = open(Path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (Fd < 0) {
    Error = errno;
    return nullptr;
  }
  // Others may need to lock the same file (fails harmlessly when it is not
  // ours).
  (void)fchmod(Fd, 0666);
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
