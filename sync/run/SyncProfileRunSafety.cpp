// The checks of a decided list against large replacements and deletions,
// just before the copying pass: a run may stop, go on, or go on without
// any deletion.
#include <climits>
#include <cmath>

#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileEvents.h"
#include "SyncProfileRunClass.h"
#include "SyncProfileStorage.h"
#include "UserIO.h"

namespace {

// Count x 100 / Total; 0 when nothing was seen. The counts are widened
// first: a 32-bit product would overflow above 21 million files.
double Share(int64_t Count, int64_t Total) {
  return Total < 1 ? 0.0 : double(Count * 100) / double(Total);
}

// The total a side must have for Count to stay within Limit per cent.
int64_t NeededTotal(int64_t Count, int32_t Limit) {
  // A limit of zero or less asks for no files at all. Otherwise the result is rounded up: 7
  // deletions at 30 per cent give 23.33, then 24.33, then 24, and 7 of 24 is 29.2 per cent.
  if (Limit <= 0) return 0;
  return int64_t(std::trunc(double(Count * 100) / double(Limit) + 0.999));
}

UnicodeString PercentText(double P) {
  return FloatToStrFixed(P, 0, 2);
}

UnicodeString SideText(bool Right) {
  return Right ? UnicodeString(u"auf der rechten Seite") : UnicodeString(u"auf der linken Seite");
}

const char16_t* const WithoutDeletionsText =
    u"Das Profile wurde ohne Löschen von Dateien und Ordnern ausgeführt (siehe Logdatei).";
const char16_t* const UnattendedHint =
    u"Um Dateilöschungen im unbeaufsichtigten Modus zu erlauben, bearbeiten Sie das Profil\n"
    u"bitte im Fortgeschrittenen Modus und gehen Sie zu den Optionen "
    u"Sicherheit->Unbeaufsichtigt.\nDort müssen die obersten vier Haken gesetzt sein und der "
    u"letzte Haken entfernt werden.";

// Restores a setting that the checks normalise for their own use: the
// stored profile keeps what the user set.
template <class T> class TKeepSetting {
public:
  explicit TKeepSetting(T& AField) : Field(AField), Saved(AField) {}
  // Runs on a return as well as on a throw, so the field gets its old value back even when the
  // checks end with ESpecialSafety.
  ~TKeepSetting() { Field = Saved; }
  TKeepSetting(const TKeepSetting&) = delete;
  TKeepSetting& operator=(const TKeepSetting&) = delete;

private:
  T& Field;
  const T Saved;
};

} // namespace

UnicodeString tSyncProfileRun::UnattendedSettingsHint() const {
  return u"The settings that allow it: " +
         AllowingCommand(u"UAReplRO=Yes /UAReplLrg=Yes /UAReplNwr=Yes /UADel=Yes /UASpecWarn=No");
}

bool tSyncProfileRun::RaiseTotalsIfNeeded(int64_t NeedLeft, int64_t NeedRight,
                                          int64_t& LastNeedLeft, int64_t& LastNeedRight) {
  // True tells the caller to measure again, false to decide with the totals it has. A request no
  // larger than the last one is refused, which keeps the caller from repeating the same search.
  if (!ProcessedFolders) return false;
  if (NeedLeft <= LastNeedLeft && NeedRight <= LastNeedRight) return false;
  LastNeedLeft = NeedLeft;
  LastNeedRight = NeedRight;
  // FindMoreFiles gets a 32-bit number, so a larger need is capped instead of wrapping round to a
  // negative one.
  auto Clamp = [](int64_t N) { return int32_t(N > INT32_MAX ? INT32_MAX : N); };
  // A search that fails leaves the smaller totals, which only make the
  // deletions look larger: the checks then hold them back.
  try {
    bool Ok = true;
    // Each side is searched only if its total falls short. If both already suffice, the result is
    // still true and the caller measures once more; the same request is then refused.
    if (LeftTotalFileCount < NeedLeft) Ok = FindMoreFiles(Clamp(NeedLeft), false, UnicodeString());
    if (Ok && RightTotalFileCount < NeedRight)
      Ok = FindMoreFiles(Clamp(NeedRight), true, UnicodeString());
    return Ok;
  } catch (const std::exception& E) {
    LogLine(u"Exception: " + ExceptionMessage(E));
    return false;
  }
}

