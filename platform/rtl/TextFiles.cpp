/*
 * Buffers text output to a file or to an attached device, and reads files back line by line. A
 * name or device is assigned first, then one of the opening methods goes through Open, which
 * closes what was open before. Output collects in a buffer until it is full, flushed or closed;
 * for input the same buffer and its position hold bytes not yet consumed. Failures are recorded as
 * an error code that stays until IOResult fetches it.
 */
#include "TextFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "UniqueFd.h"

namespace {
constexpr size_t kOutBuffer = 8192;
constexpr size_t kInBuffer = 65536;
} // namespace

TTextFile::~TTextFile() {
  CloseFile();
  // A device assigned but never opened may outlive the file: it must not
  // reach back into it.
  if (FDevice) FDevice->DeviceClosed();
}

void TTextFile::AssignFile(const UnicodeString& AFileName) {
  CloseFile();
  FFileName = AFileName;
}

void TTextFile::AssignDevice(TTextFileDevice* Device, size_t BufferSize) {
  CloseFile();
  FDevice = Device;
  // The size must not be 0: PutBytes would then take no bytes per round and never finish.
  FDeviceBufferSize = BufferSize > 0 ? BufferSize : kOutBuffer;
}

bool TTextFile::Open(int Flags, bool Output) {
  CloseFile();
  if (FDevice) {
    // A device only takes output; 5 is the code of a denied access.
    if (!Output) {
      SetError(5);
      return false;
    }
    FDeviceOpen = true;
    FOutput = true;
    FBuf.clear();
    FBufPos = 0;
    return true;
  }
  const std::string name = Native(FFileName);
  TUniqueFd fd;
  // An open interrupted by a signal is repeated.
  do
    // Text files are the program's own logs: a new one is the owner's alone.
    fd.Reset(::open(name.c_str(), Flags | O_CLOEXEC | O_NOCTTY, 0600));
  while (!fd.Valid() && errno == EINTR);
  if (!fd.Valid()) {
    SetError(errno);
    return false;
  }
  struct stat st;
  // Linux lets a directory be opened for reading, so it is refused here; fd closes the descriptor
  // on return.
  if (fstat(fd.Get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    SetError(EISDIR);
    return false;
  }
  // The object takes over the descriptor only after the checks, so a failed Open leaves it closed.
  FFd = fd.Release();
  FOutput = Output;
  FBuf.clear();
  FBufPos = 0;
  return true;
}

bool TTextFile::Rewrite() {
  return Open(O_WRONLY | O_CREAT | O_TRUNC, true);
}

bool TTextFile::Append() {
  return Open(O_WRONLY | O_CREAT | O_APPEND, true);
}

bool TTextFile::CreateNew() {
  return Open(O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, true);
}

// Appends only to a regular file of the effective user with a single name. O_NOFOLLOW refuses a
// symbolic link as the last path part, and O_NONBLOCK keeps a pipe without a reader from blocking
// the open. The checks use the descriptor, so they apply to the very file that will be written.
bool TTextFile::AppendOwn() {
  if (FDevice) return Append();
  if (!Open(O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK, true)) return false;
  struct stat st;
  int Refusal = 0;
  if (fstat(FFd, &st) != 0)
    Refusal = errno;
  else if (!S_ISREG(st.st_mode))
    Refusal = EISDIR;
  else if (st.st_uid != geteuid())
    Refusal = EPERM;
  else if (st.st_nlink != 1)
    Refusal = EMLINK;
  if (Refusal == 0) return true;
  ::close(FFd);
  FFd = -1;
  FOutput = false;
  SetError(Refusal);
  return false;
}

bool TTextFile::Reset() {
  if (!Open(O_RDONLY, false)) return false;
  // Look at the first three bytes for a UTF-8 byte-order mark.
  char head[3];
  size_t got = 0;
  // A read may deliver fewer bytes than asked, so it repeats until three bytes, the end or an
  // error.
  while (got < 3) {
    ssize_t n = ::read(FFd, head + got, 3 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) SetError(errno);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // The bytes read stay as the first buffered data, so no seek is needed. A file holding "hi"
  // keeps both bytes at position 0, while a mark is skipped by starting at 3.
  FBuf.assign(head, got);
  if (FBuf == "\xEF\xBB\xBF") FBufPos = 3;
  return true;
}

void TTextFile::PutBytes(const char* P, size_t N) {
  if (!IsOpenForOutput()) {
    SetError(EBADF);
    return;
  }
  if (!FDeviceOpen) {
    FBuf.append(P, N);
    if (FBuf.size() >= kOutBuffer) WriteOut();
    return;
  }
  // A device gets each full buffer as it is.
  while (N > 0) {
    const size_t Take = std::min(N, FDeviceBufferSize - FBuf.size());
    FBuf.append(P, Take);
    P += Take;
    N -= Take;
    if (FBuf.size() >= FDeviceBufferSize) WriteOut();
  }
}

bool TTextFile::WriteOut() {
  if (FDeviceOpen) {
    if (!FBuf.empty()) FDevice->DeviceFlush(FBuf.data(), FBuf.size());
    FBuf.clear();
    return true;
  }
  // write may accept only part of the data, so done tracks the progress. A result of 0 counts as
  // EIO, otherwise the loop could spin.
  size_t done = 0;
  bool ok = true;
  while (done < FBuf.size()) {
    ssize_t n = ::write(FFd, FBuf.data() + done, FBuf.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      SetError(n < 0 ? errno : EIO);
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // What could not be written is dropped: a log must not grow in memory.
  FBuf.clear();
  return ok;
}

void TTextFile::Write(const UnicodeString& S) {
  std::string b = UTF8Encode(S);
  PutBytes(b.data(), b.size());
}

void TTextFile::Writeln(const UnicodeString& S) {
  std::string b = UTF8Encode(S);
  b += '\n';
  PutBytes(b.data(), b.size());
  // A device gets every finished line at once; a file waits for a full buffer, Flush or CloseFile.
  if (FDeviceOpen) WriteOut();
}

void TTextFile::Write(const AnsiString& S) {
  PutBytes(S.data(), S.size());
}

void TTextFile::Writeln(const AnsiString& S) {
  PutBytes(S.data(), S.size());
  PutBytes("\n", 1);
  if (FDeviceOpen) WriteOut();
}

void TTextFile::WriteBOM() {
  PutBytes("\xEF\xBB\xBF", 3);
}

// Hands the buffer to the system but does not force it to disk.
bool TTextFile::Flush() {
  if (!IsOpenForOutput()) {
    SetError(EBADF);
    return false;
  }
  return WriteOut();
}

// Overwrites the buffer, so callers must have consumed it all. End of file and a read error both
// leave it empty and return false.
bool TTextFile::FillBuffer() {
  FBuf.resize(kInBuffer);
  FBufPos = 0;
  ssize_t n;
  do
    n = ::read(FFd, FBuf.data(), FBuf.size());
  while (n < 0 && errno == EINTR);
  if (n < 0) SetError(errno);
  FBuf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return n > 0;
}

// Ends a line at LF, CR or CR LF. A last line without a break is still returned, and "a\n" yields
// one line, not two.
bool TTextFile::Readln(UnicodeString& Line) {
  Line.clear();
  if (!IsOpen() || FOutput) {
    SetError(EBADF);
    return false;
  }
  // Bytes are collected raw and decoded once the line is complete, so a character split across two
  // buffers stays whole.
  std::string raw;
  bool any = false;
  while (FBufPos < FBuf.size() || FillBuffer()) {
    any = true;
    size_t p = FBuf.find_first_of("\r\n", FBufPos);
    if (p == std::string::npos) {
      raw.append(FBuf, FBufPos, std::string::npos);
      FBufPos = FBuf.size();
      continue;
    }
    raw.append(FBuf, FBufPos, p - FBufPos);
    FBufPos = p + 1;
    // A CR at the very end of the buffer needs a refill to see whether LF follows; FillBuffer
    // resets FBufPos to 0, where that LF would be.
    if (FBuf[p] == '\r' && (FBufPos < FBuf.size() || FillBuffer()) && FBuf[FBufPos] == '\n')
      ++FBufPos;
    Line = UTF8DecodeLenient(raw);
    return true;
  }
  if (any) Line = UTF8DecodeLenient(raw);
  return any;
}

// May read from the file to find out, and so can block on a pipe or terminal. A file not open for
// input reports true, which ends a reading loop.
bool TTextFile::Eof() {
  if (!IsOpen() || FOutput) {
    SetError(EBADF);
    return true;
  }
  return FBufPos >= FBuf.size() && !FillBuffer();
}

void TTextFile::CloseFile() {
  if (FDeviceOpen) {
    WriteOut();
    // Cleared before the device is told, so a CloseFile called from DeviceClosed does not flush or
    // notify again.
    FDeviceOpen = false;
    FOutput = false;
    FDevice->DeviceClosed();
    return;
  }
  if (FFd < 0) return;
  // Buffered output must go out while the descriptor is still open.
  if (FOutput) WriteOut();
  if (::close(FFd) != 0) SetError(errno);
  FFd = -1;
  FOutput = false;
  FBuf.clear();
  FBufPos = 0;
}

int TTextFile::IOResult() {
  int e = FError;
  FError = 0;
  return e;
}
