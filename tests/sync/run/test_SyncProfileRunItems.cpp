#include <gtest/gtest.h>

#include <sys/stat.h>

#include "../SyncProfileRunPoolTestSupport.h"

namespace {

int64_t BytesIn(const std::string& Folder) {
  int64_t N = 0;
  for (const auto& E : std::filesystem::directory_iterator(Folder))
    N += int64_t(E.file_size());
  return N;
}

class SyncProfileRunItems : public ::testing::Test {
protected:
  TPoolTestRun P;
  TPoolFolders F;
  ThreadLogCapture Log{F.Tmp.File("run.log")};
};

// The destination fills up: copies stop with result 29 and the message,
// the rest of the rows keep their files.
TEST_F(SyncProfileRunItems, FreeSpaceRunningOutStopsCopiesWithTheMessage) {
  P.CheckFreeSpace = true;
  const std::string Data(1000, 'd');
  const int64_t Budget = 5500;
  P.FreeBytes = [&] { return Budget - BytesIn(F.R); };
  for (int I = 0; I < 10; ++I)
    F.AddRow("f" + std::to_string(I), cmLeftToRight, Data.c_str());
  RunPoolPass(P, F.Rows, F.R);
  EXPECT_EQ(P.SR->FilesCopiedL2R.load(), 5);
  EXPECT_TRUE(P.IncompleteDiskFull);
  const std::string Text = Log.Text();
  EXPECT_NE(Text.find("Wird nicht kopiert wegen Platzmangels: f5"), std::string::npos) << Text;
  int Refused = 0;
  for (TFileListEntry* E : F.Rows)
    if (E->CopyMode == cmUnsuccessful) {
      ++Refused;
      EXPECT_EQ(E->ItemFlags & 0xFF, 29u);
    }
  EXPECT_EQ(Refused, 5);
  EXPECT_EQ(BytesIn(F.R), 5000);
}

TEST_F(SyncProfileRunItems, FreeSpaceTestTable) {
  struct Case {
    bool Check;
    int64_t Free, Size, Leave;
    bool Want;
  };
  const Case Cases[] = {
      {false, 0, 100, 0, true},   // test switched off
      {true, -1, 100, 0, true},   // cannot be told
      {true, 0, 1, 0, false},     // a full local disk
      {true, 0, -50, 10, true},   // full, but the copy frees more than the reserve
      {true, 100, 90, 10, true},  // exactly enough with the reserve
      {true, 100, 91, 10, false}, // one byte short
      {true, 5, -100, 20, true},  // destination larger than the source
  };
  for (const Case& K : Cases) {
    P.CheckFreeSpace = K.Check;
    P.FreeBytes = [&] { return K.Free; };
    int32_t Vol = 7;
    EXPECT_EQ(P.CheckFreeSpaceFor(W(F.R + "/x"), K.Size, K.Leave, nullptr, Vol), K.Want)
        << K.Free << " " << K.Size << " " << K.Leave;
  }
}

// The volume is asked once per folder while its last answer leaves the next
// files room; another folder, a file the answer has no room for, or the
// bytes let go since, make it ask again, and only a fresh answer refuses.
TEST_F(SyncProfileRunItems, FreeSpaceIsAskedOncePerFolderWhileItLeavesRoom) {
  P.CheckFreeSpace = true;
  constexpr int64_t MiB = 1 << 20;
  int64_t Free = 1024 * MiB;
  int Asks = 0;
  P.FreeBytes = [&] {
    ++Asks;
    return Free;
  };
  int32_t Vol = 0;
  auto Check = [&](const std::string& Rel, int64_t Size, int64_t Leave = 0) {
    return P.CheckFreeSpaceFor(W(F.R + "/" + Rel), Size, Leave, nullptr, Vol);
  };
  for (int I = 0; I < 10; ++I)
    EXPECT_TRUE(Check("a/f" + std::to_string(I), 1000));
  EXPECT_EQ(Asks, 1);
  EXPECT_TRUE(Check("b/f", 1000));
  EXPECT_EQ(Asks, 2);
  EXPECT_FALSE(Check("b/big", 2048 * MiB));
  EXPECT_EQ(Asks, 3);
  EXPECT_FALSE(Check("b/f2", 10, 2048 * MiB));
  EXPECT_EQ(Asks, 4);
  // 200 MiB free, files of 50: each one let go counts against the answer.
  Free = 200 * MiB;
  const int Before = Asks;
  for (int I = 0; I < 4; ++I)
    EXPECT_TRUE(Check("c/f" + std::to_string(I), 50 * MiB));
  EXPECT_EQ(Asks - Before, 2);
}

// An unattended run answers the overwrite question by the profile's rule:
// a newer destination is kept unless the profile allows replacing it.
TEST_F(SyncProfileRunItems, OverwriteQuestionAnsweredByTheProfilesRuleInAnUnattendedRun) {
  for (bool Allow : {false, true}) {
    SCOPED_TRACE(Allow);
    TPoolTestRun Q;
    TPoolFolders G;
    ThreadLogCapture L2{G.Tmp.File("run.log")};
    Q.UA_OverwriteNewer = Allow;
    TFileListEntry* E = G.AddRow("n.txt", cmLeftToRight, "older left", "newer right!");
    E->LeftTime = E->RightTime - 10817LL * 10000000LL;
    RunPoolPass(Q, G.Rows, G.R);
    if (Allow) {
      EXPECT_EQ(ReadFileText(G.R + "/n.txt"), "older left");
      EXPECT_EQ(Q.SR->FilesReplacedR.load(), 1);
      EXPECT_EQ(Q.SR->ConfirmationsMissing.load(), 0);
    } else {
      EXPECT_EQ(ReadFileText(G.R + "/n.txt"), "newer right!");
      EXPECT_EQ(Q.SR->ConfirmationsMissing.load(), 1);
      EXPECT_EQ(E->CopyMode, cmUnsuccessful);
      const std::string Text = L2.Text();
      EXPECT_NE(Text.find("Neuere Datei wird nicht überschrieben"), std::string::npos) << Text;
      ASSERT_EQ(Q.permerrorlist->Count(), 1);
      EXPECT_NE(Native(Q.permerrorlist->Strings(0))
                    .find("Der Haken für die Erlaubnis, neuere Dateien mit älteren zu "
                          "überschreiben, fehlt im Profil"),
                std::string::npos)
          << Native(Q.permerrorlist->Strings(0));
    }
  }
}

TEST_F(SyncProfileRunItems, ZeroByteFileNeverReplacesAFullOneAndNothingIsAsked) {
  P.PreventZeroByteReplacements = true;
  TFileListEntry* E = F.AddRow("z.txt", cmLeftToRight, "", "content");
  RunPoolPass(P, F.Rows, F.R);
  EXPECT_EQ(ReadFileText(F.R + "/z.txt"), "content");
  EXPECT_EQ(E->ItemFlags & 0xFF, 218u);
  EXPECT_EQ(P.LastProblemKind, pkZeroBytesFile);
  EXPECT_NE(Log.Text().find("Wird nicht durch eine 0-Byte-Datei ersetzt"), std::string::npos);
}

TEST_F(SyncProfileRunItems, CopyLimitSkipsFurtherItemsForTheNextRun) {
  P.CopyOnly = 3;
  for (int I = 0; I < 5; ++I)
    F.AddRow("c" + std::to_string(I), cmLeftToRight, "c");
  RunPoolPass(P, F.Rows, F.R, 1);
  EXPECT_EQ(P.SR->FilesCopiedL2R.load(), 3);
  EXPECT_EQ(F.Rows[4]->CopyMode, cmLeftToRight);
  EXPECT_TRUE(P.CalcEndOfRepeat(false));
}

TEST_F(SyncProfileRunItems, EndOfRepeatWithPassKinds) {
  P.WorkingInPassKinds = true;
  P.PassKind = tCopyAll;
  EXPECT_FALSE(P.CalcEndOfRepeat(false));
  EXPECT_EQ(P.PassKind, tCopyAll);
  EXPECT_FALSE(P.CalcEndOfRepeat(true));
  EXPECT_EQ(P.PassKind, tDeleteFilesLast);
  EXPECT_FALSE(P.CalcEndOfRepeat(true));
  EXPECT_TRUE(P.CalcEndOfRepeat(true));
  EXPECT_EQ(P.PassKind, tDone);
  P.WorkingInPassKinds = false;
  P.Wait = true;
  P.SR->FilesWithAccessProblems = 1;
  EXPECT_FALSE(P.CalcEndOfRepeat(false));
  P.UsingRealTimeIndividualEvents = true;
  EXPECT_TRUE(P.CalcEndOfRepeat(false));
}

} // namespace
