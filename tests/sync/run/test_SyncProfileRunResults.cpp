#include <gtest/gtest.h>

#include <unistd.h>

#include "../SyncProfileRunPoolTestSupport.h"
#include "SideErrors.h"
#include "protocols/MemorySide.h"

namespace {

class SyncProfileRunResults : public ::testing::Test {
protected:
  TPoolTestRun P;
  TPoolFolders F;
  ThreadLogCapture Log{F.Tmp.File("run.log")};
};

TEST_F(SyncProfileRunResults, SuccessCountsTheCopyAndSettlesTheModes) {
  struct Case {
    TCopyMode Mode;
    TCopyMode WantCompleted;
    int32_t L2R, R2L;
  };
  const Case Cases[] = {
      {cmLeftToRight, cmLeftToRight, 1, 0},
      {cmRightToLeft, cmRightToLeft, 0, 1},
      {cmLeftToRightAfterRename, cmNot, 1, 0},
      {cmRenameLeftCopyBoth, cmRightToLeft, 1, 1},
  };
  for (const Case& K : Cases) {
    TPoolTestRun Q;
    TPoolFolders G;
    TFileListEntry* E = G.AddRow("s", K.Mode, "abc", "xy");
    EXPECT_TRUE(Q.HandleResultCode(E, nullptr, 0));
    EXPECT_EQ(E->LastAction, K.WantCompleted) << int(K.Mode);
    EXPECT_EQ(E->CopyMode, cmUndetermined);
    EXPECT_EQ(Q.SR->FilesCopiedL2R.load(), K.L2R) << int(K.Mode);
    EXPECT_EQ(Q.SR->FilesCopiedR2L.load(), K.R2L) << int(K.Mode);
    EXPECT_EQ(Q.SR->BytesCopiedL2R.load(), 3 * K.L2R);
    EXPECT_DOUBLE_EQ(Q.FileNumCompleted, 1.0);
  }
}

TEST_F(SyncProfileRunResults, FailuresAreMarkedReportedAndRecorded) {
  struct Case {
    int64_t Code;
    bool WantFailed; // cmUnsuccessful
    int32_t Gone, Access, Confirmations;
    const char* Report; // in the permanent error list
    TCopyMode Mode = cmLeftToRight;
  };
  const Case Cases[] = {
      {2, true, 1, 0, 0, "existiert nicht mehr"},
      {19, true, 0, 0, 0, "schreibgeschützt"},
      // Denied by the file's permissions: no later pass can read it.
      {5, true, 0, 0, 0, "Fehler 5:"},
      // Held by another program: waited for in another pass.
      {32, false, 0, 1, 0, nullptr},
      {11, false, 0, 0, 0, nullptr},
      {29, true, 0, 0, 0, "Fehler 29:"},
      {218, true, 0, 0, 1, "Der Haken für die Erlaubnis, Dateien zu löschen"},
      {0x10000123, true, 0, 0, 0, "Fehler "},
      // A taken name: a copy waits for another pass, a move cannot gain
      // by waiting and fails at once.
      {183, false, 0, 1, 0, nullptr},
      {183, true, 0, 0, 0, "Fehler 183:", cmMove},
      {183, true, 0, 0, 0, "Fehler 183:", cmRename},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(std::to_string(K.Code) + " " + std::to_string(int(K.Mode)));
    TPoolTestRun Q;
    TPoolFolders G;
    Q.LastProblemKind = pkDeletion;
    TFileListEntry* E = G.AddRow("e", K.Mode, "abc");
    E->ItemFlags = 0xABCD00000000ULL | 0x4000;
    EXPECT_TRUE(Q.HandleResultCode(E, nullptr, K.Code));
    EXPECT_EQ(E->CopyMode == cmUnsuccessful, K.WantFailed);
    if (K.WantFailed) {
      EXPECT_EQ(E->ItemFlags & 0xFF, uint64_t(K.Code) & 0xFF);
      EXPECT_EQ((E->ItemFlags & 0x10000000ULL) != 0, (K.Code & 0x10000000) != 0);
      // The other bits of the entry stay.
      EXPECT_EQ(E->ItemFlags & 0xFFFFEFFFFF00ULL, 0xABCD00004000ULL);
    }
    EXPECT_EQ(Q.SR->FilesThatNoLongerExist.load(), K.Gone);
    EXPECT_EQ(Q.SR->FilesWithAccessProblems.load(), K.Access);
    EXPECT_EQ(Q.SR->ConfirmationsMissing.load(), K.Confirmations);
    if (K.Report) {
      ASSERT_EQ(Q.permerrorlist->Count(), 1);
      EXPECT_NE(Native(Q.permerrorlist->Strings(0)).find(K.Report), std::string::npos)
          << Native(Q.permerrorlist->Strings(0));
    }
  }
}

TEST_F(SyncProfileRunResults, AbortEndsThePassAndChangesNothing) {
  TFileListEntry* E = F.AddRow("a", cmLeftToRight, "abc");
  EXPECT_FALSE(P.HandleResultCode(E, nullptr, 217));
  EXPECT_EQ(E->CopyMode, cmLeftToRight);
  EXPECT_EQ(P.SR->FilesCopiedL2R.load(), 0);
}

// The error limit stops the run: the fourth failure passes a limit of 3.
TEST_F(SyncProfileRunResults, TheErrorLimitStopsTheRun) {
  P.MaxErrors = 3;
  for (int I = 0; I < 10; ++I)
    F.AddRow("missing" + std::to_string(I), cmLeftToRight, nullptr);
  RunPoolPass(P, F.Rows, F.R);
  EXPECT_TRUE(P.Failed);
  EXPECT_TRUE(P.AbortedTooManyErrors);
  EXPECT_EQ(P.SR->FilesWithErrors.load(), 4);
  EXPECT_EQ(P.FilesWithErrorsDisplayed, 4);
  ASSERT_GE(P.MemoLines->Count(), 1);
  EXPECT_EQ(P.MemoLines->Strings(P.MemoLines->Count() - 1), u"Abbruch - zu viele Fehler");
  EXPECT_NE(Log.Text().find("Abbruch - zu viele Fehler, Letzte Meldung: 2"), std::string::npos);
  int Untouched = 0;
  for (TFileListEntry* E : F.Rows)
    if (E->CopyMode == cmLeftToRight) ++Untouched;
  EXPECT_EQ(Untouched, 6);
}

TEST_F(SyncProfileRunResults, ErrorCountTable) {
  struct Case {
    int64_t Code;
    bool IgnoreDenied;
    int32_t WantCount;
    bool WantFailed;
  };
  const Case Cases[] = {{0, false, 0, false},
                        {5, true, 0, false},
                        {5, false, 1, false},
                        {55, true, 1, true},
                        {98, false, 1, false}};
  for (const Case& K : Cases) {
    TPoolTestRun Q;
    TFileCopyClass C(Q.BuildCopySettings(), &Q);
    Q.IgnoreAccessDeniedFiles = K.IgnoreDenied;
    C.ResultCode = K.Code;
    Q.CheckIfError(nullptr, &C);
    EXPECT_EQ(Q.SR->FilesWithErrors.load(), K.WantCount) << K.Code;
    EXPECT_EQ(bool(Q.Failed), K.WantFailed) << K.Code;
    EXPECT_EQ(Q.ErrorsTextShown.load(), K.WantCount > 0 ? 1 : 0) << K.Code;
  }
}

// A copy that found no room at its destination (a full disk here, a
// server's "no space left") leaves the run incomplete for lack of space, as
// the free-space check before a copy does; other failures do not.
TEST_F(SyncProfileRunResults, AFullDestinationLeavesTheRunIncompleteForLackOfSpace) {
  const struct {
    int64_t Code;
    bool Full;
  } Cases[] = {{112, true}, {5, false}, {2, false}, {98, false}, {0, false}};
  for (const auto& K : Cases) {
    TPoolTestRun Q;
    TFileCopyClass C(Q.BuildCopySettings(), &Q);
    C.ResultCode = K.Code;
    Q.CheckIfError(nullptr, &C);
    EXPECT_EQ(bool(Q.IncompleteDiskFull), K.Full) << K.Code;
    EXPECT_EQ(Q.SR->FilesWithErrors.load(), K.Code == 0 ? 0 : 1) << K.Code;
  }
}

// A server's word that its space is full holds back the larger files of
// the pass; a failed transfer of a file that is called so does not.
TEST_F(SyncProfileRunResults, OnlyAFullServerHoldsBackTheLargerFiles) {
  const UnicodeString Full = u"Der Online-Speicherplatz ist voll.";
  const struct {
    const char* What;
    UnicodeString Said;
    bool HeldBack;
  } Cases[] = {
      {"full", Full, true},
      {"named so", u"Connection reset: /up/" + Full + u"txt", false},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.What);
    TPoolTestRun Q;
    TPoolFolders G;
    TFileListEntry* E = G.AddRow(UTF8Encode(Full) + "txt", cmLeftToRight, "abcdef", "");
    TFileCopyClass C(Q.BuildCopySettings(), &Q);
    C.TheOriginalCurrentFileSize = 6;
    C.OurLastErrorMsg = Q.LastErrorMsg = K.Said;
    // The copier keeps the kind of a full server beside its words.
    C.OurLastErrorNumber = K.HeldBack ? ERROR_DISK_FULL : 0;
    EXPECT_TRUE(Q.HandleResultCode(E, &C, 99));
    EXPECT_EQ(C.MaxSizeToTry, K.HeldBack ? 5 : 0);
    EXPECT_EQ(E->CopyMode, cmUnsuccessful);
  }
}

