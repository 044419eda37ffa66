// Whole runs of profiles with a WebDAV side, made with ADD and run with
// "/RUN=" as a user would, against lighttpd and apache2 (Digest) through
// each HTTP library: every entry is compared by name bytes, size and content
// (and time where the server's copy gives it to a local one).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <map>
#include <sstream>
#include <vector>

#include "FtpRunSupport.h"
#include "peers/HttpRelay.h"
#include "peers/WebServers.h"
#include "TestLabels.h"

namespace {

using namespace ftp_runs;
using peers::TWebAuth;
using peers::TWebServer;
using peers::TWebServerKind;

struct TDavRunCase {
  const char* Name;
  TWebServerKind Kind;
  TWebAuth Auth;
  // The protocol's name in the side's settings, which picks the library.
  const char* Protocol;
  const char* AuthName;
};
void PrintTo(const TDavRunCase& C, std::ostream* O) {
  *O << C.Name;
}

// Size and content of every entry, without times: a server sets its own.
std::map<std::string, std::string> WithoutTimes(std::map<std::string, std::string> M) {
  for (auto& [Name, V] : M) {
    if (V == "dir") continue;
    const size_t A = V.find(' '), B = V.find(' ', A + 1);
    V = V.substr(0, A) + V.substr(B);
  }
  return M;
}

// The server's folder as its clients see it: apache2 keeps a file's own
// properties in a hidden ".DAV" folder beside it.
std::map<std::string, std::string> ServedBelow(const std::string& Root) {
  auto M = FilesBelow(Root);
  std::erase_if(M, [](const auto& E) {
    const std::string& N = E.first;
    return N.rfind(".DAV", 0) == 0 || N.find("/.DAV") != std::string::npos;
  });
  return M;
}

class WebDavRuns : public RemoteRunTest, public testing::WithParamInterface<TDavRunCase> {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    for (const char* D : {"local", "logs", "db", "web"})
      std::filesystem::create_directories(Dir + "/" + D);
    ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
    ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
    StartServer("runPw93x");
  }
  void StartServer(const std::string& Password) {
    if (Server) Server->Stop();
    Server = std::make_unique<TWebServer>(GetParam().Kind, Dir + "/web");
    Server->SetServerTag(ServerTag);
    Server->RequireAuth(GetParam().Auth);
    Server->SetPassword(Password);
    Server->ServeAsNobody();
    std::string Error;
    ASSERT_TRUE(Server->Start(Error)) << Error;
    Remote = Server->LocalData() + "/data";
    std::filesystem::create_directories(Remote);
    Server->Own(Remote);
  }
  void TearDown() override {
    if (Server) Server->Stop();
    Server.reset();
  }
  // The password as the URL holds it.
  std::string Url(const std::string& Password = "runPw93x") const {
    return "http://" + Server->User() + ":" + Password +
           "@127.0.0.1:" + std::to_string(Server->Port()) + "/data/";
  }
  std::string Settings() const {
    return std::string(GetParam().Protocol) + ":Flags=UTF8,Auth=" + GetParam().AuthName;
  }
  void MakeTree(const std::string& At, time_t T) {
    int N = 0;
    for (const char* Name : OddNames) {
      ++N;
      Put(At + "/" + Name, std::string(Name) + " " + std::to_string(N), T - 60 * N);
      Put(At + "/sub dir/" + Name, "in sub " + std::string(Name), T - 7 * N);
    }
    for (const char* Name : {"a&b+c", "question?", "it's \"quoted\""})
      Put(At + "/" + Name, Name, T - 11);
    Put(At + "/empty", "", T - 3600);
    Put(At + "/sub dir/deeper/big.bin", RandomBytes(700000, 5), T - 86400 * 3);
  }
  TAppRun RunProfile(const std::string& Name) { return Run({"/INI=" + Ini, "/RUN=" + Name}); }
  void ExpectNoPassword(const std::string& Output, const std::string& Pw = "runPw93x") {
    EXPECT_EQ(Output.find(Pw), std::string::npos) << Output;
    EXPECT_EQ(LogsText().find(Pw), std::string::npos) << LogsText();
    EXPECT_EQ(ReadFileText(Ini).find(Pw), std::string::npos);
  }
  // An exact mirror of a tree onto the server with SideSettings, then one
  // from the server into an empty folder: every file is copied each way
  // with its time, and no run has anything to do again.
  void ExpectTimesComeBack(const std::string& Label, const std::string& SideSettings) {
    const time_t T = time(nullptr) - 86400;
    MakeTree(Dir + "/local", T);
    const std::string Up = Unique(Label + " up");
    const TAppRun Made = Add(Up, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/",
                                  "/RIGHT=" + Side(Url()), "/RightFTPSettings=" + SideSettings});
    ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
    const TAppRun First = RunProfile(Up);
    EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
    EXPECT_NE(First.Output.find("Summary: 23 files copied, 0 deleted"), std::string::npos)
        << First.Output;
    EXPECT_EQ(
        Differences(WithoutTimes(FilesBelow(Dir + "/local")), WithoutTimes(ServedBelow(Remote))),
        "");
    EXPECT_EQ(LogsText().find("Setting the time of"), std::string::npos) << LogsText();
    EXPECT_NOTHING_TO_DO(RunProfile(Up));

