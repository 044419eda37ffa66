// Whole runs of profiles with an FTP side, made with ADD and run with
// "/RUN=" as a user would, against vsftpd (LIST) and pure-ftpd (MLSD),
// plain and with explicit TLS: every entry of the destination is compared
// with its source by name bytes, size, content and time.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "FtpRunSupport.h"
#include "peers/ProxyServers.h"
#include "StartedApp.h"
#include "TestLabels.h"

namespace {

using namespace ftp_runs;

class FtpRuns : public FtpRunTest, public ::testing::WithParamInterface<TServerCase> {
protected:
  void SetUp() override {
    FtpRunTest::SetUp();
    FProtocol = GetParam().Protocol;
    StartServer(GetParam().Kind, GetParam().Tls);
  }
};

QV_DATABASE_SUITE(FtpRuns);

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
  // vsftpd logs the commands it gets: a file downloaded costs no listing
  // of its folder.
  const std::string CommandLog = Dir + "/server/vsftpd.log";
  const size_t Before = ReadFileText(CommandLog).size();
  const TAppRun Down = RunProfile(Name);
  EXPECT_EQ(Down.Exit, ecSuccess) << Down.Output << LogsText();
  EXPECT_EQ(Differences(Served, FilesBelow(Dir + "/local")), "") << Down.Output << LogsText();
  EXPECT_EQ(Differences(Served, FilesBelow(Remote)), "") << "the source changed";
  if (GetParam().Kind == TFtpServerKind::Vsftpd) {
    const std::string Commands = ReadFileText(CommandLog).substr(Before);
    const auto Count = [&](const std::string& What) { return size_t(CountOf(Commands, What)); };
    // The folders' listings only, far fewer than the files.
    EXPECT_GT(Count("\"RETR "), 10u) << Commands;
    EXPECT_LT(Count("\"LIST"), Count("\"RETR ") / 2) << Commands;
  }
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
  ExpectNoPassword(Made.Output + Down.Output);
}

// A large file arrives whole, and went to the disk as it came: by the end
// of the run it no longer fills the page cache.
TEST_P(FtpRuns, ALargeDownloadArrivesWholeAndWentToTheDiskAsItCame) {
  const time_t T = time(nullptr) - 86400;
  constexpr size_t Size = (40 << 20) + 4321;
  Put(Remote + "/large/file.bin", RandomBytes(Size, 58), T);
  OwnAll(Remote);
  const std::string Name = Unique("ftp large down");
  ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()), FtpSettings("Left"),
                       "/RIGHT=" + Dir + "/local/"})
                .Exit,
            ecSuccess);
  const TAppRun Down = RunProfile(Name);
  EXPECT_EQ(Down.Exit, ecSuccess) << Down.Output << LogsText();
  const std::string Local = Dir + "/local/large/file.bin";
  const double Share = CachedShare(Local, 16 << 20);
  if (Share >= 0) {
    EXPECT_LT(Share, 0.25) << "the first 16 MiB are still in the page cache";
  }
  EXPECT_EQ(Differences(FilesBelow(Remote), FilesBelow(Dir + "/local")), "") << Down.Output;
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

