// The change-feed operations of a drive whose service has no change feed:
// every listing reads whole folders, and a call that asks for changes
// anyway gets "none, at their end" with nothing to repeat.
#pragma once

#include "CloudStorage.h"

// Sits between a drive's class and TBase, whose constructors it inherits, and answers the
// change-feed virtuals with fixed values that touch no state of the object. Since each one is an
// override, a changed signature in TBase stops the build here instead of leaving a stub that is no
// longer called.
template <class TBase> class TCloudWithoutChanges : public TBase {
public:
  using TBase::TBase;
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
  // Sets all four flags whatever they held before: nothing is reset, the line is skipped, and this
  // part is both the last one and the end.
  void DetermineChangesStatus(TJSONObject*, bool& Reset, bool& isEnd, bool& isLastPart,
                              bool& SkipThisLine, bool, AnsiString&, int32_t, int32_t) override {
    Reset = false;
    isEnd = isLastPart = SkipThisLine = true;
  }
  bool GetChangesFromServer(const AnsiString&, const UnicodeString&, bool& CanRepeat) override {
    CanRepeat = false;
    return false;
  }
  UnicodeString GetFirstJSONCacheFileName() override { return UnicodeString(); }
  UnicodeString GetNextJSONCacheFileName(const UnicodeString&) override { return UnicodeString(); }
  // Contains is emptied too, so text from the caller's earlier call can't pass for a result of
  // this one.
  AnsiString GetNextCheckpointFromJSONFile(const UnicodeString&, AnsiString& Contains) override {
    Contains.clear();
    return AnsiString();
  }
  // The stream pointer is nulled so that the caller isn't left with a stale one; the positions,
  // the checkpoint and the other references keep the caller's values.
  bool GetChangesPart(int64_t&, int64_t&, TStream*& sFile, AnsiString&, bool&, bool& CanRepeat,
                      UnicodeString&) override {
    sFile = nullptr;
    CanRepeat = false;
    return false;
  }
  bool ShouldWeProcessItemInThisPass(TJSONObject*, AnsiString&, int32_t, TJSONArray*&,
                                     UnicodeString&) override {
    return false;
  }
};
