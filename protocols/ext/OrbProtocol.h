// The built-in protocol object of every cloud side: the path-based
// operations of protocol 16 mapped onto a cloud drive whose items are known
// by IDs. The connections of one job share one session record and, through
// it, one main drive with the job's item tree; each connection has a light
// drive of its own over that tree.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "CloudHost.h"
#include "CloudSession.h"
#include "ExternalProtocolBase.h"
#include "ProtocolRegistry.h"

class TCustomCloudStorage;
class TCustomCloudItem;
class TCustomCloudItems;
class TStream;

// A registered cloud drive class: what the registry knows of it without an
// instance, and how a drive of it is made.
class TOrbDriveClass : public TGlueCloudStorageClass {
public:
  using TMaker =
      std::function<TCustomCloudStorage*(TCloudProtocolLink* Owner, TCustomCloudStorage* Main)>;
  TOrbDriveClass(AnsiString ProtocolName, int32_t SettingsGUI, bool UsesPassword, TMaker Maker)
      : FName(std::move(ProtocolName)), FSettingsGUI(SettingsGUI), FUsesPassword(UsesPassword),
        FMaker(std::move(Maker)) {}
  AnsiString txtProtocolName() const override { return FName; }
  int32_t RC_SETTINGS_GUI() const override { return FSettingsGUI; }
  bool cUsesPassword() const override { return FUsesPassword; }
  // A new drive owned by Owner; Main nullptr: the job's main drive.
  TCustomCloudStorage* NewDrive(TCloudProtocolLink* Owner, TCustomCloudStorage* Main) const {
    return FMaker(Owner, Main);
  }
  // Asked of a drive made for the question alone.
  bool DriveAbilities(bool& MD5, int32_t& Rename, uint8_t& Times,
                      bool& CaseSensitive) const override;
  bool FoldersArePrefixes() const override;
  bool TimesKeptOnReplace() const override;

private:
  AnsiString FName;
  int32_t FSettingsGUI;
  bool FUsesPassword;
  TMaker FMaker;
};

// Registers a drive class under its protocol name (the class lives until
// program end) and installs the bridge's maker of cloud protocol objects.
const TOrbDriveClass& RegisterCloudDriveClass(std::unique_ptr<TOrbDriveClass> DriveClass);
// Registers TDrive, made of its constructor's Owner and Main, under
// ProtocolName.
template <class TDrive>
const TOrbDriveClass& RegisterCloudDriveClassOf(AnsiString ProtocolName, int32_t SettingsGUI,
                                                bool UsesPassword) {
  return RegisterCloudDriveClass(std::make_unique<TOrbDriveClass>(
      std::move(ProtocolName), SettingsGUI, UsesPassword,
      [](TCloudProtocolLink* Owner, TCustomCloudStorage* Main) -> TCustomCloudStorage* {
        return new TDrive(Owner, Main);
      }));
}
// The last registered drive class of that name, or nullptr.
const TOrbDriveClass* FindCloudDriveClass(const AnsiString& ProtocolName);
// Installs the maker of cloud protocol objects and the cloud layer's host
// hooks (abort, message step, GUI thread); idempotent.
void InstallOrbProtocolMaker();

// Raises EQVFTPCanceled "Aborting (<Where>)" when the thread does not
// suppress aborts and Protocol is aborting or the host asks for a stop.
class TOrbProtocol;
void RaiseIfProtocolAborting(TOrbProtocol* Protocol, const UnicodeString& Where);
// One line, after the date and time, into the thread's protocol log.
void OrbLogLine(const UnicodeString& Text);
// Shows a message as a warning and raises it as EQVFTPErrorDoNotRetry.
[[noreturn]] void RaiseDoNotRetryError(const UnicodeString& Msg);

