/*
 * Tests the SQL layer of the database of file states on real database files: creation and upgrade
 * of the schema, locking between objects and processes, damaged files, and the rows for folders,
 * checksums and configuration. TSQLOnlyDatabase reaches the rows without the folder cache;
 * tFastSyncDatabase is used where packed folder contents matter. Many checks read the tables
 * through statements of their own on the same connection, so that writer and reader are not merely
 * compared with each other. The read-ahead cases run a pass on a second thread, and there any such
 * statement is itself a use of the connection that stops the pass. Closing or destroying one
 * object and opening the path again shows what was stored.
 */
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "../SyncSQLTestQueries.h"
#include "DateUtils.h"
#include "FbClient.h"
#include "QVFileCopy.h"
#include "SyncDatabaseFast.h"
#include "SyncProfileSettingsDefaults.h"
#include "../SyncSQLDatabaseTestSupport.h"
#include "TestSupport.h"
#include "TestLabels.h"

using fbdb::TFbStatement;
using fbdb::TFbValue;

namespace {

UnicodeString UPath(const std::string& P) {
  return FromNative(P);
}

// A query on the open database's own connection: one text column per row.
std::vector<std::string> Rows(tSQLSyncDatabase& Db, const std::string& Sql,
                              const std::string& Col) {
  // Runs on the database's own connection, so it also sees changes not yet committed. Trailing
  // blanks are cut because the system tables pad names with them, and without this no name would
  // equal its literal.
  TFbStatement S(*Db.dmSQLDatabase->IB_Connection, Sql);
  S.Open();
  std::vector<std::string> R;
  while (S.Fetch()) {
    std::string V = S.AsText(Col);
    while (!V.empty() && V.back() == ' ')
      V.pop_back();
    R.push_back(V);
  }
  return R;
}

// CharLen is 0 for a column that is not text, Null is 1 for a NOT NULL column, and Collation is
// empty where the column keeps the default of its character set.
struct TField {
  std::string Name;
  int Type, CharLen, Null;
  std::string Collation;
};

// Columns of a table as the system tables describe them, in their order.
std::vector<TField> Fields(tSQLSyncDatabase& Db, const std::string& Table) {
  // Collation numbers are unique only within a character set, hence the join over both IDs. The
  // default collation has number 0 and is left out of the join, so it comes back as an empty
  // string. The order by position lets the tests address columns by index.
  TFbStatement S(*Db.dmSQLDatabase->IB_Connection,
                 "SELECT RF.RDB$FIELD_NAME AS N, F.RDB$FIELD_TYPE AS T, "
                 "COALESCE(F.RDB$CHARACTER_LENGTH, 0) AS L, COALESCE(RF.RDB$NULL_FLAG, 0) AS NF, "
                 "COALESCE(CO.RDB$COLLATION_NAME, '') AS C "
                 "FROM RDB$RELATION_FIELDS RF JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = "
                 "RF.RDB$FIELD_SOURCE LEFT JOIN RDB$COLLATIONS CO ON CO.RDB$COLLATION_ID = "
                 "RF.RDB$COLLATION_ID AND CO.RDB$CHARACTER_SET_ID = F.RDB$CHARACTER_SET_ID "
                 "AND RF.RDB$COLLATION_ID > 0 "
                 "WHERE RF.RDB$RELATION_NAME = :T ORDER BY RF.RDB$FIELD_POSITION");
  S.Set("T", TFbValue::Text(Table));
  S.Open();
  std::vector<TField> R;
  auto Trim = [](std::string V) {
    while (!V.empty() && V.back() == ' ')
      V.pop_back();
    return V;
  };
  while (S.Fetch())
    R.push_back({Trim(S.AsText("N")), int(S.AsInt("T")), int(S.AsInt("L")), int(S.AsInt("NF")),
                 Trim(S.AsText("C"))});
  return R;
}

// Gives "name:type;" for each constraint, sorted by name. NOT NULL constraints are left out
// because the engine names them itself, so their names could not be compared with a fixed text.
std::string ConstraintsOf(tSQLSyncDatabase& Db, const std::string& Table) {
  TFbStatement S(*Db.dmSQLDatabase->IB_Connection,
                 "SELECT RDB$CONSTRAINT_NAME AS N, RDB$CONSTRAINT_TYPE AS T FROM "
                 "RDB$RELATION_CONSTRAINTS WHERE RDB$RELATION_NAME=:T AND RDB$CONSTRAINT_TYPE "
                 "<> 'NOT NULL' ORDER BY 1");
  S.Set("T", TFbValue::Text(Table));
  S.Open();
  std::string R;
  while (S.Fetch()) {
    std::string N = S.AsText("N"), T = S.AsText("T");
    while (!N.empty() && N.back() == ' ')
      N.pop_back();
    while (!T.empty() && T.back() == ' ')
      T.pop_back();
    R += N + ":" + T + ";";
  }
  return R;
}

// Five zero counts, one for each volume, for rows whose volume counts do not matter to the test.
const TVolCountArray NoCounts{};

} // namespace

// Field types of the system tables: 7 SMALLINT, 8 INTEGER, 16 BIGINT,
// 35 TIMESTAMP, 37 VARCHAR, 261 BLOB.
namespace {

// Every record of a folder's contents: name, size and original name.
std::string RecordsText(TFolderContents& Fc) {
  // Record numbers start at 1 and run up to and including Count(). Folder 8 of the unpacking test,
  // for example, gives the piece "f2.txt 802 Orig 2;" for its third record.
  std::string R;
  for (int64_t I = 1; I <= Fc.Count(); ++I) {
    tDatabaseRec Rec;
    Fc.ReadRecord(I, Rec);
    R += Rec.NameUTF8 + " " + std::to_string(Rec.VolData[1].FileSize) + " " + Rec.OrigNamesUTF8[1] +
         ";";
  }
  return R;
}

} // namespace

QV_DATABASE_SUITE(SyncSQLDatabase);

