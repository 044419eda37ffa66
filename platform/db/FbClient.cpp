/*
 * Runs SQL on Firebird databases through the client library's object interface, loaded on first
 * use. An attachment holds one transaction, started when a statement needs it, and plain pointers
 * to the statements prepared on it; detaching frees their engine objects and cuts the link. A
 * statement turns named parameters into positions, packs their values into an input buffer, runs,
 * and reads columns from the output buffer by stored offsets. A wrapper around engine calls turns
 * a failing status into EFirebird, which is then classified by code. Separate helpers split
 * scripts, check a file's header page and try a database in another process.
 */
#include "FbClient.h"
#include "LazyLibrary.h"
#include "NamedMutex.h"

#include <firebird/Interface.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

using namespace Firebird;

namespace fbdb {

namespace {

// Firebird's dates count days from 1858-11-17; day-fraction times count
// from 1899-12-30, 15018 days later.
constexpr int64_t kDateOffset = 15018;
// 24 * 60 * 60 * 10000, so noon is 432000000.
constexpr int64_t kTimeUnitsPerDay = 864000000; // ISC_TIME: 1/10000 s

// A run that keeps no file states (an exact mirror, a one-way copy) never
// opens a database: the client and its engine load with the first one.
TLazyLibrary ClientLibrary("libfbclient.so.2", "the database of file states");
// Found by Init in the loaded library and used by ErrorOf.
decltype(&isc_sqlcode) SqlCodeOf = nullptr;

std::once_flag InitOnce;
// These three are null until Init has run. Call and ErrorOf use them without a test, so each way
// into the engine has to begin with Init.
IMaster* Master = nullptr;
IUtil* Util = nullptr;
IProvider* Provider = nullptr;
// Set once and never cleared: after a shutdown Init throws, and this process opens no further
// database.
std::atomic<bool> ShutDown{false};
std::string LockFolder;

// A private folder that the engine can create its lock files in, also when
// another user's engine already made the shared default one.
// It lives in the program's own lock folder, never under a name in the
// shared temporary folder that another user could make first.
std::string PrivateLockFolder() {
  std::string Base;
  try {
    Base = NamedMutexFolder();
  } catch (const Exception& E) {
    // Rethrown as EFirebird, so that callers of the database code meet the same exception type as
    // for an engine error.
    throw EFirebird(u"Cannot find the engine's lock folder: " + E.Message(), -902, 0);
  }
  const std::string Dir = Base + "/firebird";
  // An existing entry is no error here, as an earlier run may have made it; what it is and whose
  // it is gets tested below.
  if (mkdir(Dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw EFirebird(
        U(("Cannot create the engine's lock folder " + Dir + ": " + strerror(errno)).c_str()), -902,
        0);
  // The engine makes a missing FIREBIRD_LOCK folder itself, with group
  // rights: one of this user's is made private again, through the folder
  // opened (never a link), and looked at once more.
  bool Private = false;
  // The tests and the chmod work on this descriptor rather than on the path, so they all concern
  // the same folder even if the name is exchanged meanwhile.
  if (const int Fd = open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); Fd >= 0) {
    struct stat St;
    // A folder of another owner leaves Private false: no chmod is tried and the function throws.
    Private = fstat(Fd, &St) == 0 && St.st_uid == geteuid();
    // The mask covers the group's and others' bits: 0750 & 077 is 050, so that folder is narrowed
    // to 0700, while 0700 gives 0 and stays as it is.
    if (Private && (St.st_mode & 077) != 0)
      Private = fchmod(Fd, 0700) == 0 && fstat(Fd, &St) == 0 && (St.st_mode & 077) == 0;
    close(Fd);
  }
  if (!Private)
    throw EFirebird(
        U(("The engine's lock folder " + Dir + " is not a private folder of this user").c_str()),
        -902, 0);
  return Dir;
}

void ShutdownClientWithin(unsigned TimeoutMs);

// The engine installs handlers of its own for SIGINT and SIGTERM, and one of
// its threads takes them: it would shut its attachments down under a running
// sync. The program's dispositions are put back after each call that may
// start the engine.
class TKeepStopSignalHandlers {
public:
  // With a null new action sigaction only reports the present one, so nothing changes until the
  // destructor.
  TKeepStopSignalHandlers() {
    sigaction(SIGINT, nullptr, &FInt);
    sigaction(SIGTERM, nullptr, &FTerm);
  }
  // Runs also when the engine's start throws. Guards may nest, as in Connect and Init: the inner
  // one restores what the outer one saved.
  ~TKeepStopSignalHandlers() {
    sigaction(SIGINT, &FInt, nullptr);
    sigaction(SIGTERM, &FTerm, nullptr);
  }
  // A copy would put the handlers back a second time, at a moment of its own.
  TKeepStopSignalHandlers(const TKeepStopSignalHandlers&) = delete;
  TKeepStopSignalHandlers& operator=(const TKeepStopSignalHandlers&) = delete;

private:
  struct sigaction FInt {
  }, FTerm{};
};

// Loads the client once per process. If the start throws, call_once leaves its flag open and the
// next call tries again; a lock folder already put into the environment is then taken from there.
void Init() {
  std::call_once(InitOnce, [] {
    const TKeepStopSignalHandlers Keep;
    // An empty variable counts as unset.
    if (const char* L = getenv("FIREBIRD_LOCK"); L && *L)
      LockFolder = L;
    else {
      LockFolder = PrivateLockFolder();
      // Has to come before the library is loaded, because the engine reads the variable from the
      // environment. A process started by ProbeAttach inherits it too.
      setenv("FIREBIRD_LOCK", LockFolder.c_str(), 1);
    }
    try {
      SqlCodeOf = LazySymbol<decltype(&isc_sqlcode)>(ClientLibrary, "isc_sqlcode");
      Master = LazySymbol<decltype(&fb_get_master_interface)>(ClientLibrary,
                                                              "fb_get_master_interface")();
    } catch (const ELibraryMissing& E) {
      throw EFirebird(UTF8DecodeLenient(E.what()), -902, 0);
    }
    Util = Master->getUtilInterface();
    Provider = Master->getDispatcher();
    // The engine runs threads of its own: stop them before the process ends,
    // so that nothing runs while the process's exit handlers do (the leak
    // checker among them), bounded in time.
    std::atexit([] { ShutdownClientWithin(5000); });
  });
  // Stands outside call_once so that each call tests it, not just the one that loads the client.
  if (ShutDown) throw EFirebird(u"The database client has been shut down", -902, 0);
}

// Collects the message, the SQL code, the engine codes and the free texts, so that the tests in
// EFirebird can classify an error without searching its message.
EFirebird ErrorOf(const IStatus* S) {
  char Buf[2048];
  Util->formatStatus(Buf, sizeof Buf, const_cast<IStatus*>(S));
  const intptr_t* E = const_cast<IStatus*>(S)->getErrors();
  int32_t Sql = SqlCodeOf(E);
  // The engine error numbers, skipping the arguments between them, and the
  // text of each isc_random.
  std::vector<intptr_t> Codes;
  std::vector<std::string> Texts;
  // True just for the item after isc_random. Of the sequence isc_io_error, "open", isc_random,
  // "File size is less than expected", both codes are kept but only the second text.
  bool Random = false;
  // A vector is short; the bound only guards against a broken one.
  for (int Items = 0; E && E[0] != isc_arg_end && Items < 64; ++Items) {
    const intptr_t Kind = E[0];
    if (Kind == isc_arg_gds) Codes.push_back(E[1]);
    if (Random && Kind == isc_arg_string && E[1])
      Texts.emplace_back(reinterpret_cast<const char*>(E[1]));
    Random = Kind == isc_arg_gds && E[1] == isc_random;
    // A counted string takes a length and a pointer, every other argument
    // one value.
    E += Kind == isc_arg_cstring ? 3 : 2;
  }
  return EFirebird(UTF8DecodeLenient(Buf), Sql, std::move(Codes), std::move(Texts));
}

// Runs one call of the interface; a failure becomes EFirebird.
// One status object per thread for all its calls: a new one per call costs
// an allocation, and a row read is several calls.
IStatus* ThreadStatus() {
  struct TOwned {
    IStatus* S = nullptr;
    ~TOwned() {
      // Runs when the thread ends.
      if (S) S->dispose();
      S = nullptr;
    }
  };
  // One per thread, so that errors of two threads cannot overwrite each other.
  thread_local TOwned Own;
  if (!Own.S) Own.S = Master->getStatus();
  return Own.S;
}

// Calls may nest: a lambda often asks for Transaction(), whose own Call uses the same status. The
// inner call has ended before the outer engine call begins, and an EFirebird thrown inside passes
// the outer handler, which catches only FbException.
template <class F> auto Call(F&& Fn) {
  IStatus* Status = ThreadStatus();
  // Clears what the thread's previous call left; otherwise an old error could be taken for one of
  // this call.
  Status->init();
  ThrowStatusWrapper St(Status);
  try {
    return Fn(St);
  } catch (const FbException& E) {
    throw ErrorOf(E.getStatus());
  }
}

void ShutdownClientWithin(unsigned TimeoutMs) {
  // The exchange lets one caller through, so an explicit shutdown followed by the exit handler
  // runs once. Without a loaded client the flag is not touched, and Init can still start it later.
  if (!Master || ShutDown.exchange(true)) return;
  // A status of its own: at process exit the thread's one may be gone.
  IStatus* Status = Master->getStatus();
  ThrowStatusWrapper S(Status);
  try {
    // A failure here is dropped, since the client counts as shut down either way.
    Provider->shutdown(&S, TimeoutMs, 1);
  } catch (const FbException&) {
  }
  Status->dispose();
}

bool IsIdentChar(char C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '_' ||
         C == '$';
}

// The position after the quoted text that starts at I (a doubled quote
// stays inside).
size_t QuoteEnd(const std::string& S, size_t I) {
  // For 'it''s' starting at 0 the doubled quote is stepped over and the result is 7. Text whose
  // quote is never closed runs to the end of S.
  char Q = S[I];
  size_t J = I + 1;
  while (J < S.size()) {
    if (S[J] == Q) {
      if (J + 1 < S.size() && S[J + 1] == Q) {
        J += 2;
        continue;
      }
      return J + 1;
    }
    ++J;
  }
  return S.size();
}

// Replaces each ":NAME" outside quotes and comments by "?" and lists the
// names in order.
std::string TranslateParams(const std::string& Sql, std::vector<std::string>& Names) {
  // "B = :b and C = :B" becomes "B = ? and C = ?" with the names "B" and "B": a name gets one
  // entry for each place it stands in, and Set fills them all.
  std::string R;
  for (size_t I = 0; I < Sql.size();) {
    char C = Sql[I];
    // Quoted text is copied whole, so the ":30" in '12:30' is not taken for a parameter.
    if (C == '\'' || C == '"') {
      size_t J = QuoteEnd(Sql, I);
      R.append(Sql, I, J - I);
      I = J;
    } else if (C == '-' && I + 1 < Sql.size() && Sql[I + 1] == '-') {
      // The line break itself is left for the next round; a comment without one runs to the end of
      // the text.
      size_t J = Sql.find('\n', I);
      J = J == std::string::npos ? Sql.size() : J;
      R.append(Sql, I, J - I);
      I = J;
    } else if (C == '/' && I + 1 < Sql.size() && Sql[I + 1] == '*') {
      size_t J = Sql.find("*/", I + 2);
      J = J == std::string::npos ? Sql.size() : J + 2;
      R.append(Sql, I, J - I);
      I = J;
    } else if (C == ':' && I + 1 < Sql.size() && IsIdentChar(Sql[I + 1])) {
      // A colon counts only with an identifier character, digits included, directly after it; any
      // other colon is copied.
      size_t J = I + 1;
      while (J < Sql.size() && IsIdentChar(Sql[J]))
        ++J;
      // Stored in upper case because Set and HasParam convert the name they are asked for in the
      // same way.
      Names.push_back(UpperCaseAnsi(Sql.substr(I + 1, J - I - 1)));
      R += '?';
      I = J;
    } else {
      R += C;
      ++I;
    }
  }
  return R;
}

std::string Trimmed(const std::string& S) {
  size_t B = S.find_first_not_of(" \t\r\n");
  if (B == std::string::npos) return {};
  size_t E = S.find_last_not_of(" \t\r\n");
  return S.substr(B, E - B + 1);
}

// The script text without its comments, so that a comment alone is no
// statement.
bool OnlyComments(const std::string& S) {
  // Empty text gives true as well, so what follows a script's last semicolon, or stands between
  // two of them, adds no statement.
  for (size_t I = 0; I < S.size();) {
    if (S.compare(I, 2, "/*") == 0) {
      size_t J = S.find("*/", I + 2);
      // A comment left open swallows the rest, so no statement can follow.
      if (J == std::string::npos) return true;
      I = J + 2;
    } else if (S.compare(I, 2, "--") == 0) {
      size_t J = S.find('\n', I);
      if (J == std::string::npos) return true;
      I = J;
    } else if (isspace(static_cast<unsigned char>(S[I])))
      ++I;
    else
      return false;
  }
  return true;
}

} // namespace

bool EFirebird::IsLockConflict() const {
  // Another process's engine has the file open: the engine reports that
  // under its I/O error of the "lock" operation, with a number of its own.
  // By numbers alone: the message names the file, whose path may hold any
  // words.
  const intptr_t Gds = GdsCode();
  // The first three are compared with the one code from GdsCode; the last is searched among all
  // codes, because it stands below the I/O error.
  return Gds == isc_lock_conflict || Gds == isc_lock_timeout || Gds == isc_deadlock ||
         HasGdsCode(isc_already_opened);
}

// Searches the whole list, because the telling code often stands below a general one.
bool EFirebird::HasGdsCode(intptr_t Code) const {
  return std::find(FGdsCodes.begin(), FGdsCodes.end(), Code) != FGdsCodes.end();
}

bool EFirebird::IsConstraintViolation() const {
  return HasGdsCode(isc_unique_key_violation) || HasGdsCode(isc_no_dup) ||
         HasGdsCode(isc_foreign_key) || HasGdsCode(isc_primary_key_ref) ||
         HasGdsCode(isc_check_constraint);
}

// The exclusions come first, since a failed layout change may carry a passing cause:
// isc_no_meta_update together with isc_lock_conflict gives false, isc_no_meta_update alone gives
// true.
bool EFirebird::IsLayoutConflict() const {
  for (const intptr_t Code : {isc_io_error, isc_lock_conflict, isc_lock_timeout, isc_deadlock,
                              isc_update_conflict, isc_obj_in_use, isc_shutdown, isc_att_shutdown,
                              isc_virmemexh, isc_bug_check, isc_sys_request})
    if (HasGdsCode(Code)) return false;
  return HasGdsCode(isc_dsql_error) || HasGdsCode(isc_no_meta_update) || IsConstraintViolation();
}

bool EFirebird::IsDamagedFile() const {
  // By the engine's numbers: the message names the file, whose path may
  // hold any words.
  for (const intptr_t Code : {isc_bad_db_format, isc_db_corrupt, isc_wrong_ods, isc_badpagtyp,
                              isc_page_type_err, isc_io_read_err, isc_bad_checksum})
    if (HasGdsCode(Code)) return true;
  // A file cut short has no number of its own.
  return HasGdsCode(isc_io_error) &&
         std::find(FFreeTexts.begin(), FFreeTexts.end(), "File size is less than expected") !=
             FFreeTexts.end();
}

// Holds for the engine's own refusal and for the one made by Truncation before a value is sent, as
// both carry this code.
bool EFirebird::IsStringTruncation() const {
  return HasGdsCode(isc_string_truncation);
}

// Starts the client if needed, since the folder is chosen there, and so can throw EFirebird.
std::string EngineLockFolder() {
  Init();
  return LockFolder;
}

void ShutdownClient() {
  // Gives the engine up to 100 seconds, against 5 in the exit handler.
  ShutdownClientWithin(100000);
}

// ---------------------------------------------------------------------------

// Stamps of the data read through an attachment: never the same twice in
// the process, so that one attachment's stamp is never another's.
static uint64_t NextDataStamp() {
  // The atomic increment gives two threads asking at once different values; the first stamp is 1.
  static std::atomic<uint64_t> Last{0};
  return ++Last;
}

// Owns the attachment and its transaction, but not the statements: a statement enters itself after
// its prepare and removes itself when destroyed.
struct TFbAttachment::Impl {
  IAttachment* Att = nullptr;
  ITransaction* Tra = nullptr;
  std::set<TFbStatement::Impl*> Statements;
  // Also raised by a commit, where Stamp changes only if the commit fails.
  uint64_t Changes = 0;
  std::atomic<uint64_t> Stamp{NextDataStamp()};
  void DataChanges() { Stamp = NextDataStamp(); }
  std::function<void()> BeforeUse;

