// The empty database tests copy instead of making one: a verbatim copy of
// what the program's creation made, which holds what a creation at the
// test's own path makes, and is never put over a file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../NewDatabaseCopy.h"
#include "FbClient.h"
#include "TestLabels.h"
#include "TestSupport.h"

QV_DATABASE_SUITE(NewDatabaseCopy);

namespace {

std::vector<uint8_t> Bytes(const std::string& Path) {
  std::ifstream F(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(F), std::istreambuf_iterator<char>()};
}

// What a database holds, as the engine reads it: its settings, every column,
// index and generator, and the rows of the program's tables. Two creations
// differ in bytes (the creation time, the pages' write counts, and at times
// where a system record landed), never in this.
std::vector<std::string> Contents(tSQLSyncDatabase& Db) {
  static const char* const Queries[] = {
      "SELECT MON$PAGE_SIZE||' '||MON$ODS_MAJOR||'.'||MON$ODS_MINOR||' '||MON$SQL_DIALECT||' '||"
      "MON$FORCED_WRITES||' '||MON$SWEEP_INTERVAL||' '||MON$READ_ONLY||' '||"
      "COALESCE(TRIM(D.RDB$CHARACTER_SET_NAME),'-') AS V FROM MON$DATABASE, RDB$DATABASE D",
      "SELECT TRIM(RF.RDB$RELATION_NAME)||'.'||TRIM(RF.RDB$FIELD_NAME)||' "
      "'||RF.RDB$FIELD_POSITION||"
      "' '||F.RDB$FIELD_TYPE||' '||F.RDB$FIELD_LENGTH||' '||COALESCE(F.RDB$CHARACTER_LENGTH,-1)||"
      "' '||COALESCE(F.RDB$FIELD_SUB_TYPE,-1)||' '||COALESCE(F.RDB$CHARACTER_SET_ID,-1)||' '||"
      "COALESCE(RF.RDB$COLLATION_ID,F.RDB$COLLATION_ID,-1)||' '||COALESCE(RF.RDB$NULL_FLAG,0) AS V "
      "FROM RDB$RELATION_FIELDS RF JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME=RF.RDB$FIELD_SOURCE "
      "WHERE COALESCE(RF.RDB$SYSTEM_FLAG,0)=0 ORDER BY 1",
      "SELECT TRIM(I.RDB$RELATION_NAME)||' '||TRIM(I.RDB$INDEX_NAME)||' '||"
      "COALESCE(I.RDB$UNIQUE_FLAG,0)||' '||COALESCE(I.RDB$INDEX_TYPE,0)||' '||"
      "TRIM(S.RDB$FIELD_NAME)||' '||S.RDB$FIELD_POSITION AS V FROM RDB$INDICES I JOIN "
      "RDB$INDEX_SEGMENTS S ON S.RDB$INDEX_NAME=I.RDB$INDEX_NAME WHERE "
      "COALESCE(I.RDB$SYSTEM_FLAG,0)=0 ORDER BY 1",
      "SELECT TRIM(RDB$GENERATOR_NAME)||' '||GEN_ID_VALUE AS V FROM (SELECT RDB$GENERATOR_NAME, "
      "RDB$INITIAL_VALUE AS GEN_ID_VALUE FROM RDB$GENERATORS WHERE COALESCE(RDB$SYSTEM_FLAG,0)=0) "
      "ORDER BY 1",
      "SELECT 'E '||GEN_ID(GEN_ENTRY_ID,0)||' F '||GEN_ID(GEN_FASTFOLDER_ID,0) AS V FROM "
      "RDB$DATABASE",
      "SELECT VERSIONNUMBER||' '||COALESCE(USEFOREIGNKEYS,-1) AS V FROM DBVERSION ORDER BY 1",
      "SELECT COUNT(*)||' config, '||(SELECT COUNT(*) FROM FASTFOLDERS)||' folders, '||"
      "(SELECT COUNT(*) FROM MDFIVES)||' checksums' AS V FROM CONFIG",
  };
  std::vector<std::string> R;
  for (const char* Sql : Queries) {
    fbdb::TFbStatement S(*Db.dmSQLDatabase->IB_Connection, Sql);
    S.Open();
    while (S.Fetch())
      R.push_back(S.AsText("V"));
  }
  return R;
}

std::vector<std::string> ContentsOf(const std::string& Path, bool CaseSensitive) {
  TSQLOnlyDatabase Db;
  if (!Db.OpenDatabase(FromNative(Path), false, false, true, CaseSensitive)) return {"no open"};
  return Contents(Db);
}

} // namespace

TEST(NewDatabaseCopy, HoldsWhatACreationAtThatPathMakes) {
  for (bool CaseSensitive : {false, true}) {
    SCOPED_TRACE(CaseSensitive);
    TempDir D;
    const std::string Ext = CaseSensitive ? ".syncfdbcs" : ".syncfdb";
    const std::string Made = D.File("made" + Ext), Copy = D.File("sub/copy" + Ext);
    {
      TSQLOnlyDatabase Db;
      ASSERT_TRUE(Db.OpenDatabase(FromNative(Made), false, true, true, CaseSensitive));
    }
    ASSERT_TRUE(PlaceNewDatabase(Copy, CaseSensitive));
    EXPECT_TRUE(Bytes(Copy) == Bytes(NewDatabaseOriginal(CaseSensitive))) << "not a verbatim copy";
    struct stat St {};
    ASSERT_EQ(stat(Copy.c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 0777, 0600u);
    const std::vector<std::string> Want = ContentsOf(Made, CaseSensitive);
    ASSERT_GT(Want.size(), 20u);
    EXPECT_EQ(ContentsOf(Copy, CaseSensitive), Want);
  }
}

TEST(NewDatabaseCopy, NeverReplacesAFileOrALink) {
  TempDir D;
  const std::string File = D.File("kept.syncfdb"), Link = D.File("link.syncfdb");
  ASSERT_TRUE(WriteFileText(File, "history"));
  ASSERT_EQ(symlink(D.File("nowhere").c_str(), Link.c_str()), 0);
  EXPECT_FALSE(PlaceNewDatabase(File, false));
  EXPECT_FALSE(PlaceNewDatabase(Link, false));
  EXPECT_EQ(ReadFileText(File), "history");
  EXPECT_FALSE(std::filesystem::exists(D.File("nowhere")));
}