// A first upload asks the server about each file on the control
// connection, never by a listing of its folder: a folder the scan listed
// empty, or the run made, holds nothing the run did not put there, and a
// name just sent is looked up alone. The data connections are then about
// one per file (each with a TLS handshake on the TLS rows, resumed where
// the server insists).
TEST_P(FtpRuns, AFirstUploadListsNoFolderPerFile) {
  const time_t T = time(nullptr) - 86400;
  for (int I = 0; I < 8; ++I) {
    Put(Dir + "/local/made/f" + std::to_string(I) + ".txt", "made " + std::to_string(I), T - I);
    Put(Dir + "/local/held/g" + std::to_string(I) + ".txt", "held " + std::to_string(I), T - I);
  }
  Put(Dir + "/local/top.txt", "top", T);
  // Listed empty by the scan.
  std::filesystem::create_directories(Remote + "/held");
  OwnAll(Remote);
  const std::string Name = Unique("ftp first up");
  const TAppRun Made = Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/",
                                  "/RIGHT=" + Side(Url()), FtpSettings("Right")});
  ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
  const std::string CommandLog = Dir + "/server/vsftpd.log";
  const size_t Before =
      GetParam().Kind == TFtpServerKind::Vsftpd ? ReadFileText(CommandLog).size() : 0;
  const TAppRun Up = RunProfile(Name);
  EXPECT_EQ(Up.Exit, ecSuccess) << Up.Output << LogsText();
  EXPECT_EQ(Differences(FilesBelow(Dir + "/local"), FilesBelow(Remote)), "")
      << Up.Output << LogsText();
  if (GetParam().Kind == TFtpServerKind::Vsftpd) {
    const std::string Commands = ReadFileText(CommandLog).substr(Before);
    const auto Count = [&](const std::string& What) { return size_t(CountOf(Commands, What)); };
    const size_t Stored = Count("\"STOR "), Listed = Count("\"LIST");
    const size_t Data = Count("\"EPSV\"") + Count("\"PASV\"") + Count("\"PORT ") + Count("\"EPRT ");
    // The files and the time-zone probe's.
    EXPECT_GE(Stored, 17u) << Commands;
    // The scan's listings and the time-zone probe's, none per file.
    EXPECT_LE(Listed, 8u) << Commands;
    EXPECT_LE(Data, Stored + Listed) << Commands;
  }
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

TEST_P(FtpRuns, TwoWayAcrossTheServer) {
  // Never a whole minute: a record on a whole minute reads as one taken from
  // a listing without seconds, which tells nothing within its minute, and a
  // deletion beside it is not carried out (a copy comes back instead).
  time_t T = time(nullptr) - 86400;
  if (T % 60 == 0) T -= 7;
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
  EXPECT_FALSE(Local.count("-leading-dash")) << Second.Output << LogsText();
  EXPECT_FALSE(std::filesystem::exists(Remote + "/-leading-dash"));
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
  ExpectNoPassword(Made.Output + First.Output + Second.Output);
}

using FtpProfiles = FtpRunTest;

// A server that cannot be reached is a failed run, never one with nothing
// to do; a mirror from it deletes nothing here.
QV_DATABASE_SUITE(FtpProfiles);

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

// A certificate accepted with /ACCEPTSERVER is named on the console by its
// fingerprint and subject, once: the next run finds it stored.
TEST_F(FtpProfiles, AnAcceptedCertificateIsShownOnce) {
  StartServer(TFtpServerKind::PureFtpd, TFtpServerTls::Explicit, false);
  MakeTree(Dir + "/local", time(nullptr) - 86400, false);
  const std::string Name = Unique("ftp accept");
  ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                       FtpSettings("Right")})
                .Exit,
            ecSuccess);
  const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + Name, "/ACCEPTSERVER"});
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
  EXPECT_TRUE(RegexSearch(R.Output,
                          "Accepting new SSL server certificate and storing its "
                          "SHA-256 fingerprint: ([0-9A-Fa-f]{2}:?){32}, subject: .*CN ?= ?"
                          "localhost"))
      << R.Output;
  const TAppRun Again = RunProfile(Name);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output;
  EXPECT_EQ(Again.Output.find("Accepting new SSL server"), std::string::npos) << Again.Output;
}

// A refused log-in and a certificate nobody trusts fail the run before any
// byte moves; the password shows nowhere.
constexpr const char* SSLServerUnknownText =
    "FEHLER: SSL Server unknown - run again with /ACCEPTSERVER command line parameter";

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
    // The user is told what to do about the certificate.
    if (!C.Trusted) {
      EXPECT_NE(R.Output.find(SSLServerUnknownText), std::string::npos) << R.Output;
      EXPECT_NE(LogsText().find(SSLServerUnknownText), std::string::npos) << LogsText();
      // And the profile's last run says why it did not start.
      EXPECT_NE(ReadFileText(Ini).find(SSLServerUnknownText), std::string::npos)
          << ReadFileText(Ini);
    }
  }
}

