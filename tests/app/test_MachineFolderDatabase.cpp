// A profile's database in the machine's database folder, newer than the
// configured one, is copied over it before the run: an emptied or damaged
// file there, or a copy that a full disk or a kill cuts short, never takes
// the history of the configured one away.
#include <sys/stat.h>

#include <filesystem>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "FaultInjection.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "SyncProfileBaseClass.h"
#include "TestLabels.h"
#include "TwoWayProfile.h"

namespace {

namespace fs = std::filesystem;

// Where the program looks for databases of the machine; each run of the
// test sees a folder of the test's own there, in a mount namespace of its own.
constexpr const char* MachineFolder = "/var/lib/quorvanta/Database";

class MachineFolderDatabase : public ::testing::Test {
protected:
  void SetUp() override {
    if (!fs::is_directory(MachineFolder)) GTEST_SKIP() << MachineFolder << " is not there";
    for (const std::string& D : {Home, Dir + "/left", Dir + "/right", Dir + "/db", Machine})
      mkdir(D.c_str(), 0700);
    // A side found empty is not synchronised.
    WriteFileText(Dir + "/left/stays.txt", "stays");
    WriteFileText(Ini, "[Main]\r\nLogFolder=" + Dir + "/logs\r\nDatabasePath=" + Dir + "/db\r\n");
    SaveTwoWayProfile(Ini, Dir);
    const TAppRun R = RunProgram("/usr/bin/unshare", {"--mount", "true"}, Home, Dir);
    if (R.Exit != 0) GTEST_SKIP() << "no mount namespace here: " << R.Output;
  }
  TAppRun RunBoth() {
    return RunProgram("/usr/bin/unshare",
                      {"--mount", "--propagation", "private", "sh", "-c",
                       "mount --bind \"$0\" " + std::string(MachineFolder) + " && exec \"$@\"",
                       Machine, ProgramUnderTestPath(), "/INI=" + Ini, "/RUN=Both"},
                      Home, Dir);
  }
  // The files of Folder whose names hold Part.
  int Named(const std::string& Folder, const std::string& Part) const {
    int N = 0;
    for (const auto& E : fs::directory_iterator(Folder))
      N += E.path().filename().string().find(Part) != std::string::npos;
    return N;
  }
  TempDir Tmp{"qvmachinedb"};
  const std::string Dir = Tmp.path();
  const std::string Home = Dir + "/home";
  const std::string Machine = Dir + "/machine";
  const std::string Ini = Dir + "/q.ini";
  // The configured database, and the path of its name in the machine's folder.
  std::string Db, MachineDb, DbName;
  void FindDatabase() {
    for (const auto& E : fs::directory_iterator(Dir + "/db"))
      if (E.path().extension().string().rfind(".syncfdb", 0) == 0) Db = E.path().string();
    DbName = fs::path(Db).filename().string();
    MachineDb = Machine + "/" + DbName;
  }
};

QV_DATABASE_SUITE(MachineFolderDatabase);

// Each case: a.txt is on both sides and in the history, then deleted on the
// left; the machine's folder holds a newer file of the profile's name. The
// run that follows carries the deletion over, and the configured database
// is never replaced by a file that holds none, nor kept aside for it.
TEST_F(MachineFolderDatabase, ABadOrCutShortMachineCopyKeepsTheHistory) {
  if (Sanitized) GTEST_SKIP() << "a preloaded library cannot come before the sanitizer run-time";
  const struct {
    const char* What;
    std::function<void(const std::string& Good, const std::string& To)> Place;
    std::vector<std::pair<std::string, std::string>> Faults;
    bool Bad; // the machine's file holds no database
  } Cases[] = {
      {"emptied",
       [](const std::string&, const std::string& To) {
         WriteFileText(To, "");
         chmod(To.c_str(), 0660);
       },
       {},
       true},
      {"damaged header",
       [](const std::string& Good, const std::string& To) {
         std::string B = ReadFileText(Good);
         B[0] ^= 0xff;
         WriteFileText(To, B);
       },
       {},
       true},
      {"the configured folder's disk fills during the copy",
       [](const std::string& Good, const std::string& To) { fs::copy_file(Good, To); },
       {{"QV_FAULT_FULL_AFTER", "40000"}},
       false},
      {"killed during the copy",
       [](const std::string& Good, const std::string& To) { fs::copy_file(Good, To); },
       {{"QV_FAULT_KILL_AFTER", "40000"}},
       false},
  };
  int N = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    const std::string A = "a" + std::to_string(++N) + ".txt";
    WriteFileText(Dir + "/left/" + A, "alpha");
    TAppRun R = RunBoth();
    ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
    ASSERT_EQ(ReadFileText(Dir + "/right/" + A), "alpha");
    fs::remove(Dir + "/left/" + A);
    FindDatabase();
    ASSERT_FALSE(Db.empty());
    const std::string Good = ReadFileText(Db);
    ASSERT_GT(Good.size(), 40000u);
    C.Place(Db, MachineDb);
    // Newer than the configured one, and not from before the last run.
    const auto Newer = fs::last_write_time(Db) + std::chrono::seconds(30);
    fs::last_write_time(MachineDb, Newer);
    {
      std::vector<std::pair<std::string, std::string>> Vars = C.Faults;
      if (!Vars.empty()) {
        const std::string Kind = Vars[0].first.find("FULL") != std::string::npos ? "FULL" : "KILL";
        Vars.emplace_back("QV_FAULT_" + Kind + "_DIR", Dir + "/db");
      }
      std::unique_ptr<FaultEnvironment> F;
      if (!Vars.empty()) F = std::make_unique<FaultEnvironment>(Vars);
      R = RunBoth();
    }
    const bool Killed = !C.Faults.empty() && C.Faults[0].first == "QV_FAULT_KILL_AFTER";
    if (Killed) {
      EXPECT_EQ(R.Exit, 128 + SIGKILL) << R.Output;
      EXPECT_EQ(ReadFileText(Db), Good) << "the copy cut short replaced nothing";
      R = RunBoth();
    }
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
    EXPECT_EQ(R.Output.find("Datenbank beschädigt"), std::string::npos) << R.Output;
    EXPECT_FALSE(fs::exists(Dir + "/left/" + A)) << R.Output;
    EXPECT_FALSE(fs::exists(Dir + "/right/" + A)) << R.Output;
    EXPECT_EQ(Named(Dir + "/db", ".damaged-"), 0) << R.Output;
    EXPECT_EQ(Named(Dir + "/db", ".copying"), 0) << R.Output;
    EXPECT_EQ(fs::status(Db).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    if (C.Bad) {
      EXPECT_FALSE(fs::exists(MachineDb));
      EXPECT_EQ(Named(Machine, DbName + ".damaged-"), 1) << R.Output;
      EXPECT_NE(R.Output.find("It has been kept as " + std::string(MachineFolder) + "/" + DbName +
                              ".damaged-"),
                std::string::npos)
          << R.Output;
    } else {
      EXPECT_EQ(Named(Machine, ".damaged-"), 0) << R.Output;
    }
    EXPECT_EQ(Named(Machine, ".copying"), 0) << R.Output;
    // The next run goes on from the same history.
    R = RunBoth();
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
    EXPECT_FALSE(fs::exists(Dir + "/left/" + A)) << R.Output;
    for (const auto& E : fs::directory_iterator(Machine))
      fs::remove(E.path());
  }
}

} // namespace
