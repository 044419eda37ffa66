// Whole runs of profiles whose side is an Amazon Cloud Drive folder on the
// service's test server, made with ADD and run with "/RUN=" by the program
// as users run it: every file is compared with the server's by path, bytes,
// size, MD5 and time (the local time the driver keeps in the node's stamp,
// to the second); a run with nothing changed reads only the change feed,
// which also brings files made at the service between runs; a failed
// listing deletes nothing; an upload whose reply names another MD5 fails
// and keeps the stored copy; a name the service refuses is named.
#include <sys/stat.h>
#include <unistd.h>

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

namespace amazon_runs {

using namespace ftp_runs;
using namespace cloud_runs;

constexpr const char* kClient = "qv-amazon";
constexpr const char* kSecret = "qv-amazon-secret";

struct TServed {
  std::string Id, Kind, Md5, Stamp;
  int64_t Size = 0;
};

// Seconds since 1970 of the "modified=" time of a stamp; -1 without one.
int64_t StampSeconds(const std::string& Stamp) {
  const size_t P = Stamp.find("modified=");
  if (P == std::string::npos) return -1;
  tm Tm{};
  if (std::sscanf(Stamp.c_str() + P + 9, "%d-%d-%dT%d:%d:%dZ", &Tm.tm_year, &Tm.tm_mon, &Tm.tm_mday,
                  &Tm.tm_hour, &Tm.tm_min, &Tm.tm_sec) != 6)
    return -1;
  Tm.tm_year -= 1900;
  Tm.tm_mon -= 1;
  return int64_t(timegm(&Tm));
}

class AmazonRuns : public CloudRunTest<peers::TFakeAmazonDriveServer> {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string Tok = Server.IssueTokens();
    Access = peers::FakeJsonString(Tok, "access_token");
    Refresh = peers::FakeJsonString(Tok, "refresh_token");
    Bearer = "Authorization: Bearer " + Access + "\r\n";
    Configure();
    const auto R = Server.Control("POST", "seed", "{\"path\":\"/Base\",\"folders\":1}");
    ASSERT_EQ(R.Status, 200) << R.Body;
  }
  // The program's settings: the server as the service's addresses, the
  // account's tokens as an earlier authorisation left them.
  void Configure(bool WithTokens = true) {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    for (const char* K : {"AmazonDriveAPIURL", "AmazonDriveAuthURL", "AmazonDriveTokenURL"})
      WriteSettingAnsi(K, Server.Origin(), u"Main");
    if (WithTokens)
      KeepTokens(VaultID(std::string("amazon_acd_") + kClient, Server.Origin()), Access, Refresh);
    DoneQVUtilsSettings();
  }
  std::string Url() const override {
    return std::string("ext://") + kClient + ":" + kSecret + "@Amazon Cloud Drive/Base/";
  }
  std::string Settings(const char* Side) const override {
    return std::string("/") + Side + "FTPSettings=Ext:\"ExtProt=Amazon Cloud Drive\"";
  }
  // Calls Each with every node of the server's dump.
  template <class TEach> void ForEachNode(TEach Each) {
    const std::string Dump = Server.Control("GET", "dump").Body;
    const TBytes B(Dump.begin(), Dump.end());
    std::unique_ptr<TJSONObject> O(dynamic_cast<TJSONObject*>(
        TJSONObject::ParseJSONValueOrRaise(B, 0, int32_t(B.size()), true)));
    auto* A = O ? dynamic_cast<TJSONArray*>(O->GetValue(u"nodes")) : nullptr;
    for (int32_t I = 0; A && I < A->Count(); ++I)
      Each(dynamic_cast<TJSONObject*>(A->Get(I)));
  }
  std::map<std::string, TServed> Items() {
    std::map<std::string, TServed> Out;
    ForEachNode([&](TJSONObject* E) {
      const std::string P = JsonStr(E, u"path");
      if (JsonStr(E, u"status") != "AVAILABLE" || P.rfind("/Base/", 0) != 0) return;
      TServed X;
      X.Id = JsonStr(E, u"id");
      X.Kind = JsonStr(E, u"kind");
      X.Md5 = JsonStr(E, u"md5");
      X.Size = JsonInt(E, u"size");
      auto* Props = dynamic_cast<TJSONObject*>(E->GetValue(u"properties"));
      auto* Own = Props ? dynamic_cast<TJSONObject*>(Props->GetValue(u"Quorvanta")) : nullptr;
      X.Stamp = JsonStr(Own, u"stampdata");
      Out[P.substr(6)] = X;
    });
    return Out;
  }
  // What differs between the folder At and the server's nodes below /Base.
  std::string Differences(const std::string& At) {
    return SideDifferences(
        At, Items(), [](const TServed& X) { return X.Kind == "FOLDER"; },
        [](const std::string& Rel, const TServed& X, const std::string& Bytes,
           const struct stat& St) {
          std::string D;
          if (X.Size != int64_t(Bytes.size())) D += "size differs: " + Rel + "\n";
          if (X.Md5 != Md5Hex(Bytes)) D += "bytes differ: " + Rel + "\n";
          if (StampSeconds(X.Stamp) != int64_t(St.st_mtim.tv_sec))
            D += TimeDiffers(Rel, StampSeconds(X.Stamp), St.st_mtim.tv_sec);
          return D;
        });
  }
  // A file at Path below the account's root as another client puts it.
  // "theirs" when the service holds the bytes "theirs" at Rel, else "other".
  std::string TheirsOrOther(const std::string& Rel) {
    const auto All = Items();
    const auto It = All.find(Rel);
    return It != All.end() && It->second.Md5 == Md5Hex("theirs") ? "theirs" : "other";
  }
  std::string PutOnServer(const std::string& Path, const std::string& Text) {
    std::string Q;
    for (unsigned char C : Path) {
      static const char* const Hex = "0123456789ABCDEF";
      if (isalnum(C) || C == '/' || C == '.' || C == '-' || C == '_') {
        Q += char(C);
      } else {
        Q += '%';
        Q += Hex[C >> 4];
        Q += Hex[C & 15];
      }
    }
    const auto R = Server.Control("PUT", "file?path=" + Q, Text);
    EXPECT_EQ(R.Status, 200) << R.Body;
    return peers::FakeJsonString(R.Body, "id");
  }
  std::string Access, Refresh, Bearer;
};

