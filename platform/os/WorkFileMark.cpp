/*
 * Sets, removes and tests an extended attribute that tells the program's own files from a user's;
 * the name lookups open the file first and then test the descriptor, so type and mark are read
 * from the same file.
 */
#include "WorkFileMark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "Beneath.h"
#include "UniqueFd.h"

bool MarkWorkFile(int Fd) {
  return ::fsetxattr(Fd, WorkFileMarkName, "1", 1, 0) == 0;
}

void UnmarkWorkFile(int Fd) {
  (void)::fremovexattr(Fd, WorkFileMarkName);
}

bool HasWorkFileMark(int Fd) {
  char V[4];
  return ::fgetxattr(Fd, WorkFileMarkName, V, sizeof V) >= 0;
}

namespace {
// O_NONBLOCK keeps the open from hanging on a FIFO without a writer.
constexpr int PeekFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool IsMarkedRegularFile(const TUniqueFd& Fd) {
  struct stat St {};
  return Fd.Valid() && ::fstat(Fd.Get(), &St) == 0 && S_ISREG(St.st_mode) &&
         HasWorkFileMark(Fd.Get());
}
} // namespace

bool IsMarkedWorkFile(int DirFd, const char* Name) {
  return IsMarkedRegularFile(TUniqueFd(::openat(DirFd, Name, PeekFlags)));
}

bool IsMarkedWorkFilePath(const std::string& Path) {
  return IsMarkedRegularFile(TUniqueFd(BeneathOpen(Path, PeekFlags)));
}
