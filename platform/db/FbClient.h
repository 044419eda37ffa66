// A small layer over Firebird's own client interface: attach or create a
// database file, one transaction, prepared statements with named parameters
// (":NAME", always bound, never spliced into the text), cursors and blobs.
// Every failure raises EFirebird with the engine's own status text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SysUtils.h"

namespace fbdb {

class EFirebird : public Exception {
public:
  EFirebird(const UnicodeString& Msg, int32_t SqlCode, intptr_t GdsCode)
      : EFirebird(Msg, SqlCode, std::vector<intptr_t>{GdsCode}) {}
  // Every engine error number of the status, the first one first, and the
  // texts it gave under isc_random.
  EFirebird(const UnicodeString& Msg, int32_t SqlCode, std::vector<intptr_t> GdsCodes,
            std::vector<std::string> FreeTexts = {})
      : Exception(Msg), FSqlCode(SqlCode), FGdsCodes(std::move(GdsCodes)),
        FFreeTexts(std::move(FreeTexts)) {}
  // The SQL code of the status (-902 file or connection, -104 syntax, ...).
  int32_t SqlCode() const { return FSqlCode; }
  // The first engine error number of the status (isc_...).
  intptr_t GdsCode() const { return FGdsCodes.empty() ? 0 : FGdsCodes.front(); }
  // Every engine error number of the status, the first one first.
  const std::vector<intptr_t>& GdsCodes() const { return FGdsCodes; }
  // The status holds this engine error number, first or as a detail.
  bool HasGdsCode(intptr_t Code) const;
  // The texts the engine gave under its number of a failure without one of
  // its own (isc_random), each a fixed text of the engine, never a path.
  const std::vector<std::string>& FreeTexts() const { return FFreeTexts; }
  // The engine could not use the file because another process holds it.
  bool IsLockConflict() const;
  // A constraint (unique, primary or foreign key) refused the change.
  bool IsConstraintViolation() const;
  // The engine refused a statement for the tables it found: a name unknown
  // or already there, a change of the layout refused, rows a constraint
  // refuses. Never a failure of the file, a lock, the engine or its memory.
  bool IsLayoutConflict() const;
  // The database file is not one, or its pages are damaged or cut short.
  bool IsDamagedFile() const;
  // A text longer than its column or parameter has room for; the numeric
  // overflows the engine reports under the same first number are not.
  bool IsStringTruncation() const;

private:
  int32_t FSqlCode;
  std::vector<intptr_t> FGdsCodes;
  std::vector<std::string> FFreeTexts;
};

// How to reach the engine: embedded (the engine runs in this process, no
// server, no password), or a server by address.
struct TFbConnectParams {
  std::string Server; // empty: a local file through the embedded engine
  std::string User;
  std::string Password; // empty: none is sent (embedded needs none)
  std::string CharSet = "UTF8";
};

class TFbAttachment;

// A value bound to a parameter: null, a number, text bytes, blob bytes or a
// day-fraction time stamp.
struct TFbValue {
  enum Kind { kNull, kInt, kText, kBlob, kTime } K = kNull;
  int64_t I = 0;
  std::string S;
  double T = 0;
  static TFbValue Null() { return {}; }
  static TFbValue Int(int64_t V) {
    TFbValue R;
    R.K = kInt;
    R.I = V;
    return R;
  }
  static TFbValue Text(std::string V) {
    TFbValue R;
    R.K = kText;
    R.S = std::move(V);
    return R;
  }
  static TFbValue Blob(std::string V) {
    TFbValue R;
    R.K = kBlob;
    R.S = std::move(V);
    return R;
  }
  static TFbValue Time(double V) {
    TFbValue R;
    R.K = kTime;
    R.T = V;
    return R;
  }
};

// One prepared statement. Parameters are named in the text as ":NAME"; the
// same name may appear more than once.
class TFbStatement {
public:
  TFbStatement(TFbAttachment& Att, const std::string& Sql);
  ~TFbStatement();
  TFbStatement(const TFbStatement&) = delete;
  TFbStatement& operator=(const TFbStatement&) = delete;

  const std::string& Text() const { return FText; }
  bool HasParam(const std::string& Name) const;
  void Set(const std::string& Name, const TFbValue& V);
  void ClearParams();

