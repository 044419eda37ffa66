// A file object over one open file descriptor (POSIX open/read/write/lseek
// standing in for the Windows handle calls), with the Windows error numbers
// of its failures in ErrorCode.
#pragma once

#include <cstdint>
#include <string>

#include "QVFile.h"
#include "SysUtilsW.h"

// Flags that callers add through ExtraOpeningFlags (Windows numbers).
// NO_BUFFERING becomes O_DIRECT (buffered when the file system refuses it),
// OPEN_REPARSE_POINT opens a symbolic link itself, SEQUENTIAL_SCAN becomes a
// read-ahead hint; POSIX_SEMANTICS is the default on Linux.
constexpr uint32_t FILE_FLAG_NO_BUFFERING = 0x20000000u;
constexpr uint32_t FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;
constexpr uint32_t FILE_FLAG_POSIX_SEMANTICS = 0x01000000u;
constexpr uint32_t FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000u;
// Unbuffered reads and writes move whole blocks of this size.
constexpr int32_t NoBufferingBlockSize = 8192;

// A file this thread opened for reading ahead of its copy (O_RDONLY,
// O_NOFOLLOW, O_NONBLOCK): the next open of exactly that path for reading
// takes the descriptor instead of opening the file again. One per thread;
// an offer closes the one before, DropOfferedFile the last. Whole: its
// whole length was advised to be read already.
void OfferOpenedFile(const std::string& Path, int Fd, bool Whole);
void DropOfferedFile();

class tWinHandleFile : public tQVFile {
public:
  tWinHandleFile() = default;
  ~tWinHandleFile() override;

  // The file descriptor; 0 when closed (never 0 while open).
  uintptr_t Handle = 0;
  // Added to the flags of every open of this object.
  uint32_t ExtraOpeningFlags = 0;

  int64_t GetSize() override;
  int64_t GetPosition() override;
  // Read access; folders open too.
  bool OpenForReading(bool Exclusive) override;
  // Replaces an existing file (the pending error is 0 afterwards). Raises
  // Exception "Attempt to create a file without a name" for an empty Name.
  bool CreateNew() override;
  // Read and write access to an existing file.
  bool OpenForWriting() override;
  bool Close() override;
  bool Delete() override;
  bool isOpen() override;
  bool Rename(const UnicodeString& NewName) override;
  // With FILE_FLAG_NO_BUFFERING the request is rounded up to a multiple of
  // NoBufferingBlockSize (Buffer must hold that many) and the result cut back
  // to Count.
  int32_t Read(void* Buffer, int32_t Count) override;
  // With FILE_FLAG_NO_BUFFERING the rounded count is written from Buffer and
  // returned; the caller truncates the file to its real length afterwards.
  int32_t Write(const void* Buffer, int32_t Count) override;
  bool Seek(int64_t Position) override;
  bool CanTruncate() override;
  // At the current position.
  bool Truncate() override;

  // Opens the entry itself (folders, and links without following them) for
  // reading or setting times and attributes.
  bool OpenForAttributes(bool ReadOnly);

protected:
  // Opens Name (closing what was open); on failure sets ErrorCode and
  // Handle stays 0.
  bool OpenHandle(int Flags, bool AttributesOnly, bool Sequential);
  // Descriptor of Handle, -1 when closed.
  int Fd() const;
  bool DirectIO() const { return (ExtraOpeningFlags & FILE_FLAG_NO_BUFFERING) != 0; }
};
