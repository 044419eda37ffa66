// Uploads of the Google Drive driver against the Google Drive test server:
// one multipart request for small files, resumable sessions for large ones
// and special names, a session that resumes from the byte the server holds
// after its connection dropped, replacing files in place, conversion into
// native documents, and the refusals.
#include "GDriveTransferTestSupport.h"

#include "../ProtocolLogCapture.h"
#include "QVMD5Utils.h"

namespace {

using namespace gdxfer_test;

std::string Md5Of(const std::string& S) {
  std::string H = MD5HexOfBuffer(S.data(), uint32_t(S.size()));
  for (char& C : H)
    if (C >= 'A' && C <= 'F') C = char(C - 'A' + 'a');
  return H;
}

class GDriveUpload : public GDriveTransferTest {};

TEST_F(GDriveUpload, SmallFilesInOneRequestLargeAndDotNamesInSessionsBytesProvenByMD5) {
  Start();
  List();
  struct {
    const char* Name;
    size_t Size;
    int Posts, Puts;
  } const Cases[] = {
      {"empty.bin", 0, 1, 0},    {"small.txt", 1000, 1, 0}, {"below.bin", 5242879, 1, 0},
      {"at.bin", 5242880, 1, 1}, {".dotted", 10, 1, 1},     {"~tilde", 10, 1, 1},
  };
  unsigned Seed = 1;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Server.ClearRequestLog();
    const std::string Data = Bytes(C.Size, Seed++);
    const int64_t Ft = 133000000000000000LL;
    TCustomCloudItem* It = Upload(nullptr, C.Name, Data, &Ft);
    EXPECT_EQ(Server.CountRequests("POST", "/upload/drive/v3/files"), C.Posts);
    EXPECT_EQ(Server.CountRequests("PUT", "/upload/drive/v3/files"), C.Puts);
    EXPECT_EQ(Server.RequestLines().size(), size_t(C.Posts + C.Puts));
    const auto Served = Dump();
    ASSERT_TRUE(Served.count(std::string("/") + C.Name));
    const TServed& S = Served.at(std::string("/") + C.Name);
    EXPECT_EQ(S.Id, It->FileIDUTF8());
    EXPECT_EQ(S.Size, int64_t(C.Size));
    EXPECT_EQ(S.Md5, Md5Of(Data));
    EXPECT_EQ(S.Modified, "2022-06-18T04:26:40.000Z");
    EXPECT_EQ(Content(S.Id), Data);
    // The item knows the file as the service proved it.
    EXPECT_EQ(It->Size(), int64_t(C.Size));
    EXPECT_EQ(It->md5Checksum(), Md5Of(Data));
    EXPECT_EQ(It->ItemType(), ciFile);
  }
  // A text file's content goes as octet-stream; its type stays text/plain.
  auto G = Parse(Get(Dump().at("/small.txt").Id, "mimeType").Body);
  EXPECT_EQ(JStr(G.get(), u"mimeType"), "text/plain");
}

TEST_F(GDriveUpload, ReplacingKeepsTheFileAndAGoneFileIsMadeAgain) {
  Start();
  const std::string Id = Put(Root, "r.bin", "old bytes");
  const std::string Gone = Put(Root, "gone.bin", "x");
  List();
  Server.ClearRequestLog();
  Upload(nullptr, "r.bin", "new bytes", nullptr, Item("/r.bin"));
  // One multipart request with the content, one with the metadata.
  EXPECT_EQ(Server.CountRequests("PATCH", "/upload/drive/v3/files/" + Id), 1);
  EXPECT_EQ(Server.CountRequests("PATCH", "/drive/v3/files/" + Id), 1);
  EXPECT_EQ(Content(Id), "new bytes");
  EXPECT_EQ(Item("/r.bin")->FileIDUTF8(), Id);
  // Large replacement through a session on the same file.
  const std::string Big = Bytes(6 << 20, 7);
  Upload(nullptr, "r.bin", Big, nullptr, Item("/r.bin"));
  EXPECT_EQ(Content(Id), Big);
  EXPECT_EQ(Dump().at("/r.bin").Id, Id);
  // The service no longer knows the file: a new one is made, the item
  // takes its ID.
  ASSERT_EQ(Server.Request("DELETE", "/drive/v3/files/" + Gone, "", Bearer).Status, 204);
  TCustomCloudItem* G = Upload(nullptr, "gone.bin", "again", nullptr, Item("/gone.bin"));
  ASSERT_TRUE(Dump().count("/gone.bin"));
  EXPECT_NE(G->FileIDUTF8(), Gone);
  EXPECT_EQ(Dump().at("/gone.bin").Id, G->FileIDUTF8());
  EXPECT_EQ(Content(G->FileIDUTF8()), "again");
  EXPECT_EQ(Dump().size(), 2u);
}

