/*
 * Matches two copies' sizes in whole blocks, and their times first directly, then within the
 * tolerances.
 */
#include "SyncDecideSettings.h"

#include "QVUtilsFiles.h"
#include "SyncFileStuff.h"
#include "SyncFileStuffCompare.h"

bool SizesIdenticalInBlocks(int64_t A, int64_t B, int64_t Block) {
  if (A < 0 || B < 0) return true;
  if (Block < 1) return A == B;
  int64_t RA = 0, RB = 0;
  if (__builtin_add_overflow(A, Block - 1, &RA) || __builtin_add_overflow(B, Block - 1, &RB))
    throw EIntOverflow(u"Integer overflow");
  // With Block 512, sizes 1 and 512 both give 1 and match, while 513 gives 2.
  return RA / Block == RB / Block;
}

bool TTimeTolerance::PrettyIdentical(TFileTime LTime, TFileTime RTime, int64_t EntryFlags) const {
  const uint32_t F = uint32_t(EntryFlags);
  const bool WithSeconds = !IgnoreSeconds && !(F & efNoSeconds);
  // IgnoreSeconds takes effect only here; the tolerant match below is not passed it.
  if (CompareFileTimes(LTime, RTime, WithSeconds, F & efNoTimeOfDay) == 0) return true;
  return TimestampsMatch(LTime, RTime, IgnoreSmallTimeDifferences, IgnoreExactHourDifferences, F,
                         MaxExactHourDiff, MaxSecondsDiff);
}
