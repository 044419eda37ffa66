// Whole runs of profiles with an FTP side, made with ADD and run with
// "/RUN=" as a user would, against vsftpd (LIST) and pure-ftpd (MLSD),
// plain and with explicit TLS: every entry of the destination is compared
// with its source by name bytes, size, content and time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "peers/FtpServers.h"

namespace {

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
void PrintTo(const TServerCase& C, std::ostream* O) {
  *O << C.Name;
}

// Names users have: blanks, a leading dash, quotes, "$", "*", "#", "%" and
// UTF-8, in a folder whose name has a blank.
const char* const OddNames[] = {"plain.txt", "two words.txt", "-leading-dash",
                                "quo\"te'd", "$HOME and $1",  "star*name",
                                "#hash",     "100%.txt",      "Grüße 日本.txt"};

// A file's size, whole seconds of its time and content; a folder as "dir".
std::map<std::string, std::string> FilesBelow(const std::string& Root) {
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

// The lines where two listings differ; empty when they are equal.
std::string Differences(const std::map<std::string, std::string>& Want,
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

// A program run against a server of the test's own.
class FtpRunTest : public ProgramOnFoldersTest {
protected:
  void StartServer(TFtpServerKind Kind, TFtpServerTls Tls, bool TrustIt = true,
                   const std::string& Password = std::string()) {
    for (const char* D : {"local", "logs", "db", "server"})
      std::filesystem::create_directories(Dir + "/" + D);
    // The configuration holds the sides' passwords: only its owner reads it.
    ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
    Server = std::make_unique<TFtpServer>(Kind, Tls, Dir + "/server");
    if (!Password.empty()) Server->SetPassword(Password);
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
  static void Put(const std::string& Path, const std::string& Bytes, time_t T) {
    std::filesystem::create_directories(std::filesystem::path(Path).parent_path());
    ASSERT_TRUE(WriteFileText(Path, Bytes)) << Path;
    const timespec Times[2] = {{T, 0}, {T, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), Times, 0), 0) << Path;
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
  // A side whose URL holds a password, as a user gives it: in a file only
  // its owner may read ("@file").
  std::string Side(const std::string& Url) {
    const std::string F = Dir + "/side" + std::to_string(++FSides);
    EXPECT_TRUE(WriteFileText(F, Url + "\n"));
    EXPECT_EQ(chmod(F.c_str(), 0600), 0);
    return "@" + F;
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
  std::unique_ptr<TTrustedCa> Trust;
  std::string Remote;
  bool FSecure = false;
  TFtpServerTls FTls = TFtpServerTls::None;
  std::string FProtocol = "FTP1";
  int FSides = 0;
};

class FtpRuns : public FtpRunTest, public ::testing::WithParamInterface<TServerCase> {
protected:
  void SetUp() override {
    FtpRunTest::SetUp();
    FProtocol = GetParam().Protocol;
    StartServer(GetParam().Kind, GetParam().Tls);
  }
};

// A second run of a profile whose sides agree has nothing to do.
#define EXPECT_NOTHING_TO_DO(Run)                                                                  \
  do {                                                                                             \
    const TAppRun R_ = (Run);                                                                      \
    EXPECT_EQ(R_.Exit, ecSuccess) << R_.Output;                                                    \
    EXPECT_NE(R_.Output.find("Summary: 0 files copied, 0 deleted"), std::string::npos)             \
        << R_.Output << LogsText();                                                                \
  } while (0)

TEST_P(FtpRuns, ExactMirrorFromLocalToTheServer) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T, false);
  // Not in the source: the mirror deletes it.
  Put(Remote + "/stray/old.txt", "stray", T);
  OwnAll(Remote);
  const std::string Name = Unique("ftp up");
  const TAppRun Made = Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/",
                                  "/RIGHT=" + Side(Url()), FtpSettings("Right")});
  ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
  const TAppRun Up = RunProfile(Name);
  EXPECT_EQ(Up.Exit, ecSuccess) << Up.Output << LogsText();
  EXPECT_EQ(Differences(FilesBelow(Dir + "/local"), FilesBelow(Remote)), "")
      << Up.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Name));

  // A change, a new file and a deletion arrive; nothing else is touched.
  Put(Dir + "/local/sub dir/#hash", "changed, and longer", T + 3600);
  Put(Dir + "/local/sub dir/new file", "new", T + 60);
  std::filesystem::remove(Dir + "/local/two words.txt");
  const TAppRun Changes = RunProfile(Name);
  EXPECT_EQ(Changes.Exit, ecSuccess) << Changes.Output << LogsText();
  EXPECT_EQ(Differences(FilesBelow(Dir + "/local"), FilesBelow(Remote)), "")
      << Changes.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
  ExpectNoPassword(Made.Output + Up.Output + Changes.Output);
}

