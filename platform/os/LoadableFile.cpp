/*
 * Opens a file for loading after its folder passes the owner and write checks, then puts the file
 * through the same test. Once the folder is open, an empty Why means success so far: later steps
 * run only while it is empty, and any text in it leads to -1. Both checks use fstat on open
 * descriptors, so they describe the opened objects, not whatever the path names later.
 */
#include "LoadableFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string UnsafeBecause(const struct stat& S, const char* What) {
  const uid_t Me = geteuid();
  if (S.st_uid != 0 && S.st_uid != Me)
    return std::string("the ") + What + " belongs to another user (uid " +
           std::to_string(S.st_uid) + ")";
  if (S.st_mode & (S_IWGRP | S_IWOTH)) return std::string("other users may write the ") + What;
  return std::string();
}

} // namespace

int OpenLoadableFile(const std::string& Path, std::string& Why) {
  const size_t Slash = Path.rfind('/');
  if (Path.empty() || Path[0] != '/' || Slash == std::string::npos) {
    Why = "not an absolute path";
    return -1;
  }
  // The slash stays with the folder, so "/x.so" gives "/" and "x.so".
  const std::string Dir = Path.substr(0, Slash + 1);
  const std::string Base = Path.substr(Slash + 1);
  const int DirFd = open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (DirFd < 0) {
    Why = std::strerror(errno);
    return -1;
  }
  struct stat DS {};
  Why = fstat(DirFd, &DS) != 0 ? std::string(std::strerror(errno)) : UnsafeBecause(DS, "folder");
  int Fd = -1;
  if (Why.empty()) {
    // Opened relative to DirFd, so the file comes from the very folder just checked.
    Fd = openat(DirFd, Base.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (Fd < 0) Why = errno == ELOOP ? std::string("it is a symbolic link") : std::strerror(errno);
  }
  close(DirFd);
  struct stat FS {};
  if (Why.empty()) {
    if (fstat(Fd, &FS) != 0)
      Why = std::strerror(errno);
    else if (!S_ISREG(FS.st_mode))
      Why = "not a regular file";
    else
      Why = UnsafeBecause(FS, "file");
  }
  if (!Why.empty()) {
    if (Fd >= 0) close(Fd);
    return -1;
  }
  return Fd;
}
