// A cloud drive without a service, for tests and benchmarks of the core:
// every operation a driver must give does nothing and finds nothing.
#pragma once

#include "CloudStorage.h"
#include "QVMD5Utils.h"

// Gives the cloud core a driver that touches no service: operations without a result have empty
// bodies, and the others return a fixed answer without looking at their arguments. Most answers
// are false, null or empty, but the two checks that let an item through return true. Nothing is
// written to reference or pointer parameters, so a caller reads back what it put in. A test drive
// derives from this class and overrides just the operations it needs.
class TNullCloudDrive : public TCustomCloudStorage {
public:
  using TCustomCloudStorage::TCustomCloudStorage;
  void UploadChunk(int32_t, TCloudWorkerThread*) override {}
  void GetFolderInfo(TCustomCloudItems*, const UTF8String&, const UnicodeString&, bool, bool,
                     bool) override {}
  bool Delete(TCustomCloudItem*, const UnicodeString&, bool) override { return false; }
  void GetDriveInfo(bool&) override {}
  void ProcessOAuthGetCommand(void*, void*, void*) override {}
  void ProcessOAuthCode(const AnsiString&) override {}
  TCustomCloudItem* CreateItemForJSON(TCustomCloudItems*, TJSONObject*, TCustomCloudItem*,
                                      UnicodeString*, bool) override {
    return nullptr;
  }
  TCustomCloudItem* CreateItemFromJSONWithDBHandlingCustom(const UnicodeString&, TCustomCloudItems*,
                                                           TJSONObject*, UnicodeString&,
                                                           const AnsiString&) override {
    return nullptr;
  }
  // True for each status text, "deleted" included, so a test that tells statuses apart must
  // override this.
  bool IsAvailableStatus(const AnsiString&) override { return true; }
  // The flags keep the caller's values, so they need to be set before the call.
  void DetermineChangesStatus(TJSONObject*, bool&, bool&, bool&, bool&, bool, AnsiString&, int32_t,
                              int32_t) override {}
  bool GetChangesFromServer(const AnsiString&, const UnicodeString&, bool&) override {
    return false;
  }
  UnicodeString GetFirstJSONCacheFileName() override { return {}; }
  UnicodeString GetNextJSONCacheFileName(const UnicodeString&) override { return {}; }
  AnsiString GetNextCheckpointFromJSONFile(const UnicodeString&, AnsiString&) override {
    return {};
  }
  // The stream pointer is not assigned, so this call leaves the caller no new stream to free.
  bool GetChangesPart(int64_t&, int64_t&, TStream*&, AnsiString&, bool&, bool&,
                      UnicodeString&) override {
    return false;
  }
  bool ShouldWeProcessItemInThisPass(TJSONObject*, AnsiString&, int32_t, TJSONArray*&,
                                     UnicodeString&) override {
    return true;
  }
  bool FTPRename(TCustomCloudItem*, const UnicodeString&, TCustomCloudItem*, const UnicodeString&,
                 PFileTime, PFileTime, TCustomCloudStorage*, bool) override {
    return false;
  }
  // The source stream is not read, and the server time and the last flag stay as they were passed
  // in.
  void UploadFromStream(TCustomCloudItem*, TCustomCloudItem*, const UnicodeString&,
                        const UnicodeString&, TStream*, TDateTime&, const UnicodeString&, PFileTime,
                        PFileTime, PDateTime, bool&) override {}
  // Returns false with the stream untouched; a test that expects content needs its own override.
  bool DownloadToStream(TCustomCloudItem*, TStream*) override { return false; }
  void DeleteFile(const UTF8String&, const UTF8String&, bool, bool, bool) override {}
  void UpdateProperties(TCustomCloudItem*, const UTF8String&, const UnicodeString&, TDateTime,
                        PFileTime, PFileTime, PDateTime) override {}
  TMD5 GetMD5(const AnsiString&) override { return TMD5(); }
  TCustomCloudItem* CreateFolder(TCustomCloudItem*, const UnicodeString&) override {
    return nullptr;
  }
};
