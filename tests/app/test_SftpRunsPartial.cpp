// Whole runs with an SFTP side that update large files block by block,
// made with ADD and run with "/RUN=" against sshd: a file changed in places
// sends only its changed blocks (the server's own log counts the bytes it
// wrote), ends with the same SHA-256 on both sides, and an update or an
// upload broken off by a killed program never leaves a partial file under
// the final name; the next run finishes it.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "FtpRunSupport.h"
#include "peers/SshServers.h"
#include "TestLabels.h"

namespace {

using namespace ftp_runs;
using peers::TSshServer;
namespace fs = std::filesystem;

std::string Sha256Of(const std::string& Path) {
  std::ifstream F(Path, std::ios::binary);
  if (!F) return "missing " + Path;
  EVP_MD_CTX* C = EVP_MD_CTX_new();
  EVP_DigestInit_ex(C, EVP_sha256(), nullptr);
  std::vector<char> Buf(MiB);
  while (F.read(Buf.data(), std::streamsize(Buf.size())) || F.gcount() > 0)
    EVP_DigestUpdate(C, Buf.data(), size_t(F.gcount()));
  unsigned char D[32];
  unsigned N = 0;
  EVP_DigestFinal_ex(C, D, &N);
  EVP_MD_CTX_free(C);
  static const char Hex[] = "0123456789abcdef";
  std::string S;
  for (unsigned I = 0; I < N; ++I) {
    S += Hex[D[I] >> 4];
    S += Hex[D[I] & 15];
  }
  return S;
}

// Length bytes of the file at Offset become others; the file gets time T.
void Overwrite(const std::string& Path, int64_t Offset, int64_t Length, uint64_t Seed, time_t T) {
  {
    std::fstream F(Path, std::ios::binary | std::ios::in | std::ios::out);
    F.seekp(Offset);
    const std::string Bytes = RandomBytes(size_t(Length), Seed);
    F.write(Bytes.data(), std::streamsize(Bytes.size()));
    ASSERT_TRUE(F) << Path;
  }
  const timespec Times[2] = {{T, 0}, {T, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), Times, 0), 0) << Path;
}

// Per file, the bytes sftp-server wrote into it, from the lines of its log
// ("close "<path>" bytes read <n> written <n>").
std::map<std::string, int64_t> WrittenByServer(const std::string& Log) {
  std::map<std::string, int64_t> M;
  const std::regex Close("close \"([^\"]*)\" bytes read [0-9]+ written ([0-9]+)");
  for (auto It = std::sregex_iterator(Log.begin(), Log.end(), Close); It != std::sregex_iterator();
       ++It)
    M[fs::path((*It)[1].str()).filename().string()] += std::stoll((*It)[2].str());
  return M;
}

int64_t Sum(const std::map<std::string, int64_t>& M) {
  int64_t N = 0;
  for (const auto& [Name, Bytes] : M)
    N += Bytes;
  return N;
}

class SftpRunsPartial : public RemoteRunTest {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    for (const char* D : {"local", "logs", "db", "server"})
      fs::create_directories(Dir + "/" + D);
    ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
    ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
    Server = std::make_unique<TSshServer>(Dir + "/server");
    Server->WantPasswordAccount();
    Server->LogSftp();
    std::string Error;
    ASSERT_TRUE(Server->Start(Error)) << Error;
    Remote = Server->Data() + "/data";
    fs::create_directories(Remote);
    Server->Own(Remote);
  }
  void TearDown() override {
    if (Server) Server->Stop();
    Server.reset();
  }
  std::string Url() const {
    return "sftp://" + Server->PasswordUser() + ":" + Server->Password() +
           "@127.0.0.1:" + std::to_string(Server->Port()) + Remote + "/";
  }
  // A mirror of the local folder onto the server; its first run, on the
  // folder as it is, accepts the server's key as the user chose to.
  std::string AddMirror(const char* Title, std::vector<std::string> More,
                        const std::string& Mode = "EXACTMIRROR") {
    const std::string Name = Unique(Title);
    std::vector<std::string> S{"/MODE=" + Mode, "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                               "/RightFTPSettings=SFTP:Flags=UTF8"};
    S.insert(S.end(), More.begin(), More.end());
    const TAppRun Made = Add(Name, S);
    EXPECT_EQ(Made.Exit, ecSuccess) << Made.Output;
    const TAppRun First = RunProfile(Name, true);
    EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
    return Name;
  }
  TAppRun RunProfile(const std::string& Name, bool Accept = false) {
    std::vector<std::string> Args{"/INI=" + Ini, "/RUN=" + Name};
    if (Accept) Args.push_back("/ACCEPTSERVER");
    return Run(Args);
  }
  // The slices the run's log says it wrote and kept of Name.
  std::pair<int64_t, int64_t> SlicesOf(const std::string& Name) {
    const std::string L = LogsText();
    const std::regex Line("Partial update of [^\\n]*" + Name +
                          ": ([0-9]+) slices written, ([0-9]+) skipped");
    std::pair<int64_t, int64_t> R{-1, -1};
    for (auto It = std::sregex_iterator(L.begin(), L.end(), Line); It != std::sregex_iterator();
         ++It)
      R = {std::stoll((*It)[1].str()), std::stoll((*It)[2].str())};
    return R;
  }

  std::unique_ptr<TSshServer> Server;
  std::string Remote;
};

