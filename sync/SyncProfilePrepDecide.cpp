// The decision for one entry found on both sides (TagFile), the tolerant time
// test and the completeness check of synthetic backup chains.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "BasicsPaths.h"
#include "QVUtils.h"
#include "SyncFileStuffUrls.h"
#include "QVCheckpoints.h"
#include "QVNTFSUtils.h"
#include "QVUtilsFiles.h"
#include "SyncFileStuffCompare.h"
#include "SyncMangling.h"
#include "SyncDecideSettings.h"
#include "SyncProfilePrepClass.h"
#include "SyncProfileSharedClass.h"

namespace {

// Compares the two sides of one entry and stores the outcome as its copy mode: links by target,
// then folders, share items, and at last files by time, size and, when asked, content. TagFile
// runs these cases in that order and the first three return early, so the file rules can rely on
// them having been ruled out. It reads the profile's fields directly, while TimeTolerance and
// DecisionSettings hand settings out as value copies. File contents are read block by block
// through a descriptor owner local to this file. The chain check stands apart and works on file
// names alone.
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

// Looks at the upper 32 bits alone, so every time within the same stretch of 2^32 units of 100 ns,
// about seven minutes, counts as the zero date.
bool IsZeroDate(TFileTime T) {
  return uint32_t(uint64_t(T) >> 32) == tSyncProfilePrep::ZeroDateFileTimeHigh;
}

// A digest of another length, an empty one included, counts as not available, so two missing
// digests are not taken for equal contents.
bool FullMD5(const TMD5& D) {
  return D.size() == 16;
}

// One file's descriptor, closed on every path out.
struct TReadFd {
  int Fd = -1;
  explicit TReadFd(const UnicodeString& Path) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so a link is
    // never compared through its target. A failed open leaves Fd at -1, which the caller has to
    // test.
    Fd = ::open(Native(Path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  ~TReadFd() {
    if (Fd >= 0) ::close(Fd);
  }
};

// Reads up to Len bytes (fewer only at the end); -1 on an error.
ssize_t ReadFull(int Fd, char* Buf, size_t Len) {
  size_t Got = 0;
  while (Got < Len) {
    // read may deliver less than was asked for before the end of the file. Filling the whole block
    // keeps both files at the same offset when their blocks are compared.
    const ssize_t n = ::read(Fd, Buf + Got, Len - Got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    Got += size_t(n);
  }
  return ssize_t(Got);
}

} // namespace

// Two constants of the same name exist, one in the class and one outside it; the build stops if
// they drift apart.
static_assert(tSyncProfilePrep::ZeroDateFileTimeHigh == ZeroDateFileTimeHigh);

// Built afresh on each call, so a change of the profile's fields shows in the next result but not
// in one already handed out.
TTimeTolerance tSyncProfilePrep::TimeTolerance() const {
  TTimeTolerance T;
  T.IgnoreSeconds = IgnoreSeconds;
  T.IgnoreSmallTimeDifferences = IgnoreSmallTimeDifferences;
  T.IgnoreExactHourDifferences = IgnoreExactHourDifferences;
  T.MaxExactHourDiff = MaxExactHourDiff;
  T.MaxSecondsDiff = MaxSecondsDiff;
  return T;
}

// A snapshot by value: later changes of the profile do not reach it. A new setting that the
// decision depends on has to be copied here as well, or users of the snapshot will see its
// default.
TDecisionSettings tSyncProfilePrep::DecisionSettings() const {
  TDecisionSettings S;
  S.LeftToRight = LeftToRight;
  S.RightToLeft = RightToLeft;
  S.Times = TimeTolerance();
  S.IgnoreTimestamp = IgnoreTimestamp;
  S.AlwaysCopy = AlwaysCopy;
  S.AdjustTimestampOnly = AdjustTimestampOnly;
  S.AdjustFolderTimes = AdjustFolderTimes;
  S.UsingBlockSize = UsingBlockSize;
  S.LargerMeansNewer = LargerMeansNewer;
  S.PreventZeroByteReplacements = PreventZeroByteReplacements;
  S.ExactMirrorDeletes = ExactMirrorDeletes;
  S.ExactMirrorOverwritesNewerFiles = ExactMirrorOverwritesNewerFiles;
  S.AttributeComparison = AttributeComparison;
  S.ExtendedAttributeComparison = ExtendedAttributeComparison;
  S.NeedArchiveFlags = NeedArchiveFlags;
  S.LeftisFTP = LeftisFTP;
  S.RightIsFTP = RightIsFTP;
  S.ShareSelectedFoldersOnly = ShareSelectedFoldersOnly();
  S.SharesOK = SharesOK;
  S.BinaryCompMode = BinaryCompMode;
  S.MoveFilesMode = MoveFilesMode;
  S.UseReferenceList = UseReferenceList;
  S.DCAction = DCAction;
  S.PartialFileUpdating = PartialFileUpdating;
  S.CompressIndividuallyR = CompressIndividuallyR;
  S.ConflictLeftToRight = ConflictLeftToRight;
  S.ConflictRightToLeft = ConflictRightToLeft;
  S.ConflictCopyLargerFile = ConflictCopyLargerFile;
  S.LogFileList = LogFileListSwitch;
  S.LogShares = LogShares;
  return S;
}

// Used for one side's present time against the stored time of the last run as well as for left
// against right; the entry's flags take part in the tolerance.
bool tSyncProfilePrep::TimeIsPrettyIdentical(TFileTime LTime, TFileTime RTime,
                                             int64_t EntryFlags) const {
  return TimeTolerance().PrettyIdentical(LTime, RTime, EntryFlags);
}

// Returns 0 for equal contents, 32767 for different ones, 32766 when cancelled, and otherwise the
// system's error number. TagFile tells the first two apart from all the rest, so these values must
// stay distinct from error numbers.
int32_t tSyncProfilePrep::DoBinaryFileCompare(const UnicodeString& LeftPath,
                                              const UnicodeString& RightPath,
                                              const std::atomic<bool>* Cancel, int64_t LSize,
                                              int64_t RSize) {
  // Different known sizes settle the result without opening either file. A negative size is taken
  // as unknown and leads to the full comparison.
  if (LSize >= 0 && RSize >= 0 && LSize != RSize) return 32767;
  TReadFd L(LeftPath), R(RightPath);
  if (L.Fd < 0 || R.Fd < 0) return errno ? errno : 5;
  constexpr size_t Block = 1048576;
  std::vector<char> A(Block), B(Block);
  // Bounded by the files' ends: every round reads a full block or stops.
  for (;;) {
    // Tested once per block, so a cancel takes effect after at most one more block of each file.
    if (Cancel && *Cancel) return 32766;
    const ssize_t na = ReadFull(L.Fd, A.data(), Block);
    if (na < 0) return errno ? errno : 5;
    const ssize_t nb = ReadFull(R.Fd, B.data(), Block);
    if (nb < 0) return errno ? errno : 5;
    // The lengths are compared first, so memcmp runs only over bytes that both buffers really
    // received.
    if (na != nb || std::memcmp(A.data(), B.data(), size_t(na)) != 0) return 32767;
    // A short block means both files ended together. With 2.5 MiB the third round reads 0.5 MiB
    // and returns 0; with exactly 1 MiB the second round reads nothing, compares zero bytes and
    // returns 0.
    if (size_t(na) < Block) return 0;
  }
}

// Decides an entry that exists on both sides and is still cmUndetermined. One-sided entries keep
// their mode, except share items, which are set to cmNot. AllowDeleteFromSource must be true
// before an identical source file can be marked for deletion.
void tSyncProfilePrep::TagFile(TFileListEntry* Rec, bool AllowDeleteFromSource) {
  if (!Rec) return;
  const bool ExL = Rec->GetExistsLeft(), ExR = Rec->GetExistsRight();
  if (!ExL || !ExR) {
    if (Rec->GetIsShareItem()) Rec->CopyMode = cmNot;
    return;
  }
  // A mode set earlier is kept. To have an entry decided again, its mode must first be put back to
  // cmUndetermined.
  if (Rec->CopyMode != cmUndetermined) return;

  // True when exactly one direction is enabled. With both enabled it is false and OneWayDir stays
  // cmUndetermined, so an assignment of OneWayDir then means no decision.
  const bool OneWay = LeftToRight != RightToLeft;
  const TCopyMode OneWayDir =
      OneWay ? (LeftToRight ? cmLeftToRight : cmRightToLeft) : cmUndetermined;
  // Seconds count only if neither the profile nor this entry rules them out; one entry without
  // seconds is enough to compare it at the coarser grain.
  const bool WithSeconds = !IgnoreSeconds && !(Rec->Flags & efNoSeconds);
  const UnicodeString Name = Rec->GetName(false);
  tQVFolderTraverse* DestTrav = LeftToRight ? RightTraverser : LeftTraverser;

  // Symbolic links on both sides: compared by their targets.
  if (Rec->GetIsSymLinkLeft() && Rec->GetIsSymLinkRight()) {
    const UnicodeString LPath = SidePath(Rec, false, Name);
    LogLine(u"Symbolic link found: " + LPath + u"\r\n" + u"LAttr=" + UIntText(Rec->LeftAttributes) +
            u",  RAttr=" + UIntText(Rec->RightAttributes));
    // Link targets are read from the local file system, which a URL base does not offer, so such
    // links are left alone.
    if (IsURLPath(Rec->GetLeftBasePath()) || IsURLPath(Rec->GetRightBasePath())) {
      Rec->CopyMode = cmNot;
      return;
    }
    const UnicodeString LT = ReadSymbolicLinkTarget(LPath);
    const UnicodeString RT = ReadSymbolicLinkTarget(SidePath(Rec, true, Name));
    // A link always has a target on this platform: an empty one could not be
    // read, and two unreadable links prove nothing about each other.
    if (LT.empty() || RT.empty()) {
      Rec->CopyMode = cmConflict;
      Rec->SetExtraTextW(u"Symbolic link cannot be read.");
      LogLine(u"KONFLIKT: SymLink " + Name + u" cannot be read");
      return;
    }
    if (LT == RT) {
      Rec->CopyMode = cmNot;
    } else if (OneWay) {
      Rec->CopyMode = OneWayDir;
    } else {
      // Two-way profile with different targets: the newer link wins, and equal times leave nothing
      // to choose by.
      const int32_t c = CompareFileTimes(Rec->LeftTime, Rec->RightTime, WithSeconds);
      if (c > 0)
        Rec->CopyMode = cmLeftToRight;
      else if (c < 0)
        Rec->CopyMode = cmRightToLeft;
      else {
        Rec->CopyMode = cmConflict;
        LogLine(u"KONFLIKT: SymLink " + Name);
      }
    }
    return;
  }

  auto AttributeRule = [Rec]() {
    // All bits set marks attributes that were not obtained. Without this test, an unknown side
    // would differ from nearly every real value. Of known ones the low nine bits count: 0x20
    // against 0x21 differs, 0x20 against 0x220 does not. The entry's own flag can report a
    // difference regardless.
    const bool Known = Rec->LeftAttributes != 0xFFFFFFFFu && Rec->RightAttributes != 0xFFFFFFFFu;
    if ((Known && ((Rec->LeftAttributes ^ Rec->RightAttributes) & 0x1FF) != 0) ||
        (Rec->Flags & efAttributesDiffer))
      Rec->CopyMode = cmAttributes;
  };

  // Folders.
  if (Rec->GetIsFolderLeft() || Rec->GetIsFolderRight()) {
    if (Rec->GetIsFolderLeft() && Rec->GetIsFolderRight()) {
      // A folder's time is adjusted only in a one-way profile, when the difference exceeds the
      // small tolerance and the destination can set folder times. The exact-hour tolerance is
      // switched off here by the false and 0 arguments.
      if (AdjustFolderTimes && !(Rec->Flags & efDoNotCopy) &&
          CompareFileTimes(Rec->LeftTime, Rec->RightTime, WithSeconds) != 0 &&
          !TimestampsMatch(Rec->LeftTime, Rec->RightTime, IgnoreSmallTimeDifferences, false,
                           Rec->Flags, 0, MaxSecondsDiff) &&
          OneWay && DestTrav && DestTrav->CanAdjustFolderTimes())
        Rec->CopyMode = cmAdjustFolderTime;
      // The attribute rule comes second and only for a folder still undecided, so a planned time
      // adjustment is not overwritten.
      if ((AttributeComparison || (ExtendedAttributeComparison && !LeftisFTP && !RightIsFTP)) &&
          Rec->CopyMode == cmUndetermined)
        AttributeRule();
    } else if (GenericExactMirror()) {
      Rec->CopyMode = OneWayDir;
    }
    Rec->PlannedCopyMode = Rec->CopyMode;
    return;
  }

  // Share items: their size fields carry the share numbers.
  if (Rec->GetIsShareItem()) {
    auto Ignored = [&]() {
      if (LogShares)
        LogLine(u"Share " + Name + u" ignored. ShareSelectedFoldersOnly=" +
                BoolText(ShareSelectedFoldersOnly()) + u", FileShareSelected=FALSE" +
                u", IsBaseShare=FALSE, SharesOK=" + BoolText(SharesOK));
      Rec->CopyMode = cmNot;
    };
    // These entries must leave before the file rules below, which would otherwise compare share
    // numbers as if they were file sizes.
    if (ShareSelectedFoldersOnly() || !SharesOK) return Ignored();
    if (!OneWay) {
      Rec->CopyMode = cmConflict;
      Rec->SetExtraTextW(u"Shares do not match. Profile is bidirectional");
      LogLine(u"KONFLIKT: Share " + Name);
      return;
    }
    // The share information of a side is complete only once the share
    // comparison has read it; until then a one-way share is left alone.
    if (LogShares) LogLine(u"Share " + Name + (LeftToRight ? u" ignored (1)." : u" ignored (2)."));
    Rec->CopyMode = cmNot;
    return;
  }

  // Files.
  const bool LeftIncomplete = (Rec->ItemFlags & ifIncompleteLeft) != 0;
  // The right side has two signs of an incomplete copy, an item flag and the top bit of the name
  // tag; either one is enough.
  const bool RightIncomplete =
      (Rec->ItemFlags & ifIncompleteRight) != 0 || (uint8_t(Rec->GetNameTagK()) & 0x80) != 0;
  const int64_t LS = Rec->LeftSize, RS = Rec->RightSize;
  const bool SameSize = SizeIdentical(LS, RS);

  // Size takes the place of time in two cases: larger counts as newer, or one side is empty and
  // must not replace data. For the second, LS=0 and RS=500 give R=-1, a copy from right to left
  // whatever the times say. An empty side that is a link or incomplete does not trigger it.
  bool SizeDecides = LargerMeansNewer && !ExactMirrorOverwritesNewerFiles;
  if (!SizeDecides && PreventZeroByteReplacements)
    SizeDecides = (LS == 0 && RS > 0 && !Rec->GetIsSymLinkLeft() && !LeftIncomplete) ||
                  (RS == 0 && LS > 0 && !Rec->GetIsSymLinkRight() && !RightIncomplete);
  int32_t R;
  if (LS != RS && SizeDecides)
    R = LS < RS ? -1 : 1;
  else
    R = CompareFileTimes(Rec->LeftTime, Rec->RightTime, WithSeconds);

  // From here on R is positive for left to right, negative for right to left and 0 for the same
  // age. When the sizes agree, a time difference is dropped if the profile ignores it, the
  // tolerance covers it, or two full digests match.
  if (R != 0 && SameSize) {
    if (IgnoreTimestamp)
      R = 0;
    else if (TimestampsMatch(Rec->LeftTime, Rec->RightTime, IgnoreSmallTimeDifferences,
                             IgnoreExactHourDifferences, Rec->Flags, MaxExactHourDiff,
                             MaxSecondsDiff))
      R = 0;
    else if (Rec->AdditionalFields && FullMD5(Rec->GetLeftMD5s()) && FullMD5(Rec->GetRightMD5s()) &&
             Rec->GetLeftMD5s() == Rec->GetRightMD5s())
      R = 0;
    if ((IsZeroDate(Rec->LeftTime) && (LS != 0 || RS == 0)) ||
        (IsZeroDate(Rec->RightTime) && (RS != 0 || LS == 0)))
      R = 0;
  }

  // Comes after the tolerance rules, because it needs their final 0 to turn an unchanged file into
  // a copy in the profile's direction.
  if (R == 0 && AlwaysCopy && OneWay) R = LeftToRight ? 1 : -1;

  TCopyMode M = cmUndetermined;
  if (R != 0) {
    tQVFolderTraverse* T = LeftToRight ? RightTraverser : LeftTraverser;
    // With equal sizes and a destination that can set file times, the entry takes the profile's
    // direction whatever the sign of R, and the action flag sets it apart from an ordinary copy.
    if (AdjustTimestampOnly && SameSize && OneWay && T && T->CanSetTimeStampForFiles(true, true)) {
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
      if (LogFileListSwitch) LogLine(u"LeftIsIncomplete: " + Name);
    } else if (RightIncomplete && !LeftIncomplete) {
      M = cmLeftToRight;
      if (LogFileListSwitch) LogLine(u"RightIsIncomplete: " + Name);
    } else {
      if (BinaryCompMode == bcmStandard) {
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
          BinaryComparePerc = 0;
          {
            // The name is shared status information, so it changes under its lock; the lock is
            // released before the long comparison starts.
            TCriticalSectionLock L(*PrepStatusCritSec);
            CurrentComparedFile = Name;
          }
          const UnicodeString LP = SidePath(Rec, false, Name);
          // The right file may be stored under another name than the entry shows, so its path is
          // built from the original right name.
          const UnicodeString RP = SidePath(Rec, true, Rec->GetRightOriginalName(false));
          Res = DoBinaryFileCompare(LP, RP, &FullAbort, LS, RS);
          BinaryComparePerc = 0;
        }
        if (Res == 0) {
          Checkpoint("BC0");
          M = cmNot;
          Rec->Flags |= efContentsEqual;
        } else if (Res == 32767) {
          Checkpoint("BC1");
          // Different contents at equal time and size give no hint which copy is newer. A one-way
          // profile follows its direction; a two-way one needs the reference list with a fixed
          // direction, or the entry becomes a conflict.
          if (!LeftToRight)
            M = cmRightToLeft;
          else if (!RightToLeft)
            M = cmLeftToRight;
          else if (UseReferenceList && DCAction == dcaCopySource2Dest)
            M = cmLeftToRight;
          else if (UseReferenceList && DCAction == dcaCopyDest2Source)
            M = cmRightToLeft;
          else {
            M = cmConflict;
            Rec->SetExtraTextW(u"Binary comparison failed, and profile is bidirectional.");
          }
          Rec->Flags |= efContentsDiffer;
          if (!Recorded) ++BinaryCompFailures;
          LogLine(u"FEHLER: Binary Comparison failed for " + Name);
        } else {
          Checkpoint("BC3");
          M = cmNot;
          Rec->Flags |= efContentsDiffer;
          if (!Recorded) ++BinaryCompFailures;
          if (Res > 0)
            LogLine(u"FEHLER: Binary Comparison could not be performed for " + Name + u"\r\n" +
                    SysErrorMessage(Res));
        }
      }
      // Guards the deletion of the source: once a comparison ended in anything but equality the
      // flag is set, and the mode chosen above stays.
      if (!(Rec->Flags & efContentsDiffer)) {
        if (MoveFilesMode == mmCopy || MoveFilesMode == mmMoveNormal)
          M = cmNot;
        else if (MoveFilesMode == mmDeleteIdenticalSource && AllowDeleteFromSource)
          M = cmDeleteFromSource;
        else
          M = OneWayDir;
      }
    }
    if (AttributeComparison && M == cmNot) {
      // AttributeRule writes to the entry, not to M, so M is passed through CopyMode and read
      // back.
      Rec->CopyMode = M;
      AttributeRule();
      M = Rec->CopyMode;
    }
  } else {
    // Same time, different sizes.
    if (GenericExactMirror() || OneWay)
      M = LeftToRight ? cmLeftToRight : cmRightToLeft;
    else if (RS == 0 || (RightIncomplete && !LeftIncomplete) ||
             (PartialFileUpdating && CompressIndividuallyR))
      M = cmLeftToRight;
    else if (LS == 0 || (LeftIncomplete && !RightIncomplete))
      M = cmRightToLeft;
    else if (ConflictLeftToRight)
      M = cmLeftToRight;
    else if (ConflictRightToLeft)
      M = cmRightToLeft;
    else if (ConflictCopyLargerFile)
      M = LS >= RS ? cmLeftToRight : cmRightToLeft;
    else {
      // Reached only when no rule applies and both sizes are non-zero, for example 100 against
      // 200. ConflictCopyLargerFile would have turned that case into right to left.
      M = cmConflict;
      Rec->SetExtraTextW(u"Size different, timestamp identical, profile is bidirectional.");
      LogLine(u"KONFLIKT: " +
              StripLoginFromPath(CleanPathDelims(Rec->GetLeftSubPath() + u"\\" + Name), true) +
              u"\r\n" + u"   (Size different, timestamp identical. Left=" + IntToStr(LS) +
              u", Right=" + IntToStr(RS) + u")");
    }
  }

  // An incomplete copy is never a source.
  if ((M == cmLeftToRight && LeftIncomplete) || (M == cmRightToLeft && RightIncomplete)) M = cmNot;
  // Without its archive bit the source counts as already dealt with. This runs after the direction
  // is final, because it has to test the attributes of the side being copied from.
  if (NeedArchiveFlags) {
    if (M == cmLeftToRight && !(Rec->LeftAttributes & 0x20)) M = cmNot;
    if (M == cmRightToLeft && !(Rec->RightAttributes & 0x20)) M = cmNot;
  }
  Rec->CopyMode = M;
  Rec->PlannedCopyMode = M;
}

// Follows the chain from LastFile through the part each one depends on. If LastFile carries
// sequence 5 and depends on 2, a name with .i5.n2. must be listed; if that part has DependsOn -1,
// the chain is complete. The third parameter is not used.
bool tSyncProfilePrep::VerifySyntheticCompleteness(TFileListEntry* Rec,
                                                   const UnicodeString& LastFile,
                                                   const UnicodeString&,
                                                   TAlternateFileNames* AllFiles) {
  struct TTags {
    uint32_t SeqID = 0, SeqNum = 0;
    int32_t DependsOn = 0;
  };
  auto Decode = [this](const UnicodeString& N, TTags& Tags) {
    UnicodeString Plain = N;
    // The part suffix is cut off first, so that decryption gets the file name without it.
    const UnicodeString Suffix = GetPartSuffixFrom(Plain);
    if (!Suffix.empty() && Plain.size() >= Suffix.size())
      Plain.resize(Plain.size() - Suffix.size());
    Plain = PossiblyDecryptFilename(Plain);
    bool EmptyZip = false;
    DirType Item;
    InitDirItemFromName(Plain, Item, EmptyZip, false, true, false);
    Tags = {Item.SeqID, Item.SeqNum, Item.DependsOn};
  };
  TTags Cur;
  Decode(LastFile, Cur);
  // Each step moves to a part not visited yet; a chain that leads back to a
  // visited part cannot be complete.
  std::set<std::pair<uint32_t, uint32_t>> Visited;
  // LastFile and each listed name can be visited once, so with 4 names the sixth pass at the
  // latest meets a visited part or has returned.
  const int32_t MaxSteps = AllFiles ? AllFiles->Count() + 1 : 1;
  for (int32_t Step = 0; Step <= MaxSteps; ++Step) {
    // A name without a sequence number belongs to no chain and counts as complete, also when no
    // list was passed.
    if (Cur.SeqID == 0 || Cur.DependsOn == -1) return true;
    if (!AllFiles) return false;
    if (!Visited.insert({Cur.SeqID, Cur.SeqNum}).second) break;
    const UnicodeString Search =
        u".i" + IntToStr(int64_t(Cur.SeqID)) + u".n" + IntToStr(int64_t(Cur.DependsOn)) + u".";
    bool Found = false;
    for (int32_t i = 0; i < AllFiles->Count() && !Found; ++i) {
      const UnicodeString N = AllFiles->GetNameByIndex(i);
      TTags Item;
      Decode(N, Item);
      // The dots around the numbers keep .n2 from matching .n20, and the decoded tags must confirm
      // the match.
      if (N.find(Search) != UnicodeString::npos && Item.SeqID == Cur.SeqID &&
          int64_t(Item.SeqNum) == int64_t(Cur.DependsOn)) {
        Cur = Item;
        Found = true;
      }
    }
    if (!Found) {
      LogLine(u"Synthetic Backup of " + Rec->GetName(false) + u" incomplete, " + Search +
              u" missing.");
      return false;
    }
  }
  LogLine(u"Synthetic Backup of " + Rec->GetName(false) + u" incomplete, its chain of parts " +
          u"leads back to a part already seen.");
  return false;
}
