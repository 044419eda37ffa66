/*
 * Tests the Firebird wrapper against real database files, each made in a temporary folder of the
 * test's own. NewDb creates a file with the single table T, and the tests then prepare statements
 * on the attachment, bind named parameters, execute or fetch, and compare what comes back.
 * Failures are checked through the classification calls of EFirebird, table by table, with
 * ExpectEachFails running the cases. The last two tests watch the attachment itself: the hook that
 * runs before engine calls, and the counters that tell whether data may have changed. Several
 * tables of cases share state, so their order matters.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "FbClient.h"
#include "TestSupport.h"
#include "TestLabels.h"

using namespace fbdb;

namespace {

TFbConnectParams Embedded() {
  return TFbConnectParams{};
}

// The page size 16384 and dialect 3 given here are read back by the test of creation. Other tests
// lean on the table's details: errors must name PK_T, and NAME's 20 characters are what the
// truncation cases exceed. The script commits, so a later Rollback undoes a test's rows and leaves
// the table.
std::unique_ptr<TFbAttachment> NewDb(const std::string& Path) {
  auto A = TFbAttachment::Create(Path, Embedded(), 16384, 3);
  A->ExecuteScript("CREATE TABLE T (ID INTEGER NOT NULL, NAME VARCHAR(20) CHARACTER SET UTF8, "
                   "WHEN_ TIMESTAMP, DATA BLOB, BIG BIGINT, CONSTRAINT PK_T PRIMARY KEY (ID));\n"
                   "commit work;");
  return A;
}

// Runs each case, which must fail in the engine, and checks its failure.
template <class TCase, size_t N, class TCheck>
void ExpectEachFails(const TCase (&Cases)[N], TCheck Check) {
  // A case that does not throw is recorded with ADD_FAILURE, which does not return, so the
  // remaining cases still run. An exception of another type is not caught here and ends the whole
  // test.
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    try {
      C.Run();
      ADD_FAILURE() << "no failure";
    } catch (const EFirebird& E) {
      Check(C, E);
    }
  }
}

} // namespace

QV_DATABASE_SUITE(FbClient);

TEST(FbClient, SplitScriptKeepsQuotesAndCommentsTogether) {
  // Four semicolons must not split: one in each kind of comment, one in the quoted value, and the
  // last one after a doubled apostrophe, which does not end the literal. Only the three that end a
  // statement count.
  auto Parts = SplitScript("/* a; b */\nCREATE TABLE X (A INTEGER);\n"
                           "INSERT INTO X VALUES ('it''s; fine');\n-- c; d\ncommit work;");
  ASSERT_EQ(Parts.size(), 3u);
  EXPECT_EQ(Parts[1], "INSERT INTO X VALUES ('it''s; fine')");
  // The third part may still carry the "--" comment before it, so just its last 11 characters, the
  // length of "commit work", are compared.
  EXPECT_EQ(Parts[2].substr(Parts[2].size() - 11), "commit work");
}

TEST(FbClient, CreateGivesPageSizeDialectAndOwnerOnlyFile) {
  TempDir D;
  auto A = NewDb(D.File("a.fdb"));
  TFbStatement S(*A, "SELECT MON$PAGE_SIZE AS PS, MON$SQL_DIALECT AS DI FROM MON$DATABASE");
  S.Open();
  ASSERT_TRUE(S.Fetch());
  EXPECT_EQ(S.AsInt("PS"), 16384);
  EXPECT_EQ(S.AsInt("DI"), 3);
  struct stat St;
  ASSERT_EQ(stat(D.File("a.fdb").c_str(), &St), 0);
  // The mask drops the file type bits from st_mode; 0600 means that group and others get no
  // access.
  EXPECT_EQ(St.st_mode & 0777, 0600u);
}

