// Profiles with an FTP side over a server of the test's own, made with ADD
// and run with "/RUN=", and what their runs leave on both sides.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "StartedApp.h"
#include "peers/FtpServers.h"
#include "peers/HttpRelay.h"
#include "peers/SshServers.h"

namespace ftp_runs {

// A second run of a profile whose sides agree has nothing to do.
#define EXPECT_NOTHING_TO_DO(Run)                                                                  \
  do {                                                                                             \
    const TAppRun R_ = (Run);                                                                      \
    EXPECT_EQ(R_.Exit, ecSuccess) << R_.Output;                                                    \
    EXPECT_NE(R_.Output.find("Summary: 0 files copied, 0 deleted"), std::string::npos)             \
        << R_.Output << LogsText();                                                                \
  } while (0)

using peers::TFtpServer;
using peers::TFtpServerKind;
using peers::TFtpServerTls;

struct TServerCase {
  const char* Name;
  TFtpServerKind Kind;
  TFtpServerTls Tls;
  // The protocol's name in the side's settings, which picks the adapter.
  const char* Protocol = "FTP1";
};
inline void PrintTo(const TServerCase& C, std::ostream* O) {
  *O << C.Name;
}

// Names users have: blanks, a leading dash, quotes, "$", "*", "#", "%" and
// UTF-8, in a folder whose name has a blank.
inline const char* const OddNames[] = {"plain.txt", "two words.txt", "-leading-dash",
                                       "quo\"te'd", "$HOME and $1",  "star*name",
                                       "#hash",     "100%.txt",      "Grüße 日本.txt"};

// A file's size, whole seconds of its time and content; a folder as "dir".
inline std::map<std::string, std::string> FilesBelow(const std::string& Root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> M;
  std::error_code Ec;
  for (auto It = fs::recursive_directory_iterator(Root, Ec); !Ec && It != fs::end(It);
       It.increment(Ec)) {
    const std::string Rel = fs::relative(It->path(), Root).string();
    struct stat St {};
    if (lstat(It->path().c_str(), &St) != 0) {
      M[Rel] = "gone";
    } else if (S_ISDIR(St.st_mode)) {
      M[Rel] = "dir";
    } else {
      M[Rel] = std::to_string(St.st_size) + " " + std::to_string(St.st_mtim.tv_sec) + " " +
               ReadFileText(It->path().string());
    }
  }
  return M;
}

// Each file's size and bytes, by its path below Root.
inline std::map<std::string, std::string> ContentsBelow(const std::string& Root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> M;
  std::error_code Ec;
  for (auto It = fs::recursive_directory_iterator(Root, Ec); !Ec && It != fs::end(It);
       It.increment(Ec))
    if (It->is_regular_file())
      M[fs::relative(It->path(), Root).string()] =
          std::to_string(It->file_size()) + " " + ReadFileText(It->path().string());
  return M;
}

// The lines where two listings differ; empty when they are equal.
inline std::string Differences(const std::map<std::string, std::string>& Want,
                               const std::map<std::string, std::string>& Got) {
  std::string D;
  for (const auto& [Name, What] : Want) {
    const auto It = Got.find(Name);
    if (It == Got.end())
      D += "missing: " + Name + "\n";
    else if (It->second != What)
      D += "differs: " + Name + ": want " + What.substr(0, 40) + ", got " +
           It->second.substr(0, 40) + "\n";
  }
  for (const auto& [Name, What] : Got)
    if (!Want.count(Name)) D += "extra: " + Name + "\n";
  return D;
}

inline constexpr int64_t MiB = 1048576;

// N bytes no compressor shrinks, the same for the same Seed: eight at a
// time, as a Mersenne twister's call per word costs most of a large file's
// making in the unoptimised tests.
inline std::string LargeBlock(size_t N, uint64_t Seed) {
  std::vector<uint64_t> Words((N + 7) / 8);
  uint64_t X = Seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint64_t& W : Words) {
    X += 0x9E3779B97F4A7C15ull;
    uint64_t Z = X;
    Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ull;
    Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBull;
    W = Z ^ (Z >> 31);
  }
  std::string S;
  S.assign(reinterpret_cast<const char*>(Words.data()), N);
  return S;
}