QV_DATABASE_SUITE(AmazonRuns);

TEST_F(AmazonRuns, ItemsNamedEmptyDotOrDotDotFailByNameAndDeleteNothing_Slow) {
  ExpectUnusableNamesFailByName();
}

TEST_F(AmazonRuns, MirrorUpAndDownKeepEveryFile_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeBasicTree(Dir + "/local", T);
  const std::string Up = Unique("acd up");
  AddUp(Up);
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText() << Requests();
  EXPECT_EQ(Differences(Dir + "/local"), "") << First.Output << LogsText();
  EXPECT_EQ(Items().size(), 7u) << Requests();
  EXPECT_EQ(Server.CountRequests("POST", "/cdproxy/cdproxy/"), 0) << Requests();
  for (const std::string& Secret : {Access, Refresh, std::string(kSecret)}) {
    EXPECT_EQ(First.Output.find(Secret), std::string::npos);
    EXPECT_EQ(LogsText().find(Secret), std::string::npos);
  }
  // Nothing changed: nothing to do, and only the change feed is read.
  Server.ClearRequestLog();
  EXPECT_NOTHING_TO_DO(RunProfile(Up));
  EXPECT_EQ(Server.CountRequests("POST", "/cdproxy/nodes"), 0) << Requests();
  EXPECT_EQ(Server.CountRequests("PATCH", ""), 0) << Requests();
  int Listings = 0;
  for (const std::string& L : Server.RequestLines())
    if (L.find("/children") != std::string::npos) ++Listings;
  // At most one folder is listed again ("sub dir/deeper", whose file has a
  // name beyond ASCII): the cache database is not yet trusted for it.
  EXPECT_LE(Listings, 1) << Requests();

  // A changed file goes up again, a removed one goes from the service.
  Put(Dir + "/local/a.txt", "alpha, changed and longer", time(nullptr) - 30);
  std::filesystem::remove(Dir + "/local/sub dir/#hash");
  ExpectRunMatches(Up, Dir + "/local", [&](const std::string& At) { return Differences(At); });

  // Down into an empty folder: the same files, bytes and times.
  ExpectMirrorDownMatches(Unique("acd down"),
                          [&](const std::string& At) { return Differences(At); });
}

