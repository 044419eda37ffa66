// Whole runs through the run entry over real folders, where the scan and the
// decisions made from it meet: deletions of an exact mirror among unchanged
// files, files new on both sides, names that differ only in case or normal
// form, and user files whose names look like the program's work files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../SyncProfileRunTestSupport.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncProfileSharedClass.h"
#include "TestLabels.h"

namespace {

namespace fs = std::filesystem;

// "Café" in form C and in form D.
const std::string CafeC = "Caf\xc3\xa9";
const std::string CafeD = "Cafe\xcc\x81";

// Every file below Root: relative name -> contents.
std::map<std::string, std::string> DecidedFiles(const std::string& Root) {
  std::map<std::string, std::string> M;
  for (const auto& E : fs::recursive_directory_iterator(Root))
    if (E.is_regular_file()) M[fs::relative(E.path(), Root).string()] = ReadFileText(E.path());
  return M;
}

void WriteAt(const std::string& Path, const std::string& Bytes, time_t Sec) {
  WriteFileAt(Path, Bytes, Sec);
}

class WholeRunScanDecisions : public TWholeRunDatabaseTest {
protected:
  std::unique_ptr<TWholeRun> Make(const char* What) {
    auto P = MakeRun("WholeRunScan ", What);
    AllowUnattendedChanges(*P);
    return P;
  }
  // Two-way with the database of file states, as the two-way example has it.
  std::unique_ptr<TWholeRun> MakeTwoWay(const char* What) {
    auto P = Make(What);
    P->LeftToRight = P->RightToLeft = true;
    P->UseReferenceList = true;
    P->DetectDateConflicts = true;
    P->SCAction = scaDeletePermanently;
    return P;
  }
  bool RunIt(TWholeRun& P) { return P.Run(itNormal, true, false, false, false, 1); }
  // The run logs written so far.
  std::string Logs() const {
    ThreadRunLog().CloseFile();
    std::string T;
    for (const auto& E : fs::directory_iterator(F.Logs))
      T += ReadFileText(E.path());
    return T;
  }

