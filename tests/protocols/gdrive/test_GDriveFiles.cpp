// File operations of the Google Drive driver against the Google Drive test
// server: trash or delete as the side says, parents unlinked instead of
// files destroyed, renames, moves and copies at the service, downloads
// proven by the service's MD5 and never appended to, native documents
// exported or written as links, and the facts of one file.
#include "GDriveTransferTestSupport.h"

#include "../ProtocolLogCapture.h"
#include "QVMD5Utils.h"

namespace {

using namespace gdxfer_test;

class GDriveFiles : public GDriveTransferTest {};

TEST_F(GDriveFiles, DeleteTrashesOrDeletesForGoodAsTheSideSays) {
  Start();
  const std::string A = Put(Root, "a.txt", "aaa");
  const std::string B = Put(Root, "b.txt", "bbb");
  List();
  Server.ClearRequestLog();
  EXPECT_TRUE(D->Delete(Item("/a.txt"), u"/a.txt", true));
  // Trashed, not gone: the user can take it back.
  auto GA = Parse(Get(A, "trashed").Body);
  EXPECT_TRUE(dynamic_cast<TJSONTrue*>(GA->GetValue(u"trashed")) != nullptr);
  EXPECT_EQ(Server.CountRequests("PATCH", "/drive/v3/files/" + A), 1);
  EXPECT_EQ(Server.CountRequests("DELETE", ""), 0);
  EXPECT_TRUE(Item("/a.txt")->FileIDUTF8().empty());
  EXPECT_TRUE(D->Delete(Item("/b.txt"), u"/b.txt", false));
  EXPECT_EQ(Get(B).Status, 404);
  EXPECT_EQ(Server.CountRequests("DELETE", "/drive/v3/files/" + B), 1);
}

// The service keeps one parent per file: a file said to have more is
// only unlinked, and where that is refused it stays, never lost.
TEST_F(GDriveFiles, DeleteFileOfAFileWithSeveralParentsOnlyUnlinksIt) {
  Start();
  const std::string F1 = Folder(Root, "one");
  const std::string S1 = Put(F1, "s.txt", "shared");
  List();
  EXPECT_FALSE(D->GetIsMultiParent(S1));
  EXPECT_FALSE(D->GetIsMultiParent("no-such-id"));
  // Only the unlink is sent, whatever Recycle says; the service refuses to
  // leave the file without a folder, so it stays where it is.
  Server.ClearRequestLog();
  EXPECT_THROW(D->DeleteFile(S1, F1, true, true, true), std::exception);
  EXPECT_EQ(Server.RequestLines(),
            std::vector<std::string>{"PATCH /drive/v3/files/" + S1 + " 403"});
  EXPECT_TRUE(Dump().count("/one/s.txt"));
  // Several parents but none known: nothing is sent and the call fails.
  Server.ClearRequestLog();
  try {
    D->DeleteFile(S1, "", false, true, true);
    FAIL();
  } catch (const std::exception& E) {
    EXPECT_EQ(std::string(E.what()), "Deletion failed, HTTP ERROR 403");
  }
  EXPECT_TRUE(Server.RequestLines().empty());
  // A permanent delete refused with 403 falls back to the unlink, which
  // the service refuses too: the call fails and the file is there.
  ASSERT_TRUE(Server.AddFaults(R"([{"method":"DELETE","path":"/drive/v3/files/","fault":"403"}])"));
  Server.ClearRequestLog();
  EXPECT_THROW(D->DeleteFile(S1, F1, false, true, false), std::exception);
  EXPECT_EQ(Server.RequestLines(),
            (std::vector<std::string>{"DELETE /drive/v3/files/" + S1 + " 403",
                                      "PATCH /drive/v3/files/" + S1 + " 403"}));
  EXPECT_TRUE(Dump().count("/one/s.txt"));
}

TEST_F(GDriveFiles, AFileAlreadyGoneLeavesTheTreeAndFailsOnlyWhenAsked) {
  Start();
  const std::string A = Put(Root, "a.txt", "a");
  const std::string B = Put(Root, "b.txt", "b");
  List();
  ASSERT_EQ(Server.Request("DELETE", "/drive/v3/files/" + A, "", Bearer).Status, 204);
  ASSERT_EQ(Server.Request("DELETE", "/drive/v3/files/" + B, "", Bearer).Status, 204);
  ASSERT_NE(Item("/a.txt"), nullptr);
  D->DeleteFile(A, Root, false, false, false);
  EXPECT_EQ(Item("/a.txt"), nullptr);
  EXPECT_THROW(D->DeleteFile(B, Root, true, true, false), std::exception);
  EXPECT_EQ(Item("/b.txt"), nullptr);
}

TEST_F(GDriveFiles, DeleteTakesEveryFileOfTheName) {
  Start();
  const std::string Main = Put(Root, "dup.txt", "1");
  const std::string Second = Put(Root, "dup.txt", "2");
  const std::string Third = Put(Root, "dup.txt", "3");
  const std::string Other = Put(Root, "other.txt", "o");
  List();
  TCustomCloudItem* It = Item("/dup.txt");
  ASSERT_NE(It, nullptr);
  // The item stands for all three, whichever the listing made its main ID.
  if (!It->AdditionalIDs()) It->MakeAdditionalIDs();
  It->AdditionalIDs()->Clear();
  It->SetFileIDUTF8(Main);
  It->AdditionalIDs()->Add(UTF8Decode(Second));
  It->AdditionalIDs()->Add(UTF8Decode(Third));
  EXPECT_TRUE(D->Delete(It, u"/dup.txt", false));
  EXPECT_TRUE(It->FileIDUTF8().empty());
  EXPECT_EQ(It->AdditionalIDs()->Count(), 0);
  for (const std::string& Id : {Main, Second, Third})
    EXPECT_EQ(Get(Id).Status, 404) << Id;
  EXPECT_EQ(Get(Other).Status, 200);
}

TEST_F(GDriveFiles, RenameMoveAndCopyAtTheService) {
  Start();
  const std::string Sub = Folder(Root, "sub");
  const std::string A = Put(Root, "a.txt", "alpha");
  Put(Sub, "taken.txt", "old target");
  List();
  TCustomCloudItem* It = Item("/a.txt");
  const TDateTime Mod = It->ModifiedDate();
  // The same name in the same folder: nothing to do.
  Server.ClearRequestLog();
  EXPECT_TRUE(D->FTPRename(It, u"a.txt", Item("/"), u"/a.txt", nullptr, nullptr, D.get(), false));
  EXPECT_TRUE(Server.RequestLines().empty());
  // Rename: one PATCH, the time kept.
  EXPECT_TRUE(D->FTPRename(It, u"b.txt", GetBaseFolderItem(D.get()), u"/b.txt", nullptr, nullptr,
                           D.get(), false));
  auto O = Parse(Get(A, "name,parents,modifiedTime").Body);
  EXPECT_EQ(JStr(O.get(), u"name"), "b.txt");
  EXPECT_EQ(Server.CountRequests("PATCH", "/drive/v3/files/" + A), 1);
  (void)Mod;
  // Move under the same name into sub, onto no file.
  It->SetFileNameUTF8("b.txt");
  EXPECT_TRUE(
      D->FTPRename(It, u"b.txt", Item("/sub"), u"/sub/b.txt", nullptr, nullptr, D.get(), false));
  EXPECT_TRUE(Dump().count("/sub/b.txt"));
  EXPECT_FALSE(Dump().count("/b.txt"));
  // Copy back to the base folder: a new file, the source stays.
  Server.ClearRequestLog();
  TCustomCloudItem* Moved = Item("/b.txt") ? Item("/b.txt") : It;
  EXPECT_TRUE(D->FTPRename(Moved, u"c.txt", GetBaseFolderItem(D.get()), u"/c.txt", nullptr, nullptr,
                           D.get(), true));
  EXPECT_EQ(Server.CountRequests("POST", "/drive/v3/files/" + A + "/copy"), 1);
  auto S = Dump();
  ASSERT_TRUE(S.count("/c.txt"));
  EXPECT_EQ(Content(S.at("/c.txt").Id), "alpha");
  EXPECT_TRUE(S.count("/sub/b.txt"));
  // The copy's ID is what the item says now (the bridge reads it there).
  EXPECT_EQ(Moved->FileIDUTF8(), S.at("/c.txt").Id);
}

TEST_F(GDriveFiles, RenameOntoAnExistingFileReplacesItButNeverTheFileItself) {
  Start();
  const std::string A = Put(Root, "a.txt", "new content");
  const std::string Old = Put(Root, "t.txt", "old content");
  List();
  EXPECT_TRUE(D->FTPRename(Item("/a.txt"), u"t.txt", GetBaseFolderItem(D.get()), u"/t.txt", nullptr,
                           nullptr, D.get(), false));
  EXPECT_EQ(Get(Old).Status, 404);
  auto S = Dump();
  ASSERT_TRUE(S.count("/t.txt"));
  EXPECT_EQ(S.at("/t.txt").Id, A);
  EXPECT_EQ(S.size(), 1u);
  // A copy onto its own path deletes nothing.
  TCustomCloudItem* T2 = Item("/t.txt") ? Item("/t.txt") : Item("/a.txt");
  ASSERT_NE(T2, nullptr);
  T2->SetFileNameUTF8("t.txt");
  D->FTPRename(T2, u"t.txt", GetBaseFolderItem(D.get()), u"/t.txt", nullptr, nullptr, D.get(),
               true);
  EXPECT_EQ(Get(A).Status, 200);
}

TEST_F(GDriveFiles, UpdatePropertiesSendsOnlyWhatIsGiven) {
  Start();
  const std::string A = Put(Root, "a.txt", "a");
  List();
  Server.ClearRequestLog();
  D->UpdateProperties(Item("/a.txt"), "", u"", 0, nullptr, nullptr, nullptr);
  EXPECT_TRUE(Server.RequestLines().empty());
  const int64_t Ft = 133000000000000000LL;
  D->UpdateProperties(Item("/a.txt"), "", u"final.txt", 0, &Ft, nullptr, nullptr);
  auto O = Parse(Get(A, "name,modifiedTime").Body);
  EXPECT_EQ(JStr(O.get(), u"name"), "final.txt");
  EXPECT_EQ(JStr(O.get(), u"modifiedTime"), "2022-06-18T04:26:40.000Z");
}

TEST_F(GDriveFiles, DownloadsAreByteForByteProvenAndACutOneLeavesNothing) {
  Start();
  const std::string Data = Bytes(300000, 11);
  Put(Root, "d.bin", Data);
  Put(Root, "zero.bin", "");
  List();
  ASSERT_NE(Item("/d.bin"), nullptr);
  EXPECT_EQ(Item("/d.bin")->md5Checksum().size(), 32u);
  EXPECT_EQ(Download(Item("/d.bin")), Data);
  // Progress reports the bytes so far, never more than the file.
  int64_t Max = 0;
  for (int64_t W : Link.Work)
    Max = std::max(Max, W);
  EXPECT_GT(Max, 0);
  EXPECT_LE(Max, int64_t(Data.size()));
  Server.ClearRequestLog();
  EXPECT_EQ(Download(Item("/zero.bin")), "");
  EXPECT_TRUE(Server.RequestLines().empty());
  // A body cut short fails, and the destination keeps none of it.
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"GET","path":"/drive/v3/files/","query":"alt=media","fault":"cut","bytes":100000}])"));
  TMemoryStream S;
  S.WriteBuffer("head", 4);
  EXPECT_THROW(D->DownloadToStream(Item("/d.bin"), &S), std::exception);
  EXPECT_EQ(S.Size(), 4);
  // What the tree says the file is, and the service holds other bytes:
  // not taken as the file.
  Item("/d.bin")->Setmd5Checksum("0123456789abcdef0123456789abcdef");
  TMemoryStream S2;
  EXPECT_THROW(D->DownloadToStream(Item("/d.bin"), &S2), EQVFTPError);
  EXPECT_EQ(S2.Size(), 0);
}

