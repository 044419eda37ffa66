#include "LogWords.h"
#include "SyncDecideTwoWay.h"

#include "DateUtils.h"
#include "QVUtils.h"
#include "QVUtilsFiles.h"
#include "SyncFileStuffCompare.h"
#include "SyncFileStuffTexts.h"
#include "SysUtils.h"

namespace {

// Day 18000 of the date-time scale: a stored time before it is unusable.
constexpr TDateTime EarliestUsableDBTime = 18000.0;

UnicodeString ModeName(TCopyMode M) {
  return M < CopyModeCount ? UnicodeString(CopyModeNames[M]) : IntToStr(int64_t(M));
}

UnicodeString LocalText(TFileTime T) {
  return FormatDateTimeText(T, true, false);
}

UnicodeString IsoText(TFileTime T) {
  return FormatDateTimeText(T, true, true);
}

UnicodeString SidesText(TFileTime LT, int64_t LS, TFileTime RT, int64_t RS) {
  return u"L: " + IsoText(LT) + u", Größe " + FormatByteSizeWithBytes(LS) + u" / R: " +
         IsoText(RT) + u", Größe " + FormatByteSizeWithBytes(RS);
}

class TDetail {
public:
  TDetail(const TTwoWaySettings& S, TTwoWaySink& Sink) : On(S.Detail), Sink(Sink) {}
  void operator()(const UnicodeString& Line) const {
    if (On) Sink.Log(Line);
  }
  const bool On;

private:
  TTwoWaySink& Sink;
};

// Whether the two copies of the file hold different bytes. Only a
// comparison that read both to their ends says they are the same: equal
// sizes and times prove nothing. A comparison made for the entry already
// counts; one that could not read a side leaves them different, and the log
// says why.
bool CopiesDiffer(TFileListEntry& E, const UnicodeString& Path, TTwoWaySink& Sink) {
  if (E.LeftSize != E.RightSize || E.LeftSize < 0 || IsFolderEitherSide(&E) ||
      E.GetIsSymLinkLeft() || E.GetIsSymLinkRight() || (E.Flags & efContentsDiffer))
    return true;
  if (E.Flags & efContentsEqual) return false;
  const int32_t R = Sink.CompareContents(E);
  if (R == 0) {
    E.Flags |= efContentsEqual;
    return false;
  }
  if (R == 32767)
    E.Flags |= efContentsDiffer;
  else
    Sink.Log(u"Contents of " + Path + u" could not be compared, kept as a conflict: " +
             (R == 32766   ? UnicodeString(u"the run was stopped")
              : R == 32765 ? UnicodeString(u"an error ended the comparison (see above)")
                           : SysErrorMessage(R)));
  return true;
}

// Two copies with the same bytes are in sync: nothing is copied, and the
// run records both as they are.
// When their times differ, the older copy takes the newer one's time (no
// bytes copied), or every later run would find them apart again.
// A side that takes a time only with an upload keeps the one it has: both
// are recorded as they are, since setting it would fail in every run.
void KeepAsInSync(TFileListEntry& E, const UnicodeString& Path, const TTwoWaySettings& S,
                  TTwoWaySink& Sink) {
  const TDetail Detail(S, Sink);
  const TDecisionSettings& B = S.Base;
  E.CopyMode = cmNot;
  Detail(u"  Same contents on both sides: " + Path);
  if (B.Times.PrettyIdentical(E.LeftTime, E.RightTime, E.Flags)) return;
  const bool LeftNewer = CompareFileTimes(E.LeftTime, E.RightTime, true) > 0;
  if (LeftNewer ? !B.LeftToRight : !B.RightToLeft) return;
  if (!Sink.SideSetsTimesOfExistingFiles(LeftNewer)) {
    Detail(u"  The older copy's side cannot take the time: both are kept as they are.");
    return;
  }
  E.CopyMode = LeftNewer ? cmLeftToRight : cmRightToLeft;
  E.AddActionFlags(afTimestampOnly);
  Detail(u"  Only the time of the older copy is set.");
}

// The profile's rule over two copies that differ.
void DecideConflict(TFileListEntry& E, const UnicodeString& Path, const UnicodeString& Text,
                    const TTwoWaySettings& S, TTwoWaySink& Sink) {
  switch (S.Base.DCAction) {
  case dcaCopySource2Dest:
    E.CopyMode = cmLeftToRight;
    break;
  case dcaCopyDest2Source:
    E.CopyMode = cmRightToLeft;
    break;
  case dcaRenameOneSource:
    E.CopyMode = RenameCopyMode(E.CopyMode, S);
    break;
  case dcaTakeNewest:
    // The profile's rule: the action of the standard comparison (the newer
    // copy wins) stays, where it names a newer copy at all.
    if (E.CopyMode == cmLeftToRight || E.CopyMode == cmRightToLeft) break;
    [[fallthrough]];
  default:
    // dcaNothing, dcaPrompt and the unused value: no rule decides, so
    // neither copy may replace the other; the entry stays a visible
    // conflict, in unattended runs as well.
    E.CopyMode = cmConflict;
    Sink.Conflict(E, Path, Text);
    break;
  }
}

// An item without a record: two new copies that differ conflict. Nothing
// tells which one succeeds the other, however old their times are (renamed,
// restored, unpacked and "cp -p" copies keep theirs, and the archive
// attribute that might tell is never kept here).
void DecideWithoutRecord(TFileListEntry& E, const UnicodeString& Path, const TTwoWaySettings& S,
                         TTwoWaySink& Sink) {
  const TDetail Detail(S, Sink);
  Detail(u"File " + Path + u" NOT FOUND IN RAVELMARK DATABASE.");
  Detail(u"  Lexists=" + UnicodeString(TF(E.GetExistsLeft())) + u" Rexists=" +
         TF(E.GetExistsRight()) + u", CopyMode now:" + ModeName(E.CopyMode));
  Detail(u"  LTime=" + LocalText(E.LeftTime) + u", RTime=" + LocalText(E.RightTime));
  if (S.BothNewConflict && E.GetHasLeftData() && E.GetHasRightData()) {
    if (!CopiesDiffer(E, Path, Sink)) {
      KeepAsInSync(E, Path, S, Sink);
    } else {
      const UnicodeString Explanation =
          u"The file is new on both sides but has a different size and/or timestamp.\njetzt " +
          SidesText(E.LeftTime, E.LeftSize, E.RightTime, E.RightSize) + u".\n";
      Sink.Log(u"Datei auf beiden Seiten geändert: " + Path + u"\n" + Explanation);
      DecideConflict(E, Path, u"Datei auf beiden Seiten geändert:\n\n" + Explanation, S, Sink);
    }
  }
  Detail(u"");
}

constexpr TFileTime OneSecond = 10000000;
constexpr uint32_t CoarseTimeFlags = efNoSeconds | efNoTimeOfDay;

enum class TSideState { Unchanged, Changed, Unsure };

// A side's file against its record. Only the very time, or a time that no
// edit since the last run can share, proves the file unchanged: a listing
// coarser than the side (minutes or the day of an FTP LIST) tells nothing
// within its unit, and a time within the recorded second (or the
// tolerances) proves nothing where that second reaches the last run, nor
// does the very time of a record that reached the reading of it.
TSideState SideAgainstRecord(int64_t Size, TFileTime Time, const TStoredSide& V, uint32_t Flags,
                             const TTwoWaySettings& S) {
  const TTimeTolerance& T = S.Base.Times;
  if (Size != -1 && Size != V.Size) return TSideState::Changed;
  if (!T.PrettyIdentical(Time, V.Time, Flags)) return TSideState::Changed;
  if ((Flags & CoarseTimeFlags) || V.TimeUnproven) return TSideState::Unsure;
  if (Time == V.Time) return TSideState::Unchanged;
  const TFileTime Latest = V.Time + (T.IgnoreSeconds ? 60 : 1) * OneSecond +
                           (T.IgnoreSmallTimeDifferences ? T.MaxSecondsDiff : 0) * OneSecond;
  if (S.OriginalLastRun > 0 && FileTimeToLocalDateTime(Latest) < S.OriginalLastRun)
    return TSideState::Unchanged;
  return TSideState::Unsure;
}

// The entry's flags for one side: a listing's coarse time is the remote
// side's, never that of a local side beside it, nor of a side whose time is
// known exact or is no whole minute (the other server's, in a run between
// two).
uint32_t SideTimeFlags(const TFileListEntry& E, bool Right, const TDecisionSettings& B) {
  const bool Remote = Right ? B.RightIsFTP : B.LeftisFTP;
  const bool OtherRemote = Right ? B.LeftisFTP : B.RightIsFTP;
  const TFileTime T = Right ? E.RightTime : E.LeftTime;
  return (!Remote && OtherRemote) || E.StateBit(Right ? stExactTimeRight : stExactTimeLeft) ||
                 T % (60 * OneSecond) != 0
             ? E.Flags & ~CoarseTimeFlags
             : E.Flags;
}

// A copy on a side whose listing is coarser than the side (an FTP LIST):
// the time the side gives to the second replaces the listed one, so that
// the record keeps it and a later run can tell an edit within the listed
// minute. True when it did.
bool TakeExactTime(TFileListEntry& E, bool Right, const TDecisionSettings& B, TTwoWaySink& Sink) {
  if (!(Right ? E.GetExistsRight() : E.GetExistsLeft()) ||
      (Right ? E.GetIsFolderRight() : E.GetIsFolderLeft()) ||
      !(SideTimeFlags(E, Right, B) & CoarseTimeFlags))
    return false;
  TFileTime Exact = 0;
  if (!Sink.ExactTime(E, Right, Exact) || Exact == 0) return false;
  (Right ? E.RightTime : E.LeftTime) = Exact;
  E.SetStateBit(Right ? stExactTimeRight : stExactTimeLeft, true);
  return true;
}

} // namespace