    std::filesystem::create_directories(Dir + "/back");
    const std::string Down = Unique(Label + " down");
    ASSERT_EQ(Add(Down, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()),
                         "/LeftFTPSettings=" + SideSettings, "/RIGHT=" + Dir + "/back/"})
                  .Exit,
              ecSuccess);
    const TAppRun Back = RunProfile(Down);
    EXPECT_EQ(Back.Exit, ecSuccess) << Back.Output << LogsText();
    EXPECT_EQ(Differences(FilesBelow(Dir + "/local"), FilesBelow(Dir + "/back")), "")
        << Back.Output << LogsText();
    EXPECT_NOTHING_TO_DO(RunProfile(Down));
    EXPECT_NOTHING_TO_DO(RunProfile(Up));
    ExpectNoPassword(Made.Output + First.Output + Back.Output);
  }
  std::unique_ptr<TWebServer> Server;
  std::string Remote;
  std::string ServerTag;
};

QV_DATABASE_SUITE(WebDavRuns);

TEST_P(WebDavRuns, ExactMirrorToTheServerAndBack) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  Put(Remote + "/stray/old.txt", "stray", T);
  Server->Own(Remote);
  const std::string Up = Unique("dav up");
  // The server keeps its own times: the profile says so.
  const TAppRun Made =
      Add(Up, {"/MODE=EXACTMIRROR", "DontMirrorTimestamps=Yes", "/LEFT=" + Dir + "/local/",
               "/RIGHT=" + Side(Url()), "/RightFTPSettings=" + Settings()});
  ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
  const TAppRun First = RunProfile(Up);
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  // The server gives every file the time it was written.
  EXPECT_EQ(Differences(WithoutTimes(FilesBelow(Dir + "/local")), WithoutTimes(FilesBelow(Remote))),
            "")
      << First.Output << LogsText();

  // From the server into an empty folder: the server's times come along,
  // and a second run has nothing to do.
  std::filesystem::create_directories(Dir + "/back");
  const std::string Down = Unique("dav down");
  ASSERT_EQ(Add(Down, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()),
                       "/LeftFTPSettings=" + Settings(), "/RIGHT=" + Dir + "/back/"})
                .Exit,
            ecSuccess);
  const auto Served = FilesBelow(Remote);
  const TAppRun Back = RunProfile(Down);
  EXPECT_EQ(Back.Exit, ecSuccess) << Back.Output << LogsText();
  EXPECT_EQ(Differences(Served, FilesBelow(Dir + "/back")), "") << Back.Output << LogsText();
  EXPECT_EQ(Differences(Served, FilesBelow(Remote)), "") << "the source changed";
  EXPECT_NOTHING_TO_DO(RunProfile(Down));

  // A change on the server reaches the local copy.
  Put(Remote + "/sub dir/#hash", "changed, and longer", time(nullptr) + 3600);
  Server->Own(Remote);
  // lighttpd keeps what it knows of a file for a second.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const TAppRun Changes = RunProfile(Down);
  EXPECT_EQ(Changes.Exit, ecSuccess) << Changes.Output << LogsText();
  EXPECT_EQ(Differences(FilesBelow(Remote), FilesBelow(Dir + "/back")), "")
      << Changes.Output << LogsText();
  ExpectNoPassword(Made.Output + First.Output + Back.Output + Changes.Output);
}