// Flags of the calling thread that the traverser sets around its calls:
// listing containers, reading the container list, listing without the
// cloud cache (a folder the tree knows only from a recursive scan or the
// cache database is read again), only checking that a folder exists.
extern thread_local bool ThreadListingContainers;
extern thread_local bool ThreadReadingContainerList;
extern thread_local bool ThreadCloudCacheNotAllowed;
extern thread_local bool ThreadOnlyCheckingFolderExistence;

// The session record with a lifetime of its own: it stays while any
// connection of the job holds it, so that a connection freed first leaves
// the others a valid main drive.
struct TOrbJobSession;

class TOrbProtocol : public TExternalProtocolBaseClass, public TCloudProtocolLink {
public:
  TOrbProtocol(void* AOwner, const TOrbDriveClass& ACloudClass, bool ARunningUnattended);
  ~TOrbProtocol() override;

  // ---- Session and connection ----
  void FTPSetParameters(const AnsiString& Prefix, const AnsiString& Server, const AnsiString& User,
                        const AnsiString& Password, const AnsiString& BaseFolder, int32_t Timeout,
                        TFTPSettings* Settings, bool LocalFileExclusiveAccess,
                        bool RecycleDeletedFiles, bool RecycleOverwrittenFiles,
                        bool& ForceUTCAlways, const UnicodeString& CommonSelectionSubpath) override;
  void FTPConnect(int32_t ConnectTimeout, bool Unattended, bool FirstConnectionInJob) override;
  void FTPDisconnect() override;
  bool FTPConnected() override;
  void FTPAbort() override;
  int32_t FTPAdditionalFeatures();
  void SaveMemory(bool LogMemoryReport);
  bool WantToSaveMemory();
  void LoadCachedBaseFolderID();
  void SaveCachedBaseFolderID();
  void EnsureBaseFolderId();
  void EnterProtectDriveTree();
  void LeaveProtectDriveTree();
  void EnterReadingFolders(bool MayWait);
  void LeaveReadingFolders();
  void EnterFolderUsage(const UnicodeString& Path, bool RelativeToBaseFolder);
  void LeaveFolderUsage(const UnicodeString& Path, bool RelativeToBaseFolder);

  // ---- Listing ----
  TQVFTPListItems* FTPDirectoryListing() override { return DirectoryListing.get(); }
  void FTPListDirectory(const AnsiString& ASpecifier, uint32_t Attr, bool ADetails,
                        bool SaveResponseToLog, bool PrepareRecursive) override;
  bool FTPListingIsRecursive() override { return false; }
  void LoadDirectory(TQVFTPListItems* Listing, TCustomCloudItems* FolderItems,
                     const UnicodeString& FolderPath);
  static UnicodeString MakeTempUploadSuffix();
  // A temporary upload name: the core's forms, or a suffix of
  // MakeTempUploadSuffix with the final name's extension after it.
  static bool IsTempUploadNameOrLeftover(const UnicodeString& Name);
  // Names Item, a file an upload moved aside, Name again at the service and
  // in the tree; false (said in the log) when it cannot.
  bool PutBackMovedAside(TCustomCloudItem* Item, const UnicodeString& Name);

  // ---- Paths and file operations ----
  static AnsiString NormalizePath(const AnsiString& Path);
  static UnicodeString NormalizePath(const UnicodeString& Path);
  AnsiString MakeFullPath(const AnsiString& Path);
  UnicodeString MakeFullPath(const UnicodeString& Path);
  UnicodeString ShiftPath(const UnicodeString& APath, bool BasePathChangePossible = false);
  static bool IsCloudSubPath(const UnicodeString& Path, const UnicodeString& Base);
  void FTPChangeDir(const AnsiString& AFolder) override;
  AnsiString FTPRetrieveCurrentDir() override;
  void FTPMakeDir(const AnsiString& AFolderName) override;
  bool FTPMakeDirFoundFolder() override { return FMakeDirFoundFolder; }
  void FTPRemoveDir(const AnsiString& AFolderName) override;
  void FTPDelete(const AnsiString& AFileName) override;

