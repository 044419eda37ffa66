// Existence, size and time queries.
#include "DozeRARTraverser.h"

#include <algorithm>

#include "QVAnsiStringUtils.h"
#include "QVExceptionReport.h"
#include "RemotePaths.h"
#include "RemoteTraverserParts.h"

using namespace remote_parts;

// ---- queries ----

bool tQVFTPFolderTraverse::DirectoryExists(const UnicodeString& Path, bool) {
  const std::string P = ServerPath(Path);
  try {
    if (P == "/") return SetInOutRes(0), true;
    TQVFTPListItems Keep;
    const TQVFTPListItem* S = Stat(P, Keep);
    SetInOutRes(S ? 0 : 3);
    return S && IsFolder(*S);
  } catch (const std::exception& E) {
    SetInOutRes(CodeOf(E));
    return false;
  }
}

bool tQVFTPFolderTraverse::FileExists(const UnicodeString& Path,
                                      bool NeedToKnowIfIsDirectoryViaLastFileAttributes, int32_t) {
  SetLastFileAttributes(0);
  try {
    TQVFTPListItems Keep;
    const TQVFTPListItem* S = Stat(ServerPath(Path), Keep);
    SetInOutRes(S ? 0 : 2);
    if (S && IsFolder(*S) && NeedToKnowIfIsDirectoryViaLastFileAttributes)
      SetLastFileAttributes(FILE_ATTRIBUTE_DIRECTORY);
    return S != nullptr;
  } catch (const std::exception& E) {
    SetInOutRes(CodeOf(E));
    return false;
  }
}

int64_t tQVFTPFolderTraverse::FileSize(const UnicodeString& Path, bool NeedFileTime, int32_t) {
  SetLastFileTime(0);
  try {
    const std::string P = ServerPath(Path);
    TQVFTPListItems Keep;
    const TQVFTPListItem* S = Stat(P, Keep);
    if (!S || IsFolder(*S)) {
      SetInOutRes(2);
      return -1;
    }
    TFileTime T = TimeOf(*S);
    // The listing's time may lack the seconds; the single-entry query has them.
    if (NeedFileTime && !Adapter().FTPReportsSeconds() &&
        Adapter().FTPCanGetSizeAndTimestampAndDirAttr()) {
      TDateTime D = 0;
      bool Dir = false;
      try {
        Adapter().FTPGetSizeAndTimestampAndDirAttr(P, D, Dir);
        if (D != 0) T = RemoteDateTimeToFileTime(D);
      } catch (const ESideError&) {
      }
    }
    SetLastFileTime(T);
    LastFileSize = S->Size();
    SetInOutRes(0);
    return S->Size();
  } catch (const std::exception& E) {
    SetInOutRes(CodeOf(E));
    return -1;
  }
}
