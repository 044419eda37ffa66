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
#include "TestLabels.h"

namespace {

using namespace ftp_runs;
namespace fs = std::filesystem;

class FtpRunsResume : public FtpRunTest, public ::testing::WithParamInterface<TServerCase> {
protected:
  void SetUp() override {
    FtpRunTest::SetUp();
    StartServer(GetParam().Kind, GetParam().Tls);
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
  // A download of a 12 MiB file broken off past 5 MiB, the server's file
  // then replaced by another of its size with the time New (0: the old
  // one's): the next run fetches the new file whole.
  void ExpectReplacedFileFetchedWhole(const char* Title, time_t New) {
    const time_t T = time(nullptr) - 86400;
    PutLarge(Remote + "/big.bin", 12 * MiB, 5, T);
    OwnAll(Remote);
    const std::string Back = Dir + "/back";
    fs::create_directories(Back);
    const std::string Name = AddResuming(Title, false, Back, "5");
    const auto Left = KilledAt(Name, 8 * MiB, Back);
    // Past the size from which a copy is continued.
    ASSERT_EQ(Left.size(), 1u) << Listed(Left);
    ASSERT_GT(Left.begin()->second, 5 * MiB) << Listed(Left);
    PutLarge(Remote + "/big.bin", 12 * MiB, 6, New ? New : T);
    OwnAll(Remote);
    const TAppRun Again = RunProfile(Name);
    EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
    EXPECT_EQ(Listed(SizesIn(Back)), "big.bin " + std::to_string(12 * MiB) + "\n")
        << Again.Output << LogsText();
    EXPECT_TRUE(SameBytes(Remote + "/big.bin", {Back + "/big.bin"})) << Listed(Left) << LogsText();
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
QV_DATABASE_SUITE(FtpRunsResume);

TEST_P(FtpRunsResume, AKilledUploadIsContinuedByTheNextRun_Slow) {
  const time_t T = time(nullptr) - 86400;
  const std::string Local = Dir + "/local/big.bin";
  PutLarge(Local, 200 * MiB, 11, T);
  const std::string Name = AddResuming("ftp resume up", true, Dir + "/local", "25");
  std::string Work;
  int64_t Interim = 0;
  ExpectOneWorkFile(KilledAt(Name, 40 * MiB, Remote), "big.bin", 200 * MiB, Work, Interim);
  if (HasFatalFailure()) return;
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
  std::string Work;
  int64_t Interim = 0;
  ExpectOneWorkFile(KilledAt(Name, 40 * MiB, Back), "big.bin", 200 * MiB, Work, Interim);
  if (HasFatalFailure()) return;
  const std::string CommandsBefore = ServerCommands();

  const TAppRun Again = RunProfile(Name);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Listed(SizesIn(Back)), "big.bin " + std::to_string(200 * MiB) + "\n")
      << Again.Output << LogsText();
  EXPECT_TRUE(SameBytes(Remote + "/big.bin", {Back + "/big.bin"}));
  // A download goes on from a whole MiB below the work file's end and
  // fetches the 5 MiB before that again to compare them.
  ExpectContinuedFrom(Interim / MiB * MiB - 5 * MiB, CommandsBefore, "DOWNLOAD");
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

// The file changed after an upload of it was broken off: its new content
// goes up, and the work file of the old one does not stay on the server.
TEST_P(FtpRunsResume, AWorkFileOfAnOldVersionIsNotLeftBehind) {
  const time_t T = time(nullptr) - 86400;
  const std::string Local = Dir + "/local/big.bin";
  PutLarge(Local, 8 * MiB, 3, T);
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
  // Same size, other bytes, a newer time.
  ExpectReplacedFileFetchedWhole("ftp resume down changed", time(nullptr) + 60);
}

// Replaced by one of the same size and the same time: the work file's name
// is the same, but its bytes are not those of the new file.
TEST_P(FtpRunsResume, ADownloadOfAnotherFileOfTheSameSizeAndTimeIsNotContinued) {
  ExpectReplacedFileFetchedWhole("ftp resume down same", 0);
  EXPECT_NE(LogsText().find("Source changed since the interrupted copy"), std::string::npos)
      << LogsText();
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
