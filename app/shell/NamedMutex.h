// Named mutexes between the processes of one computer: an flock on a lock
// file named after the mutex, in /run/lock/quorvanta when it can be used,
// else $XDG_RUNTIME_DIR/quorvanta, else /tmp/quorvanta-<uid>. Taking one
// never blocks; the lock goes with the descriptor (also when the process
// dies).
#pragma once

#include "SysUtils.h"

class TNamedMutex {
public:
  TNamedMutex() = default;
  ~TNamedMutex() { Release(); }
  TNamedMutex(const TNamedMutex&) = delete;
  TNamedMutex& operator=(const TNamedMutex&) = delete;

  // True when this object now holds the mutex; false (holding nothing) when
  // another holder has it or the lock file cannot be made.
  bool TryAcquire(const UnicodeString& Name);
  void Release();
  bool Held() const { return FFd >= 0; }

private:
  int FFd = -1;
};

// The folder of the lock files (made when missing).
UnicodeString NamedMutexFolder();
// For tests: another folder; empty restores the rule above.
void SetNamedMutexFolderForTests(const UnicodeString& Folder);
// The lock file of a mutex name: characters other than letters, digits,
// "-", "_" and "." are written as "%" and two hexadecimal digits per byte.
UnicodeString NamedMutexFile(const UnicodeString& Name);
