// The program as the remote service ("/REMOTESERVICE"), as a user meets it:
// the secret set with SET, the program started over a communication folder,
// requests dropped in as a run drops them, the answers and their
// authentication read back, a folder it does not serve refused, and SIGTERM
// ending it with exit code 0. Settings it cannot use stop it before it
// serves anything.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "PipeTestSupport.h"
#include "StartedApp.h"
#include "SyncRemoteService.h"
#include "ZipArchive.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string RsmSecret = "a secret of the side, 24c9e1";

class RemoteServiceMode : public ProgramOnFoldersTest {
protected:
  // The configuration Cfg below Base: folder 1 serves Comm and Side; the
  // secret stored by SET, read from standard input. With Prefix (setpriv)
  // everything below Base is that user's and the program runs as that user.
  void Configure(const std::string& Base, const std::vector<std::string>& Prefix = {}) {
    Cfg = Base + "/q.ini";
    RunHome = Base + "/home";
    RunDir = Base;
    As = Prefix;
    Comm = Base + "/comm";
    Side = Base + "/side";
    fs::create_directories(Comm);
    fs::create_directories(Side + "/sub");
    fs::create_directories(RunHome);
    ASSERT_TRUE(WriteFileText(Side + "/a.txt", "alpha"));
    ASSERT_TRUE(WriteFileText(Side + "/sub/b.txt", "beta"));
    ASSERT_TRUE(WriteFileText(Cfg, "[Main]\r\nLogFolder=" + Base + "/logs\r\nDatabasePath=" + Base +
                                       "/db\r\nRemoteServiceFolder1=" + Comm +
                                       "\r\nRemoteServiceRoots1=" + Side + "\r\n"));
    chmod(Cfg.c_str(), 0600);
    if (!As.empty()) {
      ASSERT_EQ(lchown(Base.c_str(), 65534, 65534), 0);
      for (const auto& E : fs::recursive_directory_iterator(Base)) {
        ASSERT_EQ(lchown(E.path().c_str(), 65534, 65534), 0) << E.path();
      }
    }
    const TAppRun Set = RunAs({"SET", "/RemoteServiceSecret1=-", "/INI=" + Cfg}, RsmSecret + "\n");
    ASSERT_EQ(Set.Exit, ecSuccess) << Set.Output;
  }
  TAppRun RunAs(const std::vector<std::string>& Args, const std::string& Input = std::string()) {
    if (As.empty()) return RunApp(Args, RunHome, RunDir, Input);
    std::vector<std::string> A(As.begin() + 1, As.end());
    A.push_back(ProgramUnderTestPath());
    A.insert(A.end(), Args.begin(), Args.end());
    return RunProgram("/usr/bin/" + As.front(), A, RunHome, RunDir, Input);
  }
  std::string Answer(const std::string& Id) const {
    return Comm + "/Quorvanta.listing.$$$." + Id + ".$$$";
  }
  // A request as the run places it: written under a "$$$" name, then renamed.
  void Request(const std::string& Id, const std::vector<std::string>& Lines) {
    std::string T;
    for (const std::string& L : Lines)
      T += L + "\r\n";
    T += "Quorvanta.listingrequest.$$$.end\r\n";
    const std::string Name = "Quorvanta.listingrequest.$$$." + Id + ".$$$";
    ASSERT_TRUE(WriteFileText(Comm + "/$$$" + Name, T));
    ASSERT_EQ(rename((Comm + "/$$$" + Name).c_str(), (Comm + "/" + Name).c_str()), 0);
  }
  // The service's log of a request once its last line is "LOGEND." or
  // "FAILED."; empty when it did not end within the time.
  std::string FinishedLog(const std::string& Id) {
    const auto Until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < Until) {
      const std::string L = ReadFileText(Answer(Id) + ".log");
      if (L.size() >= 9 && (L.compare(L.size() - 9, 9, "LOGEND.\r\n") == 0 ||
                            L.compare(L.size() - 9, 9, "FAILED.\r\n") == 0))
        return L;
      std::this_thread::sleep_for(50ms);
    }
    return std::string();
  }
  // The listing member of a zipped answer.
  static std::string ListingOf(const std::string& V2) {
    TZipArchive Z;
    std::string Err, Out;
    EXPECT_TRUE(Z.Open(V2, false, Err)) << Err;
    for (const TZipMember& M : Z.Members()) {
      std::string Data;
      int ZE = 0;
      EXPECT_TRUE(Z.ReadAll(M.Index, Data, Err, ZE)) << Err;
      if (M.Name.find("index") == std::string::npos) Out = Data;
    }
    return Out;
  }

  // Serves until SIGTERM: a listing of the communication folder, one of the
  // other served root, and one of a folder it does not serve.
  void ServeAndStop() {
    TStartedApp App({"/REMOTESERVICE", "/INI=" + Cfg}, RunHome, RunDir, false, As);
    ASSERT_TRUE(App.ReadUntilText("Remote service started for 1 folder(s)", 60s)) << App.Output;

    Request("101", {"SPLITAFTER:2147483647", "ZIPOK", "WITHLOG"});
    Request("102", {"SPLITAFTER:2147483647", "BASEPATH:" + Side, "ZIPOK", "WITHLOG"});
    Request("103", {"SPLITAFTER:2147483647", "BASEPATH:/etc", "ZIPOK", "WITHLOG"});
    Request("104",
            {"SPLITAFTER:2147483647", "BASEPATH:" + Side + "/../comm/..", "ZIPOK", "WITHLOG"});
    for (const char* Id : {"101", "102"}) {
      const std::string Log = FinishedLog(Id);
      ASSERT_NE(Log.find("LOGEND."), std::string::npos) << Id << "\n" << Log << App.Output;
      EXPECT_NE(Log.find("FINALZIPNAME"), std::string::npos) << Log;
      EXPECT_FALSE(fs::exists(Comm + "/Quorvanta.listingrequest.$$$." + std::string(Id) + ".$$$"));
      const std::string V2 = Answer(Id) + ".v2";
      const std::string Auth = ReadFileText(V2 + ".qvauth");
      const AnsiString Context =
          RemoteListingAuthContext(UTF8Decode(fs::path(Answer(Id)).filename().string()));
      EXPECT_TRUE(RemoteAnswerAuthentic(RsmSecret, Context, UTF8Decode(V2), Auth)) << Id;
      EXPECT_FALSE(
          RemoteAnswerAuthentic("another secret of 16+ chars", Context, UTF8Decode(V2), Auth));
      const std::string Listing = ListingOf(V2);
      ASSERT_FALSE(Listing.empty()) << Id;
      // Each lists its own folder.
      const bool OfSide = std::string(Id) == "102";
      EXPECT_EQ(Listing.find("b.txt") != std::string::npos, OfSide) << Id;
      EXPECT_EQ(Listing.find("a.txt") != std::string::npos, OfSide) << Id;
    }
    for (const char* Id : {"103", "104"}) {
      const std::string Log = FinishedLog(Id);
      EXPECT_NE(Log.find("FAILED."), std::string::npos) << Id << "\n" << Log;
      EXPECT_NE(Log.find("not served here"), std::string::npos) << Log;
      EXPECT_FALSE(fs::exists(Answer(Id) + ".v2")) << Id;
    }

    const auto At = std::chrono::steady_clock::now();
    kill(App.Pid, SIGTERM);
    EXPECT_EQ(App.Wait(20s), ecSuccess) << App.Output;
    EXPECT_LT(std::chrono::steady_clock::now() - At, 10s) << App.Output;
    EXPECT_NE(App.Output.find("Remote service stopped."), std::string::npos) << App.Output;
    // The secret is in no line of the program and not in the clear in its
    // configuration.
    EXPECT_EQ(App.Output.find(RsmSecret), std::string::npos) << App.Output;
    EXPECT_EQ(ReadFileText(Cfg).find(RsmSecret), std::string::npos);
    for (const char* Id : {"101", "102", "103"})
      EXPECT_EQ(ReadFileText(Answer(Id) + ".log").find(RsmSecret), std::string::npos);
  }

  std::string Comm, Side, Cfg, RunHome, RunDir;
  std::vector<std::string> As;
};