  const time_t T0 = time(nullptr) - 30 * 86400;
};

// A file deleted from a flat source whose other files are all unchanged is
// deleted from the mirror, with and without subfolders scanned.
QV_DATABASE_SUITE(WholeRunScanDecisions);

TEST_F(WholeRunScanDecisions, ExactMirrorDeletesBesideUnchangedFiles) {
  for (bool Subfolders : {true, false}) {
    SCOPED_TRACE(Subfolders);
    fs::remove_all(F.Left);
    fs::remove_all(F.Right);
    fs::create_directories(F.Left);
    fs::create_directories(F.Right);
    for (const char* N : {"a.txt", "b.txt", "c.txt"})
      WriteAt(F.Left + "/" + N, N, T0);
    auto Mirror = [&] {
      auto P = Make("mirror");
      P->ExactMirrorDeletes = true;
      P->Subfolders = Subfolders;
      return P;
    };
    {
      auto P = Mirror();
      EXPECT_TRUE(RunIt(*P)) << UTF8Encode(P->LastRunReport);
      ASSERT_EQ(DecidedFiles(F.Right), DecidedFiles(F.Left));
    }
    fs::remove(F.Left + "/b.txt");
    {
      auto P = Mirror();
      EXPECT_TRUE(RunIt(*P)) << UTF8Encode(P->LastRunReport);
      EXPECT_NE(P->LastRunReport, u"Es gab nichts zu tun.");
    }
    EXPECT_EQ(DecidedFiles(F.Right), DecidedFiles(F.Left));
  }
}

// A file new on both sides since the last run began is a conflict in an
// unattended run, also without archive attributes: neither side's file
// replaces the other's.
TEST_F(WholeRunScanDecisions, NewOnBothSidesSinceTheLastRunIsAConflict) {
  WriteAt(F.Left + "/old.txt", "old", T0);
  auto BothNew = [&] {
    auto P = MakeTwoWay("both new");
    P->BothNewConflict = true;
    P->DCAction = dcaPrompt;
    return P;
  };
  {
    auto P = BothNew();
    EXPECT_TRUE(RunIt(*P)) << UTF8Encode(P->LastRunReport);
  }
  // The last run began a minute ago; both files came after it.
  const time_t Since = time(nullptr) - 30;
  WriteAt(F.Left + "/n.txt", "new on the left", Since);
  WriteAt(F.Right + "/n.txt", "new on the right, longer", Since + 10);
  {
    auto P = BothNew();
    P->LastRun = Now() - 60.0 / 86400;
    RunIt(*P);
  }
  const std::string L = Logs();
  EXPECT_EQ(ReadFileText(F.Left + "/n.txt"), "new on the left") << L;
  EXPECT_EQ(ReadFileText(F.Right + "/n.txt"), "new on the right, longer");
  EXPECT_NE(L.find("KONFLIKT (Ravelmark): "), std::string::npos) << L;
}

// Names that differ only in case or normal form are two files: a one-way
// run copies all of them, in the base folder and below it, whether the
// profile compares names with or without case.
TEST_F(WholeRunScanDecisions, NamesThatDifferOnlyInCaseOrFormAreAllCopied) {
  for (bool CaseSensitive : {true, false}) {
    SCOPED_TRACE(CaseSensitive);
    fs::remove_all(F.Left);
    fs::remove_all(F.Right);
    fs::create_directories(F.Right);
    std::map<std::string, std::string> Want;
    for (const std::string Dir : {"", "sub/"}) {
      for (const std::string& N : std::vector<std::string>{"Foto.jpg", "foto.jpg", "FOTO.jpg",
                                                           CafeC + ".txt", CafeD + ".txt"}) {
        WriteAt(F.Left + "/" + Dir + N, "bytes of " + Dir + N, T0);
        Want[Dir + N] = "bytes of " + Dir + N;
      }
    }
    auto P = Make("twins");
    P->CaseSensitiveMode = CaseSensitive;
    EXPECT_TRUE(RunIt(*P)) << UTF8Encode(P->LastRunReport);
    EXPECT_EQ(DecidedFiles(F.Right), Want);
    EXPECT_EQ(DecidedFiles(F.Left), Want);
  }
}

// A folder holding such names on both sides survives a two-way run with the
// database, every file keeping its own bytes; a change to one of them goes
// over to its own twin on the other side only.
TEST_F(WholeRunScanDecisions, TwoWayOverNamesThatDifferOnlyInCaseOrForm) {
  for (bool CaseSensitive : {true, false}) {
    SCOPED_TRACE(CaseSensitive);
    fs::remove_all(F.Left);
    fs::remove_all(F.Right);
    fs::remove_all(F.Tmp.File("db"));
    std::map<std::string, std::string> Want;
    for (const std::string& N :
         std::vector<std::string>{"Readme.txt", "README.txt", CafeC, CafeD}) {
      WriteAt(F.Left + "/docs/" + N, "content of " + N, T0);
      WriteAt(F.Right + "/docs/" + N, "content of " + N, T0);
      Want["docs/" + N] = "content of " + N;
    }
    for (int Run = 0; Run < 2; ++Run) {
      auto P = MakeTwoWay("twins two-way");
      P->CaseSensitiveMode = CaseSensitive;
      EXPECT_TRUE(RunIt(*P)) << UTF8Encode(P->LastRunReport);
    }
    EXPECT_EQ(DecidedFiles(F.Left), Want);
    EXPECT_EQ(DecidedFiles(F.Right), Want);
    WriteAt(F.Left + "/docs/README.txt", "changed on the left", T0 + 600);
    Want["docs/README.txt"] = "changed on the left";
    {
      auto P = MakeTwoWay("twins two-way");
      P->CaseSensitiveMode = CaseSensitive;
      EXPECT_TRUE(RunIt(*P)) << UTF8Encode(P->LastRunReport);
    }
    EXPECT_EQ(DecidedFiles(F.Left), Want);
    EXPECT_EQ(DecidedFiles(F.Right), Want);
  }
}

// A file whose two sides spell its name in different cases, in the base
// folder and below it: a two-way run that compares names without case
// copies the newer side over the older under the older side's spelling.
TEST_F(WholeRunScanDecisions, TwoWayAcrossSpellingsCopiesTheNewerSide) {
  for (const std::string Dir : {"", "sub/"}) {
    WriteAt(F.Left + "/" + Dir + "Foto.jpg", "old", T0);
    WriteAt(F.Right + "/" + Dir + "foto.jpg", "newer on the right", T0 + 600);
  }
  auto P = MakeTwoWay("spellings");
  P->CaseSensitiveMode = false;
  EXPECT_TRUE(RunIt(*P)) << UTF8Encode(P->LastRunReport);
  const std::map<std::string, std::string> L = {{"Foto.jpg", "newer on the right"},
                                                {"sub/Foto.jpg", "newer on the right"}};
  const std::map<std::string, std::string> R = {{"foto.jpg", "newer on the right"},
                                                {"sub/foto.jpg", "newer on the right"}};
  EXPECT_EQ(DecidedFiles(F.Left), L) << Logs();
  EXPECT_EQ(DecidedFiles(F.Right), R);
}

// User files whose names only look like the program's work files, or have
// their very names but not the program's mark, are copied; the work files
// the program makes itself (marked as it makes them) are passed over and
// counted in the run log.
TEST_F(WholeRunScanDecisions, OnlyTheProgramsOwnWorkFilesArePassedOver) {
  const std::vector<std::string> UserFiles = {"notes.$$$",
                                              "budget.$zirbpartial$.xlsx",
                                              "a.$quorvanta.txt",
                                              "Quorvanta.listing.txt",
                                              "price$17$.txt",
                                              "Daten$17$",
                                              "plain.$quorvanta",
                                              "9.$$$x",
                                              "letter.txt.7654321.$$$",
                                              "film.mkv.$zirbpartial$",
                                              "Quorvanta.listing.$$$.43.$$$",
                                              "photo2.jpg.QuorvantaMD5"};
  const std::vector<std::string> WorkFiles = {"report.txt.1234567.$$$", "movie.mkv.$zirbpartial$",
                                              "report.txt.d20200131-u235958.s100.$quorvanta",
                                              "Quorvanta.listing.$$$.42.$$$",
                                              "photo.jpg.QuorvantaMD5"};
  for (const std::string& N : UserFiles)
    WriteAt(F.Left + "/" + N, "user " + N, T0);
  for (const std::string& N : WorkFiles) {
    WriteAt(F.Left + "/" + N, "work " + N, T0);
    ASSERT_EQ(setxattr((F.Left + "/" + N).c_str(), "user.quorvanta.work", "1", 1, 0), 0) << N;
  }
  auto P = Make("work files");
  EXPECT_TRUE(RunIt(*P)) << UTF8Encode(P->LastRunReport);
  const auto Right = DecidedFiles(F.Right);
  for (const std::string& N : UserFiles)
    EXPECT_EQ(Right.count(N), 1u) << N;
  for (const std::string& N : WorkFiles)
    EXPECT_EQ(Right.count(N), 0u) << N;
  const std::string L = Logs();
  EXPECT_NE(L.find("Work files of the program passed over: 5"), std::string::npos) << L;
}

// A name the entries cannot hold (a backslash) is named in the log and
// leaves the run incomplete; the other files are copied and nothing is
// deleted for it on the other side.
TEST_F(WholeRunScanDecisions, ANameThatCannotBeSyncedLeavesTheRunIncomplete) {
  WriteAt(F.Left + "/ok.txt", "ok", T0);
  WriteAt(F.Left + "/back\\slash", "left", T0);
  WriteAt(F.Right + "/back\\slash", "right", T0 + 60);
  auto P = Make("backslash");
  P->ExactMirrorDeletes = true;
  EXPECT_FALSE(RunIt(*P)) << UTF8Encode(P->LastRunReport);
  EXPECT_EQ(ReadFileText(F.Right + "/ok.txt"), "ok");
  EXPECT_EQ(ReadFileText(F.Right + "/back\\slash"), "right");
  const std::string L = Logs();
  EXPECT_NE(L.find("back\\slash: a name with a backslash cannot be synchronised"),
            std::string::npos)
      << L;
}

} // namespace
