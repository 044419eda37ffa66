// Whole runs, made with ADD and run with "/RUN=", of profiles whose right
// side is a module of an rsync daemon of the test's own: the side is listed
// by rsync and every file copied by the built-in rsync copying tool, both
// ways, names a shell, a remote shell, rsync's patterns or its listing
// would read as more arriving as they are.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>

#include "FtpRunSupport.h"
#include "peers/RsyncServers.h"
#include "peers/SshServers.h"

namespace {

using namespace ftp_runs;

// Names that are options, patterns, several words or lines, comments of a
// list rsync reads, no UTF-8, or a line of rsync's own listing.
const char* const HostileNames[] = {"plain.txt",     "two  words ",  "-leading-dash",
                                    "--delete",      "-e sh -c id",  "star*?[x]",
                                    "new\nline",     "#hash first",  ";semicolon first",
                                    "bad\xff\xfe",   "hash\x01#101", "-rw-r--r--          9 2020",
                                    "Grüße 日本.txt"};

class RsyncRuns : public RemoteRunTest {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    for (const char* D : {"local", "logs", "db", "daemon"})
      std::filesystem::create_directories(Dir + "/" + D);
    ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
    Daemon = std::make_unique<peers::TRsyncDaemon>(Dir + "/daemon");
    std::string Error;
    ASSERT_TRUE(Daemon->Start(Error)) << Error;
    Remote = Daemon->Data() + "/data";
    std::filesystem::create_directories(Remote);
  }
  void TearDown() override {
    if (Daemon) Daemon->Stop();
  }
  std::string Made(const std::string& Name, const std::vector<std::string>& More) {
    std::vector<std::string> Args = {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/",
                                     "/RIGHT=" +
                                         Side("rsync://" + peers::TRsyncDaemon::User() + ":" +
                                              peers::TRsyncDaemon::Password() +
                                              "@127.0.0.1:" + std::to_string(Daemon->Port()) + "/" +
                                              peers::TRsyncDaemon::Module() + "/data/"),
                                     "/RightFTPSettings=RSyncDirect:Flags=UTF8"};
    Args.insert(Args.end(), More.begin(), More.end());
    const TAppRun M = Add(Name, Args);
    EXPECT_EQ(M.Exit, ecSuccess) << M.Output;
    return Name;
  }
  // Each file's size, time, mode and bytes below Root.
  static std::map<std::string, std::string> WithModes(const std::string& Root) {
    std::map<std::string, std::string> M = FilesBelow(Root);
    for (auto& [Rel, What] : M) {
      struct stat St {};
      if (What != "dir" && lstat((Root + "/" + Rel).c_str(), &St) == 0)
        What += " mode " + std::to_string(St.st_mode & 07777);
    }
    return M;
  }
  void MakeTree(const std::string& At, time_t T, const std::string& Tag) {
    int N = 0;
    for (const char* Name : HostileNames) {
      ++N;
      Put(At + "/" + Name, Tag + " " + Name + std::string(size_t(N * 37), 'x'), T - 60 * N);
      Put(At + "/sub dir/" + Name, Tag + " in sub " + Name, T - 7 * N);
    }
    for (const auto& E : std::filesystem::recursive_directory_iterator(At))
      if (E.is_regular_file()) chmod(E.path().c_str(), 0644);
  }
  // The test's own sshd, its key known to the user and the side's client
  // certificate its key user's: the side's URL for Served.
  std::string StartSsh(peers::TSshServer& Server, std::string& Served) {
    EXPECT_EQ(chmod(Dir.c_str(), 0755), 0);
    std::string Error;
    EXPECT_TRUE(Server.Start(Error)) << Error;
    Served = Server.Data() + "/rs";
    std::filesystem::create_directories(Served);
    std::filesystem::create_directories(Home + "/.ssh");
    EXPECT_TRUE(WriteFileText(Home + "/.ssh/known_hosts",
                              "[127.0.0.1]:" + std::to_string(Server.Port()) + " " +
                                  ReadFileText(Server.HostKeyPub("ed25519"))));
    const TAppRun Set = Run({"SET", "/INI=" + Ini, "/CERT=" + Server.ClientKey()});
    EXPECT_EQ(Set.Exit, ecSuccess) << Set.Output;
    return "rsync://" + Server.KeyUser() + "@127.0.0.1:" + std::to_string(Server.Port()) + Served +
           "/";
  }
  // Files two and three folders below the base, in folders the other side
  // lacks, mirrored up from "local" to Served and down from there into an
  // empty folder: every file arrives, a second run has nothing to do.
  void MirrorDeepTreeBothWays(const std::string& Name, const std::string& Url,
                              const std::string& Settings, const std::string& Served) {
    const time_t T = time(nullptr) - 86400;
    const char* const Deep[] = {"a/b/f.txt",           "a/b/c/g.txt",     "a/b/c/#hash first",
                                "x y/-dash/new\nline", "1/2/3/star*?[x]", "top.txt"};
    int N = 0;
    for (const char* P : Deep) {
      ++N;
      Put(Dir + "/local/" + P, "deep " + std::string(P) + std::string(size_t(N * 11), 'd'),
          T - 60 * N);
    }
    const std::string LeftSettings = "/Left" + Settings.substr(std::string("/Right").size());
    const TAppRun M = Add(Name + "up", {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/",
                                        "/RIGHT=" + Side(Url), Settings, "RetryFileList=No"});
    ASSERT_EQ(M.Exit, ecSuccess) << M.Output;
    const TAppRun Up = Run({"/INI=" + Ini, "/RUN=" + Name + "up"});
    EXPECT_EQ(Up.Exit, ecSuccess) << Up.Output << LogsText();
    EXPECT_EQ(Differences(FilesBelow(Dir + "/local"), FilesBelow(Served)), "")
        << Up.Output << LogsText();
    EXPECT_NOTHING_TO_DO(Run({"/INI=" + Ini, "/RUN=" + Name + "up"}));

    for (const char* P : Deep)
      Put(Served + "/" + P + std::string(" new"), "down " + std::string(P), T - 3600);
    std::filesystem::create_directories(Dir + "/back");
    const TAppRun D = Add(Name + "down", {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url), LeftSettings,
                                          "/RIGHT=" + Dir + "/back/", "RetryFileList=No"});
    ASSERT_EQ(D.Exit, ecSuccess) << D.Output;
    const TAppRun Down = Run({"/INI=" + Ini, "/RUN=" + Name + "down"});
    EXPECT_EQ(Down.Exit, ecSuccess) << Down.Output << LogsText();
    EXPECT_EQ(Differences(FilesBelow(Served), FilesBelow(Dir + "/back")), "")
        << Down.Output << LogsText();
    EXPECT_NOTHING_TO_DO(Run({"/INI=" + Ini, "/RUN=" + Name + "down"}));
  }
  // Folders times PerFolder small files below "local", spread over the
  // folders; their number.
  int PutMany(int Folders, int PerFolder) {
    const time_t T = time(nullptr) - 3600;
    for (int N = 0; N < Folders * PerFolder; ++N)
      Put(Dir + "/local/f" + std::to_string(N % Folders) + "/n" + std::to_string(N) + ".dat",
          std::string(size_t(10 + N % 7), 'k'), T);
    return Folders * PerFolder;
  }
  // The profile run once: "local" stands in the module's folder after it.
  // The run's logs.
  std::string Mirrored(const std::string& Name) {
    const TAppRun Up = Run({"/INI=" + Ini, "/RUN=" + Name});
    EXPECT_EQ(Up.Exit, ecSuccess) << Up.Output << LogsText();
    EXPECT_EQ(Differences(FilesBelow(Dir + "/local"), FilesBelow(Remote)), "") << Up.Output;
    return LogsText();
  }
  // The control sockets of SSH master connections in the private folders
  // of runs below the runtime folder Run.
  static std::vector<std::string> SocketsIn(const std::string& Run) {
    std::vector<std::string> Found;
    std::error_code Ec;
    for (const auto& D : std::filesystem::directory_iterator(Run, Ec)) {
      if (D.path().filename().string().rfind("quorvanta-ssh-", 0) != 0) continue;
      for (const auto& F : std::filesystem::directory_iterator(D.path(), Ec))
        if (F.is_socket()) Found.push_back(F.path().string());
    }
    return Found;
  }
  static std::vector<std::string> RunFoldersIn(const std::string& Run) {
    std::vector<std::string> Found;
    std::error_code Ec;
    for (const auto& D : std::filesystem::directory_iterator(Run, Ec))
      if (D.path().filename().string().rfind("quorvanta-ssh-", 0) == 0)
        Found.push_back(D.path().string());
    return Found;
  }
  // The process number of the master of Socket as ssh reports it; 0 for none.
  static pid_t MasterOf(const std::string& Socket) {
    const std::string C = "ssh -o ControlPath='" + Socket + "' -O check qv-test-host 2>&1";
    FILE* P = popen(C.c_str(), "r");
    if (!P) return 0;
    std::string Out;
    char Buf[512];
    while (fgets(Buf, sizeof Buf, P))
      Out += Buf;
    pclose(P);
    const size_t At = Out.find("(pid=");
    return At == std::string::npos ? 0 : pid_t(std::atoi(Out.c_str() + At + 5));
  }
  // Pid still runs as the master of Socket.
  static bool Alive(pid_t Pid, const std::string& Socket) {
    return Pid > 0 && kill(Pid, 0) == 0 &&
           peers::ReadProcFile("/proc/" + std::to_string(Pid) + "/cmdline").find(Socket) !=
               std::string::npos;
  }
  struct TMasterSeen {
    pid_t Pid;
    std::string Socket;
  };
  // Runs the profile, noting every SSH master a run of it starts below
  // this process's runtime folder; During is asked every 20 ms with the
  // program's pid and the masters seen so far. The program's exit code.
  int RunWatchingMasters(const std::string& Name, std::vector<TMasterSeen>& Seen,
                         const std::function<void(pid_t, std::vector<TMasterSeen>&)>& During,
                         std::string& Output) {
    const std::string Run = std::getenv("XDG_RUNTIME_DIR");
    TStartedApp App({"/INI=" + Ini, "/RUN=" + Name}, Home, Dir);
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(110);
    while (App.Exit < 0 && std::chrono::steady_clock::now() < End) {
      for (const std::string& S : SocketsIn(Run)) {
        const pid_t Pid = MasterOf(S);
        if (Pid > 0 && std::none_of(Seen.begin(), Seen.end(),
                                    [&](const TMasterSeen& M) { return M.Pid == Pid; }))
          Seen.push_back({Pid, S});
      }
      if (During) During(App.Pid, Seen);
      App.Wait(std::chrono::milliseconds(20));
    }
    const int Exit = App.Wait(std::chrono::seconds(60));
    Output = App.Output;
    return Exit;
  }
  // Nothing of the run's shared SSH connection is left: no master of those
  // seen runs and no private folder stands.
  void ExpectNothingLeft(const std::vector<TMasterSeen>& Seen, const std::string& Why) {
    for (const TMasterSeen& M : Seen)
      EXPECT_FALSE(Alive(M.Pid, M.Socket)) << Why << ": master " << M.Pid << " still runs";
    EXPECT_EQ(RunFoldersIn(std::getenv("XDG_RUNTIME_DIR")), std::vector<std::string>()) << Why;
  }
  static int LogIns(const peers::TSshServer& Server) {
    return CountOf(Server.Log(), "Accepted publickey");
  }
  // An upload profile of Files small files in many folders to the test's
  // own sshd: its name.
  std::string SshUploadProfile(peers::TSshServer& Server, std::string& Served, int Folders,
                               int PerFolder) {
    const std::string Url = StartSsh(Server, Served);
    PutMany(Folders, PerFolder);
    const TAppRun M =
        Add("sshmany",
            {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url),
             "/RightFTPSettings=RsyncSSH:Flags=UTF8,Cert=client_ed25519", "RetryFileList=No"});
    EXPECT_EQ(M.Exit, ecSuccess) << M.Output;
    return "sshmany";
  }
  std::unique_ptr<peers::TRsyncDaemon> Daemon;
  std::string Remote;
};

