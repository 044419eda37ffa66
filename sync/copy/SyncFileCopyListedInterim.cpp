// An interrupted resumable copy found again by the next run. Where no file
// is under the final name, the listing names the row after the interim file
// and gives it the interim's size and time; the copy needs those of the
// final name instead, since the interim's name is formed from them, and it
// may go on from the interim's end only where the interim still agrees with
// the source.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "Beneath.h"
#include "BasicsPaths.h"
#include "SyncFileCopy.h"
#include "SyncFileCopyLog.h"
#include "SyncFileCopyProps.h"
#include "SyncFileStuff.h"
#include "SyncFileStuffTexts.h"
#include "SyncFileStuffUrls.h"
#include "SyncMangling.h"
#include "SysUtilsW.h"
#include "WinErrors.h"

namespace {

// Slices compared at the end of an interim file before the copy goes on.
constexpr int64_t InterimCheckSlice = 1048576;

} // namespace

bool TFileCopyClass::TakeFinalFactsForListedInterim() {
  if (!PFileRec || !WeAreCopyingL2R || !(PFileRec->ItemFlags & ifIncompleteRight)) return true;
  // By its bytes: a name with wildcard characters is no mask here.
  struct stat St {};
  if (::lstat(Native(Dest).c_str(), &St) == 0) {
    DestExists = true;
    DstSize = int64_t(St.st_size);
    DestDate = FileTimeUnixEpoch + int64_t(St.st_mtim.tv_sec) * 10000000 + St.st_mtim.tv_nsec / 100;
    return true;
  }
  if (errno == ENOENT || errno == ENOTDIR) {
    DestExists = false;
    DstSize = 0;
    DestDate = 0;
    return true;
  }
  // Unknown facts would form another interim name: no resume.
  Log(u"Fehler beim Lesen von " + PathForDisplay(Dest) + u" (" +
      ErrorMessageText(WinErrorFromErrno(errno)) + u")");
  return false;
}

bool TFileCopyClass::TrustedAppendPoint(int64_t& End) {
  if (TempDestFile.empty() || !HasMangledMarker(ExtractFileNameAny(TempDestFile))) return true;
  // The source may have changed since the interim was written: go back to
  // where both agree (the start, when nowhere).
  struct stat St {};
  if (::lstat(Native(TempDestFile).c_str(), &St) != 0) return false;
  const int64_t Written = int64_t(St.st_mtim.tv_sec) * 1000000000 + St.st_mtim.tv_nsec;
  if (SourceMTimeAtStart < 0 || SourceMTimeAtStart >= Written || End > Total) {
    // Changed after the interim's last write, or unknown: from the start.
    Log(u"Source changed since the interrupted copy, copying anew: " + PathForDisplay(Dest));
    End = 0;
    return Dst->Seek(0) && Dst->Truncate();
  }
  int64_t Position = End;
  if (!FindResumePoint(Src.get(), Dst.get(), Position, InterimCheckSlice)) return false;
  if (Position != End)
    Log(u"Interim file differs from the source, copying from " + FormatByteSize(Position) + u": " +
        PathForDisplay(Dest));
  End = Position;
  return true;
}
