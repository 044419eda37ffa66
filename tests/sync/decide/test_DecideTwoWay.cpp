#include <gtest/gtest.h>

#include <functional>

#include "QVUtilsFiles.h"
#include "SyncDecideTwoWay.h"
#include "sync/decide/DecideTestSupport.h"

using namespace decidetest;

namespace {

// A run that keeps what the rules asked of it.
class TTwoWayRecorder : public TTwoWaySink {
public:
  std::vector<UnicodeString> Lines, Conflicts;
  int32_t KeptLeft = 0, KeptRight = 0, Deletions = 0, DoubleChecks = 0;
  bool Gone = true, RefuseFolders = false, FolderWritten = false;
  void Log(const UnicodeString& Line) override { Lines.push_back(Line); }
  bool FolderWrittenSince(const TFileListEntry&, bool, TDateTime) override { return FolderWritten; }
  void Conflict(TFileListEntry&, const UnicodeString&, const UnicodeString& Text) override {
    Conflicts.push_back(Text);
  }
  bool ConfirmGone(TFileListEntry&) override {
    ++DoubleChecks;
    return Gone;
  }
  // The comparison's answer, and how often it was asked.
  int32_t Contents = 32767, Comparisons = 0;
  int32_t CompareContents(TFileListEntry&) override {
    ++Comparisons;
    return Contents;
  }
  void CountKeptFromDeletion(bool KeptOnRight) override { ++(KeptOnRight ? KeptRight : KeptLeft); }
  void LogDeletion(const TFileListEntry&) override { ++Deletions; }
  bool SideRefusesFolderDeletion(bool) override { return RefuseFolders; }
  // Sides that take a time only with an upload (right, left).
  bool TimesOnlyByUploadRight = false, TimesOnlyByUploadLeft = false;
  bool SideSetsTimesOfExistingFiles(bool Right) override {
    return !(Right ? TimesOnlyByUploadRight : TimesOnlyByUploadLeft);
  }
  // The listed hash's answer, and of which sides it was asked.
  int32_t ListedHash = -1;
  std::vector<bool> HashesAsked;
  int32_t MatchesListedHash(TFileListEntry&, bool Right) override {
    HashesAsked.push_back(Right);
    return ListedHash;
  }
  // The kept hash's answer, and of which sides it was asked.
  int32_t SinceKept = -1;
  std::vector<bool> KeptAsked;
  int32_t ListedHashSinceKept(TFileListEntry&, bool Right) override {
    KeptAsked.push_back(Right);
    return SinceKept;
  }
};

TStoredSide Stored(int64_t Size, TFileTime Time) {
  TStoredSide S;
  S.Exists = true;
  S.Size = Size;
  S.Time = Time;
  return S;
}

// Both sides a file of 10 bytes at At, recorded so.
TStoredSides RecordedOnBothSides(TFileListEntry* E, TFileTime At) {
  BothFiles(E, At, At, 10, 10);
  TStoredSides St;
  St.Found = true;
  St.L = St.R = Stored(10, At);
  return St;
}

TTwoWaySettings TwoWay() {
  TTwoWaySettings S;
  SetDir(S.Base, Both);
  S.DetectUnchangedLeft = S.DetectUnchangedRight = S.DetectDateConflicts = true;
  S.Base.DCAction = dcaNothing;
  S.LastRun = FileTimeToLocalDateTime(T0);
  return S;
}

} // namespace

