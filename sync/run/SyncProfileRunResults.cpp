// Result codes of finished items: the run's counters, the entry's copy
// modes and failure code, the error reports; the error limit and the wait
// for lost network folders.
#include <thread>

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "WinErrors.h"
#include "DateUtils.h"
#include "QVApplication.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "QVUtils.h"
#include "QVUtilsSystem.h"
#include "SyncFileCopy.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileRunClass.h"
#include "SyncResults.h"
#include "SysUtilsW.h"
#include "UserIO.h"

namespace {

// Books the result code of one finished item: the shared counters in SR, the entry's LastAction
// and CopyMode, and the lists and notices of errors. HandleResultCode treats 0 as success and
// sorts other codes into failures, which mark the entry, and access problems, which leave its
// CopyMode for another attempt. CheckIfError counts errors against the limit and, past it, sets
// the flags of a broken-off run. CheckForDisconnection lets one thread poll the two folders while
// others wait for its verdict, shared through an atomic counter and a flag.
bool IsAccessProblemCode(int64_t C) {
  if (C < 0 || C > 255) return false;
  return C == 5 || C == 11 || C == 32 || C == 33 || C == 100 || C == 107 || C == 108 || C == 183;
}

// A subset of the access problem codes, asked only after IsAccessProblemCode has accepted the
// code. A code added here alone would have no effect.
bool IsExclusiveAccessCode(int64_t C) {
  return C == 5 || C == 32 || C == 33 || C == 107;
}
// Narrower again than the exclusive codes: 107 is left out. The caller also wants the copier to
// say that the source caused the error before it counts the file for shadowing.
bool IsShadowCopyCode(int64_t C) {
  return C == 5 || C == 32 || C == 33;
}
// Holds the same four codes that CheckIfError names for IgnoreAccessDeniedFiles, so the two must
// change together. Codes 100, 107, 108 and 183 are still listed as problems when that setting is
// on.
bool IsIgnorableAccessCode(int64_t C) {
  return C == 5 || C == 11 || C == 32 || C == 33;
}

// The program's own codes and those whose system text would mislead.
bool HasNoSystemText(int64_t C) {
  // For these codes CheckIfError leaves LastErrorMsg as it stands, which matters for 98 and 99:
  // their message is shown from that field right afterwards.
  switch (C) {
  case 2:
  case 98:
  case 99:
  case 100:
  case 101:
  case 103:
  case 107:
  case 108:
  case 109:
  case 217:
  case 218:
    return true;
  default:
    return false;
  }
}

// Bits 0 to 7 take the code's low byte, bit 28 is set when the code has it;
// every other bit of the entry stays.
void RecordCode(TFileListEntry& E, int64_t Code) {
  // Only the low byte is kept, so a code above 255 cannot be read back whole: 1223 is 0x4C7 and
  // leaves 0xC7 in the entry.
  uint64_t F = (E.ItemFlags & ~uint64_t(0xFF)) | (uint64_t(Code) & 0xFF);
  if (uint64_t(Code) & 0x10000000ULL) F |= 0x10000000ULL;
  E.ItemFlags = F;
}

// Also keeps a later failure of the same entry quiet: the branch for all other codes reports only
// while CopyMode is not yet cmUnsuccessful.
void MarkFailed(TFileListEntry& E) {
  E.LastAction = cmUnsuccessful;
  E.CopyMode = cmUnsuccessful;
}

} // namespace

// An empty or negative total gives 0 instead of a division by zero. The count becomes a double
// before it is multiplied, so a large one cannot overflow.
double CountPercentage(int64_t Count, int64_t Total) {
  if (Total < 1) return 0;
  return double(Count) * 100.0 / double(Total);
}

// The smallest total at which Count stays within Limit per cent. Adding 0.999 before the cut
// rounds up: 1 file at 3 per cent gives 33.33, then 34.33, then 34, and 1 of 34 is 2.94 per cent.
// A limit of zero, below zero or NaN yields 0.
int64_t CountNeededForPercentage(int64_t Count, double Limit) {
  if (!(Limit > 0)) return 0;
  return int64_t(double(Count) * 100.0 / Limit + 0.999);
}

// ---------------------------------------------------------------------------
// Result codes

