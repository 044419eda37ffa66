// Folder listing of a cloud drive: listings dispatched to the worker pool
// or run in the calling thread, the number of scanning workers following
// the service's rate limits, the pool's life, and a folder listed again
// without losing the subfolders already loaded below it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "SysUtils.h"

class TCustomCloudStorage;
class TCustomCloudItems;
class TCustomCloudItem;
class TCloudWorkerThread;
class Exception;
class TJSONArray;

// Lists one folder, in a worker when Recursive and a listing pool exists
// or may be started (CanInitiateThreading); otherwise in this thread, where
// a listing error is recorded on the collection and not raised.
void CallGetFolderInfo(TCustomCloudStorage* Drive, TCustomCloudItems* FolderItems,
                       const UTF8String& FolderId, const UnicodeString& CompletePath,
                       bool Recursive, bool RaiseOnException, bool CanInitiateThreading);
// Prepares a listing pool of Count slots.
void InitWorkerThreads(TCustomCloudStorage* Drive, int32_t Count);
// Reserves an idle worker or creates one in an empty slot; a listing gets
// none at once when all are busy, an upload waits (until an abort).
TCloudWorkerThread* GetNextUploadThread(TCustomCloudStorage* Drive, bool ForUpload);
// Hands part PartNumber of the prepared upload to a worker.
bool StartChunkUploadInWorker(TCustomCloudStorage* Drive, int32_t PartNumber);
// Waits for every worker to finish, ends the idle ones and raises the first
// worker's exception.
void FinishWorkerThreads(TCustomCloudStorage* Drive);
// FinishWorkerThreads, then frees the workers and the pool's lock.
void FreeWorkerThreads(TCustomCloudStorage* Drive);
// Raises the first listing failure recorded in Items or a folder below it,
// depth first in listing order: a failed subfolder never reads as empty.
void RaiseUnlessListingsComplete(TCustomCloudItems* Items, const UnicodeString& Path);

// The first checks of a listing by folder ID: no collection to fill, or no
// ID, raises (for the lister's own handler to report).
void CheckFolderToList(const TCustomCloudItems* FolderItems, const UTF8String& FolderId,
                       const UnicodeString& CompletePath);

// Marks the outermost listing of a drive for the life of one GetFolderInfo
// call (when On) and, at its end, frees the listing workers it owned.
// Worker failures are on the collections, where the caller reports them.
class TOuterListingGuard {
public:
  TOuterListingGuard(TCustomCloudStorage* Drive, bool On);
  ~TOuterListingGuard();
  // The normal end: frees the workers now and lets their failure out.
  void Finish();
  TOuterListingGuard(const TOuterListingGuard&) = delete;
  TOuterListingGuard& operator=(const TOuterListingGuard&) = delete;

private:
  TCustomCloudStorage* FDrive;
  bool FOn;
};
// The end of one folder's listing: each subfolder listed through its own
// call (recursive, a failure raised when SubRaise, in a worker where the
// pool may start: Wait), then, where Wait, the outer listing finished and,
// when RaiseBelow, the first failure below raised: a failed subfolder
// never reads as empty.
void ListSubfoldersThenFinish(TCustomCloudStorage* Drive,
                              const std::vector<TCustomCloudItem*>& Subfolders,
                              TCustomCloudItems* FolderItems, const UnicodeString& CompletePath,
                              bool SubRaise, bool Wait, bool RaiseBelow,
                              TOuterListingGuard& OuterEnd);
// One folder's listing by ID as GetFolderInfo runs it: the outer listing
// marked (Wait), the checks of CheckFolderToList, then Read(Subfolders)
// fills the collection and names the subfolders to list below. A failure
// goes to Failed(E), in the handler, to record, raise or rethrow: no
// subfolder is listed then. Otherwise as ListSubfoldersThenFinish (each
// subfolder's failure recorded, not raised; RaiseBelow where Recursive).
template <class FRead, class FFailed>
void ListFolderByID(TCustomCloudStorage* Drive, TCustomCloudItems* FolderItems,
                    const UTF8String& FolderId, const UnicodeString& CompletePath, bool Recursive,
                    bool Wait, FRead&& Read, FFailed&& Failed) {
  TOuterListingGuard OuterEnd(Drive, Wait);
  std::vector<TCustomCloudItem*> Subfolders;
  try {
    CheckFolderToList(FolderItems, FolderId, CompletePath);
    Read(Subfolders);
  } catch (const Exception& E) {
    Failed(E);
    return;
  }
  ListSubfoldersThenFinish(Drive, Subfolders, FolderItems, CompletePath, false, Wait, Recursive,
                           OuterEnd);
}
// Lists FolderItem's folder again; subfolders already read keep their
// contents. Another thread listing the base folder is waited for instead.
void GetFolderInfoPreservingSubtree(TCustomCloudStorage* Drive, TCustomCloudItem* FolderItem,
                                    const UTF8String& FolderId, const UnicodeString& CompletePath,
                                    bool RaiseOnException, bool Recursive);
