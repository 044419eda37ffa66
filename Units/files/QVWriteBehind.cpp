/*
 * Keeps disk write-out one window behind a sequential writer. Write tracks the descriptor's offset
 * in FAt and the start of unsubmitted data in FFrom, then lets WriteBehind advance FFrom; a seek
 * elsewhere or a resize makes the next Write choose a new start.
 */
#include "QVWriteBehind.h"

#include <errno.h>
#include <fcntl.h>

void WriteBehind(int Fd, int64_t& From, int64_t To) {
  if (Fd <= 0 || To - From < WriteBehindWindow) return;
  ::sync_file_range(Fd, From, To - From, SYNC_FILE_RANGE_WRITE);
  // With From at 16 MiB and To at 24 MiB, 16 to 24 is started, then 8 to 16 is awaited and
  // dropped. The wait comes first because dirty pages are not dropped.
  if (From >= WriteBehindWindow) {
    const int64_t Old = From - WriteBehindWindow;
    ::sync_file_range(Fd, Old, WriteBehindWindow,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                          SYNC_FILE_RANGE_WAIT_AFTER);
    ::posix_fadvise(Fd, Old, WriteBehindWindow, POSIX_FADV_DONTNEED);
  }
  From = To;
}

int32_t TWriteBehindStream::Write(const void* Buffer, int32_t Count) {
  if (FAt < 0) FAt = THandleStream::Seek(0, soCurrent);
  if (FFrom < 0 || FFrom > FAt) FFrom = FAt;
  // Cleared so that a short write that sets no errno is recorded as EIO and not as some older
  // error.
  errno = 0;
  const int32_t Put = THandleStream::Write(Buffer, Count);
  if (Put < Count && FWriteError == 0) FWriteError = errno ? errno : EIO;
  if (Put <= 0 || FAt < 0) {
    // The offset is unknown after a failure, so the next Write asks the descriptor again.
    FAt = -1;
    return Put;
  }
  FAt += Put;
  const int64_t Before = FFrom;
  WriteBehind(FHandle, FFrom, FAt);
  if (FFrom != Before) FWroteBehind = true;
  return Put;
}

int64_t TWriteBehindStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  const int64_t At = THandleStream::Seek(Offset, Origin);
  // Writes go on from there: what lies before was handed over or is left
  // to the flush at the end.
  if (At != FAt) FFrom = -1;
  FAt = At;
  return At;
}

void TWriteBehindStream::SetSize(int64_t NewSize) {
  FAt = -1;
  FFrom = -1;
  THandleStream::SetSize(NewSize);
}
