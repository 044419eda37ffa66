/*
 * Collects what a profile run did in counters and words it as German text, either as one summary
 * line or as a list of statistics. Clear starts a pass, outside code raises the counters, and Add
 * folds one set into another. Assign builds on ZeroCounters followed by Add and then copies what
 * Add does not carry over. AsText falls back on GetResultReportString when it has nothing to list,
 * and neither text changes the set.
 */
#include "SyncResults.h"

#include <algorithm>

#include "QVAnsiStringUtils.h"
#include "SyncFileStuffTexts.h"
#include "SyncProfileEvents.h"

// Each thread has its own count, so Clear resets and AsText prints only that of the thread calling
// them.
thread_local int32_t FTPRestartAttempts = 0;

namespace {

// Start value of the two fields that hold a minimum, SecsFastestFile and BytesPSSlowestFile.
// AsText takes a value not below it as "nothing measured", so it must equal their initial values
// in the header.
constexpr double NotTimed = 2147483647.0;

// Every 32-bit sum in Add goes through here: 2147483647 + 1 raises instead of turning negative.
void Add32(int32_t& To, int32_t Value) {
  if (__builtin_add_overflow(To, Value, &To)) throw EIntOverflow(u"Integer overflow");
}

// Works on a copy, so To keeps its old value when the sum overflows. The load and the store are
// separate steps; a change another thread made between them would be lost, hence no copier may run
// meanwhile.
void Add32(std::atomic<int32_t>& To, int32_t Value) {
  int32_t V = To;
  Add32(V, Value);
  To = V;
}

UnicodeString N(int64_t X) {
  return IntToStr(X);
}
UnicodeString Size(int64_t X) {
  return FormatByteSize(X, u"");
}
// Formats the transfer rates as well as the seconds.
UnicodeString Sec(double X) {
  return FloatToStrFixed(X, 0, 1);
}

} // namespace

tSyncResults::tSyncResults(const bool& AnIgnoreDeletionErrors)
    : IgnoreDeletionErrors(AnIgnoreDeletionErrors) {
  // Through Clear this also zeroes the restart count of the thread that creates the object.
  Clear(0, 0, 0, 0, 0);
}

// Needs a matching LeaveChanging on the same thread; TResultsChanging pairs the two even when an
// exception leaves the block.
void tSyncResults::EnterChanging() {
  EnterCriticalSectionTimed(CritSec, UnicodeString());
}

void tSyncResults::LeaveChanging() {
  CritSec.Leave();
}

// The loops go by type, since the pointers in one list must share it. A new counter belongs in the
// list of its type and in Add as well; if it were missing here, Assign would add O's value to the
// old one.
void tSyncResults::ZeroCounters() {
  for (int32_t* C : {&FilesDeletedL, &FilesDeletedR, &OlderVersionsDeletedR, &SecurityCopied,
                     &FoldersCreatedL, &FoldersCreatedR, &FoldersRemovedL, &FoldersRemovedR,
                     &FilesRenamedL, &FilesRenamedR, &FoldersRenamedL, &FoldersRenamedR})
    *C = 0;
  for (std::atomic<int32_t>* C :
       {&FilesCopiedL2R, &FilesCopiedR2L, &FilesReplacedL, &FilesReplacedR, &FilesMovedL,
        &FilesMovedR, &FilesWithErrors, &FilesWithAccessProblems, &FilesThatNoLongerExist,
        &FilesForVolumeShadowing, &ConfirmationsMissing, &Conflicts})
    *C = 0;
  for (int64_t* C : {&TotalBytesToCopy, &TotalBytesActuallyCopied, &TotalFilesCounted,
                     &TotalBytesCopiedInPartialUpdating, &TotalBytesCopiedInPartialUpdatingL2R,
                     &TotalBytesCopiedInPartialUpdatingR2L, &TotalBytesSkippedInPartialUpdating,
                     &TotalBytesSkippedInPartialUpdatingL2R, &TotalBytesSkippedInPartialUpdatingR2L,
                     &L2RBytesNotSpeedLimitedAccum, &R2LBytesNotSpeedLimitedAccum})
    *C = 0;
  for (std::atomic<int64_t>* C :
       {&BytesCopiedL2R, &BytesCopiedR2L, &CompressedBytesCopiedL2R, &CompressedBytesCopiedR2L,
        &BytesDeletedL, &BytesDeletedR, &BytesMovedL, &BytesMovedR, &TotalSkippedViaResume})
    *C = 0;
  // Time and rate run in opposite directions: the fastest file has the smallest time but the
  // largest rate. So minima start at NotTimed and maxima at 0, and the first measurement can
  // replace either.
  TotalSecsUsed = SecsSlowestFile = BytesPSFastestFile = 0;
  SecsFastestFile = BytesPSSlowestFile = NotTimed;
}

