// The copier's one door to zip archives: open or create, add files (whole or
// as byte ranges), extract, test and close, with the failures turned into
// flags, counters and texts that the callers read afterwards.
//
// Passwords are the caller's own and only that one is tried; they go to the
// archive as UTF-8. New archives with a password are always WinZip AES
// (256-bit unless 128 or 192 is asked for); PKZIP classic is read, never
// written. Extraction refuses names and links that would leave the target.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "StringListT.h"
#include "SysUtils.h"
#include "SysUtilsW.h"

class TZipArchive;
struct TPartialUpdateLogic;

enum TZFCryptoAlgorithm { caPkzipClassic, caAES_128, caAES_192, caAES_256 };
enum TZFSpanningMode { smNone, smSplitting };
enum TZFCompressionLevel { clNone, clFastest, clNormal, clMax };
enum TZFProcessOperation { poAdd, poExtract, poTest, poDelete };
enum TZFProgressPhase { ppStart, ppProcess, ppEnd };

// The name of a slice member: "<name>_offs_<start>.part".
UnicodeString ZipSliceMemberName(const UnicodeString& StoredPath, int64_t Start);
// "Modified: YYYY-MM-DD HH:MM:SS UTC" of a file time.
AnsiString ZipModifiedComment(TFileTime SrcDate);
// The comment of the first slice member of an archive. DepSeqNum < 0 and an
// empty DependsOnName are left out.
AnsiString ZipSliceComment(int64_t SliceSize, uint32_t SeqID, int32_t SeqNum, int32_t DepSeqNum,
                           const UnicodeString& DependsOnName);
void ParseSliceComment(const AnsiString& Comment, int64_t& SliceSize, int32_t& SeqNum,
                       int32_t& DepSeqNum, uint32_t& SeqID, UnicodeString& DependsOnName,
                       bool SkipDependencies);

class TdmZIPPackages {
public:
  TdmZIPPackages();
  ~TdmZIPPackages();
  TdmZIPPackages(const TdmZIPPackages&) = delete;
  TdmZIPPackages& operator=(const TdmZIPPackages&) = delete;

  UnicodeString LastErrorMsg;
  UnicodeString CurrentFileName;
  bool SourceFileSpecificErrorOccurred = false;
  bool GeneralZIPErrorOccurred = false;
  bool JustCanceled = false;
  bool PasswordProblem = false;
  int32_t LockedSourceFiles = 0;
  int32_t MissingSourceFiles = 0;
  int32_t TotalSourceFileErrors = 0;
  int32_t LastErrorCode = 0;
  int64_t TotalUncompressed = 0;
  int64_t LastWin32Error = 0;
  AnsiString TheComment;
  // Names of failed sources with their system error codes; the caller
  // empties it.
  std::vector<std::pair<UnicodeString, int64_t>> FailedFileList;
  // When set, the targets of extracted files are appended.
  std::vector<UnicodeString>* PutFilenamesIn = nullptr;

  // Unpacking. CarryMemberModes (the profile copies permissions): a
  // member's permission bits as stored, set-id and sticky bits only for a
  // user other than root; otherwise they pass the umask, and never leave a
  // file writable by all. A member may unpack to UnpackRatio times its
  // compressed size, at least UnpackFloor bytes (UnpackRatio 0: no limit);
  // one that would unpack to more stops the unpacking.
  bool CarryMemberModes = false;
  int64_t UnpackRatio = 1000;
  int64_t UnpackFloor = int64_t(64) << 20;

  // Settings of the archiver.
  TZFCompressionLevel CompressionLevel = clNormal;
  // smSplitting cuts the archive into volumes of CustomVolumeSize bytes
  // when it is closed (".z01", ".z02", ..., the last keeps ".zip").
  TZFSpanningMode SpanningMode = smNone;
  int64_t CustomVolumeSize = 0;
  // Volumes besides the last that the last close wrote, or that the open
  // split archive has.
  int32_t VolumeNumber = 0;
  // The volume that failed the last opening of a split archive, missing or
  // damaged (0: the last volume); -1 when none did.
  int32_t FailedVolume = -1;

  // The run's abort poll (true: abort); none means never.
  std::function<bool()> AbortPoll;
  // Progress of a write, extract or test in percent of the whole step.
  std::function<void(const UnicodeString& FileName, double Progress, TZFProcessOperation,
                     TZFProgressPhase, bool& Cancel)>
      OnFileProgress;

  // Fetches volume N of a split archive that is not there into VolumeFile
  // (the copier copies it from the other side); true when it did.
  std::function<bool(int32_t N, const UnicodeString& VolumeFile)> OnRequestVolume;

