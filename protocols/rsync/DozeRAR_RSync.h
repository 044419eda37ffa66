// A side reached through rsync, over SSH (protocol 13) or talking to an
// rsync daemon (14). The adapter only lists: every file is copied by the
// built-in rsync copying tool of the copier, and deleting, making folders
// and renaming are refused. rsync runs through the external copying tool,
// which the program hands in at start (this room does not reach it).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DozeRAR_BaseDM.h"
#include "RsyncListLine.h"
#include "SshShare.h"

struct TRsyncListRequest {
  bool UseSSH = true;
  UnicodeString User, Host, Port, Password, PrivateKeyFile;
  // The server's folder, "/" delimited, ending in "/"; with OneEntry the
  // path of one entry (no "/" at its end), listed alone.
  UnicodeString Folder;
  bool OneEntry = false;
  std::function<bool()> Aborting;
  std::function<void(const UnicodeString&)> Log;
  // The run's shared SSH connection (nullptr: the listing logs in).
  std::shared_ptr<TSshShare> Share;
};

struct TRsyncListReply {
  int64_t Result = 1;
  bool FolderDoesNotExist = false;
  bool FolderRefused = false;
  std::vector<std::string> Lines;
  // Folders below the listed one that rsync could not read, as it names
  // them (below the module for a daemon, absolute over SSH).
  std::vector<std::string> MissedFolders;
};

struct TRsyncHooks {
  // The rsync program (the setting "RsyncPath").
  std::function<UnicodeString()> RsyncPath;
  // The private key file of the client certificate of that name, or empty.
  std::function<UnicodeString(const UnicodeString& CertificateName)> KeyFor;
  std::function<TRsyncListReply(const TRsyncListRequest&)> List;
};
void UseRsyncHooks(TRsyncHooks Hooks);

class TdmDozeRAR_RSync : public TdmDozeRAR_Base {
public:
  explicit TdmDozeRAR_RSync(bool AUseSSH) : UseSSH(AUseSSH) {}

  bool UseSSH;
  UnicodeString User, Host, Port, Password, PrivateKeyFile;

  TQVFTPListItems* FTPDirectoryListing() override { return DirectoryListing.get(); }
  void FTPChangeDir(const AnsiString& AFolder) override { FTPCurrentDir = MakeFullPath(AFolder); }
  void FTPListDirectory(const AnsiString& ASpecifier, uint32_t Attr, bool ADetails,
                        bool SaveResponseToLog, bool PrepareRecursive, bool WantMD5IfEasy) override;
  QV_REMOTE_CONNECTION_OPERATIONS;
  void FTPDisconnect() override { MightBeConnected = false; }
  bool FTPConnected() override { return true; }
  // Over SSH the side's certificate key logs in; no password is asked for.
  bool FTPUsesPassword() override { return !UseSSH; }
  AnsiString FTPRetrieveCurrentDir() override { return FTPCurrentDir; }
  void FTPDelete(const AnsiString&) override;
  void FTPMakeDir(const AnsiString&) override;
  void FTPRemoveDir(const AnsiString&) override;
  void FTPRename(const AnsiString&, const AnsiString&, const TFileTime*, const TFileTime*) override;
  bool FTPCanGetSize() override { return false; }
  bool FTPCanGetSizeAndTimestamp() override { return false; }
  bool FTPCanGetSizeAndTimestampAndDirAttr() override { return false; }
  void FTPGet(const AnsiString& ASourceFile, TStream* ADest, bool AResume) override;
  void FTPPut(TStream* ASource, const TFileTime* timestamp, const TFileTime* creationtimestamp,
              const AnsiString& ADestFile, const AnsiString& AnActualExistingDestFile,
              int64_t SouceSize, int64_t AAppend, TDateTime* UploadedTimestamp) override;
  void FTPAbort() override {}
  int32_t FTPRecvBufferSize() override { return 32768; }
  void SetFTPTimeout(int32_t) override {}
  TCanSetTimestamp FTPCanSetTimestamp() override { return cstDuringUploadOnly; }
  bool FTPCanResume() override { return false; }
  int32_t FTPCanRename() override { return 0; }
  bool FTPReportsSeconds() override { return true; }
  bool DoVerifyUploadedFileSizes() override { return false; }
  bool FTPSetTimestamp(const AnsiString&, TFileTime, TFileTime) override { return false; }
  bool ChDirVerifiesFolderExistence() override { return false; }
  bool ChDirEntersAnyName() override { return true; }
  bool FTPListsInParallel() override { return false; }
  // The entry alone, by one listing of its own: the listing of its folder
  // would hold the folder's whole tree.
  int32_t FTPStatOneEntry(const AnsiString& Path, TQVFTPListItem& Into) override;
  bool FTPListingIsRecursive() override { return ProbablyRecursive; }
  bool FTPRecursiveListingNamesEveryFolder() override { return true; }
  void AdjustCapabilities(TSideCapabilities& C) override;

  // An absolute server path: empty gives the current folder, a "/" start
  // stays, anything else goes below the current folder.
  AnsiString MakeFullPath(const AnsiString& Path) const;

private:
  // A listing request for the server path Path, with this side's log-in.
  TRsyncListRequest Request(const AnsiString& Path);
};

void RegisterRsyncSides();
