// Runs that cannot do their job, as cron or systemd see them: each says why
// on the console and ends with an exit code of its own, and none of them
// touches the destination. The guards of a target volume refuse a run
// before anything is made on a disk that is not mounted.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "StartedApp.h"
#include "TestLabels.h"

namespace {

namespace fs = std::filesystem;

// Files of a tree: relative name -> content.
std::map<std::string, std::string> SideFiles(const std::string& Root) {
  std::map<std::string, std::string> R;
  std::error_code Ec;
  if (!fs::exists(Root, Ec)) return R;
  for (const auto& E : fs::recursive_directory_iterator(Root, Ec))
    if (E.is_regular_file()) R[fs::relative(E.path(), Root).string()] = ReadFileText(E.path());
  return R;
}

void SetFileTime(const std::string& Path, time_t T) {
  const struct timespec Times[2] = {{T, 0}, {T, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), Times, 0), 0) << Path;
}

class UnattendedOutcomes : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(Home);
    WriteFileText(Ini, "[Main]\r\nLogFolder=" + Dir + "/logs\r\nDatabasePath=" + Dir + "/db\r\n");
  }
  // A profile of its own name (the profile lock is machine-wide) made with
  // "ADD" as the README shows.
  std::string Add(const std::string& What, const std::string& Left, const std::string& Right,
                  const std::vector<std::string>& Settings) {
    const std::string Name = What + std::to_string(getpid());
    std::vector<std::string> Args = {"ADD", "/NEWNAME=" + Name, "/LEFT=" + Left + "/",
                                     "/RIGHT=" + Right + "/"};
    Args.insert(Args.end(), Settings.begin(), Settings.end());
    Args.push_back("/INI=" + Ini);
    const TAppRun R = RunApp(Args, Home, Dir);
    EXPECT_EQ(R.Exit, 0) << R.Output;
    return Name;
  }
  TAppRun Run(const std::string& Name) {
    return RunApp({"/RUN=" + Name, "/INI=" + Ini}, Home, Dir, std::string(), 120);
  }
  // The text of every log the runs wrote.
  std::string LogsText() {
    std::string T;
    std::error_code Ec;
    for (const auto& E : fs::directory_iterator(Dir + "/logs", Ec))
      T += ReadFileText(E.path());
    return T;
  }
  void MakeFiles(const std::string& Root, int Count, size_t Size) {
    for (int i = 0; i < Count; ++i) {
      const std::string Sub = Root + "/d" + std::to_string(i / 50);
      fs::create_directories(Sub);
      WriteFileText(Sub + "/f" + std::to_string(i) + ".txt",
                    std::to_string(i) + std::string(Size, char('a' + i % 26)));
    }
  }

  TempDir Tmp{"qvunatt"};
  const std::string Dir = Tmp.path();
  const std::string Home = Dir + "/home";
  const std::string Ini = Dir + "/q.ini";
};

