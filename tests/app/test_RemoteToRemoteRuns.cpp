// Whole runs of profiles whose two sides are both servers, made with ADD and
// run with "/RUN=" as a user would: each file passes from one server to the
// other through the program (a small one in memory, a larger one through a
// temporary file of the program's own that is gone afterwards) and arrives
// byte for byte under its name; a run killed in the middle of a large file
// leaves nothing under that name, and the next run completes it.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "FtpRunSupport.h"
#include "IEDIXML.h"
#include "US3Signing.h"
#include "US3Storage.h"
#include "UniqueFd.h"
#include "peers/S3Servers.h"
#include "peers/SshServers.h"
#include "peers/WebServers.h"
#include "TestLabels.h"

namespace remote_to_remote_runs {

using namespace ftp_runs;
namespace fs = std::filesystem;

// A server as one side of a profile, and its files as the test puts them
// there and reads them back past the program.
class TServerSide {
public:
  virtual ~TServerSide() = default;
  // Dir: an empty folder of the test's own.
  virtual bool Start(const std::string& Dir, std::string& Error) = 0;
  virtual void Stop() = 0;
  virtual std::string Url() const = 0;
  virtual std::string Settings() const = 0;
  // The side gives its files its own times, not the ones it is sent.
  virtual bool KeepsOwnTimes() const = 0;
  virtual void Put(const std::string& Rel, const std::string& Bytes, time_t T) = 0;
  // Every file by name: its size and content, with its time when asked.
  virtual std::map<std::string, std::string> Files(bool WithTimes) = 0;
  // The folder on this machine that holds the side's files; empty when
  // the server keeps them its own way.
  virtual std::string Folder() const { return {}; }
};

// A server that serves a folder of this machine.
class TFolderSide : public TServerSide {
public:
  void Put(const std::string& Rel, const std::string& Bytes, time_t T) override {
    const fs::path P = fs::path(Folder()) / Rel;
    fs::create_directories(P.parent_path());
    ASSERT_TRUE(WriteFileText(P, Bytes)) << P;
    const timespec Times[2] = {{T, 0}, {T, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, P.c_str(), Times, 0), 0) << P;
    OwnAll();
  }
  std::map<std::string, std::string> Files(bool WithTimes) override {
    std::map<std::string, std::string> M;
    for (auto& [Name, What] : FilesBelow(Folder())) {
      if (What == "dir") continue;
      const size_t A = What.find(' '), B = What.find(' ', A + 1);
      M[Name] = WithTimes ? What : What.substr(0, A) + What.substr(B);
    }
    return M;
  }
  // Everything below the folder becomes the server's user's.
  void OwnAll() const {
    Own(Folder());
    std::error_code Ec;
    for (const auto& E : fs::recursive_directory_iterator(Folder(), Ec))
      Own(E.path().string());
  }
  virtual void Own(const std::string& Path) const = 0;
};

// A folder side of a server of the tests' own (Server: its fixture).
template <class Server> class TServedFolder : public TFolderSide {
public:
  bool Start(const std::string& Dir, std::string& Error) override {
    S = Make(Dir);
    if (!S->Start(Error)) return false;
    fs::create_directories(Folder());
    OwnAll();
    return true;
  }
  void Stop() override {
    if (S) S->Stop();
  }
  void Own(const std::string& Path) const override { S->Own(Path); }

protected:
  // The server, set up before it starts.
  virtual std::unique_ptr<Server> Make(const std::string& Dir) const = 0;
  std::unique_ptr<Server> S;
};

class TFtpSide : public TServedFolder<TFtpServer> {
public:
  explicit TFtpSide(TFtpServerKind Kind) : Kind(Kind) {}
  std::unique_ptr<TFtpServer> Make(const std::string& Dir) const override {
    return std::make_unique<TFtpServer>(Kind, TFtpServerTls::None, Dir);
  }
  std::string Url() const override {
    const std::string Work = S->WorkFolder() == "/" ? "" : S->WorkFolder();
    return "ftp://" + S->User() + ":" + S->Password() + "@" + S->Host() + ":" +
           std::to_string(S->Port()) + Work + "/data/";
  }
  std::string Settings() const override { return "FTP1:Passive=Y"; }
  bool KeepsOwnTimes() const override { return false; }
  std::string Folder() const override { return S->LocalWork() + "/data"; }
  const TFtpServerKind Kind;
};

class TSftpSide : public TServedFolder<peers::TSshServer> {
public:
  std::unique_ptr<peers::TSshServer> Make(const std::string& Dir) const override {
    auto Server = std::make_unique<peers::TSshServer>(Dir);
    Server->WantPasswordAccount();
    return Server;
  }
  std::string Url() const override {
    return "sftp://" + S->PasswordUser() + ":" + S->Password() +
           "@127.0.0.1:" + std::to_string(S->Port()) + Folder() + "/";
  }
  std::string Settings() const override { return "SFTP:Flags=UTF8"; }
  uint16_t Port() const { return S->Port(); }
  bool KeepsOwnTimes() const override { return false; }
  std::string Folder() const override { return S->Data() + "/data"; }
};

class TWebDavSide : public TServedFolder<peers::TWebServer> {
public:
  std::unique_ptr<peers::TWebServer> Make(const std::string& Dir) const override {
    auto Server = std::make_unique<peers::TWebServer>(peers::TWebServerKind::Lighttpd, Dir);
    Server->RequireAuth(peers::TWebAuth::None);
    Server->SetPassword("r2rPw71q");
    Server->ServeAsNobody();
    return Server;
  }
  std::string Url() const override {
    return "http://" + S->User() + ":r2rPw71q@127.0.0.1:" + std::to_string(S->Port()) + "/data/";
  }
  std::string Settings() const override { return "WebDAV1:Flags=UTF8,Auth=Auto"; }
  bool KeepsOwnTimes() const override { return true; }
  std::string Folder() const override { return S->LocalData() + "/data"; }
};

// A bucket of s3rver, its keys below "data/".
class TS3Side : public TServerSide {
public:
  bool Start(const std::string& Dir, std::string& Error) override {
    if (!Server.Start(Dir, Error)) return false;
    Door = peers::BackDoorClient(Server);
    if (!Door->CreateBucket("bucket", blStandard)) Error = "the bucket was not made";
    return Error.empty();
  }
  void Stop() override { Server.Stop(); }
  std::string Url() const override { return peers::S3rverUrl(Server.Host(), "bucket"); }
  std::string Settings() const override { return "S3:Flags=AmazonCompatible+PlainHttp"; }
  bool KeepsOwnTimes() const override { return true; }
  void Put(const std::string& Rel, const std::string& Bytes, time_t) override {
    TStringStream Body{Bytes};
    ASSERT_TRUE(Door->PutS3Object("bucket", S3UriEncode("data/" + Rel, false), &Body, true, false,
                                  false, 0, false, 0))
        << Rel;
  }
  std::map<std::string, std::string> Files(bool) override {
    std::map<std::string, std::string> M;
    for (const auto& [Key, Data] : peers::ObjectsBelow(*Door, "bucket", "data/"))
      M[Key] = std::to_string(Data.size()) + " " + Data;
    return M;
  }
  peers::TS3rver Server;
  std::unique_ptr<TS3Storage> Door;
};

enum class TPeerKind { Ftp, PureFtp, Sftp, S3, WebDav };

std::unique_ptr<TServerSide> MakeSide(TPeerKind K) {
  switch (K) {
  case TPeerKind::Ftp:
    return std::make_unique<TFtpSide>(TFtpServerKind::Vsftpd);
  case TPeerKind::PureFtp:
    return std::make_unique<TFtpSide>(TFtpServerKind::PureFtpd);
  case TPeerKind::Sftp:
    return std::make_unique<TSftpSide>();
  case TPeerKind::S3:
    return std::make_unique<TS3Side>();
  case TPeerKind::WebDav:
    return std::make_unique<TWebDavSide>();
  }
  return nullptr;
}

struct TSidePair {
  const char* Name;
  TPeerKind Left, Right;
};
void PrintTo(const TSidePair& P, std::ostream* O) {
  *O << P.Name;
}

// The program's temporary files: a name "QVTEMP…" with ".$$$" in its
// temporary folder.
bool IsProgramTemp(const std::string& Leaf) {
  return Leaf.rfind("QVTEMP", 0) == 0 && Leaf.find(".$$$") != std::string::npos;
}

// Watches a folder for the files made in it while the object lives.
class TMadeInFolder {
public:
  explicit TMadeInFolder(const std::string& Folder) : Fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_TRUE(Fd.Valid());
    EXPECT_GE(inotify_add_watch(Fd.Get(), Folder.c_str(), IN_CREATE), 0) << Folder;
  }
  // The names made since the last call, in their order.
  std::vector<std::string> Names() {
    std::vector<std::string> R;
    alignas(inotify_event) char Buf[65536];
    for (;;) {
      const ssize_t N = read(Fd.Get(), Buf, sizeof Buf);
      if (N <= 0) break;
      for (ssize_t At = 0; At < N;) {
        const auto* E = reinterpret_cast<const inotify_event*>(Buf + At);
        if (E->len) R.emplace_back(E->name);
        At += ssize_t(sizeof(inotify_event) + E->len);
      }
    }
    return R;
  }

private:
  TUniqueFd Fd;
};

