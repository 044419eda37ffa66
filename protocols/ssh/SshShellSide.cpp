#include "DozeRARTraverser.h"
#include "SshProtocol.h"
#include "DozeRAR_SSHDM.h"
#include "RemoteSideRegistration.h"
#include "SideRegistry.h"

void RegisterSshShellSides() {
  // What its profiles and settings texts hold of it.
  RegisterSshProtocols();
  for (const bool UseSCP : {true, false}) {
    const int32_t Method = UseSCP ? 11 : 12;
    RegisterAdapter(Method, [UseSCP](tQVFTPFolderTraverse&) -> TdmDozeRAR_Base* {
      return new TdmDozeRAR_SSH(UseSCP);
    });
    TSideRegistration R = RemoteSideRegistration(UseSCP ? skSCP : skSSH);
    R.Capabilities.Rename = TRenameAbilities::All();
    R.Capabilities.Hashes = false;
    R.Capabilities.Resume = false;
    R.Capabilities.SetFileTimes = cstDefinitelySo;
    // SCP time records and touch -t carry whole seconds.
    R.Capabilities.TimePrecision = 10000000;
    R.Capabilities.CopierSharesConnection = true;
    RegisterSide(std::move(R));
  }
}
