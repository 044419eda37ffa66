// Volume shadow copies of the run's source volumes and the one step that
// turns a list path into the path really opened (snapshot mapping and the
// side's name replacement rule). Linux has no shadow copies: a request is
// reported once per run and the run reads the live files.
#include "BasicsPaths.h"
#include "DateUtils.h"
#include "MountInfo.h"
#include "QVUtils.h"
#include "QVVolumeShadowService.h"
#include "SyncFileStuffUrls.h"
#include "SyncMangling.h"
#include "SyncProfilePrepClass.h"
#include "SyncShellHooks.h"

namespace {

// The volume of a path: a drive or share root in the Windows forms, else
// (the Linux fact) the mount point that holds the local path.
UnicodeString VolumeOf(const UnicodeString& Path) {
  UnicodeString Root = ExtractDriveOrUNCRoot(Path);
  if (!Root.empty()) {
    // A bare drive such as "C:" becomes "C:\", so both spellings compare equal as volumes.
    if (Root.size() == 2 && Root[1] == u':') Root += u'\\';
    return Root;
  }
  // A path that is neither in a Windows form nor absolute has no volume; the empty result makes
  // CreateVolumeShadows skip the side.
  if (Path.empty() || Path[0] != u'/') return UnicodeString();
  const std::vector<TMountInfoEntry> Mounts = ReadMountInfo();
  const TMountInfoEntry* M = FindMountOfPath(Mounts, Native(Path));
  // With /home mounted separately, /home/u/docs belongs to /home; if no mount is found, the root
  // stands in.
  return M ? FromNative(M->MountPoint) : UnicodeString(u"/");
}

} // namespace

void tSyncProfilePrep::CreateVolumeShadows(bool DoLeft, bool DoRight, TAbortFlagRef pbCancel,
                                           int32_t PrepStep) {
  // Shadows are made only when files are copied, not in the modes that move them.
  if (MoveFilesMode != mmCopy) return;
  auto One = [&](bool Remote, const UnicodeString& Path, UnicodeString& Vol,
                 tQVVolumeShadowService*& Obj, UnicodeString& Shadow) {
    if (Remote) return;
    const UnicodeString Root = VolumeOf(Path);
    // Both sides may lie on one volume. The left side is handled first, so the right side then
    // finds its root in SnapshotVol1 and shares that shadow.
    if (Root.empty() || Root == SnapshotVol1 || Root == SnapshotVol2) return;
    CurrentShadowVolume = Root;
    Vol = Root;
    // Obj refers to ShadowObject1 or ShadowObject2, so the new service belongs to the preparation
    // object and lives until FreeVolumeShadows, unless creation fails below.
    Obj = new tQVVolumeShadowService(true);
    // Published before the creation starts, so ShadowProgressFunc can read the start time and set
    // the timeout mark while it runs.
    CurrentShadowObject = Obj;
    ShadowPrepStep = PrepStep;
    try {
      NotifyPreparatoryStep(PrepStep, TotalSteps, 0, u"Creating Shadow For " + Root, false, false,
                            true);
      Status(u"Creating Shadow");
      const UnicodeString Writers = SpecifyVSSWriters ? VSSWriters : UnicodeString();
      if (Obj->CreateShadowForVolume(Root, Shadow, pbCancel, false, Writers)) {
        LogLine(u"\nVolume shadow copying started for " + Root + u".\n");
      } else {
        // One line a run says it: every later request fails the same way.
        if (!ShadowFailureLogged.exchange(true))
          LogLine(u"\nCould not use volume shadow copying for " + Root + u", error: " +
                  Obj->ErrorMessage);
        // With the volume name cleared, ProcessSourcePath maps nothing for this side and the live
        // files are read. The shared pointer is reset before the deletion, so ShadowProgressFunc
        // does not pick up a deleted object.
        Vol.clear();
        CurrentShadowObject = nullptr;
        delete Obj;
        Obj = nullptr;
      }
      CurrentShadowObject = nullptr;
      NotifyPreparatoryStep(PrepStep, TotalSteps, 0, u"Shadow Complete For " + Vol, false, false,
                            true);
    } catch (...) {
      // The service stays in its slot for FreeVolumeShadows to delete; only the progress pointer
      // is withdrawn.
      CurrentShadowObject = nullptr;
      throw;
    }
  };
  if (DoLeft) One(LeftisFTP, ThisLeftPath, SnapshotVol1, ShadowObject1, Shadow1);
  if (DoRight) One(RightIsFTP, ThisRightPath, SnapshotVol2, ShadowObject2, Shadow2);
}

