// Whole runs that bring a changed file down from a server (vsftpd, sshd)
// with the program's remote service ("/REMOTESERVICE") beside the server's
// folder: the service's slice checksums of the server's file tell which
// slices of the local copy differ, and only those are read from the server
// (the server's own log counts the bytes it sent). The local copy takes the
// new file's place only with the service's whole checksum of the server's
// file; a forged answer is never used, and a kill leaves the old file whole.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "FtpRunSupport.h"
#include "QVFolderTraverse.h"
#include "QVMD5Utils.h"
#include "RemoteChecksumService.h"
#include "StartedApp.h"
#include "SyncRemoteService.h"
#include "peers/SshServers.h"

namespace rc_download {

using namespace ftp_runs;
using peers::TSshServer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string DlSecret = "secret of the download side 91c2";
constexpr int64_t Slice = 200000;
constexpr int64_t Size = 16 * MiB;
// Slices of the file in the service's answers.
constexpr int64_t Slices = (Size + Slice - 1) / Slice;

enum class TKind { Ftp, Sftp };
struct TDownServer {
  const char* Name;
  TKind Kind;
};
void PrintTo(const TDownServer& C, std::ostream* O) {
  *O << C.Name;
}

// Overwrites Count bytes of the file at Offset and gives it the time T.
void Change(const std::string& Path, int64_t Offset, int64_t Count, uint64_t Seed, time_t T) {
  {
    std::fstream F(Path, std::ios::in | std::ios::out | std::ios::binary);
    F.seekp(Offset);
    const std::string Bytes = RandomBytes(size_t(Count), Seed);
    F.write(Bytes.data(), std::streamsize(Bytes.size()));
  }
  const timespec Times[2] = {{T, 0}, {T, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), Times, 0), 0) << Path;
}

bool IsRequest(const std::string& N) {
  return N.rfind("Quorvanta.checksumrequest", 0) == 0 && N.size() > 4 &&
         N.compare(N.size() - 4, 4, ".$$$") == 0;
}

