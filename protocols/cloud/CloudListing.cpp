/*
 * Lists the folders of a cloud drive, spreading subfolders over a pool of worker threads, and
 * keeps a folder's known subtree when it is read again. CallGetFolderInfo gives a folder to a free
 * worker or lists it in the calling thread; failures are noted on the folder's collection, where
 * RaiseUnlessListingsComplete finds them once the pool has ended. The pool's state lives on the
 * drive: InitWorkerThreads sets it up, GetNextUploadThread fills its slots, and
 * FinishWorkerThreads sees the workers end before they are freed. Page checks and staged items
 * serve listings that arrive in pieces.
 */
#include "CloudListing.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "BasicsPaths.h"
#include "CloudBase.h"
#include "CloudJSONRead.h"
#include "CloudFolderList.h"
#include "CloudHost.h"
#include "CloudItems.h"
#include "CloudPaths.h"
#include "CloudSession.h"
#include "CloudStorage.h"
#include "CloudWorkers.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "SyncProtocolSharedTypes.h"

namespace {

// Gives 0 to Below - 1, so Below must be above zero. The generator is per thread and needs no
// lock.
int RandomMs(int Below) {
  thread_local std::mt19937 r{std::random_device{}()};
  return int(r() % unsigned(Below));
}

// The recorded exception of a worker, raised in the caller with " @" and
// the recorded address.
[[noreturn]] void RaiseWorkerException(TCloudWorkerThread* W) {
  char addr[32];
  std::snprintf(addr, sizeof addr, "%llX", (unsigned long long)W->ThreadErrorAddr);
  const UnicodeString msg = W->ThreadExceptionMessage + U(" @") + UTF8Decode(addr);
  CheckpointW(U("ClThrRaise: ") + W->ThreadExceptionClassName + U(": ") +
              W->ThreadExceptionMessage);
  // The worker's own exception object is not at hand here, so its recorded class number picks the
  // type: 2 stays a cancel and 1 an FTP error, which callers can still catch as such.
  if (W->ThreadExceptionClassType == 2) throw EQVFTPCanceled(msg);
  if (W->ThreadExceptionClassType == 1) throw EQVFTPError(msg);
  throw Exception(msg);
}

// The thread that started the listing scans too but is no pool worker, so the limits add it as
// one.
int32_t OuterActive(TCustomCloudStorage* D) {
  return D->OuterListingThreadActive.load() ? 1 : 0;
}

} // namespace

// The message left on the collection is what RaiseUnlessListingsComplete later looks for; without
// a collection nothing is recorded.
void SetFolderListingError(TCustomCloudItems* FolderItems, const UnicodeString& CompletePath,
                           const Exception& E) {
  if (!FolderItems) return;
  // The folder is no longer taken as read, and the cache database marks it
  // unreadable, so that the next run lists it again.
  FolderItems->SetFolderListingErrorMsg(E.Message());
  FolderItems->SetFolderRead(false);
  const UnicodeString reason = E.Message() + U(" (") + E.ClassName() + U(")");
  if (ThreadRunLogOpen())
    ThreadLogLine(MaskCloudLogText(U("Could not read folder ") + CompletePath + U(": ") + reason));
  TCustomCloudStorage* drive = FolderItems->CloudStorage();
  if (drive && TCloudFolderListDB::MarkFolderReadabilityInDB)
    TCloudFolderListDB::MarkFolderReadabilityInDB(drive->GetMainDrive(), CompletePath, reason,
                                                  false);
}

// Clears an earlier failure and marks the folder as read directly, which makes
// GetFolderInfoPreservingSubtree return at once for it.
void SetFolderListed(TCustomCloudItems* FolderItems) {
  FolderItems->SetFolderListingErrorMsg(UnicodeString());
  FolderItems->SetFolderRead(true);
  FolderItems->SetFolderReadDirectly(true);
}

