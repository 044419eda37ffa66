// Whole runs against vsftpd with the program's remote service ("/REMOTESERVICE")
// beside the server's folder: a profile that updates files partially asks
// the service for the checksums of the server's copies, so that an upload
// writes only the slices that changed.
// Answers that anyone able to write the folder could leave are used only
// when they authenticate with the profile's secret.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "FtpRunSupport.h"
#include "QVFolderTraverse.h"
#include "QVMD5Utils.h"
#include "RemoteChecksumService.h"
#include "StartedApp.h"
#include "SyncRemoteService.h"
#include "TestLabels.h"

namespace {

using namespace ftp_runs;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string RcSecret = "secret of the checksum side 7f3a";
constexpr int64_t Slice = 200000;

class RemoteChecksumRuns : public FtpRunTest {
protected:
  void SetUp() override {
    FtpRunTest::SetUp();
    StartServer(TFtpServerKind::Vsftpd, TFtpServerTls::None);
    SecretFile = Dir + "/secret";
    ASSERT_TRUE(WriteFileText(SecretFile, RcSecret + "\n"));
    ASSERT_EQ(chmod(SecretFile.c_str(), 0600), 0);
  }
  void TearDown() override {
    StopService();
    FtpRunTest::TearDown();
  }
  // The program's service over the server's folder.
  void StartService() { Service.Start(Dir + "/service", Remote, RcSecret); }
  void StopService() { Service.Stop(); }
  // A profile from the local folder up to the server that updates files
  // partially with the service's checksums.
  std::string AddPartial(const char* Title, std::vector<std::string> More = {}) {
    const std::string Name = Unique(Title);
    std::vector<std::string> S{"/MODE=EXACTMIRROR",
                               "/LEFT=" + Dir + "/local/",
                               FtpSettings("Right"),
                               "/RIGHT=" + Side(Url()),
                               "PartialFileUpdating=Yes",
                               "UseRemoteMD5Service=Yes",
                               "/RemoteServiceSecret=@" + SecretFile};
    S.insert(S.end(), More.begin(), More.end());
    const TAppRun Made = Add(Name, S);
    EXPECT_EQ(Made.Exit, ecSuccess) << Made.Output;
    return Name;
  }
  // Bytes the server took, since Before (its log's text then), for the
  // file Name: under it, an interim name that holds it, or a work name
  // renamed to it.
  int64_t Uploaded(const std::string& Name, const std::string& Before) const {
    const std::string Log = ReadFileText(Dir + "/server/vsftpd.log").substr(Before.size());
    const std::regex Moved("OK UPLOAD: [^,]*, \"([^\"]*)\", ([0-9]+) bytes");
    const std::regex Renamed("OK RENAME: [^,]*, \"([^ \"]*) ([^\"]*)\"");
    std::map<std::string, std::string> To;
    for (auto It = std::sregex_iterator(Log.begin(), Log.end(), Renamed);
         It != std::sregex_iterator(); ++It)
      To[(*It)[1].str()] = (*It)[2].str();
    int64_t Bytes = 0;
    for (auto It = std::sregex_iterator(Log.begin(), Log.end(), Moved);
         It != std::sregex_iterator(); ++It) {
      const std::string File = (*It)[1].str();
      const std::string Final = To.count(File) ? To[File] : File;
      if (Final.find(Name) != std::string::npos && Final.find("Quorvanta") == std::string::npos)
        Bytes += std::stoll((*It)[2].str());
    }
    return Bytes;
  }
  std::string ServerLog() const { return ReadFileText(Dir + "/server/vsftpd.log"); }
  // Overwrites Count bytes of the file at Offset and gives it the time T.
  static void Change(const std::string& Path, int64_t Offset, int64_t Count, time_t T) {
    std::fstream F(Path, std::ios::in | std::ios::out | std::ios::binary);
    F.seekp(Offset);
    const std::string Bytes = RandomBytes(size_t(Count), uint64_t(Offset) + 99);
    F.write(Bytes.data(), std::streamsize(Bytes.size()));
    F.close();
    const timespec Times[2] = {{T, 0}, {T, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), Times, 0), 0) << Path;
  }
  // The block answer a forger leaves for File: the digests of Of, in the
  // service's slices, signed with Key (none: no authentication) for the
  // request it saw.
  static void Forge(const std::string& File, const std::string& Of, const std::string& Key,
                    const std::string& Request) {
    ForgeBlockAnswer(File, Of, Key, Request, u"big.bin", Slice);
  }

  std::string SecretFile;
  TRemoteChecksumService Service;
};

// A 3 MiB file sent whole once; then one slice of it changes, and the next
// run writes only that slice into the server's copy, which ends byte for
// byte as the source.
QV_DATABASE_SUITE(RemoteChecksumRuns);

