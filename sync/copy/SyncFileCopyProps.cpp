#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>
#include <string_view>
#include <typeinfo>

#include "BasicsPaths.h"
#include "Beneath.h"
#include "QVFileCopy.h"
#include "SyncFileCopyProps.h"
#include "SysUtilsW.h"
#include "UniqueFd.h"
#include "WinErrors.h"

void TDestPropsOutcome::Fail(bool& Part, int64_t Code, const UnicodeString& Text) {
  Part = false;
  if (ErrorCode == 0) ErrorCode = Code != 0 ? Code : ERROR_ACCESS_DENIED;
  if (Problem.empty()) Problem = Text;
}

TDestPropsOutcome ApplyDestPropsUntilReadOnly(tWinFile64& Dst, tWinFile64Stat& Stat,
                                              const TDestPropsPlan& Plan) {
  TDestPropsOutcome Out;
  if (Plan.Times) {
    if (!Dst.isOpen() && !Dst.OpenForWriting()) {
      Out.Fail(Out.Opened, Dst.ErrorCode, u"cannot open to set its times: " + Dst.Name);
    } else if (!Dst.SetTimes(Stat)) {
      Out.Fail(Out.TimesSet, Dst.ErrorCode, u"cannot set its times: " + Dst.Name);
    }
  }
  if (Dst.isOpen() && !Dst.Close())
    Out.Fail(Out.Closed, Dst.ErrorCode, u"cannot close: " + Dst.Name);
  if (Plan.DropReadOnly) Stat.Attr &= ~FILE_ATTRIBUTE_READONLY;
  constexpr uint32_t DefaultAttrs = FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_HIDDEN;
  if (Plan.Attributes && !(Plan.FreshFile && (Stat.Attr & ~DefaultAttrs) == 0)) {
    Out.ReadOnly = (Stat.Attr & FILE_ATTRIBUTE_READONLY) != 0 && Stat.Attr != 0xFFFF;
    Out.StatusChanged = true;
    const bool ok = Out.ReadOnly ? Dst.SetReadWriteAttr(Stat)
                                 : Dst.SetAttr(Stat, AttrSet({attrOSAttr, attrXAttr, attrCatInfo}));
    if (!ok) Out.Fail(Out.AttrsSet, Dst.ErrorCode, u"cannot set its attributes: " + Dst.Name);
  }
  if (Plan.Security) Out.StatusChanged = true;
  if (Plan.Security && !Dst.SetSecurity(Stat, Plan.Owner, Plan.Group, Plan.Permissions,
                                        Plan.RemoveInvalidSIDs, Plan.InheritedAsExplicit))
    Out.Fail(Out.SecuritySet, Dst.ErrorCode, u"cannot set its security: " + Dst.Name);
  return Out;
}

void ApplyDestReadOnlyLast(tWinFile64& Dst, const tWinFile64Stat& Stat, TDestPropsOutcome& Out) {
  if (!Out.ReadOnly) return;
  if (!Dst.SetAttr(Stat, AttrSet({attrOSAttr, attrXAttr, attrCatInfo})))
    Out.Fail(Out.AttrsSet, Dst.ErrorCode, u"cannot make it read-only: " + Dst.Name);
}

mode_t ProcessUmask() {
  static const mode_t Mask = [] {
    FILE* F = fopen("/proc/self/status", "re");
    unsigned M = 022;
    if (F) {
      char Line[256];
      while (fgets(Line, sizeof Line, F))
        if (sscanf(Line, "Umask: %o", &M) == 1) break;
      fclose(F);
    }
    return mode_t(M & 0777);
  }();
  return Mask;
}

namespace {
// The permission bits a copy of a file with status Source gets when the
// copy's owner and group are Dest's: set-id bits only where root carried the
// source's owner (group) over.
mode_t ModeForCopy(const struct stat& Source, const struct stat& Dest, bool OwnerCopied,
                   bool GroupCopied) {
  mode_t M = Source.st_mode & 07777;
  const bool Root = (OwnerCopied || GroupCopied) && ::geteuid() == 0;
  if (!(Root && OwnerCopied && Dest.st_uid == Source.st_uid)) M &= ~mode_t(S_ISUID);
  if (!(Root && GroupCopied && Dest.st_gid == Source.st_gid)) M &= ~mode_t(S_ISGID);
  return M;
}
} // namespace

