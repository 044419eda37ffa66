// The cache files of a change feed kept one file a checkpoint: the first
// is the file of no checkpoint, and the one after a file is the file of the
// last checkpoint it holds.
#pragma once

#include "CloudStorage.h"

template <class TBase> class TCloudChangeCacheFiles : public TBase {
public:
  using TBase::TBase;
  // The cache file of the feed's pages after Checkpoint.
  virtual UnicodeString CacheFileName(const AnsiString& Checkpoint) = 0;
  UnicodeString GetFirstJSONCacheFileName() override { return CacheFileName(AnsiString()); }
  UnicodeString GetNextJSONCacheFileName(const UnicodeString& Current) override {
    AnsiString Contains;
    const AnsiString Next = this->GetNextCheckpointFromJSONFile(Current, Contains);
    return Next.empty() ? UnicodeString() : CacheFileName(Next);
  }
};
