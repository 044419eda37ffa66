// Chains of incremental versions: a version holds the whole file or only the
// slices that changed against its base, an earlier version of its chain.
// Checkpoint versions (day, week, month, quarter, year, the complete upload)
// keep chains short, so that old versions can go without breaking the chain
// of a version that is kept.
#pragma once

#include <cstdint>
#include <vector>

#include "SysUtils.h"

// Checkpoint kinds, in rank order.
enum TCheckpointKind : int32_t {
  ckNone = 0,
  ckDay = 1,
  ckWeek = 2,
  ckMonth = 3,
  ckQuarter = 4,
  ckYear = 5,
  ckAllTime = 6, // a complete upload: the start of a chain
  ckIncomplete = -1
};

// Which version a new one is built against.
enum TCheckpointStrategy : uint8_t {
  cpsNone = 0,
  cpsRelativeToInitial,
  cpsPrevHigherMaxQuarter,
  cpsPrevHigherMaxMonth,
  cpsPrevHigherMaxWeek,
  cpsRelativeToPreceding
};

// Which checkpoints the clean-up keeps.
enum TCheckpointKeeping : uint8_t { ckkAll = 0, ckkDWMQ, ckkAllUnneeded };

// ".i" id ".n" n [".o" dep] ".k" kind; the ".o" part only for a version with
// a base (Dep >= 0).
UnicodeString IncrementalTag(uint32_t SeqID, uint32_t SeqNum, int32_t Dep, int32_t Kind);

// The first day of the week (a Sunday), month, quarter and year of a date.
TDateTime WeekStart(TDateTime D);
TDateTime MonthStart(TDateTime D);
TDateTime QuarterStart(TDateTime D);
TDateTime YearStart(TDateTime D);

struct TCheckpointChoice {
  int32_t Kind = ckAllTime;
  int32_t DesiredKind = 0;     // the lowest kind its base may have
  int32_t MaxDistanceDays = 0; // the greatest age of its base
};
// The kind of a new version and what its base must be. LastDate (local, 0 =
// none) and LastKind describe the newest stored record of the file;
// Interval is the checkpoint interval as a kind (day to quarter, anything
// else yearly).
TCheckpointChoice DetermineCheckpointKind(TDateTime Now, TDateTime LastDate, int32_t LastKind,
                                          uint8_t Strategy, int32_t Interval,
                                          bool BuildAllAgainstCheckpoints);

// One stored version of a file as the clean-up sees it.
struct TStoredVersion {
  UnicodeString Name;
  int64_t SeqID = 0, SeqNum = 0, Dep = -1, Kind = 0;
  TDateTime Time = 0; // from the version's name
  // The same four values as the version's own name tells them; a version
  // whose name disagrees with the database cannot be trusted as a base.
  bool NameKnown = false;
  int64_t NameSeqID = 0, NameSeqNum = 0, NameDep = -1, NameKind = 0;
};

struct TCleanUpRules {
  TDateTime Now = 0;
  TDateTime RowTime = 0; // the right side's time of the file
  int32_t KeepAllYoungerThanDays = 0;
  uint8_t Keeping = ckkAll;
  bool KeepOnlyXIfAllBlocksChange = false;
  bool MultipleVersions = false;
  int32_t MaxVersions = 0;
};

// The version just written.
struct TWrittenVersion {
  int64_t SeqID = 0, SeqNum = 0, Dep = -1, Kind = ckAllTime;
};

struct TCleanUpPlan {
  std::vector<size_t> Delete; // indices into the versions given, oldest first
  std::vector<UnicodeString> Log;
};

// The versions no kept version needs. The versions are ordered here by
// their chains and sequence numbers, whatever order the database gives
// them in.
TCleanUpPlan PlanIncrementalCleanUp(const std::vector<TStoredVersion>& Versions,
                                    const TWrittenVersion& Written, const TCleanUpRules& Rules);
