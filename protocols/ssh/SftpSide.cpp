// The SFTP side: protocol 3 gets the SFTP adapter under the remote traverser.
#include "DozeRARTraverser.h"
#include "SshProtocol.h"
#include "DozeRAR_SecureBlackBox.h"
#include "RemoteSideRegistration.h"
#include "SideRegistry.h"

void RegisterSftpSide() {
  // What its profiles and settings texts hold of it.
  RegisterSshProtocols();
  RegisterAdapter(
      3, [](tQVFTPFolderTraverse&) -> TdmDozeRAR_Base* { return new TdmDozeRAR_SecureBlackBox; });
  TSideRegistration R = RemoteSideRegistration(skSFTP);
  R.Capabilities.Rename = TRenameAbilities::All();
  R.Capabilities.Hashes = false;
  R.Capabilities.Resume = false;
  R.Capabilities.SliceUpdates = true;
  R.Capabilities.SetFileTimes = cstDefinitelySo;
  // The protocol carries whole seconds.
  R.Capabilities.TimePrecision = 10000000;
  R.Capabilities.CopierSharesConnection = true;
  RegisterSide(std::move(R));
}
