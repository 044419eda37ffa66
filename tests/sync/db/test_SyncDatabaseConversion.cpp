// Databases of the old table layout (file states in ENTRIES, alternate names
// in ALTERNATES), built here by SQL at versions 0100 and 0106, are upgraded
// to 0759 and converted into folder rows.
#include <algorithm>
#include <filesystem>
#include <set>

#include "../SyncSQLTestQueries.h"
#include "DateUtils.h"
#include "FbClient.h"
#include "SyncDatabaseFast.h"
#include "SyncFileStuff.h"
#include "TestSupport.h"

using fbdb::TFbStatement;
using fbdb::TFbValue;

namespace {

// Gives one column definition for each of the five slots: PerSlot("FLAGS", "INTEGER") yields
// FLAGS1 INTEGER to FLAGS5 INTEGER. Every line ends in a comma, so the caller must put another
// column or a constraint after it.
std::string PerSlot(const std::string& Head, const std::string& Type) {
  std::string R;
  for (int N = 1; N <= 5; ++N)
    R += "  " + Head + std::to_string(N) + " " + Type + ",\n";
  return R;
}

// The tables as a database of version 0100 had them: what the upgrade
// scripts from 0101 on change, and nothing they add.
std::string Layout0100() {
  // The DBVERSION table is committed before its row is inserted, as Firebird does not let a
  // statement use a table whose creation is still uncommitted. FK_ENTRIES points back into
  // ENTRIES, so a parent row has to be inserted before its children. Nothing here advances
  // GEN_ENTRY_ID, although the tests write explicit IDs.
  return "CREATE TABLE DBVERSION (VERSIONNUMBER INTEGER);\n"
         "commit work;\n"
         "INSERT INTO DBVERSION (VERSIONNUMBER) VALUES (100);\n"
         "CREATE GENERATOR GEN_ENTRY_ID;\n"
         "CREATE TABLE ENTRIES (\n"
         "  ID INTEGER NOT NULL,\n"
         "  PATHNAME VARCHAR(700) CHARACTER SET UTF8,\n"
         "  PARENTID INTEGER,\n"
         "  UPDATED TIMESTAMP,\n" +
         PerSlot("LASTACTIONS", "SMALLINT") + PerSlot("LASTACTIONTIMES", "TIMESTAMP") +
         PerSlot("FILETIMES", "BIGINT") + PerSlot("FILESIZES", "BIGINT") +
         PerSlot("FLAGS", "INTEGER") +
         "  CONSTRAINT PK_ENTRIES PRIMARY KEY (ID),\n"
         "  CONSTRAINT FK_ENTRIES FOREIGN KEY (PARENTID) REFERENCES ENTRIES (ID)\n"
         ");\n"
         "CREATE TABLE ALTERNATES (\n"
         "  ID INTEGER NOT NULL,\n"
         "  VOLIDX INTEGER NOT NULL,\n"
         "  ALTNUM INTEGER NOT NULL,\n"
         "  PATHNAME VARCHAR(700) CHARACTER SET UTF8,\n"
         "  CONSTRAINT PK_ALTERNATES PRIMARY KEY (ID, VOLIDX, ALTNUM)\n"
         ");\n"
         "CREATE TABLE MDFIVES (\n"
         "  ID INTEGER NOT NULL,\n"
         "  VOLIDX INTEGER NOT NULL,\n"
         "  SEQUENCENUMBER BIGINT NOT NULL,\n"
         "  KIND INTEGER NOT NULL,\n"
         "  SLICESIZE INTEGER NOT NULL,\n"
         "  UPDATED TIMESTAMP NOT NULL,\n"
         "  DATA BLOB SUB_TYPE 0 SEGMENT SIZE 1000,\n"
         "  CONSTRAINT PK_MDFIVES PRIMARY KEY (ID, VOLIDX),\n"
         "  CONSTRAINT FK_MDFIVES FOREIGN KEY (ID) REFERENCES ENTRIES (ID)\n"
         ");\n"
         "CREATE TABLE CONFIG (\n"
         "  ID INTEGER NOT NULL,\n"
         "  VERSION INTEGER,\n" +
         PerSlot("SYSIDS", "VARCHAR(100)") + PerSlot("VOLIDS", "BIGINT") +
         PerSlot("VOLLABELS", "VARCHAR(100)") + PerSlot("LASTUSED", "TIMESTAMP") +
         PerSlot("VOLFLAGS", "INTEGER") + PerSlot("VOLSIZES", "BIGINT") +
         "  CONSTRAINT PK_CONFIG PRIMARY KEY (ID)\n"
         ");\n"
         "commit work;\n";
}

// The same database after the scripts 0101 to 0106, written out.
std::string Layout0106() {
  std::string R = Layout0100();
  // Replaces the first match only, and throws when there is none, so that a later edit of
  // Layout0100 cannot silently drop one of the changes below. To insert text rather than replace
  // it, the searched text is repeated in With.
  auto Cut = [&](const std::string& What, const std::string& With) {
    size_t P = R.find(What);
    if (P == std::string::npos) throw std::runtime_error("fixture: " + What);
    R.replace(P, What.size(), With);
  };
  // The recorded number has to move together with the tables, or the database would claim a layout
  // it does not have.
  Cut("VALUES (100)", "VALUES (106)");
  std::string Slots =
      PerSlot("SPLITZIPPARTS", "SMALLINT") + PerSlot("ORIGNAME", "VARCHAR(600) CHARACTER SET UTF8");
  for (int N = 1; N <= 5; ++N) {
    std::string X = std::to_string(N);
    Slots += "  CPKIND" + X + " SMALLINT, SEQID" + X + " INTEGER, SEQNUM" + X +
             " SMALLINT, DEPENDSON" + X + " SMALLINT,\n";
  }
  // Slots already ends in a comma and a line break, so the constraint can follow it directly.
  Cut("  CONSTRAINT PK_ENTRIES", Slots + "  CONSTRAINT PK_ENTRIES");
  Cut("  CONSTRAINT PK_ALTERNATES PRIMARY KEY (ID, VOLIDX, ALTNUM)\n",
      "  KIND INTEGER NOT NULL,\n"
      "  DEPENDSONSEQUENCENUMBER BIGINT,\n"
      "  SEQID INTEGER,\n"
      "  SEQNUM INTEGER,\n"
      "  DEPENDSONPATHNAME VARCHAR(700) CHARACTER SET UTF8,\n"
      "  CONSTRAINT PK_ALTERNATES PRIMARY KEY (ID, VOLIDX, ALTNUM),\n"
      "  CONSTRAINT UK_ALTERNATES UNIQUE (ID, VOLIDX, PATHNAME)\n");
  // The leading blanks and NOT NULL keep this from matching the DEPENDSONSEQUENCENUMBER column
  // that the step before put into ALTERNATES.
  Cut("  SEQUENCENUMBER BIGINT NOT NULL,\n", "");
  // The key now includes KIND, so one file and volume can have several checksum rows. The foreign
  // key now leads to ALTERNATES instead of ENTRIES: a checksum row needs its alternate name to be
  // inserted first.
  Cut("  CONSTRAINT PK_MDFIVES PRIMARY KEY (ID, VOLIDX),\n"
      "  CONSTRAINT FK_MDFIVES FOREIGN KEY (ID) REFERENCES ENTRIES (ID)\n",
      "  ALTNUM INTEGER NOT NULL,\n"
      "  DEPENDSONSEQUENCENUMBER BIGINT,\n"
      "  SEQID INTEGER NOT NULL,\n"
      "  SEQNUM INTEGER NOT NULL,\n"
      "  FLAGS INTEGER,\n"
      "  CONSTRAINT PK_MDFIVES UNIQUE (ID, VOLIDX, KIND),\n"
      "  CONSTRAINT FK_MDFIVES FOREIGN KEY (ID, VOLIDX, ALTNUM) REFERENCES ALTERNATES (ID, "
      "VOLIDX, ALTNUM) ON UPDATE CASCADE ON DELETE CASCADE\n");
  Cut("  CONSTRAINT PK_CONFIG", PerSlot("PATHS", "VARCHAR(700)") + "  CONSTRAINT PK_CONFIG");
  return R;
}

// One row for AddEntries. The members ending in 1 fill slot 1; OrigName2 fills slot 2 and is used
// only when the table has the later slot columns. A ParentID of 0 is stored as NULL.
struct TOldEntry {
  int64_t ID;
  std::string Path; // empty: NULL
  int64_t ParentID;
  int64_t Size1, Time1;
  uint32_t Flags1;
  std::string OrigName2;
};

// Creates the file, runs the layout script and returns the open attachment. The callers add their
// rows through it and detach before the same file is given to OpenDatabase.
std::unique_ptr<fbdb::TFbAttachment> MakeOld(const std::string& File, const std::string& Layout) {
  auto A = fbdb::TFbAttachment::Create(File, fbdb::TFbConnectParams{}, 16384, 3);
  A->ExecuteScript(Layout);
  return A;
}

// Inserts all rows with one statement and commits once at the end. Rows must list parents before
// children because of FK_ENTRIES. WithSlotColumns must be false for Layout0100, which has no
// ORIGNAME, SEQID, CPKIND or SPLITZIPPARTS columns. The two conditional parts, column names and
// values, have to stay in the same order. Slots 1, 2 and 3 get different data, so a conversion
// that mixed up slots would be noticed.
void AddEntries(fbdb::TFbAttachment& A, const std::vector<TOldEntry>& Rows, bool WithSlotColumns) {
  std::string Sql =
      "INSERT INTO ENTRIES (ID, PATHNAME, PARENTID, UPDATED, FILESIZES1, FILETIMES1, "
      "FLAGS1, LASTACTIONS1, LASTACTIONTIMES1, FILESIZES3" +
      std::string(WithSlotColumns ? ", ORIGNAME2, SEQID2, CPKIND2, SPLITZIPPARTS2" : "") +
      ") VALUES (:ID, :P, :PARENT, CURRENT_TIMESTAMP, :S, :T, :F, 3, "
      "'2020-05-06 07:08:09', :S3" +
      std::string(WithSlotColumns ? ", :O, 77, 2, 4" : "") + ")";
  TFbStatement S(A, Sql);
  for (const TOldEntry& E : Rows) {
    S.Set("ID", TFbValue::Int(E.ID));
    S.Set("P", E.Path.empty() ? TFbValue::Null() : TFbValue::Text(E.Path));
    // A stored 0 would break the foreign key, since no entry has the ID 0.
    S.Set("PARENT", E.ParentID ? TFbValue::Int(E.ParentID) : TFbValue::Null());
    S.Set("S", TFbValue::Int(E.Size1));
    S.Set("T", TFbValue::Int(E.Time1));
    S.Set("F", TFbValue::Int(E.Flags1));
    // Derived from slot 1 but never equal to it: a Size1 of 111 gives 114 in slot 3.
    S.Set("S3", TFbValue::Int(E.Size1 + 3));
    // The parameter :O exists only in the longer statement.
    if (WithSlotColumns) S.Set("O", TFbValue::Text(E.OrigName2));
    S.Execute();
  }
  A.Commit();
}

// Collects the column N of a query, so every query passed in must name its result N. The set makes
// comparisons independent of row order.
std::set<std::string> Names(tSQLSyncDatabase& Db, const std::string& Sql) {
  TFbStatement S(*Db.dmSQLDatabase->IB_Connection, Sql);
  S.Open();
  std::set<std::string> R;
  while (S.Fetch()) {
    std::string V = S.AsText("N");
    // Firebird's system tables can return names padded with blanks to a fixed width.
    while (!V.empty() && V.back() == ' ')
      V.pop_back();
    R.insert(V);
  }
  return R;
}

std::set<std::string> Columns(tSQLSyncDatabase& Db, const std::string& Table) {
  return Names(Db, "SELECT RDB$FIELD_NAME AS N FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME='" +
                       Table + "'");
}

// Each constraint becomes "name:type", such as "PK_MDFIVES:UNIQUE". The trimming is done in SQL
// because padding would otherwise end up in the middle of the text, where Names does not remove
// it. NOT NULL constraints are left out: Firebird numbers their names itself, so they can differ
// between two databases with equal tables.
std::set<std::string> Constraints(tSQLSyncDatabase& Db, const std::string& Table) {
  return Names(Db, "SELECT TRIM(RDB$CONSTRAINT_NAME) || ':' || TRIM(RDB$CONSTRAINT_TYPE) AS N "
                   "FROM RDB$RELATION_CONSTRAINTS WHERE RDB$RELATION_NAME='" +
                       Table + "' AND RDB$CONSTRAINT_TYPE <> 'NOT NULL'");
}

// The record of a path, read through the fast layer.
bool Lookup(tFastSyncDatabase& Db, const std::string& Path, tDatabaseRec& Rec) {
  UnicodeString P = UTF8Decode(Path);
  int64_t H = Db.FindRecord(P, true, false, true, false);
  // A handle of 0 or below means not found, and ReadRecord is then skipped. The record is read
  // before the list is unlocked, and the unlock runs for a failed search too.
  bool Found = H > 0 && Db.ReadRecord(H, Rec);
  Db.UnlockListUsage(H, u"test");
  return Found;
}

// Checks the upgraded schema against the one a new database gets.
void ExpectSchemaOfANewDatabase(tFastSyncDatabase& Db, bool CaseSensitive) {
  // The directory is declared before the database, so it is destroyed after it. A failing ASSERT
  // below ends only this helper; the calling test goes on.
  TempDir Fresh;
  tFastSyncDatabase New;
  ASSERT_TRUE(
      New.OpenDatabase(FromNative(Fresh.File("new.syncfdb")), false, false, true, CaseSensitive));
  // System flag 0 selects the user's own relations. Comparing whole sets finds a table that is
  // missing as well as an old one left behind that a new database does not have.
  const std::string Tables =
      "SELECT RDB$RELATION_NAME AS N FROM RDB$RELATIONS WHERE RDB$SYSTEM_FLAG=0";
  EXPECT_EQ(Names(Db, Tables), Names(New, Tables));
  for (const char* T : {"FASTFOLDERS", "MDFIVES", "DBVERSION"}) {
    EXPECT_EQ(Columns(Db, T), Columns(New, T)) << T;
    EXPECT_EQ(Constraints(Db, T), Constraints(New, T)) << T;
  }
  // Checked in one direction only: an upgraded CONFIG may keep columns that a new one lacks, but
  // must have all the new ones.
  std::set<std::string> Config = Columns(Db, "CONFIG");
  for (const std::string& C : Columns(New, "CONFIG"))
    EXPECT_TRUE(Config.count(C)) << C;
  // Counts characters, not bytes. The expected width depends on the case mode, which is why both
  // databases are opened with the same CaseSensitive value.
  const std::string PathWidth =
      "SELECT F.RDB$CHARACTER_LENGTH AS V FROM RDB$RELATION_FIELDS RF JOIN RDB$FIELDS F ON "
      "F.RDB$FIELD_NAME=RF.RDB$FIELD_SOURCE WHERE RF.RDB$RELATION_NAME='FASTFOLDERS' AND "
      "RF.RDB$FIELD_NAME='PATHNAME'";
  EXPECT_EQ(Scalar(Db, PathWidth), CaseSensitive ? 1021 : 680);
  // Two values in one number: version 759 times 10, plus USEFOREIGNKEYS of 1, makes 7591.
  EXPECT_EQ(Scalar(Db, "SELECT VERSIONNUMBER*10+USEFOREIGNKEYS AS V FROM DBVERSION"), 7591);
  New.CloseDatabase(false, false, Now());
}

} // namespace

