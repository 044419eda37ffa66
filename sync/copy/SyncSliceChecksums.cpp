/*
 * Chooses the slice size for a file, converts it to and from its stored exponent and hashes a file
 * slice by slice. The functions share no state; two digest arrays are comparable only when both
 * were made with the same slice size.
 */
#include "SyncSliceChecksums.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <vector>

#include "Beneath.h"
#include "QVMD5Utils.h"
#include "QVNiftyClasses.h"
#include "SysUtilsW.h"
#include "WinErrors.h"

// 128 MiB holds 8388608 digests, so 2048 serves files up to 16 GiB; one byte more gives 4096.
int64_t SliceSizeFor(int64_t Size) {
  int64_t S = 2048;
  while (16 * ((Size + S - 1) / S) > MaxSliceDigestBytes)
    S *= 2;
  return S;
}

// The division drops the remainder: 2 GiB is 72 whole steps above 1 GiB, so 2844 seconds.
int32_t RemoteMD5WaitLimit(int64_t Size) {
  constexpr int64_t GiB = 0x40000000;
  return Size < GiB ? 2700 : int32_t(2700 + 2 * ((Size - GiB) / 14838515));
}

UnicodeString RemoteChecksumLine(const UnicodeString& Path) {
  UnicodeString L;
  for (char16_t C : Path) {
    if (C == u'/') C = u'\\';
    if (C == u'\\' && (L.empty() || L.back() == u'\\')) continue;
    L += C;
  }
  while (!L.empty() && L.back() == u'\\')
    L.pop_back();
  return L;
}

int32_t SliceSizeExponent(int64_t SliceSize) {
  // Tested first because 200000 would round to 18, which reads back as 262144.
  if (SliceSize == LegacySliceSize) return 0;
  return int32_t(std::lround(std::log2(double(SliceSize))));
}

int64_t SliceSizeFromExponent(int32_t E) {
  if ((E & 0xff) == 0) return LegacySliceSize;
  // An exponent no file could need is refused by the caller's size check.
  if (E < 0 || E > 62) return 0;
  return int64_t(1) << E;
}

bool SliceDigestsOfFile(const UnicodeString& Path, int64_t SliceSize, TDBByteArray& Digests,
                        int64_t& ErrorCode, const bool* Abort) {
  ErrorCode = 0;
  const int Fd = BeneathOpen(Native(Path), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) {
    ErrorCode = WinErrorFromErrno(errno);
    return false;
  }
  const int64_t Size = ::lseek(Fd, 0, SEEK_END);
  bool Ok = Size >= 0;
  if (Ok) {
    const int64_t Count = CalcMD5SliceCount(Size, SliceSize);
    Digests.SetLength(16 * Count);
    std::vector<uint8_t> Buf(static_cast<size_t>(SliceSize));
    for (int64_t i = 0; Ok && i < Count; ++i) {
      if (Abort && *Abort) {
        ErrorCode = 1223; // cancelled
        Ok = false;
        break;
      }
      // The last slice is short: 5000 bytes in slices of 2048 give 2048, 2048 and 904.
      const int64_t Want = std::min<int64_t>(SliceSize, Size - i * SliceSize);
      int64_t Got = 0;
      // pread may return less than asked, so it is repeated; 0 bytes here means the file shrank
      // after its size was taken, which ends as ERROR_HANDLE_EOF.
      while (Got < Want) {
        const ssize_t N = ::pread(Fd, Buf.data() + Got, size_t(Want - Got), i * SliceSize + Got);
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) break;
        Got += N;
      }
      if (Got != Want) {
        ErrorCode = Got < 0 ? WinErrorFromErrno(errno) : ERROR_HANDLE_EOF;
        Ok = false;
        break;
      }
      CalcMD5(Buf.data(), uint32_t(Want), Digests.AccessData(16 * i, 16));
    }
  } else {
    ErrorCode = WinErrorFromErrno(errno);
  }
  ::close(Fd);
  return Ok;
}