TEST_F(UnattendedOutcomes, EachSaysWhyOnTheConsoleAndEndsWithItsOwnCode) {
  const std::string Right = Dir + "/right";
  const struct {
    const char* What;
    const char* Left; // below Dir; made empty unless "missing" is in the name
    bool MakeLeft;
    std::vector<std::string> Settings;
    int Exit;
    std::string Says;
  } Cases[] = {
      // Without a retry after 30 seconds: the outcome is the same.
      {"left side missing",
       "gone",
       false,
       {"/MODE=EXACTMIRROR", "UADel", "RetryFileList=No"},
       ecSideUnavailable,
       "]: The left side " + Dir + "/gone is missing."},
      // A run started by hand does not wait to look for it again.
      {"left side missing, default retry",
       "gone",
       false,
       {"/MODE=EXACTMIRROR", "UADel"},
       ecSideUnavailable,
       "]: The left side " + Dir + "/gone is missing."},
      // An unmounted source disk leaves its empty mount point: a mirror
      // allowed to delete must not see "nothing to do".
      {"left side empty, right full",
       "empty",
       true,
       {"/MODE=EXACTMIRROR", "UADel", "UADelPerc=100"},
       ecSourceEmpty,
       "]: The left side " + Dir +
           "/empty is empty while the right side holds files: nothing done (is its disk "
           "mounted?)."},
      // A backup that only adds is refused just the same.
      {"left side empty, backup",
       "empty",
       true,
       {"/MODE=STANDARD", "L2R"},
       ecSourceEmpty,
       "]: The left side " + Dir + "/empty is empty while the right side holds files"},
  };
  int N = 0;
  for (const auto& C : Cases) {
    fs::remove_all(Right);
    fs::remove_all(Dir + "/logs");
    MakeFiles(Right, 3, 10);
    const auto Before = SideFiles(Right);
    if (C.MakeLeft) fs::create_directories(Dir + "/" + C.Left);
    const std::string Name =
        Add("Outcome" + std::to_string(++N) + "x", Dir + "/" + C.Left, Right, C.Settings);
    const auto Start = std::chrono::steady_clock::now();
    const TAppRun R = Run(Name);
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(20)) << C.What << "\n"
                                                                                  << R.Output;
    EXPECT_EQ(R.Exit, C.Exit) << C.What << "\n" << R.Output;
    EXPECT_NE(R.Output.find(C.Says), std::string::npos) << C.What << "\n" << R.Output;
    EXPECT_EQ(R.Output.find("Es gab nichts zu tun"), std::string::npos) << C.What << "\n"
                                                                        << R.Output;
    EXPECT_EQ(SideFiles(Right), Before) << C.What;
    EXPECT_FALSE(fs::exists(Dir + "/gone")) << C.What << ": the source was made";
  }
}

// The README's two-way example with neither folder there (the laptop's
// share not mounted): refused, both named, neither made. A suite of its
// own: its later runs open the database engine.
using UnattendedTwoWay = UnattendedOutcomes;
QV_DATABASE_SUITE(UnattendedTwoWay);

TEST_F(UnattendedTwoWay, ATwoWayProfileWithBothFoldersMissingIsRefused) {
  const std::string Left = Dir + "/Work", Right = Dir + "/mnt/laptop/Work";
  fs::create_directories(Dir + "/mnt/laptop");
  const std::string Name =
      Add("Laptop", Left, Right,
          {"/MODE=RAVELMARK", "L2R", "R2L", "/DateConflictAction=dcaTakeNewest",
           "/DeletedFileAction=scaDeletePermanently", "UADel"});
  const auto Start = std::chrono::steady_clock::now();
  const TAppRun R = Run(Name);
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(20)) << R.Output;
  EXPECT_EQ(R.Exit, ecSideUnavailable) << R.Output;
  EXPECT_NE(R.Output.find("]: Both base folders of this two-way profile are missing: " + Left +
                          " and " + Right + "; neither is made."),
            std::string::npos)
      << R.Output;
  EXPECT_EQ(R.Output.find("Es gab nichts zu tun"), std::string::npos) << R.Output;
  EXPECT_FALSE(fs::exists(Left)) << R.Output;
  EXPECT_FALSE(fs::exists(Right)) << R.Output;

  // One side there: the profile's directions make the other, as before.
  fs::create_directories(Right);
  WriteFileText(Right + "/notes.txt", "from the laptop");
  const TAppRun Made = Run(Name);
  EXPECT_EQ(Made.Exit, ecSuccess) << Made.Output;
  EXPECT_EQ(ReadFileText(Left + "/notes.txt"), "from the laptop") << Made.Output;
}

