// An empty database of file states for tests that need one but do not check
// how it is made: made once per test process by the program's own creation
// and copied for the next tests, as the program copies its template file
// ("DatabaseTemplate" beside the program): the file copied, mode 0600.
// A creation took 0.18 s of processor time, a copy and its open 0.07 s.
// A copy holds what a creation makes apart from the creation time and the
// pages' write counts (pinned in test_NewDatabaseCopy.cpp).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "../TestSupport.h"
#include "SyncSQLDatabaseTestSupport.h"

// The process's empty database of that mode (case-sensitive or not);
// empty when it could not be made.
inline std::string NewDatabaseOriginal(bool CaseSensitive) {
  static std::mutex M;
  static TempDir Dir{"qvnewdb"};
  static std::string Made[2];
  std::lock_guard<std::mutex> L(M);
  std::string& File = Made[CaseSensitive];
  if (!File.empty()) return File;
  const std::string Path = Dir.File(CaseSensitive ? "new.syncfdbcs" : "new.syncfdb");
  {
    TSQLOnlyDatabase Db;
    if (!Db.OpenDatabase(FromNative(Path), false, true, true, CaseSensitive)) return {};
  }
  File = Path;
  return File;
}

// Puts an empty database at Path unless a file is there; false when none
// could be put (the test's open then creates one).
inline bool PlaceNewDatabase(const std::string& Path, bool CaseSensitive) {
  namespace fs = std::filesystem;
  std::error_code Ec;
  if (fs::exists(fs::symlink_status(Path, Ec))) return false;
  const std::string From = NewDatabaseOriginal(CaseSensitive);
  if (From.empty()) return false;
  fs::create_directories(fs::path(Path).parent_path(), Ec);
  if (!fs::copy_file(From, Path, Ec)) return false;
  return chmod(Path.c_str(), 0600) == 0;
}
