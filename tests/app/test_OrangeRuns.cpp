// Whole runs of profiles whose side is a folder of the Orange cloud on its
// test server, made with ADD and run with "/RUN=" as users run them: every
// file is compared with the server's by path, bytes and size (the service
// keeps no file times of the program's); non-ASCII names and blanks inside
// names; a failed listing deletes nothing; an upload the service refuses
// keeps the stored copy.
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "CloudRunSupport.h"
#include "CloudTokens.h"
#include "FtpRunSupport.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVUtilsSettings.h"
#include "RunCommand.h"
#include "StartedApp.h"
#include "TestLabels.h"
#include "peers/FakeCloudServers.h"

namespace orange_runs {

using namespace ftp_runs;
using namespace cloud_runs;

constexpr const char* kClient = "qv-orange";
constexpr const char* kSecret = "qv-orange-secret";

struct TServed {
  bool Folder = false;
  std::string Sha256, Id;
  int64_t Size = 0;
  int64_t ModifiedMs = 0;
};

std::string Sha256Hex(const std::string& Bytes) {
  unsigned char D[EVP_MAX_MD_SIZE];
  unsigned int N = 0;
  EVP_Digest(Bytes.data(), Bytes.size(), D, &N, EVP_sha256(), nullptr);
  static const char* const Hex = "0123456789abcdef";
  std::string H;
  for (unsigned int I = 0; I < N; ++I) {
    H += Hex[D[I] >> 4];
    H += Hex[D[I] & 15];
  }
  return H;
}

class OrangeRuns : public CloudRunTest<peers::TFakeOrangeServer> {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string Tok = Server.IssueTokens();
    Access = peers::FakeJsonString(Tok, "access_token");
    Refresh = peers::FakeJsonString(Tok, "refresh_token");
    Configure(Access, Refresh);
    ASSERT_EQ(Server.Control("PUT", "folder?path=/Base").Status, 200);
  }
  // The program's settings: the server as the service's hosts, the
  // account's tokens as an earlier authorisation left them.
  void Configure(const std::string& AccessToken, const std::string& RefreshToken) {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    for (const char* K : {"OrangeLoginURL", "OrangeAPIURL", "OrangeContentURL"})
      WriteSettingAnsi(K, Server.Origin(), u"Main");
    if (!AccessToken.empty())
      KeepTokens(VaultID(std::string("orange_") + kClient, Server.Origin()), AccessToken,
                 RefreshToken);
    DoneQVUtilsSettings();
  }
  std::string Url() const override {
    return std::string("ext://") + kClient + ":" + kSecret + "@orange.fr/Base/";
  }
  std::string Settings(const char* Side) const override {
    return std::string("/") + Side + "FTPSettings=Ext:\"ExtProt=orange.fr\"";
  }
  std::map<std::string, TServed> Items() {
    std::map<std::string, TServed> Out;
    ForEachServed(u"path", [&](TJSONObject* E, const std::string& Rel) {
      TServed X;
      X.Folder = JsonStr(E, u"folder") == "true";
      X.Sha256 = JsonStr(E, u"sha256");
      X.Id = JsonStr(E, u"id");
      X.Size = X.Folder ? 0 : JsonInt(E, u"size");
      X.ModifiedMs = MsOfRfc3339(JsonStr(E, u"lastUpdateDate"));
      Out[Rel] = X;
    });
    return Out;
  }
  // What differs between the folder At and the server's items, one line
  // each; empty when every file is there with its bytes and size.
  std::string Differences(const std::string& At) {
    return SideDifferences(
        At, Items(), [](const TServed& X) { return X.Folder; },
        [](const std::string& Rel, const TServed& X, const std::string& Bytes, const struct stat&) {
          std::string D;
          if (X.Size != int64_t(Bytes.size())) D += "size differs: " + Rel + "\n";
          if (X.Sha256 != Sha256Hex(Bytes)) D += "bytes differ: " + Rel + "\n";
          return D;
        });
  }
  void MakeTree(const std::string& At, time_t T) {
    Put(At + "/a.txt", "alpha", T - 60, 250000000);
    Put(At + "/empty", "", T - 120);
    Put(At + "/sub dir/#hash", "hash in a sub folder", T - 180);
    Put(At + "/sub dir/deeper/big.bin", RandomBytes(300000, 5), T - 86400);
    Put(At + "/sub dir/deeper/Grüße 日本.txt", "utf-8", T - 240);
  }
  void PutOnServer(const std::string& Path, const std::string& Text) {
    const auto R = Server.Control("PUT", "file?path=" + Path, Text);
    ASSERT_EQ(R.Status, 200) << R.Body;
  }
  // A new local file x.txt meets Theirs, stored at the service by another
  // client while the upload waited: the run keeps Theirs and fails.
  void ExpectTheirsKept(const std::string& Theirs) {
    ExpectAnotherClientsNewFileIsNotReplaced(
        "POST", "/cloud/v1/files/content",
        [&](const std::string& Bytes) {
          ASSERT_EQ(Server.Control("PUT", "file?path=/Base/x.txt", Bytes).Status, 200);
        },
        [&] { return Server.Control("GET", "content?path=/Base/x.txt").Body; },
        "Orange holds another file of that name", false, Theirs);
  }
  // Another client's bytes at Rel below the base: a new file of the name.
  void ReplaceThere(const std::string& Rel, const std::string& Bytes) override {
    PutOnServer("/Base/" + BlanksEscaped(Rel), Bytes);
  }
  std::string HeldThere(const std::string& Rel) override {
    return Server.Control("GET", "content?path=/Base/" + BlanksEscaped(Rel)).Body;
  }
  std::string Access, Refresh;
};

