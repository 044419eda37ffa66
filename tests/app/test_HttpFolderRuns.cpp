// Whole runs of profiles whose source is a web server's folder (protocol
// 7), made with ADD and run with "/RUN=": the served tree arrives byte for
// byte, and pages whose links lead elsewhere leave nothing outside the
// destination.
#include <gtest/gtest.h>

#include "FtpRunSupport.h"
#include "peers/WebServers.h"

namespace {

using namespace ftp_runs;
using peers::TWebServer;
using peers::TWebServerKind;

class HttpFolderRunTest : public RemoteRunTest {
protected:
  void StartServer(TWebServerKind Kind, bool IndexFiles = false, bool Tls = false) {
    for (const char* D : {"local", "logs", "db", "server"})
      std::filesystem::create_directories(Dir + "/" + D);
    Server = std::make_unique<TWebServer>(Kind, Dir + "/server");
    if (IndexFiles) Server->ServeIndexFiles();
    if (Tls) {
      Server->UseTls();
      Server->SignWithTestCa();
    }
    std::string Error;
    ASSERT_TRUE(Server->Start(Error)) << Error;
    Remote = Server->LocalData() + "/tree";
    std::filesystem::create_directories(Remote);
  }
  void TearDown() override {
    Trust.reset();
    if (Server) Server->Stop();
  }
  // The certificate names localhost.
  std::string BaseUrl() const {
    return Server->Tls() ? Server->BaseUrlByName() : Server->BaseUrl();
  }
  void OwnAll() {
    std::error_code Ec;
    Server->Own(Server->LocalData());
    for (const auto& E : std::filesystem::recursive_directory_iterator(Server->LocalData(), Ec))
      Server->Own(E.path().string());
  }
  std::string Made(const std::string& Name, const std::string& Folder = "/tree/") {
    const TAppRun M = Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + BaseUrl() + Folder,
                                 "/LeftFTPSettings=HTTP:", "/RIGHT=" + Dir + "/local/"});
    EXPECT_EQ(M.Exit, ecSuccess) << M.Output;
    return Name;
  }
  TAppRun RunProfile(const std::string& Name) { return Run({"/INI=" + Ini, "/RUN=" + Name}); }
  std::unique_ptr<TWebServer> Server;
  std::unique_ptr<TTrustedCa> Trust;
  std::string Remote;
};

struct TWebCase {
  TWebServerKind Kind;
  bool Tls;
};

class HttpFolderRuns : public HttpFolderRunTest, public ::testing::WithParamInterface<TWebCase> {
protected:
  void SetUp() override {
    HttpFolderRunTest::SetUp();
    StartServer(GetParam().Kind, false, GetParam().Tls);
    if (GetParam().Tls) Trust = std::make_unique<TTrustedCa>(Server->CaFile());
  }
};

TEST_P(HttpFolderRuns, AThreeLevelTreeIsMirroredByteForByteAndASecondRunHasNothingToDo) {
  const time_t T = time(nullptr) - 86400;
  int N = 0;
  for (const std::string& Name :
       {std::string(OddNames[0]), std::string(OddNames[1]), std::string(OddNames[3]),
        std::string(OddNames[6]), std::string(OddNames[7]), std::string(OddNames[8]),
        peers::kWebOddName}) {
    ++N;
    Put(Remote + "/" + Name, Name + " " + std::to_string(N), T - 60 * N);
    Put(Remote + "/sub dir/" + Name, "in sub " + Name, T - 7 * N);
    Put(Remote + "/sub dir/level 3 & more/" + Name, "deep " + Name, T - 11 * N);
  }
  Put(Remote + "/empty", "", T - 3600);
  Put(Remote + "/sub dir/level 3 & more/big.bin", RandomBytes(300000, 5), T - 86400);
  OwnAll();
  // Not on the server: the mirror deletes it.
  Put(Dir + "/local/stray.txt", "stray", T);
  const std::string Name = Made(Unique("web down"));
  const auto Served = FilesBelow(Remote);
  const TAppRun Down = RunProfile(Name);
  EXPECT_EQ(Down.Exit, ecSuccess) << Down.Output << LogsText();
  EXPECT_EQ(Differences(Served, FilesBelow(Dir + "/local")), "") << Down.Output << LogsText();
  EXPECT_EQ(Differences(Served, FilesBelow(Remote)), "") << "the source changed";
  EXPECT_NOTHING_TO_DO(RunProfile(Name));

  // A changed file arrives again. lighttpd answers from what it learnt of
  // a file within the last second or two.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Put(Remote + "/sub dir/" + std::string(OddNames[1]), "changed, and longer", T + 60);
  OwnAll();
  const TAppRun Again = RunProfile(Name);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Differences(FilesBelow(Remote), FilesBelow(Dir + "/local")), "")
      << Again.Output << LogsText();
}

INSTANTIATE_TEST_SUITE_P(Servers, HttpFolderRuns,
                         ::testing::Values(TWebCase{TWebServerKind::Lighttpd, false},
                                           TWebCase{TWebServerKind::Apache, false},
                                           TWebCase{TWebServerKind::Lighttpd, true}),
                         [](const ::testing::TestParamInfo<TWebCase>& I) {
                           return std::string(I.param.Kind == TWebServerKind::Lighttpd ? "Lighttpd"
                                                                                       : "Apache") +
                                  (I.param.Tls ? "Https" : "Http");
                         });

class HttpFolderHostile : public HttpFolderRunTest {};

