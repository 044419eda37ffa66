/*
 * Drives TagFile over table rows and a few single entries and checks the copy mode it leaves in
 * the entry. A row goes through BothFiles, which fills both sides and resets the mode, then
 * through changes to the settings, the entry or the sink, and then through TagFile. TRecordingSink
 * plays the two sides: it returns preset answers and counts the questions, so the tests pin down
 * how often a side is asked as well as the decision.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "QVUtilsFiles.h"
#include "SyncDecideEntry.h"
#include "sync/decide/DecideTestSupport.h"

using namespace decidetest;

// The table runs TagFile with false as its second argument. The two blocks after the loop cover an
// unfinished copy of full size and a call with true, which the table's columns cannot express.
TEST(DecideEntry, TagFileTable) {
  // Shared by the two cases around the limit. A difference of 2 s (20000000 file time units) still
  // counts as the same time, while 3 s makes the left side newer, so the limit itself is inside
  // the tolerance.
  const auto TwoSeconds = [](TDecisionSettings& S, TFileListEntry*, TRecordingSink&) {
    S.Times.IgnoreSmallTimeDifferences = true;
    S.Times.MaxSecondsDiff = 2;
  };
  using TSetup = std::function<void(TDecisionSettings&, TFileListEntry*, TRecordingSink&)>;
  // Times are file times in units of 100 ns, built from T0 and Sec. LT and LS belong to the left
  // side, RT and RS to the right.
  struct Case {
    const char* What;
    TDir Dir;
    TFileTime LT, RT;
    int64_t LS, RS;
    // Runs after BothFiles, so it can override what that has set, and is nullptr where the default
    // settings are enough.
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
         // With 10 bytes on the left and 20 on the right, the larger right file wins and the
         // conflict of the row before turns into a copy to the left.
         S.ConflictCopyLargerFile = true;
       },
       cmRightToLeft},
      {"size differs, same time, one-way", L2R, T0, T0, 10, 20, nullptr, cmLeftToRight},
      {"2 s within tolerance", Both, T0 + 2 * Sec, T0, 5, 5, TwoSeconds, cmNot},
      {"3 s outside tolerance", Both, T0 + 3 * Sec, T0, 5, 5, TwoSeconds, cmLeftToRight},
      {"exactly one hour, DST tolerance", Both, T0 + 3600 * Sec, T0, 5, 5,
       [](TDecisionSettings& S, TFileListEntry*, TRecordingSink&) {
         // The times are 3600 s apart, exactly one hour, which a maximum of 1 covers. The next row
         // has the same times without the tolerance and copies the newer left file.
         S.Times.IgnoreExactHourDifferences = true;
         S.Times.MaxExactHourDiff = 1;
       },
       cmNot},
      {"one hour, no DST tolerance", Both, T0 + 3600 * Sec, T0, 5, 5,
       [](TDecisionSettings& S, TFileListEntry*, TRecordingSink&) {
         // Set explicitly so the row does not depend on the default of this setting.
         S.Times.IgnoreExactHourDifferences = false;
       },
       cmLeftToRight},
      {"seconds ignored", Both, T0 + 30 * Sec, T0, 5, 5,
       [](TDecisionSettings& S, TFileListEntry*, TRecordingSink&) { S.Times.IgnoreSeconds = true; },
       cmNot},
      {"zero-byte left never replaces", Both, T0 + 60 * Sec, T0, 0, 100,
       [](TDecisionSettings& S, TFileListEntry*, TRecordingSink&) {
         // The left file is 60 s newer but empty, against 100 bytes on the right. The expected
         // result is a copy in the other direction, not merely no copy.
         S.PreventZeroByteReplacements = true;
       },
       cmRightToLeft},
      {"left time is the zero date", Both, (TFileTime(0x014F35A9) << 32), T0, 5, 5, nullptr, cmNot},
      {"archive bit needed", L2R, T0 + 60 * Sec, T0, 5, 5,
       [](TDecisionSettings& S, TFileListEntry* E, TRecordingSink&) {
         // BothFiles gives both sides 0x20, the archive bit. Clearing it on the left takes the
         // source out of the run even though it is 60 s newer.
         S.NeedArchiveFlags = true;
         E->LeftAttributes = 0;
       },
       cmNot},
      {"attributes differ", Both, T0, T0, 5, 5,
       [](TDecisionSettings& S, TFileListEntry* E, TRecordingSink&) {
         // 0x21 is the 0x20 from BothFiles plus the read-only bit. Time and size stay equal, so
         // the attributes are the one difference left to act on.
         S.AttributeComparison = true;
         E->RightAttributes = 0x21;
       },
       cmAttributes},
      // Two-way: the newer side is an unfinished copy, so the complete
      // side is copied over it again, never the other way.
      {"incomplete left copy is no source", Both, T0 + 60 * Sec, T0, 5, 6,
       [](TDecisionSettings&, TFileListEntry* E, TRecordingSink&) {
         // Without this flag the left side, 60 s newer, would be copied to the right, as in the
         // "newer left" row.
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
         // Time and size both differ here, yet nothing is copied, because neither side may serve
         // as a source.
         E->ItemFlags |= ifIncompleteLeft | ifIncompleteRight;
       },
       cmNot},
      // The interim of a stopped copy carries the time it stopped.
      {"incomplete destination newer, one-way", L2R, T0, T0 + 60 * Sec, 12, 7,
       [](TDecisionSettings&, TFileListEntry* E, TRecordingSink&) {
         // The "newer right, one-way" row gives cmRightToLeft for the same times. The flag turns
         // that around, so the stopped copy is written again from the source.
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
         // A plain one-sided entry keeps cmUndetermined, as the row before shows. The share flag
         // is what changes the result to cmNot.
         E->SetExistsRight(false);
         E->Flags |= efShareItem;
       },
       cmNot},
      {"folders with other times, bidirectional", Both, T0, T0 + 60 * Sec, 0, 0,
       [](TDecisionSettings& S, TFileListEntry* E, TRecordingSink& K) {
         // The sink can adjust folder times here, so it is the bidirectional profile alone that
         // leaves the folders undecided.
         S.AdjustFolderTimes = true;
         K.CanAdjustFolderTimes = true;
         E->SetIsFolderLeft(true);
         E->SetIsFolderRight(true);
       },
       cmUndetermined},
      {"identical, delete source only on re-check", L2R, T0, T0, 5, 5,
       [](TDecisionSettings& S, TFileListEntry*, TRecordingSink&) {
         // In this pass the identical pair is marked as a copy. The last block of the test repeats
         // the entry with TagFile's second argument true and gets the deletion from the source.
         S.MoveFilesMode = mmDeleteIdenticalSource;
       },
       cmLeftToRight},
      // What the destination can do decides two rules.
      {"folders with other times, one-way, destination adjusts them", L2R, T0, T0 + 60 * Sec, 0, 0,
       [](TDecisionSettings& S, TFileListEntry* E, TRecordingSink& K) {
         // Both the setting and the sink's ability are needed. The next row drops the ability and
         // the folders stay undetermined.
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
         // The left file is newer and the direction is to the left, so this mode gives the left
         // the older time of the right. Where the sink cannot set times, the next row falls back
         // to the newer-file decision.
         S.AdjustTimestampOnly = true;
         K.CanSetFileTimes = true;
       },
       cmRightToLeft},
      {"only the time adjusted, destination cannot", R2L, T0 + 60 * Sec, T0, 5, 5,
       [](TDecisionSettings& S, TFileListEntry*, TRecordingSink&) { S.AdjustTimestampOnly = true; },
       cmLeftToRight},
  };
  // Settings, sink and entry are new in each pass, so flags or counters from one row cannot reach
  // the next.
  for (const Case& C : Cases) {
    TDecisionSettings S;
    SetDir(S, C.Dir);
    TRecordingSink K;
    TEntryHolder H;
    BothFiles(H.E, C.LT, C.RT, C.LS, C.RS);
    // A nullptr Setup becomes an empty std::function, and calling that would throw
    // std::bad_function_call.
    if (C.Setup) C.Setup(S, H.E, K);
    TagFile(H.E, false, S, K);
    EXPECT_EQ(int(H.E->CopyMode), int(C.Mode)) << C.What;
    // No row turns on the binary comparison, so a decision that asks for contents here does
    // needless reading.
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
    // Sizes are equal at 12 and the times differ by 60 s, which would otherwise fit a mere time
    // adjustment. The incomplete flag set below has to outweigh that.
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
  // Same entry and settings as the re-check row of the table; only the second argument differs.
  // The planned mode has to follow the copy mode.
  TagFile(H.E, true, S, K);
  EXPECT_EQ(int(H.E->CopyMode), int(cmDeleteFromSource));
  EXPECT_EQ(int(H.E->PlannedCopyMode), int(cmDeleteFromSource));
}

// A right copy listed by its day only (an FTP LIST line of an older file)
// of the left copy's size and day: the side's exact time decides, where it
// tells one.
TEST(DecideEntry, ATimeOfTheDayOnlyAsksTheSide) {
  // The whole part of a date value is the day and the fraction the time of day, so floor leaves
  // the bare date, as a listing without a time would give it.
  const TFileTime Day = DateTimeToFileTimeUTC(std::floor(FileTimeToLocalDateTime(T0)));
  // Twelve hours after Day, so the exact time 1800 s earlier used below is still 11.5 hours after
  // Day and within the same day.
  const TFileTime Left = Day + 12 * 3600 * Sec;
  const struct {
    const char* What;
    // False makes the sink's ExactTime return false, and Exact is then not used.
    bool Tells;
    TFileTime Exact;
    TCopyMode Mode;
  } Cases[] = {
      {"the server's copy is older that day", true, Left - 1800 * Sec, cmLeftToRight},
      {"the server's copy has the left time", true, Left, cmNot},
      {"the server cannot tell", false, 0, cmNot},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TDecisionSettings S;
    SetDir(S, L2R);
    S.ExactMirrorDeletes = true;
    S.RightIsFTP = true;
    TRecordingSink K;
    K.TellsExactTime = C.Tells;
    K.ExactTimeAnswer = C.Exact;
    TEntryHolder H;
    BothFiles(H.E, Left, Day, 5, 5);
    // On plain times the left is 12 hours newer than Day and would be copied. These flags mark the
    // time as lacking its time of day, and without an exact answer the pair counts as equal.
    H.E->Flags |= efNoTimeOfDay | efNoSeconds;
    TagFile(H.E, false, S, K);
    EXPECT_EQ(int(H.E->CopyMode), int(C.Mode));
    // The side is asked once in all three rows, also when it has no answer.
    EXPECT_EQ(K.ExactTimesAsked, 1);
  }
}

// Links on both sides are compared by the targets the sides read; a side
// that reads none (a remote one) leaves the links alone.
TEST(DecideEntry, SymbolicLinksByTheTargetsTheSidesRead) {
  // Stands for a link whose target could not be read, which ends in a conflict with a text. That
  // differs from Comparable being false, where the links are left alone with cmNot.
  const UnicodeString Unread;
  struct Case {
    const char* What;
    TDir Dir;
    TFileTime LT, RT;
    bool Comparable;
    UnicodeString L, R;
    TCopyMode Mode;
    const char16_t* Text;
  } Cases[] = {
      {"same target", Both, T0, T0 + 60 * Sec, true, u"t1", u"t1", cmNot, u""},
      {"other target, one-way", L2R, T0, T0 + 60 * Sec, true, u"t1", u"t2", cmLeftToRight, u""},
      {"other target, one-way to the left", R2L, T0 + 60 * Sec, T0, true, u"t1", u"t2",
       cmRightToLeft, u""},
      {"other target, left newer", Both, T0 + 60 * Sec, T0, true, u"t1", u"t2", cmLeftToRight, u""},
      {"other target, right newer", Both, T0, T0 + 60 * Sec, true, u"t1", u"t2", cmRightToLeft,
       u""},
      {"other target, same time", Both, T0, T0, true, u"t1", u"t2", cmConflict, u""},
      {"left unreadable", L2R, T0, T0, true, Unread, u"t2", cmConflict,
       u"Symbolic link cannot be read."},
      {"right unreadable", Both, T0, T0, true, u"t1", Unread, cmConflict,
       u"Symbolic link cannot be read."},
      {"a side reads no links", L2R, T0 + 60 * Sec, T0, false, u"", u"", cmNot, u""},
  };
  for (const Case& C : Cases) {
    TDecisionSettings S;
    SetDir(S, C.Dir);
    TRecordingSink K;
    // Order of the fields: whether the targets can be compared, then the left target, then the
    // right one.
    K.Links = {C.Comparable, C.L, C.R};
    TEntryHolder H;
    BothFiles(H.E, C.LT, C.RT, 2, 2);
    H.E->State |= stIsSymLinkLeft | stIsSymLinkRight;
    // The name and base paths appear in the log line checked below. The sink supplies the targets,
    // so no such folders need to exist.
    H.E->SetNameW(u"lnk");
    H.E->SetLeftBasePathW(u"/nowhere/left");
    H.E->SetRightBasePathW(u"/nowhere/right");
    TagFile(H.E, false, S, K);
    EXPECT_EQ(int(H.E->CopyMode), int(C.Mode)) << C.What;
    // Only an unreadable link leaves a text with the entry; a conflict between two readable
    // targets leaves none.
    EXPECT_EQ(GetEntryExtraText(H.E), C.Text) << C.What;
    EXPECT_EQ(K.LinkReads, 1) << C.What;
    EXPECT_EQ(K.Comparisons, 0) << C.What;
    EXPECT_TRUE(K.Logged(u"Symbolic link found: /nowhere/left/lnk")) << C.What;
    // Compares two truth values, so the conflict line must be there for a conflict and must be
    // missing for any other mode.
    EXPECT_EQ(K.Logged(u"KONFLIKT: SymLink lnk"), C.Mode == cmConflict) << C.What;
  }
}

// The byte comparison the sides make decides copies of one size and time;
// its result is kept with the entry, so a re-decision asks no side again.
TEST(DecideEntry, ContentsByTheComparisonTheSidesMake) {
  // Result is what the sink's CompareContents returns: 0 for equal contents, 32767 for different
  // ones, and 5 as an example of an error while reading.
  struct Case {
    const char* What;
    TDir Dir;
    int32_t Result;
    TCopyMode Mode;
    // A failed read also sets efContentsDiffer, although its mode is cmNot, so the flag alone does
    // not tell a difference from an error.
    int64_t Flag;
    bool Failure;
    const char16_t* Logged;
  } Cases[] = {
      {"equal", Both, 0, cmNot, efContentsEqual, false, nullptr},
      {"different, one-way", L2R, 32767, cmLeftToRight, efContentsDiffer, true,
       u"FEHLER: Binary Comparison failed for f"},
      {"different, one-way to the left", R2L, 32767, cmRightToLeft, efContentsDiffer, true,
       u"FEHLER: Binary Comparison failed for f"},
      {"different, bidirectional", Both, 32767, cmConflict, efContentsDiffer, true,
       u"FEHLER: Binary Comparison failed for f"},
      {"a side cannot be read", L2R, 5, cmNot, efContentsDiffer, true,
       u"FEHLER: Binary Comparison could not be performed for f"},
  };
  for (const Case& C : Cases) {
    TDecisionSettings S;
    SetDir(S, C.Dir);
    S.BinaryCompMode = bcmStandard;
    TRecordingSink K;
    K.ContentsResult = C.Result;
    TEntryHolder H;
    // Equal time and size would end in cmNot without a comparison, so the other modes in the table
    // come from the contents.
    BothFiles(H.E, T0, T0, 6, 6);
    H.E->SetNameW(u"f");
    TagFile(H.E, false, S, K);
    EXPECT_EQ(int(H.E->CopyMode), int(C.Mode)) << C.What;
    EXPECT_TRUE(H.E->Flags & C.Flag) << C.What;
    // A difference counts as a failure just like a read error, and one decision counts it once.
    EXPECT_EQ(K.Failures, C.Failure ? 1 : 0) << C.What;
    if (C.Logged) {
      EXPECT_TRUE(K.Logged(C.Logged)) << C.What;
    }
    EXPECT_EQ(K.EntriesAsked, std::vector<UnicodeString>{u"f"}) << C.What;
    // The repeat below is checked for settled results only; the row with the read error stops
    // here.
    if (C.Result != 0 && C.Result != 32767) continue;
    // Clears the decision but not the entry's flags. The second TagFile must reach the same mode
    // from those flags, leaving the comparison and failure counts where they were.
    H.E->CopyMode = cmUndetermined;
    TagFile(H.E, false, S, K);
    EXPECT_EQ(int(H.E->CopyMode), int(C.Mode)) << C.What;
    EXPECT_EQ(K.Comparisons, 1) << C.What;
    EXPECT_EQ(K.Failures, C.Failure ? 1 : 0) << C.What;
  }
}