  // ---- Downloads ----
  void FTPGet(const AnsiString& ASourceFile, TStream* ADest, bool AResume) override;
  void FTPGet(const AnsiString& ASourceFile, const UnicodeString& ADestFile, bool ACanOverwrite,
              bool AResume) override;

  // ---- Renaming, time stamps and capability answers ----
  void FTPRename(const AnsiString& AFromFileName, const AnsiString& AToFileName,
                 const TFileTime* settimestamp, const TFileTime* creationtimestamp) override;
  void FTPRenameOrCopy(const UnicodeString& AFromFileName, const UnicodeString& AToFileName,
                       const TFileTime* settimestamp, const TFileTime* creationtimestamp,
                       bool ACopy, TCustomCloudStorage* ADestDrive);
  bool CanCopyDirectlyTo(TOrbProtocol* Other, bool MoveOnly);
  void CopyDirectlyTo(const UnicodeString& ASource, TOrbProtocol* Other, const UnicodeString& ADest,
                      bool MoveOnly);
  bool FTPSetTimestamp(const AnsiString& aFileName, TFileTime timestamp,
                       TFileTime creationtimestamp) override;
  int64_t FTPGetSizeAndTimestampAndDirAttr(const AnsiString& ASourceFile, TDateTime& Timestamp,
                                           bool& IsDirectory) override;
  TMD5 GetMD5(const AnsiString& Path) override;
  int32_t ListedHashMatches(const AnsiString& Path, TStream& Local) override;
  int32_t ListedHashSinceKept(const AnsiString& Path) override;
  bool FTPFoldersExplicitlyListed() override;
  bool FTPCanGetSizeAndTimestampAndDirAttr() override { return true; }
  int32_t FTPRecvBufferSize() override { return 32768; }
  void SetFTPTimeout(int32_t) override {}
  TStringList* GetContainerList() override;
  UnicodeString ChooseContainer() override;
  int64_t GetMaxFileSize() override;
  bool IncompatibleWithCaseSensitivityMode() override;
  TCanSetTimestamp FTPCanSetTimestamp() override;
  bool FTPCanResume() override;
  int32_t FTPCanRename() override;
  bool FTPHandlesEncoding() override { return true; }
  bool FTPCanHaveLeadingSpaces() override { return true; }
  bool FTPReportsSeconds() override { return true; }
  bool FTPUsesPassword() override;
  bool ChDirVerifiesFolderExistence() override { return false; }
  std::set<char> GetDisallowedChars() override;
  bool NamesMustBeUTF8() override;
  bool TimesKeptOnReplace() override;
  bool CanGetMD5() override;
  bool CachingAllowed();
  void FTPShowSettingsDialog();

  // ---- Error classification and retries ----
  // The job's cloud delay after failed attempt N of an operation whose
  // retries wait whatever cRetryDelay is (downloads, folder creation).
  void SetCloudDelayAfterFailure(const std::exception& E, int32_t N, bool LogZeroSeconds);
  bool HandleException(const std::exception& E, int32_t RetryNumber);
  void CheckAborting();

  // ---- Uploads ----
  void FTPPut(TStream* ASource, const TFileTime* timestamp, const TFileTime* creationtimestamp,
              const AnsiString& ADestFile, int64_t SourceSize, int64_t AAppend,
              TDateTime* UploadedTimestamp) override;
  void FTPPut(const UnicodeString& ASourceFile, const TFileTime* timestamp,
              const TFileTime* creationtimestamp, const AnsiString& ADestFile, int64_t SourceSize,
              int64_t AAppend, TDateTime* UploadedTimestamp) override;
  void FTPPutToTempOrDirectly(TStream* ASource, const TFileTime* timestamp,
                              const TFileTime* creationtimestamp, const AnsiString& ADestFile,
                              int64_t SourceSize, int64_t AAppend, TDateTime* UploadedTimestamp,
                              bool PUploadToTempAndRename);
  bool LastPutVersionConfirmed() override { return FLastPutConfirmed; }
  void WaitUntilUploadSlotFree();
  void WaitAgainUntilUploadSlotFree();
  void WaitIfCollapse();
  bool DoVerifyUploadedFileSizes() override { return false; }
  static bool IsNoDelayError(const std::exception& E);
  // Raises, naming Path, when the service cannot hold its name.
  void RefuseNameTheServiceCannotHold(const AnsiString& Path);
  // A name (its part after the last "/") that the engine's mangling marked
  // as an incomplete upload.
  static bool IsIncompleteFileName(const UnicodeString& Name);
  static UnicodeString StripIncompleteSuffix(const UnicodeString& Name);

