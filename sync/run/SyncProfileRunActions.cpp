// The non-copy actions of an entry: moves and renames carried out as on the
// other side, deletions, case changes, security and attributes; and the
// small steps of neighbouring layers they need.
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "Beneath.h"
#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVFileSecurity.h"
#include "QVFolderTraverse.h"
#include "QVGlobal.h"
#include "QVUtils.h"
#include "QVUtilsConfig.h"
#include "QVUtilsFiles.h"
#include "SyncDatabase.h"
#include "SyncFileCopy.h"
#include "SyncMangling.h"
#include "SyncFileStuffCompare.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileRunClass.h"
#include "SyncProfileRunFileActions.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncResults.h"
#include "SysUtilsW.h"
#include "WinErrors.h"

// ---- shared helpers of the file actions ----

UnicodeString FileActionEnding(int64_t Code) {
  if (Code == 0) return UnicodeString();
  const UnicodeString Text = WinErrorText(static_cast<uint32_t>(Code));
  return u" -> Fehler " + IntToStr(Code) + (Text.empty() ? UnicodeString() : u": " + Text);
}

UnicodeString ErrorCodeWithText(uint32_t Code) {
  const UnicodeString Text = WinErrorText(Code);
  return IntToStr(static_cast<int64_t>(Code)) + u" (" + Text + u")";
}

UnicodeString LastLevelOf(const UnicodeString& Rel) {
  const size_t p = Rel.find_last_of(u"\\/");
  return p == UnicodeString::npos ? Rel : Rel.substr(p + 1);
}

UnicodeString FolderPartOf(const UnicodeString& Rel) {
  const size_t p = Rel.find_last_of(u"\\/");
  return p == UnicodeString::npos ? UnicodeString() : Rel.substr(0, p);
}

UnicodeString FileActionTimePrefix() {
  return ProgramSettings.FLogTiming ? FormatDateTime(u"hh:nn:ss", Now()) + u": " : UnicodeString();
}

void FileActionDetailLine(const UnicodeString& Line) {
  if (ProgramSettings.FLogTiming) ThreadLogLine(Line);
}

bool IsSafeRelativeTarget(const UnicodeString& Rel) {
  // IsAbsolutePath takes URLs as absolute too.
  if (Rel.empty() || IsAbsolutePath(Rel)) return false;
  if (Rel.size() >= 2 && Rel[1] == u':') return false;
  // Levels split at either delimiter; a leading one is the base folder.
  size_t Start = 0;
  while (Start <= Rel.size()) {
    size_t End = Rel.find_first_of(u"\\/", Start);
    if (End == UnicodeString::npos) End = Rel.size();
    const UnicodeString Level = Rel.substr(Start, End - Start);
    if (Level == u".." || Level == u".") return false;
    if (Level.find(u'\0') != UnicodeString::npos) return false;
    Start = End + 1;
  }
  return true;
}

bool IsSafeSingleName(const UnicodeString& Name) {
  return IsSafeRelativeTarget(Name) && Name.find_first_of(u"\\/") == UnicodeString::npos;
}

bool TMonitorIgnore::Valid(const char16_t* Tag) const {
  const tSyncProfilePrep::TMonitorValidFunc V = tSyncProfilePrep::MonitorValidHook.load();
  return FRun.TheMonitorThread && !FRun.RealtimeFolderMode && (!V || V(FRun.TheMonitorThread, Tag));
}

void TMonitorIgnore::Add(uint32_t Action, const UnicodeString& Path, bool isRight) {
  const tSyncProfilePrep::TAddIgnoreActionFunc A = tSyncProfilePrep::AddIgnoreActionHook.load();
  if (!A || !Valid(FAddTag)) return;
  if (int32_t E = A(FRun.TheMonitorThread, Action, Path, isRight)) FEntries.push_back(E);
}

TMonitorIgnore::~TMonitorIgnore() {
  const tSyncProfilePrep::TSetIgnoreValidThruFunc S =
      tSyncProfilePrep::SetIgnoreValidThruHook.load();
  if (FEntries.empty() || !S || !Valid(FExpireTag)) return;
  const TDateTime Until = Now() + FSeconds / 86400.0;
  for (int32_t E : FEntries)
    S(FRun.TheMonitorThread, E, Until);
}

// ---- steps of neighbouring layers ----

UnicodeString tSyncProfileRun::ProcessDestPath(const UnicodeString& Path, bool& OK, bool isRight,
                                               bool isFolder) {
  (void)isRight, (void)isFolder;
  OK = true;
  return Path;
}