TEST_F(AmazonRuns, TwoWayBringsEachSidesNewFileToTheOther_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeBasicTree(Dir + "/local", T);
  const std::string Both = Unique("acd both");
  ASSERT_NO_FATAL_FAILURE(AddBoth(Both));
  const TAppRun One = RunProfile(Both);
  ASSERT_EQ(One.Exit, ecSuccess) << One.Output << LogsText();
  // Made at the service between runs.
  Put(Dir + "/local/new left.txt", "from the left", time(nullptr) - 20);
  PutOnServer("/Base/from cloud.txt", "from the service");
  const TAppRun Two = RunProfile(Both);
  EXPECT_EQ(Two.Exit, ecSuccess) << Two.Output << LogsText();
  EXPECT_EQ(ReadFileText(Dir + "/local/from cloud.txt"), "from the service") << Two.Output;
  EXPECT_EQ(Items().count("new left.txt"), 1u) << Two.Output;
}

// A stop while a new file's properties wait out a long Retry-After ends
// the run within seconds, not as a success: the clean-up of the upload does
// not wait the pause out. The next run stores the file.
TEST_F(AmazonRuns, AStopDuringARetryAfterOfAnUploadsPropertiesEndsTheRunAtOnce_Slow) {
  Put(Dir + "/local/x.txt", "ours", time(nullptr) - 60);
  const std::string Up = Unique("stopped properties wait");
  AddUp(Up);
  const TAppRun Again = StopDuringALongRetryAfter(Up, "PATCH", "/drive/v1/nodes/");
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local"), "") << Requests();
}

TEST_F(AmazonRuns, AListingThatFailsFailsTheRunAndDeletesNothing_Slow) {
  const time_t T = time(nullptr) - 86400;
  MakeBasicTree(Dir + "/local", T);
  const std::string Up = Unique("acd fails");
  AddUp(Up, {"RetryFileList=No"});
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  const auto Before = Items();
  std::filesystem::remove(Dir + "/local/a.txt");
  Server.ClearRequestLog();
  ASSERT_TRUE(Server.AddFaults(
      "[{\"method\":\"POST\",\"path\":\"/drive/v1/changes\",\"count\":-1,\"fault\":\"400\"},"
      "{\"method\":\"GET\",\"path\":\"/drive/v1/nodes/\",\"count\":-1,\"fault\":\"400\"}]"));
  const TAppRun R = RunProfile(Up);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_EQ(Server.CountRequests("PUT", "/drive/v1/trash"), 0) << Requests();
  EXPECT_EQ(Server.CountRequests("POST", "/cdproxy/nodes"), 0) << Requests();
  EXPECT_EQ(Items().size(), Before.size());
  ASSERT_TRUE(Server.ClearFaults());
  ExpectRunMatches(Up, Dir + "/local", [&](const std::string& At) { return Differences(At); });
}

