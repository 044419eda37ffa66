// Whole runs over FTP when something goes wrong on the server's side: a
// folder it refuses to list, the server lost in the middle of a run. A run
// either does all that was asked or fails; it never reads a failure as an
// empty folder, and a mirror never deletes on the strength of one.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "FaultInjection.h"
#include "FtpRunSupport.h"
#include "peers/FtpReplyRelay.h"
#include "StartedApp.h"
#include "TestLabels.h"

namespace {

using namespace ftp_runs;

class FtpTrouble : public FtpRunTest, public ::testing::WithParamInterface<TServerCase> {
protected:
  void SetUp() override {
    FtpRunTest::SetUp();
    StartServer(GetParam().Kind, GetParam().Tls);
  }
};

// A folder the server will not list is no empty folder: a mirror from the
// server keeps every file of the matching local folder, and the run fails.
QV_DATABASE_SUITE(FtpTrouble);

TEST_P(FtpTrouble, ARefusedListingDeletesNothingHere) {
  if (geteuid() != 0) GTEST_SKIP() << "the server's user must differ from ours";
  const time_t T = time(nullptr) - 86400;
  Put(Remote + "/open/a.txt", "open a", T);
  Put(Remote + "/locked/b.txt", "locked b", T);
  Put(Remote + "/locked/deeper/c.txt", "locked c", T);
  OwnAll(Remote);
  Put(Dir + "/local/open/a.txt", "open a", T);
  Put(Dir + "/local/locked/b.txt", "locked b", T);
  Put(Dir + "/local/locked/deeper/c.txt", "locked c", T);
  Put(Dir + "/local/locked/only here.txt", "kept", T);
  ASSERT_EQ(chmod((Remote + "/locked").c_str(), 0), 0);
  const std::string Name = Unique("ftp refused listing");
  ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()), FtpSettings("Left"),
                       "/RIGHT=" + Dir + "/local/", "RetryFileList=No"})
                .Exit,
            ecSuccess);
  const auto Before = FilesBelow(Dir + "/local");
  const TAppRun R = RunProfile(Name);
  chmod((Remote + "/locked").c_str(), 0755);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(Differences(Before, FilesBelow(Dir + "/local")), "") << R.Output << LogsText();
}

// A side whose folder the server will not open or list cannot be read: the
// run ends as one whose side is unavailable, and deletes nothing here.
TEST_P(FtpTrouble, AnUnreadableBaseFolderIsAnUnavailableSide) {
  if (geteuid() != 0) GTEST_SKIP() << "the server's user must differ from ours";
  const time_t T = time(nullptr) - 86400;
  Put(Remote + "/a.txt", "a", T);
  OwnAll(Remote);
  Put(Dir + "/local/a.txt", "a", T);
  Put(Dir + "/local/only here.txt", "kept", T);
  const std::string Name = Unique("ftp unreadable base");
  ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()), FtpSettings("Left"),
                       "/RIGHT=" + Dir + "/local/", "RetryFileList=No"})
                .Exit,
            ecSuccess);
  const auto Before = FilesBelow(Dir + "/local");
  ASSERT_EQ(chmod(Remote.c_str(), 0), 0);
  const TAppRun R = RunProfile(Name);
  chmod(Remote.c_str(), 0755);
  EXPECT_EQ(R.Exit, ecSideUnavailable) << R.Output << LogsText();
  EXPECT_EQ(Differences(Before, FilesBelow(Dir + "/local")), "") << R.Output << LogsText();
}

// The server stops while a mirror from it copies many small files: the run
// ends in error, or complete (a vsftpd session outlives its stopped
// listener); never with success and files missing.
TEST_P(FtpTrouble, TheServerLostInTheMiddleOfARun) {
  const time_t T = time(nullptr) - 86400;
  constexpr int Files = 2000;
  for (int I = 0; I < Files; ++I)
    Put(Remote + "/many/f" + std::to_string(I), "file " + std::to_string(I), T - I);
  OwnAll(Remote);
  const std::string Name = Unique("ftp lost server");
  ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()), FtpSettings("Left"),
                       "/RIGHT=" + Dir + "/local/"})
                .Exit,
            ecSuccess);
  const auto Served = FilesBelow(Remote);
  TStartedApp App({"/INI=" + Ini, "/RUN=" + Name}, Home, Dir);
  auto Arrived = [&] {
    std::error_code Ec;
    int N = 0;
    for (auto It = std::filesystem::directory_iterator(Dir + "/local/many", Ec);
         !Ec && It != std::filesystem::end(It); It.increment(Ec))
      ++N;
    return N;
  };
  const bool Started = App.ReadUntil([&] { return Arrived() >= 5; }, std::chrono::seconds(120));
  Server->Stop();
  const int Exit = App.Wait(std::chrono::seconds(600));
  ASSERT_NE(Exit, -1) << "the run did not end: " << App.Output;
  const std::string Missing = Differences(Served, FilesBelow(Dir + "/local"));
  if (Exit == ecSuccess)
    EXPECT_EQ(Missing, "") << "success with files missing: " << App.Output << LogsText();
  else
    EXPECT_EQ(App.Output.find(" 0 errors"), std::string::npos) << App.Output;
  EXPECT_TRUE(Started || Missing.empty()) << App.Output;
}