TEST(SyncDatabaseFast, Version0100DatabaseIsUpgradedAndConverted) {
  // Runs once per case mode, each with its own directory and file extension.
  for (bool CaseSensitive : {false, true}) {
    SCOPED_TRACE(CaseSensitive);
    TempDir D;
    std::string File = D.File(CaseSensitive ? "v100.syncfdbcs" : "v100.syncfdb");
    {
      // The inner block ends the raw attachment before the converter opens the file.
      auto A = MakeOld(File, Layout0100());
      AddEntries(*A,
                 {{4, "\\", 0, 0, 0, 4 | 1, ""}, // the root's own row
                  {5, "\\docs", 0, 0, 0, 4 | 1, ""},
                  {6, "\\docs\\a.txt", 5, 111, 132000000000000001, 1, ""},
                  {7, "\\top.txt", 0, 222, 132000000000000002, 1, ""}},
                 false);
      // The checksum row refers to entry 6, so it can only be added after AddEntries.
      A->ExecuteScript(
          "INSERT INTO CONFIG (ID, VERSION, SYSIDS1) VALUES (1, 1, 'host');\n"
          "INSERT INTO ALTERNATES (ID, VOLIDX, ALTNUM, PATHNAME) VALUES (6, 1, 0, 'a.txt');\n"
          "INSERT INTO MDFIVES (ID, VOLIDX, SEQUENCENUMBER, KIND, SLICESIZE, UPDATED, DATA) "
          "VALUES (6, 1, 21474836485, 0, 512, CURRENT_TIMESTAMP, 'sums');\n"
          "commit work;");
      A->Detach();
    }
    tFastSyncDatabase Db;
    ASSERT_TRUE(Db.OpenDatabase(FromNative(File), false, false, true, CaseSensitive));
    ExpectSchemaOfANewDatabase(Db, CaseSensitive);
    tDatabaseRec Rec;
    ASSERT_TRUE(Lookup(Db, "\\docs\\a.txt", Rec));
    EXPECT_EQ(Rec.FileID, 6);
    // The unary plus makes a value of the field, so that EXPECT_EQ does not bind a reference to
    // the field itself.
    EXPECT_EQ(+Rec.VolData[1].FileSize, 111);
    EXPECT_EQ(+Rec.VolData[1].FileTime, 132000000000000001);
    EXPECT_EQ(+Rec.VolData[1].LastAction, 3);
    EXPECT_EQ(FormatDateTime(u"yyyy-mm-dd hh:nn:ss", +Rec.VolData[1].LastActionTime),
              u"2020-05-06 07:08:09");
    // Slot 3 holds Size1 + 3, here 111 + 3.
    EXPECT_EQ(+Rec.VolData[3].FileSize, 114);
    EXPECT_EQ(+Rec.VolData[2].SplitZipParts, 0u) << "a column the old table lacked reads as 0";
    // The 64-bit sequence number is split into its halves (5 * 2^32 + 5).
    EXPECT_EQ(Scalar(Db, "SELECT COUNT(*) AS V FROM MDFIVES WHERE ID=6 AND SEQID=5 AND SEQNUM=5 "
                         "AND FILENAME='a.txt'"),
              1);
    ASSERT_TRUE(Lookup(Db, "\\top.txt", Rec));
    EXPECT_EQ(+Rec.VolData[1].FileSize, 222);
    ASSERT_TRUE(Lookup(Db, "\\docs", Rec));
    EXPECT_TRUE(Rec.VolData[1].Flags & 4);
    tDBConfigRec Config;
    ASSERT_TRUE(Db.ReadConfig(Config));
    EXPECT_EQ(Config.SysIDs[1], "host");
    // GEN_ID with a step of 0 reads the generator without advancing it. It must stand at the
    // highest folder ID, or the next folder created would get an ID already in use.
    EXPECT_EQ(Scalar(Db, "SELECT GEN_ID(GEN_FASTFOLDER_ID, 0) AS V FROM RDB$DATABASE"),
              Scalar(Db, "SELECT MAX(ID) AS V FROM FASTFOLDERS"));
    Db.CloseDatabase(false, false, Now());
  }
}

