// Verification of a finished copy: the destination is read back and its
// checksum compared with the one of the bytes the copy read from the source
// (or, when the copy could not compute it, with the source read again).
#include "SyncFileCopyLog.h"
#include "SyncFileCopyVerify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "Beneath.h"
#include "QVGlobal.h"
#include "QVUtilsMask.h"
#include "SyncFileCopy.h"
#include "SyncFileStuffUrls.h"
#include "SysUtilsW.h"
#include "WinErrors.h"

// Compares a finished copy with its source by 128-bit XXH3 digests. While copying, the start, add
// and finish methods of TFileCopyClass feed one hasher and leave 16 bytes in WholeMD5.
// VerifyCopiedFile then calls CompareCopyWithSource, which hashes the destination and, if no
// complete digest was stored, the source too. Both reads go through DigestOfOpenFile, whose poll
// callback reports progress and carries a cancel back. VerifyCopiedFile turns the outcome into a
// code that tells its caller to accept, stop or copy again.
struct TWholeFileDigest::TState {
  XXH3_state_t S;
};

TWholeFileDigest::TWholeFileDigest() : State(std::make_unique<TState>()) {
  Start();
}
TWholeFileDigest::~TWholeFileDigest() = default;

void TWholeFileDigest::Start() {
  XXH3_128bits_reset(&State->S);
}

// A negative Count cast to size_t would become a huge length, so anything not above zero is
// ignored.
void TWholeFileDigest::Add(const void* Data, int64_t Count) {
  if (Count > 0) XXH3_128bits_update(&State->S, Data, size_t(Count));
}

// Hashes a hole as the zeros a read of it would return, in blocks from one static buffer: 150000
// goes in as 65536, 65536 and 18928.
void TWholeFileDigest::AddZeros(int64_t Count) {
  static const uint8_t Zeros[65536] = {};
  while (Count > 0) {
    const int64_t N = Count < int64_t(sizeof Zeros) ? Count : int64_t(sizeof Zeros);
    Add(Zeros, N);
    Count -= N;
  }
}

TWholeFileDigest::TValue TWholeFileDigest::Finish() {
  XXH128_canonical_t C;
  // The canonical form has a fixed byte order, so the 16 bytes do not depend on the machine's
  // endianness.
  XXH128_canonicalFromHash(&C, XXH3_128bits_digest(&State->S));
  TValue V;
  for (size_t i = 0; i < V.size(); ++i)
    V[i] = C.digest[i];
  return V;
}

int64_t DigestOfOpenFile(int Fd, int64_t Count, TWholeFileDigest::TValue& Out,
                         const std::function<bool(int64_t)>& Poll) {
  constexpr size_t Chunk = 1 << 20;
  // Page-aligned, so that the kernel copies whole pages.
  void* Raw = nullptr;
  if (::posix_memalign(&Raw, 4096, Chunk) != 0) return ERROR_NOT_ENOUGH_MEMORY;
  // Memory from posix_memalign is released with free, here on every return path.
  std::unique_ptr<void, decltype(&std::free)> Buf(Raw, &std::free);
  TWholeFileDigest D;
  int64_t Done = 0;
  ::posix_fadvise(Fd, 0, Count, POSIX_FADV_SEQUENTIAL);
  for (;;) {
    // Asked before each read, the first included, so a cancel can come before any byte is read.
    if (!Poll(Done)) return CompareCancelled;
    const ssize_t N = ::pread(Fd, Buf.get(), Chunk, Done);
    if (N < 0) {
      // An interrupted read is repeated at the same offset, after another poll.
      if (errno == EINTR) continue;
      return WinErrorFromErrno(errno);
    }
    if (N == 0) break;
    D.Add(Buf.get(), N);
    Done += N;
    // Reading goes on past Count until end of file, which exposes a longer file. With Count at 3
    // MiB and full reads, the fourth read returns 0 for a match, while one extra byte makes Done
    // exceed Count.
    if (Done > Count) return CompareDifferent;
  }
  if (Done != Count) return CompareDifferent;
  // Out is written only on success; on any other return it keeps its old value.
  Out = D.Finish();
  return 0;
}

