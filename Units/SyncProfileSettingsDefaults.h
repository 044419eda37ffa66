// Program-wide settings of the profile model that the file-entry and naming
// code reads, with their defaults. The profile model's settings loader takes
// these over (and fills them from section "Main") once it exists; until then
// every value below is the state the program starts with.
#pragma once

#include <bitset>

#include "SysUtils.h"

// The program-wide settings record: only the fields the file-entry, naming
// and status code reads.
struct tProgramSettings {
  // Bit 1 of the integer value GlobalSettings of section Main.
  bool SyncNeverShareDatabase = false;
  // Value EventLogTypes of section Main: bit n - 1 switches event category n on.
  std::bitset<256> EventLogTypes;
  // Setting "GlobalExcludeMasks": the global exclusion masks the mask parser reads.
  UnicodeString GlobalExcludeMasks;
  // When on, the time window of every profile allows every day of the week,
  // whatever its weekday set.
  bool AllowEveryDay = false;
  // Per-profile running mutex names carry the user's name when on.
  bool UserSpecificMutexes = false;
  // Detail logging of split-part chains: "Part chain verified ..." lines go to
  // the thread's own log when on.
  bool LogPartChainDetails = false;
};

inline tProgramSettings ProgramSettings;

// The per-weekday speed limit of a profile: for each weekday, Monday first,
// a range of the day (fractions of a day) and the limit inside it in MB per
// second (0 = unlimited); Active switches the table on. Packed as it is
// stored in memory elsewhere.
#pragma pack(push, 1)
struct TAdvancedSpeedLimit {
  float FromTimes[7] = {0, 0, 0, 0, 0, 0, 0};
  float ToTimes[7] = {0, 0, 0, 0, 0, 0, 0};
  float MBPerSec[7] = {0, 0, 0, 0, 0, 0, 0};
  bool Active = false;
};
#pragma pack(pop)
static_assert(sizeof(TAdvancedSpeedLimit) == 85);

// The incomplete-file extension ("IncompleteExt" of section "Main", default
// ".$quorvanta") lives with the name-mangling code: IncompleteExt and
// SetIncompleteExt in SyncMangling.h.
