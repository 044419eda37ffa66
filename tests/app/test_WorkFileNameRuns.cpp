// Files of the user's whose names only look like the program's work files
// are synchronised like any other, to a local folder and to a server; what
// the program itself left on a server (an upload a killed run broke off) is
// removed by the next run, and nothing else is.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "FtpRunSupport.h"
#include "peers/SshServers.h"
#include "TestLabels.h"

namespace {

using namespace ftp_runs;
using peers::TSshServer;
namespace fs = std::filesystem;

// Names of the forms the program gives its work files, locally and on
// servers, and names close to them.
const std::vector<std::string> WorkLikeNames = {".$$$",
                                                "notes.$$$",
                                                "f.$quorvanta",
                                                "f.12.$$$",
                                                "12.$$$",
                                                "Quorvanta.listing.$$$.1.$$$",
                                                "Quorvanta.listingrequest.$$$.7.$$$",
                                                "Quorvanta.checksumrequestHOST.1.$$$",
                                                "a.txt.$zirbpartial$",
                                                "photo.jpg.QuorvantaMD5",
                                                "zirb.tz.check.host.12.$$$",
                                                ".~qv0123456789abcdef.tmp",
                                                ".~qvfedcba9876543210.tmp"};

class WorkFileNameRuns : public RemoteRunTest {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    for (const char* D : {"local", "right", "logs", "db"})
      fs::create_directories(Dir + "/" + D);
    ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
  }
  void TearDown() override {
    if (Server) Server->Stop();
    Server.reset();
  }
  void StartServer() {
    fs::create_directories(Dir + "/server");
    ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
    Server = std::make_unique<TSshServer>(Dir + "/server");
    Server->WantPasswordAccount();
    std::string Error;
    ASSERT_TRUE(Server->Start(Error)) << Error;
    Remote = Server->Data() + "/data";
    fs::create_directories(Remote);
    Server->Own(Remote);
  }
  std::string Url() const {
    return "sftp://" + Server->PasswordUser() + ":" + Server->Password() +
           "@127.0.0.1:" + std::to_string(Server->Port()) + Remote + "/";
  }
  // A mirror of the local folder onto the side Right (a folder or a URL);
  // a server's key is accepted on the first run, as the user chose to.
  std::string AddMirror(const char* Title, const std::string& Right,
                        std::vector<std::string> More = {}) {
    const std::string Name = Unique(Title);
    std::vector<std::string> S{"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Right};
    if (Server) S.push_back("/RightFTPSettings=SFTP:Flags=UTF8");
    S.insert(S.end(), More.begin(), More.end());
    const TAppRun Made = Add(Name, S);
    EXPECT_EQ(Made.Exit, ecSuccess) << Made.Output;
    return Name;
  }
  TAppRun RunProfile(const std::string& Name, bool Accept = false) {
    std::vector<std::string> Args{"/INI=" + Ini, "/RUN=" + Name};
    if (Accept) Args.push_back("/ACCEPTSERVER");
    return Run(Args);
  }
  // Each of WorkLikeNames with its own bytes, at the top and in a folder.
  std::map<std::string, std::string> PutUserFiles(time_t T) {
    std::map<std::string, std::string> Want;
    for (const std::string& N : WorkLikeNames)
      for (const std::string& At : {std::string(), std::string("sub/")}) {
        Put(Dir + "/local/" + At + N, "user's " + At + N, T);
        Want[At + N] = std::to_string(("user's " + At + N).size()) + " user's " + At + N;
      }
    return Want;
  }
  static std::string Copied(size_t N) { return "Summary: " + std::to_string(N) + " files copied"; }

  std::unique_ptr<TSshServer> Server;
  std::string Remote;
};

QV_DATABASE_SUITE(WorkFileNameRuns);

TEST_F(WorkFileNameRuns, UsersFilesWithWorkFileNamesAreCopiedToAFolder) {
  const auto Want = PutUserFiles(time(nullptr) - 3600);
  const std::string Name = AddMirror("work names local", Dir + "/right/");
  const TAppRun R = RunProfile(Name);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_NE(R.Output.find(Copied(Want.size())), std::string::npos) << R.Output;
  EXPECT_EQ(Differences(Want, ContentsBelow(Dir + "/right")), "") << R.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
  EXPECT_EQ(Differences(Want, ContentsBelow(Dir + "/right")), "");
}

TEST_F(WorkFileNameRuns, UsersFilesWithWorkFileNamesAreCopiedToAServer) {
  StartServer();
  if (HasFatalFailure()) return;
  const auto Want = PutUserFiles(time(nullptr) - 3600);
  const std::string Name = AddMirror("work names sftp", Side(Url()));
  const TAppRun R = RunProfile(Name, true);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_NE(R.Output.find(Copied(Want.size())), std::string::npos) << R.Output;
  EXPECT_EQ(Differences(Want, ContentsBelow(Remote)), "") << R.Output << LogsText();
  // The next run lists them on the server as the user's files.
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
  EXPECT_EQ(Differences(Want, ContentsBelow(Remote)), "") << LogsText();
}

// A mask the user sets is the user's: the program's one-time clean-up of
// older lists leaves it, run after run.
TEST_F(WorkFileNameRuns, AWorkFileMaskTheUserSetsIsKept) {
  Put(Dir + "/local/notes.$$$", "notes", time(nullptr) - 3600);
  Put(Dir + "/local/a.txt", "a", time(nullptr) - 3600);
  const TAppRun Set = Run({"SET", "/INI=" + Ini, "/GlobalExcludeMasksUtf8=*.$$$;*.bak"});
  ASSERT_EQ(Set.Exit, ecSuccess) << Set.Output;
  const std::string Name = AddMirror("work names masked", Dir + "/right/");
  for (int Again = 0; Again < 2; ++Again) {
    const TAppRun R = RunProfile(Name);
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  }
  EXPECT_EQ(ContentsBelow(Dir + "/right"), (std::map<std::string, std::string>{{"a.txt", "1 a"}}));
}

// An upload killed in its middle leaves its work file on the server; the
// next run removes it and completes the copy. Files of the user's on the
// server named like such work files stay as they are.
TEST_F(WorkFileNameRuns, TheNextRunRemovesTheWorkFileOfAKilledUploadAndNothingElse) {
  StartServer();
  if (HasFatalFailure()) return;
  const time_t T = time(nullptr) - 3600;
  const std::string Name =
      AddMirror("work names killed", Side(Url()), {"ObeySpeedLimit=Yes", "SpeedLimit=4"});
  // The first run, on the empty folder, accepts the server's key.
  const TAppRun First = RunProfile(Name, true);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  // The user's, the same on both sides.
  std::map<std::string, std::string> Users;
  for (const std::string& N : {std::string(".~qv00000000000000aa.tmp"),
                               std::string(".~qv0123456789abcdef.tmp"), std::string("f.$$$")}) {
    Put(Dir + "/local/" + N, "user's " + N, T);
    Put(Remote + "/" + N, "user's " + N, T);
    Users[N] = std::to_string(("user's " + N).size()) + " user's " + N;
  }
  Server->Own(Remote);
  PutLarge(Dir + "/local/big.bin", 8 * MiB, 17, T);
  const auto Left = KilledAt(Name, 2 * MiB, Remote);
  std::vector<std::string> Work;
  for (const auto& [File, Size] : Left)
    if (!Users.count(File)) Work.push_back(File);
  ASSERT_EQ(Work.size(), 1u) << Listed(Left);
  EXPECT_NE(Work[0], "big.bin");
  EXPECT_LT(Left.at(Work[0]), 8 * MiB);

  const TAppRun Again = RunProfile(Name);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  auto On = ContentsBelow(Remote);
  EXPECT_FALSE(On.count(Work[0])) << "the killed upload's work file stayed: " << Work[0];
  EXPECT_NE(
      LogsText().find("Done: Delete leftover of a broken-off upload: " + Remote + "/" + Work[0]),
      std::string::npos)
      << LogsText();
  EXPECT_TRUE(SameBytes(Dir + "/local/big.bin", {Remote + "/big.bin"}));
  On.erase("big.bin");
  EXPECT_EQ(Differences(Users, On), "") << Again.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

} // namespace