const TServerCase TroubleServers[] = {
    {"Vsftpd", TFtpServerKind::Vsftpd, TFtpServerTls::None},
    {"PureFtpd", TFtpServerKind::PureFtpd, TFtpServerTls::None},
};
INSTANTIATE_TEST_SUITE_P(Servers, FtpTrouble, ::testing::ValuesIn(TroubleServers),
                         [](const ::testing::TestParamInfo<TServerCase>& I) {
                           return std::string(I.param.Name);
                         });

using FtpTroubleProfiles = FtpRunTest;

// With its server stopped, a side reaches the replacement server the
// settings name for it ("replace_" entries of "ExtraServers"), and the run
// does all it was asked there. Both servers are pure-ftpd: the replacement
// takes the side's own log-in, and vsftpd serves anonymous log-ins only.
QV_DATABASE_SUITE(FtpTroubleProfiles);

TEST_F(FtpTroubleProfiles, AStoppedServerIsReplaced) {
  StartServer(TFtpServerKind::PureFtpd, TFtpServerTls::None);
  std::filesystem::create_directories(Dir + "/spare");
  TFtpServer Spare(TFtpServerKind::PureFtpd, TFtpServerTls::None, Dir + "/spare");
  std::string Error;
  ASSERT_TRUE(Spare.Start(Error)) << Error;
  const std::string SpareData = Spare.LocalWork() + "/data";
  std::filesystem::create_directories(SpareData);
  Spare.Own(SpareData);
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T, false);
  const std::string Name = Unique("ftp replaced");
  ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                       FtpSettings("Right")})
                .Exit,
            ecSuccess);
  std::string Settings = ReadFileText(Ini);
  Settings += "\r\n[ExtraServers]\r\nreplace_" + Server->Host() + ":" +
              std::to_string(Server->Port()) + "-1=" + Spare.Host() + ",FTP," +
              std::to_string(Spare.Port()) + "\r\n";
  ASSERT_TRUE(WriteFileText(Ini, Settings));
  Server->Stop();
  const TAppRun R = RunProfile(Name);
  Spare.Stop();
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(Differences(FilesBelow(Dir + "/local"), FilesBelow(SpareData)), "")
      << R.Output << LogsText();
  ExpectNoPassword(R.Output);
}

// A server showing and taking its times in a zone of its own: files
// carried either way keep their times to the second, and a second run has
// nothing to do. The zone is measured ("DetectTimezone", the half-hour
// zone of India and the quarter-hour one of Nepal), or given by hand
// ("TimZoneOfs", listing and setting minutes).
struct TZoneCase {
  const char* Name;
  TFtpServerKind Kind;
  const char* Zone;
  const char* Settings;
  // The line the detection writes to the run's log; empty: no detection.
  const char* Detected;
  // The adapter ("FTP1" the default one, "FTP2" lists by LIST only).
  const char* Protocol = "FTP1";
};

void PrintTo(const TZoneCase& C, std::ostream* Out) {
  *Out << C.Name;
}

class FtpZoneRun : public FtpRunTest {
protected:
  // The files' times lie before T; by default two days before now.
  void CarryBothWays(const TZoneCase& C, time_t T = time(nullptr) - 86400 * 2) {
    ServerTimeZone = C.Zone;
    FProtocol = C.Protocol;
    StartServer(C.Kind, TFtpServerTls::None);
    Put(Dir + "/local/up/a.txt", "up a", T - 600);
    Put(Dir + "/local/up/b.txt", "up b, longer", T - 7200 - 17);
    Put(Remote + "/down/c.txt", "down c", T - 1200 - 41);
    Put(Remote + "/down/deeper/d.txt", "down d", T - 86400 * 40);
    // Listed with its year, not its time of day.
    Put(Remote + "/down/deeper/old.txt", "down old", T - 86400 * 300 - 3333);
    OwnAll(Remote);
    const std::string Name = Unique("ftp time zone");
    ASSERT_EQ(Add(Name, {"/MODE=RAVELMARK", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                         FtpSettings("Right") + "," + C.Settings, "L2R", "R2L"})
                  .Exit,
              ecSuccess);
    const TAppRun First = RunProfile(Name);
    EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
    EXPECT_EQ(Differences(FilesBelow(Dir + "/local"), FilesBelow(Remote)), "")
        << First.Output << LogsText();
    const std::string Logs = LogsText();
    if (*C.Detected)
      EXPECT_NE(Logs.find(std::string("Timezone detected: ") + C.Detected), std::string::npos)
          << Logs;
    else
      EXPECT_EQ(Logs.find("Detecting Timezone"), std::string::npos) << Logs;
    EXPECT_NOTHING_TO_DO(RunProfile(Name));
  }
};

class FtpServerZones : public FtpZoneRun, public ::testing::WithParamInterface<TZoneCase> {};

QV_DATABASE_SUITE(FtpServerZones);

TEST_P(FtpServerZones, AServerInAnotherTimeZone) {
  CarryBothWays(GetParam());
}

