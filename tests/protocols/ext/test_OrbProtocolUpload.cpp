// Uploads through the cloud protocol object as the engine calls them: from
// a stream and from a local file, incomplete names that end under their
// final name, connections of one job uploading at once within the slots,
// and a failed upload that leaves nothing at the service or in listings.
// Built together with the protocol object's test drive.
#if __has_include("OrbTestDrive.h")

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "CloudUploads.h"
#include "OrbTestDrive.h"
#include "QVGlobal.h"
#include "QVWideStrings.h"
#include "TestSupport.h"

namespace orb_upload_test {

using namespace orb_test;

std::atomic<int> gFailUploads{0};
std::atomic<int> gUploading{0}, gMostUploading{0};

// The test drive with uploads: a file goes to the service under the name
// it is sent with; a failing one leaves half of its content there first.
class TUpDrive : public TMemDrive {
public:
  using TMemDrive::TMemDrive;
  void UploadFromStream(TCustomCloudItem* Folder, TCustomCloudItem* NewItem,
                        const UnicodeString& TempFileName, const UnicodeString&, TStream* ASource,
                        TDateTime&, const UnicodeString&, PFileTime, PFileTime, PDateTime,
                        bool&) override {
    const int Now = ++gUploading;
    for (int W = gMostUploading.load(); Now > W && !gMostUploading.compare_exchange_weak(W, Now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::string Data(size_t(ASource->Size() - ASource->Position()), '\0');
    if (!Data.empty()) ASource->ReadBuffer(Data.data(), int32_t(Data.size()));
    --gUploading;
    const bool Fail = gFailUploads.fetch_sub(1) > 0;
    const std::string Parent = Folder ? std::string(Folder->FileIDUTF8()) : "root";
    NewItem->SetFileIDUTF8(Svc->Put(Parent, UTF8Encode(TempFileName), false,
                                    Fail ? Data.substr(0, Data.size() / 2) : Data));
    if (Fail) throw EQVFTPError(u"Connection dropped after half the body");
  }
  void UpdateProperties(TCustomCloudItem* AnItem, const UTF8String& F, const UnicodeString& Name,
                        TDateTime T, PFileTime ts, PFileTime cts, PDateTime U) override {
    TMemDrive::UpdateProperties(AnItem, F, Name, T, ts, cts, U);
    std::lock_guard<std::mutex> L(Svc->M);
    Svc->Entries[AnItem->FileIDUTF8()].Name = UTF8Encode(Name);
  }
  int32_t GetMaxParallelUploads() override { return 2; }
};

const TOrbDriveClass& UpDriveClass() {
  static const TOrbDriveClass& C = RegisterCloudDriveClass(std::make_unique<TOrbDriveClass>(
      "OrbMemUp", 0, false, [](TCloudProtocolLink* Owner, TCustomCloudStorage* Main) {
        return static_cast<TCustomCloudStorage*>(new TUpDrive(Owner, Main, CurrentService()));
      }));
  return C;
}

class OrbUploadTest : public ::testing::Test {
protected:
  void SetUp() override {
    CurrentService() = &Svc;
    InstallTestHost();
    gFailUploads = 0;
    gUploading = gMostUploading = 0;
    Base = Svc.Put("root", "Backup", true);
  }
  void TearDown() override {
    Conns.clear();
    CurrentService() = nullptr;
  }
  TOrbProtocol* Open() {
    auto P = std::make_unique<TOrbProtocol>(&Slot, UpDriveClass(), true);
    bool UTC = false;
    P->FTPSetParameters("ext://", "server", "user", "pw", "/Backup", 30, &Settings, false, false,
                        false, UTC, u"");
    P->FTPConnect(30000, true, Conns.empty());
    // Failed attempts follow each other at once.
    P->FDrive->cRetryDelay = 0;
    Conns.push_back(std::move(P));
    return Conns.back().get();
  }
  std::vector<std::string> NamesIn(const std::string& ParentID) {
    std::vector<std::string> R;
    for (const std::string& ID : Svc.ChildrenOf(ParentID))
      R.push_back(Svc.Get(ID).Name);
    return R;
  }
  static std::vector<std::string> Listing(TOrbProtocol* P) {
    P->FTPChangeDir("/Backup");
    P->FTPListDirectory("", 0, true, false, false);
    std::vector<std::string> R;
    TQVFTPListItems* L = P->FTPDirectoryListing();
    for (int32_t I = 0; L && I < L->Count(); ++I)
      R.push_back(L->GetItems(I)->UTF8FileName());
    return R;
  }
  void Put(TOrbProtocol* P, const std::string& Dest, const std::string& Data) {
    TStringStream S(Data);
    P->FTPPut(&S, nullptr, nullptr, Dest, int64_t(Data.size()), 0, nullptr);
  }

  TMemService Svc;
  TJobSlot Slot;
  TFTPSettings Settings;
  std::string Base;
  std::vector<std::unique_ptr<TOrbProtocol>> Conns;
};

} // namespace orb_upload_test

using namespace orb_upload_test;

TEST_F(OrbUploadTest, FilesEndUnderTheirFinalNamesFromStreamsAndLocalFiles) {
  TOrbProtocol* P = Open();
  Listing(P);
  Put(P, "/Backup/a.txt.d20180102-u030405.s3.$quorvanta", "abc");
  TempDir Dir("qvorbup");
  {
    std::ofstream F(Dir.File("local.bin"), std::ios::binary);
    F << "local content";
  }
  P->FTPPut(UTF8Decode(Dir.File("local.bin")), nullptr, nullptr, "/Backup/sub/local.bin", 13, 0, nullptr);
  EXPECT_EQ(NamesIn(Base), (std::vector<std::string>{"a.txt", "sub"}));
  const std::string Sub = Svc.Find("Backup/sub");
  ASSERT_FALSE(Sub.empty());
  EXPECT_EQ(NamesIn(Sub), std::vector<std::string>{"local.bin"});
  EXPECT_EQ(Svc.Get(Svc.Find("Backup/sub/local.bin")).Content, "local content");
  EXPECT_EQ(Svc.Get(Svc.Find("Backup/a.txt")).Content, "abc");
  EXPECT_EQ(P->justUploadedFilename, "sub/local.bin");
  EXPECT_EQ(Listing(P), (std::vector<std::string>{"a.txt", "sub"}));
}

TEST_F(OrbUploadTest, ConnectionsOfAJobUploadAtOnceWithinTheSlots) {
  TOrbProtocol* A = Open();
  TOrbProtocol* B = Open();
  TOrbProtocol* C = Open();
  Listing(A);
  RunThreads(3, [&](int I) {
    TOrbProtocol* P = I == 0 ? A : I == 1 ? B : C;
    for (int K = 0; K < 3; ++K)
      Put(P, "/Backup/f" + std::to_string(I) + "_" + std::to_string(K) + ".dat", "x");
  });
  EXPECT_EQ(NamesIn(Base).size(), 9u);
  EXPECT_LE(gMostUploading.load(), 2);
  EXPECT_EQ(A->ProtSessionData()->CurrentActiveUploads.load(), 0);
}

TEST_F(OrbUploadTest, AFailedUploadLeavesNothingAtTheServiceOrInTheListing) {
  TOrbProtocol* P = Open();
  Listing(P);
  gFailUploads = 100;
  EXPECT_THROW(Put(P, "/Backup/broken.bin.d20180102-u030405.s6.$quorvanta", "123456"),
               EFinalCloudException);
  EXPECT_THROW(Put(P, "/Backup/direct.bin", "123456"), EFinalCloudException);
  EXPECT_TRUE(NamesIn(Base).empty());
  EXPECT_TRUE(Listing(P).empty());
  EXPECT_EQ(P->ProtSessionData()->CurrentActiveUploads.load(), 0);
  // The tree locks are balanced: a later upload and listing go through.
  gFailUploads = 0;
  Put(P, "/Backup/direct.bin", "123456");
  EXPECT_EQ(Listing(P), std::vector<std::string>{"direct.bin"});
}

#endif
