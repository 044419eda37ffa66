// What the program writes for itself (configuration, logs, lock files) as a
// user runs it: private whatever the umask, and the configuration with the
// line ends it had.
#include <sys/inotify.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "SyncProfileBaseClass.h"
#include "TestLabels.h"

namespace {

namespace fs = std::filesystem;

class ProgramOwnFiles : public ::testing::Test {
protected:
  void SetUp() override {
    for (const std::string& D : {Home, Dir + "/left", Dir + "/right"})
      ASSERT_EQ(mkdir(D.c_str(), 0700), 0) << D;
    ASSERT_TRUE(WriteFileText(Dir + "/left/a.txt", "alpha"));
  }
  // The configuration with one profile "Own" from left to right (TwoWay:
  // both ways with a database); logs in a folder the run makes.
  void StoreConfiguration(bool TwoWay = false) {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    QVUseIniWrite->WriteString("Main", "LogFolder", Dir + "/logs/profiles");
    // Made by the run, two levels deep.
    QVUseIniWrite->WriteString("Main", "DatabasePath", Dir + "/data/db");
    tSyncProfileBase P(u"Own");
    P.StoredLeftPath = P.LeftPath = UTF8Decode(Dir + "/left/");
    P.StoredRightPath = P.RightPath = UTF8Decode(Dir + "/right/");
    P.LeftToRight = true;
    P.RightToLeft = P.UseReferenceList = TwoWay;
    P.SaveToRegistry(true);
    DoneQVUtilsSettings();
  }
  TAppRun RunProfile() { return RunApp({"/INI=" + Ini, "/RUN=Own"}, Home, Dir); }
  // Every path below the test folder with its type, except the synced data.
  std::set<std::string> Paths() const {
    std::set<std::string> R;
    for (auto It = fs::recursive_directory_iterator(Dir); It != fs::recursive_directory_iterator();
         ++It) {
      const std::string Rel = fs::relative(It->path(), Dir).string();
      if (Rel.rfind("left/", 0) == 0 || Rel.rfind("right/", 0) == 0) continue;
      R.insert(Rel);
    }
    return R;
  }
  TempDir Tmp{"qvown"};
  const std::string Dir = Tmp.path();
  const std::string Home = Dir + "/home";
  const std::string Ini = Dir + "/q.ini";
};

class UmaskScope {
public:
  explicit UmaskScope(mode_t M) : FOld(umask(M)) {}
  ~UmaskScope() { umask(FOld); }

private:
  mode_t FOld;
};

QV_DATABASE_SUITE(ProgramOwnFiles);

TEST_F(ProgramOwnFiles, EverythingTheProgramMakesIsPrivateWhateverTheUmask) {
  UmaskScope Open(0);
  StoreConfiguration();
  const std::set<std::string> Before = Paths();
  const TAppRun R = RunProfile();
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
  ASSERT_EQ(ReadFileText(Dir + "/right/a.txt"), "alpha");
  const std::string Me = std::to_string(geteuid()) + ":" + std::to_string(getegid()) + " ";
  int Made = 0;
  for (const std::string& Rel : Paths()) {
    if (Before.count(Rel) && Rel != "q.ini") continue; // q.ini: made by the same code
    ++Made;
    const std::string P = Dir + "/" + Rel;
    EXPECT_EQ(OwnerAndMode(P), Me + (fs::is_directory(P) ? "0700" : "0600")) << Rel;
  }
  // The configuration (rewritten with the run's report), the log folders,
  // the log and the lock file of the configuration at least.
  EXPECT_GE(Made, 5);
}

// Without a runtime folder (cron, services) the profile and database locks
// go to the user's home, never to a name in /tmp that another user could
// make first and so stop every run.
TEST_F(ProgramOwnFiles, WithoutARuntimeFolderTheLocksLiveInTheUsersHome) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  StoreConfiguration(true);
  // Everything the test made, the configuration's lock file too.
  for (const auto& E : fs::recursive_directory_iterator(Dir))
    ASSERT_EQ(lchown(E.path().c_str(), 65534, 65534), 0) << E.path();
  ASSERT_EQ(chown(Dir.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
  const std::string Shared = "/tmp/quorvanta-65534";
  struct stat St;
  const bool SharedWasThere = lstat(Shared.c_str(), &St) == 0;
  const std::string Failure = RunAsNobody([&]() -> std::string {
    for (const char* V : {"XDG_RUNTIME_DIR", "QUORVANTA_LOCK_FOLDER", "XDG_CACHE_HOME"})
      unsetenv(V);
    const TAppRun Got = RunProfile();
    if (Got.Exit != ecSuccess || Got.Output.find("Could not") != std::string::npos)
      return "exit " + std::to_string(Got.Exit) + "\n" + Got.Output;
    for (const std::string Folder : {"/.cache/quorvanta/locks", "/.cache/quorvanta/locks/firebird"})
      if (OwnerAndMode(Home + Folder) != "65534:65534 0700")
        return Folder + ": " + OwnerAndMode(Home + Folder);
    return std::string();
  });
  EXPECT_EQ(Failure, "");
  EXPECT_EQ(ReadFileText(Dir + "/right/a.txt"), "alpha");
  if (!SharedWasThere) {
    EXPECT_NE(lstat(Shared.c_str(), &St), 0) << Shared << " was made";
  }
}

// The engine's lock folder below the program's lock folder, as the engine
// makes it again once it has gone (its processes name it in FIREBIRD_LOCK):
// with group rights. One of this user's is made private again and the
// database run goes on; another user's folder, or a link, is still refused.
TEST_F(ProgramOwnFiles, TheEngineLockFolderOfThisUserIsMadePrivateAgain) {
  StoreConfiguration(true);
  const std::string Me = std::to_string(geteuid()) + ":" + std::to_string(getegid());
  const struct Case {
    const char* What;
    std::function<void(const std::string& Folder)> Make;
    bool Runs;
    std::string After; // owner and mode of the folder after the run
  } Cases[] = {
      {"made with group rights",
       [](const std::string& F) {
         ASSERT_EQ(mkdir(F.c_str(), 0770), 0);
         ASSERT_EQ(chmod(F.c_str(), 0770), 0);
       },
       true, Me + " 0700"},
      {"open to all",
       [](const std::string& F) {
         ASSERT_EQ(mkdir(F.c_str(), 0777), 0);
         ASSERT_EQ(chmod(F.c_str(), 0777), 0);
       },
       true, Me + " 0700"},
      {"a link to a private folder",
       [&](const std::string& F) {
         ASSERT_EQ(mkdir((F + "-target").c_str(), 0700), 0);
         ASSERT_EQ(symlink((F + "-target").c_str(), F.c_str()), 0);
       },
       false, "link"},
      {"another user's",
       [](const std::string& F) {
         ASSERT_EQ(mkdir(F.c_str(), 0770), 0);
         ASSERT_EQ(chmod(F.c_str(), 0770), 0);
         ASSERT_EQ(chown(F.c_str(), 65534, 65534), 0);
       },
       false, "65534:65534 0770"},
  };
  int N = 0;
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    if (std::string(C.What) == "another user's" && geteuid() != 0) continue;
    const std::string Locks = Dir + "/locks" + std::to_string(++N), Folder = Locks + "/firebird";
    ASSERT_EQ(mkdir(Locks.c_str(), 0700), 0);
    C.Make(Folder);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WriteFileText(Dir + "/left/n" + std::to_string(N) + ".txt", "new"));
    // The lock folder of this run alone; no engine folder handed down.
    TRunExtras X;
    X.Env = {"QUORVANTA_LOCK_FOLDER=" + Locks, "FIREBIRD_LOCK="};
    const TAppRun R = RunApp({"/INI=" + Ini, "/RUN=Own"}, Home, Dir, std::string(), 60, X);
    const std::string Refusal =
        "The engine's lock folder " + Folder + " is not a private folder of this user";
    struct stat St;
    const bool Link = lstat(Folder.c_str(), &St) == 0 && S_ISLNK(St.st_mode);
    EXPECT_EQ(Link ? "link" : OwnerAndMode(Folder), C.After) << R.Output;
    if (C.Runs) {
      EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
      EXPECT_EQ(R.Output.find(Refusal), std::string::npos) << R.Output;
      EXPECT_EQ(ReadFileText(Dir + "/right/n" + std::to_string(N) + ".txt"), "new") << R.Output;
    } else {
      EXPECT_EQ(R.Exit, ecRunFailed) << R.Output;
      EXPECT_NE(R.Output.find(Refusal), std::string::npos) << R.Output;
      EXPECT_FALSE(fs::exists(Dir + "/right/n" + std::to_string(N) + ".txt")) << R.Output;
    }
  }
}

