#include "OrbIPLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVGlobal.h"
#include "QVUtilsConfig.h"
#include "QVWideStrings.h"
#include "TextFiles.h"

namespace {

// Opens Name for appending as the program's own file: made owner-only when
// new; a link in its place or a file of another owner is refused. Created
// tells whether the file is new.
bool OpenOwn(TTextFile& Log, const UnicodeString& Name, bool& Created) {
  Created = false;
  const std::string N = WideToUTF8(Name);
  const int Fd = ::open(N.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (Fd >= 0) {
    ::close(Fd);
    Created = true;
  } else if (errno != EEXIST) {
    return false;
  }
  Log.AssignFile(Name);
  const bool Ok = Log.AppendOwn();
  Log.IOResult();
  return Ok;
}

} // namespace

bool CreateIPLogFile(const UnicodeString& ProtocolName) {
  TTextFile& Log = ThreadProtocolLog();
  // The name part goes into a file name: no folder may come of it.
  const UnicodeString Part = MakeValidFileName(ThreadProtocolLogName());
  if (ThreadProtocolLogOpen() && Log.IsOpenForOutput() &&
      Log.FileName().find(Part) != UnicodeString::npos)
    return true;
  Log.CloseFile();
  Log.IOResult();
  ThreadProtocolLogOpen() = false;
  const UnicodeString Base =
      StripTrailingSlash(GetTempFolder(false)) + u"/IPLOG-" + MakeValidFileName(ProtocolName);
  for (int32_t n = 0; n <= 100; ++n) {
    const UnicodeString Name = (n == 0 ? Base : Base + u"-" + IntToStr(n)) + Part + u".log";
    bool Created = false;
    if (!OpenOwn(Log, Name, Created)) continue;
    if (Created) Log.WriteBOM();
    Log.Writeln(DateTimeToStr(Now()) + u" Internet Protocol Log for " + ProtocolName + u"  " +
                Part);
    Log.Flush();
    if (Log.IOResult() != 0) {
      Log.CloseFile();
      continue;
    }
    ThreadProtocolLogOpen() = true;
    ThreadProtocolLogTried() = true;
    return true;
  }
  return false;
}