// Must be called from inside a catch block, because the bare throw passes on the exception being
// handled. A cancel is passed on even when RaiseOnException is false; another failure then stays
// on the collection and the call returns.
void EndFailedListing(TCustomCloudItems* FolderItems, const UnicodeString& CompletePath,
                      const Exception& E, bool RaiseOnException, bool PassDoNotRetry) {
  if (FolderItems) SetFolderListingError(FolderItems, CompletePath, E);
  if (dynamic_cast<const EQVFTPCanceled*>(&E) ||
      (PassDoNotRetry && dynamic_cast<const EQVFTPErrorDoNotRetry*>(&E)))
    throw;
  if (RaiseOnException)
    throw EInternetError(u"Error scanning " + CompletePath + u": " + CloudExceptionText(E));
}

// Creates no thread yet: Count is the number of slots, which GetNextUploadThread fills as work
// turns up. A pool in use for uploading is refused, since both kinds of work share the slots and
// counters.
void InitWorkerThreads(TCustomCloudStorage* Drive, int32_t Count) {
  if (Drive->WorkerThreadsUsedForUploading) throw Exception("WorkerThreadsUsedForUploading");
  Drive->WorkerThreadCount = Count;
  if (Drive->cDefaultMaxActiveScanningWorkers == 0) Drive->cDefaultMaxActiveScanningWorkers = 10;
  if (Drive->cAbsMaxActiveScanningWorkers == 0) Drive->cAbsMaxActiveScanningWorkers = 20;
  Drive->MaxActiveScanningWorkers = Drive->cDefaultMaxActiveScanningWorkers;
  Drive->NoMoreThreads = false;
  if (!Drive->WorkerCritSect) Drive->WorkerCritSect = new TCriticalSection();
  Drive->SleepingWorkers = 0;
  Drive->ActiveWorkers = 0;
  Drive->LastMaxActiveScanningWorkersIncreasedTimeUTC = NowUTC();
  Drive->WorkerThreadsUsedForListing = true;
}

// Hands out a worker already reserved for the caller, who must give it a job and then clear
// FReserved. A listing gets one try and null when no worker is free; an upload tries again until
// one frees up or the host aborts. Null also comes back without a pool or when a thread cannot be
// created.
TCloudWorkerThread* GetNextUploadThread(TCustomCloudStorage* Drive, bool ForUpload) {
  if (Drive->WorkerThreadCount == 0 || !Drive->WorkerCritSect) return nullptr;
  for (int pass = 1;; ++pass) {
    {
      TCriticalSectionLock L(Drive->WorkerCritSect);
      if (Drive->WorkerThreads.size() < size_t(Drive->WorkerThreadCount))
        Drive->WorkerThreads.resize(size_t(Drive->WorkerThreadCount), nullptr);
      for (TCloudWorkerThread*& slot : Drive->WorkerThreads) {
        if (!slot) {
          // After one failed creation empty slots are passed over, and the workers that exist are
          // reused.
          if (Drive->NoMoreThreads) continue;
          try {
            slot = TQVThread::Create<TCloudWorkerThread>(Drive, false);
          } catch (Exception& e) {
            Drive->NoMoreThreads = true;
            CheckpointW(U("Unable to create additional uploading thread: ") + e.Message());
            return nullptr;
          }
          // Set while the lock is held, so that another caller cannot pick the same worker before
          // its job is filled in.
          slot->FReserved = true;
          return slot;
        }
        TCloudWorkerThread* w = slot;
        if (w->ThreadStatus == tsReady && !w->FReserved && !w->FGotJob && !w->InternalFinished()) {
          // The worker's bytes move into the drive's total before its own counter restarts at
          // zero; otherwise the finished part would vanish from the sum.
          if (Drive->WorkerThreadsUsedForUploading)
            Drive->CompletedThreadBytes.fetch_add(w->ThreadUploadedBytes.load());
          w->ThreadUploadedBytes = 0;
          w->FReserved = true;
          return w;
        }
        if (w->ThreadStatus == tsException && w->InternalFinished()) RaiseWorkerException(w);
      }
    }
    if (!ForUpload) return nullptr;
    // Sleeps outside the lock, so that other threads can reach the slots meanwhile; the random
    // part keeps waiting callers from waking in step.
    TCloudHost::Sleep(50 + RandomMs(100));
    if (TCloudHost::HostAbortRequested()) return nullptr;
  }
}

