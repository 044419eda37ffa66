// Folder traversers: one side of a profile, listed folder by folder one
// directory item at a time, plus the file operations the scanning,
// comparison, run and copy stages need on that side.
//
// Listings report by result codes, not exceptions: 0 an item was delivered,
// 18 no more items, otherwise a Windows error number; the code is also kept
// in InOutRes.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Classes.h"
#include "QVMD5Utils.h"
#include "SideCapabilities.h"
#include "SyncFileStuff.h"
#include "SysUtils.h"
#include "SysUtilsW.h"

class TWideMask;
class TBeneathBase;
// Attribute of a FIFO, socket or device where a layer lists one; the local
// listing leaves them out (below).
constexpr uint32_t FILE_ATTRIBUTE_DEVICE = 0x40;
// FIFOs, sockets and devices that local listings of this process left out,
// each named in the calling thread's run log as it was found: they are never
// opened and never copied as files.
extern std::atomic<int64_t> SpecialFilesNotCopied;

// Result of the rename operations.
enum tRenameResult : uint8_t { rrOK, rrDestExists, rrSourceLocked, rrOtherError };
// "OK", "Dest Exists", "Source Locked", "Other Error".
UnicodeString RenameResultText(tRenameResult R);

// Takes a file name, returns it decrypted when file-name encryption applies.
using DecryptionFunc = std::function<UnicodeString(const UnicodeString&)>;

// Results of the last operation, shared or per calling thread.
class TQVFolderTraverseThreadData : public TObject {
public:
  int64_t FInOutRes = 0;
  UnicodeString FErrorMsg;
  UnicodeString FLastUploadedFile;
  uint32_t FLastFileAttributes = 0;
  TFileTime FLastFileTime = 0;
  int64_t FLastFileFlags = 0;
  bool FCacheUsed = false;
};

// Uploads: a block-level update of the file the side already holds under
// the name (the base). The copier's digests of the base's slices and of the
// source's tell which slices differ; the side writes only those into the
// base, which steps aside under an interim name meanwhile and takes the
// name back once complete: the name never holds a mix of the old file and
// the new one. Offered only to a side whose
// Capabilities() say SliceUpdates; a side sends the whole file instead when
// the base is not as the copier knows it, and says why.
struct TQVSliceUpdate {
  // Bytes per slice; the last slice of a file may be shorter.
  int64_t SliceSize = 0;
  // The base the digests describe: its size and modification time (UTC).
  int64_t BaseSize = -1;
  TFileTime BaseTime = 0;
  // Per slice of the source: it differs from the base. A slice beyond the
  // list is written.
  std::vector<bool> Changed;
  // The base stands under its interim name, where a broken-off update
  // left it: the changed slices it wrote hold the source's bytes already.
  // The side sets ContinuedAt: the slices before it were not written again.
  bool Continue = false;
  int64_t ContinuedAt = 0;
  // Set by the side: whether the base was updated (false: the whole file
  // was sent, for the reason in NotUsed), and the slices written and kept.
  bool Used = false;
  UnicodeString NotUsed;
  int64_t SlicesWritten = 0, SlicesSkipped = 0;
  // Set by the copier when the digests of the base came from elsewhere: the
  // updated file is proven against the source before it takes the name (its
  // file name in the folder of the destination); false sends it whole.
  std::function<bool(const UnicodeString& WorkName)> CheckWhole;
  bool MustWrite(int64_t Slice) const {
    return Slice < 0 || size_t(Slice) >= Changed.size() || Changed[size_t(Slice)];
  }
};

