// The line buffer of a thread's run log (scanning and copy threads).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "SysUtils.h"
#include "TextFiles.h"

// The line buffer a scanning or copy thread's run log is redirected into:
// the thread's log text writes into it as a device, so that every write to
// it (also those that bypass ThreadLogLine) lands here, in memory and
// without a system call. The owning thread writes, another thread copies
// and empties it.
class TTravLogBuffer : public TTextFileDevice {
public:
  TTravLogBuffer() = default;
  TTravLogBuffer(const TTravLogBuffer&) = delete;
  TTravLogBuffer& operator=(const TTravLogBuffer&) = delete;
  bool Valid() const { return true; }
  // Redirects Log (closed first) into the buffer and opens it for output.
  // The writing thread detaches it (AssignDevice(nullptr, 0) or its end)
  // before the buffer goes.
  bool Attach(TTextFile& Log);
  // Complete lines buffered.
  int32_t LineCount() const;
  // Writes the buffered lines to Log (when given and open) and empties the
  // buffer.
  void FlushTo(TTextFile* Log);
  void Clear();

private:
  void DeviceFlush(const char* P, size_t N) override;
  void DeviceClosed() override {}

  mutable std::mutex FLock;
  std::string FData;
  int32_t FLines = 0;
};

// What a scanning or copy thread of a run leaves when it ends: its run log
// (with RunLogToo) closed and detached from the buffer, whose lines stay for
// the attending thread; its protocol log closed; no SID list or abort flag
// of the run.
void EndRunThreadLogs(bool RunLogToo);
