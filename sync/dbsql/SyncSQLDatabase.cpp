/*
 * Keeps the folder states and checksum records of a synchronisation in a Firebird file, from
 * opening and upgrading it to closing it or setting it aside. An open enters the path in a list of
 * this process and, when exclusive, takes a file lock; then it checks or creates the file,
 * connects and runs the upgrade steps its version number calls for. Row operations go through
 * statements that are prepared once and kept by their text. A folder's contents travel as one byte
 * stream per row, and repeated look-ups by path can be answered from rows that one thread reads
 * ahead and another unpacks. Writes gather until a timed or explicit commit; a close commits,
 * disconnects and gives up the list entry and the lock, and backdates a file that missed changes.
 */
#include "SyncSQLDatabase.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "Basics.h"
#include "BasicsPaths.h"
#include "DateUtils.h"
#include "FbClient.h"
#include "NamedMutex.h"
#include "QVFileCopy.h"
#include "QVFilenameTools.h"
#include "QVUtilsFiles.h"
#include "SysUtilsW.h"
#include "WinErrors.h"
#include "QVScrambler.h"
#include "QVUtilsConfig.h"
#include "QVUtilsSettings.h"
#include "SyncProfileSettingsDefaults.h"

using fbdb::EFirebird;
using fbdb::TFbStatement;
using fbdb::TFbValue;
namespace fs = std::filesystem;

AnsiString DBCloudCheckpointKey = "q7Rv2Lm9Xc4Tz8Wb3Nk6P";

void ShutdownDatabaseClient() {
  fbdb::ShutdownClient();
}

namespace {

// The databases this process has open, by their path exactly as the file
// system compares it.
std::multiset<UnicodeString>& OpenList() {
  // Made at first use, so it is ready whichever caller comes first. Each access in this code holds
  // DBGlobalCritSect. The multiset keeps one entry per open, not per path: two non-exclusive opens
  // of one path count 2, and a close takes off just one of them.
  static std::multiset<UnicodeString> L;
  return L;
}

// A folder's stream up to this size goes into the row itself (DATASTRING, a
// column every reader of the table reads before DATA): a blob costs the
// engine an open, reads and a close for each folder read. Larger streams,
// and any stream the column refuses, go into the blob.
constexpr size_t InlineStreamLimit = 32000;

// Text goes into the columns as UTF-8, and Text() below brings it back. Comparisons of paths are
// made on these bytes, so both sides of a comparison must have come through here or straight from
// a column.
std::string Bytes(const UnicodeString& S) {
  return UTF8Encode(S);
}
UnicodeString Text(const std::string& S) {
  return UTF8DecodeLenient(S);
}

void Log(const UnicodeString& Line) {
  ThreadLogLine(Line);
}

// Counts only the plain blank, from the end: "\a  " gives 2, and a string of blanks alone gives
// its whole length, because the loop stops at the size.
size_t TrailingBlanks(const std::string& S) {
  size_t N = 0;
  while (N < S.size() && S[S.size() - 1 - N] == ' ')
    ++N;
  return N;
}

// The engine pads PATHNAME with blanks before comparing, so "\a" finds the
// row of "\a ". A row found by path is this folder's only with the same
// trailing blanks; without the case rule, byte for byte.
bool SameFolderPath(const std::string& Stored, const std::string& Key, bool CaseSensitive) {
  // Without the case rule the engine has already matched the text under its collation, so just the
  // blanks are left to compare: "\Docs" and "\docs" pass as one folder, "\a" and "\a " do not (0
  // blanks against 1).
  return CaseSensitive ? Stored == Key : TrailingBlanks(Stored) == TrailingBlanks(Key);
}

// Returns the exception instead of throwing it, so that WriteFolderStream can log its message
// before the throw.
ESyncDatabaseException OtherFolderRow(const std::string& Path, const std::string& Stored) {
  return ESyncDatabaseException(u"The database cannot keep the folder \"" + Text(Path) +
                                u"\" apart from the folder \"" + Text(Stored) +
                                u"\": the database compares paths without their trailing blanks");
}

// The program's own exceptions carry a wide message that what() need not give in full; any other
// exception has what() alone.
UnicodeString MsgOf(const std::exception& E) {
  if (auto* X = dynamic_cast<const Exception*>(&E)) return X->Message();
  return U(E.what());
}

// Holds the database's lock for a scope and gives it back on a return and on an exception alike.
// Scopes nest: CloseDatabase holds one while CommitNow opens another, so Enter must let the thread
// that already holds the lock in again.
struct TEnter {
  tSQLSyncDatabase& D;
  explicit TEnter(tSQLSyncDatabase& X) : D(X) { D.Enter(); }
  ~TEnter() { D.Leave(); }
};

// Volumes are numbered from 1 to 5 and this array from 0, hence the VolIdx - 1 at its uses. The
// names are also put into statement texts directly, so an index must be checked before it gets
// here. A negative value in one of these columns marks the folder as unreadable on that volume.
const char* const VolCols[5] = {"VOL1COUNT", "VOL2COUNT", "VOL3COUNT", "VOL4COUNT", "VOL5COUNT"};

} // namespace

// ---------------------------------------------------------------------------
// TdmSQLDatabase

TdmSQLDatabase::TdmSQLDatabase(bool CaseSensitive) : FCaseSensitive(CaseSensitive) {
  // Each setting is read on its own: one that cannot be read counts as empty, and the default for
  // it alone takes over below.
  auto Setting = [](const char* Key) -> AnsiString {
    try {
      return ReadSettingAnsi(U(Key), u"Main");
    } catch (const std::exception&) {
      return {};
    }
  };
  AnsiString Type = Setting("DBServerType");
  // A missing or non-numeric type becomes 0. ConnectParams names a server for 1 and 2 only; any
  // other value leaves the server empty, which means the engine inside this process.
  ServerType = static_cast<int32_t>(StrToInt64Def(U(Type.c_str()), 0));
  ServerUsername = Setting("DBServerUsername");
  if (ServerUsername.empty()) ServerUsername = UTF8Encode(DefaultDBServerUsername);
  ServerPassword = UnscrambleSettingValue(Setting("DBServerPassword"));
  if (ServerPassword.empty()) ServerPassword = UTF8Encode(DefaultDBServerPassword);
  ServerAddress = Setting("DBServerAddress");
  if (ServerAddress.empty()) ServerAddress = UTF8Encode(DefaultDBServerAddress);
  // The member's own initial value is the fallback here, so it has to be initialised in the class
  // before this line reads it.
  OpenTimeoutSeconds =
      static_cast<int32_t>(StrToInt64Def(U(Setting("DBOpenTimeout").c_str()), OpenTimeoutSeconds));
}

TdmSQLDatabase::~TdmSQLDatabase() {
  // Prepared statements belong to the attachment they were made on, so they are freed before it
  // goes. The global lock keeps this apart from a connect or creation of another database in the
  // process.
  TCriticalSectionLock L(DBGlobalCritSect());
  FStatements.clear();
  IB_Connection.reset();
}

void TdmSQLDatabase::SetConnectionProperties() {}

fbdb::TFbConnectParams TdmSQLDatabase::ConnectParams() const {
  fbdb::TFbConnectParams P;
  P.User = ServerUsername;
  // The engine in this process checks no password: none is handed over.
  if (ServerType == 1)
    P.Server = "localhost";
  else if (ServerType == 2)
    P.Server = ServerAddress;
  if (!P.Server.empty()) P.Password = ServerPassword;
  return P;
}

void TdmSQLDatabase::Connect() {
  // A second call keeps the attachment and the statements prepared on it; only Disconnect makes
  // room for a new one.
  if (IB_Connection) return;
  IB_Connection = fbdb::TFbAttachment::Attach(Native(DatabaseName), ConnectParams());
}

void TdmSQLDatabase::Disconnect() {
  FStatements.clear();
  if (IB_Connection) {
    // Moved out of the member first: if Detach throws, IB_Connection is already empty, and a later
    // Disconnect or the destructor does not try the same attachment again.
    auto C = std::move(IB_Connection);
    C->Detach();
  }
}

void TdmSQLDatabase::CreateDatabase() {
  Disconnect();
  IB_Connection = fbdb::TFbAttachment::Create(Native(DatabaseName), ConnectParams(), 16384, 3);
  std::string Script = CreateScriptText(DatabaseName);
  // The database itself was made above, through the interface: the path
  // never becomes part of a statement's text.
  size_t At = Script.find(CreateDatabaseLine(DatabaseName));
  // Found by building the line a second time from the same path, so it matches the text
  // CreateScriptText put in, quotes included. Without it the script starts with the tables, which
  // the attachment just created can run.
  if (At != std::string::npos) Script.erase(At, CreateDatabaseLine(DatabaseName).size());
  IB_Connection->ExecuteScript(Script);
}

// The whole text is the key, so callers with the same text share one statement and its cursor:
// whoever opens it has to close it before the next use. The reference stays good until
// FreeStatements or Disconnect, so it must not be kept across RunUpdate. Without a connection a
// new text throws.
fbdb::TFbStatement& TdmSQLDatabase::StmtText(const std::string& Text) {
  auto It = FStatements.find(Text);
  if (It != FStatements.end()) return *It->second;
  if (!IB_Connection) throw EDBException("No Database");
  auto S = std::make_unique<TFbStatement>(*IB_Connection, Text);
  return *FStatements.emplace(Text, std::move(S)).first->second;
}

fbdb::TFbStatement& TdmSQLDatabase::Stmt(const std::string& Component) {
  return StmtText(ComponentText(Component));
}

void TdmSQLDatabase::FreeStatements() {
  FStatements.clear();
}

// Maps a component name to its SQL text; the map is built once. Parameter names and column aliases
// are part of the contract with the callers: GetMaxIDs reads MAXFID and MAXFOLDERID,
// CountFastFolders reads ECOUNT, so a name changed here must be changed there too. An unknown
// component throws instead of running an empty statement.
std::string TdmSQLDatabase::ComponentText(const std::string& C) {
  static const std::map<std::string, std::string> Texts = {
      {"IB_DeleteFastFolderTree", "DELETE FROM FASTFOLDERS WHERE (ID=:THEFOLDERID) OR "
                                  "(PATHNAME STARTING WITH :STARTPATH)"},
      {"IB_DSQLGetVersion", "SELECT FIRST 1 * FROM DBVERSION ;"},
      {"IB_RenameFastFolder", "UPDATE FASTFOLDERS SET PATHNAME=:TONAME WHERE ID=:ID"},
      {"IB_GetMaxSequenceNumber",
       "SELECT MAX(SEQNUM) AS MAXSEQNUM\n  FROM MDFIVES WHERE ID=:ID AND ((VOLIDX=:VOLIDX) OR "
       "(VOLIDX=0))\n AND SEQID=:SEQID"},
      {"IB_GetMaxIDs",
       "SELECT MAX(MAXFILEID) AS MAXFID,MAX(ID) AS MAXFOLDERID\n  FROM FASTFOLDERS"},
      {"IB_GetLastMD5DateWithKind",
       "SELECT FIRST 1 UPDATED,KIND\n  FROM MDFIVES WHERE ID=:ID AND ((VOLIDX=:VOLIDX) OR "
       "(VOLIDX=0))\n AND (KIND>0)\n  ORDER BY UPDATED DESC "},
      {"IB_HasAFastFolder", "SELECT 1 FROM RDB$DATABASE WHERE EXISTS(SELECT ID FROM FASTFOLDERS);"},
      {"IB_GetFastFolderCount",
       "SELECT COUNT(*) ,SUM(ENTRYCOUNT) AS ECOUNT FROM FASTFOLDERS WHERE ID<>0;"},
      {"IB_FFCursorByName", "SELECT * FROM FASTFOLDERS WHERE PATHNAME=:PATHNAME;"},
      {"IB_FFInsert",
       "INSERT INTO \"FASTFOLDERS\" (\"PATHNAME\",\"ID\",\"FILECOUNT\",\"ENTRYCOUNT\","
       "\"FOLDERCOUNT\",\"MAXFILEID\",\"VOL1COUNT\",\"VOL2COUNT\",\"VOL3COUNT\",\"VOL4COUNT\","
       "\"VOL5COUNT\",\"UPDATED\",\"DATA\",\"DATASTRING\") VALUES (:PATHNAME,:ID,:FILECOUNT,"
       ":ENTRYCOUNT,:FOLDERCOUNT,:MAXFILEID,:VOL1COUNT,:VOL2COUNT,:VOL3COUNT,:VOL4COUNT,"
       ":VOL5COUNT,:UPDATED,:DATA,:DATASTRING)"},
      {"IB_FFUpdateByID",
       "UPDATE \"FASTFOLDERS\" SET \"PATHNAME\"=:PATHNAME,\"FILECOUNT\"=:FILECOUNT,"
       "\"ENTRYCOUNT\"=:ENTRYCOUNT,\"FOLDERCOUNT\"=:FOLDERCOUNT,\"MAXFILEID\"=:MAXFILEID,"
       "\"VOL1COUNT\"=:VOL1COUNT,\"VOL2COUNT\"=:VOL2COUNT,\"VOL3COUNT\"=:VOL3COUNT,"
       "\"VOL4COUNT\"=:VOL4COUNT,\"VOL5COUNT\"=:VOL5COUNT,\"UPDATED\"=:UPDATED,\"DATA\"=:DATA,"
       "\"DATASTRING\"=:DATASTRING WHERE \"ID\"=:ID"},
      {"IB_ConfigCursor", "SELECT * FROM CONFIG;"},
      {"IB_GenEntryID", "SELECT GEN_ID(GEN_ENTRY_ID,1) AS RESID\nFROM RDB$DATABASE"},
      {"IB_GenFastFolderID", "SELECT GEN_ID(GEN_FASTFOLDER_ID,1) AS RESID\nFROM RDB$DATABASE"},
      {"IB_MD5Cursor", "SELECT * FROM MDFIVES WHERE ID=:ID AND ((VOLIDX=:VOLIDX) OR (VOLIDX=0))"},
      {"IB_FastFolders", "SELECT * FROM FASTFOLDERS ORDER BY PATHNAME"},
      {"IB_AllFastFolders", "SELECT * FROM FASTFOLDERS ORDER BY PATHNAME"},
      {"IB_FFCursorByID", "SELECT * FROM FASTFOLDERS WHERE ID=:ID;"},
      // In the table's own order: an order costs a sort or an index walk.
      {"IB_FFReadAhead", "SELECT ID,PATHNAME,VOL1COUNT,VOL2COUNT,VOL3COUNT,VOL4COUNT,VOL5COUNT,"
                         "DATASTRING,DATA FROM FASTFOLDERS"},
  };
  auto It = Texts.find(C);
  if (It == Texts.end()) throw EDBException(U(("Unknown statement " + C).c_str()));
  return It->second;
}

void TdmSQLDatabase::SQLAddCreateFastFolders(std::string& S) const {
  // These widths are also the limits in PathTooLongForDB, so the two places change together. The
  // column counts characters and the check counts UTF-8 bytes, which are never fewer, so a path
  // the check lets through fits the column.
  std::string Width = FCaseSensitive ? "1021" : "680";
  // The collation acts on the unique constraint as well: without the case rule "\Docs" and "\docs"
  // cannot both have a row, and a look-up by either finds the one there is.
  std::string Collation = FCaseSensitive ? "" : "COLLATE UNICODE_CI";
  S += "CREATE TABLE FASTFOLDERS\n(\n";
  S += "  PATHNAME VARCHAR(" + Width + ") CHARACTER SET UTF8 NOT NULL " + Collation + ",\n";
  S += "  ID INTEGER NOT NULL,\n"
       "  FILECOUNT BIGINT,\n"
       "  ENTRYCOUNT BIGINT,\n"
       "  FOLDERCOUNT BIGINT,\n"
       "  MAXFILEID BIGINT,\n"
       "  VOL1COUNT BIGINT,\n"
       "  VOL2COUNT BIGINT,\n"
       "  VOL3COUNT BIGINT,\n"
       "  VOL4COUNT BIGINT,\n"
       "  VOL5COUNT BIGINT,\n"
       "  UPDATED TIMESTAMP NOT NULL,\n"
       "  DATA BLOB SUB_TYPE 0 SEGMENT SIZE 1000,\n"
       "  DATASTRING VARCHAR(32000) CHARACTER SET NONE,\n"
       "  CONSTRAINT PK_FASTFOLDERS PRIMARY KEY (ID),\n"
       "  CONSTRAINT FF_UNIQUE_NAME UNIQUE (PATHNAME)\n"
       ");\n"
       "grant all on FASTFOLDERS to public;\n"
       "CREATE GENERATOR GEN_FASTFOLDER_ID;\n"
       "SET GENERATOR GEN_FASTFOLDER_ID TO 0;\n"
       "commit work;\n";
}

// A quote in the path is doubled, as SQL asks: /d/it's.db becomes '/d/it''s.db'. The same path
// always gives the same line, which CreateDatabase relies on to find it in the script.
std::string TdmSQLDatabase::CreateDatabaseLine(const UnicodeString& Path) {
  std::string Quoted;
  for (char C : Native(Path)) {
    Quoted += C;
    if (C == '\'') Quoted += '\'';
  }
  return "CREATE DATABASE '" + Quoted + "' PAGE_SIZE 16384;";
}

std::string TdmSQLDatabase::CreateScriptText(const UnicodeString& Path) const {
  std::string Collation = FCaseSensitive ? "" : "COLLATE UNICODE_CI";
  std::string S = "/* No need to set the SQL dialect, always use the latest or default one */\n\n";
  S += CreateDatabaseLine(Path) + "\n\n";
  // 0759 is the plain integer 759, so UpdateDatabase finds no step to run on a new file. A new
  // upgrade step therefore needs its number here as well as in UpdateDatabase, with the tables
  // below already in their new form.
  S += "CREATE TABLE DBVersion\n(\n  VersionNumber INTEGER,\n  UseForeignKeys INTEGER\n);\n"
       "commit work;\n"
       "INSERT INTO DBVersion (VersionNumber, UseForeignKeys) VALUES (0759, 1);\n"
       "grant all on DBVersion to public;\n"
       "commit work;\n\n"
       "CREATE GENERATOR GEN_ENTRY_ID;\n"
       "SET GENERATOR GEN_ENTRY_ID TO 0;\n\n";
  // The folder table has to come before MDFIVES, whose foreign key refers to it.
  SQLAddCreateFastFolders(S);
  // One row per file, volume and kind: the unique key is why AddBinaryBytes deletes before it
  // inserts. The cascade removes the checksum rows of a folder with its row, as far as their
  // PARENTID names that folder; rows with a null PARENTID stay.
  S += "\n/* KIND: 0 last upload (cNone), 1 daily, 2 weekly, 3 monthly, 4 quarterly,\n"
       "   5 yearly snapshot, 6 initial full upload (cAllTime) */\n"
       "CREATE TABLE MDFIVES\n(\n"
       "  ID INTEGER NOT NULL,\n"
       "  VOLIDX INTEGER NOT NULL,\n"
       "  SEQID INTEGER NOT NULL,\n"
       "  SEQNUM INTEGER NOT NULL,\n"
       "  KIND INTEGER NOT NULL,\n"
       "  SLICESIZE INTEGER NOT NULL,\n";
  S += "  FILENAME VARCHAR(500) CHARACTER SET UTF8 " + Collation + ",\n";
  S += "  PARENTID INTEGER,\n"
       "  FLAGS INTEGER,\n"
       "  DEPENDSONSEQUENCENUMBER INTEGER,\n"
       "  UPDATED TIMESTAMP NOT NULL,\n"
       "  DATA BLOB SUB_TYPE 0 SEGMENT SIZE 1000,\n"
       "  CONSTRAINT PK_MDFIVES UNIQUE (ID, VOLIDX, KIND),\n"
       "  CONSTRAINT FK_MDFIVES FOREIGN KEY (PARENTID) REFERENCES FASTFOLDERS (ID)\n"
       "    ON UPDATE CASCADE ON DELETE CASCADE\n"
       ");\n"
       "grant all on MDFIVES to public;\n"
       "commit work;\n\n"
       "CREATE TABLE CONFIG\n(\n  ID INTEGER NOT NULL PRIMARY KEY,\n  VERSION INTEGER,\n";
  // Adds five numbered columns, for example PATHS1 to PATHS5, each line ending in a comma. So a
  // further column must follow the last group, which CLOUDCHECKPOINTLONG does without a comma of
  // its own.
  auto Group = [&](const char* Name, const char* Type) {
    for (int N = 1; N <= 5; ++N)
      S += std::string("  ") + Name + std::to_string(N) + " " + Type + ",\n";
  };
  Group("SYSIDS", "VARCHAR(100)");
  Group("VOLIDS", "BIGINT");
  Group("VOLLABELS", "VARCHAR(100)");
  Group("PATHS", "VARCHAR(700)");
  Group("LASTUSED", "TIMESTAMP");
  Group("VOLFLAGS", "INTEGER");
  Group("VOLSIZES", "BIGINT");
  S += "  CLOUDCHECKPOINTLONG VARCHAR(32000)\n);\n"
       "grant all on CONFIG to public;\n"
       "commit work;\n";
  return S;
}