const TZoneCase ZoneCases[] = {
    {"VsftpdKolkata", TFtpServerKind::Vsftpd, "Asia/Kolkata", "Flags=DetectTimezone",
     "listing offset -330, timestamp setting offset 330"},
    {"VsftpdKathmandu", TFtpServerKind::Vsftpd, "Asia/Kathmandu", "Flags=DetectTimezone",
     "listing offset -345, timestamp setting offset 345"},
    {"VsftpdKolkataByHand", TFtpServerKind::Vsftpd, "Asia/Kolkata", "Flags=UTC,TimZoneOfs=-330/330",
     ""},
    // pure-ftpd lists by LIST in the zone's local time, while MLSD, MLST,
    // MDTM and MFMT speak UTC: the listing offset is LIST's alone. By MLSD
    // folder by folder ("Cmd=1"), by "LIST -alR" (tried first by the
    // automatic mode, and chosen explicitly, "Cmd=2"), and by LIST folder by
    // folder (the adapter that never lists by MLSD).
    {"PureFtpdKolkata", TFtpServerKind::PureFtpd, "Asia/Kolkata", "Flags=DetectTimezone,Cmd=1",
     "listing offset -330, timestamp setting offset 0"},
    {"PureFtpdKolkataRecursive", TFtpServerKind::PureFtpd, "Asia/Kolkata", "Flags=DetectTimezone",
     "listing offset -330, timestamp setting offset 0"},
    {"PureFtpdKolkataRecursiveByChoice", TFtpServerKind::PureFtpd, "Asia/Kolkata",
     "Flags=DetectTimezone,Cmd=2", "listing offset -330, timestamp setting offset 0"},
    {"PureFtpdKolkataListOnly", TFtpServerKind::PureFtpd, "Asia/Kolkata",
     "Flags=DetectTimezone,Cmd=1", "listing offset -330, timestamp setting offset 0", "FTP2"},
};
INSTANTIATE_TEST_SUITE_P(Zones, FtpServerZones, ::testing::ValuesIn(ZoneCases),
                         [](const ::testing::TestParamInfo<TZoneCase>& I) {
                           return std::string(I.param.Name);
                         });

// Times of the last hours, listed without a year by a server whose day is
// another than UTC's: at New Year the server's clock is in another year
// than ours for up to fourteen hours, and a listed "Jan  1" is not the
// past January. Zones given by hand, so that the tests hold on any instant
// the clock is set to (the probes of a measurement get the kernel's time).
class FtpServerZonesAnyDay : public FtpZoneRun, public ::testing::WithParamInterface<TZoneCase> {};

QV_DATABASE_SUITE(FtpServerZonesAnyDay);
QV_DATE_SUITE(FtpServerZonesAnyDay);

TEST_P(FtpServerZonesAnyDay, RecentTimesOfAServerInAnotherDay) {
  CarryBothWays(GetParam(), time(nullptr));
}

const TZoneCase AnyDayCases[] = {
    {"VsftpdPlus14", TFtpServerKind::Vsftpd, "Etc/GMT-14", "Flags=UTC,TimZoneOfs=-840/840", ""},
    {"VsftpdMinus12", TFtpServerKind::Vsftpd, "Etc/GMT+12", "Flags=UTC,TimZoneOfs=720/-720", ""},
};
INSTANTIATE_TEST_SUITE_P(Zones, FtpServerZonesAnyDay, ::testing::ValuesIn(AnyDayCases),
                         [](const ::testing::TestParamInfo<TZoneCase>& I) {
                           return std::string(I.param.Name);
                         });

// A mirror from a server in another zone: the run may not write to its
// source, so no probe is put there to measure the zone; the folders stay
// as they were, entry by entry, and the run says why it did not measure.
QV_DATABASE_SUITE(FtpZoneRun);

TEST_F(FtpZoneRun, AMirrorFromTheServerPutsNoProbeThere) {
  ServerTimeZone = "Asia/Kolkata";
  StartServer(TFtpServerKind::Vsftpd, TFtpServerTls::None);
  const time_t T = time(nullptr) - 86400 * 2;
  Put(Remote + "/c.txt", "down c", T - 1200);
  Put(Remote + "/deeper/d.txt", "down d", T - 86400);
  OwnAll(Remote);
  struct stat Before {};
  ASSERT_EQ(stat(Remote.c_str(), &Before), 0);
  const std::string Name = Unique("ftp zone source");
  ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()),
                       FtpSettings("Left") + ",Flags=DetectTimezone", "/RIGHT=" + Dir + "/local/"})
                .Exit,
            ecSuccess);
  const auto Served = FilesBelow(Remote);
  const TAppRun R = RunProfile(Name);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(Differences(Served, FilesBelow(Remote)), "") << "the source changed";
  struct stat After {};
  ASSERT_EQ(stat(Remote.c_str(), &After), 0);
  EXPECT_EQ(After.st_mtim.tv_sec, Before.st_mtim.tv_sec) << "a probe was made in the source";
  EXPECT_EQ(After.st_mtim.tv_nsec, Before.st_mtim.tv_nsec) << "a probe was made in the source";
  EXPECT_EQ(LogsText().find("Detecting Timezone"), std::string::npos) << LogsText();
  EXPECT_NE(LogsText().find("The server's time zone is not measured"), std::string::npos)
      << LogsText();
}

