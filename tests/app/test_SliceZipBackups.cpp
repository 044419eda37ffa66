// Whole runs of a profile that keeps versions of a large file as zip
// archives built block by block: the first run stores the whole file, each
// later run only the slices that changed, as the next link of the chain.
// The archives are checked by an independent reader (Python's zipfile,
// tests/sync/copy/fixtures/slice_archive_check.py); the way back rebuilds
// each version byte-identical from its chain.
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "TestLabels.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t FileSize = 200000; // 98 slices of 2048, the last one short
constexpr size_t Slice = 2048;

class SliceZipBackups : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    // Small files qualify for block-level updating.
    WriteFileText(Ini, ReadFileText(Ini) + "MinPartialSize=65536\r\n");
    MakeSides();
    Versions.push_back(RandomBytes(FileSize, 1));
  }
  const std::string Temp = Dir + "/tmp";
  TProgramTempFolder TempFolder{Temp};
  std::vector<std::string> Versions;

  int Sh(const std::string& Cmd, std::string* Out = nullptr) {
    const TAppRun R = RunProgram("/bin/sh", {"-c", Cmd}, Home, Dir);
    if (Out) *Out = R.Output;
    return R.Exit;
  }
  std::set<std::string> Files(const std::string& Side) {
    std::set<std::string> R;
    for (const auto& E : fs::directory_iterator(Dir + "/" + Side))
      if (E.is_regular_file()) R.insert(E.path().filename().string());
    return R;
  }
  static void SetSettings(tSyncProfileBase& P) {
    P.Subfolders = true;
    P.CompressIndividuallyR = true;
    P.PartialFileUpdating = true;
    P.MultipleVersions = true;
    P.MaxVersions = 20;
    P.StoreTimestampInFileNameR = true;
  }
  // Writes version N of left/big.bin (changed against N-1 in the slices
  // given) with its own modification time, older versions earlier.
  void WriteVersion(size_t N, const std::vector<size_t>& ChangedSlices) {
    if (N > 0) {
      std::string V = Versions[N - 1];
      for (size_t S : ChangedSlices) {
        const size_t Len = std::min(Slice, FileSize - S * Slice);
        V.replace(S * Slice, Len, RandomBytes(Len, uint32_t(100 * N + S)));
      }
      Versions.push_back(V);
    }
    ASSERT_TRUE(WriteFileText(Dir + "/left/big.bin", Versions[N]));
    ASSERT_TRUE(WriteFileText(Dir + "/v" + std::to_string(N), Versions[N]));
    const time_t T = time(nullptr) - 86400 * 40 + time_t(N) * 86400 * 5;
    struct timeval Tv[2] = {{T, 0}, {T, 0}};
    ASSERT_EQ(utimes((Dir + "/left/big.bin").c_str(), Tv), 0);
  }
  // The archive a run added at the right side.
  std::string NewArchive(const std::set<std::string>& Before, const std::string& Output) {
    std::vector<std::string> Added;
    for (const std::string& F : Files("right"))
      if (!Before.count(F) && F.rfind("big.", 0) == 0) Added.push_back(F);
    std::string All;
    for (const std::string& F : Files("right"))
      All += F + " ";
    EXPECT_EQ(Added.size(), 1u) << All << "\n" << Output;
    return Added.empty() ? std::string() : Added[0];
  }
  std::string Check(const std::string& Archive, size_t N, const std::string& SeqID,
                    const std::string& DepName) {
    std::string Cmd = "python3 '" + Fixtures() + "/slice_archive_check.py' 'right/" + Archive +
                      "' v" + std::to_string(N) + " " +
                      (N == 0 ? std::string("-") : "v" + std::to_string(N - 1)) + " big.bin " +
                      SeqID + " " + std::to_string(N);
    if (N > 0) Cmd += " " + std::to_string(N - 1) + " '" + DepName + "'";
    std::string Out;
    Sh(Cmd + " 2>&1", &Out);
    return Out;
  }
  static std::string Fixtures() {
    // The tests run in the build folder, which __FILE__ is relative to.
    return (fs::absolute(__FILE__).parent_path().parent_path() / "sync/copy/fixtures").string();
  }
  // Stores the profile that copies the right side back into Dir/Into.
  std::string StoreBack(const std::string& Into) {
    const std::string Name = Unique("Slice Back " + Into);
    mkdir((Dir + "/" + Into).c_str(), 0755);
    StoreProfile(Name, Into, "right", [](tSyncProfileBase& P) {
      SetSettings(P);
      P.LeftToRight = false;
      P.RightToLeft = true;
    });
    return Name;
  }
  // Version N goes to the right side in one run, as the next archive of
  // the chain: its name ends in ".i<id>" + Tag + ".s200000.zip" (checked
  // also by the independent reader). Small says it holds only a few slices.
  void RunVersion(const std::string& There, size_t N, const std::vector<size_t>& Changed,
                  const std::string& Tag, bool Small) {
    WriteVersion(N, Changed);
    const std::set<std::string> Before = Files("right");
    const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + There});
    ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
    Archives.push_back(NewArchive(Before, R.Output));
    std::smatch M;
    const std::regex End(R"(\.i(\d+))" + std::regex_replace(Tag, std::regex(R"(\.)"), "\\.") +
                         R"(\.s200000\.zip$)");
    ASSERT_TRUE(std::regex_search(Archives[N], M, End)) << Archives[N] << "\n" << R.Output;
    if (N == 0) SeqID = M[1];
    EXPECT_EQ(M[1].str(), SeqID) << Archives[N];
    EXPECT_EQ(Check(Archives[N], N, SeqID, N ? Archives[N - 1] : ""), "OK\n") << Archives[N];
    if (Small) {
      EXPECT_LT(fs::file_size(Dir + "/right/" + Archives[N]), 5 * Slice + 1000) << Archives[N];
    }
  }
  std::vector<std::string> Archives;
  std::string SeqID;
};