bool tSyncProfileRun::CreateOrMatchFolder(const UnicodeString& Source, const UnicodeString& Dest,
                                          int32_t& Counter, TCopyMode CopyMode, bool WithACL,
                                          const UnicodeString& Reason, bool isRight,
                                          TFileListEntry* thePF) {
  (void)CopyMode, (void)Reason, (void)isRight, (void)thePF;
  int32_t Made = 0;
  // The run records the folders it made in the database at its end.
  if (!::MakeSurePathExists(Dest, Made, CreatedFolders.get())) {
    ThreadLogLine(u"Ordner konnte nicht erstellt werden: " + PathForDisplay(Dest) +
                  FileActionEnding(GetLastError()));
    return false;
  }
  Counter += Made;
  struct stat St {};
  // A link is not read through: its target may lie outside the base.
  if (BeneathStat(Native(Source), St) != 0 || S_ISLNK(St.st_mode)) return true;
  const std::string D = Native(Dest);
  // Owner and group change only when the profile copies them (and the
  // system allows it): an ordinary folder keeps the owner who made it.
  if (WithACL && ProcessSecurity() && (CopyOwner() || CopyGroup()) &&
      BeneathChown(D, CopyOwner() ? St.st_uid : uid_t(-1), CopyGroup() ? St.st_gid : gid_t(-1)) !=
          0)
    ThreadLogLine(u"Unable to set the owner of the folder " + PathForDisplay(Dest) + u": " +
                  ErrorMessageText(uint64_t(WinErrorFromErrno(errno))));
  // A folder without write or search access for its owner could not take
  // its contents: it stays usable until the end of the run, which then
  // gives it the source's mode.
  const mode_t Mode = St.st_mode & 07777;
  const bool Closed = (Mode & S_IRWXU) != S_IRWXU && ::geteuid() != 0;
  if (Closed) KeepFolderModeForEnd(Dest, uint32_t(Mode));
  BeneathChmod(D, Closed ? Mode | S_IRWXU : Mode);
  const TFileTime W = (static_cast<int64_t>(St.st_mtim.tv_sec) + 11644473600LL) * 10000000LL +
                      St.st_mtim.tv_nsec / 100;
  const TFileTime A = (static_cast<int64_t>(St.st_atim.tv_sec) + 11644473600LL) * 10000000LL +
                      St.st_atim.tv_nsec / 100;
  SetFileTimesLong(Dest, W, 0, A, true);
  return true;
}

void tSyncProfileRun::MakeSurePathExistsInDatabase(const UnicodeString& Path, int32_t VolIdx,
                                                   TFileTime Time, TFileListEntry* Rec) {
  (void)Rec;
  if (!Database) return;
  try {
    Database->MakeSurePathExists(Path, UnicodeString(), VolIdx, Time, false, true, false);
  } catch (const std::exception& E) {
    NoteDatabaseFailure(E, u"MakeSurePathExistsInDatabase");
  }
}

// The security parts an action writes: a copy follows the profile's
// switches, the adjusting actions name their own parts. Owner alone is
// owner alone: the group has an action of its own.
TSecurityParts SecurityPartsOf(TCopyMode Action, bool CopyOwner, bool CopyGroup,
                               bool CopyPermissions) {
  switch (Action) {
  case cmLeftToRight:
  case cmRightToLeft:
    return {CopyOwner, CopyGroup, CopyPermissions};
  case cmOwner:
    return {true, false, false};
  case cmGroup:
    return {false, true, false};
  case cmPermissions:
    return {false, false, true};
  case cmOwnPerm:
    return {true, false, true};
  case cmGrpPerm:
    return {false, true, true};
  default:
    return {false, false, false};
  }
}

