// Whole runs of the program against the Google Drive test server for the
// transfers: a large file whose upload session loses its connection half
// way goes on from the byte the server holds, and files deleted by a run
// go to the service's trash or away for good as the profile says.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "CloudTokens.h"
#include "CloudRunSupport.h"
#include "FtpRunSupport.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVMD5Utils.h"
#include "QVUtilsSettings.h"
#include "TestLabels.h"
#include "peers/FakeCloudServers.h"

namespace gdrive_transfer_runs {

using namespace ftp_runs;
using namespace cloud_runs;

constexpr const char* kClient = "qv-test.apps.googleusercontent.com";
constexpr const char* kSecret = "qv-test-secret";

struct TServed {
  std::string Id, Md5;
  int64_t Size = 0;
  bool Trashed = false;
};

class GDriveTransferRuns : public CloudRunTest<peers::TFakeGDriveServer> {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartService({"local", "logs", "db", "locks"}));
    const std::string Tok = Server.IssueTokens();
    const std::string Access = peers::FakeJsonString(Tok, "access_token");
    Bearer = "Authorization: Bearer " + Access + "\r\n";
    // The server as the service's endpoints, the account's tokens as an
    // earlier authorisation left them.
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    WriteSettingAnsi("GoogleDriveAPIURL", Server.Origin(), u"Main");
    WriteSettingAnsi("GoogleDriveAccountsURL", Server.Origin(), u"Main");
    KeepTokens(VaultID(std::string("google_") + kClient, Server.Origin()), Access,
               peers::FakeJsonString(Tok, "refresh_token"));
    DoneQVUtilsSettings();
    const auto R = Server.Request("POST", "/drive/v3/files",
                                  "{\"name\":\"Base\",\"mimeType\":"
                                  "\"application/vnd.google-apps.folder\",\"parents\":[\"" +
                                      Server.RootId() + "\"]}",
                                  Bearer);
    ASSERT_EQ(R.Status, 200) << R.Body;
  }
  std::string Url() const override {
    return std::string("ext://") + kClient + ":" + kSecret + "@Google Drive/Base/";
  }
  std::string Settings(const char* Side) const override {
    return std::string("/") + Side + "FTPSettings=Ext:\"ExtProt=Google Drive\"";
  }
  // A mirror up into /Base; Extra: further settings of the profile.
  void AddUp(const std::string& Name, std::vector<std::string> Extra) {
    std::vector<std::string> Args{"ADD",
                                  "/NEWNAME=" + Name,
                                  "/INI=" + Ini,
                                  "UADel",
                                  "/UADelPerc=100",
                                  "/MODE=EXACTMIRROR",
                                  "/LEFT=" + Dir + "/local/",
                                  "/RIGHT=" + Side(Url()),
                                  Settings("Right")};
    Args.insert(Args.end(), Extra.begin(), Extra.end());
    const TAppRun M = Run(Args);
    ASSERT_EQ(M.Exit, ecSuccess) << M.Output;
  }
  // The server's files below /Base (trashed ones too), by path below it.
  std::map<std::string, TServed> Items() {
    std::map<std::string, TServed> Out;
    ForEachServed(u"path", [&](TJSONObject* E, const std::string& Rel) {
      TServed X;
      X.Id = JsonStr(E, u"id");
      X.Md5 = JsonStr(E, u"md5");
      X.Trashed = dynamic_cast<TJSONTrue*>(E->GetValue(u"trashed")) != nullptr;
      X.Size = JsonInt(E, u"size");
      Out[Rel] = X;
    });
    return Out;
  }

  std::string Bearer;
};

QV_DATABASE_SUITE(GDriveTransferRuns);

TEST_F(GDriveTransferRuns, ALargeUploadCutHalfWayGoesOnFromTheServersOffset_Slow) {
  const std::string Data = RandomBytes(30 << 20, 17);
  Put(Dir + "/local/big.bin", Data, time(nullptr) - 3600);
  Put(Dir + "/local/small.txt", "small", time(nullptr) - 3600);
  // The session's content request loses its connection after 15 MiB.
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"PUT","path":"/upload/drive/v3/files","query":"upload_id=","fault":"abort","bytes":15728640,"count":1}])"));
  const std::string Up = Unique("drive big");
  AddUp(Up, {"RecycleDel=No", "/DeletedFileAction=scaDeletePermanently"});
  Server.ClearRequestLog();
  const TAppRun R = RunProfile(Up);
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output << LogsText() << Requests();
  const auto S = Items();
  ASSERT_TRUE(S.count("big.bin")) << Requests();
  EXPECT_EQ(S.at("big.bin").Size, int64_t(Data.size()));
  EXPECT_EQ(S.at("big.bin").Md5, Md5Hex(Data));
  // One session: the cut part, the status query answered with the
  // server's offset, the rest; never a second session or a new start.
  EXPECT_EQ(Server.CountRequests("PUT", "/upload/drive/v3/files", "abort"), 1) << Requests();
  EXPECT_EQ(Server.CountRequests("PUT", "/upload/drive/v3/files", "308"), 1) << Requests();
  EXPECT_EQ(Server.CountRequests("POST", "/upload/drive/v3/files"), 2) << Requests();
  EXPECT_EQ(S.at("small.txt").Md5, Md5Hex("small"));
}