QV_DATABASE_SUITE(OrangeRuns);

// An upload stored whose reply was lost: the retry meets the file the
// first attempt stored, takes it, and leaves no second copy.
TEST_F(OrangeRuns, ALostUploadReplyIsNoConflict_Slow) {
  ExpectALostUploadReplyIsNoConflict("POST", "/cloud/v1/files/content", [&] {
    return Server.Control("GET", "content?path=/Base/x.txt").Body;
  });
  EXPECT_EQ(Differences(Dir + "/local"), "") << Requests();
}

// Another client's file stored under the name while the upload waited is
// not taken for this upload's, also when its size is this one's (the
// service gives no hash), and nothing goes over it.
TEST_F(OrangeRuns, AnotherClientsFileStoredDuringTheRunIsNotReplaced_Slow) {
  ExpectTheirsKept("theirs");
}

TEST_F(OrangeRuns, AnotherClientsFileOfTheSameSizeIsNotTakenForTheUploads_Slow) {
  ExpectTheirsKept("THEM");
}

// The service's time of a file is its upload's: the time read for the
// very file an upload made (by its ID, to the millisecond) is that of the
// bytes sent, so an edit here after an upload goes up alone, while a file
// another client stored since comes down, or is a conflict beside an edit
// here.
TEST_F(OrangeRuns, ChangesAfterAnUploadSettleInTwoWayRuns_Slow) {
  ExpectChangesAfterAnUploadSettle();
}

TEST_F(OrangeRuns, ChangesOnBothSidesAfterAnUploadConflict_Slow) {
  ExpectChangesOnBothSidesAfterAnUploadConflict();
}

// A service that gives its times in whole seconds (".000") binds none to
// the bytes an upload sent: another client's file put there in that second
// would show the same. An edit here after an upload is then a conflict,
// each side keeping its bytes, never an upload over what may be another's.
class OrangeWholeSecondRuns : public OrangeRuns {
protected:
  std::vector<std::string> ServiceSwitches() const override {
    return {"--whole-second-times", "1"};
  }
};

QV_DATABASE_SUITE(OrangeWholeSecondRuns);