// How one transfer of QVGet and QVPut runs. Fields a side cannot honour are
// refused by it (ESideError), never ignored.
struct TQVTransferOptions {
  // The size the transfer must have, -1 when not checked.
  int64_t ExpectedSize = -1;
  // Uploads: split into parts of this size (0 none).
  int64_t SplitSize = 0;
  // The copier's transfer bits (2 verify after upload, 4 retry a failed
  // verification, 8 a work file of the program's own, ...).
  int32_t OpFlags = 0;
  bool CanOverwrite = true;
  // Uploads: the run's listing of the destination's folder, read from the
  // side moments ago, held no item of this name; the side is not asked.
  bool DestKnownMissing = false;
  // Uploads: the run's listing held a file of this name, of ListedDestSize
  // bytes (-1: not told) and time ListedDestTime (UTC, 0: not told) to
  // within ListedDestPrecision. Another file found under the name before
  // the copy takes it was put there since, and is not replaced.
  bool DestListed = false;
  int64_t ListedDestSize = -1;
  TFileTime ListedDestTime = 0;
  TFileTime ListedDestPrecision = 0;
  // Continue an earlier partial transfer of KnownIncompleteSize bytes.
  bool Append = false;
  bool AutoResume = false;
  int64_t KnownIncompleteSize = -1;
  // Uploads: the times the new file gets (0 = leave the side's own).
  TFileTime TargetTime = 0;
  TFileTime TargetCreationTime = 0;
  // Uploads: the permission bits the new file gets once whole (-1: the
  // side's own); sides that keep modes carry them.
  int32_t SourceMode = -1;
  // Uploads: read back the time the side really stored
  // (GetLastUploadedEffectiveFileTimeAndSize).
  bool NeedEffectiveDestStamp = false;
  // Downloads: receives the source's modification time when not nil.
  TFileTime* SourceTime = nullptr;
  // Downloads: receives the source's permission bits when not nil (-1:
  // the side does not say).
  int32_t* FoundSourceMode = nullptr;
  // Uploads: the copier's offer of a block-level update (nil: none).
  TQVSliceUpdate* Slices = nullptr;
  // Called with the bytes moved so far; false stops the transfer (it then
  // raises EQVFTPCanceled and leaves no partial file under the name).
  std::function<bool(int64_t Done)> Progress;
};

// How FindFirst lists a folder.
struct TFindOptions {
  // Read the folder from the side, not from a listing kept earlier.
  bool ForceFreshRead = false;
  bool ServerBaseHasBeenHandled = false;
  // The scan goes on below: a side may list the whole tree at once.
  bool PrepareRecursive = false;
  // Checksums with the listing where the side gives them cheaply.
  bool WantMD5IfEasy = false;
  // This listing is attempt Attempt of at most MaxAttempts.
  int32_t MaxAttempts = 1;
  int32_t Attempt = 1;
};

// Set while any FindTopmostValidPath walks; the WebDAV adapter reads it.
extern std::atomic<bool> FindingTopmostValidPath;

class tQVFolderTraverse : public TObject {
public:
  tQVFolderTraverse();
  ~tQVFolderTraverse() override;
  tQVFolderTraverse(const tQVFolderTraverse&) = delete;
  tQVFolderTraverse& operator=(const tQVFolderTraverse&) = delete;

protected:
  TQVFolderTraverseThreadData* FSharedData = nullptr;
  bool FMultiThreadedMode = false;
  // Set by a subclass whose one object serves several threads at once.
  bool FNeedThreadData = false;

public:
  // Set by any scanning thread that sees the run abort, read by all.
  std::atomic<bool> TravAborted{false};
  bool CacheReadAllowed = true;
  bool CloudCacheReadAllowed = true;
  bool AutoDetectVax = false;
  bool VaxMode = false;
  int32_t UsingBlockSize = 0;
  UnicodeString BasePath;
  bool DetectHardLinks = false;

  bool MultiThreadedMode() const { return FMultiThreadedMode; }

  // ---- results of the last operation (shared or per thread) ----
  int64_t InOutRes() const;
  void SetInOutRes(int64_t V);
  // Safe on a nil traverser: "Unknown Error (Traverser nil)".
  static UnicodeString ErrorMsgOf(const tQVFolderTraverse* T);
  UnicodeString ErrorMsg() const { return ErrorMsgOf(this); }
  void SetErrorMsg(const UnicodeString& V);
  UnicodeString LastUploadedFile() const;
  void SetLastUploadedFile(const UnicodeString& V);
  uint32_t LastFileAttributes() const;
  void SetLastFileAttributes(uint32_t V);
  TFileTime LastFileTime() const;
  void SetLastFileTime(TFileTime V);
  int64_t LastFileFlags() const;
  void SetLastFileFlags(int64_t V);
  bool CacheUsed() const;
  void SetCacheUsed(bool V);

