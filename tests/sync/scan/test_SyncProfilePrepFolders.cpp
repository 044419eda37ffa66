// The checks before a scan over real folders: a vanished or suddenly empty
// side stops the run before anything is decided, network shares through a
// given mount table and connector, base-folder selection, folders for deleted files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "QVFileShares.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "RecordingShareConnector.h"
#include "SyncProfilePrepClass.h"
#include "SyncSideBases.h"
#include "../SyncProfileTestSupport.h"

namespace {

namespace fs = std::filesystem;

// Gives each test an unattended profile and two empty, existing base folders called left and
// right. Tests that need a missing or filled side change the folders themselves.
class PrepFolders : public ::testing::Test {
protected:
  void SetUp() override {
    // The settings live in global pointers. An ini file held in memory is put there, so that the
    // run does not depend on the settings of the machine; TearDown clears up through
    // DoneQVUtilsSettings.
    QVUseIniWrite = new TQVMemIniFile(UTF8Decode(Tmp.File("cfg.ini")), true, false);
    QVUseIniRead = nullptr;
    P.LeftTraverser = new tQVWindowsFolderTraverse();
    P.RightTraverser = new tQVWindowsFolderTraverse();
    P.NoReporting = true;
    P.RunningUnattended = true;
    ASSERT_EQ(mkdir(Left.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Right.c_str(), 0755), 0);
  }
  void TearDown() override {
    Log.Close();
    // The mount table text is global too. Emptying it keeps the invented share of one test out of
    // the next.
    SetMountInfoTextForTests(AnsiString());
    DoneQVUtilsSettings();
  }
  std::string LogText() { return Log.Text(); }
  bool Check() {
    // The paths are built anew for each call, so every check starts from the plain base folders,
    // whatever an earlier one did with its variables.
    UnicodeString L = UTF8Decode(Left), R = UTF8Decode(Right);
    return P.CheckFolderExistences(L, R, false);
  }

