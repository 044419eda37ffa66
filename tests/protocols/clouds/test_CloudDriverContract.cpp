// Every cloud driver under the contract every side keeps, over its test
// server. What a service's rule or its test server does not allow is a
// named exception of the driver's parameter, with the reason.
#include <gtest/gtest.h>

#include "AmazonRegistration.h"
#include "BoxRegistration.h"
#include "CloudDriverContractSide.h"
#include "DropboxRegistration.h"
#include "GDriveRegistration.h"
#include "MediaFireRegistration.h"
#include "OneDriveRegistration.h"
#include "OrangeRegistration.h"
#include "SugarSyncRegistration.h"

namespace {

using namespace cloud_contract;

void Write(const char* Key, const std::string& Value) {
  WriteSettingAnsi(Key, Value, u"Main");
}

bool TrueMember(TJSONObject* E, const char16_t* N) {
  return JStr(E, N) == "true";
}

const TDriverKind& Orange() {
  static const TDriverKind K{
      .Service = "orange",
      .ExtProt = "orange.fr",
      .Host = "orange.fr",
      .User = "qv-orange",
      .Password = "qv-orange-secret",
      .Register = RegisterOrangeDriver,
      .Configure =
          [](peers::TFakeCloudServer& S) {
            for (const char* Key : {"OrangeLoginURL", "OrangeAPIURL", "OrangeContentURL"})
              Write(Key, S.Origin());
            KeepIssuedTokens(S, "orange_qv-orange");
          },
      .IsFolder = [](TJSONObject* E) { return TrueMember(E, u"folder"); },
  };
  return K;
}

const TDriverKind& OneDrive() {
  static const TDriverKind K{
      .Service = "onedrive",
      .ExtProt = "OneDrvNew",
      .Host = "OneDrvNew",
      .User = "qv-onedrive",
      .Password = "qv-onedrive-secret",
      .Register = RegisterOneDriveDriver,
      .Configure =
          [](peers::TFakeCloudServer& S) {
            Write("OneDriveAPIURL", S.Origin() + "/v1.0");
            for (const char* Key : {"OneDriveLiveLoginURL", "OneDriveLoginURL", "OneDriveGraphURL"})
              Write(Key, S.Origin());
            KeepIssuedTokens(S, "onedrivenew_qv-onedrive");
          },
      .IsFolder = [](TJSONObject* E) { return TrueMember(E, u"folder"); },
  };
  return K;
}

const TDriverKind& OneDriveLive() {
  static const TDriverKind K{
      .Service = "onedrive",
      .ExtProt = "OneDrive",
      .Host = "OneDrive",
      .User = "qv-onedrive",
      .Password = "qv-onedrive-secret",
      .Register = RegisterOneDriveDriver,
      .Configure =
          [](peers::TFakeCloudServer& S) {
            Write("OneDriveLiveAPIURL", S.Origin() + "/v5.0/");
            Write("OneDriveBITSURL", S.Origin());
            Write("OneDriveLiveLoginURL", S.Origin());
            KeepIssuedTokens(S, "skydrive_qv-onedrive");
          },
      .IsFolder = [](TJSONObject* E) { return TrueMember(E, u"folder"); },
  };
  return K;
}

const TDriverKind& Dropbox() {
  static const TDriverKind K{
      .Service = "dropbox",
      .ExtProt = "DropBoxV2",
      .Host = "Dropbox",
      .User = "qv-dropbox",
      .Password = "qv-dropbox-secret",
      .Register = RegisterDropboxDriver,
      .Configure =
          [](peers::TFakeCloudServer& S) {
            for (const char* Key : {"DropboxAPIURL", "DropboxContentURL", "DropboxAuthURL"})
              Write(Key, S.Origin());
            KeepIssuedTokens(S, "dropboxv2_qv-dropbox");
          },
      .DumpPath = u"path_display",
      .IsFolder = [](TJSONObject* E) { return JStr(E, u"tag") == "folder"; },
      .FolderTimes = false,
  };
  return K;
}

const TDriverKind& Box() {
  static const TDriverKind K{
      .Service = "box",
      .ExtProt = "Box",
      .Host = "Box",
      .User = "qv-box",
      .Password = "qv-box-secret",
      .Register = RegisterBoxDriver,
      .Configure =
          [](peers::TFakeCloudServer& S) {
            for (const char* Key : {"BoxAPIURL", "BoxUploadURL", "BoxWebURL"})
              Write(Key, S.Origin());
            KeepIssuedTokens(S, "box_qv-box");
          },
      .IsFolder = [](TJSONObject* E) { return JStr(E, u"type") == "folder"; },
  };
  return K;
}

const TDriverKind& GoogleDrive() {
  static const TDriverKind K{
      .Service = "gdrive",
      .ExtProt = "Google Drive",
      .Host = "Google Drive",
      .User = "qv-test.apps.googleusercontent.com",
      .Password = "qv-test-secret",
      .Register = RegisterGoogleDriveDriver,
      .Configure =
          [](peers::TFakeCloudServer& S) {
            for (const char* Key : {"GoogleDriveAPIURL", "GoogleDriveAccountsURL"})
              Write(Key, S.Origin());
            KeepIssuedTokens(S, "google_qv-test.apps.googleusercontent.com");
          },
      .IsFolder =
          [](TJSONObject* E) {
            return JStr(E, u"mimeType") == "application/vnd.google-apps.folder";
          },
      .Trashed = [](TJSONObject* E) { return JStr(E, u"trashed") == "true"; },
  };
  return K;
}

const TDriverKind& Amazon() {
  static const TDriverKind K{
      .Service = "amazondrive",
      .ExtProt = "Amazon Cloud Drive",
      .Host = "Amazon Cloud Drive",
      .User = "qv-amazon",
      .Password = "qv-amazon-secret",
      .Register = RegisterAmazonDriver,
      .Configure =
          [](peers::TFakeCloudServer& S) {
            for (const char* Key :
                 {"AmazonDriveAPIURL", "AmazonDriveAuthURL", "AmazonDriveTokenURL"})
              Write(Key, S.Origin());
            KeepIssuedTokens(S, "amazon_acd_qv-amazon");
          },
      .DumpItems = u"nodes",
      .IsFolder = [](TJSONObject* E) { return JStr(E, u"kind") == "FOLDER"; },
      .Trashed = [](TJSONObject* E) { return JStr(E, u"status") != "AVAILABLE"; },
  };
  return K;
}

const TDriverKind& SugarSync() {
  static const TDriverKind K{
      .Service = "sugarsync",
      .Switches = {"--username", "qv-user", "--password", "qv&pass<1>", "--max-page-size", "4"},
      .ExtProt = "SugarSync",
      .Host = "SugarSync",
      .User = "qv-user",
      .Password = "qv&pass<1>",
      .Register = RegisterSugarSyncDriver,
      .Configure =
          [](peers::TFakeCloudServer& S) {
            Write("SugarSyncAPIURL", S.Origin());
            Write("SugarSyncApplication", "/sc/1000001/1_2000002");
            Write("SugarSyncAccessKeyId", "qv-sugar-key");
            Write("SugarSyncPrivateAccessKey", "qv-sugar-private");
            Write("SugarSyncPageSize", "4");
          },
      .IsFolder = [](TJSONObject* E) { return TrueMember(E, u"folder"); },
  };
  return K;
}

const TDriverKind& MediaFire() {
  static const TDriverKind K{
      .Service = "mediafire",
      .Switches = {"--email", "tester@example.com", "--password", "run pass-1", "--app-id", "42511",
                   "--api-key", "run-api-key-7"},
      .ExtProt = "MediaFire",
      .Host = "MediaFire",
      .User = "tester@example.com",
      .Password = "run pass-1",
      .Register = RegisterMediaFireDriver,
      .Configure =
          [](peers::TFakeCloudServer& S) {
            Write("MediaFireAPIURL", S.Origin());
            Write("MediaFireAppID", "42511");
            Write("MediaFireAPIKey", "run-api-key-7");
          },
      .IsFolder = [](TJSONObject* E) { return JStr(E, u"type") == "folder"; },
  };
  return K;
}

// What the fixture cannot do over a server its cases share.
const std::map<std::string, std::string> kShared = {
    {"FullSide", "the test server's quota is a start setting of the server the cases share"},
    {"RefusedListing", "the test server refuses by route, and no route of the service names "
                       "one folder with its files"},
    {"RefusedTransfer", "the test server refuses by route, and no route of the service names "
                        "one folder with its files"},
};

std::map<std::string, std::string> With(std::map<std::string, std::string> More) {
  More.insert(kShared.begin(), kShared.end());
  return More;
}

// A file another client put there after the listing is not overwritten
// unseen where the service holds one item of a name: the write fails.
constexpr const char* kOneOfAName =
    "the service holds one item of a name: a file another client made after the listing makes "
    "the write fail, and the next listing shows it";
// Where it holds two, the new file stands beside the other client's.
constexpr const char* kTwoOfAName =
    "the service holds two items of one name: a file or folder another client made after the "
    "listing is seen only at the next listing";
// The test server's back door sets an item's own time.
constexpr const char* kLiveTimes =
    "the listing shows the time the program kept in an item's description, not the item's own";
constexpr const char* kNoCase = "the service does not tell names apart by case";

// What both OneDrive interfaces share, and More.
std::map<std::string, std::string> OneDriveWith(std::map<std::string, std::string> More) {
  More.insert({{"NamesAreBytes",
                "the service refuses some of the names and does not tell names apart by case"},
               {"TransfersKeepNameBytes", "the service refuses names with leading or trailing "
                                          "blanks, which the driver refuses by name before "
                                          "sending"},
               {"WriteCommits", "the uploaded time the driver gives differs from the listed "
                                "one"}});
  return With(std::move(More));
}

using CloudDriverContract = TraverserContract;
QV_TRAVERSER_CONTRACT(CloudDriverContract)
INSTANTIATE_TEST_SUITE_P(
    Drivers, CloudDriverContract,
    ::testing::Values(
        TContractParam{"Orange", MakerOf(Orange()),
                       With({{"WriteCommits", kOneOfAName},
                             {"EmptyFile", kOneOfAName},
                             {"TransfersKeepNameBytes",
                              "the service refuses names with leading or trailing blanks, which "
                              "the driver refuses by name before sending"}})},
        TContractParam{"OneDrive", MakerOf(OneDrive()),
                       OneDriveWith({{"Read", "the service alters some documents on download: "
                                              "their size is not the listed one, and no size "
                                              "is held against them"}})},
        TContractParam{"OneDriveLive", MakerOf(OneDriveLive()),
                       OneDriveWith({{"Listing", kLiveTimes},
                                     {"ExistenceAndSizes", kLiveTimes},
                                     {"Read", kLiveTimes}})},
        TContractParam{
            "GoogleDrive", MakerOf(GoogleDrive()),
            With({{"WriteCommits", kTwoOfAName},
                  {"EmptyFile", kTwoOfAName},
                  {"AbortedWriteKeepsOldContent", kTwoOfAName},
                  {"MakeAndRemoveFolders", kTwoOfAName},
                  {"Read", "the service's documents have no size of their own: a download's "
                           "size is held against the length the server sends"}})},
        TContractParam{
            "Box", MakerOf(Box()),
            With({{"WriteCommits", kOneOfAName},
                  {"EmptyFile", kOneOfAName},
                  {"NamesAreBytes", kNoCase},
                  {"TransfersKeepNameBytes", "the service refuses names with trailing blanks, "
                                             "which the driver refuses by name before sending"}})},
        TContractParam{
            "Dropbox", MakerOf(Dropbox()),
            With({{"NamesAreBytes",
                   "the service refuses some of the names and does not tell names apart by case"},
                  {"TransfersKeepNameBytes", "the service refuses names with trailing blanks, "
                                             "which the driver refuses by name before sending"},
                  {"Listing", "the service lists no time of a folder"},
                  {"TimeStamps", "the service takes a file's time only with its content"}})},
        TContractParam{
            "Amazon", MakerOf(Amazon()),
            With({{"NamesAreBytes", kNoCase},
                  {"TransfersKeepNameBytes", kNoCase},
                  {"WriteCommits", "the new content shows under the name before the upload's "
                                   "last progress, and the uploaded time differs from the listed "
                                   "one"}})},
        TContractParam{"SugarSync", MakerOf(SugarSync()),
                       With({{"WriteCommits", kTwoOfAName},
                             {"EmptyFile", kTwoOfAName},
                             {"AbortedWriteKeepsOldContent", kTwoOfAName},
                             {"MakeAndRemoveFolders", kTwoOfAName},
                             {"Listing", "the service lists no time of a folder"},
                             {"NamesAreBytes", "the service refuses some of the names"},
                             {"TransfersKeepNameBytes",
                              "the service refuses some of the names (invalid displayName)"}})},
        TContractParam{"MediaFire", MakerOf(MediaFire()),
                       With({{"Listing", "the service lists no time of a folder"},
                             {"NamesAreBytes", kNoCase},
                             {"TransfersKeepNameBytes", kNoCase}})}),
    ContractParamName);

// A write of a name the service refuses fails by that name, and what the
// driver made for it is cleaned up without taking the side down: the next
// write goes through.
TEST(CloudDriverSide, ARefusedNameFailsByNameAndTheSideGoesOn) {
  TCloudDriverSide S(Dropbox());
  std::string Msg;
  try {
    TraverserContractCases::Put(S, "trailing ", "x");
  } catch (const std::exception& E) {
    Msg = E.what();
  }
  EXPECT_NE(Msg.find("trailing "), std::string::npos) << Msg;
  EXPECT_FALSE(S.Exists("trailing "));
  TraverserContractCases::Put(S, "plain", "y");
  EXPECT_EQ(S.Read("plain").value_or("-"), "y");
}

// A rename onto a name the service already holds: the file that held it is
// moved aside and goes only once the renamed one stands under the name.
// When the rename then fails for good, that file is back under its name.
TEST(CloudDriverSide, ARenameOntoAHeldNameThatFailsKeepsTheFileThatHeldIt) {
  TCloudDriverSide S(OneDriveLive());
  S.File("a.txt", "a");
  S.File("b.txt", "b");
  TraverserContractCases::ListOK(S, "");
  const std::string Dump = S.Server.Control("GET", "dump").Body;
  auto* F = dynamic_cast<tQVFTPFolderTraverse*>(S.Trav.get());
  ASSERT_NE(F, nullptr);
  TdmDozeRAR_Base& A = F->Adapter();
  std::string AId;
  {
    const TBytes B(Dump.begin(), Dump.end());
    std::unique_ptr<TJSONObject> O(dynamic_cast<TJSONObject*>(
        TJSONObject::ParseJSONValueOrRaise(B, 0, int32_t(B.size()), true)));
    auto* Items = O ? dynamic_cast<TJSONArray*>(O->GetValue(u"items")) : nullptr;
    for (int32_t I = 0; Items && I < Items->Count(); ++I) {
      auto* E = dynamic_cast<TJSONObject*>(Items->Get(I));
      if (JStr(E, u"path") == S.PathOf("a.txt")) AId = JStr(E, u"liveId");
    }
  }
  ASSERT_FALSE(AId.empty()) << Dump;
  // The first rename of a.txt meets the name taken; every later one fails.
  ASSERT_TRUE(S.Server.AddFaults(R"([{"method":"PUT","path":"/v5.0/)" + AId +
                                 R"(","skip":1,"count":-1,"fault":"500"}])"));
  const std::string From = F->CompleteFTPPath(TraverserContractCases::PathOf(S, "a.txt")),
                    To = F->CompleteFTPPath(TraverserContractCases::PathOf(S, "b.txt"));
  EXPECT_ANY_THROW(A.FTPRename(From, To, nullptr, nullptr));
  ASSERT_TRUE(S.Server.ClearFaults());
  EXPECT_EQ(S.Names(""), (std::set<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(S.Read("b.txt").value_or("-"), "b");
  EXPECT_EQ(S.Read("a.txt").value_or("-"), "a");
  // Without the fault the renamed file takes the name, and the other goes.
  TraverserContractCases::ListOK(S, "");
  A.FTPRename(From, To, nullptr, nullptr);
  EXPECT_EQ(S.Names(""), (std::set<std::string>{"b.txt"}));
  EXPECT_EQ(S.Read("b.txt").value_or("-"), "a");
}

} // namespace
