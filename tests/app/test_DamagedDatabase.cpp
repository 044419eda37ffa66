// The program started on a profile whose database of file states was
// damaged between two runs: the engine never sees a file whose header is
// wrong, a file whose last open ended the program is not opened again, an
// open that does not end in time or ends the engine is given up, the file
// is kept aside, a new database is built, and the summary and the exit code
// say that the history was rebuilt.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "FaultInjection.h"
#include "FbClient.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "StartedApp.h"
#include "SyncProfileBaseClass.h"
#include "TestLabels.h"
#include "TwoWayProfile.h"

namespace {

namespace fs = std::filesystem;

class DamagedDatabase : public ::testing::Test {
protected:
  void SetUp() override {
    mkdir(Home.c_str(), 0700);
    mkdir((Dir + "/left").c_str(), 0700);
    mkdir((Dir + "/right").c_str(), 0700);
    WriteFileText(Dir + "/left/a.txt", "alpha");
    WriteFileText(Ini, "[Main]\r\nLogFolder=" + Dir + "/logs\r\nDatabasePath=" + Dir +
                           "/db\r\nDBOpenTimeout=" + std::to_string(OpenSeconds) + "\r\n");
    SaveTwoWayProfile(Ini, Dir);
  }
  TAppRun RunBoth() { return RunApp({"/INI=" + Ini, "/RUN=Both"}, Home, Dir); }
  // The database file and the files kept aside next to it.
  std::string DatabaseFile() const {
    for (const auto& E : fs::directory_iterator(Dir + "/db"))
      if (E.path().extension().string().rfind(".syncfdb", 0) == 0) return E.path().string();
    return std::string();
  }
  int KeptAside() const {
    int N = 0;
    for (const auto& E : fs::directory_iterator(Dir + "/db"))
      N += E.path().filename().string().find(".damaged-") != std::string::npos;
    return N;
  }
  // The run found its database damaged, kept it aside (one more than Kept
  // counted) and built it anew.
  void ExpectRebuilt(const TAppRun& R, int& Kept) const {
    EXPECT_EQ(R.Exit, ecRunHadErrors) << R.Output;
    EXPECT_NE(R.Output.find("Datenbank beschädigt und neu aufgebaut"), std::string::npos)
        << R.Output;
    EXPECT_EQ(KeptAside(), ++Kept) << R.Output;
  }
  // The newest run log's text.
  std::string LastLog() const {
    fs::path Newest;
    for (const auto& E : fs::directory_iterator(Dir + "/logs"))
      if (E.path().extension() == ".log" &&
          (Newest.empty() || fs::last_write_time(E) >= fs::last_write_time(Newest)))
        Newest = E.path();
    return Newest.empty() ? std::string() : ReadFileText(Newest.string());
  }
  static constexpr int OpenSeconds = 3;
  TempDir Tmp{"qvdamaged"};
  const std::string Dir = Tmp.path();
  const std::string Home = Dir + "/home";
  const std::string Ini = Dir + "/q.ini";
};

void FlipByte(const std::string& Path, off_t At) {
  const int Fd = open(Path.c_str(), O_RDWR);
  ASSERT_GE(Fd, 0) << Path;
  unsigned char B = 0;
  ASSERT_EQ(pread(Fd, &B, 1, At), 1);
  B ^= 0xff;
  ASSERT_EQ(pwrite(Fd, &B, 1, At), 1);
  close(Fd);
}

QV_DATABASE_SUITE(DamagedDatabase);

TEST_F(DamagedDatabase, ADamagedDatabaseIsKeptAsideRebuiltAndReported) {
  const struct {
    const char* What;
    std::function<void(const std::string&)> Damage;
  } Cases[] = {
      {"page type", [](const std::string& F) { FlipByte(F, 0); }},
      {"page size", [](const std::string& F) { FlipByte(F, 17); }},
      {"on-disk structure version", [](const std::string& F) { FlipByte(F, 18); }},
      {"on-disk structure minor version", [](const std::string& F) { FlipByte(F, 64); }},
      {"cut short", [](const std::string& F) { fs::resize_file(F, fs::file_size(F) - 100); }},
      // What an open that ended the program leaves behind, over a file
      // that is damaged as well.
      {"the last open never returned, page type",
       [](const std::string& F) {
         ASSERT_TRUE(WriteFileText(F + ".opening", ""));
         FlipByte(F, 0);
       }},
  };
  int Kept = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TAppRun R = RunBoth();
    ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
    const std::string Db = DatabaseFile();
    ASSERT_FALSE(Db.empty());
    ASSERT_EQ(ReadFileText(Dir + "/right/a.txt"), "alpha");
    C.Damage(Db);
    R = RunBoth();
    ExpectRebuilt(R, Kept);
    EXPECT_FALSE(fs::exists(Db + ".opening"));
    // The rebuilt database serves the next run as usual.
    R = RunBoth();
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
    EXPECT_EQ(KeptAside(), Kept) << R.Output;
    EXPECT_EQ(ReadFileText(Dir + "/left/a.txt"), "alpha");
    EXPECT_EQ(ReadFileText(Dir + "/right/a.txt"), "alpha");
  }
}

