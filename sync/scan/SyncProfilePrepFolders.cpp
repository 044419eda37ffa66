// Checks before a scan: network shares of both sides, the base folders
// (never an empty or vanished side read as "everything deleted"), the
// folders for deleted files and the form of relative folder paths.
#include <memory>

#include "Beneath.h"
#include "BasicsPaths.h"
#include "QVCheckpoints.h"
#include "QVFileShares.h"
#include "QVGlobal.h"
#include "QVUtils.h"
#include "QVUtilsConfig.h"
#include "QVUtilsSystem.h"
#include "QVWideStrings.h"
#include "SyncFileStuffTexts.h"
#include "SyncFileStuffUrls.h"
#include "SyncNetworkConnection.h"
#include "SyncProfileEvents.h"
#include "SyncProfilePrepClass.h"
#include "SysUtils.h"
#include "SysUtilsW.h"
#include "UserIO.h"
#include "WinErrors.h"

namespace {

// Gets the two sides of a profile ready for a scan: it logs on and connects shares, reduces
// selected items to base folders, checks that both base folders are there and still filled, and
// settles where deleted files go. Results travel mostly through members: a failed check leaves its
// text in LastRunReport, the folders for deleted files become the IgnoreType, IgnoreFolder and
// IgnoreWhere members (1 for left, 2 for right), and an unusable one turns deletions off or ends
// the preparation with an exception. RealLeftPath and RealRightPath must be set before the
// connections and those folders are handled. The last part fills in list entries for files taken
// to exist on an HTTP side.
bool IsDelim(char16_t C) {
  return C == u'/' || C == u'\\';
}

// Only the backslash form counts: "//server/share" is treated as a POSIX path.
bool IsUNC(const UnicodeString& P) {
  return P.size() >= 2 && P[0] == u'\\' && P[1] == u'\\';
}

// "\\server\share" of a UNC text, upper-cased for the comparison.
UnicodeString UNCShareKey(const UnicodeString& P) {
  UnicodeString u = P;
  for (char16_t& c : u)
    if (c == u'/') c = u'\\';
  // The search starts behind the two leading backslashes, so the first hit ends the server name
  // and the second ends the share name: "\\srv\data\x" gives "\\SRV\DATA". With fewer delimiters
  // the text stays whole apart from trailing backslashes.
  size_t s = u.find(u'\\', 2);
  if (s != UnicodeString::npos) s = u.find(u'\\', s + 1);
  if (s != UnicodeString::npos) u.resize(s);
  while (u.size() > 2 && u.back() == u'\\')
    u.pop_back();
  return UpperCaseW(u);
}

// The drive part of a selection item ("C:", "\\server\share" or empty).
UnicodeString ItemDrive(const UnicodeString& P) {
  // A drive letter is upper-cased so that "c:" and "C:" compare equal. An empty result stands for
  // a path with neither drive nor share, which DetermineBaseFolders reads as a POSIX path.
  if (P.size() >= 2 && P[1] == u':') return UpperCaseW(P.substr(0, 2));
  if (IsUNC(P)) return UNCShareKey(P);
  return UnicodeString();
}

} // namespace

// ---------------------------------------------------------------------------
// Network connections

bool tSyncProfilePrep::MakeNetworkconnections() {
  // The flag is set only after both sides succeeded, so later calls return at once, while a call
  // after a failure goes through both sides again.
  if (NetworkConnectionsMade) return true;
  Checkpoint("MNC");
  // The log-on comes before the connections because Side looks at LogOnToken. An existing token is
  // used again, so repeated calls do not log on twice.
  if (!RunAsUser.empty() && LogOnToken == 0) {
    Checkpoint("MNC1");
    LogOn();
    if (LogOnFailed) {
      LastRunReport = u"Fehler beim Anmelden als Benutzer " + RunAsUser;
      LastRunReportSet = true;
      return false;
    }
  }
  const bool Quiet = !IsMainThread || TotallySilent();
  const auto Side = [&](TNetworkConnection& C, const UnicodeString& RealPath) {
    // Counts as success when the side wants no connection, and also under the monitor thread as
    // long as there is no log-on token.
    if (!C.MakeConnection || (TheMonitorThread && LogOnToken == 0)) return true;
    // The lambda hands over the current value of Aborted at each call, so a stop requested while
    // the connection is being made can be noticed.
    if (ConnectNetworkDrive(C, RealPath, Quiet, LastRunReport, LastRunReportSet,
                            [this] { return Aborted.load(); }))
      return true;
    LastRunReport = u"Konnte Netzwerkverbindung nicht herstellen";
    LastRunReportSet = true;
    LogLine(u"Konnte Netzwerkverbindung nicht herstellen: " +
            StripLoginFromPath(C.NetworkPath, false));
    return false;
  };
  Checkpoint("MNC2");
  if (!Side(Connection1, RealLeftPath)) return false;
  Checkpoint("MNC3");
  if (!Side(Connection2, RealRightPath)) return false;
  NetworkConnectionsMade = true;
  Checkpoint("MNCX");
  return true;
}

