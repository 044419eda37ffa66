// The remote service's checksums of the right side's copy of a file: the
// block checksums that let an upload write only the slices that changed,
// and the whole-file checksum that proves the updated file before it takes
// its name. Each answer reaches the copier only after the run checked its
// authentication.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVCheckpoints.h"
#include "QVFolderTraverse.h"
#include "QVMD5Utils.h"
#include "SyncFileCopy.h"
#include "SyncFileCopyLog.h"
#include "SyncFileStuffUrls.h"
#include "SyncSliceChecksums.h"
#include "SysUtilsW.h"

namespace {

UnicodeString ClockText() {
  return FormatDateTime(u"hh:nn:ss", Now());
}

// Cuts a time in 100 ns units down to whole seconds: 25000000 becomes 2. Two times within the same
// second therefore compare as equal.
int64_t WholeSeconds(TFileTime T) {
  return int64_t(T) / 10000000;
}

} // namespace

// The false asks for block checksums; RemoteWholeChecksumIs passes true for one checksum over the
// whole file. The traverser is the right side's, which is the destination only when copying left
// to right.
bool TFileCopyClass::RequestRemoteMD5(const UnicodeString& Line) {
  return Sink->RequestRemoteChecksums(Line, false,
                                      PUD.CopyingL2R ? DestTraverser : SourceTraverser);
}