bool TwoWayRulesApply(const TFileListEntry& E, bool AtOneTime) {
  if (IsMangledRightName(&E) || (E.ItemFlags & ifSizeFromLeftEncoded)) return false;
  if (E.CopyMode == cmNot) {
    // Files found alike to the listings' precision: a change on one side or
    // on both within it shows only against the record, unless the two
    // times are the very same or the scan found the record current. A
    // listing in minutes or days is the same as any time within its unit:
    // two copies never compared, and never synced, may differ.
    const bool ListedCoarse = (E.Flags & CoarseTimeFlags) &&
                              !(E.StateBit(stExactTimeLeft) && E.StateBit(stExactTimeRight));
    return E.PlannedCopyMode == cmNot && (E.LeftTime != E.RightTime || ListedCoarse || AtOneTime) &&
           E.GetExistsLeft() && E.GetExistsRight() && !IsFolderEitherSide(&E) &&
           !E.GetIsSymLinkLeft() && !E.GetIsSymLinkRight() && !E.GetIsShareItem() &&
           !(E.ItemFlags & (ifRecordCurrent | ifSkipReasonMask | ifActionWithdrawn)) &&
           !(E.Flags & efDoNotCopy);
  }
  return !(IsFolderEitherSide(&E) && E.GetHasLeftData() == E.GetHasRightData());
}