// Flips N bits of the file's first Span bytes, chosen by Seed (splitmix64,
// the same on every machine).
void FlipBits(const std::string& Path, uint64_t Seed, int N, uint64_t Span) {
  const int Fd = open(Path.c_str(), O_RDWR);
  ASSERT_GE(Fd, 0) << Path;
  uint64_t S = Seed;
  for (int I = 0; I < N; ++I) {
    uint64_t Z = (S += 0x9E3779B97F4A7C15ull);
    Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ull;
    Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBull;
    Z ^= Z >> 31;
    const off_t At = off_t(Z % Span);
    unsigned char B = 0;
    ASSERT_EQ(pread(Fd, &B, 1, At), 1);
    B ^= static_cast<unsigned char>(1u << ((Z >> 40) % 8));
    ASSERT_EQ(pwrite(Fd, &B, 1, At), 1);
  }
  close(Fd);
}

TEST_F(DamagedDatabase, AnOpenThatHangsOrAnEmptiedFileIsDamageKeptAsideAndReported) {
  const struct {
    const char* What;
    std::function<void(const std::string&)> Damage;
    const char* Says; // in the run's log
  } Cases[] = {
      // 40 bits of the first 128 KiB: the engine never returns from these.
      {"bit flips, seed 8", [](const std::string& F) { FlipBits(F, 8, 40, 131072); },
       "the database engine did not open it within 3 seconds"},
      {"bit flips, seed 58", [](const std::string& F) { FlipBits(F, 58, 40, 131072); },
       "the database engine did not open it within 3 seconds"},
      {"bit flips under the marker of an open that never returned",
       [](const std::string& F) {
         ASSERT_TRUE(WriteFileText(F + ".opening", ""));
         FlipBits(F, 8, 40, 131072);
       },
       "the database engine did not open it within 3 seconds"},
      {"emptied", [](const std::string& F) { fs::resize_file(F, 0); }, "the file is empty"},
      {"cut to its first pages", [](const std::string& F) { fs::resize_file(F, 4 * 16384); },
       "is damaged and cannot be used"},
  };
  WriteFileText(Dir + "/left/b.txt", "beta");
  int Kept = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TAppRun R = RunBoth();
    ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
    // A deletion the database has carried over to the other side.
    if (fs::exists(Dir + "/left/b.txt")) {
      ASSERT_EQ(ReadFileText(Dir + "/right/b.txt"), "beta");
      fs::remove(Dir + "/left/b.txt");
      R = RunBoth();
      ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
      ASSERT_FALSE(fs::exists(Dir + "/right/b.txt")) << R.Output;
    }
    const std::string Db = DatabaseFile();
    ASSERT_FALSE(Db.empty());
    C.Damage(Db);
    const auto Start = std::chrono::steady_clock::now();
    R = RunApp({"/INI=" + Ini, "/RUN=Both"}, Home, Dir, std::string(), 40);
    const auto Took = std::chrono::steady_clock::now() - Start;
    EXPECT_LT(Took, std::chrono::seconds(OpenSeconds + 20)) << R.Output;
    ExpectRebuilt(R, Kept);
    const std::string Log = LastLog();
    EXPECT_NE(Log.find(C.Says), std::string::npos) << Log;
    EXPECT_NE(Log.find("It has been kept as " + Db + ".damaged-"), std::string::npos) << Log;
    EXPECT_FALSE(fs::exists(Db + ".opening"));
    EXPECT_FALSE(fs::exists(Dir + "/left/b.txt")) << R.Output;
    EXPECT_FALSE(fs::exists(Dir + "/right/b.txt")) << R.Output;
    EXPECT_EQ(ReadFileText(Dir + "/right/a.txt"), "alpha");
    R = RunBoth();
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
    EXPECT_EQ(KeptAside(), Kept) << R.Output;
  }
}

// Whether a process of this machine holds Path open.
bool OpenAnywhere(const std::string& Path) {
  std::error_code Ec;
  for (const auto& P : fs::directory_iterator("/proc", Ec)) {
    std::error_code E2;
    for (const auto& Fd : fs::directory_iterator(P.path() / "fd", E2)) {
      std::error_code E3;
      if (fs::read_symlink(Fd.path(), E3) == Path) return true;
    }
  }
  return false;
}

