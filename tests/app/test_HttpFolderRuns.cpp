// Whole runs of profiles whose source is a web server's folder (protocol
// 7), made with ADD and run with "/RUN=": the served tree arrives byte for
// byte, and pages whose links lead elsewhere leave nothing outside the
// destination.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "FtpRunSupport.h"
#include "peers/WebServers.h"

namespace {

using namespace ftp_runs;
using peers::ReadWhole;
using peers::TWebServer;
using peers::TWebServerKind;

class HttpFolderRunTest : public RemoteRunTest {
protected:
  // AsNobody: lighttpd bound by the modes of its files, as apache2 is.
  void StartServer(TWebServerKind Kind, bool IndexFiles = false, bool Tls = false,
                   bool AsNobody = false) {
    for (const char* D : {"local", "logs", "db", "server"})
      std::filesystem::create_directories(Dir + "/" + D);
    Server = std::make_unique<TWebServer>(Kind, Dir + "/server");
    if (IndexFiles) Server->ServeIndexFiles();
    if (AsNobody) Server->ServeAsNobody();
    if (Configure) Configure(*Server);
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
    if (OtherServer) OtherServer->Stop();
  }
  // A second server on another port: no request of the side's may reach it.
  void StartOther() {
    std::filesystem::create_directories(Dir + "/other");
    OtherServer = std::make_unique<TWebServer>(TWebServerKind::Lighttpd, Dir + "/other");
    std::string Error;
    ASSERT_TRUE(OtherServer->Start(Error)) << Error;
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
  std::string Made(const std::string& Name, const std::string& Folder = "/tree/",
                   std::vector<std::string> More = {}) {
    std::vector<std::string> Args = {"/MODE=EXACTMIRROR", "/LEFT=" + BaseUrl() + Folder,
                                     "/LeftFTPSettings=HTTP:", "/RIGHT=" + Dir + "/local/"};
    Args.insert(Args.end(), More.begin(), More.end());
    const TAppRun M = Add(Name, Args);
    EXPECT_EQ(M.Exit, ecSuccess) << M.Output;
    return Name;
  }
  TAppRun RunProfile(const std::string& Name) { return Run({"/INI=" + Ini, "/RUN=" + Name}); }
  // Everything of the program's becomes the unprivileged user's (uid
  // 65534); the servers' folders stay as they are.
  void GiveToNobody() { GiveToNobodyAllBut({"server", "other"}); }
  TAppRun RunProfileAsNobody(const std::string& Name) {
    return RunProgram("/usr/bin/setpriv",
                      {"--reuid=65534", "--regid=65534", "--clear-groups", ProgramUnderTestPath(),
                       "/INI=" + Ini, "/RUN=" + Name},
                      Home, Dir);
  }
  // lighttpd writes its access log every few seconds: the log from From on
  // once it shows a GET of Path (asked here when Ask), at most 20 s later.
  static std::string AccessLogShowing(const TWebServer& S, const std::string& Path, bool Ask,
                                      size_t From = 0) {
    if (Ask) {
      const int Fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in A{};
      A.sin_family = AF_INET;
      A.sin_port = htons(S.Port());
      A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (Fd >= 0 && connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0) {
        const std::string Req = "GET " + Path + " HTTP/1.0\r\n\r\n";
        if (write(Fd, Req.data(), Req.size()) == ssize_t(Req.size())) {
          char B[4096];
          while (read(Fd, B, sizeof B) > 0) {
          }
        }
      }
      if (Fd >= 0) close(Fd);
    }
    std::string L;
    for (int I = 0; I < 200; ++I) {
      L = ReadWhole(S.AccessLog());
      L = From < L.size() ? L.substr(From) : std::string();
      if (L.find("GET " + Path + " ") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return L;
  }
  std::unique_ptr<TWebServer> Server, OtherServer;
  // What the next server is told before it starts.
  std::function<void(TWebServer&)> Configure;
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

// The program run as an unprivileged user (uid 65534), its configuration,
// folders and logs that user's: the served tree arrives as it does for
// root, a change arrives again, and what the runs make is that user's.
TEST_P(HttpFolderRuns, AsAnUnprivilegedUserTheTreeArrives) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const time_t T = time(nullptr) - 86400;
  Put(Remote + "/" + peers::kWebOddName, "odd", T - 5);
  Put(Remote + "/sub dir/deeper/file.bin", RandomBytes(70000, 3), T - 50);
  Put(Remote + "/empty", "", T - 500);
  OwnAll();
  const std::string Name = Made(Unique("web as nobody"));
  GiveToNobody();
  const auto AsNobody = [&] { return RunProfileAsNobody(Name); };
  const TAppRun Down = AsNobody();
  EXPECT_EQ(Down.Exit, ecSuccess) << Down.Output << LogsText();
  EXPECT_EQ(Differences(FilesBelow(Remote), FilesBelow(Dir + "/local")), "")
      << Down.Output << LogsText();
  EXPECT_NOTHING_TO_DO(AsNobody());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Put(Remote + "/sub dir/deeper/file.bin", "changed", T + 60);
  OwnAll();
  const TAppRun Again = AsNobody();
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Differences(FilesBelow(Remote), FilesBelow(Dir + "/local")), "")
      << Again.Output << LogsText();
  std::error_code Ec;
  for (const auto& E : std::filesystem::recursive_directory_iterator(Dir + "/local", Ec)) {
    struct stat St {};
    ASSERT_EQ(lstat(E.path().c_str(), &St), 0);
    EXPECT_EQ(St.st_uid, 65534u) << E.path();
  }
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
  ASSERT_NO_FATAL_FAILURE(StartOther());
  TWebServer& Other = *OtherServer;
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

// Every form of a link that leads above the base or to another host, on
// the base's page, on a subfolder's page and on a page read after the
// folders it links into were listed: none is requested, nothing lands
// outside the destination, and the folder's own files arrive. A name that
// holds a backslash once decoded is never split into folders.
TEST_F(HttpFolderHostile, NoFormOfALinkAboveTheBaseIsRequestedOrWritten) {
  StartServer(TWebServerKind::Lighttpd, true);
  ASSERT_NO_FATAL_FAILURE(StartOther());
  TWebServer& Other = *OtherServer;
  const time_t T = time(nullptr) - 86400;
  const std::string Here = Server->BaseUrl(), There = Other.BaseUrl();
  const std::string OtherHost = "//127.0.0.1:" + std::to_string(Other.Port());
  Put(Server->LocalData() + "/outside.txt", "above the base", T);
  Put(Server->LocalData() + "/x", "two levels up", T);
  Put(Other.LocalData() + "/outside.txt", "another server", T);
  Put(Remote + "/good.txt", "good", T);
  Put(Remote + "/sub/inner.txt", "inner", T);
  // Files the server has whose names hold backslashes; the folder's own
  // page does not list them, only a page read later links them.
  Put(Remote + "/auto/fine.txt", "fine", T);
  Put(Remote + "/auto/a\\b.txt", "split into a folder", T);
  Put(Remote + "/auto/..\\..\\..\\outside.txt", "climbs when split", T);
  Put(Remote + "/auto/index.html", "<html><body><a href=\"fine.txt\">fine</a>\n", T);
  const std::vector<std::string> Links = {
      "/../outside.txt",
      "../outside.txt",
      "../../x",
      "../../../../outside.txt",
      "%2e%2e/outside.txt",
      "%2E%2E/%2e%2e/outside.txt",
      ".%2e/outside.txt",
      "sub/%2e%2e/%2e%2e/outside.txt",
      "..%2foutside.txt",
      "..%5Coutside.txt",
      "%5C..%5C..%5Coutside.txt",
      "a%2Fb.txt",
      "%2Ftmp%2Foutside.txt",
      "/tree/../outside.txt",
      "/tree/%2e%2e/outside.txt",
      Here + "/outside.txt",
      Here + "/tree/../outside.txt",
      There + "/outside.txt",
      There + "/tree/good.txt",
      OtherHost + "/outside.txt",
      "HTTP://127.0.0.1:" + std::to_string(Other.Port()) + "/outside.txt",
      "file:///etc/passwd",
      "ftp://127.0.0.1/outside.txt",
  };
  // From a subfolder's page the relative links climb one step more.
  const auto Anchors = [](const std::vector<std::string>& Values, const std::string& Up) {
    std::string A;
    for (const std::string& L : Values) {
      const std::string V = L[0] == '/' || L.find(':') != std::string::npos ? L : Up + L;
      A += "<a href=\"" + V + "\">l</a> <img src='" + V + "'>\n";
    }
    return A;
  };
  Put(Remote + "/index.html",
      "<html><title>Start</title><body>\n" + Anchors(Links, "") +
          "<a href=\"good.txt\">good</a> <a href=\"sub/\">sub</a> <a href=\"auto/\">auto</a>\n"
          "<a href=\"more.html\">more</a>\n",
      T);
  // Listed after auto: its links into auto come late.
  Put(Remote + "/sub/index.html",
      "<html><body>\n" + Anchors(Links, "../") +
          Anchors({"auto/a%5Cb.txt", "auto/..%5c..%5c..%5coutside.txt"}, "../") +
          "<a href=\"inner.txt\">inner</a>\n",
      T);
  // Another page of the base folder.
  Put(Remote + "/more.html", "<html><body>\n" + Anchors(Links, ""), T);
  OwnAll();
  const std::string Name = Made(Unique("web above"));
  const size_t From = AccessLogShowing(*Server, "/flush", true).size();
  const TAppRun R = RunProfile(Name);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(Differences({{"good.txt", "4 " + std::to_string(T) + " good"},
                         {"more.html", FilesBelow(Remote)["more.html"]},
                         {"sub", "dir"},
                         {"sub/inner.txt", "5 " + std::to_string(T) + " inner"},
                         {"auto", "dir"},
                         {"auto/fine.txt", "4 " + std::to_string(T) + " fine"}},
                        FilesBelow(Dir + "/local")),
            "")
      << R.Output << LogsText();
  // Every request names a place below the base, none climbs, and in the
  // folder whose names hold backslashes only what its page lists.
  const std::string Asked = AccessLogShowing(*Server, "/done", true, From);
  std::istringstream Lines(Asked);
  for (std::string Line; std::getline(Lines, Line);) {
    if (Line.find(" /done ") != std::string::npos) continue;
    EXPECT_EQ(Line.find(' '), Line.find(" /tree/")) << Line;
    for (const char* Never : {"/../", "/./", "%2e", "%2E", "%2f", "%2F", "passwd"})
      EXPECT_EQ(Line.find(Never), std::string::npos) << Line;
    if (Line.find("/tree/auto/") != std::string::npos) {
      EXPECT_TRUE(Line.find("/tree/auto/ ") != std::string::npos ||
                  Line.find("/tree/auto/fine.txt ") != std::string::npos)
          << Line;
    }
  }
  EXPECT_EQ(AccessLogShowing(Other, "/probe", true), "GET /probe 404\n")
      << "another server was asked";
  std::error_code Ec;
  for (const auto& E : std::filesystem::recursive_directory_iterator(Dir, Ec)) {
    const std::string P = E.path().string();
    if (P.rfind(Server->LocalData(), 0) == 0 || P.rfind(Other.LocalData(), 0) == 0) continue;
    const std::string F = E.path().filename().string();
    EXPECT_TRUE(F.find("outside") == std::string::npos && F != "x" && F != "passwd") << P;
  }
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

// Pages that link to files elsewhere below the base: the folder's other
// pages, folders the server does not list (their linked files only),
// folders of the site no index names, and files of folders the scan had
// passed already all arrive; links above the base and to another server are
// never requested, and a second run has nothing to do.
TEST_F(HttpFolderHostile, LinkedPagesAndFilesElsewhereBelowTheBaseArrive) {
  StartServer(TWebServerKind::Lighttpd, true, false, true);
  ASSERT_NO_FATAL_FAILURE(StartOther());
  TWebServer& Other = *OtherServer;
  const time_t T = time(nullptr) - 86400;
  const std::string There = Other.BaseUrl();
  Put(Server->LocalData() + "/outside.txt", "above the base", T);
  Put(Other.LocalData() + "/elsewhere.txt", "another server", T);
  Put(Remote + "/index.html",
      "<html><title>Start</title><body>\n<a href=\"a/\">a</a> <a href=\"page.html\">page</a>\n"
      "<a href=\"docs/2020/report%20one.pdf\">report</a> <a href=\"plain.txt\">plain</a>\n"
      "<a href=\"../outside.txt\">up</a> <a href=\"" +
          There + "/elsewhere.txt\">other</a>\n",
      T - 10);
  Put(Remote + "/plain.txt", "plain", T - 20);
  Put(Remote + "/page.html",
      "<html><body><a href=\"extra.txt\">extra</a> <a href=\"b/hidden.txt\">hidden</a>\n"
      "<img src=\"" +
          There + "/p.png\"> <a href=\"/tree/../outside.txt\">up</a>\n",
      T - 30);
  Put(Remote + "/extra.txt", "only page.html links this", T - 40);
  Put(Remote + "/a/in a.txt", "in a", T - 50);
  Put(Remote + "/a/links.html",
      "<html><body><a href=\"../late.txt\">late</a> <a href=\"/tree/c/far.txt\">far</a>\n"
      "<a href=\"../../outside.txt\">up</a> <a href=\"//127.0.0.1:" +
          std::to_string(Other.Port()) + "/elsewhere.txt\">other</a>\n",
      T - 60);
  Put(Remote + "/late.txt", "linked from a folder listed after this one", T - 70);
  Put(Remote + "/b/hidden.txt", "hidden", T - 80);
  Put(Remote + "/b/other.txt", "b's index shows this", T - 90);
  Put(Remote + "/docs/2020/report one.pdf", "report", T - 100);
  Put(Remote + "/docs/2020/unlinked.txt", "no page links this", T - 110);
  Put(Remote + "/c/far.txt", "far", T - 120);
  Put(Remote + "/c/unlinked.txt", "no page links this either", T - 130);
  OwnAll();
  // Folders whose index the server refuses: only what pages link is there.
  for (const char* D : {"/docs", "/docs/2020", "/c"})
    ASSERT_EQ(chmod((Remote + D).c_str(), 0311), 0);
  const std::string Name = Made(Unique("web linked"));
  const TAppRun R = RunProfile(Name);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  auto Want = FilesBelow(Remote);
  // The base folder's own page is its listing, no file of it.
  for (const char* Gone : {"index.html", "docs/2020/unlinked.txt", "c/unlinked.txt"})
    Want.erase(Gone);
  EXPECT_EQ(Differences(Want, FilesBelow(Dir + "/local")), "") << R.Output << LogsText();
  const std::string Asked = AccessLogShowing(*Server, "/tree/c/far.txt", false);
  EXPECT_NE(Asked.find("GET /tree/late.txt "), std::string::npos) << Asked;
  EXPECT_EQ(Asked.find("outside"), std::string::npos) << Asked;
  EXPECT_EQ(Asked.find("unlinked"), std::string::npos) << Asked;
  // The other server's log holds only the test's own request.
  EXPECT_EQ(AccessLogShowing(Other, "/probe", true), "GET /probe 404\n")
      << "another server was asked";
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

// The profile's settings of web folders, given to ADD, steer the side: the
// HEAD requests its files get (the pages give exact sizes and times, or
// none), and the pages a run may read.
TEST_F(HttpFolderHostile, TheProfilesPageSettingsReachTheSide) {
  StartServer(TWebServerKind::Lighttpd, true);
  // Whole minutes, as the pages write them.
  const time_t T = (time(nullptr) - 86400) / 60 * 60;
  char Stamp[32];
  strftime(Stamp, sizeof Stamp, "%Y-%m-%d %H:%M", gmtime(&T));
  const std::string When = Stamp;
  Put(Remote + "/one.txt", "one", T);
  Put(Remote + "/sized.txt", "size only", T);
  Put(Remote + "/sub/two.txt", "two two", T);
  Put(Remote + "/index.html",
      "<html><title>Index of /tree/</title><pre>\n<a href=\"one.txt\">one.txt</a> " + When +
          "  3\n<a href=\"sized.txt\">sized.txt</a> 9 \n<a href=\"sub/\">sub/</a> " + When +
          "  -\n",
      T);
  Put(Remote + "/sub/index.html",
      "<html><title>Index of /tree/sub/</title><pre>\n<a href=\"two.txt\">two.txt</a> " + When +
          "  7\n",
      T);
  OwnAll();
  const struct {
    const char* Label;
    std::vector<std::string> Settings;
    bool Fails;
  } Cases[] = {
      {"defaults", {}, false},
      {"page values", {"HTMLHEAD=No"}, false},
      {"one page", {"HTMLParseLimit=1"}, true},
  };
  std::map<std::string, std::map<std::string, int>> Heads;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Label);
    std::filesystem::remove_all(Dir + "/local");
    std::filesystem::create_directories(Dir + "/local");
    Put(Dir + "/local/sub/keep.txt", "kept", T);
    std::vector<std::string> A = {"/MODE=EXACTMIRROR", "/LEFT=" + BaseUrl() + "/tree/",
                                  "/LeftFTPSettings=HTTP:", "/RIGHT=" + Dir + "/local/"};
    A.insert(A.end(), C.Settings.begin(), C.Settings.end());
    const std::string Name = Unique(std::string("web ") + C.Label);
    const TAppRun M = Add(Name, A);
    ASSERT_EQ(M.Exit, ecSuccess) << M.Output;
    // Probes of each case's own: lighttpd writes its log late.
    const std::string Probe = std::to_string(&C - &Cases[0]);
    const size_t From = AccessLogShowing(*Server, "/flush-" + Probe, true).size();
    const TAppRun R = RunProfile(Name);
    const std::string Asked = AccessLogShowing(*Server, "/done-" + Probe, true, From);
    for (size_t At = 0; (At = Asked.find("HEAD /tree/", At)) != std::string::npos; ++At)
      ++Heads[C.Label][Asked.substr(At + 5, Asked.find(' ', At + 5) - At - 5)];
    if (C.Fails) {
      EXPECT_NE(R.Exit, ecSuccess) << R.Output << LogsText();
      EXPECT_NE((R.Output + LogsText()).find("More pages than the profile lets parse"),
                std::string::npos)
          << R.Output << LogsText();
      EXPECT_TRUE(std::filesystem::exists(Dir + "/local/sub/keep.txt")) << R.Output;
      continue;
    }
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
    auto Want = FilesBelow(Remote);
    Want.erase("index.html");
    Want.erase("sub/index.html");
    EXPECT_EQ(Differences(Want, FilesBelow(Dir + "/local")), "") << R.Output << LogsText();
  }
  // Without HEAD for every file, a file whose page gives its size and time
  // is asked once less (before its copy only); one without a time is asked
  // as often as before.
  auto& D = Heads["defaults"];
  auto& P = Heads["page values"];
  EXPECT_EQ(P["/tree/one.txt"], D["/tree/one.txt"] - 1);
  EXPECT_EQ(P["/tree/sub/two.txt"], D["/tree/sub/two.txt"] - 1);
  EXPECT_EQ(P["/tree/sized.txt"], D["/tree/sized.txt"]);
  EXPECT_GE(D["/tree/one.txt"], 1);
}

// An index page that writes rounded sizes ("1.2K"): with the profile's
// HTMLPreciseData each such file is asked for its exact size with one
// request before the decision; without it the rounded size stands and is
// not taken for a change. Either way the files arrive whole and a second
// run has nothing to do.
TEST_F(HttpFolderHostile, RoundedSizesOfAnIndexPageAreExactOrNeverAChange) {
  StartServer(TWebServerKind::Lighttpd, true);
  const time_t T = (time(nullptr) - 86400) / 60 * 60;
  char Stamp[32];
  strftime(Stamp, sizeof Stamp, "%d-%b-%Y %H:%M", gmtime(&T));
  const std::string Small = RandomBytes(1234, 7), Large = RandomBytes(2200000, 8);
  Put(Remote + "/small.bin", Small, T);
  Put(Remote + "/sub/large.bin", Large, T);
  Put(Remote + "/index.html",
      "<html><title>Index of /tree/</title><pre>\n<a href=\"small.bin\">small.bin</a> " +
          std::string(Stamp) + "  1.2K\n<a href=\"sub/\">sub/</a> " + Stamp + "  -\n",
      T);
  Put(Remote + "/sub/index.html",
      "<html><title>Index of /tree/sub/</title><pre>\n<a href=\"large.bin\">large.bin</a> " +
          std::string(Stamp) + "  2.1M\n",
      T);
  OwnAll();
  for (const bool Precise : {true, false}) {
    SCOPED_TRACE(Precise ? "precise" : "rounded");
    std::filesystem::remove_all(Dir + "/local");
    std::filesystem::create_directories(Dir + "/local");
    const std::string Name = Unique(Precise ? "web precise" : "web rounded");
    const TAppRun M =
        Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + BaseUrl() + "/tree/",
                   "/LeftFTPSettings=HTTP:", "/RIGHT=" + Dir + "/local/", "HTMLHEAD=No",
                   Precise ? "HTMLPreciseData=Yes" : "HTMLPreciseData=No"});
    ASSERT_EQ(M.Exit, ecSuccess) << M.Output;
    const TAppRun R = RunProfile(Name);
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
    auto Want = FilesBelow(Remote);
    Want.erase("index.html");
    Want.erase("sub/index.html");
    EXPECT_EQ(Differences(Want, FilesBelow(Dir + "/local")), "") << R.Output << LogsText();
    // lighttpd writes its log late: each round waits for probes of its own.
    const std::string Round = Precise ? "-precise" : "-rounded";
    const size_t From = AccessLogShowing(*Server, "/flush" + Round, true).size();
    EXPECT_NOTHING_TO_DO(RunProfile(Name));
    const std::string Asked = AccessLogShowing(*Server, "/done" + Round, true, From);
    for (const char* File : {"/tree/small.bin", "/tree/sub/large.bin"}) {
      size_t Heads = 0;
      for (size_t At = 0;
           (At = Asked.find(std::string("HEAD ") + File + " ", At)) != std::string::npos; ++At)
        ++Heads;
      EXPECT_EQ(Heads, Precise ? 1u : 0u) << File << "\n" << Asked;
      EXPECT_EQ(Asked.find(std::string("GET ") + File + " "), std::string::npos) << Asked;
    }
  }
}

// A profile's HTMLParseLimit that the site's pages go over: the pages up to
// the limit are read and their files arrive, the folders whose pages are
// not read keep what the destination has there, the log says why, and the
// run ends with an error.
TEST_F(HttpFolderHostile, PagesOverTheParseLimitLeaveTheirFoldersAsTheyAreAndFailTheRun) {
  StartServer(TWebServerKind::Lighttpd, false);
  const time_t T = time(nullptr) - 86400;
  Put(Remote + "/top.txt", "top", T);
  Put(Remote + "/a/in a.txt", "in a", T);
  Put(Remote + "/b/in b.txt", "in b", T);
  Put(Remote + "/b/c/in c.txt", "in c", T);
  OwnAll();
  const struct {
    int Limit;
    // What arrives besides what the destination keeps.
    std::vector<std::string> Arrives;
    bool Fails;
  } Cases[] = {
      {1, {"top.txt"}, true},
      {3, {"top.txt", "a/in a.txt", "b/in b.txt"}, true},
      {4, {"top.txt", "a/in a.txt", "b/in b.txt", "b/c/in c.txt"}, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Limit);
    std::filesystem::remove_all(Dir + "/local");
    for (const char* Keep : {"/local/a/keep.txt", "/local/b/keep.txt", "/local/b/c/keep.txt"})
      Put(Dir + Keep, "kept", T);
    const std::string Name = Unique("web limit " + std::to_string(C.Limit));
    const TAppRun M = Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + BaseUrl() + "/tree/",
                                 "/LeftFTPSettings=HTTP:", "/RIGHT=" + Dir + "/local/",
                                 "HTMLParseLimit=" + std::to_string(C.Limit)});
    ASSERT_EQ(M.Exit, ecSuccess) << M.Output;
    const TAppRun R = RunProfile(Name);
    const auto Local = FilesBelow(Dir + "/local");
    for (const std::string& F : C.Arrives)
      EXPECT_EQ(Local.count(F), 1u) << F << R.Output << LogsText();
    if (!C.Fails) {
      EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
      EXPECT_EQ(Local.count("b/c/keep.txt"), 0u) << R.Output;
      continue;
    }
    EXPECT_NE(R.Exit, ecSuccess) << R.Output << LogsText();
    EXPECT_NE((R.Output + LogsText()).find("More pages than the profile lets parse"),
              std::string::npos)
        << R.Output << LogsText();
    // The folders whose pages were not read: nothing of them deleted.
    EXPECT_EQ(Local.count("b/c/keep.txt"), 1u) << R.Output << LogsText();
    if (C.Limit == 1) {
      EXPECT_EQ(Local.count("a/keep.txt") + Local.count("b/keep.txt"), 2u);
    }
  }
}

