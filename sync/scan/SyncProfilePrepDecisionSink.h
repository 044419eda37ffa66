// The profile's own run behind the decisions its members make: the run's
// log, its sides (their link targets and byte comparison, with the status it
// shows meanwhile and the failures it counts) and its traversers.
#pragma once

#include "SyncDecideSettings.h"

class tQVFolderTraverse;
class tSyncProfilePrep;

// The traversers over which the thread that pairs a level listed it: each
// scanning thread may hold its own connections, and a side asked from the
// decisions is asked over them. Set for the pairing's time.
class TPairingSides {
public:
  TPairingSides(tQVFolderTraverse* Left, tQVFolderTraverse* Right);
  ~TPairingSides();
  TPairingSides(const TPairingSides&) = delete;
  TPairingSides& operator=(const TPairingSides&) = delete;
  // The thread's traverser of that side, else Otherwise.
  static tQVFolderTraverse* Of(bool Right, tQVFolderTraverse* Otherwise);

private:
  tQVFolderTraverse *FLeft, *FRight;
};

class TPrepDecisionSink final : public TDecisionSink {
public:
  explicit TPrepDecisionSink(tSyncProfilePrep& AProfile) : P(AProfile) {}
  void Log(const UnicodeString& Line) override;
  int32_t CompareContents(const TFileListEntry& E) override;
  TLinkTargets ReadLinkTargets(const TFileListEntry& E) override;
  void CountContentsFailure(const TFileListEntry& E, int32_t Error) override;
  bool DestinationCanAdjustFolderTimes() override;
  bool DestinationCanSetFileTimes() override;
  bool SideCanDeleteFolders(bool Right) override;
  bool ShareSelected(int64_t LeftNum, int64_t RightNum) override;
  bool IsBaseShare(int64_t LeftNum, int64_t RightNum) override;
  bool SharePathsIdentical(int64_t LeftNum, int64_t RightNum) override;
  bool SharePermissionsIdentical(int64_t LeftNum, int64_t RightNum,
                                 const UnicodeString& Name) override;
  bool ShareInfoComplete(bool Right, int64_t Num) override;
  bool ExactTime(const TFileListEntry& E, bool Right, TFileTime& Time) override;
  int32_t SourceMatchesListedChecksum(const TFileListEntry& E, bool SourceRight) override;
  int32_t SourceMatchesListedHash(const TFileListEntry& E, bool SourceRight) override;
  // The file on side Right against the hash that side kept of the bytes
  // both sides last held: 1 other bytes, 0 the same, -1 cannot tell.
  int32_t ListedHashSinceKept(const TFileListEntry& E, bool Right);
  // The entry's item on that side: below the entry's base, else the side's.
  UnicodeString ItemPath(const TFileListEntry& E, bool Right) const;

private:
  tQVFolderTraverse* Destination() const;
  tSyncProfilePrep& P;
};
