// Uploads to a cloud drive: the names an upload goes through, the job's
// gate of parallel uploads and its share after a rate limit, the job-wide
// pause that every connection waits out once, whole uploads over an
// in-memory service (temporary names, replacing, failures half way, retries
// that send the whole source again), and parts of a file on the workers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "CloudItemsTestDrive.h"
#include "CloudUploads.h"
#include "CloudWorkers.h"
#include "QVGlobal.h"
#include "TestSupport.h"
#include "TextFiles.h"

using cloud_tree_test::TStoreDrive;

namespace cloud_upload_test {

// Shared stop flag. Tests set it from their own or a helper thread while worker threads read it
// through the AbortRequested hook, hence atomic. It has no effect until a test installs that hook.
std::atomic<bool> gUploadAbort{false};

using UClock = std::chrono::steady_clock;

// An in-memory service that stores uploaded files by ID, with faults on
// request. Its drive's upload limit follows the job's share.
class TUploadDrive : public TStoreDrive {
public:
  struct TFile {
    std::string Name, Parent, Data;
  };
  // A retry delay of 0 keeps the tests with failing uploads fast. Marking the root as read makes
  // its empty list count as known, so no listing is needed before an upload.
  TUploadDrive() {
    cRetryDelay = 0;
    GetRootItem()->SetFileIDUTF8("root");
    Root()->SetFolderRead(true);
  }

  // Cap stands for the driver's own maximum; the job's share can lower the result but not lift it
  // above the cap.
  int32_t GetMaxParallelUploads() override { return ParallelUploadsFromJobShare(&Session, Cap); }

  // Plays the service's side of one upload attempt. It stores the file and gives the item its ID
  // before it throws for a planned failure, so a failed attempt leaves a partial file that the
  // calling code has to find and remove.
  void UploadFromStream(TCustomCloudItem* Folder, TCustomCloudItem* NewItem,
                        const UnicodeString& TempFileName, const UnicodeString&, TStream* ASource,
                        TDateTime&, const UnicodeString&, PFileTime, PFileTime, PDateTime,
                        bool&) override {
    const int now = ++Uploading;
    // Raises the recorded maximum without a lock. A failed exchange reloads the stored value into
    // was, and the loop ends once that value is at least now.
    for (int was = MaxUploading.load();
         now > was && !MaxUploading.compare_exchange_weak(was, now);) {
    }
    if (HoldMs) std::this_thread::sleep_for(std::chrono::milliseconds(HoldMs));
    // Only what lies after the stream's current position is sent. A retry that forgot to move the
    // stream back would therefore store an empty file, which the tests would see.
    std::string Data(size_t(ASource->Size() - ASource->Position()), '\0');
    if (!Data.empty()) ASource->ReadBuffer(Data.data(), int32_t(Data.size()));
    std::lock_guard<std::mutex> g(M);
    --Uploading;
    const std::string Name = UTF8Encode(TempFileName);
    Names.push_back(Name);
    std::string ID = NewItem->FileIDUTF8();
    // An item that already has an ID is overwritten in place under it. A new ID is handed out for
    // a new item, or when the drive is set to replace through temporary names or to give a fresh
    // ID each time.
    if (ID.empty() || cUseTempFilenameToReplace || NewIDEachTime)
      ID = "f" + std::to_string(++NextID);
    const bool Cut = FailUploads > 0;
    // A cut upload keeps the first half: "123456" is stored as "123".
    Files[ID] = TFile{Name, Folder ? Folder->FileIDUTF8() : "root",
                      Cut ? Data.substr(0, Data.size() / 2) : Data};
    NewItem->SetFileIDUTF8(ID);
    if (Cut) {
      // Counts down, so 2 means two failed attempts and then success, while 100 outlasts all the
      // attempts an upload gets.
      --FailUploads;
      if (StopDuring) {
        gUploadAbort = true;
        throw EQVFTPCanceled(U("Aborting"));
      }
      if (FailAsFault) throw std::runtime_error(FailMessage);
      throw EQVFTPError(UTF8Decode(FailMessage));
    }
  }
  void UpdateProperties(TCustomCloudItem* AnItem, const UTF8String&, const UnicodeString& NewName,
                        TDateTime, PFileTime, PFileTime, PDateTime) override {
    std::lock_guard<std::mutex> g(M);
    // UpdateSpares lets one file be renamed while all others fail, which is how a test breaks the
    // naming of the new file but still allows the old one to be moved and restored.
    if (!UpdateFailure.empty() && AnItem->FileIDUTF8() != UpdateSpares)
      throw EQVFTPError(UTF8Decode(UpdateFailure));
    Files.at(AnItem->FileIDUTF8()).Name = UTF8Encode(NewName);
  }
  void DeleteFile(const UTF8String& FileId, const UTF8String& ParentId, bool Recycle,
                  bool FailIfNotExist, bool MultiParent) override {
    TStoreDrive::DeleteFile(FileId, ParentId, Recycle, FailIfNotExist, MultiParent);
    std::lock_guard<std::mutex> g(M);
    // The file must exist: erasing nothing is answered like a service's 404, which callers may
    // have to tolerate.
    if (!Files.erase(FileId)) throw EQVFTPError(U("Error 404 Not Found"));
  }
  bool Delete(TCustomCloudItem* ci, const UnicodeString&, bool) override {
    std::lock_guard<std::mutex> g(M);
    // Unlike DeleteFile, this reports a missing file through its result and adds nothing to the
    // list of deleted IDs.
    return Files.erase(ci->FileIDUTF8()) > 0;
  }
  TCustomCloudItem* CreateFolder(TCustomCloudItem* Parent, const UnicodeString& Name) override {
    TCustomCloudItem* F = TStoreDrive::CreateFolder(Parent, Name);
    F->Folder()->SetFolderRead(true); // a new folder is known to be empty
    return F;
  }

