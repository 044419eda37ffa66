// The small services of the preparation object.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "QVGlobal.h"
#include "SyncDatabaseInterface.h"
#include "SyncProfilePrepClass.h"
#include "../SyncDatabaseTestSupport.h"
#include "SyncProtocolSharedTypes.h"
#include "SysUtilsW.h"
#include "TestSupport.h"
#include "../../Units/UnitsTestSupport.h"

namespace {} // namespace

TEST(SyncProfilePrepServices, SizeIdenticalByBlockSize) {
  struct Case {
    int64_t Block, A, B;
    bool Same;
  } Cases[] = {
      {0, -1, 5, true},    {0, 5, -2, true},         {0, 4095, 4096, false},
      {0, 7, 7, true},     {4096, 4095, 4096, true}, {4096, 4096, 4097, false},
      {4096, 0, 1, false}, {4096, 1, 4096, true},    {-3, 10, 10, true},
  };
  tSyncProfilePrep P;
  for (const Case& C : Cases) {
    P.UsingBlockSize = C.Block;
    EXPECT_EQ(P.SizeIdentical(C.A, C.B), C.Same) << C.Block << " " << C.A << " " << C.B;
  }
  P.UsingBlockSize = 4096;
  EXPECT_THROW(P.SizeIdentical(INT64_MAX, 1), EIntOverflow);
}

TEST(SyncProfilePrepServices, NamesCompareByTheProfilesCaseMode) {
  tSyncProfilePrep P;
  struct Case {
    const char16_t *A, *B;
    bool Sensitive, Equal;
  } Cases[] = {
      {u"Readme.TXT", u"readme.txt", false, true},
      {u"Readme.TXT", u"readme.txt", true, false},
      {u"a", u"A", false, true},
      {u"a", u"A", true, false},
      {u"\u00E4", u"\u00C4", false, true},
      {u"\u00E9", u"e\u0301", false, false},
      {u"same", u"same", true, true},
  };
  for (const Case& C : Cases) {
    P.CaseSensitiveMode = C.Sensitive;
    EXPECT_EQ(P.NameEqualsCaseSensitiveOrNot(C.A, C.B), C.Equal);
  }
}

TEST(SyncProfilePrepServices, UsingDatabaseWhenAnyFeatureNeedsIt) {
  struct Case {
    bool RefList, CacheDest, CacheSrc, Mirror, Delay, Partial, RemoteMD5, Uses;
  } Cases[] = {
      {false, false, false, false, false, false, false, false},
      {true, false, false, false, false, false, false, true},
      {false, true, false, false, false, false, false, true},
      {false, false, true, false, false, false, false, true},
      {false, false, false, true, false, false, false, false},
      {false, false, false, true, true, false, false, true},
      {false, false, false, false, false, true, false, true},
      {false, false, false, false, false, true, true, false},
  };
  for (const Case& C : Cases) {
    tSyncProfilePrep P;
    P.UseReferenceList = C.RefList;
    P.CacheDestination = C.CacheDest;
    P.CacheSource = C.CacheSrc;
    P.ExactMirrorDeletes = C.Mirror;
    P.DelayDeletions = C.Delay;
    P.PartialFileUpdating = C.Partial;
    P.UseRemoteMD5Service = C.RemoteMD5;
    EXPECT_EQ(P.GetUsingDatabase(), C.Uses);
  }
}