void ApplyDestModeLast(tWinFile64& Dst, const TDestPropsPlan& Plan, TDestPropsOutcome& Out, int Fd,
                       const struct stat* Known) {
  if (Plan.Mode < 0) return;
  const std::string Name = Fd >= 0 ? std::string() : Native(Dst.Name);
  struct stat Now {};
  if (Known && Fd >= 0) Now = *Known;
  // Followed: an unnamed copy goes by its /proc name (or the descriptor
  // given for it); the change itself never follows a link below a base.
  if (!(Known && Fd >= 0) && (Fd >= 0 ? ::fstat(Fd, &Now) : BeneathStat(Name, Now, true)) != 0) {
    Out.Fail(Out.AttrsSet, WinErrorFromErrno(errno), u"cannot set its permissions: " + Dst.Name);
    return;
  }
  struct stat Source {};
  Source.st_mode = mode_t(Plan.Mode);
  Source.st_uid = Plan.SourceUid;
  Source.st_gid = Plan.SourceGid;
  mode_t M = ModeForCopy(Source, Now, Plan.Security && Plan.Owner, Plan.Security && Plan.Group);
  if (Plan.Writable) M |= S_IWUSR;
  if ((Now.st_mode & 07777) != M && (Fd >= 0 ? ::fchmod(Fd, M) : BeneathChmod(Name, M)) != 0)
    Out.Fail(Out.AttrsSet, WinErrorFromErrno(errno), u"cannot set its permissions: " + Dst.Name);
}

bool DestLastWriteTime(const UnicodeString& Path, TFileTime& Time) {
  TSearchRecW Rec;
  const uint64_t e = FindFirstLong(Path, 495, Rec);
  if (e != 0) {
    SetLastError(static_cast<uint32_t>(e));
    return false;
  }
  Time = Rec.FindData.ftLastWriteTime;
  FindCloseLong(Rec);
  return true;
}

std::atomic<bool> LogAttributeChanges{false};

