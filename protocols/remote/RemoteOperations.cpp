// Making, deleting and renaming remote files and folders, and their times.
#include "DozeRARTraverser.h"

#include <algorithm>

#include "QVAnsiStringUtils.h"
#include "QVExceptionReport.h"
#include "RemotePaths.h"
#include "RemoteTraverserParts.h"

using namespace remote_parts;

// ---- operations ----

bool tQVFTPFolderTraverse::MakeSurePathExists(const UnicodeString& Path, int32_t& Counter,
                                              bool IncludesFileName, bool RaiseException) {
  std::string P = ServerPath(Path);
  if (IncludesFileName) P = RemoteParentOf(P);
  try {
    // From the deepest existing folder down.
    std::vector<std::string> Missing;
    for (std::string At = P; At != "/"; At = RemoteParentOf(At)) {
      TQVFTPListItems Keep;
      const TQVFTPListItem* S = nullptr;
      try {
        S = Stat(At, Keep);
      } catch (const ESideError& E) {
        // Its parent is missing too: made on the way back down.
        if (E.Kind != TSideErrorKind::NotFound) throw;
      }
      if (S && IsFolder(*S)) break;
      if (S) throw ESideError(TSideErrorKind::GiveUp, u"A file has this name: " + Shown(At), 267);
      Missing.push_back(At);
    }
    for (auto It = Missing.rbegin(); It != Missing.rend(); ++It) {
      Adapter().FTPMakeDir(*It);
      ++Counter;
    }
    return true;
  } catch (const std::exception& E) {
    SetInOutRes(CodeOf(E));
    if (RaiseException) throw Exception(u"Could not create folder " + Path);
    return false;
  }
}

tRenameResult tQVFTPFolderTraverse::RenameFolder(const UnicodeString& OldName,
                                                 const UnicodeString& NewName) {
  const std::string From = ServerPath(OldName);
  // A bare new name stays in the old folder.
  const std::string To = NewName.find(u'/') == UnicodeString::npos
                             ? RemoteJoin(RemoteParentOf(From), Native(NewName))
                             : ServerPath(NewName);
  try {
    TQVFTPListItems Keep;
    if (!Stat(From, Keep)) return rrOtherError;
    if (From == To) return rrOK;
    if (Stat(To, Keep)) return rrDestExists;
    Adapter().FTPRename(From, To, nullptr, nullptr);
    return rrOK;
  } catch (const std::exception& E) {
    SetInOutRes(CodeOf(E));
    SetErrorMsg(ExceptionMessage(E));
    return rrOtherError;
  }
}

tRenameResult tQVFTPFolderTraverse::RenameFile(const UnicodeString& OldName,
                                               const UnicodeString& NewName) {
  return RenameFolder(OldName, NewName);
}

bool tQVFTPFolderTraverse::DeleteFile(const UnicodeString& urlpath,
                                      bool& ReallyExistedAndHasBeenDeleted) {
  ReallyExistedAndHasBeenDeleted = false;
  try {
    Adapter().FTPDelete(ServerPath(urlpath));
    ReallyExistedAndHasBeenDeleted = true;
    SetInOutRes(0);
    return true;
  } catch (const std::exception& E) {
    SetInOutRes(CodeOf(E));
    return false;
  }
}

int64_t tQVFTPFolderTraverse::DeleteFolder(const UnicodeString& urlpath) {
  int64_t R = 0;
  try {
    Adapter().FTPRemoveDir(ServerPath(urlpath));
  } catch (const std::exception& E) {
    R = CodeOf(E);
    // A folder that is not empty is refused by the server, not missing.
    if (R == 5) R = 145;
  }
  SetInOutRes(R);
  return R;
}

bool tQVFTPFolderTraverse::SetTimestampFromUTC(const UnicodeString& filename, TFileTime timestamp,
                                               TFileTime creationtimestamp) {
  try {
    const std::string P = ServerPath(filename);
    TQVFTPListItems Keep;
    if (Adapter().FTPCanSetTimestamp() < cstProbably || !Stat(P, Keep)) return false;
    return Adapter().FTPSetTimestamp(P, timestamp, creationtimestamp);
  } catch (const std::exception& E) {
    SetInOutRes(CodeOf(E));
    return false;
  }
}

TMD5 tQVFTPFolderTraverse::GetMD5(const UnicodeString& Path) {
  throw ESideError(TSideErrorKind::GiveUp, u"This side gives no checksums: " + Path, 50);
}

bool tQVFTPFolderTraverse::GetLastUploadedEffectiveFileTimeAndSize(TFileTime& theStamp,
                                                                   int64_t& theSize) {
  if (!FLastPutKnown) return false;
  theStamp = FLastPutTime;
  theSize = FLastPutSize;
  return true;
}