bool StartChunkUploadInWorker(TCustomCloudStorage* Drive, int32_t PartNumber) {
  TCloudWorkerThread* w = GetNextUploadThread(Drive, true);
  if (!w) return false;
  w->FJobIsUpload = true;
  w->JobPartNumber = PartNumber;
  // FGotJob is set before FReserved is cleared: in the other order the worker would look free for
  // a moment and could be handed out twice. The event comes last, when the job is complete.
  w->FGotJob = true;
  w->FReserved = false;
  w->StartEvent.SetEvent();
  return true;
}

// Returns at once when a worker takes the folder, so the collection is filled only after the pool
// has finished. A failure in the calling thread is not raised either, even with RaiseOnException,
// but noted on the collection.
void CallGetFolderInfo(TCustomCloudStorage* Drive, TCustomCloudItems* FolderItems,
                       const UTF8String& FolderId, const UnicodeString& CompletePath,
                       bool Recursive, bool RaiseOnException, bool CanInitiateThreading) {
  TCloudWorkerThread* worker = nullptr;
  const bool pool = Drive->WorkerThreadCount > 0 && Drive->WorkerCritSect;
  // Workers serve recursive listings only. An existing pool must be one for listing; with no pool,
  // one is started if the caller allows it. In the remaining cases the folder is listed right
  // here.
  if (Recursive && (pool || CanInitiateThreading) &&
      (!pool || Drive->WorkerThreadsUsedForListing)) {
    if (!pool || !Drive->WorkerThreadsUsedForListing) InitWorkerThreads(Drive, 50);
    // Adapt the limit: one more scanner after quiet periods.
    const TDateTime now = NowUTC();
    const int32_t max = Drive->MaxActiveScanningWorkers.load();
    // Times are in days, so 86400 turns a difference into seconds. With the default limit of 10,
    // an absolute limit of 20 and the outer thread active, 11 is below 50 and 10 below 20, so
    // after a quiet spell the limit becomes 11.
    if (max + OuterActive(Drive) < 50 && max < Drive->cAbsMaxActiveScanningWorkers &&
        (now - Drive->LastMaxActiveScanningWorkersIncreasedTimeUTC) * 86400.0 >
            cScanLimitStepSeconds &&
        (now - Drive->LastRateLimitTimeUTC) * 86400.0 > cScanLimitQuietSeconds) {
      Drive->MaxActiveScanningWorkers.fetch_add(1);
      Drive->LastMaxActiveScanningWorkersIncreasedTimeUTC = now;
    }
    // No new scanner starts while a caller is parked, so parked ones resume first. At a limit of
    // 10, 8 active workers and the outer thread make 9 and a worker is asked for; 9 active make 10
    // and none is.
    if (Drive->SleepingWorkers.load() == 0 &&
        Drive->ActiveWorkers.load() + OuterActive(Drive) < Drive->MaxActiveScanningWorkers.load()) {
      worker = GetNextUploadThread(Drive, false);
    } else {
      // Parked callers do not count as active while they sleep.
      while (Drive->ActiveWorkers.load() > 0 &&
             Drive->ActiveWorkers.load() + OuterActive(Drive) >
                 Drive->MaxActiveScanningWorkers.load() &&
             !TCloudHost::HostAbortRequested()) {
        // With 10 active workers, the outer thread and a limit of 10, the sum of 11 parks this
        // caller for 100 ms. It counts itself as active again before the loop tests the limit
        // anew.
        Drive->ActiveWorkers.fetch_sub(1);
        Drive->SleepingWorkers.fetch_add(1);
        TCloudHost::Sleep(100);
        Drive->ActiveWorkers.fetch_add(1);
        Drive->SleepingWorkers.fetch_sub(1);
      }
    }
    // Checked before the handover, so that no job is given out once a stop is asked for.
    TCloudHost::RaiseIfAbortingHook(U("CallGetFolderInfo"));
    if (worker) {
      worker->FScanFolderItems = FolderItems;
      worker->FScanFolderId = FolderId;
      worker->FScanCompletePath = CompletePath;
      worker->FScanRecursive = Recursive;
      worker->FScanRaiseOnException = RaiseOnException;
      worker->FJobIsUpload = false;
      worker->FGotJob = true;
      worker->FReserved = false;
      worker->StartEvent.SetEvent();
      return;
    }
  }
  try {
    Drive->GetFolderInfo(FolderItems, FolderId, CompletePath, Recursive, RaiseOnException, false);
  } catch (Exception& e) {
    SetFolderListingError(FolderItems, CompletePath, e);
  }
}