namespace {

constexpr std::string_view InterimTag = ".qvcopy";

void SplitNative(const UnicodeString& Path, std::string& Prefix, std::string& Dir,
                 std::string& Base) {
  const std::string Full = Native(Path);
  const size_t Slash = Full.rfind('/');
  Prefix = Slash == std::string::npos ? std::string() : Full.substr(0, Slash + 1);
  Dir = Prefix.empty() ? std::string(".") : Full.substr(0, Slash ? Slash : 1);
  Base = Slash == std::string::npos ? Full : Full.substr(Slash + 1);
  // Room for the dot and the tag within the 255-byte name limit, cut at a
  // character boundary.
  if (Base.size() > 200) {
    size_t Cut = 200;
    while (Cut > 0 && (static_cast<unsigned char>(Base[Cut]) & 0xC0) == 0x80)
      --Cut;
    Base.resize(Cut);
  }
}

std::string RandomTail() {
  static thread_local std::mt19937_64 Rng{std::random_device{}()};
  static const char Alnum[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string T = "-";
  for (int i = 0; i < 8; ++i)
    T += Alnum[Rng() % 36];
  return T;
}

int64_t CodeOfErrno(int E) {
  return E == ENOENT ? int64_t(ERROR_PATH_NOT_FOUND) : int64_t(WinErrorFromErrno(E));
}

} // namespace

bool OpenInterimDest(tWinFile64& F, const UnicodeString& FinalPath, int64_t& Code,
                     struct stat* Created) {
  std::string Prefix, Dir, Base;
  SplitNative(FinalPath, Prefix, Dir, Base);
  if (F.isOpen()) F.Close();
  const std::string Plain = Prefix + "." + Base + std::string(InterimTag);
  Code = ERROR_FILE_EXISTS;
  for (int Try = 0; Try < 52; ++Try) {
    const std::string Name = Try < 2 ? Plain : Plain + RandomTail();
    // Created and opened in one call: a new copy costs no second open.
    // Owner-only until it is complete: the source's permissions come last.
    // Marked and locked before it gets its name, where the file system has
    // files without a name: a kill never leaves an unmarked file behind.
    TUniqueFd Fd(BeneathOpen(Dir, O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
    if (Fd.Valid()) {
      (void)MarkInterimFile(Fd.Get(), Name.substr(Prefix.size()));
      if (::flock(Fd.Get(), LOCK_EX | LOCK_NB) != 0 || BeneathLinkFd(Fd.Get(), Name) != 0) {
        const int E = errno;
        Fd.Reset();
        errno = E;
      }
    } else {
      Fd.Reset(BeneathOpen(Name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    }
    if (Fd.Valid() && Fd.Get() <= 2) Fd.Reset(::fcntl(Fd.Get(), F_DUPFD_CLOEXEC, 3));
    if (!Fd.Valid()) {
      if (errno != EEXIST) {
        Code = CodeOfErrno(errno);
        break;
      }
      if (Try == 0) {
        // A killed copy's leftover under the plain name goes now.
        const TUniqueFd DirFd(BeneathOpen(Dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (DirFd.Valid()) RemoveStaleInterimFile(DirFd.Get(), Name.substr(Prefix.size()).c_str());
      }
      continue;
    }
    F.Name = FromNative(Name);
    if (typeid(F) == typeid(tWinFile64)) {
      // Unbuffered where asked for and the file system allows it (set after
      // the creation: a refused O_DIRECT open would leave the file behind).
      if (F.ExtraOpeningFlags & FILE_FLAG_NO_BUFFERING)
        (void)::fcntl(Fd.Get(), F_SETFL, ::fcntl(Fd.Get(), F_GETFL) | O_DIRECT);
      F.Handle = static_cast<uintptr_t>(Fd.Release());
      F.TrackedPosition = 0;
      F.ErrorCode = 0;
    } else {
      // A file layer of its own opens the file its own way.
      Fd.Reset();
      if (!F.OpenForWriting()) {
        Code = F.ErrorCode;
        BeneathUnlink(Name);
        break;
      }
    }
    // Between the creation and the lock a cleaner may have taken the empty
    // file for a leftover and removed it: then the name is not ours any more
    // (a new file has no other links).
    const int HFd = static_cast<int>(F.Handle);
    struct stat Mine {};
    if (::flock(HFd, LOCK_EX | LOCK_NB) != 0 || ::fstat(HFd, &Mine) != 0 || Mine.st_nlink == 0) {
      F.Close();
      continue;
    }
    (void)MarkInterimFile(HFd, Name.substr(Prefix.size()));
    if (Created) *Created = Mine;
    Code = 0;
    return true;
  }
  F.Name.clear();
  SetLastError(static_cast<uint32_t>(Code));
  return false;
}

namespace {

std::string ProcFdPath(int Fd) {
  return "/proc/self/fd/" + std::to_string(Fd);
}

bool ProcFdUsable() {
  static const bool Usable = ::access("/proc/self/fd", X_OK) == 0;
  return Usable;
}

} // namespace

bool OpenAnonymousDest(tWinFile64& F, const UnicodeString& FinalPath, TUniqueFd& Keep,
                       struct stat* Created) {
  if (!ProcFdUsable()) return false;
  // Only the folder is needed: the path cut at its last slash, in place.
  std::string Dir = Native(FinalPath);
  const size_t Slash = Dir.rfind('/');
  if (Slash == std::string::npos)
    Dir = ".";
  else
    Dir.resize(Slash ? Slash : 1);
  TUniqueFd Fd(BeneathOpen(Dir, O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
  if (Fd.Valid() && Fd.Get() <= 2) Fd.Reset(::fcntl(Fd.Get(), F_DUPFD_CLOEXEC, 3));
  if (!Fd.Valid()) return false;
  TUniqueFd Second(::fcntl(Fd.Get(), F_DUPFD_CLOEXEC, 3));
  struct stat St {};
  if (!Second.Valid() || ::fstat(Fd.Get(), &St) != 0) return false;
  if (F.isOpen()) F.Close();
  if (F.ExtraOpeningFlags & FILE_FLAG_NO_BUFFERING)
    (void)::fcntl(Fd.Get(), F_SETFL, ::fcntl(Fd.Get(), F_GETFL) | O_DIRECT);
  F.Name = FromNative(ProcFdPath(Second.Get()));
  F.Handle = static_cast<uintptr_t>(Fd.Release());
  F.TrackedPosition = 0;
  F.ErrorCode = 0;
  Keep = std::move(Second);
  if (Created) *Created = St;
  return true;
}

bool LinkAnonymousDest(int Fd, const std::string& Final) {
  // Through the folders below the base: a folder swapped for a link on the
  // way is refused, never followed.
  return BeneathLinkFd(Fd, Final) == 0;
}

bool LinkAnonymousInterim(int Fd, const UnicodeString& FinalPath, UnicodeString& Named) {
  std::string Prefix, Dir, Base;
  SplitNative(FinalPath, Prefix, Dir, Base);
  for (int Try = 0; Try < 20; ++Try) {
    const std::string Name = Prefix + "." + Base + std::string(InterimTag) + RandomTail();
    if (LinkAnonymousDest(Fd, Name)) {
      Named = FromNative(Name);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool SetAsideInTheWay(const UnicodeString& Path, UnicodeString& AsideName, int64_t& Code) {
  std::string Prefix, Dir, Base;
  SplitNative(Path, Prefix, Dir, Base);
  const std::string From = Native(Path);
  for (int Try = 0; Try < 20; ++Try) {
    const std::string To = Prefix + "." + Base + std::string(InterimTag) + RandomTail();
    if (BeneathRename(From, To, RENAME_NOREPLACE) == 0) {
      AsideName = FromNative(To);
      Code = 0;
      return true;
    }
    if (errno != EEXIST) break;
  }
  Code = errno == EEXIST ? int64_t(ERROR_FILE_EXISTS) : CodeOfErrno(errno);
  SetLastError(static_cast<uint32_t>(Code));
  return false;
}

bool FinishSetAside(UnicodeString& AsideName, const UnicodeString& Path, bool CopySucceeded) {
  if (AsideName.empty()) return true;
  const std::string Aside = Native(AsideName);
  if (CopySucceeded) {
    if (BeneathRemoveTree(Aside) != 0) {
      SetLastError(WinErrorFromErrno(errno));
      return false;
    }
  } else if (BeneathRename(Aside, Native(Path), RENAME_NOREPLACE) != 0) {
    SetLastError(WinErrorFromErrno(errno));
    return false;
  }
  AsideName.clear();
  return true;
}
