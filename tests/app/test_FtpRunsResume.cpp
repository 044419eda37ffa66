// Whole runs over FTP with automatic resume and split parts, made with ADD
// and run with "/RUN=" against vsftpd and pure-ftpd: an upload broken off
// by a killed program is continued by the next run from what the server
// holds, never shows under its name before it is complete, and a large file
// cut into parts comes back down as one.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "FtpRunSupport.h"
#include "StartedApp.h"

namespace {

using namespace ftp_runs;
namespace fs = std::filesystem;

constexpr int64_t MiB = 1048576;

// A file of Size bytes that repeat for Seed, written block by block.
void PutLarge(const std::string& Path, int64_t Size, uint64_t Seed, time_t T) {
  fs::create_directories(fs::path(Path).parent_path());
  std::ofstream F(Path, std::ios::binary | std::ios::trunc);
  for (int64_t Done = 0; Done < Size; Done += 4 * MiB) {
    const std::string Block = RandomBytes(size_t(std::min<int64_t>(4 * MiB, Size - Done)),
                                          Seed + uint64_t(Done / (4 * MiB)));
    F.write(Block.data(), std::streamsize(Block.size()));
  }
  F.close();
  ASSERT_TRUE(F) << Path;
  const timespec Times[2] = {{T, 0}, {T, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), Times, 0), 0) << Path;
}

// The bytes of the files, one after the other, are those of Whole.
bool SameBytes(const std::string& Whole, const std::vector<std::string>& Pieces) {
  std::ifstream W(Whole, std::ios::binary);
  std::vector<char> A(MiB), B(MiB);
  for (const std::string& P : Pieces) {
    std::ifstream F(P, std::ios::binary);
    if (!F) return false;
    for (;;) {
      F.read(B.data(), std::streamsize(B.size()));
      const std::streamsize N = F.gcount();
      if (N == 0) break;
      W.read(A.data(), N);
      if (W.gcount() != N || !std::equal(A.begin(), A.begin() + N, B.begin())) return false;
    }
  }
  return W.peek() == std::char_traits<char>::eof();
}

// Name and size of each file of a folder.
std::map<std::string, int64_t> SizesIn(const std::string& Folder) {
  std::map<std::string, int64_t> M;
  std::error_code Ec;
  for (auto It = fs::directory_iterator(Folder, Ec); !Ec && It != fs::end(It); It.increment(Ec)) {
    struct stat St {};
    if (lstat(It->path().c_str(), &St) == 0 && S_ISREG(St.st_mode))
      M[It->path().filename().string()] = int64_t(St.st_size);
  }
  return M;
}

std::string Listed(const std::map<std::string, int64_t>& M) {
  std::string S;
  for (const auto& [Name, Size] : M)
    S += Name + " " + std::to_string(Size) + "\n";
  return S;
}

class FtpRunsResume : public FtpRunTest, public ::testing::WithParamInterface<TServerCase> {
protected:
  void SetUp() override {
    FtpRunTest::SetUp();
    StartServer(GetParam().Kind, GetParam().Tls);
  }
  // Runs the profile and kills the program once it has written Bytes to a
  // file or a file of Folder holds them; answers the files of Folder once
  // they stand still.
  std::map<std::string, int64_t> KilledAt(const std::string& Name, int64_t Bytes,
                                          const std::string& Folder) {
    {
      TStartedApp App({"/INI=" + Ini, "/RUN=" + Name}, Home, Dir);
      int64_t Reached = 0;
      const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (std::chrono::steady_clock::now() < End && Reached < Bytes) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Reached = WrittenBy(App.Pid);
        for (const auto& [File, Size] : SizesIn(Folder))
          Reached = std::max(Reached, Size);
      }
      EXPECT_GE(Reached, Bytes) << App.Output << LogsText();
      EXPECT_EQ(kill(App.Pid, SIGKILL), 0);
      EXPECT_NE(App.Wait(std::chrono::seconds(30)), -1);
    }
    // The server's session may still write what reached it.
    std::map<std::string, int64_t> Left;
    for (int Look = 0; Look < 100; ++Look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const auto Now = SizesIn(Folder);
      if (Now == Left) break;
      Left = Now;
    }
    return Left;
  }
  // The bytes a process has written to files so far (an interim without a
  // name is seen only here).
  static int64_t WrittenBy(pid_t Pid) {
    std::ifstream Io("/proc/" + std::to_string(Pid) + "/io");
    std::string Key;
    int64_t Value = 0;
    while (Io >> Key >> Value)
      if (Key == "wchar:") return Value;
    return 0;
  }
  // A mirror with automatic resume between the local folder Local and the
  // server, up or down; the speed limit (MB/s) keeps a transfer long enough
  // to be broken off in its middle.
  std::string AddResuming(const char* Title, bool Up, const std::string& Local, const char* Speed) {
    const std::string Name = Unique(Title);
    const std::string Server = Side(Url());
    const TAppRun Made =
        Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + (Up ? Local + "/" : Server),
                   FtpSettings(Up ? "Right" : "Left"), "/RIGHT=" + (Up ? Server : Local + "/"),
                   "AutoResume=Yes", "ObeySpeedLimit=Yes", std::string("SpeedLimit=") + Speed});
    EXPECT_EQ(Made.Exit, ecSuccess) << Made.Output;
    return Name;
  }
  // vsftpd writes each command it gets to its log; pure-ftpd keeps none.
  std::string ServerCommands() const { return ReadFileText(Dir + "/server/vsftpd.log"); }
  // The run after Before went on from the work file's Interim bytes and
  // moved only the rest (What: "UPLOAD" or "DOWNLOAD").
  void ExpectContinuedFrom(int64_t Interim, const std::string& Before, const char* What) {
    EXPECT_NE(LogsText().find("Resume ab " + std::to_string(Interim)), std::string::npos)
        << LogsText();
    if (GetParam().Kind != TFtpServerKind::Vsftpd) return;
    const std::string Commands = ServerCommands().substr(Before.size());
    EXPECT_NE(Commands.find("\"REST " + std::to_string(Interim) + "\""), std::string::npos)
        << Commands;
    const std::regex Moved(std::string("OK ") + What + ": [^\\n]*, ([0-9]+) bytes");
    int64_t Bytes = 0;
    for (auto It = std::sregex_iterator(Commands.begin(), Commands.end(), Moved);
         It != std::sregex_iterator(); ++It)
      Bytes += std::stoll((*It)[1].str());
    EXPECT_EQ(Bytes, 200 * MiB - Interim) << Commands;
  }
};