bool tSyncProfileRun::MatchTimeOrSecurity(const UnicodeString& Source, const UnicodeString& Dest,
                                          TCopyMode Action, bool DirectionL2R, bool isContainer,
                                          bool WithACL, TFileListEntry* Rec) {
  if (LeftisFTP || RightIsFTP) {
    // A remote item takes only its time.
    tQVFolderTraverse* T = DirectionL2R ? RightTraverser : LeftTraverser;
    if (!DontMirrorTimestamps && Rec && T && T->CanAdjustFolderTimes()) {
      const TFileTime Time = DirectionL2R ? Rec->LeftTime : Rec->RightTime;
      if (IsValidFileTime(Time)) T->SetTimestampFromUTC(Dest, Time, Time);
    }
    return true;
  }
  struct stat St {};
  if (BeneathStat(Native(Source), St) != 0 || S_ISLNK(St.st_mode)) {
    const int E = errno;
    ThreadLogLine(u"Unable to open for reading attributes: " + Source + u"\n" + u"Error Code = " +
                  IntToStr(E) + u", Msg=" + SysErrorMessage(E));
    return false;
  }
  const std::string D = Native(Dest);
  struct stat DSt {};
  if (BeneathStat(D, DSt) != 0) {
    const int E = errno;
    ThreadLogLine(u"Unable to open for setting attributes: " + Dest + u"\n" + u"Error Code = " +
                  IntToStr(E) + u", Msg=" + SysErrorMessage(E));
    return false;
  }
  bool ok = true;
  if (WithACL && ProcessSecurity()) {
    const TSecurityParts Parts =
        SecurityPartsOf(Action, CopyOwner(), CopyGroup(), CopyPermissions());
    const bool OwnerDiffers = Parts.Owner && DSt.st_uid != St.st_uid;
    const bool GroupDiffers = Parts.Group && DSt.st_gid != St.st_gid;
    bool PermDiffers = Parts.Permissions && (DSt.st_mode & 07777) != (St.st_mode & 07777);
    // The mode bits are only part of the permissions: the access lists (the
    // named users and groups, a folder's default list) are compared too.
    QVFileSecurityObject SrcSec, DstSec;
    bool AclsRead = false;
    if (Parts.Permissions) {
      AclsRead = SrcSec.ReadFromPath(Source, DACL_SECURITY_INFORMATION, false) &&
                 DstSec.ReadFromPath(Dest, DACL_SECURITY_INFORMATION, false);
      if (ThreadRunLogOpen() && ProgramSettings.FDetailedSecurityLogging && SrcSec.Dacl())
        LogACL(SrcSec.Dacl(), UnicodeString(), u"MatchTimeOrSecurity setting " + Dest);
      if (!AclsRead)
        PermDiffers = PermDiffers || AssumeUnreadableSecurityDifferent();
      else if (!PermDiffers)
        PermDiffers = !SrcSec.CompareDACL(DstSec, isContainer, AssumeUnreadableSecurityDifferent(),
                                          false, StripUnknownSIDs() && LeftToRight,
                                          StripUnknownSIDs() && RightToLeft, false,
                                          CopyInheritedAsExplicitIfNecessary());
    }
    if (!OwnerDiffers && !GroupDiffers && !PermDiffers) {
      if (Parts.Owner || Parts.Group || Parts.Permissions)
        ThreadLogLine(u"Security settings are already correct: " + Dest);
    } else {
      int E = 0;
      if ((OwnerDiffers || GroupDiffers) && BeneathChown(D, OwnerDiffers ? St.st_uid : uid_t(-1),
                                                         GroupDiffers ? St.st_gid : gid_t(-1)) != 0)
        E = errno;
      // A change of owner clears set-id bits: the mode goes on afterwards.
      if (E == 0 && PermDiffers) {
        if (AclsRead) {
          if (!SrcSec.WriteToPath(Dest, DACL_SECURITY_INFORMATION, StripUnknownSIDs(),
                                  CopyInheritedAsExplicitIfNecessary()))
            E = int(SrcSec.lastError ? SrcSec.lastError : EIO);
        } else if (BeneathChmod(D, St.st_mode & 07777) != 0) {
          E = errno;
        }
      }
      if (E != 0) {
        ok = false;
        ThreadLogLine(u"Unable to set security for : " + Dest + u", Error Code=" + IntToStr(E) +
                      u", Msg=" + SysErrorMessage(E));
      }
    }
  }
  if (ProgramSettings.FDetailedSecurityLogging)
    ThreadLogLine((WithACL && ProcessSecurity() ? u"Matching folder with ACLs: "
                                                : u"Matching folder without ACLs: ") +
                  Dest);
  // An owner sets the times and mode of a file without write bits on this
  // system: a read-only destination needs no attribute change around this.
  if (!DontMirrorTimestamps) {
    const TFileTime W =
        (int64_t(St.st_mtim.tv_sec) + 11644473600LL) * 10000000LL + St.st_mtim.tv_nsec / 100;
    const TFileTime A =
        (int64_t(St.st_atim.tv_sec) + 11644473600LL) * 10000000LL + St.st_atim.tv_nsec / 100;
    if (!SetFileTimesLong(Dest, W, 0, A, true)) {
      const int E = errno;
      ThreadLogLine(u"Error " + SysErrorMessage(E) + u" setting timestamps for " + Dest);
    } else if (ProgramSettings.FLogTimestamps) {
      ThreadLogLine(u"Setting modification timestamp = " +
                    FormatDateTime(u"yyyy-mm-dd hh:nn:ss", FileTimeToLocalDateTime(W)) + u" for " +
                    Dest);
    }
  }
  return ok;
}

