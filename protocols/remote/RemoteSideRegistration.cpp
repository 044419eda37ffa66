#include "RemoteSideRegistration.h"

#include "DozeRARTraverser.h"

TSideRegistration RemoteSideRegistration(TSideKind Kind) {
  TSideRegistration R;
  R.Kind = Kind;
  R.Make = [](TFTPSettings& Settings, const TRemoteRunHooks& Hooks,
              bool isRightSide) -> tQVFolderTraverse* {
    return new tQVFTPFolderTraverse(Settings, Hooks, isRightSide);
  };
  R.Capabilities = KindCapabilities(Kind);
  return R;
}
