// The default FTP and FTPS adapter, over the project's own FTP engine.
// Paths are absolute on the server, as bytes. Failures raise ESideError of
// their kind.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "DozeRAR_BaseDM.h"
#include "FtpClient.h"
#include "FtpListing.h"
#include "SideErrors.h"

// The program's client-certificate list for FTPS: the certificate file and
// the key file (empty: the key is in the certificate's file) of a name;
// false for a name not in it.
using TFtpCertificateLookup =
    std::function<bool(const UnicodeString& Name, UnicodeString& CertFile, UnicodeString& KeyFile)>;
void UseFtpCertificateLookup(TFtpCertificateLookup Lookup);

class TdmDozeRAR_CIS : public TdmDozeRAR_Base {
public:
  // A reset control connection is reported at once; the traverser tries
  // again within FTPRetries.
  bool FTPLeavesRetriesToTraverser() override { return true; }
  TdmDozeRAR_CIS();
  ~TdmDozeRAR_CIS() override;

  // ---- connection state ----
  // A time-stamp command failed on this connection.
  bool SettingTimestampFailed = false;
  bool FTPTimestampRefusedLately() override { return SettingTimestampFailed; }
  bool TryingSITE = false;
  bool SITESupported = false;
  // Times are set with SITE UTIME on this connection.
  bool UsesSiteUtime = false;
  // Local sources of uploads are opened denying writes.
  bool ExclusiveAccess = false;
  // The listing command of the last GetOneListing as sent ("MLSD", "LIST
  // -alR", ...).
  std::string LastFTPCommand;
  // "product v version", sent with CLNT.
  static std::string ClientName();

  // The side's client certificate from the program's list into the
  // engine's settings; raises for one that is not there.
  void UseClientCertificate(const TFTPSettings& Settings);
  // The engine's settings beyond what FTPSetParameters gives (certificate
  // authority, time-outs); kept across connections.
  TFtpSettings& EngineSettings() { return FSettings; }

