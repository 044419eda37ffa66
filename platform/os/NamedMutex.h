// Named mutexes across the processes of the machine: an exclusive flock on a
// lock file named after the mutex. flock (not fcntl) also conflicts between
// two holders inside one process, and the kernel frees it when the holder
// dies, so a crashed run leaves no stale lock behind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <sys/types.h>

#include "SysUtils.h"

// The error a second holder gets (the "already exists" code of the named
// mutexes the callers expect).
constexpr int32_t NamedMutexAlreadyHeld = 183;

class TNamedMutex {
public:
  // Takes the mutex without waiting. nullptr when it is held elsewhere
  // (Error = NamedMutexAlreadyHeld) or cannot be made (Error = errno).
  static std::unique_ptr<TNamedMutex> TryCreate(const UnicodeString& Name, int32_t& Error);
  // Releases the mutex.
  ~TNamedMutex();
  TNamedMutex(const TNamedMutex&) = delete;
  TNamedMutex& operator=(const TNamedMutex&) = delete;

  const UnicodeString& Name() const { return FName; }
  const std::string& LockFilePath() const { return FPath; }
  // A number that identifies the held mutex (never 0).
  int64_t Handle() const { return static_cast<int64_t>(FFd) + 1; }

private:
  TNamedMutex(const UnicodeString& Name, std::string Path, int Fd)
      : FName(Name), FPath(std::move(Path)), FFd(Fd) {}
  UnicodeString FName;
  std::string FPath;
  int FFd;
};

// The environment variable that names the lock folder instead of the ones
// below (made when missing; checked like them).
constexpr const char* NamedMutexFolderVariable = "QUORVANTA_LOCK_FOLDER";
// The folder of the lock files, made when missing: root's is
// /run/lock/quorvanta (0755, /run/quorvanta without /run/lock), a user's
// $XDG_RUNTIME_DIR/quorvanta when that runtime folder is the user's and
// 0700, else quorvanta/locks (0700) in $XDG_CACHE_HOME or ~/.cache of the
// user's own home.
// It must be a folder (not a link) of this user; one that others could write
// to is made private. Raises Exception naming the folder otherwise.
std::string NamedMutexFolder();
// The lock file's name for a mutex name: safe bytes kept, the others as
// "%XX"; a long name is cut and ends with a hash of the whole name.
std::string NamedMutexFileName(const UnicodeString& Name);

// Makes Folder (its parent must exist) or takes the one there, never through
// a link: a folder of this user that nobody else can write to, as anyone who
// can put files into it could take the names in it. An own folder that
// others can write to gets Mode, or is refused with RefuseShared. Raises
// Exception naming the folder (after What, "The lock folder") otherwise.
std::string EnsurePrivateFolder(const std::string& Folder, mode_t Mode, const std::string& What,
                                bool RefuseShared = false);
// A user's folder of the program's runtime files: $XDG_RUNTIME_DIR/quorvanta
// when that runtime folder is the user's and 0700, else quorvanta/Leaf
// (0700) in $XDG_CACHE_HOME or ~/.cache of the user's own home. Variable is
// the override the message names when there is neither.
std::string UserRuntimeFolder(const std::string& Leaf, const std::string& What,
                              const char* Variable);