// A kill -9 while the database is opened leaves the marker of the open over
// an intact file: the next run checks the file in another process, keeps it
// and its history, and carries the deletion made before over as usual.
TEST_F(DamagedDatabase, AKillWhileTheDatabaseIsOpenedKeepsAnIntactDatabase) {
  for (const bool RealKill : {false, true}) {
    SCOPED_TRACE(RealKill ? "kill -9 during the open" : "the marker a kill leaves");
    const std::string File = RealKill ? "/killed.txt" : "/marked.txt";
    WriteFileText(Dir + "/left" + File, "gone soon");
    TAppRun R = RunBoth();
    ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
    ASSERT_EQ(ReadFileText(Dir + "/right" + File), "gone soon");
    const std::string Db = DatabaseFile();
    ASSERT_FALSE(Db.empty());
    fs::remove(Dir + "/left" + File);
    if (RealKill) {
      TStartedApp App({"/INI=" + Ini, "/RUN=Both"}, Home, Dir);
      const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!fs::exists(Db + ".opening") && std::chrono::steady_clock::now() < Until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      ASSERT_EQ(kill(App.Pid, SIGKILL), 0);
      App.Wait(std::chrono::seconds(30));
      ASSERT_TRUE(fs::exists(Db + ".opening")) << App.Output;
      // The check the killed run started in another process ends by itself.
      for (int I = 0; I < 1000 && OpenAnywhere(Db); ++I)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      ASSERT_TRUE(WriteFileText(Db + ".opening", ""));
    }
    R = RunBoth();
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LastLog();
    EXPECT_EQ(R.Output.find("Datenbank beschädigt"), std::string::npos) << R.Output;
    EXPECT_EQ(KeptAside(), 0) << R.Output;
    EXPECT_FALSE(fs::exists(Db + ".opening"));
    EXPECT_FALSE(fs::exists(Dir + "/left" + File)) << R.Output;
    EXPECT_FALSE(fs::exists(Dir + "/right" + File)) << R.Output;
    EXPECT_EQ(ReadFileText(Dir + "/right/a.txt"), "alpha");
  }
}

// An open that fails for another reason is never taken for a database
// that could not be converted, whatever words its message holds (here the
// folder's name): the run fails naming the cause, and no other database
// takes this one's place and history.
TEST_F(DamagedDatabase, AnOpenFailureIsNoConversionFailureWhateverItsWords) {
  const std::string Folder = Dir + "/Fehler beim Konvertieren der Datenbank";
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  QVUseIniRead = nullptr;
  WriteSettingAnsi("DatabasePath", Folder, u"Main");
  DoneQVUtilsSettings();
  TAppRun R = RunBoth();
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
  const auto Databases = [&] {
    std::vector<std::string> N;
    for (const auto& E : fs::directory_iterator(Folder))
      if (E.path().extension().string().rfind(".syncfdb", 0) == 0)
        N.push_back(E.path().filename().string());
    return N;
  };
  const std::vector<std::string> Before = Databases();
  ASSERT_EQ(Before.size(), 1u);
  // The marker of the open cannot be written: the open fails.
  ASSERT_TRUE(fs::create_directory(Folder + "/" + Before[0] + ".opening"));
  WriteFileText(Dir + "/left/b.txt", "beta");
  R = RunBoth();
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_NE((R.Output + LastLog()).find("Cannot write the marker"), std::string::npos)
      << R.Output << LastLog();
  EXPECT_EQ(Databases(), Before);
  EXPECT_FALSE(fs::exists(Dir + "/right/b.txt"));
}

