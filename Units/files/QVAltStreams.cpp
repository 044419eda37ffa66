/*
 * Treats a file's extended attributes as its named streams: each "user." attribute outside the
 * "user.quorvanta." range counts as one. StreamKeys picks them out, and the listing, copying and
 * replacing functions build on it; the versions taking paths open the files through OpenFile, the
 * others work on descriptors the caller keeps open. Two further functions turn the AFP attributes
 * into an AppleDouble file and back.
 */
#include "QVAltStreams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <linux/limits.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Beneath.h"
#include "QVGlobal.h"
#include "UniqueFd.h"

namespace {

const std::string UserPrefix = "user.";
const std::string OwnPrefix = "user.quorvanta.";
const char* const AfpInfo = "user.AFP_AfpInfo";
const char* const AfpResource = "user.AFP_Resource";
constexpr size_t AfpInfoSize = 60;
constexpr size_t FinderInfoSize = 32;
constexpr uint32_t AppleDoubleMagic = 0x00051607, AppleDoubleVersion = 0x00020000;
constexpr int32_t MaxEntries = 20;

bool IsStream(const std::string& Key) {
  return Key.rfind(UserPrefix, 0) == 0 && Key.rfind(OwnPrefix, 0) != 0 &&
         Key.size() > UserPrefix.size();
}

std::vector<std::string> StreamKeys(int Fd) {
  std::vector<std::string> Keys;
  // The first call asks only for the length; the second fills the buffer with names that each end
  // in a zero byte, which is why P moves on by the size plus one.
  const ssize_t Len = ::flistxattr(Fd, nullptr, 0);
  if (Len <= 0) return Keys;
  std::string Names(size_t(Len), '\0');
  const ssize_t Got = ::flistxattr(Fd, Names.data(), Names.size());
  for (size_t P = 0; Got > 0 && P < size_t(Got);) {
    std::string Key(Names.c_str() + P);
    P += Key.size() + 1;
    if (IsStream(Key)) Keys.push_back(std::move(Key));
  }
  return Keys;
}

// The whole value of one attribute; false when it cannot be read.
bool ReadValue(int Fd, const char* Key, std::string& Value) {
  // The value may change between the size query and the read. A grown one gives ERANGE and is
  // asked for again, four tries in all; a shrunk one is cut to the bytes read.
  for (int Try = 0; Try < 4; ++Try) {
    const ssize_t Len = ::fgetxattr(Fd, Key, nullptr, 0);
    if (Len < 0) return false;
    Value.assign(size_t(Len), '\0');
    const ssize_t Got = ::fgetxattr(Fd, Key, Value.data(), Value.size());
    if (Got >= 0) {
      Value.resize(size_t(Got));
      return true;
    }
    if (errno != ERANGE) return false; // ERANGE: it grew meanwhile
  }
  return false;
}

// Files are opened from their side's base without following links.
TUniqueFd OpenFile(const UnicodeString& Path, int Flags, mode_t Mode = 0) {
  return TUniqueFd(BeneathOpen(Native(Path), Flags | O_NOFOLLOW | O_CLOEXEC, Mode));
}

void PutBE32(std::string& S, uint32_t V) {
  for (int Shift = 24; Shift >= 0; Shift -= 8)
    S.push_back(char((V >> Shift) & 0xff));
}

uint32_t BE(const std::string& S, size_t At, int Bytes) {
  uint32_t V = 0;
  for (int i = 0; i < Bytes; ++i)
    V = (V << 8) | uint8_t(S[At + size_t(i)]);
  return V;
}

// Gives 16 bytes, so the Finder information that follows starts at offset 16 of the attribute.
std::string AfpHeader() {
  std::string H = {'A', 'F', 'P', '\0', '\0', '\0', '\x01', '\0'}; // version 0x00010000, LE
  H.append(8, '\0');
  return H;
}

} // namespace

int32_t ListAlternateDataStreams(const UnicodeString& Path, std::vector<TStreamInfo>& List) {
  List.clear();
  const TUniqueFd Fd = OpenFile(Path, O_RDONLY);
  if (!Fd.Valid()) return 0;
  for (const std::string& Key : StreamKeys(Fd.Get())) {
    const ssize_t Len = ::fgetxattr(Fd.Get(), Key.c_str(), nullptr, 0);
    if (Len < 0) continue;
    List.push_back({u":" + UTF8Decode(Key.substr(UserPrefix.size())) + u":$DATA", int64_t(Len)});
  }
  return int32_t(List.size());
}