// Links a page gives to files of folders the scan has passed go through the
// profile's masks and selection like the files the scan lists: an excluded
// one never arrives and is never requested.
TEST_F(HttpFolderHostile, LateLinksOutsideTheMasksNeverArrive) {
  StartServer(TWebServerKind::Lighttpd, true);
  const time_t T = time(nullptr) - 86400;
  Put(Remote + "/index.html", "<html><title>Start</title><a href=\"a/\">a</a>\n", T);
  Put(Remote + "/a/index.html",
      "<html><body><a href=\"../late.txt\">1</a> <a href=\"../late.tmp\">2</a>\n"
      "<a href=\"../skipped/late.txt\">3</a> <a href=\"in a.tmp\">4</a>\n",
      T);
  Put(Remote + "/late.txt", "late", T);
  Put(Remote + "/late.tmp", "late but masked", T);
  Put(Remote + "/skipped/late.txt", "in a masked folder", T);
  Put(Remote + "/a/in a.tmp", "masked in a", T);
  OwnAll();
  const std::string Name = Unique("web late masks");
  const TAppRun M =
      Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + BaseUrl() + "/tree/",
                 "/LeftFTPSettings=HTTP:", "/RIGHT=" + Dir + "/local/", "/Excl=*.tmp;skipped"});
  ASSERT_EQ(M.Exit, ecSuccess) << M.Output;
  const size_t From = AccessLogShowing(*Server, "/flush", true).size();
  const TAppRun R = RunProfile(Name);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(Differences({{"a", "dir"}, {"late.txt", "4 " + std::to_string(T) + " late"}},
                        FilesBelow(Dir + "/local")),
            "")
      << R.Output << LogsText();
  const std::string Asked = AccessLogShowing(*Server, "/done", true, From);
  EXPECT_EQ(Asked.find("GET /tree/late.tmp"), std::string::npos) << Asked;
  EXPECT_EQ(Asked.find("GET /tree/skipped"), std::string::npos) << Asked;
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

