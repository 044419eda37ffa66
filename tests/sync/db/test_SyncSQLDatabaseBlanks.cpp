// Folder paths that differ only in trailing blanks ("\a" and "\a ") are two
// folders on Linux, while the engine compares PATHNAME padded with blanks and
// keeps it unique under that comparison. Neither folder may be answered with
// the other's row, nor may a write of one land on the other's row.
#include <gtest/gtest.h>

#include "DateUtils.h"
#include "FbClient.h"
#include "SyncDatabaseFast.h"
#include "../SyncSQLDatabaseTestSupport.h"
#include "TestSupport.h"
#include "TestLabels.h"

using fbdb::TFbStatement;

namespace {

const TVolCountArray NoBlankCounts{};

struct TBlankCase {
  const char* Name;
  bool CaseSensitive;
  UnicodeString First, Second;
};

// Stored rows as (path bytes, stream), in the engine's order.
std::vector<std::pair<std::string, std::string>> BlankRows(tSQLSyncDatabase& Db) {
  TFbStatement S(*Db.dmSQLDatabase->IB_Connection,
                 "SELECT PATHNAME, DATASTRING FROM FASTFOLDERS WHERE ID<>1 ORDER BY ID");
  S.Open();
  std::vector<std::pair<std::string, std::string>> R;
  while (S.Fetch())
    R.emplace_back(S.AsText("PATHNAME"), S.AsText("DATASTRING"));
  return R;
}

bool HasPart(const UnicodeString& Text, const UnicodeString& Part) {
  return Text.find(Part) != UnicodeString::npos;
}

tDatabaseRec BlankRecOfSize(int64_t Size) {
  tDatabaseRec R;
  R.VolData[1].FileSize = Size;
  R.VolData[1].Flags = dbfExists | dbfHasData;
  R.VolData[1].FileTime = 133000000000000000LL + Size;
  return R;
}

int64_t BlankSizeOf(tFastSyncDatabase& Db, UnicodeString Path) {
  int64_t H = Db.FindRecord(Path, true, false, true, false);
  if (H <= 0) return -1;
  tDatabaseRec R;
  bool Ok = Db.ReadRecord(H, R);
  Db.UnlockListUsage(H, u"test");
  return Ok ? R.VolData[1].FileSize : -2;
}

} // namespace

QV_DATABASE_SUITE(SyncSQLDatabaseBlanks);

TEST(SyncSQLDatabaseBlanks, FoldersDifferingInTrailingBlanksNeverShareARow) {
  const TBlankCase Cases[] = {
      {"sensitive, blank second", true, u"\\a", u"\\a "},
      {"sensitive, blank first", true, u"\\a ", u"\\a"},
      {"sensitive, two and one blank", true, u"\\a  ", u"\\a "},
      {"blind, blank second", false, u"\\a", u"\\a "},
      {"blind, other case and blank", false, u"\\a", u"\\A "},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TempDir D;
    TSQLOnlyDatabase Db;
    ASSERT_TRUE(
        Db.OpenDatabase(FromNative(D.File("b.syncfdb")), false, true, true, C.CaseSensitive));
    int64_t Root = 0, First = 0;
    ASSERT_TRUE(Db.WriteFolderStream(u"", "root", Root, false, 0, 0, 0, 0, NoBlankCounts));
    ASSERT_TRUE(Db.WriteFolderStream(C.First, "first", First, false, 0, 0, 0, 0, NoBlankCounts));

    // The second folder has no row of its own: the first's is not its.
    UnicodeString P = C.Second;
    std::string S = "untouched";
    int64_t Id = -1;
    EXPECT_FALSE(Db.ReadFolderStream(P, &S, Id));
    EXPECT_EQ(S, "untouched");
    EXPECT_EQ(Db.GetFolderID(C.Second), 0);

    // Its write is refused with both paths named, as an insert and as an
    // update of a row that is gone.
    for (bool Exists : {false, true}) {
      int64_t Second = Exists ? 900 : 0;
      try {
        Db.WriteFolderStream(C.Second, "second", Second, Exists, 0, 0, 0, 0, NoBlankCounts);
        ADD_FAILURE() << "the write of the second folder was not refused";
      } catch (const ESyncDatabaseException& E) {
        EXPECT_TRUE(HasPart(E.Message(), u"\"" + C.First + u"\"")) << E.what();
        EXPECT_TRUE(HasPart(E.Message(), u"\"" + C.Second + u"\"")) << E.what();
      }
    }
    EXPECT_THROW(Db.MarkFolderReadability(C.Second, u"test", 1, false), ESyncDatabaseException);
    EXPECT_EQ(Db.RenameFastFolder(C.Second, u"\\elsewhere"), ffrrNotExist);

    // The first folder's row is as it was written.
    P = C.First;
    Id = -1;
    ASSERT_TRUE(Db.ReadFolderStream(P, &S, Id));
    EXPECT_EQ(S, "first");
    EXPECT_EQ(Id, First);
    EXPECT_EQ(P, C.First);
    EXPECT_EQ(BlankRows(Db),
              (std::vector<std::pair<std::string, std::string>>{{UTF8Encode(C.First), "first"}}));

    // Deleting the second folder's tree leaves the first folder's row.
    int64_t Child = 0;
    ASSERT_TRUE(
        Db.WriteFolderStream(C.Second + u"\\c", "child", Child, false, 0, 0, 0, 0, NoBlankCounts));
    Db.DeleteFastFoldersSubTreeByPath(C.Second);
    EXPECT_EQ(Db.GetFolderID(C.First), First);
    EXPECT_EQ(Db.GetFolderID(C.Second + u"\\c"), 0);
  }
}

// Through the cached folder contents: the folder that cannot be stored is
// reported at the close, and every other folder's records are stored.
TEST(SyncSQLDatabaseBlanks, TheFolderRefusedAtTheCloseCostsTheOthersNothing) {
  TempDir D;
  const UnicodeString File = FromNative(D.File("fast.syncfdb"));
  {
    tFastSyncDatabase Db;
    ASSERT_TRUE(Db.OpenDatabase(File, false, true, true, true));
    const std::pair<const char16_t*, int64_t> Records[] = {
        {u"\\x\\a.txt", 1}, {u"\\x \\b.txt", 2}, {u"\\y\\c.txt", 3}, {u"\\z.txt", 4}};
    for (const auto& [Path, Size] : Records) {
      tDatabaseRec R = BlankRecOfSize(Size);
      ASSERT_GT(Db.AddRecord(Path, R, true, false, true), 0);
    }
    EXPECT_THROW(Db.CloseDatabase(false, false, Now()), ESyncDatabaseException);
    EXPECT_FALSE(Db.Open);
  }
  tFastSyncDatabase Db;
  ASSERT_TRUE(Db.OpenDatabase(File, false, true, true, true));
  EXPECT_EQ(BlankSizeOf(Db, u"\\x\\a.txt"), 1);
  EXPECT_EQ(BlankSizeOf(Db, u"\\y\\c.txt"), 3);
  EXPECT_EQ(BlankSizeOf(Db, u"\\z.txt"), 4);
  EXPECT_EQ(BlankSizeOf(Db, u"\\x \\b.txt"), -1);
  EXPECT_EQ(BlankSizeOf(Db, u"\\x\\b.txt"), -1) << "no record of the other folder";
}