// 1 MiB changed in a 64 MiB file: the server writes that MiB alone, one
// slice in 64 (of the size the file's slices have), and both sides end
// with the same SHA-256.
QV_DATABASE_SUITE(SftpRunsPartial);

TEST_F(SftpRunsPartial, AChangedMiBIsAllThatGoesUpOfALargeFile_Slow) {
  const time_t T = time(nullptr) - 86400;
  const std::string Local = Dir + "/local/big.bin";
  PutLarge(Local, 64 * MiB, 21, T);
  const std::string Name = AddMirror("sftp partial", {"PartialFileUpdating=Yes"});
  ASSERT_EQ(Sha256Of(Remote + "/big.bin"), Sha256Of(Local)) << LogsText();

  Overwrite(Local, 17 * MiB, MiB, 22, T + 3600);
  const size_t Before = Server->SftpLog().size();
  const TAppRun Again = RunProfile(Name);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Sha256Of(Remote + "/big.bin"), Sha256Of(Local));
  EXPECT_EQ(Listed(SizesIn(Remote)), "big.bin " + std::to_string(64 * MiB) + "\n");
  const std::string Log = Server->SftpLog().substr(Before);
  EXPECT_EQ(Sum(WrittenByServer(Log)), MiB) << Log;
  const auto [Written, Kept] = SlicesOf("big.bin");
  EXPECT_GT(Written, 0) << LogsText();
  EXPECT_EQ(Written * 64, Written + Kept) << LogsText();
  struct stat St {};
  ASSERT_EQ(stat((Remote + "/big.bin").c_str(), &St), 0);
  EXPECT_EQ(St.st_mtime, T + 3600);
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

