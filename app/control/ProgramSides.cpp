#include "ProgramSides.h"

#include <mutex>

#include "Certificates.h"
#include "CloudCacheStore.h"
#include "DozeRAR_AzureDM.h"
#include "DozeRAR_CIS.h"
#include "DozeRAR_AmazonGlacier.h"
#include "DozeRAR_CISWebDAV.h"
#include "DozeRAR_AmazonDM.h"
#include "DozeRAR_RSync.h"
#include "DozeRAR_SSHDM.h"
#include "DozeRAR_CIShttp.h"
#include "DozeRAR_External.h"
#include "DozeRAR_SecureBlackBox.h"
#include "DropboxRegistration.h"
#include "BoxRegistration.h"
#include "B2Registration.h"
#include "AmazonRegistration.h"
#include "SwiftRegistration.h"
#include "GDriveRegistration.h"
#include "HttpEngine.h"
#include "MailboxRegistration.h"
#include "MediaFireRegistration.h"
#include "OneDriveRegistration.h"
#include "OrangeRegistration.h"
#include "QVUtilsPaths.h"
#include "RunCommand.h"
#include "SideRegistry.h"
#include "SugarSyncRegistration.h"
#include "SyncExternalTool.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncAppBase.h"

void RegisterProgramSides() {
  static std::once_flag Once;
  std::call_once(Once, [] {
    // Each kind's own registration: its maker makes the side the run
    // drives, given the hooks the run fills.
    RegisterFtpSide();
    // The cloud sides' cache databases.
    RegisterCloudCacheDatabase();
    RegisterSftpSide();
    // The SSH shell sides: file contents by SCP (11) or through the shell (12).
    RegisterSshShellSides();
    // Web folders (7), read from their index pages.
    RegisterHttpFolderSide();
    // The WebDAV sides (protocols 4, 5 and 10).
    RegisterWebDavSide();
    // The Azure blob side (protocol 9): a container of a storage account.
    RegisterAzureSide();
    // S3 buckets (protocol 6).
    RegisterS3Side();
    // The vault sides (15).
    RegisterGlacierSide();
    // External protocols (16): plug-in libraries and built-in services.
    RegisterExternalSide();
    // A mailbox as a storage side ("ExtProt=Email").
    RegisterMailboxDrive();
    // The built-in cloud drive classes of protocol 16.
    RegisterGoogleDriveDriver();
    // The Dropbox driver ("ExtProt=DropBoxV2").
    RegisterDropboxDriver();
    // The OneDrive API v1.0 and Graph driver classes.
    RegisterOneDriveDriver();
    // The Box driver class.
    RegisterBoxDriver();
    // The B2 driver class ("ExtProt=B2").
    RegisterB2Driver();
    // The SugarSync driver class.
    RegisterSugarSyncDriver();
    // The Amazon Cloud Drive driver class.
    RegisterAmazonDriver();
    // The Rackspace Cloud Files driver class.
    RegisterRackspaceDriver();
    // The hubiC driver class.
    RegisterHubicDriver();
    // The MediaFire driver class.
    RegisterMediaFireDriver();
    // The Orange cloud driver class ("ExtProt=orange.fr").
    RegisterOrangeDriver();
    // SFTP client keys are the program's client certificates: the
    // certificate file holds the private key, the key file the public one.
    auto ListedCertificate = [](const UnicodeString& Name, UnicodeString& Cert,
                                UnicodeString& Key) {
      const int32_t I = ClientCertificates.IndexOfName(Name);
      if (I < 1) return false;
      Cert = ClientCertificates.Certs[size_t(I - 1)];
      Key = ClientCertificates.Keys[size_t(I - 1)];
      return true;
    };
    UseSshCertificateLookup(ListedCertificate);
    // FTPS presents the certificate file, with its key in it or in the key
    // file.
    UseFtpCertificateLookup(ListedCertificate);
    // "HTTP GET " of a profile's command: one request, 10 seconds at most,
    // no proxy and no credentials; a status from 200 to 207 is success.
    SetHttpGetHandler([](const UnicodeString& Url) {
      try {
        THttpEngine E;
        E.Settings().TimeoutMs = 10000;
        THttpRequest R;
        R.Url = UTF8Encode(Url);
        R.Sink = [](const char*, size_t) { return true; };
        const long Status = E.Perform(R).Status;
        return Status >= 200 && Status <= 207;
      } catch (const std::exception&) {
        return false;
      }
    });
    // The rsync sides (13 over SSH, 14 to a daemon): listed by the built-in
    // rsync definitions of the external copying tool.
    RegisterRsyncSides();
    TRsyncHooks Rsync;
    Rsync.RsyncPath = [] { return UnicodeString(ProgramSettings.RsyncPath); };
    Rsync.KeyFor = RsyncKeyFor;
    Rsync.List = [](const TRsyncListRequest& R) {
      TRsyncParameters P;
      P.UseSSH = R.UseSSH;
      P.RsyncPath = ProgramSettings.RsyncPath;
      P.Port = R.Port;
      P.User = R.User;
      P.Host = R.Host;
      P.Password = R.Password;
      P.PrivateKeyFile = R.PrivateKeyFile;
      P.Share = R.Share;
      const char* Home = getenv("HOME");
      if (Home && *Home) P.KnownHostsFile = FromNative(std::string(Home) + "/.ssh/known_hosts");
      TExternalToolManager M(R.UseSSH ? "rsync_ssh_internal" : "rsync_direct_internal",
                             RsyncDefinition(P));
      TExternalToolFiles F;
      F.From = {R.Folder};
      F.Vars[0] = R.User;
      F.Vars[1] = R.Host;
      const TExternalToolListing L = M.List(F, R.Aborting, R.Log, R.OneEntry);
      TRsyncListReply Reply;
      Reply.Result = L.Result;
      Reply.FolderDoesNotExist = L.FolderDoesNotExist;
      Reply.FolderRefused = L.FolderRefused;
      Reply.Lines = L.Lines;
      Reply.MissedFolders = L.MissedFolders;
      return Reply;
    };
    UseRsyncHooks(std::move(Rsync));
    // rsync over SSH logs in with the key of the remote side's certificate.
    UseRsyncKeyLookup([](const UnicodeString& Name) {
      const int32_t I = ClientCertificates.IndexOfName(Name);
      if (I < 1) return UnicodeString();
      UnicodeString Cert = ClientCertificates.Certs[size_t(I - 1)];
      ExpandEnvVarsInPlace(Cert);
      return Cert;
    });
  });
}