// Must run before the first byte of a copy is added. Clearing WholeFileMD5Complete keeps a digest
// from an earlier copy from being taken for this one.
void TFileCopyClass::StartWholeFileDigest() {
  if (!WholeDigest) WholeDigest = std::make_unique<TWholeFileDigest>();
  WholeDigest->Start();
  CreateWholeFileMD5 = true;
  WholeFileMD5Complete = false;
}

void TFileCopyClass::AddToWholeFileDigest(const void* Data, int64_t Count) {
  if (CreateWholeFileMD5 && WholeDigest) WholeDigest->Add(Data, Count);
}

void TFileCopyClass::AddZerosToWholeFileDigest(int64_t Count) {
  if (CreateWholeFileMD5 && WholeDigest) WholeDigest->AddZeros(Count);
}

// Clearing CreateWholeFileMD5 at the end makes later adds and a second finish do nothing until the
// digest is started again.
void TFileCopyClass::FinishWholeFileDigest() {
  if (!CreateWholeFileMD5 || !WholeDigest) return;
  const TWholeFileDigest::TValue V = WholeDigest->Finish();
  WholeMD5.assign(V.begin(), V.end());
  WholeFileMD5Complete = true;
  CreateWholeFileMD5 = false;
}

// Returns false when the user aborts, which ends the read. A total of zero skips the percentage
// and its division, but the abort question is still asked.
bool TFileCopyClass::CopierCompareProgress(int64_t Position, int64_t ATotal) {
  if (ATotal > 0) {
    // The copier's Total stays the file's size: a new copy may follow.
    SetPosition(Position);
    PositionRelatesToTotal = ATotal;
    BinaryComparePerc = int32_t(double(FPosition) / double(ATotal) * 100.0);
  }
  return !Sink->AskAborting(false, false);
}