// Replies the service marks as a part of the listing are never taken
// whole, and no local copy goes: a folder's children counting more than
// its pages hold fail the run; changes that name no checkpoint to go on
// from give way to a listing folder by folder.
TEST_F(AmazonRuns, AListingMarkedAsAPartIsNeverTakenWholeAndNothingIsDeleted_Slow) {
  const std::vector<std::string> Names = {"a.txt", "b.txt", "c.txt"};
  for (const std::string& N : Names) {
    PutOnServer("/Base/" + N, "bytes of " + N);
    Put(Dir + "/back/" + N, "bytes of " + N, time(nullptr) - 3600);
  }
  std::string BaseId;
  ForEachNode([&](TJSONObject* E) {
    if (JsonStr(E, u"path") == "/Base") BaseId = JsonStr(E, u"id");
  });
  ASSERT_FALSE(BaseId.empty());
  // The service's changes two nodes a page: the first page as it is, the
  // second without its checkpoints (the rest never comes).
  auto Changes = [&](const std::string& Body) {
    return Server.Request("POST", "/drive/v1/changes", Body, Bearer).Body;
  };
  auto WithoutMember = [](std::string Text, const std::string& Key) {
    for (size_t P; (P = Text.find("\"" + Key + "\":\"")) != std::string::npos;)
      Text.erase(P, Text.find('"', P + Key.size() + 4) + 2 - P);
    return Text;
  };
  const std::string First = Changes("{\"maxNodes\":2}");
  const size_t At = First.rfind("\"checkpoint\":\"");
  ASSERT_NE(At, std::string::npos) << First;
  const std::string Checkpoint = First.substr(At + 14, First.find('"', At + 14) - At - 14);
  const std::string Second = WithoutMember(
      Changes("{\"maxNodes\":2,\"checkpoint\":\"" + Checkpoint + "\"}"), "checkpoint");
  ASSERT_EQ((First + Second).find("\"end\""), std::string::npos) << First << Second;
  // A folder's first child, counted with the others, without its next page.
  const std::string Children = WithoutMember(
      Server.Request("GET", "/drive/v1/nodes/" + BaseId + "/children?limit=1", "", Bearer).Body,
      "nextToken");
  // Listed folder by folder, the side reads no feed: the run fails.
  const std::string Listed = Unique("acd counted"), Fed = Unique("acd fed");
  TAppRun M = Add(Listed, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()),
                           Settings("Left") + ",Flags=AvoidRecursiveOrChangesAPI",
                           "/RIGHT=" + Dir + "/back/", "RetryFileList=No"});
  ASSERT_EQ(M.Exit, ecSuccess) << M.Output;
  ExpectAPartialListingDeletesNothing(
      Listed,
      R"([{"method":"GET","path":"/drive/v1/nodes/)" + BaseId +
          R"(/children","count":-1,"fault":"reply","body":)" + JsonQuoted(Children) + "}]",
      Names, "Amazon Drive says the listing may be incomplete (count 3, 1 listed)");
  // The feed's part is not taken: the side is listed folder by folder.
  for (const std::string& N : Names)
    Put(Dir + "/back/" + N, "bytes of " + N, time(nullptr) - 3600);
  AddDown(Fed, {"RetryFileList=No"});
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"POST","path":"/drive/v1/changes","count":1,"fault":"reply","body":)" +
      JsonQuoted(First) +
      R"(},{"method":"POST","path":"/drive/v1/changes","count":-1,"fault":"reply","body":)" +
      JsonQuoted(Second) + "}]"));
  const TAppRun R = RunProfile(Fed);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_NE((R.Output + LogsText())
                .find("Amazon Drive says the listing may be incomplete (changes without a "
                      "checkpoint)"),
            std::string::npos)
      << R.Output << LogsText();
  for (const std::string& N : Names)
    EXPECT_EQ(ReadFileText(Dir + "/back/" + N), "bytes of " + N) << N << R.Output;
}

// A new file meets another client's of its name stored during the run:
// the other's is neither taken for this upload nor trashed, and the file
// fails by name.
TEST_F(AmazonRuns, AnotherClientsFileStoredDuringTheRunIsNotReplaced_Slow) {
  ExpectAnotherClientsNewFileIsNotReplaced(
      "POST", "/cdproxy/nodes",
      [&](const std::string& Bytes) { PutOnServer("/Base/x.txt", Bytes); },
      [&] { return TheirsOrOther("x.txt"); },
      "Amazon Cloud Drive holds another file named x.txt there than the one sent");
}

// A listed file another client replaces during the run is not replaced
// in turn: neither moved aside nor trashed, and the file fails by name.
TEST_F(AmazonRuns, AListedFileAnotherClientReplacesDuringTheRunIsNotReplaced_Slow) {
  ExpectAnotherClientsNewFileIsNotReplaced(
      "POST", "/cdproxy/nodes",
      [&](const std::string& Bytes) { PutOnServer("/Base/x.txt", Bytes); },
      [&] { return TheirsOrOther("x.txt"); },
      "Amazon Cloud Drive holds another version of x.txt than the one this run listed", true);
  EXPECT_EQ(Items().size(), 1u) << Requests();
}

