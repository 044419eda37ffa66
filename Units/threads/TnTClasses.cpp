#include "TnTClasses.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "QVGlobal.h"
#include "SysUtilsW.h"
#include "UniqueFd.h"

namespace {

// The name as the error messages show it: made absolute.
UnicodeString ExpandedName(const UnicodeString& Name) {
  if (!Name.empty() && Name[0] == u'/') return Name;
  UnicodeString cwd = GetCurrentFolder();
  if (cwd.empty()) return Name;
  if (cwd.back() != u'/') cwd += u'/';
  return cwd + Name;
}

[[noreturn]] void RaiseOpen(const UnicodeString& Name, int Errno) {
  throw EFOpenError(u"Cannot open file \"" + ExpandedName(Name) + u"\". " + SysErrorMessage(Errno));
}

[[noreturn]] void RaiseCreate(const UnicodeString& Name, int Errno) {
  throw EFCreateError(u"Cannot create file \"" + ExpandedName(Name) + u"\". " +
                      SysErrorMessage(Errno));
}

// Descriptors 0 to 2 are left to the standard streams.
int AboveStdio(int Fd) {
  if (Fd < 0 || Fd > 2) return Fd;
  const TUniqueFd Low(Fd); // closed on return; the dup's errno stays
  return fcntl(Fd, F_DUPFD_CLOEXEC, 3);
}

} // namespace

TTnTFileStream::TTnTFileStream(const UnicodeString& AFileName, uint16_t Mode)
    : TTnTFileStream(LongPathName(AFileName), Mode, 0) {}

TTnTFileStream::TTnTFileStream(const UnicodeString& AFileName, uint16_t Mode, uint32_t /*Rights*/)
    : THandleStream(-1) {
  // The long-path form is the path itself on Linux.
  const UnicodeString name = LongPathName(AFileName);
  const std::string p = Native(name);
  TUniqueFd fd;
  if (Mode >= fmCreate) {
    // The low byte is the sharing (0xFF: exclusive); Linux has no share locks.
    fd.Reset(AboveStdio(open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)));
    if (!fd.Valid()) RaiseCreate(name, errno);
    struct stat st {};
    if (fstat(fd.Get(), &st) == 0 && S_ISDIR(st.st_mode)) RaiseCreate(name, EISDIR);
  } else {
    const unsigned access = Mode & 3, share = (Mode >> 4) & 0xF;
    // Invalid modes fail without touching the file system.
    if (access == 3 || share > 4) RaiseOpen(name, EINVAL);
    const int flags = access == 0 ? O_RDONLY : (access == 1 ? O_WRONLY : O_RDWR);
    fd.Reset(AboveStdio(open(p.c_str(), flags | O_CLOEXEC)));
    if (!fd.Valid()) RaiseOpen(name, errno);
    struct stat st {};
    if (fstat(fd.Get(), &st) == 0 && S_ISDIR(st.st_mode)) RaiseOpen(name, EISDIR);
    posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  FHandle = fd.Release();
  FFileName = name;
}

TTnTFileStream::~TTnTFileStream() {
  if (FHandle != -1) close(FHandle);
}

UnicodeString StreamToString(TStream* Stream) {
  Stream->SetPosition(0);
  std::string bytes;
  char buf[65536];
  for (;;) {
    int32_t n = Stream->Read(buf, sizeof(buf));
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  Stream->SetPosition(0);
  // The system code page is UTF-8 here; other bytes are taken as Latin-1.
  if (bytes.empty()) return UnicodeString();
  UnicodeString s = UTF8Decode(bytes);
  return s.empty() ? AnsiBytesToWide(bytes) : s;
}
