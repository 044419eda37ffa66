#include <sys/stat.h>

#include "FbClient.h"
#include "TestSupport.h"

using namespace fbdb;

namespace {

TFbConnectParams Embedded() {
  return TFbConnectParams{};
}

std::unique_ptr<TFbAttachment> NewDb(const std::string& Path) {
  auto A = TFbAttachment::Create(Path, Embedded(), 16384, 3);
  A->ExecuteScript("CREATE TABLE T (ID INTEGER NOT NULL, NAME VARCHAR(20) CHARACTER SET UTF8, "
                   "WHEN_ TIMESTAMP, DATA BLOB, BIG BIGINT, CONSTRAINT PK_T PRIMARY KEY (ID));\n"
                   "commit work;");
  return A;
}

} // namespace

TEST(FbClient, SplitScriptKeepsQuotesAndCommentsTogether) {
  auto Parts = SplitScript("/* a; b */\nCREATE TABLE X (A INTEGER);\n"
                           "INSERT INTO X VALUES ('it''s; fine');\n-- c; d\ncommit work;");
  ASSERT_EQ(Parts.size(), 3u);
  EXPECT_EQ(Parts[1], "INSERT INTO X VALUES ('it''s; fine')");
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
  EXPECT_EQ(St.st_mode & 0777, 0600u);
}

TEST(FbClient, NamedParametersRoundTripEveryKind) {
  TempDir D;
  auto A = NewDb(D.File("a.fdb"));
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
    Ins.Execute();
    FAIL() << "duplicate key accepted";
  } catch (const EFirebird& E) {
    EXPECT_TRUE(E.IsConstraintViolation()) << E.what();
    EXPECT_NE(std::string(E.what()).find("PK_T"), std::string::npos) << E.what();
  }
  Ins.Set("ID", TFbValue::Int(2));
  Ins.Set("NAME", TFbValue::Text(std::string(100, 'x')));
  EXPECT_THROW(Ins.Execute(), EFirebird);
  EXPECT_THROW(TFbStatement(*A, "SELEC nonsense"), EFirebird);
  try {
    TFbAttachment::Attach(D.File("missing.fdb"), Embedded());
    FAIL();
  } catch (const EFirebird& E) {
    EXPECT_NE(std::string(E.what()).find("missing.fdb"), std::string::npos) << E.what();
    EXPECT_FALSE(E.IsLockConflict()) << E.what();
  }
}
