#include "QVSystemCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Beneath.h"
#include "QVAltStreams.h"
#include "QVFileCopy.h"
#include "SysUtilsW.h"
#include "UniqueFd.h"
#include "WinErrors.h"

namespace {

TUniqueFd OpenNoFollow(const UnicodeString& Path, int Flags) {
  return TUniqueFd(BeneathOpen(Native(Path), Flags | O_NOFOLLOW | O_CLOEXEC));
}

bool FailWith(uint32_t Code) {
  SetLastError(Code);
  return false;
}

} // namespace

bool CopyFileExNoRedir(const UnicodeString& Existing, const UnicodeString& New,
                       TSystemCopyProgress Progress, void* Data, const std::atomic<bool>* Cancel,
                       uint32_t Flags, int* StreamsError, std::string* FailedStream) {
  if (StreamsError) *StreamsError = 0;
  const TUniqueFd Src = OpenNoFollow(Existing, O_RDONLY);
  if (!Src.Valid()) return FailWith(WinErrorFromErrno(errno));
  struct stat SrcSt {};
  if (::fstat(Src.Get(), &SrcSt) != 0) return FailWith(WinErrorFromErrno(errno));
  if (S_ISDIR(SrcSt.st_mode)) return FailWith(ERROR_ACCESS_DENIED);
  if (Flags & CopyFailIfExists) {
    struct stat DstSt {};
    if (BeneathStat(Native(New), DstSt) == 0) return FailWith(ERROR_FILE_EXISTS);
  }
  const int64_t Size = SrcSt.st_size;
  auto Call = [&](int64_t Done, uint32_t Reason) {
    return Progress &&
           Progress(Size, Done, Size, Done, 1, Reason, -1, -1, Data) == CopyProgressCancel;
  };
  auto Cancelled = [&] { return Cancel && Cancel->load(std::memory_order_relaxed); };
  if (Call(0, CopyReasonStreamSwitch) || Cancelled()) return FailWith(ERROR_CANCELLED);
  int64_t Copied = 0;
  const int64_t R =
      CopyFileData(Existing, New, false, false, true, false, false, false, nullptr, false, nullptr,
                   0, nullptr, &Copied, [&](const UnicodeString&, int64_t Done, int64_t, void*) {
                     return !(Done > 0 && Call(Done, CopyReasonChunkFinished)) && !Cancelled();
                   });
  if (R == CopyCanceled) return FailWith(ERROR_CANCELLED);
  if (R == CopyReadFault || R == CopyWriteFault) return FailWith(ERROR_IO_DEVICE);
  if (R != 0) return FailWith(uint32_t(R));
  // A cancel after the last chunk comes too late: the copy stays.
  (void)Call(Copied, CopyReasonChunkFinished);
  // The new file is the source's: its streams (and no others), its
  // permission bits (no set-id bits) and its last-write time.
  const TUniqueFd Dst = OpenNoFollow(New, O_RDONLY);
  if (!Dst.Valid()) return FailWith(WinErrorFromErrno(errno));
  std::string Failed;
  const int Streams = ReplaceStreamsBetween(Src.Get(), Dst.Get(), Failed);
  if (StreamsError) *StreamsError = Streams;
  if (FailedStream) *FailedStream = Failed;
  if (::fchmod(Dst.Get(), SrcSt.st_mode & 0777) != 0) return FailWith(WinErrorFromErrno(errno));
  const struct timespec Times[2] = {{0, UTIME_OMIT}, SrcSt.st_mtim};
  if (::futimens(Dst.Get(), Times) != 0) return FailWith(WinErrorFromErrno(errno));
  SetLastError(0);
  return true;
}
