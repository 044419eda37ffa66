// The FTP and FTPS adapter of protocol number 1, over the project's own FTP
// engine like the default adapter, whose engine work it shares (connection,
// name checks, telling a missing path from a refused one). What is its own:
// the SITE UTIME probe, the client identification, time-outs in whole
// seconds, listing with the command the listing driver chooses, the
// emptiness test before RMD, the choice of the time-stamp and checksum
// commands, and its error texts ("FTPDelete: ..."). Its failures are
// ESideError of their kind, or EQVFTPReadTimeout and EQVFTPIncomplete.
//
// The engine is made in the thread that uses it: it needs no message loop,
// so nothing is handed to the main thread.
#pragma once

#include <atomic>
#include <string>

#include "DozeRAR_CIS.h"

class TdmDozeRAR_ICS : public TdmDozeRAR_CIS {
public:
  TdmDozeRAR_ICS();

  // ---- state of the running request ----
  // A request of the engine runs: only then has FTPAbort something to stop.
  std::atomic<bool> WithinICS{false};
  // Progress of the running transfer is passed on.
  bool ReportWork = false;
  // The next progress report first tells where the transfer started.
  bool ReportInitialTransferPosition = false;

  // "FTPCLNTID" of section "Main", else product name and version: read
  // once per process, sent with CLNT.
  static std::string ClientIdentification();
  // Whether FEAT offered Feature ("MFMT", "MD5", "MDTM YYYYMMDDHHMMSS", ...)
  // on this connection.
  bool Offered(const std::string& Feature) const;

  void GetOneListing(const AnsiString& ASpecifier, bool ADetails, bool Incremental,
                     const AnsiString& thesubfolder, const UnicodeString& FTPCommand) override;
  void FTPChangeDir(const AnsiString& AFolder) override;
  QV_REMOTE_CONNECTION_OPERATIONS;
  AnsiString FTPRetrieveCurrentDir() override;
  QV_REMOTE_FILE_OPERATIONS;
  int64_t FTPGetFileSize(const AnsiString& ASourceFile) override;
  QV_REMOTE_GET_OPERATIONS;
  QV_REMOTE_PUT_OPERATIONS;
  void FTPAbort() override;
  // QUIT, then the base's reconnect.
  void FTPRecover() override;
  int32_t FTPRecvBufferSize() override { return 262144; }
  // Whole seconds, at least one.
  void SetFTPTimeout(int32_t timeout) override;
  TCanSetTimestamp FTPCanSetTimestamp() override;
  bool FTPCanResume() override { return true; }
  bool FTPReportsSeconds() override { return LastFTPCommand == "MLSD"; }
  bool FTPShouldDeleteIncompleteUploads() override { return true; }
  bool CanGetMD5() override;
  TMD5 GetMD5(const AnsiString& Path) override;

protected:
  // 1 an FTP proxy (user@site), 2 to 5 SOCKS 4, 4A, 5 and an HTTP tunnel.
  void SetProxy(const TFTPSettings& Settings) override;
  void ProbeSiteUtime() override;
  // The plain connection names product and version; a TLS one what
  // ClientIdentification gives.
  std::string ClientIdentity() override;
  // The listing command is the listing driver's, never replaced by MLSD.
  bool ListsByMlsd() override { return false; }
  void ListingReceived(const std::string& Text) override;
  [[noreturn]] void ListingFailed(const std::string& Folder, const std::exception& E) override;

private:
  // The connection; "Nicht verbunden" (worth another attempt) while the
  // adapter is not connected.
  TFtpClient& Connection();
  // Runs Step on the connection for Path with WithinICS set; a failure is
  // raised through RaiseICSError with Context.
  void Request(const char* Context, const std::string& Path, bool Folder,
               const std::function<void(TFtpClient&)>& Step);
  // A failed request: "Context: text" of the kind the failure is of;
  // EQVFTPReadTimeout for a time-out ("426 ", "#10060" or the engine's).
  [[noreturn]] void RaiseICSError(const UnicodeString& Context, const std::string& Path,
                                  const std::exception& E, bool Folder);
  // The same with the whole message given (Text stands for the failure's
  // own words).
  [[noreturn]] void RaiseWith(const UnicodeString& Msg, const std::string& Text,
                              const std::string& Path, const std::exception& E, bool Folder);
  // One transfer with the flags and the progress of a running request.
  void Transfer(const char* Context, const std::string& Path, bool Folder,
                const std::function<void(TFtpClient&, const TFtpProgress&)>& Step);
  void Progress(uint64_t StartOffset, uint64_t Done);
  void Download(const char* Context, const AnsiString& ASourceFile, TStream* ADest, bool AResume);
  void Upload(const char* Context, TStream* ASource, const AnsiString& ADestFile, int64_t AAppend);
  bool FChosen = false;
};