// Waits until the workers have ended and then raises the first recorded failure in slot order. It
// must not be called from a worker, which would wait for its own end.
void FinishWorkerThreads(TCustomCloudStorage* Drive) {
  if (Drive->WorkerThreadCount == 0 || !Drive->WorkerCritSect) return;
  bool ending = false;
  for (int cycle = 1;; ++cycle) {
    bool allFinished = true, allIdle = true;
    {
      TCriticalSectionLock L(Drive->WorkerCritSect);
      for (TCloudWorkerThread* w : Drive->WorkerThreads) {
        if (!w || w->InternalFinished()) continue;
        allFinished = false;
        // A busy worker may still hand subfolders to an idle one, so idle workers are told to end
        // only after a whole pass has found none busy.
        if (w->FGotJob || w->ThreadStatus != tsReady) {
          allIdle = false;
        } else if (ending) {
          w->Terminate();
          // A worker waiting for a job sleeps on this event and would not notice Terminate without
          // it.
          w->StartEvent.SetEvent();
        }
      }
    }
    if (allIdle) ending = true;
    if (allFinished) break;
    TCloudHost::Sleep(allIdle ? 20 : 200 + RandomMs(200));
  }
  for (TCloudWorkerThread* w : Drive->WorkerThreads)
    if (w && w->ThreadStatus == tsException) RaiseWorkerException(w);
}

void FreeWorkerThreads(TCustomCloudStorage* Drive) {
  // Freed also when a worker's failure is raised.
  const auto Free = [Drive] {
    for (TCloudWorkerThread*& w : Drive->WorkerThreads) {
      delete w;
      w = nullptr;
    }
    Drive->WorkerThreads.clear();
    delete Drive->WorkerCritSect;
    // Null marks the pool as gone: CallGetFolderInfo and GetNextUploadThread test it, and
    // InitWorkerThreads then makes a new lock.
    Drive->WorkerCritSect = nullptr;
    Drive->NoMoreThreads = Drive->WorkerThreadsUsedForUploading =
        Drive->WorkerThreadsUsedForListing = false;
  };
  try {
    FinishWorkerThreads(Drive);
  } catch (...) {
    Free();
    throw;
  }
  Free();
}

// Stops a listing before it begins when there is no collection to fill or no ID to ask for; the
// path in the message names the folder.
void CheckFolderToList(const TCustomCloudItems* FolderItems, const UTF8String& FolderId,
                       const UnicodeString& CompletePath) {
  TCloudBase::CheckError(FolderItems != nullptr, "GetFolderInfo without a collection");
  if (FolderId.empty()) throw Exception(u"Folder ID missing for " + CompletePath);
}

// While On, the calling thread counts as one scanner, and the guard ends and frees the pool. With
// On false both Finish and the destructor do nothing.
TOuterListingGuard::TOuterListingGuard(TCustomCloudStorage* Drive, bool On)
    : FDrive(Drive), FOn(On) {
  if (FOn) FDrive->OuterListingThreadActive = true;
}

void ListSubfoldersThenFinish(TCustomCloudStorage* Drive,
                              const std::vector<TCustomCloudItem*>& Subfolders,
                              TCustomCloudItems* FolderItems, const UnicodeString& CompletePath,
                              bool SubRaise, bool Wait, bool RaiseBelow,
                              TOuterListingGuard& OuterEnd) {
  // With Wait false, as for a nested listing, the subfolders are handed on and the pool is left to
  // whoever holds the guard.
  for (TCustomCloudItem* F : Subfolders)
    CallGetFolderInfo(Drive, F->Folder(), F->FileIDUTF8(),
                      JoinPathParts(CompletePath, F->GetFileName(), u"/"), true, SubRaise, Wait);
  if (!Wait) return;
  // The pool ends before the tree is checked: every listing below is done.
  OuterEnd.Finish();
  if (RaiseBelow) RaiseUnlessListingsComplete(FolderItems, CompletePath);
}

