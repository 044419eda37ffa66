// The protocol object behind an external protocol side: the path-based
// operations of a remote adapter without the engine. Everything it needs of
// the host (status lines, progress, abort questions, decisions, the job's
// shared record, folder locks) reaches it through the process-wide table of
// host callbacks that the registry installs (SetExternalProtocolCallbacks).
// The built-in cloud protocol object derives from it; a plug-in implements
// the same operations behind its exported entry points.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ExtPluginInterface.h"
#include "QVMD5Utils.h"
#include "SideCapabilities.h"
#include "SyncProtocolSharedTypes.h"
#include "SysUtils.h"
#include "SysUtilsW.h"

class TCustomCloudStorage;
class TCustomCloudItem;

// The thirteen host callbacks, in the order SetCallbacks takes them; an
// empty one is skipped wherever it would be called.
struct TExternalCallbacks {
  QVExtNotifyStatus NotifyStatus = nullptr;
  QVExtNotifyWork NotifyWork = nullptr;
  QVExtNotifyWorkBegin NotifyWorkBegin = nullptr;
  QVExtEnquireAbort EnquireAbort = nullptr;
  QVExtGetDecision GetDecision = nullptr;
  QVExtChoose Choose = nullptr;
  QVExtSetErrorMsg SetErrorMsg = nullptr;
  QVExtProcessMessages ProcessMessages = nullptr;
  QVExtGetJobData GetOurJobData = nullptr;
  QVExtSetJobData SetOurJobData = nullptr;
  QVExtFolderSelected FolderSelected = nullptr;
  QVExtWithPath EnterFolderUsage = nullptr;
  QVExtWithPath LeaveFolderUsage = nullptr;
};

// The built-in side of SetCallbacks: stores the callbacks and a copy of the
// settings block for every built-in protocol object of the process.
void SetExternalProtocolCallbacks(const TExternalCallbacks& Callbacks,
                                  const QVExtGlobalSettings& Settings);
const TExternalCallbacks& ExternalProtocolCallbacks();
// The host's folder selection takes in Drive's folder Path (a path of its
// tree): true where the host asks nothing or the thread works for no
// adapter, so that the folder is listed.
bool HostSelectsFolder(const TCustomCloudStorage& Drive, const UnicodeString& Path);
// A folder item It (at Path) of Drive's recursive listing: given its
// collection, and queued in Subfolders where the host selects it.
void QueueSelectedSubfolder(TCustomCloudStorage& Drive, TCustomCloudItem* It,
                            const UnicodeString& Path, std::vector<TCustomCloudItem*>& Subfolders);
const QVExtGlobalSettings& ExternalProtocolGlobalSettings();

// The adapter the calling thread currently works for (its Tag); the abort
// checks ask the host about it.
extern thread_local void* ThreadCurrentAdapter;
// While set, the abort checks do not fire (a step that must not be cut).
extern thread_local bool ThreadNoAbort;
// Left set by the host's EnterFolderUsage callback when it returned without
// the folder (a stop ended the wait): the callback cannot raise across its
// interface, so an in-process caller reads this and must not go on.
extern thread_local bool ThreadFolderUsageRefused;

// The host asks the thread's current adapter to stop.
bool HostAbortRequested();
// The same, also while ThreadNoAbort is set.
bool HostStopRequested();
// Raises EQVFTPCanceled "Aborting (<Place>)" when the host asks for a stop;
// otherwise records Place as the thread's checkpoint.
void RaiseIfAbortingHook(const UnicodeString& Place);
// An upload's source stream is checked before anything is sent.
void CheckSourceStreamReadable(TStream& Source);

class TExternalProtocolBaseClass {
public:
  explicit TExternalProtocolBaseClass(void* AOwner);
  virtual ~TExternalProtocolBaseClass();
  TExternalProtocolBaseClass(const TExternalProtocolBaseClass&) = delete;
  TExternalProtocolBaseClass& operator=(const TExternalProtocolBaseClass&) = delete;

  void* Tag = nullptr;
  std::unique_ptr<TQVFTPListItems> DirectoryListing;
  AnsiString ProtocolName;
  std::string FDirFormat, Features, ServerGreeting, SystemDesc;
  AnsiString FTPCurrentDirUTF8;
  AnsiString DirListingBaseUTF8;
  bool FTPCurrentDirSetOnServer = false;
  bool ScannedRecursively = false;
  bool MightBeConnected = false;
  int64_t FreeSpace = -1;
  TFTPSettings* FTPSettings = nullptr;
  char FTPPathDelim = '/';