class RemoteToRemoteRunsBase : public RemoteRunTest {
protected:
  void StartSides(TPeerKind L, TPeerKind R) {
    for (const char* D : {"logs", "db", "left", "right"})
      fs::create_directories(Dir + "/" + D);
    ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
    // The servers' accounts reach their folders through the test's.
    ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
    Left = MakeSide(L);
    Right = MakeSide(R);
    std::string Error;
    ASSERT_TRUE(Left->Start(Dir + "/left", Error)) << Error;
    ASSERT_TRUE(Right->Start(Dir + "/right", Error)) << Error;
  }
  void TearDown() override {
    if (Left) Left->Stop();
    if (Right) Right->Stop();
  }
  // A profile from the left server to the right one.
  std::string AddBetweenSides(const char* Title, std::vector<std::string> Settings) {
    const std::string Name = Unique(Title);
    std::vector<std::string> Args{
        "/LEFT=" + Side(Left->Url()), "/LeftFTPSettings=" + Left->Settings(),
        "/RIGHT=" + Side(Right->Url()), "/RightFTPSettings=" + Right->Settings()};
    Args.insert(Args.end(), Settings.begin(), Settings.end());
    const TAppRun Made = Add(Name, Args);
    EXPECT_EQ(Made.Exit, ecSuccess) << Made.Output;
    return Name;
  }
  // SSH servers are accepted as the user chose to; later runs find them
  // stored.
  TAppRun RunProfile(const std::string& Name) {
    return Run({"/INI=" + Ini, "/RUN=" + Name, "/ACCEPTSERVER"});
  }
  bool WithTimes() const { return !Left->KeepsOwnTimes() && !Right->KeepsOwnTimes(); }
  std::string SidesDiffer() {
    return Differences(Left->Files(WithTimes()), Right->Files(WithTimes()));
  }
  // The program's temporary files still in its temporary folder.
  std::vector<std::string> TempFilesLeft() const {
    std::vector<std::string> R;
    std::error_code Ec;
    for (const auto& E : fs::directory_iterator(Temp, Ec))
      if (IsProgramTemp(E.path().filename().string())) R.push_back(E.path().filename().string());
    return R;
  }

