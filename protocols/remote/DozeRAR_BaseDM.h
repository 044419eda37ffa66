// The base of every protocol adapter: one adapter speaks one protocol to
// one server for exactly one remote traverser, which owns it. The traverser
// never talks to a server itself; it calls the virtual operations below and
// the adapter reports progress, status and abort questions back.
//
// Names handed over as AnsiString are the server's bytes (UTF-8 when bit 1
// of the settings' FTPFlags says so); file-time pointers may be nil.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Classes.h"
#include "QVMD5Utils.h"
#include "RemoteEncoding.h"
#include "SSLServerTrust.h"
#include "SideCapabilities.h"
#include "SyncProtocolSharedTypes.h"
#include "SysUtils.h"
#include "SysUtilsW.h"

// Set by the remote traverser for the listing of the calling thread: the
// side's cloud cache may not answer it (its CloudCacheReadAllowed is off),
// and the engine wants it read fresh from the side (ForceFreshRead), even
// where a tree of the job holds the folder already.
extern thread_local bool ThreadCloudCacheNotAllowed;
extern thread_local bool ThreadCloudFreshRead;

class tQVFolderTraverse;
class tQVFTPFolderTraverse;
class TFileCopyClass;
struct TQVSliceUpdate;

// What FTPSetParameters hands an adapter before FTPConnect.
struct TFTPConnectParameters {
  AnsiString Prefix{}, Server{}, User{}, Password{};
  AnsiString BaseFolder{};
  int32_t TimeoutMs = 0;
  bool LocalFileExclusiveAccess = false;
  bool RecycleDeletedFiles = false, RecycleOverwrittenFiles = false;
  UnicodeString CommonSelectionSubpath{};
};

// Declarations of the operations the adapters override together: a change
// of their signatures is then made here alone.
// Taking the settings and connecting.
#define QV_REMOTE_CONNECTION_OPERATIONS                                                            \
  void FTPSetParameters(const TFTPConnectParameters& Params, TFTPSettings& Settings,               \
                        bool& ForceUTCAlways) override;                                            \
  void FTPConnect(int32_t ConnectTimeout, bool Unattended, bool FirstConnectionInJob) override

// Ending the connection, and whether one stands.
#define QV_REMOTE_CONNECTION_STATE_OPERATIONS                                                      \
  void FTPDisconnect() override;                                                                   \
  bool FTPConnected() override

// Entering and listing a folder.
#define QV_REMOTE_LISTING_OPERATIONS                                                               \
  void FTPChangeDir(const AnsiString& AFolder) override;                                           \
  void FTPListDirectory(const AnsiString& ASpecifier, uint32_t Attr, bool ADetails,                \
                        bool SaveResponseToLog, bool PrepareRecursive, bool WantMD5IfEasy)         \
      override

// Deleting files, making and removing folders, renaming.
#define QV_REMOTE_FILE_OPERATIONS                                                                  \
  void FTPDelete(const AnsiString& AFileName) override;                                            \
  void FTPMakeDir(const AnsiString& AFolderName) override;                                         \
  void FTPRemoveDir(const AnsiString& AFolderName) override;                                       \
  void FTPRename(const AnsiString& AFromFileName, const AnsiString& AToFileName,                   \
                 const TFileTime* settimestamp, const TFileTime* creationtimestamp) override

// Downloads into a stream and into a local file.
#define QV_REMOTE_GET_OPERATIONS                                                                   \
  void FTPGet(const AnsiString& ASourceFile, TStream* ADest, bool AResume) override;               \
  void FTPGet(const AnsiString& ASourceFile, const UnicodeString& ADestFile, bool ACanOverwrite,   \
              bool AResume) override

// Uploads from a stream and from a local file.
#define QV_REMOTE_PUT_OPERATIONS                                                                   \
  void FTPPut(TStream* ASource, const TFileTime* timestamp, const TFileTime* creationtimestamp,    \
              const AnsiString& ADestFile, const AnsiString& AnActualExistingDestFile,             \
              int64_t SourceSize, int64_t AAppend, TDateTime* UploadedTimestamp) override;         \
  void FTPPut(const UnicodeString& ASourceFile, const TFileTime* timestamp,                        \
              const TFileTime* creationtimestamp, const AnsiString& ADestFile,                     \
              const AnsiString& AnActualExistingDestFile, int64_t SourceSize, int64_t AAppend,     \
              TDateTime* UploadedTimestamp) override

