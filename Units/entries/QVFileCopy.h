// Low-level local copying and comparing of file contents (with checksums on
// the way and a progress callback that can cancel), the per-run
// transfer-rate meter, and double Snappy compression of memory blocks.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "Classes.h"
#include "QVMD5Utils.h"
#include "SyncObjs.h"
#include "SysUtils.h"
#include "UserIO.h"

class TDBByteArray;

// ---------------------------------------------------------------------------
// CopyFileData

// Results besides 0 (success) and Windows error codes.
constexpr int64_t CopyReadFault = 30;
constexpr int64_t CopyWriteFault = 29;
constexpr int64_t CopyCanceled = 32766;
constexpr int64_t CopyContentsDiffer = 32767;

// Copy buffers: at most 1 MB, 102400 bytes while hashing the whole file.
constexpr int64_t CopyBufferSize = 1048576;
constexpr int64_t CopyHashBufferSize = 102400;

// Called after each chunk is read: the source, the bytes handled before the
// chunk, the total size and the caller's data. False cancels.
using TCopyProgressFunc = std::function<bool(const UnicodeString& Source, int64_t BytesDone,
                                             int64_t TotalSize, void* ProgressData)>;

// The calling thread's diagnostic output of the copy routines (off unless the
// thread sets it): trace lines on the console.
extern thread_local bool FileCopyDiagnostics;

// Copies Source (or SourceStream from its start) to Dest, appends it to Dest
// (Append), or compares the two (CompareOnly). Dest empty: a checksum-only
// pass over the source. Checksums when SliceDigests or FileMD5 is given:
// with WholeFileMD5 one MD5 into FileMD5, else one per SliceSize bytes into
// SliceDigests. Result 0, a Windows error code, CopyReadFault,
// CopyWriteFault, CopyCanceled or CopyContentsDiffer. Raises Exception
// "FileCopy: Source=Dest=" + Source when both names are the same text.
//
// A copy never damages an existing destination: the data go to an interim
// file in the destination's folder, which replaces the destination only
// once every byte is written; on a failure or a cancel the interim file is
// removed and the destination stays as it was (an appended destination is
// cut back to its former length). The interim file is flushed to disk before
// it takes the destination's name and the folder after; it keeps the old
// destination's owner and group (where permitted), permissions, user extended
// attributes and ACL. A hard-linked destination gets a file of its own: its
// other names keep the old content whole. Time stamps are not copied; callers
// set them, or pass DestTimes (access and modification time, as for
// futimens): the new content then has them before it takes the name.
//
// A FIFO, socket or device as source or destination is never opened: the
// result is ERROR_INVALID_FUNCTION, with a warning naming the file unless
// Unattended.
int64_t CopyFileData(const UnicodeString& Source, const UnicodeString& Dest, bool Append = false,
                     bool Unused4 = false, bool Unattended = true, bool ProcessMessages = false,
                     bool Exclusive = false, bool Unused8 = false,
                     const std::function<void()>& Unused9 = nullptr, bool CompareOnly = false,
                     TAbortFlagRef Unused11 = nullptr, int64_t SliceSize = 0,
                     TDBByteArray* SliceDigests = nullptr, int64_t* SourceSize = nullptr,
                     const TCopyProgressFunc& OnProgress = nullptr, void* ProgressData = nullptr,
                     bool WholeFileMD5 = false, TMD5* FileMD5 = nullptr, int32_t OpenRetries = 0,
                     TStream* SourceStream = nullptr, const struct timespec* DestTimes = nullptr);

// The shape of the names of interim files of a copy in progress: "." + the
// destination's name + ".qvcopy", or that followed by "-" and eight
// lower-case letters or digits. A user's file may have such a name too: only
// a file that also carries the marker below is an interim file.
bool IsInterimCopyName(const char* Name, size_t Len);
// Whether Name is such an interim name of a file whose final name (in the
// same folder) is Final, with Final cut as the interim names cut it.
bool IsInterimCopyNameOf(const std::string& Name, const std::string& Final);
// The marker of this program's interim files: an extended attribute that
// holds the file's interim name, set when the file is made. A file is an
// interim file while its name is the one it holds; under its final name (or
// any other) it is the user's, and the copy takes the marker off once the
// file has that name. So a killed copy's leftover can be told from a user's
// file of that name. False where the file system keeps no extended
// attributes.
bool MarkInterimFile(int Fd, const std::string& Name);
void UnmarkInterimFile(int Fd);
void UnmarkInterimFile(const UnicodeString& Path);
// Whether Name in the folder DirFd is an interim file of this program: a
// regular file of an interim name that carries the marker. Listings skip
// those; they never count as data.
bool IsOwnInterimFile(int DirFd, const char* Name);
// Removes the interim file Name of the folder DirFd when it is this
// program's and no running copy holds it (the leftover of a killed copy);
// true when it was removed. A user's file of that name stays.
bool RemoveStaleInterimFile(int DirFd, const char* Name);

