// The adapter for servers that offer an SSH log-in with a POSIX shell but
// no SFTP: one interactive shell over one connection, every operation a
// shell command whose output is read up to the prompt marker. File contents
// travel by SCP (protocol 11) or as base64 text through the shell (12).
// Paths reach the shell quoted as one word; a name holding a control
// character is refused before anything is sent. Failures raise ESideError
// of their kind: a refused path is never taken for a missing one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "DozeRAR_SSHBase.h"
#include "SideErrors.h"
#include "SshLsListing.h"
#include "SshSession.h"
#include "SshShell.h"

class TdmDozeRAR_SSH : public TdmDozeRAR_SSHBase {
public:
  explicit TdmDozeRAR_SSH(bool AUseSCP);
  ~TdmDozeRAR_SSH() override;

  // ---- connection and log-in ----
  // What the server sent in the first second after the log-in.
  AnsiString Greeting;
  const bool UseSCP;
  // The last attempt failed at the log-in itself.
  bool GotLoginError = false;
  // Why a shell that took the log-in did not answer its set-up: the same
  // server is not typed at again by this adapter, so that every later
  // operation fails at once instead of waiting out the time-outs anew.
  AnsiString ShellSilent;
  std::string Host, Username, Password;
  uint16_t Port = 22;
  // Lowered by a stop from another thread.
  std::atomic<int32_t> SocketTimeoutMs{60000};
  int32_t CommandTimeoutMs = 60000;
  // The log-in kinds of the next attempt (SSHAuth bits: 2 public key,
  // 4 password, 16 keyboard-interactive).
  int32_t AuthTypes = 0;
  // The private key offered for public-key log-ins, and its passphrase.
  std::string KeyFile, KeyPassphrase;
  TSshOptions SessionOptions;
  std::unique_ptr<TSshSession> Session;
  std::unique_ptr<TSshByteChannel> ShellChannel;
  std::unique_ptr<TSshShell> Shell;
  TShellLsState LsState;

  QV_REMOTE_CONNECTION_OPERATIONS;
  QV_REMOTE_CONNECTION_STATE_OPERATIONS;
  // A new connection and shell; the shell's folder is lost.
  void FTPReconnect();
  void FTPAbort() override { Aborting = true; }
  // A side whose certificate names a client key logs in without a password.
  void SetFTPTimeout(int32_t timeout) override { SocketTimeoutMs = timeout; }

  // ---- folders, listings and operations ----
  TQVFTPListItems* FTPDirectoryListing() override { return DirectoryListing.get(); }
  QV_REMOTE_LISTING_OPERATIONS;
  AnsiString FTPRetrieveCurrentDir() override;
  QV_REMOTE_FILE_OPERATIONS;
  // A hard link under To, which fails where To is taken, then the work name
  // removed; where the file system refuses hard links, a look at To right
  // before the move.
  int32_t FTPRenameUnlessTaken(const AnsiString& From, const AnsiString& To) override;
  bool FTPSetTimestamp(const AnsiString& aFileName, TFileTime timestamp,
                       TFileTime creationtimestamp) override;
  void CheckName(const AnsiString& Path) override { CheckShellName(Path); }

  // ---- transfers ----
  QV_REMOTE_GET_OPERATIONS;
  QV_REMOTE_STREAM_PUT_OPERATIONS;

  // ---- capability answers ----
  bool FTPCanGetSize() override { return false; }
  bool FTPCanGetSizeAndTimestamp() override { return false; }
  // One "ls -ld" of the path; only with the ISO time form, which carries
  // the seconds and the year.
  int64_t FTPGetSizeAndTimestampAndDirAttr(const AnsiString& ASourceFile, TDateTime& Timestamp,
                                           bool& IsDirectory) override;
  bool FTPCanGetSizeAndTimestampAndDirAttr() override { return !LsState.AvoidISOTime; }
  int32_t FTPRecvBufferSize() override { return 32768; }
  TCanSetTimestamp FTPCanSetTimestamp() override { return cstDefinitelySo; }
  bool FTPCanResume() override { return false; }
  int32_t FTPCanRename() override { return 15; }
  TEncodingBehavior FTPHandlesEncoding() override { return ebHandlesEncoding; }
  bool FTPCanHaveLeadingSpaces() override { return true; }
  bool FTPReportsSeconds() override { return true; }
  bool DoVerifyUploadedFileSizes() override { return true; }
  bool ChDirVerifiesFolderExistence() override { return true; }
  bool CanGetMD5() override { return false; }
  TMD5 GetMD5(const AnsiString&) override { return TMD5(); }

  // The answer to a keyboard-interactive prompt: the password, and only to
  // a prompt that asks for one.
  bool AnswerPrompt(const TSshPrompt& Prompt, std::string& Answer);

protected:
  // One connect attempt: session, host key, log-in, shell and its set-up.
  void Open(int32_t TimeoutMs);
  // The shell of a working connection; a lost one is made again.
  TSshShell& TheShell();
  // Runs Command (a line feed first, so leftovers are consumed) and answers
  // its output trimmed of blanks and control characters at both ends.
  AnsiString Run(const AnsiString& Command);
  // Step for Path, its failures raised by kind.
  void Guarded(const AnsiString& Path, bool Folder, const std::function<void()>& Step);
  // Raises the shell's complaint Said about Path by its kind.
  [[noreturn]] void Refuse(const AnsiString& Path, const AnsiString& Said, bool Folder);
  [[noreturn]] void Fail(const AnsiString& Path, const std::exception& E, bool Folder);
  AnsiString Full(const AnsiString& Path) const {
    return FullRemotePath(FTPCurrentDir, Path, false);
  }
  AnsiString Quoted(const AnsiString& Path) const {
    return FullRemotePath(FTPCurrentDir, Path, true);
  }
  void SCPPut(TStream& Source, const TFileTime* timestamp, const AnsiString& Dest, int64_t Size);
};

// Registers the SSH shell adapter for protocols 11 (SCP) and 12 (base64).
void RegisterSshShellSides();