TEST(SyncSQLDatabase, NewDatabaseGetsSchema0759) {
  for (bool CaseSensitive : {false, true}) {
    SCOPED_TRACE(CaseSensitive);
    TempDir D;
    TSQLOnlyDatabase Db;
    std::string File = D.File(CaseSensitive ? "p.syncfdbcs" : "p.syncfdb");
    ASSERT_TRUE(Db.OpenDatabase(UPath(File), false, true, true, CaseSensitive));
    EXPECT_EQ(Rows(Db,
                   "SELECT RDB$RELATION_NAME AS N FROM RDB$RELATIONS WHERE RDB$SYSTEM_FLAG=0 "
                   "ORDER BY 1",
                   "N"),
              (std::vector<std::string>{"CONFIG", "DBVERSION", "FASTFOLDERS", "MDFIVES"}));
    // These values are properties of the file, fixed when it is created, so they are read from the
    // monitoring table and not from the creation script.
    EXPECT_EQ(Scalar(Db, "SELECT MON$PAGE_SIZE AS V FROM MON$DATABASE"), 16384);
    EXPECT_EQ(Scalar(Db, "SELECT MON$SQL_DIALECT AS V FROM MON$DATABASE"), 3);
    EXPECT_EQ(Scalar(Db, "SELECT COUNT(*) AS V FROM RDB$DATABASE WHERE RDB$CHARACTER_SET_NAME "
                         "IS NULL OR RDB$CHARACTER_SET_NAME='NONE'"),
              1);
    // Folds two columns into one number: version 759 times 10 plus the foreign key setting 1 is
    // 7591. The count after it shows that there is one version row.
    EXPECT_EQ(Scalar(Db, "SELECT VERSIONNUMBER*10+USEFOREIGNKEYS AS V FROM DBVERSION"), 7591);
    EXPECT_EQ(Scalar(Db, "SELECT COUNT(*) AS V FROM DBVERSION"), 1);
    EXPECT_EQ(Rows(Db,
                   "SELECT RDB$GENERATOR_NAME AS N FROM RDB$GENERATORS WHERE "
                   "RDB$SYSTEM_FLAG=0 ORDER BY 1",
                   "N"),
              (std::vector<std::string>{"GEN_ENTRY_ID", "GEN_FASTFOLDER_ID"}));

    auto FF = Fields(Db, "FASTFOLDERS");
    std::vector<std::string> Names;
    for (auto& F : FF)
      Names.push_back(F.Name);
    EXPECT_EQ(Names, (std::vector<std::string>{"PATHNAME", "ID", "FILECOUNT", "ENTRYCOUNT",
                                               "FOLDERCOUNT", "MAXFILEID", "VOL1COUNT", "VOL2COUNT",
                                               "VOL3COUNT", "VOL4COUNT", "VOL5COUNT", "UPDATED",
                                               "DATA", "DATASTRING"}));
    ASSERT_EQ(FF.size(), 14u);
    EXPECT_EQ(FF[0].Type, 37);
    // The case-insensitive database has the shorter limit. It is the reason why a path of 701
    // characters is refused in FolderRowsWriteReadUpdateAndDelete, which opens such a database.
    EXPECT_EQ(FF[0].CharLen, CaseSensitive ? 1021 : 680);
    EXPECT_EQ(FF[0].Null, 1);
    EXPECT_EQ(FF[0].Collation, CaseSensitive ? "" : "UNICODE_CI");
    EXPECT_EQ(FF[1].Type, 8);
    // Columns 2 to 10 are the nine counters from FILECOUNT to VOL5COUNT. They are 64 bits wide and
    // may be negative: a volume count below zero marks the folder unreadable on that volume.
    for (int I = 2; I <= 10; ++I)
      EXPECT_EQ(FF[I].Type, 16) << FF[I].Name;
    EXPECT_EQ(FF[11].Type, 35);
    EXPECT_EQ(FF[11].Null, 1);
    EXPECT_EQ(FF[12].Type, 261);
    EXPECT_EQ(FF[13].Type, 37);
    EXPECT_EQ(FF[13].CharLen, 32000);
    EXPECT_EQ(ConstraintsOf(Db, "FASTFOLDERS"),
              "FF_UNIQUE_NAME:UNIQUE;PK_FASTFOLDERS:PRIMARY KEY;");

    auto MD = Fields(Db, "MDFIVES");
    Names.clear();
    for (auto& F : MD)
      Names.push_back(F.Name);
    EXPECT_EQ(Names, (std::vector<std::string>{"ID", "VOLIDX", "SEQID", "SEQNUM", "KIND",
                                               "SLICESIZE", "FILENAME", "PARENTID", "FLAGS",
                                               "DEPENDSONSEQUENCENUMBER", "UPDATED", "DATA"}));
    ASSERT_EQ(MD.size(), 12u);
    EXPECT_EQ(MD[6].CharLen, 500);
    EXPECT_EQ(MD[6].Collation, CaseSensitive ? "" : "UNICODE_CI");
    // PK_MDFIVES is a UNIQUE constraint in spite of its name. The upgrade test expects the same
    // two constraints, so an older database must end up with exactly these.
    EXPECT_EQ(ConstraintsOf(Db, "MDFIVES"), "FK_MDFIVES:FOREIGN KEY;PK_MDFIVES:UNIQUE;");
    // The cascade removes a file's checksum rows when the row of its folder is deleted.
    // ChecksumDataWithFallbacks relies on it in its last step.
    EXPECT_EQ(Scalar(Db, "SELECT COUNT(*) AS V FROM RDB$REF_CONSTRAINTS WHERE "
                         "RDB$CONSTRAINT_NAME='FK_MDFIVES' AND RDB$UPDATE_RULE='CASCADE' AND "
                         "RDB$DELETE_RULE='CASCADE'"),
              1);

    auto CF = Fields(Db, "CONFIG");
    // 38 columns are ID and VERSION, seven groups of five volume columns, and the checkpoint.
    ASSERT_EQ(CF.size(), 38u);
    EXPECT_EQ(CF[0].Name, "ID");
    EXPECT_EQ(CF[1].Name, "VERSION");
    const char* Groups[] = {"SYSIDS",   "VOLIDS",   "VOLLABELS", "PATHS",
                            "LASTUSED", "VOLFLAGS", "VOLSIZES"};
    // The index is 2 + G * 5 + N. Group 3, first volume, gives 17, which is PATHS1, the column
    // whose length is checked next.
    for (int G = 0; G < 7; ++G)
      for (int N = 0; N < 5; ++N)
        EXPECT_EQ(CF[2 + G * 5 + N].Name, Groups[G] + std::to_string(N + 1));
    EXPECT_EQ(CF[17].CharLen, 700);
    EXPECT_EQ(CF[37].Name, "CLOUDCHECKPOINTLONG");
    EXPECT_EQ(CF[37].CharLen, 32000);
    // The constraint has no fixed name in this check, so its type is searched for instead of
    // comparing the whole text.
    EXPECT_EQ(ConstraintsOf(Db, "CONFIG").find("PRIMARY KEY") != std::string::npos, true);
    EXPECT_EQ(Scalar(Db, "SELECT COUNT(DISTINCT RDB$RELATION_NAME) AS V FROM "
                         "RDB$USER_PRIVILEGES WHERE RDB$USER='PUBLIC' AND RDB$PRIVILEGE='S' "
                         "AND RDB$RELATION_NAME IN ('CONFIG','DBVERSION','FASTFOLDERS','MDFIVES')"),
              4);
    ASSERT_TRUE(Db.CloseDatabase(false, false, Now()));
    struct stat St;
    ASSERT_EQ(stat(File.c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 0777, 0600u) << "the database is the owner's alone";
  }
}

namespace {

// A database as version 0720 or 0721 left it: no DATASTRING, the old
// checkpoint column (0720), the two unique constraints of MDFIVES.
void MakeOldDatabase(const std::string& File, int Version) {
  // The file is made here through a bare attachment, with the page size and dialect the schema
  // test expects. The creation script must then run without its own CREATE DATABASE line, which is
  // cut out below.
  auto A = fbdb::TFbAttachment::Create(File, fbdb::TFbConnectParams{}, 16384, 3);
  TdmSQLDatabase Dm(false);
  std::string S = Dm.CreateScriptText(UPath(File));
  S.erase(S.find("CREATE DATABASE"), TdmSQLDatabase::CreateDatabaseLine(UPath(File)).size());
  // Turns the present script into the old one by replacing pieces of its text. The check that a
  // piece is there makes a reworded script fail here, where otherwise the new schema would be kept
  // unnoticed and the upgrade would have nothing to do. The assertion leaves just this lambda, not
  // the function.
  auto Cut = [&](const std::string& What, const std::string& With) {
    size_t P = S.find(What);
    ASSERT_NE(P, std::string::npos) << What;
    S.replace(P, What.size(), With);
  };
  Cut("VALUES (0759, 1)", "VALUES (" + std::to_string(Version) + ", 1)");
  Cut("  DATASTRING VARCHAR(32000) CHARACTER SET NONE,\n", "");
  if (Version == 720)
    Cut("  CLOUDCHECKPOINTLONG VARCHAR(32000)\n", "  CLOUDCHECKPOINT VARCHAR(8000)\n");
  Cut("  CONSTRAINT PK_MDFIVES UNIQUE (ID, VOLIDX, KIND),\n",
      "  CONSTRAINT PK_MDFIVES UNIQUE (ID, VOLIDX, KIND),\n"
      "  CONSTRAINT UNIQUE2_MDFIVES UNIQUE (PARENTID, VOLIDX, FILENAME),\n"
      "  CONSTRAINT UNIQUE_MDFIVES UNIQUE (ID, VOLIDX, FILENAME),\n");
  A->ExecuteScript(S);
  // A configuration row with a known checkpoint, put into whichever column the version has. The
  // upgrade has to carry it over: for 720 the text moves from CLOUDCHECKPOINT to
  // CLOUDCHECKPOINTLONG.
  A->ExecuteScript(std::string("INSERT INTO CONFIG (ID, VERSION, SYSIDS1, ") +
                   (Version == 720 ? "CLOUDCHECKPOINT" : "CLOUDCHECKPOINTLONG") +
                   ") VALUES (1, 1, 'host', 'checkpoint-text');\ncommit work;");
  // Gives the file up, so that the test that follows opens it as the sole user.
  A->Detach();
}

} // namespace

TEST(SyncSQLDatabase, OlderDatabaseIsUpgradedScriptByScript) {
  for (int Version : {720, 721}) {
    SCOPED_TRACE(Version);
    TempDir D;
    std::string File = D.File("old.syncfdb");
    MakeOldDatabase(File, Version);
    TSQLOnlyDatabase Db;
    ASSERT_TRUE(Db.OpenDatabase(UPath(File), false, false, true, false));
    EXPECT_EQ(Scalar(Db, "SELECT VERSIONNUMBER AS V FROM DBVERSION"), 759);
    auto FF = Fields(Db, "FASTFOLDERS");
    EXPECT_EQ(FF.back().Name, "DATASTRING");
    // Both extra unique constraints that MakeOldDatabase added must be gone, while the foreign key
    // and PK_MDFIVES remain.
    EXPECT_EQ(ConstraintsOf(Db, "MDFIVES"), "FK_MDFIVES:FOREIGN KEY;PK_MDFIVES:UNIQUE;");
    auto CF = Fields(Db, "CONFIG");
    bool HasLong = false;
    for (auto& F : CF)
      HasLong |= F.Name == "CLOUDCHECKPOINTLONG";
    EXPECT_TRUE(HasLong);
    tDBConfigRec Rec;
    ASSERT_TRUE(Db.ReadConfig(Rec));
    EXPECT_EQ(Rec.SysIDs[1], "host");
    EXPECT_EQ(Rec.CloudCheckpoint, "checkpoint-text") << "carried over by the 0721 script";
    Db.CloseDatabase(false, false, Now());
    // A second open runs no script.
    TSQLOnlyDatabase Again;
    ASSERT_TRUE(Again.OpenDatabase(UPath(File), false, false, true, false));
    EXPECT_EQ(Scalar(Again, "SELECT VERSIONNUMBER AS V FROM DBVERSION"), 759);
  }
}

TEST(SyncSQLDatabase, UnconvertibleDatabaseIsKeptAsideNotDeleted) {
  TempDir D;
  std::string File = D.File("older.syncfdb");
  MakeOldDatabase(File, 721);
  {
    auto A = fbdb::TFbAttachment::Attach(File, fbdb::TFbConnectParams{});
    // Starts from a database of version 721 and changes just the number, to one from which no
    // upgrade leads.
    A->ExecuteScript("UPDATE DBVERSION SET VERSIONNUMBER=106;\ncommit work;");
  }
  TSQLOnlyDatabase Db;
  EXPECT_THROW(Db.OpenDatabase(UPath(File), false, false, true, false), ESyncDatabaseException);
  EXPECT_TRUE(std::filesystem::exists(File)) << "without CanRecurse the file stays";
  TSQLOnlyDatabase Db2;
  // The third argument is the permission to set the file aside and start again. With it the same
  // path opens as a new database of the current version.
  ASSERT_TRUE(Db2.OpenDatabase(UPath(File), false, true, true, false));
  EXPECT_EQ(Scalar(Db2, "SELECT VERSIONNUMBER AS V FROM DBVERSION"), 759);
  // Counts the files whose names begin with the old name and the added ending; rfind with position
  // 0 is a test for a prefix. One such file means that the old data was renamed and not lost.
  int Kept = 0;
  for (auto& E : std::filesystem::directory_iterator(D.path()))
    Kept += E.path().filename().string().rfind("older.syncfdb.unconverted-", 0) == 0;
  EXPECT_EQ(Kept, 1);
}

TEST(SyncSQLDatabase, SecondExclusiveOpenFails) {
  TempDir D;
  UnicodeString File = UPath(D.File("x.syncfdb"));
  // Three objects in one process: A holds the file exclusively, B competes with it, and C opens it
  // beside A without exclusive use.
  TSQLOnlyDatabase A, B, C;
  ASSERT_TRUE(A.OpenDatabase(File, false, true, true, false));
  try {
    B.OpenDatabase(File, false, true, true, false);
    FAIL() << "second exclusive open in the process succeeded";
  } catch (const ESyncDatabaseException& E) {
    // The word "(internal)" belongs to a refusal inside this process. A refusal because of another
    // process starts with the same sentence but goes on with a line break, as
    // ExclusiveOpenFailsWhileAnotherProcessHoldsTheLock checks.
    EXPECT_EQ(E.Message(),
              u"Datenbank wird vermutlich durch ein anderes Profil verwendet (internal): " + File);
    // What waits for the database tells it by its class, not its words.
    EXPECT_NE(dynamic_cast<const ESyncDatabaseInUseException*>(&E), nullptr) << E.what();
  }
  // A scanning thread's non-exclusive open of the same file goes on.
  EXPECT_TRUE(C.OpenDatabase(File, true, false, false, false));
  C.CloseDatabase(false, false, Now());
  // A name that differs only in case is another file on this file system.
  TSQLOnlyDatabase Other;
  EXPECT_TRUE(Other.OpenDatabase(UPath(D.File("X.syncfdb")), false, true, true, false));
  Other.CloseDatabase(false, false, Now());
  // Afterwards B succeeds with the path that was refused before, so a failed open leaves neither
  // the object unusable nor the path taken.
  A.CloseDatabase(false, false, Now());
  // After closing the path is free again.
  EXPECT_TRUE(B.OpenDatabase(File, false, true, true, false));
}

// A clean close of the exclusive holder leaves a stamp of the file's state
// (device, inode, size, change times) in the file of the database's lock,
// which spares the next open its check in another process as long as the
// file is as the engine left it; an open takes it, and a close that may
// not have stored everything leaves none. The database's folder holds no
// file more.
TEST(SyncSQLDatabase, OnlyACleanCloseLeavesTheStampOfTheFile) {
  TempDir D;
  const std::string Path = D.File("s.syncfdb");
  const UnicodeString File = UPath(Path);
  // The lock file's name is derived from the normalised database path, the same form under which
  // the process remembers its open databases. The file lies outside the database's folder, as
  // Files() confirms.
  const std::string Lock =
      tSQLSyncDatabase::MutexLockFile(tSQLSyncDatabase::NormalisedDatabasePath(File));
  // Builds the expected stamp from a fresh stat: device, inode, size, and modification and change
  // time, each time as seconds, a dot and nanoseconds. The nanoseconds are not padded, so 5 ns
  // reads ".5". The line ends with a line feed.
  auto State = [&] {
    struct stat St {};
    EXPECT_EQ(stat(Path.c_str(), &St), 0);
    return std::to_string(St.st_dev) + " " + std::to_string(St.st_ino) + " " +
           std::to_string(St.st_size) + " " + std::to_string(St.st_mtim.tv_sec) + "." +
           std::to_string(St.st_mtim.tv_nsec) + " " + std::to_string(St.st_ctim.tv_sec) + "." +
           std::to_string(St.st_ctim.tv_nsec) + "\n";
  };
  auto Files = [&] {
    std::set<std::string> F;
    for (const auto& E : std::filesystem::directory_iterator(D.path()))
      F.insert(E.path().filename().string());
    return F;
  };
  // The second round opens a file whose stamp is still there from the first close. Reading the
  // lock file as empty right after the open shows that the open took the stamp away, so a crash in
  // the session would leave none.
  for (int Round = 0; Round < 2; ++Round) {
    TSQLOnlyDatabase Db;
    ASSERT_TRUE(Db.OpenDatabase(File, false, true, true, false));
    EXPECT_EQ(ReadFileText(Lock), "");
    ASSERT_TRUE(Db.CloseDatabase(false, false, Now()));
    EXPECT_EQ(ReadFileText(Lock), State());
    EXPECT_EQ(Files(), std::set<std::string>{"s.syncfdb"});
  }
  TSQLOnlyDatabase Db;
  ASSERT_TRUE(Db.OpenDatabase(File, false, true, true, false));
  // The first argument says that the changes may be incomplete. The close still happens, but the
  // lock file stays empty and the next open has to check the database.
  Db.CloseDatabase(true, false, Now());
  EXPECT_EQ(ReadFileText(Lock), "");
}

TEST(SyncSQLDatabase, ExclusiveOpenFailsWhileAnotherProcessHoldsTheLock) {
  TempDir D;
  UnicodeString File = UPath(D.File("y.syncfdb"));
  std::string Lock =
      tSQLSyncDatabase::MutexLockFile(tSQLSyncDatabase::NormalisedDatabasePath(File));
  // The pipe is the signal that the child has the lock. Without it the parent could try its open
  // before the child reaches flock, and the test would depend on timing.
  int Ready[2];
  ASSERT_EQ(pipe(Ready), 0);
  pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    // Creates the lock file if it is missing, as this path has not been opened before. The child
    // then sleeps in pause() with the descriptor open, which keeps the lock.
    int Fd = open(Lock.c_str(), O_RDWR | O_CREAT, 0600);
    flock(Fd, LOCK_EX);
    (void)!write(Ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char C;
  ASSERT_EQ(read(Ready[0], &C, 1), 1);
  TSQLOnlyDatabase Db;
  try {
    Db.OpenDatabase(File, false, true, true, false);
    ADD_FAILURE() << "exclusive open succeeded while another process held the lock";
  } catch (const ESyncDatabaseException& E) {
    EXPECT_EQ(
        E.Message().rfind(u"Datenbank wird vermutlich durch ein anderes Profil verwendet\n", 0), 0u)
        << E.what();
  }
  // The child is killed and gets no chance to clean up; the kernel drops the flock lock with its
  // last descriptor. waitpid makes sure that the child is gone before the next open is tried.
  kill(Child, SIGKILL);
  waitpid(Child, nullptr, 0);
  close(Ready[0]);
  close(Ready[1]);
  // The refused open must have taken the path out of the process's list again; otherwise the open
  // on the next line would be refused as an internal conflict.
  EXPECT_FALSE(tSQLSyncDatabase::IsOpenInProcess(tSQLSyncDatabase::NormalisedDatabasePath(File)));
  EXPECT_TRUE(Db.OpenDatabase(File, false, true, true, false)) << "the lock dies with its holder";
}

TEST(SyncSQLDatabase, ApostropheInTheNameNeitherBreaksNorChangesTheCreation) {
  TempDir D;
  // A legal file name that closes an SQL string and goes on with a statement. It is used as it
  // stands; the test then finds the file under this name and the CONFIG table still there.
  std::string Name = "O'Brien's profile'; DROP TABLE CONFIG; --.syncfdb";
  TSQLOnlyDatabase Db;
  ASSERT_TRUE(Db.OpenDatabase(UPath(D.File(Name)), false, true, true, false));
  EXPECT_TRUE(std::filesystem::exists(D.File(Name)));
  EXPECT_EQ(Scalar(Db, "SELECT COUNT(*) AS V FROM RDB$RELATIONS WHERE RDB$RELATION_NAME='CONFIG'"),
            1);
  // An apostrophe within an SQL string is written twice, so "O'B" becomes "O''B" in the statement
  // and is read back as one.
  EXPECT_EQ(TdmSQLDatabase::CreateDatabaseLine(u"/d/O'B.syncfdb"),
            "CREATE DATABASE '/d/O''B.syncfdb' PAGE_SIZE 16384;");
}

TEST(SyncSQLDatabase, PathOutsideTheCodePageGetsTheNumberedName) {
  TempDir D;
  std::string Raw = D.File("bad\xff"
                           "name.syncfdb");
  UnicodeString P = FromNative(Raw);
  UnicodeString N = tSQLSyncDatabase::NormalisedDatabasePath(P);
  // The byte 0xff is not valid UTF-8 and is carried in the string as the code unit 0xDCFF. The
  // normalised name writes that as a number, giving "bad#56575name.syncfdb".
  EXPECT_NE(N.find(u"bad#" + IntToStr(0xDCFF) + u"name.syncfdb"), UnicodeString::npos);
  EXPECT_EQ(tSQLSyncDatabase::NormalisedDatabasePath(P), N) << "the same name every time";
  // A valid UTF-8 name stays as it is.
  UnicodeString Ok = UPath(D.File("Grüße.syncfdb"));
  EXPECT_EQ(tSQLSyncDatabase::NormalisedDatabasePath(Ok), Ok);
  TSQLOnlyDatabase Db;
  // Opened under the raw name, while the file appears under the normalised one.
  ASSERT_TRUE(Db.OpenDatabase(P, false, true, true, false));
  EXPECT_TRUE(std::filesystem::exists(Native(N)));
}

TEST(SyncSQLDatabase, DamagedFileGivesAClearErrorAndIsKeptAside) {
  for (const char* How : {"overwritten", "truncated"}) {
    SCOPED_TRACE(How);
    TempDir D;
    std::string File = D.File("dmg.syncfdb");
    {
      TSQLOnlyDatabase Db;
      ASSERT_TRUE(Db.OpenDatabase(UPath(File), false, true, true, false));
      Db.CloseDatabase(false, false, Now());
    }
    if (std::string(How) == "truncated")
      ASSERT_EQ(truncate(File.c_str(), 20000), 0);
    else {
      std::string Bytes = ReadFileText(File);
      // Overwrites the first quarter of the 16384-byte header page. The two variants thus cover a
      // broken header and a file that ends too early.
      for (size_t I = 0; I < 4096; ++I)
        Bytes[I] = static_cast<char>(0xA5 ^ I);
      ASSERT_TRUE(WriteFileText(File, Bytes));
    }
    // Taken before the open, so that the file set aside can be compared byte for byte with what
    // the open found.
    std::string Damaged = ReadFileText(File);
    TSQLOnlyDatabase Db;
    try {
      Db.OpenDatabase(UPath(File), false, true, true, false);
      FAIL() << "a damaged file opened";
    } catch (const ESyncDatabaseDamagedException& E) {
      // The message has to name the file and must not speak of another profile, as that would send
      // the user looking for a second program that is not there.
      EXPECT_NE(E.Message().find(UPath(File)), UnicodeString::npos) << E.what();
      EXPECT_EQ(E.Message().find(u"anderes Profil"), UnicodeString::npos) << E.what();
    }
    int Kept = 0;
    for (auto& E : std::filesystem::directory_iterator(D.path()))
      if (E.path().filename().string().rfind("dmg.syncfdb.damaged-", 0) == 0) {
        ++Kept;
        EXPECT_EQ(ReadFileText(E.path()), Damaged) << "kept untouched";
      }
    EXPECT_EQ(Kept, 1);
    // The next open starts a new, empty database.
    ASSERT_TRUE(Db.OpenDatabase(UPath(File), false, true, true, false));
    EXPECT_TRUE(Db.IsEmpty());
  }
}

// A sound database file that cannot be opened is no damage, whatever words
// its path holds: the open fails, and the file keeps its name and its
// history, with nothing made in its place.
TEST(SyncSQLDatabase, ASoundFileThatCannotBeOpenedIsNoDamage) {
  enum THow { ReadOnly, Link, Unreadable };
  struct Case {
    const char* Folder;
    THow How;
  };
  // The first three folder names read like an engine's complaint about damage. A refusal contains
  // the path, so a check that searched the whole message for such words would take a sound but
  // read-only file for a broken one.
  const Case Cases[] = {
      // The engine opens only what it may write; its refusal names the file.
      {"wrong page type", ReadOnly},
      {"bad checksum", ReadOnly},
      {"appears corrupt", ReadOnly},
      // The header is read without following a link.
      {"linked", Link},
      {"unreadable", Unreadable},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Folder);
    // The superuser reads any file.
    if (C.How == Unreadable && geteuid() == 0) continue;
    TempDir D;
    const std::string Folder = D.File(C.Folder);
    ASSERT_EQ(mkdir(Folder.c_str(), 0700), 0);
    const std::string Real = Folder + "/s.syncfdb";
    {
      TSQLOnlyDatabase Db;
      ASSERT_TRUE(Db.OpenDatabase(UPath(Real), false, true, true, false));
      Db.CloseDatabase(false, false, Now());
    }
    const std::string Bytes = ReadFileText(Real);
    std::string File = Real;
    // The names expected in the folder afterwards. A link adds its own; no name with an added
    // ending may appear.
    std::set<std::string> Left{"s.syncfdb"};
    if (C.How == Link) {
      File = Folder + "/link.syncfdb";
      ASSERT_EQ(symlink(Real.c_str(), File.c_str()), 0);
      Left.insert("link.syncfdb");
    }
    // For a link the real file keeps its normal mode 0600, so that the refusal comes from the link
    // and not from missing rights.
    ASSERT_EQ(chmod(Real.c_str(), C.How == ReadOnly ? 0400 : C.How == Unreadable ? 0 : 0600), 0);
    TSQLOnlyDatabase Db;
    try {
      Db.OpenDatabase(UPath(File), false, true, true, false);
      ADD_FAILURE() << "opened";
    } catch (const ESyncDatabaseException& E) {
      // The exception is caught by its base class and must not be the class for damage, because
      // callers tell the cases apart by class.
      EXPECT_EQ(dynamic_cast<const ESyncDatabaseDamagedException*>(&E), nullptr) << E.what();
      EXPECT_NE(E.Message().find(UPath(File)), UnicodeString::npos) << E.what();
    }
    // Gone when it was set aside.
    (void)chmod(Real.c_str(), 0600);
    // Searching for the extension anywhere in the name also catches a copy that was set aside,
    // since such a copy keeps the old name as its beginning.
    std::set<std::string> Names;
    for (const auto& E : std::filesystem::directory_iterator(Folder))
      if (E.path().filename().string().find("syncfdb") != std::string::npos)
        Names.insert(E.path().filename().string());
    EXPECT_EQ(Names, Left);
    // Compared inside EXPECT_TRUE so that a difference does not print the whole database file.
    EXPECT_TRUE(ReadFileText(Real) == Bytes);
  }
}

TEST(SyncSQLDatabase, FailedConnectReportsItsRealCause) {
  TempDir D;
  ASSERT_TRUE(WriteFileText(D.File("plainfile"), "x"));
  TSQLOnlyDatabase Db;
  try {
    // The path leads through a plain file, so its folder can neither exist nor be created. The
    // cause reported must not be the one for a database in use.
    Db.OpenDatabase(UPath(D.File("plainfile/sub/db.syncfdb")), false, true, true, false);
    FAIL();
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message().find(u"anderes Profil"), UnicodeString::npos) << E.what();
  }
  EXPECT_FALSE(tSQLSyncDatabase::IsOpenInProcess(
      tSQLSyncDatabase::NormalisedDatabasePath(UPath(D.File("plainfile/sub/db.syncfdb")))));
}