// A stop on request is a cancel: its own code, a result that says so, and
// no file errors for what it did not get to.
TEST_F(UnattendedOutcomes, ACancelByTheStopSignalIsACancel) {
  const std::string Left = Dir + "/left", Right = Dir + "/right";
  // Files large enough to be cut off in the middle by the stop.
  MakeFiles(Left, 40, 1000000);
  fs::create_directories(Right);
  // The mirror would delete this one after copying; the cancel comes first.
  WriteFileText(Right + "/keep.txt", "kept");
  const std::string Name =
      Add("Cancel", Left, Right, {"/MODE=EXACTMIRROR", "UADel", "ObeySpeedLimit", "SpeedLimit=2"});
  TStartedApp App({"/RUN=" + Name, "/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntil([&] { return SideFiles(Right).size() >= 3; }, std::chrono::seconds(60)))
      << App.Output;
  ASSERT_EQ(App.Output.find("Summary: "), std::string::npos)
      << "the run ended before it was stopped\n"
      << App.Output;
  kill(App.Pid, SIGTERM);
  const int Exit = App.Wait(std::chrono::seconds(60));
  EXPECT_EQ(Exit, ecRunCancelled) << App.Output;
  EXPECT_TRUE(RegexSearch(App.Output, "\\]: Result: Operation abgebrochen: [0-9]+ kopiert"))
      << App.Output;
  EXPECT_TRUE(
      RegexSearch(App.Output, "\\]: Summary: [0-9]+ files copied, 0 deleted, [^\n]*, 0 errors"))
      << App.Output;
  EXPECT_EQ(App.Output.find("Fehler bei"), std::string::npos) << App.Output;
  const std::string Log = LogsText();
  EXPECT_EQ(Log.find("Fehler bei"), std::string::npos) << Log;
  EXPECT_EQ(Log.find("/proc/self/fd"), std::string::npos) << Log;
  // A copy cut off is named by the file it was to become.
  EXPECT_TRUE(RegexSearch(Log, "Benutzerabbruch bei Datei " + Right + "/d0/f[0-9]+\\.txt")) << Log;
  const auto L = SideFiles(Left), R = SideFiles(Right);
  EXPECT_LT(R.size(), L.size()) << "the run was not stopped";
  EXPECT_EQ(R.count("keep.txt"), 1u);
  for (const auto& [F, Content] : R) {
    if (F != "keep.txt") {
      EXPECT_EQ(Content, L.at(F)) << F;
    }
  }
}

// A refusal of the unattended safety settings names the file, the setting
// and the command that allows it, on the console and in the log; the
// command as printed makes the next run do it. The console names the run's
// log file.
TEST_F(UnattendedOutcomes, ARefusalNamesTheSettingAndTheCommandThatAllowsIt) {
  const std::string Left = Dir + "/left", Right = Dir + "/right";
  const struct {
    const char* What;
    std::vector<std::string> Settings;
    std::function<void()> Make;
    int Exit;
    std::string Setting; // as the printed command sets it
    std::string Says;    // the German text beside it
  } Cases[] = {
      // An older version restored with its time ("cp -p").
      {"older over newer",
       {"/MODE=EXACTMIRROR"},
       [&] {
         fs::create_directories(Left);
         fs::create_directories(Right);
         WriteFileText(Left + "/plan.txt", "old version");
         WriteFileText(Right + "/plan.txt", "newer version");
         const time_t Now = time(nullptr);
         SetFileTime(Left + "/plan.txt", Now - 86400);
         SetFileTime(Right + "/plan.txt", Now - 3600);
       },
       ecRunFailed,
       "UAReplNwr=Yes",
       "Der Haken für die Erlaubnis, neuere Dateien mit älteren zu überschreiben, fehlt im Profil"},
      // Every file of the right side replaced where a tenth is allowed.
      {"too many replacements",
       {"/MODE=EXACTMIRROR", "/UAReplPerc=10"},
       [&] {
         MakeFiles(Right, 3, 10);
         MakeFiles(Left, 3, 12);
         for (const auto& [F, Content] : SideFiles(Right))
           SetFileTime(Right + "/" + F, time(nullptr) - 86400);
       },
       ecRunFailed,
       "UAReplPerc=100",
       "Abbruch aufgrund zu vieler Datei-Ersetzungen: 3 Datei(en) (100.00%) auf der rechten Seite"},
      // Three of four files to delete where a fifth is allowed.
      {"too many deletions",
       {"/MODE=EXACTMIRROR", "UADel", "/UADelPerc=20"},
       [&] {
         MakeFiles(Right, 4, 10);
         fs::create_directories(Left + "/d0");
         fs::copy_file(Right + "/d0/f0.txt", Left + "/d0/f0.txt");
       },
       ecRunFailed,
       "UADelPerc=100",
       "die unter \"Sicherheit\" im Profil"},
  };
  int N = 0;
  for (const auto& C : Cases) {
    fs::remove_all(Left);
    fs::remove_all(Right);
    fs::remove_all(Dir + "/logs");
    C.Make();
    const auto Before = SideFiles(Right);
    const std::string Name = Add("Allow" + std::to_string(++N) + "x", Left, Right, C.Settings);
    const TAppRun R = Run(Name);
    EXPECT_EQ(R.Exit, C.Exit) << C.What << "\n" << R.Output;
    EXPECT_EQ(SideFiles(Right), Before) << C.What;
    // The result is the user's words, without the place in the code.
    EXPECT_FALSE(RegexSearch(R.Output, "Result: [^\n]* - [A-Za-z]+[0-9X-]+\n")) << R.Output;
    const std::string Command = "QuorvantaCL CHANGE " + Name + " /" + C.Setting;
    for (const auto& [Where, Text] : {std::pair{"console", R.Output}, {"log", LogsText()}}) {
      EXPECT_NE(Text.find(C.Says), std::string::npos) << C.What << " " << Where << "\n" << Text;
      EXPECT_NE(Text.find(Command), std::string::npos) << C.What << " " << Where << "\n" << Text;
    }
    // The log by its path, and it is there.
    std::smatch M;
    const std::string Out = R.Output;
    ASSERT_TRUE(std::regex_search(Out, M, std::regex("\\]: Log file: ([^\n]+)\n")))
        << C.What << "\n"
        << R.Output;
    EXPECT_EQ(M[1].str().rfind(Dir + "/logs/" + Name + " - ", 0), 0u) << M[1].str();
    EXPECT_TRUE(fs::is_regular_file(M[1].str())) << M[1].str();
    // The command as printed, then the run does it.
    const TAppRun Changed = RunApp({"CHANGE", Name, "/" + C.Setting, "/INI=" + Ini}, Home, Dir);
    ASSERT_EQ(Changed.Exit, ecSuccess) << Changed.Output;
    const TAppRun Again = Run(Name);
    EXPECT_EQ(Again.Exit, ecSuccess) << C.What << "\n" << Again.Output;
    EXPECT_EQ(SideFiles(Right), SideFiles(Left)) << C.What << "\n" << Again.Output;
  }
}

// "UADelPerc=110" lets an unattended run delete all files of a side: the
// value stays 110 in the stored profile, set by "ADD" or by "CHANGE", and
// the run deletes what the mirror's source no longer holds; 100 keeps them.
TEST_F(UnattendedOutcomes, DeletePercent110IsStoredAsSuchAndLetsARunDeleteAll) {
  const std::string Left = Dir + "/left", Right = Dir + "/right";
  const struct {
    const char* What;
    std::vector<std::string> Add;
    std::string Change; // empty: none
    bool DeletesAll;
  } Cases[] = {
      {"ADD", {"/MODE=EXACTMIRROR", "UADel", "/UADelPerc=110"}, "", true},
      {"CHANGE", {"/MODE=EXACTMIRROR", "UADel", "/UADelPerc=20"}, "/UADelPerc=110", true},
      {"100", {"/MODE=EXACTMIRROR", "UADel", "/UADelPerc=100"}, "", false},
  };
  int N = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    fs::remove_all(Left);
    fs::remove_all(Right);
    fs::remove_all(Dir + "/logs");
    // The source keeps a folder, so it is not an empty mount point.
    fs::create_directories(Left + "/keep");
    fs::create_directories(Right + "/keep");
    MakeFiles(Right, 3, 10);
    const auto Before = SideFiles(Right);
    const std::string Name = Add("DelAll" + std::to_string(++N) + "x", Left, Right, C.Add);
    if (!C.Change.empty()) {
      const TAppRun Changed = RunApp({"CHANGE", Name, C.Change, "/INI=" + Ini}, Home, Dir);
      ASSERT_EQ(Changed.Exit, ecSuccess) << Changed.Output;
    }
    const TAppRun Shown = RunApp({"SHOW", Name, "/INI=" + Ini}, Home, Dir);
    ASSERT_EQ(Shown.Exit, ecSuccess) << Shown.Output;
    const std::string Stored = C.DeletesAll ? "110" : "100";
    EXPECT_NE(Shown.Output.find("UnattendedDeleteMaxPercent=" + Stored + "\n"), std::string::npos)
        << Shown.Output;
    EXPECT_NE(Shown.Output.find("/UADelPerc=" + Stored + " "), std::string::npos) << Shown.Output;
    const TAppRun R = Run(Name);
    if (C.DeletesAll) {
      EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
      EXPECT_TRUE(SideFiles(Right).empty()) << R.Output;
      EXPECT_EQ(LogsText().find("niemals"), std::string::npos) << LogsText();
    } else {
      EXPECT_NE(R.Exit, ecSuccess) << R.Output;
      EXPECT_EQ(SideFiles(Right), Before) << R.Output;
      EXPECT_NE(LogsText().find("niemals\nalle Dateien auf einer Seite"), std::string::npos)
          << LogsText();
    }
  }
}

// A destination this user may not write: the console names the first
// files with the reason, in the forms of this system.
TEST_F(UnattendedOutcomes, AnUnwritableDestinationShowsWhyOnTheConsole) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const std::string Left = Dir + "/left", Right = Dir + "/right";
  MakeFiles(Left, 14, 10);
  fs::create_directories(Right + "/d0");
  const std::string Name = Add("Unwritable", Left, Right, {"/MODE=EXACTMIRROR"});
  for (const std::string& P : {Dir, Home, Ini})
    ASSERT_EQ(chown(P.c_str(), 65534, 65534), 0) << P;
  for (const auto& E : fs::recursive_directory_iterator(Dir))
    ASSERT_EQ(lchown(E.path().c_str(), 65534, 65534), 0) << E.path();
  ASSERT_EQ(chown((Right + "/d0").c_str(), 0, 0), 0);
  ASSERT_EQ(chmod((Right + "/d0").c_str(), 0755), 0);
  const TAppRun R = RunProgram("/usr/bin/setpriv",
                               {"--reuid=65534", "--regid=65534", "--clear-groups",
                                ProgramUnderTestPath(), "/INI=" + Ini, "/RUN=" + Name},
                               Home, Dir);
  EXPECT_EQ(R.Exit, ecRunFailed) << R.Output;
  EXPECT_EQ(CountOf(R.Output, "Permission denied"), 10) << R.Output;
  EXPECT_TRUE(
      RegexSearch(R.Output, "\\]: Error: " + Right + "/d0/f[0-9]+\\.txt: [^\n]*Permission denied"))
      << R.Output;
  EXPECT_NE(R.Output.find("]: Error: more files failed; the log names each of them."),
            std::string::npos)
      << R.Output;
  EXPECT_NE(R.Output.find("14 errors"), std::string::npos) << R.Output;
  // No traces of another system's conventions.
  for (const char* Foreign : {"\\", "CreateFile", " at 0x", "EQVFTPError", "Exception"})
    EXPECT_EQ(R.Output.find(Foreign), std::string::npos) << Foreign << "\n" << R.Output;
}

