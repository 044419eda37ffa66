#include "QVSystemCopy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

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

// The new file is the source's: its streams (and no others), its permission
// bits (no set-id bits) and its last-write time.
bool TakeSourceProps(int SrcFd, const struct stat& SrcSt, int DstFd, int* StreamsError,
                     std::string* FailedStream) {
  std::string Failed;
  const int Streams = ReplaceStreamsBetween(SrcFd, DstFd, Failed);
  if (StreamsError) *StreamsError = Streams;
  if (FailedStream) *FailedStream = Failed;
  if (::fchmod(DstFd, SrcSt.st_mode & 0777) != 0) return FailWith(WinErrorFromErrno(errno));
  const struct timespec Times[2] = {{0, UTIME_OMIT}, SrcSt.st_mtim};
  if (::futimens(DstFd, Times) != 0) return FailWith(WinErrorFromErrno(errno));
  SetLastError(0);
  return true;
}

constexpr int64_t ContentChunk = 1048576;

} // namespace

bool FolderCannotClone(const std::string& Folder) {
  struct statfs Fs {};
  if (::statfs(Folder.c_str(), &Fs) != 0) return false;
  switch (uint32_t(Fs.f_type)) {
  case 0xEF53:     // ext2, ext3, ext4
  case 0x01021994: // tmpfs
  case 0x858458F6: // ramfs
  case 0x4D44:     // FAT
  case 0x2011BAB0: // exFAT
  case 0x7366746E: // NTFS
  case 0xF2F52010: // F2FS
    return true;
  default:
    return false;
  }
}

bool NetworkFileSystemType(uint32_t Type) {
  switch (Type) {
  case 0x6969:     // NFS
  case 0x517B:     // SMB
  case 0xFF534D42: // CIFS
  case 0xFE534D42: // SMB2
  case 0x564C:     // NCP
    return true;
  default:
    return false;
  }
}

bool OnNetworkFileSystem(int Fd) {
  struct statfs Fs {};
  if (::fstatfs(Fd, &Fs) != 0) return true;
  const uint32_t Type = uint32_t(Fs.f_type);
  // User-space file systems, and clusters.
  return NetworkFileSystemType(Type) || Type == 0x65735546 || Type == 0x00C36400 ||
         Type == 0x5346414F || Type == 0x6B414653 || Type == 0x01161970;
}

int CopyFileContent(int From, int To, int64_t Size,
                    const std::function<bool(int64_t Done)>& Progress) {
  if (Size > 0 && ::ioctl(To, FICLONE, From) == 0) {
    struct stat St {};
    // A clone takes the whole file: it must be the size asked for.
    if (::fstat(To, &St) != 0) return errno;
    if (St.st_size != Size && ::ftruncate(To, Size) != 0) return errno;
    return Progress && !Progress(Size) ? ECANCELED : 0;
  }
  bool Kernel = true;
  std::vector<char> Buf;
  int64_t Done = 0;
  while (Done < Size) {
    const size_t Want = size_t(std::min(Size - Done, ContentChunk));
    ssize_t N = -1;
    if (Kernel) {
      off_t In = Done, Out = Done;
      N = ::copy_file_range(From, &In, To, &Out, Want, 0);
      // Refused by the kernel or the file systems: reading and writing then
      // meets any real error itself.
      if (N < 0 && errno != EINTR && errno != ENOSPC && errno != EIO && errno != EDQUOT) {
        Kernel = false;
        continue;
      }
    } else {
      if (Buf.empty()) Buf.resize(size_t(ContentChunk));
      N = ::pread(From, Buf.data(), Want, Done);
      for (ssize_t W = 0; N > 0 && W < N;) {
        const ssize_t M = ::pwrite(To, Buf.data() + W, size_t(N - W), Done + W);
        if (M < 0 && errno == EINTR) continue;
        if (M <= 0) return M < 0 ? errno : EIO;
        W += M;
      }
    }
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) return errno;
    if (N == 0) return EIO;
    Done += N;
    if (Progress && !Progress(Done)) return ECANCELED;
  }
  return 0;
}

namespace {

// The copy into IntoFd when that is an open file, else to New by name.
bool SystemCopy(const UnicodeString& Existing, const UnicodeString& New, int IntoFd,
                TSystemCopyProgress Progress, void* Data, const std::atomic<bool>* Cancel,
                uint32_t Flags, int* StreamsError, std::string* FailedStream) {
  if (StreamsError) *StreamsError = 0;
  const TUniqueFd Src = OpenNoFollow(Existing, O_RDONLY | O_NONBLOCK);
  if (!Src.Valid()) return FailWith(WinErrorFromErrno(errno));
  struct stat SrcSt {};
  if (::fstat(Src.Get(), &SrcSt) != 0) return FailWith(WinErrorFromErrno(errno));
  if (IntoFd >= 0 ? !S_ISREG(SrcSt.st_mode) : S_ISDIR(SrcSt.st_mode))
    return FailWith(ERROR_ACCESS_DENIED);
  if (IntoFd < 0 && (Flags & CopyFailIfExists)) {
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
  if (IntoFd >= 0) {
    if (::ftruncate(IntoFd, 0) != 0) return FailWith(WinErrorFromErrno(errno));
    const int E = CopyFileContent(Src.Get(), IntoFd, Size, [&](int64_t Done) {
      return !Call(Done, CopyReasonChunkFinished) && !Cancelled();
    });
    if (E == ECANCELED) return FailWith(ERROR_CANCELLED);
    if (E != 0) return FailWith(WinErrorFromErrno(E));
    return TakeSourceProps(Src.Get(), SrcSt, IntoFd, StreamsError, FailedStream);
  }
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
  const TUniqueFd Dst = OpenNoFollow(New, O_RDONLY);
  if (!Dst.Valid()) return FailWith(WinErrorFromErrno(errno));
  return TakeSourceProps(Src.Get(), SrcSt, Dst.Get(), StreamsError, FailedStream);
}

} // namespace

bool CopyFileExIntoFile(const UnicodeString& Existing, int DstFd, TSystemCopyProgress Progress,
                        void* Data, const std::atomic<bool>* Cancel, int* StreamsError,
                        std::string* FailedStream) {
  return SystemCopy(Existing, UnicodeString(), DstFd, Progress, Data, Cancel, 0, StreamsError,
                    FailedStream);
}

bool CopyFileExNoRedir(const UnicodeString& Existing, const UnicodeString& New,
                       TSystemCopyProgress Progress, void* Data, const std::atomic<bool>* Cancel,
                       uint32_t Flags, int* StreamsError, std::string* FailedStream) {
  return SystemCopy(Existing, New, -1, Progress, Data, Cancel, Flags, StreamsError, FailedStream);
}