TEST(SyncSQLDatabase, FolderRowsWriteReadUpdateAndDelete) {
  TempDir D;
  TSQLOnlyDatabase Db;
  ASSERT_TRUE(Db.OpenDatabase(UPath(D.File("f.syncfdb")), false, true, true, false));
  EXPECT_TRUE(Db.IsEmpty());
  int64_t Root = 0;
  // The ID is passed by reference and comes back filled. The root folder gets ID 1, and its empty
  // path is the same folder as "\\", under which it is read and listed further down. The numbers
  // after the flag are the file, entry and folder counts, the highest file ID and the counts per
  // volume.
  ASSERT_TRUE(Db.WriteFolderStream(u"", "root-bytes", Root, false, 1, 2, 1, 7, {2, 0, 0, 0, 0}));
  EXPECT_EQ(Root, 1);
  // AB goes in as 1 although the row is new. With the update flag false this value is ignored and
  // replaced by a fresh ID, so it must end up above A.
  int64_t A = 0, AB = 1, Sib = 0;
  // The length is given explicitly because the stream holds a zero byte; built from the bare
  // literal, the string would end after "a".
  ASSERT_TRUE(Db.WriteFolderStream(u"\\a", std::string("a\0b", 3), A, false, 0, 0, 0, 0, NoCounts));
  ASSERT_TRUE(Db.WriteFolderStream(u"\\a\\b", "ab", AB, false, 0, 0, 0, 0, NoCounts));
  ASSERT_TRUE(Db.WriteFolderStream(u"\\ab", "sibling", Sib, false, 0, 0, 0, 0, NoCounts));
  EXPECT_GE(A, 2);
  EXPECT_GT(AB, A);
  EXPECT_FALSE(Db.IsEmpty());

  UnicodeString P = u"\\A";
  std::string S;
  int64_t Id = -1;
  // Case-insensitive profile: the collation finds the row under either case.
  ASSERT_TRUE(Db.ReadFolderStream(P, &S, Id));
  // The path is passed by reference and comes back in the stored spelling, so a caller that asked
  // for "\\A" goes on with "\\a".
  EXPECT_EQ(P, u"\\a");
  EXPECT_EQ(S, std::string("a\0b", 3));
  EXPECT_EQ(Id, A);

  // An update of a vanished row becomes an insert under the same ID.
  int64_t Gone = 500;
  ASSERT_TRUE(Db.WriteFolderStream(u"\\gone", "g", Gone, true, 0, 0, 0, 0, NoCounts));
  EXPECT_EQ(Gone, 500);
  // An insert of a path that has a row updates that row.
  int64_t Dup = 0;
  ASSERT_TRUE(Db.WriteFolderStream(u"\\a", "a2", Dup, false, 0, 0, 0, 0, NoCounts));
  EXPECT_EQ(Dup, A);
  P = u"\\a";
  Id = -1;
  ASSERT_TRUE(Db.ReadFolderStream(P, &S, Id));
  EXPECT_EQ(S, "a2");

  // Too long for the key: refused, not cut.
  UnicodeString Long = u"\\" + UnicodeString(700, u'x');
  int64_t L = 0;
  // 701 characters are more than the 680 of the case-insensitive PATHNAME column. A path cut to
  // fit could meet the row of another folder, so both writing and reading answer false.
  EXPECT_FALSE(Db.WriteFolderStream(Long, "l", L, false, 0, 0, 0, 0, NoCounts));
  EXPECT_FALSE(Db.ReadFolderStream(Long, &S, L));

  int32_t Entries = 0;
  // The five rows are the root, \a, \a\b, \ab and \gone: the second write of \a replaced its row
  // and the long path added none. The two entries come from the root's row, as the other rows were
  // written with zero counts.
  EXPECT_EQ(Db.CountFastFolders(Entries), 5);
  EXPECT_EQ(Entries, 2);
  EXPECT_TRUE(Db.AnyEntriesForVolumeIdx(1));
  EXPECT_FALSE(Db.AnyEntriesForVolumeIdx(2));

  // A rename changes the path and keeps the row's ID, here 500, so checksum rows that refer to the
  // folder by its ID stay attached to it.
  EXPECT_EQ(Db.RenameFastFolder(u"\\gone", u"\\moved"), ffrrOK);
  EXPECT_EQ(Db.RenameFastFolder(u"\\nothing", u"\\x"), ffrrNotExist);
  EXPECT_EQ(Db.GetFolderID(u"\\moved"), 500);

  Db.DeleteFastFoldersSubTreeByPath(u"\\a");
  EXPECT_EQ(Db.GetFolderID(u"\\a"), 0);
  EXPECT_EQ(Db.GetFolderID(u"\\a\\b"), 0);
  EXPECT_EQ(Db.GetFolderID(u"\\ab"), Sib) << "a sibling that starts alike stays";

  std::vector<UnicodeString> Seen;
  // The start already stands on the first row, hence the loop that reads before it advances.
  // CommitAllowed is false while the traversal is under way and becomes true again when the last
  // advance returns false.
  ASSERT_TRUE(Db.StartTraverseFastFolders());
  EXPECT_FALSE(Db.CommitAllowed);
  do {
    UnicodeString FP;
    int64_t FId;
    ASSERT_TRUE(Db.CurrentTraversedFolder(FP, S, FId));
    Seen.push_back(FP);
  } while (Db.AdvanceToNextFastFolder());
  EXPECT_TRUE(Db.CommitAllowed);
  EXPECT_EQ(Seen, (std::vector<UnicodeString>{u"\\", u"\\ab", u"\\moved"}));

  // Everything survives a close and a reopen.
  Db.CloseDatabase(false, false, Now());
  TSQLOnlyDatabase Re;
  ASSERT_TRUE(Re.OpenDatabase(UPath(D.File("f.syncfdb")), false, true, true, false));
  P = u"\\";
  Id = -1;
  ASSERT_TRUE(Re.ReadFolderStream(P, &S, Id));
  EXPECT_EQ(S, "root-bytes");
  int64_t Next = 0;
  ASSERT_TRUE(Re.WriteFolderStream(u"\\new", "n", Next, false, 0, 0, 0, 0, NoCounts));
  // The highest ID left is the 500 of \moved, so the next one is 501 even after a reopen. A
  // counter that started again would give out an ID that is in use.
  EXPECT_EQ(Next, 501) << "new IDs continue above the highest in use";
}