bool HasAlternateDataStreams(const UnicodeString& Path) {
  const TUniqueFd Fd = OpenFile(Path, O_RDONLY);
  return Fd.Valid() && HasAlternateDataStreams(Fd.Get());
}

bool HasAlternateDataStreams(int Fd) {
  return !StreamKeys(Fd).empty();
}

// Stops at the first failure and returns its errno, with the full attribute name in FailedName;
// streams copied before it stay. Streams that only the destination has are left alone.
int CopyStreamsBetween(int SrcFd, int DstFd, std::string& FailedName) {
  for (const std::string& Key : StreamKeys(SrcFd)) {
    std::string Value;
    if (!ReadValue(SrcFd, Key.c_str(), Value)) {
      FailedName = Key;
      return errno ? errno : EIO;
    }
    if (::fsetxattr(DstFd, Key.c_str(), Value.data(), Value.size(), 0) != 0) {
      FailedName = Key;
      return errno;
    }
  }
  return 0;
}

int ReplaceStreamsBetween(int SrcFd, int DstFd, std::string& FailedName) {
  // Only names missing from the source are removed here; shared ones are overwritten by the copy
  // afterwards. With a and b in the source and b and c in the destination, c goes, then a and b
  // are written.
  const std::vector<std::string> Keep = StreamKeys(SrcFd);
  for (const std::string& Key : StreamKeys(DstFd)) {
    if (std::find(Keep.begin(), Keep.end(), Key) != Keep.end()) continue;
    // ENODATA means the attribute vanished after the listing, which is the wanted result anyway.
    if (::fremovexattr(DstFd, Key.c_str()) != 0 && errno != ENODATA) {
      FailedName = Key;
      return errno;
    }
  }
  return CopyStreamsBetween(SrcFd, DstFd, FailedName);
}

bool CopyAlternateDataStreams(const UnicodeString& Source, const UnicodeString& Target) {
  if (Source.find(u"://") != UnicodeString::npos || Target.find(u"://") != UnicodeString::npos)
    return false;
  const TUniqueFd S = OpenFile(Source, O_RDONLY);
  if (!S.Valid() || StreamKeys(S.Get()).empty()) return false;
  // Setting an attribute needs permission on the file, not a descriptor opened for writing, so
  // O_RDONLY is enough.
  const TUniqueFd T = OpenFile(Target, O_RDONLY);
  if (!T.Valid()) return false;
  bool Ok = true;
  for (const std::string& Key : StreamKeys(S.Get())) {
    std::string Value;
    const UnicodeString Name = u":" + UTF8Decode(Key.substr(UserPrefix.size())) + u":$DATA";
    const bool Done = ReadValue(S.Get(), Key.c_str(), Value) &&
                      ::fsetxattr(T.Get(), Key.c_str(), Value.data(), Value.size(), 0) == 0;
    // errno is taken before the log calls, which may change it. Unlike in CopyStreamsBetween, a
    // failed stream does not end the loop; it only makes the result false.
    const int Code = Done ? 0 : errno;
    Ok = Ok && Done;
    if (ThreadRunLogOpen())
      ThreadLogLine(Done
                        ? u"Copied alternate data stream " + Name
                        : u"Error " + IntToStr(int64_t(Code)) + u" copying alternate data stream " +
                              Name + u": " + UTF8Decode(strerror(Code)));
  }
  return Ok;
}

