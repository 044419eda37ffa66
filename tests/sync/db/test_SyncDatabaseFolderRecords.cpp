// The check of a listed folder against its stored records during the scan:
// which entries' records are current, and whether every record is listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "DateUtils.h"
#include "SyncDatabaseFast.h"
#include "SyncDatabaseForget.h"
#include "SyncFileStuff.h"
#include "TestLabels.h"
#include "TestSupport.h"

namespace {

constexpr TFileTime T0 = 132000000000000000LL;

// A file of a folder "d" listed alike on both sides.
PFileListEntry ListedFile(const UnicodeString& Name, int64_t Size) {
  PFileListEntry E = NewFileListEntry();
  E->SetNameW(Name);
  E->SetSubpath(u"d", u"d");
  E->SetExistsLeft(true);
  E->SetExistsRight(true);
  E->SetHasLeftData(true);
  E->SetHasRightData(true);
  E->LeftTime = E->RightTime = T0 + Size;
  E->LeftSize = E->RightSize = Size;
  E->LeftAttributes = E->RightAttributes = 0x20;
  E->CopyMode = E->PlannedCopyMode = E->LastAction = cmNot;
  return E;
}

struct TLevel {
  TFileListEntryList Entries;
  ~TLevel() {
    for (PFileListEntry E : Entries)
      delete DisposeFileListEntry(E);
  }
};

} // namespace

QV_DATABASE_SUITE(CompareFolderRecords);

TEST(CompareFolderRecords, CurrentRecordsWhateverOrderTheyAreStoredIn) {
  // Names as a scan lists and sorts them; case variants are two files.
  const std::vector<UnicodeString> Names = {u"A.txt", u"B.txt", u"a.txt",      u"b 1.txt",
                                            u"c.txt", u"d.txt", u"\u00e9.txt", u"f.txt"};
  const struct {
    const char* Case;
    std::vector<size_t> StoredOrder; // indices into Names
    std::vector<UnicodeString> AlsoStored;
    size_t Changed; // an entry listed with another size than stored; npos: none
    bool AllListed;
  } Cases[] = {
      {"in the listed order", {0, 1, 2, 3, 4, 5, 6, 7}, {}, std::string::npos, true},
      {"reversed", {7, 6, 5, 4, 3, 2, 1, 0}, {}, std::string::npos, true},
      {"shuffled, one changed", {3, 0, 7, 5, 1, 6, 2, 4}, {}, 4, true},
      {"a record no entry lists", {0, 1, 2, 3, 4, 5, 6, 7}, {u"c2.txt"}, 1, false},
      {"some not stored", {1, 5, 6}, {u"0.txt", u"zz.txt"}, std::string::npos, false},
  };
  for (const auto& C : Cases) {
    TempDir D;
    tFastSyncDatabase Db;
    ASSERT_TRUE(Db.OpenDatabase(FromNative(D.File("f.syncfdbcs")), false, true, true, true));
    Db.LeftVolIdx = 1;
    Db.RightVolIdx = 2;
    TLevel Level;
    for (size_t I = 0; I < Names.size(); ++I)
      Level.Entries.push_back(ListedFile(Names[I], int64_t(10 + I)));
    for (size_t I : C.StoredOrder)
      ASSERT_GT(Db.AddRecord(*Level.Entries[I], false, false, rtMain, false, true), 0) << C.Case;
    for (const UnicodeString& N : C.AlsoStored) {
      TLevel Other;
      Other.Entries.push_back(ListedFile(N, 99));
      ASSERT_GT(Db.AddRecord(*Other.Entries[0], false, false, rtMain, false, true), 0) << C.Case;
    }
    if (C.Changed != std::string::npos) Level.Entries[C.Changed]->RightSize += 1;

    EXPECT_EQ(C.AllListed, CompareFolderRecords(Db, Level.Entries)) << C.Case;
    for (size_t I = 0; I < Names.size(); ++I) {
      const bool Stored =
          std::find(C.StoredOrder.begin(), C.StoredOrder.end(), I) != C.StoredOrder.end();
      EXPECT_EQ(Stored && I != C.Changed, (Level.Entries[I]->ItemFlags & ifRecordCurrent) != 0)
          << C.Case << ": " << UTF8Encode(Names[I]);
    }
    ASSERT_TRUE(Db.CloseDatabase(false, false, Now()));
  }
}
