// A two-way run whose database of file states cannot be stored (its disk is
// full: a preloaded library lets no file of the database folder grow) has
// failed and says so; the next run does not take the earlier state in the
// file for the state this run left.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "FaultInjection.h"
#include "SyncProfileBaseClass.h"
#include "TestLabels.h"

namespace {

class DatabaseNotStored : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    if (Sanitized) GTEST_SKIP() << "a preloaded library cannot come before the sanitizer run-time";
    ASSERT_EQ(access(FaultLibrary().c_str(), R_OK), 0) << FaultLibrary();
    ProgramOnFoldersTest::SetUp();
    for (const char* D : {"left", "right", "logs", "db", "saved"})
      mkdir((Dir + "/" + D).c_str(), 0700);
    StoreProfile(Name, "left", "right", [](tSyncProfileBase& P) {
      P.RightToLeft = P.UseReferenceList = P.Subfolders = true;
      P.SCAction = scaDeletePermanently;
      P.UA_DeleteFiles = true;
      P.UnattendedDeleteMaxPercent = 100;
    });
  }
  static std::string FileName(int I) { return "f" + std::to_string(100 + I) + ".txt"; }
  bool Exists(const std::string& Rel) const {
    struct stat St;
    return lstat((Dir + "/" + Rel).c_str(), &St) == 0;
  }
  TAppRun RunProfile() { return Run({"/INI=" + Ini, "/RUN=" + Name}); }
  const std::string Name = Unique("NotStored");
};

QV_DATABASE_SUITE(DatabaseNotStored);

TEST_F(DatabaseNotStored, ARunWhoseDatabaseIsNotStoredFailsAndTheNextDecidesNothingFromIt) {
  for (int I = 1; I <= 60; ++I)
    ASSERT_TRUE(WriteFileText(Dir + "/left/" + FileName(I), "file " + std::to_string(I)));
  TAppRun R = RunProfile();
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
  ASSERT_EQ(Files("right").size(), 60u) << R.Output;

  // The user deletes 50 files on the left (keeping five of them aside, time
  // and all) and makes many new ones: the database must grow to hold them.
  for (int I = 1; I <= 5; ++I)
    ASSERT_EQ(Sh("cp -p left/" + FileName(I) + " saved/"), 0);
  for (int I = 1; I <= 50; ++I)
    ASSERT_EQ(unlink((Dir + "/left/" + FileName(I)).c_str()), 0);
  for (int D = 1; D <= 200; ++D) {
    const std::string Folder = Dir + "/left/d" + std::to_string(D);
    ASSERT_EQ(mkdir(Folder.c_str(), 0700), 0);
    for (int I = 1; I <= 4; ++I)
      ASSERT_TRUE(WriteFileText(Folder + "/g" + std::to_string(I) + ".txt", "g"));
  }
  {
    FaultEnvironment Full({{"QV_FAULT_FULL_DIR", Dir + "/db"}});
    R = RunProfile();
  }
  EXPECT_EQ(R.Exit, ecRunFailed) << R.Output;
  EXPECT_NE(R.Output.find("The database of file states could not be stored: "), std::string::npos)
      << R.Output;
  EXPECT_NE(R.Output.find("No space left on device"), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("; the next run has no history of this one."), std::string::npos)
      << R.Output;
  EXPECT_EQ(R.Output.find(" 0 errors"), std::string::npos) << R.Output;
  // What the run did stands: the deletions were carried over.
  for (int I = 1; I <= 50; ++I)
    ASSERT_FALSE(Exists("right/" + FileName(I))) << I << "\n" << R.Output;
  ASSERT_TRUE(Exists("right/d200/g4.txt")) << R.Output;

  // The user takes five deleted files back. The file still holds the state
  // before the last run, in which they were on both sides: taken as the last
  // run's state, it would say they were deleted on the right since.
  for (int I = 1; I <= 5; ++I)
    ASSERT_EQ(Sh("cp -p saved/" + FileName(I) + " left/"), 0);
  R = RunProfile();
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
  for (int I = 1; I <= 5; ++I) {
    EXPECT_EQ(ReadFileText(Dir + "/left/" + FileName(I)), "file " + std::to_string(I));
    EXPECT_EQ(ReadFileText(Dir + "/right/" + FileName(I)), "file " + std::to_string(I));
  }
  // Nothing else comes back, nothing else goes.
  for (int I = 6; I <= 50; ++I) {
    EXPECT_FALSE(Exists("left/" + FileName(I))) << I;
    EXPECT_FALSE(Exists("right/" + FileName(I))) << I;
  }
  for (int I = 51; I <= 60; ++I)
    EXPECT_TRUE(Exists("left/" + FileName(I)) && Exists("right/" + FileName(I))) << I;
  EXPECT_EQ(Files("left"), Files("right"));
  EXPECT_EQ(Files("left").size(), 815u);
}

// A two-way run whose database cannot be made (the first run, on a full
// disk) has no history to keep: it fails before it copies, and leaves no
// file that the next run would take for a damaged database. The next run
// builds the database and carries the user's deletions made since over.
TEST_F(DatabaseNotStored, ATwoWayRunWhoseDatabaseCannotBeMadeFailsBeforeItCopies) {
  for (int I = 1; I <= 20; ++I)
    ASSERT_TRUE(WriteFileText(Dir + "/left/" + FileName(I), "file " + std::to_string(I)));
  TAppRun R;
  {
    FaultEnvironment Full({{"QV_FAULT_FULL_DIR", Dir + "/db"}});
    R = RunProfile();
  }
  EXPECT_EQ(R.Exit, ecRunFailed) << R.Output;
  EXPECT_NE(R.Output.find("The database of file states cannot be made in " + Dir + "/db"),
            std::string::npos)
      << R.Output;
  EXPECT_NE(R.Output.find("No space left on device"), std::string::npos) << R.Output;
  EXPECT_EQ(Files("right").size(), 0u) << R.Output;
  EXPECT_EQ(Files("db").size(), 0u) << R.Output;
  EXPECT_EQ(Sh("find home -name '*.syncfdb*' | grep -q ."), 1) << "a database elsewhere";

  for (int I = 1; I <= 5; ++I)
    ASSERT_EQ(unlink((Dir + "/left/" + FileName(I)).c_str()), 0);
  R = RunProfile();
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
  EXPECT_EQ(R.Output.find("beschädigt"), std::string::npos) << R.Output;
  for (int I = 1; I <= 5; ++I)
    EXPECT_FALSE(Exists("left/" + FileName(I)) || Exists("right/" + FileName(I))) << I;
  EXPECT_EQ(Files("left"), Files("right"));
  EXPECT_EQ(Files("right").size(), 15u);
}

} // namespace
