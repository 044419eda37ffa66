// A Google Drive driver against the Google Drive test server
// (tests/fakes/services/gdrive.js on 127.0.0.1), with the fixture's own
// back door to the server: files put and read without the driver, the
// drive's contents as the server holds them, and its request log.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "GDriveTestSupport.h"
#include "Classes.h"
#include "CloudItems.h"
#include "CloudSession.h"
#include "OrbGoogleGlue.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVUtilsSettings.h"
#include "TestSupport.h"

namespace gdxfer_test {

using cloud_driver_test::Bytes;
using gdrive_fixture::JStr;

inline std::unique_ptr<TJSONObject> Parse(const std::string& Text) {
  const TBytes B(Text.begin(), Text.end());
  return std::unique_ptr<TJSONObject>(
      dynamic_cast<TJSONObject*>(TJSONObject::ParseJSONValue(B, 0, int32_t(B.size()), true)));
}

// One file or folder as the server holds it.
struct TServed {
  std::string Id, Mime, Md5, Modified;
  int64_t Size = -1;
  bool Trashed = false;
};

class GDriveTransferTest : public gdrive_fixture::GDriveFixture {
protected:
  void TearDown() override {
    // What the server saw, when a case failed.
    if (HasFailure() && Server.Running()) ADD_FAILURE() << RequestText();
    GDriveFixture::TearDown();
  }
  // The server and a drive whose base folder is the user's root, with the
  // side's flags.
  void Start(const std::vector<std::string>& Switches = {}, int32_t FTPFlags = 0) {
    GDriveFixture::Start("", Switches);
    if (::testing::Test::HasFatalFailure()) return;
    Link.Settings.FTPFlags = FTPFlags;
    D->CheckFTPSettings(&Link.Settings);
    Root = RootId;
    ASSERT_FALSE(Root.empty());
  }
  void List() {
    D->NoChangeFeed = true;
    bool Recursive = true;
    D->GetDriveInfo(Recursive);
  }

  // ---- The back door ----
  // A file put by the fixture's own requests.
  std::string Put(const std::string& Parent, const std::string& Name, const std::string& Data) {
    return File(Parent, Name, Data);
  }
  std::string Native(const std::string& Parent, const std::string& Name, const std::string& Mime,
                     const std::string& Text) {
    const auto R =
        Server.Control("POST", "native",
                       "{\"parentId\":\"" + Parent + "\",\"name\":\"" + Name +
                           "\",\"mimeType\":\"" + Mime + "\",\"text\":\"" + Text + "\"}");
    EXPECT_EQ(R.Status, 200) << R.Body;
    return peers::FakeJsonString(R.Body, "id");
  }
  // A file's object (fields as asked), status 404 when gone.
  peers::TFakeReply Get(const std::string& Id, const std::string& Fields = "*") {
    return Server.Request(
        "GET", "/drive/v3/files/" + Id + "?supportsAllDrives=true&fields=" + Fields, "", Bearer);
  }
  std::string Content(const std::string& Id) {
    const auto R = Server.Request("GET", "/drive/v3/files/" + Id + "?alt=media", "", Bearer);
    EXPECT_EQ(R.Status, 200) << R.Body;
    return R.Body;
  }
  // The server's contents by path from the user's root ("/a/b").
  std::map<std::string, TServed> Dump() {
    std::map<std::string, TServed> Out;
    auto O = Parse(Server.Control("GET", "dump").Body);
    auto* A = O ? dynamic_cast<TJSONArray*>(O->GetValue(u"items")) : nullptr;
    for (int32_t I = 0; A && I < A->Count(); ++I) {
      auto* E = dynamic_cast<TJSONObject*>(A->Get(I));
      TServed S;
      S.Id = JStr(E, u"id");
      S.Mime = JStr(E, u"mimeType");
      S.Md5 = JStr(E, u"md5");
      S.Modified = JStr(E, u"modifiedTime");
      S.Trashed = dynamic_cast<TJSONTrue*>(E->GetValue(u"trashed")) != nullptr;
      if (!JStr(E, u"size").empty()) S.Size = std::stoll(JStr(E, u"size"));
      Out[JStr(E, u"path")] = S;
    }
    return Out;
  }

  // ---- The driver's tree ----
  TCustomCloudItem* Item(const std::string& Path) {
    return cloud_driver_test::ItemAt(GetBaseFolderItems(D.get()), Path);
  }
  std::string Download(TCustomCloudItem* It) {
    return cloud_driver_test::DownloadText(D.get(), It);
  }
  // An upload through the driver into Folder (nullptr: the base folder)
  // under Name, as the bridge makes it: a new item, or Existing's.
  TCustomCloudItem* Upload(TCustomCloudItem* Folder, const std::string& Name,
                           const std::string& Data, const int64_t* Ft = nullptr,
                           TCustomCloudItem* Existing = nullptr, const std::string& TempName = "") {
    return cloud_driver_test::UploadThrough(D.get(), Folder, Name, Data, Ft, Existing, TempName);
  }

  std::string Root;
};

} // namespace gdxfer_test