// A page of a folder listed late in the scan links a folder of one the scan
// has passed, which no index names: that folder is read in the pass after
// the scan, and the files below it arrive; a second run has nothing to do.
TEST_F(HttpFolderHostile, AFolderFoundAfterItsParentWasListedIsReadToo) {
  StartServer(TWebServerKind::Lighttpd, true);
  const time_t T = time(nullptr) - 86400;
  Put(Remote + "/index.html", "<html><title>Start</title><a href=\"z/\">z</a>\n", T);
  Put(Remote + "/z/index.html", "<html><body><a href=\"../found/\">found</a>\n", T);
  Put(Remote + "/found/one.txt", "one", T);
  Put(Remote + "/found/deeper/two.txt", "two", T);
  OwnAll();
  const std::string Name = Made(Unique("web found late"));
  const TAppRun R = RunProfile(Name);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(Differences({{"z", "dir"},
                         {"found", "dir"},
                         {"found/one.txt", "3 " + std::to_string(T) + " one"},
                         {"found/deeper", "dir"},
                         {"found/deeper/two.txt", "3 " + std::to_string(T) + " two"}},
                        FilesBelow(Dir + "/local")),
            "")
      << R.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

// With the profile's HTMLPreferLocalCopy the pages a run reads are kept on
// the other side, a folder's as its "$index.html", and the next run reads
// them from there: only the base folder's page is asked for again. The
// mirror leaves the kept pages alone, and a second run has nothing to do.
TEST_F(HttpFolderHostile, PagesKeptOnTheOtherSideAreReadFromThere) {
  StartServer(TWebServerKind::Lighttpd, false);
  const time_t T = time(nullptr) - 86400;
  Put(Remote + "/top.txt", "top", T);
  Put(Remote + "/page.html", "<html><body><a href=\"sub/deeper/linked.txt\">l</a>\n", T);
  Put(Remote + "/sub/in sub.txt", "in sub", T);
  Put(Remote + "/sub/deeper/linked.txt", "linked", T);
  OwnAll();
  // As root, and as an unprivileged user whose the kept pages then are.
  for (const bool AsNobody : {false, true}) {
    if (AsNobody && geteuid() != 0) continue;
    SCOPED_TRACE(AsNobody ? "as uid 65534" : "as this user");
    std::filesystem::remove_all(Dir + "/local");
    std::filesystem::create_directories(Dir + "/local");
    const std::string Name = Unique(AsNobody ? "web local pages nobody" : "web local pages");
    const TAppRun M = Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + BaseUrl() + "/tree/",
                                 "/LeftFTPSettings=HTTP:", "/RIGHT=" + Dir + "/local/",
                                 "HTMLPreferLocalCopy=Yes"});
    ASSERT_EQ(M.Exit, ecSuccess) << M.Output;
    if (AsNobody) {
      ASSERT_NO_FATAL_FAILURE(GiveToNobody());
    }
    const auto RunIt = [&] { return AsNobody ? RunProfileAsNobody(Name) : RunProfile(Name); };
    const TAppRun R = RunIt();
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
    auto Local = FilesBelow(Dir + "/local");
    for (const char* Page : {"$index.html", "sub/$index.html", "sub/deeper/$index.html"}) {
      ASSERT_EQ(Local.count(Page), 1u) << Page << R.Output << LogsText();
      Local.erase(Page);
      struct stat St {};
      ASSERT_EQ(lstat((Dir + "/local/" + Page).c_str(), &St), 0);
      EXPECT_EQ(St.st_uid, AsNobody ? 65534u : geteuid()) << Page;
    }
    EXPECT_EQ(Differences(FilesBelow(Remote), Local), "") << R.Output << LogsText();
    EXPECT_NE(ReadWhole(Dir + "/local/sub/$index.html").find("in sub.txt"), std::string::npos);
    const std::string Round = AsNobody ? "-nobody" : "-self";
    const size_t From = AccessLogShowing(*Server, "/flush" + Round, true).size();
    EXPECT_NOTHING_TO_DO(RunIt());
    const std::string Asked = AccessLogShowing(*Server, "/done" + Round, true, From);
    EXPECT_NE(Asked.find("GET /tree/ "), std::string::npos) << Asked;
    for (const char* Never : {" /tree/sub/ ", " /tree/sub/deeper/ ", "GET /tree/page.html"})
      EXPECT_EQ(Asked.find(Never), std::string::npos) << Never << "\n" << Asked;
    for (const char* Page : {"$index.html", "sub/$index.html", "sub/deeper/$index.html"})
      EXPECT_TRUE(std::filesystem::exists(Dir + "/local/" + Page)) << Page;
  }
}