// Files changed in other ways: only the blocks that differ go to the
// server, and each ends byte for byte as its source.
TEST_F(SftpRunsPartial, OnlyTheBlocksThatDifferAreWritten) {
  struct TCase {
    const char* File;
    int64_t Offset, Length; // overwritten
    int64_t NewSize;        // -1: unchanged
    int64_t Written;        // by the server in the second run
  };
  // Slices of 2048 bytes, as files of these sizes have.
  const TCase Cases[] = {
      // Three slices touched in the middle.
      {"middle.bin", MiB + 100, 5000, -1, 3 * 2048},
      // Only the new last slice of a shorter file: the rest is cut.
      {"shorter.bin", 0, 0, 3 * MiB + 1000, 1000},
      // The appended MiB, nothing before it.
      {"longer.bin", 0, 0, 5 * MiB, MiB},
      // A newer time, the same bytes: nothing is written.
      {"touched.bin", 0, 0, -1, 0},
  };
  const time_t T = time(nullptr) - 86400;
  for (const TCase& C : Cases)
    PutLarge(Dir + "/local/" + C.File, 4 * MiB, 31, T);
  const std::string Name = AddMirror("sftp partial kinds", {"PartialFileUpdating=Yes"});
  uint64_t Seed = 40;
  for (const TCase& C : Cases) {
    const std::string P = Dir + "/local/" + C.File;
    if (C.NewSize >= 0) {
      const std::string Whole = ReadFileText(P);
      std::string New = Whole.substr(0, size_t(std::min<int64_t>(C.NewSize, 4 * MiB)));
      if (C.NewSize > 4 * MiB) New += RandomBytes(size_t(C.NewSize - 4 * MiB), ++Seed);
      ASSERT_TRUE(WriteFileText(P, New));
    }
    Overwrite(P, C.Offset, C.Length, ++Seed, T + 600);
  }
  const size_t Before = Server->SftpLog().size();
  const TAppRun Again = RunProfile(Name);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  const auto Written = WrittenByServer(Server->SftpLog().substr(Before));
  for (const TCase& C : Cases) {
    const std::string Interim =
        C.File + std::string(".s") + std::to_string(4 * MiB) + ".$quorvanta";
    EXPECT_EQ(Written.count(Interim) ? Written.at(Interim) : -1, C.Written)
        << C.File << "\n"
        << Server->SftpLog().substr(Before);
    EXPECT_TRUE(SameBytes(Dir + "/local/" + C.File, {Remote + "/" + C.File})) << C.File;
  }
  EXPECT_EQ(Differences(FilesBelow(Dir + "/local"), FilesBelow(Remote)), "") << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

// A file the server lets be replaced but not written (read-only for the
// account) cannot be updated in its blocks: it goes up whole, and keeps its
// name throughout.
TEST_F(SftpRunsPartial, AFileTheServerWillNotLetBeWrittenGoesUpWhole) {
  if (Server->PasswordUser().empty()) GTEST_SKIP() << "needs the password account (root)";
  const time_t T = time(nullptr) - 86400;
  const std::string Local = Dir + "/local/ro.bin";
  PutLarge(Local, 4 * MiB, 81, T);
  const std::string Name = AddMirror("sftp partial read-only", {"PartialFileUpdating=Yes"});
  ASSERT_TRUE(SameBytes(Local, {Remote + "/ro.bin"})) << LogsText();
  ASSERT_EQ(chmod((Remote + "/ro.bin").c_str(), 0444), 0);
  Overwrite(Local, MiB, 1000, 82, T + 600);
  const TAppRun Again = RunProfile(Name);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Listed(SizesIn(Remote)), "ro.bin " + std::to_string(4 * MiB) + "\n");
  EXPECT_TRUE(SameBytes(Local, {Remote + "/ro.bin"}));
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

// A block-level update killed in its middle, one way and two-way: the
// server holds the file under no name but its interim one (never the old
// and the new mixed under the final name), and the next run continues the
// update in the interim, writing only the changed blocks the killed run had
// not written yet, and ends with the new file alone on both sides. A source
// changed again since (here back to its old bytes where the killed run had
// already written new ones, under the same time) is never continued from
// what the interim holds.
struct TModeCase {
  const char* Name;
  const char* Mode;
  std::vector<std::string> Settings;
  bool ChangedAgain = false;
};
class SftpRunsPartialKilled : public SftpRunsPartial,
                              public ::testing::WithParamInterface<TModeCase> {};
void PrintTo(const TModeCase& C, std::ostream* O) {
  *O << C.Name;
}

// The offset of the first byte in which the two files differ (the shorter
// one's size where one is the other's start).
int64_t FirstDifference(const std::string& A, const std::string& B) {
  std::ifstream FA(A, std::ios::binary), FB(B, std::ios::binary);
  std::vector<char> X(MiB), Y(MiB);
  int64_t At = 0;
  for (;;) {
    FA.read(X.data(), std::streamsize(X.size()));
    FB.read(Y.data(), std::streamsize(Y.size()));
    const std::streamsize N = std::min(FA.gcount(), FB.gcount());
    // Whole blocks compared at once; the byte searched for in the one that differs.
    const bool Same = std::memcmp(X.data(), Y.data(), size_t(N)) == 0;
    if (!Same || N == 0 || FA.gcount() != FB.gcount()) {
      const auto Diff =
          Same ? X.begin() + N : std::mismatch(X.begin(), X.begin() + N, Y.begin()).first;
      return At + (Diff - X.begin());
    }
    At += N;
  }
}

QV_DATABASE_SUITE(SftpRunsPartialKilled);

TEST_P(SftpRunsPartialKilled, AKilledUpdateIsContinuedFromItsInterim_Slow) {
  const time_t T = time(nullptr) - 86400;
  const std::string Local = Dir + "/local/big.bin";
  // Large enough for the speed limit to keep the update going while it is
  // killed; every other MiB changes: the update has Size / 2 to write.
  constexpr int64_t Size = 32 * MiB;
  PutLarge(Local, Size, 51, T);
  std::vector<std::string> Settings{"PartialFileUpdating=Yes", "ObeySpeedLimit=Yes",
                                    "SpeedLimit=4"};
  Settings.insert(Settings.end(), GetParam().Settings.begin(), GetParam().Settings.end());
  const std::string Name = AddMirror("sftp partial killed", Settings, GetParam().Mode);
  const std::string Old = Sha256Of(Remote + "/big.bin");
  ASSERT_EQ(Old, Sha256Of(Local)) << LogsText();
  for (int64_t At = 0; At < Size; At += 2 * MiB)
    Overwrite(Local, At, MiB, 60 + uint64_t(At / MiB), T + 3600);
  // The changed bytes at and after Offset.
  auto ChangedFrom = [](int64_t Offset) {
    int64_t N = 0;
    for (int64_t At = 0; At < Size; At += 2 * MiB)
      N += std::max<int64_t>(0, At + MiB - std::max(At, Offset));
    return N;
  };
  // Killed a while after the update began on the old file's interim name.
  const std::string Interim = "big.bin.s" + std::to_string(Size) + ".$quorvanta";
  std::chrono::steady_clock::time_point Began{};
  const auto Left = KilledWhen(
      Name,
      [&](pid_t) {
        if (!fs::exists(Remote + "/" + Interim)) return false;
        if (Began == std::chrono::steady_clock::time_point{})
          Began = std::chrono::steady_clock::now();
        return std::chrono::steady_clock::now() - Began > std::chrono::milliseconds(1500);
      },
      Remote);
  EXPECT_FALSE(Left.count("big.bin") && Sha256Of(Remote + "/big.bin") != Old)
      << "a mixed file under the final name: " << Listed(Left);
  ASSERT_EQ(Listed(Left), Interim + " " + std::to_string(Size) + "\n");
  // What the interim holds of the new file: the blocks up to its first
  // difference, once the server has written all that reached it.
  int64_t Done = -1;
  for (int Look = 0; Look < 50; ++Look) {
    const int64_t Now = FirstDifference(Remote + "/" + Interim, Local);
    if (Now == Done) break;
    Done = Now;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_GT(Done, MiB) << "killed before it wrote the first changed MiB";
  ASSERT_LT(ChangedFrom(Done), Size / 2 - MiB);
  ASSERT_GT(ChangedFrom(Done), 0) << "killed after the last changed block";
  if (GetParam().ChangedAgain) {
    const std::string First = LargeBlock(size_t(MiB), 51);
    std::fstream F(Local, std::ios::binary | std::ios::in | std::ios::out);
    F.write(First.data(), std::streamsize(First.size()));
    F.close();
    const timespec Times[2] = {{T + 3600, 0}, {T + 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Local.c_str(), Times, 0), 0);
  }

  const size_t Before = Server->SftpLog().size();
  const TAppRun Again = RunProfile(Name);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Listed(SizesIn(Remote)), "big.bin " + std::to_string(Size) + "\n")
      << Again.Output << LogsText();
  EXPECT_EQ(Sha256Of(Remote + "/big.bin"), Sha256Of(Local));
  EXPECT_EQ(Listed(SizesIn(Dir + "/local")), "big.bin " + std::to_string(Size) + "\n");
  if (!GetParam().ChangedAgain) {
    const std::string Log = Server->SftpLog().substr(Before);
    EXPECT_EQ(WrittenByServer(Log), (std::map<std::string, int64_t>{{Interim, ChangedFrom(Done)}}))
        << Log << LogsText();
    const auto [Written, Kept] = SlicesOf("big.bin");
    ASSERT_GT(Written + Kept, 0) << LogsText();
    EXPECT_EQ(Written * (Size / (Written + Kept)), ChangedFrom(Done)) << LogsText();
  }
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

const TModeCase ModeCases[] = {
    {"OneWay", "EXACTMIRROR", {}},
    {"TwoWay", "RAVELMARK", {"L2R", "R2L"}},
    {"OneWayChangedAgain", "EXACTMIRROR", {}, true},
};
INSTANTIATE_TEST_SUITE_P(Modes, SftpRunsPartialKilled, ::testing::ValuesIn(ModeCases),
                         [](const ::testing::TestParamInfo<TModeCase>& I) {
                           return std::string(I.param.Name);
                         });

// A 48 MiB upload killed in its middle (the speed limit keeps it going):
// nothing stands under the final name, and the next run continues the
// interim from its size, sends only the rest and ends with the file byte
// for byte under its name.
TEST_F(SftpRunsPartial, AKilledUploadIsContinuedFromItsInterim_Slow) {
  const std::string Name =
      AddMirror("sftp resume", {"AutoResume=Yes", "ObeySpeedLimit=Yes", "SpeedLimit=8"});
  const time_t T = time(nullptr) - 86400;
  const std::string Local = Dir + "/local/big.bin";
  PutLarge(Local, 48 * MiB, 71, T);
  std::string Work;
  int64_t Interim = 0;
  ExpectOneWorkFile(KilledAt(Name, 16 * MiB, Remote), "big.bin", 48 * MiB, Work, Interim);
  if (HasFatalFailure()) return;

  const size_t Before = Server->SftpLog().size();
  const TAppRun Again = RunProfile(Name);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Listed(SizesIn(Remote)), "big.bin " + std::to_string(48 * MiB) + "\n")
      << Again.Output << LogsText();
  EXPECT_TRUE(SameBytes(Local, {Remote + "/big.bin"}));
  EXPECT_NE(LogsText().find("Resume ab " + std::to_string(Interim)), std::string::npos)
      << LogsText();
  const std::string Log = Server->SftpLog().substr(Before);
  EXPECT_EQ(WrittenByServer(Log), (std::map<std::string, int64_t>{{Work, 48 * MiB - Interim}}))
      << Log;
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

} // namespace
