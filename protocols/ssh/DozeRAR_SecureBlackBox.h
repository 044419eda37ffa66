// The SFTP adapter (protocol 3) over the project's SSH session and SFTP
// client. SFTP has no current folder on the server: the adapter keeps it
// and sends full paths, names as the bytes the traverser hands over.
// Failures raise ESideError of their kind: a refused path is never taken
// for a missing one.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "DozeRAR_SSHBase.h"
#include "SftpClient.h"
#include "SideErrors.h"
#include "SshAlgorithms.h"
#include "SshSession.h"

// Authentication kinds of the settings' SSHAuth.
enum : int32_t {
  SshAuthPublicKey = 2,
  SshAuthPassword = 4,
  SshAuthKeyboard = 16,
};

// A server path or text in a message.
inline UnicodeString SftpShown(const std::string& S) {
  return FromNative(S);
}

class TdmDozeRAR_SecureBlackBox : public TdmDozeRAR_SSHBase {
public:
  TdmDozeRAR_SecureBlackBox();
  ~TdmDozeRAR_SecureBlackBox() override;

  // ---- connection and log-in ----
  std::string Host, Username, Password;
  uint16_t Port = 22;
  // Lowered by a stop from another thread.
  std::atomic<int32_t> SocketTimeoutMs{60000};
  // The log-in kinds of the next attempt (SSHAuth bits).
  int32_t AuthTypes = 0;
  // The private key offered for public-key log-ins, and its passphrase.
  std::string KeyFile, KeyPassphrase;
  bool isFirstConnectionInJob = false;
  // The server cannot change times or sizes ("WeOnlyDo 2.1.3").
  bool CannotSetAttributes = false;
  TSshOptions SessionOptions;
  // The profile's SFTP options: the client's, the bytes handed to it at
  // once, and whether the transfer sizes and the ciphers may be adjusted
  // (a cipher that fails on the way is then dropped for the next).
  TSftpOptions SftpOptions;
  int32_t UploadBlockSize = AutoSftpUploadBlock;
  bool AutoTransferBlock = true, AdjustCiphers = true;
  std::unique_ptr<TSshSession> Session;
  std::unique_ptr<TSftpClient> SFTPClient;

  QV_REMOTE_CONNECTION_OPERATIONS;
  QV_REMOTE_CONNECTION_STATE_OPERATIONS;
  bool FTPOpenSpareConnections(int32_t Count) override;
  bool FTPHandOverConnection() override;
  bool FTPSpareConnectionOpening() override;
  void FTPAbort() override { Aborting = true; }
  void SetFTPTimeout(int32_t timeout) override { SocketTimeoutMs = timeout; }
  // The negotiated details, one line each.
  std::vector<std::string> SSHDetails() const;

  // ---- folders, listings and operations ----
  TQVFTPListItems* FTPDirectoryListing() override { return DirectoryListing.get(); }
  QV_REMOTE_LISTING_OPERATIONS;
  AnsiString FTPRetrieveCurrentDir() override;
  QV_REMOTE_FILE_OPERATIONS;
  // The protocol's plain rename where it never replaces (see
  // SftpPlainRenameNeverReplaces): a refusal is explained by a look at To.
  // On other servers nothing is sent.
  int32_t FTPRenameUnlessTaken(const AnsiString& From, const AnsiString& To) override;
  int64_t FTPGetFileSize(const AnsiString& ASourceFile) override;
  bool FTPCanGetSize() override { return true; }
  int64_t FTPGetSizeAndTimestamp(const AnsiString& ASourceFile, TDateTime& Timestamp) override;
  bool FTPCanGetSizeAndTimestamp() override { return true; }
  int64_t FTPGetSizeAndTimestampAndDirAttr(const AnsiString& ASourceFile, TDateTime& Timestamp,
                                           bool& IsDirectory) override;
  bool FTPCanGetSizeAndTimestampAndDirAttr() override { return true; }
  int32_t FTPStatOneEntry(const AnsiString& Path, TQVFTPListItem& Into) override;
  int32_t FTPRecvBufferSize() override { return 32768; }
  bool CanAdjustFolderTimes() override { return true; }
  TCanSetTimestamp FTPCanSetTimestamp() override {
    return CannotSetAttributes ? cstNotAtAll : cstDefinitelySo;
  }
  bool FTPCanResume() override { return true; }
  int32_t FTPCanRename() override { return 15; }
  TEncodingBehavior FTPHandlesEncoding() override { return ebHandlesEncoding; }
  bool FTPCanHaveLeadingSpaces() override { return true; }
  bool FTPReportsSeconds() override { return true; }
  bool DoVerifyUploadedFileSizes() override { return true; }
  bool FTPSetTimestamp(const AnsiString& aFileName, TFileTime timestamp,
                       TFileTime creationtimestamp) override;
  bool ChDirVerifiesFolderExistence() override { return true; }
  bool CanGetMD5() override { return false; }
  TMD5 GetMD5(const AnsiString&) override { return TMD5(); }