// Up to the module and back down into an empty folder: every file arrives
// with its bytes, size, time and mode; a second run has nothing to do.
TEST_F(RsyncRuns, AMirrorToTheDaemonAndBackCarriesEveryNameUnchanged_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T, "up");
  const std::string Name = Made("rsyncup", {});
  const TAppRun Up = Run({"/INI=" + Ini, "/RUN=" + Name});
  EXPECT_EQ(Up.Exit, ecSuccess) << Up.Output << LogsText();
  EXPECT_EQ(Differences(WithModes(Dir + "/local"), WithModes(Remote)), "")
      << Up.Output << LogsText();
  EXPECT_NOTHING_TO_DO(Run({"/INI=" + Ini, "/RUN=" + Name}));

  // Down: the module's tree, changed there, into a folder of its own (the
  // remote side now the left one).
  MakeTree(Remote, T - 3600, "down");
  std::filesystem::create_directories(Dir + "/back");
  const TAppRun MadeDown =
      Add("rsyncdown", {"/MODE=EXACTMIRROR",
                        "/LEFT=" + Side("rsync://" + peers::TRsyncDaemon::User() + ":" +
                                        peers::TRsyncDaemon::Password() + "@127.0.0.1:" +
                                        std::to_string(Daemon->Port()) + "/mod/data/"),
                        "/LeftFTPSettings=RSyncDirect:Flags=UTF8", "/RIGHT=" + Dir + "/back/"});
  ASSERT_EQ(MadeDown.Exit, ecSuccess) << MadeDown.Output;
  const TAppRun Down = Run({"/INI=" + Ini, "/RUN=rsyncdown"});
  EXPECT_EQ(Down.Exit, ecSuccess) << Down.Output << LogsText();
  EXPECT_EQ(Differences(WithModes(Remote), WithModes(Dir + "/back")), "")
      << Down.Output << LogsText();
  // The password never stood on a command line or in the log.
  EXPECT_EQ(LogsText().find("ecret"), std::string::npos);
}