// Sets the plan for a new pass. The flags keep their values, so a path failure noted earlier still
// shows in the later report.
void tSyncResults::Clear(int32_t _LeftFileCountToCopy, int32_t _RightFileCountToCopy,
                         int32_t _CopyOnly, int32_t _LeftFileCountToDelete,
                         int32_t _RightFileCountToDelete) {
  ZeroCounters();
  LeftFileCountToCopy = _LeftFileCountToCopy;
  RightFileCountToCopy = _RightFileCountToCopy;
  CopyOnly = _CopyOnly;
  LeftFileCountToDelete = _LeftFileCountToDelete;
  RightFileCountToDelete = _RightFileCountToDelete;
  FTPRestartAttempts = 0;
}

void tSyncResults::Assign(const tSyncResults& O) {
  // Without this, ZeroCounters would wipe the source before it is read.
  if (&O == this) return;
  ZeroCounters();
  // ZeroCounters leaves the planned counts alone, but the sum below needs them at zero too.
  LeftFileCountToCopy = RightFileCountToCopy = CopyOnly = 0;
  LeftFileCountToDelete = RightFileCountToDelete = 0;
  // Into zeros, a sum is a copy.
  Add(O, false, true);
  // Add does not touch times, rates and the two accumulators, so they are copied here.
  SecsFastestFile = O.SecsFastestFile;
  SecsSlowestFile = O.SecsSlowestFile;
  TotalSecsUsed = O.TotalSecsUsed;
  BytesPSFastestFile = O.BytesPSFastestFile;
  BytesPSSlowestFile = O.BytesPSSlowestFile;
  L2RBytesNotSpeedLimitedAccum = O.L2RBytesNotSpeedLimitedAccum;
  R2LBytesNotSpeedLimitedAccum = O.R2LBytesNotSpeedLimitedAccum;
  // Add only ORs the flags, so one already set here would survive it; plain assignment also takes
  // over a false.
  FailedPaths = O.FailedPaths;
  DatabaseRebuilt = O.DatabaseRebuilt;
  ErrorsCreatingPackage = O.ErrorsCreatingPackage.load();
  ErrorsCopyingPackage = O.ErrorsCopyingPackage.load();
  AbortedDueToTimeWindow = O.AbortedDueToTimeWindow;
}