// A mirror from a web folder keeps a local file that no page links while
// the server still has it, and deletes one the server has not; a file the
// server refuses to show is there too, and stays.
TEST_F(HttpFolderHostile, AFileNoPageLinksIsAskedForBeforeTheMirrorDeletesIt) {
  StartServer(TWebServerKind::Lighttpd, true, false, true);
  const time_t T = time(nullptr) - 86400;
  Put(Remote + "/index.html", "<html><body><a href=\"listed.txt\">listed</a>\n", T);
  Put(Remote + "/listed.txt", "listed", T);
  Put(Remote + "/unlinked.txt", "on the server", T);
  Put(Remote + "/sub/index.html", "<html><body>no links\n", T);
  Put(Remote + "/sub/deep unlinked.txt", "on the server too", T);
  OwnAll();
  for (const char* F : {"unlinked.txt", "sub/deep unlinked.txt"})
    Put(Dir + "/local/" + F, "the local copy", T);
  Put(Dir + "/local/gone.txt", "the server has no such file", T);
  const std::string Name = Made(Unique("web unlinked"));
  const TAppRun R = RunProfile(Name);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  const auto Local = FilesBelow(Dir + "/local");
  for (const char* Kept : {"listed.txt", "unlinked.txt", "sub/deep unlinked.txt"})
    EXPECT_EQ(Local.count(Kept), 1u) << Kept << R.Output << LogsText();
  EXPECT_EQ(Local.count("gone.txt"), 0u) << R.Output << LogsText();
  const std::string Asked = AccessLogShowing(*Server, "/probe-unlinked", true);
  EXPECT_NE(Asked.find("HEAD /tree/sub/deep%20unlinked.txt "), std::string::npos) << Asked;

  // A refusal is no "not there".
  Put(Remote + "/locked.txt", "refused", T);
  OwnAll();
  ASSERT_EQ(chmod((Remote + "/locked.txt").c_str(), 0), 0);
  Put(Dir + "/local/locked.txt", "the local copy", T);
  const std::string Quick = Unique("web refused");
  ASSERT_EQ(
      Add(Quick, {"/MODE=EXACTMIRROR", "/LEFT=" + BaseUrl() + "/tree/",
                  "/LeftFTPSettings=HTTP:", "/RIGHT=" + Dir + "/local/", "/RetryAfterSeconds=1"})
          .Exit,
      ecSuccess);
  const TAppRun Refused = RunProfile(Quick);
  EXPECT_EQ(Refused.Exit, ecSuccess) << Refused.Output << LogsText();
  EXPECT_TRUE(std::filesystem::exists(Dir + "/local/locked.txt")) << Refused.Output << LogsText();
}

