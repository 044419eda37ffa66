// The cloud protocol object over a drive of the tests: the connections of a
// job sharing one session and tree (also from threads), the tree locks,
// listings from the tree (pages, a listing that fails half way, leftovers
// of interrupted uploads) and the built-in entry of the bridge.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "CloudHost.h"
#include "CloudItems.h"
#include "DozeRAR_External.h"
#include "OrbTestDrive.h"
#include "QVGlobal.h"
#include "QVWideStrings.h"

namespace {

using namespace orb_test;

// Every test gets a fresh in-memory service holding /Backup/Daily, one job slot and one settings
// object. All connections made by Open use that same slot and settings, so two calls of Open stand
// for two connections of one job.
class OrbProtocolTest : public ::testing::Test {
protected:
  void SetUp() override {
    CurrentService() = &Svc;
    InstallTestHost();
    // Put returns the id of the new entry, and that id is the parent argument of the next Put.
    // Base and Daily therefore hold ids, not paths.
    Base = Svc.Put("root", "Backup", true);
    Daily = Svc.Put(Base, "Daily", true);
  }
  void TearDown() override {
    // The connections are destroyed while the service is still the current one, so anything their
    // destruction does still finds it. Clearing the pointer first would take it away under them.
    Conns.clear();
    CurrentService() = nullptr;
  }
  TOrbProtocol* Open(const std::string& BaseFolder = "/Backup/Daily") {
    // Conns.empty() is read before the push, so it is true for the first connection only. A
    // connection opened after the first was erased still gets false as long as another one is
    // left.
    Conns.push_back(Connect(Slot, BaseFolder, Conns.empty(), &Settings));
    return Conns.back().get();
  }
  // The names of the current folder's listing, in order.
  static std::vector<std::string> Names(TOrbProtocol* P) {
    // A folder carries a trailing slash, so "sub/" and a file "sub" can't be confused. Without a
    // listing object the result is empty instead of a crash.
    std::vector<std::string> R;
    TQVFTPListItems* L = P->FTPDirectoryListing();
    for (int32_t I = 0; L && I < L->Count(); ++I)
      R.push_back(L->GetItems(I)->UTF8FileName() +
                  (L->GetItems(I)->ItemType() == ditDirectory ? "/" : ""));
    return R;
  }
  static std::vector<std::string> List(TOrbProtocol* P, const std::string& Folder) {
    // FTPListDirectory gets no path and lists the current folder, so the change must come first.
    // The last argument asks for a recursive listing and is off here.
    P->FTPChangeDir(Folder);
    P->FTPListDirectory("", 0, true, false, false);
    return Names(P);
  }