TEST_F(RemoteChecksumRuns, AChangedSliceIsAllThatIsWritten) {
  const time_t T = time(nullptr) - 86400;
  const std::string Local = Dir + "/local/big.bin";
  PutLarge(Local, 3 * MiB, 21, T);
  const std::string Name = AddPartial("rc slice");
  const TAppRun First = RunProfile(Name);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  ASSERT_TRUE(SameBytes(Local, {Remote + "/big.bin"}));
  StartService();

  Change(Local, 5 * Slice + 300, 1000, T + 100);
  const std::string Before = ServerLog();
  const TAppRun Second = RunProfile(Name);
  EXPECT_EQ(Second.Exit, ecSuccess) << Second.Output << LogsText();
  EXPECT_TRUE(SameBytes(Local, {Remote + "/big.bin"}));
  EXPECT_EQ(Uploaded("big.bin", Before), Slice) << ServerLog().substr(Before.size());
  EXPECT_NE(LogsText().find("1 slices written, 15 skipped"), std::string::npos) << LogsText();
  // Nothing of the exchange is left beside the file.
  EXPECT_EQ(Listed(SizesIn(Remote)), "big.bin " + std::to_string(3 * MiB) + "\n");
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
  // The secret is in no log, no line of the program and not in the clear
  // in the configuration.
  EXPECT_EQ(LogsText().find(RcSecret), std::string::npos);
  EXPECT_EQ((First.Output + Second.Output).find(RcSecret), std::string::npos);
  EXPECT_EQ(ReadFileText(Ini).find(RcSecret), std::string::npos);
}

// Answers not written by the service for this run's request: without an
// authentication, or with one of another key. The copy is whole, as
// without the service, and the log says why.
TEST_F(RemoteChecksumRuns, AForgedChecksumAnswerIsNotUsed) {
  const struct {
    const char* Name;
    std::string Key;
  } Cases[] = {{"no authentication", ""}, {"another key", "another secret of 16+ chars"}};
  const time_t T = time(nullptr) - 86400;
  const std::string Local = Dir + "/local/big.bin";
  PutLarge(Local, 3 * MiB, 31, T);
  const std::string Name = AddPartial("rc forged");
  ASSERT_EQ(RunProfile(Name).Exit, ecSuccess) << LogsText();
  int Round = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Change(Local, 2 * Slice, 5000, T + 100 * ++Round);
    // The forger answers every request at once, with the digests of the
    // new source: used, they would keep the server's old slices.
    std::atomic<bool> Stop{false};
    std::thread Forger([&] {
      while (!Stop) {
        for (const auto& E : fs::directory_iterator(Remote)) {
          const std::string N = E.path().filename().string();
          if (N.rfind("Quorvanta.checksumrequest", 0) != 0 || N.size() < 4 ||
              N.compare(N.size() - 4, 4, ".$$$") != 0)
            continue;
          fs::remove(E.path());
          Forge(Remote + "/big.bin", Local, C.Key, N);
          for (const char* X : {".QuorvantaMD5", ".QuorvantaMD5.qvauth"})
            Server->Own(Remote + "/big.bin" + X);
        }
        std::this_thread::sleep_for(20ms);
      }
    });
    const std::string Before = ServerLog();
    const TAppRun R = RunProfile(Name);
    Stop = true;
    Forger.join();
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
    EXPECT_TRUE(SameBytes(Local, {Remote + "/big.bin"}));
    EXPECT_EQ(Uploaded("big.bin", Before), 3 * MiB);
    EXPECT_NE(LogsText().find("Checksum answer of the remote service not used"), std::string::npos)
        << LogsText();
  }
}