  // ---- virtual operations (the abstract ones raise "Abstract Error" here) ----
  virtual void SetMultiThreadedMode(bool Value);
  virtual bool CanDoMultiThreadedFolderScanning();
  virtual bool NeedSeparateTraversersForEachThread();
  virtual bool IncompatibleWithCaseSensitivityMode(const UnicodeString& APath);
  virtual int32_t ChDir(const UnicodeString& Path);
  virtual bool DirectoryExists(const UnicodeString& Path, bool NoCache);
  virtual bool FileExists(const UnicodeString& Path,
                          bool NeedToKnowIfIsDirectoryViaLastFileAttributes, int32_t Retries);
  virtual int64_t FileSize(const UnicodeString& Path, bool NeedFileTime, int32_t Retries);
  // Path is a folder path followed by a mask. F must hold no item; on 0 it
  // holds a new item owned by the traverser until FindClose.
  virtual int64_t FindFirst(const UnicodeString& Path, uint32_t Attr, PDirType& F,
                            const TFindOptions& Options);
  virtual int64_t FindNext(PDirType& F);
  virtual void FindClose(PDirType& F);
  // Path of the first file whose (decrypted) name matches the mask at the
  // end of Path; empty when the folder lists nothing; raises mask +
  // " not found" when items were listed but none matched.
  virtual UnicodeString FindFileByMask(const UnicodeString& Path, int64_t& ASize,
                                       bool FilenameEncryption,
                                       const DecryptionFunc& PossiblyDecryptFilename);
  virtual bool ReadSomeSpecificFiles(const AnsiString& theItems, bool ClearBuffers,
                                     bool AllFilesAreLate);
  virtual bool ReadSomeSpecificFiles(TStringList* theItems, bool ClearBuffers,
                                     bool AllFilesAreLate);
  virtual bool HandleFindClose(THandle hFindFile);
  virtual bool GetLastUploadedEffectiveFileTimeAndSize(TFileTime& theStamp, int64_t& theSize);
  // That time is as precise as the side keeps it, not a coarse listing's.
  virtual bool LastUploadedEffectiveTimeIsExact() { return false; }
  // The side confirmed that time for the bytes sent (a side that stamps
  // what it receives with its own time).
  virtual bool LastUploadedEffectiveTimeConfirmed() { return false; }
  virtual bool CanSetTimeStampForFiles(bool ForExistingFiles, bool ShouldBeProbable);
  virtual void NotifyAborting();
  virtual bool CanResume();
  // An upload can write only the changed slices of a file (TQVSliceUpdate).
  virtual bool CanUpdateSlices();
  // A download can read one piece of a file (QVGetRange).
  virtual bool CanReadRanges();
  // Bits 0|1: files can be renamed; bits 2|3: folders.
  virtual uint32_t CanRename();
  virtual bool CanDeleteFolders();
  virtual bool ShouldAssumeAllFoldersExistWhileScanning();
  virtual char16_t GetDelim();
  virtual bool ShouldCheckEvenApparentlyAbsentFolders();
  virtual bool MakeSurePathExists(const UnicodeString& Path, int32_t& Counter,
                                  bool IncludesFileName, bool RaiseException);
  virtual tRenameResult RenameFolder(const UnicodeString& OldName, const UnicodeString& NewName);
  virtual tRenameResult RenameFile(const UnicodeString& OldName, const UnicodeString& NewName);
  virtual void DownloadFile(const UnicodeString& FromName, const UnicodeString& ToName);
  // Asks the side itself about one entry its listing did not show: 1 there
  // (size and UTC time filled in), 0 the side says it is not there, -1 the
  // side cannot be asked. Any other answer is raised.
  virtual int32_t CheckOneFileDirectly(const UnicodeString& Path, bool IsFolder, int64_t& Size,
                                       TFileTime& Time);
  virtual bool SwitchPassiveMode();
  // The time of the file Path as the side tells it to the second where its
  // listing gives less (UTC); false where it cannot tell.
  virtual bool ExactFileTime(const UnicodeString& Path, TFileTime& Time);
  virtual bool CanGetMD5();
  virtual TMD5 GetMD5(const UnicodeString& Path);
  // Whether the file Path holds the bytes of Local (read from its start),
  // by the hash this side's listing gave for it: 0 the same, 1 other
  // bytes, -1 the side cannot tell (nothing was read).
  virtual int32_t ListedHashMatches(const UnicodeString& Path, TStream& Local);
  // Whether the file Path holds other bytes than the ones this program last
  // saw both sides hold, by the hash this side's listing gave and the one
  // it kept since: 1 other bytes, 0 the same, 2 the bytes that came down
  // since, -1 the side cannot tell.
  virtual int32_t ListedHashSinceKept(const UnicodeString& Path);
  virtual bool DeleteFile(const UnicodeString& urlpath, bool& ReallyExistedAndHasBeenDeleted);
  // Work files of writes a killed run broke off (the side's record of its
  // own writes names them): each with the path shown and what removes it
  // (true when it is gone), handed out once.
  struct TBrokenOffWrite {
    UnicodeString Shown;
    std::function<bool()> Remove;
  };
  virtual std::vector<TBrokenOffWrite> TakeBrokenOffWrites() { return {}; }
  // Lets up to Count further connects of this side's settings (the
  // copiers' own) take a connection opened in the background meanwhile;
  // false where the side opens none.
  virtual bool OpenSpareConnections(int32_t /*Count*/) { return false; }
  // Whether a connection opened so is still logging in while none stands
  // ready: a further connect now would wait for it.
  virtual bool SpareConnectionOpening() { return false; }
  // Names on the side that no folder of this computer can hold, which the
  // listings left out: each name as the side has it, and the reason;
  // handed out once.
  virtual std::vector<std::pair<UnicodeString, UnicodeString>> TakeNamesPassedOver() { return {}; }
  virtual int64_t DeleteFolder(const UnicodeString& urlpath);
  virtual bool CanHasDotDirs();
  virtual bool CompatibleWithAutoResumeMode();
  virtual bool CanAdjustFolderTimes();
  virtual void FreeDirectoryListing();
  virtual bool CachingAllowed();
  virtual bool SetTimestampFromUTC(const UnicodeString& filename, TFileTime timestamp,
                                   TFileTime creationtimestamp);
  virtual std::set<char> GetDisallowedChars();
  virtual uint32_t AdditionalFeatures();
  // What this side can do; the base composes it from the questions above.
  virtual TSideCapabilities Capabilities();
  // Reads the whole file Source of this side into Dest from its position.
  // Failures raise ESideError (NotFound, Refused, ...) or a protocol
  // exception; the base refuses.
  virtual void QVGet(const UnicodeString& Source, TStream& Dest, const TQVTransferOptions& O);
  // Writes the rest of Source as the file Dest of this side. The name holds
  // the old content or the whole new one, never a part of it: the data goes
  // to a work file that replaces Dest only when complete. The base refuses.
  virtual void QVPut(TStream& Source, const UnicodeString& Dest, const TQVTransferOptions& O);
  // Small new files put several at once (an upload window): QVPutQueued
  // does what QVPut does before any byte moves and raises what QVPut would
  // raise there; it answers nil where the file must go by QVPut (the name
  // is taken, or the file or its options do not fit a window), and the
  // file is then untouched. QVPutWindow sends the files queued, at most
  // PutWindowSize of them (0: the side has no window), and places each
  // that arrived whole under its name; each fails alone, and a stop or a
  // lost connection leaves the files not placed failed with it. The bases
  // have no window.
  class TQueuedPut {
  public:
    virtual ~TQueuedPut() = default;
    std::string Data;
    // After QVPutWindow: under its name; else why not.
    bool Placed = false;
    std::exception_ptr Error;
  };
  virtual size_t PutWindowSize() { return 0; }
  virtual int64_t PutWindowLargest() { return 0; }
  virtual std::unique_ptr<TQueuedPut> QVPutQueued(std::string Data, const UnicodeString& Dest,
                                                  const TQVTransferOptions& O) {
    (void)Data, (void)Dest, (void)O;
    return nullptr;
  }
  virtual void QVPutWindow(const std::vector<TQueuedPut*>& Files) { (void)Files; }
  // Reads Length bytes of the file Source from Offset into Dest at its
  // position; fewer only where the file ends first (a Length beyond the end
  // reads to it). The count read; SourceTime, when not nil, receives the
  // file's modification time as QVGet gives it. The base refuses.
  virtual int64_t QVGetRange(const UnicodeString& Source, int64_t Offset, int64_t Length,
                             TStream& Dest, TFileTime* SourceTime = nullptr);
  // Whether the server of this side copies (MoveOnly: moves) a file to the
  // side To itself, the data never passing through here. The base cannot.
  virtual bool CanCopyDirectlyTo(tQVFolderTraverse& To, bool MoveOnly);
  // That copy of Source to Dest of To, as QVPut's: complete or not at all.
  virtual void CopyDirectlyTo(const UnicodeString& Source, tQVFolderTraverse& To,
                              const UnicodeString& Dest, bool MoveOnly);

