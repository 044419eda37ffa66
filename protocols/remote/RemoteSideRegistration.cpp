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

TSideRegistration PrefixFolderSideRegistration(TSideKind Kind, bool Hashes,
                                               TCanSetTimestamp SetFileTimes) {
  TSideRegistration R = RemoteSideRegistration(Kind);
  R.Capabilities.Rename = TRenameAbilities::FilesOnly();
  R.Capabilities.Hashes = Hashes;
  R.Capabilities.Resume = false;
  R.Capabilities.SetFileTimes = SetFileTimes;
  // Listings and HTTP dates carry whole seconds.
  R.Capabilities.TimePrecision = 10000000;
  R.Capabilities.PrefixFolders = true;
  R.Capabilities.DeleteFolders = false;
  return R;
}
