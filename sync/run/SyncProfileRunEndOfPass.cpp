// The database of file states after the pass: one record per entry, the
// folders the run created, and the closing with its report line.
#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVExceptionReport.h"
#include "QVGlobal.h"
#include "QVUtils.h"
#include "QVWideStrings.h"
#include "SyncDatabase.h"
#include "SyncDatabaseForget.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileRunClass.h"
#include "SyncProfileRunFileActions.h"
#include "UserIO.h"
#include "WinErrors.h"

void tSyncProfileRun::NoteDatabaseFailure(const std::exception& E, const char16_t* Where) {
  ++DatabaseUpdatesFailed;
  const Exception* QE = dynamic_cast<const Exception*>(&E);
  const UnicodeString Class = QE ? QE->ClassName() : UnicodeString(u"std::exception");
  const UnicodeString Msg = QE ? QE->Message() : UTF8DecodeLenient(E.what());
  ThreadLogLine(u"Database Exception " + Class + u": " + Msg + u" (" + Where + u")");
}

void tSyncProfileRun::NoteDatabaseNotStored(const UnicodeString& Why) {
  // The sides were changed, the history of the change is lost: a failed run.
  DatabaseNotStored = true;
  const UnicodeString Say = u"The database of file states could not be stored: " + Why +
                            u"; the next run has no history of this one.";
  ThreadLogLine(u"\n" + Say);
  ConsoleError(u"[" + Name + u"]: " + Say);
  if (LastRunReportSet) LastRunReport += u", FEHLER beim Speichern der Referenzdatenbank";
}

void tSyncProfileRun::UpdateTheDatabaseForThisItem(TFileListEntry* thePF, int32_t Num) {
  if (!Database || !thePF) return;
  const uint64_t Start = GetTickCount64();
  // Found current by the scan, and nothing was done with it since: only
  // its folder's gone records may be left to forget.
  if ((thePF->ItemFlags & ifRecordCurrent) && thePF->CopyMode == cmNot &&
      thePF->PlannedCopyMode == cmNot && thePF->LastAction == cmNot &&
      !(CacheDestination && LeftToRight != RightToLeft)) {
    // Good for this pass alone: a list kept for another pass is compared
    // again.
    thePF->ItemFlags &= ~ifRecordCurrent;
    if (GoneRecords && GoneRecords->Database() == Database.get()) {
      TDBLock Hold(*Database, "UpdateTheDatabaseForThisItem");
      try {
        GoneRecords->BeforeRecordOf(*thePF);
      } catch (const std::exception& Ex) {
        LogLine(u"Database records of items gone from both sides not removed: " +
                UTF8Decode(AnsiString(Ex.what())));
      }
    }
    ++NotifCounterCheck;
    DBUpdateTicks += static_cast<int64_t>(GetTickCount64() - Start);
    return;
  }
  UnicodeString Path;
  if (!PlainEntryDBPath(*thePF, Path))
    Path = NormalizeUnicodeNFC(
        CleanPathDelimsEx(thePF->GetLeftSubPath() + u"\\" + thePF->GetName(false), u'\\'));
  if (NotifCounterCheck % 5000 == 0)
    NotifyFromToDirectories(thePF->GetLeftSubPath(), UnicodeString());
  Database->Enter("UpdateTheDatabaseForThisItem");
  if (GoneRecords && GoneRecords->Database() == Database.get()) try {
      GoneRecords->BeforeRecordOf(*thePF);
    } catch (const std::exception& Ex) {
      // The folder's records stay as they were: the next run decides as before.
      LogLine(u"Database records of items gone from both sides not removed: " +
              UTF8Decode(AnsiString(Ex.what())));
    }
  int64_t Idx = 0;
  try {
    Idx = Database->FindRecord(Path, true, false, false, false);
    if (Idx > 0) {
      if (!(thePF->CopyMode == cmNot && thePF->PlannedCopyMode == cmDelete)) {
        try {
          const bool Preserve = thePF->CopyMode == cmMove || thePF->CopyMode == cmRename ||
                                thePF->LastAction == cmMove || thePF->LastAction == cmRename;
          // A current record is no failure; one that cannot be read or
          // rewritten is.
          using U = tSyncDatabase::TRecordUpdate;
          const U Outcome =
              Database->UpdateRecordIfChanged(*thePF, Idx, Preserve, false, false, false);
          if (Outcome == U::Unreadable || Outcome == U::NotWritten)
            throw DatabaseCouldNotAddException(u"Could not update the database record of " +
                                               PathForDisplay(Path));
        } catch (const std::exception& E) {
          NoteDatabaseFailure(E, u"UpdateRecordAsNeeded");
        }
      }
      if (NotifCounterCheck % 5000 == 0 && EntryCount > 0)
        NotifyProcessingFile(u"Überprüfung von Datenbankeintrag Nr. " + IntToStr(Num) + u" von " +
                                 IntToStr(EntryCount.load()) + u" (" +
                                 Trim(FloatToStrFixed(Num * 100.0 / EntryCount, 1, 1)) + u"%)",
                             nullptr, false, false, true, true, false);
    } else {
      try {
        Idx = Database->AddRecord(*thePF, false, true, rtAny, true, false);
        if (Idx < 1)
          throw DatabaseCouldNotAddException(u"Could not add to database (1): " +
                                             StripLoginFromPath(Path, true));
      } catch (const std::exception& E) {
        NoteDatabaseFailure(E, u"AddRecord");
      }
      ++NotifCounterAdd;
      if (NotifCounterAdd % 1000 == 0 && EntryCount > 0)
        NotifyProcessingFile(u"Hinzufügen zur Datenbank, Datei Nr. " + IntToStr(Num) + u" von " +
                                 IntToStr(EntryCount.load()) + u" (" +
                                 Trim(FloatToStrFixed(Num * 100.0 / EntryCount, 1, 1)) + u"%)",
                             nullptr, true, true, true, true, false);
    }
  } catch (const std::exception& E) {
    // A failed lookup: the record is not known to be current.
    NoteDatabaseFailure(E, u"FindRecord");
  }
  try {
    if (Idx > 0) Database->UnlockListUsage(Idx, u"UpdateTheDatabaseForThisItem");
    // A destination folder whose complete listing held nothing.
    const bool DestRight = LeftToRight;
    const TFileListEntryList* L = thePF->GetContainedFiles();
    if (CacheDestination && LeftToRight != RightToLeft &&
        (DestRight ? thePF->GetIsFolderRight() : thePF->GetIsFolderLeft()) && (!L || L->empty()) &&
        (thePF->ItemFlags & ifListedBothSides))
      Database->MarkFolderReadability(
          Path, u"confirmed empty", DestRight ? Database->RightVolIdx : Database->LeftVolIdx, true);
  } catch (const std::exception& E) {
    NoteDatabaseFailure(E, u"MarkFolderReadability");
  }
  Database->Leave();
  ++NotifCounterCheck;
  DBUpdateTicks += static_cast<int64_t>(GetTickCount64() - Start);
}