TEST_F(GDriveTransferRuns, DeletedFilesGoToTheTrashOrAwayAsTheProfileSays) {
  const time_t T = time(nullptr) - 3600;
  Put(Dir + "/local/keep.txt", "keep", T);
  Put(Dir + "/local/trash me.txt", "trash", T);
  Put(Dir + "/local/delete me.txt", "delete", T);
  const std::string Trashing = Unique("drive trashing");
  AddUp(Trashing, {"RecycleDel=Yes"});
  const std::string Deleting = Unique("drive deleting");
  AddUp(Deleting, {"RecycleDel=No", "/DeletedFileAction=scaDeletePermanently"});
  ASSERT_EQ(RunProfile(Trashing).Exit, ecSuccess) << LogsText();
  ASSERT_EQ(Items().size(), 3u) << Requests();
  const std::string TrashId = Items().at("trash me.txt").Id;
  const std::string DeleteId = Items().at("delete me.txt").Id;
  // Trashed, not gone: the user can take it back, and the next run does
  // not take the trashed file for one still there.
  std::filesystem::remove(Dir + "/local/trash me.txt");
  const TAppRun A = RunProfile(Trashing);
  EXPECT_EQ(A.Exit, ecSuccess) << A.Output << LogsText();
  ASSERT_TRUE(Items().count("trash me.txt")) << Requests();
  EXPECT_TRUE(Items().at("trash me.txt").Trashed) << A.Output << LogsText() << Requests();
  EXPECT_EQ(
      Server.Request("GET", "/drive/v3/files/" + TrashId + "?fields=trashed", "", Bearer).Status,
      200);
  EXPECT_NOTHING_TO_DO(RunProfile(Trashing));
  // Deleted for good where the profile does not recycle.
  std::filesystem::remove(Dir + "/local/delete me.txt");
  const TAppRun B = RunProfile(Deleting);
  EXPECT_EQ(B.Exit, ecSuccess) << B.Output << LogsText();
  EXPECT_EQ(Server.Request("GET", "/drive/v3/files/" + DeleteId, "", Bearer).Status, 404);
  EXPECT_FALSE(Items().count("delete me.txt"));
  EXPECT_FALSE(Items().at("keep.txt").Trashed);
}

// The service keeps times to the millisecond: a file whose time has a
// fraction of a second is not taken for changed by the next run.
TEST_F(GDriveTransferRuns, TimesWithFractionsOfASecondStayTheSameNextRun) {
  const time_t T = time(nullptr) - 3600;
  Put(Dir + "/local/half.txt", "half a second", T, 500000000);
  Put(Dir + "/local/odd.txt", "odd", T - 7, 123456789);
  const std::string Up = Unique("drive fractions");
  AddUp(Up, {"RecycleDel=No", "/DeletedFileAction=scaDeletePermanently"});
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  Server.ClearRequestLog();
  EXPECT_NOTHING_TO_DO(RunProfile(Up));
  EXPECT_EQ(Server.CountRequests("", "/upload/"), 0) << Requests();
}