// Pages of a hostile server: links above the base, to other hosts and
// ports, encoded and entity-written ".." steps. Only the folder's own files
// arrive; nothing is written outside the destination.
TEST_F(HttpFolderHostile, LinksThatLeadElsewhereLeaveNothingOutsideTheDestination) {
  StartServer(TWebServerKind::Lighttpd, true);
  TWebServer Other(TWebServerKind::Lighttpd, Dir + "/other");
  std::filesystem::create_directories(Dir + "/other");
  std::string Error;
  ASSERT_TRUE(Other.Start(Error)) << Error;
  const time_t T = time(nullptr) - 86400;
  Put(Server->LocalData() + "/outside.txt", "above the base", T);
  Put(Server->LocalData() + "/tree2/sibling.txt", "a sibling of the base", T);
  Put(Other.LocalData() + "/elsewhere.txt", "another server", T);
  Put(Remote + "/good.txt", "good", T);
  Put(Remote + "/sub/inner.txt", "inner", T);
  const std::string Here = Server->BaseUrl(), There = Other.BaseUrl();
  Put(Remote + "/index.html",
      "<html><title>Index of /tree/</title><body>\n"
      "<a href=\"../outside.txt\">1</a> <a href=\"/outside.txt\">2</a>\n"
      "<a href=\"../tree2/sibling.txt\">3</a> <a href=\"sub/../../outside.txt\">4</a>\n"
      "<a href=\"%2E%2E/outside.txt\">5</a> <a href=\"&#46;&#46;/outside.txt\">6</a>\n"
      "<a href=\"..%2Foutside.txt\">7</a> <a href=\"" +
          There + "/elsewhere.txt\">8</a> <a href=\"//127.0.0.1:" + std::to_string(Other.Port()) +
          "/elsewhere.txt\">9</a>\n"
          "<a href=\"" +
          Here +
          "/outside.txt\">10</a> <img src=\"/../../../etc/passwd\">\n"
          "<a href=\"mailto:x@example.org\">11</a> <a href=\"good.txt\">good</a>\n"
          "<a href=\"" +
          Here +
          "/tree/sub/\">sub</a> <a href=\"gone.txt\">gone</a>\n"
          "<a href='sub/inner.txt'>deep</a> &lt;a href=&quot;../x&quot;&gt;\n",
      T);
  OwnAll();
  const std::string Name = Made(Unique("web hostile"));
  const TAppRun R = RunProfile(Name);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(Differences({{"good.txt", "4 " + std::to_string(T) + " good"},
                         {"sub", "dir"},
                         {"sub/inner.txt", "5 " + std::to_string(T) + " inner"}},
                        FilesBelow(Dir + "/local")),
            "")
      << R.Output << LogsText();
  // Nowhere else below the test's folder did any of those bytes land.
  std::error_code Ec;
  for (const auto& E : std::filesystem::recursive_directory_iterator(Dir, Ec)) {
    const std::string P = E.path().string();
    if (P.rfind(Server->LocalData(), 0) == 0 || P.rfind(Other.LocalData(), 0) == 0) continue;
    const std::string F = E.path().filename().string();
    EXPECT_TRUE(F != "outside.txt" && F != "sibling.txt" && F != "elsewhere.txt" && F != "passwd")
        << P;
  }
}

// A page larger than any folder's index fails its folder's listing: the run
// fails and the destination keeps what it had there.
TEST_F(HttpFolderHostile, AHugePageFailsTheRunAndNothingIsDeleted) {
  StartServer(TWebServerKind::Lighttpd, true);
  const time_t T = time(nullptr) - 86400;
  Put(Remote + "/good.txt", "good", T);
  std::string Huge = "<html><body>";
  while (Huge.size() < 17u * 1024 * 1024)
    Huge += "<a href=\"x.txt\">x</a>\n";
  Put(Remote + "/huge/index.html", Huge, T);
  OwnAll();
  Put(Dir + "/local/huge/keep.txt", "kept", T);
  const std::string Name = Made(Unique("web huge"));
  const TAppRun R = RunProfile(Name);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_NE((R.Output + LogsText()).find("page is too large"), std::string::npos)
      << R.Output << LogsText();
  EXPECT_TRUE(std::filesystem::exists(Dir + "/local/huge/keep.txt")) << R.Output << LogsText();
}

// A side that cannot be read fails the run, and the destination keeps
// what it had: a missing base folder, an untrusted certificate, a stopped
// server.
TEST_F(HttpFolderHostile, ASideThatCannotBeReadFailsTheRunAndNothingIsDeleted_Slow) {
  StartServer(TWebServerKind::Lighttpd, false, true);
  const time_t T = time(nullptr) - 86400;
  Put(Remote + "/good.txt", "good", T);
  OwnAll();
  Put(Dir + "/local/keep.txt", "kept", T);
  const std::string Missing = Made(Unique("web missing"), "/nothere/");
  const std::string Untrusted = Made(Unique("web untrusted"));
  for (const std::string& Name : {Missing, Untrusted}) {
    if (Name == Missing) Trust = std::make_unique<TTrustedCa>(Server->CaFile());
    const TAppRun R = RunProfile(Name);
    EXPECT_NE(R.Exit, ecSuccess) << Name << R.Output << LogsText();
    EXPECT_TRUE(std::filesystem::exists(Dir + "/local/keep.txt")) << Name << R.Output;
    EXPECT_FALSE(std::filesystem::exists(Dir + "/local/good.txt")) << Name << R.Output;
    Trust.reset();
  }
  Trust = std::make_unique<TTrustedCa>(Server->CaFile());
  Server->Stop();
  const TAppRun Stopped = RunProfile(Untrusted);
  EXPECT_NE(Stopped.Exit, ecSuccess) << Stopped.Output << LogsText();
  EXPECT_TRUE(std::filesystem::exists(Dir + "/local/keep.txt")) << Stopped.Output;
}

} // namespace