// A file system mounted for the test's life; Error says why it is not.
struct TTestMount {
  TTestMount(const std::string& Where, const std::string& Command) : Where(Where) {
    fs::create_directories(Where);
    if (std::system(("(" + Command + ") >/dev/null 2>&1").c_str()) == 0)
      Mounted = true;
    else
      Error = "cannot mount (" + Command + ")";
  }
  ~TTestMount() {
    if (Mounted) ::umount2(Where.c_str(), MNT_DETACH);
  }
  std::string Where;
  bool Mounted = false;
  std::string Error;
};

// A short folder of its own: the volume setting holds 30 bytes.
struct TShortTestDir {
  TShortTestDir() {
    char T[] = "/tmp/qvmp-XXXXXX";
    if (mkdtemp(T)) Path = T;
  }
  ~TShortTestDir() {
    std::error_code Ec;
    if (!Path.empty()) fs::remove_all(Path, Ec);
  }
  std::string Path;
};

// A left side of three files, and a right side below the mount point of
// a backup disk.
class VolumeGuards : public UnattendedOutcomes {
protected:
  void SetUp() override {
    UnattendedOutcomes::SetUp();
    MakeFiles(Left, 3, 10);
    ASSERT_FALSE(Short.Path.empty());
    fs::create_directories(MountPoint);
  }
  const std::string Left = Dir + "/left";
  TShortTestDir Short;
  const std::string MountPoint = Short.Path + "/backup";
  const std::string Right = MountPoint + "/documents";
};