// A failed transfer is counted by the kind of its failure, never by the
// words of its message: a file whose name holds the words of a full
// server, of a file gone or of one another program holds is none of them
// when its transfer fails for another reason.
TEST_F(SyncProfileRunResults, AFailedTransferCountsByItsKindNotByTheWordsOfItsName) {
  const auto SystemText = [](uint64_t Code) {
    return UTF8Encode(ErrorMessageText(Code, u"", u"", true, true));
  };
  const struct {
    const char* What;
    std::string Name;
    int32_t Kind; // 0 another failure, 1 the protocols' own class of a full
                  // server, 2 a body the server did not take whole
    int32_t Gone, Access;
    bool HeldBack;
  } Cases[] = {
      {"named as a full server", "Der Online-Speicherplatz ist voll.txt", 0, 0, 0, false},
      {"named as a file gone", SystemText(2) + ".txt", 0, 0, 0, false},
      {"named as a folder gone", SystemText(3) + ".txt", 0, 0, 0, false},
      {"named as a file held", SystemText(32) + ".txt", 0, 0, 0, false},
      {"named as a locked file", SystemText(33) + ".txt", 0, 0, 0, false},
      {"a full server", "upload.txt", 1, 0, 0, true},
      {"a full server, so named", "Der Online-Speicherplatz ist voll.txt", 1, 0, 0, true},
      {"a body the server did not take whole: no full server", "upload.txt", 2, 0, 0, false},
  };
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.What);
    ASSERT_EQ(K.Name.find('/'), std::string::npos) << K.Name;
    TPoolTestRun Q;
    TPoolFolders G;
    TFileListEntry* E = G.AddRow(K.Name, cmLeftToRight, "abcdef", "");
    TFileCopyClass C(Q.BuildCopySettings(), &Q);
    C.TheOriginalCurrentFileSize = 6;
    const UnicodeString Shown = u"/up/" + UTF8Decode(K.Name);
    int64_t Code = 0;
    if (K.Kind == 1)
      C.TransferFailed(EQVFTPAllocationExceeded(u"Der Online-Speicherplatz ist voll."), Shown,
                       Code);
    else if (K.Kind == 2)
      C.TransferFailed(
          EQVFTPNotAccepted(u"Datei nicht akzeptiert, evtl. Name verboten oder zu groß"), Shown,
          Code);
    else
      C.TransferFailed(ESideError(TSideErrorKind::GiveUp, u"Connection reset: " + Shown, 0), Shown,
                       Code);
    ASSERT_EQ(Code, ResultTransferError);
    C.ResultCode = Code;
    C.CopierState = csDone;
    Q.PerformStuffAfterCopying(&C, false, E, Code);
    EXPECT_EQ(Q.SR->FilesThatNoLongerExist.load(), K.Gone);
    EXPECT_EQ(Q.SR->FilesWithAccessProblems.load(), K.Access);
    EXPECT_EQ(Q.SR->FilesWithErrors.load(), 1);
    EXPECT_EQ(C.MaxSizeToTry, K.HeldBack ? 5 : 0);
    EXPECT_EQ(Q.InsufficientSpace, K.HeldBack);
    EXPECT_EQ(E->CopyMode, cmUnsuccessful);
  }
}