// A measurement of the zone that fails (the side's folder takes no probe)
// is no offset of 0: the run says why and does nothing, rather than compare
// the server's times as if they were UTC.
TEST_F(FtpZoneRun, AFailedMeasurementOfTheZoneFailsTheRun) {
  ServerTimeZone = "Asia/Kolkata";
  StartServer(TFtpServerKind::Vsftpd, TFtpServerTls::None);
  const time_t T = time(nullptr) - 86400 * 2;
  Put(Remote + "/down/c.txt", "down c", T - 1200);
  std::filesystem::create_directories(Dir + "/local");
  OwnAll(Remote);
  ASSERT_EQ(chmod(Remote.c_str(), 0555), 0);
  const std::string Name = Unique("ftp zone unmeasured");
  ASSERT_EQ(
      Add(Name, {"/MODE=RAVELMARK", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                 FtpSettings("Right") + ",Flags=DetectTimezone", "L2R", "R2L", "RetryFileList=No"})
          .Exit,
      ecSuccess);
  const auto Local = FilesBelow(Dir + "/local");
  const TAppRun R = RunProfile(Name);
  chmod(Remote.c_str(), 0755);
  EXPECT_EQ(R.Exit, ecSideUnavailable) << R.Output << LogsText();
  EXPECT_NE((R.Output + LogsText()).find("time zone could not be measured"), std::string::npos)
      << R.Output << LogsText();
  EXPECT_EQ(Differences(Local, FilesBelow(Dir + "/local")), "") << R.Output << LogsText();
}

// The first run onto a folder the server does not have yet: the zone is
// measured inside the side, made first, never in the log-in folder above
// it; and it is measured once, not again by the next run of the day.
TEST_F(FtpZoneRun, TheFirstRunMeasuresInsideItsNewFolderAndOnlyOnce) {
  for (const TFtpServerKind Kind : {TFtpServerKind::PureFtpd, TFtpServerKind::Vsftpd}) {
    SCOPED_TRACE(peers::FtpServerName(Kind));
    std::filesystem::remove_all(Dir + "/logs");
    std::filesystem::remove_all(Dir + "/local");
    ServerTimeZone = "Asia/Kolkata";
    StartServer(Kind, TFtpServerTls::None);
    const time_t T = time(nullptr) - 86400 * 2;
    Put(Dir + "/local/a.txt", "up a", T - 600);
    Put(Dir + "/local/sub/b.txt", "up b", T - 1200);
    const std::string Name = Unique(std::string("ftp zone new folder ") + FtpServerName(Kind));
    const std::string Login = Server->LocalWork();
    // pure-ftpd's log-in folder is the root, vsftpd's is not writable: a
    // probe there fails the measurement rather than go unseen.
    if (Kind == TFtpServerKind::PureFtpd) {
      ASSERT_EQ(chmod(Login.c_str(), 0555), 0);
    }
    const auto Above = FilesBelow(Login);
    ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/",
                         "/RIGHT=" + Side(Url() + "new/deeper/"),
                         FtpSettings("Right") + ",Flags=DetectTimezone"})
                  .Exit,
              ecSuccess);
    const TAppRun First = RunProfile(Name);
    EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
    auto Want = Above;
    for (const char* D : {"data/new", "data/new/deeper", "data/new/deeper/sub"})
      Want[D] = "dir";
    Want["data/new/deeper/a.txt"] = "4 " + std::to_string(T - 600) + " up a";
    Want["data/new/deeper/sub/b.txt"] = "4 " + std::to_string(T - 1200) + " up b";
    EXPECT_EQ(Differences(Want, FilesBelow(Login)), "") << First.Output << LogsText();
    const std::string Logs = LogsText();
    EXPECT_NE(Logs.find("Timezone detected: listing offset -330"), std::string::npos) << Logs;
    EXPECT_EQ(Logs.find("home folder"), std::string::npos) << Logs;
    const TAppRun Second = RunProfile(Name);
    EXPECT_EQ(Second.Exit, ecSuccess) << Second.Output;
    const std::string Both = LogsText();
    size_t Measured = 0;
    for (size_t At = Both.find("Detecting Timezone"); At != std::string::npos;
         At = Both.find("Detecting Timezone", At + 1))
      ++Measured;
    EXPECT_EQ(Measured, 1u) << Both;
    EXPECT_EQ(Differences(Want, FilesBelow(Login)), "") << Second.Output;
    Server->Stop();
  }
}

