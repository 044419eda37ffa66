// The profile's side of the entry decision (its settings and its run, for
// TagFile), the tolerant time test and the completeness check of synthetic
// backup chains.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <memory>
#include <set>

#include "Beneath.h"
#include "QVFileCopy.h"
#include "QVAnsiStringUtils.h"
#include "QVMD5Utils.h"

#include "BasicsPaths.h"
#include "QVNTFSUtils.h"
#include "QVUtils.h"
#include "SyncCacheTraverser.h"
#include "SyncFileStuffUrls.h"
#include "SyncMangling.h"
#include "SyncDecideEntry.h"
#include "SyncProfilePrepClass.h"
#include "SyncProfilePrepDecisionSink.h"
#include "SyncProfileSharedClass.h"

void TPrepDecisionSink::Log(const UnicodeString& Line) {
  tSyncProfilePrep::LogLine(Line);
}

UnicodeString TPrepDecisionSink::ItemPath(const TFileListEntry& E, bool Right) const {
  UnicodeString Base = Right ? E.GetRightBasePath() : E.GetLeftBasePath();
  if (Base.empty()) Base = Right ? P.RealRightPath : P.RealLeftPath;
  const UnicodeString Sub = Right ? E.GetRightSubPath() : E.GetLeftSubPath();
  UnicodeString Name = Right ? E.GetRightOriginalName(false) : UnicodeString();
  if (Name.empty()) Name = E.GetName(false);
  return CleanPathDelims(Base + u"\\" + Sub + u"\\" + Name);
}

int32_t TPrepDecisionSink::CompareContents(const TFileListEntry& E) {
  P.BinaryComparePerc = 0;
  {
    TCriticalSectionLock L(*P.PrepStatusCritSec);
    P.CurrentComparedFile = E.GetName(false);
  }
  int32_t Res;
  if (P.DecisionsAskOwnConnection(false) || P.DecisionsAskOwnConnection(true)) {
    // A remote side's bytes come over the decisions' own connection: the
    // scanning threads' connections are busy listing (left before right,
    // so that two comparisons never wait for each other).
    std::unique_lock<std::mutex> HeldL, HeldR;
    tQVFolderTraverse* Trav[2] = {P.LeftTraverser.get(), P.RightTraverser.get()};
    bool Reachable = true;
    for (const bool Right : {false, true})
      if (P.DecisionsAskOwnConnection(Right)) {
        Trav[Right] = P.DecisionTraverser(Right, Right ? HeldR : HeldL);
        Reachable = Reachable && Trav[Right];
      }
    // The comparison could not be made: never "the same".
    Res = !Reachable ? int32_t(ENOTCONN)
                     : int32_t(P.DoBinaryFileCompare(
                           ItemPath(E, false), ItemPath(E, true), true, false, &P.FullAbort,
                           &tSyncProfilePrep::BinaryCompareProgress, &P, nullptr, Trav[0], Trav[1],
                           TMD5(), TMD5(), E.LeftSize, E.RightSize, P.LeftisFTP, P.RightIsFTP));
  } else {
    Res = P.DoBinaryFileCompare(ItemPath(E, false), ItemPath(E, true), &P.FullAbort, E.LeftSize,
                                E.RightSize);
  }
  P.BinaryComparePerc = 0;
  return Res;
}

TLinkTargets TPrepDecisionSink::ReadLinkTargets(const TFileListEntry& E) {
  TLinkTargets T;
  const UnicodeString L = ItemPath(E, false), R = ItemPath(E, true);
  // A remote side lists links but gives no targets to compare.
  if (P.LeftisFTP || P.RightIsFTP) return T;
  T.Comparable = true;
  // Below the registered bases the folders on the way are opened from the
  // base without following links.
  T.Left = ReadSymbolicLinkTarget(L);
  T.Right = ReadSymbolicLinkTarget(R);
  return T;
}

void TPrepDecisionSink::CountContentsFailure(const TFileListEntry& E, int32_t Error) {
  ++P.BinaryCompFailures;
  // A pair that could not be compared was not synchronised: the run names
  // it among its failed files.
  if (Error > 0 && Error != 32766 && Error != 32767)
    P.NoteUncompared(ItemPath(E, false) + u" (Binary Comparison could not be performed: " +
                     ErrorMessageText(uint64_t(Error)) + u")");
}

bool TPrepDecisionSink::DestinationCanAdjustFolderTimes() {
  tQVFolderTraverse* T = Destination();
  return T && T->CanAdjustFolderTimes();
}

bool TPrepDecisionSink::DestinationCanSetFileTimes() {
  tQVFolderTraverse* T = Destination();
  return T && T->CanSetTimeStampForFiles(true, true);
}