// A remote file that is gone when it is fetched to be zipped fails with the
// copier's own code; it counts as a file that no longer exists, though the
// side's message has no system text.
TEST_F(SyncProfileRunResults, ARemoteSourceGoneBeforeItsArchiveCountsAsGone) {
  const auto Store = TMemoryStore::Create(u"results" + IntToStr(int64_t(getpid())));
  Store->MakeFolder("src");
  TMemorySide Side;
  ASSERT_EQ(Side.ChDir(Store->Base() + u"/src"), 0);
  TFileListEntry* E = F.AddRow("gone.txt", cmLeftToRight, "abcdef");
  TFileCopyClass C(P.BuildCopySettings(), &P);
  C.WeAreCopyingL2R = true;
  C.Source = Store->Base() + u"/src/gone.txt";
  C.DestPath = W(F.R);
  C.SourceTraverser = &Side;
  C.SrcSize = 6;
  int64_t Code = 0;
  EXPECT_FALSE(C.DownloadSourceFirst(false, Code));
  ASSERT_EQ(Code, ResultTransferError);
  C.ResultCode = Code;
  C.CopierState = csDone;
  P.PerformStuffAfterCopying(&C, false, E, Code);
  EXPECT_EQ(P.SR->FilesThatNoLongerExist.load(), 1);
  EXPECT_EQ(P.SR->FilesWithAccessProblems.load(), 0);
  EXPECT_EQ(C.MaxSizeToTry, 0);
  EXPECT_EQ(E->CopyMode, cmUnsuccessful);
}

