// Every protocol's record, registered as the program registers them at its
// start: test programs read and write the settings texts of every protocol
// without building its side.
#pragma once

#include "../protocols/azure/AzureProtocol.h"
#include "../protocols/external/ExternalProtocol.h"
#include "../protocols/ftp/FtpProtocol.h"
#include "../protocols/glacier/GlacierProtocol.h"
#include "../protocols/googledocs/GoogleDocsProtocol.h"
#include "../protocols/httpfolder/HttpFolderProtocol.h"
#include "../protocols/rsync/RsyncProtocol.h"
#include "../protocols/s3/S3Protocol.h"
#include "../protocols/ssh/SshProtocol.h"
#include "../protocols/webdav/WebDavProtocol.h"

inline void RegisterEveryProtocolForTests() {
  RegisterFtpProtocols();
  RegisterSshProtocols();
  RegisterWebDavProtocols();
  RegisterS3Protocol();
  RegisterHttpFolderProtocol();
  RegisterGoogleDocsProtocol();
  RegisterAzureProtocol();
  RegisterRsyncProtocols();
  RegisterGlacierProtocol();
  RegisterExternalProtocol();
}
