// Whole runs with the database of file states over one temp pair of
// folders: the registry, the database folder and the machine folder of the
// test, restored afterwards.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include "Registry.h"
#include "SyncProfileRunTestSupport.h"

class TDBRunProfile : public TRunTestProfile {
public:
  using TRunTestProfile::TRunTestProfile;
  void RunSleep(uint32_t) override {}
  bool EnquireCanSaveProfiles() override { return true; }
};

struct TRunsWithDatabase {
  explicit TRunsWithDatabase(std::string AName) : Name(std::move(AName)) {
    RegStoreSetFolders(UTF8Decode(F.Tmp.File("reguser")), UTF8Decode(F.Tmp.File("regmachine")));
    RegStoreDropCache();
    ProgramSettings.DatabasePath = UTF8Decode(F.Tmp.File("db"));
    tSyncProfilePrep::MachineDatabaseFolder = UTF8Decode(F.Tmp.File("default"));
  }
  ~TRunsWithDatabase() {
    ProgramSettings.DatabasePath = SavedDatabasePath;
    tSyncProfilePrep::MachineDatabaseFolder = SavedMachineFolder;
    RegStoreSetFolders(u"", u"");
    RegStoreDropCache();
  }
  // A one-way profile over the pair that never reruns.
  std::unique_ptr<TDBRunProfile> MakeProfile() const {
    auto P = tSyncProfilePrep::Create<TDBRunProfile>();
    P->Name = UTF8Decode(Name + " " + std::to_string(getpid()));
    F.Setup(*P);
    P->MaximumReruns = 0;
    return P;
  }
  const std::string Name;
  const UnicodeString SavedDatabasePath = ProgramSettings.DatabasePath.str();
  const UnicodeString SavedMachineFolder = tSyncProfilePrep::MachineDatabaseFolder;
  TRunTestFolders F;
};
