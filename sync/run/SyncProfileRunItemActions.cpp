// Folder rows, share items and symbolic links of the action pass, carried out
// in the pass thread, and the report of an exception raised by a row's action.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "BasicsPaths.h"
#include "Beneath.h"
#include "DateUtils.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVNTFSUtils.h"
#include "QVUtilsFiles.h"
#include "QVUtils.h"
#include "QVWideStrings.h"
#include "SyncDatabase.h"
#include "SyncFileCopy.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileRunClass.h"
#include "SyncProfileRunFileActions.h"
#include "SyncResults.h"
#include "SyncShellHooks.h"
#include "SysUtilsW.h"
#include "UserIO.h"
#include "WinErrors.h"

namespace {

// Relies on the order of the enumeration: a mode placed between cmOwner and cmAttributes is
// treated as one of these.
bool IsSecurityOrAttributeMode(TCopyMode M) {
  return M >= cmOwner && M <= cmAttributes;
}

UnicodeString ModeName(TCopyMode M) {
  // A mode without a name is shown as its number, as reading past the name table would be
  // undefined.
  return M < CopyModeCount ? UnicodeString(CopyModeNames[M]) : IntToStr(M);
}

UnicodeString Message(const std::exception& E) {
  return FromNative(E.what());
}

// Right-aligned in a field of Width characters.
UnicodeString RightAligned(const UnicodeString& S, size_t Width) {
  // RightAligned(u"nach", 18) gives 14 spaces and the word. A text already as wide as the field is
  // returned uncut.
  return S.size() >= Width ? S : UnicodeString(Width - S.size(), u' ') + S;
}

} // namespace

// Runs DirAction so that an exception ends up in the log and in TheResultCode and costs this row
// only, not the pass.
void tSyncProfileRun::DirItemAction(TFileListEntry* Row, int32_t Index) {
  Checkpoint("CHDA1");
  try {
    DirAction(Row, Index);
  } catch (const std::exception& E) {
    ReportFileActionException(E, Row, u"DirItemAction");
  }
  Checkpoint("CHDA2");
}

// The share action finds its row by Index; Row is needed here only for the report of an exception.
void tSyncProfileRun::HandleFileShare(int32_t Index, TFileListEntry* Row) {
  Checkpoint("CHDA1");
  try {
    DoFileShareAction(Index);
  } catch (const std::exception& E) {
    ReportFileActionException(E, Row, u"HandleFileShare");
  }
  Checkpoint("CHDA2");
}

// Network shares have no counterpart on this system: a share item that
// was to be changed is not done (error 50, not supported), and the run says
// so once, in its log and among its errors, however many items it meets.
void tSyncProfileRun::DoFileShareAction(int32_t Index) {
  // An index outside the list gives a null row, which the next test turns into doing nothing.
  TFileListEntry* Row = FileList && Index >= 0 && size_t(Index) < FileList->size()
                            ? (*FileList)[size_t(Index)]
                            : nullptr;
  if (!Row || Row->CopyMode == cmNot) return;
  // The code and the row's state are set before the once-only test, so that each share item is
  // marked and not just the first.
  TheResultCode = 50;
  Row->LastAction = cmUnsuccessful;
  Row->CopyMode = cmNot;
  // The exchange returns the old value, so the first call alone goes on to the message.
  if (ShareItemsReported.exchange(true)) return;
  const UnicodeString Msg =
      u"Netzwerkfreigaben sind auf diesem System nicht verfügbar; nicht übertragen: " +
      PathForDisplay(Pass.FullLeftPath);
  LogLine(Msg);
  LastErrorMsg = Msg;
  DoLogFatalError(Msg, false, 50, true);
}