// Older versions are kept on a side of this computer only: a profile that
// would keep them on the server is refused at ADD and not stored, as every
// run of it would refuse each file there; one that keeps them here is saved.
TEST_P(WebDavRuns, VersionsOnTheServerAreRefusedAtAddAndVersionsHereAreNot) {
  const std::string Local = Dir + "/local/";
  const std::string DavLeft[] = {"/LEFT=" + Side(Url()), "/LeftFTPSettings=" + Settings()};
  const std::string DavRight[] = {"/RIGHT=" + Side(Url()), "/RightFTPSettings=" + Settings()};
  const struct {
    const char* Label;
    std::vector<std::string> Args;
    const char* Side;
  } Cases[] = {
      {"up", {"/MODE=EXACTMIRROR", "/LEFT=" + Local, DavRight[0], DavRight[1]}, "right"},
      {"both ways", {"RightToLeft=Yes", DavLeft[0], DavLeft[1], "/RIGHT=" + Local}, "left"},
      {"down", {"/MODE=EXACTMIRROR", DavLeft[0], DavLeft[1], "/RIGHT=" + Local}, nullptr},
      {"both ways, only right",
       {"LeftToRight=Yes", "RightToLeft=Yes", "VersioningOnlyRight=Yes", "/LEFT=" + Local,
        DavRight[0], DavRight[1]},
       "right"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Label);
    const std::string Name = Unique(std::string("versions ") + C.Label);
    std::vector<std::string> Args = C.Args;
    Args.push_back("KeepMultipleVersions");
    const TAppRun Made = Add(Name, Args);
    if (!C.Side) {
      EXPECT_EQ(Made.Exit, ecSuccess) << Made.Output;
      continue;
    }
    EXPECT_EQ(Made.Exit, ecBadSwitch) << Made.Output;
    EXPECT_NE(Made.Output.find(std::string("KeepMultipleVersions: needs the side it copies onto "
                                           "on this computer, but the ") +
                               C.Side + "-hand side is on a server; nothing saved."),
              std::string::npos)
        << Made.Output;
    EXPECT_EQ(RunProfile(Name).Exit, ecProfileNotFound);
    ExpectNoPassword(Made.Output);
  }
}

