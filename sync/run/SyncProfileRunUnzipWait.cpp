// The wait for the remote unzip service after packages were carried to the
// destination: the service removes each package once it is unpacked.
#include <sys/stat.h>

#include <cerrno>

#include "BasicsPaths.h"
#include "SyncPackageTransfer.h"
#include "SyncProfileRunClass.h"
#include "SysUtilsW.h"

namespace {

constexpr int UnzipWaitRounds = 180; // of 10 seconds: 30 minutes
constexpr int UnzipWaitStepsPerRound = 40;
constexpr uint32_t UnzipWaitStepMs = 250;

// A package that cannot be looked at is not taken for unpacked.
bool UnzipWaitPackageStillThere(const UnicodeString& Path) {
  struct stat St {};
  if (::lstat(Native(Path).c_str(), &St) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

} // namespace

int32_t tSyncProfileRun::ZipPackagesStillOnDestination() {
  TdmPackageTransfer* T = PackageTransfer();
  return T ? T->CountZIPPackagesStillExist(UnzipWaitPackageStillThere) : 0;
}

void tSyncProfileRun::WaitUntilUnzipped(bool& MightContinueNormally) {
  TdmPackageTransfer* T = PackageTransfer();
  if (!T) return;
  auto Left = [T] { return T->CountZIPPackagesStillExist(UnzipWaitPackageStillThere); };
  for (int Round = 0; Round < UnzipWaitRounds; ++Round) {
    if (Left() == 0) return;
    for (int Step = 0; Step < UnzipWaitStepsPerRound; ++Step) {
      RunSleep(UnzipWaitStepMs);
      MightProcessMessages();
      if (DoEnquireAborting(true, true)) {
        MightContinueNormally = Left() == 0;
        return;
      }
    }
  }
  const int32_t N = Left();
  MightContinueNormally = N == 0;
  if (N > 0)
    LogLine(u"The remote unzip service has not unpacked " + IntToStr(int64_t(N)) +
            u" zip package(s) within 30 minutes.");
}