// Where a folder's stream is stored: in the row's DATASTRING up to the
// column's 32000 bytes (no blob to open per folder read), in the DATA blob
// beyond; rows of either form, as older writers left them too, read back
// byte for byte.
TEST(SyncSQLDatabase, FolderStreamLivesInTheRowUpToItsColumnAndInTheBlobBeyond) {
  TempDir D;
  TSQLOnlyDatabase Db;
  ASSERT_TRUE(Db.OpenDatabase(UPath(D.File("s.syncfdb")), false, true, true, false));
  std::string AllBytes;
  for (int I = 0; I < 256; ++I)
    AllBytes += char(I);
  struct TCase {
    const char16_t* Path;
    std::string Stream;
    bool InRow;
  };
  // The first stream has all 256 byte values and ends in zeros and blanks, which a text column
  // might cut or pad. The next two stand on either side of the limit: 32000 bytes go into the row,
  // 32001 into the blob.
  const TCase Cases[] = {
      {u"\\bytes", AllBytes + std::string(3, '\0') + "  ", true},
      {u"\\fits", std::string(32000, '\x7f'), true},
      {u"\\beyond", std::string(32001, 'b'), false},
      {u"\\large", std::string(200000, '\0') + AllBytes, false},
  };
  // Reads both columns directly, bypassing ReadFolderStream, which hides from its caller which of
  // the two was used.
  auto Raw = [&](const UnicodeString& Path, bool& DataNull, bool& StringNull, std::string& Data,
                 std::string& String) {
    TFbStatement S(*Db.dmSQLDatabase->IB_Connection,
                   "SELECT DATA, DATASTRING FROM FASTFOLDERS WHERE PATHNAME=:P");
    S.Set("P", TFbValue::Text(UTF8Encode(Path)));
    S.Open();
    ASSERT_TRUE(S.Fetch());
    DataNull = S.IsNull("DATA");
    StringNull = S.IsNull("DATASTRING");
    Data = S.AsText("DATA");
    String = S.AsText("DATASTRING");
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(UTF8Encode(C.Path));
    int64_t Id = 0;
    ASSERT_TRUE(Db.WriteFolderStream(C.Path, C.Stream, Id, false, 0, 0, 0, 0, NoCounts));
    bool DataNull = false, StringNull = false;
    std::string Data, String;
    Raw(C.Path, DataNull, StringNull, Data, String);
    EXPECT_EQ(DataNull, C.InRow);
    EXPECT_EQ(StringNull, !C.InRow);
    EXPECT_TRUE((C.InRow ? String : Data) == C.Stream);
    UnicodeString P = C.Path;
    std::string Back;
    int64_t BackId = -1;
    ASSERT_TRUE(Db.ReadFolderStream(P, &Back, BackId));
    EXPECT_TRUE(Back == C.Stream);
    // Rewritten in the other form, the first one's column is emptied.
    const std::string Other = C.InRow ? std::string(40000, 'o') : std::string("small");
    // With the flag true and the ID from the first write, this updates the same row. If the
    // earlier column kept its value, the row would hold two different streams.
    ASSERT_TRUE(Db.WriteFolderStream(C.Path, Other, Id, true, 0, 0, 0, 0, NoCounts));
    Raw(C.Path, DataNull, StringNull, Data, String);
    EXPECT_EQ(DataNull, !C.InRow);
    EXPECT_EQ(StringNull, C.InRow);
    BackId = -1;
    ASSERT_TRUE(Db.ReadFolderStream(P, &Back, BackId));
    EXPECT_TRUE(Back == Other);
  }
  // Rows written outside the writer, in each form.
  auto& Ins = Db.dmSQLDatabase->StmtText(
      "INSERT INTO FASTFOLDERS (ID, PATHNAME, UPDATED, DATA, DATASTRING) VALUES (:ID, :P, "
      "CURRENT_TIMESTAMP, :DATA, :DATASTRING)");
  // Starts with the four bytes that mark a compressed folder stream, but what follows was never
  // compressed. ReadFolderStream must hand it back unchanged, as unpacking is not its task.
  const std::string Old = "\x44\x33\x02\x01" + AllBytes;
  Ins.Set("ID", TFbValue::Int(900));
  Ins.Set("P", TFbValue::Text("\\blob"));
  Ins.Set("DATA", TFbValue::Blob(Old));
  Ins.Set("DATASTRING", TFbValue::Null());
  Ins.Execute();
  Ins.Set("ID", TFbValue::Int(901));
  Ins.Set("P", TFbValue::Text("\\row"));
  Ins.Set("DATA", TFbValue::Null());
  Ins.Set("DATASTRING", TFbValue::Text(Old));
  Ins.Execute();
  for (const char16_t* Path : {u"\\blob", u"\\row"}) {
    UnicodeString P = Path;
    std::string Back;
    int64_t Id = -1;
    ASSERT_TRUE(Db.ReadFolderStream(P, &Back, Id));
    EXPECT_TRUE(Back == Old) << UTF8Encode(Path);
  }
  Db.CloseDatabase(false, false, Now());
}

namespace {

// What one look-up of a folder row by path answers.
struct TFolderAnswer {
  bool Found = false;
  UnicodeString Path;
  std::string Stream;
  int64_t ID = 0;
  // The mark of volume 1, the one volume whose readability these tests change.
  bool Unreadable = false;
  // The path takes part in the comparison too, so a pass that answered with the asked spelling
  // where the engine gives the stored one would fail.
  bool operator==(const TFolderAnswer&) const = default;
};

// Used by the test library for its failure messages. It prints the length of the stream, as the
// bytes themselves may be binary and long.
std::ostream& operator<<(std::ostream& O, const TFolderAnswer& A) {
  return O << A.Found << " " << UTF8Encode(A.Path) << " id " << A.ID << " " << A.Stream.size()
           << " bytes" << (A.Unreadable ? " unreadable" : "");
}

TFolderAnswer LookUp(tSQLSyncDatabase& Db, const UnicodeString& Path) {
  TFolderAnswer A;
  A.Path = Path;
  TVolArray<bool> Marks{};
  int64_t Id = -1;
  A.Found = Db.ReadFolderStream(A.Path, &A.Stream, Id, &Marks);
  // A miss is given ID 0 whatever the call left in Id, so that two misses for the same path
  // compare equal.
  A.ID = A.Found ? Id : 0;
  A.Unreadable = Marks[1];
  return A;
}

} // namespace

// Folder rows read ahead in one pass answer every look-up by path as the
// engine does (other spellings the engine matches included), and any change
// of the database since the pass is never answered from the rows read.
TEST(SyncSQLDatabase, FolderRowsReadAheadAnswerAsTheEngineAndNeverStale) {
  // Includes the root in both spellings, other letter case, a trailing blank and missing paths.
  // How far these match depends on the collation, which is why the expected answers are taken from
  // the engine and not written out.
  const std::vector<UnicodeString> Asked = {u"\\",          u"",
                                            u"\\a",         u"\\A",
                                            u"\\a ",        u"\\a\\b",
                                            u"\\Gr\u00fcn", u"\\GR\u00dcN",
                                            u"\\missing",   u"\\large",
                                            u"\\unread",    u"\\a\\b\\c",
                                            u"\\a\\B",      u"\\Gr\u00fcn\\x"};
  for (bool CaseSensitive : {false, true}) {
    SCOPED_TRACE(CaseSensitive ? "case-sensitive" : "case-insensitive");
    TempDir D;
    TSQLOnlyDatabase Db;
    ASSERT_TRUE(Db.OpenDatabase(UPath(D.File("r.syncfdb")), false, true, true, CaseSensitive));
    const std::pair<const char16_t*, std::string> Rows[] = {
        {u"\\", "root"},
        {u"\\a", "a"},
        {u"\\a\\b", std::string("a\0b", 3)},
        {u"\\Gr\u00fcn", "gruen"},
        {u"\\large", std::string(40000, 'L')},
        {u"\\Gr\u00fcn\\x", "x"},
    };
    for (const auto& [Path, Stream] : Rows) {
      int64_t Id = 0;
      ASSERT_TRUE(Db.WriteFolderStream(Path, Stream, Id, false, 0, 0, 0, 0, NoCounts));
    }
    Db.MarkFolderReadability(u"\\unread", u"test", 1, false);
    Db.CommitNow();
    std::vector<TFolderAnswer> Engine;
    for (const UnicodeString& P : Asked)
      Engine.push_back(LookUp(Db, P));
    EXPECT_EQ(Db.ReadAheadPasses, 0) << "no pass without a hold";

    {
      // Read-ahead runs only while this object lives; leaving the block ends it. The same block
      // structure is used again for the row limit.
      auto Hold = Db.HoldFolderReadAhead();
      Db.ReadAheadAfterLookups = 2;
      for (size_t I = 0; I < Asked.size(); ++I)
        EXPECT_EQ(LookUp(Db, Asked[I]), Engine[I]) << UTF8Encode(Asked[I]);
      EXPECT_EQ(Db.ReadAheadPasses, 1);
      // Each row answers once: the root, asked as "" after "\\", was read
      // before the pass.
      EXPECT_EQ(Db.ReadAheadHits, 6);
      EXPECT_EQ(Db.FolderRowsReadAhead(), 1u);

      // Each change after a pass: the next look-up is the engine's, never
      // Stale.
      TFolderAnswer Stale;
      const std::pair<const char*, std::function<void()>> Changes[] = {
          {"stream rewritten",
           [&] {
             int64_t Id = 0;
             ASSERT_TRUE(Db.WriteFolderStream(u"\\a", "a2", Id, false, 0, 0, 0, 0, NoCounts));
           }},
          {"marked unreadable", [&] { Db.MarkFolderReadability(u"\\a", u"test", 1, false); }},
          {"renamed", [&] { EXPECT_EQ(Db.RenameFastFolder(u"\\a", u"\\z"), ffrrOK); }},
          {"tree deleted", [&] { Db.DeleteFastFoldersSubTreeByPath(u"\\a"); }},
          {"a statement of its own",
           [&] {
             // Goes past the class's own writing methods. The rows read ahead must be given up for
             // this change as well, so it is not enough for the named methods to drop them.
             auto& U = Db.dmSQLDatabase->StmtText(
                 "UPDATE FASTFOLDERS SET DATASTRING=:S WHERE PATHNAME=:P");
             U.Set("S", TFbValue::Text("direct"));
             U.Set("P", TFbValue::Text("\\a"));
             U.Execute();
           }},
          {"rolled back",
           [&] {
             // Read ahead with a change the rollback then undoes.
             int64_t Id = 0;
             ASSERT_TRUE(Db.WriteFolderStream(u"\\a", "undone", Id, false, 0, 0, 0, 0, NoCounts));
             const int64_t Passes = Db.ReadAheadPasses;
             // Looks up another folder until a new pass has begun, with at most 50 tries so that
             // the test cannot hang. \a is not used here because its row would then be spent
             // before the check below.
             for (int I = 0; I < 50 && Db.ReadAheadPasses == Passes; ++I)
               LookUp(Db, u"\\large");
             const int64_t Hits = Db.ReadAheadHits;
             Stale = LookUp(Db, u"\\a");
             // The extra hit proves that "undone" came from the rows read ahead. Only then does
             // the rollback have something outdated to expose.
             EXPECT_EQ(Db.ReadAheadHits, Hits + 1);
             EXPECT_EQ(Stale.Stream, "undone");
             Db.dmSQLDatabase->IB_Connection->Rollback();
           }},
      };
      for (const auto& [What, Change] : Changes) {
        SCOPED_TRACE(What);
        // Back to the first rows, read ahead again.
        Db.dmSQLDatabase->IB_Connection->Rollback();
        // Takes back the rename of the third change. In the other rounds \z does not exist and the
        // call does nothing, so its result is not checked.
        Db.RenameFastFolder(u"\\z", u"\\a");
        for (const auto& [Path, Stream] : Rows) {
          int64_t Id = 0;
          ASSERT_TRUE(Db.WriteFolderStream(Path, Stream, Id, false, 0, 0, 0, 0, NoCounts));
        }
        Db.CommitNow();
        Db.ReadAheadAfterLookups = 0;
        const int64_t Passes = Db.ReadAheadPasses;
        for (int I = 0; I < 50 && Db.ReadAheadPasses == Passes; ++I)
          LookUp(Db, u"\\large");
        // Without a new pass the next look-up would come from the engine, and the test would prove
        // nothing about outdated rows.
        ASSERT_GT(Db.ReadAheadPasses, Passes);
        const TFolderAnswer Before = LookUp(Db, u"\\a");
        ASSERT_TRUE(Before.Found);
        ASSERT_EQ(Before.Stream, "a");
        // The default for the answer that must not come back. The rollback case replaces it with
        // "undone", since there the row before the change and the row after it both read "a".
        Stale = Before;
        Change();
        const TFolderAnswer After = LookUp(Db, u"\\a");
        // The same look-up by a statement of the test's own.
        TFolderAnswer Fresh;
        // Filled in beforehand because a miss leaves the asked path as it was. After the rename
        // and the deletion the select finds no row, and this is then the expected answer.
        Fresh.Path = u"\\a";
        {
          TFbStatement S(*Db.dmSQLDatabase->IB_Connection,
                         "SELECT ID, DATASTRING, VOL1COUNT FROM FASTFOLDERS WHERE PATHNAME='\\a'");
          S.Open();
          if (S.Fetch()) {
            Fresh.Found = true;
            Fresh.ID = S.AsInt("ID");
            Fresh.Stream = S.AsText("DATASTRING");
            // A negative count for volume 1 is how the row stores the unreadable mark that LookUp
            // gets through its Marks array.
            Fresh.Unreadable = S.AsInt("VOL1COUNT") < 0;
          }
        }
        EXPECT_EQ(After, Fresh);
        EXPECT_NE(After, Stale) << "the change shows";
      }
      Db.dmSQLDatabase->IB_Connection->Rollback();
    }

    // The hold ended: the rows are freed at the next look-up, and no pass
    // is made without one.
    const int64_t Passes = Db.ReadAheadPasses;
    EXPECT_TRUE(LookUp(Db, u"\\large").Found);
    EXPECT_EQ(Db.FolderRowsReadAhead(), 0u);
    // The expected answers are taken afresh, since the rows have been rewritten since the first
    // list was made.
    Engine.clear();
    for (const UnicodeString& P : Asked)
      Engine.push_back(LookUp(Db, P));
    EXPECT_EQ(Db.ReadAheadPasses, Passes);

    // Rows beyond the limit are looked up on their own.
    {
      auto Hold = Db.HoldFolderReadAhead();
      Db.ReadAheadAfterLookups = 0;
      // With this limit the pass keeps one row, which gives the single hit counted below. The
      // other paths go to the engine and must not set off a further pass each.
      Db.ReadAheadLimit = 1;
      const int64_t Hits = Db.ReadAheadHits;
      for (size_t I = 0; I < Asked.size(); ++I)
        EXPECT_EQ(LookUp(Db, Asked[I]), Engine[I]) << UTF8Encode(Asked[I]);
      EXPECT_EQ(Db.ReadAheadPasses, Passes + 1) << "one pass, not one per row missing";
      EXPECT_EQ(Db.ReadAheadHits, Hits + 1);
    }
    Db.CloseDatabase(false, false, Now());
  }
}