// An upload from a stream; the local file's is the base's, which puts the
// file as the stream.
#define QV_REMOTE_STREAM_PUT_OPERATIONS                                                            \
  void FTPPut(TStream* ASource, const TFileTime* timestamp, const TFileTime* creationtimestamp,    \
              const AnsiString& ADestFile, const AnsiString& AnActualExistingDestFile,             \
              int64_t SourceSize, int64_t AAppend, TDateTime* UploadedTimestamp) override;         \
  using TdmDozeRAR_Base::FTPPut

class TdmDozeRAR_Base : public TObject {
public:
  // Reads MinRecursionLevel of section Main.
  TdmDozeRAR_Base();
  ~TdmDozeRAR_Base() override;
  TdmDozeRAR_Base(const TdmDozeRAR_Base&) = delete;
  TdmDozeRAR_Base& operator=(const TdmDozeRAR_Base&) = delete;

  // ---- certificate under manual verification, and the refused ones ----
  // DeniedSSLServers, lastokSHA1, the check* fields, checkOK and
  // KnownSSLServersLoaded of this adapter's life.
  TSSLTrustState SSLTrust;
  // Whether to trust a certificate the default check refused.
  bool VerifySSLServer(TSSLServerCertificate Cert, bool RaiseException) {
    return ::VerifySSLServer(SSLTrust, std::move(Cert), RaiseException);
  }
  bool VerifySSLServer(const std::string& ServerURL, uint16_t Port, const std::string& CertInfo,
                       const std::string& SHA1, const std::string& SHA256,
                       const std::string& StatusText, bool RaiseException) {
    return ::VerifySSLServer(SSLTrust, ServerURL, Port, CertInfo, SHA1, SHA256, StatusText,
                             RaiseException);
  }

  // ---- names no folder here can hold ----
  // Why no folder of this computer can hold the name Key (a step that is
  // empty, "." or ".."; data under a name that ends in "/"), or empty when
  // one can. Key is the whole name on the side, a folder's with its "/".
  static UnicodeString WhyNoFolderCanHold(const AnsiString& Key, bool Folder, int64_t Size);
  // Leaves Key out of the side's lists for Why, noted once for the run to
  // name; a folder's note names the objects below it (KeysBelow).
  void PassOver(const AnsiString& Key, bool Folder, const UnicodeString& Why);
  // The names passed over since the last call, with the reason.
  std::vector<std::pair<UnicodeString, UnicodeString>> TakePassedOver();
  // Up to Max keys below the folder Key ("a/../"), for a folder passed
  // over; none where the side cannot list them.
  virtual std::vector<AnsiString> KeysBelow(const AnsiString& Key, int32_t Max) {
    (void)Key, (void)Max;
    return {};
  }

  // ---- listing state ----
  // The current listing of the remote folder; recreated when a listing
  // that does not append starts.
  std::unique_ptr<TQVFTPListItems> DirectoryListing;
  // Entries kept beside the listing; may be absent.
  std::unique_ptr<TQVFTPListItems> AdditionalItems;
  // The owning traverser, set by the factory; always a tQVFTPFolderTraverse.
  tQVFolderTraverse* TheFTPTraverser = nullptr;
  std::string FDirFormat;
  std::string Features;
  std::string ServerGreeting;
  std::string SystemDesc;
  AnsiString FTPCurrentDir;
  // Where the current listing started: stripped from names of recursive
  // listings.
  AnsiString DirListingBase;
  bool FTPCurrentDirSetOnServer = false;
  // The listing format recognised for this server (the parser's name).
  std::string FListParserClass;
  bool ProbablyRecursive = false;
  bool RecursiveListingDetected = false;
  bool RecursivelyDefinitelyEmpty = false;
  bool MightBeConnected = false;
  int64_t FreeSpace = -1;
  // The adapter's copy of the side's settings; the traverser copies its own
  // in before every FTPSetParameters.
  TFTPSettings FTPSettings;
  char FTPPathDelim = '/';
  char16_t FTPPathDelimW = u'/';
  int32_t MinRecursionLevel = 0;
  int64_t SendBytesPerSec = 0;
  int64_t RecvBytesPerSec = 0;