class RemoteChecksumRunsDownload : public RemoteRunTest,
                                   public ::testing::WithParamInterface<TDownServer> {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    for (const char* D : {"local", "logs", "db", "server"})
      fs::create_directories(Dir + "/" + D);
    ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
    std::string Error;
    if (GetParam().Kind == TKind::Ftp) {
      Ftp = std::make_unique<TFtpServer>(TFtpServerKind::Vsftpd, TFtpServerTls::None,
                                         Dir + "/server");
      ASSERT_TRUE(Ftp->Start(Error)) << Error;
      Remote = Ftp->LocalWork() + "/data";
    } else {
      ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
      Ssh = std::make_unique<TSshServer>(Dir + "/server");
      Ssh->WantPasswordAccount();
      Ssh->LogSftp();
      ASSERT_TRUE(Ssh->Start(Error)) << Error;
      Remote = Ssh->Data() + "/data";
    }
    fs::create_directories(Remote);
    Own(Remote);
    SecretFile = Dir + "/secret";
    ASSERT_TRUE(WriteFileText(SecretFile, DlSecret + "\n"));
    ASSERT_EQ(chmod(SecretFile.c_str(), 0600), 0);
  }
  void TearDown() override {
    StopService();
    if (Ftp) Ftp->Stop();
    if (Ssh) Ssh->Stop();
  }
  void Own(const std::string& P) const { Ftp ? Ftp->Own(P) : Ssh->Own(P); }
  std::string Url() const {
    if (Ftp) {
      const std::string Work = Ftp->WorkFolder() == "/" ? "" : Ftp->WorkFolder();
      return "ftp://" + Ftp->User() + ":" + Ftp->Password() + "@" + Ftp->Host() + ":" +
             std::to_string(Ftp->Port()) + Work + "/data/";
    }
    return "sftp://" + Ssh->PasswordUser() + ":" + Ssh->Password() +
           "@127.0.0.1:" + std::to_string(Ssh->Port()) + Remote + "/";
  }
  // The program's service over the server's folder.
  void StartService() { Service.Start(Dir + "/service", Remote, DlSecret); }
  void StopService() { Service.Stop(); }
  // A profile that brings the server's changes down to the local folder,
  // updating files partially with the service's checksums; its first run
  // (nothing to do) accepts the server's key.
  std::string AddDownload(const char* Title) {
    const std::string Name = Unique(Title);
    const TAppRun Made =
        Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                   std::string("/RightFTPSettings=") + (Ftp ? "FTP1:Passive=Y" : "SFTP:Flags=UTF8"),
                   "L2R=No", "R2L=Yes", "PartialFileUpdating=Yes", "UseRemoteMD5Service=Yes",
                   "/RemoteServiceSecret=@" + SecretFile});
    EXPECT_EQ(Made.Exit, ecSuccess) << Made.Output;
    EXPECT_NOTHING_TO_DO(RunProfile(Name));
    return Name;
  }
  TAppRun RunProfile(const std::string& Name) {
    std::vector<std::string> Args{"/INI=" + Ini, "/RUN=" + Name};
    if (Ssh) Args.push_back("/ACCEPTSERVER");
    return Run(Args);
  }
  // The same file of Size bytes on both sides, with the time T.
  void PutBoth(uint64_t Seed, time_t T) {
    PutLarge(Local(), Size, Seed, T);
    PutLarge(Remote + "/big.bin", Size, Seed, T);
    Own(Remote + "/big.bin");
  }
  std::string Local() const { return Dir + "/local/big.bin"; }
  std::string ServerLog() const {
    return Ftp ? ReadFileText(Dir + "/server/vsftpd.log") : Ssh->SftpLog();
  }
  // The bytes the server sent of big.bin since its log read Before.
  int64_t Sent(const std::string& Before) const {
    const std::string Log = ServerLog().substr(Before.size());
    const std::regex Line(Ftp ? "(OK|FAIL) DOWNLOAD: [^,]*, \"[^\"]*/big\\.bin\", ([0-9]+) bytes"
                              : "close \"[^\"]*/big\\.bin\" bytes read ([0-9]+)()");
    int64_t Bytes = 0;
    for (auto It = std::sregex_iterator(Log.begin(), Log.end(), Line); It != std::sregex_iterator();
         ++It)
      Bytes += std::stoll((*It)[Ftp ? 2 : 1].str());
    return Bytes;
  }
  // The block answer a forger leaves for big.bin: the digests of the file
  // Of, signed with Key (none: no authentication) for the request it saw.
  void Forge(const std::string& Of, const std::string& Key, const std::string& Request) {
    ForgeBlockAnswer(Remote + "/big.bin", Of, Key, Request, u"big.bin", Slice);
    for (const char* X : {".QuorvantaMD5", ".QuorvantaMD5.qvauth"})
      if (fs::exists(Remote + "/big.bin" + X)) Own(Remote + "/big.bin" + X);
  }
  // A service in this process that answers the requests on the server as
  // Answer says (true: as the program's service does; false: not at all,
  // the request stays), until the object goes.
  struct THelper {
    THelper(RemoteChecksumRunsDownload& T,
            std::function<bool(const std::string& Request, bool Whole)> Answer)
        : Thread([this, &T, Answer] {
            tQVWindowsFolderTraverse Trav;
            TRemoteServiceSettings S;
            S.CommunicationFolder = UTF8Decode(T.Dir + "/comm");
            S.AllowedRoots = {UTF8Decode(T.Remote)};
            S.Secret = DlSecret;
            TQVRemoteService Service(S, Trav);
            while (!Stop) {
              std::error_code Ec;
              for (const auto& E : fs::directory_iterator(T.Remote, Ec)) {
                const std::string N = E.path().filename().string();
                if (!IsRequest(N)) continue;
                const bool Whole =
                    ReadFileText(E.path().string()).find("WHOLE FILE") != std::string::npos;
                if (Whole) WholeAsked = true;
                if (!Answer(N, Whole)) continue;
                Service.ProcessChecksumRequest(UTF8Decode(T.Remote), UTF8Decode(E.path().string()));
                for (const char* X : {".QuorvantaMD5", ".QuorvantaMD5.qvauth", ".QuorvantaMD5w",
                                      ".QuorvantaMD5w.qvauth"})
                  if (fs::exists(T.Remote + "/big.bin" + X)) T.Own(T.Remote + "/big.bin" + X);
              }
              std::this_thread::sleep_for(20ms);
            }
          }) {
      fs::create_directories(T.Dir + "/comm");
    }
    ~THelper() {
      Stop = true;
      Thread.join();
    }
    std::atomic<bool> Stop{false}, WholeAsked{false};
    std::thread Thread;
  };

  std::unique_ptr<TFtpServer> Ftp;
  std::unique_ptr<TSshServer> Ssh;
  std::string Remote, SecretFile;
  TRemoteChecksumService Service;
};

INSTANTIATE_TEST_SUITE_P(Servers, RemoteChecksumRunsDownload,
                         ::testing::Values(TDownServer{"vsftpd", TKind::Ftp},
                                           TDownServer{"sshd", TKind::Sftp}),
                         [](const auto& I) { return std::string(I.param.Name); });

