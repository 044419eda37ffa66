// The decision for one entry found on both sides.
#include "SyncDecideEntry.h"

#include <cstdint>

#include "BasicsPaths.h"
#include "QVCheckpoints.h"
#include "QVUtils.h"
#include "SyncFileStuffCompare.h"
#include "SyncFileStuffUrls.h"

namespace {

UnicodeString SidePath(const TFileListEntry* E, bool Right, const UnicodeString& Name) {
  const UnicodeString Base = Right ? E->GetRightBasePath() : E->GetLeftBasePath();
  const UnicodeString Sub = Right ? E->GetRightSubPath() : E->GetLeftSubPath();
  return CleanPathDelims(Base + u"\\" + Sub + u"\\" + Name);
}

UnicodeString BoolText(bool B) {
  return B ? u"TRUE" : u"FALSE";
}

UnicodeString UIntText(uint32_t V) {
  return IntToStr(int64_t(V));
}

bool IsZeroDate(TFileTime T) {
  return uint32_t(uint64_t(T) >> 32) == ZeroDateFileTimeHigh;
}

bool FullMD5(const TMD5& D) {
  return D.size() == 16;
}

} // namespace

void TagFile(TFileListEntry* Rec, bool AllowDeleteFromSource, const TDecisionSettings& S,
             TDecisionSink& Sink) {
  if (!Rec) return;
  const bool ExL = Rec->GetExistsLeft(), ExR = Rec->GetExistsRight();
  if (!ExL || !ExR) {
    if (Rec->GetIsShareItem()) Rec->CopyMode = cmNot;
    return;
  }
  if (Rec->CopyMode != cmUndetermined) return;

  const bool OneWay = S.OneWay();
  const TCopyMode OneWayDir =
      OneWay ? (S.LeftToRight ? cmLeftToRight : cmRightToLeft) : cmUndetermined;
  const bool WithSeconds = !S.Times.IgnoreSeconds && !(Rec->Flags & efNoSeconds);
  const UnicodeString Name = Rec->GetName(false);

  // Symbolic links on both sides: compared by their targets.
  if (Rec->GetIsSymLinkLeft() && Rec->GetIsSymLinkRight()) {
    const UnicodeString LPath = SidePath(Rec, false, Name);
    Sink.Log(u"Symbolic link found: " + LPath + u"\n" + u"LAttr=" + UIntText(Rec->LeftAttributes) +
             u",  RAttr=" + UIntText(Rec->RightAttributes));
    const TLinkTargets T = Sink.ReadLinkTargets(*Rec);
    if (!T.Comparable) {
      Rec->CopyMode = cmNot;
      return;
    }
    // A link always has a target on this platform: an empty one could not be
    // read, and two unreadable links prove nothing about each other.
    if (T.Left.empty() || T.Right.empty()) {
      Rec->CopyMode = cmConflict;
      Rec->SetExtraTextW(u"Symbolic link cannot be read.");
      Sink.Log(u"KONFLIKT: SymLink " + Name + u" cannot be read");
      return;
    }
    if (T.Left == T.Right) {
      Rec->CopyMode = cmNot;
    } else if (OneWay) {
      Rec->CopyMode = OneWayDir;
    } else {
      const int32_t c =
          CompareFileTimes(Rec->LeftTime, Rec->RightTime, WithSeconds, Rec->Flags & efNoTimeOfDay);
      if (c > 0)
        Rec->CopyMode = cmLeftToRight;
      else if (c < 0)
        Rec->CopyMode = cmRightToLeft;
      else {
        Rec->CopyMode = cmConflict;
        Sink.Log(u"KONFLIKT: SymLink " + Name);
      }
    }
    return;
  }

  auto AttributeRule = [Rec]() {
    const bool Known = Rec->LeftAttributes != 0xFFFFFFFFu && Rec->RightAttributes != 0xFFFFFFFFu;
    if ((Known && ((Rec->LeftAttributes ^ Rec->RightAttributes) & 0x1FF) != 0) ||
        (Rec->Flags & efAttributesDiffer))
      Rec->CopyMode = cmAttributes;
  };

  // Folders.
  if (Rec->GetIsFolderLeft() || Rec->GetIsFolderRight()) {
    if (Rec->GetIsFolderLeft() && Rec->GetIsFolderRight()) {
      if (S.AdjustFolderTimes && !(Rec->Flags & efDoNotCopy) &&
          CompareFileTimes(Rec->LeftTime, Rec->RightTime, WithSeconds,
                           Rec->Flags & efNoTimeOfDay) != 0 &&
          !TimestampsMatch(Rec->LeftTime, Rec->RightTime, S.Times.IgnoreSmallTimeDifferences, false,
                           Rec->Flags, 0, S.Times.MaxSecondsDiff) &&
          OneWay && Sink.DestinationCanAdjustFolderTimes())
        Rec->CopyMode = cmAdjustFolderTime;
      if ((S.AttributeComparison ||
           (S.ExtendedAttributeComparison && !S.LeftisFTP && !S.RightIsFTP)) &&
          Rec->CopyMode == cmUndetermined)
        AttributeRule();
    } else if (S.GenericExactMirror()) {
      Rec->CopyMode = OneWayDir;
    }
    Rec->PlannedCopyMode = Rec->CopyMode;
    return;
  }

  // Share items: their size fields carry the share numbers, which must fit
  // a signed 32-bit number (any other value addresses no share).
  if (Rec->GetIsShareItem()) {
    auto Number = [](int64_t V) { return V >= INT32_MIN && V <= INT32_MAX ? V : 0; };
    const int64_t LNum = Number(Rec->LeftSize), RNum = Number(Rec->RightSize);
    const bool Selected = !S.ShareSelectedFoldersOnly || Sink.ShareSelected(LNum, RNum);
    bool Base = false;
    if (Selected && S.SharesOK) Base = Sink.IsBaseShare(LNum, RNum);
    if (!Selected || !S.SharesOK || Base) {
      if (S.LogShares)
        Sink.Log(u"Share " + Name + u" ignored. ShareSelectedFoldersOnly=" +
                 BoolText(S.ShareSelectedFoldersOnly) + u", FileShareSelected=" +
                 BoolText(Selected) + u", IsBaseShare=" + BoolText(Base) + u", SharesOK=" +
                 BoolText(S.SharesOK));
      Rec->CopyMode = cmNot;
      return;
    }
    const bool SamePath = Sink.SharePathsIdentical(LNum, RNum);
    if (SamePath && Sink.SharePermissionsIdentical(LNum, RNum, Name)) {
      if (S.LogShares)
        Sink.Log(u"Share " + Name + u" ignored because it is identical on both sides.");
      Rec->CopyMode = cmNot;
      return;
    }
    if (!OneWay) {
      Rec->CopyMode = cmConflict;
      Rec->SetExtraTextW(u"Shares do not match. Profile is bidirectional");
      Sink.Log(u"KONFLIKT: Share " + Name);
      return;
    }
    const bool Right = !S.LeftToRight;
    if (Sink.ShareInfoComplete(Right, Right ? RNum : LNum)) {
      Rec->CopyMode = SamePath ? cmPermissions : (Right ? cmRightToLeft : cmLeftToRight);
      return;
    }
    if (S.LogShares) Sink.Log(u"Share " + Name + (Right ? u" ignored (2)." : u" ignored (1)."));
    Rec->CopyMode = cmNot;
    return;
  }

  // Files.
  const bool LeftIncomplete = (Rec->ItemFlags & ifIncompleteLeft) != 0;
  const bool RightIncomplete =
      (Rec->ItemFlags & ifIncompleteRight) != 0 || (uint8_t(Rec->GetNameTagK()) & 0x80) != 0;
  const int64_t LS = Rec->LeftSize, RS = Rec->RightSize;
  const bool SameSize = S.SizeIdentical(LS, RS);

  bool SizeDecides = S.LargerMeansNewer && !S.ExactMirrorOverwritesNewerFiles;
  if (!SizeDecides && S.PreventZeroByteReplacements)
    SizeDecides = (LS == 0 && RS > 0 && !Rec->GetIsSymLinkLeft() && !LeftIncomplete) ||
                  (RS == 0 && LS > 0 && !Rec->GetIsSymLinkRight() && !RightIncomplete);
  int32_t R;
  if (LS != RS && SizeDecides)
    R = LS < RS ? -1 : 1;
  else
    R = CompareFileTimes(Rec->LeftTime, Rec->RightTime, WithSeconds, Rec->Flags & efNoTimeOfDay);

  if (R != 0 && SameSize) {
    if (S.IgnoreTimestamp)
      R = 0;
    else if (TimestampsMatch(Rec->LeftTime, Rec->RightTime, S.Times.IgnoreSmallTimeDifferences,
                             S.Times.IgnoreExactHourDifferences, Rec->Flags,
                             S.Times.MaxExactHourDiff, S.Times.MaxSecondsDiff))
      R = 0;
    else if (Rec->AdditionalFields && FullMD5(Rec->GetLeftMD5s()) && FullMD5(Rec->GetRightMD5s()) &&
             Rec->GetLeftMD5s() == Rec->GetRightMD5s())
      R = 0;
    if ((IsZeroDate(Rec->LeftTime) && (LS != 0 || RS == 0)) ||
        (IsZeroDate(Rec->RightTime) && (RS != 0 || LS == 0)))
      R = 0;
  }

  // A destination that keeps times of its own (a bucket's are its
  // uploads') looks newer after every copy: a same-size file there is told
  // apart by the checksum its listing gave, so that a restored older
  // version goes up and an unchanged file stays.
  if (R != 0 && SameSize && OneWay && !S.IgnoreTimestamp && (S.LeftToRight ? R < 0 : R > 0) &&
      !LeftIncomplete && !RightIncomplete && Rec->AdditionalFields &&
      FullMD5(S.LeftToRight ? Rec->GetRightMD5s() : Rec->GetLeftMD5s()) &&
      !Sink.DestinationCanSetFileTimes()) {
    const int32_t Same = Sink.SourceMatchesListedChecksum(*Rec, !S.LeftToRight);
    if (Same == 0) {
      R = 0;
    } else if (Same == 1) {
      R = S.LeftToRight ? 1 : -1;
      Rec->AddActionFlags(afContentsDecided);
    }
  }

  // A destination that takes a file's time with its upload only, where an
  // upload of the bytes the service holds may write nothing, not even the
  // time: a copy whose time alone differs would go up in every run. The
  // hash the destination's listing gave tells the bytes apart; other bytes
  // are left to the times.
  if (R != 0 && SameSize && OneWay && !S.IgnoreTimestamp && !LeftIncomplete && !RightIncomplete &&
      !(Rec->ActionFlags & afContentsDecided) && !Sink.DestinationCanSetFileTimes() &&
      Sink.SourceMatchesListedHash(*Rec, !S.LeftToRight) == 0)
    R = 0;

  // A time that gives the day only (an FTP LIST line of an older file)
  // proves nothing within the day: the side's own time decides where the
  // side tells one.
  if (R == 0 && SameSize && !S.IgnoreTimestamp && (Rec->Flags & efNoTimeOfDay) &&
      S.LeftisFTP != S.RightIsFTP) {
    const bool Right = S.RightIsFTP;
    TFileTime Exact = 0;
    if (Sink.ExactTime(*Rec, Right, Exact) && Exact != 0) {
      const TFileTime LT = Right ? Rec->LeftTime : Exact, RT = Right ? Exact : Rec->RightTime;
      if (!S.Times.PrettyIdentical(LT, RT, Rec->Flags & ~(efNoSeconds | efNoTimeOfDay)))
        R = CompareFileTimes(LT, RT, true);
    }
  }

  // A side holding an unfinished copy, one-way or two-way: the interim's
  // time is when the copy stopped, not the file's, and the interim is never
  // a source, so the copy from the other side is made again.
  if (S.LeftToRight && RightIncomplete && !LeftIncomplete && Rec->GetHasLeftData())
    R = 1;
  else if (S.RightToLeft && LeftIncomplete && !RightIncomplete && Rec->GetHasRightData())
    R = -1;
  if (R == 0 && S.AlwaysCopy && OneWay) R = S.LeftToRight ? 1 : -1;

  TCopyMode M = cmUndetermined;
  if (R != 0) {
    if (S.AdjustTimestampOnly && SameSize && OneWay && !LeftIncomplete && !RightIncomplete &&
        Sink.DestinationCanSetFileTimes()) {
      M = OneWayDir;
      Rec->AddActionFlags(0x20);
    } else if (R > 0 && Rec->GetHasLeftData()) {
      M = cmLeftToRight;
    } else if (R < 0 && Rec->GetHasRightData()) {
      M = cmRightToLeft;
    }
  } else if (SameSize) {
    if (LeftIncomplete && !RightIncomplete) {
      M = cmRightToLeft;
      if (S.LogFileList) Sink.Log(u"LeftIsIncomplete: " + Name);
    } else if (RightIncomplete && !LeftIncomplete) {
      M = cmLeftToRight;
      if (S.LogFileList) Sink.Log(u"RightIsIncomplete: " + Name);
    } else {
      if (S.BinaryCompMode == bcmStandard) {
        int32_t Res;
        // A recorded result is reused: the failure was counted when it was
        // first found, so a re-decision does not count it again.
        const bool Recorded = (Rec->Flags & (efContentsEqual | efContentsDiffer)) != 0;
        if (Rec->Flags & efContentsEqual)
          Res = 0;
        else if (Rec->Flags & efContentsDiffer)
          Res = 32767;
        else {
          Checkpoint("PreBC");
          Res = Sink.CompareContents(*Rec);
        }
        if (Res == 0) {
          Checkpoint("BC0");
          M = cmNot;
          Rec->Flags |= efContentsEqual;
        } else if (Res == 32767) {
          Checkpoint("BC1");
          if (!S.LeftToRight)
            M = cmRightToLeft;
          else if (!S.RightToLeft)
            M = cmLeftToRight;
          else if (S.UseReferenceList && S.DCAction == dcaCopySource2Dest)
            M = cmLeftToRight;
          else if (S.UseReferenceList && S.DCAction == dcaCopyDest2Source)
            M = cmRightToLeft;
          else {
            M = cmConflict;
            Rec->SetExtraTextW(u"Binary comparison failed, and profile is bidirectional.");
          }
          Rec->Flags |= efContentsDiffer;
          if (!Recorded) Sink.CountContentsFailure(*Rec, 0);
          Sink.Log(u"FEHLER: Binary Comparison failed for " + Name);
        } else {
          Checkpoint("BC3");
          M = cmNot;
          Rec->Flags |= efContentsDiffer;
          if (!Recorded) Sink.CountContentsFailure(*Rec, Res);
          if (Res > 0)
            Sink.Log(u"FEHLER: Binary Comparison could not be performed for " + Name + u"\n" +
                     ErrorMessageText(uint64_t(Res)));
        }
      }
      if (!(Rec->Flags & efContentsDiffer)) {
        if (S.MoveFilesMode == mmCopy || S.MoveFilesMode == mmMoveNormal)
          M = cmNot;
        else if (S.MoveFilesMode == mmDeleteIdenticalSource && AllowDeleteFromSource)
          M = cmDeleteFromSource;
        else
          M = OneWayDir;
      }
    }
    if (S.AttributeComparison && M == cmNot) {
      Rec->CopyMode = M;
      AttributeRule();
      M = Rec->CopyMode;
    }
  } else {
    // Same time, different sizes.
    if (S.GenericExactMirror() || OneWay)
      M = S.LeftToRight ? cmLeftToRight : cmRightToLeft;
    else if (RS == 0 || (RightIncomplete && !LeftIncomplete) ||
             (S.PartialFileUpdating && S.CompressIndividuallyR))
      M = cmLeftToRight;
    else if (LS == 0 || (LeftIncomplete && !RightIncomplete))
      M = cmRightToLeft;
    else if (S.ConflictLeftToRight)
      M = cmLeftToRight;
    else if (S.ConflictRightToLeft)
      M = cmRightToLeft;
    else if (S.ConflictCopyLargerFile)
      M = LS >= RS ? cmLeftToRight : cmRightToLeft;
    else {
      M = cmConflict;
      Rec->SetExtraTextW(u"Size different, timestamp identical, profile is bidirectional.");
      Sink.Log(u"KONFLIKT: " +
               StripLoginFromPath(CleanPathDelims(Rec->GetLeftSubPath() + u"\\" + Name), true) +
               u"\n" + u"   (Size different, timestamp identical. Left=" + IntToStr(LS) +
               u", Right=" + IntToStr(RS) + u")");
    }
  }

  // An incomplete copy is never a source.
  if ((M == cmLeftToRight && LeftIncomplete) || (M == cmRightToLeft && RightIncomplete)) M = cmNot;
  if (S.NeedArchiveFlags) {
    if (M == cmLeftToRight && !(Rec->LeftAttributes & 0x20)) M = cmNot;
    if (M == cmRightToLeft && !(Rec->RightAttributes & 0x20)) M = cmNot;
  }
  Rec->CopyMode = M;
  Rec->PlannedCopyMode = M;
}