// Carries out a folder row according to its CopyMode. Deletions are only noted here and happen
// after the pass, because the files inside may still be waiting for their own rows.
void tSyncProfileRun::DirAction(TFileListEntry* Row, int32_t Index) {
  Checkpoint("CopMai31");
  // The path is shown only for a row not yet done, and not twice in a row for the same path.
  if (Row->LastAction == cmNot || Row->LastAction == cmUnsuccessful) {
    const UnicodeString Rel = NormalizeUnicodeNFC(Pass.LeftRelativePath);
    if (Rel != LastProcessingPathSent) {
      NotifyProcessingFile(u"Verarbeite " + SubPathForDisplay(Rel), nullptr);
      LastProcessingPathSent = Rel;
    }
  }
  PassDebugLineOf([&] {
    return u": DirAction " + ModeName(Row->CopyMode) + u", UseZipPackages=" +
           (UseZIPPackages ? u"1" : u"0");
  });
  // A copy, because the steps below may change the row's CopyMode while the later tests still have
  // to see the planned one.
  const TCopyMode M = Row->CopyMode;
  const UnicodeString DBPath = u"\\" + Pass.LeftRelativePath;
  bool Created = false;
  if (CopiesToRight(M))
    CreateFolderRight(Row, Pass.FullLeftPath, Pass.FullRightPath, DBPath, PassKind, Created);
  if (CopiesToLeft(M))
    CreateFolderLeft(Row, Pass.FullLeftPath, Pass.FullRightPath, DBPath, PassKind, Created);
  if (M == cmAdjustFolderTime || IsSecurityOrAttributeMode(M)) {
    // If the run goes both ways, left to right is used here, and the time recorded below comes
    // from the same side.
    if (LeftToRight)
      CreateOrMatchFolder(Pass.FullLeftPath, Pass.FullRightPath, SR->FoldersCreatedR, M, true,
                          u"Dir Action 3 " + ModeName(M), true, Row);
    else
      CreateOrMatchFolder(Pass.FullRightPath, Pass.FullLeftPath, SR->FoldersCreatedL, M, true,
                          u"Dir Action 4 " + ModeName(M), false, Row);
    RecordFolderInDatabase(Pass.LeftRelativePath, LeftToRight ? Row->LeftTime : Row->RightTime,
                           Row);
  } else if (M == cmDelete || M == cmDeleteFromSource) {
    // RemoveEmptyFoldersOneSide does the actual removal later, from the lists filled here.
    MarkFolderForDeletion(Row);
  } else if (M == cmAdjustCase) {
    TheResultCode =
        PerformAdjustCase(Row, Pass.FullLeftPath, Pass.FullRightPath, ThisRightPathAndSubPath);
    // The right side's time is taken only in a run that goes right to left alone.
    RecordFolderInDatabase(Pass.LeftRelativePath,
                           RightToLeft && !LeftToRight ? Row->RightTime : Row->LeftTime, Row);
  } else if (M == cmMove || M == cmRename) {
    MoveOrRenameFolder(Row, Index);
  }
  // Completes the row for the branches that left its mode set. MoveOrRenameFolder sets cmNot
  // itself when it has settled the row, and the LastAction it chose then stays.
  if (Row->CopyMode != cmNot) {
    Row->LastAction = Row->CopyMode;
    Row->CopyMode = cmNot;
  }
  PassDebugLine(u": End of DirAction");
}

// Queues the folder on the sides where it has to go, marked as "must", so that a failure is
// reported even if the folder is just not empty.
void tSyncProfileRun::MarkFolderForDeletion(TFileListEntry* Row) {
  const TCopyMode M = Row->CopyMode;
  const bool LeftCan = LeftTraverser && LeftTraverser->CanDeleteFolders();
  const bool RightCan = RightTraverser && RightTraverser->CanDeleteFolders();
  // At least one side must both hold the folder and be able to delete folders.
  const bool Possible =
      ((Row->GetExistsLeft() && LeftCan) || (Row->GetExistsRight() && RightCan)) &&
      !RunningWithoutDeletions;
  // An equal LastAction means the row was already marked, so a repeated call adds no second log
  // line.
  if (!Possible || M == Row->LastAction) return;
  const UnicodeString RightShown = PathForDisplay(
      JoinPathParts(ThisRightPathAndSubPath, Row->GetRightOriginalName(false), RightDelim()));
  // Stops only when the question was asked and answered with no. The log names the cause: the
  // missing permission in an unattended run, the user's refusal otherwise.
  if (ProblemAsked[pkDeletion] && !ProblemDecision[pkDeletion]) {
    LogLine(u"Ordner nicht gelöscht " + RightShown + u" (" +
            (RunningUnattended
                 ? u"Der Haken für die Erlaubnis, Dateien zu löschen, fehlt im Profil auf dem "
                   u"Registerblatt Sicherheit->Unbeaufsichtigt; setting UADel allows it: " +
                       AllowingCommand(u"UADel=Yes")
                 : u"Bestätigung vom Benutzer verweigert") +
            u")");
    return;
  }
  // For cmDeleteFromSource the source side is queued even if the row no longer says the folder
  // exists there. In a right-to-left run that is the right side.
  if ((Row->GetExistsRight() || (M == cmDeleteFromSource && RightToLeft)) && RightCan) {
    // The folder may have been queued before, for instance by a move; only a new entry is logged.
    if (RemoveFoldersListAdd(RemoveFoldersListR.get(), Pass.FullRightPath, true) &&
        !IgnoreDeletingFolderErrors)
      LogLine(u"Ordner zur Löschung vorgemerkt: " + RightShown);
  }
  // The same for the left side. A folder on both sides is queued twice, once in each list.
  if ((Row->GetExistsLeft() || (M == cmDeleteFromSource && LeftToRight)) && LeftCan) {
    if (RemoveFoldersListAdd(RemoveFoldersListL.get(), Pass.FullLeftPath, true) &&
        !IgnoreDeletingFolderErrors)
      LogLine(u"Ordner zur Löschung vorgemerkt: " +
              PathForDisplay(
                  JoinPathParts(JoinPathParts(Row->GetLeftBasePath(), Row->GetLeftSubPath(), u"\\"),
                                Row->GetName(false), u"\\")));
  }
  Row->LastAction = M;
}