int64_t TFileCopyClass::CompareCopyWithSource(const UnicodeString& SourcePath) {
  // The copy's interim file: the one without a name through its descriptor,
  // a named one opened afresh.
  int DstFd = -1;
  // The anonymous interim file's descriptor belongs to the copier and must stay open, so TCloser
  // closes only one opened here.
  bool OwnDstFd = false;
  if (AnonymousInterim.Valid()) {
    DstFd = AnonymousInterim.Get();
  } else {
    DstFd = BeneathOpen(Native(Dst->Name), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (DstFd < 0) return WinErrorFromErrno(errno);
    OwnDstFd = true;
  }
  struct TCloser {
    int Fd;
    bool Own;
    ~TCloser() {
      if (Own) ::close(Fd);
    }
  } CloseDst{DstFd, OwnDstFd};
  // A negative SrcSize means no size is known from the source, and Total stands in.
  const int64_t Size = SrcSize >= 0 ? SrcSize : Total;
  // Progress runs over both reads when the source is read again.
  const bool ReadSource = !WholeFileMD5Complete || WholeMD5.size() != 16;
  const int64_t ProgressTotal = ReadSource ? 2 * Size : Size;
  TWholeFileDigest::TValue SrcDigest{}, DstDigest{};
  if (ReadSource) {
    const int SrcFd = BeneathOpen(Native(SourcePath), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (SrcFd < 0) return WinErrorFromErrno(errno);
    // The result is checked only after the close, so a failed or cancelled read does not leak the
    // descriptor.
    const int64_t R = DigestOfOpenFile(SrcFd, Size, SrcDigest, [&](int64_t Done) {
      return CopierCompareProgress(Done, ProgressTotal);
    });
    ::close(SrcFd);
    if (R != 0) return R;
  } else {
    for (size_t i = 0; i < SrcDigest.size(); ++i)
      SrcDigest[i] = uint8_t(WholeMD5[i]);
  }
  // The destination's progress continues where the source's ended: for 10 MiB read twice, 5 MiB
  // into the destination is 15 of 20, or 75 percent.
  const int64_t Base = ReadSource ? Size : 0;
  const int64_t R = DigestOfOpenFile(DstFd, Size, DstDigest, [&](int64_t Done) {
    return CopierCompareProgress(Base + Done, ProgressTotal);
  });
  if (R != 0) return R;
  return SrcDigest == DstDigest ? 0 : CompareDifferent;
}

// Returns 0 for a match, 1 for a final mismatch, 2 for a cancel, 3 when the caller must copy again
// and 4 when errors outlast the three attempts. CompareResult keeps the last comparison's answer.
uint8_t TFileCopyClass::VerifyCopiedFile(int64_t& CompareResult) {
  ++Stage;
  SetPosition(0);
  const UnicodeString DestShown = PathForDisplay(Dest);
  const UnicodeString SourcePath = SourcePathToUse.empty() ? Source : SourcePathToUse;
  // Errors of the comparison are tried three times; the interim file goes
  // only after the last, so that a repeated comparison still has it.
  for (int Attempt = 0; Attempt < 3; ++Attempt) {
    BinaryComparePerc = 0;
    if (Attempt > 0) Log(u"Retrying the binary verification");
    CurrentActivity = acVerifying;
    // The destination's bytes changed: its side's stored digest is stale.
    if (PFileRec) {
      if (WeAreCopyingL2R)
        PFileRec->ClearRightMD5s();
      else
        PFileRec->ClearLeftMD5s();
    }
    CompareResult = CompareCopyWithSource(SourcePath);
    if (CompareResult == 0) return 0;
    {
      struct stat St {};
      // An anonymous interim file has no name to look up, so its size comes from the descriptor.
      const int64_t DstNow = AnonymousInterim.Valid()
                                 ? (::fstat(AnonymousInterim.Get(), &St) == 0 ? St.st_size : -1)
                                 : GetFileSizeTimeName(Dst->Name);
      Log(u"Binary verification problem with file " + DestShown + u", source size=" +
          IntToStr(GetFileSizeTimeName(SourcePath)) + u", dest size=" + IntToStr(DstNow));
    }
    if (CompareResult == CompareDifferent) {
      // A mismatch is never compared again, only copied again, and only once: the counter raised
      // below makes the next mismatch final.
      if (!Cfg->RetryOnFailedVerification || ReCopyCounter != 0) {
        Log(u"Binary verification failed for file " + DestShown);
        OurLastErrorMsg = u"Binary verification failed for file " + DestShown;
        CleanUpAfterAbort(false);
        return 1;
      }
      Log(u"Binary verification failed for file " + DestShown + u" - retrying the copy.");
      ++ReCopyCounter;
      // Takes back the increment made on entry, so the repeated copy and its verification do not
      // advance Stage twice.
      --Stage;
      CurrentActivity = acCopying;
      SetPosition(0);
      // The new copy writes a new interim file.
      CleanUpAfterAbort(false);
      if (!InCopyThread()) Sink->FileProgressStart(Total >= 32768, Total, 0, true);
      return 3;
    }
    if (CompareResult == CompareCancelled) {
      Log(u"Binary verification canceled for file " + DestShown +
          u" - completed but unverified file left on destination");
      // Returns without CleanUpAfterAbort, since the copy is complete and only its check was
      // stopped.
      return 2;
    }
    Log(u"Binary verification failed for file " + DestShown + u": " + ErrText(CompareResult));
  }
  // Reached only when all three attempts ended in an error rather than a match, mismatch or
  // cancel.
  OurLastErrorMsg =
      u"Binary verification failed for file " + DestShown + u": " + ErrText(CompareResult);
  CleanUpAfterAbort(false);
  return 4;
}