bool tSyncProfileRun::HandleResultCode(TFileListEntry* thePF, TFileCopyClass* theFileCopier,
                                       int64_t fcopycode) {
  // The only code answered with false, before anything is counted or marked. Each other path
  // returns true, even the one for a null entry, where nothing is booked.
  if (fcopycode == 217) return false;
  if (!thePF) return true;
  TFileListEntry& E = *thePF;
  tSyncResults& R = *SR;
  TFileCopyClass* C = theFileCopier;
  // The copier's mode wins over the entry's, which may differ by now. The success branch uses that
  // difference twice: to count half an item, and to leave the entry's CopyMode alone.
  const TCopyMode M = C ? C->TheCopyMode : E.CopyMode;
  // Made only for a line that names the file: a success names none.
  const auto RelName = [&E] {
    UnicodeString Sub = E.GetLeftSubPath();
    if (Sub.empty()) Sub = E.GetRightSubPath();
    return Sub + u"\\" + E.GetName(false);
  };
  auto D = [&](bool Right) {
    return CleanPathDelims(PathForDisplay(Right ? E.GetRightBasePath() : E.GetLeftBasePath()) +
                           u"\\" + E.GetLeftSubPath() + u"\\" + E.GetName(false));
  };
  // The console gets the path on the side written to: the left one for a mode towards the left,
  // otherwise the right one.
  auto Report = [&](const UnicodeString& Text, bool UseLastError, int64_t Code) {
    DoLogFatalError(RelName() + u" (" + Text + u")", UseLastError, Code, true);
    ConsoleFileError(D(!CopyModeTowardsLeft(M)), Text);
  };
  // Empties both lists when the first access problem arrives, which it knows by the counter still
  // being 0. It must therefore run before FilesWithAccessProblems is raised and before any line is
  // added, or old lines would stay or new ones be lost.
  auto OpenAccessProblems = [&](bool Notify) {
    if (R.FilesWithAccessProblems.load() == 0) {
      MightProcessMessages();
      if (MemoLines) MemoLines->Clear();
      if (errorlist) errorlist->Clear();
      if (Notify) NotifyShowPendingErrors();
    }
  };
  auto ProblemLine = [&](bool Right, const UnicodeString& Detail) {
    MemoLinesAdd(D(Right));
    if (errorlist) errorlist->Add(D(Right) + u" (" + Detail + u")");
    ConsoleFileError(D(Right), Detail);
  };
  // Names the side read from: a copy to the right lists the left path. A mode that runs both ways
  // gets two lines. Moves and deletions are added separately in the access problem branch.
  auto ProblemLines = [&](const UnicodeString& Detail) {
    if (CopyModeTowardsRight(M)) ProblemLine(false, Detail);
    if (CopyModeTowardsLeft(M)) ProblemLine(true, Detail);
  };
  // An ignored file leaves the planned number, but only while fewer files are copied than planned,
  // so the plan does not fall below what is done. Only the two plain copy modes are adjusted.
  auto LowerCountsToCopy = [&] {
    if (M == cmLeftToRight && R.FilesCopiedL2R.load() < LeftFileCountToCopy.load())
      --LeftFileCountToCopy;
    if (M == cmRightToLeft && R.FilesCopiedR2L.load() < RightFileCountToCopy.load())
      --RightFileCountToCopy;
  };

  if (fcopycode == 0) {
    // Folders end here: they change LastAction but none of the file or byte counters. An entry
    // with cmNot keeps the action it had.
    if (E.IsRealFolderForAction(LeftToRight)) {
      if (E.CopyMode != cmNot) E.LastAction = E.CopyMode;
      return true;
    }
    // Where the copier's mode is not the entry's, the result counts as half an item, so two such
    // results add up to 1.0. A copier still inside a zip sequence adds nothing. This has to
    // precede the reset of CopyMode below, which would make the modes differ.
    if (!(C && C->ContinuingZipSequence)) FileNumCompleted += (C && M != E.CopyMode) ? 0.5 : 1.0;
    // File counts and their byte sums change together between EnterChanging and LeaveChanging. A
    // return placed between the two would skip the leaving call.
    R.EnterChanging();
    if (M == cmMove && E.GetHasMovePartner()) {
      // The side on which the entry exists is the side the file was moved on, so its size is the
      // one added.
      if (E.GetExistsLeft()) {
        R.BytesMovedL += E.LeftSize;
        ++R.FilesMovedL;
      } else {
        R.BytesMovedR += E.RightSize;
        ++R.FilesMovedR;
      }
    }
    if (M == cmAdjustCase || (M == cmRename && E.GetHasMovePartner())) {
      if (E.GetExistsLeft() && RightToLeft)
        ++R.FilesRenamedL;
      else
        ++R.FilesRenamedR;
    }
    R.LeaveChanging();
    // Cleared only if the entry still holds the mode just carried out. A different mode in the
    // entry is left in place.
    if (E.CopyMode == M) E.CopyMode = cmUndetermined;
    E.LastAction = M;
    // With a copier, its direction decides which of the two blocks counts; without one, a mode
    // that runs both ways passes both. cmRenameLeftCopyBoth is let past the direction test here,
    // as cmRenameRightCopyBoth is in the block below.
    if ((!C || C->WeAreCopyingL2R || M == cmRenameLeftCopyBoth) && CopyModeTowardsRight(M)) {
      R.EnterChanging();
      // An incomplete zip or a copier told not to copy adds no file and no plain bytes, but its
      // compressed size is still added below.
      if (!(C && (C->IncompleteZip || C->DontCopy))) {
        ++R.FilesCopiedL2R;
        R.BytesCopiedL2R += E.LeftSize;
      }
      if (C) {
        R.CompressedBytesCopiedL2R += C->ThisFilesCompressedSize;
        C->Stage = 0;
      }
      // When files are moved rather than copied, the bytes sent from the left also count as
      // deleted there.
      if (M == cmLeftToRight && MoveFilesMode != mmCopy) R.BytesDeletedL += E.LeftSize;
      R.LeaveChanging();
    }
    if ((!C || !C->WeAreCopyingL2R || M == cmRenameRightCopyBoth) && CopyModeTowardsLeft(M)) {
      R.EnterChanging();
      if (!(C && C->DontCopy)) {
        ++R.FilesCopiedR2L;
        R.BytesCopiedR2L += E.RightSize;
      }
      if (C) {
        R.CompressedBytesCopiedR2L += C->ThisFilesCompressedSize;
        C->Stage = 0;
      }
      if (M == cmRightToLeft && MoveFilesMode != mmCopy) R.BytesDeletedR += E.RightSize;
      R.LeaveChanging();
    }
    // Works on the LastAction just set from M and turns combined modes into simpler ones: the two
    // modes after a rename become cmNot, and cmRenameLeftCopyBoth is kept as cmRightToLeft.
    if (E.LastAction == cmLeftToRightAfterRename || E.LastAction == cmRightToLeftAfterRename)
      E.LastAction = cmNot;
    else if (E.LastAction == cmRenameLeftCopyBoth)
      E.LastAction = cmRightToLeft;
    else if (E.LastAction == cmRenameRightCopyBoth)
      E.LastAction = cmLeftToRight;
    return true;
  }

  if (fcopycode == 2 || fcopycode == 3) {
    // With IgnoreMissingFiles the entry simply drops out of the plan. Otherwise it fails: code 3
    // is reported as 2, while the entry keeps the 3.
    if (IgnoreMissingFiles) {
      E.CopyMode = cmNot;
      E.LastAction = cmNot;
      LogLine(u"Datei existiert nicht mehr, wird ignoriert: " + RelName());
      LowerCountsToCopy();
    } else {
      NotifyErrorSound();
      Report(u"Datei oder Laufwerk/Gerät/Netzwerkverbindung existiert nicht mehr", false, 2);
      MarkFailed(E);
      RecordCode(E, fcopycode);
      ++R.FilesThatNoLongerExist;
    }
    return true;
  }

  // Not a denied access, though of its number: the file read changed.
  if (fcopycode == ResultSourceChanging && C && C->SourceChanged) {
    NotifyErrorSound();
    const UnicodeString Text =
        u"the file changed while it was copied: the copy is not kept, the next run copies it";
    DoLogFatalError(RelName() + u" (" + Text + u")", false, 0, true);
    // Names the file that was read, where Report would name the one written: a copy to the right
    // shows the left path.
    ConsoleFileError(D(CopyModeTowardsLeft(M)), Text);
    MarkFailed(E);
    RecordCode(E, fcopycode);
    return true;
  }

  if (fcopycode == 19) {
    NotifyErrorSound();
    Report(u"schreibgeschützt", true, 19);
    MarkFailed(E);
    RecordCode(E, fcopycode);
    return true;
  }

  if (fcopycode == 98 || fcopycode == 99) {
    NotifyErrorSound();
    Report(LastErrorMsg, true, 0);
    RecordCode(E, fcopycode);
    // The kind of the failure is the number the copier kept beside its
    // message, never words of the message, which may name the file.
    const int64_t Behind = C ? C->OurLastErrorNumber : 0;
    // Lowers the largest size worth trying to one byte below this file, and never raises it: after
    // failures at 1000 and then 400 bytes the limit goes from 999 to 399, and a failure at 2000
    // leaves it at 399. A value of 0 stands for no limit yet.
    if (Behind == ERROR_DISK_FULL && !E.IsRealFolderForAction(LeftToRight)) {
      if (C && (C->MaxSizeToTry == 0 || C->MaxSizeToTry > C->TheOriginalCurrentFileSize - 1))
        C->MaxSizeToTry = C->TheOriginalCurrentFileSize - 1;
      InsufficientSpace = true;
    }
    if (Behind == ERROR_FILE_NOT_FOUND || Behind == ERROR_PATH_NOT_FOUND)
      ++R.FilesThatNoLongerExist;
    // A file held by another program is listed as an access problem and keeps its CopyMode. Any
    // other cause behind 98 or 99 marks the entry as failed.
    if (Behind == ERROR_SHARING_VIOLATION || Behind == ERROR_LOCK_VIOLATION) {
      ++R.FilesForVolumeShadowing;
      OpenAccessProblems(!SuppressReadErrors);
      ++R.FilesWithAccessProblems;
      ProblemLines(LastErrorMsg);
    } else {
      MarkFailed(E);
    }
    return true;
  }

  if (fcopycode == 101) {
    // Once the run is known to lack space, each further file gets only a log line, without sound
    // or report. It is marked as failed either way.
    if (!IncompleteDiskFull) {
      NotifyErrorSound();
      Report(u"Ziel voll, geschützt, oder Zieldatei ist geöffnet", true, 0);
      LogLine(u"Ziel voll, geschützt, oder Zieldatei ist geöffnet: " + RelName() + u"  -  " +
              LastErrorText());
    } else {
      LogLine(u"FEHLER: " + RelName() + u"  -  " + LastErrorText());
    }
    MarkFailed(E);
    RecordCode(E, fcopycode);
    return true;
  }

  // Concerns the folder in MoveFrom, not the entry, so the entry is neither marked nor given a
  // code.
  if (fcopycode == -32) {
    NotifyErrorSound();
    OpenAccessProblems(true);
    ++R.FilesWithAccessProblems;
    const UnicodeString T = u"Ordner kann nicht verschoben bzw. umbenannt werden: " + MoveFrom;
    MemoLinesAdd(T);
    if (errorlist) errorlist->Add(T);
    return true;
  }

  // Linux fact: a denied access is the file's permissions, never another
  // program holding the file (that is 32 or 33), so waiting for another
  // pass cannot help: unless the profile ignores such files, it is an
  // error at once.
  const bool PermanentlyDenied = fcopycode == ERROR_ACCESS_DENIED && !IgnoreAccessDeniedFiles;
  // A move onto a taken name is no access problem either: waiting for the
  // next pass frees nothing.
  const bool TakenMoveTarget = fcopycode == ERROR_ALREADY_EXISTS && (M == cmMove || M == cmRename);
  // Entries that pass this test are not marked as failed. Code 5 without IgnoreAccessDeniedFiles,
  // a taken move target and an error at the destination go on to the general branch below, which
  // does mark them.
  if (IsAccessProblemCode(fcopycode) && !PermanentlyDenied && !TakenMoveTarget &&
      !(C && C->DstError)) {
    const bool Quiet = IgnoreAccessDeniedFiles || SuppressReadErrors;
    if (!Quiet) NotifyErrorSound();
    OpenAccessProblems(!Quiet);
    if (IsExclusiveAccessCode(fcopycode)) {
      GotExclusiveAccessProblems = true;
      if (!Quiet) NotifyShowDatabaseModeOffButton(DatabaseSafe);
    }
    if (IsShadowCopyCode(fcopycode) && (CopyModeTowardsRight(M) || CopyModeTowardsLeft(M)) && C &&
        C->ErrorWas == ewSource)
      ++R.FilesForVolumeShadowing;
    const bool Ignored = IgnoreAccessDeniedFiles && IsIgnorableAccessCode(fcopycode);
    if (!Ignored) {
      const UnicodeString Detail =
          IntToStr(fcopycode) + u":" + ErrorMessageText(uint64_t(fcopycode));
      ProblemLines(Detail);
      try {
        // A move or a rename with a partner names the side where the file exists; a deletion names
        // each side that has it.
        if (M == cmMove || (M == cmRename && E.GetHasMovePartner()))
          ProblemLine(!E.GetExistsLeft(), Detail);
        if (M == cmDelete) {
          if (E.GetExistsRight()) ProblemLine(true, Detail);
          if (E.GetExistsLeft()) ProblemLine(false, Detail);
        }
      } catch (const std::exception&) {
        LogLine(u"\nWay too many errors.\n");
        // Only an attended run on the main thread is ended by the exception. Other threads and
        // unattended runs log the line and carry on.
        if (IsMainThread && !RunningUnattended) {
          GlobalWarning(u"Too many errors");
          throw ERunException(u"Too many errors");
        }
      }
    }
    MightProcessMessages();
    // An ignored file lowers the plan, except that with SuppressReadErrors on only code 11 does
    // so; ignored codes 5, 32 and 33 then raise the counter of access problems instead. Code 11
    // never raises it here.
    if (Ignored && (!SuppressReadErrors || fcopycode == 11))
      LowerCountsToCopy();
    else if (fcopycode != 11)
      ++R.FilesWithAccessProblems;
    return true;
  }

  // Every other code.
  NotifyErrorSound();
  // An entry that already failed is not reported a second time, though its mark and code are still
  // renewed below.
  if (E.CopyMode != cmUnsuccessful) {
    if (fcopycode == 218) {
      const TProblemKinds Kind = C ? C->LastProblemKind : LastProblemKind;
      UnicodeString Text;
      // A refused zero-byte file has the same text in attended runs, since no user was asked.
      // Every other refusal in an attended run means that the user said no.
      if (RunningUnattended || Kind == pkZeroBytesFile) {
        const UnicodeString Tab =
            u"fehlt im Profil auf dem Registerblatt Sicherheit->Unbeaufsichtigt";
        // The tab is of a window this program does not have: the setting
        // and the command that allows it go beside.
        auto Allow = [&](const char16_t* Setting) {
          return UnicodeString(u"; setting ") + Setting + u" allows it: " +
                 AllowingCommand(UnicodeString(Setting) + u"=Yes");
        };
        switch (Kind) {
        case pkReadOnly:
          Text = u"Der Haken für die Erlaubnis, schreibgeschützte Dateien zu überschreiben, " +
                 Tab + Allow(u"UAReplRO");
          break;
        case pkLarger:
          Text = u"Der Haken für die Erlaubnis, größere Dateien mit kleineren zu überschreiben, " +
                 Tab + Allow(u"UAReplLrg");
          break;
        case pkNewer:
          Text = u"Der Haken für die Erlaubnis, neuere Dateien mit älteren zu überschreiben, " +
                 Tab + Allow(u"UAReplNwr");
          break;
        case pkDeletion:
          Text = u"Der Haken für die Erlaubnis, Dateien zu löschen, " + Tab + Allow(u"UADel");
          break;
        case pkZeroBytesFile:
          Text = u"Wird nicht durch eine 0-Byte-Datei ersetzt";
          break;
        default:
          Text = u"Ein Haken " + Tab;
          break;
        }
      } else {
        Text = u"Bestätigung vom Benutzer verweigert";
      }
      Report(Text, false, 0);
      R.EnterChanging();
      ++R.ConfirmationsMissing;
      R.LeaveChanging();
    } else {
      Report(u"Fehler " + IntToStr(fcopycode) + u":" + ErrorMessageText(uint64_t(fcopycode)), true,
             fcopycode);
    }
  }
  MightProcessMessages();
  MarkFailed(E);
  RecordCode(E, fcopycode);
  return true;
}