void RaiseUnlessListingsComplete(TCustomCloudItems* Items, const UnicodeString& Path) {
  // A stack, not recursion: a deep tree must not exhaust the thread's stack.
  std::vector<std::pair<TCustomCloudItems*, UnicodeString>> Todo{{Items, Path}};
  while (!Todo.empty()) {
    // Moved out before pop_back, because the entries added below may reuse or move the stack's
    // storage.
    auto [F, P] = std::move(Todo.back());
    Todo.pop_back();
    if (!F) continue;
    if (!F->FolderListingErrorMsg().empty())
      throw EInternetError(u"Error scanning " + P + u": " + F->FolderListingErrorMsg());
    // A copier may be adding to a folder meanwhile.
    TCriticalSectionLock Lock(*F->LocalCS());
    const auto& L = F->List();
    // Pushed in reverse, so that the first subfolder is popped first: for A and B, B goes on the
    // stack before A, and a failure below A is reported before one in B.
    for (auto It = L.rbegin(); It != L.rend(); ++It)
      if (*It && (*It)->ItemType() == ciFolder && (*It)->Folder())
        Todo.emplace_back((*It)->Folder(), JoinPathParts(P, (*It)->GetFileName(), u"/"));
  }
}

void TOuterListingGuard::Finish() {
  if (!FOn) return;
  // Cleared first, so that the destructor does not end the pool again when FreeWorkerThreads
  // raises a worker's failure from here.
  FOn = false;
  FDrive->OuterListingThreadActive = false;
  FreeWorkerThreads(FDrive);
}

TOuterListingGuard::~TOuterListingGuard() {
  if (!FOn) return;
  FDrive->OuterListingThreadActive = false;
  // An exception leaving a destructor would end the program, so a worker's failure is raised by
  // Finish alone.
  try {
    FreeWorkerThreads(FDrive);
  } catch (...) {
    // The failures are on the collections; the caller reports them.
  }
}

namespace {

// Two connections may ask for one folder at once: the second waits for the
// first one's listing instead of pulling the items from under it. The
// thread that holds a folder may come back to it.
std::mutex RelistLock;
std::condition_variable RelistDone;
// Maps a folder being listed to the thread that lists it; guarded by RelistLock.
std::map<const TCustomCloudItem*, std::thread::id> Relisting;

class TRelistTurn {
public:
  // Waits, bounded by a stop, until no other thread lists Folder; then
  // holds it, unless Listed says the other one's listing stands.
  template <class TListed>
  TRelistTurn(const TCustomCloudItem* Folder, TListed Listed) : FItem(Folder) {
    std::unique_lock<std::mutex> L(RelistLock);
    for (;;) {
      auto It = Relisting.find(Folder);
      if (It == Relisting.end()) {
        Relisting.emplace(Folder, std::this_thread::get_id());
        FHeld = true;
        return;
      }
      // The same thread coming back goes on without holding the turn, so that the outer turn alone
      // removes the entry.
      if (It->second == std::this_thread::get_id()) return;
      // The short wait lets a stop be noticed within about 10 ms, even if no listing ends.
      RelistDone.wait_for(L, std::chrono::milliseconds(10));
      // When the other listing failed, Listed is false; the loop runs again and this thread can
      // take the turn.
      if (!Relisting.count(Folder) && Listed()) {
        FDone = true;
        return;
      }
      // The hook may raise, and it runs without the lock so that other folders' turns are not held
      // up.
      L.unlock();
      TCloudHost::RaiseIfAbortingHook(U("GetFolderInfoPreservingSubtree"));
      L.lock();
    }
  }
  ~TRelistTurn() {
    if (!FHeld) return;
    std::lock_guard<std::mutex> L(RelistLock);
    Relisting.erase(FItem);
    RelistDone.notify_all();
  }
  TRelistTurn(const TRelistTurn&) = delete;
  TRelistTurn& operator=(const TRelistTurn&) = delete;
  // Another thread's listing of the folder ended meanwhile and stands.
  bool ListedMeanwhile() const { return FDone; }

private:
  const TCustomCloudItem* FItem;
  bool FHeld = false, FDone = false;
};

} // namespace

