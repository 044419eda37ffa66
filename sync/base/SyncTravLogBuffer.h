// The line buffer of a thread's run log (scanning and copy threads).
#pragma once

#include <cstdint>

#include "SysUtils.h"
#include "UniqueFd.h"

class TTextFile;

// The line buffer a scanning or copy thread's run log is redirected into: an
// anonymous in-memory file, so that every write to the thread's log text
// (also those that bypass ThreadLogLine) lands in it. The owning thread
// writes, another thread copies and empties it only while the writer waits
// or has ended.
class TTravLogBuffer {
public:
  TTravLogBuffer();
  // The name under which the thread's log text opens the buffer.
  const UnicodeString& FileName() const { return FFileName; }
  bool Valid() const { return FFd.Valid(); }
  // Complete lines buffered.
  int32_t LineCount() const;
  // Writes the buffered lines to Log (when given and open) and empties the
  // buffer.
  void FlushTo(TTextFile* Log);
  void Clear();

private:
  TUniqueFd FFd;
  UnicodeString FFileName;
};