// ---------------------------------------------------------------------------
// Base folders

TThreadsafeStringList* tSyncProfilePrep::DetermineBaseFolders(const UnicodeString& SelItems,
                                                              bool Optimize, bool IncludeFav,
                                                              bool OptimFav) {
  (void)IncludeFav, (void)OptimFav;
  // Owned here until the release at the end, so an exception on the way frees the list. The caller
  // then owns the returned list and must delete it.
  auto Result = std::make_unique<TThreadsafeStringList>(u"DetBaseFol");
  TStringList Items;
  Items.SetCommaText(SelItems);
  for (int32_t k = 0; k < Items.Count(); ++k) {
    UnicodeString Item = Items.Strings(k);
    if (!Item.empty() && Item.back() == u'?') Item.pop_back();
    const size_t Star = Item.find(u'*');
    if (Star != UnicodeString::npos) Item.resize(Star);
    // A bare "C:" would mean the current folder of that drive in Windows notation, so it is made
    // the drive root "C:\".
    if (Item.size() == 2 && Item[1] == u':') Item.push_back(u'\\');
    // Windows forms use "\", POSIX paths "/" (where "\" is a name character).
    const char16_t Delim = ItemDrive(Item).empty() ? u'/' : u'\\';
    bool Merged = false;
    // With Optimize, an item is merged into the first result entry it shares a long enough start
    // with, and that entry shrinks to the common folder. Without it, each item is added as it
    // stands, duplicates included.
    if (Optimize) {
      for (int32_t i = 0; i < Result->Count() && !Merged; ++i) {
        const UnicodeString F = Result->Strings(i);
        // Folders on different drives or shares have no common folder. Two POSIX paths both give
        // an empty drive and so pass.
        if (ItemDrive(F) != ItemDrive(Item)) continue;
        // The common length is measured on these folded copies but later cuts the original F,
        // which relies on the folding keeping the length of the text.
        const UnicodeString UF = UpperCaseUnlessCaseSensitive(F);
        const UnicodeString UI = UpperCaseUnlessCaseSensitive(Item);
        size_t n = 0;
        while (n < UF.size() && n < UI.size() && UF[n] == UI[n])
          ++n;
        // Both texts go on after the common start, so the match may end inside a name and is cut
        // back behind the last delimiter. For "/data/foto" and "/data/film" the common start is
        // "/data/f" (7 characters), n becomes 6, and the entry ends up as "/data".
        if (n < UF.size() && n < UI.size()) {
          const size_t Last = UF.substr(0, n).rfind(Delim);
          n = Last == UnicodeString::npos ? 0 : Last + 1;
        }
        // POSIX: the root "/" is the shortest common folder (a drive root
        // is three characters long, "/" one).
        const size_t MinLen = Delim == u'/' ? 1 : 3;
        const bool AtBoundary = n == F.size() || n == Item.size() ||
                                (n >= 1 && F[n - 1] == Delim && Item[n - 1] == Delim);
        if (n >= MinLen && AtBoundary) {
          UnicodeString Common = F.substr(0, n);
          // A root keeps its delimiter: at n == MinLen the text is "/" or "C:\", and without the
          // delimiter it would be empty or no longer name the root.
          if (n > MinLen && Common.back() == Delim) Common.pop_back();
          Result->Put(i, Common);
          Merged = true;
        }
      }
    }
    if (!Merged) Result->Add(Item);
  }
  return Result.release();
}