// Reads one folder afresh without losing what is known below it: the old items are set aside, the
// service is asked for this level, and the old items are merged into the new list. With Recursive,
// subfolders with nothing known are then listed as well. A folder already read directly is left as
// it is.
void GetFolderInfoPreservingSubtree(TCustomCloudStorage* Drive, TCustomCloudItem* FolderItem,
                                    const UTF8String& FolderId, const UnicodeString& CompletePath,
                                    bool RaiseOnException, bool Recursive) {
  TCustomCloudStorage* main = Drive->GetMainDrive();
  if (FolderItem->Folder() && FolderItem->Folder()->FolderReadDirectly()) return;
  TRelistTurn Turn(FolderItem, [FolderItem] {
    return FolderItem->Folder() && FolderItem->Folder()->FolderReadDirectly();
  });
  if (Turn.ListedMeanwhile()) return;
  ForgetLastChDirFolder(main, nullptr);
  const bool isBase = FolderItem == GetBaseFolderItem(Drive);
  bool counted = false;
  if (isBase) {
    // The first thread raises the count from 0 to 1 and lists. A second one sees 2, takes its own
    // count back, waits for 0 and returns without listing.
    if (main->ReadingBaseFolder.fetch_add(1) + 1 != 1) {
      main->ReadingBaseFolder.fetch_sub(1);
      // Another thread lists it: wait for its result (bounded by its end).
      while (main->ReadingBaseFolder.load() != 0) {
        TCloudHost::RaiseIfAbortingHook(U("GetFolderInfoPreservingSubtree"));
        TCloudHost::Sleep(10);
      }
      return;
    }
    counted = true;
  }
  // Drops the count on an exception too; otherwise threads waiting for 0 would wait until a stop.
  struct TDone {
    std::atomic<int32_t>* C;
    ~TDone() {
      if (C) C->fetch_sub(1);
    }
  } done{counted ? &main->ReadingBaseFolder : nullptr};

  std::unique_ptr<TCustomCloudItems> moved;
  int32_t movedCount = 0;
  TCustomCloudItems* c = FolderItem->Folder();
  if (c && c->Count() > 0) {
    moved.reset(Drive->CreateCloudItems());
    TCriticalSectionLock L(c->LocalCS());
    c->IgnoreNotifications = true;
    moved->IgnoreNotifications = true;
    // A folder this run made stays for the driver's listing, which keeps
    // that very item: copiers hold it, and its names may not be there yet.
    for (TCustomCloudItem* it : std::vector<TCustomCloudItem*>(c->List())) {
      if (IsFolderMadeByThisRun(it)) continue;
      // Extract changes the folder's list, which is why the loop walks a copy of it.
      c->Extract(it);
      moved->AdoptItem(it);
    }
    c->IgnoreNotifications = false;
    movedCount = moved->Count();
    for (TCustomCloudItem* it : moved->List()) {
      // The old items lose their IDs before the listing, so that the new items bearing the same
      // IDs are not confused with them.
      RemoveFromIndex(Drive, it->FileIDUTF8());
      it->SetFileIDUTF8("");
    }
  }
  if (c) {
    // Its items moved out already. Clear would also drop the drive's ID
    // index when this is the root, losing the subtrees kept below.
    c->SetFolderRead(false);
    c->SetFolderReadDirectly(false);
    c->ClearVolatileFields();
  } else {
    FolderItem->AllocateFolder(Drive);
  }
  c = FolderItem->Folder();
  // The former settings are kept to be put back after the listing, also when it raises.
  const bool was1 = UseNameIndexForLookup, was2 = NameIndexMissMeansAbsent;
  UseNameIndexForLookup = true;
  NameIndexMissMeansAbsent = true;
  c->ClearLocalNameIndex();
  c->ClearLocalIDIndex();
  c->SetFolderListingErrorMsg(UnicodeString());
  try {
    Drive->GetFolderInfo(c, FolderId, CompletePath, false, RaiseOnException, false);
  } catch (...) {
    UseNameIndexForLookup = was1;
    NameIndexMissMeansAbsent = was2;
    throw;
  }
  if (moved) moved->IgnoreNotifications = false;
  // The listing must not touch the items set aside: a changed count means that something reached
  // them, and merging would then lose or double entries.
  if (moved && moved->Count() != movedCount)
    throw Exception(U("GetFolderInfo changed OriginalItems.Count from ") + IntToStr(movedCount) +
                    U(" to ") + IntToStr(moved->Count()));
  // Set only after the listing succeeded, since waiting threads and later calls take this mark as
  // proof that the folder needs no reading.
  c->SetFolderReadDirectly(true);
  UseNameIndexForLookup = was1;
  NameIndexMissMeansAbsent = was2;
  if (moved) {
    c->MergeItems(moved.get());
    moved.reset();
  }
  if (Recursive)
    for (TCustomCloudItem* it : std::vector<TCustomCloudItem*>(c->List())) {
      if (it->ItemType() != ciFolder) continue;
      // A subfolder that kept its items through the merge, or was read directly, is not asked for
      // again.
      if (it->Folder() && (it->Folder()->Count() > 0 || it->Folder()->FolderReadDirectly()))
        continue;
      if (!it->Folder()) it->AllocateFolder(Drive);
      Drive->GetFolderInfo(it->Folder(), it->FileIDUTF8(),
                           CompletePath + U("/") + it->GetFileName(), true, RaiseOnException, true);
    }
}

