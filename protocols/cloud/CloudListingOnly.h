// The base of a cloud driver that reads its side by listing folders and
// has no change feed: the change-feed operations of the storage core as
// "no changes, nothing to apply".
#pragma once

#include "CloudStorage.h"

class TJSONObject;
class TJSONArray;

class TListingOnlyCloudStorage : public TCustomCloudStorage {
public:
  using TCustomCloudStorage::TCustomCloudStorage;

  TCustomCloudItem* CreateItemForJSON(TCustomCloudItems*, TJSONObject*, TCustomCloudItem*,
                                      UnicodeString*, bool) override {
    return nullptr;
  }
  TCustomCloudItem* CreateItemFromJSONWithDBHandlingCustom(const UnicodeString&, TCustomCloudItems*,
                                                           TJSONObject*, UnicodeString&,
                                                           const AnsiString&) override {
    return nullptr;
  }
  bool IsAvailableStatus(const AnsiString&) override { return true; }
  void DetermineChangesStatus(TJSONObject*, bool&, bool& isEnd, bool&, bool&, bool, AnsiString&,
                              int32_t, int32_t) override {
    isEnd = true;
  }
  bool GetChangesFromServer(const AnsiString&, const UnicodeString&, bool&) override {
    return false;
  }
  UnicodeString GetFirstJSONCacheFileName() override { return UnicodeString(); }
  UnicodeString GetNextJSONCacheFileName(const UnicodeString&) override { return UnicodeString(); }
  AnsiString GetNextCheckpointFromJSONFile(const UnicodeString&, AnsiString&) override {
    return AnsiString();
  }
  bool GetChangesPart(int64_t&, int64_t&, TStream*&, AnsiString&, bool&, bool&,
                      UnicodeString&) override {
    return false;
  }
  bool ShouldWeProcessItemInThisPass(TJSONObject*, AnsiString&, int32_t, TJSONArray*&,
                                     UnicodeString&) override {
    return false;
  }
};
