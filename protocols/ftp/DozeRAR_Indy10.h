// The FTP and FTPS adapter of protocol number 2, over the project's own FTP
// engine. It shares the default adapter's classification of failures, its
// listings and its emptiness test before RMD; its own are the connect
// attempts (IPv6, then IPv4, after a failed first one), the AUTH command
// variants, the replacement DELE and RMD commands, progress thresholds,
// resuming downloads and appending uploads, recovery and MD5 queries.
//
// Its components are made in the calling thread: this engine has no window
// messages that would tie them to the main thread.
#pragma once

#include <cstdint>
#include <string>

#include "DozeRAR_CIS.h"
#include "SSLServerTrust.h"

class TdmDozeRAR_Indy10 : public TdmDozeRAR_CIS {
public:
  TdmDozeRAR_Indy10();

  // The trust decision refused the server's certificate during this connect.
  bool ServerCertificateDenied = false;
  // The start of the running transfer is still to be reported.
  bool WorkBeginPending = false;
  // FTPAbort was called: no progress is reported until the next connect,
  // disconnect, change of folder or listing.
  bool InAbort = false;
  // Status texts are forwarded from the start of a connect to the end of the
  // next listing.
  bool ShowExtendedStatus = false;
  std::string CertPassword;
  // Work count of the last forwarded progress, and the announced size.
  int64_t LastWorkPos = 0;
  int64_t CurrentMax = 0;
  // Names on this connection are UTF-8 (else the code page).
  bool TheEncodingIsUtf8 = false;
  TSSLTrustState Trust;

  // The AUTH command of an SSLAuthCmd value.
  static std::string AuthCommandOf(int32_t SSLAuthCmd);

  void GetOneListing(const AnsiString& ASpecifier, bool ADetails, bool Incremental,
                     const AnsiString& thesubfolder, const UnicodeString& FTPCommand) override;
  void FTPChangeDir(const AnsiString& AFolder) override;
  QV_REMOTE_CONNECTION_OPERATIONS;
  QV_REMOTE_CONNECTION_STATE_OPERATIONS;
  void FTPDelete(const AnsiString& AFileName) override;
  void FTPRemoveDir(const AnsiString& AFolderName) override;
  QV_REMOTE_GET_OPERATIONS;
  void FTPPut(TStream* ASource, const TFileTime* timestamp, const TFileTime* creationtimestamp,
              const AnsiString& ADestFile, const AnsiString& AnActualExistingDestFile,
              int64_t SouceSize, int64_t AAppend, TDateTime* UploadedTimestamp) override;
  using TdmDozeRAR_CIS::FTPPut;
  void FTPAbort() override;
  void FTPRecover() override;
  void SetFTPTimeout(int32_t timeout) override;
  bool FTPCanResume() override;
  bool CanGetMD5() override;
  TMD5 GetMD5(const AnsiString& Path) override;

  // Progress of a transfer as the client reports it: Read for downloads,
  // Announced the expected byte count, StartOffset where the transfer began.
  void WorkBegin(bool Read, int64_t Announced, int64_t StartOffset);
  void Work(bool Read, int64_t StartOffset, int64_t Count);

protected:
  void Open() override;
  // 1 to 5 as the default adapter, 6 user@site with the proxy's user id;
  // 7 to 9 (Novell BorderManager, HTTP proxies with FTP, a custom script)
  // are refused by name.
  void SetProxy(const TFTPSettings& Settings) override;

private:
  // One transfer on the client, its failures raised by kind; a stop raises
  // EQVFTPCanceled.
  void Transfer(const std::string& Path, bool Folder, const std::function<void(TFtpClient&)>& Step);
  int32_t FReadTimeoutMs = 60000;
  // The address family of the attempt that connected last: 4, 6 or 0 (any).
  int FLastFamily = 0;
};