TEST(SyncProfilePrepServices, CopyModeLabels) {
  struct Case {
    TCopyMode Mode;
    uint32_t Flags, ActionFlags;
    bool L2R;
    int32_t Integrity;
    const char16_t* Label;
  } Cases[] = {
      {cmNot, 0, 0, true, 0, u""},
      {cmNot, 0x800, 0, true, 0, u"gleich"},
      {cmUndetermined, 0x800, 0, true, 0, u"gleich"},
      {cmSkipped, 0, 0, true, 0, u""},
      {cmLeftToRight, 0, 0, true, 0, u"\u00E8"},
      {cmLeftToRight, 0, 0x20, true, 0, u"Zeit->"},
      {cmRightToLeft, 0, 0, true, 0, u"\u00E7"},
      {cmRightToLeft, 0, 0x20, true, 0, u"<-Zeit"},
      {cmRightToLeft, 0xFFFFFFFF, 0xFF, true, 1, u"test"},
      {cmConflict, 0, 0, true, 0, u"KONFLIKT"},
      {cmConflict, 0x1000, 0, true, 0, u"UNGLEICH"},
      {cmMove, 0, 0, true, 0, u"VERSCH."},
      {cmDelete, 0, 0, true, 0, u"L\u00D6SCHEN"},
      {cmDeleteFromSource, 0, 0x01, true, 0, u"Vers.Entf."},
      {cmLeftToRightAfterRename, 0, 0, true, 0, u"\u00EC"},
      {cmRightToLeftAfterRename, 0, 0, true, 0, u"\u00EB"},
      {cmRenameLeftCopyBoth, 0, 0, true, 0, u"\u00EC\u00E7"},
      {cmRenameRightCopyBoth, 0, 0, true, 0, u"\u00EB\u00E8"},
      {cmAdjustCase, 0, 0, true, 0, u"Case->"},
      {cmAdjustCase, 0, 0, false, 0, u"<-Case"},
      {cmAdjustFolderTime, 0, 0, false, 0, u"<-Zeit"},
      {cmOwner, 0, 0, true, 0, u"Bes.->"},
      {cmGroup, 0, 0, false, 0, u"<-Gruppe"},
      {cmPermissions, 0, 0, true, 0, u"Rechte->"},
      {cmOwnPerm, 0, 0, false, 0, u"<-Bes/Rechte"},
      {cmGrpPerm, 0, 0, true, 0, u"Grp/Rechte->"},
      {cmGrpPerm, 0, 0, false, 0, u"<-Grp./Rechte"},
      {cmAttributes, 0, 0, false, 0, u"<-Attr"},
      {cmRename, 0, 0, true, 0, u"UMBEN."},
      {cmDefault, 0x800, 0, true, 0, u"gleich"},
  };
  tSyncProfilePrep P;
  for (const Case& C : Cases) {
    P.LeftToRight = C.L2R;
    P.TestIntegrityMode = C.Integrity;
    EXPECT_EQ(P.GetCopyModeString(C.Mode, C.Flags, C.ActionFlags), UnicodeString(C.Label))
        << int(C.Mode);
  }
}

TEST(SyncProfilePrepServices, PartSuffixOnlyOfSplitPartNames) {
  tSyncProfilePrep P;
  EXPECT_EQ(P.GetPartSuffixFrom(u"movie.mkv.s5000.part0002"), u".s5000.part0002");
  EXPECT_EQ(P.GetPartSuffixFrom(u"movie.mkv"), u"");
  EXPECT_EQ(P.GetPartSuffixFrom(u""), u"");
}

TEST(SyncProfilePrepServices, SubpathsOfAnEntry) {
  tSyncProfilePrep P;
  PFileListEntry E = NewFileListEntry();
  P.SetSubpathsPossiblyEncryptingRightSide(E, u"");
  EXPECT_TRUE(E->LeftSubPath().empty());
  EXPECT_TRUE(E->RightSubPath().empty());
  P.SetSubpathsPossiblyEncryptingRightSide(E, u"\\a\\b");
  EXPECT_EQ(E->GetLeftSubPath(), u"\\a\\b");
  EXPECT_EQ(E->GetRightSubPath(), u"\\a\\b");
  // A profile that encrypts folder names never gets plain right-side paths.
  P.FilenameEncryption = P.FoldernameEncryption = true;
  P.EncryptionPassword = u"pw";
  P.SetSubpathsPossiblyEncryptingRightSide(E, u"\\c");
  EXPECT_EQ(E->GetLeftSubPath(), u"\\c");
  EXPECT_NE(E->GetRightSubPath(), u"\\c");
  EXPECT_EQ(P.PossiblyDecryptFilepath(E->GetRightSubPath(), u"\\"), u"\\c");
  delete DisposeFileListEntry(E);
}