// The same for another user than root: the folder of uid 65534 that the
// engine made with group rights is made private, and the run goes on.
TEST_F(ProgramOwnFiles, TheEngineLockFolderOfAnotherUserIsMadePrivateAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  StoreConfiguration(true);
  const std::string Locks = Dir + "/locks", Folder = Locks + "/firebird";
  ASSERT_EQ(mkdir(Locks.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(Folder.c_str(), 0770), 0);
  ASSERT_EQ(chmod(Folder.c_str(), 0770), 0);
  for (const auto& E : fs::recursive_directory_iterator(Dir))
    ASSERT_EQ(lchown(E.path().c_str(), 65534, 65534), 0) << E.path();
  ASSERT_EQ(chown(Dir.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
  const std::string Failure = RunAsNobody([&]() -> std::string {
    setenv("QUORVANTA_LOCK_FOLDER", Locks.c_str(), 1);
    unsetenv("FIREBIRD_LOCK");
    const TAppRun Got = RunProfile();
    if (Got.Exit != ecSuccess) return "exit " + std::to_string(Got.Exit) + "\n" + Got.Output;
    return std::string();
  });
  EXPECT_EQ(Failure, "");
  EXPECT_EQ(OwnerAndMode(Folder), "65534:65534 0700");
  EXPECT_EQ(ReadFileText(Dir + "/right/a.txt"), "alpha");
}

TEST_F(ProgramOwnFiles, TheConfigurationKeepsItsLineEnds) {
  StoreConfiguration();
  const std::string Crlf = ReadFileText(Ini);
  std::string Lf = Crlf;
  for (size_t P; (P = Lf.find("\r\n")) != std::string::npos;)
    Lf.erase(P, 1);
  for (const std::string& Text : {Lf, Crlf}) {
    const bool Unix = Text == Lf;
    SCOPED_TRACE(Unix ? "LF" : "CRLF");
    ASSERT_TRUE(WriteFileText(Ini, Text));
    // The run stores its report and last-run time.
    const TAppRun R = RunProfile();
    ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
    const std::string Written = ReadFileText(Ini);
    ASSERT_NE(Written, Text);
    size_t Lines = 0, Cr = 0;
    for (char C : Written) {
      Lines += C == '\n';
      Cr += C == '\r';
    }
    EXPECT_EQ(Cr, Unix ? 0 : Lines);
  }
}

// How often the configuration was put in place (each write renames a new
// version over it) while F ran.
template <class F> int ConfigurationWrites(const std::string& Dir, const std::string& Name, F Run) {
  const int In = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (In < 0 || inotify_add_watch(In, Dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) return -1;
  Run();
  int N = 0;
  alignas(inotify_event) char Buf[8192];
  for (ssize_t Got; (Got = read(In, Buf, sizeof Buf)) > 0;)
    for (char* P = Buf; P < Buf + Got;) {
      const auto* E = reinterpret_cast<const inotify_event*>(P);
      if (E->len && Name == E->name) ++N;
      P += sizeof(inotify_event) + E->len;
    }
  close(In);
  return N;
}

// A run writes the configuration twice: its start before it works (so that
// a run that never ends is seen), and what it stored on its way at its end.
TEST_F(ProgramOwnFiles, ARunWritesTheConfigurationAtItsStartAndAtItsEnd) {
  StoreConfiguration();
  struct Case {
    const char* What;
    std::function<void()> Before;
    int Exit;
    int Writes;
  };
  // The first start also stores the program's defaults, in a write of its own.
  const Case Cases[] = {
      {"first copy", [] {}, ecSuccess, 3},
      {"nothing to do", [] {}, ecSuccess, 2},
      {"a new file", [&] { ASSERT_TRUE(WriteFileText(Dir + "/left/b.txt", "beta")); }, ecSuccess,
       2},
      {"left side gone", [&] { fs::remove_all(Dir + "/left"); }, -1, 2},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    C.Before();
    TAppRun R;
    EXPECT_EQ(ConfigurationWrites(Dir, "q.ini", [&] { R = RunProfile(); }), C.Writes) << R.Output;
    if (C.Exit >= 0)
      EXPECT_EQ(R.Exit, C.Exit) << R.Output;
    else
      EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  }
}

} // namespace