TCopyMode RenameCopyMode(TCopyMode Current, const TTwoWaySettings& S) {
  const TDecisionSettings& B = S.Base;
  if (B.LeftToRight && B.RightToLeft) {
    if (Current == cmLeftToRight)
      return S.LeftIsRemote ? cmRenameRightCopyBoth : cmRenameLeftCopyBoth;
    return S.RightIsRemote && !S.LeftIsRemote ? cmRenameLeftCopyBoth : cmRenameRightCopyBoth;
  }
  if (B.LeftToRight) return cmLeftToRightAfterRename;
  if (B.RightToLeft) return cmRightToLeftAfterRename;
  return cmNot;
}

void ResolveTwoWayConflict(TFileListEntry& E, const UnicodeString& Path, const UnicodeString& Text,
                           const TTwoWaySettings& S, TTwoWaySink& Sink) {
  if (CopiesDiffer(E, Path, Sink))
    DecideConflict(E, Path, Text, S, Sink);
  else
    KeepAsInSync(E, Path, S, Sink);
}

TTwoWayOutcome DecideTwoWay(TFileListEntry& E, const UnicodeString& Path,
                            const TStoredSides& Stored, const TTwoWaySettings& S,
                            TTwoWaySink& Sink) {
  TTwoWayOutcome Out;
  if (!Stored.Found) {
    DecideWithoutRecord(E, Path, S, Sink);
    // What the first record keeps of a coarsely listed copy: its exact time.
    if (E.CopyMode != cmLeftToRight) TakeExactTime(E, true, S.Base, Sink);
    if (E.CopyMode != cmRightToLeft) TakeExactTime(E, false, S.Base, Sink);
    return Out;
  }
  const TDecisionSettings& B = S.Base;
  const TDetail Detail(S, Sink);
  const TStoredSide &L = Stored.L, &R = Stored.R;
  const bool Folder = IsFolderEitherSide(&E);
  const bool ExL = E.GetExistsLeft(), ExR = E.GetExistsRight();
  const bool WithSeconds = !B.Times.IgnoreSeconds && !(E.Flags & efNoSeconds);
  bool ChangedL = ExL != L.Exists;
  bool ChangedR = ExR != R.Exists;
  if (S.SCAction == scaNothing) {
    if (!ChangedL && !ExL && L.Deleted) ChangedL = true;
    if (!ChangedR && !ExR && R.Deleted) ChangedR = true;
  }
  E.SetStateBit(stExistenceChangedLeft, ChangedL);
  E.SetStateBit(stExistenceChangedRight, ChangedR);

  bool ModL = false, ModR = false, ExactL = false, ExactR = false, AskedL = false, AskedR = false;
  bool LeftHoldsRightsOld = false, RightHoldsLeftsOld = false;
  // Other bytes than the recorded copy's by the hash kept, whatever its time.
  bool ReplacedL = false, ReplacedR = false;
  // Nothing kept of such a side's copy: its time and size prove nothing.
  bool UnkeptL = false, UnkeptR = false;
  if (Folder) {
    auto FolderModified = [&](bool Right) {
      if (!(Right ? ExR : ExL) || (Right ? B.RightIsFTP : B.LeftisFTP) || S.LastRun <= 0)
        return false;
      return Sink.FolderWrittenSince(E, Right, S.LastRun);
    };
    ModL = FolderModified(false);
    ModR = FolderModified(true);
  } else {
    auto State = [&](bool Right) {
      if (!(Right ? ExR : ExL) || (Right ? ChangedR : ChangedL)) return TSideState::Unchanged;
      return SideAgainstRecord(Right ? E.RightSize : E.LeftSize, Right ? E.RightTime : E.LeftTime,
                               Right ? R : L, SideTimeFlags(E, Right, B), S);
    };
    TSideState StL = State(false), StR = State(true);
    // A hash's answer on a side whose time and size are the record's: 0 its
    // bytes are as they were, 1 other bytes than Than.
    auto TakeHashAnswer = [&](bool Right, TSideState& St, int32_t Answer, const char16_t* Than) {
      if (Answer == 0) {
        St = TSideState::Unchanged;
      } else if (Answer == 1) {
        St = TSideState::Changed;
        Sink.Log(UnicodeString(u"Contents of ") + Path +
                 (Right ? u" on the right" : u" on the left") + u" differ from " + Than +
                 u" although its time and size are the record's: taken as changed.");
      }
    };
    // On such a side a copy as recorded may still be another client's
    // replacement: the hash kept of the bytes both sides last held tells
    // it, whatever the other side did since. Nothing kept decides nothing.
    auto BySinceKept = [&](bool Right, TSideState& St) {
      if (!(Right ? S.RightTimesKeptOnReplace : S.LeftTimesKeptOnReplace) || !ExL || !ExR ||
          ChangedL || ChangedR || St == TSideState::Changed || E.GetIsSymLinkLeft() ||
          E.GetIsSymLinkRight())
        return;
      const int32_t Since = Sink.ListedHashSinceKept(E, Right);
      if (Since == 1) (Right ? ReplacedR : ReplacedL) = true;
      if (Since == -1) (Right ? UnkeptR : UnkeptL) = true;
      TakeHashAnswer(Right, St, Since, u"the ones both sides held");
    };
    BySinceKept(false, StL);
    BySinceKept(true, StR);
    // A side that keeps a file's time and size when another program
    // replaces its bytes: beside a copy that is as recorded, the hash its
    // listing gave tells whether it still holds that copy's bytes. Not of
    // a copy stored packed or encrypted: its bytes are not the other's.
    auto ByListedHash = [&](bool Right, TSideState& St) {
      if (!(Right ? S.RightTimesKeptOnReplace : S.LeftTimesKeptOnReplace) || !ExL || !ExR ||
          ChangedL || ChangedR || (Right ? StL : StR) != TSideState::Unchanged ||
          St == TSideState::Changed || E.LeftSize != E.RightSize || E.GetIsSymLinkLeft() ||
          E.GetIsSymLinkRight() ||
          (E.Flags & (efContentsEqual | efContentsDiffer | dfZipRight | dfCryptMethodMask |
                      efRightPathEncrypted)))
        return;
      const int32_t Same = Sink.MatchesListedHash(E, Right);
      if (Same == 0) E.Flags |= efContentsEqual;
      if (Same == 1) E.Flags |= efContentsDiffer;
      TakeHashAnswer(Right, St, Same, u"the copy beside it");
    };
    ByListedHash(false, StL);
    ByListedHash(true, StR);
    // A side that may have changed unseen matters only where the other one
    // changed: the side's own exact time decides, else it counts as changed,
    // so that the other side's change becomes a conflict, never a copy over
    // it.
    auto Resolve = [&](bool Right, TSideState& St) {
      const bool OtherChanged =
          Right ? StL == TSideState::Changed || ChangedL : StR == TSideState::Changed || ChangedR;
      if (St != TSideState::Unsure) return;
      // A record as coarse as the listing tells nothing within its unit
      // either; one that does not say it is exact is so on a whole minute.
      const TStoredSide& V = Right ? R : L;
      const bool RecordCoarse = !V.TimeExact && V.Time % (60 * OneSecond) == 0;
      if (!OtherChanged) {
        // Beside a copy that is as recorded, the bytes tell whether this one
        // changed within its recorded second; a coarse listing's unit is
        // left to the side's changes that show, unless the record's time
        // proves nothing either.
        const bool Coarse = SideTimeFlags(E, Right, B) & CoarseTimeFlags;
        St = (!Coarse || V.TimeUnproven) && ExL && ExR && !Folder && CopiesDiffer(E, Path, Sink)
                 ? TSideState::Changed
                 : TSideState::Unchanged;
        // The listed time is the record's to its unit: the record keeps
        // the finer time it holds.
        if (Coarse && !RecordCoarse && St == TSideState::Unchanged) {
          (Right ? E.RightTime : E.LeftTime) = V.Time;
          E.SetStateBit(Right ? stExactTimeRight : stExactTimeLeft, true);
        }
        return;
      }
      // The newer copy is told by the exact time, not by the listing's.
      (Right ? AskedR : AskedL) = true;
      const bool Exact = TakeExactTime(E, Right, B, Sink);
      (Right ? ExactR : ExactL) = Exact;
      if (Exact && !RecordCoarse)
        St = SideAgainstRecord(Right ? E.RightSize : E.LeftSize, Right ? E.RightTime : E.LeftTime,
                               Right ? R : L, SideTimeFlags(E, Right, B) & ~CoarseTimeFlags, S);
      if (St != TSideState::Unsure) return;
      St = TSideState::Changed;
      Sink.Log(UnicodeString(u"Time of ") + Path + (Right ? u" on the right" : u" on the left") +
               u" cannot be told apart from the record's: taken as changed.");
    };
    Resolve(false, StL);
    Resolve(true, StR);
    // Beside the other side's change, a copy on such a side of which
    // nothing is kept counts as changed: a conflict keeps both, where its
    // time would let a copy go over another client's bytes.
    auto Unkept = [&](bool Right, TSideState& St, TSideState Other) {
      if (!(Right ? UnkeptR : UnkeptL) || St != TSideState::Unchanged ||
          Other != TSideState::Changed)
        return;
      St = TSideState::Changed;
      (Right ? ReplacedR : ReplacedL) = true;
      Sink.Log(UnicodeString(u"Contents of ") + Path +
               (Right ? u" on the right" : u" on the left") +
               u" cannot be told from the ones both sides held, of which nothing is kept: "
               u"taken as changed.");
    };
    const TSideState WasL = StL, WasR = StR;
    Unkept(false, StL, WasR);
    Unkept(true, StR, WasL);
    // A copy changed on a coarsely listed side: the record keeps its exact
    // time.
    if (StL == TSideState::Changed && !AskedL) ExactL = TakeExactTime(E, false, B, Sink);
    if (StR == TSideState::Changed && !AskedR) ExactR = TakeExactTime(E, true, B, Sink);
    ModL = StL == TSideState::Changed;
    ModR = StR == TSideState::Changed;
    if (ExL && ExR) {
      const int32_t c =
          CompareFileTimes(E.LeftTime, E.RightTime, WithSeconds, E.Flags & efNoTimeOfDay);
      // A side holds the other one's recorded copy only by a time that
      // proves it: never by a listing's coarse one, nor where its own
      // record's time proves nothing.
      auto Holds = [&](bool Right, const TStoredSide& V) {
        if ((Right ? R : L).TimeUnproven || (Right ? ReplacedR : ReplacedL)) return false;
        uint32_t F = SideTimeFlags(E, Right, B);
        if (Right ? ExactR : ExactL) F &= ~CoarseTimeFlags;
        return (Right ? E.RightSize : E.LeftSize) == V.Size && !(F & CoarseTimeFlags) &&
               B.Times.PrettyIdentical(Right ? E.RightTime : E.LeftTime, V.Time, F);
      };
      LeftHoldsRightsOld = c < 0 && Holds(false, R);
      RightHoldsLeftsOld = c > 0 && Holds(true, L);
    }
  }
  E.SetStateBit(stFolderModifiedLeft, ModL);
  E.SetStateBit(stFolderModifiedRight, ModR);

  if ((ModL && FileTimeToLocalDateTime(L.Time) < EarliestUsableDBTime) ||
      (ModR && FileTimeToLocalDateTime(R.Time) < EarliestUsableDBTime))
    return Out;

  const bool Both = ExL && ExR;
  const bool LinkL = E.GetIsSymLinkLeft(), LinkR = E.GetIsSymLinkRight();
  const bool MangledR = IsMangledRightName(&E);
  const bool SizeFromLeft = (E.ItemFlags & ifSizeFromLeftEncoded) != 0;
  if (B.PreventZeroByteReplacements && Both) {
    if (E.LeftSize == 0 && !LinkL) {
      ModL = false;
      if (!LinkR && E.RightSize > 0 && !MangledR) ModR = true;
    }
    if (E.RightSize == 0 && !LinkR) {
      ModR = false;
      if (!LinkL && E.LeftSize > 0 && !SizeFromLeft) ModL = true;
    }
    E.SetStateBit(stFolderModifiedLeft, ModL);
    E.SetStateBit(stFolderModifiedRight, ModR);
  }

  const bool BothFiles = Both && !Folder;
  if (BothFiles && !SizeFromLeft && !MangledR && (E.CopyMode != cmConflict || ModL != ModR)) {
    if (S.DetectUnchangedLeft && !ModL) E.CopyMode = ModR ? cmRightToLeft : cmNot;
    if (S.DetectUnchangedRight && !ModR) E.CopyMode = ModL ? cmLeftToRight : cmNot;
  }

  if (Detail.On) {
    Detail(u"File " + Path);
    Detail(u" Lexists=" + UnicodeString(TF(ExL)) + u" Rexists=" + TF(ExR) + u", Lexistchanged=" +
           TF(ChangedL) + u" Rexistchanged=" + TF(ChangedR) + u", CopyMode now:" +
           ModeName(E.CopyMode));
    Detail(u" Lmodified=" + UnicodeString(TF(ModL)) + u", LoldTime=" + LocalText(L.Time) +
           u", LnowTime=" + LocalText(E.LeftTime));
    Detail(u" Rmodified=" + UnicodeString(TF(ModR)) + u", RoldTime=" + LocalText(R.Time) +
           u", RnowTime=" + LocalText(E.RightTime));
    Detail(u"");
  }

  const bool TwoWay = B.LeftToRight && B.RightToLeft;
  const bool LeftChanged = ModL || ChangedL, RightChanged = ModR || ChangedR;
  // Neither copy changed since a run left them apart in time alone, the
  // older one on a side that cannot take the other's time: they are still
  // in sync, and copying the bytes again would set no time either.
  if (BothFiles && !LeftChanged && !RightChanged && E.LeftSize == E.RightSize && L.Size == R.Size &&
      L.Time != R.Time && (E.CopyMode == cmLeftToRight || E.CopyMode == cmRightToLeft) &&
      !Sink.SideSetsTimesOfExistingFiles(E.CopyMode == cmLeftToRight)) {
    Detail(u"  Unchanged on both sides since they were kept apart in time: " + Path);
    E.CopyMode = cmNot;
    return Out;
  }
  // Texts for the log only where a rule needs them: most entries need none.
  auto Now = [&E]() {
    return u"jetzt " + SidesText(E.LeftTime, E.LeftSize, E.RightTime, E.RightSize) + u".\n";
  };
  if (BothFiles && LeftChanged && RightChanged && S.DetectDateConflicts && !LeftHoldsRightsOld &&
      !RightHoldsLeftsOld) {
    if ((ExactL || ExactR) &&
        (E.CopyMode == cmLeftToRight || E.CopyMode == cmRightToLeft || E.CopyMode == cmNot)) {
      const int32_t c = CompareFileTimes(E.LeftTime, E.RightTime, true);
      E.CopyMode = c > 0 ? cmLeftToRight : c < 0 ? cmRightToLeft : cmConflict;
    }
    // The same change made on both sides is no conflict.
    if (!CopiesDiffer(E, Path, Sink)) {
      KeepAsInSync(E, Path, S, Sink);
    } else {
      const UnicodeString Explanation =
          u"Ursprünglich " + SidesText(L.Time, L.Size, R.Time, R.Size) + u"\n" + Now();
      Sink.Log(u"Datei auf beiden Seiten geändert: " + Path + u"\n" + Explanation);
      DecideConflict(E, Path, u"Datei auf beiden Seiten geändert:\n\n" + Explanation, S, Sink);
    }
  } else if (BothFiles && TwoWay && LeftChanged != RightChanged &&
             (E.CopyMode == cmNot || E.CopyMode == cmConflict ||
              (LeftChanged ? E.CopyMode == cmRightToLeft : E.CopyMode == cmLeftToRight))) {
    // Changed on one side only, and there older than the unchanged copy (a
    // restored or unpacked file), of its time, or alike to the listings'
    // precision: still the only change, so it is copied over under every
    // conflict rule, never replaced by the unchanged copy nor left as it is.
    const bool Older = E.CopyMode == (LeftChanged ? cmRightToLeft : cmLeftToRight);
    // Copies alike to the listings' precision that hold the same bytes (a
    // record moved with its folder) need no copy.
    if (E.CopyMode != cmNot || CopiesDiffer(E, Path, Sink)) {
      Sink.Log((Older ? u"Datei nur auf einer Seite geändert, dort aber älter: "
                      : u"Datei nur auf einer Seite geändert: ") +
               Path + u"\n" + Now());
      if (E.CopyMode == cmConflict) E.SetExtraTextW(UnicodeString());
      E.CopyMode = LeftChanged ? cmLeftToRight : cmRightToLeft;
    }
  }

  if (S.LeftIsTotallyNew || S.RightIsTotallyNew || ExL == ExR || !(ExL ? ChangedR : ChangedL))
    return Out;
  // The side that lacks the item: its deletion is seen; a change of the
  // present side since then copies it back instead.
  const bool MissingRight = ExL;
  const TStoredSide& Gone = MissingRight ? R : L;
  const TStoredSide& Here = MissingRight ? L : R;
  const bool PresentModified = MissingRight ? ModL : ModR;
  const bool PresentChanged = MissingRight ? ChangedL : ChangedR;
  const TFileTime PresentTime = MissingRight ? E.LeftTime : E.RightTime;
  if (Gone.Exists && !Gone.Deleted) {
    Out.MarkDeletedSide = MissingRight ? 2 : 1;
    Detail(u" Flagging deletion for " + UnicodeString(MissingRight ? u"right" : u"left") +
           u" side in database");
  }
  bool Wanted = true;
  if (PresentModified || (PresentChanged && CompareFileTimes(PresentTime, Gone.Time, true) > 0)) {
    E.CopyMode = MissingRight ? cmLeftToRight : cmRightToLeft;
    Wanted = false;
    Detail(MissingRight ? u" Left side modified, therefore not deleting but copying L2R."
                        : u" Right side modified, therefore not deleting but copying R2L.");
  }
  // A file restored after this run deleted it once is not deleted again.
  if (Wanted && Here.LastAction == cmDelete &&
      FileTimeToLocalDateTime(PresentTime) < Here.LastActionTime) {
    Wanted = false;
    Detail(u" Last " + UnicodeString(MissingRight ? u"left" : u"right") + u" action=Delete @ " +
           DateTimeToStr(Here.LastActionTime) + u" > " + (MissingRight ? u"Left" : u"Right") +
           u" File Time (" + DateTimeToStr(FileTimeToLocalDateTime(PresentTime)) +
           u") -> not deleting.");
  }
  Out.ApplyDeletion = Wanted;
  return Out;
}