// ---------------------------------------------------------------------------
// Error count

int32_t tSyncProfileRun::FailedFileCount() const {
  // The lists and the two counters may hold the same failures, so the largest figure is taken, not
  // the sum: 3 listed, 5 counted and 2 writing errors give 5. The sums are 64-bit and cut to
  // INT32_MAX at the end.
  int64_t Listed = 0;
  if (errorlist) Listed += errorlist->GetCount();
  if (permerrorlist) Listed += permerrorlist->GetCount();
  {
    // Pairs whose comparison could not be made were not synchronised.
    const std::lock_guard<std::mutex> Lock(UncomparedMutex);
    Listed += int64_t(Uncompared.size());
    Listed += int64_t(NamesPassedOver.size());
    Listed += int64_t(NamesRefused.size());
  }
  const int64_t Counted = SR ? SR->FilesWithErrors.load() : 0;
  const int64_t N = std::max({Listed, Counted, int64_t(FileWritingErrors.load())});
  return int32_t(std::min<int64_t>(N, INT32_MAX));
}

// An error that left no file in any list or counter still yields 1, so that 0 is returned only
// when ErrorHasOccurred denies one too.
int32_t tSyncProfileRun::ErrorCount() {
  const int32_t N = FailedFileCount();
  return N == 0 && ErrorHasOccurred() ? 1 : N;
}

