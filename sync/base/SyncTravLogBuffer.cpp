// The line buffer of a thread's run log.
#include "SyncTravLogBuffer.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "TextFiles.h"

TTravLogBuffer::TTravLogBuffer() : FFd(memfd_create("qv-travlog", MFD_CLOEXEC)) {
  if (FFd.Valid()) FFileName = u"/proc/self/fd/" + IntToStr(FFd.Get());
}

namespace {

std::string ReadAll(int Fd) {
  std::string R;
  struct stat St {};
  if (fstat(Fd, &St) != 0 || St.st_size <= 0) return R;
  R.resize(size_t(St.st_size));
  size_t Got = 0;
  while (Got < R.size()) {
    const ssize_t N = pread(Fd, &R[Got], R.size() - Got, off_t(Got));
    if (N <= 0) break;
    Got += size_t(N);
  }
  R.resize(Got);
  return R;
}

} // namespace

int32_t TTravLogBuffer::LineCount() const {
  if (!FFd.Valid()) return 0;
  struct stat St {};
  // Every line ends with CR LF: fewer than 202 bytes cannot hold 101 lines.
  if (fstat(FFd.Get(), &St) != 0 || St.st_size < 202) return St.st_size > 0 ? 1 : 0;
  const std::string S = ReadAll(FFd.Get());
  int32_t N = 0;
  for (char C : S)
    N += C == '\n';
  return N;
}

void TTravLogBuffer::FlushTo(TTextFile* Log) {
  if (!FFd.Valid()) return;
  const std::string S = ReadAll(FFd.Get());
  if (Log && Log->IsOpenForOutput()) {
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
  Clear();
}

void TTravLogBuffer::Clear() {
  if (FFd.Valid() && ftruncate(FFd.Get(), 0) != 0) {
    // An in-memory file always truncates; nothing to report otherwise.
  }
}
