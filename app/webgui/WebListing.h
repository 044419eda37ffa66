// Folder browsing of the web GUI: one listing thread per session keeps the
// browse profile and its connection between requests and lists folders in
// the background; a request hands it a job and waits a little for the tree
// nodes, which load on demand.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "QVThreads.h"
#include "SysUtils.h"

class TSession;
class tQVFolderTraverse;
class tSyncProfileRun;

class TListingThread : public TQVThread {
public:
  // The profile (none: local folders only) is the thread's from now on.
  TListingThread(std::shared_ptr<tSyncProfileRun> Profile, const UnicodeString& ClientToken);
  ~TListingThread() override;

  struct TSideDetails {
    UnicodeString Root; // what the thread serves on this side; empty until known
    UnicodeString Path; // of the current job
    bool IsRoot = false;
    bool ListContainers = false;
  };

  // Hands over a job once the previous request took its reply (waits up to
  // 60 s); false when it could not be handed over or the thread ends.
  bool StartJob(const UnicodeString& Path, bool IsRoot, bool ListContainers, bool IsRightSide);
  // Asks a listing in progress to stop soon.
  void CancelJob();
  UnicodeString GetStatusText();
  // Lets the thread go: it ends after the job in hand and frees itself.
  void LetGo();

  // The side's root, and whether the thread holds a job or reply for this.
  UnicodeString SideRoot(bool IsRightSide);
  bool HasJobFor(const UnicodeString& Path, bool IsRoot, bool IsRightSide, bool WithSel,
                 bool Checked);
  bool OutputReady() const { return FOutputReady.load(); }
  AnsiString TakeOutput();
  void SetReadyForNewJob() { FReadyForNewJob = true; }
  void SetJobOptions(bool WithSel, bool Checked) {
    FWithSel = WithSel;
    FNeedChecked = Checked;
  }
  const std::shared_ptr<tSyncProfileRun>& Profile() const { return FProfile; }
  // Jobs this thread started.
  int32_t JobsStarted() const { return FJobsStarted.load(); }

  // Makes sure the browse profile has a traverser for the side of a remote
  // job; false with the error text to reply otherwise. Never raises.
  bool PrepareFTPBrowsing(UnicodeString& Error, bool IsRoot, bool ListContainers, bool IsRightSide);
  // The folder's marks from the selection list.
  void ProcessSubFolderSelection(const UnicodeString& Value, bool& Checked, bool& Expand,
                                 bool& AllSubs) const;

protected:
  void Execute() override;

private:
  std::shared_ptr<tSyncProfileRun> FProfile;
  const UnicodeString FClientToken;
  TSideDetails FDetails[2];
  AnsiString FOutStream;
  std::atomic<bool> FGotJob{false};
  std::atomic<bool> FReadyForNewJob{true};
  std::atomic<bool> FJobisRightSide{false};
  std::atomic<bool> FWithSel{false};
  std::atomic<bool> FNeedChecked{false};
  std::atomic<bool> FOutputReady{false};
  std::atomic<bool> FCanTerminate{false};
  std::atomic<int32_t> FJobsStarted{0};
  bool FJobWithSel = false, FJobChecked = false; // under FJobCS
  bool FOutputTaken = false;                     // under FJobCS
  std::mutex FJobCS;
  std::condition_variable FJobArrived;
  bool FHasSelList = false;
  std::vector<UnicodeString> FSelList;

  void GetJsonDirListingInternal();
  UnicodeString ListJob(const TSideDetails& D, bool Right);
  UnicodeString ListContainersOf(tQVFolderTraverse& T);
  UnicodeString Children(tQVFolderTraverse& T, const UnicodeString& Folder, bool ParentAllSubs,
                         bool IsRoot, bool Right, bool Remote, int Depth);
  UnicodeString LoadingUrl(const UnicodeString& Path, bool Right) const;
  tQVFolderTraverse* ProfileTraverserFor(const UnicodeString& Path, bool& Right);
};

// Serves one "directorylisting.htm" request of the session: the reply text
// (UTF-8): the tree nodes, "RETRY: " and the status, "CANCELED", "FAILED",
// "[]" or an error text.
AnsiString GetJsonDirListing(const UnicodeString& Path, bool IsRoot, bool IsRightSide,
                             bool ListContainers, bool WithSel, bool Checked, TSession& Session);
// Lets the session's listing thread go, with the profile it owns.
void DisposeListingThread(TSession& Session);
// Listing threads of the process not yet ended.
int32_t ListingThreadsAlive();

// "directorylisting.htm" and "post_freebrowsedummy.php".
void RegisterBrowsingEndpoints();
