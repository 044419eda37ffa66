// Volumes of a split archive joined back: a whole set gives the archive
// again; a volume cut short or missing fails the join before anything is
// written, and the failure names that volume.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "TestSupport.h"
#include "ZipArchive.h"
#include "ZipSplit.h"

namespace {

namespace fs = std::filesystem;

std::string SetVolume(const std::string& Archive, int N) {
  return Archive.substr(0, Archive.size() - 4) + (N < 10 ? ".z0" : ".z") + std::to_string(N);
}

// An archive of three stored members (they do not compress), split into
// volumes of 1024 bytes; the number of volumes besides the last.
int MakeSet(const std::string& Path, uint32_t Seed) {
  TZipArchive Z;
  std::string Err;
  EXPECT_TRUE(Z.Open(Path, true, Err)) << Err;
  TZipAddOptions O;
  O.Level = 0;
  EXPECT_TRUE(Z.AddBuffer("one", RandomBytes(1500, Seed), O, Err)) << Err;
  EXPECT_TRUE(Z.AddBuffer("two", RandomBytes(300, Seed + 1), O, Err)) << Err;
  EXPECT_TRUE(Z.AddBuffer("three", RandomBytes(2500, Seed + 2), O, Err)) << Err;
  EXPECT_TRUE(Z.Close(Err)) << Err;
  int Volumes = 0;
  EXPECT_TRUE(SplitZipArchive(
      Path, 1024, [&](int N) { return SetVolume(Path, N); }, Volumes, Err))
      << Err;
  return Volumes;
}

TEST(ZipSplit, AShortOrMissingVolumeFailsTheJoinAndIsNamed) {
  TempDir T;
  const std::string A = T.File("set.zip");
  const int Volumes = MakeSet(A, 1);
  ASSERT_GE(Volumes, 4);
  auto Vol = [&](int N) { return SetVolume(A, N); };
  const std::string Out = A + ".$joined$";
  std::string Err;
  int Bad = 7;
  ASSERT_TRUE(JoinZipVolumes(A, Volumes, Vol, Out, Err, &Bad)) << Err;
  EXPECT_EQ(Bad, -1);
  {
    TZipArchive Z;
    ASSERT_TRUE(Z.Open(Out, false, Err)) << Err;
    EXPECT_EQ(Z.Count(), 3);
    std::string Data;
    int ZipError = 0;
    for (const TZipMember& M : Z.Members())
      EXPECT_TRUE(Z.ReadAll(M.Index, Data, Err, ZipError)) << M.Name << ": " << Err;
  }
  ASSERT_EQ(unlink(Out.c_str()), 0);

  // Each volume in turn cut short, by a byte and by more.
  for (int N = 1; N <= Volumes; ++N) {
    for (const uintmax_t Cut : {1u, 10u, 700u}) {
      SCOPED_TRACE(std::to_string(N) + " less " + std::to_string(Cut));
      const std::string V = Vol(N);
      if (Cut >= fs::file_size(V)) continue;
      fs::copy_file(V, V + ".keep");
      fs::resize_file(V, fs::file_size(V) - Cut);
      Bad = -1;
      EXPECT_FALSE(JoinZipVolumes(A, Volumes, Vol, Out, Err, &Bad));
      EXPECT_FALSE(fs::exists(Out));
      EXPECT_FALSE(fs::exists(Out + ".$split$"));
      EXPECT_EQ(Bad, N) << Err;
      EXPECT_NE(Err.find(V), std::string::npos) << Err;
      fs::rename(V + ".keep", V);
    }
  }
  // A missing one is named too.
  fs::rename(Vol(2), Vol(2) + ".keep");
  EXPECT_FALSE(JoinZipVolumes(A, Volumes, Vol, Out, Err, &Bad));
  EXPECT_EQ(Bad, 2);
  EXPECT_NE(Err.find(Vol(2)), std::string::npos) << Err;
  EXPECT_FALSE(fs::exists(Out));
}

} // namespace