  void Use() const {
    // Calling an empty std::function would throw, so a missing hook is skipped.
    if (BeforeUse) BeforeUse();
  }
  // Starts a transaction at the first need and then returns the same one until Commit, Rollback or
  // Detach clears it.
  ITransaction* Transaction() {
    if (!Tra) {
      // A snapshot transaction: its reads see the data as committed when it started. On a lock it
      // waits, at most 30 seconds: the last two bytes are the length of the timeout's value and
      // the value.
      static const unsigned char Tpb[] = {isc_tpb_version3,
                                          isc_tpb_concurrency,
                                          isc_tpb_write,
                                          isc_tpb_wait,
                                          isc_tpb_lock_timeout,
                                          1,
                                          30};
      Tra = Call([&](ThrowStatusWrapper& S) { return Att->startTransaction(&S, sizeof Tpb, Tpb); });
    }
    return Tra;
  }
  void CloseCursors();
  void FreeStatements();
};

// A is null until the prepare has succeeded, and again once the attachment is detached. Values,
// Params and the question marks in the prepared text share one numbering.
struct TFbStatement::Impl {
  TFbAttachment::Impl* A = nullptr;
  IStatement* Stmt = nullptr;
  IMessageMetadata* InMeta = nullptr;
  IMessageMetadata* OutMeta = nullptr;
  IResultSet* Rs = nullptr;
  std::vector<std::string> ParamNames; // per position
  std::vector<TFbValue> Values;        // per position
  std::vector<unsigned char> InBuf, OutBuf;
  // Each output column's place in the row, read from the metadata once at
  // prepare: a row's values are then read without calls into the engine.
  struct TColumn {
    unsigned Type = 0, Length = 0, Offset = 0, NullOffset = 0;
  };
  std::map<std::string, TColumn, std::less<>> Columns;
  // The same for each parameter, by position, and the statement's type.
  std::vector<TColumn> Params;
  unsigned StmtType = 0;
  // True only while OutBuf holds a row that Fetch delivered; Column refuses access otherwise, as
  // the buffer would hold old bytes or none.
  bool Positioned = false;