// Only a server whose certificate was never accepted ends the run without
// the retries the profile sets: a server that is gone for now is tried again,
// whatever its side's folder is called.
TEST_F(FtpProfiles, OnlyACertificateNeverAcceptedSparesTheRetry_Slow) {
  const struct {
    const char* What;
    TFtpServerTls Tls;
    bool Trusted;
    bool Stopped;
    const char* Folder;
    bool Retried;
  } Cases[] = {
      {"untrusted certificate", TFtpServerTls::Explicit, false, false, "", false},
      {"stopped server", TFtpServerTls::None, true, true, "Server unknown/", true},
  };
  const time_t T = time(nullptr) - 86400;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    Trust.reset();
    if (Server) Server->Stop();
    StartServer(TFtpServerKind::PureFtpd, C.Tls, C.Trusted);
    MakeTree(Dir + "/local", T, false);
    const std::string Name = Unique(std::string("ftp retry ") + C.What);
    ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/",
                         "/RIGHT=" + Side(Url() + C.Folder), FtpSettings("Right"),
                         "RetryFileList=Yes", "MaximumReruns=1", "RetryAfterSeconds=10"})
                  .Exit,
              ecSuccess);
    if (C.Stopped) Server->Stop();
    const TAppRun R = RunProfile(Name);
    EXPECT_EQ(R.Exit, ecSideUnavailable) << R.Output;
    EXPECT_EQ(R.Output.find("warte auf Neuversuch") != std::string::npos, C.Retried) << R.Output;
    EXPECT_EQ(FilesBelow(Remote), (std::map<std::string, std::string>{})) << R.Output;
  }
}

// A server that requires a client certificate: the side's "Cert=" names one
// of the certificate list, which is presented on every connection; one the
// server does not trust, none, or a name the list lacks fails the run, the
// last one saying so.
TEST_F(FtpProfiles, TheClientCertificateOfTheSideIsPresented) {
  ServerRequiresCertificate = true;
  StartServer(TFtpServerKind::Vsftpd, TFtpServerTls::Explicit);
  for (const std::string& File : {Server->ClientCertificate(), Server->OtherClientCertificate()}) {
    const TAppRun Set = Run({"SET", "/INI=" + Ini, "/CERT=" + File});
    ASSERT_EQ(Set.Exit, ecSuccess) << Set.Output;
  }
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/a.txt", "by certificate", T);
  Put(Dir + "/local/sub/b.txt", std::string(70000, 'c'), T - 60);
  struct {
    const char* Cert;
    int Exit;
    const char* Said;
  } const Cases[] = {
      {"", ecSideUnavailable, ""},
      {",Cert=other.pem", ecSideUnavailable, ""},
      // A setting the run cannot carry out.
      {",Cert=unlisted.pem", ecRunFailed, "\"unlisted.pem\" is not in the certificate list"},
      {",Cert=client.pem", ecSuccess, ""}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Cert);
    const std::string Name = Unique(std::string("ftp cert") + C.Cert);
    ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                         FtpSettings("Right") + C.Cert, "RetryFileList=No"})
                  .Exit,
              ecSuccess);
    const TAppRun R = RunProfile(Name);
    EXPECT_EQ(R.Exit, C.Exit) << R.Output << LogsText();
    if (C.Exit == ecSuccess) {
      EXPECT_EQ(Differences(FilesBelow(Dir + "/local"), FilesBelow(Remote)), "") << R.Output;
      EXPECT_NOTHING_TO_DO(RunProfile(Name));
    } else {
      EXPECT_EQ(FilesBelow(Remote), (std::map<std::string, std::string>{})) << R.Output;
    }
    EXPECT_NE(R.Output.find(C.Said), std::string::npos) << R.Output;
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