// A mirror of a 200 MiB file with automatic resume, its program killed in
// the middle of the upload: the server holds the file only under its work
// name, and the next run continues that from its size and ends with the
// file byte for byte under its own name.
TEST_P(FtpRunsResume, AKilledUploadIsContinuedByTheNextRun_Slow) {
  const time_t T = time(nullptr) - 86400;
  const std::string Local = Dir + "/local/big.bin";
  PutLarge(Local, 200 * MiB, 11, T);
  const std::string Name = AddResuming("ftp resume up", true, Dir + "/local", "25");
  const std::map<std::string, int64_t> Left = KilledAt(Name, 40 * MiB, Remote);
  ASSERT_EQ(Left.size(), 1u) << Listed(Left);
  const std::string Work = Left.begin()->first;
  const int64_t Interim = Left.begin()->second;
  EXPECT_NE(Work, "big.bin") << "a partial file under the final name";
  ASSERT_GT(Interim, 0);
  ASSERT_LT(Interim, 200 * MiB) << "the upload ended before it was killed";
  const std::string CommandsBefore = ServerCommands();

  const TAppRun Again = RunProfile(Name);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Listed(SizesIn(Remote)), "big.bin " + std::to_string(200 * MiB) + "\n")
      << Again.Output << LogsText();
  EXPECT_TRUE(SameBytes(Local, {Remote + "/big.bin"}));
  ExpectContinuedFrom(Interim, CommandsBefore, "UPLOAD");
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

// The same from the server: the killed download leaves its work file here,
// and the next run continues it from its size.
TEST_P(FtpRunsResume, AKilledDownloadIsContinuedByTheNextRun_Slow) {
  const time_t T = time(nullptr) - 86400;
  PutLarge(Remote + "/big.bin", 200 * MiB, 12, T);
  OwnAll(Remote);
  const std::string Back = Dir + "/back";
  fs::create_directories(Back);
  const std::string Name = AddResuming("ftp resume down", false, Back, "25");
  const std::map<std::string, int64_t> Left = KilledAt(Name, 40 * MiB, Back);
  ASSERT_EQ(Left.size(), 1u) << Listed(Left);
  EXPECT_NE(Left.begin()->first, "big.bin") << "a partial file under the final name";
  const int64_t Interim = Left.begin()->second;
  ASSERT_GT(Interim, 0);
  ASSERT_LT(Interim, 200 * MiB) << "the download ended before it was killed";
  const std::string CommandsBefore = ServerCommands();

  const TAppRun Again = RunProfile(Name);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Listed(SizesIn(Back)), "big.bin " + std::to_string(200 * MiB) + "\n")
      << Again.Output << LogsText();
  EXPECT_TRUE(SameBytes(Remote + "/big.bin", {Back + "/big.bin"}));
  ExpectContinuedFrom(Interim, CommandsBefore, "DOWNLOAD");
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

