// The decision for a share item present on both sides: each rule in its
// order, with the share comparison's answers given by the sink.
#include <gtest/gtest.h>

#include "DecideTestSupport.h"

using namespace decidetest;

namespace {

// One row: the direction and settings of the run, then the answers the sink gives, then the
// expected mode and log line. Rows are filled by position, and the eight adjacent bools would swap
// without a compile error, so a new field must be added to all rows in the same place.
struct TShareCase {
  const char* What;
  TDir Dir;
  bool SelectedOnly, SharesOK;
  bool Selected, Base, SamePath, SamePermissions, LeftComplete, RightComplete;
  TCopyMode Mode;
  const char* Line; // a log line the decision writes, or ""
};

// Rows combine conditions to show which rule wins. The base share row also has differing paths,
// yet yields cmNot. The identical row is bidirectional, yet yields cmNot and no conflict. Only the
// source's completeness counts: with R2L and LeftComplete false, the right side is complete and
// the result is still cmPermissions.
TEST(DecideShares, EachRuleInItsOrder) {
  const TShareCase Cases[] = {
      {"not selected", L2R, true, true, false, false, false, false, true, true, cmNot,
       "Share docs ignored. ShareSelectedFoldersOnly=TRUE, FileShareSelected=FALSE, "
       "IsBaseShare=FALSE, SharesOK=TRUE"},
      {"selected", L2R, true, true, true, false, false, true, true, true, cmLeftToRight, ""},
      {"shares of the run unusable", L2R, false, false, true, false, false, false, true, true,
       cmNot,
       "Share docs ignored. ShareSelectedFoldersOnly=FALSE, FileShareSelected=TRUE, "
       "IsBaseShare=FALSE, SharesOK=FALSE"},
      {"base share of the destination", L2R, false, true, true, true, false, false, true, true,
       cmNot,
       "Share docs ignored. ShareSelectedFoldersOnly=FALSE, FileShareSelected=TRUE, "
       "IsBaseShare=TRUE, SharesOK=TRUE"},
      {"identical", Both, false, true, true, false, true, true, true, true, cmNot,
       "Share docs ignored because it is identical on both sides."},
      {"only the permissions differ", L2R, false, true, true, false, true, false, true, true,
       cmPermissions, ""},
      {"the folders differ", L2R, false, true, true, false, false, true, true, true, cmLeftToRight,
       ""},
      {"source incomplete, left to right", L2R, false, true, true, false, false, true, false, true,
       cmNot, "Share docs ignored (1)."},
      {"right to left", R2L, false, true, true, false, true, false, false, true, cmPermissions, ""},
      {"source incomplete, right to left", R2L, false, true, true, false, false, false, true, false,
       cmNot, "Share docs ignored (2)."},
      {"bidirectional", Both, false, true, true, false, false, true, true, true, cmConflict,
       "KONFLIKT: Share docs"},
  };
  for (const TShareCase& C : Cases) {
    SCOPED_TRACE(C.What);
    TDecisionSettings S;
    SetDir(S, C.Dir);
    S.ShareSelectedFoldersOnly = C.SelectedOnly;
    S.SharesOK = C.SharesOK;
    S.LogShares = true;
    // A new sink for each row, so log lines and asked numbers never carry over.
    TRecordingSink K;
    K.Selected = C.Selected;
    K.Base = C.Base;
    K.SamePath = C.SamePath;
    K.SamePermissions = C.SamePermissions;
    K.LeftComplete = C.LeftComplete;
    K.RightComplete = C.RightComplete;
    TEntryHolder H;
    // For a share item the size fields carry the share numbers. They differ by side, so that
    // swapped sides would fail the check at the end of the loop.
    BothFiles(H.E, T0, T0, 0x100001, 0x100002);
    H.E->SetNameW(u"docs");
    H.E->Flags |= efShareItem;
    TagFile(H.E, false, S, K);
    EXPECT_EQ(int(H.E->CopyMode), int(C.Mode));
    // An empty Line means nothing is checked about the log, not that the log must be empty.
    if (*C.Line) {
      bool Found = false;
      for (const UnicodeString& L : K.Lines)
        Found = Found || UTF8Encode(L) == C.Line;
      EXPECT_TRUE(Found) << C.Line;
    }
    if (C.Mode == cmConflict) {
      EXPECT_EQ(UTF8Encode(GetEntryExtraText(H.E)), "Shares do not match. Profile is bidirectional");
    }
    // The sink is asked about the entry's own share numbers.
    for (size_t i = 0; i + 1 < K.ShareNumbersAsked.size(); i += 2) {
      // Numbers come in pairs, left then right. A row that asked for none passes here unchecked.
      EXPECT_EQ(K.ShareNumbersAsked[i], 0x100001);
      EXPECT_EQ(K.ShareNumbersAsked[i + 1], 0x100002);
    }
  }
}

// A size field beyond 32 bits addresses no share: the sink gets 0.
TEST(DecideShares, NumbersBeyondThirtyTwoBitsAddressNoShare) {
  TDecisionSettings S;
  SetDir(S, L2R);
  S.SharesOK = true;
  TRecordingSink K;
  TEntryHolder H;
  // The cast comes before the shift because shifting a 32-bit int by 40 is undefined. The right
  // number fits and must arrive unchanged.
  BothFiles(H.E, T0, T0, int64_t(1) << 40, 0x100001);
  H.E->Flags |= efShareItem;
  TagFile(H.E, false, S, K);
  // Stops the test here if nothing was asked, since the lines below index the vector.
  ASSERT_GE(K.ShareNumbersAsked.size(), 2u);
  EXPECT_EQ(K.ShareNumbersAsked[0], 0);
  EXPECT_EQ(K.ShareNumbersAsked[1], 0x100001);
}

} // namespace