TEST(SyncProfilePrepServices, EntriesSortByNameThenLeftSubPath) {
  auto Make = [](const char* Name, const char* Sub) {
    PFileListEntry E = NewFileListEntry();
    E->SetText(etName, Name);
    E->SetText(etLeftSubPath, Sub);
    return E;
  };
  PFileListEntry A = Make("a.txt", "\\x"), B = Make("a.txt", "\\y"), C = Make("b.txt", "\\a");
  EXPECT_LT(tSyncProfilePrep::CompareEntriesByNameAndSubPath(A, B), 0);
  EXPECT_GT(tSyncProfilePrep::CompareEntriesByNameAndSubPath(C, B), 0);
  EXPECT_EQ(tSyncProfilePrep::CompareEntriesByNameAndSubPath(A, A), 0);
  // Names the locale finds equal still have a fixed order.
  EXPECT_NE(CompareAnsiLocaleThenOrdinal("e\xCC\x81", "\xC3\xA9"), 0);
  EXPECT_EQ(CompareAnsiLocaleThenOrdinal("e\xCC\x81", "\xC3\xA9"),
            -CompareAnsiLocaleThenOrdinal("\xC3\xA9", "e\xCC\x81"));
  for (PFileListEntry E : {A, B, C})
    delete DisposeFileListEntry(E);
}

// ---- database names ----

namespace {

class TDbNamesProfile : public tSyncProfilePrep {
public:
  // The names are tested through a database object of the run.
  TDbNamesProfile() { Database = std::make_unique<TStubSyncDatabase>(this); }
  std::set<UnicodeString> Taken;
  std::set<UnicodeString> Raises;
  std::vector<UnicodeString> Tested;
  bool FindLatestDatabase(bool, bool, bool, bool, bool, bool) override {
    Tested.push_back(NameForDatabase);
    if (Raises.count(NameForDatabase)) throw Exception(u"locked");
    return Taken.count(NameForDatabase) > 0;
  }
};

} // namespace

TEST(SyncProfilePrepServices, NewDatabaseNameIsAlwaysOneThatWasTested) {
  TDbNamesProfile P;
  P.Name = u"Job";
  P.UseDBPaths = true;
  P.DBLeftBasePath = u"/l";
  P.FindNewDatabaseName();
  EXPECT_EQ(P.NameForDatabase, u"Job");
  EXPECT_FALSE(P.EscapedDBName);
  EXPECT_FALSE(P.UseDBPaths);
  EXPECT_TRUE(P.DBLeftBasePath.empty());

  TDbNamesProfile Q;
  Q.Name = u"Job";
  Q.Taken = {u"Job", u"Job___2"};
  Q.Raises = {u"Job___3"};
  Q.FindNewDatabaseName();
  EXPECT_EQ(Q.NameForDatabase, u"Job___4");
  EXPECT_TRUE(Q.EscapedDBName);
  EXPECT_EQ(Q.Tested.back(), Q.NameForDatabase);
}

TEST(SyncProfilePrepServices, RunningOutOfDatabaseNamesIsAnError) {
  TDbNamesProfile P;
  P.Name = u"Full";
  P.Taken.insert(u"Full");
  for (int i = 2; i <= 1000; ++i)
    P.Taken.insert(u"Full___" + IntToStr(i));
  try {
    P.FindNewDatabaseName();
    FAIL() << "no error";
  } catch (const EPrepException& E) {
    EXPECT_NE(E.Message().find(u"No free database name for profile \"Full\""), UnicodeString::npos);
  }
  EXPECT_EQ(P.Tested.size(), 999u);
  EXPECT_EQ(P.Tested.back(), u"Full___999");
  // Never left on an untested candidate.
  EXPECT_EQ(P.NameForDatabase, u"Full");
  EXPECT_FALSE(P.EscapedDBName);
}

namespace {
// A database search that always fails, as without a usable database layer.
class TFailingDbSearchProfile : public tSyncProfilePrep {
public:
  bool FindLatestDatabase(bool, bool, bool, bool, bool, bool) override {
    throw Exception(u"no database layer");
  }
};
} // namespace

TEST(SyncProfilePrepServices, WithoutADatabaseLayerNoNameCountsAsFree) {
  TFailingDbSearchProfile P;
  P.Name = u"J";
  EXPECT_THROW(P.FindNewDatabaseName(), EPrepException);
  // No database object to test names through: none is taken as free, and
  // the search is not asked (it would answer "none found" for every name).
  TDbNamesProfile Q;
  Q.Database.reset();
  Q.Name = u"J";
  EXPECT_THROW(Q.FindNewDatabaseName(), EPrepException);
  EXPECT_TRUE(Q.Tested.empty());
}

// ---- per-path lock ----