  // ---- listing processing ----
  // Counts the listings that replaced DirectoryListing: a folder index
  // built for one never reads another.
  uint64_t ListingGeneration = 0;
  // Parses one received listing into Listing (appending when Incremental):
  // names of TheSubfolder's items get it prepended, BasePathToRemove (or
  // DirListingBase) is cut from the paths of a recursive listing. FromShell:
  // the output of ls over a shell (see ParseFtpListing).
  void ProcessDirList(const AnsiString& Info, std::unique_ptr<TQVFTPListItems>& Listing,
                      bool UsedMLSD, bool Incremental, const AnsiString& TheSubfolder,
                      const AnsiString& BasePathToRemove, bool FromShell = false);
  // Lists the current folder and below into DirectoryListing: recursively
  // where the mode allows, else folder by folder; folders a recursive
  // listing announced but did not deliver are listed one by one.
  void BaseGetFTPListing(const AnsiString& ASpecifier, bool ADetails, bool PrepareRecursive,
                         bool Incremental, int32_t RecursionLevel);

  // ---- virtual operations; the abstract ones raise "Abstract Error" ----
  virtual void GetOneListing(const AnsiString& ASpecifier, bool ADetails, bool Incremental,
                             const AnsiString& thesubfolder, const UnicodeString& FTPCommand);
  virtual TQVFTPListItems* FTPDirectoryListing();
  virtual void FTPChangeDir(const AnsiString& AFolder);
  virtual void FTPListDirectory(const AnsiString& ASpecifier, uint32_t Attr, bool ADetails,
                                bool SaveResponseToLog, bool PrepareRecursive, bool WantMD5IfEasy);
  // Takes the connection parameters before FTPConnect; may change the
  // settings and set ForceUTCAlways.
  virtual void FTPSetParameters(const TFTPConnectParameters& Params, TFTPSettings& Settings,
                                bool& ForceUTCAlways);
  virtual void FTPConnect(int32_t ConnectTimeout, bool Unattended, bool FirstConnectionInJob);
  virtual void FTPDisconnect();
  virtual bool FTPConnected();
  // Opens up to Count more connections like this connected one in the
  // background, each for a later connect of the same settings to take at
  // once; unclaimed ones close with this adapter. None where the protocol
  // has no use for them.
  virtual bool FTPOpenSpareConnections(int32_t /*Count*/) { return false; }
  // Leaving: a sound connection with nothing under way goes back beside the
  // connection it was opened by, as one for the next connect to take, in
  // place of a new log-in; false where none was handed over (the caller
  // disconnects).
  virtual bool FTPHandOverConnection() { return false; }
  // Whether one of the connections opened by FTPOpenSpareConnections is
  // still logging in while none of them stands ready.
  virtual bool FTPSpareConnectionOpening() { return false; }
  virtual AnsiString FTPRetrieveCurrentDir();
  virtual bool FTPListingIsRecursive();
  virtual bool FTPFoldersExplicitlyListed() { return true; }
  // A recursive listing names every folder below its base, the empty ones
  // too: a folder it names without entries is empty, not unlisted.
  virtual bool FTPRecursiveListingNamesEveryFolder() { return false; }
  virtual void FTPReadSpecificFiles(const AnsiString& /*theItems*/, bool /*_ClearBuffers*/,
                                    bool /*_AllFilesAreLate*/) {}
  virtual void FTPReadSpecificFiles(TStringList* /*theItems*/, bool /*_ClearBuffers*/,
                                    bool /*_AllFilesAreLate*/) {}
  virtual void FTPDelete(const AnsiString& AFileName);
  virtual void FTPMakeDir(const AnsiString& AFolderName);
  // Whether the last FTPMakeDir found the folder made already, by another
  // connection of the run, rather than making it.
  virtual bool FTPMakeDirFoundFolder() { return false; }
  virtual void FTPRemoveDir(const AnsiString& AFolderName);
  virtual void FTPRename(const AnsiString& AFromFileName, const AnsiString& AToFileName,
                         const TFileTime* settimestamp, const TFileTime* creationtimestamp);
  // Renames the file From to To unless something stands under To, in one
  // step the server takes whole: 1 renamed, 2 renamed with From still a
  // second name of the file (it could not be removed), 0 To is taken
  // (nothing changed), -1 the adapter cannot rename that way (nothing
  // sent). Other refusals raise as FTPRename's do.
  virtual int32_t FTPRenameUnlessTaken(const AnsiString& /*From*/, const AnsiString& /*To*/) {
    return -1;
  }
  virtual int64_t FTPGetFileSize(const AnsiString& ASourceFile);
  virtual int64_t FTPGetFileSizeNoExcept(const AnsiString& ASourceFile);
  virtual bool FTPCanGetSize();
  virtual int64_t FTPGetSizeAndTimestamp(const AnsiString& ASourceFile, TDateTime& Timestamp);
  virtual int64_t FTPGetSizeAndTimestampNoExcept(const AnsiString& ASourceFile,
                                                 TDateTime& Timestamp);
  virtual bool FTPCanGetSizeAndTimestamp();
  virtual int64_t FTPGetSizeAndTimestampAndDirAttr(const AnsiString& ASourceFile,
                                                   TDateTime& Timestamp, bool& IsDirectory);
  virtual bool FTPCanGetSizeAndTimestampAndDirAttr() { return false; }
  // The time of Path, known to be a file (it was just read), as
  // FTPGetSizeAndTimestampAndDirAttr gives it; 0 when it gives none.
  virtual TDateTime FTPTimestampOfFile(const AnsiString& Path);
  // The time of the file Path to the second, asked of the server alone
  // (MLST, MDTM) where its listing gives less; false where it cannot tell.
  // The time is UTC.
  virtual bool FTPExactTimeOfFile(const AnsiString& /*Path*/, TDateTime& /*Time*/) { return false; }
  // Whether the time the last size-and-time query gave is UTC by its form
  // (MDTM, MLST) rather than the server's wall clock as a listing shows it.
  bool QueriedTimeIsUtc = false;
  // That time carries its time of day (MDTM, MLST, a listing line with a
  // clock): its midnight is a midnight, not a bare date.
  bool QueriedTimeOfDay = false;
  // The permission bits of the file the last size-and-time query found (-1:
  // the server does not say).
  int32_t QueriedMode = -1;
  // The time a plain LIST (never MLSD) shows for the file Path, whatever the
  // side lists by; false when this adapter has no such listing or the file
  // shows no time of day there (a bare date).
  virtual bool FTPTimeListedByLIST(const AnsiString& /*Path*/, TDateTime& /*Time*/) {
    return false;
  }
  virtual void FTPGet(const AnsiString& ASourceFile, TStream* ADest, bool AResume);
  virtual void FTPGet(const AnsiString& ASourceFile, const UnicodeString& ADestFile,
                      bool ACanOverwrite, bool AResume);
  virtual void FTPPut(TStream* ASource, const TFileTime* timestamp,
                      const TFileTime* creationtimestamp, const AnsiString& ADestFile,
                      const AnsiString& AnActualExistingDestFile, int64_t SouceSize,
                      int64_t AAppend, TDateTime* UploadedTimestamp);
  // The local file ASourceFile, opened for reading (others may not write
  // it meanwhile), put as the stream by default.
  virtual void FTPPut(const UnicodeString& ASourceFile, const TFileTime* timestamp,
                      const TFileTime* creationtimestamp, const AnsiString& ADestFile,
                      const AnsiString& AnActualExistingDestFile, int64_t SourceSize,
                      int64_t AAppend, TDateTime* UploadedTimestamp);
  // Whether it begins the transfer's progress before it opens the file.
  bool FilePutBeginsWork = false;
  // Whether FTPPut replaces the destination whole or leaves it as it was
  // (a bucket's object): the upload then needs no work name.
  virtual bool FTPWritesAtomically() { return false; }
  // Whether FTPPut sets the time it is given on the file it writes, before
  // that file is closed, and tells in PutAnswer what the server then holds.
  virtual bool FTPPutSetsTimestamp() { return false; }
  // The file the last FTPPut wrote, as the server answered for it on the
  // open file after the last write: its size and the time it kept (as a
  // listing of the adapter shows it). The driver clears it before each
  // upload; Known false when the adapter did not ask.
  struct TPutAnswer {
    bool Known = false;
    bool TimeSet = false;
    int64_t Size = -1;
    TDateTime Time = 0;
    bool TimeIsUtc = false;
    // The server confirmed that the time it lists for the file is that of
    // the bytes sent (a store that stamps what it receives with its own).
    bool VersionConfirmed = false;
  } PutAnswer;
  // The permission bits the file of the next FTPPut gets once whole (-1:
  // the server's own); set by the driver, honoured by adapters that keep
  // modes.
  int32_t PutMode = -1;
  // An upload window: several small files in flight at once, each written
  // under its work name and renamed to its final name, which the rename
  // never takes from another file, only once the server answered every
  // write, the time and the close (or, KeepWork, left for the caller to
  // put in place). FTPPutWindowSize: how many at
  // once (0: no window), FTPPutWindowLargest the largest file it takes.
  struct TPutWindowFile {
    std::string Work, Final;
    const char* Data = nullptr;
    size_t Size = 0;
    // Set on the open file after the last write; 0 and -1: not set.
    TFileTime Time = 0;
    int32_t Mode = -1;
    // Left whole under its work name (Written), not renamed.
    bool KeepWork = false;
    bool Written = false;
    // After FTPPutWindow: under its final name; else why not (the
    // adapter's raise of the failure) and whether its work file is gone.
    bool Placed = false;
    std::exception_ptr Error;
    bool WorkGone = false;
    // The failure was the refusal of its time, or of its rename.
    bool TimeRefused = false, RenameRefused = false;
    // Broken off with its rename unanswered: under its name or not.
    bool RenameUnknown = false;
  };
  virtual size_t FTPPutWindowSize() { return 0; }
  virtual int64_t FTPPutWindowLargest() { return 0; }
  // Files that fail do so alone. A lost connection or a stop raises;
  // files not placed then keep Placed false without an Error.
  virtual void FTPPutWindow(std::vector<TPutWindowFile>& Files);
  // Block-level updates: whether the adapter can write single slices into
  // an existing file, one that must end shorter (Shorten) too.
  virtual bool FTPCanUpdateSlices(bool /*Shorten*/) { return false; }
  // FTPPutSlices writes blocks at their offsets, but nothing the server
  // answers proves that it kept the rest of the file: such updates are only
  // offered when the whole file is checked afterwards.
  virtual bool FTPCanWriteAtOffsets() { return false; }
  // Writes into the existing file AFile the slices of ASource (read from
  // its start) that Slices marks as changed, and cuts AFile to the source's
  // length; counts the slices written and kept in Slices.
  virtual void FTPPutSlices(TStream* ASource, const AnsiString& AFile, TQVSliceUpdate& Slices);
  // Ranged reads: Length bytes of AFile from Offset written to ADest at its
  // position, fewer only where the file ends first (a Length beyond the
  // end reads to it); the count read.
  virtual bool FTPCanReadRanges() { return false; }
  virtual int64_t FTPGetRange(const AnsiString& AFile, int64_t Offset, int64_t Length,
                              TStream* ADest);
  virtual void FTPAbort();
  // Reconnects when the connection is gone (fixed 20000 ms time-out).
  virtual void FTPRecover();
  virtual int32_t FTPRecvBufferSize();
  virtual bool FTPCheckOneFileDirectly(const AnsiString& /*Path*/, int64_t& /*Size*/,
                                       TDateTime& /*ModifiedDate*/, bool /*isFolder*/) {
    return false;
  }
  // One entry by its full path, as a listing of its folder would show it,
  // without that listing: 1 found (into Into), 0 not there (or nothing a
  // listing shows), -1 the adapter cannot tell (the folder is listed).
  virtual int32_t FTPStatOneEntry(const AnsiString& /*Path*/, TQVFTPListItem& /*Into*/) {
    return -1;
  }
  // The size of the file Path names, asked about that name alone (a file
  // this run has just written); -2 when the adapter cannot tell that way,
  // and FTPStatOneEntry or the folder's listing answers instead.
  virtual int64_t FTPSizeOfWrittenFile(const AnsiString& /*Path*/) { return -2; }
  virtual void SetFTPTimeout(int32_t timeout);
  virtual bool CheckFilenameAgainstCharacterEncoding(const UnicodeString& fn);
  virtual bool CanHasReliableDotDirsInEveryFolder() { return true; }
  virtual bool CanAdjustFolderTimes() { return false; }
  virtual std::set<char> GetDisallowedChars() { return {}; }
  virtual TCanSetTimestamp FTPCanSetTimestamp() { return cstNot; }
  // True when the server refused to set a time during this connection
  // (it was thought to might): its "cannot" is learned, not its nature.
  virtual bool FTPTimestampRefusedLately() { return false; }
  virtual bool FTPCanResume() { return false; }
  // Bits: 1 and 2 files, 4 and 8 folders.
  virtual int32_t FTPCanRename() { return 3; }
  virtual TEncodingBehavior FTPHandlesEncoding() { return ebDumbRaw; }
  virtual bool FTPHasTrash() { return false; }
  virtual int64_t GetFreeSpace() { return -1; }
  virtual bool FTPCanHaveLeadingSpaces() { return false; }
  virtual bool FTPReportsSeconds();
  virtual bool DoVerifyUploadedFileSizes() { return true; }
  virtual bool FTPSetTimestamp(const AnsiString& /*aFileName*/, TFileTime /*timestamp*/,
                               TFileTime /*creationtimestamp*/) {
    return false;
  }
  // The server's answer when FTPSetTimestamp last did not set a time, kept
  // by the adapters that set times by a request (empty: none given).
  UnicodeString TimestampRefusal;
  // FTPSetTimestamp; when the time is not set, Why says what the server
  // answered.
  bool SetTimestampSaying(const AnsiString& aFileName, TFileTime timestamp,
                          TFileTime creationtimestamp, UnicodeString& Why);
  virtual bool FTPNeedQuestionmarksForSpaces() { return false; }
  virtual bool FTPShouldDeleteIncompleteUploads() { return false; }
  virtual UnicodeString FTPChooseContainer() { return UnicodeString(); }
  virtual TStringList* FTPGetContainerList() { return nullptr; }
  virtual bool FTPCanChooseContainer() { return false; }
  virtual void FTPShowSettingsDialog() {}
  virtual bool FTPUsesPassword() { return true; }
  virtual bool CachingAllowed() { return true; }
  virtual bool IncompatibleWithCaseSensitivityMode() { return false; }
  virtual bool FTPCompatibleWithAutoResumeMode() { return true; }
  virtual bool CanCopyDirectlyTo(TdmDozeRAR_Base* /*AT*/, bool /*MoveOnly*/) { return false; }
  virtual void CopyDirectlyTo(const UnicodeString& /*ASource*/, TdmDozeRAR_Base* /*AT*/,
                              const UnicodeString& /*ADest*/, bool /*MoveOnly*/) {}
  virtual int32_t FTPAdditionalFeatures() { return 0; }
  virtual void ClearKnownFoldersCache();
  virtual bool ChDirVerifiesFolderExistence() { return false; }
  // Entering a folder asks the server nothing, so a missing name or a file
  // would be entered: the traverser's ChDir checks the name in its parent.
  virtual bool ChDirEntersAnyName() { return false; }
  virtual bool SwitchPassiveMode() { return false; }
  virtual bool CanGetMD5() { return false; }
  // Several scanning threads may list folders at once.
  virtual bool FTPListsInParallel() { return true; }
  // A passing failure (a connection reset) reaches the traverser untried:
  // the traverser's own queries try again within FTPRetries. Adapters that
  // retry by themselves would have their waits multiplied.
  virtual bool FTPLeavesRetriesToTraverser() { return false; }
  // The listing (an index page) may leave out entries that are there: the
  // scan asks for single entries directly (FTPCheckOneFileDirectly).
  virtual bool FTPListingMayOmitEntries() { return false; }
  // The server's names are always UTF-8, whatever the settings say.
  virtual bool FTPNamesAlwaysUTF8() { return false; }
  // The side can be reached without a log-in: an attended run does not
  // ask for a missing one.
  virtual bool FTPLoginOptional() { return false; }
  // The server may take about three seconds per MiB to store an upload
  // after its last byte before it answers.
  virtual bool FTPStoresUploadsSlowly() { return false; }
  // A replacement server of Protocol (as the list of replacement servers
  // names it) is reached through this adapter as it is.
  virtual bool FTPServesReplacementProtocol(const UnicodeString& /*Protocol*/) { return false; }
  // A log-in here proves nothing about the base folder: a replacement
  // server's is looked for before it is used.
  virtual bool FTPLoginProvesNoFolder() { return false; }
  // A refused log-in may be the computer's clock or a service the account
  // has not signed up for: the log says so.
  virtual bool FTPRefusedLoginMayBeClock() { return false; }
  // A path the server reports missing may be there at the next attempt.
  virtual bool FTPMissingPathMayAppear() { return false; }
  virtual TMD5 GetMD5(const AnsiString& Path);
  // Whether the file Path holds the bytes of Local, by the hash its
  // listing gave: 0 the same, 1 other bytes, -1 cannot tell.
  virtual int32_t ListedHashMatches(const AnsiString& Path, TStream& Local) {
    (void)Path, (void)Local;
    return -1;
  }
  // Whether the file Path holds other bytes than the ones both sides last
  // held, by its listed hash and the one kept between runs: 1 other bytes,
  // 0 the same, 2 the bytes that came down since, -1 cannot tell.
  virtual int32_t ListedHashSinceKept(const AnsiString& Path) {
    (void)Path;
    return -1;
  }
  virtual int64_t GetMaxFileSize() { return 0; }

