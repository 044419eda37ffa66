// Older versions of replaced and deleted files on a local side: the file is
// renamed to its version name (numbered ".$n$" or with its time stamp), the
// numbered versions are shifted, and after each copy the versions beyond
// the kept number are removed, oldest first.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "BasicsPaths.h"
#include "FyFileOp.h"
#include "Beneath.h"
#include "QVCheckpoints.h"
#include "QVFolderTraverse.h"
#include "QVUtils.h"
#include "QVUtilsConfig.h"
#include "SyncFileStuffUrls.h"
#include "SyncMangling.h"
#include "SyncProfileRunClass.h"
#include "SyncProfileRunFileActions.h"
#include "SyncResults.h"
#include "SyncSideBases.h"
#include "SysUtilsW.h"
#include "WinErrors.h"

namespace {

// The ".dYYYYMMDD-uHHMMSS" part a time-stamp name carries.
bool IsTimestampSegment(const UnicodeString& S) {
  if (S.size() != 18 || S.compare(0, 2, u".d") != 0 || S[10] != u'-' ||
      (S[11] != u'u' && S[11] != u't'))
    return false;
  for (size_t i : {2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 14, 15, 16, 17})
    if (S[i] < u'0' || S[i] > u'9') return false;
  return true;
}

// ".$n$" with n > 0.
bool IsNumberSegment(const UnicodeString& S) {
  if (S.size() < 4 || S.compare(0, 2, u".$") != 0 || S.back() != u'$') return false;
  for (size_t i = 2; i + 1 < S.size(); ++i)
    if (S[i] < u'0' || S[i] > u'9') return false;
  return S[2] != u'0';
}

bool LocalExists(const UnicodeString& Path) {
  struct stat St {};
  return BeneathStat(Native(Path), St) == 0;
}

} // namespace

void tSyncProfileRun::SplitVersionPath(const UnicodeString& Path, UnicodeString& Dir,
                                       UnicodeString& Name, UnicodeString& Ext) {
  const size_t Slash = Path.rfind(u'/');
  Dir = Slash == UnicodeString::npos ? UnicodeString() : Path.substr(0, Slash);
  const UnicodeString File = Slash == UnicodeString::npos ? Path : Path.substr(Slash + 1);
  const size_t Dot = File.rfind(u'.');
  Name = Dot == UnicodeString::npos || Dot == 0 ? File : File.substr(0, Dot);
  Ext = Dot == UnicodeString::npos || Dot == 0 ? UnicodeString() : File.substr(Dot);
}

UnicodeString tSyncProfileRun::CalcOlderFolderForDir(const UnicodeString& Dir,
                                                     const UnicodeString& BasePath) {
  if (!MultipleVersions || !UseVersionsFolder) return UnicodeString();
  UnicodeString VF = RealVersionsFolder;
  std::replace(VF.begin(), VF.end(), u'\\', u'/');
  if (VF.empty()) VF = u"Older";
  const bool Absolute = VF[0] == u'/';
  auto Clean = [](const UnicodeString& S) { return CleanPathDelimsEx(S, u'/'); };
  if (OlderTree) {
    const UnicodeString Rel = Dir.size() > BasePath.size() ? Dir.substr(BasePath.size()) : u"";
    return Clean(Absolute ? VF + u"/" + Rel : BasePath + u"/" + VF + u"/" + Rel);
  }
  if (OlderSubfolder) {
    if (!Absolute) return Clean(Dir + u"/" + VF);
    OlderSubfolder = false;
    return Clean(VF);
  }
  return Clean(Absolute ? VF : BasePath + u"/" + VF);
}

UnicodeString tSyncProfileRun::VersionPathOf(const UnicodeString& Dir,
                                             const UnicodeString& OlderDir,
                                             const UnicodeString& Name, const UnicodeString& Ext,
                                             int32_t n, TFileTime FileDate) {
  UnicodeString T;
  if (!(VersionKeepOneUnrenamed && n <= 1)) {
    if (!VersionTimestampNaming)
      T = u".$" + IntToStr(int64_t(n)) + u"$";
    else if (n > 1)
      T = u"-" + IntToStr(int64_t(n));
  }
  UnicodeString File = Name + T + Ext;
  if (VersionTimestampNaming && !NameHasEncodedTimestamp(File) && FileTimeHasTime(FileDate) &&
      !(VersionKeepOneUnrenamed && n <= 1))
    EncodeTimestampIntoName(File, FileDate, u'/', true);
  return CleanPathDelimsEx((OlderDir.empty() ? Dir : OlderDir) + u"/" + File, u'/');
}

