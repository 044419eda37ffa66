// Linked into every test program: before any test runs, the process gets
// folders of its own for everything the code would otherwise find under a
// name of the machine or of the user (lock folder, configuration and data
// folders with the registry store and the trash, runtime folder, database
// engine locks), so that two test runs at once, or a test run beside the
// user's own runs, never meet. The folders go when the process ends.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "TestSupport.h"

namespace {

class TProcessFolders {
public:
  TProcessFolders() {
    // A test program started by a test shares its parent's folders, as a
    // second process on the same machine would.
    if (const char* Inherited = std::getenv(TestProcessFolderVariable); Inherited && *Inherited) {
      FOwner = 0;
      return;
    }
    const char* Base = std::getenv("TMPDIR");
    std::string T = (Base && *Base) ? Base : "/tmp";
    if (T.back() != '/') T += '/';
    T += "qvproc-XXXXXX";
    if (!mkdtemp(T.data())) {
      std::perror(("mkdtemp " + T).c_str());
      std::abort();
    }
    FRoot = T;
    // Others may pass through to a folder of their own (RunAsNobody) but
    // not list or write this one.
    ::chmod(FRoot.c_str(), 0711);
    setenv(TestProcessFolderVariable, FRoot.c_str(), 1);
    PointEnvironmentAt(FRoot + "/own");
  }
  ~TProcessFolders() {
    // A forked child that ends through exit() leaves the folders to the parent.
    if (FOwner == 0 || getpid() != FOwner) return;
    std::error_code Ec;
    std::filesystem::remove_all(FRoot, Ec);
  }
  TProcessFolders(const TProcessFolders&) = delete;
  TProcessFolders& operator=(const TProcessFolders&) = delete;

private:
  std::string FRoot;
  pid_t FOwner = getpid();
};

// Before the other static objects of the program, which may read these.
[[gnu::init_priority(101)]] TProcessFolders ProcessFolders;

} // namespace
