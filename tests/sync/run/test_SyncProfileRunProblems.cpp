#include <gtest/gtest.h>

#include "../SyncProfileRunPoolTestSupport.h"

namespace {

TEST(SyncProfileRunProblems, UnattendedRunsDecideByTheProfilesRules) {
  struct Case {
    bool MoveDeleted, RealTime;
    int32_t Want[4]; // read-only, larger, newer, deletion
  };
  const Case Cases[] = {
      {false, false, {0, 0, 218, 218}},
      {true, false, {0, 0, 218, 0}},
      {false, true, {0, 0, 218, 0}},
  };
  for (const Case& K : Cases) {
    TPoolTestRun P;
    P.RunningUnattended = true;
    P.UA_OverwriteReadOnly = true;
    P.UA_OverwriteLarger = true;
    P.UA_OverwriteNewer = false;
    P.UA_DeleteFiles = false;
    P.DoMoveDeletedFilesIntoFolder = K.MoveDeleted;
    P.UsingRealTimeIndividualEvents = K.RealTime;
    P.InitProblemHandling();
    for (int Kind = 0; Kind < 4; ++Kind)
      EXPECT_EQ(P.HowToHandleProblem(TProblemKinds(Kind), u"", u"", true, 0, 0, 0, 0), K.Want[Kind])
          << Kind << " " << K.MoveDeleted << K.RealTime;
    EXPECT_EQ(P.LastProblemKind, pkDeletion);
  }
}

TEST(SyncProfileRunProblems, AttendedRunsGoAheadOnlyWhereTheWarningIsOff) {
  TPoolTestRun P;
  P.RunningUnattended = false;
  P.WarnReadOnly = P.WarnLarger = P.WarnDeletions = true;
  P.WarnNewer = false;
  P.InitProblemHandling();
  EXPECT_EQ(P.HowToHandleProblem(pkNewer, u"", u"", true, 0, 0, 0, 0), 0);
  for (TProblemKinds K : {pkReadOnly, pkLarger, pkDeletion, pkReadOnlyFolder, pkZeroBytesFile})
    EXPECT_EQ(P.HowToHandleProblem(K, u"", u"", true, 0, 0, 0, 0), 218) << int(K);
}

TEST(SyncProfileRunProblems, ACopierWaitingForAProblemGetsItsAnswerAndIsReleased) {
  TPoolTestRun P;
  P.RunningUnattended = false;
  P.WarnNewer = false;
  P.InitProblemHandling();
  TFileCopyClass C(P.BuildCopySettings(), &P);
  C.ContinueEvent = std::make_unique<TWakeEvent>(true, false);
  C.CurrentProblemKind = pkNewer;
  C.CopierState = csProblem;
  P.HandleCopierProblem(&C);
  EXPECT_EQ(C.CurrentProblemHandlingCode, 0);
  EXPECT_EQ(C.CopierState.load(), csBusy);
  EXPECT_TRUE(C.ContinueEvent->IsSignaled());
}

TEST(SyncProfileRunProblems, ResumedBytesAreCountedAlsoWithoutAProgressDisplay) {
  TPoolTestRun P;
  P.InitProgressForFile(true, 5000, 1000, false);
  EXPECT_EQ(P.SR->TotalSkippedViaResume.load(), 1000);
  // The package writer is the run's own copier's; none without that copier.
  ASSERT_NE(P.GlobalFileCopier, nullptr);
  EXPECT_EQ(P.GlobalZIPPackages(), P.GlobalFileCopier->dmZIPPackages);
  EXPECT_NE(P.GlobalZIPPackages(), nullptr);
  P.GlobalFileCopier.reset();
  EXPECT_EQ(P.GlobalZIPPackages(), nullptr);
}

TEST(SyncProfileRunProblems, ShadowCopyErrorsOnlyWhileReadErrorsAreSuppressed) {
  TPoolTestRun P;
  EXPECT_FALSE(P.IsErrorForVSS(32));
  P.SuppressReadErrors = true;
  for (int64_t C : {5, 32, 33})
    EXPECT_TRUE(P.IsErrorForVSS(C));
  EXPECT_FALSE(P.IsErrorForVSS(2));
}

} // namespace

namespace {

// Renaming folder \A to \B: only the leading old path is replaced, without
// regard to case unless the profile is case-sensitive, where "\a" is
// another folder.
TEST(SyncProfileRunProblems, ChildrenOfARenamedFolderTakeItsNewPath) {
  TPoolTestRun P;
  TPoolFolders F;
  TFileListEntry* Folder = F.AddRow("A", cmRename, nullptr);
  Folder->SetExtraTextW(u"B");
  const std::pair<const char16_t*, const char16_t*> Cases[] = {
      {u"\\A", u"\\B"}, {u"\\a\\Y", u"\\B\\Y"}, {u"\\A\\X\\A", u"\\B\\X\\A"}};
  for (const auto& C : Cases) {
    TFileListEntry* E = F.AddRow("f", cmNot, nullptr);
    E->Parent = Folder;
    E->SetSubpath(C.first, C.first);
  }
  TFileListEntry* Outside = F.AddRow("o", cmNot, nullptr);
  Outside->SetSubpath(u"\\A", u"\\A");
  TFileListEntryList List(F.Rows.begin(), F.Rows.end());
  TFileListEntryList* OwnList = P.FileList;
  P.FileList = &List;
  P.AdjustChildrenAfterRenamedParent(0);
  P.FileList = OwnList;
  for (size_t I = 0; I < 3; ++I) {
    EXPECT_EQ(F.Rows[I + 1]->GetLeftSubPath(), Cases[I].second) << Native(Cases[I].first);
    EXPECT_EQ(F.Rows[I + 1]->GetRightSubPath(), Cases[I].second);
  }
  EXPECT_EQ(Outside->GetLeftSubPath(), u"\\A");
  P.CaseSensitiveMode = true;
  F.Rows[2]->SetSubpath(u"\\a\\Y", u"\\a\\Y");
  P.FileList = &List;
  P.AdjustChildrenAfterRenamedParent(0);
  P.FileList = OwnList;
  EXPECT_EQ(F.Rows[2]->GetLeftSubPath(), u"\\a\\Y");
}

} // namespace
