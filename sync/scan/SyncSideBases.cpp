/*
 * Works out which local folders a run may touch and registers them as bases, each held by an
 * object in the returned list, so the caller keeps both lists until the run ends.
 * RegisterSideBases covers the sides themselves, RegisterOwnFolders the versions and deleted-files
 * folders that lie outside them. OwnFolderUsable later answers from the side's text path and from
 * what is registered, so it depends on both having run. An empty base text stands for "no local
 * base" throughout and is skipped.
 */
#include "SyncSideBases.h"

#include "BasicsPaths.h"
#include "QVUtilsPaths.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfilePrepClass.h"

std::string LocalSideBase(const UnicodeString& Path) {
  if (Path.empty() || Path == u"*") return std::string();
  return Native(Path);
}

std::string LocalSideBase(const tSyncProfilePrep& P, bool Right) {
  if (Right ? P.RightIsFTP : P.LeftisFTP) return std::string();
  return LocalSideBase(Right ? P.RealRightPath : P.RealLeftPath);
}

std::vector<std::unique_ptr<TBeneathBase>> RegisterSideBases(tSyncProfilePrep& P) {
  std::vector<std::unique_ptr<TBeneathBase>> Bases;
  auto Add = [&](const std::string& Base) {
    if (!Base.empty()) Bases.push_back(std::make_unique<TBeneathBase>(Base));
  };
  Add(LocalSideBase(P, false));
  Add(LocalSideBase(P, true));
  // With "*" the left side gave no base above, so the selected folders take its place; remote ones
  // among them are left out.
  if (P.StoredLeftPath == u"*" || P.RealLeftPath == u"*") {
    // Each selected folder is a base of its own, as it was selected.
    const std::unique_ptr<TThreadsafeStringList> Folders(
        P.DetermineBaseFolders(P.SubfolderSelections, false, true, true));
    for (int32_t i = 0; Folders && i < Folders->Count(); ++i)
      if (CapabilitiesOfSide(Folders->Strings(i), P.LeftFTPSettings).Local)
        Add(LocalSideBase(Folders->Strings(i)));
  }
  return Bases;
}

namespace {

// Whether the folder F is Base or below it, both as text.
bool Inside(const std::string& F, std::string Base) {
  // Without trailing slashes, the character behind the prefix decides: "/data/ab" is not inside
  // "/data/a", while "/data/a/b" is. The root "/" needs its own test, as the character behind it
  // is already part of a name.
  while (Base.size() > 1 && Base.back() == '/')
    Base.pop_back();
  return !Base.empty() && F.compare(0, Base.size(), Base) == 0 &&
         (F.size() == Base.size() || F[Base.size()] == '/' || Base == "/");
}

} // namespace

bool OwnFolderUsable(const UnicodeString& Folder, const UnicodeString& SideBase) {
  // Cleaned in the same way as in RegisterOwnFolders, so that both compare the same spelling.
  const std::string F = Native(CleanPathDelimsEx(Folder, u'/'));
  const std::string Side = LocalSideBase(SideBase);
  return (!Side.empty() && Inside(F, Side)) || BeneathCovered(F);
}

std::vector<std::unique_ptr<TBeneathBase>> RegisterOwnFolders(tSyncProfilePrep& P) {
  std::vector<std::unique_ptr<TBeneathBase>> Bases;
  const std::string Sides[] = {LocalSideBase(P, false), LocalSideBase(P, true)};
  // A folder below a side is reached from the side's base already.
  auto Add = [&](const UnicodeString& Folder) {
    // Only an absolute local folder; a URL never starts with "/".
    if (Folder.empty() || Folder[0] != u'/') return;
    const std::string F = Native(CleanPathDelimsEx(Folder, u'/'));
    for (const std::string& S : Sides)
      if (Inside(F, S)) return;
    Bases.push_back(std::make_unique<TBeneathBase>(F, TBeneathBase::OwnFolder));
  };
  if (P.MultipleVersions && P.UseVersionsFolder) {
    UnicodeString VF = P.RealVersionsFolder;
    for (char16_t& c : VF)
      if (c == u'\\') c = u'/';
    // An absolute versions folder serves both sides. A relative one is taken below each local
    // side, so "Older" is dropped by Add as lying inside, while "../Older" is registered.
    if (!VF.empty() && VF[0] == u'/') {
      Add(VF);
    } else {
      // "../x" leads out of the side.
      for (const bool Right : {false, true})
        if (!LocalSideBase(P, Right).empty())
          Add((Right ? P.RealRightPath : P.RealLeftPath) + u"/" + (VF.empty() ? u"Older" : VF));
    }
  }
  if (P.DoMoveDeletedFilesIntoFolder) {
    for (const bool Right : {false, true}) {
      UnicodeString F = Right ? P.UseMoveDeletedFilesIntoFolderR : P.UseMoveDeletedFilesIntoFolderL;
      const UnicodeString& Side = Right ? P.RealRightPath : P.RealLeftPath;
      if (F.empty() || LocalSideBase(P, Right).empty()) continue;
      for (char16_t& c : F)
        if (c == u'\\') c = u'/';
      // Only a leading "../" is resolved against its side. Any other relative folder is dropped by
      // Add, which takes absolute paths only.
      Add(F.compare(0, 3, u"../") == 0 ? Side + u"/" + F : F);
    }
  }
  return Bases;
}