TEST_F(RemoteServiceMode, AnswersRequestsUntilStopped) {
  Configure(Dir);
  ServeAndStop();
}

// As a user without rights of its own (uid 65534), over folders of that user.
TEST_F(RemoteServiceMode, AnswersAsAnUnprivilegedUser) {
  const std::string Nobody = NobodyFolder();
  if (Nobody.empty()) GTEST_SKIP() << "needs root to drop to uid 65534";
  const std::string Base = Nobody + "/rsm";
  fs::remove_all(Base);
  fs::create_directories(Base);
  Configure(Base, AsNobody);
  ServeAndStop();
  fs::remove_all(Base);
}

// A folder one process serves is not served by a second one (of any
// user): the two would race for each request.
TEST_F(RemoteServiceMode, AFolderIsServedByOneProcess) {
  Configure(Dir);
  const std::string Second = Dir + "/second.ini";
  ASSERT_TRUE(WriteFileText(Second, ReadFileText(Cfg)));
  chmod(Second.c_str(), 0600);
  TStartedApp First({"/REMOTESERVICE", "/INI=" + Cfg}, RunHome, RunDir);
  ASSERT_TRUE(First.ReadUntilText("Remote service started", 60s)) << First.Output;
  const TAppRun Other = RunAs({"/REMOTESERVICE", "/INI=" + Second});
  EXPECT_EQ(Other.Exit, ecProgramFailed) << Other.Output;
  EXPECT_NE(Other.Output.find(Comm + " is served by another process already"), std::string::npos)
      << Other.Output;
  // The first one serves on.
  Request("201", {"SPLITAFTER:2147483647", "ZIPOK", "WITHLOG"});
  EXPECT_NE(FinishedLog("201").find("LOGEND."), std::string::npos) << First.Output;
  kill(First.Pid, SIGTERM);
  EXPECT_EQ(First.Wait(20s), ecSuccess) << First.Output;
}

