// An interrupted resumable copy found again by the next run. The listing
// names its row after the interim file and gives the row the interim's size
// and time; the copy needs those of the final name instead, since the
// interim's name is formed from them, and it may go on from the interim's
// end only where the interim still agrees with the source.
#include <sys/stat.h>

#include <algorithm>

#include "Beneath.h"
#include "BasicsPaths.h"
#include "SyncFileCopy.h"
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

void Log(const UnicodeString& Line) {
  ThreadLogLine(Line);
}

} // namespace

bool TFileCopyClass::TakeFinalFactsForListedInterim() {
  if (!PFileRec || !WeAreCopyingL2R || !(PFileRec->ItemFlags & ifIncompleteRight)) return true;
  const UnicodeString FileName = ExtractFileNameAny(Dest);
  const UnicodeString Listed = Dest.substr(0, Dest.size() - FileName.size()) +
                               ExtractFileNameAny(PFileRec->GetRightOriginalName(false));
  TSearchRecW Rec;
  const uint64_t E = FindFirstLong(Dest, 511, Rec);
  if (E == 0) {
    DestExists = true;
    DstSize = Rec.Size;
    DestDate = Rec.FindData.ftLastWriteTime;
  } else if (E == ERROR_FILE_NOT_FOUND || E == ERROR_PATH_NOT_FOUND) {
    DestExists = false;
    DstSize = 0;
    DestDate = 0;
  } else {
    // Unknown facts would form another interim name: no resume.
    Log(u"Fehler beim Lesen von " + PathForDisplay(Dest) + u" (" + ErrorMessageText(E) + u")");
    return false;
  }
  const UnicodeString Expected =
      MangledSuffixText(Dest, std::max<int64_t>(DstSize, 0), DestExists ? DestDate : TFileTime(0));
  if (Listed == Expected || Listed == Dest) return true;
  // Formed from a destination that has changed since: it cannot be continued.
  if (BeneathUnlink(Native(Listed)) == 0)
    Log(u"Outdated interim file deleted: " + PathForDisplay(Listed));
  return true;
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