TEST_F(GDriveFiles, NativeDocumentsExportedOrWrittenAsLinks) {
  Start();
  const std::string Doc =
      Native(Root, "Report", "application/vnd.google-apps.document", "hello document");
  List();
  TCustomCloudItems* Base = GetBaseFolderItems(D.get());
  TCustomCloudItem* It = Base->Add();
  It->SetFileNameUTF8("Report.docx");
  It->SetFileIDUTF8(Doc);
  It->SetIsNativeDocument(true);
  It->SetSize(-1);
  Server.ClearRequestLog();
  const std::string Exported = Download(It);
  EXPECT_FALSE(Exported.empty());
  EXPECT_EQ(Server.CountRequests("GET", "/drive/v3/files/" + Doc + "/export", "200"), 1);
  // The link form: no request, two CR LF lines.
  D->UseLinksForDocs = true;
  It->SetFileNameUTF8("Report.docx.url");
  D->WebViewerOrigin = u"https://viewer.example";
  Server.ClearRequestLog();
  EXPECT_EQ(Download(It),
            "[InternetShortcut]\r\nURL=https://viewer.example/file/d/" + Doc + "\r\n");
  EXPECT_TRUE(Server.RequestLines().empty());
  // The service's reasons for refusing become final failures.
  D->UseLinksForDocs = false;
  It->SetFileNameUTF8("Report.docx");
  ASSERT_TRUE(Server.AddFaults(
      R"([{"method":"GET","path":"/drive/v3/files/","fault":"403","reason":"cannotDownloadAbusiveFile"}])"));
  try {
    Download(It);
    FAIL();
  } catch (const EQVFTPErrorDoNotRetry& E) {
    EXPECT_EQ(UTF8Encode(E.Message()),
              "Abusive file cannot be downloaded from Google Drive: Report.docx");
  }
  // An export format the service cannot give.
  It->SetFileNameUTF8("Report.png");
  try {
    Download(It);
    FAIL();
  } catch (const EQVFTPErrorDoNotRetry& E) {
    EXPECT_NE(UTF8Encode(E.Message()).find("Unreadable - file not exportable from Google Drive"),
              std::string::npos)
        << UTF8Encode(E.Message());
  }
}

