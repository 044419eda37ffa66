// Two-way runs with the database of file states: what changed since the last
// run on either side decides, the profile's conflict and deletion rules
// decide the rest.
#include "../PrepScenarioTestSupport.h"

namespace {

// Every file exists on both sides at the first run.
const char* const MatrixFiles[] = {"chgL.txt",     "chgR.txt",  "chgBoth.txt", "chgLdelR.txt",
                                   "delLchgR.txt", "delL.txt",  "delR.txt",    "delBoth.txt",
                                   "same.txt",     "olderL.txt"};

struct TConflictCase {
  TDCActions Rule;
  const char* ChangedBoth; // changed on both sides, the right one newer
};

const TConflictCase ConflictCases[] = {
    {dcaNothing, "cmConflict"},
    {dcaPrompt, "cmConflict"},
    {dcaUnused, "cmConflict"},
    {dcaCopySource2Dest, "cmLeftToRight"},
    {dcaCopyDest2Source, "cmRightToLeft"},
    {dcaTakeNewest, "cmRightToLeft"},
    {dcaRenameOneSource, "cmRenameRightCopyBoth"},
};

TEST_F(PrepDatabaseScenario, TwoWayMatrixUnderEachConflictRuleAndCaseMode) {
  for (const bool CaseSensitive : {true, false}) {
    for (const TConflictCase& C : ConflictCases) {
      SCOPED_TRACE(std::string("case-sensitive ") + (CaseSensitive ? "on" : "off") +
                   ", conflict rule " + std::to_string(int(C.Rule)));
      Reset();
      Settings = [&](TScenarioProfile& Q) {
        Q.CaseSensitiveMode = CaseSensitive;
        Q.DCAction = C.Rule;
      };
      for (const char* F : MatrixFiles)
        Put('B', F);
      FirstRun();

      const time_t Later = T0 + 3600, Latest = T0 + 7200;
      Put('L', "newL.txt", "new", Later);
      Put('R', "newR.txt", "new", Later);
      Put('L', "chgL.txt", "left change", Later);
      Put('R', "chgR.txt", "right change", Later);
      Put('L', "chgBoth.txt", "left both", Later);
      Put('R', "chgBoth.txt", "right both!", Latest);
      Put('L', "chgLdelR.txt", "changed", Later);
      Remove('R', "chgLdelR.txt");
      Remove('L', "delLchgR.txt");
      Put('R', "delLchgR.txt", "changed", Later);
      Remove('L', "delL.txt");
      Remove('R', "delR.txt");
      Remove('B', "delBoth.txt");
      Put('L', "olderL.txt", "restored", T0 - 3600);
      Run();

      const std::map<std::string, std::string> Expected = {
          {"newL.txt", "cmLeftToRight"},
          {"newR.txt", "cmRightToLeft"},
          {"chgL.txt", "cmLeftToRight"},
          {"chgR.txt", "cmRightToLeft"},
          {"chgBoth.txt", C.ChangedBoth},
          {"chgLdelR.txt", "cmLeftToRight"},
          {"delLchgR.txt", "cmRightToLeft"},
          {"delL.txt", "cmDelete"},
          {"delR.txt", "cmDelete"},
          {"same.txt", "cmNot"},
          // Changed on the left only, to a time older than the right: the
          // one change, copied over under every rule.
          {"olderL.txt", "cmLeftToRight"},
      };
      EXPECT_EQ(Actions(), Expected);
      const bool Conflicts = std::string(C.ChangedBoth) == "cmConflict";
      EXPECT_EQ(P->LeftConflictingFileCount > 0, Conflicts);
      if (Conflicts) {
        // Unattended, the conflicts stay in the list and in the log.
        const std::string Log = LogText();
        EXPECT_NE(Log.find("KONFLIKT (Ravelmark): \\chgBoth.txt"), std::string::npos) << Log;
        EXPECT_EQ(Log.find("KONFLIKT (Ravelmark): \\olderL.txt"), std::string::npos) << Log;
        EXPECT_TRUE(Entry("chgBoth.txt")->ActionFlags & afShownInPreview);
        EXPECT_NE(GetEntryExtraTextAnsi(Entry("chgBoth.txt"))
                      .find("Datei auf beiden Seiten geändert:\n\nUrsprünglich L: "),
                  std::string::npos);
      }
    }
  }
}

TEST_F(PrepDatabaseScenario, DeletionRules) {
  struct Case {
    TSCActions Rule;
    const char* DeletedLeft;
  } Cases[] = {
      {scaDelete, "cmDelete"},         {scaDeletePermanently, "cmDelete"}, {scaNothing, "cmNot"},
      {scaOldDelete, "cmRightToLeft"}, {scaCopyAsUsual, "cmRightToLeft"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(int(C.Rule));
    Reset();
    Settings = [&](TScenarioProfile& Q) { Q.SCAction = C.Rule; };
    Tree({{'B', "gone.txt"}, {'B', "dir/"}, {'B', "dir/inner.txt"}});
    FirstRun();
    Remove('L', "gone.txt");
    Run();
    EXPECT_EQ(Action("gone.txt"), C.DeletedLeft);
    EXPECT_EQ(P->LeftSCANothingFiles, C.Rule == scaNothing ? 1 : 0);
    // An entry without an action may be left out of the list.
    const std::string Inner = Action("dir/inner.txt");
    EXPECT_TRUE(Inner == "cmNot" || Inner == "(no entry)") << Inner;
  }
}

// Under the rule "nothing" a deletion left alone stays so at later runs; the
// mark that says so is written only when the run goes on to its actions.
TEST_F(PrepDatabaseScenario, DeletionLeftAloneIsMarkedOnlyWhenTheRunGoesAhead) {
  Settings = [](TScenarioProfile& Q) { Q.SCAction = scaNothing; };
  Tree({{'B', "gone.txt"}, {'B', "kept.txt"}});
  FirstRun();
  Remove('L', "gone.txt");
  auto Mark = [&](const UnicodeString& File, int32_t Slot) {
    tFastSyncDatabase Db;
    EXPECT_TRUE(Db.OpenDatabase(File, true, true, false, true));
    tDatabaseRec R;
    UnicodeString Path = u"\\gone.txt";
    const int64_t Idx = Db.FindRecord(Path, true, false, true, true);
    EXPECT_GT(Idx, 0);
    uint32_t Flags = 0;
    if (Idx > 0 && Db.ReadRecord(Idx, R)) Flags = R.VolData[Slot].Flags;
    Db.CloseDatabase(false, false, Now());
    return (Flags & dbfDeleted) != 0;
  };

  // A run whose preview is not carried out.
  Run();
  EXPECT_EQ(Action("gone.txt"), "cmNot");
  EXPECT_EQ(P->PendingDeletionMarkCount(), 1);
  const UnicodeString File = P->Database->dbfilename;
  const int32_t Slot = P->Database->LeftVolIdx;
  Finish();
  EXPECT_FALSE(Mark(File, Slot)) << "a preview wrote to the database";

  // A run that goes ahead marks it; a later run still leaves it alone
  // although the record then shows the file absent on the left.
  Run();
  EXPECT_EQ(P->WriteDeletionMarks(), 1);
  Settle();
  EXPECT_TRUE(Mark(File, Slot));
  Run();
  EXPECT_EQ(Action("gone.txt"), "cmNot");
  EXPECT_EQ(P->LeftSCANothingFiles, 1);
}

TEST_F(PrepDatabaseScenario, OutdatedDatabaseDecidesNoDeletion) {
  Tree({{'B', "gone.txt"}, {'B', "kept.txt"}});
  FirstRun();
  Remove('L', "gone.txt");
  Settings = [](TScenarioProfile& Q) { Q.DatabaseMustBeOutdated = true; };
  Run();
  EXPECT_TRUE(P->DatabaseProbablyOutdated);
  EXPECT_EQ(Action("gone.txt"), "cmRightToLeft") << "the standard action copies it back";
}

TEST_F(PrepDatabaseScenario, CaseOnlyRenameOnOneSide) {
  for (const bool CaseSensitive : {true, false}) {
    SCOPED_TRACE(CaseSensitive);
    Reset();
    Settings = [&](TScenarioProfile& Q) { Q.CaseSensitiveMode = CaseSensitive; };
    Put('B', "name.txt");
    FirstRun();
    Rename('L', "name.txt", "Name.txt");
    Run();
    if (CaseSensitive) {
      // Two names: the new one is copied, the old one's deletion follows.
      EXPECT_EQ(Action("Name.txt"), "cmLeftToRight");
      EXPECT_EQ(Action("name.txt"), "cmDelete");
    } else {
      // One item whose content did not change: nothing to copy or delete.
      EXPECT_EQ(Actions().size(), 1u);
      const std::string A = Actions().begin()->second;
      EXPECT_TRUE(A == "cmNot" || A == "cmAdjustCase") << A;
    }
  }
}

TEST_F(PrepDatabaseScenario, RenameOnOneSideAndEditOfTheSameFileOnTheOther) {
  Put('B', "doc.txt");
  FirstRun();
  Rename('L', "doc.txt", "renamed.txt");
  Put('R', "doc.txt", "edited on the right", T0 + 3600);
  Run();
  // The edit is not lost: it is copied back, and the renamed copy is new.
  EXPECT_EQ(Action("doc.txt"), "cmRightToLeft");
  EXPECT_EQ(Action("renamed.txt"), "cmLeftToRight");
}

TEST_F(PrepDatabaseScenario, FolderDeletedOnOneSideWhileAFileIsAddedInsideOnTheOther) {
  struct Case {
    const char* What;
    const char* Added;
  } Cases[] = {{"directly inside", "dir/new.txt"}, {"in a subfolder", "dir/sub/new.txt"}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    Reset();
    Tree({{'B', "kept.txt"},
          {'B', "dir/"},
          {'B', "dir/old.txt"},
          {'B', "dir/sub/"},
          {'B', "dir/sub/old.txt"}});
    FirstRun();
    Remove('L', "dir");
    Put('R', C.Added, "added", T0 + 3600);
    Run();
    EXPECT_EQ(Action(C.Added), "cmRightToLeft");
    // The folders that hold the new file are copied back, never deleted.
    EXPECT_EQ(Action("dir"), "cmRightToLeft");
    if (std::string(C.Added).find("sub/") != std::string::npos) {
      EXPECT_EQ(Action("dir/sub"), "cmRightToLeft");
      // Unchanged itself, the top folder is kept for what it holds.
      const std::string Log = LogText();
      EXPECT_TRUE(Log.find("items to keep: \\dir\n") != std::string::npos ||
                  Log.find("items to keep: \\dir\n") != std::string::npos)
          << Log;
    }
    // The unchanged files the left side deleted go on the right too.
    EXPECT_EQ(Action("dir/old.txt"), "cmDelete");
  }
}

TEST_F(PrepDatabaseScenario, NamesInFormCOnOneSideAndFormDOnTheOther) {
  const std::string NFC = "\xC3\xA9t\xC3\xA9.txt";   // été, composed
  const std::string NFD = "e\xCC\x81te\xCC\x81.txt"; // été, decomposed
  struct Case {
    const char* What;
    bool ChangeLeft;
    const char* Expected;
  } Cases[] = {{"unchanged", false, "cmNot"}, {"changed on the left", true, "cmLeftToRight"}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    Reset();
    Put('L', NFC);
    Put('R', NFD);
    FirstRun();
    if (C.ChangeLeft) Put('L', NFC, "changed", T0 + 3600);
    Run();
    // The two forms are two files: the first run gave each side both, and
    // each keeps its own decision, never a deletion.
    ASSERT_EQ(Actions().size(), 2u) << ::testing::PrintToString(Actions());
    EXPECT_EQ(Actions().at(NFC), C.Expected);
    EXPECT_EQ(Actions().at(NFD), "cmNot");
  }
}

} // namespace

TEST_F(PrepDatabaseScenario, UnchangedSideRulesZeroBytesAndFilesNewOnBothSides) {
  struct Case {
    const char* What;
    std::function<void(TScenarioProfile&)> Set;
    std::function<void()> Change;
    const char* Expected;
  } Cases[] = {
      {"changed on the left only, older than the right, with the right-unchanged rule",
       [](TScenarioProfile& Q) { Q.DetectUnchangedRight = true; },
       [&] { Put('L', "f.txt", "restored", T0 - 3600); }, "cmLeftToRight"},
      {"changed on the right only, with the left-unchanged rule",
       [](TScenarioProfile& Q) { Q.DetectUnchangedLeft = true; },
       [&] { Put('R', "f.txt", "right", T0 - 3600); }, "cmRightToLeft"},
      {"left emptied, zero-byte protection and the left-unchanged rule",
       [](TScenarioProfile& Q) {
         Q.PreventZeroByteReplacements = true;
         Q.DetectUnchangedLeft = true;
       },
       [&] { Put('L', "f.txt", "", T0 + 3600); }, "cmRightToLeft"},
      {"changed on both sides alike", nullptr,
       [&] {
         Put('L', "f.txt", "alike", T0 + 3600);
         Put('R', "f.txt", "alike", T0 + 3600);
       },
       "cmNot"},
      {"changed on both sides, conflicts not detected",
       [](TScenarioProfile& Q) { Q.DetectDateConflicts = false; },
       [&] {
         Put('L', "f.txt", "left", T0 + 3600);
         Put('R', "f.txt", "right!", T0 + 7200);
       },
       "cmRightToLeft"},
      {"new on both sides, told apart by the database", nullptr,
       [&] {
         Put('L', "n.txt", "left new", T0 + 3600);
         Put('R', "n.txt", "right new!", T0 + 7200);
       },
       "cmRightToLeft"},
      {"new on both sides before the last run, without archive attributes",
       [](TScenarioProfile& Q) { Q.BothNewConflict = true; },
       [&] {
         Put('L', "n.txt", "left new", T0 + 3600);
         Put('R', "n.txt", "right new!", T0 + 7200);
       },
       "cmRightToLeft"},
      {"new on both sides as a conflict",
       [](TScenarioProfile& Q) {
         Q.BothNewConflict = true;
         Q.BothNewConflictCheckArchiveFlagAndTimestamp = false;
         Q.DCAction = dcaPrompt;
       },
       [&] {
         Put('L', "n.txt", "left new", T0 + 3600);
         Put('R', "n.txt", "right new!", T0 + 7200);
       },
       "cmConflict"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    Reset();
    Settings = C.Set;
    Put('B', "f.txt");
    FirstRun();
    C.Change();
    Run();
    const bool New = Entry("n.txt") != nullptr;
    EXPECT_EQ(Action(New ? "n.txt" : "f.txt"), C.Expected);
  }
}

// The scanning threads decide at the same time, each entry against the one
// database: the decisions equal those of a single thread.
TEST_F(PrepDatabaseScenario, SeveralScanningThreadsDecideAsOne) {
  int32_t Threads = 1;
  Settings = [&](TScenarioProfile& Q) {
    Q.ScanningThreads = Threads;
    Q.DCAction = dcaPrompt;
  };
  for (int D = 0; D < 6; ++D)
    for (int F = 0; F < 8; ++F)
      Put('B', "d" + std::to_string(D) + "/sub/f" + std::to_string(F) + ".txt");
  FirstRun();
  for (int D = 0; D < 6; ++D) {
    const std::string Dir = "d" + std::to_string(D) + "/sub/";
    Remove('L', Dir + "f1.txt");
    Put('R', Dir + "f2.txt", "right", T0 + 3600);
    Put('L', Dir + "f3.txt", "left", T0 + 3600);
    Put('L', Dir + "f4.txt", "both L", T0 + 3600);
    Put('R', Dir + "f4.txt", "both R!", T0 + 7200);
  }
  Run();
  const auto One = Actions();
  EXPECT_EQ(One.at("d5/sub/f1.txt"), "cmDelete");
  EXPECT_EQ(One.at("d0/sub/f4.txt"), "cmConflict");
  const int32_t Marks = P->PendingDeletionMarkCount();
  EXPECT_EQ(Marks, 6);
  Threads = 6;
  Run();
  EXPECT_EQ(Actions(), One);
  EXPECT_EQ(P->PendingDeletionMarkCount(), Marks);
  // Every thread's conflicts reach the run's log.
  EXPECT_EQ(P->LeftConflictingFileCount, 6);
  const std::string Log = LogText();
  for (int D = 0; D < 6; ++D)
    EXPECT_NE(Log.find("KONFLIKT (Ravelmark): \\d" + std::to_string(D) + "\\sub\\f4.txt"),
              std::string::npos)
        << D << Log;
}

// A side whose base folder vanished or was emptied as a whole is no side on
// which every file was deleted: nothing is deleted on the other side.
TEST_F(PrepDatabaseScenario, VanishedOrEmptiedSideDeletesNothingOnTheOther) {
  for (const bool Vanished : {true, false}) {
    SCOPED_TRACE(Vanished ? "right base folder gone" : "right base folder emptied");
    Reset();
    Tree({{'B', "a.txt"}, {'B', "dir/"}, {'B', "dir/b.txt"}});
    FirstRun();
    std::filesystem::remove_all(Right);
    if (!Vanished) {
      ASSERT_TRUE(std::filesystem::create_directory(Right));
    }
    ExpectBuilt = false;
    Run();
    for (const auto& [Path, Mode] : Actions())
      EXPECT_NE(Mode, "cmDelete") << Path;
    if (!Vanished) {
      EXPECT_FALSE(Built);
      EXPECT_NE(LogText().find("Der rechte Basisordner ist leer, beim letzten Lauf enthielt er 2 "
                               "Einträge"),
                std::string::npos)
          << LogText();
    }
    EXPECT_TRUE(std::filesystem::exists(Left + "/dir/b.txt"));
  }
}

// A side whose storage cannot delete folders: a folder deleted on the other
// side is left undecided there, its files are still deleted one by one.
TEST_F(PrepDatabaseScenario, FolderDeletionOnASideThatCannotDeleteFolders) {
  struct TNoFolderDeletes : tQVWindowsFolderTraverse {
    bool CanDeleteFolders() override { return false; }
  };
  Settings = [](TScenarioProfile& Q) {
    if (!Q.RightTraverser) Q.RightTraverser = new TNoFolderDeletes();
  };
  Tree({{'B', "kept.txt"}, {'B', "dir/"}, {'B', "dir/old.txt"}});
  FirstRun();
  Remove('L', "dir");
  Run();
  ASSERT_NE(Entry("dir"), nullptr);
  EXPECT_EQ(Entry("dir")->CopyMode, cmUndetermined);
  EXPECT_EQ(Action("dir/old.txt"), "cmDelete");
}
