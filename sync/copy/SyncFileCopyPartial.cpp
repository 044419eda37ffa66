// Block-level updating in the copier: whether a copy reuses the existing
// destination slice by slice, the slice-wise transfer with its check of the
// result, the resume point after a write error, and the storing of the
// digests made during a copy.
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <random>
#include <vector>

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "QVMD5Utils.h"
#include "QVSystemCopy.h"
#include "QVUtils.h"
#include "QVFolderTraverse.h"
#include "SideErrors.h"
#include "QVWideStrings.h"
#include "SyncFileCopy.h"
#include "SyncFileCopyLog.h"
#include "SyncFileStuffUrls.h"
#include "SyncFileStuffCompare.h"
#include "SyncIncrementalVersions.h"
#include "SyncSliceChecksums.h"
#include "SysUtilsW.h"
#include "WinErrors.h"

namespace {

// Slices read, compared and hashed per step of the slice-wise transfer, by
// up to this many threads at once, each for at least the given share; each
// thread goes through its share in pieces that stay in its cache between the
// reads and the comparison.
constexpr int64_t SliceChunkBytes = 16 * 1048576;
constexpr unsigned MaxSliceThreads = 4;
constexpr int64_t MinBytesPerSliceThread = 1048576;
constexpr int64_t SlicePieceBytes = 262144;

int64_t ReadFully(int Fd, void* Into, int64_t Count, int64_t Position);

// The MD5 of Len bytes into Into through C (a context of the thread's own).
void SliceDigest(EVP_MD_CTX* C, const uint8_t* Data, int64_t Len, uint8_t* Into) {
  // Fetched once: an implicit fetch at every start of a digest costs more
  // than hashing a slice.
  static EVP_MD* const Md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  unsigned Out = 0;
  if (!C || !Md5 || EVP_DigestInit_ex(C, Md5, nullptr) != 1 ||
      EVP_DigestUpdate(C, Data, size_t(Len)) != 1 || EVP_DigestFinal_ex(C, Into, &Out) != 1)
    CalcMD5(Data, uint32_t(Len), Into);
}

// Threads for Work bytes: one per MinBytesPerSliceThread, at most
// MaxSliceThreads (starting one costs more than a few slices).
unsigned SliceThreadsFor(int64_t Work) {
  return unsigned(std::clamp<int64_t>(
      Work / MinBytesPerSliceThread, 1,
      std::max(1u, std::min(MaxSliceThreads, std::thread::hardware_concurrency()))));
}

// Fn(k) for every k below T, each on a thread of its own; a thread that
// cannot be started leaves its share to this one.
template <class F> void InThreads(unsigned T, const F& Fn) {
  std::vector<std::thread> Workers;
  std::vector<unsigned> Here{0};
  for (unsigned k = 1; k < T; ++k) {
    try {
      Workers.emplace_back([&Fn, k] { Fn(k); });
    } catch (const std::system_error&) {
      Here.push_back(k);
    }
  }
  for (unsigned k : Here)
    Fn(k);
  for (std::thread& W : Workers)
    W.join();
}

// One step of the slice-wise transfer: the source's bytes of the step (read
// here, or already in Data), each slice compared with the destination's bytes
// at the same place and hashed unless it is the same and the stored digests
// stand for the destination.
struct TSliceStep {
  uint8_t* Data = nullptr;
  int64_t Count = 0, Position = 0, S = 0;
  int SrcFd = -1;       // -1: Data holds the source's bytes already
  int DstFd = -1;       // -1: no destination to compare with
  int64_t DstEnd = 0;   // the old destination's size
  bool HashSame = true; // false: a slice the same as the destination is not hashed
  std::vector<uint8_t> Digests, Same;
  std::vector<std::vector<uint8_t>> Old; // a piece buffer per thread
  // Per thread: the source read short or failed; the destination's errno.
  std::vector<uint8_t> SrcShort;
  std::vector<int> DstErrno;

  // Set when the step could not be done by another thread: it is done again.
  bool Failed = false;

  bool SourceShort() const {
    return Failed || std::find(SrcShort.begin(), SrcShort.end(), 1) != SrcShort.end();
  }
  int DestinationErrno() const {
    for (int E : DstErrno)
      if (E != 0) return E;
    return 0;
  }

