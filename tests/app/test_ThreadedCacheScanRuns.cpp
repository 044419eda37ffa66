// The program started on a one-way profile that lists its destination from
// the database of file states with several scanning threads: files removed
// from the destination behind the database's back stay unseen in every
// folder, and a run that reads the destination itself copies them again.
#include <filesystem>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "TestLabels.h"

namespace {

namespace fs = std::filesystem;

class ThreadedCacheScanRuns : public ProgramOnFoldersTest {
protected:
  static std::string Folder(int d) {
    return "/dir " + std::to_string(d / 4) + "/sub " + std::to_string(d);
  }
  void Store(bool Cache) {
    StoreProfile(Name, "left", "right", [Cache](tSyncProfileBase& P) {
      P.Subfolders = true;
      P.CacheDestination = Cache;
      P.ScanningThreads = 6;
    });
  }
  const std::string Name = Unique("Cached");
  static constexpr int FolderCount = 24;
};

QV_DATABASE_SUITE(ThreadedCacheScanRuns);

TEST_F(ThreadedCacheScanRuns, TheDestinationComesFromTheDatabaseInEveryFolder) {
  MakeSides();
  for (int d = 0; d < FolderCount; ++d) {
    fs::create_directories(Dir + "/left" + Folder(d));
    for (int f = 0; f < 3; ++f)
      ASSERT_TRUE(WriteFileText(Dir + "/left" + Folder(d) + "/f" + std::to_string(f), "x"));
  }
  Store(true);
  TAppRun R = Run({"/INI=" + Ini, "/RUN=" + Name});
  ASSERT_EQ(R.Exit, 0) << R.Output;
  for (int d = 0; d < FolderCount; ++d)
    ASSERT_TRUE(fs::remove(Dir + "/right" + Folder(d) + "/f1")) << Folder(d);
  R = Run({"/INI=" + Ini, "/RUN=" + Name});
  EXPECT_EQ(R.Exit, 0) << R.Output;
  for (int d = 0; d < FolderCount; ++d)
    EXPECT_FALSE(fs::exists(Dir + "/right" + Folder(d) + "/f1")) << Folder(d);
  Store(false);
  R = Run({"/INI=" + Ini, "/RUN=" + Name});
  EXPECT_EQ(R.Exit, 0) << R.Output;
  for (int d = 0; d < FolderCount; ++d)
    EXPECT_EQ(ReadFileText(Dir + "/right" + Folder(d) + "/f1"), "x") << Folder(d);
}

} // namespace