// The program's other stops end it as SIGTERM does: SIGINT, and q + Enter.
TEST_F(RemoteServiceMode, EachStopEndsItWithExitCode0) {
  Configure(Dir);
  for (const char* How : {"SIGINT", "q"}) {
    TStartedApp App({"/REMOTESERVICE", "/INI=" + Cfg}, RunHome, RunDir);
    ASSERT_TRUE(App.ReadUntilText("Remote service started", 60s)) << How << "\n" << App.Output;
    if (std::string(How) == "q")
      App.Type("q\n");
    else
      kill(App.Pid, SIGINT);
    EXPECT_EQ(App.Wait(20s), ecSuccess) << How << "\n" << App.Output;
    EXPECT_NE(App.Output.find("Remote service stopped."), std::string::npos) << App.Output;
  }
}

// A stop ends the work under way: the checksums of a file far too large to
// be read in the time are given up at once.
TEST_F(RemoteServiceMode, StopEndsTheWorkUnderWay) {
  Configure(Dir);
  const std::string Big = Side + "/big.img";
  {
    const int Fd = open(Big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(Fd, 0);
    ASSERT_EQ(ftruncate(Fd, int64_t(64) << 30), 0); // sparse: no space taken
    close(Fd);
  }
  TStartedApp App({"/REMOTESERVICE", "/INI=" + Cfg}, RunHome, RunDir);
  ASSERT_TRUE(App.ReadUntilText("Remote service started", 60s)) << App.Output;
  const std::string Req = Side + "/Quorvanta.checksumrequestHOST.1.$$$";
  ASSERT_TRUE(WriteFileText(Req + ".part", "big.img\r\n\\\\\\ CHECKSUMREQ V5 WHOLE FILE\r\n"));
  ASSERT_EQ(rename((Req + ".part").c_str(), Req.c_str()), 0);
  // Taken: the request is gone, the digest under way.
  const auto Until = std::chrono::steady_clock::now() + 60s;
  while (fs::exists(Req) && std::chrono::steady_clock::now() < Until)
    std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(fs::exists(Req)) << App.Output;
  std::this_thread::sleep_for(200ms);
  const auto At = std::chrono::steady_clock::now();
  kill(App.Pid, SIGTERM);
  EXPECT_EQ(App.Wait(60s), ecSuccess) << App.Output;
  EXPECT_LT(std::chrono::steady_clock::now() - At, 10s) << App.Output;
  // What was given up is answered as not readable, never with a digest of
  // part of the file.
  EXPECT_EQ(ReadFileText(Big + ".QuorvantaMD5w"), "");
}

TEST_F(RemoteServiceMode, SettingsItCannotUseStopItBeforeItServes) {
  // Each case changes the configuration after the secret was set; the key
  // at fault is named and nothing is served.
  struct Case {
    const char* What;
    std::string Extra;    // more lines of section Main
    bool OthersMayRead;   // the configuration's mode
    std::string Expected; // in the output
  };
  Configure(Dir);
  for (const char* C : {"/c2", "/c3", "/c4"})
    fs::create_directories(Dir + C);
  const std::string Good = ReadFileText(Cfg);
  const std::vector<Case> Cases = {
      {"configuration readable by others", "", true, "chmod 600"},
      {"a secret in the clear",
       "RemoteServiceFolder2=" + Dir + "/c2\r\nRemoteServiceSecret2=" + RsmSecret + "\r\n", false,
       "RemoteServiceSecret2 is not stored as the program stores secrets"},
      {"no secret", "RemoteServiceFolder3=" + Dir + "/c3\r\n", false,
       "no secret RemoteServiceSecret3"},
      {"a relative root", "RemoteServiceFolder4=" + Dir + "/c4\r\nRemoteServiceRoots4=side\r\n",
       false, "RemoteServiceRoots4 names a relative path: side"},
      {"a missing folder", "RemoteServiceFolder5=" + Dir + "/nothing\r\n", false,
       "RemoteServiceFolder5 of section Main: no such folder"},
      {"a folder served twice", "RemoteServiceFolder6=" + Dir + "/side/sub/..\r\n", false,
       "RemoteServiceFolder6 names " + fs::canonical(Dir + "/side").string() +
           ", which RemoteServiceRoots1 serves already"},
  };
  for (const Case& C : Cases) {
    ASSERT_TRUE(WriteFileText(Cfg, Good + C.Extra));
    chmod(Cfg.c_str(), C.OthersMayRead ? 0644 : 0600);
    const TAppRun R = RunAs({"/REMOTESERVICE", "/INI=" + Cfg});
    EXPECT_EQ(R.Exit, ecConfigurationUnreadable) << C.What << "\n" << R.Output;
    EXPECT_NE(R.Output.find(C.Expected), std::string::npos) << C.What << "\n" << R.Output;
    EXPECT_EQ(R.Output.find("Remote service started"), std::string::npos) << C.What;
    EXPECT_EQ(R.Output.find(RsmSecret), std::string::npos) << C.What << "\n" << R.Output;
  }
  // Nothing to serve at all.
  ASSERT_TRUE(WriteFileText(Cfg, "[Main]\r\nLogFolder=" + Dir + "/logs\r\n"));
  chmod(Cfg.c_str(), 0600);
  const TAppRun None = RunAs({"/REMOTESERVICE", "/INI=" + Cfg});
  EXPECT_EQ(None.Exit, ecConfigurationUnreadable) << None.Output;
  EXPECT_NE(None.Output.find("No folder to serve"), std::string::npos) << None.Output;
  // Another mode beside it.
  const TAppRun Both = RunAs({"/REMOTESERVICE", "/RUN=x", "/INI=" + Cfg});
  EXPECT_EQ(Both.Exit, ecBadSwitch) << Both.Output;
}

TEST_F(RemoteServiceMode, SecretIsNeverTakenFromTheCommandLine) {
  Configure(Dir);
  const std::string Before = ReadFileText(Cfg);
  const std::string Plain = "plain secret on the command line";
  const TAppRun R = RunAs({"SET", "/RemoteServiceSecret1=" + Plain, "/INI=" + Cfg});
  EXPECT_EQ(R.Exit, ecBadSwitch) << R.Output;
  EXPECT_NE(R.Output.find("never on the command line"), std::string::npos) << R.Output;
  EXPECT_EQ(R.Output.find(Plain), std::string::npos) << R.Output;
  EXPECT_EQ(ReadFileText(Cfg), Before);
  // Too short to withstand guessing from an answer and its authentication.
  const TAppRun Short = RunAs({"SET", "/RemoteServiceSecret1=-", "/INI=" + Cfg}, "short\n");
  EXPECT_EQ(Short.Exit, ecBadSwitch) << Short.Output;
  EXPECT_EQ(ReadFileText(Cfg), Before);
  // From a file only its owner may read.
  const std::string File = Dir + "/secret";
  ASSERT_TRUE(WriteFileText(File, "a secret kept in a file, 77aa\n"));
  chmod(File.c_str(), 0600);
  const TAppRun FromFile = RunAs({"SET", "/RemoteServiceSecret1=@" + File, "/INI=" + Cfg});
  EXPECT_EQ(FromFile.Exit, ecSuccess) << FromFile.Output;
  EXPECT_NE(ReadFileText(Cfg), Before);
  EXPECT_EQ(ReadFileText(Cfg).find("kept in a file"), std::string::npos);
}

} // namespace