// A side behind a proxy, as each adapter numbers its kinds: the run
// reaches the server only through it, control and data connections alike,
// mirrors onto it byte for byte, and the proxy's log names the server in
// every connection, never the proxy; the proxy's password shows nowhere.
class FtpProxyProfiles : public FtpRunTest {
protected:
  void MirrorThrough(const std::string& ProxyItem, const std::string& Secret,
                     const std::string& ServerHost, uint16_t ProxyPort,
                     const std::function<std::vector<std::string>()>& Targets) {
    const time_t T = time(nullptr) - 86400;
    MakeTree(Dir + "/local", T, false);
    const std::string Name = Unique("ftp proxy");
    // Settings that hold the proxy's password come from a file of the
    // user's own, as a password must.
    std::string Settings = FtpSettings("Right") + "," + ProxyItem;
    if (!Secret.empty()) {
      const std::string File = Dir + "/proxy-settings";
      WriteFileText(File, Settings.substr(Settings.find('=') + 1) + "\n");
      chmod(File.c_str(), 0600);
      Settings = Settings.substr(0, Settings.find('=') + 1) + "@" + File;
    }
    const TAppRun Made = Add(
        Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()), Settings});
    ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
    const TAppRun R = RunProfile(Name);
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
    EXPECT_EQ(Differences(FilesBelow(Dir + "/local"), FilesBelow(Remote)), "") << R.Output;
    const std::vector<std::string> Asked = Targets();
    ASSERT_GE(Asked.size(), 2u);
    EXPECT_EQ(Asked[0], ServerHost + ":" + std::to_string(Server->Port()));
    for (const std::string& A : Asked) {
      EXPECT_EQ(A.substr(0, A.rfind(':')), ServerHost) << A;
      EXPECT_NE(A.substr(A.rfind(':') + 1), std::to_string(ProxyPort)) << A;
    }
    EXPECT_NOTHING_TO_DO(RunProfile(Name));
    if (!Secret.empty()) {
      EXPECT_EQ(R.Output.find(Secret), std::string::npos) << R.Output;
      EXPECT_EQ(LogsText().find(Secret), std::string::npos) << LogsText();
    }
  }
  // Adapter 1 over explicit TLS through a tunnel with a log-in; the tunnel
  // names the server as Named.
  void ThroughTunnel(TNetProxy::TKind Kind, int Type, TFtpServerKind Peer,
                     const std::string& Named) {
    FProtocol = "FTP2";
    StartServer(Peer, TFtpServerTls::Explicit);
    peers::TTunnelProxy Proxy(Kind, true, Dir + "/proxy");
    std::string Error;
    ASSERT_TRUE(Proxy.Start(Error)) << Error;
    const TNetProxy P = Proxy.For();
    MirrorThrough("\"Proxy=type:" + std::to_string(Type) + ",port:" + std::to_string(P.Port) +
                      "/127.0.0.1," + P.User + ":" + P.Password + "\"",
                  P.Password, Named, P.Port, [&] {
                    EXPECT_TRUE(Proxy.AllLoggedIn()) << Proxy.Log();
                    return Proxy.Targets();
                  });
  }
};

// Adapter 0, proxy type 1: "USER user@host:port" to ftp-proxy.
QV_DATABASE_SUITE(FtpProxyProfiles);

TEST_F(FtpProxyProfiles, TheDefaultAdapterBehindAnFtpProxy) {
  StartServer(TFtpServerKind::PureFtpd, TFtpServerTls::None);
  peers::TFtpProxyServer Gateway(Dir + "/ftp-proxy", Server->Port());
  std::string Error;
  ASSERT_TRUE(Gateway.Start(Error)) << Error;
  MirrorThrough(
      "\"Proxy=type:1,port:" + std::to_string(Gateway.Port()) + "/127.0.0.1,\"", "", Server->Host(),
      Gateway.Port(), [&] {
        EXPECT_NE(Gateway.Log().find("'USER " + Server->User() + "' dest "), std::string::npos)
            << Gateway.Log();
        return Gateway.Destinations();
      });
}