namespace {

// Holds the first pass's thread after HoldAt rows until released or asked
// to stop (bounded), or raises there; later passes run freely.
struct TPassGate {
  std::mutex M;
  std::condition_variable Cv;
  int64_t HoldAt = 0, MostRows = 0;
  bool Raise = false, Held = false, Released = false, SawStop = false;
  std::function<void(int64_t, const std::atomic<bool>&)> Hook() {
    // Called on the pass's thread after each row, with the number of rows so far and the flag that
    // asks the pass to stop.
    return [this](int64_t Rows, const std::atomic<bool>& Stopping) {
      std::unique_lock L(M);
      MostRows = Rows;
      // Held stays true once it is set, so the gate works for the first pass and lets later ones
      // through.
      if (Rows != HoldAt || Held) return;
      Held = true;
      // The lock is released as the exception leaves the function. Held is already set, so a
      // second pass would not raise again, and the test can tell from the number of passes whether
      // one was started.
      if (Raise) throw fbdb::EFirebird(u"connection lost in the test", -902, 0);
      Cv.notify_all();
      // Wakes every millisecond to look at both flags, as a change of Stopping does not notify
      // this condition variable. The 20000 rounds limit the wait to roughly 20 seconds or a little
      // more if neither flag is ever set.
      for (int I = 0; I < 20000 && !Released && !Stopping; ++I)
        Cv.wait_for(L, std::chrono::milliseconds(1));
      SawStop = Stopping;
    };
  }
  bool WaitHeld() {
    // Returns false if the pass has not reached its row within 20 seconds, so a pass that never
    // starts fails the test and does not block it.
    std::unique_lock L(M);
    return Cv.wait_for(L, std::chrono::seconds(20), [&] { return Held; });
  }
  void Release() {
    const std::lock_guard L(M);
    Released = true;
  }
};

} // namespace

// Rows are answered while the pass's thread still reads; a row not read yet
// is waited for; any use of the attachment meanwhile stops the thread
// before it runs, and nothing stale or lost is answered; closing or
// destroying the database during a pass neither hangs nor crashes; an error
// of the pass leaves every path to the engine.
TEST(SyncSQLDatabase, FolderRowsReadAheadWhileThePassStillReads) {
  // Changed is read ahead, not yet answered, when it changes.
  constexpr int Folders = 200, HoldAt = 50, Asked = 25, Changed = 30;
  // The cases depend on the order 25, 30, 50, 200: the first 25 rows are answered while the gate
  // is closed, row 30 has been read but not answered when it changes, row 50 is where the pass
  // stands, and 150 rows are still unread.
  enum TKind { kRelease, kOwnSelect, kWrite, kCommit, kRollback, kClose, kDestroy, kError };
  const std::pair<const char*, TKind> Cases[] = {
      {"released", kRelease},
      {"a select of the test's own", kOwnSelect},
      {"a write", kWrite},
      {"a commit", kCommit},
      {"a rollback", kRollback},
      {"the database closed", kClose},
      {"the database destroyed", kDestroy},
      {"an error of the pass", kError},
  };
  for (const auto& [What, Kind] : Cases) {
    SCOPED_TRACE(What);
    TempDir D;
    const UnicodeString File = UPath(D.File("p.syncfdb"));
    // Held by pointer so that one case can destroy the object while the pass is under way.
    auto Db = std::make_unique<TSQLOnlyDatabase>();
    ASSERT_TRUE(Db->OpenDatabase(File, false, true, true, false));
    for (int I = 0; I < Folders; ++I) {
      int64_t Id = 0;
      ASSERT_TRUE(Db->WriteFolderStream(u"\\f" + IntToStr(I), "s" + std::to_string(I), Id, false, 0,
                                        0, 0, 0, NoCounts));
    }
    Db->CommitNow();
    // The pass's own order, so that the first look-ups meet published rows.
    std::vector<UnicodeString> Order;
    // The select has no ORDER BY on purpose: it yields the rows in the order in which the pass
    // reads them. In another order an early look-up could ask for a row beyond the gate and wait
    // for it.
    for (const std::string& P : Rows(*Db, "SELECT PATHNAME FROM FASTFOLDERS", "PATHNAME"))
      Order.push_back(UPath(P));
    ASSERT_EQ(Order.size(), size_t(Folders));
    // Asked last. That a path has no row is known from the pass only when all its rows have been
    // read.
    Order.push_back(u"\\missing");
    std::vector<TFolderAnswer> Engine;
    for (const UnicodeString& P : Order)
      Engine.push_back(LookUp(*Db, P));

    TPassGate Gate;
    Gate.HoldAt = HoldAt;
    Gate.Raise = Kind == kError;
    std::vector<TFolderAnswer> Answers;
    {
      auto Hold = Db->HoldFolderReadAhead();
      Db->ReadAheadAfterLookups = 0;
      Db->AfterRowReadAhead = Gate.Hook();
      // This look-up starts the pass and is itself answered from it: it is the first of the 25
      // hits counted below.
      Answers.push_back(LookUp(*Db, Order[0]));
      if (Kind != kError) {
        ASSERT_TRUE(Gate.WaitHeld());
        for (int I = 1; I < Asked; ++I)
          Answers.push_back(LookUp(*Db, Order[size_t(I)]));
        EXPECT_EQ(Db->ReadAheadHits, Asked) << "answered while the pass still reads";
        EXPECT_FALSE(Gate.SawStop);
      }
      std::thread Releaser;
      switch (Kind) {
      case kRelease:
        // The next row is waited for until the pass reads it.
        Releaser = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          Gate.Release();
        });
        break;
      case kOwnSelect:
        EXPECT_EQ(Rows(*Db, "SELECT PATHNAME FROM FASTFOLDERS", "PATHNAME").size(),
                  size_t(Folders));
        break;
      case kWrite:
      case kRollback: {
        int64_t Id = 0;
        // The write needs the connection that the pass is using, so the pass must have ended
        // before it runs. The rollback case shares this code and must afterwards show the old
        // stream.
        ASSERT_TRUE(
            Db->WriteFolderStream(Order[Changed], "changed", Id, true, 0, 0, 0, 0, NoCounts));
        if (Kind == kRollback) Db->dmSQLDatabase->IB_Connection->Rollback();
        break;
      }
      case kCommit:
        Db->CommitNow();
        break;
      case kClose:
        EXPECT_TRUE(Db->CloseDatabase(false, false, Now()));
        break;
      case kDestroy:
        // The pass's thread uses the object's connection, so the destructor has to stop the thread
        // and wait for it before anything is freed.
        Db.reset();
        break;
      case kError:
        break;
      }
      if (Kind != kRelease && Kind != kError) {
        // Nobody released the gate in these cases. Had the stop flag not been set, the call above
        // would have waited out the gate's limit, and SawStop would be false.
        EXPECT_TRUE(Gate.SawStop) << "the pass was stopped, not released";
        EXPECT_EQ(Gate.MostRows, HoldAt) << "no row read beside the other use";
      }
      if (Kind == kClose || Kind == kDestroy) {
        // After the close or the destruction the remaining look-ups need an open database again,
        // which also shows that the file was given up.
        if (!Db) Db = std::make_unique<TSQLOnlyDatabase>();
        ASSERT_TRUE(Db->OpenDatabase(File, false, true, true, false));
      }
      for (size_t I = Answers.size(); I < Order.size(); ++I)
        Answers.push_back(LookUp(*Db, Order[I]));
      // Must be joined before it goes out of scope, since destroying a thread that is still
      // joinable ends the program.
      if (Releaser.joinable()) Releaser.join();
      if (Kind == kRelease) {
        EXPECT_EQ(Db->ReadAheadHits, Folders) << "every row answered from the pass";
        EXPECT_EQ(Gate.MostRows, Folders);
      }
      if (Kind == kOwnSelect) {
        // A select changes nothing, so the 50 rows read before the stop stay valid and are used
        // up. After a write they would have to be dropped.
        EXPECT_EQ(Db->ReadAheadHits, HoldAt) << "the rows read before the stop still answer";
      }
      if (Kind == kError) {
        EXPECT_LE(Db->ReadAheadHits, HoldAt) << "no row after the error";
        EXPECT_EQ(Db->FolderRowsReadAhead(), 0u) << "the rows are dropped";
        EXPECT_EQ(Db->ReadAheadPasses, 1) << "the error is not repeated";
      }
    }
    // What the engine answers now, the hold over.
    if (Kind == kWrite) Engine[Changed].Stream = "changed";
    for (size_t I = 0; I < Order.size(); ++I) {
      EXPECT_EQ(Answers[I], Engine[I]) << UTF8Encode(Order[I]);
      // The hold is gone at this point, so this second look-up comes from the engine and confirms
      // the expected list itself.
      EXPECT_EQ(LookUp(*Db, Order[I]), Engine[I]) << UTF8Encode(Order[I]);
    }
    Db->CloseDatabase(false, false, Now());
  }
}