  std::unique_ptr<TServerSide> Left, Right;
  const std::string Temp = Dir + "/temp";
  TProgramTempFolder TempFolder{Temp};
};

// Cases over two sides, each case's Param with its Left and Right.
template <class Param>
class TPairTest : public RemoteToRemoteRunsBase, public testing::WithParamInterface<Param> {
protected:
  void SetUp() override {
    RemoteToRemoteRunsBase::SetUp();
    StartSides(this->GetParam().Left, this->GetParam().Right);
  }
};
// The same two sides for every test.
template <TPeerKind L, TPeerKind R> class TFixedPairTest : public RemoteToRemoteRunsBase {
protected:
  void SetUp() override {
    RemoteToRemoteRunsBase::SetUp();
    StartSides(L, R);
  }
};
// Cases are named by their Name.
struct TCaseName {
  template <class P> std::string operator()(const testing::TestParamInfo<P>& I) const {
    return I.param.Name;
  }
};

class RemoteToRemoteRuns : public TPairTest<TSidePair> {};

// Odd names, an empty file, the largest file that passes in memory, the
// smallest that does not, and one of several blocks.
void PutTree(TServerSide& S, time_t T) {
  int N = 0;
  for (const char* Name : OddNames) {
    ++N;
    S.Put(Name, std::string(Name) + " " + std::to_string(N), T - 60 * N);
    S.Put(std::string("sub dir/") + Name, "in sub " + std::string(Name), T - 7 * N);
  }
  S.Put("empty", "", T - 3600);
  S.Put("sub dir/in memory.bin", RandomBytes(999999, 21), T - 120);
  S.Put("through a file.bin", RandomBytes(1000000, 22), T - 180);
  S.Put("sub dir/deeper/three MiB.bin", RandomBytes(size_t(3 * MiB), 23), T - 86400);
}

