// Folder times and folder permissions after the copying passes: the
// destination folders get the times their copies changed back, and folders
// that had to be made writable for their contents get their own mode last.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Basics.h"
#include "BasicsPaths.h"
#include "Beneath.h"
#include "QVCheckpoints.h"
#include "QVUtilsFiles.h"
#include "QVFolderTraverse.h"
#include "QVUtils.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileRunClass.h"
#include "SyncResults.h"
#include "SyncShellHooks.h"
#include "WinErrors.h"

namespace {

TFileTime FileTimeOf(const timespec& T) {
  return (TFileTime(T.tv_sec) + 11644473600LL) * 10000000LL + T.tv_nsec / 100;
}

timespec TimespecOf(TFileTime T) {
  const int64_t U = T - 116444736000000000LL;
  return timespec{time_t(U / 10000000), long(U % 10000000) * 100};
}

UnicodeString DelimOfTrav(tQVFolderTraverse* T) {
  return UnicodeString(1, T ? T->GetDelim() : u'/');
}

// The mode a folder saved for the end of the run.
struct TSavedFolderMode : TObject {
  explicit TSavedFolderMode(uint32_t M) : Mode(M) {}
  uint32_t Mode;
};

} // namespace

UnicodeString tSyncProfileRun::EntryPathOnSide(TFileListEntry* Rec, bool Right) {
  tQVFolderTraverse* T = Right ? RightTraverser : LeftTraverser;
  const UnicodeString D = DelimOfTrav(T);
  const UnicodeString Rel =
      Right ? JoinPathParts(Rec->GetRightSubPath(), Rec->GetRightOriginalName(false), u"\\")
            : JoinPathParts(Rec->GetLeftSubPath(), Rec->GetLeftOriginalName(), u"\\");
  return CleanPathDelimsEx(
      JoinPathPartsSafe(Right ? Rec->GetRightBasePath() : Rec->GetLeftBasePath(), Rel, D), D[0]);
}

void tSyncProfileRun::SetTimeStampToAtLeast(const UnicodeString& Path, TFileTime Time,
                                            bool Always) {
  // Callers ask only for folders of local sides.
  if (!IsValidFileTime(Time)) return;
  const std::string N = Native(Path);
  struct stat St {};
  if (BeneathStat(N, St) != 0) {
    const uint32_t E = WinErrorFromErrno(errno);
    LogLine(u"Could not process timestamp for " + PathForDisplay(Path) + u" Error Code: " +
            IntToStr(int64_t(E)) + u" = " + ErrorMessageText(E));
    return;
  }
  // Linux keeps the times exactly: a difference below a second counts.
  const TFileTime Current = FileTimeOf(St.st_mtim);
  if (Always ? Current == Time : Current >= Time) return;
  const timespec T[2] = {{0, UTIME_OMIT}, TimespecOf(Time)};
  const bool Ok = BeneathUtimens(N, T) == 0;
  const uint32_t E = Ok ? 0 : WinErrorFromErrno(errno);
  // The birth time cannot be set here: only the last-write time changes.
  LogLine(u"Updated timestamp for  \"" + PathForDisplay(Path) + u"\"  to  " +
          FormatDateTimeText(Time, true, true) + u":  " + (Ok ? u"OK" : u"Failed"));
  if (!Ok) LogLine(u"Error Code: " + IntToStr(int64_t(E)) + u" = " + ErrorMessageText(E));
}

bool tSyncProfileRun::PropagateFolderTimesLevel(size_t& Pos, int32_t Level, TFileTime& T) {
  if (IsMainThread) ProcessMessagesKeepLastError();
  if (DoEnquireAborting(false, false)) return false;
  while (Pos < FileList->size()) {
    TFileListEntry* Rec = (*FileList)[Pos];
    if (Rec->Depth < Level) break;
    TFileTime E = 0;
    const bool Into = (Rec->GetIsFolderLeft() && RightToLeft && !LeftToRight) ||
                      (Rec->GetIsFolderRight() && LeftToRight && !RightToLeft);
    ++Pos;
    if (Into) {
      if (!PropagateFolderTimesLevel(Pos, Rec->Depth + 1, E)) return false;
      if (E != 0) {
        if (RightToLeft && Rec->GetIsFolderLeft() && !LeftisFTP)
          SetTimeStampToAtLeast(EntryPathOnSide(Rec, false), E, true);
        else if (LeftToRight && Rec->GetIsFolderRight() && !FlatRightSide && !RightIsFTP)
          SetTimeStampToAtLeast(EntryPathOnSide(Rec, true), E, true);
      }
    }
    if (E == 0 && !Rec->IsFolderBothSides()) E = std::max(Rec->LeftTime, Rec->RightTime);
    if (E != 0 && E > T) T = E;
  }
  return true;
}