bool tSyncProfileRun::HandleMultipleVersions(const UnicodeString& Path,
                                             const UnicodeString& BasePath, int32_t& FolderCounter,
                                             int32_t& RenameCounter, tQVFolderTraverse* Trav,
                                             TFileTime FileDate, bool CompleteCheck, bool isRight,
                                             TFileListEntry* Rec, bool AddToAlternatesIfExists) {
  (void)CompleteCheck, (void)AddToAlternatesIfExists;
  const bool Detailed = (ProgramSettings.Logging & (32 | 256)) != 0;
  if (Detailed) ThreadLogLine(u"HandleMultipleVersions called for " + PathForDisplay(Path));
  if ((isRight ? RightIsFTP : LeftisFTP) || (Trav && !Trav->Capabilities().Local)) {
    // Versions on Internet sides need the server's rename: the file stays.
    ThreadLogLine(u"Older versions are not kept on this side, not replacing " +
                  PathForDisplay(Path));
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  UnicodeString Dir, Name, Ext;
  SplitVersionPath(Path, Dir, Name, Ext);
  const UnicodeString OlderDir = CalcOlderFolderForDir(Dir, BasePath);
  if (Rec && !Rec->GetAlternateFileNames()) Rec->EnsureAlternateFileNames();
  if (!OlderDir.empty()) {
    if (!OwnFolderUsable(OlderDir, BasePath)) {
      ThreadLogLine(u"Folder for older versions " + PathForDisplay(OlderDir) +
                    u" is not one of this run's folders: not used, not replacing " +
                    PathForDisplay(Path));
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    int32_t Made = 0;
    if (!::MakeSurePathExists(OlderDir, Made, CreatedFolders.get())) {
      const uint32_t E = GetLastError();
      LogRefusedLinkFolder();
      ThreadLogLine(u"Ordner konnte nicht erstellt werden: " + PathForDisplay(OlderDir) +
                    FileActionEnding(E));
      SetLastError(E ? E : ERROR_PATH_NOT_FOUND);
      return false;
    }
    std::atomic_ref<int32_t>(FolderCounter).fetch_add(Made);
  }
  const int32_t Max = std::max(MaxVersions, 1);
  if (!VersionTimestampNaming) {
    const UnicodeString Oldest = VersionPathOf(Dir, OlderDir, Name, Ext, Max, FileDate);
    if (LocalExists(Oldest)) {
      if (Detailed)
        ThreadLogLine(u"HandleMultipleVersions calling FileDelete for the oldest version: " +
                      PathForDisplay(Oldest));
      int32_t Private = 0;
      bool Really = false;
      FileDelete(Oldest, BasePath, FolderCounter, RenameCounter, Private, false, false,
                 RecycleDeletedFiles, true, FileDate, isRight, false, false, 0, Really, Trav, false,
                 nullptr);
    }
    for (int32_t k = Max; k >= 2; --k) {
      const UnicodeString From = VersionPathOf(Dir, OlderDir, Name, Ext, k - 1, FileDate);
      const UnicodeString To = VersionPathOf(Dir, OlderDir, Name, Ext, k, FileDate);
      if (!LocalExists(From)) continue;
      if (Detailed) ThreadLogLine(u"Renaming older version " + From + u" to " + To);
      // A version that cannot move keeps its place; the newest one below
      // then replaces it.
      (void)BeneathRename(Native(From), Native(To), 0);
    }
  }
  const UnicodeString V1 = VersionPathOf(Dir, OlderDir, Name, Ext, 1, FileDate);
  if (VersionKeepOneUnrenamed && LocalExists(V1)) {
    struct stat St {};
    if (BeneathStat(Native(V1), St) == 0) {
      UnicodeString Stamped = V1;
      EncodeTimestampIntoName(Stamped,
                              (TFileTime(St.st_mtim.tv_sec) + 11644473600LL) * 10000000LL +
                                  St.st_mtim.tv_nsec / 100,
                              u'/', true);
      if (BeneathRename(Native(V1), Native(Stamped), RENAME_NOREPLACE) == 0)
        ThreadLogLine(u"Renamed older version " + V1 + u" to " + Stamped);
    }
  }
  if (Path == V1) return false;
  if (BeneathRename(Native(Path), Native(V1), 0) != 0) {
    const uint32_t E = WinErrorFromErrno(errno);
    LogRefusedLinkFolder();
    ThreadLogLine(u"VERSCHIEBE FEHLER " + IntToStr(int64_t(E)) + u", " + ErrorMessageText(E) +
                  u", " + PathForDisplay(Path) + u" -> " + PathForDisplay(V1));
    SetLastError(E);
    return false;
  }
  ThreadLogLine(u"VERSCHIEBE " + PathForDisplay(Path) + u"\n          " + u" -> " +
                PathForDisplay(V1));
  CountAtomically(RenameCounter);
  return true;
}

void tSyncProfileRun::CleanupOlderVersionsFor(TFileListEntry* Row, const UnicodeString& Name) {
  if (!Row || Name.empty() || !MultipleVersions || TestIntegrityMode > 0 || RightIsFTP) return;
  if (Row->CopyMode == cmLeftToRightAfterRename || Row->CopyMode == cmRightToLeftAfterRename ||
      Row->CopyMode == cmRenameLeftCopyBoth || Row->CopyMode == cmRenameRightCopyBoth)
    return;
  const UnicodeString Folder =
      GetRightPathAndSubpathForEntry(Row, FlatRightSide, UnicodeString(1, u'/'));
  const UnicodeString File = Name.substr(Name.rfind(u'/') + 1);
  UnicodeString Dir, Base, Ext;
  SplitVersionPath(CleanPathDelimsEx(Folder + u"/" + File, u'/'), Dir, Base, Ext);
  const UnicodeString OlderDir = CalcOlderFolderForDir(Dir, Row->GetRightBasePath());
  KeepOnlyAlternateFilesR(std::max(MaxVersions, 1), false, Row, Folder, Name, OlderDir,
                          RightTraverser);
}

void tSyncProfileRun::KeepOnlyAlternateFilesR(int32_t Keep, bool ForDelete, TFileListEntry* Rec,
                                              const UnicodeString& Folder,
                                              const UnicodeString& ActualName,
                                              const UnicodeString& VersionsFolder,
                                              tQVFolderTraverse* Trav) {
  if (!Rec || ActualName.empty() || !MultipleVersions || TestIntegrityMode > 0 ||
      MoveFilesMode == mmRenameSource || RightIsFTP || (Trav && !Trav->Capabilities().Local))
    return;
  const UnicodeString File = ActualName.substr(ActualName.rfind(u'/') + 1);
  UnicodeString Dir, Base, Ext;
  SplitVersionPath(File, Dir, Base, Ext);
  const UnicodeString Where = !VersionsFolder.empty() ? VersionsFolder : [&] {
    const UnicodeString O = CalcOlderFolderForDir(Folder, Rec->GetRightBasePath());
    return O.empty() ? Folder : O;
  }();
  // The versions of this file: its name with a number or a time stamp (and
  // a number) between the name and the extension.
  struct TVersion {
    UnicodeString Path;
    int64_t MTime;
  };
  std::vector<TVersion> Versions;
  {
    TUniqueFd Fd(BeneathOpen(Native(Where), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!Fd.Valid()) return;
    DIR* D = fdopendir(Fd.Release());
    if (!D) return;
    while (dirent* E = readdir(D)) {
      const UnicodeString N = FromNative(E->d_name);
      if (N.size() <= Base.size() + Ext.size() || N.compare(0, Base.size(), Base) != 0 ||
          N.compare(N.size() - Ext.size(), Ext.size(), Ext) != 0)
        continue;
      UnicodeString Mid = N.substr(Base.size(), N.size() - Base.size() - Ext.size());
      bool Match = IsNumberSegment(Mid);
      if (!Match && VersionTimestampNaming) {
        // "-n" before the time stamp for the later numbers.
        size_t i = 0;
        if (Mid.size() > 18 && Mid[0] == u'-') {
          i = 1;
          while (i < Mid.size() && Mid[i] >= u'0' && Mid[i] <= u'9')
            ++i;
        }
        Match = IsTimestampSegment(Mid.substr(i));
      }
      if (!Match) continue;
      struct stat St {};
      if (fstatat(dirfd(D), E->d_name, &St, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(St.st_mode))
        continue;
      Versions.push_back({CleanPathDelimsEx(Where + u"/" + N, u'/'),
                          int64_t(St.st_mtim.tv_sec) * 1000000000 + St.st_mtim.tv_nsec});
    }
    closedir(D);
  }
  // After a deletion the file itself is among its versions now: the kept
  // number holds for it as after a copy, so the version just made stays.
  const int32_t Amount = ForDelete ? std::max(MaxVersions, 1) : Keep;
  if (int32_t(Versions.size()) <= Amount) {
    if (!Versions.empty() && !ProgramSettings.FAbbreviatedLogs)
      ThreadLogLine(u"   (" + IntToStr(int64_t(Versions.size())) + u" older versions present for " +
                    PathForDisplay(File) + u")");
    return;
  }
  // Newest first (the file's time, then the name): the oldest go.
  std::sort(Versions.begin(), Versions.end(), [](const TVersion& A, const TVersion& B) {
    return A.MTime != B.MTime ? A.MTime > B.MTime : A.Path > B.Path;
  });
  ThreadLogLine(u"Cleaning up older versions for " +
                PathForDisplay(CleanPathDelimsEx(Folder + u"/" + File, u'/')));
  NotifyProcessingFile(u"Cleaning up older versions for " + File, nullptr, true, true, true, true,
                       false);
  int32_t Deleted = 0;
  for (size_t i = size_t(Amount); i < Versions.size(); ++i) {
    if (DoEnquireAborting(false, false)) break;
    int32_t Private = 0;
    bool Really = false;
    if (FileDelete(Versions[i].Path, Rec->GetRightBasePath(), Private, Private, Private, false,
                   true, RecycleOverwrittenFiles && !DeleteOlderVersionsPermanently,
                   DeleteOlderVersionsPermanently || !ForDelete, Rec->RightTime, true, false, false,
                   Rec->SplitCount, Really, Trav, false, Rec) == 0) {
      ++Deleted;
      TResultsChanging Hold(SR.get());
      ++SR->OlderVersionsDeletedR;
    }
  }
  if (Deleted > 0 && !ProgramSettings.FAbbreviatedLogs)
    ThreadLogLine(u"   (deleted " + IntToStr(int64_t(Deleted)) + u" of " +
                  IntToStr(int64_t(Versions.size())) + u" older versions for " +
                  PathForDisplay(File) + u")");
}

bool tSyncProfileRun::KeepVersionBeforeReplace(const UnicodeString& Path,
                                               const UnicodeString& BasePath, bool isRight,
                                               TFileListEntry* Rec, TFileTime FileDate,
                                               UnicodeString& KeptAs) {
  KeptAs.clear();
  int32_t Folders = 0, Renamed = 0;
  UnicodeString Dir, Name, Ext;
  SplitVersionPath(Path, Dir, Name, Ext);
  const UnicodeString V1 =
      VersionPathOf(Dir, CalcOlderFolderForDir(Dir, BasePath), Name, Ext, 1, FileDate);
  if (!HandleMultipleVersions(Path, BasePath, Folders, Renamed, nullptr, FileDate, false, isRight,
                              Rec, true)) {
    if (errno == 0) errno = EIO;
    return false;
  }
  std::atomic_ref<int32_t>(isRight ? SR->FoldersCreatedR : SR->FoldersCreatedL).fetch_add(Folders);
  KeptAs = V1;
  return true;
}

bool tSyncProfileRun::RecycleReplacedFile(const UnicodeString& Path) {
  int32_t Rounds = 0;
  try {
    if (RecycleAndWait(Path, Rounds, [this](double S) { return RecycleBinBusyCallback(S); }))
      return true;
  } catch (const std::exception& E) {
    ThreadLogLine(u"Error recycling " + PathForDisplay(Path) + u": " +
                  UnicodeString(FromNative(E.what())));
  }
  const uint32_t Err = GetLastError();
  ThreadLogLine(u"Recycling failed, not replacing " + PathForDisplay(Path) + u": " +
                ErrorMessageText(Err));
  errno = EIO;
  return false;
}