namespace {

// What the side said of a listing it refused, with its code when it said
// nothing.
UnicodeString ListingFailureText(const tQVFolderTraverse& T, int64_t Code) {
  const UnicodeString Said = PathForDisplay(Trim(T.ErrorMsg()));
  return Said.empty() ? ErrorMessageText(uint64_t(Code)) : Said;
}

} // namespace

// Both paths are references because a side's check may replace a mapped drive by its UNC form; the
// later steps then work with the replaced path. The right side is checked only if the left one
// passed, since its check also compares the two folders with each other.
bool tSyncProfilePrep::CheckFolderExistences(UnicodeString& LeftPath, UnicodeString& RightPath,
                                             bool CanRetry) {
  CheckpointW(u"BefDirExists(" + LeftPath + u").");
  for (tQVFolderTraverse* T : {LeftTraverser.get(), RightTraverser.get()})
    if (T) T->AutoDetectVax = true;
  NotStartedMsg.clear();
  bool OK = CheckLeftFolderExistence(LeftPath, RightPath, CanRetry) &&
            CheckRightFolderExistence(LeftPath, RightPath, CanRetry);
  // A side the last run saw filled and that lists nothing now is taken for
  // a lost mount or a wrong path, never for "everything was deleted".
  const auto StillFilled = [&](bool isRight, const UnicodeString& Path) {
    // Zero or less gives nothing to compare with, so a side that was empty before, or has no
    // count, may be empty now.
    const int32_t Before = isRight ? RightItemsAtLastRun : LeftItemsAtLastRun;
    tQVFolderTraverse* T = isRight ? RightTraverser : LeftTraverser;
    if (Before <= 0 || !T) return true;
    UnicodeString Mask = Path;
    if (Mask.empty() || !IsDelim(Mask.back())) Mask.push_back(T->GetDelim());
    Mask += u"*";
    PDirType F = nullptr;
    // A fresh read is asked for because the question is what the side lists now.
    int64_t r = T->FindFirst(Mask, faAnyFile, F, {.ForceFreshRead = true});
    bool Any = false;
    // Bounded: "." and ".." are the only items passed over.
    for (int32_t i = 0; r == 0 && i < 3 && !Any; ++i) {
      // A listing of ".", ".." and "a.txt" reaches the file in the third round. In an empty folder
      // the FindNext after ".." returns an error code, which ends the loop and is judged below.
      Any = F && F->Name != u"." && F->Name != u"..";
      if (!Any) r = T->FindNext(F);
    }
    // Only the end of the listing shows an empty folder: a listing the side
    // refused is no answer, and is said as what it is.
    const bool Listed = Any || r == ERROR_NO_MORE_FILES || r == ERROR_FILE_NOT_FOUND;
    const UnicodeString Why = Listed ? UnicodeString() : ListingFailureText(*T, r);
    // F is set only if a search was opened, so the search is closed on the filled, the empty and
    // the failed path alike, before any return.
    if (F) T->FindClose(F);
    if (Any) return true;
    const UnicodeString Shown = StripLoginFromPath(Path, false);
    const UnicodeString Text =
        Listed ? UnicodeString(isRight ? u"Der rechte" : u"Der linke") +
                     u" Basisordner ist leer, beim letzten Lauf enthielt er " +
                     IntToStr(int64_t(Before)) + u" Einträge: " + Shown
               : UnicodeString(isRight ? u"The right" : u"The left") +
                     u" base folder cannot be listed: " + Shown + u" (" + Why + u")";
    LogLine(Text);
    if (isRight)
      ReportRightPathInaccessible(true, CanRetry, Path);
    else
      ReportLeftPathInaccessible(true, CanRetry, Path);
    // Written after the Report call, so that this text is the one that remains in the report.
    LastRunReport = Text;
    LastRunReportSet = true;
    return false;
  };
  // Runs only when both existence checks passed. An empty left side ends it before the right side
  // is listed.
  if (OK) OK = StillFilled(false, LeftPath) && StillFilled(true, RightPath);
  Checkpoint("Check-AA");
  for (tQVFolderTraverse* T : {LeftTraverser.get(), RightTraverser.get()})
    if (T) T->AutoDetectVax = false;
  NotStartedMsg = OK ? u"Folders exist" : u"Folders do not exist";
  return OK;
}

// ---------------------------------------------------------------------------
// Folders for deleted files