  void Run() {
    Failed = false;
    const int64_t N = (Count + S - 1) / S;
    Digests.assign(size_t(N) * 16, 0);
    Same.assign(size_t(N), 0);
    const unsigned T = SliceThreadsFor(Count);
    SrcShort.assign(T, 0);
    DstErrno.assign(T, 0);
    // The piece buffers are made here: a thread allocates nothing.
    const int64_t PieceSlices = std::max<int64_t>(1, SlicePieceBytes / S);
    if (DstFd >= 0) {
      if (Old.size() < T) Old.resize(T);
      for (unsigned k = 0; k < T; ++k)
        Old[k].resize(size_t(PieceSlices * S));
    }
    InThreads(T, [this, N, T](unsigned k) { Part(k, N * k / T, N * (k + 1) / T); });
  }

private:
  void Part(unsigned K, int64_t From, int64_t To) {
    EVP_MD_CTX* C = EVP_MD_CTX_new();
    const int64_t PieceSlices = std::max<int64_t>(1, SlicePieceBytes / S);
    std::vector<uint8_t>* Buf = DstFd >= 0 ? &Old[K] : nullptr;
    for (int64_t P = From; P < To; P += PieceSlices) {
      const int64_t Q = std::min(To, P + PieceSlices);
      const int64_t Off = P * S, Len = std::min(Q * S, Count) - Off;
      if (SrcFd >= 0 && ReadFully(SrcFd, Data + Off, Len, Position + Off) != Len) {
        SrcShort[K] = 1;
        break;
      }
      int64_t OldRead = 0;
      if (Buf && Position + Off < DstEnd) {
        OldRead =
            ReadFully(DstFd, Buf->data(), std::min(Len, DstEnd - Position - Off), Position + Off);
        if (OldRead < 0) {
          DstErrno[K] = errno ? errno : EIO;
          break;
        }
      }
      for (int64_t i = P; i < Q; ++i) {
        const int64_t At = i * S - Off, L = std::min(S, Count - i * S);
        Same[size_t(i)] =
            At + L <= OldRead && std::memcmp(Buf->data() + At, Data + i * S, size_t(L)) == 0;
        if (Same[size_t(i)] && !HashSame) continue;
        SliceDigest(C, Data + i * S, L, Digests.data() + i * 16);
      }
    }
    EVP_MD_CTX_free(C);
  }
};

// The digests of the first Total bytes of Fd in slices of S into Into;
// false when a read falls short or fails, or Stop answers true (asked
// between steps).
template <class F>
bool DigestsOfOpenFile(int Fd, int64_t Total, int64_t S, TDBByteArray& Into, const F& Stop) {
  const int64_t Chunk = std::max<int64_t>(S, SliceChunkBytes / S * S);
  const int64_t PieceSlices = std::max<int64_t>(1, SlicePieceBytes / S);
  // The buffers are made here: a thread allocates nothing.
  std::vector<std::vector<uint8_t>> Bufs(MaxSliceThreads,
                                         std::vector<uint8_t>(size_t(PieceSlices * S)));
  std::vector<uint8_t> Digests(size_t(Chunk / S) * 16);
  for (int64_t At = 0; At < Total; At += Chunk) {
    if (Stop()) return false;
    const int64_t Len = std::min(Chunk, Total - At), N = (Len + S - 1) / S;
    const unsigned T = SliceThreadsFor(Len);
    std::vector<uint8_t> Short(T, 0);
    InThreads(T, [&, N, T](unsigned k) {
      EVP_MD_CTX* C = EVP_MD_CTX_new();
      for (int64_t P = N * k / T, To = N * (k + 1) / T; P < To && !Short[k]; P += PieceSlices) {
        const int64_t Q = std::min(To, P + PieceSlices);
        const int64_t Want = std::min(Q * S, Len) - P * S;
        Short[k] = ReadFully(Fd, Bufs[k].data(), Want, At + P * S) != Want;
        for (int64_t i = P; i < Q && !Short[k]; ++i)
          SliceDigest(C, Bufs[k].data() + (i - P) * S, std::min(S, Len - i * S),
                      Digests.data() + i * 16);
      }
      EVP_MD_CTX_free(C);
    });
    if (std::find(Short.begin(), Short.end(), 1) != Short.end()) return false;
    std::memcpy(Into.AccessData(At / S * 16, N * 16), Digests.data(), size_t(N * 16));
  }
  return true;
}

// The name after the last slash or backslash (stored names keep the latter).
UnicodeString LastNamePart(const UnicodeString& Name) {
  const size_t At = Name.find_last_of(u"/\\");
  return At == UnicodeString::npos ? Name : Name.substr(At + 1);
}

// How far back a matching slice is checked before it is trusted as a resume
// point.
constexpr int64_t ResumeVerifyBytes = 0x500000;

uint32_t NewSequenceID() {
  static thread_local std::mt19937 Rng{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, 2147483646)(Rng);
}

// Reads Count bytes at Position; the count read (short only at the end or
// on an error).
int64_t ReadFully(int Fd, void* Into, int64_t Count, int64_t Position) {
  int64_t Got = 0;
  while (Got < Count) {
    const ssize_t N =
        ::pread(Fd, static_cast<char*>(Into) + Got, size_t(Count - Got), Position + Got);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) return -1;
    if (N == 0) break;
    Got += N;
  }
  return Got;
}

} // namespace

// ---------------------------------------------------------------------------
// Eligibility

void TFileCopyClass::DetermineBlockLevelCopying() {
  PUD.NotPartialReason.clear();
  RavelmarkCausesRename = AsCopy || TheCopyMode == cmLeftToRightAfterRename ||
                          TheCopyMode == cmRightToLeftAfterRename ||
                          TheCopyMode == cmRenameLeftCopyBoth ||
                          TheCopyMode == cmRenameRightCopyBoth;
  const bool HaveDatabase = Sink->StateDatabase() != nullptr || Cfg->UseRemoteMD5Service;
  const bool Restoring = CompressIndividuallyThisFile && !WeAreCopyingL2R;
  const bool TooSmall = SrcSize < MinFileSizeForPartialUpdating || SrcSize < Cfg->MinPartialSize;
  const bool Masked = !Cfg->NotForPartialMasks.empty() &&
                      MatchesMaskText(TheName, WeAreCopyingL2R ? LeftSubPath : RightSubPath,
                                      Cfg->NotForPartialMasks, UnicodeString());
  PUD.CreateMD5Data = Cfg->PartialFileUpdating && !isADS && HaveDatabase && !Restoring &&
                      !TooSmall && !RavelmarkCausesRename && !Masked;
  if (!Cfg->PartialFileUpdating || PUD.CreateMD5Data) return;
  if (Restoring)
    PUD.NotPartialReason = u"(restoring)";
  else if (TooSmall)
    PUD.NotPartialReason = u"(too small)";
  else if (Masked)
    PUD.NotPartialReason = u"(file type globally excluded)";
  else if (RavelmarkCausesRename)
    PUD.NotPartialReason = u"(Ravelmark conflict causes renaming)";
  else if (!HaveDatabase)
    PUD.NotPartialReason = u"(no database)";
  else if (isADS)
    PUD.NotPartialReason = u"(alternate data stream)";
}

// ---------------------------------------------------------------------------
// The decision

bool TFileCopyClass::SafeLocalUpdate() const {
  return !DstIsFTP && !SrcIsFTP && !PUD.RemoteMD5Source && !CompressIndividuallyThisFile &&
         !Cfg->UseZIPPackages && !Cfg->PartialFastMode && !Cfg->UseRemoteMD5Service &&
         !Cfg->StoreTimestampInFileNameR && !StoreTimestampInFileNameRThisFile;
}