// A server that keeps its own times gives every file it takes the time it
// wrote it. An exact mirror onto it as ADD makes it takes every file, and a
// first two-way run with an empty database joins both sides; either way
// the next run has nothing to do (only the times differ).
TEST_P(WebDavRuns, RunsOntoAServerThatKeepsItsOwnTimes) {
  const std::vector<std::string> Modes[] = {{"/MODE=EXACTMIRROR"},
                                            {"/MODE=RAVELMARK", "L2R", "R2L"}};
  for (const auto& Mode : Modes) {
    SCOPED_TRACE(Mode.front());
    const time_t T = time(nullptr) - 86400;
    std::filesystem::remove_all(Dir + "/local");
    std::filesystem::remove_all(Remote);
    MakeTree(Dir + "/local", T);
    const bool TwoWay = Mode.size() > 1;
    if (TwoWay) Put(Remote + "/from server/s.txt", "server's", T);
    std::filesystem::create_directories(Remote);
    Server->Own(Remote);
    const std::string Name = Unique(TwoWay ? "dav own times both" : "dav own times");
    std::vector<std::string> Args = Mode;
    for (const std::string& A :
         {"/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()), "/RightFTPSettings=" + Settings()})
      Args.push_back(A);
    const TAppRun Made = Add(Name, Args);
    ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
    const TAppRun First = RunProfile(Name);
    EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
    if (TwoWay) {
      EXPECT_EQ(ReadFileText(Dir + "/local/from server/s.txt"), "server's") << First.Output;
    }
    EXPECT_EQ(
        Differences(WithoutTimes(FilesBelow(Dir + "/local")), WithoutTimes(FilesBelow(Remote))), "")
        << First.Output << LogsText();
    EXPECT_NOTHING_TO_DO(RunProfile(Name));
  }
}

// "TimStmpMode=1" keeps each file's time in a property of its own: the
// upload sets it on every file, a mirror from the server gives the local
// copies those times, and neither direction has anything to do again.
TEST_P(WebDavRuns, TimesKeptInAPropertyComeBackAndASecondRunHasNothingToDo) {
  ExpectTimesComeBack("dav prop times", Settings() + ",TimStmpMode=1");
}

// With the times kept in a property, a file replaced by a restored older
// version of the same size is told apart from the copy on the server: a
// mirror that may replace newer files sends it (one that may not names it
// and fails, as between local folders).
TEST_P(WebDavRuns, ARestoredOlderVersionGoesUpWhenTimesAreKept) {
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/a.txt", "version 2", T);
  const std::string Name = Unique("dav restored");
  ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "ExactMirrorReplacesNewerFiles=Yes", "UAReplNwr",
                       "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                       "/RightFTPSettings=" + Settings() + ",TimStmpMode=1"})
                .Exit,
            ecSuccess);
  const TAppRun First = RunProfile(Name);
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
  Put(Dir + "/local/a.txt", "version 1", T - 3600);
  const TAppRun Restored = RunProfile(Name);
  EXPECT_EQ(Restored.Exit, ecSuccess) << Restored.Output << LogsText();
  EXPECT_EQ(ReadFileText(Remote + "/a.txt"), "version 1") << Restored.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

// A server that names itself as IIS 7 or later keeps a file's time in the
// Win32LastModifiedTime property, as Windows web folders do: with no time
// setting of its own, the profile's files get their times there, a mirror
// from the server gives the local copies those times, and no run has
// anything to do again.
TEST_P(WebDavRuns, AServerNamedIISKeepsTimesInTheWindowsProperty) {
  if (GetParam().Kind != TWebServerKind::Lighttpd) GTEST_SKIP() << "apache2 names itself";
  ServerTag = "Microsoft-IIS/10.0";
  StartServer("runPw93x");
  ExpectTimesComeBack("dav iis", Settings());
}

// The program setting "WebDAVMKCOLWithoutSlashDomain" names servers that
// want a new folder's URL without its closing "/": a mirror onto one makes
// every folder by one such request.
TEST_P(WebDavRuns, AServerOfTheNoSlashDomainGetsFoldersMadeWithoutTheSlash) {
  std::string T = ReadFileText(Ini);
  T.insert(T.find("[Main]\r\n") + 8, "WebDAVMKCOLWithoutSlashDomain=127.0.0.1\r\n");
  WriteFileText(Ini, T);
  MakeTree(Dir + "/local", time(nullptr) - 86400);
  const std::string Name = Unique("dav no slash");
  ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                       "/RightFTPSettings=" + Settings()})
                .Exit,
            ecSuccess);
  const TAppRun R = RunProfile(Name);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(
      Differences(WithoutTimes(FilesBelow(Dir + "/local")), WithoutTimes(ServedBelow(Remote))), "");
  // The server's log is whole once it has stopped.
  Server->Stop();
  // "MKCOL <path> <status>", and apache2's count of the connection's requests.
  const int Tail = GetParam().Kind == TWebServerKind::Apache ? 2 : 1;
  std::vector<std::string> Made;
  std::istringstream Lines(ReadFileText(Server->AccessLog()));
  for (std::string L; std::getline(Lines, L);) {
    if (L.rfind("MKCOL ", 0) != 0) continue;
    for (int I = 0; I < Tail; ++I)
      L.erase(L.rfind(' '));
    Made.push_back(L);
  }
  ASSERT_EQ(Made.size(), 2u) << ReadFileText(Server->AccessLog());
  for (const std::string& M : Made)
    EXPECT_NE(M.back(), '/') << ReadFileText(Server->AccessLog());
}