// A proxy kind the adapter lacks is a setting no retry mends: the run
// ends at once, never waiting to try the same refusal again.
TEST_F(FtpProxyProfiles, AKindTheAdapterLacksEndsTheRunAtOnce) {
  StartServer(TFtpServerKind::PureFtpd, TFtpServerTls::None);
  MakeTree(Dir + "/local", time(nullptr) - 86400, false);
  const std::string Name = Unique("ftp proxy kind");
  const TAppRun Made =
      Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                 FtpSettings("Right") + ",\"Proxy=type:9,port:1080/127.0.0.1,\""});
  ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
  const auto Start = std::chrono::steady_clock::now();
  const TAppRun R = RunProfile(Name);
  const auto Took = std::chrono::steady_clock::now() - Start;
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_NE(R.Output.find("proxy type 9"), std::string::npos) << R.Output;
  EXPECT_LT(Took, std::chrono::seconds(10)) << R.Output;
}

// Adapter 1, proxy type 4: SOCKS 5 with a log-in, to dante; type 5: an
// HTTP tunnel with Basic authentication, to tinyproxy. dante names the
// address it reached for the name "localhost", tinyproxy the name.
TEST_F(FtpProxyProfiles, AdapterOneBehindSocks5) {
  ThroughTunnel(TNetProxy::Socks5, 4, TFtpServerKind::Vsftpd, "127.0.0.1");
}

TEST_F(FtpProxyProfiles, AdapterOneBehindAnHttpTunnel) {
  ThroughTunnel(TNetProxy::Http, 5, TFtpServerKind::PureFtpd, "localhost");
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
  ASSERT_FALSE(Args.empty()) << "no FTP example in the manual of " << SourceFolder();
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

// Stopped while a large file arrives, the run leaves the whole file under
// its name or nothing, and no interim file beside it.
TEST_F(FtpProfiles, AStoppedDownloadLeavesTheWholeFileOrNothing_Slow) {
  StartServer(TFtpServerKind::Vsftpd, TFtpServerTls::None);
  const std::string Bytes = RandomBytes(160 << 20, 60);
  Put(Remote + "/large/file.bin", Bytes, time(nullptr) - 86400);
  OwnAll(Remote);
  const std::string Name = Unique("ftp stopped down");
  ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()), FtpSettings("Left"),
                       "/RIGHT=" + Dir + "/local/"})
                .Exit,
            ecSuccess);
  const std::string Folder = Dir + "/local/large";
  TStartedApp App({"/INI=" + Ini, "/RUN=" + Name}, Home, Dir);
  // The copier holds a file in the folder: the download has begun.
  auto Writing = [&] {
    std::error_code Ec;
    const std::string Fds = "/proc/" + std::to_string(App.Pid) + "/fd";
    for (auto It = std::filesystem::directory_iterator(Fds, Ec);
         !Ec && It != std::filesystem::end(It); It.increment(Ec)) {
      std::error_code LinkEc;
      const std::string To = std::filesystem::read_symlink(It->path(), LinkEc).string();
      if (!LinkEc && To.rfind(Folder + "/", 0) == 0) return true;
    }
    return false;
  };
  const bool Began = App.ReadUntil(Writing, std::chrono::seconds(120));
  kill(App.Pid, SIGTERM);
  const int Exit = App.Wait(std::chrono::seconds(300));
  ASSERT_NE(Exit, -1) << "the run did not end: " << App.Output;
  std::vector<std::string> Names;
  std::error_code Ec;
  for (auto It = std::filesystem::directory_iterator(Folder, Ec);
       !Ec && It != std::filesystem::end(It); It.increment(Ec))
    Names.push_back(It->path().filename().string());
  if (Names.empty()) {
    EXPECT_NE(Exit, ecSuccess) << App.Output;
  } else {
    EXPECT_EQ(Names, std::vector<std::string>{"file.bin"}) << App.Output;
    EXPECT_TRUE(ReadFileText(Folder + "/file.bin") == Bytes) << "a part under the name";
  }
  EXPECT_TRUE(Began || Names.size() == 1) << App.Output;
}

