// Hard links of the source recreated on the destination: a file whose inode
// another row of its group has already brought to the destination becomes
// a link of that copy instead of a second copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Beneath.h"
#include "BasicsPaths.h"
#include "QVCheckpoints.h"
#include "QVFolderTraverse.h"
#include "QVGlobal.h"
#include "QVUtils.h"
#include "QVUtilsMask.h"
#include "SyncFileCopy.h"
#include "SyncInodeList.h"
#include "SyncProfileRunClass.h"

namespace {

UnicodeString Delim(tQVFolderTraverse* T) {
  return UnicodeString(1, T ? T->GetDelim() : char16_t(u'/'));
}

bool Busy(tCopierStates S) {
  return S != csNotStarted && S != csReady && S != csDone && S != csStopped;
}

// Dest becomes a link of Existing. The link is made under a temporary name
// beside Dest and then renamed over it, so a failure leaves Dest as it was.
bool LinkOver(const std::string& Existing, const std::string& Dest, int& Error) {
  const size_t Slash = Dest.rfind('/');
  const std::string Folder = Slash == std::string::npos ? std::string(".") : Dest.substr(0, Slash);
  static std::atomic<uint64_t> Counter{0};
  const std::string Temp =
      Folder + "/.qvlink-" + std::to_string(getpid()) + "-" + std::to_string(++Counter) + ".tmp";
  TBeneathPath From = BeneathResolve(Existing, true);
  TBeneathPath To = BeneathResolve(Temp, true);
  if (!From.Ok() || !To.Ok()) {
    Error = From.Ok() ? To.Error : From.Error;
    return false;
  }
  // Flags 0: a link in the final name is linked itself, never followed.
  if (::linkat(From.Dir, From.Name.c_str(), To.Dir, To.Name.c_str(), 0) != 0) {
    Error = errno;
    return false;
  }
  if (BeneathRename(Temp, Dest, 0) != 0) {
    Error = errno;
    BeneathUnlink(Temp);
    return false;
  }
  return true;
}

} // namespace

bool tSyncProfileRun::ProcessHardLink(const UnicodeString& SourcePath,
                                      const UnicodeString& DestPath, TFileListEntry* Row,
                                      bool SourceIsRight, bool DestExists) {
  (void)SourcePath;
  (void)DestExists;
  Checkpoint("HL1");
  // Copied as a file of its own: the copier counts it from the source it
  // opened, and the run's end says how many were.
  if (!DetectHardLinks) return false;
  TInodeList* List = SourceIsRight ? RightInodes.get() : LeftInodes.get();
  if (!List || !Row) return false;
  // Links are made between local files only.
  if (SourceIsRight ? LeftisFTP : RightIsFTP) return false;
  const std::vector<TFileListEntry*> Group = List->FindGroupOf(Row);
  if (Group.size() < 2) return false;
  const bool Debug = ThreadRunLogOpen() && (ProgramLogging & 32);
  if (Debug) ThreadLogLine(u" Preparing for hard link: waiting for previous copying");

  // A member still being copied is waited for, so that it is complete
  // before anything links to it.
  Checkpoint("HL2");
  bool MustWait = false;
  for (size_t i = 0; i < Copiers.size() && !MustWait; ++i) {
    TFileCopyClass* C = Copiers[i].get();
    if (!C) continue;
    if (C->CopierState.load() == csDone)
      PerformStuffAfterCopying(C, true, C->PFileRec, C->ResultCode.load());
    const tCopierStates S = C->CopierState.load();
    if (Debug)
      ThreadLogLine(u"Other CopierState: " + IntToStr(int64_t(S)) + u", isRight: " +
                    (SourceIsRight ? u"TRUE" : u"FALSE") + u", WeL2R: " +
                    (C->WeAreCopyingL2R ? u"TRUE" : u"FALSE") + u", PFileRec: " +
                    (C->PFileRec ? u"set" : u"nil"));
    if (Busy(S) && C->WeAreCopyingL2R == !SourceIsRight && C->PFileRec &&
        std::find(Group.begin(), Group.end(), C->PFileRec) != Group.end())
      MustWait = true;
  }
  if (MustWait) {
    if (Debug) ThreadLogLine(u"Waiting for other copiers to complete before placing hard link");
    AttendAllCopiersDone(false, u"HARD LINK PROCESSING: waiting for threads to complete");
  }

  Checkpoint("HL3");
  if (Debug) ThreadLogLine(u" Preparing for hard link: checking inodes");
  bool Linked = false;
  for (TFileListEntry* M : Group) {
    if (M == Row) continue;
    if (M->CopyMode != cmNot && M->CopyMode != cmUndetermined && M->CopyMode != M->LastAction)
      continue;
    UnicodeString MDest;
    if (!SourceIsRight) {
      const UnicodeString D = Delim(RightTraverser);
      MDest = CleanPathDelimsEx(GetRightPathAndSubpathForEntry(M, FlatRightSide, D) + D +
                                    M->GetRightOriginalName(false),
                                D[0]);
    } else {
      const UnicodeString D = Delim(LeftTraverser);
      MDest = CleanPathDelimsEx(
          JoinPathPartsSafe(M->GetLeftBasePath(),
                            JoinPathParts(M->GetLeftSubPath(), M->GetLeftOriginalName(), u"\\"), D),
          D[0]);
    }
    if (MDest == DestPath) continue;
    TFileTime MTime = 0;
    const int64_t MSize = GetFileSizeTimeName(MDest, &MTime);
    if (MSize < 0 || !MatchesExactly(*Row, MSize, MTime, SourceIsRight)) continue;
    if (Debug) ThreadLogLine(u" Setting hard link");
    int Error = 0;
    if (LinkOver(Native(MDest), Native(DestPath), Error)) {
      LogLine(u"Hard linked " + DestPath + u" to " + MDest);
      Linked = true;
    } else if (Debug) {
      ThreadLogLine(u" Hard link of " + DestPath + u" failed: " + UTF8Decode(strerror(Error)));
    }
    break;
  }
  if (Debug) ThreadLogLine(u" Hard link processing done");
  return Linked;
}

void tSyncProfileRun::ReportHardLinksCopiedSeparately() {
  const int64_t N = HardLinksCopiedSeparately.exchange(0);
  if (N > 0)
    LogLine(IntToStr(N) +
            (N == 1 ? u" hard-linked file was copied as a separate file"
                    : u" hard-linked files were copied as separate files") +
            u" (DetectHardLinks is off)\n");
}