// The same over SSH to the test's own sshd: the key of the side's client
// certificate logs in, the server's key comes from the user's known hosts,
// and a server whose key they lack gets nothing.
TEST_F(RsyncRuns, OverSshWithTheCertificatesKeyBothWays_Slow) {
  peers::TSshServer Server(Dir + "/sshd");
  std::string Served;
  const std::string Url = StartSsh(Server, Served);
  ASSERT_FALSE(HasFailure());
  const std::string Settings = "/RightFTPSettings=RsyncSSH:Flags=UTF8,Cert=client_ed25519";
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T, "up");
  const TAppRun M = Add("sshup", {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/",
                                  "/RIGHT=" + Side(Url), Settings, "RetryFileList=No"});
  ASSERT_EQ(M.Exit, ecSuccess) << M.Output;
  const TAppRun Up = Run({"/INI=" + Ini, "/RUN=sshup"});
  EXPECT_EQ(Up.Exit, ecSuccess) << Up.Output << LogsText();
  EXPECT_EQ(Differences(WithModes(Dir + "/local"), WithModes(Served)), "")
      << Up.Output << LogsText();
  EXPECT_NOTHING_TO_DO(Run({"/INI=" + Ini, "/RUN=sshup"}));

  MakeTree(Served, T - 3600, "down");
  const TAppRun D = Add("sshdown", {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url),
                                    "/LeftFTPSettings=RsyncSSH:Flags=UTF8,Cert=client_ed25519",
                                    "/RIGHT=" + Dir + "/back/", "RetryFileList=No"});
  ASSERT_EQ(D.Exit, ecSuccess) << D.Output;
  std::filesystem::create_directories(Dir + "/back");
  const TAppRun Down = Run({"/INI=" + Ini, "/RUN=sshdown"});
  EXPECT_EQ(Down.Exit, ecSuccess) << Down.Output << LogsText();
  EXPECT_EQ(Differences(WithModes(Served), WithModes(Dir + "/back")), "")
      << Down.Output << LogsText();

  // An unknown server: no listing, nothing copied or deleted.
  ASSERT_TRUE(WriteFileText(Home + "/.ssh/known_hosts", ""));
  Put(Dir + "/local/new.txt", "for nobody", T);
  const TAppRun Unknown = Run({"/INI=" + Ini, "/RUN=sshup"});
  EXPECT_NE(Unknown.Exit, ecSuccess) << Unknown.Output;
  EXPECT_FALSE(std::filesystem::exists(Served + "/new.txt"));
  EXPECT_TRUE(std::filesystem::exists(Served + "/plain.txt"));
}