// The file changed after an upload of it was broken off: its new content
// goes up, and the work file of the old one does not stay on the server.
TEST_P(FtpRunsResume, AWorkFileOfAnOldVersionIsNotLeftBehind) {
  const time_t T = time(nullptr) - 86400;
  const std::string Local = Dir + "/local/big.bin";
  PutLarge(Local, 20 * MiB, 3, T);
  Put(Dir + "/local/small.txt", "small", T);
  const std::string Name = AddResuming("ftp resume changed", true, Dir + "/local", "5");
  const auto Left = KilledAt(Name, 3 * MiB, Remote);
  ASSERT_FALSE(Left.count("big.bin")) << Listed(Left);
  PutLarge(Local, 12 * MiB, 4, T + 3600);
  const TAppRun Again = RunProfile(Name);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Listed(SizesIn(Remote)), "big.bin " + std::to_string(12 * MiB) + "\nsmall.txt 5\n")
      << Again.Output << LogsText();
  EXPECT_TRUE(SameBytes(Local, {Remote + "/big.bin"}));
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

// The server's file changed after a download of it was broken off: the
// next run does not go on after the old bytes but fetches the new file.
TEST_P(FtpRunsResume, ADownloadOfAnOldVersionIsNotContinued) {
  const time_t T = time(nullptr) - 86400;
  PutLarge(Remote + "/big.bin", 20 * MiB, 5, T);
  OwnAll(Remote);
  const std::string Back = Dir + "/back";
  fs::create_directories(Back);
  const std::string Name = AddResuming("ftp resume down changed", false, Back, "5");
  const auto Left = KilledAt(Name, 8 * MiB, Back);
  // Past the size from which a copy is continued.
  ASSERT_EQ(Left.size(), 1u) << Listed(Left);
  ASSERT_GT(Left.begin()->second, 5 * MiB) << Listed(Left);
  // Same size, other bytes, a newer time.
  PutLarge(Remote + "/big.bin", 20 * MiB, 6, time(nullptr) + 60);
  OwnAll(Remote);
  const TAppRun Again = RunProfile(Name);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Listed(SizesIn(Back)), "big.bin " + std::to_string(20 * MiB) + "\n")
      << Again.Output << LogsText();
  EXPECT_TRUE(SameBytes(Remote + "/big.bin", {Back + "/big.bin"})) << Listed(Left) << LogsText();
}

// A 25 MiB file with split parts of 10 MiB goes up as three parts, the last
// one 5 MiB, and comes down again as one file.
TEST_P(FtpRunsResume, ALargeFileGoesUpInPartsAndComesDownWhole) {
  const time_t T = time(nullptr) - 86400;
  const std::string Local = Dir + "/local/video.mkv";
  PutLarge(Local, 25 * MiB, 7, T);
  const std::string Up = Unique("ftp split up");
  ASSERT_EQ(Add(Up, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                     FtpSettings("Right"), "SplitLargeFiles=10485760"})
                .Exit,
            ecSuccess);
  const TAppRun Sent = RunProfile(Up);
  EXPECT_EQ(Sent.Exit, ecSuccess) << Sent.Output << LogsText();
  const std::string P = Remote + "/video.mkv.s26214400.part000";
  EXPECT_EQ(Listed(SizesIn(Remote)), "video.mkv.s26214400.part0001 10485760\n"
                                     "video.mkv.s26214400.part0002 10485760\n"
                                     "video.mkv.s26214400.part0003 5242880\n")
      << Sent.Output << LogsText();
  EXPECT_TRUE(SameBytes(Local, {P + "1", P + "2", P + "3"}));
  EXPECT_NOTHING_TO_DO(RunProfile(Up));

  fs::create_directories(Dir + "/back");
  const std::string Down = Unique("ftp split down");
  // Restored the way it was backed up: the server on the right.
  ASSERT_EQ(Add(Down, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/back/", "/RIGHT=" + Side(Url()),
                       FtpSettings("Right"), "L2R=No", "R2L=Yes"})
                .Exit,
            ecSuccess);
  const TAppRun Back = RunProfile(Down);
  EXPECT_EQ(Back.Exit, ecSuccess) << Back.Output << LogsText();
  EXPECT_EQ(Listed(SizesIn(Dir + "/back")), "video.mkv " + std::to_string(25 * MiB) + "\n")
      << Back.Output << LogsText();
  EXPECT_TRUE(SameBytes(Local, {Dir + "/back/video.mkv"}));
  EXPECT_NOTHING_TO_DO(RunProfile(Down));
}

const TServerCase ResumeServers[] = {
    {"Vsftpd", TFtpServerKind::Vsftpd, TFtpServerTls::None},
    {"PureFtpd", TFtpServerKind::PureFtpd, TFtpServerTls::None},
};
INSTANTIATE_TEST_SUITE_P(Servers, FtpRunsResume, ::testing::ValuesIn(ResumeServers),
                         [](const ::testing::TestParamInfo<TServerCase>& I) {
                           return std::string(I.param.Name);
                         });

} // namespace
