// A two-way run that finds nothing to do leaves the database of file states
// as it was: no record, folder row or slot of it is written again, and the
// next change on either side is still carried over from its records.
#include <sys/stat.h>

#include <filesystem>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "SyncProfileBaseClass.h"
#include "TestLabels.h"

namespace {

namespace fs = std::filesystem;

// The pages of a database file that hold what the program stored. The
// engine itself rewrites its header page (type 1) on every attach and its
// transaction pages (type 3) for every transaction; those say nothing of
// the records.
std::vector<std::string> StoredPages(const std::string& File) {
  const std::string Bytes = ReadFileText(File);
  if (Bytes.size() < 18) return {};
  const size_t PageSize = size_t(uint8_t(Bytes[16])) | size_t(uint8_t(Bytes[17])) << 8;
  std::vector<std::string> Pages;
  for (size_t At = 0; PageSize > 0 && At < Bytes.size(); At += PageSize) {
    const uint8_t Type = uint8_t(Bytes[At]);
    Pages.push_back(Type == 1 || Type == 3 ? std::string(1, char(Type))
                                           : Bytes.substr(At, PageSize));
  }
  return Pages;
}

class TwoWayIdleRuns : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    MakeSides();
    for (const char* D : {"left/Ordner", "left/Ordner/Tief"})
      mkdir((Dir + "/" + D).c_str(), 0755);
    for (int i = 1; i <= 6; ++i) {
      WriteFileText(Dir + "/left/f" + std::to_string(i) + ".txt", "eins " + std::to_string(i));
      WriteFileText(Dir + "/left/Ordner/g" + std::to_string(i) + ".txt", "zwei");
      WriteFileText(Dir + "/left/Ordner/Tief/h" + std::to_string(i) + ".txt", "drei");
    }
    StoreProfile(Name, "left", "right", [](tSyncProfileBase& P) {
      P.RightToLeft = P.Subfolders = true;
      P.UseReferenceList = true;
      P.SCAction = scaDeletePermanently;
      P.UA_DeleteFiles = true;
      P.UnattendedDeleteMaxPercent = 100;
    });
  }
  TAppRun RunBoth() { return Run({"/RUN=" + Name, "/INI=" + Ini}); }
  std::string DatabaseFile() const {
    for (const auto& E : fs::directory_iterator(Dir + "/db"))
      if (E.path().extension().string().rfind(".syncfdb", 0) == 0) return E.path().string();
    return std::string();
  }
  const std::string Name = Unique("Idle");
};

QV_DATABASE_SUITE(TwoWayIdleRuns);

TEST_F(TwoWayIdleRuns, NothingToDoWritesNoRecordsAndTheNextChangeIsStillCarriedOver) {
  TAppRun R = RunBoth();
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
  ASSERT_EQ(ReadFileText(Dir + "/right/Ordner/Tief/h3.txt"), "drei");
  const std::string Db = DatabaseFile();
  ASSERT_FALSE(Db.empty());

  // The first run's records are current now: each run after it has nothing
  // to do and stores nothing.
  R = RunBoth();
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
  ASSERT_NE(R.Output.find("Es gab nichts zu tun."), std::string::npos) << R.Output;
  struct stat Before {};
  ASSERT_EQ(stat(Db.c_str(), &Before), 0);
  const std::vector<std::string> Pages = StoredPages(Db);
  ASSERT_GT(Pages.size(), 3u);
  for (int Run = 1; Run <= 2; ++Run) {
    SCOPED_TRACE("idle run " + std::to_string(Run));
    R = RunBoth();
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
    EXPECT_NE(R.Output.find("Es gab nichts zu tun."), std::string::npos) << R.Output;
    struct stat After {};
    ASSERT_EQ(stat(Db.c_str(), &After), 0);
    EXPECT_EQ(After.st_ino, Before.st_ino);
    EXPECT_EQ(After.st_size, Before.st_size);
    const std::vector<std::string> Now = StoredPages(Db);
    ASSERT_EQ(Now.size(), Pages.size());
    for (size_t P = 0; P < Pages.size(); ++P)
      EXPECT_TRUE(Now[P] == Pages[P])
          << "page " << P << " of type " << int(uint8_t(Now[P][0])) << " was written";
  }

  // A deletion on the left and a change on the right are told apart from
  // the stored records, as after any other run.
  ASSERT_EQ(unlink((Dir + "/left/Ordner/g2.txt").c_str()), 0);
  WriteFileText(Dir + "/right/Ordner/Tief/h4.txt", "neu");
  const timespec Later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 60, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (Dir + "/right/Ordner/Tief/h4.txt").c_str(), Later, 0), 0);
  R = RunBoth();
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
  EXPECT_EQ(R.Output.find("Es gab nichts zu tun."), std::string::npos) << R.Output;
  EXPECT_FALSE(fs::exists(Dir + "/right/Ordner/g2.txt"));
  EXPECT_EQ(ReadFileText(Dir + "/left/Ordner/Tief/h4.txt"), "neu");

  // And recorded: nothing comes back, nothing is left to do.
  R = RunBoth();
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
  EXPECT_NE(R.Output.find("Es gab nichts zu tun."), std::string::npos) << R.Output;
  EXPECT_FALSE(fs::exists(Dir + "/left/Ordner/g2.txt"));
  EXPECT_FALSE(fs::exists(Dir + "/right/Ordner/g2.txt"));
}

} // namespace
