#include "CloudLogBound.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVGlobal.h"
#include "QVAnsiStringUtils.h"
#include "TextFiles.h"

namespace {

// Renames From to To unless To exists: a log set aside never replaces
// another file.
bool RenameNoReplace(const std::string& From, const std::string& To) {
  if (::renameat2(AT_FDCWD, From.c_str(), AT_FDCWD, To.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a new link fails on a taken name.
  if (::link(From.c_str(), To.c_str()) != 0) return false;
  return ::unlink(From.c_str()) == 0;
}

// The log's name with the time of day, free on disk.
bool SetAside(const UnicodeString& Name, UnicodeString& Aside) {
  const UnicodeString Base = Name + u"-" + MakeValidFileName(TimeToStr(Now()));
  for (int32_t N = 0; N <= 100; ++N) {
    Aside = N == 0 ? Base : Base + u"-" + IntToStr(N);
    if (RenameNoReplace(WideToUTF8(Name), WideToUTF8(Aside))) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

} // namespace

void KeepThreadProtocolLogBounded(int64_t LineCounter) {
  if (LineCounter <= 0 || LineCounter % 1000 != 0) return;
  if (!ProtocolLoggingOn.load() || !ThreadProtocolLogOpen()) return;
  TTextFile& Log = ThreadProtocolLog();
  const UnicodeString Name = Log.FileName();
  Log.CloseFile();
  Log.IOResult();
  ThreadProtocolLogOpen() = false;
  UnicodeString Aside;
  struct stat St {};
  const bool Large = ::lstat(WideToUTF8(Name).c_str(), &St) == 0 && S_ISREG(St.st_mode) &&
                     St.st_size >= kProtocolLogSetAsideBytes;
  const bool SetAsideNow = Large && SetAside(Name, Aside);
  // Made anew owner-only, or appended to as the program's own plain file:
  // a link put in its place is never followed.
  Log.AssignFile(Name);
  bool Created = Log.CreateNew();
  if (!Created && Log.IOResult() == EEXIST && !Log.AppendOwn()) {
    Log.IOResult();
    return;
  }
  if (!Created && !Log.IsOpenForOutput()) return;
  if (Created) {
    Log.WriteBOM();
    Log.Writeln(DateTimeToStr(Now()) + u" Internet Protocol Log continued" +
                (SetAsideNow ? u" from " + ExtractFileNameAny(Aside) : UnicodeString()));
  }
  Log.Flush();
  ThreadProtocolLogOpen() = Log.IOResult() == 0;
  if (!ThreadProtocolLogOpen()) Log.CloseFile();
}