QV_DATABASE_SUITE(SliceZipBackups);

TEST_F(SliceZipBackups, AFileChangedInPlacesMakesAChainAndTheWayBackRebuildsEachVersion) {
  const std::string There = Unique("Slice There");
  StoreProfile(There, "left", "right", SetSettings);
  const std::string Back = StoreBack("restored");
  const std::vector<size_t> Changes[] = {{}, {3, 40}, {3, 97}};
  const char* Tags[] = {".n0.k6", ".n1.o0.k0", ".n2.o1.k0"};
  for (size_t N = 0; N < 3; ++N) {
    RunVersion(There, N, Changes[N], Tags[N], N > 0);
    if (HasFatalFailure()) return;
    const TAppRun B = Run({"/INI=" + Ini, "/RUN=" + Back});
    ASSERT_EQ(B.Exit, ecSuccess) << B.Output;
    EXPECT_EQ(ReadFileText(Dir + "/restored/big.bin"), Versions[N]) << "version " << N << "\n"
                                                                    << B.Output;
    EXPECT_EQ(Files("restored"), (std::set<std::string>{"a.txt", "big.bin"})) << B.Output;
  }
  // Every version is still there; the temporary folder is empty.
  EXPECT_EQ(Files("right").size(), 4u);
  EXPECT_TRUE(fs::is_empty(Temp));
}

// Versions five days apart; only what a kept version needs stays.
TEST_F(SliceZipBackups, TheCleanUpKeepsEveryVersionAKeptOneDependsOn) {
  const std::string There = Unique("Slice Clean");
  StoreProfile(There, "left", "right", [](tSyncProfileBase& P) {
    SetSettings(P);
    P.RemoveOldIncrementals = true;
    P.RemoveIncrementalsOlderThanDays = 1;
    P.MaxVersions = 1;
  });
  std::vector<size_t> All;
  for (size_t S = 0; S * Slice < FileSize; ++S)
    All.push_back(S);
  struct Step {
    std::vector<size_t> Changed;
    const char* Tag;
    std::vector<size_t> Kept; // the archives at the right side afterwards
  } Steps[] = {
      {{}, ".n0.k6", {0}},
      {{3, 40}, ".n1.o0.k0", {0, 1}},    // needs n0
      {{3, 97}, ".n2.o1.k0", {0, 1, 2}}, // needs n1 and through it n0
      {All, ".n3.k6", {0, 1, 2, 3}},     // a complete upload: nothing goes
      // Needs only n3: n1 and n2 go, n0 stays as a checkpoint, which the
      // profile keeps.
      {{10}, ".n4.o3.k0", {0, 3, 4}},
  };
  for (size_t N = 0; N < std::size(Steps); ++N) {
    RunVersion(There, N, Steps[N].Changed, Steps[N].Tag,
               !Steps[N].Changed.empty() && Steps[N].Changed.size() < 5);
    if (HasFatalFailure()) return;
    std::set<std::string> Want = {"a.txt.s5.zip"};
    for (size_t K : Steps[N].Kept)
      Want.insert(Archives[K]);
    EXPECT_EQ(Files("right"), Want) << "after version " << N;
  }
  const std::string Back = StoreBack("restored");
  const TAppRun B = Run({"/INI=" + Ini, "/RUN=" + Back});
  ASSERT_EQ(B.Exit, ecSuccess) << B.Output;
  EXPECT_EQ(ReadFileText(Dir + "/restored/big.bin"), Versions.back()) << B.Output;
}