  // The highest level above path the side lets ChDir enter; adjustoffset
  // (when given) is adjusted to point at the same place from there.
  UnicodeString FindTopmostValidPath(const UnicodeString& path, UnicodeString* adjustoffset);

protected:
  // The thread-data object for the calling thread (see FNeedThreadData).
  TQVFolderTraverseThreadData* TD() const;
};

// Frees every item of a list of DirType pointers (or packed items, see
// SyncPackedDirList.h) and the list; List = nil.
void CleanFiles(TList*& List);

// The traverser for local folders. Listings read the folder through its open
// descriptor (getdents64 + statx relative to it), never by full paths.
// "Computer/*" lists the mount points of local and network file systems;
// "//server/*" lists the server's disk shares.
class tQVWindowsFolderTraverse : public tQVFolderTraverse {
public:
  tQVWindowsFolderTraverse();
  ~tQVWindowsFolderTraverse() override;

  // The open listing's state.
  struct TLocalFind {
    int Fd = -1;                              // the open folder
    std::vector<char> Buf;                    // getdents64 buffer
    size_t Pos = 0, Len = 0;                  // unread part of Buf
    UnicodeString Folder;                     // the listed folder
    UnicodeString Mask;                       // name mask ("*" when none)
    AnsiString MaskUTF8;                      // the mask as bytes, for a single-name lookup
    std::shared_ptr<const TWideMask> Matcher; // the compiled mask unless MatchAll
    bool MatchAll = true;                     // mask "*"
    bool Single = false;      // mask without wildcards: one name, looked up directly
    uint32_t ExcludeAttr = 0; // hidden/system/folder bits not asked for
  };
  TLocalFind SR;
  // Taken and released under OwnerLock.
  uint32_t OwnedByThreadID = 0;
  UnicodeString FindingPath;
  bool FindingPathOK = false;
  bool EnumeratingDrives = false;
  // Index of the current mount point in Drives (in place of a drive letter).
  int32_t CurrentDrive = 0;
  TList* SharesList = nullptr;
  int32_t SharesIdx = 0;
  // The side's current folder as ChDir set it; the process's is never changed.
  UnicodeString CurrentFolder;
  // Path as this side sees it: a relative path is taken from CurrentFolder.
  UnicodeString Resolve(const UnicodeString& Path) const;

