// Transfers and file operations of the Dropbox driver against the Dropbox
// test server: uploads in one request and in a session of parts (a part
// whose answer was lost goes on where the service stands), downloads
// checked by the content hash and continued after a cut, a rename that
// changes only letter case, deletes and folders, names the service must
// not get.
#include <set>

#include "Classes.h"
#include "DropboxContentHash.h"
#include "DropboxTestSupport.h"
#include "QVUtilsDates.h"

namespace {

using dropbox_fixture::DropboxFixture;
using dropbox_fixture::JStr;

std::string Pattern(size_t N, int Seed) {
  std::string S(N, '\0');
  for (size_t I = 0; I < N; ++I)
    S[I] = char((I * 13 + size_t(Seed) * 7 + (I >> 12)) % 253);
  return S;
}

// 2026-01-02T03:04:05Z as a file time.
constexpr int64_t kStamp = (int64_t(1767323045) + 11644473600LL) * 10000000LL;

class DropboxFiles : public DropboxFixture {
protected:
  // A new file item in the base folder, as the bridge makes one.
  TCustomCloudItem* NewItem(const std::string& Name) {
    TCustomCloudItem* It = Base()->Add();
    It->SetFileNameUTF8(Name);
    It->SetItemType(ciFile);
    return It;
  }
  void Upload(TCustomCloudItem* It, const std::string& Data) {
    TStringStream S(Data);
    TDateTime Server = 0, Uploaded = 0;
    bool NU = false;
    D->UploadFromStream(nullptr, It, UTF8Decode(It->FileNameUTF8()), UTF8Decode(It->FileNameUTF8()),
                        &S, Server, u"", &kStamp, nullptr, &Uploaded, NU);
  }
  std::string Download(TCustomCloudItem* It) {
    TStringStream S;
    D->DownloadToStream(It, &S);
    return S.DataString();
  }
};

TEST_F(DropboxFiles, OneRequestUploadKeepsBytesTimeAndHash) {
  Start();
  ListAll();
  const std::string Data = Pattern(100000, 1);
  TCustomCloudItem* It = NewItem("one.bin");
  Server.ClearRequestLog();
  Upload(It, Data);
  EXPECT_EQ(Count("/2/files/upload", "200"), 1) << RequestText();
  auto M = Meta("/Base/one.bin");
  ASSERT_NE(M, nullptr);
  EXPECT_EQ(JStr(M.get(), u"client_modified"), "2026-01-02T03:04:05Z");
  EXPECT_EQ(JStr(M.get(), u"content_hash"), std::string(DropboxContentHashOfText(Data)));
  EXPECT_EQ(Content("/Base/one.bin"), Data);
  EXPECT_EQ(It->Size(), int64_t(Data.size()));
  EXPECT_EQ(std::string(It->md5Checksum()), std::string(DropboxContentHashOfText(Data)));
  EXPECT_EQ(DateTimeToISOText(It->ModifiedDate()), u"2026-01-02T03:04:05Z");
  // Replaced by other bytes of the same size.
  const std::string Other = Pattern(100000, 2);
  Upload(It, Other);
  EXPECT_EQ(Content("/Base/one.bin"), Other);
  EXPECT_EQ(Download(It), Other);
}

TEST_F(DropboxFiles, ASessionOfPartsGoesOnWhereTheServiceStandsAfterALostAnswer) {
  Start();
  ListAll();
  D->SimpleUploadLimit = 4 * 1024 * 1024;
  D->ChunkSize = 4 * 1024 * 1024;
  const std::string Data = Pattern(9 * 1024 * 1024 + 5, 3);
  // The second part is stored, but its answer never comes.
  ASSERT_TRUE(Server.AddFaults("[{\"path\":\"/2/files/upload_session/append_v2\",\"skip\":1,"
                               "\"count\":1,\"fault\":\"lost\"}]"));
  TCustomCloudItem* It = NewItem("big.bin");
  Server.ClearRequestLog();
  Upload(It, Data);
  EXPECT_EQ(Count("/2/files/upload_session/start", "200"), 1) << RequestText();
  // Three parts: the lost one was kept, the service said so, the third went.
  EXPECT_EQ(Count("/2/files/upload_session/append_v2", "200"), 2) << RequestText();
  EXPECT_EQ(Count("/2/files/upload_session/append_v2", "lost"), 1) << RequestText();
  EXPECT_EQ(Count("/2/files/upload_session/append_v2", "409"), 1) << RequestText();
  EXPECT_EQ(Count("/2/files/upload_session/finish", "200"), 1) << RequestText();
  EXPECT_EQ(Content("/Base/big.bin"), Data);
  auto M = Meta("/Base/big.bin");
  EXPECT_EQ(JStr(M.get(), u"content_hash"), std::string(DropboxContentHashOfText(Data)));
  EXPECT_EQ(JStr(M.get(), u"client_modified"), "2026-01-02T03:04:05Z");
  // A part the connection cut is sent again whole.
  ASSERT_TRUE(Server.AddFaults("[{\"path\":\"/2/files/upload_session/append_v2\",\"skip\":1,"
                               "\"count\":1,\"fault\":\"drop\"}]"));
  const std::string Data2 = Pattern(9 * 1024 * 1024, 4);
  Upload(It, Data2);
  EXPECT_EQ(Content("/Base/big.bin"), Data2);
  EXPECT_EQ(Download(It), Data2);
}

TEST_F(DropboxFiles, AnUploadTheServiceStoredWithAnotherHashFailsAndTheItemKeepsItsFacts) {
  Start();
  File("/Base/u.txt", "old");
  ListAll();
  TCustomCloudItem* It = Child(Base(), "u.txt");
  ASSERT_NE(It, nullptr);
  const std::string OldHash = It->md5Checksum();
  const std::string Sent = DropboxContentHashOfText("new bytes");
  const std::string Reply = "{\"name\": \"u.txt\", \"path_display\": \"/Base/u.txt\", \"size\": 9, "
                            "\"client_modified\": \"2026-05-05T05:05:05Z\", \"content_hash\": \"" +
                            std::string(DropboxContentHashOfText("other!!!!")) + "\"}";
  EXPECT_THROW(D->ProcessUploadResult(200, Reply, It, nullptr, Sent), Exception);
  EXPECT_EQ(It->Size(), 3);
  EXPECT_EQ(std::string(It->md5Checksum()), OldHash);
  // The same reply with the hash that was sent is taken.
  const std::string Good = "{\"name\": \"u.txt\", \"path_display\": \"/Base/u.txt\", \"size\": 9, "
                           "\"client_modified\": \"2026-05-05T05:05:05Z\", \"content_hash\": \"" +
                           Sent + "\"}";
  D->ProcessUploadResult(200, Good, It, nullptr, Sent);
  EXPECT_EQ(It->Size(), 9);
  EXPECT_EQ(std::string(It->md5Checksum()), Sent);
}

// A source that only tells its size: nothing is read before the refusal.
class TSizeOnlyStream : public TStream {
public:
  explicit TSizeOnlyStream(int64_t N) : Size(N) {}
  int32_t Read(void*, int32_t) override {
    ++Reads;
    return 0;
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    return Origin == soEnd ? Size + Offset : Offset;
  }
  int64_t GetSize() override { return Size; }
  int64_t Size;
  int Reads = 0;
};

TEST_F(DropboxFiles, WhatTheServiceMustNotGetIsRefusedBeforeAnyRequest) {
  Start();
  ListAll();
  Server.ClearRequestLog();
  TDateTime ServerTime = 0;
  bool NU = false;
  // Above 20 GiB.
  {
    TSizeOnlyStream S(int64_t(21474836480) + 1);
    TCustomCloudItem* It = NewItem("huge.bin");
    EXPECT_THROW(D->UploadFromStream(nullptr, It, u"huge.bin", u"huge.bin", &S, ServerTime, u"",
                                     &kStamp, nullptr, nullptr, NU),
                 EQVFTPErrorDoNotRetry);
    EXPECT_EQ(S.Reads, 0);
  }
  // Names the service keeps for itself or cannot hold.
  for (const char* Bad : {"Thumbs.db", "desktop.ini", "~$report.docx", "link.lnk", "blank "}) {
    TStringStream S("x");
    TCustomCloudItem* It = NewItem(Bad);
    EXPECT_THROW(D->UploadFromStream(nullptr, It, UTF8Decode(Bad), UTF8Decode(Bad), &S, ServerTime,
                                     u"", &kStamp, nullptr, nullptr, NU),
                 EQVFTPErrorDoNotRetry)
        << Bad;
  }
  EXPECT_EQ(Server.RequestLines().size(), 0u) << RequestText();
}

TEST_F(DropboxFiles, ADownloadThatDoesNotMatchTheHashFailsAndLeavesNothing) {
  Start();
  File("/Base/h.txt", "the right bytes");
  ListAll();
  TCustomCloudItem* It = Child(Base(), "h.txt");
  ASSERT_NE(It, nullptr);
  EXPECT_EQ(Download(It), "the right bytes");
  // The item's hash from the listing no longer matches what comes.
  It->Setmd5Checksum(std::string(DropboxContentHashOfText("other bytes 123")));
  TStringStream S("old");
  S.Seek(0, soEnd);
  try {
    D->DownloadToStream(It, &S);
    ADD_FAILURE() << "a download of other bytes succeeded";
  } catch (const Exception& E) {
    EXPECT_NE(UTF8Encode(E.Message()).find("does not match the content hash"), std::string::npos)
        << UTF8Encode(E.Message());
  }
  EXPECT_EQ(S.DataString(), "old") << "what was there before stays, nothing is added";
}

TEST_F(DropboxFiles, ACutDownloadGoesOnWithARange) {
  Start();
  const std::string Data = Pattern(300000, 5);
  File("/Base/cut.bin", Data);
  ListAll();
  TCustomCloudItem* It = Child(Base(), "cut.bin");
  ASSERT_NE(It, nullptr);
  ASSERT_TRUE(Server.AddFaults(
      "[{\"path\":\"/2/files/download\",\"count\":1,\"fault\":\"cut\",\"bytes\":100000}]"));
  Server.ClearRequestLog();
  EXPECT_EQ(Download(It), Data);
  EXPECT_EQ(Count("/2/files/download"), 2) << RequestText();
  EXPECT_EQ(Count("/2/files/download", "206"), 1) << RequestText();
}

TEST_F(DropboxFiles, AFileGoneFromTheServiceLeavesTheTree) {
  Start();
  File("/Base/gone.txt", "g");
  ListAll();
  Remove("/Base/gone.txt");
  TCustomCloudItem* It = Child(Base(), "gone.txt");
  ASSERT_NE(It, nullptr);
  TStringStream S;
  EXPECT_THROW(D->DownloadToStream(It, &S), Exception);
  EXPECT_EQ(S.DataString(), "");
  EXPECT_EQ(Child(Base(), "gone.txt"), nullptr);
}

TEST_F(DropboxFiles, RenamesMovesDeletesAndFolders) {
  Start();
  File("/Base/Report.txt", "r");
  File("/Base/sub/x.txt", "x");
  ListAll();
  // A change of letter case only.
  TCustomCloudItem* R = Child(Base(), "Report.txt");
  ASSERT_NE(R, nullptr);
  EXPECT_TRUE(D->FTPRename(R, u"report.txt", nullptr, u"Base/report.txt", nullptr, nullptr, nullptr,
                           false));
  EXPECT_EQ(JStr(Meta("/Base/report.txt").get(), u"path_display"), "/Base/report.txt");
  // Into a folder.
  TCustomCloudItem* Sub = Child(Base(), "sub");
  ASSERT_NE(Sub, nullptr);
  EXPECT_TRUE(
      D->FTPRename(R, u"moved.txt", Sub, u"Base/sub/moved.txt", nullptr, nullptr, nullptr, false));
  EXPECT_EQ(Content("/Base/sub/moved.txt"), "r");
  // Names the service must not get fail before any request.
  Server.ClearRequestLog();
  for (const char16_t* Bad : {u"Thumbs.db", u"~$report.docx", u"~wrd1234.tmp", u"link.lnk",
                              u"blank at end ", u"back\\slash"})
    EXPECT_THROW(D->FTPRename(R, Bad, nullptr, u"Base/x", nullptr, nullptr, nullptr, false),
                 EQVFTPErrorDoNotRetry)
        << UTF8Encode(Bad);
  EXPECT_EQ(Server.RequestLines().size(), 0u) << RequestText();
  // Folders: a new one, one that is there, a file in the way.
  EXPECT_NE(D->CreateFolder(GetBaseFolderItem(D.get()), u"new folder"), nullptr);
  EXPECT_EQ(JStr(Meta("/Base/new folder").get(), u".tag"), "folder");
  EXPECT_NE(D->CreateFolder(GetBaseFolderItem(D.get()), u"sub"), nullptr);
  File("/Base/afile", "f");
  EXPECT_THROW(D->CreateFolder(GetBaseFolderItem(D.get()), u"afile"), Exception);
  TCustomCloudItem* X = Child(Sub->Folder(), "x.txt");
  ASSERT_NE(X, nullptr);
  EXPECT_EQ(D->CreateFolder(X, u"below a file"), nullptr);
  // Delete; a path that is gone leaves the tree and fails.
  EXPECT_TRUE(D->Delete(X, u"", false));
  EXPECT_EQ(Meta("/Base/sub/x.txt"), nullptr);
  EXPECT_THROW(D->DeleteFile("/sub/x.txt", "", false, true, false), Exception);
  // A path that resolves to the base folder itself is never sent.
  Server.ClearRequestLog();
  File("/outside.txt", "not ours");
  for (const char* Top : {"/", "", "/sub/..", "/..", "/../outside.txt", "/sub/../../outside.txt"})
    EXPECT_THROW(D->DeleteFile(Top, "", false, true, false), Exception) << Top;
  EXPECT_EQ(Count("/2/files/delete"), 0) << RequestText();
  EXPECT_NE(Meta("/Base"), nullptr);
  EXPECT_EQ(Content("/outside.txt"), "not ours");
  // Nor is a move out of the base.
  Server.ClearRequestLog();
  EXPECT_THROW(
      D->FTPRename(R, u"x", nullptr, u"Base/../escaped.txt", nullptr, nullptr, nullptr, false),
      EQVFTPErrorDoNotRetry);
  EXPECT_EQ(Count("/2/files/move"), 0) << RequestText();
}

} // namespace