  TMemService Svc;
  TJobSlot Slot;
  TFTPSettings Settings;
  std::string Base, Daily;
  // Declared last and so destroyed first: the connections hold pointers to Slot and Settings above
  // them.
  std::vector<std::unique_ptr<TOrbProtocol>> Conns;
};

TEST_F(OrbProtocolTest, ConnectionsOfAJobShareOneSessionAndMainDrive) {
  TOrbProtocol* A = Open();
  TOrbProtocol* B = Open();
  EXPECT_EQ(A->ProtocolClassNumberWithinJob, 1);
  EXPECT_EQ(B->ProtocolClassNumberWithinJob, 2);
  // The first connection of the job owns the shared main drive. Each connection still has a drive
  // object of its own, and that drive refers to the common main drive.
  EXPECT_TRUE(A->FOwningGDrive);
  EXPECT_FALSE(B->FOwningGDrive);
  EXPECT_TRUE(A->FSessionData->DataIsSet);
  EXPECT_EQ(A->FSessionData, B->FSessionData);
  EXPECT_EQ(Slot.Data, A->FSessionData);
  EXPECT_EQ(A->MainDrive(), B->MainDrive());
  EXPECT_NE(A->FDrive.get(), B->FDrive.get());
  EXPECT_EQ(B->FDrive->GetMainDrive(), A->MainDrive());
  EXPECT_EQ(A->FSessionData->ProtocolClassCount, 2);
}

// A thread that used a connection and goes on after it was closed (a
// drive of its own, the next job) must not ask the gone job whether to stop.
TEST_F(OrbProtocolTest, AClosedConnectionsJobIsNotAskedToStopAnyMore) {
  // On the heap, so the slot can be freed in the middle of the test while this thread goes on.
  auto Gone = std::make_unique<TJobSlot>();
  {
    auto P = Connect(*Gone, "/Backup/Daily", true, &Settings);
    EXPECT_FALSE(TCloudHost::HostAbortRequested());
    Gone->Abort = true;
    EXPECT_TRUE(TCloudHost::HostAbortRequested());
  }
  Gone.reset();
  // Abort was still true when the slot was freed. A false answer therefore shows that the closed
  // connection's job is no longer consulted; reading it here would touch freed memory.
  EXPECT_FALSE(TCloudHost::HostAbortRequested());
}

TEST_F(OrbProtocolTest, BaseFolderAndCommonSubpathAreStoredWithoutLeadingSlash) {
  // Built directly and never connected, because only what FTPSetParameters stores is looked at.
  // UTC is an output: it goes in as false and comes back true.
  auto P = std::make_unique<TOrbProtocol>(&Slot, MemDriveClass(), true);
  bool UTC = false;
  P->FTPSetParameters("ext://", "server", "user", "pw", "/Backup/Daily", 30, &Settings, false,
                      false, false, UTC, u"\\2019\\");
  EXPECT_TRUE(UTC);
  EXPECT_EQ(UTF8Encode(P->FSessionData->BaseFolder), "Backup/Daily");
  // Backslashes turn into slashes, the leading one is dropped and the trailing one stays: "\2019\"
  // becomes "2019/". Joined to the base folder it reads "/Backup/Daily/2019/", this time with the
  // leading slash.
  EXPECT_EQ(UTF8Encode(P->FSessionData->CommonSelectionSubpath), "2019/");
  EXPECT_EQ(UTF8Encode(P->FSessionData->CommonSelectionSubpathWithBaseFolder),
            "/Backup/Daily/2019/");
  EXPECT_EQ(UTF8Encode(P->FSessionData->Name), "FTPSetParameters");
  EXPECT_EQ(UTF8Encode(P->FSessionData->StorageContainer), "server");
}

TEST_F(OrbProtocolTest, ASideWithoutServerIsRefusedUnlessContainersAreListed) {
  auto P = std::make_unique<TOrbProtocol>(&Slot, MemDriveClass(), true);
  bool UTC = false;
  try {
    P->FTPSetParameters("ext://", "", "u", "p", "/Backup", 30, &Settings, false, false, false, UTC,
                        u"");
    FAIL() << "an incomplete URL was taken";
  } catch (const EFinalCloudException& E) {
    EXPECT_EQ(UTF8Encode(E.Message()), "URL is incomplete");
  }
  // The flag outlives this object, so it has to be set back below or it would still hold in later
  // tests. The object that refused the first call is used again and accepts the same empty server.
  ThreadReadingContainerList = true;
  EXPECT_NO_THROW(P->FTPSetParameters("ext://", "", "u", "p", "/Backup", 30, &Settings, false,
                                      false, false, UTC, u""));
  ThreadReadingContainerList = false;
  // While containers are listed, the given folder is only kept for reference. The base folder
  // itself stays empty, since no container has been chosen that it could lie in.
  EXPECT_EQ(UTF8Encode(P->FSessionData->BaseFolderForReference), "/Backup");
  EXPECT_TRUE(P->FSessionData->BaseFolder.empty());
}

TEST_F(OrbProtocolTest, AProxyMakesTheConnectionsDriveLeaveTheOtherTransport) {
  TOrbProtocol* A = Open();
  EXPECT_TRUE(A->FDrive->UseWinInet());
  EXPECT_FALSE(A->MainDrive()->UseWinInet());
  // Open hands over the address of Settings, so this change reaches the connection opened next.
  // What it means for A, opened earlier, is not checked.
  Settings.ProxyType = 1;
  TOrbProtocol* B = Open();
  EXPECT_FALSE(B->FDrive->UseWinInet());
}

TEST_F(OrbProtocolTest, TheFirstConnectionFreedFirstLeavesTheOthersAWorkingTree) {
  Svc.Put(Daily, "a.txt", false, "abc");
  TOrbProtocol* A = Open();
  TOrbProtocol* B = Open();
  TCustomCloudStorage* Main = A->MainDrive();
  EXPECT_EQ(List(A, "/Backup/Daily"), std::vector<std::string>{"a.txt"});
  // Destroys the connection that owned the main drive; A dangles from here on. The drive has to
  // survive with B, and its back pointer has to move to B, or the tree would refer to a freed
  // protocol object.
  Conns.erase(Conns.begin());
  EXPECT_EQ(B->MainDrive(), Main);
  // The cast brings B to the type of the link pointer, so the comparison is made between addresses
  // of the same base class.
  EXPECT_EQ(Main->FOrbProtocol, static_cast<TCloudProtocolLink*>(B));
  EXPECT_EQ(List(B, "/Backup/Daily"), std::vector<std::string>{"a.txt"});
  // A later connection of the job still finds the session through the host.
  TOrbProtocol* C = Open();
  EXPECT_EQ(C->MainDrive(), Main);
}

TEST_F(OrbProtocolTest, AStaleJobDataPointerStartsANewSession) {
  // A slot of its own that outlives its only connection, so Data still holds the old address when
  // the second connection starts.
  TJobSlot Other;
  {
    auto P = Connect(Other, "/Backup/Daily", true, &Settings);
    EXPECT_NE(Other.Data, nullptr);
  }
  // The session is gone but the host still holds its address.
  auto Q = Connect(Other, "/Backup/Daily", true, &Settings);
  EXPECT_TRUE(Q->FOwningGDrive);
  // The count starts again at 1, which shows that a new session was made and the old address was
  // not taken for a live one.
  EXPECT_EQ(Q->ProtocolClassNumberWithinJob, 1);
}

// ---- the tree locks ----

TEST_F(OrbProtocolTest, ReadersAndTreeUsersOfDifferentThreadsNeverOverlap) {
  TOrbProtocol* A = Open();
  TOrbProtocol* B = Open();
  A->EnterProtectDriveTree();
  // The same thread may read while it alone uses the tree.
  EXPECT_NO_THROW(A->EnterReadingFolders(false));
  // Released before the other thread starts, so that thread is held off by the use of the tree
  // alone and not by this read.
  A->LeaveReadingFolders();
  std::atomic<bool> Read{false};
  std::thread T([&] {
    // The current adapter is set for each thread separately. Without it the new thread would work
    // for no job and its waits could not see a stop.
    ThreadCurrentAdapter = &Slot;
    try {
      // With false the call fails at once when the tree is in use; with true, as further down, it
      // waits until the tree is free.
      B->EnterReadingFolders(false);
      ADD_FAILURE() << "read while another thread used the tree";
      // Reached only when the lock wrongly let the reader in. It keeps the counts balanced, so
      // that one failure does not also block the rest of the test.
      B->LeaveReadingFolders();
    } catch (const ECloudException& E) {
      EXPECT_EQ(UTF8Encode(E.Message()), "Cannot read folders while other operations are running");
    }
    B->EnterReadingFolders(true);
    Read = true;
    B->LeaveReadingFolders();
  });
  // Gives the thread time to reach the waiting call. Read must still be false then, because A
  // leaves the tree only after this check.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(Read);
  A->LeaveProtectDriveTree();
  T.join();
  EXPECT_TRUE(Read);
  EXPECT_EQ(A->FSessionData->DriveTreeUsedCount, 0);
  EXPECT_EQ(A->FSessionData->ReadingFoldersCount, 0);
}

TEST_F(OrbProtocolTest, WaitsForTheTreeAndForReadingEndOnAStop) {
  TOrbProtocol* A = Open();
  TOrbProtocol* B = Open();
  A->EnterReadingFolders(true);
  ASSERT_EQ(A->FSessionData->ReadingFoldersCount, 1);
  std::thread T([&] {
    ThreadCurrentAdapter = &Slot;
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_THROW(B->EnterProtectDriveTree(), EQVFTPCanceled);
    // The stop comes about 200 ms after the thread starts, so three seconds leave ample room for a
    // slow machine and still catch a wait that notices the stop late.
    EXPECT_LT(cloud_test::SecondsSince(Start), 3.0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Slot.Abort = true;
  // Joined while A is still reading: the tree never became free for B, so only the stop can have
  // ended the wait. The second half does the same with the roles exchanged.
  T.join();
  A->LeaveReadingFolders();
  // And a reader waiting for a tree user.
  Slot.Abort = false;
  A->EnterProtectDriveTree();
  std::thread R([&] {
    ThreadCurrentAdapter = &Slot;
    EXPECT_THROW(B->EnterReadingFolders(true), EQVFTPCanceled);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Slot.Abort = true;
  R.join();
  A->LeaveProtectDriveTree();
}

// ---- listing ----

TEST_F(OrbProtocolTest, ListsEntriesFromTheTreeWithTheirFields) {
  // Times are days with a fraction, so 45001.25 is six in the morning of day 45001.
  const std::string F = Svc.Put(Daily, "b.bin", false, std::string(1234, 'x'), 45001.25);
  {
    std::lock_guard<std::mutex> L(Svc.M);
    Svc.Entries[F].Md5 = "0123456789abcdef0123456789abcdef";
  }
  Svc.Put(Daily, "sub", true);
  const std::string Short = Svc.Put(Daily, "short-md5", false, "x");
  {
    std::lock_guard<std::mutex> L(Svc.M);
    Svc.Entries[Short].Md5 = "0123";
  }
  TOrbProtocol* P = Open();
  // The entries come in the order they were put, not sorted: "sub/" stands before "short-md5".
  EXPECT_EQ(List(P, "/Backup/Daily"), (std::vector<std::string>{"b.bin", "sub/", "short-md5"}));
  EXPECT_FALSE(P->FTPListingIsRecursive());
  TQVFTPListItems* L = P->FTPDirectoryListing();
  auto* File = dynamic_cast<TQVFTPListItemWithMD5*>(L->GetItems(0));
  ASSERT_NE(File, nullptr);
  EXPECT_EQ(File->Size(), 1234);
  EXPECT_DOUBLE_EQ(File->ModifiedDate(), 45001.25);
  EXPECT_TRUE(File->ModifiedAvail());
  EXPECT_EQ(MD5DigestToHex(File->MD5), "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(L->GetItems(1)->ItemType(), ditDirectory);
  // Four hex digits are no whole MD5, so the item offers an empty digest and not a partial one.
  EXPECT_TRUE(dynamic_cast<TQVFTPListItemWithMD5*>(L->GetItems(2))->MD5.empty());
  // Flags of the tree's items: special packages and change-feed duplicates
  // are not listed, an untrustworthy time is not offered, unknown types are
  // folders.
  TCustomCloudItems* C = P->CurrentFolder->Folder();
  C->Items(0)->SetFlags(C->Items(0)->Flags() | cifTimeNotTrustworthy | cifSizeApproximate);
  C->Items(2)->SetItemType(ciUnknown);
  TCustomCloudItem* Dup = C->Add();
  Dup->SetFileNameUTF8("dup");
  Dup->SetFlags(Dup->Flags() | cifTempNameAfterConflict);
  TCustomCloudItem* Pkg = C->Add();
  Pkg->SetFileNameUTF8("pkg");
  Pkg->SetFlags(Pkg->Flags() | cifOnlineOnlyPackage);
  P->FTPListDirectory("", 0, true, false, false);
  EXPECT_EQ(Names(P), (std::vector<std::string>{"b.bin", "sub/", "short-md5/"}));
  EXPECT_FALSE(P->FTPDirectoryListing()->GetItems(0)->ModifiedAvail());
  EXPECT_TRUE(P->FTPDirectoryListing()->GetItems(0)->SizeApproximate());
}

TEST_F(OrbProtocolTest, AFolderInTheTreeIsListedWithoutAskingTheServiceAgain) {
  Svc.Put(Daily, "a", false, "1");
  const std::string Sub = Svc.Put(Daily, "sub", true);
  Svc.Put(Sub, "inner", false, "2");
  TOrbProtocol* P = Open();
  TOrbProtocol* Q = Open();
  EXPECT_EQ(List(P, "/Backup/Daily"), (std::vector<std::string>{"a", "sub/"}));
  EXPECT_EQ(List(P, "/Backup/Daily/sub"), std::vector<std::string>{"inner"});
  // Taken after P has read both folders. Q then lists them in the opposite order, and the count
  // must not move, so the tree serves the whole job and not just the connection that filled it.
  const int Before = Svc.Listings;
  EXPECT_EQ(List(Q, "/Backup/Daily/sub"), std::vector<std::string>{"inner"});
  EXPECT_EQ(List(Q, "/Backup/Daily"), (std::vector<std::string>{"a", "sub/"}));
  EXPECT_EQ(Svc.Listings, Before);
}

TEST_F(OrbProtocolTest, ARecursiveFirstListingAnswersTheSubfoldersFromTheTree) {
  const std::string Sub = Svc.Put(Daily, "sub", true);
  const std::string Deep = Svc.Put(Sub, "deep", true);
  Svc.Put(Deep, "f", false, "1");
  TOrbProtocol* P = Open();
  P->FTPChangeDir("/Backup/Daily");
  P->FTPListDirectory("", 0, true, false, true);
  // The scan goes down the whole way, yet the listing names only the entries of the folder itself.
  EXPECT_EQ(Names(P), std::vector<std::string>{"sub/"});
  EXPECT_TRUE(P->ScannedRecursively);
  const int Read = Svc.Listings;
  // One read each for Daily, "sub" and "deep".
  EXPECT_EQ(Read, 3);
  EXPECT_EQ(List(P, "/Backup/Daily/sub"), std::vector<std::string>{"deep/"});
  EXPECT_EQ(List(P, "/Backup/Daily/sub/deep"), std::vector<std::string>{"f"});
  EXPECT_EQ(Svc.Listings, Read);
  // Without the cloud cache a folder known only from the scan is read
  // again, once.
  Svc.Put(Deep, "g", false, "2");
  ThreadCloudCacheNotAllowed = true;
  EXPECT_EQ(List(P, "/Backup/Daily/sub/deep"), (std::vector<std::string>{"f", "g"}));
  EXPECT_EQ(List(P, "/Backup/Daily/sub/deep"), (std::vector<std::string>{"f", "g"}));
  ThreadCloudCacheNotAllowed = false;
  EXPECT_EQ(Svc.Listings, Read + 1);
}

TEST_F(OrbProtocolTest, ListingTakesEveryPageAndAFailureHalfWayFailsTheListing) {
  for (int I = 0; I < 10; ++I)
    Svc.Put(Daily, "f" + std::to_string(I), false, "x");
  const std::string Sub = Svc.Put(Daily, "sub", true);
  for (int I = 0; I < 7; ++I)
    Svc.Put(Sub, "g" + std::to_string(I), false, "y");
  const std::string Old =
      Svc.Put(Sub, UTF8Encode(TOrbProtocol::MakeTempUploadSuffix()) + ".txt", false, "", 40000);
  Svc.PageSize = 3;
  TOrbProtocol* P = Open();
  EXPECT_EQ(List(P, "/Backup/Daily").size(), 11u);
  // Ten files and one folder make 11 entries; at three a page that is 3 + 3 + 3 + 2, four
  // requests.
  EXPECT_EQ(Svc.PageRequests, 4);
  // The second page of "sub" fails: the listing fails, names nothing and
  // deletes nothing, also when it is asked again.
  Svc.FailingPages = {2, 2};
  P->FTPChangeDir("/Backup/Daily/sub");
  // FailingPages names page 2 twice, and each attempt uses up one entry: two listings fail and the
  // third goes through.
  EXPECT_THROW(P->FTPListDirectory("", 0, true, false, false), EQVFTPError);
  EXPECT_THROW(P->FTPListDirectory("", 0, true, false, false), EQVFTPError);
  EXPECT_EQ(Svc.Deletes, 0);
  EXPECT_TRUE(Svc.Has(Old));
  // Seven "g" files and the old leftover. The leftover is old enough to be deleted, so its
  // survival shows that a listing which fails deletes nothing.
  EXPECT_EQ(Svc.ChildrenOf(Sub).size(), 8u);
  // Once the service answers again, the folder lists whole.
  P->FTPListDirectory("", 0, true, false, false);
  EXPECT_EQ(Names(P).size(), 7u);
  EXPECT_FALSE(Svc.Has(Old));
}

TEST_F(OrbProtocolTest, LeftoversOfInterruptedUploadsAreRemovedOnlyWhenOld) {
  const std::string Suffix = UTF8Encode(TOrbProtocol::MakeTempUploadSuffix());
  const TDateTime NowU = NowUTC();
  const std::string Young2 = UTF8Encode(TOrbProtocol::MakeTempUploadSuffix());
  // 1/96 of a day is 15 minutes and 1/1440 is one minute, so the age at which a leftover is
  // removed lies between the two.
  const std::string Old = Svc.Put(Daily, Suffix + ".txt", false, "", NowU - 1.0 / 96);
  // One minute old by UTC, hours old by the clock of a zone west of it.
  const std::string Young = Svc.Put(Daily, Young2 + ".txt", false, "", NowU - 1.0 / 1440);
  const std::string Bare = Svc.Put(Daily, Young2, false, "", NowU - 1.0 / 1440);
  Svc.Put(Daily, "kept.txt", false, "z");
  TOrbProtocol* P = Open();
  // Young leftovers are hidden from the listing too, though they stay on the service: they may
  // belong to an upload still running.
  EXPECT_EQ(List(P, "/Backup/Daily"), std::vector<std::string>{"kept.txt"});
  EXPECT_FALSE(Svc.Has(Old));
  EXPECT_TRUE(Svc.Has(Young));
  EXPECT_TRUE(Svc.Has(Bare));
  EXPECT_TRUE(HostLines().Contains("Deleting temp file " + Suffix + ".txt"));
  EXPECT_TRUE(HostLines().Contains("Deleted temp file in listing: " + Suffix + ".txt"));
}

TEST_F(OrbProtocolTest, ADriveThatKeepsTempFilesNeitherListsNorDeletesThem) {
  const std::string Suffix = UTF8Encode(TOrbProtocol::MakeTempUploadSuffix());
  // A day old, well past the 15 minutes at which the test above sees a leftover deleted, so only
  // the drive's setting can keep it.
  const std::string Old = Svc.Put(Daily, Suffix + ".bin", false, "", NowUTC() - 1);
  TOrbProtocol* P = Open();
  P->MainDrive()->cDontDeleteTempFileOnListing = true;
  EXPECT_TRUE(List(P, "/Backup/Daily").empty());
  EXPECT_TRUE(Svc.Has(Old));
  EXPECT_EQ(Svc.Deletes, 0);
}

TEST_F(OrbProtocolTest, AFolderDeletedOnTheServiceIsMissingAndLeavesTheTree) {
  const std::string Sub = Svc.Put(Daily, "sub", true);
  TOrbProtocol* P = Open();
  // Brings "sub" into the tree, so the change into it succeeds before the service loses it. After
  // the failed listing the same change fails, which shows that the item was taken out.
  List(P, "/Backup/Daily");
  P->FTPChangeDir("/Backup/Daily/sub");
  Svc.Remove(Sub);
  EXPECT_THROW(P->FTPListDirectory("", 0, true, false, false), EFolderDoesNotExist);
  EXPECT_THROW(P->FTPChangeDir("/Backup/Daily/sub"), EFolderDoesNotExist);
}

// On a side of name prefixes a folder is there while a name is below it:
// the folders a deletion leaves empty leave the tree, at once when the
// connection has the tree alone, else once one next has it alone (no item
// another connection may hold is freed under it).
TEST_F(OrbProtocolTest, FoldersOfPrefixesADeletionEmptiedLeaveTheTree) {
  const std::string Sub = Svc.Put(Daily, "sub", true);
  Svc.Put(Svc.Put(Sub, "deep", true), "f", false, "1");
  Svc.Put(Svc.Put(Daily, "other", true), "g", false, "2");
  Svc.Put(Daily, "keep", false, "3");
  TOrbProtocol* A = Open();
  TOrbProtocol* B = Open();
  for (TOrbProtocol* P : {A, B})
    P->FDrive->cFoldersExplicitlyListed = false;
  List(A, "/Backup/Daily/sub/deep");
  List(A, "/Backup/Daily/other");
  // Reads the items of the main drive directly, without a listing, so looking neither asks the
  // service nor alters what is being checked.
  auto Top = [&] {
    std::set<std::string> R;
    for (TCustomCloudItem* It : GetBaseFolderItems(A->MainDrive())->List())
      R.insert(std::string(It->NameView()));
    return R;
  };
  A->FTPDelete("/Backup/Daily/other/g");
  EXPECT_EQ(Top(), (std::set<std::string>{"keep", "sub"}));
  // B counts as a user of the tree from here, so A is not alone. Deleting "f" empties "deep" and
  // with it "sub", but both must stay until B has left.
  B->EnterProtectDriveTree();
  A->FTPDelete("/Backup/Daily/sub/deep/f");
  EXPECT_EQ(Top(), (std::set<std::string>{"keep", "sub"}));
  B->LeaveProtectDriveTree();
  // Entering and leaving does no work of its own; it only gives A a moment alone with the tree, in
  // which the folders noted as emptied are removed.
  A->EnterProtectDriveTree();
  A->LeaveProtectDriveTree();
  EXPECT_EQ(Top(), std::set<std::string>{"keep"});
  EXPECT_TRUE(A->FSessionData->EmptiedPrefixFolders.empty());
}

TEST_F(OrbProtocolTest, TempUploadSuffixesAreNewEachTimeAndRecognised) {
  const UnicodeString A = TOrbProtocol::MakeTempUploadSuffix();
  const UnicodeString B = TOrbProtocol::MakeTempUploadSuffix();
  EXPECT_NE(A, B);
  // One underscore, 36 characters of GUID, another underscore at index 37 and nine letters from
  // index 38: 1 + 36 + 1 + 9 = 47.
  EXPECT_EQ(A.size(), 47u);
  EXPECT_EQ(A[0], u'_');
  EXPECT_EQ(A[37], u'_');
  EXPECT_EQ(UTF8Encode(A.substr(38)), "quorvanta");
  EXPECT_TRUE(TOrbProtocol::IsTempUploadNameOrLeftover(A + u".txt"));
  EXPECT_TRUE(TOrbProtocol::IsTempUploadNameOrLeftover(A));
  // In turn: an ordinary name, the ending without a GUID, a character before the first underscore,
  // and one after the ending that does not start an extension.
  for (const char16_t* Not :
       {u"a.txt", u"_quorvanta", u"x_12345678-1234-1234-1234-123456789012_quorvanta",
        u"_12345678-1234-1234-1234-123456789012_quorvantax"})
    EXPECT_FALSE(TOrbProtocol::IsTempUploadNameOrLeftover(Not)) << UTF8Encode(Not);
}

// ---- many connections in threads ----

TEST_F(OrbProtocolTest, ConnectionsInThreadsListAndDownloadOverOneTree) {
  std::vector<std::string> Folders;
  for (int D = 0; D < 4; ++D) {
    // Each file has a length of its own, 100 + 10 * D + I: "d2/f3" has 123 bytes. A download that
    // mixes up folders or files therefore shows in the size.
    const std::string F = Svc.Put(Daily, "d" + std::to_string(D), true);
    for (int I = 0; I < 5; ++I)
      Svc.Put(F, "f" + std::to_string(I), false,
              std::string(size_t(100 + D * 10 + I), char('a' + D)));
  }
  std::vector<TOrbProtocol*> P;
  for (int I = 0; I < 4; ++I)
    P.push_back(Open());
  List(P[0], "/Backup/Daily");
  std::vector<std::thread> T;
  std::atomic<int> Bad{0};
  for (int I = 0; I < 4; ++I)
    T.emplace_back([&, I] {
      ThreadCurrentAdapter = &Slot;
      // An exception leaving a thread's function would end the whole program, so it is turned into
      // a test failure here.
      try {
        for (int D = 0; D < 4; ++D) {
          // Each thread starts at another folder, thread 3 for example with d3, d0, d1, d2, so
          // different folders are asked for at the same time and each thread still visits all
          // four.
          const std::string Folder = "/Backup/Daily/d" + std::to_string((D + I) % 4);
          if (List(P[I], Folder).size() != 5) ++Bad;
          for (int F = 0; F < 5; ++F) {
            TMemoryStream M;
            // The bare name is looked up in the current folder of this connection, which List has
            // just set. Each thread keeps to its own connection, so no other thread can change
            // that folder in between.
            P[I]->FTPGet(AnsiString("f") + std::to_string(F), &M, false);
            const int K = (D + I) % 4;
            if (M.Size() != 100 + K * 10 + F) ++Bad;
          }
        }
      } catch (const std::exception& E) {
        ADD_FAILURE() << E.what();
        ++Bad;
      }
    });
  for (std::thread& X : T)
    X.join();
  EXPECT_EQ(Bad, 0);
  // Each folder was read from the service once for the whole job.
  for (int D = 0; D < 4; ++D) {
    std::lock_guard<std::mutex> L(Svc.M);
    // Order follows the calls of Put: Backup and Daily come first, then each folder with its five
    // files, six entries in all. The folder d1 is thus at index 2 + 6 = 8.
    EXPECT_EQ(Svc.ListingsOf[Svc.Order[size_t(2 + D * 6)]], 1) << D;
  }
  EXPECT_EQ(P[0]->FSessionData->DriveTreeUsedCount, 0);
  EXPECT_EQ(P[0]->FSessionData->ReadingFoldersCount, 0);
}

// ---- the built-in entry of the bridge ----

TEST_F(OrbProtocolTest, TheBridgeMakesACloudProtocolObjectForARegisteredDriveClass) {
  // Called for its effect: the first use registers the drive class, without which the lookup below
  // would find no entry.
  MemDriveClass();
  TFTPDLLInfoClass* E = FindProtocolEntry("OrbMem");
  ASSERT_NE(E, nullptr);
  EXPECT_EQ(E->InternalClass, &MemDriveClass());
  EXPECT_EQ(FindCloudDriveClass("OrbMem"), &MemDriveClass());
  EXPECT_EQ(FindCloudDriveClass("NoSuchCloud"), nullptr);
  TdmExternal A(*E, true);
  ASSERT_TRUE(A.Internal);
  EXPECT_NE(dynamic_cast<TOrbProtocol*>(A.Builtin.get()), nullptr);
  // The cloud layer asks the bridge about stops.
  EXPECT_NE(TCloudHost::AbortRequested, nullptr);
  EXPECT_NE(TCloudHost::IsGUIThread, nullptr);
}

TEST_F(OrbProtocolTest, ACloudSideWorksThroughTheBridgesAdapter) {
  const std::string Sub = Svc.Put(Daily, "sub", true);
  Svc.Put(Sub, "f.bin", false, std::string(5000, 'q'));
  MemDriveClass();
  TFTPDLLInfoClass* E = FindProtocolEntry("OrbMem");
  ASSERT_NE(E, nullptr);
  TdmExternal A(*E, true);
  TFTPConnectParameters Pm;
  Pm.Prefix = "ext://";
  Pm.Server = "server";
  Pm.User = "user";
  Pm.Password = "secret";
  Pm.BaseFolder = "/Backup/Daily";
  Pm.TimeoutMs = 30000;
  TFTPSettings S;
  bool UTC = false;
  A.FTPSetParameters(Pm, S, UTC);
  A.FTPConnect(30000, true, true);
  // The adapter keeps the session pointer of the job itself, in the role that the slot has for the
  // other tests.
  EXPECT_NE(A.JobData, nullptr);
  A.FTPChangeDir("/Backup/Daily/sub");
  A.FTPListDirectory("", 0, true, false, false, false);
  ASSERT_EQ(A.FTPDirectoryListing()->Count(), 1);
  EXPECT_EQ(A.FTPDirectoryListing()->GetItems(0)->UTF8FileName(), "f.bin");
  EXPECT_EQ(A.FTPDirectoryListing()->GetItems(0)->Size(), 5000);
  TMemoryStream M;
  A.FTPGet("f.bin", &M, false);
  EXPECT_EQ(M.Size(), 5000);
  EXPECT_THROW(A.FTPChangeDir("/Backup/Daily/none"), std::exception);
  A.FTPDisconnect();
}

} // namespace