  bool CanDoMultiThreadedFolderScanning() override { return true; }
  // Linux names are case-sensitive, so the case-sensitive mode fits every path.
  bool IncompatibleWithCaseSensitivityMode(const UnicodeString&) override { return false; }
  uint32_t CanRename() override { return 15; }
  bool CanResume() override { return true; }
  char16_t GetDelim() override { return u'/'; }
  // What a local folder can do, before a traverser exists: the registry's
  // entry for local sides. Capabilities() answers the same from the
  // questions above (which a subclass may answer otherwise).
  static TSideCapabilities LocalCapabilities();
  TSideCapabilities Capabilities() override {
    TSideCapabilities C = tQVFolderTraverse::Capabilities();
    C.Local = true;
    return C;
  }
  // Below BasePath every folder is opened from the base without following
  // a link; a link on the way is refused (Refused). QVPut writes a marked
  // interim file beside Dest (the copier's, see CopyFileData) that a later
  // listing removes when a killed transfer left it.
  void QVGet(const UnicodeString& Source, TStream& Dest, const TQVTransferOptions& O) override;
  void QVPut(TStream& Source, const UnicodeString& Dest, const TQVTransferOptions& O) override;
  bool GetLastUploadedEffectiveFileTimeAndSize(TFileTime& theStamp, int64_t& theSize) override;
  bool LastUploadedEffectiveTimeIsExact() override { return true; }