// A three-level tree of 1,000 files in 110 folders, the same on both sides (the server's
// copies newer, as a server that keeps its own times has them), on servers
// that refuse "Depth: infinity": the mirror finds nothing to do, so the
// server's listing named every file, and nothing more, with its size.
TEST_P(WebDavRuns, AThreeLevelTreeOf1000FilesListsAsTheServerHoldsIt_Slow) {
  const time_t T = time(nullptr) - 86400;
  int N = 0;
  for (int A = 0; A < 10; ++A)
    for (int B = 0; B < 10; ++B)
      for (int C = 0; C < 10; ++C, ++N) {
        const std::string Rel = "top " + std::to_string(A) + "/mid#" + std::to_string(B) + "/f" +
                                std::to_string(C) + (C % 7 == 0 ? " ü%&.txt" : ".txt");
        const std::string Bytes(size_t(N % 97), 'x');
        Put(Dir + "/local/" + Rel, Bytes, T);
        Put(Remote + "/" + Rel, Bytes, T + 3600);
      }
  ASSERT_EQ(N, 1000);
  Server->Own(Remote);
  const std::string Name = Unique("dav 1000");
  ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                       "/RightFTPSettings=" + Settings()})
                .Exit,
            ecSuccess);
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
  // One file fewer and one more on the server: both are seen.
  std::filesystem::remove(Remote + "/top 9/mid#9/f8.txt");
  Put(Remote + "/top 0/mid#0/stray.txt", "stray", T);
  Server->Own(Remote);
  const TAppRun R = RunProfile(Name);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
  EXPECT_NE(R.Output.find("Summary: 1 files copied, 1 deleted"), std::string::npos) << R.Output;
  EXPECT_EQ(Differences(WithoutTimes(FilesBelow(Dir + "/local")), WithoutTimes(FilesBelow(Remote))),
            "");
}

// The program run as an unprivileged user (uid 65534), its configuration,
// folders and logs that user's: a mirror from the server arrives as it does
// for root, a change goes back up, and the next runs have nothing to do.
TEST_P(WebDavRuns, AsAnUnprivilegedUserMirrorsArriveBothWays) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const time_t T = time(nullptr) - 86400;
  MakeTree(Remote, T);
  Server->Own(Remote);
  const std::string Down = Unique("dav nobody down"), Up = Unique("dav nobody up");
  ASSERT_EQ(Add(Down, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()),
                       "/LeftFTPSettings=" + Settings(), "/RIGHT=" + Dir + "/local/"})
                .Exit,
            ecSuccess);
  ASSERT_EQ(Add(Up, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                     "/RightFTPSettings=" + Settings()})
                .Exit,
            ecSuccess);
  for (const std::string& P : {Dir, Home, Dir + "/local", Dir + "/logs", Dir + "/db", Ini})
    ASSERT_EQ(chown(P.c_str(), 65534, 65534), 0) << P;
  auto AsNobody = [&](const std::string& Name) {
    return RunProgram("/usr/bin/setpriv",
                      {"--reuid=65534", "--regid=65534", "--clear-groups", ProgramUnderTestPath(),
                       "/INI=" + Ini, "/RUN=" + Name},
                      Home, Dir);
  };
  const auto Served = FilesBelow(Remote);
  const TAppRun First = AsNobody(Down);
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  EXPECT_EQ(Differences(Served, FilesBelow(Dir + "/local")), "") << First.Output << LogsText();
  struct stat St {};
  ASSERT_EQ(stat((Dir + "/local/plain.txt").c_str(), &St), 0);
  EXPECT_EQ(St.st_uid, 65534u);
  const TAppRun Again = AsNobody(Down);
  EXPECT_NE(Again.Output.find("Summary: 0 files copied, 0 deleted"), std::string::npos)
      << Again.Output;

  Put(Dir + "/local/sub dir/plain.txt", "changed here, longer", T + 3600);
  ASSERT_EQ(chown((Dir + "/local/sub dir/plain.txt").c_str(), 65534, 65534), 0);
  const TAppRun Back = AsNobody(Up);
  EXPECT_EQ(Back.Exit, ecSuccess) << Back.Output << LogsText();
  EXPECT_EQ(ReadFileText(Remote + "/sub dir/plain.txt"), "changed here, longer") << Back.Output;
  const TAppRun Still = AsNobody(Up);
  EXPECT_NE(Still.Output.find("Summary: 0 files copied, 0 deleted"), std::string::npos)
      << Still.Output;
  ExpectNoPassword(First.Output + Again.Output + Back.Output + Still.Output);
}