// ---------------------------------------------------------------------------
// Error limit

void tSyncProfileRun::CheckIfError(TFileListEntry* ThisPF, TFileCopyClass* TheFileCopier) {
  Checkpoint("CopMain7");
  const int64_t K = TheFileCopier ? TheFileCopier->ResultCode.load() : 0;
  if (K == 0) return;
  // A copy broken off because the run was asked to stop failed no file: it
  // was not done, and the run's result says it was cancelled.
  if (K == ResultCancelled && StopWasAsked) return;
  tSyncResults& R = *SR;
  // Ignored codes do not raise the counter or replace LastErrorMsg, but the limit below is still
  // tested with the count reached so far.
  const bool Ignored = (IgnoreAccessDeniedFiles && (K == 5 || K == 32 || K == 33 || K == 11)) ||
                       (IgnoreMissingFiles && (K == 2 || K == 3));
  // No room at the destination: the run stays incomplete for lack of
  // space, as when the free-space check before a copy finds too little.
  if (K == ERROR_DISK_FULL) IncompleteDiskFull = true;
  if (!Ignored) {
    ++R.FilesWithErrors;
    if (K > 255 || !HasNoSystemText(K)) {
      UnicodeString T = ErrorMessageText(uint64_t(K));
      // Trailing line breaks are cut because the file name is appended in brackets on the same
      // line.
      while (!T.empty() && (T.back() == u'\n' || T.back() == u'\r'))
        T.pop_back();
      LastErrorMsg = T;
      if (!T.empty())
        NotifyCopyingErrorMsg(LastErrorMsg + u" (" + (ThisPF ? ThisPF->GetName(false) : u"") +
                              u")");
    }
  }
  if (K == 98 || K == 99) NotifyCopyingErrorMsg(LastErrorMsg);
  const int32_t Count = R.FilesWithErrors.load();
  if (!SuppressReadErrors && Count > 0)
    NotifyErrorsText(u"Fehler bei " + IntToStr(int64_t(Count)) + u" Dateien");
  FilesWithErrorsDisplayed = Count;
  // The limit itself is still allowed: with 10, the eleventh error ends the run. Code 55 ends it
  // at once, whatever the count.
  if (Count > EnquireMaxFileErrors() || K == 55) {
    Failed = true;
    MemoLinesAdd(u"Abbruch - zu viele Fehler");
    if (errorlist) errorlist->Add(u"Abbruch - zu viele Fehler");
    AbortedTooManyErrors = true;
    LogLine(u"Abbruch - zu viele Fehler, Letzte Meldung: " + IntToStr(K) + u", " +
            ErrorMessageText(uint64_t(K)));
    // Keeps the first code that broke the run off; later failures of other copiers do not replace
    // it.
    if (BrokenOffCode == 0) BrokenOffCode = K;
    if (K == 55) AbandonRemoteWork();
  }
}

