// The two-way rules over one entry: its sides now against the state kept of
// them at the end of the last run, so that a deletion is told from an
// addition and a change on one side from changes on both. Plain functions
// over an entry, the stored state, a settings value and a sink; the
// database read and the writes of deletion marks stay with the caller.
#pragma once

#include "SyncDecideSettings.h"
#include "SyncFileStuff.h"

// What the last run stored of one side of the item.
struct TStoredSide {
  bool Exists = false, Deleted = false, Folder = false;
  int64_t Size = 0;
  TFileTime Time = 0;
  // The record says its time is exact; without it a time on a whole minute
  // may be a coarse listing's.
  bool TimeExact = false;
  // The time was within the side's precision of the run's reading of it:
  // it proves nothing until the contents are compared.
  bool TimeUnproven = false;
  TCopyMode LastAction = cmUndetermined;
  TDateTime LastActionTime = 0;
};

struct TStoredSides {
  bool Found = false; // the item has a record at all
  TStoredSide L, R;
};

struct TTwoWaySettings {
  TDecisionSettings Base;
  bool DetectUnchangedLeft = false, DetectUnchangedRight = false, DetectDateConflicts = false;
  bool BothNewConflict = false, BothNewConflictCheckArchiveFlagAndTimestamp = false;
  bool LeftIsRemote = false, RightIsRemote = false;
  // The side keeps a file's time and size when another program replaces
  // its bytes; its listing gives a hash that tells the replacement.
  bool LeftTimesKeptOnReplace = false, RightTimesKeptOnReplace = false;
  bool LeftIsTotallyNew = false, RightIsTotallyNew = false;
  TSCActions SCAction = scaNothing;
  bool OverrideLeftSCANothing = false, OverrideRightSCANothing = false;
  bool DatabaseProbablyOutdated = false, RightIsRemoveable = false;
  // The last run's time as this run sees it, and as it was before this
  // run started (an unattended run sets LastRun to its own start).
  TDateTime LastRun = 0, OriginalLastRun = 0;
  // Detail lines of every decision to the log.
  bool Detail = false;
};

class TTwoWaySink {
public:
  virtual ~TTwoWaySink() = default;
  virtual void Log(const UnicodeString& Line) = 0;
  // Whether the folder of the entry on that side was written after Since;
  // a time that cannot be read counts as written.
  virtual bool FolderWrittenSince(const TFileListEntry& E, bool Right, TDateTime Since) = 0;
  // A conflict no rule decides: counted, logged and shown with Text.
  virtual void Conflict(TFileListEntry& E, const UnicodeString& Path,
                        const UnicodeString& Text) = 0;
  // Whether the missing side's item is really gone (the double check).
  virtual bool ConfirmGone(TFileListEntry& E) = 0;
  // The two copies of the file compared byte for byte, each read from its
  // side's base; a stop of the run ends it. 0 equal, 32767 different, 32766
  // stopped, any other value the system error that kept a side from being
  // read.
  virtual int32_t CompareContents(TFileListEntry& E) = 0;
  // The copy on the side other than Right against the hash of Right's file
  // that Right's listing gave: 0 the same bytes, 1 other bytes, -1 cannot
  // tell (a stop of the run ends the read).
  virtual int32_t MatchesListedHash(TFileListEntry& E, bool Right) {
    (void)E, (void)Right;
    return -1;
  }
  // Right's file against the hash Right kept of the bytes both sides last
  // held (an upload it confirmed, copies found alike): 1 other bytes since,
  // 0 the same, 2 the bytes that came down since (nothing told), -1 cannot
  // tell (nothing kept: the time proves nothing there).
  virtual int32_t ListedHashSinceKept(TFileListEntry& E, bool Right) {
    (void)E, (void)Right;
    return -1;
  }
  // A deletion the profile's rule keeps from happening, counted for the
  // side that keeps the item.
  virtual void CountKeptFromDeletion(bool KeptOnRight) = 0;
  virtual void LogDeletion(const TFileListEntry& E) = 0;
  // Whether the side refuses to delete folders.
  virtual bool SideRefusesFolderDeletion(bool Right) = 0;
  // Whether the side can set the time of a file it holds (without sending
  // the file again).
  virtual bool SideSetsTimesOfExistingFiles(bool Right) {
    (void)Right;
    return true;
  }
  // The file's time on that side as the side itself tells it to the
  // second (an FTP server's MDTM or MLST where its listing gives less);
  // false where it cannot tell.
  virtual bool ExactTime(const TFileListEntry& E, bool Right, TFileTime& Time) {
    (void)E, (void)Right, (void)Time;
    return false;
  }
};

struct TTwoWayOutcome {
  // The side (1 left, 2 right) whose stored state is to be marked deleted;
  // 0 none.
  int32_t MarkDeletedSide = 0;
  // The deletion rule is to be applied to the entry.
  bool ApplyDeletion = false;
};

// Whether the two-way rules look at the entry at all; AtOneTime: also at
// copies of the very same time.
bool TwoWayRulesApply(const TFileListEntry& E, bool AtOneTime = false);

// The action of an entry whose stored state is known. Path: its name in
// the database, for the log.
TTwoWayOutcome DecideTwoWay(TFileListEntry& E, const UnicodeString& Path,
                            const TStoredSides& Stored, const TTwoWaySettings& S,
                            TTwoWaySink& Sink);

// An item that is a folder on one side and no folder on the other: when
// only one side's kind changed since the record and the other side is as
// recorded, the changed side wins (true, CopyMode set to copy it over the
// other); otherwise the entry is left as it is. The contents of a folder
// that is to be replaced are the caller's to check.
bool DecideTwoWayKindChange(TFileListEntry& E, const UnicodeString& Path,
                            const TStoredSides& Stored, const TTwoWaySettings& S,
                            TTwoWaySink& Sink);

// The profile's conflict rule over the two copies of the entry; copies
// found to hold the same bytes are in sync instead (nothing copied).
void ResolveTwoWayConflict(TFileListEntry& E, const UnicodeString& Path, const UnicodeString& Text,
                           const TTwoWaySettings& S, TTwoWaySink& Sink);

// Which copy a rename-and-copy-both rule renames, by the direction and
// which side is remote.
TCopyMode RenameCopyMode(TCopyMode Current, const TTwoWaySettings& S);

// The deletion of an item gone from one side, as the profile's rule says.
// DoDBDeletions: deletions are allowed in this pass. The slot and flags are
// for the detail line only.
void ApplyTwoWayDeletionRule(TFileListEntry& E, bool DoDBDeletions, const TTwoWaySettings& S,
                             TTwoWaySink& Sink, int32_t UseRightIdx, int32_t RightVolIdx,
                             uint32_t RightFlags);