TEST(FbClient, NamedParametersRoundTripEveryKind) {
  TempDir D;
  auto A = NewDb(D.File("a.fdb"));
  // 200000 bytes are more than one Firebird blob segment can hold (65535), so writing and reading
  // must both work in pieces. As 7 is odd, I * 7 runs through all 256 byte values, zero included,
  // in each stretch of 256 bytes, which shows up a value cut at a zero byte.
  std::string Blob(200000, '\0');
  for (size_t I = 0; I < Blob.size(); ++I)
    Blob[I] = static_cast<char>(I * 7);
  {
    TFbStatement Ins(*A,
                     "INSERT INTO T (ID, NAME, WHEN_, DATA, BIG) VALUES (:ID, :NAME, :W, :D, :B)");
    Ins.Set("ID", TFbValue::Int(5));
    // An apostrophe and a semicolon in a value never reach the SQL text.
    Ins.Set("NAME", TFbValue::Text("O'Brien; DROP"));
    Ins.Set("W", TFbValue::Time(45000.25));
    Ins.Set("D", TFbValue::Blob(Blob));
    // Needs more than 32 bits: cut to 32, the value would come back as 0. The cast comes before
    // the shift because shifting a plain int by 40 is undefined.
    Ins.Set("B", TFbValue::Int(int64_t(1) << 40));
    EXPECT_EQ(Ins.Execute(), 1);
  }
  A->Commit();
  TFbStatement Sel(*A, "SELECT * FROM T WHERE ID=:ID AND NAME=:NAME");
  Sel.Set("ID", TFbValue::Int(5));
  Sel.Set("NAME", TFbValue::Text("O'Brien; DROP"));
  Sel.Open();
  ASSERT_TRUE(Sel.Fetch());
  EXPECT_EQ(Sel.AsText("NAME"), "O'Brien; DROP");
  EXPECT_DOUBLE_EQ(Sel.AsTime("WHEN_"), 45000.25);
  EXPECT_EQ(Sel.AsText("DATA"), Blob);
  EXPECT_EQ(Sel.AsInt("BIG"), int64_t(1) << 40);
  EXPECT_FALSE(Sel.Fetch());
}

TEST(FbClient, ErrorsCarryTheEngineText) {
  TempDir D;
  auto A = NewDb(D.File("a.fdb"));
  TFbStatement Ins(*A, "INSERT INTO T (ID, NAME) VALUES (:ID, :NAME)");
  Ins.Set("ID", TFbValue::Int(1));
  Ins.Set("NAME", TFbValue::Text("x"));
  Ins.Execute();
  try {
    // The parameters stay bound after Execute, so this sends key 1 a second time.
    Ins.Execute();
    FAIL() << "duplicate key accepted";
  } catch (const EFirebird& E) {
    EXPECT_TRUE(E.IsConstraintViolation()) << E.what();
    EXPECT_NE(std::string(E.what()).find("PK_T"), std::string::npos) << E.what();
  }
  // A new key leaves the length of NAME, 100 characters for 20, as the sole reason to fail. It
  // also shows that the statement can be used again after a failed Execute.
  Ins.Set("ID", TFbValue::Int(2));
  Ins.Set("NAME", TFbValue::Text(std::string(100, 'x')));
  EXPECT_THROW(Ins.Execute(), EFirebird);
  // The text is prepared in the constructor, so bad SQL throws before any Open or Execute.
  EXPECT_THROW(TFbStatement(*A, "SELEC nonsense"), EFirebird);
  try {
    TFbAttachment::Attach(D.File("missing.fdb"), Embedded());
    FAIL();
  } catch (const EFirebird& E) {
    EXPECT_NE(std::string(E.what()).find("missing.fdb"), std::string::npos) << E.what();
    EXPECT_FALSE(E.IsLockConflict()) << E.what();
  }
}

// What a failure is comes from the engine's error numbers, never from the
// words of its text: a numeric overflow is reported with the words "string
// truncation" too, and a value that says "constraint" violates none.
TEST(FbClient, AFailuresKindComesFromTheEngineNumbersNotItsWords) {
  TempDir D;
  auto A = NewDb(D.File("a.fdb"));
  struct Case {
    const char* Name;
    std::function<void()> Run;
    bool Truncation, Constraint;
  };
  const Case Cases[] = {
      {"a literal too long for its column",
       [&] {
         A->ExecuteScript("INSERT INTO T (ID, NAME) VALUES (3, '" + std::string(30, 'x') + "');");
       },
       true, false},
      {"a parameter too long for its column",
       [&] {
         TFbStatement S(*A, "INSERT INTO T (ID, NAME) VALUES (:ID, :NAME)");
         S.Set("ID", TFbValue::Int(4));
         S.Set("NAME", TFbValue::Text(std::string(100, 'x')));
         S.Execute();
       },
       true, false},
      {"a number too large for its type",
       [&] {
         TFbStatement S(*A, "SELECT CAST(100000 AS SMALLINT) AS V FROM RDB$DATABASE");
         S.Open();
         // The error may come with Open or with the first Fetch, so the case does both. 100000 is
         // above the SMALLINT limit of 32767.
         S.Fetch();
       },
       false, false},
      {"a value that names a constraint",
       [&] {
         TFbStatement S(*A, "INSERT INTO T (ID, NAME) VALUES (:ID, :NAME)");
         // Text bound to an INTEGER column cannot be converted, and the engine's message quotes
         // it. A check that searched the message for "constraint" would take this for a violation.
         S.Set("ID", TFbValue::Text("check constraint"));
         S.Set("NAME", TFbValue::Text("x"));
         S.Execute();
       },
       false, false},
      {"a second row of the same key",
       [&] {
         TFbStatement S(*A, "INSERT INTO T (ID, NAME) VALUES (:ID, :NAME)");
         S.Set("ID", TFbValue::Int(1));
         S.Set("NAME", TFbValue::Text("x"));
         S.Execute();
         S.Execute();
       },
       false, true},
  };
  ExpectEachFails(Cases, [&](const Case& C, const EFirebird& E) {
    EXPECT_EQ(E.IsStringTruncation(), C.Truncation) << E.what();
    EXPECT_EQ(E.IsConstraintViolation(), C.Constraint) << E.what();
    // Undoes what the case left in the transaction, such as the first of the two equal rows in the
    // last case, so that the next case starts from an empty table.
    A->Rollback();
  });
}