// The receiver makes the folders a file lacks at any depth, to a daemon
// and over SSH.
TEST_F(RsyncRuns, FilesSeveralFoldersDeepGoToTheDaemonAndBack) {
  MirrorDeepTreeBothWays("deepd",
                         "rsync://" + peers::TRsyncDaemon::User() + ":" +
                             peers::TRsyncDaemon::Password() +
                             "@127.0.0.1:" + std::to_string(Daemon->Port()) + "/" +
                             peers::TRsyncDaemon::Module() + "/data/",
                         "/RightFTPSettings=RSyncDirect:Flags=UTF8", Remote);
}

TEST_F(RsyncRuns, FilesSeveralFoldersDeepGoOverSshAndBack_Slow) {
  peers::TSshServer Server(Dir + "/sshd");
  std::string Served;
  const std::string Url = StartSsh(Server, Served);
  ASSERT_FALSE(HasFailure());
  MirrorDeepTreeBothWays("deeps", Url, "/RightFTPSettings=RsyncSSH:Flags=UTF8,Cert=client_ed25519",
                         Served);
}

// The files of one folder go to rsync in batches, and each batch is checked
// by one listing of its folder: asked file by file, every file would cost
// a connection of its own.
TEST_F(RsyncRuns, ABatchOfFilesIsCheckedByOneListingOfItsFolder) {
  const time_t T = time(nullptr) - 3600;
  const int Files = 40;
  for (int N = 0; N < Files; ++N)
    Put(Dir + "/local/many/f" + std::to_string(N) + ".dat", std::string(size_t(100 + N), 'q'), T);
  const std::string Name = Made("rsyncbatch", {});
  const int Before = Daemon->Connections();
  const TAppRun Up = Run({"/INI=" + Ini, "/RUN=" + Name});
  ASSERT_EQ(Up.Exit, ecSuccess) << Up.Output << LogsText();
  EXPECT_EQ(Differences(FilesBelow(Dir + "/local"), FilesBelow(Remote)), "") << Up.Output;
  // Listings of the two folders, a batch and its check per copier, and
  // their looks again where a file showed late.
  EXPECT_LT(Daemon->Connections() - Before, 20) << LogsText();
}