  // ---- TCloudProtocolLink ----
  void NotifyLog(const UnicodeString& Text) override {
    TExternalProtocolBaseClass::NotifyLog(Text);
  }
  void NotifyFTPStatus(const UnicodeString& Text, bool MayProcessMessages) override {
    TExternalProtocolBaseClass::NotifyFTPStatus(Text, MayProcessMessages);
  }
  void NotifyFTPWork(int64_t BytesSoFar, int64_t ResumedFrom, bool MayProcessMessages) override {
    TExternalProtocolBaseClass::NotifyFTPWork(BytesSoFar, ResumedFrom, MayProcessMessages);
  }
  void NotifyFTPWorkBegin(int64_t StartOffset) override {
    TExternalProtocolBaseClass::NotifyFTPWorkBegin(StartOffset);
  }
  bool RunningUnattended() const override { return FRunningUnattended; }
  const TFTPSettings* ProtocolFTPSettings() const override { return FTPSettings; }

  // ---- Fields ----
  AnsiString FAgent;
  std::unique_ptr<TCustomCloudStorage> FDrive;
  TSessionData* FSessionData = nullptr;
  bool FOwningGDrive = false;
  const TOrbDriveClass* FCloudClass = nullptr;
  bool FRecycleDeletedFiles = false, FRecycleOverwrittenFiles = false;
  bool FRunningUnattended = false;
  bool FDeletingFolder = false;
  bool FMakeDirFoundFolder = false;
  std::atomic<bool> Aborting{false};
  bool Reading = false, PubliclyAvailable = false, isSharedBucket = false;
  AnsiString Host;
  TCustomCloudItem* CurrentFolder = nullptr;
  int32_t ProtocolClassNumberWithinJob = 0;
  AnsiString justUploadedFilename;
  bool FLastPutConfirmed = false;

  TSessionData* ProtSessionData() const { return FSessionData; }
  TCustomCloudStorage* MainDrive() const;
  // The protocol object that created the main drive (its ScannedRecursively
  // records whether the whole drive was read at once).
  TExternalProtocolBaseClass* MainDriveOwner() const;
  // A drive that lists no folder alone is read whole before its first
  // lookup: one made before would find nothing and mark the base read.
  void ReadWholeDriveFirst();

private:
  // On a side of name prefixes a folder is there while a name is below it:
  // Rel (below the base folder) and the folders above it that a deletion
  // left empty leave the tree, at once when this connection holds it
  // alone, else when one next does.
  void NoteEmptiedPrefixFolder(const UnicodeString& Rel);
  // Drops the noted folders that are still empty; the caller holds
  // TreeProtectionCS with no other user or reader of the tree.
  void DropEmptiedPrefixFolders();
  // Attaches this object to the job's session (Data: the host's job data).
  void AttachSession(TSessionData* Data);
  void DetachSession();
  void AttachSessionToDrive();
  void ReadBaseFolderFromDrive(bool Recursive, bool Timed);
  void CheckMainDrive(const char* Msg) const;
  // The tree's item of any kind at the full path of File; nil when none.
  TCustomCloudItem* ListedItemAt(const AnsiString& File);
  // Writes "<date and time> <Label><Text> (<class>)" into the protocol log.
  void LogException(const UnicodeString& Label, const std::exception& E);
  std::shared_ptr<TOrbJobSession> FJob;
};