TEST_F(VolumeGuards, AMountPointGuardRefusesTheFolderOfADiskNotMounted) {
  const std::string Name =
      Add("MountGuard", Left, Right, {"/MODE=EXACTMIRROR", "RightVolumeMustBe=" + MountPoint});
  // The disk is not mounted: its mount point is a plain folder.
  const TAppRun R = Run(Name);
  EXPECT_EQ(R.Exit, ecSideUnavailable) << R.Output;
  EXPECT_NE(R.Output.find("]: Die Volumenbezeichnung für den rechten Dateipfad sollte sein: " +
                          MountPoint),
            std::string::npos)
      << R.Output;
  EXPECT_NE(R.Output.find("]: Result: Falsche Volumenbezeichnung rechts"), std::string::npos)
      << R.Output;
  EXPECT_FALSE(fs::exists(Right)) << "the right side was made on the wrong file system";

  // Mounted, the same profile runs.
  const TTestMount Disk(MountPoint, "mount -t tmpfs -o size=4m qvtest '" + MountPoint + "'");
  if (!Disk.Mounted) GTEST_SKIP() << Disk.Error << ": the mounted case is not tried";
  const TAppRun M = Run(Name);
  EXPECT_EQ(M.Exit, ecSuccess) << M.Output;
  EXPECT_EQ(SideFiles(Right), SideFiles(Left));
}