bool TPrepDecisionSink::SideCanDeleteFolders(bool Right) {
  tQVFolderTraverse* T = Right ? P.RightTraverser : P.LeftTraverser;
  return T && T->CanDeleteFolders();
}

bool TPrepDecisionSink::ShareSelected(int64_t LeftNum, int64_t RightNum) {
  return P.FileShareSelected(LeftNum, RightNum);
}

bool TPrepDecisionSink::IsBaseShare(int64_t LeftNum, int64_t RightNum) {
  return P.IsBaseShare(LeftNum, RightNum);
}

bool TPrepDecisionSink::SharePathsIdentical(int64_t LeftNum, int64_t RightNum) {
  return P.FileSharePathIdentical(LeftNum, RightNum);
}

bool TPrepDecisionSink::SharePermissionsIdentical(int64_t LeftNum, int64_t RightNum,
                                                  const UnicodeString& Name) {
  return P.FileSharePermissionsIdentical(LeftNum, RightNum, Name);
}

bool TPrepDecisionSink::ShareInfoComplete(bool Right, int64_t Num) {
  return Right ? P.RightShareInfoComplete(Num) : P.LeftShareInfoComplete(Num);
}

namespace {
thread_local tQVFolderTraverse* PairingLeft = nullptr;
thread_local tQVFolderTraverse* PairingRight = nullptr;
} // namespace

TPairingSides::TPairingSides(tQVFolderTraverse* Left, tQVFolderTraverse* Right)
    : FLeft(PairingLeft), FRight(PairingRight) {
  PairingLeft = Left;
  PairingRight = Right;
}

TPairingSides::~TPairingSides() {
  PairingLeft = FLeft;
  PairingRight = FRight;
}

tQVFolderTraverse* TPairingSides::Of(bool Right, tQVFolderTraverse* Otherwise) {
  tQVFolderTraverse* T = Right ? PairingRight : PairingLeft;
  return T ? T : Otherwise;
}

bool TPrepDecisionSink::ExactTime(const TFileListEntry& E, bool Right, TFileTime& Time) {
  // The server itself, over the decisions' own connection: a scanning
  // thread's may be in the middle of a listing, or shared by several.
  if (P.DecisionsAskOwnConnection(Right)) {
    std::unique_lock<std::mutex> Held;
    tQVFolderTraverse* T = P.DecisionTraverser(Right, Held);
    return T && T->ExactFileTime(ItemPath(E, Right), Time);
  }
  tQVFolderTraverse* T =
      UncachedTraverserOf(TPairingSides::Of(Right, Right ? P.RightTraverser : P.LeftTraverser));
  return T && T->ExactFileTime(ItemPath(E, Right), Time);
}

int32_t TPrepDecisionSink::SourceMatchesListedChecksum(const TFileListEntry& E, bool SourceRight) {
  tQVFolderTraverse* T = SourceRight ? P.RightTraverser : P.LeftTraverser;
  if (!T || !T->Capabilities().Local) return -1;
  const UnicodeString Path = ItemPath(E, SourceRight);
  const TMD5& Listed = SourceRight ? E.GetLeftMD5s() : E.GetRightMD5s();
  const TFileTime DestTime = SourceRight ? E.LeftTime : E.RightTime;
  struct stat St {};
  if (BeneathStat(Native(Path), St) != 0) return -1;
  // Every change of a file's contents or times since the copy moved its
  // change time past the copy's (its time on the destination): a file
  // changed last well before is the one copied, and is not read. The
  // margin takes in a server clock ahead of this one.
  constexpr int64_t Margin = 2LL * 60 * 10000000;
  const TFileTime Changed =
      (int64_t(St.st_ctim.tv_sec) + 11644473600LL) * 10000000 + int64_t(St.st_ctim.tv_nsec) / 100;
  if (DestTime > 0 && Changed + Margin < DestTime) return 0;
  TMD5 Digest;
  const int64_t Code = CopyFileData(Path, UnicodeString(), false, false, true, false, false, false,
                                    nullptr, false, nullptr, 0, nullptr, nullptr,
                                    &tSyncProfilePrep::BinaryCompareProgress, &P, true, &Digest, 8);
  if (Code != 0 || Digest.size() != 16) return -1;
  if (Digest == Listed) return 0;
  tSyncProfilePrep::LogLine(u"MD5 difference for " + E.GetName(false) + u": L:" +
                            Latin1ToWide(MD5DigestToHex(SourceRight ? Listed : Digest)) + u", R:" +
                            Latin1ToWide(MD5DigestToHex(SourceRight ? Digest : Listed)));
  return 1;
}