  // Tmp has to stay the first member: Left, Right and the log file are built from it, and members
  // are set up in the order they are declared.
  const TempDir Tmp{"qvfolders"};
  const std::string Left = Tmp.File("left");
  const std::string Right = Tmp.File("right");
  tSyncProfilePrep P{u"Job"};
  ThreadLogCapture Log{Tmp.File("run.log")};
};

// An exact mirror whose left base has gone: the check fails with its
// message before anything is decided, and the right side keeps its files.
TEST_F(PrepFolders, RemovedLeftBaseOfAnExactMirrorStopsTheRun) {
  // The most dangerous setting for a lost left side: if it were taken for an empty folder, a
  // mirror with deletions would have to remove everything on the right.
  P.LeftToRight = true;
  P.RightToLeft = false;
  P.ExactMirrorDeletes = true;
  ASSERT_TRUE(WriteFileText(Right + "/keep.txt", "data"));
  ASSERT_EQ(mkdir((Right + "/sub").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileText(Right + "/sub/also.txt", "more"));
  fs::remove_all(Left);
  EXPECT_FALSE(Check());
  EXPECT_EQ(UTF8Encode(P.NotStartedMsg), "Folders do not exist");
  EXPECT_TRUE(P.Failed);
  EXPECT_NE(UTF8Encode(P.LastRunReport).find("kann nicht auf linken Dateipfad zugreifen"),
            std::string::npos);
  EXPECT_NE(LogText().find("Kann nicht auf linken Dateipfad zugreifen: " + Left), std::string::npos)
      << LogText();
  // Either state of the list is fine here, not created or empty; what matters is that no item was
  // queued.
  EXPECT_TRUE(!P.FileList || P.FileList->empty());
  EXPECT_EQ(ReadFileText(Right + "/keep.txt"), "data");
  EXPECT_EQ(ReadFileText(Right + "/sub/also.txt"), "more");
  // The check must not create the missing base again, because the next run would then find an
  // empty folder instead of a lost one.
  EXPECT_FALSE(fs::exists(Left));
}

TEST_F(PrepFolders, SuddenlyEmptySideTable) {
  // ItemsBefore is the count from the last run: -1 means there is no database, 0 that the side was
  // empty then too. An empty side is an alarm just for counts above 0, as with 12 or 3 here.
  const struct {
    const char* What;
    bool LeftSide;
    int32_t ItemsBefore;
    bool Filled, Result;
  } Cases[] = {
      {"left empty, last run saw items", true, 12, false, false},
      {"right empty, last run saw items", false, 3, false, false},
      {"left empty, no database", true, -1, false, true},
      {"left empty, last run saw none", true, 0, false, true},
      {"left still filled", true, 12, true, true},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.What);
    const std::string Side = c.LeftSide ? Left : Right;
    // The side is made afresh for each row, so a file from an earlier row cannot hide an empty
    // folder.
    fs::remove_all(Side);
    ASSERT_EQ(mkdir(Side.c_str(), 0755), 0);
    if (c.Filled) {
      ASSERT_TRUE(WriteFileText(Side + "/a", "x"));
    }
    // The other side is empty as well. Its count of -1 keeps it from raising the alarm, so the
    // result depends on the side of the row alone.
    P.LeftItemsAtLastRun = c.LeftSide ? c.ItemsBefore : -1;
    P.RightItemsAtLastRun = c.LeftSide ? -1 : c.ItemsBefore;
    // A row that stops the run leaves Failed set, which would spoil the rows after it.
    P.Failed = false;
    EXPECT_EQ(Check(), c.Result);
    if (!c.Result) {
      const std::string Text = std::string(c.LeftSide ? "Der linke" : "Der rechte") +
                               " Basisordner ist leer, beim letzten Lauf enthielt er " +
                               std::to_string(c.ItemsBefore) + " Einträge: " + Side;
      // The message names the side, the earlier count and the path, so the user can see which
      // folder lost its content.
      EXPECT_NE(LogText().find(Text), std::string::npos) << LogText();
      EXPECT_EQ(UTF8Encode(P.LastRunReport), Text);
      EXPECT_TRUE(P.Failed);
    }
  }
}

// A share mounted already under the profile's user is used as it is; one
// that cannot be connected stops the run with its report, and the password
// stays out of the log.
TEST_F(PrepFolders, NetworkSharesAreConnectedBeforeTheRun) {
  // Takes the connection calls in place of the system, notes them in Calls and answers with the
  // codes in AddResults.
  TRecordingShareConnector Rec;
  // The table shows //nas/data mounted at /mnt/nas for bob. The profile asks for \\nas\data with
  // the same user, so both spellings must be seen as one share, and no connection call may follow.
  SetMountInfoTextForTests("36 25 0:45 / /mnt/nas rw,relatime - cifs //nas/data rw,username=bob\n");
  P.RealLeftPath = u"/mnt/nas/photos";
  P.RealRightPath = UTF8Decode(Right);
  P.Connection1.MakeConnection = true;
  P.Connection1.NetworkPath = u"\\\\nas\\data";
  P.Connection1.Username = u"bob";
  P.Connection1.Password = u"Secret-Do-Not-Log";
  EXPECT_TRUE(P.MakeNetworkconnections());
  EXPECT_TRUE(P.NetworkConnectionsMade);
  EXPECT_TRUE(Rec.Calls.empty());
  EXPECT_NE(LogText().find("Network drive is already connected correctly: /mnt/nas"),
            std::string::npos)
      << LogText();

  // A side that is not there yet.
  P.NetworkConnectionsMade = false;
  // This folder is not created, so the right side is missing and its share has to be connected
  // first.
  P.RealRightPath = UTF8Decode(Tmp.File("share"));
  // User and password are taken over; just the network path differs from the share that is
  // mounted.
  P.Connection2 = P.Connection1;
  P.Connection2.NetworkPath = u"\\\\other\\share";
  // The connector refuses the logon. This constant has the value 1326, the number expected in the
  // log below.
  Rec.AddResults = {ERROR_LOGON_FAILURE};
  EXPECT_FALSE(P.MakeNetworkconnections());
  EXPECT_FALSE(P.NetworkConnectionsMade);
  // One call in all: the mounted share is not connected again, and the refused one is not tried
  // twice. The password does reach the connector, which gives the check of the log its meaning.
  EXPECT_EQ(Rec.Calls, std::vector<std::string>{"add \\\\other\\share bob Secret-Do-Not-Log"});
  EXPECT_EQ(UTF8Encode(P.LastRunReport), "Konnte Netzwerkverbindung nicht herstellen");
  EXPECT_NE(LogText().find("Error 1326 connecting network drive \\\\other\\share"),
            std::string::npos);
  EXPECT_NE(LogText().find("Konnte Netzwerkverbindung nicht herstellen: \\\\other\\share"),
            std::string::npos);
  EXPECT_EQ(LogText().find("Secret-Do-Not-Log"), std::string::npos);
}

TEST_F(PrepFolders, BaseFoldersOfASelection) {
  // With Optimize, folders are merged into their common parent. The cut falls between whole names:
  // /srv/ab and /srv/ac share the text "/srv/a" but give "/srv". Folders on different drives have
  // no common parent and stay separate.
  const struct {
    // Wildcards are removed from an item: "C:\Data\*.txt" leaves the folder with its backslash,
    // "C:\Data\A?" leaves "C:\Data\A". A bare drive "D:" gains a backslash to mean its root.
    const char16_t* Items;
    bool Optimize;
    std::vector<std::string> Expected;
  } Cases[] = {
      {u"C:\\Data\\A,C:\\Data\\B", true, {"C:\\Data"}},
      {u"C:\\A,C:\\B", true, {"C:\\"}},
      {u"C:\\Data,D:\\Data", true, {"C:\\Data", "D:\\Data"}},
      {u"C:\\Data\\A,C:\\Data\\B", false, {"C:\\Data\\A", "C:\\Data\\B"}},
      {u"D:", false, {"D:\\"}},
      {u"C:\\Data\\*.txt", false, {"C:\\Data\\"}},
      {u"C:\\Data\\A?", false, {"C:\\Data\\A"}},
      {u"/srv/data/a,/srv/data/b", true, {"/srv/data"}},
      {u"/a,/b", true, {"/"}},
      {u"/srv/ab,/srv/ac", true, {"/srv"}},
  };
  for (const auto& c : Cases) {
    SCOPED_TRACE(UTF8Encode(c.Items));
    // The list is handed to the caller, who has to delete it; the unique_ptr does so for each row.
    std::unique_ptr<TThreadsafeStringList> L(
        P.DetermineBaseFolders(c.Items, c.Optimize, false, false));
    std::vector<std::string> Got;
    for (int32_t i = 0; i < L->Count(); ++i)
      Got.push_back(UTF8Encode(L->Strings(i)));
    EXPECT_EQ(Got, c.Expected);
  }
}

TEST_F(PrepFolders, CheckAndFixWhereTable) {
  // A name without a leading delimiter gets a backslash, and the mixed start "\/" is reduced to
  // one. A single leading slash and an empty text are left as they are.
  const struct {
    const char16_t *In, *Out;
  } Cases[] = {{u"Sub", u"\\Sub"},
               {u"\\/Sub", u"\\Sub"},
               {u"/Sub", u"/Sub"},
               {u"", u""},
               {u"\\a\\b", u"\\a\\b"}};
  for (const auto& c : Cases) {
    // The path is corrected in place, so each row works on its own copy.
    UnicodeString W = c.In;
    P.CheckAndFixWhere(W);
    EXPECT_EQ(UTF8Encode(W), UTF8Encode(c.Out));
  }
  // The log keeps the lines of all rows, so the correction made in the first one can be looked up
  // after the loop.
  EXPECT_NE(LogText().find("Path corrected from Sub"), std::string::npos);
  EXPECT_NE(LogText().find("   to \\Sub"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Folders for deleted files

TEST_F(PrepFolders, DeletedFilesFolderRulesOnAURLSide) {
  // Type, Name and Where form the rule that keeps the folder out of the comparison. "./" ties it
  // to the base, a bare name applies at any depth, and "/" or "../" lead out of the base, so no
  // rule is needed. A drive letter has no meaning on a URL, so that folder is not usable.
  const struct {
    const char16_t* Folder;
    TIgnoreTypes Type;
    const char *Name, *Where;
    bool OK;
  } Cases[] = {
      {u"./Archiv", itTopLevelOnly, "Archiv", "", true},
      {u"./Sub/Archiv", itSpecificFolder, "Archiv", "\\Sub", true},
      {u"Archiv", itAnyFolder, "Archiv", "", true},
      {u"/Archiv", itNone, "", "", true},
      {u"../Archiv", itNone, "", "", true},
      {u"C:/Archiv", itNone, "", "", false},
  };
  P.DoMoveDeletedFilesIntoFolder = true;
  P.RealLeftPath = UTF8Decode(Left);
  P.RealRightPath = u"ftp://host/base";
  // The capabilities have to match the new URL before the folder is checked, as the side was not
  // set up as an FTP side by the fixture.
  P.SetSideCapabilities(true, CapabilitiesOfSide(P.RealRightPath, P.RightFTPSettings));
  for (const auto& c : Cases) {
    SCOPED_TRACE(UTF8Encode(c.Folder));
    P.MoveDeletedFilesIntoFolderR = c.Folder;
    P.CheckFoldersForDeletedFiles(true);
    EXPECT_EQ(P.IgnoreType2, c.Type);
    EXPECT_EQ(UTF8Encode(P.IgnoreFolder2), c.Name);
    EXPECT_EQ(UTF8Encode(P.IgnoreWhere2), c.Where);
    EXPECT_EQ(P.RightFolderForDeletedFilesOK, c.OK);
  }
}

TEST_F(PrepFolders, LocalDeletedFilesFolders) {
  P.DoMoveDeletedFilesIntoFolder = true;
  P.RealLeftPath = UTF8Decode(Left);
  P.RealRightPath = UTF8Decode(Right);
  P.ThisRightPath = P.RealRightPath;
  // A right folder below the right base becomes a relative rule; a left one
  // below the left base does not.
  P.MoveDeletedFilesIntoFolderL = UTF8Decode(Left + "/old/deleted");
  // Below the right base the path splits into the name "deleted" and the place "\old", written
  // with a backslash even though the path itself uses slashes.
  P.MoveDeletedFilesIntoFolderR = UTF8Decode(Right + "/old/deleted");
  P.CheckFoldersForDeletedFiles(true);
  EXPECT_EQ(P.IgnoreType1, itNone);
  EXPECT_EQ(P.IgnoreType2, itSpecificFolder);
  EXPECT_EQ(UTF8Encode(P.IgnoreFolder2), "deleted");
  EXPECT_EQ(UTF8Encode(P.IgnoreWhere2), "\\old");
  // The same bare name on both sides: only the left rule stays.
  P.MoveDeletedFilesIntoFolderL = P.MoveDeletedFilesIntoFolderR = u"Archiv";
  P.CheckFoldersForDeletedFiles(true);
  // A rule for any folder already covers the name wherever it turns up, so a second one with the
  // same name would add nothing.
  EXPECT_EQ(P.IgnoreType1, itAnyFolder);
  EXPECT_EQ(P.IgnoreType2, itNone);
  EXPECT_EQ(UTF8Encode(P.IgnoreFolder2), "");
  // "./x" is a folder at the top level of the base.
  P.MoveDeletedFilesIntoFolderR = u"./Trash";
  P.CheckFoldersForDeletedFiles(true);
  // The left side still says "Archiv". The names now differ, so the right side gets a rule of its
  // own again.
  EXPECT_EQ(P.IgnoreType2, itTopLevelOnly);
  EXPECT_EQ(UTF8Encode(P.IgnoreFolder2), "Trash");
}

TEST_F(PrepFolders, UsableDeletedFilesFolderIsCreated) {
  P.DoMoveDeletedFilesIntoFolder = true;
  // A mirror from left to right deletes on the right, which is why the right folder is the one
  // that matters here.
  P.LeftToRight = true;
  P.RightToLeft = false;
  P.ExactMirrorDeletes = true;
  P.RealLeftPath = UTF8Decode(Left);
  P.RealRightPath = UTF8Decode(Right);
  // Neither "trash" nor "right" exists yet, so both levels have to be created. The folder lies
  // outside the two bases.
  P.MoveDeletedFilesIntoFolderR = UTF8Decode(Tmp.File("trash/right"));
  P.CheckFoldersForDeletedFiles(false);
  EXPECT_TRUE(P.RightFolderForDeletedFilesOK);
  EXPECT_TRUE(fs::is_directory(Tmp.File("trash/right")));
  EXPECT_FALSE(P.RunningWithoutDeletions);
  EXPECT_NE(LogText().find("Der Ordner, in dem rechts gelöschte Dateien abgelegt werden sollten, "
                           "ist: " +
                           Tmp.File("trash/right") + " (OK: TRUE)"),
            std::string::npos)
      << LogText();
}

TEST_F(PrepFolders, UnusableDeletedFilesFolderSwitchesDeletionsOff) {
  // Three ways to be unusable: the root of the file system, a path that would need a folder inside
  // a regular file, and no path at all.
  const struct {
    const char* What;
    std::string Folder;
  } Cases[] = {
      {"the root", "/"},
      {"below a file", Tmp.File("afile/sub")},
      {"empty", ""},
  };
  ASSERT_TRUE(WriteFileText(Tmp.File("afile"), "x"));
  for (const auto& c : Cases) {
    SCOPED_TRACE(c.What);
    // All switches are set again for each row, because a failed check changes some of them:
    // ExactMirrorDeletes goes off, DontDeleteFiles and RunningWithoutDeletions go on.
    P.DoMoveDeletedFilesIntoFolder = true;
    P.LeftToRight = true;
    P.RightToLeft = false;
    P.ExactMirrorDeletes = true;
    P.DontDeleteFiles = false;
    P.RunningWithoutDeletions = false;
    P.MoveFilesMode = mmCopy;
    P.RealLeftPath = UTF8Decode(Left);
    P.RealRightPath = UTF8Decode(Right);
    P.MoveDeletedFilesIntoFolderR = UTF8Decode(c.Folder);
    P.CheckFoldersForDeletedFiles(false);
    EXPECT_FALSE(P.RightFolderForDeletedFilesOK);
    // The run goes on without deletions rather than deleting files for good, and
    // RunningWithoutDeletions records that this was not the user's setting.
    EXPECT_TRUE(P.DontDeleteFiles);
    EXPECT_FALSE(P.ExactMirrorDeletes);
    EXPECT_TRUE(P.RunningWithoutDeletions);
    EXPECT_NE(LogText().find("Das Löschen von Dateien wird deaktiviert, da der Ordner für "
                             "gelöschte Dateien auf der rechten Seite nicht in Ordnung ist."),
              std::string::npos);
  }
  EXPECT_FALSE(fs::exists(Tmp.File("afile/sub")));
  // In move mode an unusable folder on the source stops the run.
  P.MoveFilesMode = mmMoveNormal;
  // The direction is still left to right from the loop, so left is the source. A move has to take
  // files away there, so switching deletions off is no way out and the check throws.
  P.MoveDeletedFilesIntoFolderL = u"/";
  EXPECT_THROW(P.CheckFoldersForDeletedFiles(false), EPrepException);
}

TEST_F(PrepFolders, FilesOfAnHTTPSideTakenAsPresent) {
  // Builds an entry that exists on the right alone and is due to be copied to the left, the state
  // in which the check may assume a local copy.
  const auto Make = [](const char16_t* Name) {
    PFileListEntry E = NewFileListEntry();
    E->SetNameW(Name);
    E->SetExistsRight(true);
    E->SetHasRightData(true);
    E->RightSize = 77;
    E->RightTime = 123456789;
    E->RightAttributes = 0x20;
    E->CopyMode = cmRightToLeft;
    return E;
  };
  PFileListEntry A = Make(u"a.txt"), Index = Make(u"$index.html");
  P.HTMLAssumeLocalFilesExist = true;
  P.HTMLPreferLocalCopy = true;
  // Starts from zero so that the count after both calls can be checked exactly.
  P.LateEntriesToProcess = 0;
  P.CheckHTTPLeftFileExistence(A, nullptr, u"");
  P.CheckHTTPLeftFileExistence(Index, nullptr, u"");
  EXPECT_TRUE(A->GetExistsLeft());
  // The assumed file takes size, time and attributes from the right. Both sides then look equal,
  // which fits the copy being dropped.
  EXPECT_EQ(A->LeftSize, 77);
  EXPECT_EQ(A->LeftTime, 123456789);
  EXPECT_EQ(A->LeftAttributes, 0x20u);
  EXPECT_EQ(A->CopyMode, cmNot);
  EXPECT_EQ(A->ItemFlags & 0x4000, 0x4000u);
  // The index page is exempt from the assumption: it stays missing on the left and is still
  // fetched.
  EXPECT_FALSE(Index->GetExistsLeft());
  EXPECT_EQ(Index->CopyMode, cmRightToLeft);
  EXPECT_EQ(P.LateEntriesToProcess.load(), 1);
  // Without the option nothing is assumed.
  PFileListEntry B = Make(u"b.txt");
  P.HTMLAssumeLocalFilesExist = false;
  P.CheckHTTPLeftFileExistence(B, nullptr, u"");
  EXPECT_FALSE(B->GetExistsLeft());
  // These entries are in no tree, so the test has to free them itself.
  for (PFileListEntry E : {A, Index, B})
    delete DisposeFileListEntry(E);
}

// While a run lasts, files below both sides, and below each folder of a left
// side made of selected folders, are reached from their bases.
TEST_F(PrepFolders, EverySideBaseIsRegisteredForTheRun) {
  const std::string A = Tmp.File("sel/a"), B = Tmp.File("sel/b");
  fs::create_directories(A);
  fs::create_directories(B);
  // Tells whether a path lies below a registered base. The files asked for here are not created,
  // so the answer depends on the path.
  auto Below = [](const std::string& Path) { return BeneathResolve(Path).Below; };
  P.StoredLeftPath = P.RealLeftPath = UTF8Decode(Left);
  P.StoredRightPath = P.RealRightPath = UTF8Decode(Right);
  {
    // The registration lasts as long as this object, so it needs a name and a block of its own.
    // Once the block ends, the same path is no longer below a base.
    const auto Bases = RegisterSideBases(P);
    EXPECT_TRUE(Below(Left + "/f"));
    EXPECT_TRUE(Below(Right + "/f"));
    EXPECT_FALSE(Below(A + "/f"));
  }
  EXPECT_FALSE(Below(Left + "/f"));
  // With "*" as left path the side consists of the folders in SubfolderSelections, separated by
  // commas, and each of them becomes a base.
  P.StoredLeftPath = P.RealLeftPath = u"*";
  P.SubfolderSelections = UTF8Decode(A + "," + B);
  {
    const auto Bases = RegisterSideBases(P);
    EXPECT_TRUE(Below(A + "/f"));
    EXPECT_TRUE(Below(B + "/f"));
    EXPECT_TRUE(Below(Right + "/f"));
    // The folder "c" lies beside the selected ones. It must stay out, which shows that the common
    // parent "sel" was not registered in their place.
    EXPECT_FALSE(Below(Tmp.File("sel/c/f")));
  }
  EXPECT_FALSE(Below(A + "/f"));
}

} // namespace