int64_t TFileCopyClass::DecideResume() {
  Checkpoint("DecRes");
  int64_t Result = 0;
  DetermineBlockLevelCopying();
  ContinuingSliceInterim = false;
  if (PUD.CreateMD5Data && !isADS && DestExists) (void)ListedSliceInterim();
  // A safe update from and to this computer writes into a copy of the old
  // file: on a disk that cannot clone it, that copy costs as much as the
  // whole file, so digests for it would never be used. Archives, named
  // versions and an update a run left unfinished keep theirs.
  if (PUD.CreateMD5Data && !ContinuingSliceInterim && SafeLocalUpdate() && !Dest.empty() &&
      FolderCannotClone(Native(ExtractFilePathAny(Dest)))) {
    PUD.CreateMD5Data = false;
    PUD.NotPartialReason = NoCloneReason;
  }
  const int64_t Threshold = std::max(MinFileSizeForPartialUpdating, Cfg->MinPartialSize);
  if (!PUD.CreateMD5Data || isADS || (PFileRec && (PFileRec->ActionFlags & 0x20)))
    PUD.UsePartial = false;
  else if (DestExists)
    PUD.UsePartial = DstSize >= Threshold || ContinuingZipSequence;
  else
    PUD.UsePartial = false;
  if (PUD.CreateMD5Data && !PUD.UsePartial) {
    if (!DestExists)
      PUD.NotPartialReason = u"(destination file does not exist)";
    else if (DstSize < Threshold && !ContinuingZipSequence)
      PUD.NotPartialReason = u"(dest file too small)";
  }
  if (Cfg->UseRemoteMD5Service && !PUD.UsePartial) PUD.CreateMD5Data = false;
  const TSideCapabilities& DestSide = WeAreCopyingL2R ? Cfg->RightSide : Cfg->LeftSide;
  // An update the remote service proves whole before it takes the name
  // also goes to a side that only writes at offsets.
  const bool ServiceChecks = Cfg->UseRemoteMD5Service && WeAreCopyingL2R;
  if ((PUD.CreateMD5Data || PUD.UsePartial) && DstIsFTP && !CompressIndividuallyThisFile &&
      !DestSide.SliceUpdates && !ServiceChecks) {
    PUD.CreateMD5Data = PUD.UsePartial = false;
    PUD.NotPartialReason = u"(FTP etc. not supported)";
  }
  const uint64_t RowFlags = PFileRec ? PFileRec->ItemFlags : 0;
  if (PUD.UsePartial && !Cfg->UseRemoteMD5Service && (RowFlags & 0x300) &&
      !ContinuingSliceInterim) {
    PUD.UsePartial = false;
    if (PUD.NotPartialReason.empty())
      PUD.NotPartialReason = u"(incomplete existing copies - resume might be possible)";
  }

  if (PUD.UsePartial) {
    PathName = NormalizeUnicodeNFC(CleanPathDelims(LeftSubPath + u"\\" + TheName));
    if (Cfg->UseRemoteMD5Service) {
      // The digests of the right side's copy come only from the remote
      // service beside it; an upload to it is what they serve.
      bool Loaded = false;
      if (WeAreCopyingL2R && DstIsFTP) {
        PUD.ComputeSliceSize(DstSize);
        Loaded = LoadRemoteMD5();
      } else if (!WeAreCopyingL2R && SrcIsFTP && SourceTraverser &&
                 SourceTraverser->CanReadRanges()) {
        // The source's digests: the download reads only the slices that
        // differ from the local copy's.
        Loaded = LoadRemoteMD5();
        PUD.RemoteMD5Source = Loaded;
      } else if (WeAreCopyingL2R && Cfg->RightSide.Local && !DstIsFTP) {
        // A right side of this computer: the answer is read where it
        // stands, and the update goes into a working copy.
        PUD.ComputeSliceSize(DstSize);
        Loaded = LoadRemoteMD5();
        if (Loaded) {
          Result = CreateWorkingCopy();
          if (Result != 0) {
            PUD.UsePartial = PUD.DstMD5Valid = false;
            return Result;
          }
        }
      }
      if (!Loaded) {
        PUD.UsePartial = false;
        PUD.DstMD5Valid = false;
        PUD.DstMD5->SetLength(0);
        PUD.MD5SliceSize = 0;
        PUD.NotPartialReason = u"(remote MD5 checksums not found)";
      }
      if (!Loaded && (Sink->AskAborting(false, false) || Cfg->DontFallBackFromPartial)) {
        OurLastErrorMsg = u"Not copying " + TheName + u" " + PUD.NotPartialReason;
        ErrorWas = ewSource;
        Log(OurLastErrorMsg);
        TempDestFile.clear();
        return ResultCancelled;
      }
    } else {
      Result = ChooseBaseFromDatabase();
      if (Result != 0) return Result;
    }
  }

  ContinuingasKind = 0;
  if (Cfg->PartialFileUpdating && !PUD.UsePartial && !PUD.NotPartialReason.empty())
    Log(u"Not using partial file updating for " + PathForDisplay(Source) + u" " +
        PUD.NotPartialReason);
  if ((PUD.CreateMD5Data || PUD.UsePartial) && PUD.MD5SliceSize == 0) PUD.ComputeSliceSize(SrcSize);
  if (PUD.CreateMD5Data && !PUD.UsePartial) {
    PUD.SequenceID = StoreTimestampInFileNameRThisFile && WeAreCopyingL2R ? NewSequenceID() : 0;
    PUD.SeqNum = 0;
    PUD.Kind = ckAllTime;
    PUD.DependsOnSeqNum = -1;
    PUD.DependsOnName.clear();
    ContinuingZipSequence = false;
    if (PUD.SequenceID != 0)
      Log(u"Generated new sequence #/ID: " + UIntToStr(PUD.SeqNum) + u"/" +
          UIntToStr(PUD.SequenceID) + u" (" + TheName + u")");
  }
  return Result;
}