TEST(SyncDatabaseFast, Version0106DatabaseKeepsAlternatesChecksumsAndEntryOne) {
  TempDir D;
  std::string File = D.File("v106.syncfdb");
  {
    auto A = MakeOld(File, Layout0106());
    // Entry 1 is a file: its ID is the root folder's in the new layout.
    AddEntries(*A,
               {{1, "\\one.bin", 0, 10, 132000000000000010, 1 | 0x1000, "ONE.BIN"},
                {2, "\\sub", 0, 0, 0, 4 | 1, ""},
                {3, "\\sub\\two.bin", 2, 20, 132000000000000020, 1, "Two.bin"},
                {9, "\\sub\\nine.bin", 2, 90, 132000000000000090, 1, "nine.bin"}},
               true);
    // Alternates come first, as each checksum row refers to one by ID, VOLIDX and ALTNUM. Entry 1
    // has two alternates but a checksum only for number 0, while entry 3 has one alternate with
    // two checksum rows of different KIND.
    A->ExecuteScript(
        "INSERT INTO ALTERNATES (ID, VOLIDX, ALTNUM, PATHNAME, KIND, SEQID, SEQNUM, "
        "DEPENDSONSEQUENCENUMBER) VALUES (1, 1, 0, 'one (1).bin', 3, 7, 8, 2);\n"
        "INSERT INTO ALTERNATES (ID, VOLIDX, ALTNUM, PATHNAME, KIND, SEQID, SEQNUM) VALUES "
        "(1, 1, 1, 'one (2).bin', 1, 9, 10);\n"
        "INSERT INTO ALTERNATES (ID, VOLIDX, ALTNUM, PATHNAME, KIND) VALUES (3, 2, 0, "
        "'two.bin', 0);\n"
        "INSERT INTO MDFIVES (ID, VOLIDX, KIND, SLICESIZE, UPDATED, DATA, ALTNUM, SEQID, "
        "SEQNUM) VALUES (1, 1, 3, 1024, CURRENT_TIMESTAMP, 'sums-of-one', 0, 7, 8);\n"
        "INSERT INTO MDFIVES (ID, VOLIDX, KIND, SLICESIZE, UPDATED, DATA, ALTNUM, SEQID, "
        "SEQNUM) VALUES (3, 2, 0, 1024, CURRENT_TIMESTAMP, 'sums-of-two', 0, 0, 0);\n"
        // A second snapshot kind of the same file and name: both are kept.
        "INSERT INTO MDFIVES (ID, VOLIDX, KIND, SLICESIZE, UPDATED, DATA, ALTNUM, SEQID, "
        "SEQNUM) VALUES (3, 2, 1, 1024, CURRENT_TIMESTAMP, 'daily-of-two', 0, 0, 0);\n"
        "commit work;");
    A->Detach();
  }
  tFastSyncDatabase Db;
  ASSERT_TRUE(Db.OpenDatabase(FromNative(File), false, false, true, false));
  ExpectSchemaOfANewDatabase(Db, false);

  tDatabaseRec One;
  ASSERT_TRUE(Lookup(Db, "\\one.bin", One));
  EXPECT_EQ(One.FileID, 10) << "entry 1 takes the next ID after the highest (9)";
  EXPECT_EQ(One.OrigNamesUTF8[2], "ONE.BIN");
  // The values 77, 2 and 4 are the constants AddEntries writes into slot 2 of every row.
  EXPECT_EQ(+One.VolData[2].SeqID, 77u);
  EXPECT_EQ(+One.VolData[2].CPKind, 2);
  EXPECT_EQ(+One.VolData[2].SplitZipParts, 4u);
  {
    UnicodeString P = u"\\one.bin";
    int64_t H = Db.FindRecord(P, true, false, true, false);
    ASSERT_GT(H, 0);
    std::vector<int64_t> SeqIDs, SeqNums, DepOns, Kinds;
    // The test owns the returned list and frees it through the unique_ptr; the four vectors are
    // filled by the same call.
    std::unique_ptr<TAlternateFileNames> Alt(
        Db.GetAlternates(One, H, 1, &SeqIDs, &SeqNums, &DepOns, &Kinds));
    Db.UnlockListUsage(H, u"test");
    ASSERT_TRUE(Alt);
    ASSERT_EQ(Alt->Count(), 2);
    // Names, sequence IDs and kinds are compared as separate sets, because the order of the
    // alternates is not part of what is tested.
    std::set<std::string> AltNames{UTF8Encode(Alt->GetNameByIndex(0)),
                                   UTF8Encode(Alt->GetNameByIndex(1))};
    EXPECT_EQ(AltNames, (std::set<std::string>{"one (1).bin", "one (2).bin"}));
    std::set<int64_t> Seq(SeqIDs.begin(), SeqIDs.end()), K(Kinds.begin(), Kinds.end());
    EXPECT_EQ(Seq, (std::set<int64_t>{7, 9}));
    EXPECT_EQ(K, (std::set<int64_t>{3, 1}));
  }
  // The checksum rows follow entry 1 to its new ID and name their folder.
  EXPECT_EQ(Scalar(Db, "SELECT COUNT(*) AS V FROM MDFIVES WHERE ID=1"), 0);
  // The expected FILENAME is that of alternate 0, which differs from the entry's own name one.bin,
  // so this shows where the converted name comes from. PARENTID 1 is the root folder.
  EXPECT_EQ(Scalar(Db, "SELECT COUNT(*) AS V FROM MDFIVES WHERE ID=10 AND PARENTID=1 AND "
                       "FILENAME='one (1).bin' AND SEQID=7 AND SEQNUM=8"),
            1);
  int32_t Sub = Db.GetFolderID(u"\\sub");
  ASSERT_GT(Sub, 1);
  // Both kinds, 0 and 1, of the same file and name are counted.
  EXPECT_EQ(Scalar(Db, "SELECT COUNT(*) AS V FROM MDFIVES WHERE ID=3 AND PARENTID=" +
                           std::to_string(Sub) + " AND FILENAME='two.bin'"),
            2);
  tDatabaseRec Two;
  ASSERT_TRUE(Lookup(Db, "\\sub\\two.bin", Two));
  // Only entry 1 is renumbered; the other files keep their IDs.
  EXPECT_EQ(Two.FileID, 3);
  EXPECT_EQ(Two.OrigNamesUTF8[2], "Two.bin");
  ASSERT_TRUE(Lookup(Db, "\\sub\\nine.bin", Two));
  EXPECT_EQ(+Two.VolData[1].FileSize, 90);
  // New IDs continue above the converted ones.
  EXPECT_GT(Db.GenerateNextFileID(), 10);
  Db.CloseDatabase(false, false, Now());
}