// Polls for the right side's block checksums until a usable answer arrives, the wait limit passes
// or the run is aborted. True means that the digests are stored in PUD, flagged as valid, with the
// slice size they belong to.
bool TFileCopyClass::LoadRemoteMD5() {
  Checkpoint("LRMD5");
  const bool L2R = PUD.CopyingL2R;
  // The file described: the right side's copy.
  const UnicodeString Described = L2R ? (TempDestFile.empty() ? Dest : TempDestFile) : Source;
  tQVFolderTraverse* Trav = L2R ? DestTraverser : SourceTraverser;
  if (!Trav) return false;
  const UnicodeString Line =
      RemoteChecksumLine(RightSubPath + u"\\" + ExtractFileNameAny(Described));
  const UnicodeString Shown = PathForDisplay(Described);
  int64_t Size = -1, A = 0, B = 0;
  TFileTime Time = 0;
  int32_t W = 0;
  // Runs again after a stale answer, since the file may have changed and with it the expected
  // lengths and the wait limit. A size that cannot be read is tried three times, a second apart;
  // an abort gives false as well.
  auto Measure = [&] {
    for (int32_t Round = 0; Round < 3; ++Round) {
      Size = Trav->FileSize(Described, true, 1);
      if (Size >= 0) break;
      if (Sink->AskAborting(false, false)) return false;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (Size < 0) {
      Log(u"Fehler beim Bestimmen der Dateigröße: " + Shown);
      return false;
    }
    // Only to compare with the answer's time, read the same way.
    Time = Trav->LastFileTime();
    PUD.ComputeSliceSize(Size);
    // An MD5 digest has 16 bytes, so ten slices make an answer of 160 bytes. The second length is
    // kept because an answer made with the legacy slice size is accepted too.
    A = 16 * CalcMD5SliceCount(Size, PUD.MD5SliceSize);
    B = 16 * CalcMD5SliceCount(Size, LegacySliceSize);
    W = RemoteMD5WaitLimit(Size);
    return true;
  };
  if (!Measure()) return false;
  // Where no request is sent below, the seconds waited carry over from an earlier call for the
  // same file, so that both calls share one limit.
  if (PUD.RemoteMD5FileName != Described + u".QuorvantaMD5") PUD.RemoteMD5WaitedSeconds = 0;
  PUD.RemoteMD5FileName = Described + u".QuorvantaMD5";
  using Clock = std::chrono::steady_clock;
  // Asked for by the run's request for all files (with this very line).
  const bool AllFiles = !Cfg->PartialRemoteOneByOne && PFileRec &&
                        PFileRec->GetUseRemoteChecksums() &&
                        Sink->RemoteChecksumsRequested(Line, false);
  Clock::time_point Requested = Clock::now() - std::chrono::seconds(10);
  if (!AllFiles) {
    RequestRemoteMD5(Line);
    Requested = Clock::now();
    PUD.RemoteMD5WaitedSeconds = 0;
  }
  bool Stale = false, WaitLogged = false;
  // Its destructor ends the waiting display on each way out of the loop, exceptions included.
  struct TStatusCleared {
    TCopySink* S;
    ~TStatusCleared() { S->WaitingForRemoteChecksums(UnicodeString(), -1, false); }
  } StatusCleared{Sink};
  for (;;) {
    const Clock::time_point Start = Clock::now();
    const TRemoteChecksumAnswer Answer =
        Sink->TakeRemoteChecksumAnswer(Described, Line, false, Trav);
    if (Answer.State == TRemoteChecksumAnswer::Empty) {
      Log(u"Remote service unable to generate checksums for " + Shown +
          u" (file locked or access problem?)");
      return false;
    }
    if (Answer.State == TRemoteChecksumAnswer::Refused) {
      // Never slices skipped on digests that may come from anyone: the file
      // is copied as without the service.
      Log(u"Checksum answer of the remote service not used for " + Shown + u": " + Answer.Why);
      return false;
    }
    if (Answer.State == TRemoteChecksumAnswer::Found) {
      const int64_t Got = int64_t(Answer.Bytes.size());
      // The length tells which slice size the service used, and an answer older than the file
      // describes earlier content.
      const bool Valid = (Got == A || Got == B) && WholeSeconds(Answer.Time) >= WholeSeconds(Time);
      if (!Valid)
        Log(ClockText() + u" Remote MD5 File OK: " + (Valid ? u"True" : u"False") + u", Size: " +
            IntToStr(Got) + u", expected: " + IntToStr(A) + u" or " + IntToStr(B) +
            u", SliceSize: " + IntToStr(PUD.MD5SliceSize) + u", Timestamp: " +
            IntToStr(WholeSeconds(Answer.Time)) + u", RightFileTime: " +
            IntToStr(WholeSeconds(Time)));
      if (Valid) {
        // Digests can only be compared when both sides were cut into the same slices. The legacy
        // size is taken over, and the other side's digests lose their flag, as they may belong to
        // the size set before.
        if (Got == B) {
          A = B;
          PUD.MD5SliceSize = LegacySliceSize;
          if (L2R)
            PUD.SrcMD5Known = false;
          else
            PUD.DstMD5Valid = false;
        }
        TDBByteArray& Into = L2R ? *PUD.DstMD5 : *PUD.SrcMD5;
        Into.SetLength(A);
        for (int64_t At = 0; At < A;) {
          const int64_t N = std::min<int64_t>(0x100000, A - At);
          std::memcpy(Into.AccessData(At, N), Answer.Bytes.data() + At, size_t(N));
          At += N;
        }
        if (WaitLogged) Log(ClockText() + u" Prüfsummendatei erfolgreich eingelesen");
        if (L2R) {
          PUD.DstMD5Valid = true;
          PUD.DstFromRemoteService = true;
        } else {
          PUD.SrcMD5Known = true;
        }
        Checkpoint("LRMD5X");
        return true;
      }
      Log(u"Prüfsummendatei veraltet: " + Shown);
      // Only the first stale answer gives back a used-up wait. Doing it each time would let a
      // service that keeps sending old answers hold the loop forever.
      if (!Stale && PUD.RemoteMD5WaitedSeconds >= W) PUD.RemoteMD5WaitedSeconds = 0;
      // A request dated 20 days back makes the repeat below due at once instead of after half the
      // wait limit.
      Requested = Clock::now() - std::chrono::hours(24 * 20);
      Stale = true;
      if (!Measure()) return false;
    } else {
      CurrentActivity = acWaitingForMD5;
      if (Sink->AskAborting(false, false)) return false;
    }
    if (PUD.RemoteMD5WaitedSeconds >= W) {
      Log(ClockText() + u" Warten auf die Prüfsummendatei wird abgebrochen: " + Shown);
      return false;
    }
    // The request is repeated after half the limit, unless a file with the $ ending is found,
    // which is taken as work in progress. While that file exists Requested stays old, so each
    // cycle looks again.
    if (Clock::now() - Requested >= std::chrono::seconds(W / 2)) {
      bool Working = false;
      try {
        Working = Trav->FileExists(Described + u".QuorvantaMD5$", false, 1);
      } catch (const std::exception&) {
      }
      if (!Working) {
        if (!(AllFiles && Sink->AllFilesChecksumRequestPending())) RequestRemoteMD5(Line);
        Requested = Clock::now();
      }
    }
    if (!WaitLogged)
      Log(ClockText() + u" Warten auf die vom Remote Service erstellten Prüfsummen: " + Shown);
    WaitLogged = true;
    // Once per cycle: the seconds waited change only at its end.
    Sink->WaitingForRemoteChecksums(ExtractFileNameAny(Described), PUD.RemoteMD5WaitedSeconds,
                                    !InCopyThread());
    // Fifty steps of 100 ms make a cycle of about five seconds, while an abort is still noticed
    // within about a tenth of a second.
    for (int32_t Step = 0; Step < 50; ++Step) {
      CurrentActivity = acWaitingForMD5;
      if (Sink->AskAborting(false, false)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    PUD.RemoteMD5WaitedSeconds +=
        int32_t(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - Start).count());
  }
}

bool TFileCopyClass::RemoteFileMatchesSource(const UnicodeString& Name) {
  if (!Src || !Src->isOpen() || !DestTraverser) return false;
  // The source's MD5, read from the open source.
  TMD5Context Ctx;
  MD5Init(Ctx);
  std::vector<char> Buf(0x100000);
  for (int64_t At = 0; At < Total;) {
    // Reading at explicit offsets leaves the file position of the open source where it was. A
    // source that ends before Total bytes gives false, not the digest of a part.
    const ssize_t N = ::pread(int(Src->Handle), Buf.data(),
                              size_t(std::min<int64_t>(int64_t(Buf.size()), Total - At)), At);
    if (N <= 0) return false;
    MD5UpdateBuffered(Ctx, Buf.data(), uint32_t(N));
    At += N;
  }
  TMD5Digest Mine{};
  MD5Final(Mine, Ctx);
  const UnicodeString Delim(1, DestTraverser->GetDelim());
  const UnicodeString Path = JoinPathParts(ExtractFilePathAny(Dest), Name, Delim);
  const UnicodeString Line = RemoteChecksumLine(RightSubPath + u"\\" + Name);
  // Asked in the middle of the upload: through a connection of its own.
  std::unique_ptr<tQVFolderTraverse> Own(Sink->NewSideTraverser(false));
  return RemoteWholeChecksumIs(Path, Line, Total, Own.get(), Mine);
}

// False covers both a checksum that could not be had and one that differs, so only true proves
// anything. A null traverser, which RemoteFileMatchesSource may hand over, ends here before any
// request.
bool TFileCopyClass::RemoteWholeChecksumIs(const UnicodeString& Path, const UnicodeString& Line,
                                           int64_t Size, tQVFolderTraverse* Trav,
                                           const TMD5Digest& Mine) {
  TMD5 Theirs;
  if (!Trav || !Sink->RequestRemoteChecksums(Line, true, Trav) ||
      !Sink->WaitForRemoteWholeChecksum(Path, Line, Size, Trav, this, Theirs)) {
    Log(u"The file " + PathForDisplay(Path) +
        u" could not be checked with the remote service's checksum");
    return false;
  }
  // The lengths are compared first, since std::equal reads as many bytes of Theirs as Mine has.
  const bool Same =
      Theirs.size() == Mine.size() && std::equal(Mine.begin(), Mine.end(), Theirs.begin());
  if (!Same)
    Log(u"The remote service's checksum of " + PathForDisplay(Path) + u" is not that of " +
        PathForDisplay(PUD.CopyingL2R ? Source : Dest));
  return Same;
}