// Each row: the sides now against the state the last run stored, the rule,
// and the action, the database mark and the deletion request it yields.
TEST(DecideTwoWay, StoredStateTable) {
  using TSetup = std::function<void(TFileListEntry*, TStoredSides&, TTwoWaySettings&)>;
  const TFileTime Old = T0 - 100 * Sec, New = T0 + 100 * Sec;
  const auto Unchanged = [=](TFileListEntry* E, TStoredSides& St, TTwoWaySettings&) {
    BothFiles(E, Old, Old, 10, 10);
    St.L = St.R = Stored(10, Old);
  };
  const auto GoneRight = [=](TFileListEntry* E, TStoredSides& St, TTwoWaySettings&) {
    BothFiles(E, Old, Old, 10, 10);
    E->SetExistsRight(false);
    E->SetHasRightData(false);
    E->CopyMode = cmLeftToRight;
    St.L = St.R = Stored(10, Old);
  };
  const auto Then = [](auto First, auto More) {
    return [=](TFileListEntry* E, TStoredSides& St, TTwoWaySettings& S) {
      First(E, St, S);
      More(E, St, S);
    };
  };
  const auto Copy = [](TCopyMode M) {
    return [M](TFileListEntry* E, TStoredSides&, TTwoWaySettings&) { E->CopyMode = M; };
  };
  const auto Rule = [](TDCActions A) {
    return [A](TFileListEntry*, TStoredSides&, TTwoWaySettings& S) { S.Base.DCAction = A; };
  };
  const auto BothEdited = [=](TFileListEntry* E, TStoredSides& St, TTwoWaySettings& S) {
    Unchanged(E, St, S);
    E->LeftSize = 11;
    E->RightSize = 12;
    E->LeftTime = New;
    E->RightTime = New + Sec * 10;
    E->CopyMode = cmRightToLeft;
  };
  struct Case {
    const char* What;
    TSetup Setup;
    TCopyMode After;
    int32_t Mark;
    bool Delete;
    size_t Conflicts;
  } Cases[] = {
      {"unchanged on both sides: nothing", Unchanged, cmNot, 0, false, 0},
      {"changed on the left: copied right",
       Then(Unchanged,
            [=](TFileListEntry* E, TStoredSides&, TTwoWaySettings&) { E->LeftTime = New; }),
       cmLeftToRight, 0, false, 0},
      {"changed on the right only, there older: still copied over",
       Then(Unchanged,
            [=](TFileListEntry* E, TStoredSides&, TTwoWaySettings& S) {
              S.DetectUnchangedLeft = S.DetectUnchangedRight = false;
              E->RightSize = 9;
              E->CopyMode = cmLeftToRight;
              E->RightTime = Old - Sec * 60;
            }),
       cmRightToLeft, 0, false, 0},
      {"both edited, no rule: conflict", BothEdited, cmConflict, 0, false, 1},
      {"both edited, left wins", Then(BothEdited, Rule(dcaCopySource2Dest)), cmLeftToRight, 0,
       false, 0},
      {"both edited, right wins", Then(BothEdited, Rule(dcaCopyDest2Source)), cmRightToLeft, 0,
       false, 0},
      {"both edited, newest wins", Then(BothEdited, Rule(dcaTakeNewest)), cmRightToLeft, 0, false,
       0},
      {"both edited, one renamed",
       Then(Then(BothEdited, Rule(dcaRenameOneSource)), Copy(cmLeftToRight)), cmRenameLeftCopyBoth,
       0, false, 0},
      {"emptied left copy never spreads: the right copy comes back",
       Then(Unchanged,
            [=](TFileListEntry* E, TStoredSides&, TTwoWaySettings& S) {
              S.Base.PreventZeroByteReplacements = true;
              E->LeftSize = 0;
              E->LeftTime = New;
            }),
       cmRightToLeft, 0, false, 0},
      {"deleted on the right: marked and deleted", GoneRight, cmLeftToRight, 2, true, 0},
      {"deleted on the right, left edited since: copied back",
       Then(GoneRight,
            [=](TFileListEntry* E, TStoredSides&, TTwoWaySettings&) { E->LeftTime = New; }),
       cmLeftToRight, 2, false, 0},
      {"deleted once and restored since: not deleted again",
       Then(GoneRight,
            [=](TFileListEntry*, TStoredSides& St, TTwoWaySettings&) {
              St.L.LastAction = cmDelete;
              St.L.LastActionTime = FileTimeToLocalDateTime(New);
            }),
       cmLeftToRight, 2, false, 0},
      {"deletion already marked: not marked again",
       Then(GoneRight,
            [](TFileListEntry*, TStoredSides& St, TTwoWaySettings&) { St.R.Deleted = true; }),
       cmLeftToRight, 0, true, 0},
      {"a side totally new: no deletion",
       Then(GoneRight,
            [](TFileListEntry*, TStoredSides&, TTwoWaySettings& S) { S.RightIsTotallyNew = true; }),
       cmLeftToRight, 0, false, 0},
      {"stored time unusable: left as decided",
       Then(Unchanged,
            [=](TFileListEntry* E, TStoredSides& St, TTwoWaySettings&) {
              E->LeftTime = New;
              E->CopyMode = cmRightToLeft;
              St.L.Time = 1;
            }),
       cmRightToLeft, 0, false, 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    TEntryHolder H;
    TStoredSides St;
    St.Found = true;
    TTwoWaySettings S = TwoWay();
    C.Setup(H.E, St, S);
    TTwoWayRecorder Sink;
    const TTwoWayOutcome Out = DecideTwoWay(*H.E, u"\\a", St, S, Sink);
    EXPECT_EQ(H.E->CopyMode, C.After);
    EXPECT_EQ(Out.MarkDeletedSide, C.Mark);
    EXPECT_EQ(Out.ApplyDeletion, C.Delete);
    EXPECT_EQ(Sink.Conflicts.size(), C.Conflicts);
  }
}

// A change on one side only is copied over whatever its time and the
// conflict rule: the other side's unchanged copy never replaces it, and the
// same time as the other copy's (a conflict of sizes to the standard
// comparison) leaves it no conflict.
TEST(DecideTwoWay, ChangeOnOneSideOnlyWinsUnderEveryRule) {
  const TFileTime Old = T0 - 100 * Sec;
  for (const TDCActions Rule : {dcaNothing, dcaCopySource2Dest, dcaCopyDest2Source,
                                dcaRenameOneSource, dcaUnused, dcaTakeNewest, dcaPrompt}) {
    for (const int Shape : {0, 1, 2, 3}) {
      const bool Left = Shape % 2 == 0, SameTime = Shape >= 2;
      SCOPED_TRACE(::testing::Message() << "rule " << int(Rule) << (Left ? ", left" : ", right")
                                        << (SameTime ? ", same time" : ", older"));
      TEntryHolder H;
      TStoredSides St = RecordedOnBothSides(H.E, Old);
      // Restored to an older state: older than the unchanged copy; or
      // edited keeping the time.
      if (!SameTime) (Left ? H.E->LeftTime : H.E->RightTime) = Old - 3600 * Sec;
      (Left ? H.E->LeftSize : H.E->RightSize) = 7;
      H.E->CopyMode = SameTime ? cmConflict : Left ? cmRightToLeft : cmLeftToRight;
      TTwoWaySettings S = TwoWay();
      S.DetectUnchangedLeft = S.DetectUnchangedRight = false;
      S.Base.DCAction = Rule;
      TTwoWayRecorder Sink;
      DecideTwoWay(*H.E, u"\\a", St, S, Sink);
      EXPECT_EQ(H.E->CopyMode, Left ? cmLeftToRight : cmRightToLeft);
      EXPECT_TRUE(Sink.Conflicts.empty());
    }
  }
}

// Copies alike only to a listing's minute, the same time as listed: new on
// both sides, their bytes decide (a conflict where they differ); copies
// whose times are both known to the second and the very same are left to
// the standard comparison.
TEST(DecideTwoWay, CopiesAlikeOnlyToAListedMinuteAreCompared) {
  const TFileTime Minute = T0 - 600 * Sec;
  struct Case {
    const char* What;
    bool RightExact;
    int32_t Contents;
    bool Applies;
    TCopyMode After;
    size_t Conflicts;
  } Cases[] = {
      {"listed to the minute, bytes differ: conflict", false, 32767, true, cmConflict, 1},
      {"listed to the minute, bytes equal: in sync", false, 0, true, cmNot, 0},
      {"both exact to the second", true, 32767, false, cmNot, 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    TEntryHolder H;
    BothFiles(H.E, Minute, Minute, 10, 10);
    H.E->CopyMode = H.E->PlannedCopyMode = cmNot;
    H.E->Flags |= efNoSeconds;
    H.E->SetStateBit(stExactTimeLeft, true);
    H.E->SetStateBit(stExactTimeRight, C.RightExact);
    EXPECT_EQ(TwoWayRulesApply(*H.E), C.Applies);
    if (!C.Applies) continue;
    TTwoWaySettings S = TwoWay();
    S.BothNewConflict = true;
    S.Base.RightIsFTP = true;
    TTwoWayRecorder Sink;
    Sink.Contents = C.Contents;
    DecideTwoWay(*H.E, u"\\a", TStoredSides{}, S, Sink);
    EXPECT_EQ(H.E->CopyMode, C.After);
    EXPECT_EQ(Sink.Conflicts.size(), C.Conflicts);
    EXPECT_EQ(Sink.Comparisons, 1);
  }
}

// A record whose time proves nothing (it reached the run's reading of the
// side): that side's copy with the very time and size may have changed.
// Beside an unchanged copy the contents decide; beside a changed one it is
// a conflict, and it never counts as holding the other side's old copy.
TEST(DecideTwoWay, ARecordTimeThatProvesNothingTable) {
  const TFileTime Old = T0 - 100 * Sec, New = T0 + 100 * Sec;
  struct Case {
    const char* What;
    bool UnprovenL, UnprovenR;
    bool RightEdited; // later, another size
    int32_t Contents; // the comparison's answer
    TCopyMode After;
    int Comparisons;
    size_t Conflicts;
  } Cases[] = {
      {"left unproven, right edited: conflict", true, false, true, 32767, cmConflict, 0, 1},
      {"left proven, right edited: copied", false, false, true, 32767, cmRightToLeft, 0, 0},
      {"left unproven, nothing else, copies differ: the left is copied", true, false, false, 32767,
       cmLeftToRight, 1, 0},
      {"left unproven, nothing else, copies the same: nothing", true, false, false, 0, cmNot, 1, 0},
      {"both unproven, copies differ: conflict", true, true, false, 32767, cmConflict, 1, 1},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    TEntryHolder H;
    // The left copy to the 100 ns, the right one as a server gives it.
    BothFiles(H.E, Old + 3000000, Old, 10, 10);
    TStoredSides St;
    St.Found = true;
    St.L = Stored(10, Old + 3000000);
    St.R = Stored(10, Old);
    St.L.TimeUnproven = C.UnprovenL;
    St.R.TimeUnproven = C.UnprovenR;
    if (C.RightEdited) {
      H.E->RightTime = New;
      H.E->RightSize = 12;
      H.E->CopyMode = cmRightToLeft;
    }
    TTwoWayRecorder Sink;
    Sink.Contents = C.Contents;
    DecideTwoWay(*H.E, u"\\a", St, TwoWay(), Sink);
    EXPECT_EQ(H.E->CopyMode, C.After);
    EXPECT_EQ(Sink.Comparisons, C.Comparisons);
    EXPECT_EQ(Sink.Conflicts.size(), C.Conflicts);
  }
}

// A side that keeps a file's time and size when another program replaces
// its bytes: beside a copy that is as recorded, the hash its listing gave
// tells a replacement there, which comes over; where the other copy
// changed, or the side's file did by its size, the hash is not asked.
TEST(DecideTwoWay, ASideThatKeepsTimesOnReplaceIsToldByItsHashTable) {
  const TFileTime Old = T0 - 100 * Sec, New = T0 + 100 * Sec;
  struct Case {
    const char* What;
    bool KeptLeft, KeptRight; // which side keeps times on replace
    int32_t Hash;             // the listed hash's answer
    bool LeftEdited, RightResized;
    uint32_t Stored; // how the right copy is stored (packed, encrypted)
    TCopyMode After;
    size_t Asked;
    uint32_t Flag; // efContentsEqual or efContentsDiffer set, or 0
  } Cases[] = {
      {"right replaced: copied left", false, true, 1, false, false, 0, cmRightToLeft, 1,
       efContentsDiffer},
      {"left replaced: copied right", true, false, 1, false, false, 0, cmLeftToRight, 1,
       efContentsDiffer},
      {"right the same bytes: nothing", false, true, 0, false, false, 0, cmNot, 1, efContentsEqual},
      {"right cannot tell: nothing, as the times say", false, true, -1, false, false, 0, cmNot, 1,
       0},
      {"no such side: not asked", false, false, 1, false, false, 0, cmNot, 0, 0},
      {"left edited: the edit goes right, not asked", false, true, 1, true, false, 0, cmLeftToRight,
       0, 0},
      {"right resized: copied left, not asked", false, true, 1, false, true, 0, cmRightToLeft, 0,
       0},
      {"right packed: not asked", false, true, 1, false, false, dfZipRight, cmNot, 0, 0},
      {"right encrypted: not asked", false, true, 1, false, false, 0x100, cmNot, 0, 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    TEntryHolder H;
    TStoredSides St = RecordedOnBothSides(H.E, Old);
    if (C.LeftEdited) {
      H.E->LeftTime = New;
      H.E->CopyMode = cmLeftToRight;
    }
    if (C.RightResized) {
      H.E->RightSize = 12;
      H.E->CopyMode = cmRightToLeft;
    }
    H.E->Flags |= C.Stored;
    TTwoWaySettings S = TwoWay();
    S.LeftTimesKeptOnReplace = C.KeptLeft;
    S.RightTimesKeptOnReplace = C.KeptRight;
    TTwoWayRecorder Sink;
    Sink.ListedHash = C.Hash;
    // The kept hash tells nothing here (the bytes that came down since).
    Sink.SinceKept = 2;
    DecideTwoWay(*H.E, u"\\a", St, S, Sink);
    EXPECT_EQ(H.E->CopyMode, C.After);
    EXPECT_EQ(Sink.HashesAsked.size(), C.Asked);
    if (C.Asked == 1) EXPECT_EQ(Sink.HashesAsked[0], C.KeptRight);
    EXPECT_EQ(H.E->Flags & (efContentsEqual | efContentsDiffer), C.Flag);
    EXPECT_EQ(Sink.Comparisons, 0);
    EXPECT_TRUE(Sink.Conflicts.empty());
  }
}

// The same side with the hash it kept of the bytes both sides last held:
// other bytes since are a change there whatever the other copy did, so that
// an edit on both sides is a conflict; the same bytes prove the copy
// unchanged, also where its recorded time proves nothing; nothing kept
// decides as before.
TEST(DecideTwoWay, ASideThatKeepsTimesOnReplaceIsToldByItsKeptHashTable) {
  const TFileTime Old = T0 - 100 * Sec, New = T0 + 100 * Sec;
  struct Case {
    const char* What;
    bool KeptRight; // the right side keeps times on replace
    int32_t Since;  // the kept hash's answer
    bool LeftEdited, RightUnproven, RightResized;
    TCopyMode After;
    size_t Asked, Conflicts;
  } Cases[] = {
      {"both changed: a conflict", true, 1, true, false, false, cmConflict, 1, 1},
      {"edited here, the same bytes there: up", true, 0, true, false, false, cmLeftToRight, 1, 0},
      {"edited here, nothing kept: a conflict, the time proves nothing there", true, -1, true,
       false, false, cmConflict, 1, 1},
      {"edited here, the bytes that came down there: up", true, 2, true, false, false,
       cmLeftToRight, 1, 0},
      {"nothing kept, nothing edited: nothing to do", true, -1, false, false, false, cmNot, 1, 0},
      {"replaced there alone: down", true, 1, false, false, false, cmRightToLeft, 1, 0},
      {"the same bytes there, time unproven: up", true, 0, true, true, false, cmLeftToRight, 1, 0},
      {"nothing kept, time unproven: a conflict", true, -1, true, true, false, cmConflict, 1, 1},
      {"no such side: not asked", false, 1, true, false, false, cmLeftToRight, 0, 0},
      {"resized there: a conflict, not asked", true, 0, true, false, true, cmConflict, 0, 1},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    TEntryHolder H;
    TStoredSides St = RecordedOnBothSides(H.E, Old);
    St.R.TimeUnproven = C.RightUnproven;
    if (C.LeftEdited) {
      H.E->LeftTime = New;
      H.E->CopyMode = cmLeftToRight;
    }
    if (C.RightResized) H.E->RightSize = 12;
    TTwoWaySettings S = TwoWay();
    S.RightTimesKeptOnReplace = C.KeptRight;
    TTwoWayRecorder Sink;
    Sink.SinceKept = C.Since;
    DecideTwoWay(*H.E, u"\\a", St, S, Sink);
    EXPECT_EQ(H.E->CopyMode, C.After);
    EXPECT_EQ(Sink.KeptAsked.size(), C.Asked);
    for (const bool Right : Sink.KeptAsked)
      EXPECT_TRUE(Right);
    EXPECT_EQ(Sink.Conflicts.size(), C.Conflicts);
  }
}

// Files on both sides and no record of them: copies that differ are a
// conflict for the rule to decide, however old their times and without
// archive attributes; copies are the same only when their bytes were
// compared equal.
TEST(DecideTwoWay, NoRecordDecisionTable) {
  const TFileTime Old = T0 - 100 * Sec;
  struct Case {
    const char* What;
    TDCActions Rule;
    int64_t RightSize;
    TFileTime RightTime;
    TCopyMode Standard;
    int32_t Contents; // the comparison's answer
    TCopyMode After;
    int32_t Comparisons;
    size_t Conflicts;
    const char16_t* Logged; // part of a log line, or null
  } Cases[] = {
      {"sizes differ, rule leaves both", dcaNothing, 6, Old + Sec, cmRightToLeft, 32767, cmConflict,
       0, 1, u"Datei auf beiden Seiten geändert: \\a"},
      {"sizes differ, rule keeps both", dcaRenameOneSource, 6, Old + Sec, cmRightToLeft, 32767,
       cmRenameRightCopyBoth, 0, 0, u"new on both sides"},
      {"sizes differ, newest wins and the log says so", dcaTakeNewest, 6, Old + Sec, cmRightToLeft,
       32767, cmRightToLeft, 0, 0, u"Datei auf beiden Seiten geändert: \\a"},
      {"newest wins, but neither copy is newer", dcaTakeNewest, 6, Old, cmUndetermined, 32767,
       cmConflict, 0, 1, nullptr},
      {"same bytes at other times: in sync", dcaRenameOneSource, 5, Old + Sec, cmRightToLeft, 0,
       cmNot, 1, 0, nullptr},
      {"same size and time, other bytes", dcaNothing, 5, Old, cmUndetermined, 32767, cmConflict, 1,
       1, nullptr},
      {"a side cannot be read", dcaNothing, 5, Old + Sec, cmRightToLeft, 5, cmConflict, 1, 1,
       u"could not be compared"},
      {"the run stops during the comparison", dcaRenameOneSource, 5, Old + Sec, cmRightToLeft,
       32766, cmRenameRightCopyBoth, 1, 0, u"the run was stopped"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    TEntryHolder H;
    BothFiles(H.E, Old, C.RightTime, 5, C.RightSize);
    // Files here carry no archive attribute.
    H.E->LeftAttributes = H.E->RightAttributes = 0;
    H.E->CopyMode = C.Standard;
    TTwoWaySettings S = TwoWay();
    S.BothNewConflict = S.BothNewConflictCheckArchiveFlagAndTimestamp = true;
    S.Base.DCAction = C.Rule;
    // Both copies are older than the last run (renamed, restored, cp -p).
    S.LastRun = S.OriginalLastRun = FileTimeToLocalDateTime(T0);
    TTwoWayRecorder Sink;
    Sink.Contents = C.Contents;
    DecideTwoWay(*H.E, u"\\a", TStoredSides{}, S, Sink);
    EXPECT_EQ(H.E->CopyMode, C.After);
    EXPECT_EQ(Sink.Comparisons, C.Comparisons);
    EXPECT_EQ(Sink.Conflicts.size(), C.Conflicts);
    if (C.Logged) {
      bool Found = false;
      for (const UnicodeString& L : Sink.Lines)
        Found = Found || L.find(C.Logged) != UnicodeString::npos;
      EXPECT_TRUE(Found) << UTF8Encode(C.Logged);
    }
  }
}

// The same change made on both sides is no conflict, under every rule.
TEST(DecideTwoWay, SameChangeOnBothSidesIsInSync) {
  // No bytes either way: the older copy only takes the newer one's time,
  // and with the same times nothing happens at all.
  const struct {
    TDCActions Rule;
    TFileTime LeftTime;
    TCopyMode Before, After;
    bool TimeOnly;
  } Cases[] = {{dcaNothing, T0 + 100 * Sec, cmRightToLeft, cmRightToLeft, true},
               {dcaRenameOneSource, T0 + 100 * Sec, cmRightToLeft, cmRightToLeft, true},
               {dcaTakeNewest, T0 + 100 * Sec, cmRightToLeft, cmRightToLeft, true},
               {dcaNothing, T0 + 200 * Sec, cmConflict, cmNot, false}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(int(C.Rule));
    TEntryHolder H;
    BothFiles(H.E, C.LeftTime, T0 + 200 * Sec, 8, 8);
    H.E->CopyMode = C.Before;
    TStoredSides St;
    St.Found = true;
    St.L = St.R = Stored(5, T0 - 100 * Sec);
    TTwoWaySettings S = TwoWay();
    S.Base.DCAction = C.Rule;
    TTwoWayRecorder Sink;
    Sink.Contents = 0;
    DecideTwoWay(*H.E, u"\\a", St, S, Sink);
    EXPECT_EQ(H.E->CopyMode, C.After);
    EXPECT_EQ((H.E->ActionFlags & afTimestampOnly) != 0, C.TimeOnly);
    EXPECT_EQ(Sink.Comparisons, 1);
    EXPECT_TRUE(Sink.Conflicts.empty());
  }
}

// Same bytes at other times where the older copy's side takes a time only
// with an upload: nothing is set there, and the pair so recorded is still in
// sync while neither changes; a side that sets times still gets the time,
// and a change after that record still goes over.
TEST(DecideTwoWay, ASideThatCannotTakeATimeKeepsItsOwnTable) {
  const TFileTime Old = T0 - 100 * Sec, Newer = T0 - 50 * Sec;
  const struct {
    const char* What;
    bool Recorded, RightByUploadOnly;
    TFileTime LeftNow;
    TCopyMode After;
    bool TimeOnly;
  } Cases[] = {
      {"no record, right cannot take the time", false, true, Newer, cmNot, false},
      {"no record, right sets times", false, false, Newer, cmLeftToRight, true},
      {"recorded apart, neither changed", true, true, Newer, cmNot, false},
      {"recorded apart, left changed since", true, true, Newer + 10 * Sec, cmLeftToRight, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TEntryHolder H;
    BothFiles(H.E, C.LeftNow, Old, 5, 5);
    H.E->CopyMode = cmLeftToRight;
    TStoredSides St;
    if (C.Recorded) {
      St.Found = true;
      St.L = Stored(5, Newer);
      St.R = Stored(5, Old);
    }
    TTwoWaySettings S = TwoWay();
    S.DetectUnchangedLeft = S.DetectUnchangedRight = false;
    S.BothNewConflict = true;
    TTwoWayRecorder Sink;
    Sink.Contents = C.LeftNow == Newer ? 0 : 32767;
    Sink.TimesOnlyByUploadRight = C.RightByUploadOnly;
    DecideTwoWay(*H.E, u"\\a", St, S, Sink);
    EXPECT_EQ(H.E->CopyMode, C.After);
    EXPECT_EQ((H.E->ActionFlags & afTimestampOnly) != 0, C.TimeOnly);
  }
}

TEST(DecideTwoWay, DeletionRuleTable) {
  struct Case {
    const char* What;
    TSCActions Action;
    bool Folder, Gone, Outdated, Refuse, Allowed;
    TCopyMode After;
    int32_t Deletions, KeptLeft;
  } Cases[] = {
      {"rule keeps the file", scaNothing, false, true, false, false, true, cmNot, 0, 1},
      {"rule deletes a gone file", scaDelete, false, true, false, false, true, cmDelete, 1, 0},
      {"double check finds it", scaDelete, false, false, false, false, true, cmLeftToRight, 0, 0},
      {"database outdated", scaDelete, false, true, true, false, true, cmLeftToRight, 0, 0},
      {"pass without deletions", scaDelete, false, true, false, false, false, cmLeftToRight, 0, 0},
      {"folder the side cannot delete", scaDeletePermanently, true, true, false, true, true,
       cmUndetermined, 1, 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    TEntryHolder H;
    H.E->SetExistsLeft(true);
    H.E->SetHasLeftData(true);
    if (C.Folder) H.E->SetIsFolderLeft(true);
    H.E->CopyMode = cmLeftToRight;
    TTwoWaySettings S = TwoWay();
    S.SCAction = C.Action;
    S.DatabaseProbablyOutdated = C.Outdated;
    TTwoWayRecorder Sink;
    Sink.Gone = C.Gone;
    Sink.RefuseFolders = C.Refuse;
    ApplyTwoWayDeletionRule(*H.E, C.Allowed, S, Sink, 2, 2, 0);
    EXPECT_EQ(H.E->CopyMode, C.After);
    EXPECT_EQ(Sink.Deletions, C.Deletions);
    EXPECT_EQ(Sink.KeptLeft, C.KeptLeft);
  }
}

// A folder on one side, a file on the other: the side whose kind changed
// since the record wins only while the other side is as recorded.
TEST(DecideTwoWay, KindChangedOnOneSideTable) {
  const TFileTime Old = T0 - 100 * Sec;
  struct Case {
    const char* What;
    bool FolderLeft;     // now: the left is the folder, else the right
    bool StoredFolders;  // the kind both sides had at the last run
    int64_t FileSizeNow; // the file side's size now (recorded: 10)
    bool FolderWritten;  // the folder side was written since
    bool Found = true, Deleted = false, OneWay = false, Outdated = false;
    TCopyMode After = cmConflict; // the pairing's conflict stays unless decided
  } Cases[] = {
      {"file became a folder on the left, right file as recorded", true, false, 10, false, true,
       false, false, false, cmLeftToRight},
      {"file became a folder on the right, left file as recorded", false, false, 10, false, true,
       false, false, false, cmRightToLeft},
      {"folder became a file on the right, left folder as recorded", true, true, 10, false, true,
       false, false, false, cmRightToLeft},
      {"folder became a file on the left, right folder as recorded", false, true, 10, false, true,
       false, false, false, cmLeftToRight},
      {"file became a folder, the other file was edited", true, false, 11, false},
      {"folder became a file, the other folder was written", true, true, 10, true},
      {"no record", true, false, 10, false, false},
      {"a deletion was recorded", true, false, 10, false, true, true},
      {"left to right only, the right changed its kind", false, false, 10, false, true, false,
       true},
      {"the database is probably outdated", true, false, 10, false, true, false, false, true},
  };
  for (const Case& C : Cases) {
    TEntryHolder H;
    TFileListEntry* E = H.E;
    // The file side has the recorded size and time unless the case changes it.
    BothFiles(E, Old, Old, C.FileSizeNow, C.FileSizeNow);
    E->SetIsFolderLeft(C.FolderLeft);
    E->SetIsFolderRight(!C.FolderLeft);
    E->CopyMode = cmConflict;
    TStoredSides St;
    St.Found = C.Found;
    St.L = St.R = Stored(10, Old);
    St.L.Folder = St.R.Folder = C.StoredFolders;
    St.R.Deleted = C.Deleted;
    TTwoWaySettings S = TwoWay();
    if (C.OneWay) SetDir(S.Base, L2R);
    S.DatabaseProbablyOutdated = C.Outdated;
    TTwoWayRecorder R;
    R.FolderWritten = C.FolderWritten;
    const bool Decided = DecideTwoWayKindChange(*E, u"\\x", St, S, R);
    EXPECT_EQ(Decided, C.After != cmConflict) << C.What;
    EXPECT_EQ(E->CopyMode, C.After) << C.What;
    EXPECT_EQ(R.Lines.size(), Decided ? 1u : 0u) << C.What;
  }
}

namespace {

// A run whose right side tells its exact times, or cannot.
class TExactTimes : public TTwoWayRecorder {
public:
  bool Tells = false;
  TFileTime Exact = 0;
  int32_t Asked = 0;
  bool ExactTime(const TFileListEntry&, bool Right, TFileTime& Time) override {
    ++Asked;
    if (!Right || !Tells) return false;
    Time = Exact;
    return true;
  }
};

} // namespace

// The right copy listed to the minute only, the same minute as its record:
// where the left copy changed, the right side's exact time decides, and a
// right copy that may have changed is a conflict, never copied over; a
// right copy nobody can tell about matters only where the left changed. A
// record on the whole minute is as exact as it says it is: one that does
// not say so (an older database, a listed time) tells nothing within it; a
// right copy whose own listing gave seconds is no coarse one.
TEST(DecideTwoWay, TimeTheListingCannotTellFromTheRecordTable) {
  const TFileTime Rec = T0 + 10 * Sec, Listed = T0; // T0: a whole minute
  struct Case {
    const char* What;
    bool LeftEdited, LeftDeleted, Tells;
    TFileTime Exact, RecordTime;
    TCopyMode After;
    bool Delete;
    size_t Conflicts;
    bool RecordExact = false;
    bool ListedExact = false; // the right side's own listing gave seconds
  } Cases[] = {
      {"left deleted, right listed to the second on the minute, nothing to ask: deleted", false,
       true, false, 0, Listed, cmRightToLeft, true, 0, true, true},
      {"left edited, right listed to the second on the minute, nothing to ask: copied", true, false,
       false, 0, Listed, cmLeftToRight, false, 0, true, true},
      {"left deleted, exact record on the minute, right unchanged: deleted", false, true, true,
       Listed, Listed, cmRightToLeft, true, 0, true},
      {"left deleted, record on the minute not known exact: copied back", false, true, true, Listed,
       Listed, cmRightToLeft, false, 0},
      {"left deleted, exact record on the minute, right edited within it: copied back", false, true,
       true, Listed + 30 * Sec, Listed, cmRightToLeft, false, 0, true},
      {"left edited, exact record on the minute, right unchanged: copied", true, false, true,
       Listed, Listed, cmLeftToRight, false, 0, true},
      {"left edited, exact record on the minute, right edited within it: conflict", true, false,
       true, Listed + 30 * Sec, Listed, cmConflict, false, 1, true},
      {"left edited, right's exact time is the record's: copied", true, false, true, Rec, Rec,
       cmLeftToRight, false, 0},
      {"left edited, right edited within the minute: conflict", true, false, true, Rec + 30 * Sec,
       Rec, cmConflict, false, 1},
      {"left edited, right cannot tell: conflict", true, false, false, 0, Rec, cmConflict, false,
       1},
      {"left edited, record as coarse as the listing: conflict", true, false, true,
       Listed + 30 * Sec, Listed, cmConflict, false, 1},
      {"left deleted, right edited within the minute: copied back", false, true, true,
       Rec + 30 * Sec, Rec, cmRightToLeft, false, 0},
      {"left deleted, right cannot tell: copied back", false, true, false, 0, Rec, cmRightToLeft,
       false, 0},
      {"left deleted, right unchanged: deleted", false, true, true, Rec, Rec, cmRightToLeft, true,
       0},
      {"nothing changed on the left: nothing asked", false, false, false, 0, Rec, cmNot, false, 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    TEntryHolder H;
    BothFiles(H.E, C.RecordTime, Listed, 10, 10);
    H.E->Flags |= efNoSeconds;
    H.E->CopyMode = cmNot;
    H.E->PlannedCopyMode = cmNot;
    TStoredSides St;
    St.Found = true;
    St.L = St.R = Stored(10, C.RecordTime);
    St.R.TimeExact = C.RecordExact;
    H.E->SetStateBit(stExactTimeRight, C.ListedExact);
    if (C.LeftEdited) {
      H.E->LeftSize = 12;
      // Later than the right copy's edit: the newer one.
      H.E->LeftTime = C.RecordTime + 3600 * Sec;
      H.E->CopyMode = H.E->PlannedCopyMode = cmLeftToRight;
    }
    if (C.LeftDeleted) {
      H.E->SetExistsLeft(false);
      H.E->SetHasLeftData(false);
      H.E->CopyMode = H.E->PlannedCopyMode = cmRightToLeft;
    }
    TTwoWaySettings S = TwoWay();
    S.DetectUnchangedLeft = S.DetectUnchangedRight = false;
    S.Base.RightIsFTP = true;
    S.OriginalLastRun = FileTimeToLocalDateTime(T0 + 3600 * Sec);
    ASSERT_TRUE(TwoWayRulesApply(*H.E));
    TExactTimes Sink;
    Sink.Tells = C.Tells;
    Sink.Exact = C.Exact;
    const TTwoWayOutcome Out = DecideTwoWay(*H.E, u"\\a", St, S, Sink);
    EXPECT_EQ(H.E->CopyMode, C.After);
    EXPECT_EQ(Out.ApplyDeletion, C.Delete);
    EXPECT_EQ(Sink.Conflicts.size(), C.Conflicts);
    if (!C.LeftEdited && !C.LeftDeleted) {
      EXPECT_EQ(Sink.Asked, 0);
    }
  }
}

// Copies alike in size and time to the listings' precision (whole seconds
// beside nanoseconds): against the record, a change on one side is copied,
// changes on both are compared by their bytes, and copies the sides keep at
// the very same time, or whose record the scan found current, are not looked
// at again.
TEST(DecideTwoWay, CopiesAlikeToTheListingsPrecisionTable) {
  const TFileTime Rec = T0 + 3 * Sec / 10;
  struct Case {
    const char* What;
    TFileTime Left, Right;
    int32_t Contents;
    bool Applies;
    TCopyMode After;
    size_t Conflicts;
  } Cases[] = {
      {"left edited within the recorded second", Rec + 5 * Sec / 10, T0, 32767, true, cmLeftToRight,
       0},
      {"both edited within a later second, bytes differ", T0 + 100 * Sec + Sec / 2, T0 + 100 * Sec,
       32767, true, cmConflict, 1},
      {"both edited within a later second, bytes equal", T0 + 100 * Sec + Sec / 2, T0 + 100 * Sec,
       0, true, cmNot, 0},
      {"both edited, a side cannot be read", T0 + 100 * Sec + Sec / 2, T0 + 100 * Sec, 5, true,
       cmConflict, 1},
      {"unchanged on both sides", Rec, T0, 32767, true, cmNot, 0},
      {"left edited within the recorded second, same bytes", Rec + 5 * Sec / 10, T0, 0, true, cmNot,
       0},
      {"the very same times", T0 + 100 * Sec, T0 + 100 * Sec, 32767, false, cmNot, 0},
      {"record found current", Rec, T0, 32767, false, cmNot, 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    TEntryHolder H;
    BothFiles(H.E, C.Left, C.Right, 10, 10);
    H.E->CopyMode = H.E->PlannedCopyMode = cmNot;
    if (!C.Applies && C.Left != C.Right) H.E->ItemFlags |= ifRecordCurrent;
    TStoredSides St;
    St.Found = true;
    St.L = Stored(10, Rec);
    St.R = Stored(10, T0);
    TTwoWaySettings S = TwoWay();
    S.DetectUnchangedLeft = S.DetectUnchangedRight = false;
    // The last run began within the recorded second.
    S.OriginalLastRun = FileTimeToLocalDateTime(Rec + Sec / 2);
    EXPECT_EQ(TwoWayRulesApply(*H.E), C.Applies);
    if (!C.Applies) continue;
    TTwoWayRecorder Sink;
    Sink.Contents = C.Contents;
    DecideTwoWay(*H.E, u"\\a", St, S, Sink);
    EXPECT_EQ(H.E->CopyMode, C.After);
    EXPECT_EQ(Sink.Conflicts.size(), C.Conflicts);
  }
}