void tSyncProfileRun::DoPropagateFolderTimes() {
  if ((UseZIPPackages && !UseRemoteUnzipService) || !FileList) return;
  size_t Pos = 0;
  while (Pos < FileList->size()) {
    TFileTime T = 0;
    const size_t Before = Pos;
    if (!PropagateFolderTimesLevel(Pos, 0, T)) return;
    // An entry deeper than its level's start still moves the position on.
    if (Pos == Before) ++Pos;
  }
}

bool tSyncProfileRun::CheckFolderTimesAgainOf(TFileListEntry* Folder, bool& Changed) {
  if (IsMainThread) ProcessMessagesKeepLastError();
  if (DoEnquireAborting(false, false)) return false;
  Changed = false;
  if (const TFileListEntryList* Kids = Folder->GetContainedFiles())
    for (TFileListEntry* K : *Kids) {
      bool KidChanged = false;
      if (IsFolderEitherSide(K) && !CheckFolderTimesAgainOf(K, KidChanged)) return false;
      if (KidChanged || K->LastAction == cmMove ||
          (K->LastAction != cmNot && K->LastAction != cmUndetermined &&
           K->LastAction != cmAdjustFolderTime))
        Changed = true;
    }
  if (!Changed) return true;
  if (LeftToRight && Folder->GetIsFolderLeft() && Folder->GetExistsLeft())
    CreateOrMatchFolder(EntryPathOnSide(Folder, false), EntryPathOnSide(Folder, true),
                        SR->FoldersCreatedR, cmLeftToRight, false, u"CheckFolderTimes L2R", true,
                        Folder);
  else if (RightToLeft && Folder->GetIsFolderRight() && Folder->GetExistsRight())
    CreateOrMatchFolder(EntryPathOnSide(Folder, true), EntryPathOnSide(Folder, false),
                        SR->FoldersCreatedL, cmRightToLeft, false, u"CheckFolderTimes R2L", false,
                        Folder);
  return true;
}

void tSyncProfileRun::DoCheckFolderTimesAgain() {
  if ((UseZIPPackages && !UseRemoteUnzipService) || !FileTree) return;
  tQVFolderTraverse* Dest = LeftToRight ? RightTraverser : LeftTraverser;
  if (Dest && !Dest->CanAdjustFolderTimes()) return;
  for (TFileListEntry* Top : *FileTree) {
    if (!IsFolderEitherSide(Top)) continue;
    bool Changed = false;
    if (!CheckFolderTimesAgainOf(Top, Changed)) return;
  }
}

void tSyncProfileRun::KeepFolderModeForEnd(const UnicodeString& Path, uint32_t Mode) {
  TQVCriticalSection* CS = FolderChModCritSect.get();
  if (CS) CS->Acquire();
  if (!FolderChModList) FolderChModList = std::make_unique<TStringList>();
  FolderChModList->SetOwnsObjects(true);
  const int32_t i = FolderChModList->IndexOf(Path);
  if (i >= 0)
    static_cast<TSavedFolderMode*>(FolderChModList->GetObject(i))->Mode = Mode;
  else
    FolderChModList->AddObject(Path, new TSavedFolderMode(Mode));
  if (CS) CS->Release();
}

void tSyncProfileRun::UndoFolderChMods() {
  if (FolderChModList) {
    for (int32_t i = 0; i < FolderChModList->GetCount(); ++i) {
      const UnicodeString P = FolderChModList->Get(i);
      const auto* S = static_cast<TSavedFolderMode*>(FolderChModList->GetObject(i));
      // A folder that cannot take its mode back keeps the writable one; the
      // log names it.
      if (S && BeneathChmod(Native(P), mode_t(S->Mode)) != 0)
        LogLine(u"Ordnerrechte nicht wiederhergestellt: " + PathForDisplay(P) + u": " +
                ErrorMessageText(WinErrorFromErrno(errno)));
      if (i % 100 == 0)
        NotifyProcessingFile(u"Processing Folder Permissions", nullptr, true, true, true, true,
                             true);
      // An abort does not stop this loop: a folder left writable would
      // keep a mode its source does not have.
      if (IsMainThread) ProcessMessagesKeepLastError();
    }
    FolderChModList->Clear();
  }
  if (FolderChModBlackList) FolderChModBlackList->Clear();
}