// A server that offers MDTM but refuses to set times with it: the files
// arrive and the run is done; the times are the server's own, and the log
// gives its refusal.
TEST_F(FtpTroubleProfiles, AServerThatWillNotSetTimesStillTakesTheFiles) {
  ServerRefusesTimes = true;
  StartServer(TFtpServerKind::Vsftpd, TFtpServerTls::None);
  const time_t T = time(nullptr) - 86400 * 3;
  Put(Dir + "/local/a.txt", "file a", T);
  Put(Dir + "/local/sub/b.txt", "file b, longer", T - 3600);
  const std::string Name = Unique("ftp no times");
  ASSERT_EQ(
      Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url())}).Exit,
      ecSuccess);
  const TAppRun R = RunProfile(Name);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(ReadFileText(Remote + "/a.txt"), "file a") << R.Output;
  EXPECT_EQ(ReadFileText(Remote + "/sub/b.txt"), "file b, longer") << R.Output;
  // The log says what the server answered.
  const std::string Logs = LogsText();
  const size_t Line = Logs.find("The server did not set the time of ");
  ASSERT_NE(Line, std::string::npos) << Logs;
  EXPECT_NE(Logs.substr(Line, Logs.find('\n', Line) - Line).find(": 550 "), std::string::npos)
      << Logs;
}

// The side learns from the first refusal that it cannot set times; the
// files after it, on the same connection, are taken all the same.
TEST_F(FtpTroubleProfiles, FilesAfterTheFirstRefusedTimeAreTakenToo) {
  ServerRefusesTimes = true;
  StartServer(TFtpServerKind::Vsftpd, TFtpServerTls::None);
  const time_t T = time(nullptr) - 86400 * 3;
  for (const char* F : {"a.txt", "b.txt", "c.txt"})
    Put(Dir + "/local/" + F, std::string("file ") + F, T);
  const std::string Name = Unique("ftp no times one copier");
  ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                       "MaxParallelCopiers=1"})
                .Exit,
            ecSuccess);
  const TAppRun R = RunProfile(Name);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  for (const char* F : {"a.txt", "b.txt", "c.txt"})
    EXPECT_EQ(ReadFileText(Remote + "/" + F), std::string("file ") + F) << R.Output;
}

// A folder the server refuses to make (its parent is not writable): each
// of its files, also those a level deeper, fails by name with the server's
// answer, only the first file's walks ask for the folder, and the other
// files arrive.
TEST_F(FtpTroubleProfiles, AFolderTheServerRefusedIsAskedForOnceForAllItsFiles) {
  StartServer(TFtpServerKind::Vsftpd, TFtpServerTls::None);
  const time_t T = time(nullptr) - 86400;
  std::filesystem::create_directories(Remote + "/locked");
  OwnAll(Remote);
  ASSERT_EQ(chmod((Remote + "/locked").c_str(), 0555), 0);
  for (const char* F : {"a.txt", "b.txt", "deep/c.txt"})
    Put(Dir + "/local/locked/new/" + F, F, T);
  Put(Dir + "/local/open.txt", "open", T);
  const std::string Name = Unique("ftp refused folder");
  ASSERT_EQ(
      Add(Name, {"/MODE=RAVELMARK", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()), "L2R"})
          .Exit,
      ecSuccess);
  const std::string CommandLog = Dir + "/server/vsftpd.log";
  const size_t Before = ReadFileText(CommandLog).size();
  const TAppRun R = RunProfile(Name);
  chmod((Remote + "/locked").c_str(), 0755);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(ReadFileText(Remote + "/open.txt"), "open") << R.Output << LogsText();
  EXPECT_FALSE(std::filesystem::exists(Remote + "/locked/new")) << R.Output;
  const std::string All = R.Output + LogsText();
  for (const char* F : {"a.txt", "b.txt", "c.txt"})
    EXPECT_NE(All.find(F), std::string::npos) << F << "\n" << R.Output;
  const std::string Commands = ReadFileText(CommandLog).substr(Before);
  // The walks of the first file, none for the others.
  EXPECT_LE(CountOf(Commands, "\"MKD /pub/data/locked/new\""), 3) << Commands;
  EXPECT_EQ(CountOf(Commands, "\"MKD /pub/data/locked/new/deep\""), 0) << Commands;
  EXPECT_EQ(LinesWith(LogsText(), "Exception Cannot create the folder", "550"), 3) << LogsText();
}

// Sent names in lower case ("ReplaceChars+UploadLowercase"): in a run that
// keeps names apart by case, a name that would reach the server as another
// one fails by itself, and the run is no success.
TEST_F(FtpTroubleProfiles, ANameTheServerCannotHoldFailsItsItem) {
  StartServer(TFtpServerKind::PureFtpd, TFtpServerTls::None);
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/lower.txt", "lower", T);
  Put(Dir + "/local/Mixed.txt", "mixed", T);
  const std::string Name = Unique("ftp unholdable name");
  ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                       "/RightFTPSettings=FTP1:Passive=Y,Flags=ReplaceChars+UploadLowercase"})
                .Exit,
            ecSuccess);
  const TAppRun R = RunProfile(Name);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(ReadFileText(Remote + "/lower.txt"), "lower") << R.Output << LogsText();
  EXPECT_FALSE(std::filesystem::exists(Remote + "/mixed.txt")) << R.Output << LogsText();
}