bool DecideTwoWayKindChange(TFileListEntry& E, const UnicodeString& Path,
                            const TStoredSides& Stored, const TTwoWaySettings& S,
                            TTwoWaySink& Sink) {
  const TDecisionSettings& B = S.Base;
  // The other side's item is replaced on the record's word: an outdated
  // record decides no replacement, as it decides no deletion.
  if (!Stored.Found || S.DatabaseProbablyOutdated || !E.GetExistsLeft() || !E.GetExistsRight() ||
      E.GetIsFolderLeft() == E.GetIsFolderRight())
    return false;
  const TStoredSide &L = Stored.L, &R = Stored.R;
  // Both sides held the item at the last run, of one kind.
  if (!L.Exists || !R.Exists || L.Deleted || R.Deleted || L.Folder != R.Folder) return false;
  const bool KindChangedL = L.Folder != E.GetIsFolderLeft();
  const bool KindChangedR = R.Folder != E.GetIsFolderRight();
  if (KindChangedL == KindChangedR) return false;
  const bool Right = KindChangedL; // the side to be replaced
  if (!(Right ? B.LeftToRight : B.RightToLeft)) return false;
  const TStoredSide& Kept = Right ? R : L;
  bool Unchanged;
  if (Kept.Folder) {
    // Entries made, removed or renamed in it since the last run change it.
    Unchanged = S.LastRun > 0 && !(Right ? B.RightIsFTP : B.LeftisFTP) &&
                !Sink.FolderWrittenSince(E, Right, S.LastRun);
  } else {
    const int64_t Size = Right ? E.RightSize : E.LeftSize;
    Unchanged = Size == Kept.Size &&
                B.Times.PrettyIdentical(Right ? E.RightTime : E.LeftTime, Kept.Time, E.Flags);
  }
  if (!Unchanged) return false;
  E.CopyMode = Right ? cmLeftToRight : cmRightToLeft;
  Sink.Log(UnicodeString(Right ? u"Nur links" : u"Nur rechts") + u" durch " +
           (Kept.Folder ? u"eine Datei" : u"einen Ordner") +
           u" ersetzt, die andere Seite ist unverändert: " + Path);
  return true;
}