bool tSyncProfilePrep::ShadowProgressFunc() {
  tQVVolumeShadowService* S = CurrentShadowObject;
  if (!S) return false;
  // Date values count days, so the factor 86400 turns the difference into whole seconds.
  const int64_t Elapsed = int64_t((Now() - S->ShadowStartedAt) * 86400);
  if (Elapsed % 5 == 0)
    NotifyPreparatoryStep(ShadowPrepStep, TotalSteps, 0,
                          u"Creating Shadow (" + IntToStr(Elapsed) + u"s)", false, false, true);
  Status(u"Shadow (" + IntToStr(Elapsed) + u"s)");
  // Exactly 600 seconds still pass; from 601 on the timeout is marked and the result turns true.
  if (Elapsed > 600) {
    S->TimeoutError = true;
    return true;
  }
  return false;
}

// Clears the volume and device names along with the objects, so ProcessSourcePath stops mapping to
// shadows that are gone and a later CreateVolumeShadows does not skip these volumes. Calling it
// twice does no harm, since deleting a null pointer has no effect.
void tSyncProfilePrep::FreeVolumeShadows() {
  delete ShadowObject1;
  delete ShadowObject2;
  ShadowObject1 = ShadowObject2 = nullptr;
  SnapshotVol1.clear();
  Shadow1.clear();
  SnapshotVol2.clear();
  Shadow2.clear();
}

// OK comes in as the permission to use a snapshot and goes out false if the side is not a source
// or the path is excluded. False does not mean failure: the live path is still returned, with the
// side's name rule applied.
UnicodeString tSyncProfilePrep::ProcessSourcePath(const UnicodeString& Path, bool& OK, bool isRight,
                                                  bool isFolder, bool* Replaced) {
  UnicodeString R = Path;
  if (Replaced) *Replaced = false;
  if (isRight ? !RightToLeft : !LeftToRight) OK = false;
  if (OK && PathsNotInVSS)
    for (int32_t i = 0; i < PathsNotInVSS->Count() && OK; ++i)
      if (IsSameOrSubPath(R, PathsNotInVSS->Strings(i), false)) OK = false;
  if (OK) {
    const std::pair<const UnicodeString*, const UnicodeString*> Snaps[] = {
        {&SnapshotVol1, &Shadow1}, {&SnapshotVol2, &Shadow2}};
    for (const auto& [Vol, Dev] : Snaps) {
      if (Vol->empty() || Dev->empty() || !IsSameOrSubPath(R, *Vol, false)) continue;
      // The volume root is cut off and the rest put behind the shadow device: with volume "C:\",
      // "C:\Data\a.txt" leaves "Data\a.txt". The minimum keeps substr in range when the path is
      // shorter than the root, such as "C:".
      R = CleanPathDelims(*Dev + u"\\" + R.substr(std::min(Vol->size(), R.size())));
      if (Replaced) *Replaced = true;
    }
  }
  return ProcessDestPath(R, OK, isRight, isFolder);
}

UnicodeString tSyncProfilePrep::ProcessDestPath(const UnicodeString& Path, bool& OK, bool isRight,
                                                bool isFolder) {
  (void)OK; // destination paths are never mapped onto a snapshot
  UnicodeString R = Path;
  const UnicodeString& Rule = isRight ? RightReplacementCode : LeftReplacementCode;
  // The rule applies to file names only; folder paths pass through unchanged.
  if (!isFolder && !Rule.empty()) ApplyNameSubstitution(R, Rule, false);
  return R;
}

void tSyncProfilePrep::ExtractPathAndNameFromURL(UnicodeString& FileName, UnicodeString& Path,
                                                 const UnicodeString& URL, bool isRight,
                                                 bool GoAboveTop) {
  // Without its trailing slash a folder URL yields the folder's own name: "docs/sub/" gives path
  // "docs" and name "sub", instead of an empty name.
  UnicodeString Rel = StripTrailingChar(
      isRight ? RemoveRightBasePath(URL, GoAboveTop) : RemoveLeftBasePath(URL, GoAboveTop), u'/');
  for (char16_t& c : Rel)
    if (c == u'/') c = u'\\';
  Path = StripTrailingBackslash(ExtractFilePathAny(Rel));
  // An entry directly below the base has an empty path, not a lone backslash.
  if (Path == u"\\") Path.clear();
  FileName = ExtractFileNameAny(Rel);
}