// pure-ftpd stores a name with a control character under another one
// ("tab\tname.txt" as "tab_name.txt"): that file fails, named, and leaves
// no stray file; the others arrive, and every run says so again.
TEST_F(FtpTroubleProfiles, ANameTheServerChangesFailsItsFileAndLeavesNoStray) {
  StartServer(TFtpServerKind::PureFtpd, TFtpServerTls::None);
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/plain.txt", "plain", T);
  Put(Dir + "/local/tab\tname.txt", "tabbed", T);
  const std::string Name = Unique("ftp changed name");
  ASSERT_EQ(
      Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url())}).Exit,
      ecSuccess);
  for (int Round = 0; Round < 2; ++Round) {
    SCOPED_TRACE(Round);
    const TAppRun R = RunProfile(Name);
    EXPECT_NE(R.Exit, ecSuccess) << R.Output << LogsText();
    EXPECT_NE(R.Output.find("tab\tname.txt"), std::string::npos) << R.Output;
    EXPECT_NE(R.Output.find("under another name"), std::string::npos) << R.Output;
    EXPECT_EQ(Listed(SizesIn(Remote)), "plain.txt 5\n") << R.Output << LogsText();
  }
}

// A server whose space runs out in the middle of a run (pure-ftpd's quota,
// refused with 552): the full side is named, no further file is sent to it,
// every file is counted as copied or failed, and none stands there short.
TEST_F(FtpTroubleProfiles, AFullServerIsNamedAndEveryFileCounted) {
  for (const TFtpServerTls Tls : {TFtpServerTls::None, TFtpServerTls::Explicit}) {
    SCOPED_TRACE(Tls == TFtpServerTls::None ? "FTP" : "FTPS");
    Trust.reset();
    if (Server) Server->Stop();
    std::filesystem::remove_all(Dir + "/server");
    std::filesystem::remove_all(Dir + "/local");
    ServerQuotaMb = 1;
    StartServer(TFtpServerKind::PureFtpd, Tls);
    const time_t T = time(nullptr) - 86400;
    constexpr int Files = 8;
    for (int I = 0; I < Files; ++I)
      Put(Dir + "/local/f" + std::to_string(I), RandomBytes(300000, uint32_t(I + 1)), T - I);
    const std::string Name = Unique("ftp full") + (Tls == TFtpServerTls::None ? "" : " tls");
    ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                         FtpSettings("Right"), "MaxParallelCopiers=1"})
                  .Exit,
              ecSuccess);
    const TAppRun R = RunProfile(Name);
    EXPECT_NE(R.Exit, ecSuccess) << R.Output;
    const std::string Logs = LogsText();
    EXPECT_NE(R.Output.find("No space left on the server"), std::string::npos) << R.Output;
    EXPECT_NE(R.Output.find("Not sent, no space left on the server (552"), std::string::npos)
        << R.Output;
    int Copied = -1, Errors = -1;
    const size_t At = R.Output.find("Summary: ");
    ASSERT_NE(At, std::string::npos) << R.Output;
    ASSERT_EQ(std::sscanf(R.Output.c_str() + At,
                          "Summary: %d files copied, %*d deleted, %*s kB copied, %d errors",
                          &Copied, &Errors),
              2)
        << R.Output;
    EXPECT_EQ(Copied + Errors, Files) << R.Output;
    EXPECT_GT(Errors, 0) << R.Output;
    for (const auto& [File, Size] : SizesIn(Remote))
      EXPECT_EQ(Size, 300000) << File << "\n" << R.Output << Logs;
    EXPECT_EQ(int(SizesIn(Remote).size()), Copied) << Listed(SizesIn(Remote)) << R.Output;
  }
}

// A file name of 255 bytes, valid here, that the server's file system will
// not take (it holds names of 143 bytes at most, as eCryptfs does): that
// file alone fails at once, named with the reason, and counted; the files
// beside it arrive, the run goes on to its end and is not broken off as one that lost
// its server. No bare error number stands on the console or in the log.
TEST_F(FtpTroubleProfiles, ANameTheServerWillNotTakeFailsThatFileAlone) {
  if (Sanitized) GTEST_SKIP() << "the fault library is not preloaded beside a sanitizer";
  const time_t T = time(nullptr) - 86400;
  const std::string Long = std::string(251, 'n') + ".txt";
  for (const char* Name : {"a.txt", "b.txt", "z.txt"})
    Put(Dir + "/local/" + Name, Name, T);
  Put(Dir + "/local/" + Long, "long", T);
  ServerEnvironment = {"LD_PRELOAD=" + FaultLibrary(), "QV_FAULT_NAME_MAX=143"};
  for (const TFtpServerKind Kind : {TFtpServerKind::Vsftpd, TFtpServerKind::PureFtpd}) {
    SCOPED_TRACE(Kind == TFtpServerKind::Vsftpd ? "vsftpd" : "pure-ftpd");
    Trust.reset();
    if (Server) Server->Stop();
    std::filesystem::remove_all(Dir + "/server");
    StartServer(Kind, TFtpServerTls::None);
    const std::string Name =
        Unique("ftp long name") + (Kind == TFtpServerKind::Vsftpd ? " v" : " p");
    ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                         FtpSettings("Right"), "RetryFileList=No"})
                  .Exit,
              ecSuccess);
    const TAppRun R = RunProfile(Name);
    const std::string Shown = R.Output + LogsText();
    EXPECT_EQ(R.Exit, ecRunFailed) << Shown;
    for (const char* File : {"a.txt", "b.txt", "z.txt"})
      EXPECT_EQ(ReadFileText(Remote + "/" + File), File) << Shown;
    EXPECT_FALSE(std::filesystem::exists(Remote + "/" + Long.substr(0, 143))) << Shown;
    EXPECT_NE(R.Output.find(Long), std::string::npos) << R.Output;
    // pure-ftpd says why; vsftpd only that the rename failed.
    EXPECT_NE(R.Output.find(Kind == TFtpServerKind::PureFtpd
                                ? "Name too long for the server: /data/" + Long
                                : "The server would not give the file the name /pub/data/" + Long),
              std::string::npos)
        << R.Output;
    EXPECT_EQ(R.Output.find("Permission denied"), std::string::npos) << R.Output;
    EXPECT_EQ(Shown.find("zu viele Fehler"), std::string::npos) << Shown;
    EXPECT_EQ(Shown.find("Error 55"), std::string::npos) << Shown;
    EXPECT_NE(R.Output.find("3 files copied, 0 deleted, 0.0 kB copied, 1 errors"),
              std::string::npos)
        << R.Output;
  }
}

