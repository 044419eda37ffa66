// Handing a file's data to the disk while it is still being written: a file
// that is flushed before it counts as done finds little left to do then, and
// a large one does not fill the page cache.
#pragma once

#include <cstdint>

#include "Classes.h"

// The stretch a write-out is started for, and the distance behind the writes
// at which it is awaited and dropped from the cache.
constexpr int64_t WriteBehindWindow = 8 << 20;

// Starts the write-out of [From, To) once it is a window long, after waiting
// for the window before it; From then moves to To. From is where the data
// not yet handed to the disk begin; an Fd of 0 or below is no file.
void WriteBehind(int Fd, int64_t& From, int64_t To);

// A file written from front to back (a download) through its descriptor,
// handed to the disk a window behind the writes. A seek elsewhere starts the
// count again where the next write lands.
class TWriteBehindStream : public THandleStream {
public:
  explicit TWriteBehindStream(int AHandle) : THandleStream(AHandle) {}
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;
  // Whether any of the data went to the disk this way: the file is then
  // large enough that flushing it on its own costs little more.
  bool WroteBehind() const { return FWroteBehind; }
  // The errno of the first write the file refused (a full disk), 0 while
  // none was: the failure is the file's, whoever reports it.
  int WriteError() const { return FWriteError; }

private:
  int64_t FAt = -1;   // the descriptor's offset, -1 until known
  int64_t FFrom = -1; // where the data not yet handed to the disk begin
  bool FWroteBehind = false;
  int FWriteError = 0;
};