// Whether another process holds the file, and whether the layout refused
// a statement, come from the engine's numbers: the text of a failure names
// the file, whose folder may hold any words.
TEST(FbClient, AFileHeldElsewhereIsKnownByTheEngineNumbersNotThePath) {
  TempDir D;
  // The folder bears the words of a lock failure, so any message that names the path contains
  // them, even for a missing file.
  const std::string Folder = D.File("already opened with engine instance by another process");
  ASSERT_EQ(mkdir(Folder.c_str(), 0700), 0);
  const std::string Db = Folder + "/a.fdb", NoDb = Folder + "/text.fdb";
  // Detached at once, so that the file is free when the first case takes its lock.
  NewDb(Db)->Detach();
  ASSERT_TRUE(WriteFileText(NoDb, std::string(65536, 't')));
  struct Case {
    const char* Name;
    std::function<void()> Run;
    bool Held, Layout;
  };
  const Case Cases[] = {
      {"another open of the file holds its lock",
       [&] {
         // flock locks belong to the open file description, so a second open conflicts even within
         // one process and can play the other process here. LOCK_NB makes a lock that is already
         // held fail at once instead of blocking the test.
         const int Fd = open(Db.c_str(), O_RDWR | O_CLOEXEC);
         ASSERT_GE(Fd, 0);
         ASSERT_EQ(flock(Fd, LOCK_EX | LOCK_NB), 0);
         // Attach is expected to throw, so the descriptor is closed by a destructor during
         // unwinding. Closing it releases the lock; the later cases that attach the same file
         // would fail with a lock conflict otherwise.
         struct TClose {
           int Fd;
           ~TClose() { close(Fd); }
         } Closed{Fd};
         TFbAttachment::Attach(Db, Embedded());
       },
       true, false},
      {"a file that is missing",
       [&] { TFbAttachment::Attach(Folder + "/missing.fdb", Embedded()); }, false, false},
      {"a file that is no database", [&] { TFbAttachment::Attach(NoDb, Embedded()); }, false,
       false},
      {"a table that is not there",
       [&] {
         auto A = TFbAttachment::Attach(Db, Embedded());
         TFbStatement S(*A, "SELECT * FROM NOSUCHTABLE");
       },
       false, true},
      {"a column that is there already",
       [&] {
         TFbAttachment::Attach(Db, Embedded())->ExecuteScript("ALTER TABLE T ADD NAME INTEGER;");
       },
       false, true},
  };
  ExpectEachFails(Cases, [&](const Case& C, const EFirebird& E) {
    // Failures to attach must name the path, which proves that the misleading words really were in
    // the text. A refused statement has no need to name the file.
    if (!C.Layout) EXPECT_NE(std::string(E.what()).find(Folder), std::string::npos) << E.what();
    EXPECT_EQ(E.IsLockConflict(), C.Held) << E.what();
    EXPECT_EQ(E.IsLayoutConflict(), C.Layout) << E.what();
  });
}