namespace {

// Fails while adding the record after the first batch: the conversion is
// interrupted with its first batch committed.
class TInterruptedConversion : public tFastSyncDatabase {
public:
  // Added counts the calls, and the call numbered FailAt throws before the base class sees the
  // record. With 1001, a full batch of 1000 has gone through by then. A test that wants another
  // moment sets FailAt before opening.
  int64_t Added = 0, FailAt = 1001;
  using tFastSyncDatabase::AddRecord;
  int64_t AddRecord(const UnicodeString& path, tDatabaseRec& rec, bool PathisHandled,
                    bool DoNotCheckExisting, bool UnlockImmediately) override {
    if (++Added == FailAt) throw EDBException("interrupted");
    return tFastSyncDatabase::AddRecord(path, rec, PathisHandled, DoNotCheckExisting,
                                        UnlockImmediately);
  }
};

// One folder with 2500 files (IDs 100 to 2599) in the old table.
std::string Batches2500(TempDir& D, const std::string& Name) {
  // The folder is inserted first, as the parent of all files. Counting names from 10000 keeps them
  // equally long, n10000 to n12499, so that order by name and order by ID agree. Size and time are
  // both I, and with the folder the table has 2501 rows.
  std::string File = D.File(Name);
  auto A = MakeOld(File, Layout0106());
  std::vector<TOldEntry> Rows;
  Rows.push_back({2, "\\f", 0, 0, 0, 4 | 1, ""});
  for (int I = 0; I < 2500; ++I)
    Rows.push_back({100 + I, "\\f\\n" + std::to_string(10000 + I), 2, I, I, 1, ""});
  AddEntries(*A, Rows, true);
  A->Detach();
  return File;
}

void ExpectThe2500Converted(tFastSyncDatabase& Db) {
  int32_t Entries = 0;
  Db.CountFastFolders(Entries);
  EXPECT_EQ(Entries, 2501);
  tDatabaseRec Rec;
  // The first and last file, and those around the first batch border: taken by ID, the folder and
  // the files 0 to 998 make up the first 1000 rows.
  for (int I : {0, 998, 999, 1000, 2499}) {
    ASSERT_TRUE(Lookup(Db, "\\f\\n" + std::to_string(10000 + I), Rec)) << I;
    EXPECT_EQ(Rec.FileID, 100 + I);
  }
}

} // namespace