TEST_F(GDriveUpload, ATrashedFileReplacedComesBackFromTheTrash) {
  Start();
  const std::string Id = Put(Root, "t.bin", "old");
  List();
  Trash(Id);
  Upload(nullptr, "t.bin", "new", nullptr, Item("/t.bin"));
  const TServed S = Dump().at("/t.bin");
  EXPECT_FALSE(S.Trashed);
  EXPECT_EQ(S.Id, Id);
  EXPECT_EQ(Content(Id), "new");
}

// The service refusing a multipart body's checksum or metadata turns every
// later upload of the process to sessions (files with content) and to
// metadata first (empty files).
TEST_F(GDriveUpload, ARefusedMultipartSwitchesTheProcessToSessions) {
  Start();
  List();
  struct TRestore {
    ~TRestore() {
      UseMultipartUpload = true;
      ForceResumableUpload = false;
    }
  } Restore;
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"POST","path":"/upload/drive/v3/files","query":"uploadType=multipart","fault":"400","reason":"Metadata part is too large","count":1}])"));
  Server.ClearRequestLog();
  Upload(nullptr, "m.bin", "small");
  EXPECT_FALSE(UseMultipartUpload);
  EXPECT_TRUE(ForceResumableUpload);
  EXPECT_EQ(Server.RequestLines(), (std::vector<std::string>{"POST /upload/drive/v3/files 400",
                                                             "POST /upload/drive/v3/files 200",
                                                             "PUT /upload/drive/v3/files 200"}));
  EXPECT_EQ(Content(Dump().at("/m.bin").Id), "small");
  Server.ClearRequestLog();
  Upload(nullptr, "e.bin", "");
  const TServed E = Dump().at("/e.bin");
  EXPECT_EQ(E.Size, 0);
  EXPECT_EQ(Server.CountRequests("POST", "/drive/v3/files"), 1);
  EXPECT_EQ(Server.CountRequests("PATCH", "/upload/drive/v3/files/" + E.Id), 1);
}

TEST_F(GDriveUpload, ASessionCutHalfWayResumesFromTheServersOffset_Slow) {
  Start();
  List();
  const std::string Data = Bytes(30 << 20, 3);
  // The content request's connection drops after 15 MiB; the server keeps
  // what came (whole chunk units).
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"PUT","path":"/upload/drive/v3/files","query":"upload_id=","fault":"abort","bytes":15728640,"count":1}])"));
  Server.ClearRequestLog();
  const std::string Logs = T.File("logs");
  ::mkdir(Logs.c_str(), 0700);
  TCustomCloudItem* It = nullptr;
  const std::string Failure =
      protocol_logs::WithProtocolLog(Logs, [&] { It = Upload(nullptr, "big.bin", Data); });
  ASSERT_EQ(Failure, "");
  // The content's requests: the session, the cut part, the status query
  // ("bytes */N", answered 308 with the server's offset), the rest. (A
  // token refresh after the failure goes to the token endpoint.)
  std::vector<std::string> Lines;
  for (const std::string& L : Server.RequestLines())
    if (L.find("/upload/") != std::string::npos) Lines.push_back(L);
  EXPECT_EQ(Lines, (std::vector<std::string>{
                       "POST /upload/drive/v3/files 200", "PUT /upload/drive/v3/files abort",
                       "PUT /upload/drive/v3/files 308", "PUT /upload/drive/v3/files 200"}));
  const std::string Log = protocol_logs::ReadAll(Logs);
  EXPECT_NE(
      Log.find("Uploading from Byte 15728640: Content-Range: bytes 15728640-31457279/31457280"),
      std::string::npos)
      << Log.substr(0, 4000);
  const TServed S = Dump().at("/big.bin");
  EXPECT_EQ(S.Size, int64_t(Data.size()));
  EXPECT_EQ(S.Md5, Md5Of(Data));
  EXPECT_EQ(It->md5Checksum(), Md5Of(Data));
  EXPECT_EQ(Content(S.Id), Data);
  EXPECT_EQ(D->AddToWriteProgress, 0);
  EXPECT_EQ(D->FMultiPartPrevUploadedBytes, 0);
  // Progress went on from the offset: never past the file, and to its end.
  int64_t Max = 0;
  for (int64_t W : Link.Work)
    Max = std::max(Max, W);
  EXPECT_LE(Max, int64_t(Data.size()));
  EXPECT_GE(Max, int64_t(Data.size()) - (1 << 20));
}

