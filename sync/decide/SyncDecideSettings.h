// What the decisions about entries read of a profile and its run: one value,
// copied from the profile where a decision or a pass of decisions starts, so
// that the rules are plain functions over an entry and this value. Settings
// the run itself changes while it scans (a zipped right side found, deletions
// switched off after a reliability error, the answer to the size conflict
// question) are copied afresh with the next value, never kept from an older
// one.
//
// The sink is what a decision asks of the run it belongs to: log lines, what
// the sides hold (link targets, the byte comparison of two files), and what
// the destination side can do. The decisions read no file themselves.
#pragma once

#include <cstdint>

#include "SyncProfileKinds.h"
#include "SyncRunKinds.h"
#include "SysUtils.h"
#include "SysUtilsW.h"

// Sizes below 0 are unknown and match anything; with a block size above 0
// the sizes compare in whole blocks, rounded up.
bool SizesIdenticalInBlocks(int64_t A, int64_t B, int64_t Block);

// Upper 32 bits of a file time that stands for the zero date-time value.
constexpr uint32_t ZeroDateFileTimeHigh = 0x014F35A9;

// How far two times of one file may lie apart and still be the same.
// The defaults here and in TDecisionSettings are those of a new profile.
struct TTimeTolerance {
  bool IgnoreSeconds = false;
  bool IgnoreSmallTimeDifferences = true, IgnoreExactHourDifferences = true;
  int32_t MaxExactHourDiff = 1, MaxSecondsDiff = 2;
  // Equal times, or times within the tolerances.
  bool PrettyIdentical(TFileTime LTime, TFileTime RTime, int64_t EntryFlags) const;
};

struct TDecisionSettings {
  // Direction.
  bool LeftToRight = false, RightToLeft = false;

  // Times.
  TTimeTolerance Times;
  bool IgnoreTimestamp = false;
  bool AlwaysCopy = false, AdjustTimestampOnly = false, AdjustFolderTimes = false;

  // Sizes. With a block size the sizes compare in whole blocks.
  int64_t UsingBlockSize = 0;
  bool LargerMeansNewer = false, PreventZeroByteReplacements = true;

  // Exact mirror.
  bool ExactMirrorDeletes = false, ExactMirrorOverwritesNewerFiles = false;

  // Attributes; the extended ones only between local sides.
  bool AttributeComparison = false, ExtendedAttributeComparison = false;
  bool NeedArchiveFlags = false;
  bool LeftisFTP = false, RightIsFTP = false;

  // Shares.
  bool ShareSelectedFoldersOnly = false, SharesOK = false;

  // Contents and conflicts.
  tBinaryCompModes BinaryCompMode = bcmNone;
  tMoveModes MoveFilesMode = mmCopy;
  bool UseReferenceList = false;
  TDCActions DCAction = dcaTakeNewest;
  bool PartialFileUpdating = false, CompressIndividuallyR = false;
  bool ConflictLeftToRight = false, ConflictRightToLeft = false, ConflictCopyLargerFile = false;

  // Detail lines asked for ("/LOGLIST", share logging).
  bool LogFileList = false, LogShares = false;

  bool OneWay() const { return LeftToRight != RightToLeft; }
  bool GenericExactMirror() const { return ExactMirrorDeletes || ExactMirrorOverwritesNewerFiles; }
  bool SizeIdentical(int64_t A, int64_t B) const {
    return SizesIdenticalInBlocks(A, B, UsingBlockSize);
  }
};

class TFileListEntry;

// The targets of an entry's symbolic links on both sides.
struct TLinkTargets {
  // Both sides read link targets; a remote side has none to read.
  bool Comparable = false;
  // Empty: that side's link could not be read.
  UnicodeString Left, Right;
};

class TDecisionSink {
public:
  virtual ~TDecisionSink() = default;
  // One line to the run's log.
  virtual void Log(const UnicodeString& Line) = 0;
  // The entry's two copies compared byte for byte, each read from its
  // side's base: 0 equal, 32767 different, 32766 cancelled, any other value
  // the system error that kept a side from being read.
  virtual int32_t CompareContents(const TFileListEntry& E) = 0;
  // What the entry's links on both sides point to, each read from its
  // side's base; nothing is read when a side is not comparable.
  virtual TLinkTargets ReadLinkTargets(const TFileListEntry& E) = 0;
  // A comparison that failed or could not be made, counted once per entry:
  // Error 0 when the copies differ, else what CompareContents answered.
  virtual void CountContentsFailure(const TFileListEntry& E, int32_t Error) = 0;
  // What the side the profile copies to can do.
  virtual bool DestinationCanAdjustFolderTimes() = 0;
  virtual bool DestinationCanSetFileTimes() = 0;
  // Whether the right (or left) side can delete folders.
  virtual bool SideCanDeleteFolders(bool Right) = 0;
  // The shares comparison of a share item, by its two share numbers.
  virtual bool ShareSelected(int64_t LeftNum, int64_t RightNum) = 0;
  virtual bool IsBaseShare(int64_t LeftNum, int64_t RightNum) = 0;
  virtual bool SharePathsIdentical(int64_t LeftNum, int64_t RightNum) = 0;
  virtual bool SharePermissionsIdentical(int64_t LeftNum, int64_t RightNum,
                                         const UnicodeString& Name) = 0;
  // The share of that side has its number and its security descriptor.
  virtual bool ShareInfoComplete(bool Right, int64_t Num) = 0;
  // The file's time on that side as the side itself tells it to the
  // second (an FTP server's MDTM or MLST where its listing gives less);
  // false where it cannot tell.
  virtual bool ExactTime(const TFileListEntry& E, bool Right, TFileTime& Time) {
    (void)E, (void)Right, (void)Time;
    return false;
  }
  // The entry's file on the side the profile copies from (SourceRight)
  // against the checksum the other side's listing gave: 0 the same
  // contents, 1 other contents, -1 cannot tell (nothing was read).
  virtual int32_t SourceMatchesListedChecksum(const TFileListEntry& E, bool SourceRight) {
    (void)E, (void)SourceRight;
    return -1;
  }
  // The same by the hash of the destination's own kind that its listing
  // gave (the destination hashes the source's bytes its way).
  virtual int32_t SourceMatchesListedHash(const TFileListEntry& E, bool SourceRight) {
    (void)E, (void)SourceRight;
    return -1;
  }
};