void tSyncResults::Add(const tSyncResults& O, bool IsRetry, bool CanAddConflicts) {
  // The copies must be summed before the merge below, which expects them to include O's.
  Add32(FilesCopiedL2R, O.FilesCopiedL2R);
  Add32(FilesCopiedR2L, O.FilesCopiedR2L);
  if (IsRetry) {
    // Copies already hold O's copies; deletions do not hold O's yet.
    auto Merge = [](int32_t Planned, int32_t OPlanned, int32_t Done, int32_t ODone,
                    int32_t MergedDone) {
      // The plan never drops below what either attempt planned or what is done. With 10 planned
      // and 7 copied, a retry that copies 2 of its 3 gives max(10, 3, 9) = 10, so the report says
      // 9 of 10.
      Planned = std::max({Planned, OPlanned, Done});
      // A retry that finished its own plan completes the whole job, so the plan becomes the number
      // done: 7 copied before plus 3 of 3 now gives 10 of 10. This also holds for a retry that
      // planned nothing.
      return OPlanned == ODone ? MergedDone : Planned;
    };
    RightFileCountToCopy = Merge(RightFileCountToCopy, O.RightFileCountToCopy, FilesCopiedR2L,
                                 O.FilesCopiedR2L, FilesCopiedR2L);
    LeftFileCountToCopy = Merge(LeftFileCountToCopy, O.LeftFileCountToCopy, FilesCopiedL2R,
                                O.FilesCopiedL2R, FilesCopiedL2R);
    // Sums in locals, because the deletion counters themselves are raised further down; raising
    // them here as well would count O twice.
    int32_t MergedR = FilesDeletedR, MergedL = FilesDeletedL;
    Add32(MergedR, O.FilesDeletedR);
    Add32(MergedL, O.FilesDeletedL);
    RightFileCountToDelete = Merge(RightFileCountToDelete, O.RightFileCountToDelete, FilesDeletedR,
                                   O.FilesDeletedR, MergedR);
    LeftFileCountToDelete = Merge(LeftFileCountToDelete, O.LeftFileCountToDelete, FilesDeletedL,
                                  O.FilesDeletedL, MergedL);
  } else {
    Add32(RightFileCountToCopy, O.RightFileCountToCopy);
    Add32(LeftFileCountToCopy, O.LeftFileCountToCopy);
    Add32(RightFileCountToDelete, O.RightFileCountToDelete);
    Add32(LeftFileCountToDelete, O.LeftFileCountToDelete);
  }
  Add32(FilesReplacedL, O.FilesReplacedL);
  Add32(FilesReplacedR, O.FilesReplacedR);
  Add32(FilesMovedL, O.FilesMovedL);
  Add32(FilesMovedR, O.FilesMovedR);
  Add32(FilesDeletedL, O.FilesDeletedL);
  Add32(FilesDeletedR, O.FilesDeletedR);
  Add32(OlderVersionsDeletedR, O.OlderVersionsDeletedR);
  Add32(FoldersCreatedL, O.FoldersCreatedL);
  Add32(FoldersCreatedR, O.FoldersCreatedR);
  Add32(FoldersRemovedL, O.FoldersRemovedL);
  Add32(FoldersRemovedR, O.FoldersRemovedR);
  Add32(FilesRenamedL, O.FilesRenamedL);
  Add32(FilesRenamedR, O.FilesRenamedR);
  Add32(SecurityCopied, O.SecurityCopied);
  TotalBytesToCopy += O.TotalBytesToCopy;
  BytesCopiedL2R += O.BytesCopiedL2R;
  BytesCopiedR2L += O.BytesCopiedR2L;
  CompressedBytesCopiedL2R += O.CompressedBytesCopiedL2R;
  CompressedBytesCopiedR2L += O.CompressedBytesCopiedR2L;
  BytesDeletedL += O.BytesDeletedL;
  BytesDeletedR += O.BytesDeletedR;
  BytesMovedL += O.BytesMovedL;
  BytesMovedR += O.BytesMovedR;
  Add32(FoldersRenamedL, O.FoldersRenamedL);
  Add32(FoldersRenamedR, O.FoldersRenamedR);
  Add32(FilesWithErrors, O.FilesWithErrors);
  Add32(FilesWithAccessProblems, O.FilesWithAccessProblems);
  Add32(FilesThatNoLongerExist, O.FilesThatNoLongerExist);
  Add32(FilesForVolumeShadowing, O.FilesForVolumeShadowing);
  TotalBytesActuallyCopied += O.TotalBytesActuallyCopied;
  TotalFilesCounted += O.TotalFilesCounted;
  TotalBytesCopiedInPartialUpdating += O.TotalBytesCopiedInPartialUpdating;
  TotalBytesCopiedInPartialUpdatingL2R += O.TotalBytesCopiedInPartialUpdatingL2R;
  TotalBytesCopiedInPartialUpdatingR2L += O.TotalBytesCopiedInPartialUpdatingR2L;
  TotalBytesSkippedInPartialUpdating += O.TotalBytesSkippedInPartialUpdating;
  TotalBytesSkippedInPartialUpdatingL2R += O.TotalBytesSkippedInPartialUpdatingL2R;
  TotalBytesSkippedInPartialUpdatingR2L += O.TotalBytesSkippedInPartialUpdatingR2L;
  TotalSkippedViaResume += O.TotalSkippedViaResume;
  // Without CanAddConflicts the larger count stands: 3 and 2 stay 3 instead of becoming 5.
  if (CanAddConflicts)
    Add32(Conflicts, O.Conflicts);
  else
    Conflicts = std::max(Conflicts.load(), O.Conflicts.load());
  Add32(ConfirmationsMissing, O.ConfirmationsMissing);
  ErrorsCreatingPackage = ErrorsCreatingPackage || O.ErrorsCreatingPackage;
  ErrorsCopyingPackage = ErrorsCopyingPackage || O.ErrorsCopyingPackage;
  AbortedDueToTimeWindow = AbortedDueToTimeWindow || O.AbortedDueToTimeWindow;
  FailedPaths = FailedPaths || O.FailedPaths;
  DatabaseRebuilt = DatabaseRebuilt || O.DatabaseRebuilt;
  // The limits add up like the copies GetResultReportString compares them with: 5 and 3 become 8.
  Add32(CopyOnly, O.CopyOnly);
}

