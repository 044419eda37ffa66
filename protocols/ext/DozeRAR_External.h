// The adapter of protocol 16 ("ext://"): a remote adapter like the FTP or
// WebDAV ones, which forwards every operation either to a built-in
// protocol object or to the entry points of a protocol plug-in. A plug-in
// is foreign code: its failures arrive as answers (raised here as
// EQVFTPError with its own text), the names it lists are checked before the
// engine sees them, and no secret of the side reaches a log line through it.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "DozeRAR_BaseDM.h"
#include "ExternalProtocolBase.h"
#include "ProtocolRegistry.h"

class tSyncDatabase;

// Makes the built-in protocol object of a cloud drive class (the cloud
// layer installs it); none: built-in entries cannot be used.
using TInternalProtocolMaker = std::function<TExternalProtocolBaseClass*(
    void* Tag, const TGlueCloudStorageClass& DriveClass, bool RunningUnattended)>;
void SetInternalProtocolMaker(TInternalProtocolMaker Maker);

// Cache databases of built-in objects: the run's opener of the profile the
// adapter Tag serves (waits for another job, alternate names), or an empty
// function when Tag is no live adapter or no run holds it.
std::function<tSyncDatabase*(const UnicodeString& Name)> RunStorageDBOpenerOf(void* Tag);

class TdmExternal : public TdmDozeRAR_Base {
public:
  TdmExternal(TFTPDLLInfoClass& Entry, bool RunningUnattended);
  ~TdmExternal() override;

  const TGlueCloudStorageClass* FClass = nullptr;
  TFTPDLLInfoClass* DLLInfo = nullptr;
  // The built-in object, or the plug-in's handle.
  std::unique_ptr<TExternalProtocolBaseClass> Builtin;
  void* pc = nullptr;
  bool Internal = false;
  AnsiString FPrefix, FServer;
  // The side's base folder as FTPSetParameters got it.
  AnsiString FBaseFolder;
  // The last message the protocol set (SetErrorMsg), secrets masked.
  UnicodeString LastErrorMsg;
  // The job data pointer of this adapter's connection.
  void* JobData = nullptr;

  TQVFTPListItems* FTPDirectoryListing() override { return DirectoryListing.get(); }
  QV_REMOTE_LISTING_OPERATIONS;
  QV_REMOTE_CONNECTION_OPERATIONS;
  QV_REMOTE_CONNECTION_STATE_OPERATIONS;
  AnsiString FTPRetrieveCurrentDir() override;
  bool FTPListingIsRecursive() override;
  bool FTPFoldersExplicitlyListed() override;
  QV_REMOTE_FILE_OPERATIONS;
  int64_t FTPGetSizeAndTimestampAndDirAttr(const AnsiString& ASourceFile, TDateTime& Timestamp,
                                           bool& IsDirectory) override;
  bool FTPCanGetSizeAndTimestampAndDirAttr() override;
  QV_REMOTE_GET_OPERATIONS;
  QV_REMOTE_PUT_OPERATIONS;
  void FTPAbort() override;
  int32_t FTPRecvBufferSize() override;
  void SetFTPTimeout(int32_t timeout) override;
  bool CheckFilenameAgainstCharacterEncoding(const UnicodeString&) override { return true; }
  bool CanAdjustFolderTimes() override { return false; }
  std::set<char> GetDisallowedChars() override;
  TCanSetTimestamp FTPCanSetTimestamp() override;
  bool FTPCanResume() override;
  int32_t FTPCanRename() override;
  TEncodingBehavior FTPHandlesEncoding() override { return ebUnicodeAlways; }
  bool FTPCanHaveLeadingSpaces() override;
  bool FTPReportsSeconds() override;
  bool DoVerifyUploadedFileSizes() override;
  bool FTPSetTimestamp(const AnsiString& aFileName, TFileTime timestamp,
                       TFileTime creationtimestamp) override;
  UnicodeString FTPChooseContainer() override;
  TStringList* FTPGetContainerList() override;
  void FTPShowSettingsDialog() override;
  bool FTPUsesPassword() override;
  bool CachingAllowed() override;
  bool IncompatibleWithCaseSensitivityMode() override;
  bool FTPCompatibleWithAutoResumeMode() override { return false; }
  bool CanCopyDirectlyTo(TdmDozeRAR_Base* Target, bool MoveOnly) override;
  void CopyDirectlyTo(const UnicodeString& Source, TdmDozeRAR_Base* Target,
                      const UnicodeString& Dest, bool MoveOnly) override;
  int32_t FTPAdditionalFeatures() override;
  bool ChDirVerifiesFolderExistence() override;
  bool CanGetMD5() override;
  TMD5 GetMD5(const AnsiString& Path) override;
  int32_t ListedHashMatches(const AnsiString& Path, TStream& Local) override;
  int32_t ListedHashSinceKept(const AnsiString& Path) override;
  int64_t GetMaxFileSize() override;
  bool FTPNamesAlwaysUTF8() override { return true; }
  int32_t FTPStatOneEntry(const AnsiString& Path, TQVFTPListItem& Into) override;
  bool FTPMakeDirFoundFolder() override { return Internal && Builtin->FTPMakeDirFoundFolder(); }
  // A cloud upload carries the file's time (or sets it right after).
  bool FTPPutSetsTimestamp() override { return Internal; }
  // A cloud upload goes to a name of its own and takes the file's name only
  // when whole: the old file stays until then, no work name is needed.
  bool FTPWritesAtomically() override { return Internal; }
  void AdjustCapabilities(TSideCapabilities& C) override;

  // Host side of the callbacks.
  bool HostEnquireAbort();
  void HostStatus(const UnicodeString& Text, bool ForLogFile, bool CanProcessMessages);
  // Text with every secret of the side (password, proxy and certificate
  // passwords) masked.
  UnicodeString Masked(const UnicodeString& Text) const;
  bool WantToSaveMemory();
  void SaveMemory(bool LogMemoryReport);
  // The job data of this adapter's side: the run's slot of the side when
  // the traverser belongs to a run (every connection of the job shares
  // it), else this adapter's own.
  void* OurJobData();
  void SetOurJobData(void* Data);

private:
  // Runs a call of the built-in object: what it raises for a missing path,
  // a refusal or a full side reaches the engine as the side error of its
  // kind, as a plug-in's failure does; everything else unchanged.
  template <class F> auto Builtin_(F&& Call) -> decltype(Call());
  // Raises the plug-in's last failure as EQVFTPError (masked).
  [[noreturn]] void Fail(const char* Entry);
  // Checks the name a listing gave: empty when it stays inside its folder.
  UnicodeString WhyUnsafe(const AnsiString& Name, bool Recursive) const;
  // Names each (name, is a folder) that Lister's listing of Folder gave and
  // the run cannot use, for the run to count.
  void PassOverRefused(const std::vector<std::pair<AnsiString, bool>>& Refused,
                       const AnsiString& Folder, const UnicodeString& Lister, bool Recursive);
  const TExternalEntryPoints& E() const { return DLLInfo->E; }
  std::vector<AnsiString> Secrets;
};

// Raises a plug-in's failure text as EQVFTPError, as the ESideError of its
// kind where its words tell one (refused, full, not found).
[[noreturn]] void RaisePluginFailure(const UnicodeString& Msg);
// What a side of protocol 16 can do, from what its protocol answers.
TSideCapabilities ExternalCapabilities(TSideCapabilities Kind, bool Hashes, int32_t Rename,
                                       TCanSetTimestamp Times);

// Registers the adapter of protocol 16 and the side over it.
void RegisterExternalSide();