// A file of Size bytes that repeat for Seed, written block by block (its
// first 4 MiB are LargeBlock(4 MiB, Seed)).
inline void PutLarge(const std::string& Path, int64_t Size, uint64_t Seed, time_t T) {
  std::filesystem::create_directories(std::filesystem::path(Path).parent_path());
  std::ofstream F(Path, std::ios::binary | std::ios::trunc);
  for (int64_t Done = 0; Done < Size; Done += 4 * MiB) {
    const std::string Block = LargeBlock(size_t(std::min<int64_t>(4 * MiB, Size - Done)),
                                         Seed + uint64_t(Done / (4 * MiB)));
    F.write(Block.data(), std::streamsize(Block.size()));
  }
  F.close();
  ASSERT_TRUE(F) << Path;
  const timespec Times[2] = {{T, 0}, {T, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), Times, 0), 0) << Path;
}

// The bytes of the files, one after the other, are those of Whole.
inline bool SameBytes(const std::string& Whole, const std::vector<std::string>& Pieces) {
  std::ifstream W(Whole, std::ios::binary);
  std::vector<char> A(MiB), B(MiB);
  for (const std::string& P : Pieces) {
    std::ifstream F(P, std::ios::binary);
    if (!F) return false;
    for (;;) {
      F.read(B.data(), std::streamsize(B.size()));
      const std::streamsize N = F.gcount();
      if (N == 0) break;
      W.read(A.data(), N);
      if (W.gcount() != N || std::memcmp(A.data(), B.data(), size_t(N)) != 0) return false;
    }
  }
  return W.peek() == std::char_traits<char>::eof();
}

// Name and size of each file of a folder.
inline std::map<std::string, int64_t> SizesIn(const std::string& Folder) {
  std::map<std::string, int64_t> M;
  std::error_code Ec;
  for (auto It = std::filesystem::directory_iterator(Folder, Ec);
       !Ec && It != std::filesystem::end(It); It.increment(Ec)) {
    struct stat St {};
    if (lstat(It->path().c_str(), &St) == 0 && S_ISREG(St.st_mode))
      M[It->path().filename().string()] = int64_t(St.st_size);
  }
  return M;
}

inline std::string Listed(const std::map<std::string, int64_t>& M) {
  std::string S;
  for (const auto& [Name, Size] : M)
    S += Name + " " + std::to_string(Size) + "\n";
  return S;
}

// The program trusts the run's CA the way a user points it at one: through
// the standard SSL_CERT_FILE of its environment.
class TTrustedCa {
public:
  explicit TTrustedCa(const std::string& File) {
    if (File.empty()) return;
    Set = true;
    setenv("SSL_CERT_FILE", File.c_str(), 1);
  }
  ~TTrustedCa() {
    if (Set) unsetenv("SSL_CERT_FILE");
  }
  TTrustedCa(const TTrustedCa&) = delete;
  TTrustedCa& operator=(const TTrustedCa&) = delete;

private:
  bool Set = false;
};

