// Slice-wise adding: a file backed up block by block goes into its archive
// as the ranges of slices that differ from its base version, each range a
// member "<name>_offs_<start>.part"; the first member carries the chain in
// its comment and "MD5.TXT" the whole file's MD5, so that a restore can
// check what it rebuilt.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "BasicsPaths.h"
#include "Beneath.h"
#include "QVGlobal.h"
#include "QVMD5Utils.h"
#include "QVUtils.h"
#include "QVUtilsFiles.h"
#include "QVUtilsMask.h"
#include "SyncPartialUpdateLogic.h"
#include "SyncProtocolSharedTypes.h"
#include "SyncZIPPackages.h"
#include "SysUtilsW.h"
#include "WinErrors.h"

namespace {

// A source that keeps changing while it is read is given up after this many
// fresh starts.
constexpr int MaxRestarts = 5;

UnicodeString SystemText(int E) {
  return UTF8DecodeLenient(strerror(E));
}

// Up to Want bytes, fewer only at the end of the file; -1 on an error.
int64_t ReadFull(int Fd, uint8_t* Into, int64_t Want) {
  int64_t Got = 0;
  while (Got < Want) {
    const ssize_t N = read(Fd, Into + Got, size_t(Want - Got));
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) return -1;
    if (N == 0) break;
    Got += N;
  }
  return Got;
}

struct TSliceZipFd {
  int Fd = -1;
  ~TSliceZipFd() {
    if (Fd >= 0) close(Fd);
  }
};

} // namespace

void TdmZIPPackages::AddPartially(const UnicodeString& Path, const UnicodeString& StoredPath,
                                  TPartialUpdateLogic& PUD, TFileTime SrcDate, int64_t DstSiz) {
  // Stored paths may come with either delimiter.
  const size_t Delim = StoredPath.find_last_of(u"/\\");
  const UnicodeString FilePart =
      Delim == UnicodeString::npos ? StoredPath : StoredPath.substr(Delim + 1);
  const bool HashWhole = UpperCase(FilePart) != u"MD5.TXT";
  // Taken before the slices may turn the version into a complete one: the
  // comment tells what the version was built against.
  const AnsiString Comment = ZipSliceComment(PUD.MD5SliceSize, PUD.SequenceID, int32_t(PUD.SeqNum),
                                             PUD.DependsOnSeqNum, PUD.DependsOnName);
  const bool Batch = SpanningMode == smNone && !FInUpdate;
  struct TBatch {
    bool& InUpdate;
    bool Open;
    ~TBatch() {
      // An exception leaves the queued members to the caller's discard.
      if (Open) InUpdate = false;
    }
  } BatchGuard{FInUpdate, false};

  for (int Restarts = 0;; ++Restarts) {
    TSliceZipFd Src;
    // Read through the side's base, as the whole file would be.
    Src.Fd = BeneathOpen(Native(Path), O_RDONLY | O_CLOEXEC);
    if (Src.Fd < 0) {
      const int E = errno;
      LastWin32Error = WinErrorFromErrno(E);
      throw Exception(u"CANNOT OPEN SOURCE FILE: " + SystemText(E));
    }
    TFileTime T1 = 0;
    GetFileSizeTimeName(Path, &T1);
    struct stat St {};
    if (fstat(Src.Fd, &St) != 0) {
      const int E = errno;
      LastWin32Error = WinErrorFromErrno(E);
      throw Exception(SystemText(E));
    }
    const int64_t Size = St.st_size;
    (void)SrcDate;
    int64_t BufSize = 0;
    PUD.SlicesWritten = PUD.SlicesSkipped = 0;
    PUD.PrepareSlices(BufSize, DstSiz, Size);
    if (BufSize <= 0) throw Exception(u"MD5SliceSize=0");
    TheComment = Comment;
    if (Batch) {
      BeginUpdate();
      BatchGuard.Open = true;
    }
    TMD5Context Whole;
    if (HashWhole) MD5Init(Whole);
    std::vector<uint8_t> Block(static_cast<size_t>(BufSize));
    int64_t Pending = -1, Pos = 0;
    bool Stored = false;
    auto Store = [&](int64_t End) {
      End = std::min(End, Size);
      if (End > Pending || (End == 0 && Size == 0)) {
        if (!AddFileRange(Path, ZipSliceMemberName(FilePart, Pending), Pending, End - Pending,
                          SrcDate))
          throw Exception(u"Could not add " + Path + u" to " + CurrentFileName + u": " +
                          LastErrorMsg);
        Stored = true;
      }
      Pending = -1;
    };
    for (;;) {
      if (OnFileProgress && Size > 0) {
        bool Cancel = false;
        OnFileProgress(Path, 50.0 * double(Pos) / double(Size), poAdd, ppProcess, Cancel);
        if (Cancel) JustCanceled = true;
      }
      if (JustCanceled || (AbortPoll && AbortPoll())) {
        JustCanceled = true;
        throw EQVFTPCanceled(u"Operation abgebrochen");
      }
      const int64_t N = ReadFull(Src.Fd, Block.data(), BufSize);
      if (N < 0) {
        const int E = errno;
        LastWin32Error = WinErrorFromErrno(E);
        throw Exception(u"CANNOT OPEN SOURCE FILE: " + SystemText(E));
      }
      if (N > 0) {
        if (HashWhole) MD5Update(Whole, Block.data(), uint32_t(N));
        PUD.CheckSlice(Block.data(), Pos, N, DstSiz, false);
        if (PUD.WriteThisSlice) {
          if (Pending < 0) Pending = Pos;
          PUD.SliceWritten(Pos, N);
        } else {
          if (Pending >= 0) Store(Pos);
          PUD.SliceSkipped(N);
        }
        Pos += N;
      }
      if (N < BufSize) break;
    }
    if (!Stored && Pending < 0) {
      // An unchanged file still gives its archive one slice and the comment.
      const int64_t N = std::min(BufSize, Size);
      Pending = 0;
      Store(N);
      PUD.SliceSkipped(-N);
      PUD.SliceWritten(0, N);
    } else if (Pending >= 0) {
      Store(Size);
    }
    if (PUD.SlicesSkipped == 0) {
      // Every slice is in this archive: it depends on nothing.
      PUD.Kind = 6;
      PUD.DependsOnSeqNum = -1;
      PUD.DependsOnName.clear();
    }
    if (HashWhole) {
      TMD5Digest D;
      MD5Final(D, Whole);
      if (!AddTextMember(u"MD5.TXT", MD5ToHex(D)))
        throw Exception(u"Could not add MD5.TXT to " + CurrentFileName + u": " + LastErrorMsg);
    }
    // The ranges are read from the source while the batch is written.
    if (Batch) {
      BatchGuard.Open = false;
      EndUpdate();
    }
    if (SourceFileSpecificErrorOccurred || GeneralZIPErrorOccurred || JustCanceled) return;
    TFileTime T2 = 0;
    const int64_t Size2 = GetFileSizeTimeName(Path, &T2);
    if (Size2 == Size && T2 == T1) return;
    DeleteFiles(u"*");
    if (Restarts >= MaxRestarts) throw Exception(u"File is constantly changing, cannot back up");
  }
}