// ---- the non-copy actions ----

void tSyncProfileRun::PerformVariousFileActions(
    TFileListEntry* Rec, TCopyMode TheCopyMode, const UnicodeString& Source,
    const UnicodeString& Dest, const UnicodeString& RightSubPath, int64_t* ResultCode,
    int64_t SrcSize, int64_t DstSize, TFileTime SrcDate, TFileTime DestDate, TPassKinds PassKind,
    bool SuppressRightSideLoggingIfError, tQVFolderTraverse* LeftTrav, tQVFolderTraverse* RightTrav,
    TFileCopyClass* Copier) {
  UnicodeString theLeft = Source, theRight = Dest;
  int64_t Dummy = 0;
  int64_t& Code = ResultCode ? *ResultCode : Dummy;
  PerformVariousFileActionsSide(false, Rec, TheCopyMode, theLeft, theRight, RightSubPath, Code,
                                SrcSize, DstSize, SrcDate, DestDate, PassKind,
                                SuppressRightSideLoggingIfError, LeftTrav, RightTrav, Copier);
}

namespace {

UnicodeString LeftFolderOf(TFileListEntry* Rec) {
  return CleanPathDelims(Rec->GetLeftBasePath() + u"/" + Rec->GetLeftSubPath());
}

bool Exists(tQVFolderTraverse* Trav, const UnicodeString& Path) {
  if (Trav) return Trav->FileExists(Path, false, 0);
  return FileExistsLong(Path);
}

} // namespace