// The service's replies name another MD5 than the bytes sent: the file
// fails, the copy stored before stays as it was; the next run sends it.
TEST_F(AmazonRuns, AnUploadWhoseReplyDoesNotMatchKeepsTheOldCopy_Slow) {
  Put(Dir + "/local/doc.txt", "first version", time(nullptr) - 3600);
  const std::string Up = Unique("acd md5");
  AddUp(Up);
  LimitRetryWaits("3");
  ASSERT_EQ(RunProfile(Up).Exit, ecSuccess) << LogsText();
  const std::string OldMd5 = Items()["doc.txt"].Md5;
  Put(Dir + "/local/doc.txt", "second version", time(nullptr) - 60);
  ASSERT_EQ(Server.Control("POST", "lie", "{\"what\":\"md5\",\"count\":1000}").Status, 204);
  const TAppRun R = RunProfile(Up);
  ExpectFailedByItself(R);
  EXPECT_NE((R.Output + LogsText()).find("MD5 mismatch"), std::string::npos) << R.Output;
  const auto Mid = Items();
  ASSERT_EQ(Mid.count("doc.txt"), 1u) << Requests();
  EXPECT_EQ(Mid.at("doc.txt").Md5, OldMd5);
  EXPECT_EQ(Mid.size(), 1u) << "no half-done upload is left" << R.Output << LogsText()
                            << Requests();
  ASSERT_EQ(Server.Control("POST", "lie", "{\"what\":\"md5\",\"count\":-1000}").Status, 204);
  const TAppRun Again = RunProfile(Up);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local"), "") << Again.Output;
}

// A name the service refuses (a control character) is named in the run's
// output; the other files go up.
TEST_F(AmazonRuns, ANameTheServiceRefusesIsNamed_Slow) {
  const time_t T = time(nullptr) - 3600;
  Put(Dir + "/local/bad\x01name.txt", "refused", T);
  Put(Dir + "/local/good.txt", "taken", T);
  const std::string Up = Unique("acd names");
  AddUp(Up);
  const TAppRun R = RunProfile(Up);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_NE((R.Output + LogsText()).find("name.txt"), std::string::npos) << R.Output;
  EXPECT_NE((R.Output + LogsText()).find("Invalid name"), std::string::npos)
      << R.Output << LogsText();
  EXPECT_EQ(Items().count("good.txt"), 1u);
  // The refusal is final: the file is sent at most once more.
  EXPECT_LE(Server.CountRequests("POST", "/cdproxy/nodes", "400"), 2) << Requests();
}

// A folder name the service refuses ends at once: each walk that makes
// the path asks once, with no pause between the driver's tries.
TEST_F(AmazonRuns, AFolderNameTheServiceRefusesIsNamed_Slow) {
  const time_t T = time(nullptr) - 3600;
  Put(Dir + "/local/bad\x01"
            "dir/in.txt",
      "refused", T);
  Put(Dir + "/local/good.txt", "taken", T);
  const std::string Up = Unique("acd folder names");
  AddUp(Up);
  const auto Start = std::chrono::steady_clock::now();
  const TAppRun R = RunProfile(Up);
  const auto Took = std::chrono::steady_clock::now() - Start;
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_NE((R.Output + LogsText()).find("Invalid name"), std::string::npos)
      << R.Output << LogsText();
  EXPECT_EQ(Items().count("good.txt"), 1u);
  EXPECT_EQ(Items().size(), 1u) << Requests();
  // Well before the run's alarm: the refusal ended it, not the pauses.
  EXPECT_LT(Took, std::chrono::seconds(30)) << Requests() << LogsText();
}