  // The files of the service named Name.
  std::vector<TFile> Named(const std::string& Name) {
    std::lock_guard<std::mutex> g(M);
    std::vector<TFile> R;
    for (auto& [id, f] : Files)
      if (f.Name == Name) R.push_back(f);
    return R;
  }
  // Looks in the drive's item tree, not in the service's Files. Tests check both, because a failed
  // upload must leave neither a file nor an item behind.
  TCustomCloudItem* InRoot(const std::string& Name) {
    for (TCustomCloudItem* it : Root()->List())
      if (it->FileNameUTF8() == Name) return it;
    return nullptr;
  }

  // Keyed by ID, so several files may share one name, as some services allow.
  std::map<std::string, TFile> Files;
  // The name used by each upload attempt, in order and including the failed ones; its size is the
  // number of attempts.
  std::vector<std::string> Names;
  int32_t Cap = 4;
  int FailUploads = 0;
  std::string UpdateFailure;
  // The ID of a file whose property updates UpdateFailure spares.
  std::string UpdateSpares;
  int HoldMs = 0;
  bool StopDuring = false;
  // A failure that is no ordinary one (a fault of the program).
  bool FailAsFault = false;
  bool NewIDEachTime = false;
  std::string FailMessage = "Connection dropped after half the body";
  std::atomic<int> Uploading{0}, MaxUploading{0};
};

TCloudUploadTarget TargetFor(TUploadDrive& D) {
  TCloudUploadTarget T;
  T.Drive = &D;
  return T;
}

// Uploads a text to a path and returns the path the upload ended up with. The last argument is
// worked out from the bare file name; for a path without a slash rfind gives npos, and adding 1
// wraps to 0, so the whole text is taken.
UnicodeString Upload(TUploadDrive& D, const std::string& Dest, const std::string& Data) {
  TStringStream S(Data);
  TCloudUploadTarget T = TargetFor(D);
  return CloudUploadStream(T, &S, nullptr, nullptr, UTF8Decode(Dest), int64_t(Data.size()), nullptr,
                           IsIncompleteFileName(UTF8Decode(Dest.substr(Dest.rfind('/') + 1))));
}

// Connects the stop flag to the host for the length of one test. The flag is cleared on entry
// because an earlier test may have left it set, and the destructor removes the hook even when a
// test returns early.
struct UploadAbortHook {
  UploadAbortHook() {
    gUploadAbort = false;
    TCloudHost::AbortRequested = [] { return gUploadAbort.load(); };
  }
  ~UploadAbortHook() { TCloudHost::AbortRequested = nullptr; }
};

} // namespace cloud_upload_test

using namespace cloud_upload_test;

TEST(CloudUploads, IncompleteNamesLoseOnlyTheSuffixesThatMatch) {
  // The marker must be the very end of the name. Before it, a size part counts only as ".s" and
  // digits, and a date part only in its full form. Parts are taken off from the right, so a size
  // part that does not match, as in ".s12x", stays in the name.
  const struct {
    const char* Name;
    bool Incomplete;
    const char* Final;
  } Cases[] = {
      {"x.txt.d20180102-u030405.s1234.$quorvanta", true, "x.txt"},
      {"a.d2018-u1.s5.$quorvanta", true, "a.d2018-u1"},
      {"a.txt.s12x.$quorvanta", true, "a.txt.s12x"},
      {"a.txt.d20180102-u0304.s5.$quorvanta", true, "a.txt.d20180102-u0304"},
      {"a.txt.s-5.$quorvanta", true, "a.txt.s-5"},
      {"plain.txt", false, "plain.txt"},
      {"x.$quorvanta.txt", false, "x.$quorvanta.txt"},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(IsIncompleteFileName(UTF8Decode(C.Name)), C.Incomplete) << C.Name;
    if (C.Incomplete)
      EXPECT_EQ(UTF8Encode(StripIncompleteSuffix(UTF8Decode(C.Name))), C.Final) << C.Name;
    else
      EXPECT_EQ(UTF8Encode(StripIncompleteSuffix(UTF8Decode(C.Name))), C.Name);
  }
  // Two suffixes made in a row must differ, since parallel uploads into one folder rely on them
  // for their names.
  const UnicodeString A = NewTempUploadSuffix(), B = NewTempUploadSuffix();
  EXPECT_EQ(A.size(), 47u);
  EXPECT_EQ(A.front(), u'_');
  EXPECT_NE(A, B);
  EXPECT_TRUE(TCustomCloudStorage::IsTempUploadName(A));
  const UnicodeString T = TempUploadNameFor(u"report.final.txt");
  // 51 is the 47 characters of a bare temporary name plus ".txt". Only the last extension is kept,
  // ".final" is dropped, and a name without an extension stays at 47.
  EXPECT_EQ(T.size(), 51u);
  EXPECT_EQ(T.substr(37), u"_quorvanta.txt");
  // Leftovers with an extension are still known as temporary uploads.
  EXPECT_TRUE(TCustomCloudStorage::IsTempUploadName(T));
  EXPECT_EQ(TempUploadNameFor(u"Makefile").size(), 47u);
}