// A server whose data connection fails for a moment answers a transfer
// with 425 (or 426): the file goes again within the profile's retries, an
// upload as a download, and the run ends well, every file in place.
TEST_F(FtpTroubleProfiles, AMomentaryDataConnectionFailureIsRetried) {
  StartServer(TFtpServerKind::PureFtpd, TFtpServerTls::None);
  const time_t T = time(nullptr) - 86400;
  const struct {
    const char* Reply;
    bool Up;
  } Cases[] = {
      {"425 Unable to identify the local data socket: Transport endpoint is not connected", true},
      {"426 Connection closed; transfer aborted.", false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Reply);
    const std::string From = C.Up ? Dir + "/local" : Remote;
    const std::string To = C.Up ? Remote : Dir + "/back";
    for (const std::string& F : {From, To}) {
      std::filesystem::remove_all(F);
      std::filesystem::create_directories(F);
    }
    for (const char* Name : {"a.txt", "b.txt", "c.txt"})
      Put(From + "/" + Name, std::string("file ") + Name, T);
    Server->Own(Remote);
    OwnAll(Remote);
    peers::TFtpReplyRelay Relay(Server->Port(), C.Reply, 1);
    ASSERT_NE(Relay.Port(), 0);
    std::string Through = Url();
    const std::string Port = ":" + std::to_string(Server->Port()) + "/";
    Through.replace(Through.find(Port), Port.size(), ":" + std::to_string(Relay.Port()) + "/");
    const std::string Name = Unique("ftp data refused ") + std::string(C.Reply, 3);
    const TAppRun Made =
        Add(Name, C.Up ? std::vector<std::string>{"/MODE=EXACTMIRROR", "/LEFT=" + From + "/",
                                                  "/RIGHT=" + Side(Through), FtpSettings("Right"),
                                                  "MaxParallelCopiers=1"}
                       : std::vector<std::string>{"/MODE=EXACTMIRROR", "/LEFT=" + Side(Through),
                                                  FtpSettings("Left"), "/RIGHT=" + To + "/",
                                                  "MaxParallelCopiers=1"});
    ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
    const TAppRun R = RunProfile(Name);
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
    EXPECT_EQ(Relay.Answered(), 1) << R.Output;
    for (const char* File : {"a.txt", "b.txt", "c.txt"})
      EXPECT_EQ(ReadFileText(To + "/" + File), std::string("file ") + File) << R.Output;
  }
}

// A control connection cut by a reset in the middle of a listing is no
// empty folder: cut every time, the mirror from the server fails and
// deletes nothing here; cut once, the run either lists the folder again
// and ends as it would have, or fails as the first time.
TEST_F(FtpTroubleProfiles, AListingCutByAResetIsNeverAnEmptyFolder) {
  StartServer(TFtpServerKind::PureFtpd, TFtpServerTls::None);
  const time_t T = time(nullptr) - 86400;
  for (const char* P : {"a.txt", "sub/b.txt"}) {
    Put(Remote + "/" + P, std::string("both ") + P, T);
    Put(Dir + "/local/" + P, std::string("both ") + P, T);
  }
  Server->Own(Remote);
  OwnAll(Remote);
  for (const int Cuts : {1000, 1}) {
    SCOPED_TRACE(Cuts);
    peers::TFtpReplyRelay Relay(Server->Port(), peers::TFtpReplyRelay::kReset, Cuts, true);
    ASSERT_NE(Relay.Port(), 0);
    std::string Through = Url();
    const std::string Port = ":" + std::to_string(Server->Port()) + "/";
    Through.replace(Through.find(Port), Port.size(), ":" + std::to_string(Relay.Port()) + "/");
    const std::string Name = Unique("ftp listing reset " + std::to_string(Cuts));
    ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Through), FtpSettings("Left"),
                         "/RIGHT=" + Dir + "/local/", "RetryFileList=No"})
                  .Exit,
              ecSuccess);
    Put(Dir + "/local/only here.txt", "mine", T);
    const TAppRun R = RunProfile(Name);
    EXPECT_GT(Relay.Answered(), 0) << R.Output;
    for (const char* P : {"a.txt", "sub/b.txt"})
      EXPECT_EQ(ReadFileText(Dir + "/local/" + P), std::string("both ") + P)
          << P << R.Output << LogsText();
    if (Cuts > 1) {
      EXPECT_NE(R.Exit, ecSuccess) << R.Output << LogsText();
      EXPECT_EQ(ReadFileText(Dir + "/local/only here.txt"), "mine") << R.Output << LogsText();
    } else if (R.Exit == ecSuccess) {
      EXPECT_FALSE(std::filesystem::exists(Dir + "/local/only here.txt")) << R.Output;
    }
  }
}

