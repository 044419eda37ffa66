// Archives below a side's base, where a folder on the archive's path is
// swapped for a link to a folder outside the side: every step (open, read,
// write, test, split, join, the clean-up of work files) fails, and nothing
// outside the side is read, written or removed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Beneath.h"
#include "TestSupport.h"
#include "ZipArchive.h"
#include "ZipSources.h"
#include "ZipSplit.h"

namespace {

namespace fs = std::filesystem;

// A whole archive at Path with one member of Data.
void MakeArchive(const std::string& Path, const std::string& Data) {
  TZipArchive Z;
  std::string Err;
  ASSERT_TRUE(Z.Open(Path, true, Err)) << Err;
  TZipAddOptions O;
  O.Level = 0;
  ASSERT_TRUE(Z.AddBuffer("m", Data, O, Err)) << Err;
  ASSERT_TRUE(Z.Close(Err)) << Err;
}

std::string VolumeName(const std::string& Archive, int N) {
  return Archive.substr(0, Archive.size() - 4) + (N < 10 ? ".z0" : ".z") + std::to_string(N);
}

class ZipArchiveBeneath : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(Sub);
    WriteFileText(Side + "/src.txt", "the member's bytes");
    MakeVault();
  }
  // The vault holds what the names below the swapped folder would find.
  void MakeVault() {
    fs::remove_all(Vault);
    fs::create_directories(Vault);
    MakeArchive(Vault + "/a.zip", RandomBytes(3000, 7));
    MakeArchive(Vault + "/split.zip", RandomBytes(3000, 7));
    int Volumes = 0;
    std::string Err;
    ASSERT_TRUE(SplitZipArchive(
        Vault + "/split.zip", 1024, [&](int N) { return VolumeName(Vault + "/split.zip", N); },
        Volumes, Err))
        << Err;
    ASSERT_GT(Volumes, 0);
    // A work file of a writer that is long gone (no such process).
    WriteFileText(Vault + "/a.zip.4194303-1.qvziptmp", "a killed writer's");
    ASSERT_EQ(
        setxattr((Vault + "/a.zip.4194303-1.qvziptmp").c_str(), "user.quorvanta.work", "1", 1, 0),
        0);
  }
  // As another user could: the folder goes aside, a link to the vault
  // takes its place.
  void Swap() {
    ASSERT_EQ(rename(Sub.c_str(), (Sub + ".old").c_str()), 0);
    ASSERT_EQ(symlink(Vault.c_str(), Sub.c_str()), 0);
  }

  TempDir T;
  const std::string Side = T.File("side");
  const std::string Sub = Side + "/sub";
  const std::string Vault = T.File("vault");
  std::unique_ptr<TBeneathBase> Base = std::make_unique<TBeneathBase>(Side);
};

TEST_F(ZipArchiveBeneath, EveryStepThroughASwappedFolderFailsAndLeavesTheOutsideAlone) {
  const std::string A = Sub + "/a.zip", S = Sub + "/split.zip";
  auto Vol = [&](int N) { return VolumeName(S, N); };
  const std::vector<std::pair<const char*, std::function<bool()>>> Steps{
      {"create and write",
       [&] {
         TZipArchive Z;
         std::string Err;
         TZipAddOptions O;
         return Z.Open(Sub + "/new.zip", true, Err) &&
                Z.AddFileRange(Side + "/src.txt", "src.txt", 0, -1, O, Err) && Z.Close(Err);
       }},
      {"extend",
       [&] {
         TZipArchive Z;
         std::string Err;
         TZipAddOptions O;
         return Z.Open(A, true, Err) && Z.AddBuffer("more", "x", O, Err) && Z.Close(Err);
       }},
      {"read",
       [&] {
         TZipArchive Z;
         std::string Err, Data;
         int ZE = 0;
         return Z.Open(A, false, Err) && Z.Count() == 1 && Z.ReadAll(0, Data, Err, ZE);
       }},
      {"test", [&] { return TZipArchive::IsValidArchiveFile(A); }},
      {"volumes named", [&] { return ZipVolumesNamed(S) >= 0; }},
      {"split",
       [&] {
         int Volumes = 0;
         std::string Err;
         return SplitZipArchive(
             A, 1024, [&](int N) { return VolumeName(A, N); }, Volumes, Err);
       }},
      {"join",
       [&] {
         std::string Err;
         return JoinZipVolumes(S, ZipVolumesNamed(Vault + "/split.zip"), Vol, S + ".$joined$", Err);
       }},
      {"work files removed", [&] { return RemoveStaleZipWorkFiles(A) > 0; }},
  };
  Swap();
  for (const auto& [What, Step] : Steps) {
    MakeVault();
    const auto Before = TreeDigest(Vault);
    EXPECT_FALSE(Step()) << What << " went through the link";
    EXPECT_EQ(TreeDigest(Vault), Before) << What;
  }
  // Nothing was left in the folder that was moved aside either.
  EXPECT_TRUE(fs::is_empty(Sub + ".old"));
}

