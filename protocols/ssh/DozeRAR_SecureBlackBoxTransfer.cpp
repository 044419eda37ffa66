// The SFTP adapter's downloads and uploads: blocks at explicit offsets,
// many in flight, the progress and the stop question once per block.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DozeRARTraverser.h"
#include "DozeRAR_SecureBlackBox.h"
#include "QVGlobal.h"
#include "RemoteSliceRuns.h"
#include "SysUtilsW.h"

namespace {

// Step on the open handle H, which is closed after it; after a failure the
// close's own failure goes no further.
template <class F> void ClosingAfter(TSftpClient& C, TSftpHandle& H, const F& Step) {
  try {
    Step();
  } catch (...) {
    try {
      C.Close(H);
    } catch (const std::exception&) {
    }
    throw;
  }
  C.Close(H);
}

// How far back the changed slices before a continued update's starting
// point are read back before they are trusted (as far as a copier checks
// a resume point).
constexpr int64_t ContinueVerifyBytes = 0x500000;

// Reads Len bytes of Src at At into Into; false when they are not there.
bool ReadSourceAt(TStream& Src, int64_t At, char* Into, int64_t Len) {
  if (Src.Seek(At, soBeginning) != At) return false;
  int64_t Got = 0;
  for (int32_t N = 1; Got < Len && N > 0; Got += std::max(N, 0))
    N = Src.Read(Into + Got, int32_t(Len - Got));
  return Got == Len;
}

// Where a broken-off update of the open file H goes on: the offset of the
// first changed slice that does not hold the source's bytes yet (Total when
// every one does). That update wrote the changed slices in order, and the
// server serves one handle's requests in the order sent, so those it wrote
// are the first ones: found by halving, then the ones before the point are
// read back as far as ContinueVerifyBytes, and a slice that differs moves
// the point back to it.
int64_t ContinuedAt(TSftpClient& C, TSftpHandle& H, TStream& Src, const TQVSliceUpdate& U,
                    int64_t Total) {
  const int64_t S = U.SliceSize;
  std::vector<int64_t> Due;
  for (int64_t i = 0; i * S < Total; ++i)
    if (U.MustWrite(i)) Due.push_back(i);
  std::string Mine(size_t(S), '\0'), Theirs(size_t(S), '\0');
  auto Holds = [&](size_t k) {
    const int64_t At = Due[k] * S, Len = std::min(S, Total - At);
    if (!ReadSourceAt(Src, At, Mine.data(), Len)) return false;
    return C.ReadAt(H, uint64_t(At), Theirs.data(), size_t(Len)) == size_t(Len) &&
           std::memcmp(Mine.data(), Theirs.data(), size_t(Len)) == 0;
  };
  size_t Lo = 0, Hi = Due.size();
  while (Lo < Hi) {
    const size_t Mid = Lo + (Hi - Lo) / 2;
    if (Holds(Mid))
      Lo = Mid + 1;
    else
      Hi = Mid;
  }
  // Runs of neighbouring slices are read back at once.
  std::string Back, Source;
  size_t Point = Lo;
  int64_t Checked = 0;
  for (size_t End = Point; End > 0 && Checked < ContinueVerifyBytes;) {
    size_t Begin = End - 1;
    while (Begin > 0 && Due[Begin - 1] + 1 == Due[Begin] && int64_t(End - Begin) * S < 262144)
      --Begin;
    const int64_t At = Due[Begin] * S, Len = std::min(Due[End - 1] * S + S, Total) - At;
    Back.clear();
    C.ReadToEnd(
        H, uint64_t(At), [&](const char* Data, size_t N) { Back.append(Data, N); }, uint64_t(Len));
    Source.resize(size_t(Len));
    if (!ReadSourceAt(Src, At, Source.data(), Len)) return 0;
    size_t Bad = End;
    for (size_t k = Begin; k < End && Bad == End; ++k) {
      const size_t Off = size_t((Due[k] - Due[Begin]) * S);
      const size_t N = size_t(std::min(S, Total - Due[k] * S));
      if (Back.size() < Off + N || std::memcmp(Back.data() + Off, Source.data() + Off, N) != 0)
        Bad = k;
    }
    // A slice that differs: the update goes on from it, checked before it
    // as far again.
    if (Bad < End) {
      Point = Bad;
      Checked = 0;
    } else {
      Checked += Len;
    }
    End = Begin;
  }
  return Point < Due.size() ? Due[Point] * S : Total;
}

} // namespace

bool TdmDozeRAR_SecureBlackBox::Continue(int64_t Done, int64_t From) {
  NotifyFTPWork(Done, From, false);
  // The run's stop ends this transfer alone; Aborting would end the
  // connection's waits too, and with them the clean-up after the stop.
  return !EnquireAbort() && !Aborting;
}