// One reset on the first listing of a run is a passing trouble: the
// listing goes again within the retries (FTPRetries, 2 by default) and the
// run ends as it would have without it.
TEST_F(FtpTroubleProfiles, OneResetOnTheFirstListingIsRetried) {
  StartServer(TFtpServerKind::PureFtpd, TFtpServerTls::None);
  const time_t T = time(nullptr) - 86400;
  for (const char* P : {"a.txt", "sub/b.txt"})
    Put(Remote + "/" + P, std::string("served ") + P, T);
  Server->Own(Remote);
  OwnAll(Remote);
  peers::TFtpReplyRelay Relay(Server->Port(), peers::TFtpReplyRelay::kReset, 1, true);
  ASSERT_NE(Relay.Port(), 0);
  std::string Through = Url();
  const std::string Port = ":" + std::to_string(Server->Port()) + "/";
  Through.replace(Through.find(Port), Port.size(), ":" + std::to_string(Relay.Port()) + "/");
  const std::string Name = Unique("ftp one listing reset");
  ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Through), FtpSettings("Left"),
                       "/RIGHT=" + Dir + "/local/", "RetryFileList=No"})
                .Exit,
            ecSuccess);
  Put(Dir + "/local/only here.txt", "mine", T);
  const TAppRun R = RunProfile(Name);
  EXPECT_EQ(Relay.Answered(), 1) << R.Output;
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  for (const char* P : {"a.txt", "sub/b.txt"})
    EXPECT_EQ(ReadFileText(Dir + "/local/" + P), std::string("served ") + P) << P << R.Output;
  EXPECT_FALSE(std::filesystem::exists(Dir + "/local/only here.txt")) << R.Output;
}

// A run that the user stops after its server ran out of space says in its
// log that it is incomplete for lack of space, not merely stopped; every
// file is counted as copied or failed.
TEST_F(FtpTroubleProfiles, AStoppedRunAfterAFullServerSaysItLackedSpace) {
  ServerQuotaMb = 1;
  StartServer(TFtpServerKind::PureFtpd, TFtpServerTls::None);
  const time_t T = time(nullptr) - 86400;
  constexpr int Files = 5;
  for (int I = 0; I < Files; ++I)
    Put(Dir + "/local/f" + std::to_string(I), RandomBytes(300000, uint32_t(I + 1)), T - I);
  // The command after the copies holds the run until the test stops it.
  const std::string Marker = Dir + "/after-started", Script = Dir + "/after.sh";
  ASSERT_TRUE(WriteFileText(Script, "#!/bin/sh\ntouch '" + Marker + "'\nsleep 30\n"));
  ASSERT_EQ(chmod(Script.c_str(), 0755), 0);
  const std::string Name = Unique("ftp full stopped");
  ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                       FtpSettings("Right"), "MaxParallelCopiers=1", "ExecuteAfter=" + Script})
                .Exit,
            ecSuccess);
  TStartedApp App({"/INI=" + Ini, "/RUN=" + Name}, Home, Dir);
  ASSERT_TRUE(
      App.ReadUntil([&] { return std::filesystem::exists(Marker); }, std::chrono::seconds(60)))
      << App.Output;
  kill(App.Pid, SIGTERM);
  const int Exit = App.Wait(std::chrono::seconds(60));
  ASSERT_NE(Exit, -1) << "the run did not end: " << App.Output;
  EXPECT_NE(Exit, ecSuccess) << App.Output;
  const std::string Logs = LogsText();
  EXPECT_NE(Logs.find("Operation unvollständig wegen Speicherplatzmangels"), std::string::npos)
      << Logs;
  EXPECT_NE(App.Output.find("No space left on the server"), std::string::npos) << App.Output;
  int Copied = -1, Errors = -1;
  const size_t At = App.Output.find("Summary: ");
  ASSERT_NE(At, std::string::npos) << App.Output;
  ASSERT_EQ(std::sscanf(App.Output.c_str() + At,
                        "Summary: %d files copied, %*d deleted, %*s kB copied, %d errors", &Copied,
                        &Errors),
            2)
      << App.Output;
  EXPECT_EQ(Copied + Errors, Files) << App.Output;
  EXPECT_GT(Errors, 0) << App.Output;
}

} // namespace
