#include "QVFileCopy.h"

#include "Beneath.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <snappy-c.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <string_view>

#include "Basics.h"
#include "BasicsPaths.h"
#include "QVApplication.h"
#include "QVExceptionReport.h"
#include "QVNiftyClasses.h"
#include "QVUtils.h"
#include "QVUtilsSystem.h"
#include "WorkFileMark.h"
#include "UniqueFd.h"
#include "WinErrors.h"
#include "WinFile64.h"

thread_local bool FileCopyDiagnostics = false;

namespace {

void Diag(const UnicodeString& S) {
  if (FileCopyDiagnostics) ConsoleMessage(S, false);
}

// The object's code, else the thread's pending error, else Fallback: a
// failure must never come back as 0.
int64_t FailureCode(int64_t FileCode, int64_t Fallback) {
  if (FileCode != 0) return FileCode;
  const uint32_t Last = GetLastError();
  return Last != 0 ? int64_t(Last) : Fallback;
}

void WaitBeforeRetry() {
  if (IsMainThread) Application()->ProcessMessages();
  Sleep(250);
  if (IsMainThread) Application()->ProcessMessages();
}

// Reads until Count bytes are in Buffer, the end is reached (a shorter
// result) or a read fails (negative).
int32_t ReadFull(tWinFile64* F, TStream* S, uint8_t* Buffer, int32_t Count) {
  int32_t Got = 0;
  while (Got < Count) {
    const int32_t N = S ? S->Read(Buffer + Got, Count - Got) : F->Read(Buffer + Got, Count - Got);
    if (N < 0) return N;
    if (N == 0) break;
    Got += N;
  }
  return Got;
}

constexpr std::string_view InterimTag = ".qvcopy";
constexpr const char* InterimMarker = "user.quorvanta.interim";

bool HasInterimMarker(int Fd, std::string_view Name) {
  char V[256];
  const ssize_t N = ::fgetxattr(Fd, InterimMarker, V, sizeof V);
  return N >= 0 && std::string_view(V, size_t(N)) == Name;
}

bool IsSpecialFile(const struct stat& St) {
  return S_ISFIFO(St.st_mode) || S_ISSOCK(St.st_mode) || S_ISCHR(St.st_mode) || S_ISBLK(St.st_mode);
}

// The interim file being written: held open and locked for the whole copy,
// so that a cleaner can tell a running copy's file from a killed one's.
struct TInterimFile {
  UnicodeString Path;
  std::string Name; // in DirFd
  TUniqueFd DirFd;  // the destination's folder
  TUniqueFd LockFd;
  void Close() {
    LockFd.Reset();
    DirFd.Reset();
  }
};

// Creates Name in DirFd and locks it; false with errno set when the name is
// taken (EEXIST) or the folder refuses. The file is marked and locked
// before it has its name, so a kill at any moment never leaves an unmarked
// file that would pass for the user's.
bool CreateLockedInterim(int DirFd, const std::string& Name, TUniqueFd& Fd) {
  Fd.Reset(::openat(DirFd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600));
  if (Fd.Valid()) {
    // Without extended attributes the file goes unmarked, as it would below.
    (void)MarkInterimFile(Fd.Get(), Name);
    if (::flock(Fd.Get(), LOCK_EX | LOCK_NB) != 0) {
      const int E = errno;
      Fd.Reset();
      errno = E;
      return false;
    }
    const std::string Proc = "/proc/self/fd/" + std::to_string(Fd.Get());
    if (::linkat(AT_FDCWD, Proc.c_str(), DirFd, Name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    const int E = errno;
    Fd.Reset();
    errno = E;
    return false;
  }
  // A file system without files that have no name yet.
  Fd.Reset(
      ::openat(DirFd, Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!Fd.Valid()) return false;
  (void)MarkInterimFile(Fd.Get(), Name);
  // A cleaner may have taken the fresh file for a leftover: then it is not
  // ours any more.
  struct stat Mine {
  }, AtName{};
  if (::flock(Fd.Get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(Fd.Get(), &Mine) == 0 &&
      ::fstatat(DirFd, Name.c_str(), &AtName, AT_SYMLINK_NOFOLLOW) == 0 &&
      Mine.st_ino == AtName.st_ino && Mine.st_dev == AtName.st_dev)
    return true;
  Fd.Reset();
  errno = EEXIST;
  return false;
}

// A new empty file next to FinalPath with a name nobody else has and the
// scan skips (IsInterimCopyName), owner-only until the copy is complete.
// False with Code set on failure.
bool CreateInterimFile(const UnicodeString& FinalPath, TInterimFile& I, int64_t& Code) {
  const std::string Final = Native(FinalPath);
  const size_t Slash = Final.rfind('/');
  const std::string Prefix =
      Slash == std::string::npos ? std::string() : Final.substr(0, Slash + 1);
  const std::string Dir = Prefix.empty() ? std::string(".") : Final.substr(0, Slash ? Slash : 1);
  std::string Base = Slash == std::string::npos ? Final : Final.substr(Slash + 1);
  // Leave room for the prefix and suffix within the 255-byte name limit, cut
  // at a character boundary.
  if (Base.size() > 200) {
    size_t Cut = 200;
    while (Cut > 0 && (static_cast<unsigned char>(Base[Cut]) & 0xC0) == 0x80)
      --Cut;
    Base.resize(Cut);
  }
  I.DirFd.Reset(BeneathOpen(Dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!I.DirFd.Valid()) {
    // The folder of the destination is missing.
    Code = errno == ENOENT ? int64_t(ERROR_PATH_NOT_FOUND) : int64_t(WinErrorFromErrno(errno));
    SetLastError(static_cast<uint32_t>(Code));
    return false;
  }
  // The plain name first: a killed copy's leftover under it goes now.
  const std::string Plain = "." + Base + std::string(InterimTag);
  static thread_local std::mt19937_64 Rng{std::random_device{}()};
  static const char Alnum[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int Try = 0; Try < 52; ++Try) {
    std::string Name = Plain;
    if (Try >= 2) {
      Name += '-';
      for (int i = 0; i < 8; ++i)
        Name += Alnum[Rng() % 36];
    }
    if (CreateLockedInterim(I.DirFd.Get(), Name, I.LockFd)) {
      I.Name = Name;
      I.Path = FromNative(Prefix + Name);
      return true;
    }
    if (errno != EEXIST) break;
    if (Try == 0) RemoveStaleInterimFile(I.DirFd.Get(), Name.c_str());
  }
  Code = errno == EEXIST ? int64_t(ERROR_FILE_EXISTS) : int64_t(WinErrorFromErrno(errno));
  SetLastError(static_cast<uint32_t>(Code));
  I.Close();
  return false;
}

// The replacement keeps what the old destination had: owner and group where
// we may set them, permissions, user extended attributes and the ACL.
void KeepDestinationMetadata(const std::string& OldPath, const struct stat& OldSt, int Fd) {
  if (::fchown(Fd, OldSt.st_uid, OldSt.st_gid) != 0) (void)::fchown(Fd, uid_t(-1), OldSt.st_gid);
  (void)::fchmod(Fd, OldSt.st_mode & 07777);
  // Attributes and ACL are read from the entry the stat saw, never from
  // whatever its path leads to by now.
  const TUniqueFd OldFd(BeneathOpen(OldPath, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat Now {};
  if (!OldFd.Valid() || ::fstat(OldFd.Get(), &Now) != 0 || Now.st_ino != OldSt.st_ino ||
      Now.st_dev != OldSt.st_dev || !S_ISREG(Now.st_mode))
    return;
  const std::string Old = "/proc/self/fd/" + std::to_string(OldFd.Get());
  const ssize_t ListLen = ::listxattr(Old.c_str(), nullptr, 0);
  if (ListLen > 0) {
    std::string Names(size_t(ListLen), '\0');
    const ssize_t Got = ::listxattr(Old.c_str(), Names.data(), Names.size());
    for (size_t P = 0; Got > 0 && P < size_t(Got);) {
      const std::string Key(Names.c_str() + P);
      P += Key.size() + 1;
      if (Key.rfind("user.", 0) != 0 || Key == InterimMarker || Key == WorkFileMarkName) continue;
      const ssize_t VLen = ::getxattr(Old.c_str(), Key.c_str(), nullptr, 0);
      if (VLen < 0) continue;
      std::string Value(size_t(VLen), '\0');
      const ssize_t VGot = ::getxattr(Old.c_str(), Key.c_str(), Value.data(), Value.size());
      if (VGot >= 0) (void)::fsetxattr(Fd, Key.c_str(), Value.data(), size_t(VGot), 0);
    }
  }
  if (acl_t Acl = acl_get_file(Old.c_str(), ACL_TYPE_ACCESS)) {
    // Only an ACL beyond the permission bits needs setting.
    if (acl_equiv_mode(Acl, nullptr) == 1) (void)acl_set_fd(Fd, Acl);
    acl_free(Acl);
  }
}

// What a copy wrote so far, undone unless the copy is committed: the interim
// file is removed, or an appended destination is cut back to its old length.
struct TDestinationGuard {
  tWinFile64* Dst = nullptr;
  TInterimFile Interim;        // copy into an interim file
  int64_t AppendOrigSize = -1; // append in place
  bool Committed = false;

  ~TDestinationGuard() {
    if (!Committed) {
      if (!Interim.Path.empty()) {
        if (Dst) Dst->Close();
        ::unlinkat(Interim.DirFd.Get(), Interim.Name.c_str(), 0);
      } else if (AppendOrigSize >= 0 && Dst) {
        // A retry after a write error may have left the file closed.
        if (Dst->isOpen() || Dst->OpenForWriting()) {
          if (Dst->Seek(AppendOrigSize)) Dst->Truncate();
          Dst->Close();
        }
      }
    }
    Interim.Close();
  }
};

// A FIFO, socket or device is never opened as data (an open of a FIFO would
// wait for a writer for good): 0 for anything else.
int64_t RefuseSpecialFile(const UnicodeString& Path, bool Unattended) {
  struct stat St {};
  if (BeneathStat(Native(Path), St, true) != 0 || !IsSpecialFile(St)) return 0;
  const UnicodeString Msg = u"Not copied: " + Path + u" is a FIFO, socket or device, not a file";
  if (!Unattended) GlobalWarning(Msg);
  Diag(Msg);
  SetLastError(ERROR_INVALID_FUNCTION);
  return ERROR_INVALID_FUNCTION;
}

} // namespace

bool IsInterimCopyName(const char* Name, size_t Len) {
  const std::string_view N(Name, Len);
  if (N.size() < InterimTag.size() + 2 || N[0] != '.') return false;
  if (N.substr(N.size() - InterimTag.size()) == InterimTag) return true;
  if (N.size() < InterimTag.size() + 11) return false;
  const std::string_view Tail = N.substr(N.size() - 9);
  if (N.substr(N.size() - 9 - InterimTag.size(), InterimTag.size()) != InterimTag || Tail[0] != '-')
    return false;
  for (char C : Tail.substr(1))
    if (!((C >= 'a' && C <= 'z') || (C >= '0' && C <= '9'))) return false;
  return true;
}

bool IsInterimCopyNameOf(const std::string& Name, const std::string& Final) {
  if (!IsInterimCopyName(Name.data(), Name.size())) return false;
  size_t End = Name.size() - InterimTag.size();
  if (Name.compare(End, InterimTag.size(), InterimTag) != 0) End -= 9; // "-" and eight
  const std::string_view Base(Name.data() + 1, End - 1);
  if (Base == Final) return true;
  // A long name is cut to at most 200 bytes at a character boundary.
  return Final.size() > 200 && Base.size() <= 200 && Base.size() + 4 > 200 &&
         std::string_view(Final).substr(0, Base.size()) == Base;
}

bool MarkInterimFile(int Fd, const std::string& Name) {
  return ::fsetxattr(Fd, InterimMarker, Name.data(), Name.size(), 0) == 0;
}

void UnmarkInterimFile(int Fd) {
  (void)::fremovexattr(Fd, InterimMarker);
}

void UnmarkInterimFile(const UnicodeString& Path) {
  (void)::lremovexattr(Native(Path).c_str(), InterimMarker);
}

namespace {
// Name in DirFd opened without following a link or waiting, when it is a
// regular file with the marker; invalid otherwise.
TUniqueFd OpenOwnInterim(int DirFd, const char* Name, struct stat& St) {
  if (!IsInterimCopyName(Name, std::strlen(Name))) return TUniqueFd();
  TUniqueFd Fd(::openat(DirFd, Name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (Fd.Valid() &&
      (::fstat(Fd.Get(), &St) != 0 || !S_ISREG(St.st_mode) || !HasInterimMarker(Fd.Get(), Name)))
    Fd.Reset();
  return Fd;
}
} // namespace

bool IsOwnInterimFile(int DirFd, const char* Name) {
  struct stat St {};
  return OpenOwnInterim(DirFd, Name, St).Valid();
}

bool RemoveStaleInterimFile(int DirFd, const char* Name) {
  struct stat St {
  }, AtName{};
  const TUniqueFd Fd = OpenOwnInterim(DirFd, Name, St);
  if (!Fd.Valid()) return false;
  bool Removed = false;
  // A running copy holds the lock; only a leftover can be taken.
  if (::flock(Fd.Get(), LOCK_EX | LOCK_NB) == 0 &&
      ::fstatat(DirFd, Name, &AtName, AT_SYMLINK_NOFOLLOW) == 0 && AtName.st_ino == St.st_ino &&
      AtName.st_dev == St.st_dev)
    Removed = ::unlinkat(DirFd, Name, 0) == 0;
  return Removed;
}

int64_t CopyFileData(const UnicodeString& Source, const UnicodeString& Dest, bool Append,
                     bool /*Unused4*/, bool Unattended, bool ProcessMessages, bool Exclusive,
                     bool /*Unused8*/, const std::function<void()>& /*Unused9*/, bool CompareOnly,
                     TAbortFlagRef /*Unused11*/, int64_t SliceSize, TDBByteArray* SliceDigests,
                     int64_t* SourceSize, const TCopyProgressFunc& OnProgress, void* ProgressData,
                     bool WholeFileMD5, TMD5* FileMD5, int32_t OpenRetries, TStream* SourceStream,
                     const struct timespec* DestTimes) {
  if (Source == Dest) throw Exception(u"FileCopy: Source=Dest=" + Source);

  auto ReleaseDigests = [&] {
    if (SliceDigests) SliceDigests->SetLength(0);
  };

  // Source. Linux fact: the local delimiter is "/".
  std::unique_ptr<tWinFile64> Src;
  std::unique_ptr<tQVFileStat> SrcStat;
  if (SourceStream) {
    SourceStream->SetPosition(0);
  } else {
    Src = NewWinFile64();
    Src->Name = CleanPathDelimsEx(Source, PathDelimChar);
    if (const int64_t Code = RefuseSpecialFile(Src->Name, Unattended)) return Code;
    while (!Src->OpenForReading(Exclusive)) {
      if (OpenRetries < 1) {
        const int64_t Code = FailureCode(Src->ErrorCode, CopyReadFault);
        Diag(u"Error " + IntToStr(Code) + u" opening " + Source + u" (trying to copy to " + Dest +
             u")");
        return Code;
      }
      WaitBeforeRetry();
      --OpenRetries;
    }
    if (!CompareOnly && !Dest.empty()) SrcStat = Src->GetStat(false);
  }

  // Destination.
  std::unique_ptr<tWinFile64> Dst;
  TDestinationGuard Guard;
  UnicodeString DestPath;
  UnicodeString FinalPath; // what the interim file replaces
  bool HaveOld = false;    // and it exists
  if (!Dest.empty()) {
    DestPath = CleanPathDelimsEx(Dest, PathDelimChar);
    if (const int64_t Code = RefuseSpecialFile(DestPath, Unattended)) {
      ReleaseDigests();
      return Code;
    }
    Dst = NewWinFile64();
    Guard.Dst = Dst.get();
    const std::string NativeDest = Native(DestPath);
    struct stat LSt {};
    const bool Exists = BeneathStat(NativeDest, LSt) == 0;
    int64_t Code = 0;
    bool Opened = false;
    struct stat OldSt {};
    while (!Opened) {
      Code = 0;
      if (CompareOnly) {
        Dst->Name = DestPath;
        Opened = Dst->OpenForReading(Exclusive);
        if (!Opened) Code = FailureCode(Dst->ErrorCode, CopyReadFault);
      } else if (Append && Exists) {
        Dst->Name = DestPath;
        Opened = Dst->OpenForWriting();
        if (Opened) {
          Guard.AppendOrigSize = Dst->GetSize();
          if (Guard.AppendOrigSize < 0 || !Dst->Seek(Guard.AppendOrigSize)) {
            Code = FailureCode(Dst->ErrorCode, CopyWriteFault);
            Guard.AppendOrigSize = -1;
            Dst->Close();
            Opened = false;
          }
        } else {
          Code = FailureCode(Dst->ErrorCode, CopyWriteFault);
        }
      } else {
        // A new copy is written next to the destination and replaces it at
        // the end, so a failed or cancelled copy leaves the old one whole.
        FinalPath = DestPath;
        // Below a side's base a link in the way is replaced itself: its
        // target, wherever it leads, is never written.
        const bool LinkReplaced =
            Exists && S_ISLNK(LSt.st_mode) && BeneathResolve(NativeDest, true).Below;
        if (Exists && S_ISLNK(LSt.st_mode) && !LinkReplaced) {
          // Elsewhere through a link, as writing into it would: its target is replaced.
          char* Real = ::realpath(NativeDest.c_str(), nullptr);
          if (Real) {
            FinalPath = FromNative(Real, std::strlen(Real));
            std::free(Real);
          }
        }
        const std::string NativeFinal = Native(FinalPath);
        HaveOld = !LinkReplaced && BeneathStat(NativeFinal, OldSt) == 0 && !S_ISLNK(OldSt.st_mode);
        bool Writable = true;
        if (HaveOld) {
          // The old destination must be writable for us, as before.
          Dst->Name = FinalPath;
          Writable = Dst->OpenForWriting();
          if (Writable)
            Dst->Close();
          else
            Code = FailureCode(Dst->ErrorCode, CopyWriteFault);
        }
        if (Writable && CreateInterimFile(FinalPath, Guard.Interim, Code)) {
          if (HaveOld) KeepDestinationMetadata(NativeFinal, OldSt, Guard.Interim.LockFd.Get());
          Dst->Name = Guard.Interim.Path;
          Opened = Dst->OpenForWriting();
          if (!Opened) {
            Code = FailureCode(Dst->ErrorCode, CopyWriteFault);
            ::unlinkat(Guard.Interim.DirFd.Get(), Guard.Interim.Name.c_str(), 0);
            Guard.Interim.Close();
            Guard.Interim = TInterimFile();
          }
        }
      }
      if (Opened) break;
      if (OpenRetries < 1) {
        Diag(u"Error " + IntToStr(Code) + u" opening destination file: " + DestPath);
        ReleaseDigests();
        return Code;
      }
      WaitBeforeRetry();
      --OpenRetries;
    }
  }

  // Size and buffers.
  const int64_t Size = SourceStream ? SourceStream->Size() : Src->GetSize();
  if (SourceSize) *SourceSize = Size;
  const bool Checksums = SliceDigests != nullptr || FileMD5 != nullptr;
  int64_t BufLen;
  TMD5Context MD5Ctx;
  int64_t SliceCount = 0;
  if (Checksums && WholeFileMD5) {
    BufLen = std::min<int64_t>(CopyHashBufferSize, Size);
    MD5Init(MD5Ctx);
  } else if (Checksums) {
    BufLen = SliceSize;
    SliceCount = CalcMD5SliceCount(Size, SliceSize);
    if (SliceDigests) SliceDigests->SetLength(SliceCount * 16);
  } else {
    BufLen = std::min<int64_t>(CopyBufferSize, Size);
  }
  if (BufLen < 0 || (BufLen == 0 && Size > 0) || BufLen > INT32_MAX) {
    ReleaseDigests();
    throw Exception(u"QVFileCopy: BufSize<=0, Src=" + Source + u", Dest=" + Dest);
  }
  std::unique_ptr<uint8_t[]> Buf, Buf2;
  if (BufLen > 0) {
    Buf.reset(new uint8_t[size_t(BufLen)]);
    if (CompareOnly) Buf2.reset(new uint8_t[size_t(BufLen)]);
  }
  const int32_t Len = static_cast<int32_t>(BufLen);
  const UnicodeString WritePath = Guard.Interim.Path.empty() ? DestPath : Guard.Interim.Path;
  const int64_t WriteBase = Guard.AppendOrigSize > 0 ? Guard.AppendOrigSize : 0;

  // Chunks.
  int64_t Done = 0;
  int64_t SliceIndex = 0;
  while (Done < Size) {
    const int32_t Got = ReadFull(Src.get(), SourceStream, Buf.get(), Len);
    if (Got < 0) {
      const int64_t Code = FailureCode(Src ? Src->ErrorCode : 0, CopyReadFault);
      const UnicodeString Msg =
          u"Error " + IntToStr(Code) + u" reading " + Source + u": " + SysErrorText(Code, true);
      if (!Unattended) GlobalWarning(Msg);
      Diag(Msg);
      ReleaseDigests();
      return Code;
    }
    if (Got == 0) {
      // The source ended before the size it had when the copy began: a
      // shorter copy (or a checksum of part of it) is no copy of the file.
      const UnicodeString Msg = u"Error reading " + Source + u": it ended after " + IntToStr(Done) +
                                u" of " + IntToStr(Size) + u" bytes";
      if (!Unattended) GlobalWarning(Msg);
      Diag(Msg);
      ReleaseDigests();
      return CopyReadFault;
    }

    if (Checksums && WholeFileMD5) {
      MD5UpdateBuffered(MD5Ctx, Buf.get(), uint32_t(Got));
    } else if (Checksums && SliceDigests && SliceIndex < SliceCount) {
      CalcMD5(Buf.get(), uint32_t(Got), SliceDigests->AccessData(SliceIndex * 16, 16));
      ++SliceIndex;
    }

    if (OnProgress && !OnProgress(Source, Done, Size, ProgressData)) {
      if (!CompareOnly && !Dest.empty())
        Diag(u"Canceled copying " + Source + u" to " + Dest + u" (" + IntToStr(Size) + u" Bytes)");
      ReleaseDigests();
      return CopyCanceled;
    }
    if (ProcessMessages) Application()->ProcessMessages();

    if (Dst && CompareOnly) {
      const int32_t DGot = ReadFull(Dst.get(), nullptr, Buf2.get(), Len);
      if (DGot > Got) {
        // The destination goes on where the source ends: it is longer.
        ReleaseDigests();
        return CopyContentsDiffer;
      }
      if (DGot != Got) {
        const int64_t Code = FailureCode(Dst->ErrorCode, CopyReadFault);
        Diag(u"Comparison failed, read different number of bytes: " + IntToStr(Got) + u"<>" +
             IntToStr(DGot) + u", result code: " + IntToStr(Code));
        ReleaseDigests();
        return Code;
      }
      if (std::memcmp(Buf.get(), Buf2.get(), size_t(Got)) != 0) {
        ReleaseDigests();
        return CopyContentsDiffer;
      }
    } else if (Dst) {
      int32_t Written = Dst->Write(Buf.get(), Got);
      while (Written != Got && !Unattended &&
             GlobalGetDecision(U("Schreibfehler (Ziel voll?). Soll ein erneuter Schreibversuch "
                                 "unternommen werden?"),
                               U("Bitte bestätigen"), false, false, 0)) {
        Dst->Close();
        if (Dst->OpenForWriting() && Dst->Seek(WriteBase + Done))
          Written = Dst->Write(Buf.get(), Got);
        else
          Written = -1;
      }
      if (Written != Got) {
        const int64_t Code = FailureCode(Dst->ErrorCode, CopyWriteFault);
        Diag(u"Error " + IntToStr(Code) + u" writing to " + WritePath + u": " +
             SysErrorText(Code, true));
        // Only what this copy wrote goes: the interim file, or the appended
        // tail; the old destination stays.
        Diag(u"Deleting " + WritePath);
        ReleaseDigests();
        return Code;
      }
    }
    Done += Got;
  }

  if (Dst && CompareOnly) {
    uint8_t Extra;
    if (Dst->Read(&Extra, 1) > 0 || Dst->GetSize() > Size) {
      ReleaseDigests();
      return CopyContentsDiffer;
    }
  }

  if (Dst && !CompareOnly) {
    if (SrcStat) Dst->SetAttr(*SrcStat, AttrSet({attrOSAttr, attrXAttr, attrCatInfo}));
    // A new file gets the source's permission bits, without set-id bits (its
    // owner is not the source's); a replaced one kept the old file's.
    struct stat SrcSt {};
    if (Src && !Guard.Interim.Path.empty() && !HaveOld && ::fstat(int(Src->Handle), &SrcSt) == 0)
      (void)::fchmod(Guard.Interim.LockFd.Get(), SrcSt.st_mode & 01777);
    if (!Dst->Close()) {
      const int64_t Code = FailureCode(Dst->ErrorCode, CopyWriteFault);
      Diag(u"Error " + IntToStr(Code) + u" writing to " + WritePath + u": " +
           SysErrorText(Code, true));
      ReleaseDigests();
      return Code;
    }
    // The times go on before the name points at the new content (an
    // appended file has it already).
    const bool TimesSet =
        !DestTimes ||
        (Guard.Interim.Path.empty() ? BeneathUtimens(Native(DestPath), DestTimes)
                                    : ::futimens(Guard.Interim.LockFd.Get(), DestTimes)) == 0;
    if (!TimesSet) {
      const int64_t Code = WinErrorFromErrno(errno);
      SetLastError(static_cast<uint32_t>(Code));
      Diag(u"Error " + IntToStr(Code) + u" setting the times of " + WritePath + u": " +
           SysErrorText(Code, true));
      ReleaseDigests();
      return Code;
    }
    if (!Guard.Interim.Path.empty()) {
      // The data reach the disk before the name points at them, and the
      // folder after, so a crash leaves the old file or the whole new one.
      const TInterimFile& I = Guard.Interim;
      const std::string NativeFinal = Native(FinalPath);
      const std::string FinalName = NativeFinal.substr(NativeFinal.rfind('/') + 1);
      const bool Synced = ::fsync(I.LockFd.Get()) == 0;
      if (!Synced ||
          ::renameat(I.DirFd.Get(), I.Name.c_str(), I.DirFd.Get(), FinalName.c_str()) != 0) {
        const int64_t Code = WinErrorFromErrno(errno);
        SetLastError(static_cast<uint32_t>(Code));
        Diag(u"Error " + IntToStr(Code) + u" replacing " + DestPath + u": " +
             SysErrorText(Code, true));
        ReleaseDigests();
        return Code;
      }
      Guard.Committed = true;
      // Under its final name it is the user's file.
      UnmarkInterimFile(I.LockFd.Get());
      if (::fsync(I.DirFd.Get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
        const int64_t Code = WinErrorFromErrno(errno);
        SetLastError(static_cast<uint32_t>(Code));
        Diag(u"Error " + IntToStr(Code) + u" flushing the folder of " + DestPath + u": " +
             SysErrorText(Code, true));
        ReleaseDigests();
        return Code;
      }
    }
    Guard.Committed = true;
  }
  if (Checksums && WholeFileMD5 && FileMD5) {
    TMD5Digest D;
    MD5Final(D, MD5Ctx);
    FileMD5->assign(D.begin(), D.end());
  }

  if (CompareOnly)
    Diag(u"Compared " + Source + u" with " + Dest + u" (" + IntToStr(Size) + u" Bytes): IDENTICAL");
  else
    Diag(u"Copied " + Source + u" to " + Dest + u" (" + IntToStr(Size) + u" Bytes)");
  return 0;
}

int64_t CompareFileData(const UnicodeString& Source, const UnicodeString& Dest, bool Unattended,
                        bool ProcessMessages, bool Exclusive, bool Unused6,
                        const std::function<void()>& Unused7, TAbortFlagRef Unused8,
                        const TCopyProgressFunc& OnProgress, void* ProgressData,
                        TStream* SourceStream) {
  return CopyFileData(Source, Dest, false, false, Unattended, ProcessMessages, Exclusive, Unused6,
                      Unused7, true, Unused8, 0, nullptr, nullptr, OnProgress, ProgressData, false,
                      nullptr, 8, SourceStream);
}

// ---------------------------------------------------------------------------
// TTransferRateMeter

TTransferRateMeter::TTransferRateMeter() = default;

TTransferRateMeter::~TTransferRateMeter() = default;

void TTransferRateMeter::FreeAll() {
  TCriticalSectionLock L(FCrit);
  FBytesCopied.clear();
  FBaseTick = 0;
  FLastTick = 0;
  FLastSecond = 0;
}

void TTransferRateMeter::EnterCrit() {
  FCrit.Enter();
}
void TTransferRateMeter::LeaveCrit() {
  FCrit.Leave();
}

int32_t TTransferRateMeter::GetFileSizeCategoryNumber(int64_t ATotalFileSize) {
  if (ATotalFileSize < 1024) return 0;
  if (ATotalFileSize < 20480) return 1;
  if (ATotalFileSize < 1048576) return 2;
  if (ATotalFileSize < 20971520) return 3;
  if (ATotalFileSize < 209715200) return 4;
  if (ATotalFileSize < 2147483648LL) return 5;
  if (ATotalFileSize < 53687091200LL) return 6;
  return 7;
}

namespace {
// A 32-bit counter addition that refuses to wrap.
void AddChecked(uint32_t& Counter, uint64_t Value) {
  const uint64_t Sum = uint64_t(Counter) + Value;
  if (Sum > 0xFFFFFFFFull) throw EIntOverflow(u"Arithmetic overflow");
  Counter = static_cast<uint32_t>(Sum);
}
} // namespace

void TTransferRateMeter::RegisterBytesCopied(int64_t ABytesCopied, int64_t AStartTick,
                                             int64_t AEndTick, int64_t ATotalFileSize) {
  TCriticalSectionLock L(FCrit);
  try {
    if (!FDisabled) RegisterLocked(ABytesCopied, AStartTick, AEndTick, ATotalFileSize);
  } catch (const std::exception& E) {
    FDisabled = true;
    FBytesCopied.clear();
    FBytesCopied.shrink_to_fit();
    if (FileCopyDiagnostics) {
      const auto* QE = dynamic_cast<const Exception*>(&E);
      ConsoleMessage(u"Exception metering thruput: " + (QE ? QE->Message() : UTF8Decode(E.what())),
                     false);
      WriteExceptionLogEntry(E, u"Metering", nullptr);
    }
  } catch (...) {
    FDisabled = true;
    FBytesCopied.clear();
  }
}

void TTransferRateMeter::RegisterLocked(int64_t ABytesCopied, int64_t AStartTick, int64_t AEndTick,
                                        int64_t ATotalFileSize) {
  const int32_t Cat = GetFileSizeCategoryNumber(ATotalFileSize);
  int64_t StartOfs, EndOfs, StartSec, EndSec;
  for (;;) {
    if (FBaseTick == 0) FBaseTick = (AStartTick / 1000) * 1000;
    StartOfs = AStartTick - FBaseTick;
    if (StartOfs < 0) StartOfs = 0;
    EndOfs = AEndTick - FBaseTick;
    if (EndOfs < 0) return;
    if (EndOfs > FLastTick) FLastTick = EndOfs;
    StartSec = StartOfs / 1000;
    EndSec = EndOfs / 1000;
    if (StartSec < 61) break;
    // Keep about the last 30 to 60 seconds: move the base to 30 s before
    // the start.
    const int64_t NewBase = ((AStartTick / 1000) - 30) * 1000;
    const int64_t Dropped = NewBase / 1000 - FBaseTick / 1000;
    if (Dropped >= 1 && Dropped < FLastSecond) {
      const size_t D = size_t(Dropped);
      if (D < FBytesCopied.size()) {
        for (size_t i = 0; i + D < FBytesCopied.size(); ++i)
          FBytesCopied[i] = std::move(FBytesCopied[i + D]);
        for (size_t i = FBytesCopied.size() - D; i < FBytesCopied.size(); ++i)
          FBytesCopied[i].clear();
      } else {
        for (auto& S : FBytesCopied)
          S.clear();
      }
      FBaseTick = NewBase;
      FLastSecond -= static_cast<int32_t>(Dropped);
      FLastTick -= Dropped * 1000;
      continue;
    }
    break;
  }
  if (EndSec > INT32_MAX - 200) throw ERangeError(u"Range check error");
  if (EndSec > FLastSecond) FLastSecond = static_cast<int32_t>(EndSec);
  if (EndSec >= int64_t(FBytesCopied.size())) FBytesCopied.resize(size_t(EndSec + 100));
  for (int64_t S = StartSec; S <= EndSec; ++S) {
    auto& Inner = FBytesCopied[size_t(S)];
    if (int32_t(Inner.size()) <= Cat) Inner.resize(size_t(Cat + 1), 0);
  }
  if (ABytesCopied < 0) throw ERangeError(u"Range check error");
  if (StartSec == EndSec || (EndSec == StartSec + 1 && EndOfs % 1000 == 0)) {
    AddChecked(FBytesCopied[size_t(StartSec)][size_t(Cat)], uint64_t(ABytesCopied));
    return;
  }
  const double Rate = double(ABytesCopied) / double(EndOfs - StartOfs) * 1000.0;
  {
    const double Share = (StartOfs % 1000 == 0) ? 1.0 : (1000 - StartOfs % 1000) / 1000.0;
    const uint64_t Part = uint64_t(Rate * Share);
    uint32_t& C = FBytesCopied[size_t(StartSec)][size_t(Cat)];
    if (uint64_t(C) + Part < 0xFFFFFFFFull) C = static_cast<uint32_t>(C + Part);
  }
  for (int64_t S = StartSec + 1; S < EndSec; ++S)
    AddChecked(FBytesCopied[size_t(S)][size_t(Cat)], uint64_t(Rate));
  AddChecked(FBytesCopied[size_t(EndSec)][size_t(Cat)], uint64_t(Rate * (EndOfs % 1000) / 1000.0));
}

double TTransferRateMeter::GetAverageTransferRate(int32_t ASeconds) {
  TCriticalSectionLock L(FCrit);
  double Result = 0;
  try {
    if (FDisabled) return 0;
    int64_t From = int64_t(FLastSecond) - ASeconds + 1;
    if (From < 0) From = 0;
    const int64_t N = int64_t(FLastSecond) - From + 1;
    uint64_t Sum = 0;
    if (FLastSecond < int32_t(FBytesCopied.size()))
      for (int64_t S = From; S <= FLastSecond; ++S)
        for (uint32_t B : FBytesCopied[size_t(S)])
          Sum += B;
    // An empty window (ASeconds below 1) averages 0 instead of dividing by 0.
    FAverages[FAvgNum] = N > 0 ? double(Sum) / double(N) / 1048576.0 : 0.0;
    FAvgNum = (FAvgNum + 1) % 8;
    double Total = 0;
    int Count = 0;
    for (double A : FAverages)
      if (A != 0) {
        Total += A;
        ++Count;
      }
    Result = Count > 0 ? Total / Count : 0;
  } catch (...) {
    Result = 0;
  }
  return Result;
}

int32_t TTransferRateMeter::NumSeconds() {
  TCriticalSectionLock L(FCrit);
  const int32_t R = FLastSecond;
  return R;
}

bool TTransferRateMeter::Disabled() {
  TCriticalSectionLock L(FCrit);
  const bool R = FDisabled;
  return R;
}

int64_t TTransferRateMeter::BaseTick() {
  TCriticalSectionLock L(FCrit);
  const int64_t R = FBaseTick;
  return R;
}

uint64_t TTransferRateMeter::BytesInSecond(int32_t Second) {
  TCriticalSectionLock L(FCrit);
  uint64_t R = 0;
  if (Second >= 0 && Second < int32_t(FBytesCopied.size()))
    for (uint32_t B : FBytesCopied[size_t(Second)])
      R += B;
  return R;
}

uint32_t TTransferRateMeter::BytesInSecondCategory(int32_t Second, int32_t Category) {
  TCriticalSectionLock L(FCrit);
  uint32_t R = 0;
  if (Second >= 0 && Second < int32_t(FBytesCopied.size()) && Category >= 0 &&
      Category < int32_t(FBytesCopied[size_t(Second)].size()))
    R = FBytesCopied[size_t(Second)][size_t(Category)];
  return R;
}

// ---------------------------------------------------------------------------
// Snappy

namespace {

struct TFreeDeleter {
  void operator()(void* P) const { std::free(P); }
};
using TMallocBlock = std::unique_ptr<char, TFreeDeleter>;

// One compression pass into a new malloc block of the exact length.
TMallocBlock CompressOnce(const char* Src, size_t Len, size_t& OutLen) {
  const size_t Max = snappy_max_compressed_length(Len);
  TMallocBlock Out(static_cast<char*>(std::malloc(Max ? Max : 1)));
  if (!Out) throw std::bad_alloc();
  OutLen = Max;
  if (snappy_compress(Src, Len, Out.get(), &OutLen) != SNAPPY_OK)
    throw Exception(u"SnappyCompress: compression failed");
  if (OutLen > Max) throw Exception(u"Snappy Compressed Used Too Much Memory");
  if (OutLen > 0xFFFFFFFFull) throw Exception(u"SnappyCompress: result too large");
  if (char* Shrunk = static_cast<char*>(std::realloc(Out.get(), OutLen ? OutLen : 1))) {
    (void)Out.release();
    Out.reset(Shrunk);
  }
  return Out;
}

size_t AnnouncedLength(const char* Src, size_t Len) {
  size_t R = 0;
  if (snappy_uncompressed_length(Src, Len, &R) != SNAPPY_OK)
    throw Exception(u"SnappyDecompress: invalid compressed data");
  return R;
}

// Decompresses exactly into Dest, which holds DestCap bytes; the data must
// be whole and fit.
void UncompressInto(const char* Src, size_t Len, char* Dest, size_t DestCap) {
  size_t OutLen = DestCap;
  if (snappy_uncompress(Src, Len, Dest, &OutLen) != SNAPPY_OK)
    throw Exception(u"SnappyDecompress: invalid compressed data");
}

} // namespace

void SnappyCompress(const void* Source, uint32_t Length, void*& Dest, uint32_t& DestLength,
                    bool Once) {
  Dest = nullptr;
  DestLength = 0;
  size_t L1 = 0;
  TMallocBlock First = CompressOnce(static_cast<const char*>(Source), Length, L1);
  if (Once) {
    DestLength = static_cast<uint32_t>(L1);
    Dest = First.release();
    return;
  }
  size_t L2 = 0;
  TMallocBlock Second = CompressOnce(First.get(), L1, L2);
  DestLength = static_cast<uint32_t>(L2);
  Dest = Second.release();
}

void SnappyDecompress(const void* Source, uint32_t Length, void* Dest, uint32_t DestLength,
                      bool CheckSize, bool Once) {
  const char* Src = static_cast<const char*>(Source);
  size_t InnerLen = Length;
  std::unique_ptr<char[]> Temp;
  if (!Once) {
    const size_t L = AnnouncedLength(Src, Length);
    Temp.reset(new char[L ? L : 1]);
    UncompressInto(Src, Length, Temp.get(), L);
    Src = Temp.get();
    InnerLen = L;
  }
  const size_t Final = AnnouncedLength(Src, InnerLen);
  if (CheckSize && Final != DestLength)
    throw Exception(u"SnappyDecompress: invalid decompressed size");
  // Data longer than the caller's block is refused by the codec (checked).
  UncompressInto(Src, InnerLen, static_cast<char*>(Dest), DestLength);
}

void WriteCompressedTo(TMemoryStream* Stream, TStream* Target) {
  const int64_t Pos = Stream->Position();
  const int64_t Len = Stream->Size() - Pos;
  if (Len < 0 || Len > 0xFFFFFFFFll) throw Exception(u"WriteCompressedTo: invalid length");
  void* Out = nullptr;
  uint32_t OutLen = 0;
  static const uint8_t Empty = 0;
  const uint8_t* Src = Len > 0 ? static_cast<const uint8_t*>(Stream->Memory()) + Pos : &Empty;
  SnappyCompress(Src, uint32_t(Len), Out, OutLen, false);
  TMallocBlock Hold(static_cast<char*>(Out));
  if (OutLen > uint32_t(INT32_MAX)) throw Exception(u"WriteCompressedTo: result too large");
  Target->WriteBuffer(Out, int32_t(OutLen));
}

void ReadDecompressedFrom(TMemoryStream* Stream, TMemoryStream* Target) {
  const int64_t Pos = Stream->Position();
  const int64_t Len = Stream->Size() - Pos;
  if (Len < 0 || Len > 0xFFFFFFFFll) throw Exception(u"ReadDecompressedFrom: invalid length");
  static const char Empty = 0;
  const char* Src = Len > 0 ? static_cast<const char*>(Stream->Memory()) + Pos : &Empty;
  // The announced lengths are only a header: a few damaged bytes can ask
  // for gigabytes. Each layer is checked whole before its room is taken.
  if (snappy_validate_compressed_buffer(Src, size_t(Len)) != SNAPPY_OK)
    throw Exception(u"SnappyDecompress: invalid compressed data");
  const size_t OuterLen = AnnouncedLength(Src, size_t(Len));
  std::unique_ptr<char[]> Temp(new char[OuterLen ? OuterLen : 1]);
  UncompressInto(Src, size_t(Len), Temp.get(), OuterLen);
  if (snappy_validate_compressed_buffer(Temp.get(), OuterLen) != SNAPPY_OK)
    throw Exception(u"SnappyDecompress: invalid compressed data");
  const size_t Final = AnnouncedLength(Temp.get(), OuterLen);
  const int64_t TPos = Target->Position();
  const int64_t OldSize = Target->Size();
  Target->SetSize(TPos + int64_t(Final));
  try {
    UncompressInto(Temp.get(), OuterLen, static_cast<char*>(Target->Memory()) + TPos, Final);
  } catch (...) {
    // Damaged inner data: no half-filled target.
    Target->SetSize(OldSize);
    Target->SetPosition(TPos);
    throw;
  }
  Target->SetPosition(TPos);
}