// Files of many folders share a call: each copier's queue goes when it is
// full or at the end, not at every other folder.
TEST_F(RsyncRuns, OneCallCarriesFilesOfManyFolders) {
  const time_t T = time(nullptr) - 3600;
  const int Folders = 12;
  for (int N = 0; N < 2 * Folders; ++N)
    Put(Dir + "/local/d" + std::to_string(N % Folders) + "/sub/f" + std::to_string(N) + ".dat",
        std::string(size_t(50 + N), 'm'), T);
  const std::string Name = Made("rsyncfolders", {});
  const std::string Log = Mirrored(Name);
  const size_t Calls = size_t(CountOf(Log, "Ausgeführt "));
  EXPECT_GE(Calls, 1u);
  EXPECT_LT(Calls, size_t(Folders / 2)) << Log;
}

// The side's base is all that is listed: a folder of the module beside it
// is never read, however big.
TEST_F(RsyncRuns, AFolderBesideTheBaseIsNotListed) {
  const time_t T = time(nullptr) - 3600;
  for (int N = 0; N < 30; ++N)
    Put(Daemon->Data() + "/unrelated/u" + std::to_string(N) + ".dat", "beside", T);
  Put(Dir + "/local/in/mine.txt", "mine", T);
  const std::string Name = Made("rsyncbase", {});
  const TAppRun Up = Run({"/INI=" + Ini, "/RUN=" + Name});
  ASSERT_EQ(Up.Exit, ecSuccess) << Up.Output << LogsText();
  EXPECT_EQ(ReadFileText(Remote + "/in/mine.txt"), "mine");
  EXPECT_NE(LogsText().find("mine.txt"), std::string::npos) << LogsText();
  EXPECT_EQ(LogsText().find("u7.dat"), std::string::npos) << LogsText();
  EXPECT_NOTHING_TO_DO(Run({"/INI=" + Ini, "/RUN=" + Name}));
  EXPECT_EQ(LogsText().find("u7.dat"), std::string::npos) << LogsText();
}