  // ---- transfers ----
  QV_REMOTE_GET_OPERATIONS;
  QV_REMOTE_PUT_OPERATIONS;
  // The time goes with the last writes, on the open file.
  bool FTPPutSetsTimestamp() override { return !CannotSetAttributes; }
  // Writes go to explicit offsets: kept slices cost nothing on the wire.
  bool FTPCanUpdateSlices(bool Shorten) override { return !Shorten || !CannotSetAttributes; }
  void FTPPutSlices(TStream* ASource, const AnsiString& AFile, TQVSliceUpdate& Slices) override;
  // Small new files go several at once on the connection: each file's
  // open, writes, time and close wait for no other file's answers.
  size_t FTPPutWindowSize() override { return CannotSetAttributes ? 0 : 16; }
  int64_t FTPPutWindowLargest() override;
  void FTPPutWindow(std::vector<TPutWindowFile>& Files) override;
  bool FTPCanReadRanges() override { return true; }
  int64_t FTPGetRange(const AnsiString& AFile, int64_t Offset, int64_t Length,
                      TStream* ADest) override;

  // The full path of a name: absolute names unchanged, others below the
  // current folder.
  std::string RemotePath(const std::string& Name) const;

protected:
  // One connect attempt: session, host key, log-in, SFTP subsystem.
  void Open(int32_t TimeoutMs);
  // The answer to a keyboard-interactive prompt: the password, and only to
  // a prompt that asks for it.
  bool AnswerPrompt(const TSshPrompt& Prompt, std::string& Answer);
  // Refuses a key file that others may read.
  void CheckKeyFile() const;
  // The client of a working connection; a lost one is made again.
  TSftpClient& Client();
  // Raises the failure of an operation on Path by its kind.
  [[noreturn]] void Fail(const std::string& Path, const std::exception& E, bool Folder);
  // Whether the server's file system holding the file Path has no room left.
  bool ServerDiskFull(const std::string& Path);
  // Raises the refusal of Path's name, when its last step is longer than
  // the server's file system holds; returns otherwise.
  void FailIfNameTooLong(const std::string& Path);
  // Step on the client for Path, its failures raised by kind.
  void Run(const std::string& Path, bool Folder, const std::function<void(TSftpClient&)>& Step);
  // A time as the wire holds it: whole seconds since 1970, rounded down.
  static uint32_t WireTime(TFileTime Time);
  // What the server answered for the file an upload wrote.
  void KeepPutAnswer(const TSftpAttributes& A, bool TimeSet);
  // The transfer's progress; false once the run is stopping.
  bool Continue(int64_t Done, int64_t From);
  // The refusal the host-key check raised inside the session's hook.
  std::exception_ptr FHostKeyRefusal;
  // The host key the check accepted for the connection in use.
  std::string FAcceptedHostKey;
  // A spare connection of the same settings opened by another adapter,
  // taken into Session and SFTPClient; false where none was there or it
  // failed (the caller connects itself).
  bool TakeSpare(const TSshOptions& O);
  // This adapter's id among the spares' owners, and the owner of the
  // spare its connection came from (0: it logged in itself).
  const uint64_t FAdapterId;
  uint64_t FSpareOwner = 0;
  // The log-in this adapter's next attempt uses.
  TSshCredentials Credentials();
};

// Whether the plain rename of the server that greeted with Banner refuses
// a name that is taken: OpenSSH's, which offers posix-rename to replace.
bool SftpPlainRenameNeverReplaces(const std::string& Banner, bool OffersPosixRename);

// Registers the SFTP adapter (protocol 3) and the SFTP side.
void RegisterSftpSide();