namespace {

const char16_t* const URLExamples =
    u"Beispiele für erlaubte Pfade bei Verwendung von Internet-Protokollen sind:\n"
    u"/Archiv    (Archivordner im Hauptverzeichnis)\n"
    u"./Archiv   (Archivordner direkt unterhalb des Ausgangspfades des Profils)\n"
    u"../Archiv  (Archivordner eine ebene höher als der Ausgangspfad)\n"
    u"Archiv     (Archivordner wird in jedem einzelnen Ordner angelegt, in dem Dateien gelöscht "
    u"werden)";

// Drops spaces and control characters at the front only. A text made of nothing else becomes
// empty, which the caller treats as no usable folder.
UnicodeString TrimLeadingControls(const UnicodeString& S) {
  size_t i = 0;
  while (i < S.size() && S[i] <= u' ')
    ++i;
  return S.substr(i);
}

// Describes a folder for deleted files by its place relative to the base. With itAnyFolder or
// itTopLevelOnly only Folder is filled; with itSpecificFolder, Folder is the last name and Where
// its parent, written with a leading "\" and backslashes. itNone means there is no rule.
struct TIgnoreRule {
  TIgnoreTypes Type = itNone;
  UnicodeString Folder, Where;
};

// Rules for a URL side ("/" delimited).
bool URLRule(UnicodeString F, TIgnoreRule& R) {
  for (char16_t& c : F)
    if (c == u'\\') c = u'/';
  if (F.find(u':') != UnicodeString::npos) return false;
  if (F.size() > 2 && F.compare(0, 2, u"./") == 0) {
    const UnicodeString Rest = F.substr(2);
    const size_t Last = Rest.rfind(u'/');
    if (Last == UnicodeString::npos) {
      R = {itTopLevelOnly, Rest, UnicodeString()};
    } else {
      // "./old/del" gives the folder "del" with Where "\old".
      UnicodeString Where = u"\\" + Rest.substr(0, Last);
      for (char16_t& c : Where)
        if (c == u'/') c = u'\\';
      // Doubled delimiters would leave one at the end: "./a//b" first gives "\a\", which is
      // trimmed to "\a".
      while (Where.size() > 1 && Where.back() == u'\\')
        Where.pop_back();
      R = {itSpecificFolder, F.substr(F.rfind(u'/') + 1), Where};
    }
  } else if (F.find(u'/') == UnicodeString::npos) {
    R = {itAnyFolder, F, UnicodeString()};
  }
  return true;
}

// "./x" (or ".\x" as Windows profiles store it) on a local side.
bool StartsDotDelim(const UnicodeString& F) {
  // The length test demands a name after the delimiter, so "./" alone does not match. Neither does
  // "../x", whose second character is a dot.
  return F.size() > 2 && F[0] == u'.' && IsDelim(F[1]);
}

} // namespace

