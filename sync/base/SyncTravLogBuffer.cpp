// The line buffer of a thread's run log.
#include "SyncTravLogBuffer.h"

#include <algorithm>

#include "QVFileSecurity.h"
#include "QVGlobal.h"
#include "UserIO.h"

bool TTravLogBuffer::Attach(TTextFile& Log) {
  // Each line end hands the line over: nothing waits in the file's buffer
  // when another thread collects the lines.
  Log.AssignDevice(this, 1024);
  const bool Ok = Log.Append();
  Log.IOResult();
  return Ok;
}

void TTravLogBuffer::DeviceFlush(const char* P, size_t N) {
  std::lock_guard<std::mutex> G(FLock);
  FData.append(P, N);
  FLines += int32_t(std::count(P, P + N, '\n'));
}

int32_t TTravLogBuffer::LineCount() const {
  std::lock_guard<std::mutex> G(FLock);
  // A line not ended yet counts as one.
  return FLines + (!FData.empty() && FData.back() != '\n');
}

void TTravLogBuffer::FlushTo(TTextFile* Log) {
  std::string S;
  {
    std::lock_guard<std::mutex> G(FLock);
    S.swap(FData);
    FLines = 0;
  }
  if (S.empty() || !Log || !Log->IsOpenForOutput()) return;
  size_t Pos = 0;
  while (Pos < S.size()) {
    size_t End = S.find('\n', Pos);
    if (End == std::string::npos) End = S.size();
    size_t Len = End - Pos;
    if (Len > 0 && S[Pos + Len - 1] == '\r') --Len;
    Log->Writeln(AnsiString(S, Pos, Len));
    Pos = End + 1;
  }
}

void TTravLogBuffer::Clear() {
  std::lock_guard<std::mutex> G(FLock);
  FData.clear();
  FLines = 0;
}

void EndRunThreadLogs(bool RunLogToo) {
  if (RunLogToo) {
    ThreadRunLog().CloseFile();
    ThreadRunLog().IOResult();
    ThreadRunLogOpen() = false;
    ThreadRunLog().AssignDevice(nullptr, 0);
    ThreadRunLog().AssignFile(UnicodeString());
  }
  if (ThreadProtocolLogOpen()) ThreadProtocolLog().CloseFile();
  ThreadProtocolLogOpen() = false;
  ThreadProtocolLogName().clear();
  ThreadSIDMappingList = nullptr;
  CurrentThreadAbortFlag = nullptr;
}
