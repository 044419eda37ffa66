// What a copier needs to know of its profile, copied once per run before the
// copying starts: a copier reads these and never the profile itself.
#pragma once

#include <cstdint>

#include "SideCapabilities.h"
#include "SyncExternalTool.h"
#include "SyncRunKinds.h"
#include "SysUtils.h"

struct TSpeedLimitJob;

struct TCopySettings {
  // ---- the run ----
  bool StartedInThread = false;
  bool RunningUnattended = false;
  bool TotallySilent = false;
  int32_t MaxUnattendedErrors = 2147483647;
  int32_t ThreadPriority = 3;
  int32_t TestIntegrityMode = 0;
  bool SendActionsLog = false;
  // The run as the speed limiter sees it (nullptr: no limit applies).
  TSpeedLimitJob* SpeedJob = nullptr;
  UnicodeString TxtCopying = u"Kopiere";

  // ---- the sides ----
  bool LeftToRight = false, RightToLeft = false;
  // The run did not list the side it copies to: what stands under a name
  // there is not known from a listing.
  bool DestinationsUnlisted = false;
  // What each side is: only a local side is copied by the copier's own
  // descriptor-relative copy, every other one through its traverser.
  TSideCapabilities LeftSide = LocalSideCapabilities(), RightSide = LocalSideCapabilities();
  bool LeftHasSecurity = false, RightHasSecurity = false;
  UnicodeString CopyToRightPath, ThisRightPath;

  // ---- copying ----
  tMoveModes MoveFilesMode = mmCopy;
  bool MoveByCopying = false;
  bool DoMoveDeletedFilesIntoFolder = false;
  bool BypassOSFileBuffering = false;
  // The system's copy function copies the files (it also does for files
  // with streams, and when the source's status cannot be read).
  bool UseWindowsAPIForProfile = false;
  bool VerifyCopiedFilesWithMD5 = false; // program setting of that name
  bool AlwaysAppend = false;
  bool DatabaseSafe = false;
  bool VerifyAfterCopy = false, RetryOnFailedVerification = false;
  bool CheckExistenceDuringCopying = false, CompareAgainDuringCopying = false;
  bool DontReplaceFiles = false;
  bool ExactMirrorOverwritesNewerFiles = false;
  bool SuppressReadErrors = false;
  bool Wait = false, TolerateDisconnections = false;
  int32_t WaitMinutes = 0;
  bool RecycleOverwrittenFiles = false, RecycleDeletedFiles = false;
  bool MultipleVersions = false, VersioningOnlyRight = false;
  bool DeleteOlderVersionsPermanently = false;
  bool ResetArchiveFlags = false;
  bool ConflictsAddDollar = false, ConflictsAddNumber = false, ConflictsAddUser = false,
       ConflictsAddTime = false;

  // ---- packages, encryption, partial updates ----
  int32_t EncryptionLevel = 0;
  bool DecryptR2L = false, UnzipAll = false, ZipDirectlyToDest = false;
  bool UseZIPPackages = false;
  bool UseRemoteUnzipService = false, UseProfileNameForPackage = false;
  bool ZipTopLevelFoldersSeparately = false, DontTimestampZIPs = false;
  bool ReplaceZIPPackages = false, FlatRightSide = false;
  int32_t FilesPerPackage = 25000;
  int64_t MaxSizeForPackage = int64_t(1) << 40; // larger files are copied plain
  UnicodeString ProfileName;
  UnicodeString IncomingPackagesFolder; // below the right base, for the remote unzip service
  bool PartialFileUpdating = false, UseRemoteMD5Service = false, PartialRemoteOneByOne = false;
  bool StoreTimestampInFileNameR = false, FilenameEncodingEvenIfNotSynthetic = false;
  bool MangleUTC = false;
  bool PartialFastMode = false, DontFallBackFromPartial = false, AutoResume = false;
  // Uploads to the right go as parts of this size (0: whole files).
  int64_t SplitLargeFiles = 0;
  int64_t MinPartialSize = 524288;  // program setting "MinPartialSize"
  UnicodeString NotForPartialMasks; // files never updated slice by slice
  // Incremental versions: the values of the profile's checkpoint strategy,
  // interval and checkpoint keeping (TCheckpointStrategy, TCheckpointKind,
  // TCheckpointKeeping).
  uint8_t CPStrategy = 0, NewCPInterval = 0, RemoveCheckpoints = 0;
  bool BuildAllIncrementalsAgainstCheckpoints = false;
  bool RemoveOldIncrementals = false, KeepOnlyXIfAllBlocksChange = false;
  int32_t RemoveIncrementalsOlderThanDays = 0, MaxVersions = 0;

  // ---- zip compression of copied files ----
  bool CompressIndividuallyR = false;
  int32_t ZipCompressionLevel = 2; // 0 none, 1 fastest, 2 normal, 3 maximum
  int64_t MaxPackageSize = 0;      // volume size of split archives
  bool ZIPEncryption = false;      // levels 3 to 6
  int32_t ZIPEncryptionType = 0;   // 0 (written as AES-256), 1..3 AES-128/192/256
  UnicodeString EncryptionPassword;
  UnicodeString NotToZipMasks; // program setting: files never zipped unless encrypted
  UnicodeString ThisLeftPath;
  // The external copying tool (none: empty) and the profile's six values
  // for its command lines.
  AnsiString ExternalCopyingTool;
  UnicodeString ExternalToolVars[6];
  // What the built-in rsync definitions take from the profile's remote side.
  TRsyncParameters Rsync;
  bool FilenameEncryption = false;
  uint64_t ProfileMainThreadId = 0;
  int32_t RunID = 0;

  // ---- times, attributes and security ----
  bool DontMirrorTimestamps = false;
  bool PreserveLastAccess = false;
  bool CopyADS = true; // "user." extended attributes travel with the file
  // The Macintosh streams of a file travel beside it on the right as an
  // AppleDouble companion, AppleDoublePrefix + its name.
  bool SplitResourceForks = false;
  UnicodeString AppleDoublePrefix = u"._";
  bool StripReadOnlyAttr = false;
  bool UseReferenceList = false;
  bool DetectUnchangedLeft = false, DetectUnchangedRight = false, DetectServerSizeMods = false;
  bool RedownloadServerModifiedUploads = false;
  bool ProcessSecurity = false;
  bool CopyOwner = false, CopyGroup = false, CopyPermissions = false;
  bool StripUnknownSIDs = false, CopyInheritedAsExplicitIfNecessary = false;
  bool TranslateSIDs = false;
  UnicodeString TargetDomain;
  bool TakeOwnershipAllowed = false;
};

// Read errors that a shadow copy would have avoided (locked or shared files).
inline bool IsErrorForVSSCode(int64_t Code) {
  return Code == 5 || Code == 32 || Code == 33;
}
// Files that only an exclusive open reads consistently (mail stores).
bool PathNeedsExclusiveAccess(const UnicodeString& Path);