TEST(SyncDatabaseFast, ConversionRunsInCommittedBatches) {
  TempDir D;
  std::string File = Batches2500(D, "batches.syncfdb");
  tFastSyncDatabase Db;
  ASSERT_TRUE(Db.OpenDatabase(FromNative(File), false, false, true, false));
  // The 2501 rows make three batches of 1000, 1000 and 501.
  EXPECT_EQ(Db.CommitCount, 3 + 2)
      << "one commit per batch of 1000, the conversion's last one and the one before the old "
         "tables are dropped";
  EXPECT_TRUE(Db.UnconvertedOldEntries.empty());
  ExpectThe2500Converted(Db);
  Db.CloseDatabase(false, false, Now());
}

TEST(SyncDatabaseFast, InterruptedConversionResumesWithItsCommittedBatches) {
  TempDir D;
  std::string File = Batches2500(D, "interrupted.syncfdb");
  {
    // The third argument is false here, and the EDBException thrown in AddRecord reaches the
    // caller as an ESyncDatabaseException. With true, as in the test after this one, OpenDatabase
    // succeeds with a new database instead.
    TInterruptedConversion Db;
    EXPECT_THROW(Db.OpenDatabase(FromNative(File), false, false, true, false),
                 ESyncDatabaseException);
  }
  {
    // Looks at the file through a plain attachment, since opening it as a sync database would
    // resume the conversion.
    auto A = fbdb::TFbAttachment::Attach(File, fbdb::TFbConnectParams{});
    TFbStatement S(*A, "SELECT VERSIONNUMBER*10000+(SELECT COUNT(*) FROM ENTRIES) AS V FROM "
                       "DBVERSION");
    S.Open();
    ASSERT_TRUE(S.Fetch());
    // 719 * 10000 + 1501: of the 2501 old rows, 1000 are gone. The two parts stay separable as
    // long as ENTRIES has fewer than 10000 rows.
    EXPECT_EQ(S.AsInt("V"), 7191501) << "0719, the first batch converted and gone from ENTRIES";
  }
  tFastSyncDatabase Db;
  ASSERT_TRUE(Db.OpenDatabase(FromNative(File), false, false, true, false));
  EXPECT_EQ(Scalar(Db, "SELECT VERSIONNUMBER AS V FROM DBVERSION"), 759);
  ExpectThe2500Converted(Db);
  // The highest old ID is 100 + 2499 = 2599. Files converted before the interruption and after it
  // must both be below the next ID.
  EXPECT_EQ(Db.GenerateNextFileID(), 2600) << "above every converted file";
  EXPECT_EQ(Scalar(Db, "SELECT GEN_ID(GEN_FASTFOLDER_ID, 0) AS V FROM RDB$DATABASE"),
            Scalar(Db, "SELECT MAX(ID) AS V FROM FASTFOLDERS"));
  Db.CloseDatabase(false, false, Now());
}