// With SetIgnoreFoldersOnly the call works out the paths and ignore rules but makes no folders,
// switches off no deletions and writes none of the messages here. The full call may also throw
// EPrepException in move mode.
void tSyncProfilePrep::CheckFoldersForDeletedFiles(bool SetIgnoreFoldersOnly) {
  // Cleared before the early return, so that rules from an earlier call do not survive when the
  // option is off.
  IgnoreType1 = IgnoreType2 = itNone;
  IgnoreFolder1.clear();
  IgnoreFolder2.clear();
  IgnoreWhere1.clear();
  IgnoreWhere2.clear();
  if (!DoMoveDeletedFilesIntoFolder) return;

  // The placeholders are expanded with StartedAt, not the current time, so repeated calls in one
  // run use the same time for both sides. The expanded copies must exist before the tests below
  // read them.
  UseMoveDeletedFilesIntoFolderL = TrimLeadingControls(
      ReplaceEnvironmentVariables(MoveDeletedFilesIntoFolderL, StartedAt, false));
  UseMoveDeletedFilesIntoFolderR = TrimLeadingControls(
      ReplaceEnvironmentVariables(MoveDeletedFilesIntoFolderR, StartedAt, false));
  LeftFolderForDeletedFilesOK = RightFolderForDeletedFilesOK = true;

  const bool Moving = MoveFilesMode != mmCopy;
  // Copying deletes on the destination, moving takes files away from the source. A left-to-right
  // copy can therefore delete only on the right, a left-to-right move only on the left, and the
  // move counts only if a folder is given.
  const bool MightDeleteLeft = (RightToLeft && !Moving && ProfileMightDeleteOnDestination()) ||
                               (LeftToRight && Moving && !UseMoveDeletedFilesIntoFolderL.empty());
  const bool MightDeleteRight = (LeftToRight && !Moving && ProfileMightDeleteOnDestination()) ||
                                (RightToLeft && Moving && !UseMoveDeletedFilesIntoFolderR.empty());

  // F and OK refer to the members of the chosen side, so changes to them last beyond the lambda. R
  // starts as itNone and is stored at the end even when the folder was refused.
  const auto Side = [&](bool isRight) {
    UnicodeString& F = isRight ? UseMoveDeletedFilesIntoFolderR : UseMoveDeletedFilesIntoFolderL;
    bool& OK = isRight ? RightFolderForDeletedFilesOK : LeftFolderForDeletedFilesOK;
    const UnicodeString& Base = isRight ? RealRightPath : RealLeftPath;
    const bool MightDelete = isRight ? MightDeleteRight : MightDeleteLeft;
    TIgnoreRule R;
    if (F.empty()) {
      OK = false;
    } else if (isRight ? RightIsFTP : LeftisFTP) {
      if (!URLRule(F, R)) {
        OK = false;
        // An invalid folder is reported only where this run could need it; OK turns false in
        // either case.
        if (MightDelete && !SetIgnoreFoldersOnly) {
          const UnicodeString Msg =
              UnicodeString(u"Der angegebene Ordner für gelöschte Dateien auf der ") +
              (isRight ? u"rechten" : u"linken") + u" Seite ist nicht gültig.";
          if (!RunningUnattended) GlobalWarningNoLog(Msg + u"\n\n" + URLExamples);
          LogLine(u"");
          LogLine(Msg + u"\n" + URLExamples);
        }
      }
      for (char16_t& c : F)
        if (c == u'\\') c = u'/';
    } else {
      FindVolumeForPath(F);
      // A whole root cannot serve as the folder for deleted files.
      if (IsRootPath(F) && !IsUNC(F)) {
        OK = false;
      } else {
        if (StartsDotDelim(F)) {
          R = {itTopLevelOnly, F.substr(2), UnicodeString()};
        } else if (F.find(u'/') == UnicodeString::npos && F.find(u'\\') == UnicodeString::npos) {
          R = {itAnyFolder, F, UnicodeString()};
        } else if (isRight && IsSameOrSubPath(F, Base, false) && !Base.empty()) {
          // A full path inside the right base is turned into a relative rule: with the base
          // "/mnt/b", "/mnt/b/old/del" gives the folder "del" with Where "\old", and "/mnt/b/del"
          // gives a top-level rule for "del".
          UnicodeString Rel = RemoveRightBasePath(F, false);
          while (!Rel.empty() && IsDelim(Rel[0]))
            Rel.erase(0, 1);
          const size_t Last = Rel.find_last_of(u"/");
          if (Rel.empty()) {
            // The base itself cannot hold the deleted files of the base.
            OK = false;
          } else if (Last == UnicodeString::npos) {
            R = {itTopLevelOnly, Rel, UnicodeString()};
          } else {
            R = {itSpecificFolder, Rel.substr(Last + 1), u"\\" + Rel.substr(0, Last)};
            for (char16_t& c : R.Where)
              if (c == u'/') c = u'\\';
          }
        }
        // From here on the disk is touched, which a call that only wants the ignore rules must not
        // do.
        if (!SetIgnoreFoldersOnly && OK) {
          UnicodeString Abs = F;
          // A path starting with a dot is taken from the side's base: "../del" with the base
          // "/mnt/b" becomes "/mnt/del". A plain name such as "del" stays relative and is not
          // created here.
          if (!F.empty() && F[0] == u'.' && (F.find(u'/') != UnicodeString::npos))
            Abs = CleanPathDelims(Base + u"/" + F);
          if (!Abs.empty() && Abs[0] == u'/' && !DirectoryExistsLong(Abs)) {
            // Made from "/" (or the side's base) without following another
            // user's link, as the run reaches it later.
            const std::string Folder = Native(CleanPathDelimsEx(Abs, u'/'));
            // Has to live until MakeSurePathExists has returned, hence the declaration outside the
            // if. It stays empty when the folder is already covered.
            std::unique_ptr<TBeneathBase> Own;
            if (!BeneathCovered(Folder))
              Own = std::make_unique<TBeneathBase>(Folder, TBeneathBase::OwnFolder);
            int32_t Counter = 0;
            if (!::MakeSurePathExists(Abs, Counter, CreatedFolders.get())) {
              OK = false;
              LogRefusedLinkFolder();
            }
          } else if (!Abs.empty() && Abs[0] != u'/') {
            // Neither absolute nor relative to the base: nothing to check on disk.
          }
        }
      }
    }
    if (isRight) {
      IgnoreType2 = R.Type;
      IgnoreFolder2 = R.Folder;
      IgnoreWhere2 = R.Where;
    } else {
      IgnoreType1 = R.Type;
      IgnoreFolder1 = R.Folder;
      IgnoreWhere1 = R.Where;
    }
  };
  // Both sides must be finished before the decisions below, which read the OK flags of both.
  Side(false);
  Side(true);

  if (!SetIgnoreFoldersOnly) {
    // Lets the run go on without deletions. The three settings are changed together so that
    // neither ordinary nor mirror deletions nor an SCAction stay active, and
    // RunningWithoutDeletions records it; CheckReliabilityError reads that flag and then does not
    // report the same thing again.
    const auto SwitchOff = [&](const UnicodeString& Text, int32_t Event) {
      LogLine(u"");
      LogLine(Text);
      if (!RunningUnattended) GlobalWarningNoLog(Text);
      DontDeleteFiles = true;
      ExactMirrorDeletes = false;
      SCAction = scaNothing;
      RunningWithoutDeletions = true;
      if (!NoReporting)
        LogEventWarning(10, Event,
                        u"Das Profile wurde ohne Löschen von Dateien und Ordnern ausgeführt "
                        u"(siehe Logdatei).",
                        Name, this, true);
    };
    if (MightDeleteLeft && !LeftFolderForDeletedFilesOK && !Moving)
      SwitchOff(u"Das Löschen von Dateien wird deaktiviert, da der Ordner für gelöschte Dateien "
                u"auf der linken Seite nicht in Ordnung ist.",
                12);
    else if (MightDeleteRight && !RightFolderForDeletedFilesOK)
      SwitchOff(u"Das Löschen von Dateien wird deaktiviert, da der Ordner für gelöschte Dateien "
                u"auf der rechten Seite nicht in Ordnung ist.",
                13);
    // A move has to take the files away at the source, so going on without deletions is no way out
    // here: the preparation ends with an exception.
    if (Moving && ((MightDeleteLeft && !LeftFolderForDeletedFilesOK) ||
                   (MightDeleteRight && !RightFolderForDeletedFilesOK))) {
      const UnicodeString Text =
          u"Der Modus Verschieben kann nicht angewendet werden, da der Ordner für gelöschte "
          u"Dateien auf der Quellseite nicht in Ordnung ist.";
      LogLine(u"");
      LogLine(Text);
      if (!RunningUnattended) GlobalWarningNoLog(Text);
      throw EPrepException(Text);
    }
    const auto YesNo = [](bool B) { return UnicodeString(B ? u"TRUE" : u"FALSE"); };
    if (MightDeleteLeft) {
      LogLine(u"");
      LogLine(u"Der Ordner, in dem links  gelöschte Dateien abgelegt werden sollten, ist: " +
              UseMoveDeletedFilesIntoFolderL + u" (OK: " + YesNo(LeftFolderForDeletedFilesOK) +
              u")");
    }
    if (MightDeleteRight) {
      LogLine(u"");
      LogLine(u"Der Ordner, in dem rechts gelöschte Dateien abgelegt werden sollten, ist: " +
              UseMoveDeletedFilesIntoFolderR + u" (OK: " + YesNo(RightFolderForDeletedFilesOK) +
              u")");
    }
  }
  if (IgnoreType1 == IgnoreType2 && IgnoreFolder1 == IgnoreFolder2) {
    IgnoreType2 = itNone;
    IgnoreFolder2.clear();
  }
  if (!SetIgnoreFoldersOnly) LogLine(u"");
}