UnicodeString tSyncResults::GetResultReportString(bool TestIntegrityOnly) const {
  // Sums in 64 bits: the line must not wrap on huge runs.
  const int64_t Copied = int64_t(FilesCopiedL2R) + FilesCopiedR2L;
  const int64_t Planned = int64_t(LeftFileCountToCopy) + RightFileCountToCopy;
  const int64_t Deleted = int64_t(FilesDeletedL) + FilesDeletedR;
  const int64_t ToDelete = int64_t(LeftFileCountToDelete) + RightFileCountToDelete;
  bool Incomplete = false;
  // Compared with L twice below. Any prefix, suffix or byte count makes L differ, and so does an
  // integrity test, whose text has another verb.
  const UnicodeString NothingCopied = u"0 kopiert";
  UnicodeString L = N(Copied) + u" " + (TestIntegrityOnly ? u"überprüft" : u"kopiert");
  if (!TestIntegrityOnly && BytesCopiedL2R + BytesCopiedR2L > 0)
    L += u" (" + Size(BytesCopiedL2R + BytesCopiedR2L) + u")";
  if (Planned > Copied && !TestIntegrityOnly) {
    // A shortfall counts as incomplete unless the time window ended or the copy limit was reached.
    // With 4 of 10 copied, a CopyOnly of 4 gives "Nur 4 ...", while 0 (no limit) or 6 marks the
    // run incomplete.
    if (AbortedDueToTimeWindow)
      L = u"Ende des Zeitfensters: " + L;
    else if (CopyOnly < 1)
      Incomplete = true;
    else if (Copied >= CopyOnly)
      L = u"Nur " + L;
    else
      Incomplete = true;
    L += u" von " + N(Planned);
  }
  if (FailedPaths) L = u"PFADE NICHT VERFÜGBAR, " + L;
  // A package error replaces the text built so far, including the path warning; the parts below
  // are still appended.
  if (ErrorsCreatingPackage && ErrorsCopyingPackage)
    L = u"Fehler beim Erstellen der ZIP-Archive im Ordner TEMP und beim Kopieren zum "
        u"Zielrechner. Vorgang vermutlich unvollständig!";
  else if (ErrorsCreatingPackage)
    L = u"Fehler beim Erstellen der ZIP-Archive im Ordner TEMP. Vorgang vermutlich "
        u"unvollständig!";
  else if (ErrorsCopyingPackage)
    L = u"Fehler beim Kopieren der ZIP-Archive zum Zielrechner. Vorgang unvollständig!";
  if (Conflicts != 0) L += u", " + N(Conflicts) + (Conflicts == 1 ? u" Konflikt" : u" Konflikte");
  if (const int64_t M = int64_t(FilesMovedL) + FilesMovedR; M != 0)
    L += u", " + N(M) + u" verschoben";
  if (const int64_t R = int64_t(FilesRenamedL) + FilesRenamedR; R != 0)
    L += u", " + N(R) + u" umbenannt";
  if (const int64_t R = int64_t(FoldersRenamedL) + FoldersRenamedR; R != 0)
    L += u", " + N(R) + u" Ordner umbenannt";
  // Planned deletions show even when none succeeded, as "0 gelöscht von 3". With
  // IgnoreDeletionErrors the shortfall is neither printed nor counted as incomplete.
  if (Deleted != 0 || ToDelete != 0) {
    L += u", " + N(Deleted) + u" gelöscht";
    if (!IgnoreDeletionErrors && Deleted < ToDelete) {
      L += u" von " + N(ToDelete);
      Incomplete = true;
    }
  }
  if (SecurityCopied != 0) L += u", " + N(SecurityCopied) + u" Berechtigungen kopiert";
  // Folder work and removed versions are mentioned only when there is nothing else to tell. Each
  // line replaces the one before: 2 folders created and 3 removed gives "3 Ordner entf.".
  if (L == NothingCopied) {
    if (const int64_t C = int64_t(FoldersCreatedL) + FoldersCreatedR; C != 0)
      L = N(C) + u" Ordner erstellt";
    if (const int64_t R = int64_t(FoldersRemovedL) + FoldersRemovedR; R != 0)
      L = N(R) + u" Ordner entf.";
    if (OlderVersionsDeletedR > 0) L = N(OlderVersionsDeletedR) + u" ältere Versionen entfernt";
  }
  if (ConfirmationsMissing > 0) L += u", Erlaubnis fehlt im Profil";
  if (FilesWithErrors > 0) L += u", Fehler bei " + N(FilesWithErrors) + u" Dateien";
  // Put in front after the other parts, so the warning leads the line whatever was built before.
  if (Incomplete) L = u"UNVOLLSTÄNDIG: " + L;
  // A rebuilt database must be reported even if nothing was copied, so it takes precedence over
  // "nothing to do".
  if (DatabaseRebuilt) {
    L += u", Datenbank beschädigt und neu aufgebaut";
  } else if (L == NothingCopied) {
    L = u"Es gab nichts zu tun.";
  }
  return L;
}