// Each script ends by setting its version and committing, so an upgrade that stops between two
// steps goes on at the next open with the step after the last one finished.
std::string TdmSQLDatabase::UpdateScript(const std::string& C) const {
  auto Version = [](const char* V) {
    return std::string("update DBVersion\n   set VersionNumber=") + V + ";\ncommit work;\n";
  };
  auto Each = [](const std::string& Head, const std::string& Tail) {
    std::string R;
    for (int N = 1; N <= 5; ++N)
      R += Head + std::to_string(N) + Tail + ";\n";
    return R;
  };
  // Columns that must not be null get a default: the engine refuses to add
  // them to a table that has rows otherwise, and the upgrade would fail.
  if (C == "IB_Update0101")
    return "ALTER TABLE ALTERNATES ADD KIND INTEGER DEFAULT 0 NOT NULL;\n"
           "ALTER TABLE ALTERNATES ADD SEQUENCENUMBER BIGINT;\n"
           "ALTER TABLE ALTERNATES ADD DEPENDSONSEQUENCENUMBER BIGINT;\n"
           "ALTER TABLE ALTERNATES ADD CONSTRAINT UK_ALTERNATES UNIQUE (ID, VOLIDX, PATHNAME);\n"
           "ALTER TABLE MDFIVES ADD ALTNUM INTEGER DEFAULT 0 NOT NULL;\n"
           "ALTER TABLE MDFIVES ADD DEPENDSONSEQUENCENUMBER BIGINT;\n"
           "ALTER TABLE MDFIVES DROP CONSTRAINT PK_MDFIVES;\n"
           "ALTER TABLE MDFIVES DROP CONSTRAINT FK_MDFIVES;\n"
           "ALTER TABLE MDFIVES ADD CONSTRAINT PK_MDFIVES PRIMARY KEY (ID, VOLIDX, "
           "SEQUENCENUMBER);\n"
           "ALTER TABLE MDFIVES ADD CONSTRAINT UK_MDFIVES UNIQUE (ID, VOLIDX, KIND);\n"
           "ALTER TABLE MDFIVES ADD CONSTRAINT FK_MDFIVES FOREIGN KEY (ID, VOLIDX, ALTNUM) "
           "REFERENCES ALTERNATES (ID, VOLIDX, ALTNUM) ON UPDATE CASCADE ON DELETE CASCADE;\n" +
           Version("0101");
  // The commit between the new columns and the updates is needed: the engine lets data statements
  // use added columns only after it. The old 64-bit number is then split, high half into SEQID and
  // low half into SEQNUM: 8589934595 is 2 * 4294967296 + 3 and gives 2 and 3. Only after that may
  // the old column be dropped.
  if (C == "IB_Update0103") {
    std::string R = Each("ALTER TABLE ENTRIES ADD SPLITZIPPARTS", " SMALLINT") +
                    Each("ALTER TABLE ENTRIES ADD ORIGNAME", " VARCHAR(600) CHARACTER SET UTF8");
    for (int N = 1; N <= 5; ++N) {
      std::string X = std::to_string(N);
      R += "ALTER TABLE ENTRIES ADD CPKIND" + X + " SMALLINT;\nALTER TABLE ENTRIES ADD SEQID" + X +
           " INTEGER;\nALTER TABLE ENTRIES ADD SEQNUM" + X +
           " SMALLINT;\nALTER TABLE ENTRIES ADD DEPENDSON" + X + " SMALLINT;\n";
    }
    return R +
           "ALTER TABLE ALTERNATES ADD SEQID INTEGER;\n"
           "ALTER TABLE ALTERNATES ADD SEQNUM INTEGER;\n"
           "ALTER TABLE MDFIVES ADD SEQID INTEGER DEFAULT 0 NOT NULL;\n"
           "ALTER TABLE MDFIVES ADD SEQNUM INTEGER DEFAULT 0 NOT NULL;\n"
           "commit work;\n"
           "UPDATE ALTERNATES SET SEQID=BIN_SHR(SEQUENCENUMBER, 32), "
           "SEQNUM=BIN_AND(SEQUENCENUMBER, 4294967295);\n"
           "UPDATE MDFIVES SET SEQID=BIN_SHR(SEQUENCENUMBER, 32), "
           "SEQNUM=BIN_AND(SEQUENCENUMBER, 4294967295);\n"
           "ALTER TABLE ALTERNATES DROP SEQUENCENUMBER;\n"
           "ALTER TABLE MDFIVES DROP CONSTRAINT PK_MDFIVES;\n"
           "ALTER TABLE MDFIVES DROP CONSTRAINT UK_MDFIVES;\n"
           "ALTER TABLE MDFIVES DROP SEQUENCENUMBER;\n"
           "ALTER TABLE MDFIVES ADD CONSTRAINT PK_MDFIVES UNIQUE (ID, VOLIDX, KIND);\n" +
           Version("0103");
  }
  if (C == "IB_Update0104")
    return "ALTER TABLE ALTERNATES ADD DEPENDSONPATHNAME VARCHAR(700) CHARACTER SET UTF8;\n" +
           Version("0104");
  if (C == "IB_Update0105") return "ALTER TABLE MDFIVES ADD FLAGS INTEGER;\n" + Version("0105");
  if (C == "IB_Update0106")
    return Each("ALTER TABLE CONFIG ADD PATHS", " VARCHAR(700)") + Version("0106");
  // Leaves the file in a middle state where ENTRIES and FASTFOLDERS stand side by side;
  // ConvertOldTables goes on from 719 if it is interrupted. File names are copied from ALTERNATES
  // while ALTNUM still links the rows, and ALTNUM is dropped afterwards. The new foreign key can
  // be added at once because every PARENTID is still null, which the key accepts.
  if (C == "IB_Update0719") {
    std::string Collation = FCaseSensitive ? "" : " COLLATE UNICODE_CI";
    std::string R = "commit work;\n";
    SQLAddCreateFastFolders(R);
    return R +
           "ALTER TABLE CONFIG ADD CLOUDCHECKPOINT VARCHAR(8000);\n"
           "ALTER TABLE MDFIVES ADD FILENAME VARCHAR(500) CHARACTER SET UTF8" +
           Collation +
           ";\n"
           "ALTER TABLE MDFIVES ADD PARENTID INTEGER;\n"
           "ALTER TABLE MDFIVES DROP CONSTRAINT FK_MDFIVES;\n"
           "ALTER TABLE ENTRIES DROP CONSTRAINT FK_ENTRIES;\n"
           "commit work;\n"
           "UPDATE MDFIVES SET FILENAME=(SELECT A.PATHNAME FROM ALTERNATES A WHERE "
           "A.ID=MDFIVES.ID AND A.VOLIDX=MDFIVES.VOLIDX AND A.ALTNUM=MDFIVES.ALTNUM);\n"
           "commit work;\n"
           "ALTER TABLE MDFIVES DROP ALTNUM;\n"
           // No UNIQUE_MDFIVES and UNIQUE2_MDFIVES: the rows of several
           // snapshot kinds of one file share its name and would fail them,
           // and 0759 drops them in the same upgrade.
           "ALTER TABLE MDFIVES ADD CONSTRAINT FK_MDFIVES FOREIGN KEY (PARENTID) REFERENCES "
           "FASTFOLDERS (ID) ON UPDATE CASCADE ON DELETE CASCADE;\n"
           "ALTER TABLE DBVersion ADD USEFOREIGNKEYS INTEGER;\n"
           "commit work;\n"
           "update DBVersion\n   set VersionNumber=0719, USEFOREIGNKEYS=1;\ncommit work;\n";
  }
  // ENTRIES is dropped last, since the first update still takes the old parents from it.
  if (C == "IB_Update0720")
    // The conversion has given the checksum rows of converted files their
    // folder's ID. The rest take their old parent only where that is a
    // folder row (the key would refuse any other), else the root's.
    return "UPDATE MDFIVES SET PARENTID=(SELECT E.PARENTID FROM ENTRIES E WHERE "
           "E.ID=MDFIVES.ID AND E.PARENTID IN (SELECT F.ID FROM FASTFOLDERS F)) WHERE PARENTID "
           "IS NULL;\n"
           "UPDATE MDFIVES SET PARENTID=1 WHERE PARENTID IS NULL;\n"
           "commit work;\n"
           "DROP TABLE ALTERNATES;\n"
           "commit work;\n"
           "DROP TABLE ENTRIES;\n" +
           Version("0720");
  if (C == "IB_Update0721")
    return "commit work;\n"
           "ALTER TABLE CONFIG ADD CLOUDCHECKPOINTLONG VARCHAR(32000) CHARACTER SET NONE;\n"
           "commit work;\n"
           "UPDATE CONFIG SET CLOUDCHECKPOINTLONG=CLOUDCHECKPOINT;\n" +
           Version("0721");
  if (C == "IB_Update0722")
    return "commit work;\nALTER TABLE FASTFOLDERS ADD DATASTRING VARCHAR(32000);\n" +
           Version("0722");
  // After a conversion DATASTRING is there already, because SQLAddCreateFastFolders made it with
  // the table; adding it once more would fail, so only the number is raised.
  if (C == "IB_SetVersionTo0722") return "commit work;\n" + Version("0722");
  // After a conversion: the two constraints 0759 drops were never made.
  if (C == "IB_SetVersionTo0759") return "commit work;\n" + Version("0759");
  if (C == "IB_Update0759")
    return "ALTER TABLE MDFIVES DROP CONSTRAINT UNIQUE_MDFIVES;\n"
           "ALTER TABLE MDFIVES DROP CONSTRAINT UNIQUE2_MDFIVES;\n" +
           Version("0759");
  throw EDBException(U(("No upgrade script " + C).c_str()));
}

// ---------------------------------------------------------------------------
// tSQLSyncDatabase: life, exclusivity, commits