// An exact mirror from one server to the other: every file arrives, a
// stray one goes, the files above 999999 bytes (and only those) went
// through a temporary file that is gone, and the next run has nothing to
// do.
QV_DATABASE_SUITE(RemoteToRemoteRuns);

TEST_P(RemoteToRemoteRuns, ExactMirrorFromOneServerToTheOther) {
  const time_t T = time(nullptr) - 86400;
  PutTree(*Left, T);
  Right->Put("stray/old.txt", "stray", T);
  const std::string Name = AddBetweenSides("r2r mirror", {"/MODE=EXACTMIRROR"});
  TMadeInFolder Made(Temp);
  const TAppRun First = RunProfile(Name);
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  EXPECT_EQ(SidesDiffer(), "") << First.Output << LogsText();
  int Passed = 0;
  for (const std::string& N : Made.Names())
    Passed += IsProgramTemp(N);
  EXPECT_EQ(Passed, 2) << "the files of 1000000 bytes and more, each through a file of its own";
  EXPECT_EQ(TempFilesLeft(), std::vector<std::string>());
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

const TSidePair OneWayPairs[] = {
    {"FtpToSftp", TPeerKind::Ftp, TPeerKind::Sftp},
    {"S3ToWebDav", TPeerKind::S3, TPeerKind::WebDav},
    {"SftpToFtp", TPeerKind::Sftp, TPeerKind::Ftp},
};
INSTANTIATE_TEST_SUITE_P(Pairs, RemoteToRemoteRuns, testing::ValuesIn(OneWayPairs), TCaseName());

using RemoteToRemoteTwoWay = TFixedPairTest<TPeerKind::Ftp, TPeerKind::Sftp>;

// Both ways between two servers: what is new or newer on either reaches
// the other, a deletion on one goes on the other, and then nothing is left
// to do.
QV_DATABASE_SUITE(RemoteToRemoteTwoWay);

TEST_F(RemoteToRemoteTwoWay, ChangesOnEitherServerReachTheOther) {
  const time_t T = time(nullptr) - 86400;
  PutTree(*Left, T);
  Right->Put("from the right/only here.txt", "right's", T - 120);
  Right->Put("right file", RandomBytes(1500000, 31), T - 240);
  const std::string Name =
      AddBetweenSides("r2r both", {"/MODE=RAVELMARK", "L2R", "R2L", "UAReplNwr"});
  const TAppRun First = RunProfile(Name);
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  EXPECT_EQ(SidesDiffer(), "") << First.Output << LogsText();

  Left->Put("plain.txt", "edited on the left", T + 3600);
  Right->Put("sub dir/star*name", "edited on the right, longer", T + 7200);
  Right->Put("through a file.bin", RandomBytes(1200000, 32), T + 7200);
  fs::remove(Right->Folder() + "/right file");
  fs::remove(Left->Folder() + "/-leading-dash");
  const TAppRun Second = RunProfile(Name);
  EXPECT_EQ(Second.Exit, ecSuccess) << Second.Output << LogsText();
  EXPECT_EQ(SidesDiffer(), "") << Second.Output << LogsText();
  EXPECT_EQ(ReadFileText(Right->Folder() + "/plain.txt"), "edited on the left");
  EXPECT_EQ(ReadFileText(Left->Folder() + "/sub dir/star*name"), "edited on the right, longer");
  EXPECT_FALSE(fs::exists(Left->Folder() + "/right file"));
  EXPECT_FALSE(fs::exists(Right->Folder() + "/-leading-dash"));
  EXPECT_EQ(TempFilesLeft(), std::vector<std::string>());
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

using RemoteToRemoteQueries = TFixedPairTest<TPeerKind::Ftp, TPeerKind::Sftp>;

// A file taken from a server that lists by LIST gets its time to the
// second from MDTM, and only from it: the server does not list the file's
// folder again for each file copied (a data connection and the whole
// folder, each time).
QV_DATABASE_SUITE(RemoteToRemoteQueries);

TEST_F(RemoteToRemoteQueries, EachCopiedFileCostsTheSourceNoListingOfItsFolder) {
  const time_t T = time(nullptr) - 86400;
  constexpr int Files = 24;
  for (int I = 0; I < Files; ++I)
    Left->Put("many/f" + std::to_string(I) + ".txt", "file " + std::to_string(I), T - 7 * I);
  const std::string Name = AddBetweenSides("r2r queries", {"/MODE=EXACTMIRROR"});
  const std::string ServerLog = Dir + "/left/vsftpd.log";
  ASSERT_TRUE(fs::exists(ServerLog));
  const size_t Before = ReadFileText(ServerLog).size();
  const TAppRun Run = RunProfile(Name);
  EXPECT_EQ(Run.Exit, ecSuccess) << Run.Output << LogsText();
  // The times too: each to its second.
  EXPECT_EQ(SidesDiffer(), "") << Run.Output << LogsText();
  const std::string Log = ReadFileText(ServerLog).substr(Before);
  int Lists = 0, Mdtms = 0;
  for (size_t At = 0; (At = Log.find("FTP command: ", At)) != std::string::npos; ++At) {
    // FTP command: Client "<address>", "<command>"
    const std::string Command = Log.substr(Log.find(", \"", At) + 3, 4);
    Lists += Command.rfind("LIST", 0) == 0 || Command.rfind("MLSD", 0) == 0 ||
             Command.rfind("NLST", 0) == 0;
    Mdtms += Command.rfind("MDTM", 0) == 0;
  }
  EXPECT_GE(Mdtms, Files) << Log;
  // The scan lists the base and the folder; a few looks besides.
  EXPECT_LT(Lists, Files / 2) << Log;
}

struct TKillCase {
  const char* Name;
  // Killed while the file is sent to the right side, else while it is
  // fetched from the left one.
  bool Sending;
  bool AutoResume;
  // Both ways, else an exact mirror.
  bool TwoWay = false;
};
void PrintTo(const TKillCase& C, std::ostream* O) {
  *O << C.Name;
}

class RemoteToRemoteKilled : public TFixedPairTest<TPeerKind::Ftp, TPeerKind::Sftp>,
                             public testing::WithParamInterface<TKillCase> {};

// A mirror of a 64 MiB file from one server to the other, its program
// killed in the middle: the right side holds nothing under the file's name
// (a work file at most), and the next run ends with the file byte for byte
// under its name, nothing else beside it and no temporary file left in the
// program's temporary folder.
QV_DATABASE_SUITE(RemoteToRemoteKilled);

TEST_P(RemoteToRemoteKilled, AKilledCopyLeavesNoPartialFileAndTheNextRunCompletesIt_Slow) {
  const time_t T = time(nullptr) - 86400;
  const std::string Source = Left->Folder() + "/big.bin";
  PutLarge(Source, 64 * MiB, 41, T);
  static_cast<TFolderSide&>(*Left).OwnAll();
  std::vector<std::string> Settings{"ObeySpeedLimit=Yes", "SpeedLimit=16"};
  if (GetParam().TwoWay)
    Settings.insert(Settings.end(), {"/MODE=RAVELMARK", "L2R", "R2L"});
  else
    Settings.push_back("/MODE=EXACTMIRROR");
  if (GetParam().AutoResume) Settings.push_back("AutoResume=Yes");
  const std::string Name = AddBetweenSides("r2r killed", Settings);
  const std::string Dest = Right->Folder();
  // The SSH server is accepted as the user chose to.
  const auto Kept = KilledWhen(Name,
                               [&](pid_t Pid) {
                                 if (!GetParam().Sending) return WrittenBy(Pid) >= 24 * MiB;
                                 for (const auto& [File, Size] : SizesIn(Dest))
                                   if (Size >= 16 * MiB) return true;
                                 return false;
                               },
                               Dest, {"/ACCEPTSERVER"});
  EXPECT_FALSE(Kept.count("big.bin")) << Listed(Kept);
  if (GetParam().Sending) {
    EXPECT_EQ(Kept.size(), 1u) << "the work file of the upload: " << Listed(Kept);
  }

  const TAppRun Again = RunProfile(Name);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  // A work file the killed upload left may stay beside it, unseen.
  auto Arrived = SizesIn(Dest);
  for (const auto& [File, Size] : Kept)
    if (File.rfind(".~qv", 0) == 0 && Arrived.count(File) && Arrived[File] == Size)
      Arrived.erase(File);
  EXPECT_EQ(Listed(Arrived), "big.bin " + std::to_string(64 * MiB) + "\n")
      << Again.Output << LogsText();
  EXPECT_TRUE(SameBytes(Source, {Dest + "/big.bin"}));
  // Nor is it a file to copy back.
  EXPECT_EQ(Listed(SizesIn(Left->Folder())), "big.bin " + std::to_string(64 * MiB) + "\n")
      << Again.Output << LogsText();
  // The upload went on from what the server held.
  if (GetParam().AutoResume) {
    EXPECT_NE(LogsText().find("Resume ab "), std::string::npos) << LogsText();
  }
  EXPECT_EQ(TempFilesLeft(), std::vector<std::string>());
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

const TKillCase KillCases[] = {
    {"WhileFetching", false, false},
    {"WhileSending", true, false},
    {"WhileSendingResumable", true, true},
    {"WhileSendingBothWays", true, false, true},
};
INSTANTIATE_TEST_SUITE_P(Moments, RemoteToRemoteKilled, testing::ValuesIn(KillCases), TCaseName());

class RemoteToRemoteRefused : public TPairTest<TSidePair> {
protected:
  // The file is root's alone: the server's account may not read it.
  void Lock(const std::string& Rel) {
    const std::string P = Left->Folder() + "/" + Rel;
    ASSERT_EQ(chown(P.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(P.c_str(), 0600), 0);
  }
};

// Files the source server refuses to hand out fail their rows with the
// code of a refusal (the others arrive), and leave nothing on the other
// server nor in the temporary folder; once readable, the next run copies
// them.
QV_DATABASE_SUITE(RemoteToRemoteRefused);

TEST_P(RemoteToRemoteRefused, ARefusedSourceFailsItsRowsAndTheNextRunCopiesThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to keep a file from the server's account";
  const time_t T = time(nullptr) - 86400;
  Left->Put("fine.txt", "fine", T);
  Left->Put("locked.txt", "locked", T);
  Left->Put("sub/big locked.bin", RandomBytes(1500000, 51), T);
  Lock("locked.txt");
  Lock("sub/big locked.bin");
  const std::string Name = AddBetweenSides("r2r refused", {"/MODE=EXACTMIRROR"});
  const TAppRun First = RunProfile(Name);
  EXPECT_NE(First.Exit, ecSuccess) << First.Output << LogsText();
  const std::string Logs = LogsText();
  EXPECT_NE(Logs.find("locked.txt (Fehler 5:"), std::string::npos) << Logs;
  EXPECT_NE(Logs.find("big locked.bin (Fehler 5:"), std::string::npos) << Logs;
  EXPECT_EQ(Listed(SizesIn(Right->Folder())), "fine.txt 4\n") << First.Output << Logs;
  EXPECT_FALSE(fs::exists(Right->Folder() + "/sub/big locked.bin"));
  EXPECT_EQ(TempFilesLeft(), std::vector<std::string>());

  static_cast<TFolderSide&>(*Left).OwnAll();
  const TAppRun Again = RunProfile(Name);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(SidesDiffer(), "") << Again.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

const TSidePair RefusingPairs[] = {
    {"VsftpdToSftp", TPeerKind::Ftp, TPeerKind::Sftp},
    {"PureFtpdToSftp", TPeerKind::PureFtp, TPeerKind::Sftp},
    {"SftpToFtp", TPeerKind::Sftp, TPeerKind::Ftp},
};
INSTANTIATE_TEST_SUITE_P(Pairs, RemoteToRemoteRefused, testing::ValuesIn(RefusingPairs),
                         TCaseName());

// The source server stops in the middle of a large file, its sessions
// with it: the run fails, the other server holds nothing of the file, and
// no temporary file stays.
using RemoteToRemoteStopped = TFixedPairTest<TPeerKind::Sftp, TPeerKind::Ftp>;
QV_DATABASE_SUITE(RemoteToRemoteStopped);

TEST_F(RemoteToRemoteStopped, ASourceServerThatStopsMidwayFailsTheRunAndLeavesNothing_Slow) {
  const time_t T = time(nullptr) - 86400;
  PutLarge(Left->Folder() + "/big.bin", 64 * MiB, 61, T);
  static_cast<TFolderSide&>(*Left).OwnAll();
  const std::string Name = AddBetweenSides(
      "r2r source stops", {"/MODE=EXACTMIRROR", "ObeySpeedLimit=Yes", "SpeedLimit=16"});
  TStartedApp App({"/INI=" + Ini, "/RUN=" + Name, "/ACCEPTSERVER"}, Home, Dir);
  const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (WrittenBy(App.Pid) < 16 * MiB && std::chrono::steady_clock::now() < End)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(WrittenBy(App.Pid), 16 * MiB) << App.Output << LogsText();
  const uint16_t Port = static_cast<TSftpSide&>(*Left).Port();
  Left->Stop();
  // The port stays taken and refuses every session: on a busy machine
  // another test's server could get it at once and, serving this machine's
  // folders to every local account, let a retry go on.
  std::atomic<bool> Held{true};
  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  A.sin_port = htons(Port);
  const int One = 1;
  ::setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
  ASSERT_EQ(::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A), 0) << "port " << Port;
  ASSERT_EQ(::listen(Fd, 16), 0);
  std::thread Refuser([&] {
    while (Held) {
      const int C = ::accept4(Fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (C >= 0)
        ::close(C);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const int Exit = App.Wait(std::chrono::seconds(240));
  Held = false;
  Refuser.join();
  ::close(Fd);
  EXPECT_NE(Exit, -1) << "the run did not end";
  EXPECT_NE(Exit, ecSuccess) << App.Output << LogsText();
  EXPECT_EQ(Listed(SizesIn(Right->Folder())), "") << App.Output << LogsText();
  EXPECT_EQ(TempFilesLeft(), std::vector<std::string>());
}

} // namespace remote_to_remote_runs