// A link of the chain that cannot be read fails the restore with its name;
// the file is not written under its final name.
TEST_F(SliceZipBackups, ADamagedLinkIsNamedAndNothingTakesTheFinalName) {
  const std::string There = Unique("Slice Damaged");
  StoreProfile(There, "left", "right", SetSettings);
  const std::vector<size_t> Changes[] = {{}, {3, 40}, {3, 97}};
  const char* Tags[] = {".n0.k6", ".n1.o0.k0", ".n2.o1.k0"};
  for (size_t N = 0; N < 3; ++N) {
    RunVersion(There, N, Changes[N], Tags[N], N > 0);
    if (HasFatalFailure()) return;
  }
  // The data of slice 40, which only the middle link holds.
  const std::string Middle = Dir + "/right/" + Archives[1];
  std::string Z = ReadFileText(Middle);
  const size_t At = Z.find("big.bin_offs_81920.part");
  ASSERT_NE(At, std::string::npos);
  for (size_t I = At + 60; I < At + 200 && I < Z.size(); ++I)
    Z[I] = char(Z[I] ^ 0x5A);
  ASSERT_TRUE(WriteFileText(Middle, Z));
  const std::string Back = StoreBack("restored");
  const TAppRun B = Run({"/INI=" + Ini, "/RUN=" + Back});
  EXPECT_NE(B.Exit, ecSuccess) << B.Output;
  std::string Logs;
  Sh("cat logs/* 2>/dev/null", &Logs);
  EXPECT_NE((B.Output + Logs).find(Archives[1]), std::string::npos) << B.Output << Logs;
  EXPECT_FALSE(fs::exists(Dir + "/restored/big.bin"));
}

} // namespace

namespace {

// A slice archive someone else made whose name claims a large file and
// whose member is a small compressed run of zeros that unpacks to far
// more than it takes: the restore stops with the limit named, nothing
// takes the final name and no large work file is left.
TEST_F(SliceZipBackups, ASliceArchiveThatUnpacksToFarMoreThanItTakesIsStopped) {
  const std::string There = Unique("Slice Bomb");
  StoreProfile(There, "left", "right", SetSettings);
  RunVersion(There, 0, {}, ".n0.k6", false);
  if (HasFatalFailure()) return;
  const std::string Big = std::to_string(8 << 20);
  const std::string Forged =
      std::regex_replace(Archives[0], std::regex(R"(\.s200000\.zip$)"), ".s" + Big + ".zip");
  const std::string Script = "import zipfile,hashlib\n"
                             "src=zipfile.ZipFile('right/" +
                             Archives[0] +
                             "')\n"
                             "data=bytes(" +
                             Big +
                             ")\n"
                             "with zipfile.ZipFile('right/" +
                             Forged +
                             "','w',zipfile.ZIP_DEFLATED) as z:\n"
                             "  z.comment=src.comment\n"
                             "  for i in src.infolist():\n"
                             "    n=zipfile.ZipInfo(i.filename,date_time=i.date_time)\n"
                             "    n.comment=i.comment; n.compress_type=zipfile.ZIP_DEFLATED\n"
                             "    z.writestr(n, hashlib.md5(data).hexdigest().encode() if "
                             "i.filename=='MD5.TXT' else data)\n";
  WriteFileText(Dir + "/forge.py", Script);
  ASSERT_EQ(Sh("python3 forge.py 2>&1 && rm 'right/" + Archives[0] + "'"), 0);
  std::string Settings = ReadFileText(Ini);
  Settings.insert(Settings.find("[Main]\r\n") + 8, "MaxUnpackRatio=10\r\nMaxUnpackFloorMB=1\r\n");
  WriteFileText(Ini, Settings);
  const std::string Back = StoreBack("restored");
  const TAppRun B = Run({"/INI=" + Ini, "/RUN=" + Back});
  EXPECT_NE(B.Exit, ecSuccess) << B.Output;
  std::string Logs;
  Sh("cat logs/* 2>/dev/null", &Logs);
  EXPECT_NE((B.Output + Logs).find("Unpacking stopped"), std::string::npos) << B.Output << Logs;
  EXPECT_FALSE(fs::exists(Dir + "/restored/big.bin"));
  for (const auto& E : fs::directory_iterator(Dir + "/restored"))
    EXPECT_LT(fs::file_size(E.path()), uintmax_t(1) << 20) << E.path();
}

} // namespace