TEST_F(VolumeGuards, ALabelGuardRunsOnlyOnTheDiskOfItsLabel) {
  const std::string Label = "QV" + std::to_string(getpid());
  // No disk carries this label: refused before anything is made.
  const std::string Wrong =
      Add("LabelWrong", Left, Right, {"/MODE=EXACTMIRROR", "RightVolumeMustBe=" + Label + "X"});
  const TAppRun R = Run(Wrong);
  EXPECT_EQ(R.Exit, ecSideUnavailable) << R.Output;
  EXPECT_NE(R.Output.find("Datenträger konnte nicht gefunden werden:  " + Label + "X"),
            std::string::npos)
      << R.Output;
  EXPECT_FALSE(fs::exists(Right)) << "the right side was made on the wrong file system";

  // A disk of that label mounted there: the run goes on.
  const std::string Image = Dir + "/disk.img";
  const TTestMount Disk(MountPoint, "truncate -s 8M '" + Image + "' && mkfs.ext4 -q -F -L " +
                                        Label + " '" + Image + "' && mount -o loop '" + Image +
                                        "' '" + MountPoint + "'");
  if (!Disk.Mounted) GTEST_SKIP() << Disk.Error << ": the mounted case is not tried";
  const std::string Right2 =
      Add("LabelRight", Left, Right, {"/MODE=EXACTMIRROR", "RightVolumeMustBe=" + Label});
  const TAppRun M = Run(Right2);
  EXPECT_EQ(M.Exit, ecSuccess) << M.Output;
  EXPECT_EQ(SideFiles(Right), SideFiles(Left));
}

} // namespace
