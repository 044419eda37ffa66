// Taking ownership of a destination file, or making its folder writable,
// for a profile that allows it; the folder's mode comes back after the run.
#include <sys/stat.h>
#include <unistd.h>

#include "Beneath.h"
#include "QVFileSecurity.h"
#include "QVFilenameTools.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileRunClass.h"
#include "WinErrors.h"

bool tSyncProfileRun::PerformTakeOwnership(const UnicodeString& Path, bool ItemExists) {
  // Owners and permissions are rewritten only when the profile asks for it,
  // and only an administrator can.
  if (!TakeOwnershipAllowed || ::geteuid() != 0 || Path.empty()) return false;
  const TCriticalSectionLock Hold(*FolderChModCritSect);
  if (!FolderChModBlackList) FolderChModBlackList = std::make_unique<TStringList>();
  TStringList& Black = *FolderChModBlackList;
  auto Own = [&]() {
    if (Black.IndexOf(Path) >= 0) return false;
    if (TakeOwnershipTemporarily(Path, &Black, nullptr)) return true;
    Black.Add(Path);
    return false;
  };
  if (ItemExists && Own()) return true;
  const UnicodeString Folder = ExtractFilePathAny(Path);
  if (Folder.empty() || Black.IndexOf(Folder) >= 0) return false;
  struct stat St {};
  const std::string F = Native(Folder);
  if (BeneathStat(F, St) != 0 || !S_ISDIR(St.st_mode)) {
    Black.Add(Folder);
    return false;
  }
  const mode_t Writable = St.st_mode | S_IWUSR | S_IXUSR;
  if ((St.st_mode & 07777) != (Writable & 07777)) {
    if (BeneathChmod(F, Writable & 07777) != 0) {
      LogLine(u"Could not make the folder writable: " + PathForDisplay(Folder) + u": " +
              ErrorMessageText(WinErrorFromErrno(errno)));
      Black.Add(Folder);
      return false;
    }
    KeepFolderModeForEnd(Folder, uint32_t(St.st_mode & 07777));
  }
  return !ItemExists || Own();
}
