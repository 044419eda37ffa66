// Shared by the benchmarks that run whole profiles: a quiet run object and
// a temp folder that holds the run's registry store, configuration and
// database folders for the life of the process.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "Registry.h"
#include "SyncProfileRunClass.h"

class TBenchRun : public tSyncProfileRun {
public:
  using tSyncProfileRun::tSyncProfileRun;
  void NotifyLogHeader() override {}
  void NotifyTraversersAborting() override {}
  void StoreThisRunsNotificationInfo(bool) override {}
  void CheckIfNotificationsNeedToBeSent(bool, bool) override {}
  void NotifyVariousStatus(const UnicodeString&, bool) override {}
  void RunSleep(uint32_t) override {}
  bool EnquireLogging() override { return false; }
  bool EnquireCanSaveProfiles() override { return true; }
};

// A run object that reports nothing, asks nothing and never waits to retry.
inline std::unique_ptr<TBenchRun> NewQuietBenchRun() {
  auto P = tSyncProfilePrep::Create<TBenchRun>();
  P->NoReporting = true;
  P->RunningUnattended = true;
  P->MaximumReruns = 0;
  P->RetryWaitStepMs = 1;
  return P;
}

// A fresh folder under $TMPDIR named after Prefix; the registry store, the
// configuration and the database folders of the runs lie below it.
struct TBenchRunFolder {
  std::string Root;
  explicit TBenchRunFolder(const char* Prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/" + Prefix + "XXXXXX";
    if (!mkdtemp(t.data())) std::abort();
    Root = t;
    mkdir((Root + "/reg").c_str(), 0755);
    RegStoreSetFolders(FromNative(Root + "/reg/user"), FromNative(Root + "/reg/machine"));
    RegStoreDropCache();
    QVUseIniWrite = new TQVMemIniFile(FromNative(Root + "/cfg.ini"), true, false);
    QVUseIniRead = nullptr;
    ProgramSettings.DatabasePath = FromNative(Root + "/db");
    tSyncProfilePrep::MachineDatabaseFolder = FromNative(Root + "/default");
  }
  ~TBenchRunFolder() {
    DoneQVUtilsSettings();
    RegStoreSetFolders(u"", u"");
    std::error_code ec;
    std::filesystem::remove_all(Root, ec);
  }
  TBenchRunFolder(const TBenchRunFolder&) = delete;
  TBenchRunFolder& operator=(const TBenchRunFolder&) = delete;
};
