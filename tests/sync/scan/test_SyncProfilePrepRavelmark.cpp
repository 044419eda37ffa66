// The renaming conflict rule: which copy is renamed, by the directions the
// profile copies and which side is remote.
#include <gtest/gtest.h>

#include "SyncProfilePrepClass.h"
#include "../SyncProfilePrepTestSupport.h"

namespace {

TEST(PrepRavelmark, RenameRuleChoosesTheCopyToRename) {
  // With both directions on and exactly one side remote, the local copy is renamed even against
  // the incoming mode: left remote with cmLeftToRight gives cmRenameRightCopyBoth. With neither
  // side remote the mode decides: cmLeftToRight renames the left copy, cmConflict the right.
  struct Case {
    bool L2R, R2L, LeftRemote, RightRemote;
    // In the one-way rows the profile's direction wins over Before: left to right alone turns
    // cmRightToLeft into cmLeftToRightAfterRename.
    TCopyMode Before, After;
  } Cases[] = {
      {true, true, false, false, cmLeftToRight, cmRenameLeftCopyBoth},
      {true, true, true, false, cmLeftToRight, cmRenameRightCopyBoth},
      {true, true, false, true, cmRightToLeft, cmRenameLeftCopyBoth},
      {true, true, true, true, cmRightToLeft, cmRenameRightCopyBoth},
      {true, true, false, false, cmConflict, cmRenameRightCopyBoth},
      {true, false, false, false, cmRightToLeft, cmLeftToRightAfterRename},
      {false, true, false, false, cmLeftToRight, cmRightToLeftAfterRename},
      {false, false, false, false, cmLeftToRight, cmNot},
  };
  TQuietRunLayer<tSyncProfilePrep> P(u"Job");
  for (const Case& C : Cases) {
    // One P serves all rows, so each row sets all four flags to keep the previous row's values
    // out.
    P.LeftToRight = C.L2R;
    P.RightToLeft = C.R2L;
    P.LeftIsRemote = C.LeftRemote;
    P.RightIsRemote = C.RightRemote;
    EXPECT_EQ(P.DetermineRenameCopyMode(C.Before), C.After)
        << C.L2R << C.R2L << C.LeftRemote << C.RightRemote << " " << int(C.Before);
  }
}

} // namespace
