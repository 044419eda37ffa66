// Changing the remote folder.
#include "DozeRARTraverser.h"

#include "RemoteTraverserParts.h"

using namespace remote_parts;

// ---- navigation ----

int32_t tQVFTPFolderTraverse::ChDir(const UnicodeString& Path) {
  const std::string P = ServerPath(Path);
  int32_t R = 0;
  try {
    Adapter().FTPChangeDir(P);
    FCurrent = P;
  } catch (const ESideError& E) {
    R = int32_t(E.Code ? E.Code : 59);
    // A file is no folder to enter.
    if (E.Kind == TSideErrorKind::Refused) {
      try {
        TQVFTPListItems Keep;
        if (const TQVFTPListItem* S = Stat(P, Keep); S && !IsFolder(*S)) R = 267;
      } catch (const std::exception&) {
      }
    }
    SetErrorMsg(E.Message());
  }
  SetInOutRes(R);
  return R;
}