  // Runs a statement without a result set; the count of rows changed.
  // Every run counts as a change of the attachment's data (ChangeSerial).
  int64_t Execute();
  // Opens the result set; Fetch moves to the next row.
  void Open();
  bool Fetch();
  void Close();
  bool IsOpen() const;

  bool HasColumn(const std::string& Name) const;
  bool IsNull(const std::string& Name) const;
  int64_t AsInt(const std::string& Name) const;
  std::string AsText(const std::string& Name) const; // also a blob's bytes
  double AsTime(const std::string& Name) const;

  struct Impl;

private:
  std::string FText;
  std::unique_ptr<Impl> P;
};

class TFbAttachment {
public:
  ~TFbAttachment();
  TFbAttachment(const TFbAttachment&) = delete;
  TFbAttachment& operator=(const TFbAttachment&) = delete;

  static std::unique_ptr<TFbAttachment> Attach(const std::string& Path, const TFbConnectParams& C);
  // Creates the file (refused when it exists) with the page size and SQL
  // dialect given, no default character set; the file becomes the owner's
  // alone (0600).
  static std::unique_ptr<TFbAttachment> Create(const std::string& Path, const TFbConnectParams& C,
                                               int32_t PageSize, int32_t Dialect);

  const std::string& Path() const { return FPath; }
  // The one transaction (snapshot isolation); started on first use.
  void Commit();
  void Rollback();
  bool InTransaction() const;
  // Grows with every statement run, cursor that is no plain select, script,
  // commit, rollback and detach: rows read while it stands still are what
  // a read would give now.
  uint64_t ChangeSerial() const;
  // A stamp of the data read through this attachment, never another
  // attachment's: it changes with every statement run, cursor that is no
  // plain select, script, rollback, failed commit and detach, not with a
  // plain select or a commit. The same stamp: rows as they were read.
  uint64_t DataStamp() const;
  // Called first by every call of this layer that reaches the engine
  // through this attachment (statements prepared, run, fetched, closed or
  // freed, blob reads, commit, rollback, detach), on the calling thread: a
  // reader working on another thread is stopped there, so that no two
  // threads ever use the attachment at once. Must not throw.
  void SetBeforeUse(std::function<void()> Hook);
  // Runs one statement text without parameters (DDL, scripts).
  void ExecuteImmediate(const std::string& Sql);
  // Runs a script: statements split at ";" outside quotes and comments;
  // "COMMIT [WORK]" commits.
  void ExecuteScript(const std::string& Script);
  void Detach();

  struct Impl;
  Impl& I() { return *P; }

private:
  TFbAttachment();
  static std::unique_ptr<TFbAttachment> Connect(const std::string& Path, const TFbConnectParams& C,
                                                int32_t PageSize, int32_t Dialect);
  std::string FPath;
  std::unique_ptr<Impl> P;
};

// Splits a script as ExecuteScript does (exposed for tests).
std::vector<std::string> SplitScript(const std::string& Script);
// Ends the client library once (the engine flushes and closes its files).
void ShutdownClient();
// The private folder of the engine's lock files (FIREBIRD_LOCK), made on
// first use unless the environment already names one.
std::string EngineLockFolder();

// What became of an open of a database file by the engine in a process of
// its own (QuorvantaDBCheck, beside the program): the engine may never
// return from a damaged file, and once it hangs there the process cannot use
// the engine again; it may also crash on one.
enum class TFbProbe {
  Returned,   // the engine answered, with the file open or an error
  Hung,       // no answer within the time: the other process was killed
  Crashed,    // the other process ended by a signal
  NotChecked, // the other process could not be started
  Stopped,    // Stop said so first: the other process was killed
};
// Stop is asked while the other process runs.
TFbProbe ProbeAttach(const std::string& Path, unsigned TimeoutMs,
                     const std::function<bool()>& Stop = {});
// The program that ProbeAttach starts: beside this process's executable.
std::string ProbeProgram();

// Whether the file at Path starts with a header page the engine of this
// program can read (page type, page number, page size, on-disk structure
// version, file length a whole number of pages). A file that fails is not
// handed to the engine, which may crash on a damaged one. Why names the
// first check that failed. A file that cannot be opened says nothing of
// its pages: OpenError (when given) gets the error number, else 0.
bool HeaderPageLooksValid(const std::string& Path, std::string& Why, int* OpenError = nullptr);

} // namespace fbdb