TEST_P(FtpRuns, ExactMirrorFromTheServerToLocal) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Remote, T, true);
  Put(Dir + "/local/stray.txt", "not on the server", T);
  const std::string Name = Unique("ftp down");
  const TAppRun Made = Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()), FtpSettings("Left"),
                                  "/RIGHT=" + Dir + "/local/"});
  ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
  const auto Served = FilesBelow(Remote);
  const TAppRun Down = RunProfile(Name);
  EXPECT_EQ(Down.Exit, ecSuccess) << Down.Output << LogsText();
  EXPECT_EQ(Differences(Served, FilesBelow(Dir + "/local")), "") << Down.Output << LogsText();
  EXPECT_EQ(Differences(Served, FilesBelow(Remote)), "") << "the source changed";
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
  ExpectNoPassword(Made.Output + Down.Output);
}

TEST_P(FtpRuns, TwoWayAcrossTheServer) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T, false);
  Put(Remote + "/from server/only here.txt", "server's", T - 120);
  Put(Remote + "/server file", "server's too", T - 240);
  OwnAll(Remote);
  const std::string Name = Unique("ftp both");
  const TAppRun Made =
      Add(Name, {"/MODE=RAVELMARK", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                 FtpSettings("Right"), "L2R", "R2L", "UAReplNwr"});
  ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
  const TAppRun First = RunProfile(Name);
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  EXPECT_EQ(Differences(FilesBelow(Dir + "/local"), FilesBelow(Remote)), "")
      << First.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/local/from server/only here.txt"), "server's");

  // Changes on both sides, each carried to the other one.
  Put(Dir + "/local/plain.txt", "edited here", T + 3600);
  Put(Remote + "/sub dir/star*name", "edited there, longer", T + 7200);
  Put(Remote + "/from server/another", "new there", T + 60);
  OwnAll(Remote);
  std::filesystem::remove(Remote + "/server file");
  std::filesystem::remove(Dir + "/local/-leading-dash");
  const TAppRun Second = RunProfile(Name);
  EXPECT_EQ(Second.Exit, ecSuccess) << Second.Output << LogsText();
  const auto Local = FilesBelow(Dir + "/local");
  EXPECT_EQ(Differences(Local, FilesBelow(Remote)), "") << Second.Output << LogsText();
  EXPECT_EQ(ReadFileText(Remote + "/plain.txt"), "edited here");
  EXPECT_EQ(ReadFileText(Dir + "/local/sub dir/star*name"), "edited there, longer");
  EXPECT_EQ(ReadFileText(Dir + "/local/from server/another"), "new there");
  EXPECT_FALSE(Local.count("server file"));
  EXPECT_FALSE(Local.count("-leading-dash"));
  EXPECT_FALSE(std::filesystem::exists(Remote + "/-leading-dash"));
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
  ExpectNoPassword(Made.Output + First.Output + Second.Output);
}

using FtpProfiles = FtpRunTest;

// A server that cannot be reached is a failed run, never one with nothing
// to do; a mirror from it deletes nothing here.
TEST_F(FtpProfiles, AStoppedServerFailsTheRunAndNothingIsDeleted) {
  StartServer(TFtpServerKind::PureFtpd, TFtpServerTls::None);
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T, false);
  const std::string Up = Unique("ftp gone up"), Down = Unique("ftp gone down");
  // One of them tries again after the shortest wait, the other gives up at once.
  ASSERT_EQ(Add(Up, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                     "/RetryAfterSeconds=10"})
                .Exit,
            ecSuccess);
  ASSERT_EQ(Add(Down, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()), "/RIGHT=" + Dir + "/local/",
                       "RetryFileList=No"})
                .Exit,
            ecSuccess);
  const auto Before = FilesBelow(Dir + "/local");
  Server->Stop();
  for (const std::string& Name : {Up, Down}) {
    SCOPED_TRACE(Name);
    const TAppRun R = RunProfile(Name);
    EXPECT_EQ(R.Exit, ecSideUnavailable) << R.Output;
    EXPECT_EQ(R.Output.find(" 0 errors"), std::string::npos) << R.Output;
    EXPECT_EQ(Differences(Before, FilesBelow(Dir + "/local")), "") << R.Output << LogsText();
    ExpectNoPassword(R.Output);
  }
}