// Tells the run's own traversers and those of each copier to give up. The lock guards the walk
// through Copiers, whose empty slots are skipped.
void tSyncProfileRun::AbandonRemoteWork() {
  if (LeftisFTP) LeftTraverser.NotifyAborting();
  if (RightIsFTP) RightTraverser.NotifyAborting();
  TCriticalSectionLock Lock(CopiersCritSect.get());
  for (auto& C : Copiers) {
    if (!C) continue;
    C->PrivateLeftTraverser.NotifyAborting();
    C->PrivateRightTraverser.NotifyAborting();
  }
}

// ---------------------------------------------------------------------------
// Network disconnection

TcfdResult tSyncProfileRun::CheckForDisconnection(int64_t AnErrorCode) {
  Checkpoint("Disconnection");
  const TcfdResult A = IsNetworkOrDeviceError(uint64_t(AnErrorCode)) ? cfdRetry : cfdOK;
  // The atomic increment gives each thread its own number, so only the one that gets 1 checks. A
  // second thread gets 2, takes its count back and waits for the counter to reach 0.
  const int32_t Now1 = ++InCheckForDisconnection;
  if (Now1 >= 2) {
    // Another thread checks: take over its verdict.
    --InCheckForDisconnection;
    // 3600 rounds of 100 ms are at least six minutes, against about five minutes of pauses in the
    // checking thread, so a waiter normally outlasts the check.
    for (int Round = 0; Round < 3600; ++Round) {
      Sleep(100);
      if (InCheckForDisconnection.load() == 0)
        return LastCheckForDisconnectionFailed.load() ? cfdAbort : A;
      if (IsMainThread) Application()->ProcessMessages();
      if (DoEnquireAborting(true, true)) return cfdAbort;
    }
    return cfdAbort;
  }
  // Lowers the counter on each way out, exceptions included. The destructor runs after the verdict
  // has been stored, so a waiter that sees 0 reads the new verdict.
  struct TLower {
    std::atomic<int32_t>& N;
    ~TLower() { --N; }
  } Lower{InCheckForDisconnection};
  auto Stamp = [] { return DateTimeToStr(Now()); };
  for (int I = 0;;) {
    // Cleared so that the error read below comes from these two tests and not from an earlier
    // call.
    SetLastError(0);
    const bool LeftOK = LeftisFTP || DirectoryExistsLong(ThisLeftPath);
    // The right folder is tested only if the left one answered; otherwise a second call could
    // overwrite the error of the first. An FTP side counts as reachable without a test.
    const bool RightOK = LeftOK && (RightIsFTP || DirectoryExistsLong(ThisRightPath));
    const uint32_t Err = GetLastError();
    if (LeftOK && RightOK) {
      if (I > 0) LogLine(Stamp() + u": Network seems to be connected again, continuing.");
      // A check that succeeds ends the earlier failure for later waiters.
      LastCheckForDisconnectionFailed = false;
      return A;
    }
    // An error that does not point to the network or a device ends the wait at once, since waiting
    // would not bring the folder back.
    if (!IsNetworkOrDeviceError(Err)) break;
    ++I;
    if (I == 1)
      LogLine(Stamp() + u": Waiting for up to five minutes after a possible network "
                        u"connection error.");
    // A round pauses 100 ms, so the text changes about every five seconds: at I = 50 it shows 5s.
    // Only the main thread displays it.
    if (I % 50 == 0) {
      ProcessingFileMessage =
          u"Waiting for network reconnection (" + IntToStr(int64_t(I / 10)) + u"s)";
      if (IsMainThread) SetProcessingFileMessage();
    }
    if (I >= 3000) break;
    Sleep(100);
    if (IsMainThread) Application()->ProcessMessages();
    if (DoEnquireAborting(true, true)) break;
  }
  LastCheckForDisconnectionFailed = true;
  LogLine(Stamp() + u": Error accessing the folders, not waiting any longer.");
  return cfdAbort;
}
