// The settings the safety checks before the copying pass read come back
// from the stored options string as they were set.
#include <gtest/gtest.h>

#include "SyncProfileBaseClass.h"

namespace {

// Each row is written by one profile and read by another, so a value can only arrive through the
// options string.
TEST(OptionsSafetySettings, TheLimitsAndWarningsReadBack) {
  struct TCase {
    int32_t DeleteMax, ReplaceMax, WarnDeleting, WarnFolderPerc;
    bool UADelete, SpecialWarnings, WarnFolder, MoveDeleted, Versions;
  };
  // Within a row the four numbers differ, except in the all-zero row, so two mixed-up number
  // fields would show. Each flag occurs both on and off, and the last row's -10 and -40 require
  // the sign to survive.
  const TCase Cases[] = {
      {90, 100, 10, 40, true, true, true, false, false},
      {0, 0, 0, 0, false, false, false, true, true},
      {55, 30, 99, 75, true, false, true, true, false},
      {100, 99, -10, -40, false, true, false, false, true},
  };
  for (const TCase& C : Cases) {
    // DeleteMax differs in every row, so a failure names its row.
    SCOPED_TRACE(C.DeleteMax);
    tSyncProfileBase Src(u"safety");
    Src.StoredLeftPath = u"/l";
    Src.StoredRightPath = u"/r";
    Src.UnattendedDeleteMaxPercent = C.DeleteMax;
    Src.UnattendedReplaceMaxPercent = C.ReplaceMax;
    Src.WarnDeleting = C.WarnDeleting;
    Src.WarnDeletingFolderPerc = C.WarnFolderPerc;
    Src.UA_DeleteFiles = C.UADelete;
    Src.UnattendedSpecialWarnings = C.SpecialWarnings;
    Src.WarnDeletingFolder = C.WarnFolder;
    Src.DoMoveDeletedFilesIntoFolder = C.MoveDeleted;
    Src.MultipleVersions = C.Versions;
    tSyncProfileBase Back(u"safety");
    // A failed load ends the test here, because the checks below would only compare the new
    // profile's defaults.
    ASSERT_TRUE(Back.LoadOptions(Src.OptionsString(false), false));
    EXPECT_EQ(Back.UnattendedDeleteMaxPercent, C.DeleteMax);
    EXPECT_EQ(Back.UnattendedReplaceMaxPercent, C.ReplaceMax);
    EXPECT_EQ(Back.WarnDeleting, C.WarnDeleting);
    EXPECT_EQ(Back.WarnDeletingFolderPerc, C.WarnFolderPerc);
    EXPECT_EQ(Back.UA_DeleteFiles, C.UADelete);
    EXPECT_EQ(Back.UnattendedSpecialWarnings, C.SpecialWarnings);
    EXPECT_EQ(Back.WarnDeletingFolder, C.WarnFolder);
    EXPECT_EQ(Back.DoMoveDeletedFilesIntoFolder, C.MoveDeleted);
    EXPECT_EQ(Back.MultipleVersions, C.Versions);
  }
}

} // namespace
