#include "ProgramProtocols.h"

#include "../../protocols/external/ExternalProtocol.h"
#include "../../protocols/googledocs/GoogleDocsProtocol.h"
#include "../../protocols/rsync/RsyncProtocol.h"

void RegisterProgramProtocols() {
  RegisterGoogleDocsProtocol();
  RegisterRsyncProtocols();
  RegisterExternalProtocol();
}
