/*
 * Names, checks and cleans up the change-list files of one per-user folder, and turns such a file
 * into the set-up step of a run. Maker and checker both work the folder path out anew from the
 * environment, so two processes agree on it only when they see the same variables. A process-wide
 * flag behind a mutex hands out the file of the command line once.
 */
#include "ChangeLists.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "CommandLineState.h"
#include "ProfileForSyncApp.h"
#include "SyncCheckNetworkThread.h"
#include "Basics.h"
#include "Threads.h"

namespace {

// In the user's runtime folder when there is one, else a folder named
// after the user in the temporary folder.
std::string ChangeListFolderPath() {
  // A relative or empty value is passed over. With neither variable set, user id 1000 gets
  // "/tmp/quorvanta-changes-1000".
  const char* Run = std::getenv("XDG_RUNTIME_DIR");
  if (Run && *Run == '/') return std::string(Run) + "/quorvanta-changes";
  const char* Base = std::getenv("TMPDIR");
  return std::string((Base && *Base == '/') ? Base : "/tmp") + "/quorvanta-changes-" +
         std::to_string(geteuid());
}

// A directory (not a link) of this user that others cannot enter.
bool OwnPrivateFolder(const std::string& D) {
  struct stat St {};
  return lstat(D.c_str(), &St) == 0 && S_ISDIR(St.st_mode) && St.st_uid == geteuid() &&
         (St.st_mode & 077) == 0;
}

} // namespace

UnicodeString ChangeListFolder() {
  const std::string D = ChangeListFolderPath();
  // An existing folder is accepted here, so the check below must follow: someone else may have
  // made it, or a link may stand in its place.
  if (mkdir(D.c_str(), 0700) != 0 && errno != EEXIST) return UnicodeString();
  return OwnPrivateFolder(D) ? UTF8DecodeLenient(D) : UnicodeString();
}

UnicodeString NewChangeListFileName() {
  const UnicodeString D = ChangeListFolder();
  if (D.empty()) return D;
  static std::atomic<uint32_t> Counter{0};
  // Each thread has its own generator and needs no lock; the shared atomic counter keeps names of
  // this process apart even when the random numbers repeat.
  thread_local std::mt19937 Gen{std::random_device{}()};
  const std::string Leaf = "QVTEMP" + std::to_string(Gen() % 1000000000u) + "-" +
                           std::to_string(uint64_t(GetCurrentThreadId())) + "-" +
                           std::to_string(++Counter) + ".$$$";
  return D + u"/" + UTF8DecodeLenient(Leaf);
}

bool ChangeListFileTrusted(const UnicodeString& Path) {
  const std::string P = UTF8Encode(Path);
  const std::string D = ChangeListFolderPath();
  // Needs at least one character after the folder and no further slash, so "D/a" passes while "D/"
  // and "D/../a" do not.
  if (P.size() <= D.size() + 1 || P.compare(0, D.size() + 1, D + "/") != 0 ||
      P.find('/', D.size() + 1) != std::string::npos)
    return false;
  struct stat St {};
  return OwnPrivateFolder(D) && lstat(P.c_str(), &St) == 0 && S_ISREG(St.st_mode) &&
         St.st_uid == geteuid();
}

void DeleteOldChangeLists() {
  const std::string D = ChangeListFolderPath();
  if (!OwnPrivateFolder(D)) return;
  DIR* Dir = opendir(D.c_str());
  if (!Dir) return;
  const time_t DayAgo = time(nullptr) - 86400;
  while (const dirent* E = readdir(Dir)) {
    const std::string N = E->d_name;
    // Both parts of the name must match, so other files in the folder stay.
    if (N.rfind("QVTEMP", 0) != 0 || N.find(".$$") == std::string::npos) continue;
    struct stat St {};
    // Looks at the entry itself rather than a link's target, relative to the open folder.
    if (fstatat(dirfd(Dir), N.c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(St.st_mode) &&
        St.st_mtime < DayAgo)
      unlinkat(dirfd(Dir), N.c_str(), 0);
  }
  closedir(Dir);
}

namespace {

std::mutex& OwnChangeListLock() {
  static std::mutex M;
  return M;
}
bool OwnChangeListTaken = false;

} // namespace

UnicodeString TakeOwnChangeList() {
  std::lock_guard<std::mutex> L(OwnChangeListLock());
  if (OwnChangeListTaken) return UnicodeString();
  // Set even when the argument is empty, so each later call gets an empty name.
  OwnChangeListTaken = true;
  return CommandLineState.RealtimeFileArg;
}

bool OwnChangeListPending() {
  std::lock_guard<std::mutex> L(OwnChangeListLock());
  return !OwnChangeListTaken && !CommandLineState.RealtimeFileArg.empty();
}

std::function<void(tProfile&)> ChangeListForRun(const UnicodeString& File) {
  // The caller gets an empty function and must test it before calling.
  if (File.empty()) return nullptr;
  if (!ChangeListFileTrusted(File)) {
    ConsoleMessage(u"The change list " + File +
                   u" is not in this user's own folder; the run is a complete one.");
    // A monitor of the run's own that asks for the complete run; the file
    // is neither read nor deleted.
    return [](tProfile& P) {
      auto M = std::make_unique<TCheckNetworkThread>();
      M->ProfileName = P.Name;
      M->NeedCompleteRunFlagForProfile = true;
      // Ownership passes to the profile here; the flag below goes with it.
      P.TheMonitorThread = M.release();
      P.FreeMonitorThread = true;
    };
  }
  // Captures the name by value, since the function may outlive the argument.
  return [File](tProfile& P) { P.RealTimeFile = File; };
}