// A password with bytes a URL cannot hold as they are is written in it
// percent-escaped, as every browser and tool takes it: the server is given
// the password itself.
TEST_P(WebDavRuns, AnEscapedPasswordInTheUrlLogsIn) {
  const std::string Password = "p@ss w%rd/&x?";
  const std::string Escaped = "p%40ss%20w%25rd%2F%26x%3F";
  StartServer(Password);
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/a.txt", "file a", T);
  Put(Dir + "/local/sub/b.txt", "file b", T);
  const std::string Name = Unique("dav escaped");
  const TAppRun Made =
      Add(Name, {"/MODE=EXACTMIRROR", "DontMirrorTimestamps=Yes", "/LEFT=" + Dir + "/local/",
                 "/RIGHT=" + Side(Url(Escaped)), "/RightFTPSettings=" + Settings()});
  ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
  const TAppRun R = RunProfile(Name);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(ReadFileText(Remote + "/a.txt"), "file a") << R.Output << LogsText();
  EXPECT_EQ(ReadFileText(Remote + "/sub/b.txt"), "file b");
  ExpectNoPassword(Made.Output + R.Output, Escaped);
  ExpectNoPassword(Made.Output + R.Output, Password);
}

// A wrong password is final: the run fails at once (no waits for a retry
// that cannot help), says which side refused, and never shows the password.
TEST_P(WebDavRuns, AWrongPasswordFailsTheRunAtOnce) {
  if (GetParam().Auth == TWebAuth::None) GTEST_SKIP() << "the server asks for no log-in";
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/a.txt", "file a", T);
  const std::string Name = Unique("dav wrong password");
  ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/",
                       "/RIGHT=" + Side(Url("Wrong-Pw-7c1e")), "/RightFTPSettings=" + Settings()})
                .Exit,
            ecSuccess);
  const auto Start = std::chrono::steady_clock::now();
  const TAppRun R = RunProfile(Name);
  const auto Took = std::chrono::steady_clock::now() - Start;
  EXPECT_EQ(R.Exit, ecSideUnavailable) << R.Output;
  EXPECT_LT(Took, std::chrono::seconds(10)) << R.Output << LogsText();
  EXPECT_NE(R.Output.find("127.0.0.1:" + std::to_string(Server->Port())), std::string::npos)
      << R.Output;
  EXPECT_EQ(FilesBelow(Remote), (std::map<std::string, std::string>{})) << R.Output;
  ExpectNoPassword(R.Output, "Wrong-Pw-7c1e");
  ExpectNoPassword(R.Output);
}

// A folder of the server that refuses to be read is no missing folder: the
// mirror from the server deletes nothing of its local counterpart.
TEST_P(WebDavRuns, RefusedServerFolderDeletesNothingLocally) {
  const time_t T = time(nullptr) - 86400;
  Put(Remote + "/open/a.txt", "a", T);
  Put(Remote + "/locked/b.txt", "b", T);
  Server->Own(Remote);
  Put(Dir + "/local/open/a.txt", "a", T);
  Put(Dir + "/local/locked/b.txt", "b", T);
  Put(Dir + "/local/locked/only here.txt", "mine", T);
  const std::string Name = Unique("dav refused");
  ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()),
                       "/LeftFTPSettings=" + Settings(), "/RIGHT=" + Dir + "/local/"})
                .Exit,
            ecSuccess);
  ASSERT_EQ(chmod((Remote + "/locked").c_str(), 0), 0);
  const TAppRun R = RunProfile(Name);
  ASSERT_EQ(chmod((Remote + "/locked").c_str(), 0755), 0);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_EQ(ReadFileText(Dir + "/local/locked/only here.txt"), "mine") << R.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/local/locked/b.txt"), "b");
}