void TdmDozeRAR_SecureBlackBox::FTPGet(const AnsiString& ASourceFile, TStream* ADest,
                                       bool AResume) {
  const std::string P = RemotePath(ASourceFile);
  if (EnquireAbort()) throw EQVFTPCanceled(u"Operation abgebrochen");
  // Resuming continues after the bytes the destination already holds.
  const int64_t From = AResume ? std::max<int64_t>(ADest->Size(), 0) : 0;
  ADest->Seek(From, soBeginning);
  NotifyFTPWorkBegin(From, false);
  bool Stopped = false;
  Run(P, false, [&](TSftpClient& C) {
    TSftpHandle H = C.Open(P, SftpRead);
    int64_t Done = From;
    ClosingAfter(C, H, [&] {
      C.ReadToEnd(H, uint64_t(From), [&](const char* Data, size_t Len) {
        if (Stopped) return;
        ADest->WriteBuffer(Data, int32_t(Len));
        Done += int64_t(Len);
        if (!Continue(Done, From)) Stopped = true;
      });
    });
  });
  if (Stopped) throw EQVFTPCanceled(u"Operation abgebrochen");
}

int64_t TdmDozeRAR_SecureBlackBox::FTPGetRange(const AnsiString& AFile, int64_t Offset,
                                               int64_t Length, TStream* ADest) {
  const std::string P = RemotePath(AFile);
  if (EnquireAbort()) throw EQVFTPCanceled(u"Operation abgebrochen");
  bool Stopped = false;
  int64_t Done = 0;
  Run(P, false, [&](TSftpClient& C) {
    Done = 0;
    TSftpHandle H = C.Open(P, SftpRead);
    ClosingAfter(C, H, [&] {
      C.ReadToEnd(
          H, uint64_t(Offset),
          [&](const char* Data, size_t Len) {
            if (Stopped) return;
            ADest->WriteBuffer(Data, int32_t(Len));
            Done += int64_t(Len);
            if (EnquireAbort() || Aborting) Stopped = true;
          },
          uint64_t(Length));
    });
  });
  if (Stopped) throw EQVFTPCanceled(u"Operation abgebrochen");
  return Done;
}

void TdmDozeRAR_SecureBlackBox::FTPGet(const AnsiString& ASourceFile,
                                       const UnicodeString& ADestFile, bool ACanOverwrite,
                                       bool AResume) {
  if (!ACanOverwrite && !AResume && FileExistsLong(ADestFile))
    throw EQVFTPErrorDoNotRetry(u"File exists: " + ADestFile);
  TFileStream Dest(ADestFile, AResume && FileExistsLong(ADestFile) ? fmOpenReadWrite : fmCreate);
  FTPGet(ASourceFile, &Dest, AResume);
}

void TdmDozeRAR_SecureBlackBox::FTPPut(TStream* ASource, const TFileTime* timestamp,
                                       const TFileTime*, const AnsiString& ADestFile,
                                       const AnsiString&, int64_t, int64_t AAppend, TDateTime*) {
  const std::string P = RemotePath(ADestFile);
  PutAnswer = TPutAnswer();
  VerifySourceStreamReadable(*ASource);
  if (EnquireAbort()) throw EQVFTPCanceled(u"Operation abgebrochen");
  int64_t From = std::max<int64_t>(AAppend, 0);
  if (ASource->Seek(From, soBeginning) != From)
    throw ESideError(TSideErrorKind::GiveUp,
                     u"The source of " + SftpShown(P) + u" cannot be read from " + IntToStr(From),
                     0);
  // A small file needs no buffer of a whole block (nor its clearing); the
  // buffer holds all of it, the source read to its end.
  const int64_t Left = ASource->Size() - From;
  const int32_t Block =
      Left >= 0 && Left < UploadBlockSize ? int32_t(std::max<int64_t>(Left, 1)) : UploadBlockSize;
  const std::unique_ptr<char[]> Buf(new char[size_t(Block)]);
  // The first block is read before the server is touched: a source that
  // cannot be read changes nothing there.
  int32_t N = ASource->Read(Buf.get(), Block);
  if (N < 0) throw EQVFTPAccessDenied(u"CANNOT OPEN SOURCE FILE: " + SftpShown(P));
  NotifyFTPWorkBegin(From, false);
  TSftpAttributes Time;
  const bool SetTime = timestamp && *timestamp && !CannotSetAttributes;
  if (SetTime) {
    Time.HasTimes = true;
    Time.ATime = Time.MTime = WireTime(*timestamp);
  }
  // Owner-only while it is written, the source's bits once whole.
  const bool SetMode = PutMode >= 0 && !CannotSetAttributes;
  if (SetMode) {
    Time.HasPermissions = true;
    Time.Permissions = uint32_t(PutMode) & 0777;
  }
  bool Stopped = false;
  Run(P, false, [&](TSftpClient& C) {
    TSftpHandle H;
    if (From > 0) {
      try {
        H = C.Open(P, SftpWrite);
      } catch (const ESftpError&) {
        // The part sent before is not there to continue: everything is sent
        // again, never a file that lacks its first bytes.
        From = 0;
        if (ASource->Seek(0, soBeginning) != 0)
          throw ESideError(TSideErrorKind::GiveUp,
                           u"The source of " + SftpShown(P) + u" cannot be read again", 0);
        N = ASource->Read(Buf.get(), Block);
        if (N < 0) throw EQVFTPAccessDenied(u"CANNOT OPEN SOURCE FILE: " + SftpShown(P));
        NotifyFTPWorkBegin(0, false);
      }
    }
    if (!H.Open()) H = C.Open(P, SftpWrite | SftpCreate | SftpTruncate, SetMode ? 0600 : 0644);
    ClosingAfter(C, H, [&] {
      int64_t At = From;
      while (N > 0) {
        C.WriteAt(H, uint64_t(At), Buf.get(), size_t(N));
        At += N;
        if (!Continue(At, From)) {
          Stopped = true;
          return;
        }
        N = ASource->Read(Buf.get(), Block);
        if (N < 0) throw EQVFTPAccessDenied(u"CANNOT OPEN SOURCE FILE: " + SftpShown(P));
      }
      // The time and the look at the size go behind the last writes with
      // the close, all answered at once; the close still throws what a
      // write was refused.
      bool Set = false;
      const TSftpAttributes Held = C.CloseWithStat(H, SetTime || SetMode ? &Time : nullptr, Set);
      KeepPutAnswer(Held, SetTime && Set);
    });
  });
  if (Stopped) throw EQVFTPCanceled(u"Operation abgebrochen");
}