// A result set read row after row through one statement: each row's own
// values and nulls, column names in any case, and the errors of an unknown
// column and of a read without a current row.
TEST(FbClient, RowsOfOneCursorEachGiveTheirOwnValuesAndNulls) {
  TempDir D;
  auto A = NewDb(D.File("a.fdb"));
  struct Row {
    int Id;
    const char* Name; // nullptr: NULL
    double When;      // 0: NULL
    int64_t Big;      // 0: NULL
  };
  // Row 3 has an empty name and row 2 a NULL one: both read as "" through AsText, and only IsNull
  // tells them apart. Nulls follow values and values follow nulls, so anything left over from the
  // row before would show.
  const Row Rows[] = {
      {1, "eins", 45000.5, int64_t(1) << 33},
      {2, nullptr, 0, -7},
      {3, "", 1.25, 0},
      {4, "vier vier vier", 0, 0},
  };
  {
    TFbStatement Ins(*A, "INSERT INTO T (ID, NAME, WHEN_, BIG) VALUES (:ID, :NAME, :W, :B)");
    for (const Row& R : Rows) {
      Ins.Set("ID", TFbValue::Int(R.Id));
      // A default TFbValue binds NULL. It has to be set explicitly, since the parameter would
      // otherwise keep the value of the previous row.
      Ins.Set("NAME", R.Name ? TFbValue::Text(R.Name) : TFbValue());
      Ins.Set("W", R.When != 0 ? TFbValue::Time(R.When) : TFbValue());
      Ins.Set("B", R.Big != 0 ? TFbValue::Int(R.Big) : TFbValue());
      EXPECT_EQ(Ins.Execute(), 1);
    }
  }
  A->Commit();
  TFbStatement Sel(*A, "SELECT ID, NAME, WHEN_, BIG FROM T ORDER BY ID");
  Sel.Open();
  EXPECT_THROW(Sel.AsInt("ID"), EFirebird); // no current row yet
  for (const Row& R : Rows) {
    ASSERT_TRUE(Sel.Fetch()) << R.Id;
    EXPECT_EQ(Sel.AsInt("ID"), R.Id);
    EXPECT_EQ(Sel.AsInt("id"), R.Id);
    EXPECT_EQ(Sel.IsNull("NAME"), R.Name == nullptr) << R.Id;
    EXPECT_EQ(Sel.AsText("Name"), R.Name ? R.Name : "") << R.Id;
    EXPECT_EQ(Sel.IsNull("WHEN_"), R.When == 0) << R.Id;
    EXPECT_DOUBLE_EQ(Sel.AsTime("WHEN_"), R.When) << R.Id;
    EXPECT_EQ(Sel.AsInt("BIG"), R.Big) << R.Id;
    EXPECT_EQ(Sel.AsText("BIG"), R.Big ? std::to_string(R.Big) : "") << R.Id;
    EXPECT_TRUE(Sel.HasColumn("when_"));
    // DATA is a column of T but not of this select, so it counts as unknown and reading it throws
    // instead of giving an empty value.
    EXPECT_FALSE(Sel.HasColumn("DATA"));
    EXPECT_THROW(Sel.AsInt("DATA"), EFirebird);
  }
  EXPECT_FALSE(Sel.Fetch());
}