TEST_F(OrangeWholeSecondRuns, AnEditHereAfterAnUploadIsAConflict_Slow) {
  const std::string Both =
      UploadThenChange({{"edited here.txt", "first", "edited and longer", nullptr}});
  const TAppRun R = RunProfile(Both);
  EXPECT_EQ(R.Exit, ecConflictsLeft) << R.Output << LogsText();
  EXPECT_NE(R.Output.find("Conflict: edited here.txt"), std::string::npos) << R.Output;
  EXPECT_EQ(ReadFileText(Dir + "/local/edited here.txt"), "edited and longer") << R.Output;
  EXPECT_EQ(HeldThere("edited here.txt"), "first") << R.Output << LogsText();
  for (const auto& [Rel, X] : Items())
    if (!X.Folder) EXPECT_EQ(X.ModifiedMs % 1000, 0) << Rel;
}

TEST_F(OrangeRuns, MirrorUpAndDownKeepEveryFile_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Up = Unique("orange up");
  AddUp(Up);
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText() << Requests();
  EXPECT_EQ(Differences(Dir + "/local"), "") << First.Output << LogsText();
  EXPECT_EQ(Items().size(), 7u) << Requests();
  for (const std::string& Secret : {Access, Refresh, std::string(kSecret)}) {
    EXPECT_EQ(First.Output.find(Secret), std::string::npos);
    EXPECT_EQ(LogsText().find(Secret), std::string::npos);
  }
  // Nothing changed: nothing to do, nothing sent again.
  Server.ClearRequestLog();
  EXPECT_NOTHING_TO_DO(RunProfile(Up));
  EXPECT_EQ(Server.CountRequests("POST", ""), 0) << Requests();

  // A changed file goes up again, a removed one goes from the service.
  // The service's time of a file is its upload's: the change is made
  // after it, as a user's would be.
  sleep(2);
  Put(Dir + "/local/a.txt", "alpha, changed and longer", time(nullptr));
  std::filesystem::remove(Dir + "/local/sub dir/#hash");
  const TAppRun Again = RunProfile(Up);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local"), "") << Again.Output << LogsText();

  // Down into an empty folder: the same files and bytes.
  const std::string Down = Unique("orange down");
  AddDown(Down);
  const TAppRun Back = RunProfile(Down);
  EXPECT_EQ(Back.Exit, ecSuccess) << Back.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/back"), "") << Back.Output << LogsText();
  // The files come down with the times the service gives them, to the
  // second (the program reads the service's times to the second).
  for (const auto& [Rel, X] : Items()) {
    if (X.Folder) continue;
    struct stat St {};
    ASSERT_EQ(stat((Dir + "/back/" + Rel).c_str(), &St), 0) << Rel;
    EXPECT_EQ(int64_t(St.st_mtim.tv_sec), X.ModifiedMs / 1000) << Rel;
  }
  EXPECT_NOTHING_TO_DO(RunProfile(Down));
}

TEST_F(OrangeRuns, TwoWayBringsEachSidesNewFileToTheOther_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Both = Unique("orange both");
  const TAppRun M = Add(Both, {"/MODE=RAVELMARK", "/LEFT=" + Dir + "/local/",
                               "/RIGHT=" + Side(Url()), Settings("Right"), "L2R", "R2L"});
  ASSERT_EQ(M.Exit, ecSuccess) << M.Output;
  const TAppRun One = RunProfile(Both);
  ASSERT_EQ(One.Exit, ecSuccess) << One.Output << LogsText();
  Put(Dir + "/local/new left.txt", "from the left", time(nullptr) - 20);
  PutOnServer("/Base/sub%20dir/from%20cloud%20%C3%A9.txt", "from the service");
  const TAppRun Two = RunProfile(Both);
  EXPECT_EQ(Two.Exit, ecSuccess) << Two.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/local/sub dir/from cloud é.txt"), "from the service")
      << Two.Output;
  EXPECT_EQ(Items().count("new left.txt"), 1u) << Two.Output;
  EXPECT_EQ(Differences(Dir + "/local"), "") << Two.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Both));
}