// Hundreds of files in many folders: each copier sends its files in calls
// of at most 100 files, whatever their folders, and checks its calls by
// listings of all their folders; a run with nothing to do asks the daemon
// about its base once before it lists it.
TEST_F(RsyncRuns, ManyFilesInManyFoldersTakeACallAndAListingPerCopier) {
  PutMany(40, 10);
  const std::string Name = Made("rsyncmany", {});
  const int Before = Daemon->Connections();
  const std::string Log = Mirrored(Name);
  const size_t Calls = size_t(CountOf(Log, "Ausgeführt "));
  // 400 files: four full calls and at most one partial one per copier
  // (three), a listing after each, the base's stat and listing.
  EXPECT_GE(Calls, 4u) << Log;
  EXPECT_LE(Calls, 7u) << Log;
  EXPECT_LE(Daemon->Connections() - Before, 2 * int(Calls) + 2) << Log;
  const int Again = Daemon->Connections();
  EXPECT_NOTHING_TO_DO(Run({"/INI=" + Ini, "/RUN=" + Name}));
  EXPECT_EQ(Daemon->Connections() - Again, 2);
}

// What a copier's calls copied is checked together: one listing of their
// folders for up to ten calls, not one after each call.
TEST_F(RsyncRuns, ACopiersCallsAreCheckedByOneListing) {
  const int Files = PutMany(40, 25);
  const std::string Name = Made("rsyncchecked", {});
  const int Before = Daemon->Connections();
  const std::string Log = Mirrored(Name);
  const int Calls = CountOf(Log, "Ausgeführt ");
  const int Copiers = CountOf(Log, "External copying tool rsync_direct_internal: attempts");
  ASSERT_GE(Copiers, 1) << Log;
  EXPECT_GT(Calls, Copiers) << Log;
  // Beside the calls and the base's stat and listing, the checks: at least
  // one listing, one per copier or more when a copier waited idle on a slow run
  // (its files are settled then), but fewer than one after every call.
  const int Listings = Daemon->Connections() - Before - Calls - 2;
  EXPECT_GE(Listings, 1) << Log;
  EXPECT_LT(Listings, Calls) << Log;
  EXPECT_EQ(CountOf(Log, "Destination file size verified"), Files) << Log;
  EXPECT_NOTHING_TO_DO(Run({"/INI=" + Ini, "/RUN=" + Name}));
}

