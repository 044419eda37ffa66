// Size, time and folder mark of one remote entry, and setting its times.
#include "DozeRARTraverser.h"

#include "QVExceptionReport.h"
#include "RemoteOpsParts.h"
#include "RemotePaths.h"
#include "RemoteTraverserParts.h"
#include "SyncFileStuffUrls.h"

using namespace remote_parts;
using namespace remote_ops;

namespace {

UnicodeString Flag(bool B) {
  return B ? u"TRUE" : u"FALSE";
}

// More than half a second after midnight and not 999 ms after it: a time
// of day was given, not only a date.
bool HasTimeOfDay(TFileTime T) {
  const int64_t Ms = (T % OneDay) / (OneSecond / 1000);
  return Ms > 500 && Ms != 999;
}

} // namespace

TFileTime tQVFTPFolderTraverse::ServerTimeToUTC(TFileTime T, bool TimeIsUtc, bool TimeOfDay) const {
  // The server's clock as the time-zone detection found it; a bare date
  // stays as it is, and so does a UTC time of a server whose LIST alone
  // shows its own clock. Only a midnight nothing says more of may be a
  // bare date: a time known to carry its time of day is moved as any other.
  if ((!TimeOfDay && !HasTimeOfDay(T)) || FTPSettings.ListingTimezoneOffsetMinutes == 0) return T;
  if (TimeIsUtc && (FTPSettings.FTPFlags & FlagOffsetForLISTOnly)) return T;
  return T + int64_t(FTPSettings.ListingTimezoneOffsetMinutes) * 60 * OneSecond;
}

TFileTime tQVFTPFolderTraverse::UTCToServerSetTime(TFileTime T) const {
  if (!T) return 0;
  return T + int64_t(FTPSettings.SettingTimezoneOffsetMinutes) * 60 * OneSecond;
}

void tQVFTPFolderTraverse::NoteFailure(const std::exception& E) {
  if (MustPass(E)) throw;
  SetInOutRes(FailureCode(E));
  SetErrorMsg(ExceptionMessage(E));
}

int64_t tQVFTPFolderTraverse::SizeFromListing(const std::string& P, int32_t MaxRetries) {
  for (int32_t Round = 0;; ++Round) {
    try {
      TQVFTPListItems Keep;
      FindFirstFromInside = true;
      const TQVFTPListItem* S = nullptr;
      try {
        S = Stat(P, Keep);
      } catch (...) {
        FindFirstFromInside = false;
        throw;
      }
      FindFirstFromInside = false;
      if (!S) {
        // Listed, and not there.
        SetInOutRes(2);
        return -1;
      }
      const bool Folder = IsFolder(*S);
      const int64_t Size = Folder ? 0 : std::max<int64_t>(S->Size(), 0);
      SetLastFileTime(ServerTimeToUTC(TimeOf(*S), S->TimeIsUtc(), S->ListedTimeOfDay()));
      SetLastFileAttributes(Folder ? FILE_ATTRIBUTE_DIRECTORY : 0);
      SetLastFileFlags(0);
      LastFileSize = Size;
      SetInOutRes(0);
      return Size;
    } catch (const std::exception& E) {
      if (MustPass(E)) throw;
      const int64_t Code = FailureCode(E);
      SetErrorMsg(ExceptionMessage(E));
      // Only a failure that may pass is worth a new connection; a missing
      // folder or a refusal is the answer.
      if (SideErrorKindOf(E) != TSideErrorKind::Retry || Round >= MaxRetries || EnquireAborting()) {
        SetInOutRes(Code);
        return -1;
      }
      OpsProtocolLine(u"Listing for the size of " + Shown(P) + u" failed: " + ExceptionMessage(E));
      try {
        CheckConnection();
      } catch (const std::exception& C) {
        if (MustPass(C)) throw;
        OpsProtocolLine(u" Exception checking the connection (5): " + ExceptionMessage(C));
      }
    }
  }
}