// CopyFileData in compare mode with 8 open retries and no checksums; 0 means
// identical.
int64_t CompareFileData(const UnicodeString& Source, const UnicodeString& Dest, bool Unattended,
                        bool ProcessMessages, bool Exclusive, bool Unused6 = false,
                        const std::function<void()>& Unused7 = nullptr,
                        TAbortFlagRef Unused8 = nullptr,
                        const TCopyProgressFunc& OnProgress = nullptr, void* ProgressData = nullptr,
                        TStream* SourceStream = nullptr);

// ---------------------------------------------------------------------------
// Transfer-rate meter

// Bytes copied per second of a run, by size category of the files; every
// operation holds the meter's lock. Ticks are milliseconds of
// TickCount64Offset (the callers pass them, so tests give their own).
class TTransferRateMeter : public TObject {
public:
  TTransferRateMeter();
  ~TTransferRateMeter() override;
  TTransferRateMeter(const TTransferRateMeter&) = delete;
  TTransferRateMeter& operator=(const TTransferRateMeter&) = delete;

  // Empties the history.
  void FreeAll();
  void EnterCrit();
  void LeaveCrit();
  // 0: < 1024, 1: < 20 KB, 2: < 1 MB, 3: < 20 MB, 4: < 200 MB, 5: < 2 GB,
  // 6: < 50 GB, 7: larger.
  int32_t GetFileSizeCategoryNumber(int64_t ATotalFileSize);
  // ABytesCopied bytes of a file of ATotalFileSize bytes were copied between
  // the two ticks. A failure inside disables the meter for good.
  void RegisterBytesCopied(int64_t ABytesCopied, int64_t AStartTick, int64_t AEndTick,
                           int64_t ATotalFileSize);
  // MB per second (1 MB = 1048576 bytes) over the last ASeconds recorded
  // seconds, smoothed over the last eight calls; 0 when disabled.
  double GetAverageTransferRate(int32_t ASeconds);
  // Highest second index that holds data.
  int32_t NumSeconds();

  // State, for tests and diagnostics (read under the lock).
  bool Disabled();
  int64_t BaseTick();
  // Bytes of second Second in all categories (0 outside the history).
  uint64_t BytesInSecond(int32_t Second);
  uint32_t BytesInSecondCategory(int32_t Second, int32_t Category);

private:
  void RegisterLocked(int64_t ABytesCopied, int64_t AStartTick, int64_t AEndTick,
                      int64_t ATotalFileSize);

  std::vector<std::vector<uint32_t>> FBytesCopied;
  int64_t FBaseTick = 0;
  int64_t FLastTick = 0;
  int32_t FLastSecond = 0;
  TCriticalSection FCrit;
  double FAverages[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int32_t FAvgNum = 0;
  bool FDisabled = false;
};

// ---------------------------------------------------------------------------
// Snappy (raw Snappy format, no header of its own)

// Compresses Length bytes at Source into a new block (free it with
// std::free) returned in Dest, its length in DestLength. With Once false the
// result is compressed a second time and only that block is returned.
// Raises Exception when the codec fails.
void SnappyCompress(const void* Source, uint32_t Length, void*& Dest, uint32_t& DestLength,
                    bool Once);
// Decompresses into the caller's block Dest of DestLength bytes; with Once
// false the input is compressed data of compressed data. With CheckSize the
// announced uncompressed length must equal DestLength ("SnappyDecompress:
// invalid decompressed size"). Damaged input, or data longer than Dest,
// raises Exception "SnappyDecompress: invalid compressed data".
void SnappyDecompress(const void* Source, uint32_t Length, void* Dest, uint32_t DestLength,
                      bool CheckSize, bool Once);
// The bytes of Stream from its position to its end, compressed twice, written
// to Target at its position. Stream's position is kept.
void WriteCompressedTo(TMemoryStream* Stream, TStream* Target);
// The bytes of Stream from its position to its end, read as twice-compressed
// data, decompressed into Target at its position (Target's size becomes
// that position plus the data's length; its position is kept).
void ReadDecompressedFrom(TMemoryStream* Stream, TMemoryStream* Target);