// Block checksums that authenticate but do not describe the server's copy
// (here: those of the new source, as a service that read the wrong file
// would give): every slice looks unchanged and none is written, but the
// updated file does not have the source's whole checksum, so it never takes
// the name; the whole file goes up.
TEST_F(RemoteChecksumRuns, AnUpdateThatDoesNotCheckWholeIsCopiedWhole) {
  const time_t T = time(nullptr) - 86400;
  const std::string Local = Dir + "/local/big.bin";
  PutLarge(Local, 3 * MiB, 51, T);
  const std::string Name = AddPartial("rc whole check");
  ASSERT_EQ(RunProfile(Name).Exit, ecSuccess) << LogsText();
  Change(Local, 7 * Slice, 3000, T + 100);
  fs::create_directories(Dir + "/comm");
  std::atomic<bool> Stop{false};
  std::thread Helper([&] {
    tQVWindowsFolderTraverse Trav;
    TRemoteServiceSettings S;
    S.CommunicationFolder = UTF8Decode(Dir + "/comm");
    S.AllowedRoots = {UTF8Decode(Remote)};
    S.Secret = RcSecret;
    TQVRemoteService Service(S, Trav);
    while (!Stop) {
      for (const auto& E : fs::directory_iterator(Remote)) {
        const std::string N = E.path().filename().string();
        if (N.rfind("Quorvanta.checksumrequest", 0) != 0 || N.size() < 4 ||
            N.compare(N.size() - 4, 4, ".$$$") != 0)
          continue;
        if (ReadFileText(E.path().string()).find("WHOLE FILE") != std::string::npos) {
          Service.ProcessChecksumRequest(UTF8Decode(Remote), UTF8Decode(E.path().string()));
          continue;
        }
        fs::remove(E.path());
        Forge(Remote + "/big.bin", Local, RcSecret, N);
        for (const char* X : {".QuorvantaMD5", ".QuorvantaMD5.qvauth"})
          Server->Own(Remote + "/big.bin" + X);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  const std::string Before = ServerLog();
  const TAppRun R = RunProfile(Name);
  Stop = true;
  Helper.join();
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_TRUE(SameBytes(Local, {Remote + "/big.bin"}));
  EXPECT_EQ(Uploaded("big.bin", Before), 3 * MiB) << ServerLog().substr(Before.size());
  EXPECT_NE(LogsText().find("did not check whole"), std::string::npos) << LogsText();
  EXPECT_EQ(Listed(SizesIn(Remote)), "big.bin " + std::to_string(3 * MiB) + "\n");
}

// A file that grew on the local side is appended to the server's copy when
// the end of that copy agrees with the source: only the new bytes go up. An
// end that differs (a change in the last MiB before the old end) makes a
// whole copy. Either way the server's file ends as the source.
TEST_F(RemoteChecksumRuns, AGrowingFileIsAppendedAfterACheckOfItsEnd) {
  const struct {
    const char* Name;
    int64_t ChangeAt; // -1: none
  } Cases[] = {{"end agrees", -1}, {"end differs", 8 * MiB - 4096}};
  int Round = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const time_t T = time(nullptr) - 86400;
    const std::string File = "grows" + std::to_string(++Round) + ".log";
    const std::string Local = Dir + "/local/" + File;
    PutLarge(Local, 8 * MiB + 12345, 41 + uint64_t(Round), T);
    const std::string Name = Unique(std::string("rc append ") + C.Name);
    const TAppRun Made =
        Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", FtpSettings("Right"),
                   "/RIGHT=" + Side(Url()), "AlwaysAppend=Yes"});
    ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
    ASSERT_EQ(RunProfile(Name).Exit, ecSuccess) << LogsText();
    ASSERT_TRUE(SameBytes(Local, {Remote + "/" + File}));
    {
      std::ofstream F(Local, std::ios::binary | std::ios::app);
      const std::string More = RandomBytes(size_t(2 * MiB), 77);
      F.write(More.data(), std::streamsize(More.size()));
    }
    if (C.ChangeAt >= 0)
      Change(Local, C.ChangeAt, 100, T + 100);
    else {
      const timespec Times[2] = {{T + 100, 0}, {T + 100, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, Local.c_str(), Times, 0), 0);
    }
    const std::string Before = ServerLog();
    const TAppRun R = RunProfile(Name);
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
    EXPECT_TRUE(SameBytes(Local, {Remote + "/" + File}));
    const int64_t Size = 10 * MiB + 12345;
    EXPECT_EQ(Uploaded(File, Before), C.ChangeAt < 0 ? 2 * MiB : Size)
        << ServerLog().substr(Before.size());
    EXPECT_NE(
        LogsText().find(C.ChangeAt < 0 ? "Appending from" : "its end differs from the source"),
        std::string::npos)
        << LogsText();
    EXPECT_EQ(SizesIn(Remote).count(File), 1u) << Listed(SizesIn(Remote));
    fs::remove(Local);
    fs::remove(Remote + "/" + File);
  }
}

// A run that waits for the service's checksums: a stop during the wait
// ends it at once with the server's file as it was, and a service that
// answers only after a few seconds of waiting is still used.
TEST_F(RemoteChecksumRuns, TheWaitForChecksumsCanBeStoppedAndALateAnswerIsUsed) {
  const time_t T = time(nullptr) - 86400;
  const std::string Local = Dir + "/local/big.bin";
  PutLarge(Local, 3 * MiB, 23, T);
  const std::string Name = AddPartial("rc wait");
  ASSERT_EQ(RunProfile(Name).Exit, ecSuccess) << LogsText();
  const std::string Old = ReadFileText(Remote + "/big.bin");
  Change(Local, 5 * Slice + 300, 1000, T + 100);
  // The run waits once its request stands on the server.
  auto Waiting = [&] {
    const auto End = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < End) {
      std::error_code Ec;
      for (const auto& E : fs::directory_iterator(Remote, Ec))
        if (E.path().filename().string().rfind("Quorvanta.checksumrequest", 0) == 0) {
          // Into its next cycle of waiting.
          std::this_thread::sleep_for(6s);
          return true;
        }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  {
    TStartedApp App({"/INI=" + Ini, "/RUN=" + Name}, Home, Dir);
    ASSERT_TRUE(Waiting()) << App.Output << LogsText();
    const auto Asked = std::chrono::steady_clock::now();
    kill(App.Pid, SIGTERM);
    EXPECT_NE(App.Wait(20s), ecSuccess) << App.Output;
    EXPECT_LT(std::chrono::steady_clock::now() - Asked, 10s);
  }
  EXPECT_TRUE(ReadFileText(Remote + "/big.bin") == Old);
  for (const auto& E : fs::directory_iterator(Remote))
    if (E.path().filename().string().rfind("Quorvanta.checksumrequest", 0) == 0)
      fs::remove(E.path());
  {
    TStartedApp App({"/INI=" + Ini, "/RUN=" + Name}, Home, Dir);
    ASSERT_TRUE(Waiting()) << App.Output << LogsText();
    StartService();
    EXPECT_EQ(App.Wait(120s), ecSuccess) << App.Output << LogsText();
  }
  EXPECT_TRUE(SameBytes(Local, {Remote + "/big.bin"}));
  EXPECT_NE(LogsText().find("1 slices written, 15 skipped"), std::string::npos) << LogsText();
  EXPECT_NE(LogsText().find("Prüfsummendatei erfolgreich eingelesen"), std::string::npos)
      << LogsText();
}

// A kill -9 while a grown file is appended to the server's copy (which
// stands under a work name meanwhile): nothing under the final name is a
// part of the new file; the next run continues the work file with
// AutoResume, sends the file anew without, and ends with the whole file
// under its name and no work file beside it.
TEST_F(RemoteChecksumRuns, AKillDuringAnAppendIsCompletedByTheNextRun_Slow) {
  int Round = 0;
  for (const char* AutoResume : {"No", "Yes"}) {
    SCOPED_TRACE(std::string("AutoResume=") + AutoResume);
    const time_t T = time(nullptr) - 86400;
    const std::string File = "grows" + std::to_string(++Round) + ".log";
    const std::string Local = Dir + "/local/" + File;
    PutLarge(Local, 8 * MiB, 45 + uint64_t(Round), T);
    const std::string Name = Unique("rc append killed " + std::to_string(Round));
    ASSERT_EQ(
        Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", FtpSettings("Right"),
                   "/RIGHT=" + Side(Url()), "AlwaysAppend=Yes",
                   std::string("AutoResume=") + AutoResume, "ObeySpeedLimit=Yes", "SpeedLimit=8"})
            .Exit,
        ecSuccess);
    ASSERT_EQ(RunProfile(Name).Exit, ecSuccess) << LogsText();
    const std::string Old = ReadFileText(Remote + "/" + File);
    {
      std::ofstream F(Local, std::ios::binary | std::ios::app);
      const std::string More = RandomBytes(size_t(48 * MiB), 78);
      F.write(More.data(), std::streamsize(More.size()));
    }
    const timespec Times[2] = {{T + 100, 0}, {T + 100, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Local.c_str(), Times, 0), 0);
    const auto Left = KilledAt(Name, 12 * MiB, Remote);
    // The final name holds the old file or nothing; the rest is a work file.
    if (Left.count(File)) {
      EXPECT_TRUE(ReadFileText(Remote + "/" + File) == Old) << Listed(Left);
    }
    const std::string Before = ServerLog();
    const TAppRun R = RunProfile(Name);
    // With AutoResume the work file is continued, otherwise sent anew.
    int64_t Kept = 0;
    for (const auto& [N, Size] : Left)
      if (N != File) Kept = Size;
    EXPECT_EQ(Uploaded(File, Before), 56 * MiB - (std::string(AutoResume) == "Yes" ? Kept : 0))
        << Listed(Left) << ServerLog().substr(Before.size());
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
    EXPECT_TRUE(SameBytes(Local, {Remote + "/" + File}));
    EXPECT_EQ(Listed(SizesIn(Remote)), File + " " + std::to_string(56 * MiB) + "\n") << LogsText();
    fs::remove(Local);
    fs::remove(Remote + "/" + File);
  }
}

} // namespace