int64_t tQVFTPFolderTraverse::TravGetFileSize(const UnicodeString& Path, bool NeedTimestamp,
                                              bool NeedDirAttr, bool, int32_t MaxRetries, int32_t) {
  SetLastFileTime(0);
  SetLastFileAttributes(0);
  SetLastFileFlags(0);
  LastFileSize = 0;
  TdmDozeRAR_Base& A = Adapter();
  OpsProtocolLine(u"TravGetFileSize " + PathForDisplay(Path) + u", MaxRetries=" +
                  IntToStr(int64_t(MaxRetries)) + u" NeedTimestamp: " + Flag(NeedTimestamp) +
                  u", NeedDirAttr: " + Flag(NeedDirAttr) + u", dmDozeRAR.FTPCanGetSize: " +
                  Flag(A.FTPCanGetSize()) + u", DirectSIZEFailCount: " +
                  IntToStr(int64_t(DirectSIZEFailCount)) + u", ListSizeFailCount: " +
                  IntToStr(int64_t(ListSizeFailCount)));
  const std::string P = CompleteFTPPath(Path);
  bool DirectFailed = false;
  if (A.FTPCanGetSize() && !FMultiThreadedMode && DirectSIZEFailCount <= ListSizeFailCount) {
    try {
      int64_t Size = -2;
      TDateTime D = 0;
      bool Dir = false;
      if (NeedDirAttr && A.FTPCanGetSizeAndTimestampAndDirAttr()) {
        OpsProtocolLine(u"Calling FTPGetSizeAndTimestampAndDirAttr");
        Size = A.FTPGetSizeAndTimestampAndDirAttr(P, D, Dir);
      } else if (NeedTimestamp) {
        if (A.FTPCanGetSizeAndTimestamp()) {
          OpsProtocolLine(u"Calling FTPGetSizeAndTimestamp");
          Size = A.FTPGetSizeAndTimestamp(P, D);
        }
      } else {
        OpsProtocolLine(u"Calling FTPGetFileSize");
        Size = A.FTPGetFileSize(P);
      }
      if (Size != -2) {
        if (Size < 0) {
          // The adapter looked and found nothing.
          SetInOutRes(2);
          return -1;
        }
        LastFileSize = Size;
        SetLastFileAttributes(Dir ? FILE_ATTRIBUTE_DIRECTORY : 0);
        SetLastFileTime(D != 0 ? ServerTimeToUTC(RemoteDateTimeToFileTime(D), A.QueriedTimeIsUtc,
                                                 A.QueriedTimeOfDay)
                               : 0);
        SetInOutRes(0);
        return Size;
      }
    } catch (const std::exception& E) {
      if (MustPass(E)) throw;
      OpsProtocolLine(DateTimeToStr(Now()) + u" Direct file attribute enquiry failed for " +
                      PathForDisplay(Path) + u": " + ExceptionMessage(E));
      // The adapter listed the folder to tell a missing name from a
      // refusal: nothing there, and the direct way works.
      if (SideErrorKindOf(E) == TSideErrorKind::NotFound) {
        SetInOutRes(FailureCode(E));
        SetErrorMsg(ExceptionMessage(E));
        return -1;
      }
      DirectFailed = true;
      ++DirectSIZEFailCount;
    }
  }
  OpsProtocolLine(u"Using regular file listing to determine file size.");
  const int64_t Result = SizeFromListing(P, MaxRetries);
  if (DirectFailed) {
    if (Result == -1)
      ++ListSizeFailCount;
    else if (LastFileAttributes() & FILE_ATTRIBUTE_DIRECTORY)
      // A folder has no size to ask for: says nothing of the direct way.
      --DirectSIZEFailCount;
  }
  return Result;
}

bool tQVFTPFolderTraverse::SetTimestampFromUTC(const UnicodeString& filename, TFileTime timestamp,
                                               TFileTime creationtimestamp) {
  try {
    TdmDozeRAR_Base& A = Adapter();
    A.SetFTPTimeout(TimeoutMs());
    UnicodeString Why;
    const bool Done = A.SetTimestampSaying(CompleteFTPPath(filename), UTCToServerSetTime(timestamp),
                                           UTCToServerSetTime(creationtimestamp), Why);
    SetInOutRes(Done ? 0 : 50);
    // The copier reports the side's answer as the reason.
    if (!Done) SetErrorMsg(Why);
    return Done;
  } catch (const std::exception& E) {
    NoteFailure(E);
    return false;
  }
}