// The streams the pass's thread unpacks read as the stored ones, and a
// damaged stream raises as it does without the pass.
TEST(SyncSQLDatabase, StreamsUnpackedAheadReadAsTheStoredOnes) {
  TempDir D;
  const UnicodeString File = UPath(D.File("u.syncfdb"));
  constexpr int Folders = 100;
  auto Folder = [](int F) { return u"\\d" + IntToStr(F); };
  {
    tFastSyncDatabase Db;
    ASSERT_TRUE(Db.OpenDatabase(File, false, true, true, true));
    for (int F = 0; F < Folders; ++F)
      for (int I = 0; I < 3 + F % 4; ++I) {
        tDatabaseRec Rec;
        Rec.VolData[1].FileSize = F * 100 + I;
        Rec.VolData[1].Flags = dbfHasData | dbfExists;
        Rec.OrigNamesUTF8[1] = "Orig " + std::to_string(I);
        ASSERT_GT(Db.AddRecord(Folder(F) + u"\\f" + IntToStr(I) + u".txt", Rec, true, false, true),
                  0);
      }
    ASSERT_TRUE(Db.CloseDatabase(false, false, Now()));
  }
  tFastSyncDatabase Db;
  ASSERT_TRUE(Db.OpenDatabase(File, false, true, true, true));
  {
    UnicodeString P = Folder(7);
    std::string S;
    int64_t Id = -1;
    ASSERT_TRUE(Db.ReadFolderStream(P, &S, Id));
    ASSERT_GT(S.size(), 12u);
    // Inverts every third byte but leaves the first eight alone, so the stream still carries its
    // mark as a compressed one and fails when it is unpacked.
    for (size_t I = 8; I < S.size(); I += 3)
      S[I] = char(~S[I]);
    ASSERT_TRUE(Db.WriteFolderStream(Folder(7), S, Id, true, 0, 0, 0, 0, TVolCountArray{}));
    Db.CommitNow();
  }
  // Every record of a folder as text, or the error its reading raised.
  auto Contents = [&](const UnicodeString& Path) -> std::string {
    // An error becomes part of the text, so the damaged folder can be compared like the others:
    // with the pass it must raise the same message as without it.
    TFolderContents Fc(&Db);
    UnicodeString P = Path;
    int32_t Id = 0;
    try {
      if (!Db.ReadFolderContents(P, &Fc, Id)) return "none";
    } catch (const std::exception& E) {
      return std::string("error: ") + E.what();
    }
    return RecordsText(Fc);
  };
  std::vector<std::string> Stored;
  for (int F = 0; F < Folders; ++F)
    Stored.push_back(Contents(Folder(F)));
  ASSERT_EQ(Stored[7].rfind("error: ", 0), 0u) << Stored[7];
  // Folder 8 has 3 + 8 % 4 = 3 records, so f2.txt is its last one, with size 8 * 100 + 2 = 802.
  ASSERT_NE(Stored[8].find("f2.txt 802 Orig 2;"), std::string::npos) << Stored[8];

  auto Hold = Db.HoldFolderReadAhead();
  Db.ReadAheadAfterLookups = 0;
  // A path without a row starts the pass without using up any of the rows that are counted next.
  EXPECT_EQ(Contents(u"\\nothing"), "none");
  ASSERT_EQ(Db.ReadAheadPasses, 1);
  // Every stream but the damaged one unpacked before the reads.
  const int64_t Packed = int64_t(Db.FolderRowsReadAhead()) - 1;
  ASSERT_GE(Packed, Folders - 1);
  for (int I = 0; I < 2000 && Db.StreamsUnpackedAhead() < Packed; ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(Db.StreamsUnpackedAhead(), Packed);
  // Taken after the waiting is over, so any later rise would come from the reading thread
  // unpacking a stream that should have been ready.
  const int64_t Unpacked = Db.DecompressionCount.load();
  for (int F = 0; F < Folders; ++F)
    EXPECT_EQ(Contents(Folder(F)), Stored[size_t(F)]) << F;
  EXPECT_EQ(Db.ReadAheadHits, Folders);
  EXPECT_EQ(Db.DecompressionCount.load(), Unpacked) << "the reader unpacked none itself";
}

// Over many folders the bodies unpacked ahead and not yet taken stay within
// their bound: the unpacker waits for the listing and goes on as it takes
// them, a listing in another order than the pass's is not blocked, and
// every folder reads as without the pass.
TEST(SyncSQLDatabase, StreamsUnpackedAheadStayWithinTheirBound) {
  TempDir D;
  const UnicodeString File = UPath(D.File("b.syncfdb"));
  constexpr int Folders = 240, Records = 8;
  // 8192 bytes, far less than the bodies of the 240 folders need together. The check on Total
  // below makes sure of this by asking for more than eight times as much.
  constexpr size_t Bound = 8 << 10;
  auto Folder = [](int F) { return u"\\d" + IntToStr(F); };
  {
    tFastSyncDatabase Db;
    ASSERT_TRUE(Db.OpenDatabase(File, false, true, true, true));
    for (int F = 0; F < Folders; ++F)
      for (int I = 0; I < Records; ++I) {
        tDatabaseRec Rec;
        Rec.VolData[1].FileSize = F * 100 + I;
        Rec.VolData[1].Flags = dbfHasData | dbfExists;
        Rec.OrigNamesUTF8[1] = "Original name of file " + std::to_string(F * 100 + I);
        ASSERT_GT(Db.AddRecord(Folder(F) + u"\\f" + IntToStr(I) + u".txt", Rec, true, false, true),
                  0);
      }
    ASSERT_TRUE(Db.CloseDatabase(false, false, Now()));
  }
  tFastSyncDatabase Db;
  ASSERT_TRUE(Db.OpenDatabase(File, false, true, true, true));
  auto Contents = [&](const UnicodeString& Path) -> std::string {
    TFolderContents Fc(&Db);
    UnicodeString P = Path;
    int32_t Id = 0;
    if (!Db.ReadFolderContents(P, &Fc, Id)) return "none";
    return RecordsText(Fc);
  };
  // Waits (bounded) until Done holds.
  auto Await = [](const std::function<bool()>& Done) {
    // At most 2000 rounds of 5 ms, about ten seconds. The condition is tested once more at the
    // end, so the result is right even when the last round made it true.
    for (int I = 0; I < 2000 && !Done(); ++I)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Done();
  };
  std::vector<UnicodeString> Order;
  // Gives the pass's own order, which the first case below needs. The root is skipped, as it is
  // not one of the 240 folders.
  for (const std::string& P : Rows(Db, "SELECT PATHNAME FROM FASTFOLDERS", "PATHNAME"))
    if (P != "\\") Order.push_back(UPath(P));
  ASSERT_EQ(Order.size(), size_t(Folders));
  std::map<UnicodeString, std::string> Stored;
  for (const UnicodeString& P : Order) {
    Stored[P] = Contents(P);
    ASSERT_NE(Stored[P].find("f7.txt "), std::string::npos) << Stored[P];
  }

  // Without a bound every body is held at once.
  size_t Total = 0;
  {
    auto Hold = Db.HoldFolderReadAhead();
    Db.ReadAheadAfterLookups = 0;
    // Measures what all bodies need together. Without this figure a bound that is never reached
    // could look as if it were kept.
    Db.ReadAheadUnpackedLimit = SIZE_MAX;
    ASSERT_EQ(Contents(u"\\nothing"), "none");
    ASSERT_TRUE(Await([&] { return Db.StreamsUnpackedAhead() >= Folders; }));
    Total = Db.UnpackedAheadHeld();
    ASSERT_GT(Total, 8 * Bound) << "the bound below must matter";
  }
  EXPECT_EQ(Contents(u"\\nothing"), "none") << "drops the pass of the hold gone";

  struct TCase {
    const char* What;
    size_t Bound;
    bool Reversed;
  };
  // The third bound is smaller than any single body, so nothing may be unpacked ahead and the
  // listing has to do it all itself.
  const TCase Cases[] = {
      {"the listing in the pass's order", Bound, false},
      {"the listing in the reverse order", Bound, true},
      {"every stream too big for the bound: left to the listing", 64, false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    const size_t Limit = C.Bound;
    const bool Reversed = C.Reversed;
    const bool Unpacks = Limit == Bound;
    std::vector<UnicodeString> Asked = Order;
    if (Reversed) std::reverse(Asked.begin(), Asked.end());
    const int64_t Hits = Db.ReadAheadHits;
    auto Hold = Db.HoldFolderReadAhead();
    Db.ReadAheadAfterLookups = 0;
    Db.ReadAheadUnpackedLimit = Limit;
    ASSERT_EQ(Contents(u"\\nothing"), "none");
    if (Unpacks) {
      ASSERT_TRUE(Await([&] { return Db.UnpackedAheadHeld() >= Limit; }));
    }
    const int64_t Filled = Db.StreamsUnpackedAhead();
    // A pause in which an unpacker that ignored the bound would go on and change the count. With
    // the tiny bound both counts are 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(Db.StreamsUnpackedAhead(), Filled) << "the unpacker waits at the bound";
    EXPECT_LT(Filled, Folders / 4);
    for (size_t I = 0; I < Asked.size(); ++I) {
      EXPECT_EQ(Contents(Asked[I]), Stored[Asked[I]]) << UTF8Encode(Asked[I]);
      // In the pass's order the listing has now taken each body that was ready when the bound was
      // reached, so there is room and further ones must follow. In reverse order the folders asked
      // first are others than those unpacked, so this point says nothing there.
      if (Unpacks && !Reversed && I + 1 == size_t(Filled)) {
        EXPECT_TRUE(Await([&] { return Db.StreamsUnpackedAhead() > Filled; }))
            << "the unpacker goes on as the listing takes its bodies";
      }
    }
    EXPECT_EQ(Db.ReadAheadHits, Hits + Folders);
    // The bound may be passed, as the wait above ends at or over it, but never by as much as the
    // bound again.
    EXPECT_LE(Db.UnpackedAheadPeak(), 2 * Limit);
    if (Unpacks) {
      EXPECT_GE(Db.UnpackedAheadPeak(), Limit);
    } else {
      EXPECT_EQ(Db.StreamsUnpackedAhead(), 0);
    }
    // A body left over would count against the bound for the rest of the hold and slow down the
    // unpacker.
    EXPECT_EQ(Db.UnpackedAheadHeld(), 0u) << "every body unpacked was taken";
    // Ends the hold early so that the look-up on the next line drops the remaining rows and the
    // next case starts with a pass of its own.
    Hold.reset();
    EXPECT_EQ(Contents(u"\\nothing"), "none");
  }
}

TEST(SyncSQLDatabase, ConstraintRetriesAreBounded) {
  TempDir D;
  TSQLOnlyDatabase Db;
  ASSERT_TRUE(Db.OpenDatabase(UPath(D.File("c.syncfdb")), false, true, true, false));
  // Prepared statements are freed first because the engine can refuse to alter a table that one of
  // them still uses.
  Db.dmSQLDatabase->FreeStatements();
  Db.dmSQLDatabase->IB_Connection->ExecuteScript(
      "ALTER TABLE FASTFOLDERS ADD CONSTRAINT NEVER CHECK (FILECOUNT < 0);\ncommit work;");
  int64_t Id = 0;
  // A refused insert is normally tried again as an update and a missed update as an insert. Here
  // the new check refuses a file count of 1 each time, so only a limit on the attempts ends the
  // exchange.
  EXPECT_FALSE(Db.WriteFolderStream(u"\\x", "x", Id, false, 1, 0, 0, 0, NoCounts))
      << "a constraint that always refuses ends the write, it does not loop";
}

TEST(SyncSQLDatabase, MarkFolderReadabilityCounts) {
  TempDir D;
  TSQLOnlyDatabase Db;
  ASSERT_TRUE(Db.OpenDatabase(UPath(D.File("m.syncfdb")), false, true, true, false));
  int64_t Id = 0;
  ASSERT_TRUE(Db.WriteFolderStream(u"\\f", "f", Id, false, 0, 3, 0, 0, {3, 0, 0, 0, 0}));
  auto Count = [&](const UnicodeString& Path) {
    TFbStatement S(*Db.dmSQLDatabase->IB_Connection,
                   "SELECT VOL1COUNT AS V FROM FASTFOLDERS WHERE PATHNAME=:P");
    S.Set("P", TFbValue::Text(UTF8Encode(Path)));
    S.Open();
    EXPECT_TRUE(S.Fetch());
    return S.AsInt("V");
  };
  // The first mark turns the count 3 into -3 and so keeps the number. A further mark, or one on a
  // count of 0, gives -1, and making the folder readable gives 0 again.
  struct {
    bool Readable;
    int64_t After;
  } Steps[] = {{false, -3}, {false, -1}, {true, 0}, {true, 0}, {false, -1}};
  for (auto& St : Steps) {
    // The path is passed without its leading delimiter and still has to find the row of \f.
    Db.MarkFolderReadability(u"f", u"test", 1, St.Readable);
    EXPECT_EQ(Count(u"\\f"), St.After);
  }
  // A folder without a row gets one without contents; reading it succeeds.
  Db.MarkFolderReadability(u"\\new", u"test", 1, false);
  UnicodeString P = u"\\new";
  std::string S = "unchanged";
  // Filled for each volume: volume 1 was marked and volume 2 was not, which shows that a mark
  // stays with its own volume.
  TVolArray<bool> Marks{};
  int64_t NewId = -1;
  ASSERT_TRUE(Db.ReadFolderStream(P, &S, NewId, &Marks));
  EXPECT_TRUE(Marks[1]);
  EXPECT_FALSE(Marks[2]);
  // Volumes run from 1 to 5. Index 6 is refused with an exception before it can become the name of
  // a column that does not exist.
  EXPECT_THROW(Db.MarkFolderReadability(u"\\f", u"x", 6, true), Exception);
}

TEST(SyncSQLDatabase, ConfigRowRoundTripsWithTheCheckpointEnciphered) {
  TempDir D;
  TSQLOnlyDatabase Db;
  ASSERT_TRUE(Db.OpenDatabase(UPath(D.File("cfg.syncfdb")), false, true, true, false));
  tDBConfigRec Rec, Back;
  EXPECT_FALSE(Db.ReadConfig(Back)) << "a new database has no row";
  for (int N = 1; N <= 5; ++N) {
    Rec.SysIDs[N] = "host-" + std::to_string(N) + "-\xc3\xa4";
    // Just below the largest 32-bit value, 4294967294 for the first volume, so a detour through a
    // signed 32-bit column or variable would show.
    Rec.VolIDs[N] = 4294967295u - N;
    Rec.VolLabels[N] = "label'" + std::to_string(N);
    Rec.Paths[N] = "/srv/d\xc3\xa4t\xc3\xa4/" + std::to_string(N);
    Rec.LastUsed[N] = 45000.5 + N;
    Rec.VolFlags[N] = N * 3;
    // Above 2 to the power of 40, which is lost if the size passes through 32 bits at any point.
    Rec.VolSizes[N] = (int64_t(1) << 40) + N;
  }
  Rec.CloudCheckpoint = "cursor=abc123;page=7";
  ASSERT_TRUE(Db.WriteConfig(Rec));
  ASSERT_TRUE(Db.ReadConfig(Back));
  for (int N = 1; N <= 5; ++N) {
    EXPECT_EQ(Back.SysIDs[N], Rec.SysIDs[N]);
    EXPECT_EQ(Back.VolIDs[N], Rec.VolIDs[N]);
    EXPECT_EQ(Back.VolLabels[N], Rec.VolLabels[N]);
    EXPECT_EQ(Back.Paths[N], Rec.Paths[N]);
    EXPECT_EQ(Back.VolFlags[N], Rec.VolFlags[N]);
    EXPECT_EQ(Back.VolSizes[N], Rec.VolSizes[N]);
    // Compared with a tolerance because the time is converted on its way to the database and back;
    // 1e-6 of a day is less than a tenth of a second.
    EXPECT_NEAR(Back.LastUsed[N], Rec.LastUsed[N], 1e-6);
  }
  EXPECT_EQ(Back.Version, 1);
  EXPECT_EQ(Back.CloudCheckpoint, Rec.CloudCheckpoint);
  auto Stored = Rows(Db, "SELECT CLOUDCHECKPOINTLONG AS C FROM CONFIG", "C");
  ASSERT_EQ(Stored.size(), 1u);
  EXPECT_NE(Stored[0], Rec.CloudCheckpoint) << "stored enciphered";
  // Writing again updates the one row.
  Rec.SysIDs[1] = "other";
  ASSERT_TRUE(Db.WriteConfig(Rec));
  EXPECT_EQ(Scalar(Db, "SELECT COUNT(*) AS V FROM CONFIG"), 1);
  // The key is a setting: under another key the stored text comes back as
  // it is stored.
  AnsiString Saved = DBCloudCheckpointKey;
  DBCloudCheckpointKey = "another-key-of-21chrs";
  ASSERT_TRUE(Db.ReadConfig(Back));
  DBCloudCheckpointKey = Saved;
  EXPECT_EQ(Back.CloudCheckpoint, Stored[0]);
  Db.CloseDatabase(false, false, Now());
  TSQLOnlyDatabase Closed;
  // An object that never opened a database raises and does not return false, since false means
  // that there is no row yet.
  EXPECT_THROW(Closed.ReadConfig(Back), EDBException);
}

namespace {

// The 210 bytes of per-volume values of each entry of a stored folder row,
// by name: the row read by SQL, its body unpacked by the library codec and
// walked by the stored layout (count; per entry the name, i64 FileID,
// alternates count, five original names, 210, the values).
std::map<std::string, std::string> StoredVolumes(tSQLSyncDatabase& Db, const std::string& Folder) {
  TFbStatement S(*Db.dmSQLDatabase->IB_Connection,
                 "SELECT DATA, DATASTRING FROM FASTFOLDERS WHERE PATHNAME=:P");
  S.Set("P", TFbValue::Text(Folder));
  S.Open();
  std::map<std::string, std::string> R;
  if (!S.Fetch()) {
    ADD_FAILURE() << "no row " << Folder;
    return R;
  }
  // The stream is in one of two columns, depending on its length, so the reader has to accept
  // both.
  const std::string Stored = S.IsNull("DATA") ? S.AsText("DATASTRING") : S.AsText("DATA");
  if (Stored.size() < 4 || Stored.compare(0, 4, "\x44\x33\x02\x01") != 0) {
    ADD_FAILURE() << "not a compressed folder stream";
    return R;
  }
  TMemoryStream In, Plain;
  In.WriteBuffer(Stored.data(), int32_t(Stored.size()));
  // Skips the four marking bytes, which are not part of the packed data.
  In.SetPosition(4);
  ReadDecompressedFrom(&In, &Plain);
  const std::string B(static_cast<const char*>(Plain.Memory()), size_t(Plain.Size()));
  size_t At = 0;
  // Puts four bytes together with the lowest first and moves on. The check of the length turns a
  // wrong layout into an exception instead of a read past the end.
  auto U32 = [&] {
    uint32_t V = 0;
    if (At + 4 > B.size()) throw std::runtime_error("short body");
    for (int i = 0; i < 4; ++i)
      V |= uint32_t(uint8_t(B[At + size_t(i)])) << (8 * i);
    At += 4;
    return V;
  };
  // Reads a length and then that many bytes. The position is moved first, so the text lies in the
  // N bytes just before it.
  auto Str = [&] {
    const uint32_t N = U32();
    if (At + N > B.size()) throw std::runtime_error("short body");
    At += N;
    return B.substr(At - N, N);
  };
  for (uint32_t Count = U32(), I = 0; I < Count; ++I) {
    const std::string Name = Str();
    // The 64-bit file ID is skipped as two 32-bit halves, since no check needs its value.
    U32(), U32();                 // FileID
    EXPECT_EQ(U32(), 0u) << Name; // no alternates
    EXPECT_EQ(U32(), 5u) << Name; // original names
    for (int O = 0; O < 5; ++O)
      Str();
    EXPECT_EQ(U32(), 210u) << Name;
    // 210 bytes are five volume slots of 42 bytes each, which the test below addresses by offset.
    R[Name] = B.substr(At, 210);
    At += 210;
  }
  // Finding the closing value here shows that the walk went through the entries with the right
  // lengths.
  EXPECT_EQ(U32(), 0x04030201u);
  return R;
}

// Builds the string byte by byte from numbers, so zeros stay part of it and values above 127 can
// be written as they are.
std::string Bytes(std::initializer_list<int> V) {
  std::string S;
  for (int B : V)
    S += char(B);
  return S;
}

} // namespace

// A slot's time known exact is stored with bit 0x4000 of its flags (offset
// 24 of the slot's 42 bytes) where it stands on a whole minute, and only
// there; a slot without the bit on a whole minute (every record of an older
// database) reads as possibly coarse. Expected bytes written out by hand.
TEST(SyncSQLDatabase, AnExactTimeOnAWholeMinuteIsStoredAsSuch) {
  TempDir D;
  const UnicodeString File = UPath(D.File("exact.syncfdb"));
  // 221666667 whole minutes after 1601: 133000000200000000 ticks, bytes
  // 00 42 0c a7 cb 82 d8 01 low first.
  const TFileTime Minute = 133000000200000000LL;
  const std::string MinuteBytes = Bytes({0x00, 0x42, 0x0c, 0xa7, 0xcb, 0x82, 0xd8, 0x01});
  struct TCase {
    const char16_t* Name;
    TFileTime Time;
    bool LeftExact, RightExact;
    std::string LeftFlags, RightFlags; // the four bytes at offset 24 of slots 1 and 3
    bool LeftCoarse, RightCoarse;      // as read back
  } Cases[] = {
      // Left local, right a server listing in minutes that gave its exact time.
      {u"exact", Minute, true, true, Bytes({0x03, 0x40, 0, 0}), Bytes({0x03, 0xc0, 0, 0}), false,
       false},
      // The right time only as listed.
      {u"listed", Minute, true, false, Bytes({0x03, 0x40, 0, 0}), Bytes({0x03, 0x80, 0, 0}), false,
       true},
      // Off the minute the time itself tells it is no listed minute.
      {u"second", Minute + 10000000, true, true, Bytes({0x03, 0, 0, 0}), Bytes({0x03, 0x80, 0, 0}),
       false, false},
  };
  {
    tFastSyncDatabase Db;
    ASSERT_TRUE(Db.OpenDatabase(File, false, true, true, false));
    // Volumes 1 and 3 are used, leaving slot 2 empty between them. The right side is therefore
    // found at offset 2 * 42 = 84 below, and an index that is off by one would not go unnoticed.
    Db.LeftVolIdx = 1;
    Db.RightVolIdx = 3;
    for (const TCase& C : Cases) {
      PFileListEntry E = NewFileListEntry();
      E->SetSubpath(u"\\d", u"\\d");
      E->SetNameW(C.Name);
      E->SetExistsLeft(true);
      E->SetExistsRight(true);
      E->LeftTime = E->RightTime = C.Time;
      E->LeftSize = E->RightSize = 5;
      // Set for every entry here. In the expected bytes it shows as 0x80 in the second flag byte
      // of the right side, beside 0x40 where the exact time is known; the left side never has it.
      E->Flags |= efNoSeconds;
      E->SetStateBit(stExactTimeLeft, C.LeftExact);
      E->SetStateBit(stExactTimeRight, C.RightExact);
      EXPECT_GT(Db.AddRecord(*E, false, false, rtAny, false, true), 0);
      delete DisposeFileListEntry(E);
    }
    // A record as an older program wrote it: no bit, on the minute.
    tDatabaseRec Old;
    Old.VolData[1].Flags = Old.VolData[3].Flags = dbfHasData | dbfExists;
    Old.VolData[1].FileTime = Old.VolData[3].FileTime = Minute;
    ASSERT_GT(Db.AddRecord(u"\\d\\old", Old, true, false, true), 0);
    ASSERT_TRUE(Db.CloseDatabase(false, false, Now()));
  }
  {
    TSQLOnlyDatabase Db;
    // Opened without the folder cache, because the bytes as stored are what counts here.
    ASSERT_TRUE(Db.OpenDatabase(File, false, true, true, false));
    const auto Stored = StoredVolumes(Db, "\\d");
    ASSERT_EQ(Stored.size(), 4u);
    for (const TCase& C : Cases) {
      const std::string N = UTF8Encode(C.Name);
      SCOPED_TRACE(N);
      ASSERT_EQ(Stored.count(N), 1u);
      const std::string& V = Stored.at(N);
      // The flags of slot 1 are at offset 24, those of slot 3 at 84 + 24 = 108.
      EXPECT_EQ(V.substr(0 * 42 + 24, 4), C.LeftFlags);
      EXPECT_EQ(V.substr(2 * 42 + 24, 4), C.RightFlags);
      // The file time lies at offset 8 of a slot. The entry one second later, 10000000 ticks, has
      // other bytes and is checked by its flags.
      if (C.Time == Minute) {
        EXPECT_EQ(V.substr(0 * 42 + 8, 8), MinuteBytes);
        EXPECT_EQ(V.substr(2 * 42 + 8, 8), MinuteBytes);
      }
    }
    EXPECT_EQ(Stored.at("old").substr(24, 4), Bytes({0x03, 0, 0, 0}));
    Db.CloseDatabase(false, false, Now());
  }
  tFastSyncDatabase Db;
  ASSERT_TRUE(Db.OpenDatabase(File, false, true, true, false));
  // The handle is released whether or not the record could be read, so a failing case does not
  // leave a folder held.
  auto Read = [&](const UnicodeString& Path, tDatabaseRec& R) {
    UnicodeString P = Path;
    const int64_t H = Db.FindRecord(P, true, false, true, false);
    const bool Ok = H > 0 && Db.ReadRecord(H, R);
    Db.UnlockListUsage(H, u"test");
    return Ok;
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(UTF8Encode(C.Name));
    tDatabaseRec R;
    ASSERT_TRUE(Read(UnicodeString(u"\\d\\") + C.Name, R));
    EXPECT_EQ(StoredTimeCoarse(R.VolData[1].Flags, R.VolData[1].FileTime), C.LeftCoarse);
    EXPECT_EQ(StoredTimeCoarse(R.VolData[3].Flags, R.VolData[3].FileTime), C.RightCoarse);
  }
  tDatabaseRec R;
  ASSERT_TRUE(Read(u"\\d\\old", R));
  EXPECT_TRUE(StoredTimeCoarse(R.VolData[1].Flags, R.VolData[1].FileTime));
  EXPECT_TRUE(StoredTimeCoarse(R.VolData[3].Flags, R.VolData[3].FileTime));
  ASSERT_TRUE(Db.CloseDatabase(false, false, Now()));
}

// A checksum row that is not there is no record, without a word; a read
// that fails is an error naming the database file, never "no record".
TEST(SyncSQLDatabase, AFailedChecksumReadIsNamedNotTakenForNoRecord) {
  TempDir D;
  TSQLOnlyDatabase Db;
  const std::string File = D.File("md.syncfdb");
  ASSERT_TRUE(Db.OpenDatabase(UPath(File), false, true, true, false));
  int64_t Folder = 0;
  ASSERT_TRUE(Db.WriteFolderStream(u"\\d", "d", Folder, false, 0, 0, 0, 0, NoCounts));
  tDatabaseRec Rec;
  Rec.FileID = 42;
  Rec.ParentID = Folder;
  TDBByteArray Empty(u"none");
  ASSERT_TRUE(Db.AddBinaryData(Rec, rtMD5, Empty, 4096, 1, 1, 1, u"\\d\\f", 0, 0, u"", "sums"));
  int32_t Kind = -1, SeqID = 0, SeqNum = 0, Slice = 0, Flags = 0;
  AnsiString Raw;
  // Kind, sequence and slice size are returned through the captured variables. Raw is cleared
  // first, so text from an earlier call cannot be mistaken for a result.
  auto Read = [&](int64_t ID, int32_t Desired) {
    Raw.clear();
    return Db.GetBinaryData(ID, rtMD5, Slice, SeqID, SeqNum, 1, Desired, 30, Flags, Kind, nullptr,
                            &Raw);
  };
  // Output is captured to show that a missing row is silent; the four desired kinds include the
  // ones that fall back to other rows.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (int32_t Desired : {0, 1, 3, 6}) {
    EXPECT_EQ(Read(43, Desired), nullptr) << Desired;
    EXPECT_EQ(Raw, "") << Desired;
  }
  const std::string Said =
      testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_EQ(Said, "") << "no record is no error";
  // A raw read returns null even when it finds the row, so the text in Raw is what separates this
  // call from the misses above.
  EXPECT_EQ(Read(42, 0), nullptr);
  EXPECT_EQ(Raw, "sums");
  // The rows can no longer be read whole.
  Db.dmSQLDatabase->StmtText("ALTER TABLE MDFIVES DROP SLICESIZE").Execute();
  // The engine completes a change of the table at the commit, so the failure is set up only after
  // this line.
  Db.CommitNow();
  std::string Msg;
  try {
    Read(42, 0);
  } catch (const EDBException& E) {
    Msg = UTF8Encode(E.Message());
  }
  EXPECT_NE(Msg.find("Cannot read the checksum records of "), std::string::npos) << Msg;
  EXPECT_NE(Msg.find("md.syncfdb"), std::string::npos) << Msg;
  // A failed read leaves no partial text behind that a caller could take for stored checksums.
  EXPECT_EQ(Raw, "");
  Db.CloseDatabase(false, false, Now());
}

TEST(SyncSQLDatabase, ChecksumDataWithFallbacks) {
  TempDir D;
  TSQLOnlyDatabase Db;
  ASSERT_TRUE(Db.OpenDatabase(UPath(D.File("md.syncfdb")), false, true, true, false));
  int64_t Folder = 0;
  ASSERT_TRUE(Db.WriteFolderStream(u"\\d", "d", Folder, false, 0, 0, 0, 0, NoCounts));
  std::string Big(3 << 20, 'q');
  tDatabaseRec Rec;
  Rec.FileID = 42;
  Rec.ParentID = Folder;
  TDBByteArray Empty(u"none");
  ASSERT_TRUE(
      Db.AddBinaryData(Rec, rtMD5, Empty, 4096, 1, 1, 1, u"\\d\\file.bin", 0, 6, u"", "initial"));
  TDBByteArray BigArr(u"big");
  BigArr.SetLength(int64_t(Big.size()));
  // Fills the first of three MiB. For this reason the contents are later compared over that part
  // alone, and the full length separately.
  memcpy(BigArr.AccessData(0, 1048576), Big.data(), 1048576);
  ASSERT_TRUE(Db.AddBinaryData(Rec, rtMD5, BigArr, 4096, 1, 2, 1, u"\\d\\file.bin", 1, 1, u"", ""));
  int32_t Kind = -1, SeqID = 0, SeqNum = 0, Slice = 0, Flags = 0;
  UnicodeString Name;
  auto Get = [&](int32_t Vol, int32_t Desired, int32_t Dist, UnicodeString* N) {
    // The array returned belongs to the caller; wrapping it at once frees it even when a check
    // fails.
    return std::unique_ptr<TDBByteArray>(Db.GetBinaryData(42, rtMD5, Slice, SeqID, SeqNum, Vol,
                                                          Desired, Dist, Flags, Kind, N, nullptr));
  };
  // Fetches the array in pieces of 1 MiB, the last one shortened to what is left, as one request
  // should not cover more than that.
  auto Bytes = [](TDBByteArray& A) {
    std::string R;
    for (int64_t Off = 0; Off < A.Length(); Off += 1048576) {
      int64_t N = std::min<int64_t>(1048576, A.Length() - Off);
      R.append(reinterpret_cast<char*>(A.AccessData(Off, N)), size_t(N));
    }
    return R;
  };
  ASSERT_TRUE(Get(1, 3, 10, &Name));
  EXPECT_EQ(Kind, 6) << "kind 3 falls back down to the newest row of a kind at or above 1";
  // Desired kind 0 asks for the newest row, which is the large one with sequence number 2.
  auto Newest = Get(1, 0, 0, &Name);
  ASSERT_TRUE(Newest);
  EXPECT_EQ(Bytes(*Newest).substr(0, 1048576), Big.substr(0, 1048576));
  EXPECT_EQ(Newest->Length(), int64_t(Big.size()));
  // The path was given as \d\file.bin, but the row holds the file name alone; its folder is known
  // through the parent ID.
  EXPECT_EQ(Name, u"file.bin");
  EXPECT_EQ(Slice, 4096);
  auto Oldest = Get(1, 6, 0, nullptr);
  ASSERT_TRUE(Oldest);
  EXPECT_EQ(Bytes(*Oldest), "initial") << "kind 6 is the oldest row";
  AnsiString Raw;
  EXPECT_EQ(Db.GetBinaryData(42, rtMD5, Slice, SeqID, SeqNum, 1, 6, 0, Flags, Kind, nullptr, &Raw),
            nullptr);
  EXPECT_EQ(Raw, "initial") << "a raw read fills the text and returns no array";
  EXPECT_FALSE(Get(2, 0, 0, nullptr));
  EXPECT_EQ(Db.GetMaxSequenceNumber(42, 1, 1), 2);
  // File ID 0 stands for no file. It is refused as an error, unlike an unknown ID, for which the
  // answer is no record.
  EXPECT_THROW(
      Db.GetBinaryData(0, rtMD5, Slice, SeqID, SeqNum, 1, 0, 0, Flags, Kind, nullptr, nullptr),
      EDBException);
  // Removes sequence number 2, so the highest number falls back to the 1 of the initial row.
  EXPECT_TRUE(Db.DeleteBinaryRecords(42, rtMD5, 1, 1, 2));
  EXPECT_EQ(Db.GetMaxSequenceNumber(42, 1, 1), 1);
  // Deleting the folder takes the file's checksum rows with it.
  Db.DeleteFastFoldersSubTreeByPath(u"\\d");
  EXPECT_FALSE(Get(1, 0, 0, nullptr));
}

TEST(SyncSQLDatabase, CloseCanMarkTheFileAsPossiblyIncomplete) {
  TempDir D;
  std::string File = D.File("inc.syncfdb");
  TSQLOnlyDatabase Db;
  ASSERT_TRUE(Db.OpenDatabase(UPath(File), false, true, true, false));
  TDateTime Start = Now();
  ASSERT_TRUE(Db.CloseDatabase(true, false, Start));
  struct stat St;
  ASSERT_EQ(stat(File.c_str(), &St), 0);
  // The close dates the file about a minute before the start time passed in. The check allows a
  // few seconds less, since time passes between the calls.
  EXPECT_LE(St.st_mtime, time(nullptr) - 55);
  EXPECT_FALSE(Db.CloseDatabase(false, false, Now())) << "nothing open any more";
}

// The child half of the SIGKILL test: commits folder after folder and
// reports each commit when it is done.
TEST(SyncSQLDatabase, CommitLoopChild) {
  const char* File = getenv("QV_DBSQL_COMMIT_LOOP");
  if (!File) GTEST_SKIP() << "runs only as the child of CommitsSurviveSIGKILL";
  TSQLOnlyDatabase Db;
  ASSERT_TRUE(Db.OpenDatabase(UPath(File), false, true, true, false));
  std::string Progress = std::string(File) + ".progress";
  for (int I = 1; I < 100000; ++I) {
    int64_t Id = 0;
    ASSERT_TRUE(Db.WriteFolderStream(u"\\f" + IntToStr(I), std::string(5000, char('a' + I % 26)),
                                     Id, false, I, 0, 0, 0, NoCounts));
    Db.CommitNow();
    // Written to a second file and renamed, since a rename replaces the old file in one step and
    // the parent never reads half a number. It happens after the commit, so a reported number is a
    // committed one.
    WriteFileText(Progress + ".tmp", std::to_string(I));
    rename((Progress + ".tmp").c_str(), Progress.c_str());
  }
}

TEST(SyncSQLDatabase, CommitsSurviveSIGKILL) {
  TempDir D;
  std::string File = D.File("kill.syncfdb");
  // The child runs this same test program with a filter for one test. Starting it afresh gives it
  // an engine of its own, with nothing inherited from the parent's.
  std::string Self = std::filesystem::read_symlink("/proc/self/exe");
  pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    setenv("QV_DBSQL_COMMIT_LOOP", File.c_str(), 1);
    execl(Self.c_str(), Self.c_str(), "--gtest_filter=SyncSQLDatabase.CommitLoopChild",
          static_cast<char*>(nullptr));
    // Reached only when the program could not be started. _exit leaves without running the
    // parent's cleanup in the copy.
    _exit(127);
  }
  std::string Progress = File + ".progress";
  bool Enough = WaitUntil([&] { return atoi(ReadFileText(Progress).c_str()) >= 30; },
                          std::chrono::seconds(120));
  // While the child's engine has the file open, an open here is refused as
  // in use by another profile, with the engine's own text.
  if (Enough) {
    TSQLOnlyDatabase Busy;
    try {
      // Not even an exclusive open: the refusal comes from the engine that holds the file in the
      // other process.
      Busy.OpenDatabase(UPath(File), true, false, false, false);
      ADD_FAILURE() << "opened a file another process's engine holds";
    } catch (const ESyncDatabaseException& E) {
      EXPECT_EQ(
          E.Message().rfind(u"Datenbank wird vermutlich durch ein anderes Profil verwendet\n", 0),
          0u)
          << E.what();
    }
  }
  // Done before the assertion on Enough, so that the child does not live on when the test gives
  // up.
  kill(Child, SIGKILL);
  int Status = 0;
  waitpid(Child, &Status, 0);
  ASSERT_TRUE(Enough) << "the child did not commit";
  // Read after the child is gone, so the number can no longer change.
  int Reported = atoi(ReadFileText(Progress).c_str());
  TSQLOnlyDatabase Db;
  ASSERT_TRUE(Db.OpenDatabase(UPath(File), false, true, true, false));
  int32_t Entries = 0;
  int32_t Count = Db.CountFastFolders(Entries);
  // Every reported commit is there; at most the one in flight beyond it.
  EXPECT_GE(Count, Reported);
  // The child may have been killed after a commit and before its report, which makes one folder
  // more than reported.
  EXPECT_LE(Count, Reported + 1);
  for (int I : {1, Reported / 2, Reported}) {
    UnicodeString P = u"\\f" + IntToStr(I);
    std::string S;
    int64_t Id = -1;
    ASSERT_TRUE(Db.ReadFolderStream(P, &S, Id)) << I;
    EXPECT_EQ(S, std::string(5000, char('a' + I % 26)));
  }
}