// Renames or moves a whole folder in one step. If that fails, its contents are turned into single
// moves, so the row's outcome is either a renamed folder or a set of adjusted child rows.
void tSyncProfileRun::MoveOrRenameFolder(TFileListEntry* Row, int32_t Index) {
  const UnicodeString X = GetEntryExtraText(Row);
  if (!Row->GetHasMovePartner() || X.empty() || Row->GetStateBit2()) return;
  // Extra text without a backslash is a new name in the same folder; with one it is a path below
  // the base folder.
  const bool WithinFolder = X.find(u'\\') == UnicodeString::npos;
  // A one-way run renames on its destination: its source is never changed.
  const bool OneWay = LeftToRight != RightToLeft;
  // Left to right alone gives the right side. A two-way run takes the side that has the folder,
  // the right one first.
  const bool OnRight = OneWay ? LeftToRight : Row->GetExistsRight();
  tQVFolderTraverse* Trav = OnRight ? RightTraverser : LeftTraverser;
  if (!(OnRight ? Row->GetExistsRight() : Row->GetExistsLeft())) return;
  // Starts as a failure, so that every way out that does not set rrOK leads to the single moves.
  Pass.RenameResult = rrOtherError;
  Pass.RenameErrorText.clear();
  {
    const UnicodeString& Target = OnRight ? Pass.RightTargetPath : Pass.LeftTargetPath;
    int32_t& Created = OnRight ? SR->FoldersCreatedR : SR->FoldersCreatedL;
    // The parent of the target has to exist first, as a rename does not make it.
    SyncMakeSurePathExists(ExtractFilePathAny(Target), Created, OnRight, false);
    MoveFrom = OnRight ? Pass.FullRightPath : Pass.FullLeftPath;
    // A rename in place passes the bare name, a move the full target. Both members also serve the
    // retry and result messages further down.
    MoveTo = WithinFolder ? X : Target;
  }
  // A target that climbs out of its base folder is refused: the extra text
  // comes from the comparison, but a name must never leave the side's tree.
  if (!WithinFolder && !IsSafeRelativeTarget(X.substr(X[0] == u'\\' ? 1 : 0))) {
    Pass.RenameErrorText = u"Ziel außerhalb des Basisordners: " + X;
  } else {
    try {
      for (int Attempt = 1; Attempt <= 9; ++Attempt) {
        if (Attempt > 1) {
          // The wait grows with the square of the attempt, in steps of 100 ms: 8 steps (0.8 s)
          // before the second attempt, 162 (16.2 s) before the ninth, 56.8 s in all.
          const int Pauses = 2 * Attempt * Attempt;
          for (int p = 0; p < Pauses; ++p) {
            // One message for every 50 steps, about five seconds, starting with the third attempt.
            // That attempt waits 18 steps and gives one; the ninth gives four.
            if (Attempt >= 3 && p % 50 == 0) {
              NotifyProcessingFile(u"Retrying Folder Rename of " + MoveFrom, nullptr);
              LogLine(u"Retrying Folder Rename of " + MoveFrom + u" to " + MoveTo);
            }
            // This ends the waiting only. One more attempt follows, and the test after it leaves
            // the loop.
            if (DoEnquireAborting(true, true)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }
        if (OnRight) {
          if (!Trav->DirectoryExists(MoveFrom, true)) {
            // The source folder is gone: the folder is made at the target.
            Pass.FullRightPath = Pass.RightTargetPath;
            // The pass's paths are moved to the target too, so that later steps for this row use
            // the new place.
            Pass.FullLeftPath = Pass.LeftTargetPath;
            Pass.RightRelativePath = Pass.RightTargetRelativePath;
            // CreateFolderOneSide names its action by the row's mode and copies it to LastAction,
            // so the mode has to be that of a plain folder copy.
            Row->CopyMode = cmLeftToRight;
            bool Made = false;
            CreateFolderRight(Row, Pass.FullLeftPath, Pass.FullRightPath,
                              u"\\" + Pass.RightTargetRelativePath, PassKind, Made);
            if (Made) Pass.RenameResult = rrOK;
          } else {
            // Encrypted into a copy, because MoveTo is written to the log and should keep the
            // readable name.
            UnicodeString To = MoveTo;
            if (FilenameEncryption)
              To = WithinFolder ? PossiblyEncryptPath(UnicodeString(), MoveTo, true, true,
                                                      RightDelim(), Row, false)
                                : PossiblyEncryptPath(Row->GetRightBasePath(), MoveTo, true, true,
                                                      RightDelim(), Row, false);
            Pass.RenameResult = Trav->RenameFolder(MoveFrom, To);
          }
        } else {
          if (!Trav->DirectoryExists(MoveFrom, true)) {
            // As on the right side: with nothing left to rename, the folder is made at the target.
            // On the left no name is encrypted.
            Pass.FullRightPath = Pass.RightTargetPath;
            Pass.FullLeftPath = Pass.LeftTargetPath;
            Pass.LeftRelativePath = Pass.LeftTargetRelativePath;
            Row->CopyMode = cmRightToLeft;
            bool Made = false;
            CreateFolderLeft(Row, Pass.FullLeftPath, Pass.FullRightPath,
                             u"\\" + Pass.LeftTargetRelativePath, PassKind, Made);
            if (Made) Pass.RenameResult = rrOK;
          } else {
            Pass.RenameResult = Trav->RenameFolder(MoveFrom, MoveTo);
          }
        }
        // Only a locked source may come free by waiting. Any other result, success included, ends
        // the attempts at once.
        if (Pass.RenameResult != rrSourceLocked || DoEnquireAborting(true, true)) break;
      }
    } catch (const std::exception& E) {
      // An exception also ends the attempts and leads to the single moves, with its own text as
      // the reason.
      Pass.RenameResult = rrOtherError;
      Pass.RenameErrorText = Message(E);
    }
  }
  if (Pass.RenameResult == rrOK) {
    {
      // Held for the two counters only and released before the log and the database are used. A
      // folder on both sides counts on both.
      TResultsChanging Hold(SR.get());
      if (Row->GetExistsLeft()) ++SR->FoldersRenamedL;
      if (Row->GetExistsRight()) ++SR->FoldersRenamedR;
    }
    // The width 18 is the length of "Ordner verschoben:", so that for a move the two paths stand
    // under each other.
    LogLine(UnicodeString(WithinFolder ? u"Ordner umbenannt:" : u"Ordner verschoben:") + u" " +
            PathForDisplay(MoveFrom) + u"\n" + RightAligned(u"nach", 18) + u" " +
            PathForDisplay(MoveTo));
    if (Database) {
      try {
        Database->Enter("FolderMove");
        // The destructor leaves the database on every path, including an exception from one of the
        // calls below.
        struct TLeave {
          tSyncDatabase* D;
          ~TLeave() { D->Leave(); }
        } Leave{Database.get()};
        UnicodeString Old = u"\\" + NormalizeUnicodeNFC(Pass.LeftRelativePath);
        // The old folder's contents and its own record go before the new path is recorded, so no
        // entry stays under the old name.
        Database->DeleteFolderContents(Old, false, false);
        Database->DeleteRecord(Old);
        Row->MirrorExistingSide();
        // A rename in place has only the bare name in X, so the row's subpath is put before it;
        // for a move X is already the path.
        const UnicodeString New = Row->CopyMode == cmRename && WithinFolder
                                      ? u"\\" + JoinPathParts(Row->GetLeftSubPath(), X, u"\\")
                                      : X;
        // The locked variant is used because the database was entered above.
        RecordFolderInDatabaseLocked(New, Row->LeftTime, Row);
      } catch (const std::exception& E) {
        // The folder has been renamed on disk by now, so a database failure is logged and the row
        // still counts as done.
        LogLine(u"Database Exception " + UnicodeString(FromNative(typeid(E).name())) + u": " +
                Message(E));
      }
    }
    // Called while the row still has its old name and subpath, which the lines below replace.
    AdjustChildrenAfterRenamedParent(Index);
    if (WithinFolder) {
      Row->SetNameW(X);
    } else {
      Row->SetNameW(ExtractFileNameAny(X));
      const UnicodeString Folder = ExtractFilePathAny(X);
      Row->SetSubpath(Folder, Folder);
    }
    Row->CopyMode = cmNot;
    // Set together with cmNot, so that the last step of DirAction leaves it alone; a move is noted
    // as cmRename too.
    Row->LastAction = cmRename;
    RenamedAnyWithSuccessThisPass = true;
    return;
  }
  // The folder stays where it is; its files move one by one. Neither the
  // old nor the new folder has been removed, so nothing is missing.
  if (Pass.RenameErrorText.empty()) Pass.RenameErrorText = RenameResultText(Pass.RenameResult);
  UnicodeString L = u"Ordner kann nicht verschoben bzw. umbenannt werden: " +
                    PathForDisplay(MoveFrom) + u"\n" + RightAligned(u"nach", 51) + u" " +
                    PathForDisplay(MoveTo);
  L += u"\n" + UnicodeString(51, u' ') + u" " + Pass.RenameErrorText;
  L += u"\n" + RightAligned(u"Last Error: ", 51) + u" " + LastErrorText();
  L += u"\nDie enthaltenen Dateien werden nun einzeln verschoben.";
  LogLine(L);
  // Every item below becomes a move of its own into the same place below
  // the new folder (also those the comparison had left to the folder's
  // move, which would otherwise stay behind unreported), and the row
  // counts as a folder that could not be moved.
  AdjustChildrenToMoveIndividuallyForParent(Index, true);
  TheResultCode = -32;
  // The same bit keeps the row out of the database update of the pass.
  Row->ItemFlags |= ifActionWithdrawn;
  Row->CopyMode = cmNot;
  Row->LastAction = cmNot;
}

UnicodeString tSyncProfileRun::RightDelim() const {
  // Without a right traverser the path is taken as one with slashes.
  return UnicodeString(1, RightTraverser ? RightTraverser->GetDelim() : char16_t(u'/'));
}

// Handles a link as a link and does not touch what it points to. TheResultCode holds the outcome,
// with 0 for success.
void tSyncProfileRun::DoSymbolicLinkAction(TFileListEntry* Row, int32_t Index) {
  const UnicodeString NoInternet = u"Cannot copy symbolic links via Internet Protocol.";
  auto Refuse = [&](const UnicodeString& Text) {
    LogLine(Text);
    LastErrorMsg = Text;
    TheResultCode = 98;
  };
  // Links are handled between two local sides only; a remote side on either end is refused with
  // code 98.
  if (LeftisFTP || RightIsFTP) return Refuse(NoInternet);
  ShowFileNum(0);
  const TCopyMode M = Row->CopyMode;
  const UnicodeString LeftFolder =
      CleanPathDelimsEx(JoinPathParts(Row->GetLeftBasePath(), Row->GetLeftSubPath(), u"\\"), u'/');
  // Reads TheResultCode when called, so it is used only after the copy has set it.
  auto ErrorPart = [&]() {
    return TheResultCode != 0 ? u" FEHLER " + IntToStr(TheResultCode) : UnicodeString();
  };
  if (IsSecurityOrAttributeMode(M)) {
    // Owner, rights and attribute changes take the same way as for a folder row.
    DirItemAction(Row, Index);
  } else if (M == cmLeftToRight) {
    // Neither a package nor a singly compressed file on the right can hold the link.
    if (UseZIPPackages || CompressIndividuallyR)
      return Refuse(u"Cannot copy symbolic links to zip files.");
    NotifyFromToDirectories(LeftFolder, ThisRightPathAndSubPath);
    TheResultCode =
        CopyReparsePointOfRow(Pass.FullLeftPath, Pass.FullRightPath, ThisRightPathAndSubPath);
    LogLine(u"KOPIERE L->R" + UnicodeString(Row->GetIsSpecialLeft() ? u" Special" : u" SymLink") +
            ErrorPart() + u" " + PathForDisplay(Pass.FullLeftPath));
  } else if (M == cmRightToLeft) {
    NotifyFromToDirectories(ThisRightPathAndSubPath, LeftFolder);
    // The destination is built from the left folder and the row's name. CopyReparsePointOfRow sees
    // from its not being Pass.FullRightPath that the copy goes to the left.
    TheResultCode = CopyReparsePointOfRow(
        Pass.FullRightPath,
        CleanPathDelimsEx(JoinPathParts(LeftFolder, Row->GetName(false), u"/"), u'/'), LeftFolder);
    LogLine(u"KOPIERE L<-R" + UnicodeString(Row->GetIsSpecialRight() ? u" Special" : u" SymLink") +
            ErrorPart() + u" " + PathForDisplay(Pass.FullLeftPath));
  } else if (M == cmMove) {
    throw Exception(u"Cannot move a symbolic link");
  } else if (M == cmDelete) {
    // Stays -1 if the row exists on neither side, so that a deletion that did nothing is not taken
    // for a success.
    TheResultCode = -1;
    auto DeleteOn = [&](const UnicodeString& Path, int32_t& Counter) {
      if (DeleteFileOrFolderLong(Path)) {
        TResultsChanging Hold(SR.get());
        ++Counter;
        TheResultCode = 0;
      } else {
        // A failure that left no errno gives -1, because 0 would read as success.
        TheResultCode = errno != 0 ? int64_t(WinErrorFromErrno(errno)) : -1;
      }
    };
    if (Row->GetExistsLeft()) DeleteOn(Pass.FullLeftPath, SR->FilesDeletedL);
    if (Row->GetExistsRight()) DeleteOn(Pass.FullRightPath, SR->FilesDeletedR);
    if (TheResultCode != 0)
      LogLine(u"Symbolic link not deleted (" + PathForDisplay(Pass.FullLeftPath) +
              u"), error code=" + IntToStr(TheResultCode) + u" " +
              ErrorMessageText(uint64_t(TheResultCode)));
  }
}

// Turns an exception from a row's action into TheResultCode and log entries. It always leaves a
// code other than 0.
void tSyncProfileRun::ReportFileActionException(const std::exception& E, TFileListEntry* Row,
                                                const UnicodeString& Routine) {
  const UnicodeString Msg = Message(E);
  // A stop is the run's abort or a side's cancel, never words of the message,
  // which may name a file.
  if (DoEnquireAborting(true, true) || dynamic_cast<const EQVFTPCanceled*>(&E)) {
    // A stop is no error of this row, so it gets the code but no log line and no warning.
    TheResultCode = 217;
    return;
  }
  const UnicodeString Time = TimeToStr(Now());
  // Without a row there is no name or planned action to show, so a shorter report is written.
  if (!Row) {
    LogLine(Time + u" - Exception (no PF): \n" + Msg + u"\".\nCheckpoints: " +
            CurrentCheckpointText() + u"\n" +
            LastErrorTextWithPrefix(u"\nLetzte Fehlermeldung: ", uint64_t(TheResultCode)));
    WriteExceptionLogEntry(E, u"FileAction-4", nullptr);
    TheResultCode = 217;
    return;
  }
  // Taken before the logging below, which may change the last error.
  TheResultCode = GetLastError();
  const UnicodeString Details =
      u"Fehlermeldung: " + Msg + u"\".\nCheckpoints: " + CurrentCheckpointText() +
      u"\nVorgesehene Aktion war: " + ModeName(Row->CopyMode) +
      LastErrorTextWithPrefix(u"\nLetzte Fehlermeldung: ", uint64_t(TheResultCode));
  LogLine(Time + u" - Konnte nicht verarbeiten: \"" + Row->GetName(false) + u"\"\nin Ordner \"" +
          Row->GetLeftSubPath() + u"\".\n" + Details + u" / " + Routine);
  WriteExceptionLogEntry(E, Routine, nullptr);
  // A window is shown only where somebody can answer it. The flag is set while it is open, so an
  // exception reported meanwhile is just logged.
  if (IsMainThread && !RunningUnattended && !Pass.WarningShown) {
    Pass.WarningShown = true;
    GlobalWarningNoLog(u"Konnte nicht verarbeiten: " + Row->GetName(false) + u"\"\nin Ordner " +
                       Row->GetLeftSubPath() + u"\".\n" + Details);
    Pass.WarningShown = false;
  }
  // Done last, so that the texts above show the real last error, while the caller still gets a
  // failure when there was none.
  if (TheResultCode == 0) TheResultCode = 5;
}

// Takes the path without a leading backslash and adds it. Enters the database itself, so code that
// is already inside calls the locked variant instead.
void tSyncProfileRun::RecordFolderInDatabase(const UnicodeString& RelativePath, TFileTime Time,
                                             TFileListEntry* Row) {
  if (!Database) return;
  Database->Enter("DirAction");
  struct TLeave {
    tSyncDatabase* D;
    ~TLeave() { D->Leave(); }
  } Leave{Database.get()};
  RecordFolderInDatabaseLocked(u"\\" + RelativePath, Time, Row);
}

// The caller must have checked that Database is set and have entered it. Both volumes get the same
// time, so the folder stands as equal on both sides.
void tSyncProfileRun::RecordFolderInDatabaseLocked(const UnicodeString& DBPath, TFileTime Time,
                                                   TFileListEntry* Row) {
  MakeSurePathExistsInDatabase(DBPath, Database->LeftVolIdx, Time, Row);
  MakeSurePathExistsInDatabase(DBPath, Database->RightVolIdx, Time, Row);
}

// Copies one link and returns 0 or a Windows error number. It takes the base folders and times
// from Pass.Row, which therefore has to be the row being handled.
int64_t tSyncProfileRun::CopyReparsePointOfRow(const UnicodeString& Source,
                                               const UnicodeString& Dest,
                                               const UnicodeString& DestFolder) {
  (void)DestFolder;
  // The direction is read from the destination path, so the caller has to pass Pass.FullRightPath
  // unchanged for a copy to the right.
  const bool ToRight = Dest == Pass.FullRightPath;
  const UnicodeString Root =
      CleanPathDelimsEx(ToRight ? Pass.Row->GetRightBasePath() : Pass.Row->GetLeftBasePath(), u'/');
  // The source as it is now: gone since the scan is that error, and no
  // longer a link means there is no link to copy.
  struct stat Now {};
  if (BeneathStat(Native(Source), Now) != 0) return int64_t(WinErrorFromErrno(errno));
  if (!S_ISLNK(Now.st_mode)) {
    LogLine(u"No longer a reparse point: " + PathForDisplay(Source));
    // Not an error: the row is passed over and the destination stays as it is.
    return 0;
  }
  // A file the link replaces is kept as its version or recycled first, as
  // a copy over it would; a failure leaves it as it was.
  UnicodeString KeptAs;
  struct stat Old {};
  // A missing destination has nothing to keep, and a folder there is not put aside by this step.
  if (BeneathStat(Native(Dest), Old) == 0 && !S_ISDIR(Old.st_mode)) {
    // Keeping a version goes before recycling. On the left with VersioningOnlyRight no version is
    // kept, and only the recycling setting counts.
    if (MultipleVersions && (ToRight || !VersioningOnlyRight)) {
      if (!KeepVersionBeforeReplace(Dest, Root, ToRight, Pass.Row,
                                    ToRight ? Pass.Row->RightTime : Pass.Row->LeftTime, KeptAs)) {
        // Saved at once, as writing the log can change errno.
        const int64_t E = WinErrorFromErrno(errno);
        LogLine(u"Fehler beim Anlegen der älteren Version: " + PathForDisplay(Dest) + u" (" +
                ErrorMessageText(uint64_t(E)) + u")");
        return E;
      }
    } else if (RecycleOverwrittenFiles && !RecycleReplacedFile(Dest)) {
      return int64_t(WinErrorFromErrno(errno));
    }
  }
  if (!CopyReparsePoint(Source, Dest, false, Root)) {
    // Saved before the link is read for the message, which could overwrite it.
    const uint32_t E = GetLastError();
    char Target[4096];
    // readlink adds no closing zero, so the text is built from the length N; if reading fails, an
    // empty target is shown.
    const ssize_t N = BeneathReadlink(Native(Source), Target, sizeof Target);
    LogLine(u"Error creating symbolic link from " + PathForDisplay(Dest) + u" to " +
            PathForDisplay(N > 0 ? FromNative(std::string(Target, size_t(N))) : UnicodeString()) +
            u": " + ErrorMessageText(E != 0 ? E : 5));
    // Puts the old file back if it was kept as a version. RENAME_NOREPLACE makes this fail rather
    // than overwrite something that now stands at the destination.
    if (!KeptAs.empty() && BeneathRename(Native(KeptAs), Native(Dest), RENAME_NOREPLACE) != 0)
      LogLine(u"Could not put back " + PathForDisplay(KeptAs) + u" -> " + PathForDisplay(Dest));
    // A failure without a number becomes 5, as 0 would tell the caller that the link was copied.
    return E != 0 ? E : 5;
  }
  // A link's owner and group, as the profile copies them for files (root
  // only; a link has no permission bits of its own).
  if (ProcessSecurity() && (CopyOwner() || CopyGroup()) && ::geteuid() == 0 &&
      BeneathChown(Native(Dest), CopyOwner() ? Now.st_uid : uid_t(-1),
                   CopyGroup() ? Now.st_gid : gid_t(-1)) != 0)
    LogLine(u"Unable to set the owner of the link " + PathForDisplay(Dest) + u": " +
            ErrorMessageText(uint64_t(WinErrorFromErrno(errno))));
  // The link stands even if its owner could not be set, so that failure is only logged.
  return 0;
}

// With SetCopyMode every row below the folder becomes a move of its own. Without it, only rows
// that were left to the folder's move are released to act for themselves.
void tSyncProfileRun::AdjustChildrenToMoveIndividuallyForParent(int32_t ParentNum,
                                                                bool SetCopyMode) {
  if (!FileList || ParentNum < 0 || size_t(ParentNum) >= FileList->size()) return;
  TFileListEntry* P = (*FileList)[size_t(ParentNum)];
  // Brings paths to exactly one leading backslash: a\b and \\a\b both become \a\b, and an empty
  // text becomes a single backslash.
  auto Lead = [](UnicodeString S) {
    while (!S.empty() && S[0] == u'\\')
      S.erase(0, 1);
    return u"\\" + S;
  };
  const UnicodeString PSub = P->GetExistsLeft() ? P->GetLeftSubPath() : P->GetRightSubPath();
  const UnicodeString ParentRel = Lead(JoinPathParts(PSub, P->GetName(false), u"\\"));
  const UnicodeString LD = UnicodeString(1, LeftTraverser ? LeftTraverser->GetDelim() : u'/');
  // The old folder is emptied by the single moves, so it is queued as one that must go.
  if (P->GetExistsLeft())
    RemoveFoldersListAdd(
        RemoveFoldersListL.get(),
        CleanPathDelimsEx(JoinPathPartsSafe(P->GetLeftBasePath(), ParentRel, LD), LD[0]), true);
  else
    RemoveFoldersListAdd(
        RemoveFoldersListR.get(),
        CleanPathDelimsEx(JoinPathPartsSafe(P->GetRightBasePath(), ParentRel, RightDelim()),
                          RightDelim()[0]),
        true);
  const UnicodeString X = GetEntryExtraText(P);
  // A rename in place puts the new name behind the parent's subpath; in other cases the extra text
  // is the whole target.
  const UnicodeString Target = P->CopyMode == cmRename && X.find(u'\\') == UnicodeString::npos
                                   ? Lead(JoinPathParts(PSub, X, u"\\"))
                                   : Lead(X);
  // Follows the parent links and not the path text, so a neighbour such as \a\old2 is not taken
  // for a child of \a\old.
  auto IsBelow = [P](TFileListEntry* E) {
    for (TFileListEntry* Up = E->Parent; Up; Up = Up->Parent)
      if (Up == P) return true;
    return false;
  };
  for (size_t i = size_t(ParentNum) + 1; i < FileList->size(); ++i) {
    TFileListEntry* E = (*FileList)[i];
    // Relies on the list's order, in which everything below a folder follows it directly; the
    // first row that is not below ends the search.
    if (!IsBelow(E)) break;
    const UnicodeString ESub = E->GetExistsLeft() ? E->GetLeftSubPath() : E->GetRightSubPath();
    if (SetCopyMode) {
      E->CopyMode = E->PlannedCopyMode = cmMove;
      E->SetStateBit(stHasMovePartner, true);
      E->SetStateBit(stFolderMovedAsWhole, false);
      E->SetMoveRole(1);
      E->AddActionFlags(afShownInPreview);
      UnicodeString Behind = Lead(ESub);
      // With ParentRel \a\old and target \a\new, a row in \a\old\x has \x left over and gets
      // \a\new\x. A row directly in the folder has nothing left and gets \a\new. The row's own
      // name is not part of it.
      Behind = Behind.size() > ParentRel.size() ? Behind.substr(ParentRel.size()) : UnicodeString();
      UnicodeString NewX = Target + Behind;
      while (!NewX.empty() && NewX.back() == u'\\')
        NewX.pop_back();
      E->SetExtraTextW(NewX);
      continue;
    }
    // Passes over rows that exist on other sides than the folder, are no moves left to it, or
    // already carry the flag set below.
    if (E->GetExistsLeft() != P->GetExistsLeft() || E->GetExistsRight() != P->GetExistsRight() ||
        E->CopyMode != cmMove || !E->GetStateBit2() || !E->GetHasMovePartner() ||
        (E->ActionFlags & afShownInPreview))
      continue;
    // This flag is also part of the test above, so a second call does not handle the row again.
    E->AddActionFlags(afShownInPreview);
    E->SetStateBit(stFolderMovedAsWhole, false);
    // A subfolder is not moved as a whole any more, so its old place is queued to be removed once
    // its files have left.
    if (IsFolderExistingSide(E)) {
      if (E->GetExistsLeft())
        RemoveFoldersListAdd(
            RemoveFoldersListL.get(),
            CleanPathDelimsEx(
                JoinPathPartsSafe(E->GetLeftBasePath(), E->GetLeftRelativeName(true), LD), LD[0]),
            true);
      else
        RemoveFoldersListAdd(
            RemoveFoldersListR.get(),
            CleanPathDelimsEx(JoinPathPartsSafe(E->GetRightBasePath(),
                                                E->GetRightRelativeName(true), RightDelim()),
                              RightDelim()[0]),
            true);
    }
  }
}