// ---------------------------------------------------------------------------
// Relative folder paths of the scan

void tSyncProfilePrep::CheckAndFixWhere(UnicodeString& Where) {
  // Brings a relative folder into the form with a leading delimiter: "a\b" becomes "\a\b". An
  // empty text is left alone, as it needs none.
  if (!Where.empty() && !IsDelim(Where[0])) {
    LogLine(u"Path corrected from " + Where);
    Where.insert(Where.begin(), u'\\');
    LogLine(u"   to " + Where);
  }
  // Takes out a slash right behind the leading delimiter: "\/a" becomes "\a".
  if (Where.size() > 1 && Where[1] == u'/') {
    LogLine(u"Path corrected from " + Where);
    Where.erase(1, 1);
    LogLine(u"   to " + Where);
  }
}

// ---------------------------------------------------------------------------
// Files of an HTTP side

namespace {
// ItemFlags: the entry is completed later (late entry).
constexpr uint64_t LateEntryFlag = 0x4000;

// Marks a list entry as present on the HTTP side in one of two ways. Without HTMLPreferLocalCopy
// the server is asked about this one file and its answer is stored; otherwise the other side's
// values are taken over without a request. Both set the copy modes to cmNot.
void AssumeHTTPFile(tSyncProfilePrep& P, TFileListEntry* F, bool HTTPIsLeft,
                    tQVFolderTraverse* HTTPSide, const UnicodeString& HTTPFolder) {
  if (!F || !P.HTMLAssumeLocalFilesExist || F->GetName(false) == u"$index.html") return;
  if (!P.HTMLPreferLocalCopy) {
    tQVFolderTraverse* Net = GetUnderlyingInternetTraverser(HTTPSide);
    // Without an internet traverser there is nobody to ask, and the entry stays as it was.
    if (!Net) return;
    const bool Folder = HTTPIsLeft ? F->GetIsFolderLeft() : F->GetIsFolderRight();
    int64_t Size = -1;
    TFileTime Time = 0;
    // Any answer but 1 leaves the entry unchanged, so the file is not assumed to exist. The fields
    // are written only after this test.
    if (Net->CheckOneFileDirectly(
            JoinPathParts(HTTPFolder, F->GetName(false), UnicodeString(1, Net->GetDelim())), Folder,
            Size, Time) != 1)
      return;
    F->CopyMode = cmNot;
    F->PlannedCopyMode = cmNot;
    if (HTTPIsLeft) {
      F->SetHasLeftData(true);
      F->SetExistsLeft(true);
      F->LeftTime = Time;
      // Folders get only a time; their size field is not touched.
      if (!Folder) F->LeftSize = Size;
    } else {
      F->SetHasRightData(true);
      F->SetExistsRight(true);
      F->RightTime = Time;
      if (!Folder) F->RightSize = Size;
    }
    return;
  }
  if (HTTPIsLeft) {
    // Time, size and attributes are copied so that both sides look equal in the list.
    F->SetHasLeftData(true);
    F->SetExistsLeft(true);
    F->LeftTime = F->RightTime;
    F->LeftSize = F->RightSize;
    F->LeftAttributes = F->RightAttributes;
  } else {
    F->SetHasRightData(true);
    F->SetExistsRight(true);
    F->RightTime = F->LeftTime;
    F->RightSize = F->LeftSize;
    F->RightAttributes = F->LeftAttributes;
    F->SetIsFolderRight(F->GetIsFolderLeft());
  }
  F->CopyMode = cmNot;
  F->PlannedCopyMode = cmNot;
  // The flag and the counter belong together: each entry flagged here adds one to
  // LateEntriesToProcess. Code that completes or drops such an entry has to keep the count in
  // step.
  F->ItemFlags |= LateEntryFlag;
  P.LateEntriesToProcess.fetch_add(1);
}
} // namespace

// When local copies are preferred, NewF must already carry its right-hand values, because they are
// the source of the left-hand ones.
void tSyncProfilePrep::CheckHTTPLeftFileExistence(TFileListEntry* NewF, tQVFolderTraverse* HTTPSide,
                                                  const UnicodeString& HTTPFolder) {
  AssumeHTTPFile(*this, NewF, true, HTTPSide, HTTPFolder);
}

// Here the left-hand values of NewF are the source and must be filled beforehand.
void tSyncProfilePrep::CheckHTTPRightFileExistence(TFileListEntry* NewF,
                                                   tQVFolderTraverse* HTTPSide,
                                                   const UnicodeString& HTTPFolder) {
  AssumeHTTPFile(*this, NewF, false, HTTPSide, HTTPFolder);
}