  // ---- notifications to the owning traverser ----
  void NotifyFTPStatus(const UnicodeString& AStatusText, bool CanProcessMessages);
  void NotifyFTPWork(int64_t AWorkCount, int64_t AResumedFrom, bool CanProcessMessages);
  void NotifyFTPWorkBegin(int64_t ResumedAt, bool CanProcessMessages);
  // Polled inside long transfers and loops: the run is aborting.
  bool EnquireAbort();
  tQVFTPFolderTraverse* Traverser() const;
  TFileCopyClass* theCopier() const;
  // A line, after the time, into the calling thread's protocol log when
  // protocol logging is on.
  void Log(const std::string& Line) const;

  // ---- names ----
  UnicodeString Raw2Wide(const AnsiString& raw) const;
  UnicodeString Raw2Wide(const UnicodeString& raw) const { return raw; }
  AnsiString Wide2Raw(const UnicodeString& wd) const;
  AnsiString Wide2Raw(const AnsiString& wd) const { return wd; }
  bool PresentInDirectoryListing(const UnicodeString& AName, bool Additional) const;
  static bool IsGene6(const std::string& Features);
  virtual AnsiString CleanFullISOTimestamps(const AnsiString& Info);

  // ---- beyond the shared contract ----
  // Raises ESideError when the server would take Path for another name.
  virtual void CheckName(const AnsiString& /*Path*/) {}
  // What the side can do beyond what the operations above answer.
  virtual void AdjustCapabilities(TSideCapabilities& /*C*/) {}

protected:
  bool NamesAreUTF8() const { return (FTPSettings.FTPFlags & 1) != 0; }

private:
  std::mutex PassedOverLock;
  std::set<AnsiString> PassedOverSeen;
  std::vector<std::pair<UnicodeString, UnicodeString>> PassedOver;
};

// The file-name form of a URL query part: from the first "?" on, "?" "/"
// ":" become "¿" "´" "·"; and back.
UnicodeString EncodeQueryPartOfName(const UnicodeString& name);
UnicodeString DecodeQueryPartFromFileName(const UnicodeString& name);
AnsiString EncodeQueryPartOfRawName(const AnsiString& name, bool UTF8);
AnsiString DecodeQueryPartOfRawName(const AnsiString& name, bool UTF8);

// Every adapter's upload runs this before contacting the server: a source
// that cannot be read fails here (EQVFTPAccessDenied).
void VerifySourceStreamReadable(TStream& source);