// A listing rsync could not make (a refused password) is a failure of the
// run, never an empty side: the mirror that would follow it deletes
// nothing. The daemon's password stands nowhere in the log.
TEST_F(RsyncRuns, AListingRsyncCouldNotMakeFailsTheRunAndDeletesNothing) {
  const time_t T = time(nullptr) - 86400;
  Put(Remote + "/there.txt", "on the server", T);
  Put(Dir + "/back/kept.txt", "only here", T);
  const TAppRun M = Add(
      "rsyncwrong",
      {"/MODE=EXACTMIRROR",
       "/LEFT=" + Side("rsync://" + peers::TRsyncDaemon::User() + ":not-the-password@127.0.0.1:" +
                       std::to_string(Daemon->Port()) + "/mod/data/"),
       "/LeftFTPSettings=RSyncDirect:Flags=UTF8", "/RIGHT=" + Dir + "/back/", "RetryFileList=No"});
  ASSERT_EQ(M.Exit, ecSuccess) << M.Output;
  const TAppRun R = Run({"/INI=" + Ini, "/RUN=rsyncwrong"});
  EXPECT_NE(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/back/kept.txt"), "only here") << R.Output << LogsText();
  EXPECT_FALSE(std::filesystem::exists(Dir + "/back/there.txt"));
  EXPECT_NE(LogsText().find("Cannot get rsync listing"), std::string::npos) << LogsText();
  EXPECT_EQ(LogsText().find("not-the-password"), std::string::npos);

  // A base folder the module does not hold is missing, not empty.
  const TAppRun Gone = Add(
      "rsyncgone",
      {"/MODE=EXACTMIRROR",
       "/LEFT=" +
           Side("rsync://" + peers::TRsyncDaemon::User() + ":" + peers::TRsyncDaemon::Password() +
                "@127.0.0.1:" + std::to_string(Daemon->Port()) + "/mod/no such/"),
       "/LeftFTPSettings=RSyncDirect:Flags=UTF8", "/RIGHT=" + Dir + "/back/", "RetryFileList=No"});
  ASSERT_EQ(Gone.Exit, ecSuccess) << Gone.Output;
  const TAppRun G = Run({"/INI=" + Ini, "/RUN=rsyncgone"});
  EXPECT_NE(G.Exit, ecSuccess) << G.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/back/kept.txt"), "only here") << G.Output << LogsText();
}

// Hundreds of files over SSH in calls of 100 files each: the calls, their
// checks, the base's look and its listing share one log-in to the server,
// which ends with the run; a run with nothing to do logs in once. A
// runtime folder whose path cannot hold a socket leaves every call to log
// in on its own, and the run copies all the same.
TEST_F(RsyncRuns, TheCallsOfARunOverSshShareOneLogIn_Slow) {
  peers::TSshServer Server(Dir + "/sshd");
  std::string Served;
  const std::string Name = SshUploadProfile(Server, Served, 30, 10);
  ASSERT_FALSE(HasFailure());
  int Before = LogIns(Server);
  std::vector<TMasterSeen> Seen;
  std::string Output;
  const int Exit = RunWatchingMasters(Name, Seen, nullptr, Output);
  EXPECT_EQ(Exit, ecSuccess) << Output << LogsText();
  EXPECT_EQ(Differences(FilesBelow(Dir + "/local"), FilesBelow(Served)), "") << Output;
  const std::string Log = LogsText();
  EXPECT_GE(CountOf(Log, "Ausgeführt "), 3) << Log;
  EXPECT_LE(LogIns(Server) - Before, 2) << Log;
  EXPECT_FALSE(Seen.empty()) << "no shared SSH connection seen\n" << Log;
  ExpectNothingLeft(Seen, "after the run");

  Before = LogIns(Server);
  Seen.clear();
  EXPECT_EQ(RunWatchingMasters(Name, Seen, nullptr, Output), ecSuccess) << Output;
  EXPECT_NE(Output.find("Summary: 0 files copied, 0 deleted"), std::string::npos) << Output;
  EXPECT_EQ(LogIns(Server) - Before, 1) << LogsText();
  ExpectNothingLeft(Seen, "after a run with nothing to do");

  // A runtime folder too deep for a socket's path.
  const std::string Deep = Dir + "/" + std::string(60, 'r') + "/" + std::string(60, 'u');
  std::filesystem::create_directories(Deep);
  ASSERT_EQ(chmod(Deep.c_str(), 0700), 0);
  Put(Dir + "/local/f1/late.dat", "late", time(nullptr) - 600);
  Before = LogIns(Server);
  const TAppRun Unshared =
      RunProgram(ProgramUnderTestPath(), {"/INI=" + Ini, "/RUN=" + Name}, Home, Dir, std::string(),
                 120, TRunExtras{{"XDG_RUNTIME_DIR=" + Deep}});
  EXPECT_EQ(Unshared.Exit, ecSuccess) << Unshared.Output << LogsText();
  EXPECT_EQ(ReadFileText(Served + "/f1/late.dat"), "late") << Unshared.Output;
  EXPECT_GE(LogIns(Server) - Before, 2) << LogsText();
  EXPECT_EQ(RunFoldersIn(Deep), std::vector<std::string>());
}

// A run stopped by SIGTERM ends its shared SSH connection and removes its
// folder; a master killed in the middle of a run leaves the calls to
// connect again, and every file counted copied is there.
TEST_F(RsyncRuns, ASharedSshConnectionEndsWithTheRunHoweverItEnds_Slow) {
  peers::TSshServer Server(Dir + "/sshd");
  std::string Served;
  const std::string Name = SshUploadProfile(Server, Served, 30, 20);
  ASSERT_FALSE(HasFailure());
  // rsync's work files come and go meanwhile.
  auto FilesThere = [&] {
    int N = 0;
    std::error_code Ec;
    for (auto It = std::filesystem::recursive_directory_iterator(Served, Ec);
         !Ec && It != std::filesystem::recursive_directory_iterator(); It.increment(Ec))
      if (It->path().extension() == ".dat") ++N;
    return N;
  };
  std::vector<TMasterSeen> Seen;
  std::string Output;
  bool Stopped = false;
  const int Exit = RunWatchingMasters(
      Name, Seen,
      [&](pid_t Pid, std::vector<TMasterSeen>& Masters) {
        if (!Stopped && !Masters.empty() && FilesThere() > 0) {
          Stopped = true;
          kill(Pid, SIGTERM);
        }
      },
      Output);
  ASSERT_TRUE(Stopped) << "no shared SSH connection seen\n" << Output << LogsText();
  EXPECT_NE(Exit, ecSuccess) << Output;
  ExpectNothingLeft(Seen, "after SIGTERM");

  // The master killed once the first files arrived.
  Seen.clear();
  bool Killed = false;
  const int Again = RunWatchingMasters(
      Name, Seen,
      [&](pid_t, std::vector<TMasterSeen>& Masters) {
        if (!Killed && !Masters.empty() && FilesThere() > 0) {
          Killed = true;
          kill(Masters.front().Pid, SIGKILL);
        }
      },
      Output);
  ASSERT_TRUE(Killed) << Output << LogsText();
  const std::string Log = LogsText();
  EXPECT_EQ(Again, ecSuccess) << Output << Log;
  EXPECT_EQ(Differences(FilesBelow(Dir + "/local"), FilesBelow(Served)), "") << Output << Log;
  ExpectNothingLeft(Seen, "after the master was killed");
  EXPECT_NOTHING_TO_DO(Run({"/INI=" + Ini, "/RUN=" + Name}));
}

} // namespace
