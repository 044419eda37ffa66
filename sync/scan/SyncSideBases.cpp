#include "SyncSideBases.h"

#include "BasicsPaths.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfilePrepClass.h"

std::string LocalSideBase(const UnicodeString& Path) {
  if (Path.empty() || Path == u"*" || IsURLPath(Path)) return std::string();
  return Native(Path);
}

std::vector<std::unique_ptr<TBeneathBase>> RegisterSideBases(tSyncProfilePrep& P) {
  std::vector<std::unique_ptr<TBeneathBase>> Bases;
  auto Add = [&](const UnicodeString& Path) {
    const std::string Base = LocalSideBase(Path);
    if (!Base.empty()) Bases.push_back(std::make_unique<TBeneathBase>(Base));
  };
  Add(P.RealLeftPath);
  Add(P.RealRightPath);
  if (P.StoredLeftPath == u"*" || P.RealLeftPath == u"*") {
    // Each selected folder is a base of its own, as it was selected.
    const std::unique_ptr<TThreadsafeStringList> Folders(
        P.DetermineBaseFolders(P.SubfolderSelections, false, true, true));
    for (int32_t i = 0; Folders && i < Folders->Count(); ++i)
      Add(Folders->Strings(i));
  }
  return Bases;
}