// A folder the service refused stays refused for the run: its files, also
// those a level deeper, fail by name with the service's reason, and the
// service is asked for the folder once.
TEST_F(AmazonRuns, AFolderTheServiceRefusedIsAskedForOnceForAllItsFiles_Slow) {
  const time_t T = time(nullptr) - 3600;
  const std::string Bad = "bad\x01"
                          "dir";
  for (const char* F : {"a.txt", "b.txt", "c.txt", "deeper/d.txt", "deeper/e.txt"})
    Put(Dir + "/local/" + Bad + "/" + F, F, T);
  Put(Dir + "/local/good.txt", "taken", T);
  const std::string Up = Unique("acd refused folder");
  AddUp(Up);
  Server.ClearRequestLog();
  const TAppRun R = RunProfile(Up);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  const std::string All = R.Output + LogsText();
  for (const char* F : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"})
    EXPECT_NE(All.find(F), std::string::npos) << F << "\n" << R.Output;
  EXPECT_NE(All.find("Invalid name"), std::string::npos) << All;
  EXPECT_EQ(Items().count("good.txt"), 1u);
  EXPECT_EQ(Items().size(), 1u) << Requests();
  EXPECT_EQ(Server.CountRequests("POST", "/drive/v1/nodes", "400"), 1) << Requests() << All;
  // Each file's failure carries the service's answer.
  EXPECT_EQ(LinesWith(LogsText(), "Exception Cannot create the folder", "Invalid name"), 5)
      << LogsText();
}

TEST_F(AmazonRuns, TheFirstRunAuthorisesInTheBrowserAsAUserDoes_Slow) {
  // No tokens yet: the run in the foreground prints the sign-in URL (no
  // display here), the user opens it (curl is the browser), and the run
  // goes on with the tokens.
  const std::string ID = VaultID(std::string("amazon_acd_") + kClient, Server.Origin());
  CloudTokenVault()->SetTokens_Access_Refresh(UTF8Decode(ID), u"", u"");
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  QVUseIniRead = nullptr;
  CloudTokenVault()
      ->GetCloudTokens(UTF8Decode(ID))
      ->SaveTokens(true, false, false, false, true, true);
  DoneQVUtilsSettings();
  Put(Dir + "/local/signed.txt", "after the sign-in", time(nullptr) - 100);
  const std::string Up = Unique("acd sign-in");
  AddUp(Up);
  EnvVarScope NoDisplay("DISPLAY", nullptr);
  EnvVarScope NoWayland("WAYLAND_DISPLAY", nullptr);
  TStartedApp App({"/INI=" + Ini, "/RUN=" + Up}, Home, Dir, true);
  const std::string Start = Server.Origin() + "/ap/oa?";
  // The URL ends with its redirect, the loopback callback.
  const std::string End = "redirect_uri=http%3A%2F%2Flocalhost%3A";
  ASSERT_TRUE(App.ReadUntil(
      [&] {
        const size_t P = App.Output.find(End);
        return P != std::string::npos && App.Output.find('\n', P) != std::string::npos;
      },
      std::chrono::seconds(60)))
      << App.Output;
  std::string URL;
  {
    const size_t From = App.Output.find(Start);
    ASSERT_NE(From, std::string::npos) << App.Output;
    std::istringstream Lines(App.Output.substr(From));
    for (std::string L; std::getline(Lines, L);) {
      while (!L.empty() && (L.back() == '\r' || L.back() == ' '))
        L.pop_back();
      URL += L;
      if (URL.find(End) != std::string::npos) break;
    }
  }
  EXPECT_NE(URL.find("client_id=qv-amazon"), std::string::npos) << URL;
  EXPECT_NE(URL.find("scope=clouddrive%3Aread%20clouddrive%3Awrite"), std::string::npos) << URL;
  TPreparedCommand C;
  C.Argv = {"curl", "-s", "-L", "--max-time", "20", "-o", Dir + "/page.html", URL};
  const TCommandResult B = RunCommandAndWait(C, nullptr, nullptr);
  ASSERT_TRUE(B.Started && B.Finished);
  EXPECT_NE(ReadFileText(Dir + "/page.html").find("Authorisation complete"), std::string::npos)
      << ReadFileText(Dir + "/page.html") << App.Output;
  EXPECT_EQ(App.Wait(std::chrono::seconds(90)), ecSuccess) << App.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local"), "") << App.Output;
  EXPECT_EQ(Server.CountRequests("POST", "/auth/o2/token", "200"), 1) << Requests();
  EXPECT_EQ(ReadFileText(Ini).find(kSecret), std::string::npos);
  EXPECT_EQ(App.Output.find(kSecret), std::string::npos);
  EXPECT_EQ(LogsText().find(kSecret), std::string::npos);
  // A second run needs no sign-in.
  Put(Dir + "/local/later.txt", "later", time(nullptr) - 50);
  const TAppRun Again = RunProfile(Up);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output;
  EXPECT_EQ(Again.Output.find("/ap/oa?"), std::string::npos);
  EXPECT_EQ(Differences(Dir + "/local"), "") << Again.Output;
}

// A changed file goes up beside the old one; the service then refuses to
// give the new node the file's name: the old copy is back under its name
// with its bytes, nothing of the failed upload is left, the run fails
// naming the file, and the next run without the fault replaces it.
TEST_F(AmazonRuns, ARenameTheServiceRefusesKeepsTheOldFileUnderItsName_Slow) {
  Put(Dir + "/local/doc.txt", "first version", time(nullptr) - 3600);
  const std::string Up = Unique("acd keep old");
  AddUp(Up);
  ASSERT_EQ(RunProfile(Up).Exit, ecSuccess) << LogsText();
  const TServed Old = Items()["doc.txt"];
  ASSERT_FALSE(Old.Id.empty()) << Requests();
  Put(Dir + "/local/doc.txt", "second, longer version", time(nullptr) - 60);
  // Every rename of another node than the old file is refused; the old
  // file's own (first rule) go through.
  ASSERT_TRUE(
      Server.AddFaults(R"([{"method":"PATCH","path":"/drive/v1/nodes/)" + Old.Id +
                       R"(","fault":"slow","rate":100000000,"count":-1},)" +
                       R"({"method":"PATCH","path":"/drive/v1/nodes/","fault":"409",)" +
                       R"("message":"A node with this name already exists.","count":-1}])"));
  const TAppRun R = RunProfile(Up);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_NE(R.Output.find("doc.txt"), std::string::npos) << R.Output;
  const auto Mid = Items();
  EXPECT_EQ(Mid.size(), 1u) << Requests();
  ASSERT_EQ(Mid.count("doc.txt"), 1u) << Requests();
  EXPECT_EQ(Mid.at("doc.txt").Id, Old.Id);
  EXPECT_EQ(Mid.at("doc.txt").Md5, Old.Md5);
  // The old file moved aside and back.
  EXPECT_GE(Server.CountRequests("PATCH", "/drive/v1/nodes/" + Old.Id, "200"), 2) << Requests();

  ASSERT_TRUE(Server.ClearFaults());
  ExpectRunMatches(Up, Dir + "/local", [&](const std::string& At) { return Differences(At); });
  EXPECT_EQ(Items().size(), 1u) << Requests();
}

// A name the service keeps refusing ends the file after one more try,
// within seconds, naming the service's answer.
TEST_F(AmazonRuns, ANameTheServiceKeepsRefusingEndsTheFileSoon_Slow) {
  ExpectAKeptRefusalEndsTheFileSoon("POST", "/cdproxy/nodes", "409", "NAME_ALREADY_EXISTS",
                                    "Node with the name x.txt already exists",
                                    "Amazon Cloud Drive refuses the name x.txt (HTTP 409)");
}

// A token reply whose access token holds a line break is refused: the
// token is never sent, so no header can be added to a request.
TEST_F(AmazonRuns, ATokenWithALineBreakIsRefusedAndNeverSent_Slow) {
  PutOnServer("/Base/a.txt", "alpha");
  const std::string Down = Unique("acd crlf token");
  AddDown(Down, {"RetryFileList=No"});
  ExpectALineBreakTokenRefused(Down, "/auth/o2/token", "/drive/v1/");
}

} // namespace amazon_runs