  // Opens (or creates, at the first write) the archive. A split archive
  // (the last volume named) is joined from its volumes beside them; when
  // members are added, the joined archive replaces the set at close and is
  // split again with the current volume size.
  bool OpenArchive(const UnicodeString& Path, const UnicodeString& ThePassword,
                   TZFCryptoAlgorithm EncryptionType);
  bool Active() const;
  // Adds one source file (whole); Known is its stat when the caller just
  // took it (links followed). True when it went in without error,
  // general error or cancellation. In an update batch the file is only
  // queued and read when the batch is committed.
  bool AddFile(const UnicodeString& Path, const UnicodeString& StoredPath, bool Exclusive,
               bool OnlyIfNewer, bool StorePath, TPartialUpdateLogic* PUD, TFileTime SrcDate,
               int64_t SrcSiz, int64_t DstSiz, int64_t _MaxZipSize, bool* PIsIncomplete,
               bool ReopenArchiveOnError, bool DontMirrorTimestamps, int64_t ContinuePartialFromPos,
               const struct stat* Known = nullptr);
  // Queues the bytes Start..Start+Len of Path as member Name (attribute
  // 0x20, SrcDate), with TheComment as its comment; clears TheComment.
  bool AddFileRange(const UnicodeString& Path, const UnicodeString& Name, int64_t Start,
                    int64_t Len, TFileTime SrcDate);
  // Queues a member holding Text (attribute 0x20, the time of now).
  bool AddTextMember(const UnicodeString& Name, const AnsiString& Text);
  int32_t DeleteFiles(const UnicodeString& Mask);

  void ExtractFilesTo(const UnicodeString& Path, const UnicodeString& ForcedFilename);
  void ExtractFilesRelativeTo(const UnicodeString& Path);
  void TestTheFiles();
  bool ArchiveContainsParts();

  // Members added until EndUpdate are only queued; EndUpdate writes them.
  void BeginUpdate();
  void EndUpdate();
  bool InUpdate() const { return FInUpdate; }
  int64_t ArchiveSize() const;
  int64_t FileCount() const;
  struct TMemberInfo {
    UnicodeString Name;
    int64_t Size = 0;
    AnsiString Comment;
    bool Encrypted = false;
    uint64_t Index = 0; // the archive's own index of the member
    uint64_t CompressedSize = 0;
  };
  std::vector<TMemberInfo> Members() const;

  // The member of that archive index (TMemberInfo::Index), or the first of
  // that name, read in steps into Sink; false (LastErrorMsg, PasswordProblem
  // set) when it could not be read whole or Sink stopped.
  bool ReadMemberAt(uint64_t Index, const std::function<bool(const char*, size_t)>& Sink);
  bool ReadMemberTo(const UnicodeString& Name,
                    const std::function<bool(const char*, size_t)>& Sink);
  // The password the archive was opened with.
  UnicodeString Password() const { return UTF8Decode(FPassword); }

  void CloseArchive(bool RaiseExceptionIfAnySourceFileError, bool RaiseIfCanceled);
  static bool IsValidArchiveFile(const UnicodeString& Path);
  // Deletes the archive and, when it is the last volume of a split set,
  // the volumes it names (after it, so that no reader finds half a set).
  static bool DeleteArchiveFile(const UnicodeString& Path);

  // The most a member of that compressed size may unpack to; 0: no limit.
  uint64_t UnpackLimit(uint64_t Compressed) const;

private:
  void ResetForOperation();
  // Writes the queued members; KeepOpen reopens the archive for more.
  bool Commit(bool KeepOpen = true);
  bool Poll();
  void PerFileFailure(const UnicodeString& Name, int64_t Win32, int32_t Code,
                      const UnicodeString& Msg);
  void Extract(const UnicodeString& Path, bool KeepFolders, const UnicodeString& Forced,
               bool TestOnly);
  // The permission bits of an unpacked member stored with UnixMode.
  mode_t ModeOf(uint32_t UnixMode) const;
  size_t ThePasswordLength() const;
  bool JoinVolumes(int32_t Volumes);
  void DropJoined();
  // The file the archiver works on: the joined copy of a split archive.
  std::string OpenedPath() const;
  // The slice-wise adding of AddFile: only the slices that differ from the
  // base's digests in PUD, then "MD5.TXT" with the whole file's MD5.
  void AddPartially(const UnicodeString& Path, const UnicodeString& StoredPath,
                    TPartialUpdateLogic& PUD, TFileTime SrcDate, int64_t DstSiz);

  std::unique_ptr<TZipArchive> FZip;
  std::string FPassword; // UTF-8
  TZFCryptoAlgorithm FEncryption = caAES_256;
  bool FInUpdate = false;
  // The joined copy of an open split archive (empty when none), and
  // whether members were written to it: then it replaces the set at close.
  std::string FJoined;
  bool FJoinedChanged = false;
  // Members queued since the last write: stored name and source path.
  std::vector<std::pair<std::string, std::string>> FQueued;
};