// One slice of the server's file changed, and the file grew by half a
// slice: the server sends that slice and the new end, nothing else, and the
// local copy ends byte for byte as the server's file.
TEST_P(RemoteChecksumRunsDownload, OnlyTheChangedSlicesComeDown) {
  const time_t T = time(nullptr) - 86400;
  PutBoth(61, T);
  const std::string Name = AddDownload("rc down");
  Change(Remote + "/big.bin", 5 * Slice + 300, 1000, 62, T + 100);
  {
    std::ofstream F(Remote + "/big.bin", std::ios::binary | std::ios::app);
    const std::string More = RandomBytes(size_t(Slice / 2), 63);
    F.write(More.data(), std::streamsize(More.size()));
  }
  Change(Remote + "/big.bin", 0, 0, 0, T + 100);
  StartService();
  const std::string Before = ServerLog();
  const TAppRun R = RunProfile(Name);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_TRUE(SameBytes(Remote + "/big.bin", {Local()}));
  const int64_t NewSize = Size + Slice / 2;
  // The changed slice, the old last one (now longer) and the new end.
  const int64_t Wanted = Slice + (NewSize - (Slices - 1) * Slice);
  if (Ssh)
    EXPECT_EQ(Sent(Before), Wanted) << ServerLog().substr(Before.size());
  else
    // A transfer the client ends early: the server may have sent what its
    // buffers held on the way.
    EXPECT_LT(Sent(Before), Size / 2) << ServerLog().substr(Before.size());
  EXPECT_GE(Sent(Before), Wanted) << ServerLog().substr(Before.size());
  // Slices 5, 83 (longer now) and 84 (new) of 85.
  EXPECT_NE(LogsText().find("3 slices written, " + std::to_string(Slices - 2) + " skipped"),
            std::string::npos)
      << LogsText();
  struct stat St {};
  ASSERT_EQ(stat(Local().c_str(), &St), 0);
  EXPECT_EQ(St.st_mtime, T + 100);
  // Nothing of the exchange stays on either side.
  EXPECT_EQ(Listed(SizesIn(Remote)), "big.bin " + std::to_string(NewSize) + "\n");
  EXPECT_EQ(Listed(SizesIn(Dir + "/local")), "big.bin " + std::to_string(NewSize) + "\n");
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
  EXPECT_EQ(LogsText().find(DlSecret), std::string::npos);
}

// Block answers the run must not trust: one without an authentication
// (not used at all), and one that authenticates but describes the local
// file rather than the server's (every slice looks unchanged, so nothing
// comes down, and the update does not have the server's whole checksum).
// Either way the file comes down whole and ends as the server's.
TEST_P(RemoteChecksumRunsDownload, AnAnswerNotToTrustMakesAWholeDownload) {
  const struct {
    const char* Name;
    std::string Key;
    const char* Logged;
  } Cases[] = {{"no authentication", "", "Checksum answer of the remote service not used"},
               {"the local file's digests", DlSecret, "did not check whole"}};
  const time_t T = time(nullptr) - 86400;
  PutBoth(71, T);
  const std::string Name = AddDownload("rc down forged");
  int Round = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    ++Round;
    Change(Remote + "/big.bin", 3 * Slice, 5000, 72 + uint64_t(Round), T + 100 * Round);
    const std::string Key = C.Key;
    THelper Helper(*this, [&](const std::string& Request, bool Whole) {
      if (Whole) return true;
      fs::remove(Remote + "/" + Request);
      Forge(Local(), Key, Request);
      return false;
    });
    const std::string Before = ServerLog();
    const TAppRun R = RunProfile(Name);
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
    EXPECT_TRUE(SameBytes(Remote + "/big.bin", {Local()}));
    EXPECT_EQ(Sent(Before), Size) << ServerLog().substr(Before.size());
    EXPECT_NE(LogsText().find(C.Logged), std::string::npos) << LogsText();
    EXPECT_EQ(Listed(SizesIn(Dir + "/local")), "big.bin " + std::to_string(Size) + "\n");
  }
}

// A kill -9 once every changed slice is in the local working copy, while
// the run waits for the whole checksum that proves it: the old file stands
// whole under its name, and the next run completes without what the killed
// one left.
TEST_P(RemoteChecksumRunsDownload, AKillBeforeTheUpdateIsProvenLeavesTheOldFile_Slow) {
  const time_t T = time(nullptr) - 86400;
  PutBoth(81, T);
  const std::string Old = ReadFileText(Local());
  const std::string Name = AddDownload("rc down killed");
  for (int64_t At = 0; At < Size; At += 8 * Slice)
    Change(Remote + "/big.bin", At + 17, 100, 82 + uint64_t(At), T + 100);
  {
    THelper Helper(*this, [](const std::string&, bool Whole) { return !Whole; });
    KilledWhen(
        Name, [&](pid_t) { return Helper.WholeAsked.load(); }, Dir + "/local",
        Ssh ? std::vector<std::string>{"/ACCEPTSERVER"} : std::vector<std::string>{});
  }
  EXPECT_EQ(ReadFileText(Local()) == Old, true) << "the file under its name is not the old one";
  for (const auto& E : fs::directory_iterator(Remote))
    if (IsRequest(E.path().filename().string())) fs::remove(E.path());
  StartService();
  const TAppRun R = RunProfile(Name);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_TRUE(SameBytes(Remote + "/big.bin", {Local()}));
  EXPECT_EQ(Listed(SizesIn(Dir + "/local")), "big.bin " + std::to_string(Size) + "\n");
  EXPECT_EQ(Listed(SizesIn(Remote)), "big.bin " + std::to_string(Size) + "\n");
}

} // namespace rc_download