  virtual TQVFTPListItems* FTPDirectoryListing() = 0;
  virtual void FTPChangeDir(const AnsiString& AFolder) = 0;
  virtual void FTPListDirectory(const AnsiString& ASpecifier, uint32_t Attr, bool ADetails,
                                bool SaveResponseToLog, bool PrepareRecursive) = 0;
  virtual void FTPSetParameters(const AnsiString& Prefix, const AnsiString& Server,
                                const AnsiString& User, const AnsiString& Password,
                                const AnsiString& BaseFolder, int32_t Timeout,
                                TFTPSettings* Settings, bool LocalFileExclusiveAccess,
                                bool RecycleDeletedFiles, bool RecycleOverwrittenFiles,
                                bool& ForceUTCAlways,
                                const UnicodeString& CommonSelectionSubpath) = 0;
  virtual void FTPConnect(int32_t ConnectTimeout, bool Unattended, bool FirstConnectionInJob) = 0;
  virtual void FTPDisconnect() = 0;
  virtual bool FTPConnected() = 0;
  virtual AnsiString FTPRetrieveCurrentDir() = 0;
  virtual bool FTPListingIsRecursive() = 0;
  virtual bool FTPFoldersExplicitlyListed() { return true; }
  virtual void FTPReadSpecificFiles(const AnsiString&, bool, bool) {}
  virtual void FTPReadSpecificFiles(TStringList*, bool, bool) {}
  virtual void FTPDelete(const AnsiString& AFileName) = 0;
  virtual void FTPMakeDir(const AnsiString& AFolderName) = 0;
  // Whether the last FTPMakeDir found the folder made already, by another
  // connection of the run, rather than making it.
  virtual bool FTPMakeDirFoundFolder() { return false; }
  virtual void FTPRemoveDir(const AnsiString& AFolderName) = 0;
  virtual void FTPRename(const AnsiString& AFromFileName, const AnsiString& AToFileName,
                         const TFileTime* settimestamp, const TFileTime* creationtimestamp) = 0;
  virtual int64_t FTPGetFileSize(const AnsiString& ASourceFile);
  virtual bool FTPCanGetSize() { return FTPCanGetSizeAndTimestamp(); }
  virtual int64_t FTPGetSizeAndTimestamp(const AnsiString& ASourceFile, TDateTime& Timestamp);
  virtual bool FTPCanGetSizeAndTimestamp() { return FTPCanGetSizeAndTimestampAndDirAttr(); }
  virtual int64_t FTPGetSizeAndTimestampAndDirAttr(const AnsiString& ASourceFile,
                                                   TDateTime& Timestamp, bool& IsDirectory) = 0;
  virtual bool FTPCanGetSizeAndTimestampAndDirAttr() { return false; }
  virtual void FTPGet(const AnsiString& ASourceFile, TStream* ADest, bool AResume) = 0;
  virtual void FTPGet(const AnsiString& ASourceFile, const UnicodeString& ADestFile,
                      bool ACanOverwrite, bool AResume) = 0;
  virtual void FTPPut(TStream* ASource, const TFileTime* timestamp,
                      const TFileTime* creationtimestamp, const AnsiString& ADestFile,
                      int64_t SourceSize, int64_t AAppend, TDateTime* UploadedTimestamp) = 0;
  virtual void FTPPut(const UnicodeString& ASourceFile, const TFileTime* timestamp,
                      const TFileTime* creationtimestamp, const AnsiString& ADestFile,
                      int64_t SourceSize, int64_t AAppend, TDateTime* UploadedTimestamp) = 0;
  // After FTPPut: the service confirmed that the file's time it lists is
  // that of the bytes sent.
  virtual bool LastPutVersionConfirmed() { return false; }
  virtual void FTPAbort() = 0;
  // Connects (20000 ms, unattended) when not connected.
  virtual void FTPRecover();
  virtual int32_t FTPRecvBufferSize() = 0;
  virtual bool FTPCheckOneFileDirectly(const AnsiString&, int64_t&, TDateTime&, bool) {
    return false;
  }
  virtual void SetFTPTimeout(int32_t timeout) = 0;
  // No list: nullptr.
  virtual TStringList* GetContainerList() { return nullptr; }
  virtual UnicodeString ChooseContainer() { return UnicodeString(); }
  virtual bool IncompatibleWithCaseSensitivityMode() { return false; }
  virtual int64_t GetMaxFileSize() { return 0; }
  virtual bool CanHasReliableDotDirsInEveryFolder() { return true; }
  virtual TCanSetTimestamp FTPCanSetTimestamp() { return cstNot; }
  virtual bool FTPCanResume() { return false; }
  virtual int32_t FTPCanRename() { return 0; }
  virtual bool FTPHandlesEncoding() { return false; }
  virtual int64_t GetFreeSpace() { return -1; }
  virtual bool FTPCanHaveLeadingSpaces() { return false; }
  virtual bool FTPReportsSeconds() = 0;
  virtual bool DoVerifyUploadedFileSizes() { return true; }
  virtual bool FTPSetTimestamp(const AnsiString&, TFileTime, TFileTime) { return false; }
  virtual bool FTPNeedQuestionmarksForSpaces() { return false; }
  virtual bool FTPShouldDeleteIncompleteUploads() { return false; }
  virtual bool FTPUsesPassword() { return true; }
  virtual bool ChDirVerifiesFolderExistence() { return false; }
  virtual std::set<char> GetDisallowedChars() { return {}; }
  // The service's names are UTF-8 texts: it cannot hold other bytes.
  virtual bool NamesMustBeUTF8() { return false; }
  // The service keeps a file's time when another client replaces it.
  virtual bool TimesKeptOnReplace() { return false; }
  virtual bool SwitchPassiveMode() { return false; }
  virtual bool CanGetMD5() { return false; }
  virtual TMD5 GetMD5(const AnsiString& Path) = 0;
  // Whether the file Path holds the bytes of Local, by the hash its
  // listing gave: 0 the same, 1 other bytes, -1 cannot tell.
  virtual int32_t ListedHashMatches(const AnsiString& Path, TStream& Local) = 0;
  // Whether the file Path holds other bytes than the ones this program
  // last saw both sides hold, by the hash its listing gave and the one kept
  // between runs: 1 other bytes, 0 the same, 2 the bytes that came down
  // since, -1 cannot tell.
  virtual int32_t ListedHashSinceKept(const AnsiString& Path) = 0;

  // ---- towards the host ----
  void NotifyFTPStatus(const UnicodeString& AStatusText, bool CanProcessMessages);
  void NotifyLog(const UnicodeString& Text);
  void NotifyFTPWork(int64_t AWorkCount, int64_t AResumedFrom, bool CanProcessMessages);
  void NotifyFTPWorkBegin(int64_t ResumedAt);
  // Whether the listing holds the name, as it is or in comparison form.
  bool PresentInDirectoryListing(const UnicodeString& AName) const;
};