// A server that gives no Last-Modified: each file takes the time its index
// page gives, not the time of the reply, and a second run has nothing to do.
TEST_F(HttpFolderHostile, FilesTakeTheIndexPagesTimesWhereTheServerGivesNone) {
  Configure = [](TWebServer& S) { S.OmitLastModified(); };
  StartServer(TWebServerKind::Apache);
  // Whole minutes, as the pages write them.
  const time_t T = (time(nullptr) - 86400) / 60 * 60;
  Put(Remote + "/one.txt", "one", T - 600);
  Put(Remote + "/sub/two.txt", std::string(3000, 't'), T - 1200);
  OwnAll();
  const std::string Name = Made(Unique("web no time"));
  const TAppRun R = RunProfile(Name);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(Differences(FilesBelow(Remote), FilesBelow(Dir + "/local")), "")
      << R.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

// The side's folder is read whatever the server's root answers (404, or a
// page that is no HTML), and a page's link into a folder that no page
// names and whose own URL answers 404 brings its file along.
TEST_F(HttpFolderHostile, TheSidesFolderIsReadWhateverTheRootAndUnlistedFoldersAnswer) {
  for (const bool Plain : {false, true}) {
    SCOPED_TRACE(Plain ? "root as text/plain" : "root 404");
    Configure = [Plain](TWebServer& S) {
      if (Plain)
        S.FolderPagePlain("/");
      else
        S.FolderPageMissing("/");
      S.FolderPageMissing("/tree/hidden/");
    };
    std::filesystem::remove_all(Dir + "/local");
    StartServer(TWebServerKind::Apache);
    const time_t T = (time(nullptr) - 86400) / 60 * 60;
    Put(Remote + "/one.txt", "one", T);
    // The base folder's page names no folder.
    Put(Remote + "/index.html",
        "<html><body><a href=\"one.txt\">one</a> <a href=\"hidden/deep.txt\">deep</a>\n", T);
    Put(Remote + "/hidden/deep.txt", "below a folder without a page", T);
    OwnAll();
    const std::string Name = Made(Unique(Plain ? "web root plain" : "web root missing"));
    const TAppRun R = RunProfile(Name);
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
    auto Want = FilesBelow(Remote);
    Want.erase("index.html");
    EXPECT_EQ(Differences(Want, FilesBelow(Dir + "/local")), "") << R.Output << LogsText();
    Server->Stop();
  }
}

// A folder that leads back into itself (a link on the server) makes an
// endless chain of folders: the files beside it arrive, and the run names
// the chain and fails.
TEST_F(HttpFolderHostile, AnEndlessChainOfFoldersIsNamedAndTheOtherFilesArrive) {
  StartServer(TWebServerKind::Lighttpd);
  const time_t T = time(nullptr) - 86400;
  for (const char* F : {"a.txt", "b.txt", "c.txt", "d.txt"})
    Put(Remote + "/" + F, F, T);
  std::filesystem::create_directory_symlink(".", Remote + "/loop");
  OwnAll();
  const std::string Name = Made(Unique("web chain"));
  const TAppRun R = RunProfile(Name);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output << LogsText();
  const auto Local = FilesBelow(Dir + "/local");
  for (const char* F : {"a.txt", "b.txt", "c.txt", "d.txt"})
    EXPECT_EQ(Local.count(F), 1u) << F << R.Output << LogsText();
  EXPECT_EQ(Local.count("loop/a.txt"), 0u) << R.Output << LogsText();
  EXPECT_NE((R.Output + LogsText()).find("endless chain of folders: /tree/loop"), std::string::npos)
      << R.Output << LogsText();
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

// A subfolder whose listing fails (the server's 500 to its page or to the
// page's GET alone, 403 to the GET, a page that is no folder's or no HTML,
// a further page of the folder that the server refuses or fails to send)
// fails the run; it never reads as an empty folder or one without what
// that page links, so nothing of the destination's copy of it is deleted.
TEST_F(HttpFolderHostile, ASubfolderWhoseListingFailsFailsTheRunAndNothingOfItIsDeleted_Slow) {
  const struct {
    const char* What;
    std::function<void(TWebServer&)> Setup;
    // sub/index.html: "garbage" (no HTML) or "pages" (links a second page).
    const char* Page;
  } Cases[] = {
      {"second page 500 to GET", [](TWebServer& S) { S.PageFails("/tree/sub/more.html", true); },
       "pages"},
      {"500", [](TWebServer& S) { S.PageFails("/tree/sub/", false); }, ""},
      {"500 to GET", [](TWebServer& S) { S.PageFails("/tree/sub/", true); }, ""},
      {"403 to GET", [](TWebServer& S) { S.PageFails("/tree/sub/", true, 403); }, ""},
      {"text/plain", [](TWebServer& S) { S.FolderPagePlain("/tree/sub/"); }, ""},
      {"no HTML", nullptr, "garbage"},
      {"second page 403", [](TWebServer& S) { S.PageFails("/tree/sub/more.html", true, 403); },
       "pages"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    Configure = C.Setup;
    std::filesystem::remove_all(Dir + "/local");
    std::filesystem::remove_all(Dir + "/server");
    StartServer(TWebServerKind::Apache);
    const time_t T = time(nullptr) - 86400;
    Put(Remote + "/good.txt", "good", T);
    Put(Remote + "/sub/inner.txt", "inner", T);
    if (std::string(C.Page) == "garbage")
      Put(Remote + "/sub/index.html", std::string("\x01\x02\xff\xfe\0\0garbage", 14), T);
    if (std::string(C.Page) == "pages") {
      Put(Remote + "/sub/index.html",
          "<html><body><a href=\"inner.txt\">i</a> <a href=\"more.html\">more</a></body></html>\n",
          T);
      Put(Remote + "/sub/more.html", "<html><body><a href=\"keep.txt\">k</a></body></html>\n", T);
      Put(Remote + "/sub/keep.txt", "kept", T);
    }
    OwnAll();
    Put(Dir + "/local/sub/keep.txt", "kept", T);
    Put(Dir + "/local/sub/inner.txt", "older inner", T - 3600);
    // The pages themselves are not copied: only what they link tells.
    const std::string Name = Unique(std::string("web sub fails ") + C.What);
    std::vector<std::string> Args = {"/MODE=EXACTMIRROR", "/LEFT=" + BaseUrl() + "/tree/",
                                     "/LeftFTPSettings=HTTP:", "/RIGHT=" + Dir + "/local/"};
    // No second try of the job: its failure is what is looked at.
    Args.push_back("RetryFileList=No");
    if (std::string(C.Page) == "pages") Args.push_back("/Excl=*.html");
    ASSERT_EQ(Add(Name, Args).Exit, ecSuccess);
    const TAppRun R = RunProfile(Name);
    EXPECT_NE(R.Exit, ecSuccess) << R.Output << LogsText();
    EXPECT_TRUE(std::filesystem::exists(Dir + "/local/sub/keep.txt")) << R.Output << LogsText();
    EXPECT_NE((R.Output + LogsText()).find("/tree/sub"), std::string::npos)
        << R.Output << LogsText();
    Server->Stop();
  }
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
  // The failed job is run again, at the shortest pause the setting takes.
  const std::vector<std::string> Soon = {"RetryAfterSeconds=10"};
  const std::string Missing = Made(Unique("web missing"), "/nothere/", Soon);
  const std::string Untrusted = Made(Unique("web untrusted"), "/tree/", Soon);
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