// A refused log-in and a certificate nobody trusts fail the run before any
// byte moves; the password shows nowhere.
TEST_F(FtpProfiles, ARefusedLogInOrAnUntrustedCertificateFailsTheRun) {
  struct Case {
    const char* Name;
    TFtpServerTls Tls;
    bool Trusted;
    bool WrongPassword;
  } Cases[] = {
      {"wrong password", TFtpServerTls::None, true, true},
      {"untrusted certificate", TFtpServerTls::Explicit, false, false},
  };
  const time_t T = time(nullptr) - 86400;
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Trust.reset();
    if (Server) Server->Stop();
    StartServer(TFtpServerKind::PureFtpd, C.Tls, C.Trusted);
    MakeTree(Dir + "/local", T, false);
    std::string U = Url();
    if (C.WrongPassword) {
      const size_t At = U.find(Server->Password());
      U.replace(At, Server->Password().size(), "Wrong-Pw-d41c");
    }
    const std::string Name = Unique(std::string("ftp ") + C.Name);
    ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(U),
                         FtpSettings("Right"), "RetryFileList=No"})
                  .Exit,
              ecSuccess);
    const TAppRun R = RunProfile(Name);
    EXPECT_EQ(R.Exit, ecSideUnavailable) << R.Output;
    EXPECT_EQ(R.Output.find(" 0 errors"), std::string::npos) << R.Output;
    EXPECT_EQ(FilesBelow(Remote), (std::map<std::string, std::string>{})) << R.Output;
    ExpectNoPassword(R.Output);
    EXPECT_EQ(R.Output.find("Wrong-Pw-d41c"), std::string::npos) << R.Output;
    EXPECT_EQ(LogsText().find("Wrong-Pw-d41c"), std::string::npos) << LogsText();
  }
}

// A log-in written with the program's separator and marker may hold what
// the older "user:password@" form cannot: "/", ":", "@" and blanks.
TEST_F(FtpProfiles, APasswordWithSlashesColonsAndAtSigns) {
  const std::string Pw = "p/a:s@s w%rd/x";
  StartServer(TFtpServerKind::PureFtpd, TFtpServerTls::None, true, Pw);
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T, false);
  const std::string U = "ftp://" + Server->User() + "+.}#:${-" + Pw + "{.:CRED:.}" +
                        Server->Host() + ":" + std::to_string(Server->Port()) + "/data/";
  const std::string Name = Unique("ftp odd password");
  const TAppRun Made =
      Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=-"}, U + "\n");
  ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
  const TAppRun Up = RunProfile(Name);
  EXPECT_EQ(Up.Exit, ecSuccess) << Up.Output << LogsText();
  EXPECT_EQ(Differences(FilesBelow(Dir + "/local"), FilesBelow(Remote)), "")
      << Up.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
  ExpectNoPassword(Made.Output + Up.Output);
  for (const char* Part : {"s w%rd", "p/a:s"})
    EXPECT_EQ((Up.Output + LogsText()).find(Part), std::string::npos) << Part;
}

// The README's FTP example as a user runs it, with its side file pointing at
// a server of the test's own.
TEST_F(FtpProfiles, TheReadmeExampleMirrorsOntoTheServer) {
  StartServer(TFtpServerKind::PureFtpd, TFtpServerTls::Explicit);
  const std::string Name = Unique("Offsite");
  std::vector<std::string> Args;
  for (std::string W : ReadmeCommandWords("build/QuorvantaCL ADD /NEWNAME=Offsite ")) {
    if (W.size() > 1 && W.front() == '"' && W.back() == '"') W = W.substr(1, W.size() - 2);
    if (W == "/NEWNAME=Offsite") W = "/NEWNAME=" + Name;
    if (W == "/INI=q.ini") W = "/INI=" + Ini;
    if (const size_t P = W.find("$HOME/"); P != std::string::npos) W.replace(P, 6, Home + "/");
    Args.push_back(W);
  }
  ASSERT_FALSE(Args.empty()) << "no FTP example in " << SourceFolder() << "/README.md";
  ASSERT_TRUE(WriteFileText(Home + "/.qv-ftp-side", Url() + "\n"));
  ASSERT_EQ(chmod((Home + "/.qv-ftp-side").c_str(), 0600), 0);
  MakeTree(Home + "/Documents", time(nullptr) - 86400, false);
  const TAppRun Made = Run(Args);
  ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
  const TAppRun Up = RunProfile(Name);
  EXPECT_EQ(Up.Exit, ecSuccess) << Up.Output << LogsText();
  EXPECT_EQ(Differences(FilesBelow(Home + "/Documents"), FilesBelow(Remote)), "") << Up.Output;
  ExpectNoPassword(Made.Output + Up.Output);
}