TEST(SyncSQLDatabase, LoginIsASettingAndTheEmbeddedEngineGetsNoPassword) {
  // The defaults belong to the whole process and are put back right after the object is made. That
  // the object still has the changed values shows that it copied them when it was constructed.
  UnicodeString SavedUser = DefaultDBServerUsername, SavedPass = DefaultDBServerPassword;
  DefaultDBServerUsername = u"OWNER";
  DefaultDBServerPassword = u"changed-secret";
  TdmSQLDatabase Dm(false);
  DefaultDBServerUsername = SavedUser;
  DefaultDBServerPassword = SavedPass;
  EXPECT_EQ(Dm.ServerType, 0);
  EXPECT_EQ(Dm.ServerUsername, "OWNER");
  EXPECT_EQ(Dm.ServerPassword, "changed-secret");
  EXPECT_EQ(Dm.ServerAddress, "localhost");
  auto P = Dm.ConnectParams();
  // The address "localhost" is set, but with server type 0 it is not used: an empty server name
  // makes the connection go to the engine inside this process.
  EXPECT_TRUE(P.Server.empty());
  EXPECT_TRUE(P.Password.empty()) << "the engine in this process checks none";
  EXPECT_EQ(P.User, "OWNER");
  // With another server type the same object passes on both address and password.
  Dm.ServerType = 2;
  Dm.ServerAddress = "db.example";
  P = Dm.ConnectParams();
  EXPECT_EQ(P.Server, "db.example");
  EXPECT_EQ(P.Password, "changed-secret");
}

