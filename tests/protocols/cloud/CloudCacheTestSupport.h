// A cache database in a folder of the test's own, over the real database
// engine, and a drive of one account with its base folder.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "CloudCacheStore.h"
#include "CloudItemsTestDrive.h"
#include "QVWideStrings.h"
#include "SyncDatabaseFast.h"
#include "SyncProfileSettingsDefaults.h"
#include "TestSupport.h"

namespace cloud_cache_test {

using cloud_tree_test::TTreeDrive;

// The program's database folder pointed at a folder of the test's own.
// Names compare as bytes, as in a case-sensitive profile.
struct TDBFolder {
  TempDir Dir{"qvcache"};
  UnicodeString Saved;
  bool WasCaseSensitive = GetCaseSensitiveMode();
  TDBFolder() {
    SetCaseSensitiveMode(true);
    Saved = ProgramSettings.DatabasePath.str();
    ProgramSettings.DatabasePath = UTF8Decode(Dir.path());
    RegisterCloudCacheDatabase();
  }
  ~TDBFolder() {
    ProgramSettings.DatabasePath = Saved;
    SetCaseSensitiveMode(WasCaseSensitive);
  }
  std::string File(const std::string& Name) const { return Dir.File(Name); }
};

// A drive of one account with its base folder Backup/Photos.
struct TCacheDrive : TTreeDrive {
  explicit TCacheDrive(const UnicodeString& User = u"alice", const UTF8String& BaseID = "base-id",
                       const UnicodeString& Base = u"Backup/Photos") {
    Session.Username = User;
    Session.BaseFolder = Base;
    Session.FBaseFolderId = BaseID;
    Session.FRootFolderId = "root";
    UseFileIDs = UseIDIndexing = true;
    CreateBaseFolderPathInRootItems();
  }
  TCustomCloudItems* Base() { return GetBaseFolderItems(this); }
  void Open(const UnicodeString& Version = u"v3") {
    EnsureStorageDBAndLoadItems(u"TestCloud", Version, false, u"", u"");
  }
};

// The record names of a cache file, sorted.
inline std::vector<std::string> RecordNames(const std::string& File) {
  tFastSyncDatabase Db;
  EXPECT_TRUE(Db.OpenDatabase(UTF8Decode(File), true, true, false, true));
  std::vector<std::string> R;
  bool Marked = false;
  int64_t H = Db.GotoFolder(u"*", false, 0, 1, Marked);
  for (bool More = H > 0; More; More = Db.AdvanceToNextFile(H, nullptr)) {
    tDatabaseRec Rec;
    if (Db.ReadRecord(H, Rec)) R.push_back(Rec.NameUTF8);
  }
  Db.CloseDatabase(false, false, 0);
  std::sort(R.begin(), R.end());
  return R;
}

inline std::string CacheFile(const TDBFolder& F, const std::string& Version = "v3") {
  return F.File("TestCloud_Cache_base-id[TestCloud_alice]" + Version + ".syncfdbcs");
}

} // namespace cloud_cache_test