namespace {

// What identifies the state of the file at Path: its device, inode, size and
// change times to the nanosecond. Empty when it cannot be read.
std::string FileStateText(const std::string& Path) {
  // The change time is in the text because a program can set a file's modification time but not
  // its change time: a file rewritten and given its old modification time still yields another
  // text.
  struct stat St {};
  if (stat(Path.c_str(), &St) != 0) return {};
  return std::to_string(St.st_dev) + " " + std::to_string(St.st_ino) + " " +
         std::to_string(St.st_size) + " " + std::to_string(St.st_mtim.tv_sec) + "." +
         std::to_string(St.st_mtim.tv_nsec) + " " + std::to_string(St.st_ctim.tv_sec) + "." +
         std::to_string(St.st_ctim.tv_nsec) + "\n";
}

// The state of the file when this program's engine last closed it without
// an error is kept in the file of the database's lock (Fd, held): the next
// exclusive open of an unchanged file needs no check in another process.
// Taken, the stamp is gone: it outlives no open.
bool TakeCloseStamp(int Fd, const std::string& File) {
  // The stamp is cleared before it is compared, and one that cannot be cleared counts as absent,
  // since it might otherwise vouch for a later open too. A read that fills the whole buffer is
  // refused as well: the text may go on beyond it. No stamp, a failed read and a changed file all
  // give false, which costs a check and nothing more.
  char Buf[160];
  const ssize_t N = pread(Fd, Buf, sizeof Buf, 0);
  const bool Cleared = ftruncate(Fd, 0) == 0;
  if (N <= 0 || size_t(N) >= sizeof Buf || !Cleared) return false;
  const std::string Now = FileStateText(File);
  return !Now.empty() && Now == std::string(Buf, size_t(N));
}

// A stamp not written, or written in part, only means one more check at the
// next open.
void WriteCloseStamp(int Fd, const std::string& File) {
  // To be called after the engine has let go of the file and while the lock is still held: a later
  // write by the engine would change the times and make the stamp worthless.
  const std::string State = FileStateText(File);
  if (State.empty() || ftruncate(Fd, 0) != 0) return;
  if (pwrite(Fd, State.data(), State.size(), 0) != ssize_t(State.size())) (void)!ftruncate(Fd, 0);
}

double Seconds() {
  // The steady clock never jumps when the system time is set, so the summed durations cannot turn
  // negative.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The FNV-1a hash over the bytes, with the start value left to the caller. MutexLockFile runs it
// twice over one name with two starts, for 128 bits altogether.
uint64_t Fnv1a(const std::string& S, uint64_t H) {
  for (unsigned char C : S) {
    H ^= C;
    H *= 1099511628211ull;
  }
  return H;
}

// The folder of the named mutexes, with their checks of owner and mode.
std::string LockFolder() {
  try {
    // A refusal of the lock folder is turned into a database exception, so that a caller of an
    // open meets one family of errors.
    return NamedMutexFolder();
  } catch (const Exception& E) {
    throw ESyncDatabaseException(E.Message());
  }
}

// Keeps a file that cannot be used aside, under a new name, untouched.
UnicodeString KeepAside(const UnicodeString& Path, const char* Why) {
  // Builds names such as x.syncfdb.damaged-DATE-TIME and, when that is taken, the same with -1 up
  // to -99. The test for an existing file matters because rename would silently replace it. An
  // empty result means that the file still has its old name, either because the rename failed or
  // because all hundred names were in use.
  time_t T = time(nullptr);
  struct tm Tm;
  localtime_r(&T, &Tm);
  char Stamp[32];
  strftime(Stamp, sizeof Stamp, "%Y%m%d-%H%M%S", &Tm);
  for (int N = 0; N < 100; ++N) {
    UnicodeString To = Path + u"." + U(Why) + u"-" + U(Stamp) + (N ? u"-" + IntToStr(N) : u"");
    if (fs::exists(Native(To))) continue;
    if (rename(Native(Path).c_str(), Native(To).c_str()) == 0) return To;
    break;
  }
  return {};
}

UnicodeString ExecutableFolder() {
  // The link names the running program, whatever the working directory is. An unreadable link
  // gives an empty string.
  std::error_code Ec;
  fs::path P = fs::read_symlink("/proc/self/exe", Ec);
  return Ec ? UnicodeString() : FromNative(P.parent_path().string() + "/");
}

// The 8-bit checkpoint text as characters, byte by byte, and back.
UnicodeString Widen(const AnsiString& S) {
  // Each byte becomes one character of the same number, with no decoding: byte 233 becomes
  // character 233. Narrow undoes it exactly and returns false at the first character above 255,
  // with R then filled only up to that point.
  UnicodeString R;
  for (unsigned char C : S)
    R += static_cast<char16_t>(C);
  return R;
}

bool Narrow(const UnicodeString& S, AnsiString& R) {
  R.clear();
  for (char16_t C : S) {
    if (C > 255) return false;
    R += static_cast<char>(C);
  }
  return true;
}

} // namespace

tSQLSyncDatabase::tSQLSyncDatabase(TObject* theProfile) : tSyncDatabase(theProfile) {}

tSQLSyncDatabase::~tSQLSyncDatabase() {
  // Closing here counts as incomplete, so the file is marked as outdated, and an error is
  // swallowed because a destructor must not throw. A virtual call from a destructor reaches this
  // class's own version, so a derived class with a cache has to close in its own destructor. The
  // two calls below do nothing after a finished close and clean up after one that threw.
  if (dmSQLDatabase) try {
      CloseDatabase(true, false, Now() - 7);
    } catch (const std::exception&) {
    }
  FreeDMProc();
  CloseDBMutex();
}

UnicodeString tSQLSyncDatabase::SyncDBExtension(bool CaseSensitive) {
  // The two kinds of file carry different extensions, so databases with and without the case rule
  // for one name stand side by side. The template beside the program is looked up with the same
  // extension.
  return CaseSensitive ? u".syncfdbcs" : u".syncfdb";
}

void tSQLSyncDatabase::LoadEntriesToFastFolders() {
  // The conversion needs to build folder contents, which this class cannot. The EDBException makes
  // UpdateDatabase report a layout it cannot take, and OpenInner then sets the file aside.
  throw EDBException("The conversion of databases older than version 0720 is not available");
}

// The result is used for the file itself, as the key in OpenList and for the lock's name, so two
// spellings of one database have to be normalised before they are compared.
UnicodeString tSQLSyncDatabase::NormalisedDatabasePath(const UnicodeString& pathname) {
  // The system's 8-bit code page is UTF-8 here: only bytes that are no
  // UTF-8 (kept as lone surrogates) fail the round trip.
  bool Survives = true;
  for (size_t I = 0; I < pathname.size(); ++I) {
    char16_t C = pathname[I];
    if (C >= 0xD800 && C <= 0xDBFF && I + 1 < pathname.size() && pathname[I + 1] >= 0xDC00 &&
        pathname[I + 1] <= 0xDFFF)
      ++I;
    else if (C >= 0xD800 && C <= 0xDFFF)
      Survives = false;
  }
  // With a lone surrogate anywhere in the path, each unit above 127 is written as # and its
  // number: a character 228 becomes #228, and a surrogate pair becomes two such groups. A path
  // without one stays as it is here.
  UnicodeString P = pathname;
  if (!Survives) {
    P.clear();
    for (char16_t C : pathname)
      P += C > 127 ? u"#" + IntToStr(C) : UnicodeString(1, C);
  }
  // Only the last part goes through MakeValidFileName; the folders before it must already exist or
  // be creatable under their names.
  size_t Slash = P.rfind(u'/');
  if (Slash == UnicodeString::npos) return MakeValidFileName(P, true);
  return P.substr(0, Slash) + u"/" + MakeValidFileName(P.substr(Slash + 1), true);
}

std::string tSQLSyncDatabase::MutexLockFile(const UnicodeString& NormalisedPath) {
  // The name depends on the path alone, so every process arrives at the same lock file. A name
  // above 200 bytes is replaced by two hashes in 32 hex digits, which keeps it below the 255 bytes
  // a Linux file name may have. A change to any of this would stop locks taken by differently
  // built names from meeting.
  std::string Name =
      UTF8Encode(u"Global\\quorvanta$zirb$dbmutex$" + MakeMutexNameSafe(NormalisedPath));
  if (Name.size() > 200) {
    char Hex[40];
    snprintf(Hex, sizeof Hex, "%016llx%016llx",
             static_cast<unsigned long long>(Fnv1a(Name, 14695981039346656037ull)),
             static_cast<unsigned long long>(Fnv1a(Name, 1099511628211ull * 31)));
    Name = "Global\\quorvanta$zirb$dbmutex$" + std::string(Hex);
  }
  return LockFolder() + "/" + Name;
}

bool tSQLSyncDatabase::ReserveMutex() {
  // A lock already held is kept: the repeated open in OpenDatabase comes back here with the
  // descriptor of its first try.
  if (DBMutex >= 0) return true;
  std::string F = MutexLockFile(dbfilename);
  int Fd = open(F.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (Fd < 0) return false;
  // Never waited for: a second exclusive open fails at once.
  if (flock(Fd, LOCK_EX | LOCK_NB) != 0) {
    // close may overwrite errno, and OpenInner builds its message from it, so the reason of the
    // failed lock is put back.
    int E = errno;
    close(Fd);
    errno = E;
    return false;
  }
  DBMutex = Fd;
  return true;
}

// Copies a database only while nobody has it open. Each refusal, also a lock file that cannot be
// opened, comes back as ERROR_SHARING_VIOLATION; otherwise the result is that of CopyFileData.
int64_t tSQLSyncDatabase::CopyClosedDatabase(const UnicodeString& Source,
                                             const UnicodeString& Dest) {
  const UnicodeString Normalised = NormalisedDatabasePath(Source);
  int Fd = -1;
  {
    // The list is checked and the lock tried in one hold of the global lock. It is given up before
    // the copy, so a long copy does not hold up the other databases of the process.
    TCriticalSectionLock L(DBGlobalCritSect());
    if (OpenList().count(Normalised)) return ERROR_SHARING_VIOLATION;
    const std::string F = MutexLockFile(Normalised);
    Fd = open(F.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (Fd < 0) return ERROR_SHARING_VIOLATION;
    if (flock(Fd, LOCK_EX | LOCK_NB) != 0) {
      close(Fd);
      return ERROR_SHARING_VIOLATION;
    }
  }
  // The lock held: an exclusive open meanwhile fails as "in use", as it
  // does beside another profile.
  const int64_t Result = CopyFileData(Source, Dest);
  // Closing the descriptor is what releases the lock.
  close(Fd);
  return Result;
}

bool tSQLSyncDatabase::LooksLikeDatabase(const UnicodeString& Path, UnicodeString& Why) {
  std::error_code Ec;
  // On an error file_size returns the largest number, not 0, so a missing or unreadable file does
  // not count as empty and goes on to the header check, which words the reason.
  if (fs::file_size(Native(Path), Ec) == 0 && !Ec) {
    Why = u"the file is empty";
    return false;
  }
  std::string W;
  if (fbdb::HeaderPageLooksValid(Native(Path), W)) return true;
  Why = u"the file " + U(W.c_str());
  return false;
}

UnicodeString tSQLSyncDatabase::KeepFileAside(const UnicodeString& Path, const char* Why) {
  return KeepAside(Path, Why);
}

void tSQLSyncDatabase::CloseDBMutex() {
  // Closing the descriptor frees the lock, as the end of the process would. The lock file itself
  // stays where it is; -1 lets ReserveMutex take the lock anew.
  if (DBMutex >= 0) close(DBMutex);
  DBMutex = -1;
}

void tSQLSyncDatabase::CreateDMProc() {
  // The case rule is handed over at construction, so FCaseSensitive has to be set before this
  // call, as OpenDatabase does.
  if (!dmSQLDatabase) dmSQLDatabase = std::make_unique<TdmSQLDatabase>(FCaseSensitive);
}

void tSQLSyncDatabase::FreeDMProc() {
  // The reading thread works on a statement of the attachment, so the pass is stopped before the
  // attachment is destroyed.
  DropFolderRowsAhead();
  dmSQLDatabase.reset();
}

bool tSQLSyncDatabase::IsOpenInProcess(const UnicodeString& NormalisedPath) {
  TCriticalSectionLock L(DBGlobalCritSect());
  // The path must come from NormalisedDatabasePath: the list holds only such paths and compares
  // them exactly.
  return OpenList().count(NormalisedPath) > 0;
}

// Resets the state of the session, enters the path in the list and lets OpenInner do the work.
// Each failure takes the list entry and the connection back, so the object can be opened again
// afterwards. A file that could not be converted leads to exactly one more open, of a new file at
// the same path.
bool tSQLSyncDatabase::OpenDatabase(const UnicodeString& pathname, bool ReadOnlyArg,
                                    bool CanRecurse, bool ExclusiveArg, bool CaseSensitive) {
  KnownIfEmpty = false;
  LastWriteError.clear();
  Exclusive = ExclusiveArg;
  FCaseSensitive = CaseSensitive;
  ReadOnly = ReadOnlyArg;
  dbfilename = NormalisedDatabasePath(pathname);
  // -1 means not read yet; GetMaxIDs fills both at the first need. Numbers left from the file
  // opened before would otherwise go into this one.
  MaxFileID = MaxFastFolderID = -1;
  Log(FormatDateTime(u"hh:nn:ss.zzz", Now()) + u": Opening Database: " + pathname);
  bool Repeat = false, Result = false;
  {
    TEnter E(*this);
    {
      TCriticalSectionLock L(DBGlobalCritSect());
      // The same path exactly: names that differ only in case are two files.
      if (Exclusive && OpenList().count(dbfilename))
        throw ESyncDatabaseInUseException(
            u"Datenbank wird vermutlich durch ein anderes Profil verwendet (internal): " +
            dbfilename);
      // Entered before the file is touched, so a second exclusive open in this process fails while
      // this one is still checking the file.
      OpenList().insert(dbfilename);
    }
    try {
      Result = OpenInner(pathname, CanRecurse, Repeat);
    } catch (...) {
      Result = false;
      {
        TCriticalSectionLock L(DBGlobalCritSect());
        auto It = OpenList().find(dbfilename);
        if (It != OpenList().end()) OpenList().erase(It);
      }
      FreeDMProc();
      // Repeat is set only right before OpenInner returns false, so an exception normally gives
      // the lock up. Without this a failed open would keep other profiles out until the object is
      // freed.
      if (!Repeat) CloseDBMutex();
      Open = false;
      throw;
    }
    // OpenInner returns false in one case only, the repeated open. The lock is deliberately left
    // held here, so that no other program can take the path between the two opens.
    if (!Result) {
      TCriticalSectionLock L(DBGlobalCritSect());
      auto It = OpenList().find(dbfilename);
      if (It != OpenList().end()) OpenList().erase(It);
      FreeDMProc();
      Open = false;
    }
  }
  // Called after the lock scope has ended, and with CanRecurse false: if the new file cannot be
  // upgraded either, OpenInner throws instead of setting files aside again and again.
  if (Repeat) return OpenDatabase(pathname, ReadOnlyArg, false, ExclusiveArg, CaseSensitive);
  if (Result) Log(FormatDateTime(u"hh:nn:ss.zzz", Now()) + u": Database Opening Complete");
  return Result;
}

bool tSQLSyncDatabase::OpenInner(const UnicodeString& pathname, bool CanRecurse, bool& Repeat) {
  std::error_code Ec;
  fs::path Folder = fs::path(Native(dbfilename)).parent_path();
  // An error is ignored at this point: if the folder is not there, the creation or connection
  // below reports it with the path.
  if (!Folder.empty()) fs::create_directories(Folder, Ec);
  CreateDMProc();
  dmSQLDatabase->SetConnectionProperties();
  dmSQLDatabase->DatabaseName = dbfilename;
  // errno is read straight after the failed call; any call in between could replace it.
  if (Exclusive && !ReserveMutex()) {
    int E = errno;
    throw ESyncDatabaseInUseException(
        u"Datenbank wird vermutlich durch ein anderes Profil verwendet" + sLineBreak +
        SysErrorMessage(E));
  }
  ConnectOrCreate(pathname);
  Open = true;
  // Only a layout the upgrade cannot take is set aside; any other failure
  // comes through and keeps the file and its history for the next run.
  if (!UpdateDatabase()) {
    if (!CanRecurse)
      throw ESyncDatabaseNotConvertedException("Fehler beim Konvertieren der Datenbank");
    // The file that could not be converted is kept aside, not deleted, and
    // a new database takes its place.
    try {
      // The engine has to let go of the file before it is renamed, and a failed detach must not
      // prevent the rename.
      dmSQLDatabase->Disconnect();
    } catch (const std::exception&) {
    }
    if (KeepAside(dbfilename, "unconverted").empty())
      throw ESyncDatabaseNotConvertedException("Fehler beim Konvertieren der Datenbank");
    Repeat = true;
    return false;
  }
  LastCommit = Now();
  return true;
}

// Brings the object to a live connection by one of two ways. A missing or, when not exclusive,
// empty file is made from the template or by the engine. A file with contents is checked first
// when the open is exclusive, by its header, its stamp and if need be a trial open in another
// process, and then opened here.
void tSQLSyncDatabase::ConnectOrCreate(const UnicodeString& pathname) {
  std::string File = Native(dbfilename);
  std::error_code Ec;
  // The call itself renames the file; the exception it returns is meant to be thrown at once. The
  // message tells the user whether and under which name the file was kept.
  auto Damaged = [&](const UnicodeString& Why) {
    const UnicodeString Kept = KeepAside(dbfilename, "damaged");
    // The marker of an open concerns the file just set aside.
    fs::remove(File + ".opening", Ec);
    return ESyncDatabaseDamagedException(
        u"The database file " + dbfilename + u" is damaged and cannot be used (" + Why + u"). " +
        (Kept.empty() ? u"It could not be renamed." : u"It has been kept as " + Kept) +
        u"; the run has no earlier state of this side.");
  };
  auto Size = fs::file_size(File, Ec);
  // An emptied file held a history once: it is no new database.
  if (!Ec && Size == 0 && Exclusive) throw Damaged(u"the file is empty");
  // An error of file_size, as for a missing file, leads here too. The empty file is removed only
  // when the size could be read, since otherwise there is nothing to remove.
  if (Ec || Size == 0) {
    UnicodeString Template =
        ExecutableFolder() + u"DatabaseTemplate" + SyncDBExtension(FCaseSensitive);
    if (!Ec) fs::remove(File, Ec);
    if (fs::exists(Native(Template), Ec)) {
      fs::copy_file(Native(Template), File, Ec);
      // Also what a full disk left of the copy: no database file is open to others.
      chmod(File.c_str(), 0600);
    }
    // Measured again after the copy. A filled file now goes through the same checks and the same
    // connect as an old one; without a template the size is still missing and the engine creates
    // the file.
    Size = fs::file_size(File, Ec);
    if (Ec || Size == 0) {
      TCriticalSectionLock L(DBGlobalCritSect());
      try {
        dmSQLDatabase->CreateDatabase();
      } catch (const EFirebird& E) {
        // The file was not there or empty: what the failed creation left
        // holds no history, and would pass for an emptied database.
        fs::remove(File, Ec);
        Log(u"Error creating database file: " + E.Message());
        Log(u"SQL Statement: " + Text(TdmSQLDatabase::CreateDatabaseLine(dbfilename)));
        // The SQL code decides what the caller hears: -902 becomes a folder error, -104 an invalid
        // file name, and any other code goes on unchanged.
        if (E.SqlCode() == -902)
          throw ESyncDatabaseFolderException(u"Database Folder Error Creating " + pathname +
                                             sLineBreak + E.Message());
        if (E.SqlCode() == -104)
          throw EDBException(u"Error Invalid Database Filename: " + pathname);
        throw;
      }
      try {
        dmSQLDatabase->IB_Connection->Commit();
      } catch (const std::exception& E) {
        Log(u"Database Create Commit Exception " + U(typeid(E).name()) + u": " + MsgOf(E));
        try {
          dmSQLDatabase->IB_Connection->Rollback();
        } catch (const std::exception&) {
        }
      }
      return;
    }
  }
  if (dmSQLDatabase->Connected()) return;
  // The engine may crash on a damaged file instead of reporting it: the
  // header is checked first, and a marker stands while the engine opens the
  // file. Only the holder of the exclusive lock opens it, so a marker found
  // means the last open never returned: a crash of the engine or a kill of
  // the program. The check in another process below tells them apart.
  const std::string Marker = File + ".opening";
  bool LastOpenUnfinished = false, Unchanged = false;
  // The stamp, the marker and the trial open all rest on the exclusive lock: without it another
  // holder could have the file open at this moment, and a marker would say nothing about a crash.
  // A shared open goes straight to the connect.
  if (Exclusive) {
    // Taking the stamp clears it, so it is spent even when the marker below makes the check
    // necessary anyway.
    Unchanged = DBMutex >= 0 && TakeCloseStamp(DBMutex, File);
    LastOpenUnfinished = fs::exists(Marker, Ec);
    if (LastOpenUnfinished)
      Log(u"The last open of the database never returned: the file is checked in another "
          u"process");
    std::string Why;
    int OpenError = 0;
    if (!fbdb::HeaderPageLooksValid(File, Why, &OpenError)) {
      // A file that cannot be opened may be sound: it keeps its name.
      if (OpenError != 0)
        throw ESyncDatabaseException(u"Cannot open the database " + dbfilename + u": the file " +
                                     U(Why.c_str()));
      throw Damaged(u"the file " + U(Why.c_str()));
    }
    const int Fd =
        open(Marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    // fsync puts the marker on the disk before the engine touches the file. A marker still in
    // memory could be lost with the machine, and the next open would not know that this one never
    // returned.
    if (Fd < 0 || fsync(Fd) != 0) {
      const int E = errno;
      if (Fd >= 0) close(Fd);
      throw ESyncDatabaseException(u"Cannot write the marker " + U(Marker.c_str()) + u": " +
                                   SysErrorMessage(E));
    }
    close(Fd);
  }
  // Removes the marker on each way out of this function, a return as well as an exception. A crash
  // or a kill runs no destructor and leaves the marker behind, which is exactly what the next open
  // looks for.
  struct TMarker {
    const std::string& Path;
    bool On;
    ~TMarker() {
      std::error_code Ec;
      if (On) fs::remove(Path, Ec);
    }
  } MarkerStands{Marker, Exclusive};
  // The trial open is skipped only when the stamp matches and no marker was found. A matching
  // stamp with a marker still leads to the check.
  if (Exclusive && !(Unchanged && !LastOpenUnfinished)) {
    // An engine that never returns from the file can never be used again by
    // the process it runs in: a file changed since this program's engine
    // last closed it is opened in another process first.
    const int32_t Seconds = std::max(dmSQLDatabase->OpenTimeoutSeconds, 1);
    // The run's own request to stop counts if one is set; otherwise the flag of the whole program
    // is asked. Either one ends the wait for the other process.
    const auto Stop = [this] { return StopAsked ? StopAsked() : ProgramAbortFlag.load(); };
    switch (fbdb::ProbeAttach(File, unsigned(Seconds) * 1000u, Stop)) {
    case fbdb::TFbProbe::Hung:
      throw Damaged(u"the database engine did not open it within " + IntToStr(Seconds) +
                    u" seconds");
    case fbdb::TFbProbe::Crashed:
      throw Damaged(u"the database engine ended abnormally opening it");
    case fbdb::TFbProbe::Stopped:
      // What the marker of an open that never returned says still holds.
      MarkerStands.On = !LastOpenUnfinished;
      throw ESyncDatabaseStoppedException(u"The run was stopped while the database file " +
                                          dbfilename +
                                          u" was checked in another process; it is kept as it was");
    case fbdb::TFbProbe::NotChecked:
      // Unchecked, a file whose last open never returned may end this
      // process as it may have ended the last.
      if (LastOpenUnfinished)
        throw Damaged(u"the program ended while the last run opened it, and " +
                      U(fbdb::ProbeProgram().c_str()) + u" cannot be started to check it");
      Log(u"The database file is opened without a check in another process: " +
          U(fbdb::ProbeProgram().c_str()) + u" cannot be started");
      break;
    case fbdb::TFbProbe::Returned:
      break;
    }
  }
  // The checks above concern this file alone, which the exclusive lock keeps
  // to this run: the other databases of the process need not wait for them.
  TCriticalSectionLock L(DBGlobalCritSect());
  Log(FormatDateTime(u"hh:nn:ss.zzz", Now()) + u": Connecting With Database");
  try {
    dmSQLDatabase->Connect();
  } catch (const EFirebird& E) {
    if (Pos(u"CreateEvent failed", E.Message()) > 0)
      throw ESyncDatabaseExceptionDoNotRetry(
          u"Cannot open database due to \"Run as user\" related problem." + sLineBreak +
          E.Message());
    // Only a report of damage renames the file. A lock conflict and any other error leave it under
    // its name, so the next run can try it again.
    if (E.IsDamagedFile()) throw Damaged(E.Message());
    // Only another process's hold on the file means another profile.
    if (E.IsLockConflict())
      throw ESyncDatabaseInUseException(
          u"Datenbank wird vermutlich durch ein anderes Profil verwendet" + sLineBreak +
          E.Message());
    throw ESyncDatabaseException(u"Cannot open the database " + dbfilename + u": " + E.Message());
  }
  Log(FormatDateTime(u"hh:nn:ss.zzz", Now()) + u": Database Connected");
}

void tSQLSyncDatabase::RunUpdate(const std::string& Component) {
  // The engine refuses to alter or drop a table that an open cursor or a prepared statement still
  // uses, so both go first. References to statements obtained before this call are invalid after
  // it.
  CloseCurrentCursor();
  dmSQLDatabase->FreeStatements();
  dmSQLDatabase->IB_Connection->ExecuteScript(dmSQLDatabase->UpdateScript(Component));
}

// Reads the version and runs the missing steps in order. True means the layout is current. False
// means the layout itself could not be taken, on which OpenInner sets the file aside; any trouble
// that may pass is thrown instead and leaves the file where it is.
bool tSQLSyncDatabase::UpdateDatabase() {
  TEnter E(*this);
  // Also the version of a file whose version table is there but has no row.
  int64_t Version = 101;
  const auto Rollback = [this] {
    try {
      dmSQLDatabase->IB_Connection->Rollback();
    } catch (const std::exception&) {
    }
  };
  // A failure of the file, a lock, the engine or the run says nothing of
  // the layout: the database is kept as it is.
  const auto Passing = [&](const std::exception& X) {
    // Rolls back and logs at once, then returns the exception for the caller to throw.
    Rollback();
    Log(u"Error updating the database: " + MsgOf(X));
    return ESyncDatabaseException(u"Cannot upgrade the database " + dbfilename + u": " + MsgOf(X) +
                                  u"; it is kept as it was");
  };
  try {
    auto& S = dmSQLDatabase->Stmt("IB_DSQLGetVersion");
    S.Open();
    if (S.Fetch()) Version = S.AsInt("VERSIONNUMBER");
    S.Close();
  } catch (const fbdb::EFirebird& X) {
    // Only the oldest databases have no table of their version.
    if (!X.IsLayoutConflict()) throw Passing(X);
    Rollback();
    Version = 101;
  } catch (const ESyncDatabaseException&) {
    throw;
  } catch (const std::exception& X) {
    throw Passing(X);
  }
  try {
    bool Converted = false;
    // Each step runs when the stored version is below its number. A file at 104 runs 0105 and
    // 0106, is converted through 0719 and 0720, runs 0721 and then only has its number raised to
    // 722 and 759. A file at 721 is not converted and runs the full 0722 and 0759.
    const std::pair<int, const char*> Early[] = {{101, "IB_Update0101"},
                                                 {103, "IB_Update0103"},
                                                 {104, "IB_Update0104"},
                                                 {105, "IB_Update0105"},
                                                 {106, "IB_Update0106"}};
    for (auto [Below, Script] : Early)
      if (Version < Below) RunUpdate(Script);
    if (Version < 720) {
      ConvertOldTables(Version);
      Converted = true;
    }
    if (Version < 721) RunUpdate("IB_Update0721");
    if (Version < 722) RunUpdate(Converted ? "IB_SetVersionTo0722" : "IB_Update0722");
    if (Version < 759) RunUpdate(Converted ? "IB_SetVersionTo0759" : "IB_Update0759");
    return true;
  } catch (const ESyncDatabaseException&) {
    Rollback();
    throw;
  } catch (const fbdb::EFirebird& X) {
    // A layout conflict falls through to the return of false below; everything else from the
    // engine counts as passing trouble.
    if (!X.IsLayoutConflict()) throw Passing(X);
    Log(u"Error updating the database: " + MsgOf(X));
    Rollback();
    return false;
  } catch (const EDBException& X) {
    // What the conversion itself found in the old tables.
    Log(u"Error updating the database: " + MsgOf(X));
    Rollback();
    return false;
  } catch (const std::exception& X) {
    throw Passing(X);
  }
}

void tSQLSyncDatabase::ConvertOldTables(int64_t Version) {
  // A database at 0719 was interrupted during its conversion: its committed
  // batches are folder rows already, the rest is still in ENTRIES.
  const bool Resumed = Version >= 719;
  // The first ID above all old entries. With a highest ID of 500 this is 501, and MoveOldEntryOne
  // gives the old entry 1 that number, because 1 belongs to the root folder.
  const int64_t Next = GetMaxFileIDFromOldENTRIESTable() + 1;
  if (Next < 1) throw EDBException(u"Next File ID Wrong: " + IntToStr(Next));
  if (Resumed) {
    // GetMaxFileIDFromOldENTRIESTable has just set this to 0, at which GetMaxIDs would return
    // without asking. Back at -1, it reads the highest folder ID among the rows of the interrupted
    // run, so the next folders do not get numbers already in use.
    MaxFastFolderID = -1;
    GetMaxIDs();
  } else {
    MoveOldEntryOne(Next);
    // MaxFileID still holds the old maximum, while Next may just have been given to the moved
    // entry. Raised here, the counter hands out Next + 1 as the first new file ID.
    MaxFileID = std::max(MaxFileID, Next);
    RunUpdate("IB_Update0719");
  }
  // While this is false, CommitNow and CommitSometimes do nothing, so the folder rows written
  // along the way cannot commit in the middle of reading ENTRIES. The conversion commits its
  // batches on its own.
  CommitAllowed = false;
  try {
    LoadEntriesToFastFolders();
  } catch (...) {
    CommitAllowed = true;
    CloseCurrentCursor();
    throw;
  }
  // Has to be true again before CommitNow, which would otherwise return without committing the
  // last batch.
  CommitAllowed = true;
  CloseCurrentCursor();
  CommitNow();
  {
    // Tables this connection has used are dropped from a fresh one.
    TCriticalSectionLock L(DBGlobalCritSect());
    dmSQLDatabase->Disconnect();
    dmSQLDatabase->Connect();
  }
  RunUpdate("IB_Update0720");
  // The highest IDs from all folder rows, also those of earlier sessions.
  MaxFileID = MaxFastFolderID = -1;
  GetMaxIDs();
  // The counters in memory are what this code draws folder IDs from; the generator inside the file
  // is brought level with them, so it does not stay behind the rows the conversion wrote.
  if (MaxFastFolderID > 0)
    dmSQLDatabase->IB_Connection->ExecuteScript("SET GENERATOR GEN_FASTFOLDER_ID TO " +
                                                std::to_string(MaxFastFolderID) +
                                                ";\ncommit work;");
}

void tSQLSyncDatabase::TryFixCLOUDCHECKPOINTLONG() {
  Log(u"Trying to fix missing field CLOUDCHECKPOINTLONG:");
  // An unreadable version counts as 0, and with 0 the restoring below does nothing.
  auto Version = [&]() -> int64_t {
    try {
      auto& S = dmSQLDatabase->Stmt("IB_DSQLGetVersion");
      S.Open();
      int64_t V = S.Fetch() ? S.AsInt("VERSIONNUMBER") : 0;
      S.Close();
      return V;
    } catch (const std::exception&) {
      return 0;
    }
  };
  // Read before the scripts run. A file at 759 stands at 722 after them, and the destructor below
  // writes 759 back; a file at 721 keeps the 722 the scripts gave it.
  const int64_t Before = Version();
  struct KeepVersion {
    tSQLSyncDatabase& D;
    int64_t Before;
    std::function<int64_t()> Now;
    // The scripts end by setting their own version: a newer database must
    // not be taken back to 0722, or its next open would upgrade it again.
    ~KeepVersion() {
      try {
        if (Before > 722 && Now() < Before) {
          D.dmSQLDatabase->FreeStatements();
          auto& U2 = D.dmSQLDatabase->StmtText("UPDATE DBVERSION SET VERSIONNUMBER=:V");
          U2.Set("V", TFbValue::Int(Before));
          U2.Execute();
          D.dmSQLDatabase->IB_Connection->Commit();
        }
      } catch (const std::exception& E) {
        Log(u"Restoring the database version: " + MsgOf(E));
      }
    }
  } Keep{*this, Before, Version};
  // Each script runs whatever became of the one before it: which column is missing is not known,
  // and adding one that exists fails. Such a failure is logged and rolled back, and the last
  // script still sets the number.
  for (const char* C : {"IB_Update0721", "IB_Update0722", "IB_SetVersionTo0722"}) {
    try {
      RunUpdate(C);
      Log(u"Executing " + U(C) + u".");
    } catch (const std::exception& E) {
      Log(u"Executing " + U(C) + u": " + MsgOf(E));
      try {
        dmSQLDatabase->IB_Connection->Rollback();
      } catch (const std::exception&) {
      }
    }
  }
}

void tSQLSyncDatabase::CommitNow() {
  // Does nothing without a connection or while a traversal or conversion has commits switched off;
  // the changes then wait for the next allowed commit. An error of the engine goes through to the
  // caller.
  if (!dmSQLDatabase || !dmSQLDatabase->Connected() || !CommitAllowed) return;
  TEnter E(*this);
  ++CommitCount;
  double Start = Seconds();
  // Runs also when the commit throws: the time is counted, and LastCommit moves on, so
  // CommitSometimes waits out its interval before it tries again.
  struct Done {
    tSQLSyncDatabase& D;
    double Start;
    ~Done() {
      D.CommitSeconds += Seconds() - Start;
      D.LastCommit = Now();
    }
  } Finally{*this, Start};
  dmSQLDatabase->IB_Connection->Commit();
}

void tSQLSyncDatabase::CommitSometimes() {
  if (!CommitAllowed) return;
  TDateTime T = Now();
  // Dates are counted in days: 0.000347222 * 86400 is about 30 seconds. Writing many folders
  // therefore costs one commit in half a minute instead of one for each row.
  if (T - LastCommit > 0.000347222) {
    CommitNow();
    // Replaces the time CommitNow has just set by the time before the commit, so the length of a
    // slow commit counts towards the next interval.
    LastCommit = T;
  }
}

// Backdates the file so that the next run takes it for outdated. True is returned only when the
// read-back time lies more than half a minute before the start of the job; false means the mark
// cannot be relied on, and CloseDatabase may then rename the file.
bool tSQLSyncDatabase::MarkIncomplete(TDateTime JobStartedAt) {
  // The next run takes a database older than its last run's start (by a
  // minute), or than its age limit, for outdated: a mark well before both
  // holds whenever that start was stored and whatever the limit is.
  const TDateTime Mark = JobStartedAt - IncompleteMarkDays;
  // Linux sets file times at once: the file's time is read back at once,
  // and waited for only while it is not yet there.
  for (int Try = 0; Try < 30; ++Try) {
    if (!SetFileTimesToLocal(dbfilename, Mark)) return false;
    TDateTime T = FileDateTimeLong(dbfilename);
    if (T < JobStartedAt - 30.0 / 86400) return true;
    Sleep(1000);
  }
  return false;
}

// Commits, disconnects and gives up everything the open took. An error does not end it early: the
// reason is kept in NotStored, the list entry, the connection and the lock are still released, and
// only then is it thrown. False means that nothing was open.
bool tSQLSyncDatabase::CloseDatabase(bool CouldBeIncomplete, bool CanReportException,
                                     TDateTime JobStartedAt) {
  if (!dmSQLDatabase) return false;
  (void)CanReportException;
  // Why the changes of this session did not reach the file, if they did not.
  UnicodeString NotStored;
  {
    TEnter E(*this);
    CloseCurrentCursor();
    // A traversal that was not run to its end leaves commits switched off; without this line
    // CommitNow would return silently and the session's changes would be lost.
    CommitAllowed = true;
    try {
      CommitNow();
    } catch (const std::exception& X) {
      NotStored = MsgOf(X);
      Log(u"Error committing SQL changes: " + NotStored);
      try {
        dmSQLDatabase->IB_Connection->Rollback();
      } catch (const std::exception&) {
      }
    }
    LastCommit = Now();
    bool Closed = false;
    try {
      dmSQLDatabase->Disconnect();
      Closed = true;
    } catch (const std::exception& X) {
      Log(u"Error closing SQL database: " + MsgOf(X));
      // The first reason is kept: a failed commit explains more than the failed detach that may
      // follow it.
      if (NotStored.empty()) NotStored = MsgOf(X);
    }
    // The stamp is written only for a file that took all changes and was closed without an error.
    // In the other cases the mark below changes the file's times, and the stamp would no longer
    // match anyway.
    if (Closed && Exclusive && DBMutex >= 0 && NotStored.empty() && !CouldBeIncomplete)
      WriteCloseStamp(DBMutex, Native(dbfilename));
    {
      TCriticalSectionLock L(DBGlobalCritSect());
      auto It = OpenList().find(dbfilename);
      if (It != OpenList().end()) OpenList().erase(It);
    }
    FreeDMProc();
    // The file holds an older state than the sides now: the next run must
    // not decide from it as from the last run's.
    if ((CouldBeIncomplete || !NotStored.empty()) && !MarkIncomplete(JobStartedAt) &&
        !NotStored.empty()) {
      // Reached only when changes are missing and the file could not be backdated. Under another
      // name the next run finds no database at this path, rather than an old one that looks
      // current.
      const UnicodeString Kept = KeepAside(dbfilename, "notstored");
      NotStored += Kept.empty() ? u"; it could not be marked as outdated nor renamed"
                                : u"; it has been kept as " + Kept;
    }
  }
  // Released after the mark and the rename, so no other program can open the file while its time
  // or name is still about to change.
  CloseDBMutex();
  Open = false;
  Log(FormatDateTime(u"hh:nn:ss.zzz", Now()) + u" Database closed");
  // Thrown last, with the object already closed; the caller has nothing to clean up and must not
  // close again.
  if (!NotStored.empty()) throw ESyncDatabaseNotStoredException(NotStored);
  return true;
}

bool tSQLSyncDatabase::DeleteDatabase() {
  if (dmSQLDatabase) try {
      dmSQLDatabase->Disconnect();
    } catch (const std::exception&) {
    }
  std::error_code Ec;
  fs::remove(Native(dbfilename), Ec);
  // The answer comes from the file system, not from the removal: a file that was never there
  // counts as deleted.
  return !fs::exists(Native(dbfilename), Ec);
}

int64_t tSQLSyncDatabase::DatabaseBinarySize() {
  std::error_code Ec;
  // -1 stands for a size that cannot be read, so it cannot be mistaken for an empty file.
  auto S = fs::file_size(Native(dbfilename), Ec);
  return Ec ? -1 : static_cast<int64_t>(S);
}

// ---------------------------------------------------------------------------
// The configuration row

bool tSQLSyncDatabase::ReadConfig(tDBConfigRec& rec) {
  if (!dmSQLDatabase || !dmSQLDatabase->Connected()) throw EDBException("No Database");
  TEnter E(*this);
  // Reset first, so a file without the row gives the caller an empty record together with false,
  // not the values of an earlier read.
  rec = tDBConfigRec{};
  try {
    auto& S = dmSQLDatabase->Stmt("IB_ConfigCursor");
    S.Open();
    if (!S.Fetch()) {
      S.Close();
      return false;
    }
    rec.Version = FVersion = static_cast<int32_t>(S.AsInt("VERSION"));
    for (int N = 1; N <= 5; ++N) {
      std::string D = std::to_string(N);
      rec.SysIDs[N] = S.AsText("SYSIDS" + D);
      int64_t V = S.AsInt("VOLIDS" + D);
      // The column is wider than the 32-bit volume ID. A value outside 0 to 4294967295 raises an
      // error instead of being cut to a wrong ID; the handler below turns it into a logged failure
      // of the whole read.
      if (V < 0 || V > 4294967295LL)
        throw ERangeError(u"Range check error: VOLIDS" + U(D.c_str()) + u"=" + IntToStr(V));
      rec.VolIDs[N] = static_cast<uint32_t>(V);
      rec.VolLabels[N] = S.AsText("VOLLABELS" + D);
      rec.Paths[N] = S.AsText("PATHS" + D);
      rec.LastUsed[N] = S.AsTime("LASTUSED" + D);
      rec.VolFlags[N] = static_cast<uint32_t>(S.AsInt("VOLFLAGS" + D));
      rec.VolSizes[N] = S.AsInt("VOLSIZES" + D);
    }
    if (S.HasColumn("CLOUDCHECKPOINTLONG")) {
      std::string Stored = S.AsText("CLOUDCHECKPOINTLONG");
      bool Ok = false;
      // WriteConfig stores some checkpoints as they are, so a text that does not decrypt, or that
      // decrypts to characters above 255, is taken as stored.
      UnicodeString Plain = DecryptFileName(Text(Stored), DBCloudCheckpointKey, Ok);
      AnsiString Bytes8;
      rec.CloudCheckpoint = Ok && Narrow(Plain, Bytes8) ? Bytes8 : Stored;
    } else {
      Log(u"Exception getting CLOUDCHECKPOINTLONG: column missing");
      S.Close();
      TryFixCLOUDCHECKPOINTLONG();
    }
    S.Close();
    return true;
  } catch (const std::exception& X) {
    Log(u"Exception loading the DB Config: " + MsgOf(X));
    return false;
  }
}

bool tSQLSyncDatabase::WriteConfig(const tDBConfigRec& rec) {
  if (!dmSQLDatabase || !dmSQLDatabase->Connected()) throw EDBException("No Database");
  TEnter E(*this);
  try {
    bool HasRow = false, HasCheckpoint = false;
    // The first round finds out whether the row and the column exist and tries to add a missing
    // column; the second looks again. If the column is still not there, the rest of the record is
    // written without it. The statement is fetched inside the loop because the repair frees all
    // prepared ones.
    for (int Attempt = 0; Attempt < 2; ++Attempt) {
      auto& S = dmSQLDatabase->Stmt("IB_ConfigCursor");
      S.Open();
      HasRow = S.Fetch();
      HasCheckpoint = S.HasColumn("CLOUDCHECKPOINTLONG");
      S.Close();
      if (HasCheckpoint) break;
      if (Attempt == 0)
        TryFixCLOUDCHECKPOINTLONG();
      else
        Log(u"DB Field CLOUDCHECKPOINTLONG is missing.");
    }
    std::string Sql;
    // One list serves both statement forms, so columns and parameters cannot drift apart. With the
    // checkpoint it has 37 names: VERSION, seven groups of five and CLOUDCHECKPOINTLONG. The
    // update reads VERSION=:VERSION,SYSIDS1=:SYSIDS1 and so on.
    std::vector<std::string> Cols = {"VERSION"};
    for (const char* G :
         {"SYSIDS", "VOLIDS", "VOLLABELS", "PATHS", "LASTUSED", "VOLFLAGS", "VOLSIZES"})
      for (int N = 1; N <= 5; ++N)
        Cols.push_back(G + std::to_string(N));
    if (HasCheckpoint) Cols.push_back("CLOUDCHECKPOINTLONG");
    if (HasRow) {
      Sql = "UPDATE CONFIG SET ";
      for (size_t I = 0; I < Cols.size(); ++I)
        Sql += (I ? "," : "") + Cols[I] + "=:" + Cols[I];
      // The table holds a single row, with the ID 1.
      Sql += " WHERE ID=1";
    } else {
      Sql = "INSERT INTO CONFIG (ID";
      for (auto& C : Cols)
        Sql += "," + C;
      Sql += ") VALUES (1";
      for (auto& C : Cols)
        Sql += ",:" + C;
      Sql += ")";
    }
    auto& W = dmSQLDatabase->StmtText(Sql);
    W.Set("VERSION", TFbValue::Int(1));
    for (int N = 1; N <= 5; ++N) {
      std::string D = std::to_string(N);
      W.Set("SYSIDS" + D, TFbValue::Text(rec.SysIDs[N]));
      W.Set("VOLIDS" + D, TFbValue::Int(rec.VolIDs[N]));
      W.Set("VOLLABELS" + D, TFbValue::Text(rec.VolLabels[N]));
      W.Set("PATHS" + D, TFbValue::Text(rec.Paths[N]));
      W.Set("LASTUSED" + D, TFbValue::Time(rec.LastUsed[N]));
      W.Set("VOLFLAGS" + D, TFbValue::Int(rec.VolFlags[N]));
      W.Set("VOLSIZES" + D, TFbValue::Int(rec.VolSizes[N]));
    }
    if (HasCheckpoint) {
      std::string Stored = rec.CloudCheckpoint;
      if (!rec.CloudCheckpoint.empty()) {
        try {
          // The encrypted form is stored only if decrypting it gives the same text back; otherwise
          // Stored keeps the value set above. ReadConfig could not restore a text that fails this
          // trial.
          UnicodeString Enc = EncryptFileName(Widen(rec.CloudCheckpoint), DBCloudCheckpointKey,
                                              false, nullptr, UnicodeString());
          bool Ok = false;
          UnicodeString Back = DecryptFileName(Enc, DBCloudCheckpointKey, Ok);
          if (Ok && Back == Widen(rec.CloudCheckpoint)) Stored = Bytes(Enc);
        } catch (const std::exception&) {
          // Kept plain: a text the cipher cannot carry.
        }
      }
      W.Set("CLOUDCHECKPOINTLONG", TFbValue::Text(Stored));
    }
    // Not committed here: the row becomes lasting with the next commit, at the latest that of the
    // close.
    W.Execute();
    return true;
  } catch (const std::exception& X) {
    Log(u"Exception writing the DB Config: " + MsgOf(X));
    return false;
  }
}

// ---------------------------------------------------------------------------
// Folder rows

bool tSQLSyncDatabase::FolderRowByPath(const std::string& Key, int64_t& ID, std::string& Stored) {
  // The engine's comparison also finds a path that differs in trailing blanks and, without the
  // case rule, in case. Stored returns the path as the row has it, so that callers can settle it
  // with SameFolderPath. Both results stay untouched when there is no row.
  auto& S = dmSQLDatabase->Stmt("IB_FFCursorByName");
  S.Set("PATHNAME", TFbValue::Text(Key));
  S.Open();
  bool Found = S.Fetch();
  if (Found) {
    ID = S.AsInt("ID");
    Stored = S.AsText("PATHNAME");
  }
  S.Close();
  return Found;
}

bool tSQLSyncDatabase::PathTooLongForDB(const UnicodeString& s) {
  // Bytes are counted, not characters: 400 letters of two bytes each make 800 and are too long for
  // the limit of 680, though the text has only 400 characters. The limit is worked out at the
  // first call.
  if (ActualPathLengthLimit == 0) ActualPathLengthLimit = FCaseSensitive ? 1021 : 680;
  return static_cast<int64_t>(UTF8Encode(s).size()) > ActualPathLengthLimit;
}

void tSQLSyncDatabase::GetMaxIDs() {
  // A maximum of 0 or more has been read already or was set on purpose, as
  // GetMaxFileIDFromOldENTRIESTable does while the folder table does not exist yet.
  if (MaxFastFolderID >= 0 || !dmSQLDatabase) return;
  TEnter E(*this);
  auto& S = dmSQLDatabase->Stmt("IB_GetMaxIDs");
  S.Open();
  if (S.Fetch()) {
    // The larger value stays, since file IDs handed out in this session may not be in any row yet.
    MaxFileID = std::max<int64_t>(MaxFileID, S.AsInt("MAXFID"));
    MaxFastFolderID = S.AsInt("MAXFOLDERID");
  } else
    MaxFastFolderID = 0;
  S.Close();
  if (MaxFileID < 0) MaxFileID = 0;
}

// IDs are counted up in memory from the highest stored one, not drawn from a generator in the
// file, so they are unique only while a single open object writes to it.
int64_t tSQLSyncDatabase::GenerateNextFileID() {
  TEnter E(*this);
  if (MaxFastFolderID < 0) GetMaxIDs();
  return ++MaxFileID;
}

int64_t tSQLSyncDatabase::GenerateNextFastFolderID() {
  TEnter E(*this);
  if (MaxFastFolderID < 0) GetMaxIDs();
  // ID 1 is the root's.
  if (MaxFastFolderID < 1) MaxFastFolderID = 1;
  return ++MaxFastFolderID;
}

// Writes one folder row, by update or insert, and leaves the ID actually used in ID. The loop
// changes its approach after each refusal: an update that met no row becomes an insert, a stream
// too long for the text column goes to the blob, and a constraint violation leads to the row that
// is in the way. False means nothing was written; a path that belongs to another folder's row
// throws.
bool tSQLSyncDatabase::WriteFolderStream(UnicodeString FolderPath, const std::string& Stream,
                                         int64_t& ID, bool ExistsAlready, int64_t FileCount,
                                         int64_t EntryCount, int64_t FolderCount,
                                         int64_t MaxFileIDArg, const TVolCountArray& VolCounts) {
  if (PathTooLongForDB(FolderPath)) return false;
  if (FolderPath.empty()) FolderPath = u"\\";
  // Kept because ID changes during the attempts; the search for a free number further down starts
  // from what the caller passed.
  const int64_t IncomingID = ID;
  // An empty stream is not put inline. Readers take an empty DATASTRING as the sign to look into
  // DATA, so it makes no difference to them.
  bool Inline = !Stream.empty() && Stream.size() <= InlineStreamLimit;
  TEnter E(*this);
  if (!dmSQLDatabase || !dmSQLDatabase->Connected()) throw EDBException("No Database");
  for (int Attempt = 0;; ++Attempt) {
    try {
      auto& S = dmSQLDatabase->Stmt(ExistsAlready ? "IB_FFUpdateByID" : "IB_FFInsert");
      // The root always has the ID 1, and no other folder may: one that comes with 0 or 1 gets a
      // new number.
      if (FolderPath == u"\\")
        ID = 1;
      else if (ID <= 1)
        ID = GenerateNextFastFolderID();
      if (MaxFastFolderID < 0) GetMaxIDs();
      // The counters are raised before the row is written, so an ID given by the caller is never
      // handed out a second time, even if this attempt fails.
      MaxFastFolderID = std::max(MaxFastFolderID, ID);
      MaxFileID = std::max(MaxFileID, MaxFileIDArg);
      S.Set("ID", TFbValue::Int(ID));
      S.Set("PATHNAME", TFbValue::Text(Bytes(FolderPath)));
      S.Set("FILECOUNT", TFbValue::Int(FileCount));
      S.Set("ENTRYCOUNT", TFbValue::Int(EntryCount));
      S.Set("FOLDERCOUNT", TFbValue::Int(FolderCount));
      S.Set("MAXFILEID", TFbValue::Int(MaxFileIDArg));
      S.Set("UPDATED", TFbValue::Time(NowUniversal()));
      for (int N = 1; N <= 5; ++N)
        S.Set(VolCols[N - 1], TFbValue::Int(VolCounts[N]));
      if (VolCounts[1] < 0)
        Log(u"WriteFolderContents: Folder Marked Unreadable: " + FolderPath + u" with Vol1Count=" +
            IntToStr(VolCounts[1]));
      // One of the two columns is filled and the other set to null in each write. An old
      // DATASTRING left beside a new blob would win, since readers take DATASTRING first, and the
      // folder would go back to its earlier contents.
      S.Set("DATA", Inline ? TFbValue::Null() : TFbValue::Blob(Stream));
      S.Set("DATASTRING", Inline ? TFbValue::Text(Stream) : TFbValue::Null());
      int64_t Rows = S.Execute();
      // An update that touched no row is the only result that is not accepted; it goes round once
      // more as an insert.
      if (Rows > 0 || !ExistsAlready) {
        CommitSometimes();
        // With a row written the table is surely not empty, so IsEmpty need not ask the engine.
        KnownIfEmpty = true;
        DBIsCurrentlyEmpty = false;
        return true;
      }
      // The row is gone: insert it under the same ID.
      ExistsAlready = false;
    } catch (const EFirebird& X) {
      // The refusal by the text column is no error: the same row is tried again with the blob. The
      // extra round counts as an attempt, so one fewer is left for constraint violations.
      if (Inline && X.IsStringTruncation()) {
        Inline = false;
        continue;
      }
      bool Retry = X.IsConstraintViolation() && Attempt < MaxConstraintRetries;
      if (!X.IsStringTruncation()) {
        Log(u"WriteFolderContents Exception: " + X.Message());
        Log(u"Path=" + FolderPath);
        Log(u"FolderID: " + IntToStr(ID) + u"  -> Retrying=" + (Retry ? u"TRUE" : u"FALSE"));
      }
      if (!X.IsConstraintViolation()) {
        // Kept for the caller only when the engine failed in another way than by a constraint. An
        // exhausted retry and a path that is too long return false without setting it.
        LastWriteError = X.Message();
        return false;
      }
      if (!Retry) {
        Log(u"WriteFolderContents: giving up after " + IntToStr(Attempt + 1) +
            u" constraint errors: " + FolderPath);
        return false;
      }
      int64_t Found = -1;
      std::string Stored;
      bool Known = false;
      try {
        // A violation has two possible causes. If a row with this path exists, the next round
        // updates that one under its own ID. If not, the ID must be the one taken, and a new
        // number is tried.
        Known = FolderRowByPath(Bytes(FolderPath), Found, Stored) && Found > 0;
      } catch (const std::exception&) {
        return false;
      }
      // Taking that row would overwrite another folder's contents.
      if (Known && !SameFolderPath(Stored, Bytes(FolderPath), FCaseSensitive)) {
        auto Refusal = OtherFolderRow(Bytes(FolderPath), Stored);
        Log(u"WriteFolderContents: " + Refusal.Message());
        throw Refusal;
      }
      if (Known) {
        ExistsAlready = true;
        ID = Found;
      } else {
        ExistsAlready = false;
        // A number next to the incoming one is used if it lies beyond all known ones, else the
        // counter goes on. With an incoming 40 and a maximum of 40 the next try is 41; with a
        // maximum of 90 it is 91.
        if (IncomingID + 1 > MaxFastFolderID) {
          ID = IncomingID + 1;
          MaxFastFolderID = ID;
        } else
          ID = GenerateNextFastFolderID();
      }
    }
  }
}

namespace {

// A row goes from pending to working to done through the unpacker, or from pending straight to
// taken through the listing. The change away from pending is a compare-exchange, so exactly one
// thread gets the stream. A stream that cannot be unpacked goes from working to taken and is
// handed out packed.
constexpr uint8_t AheadPending = 0, AheadWorking = 1, AheadDone = 2, AheadTaken = 3;
// The first bytes of a folder stream: its body compressed, or as it is.
constexpr char CompressedTag[4] = {'\x44', '\x33', '\x02', '\x01'};
constexpr char PlainTag[4] = {'\x44', '\x03', '\x02', '\x01'};
// An unpacking thread pays only for many compressed rows.
constexpr size_t UnpackerAfterRows = 64;
// A folder body is rarely more than this many times its packed stream.
constexpr size_t UnpackedBodyPerPacked = 8;

// A folder stream read in place: a copy per folder read costs the listing.
class TReadOnlyBytes : public TMemoryStream {
public:
  // The const_cast is bearable because both ways of changing the bytes, Write and SetSize, raise
  // an error below. The string must outlive this stream and must not change meanwhile, since
  // nothing is copied.
  explicit TReadOnlyBytes(const std::string& Bytes) {
    SetPointer(const_cast<char*>(Bytes.data()), int64_t(Bytes.size()));
  }
  int32_t Write(const void*, int32_t) override { throw EWriteError(u"Stream write error"); }
  void SetSize(int64_t) override { throw EWriteError(u"Stream write error"); }
};

// The same stream with its body uncompressed; raises what the reader would.
std::string UnpackedStream(const std::string& Stream) {
  TReadOnlyBytes In(Stream);
  TMemoryStream Out;
  // The four bytes of the tag are skipped for the decompressor, and the plain tag is put in front
  // of the result, so the ordinary reader accepts it like a stream that was stored uncompressed.
  In.SetPosition(4);
  ReadDecompressedFrom(&In, &Out);
  std::string R(PlainTag, 4);
  R.append(static_cast<const char*>(Out.Memory()), size_t(Out.Size()));
  return R;
}

// Set on the thread of a pass: its own calls into the attachment must not
// stop it.
thread_local bool OnAheadReader = false;

} // namespace

// One folder row as read ahead. Unreadable counts from 0, so volume 1 is at index 0. Stream
// belongs to the thread that moved State away from pending, and Plain may be read only once State
// says done.
struct tSQLSyncDatabase::TAheadRow {
  int64_t ID = 0;
  std::array<bool, 5> Unreadable{};
  std::string Stream, Plain;
  // Pending, Working (the unpacker has it), Done (Plain holds the body,
  // Stream is freed), Taken (Stream is the answer).
  std::atomic<uint8_t> State{AheadPending};
};

// Shared by the listing (under the database's lock), the thread reading the
// rows and the one unpacking them; M guards every field not atomic.
struct tSQLSyncDatabase::TAheadPass {
  std::mutex M;
  // The listing waits on RowCv for Wanted or the end of the reading, and
  // for a stream the unpacker is working on; the unpacker waits on
  // UnpackCv for work.
  std::condition_variable RowCv, UnpackCv;
  std::unordered_map<std::string, std::shared_ptr<TAheadRow>> Rows;
  std::deque<std::shared_ptr<TAheadRow>> ToUnpack;
  std::string Wanted;
  bool Waiting = false;
  bool Ended = false, Full = false;
  bool Failed = false;
  UnicodeString Error;
  size_t Published = 0, Packed = 0, Limit = 0;
  // Bytes of bodies unpacked and not yet taken, and the bound at which the
  // unpacker waits for the listing to take some; HeldBack while it waits.
  size_t UnpackedHeld = 0, UnpackedLimit = 0;
  bool HeldBack = false;
  std::atomic<size_t> UnpackedPeak{0};
  // Reading stops at StopReading (the attachment is wanted), unpacking at
  // Stop (the rows are dropped).
  std::atomic<bool> StopReading{false}, Stop{false};
  std::atomic<int64_t> Unpacked{0};
  // Started by the listing; Unpacker by Reader, and joined only after it.
  std::thread Reader, Unpacker;
  std::mutex JoinM;
  std::function<void(int64_t, const std::atomic<bool>&)> AfterRow;

  ~TAheadPass() { StopAll(); }
  // May be called by any use of the attachment as well as by the listing; JoinM lets one caller
  // join, and a later one finds no thread left. M is not held during the join, because the reader
  // needs it to publish its last row and to end.
  void StopReader() {
    const std::lock_guard J(JoinM);
    if (!Reader.joinable()) return;
    StopReading = true;
    Reader.join();
  }
  void StopAll() {
    // The reader goes first, since it is the one that starts the unpacker: only after its end does
    // the member Unpacker no longer change, and can be tested and joined.
    StopReader();
    {
      // Set under M, so the unpacker cannot test the flag, miss the change and then fall asleep
      // after the wake-up has gone out.
      const std::lock_guard L(M);
      Stop = true;
    }
    UnpackCv.notify_all();
    if (Unpacker.joinable()) Unpacker.join();
  }
  // Publishes one row read; wakes the listing if it waits for it.
  void Publish(std::string Path, std::shared_ptr<TAheadRow> Row, bool Compressed) {
    bool Wake = false, StartUnpacker = false;
    {
      const std::lock_guard L(M);
      Wake = Waiting && Path == Wanted;
      // A big stream is left to the listing: its body alone could pass the
      // bound many times over.
      if (Compressed && Row->Stream.size() <= UnpackedLimit / UnpackedBodyPerPacked) {
        // With a bound of 80 MB for unpacked bodies, streams up to 10 MB are queued. The row also
        // goes into Rows, so the listing can take it before the unpacker does.
        ToUnpack.push_back(Row);
        // The comparison is with the exact count, so the thread starts once, at the 64th queued
        // row. Those before it have waited in the queue and are unpacked then, unless the listing
        // took them in the meantime.
        StartUnpacker = ++Packed == UnpackerAfterRows;
      }
      Rows.emplace(std::move(Path), std::move(Row));
      ++Published;
    }
    // Woken after M is released, so the listing does not run straight into the held lock. It is
    // woken just for the path it waits for, not for each row.
    if (Wake) RowCv.notify_all();
    if (Compressed) UnpackCv.notify_one();
    if (StartUnpacker) try {
        Unpacker = std::thread([this] { Unpack(); });
      } catch (const std::system_error&) {
        // Without the thread the reader unpacks every stream itself.
      }
  }
  // Must follow every reading, also a failed one: without Ended the listing would wait for ever
  // for a path that has no row.
  void End(bool AFailed, UnicodeString Why, bool AtLimit) {
    {
      const std::lock_guard L(M);
      Ended = true;
      Full = AtLimit;
      Failed = AFailed;
      Error = std::move(Why);
    }
    RowCv.notify_all();
    UnpackCv.notify_all();
  }
  void Read(fbdb::TFbStatement& S, size_t Limit) {
    // Restored at the end because this can also run on the listing's own thread, when no other
    // could be started. Left true, it would keep that thread's later calls from stopping a pass.
    const bool Was = OnAheadReader;
    OnAheadReader = true;
    size_t Held = 0;
    int64_t Count = 0;
    bool Broke = false;
    UnicodeString Why;
    try {
      // The stop is tested before each fetch, so whoever wants the attachment waits for one row at
      // most. The row that passes the limit is still published, and the reading ends after it.
      while (!StopReading.load(std::memory_order_relaxed) && Held <= Limit && S.Fetch()) {
        auto Row = std::make_shared<TAheadRow>();
        Row->ID = S.AsInt("ID");
        for (size_t N = 0; N < 5; ++N)
          Row->Unreadable[N] = S.AsInt(VolCols[N]) < 0;
        // The same order as in ReadFolderStream, so a row answered ahead equals one read by its
        // path.
        Row->Stream = S.AsText("DATASTRING");
        if (Row->Stream.empty()) Row->Stream = S.AsText("DATA");
        std::string Path = S.AsText("PATHNAME");
        // Counts what is read from the table, packed streams included at their packed size. What
        // the unpacker makes of them has its own bound, UnpackedLimit.
        Held += Path.size() + Row->Stream.size() + sizeof(TAheadRow) + 64;
        // Worked out before Publish, which takes the row away. Four bytes alone would be a tag
        // without a body and are left to the ordinary reader.
        const bool Compressed =
            Row->Stream.size() > 4 && Row->Stream.compare(0, 4, CompressedTag, 4) == 0;
        Publish(std::move(Path), std::move(Row), Compressed);
        if (AfterRow) AfterRow(++Count, StopReading);
      }
      S.Close();
    } catch (const std::exception& X) {
      Broke = true;
      Why = MsgOf(X);
      try {
        S.Close();
      } catch (const std::exception&) {
      }
    }
    OnAheadReader = Was;
    // Comes after the cursor is closed, so a listing that sees the end finds the statement no
    // longer in use.
    End(Broke, std::move(Why), Held > Limit);
  }
  // Runs until the rows are dropped, or until the reading has ended and the queue is empty. It
  // works in the order of the table and leaves alone what the listing has already taken.
  void Unpack() {
    for (;;) {
      std::shared_ptr<TAheadRow> Row;
      {
        std::unique_lock L(M);
        for (;;) {
          // Rows the listing took still packed need no work.
          while (!ToUnpack.empty() &&
                 ToUnpack.front()->State.load(std::memory_order_acquire) != AheadPending)
            ToUnpack.pop_front();
          if (Stop) return;
          // Tested before a body is unpacked, so the amount held can pass the bound by one body.
          if (!ToUnpack.empty() && UnpackedHeld < UnpackedLimit) break;
          if (Ended && ToUnpack.empty()) return;
          // Woken by a row published or taken, the end and the stop; the
          // bound on the wait only guards against a wake-up missed.
          HeldBack = !ToUnpack.empty();
          UnpackCv.wait_for(L, std::chrono::seconds(1));
        }
        HeldBack = false;
        Row = std::move(ToUnpack.front());
        ToUnpack.pop_front();
      }
      uint8_t Expected = AheadPending;
      // Lost when the listing took the row between the look at the queue and this line; the stream
      // is then no longer this thread's to read.
      if (!Row->State.compare_exchange_strong(Expected, AheadWorking)) continue;
      std::string Plain;
      bool Good = true;
      try {
        // Done without M, so the reader keeps publishing and the listing keeps taking rows during
        // the slow part.
        Plain = UnpackedStream(Row->Stream);
      } catch (...) {
        // The reader meets the damage in the stored stream itself.
        Good = false;
      }
      {
        // Counted under M with the state, so that a take never counts off
        // a body not yet counted.
        const std::lock_guard L(M);
        if (Good) {
          UnpackedHeld += Plain.size();
          if (UnpackedHeld > UnpackedPeak.load(std::memory_order_relaxed))
            UnpackedPeak.store(UnpackedHeld, std::memory_order_relaxed);
          // Plain is in place before the state is stored with release order; TakeStream loads it
          // with acquire order and so sees the finished body.
          Row->Plain = std::move(Plain);
          std::string().swap(Row->Stream);
          Row->State.store(AheadDone, std::memory_order_release);
          ++Unpacked;
        } else
          Row->State.store(AheadTaken, std::memory_order_release);
      }
      // Goes out after success and failure alike, because TakeStream may be waiting for this very
      // row to leave the working state.
      RowCv.notify_all();
    }
  }
  // The row read under Path, waiting while the reading may still bring it.
  std::shared_ptr<TAheadRow> Take(const std::string& Path) {
    std::unique_lock L(M);
    for (;;) {
      const auto It = Rows.find(Path);
      if (It != Rows.end()) {
        // The row leaves the map, so each one answers a single look-up. A second request for the
        // same path waits until the reading has ended, gets nothing and goes to the table.
        std::shared_ptr<TAheadRow> Row = std::move(It->second);
        Rows.erase(It);
        return Row;
      }
      if (Ended) return nullptr;
      // There is room for one wanted path only. That is enough since the listing comes here under
      // the database's lock. The loop looks into the map again after each wake-up, so an early one
      // does no harm.
      Wanted = Path;
      Waiting = true;
      RowCv.wait(L);
      Waiting = false;
    }
  }
  // The row's stream as the reader is given it; a row the unpacker is
  // working on is waited for (one stream's unpacking).
  std::string TakeStream(TAheadRow& Row) {
    // If the exchange succeeds, State still says pending here and the packed stream is returned.
    // If it fails, State holds what was found: working is waited out, done leads to Plain, and
    // taken after a failed unpacking gives the packed stream again.
    uint8_t State = AheadPending;
    if (!Row.State.compare_exchange_strong(State, AheadTaken, std::memory_order_acq_rel,
                                           std::memory_order_acquire) &&
        State == AheadWorking) {
      std::unique_lock L(M);
      RowCv.wait(L, [&] { return Row.State.load(std::memory_order_acquire) != AheadWorking; });
      State = Row.State.load(std::memory_order_acquire);
    }
    if (State != AheadDone) return std::move(Row.Stream);
    bool Wake = false;
    {
      const std::lock_guard L(M);
      // The body is counted off when it is handed over. The unpacker is woken only if it stands at
      // the bound and there is room again, not for each row.
      UnpackedHeld -= Row.Plain.size();
      Wake = HeldBack && UnpackedHeld < UnpackedLimit;
    }
    if (Wake) UnpackCv.notify_one();
    return std::move(Row.Plain);
  }
};

// Reads one folder row in one of three ways: the current row of a running traversal for ID 0 with
// an empty path, by ID for an ID of 1 or more, and otherwise by path. An empty path therefore
// means the root only together with a negative ID. FolderPath and ID come back as stored; false
// means no such row, while a failed read throws.
bool tSQLSyncDatabase::ReadFolderStream(UnicodeString& FolderPath, std::string* Stream, int64_t& ID,
                                        TVolArray<bool>* MarkedUnreadable) {
  if (PathTooLongForDB(FolderPath)) return false;
  TEnter E(*this);
  if (!dmSQLDatabase || !dmSQLDatabase->Connected()) throw EDBException("No Database");
  bool Result = false;
  TFbStatement* S = nullptr;
  bool Traversal = ID == 0 && FolderPath.empty();
  try {
    if (Traversal) {
      S = &dmSQLDatabase->Stmt("IB_AllFastFolders");
      // No traversal is running, or it has reached its end and closed the cursor.
      if (!S->IsOpen()) return false;
    } else if (ID >= 1) {
      S = &dmSQLDatabase->Stmt("IB_FFCursorByID");
      S->Set("ID", TFbValue::Int(ID));
      S->Open();
    } else {
      const std::string Key = Bytes(FolderPath.empty() ? u"\\" : FolderPath);
      // Rows read ahead are found by the exact bytes of their path. Another spelling of the name
      // simply misses and is then looked up in the table, where the collation applies.
      if (const auto Row = FolderRowAhead(Key)) {
        ++ReadAheadHits;
        ID = Row->ID;
        if (MarkedUnreadable)
          for (int N = 1; N <= 5; ++N)
            (*MarkedUnreadable)[N] = Row->Unreadable[size_t(N - 1)];
        FolderPath = Text(Key);
        if (Stream) *Stream = FPass->TakeStream(*Row);
        return true;
      }
      S = &dmSQLDatabase->Stmt("IB_FFCursorByName");
      S->Set("PATHNAME", TFbValue::Text(Key));
      S->Open();
    }
    if (!Traversal && !S->Fetch()) {
      S->Close();
      return false;
    }
    // A look-up by ID needs no such check. One by path may have found a sibling with other
    // trailing blanks, which here counts as no row.
    if (!Traversal && ID < 1 &&
        !SameFolderPath(S->AsText("PATHNAME"), Bytes(FolderPath.empty() ? u"\\" : FolderPath),
                        FCaseSensitive)) {
      S->Close();
      return false;
    }
    ID = S->AsInt("ID");
    if (MarkedUnreadable)
      for (int N = 1; N <= 5; ++N)
        (*MarkedUnreadable)[N] = S->AsInt(VolCols[N - 1]) < 0;
    Result = true;
    FolderPath = Text(S->AsText("PATHNAME"));
    if (Stream) {
      std::string Str = S->HasColumn("DATASTRING") ? S->AsText("DATASTRING") : std::string();
      *Stream = !Str.empty() ? Str : S->AsText("DATA");
    }
    // The cursor of a traversal stays open for AdvanceToNextFastFolder. The others are closed
    // because the prepared statement is used again for the next folder.
    if (!Traversal) S->Close();
  } catch (const std::exception& X) {
    const auto* Fb = dynamic_cast<const EFirebird*>(&X);
    // A truncation is passed on without log lines; whoever called decides what it means.
    if (!Fb || !Fb->IsStringTruncation()) {
      Log(u"ReadFolderContents Exception: " + MsgOf(X));
      Log(u"Path=" + FolderPath);
    }
    if (S && !Traversal) S->Close();
    // A row that cannot be read is no missing row.
    throw;
  }
  return Result;
}

TFolderReadAheadHold::TFolderReadAheadHold(std::shared_ptr<std::atomic<int32_t>> Holders)
    : FHolders(std::move(Holders)) {
  // The counter is shared with the database object, so a hold that outlives the object still
  // counts down on valid memory.
  ++*FHolders;
}

TFolderReadAheadHold::~TFolderReadAheadHold() {
  --*FHolders;
}

std::unique_ptr<TFolderReadAheadHold> tSQLSyncDatabase::HoldFolderReadAhead() {
  return std::make_unique<TFolderReadAheadHold>(FAheadHolders);
}

size_t tSQLSyncDatabase::FolderRowsReadAhead() const {
  if (!FPass) return 0;
  const std::lock_guard L(FPass->M);
  return FPass->Rows.size();
}

int64_t tSQLSyncDatabase::StreamsUnpackedAhead() const {
  return FPass ? FPass->Unpacked.load() : 0;
}

size_t tSQLSyncDatabase::UnpackedAheadPeak() const {
  return FPass ? FPass->UnpackedPeak.load() : 0;
}

size_t tSQLSyncDatabase::UnpackedAheadHeld() const {
  if (!FPass) return 0;
  const std::lock_guard L(FPass->M);
  return FPass->UnpackedHeld;
}

void tSQLSyncDatabase::DropFolderRowsAhead() {
  // The threads use the pass through a plain pointer, so they must have ended before it is let go.
  if (FPass) FPass->StopAll();
  FPass.reset();
  FAheadAttachment = nullptr;
}

std::shared_ptr<tSQLSyncDatabase::TAheadRow>
tSQLSyncDatabase::FolderRowAhead(const std::string& Key) {
  // Reading ahead is on only while somebody holds it. The counters start afresh too, so the next
  // holder again begins with single look-ups.
  if (FAheadHolders->load() <= 0) {
    // The rows are freed at the first look-up after the last hold ends.
    if (FPass) DropFolderRowsAhead();
    FAheadLookups = 0;
    FAheadNextPass = -1;
    return nullptr;
  }
  const fbdb::TFbAttachment* A = dmSQLDatabase->IB_Connection.get();
  // A changed serial means that something was written since the rows were read, and another
  // attachment that they come from an earlier connection. In both cases they may be out of date
  // and are dropped.
  if (FPass && (A != FAheadAttachment || A->ChangeSerial() != FAheadSerial)) {
    // Stopped first, so the count of rows left is final. With 10000 left the next pass waits for
    // at least 2500 further look-ups, so that writes between the reads do not start one pass after
    // another.
    FPass->StopReader();
    // A pass all answered is not made again.
    if (const size_t Left = FolderRowsReadAhead())
      FAheadNextPass = FAheadLookups + std::max<int64_t>(ReadAheadAfterLookups, int64_t(Left / 4));
    DropFolderRowsAhead();
  }
  // A negative number means that no pass was made yet, and the first starts after
  // ReadAheadAfterLookups single look-ups. A few reads never pay for reading the whole table.
  if (!FPass && FAheadLookups >= (FAheadNextPass < 0 ? ReadAheadAfterLookups : FAheadNextPass)) {
    // The next pass only if this one is dropped.
    FAheadNextPass = INT64_MAX;
    ReadFolderRowsAhead();
  }
  ++FAheadLookups;
  if (!FPass) return nullptr;
  auto Row = FPass->Take(Key);
  if (Row) return Row;
  // Only an ended reading answers no row: say once why it ended early.
  bool Failed = false, Full = false;
  UnicodeString Error;
  size_t Read = 0;
  {
    const std::lock_guard L(FPass->M);
    // Exchanged and not just read, so the end at the limit is logged at one missing path and not
    // at each following one.
    Failed = std::exchange(FPass->Failed, false);
    Error = std::move(FPass->Error);
    Full = std::exchange(FPass->Full, false);
    Read = FPass->Published;
  }
  if (Failed) {
    // Every path is looked up on its own then, as without the pass.
    Log(u"Reading the folder rows ahead: " + Error);
    DropFolderRowsAhead();
  } else if (Full)
    Log(u"Folder rows read ahead up to the limit: " + IntToStr(int64_t(Read)));
  return nullptr;
}

void tSQLSyncDatabase::ReadFolderRowsAhead() {
  auto& S = dmSQLDatabase->Stmt("IB_FFReadAhead");
  fbdb::TFbAttachment* A = dmSQLDatabase->IB_Connection.get();
  try {
    S.Open();
  } catch (const std::exception& X) {
    // FPass is still empty at this point, so the look-ups go on one by one as if nothing had been
    // tried.
    S.Close();
    Log(u"Reading the folder rows ahead: " + MsgOf(X));
    return;
  }
  auto Pass = std::make_shared<TAheadPass>();
  Pass->Limit = ReadAheadLimit;
  Pass->UnpackedLimit = ReadAheadUnpackedLimit;
  Pass->AfterRow = AfterRowReadAhead;
  // Any other use of the attachment stops the pass's thread first.
  A->SetBeforeUse([Weak = std::weak_ptr<TAheadPass>(Pass)] {
    if (OnAheadReader) return;
    if (const auto P = Weak.lock()) P->StopReader();
  });
  FAheadAttachment = A;
  // Taken before the first row is read, so a change made during or after the reading shows as a
  // difference.
  FAheadSerial = A->ChangeSerial();
  FPass = Pass;
  ++ReadAheadPasses;
  try {
    // The thread gets a plain pointer on purpose: holding a share, it could be the last owner, and
    // the destructor would then try to join the thread it runs on.
    Pass->Reader = std::thread([P = Pass.get(), &S] { P->Read(S, P->Limit); });
  } catch (const std::system_error&) {
    // Without a thread the rows are read here, up to the limit, before the first look-up is
    // answered.
    Pass->Read(S, Pass->Limit);
  }
}

bool tSQLSyncDatabase::CurrentTraversedFolder(UnicodeString& FolderPath, std::string& Stream,
                                              int64_t& ID) {
  // An empty path with ID 0 is how ReadFolderStream recognises a request for the current row, so
  // both are set whatever the caller passed.
  FolderPath.clear();
  ID = 0;
  return ReadFolderStream(FolderPath, &Stream, ID);
}

int32_t tSQLSyncDatabase::GetFolderID(const UnicodeString& FolderPathArg) {
  UnicodeString FolderPath = FolderPathArg.empty() ? UnicodeString(u"\\") : FolderPathArg;
  TEnter E(*this);
  try {
    int64_t ID = 0;
    std::string Stored;
    const std::string Key = Bytes(FolderPath);
    // 0 means no such folder, a sibling that differs in its trailing blanks, or a failed read; it
    // is never the ID of a folder, because the root has 1.
    if (!FolderRowByPath(Key, ID, Stored) || !SameFolderPath(Stored, Key, FCaseSensitive)) return 0;
    return static_cast<int32_t>(ID);
  } catch (const std::exception& X) {
    Log(u"GetFolderID Exception: " + MsgOf(X));
    return 0;
  }
}

// Changes the path of one row. The folders below keep theirs, so the caller has to rename each of
// them. Checksum rows refer to the ID and stay attached. A target path that already has a row
// violates the unique key and gives ffrrError.
tFFRenameResult tSQLSyncDatabase::RenameFastFolder(const UnicodeString& FromName,
                                                   const UnicodeString& ToName) {
  TEnter E(*this);
  if (CommitAllowed) CommitSometimes();
  int64_t ID = GetFolderID(FromName);
  if (ID == 0) return ffrrNotExist;
  try {
    auto& S = dmSQLDatabase->Stmt("IB_RenameFastFolder");
    S.Set("ID", TFbValue::Int(ID));
    S.Set("TONAME", TFbValue::Text(Bytes(ToName)));
    S.Execute();
    return ffrrOK;
  } catch (const std::exception& X) {
    Log(u"RenameFastFolder " + FromName + u" -> " + ToName + u": " + MsgOf(X));
    return ffrrError;
  }
}

void tSQLSyncDatabase::DeleteFastFolderByID(int64_t ID) {
  TEnter E(*this);
  try {
    // The foreign key's cascade removes the checksum rows that have this folder as their parent.
    auto& S = dmSQLDatabase->StmtText("DELETE FROM FASTFOLDERS WHERE ID=:ID");
    S.Set("ID", TFbValue::Int(ID));
    S.Execute();
  } catch (const std::exception& X) {
    Log(u"DeleteFastFolderByID -> Exception " + MsgOf(X));
  }
}

void tSQLSyncDatabase::DeleteFastFoldersSubTreeByPath(const UnicodeString& APath) {
  TEnter E(*this);
  try {
    auto& S = dmSQLDatabase->Stmt("IB_DeleteFastFolderTree");
    UnicodeString Start = APath;
    // The closing backslash keeps siblings out: for "\a" the prefix is "\a\", which matches "\a\b"
    // but not "\ab". For the root the prefix is the single backslash every path begins with, so
    // the whole table goes.
    if (Start.empty() || Start.back() != u'\\') Start += u'\\';
    // The folder's own row by its exact path: the engine's comparison would
    // take a sibling that differs only in trailing blanks too.
    S.Set("THEFOLDERID", TFbValue::Int(GetFolderID(APath)));
    S.Set("STARTPATH", TFbValue::Text(Bytes(Start)));
    int64_t Rows = S.Execute();
    // Committed at once, not left to the timer.
    CommitNow();
    Log(u"DeleteFastFoldersSubTreeByPath(" + APath + u")  -> OK. RowsAffected: " + IntToStr(Rows));
  } catch (const std::exception& X) {
    Log(u"DeleteFastFoldersSubTreeByPath(" + APath + u")  -> Exception " + MsgOf(X));
  }
}

// The readability of a folder on one volume is kept in the sign of its entry count. Marking it
// unreadable turns 12 into -12, and 0 or an already negative count into -1; marking it readable
// turns any negative count into 0 and leaves others alone.
void tSQLSyncDatabase::MarkFolderReadability(const UnicodeString& PathArg,
                                             const UnicodeString& Reason, int32_t VolIdx,
                                             bool isReadable) {
  if (VolIdx < 1 || VolIdx > 5)
    throw Exception(u"DB.MarkFolderUnreadable: invalid volidx " + IntToStr(VolIdx));
  UnicodeString Path = PathArg;
  // Stored paths begin with a backslash, so "a\b" and "\a\b" have to name the same row.
  if (Path.empty() || Path[0] != u'\\') Path = u"\\" + Path;
  const UnicodeString What = isReadable ? u"readable" : u"unreadable";
  Log(u"Marking folder as " + What + u": " + Path + u", Reason: " + Reason);
  TEnter E(*this);
  bool NewRow = false;
  std::string Other;
  try {
    auto& S = dmSQLDatabase->Stmt("IB_FFCursorByName");
    S.Set("PATHNAME", TFbValue::Text(Bytes(Path)));
    S.Open();
    int64_t C = 0, ID = 0;
    if (S.Fetch()) {
      ID = S.AsInt("ID");
      C = S.AsInt(VolCols[VolIdx - 1]);
      if (!SameFolderPath(S.AsText("PATHNAME"), Bytes(Path), FCaseSensitive))
        Other = S.AsText("PATHNAME");
    } else
      NewRow = true;
    S.Close();
    // Thrown inside the try so that it is logged like the others; the handler then passes on this
    // one only, and other errors end in the log.
    if (!Other.empty()) throw OtherFolderRow(Bytes(Path), Other);
    if (isReadable)
      C = C < 0 ? 0 : C;
    else
      C = C <= 0 ? -1 : -C;
    std::string Col = VolCols[VolIdx - 1];
    if (NewRow) {
      // Such a row has neither DATA nor DATASTRING; ReadFolderContents finds an empty stream and
      // fills in just the marks.
      auto& I = dmSQLDatabase->StmtText("INSERT INTO FASTFOLDERS (ID, PATHNAME, UPDATED, " + Col +
                                        ") VALUES (:ID, :PATHNAME, :UPDATED, :C)");
      I.Set("ID", TFbValue::Int(GenerateNextFastFolderID()));
      I.Set("PATHNAME", TFbValue::Text(Bytes(Path)));
      I.Set("UPDATED", TFbValue::Time(NowUniversal()));
      I.Set("C", TFbValue::Int(C));
      I.Execute();
    } else {
      auto& U2 = dmSQLDatabase->StmtText("UPDATE FASTFOLDERS SET " + Col + "=:C WHERE ID=:ID");
      U2.Set("C", TFbValue::Int(C));
      U2.Set("ID", TFbValue::Int(ID));
      U2.Execute();
    }
  } catch (const std::exception& X) {
    Log(u"Exception marking folder " + Path + u"as " + What + u": " + MsgOf(X) + u", NewID: " +
        (NewRow ? u"TRUE" : u"FALSE"));
    // The mark belongs to no row of this folder: the caller must know.
    if (!Other.empty()) throw;
  }
}

// On true the first row is already fetched: CurrentTraversedFolder reads it, and
// AdvanceToNextFastFolder moves on. Commits stay switched off until the last row has been passed,
// so none falls between two fetches. A caller that stops earlier leaves them off.
bool tSQLSyncDatabase::StartTraverseFastFolders() {
  TEnter E(*this);
  CommitAllowed = false;
  auto& S = dmSQLDatabase->Stmt("IB_AllFastFolders");
  S.Close();
  S.Open();
  if (!S.Fetch()) {
    S.Close();
    CommitAllowed = true;
    return false;
  }
  return true;
}

bool tSQLSyncDatabase::AdvanceToNextFastFolder() {
  TEnter E(*this);
  auto& S = dmSQLDatabase->Stmt("IB_AllFastFolders");
  if (!S.IsOpen()) return false;
  if (S.Fetch()) return true;
  // The end closes the cursor and allows commits again. A further call then finds it closed and
  // returns false as well.
  S.Close();
  CommitAllowed = true;
  return false;
}

int32_t tSQLSyncDatabase::CountFastFolders(int32_t& EntryCount) {
  TEnter E(*this);
  // The count is a pass of the engine over every folder row (asked for the
  // log lines before and after a run): not made again while the rows stand
  // as counted.
  const fbdb::TFbAttachment* A = dmSQLDatabase->IB_Connection.get();
  // A stamp of 0 means never counted. Any change of the data gives another stamp and leads to a
  // new count.
  if (A && FFolderCount.Stamp != 0 && A->DataStamp() == FFolderCount.Stamp) {
    EntryCount = FFolderCount.Entries;
    return FFolderCount.Folders;
  }
  auto& S = dmSQLDatabase->Stmt("IB_GetFastFolderCount");
  S.Open();
  int32_t R = 0;
  EntryCount = 0;
  if (S.Fetch()) {
    R = static_cast<int32_t>(S.AsInt("COUNT"));
    EntryCount = static_cast<int32_t>(S.AsInt("ECOUNT"));
  }
  S.Close();
  if (A) FFolderCount = {A->DataStamp(), R, EntryCount};
  return R;
}

bool tSQLSyncDatabase::IsEmpty() {
  TEnter E(*this);
  // The engine is asked at most once per open; a row written by WriteFolderStream also settles the
  // answer.
  if (KnownIfEmpty) return DBIsCurrentlyEmpty;
  auto& S = dmSQLDatabase->Stmt("IB_HasAFastFolder");
  S.Open();
  DBIsCurrentlyEmpty = !S.Fetch();
  S.Close();
  KnownIfEmpty = true;
  return DBIsCurrentlyEmpty;
}

bool tSQLSyncDatabase::AnyEntriesForVolumeIdx(int32_t VolIdx) {
  // The number goes into the statement text as a column name, so one outside 1 to 5 is answered
  // here. Folders marked unreadable have a negative count and do not count as entries.
  if (VolIdx < 1 || VolIdx > 5) return false;
  TEnter E(*this);
  auto& S = dmSQLDatabase->StmtText("SELECT 1 FROM RDB$DATABASE WHERE \nEXISTS(SELECT ID FROM "
                                    "FASTFOLDERS\nWHERE (" +
                                    std::string(VolCols[VolIdx - 1]) + ">0)\n);");
  S.Open();
  bool R = S.Fetch();
  S.Close();
  return R;
}

// ---------------------------------------------------------------------------
// Checksum data

bool tSQLSyncDatabase::AddBinaryBytes(int64_t FileID, int64_t ParentID, int32_t VolIdx,
                                      int32_t CheckpointKind, int64_t SeqID, int64_t SeqNum,
                                      int64_t DependsOnSeqNum, int32_t SliceSize,
                                      const UnicodeString& PathName, const std::string& Data) {
  TEnter E(*this);
  try {
    // The ID made here is not handed back, so a caller that needs to find the record again must
    // set one first, as AddBinaryData does.
    if (FileID == 0) FileID = GenerateNextFileID();
    // The unique key allows one row per file, volume and kind, so the old one makes room first.
    // Kind 6, the initial full upload, starts the history anew and clears all kinds of this
    // volume.
    auto& D = dmSQLDatabase->StmtText(
        CheckpointKind == 6 ? "DELETE FROM MDFIVES WHERE ID=:ID AND VOLIDX=:VOLIDX"
                            : "DELETE FROM MDFIVES WHERE ID=:ID AND VOLIDX=:VOLIDX AND KIND=:KIND");
    D.Set("ID", TFbValue::Int(FileID));
    D.Set("VOLIDX", TFbValue::Int(VolIdx));
    if (CheckpointKind != 6) D.Set("KIND", TFbValue::Int(CheckpointKind));
    D.Execute();
    auto& I = dmSQLDatabase->StmtText(
        "INSERT INTO MDFIVES (ID, PARENTID, VOLIDX, KIND, SEQID, SEQNUM, DEPENDSONSEQUENCENUMBER, "
        "UPDATED, SLICESIZE, FILENAME, DATA, FLAGS) VALUES (:ID, :PARENTID, :VOLIDX, :KIND, "
        ":SEQID, :SEQNUM, :DEPENDSON, :UPDATED, :SLICESIZE, :FILENAME, :DATA, 1)");
    I.Set("ID", TFbValue::Int(FileID));
    // Without a parent the column is null, which the foreign key accepts. Any other value must be
    // the ID of an existing folder row, or the insert fails and the result is false.
    I.Set("PARENTID", ParentID ? TFbValue::Int(ParentID) : TFbValue::Null());
    I.Set("VOLIDX", TFbValue::Int(VolIdx));
    I.Set("KIND", TFbValue::Int(CheckpointKind));
    I.Set("SEQID", TFbValue::Int(SeqID));
    I.Set("SEQNUM", TFbValue::Int(SeqNum));
    I.Set("DEPENDSON", TFbValue::Int(DependsOnSeqNum));
    I.Set("UPDATED", TFbValue::Time(NowUniversal()));
    I.Set("SLICESIZE", TFbValue::Int(SliceSize));
    // Only the last part of the path is stored, whichever of the two separators it has:
    // "a\b/c.txt" gives "c.txt".
    size_t Slash = PathName.find_last_of(u"\\/");
    I.Set("FILENAME", TFbValue::Text(Bytes(
                          Slash == UnicodeString::npos ? PathName : PathName.substr(Slash + 1))));
    I.Set("DATA", TFbValue::Blob(Data));
    I.Execute();
    CommitNow();
    LastCommit = Now();
    return true;
  } catch (const std::exception& X) {
    Log(u"AddBinaryData Exception: " + MsgOf(X));
    return false;
  }
}

// Finds the checksum record that fits best and, if Widen is set, asks less strictly each time
// nothing is found. Kind 3 within 10 days is followed by kinds from 1 within 10 days, then from 1
// within 36500 days, then the newest of any kind. Kind 6 asks for the oldest record and is not
// widened, nor is kind 0.
bool tSQLSyncDatabase::GetBinaryBytes(int64_t FileID, int32_t VolIdx, int32_t DesiredKind,
                                      int32_t MaxDistanceDays, bool Widen, std::string& Data,
                                      int32_t& GotKind, int32_t& SeqID, int32_t& SeqNum,
                                      int32_t& SliceSize, int32_t& Flags, UnicodeString* PathName) {
  if (FileID == 0) throw EDBException("GetBinaryData: rec.FileID=0");
  TEnter E(*this);
  // At most three wider requests follow a failed one.
  for (int Step = 0; Step < 4; ++Step) {
    std::string Sql =
        "SELECT FIRST 1 * FROM MDFIVES WHERE ID=:ID AND ((VOLIDX=:VOLIDX) OR (VOLIDX=0)) ";
    bool Ranged = DesiredKind >= 1 && DesiredKind != 6;
    if (DesiredKind <= 0)
      Sql += "ORDER BY UPDATED DESC ";
    else if (DesiredKind == 6)
      Sql += "ORDER BY UPDATED ";
    else
      Sql += "AND (KIND>=:DESIREDKIND) AND (UPDATED>=:MINDATE) ORDER BY UPDATED DESC ";
    try {
      auto& S = dmSQLDatabase->StmtText(Sql);
      S.Set("ID", TFbValue::Int(FileID));
      S.Set("VOLIDX", TFbValue::Int(VolIdx));
      if (Ranged) {
        S.Set("DESIREDKIND", TFbValue::Int(DesiredKind));
        // The lower bound of 1000 keeps the date from running towards zero or below when a very
        // large distance is passed.
        S.Set("MINDATE",
              TFbValue::Time(std::max(1000.0, std::floor(NowUniversal()) - MaxDistanceDays)));
      }
      S.Open();
      if (!S.Fetch()) {
        // No record: a wider request may find one.
        S.Close();
        if (!Widen) break;
        if (DesiredKind >= 2 && DesiredKind <= 5)
          DesiredKind = 1;
        else if (DesiredKind == 1 && MaxDistanceDays < 36500)
          MaxDistanceDays = 36500;
        else if (DesiredKind == 1)
          DesiredKind = 0;
        else
          break;
        continue;
      }
      SeqID = static_cast<int32_t>(S.AsInt("SEQID"));
      SeqNum = static_cast<int32_t>(S.AsInt("SEQNUM"));
      GotKind = static_cast<int32_t>(S.AsInt("KIND"));
      SliceSize = static_cast<int32_t>(S.AsInt("SLICESIZE"));
      Flags = static_cast<int32_t>(S.AsInt("FLAGS"));
      if (PathName) *PathName = Text(S.AsText("FILENAME"));
      Data = S.AsText("DATA");
      S.Close();
      return true;
    } catch (const std::exception& X) {
      // A failed read is not "no record": the caller would take the file
      // for one without checksums (or a cache for an empty one).
      Data.clear();
      throw EDBException(u"Cannot read the checksum records of " + dbfilename + u": " + MsgOf(X));
    }
  }
  // Only Data is emptied when there is no record; the other results keep what the caller had in
  // them.
  Data.clear();
  return false;
}

bool tSQLSyncDatabase::DeleteBinaryRecords(int64_t FileID, tRecordTypes _RecordType, int32_t VolIdx,
                                           int64_t SeqID, int64_t MinSeqNumber) {
  // Other record types have no rows in this table, so there is nothing to do and the call
  // succeeds.
  if (_RecordType != rtMD5) return true;
  TEnter E(*this);
  std::string Sql = "DELETE FROM MDFIVES WHERE (ID=:ID)";
  // Volume 0 as an argument removes the rows of all volumes. A given volume also takes the rows
  // stored under 0, which belong to no particular one. MinSeqNumber has an effect only together
  // with a sequence ID.
  if (VolIdx != 0) Sql += " AND ((VOLIDX=:VOLIDX) OR (VOLIDX=0))";
  if (SeqID != 0) {
    Sql += " AND (SEQID=:SEQID)";
    if (MinSeqNumber > 0) Sql += " AND (SEQNUM>=:MINSEQ)";
  }
  try {
    auto& S = dmSQLDatabase->StmtText(Sql);
    S.Set("ID", TFbValue::Int(FileID));
    if (VolIdx != 0) S.Set("VOLIDX", TFbValue::Int(VolIdx));
    if (SeqID != 0) {
      S.Set("SEQID", TFbValue::Int(SeqID));
      if (MinSeqNumber > 0) S.Set("MINSEQ", TFbValue::Int(MinSeqNumber));
    }
    S.Execute();
    CommitSometimes();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void tSQLSyncDatabase::ClearVolInAllRecords(int32_t vol) {
  TEnter E(*this);
  try {
    // Removes the checksum rows of this slot; those stored under volume 0 stay.
    auto& S = dmSQLDatabase->StmtText("DELETE FROM MDFIVES WHERE VOLIDX=:VOLIDX");
    S.Set("VOLIDX", TFbValue::Int(vol));
    S.Execute();
  } catch (const std::exception&) {
  }
}

TDateTime tSQLSyncDatabase::GetLastMD5DateWithKindUTC(int64_t FileID, int64_t VolIdx,
                                                      int32_t& FoundCPKind) {
  TEnter E(*this);
  // A kind of 0 with a date of 0 means that no snapshot was found or that the read failed; the
  // caller cannot tell the two apart. The statement leaves out rows of kind 0.
  FoundCPKind = 0;
  try {
    auto& S = dmSQLDatabase->Stmt("IB_GetLastMD5DateWithKind");
    S.Set("ID", TFbValue::Int(FileID));
    S.Set("VOLIDX", TFbValue::Int(VolIdx));
    S.Open();
    TDateTime R = 0;
    if (S.Fetch()) {
      R = S.AsTime("UPDATED");
      FoundCPKind = static_cast<int32_t>(S.AsInt("KIND"));
    }
    S.Close();
    return R;
  } catch (const std::exception&) {
    FoundCPKind = 0;
    return 0;
  }
}

int64_t tSQLSyncDatabase::GetMaxSequenceNumber(int64_t FileID, int64_t VolIdx, int64_t SeqID) {
  TEnter E(*this);
  try {
    auto& S = dmSQLDatabase->Stmt("IB_GetMaxSequenceNumber");
    S.Set("ID", TFbValue::Int(FileID));
    S.Set("VOLIDX", TFbValue::Int(VolIdx));
    S.Set("SEQID", TFbValue::Int(SeqID));
    S.Open();
    int64_t R = S.Fetch() ? S.AsInt("MAXSEQNUM") : 0;
    S.Close();
    return R;
  } catch (const std::exception&) {
    return 0;
  }
}

// ---------------------------------------------------------------------------
// The slots of the interface over the byte-level operations

bool tSQLSyncDatabase::WriteFolderContents(const UnicodeString& FolderPath, TFolderContents* fc,
                                           int32_t& ID, bool ExistsAlready, int32_t FileCount,
                                           int32_t EntryCount, int32_t FolderCount,
                                           int64_t MaxFileIDArg, const TVolCountArray& VolCounts) {
  std::string Stream;
  // Without contents the row is written with an empty stream, which serves to store the counts
  // alone.
  if (fc) {
    double Start = Seconds();
    TMemoryStream M;
    fc->WriteToStream(&M);
    Stream.assign(static_cast<const char*>(M.Memory()), static_cast<size_t>(M.Size()));
    WriteFFFieldSeconds += Seconds() - Start;
  }
  ++WriteFFBlobCount;
  // A copy, because the attempts inside may change the ID; the caller's value is replaced only
  // after a successful write.
  int64_t Id = ID;
  double Start = Seconds();
  bool R = WriteFolderStream(FolderPath, Stream, Id, ExistsAlready, FileCount, EntryCount,
                             FolderCount, MaxFileIDArg, VolCounts);
  WriteFastFolderSeconds += Seconds() - Start;
  if (R) {
    ++WriteFastFolderCount;
    ID = static_cast<int32_t>(Id);
  }
  return R;
}

bool tSQLSyncDatabase::ReadFolderContents(UnicodeString& FolderPath, TFolderContents* fc,
                                          int32_t& ID) {
  double Start = Seconds();
  std::string Stream;
  int64_t Id = ID;
  TVolArray<bool> Marks{};
  // Without fc neither the stream nor the marks are asked for, so the call only finds the row, its
  // ID and its stored path.
  bool R = ReadFolderStream(FolderPath, fc ? &Stream : nullptr, Id, fc ? &Marks : nullptr);
  ReadFastFolderSeconds += Seconds() - Start;
  ++ReadFastFolderCount;
  if (!R) return false;
  ID = static_cast<int32_t>(Id);
  if (fc) {
    for (int N = 1; N <= 5; ++N)
      fc->MarkedUnreadable[N] = Marks[N];
    if (Marks[1]) Log(u"ReadFolderContents: Folder Marked Unreadable: " + FolderPath);
    if (!Stream.empty()) {
      // Reads the string in place, so Stream has to stay alive and unchanged until the contents
      // are built.
      TReadOnlyBytes M(Stream);
      fc->ReadFromStream(&M);
    }
  }
  return true;
}

bool tSQLSyncDatabase::AddBinaryData(tDatabaseRec& rec, tRecordTypes DataType,
                                     const TDBByteArray& data, uint16_t SliceSize, uint32_t SeqID,
                                     uint32_t SeqNum, int32_t VolIdx, const UnicodeString& PathName,
                                     int64_t DependsOnSeqNum, int32_t CheckpointKind,
                                     const UnicodeString& /*DependsOnPathName*/,
                                     const AnsiString& RawData) {
  if (DataType != rtMD5) throw EDBException("AddBinaryData: data type must be MD5");
  std::string Bytes8;
  if (data.Length() > 0) {
    auto& D = const_cast<TDBByteArray&>(data);
    // Copied in pieces of 1 MB: 2621440 bytes go over as two full pieces and one of 524288.
    // RawData is used only if the array is empty.
    for (int64_t Off = 0; Off < D.Length(); Off += 1048576) {
      int64_t N = std::min<int64_t>(1048576, D.Length() - Off);
      Bytes8.append(reinterpret_cast<const char*>(D.AccessData(Off, N)), static_cast<size_t>(N));
    }
  } else
    Bytes8 = RawData;
  // Set in the caller's record before the write, so the record can be stored with the ID its
  // checksums were filed under.
  if (rec.FileID == 0) rec.FileID = GenerateNextFileID();
  return AddBinaryBytes(rec.FileID, rec.ParentID, VolIdx, CheckpointKind, SeqID, SeqNum,
                        DependsOnSeqNum, SliceSize, PathName, Bytes8);
}

TDBByteArray* tSQLSyncDatabase::GetBinaryData(int64_t FileID, tRecordTypes DataType,
                                              int32_t& SliceSize, int32_t& SeqID, int32_t& SeqNum,
                                              int32_t VolIdx, int32_t DesiredKind,
                                              int32_t MaxDistanceDays, int32_t& Flags,
                                              int32_t& GotKind, UnicodeString* PathName,
                                              AnsiString* PRawData) {
  if (DataType != rtMD5) throw EDBException("GetBinaryData: data type must be MD5");
  std::string Bytes8;
  // Raw data is looked for without widening the request: the caller gets exactly the kind it asked
  // for or nothing.
  if (!GetBinaryBytes(FileID, VolIdx, DesiredKind, MaxDistanceDays, PRawData == nullptr, Bytes8,
                      GotKind, SeqID, SeqNum, SliceSize, Flags, PathName))
    return nullptr;
  // With PRawData the bytes go there and the return value is nullptr on success too, so such a
  // caller has to judge by the other results.
  if (PRawData) {
    *PRawData = Bytes8;
    return nullptr;
  }
  auto R = std::make_unique<TDBByteArray>(u"MD5fromDB");
  R->SetLength(static_cast<int64_t>(Bytes8.size()));
  for (size_t Off = 0; Off < Bytes8.size(); Off += 1048576) {
    size_t N = std::min<size_t>(1048576, Bytes8.size() - Off);
    memcpy(R->AccessData(static_cast<int64_t>(Off), static_cast<int64_t>(N)), Bytes8.data() + Off,
           N);
  }
  // The caller owns the array and has to free it.
  return R.release();
}

bool tSQLSyncDatabase::RenameBinaryRecords(int64_t OldFileID, int64_t NewFileID,
                                           int64_t NewParentID, int32_t VolIdx,
                                           const UnicodeString& lookfor,
                                           const UnicodeString& replacewith) {
  // There is work only with a new ID that differs from the old one or with a text to replace;
  // otherwise the call succeeds untouched.
  if (!((NewFileID != 0 && NewFileID != OldFileID) || !lookfor.empty())) return true;
  if (OldFileID == 0) throw EDBException("RenameBinaryRecords: OldFileID=0");
  TEnter E(*this);
  try {
    auto& S = dmSQLDatabase->StmtText(
        "SELECT KIND, FILENAME FROM MDFIVES WHERE ID=:ID AND (VOLIDX=:VOLIDX)");
    S.Set("ID", TFbValue::Int(OldFileID));
    S.Set("VOLIDX", TFbValue::Int(VolIdx));
    S.Open();
    // All rows are read before the first update, so the updates do not change the set the cursor
    // is still running over.
    std::vector<std::pair<int64_t, UnicodeString>> Rows;
    while (S.Fetch())
      Rows.emplace_back(S.AsInt("KIND"), Text(S.AsText("FILENAME")));
    S.Close();
    // COALESCE keeps the old parent when none is given. The kind is part of the condition because
    // each row may get a different name.
    auto& U2 = dmSQLDatabase->StmtText(
        "UPDATE MDFIVES SET ID=:NEWID, PARENTID=COALESCE(:PARENTID, PARENTID), FILENAME=:FILENAME "
        "WHERE ID=:ID AND VOLIDX=:VOLIDX AND KIND=:KIND");
    for (auto& [Kind, Name] : Rows) {
      UnicodeString NewName = Name;
      if (!lookfor.empty()) {
        UnicodeString Low = LowerCase(Name);
        size_t At = Low.find(LowerCase(lookfor));
        // Replaces the first place found, without regard to case: in "Report.doc", "report"
        // replaced by "Summary" gives "Summary.doc". A name that does not contain the text stays
        // as it is, but its ID and parent still change.
        if (At != UnicodeString::npos)
          NewName = Name.substr(0, At) + replacewith + Name.substr(At + lookfor.size());
      }
      U2.Set("NEWID", TFbValue::Int(NewFileID != 0 ? NewFileID : OldFileID));
      U2.Set("PARENTID", NewParentID ? TFbValue::Int(NewParentID) : TFbValue::Null());
      U2.Set("FILENAME", TFbValue::Text(Bytes(NewName)));
      U2.Set("ID", TFbValue::Int(OldFileID));
      U2.Set("VOLIDX", TFbValue::Int(VolIdx));
      U2.Set("KIND", TFbValue::Int(Kind));
      U2.Execute();
    }
    return true;
  } catch (const std::exception& X) {
    Log(u"Error adjusting MDFIVE Record for rename/move: " + MsgOf(X));
    return false;
  }
}

bool tSQLSyncDatabase::BinaryDataPresentForEncodedName(int64_t FileID, int32_t VolIdx,
                                                       const UnicodeString& EncodedName) {
  TEnter E(*this);
  try {
    auto& S = dmSQLDatabase->StmtText(
        "SELECT FIRST 1 UPDATED FROM MDFIVES WHERE ID=:ID AND ((VOLIDX=:VOLIDX) OR (VOLIDX=0)) "
        "AND (FILENAME=:FILENAME) ");
    S.Set("ID", TFbValue::Int(FileID));
    S.Set("VOLIDX", TFbValue::Int(VolIdx));
    S.Set("FILENAME", TFbValue::Text(Bytes(EncodedName)));
    S.Open();
    bool R = S.Fetch();
    S.Close();
    return R;
  } catch (const std::exception&) {
    return false;
  }
}

bool tSQLSyncDatabase::BinaryDataIsCurrentFor(int64_t FileID, int32_t VolIdx, TFileTime FileTime,
                                              int64_t /*FileSize*/,
                                              bool /*IgnoreSmallTimeDifferences*/,
                                              bool /*IgnoreExactHourDifferences*/,
                                              uint32_t /*Flags*/, int32_t /*MaxExactHourDiff*/,
                                              int32_t /*MaxSecondsDiff*/) {
  // A file without an ID has never had checksums stored. Both times compared below are UTC:
  // UPDATED is written with NowUniversal.
  if (FileID == 0) return false;
  TEnter E(*this);
  try {
    auto& S = dmSQLDatabase->StmtText(
        "SELECT FIRST 1 FILENAME,UPDATED FROM MDFIVES WHERE ID=:ID AND ((VOLIDX=:VOLIDX) OR "
        "(VOLIDX=0)) ORDER BY UPDATED DESC ");
    S.Set("ID", TFbValue::Int(FileID));
    S.Set("VOLIDX", TFbValue::Int(VolIdx));
    S.Open();
    bool R = false;
    // Names that carry no size and time: current when written after the
    // file's last change.
    if (S.Fetch()) R = S.AsTime("UPDATED") > FileTimeToDateTimeUTC(FileTime);
    S.Close();
    return R;
  } catch (const std::exception&) {
    return false;
  }
}

void tSQLSyncDatabase::CountFiles() {
  throw EDBException("tSQLSyncDatabase.CountFiles not implemented");
}

// Rows of the table ENTRIES exist only in databases older than 0720, which
// are read by their conversion.
bool tSQLSyncDatabase::ReadRecord(int64_t num, tDatabaseRec& rec) {
  TEnter E(*this);
  // Reads the row the cursor stands on and no other: GotoFolder and AdvanceToNextFile place it,
  // and an ID that is not the current one gives false.
  if (!FDirCursor || !FDirCursorOnRow) return false;
  try {
    const TFbStatement& S = *FDirCursor;
    if (S.AsInt("ID") != num) return false;
    std::string Name = S.AsText("PATHNAME");
    // A row without a name has no place in any folder.
    if (Name.empty()) {
      Log(u"Old database entry without a name, ID " + IntToStr(num));
      return false;
    }
    // Filled on the side and moved over at the end, so a row that fails halfway leaves the
    // caller's record as it was.
    tDatabaseRec R;
    R.FileID = num;
    R.RecordType = rtMain;
    R.NameUTF8 = Name;
    R.ParentID = S.AsInt("PARENTID");
    // Every entry of a run reads its row: the column names are made once.
    struct TSlotColumns {
      std::string OrigName, CPKind, SeqID, SeqNum, DependsOn, SplitZipParts, LastActions,
          LastActionTimes, FileTimes, FileSizes, Flags;
    };
    // Indexed by the volume number, so the element 0 stays empty.
    static const std::array<TSlotColumns, DBVolSlots + 1> Cols = [] {
      std::array<TSlotColumns, DBVolSlots + 1> C;
      for (int N = 1; N <= DBVolSlots; ++N) {
        const std::string X = std::to_string(N);
        C[size_t(N)] = {
            "ORIGNAME" + X,  "CPKIND" + X,        "SEQID" + X,       "SEQNUM" + X,
            "DEPENDSON" + X, "SPLITZIPPARTS" + X, "LASTACTIONS" + X, "LASTACTIONTIMES" + X,
            "FILETIMES" + X, "FILESIZES" + X,     "FLAGS" + X};
      }
      return C;
    }();
    for (int N = 1; N <= DBVolSlots; ++N) {
      const TSlotColumns& C = Cols[size_t(N)];
      tDBFileRec& V = R.VolData[N];
      R.OrigNamesUTF8[N] = S.AsText(C.OrigName);
      V.CPKind = int8_t(S.AsInt(C.CPKind));
      V.SeqID = uint32_t(S.AsInt(C.SeqID));
      V.SeqNum = int16_t(S.AsInt(C.SeqNum));
      V.DependsOn = int16_t(S.AsInt(C.DependsOn));
      V.SplitZipParts = uint32_t(S.AsInt(C.SplitZipParts));
      V.LastAction = uint8_t(S.AsInt(C.LastActions));
      V.LastActionTime = S.AsTime(C.LastActionTimes);
      V.FileTime = TFileTime(S.AsInt(C.FileTimes));
      V.FileSize = S.AsInt(C.FileSizes);
      V.Flags = uint32_t(S.AsInt(C.Flags));
    }
    rec = std::move(R);
    return true;
  } catch (const std::exception& X) {
    Log(u"Reading the old database entry " + IntToStr(num) + u": " + MsgOf(X));
    return false;
  }
}

int64_t tSQLSyncDatabase::GotoFolder(const UnicodeString& Path, bool, int32_t Limit, int32_t,
                                     bool& MarkedUnreadable) {
  MarkedUnreadable = false;
  // The old table is read as one list: "*" and "*\" start the cursor, an empty path gives 0 at
  // once, and a real folder name is refused.
  UnicodeString P = Path;
  if (!P.empty() && P.back() == u'\\') P.pop_back();
  if (!(P.empty() || P == u"*")) throw Exception("GotoFolder can only be used with *");
  if (P.empty()) return 0;
  TEnter E(*this);
  if (!dmSQLDatabase || !dmSQLDatabase->Connected()) throw EDBException("No Database");
  CloseCurrentCursor();
  std::string Text = "SELECT ";
  if (Limit > 0) Text += "FIRST " + std::to_string(Limit) + " ";
  // OldEntriesSkip passes over rows at the head of the list. The fixed order by path is what makes
  // the skip hit the same rows in each batch.
  if (OldEntriesSkip > 0) Text += "SKIP " + std::to_string(OldEntriesSkip) + " ";
  Text += "* FROM ENTRIES ORDER BY PATHNAME";
  // A failed read of the old table is no empty table: the conversion stops
  // instead of dropping rows it never saw.
  try {
    // A statement of its own and not one from the cache, because the text changes with limit and
    // skip and CloseCurrentCursor destroys it after use.
    FDirCursor = std::make_unique<TFbStatement>(*dmSQLDatabase->IB_Connection, Text);
    FDirCursor->Open();
    FDirCursorOnRow = FDirCursor->Fetch();
    // The first row is fetched already, and 0 stands for an empty table.
    return FDirCursorOnRow ? FDirCursor->AsInt("ID") : 0;
  } catch (const std::exception& X) {
    CloseCurrentCursor();
    // A failure of the file or the engine is no fault of the old table.
    const auto* Fb = dynamic_cast<const fbdb::EFirebird*>(&X);
    // The difference decides the fate of the file: an engine error passed on unchanged keeps it in
    // place, while the EDBException below makes UpdateDatabase give the conversion up.
    if (Fb && !Fb->IsLayoutConflict()) throw;
    throw EDBException(u"Reading the old table ENTRIES: " + MsgOf(X));
  }
}

bool tSQLSyncDatabase::AdvanceToNextFile(int64_t& idx, const TNotifyUnreadableFolderProc&) {
  TEnter E(*this);
  if (!FDirCursor || !FDirCursor->IsOpen()) throw EDBException("Cursor not active");
  // At the end idx keeps the last ID, and the cursor stays open until CloseCurrentCursor; further
  // calls go on returning false.
  if (!FDirCursorOnRow) return false;
  FDirCursorOnRow = FDirCursor->Fetch();
  if (!FDirCursorOnRow) return false;
  idx = FDirCursor->AsInt("ID");
  return true;
}

void tSQLSyncDatabase::CloseCurrentCursor() {
  FDirCursorOnRow = false;
  if (!FDirCursor) return;
  try {
    if (FDirCursor->IsOpen()) FDirCursor->Close();
  } catch (const std::exception& X) {
    Log(u"Closing the cursor over ENTRIES: " + MsgOf(X));
  }
  // Freed even if the close failed, so that no statement is left to hold the old tables when they
  // are altered or dropped.
  FDirCursor.reset();
}

void tSQLSyncDatabase::DeleteEntryByID(int64_t ID) {
  TEnter E(*this);
  // No commit and no handler: an error reaches the conversion, and the deletion is committed or
  // rolled back together with the folder rows of the same batch.
  auto& S = dmSQLDatabase->StmtText("DELETE FROM ENTRIES WHERE ID=:ID");
  S.Set("ID", TFbValue::Int(ID));
  S.Execute();
}

int64_t tSQLSyncDatabase::GetMaxFileIDFromOldENTRIESTable() {
  TEnter E(*this);
  if (MaxFastFolderID < 0) {
    auto& S = dmSQLDatabase->StmtText("SELECT MAX(ID) AS MAXFID,0 AS MAXFOLDERID FROM ENTRIES");
    S.Open();
    if (S.Fetch()) MaxFileID = std::max<int64_t>(MaxFileID, S.AsInt("MAXFID"));
    S.Close();
    if (MaxFileID < 0) MaxFileID = 0;
    // The folder table may not exist yet when the conversion starts. With 0 instead of -1,
    // GetMaxIDs returns early and does not query it.
    MaxFastFolderID = 0;
  }
  return MaxFileID;
}

void tSQLSyncDatabase::MoveOldEntryOne(int64_t NewID) {
  // Next is 1 only when ENTRIES gave no ID above 0, so there is no entry to move.
  if (NewID == 1) return;
  TEnter E(*this);
  for (const char* T : {"UPDATE ENTRIES SET ID=:NEWID WHERE ID=1",
                        // The checksum rows follow through their key's cascade.
                        "UPDATE ALTERNATES SET ID=:NEWID WHERE ID=1"}) {
    auto& S = dmSQLDatabase->StmtText(T);
    S.Set("NEWID", TFbValue::Int(NewID));
    S.Execute();
  }
}

void tSQLSyncDatabase::SetBinaryParentID(int64_t FileID, int64_t ParentID) {
  TEnter E(*this);
  // Fills only rows without a parent, so one set earlier is not replaced. The parent has to be a
  // stored folder row already, because the foreign key checks it.
  auto& S = dmSQLDatabase->StmtText(
      "UPDATE MDFIVES SET PARENTID=:PARENTID WHERE ID=:ID AND PARENTID IS NULL");
  S.Set("PARENTID", TFbValue::Int(ParentID));
  S.Set("ID", TFbValue::Int(FileID));
  S.Execute();
}

TAlternateFileNames* tSQLSyncDatabase::GetAlternates(const tDatabaseRec& dbrec, int64_t,
                                                     int32_t VolIdx, PInt64Array seqids,
                                                     PInt64Array seqnums, PInt64Array depons,
                                                     PInt64Array kinds) {
  if (dbrec.FileID == 0) throw EDBException("GetAlternates: rec.FileID=0");
  // The table of alternate names exists only below schema 0720.
  TEnter E(*this);
  auto& S = dmSQLDatabase->StmtText(
      "SELECT * FROM ALTERNATES WHERE ID=:ID AND VOLIDX=:VOLIDX ORDER BY ALTNUM");
  S.Set("ID", TFbValue::Int(dbrec.FileID));
  S.Set("VOLIDX", TFbValue::Int(VolIdx));
  S.Open();
  auto List = std::make_unique<TAlternateFileNames>();
  auto Put = [](PInt64Array A, size_t I, int64_t V) {
    if (!A) return;
    if (A->size() <= I) A->resize(I + 1, 0);
    (*A)[I] = V;
  };
  try {
    while (S.Fetch()) {
      auto Item = std::make_unique<DirType>();
      Item->Name = UTF8DecodeLenient(S.AsText("PATHNAME"));
      Item->SeqID = uint32_t(S.AsInt("SEQID"));
      Item->SeqNum = uint32_t(S.AsInt("SEQNUM"));
      Item->DependsOn = int32_t(S.AsInt("DEPENDSONSEQUENCENUMBER"));
      Item->CPKind = int8_t(S.AsInt("KIND"));
      const size_t I = List->Data.size();
      Put(seqids, I, Item->SeqID);
      Put(seqnums, I, Item->SeqNum);
      Put(depons, I, Item->DependsOn);
      Put(kinds, I, Item->CPKind);
      UnicodeString Name = Item->Name;
      List->Data.push_back({Name, std::move(Item)});
    }
  } catch (...) {
    // The statement is kept for later calls, so an error must not leave its cursor open.
    S.Close();
    throw;
  }
  S.Close();
  // No alternates give nullptr, not an empty list. A list that is returned belongs to the caller.
  if (List->Data.empty()) return nullptr;
  return List.release();
}

void tSQLSyncDatabase::DumpDatabase(const UnicodeString& fn) {
  // Guards against a dump started from within a dump; Reset takes the flag back on every way out,
  // also after an exception.
  if (FInDumpDatabase) return;
  FInDumpDatabase = true;
  struct Reset {
    bool& F;
    ~Reset() { F = false; }
  } R{FInDumpDatabase};
  TEnter E(*this);
  tDBConfigRec Rec;
  ReadConfig(Rec);
  std::string Out = "Firebird Database dump. LeftVolIdx:" + std::to_string(LeftVolIdx) +
                    ", RightVolIdx:" + std::to_string(RightVolIdx) + "\n\nList of volumes.\n";
  for (int N = 1; N <= 5; ++N)
    Out += std::to_string(N) + ". Sys=" + Rec.SysIDs[N] + " Vol=" + std::to_string(Rec.VolIDs[N]) +
           " " + Rec.VolLabels[N] +
           " LastUsed:" + UTF8Encode(FormatDateTime(u"dd.mm.yyyy hh:nn:ss", Rec.LastUsed[N])) +
           " path=" + Rec.Paths[N] + " flags=" + std::to_string(Rec.VolFlags[N]) +
           " size=" + std::to_string(Rec.VolSizes[N]) + "\n";
  // Written beside the target and renamed at the end, so a reader never meets half a dump and an
  // earlier one survives a full disk. A failed write or close removes the temporary file.
  std::string Tmp = Native(fn) + ".tmp";
  FILE* F = fopen(Tmp.c_str(), "wb");
  if (!F) return;
  bool Ok = fwrite(Out.data(), 1, Out.size(), F) == Out.size();
  Ok = fclose(F) == 0 && Ok;
  if (Ok)
    rename(Tmp.c_str(), Native(fn).c_str());
  else
    unlink(Tmp.c_str());
}

void tSQLSyncDatabase::DeleteAllEntries() {
  // A new file in place of the old one, with the same volume slots and
  // checkpoint; the old file is only removed once the new one stands.
  tDBConfigRec Rec;
  // Read before the close, which ends the connection. The record is written back only if there was
  // one.
  bool HadConfig = ReadConfig(Rec);
  UnicodeString Path = dbfilename;
  // Copied first, because the open below sets these members anew from its arguments.
  bool Ex = Exclusive, Cs = FCaseSensitive, Ro = ReadOnly;
  CloseDatabase(false, false, Now());
  UnicodeString Old = KeepAside(Path, "replaced");
  // With the old file renamed, the open finds nothing at the path and makes a new database there,
  // under the same mode and case rule.
  OpenDatabase(Path, Ro, false, Ex, Cs);
  if (HadConfig) WriteConfig(Rec);
  CommitNow();
  if (!Old.empty()) {
    std::error_code Ec;
    fs::remove(Native(Old), Ec);
  }
}