TEST(CloudUploads, TheGateNeverLetsMoreThanTheJobsShareUploadAtOnce) {
  TUploadDrive D;
  // A share of 2 under the drive's cap of 4, so the share is what limits the six threads.
  D.Session.JobSpecificMaxParallelUploads = 2.0;
  std::atomic<int> Inside{0}, Most{0};
  RunThreads(6, [&] {
    for (int i = 0; i < 3; ++i) {
      WaitUntilUploadSlotFree(&D);
      const int now = ++Inside;
      for (int was = Most.load(); now > was && !Most.compare_exchange_weak(was, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Every attempt takes its slot again, under the limit of that moment.
      WaitAgainUntilUploadSlotFree(&D);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --Inside;
      ReleaseUploadSlot(&D);
    }
  });
  EXPECT_LE(Most.load(), 2);
  // Each thread took and released its slot three times with a retake in between. Any slot lost or
  // returned twice would show here as a count other than 0.
  EXPECT_EQ(D.Session.CurrentActiveUploads.load(), 0);
}

TEST(CloudUploads, ARateLimitLowersTheShareAndTheGateFollows) {
  UploadAbortHook Hook;
  TUploadDrive D;
  D.Session.JobSpecificMaxParallelUploads = 3.0;
  // The rate limit is handled as one that hit an upload, which is what costs the job one from its
  // share.
  D.CurrentlyUploading = true;
  // The transport's own reaction to a 429 at a first attempt.
  D.TCustomCloudStorage::ProcessRateLimitMessage("{\"error\":\"rate limited\"}", 1);
  EXPECT_DOUBLE_EQ(D.Session.JobSpecificMaxParallelUploads.load(), 2.0);
  EXPECT_EQ(D.GetMaxParallelUploads(), 2);
  // This thread takes both slots itself. A slot belongs to no thread; the gate only counts.
  WaitUntilUploadSlotFree(&D);
  WaitUntilUploadSlotFree(&D);
  std::atomic<bool> Third{false};
  std::thread T([&] {
    WaitUntilUploadSlotFree(&D);
    Third = true;
  });
  // Long enough for the third thread to have started an upload if the gate had let it through.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_FALSE(Third.load()) << "a third upload started under a share of 2";
  ReleaseUploadSlot(&D);
  T.join();
  EXPECT_TRUE(Third.load());
  // Another rate limit while two are in flight: an upload that takes its
  // slot again waits, a stop ends the wait, and the count stays balanced.
  D.Session.JobSpecificMaxParallelUploads = 1.0;
  // With a share of 1 and two uploads active, the retake has to wait. When the stop ends it the
  // slot still counts as held, so the count stays 2 and the two releases below bring it back to 0.
  std::thread Waiting([&] { EXPECT_THROW(WaitAgainUntilUploadSlotFree(&D), EQVFTPCanceled); });
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  gUploadAbort = true;
  Waiting.join();
  EXPECT_EQ(D.Session.CurrentActiveUploads.load(), 2);
  ReleaseUploadSlot(&D);
  ReleaseUploadSlot(&D);
  // A share below 1 starts again at the driver's cap.
  D.Session.JobSpecificMaxParallelUploads = 0;
  EXPECT_EQ(D.GetMaxParallelUploads(), 4);
  D.Session.JobSpecificMaxParallelUploads = 12;
  EXPECT_EQ(D.GetMaxParallelUploads(), 4);
}

TEST(CloudUploads, TheJobsPauseDelaysEveryConnectionOnceAndInTurn) {
  TSessionData S;
  // A failure sets the pause for the whole job: attempt² × the retry delay,
  // 250 ms after a no-delay error, and never shorter than one set already.
  int64_t Before = TickCount64Offset();
  // 2² × 50 ms = 200 ms.
  EXPECT_EQ(SetCloudDelayAfterFailure(&S, 50, 2, false, nullptr), 200);
  EXPECT_GE(S.LockStamp.load(), Before + 200);
  // What the pause grew by counts towards the run's bound of retry waits.
  EXPECT_EQ(S.RetryWaitedMs.load(), 200);
  const int64_t Long = S.LockStamp.load();
  // The second pause overlaps the first, so the total of waits stays within 250 instead of
  // reaching 200 + 250 = 450, and the stamp may only move forward.
  EXPECT_EQ(SetCloudDelayAfterFailure(&S, 50, 1, true, nullptr), 250);
  EXPECT_GE(S.LockStamp.load(), Long);
  EXPECT_GE(S.RetryWaitedMs.load(), 200);
  EXPECT_LE(S.RetryWaitedMs.load(), 250);
  // Without a retry delay there is no pause, whatever the attempt number.
  EXPECT_EQ(SetCloudDelayAfterFailure(&S, 0, 3, false, nullptr), 0);

  S.LockStamp = TickCount64Offset() + 150;
  const int64_t Stamp = S.LockStamp.load();
  int64_t Resumed[3] = {};
  // Connections resume one after another, 100 ms apart by number: connection 3 goes on no earlier
  // than 300 ms after the stamp. That keeps them from all hitting the service at the same moment.
  RunThreads(3, [&](int i) {
    WaitIfCollapse(&S, i + 1, nullptr, nullptr);
    Resumed[i] = TickCount64Offset();
  });
  for (int i = 0; i < 3; ++i)
    EXPECT_GE(Resumed[i], Stamp + 100 * (i + 1)) << "connection " << i + 1;
  // Once waited out, the next step of a connection does not wait again.
  const UClock::time_point T0 = UClock::now();
  WaitIfCollapse(&S, 3, nullptr, nullptr);
  // The bound is below the 100 ms of a single step, so even the shortest turn of waiting would
  // fail the check.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(UClock::now() - T0).count(), 90);
  // Aborting ends a long pause at once.
  std::atomic<bool> Aborting{true};
  S.LockStamp = TickCount64Offset() + 60000;
  EXPECT_LT(WaitIfCollapse(&S, 1, &Aborting, nullptr), 200);
}

TEST(CloudUploads, AnIncompleteNameGoesUpUnderATemporaryNameAndGetsItsFinalOne) {
  TUploadDrive D;
  // The returned path has neither the leading slash nor the incomplete suffix.
  const UnicodeString Full = Upload(D, "/docs/x.txt.d20180102-u030405.s4.$quorvanta", "abcd");
  EXPECT_EQ(Full, u"docs/x.txt");
  ASSERT_EQ(D.Names.size(), 1u);
  // Names holds what was sent to the service, Files what it is called now. The upload itself went
  // under a temporary name and the final one came by a later rename.
  EXPECT_TRUE(TCustomCloudStorage::IsTempUploadName(UTF8Decode(D.Names[0]))) << D.Names[0];
  for (const auto& [id, f] : D.Files)
    EXPECT_EQ(f.Name.find("$quorvanta"), std::string::npos) << f.Name;
  ASSERT_EQ(D.Named("x.txt").size(), 1u);
  EXPECT_EQ(D.Named("x.txt")[0].Data, "abcd");
  EXPECT_EQ(D.FoldersCreated.load(), 1);
  EXPECT_EQ(D.Session.CurrentActiveUploads.load(), 0);
  EXPECT_FALSE(D.CurrentlyUploading);
}

TEST(CloudUploads, AnUploadThatFailsHalfWayLeavesNoFileUnderTheFinalName) {
  // Direct, through a temporary name, and failing at the rename.
  for (int Mode = 0; Mode < 3; ++Mode) {
    TUploadDrive D;
    std::string Dest = "new.bin";
    // Mode 1 fails in the transfer under a temporary name. Mode 2 completes the transfer and fails
    // only when the final name is given.
    if (Mode >= 1) Dest = "new.bin.d20180102-u030405.s6.$quorvanta";
    if (Mode == 2)
      D.UpdateFailure = "Name already exists";
    else
      D.FailUploads = 100;
    try {
      Upload(D, Dest, "123456");
      ADD_FAILURE() << "upload reported success, mode " << Mode;
    } catch (const EFinalCloudException& E) {
      // A transfer is tried six times and then raised as final, with the number of attempts in the
      // text. The refused rename arrives as an ordinary error with the service's own words.
      EXPECT_NE(E.Message().find(u" (6 attempts uploading stream)"), UnicodeString::npos)
          << UTF8Encode(E.Message());
      EXPECT_NE(Mode, 2);
    } catch (const EQVFTPError& E) {
      EXPECT_EQ(Mode, 2) << UTF8Encode(E.Message());
      EXPECT_EQ(E.Message(), u"Name already exists");
    }
    // The fake service keeps half the data of every failed attempt, so an empty map means that
    // each partial file was deleted, not that none was written.
    EXPECT_TRUE(D.Files.empty()) << "a partial file is left, mode " << Mode;
    EXPECT_EQ(D.InRoot("new.bin"), nullptr) << Mode;
    EXPECT_EQ(D.Root()->Count(), 0) << Mode;
    EXPECT_EQ(D.Session.CurrentActiveUploads.load(), 0) << Mode;
  }
}

TEST(CloudUploads, AStopDuringTheTransferEndsAsAStopAndLeavesNothing) {
  UploadAbortHook Hook;
  TUploadDrive D;
  D.FailUploads = 1;
  // The attempt stores "123", sets the stop flag and throws the cancel exception. It must not be
  // retried, and the half file still has to go although a stop is in force.
  D.StopDuring = true;
  EXPECT_THROW(Upload(D, "stopped.bin", "123456"), EQVFTPCanceled);
  EXPECT_TRUE(D.Files.empty());
  EXPECT_EQ(D.Root()->Count(), 0);
  EXPECT_EQ(D.Session.CurrentActiveUploads.load(), 0);
}

TEST(CloudUploads, ARetrySendsTheWholeSourceAgainAndLeavesOneFile) {
  TUploadDrive D;
  D.FailUploads = 2;
  TStringStream S("0123456789");
  // The upload starts at position 2 with 8 bytes to send. A retry has to return to 2: going back
  // to 0 would send all ten characters, and staying at the end would send none.
  S.Seek(2, soBeginning); // the caller's stream starts at its position
  TCloudUploadTarget T = TargetFor(D);
  CloudUploadStream(T, &S, nullptr, nullptr, u"r.txt", 8, nullptr, false);
  ASSERT_EQ(D.Files.size(), 1u);
  EXPECT_EQ(D.Named("r.txt").at(0).Data, "23456789");
  // Two failures and one success.
  EXPECT_EQ(D.Names.size(), 3u);
  ASSERT_NE(D.InRoot("r.txt"), nullptr);
  // The tree's item must carry the ID of the file that survived, not that of a removed partial
  // one.
  EXPECT_EQ(D.InRoot("r.txt")->FileIDUTF8(), D.Files.begin()->first);
}

TEST(CloudUploads, ReplacingThroughATemporaryNameKeepsTheOldFileUntilTheNewOneIsThere) {
  TUploadDrive D;
  D.cUseTempFilenameToReplace = true;
  // The old file is entered twice under one ID, once at the service and once in the tree, so that
  // the upload finds something to replace.
  D.Files["old"] = {"x.txt", "root", "v1"};
  D.AddFile(D.Root(), "x.txt", "old");
  D.Root()->SetFolderRead(true);

  // A transfer that never completes: the old file and its item stay.
  D.FailUploads = 100;
  EXPECT_THROW(Upload(D, "x.txt", "v2"), EFinalCloudException);
  ASSERT_EQ(D.Named("x.txt").size(), 1u);
  EXPECT_EQ(D.Named("x.txt")[0].Data, "v1");
  EXPECT_EQ(D.Files.size(), 1u);
  ASSERT_NE(D.InRoot("x.txt"), nullptr);
  EXPECT_EQ(D.InRoot("x.txt")->FileIDUTF8(), "old");

  // Then one that does: new content under the final name, the old one gone.
  D.FailUploads = 0;
  Upload(D, "x.txt", "v2");
  ASSERT_EQ(D.Named("x.txt").size(), 1u);
  EXPECT_EQ(D.Named("x.txt")[0].Data, "v2");
  EXPECT_EQ(D.Files.size(), 1u);
  // Only the old file is listed. The partial files of the failed run above were removed by Delete,
  // which does not add to this list.
  EXPECT_EQ(D.Deleted, std::vector<std::string>{"old"});
  EXPECT_NE(D.InRoot("x.txt")->FileIDUTF8(), "old");
}

TEST(CloudUploads, PartsOfAFileGoUpOnTheWorkersAndAFailedPartIsRaised) {
  TUploadDrive D;
  // Seven parts on three workers, so workers have to take more than one part each.
  UploadChunksInWorkers(&D, 7, 3);
  EXPECT_EQ(D.ChunksDone.load(), 7);
  // The call returns only after its workers are gone. The same holds below after a failed part,
  // where a worker left behind would go on using the drive.
  EXPECT_TRUE(D.WorkerThreads.empty());
  EXPECT_EQ(D.ActiveWorkers.load(), 0);

  D.ChunksDone = 0;
  D.FailingPart = 2;
  try {
    UploadChunksInWorkers(&D, 12, 3);
    ADD_FAILURE() << "a failed part was not raised";
  } catch (const EQVFTPError& E) {
    EXPECT_NE(E.Message().find(u"Part failed @"), UnicodeString::npos) << UTF8Encode(E.Message());
  }
  EXPECT_EQ(D.ActiveWorkers.load(), 0);
  EXPECT_TRUE(D.WorkerThreads.empty());
  EXPECT_FALSE(D.WorkerThreadsUsedForUploading);
}

namespace cloud_upload_test {

// A drive whose listings fail (a stop, or an error that is raised even
// though the caller asked for none).
class TFailingListDrive : public TUploadDrive {
public:
  // Replaces every listing by an exception of the chosen kind, whatever the caller's arguments ask
  // for.
  void GetFolderInfo(TCustomCloudItems*, const UTF8String&, const UnicodeString&, bool, bool,
                     bool) override {
    if (Cancel) throw EQVFTPCanceled(U("Aborting (listing)"));
    throw EQVFTPError(U("Error 500 listing"));
  }
  bool Cancel = false;
};

// Waits until a worker has taken its job and finished it. Both conditions are needed, since a job
// that is handed over but not yet begun leaves the status unchanged. Gives up after 500 × 10 ms,
// so a stuck worker fails the test instead of hanging it.
bool WaitIdle(TCloudWorkerThread* W) {
  for (int i = 0; i < 500; ++i) {
    if (!W->FGotJob && W->ThreadStatus != tsBusy) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

} // namespace cloud_upload_test

TEST(CloudUploads, AFailedListingStaysOnTheFolderAndTheWorkerCarriesOn) {
  for (bool Cancel : {false, true}) {
    TFailingListDrive D;
    D.Cancel = Cancel;
    D.MaxActiveScanningWorkers = 2;
    TCustomCloudItem* F = D.AddFolder(D.Root(), "sub", "s1");
    TCloudWorkerThread* W = TQVThread::Create<TCloudWorkerThread>(&D, false);
    // The second job is the real proof: it can only run if the failed first one did not end the
    // worker.
    for (int Job = 0; Job < 2; ++Job) {
      W->FScanFolderItems = F->Folder();
      W->FScanFolderId = "s1";
      W->FScanCompletePath = u"sub";
      W->FJobIsUpload = false;
      // The job's fields are filled in before FGotJob is set, and the event comes last. A worker
      // woken earlier could read a half-described job.
      W->FGotJob = true;
      W->StartEvent.SetEvent();
      ASSERT_TRUE(WaitIdle(W));
      // A failed listing leaves the worker ready and its error text on the folder, whereas a
      // failed part leaves tsException, as the next test shows.
      EXPECT_EQ(W->ThreadStatus.load(), tsReady) << "job " << Job << " cancel " << Cancel;
      EXPECT_FALSE(W->InternalFinished());
      EXPECT_FALSE(F->Folder()->FolderListingErrorMsg().empty());
      EXPECT_EQ(D.ActiveWorkers.load(), 0);
    }
    EXPECT_TRUE(W->ThreadStarted.load());
    delete W;
  }
}

TEST(CloudUploads, AFailedPartEndsItsWorkerAndAnIdleWorkerEndsPromptly) {
  TUploadDrive D;
  D.FailingPart = 1;
  TCloudWorkerThread* W = TQVThread::Create<TCloudWorkerThread>(&D, false);
  W->FJobIsUpload = true;
  W->JobPartNumber = 1;
  W->FGotJob = true;
  W->StartEvent.SetEvent();
  ASSERT_TRUE(WaitIdle(W));
  EXPECT_EQ(W->ThreadStatus.load(), tsException);
  EXPECT_EQ(W->ThreadExceptionMessage, u"Part failed");
  EXPECT_EQ(D.ActiveWorkers.load(), 0);
  delete W;

  TCloudWorkerThread* Idle = TQVThread::Create<TCloudWorkerThread>(&D, false);
  // Gives the worker time to settle into its wait for a job, so the timing below measures how fast
  // a waiting worker is woken to end.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const UClock::time_point T0 = UClock::now();
  delete Idle;
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(UClock::now() - T0).count(), 500);
}

TEST(CloudUploads, TheWorkersSocketHookCountsBytesSentAndHonoursAStop) {
  UploadAbortHook Hook;
  TUploadDrive D;
  TCloudWorkerThread* W = TQVThread::Create<TCloudWorkerThread>(&D, false);
  int Sender = 0;
  // Only this first call counts. The text "x" is no number, the call without a sender is ignored,
  // and received bytes are not uploaded ones, which leaves 1000.
  W->ThreadStatusUpdate(&Sender, HR_WriteCount, u"1000");
  W->ThreadStatusUpdate(&Sender, HR_WriteCount, u"x");
  W->ThreadStatusUpdate(nullptr, HR_WriteCount, u"5000");
  W->ThreadStatusUpdate(&Sender, HR_ReadCount, u"700");
  EXPECT_EQ(W->ThreadUploadedBytes.load(), 1000);
  EXPECT_NE(W->GetHTTPObject(), nullptr);
  EXPECT_EQ(W->GetHTTPObject(), W->GetHTTPObject());
  gUploadAbort = true;
  EXPECT_THROW(W->ThreadStatusUpdate(&Sender, HR_CanWrite, u""), EQVFTPCanceled);
  // Closing and error notices must not throw even during a stop, because they arrive while a
  // connection is being taken down.
  EXPECT_NO_THROW(W->ThreadStatusUpdate(&Sender, HR_SocketClose, u""));
  EXPECT_NO_THROW(W->ThreadStatusUpdate(&Sender, HR_Error, u""));
  gUploadAbort = false;
  delete W;
}

namespace cloud_upload_test {

// Each thread has its own adapter and starts with none. A worker therefore sees the run's adapter
// only if the upload code passes it on through the hooks.
thread_local void* gThreadAdapter = nullptr;
// Only the address is used, as the identity of the run; the value does not matter.
int gRunAdapter = 0;

// A part that takes long and checks for a stop as it goes.
class TSlowPartDrive : public TUploadDrive {
public:
  // Runs for at least 2 seconds if nobody stops it, which is longer than the 1.5 seconds the test
  // allows. Finishing in time thus proves that the stop was seen in the middle of the part.
  void UploadChunk(int32_t, TCloudWorkerThread*) override {
    for (int i = 0; i < 200; ++i) {
      TCloudHost::RaiseIfAbortingHook(u"part");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

} // namespace cloud_upload_test

TEST(CloudUploads, AStopReachesThePartsOnTheWorkers) {
  // The host stops the run of one adapter; only threads working for it see
  // the stop.
  TCloudHost::ThreadAdapter = [] { return gThreadAdapter; };
  TCloudHost::SetThreadAdapter = [](void* A) { gThreadAdapter = A; };
  // The stop counts only on threads that carry the run's adapter. A worker without it would run
  // its part to the end.
  TCloudHost::AbortRequested = [] { return gUploadAbort.load() && gThreadAdapter == &gRunAdapter; };
  gUploadAbort = false;
  // Must be set before the workers are created, as they can only take over what the creating
  // thread has at that time.
  gThreadAdapter = &gRunAdapter;
  TSlowPartDrive D;
  std::thread Stop([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    gUploadAbort = true;
  });
  const UClock::time_point T0 = UClock::now();
  EXPECT_THROW(UploadChunksInWorkers(&D, 1, 2), EQVFTPCanceled);
  Stop.join();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(UClock::now() - T0).count(),
            1500);
  gThreadAdapter = nullptr;
  gUploadAbort = false;
  TCloudHost::AbortRequested = nullptr;
  TCloudHost::ThreadAdapter = nullptr;
  TCloudHost::SetThreadAdapter = nullptr;
}

TEST(CloudSessionIDs, TheTreesBaseAndRootItemsFollowTheSessionsIDs) {
  const struct {
    bool AvoidFileIDs, HasBaseItem;
    const char* BaseItemID;
    const char* RootItemID;
  } Cases[] = {
      {false, true, "B1", "R1"},
      {false, false, "", "R1"}, // no base folder item yet: only the session
      {true, true, "", ""},     // a service addressed by paths keeps its items' IDs
  };
  for (const auto& C : Cases) {
    TUploadDrive D;
    // Clears the ID that the drive's constructor gave to the root, so that any ID found later came
    // from the session.
    D.GetRootItem()->SetFileIDUTF8("");
    D.cAvoidFileIDField = C.AvoidFileIDs;
    TCustomCloudItem* B = nullptr;
    if (C.HasBaseItem) D.FBaseFolderItem = B = D.AddFolder(D.Root(), "base", "");
    D.Session.SetBaseFolderId("B1");
    D.Session.SetRootFolderId("R1");
    // The session keeps both IDs in every case; only the items differ.
    EXPECT_EQ(D.Session.FBaseFolderId, "B1");
    EXPECT_EQ(D.Session.FRootFolderId, "R1");
    if (B) {
      EXPECT_EQ(B->FileIDUTF8(), C.BaseItemID) << C.AvoidFileIDs;
    }
    EXPECT_EQ(D.GetRootItem()->FileIDUTF8(), C.RootItemID) << C.AvoidFileIDs;
    D.FBaseFolderItem = nullptr;
  }
  // A session without a drive keeps the IDs to itself.
  TSessionData S;
  S.SetBaseFolderId("B2");
  EXPECT_EQ(S.FBaseFolderId, "B2");
}

TEST(CloudUploads, AListingJobWaitsForTheScanningLimitAndAPartDoesNot) {
  TUploadDrive D;
  D.MaxActiveScanningWorkers = 3;
  TCustomCloudItem* F = D.AddFolder(D.Root(), "sub", "s1");
  // Two listings busy elsewhere and the caller's own: the limit is reached.
  D.ActiveWorkers = 2;
  D.OuterListingThreadActive = true;
  TCloudWorkerThread* Lister = TQVThread::Create<TCloudWorkerThread>(&D, false);
  TCloudWorkerThread* Sender = TQVThread::Create<TCloudWorkerThread>(&D, false);
  Lister->FScanFolderItems = F->Folder();
  Lister->FScanFolderId = "s1";
  Lister->FScanCompletePath = u"sub";
  Lister->FGotJob = true;
  Lister->StartEvent.SetEvent();
  Sender->FJobIsUpload = true;
  Sender->JobPartNumber = 1;
  Sender->FGotJob = true;
  Sender->StartEvent.SetEvent();
  // The part finishes while the listing is still held back, so uploads do not pass through the
  // scanning limit.
  ASSERT_TRUE(WaitIdle(Sender));
  EXPECT_EQ(D.ChunksDone.load(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(D.Listings("s1"), 0) << "a listing ran beyond the limit";
  // Now 1 + 1 = 2 is below the limit of 3 and the listing may start. Overwriting the counter works
  // because neither worker is counted at this point: one is idle and the other still waits.
  D.ActiveWorkers = 1; // one of the others finished
  ASSERT_TRUE(WaitIdle(Lister));
  EXPECT_EQ(D.Listings("s1"), 1);
  // The listing added itself and took itself off again, leaving the one set above.
  EXPECT_EQ(D.ActiveWorkers.load(), 1);
  D.OuterListingThreadActive = false;
  delete Lister;
  delete Sender;
}

TEST(CloudUploads, AWorkerWritesItsOwnProtocolLogNamedAfterItsCreator) {
  TempDir Dir("qvworkerlog");
  const UnicodeString OldBase = ProtocolLogBase();
  const UnicodeString OldName = ThreadProtocolLogName();
  SetProtocolLogBase(UTF8Decode(Dir.File("plog-")));
  // The name belongs to the creating thread; the worker has to build its own from it, which the
  // file name below shows.
  ThreadProtocolLogName() = u"Copier7";
  ProtocolLoggingOn = true;
  TUploadDrive D;
  TCloudWorkerThread* W = TQVThread::Create<TCloudWorkerThread>(&D, false);
  // Waits up to a second for the thread to run, so that its first log line is written before it is
  // removed.
  for (int i = 0; i < 200 && !W->ThreadStarted; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Deleting the worker writes the closing lines of its report, so logging has to stay on until
  // after this.
  delete W;
  ProtocolLoggingOn = false;
  SetProtocolLogBase(OldBase);
  ThreadProtocolLogName() = OldName;
  std::string Text, Name;
  for (const auto& E : std::filesystem::directory_iterator(Dir.path())) {
    Name = E.path().filename().string();
    std::ifstream F(E.path(), std::ios::binary);
    Text.assign(std::istreambuf_iterator<char>(F), {});
  }
  // rfind with position 0 tests for a prefix; what follows, the thread's own ending, is left open.
  EXPECT_EQ(Name.rfind("plog-Copier7.CloudWorker.thread", 0), 0u) << Name;
  EXPECT_NE(Text.find(" New Cloud Worker Thread Started"), std::string::npos) << Text;
  EXPECT_NE(Text.find("\n--------- REMOVING CLOUD UPLOAD THREAD #"), std::string::npos) << Text;
  EXPECT_NE(Text.find("\n\n\n--------- END OF REPORT FOR REMOVED THREAD #"), std::string::npos)
      << Text;
}

// A transfer that fails (and is not stopped) leaves a full exception report
// in the run log, secrets masked; a stopped one leaves none.
TEST(CloudUploads, AFailedTransferLeavesAnExceptionReportInTheRunLog) {
  TempDir Dir("qvupreport");
  // Runs a body on a thread of its own with a fresh run log and returns the log's text. The log
  // and its open flag belong to the thread, so the calling thread's log is not touched, and the
  // file is read only after it was closed and the thread joined.
  auto RunLogOf = [&](const std::string& Name, auto&& Body) {
    const std::string File = Dir.File(Name);
    std::thread T([&] {
      ThreadRunLog().AssignFile(UTF8Decode(File));
      ASSERT_TRUE(ThreadRunLog().Rewrite());
      ThreadRunLogOpen() = true;
      Body();
      ThreadRunLog().CloseFile();
      ThreadRunLogOpen() = false;
    });
    T.join();
    std::ifstream F(File, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(F), {});
  };
  for (const bool Fault : {false, true}) {
    const std::string Failed = RunLogOf(Fault ? "fault.log" : "failed.log", [Fault] {
      TUploadDrive D;
      // One failure, then success: the upload as a whole throws nothing, and still the failed
      // attempt has to be in the log.
      D.FailUploads = 1;
      D.FailAsFault = Fault;
      D.FailMessage = "Error 500 at https://h/upload?access_token=SECRET123&x=1";
      EXPECT_NO_THROW(Upload(D, "again.bin", "123456"));
    });
    // An ordinary failure's report is its message; a fault's has its class
    // and stack.
    EXPECT_NE(Failed.find("Error 500 at https://h/upload?access_token="), std::string::npos)
        << Failed;
    if (Fault) {
      EXPECT_NE(Failed.find("Exception std::runtime_error: Error 500 at"), std::string::npos)
          << Failed;
      EXPECT_NE(Failed.find("Stack Trace"), std::string::npos) << Failed;
    }
    // Masking has to work in both forms of the report, since each repeats the message with the
    // address.
    EXPECT_EQ(Failed.find("SECRET123"), std::string::npos) << Failed;
  }
  const std::string Stopped = RunLogOf("stopped.log", [] {
    UploadAbortHook Hook;
    TUploadDrive D;
    D.FailUploads = 1;
    D.StopDuring = true;
    EXPECT_THROW(Upload(D, "stopped.bin", "123456"), EQVFTPCanceled);
  });
  EXPECT_EQ(Stopped.find("Stack Trace"), std::string::npos) << Stopped;
}

TEST(CloudUploads, EveryFailedAttemptIsInTheProtocolLogWithoutSecrets) {
  TempDir Dir("qvuplog");
  const UnicodeString OldBase = ProtocolLogBase();
  SetProtocolLogBase(UTF8Decode(Dir.File("plog-")));
  ProtocolLoggingOn = true;
  std::thread T([] {
    // Set inside the thread because the log name is kept per thread.
    ThreadProtocolLogName() = u"Uploader";
    TUploadDrive D;
    D.FailUploads = 100;
    D.FailMessage = "Error 500 at https://h/upload?access_token=SECRET123&x=1";
    EXPECT_THROW(Upload(D, "new.bin", "123456"), EFinalCloudException);
    // The log is closed by the thread that wrote it, before the join, so that the text is complete
    // when the files are read below.
    CloseThreadProtocolLog(u"");
  });
  T.join();
  ProtocolLoggingOn = false;
  SetProtocolLogBase(OldBase);
  std::string Text;
  for (const auto& E : std::filesystem::directory_iterator(Dir.path())) {
    std::ifstream F(E.path(), std::ios::binary);
    Text.append(std::istreambuf_iterator<char>(F), {});
  }
  size_t N = 0;
  // Counts the log entries that name the file and the error. The search goes on one character
  // after each hit, so none is counted twice.
  for (size_t P = Text.find(" StartOver1: FTPPut.FileName:new.bin. Error 500");
       P != std::string::npos;
       P = Text.find(" StartOver1: FTPPut.FileName:new.bin. Error 500", P + 1))
    ++N;
  // One entry for each of the six attempts, including the last one, after which the upload gives
  // up.
  EXPECT_EQ(N, 6u) << Text;
  EXPECT_EQ(Text.find("SECRET123"), std::string::npos) << Text;
}

TEST(CloudUploads, AfterAReplacingUploadTheOldFileAndItsDuplicatesGo) {
  for (bool NewID : {false, true}) {
    TUploadDrive D;
    D.cNeedToDeleteExistingFilesToAvoidDuplicates = true;
    // Without a new ID the upload writes over "old" in place; with one it creates a separate file,
    // and "old" is left over.
    D.NewIDEachTime = NewID;
    TCustomCloudItem* Old = D.AddFile(D.Root(), "x.txt", "old");
    Old->MakeAdditionalIDs();
    // Further files with the same name are kept as extra IDs on the one item in the tree.
    Old->AdditionalIDs()->Add(u"dup1");
    Old->AdditionalIDs()->Add(u"dup2");
    D.Files["dup1"] = {"x.txt", "root", "v0"};
    D.Files["dup2"] = {"x.txt", "root", "v0"};
    // The old file is already gone at the service: its 404 is no failure.
    if (!NewID) D.Files["old"] = {"x.txt", "root", "v1"};
    Upload(D, "x.txt", "v2");
    ASSERT_EQ(D.Named("x.txt").size(), 1u) << NewID;
    EXPECT_EQ(D.Named("x.txt")[0].Data, "v2");
    // After a write in place "old" is the new file itself, so deleting it would lose the upload;
    // only the duplicates may go. With a new ID the old one is deleted as well, and is listed even
    // though the service answers 404.
    const std::vector<std::string> Want = NewID ? std::vector<std::string>{"old", "dup1", "dup2"}
                                                : std::vector<std::string>{"dup1", "dup2"};
    EXPECT_EQ(D.Deleted, Want) << NewID;
    // The deleted duplicates must also leave the item, or a later upload would try to delete them
    // again.
    EXPECT_EQ(Old->AdditionalIDs()->Count(), 0);
  }
}

// The new file takes the name before the old one goes: when naming it fails
// for good, the old file is back under its name and the upload is gone;
// where names may repeat the old one never leaves it. A service that would
// write over the old file in place gets a file of its own through an
// interim name too.
TEST(CloudUploads, ANewFileThatCannotBeNamedLeavesTheOldOneUnderItsName) {
  const struct {
    const char* Case;
    bool TempToReplace, SharedNames;
    const char* Dest;
  } Cases[] = {{"names are unique", true, false, "x.txt"},
               {"names may repeat", true, true, "x.txt"},
               {"an interim name on a service that replaces in place", false, false,
                "x.txt.d20180102-u030405.s2.$quorvanta"}};
  for (const auto& C : Cases) {
    // Adds the case's name to every failure reported inside the loop.
    SCOPED_TRACE(C.Case);
    TUploadDrive D;
    D.cUseTempFilenameToReplace = C.TempToReplace;
    D.cNeedToDeleteExistingFilesToAvoidDuplicates = C.SharedNames;
    D.Files["old"] = {"x.txt", "root", "v1"};
    D.AddFile(D.Root(), "x.txt", "old");
    D.Root()->SetFolderRead(true);
    // Only the new file's naming fails, for good.
    D.UpdateSpares = "old";
    D.UpdateFailure = "Error 500 Internal Server Error";
    try {
      Upload(D, C.Dest, "v2");
      ADD_FAILURE() << "the failed naming was reported as success";
    } catch (const std::exception& E) {
      EXPECT_NE(std::string(E.what()).find("500"), std::string::npos) << E.what();
    }
    // One file is left, and it is the old one with its ID, name and content. A new file left under
    // any temporary name would make the count 2.
    ASSERT_EQ(D.Files.size(), 1u);
    EXPECT_EQ(D.Files.begin()->first, "old");
    EXPECT_EQ(D.Files.begin()->second.Name, "x.txt");
    EXPECT_EQ(D.Files.begin()->second.Data, "v1");
    ASSERT_NE(D.InRoot("x.txt"), nullptr);
    EXPECT_EQ(D.InRoot("x.txt")->FileIDUTF8(), "old");

    // Without the fault the new content takes the name and the old goes.
    D.UpdateFailure.clear();
    // The same drive is used again, so this also shows that the failed run left nothing behind
    // that hinders the next upload.
    Upload(D, C.Dest, "v2");
    ASSERT_EQ(D.Files.size(), 1u);
    EXPECT_EQ(D.Named("x.txt").at(0).Data, "v2");
    EXPECT_EQ(D.Deleted, std::vector<std::string>{"old"});
  }
}