UnicodeString tSyncResults::AsText() const {
  UnicodeString T;
  auto Line = [&T](const UnicodeString& S) { T += S + u"\n"; };
  // Bytes are printed only along with a file count; the compressed size follows a slash when it is
  // not 0.
  auto Copies = [&](const char16_t* Label, int32_t Files, int64_t Bytes, int64_t Compressed) {
    if (Files == 0) return;
    UnicodeString S = UnicodeString(Label) + N(Files) + u" (" + Size(Bytes);
    if (Compressed != 0) S += u" / " + Size(Compressed);
    Line(S + u")");
  };
  auto WithBytes = [&](const char16_t* Label, int32_t Files, int64_t Bytes) {
    if (Files != 0) Line(UnicodeString(Label) + N(Files) + u" (" + Size(Bytes) + u")");
  };
  auto Count = [&](const char16_t* Label, int32_t C) {
    if (C != 0) Line(UnicodeString(Label) + N(C));
  };
  Copies(u"Links hinzugefügt: ", FilesCopiedR2L, BytesCopiedR2L, CompressedBytesCopiedR2L);
  Copies(u"Rechts hinzugefügt: ", FilesCopiedL2R, BytesCopiedL2R, CompressedBytesCopiedL2R);
  WithBytes(u"Links verschoben: ", FilesMovedL, BytesMovedL);
  WithBytes(u"Rechts verschoben: ", FilesMovedR, BytesMovedR);
  Count(u"Links umbenannte oder verschobene Ordner: ", FoldersRenamedL);
  Count(u"Rechts umbenannte oder verschobene Ordner: ", FoldersRenamedR);
  WithBytes(u"Links gelöscht: ", FilesDeletedL, BytesDeletedL);
  WithBytes(u"Rechts gelöscht: ", FilesDeletedR, BytesDeletedR);
  Count(u"Links umbenannt: ", FilesRenamedL);
  Count(u"Rechts umbenannt: ", FilesRenamedR);
  Count(u"Links erstellte Ordner: ", FoldersCreatedL);
  Count(u"Rechts erstellte Ordner: ", FoldersCreatedR);
  Count(u"Links entfernte Ordner: ", FoldersRemovedL);
  Count(u"Rechts entfernte Ordner: ", FoldersRemovedR);
  if (FilesWithErrors > 0) Line(u"Fehler bei " + N(FilesWithErrors) + u" Dateien.");
  if (FilesReplacedR > 0) Line(u"Rechts ersetzte Dateien: " + N(FilesReplacedR));
  if (FilesReplacedL > 0) Line(u"Links ersetzte Dateien:  " + N(FilesReplacedL));
  if (OlderVersionsDeletedR > 0)
    Line(u"Ältere Versionen entfernt      : " + N(OlderVersionsDeletedR));
  if (Conflicts > 0) Line(u"Konflikte bei Dateien:   " + N(Conflicts));
  if (!T.empty()) Line(u"");
  if (TotalBytesSkippedInPartialUpdating > 0 || TotalBytesCopiedInPartialUpdating > 0) {
    Line(u"Durch partielles Kopieren gesparter Transferumfang: " +
         Size(TotalBytesSkippedInPartialUpdating));
    Line(u"Verbleibender tatsächlicher Transfer              : " +
         Size(TotalBytesCopiedInPartialUpdating));
    Line(u"");
  }
  // Both must be above 0, which also keeps the division from having a zero divisor.
  if (TotalSecsUsed > 0 && TotalFilesCounted > 0)
    Line(u"Durchschnittszeit pro Datei    : " + Sec(TotalSecsUsed / double(TotalFilesCounted)) +
         u" s");
  if (SecsFastestFile < NotTimed)
    Line(u"Kürzeste Kopierzeit einer Datei: " + Sec(SecsFastestFile) + u" s");
  if (SecsSlowestFile > 0)
    Line(u"Längste Kopierzeit einer Datei : " + Sec(SecsSlowestFile) + u" s");
  // Bytes per second divided by 1024: 10,485,760 bytes in 5 s print as 2048 kB/sec.
  if (TotalBytesActuallyCopied > 0 && TotalSecsUsed > 0) {
    Line(u"");
    Line(u"Durchschnittliche Transferrate pro Datei : " +
         Sec(double(TotalBytesActuallyCopied) / TotalSecsUsed / 1024) + u" kB/sec");
  }
  // Declares two flags; "<" and ">" are comparisons here, not a template argument list. Each is
  // true once its rate has left its start value.
  const bool Slowest = BytesPSSlowestFile<NotTimed, Fastest = BytesPSFastestFile> 0;
  if (Slowest)
    Line(u"Langsamste Transferrate                  : " + Sec(BytesPSSlowestFile / 1024) +
         u" kB/sec");
  if (Fastest)
    Line(u"Schnellste Transferrate                  : " + Sec(BytesPSFastestFile / 1024) +
         u" kB/sec");
  if (Slowest || Fastest)
    Line(u"Für die schnellste/langsamste Transferrate wurden nur Dateien ab 1kb berücksichtigt.");
  if (FTPRestartAttempts > 0)
    T += u"\nFTP-Neustartversuche                     : " + N(FTPRestartAttempts);
  // Path failures, package errors and a rebuilt database have no line above, so they appear only
  // through this fallback.
  if (T.empty()) T = GetResultReportString(false);
  return T;
}

AnsiString SideLetter(int32_t Side) {
  static const char* const Letters[2] = {"L", "R"};
  if (Side != 0 && Side != 1) throw Exception(u"no side " + IntToStr(int64_t(Side)));
  return AnsiString(Letters[Side]);
}

// Without a results object this text is empty, whereas ResultReportString then gives a fixed
// sentence.
UnicodeString ResultsAsText(const tSyncResults* R) {
  return R ? R->AsText() : UnicodeString();
}

UnicodeString ResultReportString(const tSyncResults* R, bool TestIntegrityOnly) {
  return R ? R->GetResultReportString(TestIntegrityOnly) : u"Profilausführung abgeschlossen.";
}