void RaisePartialListing(const UnicodeString& Service, const UnicodeString& What) {
  throw EInternetError(Service + u" says the listing may be incomplete (" + What + u")");
}

// Call before a page is requested: the check gets the number of pages begun so far, 0 for the
// first.
void TListingPages::Begin() {
  if (FDrive) FDrive->CheckPageIndex(FBegun, FEndless);
  ++FBegun;
}

void TListingPages::Page(TJSONArray* Items, const char16_t* IdMember, const UnicodeString& Next) {
  // An empty Next means there is no further page and is not remembered. A token seen before would
  // lead the listing round in a circle.
  if (!Next.empty() && !FTokens.insert(Next).second)
    throw EInternetError(u"the service gave a next page it had given before");
  bool New = false, Any = false;
  for (int32_t I = 0; Items && I < Items->Count(); ++I) {
    const UnicodeString Id = CloudJSONText(dynamic_cast<TJSONObject*>(Items->Get(I)), IdMember);
    if (Id.empty()) continue;
    Any = true;
    // The insert stands first on purpose: with New in front, the "or" would skip it after the
    // first new item and later IDs would go unrecorded.
    New = FIds.insert(Id).second || New;
  }
  // After a page with a and b, a page with b and c passes because c is new; the same page sent
  // again raises. An empty page, or one without IDs, passes.
  if (Any && !New) throw EInternetError(u"the service sent a page of items it had listed already");
}

void TListingPages::Page(const AnsiString& Reply, const char16_t* ItemsMember,
                         const char16_t* IdMember, const UnicodeString& Next) {
  std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
  // A reply that is no object counts as a page without items, yet its Next is still checked for a
  // repeat.
  Page(O ? dynamic_cast<TJSONArray*>(O->GetValue(ItemsMember)) : nullptr, IdMember, Next);
}

// Items gather in a collection of their own, so the folder keeps its former content until Settle;
// a listing that fails before that leaves it unchanged.
TStagedListing::TStagedListing(TCustomCloudStorage* Drive) {
  TCustomCloudStorage::CheckError(Drive != nullptr, "a staged listing without a drive");
  FItems.reset(Drive->CreateCloudItems());
  TCustomCloudStorage::CheckError(FItems != nullptr, "a staged listing without a collection");
  FItems->Staged = true;
}

TStagedListing::~TStagedListing() = default;

TCustomCloudItem* TStagedListing::Add() {
  return FItems->Add();
}

void TStagedListing::Settle(TCustomCloudItems* FolderItems,
                            const std::function<void(TCustomCloudItem*)>& Each) {
  // The former items go here, so Settle belongs after the last page has arrived.
  FolderItems->Clear();
  FItems->SettleStaged(Each);
}

void TStagedListing::SettleAll(TCustomCloudItems* FolderItems,
                               const std::function<void(TCustomCloudItem*)>& After) {
  Settle(FolderItems, [&](TCustomCloudItem* It) {
    // The folder takes the item first, so After sees it in its final place.
    FolderItems->TakeStaged(It);
    if (After) After(It);
  });
}