// A server that takes the connection and never says a word: a stop while
// the run waits for its greeting ends the run at once, not when the wait
// for the server gives up.
TEST_F(FtpProfiles, AStopWhileTheServerNeverGreetsEndsTheRunAtOnce) {
  for (const char* D : {"local", "logs", "db"})
    std::filesystem::create_directories(Dir + "/" + D);
  ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
  const int L = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(L, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Len = sizeof A;
  ASSERT_EQ(bind(L, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
  ASSERT_EQ(listen(L, 8), 0);
  ASSERT_EQ(getsockname(L, reinterpret_cast<sockaddr*>(&A), &Len), 0);
  std::atomic<int> Accepted{0};
  std::vector<int> Held;
  std::thread Silent([&] {
    for (;;) {
      const int C = accept(L, nullptr, nullptr);
      if (C < 0) return;
      Held.push_back(C);
      ++Accepted;
    }
  });
  struct TEnd {
    int L;
    std::thread& T;
    std::vector<int>& Held;
    ~TEnd() {
      shutdown(L, SHUT_RDWR);
      close(L);
      T.join();
      for (const int C : Held)
        close(C);
    }
  } End{L, Silent, Held};
  WriteFileText(Dir + "/local/a.txt", "a");
  const std::string Name = Unique("ftp silent");
  const TAppRun Made = Add(
      Name,
      {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/",
       "/RIGHT=" + Side("ftp://user:pw@127.0.0.1:" + std::to_string(ntohs(A.sin_port)) + "/data/"),
       FtpSettings("Right")});
  ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
  TStartedApp App({"/INI=" + Ini, "/RUN=" + Name}, Home, Dir);
  const bool Connected =
      App.ReadUntil([&] { return Accepted.load() > 0; }, std::chrono::seconds(60));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto Stopped = std::chrono::steady_clock::now();
  kill(App.Pid, SIGTERM);
  const int Exit = App.Wait(std::chrono::seconds(120));
  const auto Took = std::chrono::steady_clock::now() - Stopped;
  ASSERT_TRUE(Connected) << App.Output;
  ASSERT_NE(Exit, -1) << "the run did not end: " << App.Output;
  EXPECT_NE(Exit, ecSuccess) << App.Output;
  EXPECT_LT(Took, std::chrono::seconds(15)) << App.Output;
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

// Compared by content, two files of one size and time whose bytes differ
// are different: the mirror carries the source's bytes, either way, and
// leaves the files that are equal alone.
TEST_F(FtpProfiles, ContentComparisonFindsEqualSizedAndTimedFilesThatDiffer) {
  StartServer(TFtpServerKind::Vsftpd, TFtpServerTls::None);
  const time_t T = (time(nullptr) - 86400) / 60 * 60;
  const struct {
    const char* What;
    bool Up;
  } Ways[] = {{"to the server", true}, {"from the server", false}};
  for (const auto& W : Ways) {
    SCOPED_TRACE(W.What);
    const std::string Here = Dir + "/local/" + (W.Up ? "up" : "down");
    const std::string There = Remote + "/" + (W.Up ? "up" : "down");
    const std::string& From = W.Up ? Here : There;
    const std::string& To = W.Up ? There : Here;
    Put(From + "/differs.txt", "source bytes", T);
    Put(To + "/differs.txt", "other  bytes", T);
    Put(From + "/sub/same.bin", RandomBytes(70000, 4), T - 60);
    Put(To + "/sub/same.bin", ReadFileText(From + "/sub/same.bin"), T - 60);
    OwnAll(Remote);
    const std::string Name = Unique(std::string("ftp by content ") + W.What);
    const std::string ServerSide = Side(Url() + (W.Up ? "up/" : "down/"));
    const TAppRun Made =
        Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + (W.Up ? Here + "/" : ServerSide),
                   "/RIGHT=" + (W.Up ? ServerSide : Here + "/"),
                   FtpSettings(W.Up ? "Right" : "Left"), "BinComp"});
    ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
    const TAppRun First = RunProfile(Name);
    EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
    EXPECT_EQ(ReadFileText(To + "/differs.txt"), "source bytes") << First.Output << LogsText();
    EXPECT_NE(First.Output.find("Summary: 1 files copied, 0 deleted"), std::string::npos)
        << First.Output << LogsText();
    EXPECT_NOTHING_TO_DO(RunProfile(Name));
  }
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
