// A profile's database in the machine's database folder, newer than the
// configured one, is copied over it before the run: an emptied or damaged
// file there, or a copy that a full disk or a kill cuts short, never takes
// the history of the configured one away.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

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
  TAppRun RunBoth() { return RunBoth(Ini); }
  TAppRun RunBoth(const std::string& Configuration) {
    return RunProgram("/usr/bin/unshare",
                      {"--mount", "--propagation", "private", "sh", "-c",
                       "mount --bind \"$0\" " + std::string(MachineFolder) + " && exec \"$@\"",
                       Machine, ProgramUnderTestPath(), "/INI=" + Configuration, "/RUN=Both"},
                      Home, Dir);
  }
  // A configuration of its own in Dir/Sub with the profile "Both" between
  // Sub/left and Sub/right; its databases in DbFolder, or with none set in
  // the machine's folder.
  std::string Configuration(const std::string& Sub, const std::string& DbFolder) {
    const std::string D = Dir + "/" + Sub;
    for (const std::string& F : {D, D + "/left", D + "/right", D + "/logs"})
      mkdir(F.c_str(), 0700);
    if (!DbFolder.empty()) mkdir(DbFolder.c_str(), 0700);
    WriteFileText(D + "/left/stays.txt", "stays");
    const std::string I = D + "/q.ini";
    WriteFileText(I, "[Main]\r\nLogFolder=" + D + "/logs\r\n" +
                         (DbFolder.empty() ? "" : "DatabasePath=" + DbFolder + "\r\n"));
    SaveTwoWayProfile(I, D);
    return I;
  }
  // The databases of file states in Folder.
  std::vector<std::string> Databases(const std::string& Folder) const {
    std::vector<std::string> R;
    for (const auto& E : fs::directory_iterator(Folder))
      if (E.path().extension().string().rfind(".syncfdb", 0) == 0) R.push_back(E.path().string());
    std::sort(R.begin(), R.end());
    return R;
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

// Three configurations hold a profile "Both": two keep their databases in
// one folder, the third in the machine's folder, where the others look for
// a newer copy. Each run goes on from its own history: a deletion on one
// side of a configuration is carried over, never undone by what another
// configuration's run left.
TEST_F(MachineFolderDatabase, EachConfigurationKeepsItsOwnHistory) {
  const std::string Shared = Dir + "/shared-db";
  const std::vector<std::string> Inis{Configuration("a", Shared), Configuration("b", ""),
                                      Configuration("c", Shared)};
  const std::vector<std::string> Subs{"a", "b", "c"};
  for (size_t I = 0; I < Inis.size(); ++I) {
    WriteFileText(Dir + "/" + Subs[I] + "/left/" + Subs[I] + ".txt", Subs[I]);
    const TAppRun R = RunBoth(Inis[I]);
    ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
    ASSERT_TRUE(fs::exists(Dir + "/" + Subs[I] + "/right/" + Subs[I] + ".txt"));
  }
  // One database each, none open to others.
  const std::vector<std::string> Own = Databases(Shared), There = Databases(Machine);
  EXPECT_EQ(Own.size(), 2u);
  EXPECT_EQ(There.size(), 1u);
  for (const auto& Files : {Own, There})
    for (const std::string& F : Files)
      EXPECT_EQ(fs::status(F).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write)
          << F;
  for (size_t I = 0; I < Inis.size(); ++I) {
    SCOPED_TRACE(Subs[I]);
    const std::string Side = Dir + "/" + Subs[I];
    fs::remove(Side + "/left/" + Subs[I] + ".txt");
    const TAppRun R = RunBoth(Inis[I]);
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
    EXPECT_FALSE(fs::exists(Side + "/left/" + Subs[I] + ".txt")) << R.Output;
    EXPECT_FALSE(fs::exists(Side + "/right/" + Subs[I] + ".txt")) << R.Output;
  }
}

// A database of the profile's name alone, as earlier versions named it, is
// the first configuration's to run with that profile: it goes on from that
// history under its own name, and the file is no longer open to others. A
// second configuration finds nothing left to take and starts its own.
TEST_F(MachineFolderDatabase, TheFormerNameIsTakenOnce) {
  const std::string Shared = Dir + "/shared-db";
  const std::string A = Configuration("a", Shared), B = Configuration("b", Shared);
  WriteFileText(Dir + "/a/left/a.txt", "a");
  WriteFileText(Dir + "/b/left/b.txt", "b");
  TAppRun R = RunBoth(A);
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
  ASSERT_EQ(Databases(Shared).size(), 1u);
  const std::string Keyed = Databases(Shared)[0];
  const std::string Former = Shared + "/Both" + fs::path(Keyed).extension().string();
  ASSERT_NE(Keyed, Former);
  fs::rename(Keyed, Former);
  chmod(Former.c_str(), 0644);

  fs::remove(Dir + "/a/left/a.txt");
  R = RunBoth(A);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
  EXPECT_FALSE(fs::exists(Dir + "/a/right/a.txt")) << R.Output;
  EXPECT_FALSE(fs::exists(Former));
  ASSERT_TRUE(fs::exists(Keyed));
  EXPECT_EQ(fs::status(Keyed).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  R = RunBoth(B);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
  EXPECT_TRUE(fs::exists(Dir + "/b/right/b.txt")) << R.Output;
  EXPECT_EQ(Databases(Shared).size(), 2u);
  // A's history is still A's: what B's run left changes nothing of it.
  WriteFileText(Dir + "/a/left/a2.txt", "a2");
  R = RunBoth(A);
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
  fs::remove(Dir + "/a/right/a2.txt");
  R = RunBoth(A);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
  EXPECT_FALSE(fs::exists(Dir + "/a/left/a2.txt")) << R.Output;
}

// The configured database folder is a tmpfs of Size in the run's mount
// namespace; what the run left there is kept for the next one in Kept, as
// a disk would keep it. The faults of the preloaded library are the
// program's alone.
TAppRun RunOnTmpfs(const std::string& Dir, const std::string& Home, const std::string& Machine,
                   const std::string& Kept, const std::string& Ini, const std::string& Size) {
  const std::string Script =
      "K=\"$0\"; M=\"$1\"; D=\"$2\"; shift 2; P=\"$LD_PRELOAD\"; unset LD_PRELOAD; mount --bind "
      "\"$M\" " +
      std::string(MachineFolder) + " && mount -t tmpfs -o size=" + Size +
      ",mode=0700 tmpfs \"$D\" && cp -a \"$K\"/. \"$D\"/ || exit 90; LD_PRELOAD=\"$P\" \"$@\"; "
      "rc=$?; "
      "rm -rf \"$K\" && mkdir -m 0700 \"$K\" && cp -a \"$D\"/. \"$K\"/ || exit 91; exit $rc";
  return RunProgram("/usr/bin/unshare",
                    {"--mount", "--propagation", "private", "sh", "-c", Script, Kept, Machine,
                     Dir + "/db", ProgramUnderTestPath(), "/INI=" + Ini, "/RUN=Both"},
                    Home, Dir, std::string(), 120);
}

// Each step: a.txt is in the history and then deleted on the left, and the
// machine's folder holds a newer copy of the database; the run copies it
// in, opens it and closes it, and is killed or finds the disk full after so
// many bytes. The run after it, with room again, carries the deletion over,
// or has kept the database it could not use aside; no half-written copy is
// left behind, and no file there is open to others.
TEST_F(MachineFolderDatabase, AKillOrAFullDiskAtAnyStepLeavesTheHistory_Slow) {
  if (Sanitized) GTEST_SKIP() << "a preloaded library cannot come before the sanitizer run-time";
  const std::string Kept = Dir + "/db-kept";
  mkdir(Kept.c_str(), 0700);
  auto Run = [&](const std::string& Size) {
    return RunOnTmpfs(Dir, Home, Machine, Kept, Ini, Size);
  };
  TAppRun R = Run("64m");
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
  std::string KeptDb;
  for (const auto& E : fs::directory_iterator(Kept))
    if (E.path().extension().string().rfind(".syncfdb", 0) == 0) KeptDb = E.path().string();
  ASSERT_FALSE(KeptDb.empty()) << R.Output;
  const std::string MachineCopy = Machine + "/" + fs::path(KeptDb).filename().string();
  const uintmax_t D = fs::file_size(KeptDb);
  // The disk fills after so many bytes (the preloaded library), or is a
  // tmpfs of that size; or the run is killed after so many bytes.
  struct TStep {
    std::string Size = "64m"; // of the tmpfs
    uintmax_t KillAfter = 0, FullAfter = 0;
  };
  std::vector<TStep> Steps;
  for (const bool Kill : {true, false}) {
    // The copy, then the open and the close.
    std::vector<uintmax_t> After{1, D / 3, 2 * D / 3, D - 1};
    for (uintmax_t J = 0; J < 16; ++J)
      After.push_back(D + J * 16384);
    for (const uintmax_t A : After)
      Steps.push_back({"64m", Kill ? A : 0, Kill ? 0 : A});
  }
  for (const uintmax_t S : {D + D / 2, 2 * D - 4096, 2 * D, 2 * D + 65536})
    Steps.push_back({std::to_string(S), 0, 0});
  int N = 0, Finished = 0;
  for (const TStep& S : Steps) {
    const std::string A = "a" + std::to_string(++N) + ".txt";
    SCOPED_TRACE(A + " on " + S.Size + ", killed after " + std::to_string(S.KillAfter) +
                 ", full after " + std::to_string(S.FullAfter));
    WriteFileText(Dir + "/left/" + A, "alpha");
    R = Run("64m");
    ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
    ASSERT_TRUE(fs::exists(Dir + "/right/" + A));
    fs::remove(Dir + "/left/" + A);
    fs::copy_file(KeptDb, MachineCopy, fs::copy_options::overwrite_existing);
    fs::last_write_time(MachineCopy, fs::last_write_time(KeptDb) + std::chrono::seconds(30));
    {
      std::vector<std::pair<std::string, std::string>> Vars;
      if (S.KillAfter)
        Vars = {{"QV_FAULT_KILL_DIR", Dir + "/db"},
                {"QV_FAULT_KILL_AFTER", std::to_string(S.KillAfter)}};
      if (S.FullAfter)
        Vars = {{"QV_FAULT_FULL_DIR", Dir + "/db"},
                {"QV_FAULT_FULL_AFTER", std::to_string(S.FullAfter)}};
      std::unique_ptr<FaultEnvironment> F;
      if (!Vars.empty()) F = std::make_unique<FaultEnvironment>(Vars);
      R = Run(S.Size);
    }
    ASSERT_NE(R.Exit, 90) << R.Output;
    const bool Done = R.Exit == ecSuccess;
    Finished += Done;
    if (S.KillAfter && !Done) EXPECT_EQ(R.Exit, 128 + SIGKILL) << R.Output;
    const TAppRun Faulted = R;
    // What the configured folder holds now is the history.
    fs::remove(MachineCopy);
    R = Run("64m");
    EXPECT_EQ(R.Exit, ecSuccess) << Faulted.Output << R.Output;
    const bool Aside = Named(Kept, ".damaged-") + Named(Kept, ".unconverted-") > 0;
    if (!Aside) {
      EXPECT_FALSE(fs::exists(Dir + "/left/" + A)) << Faulted.Output << R.Output;
      EXPECT_FALSE(fs::exists(Dir + "/right/" + A)) << Faulted.Output << R.Output;
    }
    EXPECT_EQ(Named(Kept, ".copying"), 0) << Faulted.Output;
    EXPECT_EQ(Named(Kept, ".qvcopy"), 0) << Faulted.Output;
    for (const auto& E : fs::directory_iterator(Kept))
      EXPECT_EQ(E.status().permissions() & (fs::perms::group_all | fs::perms::others_all),
                fs::perms::none)
          << E.path();
    // The next step starts from the history it left.
    for (const char* Side : {"/left/", "/right/"})
      fs::remove(Dir + Side + A);
    for (const auto& E : fs::directory_iterator(Kept))
      if (E.path().filename().string().find(".damaged-") != std::string::npos ||
          E.path().filename().string().find(".unconverted-") != std::string::npos)
        fs::remove(E.path());
  }
  // The last steps of each kind let the run end: every step of it was met.
  EXPECT_GT(Finished, 0);
}

} // namespace