TEST_F(ZipArchiveBeneath, AFolderSwappedWhileAnArchiveIsWrittenGetsNoArchive) {
  // Below the base the archive is made, extended and read as anywhere.
  const std::string A = Sub + "/own.zip";
  {
    TZipArchive Z;
    std::string Err;
    TZipAddOptions O;
    ASSERT_TRUE(Z.Open(A, true, Err)) << Err;
    ASSERT_TRUE(Z.AddFileRange(Side + "/src.txt", "src.txt", 0, -1, O, Err)) << Err;
    ASSERT_TRUE(Z.Commit(Err)) << Err;
    ASSERT_TRUE(Z.AddBuffer("second", "2", O, Err)) << Err;
    ASSERT_TRUE(Z.Close(Err)) << Err;
    ASSERT_TRUE(TZipArchive::IsValidArchiveFile(A));
  }
  const std::string Old = ReadFileText(A);
  for (const bool Existing : {false, true}) {
    SCOPED_TRACE(Existing ? "an archive replaced" : "a new archive");
    const std::string Path = Existing ? A : Sub + "/fresh.zip";
    TZipArchive Z;
    std::string Err;
    TZipAddOptions O;
    ASSERT_TRUE(Z.Open(Path, true, Err)) << Err;
    ASSERT_TRUE(Z.AddFileRange(Side + "/src.txt", "again.txt", 0, -1, O, Err)) << Err;
    Swap();
    const auto Before = TreeDigest(Vault);
    EXPECT_FALSE(Z.Close(Err)) << "written though its folder is a link now";
    EXPECT_EQ(Z.LastSystemError(), ELOOP) << Err;
    Z.Discard();
    EXPECT_EQ(TreeDigest(Vault), Before);
    // The folder moved aside keeps what it had: no new archive, no work file.
    std::vector<std::string> Names;
    for (const auto& E : fs::directory_iterator(Sub + ".old"))
      Names.push_back(E.path().filename().string());
    EXPECT_EQ(Names, std::vector<std::string>{"own.zip"});
    EXPECT_EQ(ReadFileText(Sub + ".old/own.zip"), Old);
    // Put back for the next round.
    ASSERT_EQ(unlink(Sub.c_str()), 0);
    ASSERT_EQ(rename((Sub + ".old").c_str(), Sub.c_str()), 0);
  }
}

// A FIFO or a folder where the archive should be is refused at once, below
// a base and outside every base; opening a FIFO to read it would wait for a
// writer for ever. Tried in a child that an alarm ends.
TEST_F(ZipArchiveBeneath, ANonFileInTheArchivesPlaceIsRefusedWithoutWaiting) {
  ASSERT_EQ(mkfifo((Sub + "/fifo.zip").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(T.File("fifo.zip").c_str(), 0600), 0);
  fs::create_directories(Sub + "/folder.zip");
  for (const std::string& P : {Sub + "/fifo.zip", T.File("fifo.zip"), Sub + "/folder.zip"}) {
    for (const bool Create : {false, true}) {
      fflush(nullptr);
      const pid_t Kid = fork();
      ASSERT_GE(Kid, 0);
      if (Kid == 0) {
        alarm(10);
        TZipArchive Z;
        std::string Err;
        const bool Opened = Z.Open(P, Create, Err);
        _exit(Opened || TZipArchive::IsValidArchiveFile(P) || ZipVolumesNamed(P) >= 0 ? 1 : 0);
      }
      int Status = 0;
      ASSERT_EQ(waitpid(Kid, &Status, 0), Kid);
      EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0)
          << P << (Create ? " (create)" : "") << ": status " << Status;
    }
  }
}

} // namespace