// A program run against a server of the test's own: what every kind of
// server's runs share.
class RemoteRunTest : public ProgramOnFoldersTest {
protected:
  static void Put(const std::string& Path, const std::string& Bytes, time_t T, long Ns = 0) {
    std::filesystem::create_directories(std::filesystem::path(Path).parent_path());
    ASSERT_TRUE(WriteFileText(Path, Bytes)) << Path;
    const timespec Times[2] = {{T, Ns}, {T, Ns}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), Times, 0), 0) << Path;
  }
  // A side whose URL holds a password, as a user gives it: in a file only
  // its owner may read ("@file").
  std::string Side(const std::string& Url) {
    const std::string F = Dir + "/side" + std::to_string(++FSides);
    EXPECT_TRUE(WriteFileText(F, Url + "\n"));
    EXPECT_EQ(chmod(F.c_str(), 0600), 0);
    return "@" + F;
  }
  // Gives everything below Dir but the folders Kept (the servers') to uid
  // 65534, for runs as that user.
  void GiveToNobodyAllBut(std::initializer_list<const char*> Kept) {
    std::vector<std::string> Own{Dir};
    std::error_code Ec;
    for (const auto& E : std::filesystem::directory_iterator(Dir, Ec)) {
      const std::string Name = E.path().filename().string();
      if (std::find_if(Kept.begin(), Kept.end(), [&](const char* K) { return Name == K; }) !=
          Kept.end())
        continue;
      Own.push_back(E.path().string());
      if (E.is_directory() && !E.is_symlink())
        for (const auto& In : std::filesystem::recursive_directory_iterator(E.path(), Ec))
          Own.push_back(In.path().string());
    }
    for (const std::string& P : Own)
      ASSERT_EQ(lchown(P.c_str(), 65534, 65534), 0) << P;
  }
  // Runs the profile Name, whose listings Relay fails with a server error:
  // the run gives up within its retries, fails as a side that cannot be
  // read does, and deletes nothing.
  void ExpectListingFaultsEndTheRun(const std::string& Name, const peers::THttpRelay& Relay) {
    const auto Start = std::chrono::steady_clock::now();
    const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + Name});
    const auto Took = std::chrono::steady_clock::now() - Start;
    EXPECT_LT(Took, std::chrono::seconds(40)) << R.Output;
    EXPECT_EQ(R.Exit, ecSideUnavailable) << R.Output << LogsText();
    EXPECT_GT(Relay.Faults(), 0);
    EXPECT_EQ(Relay.Count("DELETE"), 0);
  }
  // The README's example that makes its profile Profile (here Name) with
  // ADD and runs it a first time over a user's documents, its side file
  // Home/SideFile holding Url as a user keeps it (only its owner may read
  // it). The ADD must succeed; Made and Up are the two runs.
  void RunReadmeExample(const std::string& Profile, const std::string& Name,
                        const std::string& SideFile, const std::string& Url, TAppRun& Made,
                        TAppRun& Up) {
    const std::vector<std::string> AddArgs = ReadmeCommandArgs(
        "build/QuorvantaCL ADD /NEWNAME=" + Profile + " ", Profile, Name, Ini, Home);
    const std::vector<std::string> First =
        ReadmeCommandArgs("build/QuorvantaCL /RUN=" + Profile + " ", Profile, Name, Ini, Home);
    ASSERT_FALSE(AddArgs.empty() || First.empty())
        << "no example of the profile " << Profile << " in the manual";
    ASSERT_TRUE(WriteFileText(Home + "/" + SideFile, Url + "\n"));
    ASSERT_EQ(chmod((Home + "/" + SideFile).c_str(), 0600), 0);
    const time_t T = time(nullptr) - 86400;
    Put(Home + "/Documents/letter.txt", "first text\n", T);
    Put(Home + "/Documents/sub dir/plan.odt", RandomBytes(70000, 3), T - 60);
    Made = Run(AddArgs);
    ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
    Up = Run(First);
    EXPECT_EQ(Up.Exit, ecSuccess) << Up.Output << LogsText();
  }
  // A name below "data/" of a remote side that no folder here can hold,
  // and why.
  struct TOddName {
    const char* Name;
    const char* Why;
  };
  // Runs the profile Name down from a remote side that holds ok.txt,
  // sub/fine.txt and the names Odd into Dir/back: the run copies the two
  // files, names each odd one it passes over on the console and in the
  // log, counts it as a file not copied and fails; Here are then the names
  // below Dir/back, one a line.
  void ExpectOddNamesPassedOver(const std::string& Name, const std::vector<TOddName>& Odd,
                                const std::string& Here) {
    const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + Name});
    const std::string Log = LogsText();
    EXPECT_EQ(R.Exit, ecRunFailed) << R.Output << Log;
    EXPECT_EQ(ReadFileText(Dir + "/back/ok.txt"), "ok") << R.Output;
    EXPECT_EQ(ReadFileText(Dir + "/back/sub/fine.txt"), "fine") << R.Output;
    for (const TOddName& O : Odd) {
      SCOPED_TRACE(O.Name);
      const std::string Says = std::string("no folder here can hold the name (") + O.Why + ")";
      EXPECT_NE(R.Output.find("Error: data/" + std::string(O.Name) + ": passed over, " + Says),
                std::string::npos)
          << R.Output;
      EXPECT_NE(Log.find("Passed over, " + Says + ": data/" + O.Name), std::string::npos) << Log;
    }
    EXPECT_NE(R.Output.find("Summary: 2 files copied, 0 deleted, 0.0 kB copied, " +
                            std::to_string(Odd.size()) + " errors"),
              std::string::npos)
        << R.Output;
    // Nothing else came here: no file took a name the side did not have.
    std::string Names;
    for (const auto& [File, What] : FilesBelow(Dir + "/back"))
      Names += File + "\n";
    EXPECT_EQ(Names, Here) << R.Output;
  }
  // Runs are unattended: deletions need the user's leave.
  TAppRun Add(const std::string& Name, std::vector<std::string> Settings,
              const std::string& Input = std::string()) {
    std::vector<std::string> Args{"ADD",
                                  "/NEWNAME=" + Name,
                                  "/INI=" + Ini,
                                  "UADel",
                                  "/UADelPerc=100",
                                  "RecycleDel=No",
                                  "/DeletedFileAction=scaDeletePermanently"};
    Args.insert(Args.end(), Settings.begin(), Settings.end());
    return Run(Args, Input);
  }
  // Runs the profile and kills the program once it has written Bytes to a
  // file or a file of Folder holds them; answers the files of Folder once
  // they stand still.
  std::map<std::string, int64_t> KilledAt(const std::string& Name, int64_t Bytes,
                                          const std::string& Folder) {
    return KilledWhen(
        Name,
        [&](pid_t Pid) {
          int64_t Reached = WrittenBy(Pid);
          for (const auto& [File, Size] : SizesIn(Folder))
            Reached = std::max(Reached, Size);
          return Reached >= Bytes;
        },
        Folder);
  }
  // The same once Ready (asked every 20 ms with the program's pid) says so;
  // More: further arguments of the run.
  std::map<std::string, int64_t> KilledWhen(const std::string& Name,
                                            const std::function<bool(pid_t)>& Ready,
                                            const std::string& Folder,
                                            const std::vector<std::string>& More = {}) {
    {
      std::vector<std::string> Args{"/INI=" + Ini, "/RUN=" + Name};
      Args.insert(Args.end(), More.begin(), More.end());
      TStartedApp App(Args, Home, Dir);
      bool Reached = false;
      const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (std::chrono::steady_clock::now() < End && !Reached) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Reached = Ready(App.Pid);
      }
      EXPECT_TRUE(Reached) << App.Output << LogsText();
      EXPECT_EQ(kill(App.Pid, SIGKILL), 0);
      EXPECT_NE(App.Wait(std::chrono::seconds(30)), -1);
    }
    // The server's session may still write what reached it.
    std::map<std::string, int64_t> Left;
    for (int Look = 0; Look < 100; ++Look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const auto Now = SizesIn(Folder);
      if (Now == Left) break;
      Left = Now;
    }
    return Left;
  }
  // What a transfer of Total bytes killed in its middle left (Left): one
  // work file, not under the final name Final, with part of the bytes.
  static void ExpectOneWorkFile(const std::map<std::string, int64_t>& Left,
                                const std::string& Final, int64_t Total, std::string& Work,
                                int64_t& Size) {
    ASSERT_EQ(Left.size(), 1u) << Listed(Left);
    Work = Left.begin()->first;
    Size = Left.begin()->second;
    EXPECT_NE(Work, Final) << "a partial file under the final name";
    ASSERT_GT(Size, 0);
    ASSERT_LT(Size, Total) << "the transfer ended before it was killed";
  }
  // The bytes a process has written to files so far (an interim without a
  // name is seen only here).
  static int64_t WrittenBy(pid_t Pid) {
    std::ifstream Io("/proc/" + std::to_string(Pid) + "/io");
    std::string Key;
    int64_t Value = 0;
    while (Io >> Key >> Value)
      if (Key == "wchar:") return Value;
    return 0;
  }
  // The test's folders, its configuration and the trees Trees (with all
  // below them) given to uid and gid 65534, for RunAsNobody.
  void GiveToNobody(const std::vector<std::string>& Trees) {
    for (const std::string& P : {Dir, Home, Dir + "/logs", Dir + "/db", Ini})
      ASSERT_EQ(chown(P.c_str(), 65534, 65534), 0) << P;
    for (const std::string& T : Trees) {
      ASSERT_EQ(chown(T.c_str(), 65534, 65534), 0) << T;
      for (const auto& E : std::filesystem::recursive_directory_iterator(T))
        ASSERT_EQ(lchown(E.path().c_str(), 65534, 65534), 0) << E.path();
    }
  }
  // Runs the profile Name as uid and gid 65534.
  TAppRun RunAsNobody(const std::string& Name) {
    return RunProgram("/usr/bin/setpriv",
                      {"--reuid=65534", "--regid=65534", "--clear-groups", ProgramUnderTestPath(),
                       "/INI=" + Ini, "/RUN=" + Name},
                      Home, Dir);
  }
  int FSides = 0;
};