// Takes every deletion out of the list and lets the run continue. Both deletion modes become cmNot
// with a flag that the action was withdrawn; other modes, moves among them, stay. Without a list
// the counters are still cleared.
void tSyncProfileRun::CancelDeletions() {
  Checkpoint("CancelDel-0");
  if (FileList)
    for (TFileListEntry* E : *FileList) {
      if (!E || (E->CopyMode != cmDelete && E->CopyMode != cmDeleteFromSource)) continue;
      E->CopyMode = cmNot;
      E->ItemFlags |= ifActionWithdrawn;
      LogLine(u"Datei nicht gelöscht: " + PathForDisplay(E->GetLeftRelativeName(false)));
    }
  Checkpoint("CancelDel-1");
  RunningWithoutDeletions = true;
  if (!NoReporting) LogEventWarning(10, 9, WithoutDeletionsText, Name, this, true);
  // The planned deletions are gone from the list, so their counters have to follow, or later
  // figures would still announce them.
  RightFileCountToDelete = LeftFileCountToDelete = 0;
  RightFolderCountDelAllFiles = RightFolderCountPercDel = 0;
  LeftFolderCountDelAllFiles = LeftFolderCountPercDel = 0;
  Checkpoint("CancelDel-X");
}

// Ends in one of three ways: it returns with the list unchanged, returns after CancelDeletions, or
// throws ESpecialSafety to stop the run. Replacements come first and can only be confirmed or stop
// the run; deletions can also be dropped. The deletion part works in rounds: before a share counts
// as too large, more files are searched for, and the next round measures with the new totals.
void tSyncProfileRun::SpecialSafetyChecks(bool CanShowPreviewAgain, bool& ShowPreviewAgain) {
  Checkpoint("Safety-0");
  if (UsingRealTimeIndividualEvents) return;
  const bool Attended = !RunningUnattended;

  // Replacements.
  if (UnattendedReplaceMaxPercent < 100) {
    Checkpoint("Safety-1");
    for (const bool Right : {false, true}) {
      const int64_t Count = Right ? FileCountToReplaceOnRight : FileCountToReplaceOnLeft;
      const double P = Share(Count, Right ? RightTotalFileCount.load() : LeftTotalFileCount.load());
      // Exactly the limit is still allowed: 50 replacements among 200 files are 25 per cent and
      // pass a limit of 25.
      if (P <= UnattendedReplaceMaxPercent) continue;
      const UnicodeString What = IntToStr(Count) + u" Datei(en) (" + PercentText(P) + u"%) ";
      if (Attended) {
        Checkpoint("Safety-2");
        if (GlobalGetDecision(u"WARNUNG!\n\n" + What + u"sind zu ersetzen " + SideText(Right) +
                                  u".\n\nIst das plausibel?\n\nTrotz der Ersetzungen "
                                  u"fortfahren?",
                              u"WARNUNG", false, false, 0)) {
          LogLine(u"Die Anzahl an Datei-Ersetzugen wurde manuell bestätigt: " + What +
                  u"sind zu ersetzen " + SideText(Right) + u".");
          // A confirmation covers this side only; the loop goes on to the other side, which may
          // ask again.
          continue;
        }
      }
      Checkpoint("Safety-3");
      // Set before the throw, because the reference is the only way the caller learns whether to
      // show the preview again.
      ShowPreviewAgain = CanShowPreviewAgain;
      TooManyReplacements = true;
      throw ESpecialSafety(u"Abbruch aufgrund zu vieler Datei-Ersetzungen: " + What +
                           SideText(Right) + u". Siehe Sicherheit->Unbeaufsichtigt im Profil." +
                           u" The setting UAReplPerc (percent of a side's files) allows more: " +
                           AllowingCommand(u"UAReplPerc=100"));
    }
  }

  // Deletions.
  if (!(Attended || UA_DeleteFiles || DoMoveDeletedFilesIntoFolder || MultipleVersions)) return;
  Checkpoint("Safety-4");
  CalcFolderDeletionPercentages();
  const bool WarningsApply = Attended || UnattendedSpecialWarnings;
  // The limit and the folder warning are changed below for these checks only. Both keepers must be
  // created before the first change, or they would save the changed value.
  const TKeepSetting<int32_t> KeepLimit(UnattendedDeleteMaxPercent);
  const TKeepSetting<bool> KeepFolderWarning(WarnDeletingFolder);
  // A limit outside 0 to 100 is replaced by 90, except for the special value that permits deleting
  // everything.
  if ((UnattendedDeleteMaxPercent < 0 || UnattendedDeleteMaxPercent > 100) &&
      UnattendedDeleteMaxPercent != DeleteAllPercent)
    UnattendedDeleteMaxPercent = 90;
  // Comes after the range check, so that without UA_DeleteFiles the limit is 10 whatever the
  // profile holds.
  if (!UA_DeleteFiles) UnattendedDeleteMaxPercent = 10;
  const int32_t Limit = UnattendedDeleteMaxPercent;
  int64_t LastNeedLeft = 0, LastNeedRight = 0;
  // Turns a percentage into the totals both sides would need: 30 deletions need 300 files at 10
  // per cent, but 600 at 5. The last needs are kept across rounds, so a stricter percentage can
  // start another search and an equal one cannot. Zero or less never searches.
  auto RaiseTotalsFor = [&](int32_t Percent) {
    return Percent > 0 && RaiseTotalsIfNeeded(NeededTotal(LeftFileCountToDelete, Percent),
                                              NeededTotal(RightFileCountToDelete, Percent),
                                              LastNeedLeft, LastNeedRight);
  };
  auto GoOnWithoutDeletions = [&](const UnicodeString& Why) {
    LogLine(Why + u"\n");
    NotifyWarningLn(ReplaceAll(Why, u"\n", u" "));
    CancelDeletions();
  };

  // Each new request needs larger totals than the one before, so the
  // requests end; the bound only guards against a search that never does.
  for (int Round = 0; Round < 64; ++Round) {
    Checkpoint("Safety-5");
    // Read anew in each round, since a search in the round before may have raised the totals.
    const int64_t LT = LeftTotalFileCount, RT = RightTotalFileCount;
    const int64_t LD = LeftFileCountToDelete, RD = RightFileCountToDelete;
    // A side loses all its files and gets none from the other side.
    const bool AllOnRight = RT == RD && RD > 0 && LeftFileCountToCopy == 0;
    const bool AllOnLeft = LT == LD && LD > 0 && RightFileCountToCopy == 0;
    if (AllOnRight || AllOnLeft) {
      Checkpoint("Safety-6");
      // All files may only seem to go because few were counted: with 40 of 40 to delete and a
      // limit of 10, a search for 400 is tried first, and a larger total ends this case.
      if (RaiseTotalsFor(Limit)) continue;
      bool GoOn;
      if (!Attended) {
        GoOn = DeleteAllUnattendedIsOK();
      } else {
        Checkpoint("Safety-7");
        GoOn = GlobalGetInputText(
                   u"Bitte bestätigen Sie das Löschen ALLER Dateien durch Eingabe von JA:", 3,
                   false) == u"JA";
      }
      // Consent to deleting everything does not end the checks: the run still passes the
      // percentage and warning tests below.
      if (!GoOn) {
        if (Attended && !GlobalGetDecision(u"Möchten Sie ohne die Löschungen fortfahren?",
                                           u"Bitte bestätigen", true, false, 0)) {
          Checkpoint("Safety-8");
          const UnicodeString Msg =
              u"ABBRUCH: dieses Programm löscht niemals alle Dateien auf einer Seite.";
          // If the preview can be shown again, the exception alone goes back to the caller.
          // Otherwise the run is set to failed and its report is stored first, because the throw
          // leaves no later chance here.
          if (CanShowPreviewAgain) {
            ShowPreviewAgain = true;
            throw ESpecialSafety(Msg);
          }
          LastRunReportSet = true;
          LastRunReport = NotStartedMsg = u"Abbruch - zu viel zu löschen";
          ReloadMemIniIfNeeded();
          Failed = true;
          SaveLastRunReport();
          WriteMemIniFile(false);
          throw ESpecialSafety(Msg);
        }
        Checkpoint("Safety-9");
        GoOnWithoutDeletions(u"Das Profil wird ohne Dateilöschungen ausgeführt, da dieses "
                             u"Programm niemals\nalle Dateien auf einer Seite löscht.");
        return;
      }
    }

    Checkpoint("Safety-10");
    // The worse side decides: 5 of 100 on the left and 30 of 60 on the right give 50 per cent, not
    // the share of both together.
    const double DelShare = std::max(Share(LD, LT), Share(RD, RT));
    // Attended runs are not held to this limit, and a limit of 100 or more switches the test off.
    if (!Attended && Limit < 100 && DelShare > Limit) {
      if (RaiseTotalsFor(Limit)) continue;
      Checkpoint("Safety-11");
      GoOnWithoutDeletions(
          u"Das Profil wird ohne Dateilöschungen ausgeführt, da die Anzahl zu löschender\n"
          u"Dateien größer ist die zulässige Prozentzahl, die unter \"Sicherheit\" im Profil\n"
          u"angegeben ist.\nThe setting UADelPerc (now " +
          IntToStr(int64_t(Limit)) + u"; 110 allows deleting all) allows more: " +
          AllowingCommand(u"UADelPerc=100"));
      return;
    }

    Checkpoint("Safety-12");
    // A WarnDeleting outside 0 to 99 switches the file warning off. The share has to exceed the
    // value, so 0 warns at the first deletion.
    const bool FileWarning =
        WarnDeleting >= 0 && WarnDeleting <= 99 && WarningsApply && DelShare > WarnDeleting;
    // The warning level can be stricter than the limit used above and so need larger totals; the
    // warning counts only when no further search is to be had.
    if (FileWarning && RaiseTotalsFor(WarnDeleting)) continue;
    // A folder percentage of 0 or more turns the folder warning on for this check; the keeper
    // above puts the user's setting back afterwards.
    if (WarnDeletingFolderPerc >= 0) WarnDeletingFolder = true;
    const bool FolderWarning = WarnDeletingFolder && WarningsApply &&
                               (LeftFolderCountDelAllFiles > 0 || RightFolderCountDelAllFiles > 0 ||
                                LeftFolderCountPercDel > 0 || RightFolderCountPercDel > 0);
    if (FileWarning || FolderWarning) {
      Checkpoint("Safety-13");
      // No question is asked at this point: the deletions are withdrawn, the log and the warning
      // say so, and the run goes on with the rest of the list.
      CancelDeletions();
      LogLine(u"\n" + UnicodeString(WithoutDeletionsText) +
              u"\nDie Sicherheitsabfrage kann im Dienst- oder Thread-Modus nicht angezeigt "
              u"werden.\n\n" +
              UnattendedHint + u"\n" + UnattendedSettingsHint() + u"\n\n");
      NotifyWarningLn(UnicodeString(WithoutDeletionsText) + u" " + UnattendedSettingsHint());
    }
    Checkpoint("Safety-OK");
    return;
  }
  // Totals that kept growing without end: nothing is deleted on a guess.
  GoOnWithoutDeletions(u"Das Profil wird ohne Dateilöschungen ausgeführt, da die Anzahl der "
                       u"Dateien nicht bestimmt werden konnte.");
}