// 20 MiB in one request, and a page of the listing that fails: the run
// fails and nothing is deleted or sent; once the service answers again
// the run ends with both sides equal.
TEST_F(OrangeRuns, AListingThatFailsHalfWayFailsTheRunAndDeletesNothing_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  Put(Dir + "/local/large.bin", RandomBytes(20 * 1048576, 3), T - 300);
  const std::string Up = Unique("orange fails");
  AddUp(Up, {"RetryFileList=No"});
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local"), "") << First.Output;
  const std::map<std::string, TServed> Before = Items();
  std::filesystem::remove(Dir + "/local/a.txt");
  std::filesystem::remove_all(Dir + "/local/sub dir/deeper");
  Server.ClearRequestLog();
  ASSERT_TRUE(Server.AddFaults("[{\"method\":\"GET\",\"path\":\"/cloud/v1/folders/" +
                               Before.at("sub dir").Id + "\",\"count\":-1,\"fault\":\"503\"}]"));
  const TAppRun R = RunProfile(Up);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_EQ(Server.CountRequests("DELETE", ""), 0) << Requests();
  EXPECT_EQ(Server.CountRequests("POST", "/cloud/v1/files"), 0) << Requests();
  EXPECT_EQ(Items().size(), Before.size());
  ASSERT_TRUE(Server.ClearFaults());
  const TAppRun Again = RunProfile(Up);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local"), "") << Again.Output << LogsText();
}

// A replacement the service refuses, and a download that ends short:
// neither side loses its copy, and the run says so.
TEST_F(OrangeRuns, ABadReplyKeepsTheOldCopy_Slow) {
  Put(Dir + "/local/doc.txt", "first version", time(nullptr) - 3600);
  const std::string Up = Unique("orange keep up");
  AddUp(Up);
  ASSERT_EQ(RunProfile(Up).Exit, ecSuccess) << LogsText();
  sleep(2);
  Put(Dir + "/local/doc.txt", "second version, longer", time(nullptr));
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"POST","path":"/cloud/v1/files/content","count":-1,"fault":"400"}])"));
  const TAppRun R = RunProfile(Up);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  auto S = Items();
  ASSERT_EQ(S.count("doc.txt"), 1u) << Requests();
  EXPECT_EQ(S["doc.txt"].Sha256, Sha256Hex("first version"));
  EXPECT_EQ(S.size(), 1u) << "no version left aside";
  ASSERT_TRUE(Server.ClearFaults());

  const std::string Down = Unique("orange keep down");
  AddDown(Down);
  ASSERT_EQ(RunProfile(Down).Exit, ecSuccess) << LogsText();
  ASSERT_EQ(ReadFileText(Dir + "/back/doc.txt"), "first version");
  sleep(2);
  PutOnServer("/Base/doc.txt", "a newer version on the service");
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"GET","path":"/content/","count":-1,"fault":"cut","bytes":5}])"));
  const TAppRun D = RunProfile(Down);
  EXPECT_NE(D.Exit, ecSuccess) << D.Output;
  EXPECT_EQ(ReadFileText(Dir + "/back/doc.txt"), "first version");
  ASSERT_TRUE(Server.ClearFaults());
  EXPECT_EQ(RunProfile(Down).Exit, ecSuccess) << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/back/doc.txt"), "a newer version on the service");
}

// A name the service refuses (a blank at its end) is named in the run's
// output and fails the run; the other files go up, the local file stays.
TEST_F(OrangeRuns, ANameTheServiceRefusesIsNamedAndNeverLost_Slow) {
  Put(Dir + "/local/trailing blank ", "kept", time(nullptr) - 600);
  Put(Dir + "/local/fine.txt", "fine", time(nullptr) - 600);
  const std::string Up = Unique("orange names");
  AddUp(Up);
  const TAppRun R = RunProfile(Up);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_NE(R.Output.find("Name not allowed on Orange (leading or trailing whitespace): "
                          "trailing blank "),
            std::string::npos)
      << R.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/local/trailing blank "), "kept");
  EXPECT_EQ(Items().count("fine.txt"), 1u) << Requests();
  EXPECT_EQ(Items().size(), 1u) << Requests();
}