TEST(SyncProfilePrepServices, ChDirMkDirLockKeepsOtherThreadsOutOfTheSameBranch) {
  tSyncProfilePrep P;
  P.EnterChDirMkDirLock(u"/r/a");
  // The holder may enter again, also below its own path.
  P.EnterChDirMkDirLock(u"/r/a/b");
  EXPECT_EQ(P.ChDirMkDirLockList->Count(), 2);

  std::atomic<bool> SiblingIn{false}, ChildIn{false};
  std::thread Sibling([&] {
    P.EnterChDirMkDirLock(u"/r/ab");
    SiblingIn = true;
    P.LeaveChDirMkDirLock(u"/r/ab");
  });
  std::thread Child([&] {
    P.EnterChDirMkDirLock(u"/r/a/c");
    ChildIn = true;
    P.LeaveChDirMkDirLock(u"/r/a/c");
  });
  Sibling.join();
  EXPECT_TRUE(SiblingIn);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ChildIn);
  P.LeaveChDirMkDirLock(u"/r/a/b");
  P.LeaveChDirMkDirLock(u"/not/held");
  EXPECT_FALSE(ChildIn);
  P.LeaveChDirMkDirLock(u"/r/a");
  Child.join();
  EXPECT_TRUE(ChildIn);
  EXPECT_EQ(P.ChDirMkDirLockList->Count(), 0);
}

TEST(SyncProfilePrepServices, ChDirMkDirLockWaitEndsOnAbort) {
  tSyncProfilePrep P;
  P.EnterChDirMkDirLock(u"/r");
  std::atomic<bool> Canceled{false};
  std::thread T([&] {
    try {
      P.EnterChDirMkDirLock(u"/r/x");
    } catch (const EQVFTPCanceled& E) {
      Canceled = E.Message() == u"Operation abgebrochen";
    }
  });
  P.FullAbort = true;
  T.join();
  EXPECT_TRUE(Canceled);
}

// ---- storage changes found during the scan ----

TEST(SyncProfilePrepServices, NormalisationDuplicatesAreDeletedOnlyAfterTheListingInARealRun) {
  for (bool FullOp : {false, true}) {
    SCOPED_TRACE(FullOp);
    TempDir D;
    const std::string Nfc = "caf\xC3\xA9.txt", Nfd = "cafe\xCC\x81.txt", Upper = "CAF\xC3\x89.txt";
    ASSERT_TRUE(WriteFileText(D.File(Nfc), "same bytes"));
    ASSERT_TRUE(WriteFileText(D.File(Nfd), "same bytes"));
    ASSERT_TRUE(WriteFileText(D.File(Upper), "same bytes"));
    TempDir LogDir;
    ThreadLogCapture Log(LogDir.File("run.log"));
    tSyncProfilePrep P;
    P.CaseSensitiveMode = true;
    DirType Rec;
    Rec.Name = W(Nfc);
    Rec.Alternates = std::make_unique<TAlternateFileNames>();
    Rec.Alternates->AddWithEmptyDirItem(W(Nfd), false);
    Rec.Alternates->AddWithEmptyDirItem(W(Upper), false);
    Rec.Alternates->AddWithEmptyDirItem(W(Nfc), false);
    P.DeleteAlternateDuplicates(W(D.path()), &Rec, false);
    // Nothing on the storage changes while the side is being listed.
    EXPECT_TRUE(FileExistsLong(W(D.File(Nfd))));
    ASSERT_EQ(P.DeferredStorageChangeCount(), 1);
    // The letter-case variant and the identical name stay listed.
    ASSERT_EQ(Rec.Alternates->Count(), 2);
    EXPECT_EQ(Rec.Alternates->IndexOf(W(Nfd)), -1);

    EXPECT_EQ(P.CarryOutDeferredStorageChanges(FullOp), FullOp ? 1 : 0);
    EXPECT_EQ(FileExistsLong(W(D.File(Nfd))), !FullOp);
    EXPECT_TRUE(FileExistsLong(W(D.File(Nfc))));
    EXPECT_TRUE(FileExistsLong(W(D.File(Upper))));
    EXPECT_EQ(P.DeferredStorageChangeCount(), 0);
    const std::string Text = Log.Text();
    const std::string Line = std::string(FullOp ? "Done: " : "Not done in preview: ") +
                             "Deleting identical duplicate file ";
    EXPECT_NE(Text.find(Line), std::string::npos) << Text;
  }
}