// The program run as an unprivileged user (uid 65534), its configuration,
// folders and logs that user's: a mirror from the server and back arrives
// as it does for root.
TEST_F(FtpProfiles, AsAnUnprivilegedUserAMirrorFromTheServerArrives) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  StartServer(TFtpServerKind::PureFtpd, TFtpServerTls::Explicit);
  const time_t T = time(nullptr) - 86400;
  MakeTree(Remote, T, true);
  const std::string Name = Unique("ftp as nobody");
  ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()), FtpSettings("Left"),
                       "/RIGHT=" + Dir + "/local/"})
                .Exit,
            ecSuccess);
  for (const std::string& P : {Dir, Home, Dir + "/local", Dir + "/logs", Dir + "/db", Ini,
                               Dir + "/server", Server->CaFile()})
    ASSERT_EQ(chown(P.c_str(), 65534, 65534), 0) << P;
  const std::vector<std::string> A{"--reuid=65534",        "--regid=65534", "--clear-groups",
                                   ProgramUnderTestPath(), "/INI=" + Ini,   "/RUN=" + Name};
  const TAppRun Down = RunProgram("/usr/bin/setpriv", A, Home, Dir);
  EXPECT_EQ(Down.Exit, ecSuccess) << Down.Output << LogsText();
  const auto Served = FilesBelow(Remote);
  EXPECT_EQ(Differences(Served, FilesBelow(Dir + "/local")), "") << Down.Output << LogsText();
  struct stat St {};
  ASSERT_EQ(stat((Dir + "/local/plain.txt").c_str(), &St), 0);
  EXPECT_EQ(St.st_uid, 65534u);
  const TAppRun Again = RunProgram("/usr/bin/setpriv", A, Home, Dir);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output;
  EXPECT_NE(Again.Output.find("Summary: 0 files copied, 0 deleted"), std::string::npos)
      << Again.Output;
  ExpectNoPassword(Down.Output + Again.Output);
}

// A password on the command line is in every user's process list: a side
// whose URL holds one is refused there, by name and without the password,
// and nothing is saved.
TEST_F(FtpProfiles, APasswordOnTheCommandLineIsRefused) {
  StartServer(TFtpServerKind::PureFtpd, TFtpServerTls::None);
  const std::string Name = Unique("ftp clear password");
  const TAppRun Made =
      Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Url()});
  EXPECT_EQ(Made.Exit, ecBadSwitch) << Made.Output;
  EXPECT_NE(Made.Output.find("Parameter /RIGHT=*****: the log-in of RightPath holds a password"),
            std::string::npos)
      << Made.Output;
  EXPECT_NE(Made.Output.find("nothing saved"), std::string::npos) << Made.Output;
  ExpectNoPassword(Made.Output);
  EXPECT_EQ(ReadFileText(Ini).find(Name), std::string::npos);
  // A user without a password is no secret.
  const std::string Anonymous =
      "ftp://anonymous@" + Server->Host() + ":" + std::to_string(Server->Port()) + "/data/";
  EXPECT_EQ(
      Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Anonymous}).Exit,
      ecSuccess);
}

// The stored password is scrambled, not encrypted: a configuration that
// others may read gets none.
TEST_F(FtpProfiles, AConfigurationOthersMayReadGetsNoPassword) {
  StartServer(TFtpServerKind::PureFtpd, TFtpServerTls::None);
  ASSERT_EQ(chmod(Ini.c_str(), 0644), 0);
  const std::string Name = Unique("ftp open config");
  const TAppRun Made =
      Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url())});
  EXPECT_EQ(Made.Exit, ecBadSwitch) << Made.Output;
  EXPECT_NE(Made.Output.find("would hold the password of a side's log-in, and others may read it "
                             "(mode 0644): chmod 600 " +
                             Ini + "; nothing saved."),
            std::string::npos)
      << Made.Output;
  EXPECT_EQ(ReadFileText(Ini).find(Name), std::string::npos);
  ExpectNoPassword(Made.Output);
  ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
  EXPECT_EQ(
      Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url())}).Exit,
      ecSuccess);
  struct stat St {};
  ASSERT_EQ(stat(Ini.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 077, 0u);
}

const TServerCase Servers[] = {
    {"Vsftpd", TFtpServerKind::Vsftpd, TFtpServerTls::None},
    {"PureFtpd", TFtpServerKind::PureFtpd, TFtpServerTls::None},
    {"VsftpdTls", TFtpServerKind::Vsftpd, TFtpServerTls::Explicit},
    {"PureFtpdTls", TFtpServerKind::PureFtpd, TFtpServerTls::Explicit},
    {"VsftpdImplicitTls", TFtpServerKind::Vsftpd, TFtpServerTls::Implicit},
    // Protocol number 1, the second FTP adapter.
    {"VsftpdAdapter1", TFtpServerKind::Vsftpd, TFtpServerTls::None, "FTP2"},
    {"PureFtpdAdapter1", TFtpServerKind::PureFtpd, TFtpServerTls::None, "FTP2"},
    {"VsftpdTlsAdapter1", TFtpServerKind::Vsftpd, TFtpServerTls::Explicit, "FTP2"},
};
INSTANTIATE_TEST_SUITE_P(Servers, FtpRuns, ::testing::ValuesIn(Servers),
                         [](const ::testing::TestParamInfo<TServerCase>& I) {
                           return std::string(I.param.Name);
                         });

} // namespace
