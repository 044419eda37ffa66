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

bool TFileCopyClass::ListedSliceInterim() {
  if (!PFileRec || !DstIsFTP || !DestExists) return false;
  const uint64_t Flag = WeAreCopyingL2R ? ifIncompleteRight : ifIncompleteLeft;
  if (!(PFileRec->ItemFlags & Flag)) return false;
  const UnicodeString OnDisk =
      WeAreCopyingL2R ? PFileRec->GetRightOriginalName(false) : PFileRec->GetLeftOriginalName();
  // The final name, ".s", the old file's size and the marker: a resumable
  // upload's work file has a time part too.
  const UnicodeString Start = ExtractFileNameAny(Dest) + u".s";
  if (OnDisk.size() <= Start.size() + IncompleteExt.size() || OnDisk.rfind(Start, 0) != 0)
    return false;
  const UnicodeString Digits =
      OnDisk.substr(Start.size(), OnDisk.size() - Start.size() - IncompleteExt.size());
  if (Digits.empty() || Digits.size() > 18) return false;
  int64_t Base = 0;
  for (const char16_t C : Digits) {
    if (C < u'0' || C > u'9') return false;
    Base = Base * 10 + (C - u'0');
  }
  if (Base <= 0 || MangledSuffixText(ExtractFileNameAny(Dest), Base, 0) != OnDisk) return false;
  // The interim holds the new bytes where the interrupted update wrote
  // them: only a source unchanged since (content, or a time put back)
  // wrote the same ones.
  struct stat St {};
  const bool Known = Src && Src->isOpen() && ::fstat(int(Src->Handle), &St) == 0;
  const auto Stamp = [](const struct timespec& T) {
    return FileTimeUnixEpoch + int64_t(T.tv_sec) * 10000000 + T.tv_nsec / 100;
  };
  if (!Known || Stamp(St.st_ctim) >= DestDate || Stamp(St.st_mtim) >= DestDate) {
    PUD.NotPartialReason = u"(the source changed since the interrupted block level update)";
    return false;
  }
  DstSize = Base;
  ContinuingSliceInterim = true;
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