  // The cursor goes first, as it belongs to the statement. The pointers are cleared on the way, so
  // a second call finds nothing left to free.
  void Release() {
    CloseRs();
    if (InMeta) InMeta->release();
    if (OutMeta) OutMeta->release();
    InMeta = OutMeta = nullptr;
    if (Stmt) try {
        // A successful free also gives up the reference; only after a failed one is it released by
        // hand.
        Call([&](ThrowStatusWrapper& S) { Stmt->free(&S); });
      } catch (const EFirebird&) {
        Stmt->release();
      }
    Stmt = nullptr;
  }
  // Does nothing without a cursor, so Execute and Open can call it unasked. An error of the close
  // itself is swallowed, and the cursor is gone all the same.
  void CloseRs() {
    Positioned = false;
    if (!Rs) return;
    if (A) A->Use();
    try {
      Call([&](ThrowStatusWrapper& S) { Rs->close(&S); });
    } catch (const EFirebird&) {
      Rs->release();
    }
    Rs = nullptr;
  }
  // The gate for using a statement: one that outlived its attachment throws here instead of
  // reaching freed engine objects.
  TFbAttachment::Impl& Att() const {
    if (!A || !Stmt) throw EFirebird(u"Statement used after its database was closed", -902, 0);
    return *A;
  }
  void FillInput();
  // An unknown name is reported before a missing row. The reference stays valid, as the map does
  // not change after the constructor.
  const TColumn& Column(const std::string& Name) const {
    // Names are mostly asked as stored (upper case): no copy then.
    auto It = Columns.find(Name);
    if (It == Columns.end()) It = Columns.find(UpperCaseAnsi(Name));
    if (It == Columns.end())
      throw EFirebird(U(("Column unknown: " + Name).c_str()), -206, isc_dsql_field_err);
    if (!Positioned) throw EFirebird(U(("No current row for column " + Name).c_str()), -504, 0);
    return It->second;
  }
};

// Called before a transaction ends, because open cursors belong to it; the statements themselves
// stay prepared.
void TFbAttachment::Impl::CloseCursors() {
  for (auto* S : Statements)
    S->CloseRs();
}

void TFbAttachment::Impl::FreeStatements() {
  for (auto* S : Statements) {
    S->Release();
    // Cleared after Release, whose CloseRs still needs it. The TFbStatement objects live on and
    // throw when used.
    S->A = nullptr;
  }
  Statements.clear();
}

namespace {

EFirebird Truncation(const std::string& Name, size_t Have, unsigned Room) {
  return EFirebird(
      U(("arithmetic exception, numeric overflow, or string truncation: parameter " + Name +
         " has " + std::to_string(Have) + " bytes, room for " + std::to_string(Room))
            .c_str()),
      -802, std::vector<intptr_t>{isc_arith_except, isc_string_truncation});
}

// Stores the bytes as a new blob of the current transaction and hands its identifier back in Id,
// which the row then refers to.
std::string WriteBlob(TFbAttachment::Impl& A, const std::string& Bytes, ISC_QUAD& Id) {
  IBlob* B = Call([&](ThrowStatusWrapper& S) {
    return A.Att->createBlob(&S, A.Transaction(), &Id, 0, nullptr);
  });
  try {
    // Written in pieces, as a segment's length has to fit 16 bits: 70000 bytes go as 32768, 32768
    // and 4464. Empty bytes write no piece, yet still make a blob, which is not the same as NULL.
    for (size_t Off = 0; Off < Bytes.size(); Off += 32768) {
      unsigned N = static_cast<unsigned>(std::min<size_t>(32768, Bytes.size() - Off));
      Call([&](ThrowStatusWrapper& S) { B->putSegment(&S, N, Bytes.data() + Off); });
    }
    Call([&](ThrowStatusWrapper& S) { B->close(&S); });
  } catch (...) {
    try {
      // Cancelling discards the half-written blob; if that fails too, only the reference is
      // dropped.
      Call([&](ThrowStatusWrapper& S) { B->cancel(&S); });
    } catch (const EFirebird&) {
      B->release();
    }
    // The inner handler has ended by now, so this passes on the first error and not that of the
    // cancel.
    throw;
  }
  return {};
}

std::string ReadBlob(TFbAttachment::Impl& A, ISC_QUAD Id) {
  A.Use();
  IBlob* B = Call(
      [&](ThrowStatusWrapper& S) { return A.Att->openBlob(&S, A.Transaction(), &Id, 0, nullptr); });
  std::string R;
  try {
    char Buf[65535];
    for (;;) {
      unsigned Got = 0;
      int Rc =
          Call([&](ThrowStatusWrapper& S) { return B->getSegment(&S, sizeof Buf, Buf, &Got); });
      // Only the no-data result ends the loop. A segment longer than the buffer arrives in parts,
      // with another result code, and each part is appended.
      if (Rc == IStatus::RESULT_NO_DATA) break;
      R.append(Buf, Got);
    }
    Call([&](ThrowStatusWrapper& S) { B->close(&S); });
  } catch (...) {
    B->release();
    throw;
  }
  return R;
}

void EncodeTime(double T, ISC_DATE& D, ISC_TIME& Tm) {
  // Rounds down also below zero, so the time of day is never negative: -1.25 gives day -2 and 0.75
  // of a day, which is 648000000 units.
  double Day = std::floor(T);
  int64_t Units = std::llround((T - Day) * kTimeUnitsPerDay);
  // Rounding can reach a full day, which is no valid time: 1.99999999999 gives 864000000 units and
  // is stored as day 2, time 0.
  if (Units >= kTimeUnitsPerDay) {
    Units -= kTimeUnitsPerDay;
    Day += 1;
  }
  D = static_cast<ISC_DATE>(static_cast<int64_t>(Day) + kDateOffset);
  Tm = static_cast<ISC_TIME>(Units);
}

// The reverse of EncodeTime: date 15019 with time 432000000 gives 1.5.
double DecodeTime(ISC_DATE D, ISC_TIME Tm) {
  return static_cast<double>(static_cast<int64_t>(D) - kDateOffset) +
         static_cast<double>(Tm) / kTimeUnitsPerDay;
}

} // namespace

void TFbStatement::Impl::FillInput() {
  if (!InMeta) return;
  auto& At = Att();
  const unsigned Count = unsigned(Params.size());
  // Bytes that the loop leaves alone, such as those behind a short text, would otherwise still
  // hold the previous run's values.
  std::fill(InBuf.begin(), InBuf.end(), 0);
  for (unsigned I = 0; I < Count; ++I) {
    const TFbValue& V = Values[I];
    // A plain question mark in the SQL has no name, so error messages may have to fall back on the
    // position.
    const std::string& Name = ParamNames.size() > I ? ParamNames[I] : std::to_string(I);
    const auto [Type, Len, Off, NullOff] = Params[I];
    unsigned char* P = InBuf.data() + Off;
    // The engine reads -1 as NULL. It goes in by memcpy, as do the values, so that no pointer into
    // the byte buffer needs the alignment of its type.
    int16_t Null = V.K == TFbValue::kNull ? -1 : 0;
    memcpy(InBuf.data() + NullOff, &Null, sizeof Null);
    if (Null) continue;
    std::string Txt = V.K == TFbValue::kInt ? std::to_string(V.I) : V.S;
    int64_t Num = V.K == TFbValue::kInt ? V.I : 0;
    if (V.K == TFbValue::kText || V.K == TFbValue::kBlob) {
      if (Type == SQL_SHORT || Type == SQL_LONG || Type == SQL_INT64) {
        char* End = nullptr;
        errno = 0;
        Num = strtoll(V.S.c_str(), &End, 10);
        // The whole text has to be a number that fits 64 bits: "12" passes, while "12a", an empty
        // text and an overflow throw.
        if (errno || End == V.S.c_str() || *End)
          throw EFirebird(U(("Parameter " + Name + " is not a number: " + V.S).c_str()), -413,
                          isc_convert_error);
      }
    }
    auto Range = [&](int64_t Lo, int64_t Hi) {
      // Tested before the value is narrowed: 40000 for a 16-bit parameter throws instead of
      // wrapping to -25536.
      if (Num < Lo || Num > Hi)
        throw EFirebird(U(("Parameter " + Name + " out of range: " + std::to_string(Num)).c_str()),
                        -802, isc_arith_except);
    };
    switch (Type) {
    case SQL_SHORT: {
      Range(INT16_MIN, INT16_MAX);
      int16_t X = static_cast<int16_t>(Num);
      memcpy(P, &X, 2);
      break;
    }
    case SQL_LONG: {
      Range(INT32_MIN, INT32_MAX);
      int32_t X = static_cast<int32_t>(Num);
      memcpy(P, &X, 4);
      break;
    }
    case SQL_INT64:
      memcpy(P, &Num, 8);
      break;
    case SQL_DOUBLE: {
      double X = V.K == TFbValue::kTime ? V.T : static_cast<double>(Num);
      memcpy(P, &X, 8);
      break;
    }
    case SQL_BOOLEAN:
      *P = Num ? 1 : 0;
      break;
    case SQL_VARYING: {
      // Sizes are counted in bytes, not characters: three letters of two UTF-8 bytes each need
      // room for six.
      if (Txt.size() > Len) throw Truncation(Name, Txt.size(), Len);
      // The engine expects a two-byte length followed by the text.
      uint16_t L = static_cast<uint16_t>(Txt.size());
      memcpy(P, &L, 2);
      memcpy(P + 2, Txt.data(), Txt.size());
      break;
    }
    case SQL_TEXT:
      if (Txt.size() > Len) throw Truncation(Name, Txt.size(), Len);
      // Fixed-length text is filled up with blanks: "ab" for four bytes is sent as "ab" and two
      // blanks.
      memset(P, ' ', Len);
      memcpy(P, Txt.data(), Txt.size());
      break;
    case SQL_TIMESTAMP: {
      ISC_TIMESTAMP Ts;
      EncodeTime(V.T, Ts.timestamp_date, Ts.timestamp_time);
      memcpy(P, &Ts, sizeof Ts);
      break;
    }
    case SQL_TYPE_DATE: {
      ISC_DATE D;
      ISC_TIME Tm;
      // Only the day is kept; the time of day is worked out and dropped.
      EncodeTime(V.T, D, Tm);
      memcpy(P, &D, sizeof D);
      break;
    }
    case SQL_BLOB: {
      ISC_QUAD Id{};
      // The content is written to the database now, before the statement runs; the input buffer
      // carries only the identifier.
      WriteBlob(At, Txt, Id);
      memcpy(P, &Id, sizeof Id);
      break;
    }
    default:
      throw EFirebird(
          U(("Parameter " + Name + " has an unsupported type " + std::to_string(Type)).c_str()),
          -804, 0);
    }
  }
}

TFbStatement::TFbStatement(TFbAttachment& Att, const std::string& Sql)
    : FText(Sql), P(std::make_unique<Impl>()) {
  auto& A = Att.I();
  if (!A.Att) throw EFirebird(u"Database not connected", -902, 0);
  A.Use();
  std::string Translated = TranslateParams(Sql, P->ParamNames);
  P->Stmt = Call([&](ThrowStatusWrapper& S) {
    // Length 0 means that the text ends at its NUL byte; 3 is the SQL dialect.
    return A.Att->prepare(&S, A.Transaction(), 0, Translated.c_str(), 3,
                          IStatement::PREPARE_PREFETCH_METADATA);
  });
  // Registered only after the prepare has succeeded, so a failed one leaves nothing to undo here.
  P->A = &A;
  A.Statements.insert(P.get());
  try {
    Call([&](ThrowStatusWrapper& S) {
      P->InMeta = P->Stmt->getInputMetadata(&S);
      P->OutMeta = P->Stmt->getOutputMetadata(&S);
      P->InBuf.resize(P->InMeta->getMessageLength(&S));
      P->OutBuf.resize(P->OutMeta->getMessageLength(&S));
      unsigned InCount = P->InMeta->getCount(&S);
      P->Values.resize(InCount);
      for (unsigned I = 0; I < InCount; ++I)
        P->Params.push_back({P->InMeta->getType(&S, I) & ~1u, P->InMeta->getLength(&S, I),
                             P->InMeta->getOffset(&S, I), P->InMeta->getNullOffset(&S, I)});
      P->StmtType = P->Stmt->getType(&S);
      unsigned OutCount = P->OutMeta->getCount(&S);
      for (unsigned I = 0; I < OutCount; ++I) {
        Impl::TColumn C;
        // The lowest bit of the engine's type only says that the value may be NULL. It is cleared
        // so that the type equals the SQL_ constants: 449 becomes 448, SQL_VARYING.
        C.Type = P->OutMeta->getType(&S, I) & ~1u;
        C.Length = P->OutMeta->getLength(&S, I);
        C.Offset = P->OutMeta->getOffset(&S, I);
        C.NullOffset = P->OutMeta->getNullOffset(&S, I);
        // If two columns share a name, emplace keeps the first one.
        P->Columns.emplace(UpperCaseAnsi(P->OutMeta->getAlias(&S, I)), C);
      }
    });
  } catch (...) {
    A.Statements.erase(P.get());
    // Freed here because the destructor does not run for an object whose constructor throws.
    P->Release();
    throw;
  }
}

TFbStatement::~TFbStatement() {
  // After a detach A is null: the engine objects are freed already, and the attachment's set must
  // not be touched.
  if (P->A) P->A->Use();
  if (P->A) P->A->Statements.erase(P.get());
  if (P->A) P->Release();
}

bool TFbStatement::HasParam(const std::string& Name) const {
  std::string N = UpperCaseAnsi(Name);
  for (auto& X : P->ParamNames)
    if (X == N) return true;
  return false;
}

void TFbStatement::Set(const std::string& Name, const TFbValue& V) {
  std::string N = UpperCaseAnsi(Name);
  bool Found = false;
  for (size_t I = 0; I < P->ParamNames.size() && I < P->Values.size(); ++I)
    if (P->ParamNames[I] == N) {
      // Goes on after a match, because one name may stand at several positions.
      P->Values[I] = V;
      Found = true;
    }
  if (!Found) throw EFirebird(U(("Parameter unknown: " + Name).c_str()), -206, 0);
}

// Values stay set from one run to the next, so a repeated statement needs only the changed ones
// set; this puts them all back to NULL.
void TFbStatement::ClearParams() {
  for (auto& V : P->Values)
    V = TFbValue::Null();
}

int64_t TFbStatement::Execute() {
  auto& A = P->Att();
  A.Use();
  // Counted before the run, so that a statement that fails halfway also counts as a possible
  // change.
  ++A.Changes;
  A.DataChanges();
  P->CloseRs();
  P->FillInput();
  // A procedure call delivers its single row straight into the output buffer; other statements are
  // run without one.
  bool HasOut = P->StmtType == isc_info_sql_stmt_exec_procedure && !P->OutBuf.empty();
  Call([&](ThrowStatusWrapper& S) {
    P->Stmt->execute(&S, A.Transaction(), P->InMeta, P->InBuf.data(), HasOut ? P->OutMeta : nullptr,
                     HasOut ? P->OutBuf.data() : nullptr);
  });
  return static_cast<int64_t>(
      Call([&](ThrowStatusWrapper& S) { return P->Stmt->getAffectedRecords(&S); }));
}

void TFbStatement::Open() {
  auto& A = P->Att();
  A.Use();
  // A cursor that locks or writes (WITH LOCK, RETURNING) counts as a change.
  if (P->StmtType != isc_info_sql_stmt_select) {
    ++A.Changes;
    A.DataChanges();
  }
  // An earlier cursor is closed before a new one is opened, so a statement has at most one.
  P->CloseRs();
  P->FillInput();
  P->Rs = Call([&](ThrowStatusWrapper& S) {
    return P->Stmt->openCursor(&S, A.Transaction(), P->InMeta, P->InBuf.data(), P->OutMeta, 0);
  });
}

bool TFbStatement::Fetch() {
  // A statement that is not open answers like one at its end, so a fetch loop simply does not run.
  if (!P->Rs) return false;
  if (P->A) P->A->Use();
  int Rc = Call([&](ThrowStatusWrapper& S) { return P->Rs->fetchNext(&S, P->OutBuf.data()); });
  // False at the end of the data, though the cursor stays open until it is closed.
  P->Positioned = Rc == IStatus::RESULT_OK;
  return P->Positioned;
}

void TFbStatement::Close() {
  P->CloseRs();
}
bool TFbStatement::IsOpen() const {
  return P->Rs != nullptr;
}

bool TFbStatement::HasColumn(const std::string& Name) const {
  // Needs no current row, unlike the calls that read a value.
  return P->Columns.count(UpperCaseAnsi(Name)) > 0;
}

bool TFbStatement::IsNull(const std::string& Name) const {
  int16_t N;
  memcpy(&N, P->OutBuf.data() + P->Column(Name).NullOffset, 2);
  return N != 0;
}

int64_t TFbStatement::AsInt(const std::string& Name) const {
  // NULL reads as 0; a caller who has to tell them apart asks IsNull first.
  if (IsNull(Name)) return 0;
  const Impl::TColumn& C = P->Column(Name);
  const unsigned Type = C.Type;
  const unsigned char* D = P->OutBuf.data() + C.Offset;
  switch (Type) {
  case SQL_SHORT: {
    int16_t X;
    memcpy(&X, D, 2);
    return X;
  }
  case SQL_LONG: {
    int32_t X;
    memcpy(&X, D, 4);
    return X;
  }
  case SQL_INT64: {
    int64_t X;
    memcpy(&X, D, 8);
    return X;
  }
  case SQL_BOOLEAN:
    return *D;
  default: {
    // Text goes through AsText, which in turn sends only whole-number and boolean types back here,
    // so the two never call each other in a circle.
    std::string T = AsText(Name);
    char* End = nullptr;
    errno = 0;
    long long X = strtoll(T.c_str(), &End, 10);
    // Characters after the number are accepted, unlike for a parameter, which lets blank-padded
    // fixed-length text through: "42" with trailing blanks gives 42, "abc" throws.
    if (errno || End == T.c_str())
      throw EFirebird(U(("Column " + Name + " is not a number").c_str()), -413, isc_convert_error);
    return X;
  }
  }
}

std::string TFbStatement::AsText(const std::string& Name) const {
  if (IsNull(Name)) return {};
  const Impl::TColumn& C = P->Column(Name);
  const unsigned Type = C.Type, Len = C.Length;
  const unsigned char* D = P->OutBuf.data() + C.Offset;
  switch (Type) {
  case SQL_VARYING: {
    uint16_t L;
    memcpy(&L, D, 2);
    return std::string(reinterpret_cast<const char*>(D + 2), L);
  }
  case SQL_TEXT:
    // The blanks that fill up a fixed-length column are part of the result.
    return std::string(reinterpret_cast<const char*>(D), Len);
  case SQL_BLOB: {
    ISC_QUAD Id;
    memcpy(&Id, D, sizeof Id);
    // The row holds only the blob's identifier, so each call reads the content again and needs the
    // attachment still open.
    return ReadBlob(P->Att(), Id);
  }
  case SQL_SHORT:
  case SQL_LONG:
  case SQL_INT64:
  case SQL_BOOLEAN:
    return std::to_string(AsInt(Name));
  default:
    throw EFirebird(U(("Column " + Name + " is not text").c_str()), -413, isc_convert_error);
  }
}

double TFbStatement::AsTime(const std::string& Name) const {
  // NULL reads as 0, which is also what midnight of 1899-12-30 gives.
  if (IsNull(Name)) return 0;
  const Impl::TColumn& C = P->Column(Name);
  const unsigned Type = C.Type;
  const unsigned char* D = P->OutBuf.data() + C.Offset;
  if (Type == SQL_TIMESTAMP) {
    ISC_TIMESTAMP Ts;
    memcpy(&Ts, D, sizeof Ts);
    return DecodeTime(Ts.timestamp_date, Ts.timestamp_time);
  }
  if (Type == SQL_TYPE_DATE) {
    ISC_DATE X;
    memcpy(&X, D, sizeof X);
    return DecodeTime(X, 0);
  }
  throw EFirebird(U(("Column " + Name + " is not a time stamp").c_str()), -413, isc_convert_error);
}

// ---------------------------------------------------------------------------

TFbAttachment::TFbAttachment() : P(std::make_unique<Impl>()) {}

TFbAttachment::~TFbAttachment() {
  try {
    // An exception leaving a destructor would end the program, so an engine error is dropped; who
    // wants to see it calls Detach first.
    Detach();
  } catch (const EFirebird&) {
  }
}

namespace {

// The caller has to dispose of the builder. Empty settings are left out, so that the engine's
// defaults apply.
IXpbBuilder* MakeDpb(const TFbConnectParams& C) {
  return Call([&](ThrowStatusWrapper& S) {
    IXpbBuilder* B = Util->getXpbBuilder(&S, IXpbBuilder::DPB, nullptr, 0);
    if (!C.User.empty()) B->insertString(&S, isc_dpb_user_name, C.User.c_str());
    if (!C.Password.empty()) B->insertString(&S, isc_dpb_password, C.Password.c_str());
    if (!C.CharSet.empty()) B->insertString(&S, isc_dpb_lc_ctype, C.CharSet.c_str());
    // A local file goes to the engine in this process, never to a server.
    if (C.Server.empty()) B->insertString(&S, isc_dpb_config, "Providers=Engine12");
    return B;
  });
}

std::string FullPath(const std::string& Path, const TFbConnectParams& C) {
  // Server "db1" and "/data/x.fdb" give "db1:/data/x.fdb"; without a server the path stays as it
  // is.
  return C.Server.empty() ? Path : C.Server + ":" + Path;
}

} // namespace

std::unique_ptr<TFbAttachment> TFbAttachment::Connect(const std::string& Path,
                                                      const TFbConnectParams& C, int32_t PageSize,
                                                      int32_t Dialect) {
  // Declared first and so destroyed last: the handlers are put back after the final engine call,
  // also when an exception detaches R on the way out.
  const TKeepStopSignalHandlers Keep;
  Init();
  std::unique_ptr<TFbAttachment> R(new TFbAttachment());
  R->FPath = Path;
  IXpbBuilder* Dpb = MakeDpb(C);
  try {
    R->P->Att = Call([&](ThrowStatusWrapper& S) {
      // The page size chooses the action: 0 or less attaches to an existing database, more creates
      // one.
      if (PageSize <= 0)
        return Provider->attachDatabase(&S, FullPath(Path, C).c_str(), Dpb->getBufferLength(&S),
                                        Dpb->getBuffer(&S));
      Dpb->insertInt(&S, isc_dpb_page_size, PageSize);
      Dpb->insertInt(&S, isc_dpb_sql_dialect, Dialect);
      Dpb->insertInt(&S, isc_dpb_force_write, 1);
      return Provider->createDatabase(&S, FullPath(Path, C).c_str(), Dpb->getBufferLength(&S),
                                      Dpb->getBuffer(&S));
    });
  } catch (...) {
    Dpb->dispose();
    throw;
  }
  Dpb->dispose();
  // A new local database becomes readable and writable for its owner only. With a server the file
  // is on that side, so there is nothing to change here.
  if (PageSize > 0 && C.Server.empty() && chmod(Path.c_str(), 0600) != 0)
    throw EFirebird(U(("Cannot restrict the access of " + Path + ": " + strerror(errno)).c_str()),
                    -902, 0);
  return R;
}

std::unique_ptr<TFbAttachment> TFbAttachment::Attach(const std::string& Path,
                                                     const TFbConnectParams& C) {
  return Connect(Path, C, 0, 0);
}

std::unique_ptr<TFbAttachment> TFbAttachment::Create(const std::string& Path,
                                                     const TFbConnectParams& C, int32_t PageSize,
                                                     int32_t Dialect) {
  // A size below 1 is replaced, because Connect would take it as the request to attach.
  return Connect(Path, C, PageSize < 1 ? 16384 : PageSize, Dialect);
}

void TFbAttachment::Commit() {
  P->Use();
  ++P->Changes;
  if (!P->Tra) return;
  // Cursors end with the transaction, so a caller cannot go on fetching across a commit.
  P->CloseCursors();
  try {
    // After a failure Tra stays set, so the transaction can still be ended by Rollback.
    Call([&](ThrowStatusWrapper& S) { P->Tra->commit(&S); });
  } catch (...) {
    // What the transaction wrote may be gone.
    P->DataChanges();
    throw;
  }
  P->Tra = nullptr;
}

void TFbAttachment::Rollback() {
  P->Use();
  ++P->Changes;
  // Stamped even without a transaction, and before the attempt, so a failed rollback changes the
  // stamp too.
  P->DataChanges();
  if (!P->Tra) return;
  P->CloseCursors();
  try {
    Call([&](ThrowStatusWrapper& S) { P->Tra->rollback(&S); });
  } catch (...) {
    // The transaction is given up even if its rollback failed, so the next statement starts a new
    // one.
    P->Tra->release();
    P->Tra = nullptr;
    throw;
  }
  P->Tra = nullptr;
}

bool TFbAttachment::InTransaction() const {
  return P->Tra != nullptr;
}

void TFbAttachment::ExecuteImmediate(const std::string& Sql) {
  if (!P->Att) throw EFirebird(u"Database not connected", -902, 0);
  P->Use();
  ++P->Changes;
  P->DataChanges();
  Call([&](ThrowStatusWrapper& S) {
    // Sends the text as it stands, with neither parameters nor a result: a colon before a name is
    // not translated here.
    P->Att->execute(&S, P->Transaction(), 0, Sql.c_str(), 3, nullptr, nullptr, nullptr, nullptr);
  });
}

std::vector<std::string> SplitScript(const std::string& Script) {
  std::vector<std::string> R;
  std::string Cur;
  for (size_t I = 0; I < Script.size();) {
    char C = Script[I];
    if (C == '\'' || C == '"') {
      size_t J = QuoteEnd(Script, I);
      Cur.append(Script, I, J - I);
      I = J;
    } else if (Script.compare(I, 2, "/*") == 0) {
      size_t J = Script.find("*/", I + 2);
      J = J == std::string::npos ? Script.size() : J + 2;
      Cur.append(Script, I, J - I);
      I = J;
    } else if (Script.compare(I, 2, "--") == 0) {
      size_t J = Script.find('\n', I);
      J = J == std::string::npos ? Script.size() : J;
      Cur.append(Script, I, J - I);
      I = J;
    } else if (C == ';') {
      // "A; -- note", a line break and "; B" give "A" and "B": the piece between the semicolons
      // holds only a comment and is dropped.
      if (!OnlyComments(Cur)) R.push_back(Trimmed(Cur));
      Cur.clear();
      ++I;
    } else {
      Cur += C;
      ++I;
    }
  }
  if (!OnlyComments(Cur)) R.push_back(Trimmed(Cur));
  return R;
}

void TFbAttachment::ExecuteScript(const std::string& Script) {
  // Stops at the first error. Nothing is committed at the end, so statements after the last COMMIT
  // stay in the open transaction.
  for (const std::string& St : SplitScript(Script)) {
    std::string Up = UpperCaseAnsi(St);
    // A COMMIT goes through Commit rather than to the engine as text, so that the cursors are
    // closed and Tra is cleared.
    if (Up == "COMMIT" || Up == "COMMIT WORK")
      Commit();
    else
      ExecuteImmediate(St);
  }
}

void TFbAttachment::SetBeforeUse(std::function<void()> Hook) {
  // Replaces the previous hook; an empty function removes it.
  P->BeforeUse = std::move(Hook);
}

uint64_t TFbAttachment::ChangeSerial() const {
  return P->Changes;
}

uint64_t TFbAttachment::DataStamp() const {
  return P->Stamp;
}

void TFbAttachment::Detach() {
  P->Use();
  ++P->Changes;
  P->DataChanges();
  if (!P->Att) return;
  // Statements go first, then the transaction, then the attachment, each before the object it
  // depends on.
  P->FreeStatements();
  if (P->Tra) {
    try {
      // Work not committed is undone. An error of this does not stop the detach.
      Call([&](ThrowStatusWrapper& S) { P->Tra->rollback(&S); });
    } catch (const EFirebird&) {
      P->Tra->release();
    }
    P->Tra = nullptr;
  }
  IAttachment* A = P->Att;
  // Cleared before the attempt, so that the object counts as closed even if the detach throws, and
  // a second Detach does not touch it.
  P->Att = nullptr;
  try {
    Call([&](ThrowStatusWrapper& S) { A->detach(&S); });
  } catch (...) {
    A->release();
    throw;
  }
}

} // namespace fbdb

namespace fbdb {

// Judges the file by its first bytes and its size, without the engine. Why is set on failure,
// worded to follow the file's name; OpenError gets the errno of a failed open and 0 in all other
// cases.
bool HeaderPageLooksValid(const std::string& Path, std::string& Why, int* OpenError) {
  // Offsets of the header page (page 0) of the on-disk structure the engine
  // here reads (12), in the machine's byte order.
  constexpr size_t PageType = 0, PageNumber = 12, PageSize = 16, OdsVersion = 18, OdsMinor = 64;
  constexpr unsigned char HeaderPageType = 1;
  constexpr uint16_t FirebirdFlag = 0x8000, OdsMajor = 12, HighestMinor = 2;
  if (OpenError) *OpenError = 0;
  const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (Fd < 0) {
    const int E = errno;
    Why = std::string("cannot be read: ") + strerror(E);
    if (OpenError) *OpenError = E;
    return false;
  }
  // Just long enough for the last field read, the two bytes at 64.
  unsigned char H[OdsMinor + 2] = {};
  struct stat St {};
  const bool Read = fstat(Fd, &St) == 0 && pread(Fd, H, sizeof H, 0) == ssize_t(sizeof H);
  close(Fd);
  if (!Read) {
    Why = "is shorter than a header page";
    return false;
  }
  // Low byte first: the bytes 00 20 give 8192.
  auto U16 = [&](size_t At) { return uint16_t(H[At] | (H[At + 1] << 8)); };
  uint32_t Number = 0;
  for (int i = 3; i >= 0; --i)
    Number = (Number << 8) | H[PageNumber + size_t(i)];
  // The page size must be a power of two from 1024 to 32768, so 8192 passes and 5000 does not. The
  // version 0x800C passes as the flag plus 12.
  const uint16_t Size = U16(PageSize), Ods = U16(OdsVersion);
  if (H[PageType] != HeaderPageType || Number != 0)
    Why = "does not start with a database header page";
  else if (Size < 1024 || Size > 32768 || (Size & (Size - 1)) != 0)
    Why = "names an impossible page size " + std::to_string(Size);
  else if ((Ods & FirebirdFlag) == 0 || (Ods & ~FirebirdFlag) != OdsMajor ||
           U16(OdsMinor) > HighestMinor)
    Why = "has an unknown on-disk structure version " + std::to_string(Ods & ~FirebirdFlag) + "." +
          std::to_string(U16(OdsMinor));
  else if (St.st_size < off_t(Size) || St.st_size % Size != 0)
    Why = "is not a whole number of " + std::to_string(Size) + "-byte pages";
  else
    return true;
  return false;
}

} // namespace fbdb

// Handed to the probe process, so that it gets FIREBIRD_LOCK as well.
extern char** environ;

namespace fbdb {

std::string ProbeProgram() {
  char Self[PATH_MAX] = {};
  // readlink adds no NUL byte; its result gives the length.
  const ssize_t N = readlink("/proc/self/exe", Self, sizeof Self - 1);
  if (N <= 0) return {};
  const std::string Exe(Self, size_t(N));
  // Keeps the folder with its slash and puts the checker's name behind it, so both programs have
  // to be in one folder.
  return Exe.substr(0, Exe.rfind('/') + 1) + "QuorvantaDBCheck";
}

// Lets another process open the database first, so that an engine crash or hang happens there.
// Only the way it ends is reported: any normal exit gives Returned, whatever its exit code.
TFbProbe ProbeAttach(const std::string& Path, unsigned TimeoutMs,
                     const std::function<bool()>& Stop) {
  // The other process's engine takes its lock files where this one does
  // (FIREBIRD_LOCK, set by the start of the client).
  Init();
  const std::string Prog = ProbeProgram();
  if (Prog.empty() || access(Prog.c_str(), X_OK) != 0) return TFbProbe::NotChecked;
  posix_spawn_file_actions_t Files;
  posix_spawnattr_t Attr;
  posix_spawn_file_actions_init(&Files);
  posix_spawnattr_init(&Attr);
  for (int Fd = 0; Fd <= 2; ++Fd)
    posix_spawn_file_actions_addopen(&Files, Fd, "/dev/null", Fd ? O_WRONLY : O_RDONLY, 0);
  // The program blocks the stop signals in its threads: the other process
  // takes them as usual, so that a stopped scheduler's stop reaches it too.
  sigset_t None, Default;
  sigemptyset(&None);
  sigemptyset(&Default);
  sigaddset(&Default, SIGINT);
  sigaddset(&Default, SIGTERM);
  // An ignored signal stays ignored across exec, so these are set back to their defaults.
  sigaddset(&Default, SIGPIPE);
  posix_spawnattr_setsigmask(&Attr, &None);
  posix_spawnattr_setsigdefault(&Attr, &Default);
  // Without these flags posix_spawn would disregard the mask and the defaults set above.
  posix_spawnattr_setflags(&Attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> Argv{const_cast<char*>(Prog.c_str()), const_cast<char*>(Path.c_str()),
                          nullptr};
  pid_t Pid = -1;
  const int Rc = posix_spawn(&Pid, Prog.c_str(), &Files, &Attr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Files);
  posix_spawnattr_destroy(&Attr);
  if (Rc != 0) return TFbProbe::NotChecked;
  // The steady clock does not jump when the system time is set.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  bool Stopped = false;
  for (;;) {
    int St = 0;
    // Asked before the stop and the deadline in each round, so a process that has ended is
    // reported by its ending even if time has run out.
    const pid_t W = waitpid(Pid, &St, WNOHANG);
    if (W == Pid) return WIFSIGNALED(St) ? TFbProbe::Crashed : TFbProbe::Returned;
    // The process can no longer be waited for, so how it ended is unknown; this is taken as a
    // return.
    if (W < 0 && errno != EINTR) return TFbProbe::Returned;
    // A stop of the run may not wait for the limit, a minute by default.
    Stopped = Stop && Stop();
    if (Stopped || std::chrono::steady_clock::now() >= Deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(Pid, SIGKILL);
  // A process stuck in the kernel may take a while to go; it is not waited
  // for without bound.
  for (int Try = 0; Try < 500; ++Try) {
    int St = 0;
    const pid_t W = waitpid(Pid, &St, WNOHANG);
    if (W == Pid || (W < 0 && errno != EINTR)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Stopped ? TFbProbe::Stopped : TFbProbe::Hung;
}

} // namespace fbdb