// A native document of the service comes down exported into the format the
// program's settings name, under its title and that format's extension, or
// as a link file where the side asks for links.
TEST_F(GDriveTransferRuns, NativeDocumentsComeDownExportedOrAsLinks) {
  const auto Base =
      Server.Request("GET", "/drive/v3/files?q=name%3D%27Base%27&fields=files(id)", "", Bearer);
  std::string BaseId;
  {
    const TBytes B(Base.Body.begin(), Base.Body.end());
    std::unique_ptr<TJSONObject> O(
        dynamic_cast<TJSONObject*>(TJSONObject::ParseJSONValue(B, 0, int32_t(B.size()), true)));
    auto* F = O ? dynamic_cast<TJSONArray*>(O->GetValue(u"files")) : nullptr;
    if (F && F->Count() == 1) BaseId = JsonStr(dynamic_cast<TJSONObject*>(F->Get(0)), u"id");
  }
  ASSERT_FALSE(BaseId.empty()) << Base.Body;
  const auto N = Server.Control("POST", "native",
                                "{\"parentId\":\"" + BaseId +
                                    "\",\"name\":\"Report\",\"mimeType\":"
                                    "\"application/vnd.google-apps.document\",\"text\":\"hello\"}");
  ASSERT_EQ(N.Status, 200) << N.Body;
  const std::string DocId = peers::FakeJsonString(N.Body, "id");
  const std::string Down = Unique("drive docs down");
  std::filesystem::create_directories(Dir + "/back");
  std::vector<std::string> Args{
      "ADD",
      "/NEWNAME=" + Down,
      "/INI=" + Ini,
      "UADel",
      "/UADelPerc=100",
      "RecycleDel=No",
      "/MODE=EXACTMIRROR",
      "/LEFT=" + Side(std::string("ext://") + kClient + ":" + kSecret + "@Google Drive/Base/"),
      "/LeftFTPSettings=Ext:\"ExtProt=Google Drive\"",
      "/RIGHT=" + Dir + "/back/"};
  ASSERT_EQ(Run(Args).Exit, ecSuccess);
  const TAppRun R = RunProfile(Down);
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output << LogsText() << Requests();
  const auto E = Server.Request(
      "GET",
      "/drive/v3/files/" + DocId +
          "/export?mimeType=application%2Fvnd.openxmlformats-officedocument.wordprocessingml."
          "document",
      "", Bearer);
  ASSERT_EQ(E.Status, 200) << E.Body;
  EXPECT_EQ(ReadFileText(Dir + "/back/Report.docx"), E.Body) << R.Output << LogsText();
  // Where the side asks for links: a shortcut that opens the document.
  const std::string Links = Unique("drive docs as links");
  std::filesystem::create_directories(Dir + "/links");
  Args[1] = "/NEWNAME=" + Links;
  Args[8] = "/LeftFTPSettings=Ext:\"ExtProt=Google Drive\",Flags=AddtlOpt2";
  Args[9] = "/RIGHT=" + Dir + "/links/";
  ASSERT_EQ(Run(Args).Exit, ecSuccess);
  Server.ClearRequestLog();
  const TAppRun L = RunProfile(Links);
  ASSERT_EQ(L.Exit, ecSuccess) << L.Output << LogsText() << Requests();
  EXPECT_EQ(ReadFileText(Dir + "/links/Report.docx.url"),
            "[InternetShortcut]\r\nURL=https://drive.google.com/file/d/" + DocId + "\r\n")
      << L.Output << LogsText();
  EXPECT_EQ(Server.CountRequests("GET", "/drive/v3/files/" + DocId + "/export"), 0) << Requests();
}

// Office files converted into native documents on the way up, where the
// side asks for it: stored as documents, and not sent again by the next run.
TEST_F(GDriveTransferRuns, ConvertedUploadsAreNotSentAgain) {
  const time_t T = time(nullptr) - 3600;
  Put(Dir + "/local/Budget.xlsx", RandomBytes(3000, 8), T);
  Put(Dir + "/local/plain.bin", "plain", T);
  const std::string Up = Unique("drive converting");
  std::vector<std::string> Args{
      "ADD",
      "/NEWNAME=" + Up,
      "/INI=" + Ini,
      "UADel",
      "/UADelPerc=100",
      "RecycleDel=No",
      "/MODE=EXACTMIRROR",
      "/LEFT=" + Dir + "/local/",
      "/RIGHT=" + Side(std::string("ext://") + kClient + ":" + kSecret + "@Google Drive/Base/"),
      "/RightFTPSettings=Ext:\"ExtProt=Google Drive\",Flags=AddtlOpt"};
  ASSERT_EQ(Run(Args).Exit, ecSuccess);
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText() << Requests();
  const auto S = Items();
  EXPECT_TRUE(S.count("Budget")) << Requests();
  EXPECT_TRUE(S.count("plain.bin"));
  Server.ClearRequestLog();
  const TAppRun Second = RunProfile(Up);
  EXPECT_EQ(Second.Exit, ecSuccess) << Second.Output << LogsText();
  EXPECT_EQ(Server.CountRequests("", "/upload/"), 0) << Second.Output << LogsText() << Requests();
  EXPECT_EQ(Items().size(), 2u) << Requests();
}

} // namespace gdrive_transfer_runs