// Every call that reaches the engine through the attachment runs the hook
// first, on the calling thread: a user of the attachment on another thread
// is stopped there.
TEST(FbClient, TheUseHookRunsBeforeEveryCallThatReachesTheEngine) {
  TempDir D;
  auto A = NewDb(D.File("a.fdb"));
  {
    TFbStatement Ins(*A, "INSERT INTO T (ID, DATA) VALUES (:ID, :D)");
    for (int Id : {1, 2}) {
      Ins.Set("ID", TFbValue::Int(Id));
      Ins.Set("D", TFbValue::Blob("blob " + std::to_string(Id)));
      Ins.Execute();
    }
    A->Commit();
  }
  int Calls = 0;
  uint64_t SerialSeen = 0;
  // Records the serial as it stands when the hook runs, so the loop below can tell whether the
  // hook came before or after the change was counted.
  A->SetBeforeUse([&] {
    ++Calls;
    SerialSeen = A->ChangeSerial();
  });
  std::unique_ptr<TFbStatement> Sel;
  // The entries are steps of one sequence through the shared Sel and must keep this order: it is
  // prepared, opened, fetched, read, closed and freed, and detach comes last because it ends the
  // attachment. The blob read is listed because a blob's content is fetched from the engine only
  // when asked for.
  const std::pair<const char*, std::function<void()>> Uses[] = {
      {"prepare", [&] { Sel = std::make_unique<TFbStatement>(*A, "SELECT ID, DATA FROM T"); }},
      {"open", [&] { Sel->Open(); }},
      {"fetch", [&] { ASSERT_TRUE(Sel->Fetch()); }},
      {"blob read", [&] { EXPECT_EQ(Sel->AsText("DATA"), "blob 1"); }},
      {"close", [&] { Sel->Close(); }},
      {"free", [&] { Sel.reset(); }},
      {"execute immediate", [&] { A->ExecuteImmediate("UPDATE T SET BIG = 1"); }},
      {"commit", [&] { A->Commit(); }},
      {"script", [&] { A->ExecuteScript("UPDATE T SET BIG = 2;"); }},
      {"rollback", [&] { A->Rollback(); }},
      {"detach", [&] { A->Detach(); }},
  };
  for (const auto& [What, Use] : Uses) {
    SCOPED_TRACE(What);
    const int Before = Calls;
    const uint64_t Serial = A->ChangeSerial();
    Use();
    // At least one run is required, not exactly one, as a single call may reach the engine several
    // times.
    EXPECT_GT(Calls, Before);
    // Run before the call counted its change.
    EXPECT_EQ(SerialSeen, Serial);
  }
  // Values of a row already read and parameters reach no engine.
  A = NewDb(D.File("b.fdb"));
  TFbStatement Ins(*A, "INSERT INTO T (ID) VALUES (:ID)");
  TFbStatement Sel2(*A, "SELECT ID FROM T");
  Ins.Set("ID", TFbValue::Int(7));
  Ins.Execute();
  Sel2.Open();
  ASSERT_TRUE(Sel2.Fetch());
  // The hook is set only now, after preparing, executing and fetching, so that a count above 0 can
  // come only from the Set and the AsInt below.
  Calls = 0;
  A->SetBeforeUse([&] { ++Calls; });
  Ins.Set("ID", TFbValue::Int(8));
  EXPECT_EQ(Sel2.AsInt("ID"), 7);
  EXPECT_EQ(Calls, 0);
  // The hook refers to Calls, which is declared after A and so is gone before A is destroyed.
  // Clearing it also keeps the freeing of the two statements from running it.
  A->SetBeforeUse(nullptr);
}

// The stamp says whether rows read before are still what a read would give:
// only what can change them moves it, and no two attachments share one.
TEST(FbClient, TheDataStampMovesWithWhatCanChangeTheRows) {
  TempDir D;
  auto A = NewDb(D.File("a.fdb"));
  auto B = NewDb(D.File("b.fdb"));
  EXPECT_NE(A->DataStamp(), B->DataStamp());
  TFbStatement Sel(*A, "SELECT ID FROM T");
  TFbStatement Ins(*A, "INSERT INTO T (ID) VALUES (:ID)");
  // A select in form, but WITH LOCK locks the rows it fetches, so it must count among the calls
  // that move the stamp.
  TFbStatement Lock(*A, "SELECT ID FROM T FOR UPDATE WITH LOCK");
  int Id = 0;
  // The order matters here too: the insert gives the locking cursor and the updates a row to work
  // on, and the rollback at the end takes it away again.
  const std::pair<const char*, std::function<void()>> Moves[] = {
      {"execute",
       [&] {
         Ins.Set("ID", TFbValue::Int(++Id));
         Ins.Execute();
       }},
      {"cursor that locks",
       [&] {
         Lock.Open();
         while (Lock.Fetch()) {
         }
         Lock.Close();
       }},
      {"execute immediate", [&] { A->ExecuteImmediate("UPDATE T SET BIG = 1"); }},
      {"script", [&] { A->ExecuteScript("UPDATE T SET BIG = 2;"); }},
      {"rollback", [&] { A->Rollback(); }},
  };
  const std::pair<const char*, std::function<void()>> Stays[] = {
      {"plain select",
       [&] {
         Sel.Open();
         while (Sel.Fetch()) {
         }
         Sel.Close();
       }},
      {"commit", [&] { A->Commit(); }},
  };
  for (const auto& [What, Use] : Moves) {
    const uint64_t Before = A->DataStamp();
    Use();
    EXPECT_NE(A->DataStamp(), Before) << What;
    // Moving must not make the stamp equal to that of another attachment, or rows read from one
    // database could pass as current for the other.
    EXPECT_NE(A->DataStamp(), B->DataStamp()) << What;
  }
  for (const auto& [What, Use] : Stays) {
    const uint64_t Before = A->DataStamp();
    Use();
    EXPECT_EQ(A->DataStamp(), Before) << What;
  }
  // Checked apart from the table because nothing can use the attachment afterwards. The three
  // statements are still prepared at this point and are destroyed only after the detach.
  const uint64_t Before = A->DataStamp();
  A->Detach();
  EXPECT_NE(A->DataStamp(), Before) << "detach";
}