void TdmDozeRAR_SecureBlackBox::FTPPutSlices(TStream* ASource, const AnsiString& AFile,
                                             TQVSliceUpdate& U) {
  const std::string P = RemotePath(AFile);
  VerifySourceStreamReadable(*ASource);
  if (EnquireAbort()) throw EQVFTPCanceled(u"Operation abgebrochen");
  const int64_t S = U.SliceSize, Total = ASource->Size();
  if (S <= 0 || Total < 0)
    throw ESideError(TSideErrorKind::GiveUp, u"No blocks to update in " + SftpShown(P), 0);
  // Changed slices side by side go out as one write of up to a block.
  const int64_t Gather = std::max<int64_t>(S, UploadBlockSize / S * S);
  std::string Buf(size_t(Gather), '\0');
  U.SlicesWritten = U.SlicesSkipped = 0;
  NotifyFTPWorkBegin(0, false);
  bool Stopped = false;
  Run(P, false, [&](TSftpClient& C) {
    // The file is there (the old one, renamed): opened as it is.
    TSftpHandle H = C.Open(P, SftpRead | SftpWrite);
    ClosingAfter(C, H, [&] {
      U.ContinuedAt = U.Continue ? ContinuedAt(C, H, *ASource, U, Total) : 0;
      const auto Due = [&](int64_t Slice) {
        return Slice * S >= U.ContinuedAt && U.MustWrite(Slice);
      };
      int64_t At = 0, Kept = 0;
      while (At < Total && !Stopped) {
        const int64_t End = DueSlicesEnd(At, Total, S, Gather, Due);
        if (End == At) {
          SkipKeptSlice(At, Kept, U.SlicesSkipped, Total, S);
        } else {
          const int32_t Want = int32_t(End - At);
          int32_t Got = ASource->Seek(At, soBeginning) == At ? 0 : -1;
          for (int32_t N = 1; Got >= 0 && Got < Want && N > 0; Got += std::max(N, 0))
            N = ASource->Read(Buf.data() + Got, Want - Got);
          // A source shorter than it was is not sent as the new file.
          if (Got != Want)
            throw ESideError(TSideErrorKind::Retry,
                             u"The source of " + SftpShown(P) + u" ended before " + IntToStr(End),
                             0);
          // Counted before the request goes: a count of 0 means the file
          // was not touched.
          U.SlicesWritten += (Want + S - 1) / S;
          C.WriteAt(H, uint64_t(At), Buf.data(), size_t(Want));
          At = End;
        }
        if (!Continue(At, Kept)) Stopped = true;
      }
      if (!Stopped && C.FStat(H).Size > uint64_t(Total)) {
        TSftpAttributes Cut;
        Cut.HasSize = true;
        Cut.Size = uint64_t(Total);
        C.FSetStat(H, Cut);
      }
    });
  });
  if (Stopped) throw EQVFTPCanceled(u"Operation abgebrochen");
}

void TdmDozeRAR_SecureBlackBox::FTPPut(const UnicodeString& ASourceFile, const TFileTime* timestamp,
                                       const TFileTime* creationtimestamp,
                                       const AnsiString& ADestFile,
                                       const AnsiString& AnActualExistingDestFile,
                                       int64_t SourceSize, int64_t AAppend,
                                       TDateTime* UploadedTimestamp) {
  TFileStream Source(ASourceFile, fmOpenRead | fmShareDenyWrite);
  FTPPut(&Source, timestamp, creationtimestamp, ADestFile, AnActualExistingDestFile, SourceSize,
         AAppend, UploadedTimestamp);
}