  int64_t FindFirst(const UnicodeString& Path, uint32_t Attr, PDirType& F,
                    const TFindOptions& Options) override;
  int64_t FindNext(PDirType& F) override;
  void FindClose(PDirType& F) override;
  bool HandleFindClose(THandle hFindFile) override;
  // Tests that Path can be entered and makes it CurrentFolder, against
  // which every relative path of this traverser resolves.
  int32_t ChDir(const UnicodeString& Path) override;
  bool DirectoryExists(const UnicodeString& Path, bool NoCache) override;
  bool FileExists(const UnicodeString& Path, bool NeedToKnowIfIsDirectoryViaLastFileAttributes,
                  int32_t Retries) override;
  int64_t FileSize(const UnicodeString& Path, bool NeedFileTime, int32_t Retries) override;
  bool DeleteFile(const UnicodeString& urlpath, bool& ReallyExistedAndHasBeenDeleted) override;
  int64_t DeleteFolder(const UnicodeString& urlpath) override;
  tRenameResult RenameFolder(const UnicodeString& OldName, const UnicodeString& NewName) override;
  tRenameResult RenameFile(const UnicodeString& OldName, const UnicodeString& NewName) override;
  bool MakeSurePathExists(const UnicodeString& Path, int32_t& Counter, bool IncludesFileName,
                          bool RaiseException) override;
  bool SetTimestampFromUTC(const UnicodeString& filename, TFileTime timestamp,
                           TFileTime creationtimestamp) override;
  void DownloadFile(const UnicodeString& FromName, const UnicodeString& ToName) override;

  int32_t ListShares(const UnicodeString& Path, PDirType& F);
  bool FillDriveData(PDirType& F);
  void FillRandomData(PDirType& F);

  // Mount points of local and network file systems, in mount order.
  static std::vector<AnsiString> LocalMountPoints();

private:
  std::mutex OwnerLock;
  std::vector<AnsiString> Drives;
  // BasePath registered as a side's base while transfers use it.
  std::mutex BaseLock;
  std::unique_ptr<TBeneathBase> OwnBase;
  UnicodeString OwnBasePath;
  void KeepBaseRegistered();
  void Release();
  void CloseFolder();
  // Next entry of the open folder that passes mask and filter into F.
  int64_t ReadNextEntry(PDirType& F);
  // Fills F from the entry Name of the open folder: 0 when filled, -1 when
  // it is gone or filtered out, else the error that stopped its examination.
  // FillEntry's answer for a FIFO, socket or device (its kind in
  // SpecialKind): no entry.
  static constexpr int64_t SpecialEntry = -2;
  const char16_t* SpecialKind = u"";
  int64_t FillEntry(const char* Name, PDirType& F);
};