TEST_F(SyncProfileRunResults, DisconnectionCheckAnswersAtOnceWhenTheFoldersAreThere) {
  P.ThisLeftPath = W(F.L);
  P.ThisRightPath = W(F.R);
  EXPECT_EQ(P.CheckForDisconnection(5), cfdOK);
  EXPECT_EQ(P.CheckForDisconnection(53), cfdRetry);
  EXPECT_EQ(P.InCheckForDisconnection.load(), 0);
  EXPECT_EQ(Log.Text(), "");
  P.LeftisFTP = P.RightIsFTP = true;
  P.ThisLeftPath = P.ThisRightPath = W(F.Tmp.File("nowhere"));
  EXPECT_EQ(P.CheckForDisconnection(64), cfdRetry);
}

// A failed wait must not doom every later waiter: a check that succeeds
// clears the mark, so a thread that waits behind it gets its own answer.
TEST_F(SyncProfileRunResults, ASuccessfulCheckClearsTheEarlierFailure) {
  P.ThisLeftPath = W(F.Tmp.File("not-yet"));
  P.ThisRightPath = W(F.R);
  EXPECT_EQ(P.CheckForDisconnection(53), cfdAbort);
  EXPECT_TRUE(P.LastCheckForDisconnectionFailed.load());
  EXPECT_NE(Log.Text().find("Error accessing the folders, not waiting any longer."),
            std::string::npos);
  mkdir(F.Tmp.File("not-yet").c_str(), 0755);
  EXPECT_EQ(P.CheckForDisconnection(53), cfdRetry);
  EXPECT_FALSE(P.LastCheckForDisconnectionFailed.load());
  // A thread that waits behind a checking one takes over its verdict.
  P.InCheckForDisconnection = 1;
  TcfdResult Waiter = cfdAbort;
  std::thread T([&] { Waiter = P.CheckForDisconnection(53); });
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  P.InCheckForDisconnection = 0;
  T.join();
  EXPECT_EQ(Waiter, cfdRetry);
}

} // namespace

namespace {

// Known answers computed apart (Python): counts above 2^31 / 100 files.
TEST(SyncProfileRunResultsPercent, FileCountSharesDoNotOverflowAboveTwentyOneMillionFiles) {
  EXPECT_DOUBLE_EQ(CountPercentage(30000000, 40000000), 75.0);
  EXPECT_NEAR(CountPercentage(21474837, 21474838), 99.99999534338745, 1e-9);
  EXPECT_DOUBLE_EQ(CountPercentage(5, 0), 0.0);
  EXPECT_EQ(CountNeededForPercentage(30000000, 50), 60000000);
  EXPECT_EQ(CountNeededForPercentage(21474837, 90), 23860930);
  EXPECT_EQ(CountNeededForPercentage(10, 0), 0);
}

} // namespace