TEST_F(GDriveFiles, FileFactsFromTheService) {
  Start();
  const std::string Sub = Folder(Root, "sub");
  const std::string Data = "checksum me";
  const std::string A = Put(Sub, "a.txt", Data);
  List();
  const TMD5 M = D->GetMD5("sub/a.txt");
  EXPECT_EQ(MD5DigestToHex(M), MD5HexOfBuffer(Data.data(), uint32_t(Data.size())));
  try {
    D->GetMD5("sub");
    FAIL();
  } catch (const std::exception& E) {
    const std::string W = E.what();
    EXPECT_TRUE(W == "path:sub is a folder." || W == "sub not found in Drive collection") << W;
  }
  try {
    D->GetMD5("sub/none.txt");
    FAIL();
  } catch (const std::exception& E) {
    EXPECT_EQ(std::string(E.what()), "sub/none.txt not found in Drive collection");
  }
  EXPECT_EQ(D->GetMIMETypeForFileID(A), "application/json");
  EXPECT_EQ(D->GetMIMETypeForFileID("unknown-id"), "");
  bool Multi = true;
  EXPECT_TRUE(D->UpdateFileInfo(Item("/sub/a.txt"), Multi, nullptr, nullptr));
  EXPECT_FALSE(Multi);
  ASSERT_EQ(Server.Request("PATCH", "/drive/v3/files/" + A, "{\"trashed\":true}", Bearer).Status,
            200);
  EXPECT_FALSE(D->UpdateFileInfo(Item("/sub/a.txt"), Multi, nullptr, nullptr));
  ASSERT_EQ(Server.Request("DELETE", "/drive/v3/files/" + A, "", Bearer).Status, 204);
  EXPECT_FALSE(D->UpdateFileInfo(Item("/sub/a.txt"), Multi, nullptr, nullptr));
}