// The scheduler runs profiles in threads of its own process: an engine that
// hung there would hang every later database run, and the stop with them.
TEST_F(DamagedDatabase, TheSchedulerGivesUpAnOpenThatHangsAndRunsOn_Slow) {
  const std::string Name = "Sched " + std::to_string(getpid());
  for (const char* D : {"/left2", "/right2"})
    mkdir((Dir + D).c_str(), 0700);
  WriteFileText(Dir + "/left2/c.txt", "gamma");
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  QVUseIniRead = nullptr;
  {
    tSyncProfileBase P(UTF8Decode(Name));
    P.StoredLeftPath = P.LeftPath = UTF8Decode(Dir + "/left2/");
    P.StoredRightPath = P.RightPath = UTF8Decode(Dir + "/right2/");
    P.LeftToRight = P.RightToLeft = P.UseReferenceList = true;
    P.ScheduledNormally = P.RepeatAfter = true;
    P.Secs = 3;
    P.NextDateTime = Now();
    P.SaveToRegistry(true);
  }
  DoneQVUtilsSettings();
  TAppRun R = RunApp({"/INI=" + Ini, "/RUN=" + Name}, Home, Dir);
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
  std::string Db;
  for (const auto& E : fs::directory_iterator(Dir + "/db"))
    if (E.path().filename().string().rfind("Sched", 0) == 0) Db = E.path().string();
  ASSERT_FALSE(Db.empty());
  FlipBits(Db, 8, 40, 131072);

  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  const std::string Summary = "[" + Name + "]: Summary: ";
  const bool Twice = App.ReadUntil([&] { return CountOf(App.Output, Summary) >= 2; },
                                   std::chrono::seconds(OpenSeconds + 60));
  kill(App.Pid, SIGTERM);
  EXPECT_EQ(App.Wait(std::chrono::seconds(60)), 0) << App.Output;
  ASSERT_TRUE(Twice) << App.Output;
  EXPECT_EQ(CountOf(App.Output, "Datenbank beschädigt und neu aufgebaut"), 1) << App.Output;
  EXPECT_NE(App.Output.find("Scheduler Stopped."), std::string::npos) << App.Output;
  EXPECT_EQ(KeptAside(), 1);
  EXPECT_EQ(ReadFileText(Dir + "/right2/c.txt"), "gamma");
}

// Another process holds the database file locked, as the engine of another
// run of the profile does: the run fails and says why, copies nothing, and
// keeps the file and its history for the run after the lock is gone.
TEST_F(DamagedDatabase, ADatabaseAnotherProcessHoldsFailsTheRunAndKeepsIt) {
  TAppRun R = RunBoth();
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
  const std::string Db = DatabaseFile();
  ASSERT_FALSE(Db.empty());
  const std::string Before = ReadFileText(Db);
  WriteFileText(Dir + "/left/b.txt", "beta");
  const int Fd = open(Db.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(Fd, 0);
  ASSERT_EQ(flock(Fd, LOCK_EX | LOCK_NB), 0);
  R = RunBoth();
  close(Fd);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_EQ(R.Output.find("nichts zu tun"), std::string::npos) << R.Output;
  EXPECT_NE((R.Output + LastLog()).find("durch ein anderes Profil verwendet"), std::string::npos)
      << R.Output << LastLog();
  EXPECT_FALSE(fs::exists(Dir + "/right/b.txt")) << R.Output;
  EXPECT_EQ(KeptAside(), 0) << R.Output;
  EXPECT_FALSE(fs::exists(Db + ".opening"));
  EXPECT_EQ(ReadFileText(Db), Before);
  R = RunBoth();
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
  EXPECT_EQ(ReadFileText(Dir + "/right/b.txt"), "beta");
}

// Whether the check of the database file Path runs in another process.
bool CheckOfFileRuns(const std::string& Path) {
  std::error_code Ec;
  for (const auto& P : fs::directory_iterator("/proc", Ec)) {
    const std::string Cmd = ReadFileText((P.path() / "cmdline").string());
    const size_t End = Cmd.find('\0');
    if (End != std::string::npos &&
        fs::path(Cmd.substr(0, End)).filename() == fs::path(fbdb::ProbeProgram()).filename() &&
        Cmd.compare(End + 1, Path.size() + 1, Path + '\0') == 0)
      return true;
  }
  return false;
}

// A stop (SIGTERM, SIGINT) while the database is checked in another
// process before it is opened, here a file the engine does not return
// from, under the default limit of a minute: the run ends at once, with the
// exit code of a cancelled or failed run (never one with nothing to do),
// copies nothing and leaves the file, and the marker of an open that never
// returned, for the next run, which finds the damage as usual.
TEST_F(DamagedDatabase, AStopWhileTheDatabaseIsOpenedEndsTheRunAtOnce) {
  const auto OpenLimit = [&](int Seconds) {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    WriteSettingAnsi("DBOpenTimeout", std::to_string(Seconds), u"Main");
    DoneQVUtilsSettings();
  };
  const struct {
    int Signal;
    bool Marked; // the last open never returned
  } Cases[] = {{SIGTERM, false}, {SIGINT, true}};
  WriteFileText(Dir + "/left/b.txt", "beta");
  int Kept = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Signal == SIGTERM ? "SIGTERM" : "SIGINT, under the marker of an open");
    OpenLimit(OpenSeconds);
    TAppRun R = RunBoth();
    ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
    const std::string Db = DatabaseFile();
    ASSERT_FALSE(Db.empty());
    fs::remove(Dir + "/right/b.txt");
    FlipBits(Db, 8, 40, 131072);
    if (C.Marked) ASSERT_TRUE(WriteFileText(Db + ".opening", ""));
    OpenLimit(60);
    TStartedApp App({"/INI=" + Ini, "/RUN=Both"}, Home, Dir);
    const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!CheckOfFileRuns(Db) && std::chrono::steady_clock::now() < Until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(CheckOfFileRuns(Db)) << App.Output;
    const auto Start = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(App.Pid, C.Signal), 0);
    const int Exit = App.Wait(std::chrono::seconds(90));
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(20)) << App.Output;
    EXPECT_TRUE(Exit == ecRunCancelled || Exit == ecRunFailed) << Exit << App.Output;
    EXPECT_EQ(App.Output.find("nichts zu tun"), std::string::npos) << App.Output;
    EXPECT_FALSE(fs::exists(Dir + "/right/b.txt")) << App.Output;
    // A stopped check proves nothing about the file: it stays where it is.
    EXPECT_EQ(KeptAside(), Kept) << App.Output;
    EXPECT_EQ(fs::exists(Db + ".opening"), C.Marked);
    // The check in another process ends with the run.
    for (int I = 0; I < 1000 && OpenAnywhere(Db); ++I)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(OpenAnywhere(Db));
    OpenLimit(OpenSeconds);
    R = RunBoth();
    ExpectRebuilt(R, Kept);
    EXPECT_FALSE(fs::exists(Db + ".opening"));
    EXPECT_EQ(ReadFileText(Dir + "/right/b.txt"), "beta");
    EXPECT_EQ(ReadFileText(Dir + "/right/a.txt"), "alpha");
  }
}