void tSyncProfileRun::PerformVariousFileActionsSide(
    bool RightOnly, TFileListEntry* Rec, TCopyMode NowCopyMode, UnicodeString& theLeft,
    UnicodeString& theRight, const UnicodeString& ThisRightPathAndSubPath, int64_t& fcopycode,
    int64_t theLSize, int64_t theRSize, TFileTime theLTime, TFileTime theRTime, TPassKinds PassKind,
    bool SuppressRightSideLoggingIfError, tQVFolderTraverse* TheLeftTrav,
    tQVFolderTraverse* TheRightTrav, TFileCopyClass* ACopier) {
  CheckpointAnsi("PTA1");
  if (!Rec) return;
  if (!UsingThreads && GlobalFileCopier) GlobalFileCopier->TheCopyMode = NowCopyMode;
  const bool RightNamed = NowCopyMode == cmMove || NowCopyMode == cmDelete ||
                          NowCopyMode == cmAdjustCase || NowCopyMode == cmRename ||
                          (NowCopyMode >= cmOwner && NowCopyMode <= cmAttributes);
  if (RightNamed) {
    // Listed names are single levels: one that climbs out of its folder or
    // holds a delimiter is never joined to a path.
    const UnicodeString RightName = Rec->GetRightOriginalName(false);
    const UnicodeString Name = Rec->GetName(false);
    if (!IsSafeSingleName(RightName) || !IsSafeSingleName(Name)) {
      ThreadLogLine(u"Name refused (not a single name in its folder): " +
                    (IsSafeSingleName(Name) ? RightName : Name) + u" in " +
                    PathForDisplay(ThisRightPathAndSubPath));
      fcopycode = ERROR_INVALID_NAME;
      CheckpointAnsi("PTAX");
      return;
    }
    theRight = CleanPathDelims(ThisRightPathAndSubPath + u"/" + RightName);
  }
  bool RightDeleteFailed = false;

  switch (NowCopyMode) {
  case cmMove:
  case cmRename: {
    CheckpointAnsi("PTA2");
    const UnicodeString MovedTo = GetEntryExtraText(Rec);
    if (!Rec->GetHasMovePartner() || MovedTo.empty()) break;
    const bool IsRename = Rec->CopyMode == cmRename;
    // A target from the listing must stay below its base folder.
    // A move names a folder below the base ("\\" its root); a rename a
    // name, or a path below the base.
    const bool Safe =
        IsRename ? IsSafeRelativeTarget(MovedTo)
                 : (MovedTo == u"\\" ||
                    IsSafeRelativeTarget(MovedTo[0] == u'\\' ? MovedTo.substr(1) : MovedTo));
    if (!Safe) {
      ThreadLogLine(u"Move target refused (absolute or outside the base folder): " + MovedTo +
                    u" for " + PathForDisplay(theRight));
      fcopycode = ERROR_INVALID_NAME;
      break;
    }
    const bool HasDelim = MovedTo.find_first_of(u"\\/") != UnicodeString::npos;
    const UnicodeString OldRight = Rec->GetRightOriginalName(false);
    theLeft = CleanPathDelims(LeftFolderOf(Rec) + u"/" + Rec->GetName(false));
    const UnicodeString D0 = IsRename ? FolderPartOf(MovedTo) : MovedTo;
    // Moved on the side copied to: a one-way run never changes its source.
    const bool RightQualifies = Rec->GetExistsRight() && LeftToRight &&
                                (!Rec->GetExistsLeft() || !Exists(TheLeftTrav, theLeft)) &&
                                Exists(TheRightTrav, theRight);
    if (RightQualifies) {
      UnicodeString F, N;
      if (!IsRename) {
        F = CleanPathDelims(Rec->GetRightBasePath() + u"/" + MovedTo);
        N = OldRight;
      } else if (!HasDelim) {
        F = ThisRightPathAndSubPath;
        N = MovedTo;
      } else {
        N = LastLevelOf(MovedTo);
        F = CleanPathDelims(Rec->GetRightBasePath() + u"/" + FolderPartOf(MovedTo));
      }
      const UnicodeString To = CleanPathDelims(F + u"/" + N);
      // Already where the move puts it (its folder's move took it there):
      // done, not a move onto itself.
      if (To == theRight) {
        fcopycode = 0;
        break;
      }
      fcopycode = FileMove(u"R", Rec->GetName(false), theRight, To, ThisRightPathAndSubPath, F,
                           OldRight, N, SR->FoldersCreatedR, TheRightTrav, Rec->RightTime, true,
                           Rec->SplitCount, false, false);
      if (Database && HasDelim)
        MakeSurePathExistsInDatabase(D0, Database->RightVolIdx, Rec->LeftTime, Rec);
      if (fcopycode == 0) {
        if (RemoveEmptyFolders && !Rec->GetLeftSubPath().empty() &&
            !DirectoryExistsLong(LeftFolderOf(Rec)))
          RemoveFoldersListAdd(RemoveFoldersListR.get(), ThisRightPathAndSubPath, false);
        // The rename is counted once, by the result handling of the row.
        Rec->SetRightOriginalName(N);
      }
      MoveAlternatesAlong(Rec, IsRename, MovedTo, OldRight, F, ThisRightPathAndSubPath,
                          TheRightTrav);
    } else {
      const bool LeftQualifies = Rec->GetExistsLeft() && RightToLeft &&
                                 (!Rec->GetExistsRight() || !Exists(TheRightTrav, theRight));
      if (!LeftQualifies) {
        fcopycode = ERROR_FILE_NOT_FOUND;
        ThreadLogLine(u"File to move no longer exists: " + PathForDisplay(theRight));
      } else if (!Exists(TheLeftTrav, theLeft)) {
        fcopycode = ERROR_FILE_NOT_FOUND;
        ThreadLogLine(u"File to move no longer exists: " + PathForDisplay(theLeft));
      } else {
        UnicodeString F, N;
        if (!IsRename) {
          F = CleanPathDelims(Rec->GetLeftBasePath() + u"/" + MovedTo);
          N = Rec->GetName(false);
        } else if (!HasDelim) {
          F = LeftFolderOf(Rec);
          N = MovedTo;
        } else {
          N = LastLevelOf(MovedTo);
          F = CleanPathDelims(Rec->GetLeftBasePath() + u"/" + FolderPartOf(MovedTo));
        }
        const UnicodeString To = CleanPathDelims(F + u"/" + N);
        if (To == theLeft) {
          fcopycode = 0;
          break;
        }
        fcopycode = FileMove(u"L", Rec->GetName(false), theLeft, To, LeftFolderOf(Rec), F,
                             Rec->GetName(false), N, SR->FoldersCreatedL, TheLeftTrav,
                             Rec->LeftTime, false, 0, false, false);
        if (fcopycode == 0) {
          Rec->SetLeftOriginalName(N);
          if (Database && HasDelim)
            MakeSurePathExistsInDatabase(D0, Database->LeftVolIdx, Rec->LeftTime, Rec);
          if (RemoveEmptyFolders && !Rec->GetLeftSubPath().empty() &&
              !DirectoryExistsLong(ThisRightPathAndSubPath))
            RemoveFoldersListAdd(RemoveFoldersListL.get(), LeftFolderOf(Rec), false);
        }
      }
    }
    if (fcopycode == 0)
      RenamedAnyWithSuccessThisPass = true;
    else if (fcopycode == ERROR_ALREADY_EXISTS || fcopycode == ERROR_FILE_NOT_FOUND ||
             fcopycode == ERROR_PATH_NOT_FOUND)
      NeedAnotherPassForRenames = true;
    break;
  }
  case cmUnsuccessful:
    fcopycode = static_cast<int64_t>(Rec->ItemFlags & 0x100000FFULL);
    break;
  case cmDelete: {
    CheckpointAnsi("PTA3");
    auto Confirm = [&](const UnicodeString& Path, int64_t Size, TFileTime Time) -> int64_t {
      if (ACopier)
        return ACopier->DoHowToHandleProblem(pkDeletion, UnicodeString(), Path, false, 0, Size,
                                             Time, Time);
      return HowToHandleProblem(pkDeletion, UnicodeString(), Path, false, 0, Size, Time, Time);
    };
    const bool OlderOnly = (Rec->ActionFlags & afDeleteOlderVersionsOnly) != 0;
    if (Rec->GetExistsRight() && LeftToRight) {
      if (!MultipleVersions || StoreTimestampInFileNameR)
        fcopycode = OlderOnly ? 0 : Confirm(theRight, theRSize, theRTime);
      else
        fcopycode = 0;
      if (fcopycode == 0) {
        if (!OlderOnly) {
          bool Really = false;
          fcopycode =
              FileDelete(theRight, Rec->GetRightBasePath(), SR->FoldersCreatedR, SR->FilesRenamedR,
                         SR->FilesDeletedR, !StoreTimestampInFileNameR, true, RecycleDeletedFiles,
                         false, theRTime, true, false, false, Rec->SplitCount, Really, TheRightTrav,
                         SuppressRightSideLoggingIfError, Rec);
          if (fcopycode == 0)
            SR->BytesDeletedR += Rec->RightSize;
          else
            RightDeleteFailed = true;
        }
        KeepOnlyAlternateFilesR(0, true, Rec, ThisRightPathAndSubPath, theRight, UnicodeString(),
                                TheRightTrav);
        if (fcopycode == 0) {
          NoteFileEntryGone(Rec, true);
          if (RemoveEmptyFolders && !Rec->GetExistsLeft() && HasNoFileChild(Rec->Parent, true))
            RemoveFoldersListAdd(RemoveFoldersListR.get(), ThisRightPathAndSubPath, false);
        }
      } else {
        ThreadLogLine(u"Datei nicht gelöscht: R " + PathForDisplay(theRight));
      }
    }
    if (Rec->GetExistsLeft() && !RightOnly && RightToLeft && !RightDeleteFailed) {
      if (!MultipleVersions || VersioningOnlyRight)
        fcopycode = Confirm(theLeft, theLSize, theLTime);
      else
        fcopycode = 0;
      if (fcopycode == 0) {
        theLeft = CleanPathDelims(LeftFolderOf(Rec) + u"/" +
                                  ((Rec->ItemFlags & 0x100)
                                       ? MangledLeftFileName(Rec->GetName(false), Rec->ItemFlags,
                                                             Rec->LeftTime, Rec->RightSize)
                                       : Rec->GetName(false)));
        bool Really = false;
        fcopycode =
            FileDelete(theLeft, Rec->GetLeftBasePath(), SR->FoldersCreatedL, SR->FilesRenamedL,
                       SR->FilesDeletedL, true, true, RecycleDeletedFiles, false, theLTime, false,
                       false, false, 0, Really, TheLeftTrav, SuppressRightSideLoggingIfError, Rec);
        if (fcopycode == 0) {
          SR->BytesDeletedL += Rec->LeftSize;
          NoteFileEntryGone(Rec, false);
          if (RemoveEmptyFolders && !Rec->GetExistsRight() && HasNoFileChild(Rec->Parent, false))
            RemoveFoldersListAdd(RemoveFoldersListL.get(), LeftFolderOf(Rec), false);
        }
      } else {
        ThreadLogLine(u"Datei nicht gelöscht: L " + PathForDisplay(theLeft));
      }
    }
    break;
  }
  case cmAdjustCase:
    CheckpointAnsi("PTA4");
    fcopycode = PerformAdjustCase(Rec, theLeft, theRight, ThisRightPathAndSubPath);
    break;
  case cmOwner:
  case cmGroup:
  case cmPermissions:
  case cmOwnPerm:
  case cmGrpPerm: {
    CheckpointAnsi("PTA5");
    const bool DestIsLeft = !LeftToRight || (Rec->ActionFlags & afSecurityRightToLeft);
    const bool WithACL = !SetFolderPropsLater || PassKind == tSetFolderProps;
    if (MatchTimeOrSecurity(DestIsLeft ? theRight : theLeft, DestIsLeft ? theLeft : theRight,
                            NowCopyMode, !DestIsLeft,
                            DestIsLeft ? Rec->GetIsFolderLeft() : Rec->GetIsFolderRight(), WithACL,
                            Rec))
      ++SR->SecurityCopied;
    fcopycode = 0;
    break;
  }
  case cmAttributes: {
    CheckpointAnsi("PTA6");
    const bool DestIsLeft = !LeftToRight || (Rec->ActionFlags & afSecurityRightToLeft);
    if (DestIsLeft)
      theRight = CleanPathDelims(ThisRightPathAndSubPath + u"/" + Rec->GetName(false));
    else
      theLeft = CleanPathDelims(LeftFolderOf(Rec) + u"/" + Rec->GetName(false));
    const UnicodeString& From = DestIsLeft ? theRight : theLeft;
    const UnicodeString& To = DestIsLeft ? theLeft : theRight;
    struct stat St {};
    if (BeneathStat(Native(From), St) == 0 && !S_ISLNK(St.st_mode)) {
      BeneathChmod(Native(To), St.st_mode & 07777);
      SetFileTimesLong(To,
                       (static_cast<int64_t>(St.st_mtim.tv_sec) + 11644473600LL) * 10000000LL +
                           St.st_mtim.tv_nsec / 100,
                       0, 0, true);
    }
    fcopycode = 0;
    break;
  }
  default:
    break;
  }

  CheckpointAnsi("PTAC5");
  if (!RightOnly && SuppressRightSideLoggingIfError && (fcopycode != 0 || RightDeleteFailed)) {
    CheckpointAnsi("PTAC6");
    SetRightManglingFlagsFromProfileOptions(Rec);
    CheckpointAnsi("PTAC7");
    PerformVariousFileActionsSide(true, Rec, NowCopyMode, theLeft, theRight,
                                  ThisRightPathAndSubPath, fcopycode, theLSize, theRSize, theLTime,
                                  theRTime, PassKind, false, TheLeftTrav, TheRightTrav, ACopier);
  }
  CheckpointAnsi("PTAX");
}

