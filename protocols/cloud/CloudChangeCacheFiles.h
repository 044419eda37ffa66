// The pages of a change feed kept in cache files: each page after a
// checkpoint comes from its cache file, the account's archive of them or
// the service. And the feeds that chain those files one a checkpoint: the
// first is the file of no checkpoint, and the one after a file is the file
// of the last checkpoint it holds.
#pragma once

#include "CloudChanges.h"
#include "CloudStorage.h"

template <class TBase> class TCloudCachedChangePages : public TBase {
public:
  using TBase::TBase;
  // The cache file of the feed's pages after Checkpoint.
  virtual UnicodeString CacheFileName(const AnsiString& Checkpoint) = 0;
  // Where the drive's cache files begin (folder and account); the archive
  // adds ".json.zip".
  virtual UnicodeString CacheFileStem() = 0;
  // Opens the cache database the feed fills.
  virtual void OpenCacheDatabase() = 0;
  // The cache files (a mask) dropped, but for those of the last hour, where
  // no archive of them is found; none by default.
  virtual UnicodeString CacheFilesLeftFromBefore() { return UnicodeString(); }
  // The page after the current checkpoint; the first page opens the cache
  // database.
  bool GetChangesPart(int64_t& changespartcounter, int64_t& totchangelen, TStream*& sFile,
                      AnsiString&, bool& GotFromCache, bool& CanRepeat,
                      UnicodeString& sFileName) override {
    if (changespartcounter == 1) OpenCacheDatabase();
    return CachedChangesPage(totchangelen, sFile, GotFromCache, CanRepeat, sFileName);
  }

  // Applies the change feed from the drive's checkpoint, anew also after an
  // earlier call; false where the feed fell back to a folder listing.
  bool ApplyChangeFeed() {
    this->FallbackToFolderListing = false;
    this->GetChangesAlreadyCalled = false;
    this->GetChanges();
    return !this->FallbackToFolderListing;
  }
  enum class TFeedFromCheckpoint { Applied, NoCheckpoint, FellBack };
  // The cache database opened, then the change feed applied from the
  // drive's checkpoint where it has one.
  TFeedFromCheckpoint ApplyChangeFeedFromCheckpoint() {
    OpenCacheDatabase();
    if (this->FCurrentCheckpoint.empty()) return TFeedFromCheckpoint::NoCheckpoint;
    return ApplyChangeFeed() ? TFeedFromCheckpoint::Applied : TFeedFromCheckpoint::FellBack;
  }

protected:
  // The page after the current checkpoint from its cache file (sFileName),
  // the archive or the service.
  bool CachedChangesPage(int64_t& totchangelen, TStream*& sFile, bool& GotFromCache,
                         bool& CanRepeat, UnicodeString& sFileName) {
    sFileName = CacheFileName(this->FCurrentCheckpoint);
    return ChangeFeedOf(this)->CallGetChangesFromServerWithCacheFileHandling(
        this->FCurrentCheckpoint, sFileName, sFile, totchangelen, GotFromCache, CanRepeat,
        CacheFileStem() + u".json.zip", CacheFilesLeftFromBefore());
  }
};

template <class TBase> class TCloudChangeCacheFiles : public TCloudCachedChangePages<TBase> {
public:
  using TCloudCachedChangePages<TBase>::TCloudCachedChangePages;
  UnicodeString GetFirstJSONCacheFileName() override { return this->CacheFileName(AnsiString()); }
  UnicodeString GetNextJSONCacheFileName(const UnicodeString& Current) override {
    AnsiString Contains;
    const AnsiString Next = this->GetNextCheckpointFromJSONFile(Current, Contains);
    return Next.empty() ? UnicodeString() : this->CacheFileName(Next);
  }
};