// A program run against an FTP server of the test's own.
class FtpRunTest : public RemoteRunTest {
protected:
  void StartServer(TFtpServerKind Kind, TFtpServerTls Tls, bool TrustIt = true,
                   const std::string& Password = std::string()) {
    for (const char* D : {"local", "logs", "db", "server"})
      std::filesystem::create_directories(Dir + "/" + D);
    // The configuration holds the sides' passwords: only its owner reads it.
    ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
    Server = std::make_unique<TFtpServer>(Kind, Tls, Dir + "/server");
    if (!Password.empty()) Server->SetPassword(Password);
    if (!ServerTimeZone.empty()) Server->UseLocalTime(ServerTimeZone);
    if (ServerRefusesTimes) Server->RefuseSettingTimes();
    if (ServerRequiresCertificate) Server->RequireClientCertificate();
    if (ServerQuotaMb > 0) Server->LimitQuotaMb(ServerQuotaMb);
    if (ServerListsRecursively) Server->AllowRecursiveListing();
    if (ServerConnectionsPerClient > 0)
      Server->LimitConnectionsPerClient(ServerConnectionsPerClient);
    for (const std::string& A : ServerEnvironment)
      Server->AddEnvironment(A);
    FSecure = Tls != TFtpServerTls::None;
    FTls = Tls;
    if (FSecure) Server->SignWithTestCa();
    std::string Error;
    ASSERT_TRUE(Server->Start(Error)) << Error;
    Remote = Server->LocalWork() + "/data";
    std::filesystem::create_directories(Remote);
    Server->Own(Remote);
    Trust = std::make_unique<TTrustedCa>(FSecure && TrustIt ? Server->CaFile() : std::string());
  }
  void TearDown() override {
    Trust.reset();
    if (Server) Server->Stop();
  }
  bool Secure() const { return FSecure; }
  // The server's folder "data" with the log-in in the URL; the certificate
  // names localhost.
  std::string Url() const {
    const std::string Work = Server->WorkFolder() == "/" ? "" : Server->WorkFolder();
    return "ftp://" + Server->User() + ":" + Server->Password() + "@" +
           (Secure() ? std::string("localhost") : Server->Host()) + ":" +
           std::to_string(Server->Port()) + Work + "/data/";
  }
  // The side's FTP settings as the setting table takes them.
  std::string FtpSettings(const char* Side) const {
    return std::string("/") + Side + "FTPSettings=" + FProtocol + ":Passive=Y" +
           (FTls == TFtpServerTls::Explicit   ? ",TLS=expl-TLS/cmd:TLS"
            : FTls == TFtpServerTls::Implicit ? ",TLS=impl-TLS"
                                              : "");
  }
  // Files with odd names, one of them empty and one of a few blocks, in the
  // folder At and a subfolder of it.
  void MakeTree(const std::string& At, time_t T, bool Served) {
    int N = 0;
    for (const char* Name : OddNames) {
      ++N;
      Put(At + "/" + Name, std::string(Name) + " " + std::to_string(N), T - 60 * N);
      Put(At + "/sub dir/" + Name, "in sub " + std::string(Name), T - 7 * N);
    }
    Put(At + "/empty", "", T - 3600);
    // Listed without its time of day by LIST servers.
    Put(At + "/sub dir/last year", "old", T - 86400 * 400);
    Put(At + "/sub dir/deeper/big.bin", RandomBytes(300000, 5), T - 86400 * 3);
    if (Served) OwnAll(At);
  }
  // Everything below the server's folder becomes its user's.
  void OwnAll(const std::string& At) {
    Server->Own(At);
    std::error_code Ec;
    for (const auto& E : std::filesystem::recursive_directory_iterator(At, Ec))
      Server->Own(E.path().string());
  }
  TAppRun RunProfile(const std::string& Name) { return Run({"/INI=" + Ini, "/RUN=" + Name}); }
  // Where the password might show: the console, the logs and the
  // configuration file as the user reads it.
  void ExpectNoPassword(const std::string& Output) {
    const std::string Pw = Server->Password();
    EXPECT_EQ(Output.find(Pw), std::string::npos) << Output;
    EXPECT_EQ(LogsText().find(Pw), std::string::npos) << LogsText();
    EXPECT_EQ(ReadFileText(Ini).find(Pw), std::string::npos);
  }