void tSyncProfileRun::DoRememberCreatedFolders() {
  if (!Database || !CreatedFolders) return;
  auto Prep = [](UnicodeString B) {
    B = UpperCaseUnlessCaseSensitive(B);
    if (B.empty() || B.back() != u'/') B += u'/';
    return B;
  };
  const UnicodeString L = Prep(RealLeftPath), R = Prep(RealRightPath);
  for (int32_t i = 0; i < CreatedFolders->Count(); ++i) {
    const UnicodeString Line = Trim(CreatedFolders->Strings(i));
    if (Line.empty()) continue;
    const UnicodeString Cmp = UpperCaseUnlessCaseSensitive(Line);
    UnicodeString Rel;
    if (Cmp.compare(0, L.size(), L) == 0)
      Rel = Trim(Line.substr(L.size() - 1));
    else if (Cmp.compare(0, R.size(), R) == 0)
      Rel = Trim(Line.substr(R.size() - 1));
    else
      continue;
    if (Rel.empty()) continue;
    try {
      Database->UpdateForFolderExistence(ReplaceAll(Rel, u"/", u"\\"), false);
    } catch (const std::exception& E) {
      NoteDatabaseFailure(E, u"UpdateForFolderExistence");
    }
  }
}

void tSyncProfileRun::CloseTheDatabase() {
  ForgetFileChildCounts();
  if (Database && (EnquireStoreProfileOnRemovableDrives() || Database->Open)) {
    UnicodeString Stats;
    try {
      Stats = Database->StatisticsString();
    } catch (const std::exception&) {
    }
    if (StartedAt == 0) StartedAt = LastRun;
    const int32_t Failures = DatabaseUpdatesFailed.load();
    // A pass whose updates failed left records behind the files: the next
    // run must not trust the database as complete.
    const bool Incomplete = UserHasClickedSkipOrAbort || SaveDatabaseAsOutdated || Failures > 0;
    bool Saved = false;
    UnicodeString Why;
    try {
      Saved = Database->CloseDatabase(Incomplete, !RunningUnattended, StartedAt);
    } catch (const std::exception& E) {
      Saved = false;
      ++DatabaseUpdatesFailed;
      const Exception* QE = dynamic_cast<const Exception*>(&E);
      const UnicodeString Msg = QE ? QE->Message() : UTF8DecodeLenient(E.what());
      Why = OneLineReason(Msg);
      if (!Msg.empty() && !RunningUnattended) GlobalWarningNoLog(u"Error closing DB: " + Msg);
      if (!dynamic_cast<const SoftException*>(&E)) {
        ExceptionReport = ExceptionReportText(E, u"DBClose");
        ThreadLogLine(ExceptionReport);
      }
    }
    const UnicodeString Name = Database->dbfilename;
    if (Saved && Failures > 0)
      ThreadLogLine(u"\n" + IntToStr(Failures) +
                    u" database updates failed in this run: the database is saved as outdated");
    if (Saved) {
      ThreadLogLine(u"\nReferenzdatenbank gespeichert als " + Name + u" (" + Stats + u")");
    } else {
      const UnicodeString Err = Why.empty() ? WinErrorText(GetLastError()) : Why;
      ThreadLogLine(u"\nFEHLER beim Speichern der Referenzdatenbank " + Name + u"\n (Error: " +
                    Err + u")");
      if (!RunningUnattended)
        GlobalWarning(u"FEHLER beim Speichern der Referenzdatenbank\n" + Name + u"\nError: " + Err);
    }
    if (!Why.empty()) NoteDatabaseNotStored(Why);
  }
  if (ThisPartIsComplete && !ContinuousSync) {
    for (tSyncDatabase* DB : {StorageDB1.get(), StorageDB2.get()}) {
      if (!DB) continue;
      try {
        ThreadLogLine(u"Closing database " + DB->dbfilename + u" (" + DB->StatisticsString() +
                      u")");
        DB->CloseDatabase(false, !RunningUnattended, StartedAt);
      } catch (const std::exception& E) {
        NoteDatabaseFailure(E, u"CloseDatabase");
      }
    }
  }
}