TEST(SyncDatabaseFast, FailedConversionLeavesNothingOfItInTheNewDatabase) {
  TempDir D;
  std::string File = Batches2500(D, "interrupted.syncfdb");
  TInterruptedConversion Db;
  Db.FailAt = 1500; // the cache holds part of the second batch
  ASSERT_TRUE(Db.OpenDatabase(FromNative(File), false, true, true, false));
  // Starts at -1 so that the expected 0 has to come from CountFastFolders.
  int32_t Entries = -1;
  Db.CountFastFolders(Entries);
  EXPECT_EQ(Entries, 0) << "a new database, without the unconverted file's folders";
  Db.CloseDatabase(false, false, Now());
  int Kept = 0;
  // rfind with position 0 tests for a prefix, and each match adds 1. The old file must have been
  // kept exactly once under a name that starts this way.
  for (auto& E : std::filesystem::directory_iterator(D.path()))
    Kept += E.path().filename().string().rfind("interrupted.syncfdb.unconverted-", 0) == 0;
  EXPECT_EQ(Kept, 1);
}

TEST(SyncDatabaseFast, UnreadableOldRowsAreReadABoundedNumberOfTimes) {
  // More unreadable rows than a batch holds, at the head of the order.
  for (int32_t Batch : {2, 5, 1000}) {
    SCOPED_TRACE(Batch);
    TempDir D;
    std::string File = D.File("unreadable.syncfdb");
    {
      auto A = MakeOld(File, Layout0106());
      std::vector<TOldEntry> Rows;
      // An empty path is stored as NULL, which makes the row unreadable. IDs 50 to 52 lie below
      // those of the good files, which start at 100.
      for (int I = 0; I < 3; ++I)
        Rows.push_back({50 + I, "", 0, 0, 0, 1, ""});
      for (int I = 0; I < 12; ++I)
        Rows.push_back({100 + I, "\\file" + std::to_string(10 + I), 0, I, I, 1, ""});
      AddEntries(*A, Rows, true);
      A->Detach();
    }
    tFastSyncDatabase Db;
    // Has to be set before OpenDatabase, because the conversion runs inside it.
    Db.OldEntriesBatch = Batch;
    ASSERT_TRUE(Db.OpenDatabase(FromNative(File), false, false, true, false));
    std::vector<int64_t> Given = Db.UnconvertedOldEntries;
    // Sorted because the order of reporting does not matter. The vector is not turned into a set,
    // so an ID reported twice would fail the comparison.
    std::sort(Given.begin(), Given.end());
    EXPECT_EQ(Given, (std::vector<int64_t>{50, 51, 52}));
    tDatabaseRec Rec;
    for (int I = 0; I < 12; ++I)
      EXPECT_TRUE(Lookup(Db, "\\file" + std::to_string(10 + I), Rec)) << I;
    // Rows that cannot be converted do not keep the upgrade from reaching its final version.
    EXPECT_EQ(Scalar(Db, "SELECT VERSIONNUMBER AS V FROM DBVERSION"), 759);
    Db.CloseDatabase(false, false, Now());
  }
}