TEST(SyncSQLDatabase, ValuesWithApostrophesAreBoundNotSpliced) {
  TempDir D;
  TSQLOnlyDatabase Db;
  ASSERT_TRUE(Db.OpenDatabase(UPath(D.File("q.syncfdb")), false, true, true, false));
  // A folder path that would end a string and delete every row if it were pasted into a statement.
  // It goes through writing, finding, marking, renaming and deleting in turn.
  const UnicodeString Tricky = u"\\it's'; DELETE FROM FASTFOLDERS; --";
  int64_t Id = 0, Other = 0;
  ASSERT_TRUE(Db.WriteFolderStream(u"\\other", "o", Other, false, 0, 0, 0, 0, NoCounts));
  ASSERT_TRUE(Db.WriteFolderStream(Tricky, "t", Id, false, 0, 0, 0, 0, NoCounts));
  EXPECT_EQ(Db.GetFolderID(Tricky), Id);
  Db.MarkFolderReadability(Tricky, u"it's", 2, false);
  EXPECT_EQ(Db.RenameFastFolder(Tricky, Tricky + u"'x"), ffrrOK);
  Db.DeleteFastFoldersSubTreeByPath(Tricky + u"'x");
  EXPECT_EQ(Db.GetFolderID(Tricky + u"'x"), 0);
  // The second folder proves that neither the text in the path nor the deletion of the subtree
  // reached any other row.
  EXPECT_EQ(Db.GetFolderID(u"\\other"), Other) << "nothing else changed";
}

TEST(SyncSQLDatabase, MissingCheckpointColumnIsAddedOnceAndTheVersionStays) {
  TempDir D;
  TSQLOnlyDatabase Db;
  ASSERT_TRUE(Db.OpenDatabase(UPath(D.File("nocp.syncfdb")), false, true, true, false));
  Db.dmSQLDatabase->FreeStatements();
  // Leaves a database that has the current version number but lacks a column, which the upgrade by
  // version would not notice.
  Db.dmSQLDatabase->IB_Connection->ExecuteScript(
      "ALTER TABLE CONFIG DROP CLOUDCHECKPOINTLONG;\ncommit work;");
  tDBConfigRec Rec, Back;
  Rec.SysIDs[1] = "host";
  Rec.CloudCheckpoint = "cp-1";
  // The write has to meet the missing column, add it and still store the record, so the caller
  // sees no more than a success.
  ASSERT_TRUE(Db.WriteConfig(Rec));
  ASSERT_TRUE(Db.ReadConfig(Back));
  EXPECT_EQ(Back.CloudCheckpoint, "cp-1");
  EXPECT_EQ(Scalar(Db, "SELECT VERSIONNUMBER AS V FROM DBVERSION"), 759)
      << "the repair does not take the schema version back";
  Db.CloseDatabase(false, false, Now());
  TSQLOnlyDatabase Again;
  ASSERT_TRUE(Again.OpenDatabase(UPath(D.File("nocp.syncfdb")), false, false, true, false));
  // After the reopen the row is still readable, so the added column was stored for good and not
  // just for the session.
  ASSERT_TRUE(Again.ReadConfig(Back));
  EXPECT_EQ(Back.SysIDs[1], "host");
}

// The mark dates the file back beyond the longest age limit (31 days) by
// which the next run takes a database for outdated, whenever its last start.
TEST(SyncSQLDatabase, FreeingAnOpenDatabaseMarksItOutdated) {
  TempDir D;
  std::string File = D.File("week.syncfdb");
  double MarkDays = 0;
  {
    TSQLOnlyDatabase Db;
    // Copied while the object exists, because the file is marked by its destructor at the end of
    // this block.
    MarkDays = Db.IncompleteMarkDays;
    ASSERT_TRUE(Db.OpenDatabase(UPath(File), false, true, true, false));
  }
  EXPECT_GT(MarkDays, 31);
  struct stat St;
  ASSERT_EQ(stat(File.c_str(), &St), 0);
  double Days = double(time(nullptr) - St.st_mtime) / 86400;
  // The expected age is seven days more than the mark. The tolerance of 0.01 day is a little over
  // 14 minutes.
  EXPECT_NEAR(Days, 7 + MarkDays, 0.01);
  // The destructor must also take the path out of the process's list, or the file could not be
  // opened exclusively again.
  EXPECT_FALSE(
      tSQLSyncDatabase::IsOpenInProcess(tSQLSyncDatabase::NormalisedDatabasePath(UPath(File))));
}