TEST(SyncProfilePrepServices, DuplicatesThatDifferOrChangedAreKept) {
  TempDir D;
  const std::string Nfc = "\xC3\xA9", Nfd = "e\xCC\x81";
  ASSERT_TRUE(WriteFileText(D.File(Nfc), "one"));
  ASSERT_TRUE(WriteFileText(D.File(Nfd), "two"));
  tSyncProfilePrep P;
  DirType Rec;
  Rec.Name = W(Nfc);
  Rec.Alternates = std::make_unique<TAlternateFileNames>();
  Rec.Alternates->AddWithEmptyDirItem(W(Nfd), false);
  P.DeleteAlternateDuplicates(W(D.path()), &Rec, false);
  EXPECT_EQ(P.DeferredStorageChangeCount(), 0);
  EXPECT_EQ(Rec.Alternates->Count(), 1);

  // Equal at listing time, changed before the change is carried out.
  ASSERT_TRUE(WriteFileText(D.File(Nfd), "one"));
  P.DeleteAlternateDuplicates(W(D.path()), &Rec, false);
  ASSERT_EQ(P.DeferredStorageChangeCount(), 1);
  ASSERT_TRUE(WriteFileText(D.File(Nfd), "one, changed"));
  EXPECT_EQ(P.CarryOutDeferredStorageChanges(true), 0);
  EXPECT_TRUE(FileExistsLong(W(D.File(Nfd))));

  // A folder of a remote side is left alone.
  Rec.Alternates->AddWithEmptyDirItem(W(Nfd), false);
  P.SetSideCapabilities(true, CapabilitiesOfSide(u"ftp://host/dir", TFTPSettings()));
  P.DeleteAlternateDuplicates(u"ftp://host/dir", &Rec, true);
  EXPECT_EQ(P.DeferredStorageChangeCount(), 0);
}

TEST(SyncProfilePrepServices, FailedDeferredChangesAreLoggedAndTheRestGoOn) {
  TempDir LogDir;
  ThreadLogCapture Log(LogDir.File("run.log"));
  tSyncProfilePrep P;
  int Ran = 0;
  P.AddDeferredStorageChange(u"first", [&] {
    ++Ran;
    return false;
  });
  P.AddDeferredStorageChange(u"second", [&]() -> bool {
    ++Ran;
    throw Exception(u"boom");
  });
  P.AddDeferredStorageChange(u"third", [&] {
    ++Ran;
    return true;
  });
  EXPECT_EQ(P.CarryOutDeferredStorageChanges(true), 1);
  EXPECT_EQ(Ran, 3);
  const std::string T = Log.Text();
  EXPECT_NE(T.find("Failed: first"), std::string::npos);
  EXPECT_NE(T.find("Failed: second (boom)"), std::string::npos);
  EXPECT_NE(T.find("Done: third"), std::string::npos);
}

TEST(SyncProfilePrepServices, RemoteListingFilesAreDeletedAndFailuresLogged) {
  TempDir D;
  ASSERT_TRUE(WriteFileText(D.File("l1"), "x"));
  TempDir LogDir;
  ThreadLogCapture Log(LogDir.File("run.log"));
  tSyncProfilePrep P;
  std::vector<UnicodeString> Files = {W(D.File("l1")), W(D.File("missing"))};
  P.DeleteRemoteListingFiles(Files);
  EXPECT_TRUE(Files.empty());
  EXPECT_FALSE(FileExistsLong(W(D.File("l1"))));
  const std::string T = Log.Text();
  EXPECT_NE(T.find("Error \""), std::string::npos);
  EXPECT_NE(T.find(" deleting " + D.File("missing")), std::string::npos);
}

TEST(SyncProfilePrepServices, ExistenceTestsOfBothSides) {
  TempDir D;
  ASSERT_TRUE(WriteFileText(D.File("f"), "x"));
  tSyncProfilePrep P;
  EXPECT_TRUE(P.SyncFileExists(W(D.File("f")), true));
  EXPECT_TRUE(P.SyncFileExists(W(D.File("f")), false));
  EXPECT_FALSE(P.LeftFileExists(W(D.File("g"))));
  EXPECT_FALSE(P.RightFileExists(W(D.File("g"))));
}
