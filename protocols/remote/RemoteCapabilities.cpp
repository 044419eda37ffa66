// What the remote side can do: the adapter's answers, with the side's
// settings where they have a say.
#include "DozeRARTraverser.h"

#include <algorithm>

#include "QVAnsiStringUtils.h"
#include "QVExceptionReport.h"
#include "RemotePaths.h"
#include "RemoteTraverserParts.h"

using namespace remote_parts;

// ---- capabilities ----

bool tQVFTPFolderTraverse::CanResume() {
  return dmDozeRAR && dmDozeRAR->FTPCanResume();
}

bool tQVFTPFolderTraverse::CanUpdateSlices() {
  return dmDozeRAR && dmDozeRAR->FTPCanUpdateSlices(false);
}

bool tQVFTPFolderTraverse::CanReadRanges() {
  // A side whose bytes are changed on the way has no offsets to read at.
  return dmDozeRAR && dmDozeRAR->FTPCanReadRanges() && !FTPSettings.ASCIIMode;
}

uint32_t tQVFTPFolderTraverse::CanRename() {
  return dmDozeRAR ? uint32_t(dmDozeRAR->FTPCanRename()) : 0;
}

bool tQVFTPFolderTraverse::CanGetMD5() {
  return dmDozeRAR && Adapter().CanGetMD5();
}

bool tQVFTPFolderTraverse::CanHasDotDirs() {
  // The listing leaves "." and ".." out.
  return false;
}

bool tQVFTPFolderTraverse::IncompatibleWithCaseSensitivityMode(const UnicodeString&) {
  return dmDozeRAR->IncompatibleWithCaseSensitivityMode();
}

bool tQVFTPFolderTraverse::CanSetTimeStampForFiles(bool ForExistingFiles, bool ShouldBeProbable) {
  if (!dmDozeRAR) return false;
  const TCanSetTimestamp A = Adapter().FTPCanSetTimestamp();
  if (A == cstDuringUploadOnly) return !ForExistingFiles;
  if (FTPSettings.FTPSetTimestamp > 0) return A >= cstNot;
  return A >= (ShouldBeProbable ? cstProbably : cstMight);
}

bool tQVFTPFolderTraverse::CanAdjustFolderTimes() {
  return dmDozeRAR && Adapter().CanAdjustFolderTimes();
}

std::set<char> tQVFTPFolderTraverse::GetDisallowedChars() {
  return Adapter().GetDisallowedChars();
}

bool tQVFTPFolderTraverse::CanDoMultiThreadedFolderScanning() {
  // Without an adapter nothing is listed at all.
  return dmDozeRAR && dmDozeRAR->FTPListsInParallel();
}

bool tQVFTPFolderTraverse::NeedSeparateTraversersForEachThread() {
  const bool Recursive = dmDozeRAR->FTPListingIsRecursive();
  // Threads sharing one recursive listing keep their find state apart.
  FNeedThreadData = Recursive;
  return !Recursive;
}

bool tQVFTPFolderTraverse::CanDeleteFolders() {
  return ChDirAllowed && (!dmDozeRAR || dmDozeRAR->FTPFoldersExplicitlyListed());
}

bool tQVFTPFolderTraverse::ShouldAssumeAllFoldersExistWhileScanning() {
  return !CanDeleteFolders();
}

bool tQVFTPFolderTraverse::ShouldCheckEvenApparentlyAbsentFolders() {
  return dmDozeRAR && dmDozeRAR->FTPListingMayOmitEntries();
}

bool tQVFTPFolderTraverse::SwitchPassiveMode() {
  if (!dmDozeRAR || !dmDozeRAR->SwitchPassiveMode()) return false;
  // Later connections use the mode the adapter switched to.
  FTPSettings.PassiveMode = !FTPSettings.PassiveMode;
  return true;
}

bool tQVFTPFolderTraverse::CompatibleWithAutoResumeMode() {
  return dmDozeRAR->FTPCompatibleWithAutoResumeMode();
}

bool tQVFTPFolderTraverse::CachingAllowed() {
  return dmDozeRAR && dmDozeRAR->CachingAllowed();
}

uint32_t tQVFTPFolderTraverse::AdditionalFeatures() {
  return uint32_t(dmDozeRAR->FTPAdditionalFeatures());
}

bool tQVFTPFolderTraverse::CanCopyDirectlyTo(tQVFolderTraverse& To, bool MoveOnly) {
  auto* AT = dynamic_cast<tQVFTPFolderTraverse*>(&To);
  return AT && dmDozeRAR && AT->dmDozeRAR &&
         dmDozeRAR->CanCopyDirectlyTo(AT->dmDozeRAR.get(), MoveOnly);
}

int64_t tQVFTPFolderTraverse::GetFreeSpace() {
  return dmDozeRAR ? dmDozeRAR->GetFreeSpace() : -1;
}

TSideCapabilities tQVFTPFolderTraverse::Capabilities() {
  TSideCapabilities C = tQVFolderTraverse::Capabilities();
  TdmDozeRAR_Base& A = Adapter();
  C.Local = false;
  // How sure the adapter is, when it tries at all.
  C.SetFileTimes = CanSetTimeStampForFiles(false, false) ? A.FTPCanSetTimestamp() : cstNotAtAll;
  // Listings without seconds show only the day for older files.
  C.TimePrecision = A.FTPReportsSeconds() ? OneSecond : OneDay;
  A.AdjustCapabilities(C);
  return C;
}