// Records a listing failure on the folder's collection.
void SetFolderListingError(TCustomCloudItems* FolderItems, const UnicodeString& CompletePath,
                           const Exception& E);
// Records a whole listing on the folder's collection: no failure, read,
// and read directly.
void SetFolderListed(TCustomCloudItems* FolderItems);
// Called in the handler of a listing's failure E: the failure is recorded
// on the folder's collection (when there is one); a stop, and where
// PassDoNotRetry a refusal not worth repeating, goes on as it is; any other
// failure is raised as EInternetError "Error scanning <path>: ..." where
// RaiseOnException, and otherwise ends the listing.
void EndFailedListing(TCustomCloudItems* FolderItems, const UnicodeString& CompletePath,
                      const Exception& E, bool RaiseOnException, bool PassDoNotRetry);
// The pages of one listing as they come: a next-page token or cursor
// given before, or a page whose items were all on earlier pages, leads
// back, and a listing that followed it would never end.
class TListingPages {
public:
  TListingPages() = default;
  // With the page cap of Drive: Begin raises EInternetError(Endless) once
  // the drive's MaxPages pages were read.
  TListingPages(const TCustomCloudStorage* Drive, const UnicodeString& Endless)
      : FDrive(Drive), FEndless(Endless) {}
  // Before each page.
  void Begin();
  // After each page: its Items (their IdMember; nullptr where items may
  // come again, as in a change feed) and the token of the next page (empty
  // after the last). Raises EInternetError when the listing leads back.
  void Page(TJSONArray* Items, const char16_t* IdMember, const UnicodeString& Next);
  // The same for a page as the service sent it (Reply): its items are the
  // array ItemsMember of the reply's object, none where it holds none.
  void Page(const AnsiString& Reply, const char16_t* ItemsMember, const char16_t* IdMember,
            const UnicodeString& Next);

private:
  const TCustomCloudStorage* FDrive = nullptr;
  UnicodeString FEndless;
  int32_t FBegun = 0;
  std::unordered_set<std::u16string> FTokens, FIds;
};

// The items of one folder's listing while its pages come, each page's
// items staged as it arrives (so no page is kept): apart from the folder's
// collection, counted nowhere and never in the drive's ID index. Only
// Settle, after the last page, changes the folder; a listing that fails
// before frees the staged items and leaves the folder as it was.
class TStagedListing {
public:
  explicit TStagedListing(TCustomCloudStorage* Drive);
  ~TStagedListing();
  TStagedListing(const TStagedListing&) = delete;
  TStagedListing& operator=(const TStagedListing&) = delete;
  // A new staged item of the drive's kind.
  TCustomCloudItem* Add();
  // Under FolderItems's lock: the collection emptied, then each staged
  // item in listing order to Each, which takes it into the collection with
  // FolderItems->TakeStaged (and may free it then) or leaves it staged.
  void Settle(TCustomCloudItems* FolderItems, const std::function<void(TCustomCloudItem*)>& Each);
  // Settle taking every item, each then to After (nullptr: nothing).
  void SettleAll(TCustomCloudItems* FolderItems,
                 const std::function<void(TCustomCloudItem*)>& After);

private:
  std::unique_ptr<TCustomCloudItems> FItems;
};

// A reply the service itself marks as a part of the listing (What: the
// mark): raised as a listing failure, so that nothing it lacks is taken
// for gone.
[[noreturn]] void RaisePartialListing(const UnicodeString& Service, const UnicodeString& What);

// The limit of concurrently scanning workers grows by one after this many
// seconds without a rate limit (120) and since the last increase (30).
constexpr double cScanLimitQuietSeconds = 120;
constexpr double cScanLimitStepSeconds = 30;