TEST_F(GDriveUpload, SessionThatNeverProgressesEndsAfterSixAttempts) {
  Start();
  List();
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"PUT","path":"/upload/drive/v3/files","query":"upload_id=","fault":"abort","bytes":1000,"count":-1}])"));
  Server.ClearRequestLog();
  EXPECT_THROW(Upload(nullptr, "stuck.bin", Bytes(6 << 20, 4)), std::exception);
  // Six content requests; a status query after each of the first five.
  EXPECT_EQ(Server.CountRequests("PUT", "/upload/drive/v3/files", "abort") +
                Server.CountRequests("PUT", "/upload/drive/v3/files", "308"),
            6 + 5);
  EXPECT_EQ(D->AddToWriteProgress, 0);
  EXPECT_FALSE(Dump().count("/stuck.bin"));
}

TEST_F(GDriveUpload, OfficeFilesConvertedIntoNativeDocumentsWhenTheSideAsks) {
  Start({}, 1 << 16);
  List();
  TCustomCloudItem* It = Upload(nullptr, "Budget.xlsx", Bytes(3000, 9));
  const auto Served = Dump();
  ASSERT_TRUE(Served.count("/Budget")) << Served.size();
  EXPECT_EQ(Served.at("/Budget").Mime, "application/vnd.google-apps.spreadsheet");
  EXPECT_EQ(It->FileIDUTF8(), Served.at("/Budget").Id);
  EXPECT_TRUE(
      Link.Logged("Budget.xlsx has been converted to application/vnd.google-apps.spreadsheet."));
  EXPECT_EQ(D->FJustUploadedConvertableFile, u"Budget.xlsx");
  // The final name after the upload carries no extension either.
  Server.ClearRequestLog();
  D->UpdateProperties(It, "", u"Budget.xlsx", 0, nullptr, nullptr, nullptr);
  EXPECT_TRUE(Dump().count("/Budget"));
  EXPECT_FALSE(Dump().count("/Budget.xlsx"));
  // Not listed for conversion, or conversion off: stored as it is.
  Upload(nullptr, "notes.txt", "plain");
  EXPECT_EQ(Dump().at("/notes.txt").Mime, "text/plain");
  EXPECT_TRUE(D->FJustUploadedConvertableFile.empty());
}

TEST_F(GDriveUpload, ConversionRefusedAsTooLargeIsRepeatedWithoutIt) {
  Start({}, 1 << 16);
  List();
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"POST","path":"/upload/drive/v3/files","fault":"413","count":1}])"));
  const std::string Data = Bytes(2000, 5);
  TCustomCloudItem* It = Upload(nullptr, "Sheet.xlsx", Data);
  const auto Served = Dump();
  ASSERT_TRUE(Served.count("/Sheet.xlsx"));
  EXPECT_EQ(Served.at("/Sheet.xlsx").Md5, Md5Of(Data));
  EXPECT_EQ(It->FileIDUTF8(), Served.at("/Sheet.xlsx").Id);
  EXPECT_EQ(Served.size(), 1u);
}

TEST_F(GDriveUpload, LinkFilesAreRefusedWhereDocumentsAreLinks) {
  Start({}, 1 << 20);
  List();
  try {
    Upload(nullptr, "doc.url", "[InternetShortcut]\r\n");
    FAIL() << "a .url upload was taken";
  } catch (const EQVFTPErrorDoNotRetry& E) {
    EXPECT_EQ(UTF8Encode(E.Message()), "Cannot upload .url files");
  }
  Upload(nullptr, "DOC.URL", "x");
  EXPECT_TRUE(Dump().count("/DOC.URL"));
  EXPECT_FALSE(Dump().count("/doc.url"));
}

} // namespace