// The file as the layout before the last upgrade step had it (two unique
// constraints, version 0758): its next open upgrades it again.
void TakeBackOneUpgrade(const std::string& Db) {
  auto A = fbdb::TFbAttachment::Attach(Db, fbdb::TFbConnectParams{});
  A->ExecuteScript(
      "ALTER TABLE MDFIVES ADD CONSTRAINT UNIQUE_MDFIVES UNIQUE (ID, VOLIDX, KIND, FILENAME);\n"
      "ALTER TABLE MDFIVES ADD CONSTRAINT UNIQUE2_MDFIVES UNIQUE (PARENTID, FILENAME, VOLIDX, "
      "KIND);\n"
      "commit work;\n"
      "UPDATE DBVERSION SET VERSIONNUMBER=758;\n"
      "commit work;\n");
  A->Detach();
}

// The upgrade of the database's layout fails for a passing cause (here its
// disk fails): the run fails and names the file, and the file keeps its
// history for the next run, which upgrades it and carries over a deletion.
TEST_F(DamagedDatabase, AnUpgradeThatFailsForAPassingCauseKeepsTheDatabase) {
  if (Sanitized) GTEST_SKIP() << "a preloaded library cannot come before the sanitizer run-time";
  WriteFileText(Dir + "/left/b.txt", "beta");
  TAppRun R = RunBoth();
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
  ASSERT_EQ(ReadFileText(Dir + "/right/b.txt"), "beta");
  const std::string Db = DatabaseFile();
  ASSERT_FALSE(Db.empty());
  fs::remove(Dir + "/left/b.txt");
  TakeBackOneUpgrade(Db);
  {
    FaultEnvironment Failing({{"QV_FAULT_WRITE_DIR", Dir + "/db"}});
    R = RunBoth();
  }
  EXPECT_EQ(R.Exit, ecRunFailed) << R.Output;
  EXPECT_NE(R.Output.find("Cannot upgrade the database " + Db + ": I/O error"), std::string::npos)
      << R.Output;
  EXPECT_NE(LastLog().find("Input/output error; it is kept as it was"), std::string::npos)
      << LastLog();
  EXPECT_TRUE(fs::exists(Dir + "/right/b.txt")) << R.Output;
  EXPECT_FALSE(fs::exists(Dir + "/left/b.txt")) << R.Output;
  EXPECT_TRUE(fs::exists(Db));
  for (const auto& E : fs::directory_iterator(Dir + "/db"))
    EXPECT_EQ(E.path().filename().string().find(".unconverted-"), std::string::npos)
        << E.path() << R.Output;
  R = RunBoth();
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
  EXPECT_FALSE(fs::exists(Dir + "/right/b.txt")) << R.Output;
  EXPECT_FALSE(fs::exists(Dir + "/left/b.txt")) << R.Output;
  EXPECT_EQ(ReadFileText(Dir + "/right/a.txt"), "alpha");
}

} // namespace