  std::unique_ptr<TFtpServer> Server;
  // Set before StartServer: the server lists and sets times in this zone.
  std::string ServerTimeZone;
  // Set before StartServer (vsftpd): the server refuses to set times.
  bool ServerRefusesTimes = false;
  // Set before StartServer (vsftpd, TLS): the server wants a client
  // certificate signed by the run's CA.
  bool ServerRequiresCertificate = false;
  // Set before StartServer (pure-ftpd): the user's quota in megabytes.
  int ServerQuotaMb = 0;
  // Set before StartServer (vsftpd): the server answers "LIST -R".
  bool ServerListsRecursively = false;
  // Set before StartServer (vsftpd): the connections it takes from this
  // client at once.
  int ServerConnectionsPerClient = 0;
  // Set before StartServer: added to the server's environment.
  std::vector<std::string> ServerEnvironment;
  std::unique_ptr<TTrustedCa> Trust;
  std::string Remote;
  bool FSecure = false;
  TFtpServerTls FTls = TFtpServerTls::None;
  std::string FProtocol = "FTP1";
};

// A run whose side Remote is a folder of vsftpd ("FTP"), of sshd ("SFTP",
// or "SCP" for its shell side), of this machine ("local") or of the tests'
// protocol plug-in "LocalDir" ("ext"), set in Kind before SetUp.
class ServedSideRunTest : public FtpRunTest {
protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    FtpRunTest::SetUp();
    if (Ssh()) {
      for (const char* D : {"local", "logs", "db", "server"})
        fs::create_directories(Dir + "/" + D);
      ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
      // The server's account reaches its data folder through the test's.
      ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
      SshServer = std::make_unique<peers::TSshServer>(Dir + "/server");
      SshServer->WantPasswordAccount();
      std::string Error;
      ASSERT_TRUE(SshServer->Start(Error)) << Error;
      Remote = SshServer->Data() + "/data";
      fs::create_directories(Remote);
      OwnPath(Remote);
    } else if (Kind == "local" || Kind == "ext") {
      for (const char* D : {"local", "logs", "db"})
        fs::create_directories(Dir + "/" + D);
      ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
      Remote = Dir + "/served";
      fs::create_directories(Remote);
    } else {
      StartServer(TFtpServerKind::Vsftpd, TFtpServerTls::None);
    }
  }
  void TearDown() override {
    if (SshServer) SshServer->Stop();
    FtpRunTest::TearDown();
  }
  std::string SideUrl() const {
    if (Kind == "local") return Remote + "/";
    if (Kind == "ext") return "ext://tester:Pw-4sekret9@LocalDir" + Remote + "/";
    if (Kind == "FTP") return Url();
    return "sftp://" + SshServer->PasswordUser() + ":" + SshServer->Password() +
           "@127.0.0.1:" + std::to_string(SshServer->Port()) + Remote + "/";
  }
  // The served side's settings when it is the side "Left" or "Right".
  std::string SideSettings(const char* Side) const {
    if (Kind == "local") return std::string();
    if (Kind == "ext") return std::string("/") + Side + "FTPSettings=Ext:ExtProt=LocalDir";
    return Ssh() ? std::string("/") + Side + "FTPSettings=" + Kind + ":Flags=UTF8"
                 : FtpSettings(Side);
  }
  void OwnPath(const std::string& P) {
    if (Ssh())
      SshServer->Own(P);
    else if (Kind == "FTP")
      Server->Own(P);
  }
  void OwnTree(const std::string& At) {
    OwnPath(At);
    for (const auto& E : std::filesystem::recursive_directory_iterator(At))
      OwnPath(E.path().string());
  }
  // The run's arguments; an SFTP side's key is taken as the user would.
  std::vector<std::string> RunArgs(const std::string& Name) const {
    std::vector<std::string> A{"/INI=" + Ini, "/RUN=" + Name};
    if (Ssh()) A.push_back("/ACCEPTSERVER");
    return A;
  }
  TAppRun RunSide(const std::string& Name) { return Run(RunArgs(Name)); }
  bool Ssh() const { return Kind == "SFTP" || Kind == "SCP"; }

  std::string Kind = "FTP";
  std::unique_ptr<peers::TSshServer> SshServer;
};

// The same with the kind of side as the test's parameter.
class ServedSideParamTest : public ServedSideRunTest,
                            public ::testing::WithParamInterface<std::string> {
protected:
  void SetUp() override {
    Kind = GetParam();
    ServedSideRunTest::SetUp();
  }
};

} // namespace ftp_runs