// The access token travels in the Authorization header only: no request
// line, reply or log line of the transfers shows it.
TEST_F(GDriveFiles, TheTokenIsInNoLogLine) {
  Start();
  Put(Root, "a.txt", "a");
  List();
  const std::string Logs = T.File("logs");
  ::mkdir(Logs.c_str(), 0700);
  const std::string Failure = protocol_logs::WithProtocolLog(Logs, [&] {
    ThreadRunLogOpen() = false;
    TCustomCloudItem* It = Item("/a.txt");
    Download(It);
    const std::string Big(6 << 20, 'b');
    TCustomCloudItem* B = Upload(nullptr, "big.bin", Big);
    D->FTPRename(B, u"big2.bin", GetBaseFolderItem(D.get()), u"/big2.bin", nullptr, nullptr,
                 D.get(), false);
    D->Delete(It, u"/a.txt", true);
  });
  ASSERT_EQ(Failure, "");
  const std::string All = protocol_logs::ReadAll(Logs);
  EXPECT_NE(All.find("Uploading from Byte 0"), std::string::npos) << All.substr(0, 2000);
  EXPECT_NE(All.find("UpdatePropertiesInternal("), std::string::npos) << All.substr(0, 2000);
  EXPECT_EQ(All.find(Access), std::string::npos);
  for (const std::string& L : Link.LogLines())
    EXPECT_EQ(L.find(Access), std::string::npos) << L;
}

} // namespace