int64_t TFileCopyClass::ChooseBaseFromDatabase() {
  tSyncDatabase* Db = Sink->StateDatabase();
  if (!Db) {
    PUD.UsePartial = false;
    PUD.NotPartialReason = u"(file not in database yet)";
    return 0;
  }
  auto Off = [&](const UnicodeString& Reason) {
    PUD.UsePartial = false;
    PUD.NotPartialReason = Reason;
    PUD.DependsOnName.clear();
    PUD.DependsOnSeqNum = -1;
    PUD.DstMD5->SetLength(0);
    PUD.DstMD5Valid = false;
  };
  const int32_t V = WeAreCopyingL2R ? Db->RightVolIdx : Db->LeftVolIdx;
  TDBLock Lock(*Db, "SyncFileCopy");
  UnicodeString Path = PathName;
  const int64_t Found = Db->FindRecord(Path, true, false, true, false);
  const bool Have = Found > 0 && Db->ReadRecord(Found, dbrec);
  if (Found > 0) Db->UnlockListUsage(Found, u"SyncFileCopy");
  if (!Have) {
    Off(u"(file not in database yet)");
    return 0;
  }
  if (dbrec.FileID <= 0) {
    Off(u"(no MD5 data or file ID in database yet)");
    return 0;
  }
  const int32_t R = FindVolumeRecordIndex(dbrec, V, DstSize, DestDate, false);
  if (R < 1 || !(dbrec.VolData[R].Flags & dbfBinaryData)) {
    Off(u"(no MD5 data in database yet)");
    return 0;
  }
  // The interim of an interrupted update is the file the database knows
  // in size; its time is that of its last write.
  if (ContinuingSliceInterim && dbrec.VolData[R].FileSize == DstSize)
    DestDate = dbrec.VolData[R].FileTime;
  // The destination must still be the file the database knows.
  if (!tDatabaseRec::MatchesSizeAndTime(dbrec, DstSize, DestDate, R, false, false, false, 0, 0)) {
    Off(u"(dest file does not match database)");
    Log(u"DstSize: " + IntToStr(DstSize) + u", last mod: " + IntToStr(DestDate));
    Log(u"DB: Size: " + IntToStr(dbrec.VolData[R].FileSize) + u", last mod: " +
        IntToStr(dbrec.VolData[R].FileTime));
    return 0;
  }

  int32_t DesiredKind = 0, MaxDistanceDays = 0;
  PUD.Kind = 0;
  if (Cfg->CPStrategy != cpsNone) {
    int32_t LastKind = 0;
    const TDateTime LastUTC = Db->GetLastMD5DateWithKindUTC(dbrec.FileID, R, LastKind);
    PUD.LastMD5Date = LastUTC == 0 ? 0 : LastUTC + (Now() - NowUniversal());
    PUD.LastMD5Kind = LastKind;
    const TCheckpointChoice C =
        DetermineCheckpointKind(Now(), PUD.LastMD5Date, LastKind, Cfg->CPStrategy,
                                Cfg->NewCPInterval, Cfg->BuildAllIncrementalsAgainstCheckpoints);
    PUD.Kind = C.Kind;
    DesiredKind = C.DesiredKind;
    MaxDistanceDays = C.MaxDistanceDays;
  }
  PUD.DesiredKind = DesiredKind;
  PUD.MaxDistanceDays = MaxDistanceDays;

  // The newest record of at least the desired kind whose version is the
  // destination or one of its stored versions.
  bool Accepted = false;
  int32_t E = 0, SeqID = 0, SeqNum = 0, Flags = 0, GotKind = 0;
  const UnicodeString RightName = ContinuingSliceInterim ? ExtractFileNameAny(Dest)
                                  : PFileRec             ? PFileRec->GetRightOriginalName(false)
                                                         : TheName;
  while (!Accepted && DesiredKind <= ckAllTime) {
    UnicodeString Named;
    std::unique_ptr<TDBByteArray> Got;
    try {
      Got.reset(Db->GetBinaryData(dbrec.FileID, rtMD5, E, SeqID, SeqNum, R, DesiredKind,
                                  MaxDistanceDays, Flags, GotKind, &Named, nullptr));
    } catch (const EDBException& X) {
      // The whole file is copied instead; the failure is named.
      Off(u"(the checksums cannot be read: " + X.Message() + u")");
      return 0;
    }
    PUD.DependsOnName = Named;
    if (!Got || Got->Length() == 0) {
      PUD.DstMD5->SetLength(0);
      break;
    }
    // Taken over, not copied: the data of a large file lies in a temporary file.
    PUD.DstMD5.swap(Got);
    PUD.DstMD5Valid = true;
    const UnicodeString Base = ExtractFileNameAny(Named);
    Accepted = Named.empty() || UpperCase(Base) == UpperCase(RightName) ||
               (PFileRec && PFileRec->GetAlternateFileNames() &&
                PFileRec->GetAlternateFileNames()->IndexOf(Base) >= 0);
    if (!Accepted) ++DesiredKind;
  }
  if (PUD.DstMD5->Length() == 0) {
    Off(u"(no suitable MD5 data found)");
    return 0;
  }
  if (!Accepted) {
    Off(u"(destination file does not seem to exist: " + PUD.DependsOnName + u")");
    return 0;
  }
  PUD.DependsOnName = ExtractFileNameAny(PUD.DependsOnName);
  PUD.DependsOnSeqNum = SeqNum;
  PUD.SequenceID = uint32_t(SeqID);
  PUD.SeqNum = SeqID != 0 ? uint32_t(Db->GetMaxSequenceNumber(dbrec.FileID, R, SeqID) + 1) : 0;
  Log(u"This Sequence #/ID: " + UIntToStr(PUD.SeqNum) + u"/" + UIntToStr(PUD.SequenceID) + u" (" +
      TheName + u")");
  PUD.MD5SliceSize = SliceSizeFromExponent(E);
  if (PUD.MD5SliceSize < MinSliceSize) {
    Off(u"(incorrect MD5 slice size)");
    PUD.MD5SliceSize = 0;
    return 0;
  }
  if (int64_t(PUD.SeqNum) == int64_t(PUD.DependsOnSeqNum) + 1 && !ContinuingZipSequence) {
    const int64_t Expected = 16 * CalcMD5SliceCount(DstSize, PUD.MD5SliceSize);
    if (PUD.DstMD5->Length() != Expected) {
      Log(u"Found DstMD5 len=" + IntToStr(PUD.DstMD5->Length()) + u", expected=" +
          IntToStr(Expected) + u", SliceSize=" + IntToStr(PUD.MD5SliceSize) + u", for DstSize=" +
          IntToStr(DstSize));
      Off(u"(incorrect MD5 size)");
      PUD.MD5SliceSize = 0;
      return 0;
    }
  }
  const int32_t W = CreateWorkingCopy();
  if (W != 0) {
    Off(PUD.NotPartialReason);
    return W;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The slice-wise transfer

TAttemptEnd TFileCopyClass::SliceTransferLoop(int64_t& Result) {
  Checkpoint("DCopS");
  const bool PlainSource = IsPlainLocalFile(Src.get()) && Src->isOpen();
  const int64_t S = PUD.MD5SliceSize;
  const bool InPlace = PUD.UsePartial;
  const int64_t OldSize = InPlace ? Dst->GetSize() : 0;
  const int64_t Chunk = std::max<int64_t>(S, SliceChunkBytes / S * S);
  // The stored digests are the destination's own (the database knows the
  // destination as it is, checked before): they stand for its bytes.
  const bool TrustStored =
      InPlace && PUD.DstMD5Valid && OldSize > 0 &&
      PUD.DstMD5->Length() == 16 * CalcMD5SliceCount(OldSize, S) &&
      (PUD.DependsOnName.empty() || LastNamePart(PUD.DependsOnName) == ExtractFileNameAny(Dest));
  // A slice to skip whose destination bytes are not the source's: the
  // stored digests no longer describe the destination.
  bool Stale = false;
  // Every write in place (fast mode: no working copy) gets the
  // destination's old times back at once: a copy killed between its writes
  // leaves a destination that a two-way comparison sees as unchanged, never
  // as the newer file.
  struct timespec OldTimes[2] = {};
  bool KeepOldTimes = false;
  if (InPlace && !UpdatingWorkingCopy) {
    struct stat St {};
    KeepOldTimes = fstat(int(Dst->Handle), &St) == 0;
    OldTimes[0] = St.st_atim;
    OldTimes[1] = St.st_mtim;
  }
  auto PutOldTimesBack = [&] {
    if (KeepOldTimes) (void)futimens(int(Dst->Handle), OldTimes);
  };
  PUD.SliceNumber = FPosition / S;
  // Two steps: while one is checked and written, the threads read the next.
  TSliceStep Steps[2];
  std::vector<uint8_t> Buffers[2];
  auto Prepare = [&](TSliceStep& St, std::vector<uint8_t>& Buf, int64_t At) {
    Buf.resize(size_t(std::min(Chunk, Total - At)));
    St.Data = Buf.data();
    St.Count = int64_t(Buf.size());
    St.Position = At;
    St.S = S;
    St.DstFd = InPlace && At < OldSize ? int(Dst->Handle) : -1;
    St.DstEnd = OldSize;
    St.HashSame = !TrustStored;
    St.SrcFd = PlainSource ? int(Src->Handle) : -1;
  };
  std::thread Ahead;
  struct TJoin {
    std::thread& T;
    ~TJoin() {
      if (T.joinable()) T.join();
    }
  } JoinAhead{Ahead};
  auto Settle = [&] {
    if (Ahead.joinable()) Ahead.join();
  };
  int Cur = 0;
  if (PlainSource && FPosition < Total) {
    Prepare(Steps[0], Buffers[0], FPosition);
    Steps[0].Run();
  }
  while (FPosition < Total) {
    if (Sink->AskAborting(true, true)) {
      Log(u"Benutzerabbruch bei Datei " + PathForDisplay(CurrentDestName()));
      CleanUpAfterAbort();
      Result = ResultCancelled;
      return TAttemptEnd::Leave;
    }
    UpdateTotalBytes(FPosition, Total, 0, true, false);
    // The destination's bytes of the same slices: a slice is skipped only
    // where the destination holds the source's very bytes, so a stale stored
    // digest cannot leave a wrong file, and the destination needs no digests
    // of its own. A plain local source is read by the same threads; anything
    // else, and a read that fails, goes through the retries first.
    TSliceStep& Step = Steps[Cur];
    std::vector<uint8_t>& Data = Buffers[Cur];
    if (!PlainSource) Prepare(Step, Data, FPosition);
    const int64_t Want = Step.Count;
    BufferContainsDestinationData = false;
    Read = Want;
    if (!PlainSource || Step.SourceShort()) {
      Read =
          ReadWithRetries(Src.get(), Data.data(), FPosition, Want, false, DatabaseSafeForThisFile);
      if (Read != Want) {
        HandleReadError(Result);
        return TAttemptEnd::Leave;
      }
      Step.SrcFd = -1;
      Step.Run();
    }
    if (const int E = Step.DestinationErrno()) {
      Dst->ErrorCode = WinErrorFromErrno(E);
      return HandleWriteError(Result, 0);
    }
    if (PlainSource && FPosition + Want < Total) {
      TSliceStep& Next = Steps[1 - Cur];
      Prepare(Next, Buffers[1 - Cur], FPosition + Want);
      try {
        Ahead = std::thread([&Next] {
          try {
            Next.Run();
          } catch (...) {
            Next.Failed = true;
          }
        });
      } catch (const std::system_error&) {
        Next.Failed = true;
      }
    }
    if (CreateWholeFileMD5) MD5Update(WholeMD5Context, Data.data(), uint32_t(Read));
    // With the destination's own stored digests, a slice whose bytes are the
    // destination's has the stored digest.
    std::vector<uint8_t>& NewDigests = Step.Digests;
    const std::vector<uint8_t>& Same = Step.Same;
    for (size_t i = 0; !Step.HashSame && i < Same.size(); ++i)
      if (Same[i])
        std::memcpy(NewDigests.data() + i * 16,
                    PUD.DstMD5->AccessData((FPosition / S + int64_t(i)) * 16, 16), 16);
    std::vector<bool> WriteSlice;
    for (int64_t At = 0; At < Read; At += S) {
      const int64_t N = std::min(S, Read - At);
      PUD.CheckSlice(Data.data() + At, FPosition + At, N, InPlace ? OldSize : 0, false,
                     NewDigests.data() + At / S * 16);
      WriteSlice.push_back(PUD.WriteThisSlice);
    }
    for (size_t i = 0; InPlace && i < WriteSlice.size() && !Stale; ++i)
      Stale = !WriteSlice[i] && !Same[i];
    if (Stale) {
      Settle();
      break;
    }
    // Runs of slices to write go out as one write each.
    for (size_t i = 0; i < WriteSlice.size();) {
      const int64_t From = int64_t(i) * S;
      if (!WriteSlice[i]) {
        PUD.SliceSkipped(std::min(S, Read - From));
        ++i;
        continue;
      }
      size_t j = i;
      while (j < WriteSlice.size() && WriteSlice[j])
        ++j;
      const int64_t Count = std::min(int64_t(j) * S, Read) - From;
      Written = WriteAt(Data.data() + From, Count, FPosition + From);
      PutOldTimesBack();
      if (Written != Count) {
        Settle();
        FPosition += From;
        const TAttemptEnd E = HandleWriteError(Result, Count);
        if (E != TAttemptEnd::ContinueTransfer) return E;
        // Back to the last slice before the failure that is known good.
        if (!FindResumePoint(Src.get(), Dst.get(), FPosition, S)) {
          Dst->ErrorCode = Dst->ErrorCode ? Dst->ErrorCode : ResultWriteGivenUp;
          return HandleWriteError(Result, 0);
        }
        return TAttemptEnd::ContinueTransfer;
      }
      for (size_t k = i; k < j; ++k)
        PUD.SliceWritten(FPosition + int64_t(k) * S, std::min(S, Read - int64_t(k) * S));
      WriteSucceeded();
      i = j;
    }
    ReallyCopied = true;
    FPosition += Read;
    Settle();
    Cur = 1 - Cur;
  }

  if (!Stale && InPlace && OldSize > Total && !Dst->Seek(Total)) Stale = true;
  if (!Stale && InPlace && OldSize > Total && !Dst->Truncate()) {
    PutOldTimesBack();
    Dst->ErrorCode = Dst->ErrorCode ? Dst->ErrorCode : ResultWriteGivenUp;
    return HandleWriteError(Result, 0);
  }
  PutOldTimesBack();
  if (!Stale && InPlace) Stale = !PartialResultMatchesSource();

  if (Stale) return GiveUpPartialUpdate(Result);
  if (InPlace)
    Log(u"Partial update of " + PathForDisplay(Dest) + u": " + IntToStr(PUD.SlicesWritten) +
        u" slices written, " + IntToStr(PUD.SlicesSkipped) + u" skipped");

  if (!SourceUnchangedSinceStart(Result)) return TAttemptEnd::Leave;
  // The digests describe the source now; the run stores them.
  PUD.SrcMD5Entry = PFileRec;
  return TAttemptEnd::Proceed;
}

bool TFileCopyClass::PartialResultMatchesSource() {
  // The slices skipped were checked against the destination as they were
  // read; the slices written are read back, by several threads.
  const int64_t S = PUD.MD5SliceSize;
  if (Dst->GetSize() != Total) return false;
  std::vector<int64_t> Slices;
  std::vector<uint8_t> Expected;
  for (int64_t i = 0; PUD.WrittenSlices && i < PUD.SliceCount; ++i) {
    if (!PUD.WrittenSlices->GetBooleanValue(i)) continue;
    Slices.push_back(i);
    const uint8_t* D = PUD.SrcMD5->AccessData(i * 16, 16);
    Expected.insert(Expected.end(), D, D + 16);
  }
  const int64_t N = int64_t(Slices.size());
  const unsigned T = SliceThreadsFor(N * S);
  const int Fd = int(Dst->Handle);
  std::vector<uint8_t> Bad(T, 0);
  std::vector<std::vector<uint8_t>> Back(T, std::vector<uint8_t>(size_t(S)));
  InThreads(T, [&](unsigned k) {
    uint8_t Digest[16];
    for (int64_t j = N * k / T; j < N * (k + 1) / T && !Bad[k]; ++j) {
      const int64_t i = Slices[size_t(j)], Len = std::min(S, Total - i * S);
      Bad[k] = ReadFully(Fd, Back[k].data(), Len, i * S) != Len;
      if (Bad[k]) break;
      CalcMD5(Back[k].data(), uint32_t(Len), Digest);
      Bad[k] = std::memcmp(Digest, Expected.data() + j * 16, 16) != 0;
    }
  });
  return std::find(Bad.begin(), Bad.end(), 1) == Bad.end();
}

TAttemptEnd TFileCopyClass::GiveUpPartialUpdate(int64_t& Result) {
  (void)Result;
  // Never a wrong file: the stored digests do not describe the
  // destination, so the file is copied whole into a new file.
  Log(u"Stored slice checksums do not match " + PathForDisplay(Dest) + u", copying the whole file");
  if (!TempDestFile.empty()) CleanUpAfterAbort(false);
  if (Dst->isOpen()) Dst->Close();
  Dst->Name = Dest;
  LogRenameWorkCopy = false;
  PUD.UsePartial = false;
  PUD.DstMD5Valid = false;
  PUD.DstMD5->SetLength(PUD.MD5DataLength);
  PUD.SlicesWritten = PUD.SlicesSkipped = 0;
  PUD.SequenceID = 0;
  PUD.SeqNum = 0;
  PUD.Kind = ckAllTime;
  PUD.DependsOnSeqNum = -1;
  PUD.DependsOnName.clear();
  PUD.CreateWrittenSlicesMap();
  Src->Seek(0);
  return TAttemptEnd::NewAttempt;
}

// ---------------------------------------------------------------------------
// Uploads through a traverser

bool TFileCopyClass::PrepareRemoteSlices(TQVSliceUpdate& U, int64_t& Result) {
  Result = 0;
  if (!Cfg->PartialFileUpdating || CompressIndividuallyThisFile || !Src || !Src->isOpen())
    return false;
  Result = DecideResume();
  if (Result != 0 || !PUD.CreateMD5Data) return false;
  int64_t Step = 0;
  PUD.PrepareSlices(Step, PUD.UsePartial ? DstSize : 0, Total);
  const int64_t S = PUD.MD5SliceSize;
  // The digests go to the database after the upload; the changed slices
  // are those whose digests differ from the base's.
  if (!DigestsOfOpenFile(int(Src->Handle), Total, S, *PUD.SrcMD5,
                         [this] { return Sink->AskAborting(false, false); })) {
    Log(u"Not using partial file updating for " + PathForDisplay(Source) +
        u" (the source cannot be read)");
    PUD.CreateMD5Data = PUD.UsePartial = false;
    return false;
  }
  if (!PUD.UsePartial || !PUD.DstMD5Valid || DstSize <= 0) return false;
  U.SliceSize = S;
  // Digests from the remote service: the updated file is checked whole
  // against the source before it takes the name.
  if (PUD.DstFromRemoteService)
    U.CheckWhole = [this](const UnicodeString& Name) { return RemoteFileMatchesSource(Name); };
  U.BaseSize = DstSize;
  U.BaseTime = DestDate;
  U.Continue = ContinuingSliceInterim;
  const int64_t Old = CalcMD5SliceCount(DstSize, S);
  U.Changed.assign(size_t(PUD.SliceCount), true);
  uint8_t A[16];
  for (int64_t i = 0; i < std::min(Old, PUD.SliceCount); ++i) {
    std::memcpy(A, PUD.SrcMD5->AccessData(i * 16, 16), 16);
    U.Changed[size_t(i)] = !TPartialUpdateLogic::SlicesMatch(A, PUD.DstMD5->AccessData(i * 16, 16));
  }
  return true;
}

void TFileCopyClass::FinishRemoteSlices(const TQVSliceUpdate& U, bool Offered) {
  if (!PUD.CreateMD5Data) return;
  // The digests describe the source as it was sent: the run stores them.
  PUD.SrcMD5Entry = PFileRec;
  if (!Offered) return;
  if (!U.Used) {
    Log(u"Not using partial file updating for " + PathForDisplay(Source) + u" (" + U.NotUsed +
        u")");
    return;
  }
  const int64_t S = U.SliceSize;
  int64_t Written = 0;
  for (int64_t i = 0; i * S < Total; ++i)
    if (i * S >= U.ContinuedAt && U.MustWrite(i)) Written += std::min(S, Total - i * S);
  PUD.SlicesWritten = U.SlicesWritten;
  PUD.SlicesSkipped = U.SlicesSkipped;
  if (Sink) {
    Sink->AddPartialUpdateBytes(true, PUD.CopyingL2R, Written);
    Sink->AddPartialUpdateBytes(false, PUD.CopyingL2R, Total - Written);
  }
  Log(u"Partial update of " + PathForDisplay(Dest) + u": " + IntToStr(U.SlicesWritten) +
      u" slices written, " + IntToStr(U.SlicesSkipped) + u" skipped");
}

// ---------------------------------------------------------------------------
// Downloads with the remote service's digests of the source

bool TFileCopyClass::DownloadChangedSlices(int64_t& Result) {
  Result = 0;
  if (!Cfg->PartialFileUpdating || !Cfg->UseRemoteMD5Service || WeAreCopyingL2R || !DestExists ||
      DestIsFolder || AppendThisFile || AdjustingTimestampOnly || !SourceTraverser || !Dst)
    return false;
  if (!SourceTraverser->CanReadRanges()) {
    Log(u"Not using partial file updating for " + PathForDisplay(Source) +
        u" (FTP etc. not supported)");
    return false;
  }
  Dst->Name = Dest;
  Result = DecideResume();
  if (Result != 0) return true;
  const int64_t S = PUD.MD5SliceSize, Size = SrcSize;
  const int64_t N = S > 0 && Size > 0 ? CalcMD5SliceCount(Size, S) : 0;
  auto Whole = [&](const UnicodeString& Why) {
    if (!Why.empty())
      Log(u"Not using partial file updating for " + PathForDisplay(Source) + u" (" + Why + u")");
    CleanUpAfterAbort(false);
    PUD.UsePartial = PUD.CreateMD5Data = PUD.SrcMD5Known = PUD.RemoteMD5Source = false;
    TempDestFile.clear();
    Dst->Name = Dest;
    return false;
  };
  if (!PUD.UsePartial || !PUD.SrcMD5Known) return Whole(UnicodeString());
  if (N == 0 || PUD.SrcMD5->Length() != 16 * N)
    return Whole(u"the checksums do not describe a file of " + IntToStr(Size) + u" bytes");
  // The old file stays whole under its name until the new one is proven,
  // in fast mode too: the update goes into a copy of it.
  const int32_t Made = CreateWorkingCopy(true);
  if (Made != 0) {
    Result = Made;
    ErrorWas = ewDestination;
    return true;
  }
  if (!UpdatingWorkingCopy || !Dst->isOpen()) return Whole(u"no working copy");
  const int Fd = int(Dst->Handle);
  const int Flags = ::fcntl(Fd, F_GETFL);
  if (Flags >= 0 && (Flags & O_DIRECT)) (void)::fcntl(Fd, F_SETFL, Flags & ~O_DIRECT);
  auto Stopped = [&] {
    Result = ResultCancelled;
    OurLastErrorMsg = u"Operation abgebrochen";
    CleanUpAfterAbort(false);
    return true;
  };
  const int64_t Old = DstSize;
  auto Aborting = [this] { return Sink->AskAborting(false, false); };
  PUD.DstMD5->SetLength(16 * CalcMD5SliceCount(Old, S));
  if (!DigestsOfOpenFile(Fd, Old, S, *PUD.DstMD5, Aborting))
    return Aborting() ? Stopped() : Whole(u"the destination cannot be read");
  const int64_t OldSlices = CalcMD5SliceCount(Old, S);
  std::vector<bool> Changed(size_t(N), true);
  uint8_t A[16];
  for (int64_t i = 0; i < std::min(N, OldSlices); ++i) {
    // A slice of another length differs whatever its digest.
    if (std::min(S, Size - i * S) != std::min(S, Old - i * S)) continue;
    std::memcpy(A, PUD.SrcMD5->AccessData(i * 16, 16), 16);
    Changed[size_t(i)] = !TPartialUpdateLogic::SlicesMatch(A, PUD.DstMD5->AccessData(i * 16, 16));
  }
  CurrentActivity = acCopying;
  Total = Size;
  THandleStream Out(Fd);
  TFileTime RemoteTime = 0;
  int64_t Fetched = 0;
  PUD.SlicesWritten = PUD.SlicesSkipped = 0;
  for (int64_t i = 0; i < N;) {
    if (!Changed[size_t(i)]) {
      ++PUD.SlicesSkipped;
      ++i;
      continue;
    }
    int64_t j = i;
    while (j < N && Changed[size_t(j)])
      ++j;
    // Neighbouring changed slices in one read; the last one reads to the
    // end, where the transfer ends by itself.
    const int64_t From = i * S, To = std::min(j * S, Size);
    int64_t Got = 0;
    try {
      if (Out.Seek(From, soBeginning) != From)
        throw ESideError(TSideErrorKind::GiveUp, u"Cannot write " + PathForDisplay(Dest), 0);
      Got = SourceTraverser->QVGetRange(Source, From, j == N ? INT64_MAX - From : To - From, Out,
                                        Fetched == 0 ? &RemoteTime : nullptr);
    } catch (const std::exception& E) {
      if (dynamic_cast<const EQVFTPCanceled*>(&E) || Aborting()) return Stopped();
      return Whole(u"a piece of the source cannot be read: " + UTF8Decode(E.what()));
    }
    if (Got != To - From) return Whole(u"the source is not the file its checksums describe");
    PUD.SlicesWritten += j - i;
    Fetched += Got;
    SetPosition(To);
    UpdateTotalBytes(To, Size, 0, true, false);
    i = j;
  }
  if (Old > Size && ::ftruncate(Fd, Size) != 0) return Whole(u"the destination cannot be cut");
  if (Fetched == 0) {
    // Nothing read: the file's time alone.
    try {
      (void)SourceTraverser->QVGetRange(Source, 0, 0, Out, &RemoteTime);
    } catch (const std::exception&) {
      RemoteTime = 0;
    }
  }
  // Slices left as they were stand on the service's digests alone: the
  // file takes the name only with the source's whole checksum.
  TMD5Context Ctx;
  MD5Init(Ctx);
  std::vector<char> Buf(0x100000);
  for (int64_t At = 0; At < Size;) {
    const int64_t Want = std::min<int64_t>(int64_t(Buf.size()), Size - At);
    if (ReadFully(Fd, Buf.data(), Want, At) != Want)
      return Whole(u"the update cannot be read back");
    MD5UpdateBuffered(Ctx, Buf.data(), uint32_t(Want));
    At += Want;
  }
  TMD5Digest Mine{};
  MD5Final(Mine, Ctx);
  const UnicodeString Line = RemoteChecksumLine(RightSubPath + u"\\" + ExtractFileNameAny(Source));
  if (!RemoteWholeChecksumIs(Source, Line, Size, SourceTraverser, Mine))
    return Whole(u"the updated file did not check whole - copying the whole file");
  if (Sink) {
    Sink->AddPartialUpdateBytes(true, false, Fetched);
    Sink->AddPartialUpdateBytes(false, false, Size - Fetched);
  }
  Log(u"Partial update of " + PathForDisplay(Dest) + u": " + IntToStr(PUD.SlicesWritten) +
      u" slices written, " + IntToStr(PUD.SlicesSkipped) + u" skipped");
  FPosition = Size;
  if (CurrentSrcSize == -1) CurrentSrcSize = Size;
  // The file's time as a whole download takes it.
  if (RemoteTime != 0 && !LockSourceDate) {
    SrcDate = RemoteTime;
    ApplySrcDateToOrigStat();
  }
  bool Ok = FinishDestProperties();
  UpdateTotalBytes(Total, Total, 0, false, true);
  if (Ok) Ok = InterimTakesTheName(Result);
  if (Ok) {
    Result = 0;
    return true;
  }
  if (Result == 0) Result = Dst->ErrorCode ? Dst->ErrorCode : ResultNotCompleted;
  ErrorWas = ewDestination;
  CleanUpAfterAbort(false);
  return true;
}

// ---------------------------------------------------------------------------
// The resume point

bool TFileCopyClass::FindResumePoint(tQVFile* ASrc, tQVFile* ADst, int64_t& Position,
                                     int64_t SliceSize) {
  const int64_t L = ADst->GetSize();
  if (L < 0) return false;
  int64_t P = std::min(L, Position) / SliceSize * SliceSize;
  auto SeekBoth = [&](int64_t To) {
    Position = To;
    const bool A = ADst->Seek(To);
    const bool B = ASrc->Seek(To);
    return A && B;
  };
  if (P <= SliceSize) return SeekBoth(0);
  CurrentActivity = acFindingResumePoint;
  const bool InPlace = PUD.UsePartial && !PUD.Disabled && PUD.MD5SliceSize == SliceSize;
  std::vector<uint8_t> A(static_cast<size_t>(SliceSize)), B(static_cast<size_t>(SliceSize));
  // Whether the slice at Offset is the same in both; Failed on an abort or
  // a failed seek or read.
  auto SameAt = [&](int64_t Offset, bool& Failed) {
    Failed = true;
    if (!ADst->Seek(Offset) || !ASrc->Seek(Offset)) return false;
    if (Sink->AskAborting(false, false)) return false;
    if (ASrc->Read(A.data(), int32_t(SliceSize)) != SliceSize) return false;
    if (ADst->Read(B.data(), int32_t(SliceSize)) != SliceSize) return false;
    BufferContainsDestinationData = false;
    Failed = false;
    return A == B;
  };
  auto Before = [&](int64_t X) {
    return InPlace ? PUD.PreviousWrittenSliceBefore(X) : X - SliceSize;
  };
  while (P > 0) {
    bool Failed = false;
    bool Match = SameAt(P - SliceSize, Failed);
    if (Failed) return false;
    if (Match && (InPlace || SliceSize < ResumeVerifyBytes)) {
      int64_t Bk = P - SliceSize;
      for (int64_t k = 0; k < ResumeVerifyBytes / SliceSize && Bk >= SliceSize; ++k) {
        Bk = Before(Bk);
        const bool Same = SameAt(Bk, Failed);
        if (Failed) return false;
        if (!Same) {
          P = Bk + SliceSize;
          Match = false;
          break;
        }
      }
    }
    if (Match) return SeekBoth(P);
    if (InPlace) {
      const int64_t Q = PUD.PreviousWrittenSliceBefore(P - SliceSize);
      P = Q > 0 ? Q + SliceSize : 0;
    } else {
      P -= SliceSize;
    }
  }
  return SeekBoth(0);
}

// ---------------------------------------------------------------------------
// Storing the digests of a copy

bool TFileCopyClass::StoreSliceDigests(tSyncDatabase& Db, const UnicodeString& DBPath,
                                       TFileListEntry* Row) {
  if (!Row || PUD.SrcMD5Entry != Row || PUD.MD5ForFileSize <= 0 || PUD.MD5SliceSize == 0 ||
      PUD.SrcMD5->Length() != 16 * CalcMD5SliceCount(PUD.MD5ForFileSize, PUD.MD5SliceSize))
    return false;
  const int32_t V = WeAreCopyingL2R ? Db.RightVolIdx : Db.LeftVolIdx;
  TDBLock Lock(Db, "PUD.AddMD5");
  tDatabaseRec Rec;
  // The record stays in use until the update below releases it.
  const int64_t ID = Db.ReadRecord(DBPath, Rec, false, false);
  if (ID <= 0) return false;
  if (Rec.FileID <= 0) Rec.FileID = Db.GenerateNextFileID();
  // The digests name the file's folder, which must be stored first.
  if (Rec.ParentID == 0) Db.UpdateRecord(DBPath, ID, Rec, false, false);
  Db.EnsureFolderExistsInDB(Rec.ParentID);
  const UnicodeString Name = CleanPathDelims((WeAreCopyingL2R ? RightSubPath : LeftSubPath) +
                                             u"\\" + ExtractFileNameAny(Dest));
  const bool Added = Db.AddBinaryData(
      Rec, rtMD5, *PUD.SrcMD5, uint16_t(SliceSizeExponent(PUD.MD5SliceSize)), PUD.SequenceID,
      PUD.SeqNum, V, Name, PUD.DependsOnSeqNum, PUD.Kind, PUD.DependsOnName, AnsiString());
  if (Added) tDatabaseRec::MarkDataPresent(Rec, rtMD5, V);
  Db.UpdateRecord(DBPath, ID, Rec, false, true);
  if (!Added) return false;
  PUD.SrcMD5Entry = nullptr;
  return true;
}