void ApplyTwoWayDeletionRule(TFileListEntry& E, bool DoDBDeletions, const TTwoWaySettings& S,
                             TTwoWaySink& Sink, int32_t UseRightIdx, int32_t RightVolIdx,
                             uint32_t RightFlags) {
  const TDetail Detail(S, Sink);
  const bool ExL = E.GetExistsLeft(), ExR = E.GetExistsRight();
  switch (S.SCAction) {
  case scaNothing:
    if (ExL && !S.OverrideLeftSCANothing) {
      Sink.CountKeptFromDeletion(false);
      E.Flags |= efSCACounted;
      E.ItemFlags |= ifActionWithdrawn;
      E.CopyMode = cmNot;
      Detail(u" -> desired action: nothing (A).");
    }
    if (ExR && !S.OverrideRightSCANothing) {
      Sink.CountKeptFromDeletion(true);
      E.Flags |= efSCACounted;
      E.ItemFlags |= ifActionWithdrawn;
      E.CopyMode = cmNot;
      Detail(u" -> desired action: nothing (B).");
    }
    Detail(u" -> desired action: nothing, but mode stays at " + ModeName(E.CopyMode));
    break;
  case scaDelete:
  case scaDeletePermanently: {
    if (!(((ExR && S.Base.LeftToRight) || (ExL && S.Base.RightToLeft)) && DoDBDeletions)) break;
    auto Fields = [&]() {
      return u", RightIsRem=" + UnicodeString(S.RightIsRemoveable ? u"Y" : u"N") +
             u", UseRightIdx:" + IntToStr(UseRightIdx) + u", Database.rvx:" +
             IntToStr(RightVolIdx) + u", RightFlags=" + IntToStr(int64_t(RightFlags));
    };
    if (!S.DatabaseProbablyOutdated && Sink.ConfirmGone(E)) {
      Detail(u"Deleting" + Fields());
      Sink.LogDeletion(E);
      E.CopyMode = E.PlannedCopyMode = cmDelete;
    } else {
      Detail(u"Deletion ignored" + Fields());
    }
    if (IsFolderExistingSide(&E) && E.CopyMode == cmDelete &&
        Sink.SideRefusesFolderDeletion(E.GetExistsRight()))
      E.CopyMode = E.PlannedCopyMode = cmUndetermined;
    break;
  }
  default:
    Detail(u" -> desired action: " + IntToStr(int64_t(S.SCAction)) + u", mode stays at " +
           ModeName(E.CopyMode));
    break;
  }
}
