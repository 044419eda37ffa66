#include "ProgramSides.h"

#include <initializer_list>
#include <mutex>

#include "DozeRARTraverser.h"
#include "Certificates.h"
#include "DozeRAR_AzureDM.h"
#include "DozeRAR_CIS.h"
#include "DozeRAR_AmazonGlacier.h"
#include "DozeRAR_CISWebDAV.h"
#include "DozeRAR_AmazonDM.h"
#include "DozeRAR_SSHDM.h"
#include "DozeRAR_CIShttp.h"
#include "DozeRAR_SecureBlackBox.h"
#include "QVUtilsPaths.h"
#include "SideRegistry.h"
#include "SyncExternalTool.h"
#include "SyncAppBase.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfilePrepClass.h"
#include "UserIO.h"

namespace {

// The FTP and SFTP sides as a profile's run connects them: the log-in from the side's
// URL, the rest from the side's FTP settings and the program's settings.
// The traverser keeps the URL without its log-in, so no path it shows or
// logs can carry the password.
class TFtpProfileSide final : public tQVFTPFolderTraverse, public TInternetTraverserMark {
public:
  TFtpProfileSide(TFTPSettings& Settings, tSyncProfilePrep* Profile, bool isRightSide)
      : tQVFTPFolderTraverse(Settings, Profile, isRightSide) {
    // The record of the work files put on servers lives beside the cache
    // databases.
    WorkRecordFolder = UTF8Encode(tSyncProfilePrep::StorageDBFolder());
    // The vault and inventory questions of attended runs.
    RunHooks.AskYesNo = [](const UnicodeString& Question, bool Default, int32_t TimeOut) {
      return GlobalGetDecision(Question, u"Bitte bestätigen", Default, false, TimeOut);
    };
    if (!Profile) return;
    // A vault's archive cache is a database of the run; a new one keeps its
    // names as bytes, whatever the profile's case mode.
    RunHooks.OpenStorageDB = [Profile](const UnicodeString& Name) {
      UnicodeString N = Name;
      return Profile->OpenStorageDB(N, UnicodeString(), true, true);
    };
    RunHooks.StorageDBExists = [Profile](const UnicodeString& Name) {
      return Profile->StorageDBExists(Name);
    };
    RunHooks.EnquireAborting = [Profile] { return Profile->DoEnquireAborting(true, true); };
    RunHooks.RunningUnattended = Profile->RunningUnattended;
    RunHooks.SetNotStartedMsg = [Profile](const UnicodeString& M) { Profile->NotStartedMsg = M; };
    RunHooks.ClearKnownFolders = [Profile] {
      if (Profile->KnownFolders) Profile->KnownFolders->Clear();
    };
    RunHooks.SSHOptions = Profile->SSHOpt;
    RunHooks.PreparatoryStep = [Profile](const UnicodeString& Text) {
      Profile->NotifyPreparatoryStep(1, Profile->TotalSteps, 0, Text, false, false, true);
    };
    RunHooks.RunAbortFlag = Profile->GetAbortFlagPointer();
    RunHooks.HtmlPages = TRemoteRunHooks::THtmlPages{
        Profile->HTMLHEAD, Profile->HTMLDownloadIndexPages, Profile->HTMLParseLimit,
        Profile->HTMLPreciseData, Profile->HTMLPreferLocalCopy};
    RunHooks.LocalCopyProperties = [Profile, this](const UnicodeString& URL, TDateTime& Time,
                                                   int64_t& Size, UnicodeString& ContentType) {
      return Profile->RetrieveOtherSidesFileProperties(URL, Time, Size, ContentType, this);
    };
    RunHooks.ReadLocalCopy = [Profile, this](const UnicodeString& URL, TStream& Into) {
      return Profile->LoadOtherSidesFile(URL, &Into, this);
    };
    RunHooks.KeepLocalCopy = [Profile, this](const UnicodeString& URL, TStream& From,
                                             TDateTime Time) {
      return Profile->SaveFileToOtherSide(URL, &From, this, Time);
    };
    RunHooks.LateAddEntry = [Profile, this](const UnicodeString& URL, TDateTime Time, int64_t Size,
                                            bool IsPage, bool IsFolder) {
      Profile->LateAddEntry(URL, Time, Size, IsPage, IsFolder, this, false);
    };
  }

  bool LastConnectFailureIsFinal() override {
    return tQVFTPFolderTraverse::LastConnectFailureIsFinal();
  }
  TSideErrorKind LastConnectFailureKind() override {
    return tQVFTPFolderTraverse::LastConnectFailureKind();
  }
  bool Connect(const TInternetTraverserRequest& R) override {
    UnicodeString Scheme, Host, Path, User, Password;
    ParseUrlParts(R.URL, true, true, Scheme, Host, Path, User, Password);
    while (Path.size() > 1 && Path.back() == u'/')
      Path.pop_back();
    BasePath = Scheme + Host + (Path == u"/" ? UnicodeString() : Path);
    if (User.empty()) User = u"anonymous";
    SetLogin(UTF8Encode(User), UTF8Encode(Password));
    TFTPSettings Own = FTPSettings;
    TFTPSettings& Settings = R.FTPSettings ? *R.FTPSettings : Own;
    return tQVFTPFolderTraverse::Connect(
        BasePath, R.Unattended, Settings, R.NewUserName, R.NewPassword, R.LocalFileExclusiveAccess,
        R.CanTryAgain, R.Subfolders, R.ReturnPasswordAlways, R.NoSubsMeansNoChDirAllowed,
        R.CanAskForPassword, R.isMainJobThread, R.CanDetectTimezone, R.CommonSelectionSubpath);
  }
  UnicodeString GetLastFTPError() override { return tQVFTPFolderTraverse::GetLastFTPError(); }
};

} // namespace

void RegisterProgramSides() {
  static std::once_flag Once;
  std::call_once(Once, [] {
    RegisterFtpSide();
    TSideRegistration R = *FindSide(skFTP);
    R.Make = [](TFTPSettings& Settings, tSyncProfilePrep* Profile,
                bool isRightSide) -> tQVFolderTraverse* {
      return new TFtpProfileSide(Settings, Profile, isRightSide);
    };
    const auto Make = R.Make;
    RegisterSide(std::move(R));
    // Every other remote kind: its adapter's own registration, then the
    // program's side around the remote traverser.
    auto Register = [&Make](void (*RegisterKind)(), std::initializer_list<TSideKind> Kinds) {
      RegisterKind();
      for (const TSideKind Kind : Kinds) {
        TSideRegistration Side = *FindSide(Kind);
        Side.Make = Make;
        RegisterSide(std::move(Side));
      }
    };
    Register(RegisterSftpSide, {skSFTP});
    // The SSH shell sides: file contents by SCP (11) or through the shell (12).
    Register(RegisterSshShellSides, {skSCP, skSSH});
    // Web folders (7), read from their index pages.
    Register(RegisterHttpFolderSide, {skHTTP});
    // The WebDAV sides (protocols 4, 5 and 10).
    Register(RegisterWebDavSide, {skWebDAV});
    // The Azure blob side (protocol 9): a container of a storage account.
    Register(RegisterAzureSide, {skAzure});
    // S3 buckets (protocol 6).
    Register(RegisterS3Side, {skS3});
    // The vault sides (15).
    Register(RegisterGlacierSide, {skGlacier});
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
