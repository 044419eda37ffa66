#include <gtest/gtest.h>

#include <functional>

#include "SyncDecideEntry.h"
#include "sync/decide/DecideTestSupport.h"

using namespace decidetest;

TEST(DecideEntry, TagFileTable) {
  const auto TwoSeconds = [](TDecisionSettings& S, TFileListEntry*, TRecordingSink&) {
    S.Times.IgnoreSmallTimeDifferences = true;
    S.Times.MaxSecondsDiff = 2;
  };
  using TSetup = std::function<void(TDecisionSettings&, TFileListEntry*, TRecordingSink&)>;
  struct Case {
    const char* What;
    TDir Dir;
    TFileTime LT, RT;
    int64_t LS, RS;
    TSetup Setup;
    TCopyMode Mode;
  } Cases[] = {
      {"equal", Both, T0, T0, 5, 5, nullptr, cmNot},
      {"newer left", Both, T0 + 60 * Sec, T0, 5, 5, nullptr, cmLeftToRight},
      {"newer right", Both, T0, T0 + 60 * Sec, 5, 5, nullptr, cmRightToLeft},
      // Newer-file decisions ignore the direction; the one-way passes treat them.
      {"newer right, one-way", L2R, T0, T0 + 60 * Sec, 5, 5, nullptr, cmRightToLeft},
      {"size differs, same time, bidirectional", Both, T0, T0, 10, 20, nullptr, cmConflict},
      {"size differs, same time, larger file", Both, T0, T0, 10, 20,
       [](TDecisionSettings& S, TFileListEntry*, TRecordingSink&) {
         S.ConflictCopyLargerFile = true;
       },
       cmRightToLeft},
      {"size differs, same time, one-way", L2R, T0, T0, 10, 20, nullptr, cmLeftToRight},
      {"2 s within tolerance", Both, T0 + 2 * Sec, T0, 5, 5, TwoSeconds, cmNot},
      {"3 s outside tolerance", Both, T0 + 3 * Sec, T0, 5, 5, TwoSeconds, cmLeftToRight},
      {"exactly one hour, DST tolerance", Both, T0 + 3600 * Sec, T0, 5, 5,
       [](TDecisionSettings& S, TFileListEntry*, TRecordingSink&) {
         S.Times.IgnoreExactHourDifferences = true;
         S.Times.MaxExactHourDiff = 1;
       },
       cmNot},
      {"one hour, no DST tolerance", Both, T0 + 3600 * Sec, T0, 5, 5,
       [](TDecisionSettings& S, TFileListEntry*, TRecordingSink&) {
         S.Times.IgnoreExactHourDifferences = false;
       },
       cmLeftToRight},
      {"seconds ignored", Both, T0 + 30 * Sec, T0, 5, 5,
       [](TDecisionSettings& S, TFileListEntry*, TRecordingSink&) { S.Times.IgnoreSeconds = true; },
       cmNot},
      {"zero-byte left never replaces", Both, T0 + 60 * Sec, T0, 0, 100,
       [](TDecisionSettings& S, TFileListEntry*, TRecordingSink&) {
         S.PreventZeroByteReplacements = true;
       },
       cmRightToLeft},
      {"left time is the zero date", Both, (TFileTime(0x014F35A9) << 32), T0, 5, 5, nullptr, cmNot},
      {"archive bit needed", L2R, T0 + 60 * Sec, T0, 5, 5,
       [](TDecisionSettings& S, TFileListEntry* E, TRecordingSink&) {
         S.NeedArchiveFlags = true;
         E->LeftAttributes = 0;
       },
       cmNot},
      {"attributes differ", Both, T0, T0, 5, 5,
       [](TDecisionSettings& S, TFileListEntry* E, TRecordingSink&) {
         S.AttributeComparison = true;
         E->RightAttributes = 0x21;
       },
       cmAttributes},
      // Two-way: the newer side is an unfinished copy, so the complete
      // side is copied over it again, never the other way.
      {"incomplete left copy is no source", Both, T0 + 60 * Sec, T0, 5, 6,
       [](TDecisionSettings&, TFileListEntry* E, TRecordingSink&) {
         E->ItemFlags |= ifIncompleteLeft;
       },
       cmRightToLeft},
      {"incomplete right copy is no source", Both, T0, T0 + 60 * Sec, 6, 5,
       [](TDecisionSettings&, TFileListEntry* E, TRecordingSink&) {
         E->ItemFlags |= ifIncompleteRight;
       },
       cmLeftToRight},
      {"two incomplete copies, neither is a source", Both, T0 + 60 * Sec, T0, 5, 6,
       [](TDecisionSettings&, TFileListEntry* E, TRecordingSink&) {
         E->ItemFlags |= ifIncompleteLeft | ifIncompleteRight;
       },
       cmNot},
      // The interim of a stopped copy carries the time it stopped.
      {"incomplete destination newer, one-way", L2R, T0, T0 + 60 * Sec, 12, 7,
       [](TDecisionSettings&, TFileListEntry* E, TRecordingSink&) {
         E->ItemFlags |= ifIncompleteRight;
       },
       cmLeftToRight},
      {"incomplete destination newer, one-way to the left", R2L, T0 + 60 * Sec, T0, 7, 12,
       [](TDecisionSettings&, TFileListEntry* E, TRecordingSink&) {
         E->ItemFlags |= ifIncompleteLeft;
       },
       cmRightToLeft},
      {"one-sided entry unchanged", Both, T0, T0, 5, 5,
       [](TDecisionSettings&, TFileListEntry* E, TRecordingSink&) { E->SetExistsRight(false); },
       cmUndetermined},
      {"one-sided share item", Both, T0, T0, 5, 5,
       [](TDecisionSettings&, TFileListEntry* E, TRecordingSink&) {
         E->SetExistsRight(false);
         E->Flags |= efShareItem;
       },
       cmNot},
      {"folders with other times, bidirectional", Both, T0, T0 + 60 * Sec, 0, 0,
       [](TDecisionSettings& S, TFileListEntry* E, TRecordingSink& K) {
         S.AdjustFolderTimes = true;
         K.CanAdjustFolderTimes = true;
         E->SetIsFolderLeft(true);
         E->SetIsFolderRight(true);
       },
       cmUndetermined},
      {"identical, delete source only on re-check", L2R, T0, T0, 5, 5,
       [](TDecisionSettings& S, TFileListEntry*, TRecordingSink&) {
         S.MoveFilesMode = mmDeleteIdenticalSource;
       },
       cmLeftToRight},
      // What the destination can do decides two rules.
      {"folders with other times, one-way, destination adjusts them", L2R, T0, T0 + 60 * Sec, 0, 0,
       [](TDecisionSettings& S, TFileListEntry* E, TRecordingSink& K) {
         S.AdjustFolderTimes = true;
         K.CanAdjustFolderTimes = true;
         E->SetIsFolderLeft(true);
         E->SetIsFolderRight(true);
       },
       cmAdjustFolderTime},
      {"folders with other times, one-way, destination cannot", L2R, T0, T0 + 60 * Sec, 0, 0,
       [](TDecisionSettings& S, TFileListEntry* E, TRecordingSink&) {
         S.AdjustFolderTimes = true;
         E->SetIsFolderLeft(true);
         E->SetIsFolderRight(true);
       },
       cmUndetermined},
      {"only the time adjusted, destination sets file times", R2L, T0 + 60 * Sec, T0, 5, 5,
       [](TDecisionSettings& S, TFileListEntry*, TRecordingSink& K) {
         S.AdjustTimestampOnly = true;
         K.CanSetFileTimes = true;
       },
       cmRightToLeft},
      {"only the time adjusted, destination cannot", R2L, T0 + 60 * Sec, T0, 5, 5,
       [](TDecisionSettings& S, TFileListEntry*, TRecordingSink&) { S.AdjustTimestampOnly = true; },
       cmLeftToRight},
  };
  for (const Case& C : Cases) {
    TDecisionSettings S;
    SetDir(S, C.Dir);
    TRecordingSink K;
    TEntryHolder H;
    BothFiles(H.E, C.LT, C.RT, C.LS, C.RS);
    if (C.Setup) C.Setup(S, H.E, K);
    TagFile(H.E, false, S, K);
    EXPECT_EQ(int(H.E->CopyMode), int(C.Mode)) << C.What;
    EXPECT_EQ(K.Comparisons, 0) << C.What;
  }
  {
    // An unfinished copy of full size is copied, not only given the time.
    TDecisionSettings S;
    SetDir(S, L2R);
    S.AdjustTimestampOnly = true;
    TRecordingSink K;
    K.CanSetFileTimes = true;
    TEntryHolder H;
    BothFiles(H.E, T0, T0 + 60 * Sec, 12, 12);
    H.E->ItemFlags |= ifIncompleteRight;
    TagFile(H.E, false, S, K);
    EXPECT_EQ(int(H.E->CopyMode), int(cmLeftToRight));
    EXPECT_EQ(H.E->ActionFlags & 0x20, 0);
  }
  TDecisionSettings S;
  SetDir(S, L2R);
  S.MoveFilesMode = mmDeleteIdenticalSource;
  TRecordingSink K;
  TEntryHolder H;
  BothFiles(H.E, T0, T0, 5, 5);
  TagFile(H.E, true, S, K);
  EXPECT_EQ(int(H.E->CopyMode), int(cmDeleteFromSource));
  EXPECT_EQ(int(H.E->PlannedCopyMode), int(cmDeleteFromSource));
}