// A side whose base URL the server answers with 404 is no empty side: the
// mirror from it fails naming the URL, and deletes nothing here.
TEST_P(WebDavRuns, ABaseUrlThatAnswers404FailsTheRunAndDeletesNothing) {
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/mine.txt", "mine", T);
  Put(Dir + "/local/sub/deep.txt", "deep", T);
  const std::string Base = Url() + "nothere/";
  const std::string Name = Unique("dav base 404");
  ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Base), "/LeftFTPSettings=" + Settings(),
                       "/RIGHT=" + Dir + "/local/", "RetryFileList=No"})
                .Exit,
            ecSuccess);
  const TAppRun R = RunProfile(Name);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_NE(R.Output.find("127.0.0.1:" + std::to_string(Server->Port()) + "/data/nothere"),
            std::string::npos)
      << R.Output;
  EXPECT_EQ(ReadFileText(Dir + "/local/mine.txt"), "mine") << R.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/local/sub/deep.txt"), "deep") << R.Output << LogsText();
  ExpectNoPassword(R.Output);
}

// A connection the server cuts in the middle of a listing (a reset, no
// answer) is no empty folder: cut every time, the mirror from the server
// fails and deletes nothing here; cut once, it is listed again within the
// retries and the run ends as it would have. Slow: the cut connection is
// tried again for the side's whole retry time.
TEST_P(WebDavRuns, AListingCutByAResetIsNeverAnEmptyFolder_Slow) {
  const time_t T = time(nullptr) - 86400;
  for (const char* P : {"a.txt", "sub/b.txt"}) {
    Put(Remote + "/" + P, std::string("both ") + P, T);
    Put(Dir + "/local/" + P, std::string("both ") + P, T);
  }
  Server->Own(Remote);
  for (const int Cuts : {1000, 1}) {
    SCOPED_TRACE(Cuts);
    std::atomic<int> Left{0};
    peers::THttpRelay Relay(Server->Port(), [&Left](const std::string& Method, const std::string&) {
      return Method == "PROPFIND" && Left.fetch_sub(1) > 0 ? peers::THttpRelay::kReset : 0;
    });
    std::string Through = Url();
    Through.replace(Through.find("127.0.0.1:"), std::string::npos, Relay.Host() + "/data/");
    const std::string Name = Unique("dav reset " + std::to_string(Cuts));
    ASSERT_EQ(
        Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Through), "/LeftFTPSettings=" + Settings(),
                   "/RIGHT=" + Dir + "/local/", "RetryFileList=No"})
            .Exit,
        ecSuccess);
    Put(Dir + "/local/only here.txt", "mine", T);
    Left = Cuts;
    const TAppRun R = RunProfile(Name);
    EXPECT_GT(Relay.Faults(), 0);
    for (const char* P : {"a.txt", "sub/b.txt"})
      EXPECT_EQ(ReadFileText(Dir + "/local/" + P), std::string("both ") + P)
          << P << R.Output << LogsText();
    if (Cuts > 1) {
      EXPECT_NE(R.Exit, ecSuccess) << R.Output << LogsText();
      EXPECT_EQ(ReadFileText(Dir + "/local/only here.txt"), "mine") << R.Output << LogsText();
    } else if (R.Exit == ecSuccess) {
      EXPECT_FALSE(std::filesystem::exists(Dir + "/local/only here.txt")) << R.Output;
    }
    ExpectNoPassword(R.Output);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, WebDavRuns,
                         testing::Values(TDavRunCase{"LighttpdLib1", TWebServerKind::Lighttpd,
                                                     TWebAuth::None, "WebDAV1", "Auto"},
                                         TDavRunCase{"ApacheDigestLib1", TWebServerKind::Apache,
                                                     TWebAuth::Digest, "WebDAV1", "Auto"},
                                         TDavRunCase{"ApacheDigestLib2", TWebServerKind::Apache,
                                                     TWebAuth::Digest, "WebDAV2", "Digest"},
                                         TDavRunCase{"LighttpdDigestLib3", TWebServerKind::Lighttpd,
                                                     TWebAuth::Digest, "WebDAV3", "Digest"}),
                         [](const testing::TestParamInfo<TDavRunCase>& I) {
                           return std::string(I.param.Name);
                         });

} // namespace
