// The copier's progress figures and activity texts: the position never goes
// back within an entry, the completion spans all stages, and each activity
// reads as the status lines show it.
#include <gtest/gtest.h>

#include "SyncFileCopy.h"
#include "SyncProfileRunClass.h"

namespace {

// An entry's position only rises: after 1000 the call with 500 is ignored, while 1500 is taken.
// Zero is the exception and puts the position back to the start.
TEST(CopierProgress, PositionOnlyGrowsWithinAnEntry) {
  tSyncProfileRun P(u"Progress");
  TFileCopyClass C(P.BuildCopySettings(), &P);
  C.SetPosition(1000);
  C.SetPosition(500);
  EXPECT_EQ(C.FPosition, 1000);
  C.SetPosition(1500);
  EXPECT_EQ(C.FPosition, 1500);
  C.SetPosition(0);
  EXPECT_EQ(C.FPosition, 0);
}

TEST(CopierProgress, CompletionOverAllStages) {
  tSyncProfileRun P(u"Progress");
  TFileCopyClass C(P.BuildCopySettings(), &P);
  // The factor is the finished stages plus the share of the current one, divided by the stage
  // count: stage 2 of 3 at 500 of 1000 gives (1 + 0.5) / 3 = 0.5. Stage 3 of 2 first raises the
  // count to 3, then gives (2 + 1) / 3 = 1.
  struct Row {
    const char* Name;
    int32_t Stage, NumStages;
    int64_t Pos, SrcSize, Total, Relates;
    double Factor;
    int64_t ShownPos, ShownTotal;
    int32_t NumStagesAfter;
  } Rows[] = {
      {"stage 2 of 3 at half", 2, 3, 500, 1000, 0, 0, 0.5, 500, 1000, 3},
      {"a stage beyond the count raises it", 3, 2, 1000, 1000, 0, 0, 1.0, 1000, 1000, 3},
      {"no stage: nothing done", 0, 1, 700, 1000, 0, 0, 0.0, 0, 1000, 1},
      {"beyond the total shows the total", 1, 1, 5000, 1000, 0, 0, 1.0, 1000, 1000, 1},
      {"against a total of its own", 1, 1, 250, 1000, 0, 500, 0.5, 250, 500, 1},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    // One copier serves all rows and CalcCompletionFactor may change NumStages, so each row sets
    // every input again.
    C.Stage = R.Stage;
    C.NumStages = R.NumStages;
    C.SrcSize = R.SrcSize;
    C.Total = R.Total;
    C.PositionRelatesToTotal = R.Relates;
    C.PositionBase = 0;
    C.CalcCompletionFactor(R.Pos);
    EXPECT_DOUBLE_EQ(C.CompletionFactor, R.Factor);
    EXPECT_EQ(C.PositionForProgress, R.ShownPos);
    EXPECT_EQ(C.TotalForProgress, R.ShownTotal);
    EXPECT_EQ(C.NumStages, R.NumStagesAfter);
  }
  // Nothing to measure against: the factor is 0, the shown position stays.
  C.SrcSize = C.Total = C.PositionRelatesToTotal = 0;
  // 77 is a marker that no calculation here would give, so finding it again shows that the field
  // was not written.
  C.PositionForProgress = 77;
  C.CalcCompletionFactor(10);
  EXPECT_EQ(C.CompletionFactor, 0);
  EXPECT_EQ(C.PositionForProgress, 77);
}

TEST(CopierProgress, ActivityTexts) {
  tSyncProfileRun P(u"Progress");
  TFileCopyClass C(P.BuildCopySettings(), &P);
  C.TheName = u"/data/file.bin";
  C.Total = 200;
  C.FPosition = 100;
  struct Row {
    tCopyingActivities A;
    bool ForGrid;
    const char16_t* Text;
    const char16_t* Percentage;
  } Rows[] = {
      {acNone, false, u"", u""},
      {acCopying, true, u"/data/file.bin", u""},
      {acCopying, false, u"Kopiere /data/file.bin", u"50%"},
      {acMoving, false, u"Verschiebe /data/file.bin", u""},
      {acZipping, false, u"Zippen von  /data/file.bin (50%)", u""},
      {acChecksumming, false, u"Prüfsummen file.bin", u"50%"},
      {acRetrying, false, u"NEUVERSUCH", u""},
      {acVerifying, false, u"Verifikation von /data/file.bin (50%)", u""},
      {acDeleting, false, u"Löschen", u""},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(int(R.A));
    C.CurrentActivity = R.A;
    // The text is asked for before the percentage is read. The copying row leaves 50% (100 of
    // 200), and the moving row after it must find that cleared.
    EXPECT_EQ(C.GetCurrentActivityDescription(R.ForGrid), UnicodeString(R.Text));
    EXPECT_EQ(C.CurrentActivityPercentage, UnicodeString(R.Percentage));
  }
  // Unzipping also needs a part number, so it stands outside the table; its percentage is part of
  // the text.
  C.CurrentActivity = acUnzipping;
  C.UnzipPart = 3;
  EXPECT_EQ(C.GetCurrentActivityDescription(false), u"Unzippen von /data/file.bin, Teil 3, 50%");
}

} // namespace