namespace {

// The source file as a destination's hash reads it: opened below its base
// at the first read, and a stop of the run ends the read.
class TSourceRead final : public TStream {
public:
  TSourceRead(const UnicodeString& APath, int64_t ASize, tSyncProfilePrep& AP)
      : Path(APath), Size(ASize), P(AP) {}
  ~TSourceRead() override {
    if (Fd >= 0) close(Fd);
  }
  TSourceRead(const TSourceRead&) = delete;
  TSourceRead& operator=(const TSourceRead&) = delete;
  int32_t Read(void* Buffer, int32_t Count) override {
    if (!tSyncProfilePrep::BinaryCompareProgress(UnicodeString(), Done, Size, &P))
      throw Exception(u"The run was stopped while reading " + Path);
    const int32_t N = File().Read(Buffer, Count);
    if (N > 0) Done += N;
    return N;
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    const int64_t At = File().Seek(Offset, Origin);
    Done = At;
    return At;
  }
  int64_t GetSize() override { return File().GetSize(); }

private:
  THandleStream& File() {
    if (!Handle) {
      Fd = BeneathOpen(Native(Path), O_RDONLY | O_CLOEXEC);
      if (Fd < 0) throw Exception(u"Cannot open " + Path + u": " + SysErrorMessage(errno));
      Handle = std::make_unique<THandleStream>(Fd);
    }
    return *Handle;
  }
  const UnicodeString Path;
  const int64_t Size;
  tSyncProfilePrep& P;
  int Fd = -1;
  std::unique_ptr<THandleStream> Handle;
  int64_t Done = 0;
};

} // namespace

int32_t TPrepDecisionSink::SourceMatchesListedHash(const TFileListEntry& E, bool SourceRight) {
  tQVFolderTraverse* Source = SourceRight ? P.RightTraverser : P.LeftTraverser;
  // The scanning thread's own connection to the destination: the hash is
  // the one its listing gave, so no other connection is asked.
  tQVFolderTraverse* Dest = UncachedTraverserOf(
      TPairingSides::Of(!SourceRight, SourceRight ? P.LeftTraverser : P.RightTraverser));
  if (!Source || !Source->Capabilities().Local || !Dest) return -1;
  TSourceRead In(ItemPath(E, SourceRight), SourceRight ? E.RightSize : E.LeftSize, P);
  try {
    return Dest->ListedHashMatches(ItemPath(E, !SourceRight), In);
  } catch (const std::exception&) {
    // Not told: the copy goes as the times say.
    return -1;
  }
}

int32_t TPrepDecisionSink::ListedHashSinceKept(const TFileListEntry& E, bool Right) {
  // The scanning thread's own connection: the hash is its listing's.
  tQVFolderTraverse* Side =
      UncachedTraverserOf(TPairingSides::Of(Right, Right ? P.RightTraverser : P.LeftTraverser));
  if (!Side) return -1;
  try {
    return Side->ListedHashSinceKept(ItemPath(E, Right));
  } catch (const std::exception&) {
    // Not told: the side is decided as without a kept hash.
    return -1;
  }
}

tQVFolderTraverse* TPrepDecisionSink::Destination() const {
  return P.LeftToRight ? P.RightTraverser : P.LeftTraverser;
}

static_assert(tSyncProfilePrep::ZeroDateFileTimeHigh == ZeroDateFileTimeHigh);

TTimeTolerance tSyncProfilePrep::TimeTolerance() const {
  TTimeTolerance T;
  T.IgnoreSeconds = IgnoreSeconds;
  T.IgnoreSmallTimeDifferences = IgnoreSmallTimeDifferences;
  T.IgnoreExactHourDifferences = IgnoreExactHourDifferences;
  T.MaxExactHourDiff = MaxExactHourDiff;
  T.MaxSecondsDiff = MaxSecondsDiff;
  return T;
}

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

bool tSyncProfilePrep::TimeIsPrettyIdentical(TFileTime LTime, TFileTime RTime,
                                             int64_t EntryFlags) const {
  return TimeTolerance().PrettyIdentical(LTime, RTime, EntryFlags);
}

void tSyncProfilePrep::TagFile(TFileListEntry* Rec, bool AllowDeleteFromSource) {
  TPrepDecisionSink Sink(*this);
  ::TagFile(Rec, AllowDeleteFromSource, DecisionSettings(), Sink);
}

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
  const int32_t MaxSteps = AllFiles ? AllFiles->Count() + 1 : 1;
  for (int32_t Step = 0; Step <= MaxSteps; ++Step) {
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