TEST_F(OrangeRuns, TheFirstRunSignsInInTheBrowserAsAUserDoes_Slow) {
  // No tokens yet: the run in the foreground prints the sign-in URL (no
  // display here), the user opens it (curl is the browser), and the run
  // goes on with the tokens.
  const UnicodeString Id = UTF8Decode(VaultID(std::string("orange_") + kClient, Server.Origin()));
  CloudTokenVault()->SetTokens_Access_Refresh(Id, u"", u"");
  {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    CloudTokenVault()->GetCloudTokens(Id)->SaveTokens(true, false, false, false, true, true);
    DoneQVUtilsSettings();
  }
  Put(Dir + "/local/signed.txt", "after the sign-in", time(nullptr) - 100);
  const std::string Up = Unique("orange sign-in");
  AddUp(Up);
  EnvVarScope NoDisplay("DISPLAY", nullptr);
  EnvVarScope NoWayland("WAYLAND_DISPLAY", nullptr);
  TStartedApp App({"/INI=" + Ini, "/RUN=" + Up}, Home, Dir, true);
  const std::string Start = Server.Origin() + "/oidc/authorize?";
  ASSERT_TRUE(App.ReadUntil(
      [&] {
        const size_t P = App.Output.find(Start);
        const size_t R = P == std::string::npos ? P : App.Output.find("redirect_uri=", P);
        return R != std::string::npos && App.Output.find('\n', R) != std::string::npos;
      },
      std::chrono::seconds(60)))
      << App.Output;
  std::string URL;
  {
    std::istringstream Lines(App.Output.substr(App.Output.find(Start)));
    for (std::string L; std::getline(Lines, L);) {
      while (!L.empty() && (L.back() == '\r' || L.back() == ' '))
        L.pop_back();
      URL += L;
      if (URL.find("redirect_uri=") != std::string::npos) break;
    }
  }
  EXPECT_NE(URL.find("client_id=qv-orange&"), std::string::npos) << URL;
  TPreparedCommand C;
  C.Argv = {"curl", "-s", "-L", "--max-time", "20", "-o", Dir + "/page.html", URL};
  const TCommandResult B = RunCommandAndWait(C, nullptr, nullptr);
  ASSERT_TRUE(B.Started && B.Finished);
  EXPECT_NE(ReadFileText(Dir + "/page.html").find("Authorisation complete"), std::string::npos)
      << ReadFileText(Dir + "/page.html") << App.Output;
  EXPECT_EQ(App.Wait(std::chrono::seconds(90)), ecSuccess) << App.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local"), "") << App.Output;
  EXPECT_EQ(Server.CountRequests("POST", "/oauth/v2/token", "200"), 1) << Requests();
  EXPECT_EQ(ReadFileText(Ini).find(kSecret), std::string::npos);
  EXPECT_EQ(App.Output.find(kSecret), std::string::npos);
  EXPECT_EQ(LogsText().find(kSecret), std::string::npos);
  // A second run needs no sign-in.
  Put(Dir + "/local/later.txt", "later", time(nullptr) - 50);
  const TAppRun Again = RunProfile(Up);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output;
  EXPECT_EQ(Again.Output.find("/oidc/authorize?"), std::string::npos);
  EXPECT_EQ(Differences(Dir + "/local"), "") << Again.Output;
}

// A token reply whose access token holds a line break is refused: the
// token is never sent, so no header can be added to a request.
TEST_F(OrangeRuns, ATokenWithALineBreakIsRefusedAndNeverSent_Slow) {
  PutOnServer("/Base/a.txt", "alpha");
  const std::string Down = Unique("orange crlf token");
  AddDown(Down, {"RetryFileList=No"});
  ExpectALineBreakTokenRefused(Down, "/oauth/v2/token", "/cloud/v1/");
}

// A service that hands out a new refresh token at each refresh refuses
// the old one: the new one is kept for the next run.
TEST_F(OrangeRuns, ARotatedRefreshTokenIsKeptForTheNextRun_Slow) {
  ExpectRotatedRefreshTokensCarryOver("/oauth/v2/token",
                                      [&](const std::string& At) { return Differences(At); });
}

} // namespace orange_runs