void tSyncProfileRun::MoveAlternatesAlong(TFileListEntry* Rec, bool IsRename,
                                          const UnicodeString& MovedTo,
                                          const UnicodeString& OldRight, const UnicodeString& F,
                                          const UnicodeString& ThisRightPathAndSubPath,
                                          tQVFolderTraverse* TheRightTrav) {
  TAlternateFileNames* Alts = Rec->GetAlternateFileNames();
  if (!Alts || Alts->Count() == 0) return;
  // A rename replaces the differing head of the name in every version.
  UnicodeString OldPart, NewPart;
  if (IsRename) CommonPathTail(Rec->GetName(false), LastLevelOf(MovedTo), OldPart, NewPart);
  const UnicodeString Current = Rec->GetRightOriginalName(false);
  for (int32_t i = 0; i < Alts->Count(); ++i) {
    const UnicodeString A = Alts->GetNameByIndex(i);
    if (A == Current || A == OldRight || !IsSafeSingleName(A)) continue;
    UnicodeString Suffix, Plain = A;
    if (IsSplitPartName(Plain)) {
      Suffix = GetPartSuffix(Plain);
      Plain = StripPartSuffix(Plain);
    }
    UnicodeString NewName = Plain;
    if (!OldPart.empty()) ReplaceTextKeepCase(NewName, OldPart, NewPart, true, false);
    NewName += Suffix;
    if (!IsSafeSingleName(NewName)) continue;
    if (NewName == A && F == ThisRightPathAndSubPath) continue;
    if (FileMove(u"R", A, CleanPathDelims(ThisRightPathAndSubPath + u"/" + A),
                 CleanPathDelims(F + u"/" + NewName), ThisRightPathAndSubPath, F, A, NewName,
                 SR->FoldersCreatedR, TheRightTrav, Rec->RightTime, true, 2147483647, false,
                 false) == 0)
      Alts->SetNameByIndex(i, NewName, false);
  }
  Alts->Sort();
}

