// Whole runs that keep older versions of replaced and deleted files: the
// numbered and time-stamped names beside the file or in the versions
// folder, the removal of versions beyond the kept number after each copy,
// a version that cannot be made leaving the file as it was, and replaced
// files moved to the recycle bin.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "../SyncProfileRunTestSupport.h"

namespace {

namespace fs = std::filesystem;

// The names of the files in Folder (not below), sorted.
std::vector<std::string> FilesIn(const std::string& Folder) {
  std::vector<std::string> N;
  std::error_code Ec;
  for (const auto& E : fs::directory_iterator(Folder, Ec))
    if (E.is_regular_file()) N.push_back(E.path().filename().string());
  std::sort(N.begin(), N.end());
  return N;
}

class WholeRunVersions : public TWholeRunTest {
protected:
  const time_t T0 = time(nullptr) - 50 * 86400;
  std::unique_ptr<TWholeRun> Mirror(const char* What) {
    auto P = MakeRun("Versions ", What);
    AllowUnattendedChanges(*P);
    P->ExactMirrorDeletes = true;
    P->MultipleVersions = true;
    P->MaxVersions = 3;
    return P;
  }
  // Round r writes "v<r>" with its own time (steps that are not whole
  // hours, which a profile may take for a clock change), then mirrors.
  void Round(int r, const std::function<void(TWholeRun&)>& Settings) {
    WriteFileAt(F.Left + "/sub/a.txt", "v" + std::to_string(r), T0 + r * 5000);
    auto P = Mirror("round");
    Settings(*P);
    EXPECT_TRUE(P->Run(itNormal, true, false, false, false, 1)) << UTF8Encode(P->LastRunReport);
  }
};

// Numbered versions beside the file: each replacement shifts them, and no
// more than the kept number remain.
TEST_F(WholeRunVersions, NumberedVersionsBesideTheFileAreShifted) {
  for (int r = 1; r <= 5; ++r)
    Round(r, [](TWholeRun&) {});
  const std::string D = F.Right + "/sub/";
  EXPECT_EQ(FilesIn(D), (std::vector<std::string>{"a.$1$.txt", "a.$2$.txt", "a.$3$.txt", "a.txt"}));
  EXPECT_EQ(ReadFileText(D + "a.txt"), "v5");
  EXPECT_EQ(ReadFileText(D + "a.$1$.txt"), "v4");
  EXPECT_EQ(ReadFileText(D + "a.$2$.txt"), "v3");
  EXPECT_EQ(ReadFileText(D + "a.$3$.txt"), "v2");
}

// Versions in the versions folder, and a deleted file kept there too.
TEST_F(WholeRunVersions, TheVersionsFolderHoldsReplacedAndDeletedFiles) {
  auto InFolder = [](TWholeRun& P) { P.UseVersionsFolder = true; };
  WriteFileAt(F.Left + "/gone.txt", "gone", T0);
  for (int r = 1; r <= 3; ++r)
    Round(r, InFolder);
  fs::remove(F.Left + "/gone.txt");
  Round(4, InFolder);
  EXPECT_EQ(FilesIn(F.Right + "/sub"), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(FilesIn(F.Right + "/Older"),
            (std::vector<std::string>{"a.$1$.txt", "a.$2$.txt", "a.$3$.txt", "gone.$1$.txt"}));
  EXPECT_EQ(ReadFileText(F.Right + "/Older/a.$1$.txt"), "v3");
  EXPECT_EQ(ReadFileText(F.Right + "/Older/gone.$1$.txt"), "gone");
  EXPECT_FALSE(fs::exists(F.Right + "/gone.txt"));
}

// Time-stamped versions are never shifted: the clean-up after each copy
// removes the oldest beyond the kept number.
TEST_F(WholeRunVersions, TimeStampedVersionsBeyondTheKeptNumberAreRemoved) {
  auto Stamped = [](TWholeRun& P) {
    P.VersionTimestampNaming = true;
    P.MaxVersions = 2;
  };
  for (int r = 1; r <= 5; ++r)
    Round(r, Stamped);
  const std::vector<std::string> N = FilesIn(F.Right + "/sub");
  ASSERT_EQ(N.size(), 3u) << ::testing::PrintToString(N);
  EXPECT_EQ(ReadFileText(F.Right + "/sub/a.txt"), "v5");
  std::vector<std::string> Kept;
  for (const std::string& Name : N)
    if (Name != "a.txt") {
      EXPECT_EQ(Name.rfind("a.d", 0), 0u) << Name;
      Kept.push_back(ReadFileText(F.Right + "/sub/" + Name));
    }
  std::sort(Kept.begin(), Kept.end());
  EXPECT_EQ(Kept, (std::vector<std::string>{"v3", "v4"}));
}

// A version that cannot be made (the versions folder takes no files for
// the run's user) leaves the file as it was and no interim file beside it;
// the run reports the error.
TEST_F(WholeRunVersions, AFailedVersionLeavesTheFileAsItWas) {
  auto InFolder = [](TWholeRun& P) { P.UseVersionsFolder = true; };
  Round(1, InFolder);
  fs::create_directories(F.Right + "/Older");
  if (geteuid() == 0) {
    for (const auto& E : fs::recursive_directory_iterator(F.Tmp.path())) {
      ASSERT_EQ(lchown(E.path().c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(lchown(F.Tmp.path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(chmod((F.Right + "/Older").c_str(), 0555), 0);
  WriteFileAt(F.Left + "/sub/a.txt", "v2", T0 + 10000);
  const std::string Failure = RunAsNobody([&]() -> std::string {
    auto P = Mirror("blocked");
    InFolder(*P);
    P->Run(itNormal, true, false, false, false, 1);
    if (!ResultTextMeansFailure(P->LastRunReport))
      return "no error reported: " + UTF8Encode(P->LastRunReport);
    return std::string();
  });
  EXPECT_EQ(Failure, "");
  chmod((F.Right + "/Older").c_str(), 0755);
  EXPECT_EQ(FilesIn(F.Right + "/sub"), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(ReadFileText(F.Right + "/sub/a.txt"), "v1");
  EXPECT_EQ(FilesIn(F.Right + "/Older"), (std::vector<std::string>{}));
}

// With recycling of replaced files the old file is in the recycle bin
// after the copy, and the new one in its place.
TEST_F(WholeRunVersions, ReplacedFilesGoToTheRecycleBin) {
  const std::string Data = F.Tmp.File("data");
  fs::create_directories(Data);
  const char* Saved = getenv("XDG_DATA_HOME");
  const std::string Restore = Saved ? Saved : "";
  setenv("XDG_DATA_HOME", Data.c_str(), 1);
  auto Recycle = [](TWholeRun& P) {
    P.MultipleVersions = false;
    P.RecycleOverwrittenFiles = true;
  };
  Round(1, Recycle);
  Round(2, Recycle);
  if (Saved)
    setenv("XDG_DATA_HOME", Restore.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(FilesIn(F.Right + "/sub"), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(ReadFileText(F.Right + "/sub/a.txt"), "v2");
  EXPECT_EQ(FilesIn(Data + "/Trash/files"), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(ReadFileText(Data + "/Trash/files/a.txt"), "v1");
}

} // namespace