bool MakeAppleDoubleFile(const UnicodeString& SourceFile, const UnicodeString& AppleDoubleFile) {
  // Also used before anything has been written, so an older file of that name does not outlive a
  // source without usable Finder information.
  auto Fail = [&] {
    BeneathUnlink(Native(AppleDoubleFile));
    return false;
  };
  const TUniqueFd S = OpenFile(SourceFile, O_RDONLY);
  std::string Info;
  if (!S.Valid() || !ReadValue(S.Get(), AfpInfo, Info)) return Fail();
  // At least 48 bytes are needed, 16 of header and 32 of Finder information; only the first eight
  // header bytes are compared.
  if (Info.size() < 16 + FinderInfoSize || Info.compare(0, 8, AfpHeader(), 0, 8) != 0)
    return Fail();
  std::string Resource;
  const bool HasResource = ReadValue(S.Get(), AfpResource, Resource);

  std::string Out;
  PutBE32(Out, AppleDoubleMagic);
  PutBE32(Out, AppleDoubleVersion);
  Out.append(16, '\0');
  Out.push_back('\0');
  Out.push_back(HasResource ? '\2' : '\1');
  PutBE32(Out, 9);
  // Offsets count from the file start: the fixed part takes 26 bytes and each descriptor 12, so
  // the data begins at 38 with one entry and at 50 with two. The resource fork follows the 32
  // bytes at 50, hence 82.
  PutBE32(Out, HasResource ? 50 : 38);
  PutBE32(Out, uint32_t(FinderInfoSize));
  if (HasResource) {
    PutBE32(Out, 2);
    PutBE32(Out, 82);
    PutBE32(Out, uint32_t(Resource.size()));
  }
  Out.append(Info, 16, FinderInfoSize);
  Out += Resource;

  const TUniqueFd D = OpenFile(AppleDoubleFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!D.Valid()) return false;
  size_t Done = 0;
  while (Done < Out.size()) {
    const ssize_t N = ::write(D.Get(), Out.data() + Done, Out.size() - Done);
    if (N <= 0) return Fail();
    Done += size_t(N);
  }
  return true;
}

void RestoreStreamsFromAppleDouble(const UnicodeString& AppleDoubleFile,
                                   const UnicodeString& TargetFile) {
  const TUniqueFd T = OpenFile(TargetFile, O_RDONLY);
  if (!T.Valid()) return;
  struct stat Before {};
  const bool HaveTimes = ::fstat(T.Get(), &Before) == 0;
  const TUniqueFd A = OpenFile(AppleDoubleFile, O_RDONLY);
  // An empty AfpInfo is stored first: a target that refuses the attribute ends the restore here,
  // and an AppleDouble file without a usable entry leaves it empty.
  if (A.Valid() && ::fsetxattr(T.Get(), AfpInfo, "", 0, 0) == 0) {
    std::string Head(38, '\0');
    const ssize_t Got = ::pread(A.Get(), Head.data(), Head.size(), 0);
    const int32_t Entries = Got >= 26 ? int32_t(BE(Head, 24, 2)) : 0;
    if (Got >= 26 && BE(Head, 0, 4) == AppleDoubleMagic && Entries <= MaxEntries) {
      for (int32_t i = 0; i < Entries; ++i) {
        std::string Desc(12, '\0');
        if (::pread(A.Get(), Desc.data(), 12, off_t(26 + 12 * i)) != 12) break;
        const uint32_t Id = BE(Desc, 0, 4), Offset = BE(Desc, 4, 4), Length = BE(Desc, 8, 4);
        if (Id == 9) {
          std::string Finder(FinderInfoSize, '\0');
          std::string Value = AfpHeader();
          if (::pread(A.Get(), Finder.data(), Finder.size(), off_t(Offset)) ==
              ssize_t(Finder.size())) {
            Value += Finder;
            // Header and Finder information make 48 bytes; 12 zero bytes fill the value up to 60.
            Value.append(AfpInfoSize - Value.size(), '\0');
          }
          (void)::fsetxattr(T.Get(), AfpInfo, Value.data(), Value.size(), 0);
        } else if (Id == 2) {
          // An attribute holds no more than XATTR_SIZE_MAX bytes: a longer
          // length announced by the file is not believed.
          std::string Fork(std::min<size_t>(Length, XATTR_SIZE_MAX), '\0');
          const ssize_t N = ::pread(A.Get(), Fork.data(), Fork.size(), off_t(Offset));
          Fork.resize(N > 0 ? size_t(N) : 0);
          (void)::fsetxattr(T.Get(), AfpResource, Fork.data(), Fork.size(), 0);
        }
      }
    }
  }
  // Puts back the access and modification times read before the first attribute was set; skipped
  // when they could not be read.
  if (HaveTimes) {
    const struct timespec Times[2] = {Before.st_atim, Before.st_mtim};
    (void)::futimens(T.Get(), Times);
  }
}