int64_t tSyncProfileRun::PerformAdjustCase(TFileListEntry* Rec, UnicodeString& theLeft,
                                           UnicodeString& theRight,
                                           const UnicodeString& ThisRightPathAndSubPath) {
  static thread_local std::mt19937 Gen{std::random_device{}()};
  std::uniform_int_distribution<int32_t> Dist(0, 2147483646);
  auto TempIn = [&](const UnicodeString& Folder) {
    // Bounded: a free name turns up long before this.
    for (int i = 0; i < 1000; ++i) {
      UnicodeString T = CleanPathDelims(Folder + u"/" + IntToStr(Dist(Gen)) + u".$$$");
      bool IsFolder = false;
      if (!EntryExistsLong(T, IsFolder)) return T;
    }
    return UnicodeString();
  };
  bool Done = false;
  uint32_t Status = 0;
  if (LeftToRight) {
    const UnicodeString OldName = Rec->GetRightOriginalName(false);
    Rec->SetRightOriginalName(UnicodeString());
    const UnicodeString NewName = Rec->GetRightOriginalName(false);
    if (!IsSafeSingleName(NewName)) {
      ThreadLogLine(u"Name refused: " + NewName + u" for " + PathForDisplay(theRight));
      Rec->SetRightOriginalName(OldName);
      return ERROR_INVALID_NAME;
    }
    if (RightTraverser && !RightTraverser->Capabilities().Local) {
      if (tQVFolderTraverse* U = GetUnderlyingInternetTraverser(RightTraverser))
        U->RenameFile(CleanPathDelimsEx(ThisRightPathAndSubPath + u"/" + OldName, u'/'),
                      CleanPathDelimsEx(ThisRightPathAndSubPath + u"/" + NewName, u'/'));
      Done = true;
    } else {
      const UnicodeString T = TempIn(ThisRightPathAndSubPath);
      const UnicodeString To = JoinPathParts(ThisRightPathAndSubPath, NewName, PathDelim);
      Done = !T.empty() && RenameFileRetryWritable(theRight, T, false, Status);
      if (Done && !RenameFileRetryWritable(T, To, false, Status)) {
        // Back to the old name rather than leave the temporary one.
        RenameFileRetryWritable(T, theRight, false, Status);
        Done = false;
      }
      if (!Done && Status == 0) Status = GetLastError();
    }
    ThreadLogLine(u"UMBENENNUNG " + PathForDisplay(theRight) + u"\n       nach " + NewName +
                  FileActionEnding(Done ? 0 : Status));
  } else {
    const UnicodeString Folder = LeftFolderOf(Rec);
    const UnicodeString Prev = CleanPathDelims(Folder + u"/" + Rec->GetLeftOriginalName());
    if (LeftTraverser && !LeftTraverser->Capabilities().Local) {
      if (tQVFolderTraverse* U = GetUnderlyingInternetTraverser(LeftTraverser))
        U->RenameFile(Prev, CleanPathDelims(Folder + u"/" + Rec->GetName(false)));
      Rec->SetLeftOriginalName(UnicodeString());
      Done = true;
    } else {
      const UnicodeString T = TempIn(Folder);
      Done = !T.empty() && RenameFileRetryWritable(Prev, T, false, Status);
      if (Done && !RenameFileRetryWritable(T, theLeft, false, Status)) {
        RenameFileRetryWritable(T, Prev, false, Status);
        Done = false;
      }
      if (!Done && Status == 0) Status = GetLastError();
    }
    ThreadLogLine(u"UMBENENNUNG " + PathForDisplay(Prev) + u"\n       nach " + Rec->GetName(false) +
                  FileActionEnding(Done ? 0 : Status));
  }
  SetLastError(Done ? 0 : Status);
  return Done ? 0 : (Status ? Status : ERROR_ACCESS_DENIED);
}