  void GetOneListing(const AnsiString& ASpecifier, bool ADetails, bool Incremental,
                     const AnsiString& thesubfolder, const UnicodeString& FTPCommand) override;
  TQVFTPListItems* FTPDirectoryListing() override { return DirectoryListing.get(); }
  QV_REMOTE_LISTING_OPERATIONS;
  QV_REMOTE_CONNECTION_OPERATIONS;
  QV_REMOTE_CONNECTION_STATE_OPERATIONS;
  // Asks the server (PWD): the answer proves the connection works.
  AnsiString FTPRetrieveCurrentDir() override;
  QV_REMOTE_FILE_OPERATIONS;
  int64_t FTPGetSizeAndTimestampAndDirAttr(const AnsiString& ASourceFile, TDateTime& Timestamp,
                                           bool& IsDirectory) override;
  bool FTPCanGetSizeAndTimestampAndDirAttr() override { return true; }
  TDateTime FTPTimestampOfFile(const AnsiString& Path) override;
  bool FTPExactTimeOfFile(const AnsiString& Path, TDateTime& Time) override;
  bool FTPTimeListedByLIST(const AnsiString& Path, TDateTime& Time) override;
  // A file by MLST on the control connection: no data connection and no
  // listing of its folder (MLSD lists the same facts). Anything else (a
  // refusal, a folder, a name a server may read otherwise) is left to the
  // listing.
  int32_t FTPStatOneEntry(const AnsiString& Path, TQVFTPListItem& Into) override;
  // SIZE of the name, where the server has it, for the same names.
  int64_t FTPSizeOfWrittenFile(const AnsiString& Path) override;
  // ---- sizes, times and capability answers ----
  int64_t FTPGetFileSize(const AnsiString& ASourceFile) override;
  bool FTPCanGetSize() override { return true; }
  int64_t FTPGetSizeAndTimestamp(const AnsiString& ASourceFile, TDateTime& Timestamp) override;
  bool FTPCanGetSizeAndTimestamp() override;
  bool CanAdjustFolderTimes() override { return FTPCanSetTimestamp() == cstDefinitelySo; }
  bool SwitchPassiveMode() override;
  bool CanGetMD5() override;
  // A change of folder fails for a folder that is not there.
  bool ChDirVerifiesFolderExistence() override { return true; }
  // A listing's name argument cannot hold blanks: "?" stands for them.
  bool FTPNeedQuestionmarksForSpaces() override { return true; }
  QV_REMOTE_GET_OPERATIONS;
  QV_REMOTE_STREAM_PUT_OPERATIONS;
  void FTPAbort() override { FStop = true; }
  int32_t FTPRecvBufferSize() override { return int32_t(FSettings.BufferSize); }
  void SetFTPTimeout(int32_t timeout) override { FSettings.TimeoutMs = timeout; }
  std::set<char> GetDisallowedChars() override;
  TCanSetTimestamp FTPCanSetTimestamp() override;
  int32_t FTPCanRename() override { return FTPSettings.FTPCanRenameFolders ? 15 : 3; }
  bool FTPReportsSeconds() override;
  bool FTPSetTimestamp(const AnsiString& aFileName, TFileTime timestamp,
                       TFileTime creationtimestamp) override;
  bool FTPCanResume() override { return true; }
  bool FTPServesReplacementProtocol(const UnicodeString& Protocol) override {
    return Protocol == u"FTP";
  }
  // Blocks go at their offsets (REST + STOR); a file is never cut shorter.
  bool FTPCanWriteAtOffsets() override { return true; }
  void FTPPutSlices(TStream* ASource, const AnsiString& AFile, TQVSliceUpdate& Slices) override;
  bool FTPCanReadRanges() override { return true; }
  int64_t FTPGetRange(const AnsiString& AFile, int64_t Offset, int64_t Length,
                      TStream* ADest) override;
  TMD5 GetMD5(const AnsiString& Path) override;
  void CheckName(const AnsiString& Path) override;
  void AdjustCapabilities(TSideCapabilities& C) override;

protected:
  // Reads FEAT once per connection: how times are set, UTF-8 names.
  void EnquireFEAT();
  // Whether times are set with SITE UTIME here (into UsesSiteUtime).
  virtual void ProbeSiteUtime();
  // What CLNT sends.
  virtual std::string ClientIdentity() { return ClientName(); }
  bool Mlsd();
  // False when the server trims the blanks that end a command's argument.
  bool TrailingBlanks();
  // The kind of a refusal of Path: a 550 names a missing path or a refused
  // one, told apart by what its parent lists.
  [[noreturn]] void Fail(const std::string& Path, const std::exception& E, bool Folder);
  TSideErrorKind KindOfMissing(const std::string& Path, int Depth);
  TFtpClient& Client();
  // Connects and logs in; every connection of the adapter is made here.
  virtual void Open();
  // The proxy of the settings' ProxyType as this adapter numbers the kinds:
  // 1 to 5 the FTP proxies user@site, SITE, OPEN, USER/PASS with the proxy's
  // account, transparent. A type it has no kind for is refused, never
  // bypassed.
  virtual void SetProxy(const TFTPSettings& Settings);
  // The FTP proxy of the settings (port 21 when 0 or less).
  static TFtpProxy FtpProxyOf(const TFTPSettings& Settings, TFtpProxyLogin Login);
  // A tunnel of the settings, through which the server is reached.
  static TNetProxy TunnelOf(const TFTPSettings& Settings, TNetProxy::TKind Kind);
  // Refuses the settings' ProxyType, What naming it where it has a name.
  [[noreturn]] static void RefuseProxyType(const TFTPSettings& Settings,
                                           const UnicodeString& What = u"");
  // Step on the connection for Path, its failures raised by kind.
  void Run(const std::string& Path, bool Folder, const std::function<void(TFtpClient&)>& Step);
  // The current folder's listing into DirectoryListing, names prefixed by
  // Prefix; appended when Incremental.
  void ListInto(const std::string& Command, bool Incremental, const std::string& Prefix);
  // A plain listing goes by MLSD where the server has it.
  virtual bool ListsByMlsd() { return Mlsd(); }
  // The bytes of a listing as received, before they are parsed.
  virtual void ListingReceived(const std::string&) {}
  [[noreturn]] virtual void ListingFailed(const std::string& Folder, const std::exception& E) {
    Fail(Folder, E, true);
  }
  // A listing of a folder that holds nothing but "." and "..".
  static bool ListsEmpty(const std::string& Listing, bool UsedMlsd);
  // A listing with "-a" showed "." on this connection: one that shows
  // nothing at all did not read its folder.
  bool FListsDots = false;
  // An empty "-a" listing of the current folder is checked: some servers
  // answer a folder they cannot read with success and no lines.
  void ConfirmEmptyListing(const std::string& Folder);
  // The adapter's progress and abort question during a transfer.
  bool Continue(int64_t Done, int64_t From);
  TFtpSettings FSettings;
  std::unique_ptr<TFtpClient> FClient;
  std::atomic<bool> FStop{false};
};

// Registers the FTP adapter (protocol number 0, which also serves every
// number no other adapter claims) and the FTP side in the side registry.
void RegisterFtpSide();
