// Bases of the running sides and the lookup of paths below them.
#include "Beneath.h"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

namespace {

struct TBaseEntry {
  uint64_t Id;
  std::string Path;  // as named, without trailing "/"
  std::string Alias; // the same folder with its links resolved, when it differs
  std::shared_ptr<TUniqueFd> Fd;
  bool Own = false; // looked up from "/" for every path, never kept open
};

std::shared_mutex RegistryLock;
std::vector<TBaseEntry> BaseRegistry;
uint64_t NextId = 1;
std::atomic<bool> Openat2Usable{true};
thread_local std::string LastRefusal;

// The folders kept open by a TBeneathFolderScope of this thread. A resolved
// path shares its folder's descriptor, so an entry replaced or forgotten
// stays open as long as the caller uses it. A folder renamed or removed
// through these calls on any thread counts as a change: every thread drops
// what it keeps before its next lookup.
struct TKeptFolder {
  std::shared_ptr<TUniqueFd> Base;
  std::string Rel;
  std::shared_ptr<const TUniqueFd> Fd;
  bool Known = false; // Dev and Ino of the folder, asked when first needed
  dev_t Dev = 0;
  ino_t Ino = 0;
  uint64_t Checked = 0; // the scope in which it was opened or last checked
};
constexpr size_t MaxKeptFolders = 16;
std::atomic<uint64_t> FolderChanges{0};
thread_local int FolderScopeDepth = 0;
thread_local uint64_t ScopesMade = 0, InnermostScope = 0;
thread_local std::vector<TKeptFolder> KeptFolders;
thread_local uint64_t KeptAtChange = 0;
thread_local size_t NextKeptSlot = 0;

// This thread's kept folders go (another program changed one).
void DropKeptFolders() {
  const int E = errno;
  KeptFolders.clear();
  errno = E;
}

void ForgetKeptFolders() {
  const int E = errno;
  FolderChanges.fetch_add(1, std::memory_order_acq_rel);
  KeptFolders.clear();
  errno = E;
}

std::string WithoutTrailingSlashes(std::string P) {
  while (P.size() > 1 && P.back() == '/')
    P.pop_back();
  return P;
}

// Characters of Path that Base covers, 0 when Path is not Base or below it.
size_t Covered(const std::string& Path, const std::string& Base) {
  if (Base.empty()) return 0;
  if (Base == "/") return 1;
  if (Path.compare(0, Base.size(), Base) != 0) return 0;
  if (Path.size() > Base.size() && Path[Base.size()] != '/') return 0;
  return Base.size();
}

// The base folder is opened as the user named it: a link there is followed.
std::shared_ptr<TUniqueFd> OpenBase(const std::string& Path) {
  TUniqueFd Fd(::open(Path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!Fd.Valid()) return nullptr;
  return std::make_shared<TUniqueFd>(std::move(Fd));
}

// The longest registered base that covers Path, its descriptor opened now
// when the base of a side did not exist before. Length 0: no base covers
// Path. Own: the base is an own folder, its descriptor left to the caller
// and its path in BasePath.
size_t FindBase(const std::string& Path, std::shared_ptr<TUniqueFd>& Fd, std::string& BasePath,
                bool& Own) {
  uint64_t Id = 0;
  size_t Best = 0;
  Own = false;
  {
    std::shared_lock<std::shared_mutex> G(RegistryLock);
    const TBaseEntry* Found = nullptr;
    for (const TBaseEntry& E : BaseRegistry) {
      for (const std::string* B : {&E.Path, &E.Alias}) {
        const size_t N = Covered(Path, *B);
        if (N > Best) {
          Best = N;
          Found = &E;
        }
      }
    }
    if (Found) {
      Id = Found->Id;
      Fd = Found->Fd;
      Own = Found->Own;
      if (Own) BasePath = Found->Path;
    }
  }
  if (Best == 0 || Fd || Own) return Best;
  std::unique_lock<std::shared_mutex> G(RegistryLock);
  for (TBaseEntry& E : BaseRegistry) {
    if (E.Id != Id) continue;
    if (!E.Fd) E.Fd = OpenBase(E.Path);
    Fd = E.Fd;
  }
  return Best;
}

int Openat2Beneath(int Base, const std::string& Rel) {
  struct open_how How {};
  How.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  How.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int Try = 0;; ++Try) {
    const long Fd = ::syscall(SYS_openat2, Base, Rel.c_str(), &How, sizeof How);
    // EAGAIN: a rename elsewhere raced the lookup; it is repeated.
    if (Fd >= 0 || errno != EAGAIN || Try == 8) return static_cast<int>(Fd);
  }
}

// One folder at a time, none of them followed when it is a link.
int WalkBeneath(int Base, const std::vector<std::string_view>& Parts, size_t Count) {
  TUniqueFd Cur;
  for (size_t i = 0; i < Count; ++i) {
    const int At = Cur.Valid() ? Cur.Get() : Base;
    const std::string Part(Parts[i]);
    TUniqueFd Next(::openat(At, Part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat St {};
    if (!Next.Valid()) {
      const int E = errno;
      errno = (E == ENOTDIR && ::fstatat(At, Part.c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISLNK(St.st_mode))
                  ? ELOOP
                  : E;
      return -1;
    }
    if (::fstat(Next.Get(), &St) != 0 || !S_ISDIR(St.st_mode)) {
      errno = S_ISLNK(St.st_mode) ? ELOOP : ENOTDIR;
      return -1;
    }
    Cur = std::move(Next);
  }
  return Cur.Release();
}

// The first of the folders that is not one (a link), for the message.
std::string RefusedFolder(int Base, const std::string& Prefix,
                          const std::vector<std::string_view>& Parts, size_t Count) {
  std::string Rel;
  for (size_t i = 0; i < Count; ++i) {
    Rel += (i ? "/" : "") + std::string(Parts[i]);
    struct stat St {};
    if (::fstatat(Base, Rel.c_str(), &St, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(St.st_mode))
      return Prefix + "/" + Rel;
  }
  return Prefix + "/" + Rel;
}

// Whether Path is a folder above a registered own folder.
bool AboveOwnFolder(const std::string& Path) {
  if (Path.empty() || Path[0] != '/' || Path == "/") return false;
  std::shared_lock<std::shared_mutex> G(RegistryLock);
  for (const TBaseEntry& E : BaseRegistry)
    if (E.Own && Covered(E.Path, WithoutTrailingSlashes(Path)) > 0) return true;
  return false;
}

// Whether a link may be followed on the way to an own folder: nobody but
// root and this process's user can have put it there as it is.
bool TrustedLink(const struct stat& St) {
  return St.st_uid == 0 || St.st_uid == ::geteuid();
}

// Opens the folder Path from "/", one name at a time; a link on the way is
// followed only when trusted (at most 40 of them), any other is ELOOP with
// Refused naming it.
int OpenOwnFolder(const std::string& Path, std::string& Refused) {
  // The names still to go, the next one last; Original: a name of Path
  // itself, not of a link's target.
  std::vector<std::pair<std::string, bool>> Todo;
  auto Push = [&Todo](std::string_view P, bool Original) {
    std::vector<std::string> Parts;
    for (size_t Pos = 0; Pos <= P.size();) {
      size_t End = P.find('/', Pos);
      if (End == std::string_view::npos) End = P.size();
      if (End > Pos) Parts.emplace_back(P.substr(Pos, End - Pos));
      Pos = End + 1;
    }
    for (auto It = Parts.rbegin(); It != Parts.rend(); ++It)
      Todo.emplace_back(std::move(*It), Original);
  };
  auto Up = [](std::string& P) {
    const size_t Slash = P.rfind('/');
    P.erase(Slash == std::string::npos ? 0 : Slash);
  };
  Push(Path, true);
  TUniqueFd Cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!Cur.Valid()) return -1;
  std::string Walked; // where Cur is, links resolved
  std::string Shown;  // the part of Path gone so far, for messages
  int Links = 0;
  while (!Todo.empty()) {
    const auto [Name, Original] = std::move(Todo.back());
    Todo.pop_back();
    if (Name == ".") continue;
    TUniqueFd Next(::openat(Cur.Get(), Name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat St {};
    if (!Next.Valid() || ::fstat(Next.Get(), &St) != 0) return -1;
    for (std::string* P : {&Walked, Original ? &Shown : nullptr}) {
      if (!P) continue;
      if (Name == "..")
        Up(*P);
      else
        *P += "/" + Name;
    }
    if (S_ISDIR(St.st_mode)) {
      Cur = std::move(Next);
      continue;
    }
    if (!S_ISLNK(St.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    char Target[PATH_MAX];
    const ssize_t N = TrustedLink(St) && Links < 40
                          ? ::readlinkat(Next.Get(), "", Target, sizeof Target - 1)
                          : -1;
    if (N <= 0) {
      Refused = Original ? Shown : Walked;
      LastRefusal = Refused;
      errno = ELOOP;
      return -1;
    }
    ++Links;
    const std::string_view T(Target, size_t(N));
    Up(Walked);
    if (T[0] == '/') {
      Cur.Reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!Cur.Valid()) return -1;
      Walked.clear();
    }
    Push(T, false);
  }
  return Cur.Release();
}

// An own folder, or a folder above one, as the entry (in the folder above
// it) or as the folder itself.
TBeneathPath ResolveByWalk(const std::string& Path, bool EntryItself) {
  TBeneathPath R;
  R.Below = true;
  const std::string P = WithoutTrailingSlashes(Path);
  std::string Folder = P;
  R.Name = ".";
  if (EntryItself) {
    const size_t Slash = P.rfind('/');
    Folder = Slash == 0 ? "/" : P.substr(0, Slash);
    R.Name = P.substr(Slash + 1);
    if (R.Name == "." || R.Name == "..") {
      R.Error = EINVAL;
      return R;
    }
  }
  const int Fd = OpenOwnFolder(Folder, R.Refused);
  if (Fd < 0) {
    R.Error = errno;
    return R;
  }
  R.Parent.Reset(Fd);
  R.Dir = Fd;
  return R;
}

} // namespace

TBeneathFolderScope::TBeneathFolderScope() : FOuter(InnermostScope) {
  ++FolderScopeDepth;
  InnermostScope = ++ScopesMade;
}

TBeneathFolderScope::~TBeneathFolderScope() {
  InnermostScope = FOuter;
  if (--FolderScopeDepth == 0) {
    const int E = errno;
    KeptFolders.clear();
    errno = E;
  }
}

TBeneathBase::TBeneathBase(const std::string& Path, TKind Kind) {
  if (Path.empty() || Path[0] != '/') return;
  TBaseEntry E;
  E.Path = WithoutTrailingSlashes(Path);
  E.Own = Kind == OwnFolder;
  // Paths below an own folder go by its name alone: resolving its links
  // here would follow what another user may have planted.
  if (char* Real = E.Own ? nullptr : ::realpath(E.Path.c_str(), nullptr)) {
    if (E.Path != Real) E.Alias = Real;
    std::free(Real);
  }
  if (!E.Own) E.Fd = OpenBase(E.Path);
  std::unique_lock<std::shared_mutex> G(RegistryLock);
  E.Id = FId = NextId++;
  BaseRegistry.push_back(std::move(E));
}

TBeneathBase::~TBeneathBase() {
  if (FId == 0) return;
  std::unique_lock<std::shared_mutex> G(RegistryLock);
  for (auto It = BaseRegistry.begin(); It != BaseRegistry.end(); ++It) {
    if (It->Id == FId) {
      BaseRegistry.erase(It);
      break;
    }
  }
}

void BeneathUseOpenat2(bool Use) {
  Openat2Usable = Use;
}

bool BeneathCovered(const std::string& Path) {
  std::shared_lock<std::shared_mutex> G(RegistryLock);
  for (const TBaseEntry& E : BaseRegistry)
    for (const std::string* B : {&E.Path, &E.Alias})
      if (Covered(Path, *B) > 0) return true;
  return false;
}

std::string TakeBeneathRefusal() {
  std::string R;
  R.swap(LastRefusal);
  return R;
}

namespace {

// The names below the base in Rel, "." and ".." taken away: none of the
// folders is a link (or the lookup fails), so ".." is the folder above, as
// written. Any: Rel names anything at all. EXDEV for a ".." above the base.
int SplitBelow(std::string_view Rel, std::vector<std::string_view>& Parts, bool& Any) {
  Parts.clear();
  Any = false;
  for (size_t Pos = 0; Pos <= Rel.size();) {
    size_t End = Rel.find('/', Pos);
    if (End == std::string_view::npos) End = Rel.size();
    const std::string_view Part = Rel.substr(Pos, End - Pos);
    Pos = End + 1;
    if (Part.empty()) continue;
    Any = true;
    if (Part == ".") continue;
    if (Part == "..") {
      if (Parts.empty()) return EXDEV;
      Parts.pop_back();
      continue;
    }
    Parts.push_back(Part);
  }
  return 0;
}

void JoinParts(const std::vector<std::string_view>& Parts, size_t Count, std::string& Out) {
  Out.clear();
  for (size_t i = 0; i < Count; ++i) {
    if (i) Out += '/';
    Out += Parts[i];
  }
}

// Reused by every lookup of the thread: a lookup makes no text it does not
// return.
thread_local std::vector<std::string_view> LookupParts;
thread_local std::string LookupFolders;

// The path from its base, "." and ".." gone (empty when none covers it).
std::string RelBelowBase(const std::string& Path) {
  std::shared_ptr<TUniqueFd> Base;
  std::string BasePath;
  bool Own = false, Any = false;
  const size_t Len = FindBase(Path, Base, BasePath, Own);
  std::vector<std::string_view> Parts;
  std::string Rel;
  if (Len > 0 && SplitBelow(std::string_view(Path).substr(Len), Parts, Any) == 0)
    JoinParts(Parts, Parts.size(), Rel);
  return Rel;
}

} // namespace

TBeneathPath BeneathResolve(const std::string& Path, bool EntryItself) {
  TBeneathPath R;
  if (Path.empty() || Path[0] != '/') {
    R.Name = Path;
    return R;
  }
  std::shared_ptr<TUniqueFd> Base;
  std::string BasePath;
  bool Own = false;
  const size_t Len = FindBase(Path, Base, BasePath, Own);
  if (Len == 0) {
    if (AboveOwnFolder(Path)) return ResolveByWalk(Path, EntryItself);
    R.Name = Path;
    return R;
  }
  std::vector<std::string_view>& Parts = LookupParts;
  bool Any = false;
  if (SplitBelow(std::string_view(Path).substr(Len), Parts, Any) != 0) {
    R.Name = Path;
    R.Below = true;
    R.Error = EXDEV;
    return R;
  }
  // An own folder is opened anew, so that a swap is seen at once.
  if (Own) {
    if (!Any) return ResolveByWalk(BasePath, EntryItself);
    TUniqueFd Fd(OpenOwnFolder(BasePath, R.Refused));
    if (!Fd.Valid()) {
      R.Name = Path;
      R.Below = true;
      R.Error = errno;
      return R;
    }
    Base = std::make_shared<TUniqueFd>(std::move(Fd));
  }
  // The base itself: renamed, removed or made by its name; else through the
  // folder opened at registration.
  if (!Any && (EntryItself || !Base)) {
    R.Name = Path;
    return R;
  }
  R.Below = true;
  if (!Base || !Base->Valid()) {
    R.Name = Path;
    R.Error = ENOENT;
    return R;
  }
  R.Base = Base;
  if (Parts.empty()) {
    R.Dir = Base->Get();
    R.Name = ".";
    return R;
  }
  R.Name = std::string(Parts.back());
  const size_t Folders = Parts.size() - 1;
  if (Folders == 0) {
    R.Dir = Base->Get();
    return R;
  }
  std::string& Joined = LookupFolders;
  JoinParts(Parts, Folders, Joined);
  // An own folder's descriptor lives for this call only: nothing is kept.
  const bool Keep = FolderScopeDepth > 0 && !Own;
  if (Keep) {
    const uint64_t Changes = FolderChanges.load(std::memory_order_acquire);
    if (Changes != KeptAtChange) {
      KeptFolders.clear();
      KeptAtChange = Changes;
    }
    for (const TKeptFolder& K : KeptFolders) {
      if (K.Base == Base && K.Rel == Joined) {
        R.Folder = K.Fd;
        R.FromKept = true;
        R.Dir = K.Fd->Get();
        return R;
      }
    }
  }
  int Fd = -1;
  if (Openat2Usable.load(std::memory_order_relaxed)) {
    Fd = Openat2Beneath(Base->Get(), Joined);
    if (Fd < 0 && errno == ENOSYS) Openat2Usable = false;
  }
  if (Fd < 0 && !Openat2Usable.load(std::memory_order_relaxed))
    Fd = WalkBeneath(Base->Get(), Parts, Folders);
  if (Fd < 0) {
    R.Error = errno;
    if (R.Error == ELOOP || R.Error == ENOTDIR || R.Error == EXDEV) {
      R.Refused = RefusedFolder(Base->Get(), Path.substr(0, Len == 1 ? 0 : Len), Parts, Folders);
      if (R.Error == ELOOP) LastRefusal = R.Refused;
    }
    return R;
  }
  R.Dir = Fd;
  if (!Keep) {
    R.Parent.Reset(Fd);
    return R;
  }
  R.Folder = std::make_shared<const TUniqueFd>(Fd);
  TKeptFolder K{Base, Joined, R.Folder, false, 0, 0, InnermostScope};
  if (KeptFolders.size() < MaxKeptFolders) {
    KeptFolders.push_back(std::move(K));
  } else {
    KeptFolders[NextKeptSlot] = std::move(K);
    NextKeptSlot = (NextKeptSlot + 1) % MaxKeptFolders;
  }
  return R;
}

namespace {

// Resolves Path; false with errno set when it cannot be.
bool Resolved(const std::string& Path, TBeneathPath& R, bool EntryItself) {
  R = BeneathResolve(Path, EntryItself);
  if (R.Ok()) return true;
  errno = R.Error;
  return false;
}

std::string ProcFdPath(int Fd) {
  return "/proc/self/fd/" + std::to_string(Fd);
}

// The entry by its name inside the folder descriptor's /proc name: the
// folder is the one opened, and the l* call does not follow the final name.
std::string InFolder(const TBeneathPath& R) {
  return R.Below ? ProcFdPath(R.Dir) + "/" + R.Name : R.Name;
}

// The entry itself below a base, for the calls that have no *at form.
// Links are refused with Errno.
int EntryFd(const TBeneathPath& R, int LinkErrno) {
  TUniqueFd Fd(::openat(R.Dir, R.Name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat St {};
  if (!Fd.Valid() || ::fstat(Fd.Get(), &St) != 0) return -1;
  if (S_ISLNK(St.st_mode)) {
    errno = LinkErrno;
    return -1;
  }
  return Fd.Release();
}

thread_local std::string CheckedRel;

// Whether the kept folder R went through still has its name below its base:
// every folder on the way is one (no link) and the last is the folder kept.
// One status call per folder level, far less than opening it anew.
bool KeptFolderStillThere(const TBeneathPath& R) {
  const int E = errno;
  TKeptFolder* K = nullptr;
  for (TKeptFolder& Each : KeptFolders)
    if (Each.Fd == R.Folder) K = &Each;
  bool There = K != nullptr;
  if (There && !K->Known) {
    struct stat Own {};
    There = K->Known = ::fstat(K->Fd->Get(), &Own) == 0;
    K->Dev = Own.st_dev;
    K->Ino = Own.st_ino;
  }
  if (There) {
    CheckedRel.assign(K->Rel);
    struct stat St {};
    for (size_t End = 0; There && End != std::string::npos;) {
      End = CheckedRel.find('/', End + 1);
      if (End != std::string::npos) CheckedRel[End] = '\0';
      There = ::fstatat(K->Base->Get(), CheckedRel.c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISDIR(St.st_mode);
      if (End != std::string::npos) CheckedRel[End] = '/';
    }
    There = There && St.st_dev == K->Dev && St.st_ino == K->Ino;
    if (There) K->Checked = InnermostScope;
  }
  errno = E;
  return There;
}

// The kept folder R went through is forgotten (this thread's alone).
void ForgetKeptFolder(const TBeneathPath& R) {
  const int E = errno;
  for (auto It = KeptFolders.begin(); It != KeptFolders.end(); ++It) {
    if (It->Fd == R.Folder) {
      KeptFolders.erase(It);
      NextKeptSlot = 0;
      break;
    }
  }
  errno = E;
}

// Resolves Path again where the kept folder R went through no longer has
// its name (another program moved it, removed it or put a link in its
// place); true when R can be used.
bool ResolvedAgainIfMoved(const std::string& Path, TBeneathPath& R, bool EntryItself) {
  if (!R.FromKept) return true;
  // Opened or checked for this file already: the same moment as a lookup.
  for (const TKeptFolder& K : KeptFolders)
    if (K.Fd == R.Folder && K.Checked == InnermostScope) return true;
  if (KeptFolderStillThere(R)) return true;
  ForgetKeptFolder(R);
  return Resolved(Path, R, EntryItself);
}

// Runs Do on the folder and name Path resolves to. A kept folder is used
// for a name made, removed or renamed only while it still has its name, so
// that nothing lands in a folder that was moved away (outside the base,
// say) or is reached through a link put in its place. Where Do answers
// ENOENT through a kept folder that no longer has its name, the path is
// looked up anew, once: "not there" is never the answer of a folder that
// is gone.
template <class TResult, class TDo>
TResult OnPath(const std::string& Path, bool EntryItself, const TDo& Do, bool Makes = false) {
  TBeneathPath R;
  if (!Resolved(Path, R, EntryItself)) return -1;
  if ((EntryItself || Makes) && !ResolvedAgainIfMoved(Path, R, EntryItself)) return -1;
  TResult Result = Do(R);
  if (Result >= 0 || errno != ENOENT || !R.FromKept || KeptFolderStillThere(R)) return Result;
  ForgetKeptFolder(R);
  if (!Resolved(Path, R, EntryItself)) return -1;
  return Do(R);
}

} // namespace

int BeneathOpen(const std::string& Path, int Flags, mode_t Mode) {
  return OnPath<int>(
      Path, false,
      [&](const TBeneathPath& R) -> int {
        if (!R.Below) return ::openat(R.Dir, R.Name.c_str(), Flags, Mode);
        const int Fd = ::openat(R.Dir, R.Name.c_str(), Flags | O_NOFOLLOW, Mode);
        if (Fd >= 0 || errno != ELOOP || (Flags & (O_NOFOLLOW | O_CREAT | O_PATH | O_ACCMODE)) ||
            !R.Base || R.Name == "." || !Openat2Usable.load())
          return Fd;
        const std::string Rel = RelBelowBase(Path);
        // A reader that follows links (a profile that copies the targets of
        // links) reads a target only where every step of it stays below the base,
        // checked by the kernel in one lookup: nothing outside is ever reached.
        struct open_how How {};
        How.flags = uint64_t(Flags | O_CLOEXEC);
        How.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        for (int Try = 0;; ++Try) {
          const long Followed =
              ::syscall(SYS_openat2, R.Base->Get(), Rel.c_str(), &How, sizeof How);
          if (Followed >= 0) return static_cast<int>(Followed);
          if (errno == ENOSYS) errno = ELOOP;
          if (errno != EAGAIN || Try == 8) return -1;
        }
      },
      (Flags & O_CREAT) != 0);
}

int BeneathStat(const std::string& Path, struct stat& St, bool FollowFinal) {
  return OnPath<int>(Path, false, [&](const TBeneathPath& R) -> int {
    return ::fstatat(R.Dir, R.Name.c_str(), &St, FollowFinal ? 0 : AT_SYMLINK_NOFOLLOW);
  });
}

int BeneathStatx(const std::string& Path, unsigned Mask, struct statx& Sx) {
  return OnPath<int>(Path, false, [&](const TBeneathPath& R) -> int {
    return ::statx(R.Dir, R.Name.c_str(), AT_SYMLINK_NOFOLLOW, Mask, &Sx);
  });
}

int BeneathUnlink(const std::string& Path) {
  return OnPath<int>(Path, true, [&](const TBeneathPath& R) -> int {
    return ::unlinkat(R.Dir, R.Name.c_str(), 0);
  });
}

int BeneathRmdir(const std::string& Path) {
  return OnPath<int>(Path, true, [&](const TBeneathPath& R) -> int {
    const int Result = ::unlinkat(R.Dir, R.Name.c_str(), AT_REMOVEDIR);
    ForgetKeptFolders();
    return Result;
  });
}

int BeneathMkdir(const std::string& Path, mode_t Mode) {
  return OnPath<int>(Path, true, [&](const TBeneathPath& R) -> int {
    return ::mkdirat(R.Dir, R.Name.c_str(), Mode);
  });
}

int BeneathRename(const std::string& From, const std::string& To, unsigned Flags) {
  TBeneathPath F, T;
  auto Rename = [&] {
    if (!Resolved(From, F, true) || !Resolved(To, T, true)) return -1;
    if (!ResolvedAgainIfMoved(From, F, true) || !ResolvedAgainIfMoved(To, T, true)) return -1;
    return Flags == 0 ? ::renameat(F.Dir, F.Name.c_str(), T.Dir, T.Name.c_str())
                      : ::renameat2(F.Dir, F.Name.c_str(), T.Dir, T.Name.c_str(), Flags);
  };
  int Result = Rename();
  // As OnPath: a kept folder that is gone is looked up anew, once.
  auto Moved = [](const TBeneathPath& R) { return R.FromKept && !KeptFolderStillThere(R); };
  if (Result < 0 && errno == ENOENT && (Moved(F) || Moved(T))) {
    DropKeptFolders();
    Result = Rename();
  }
  // A folder may have moved: what is kept open may no longer be its path.
  ForgetKeptFolders();
  return Result;
}

int BeneathChmod(const std::string& Path, mode_t Mode) {
  return OnPath<int>(Path, false, [&](const TBeneathPath& R) -> int {
    if (!R.Below) return ::fchmodat(AT_FDCWD, Path.c_str(), Mode, 0);
    // A link has no mode of its own; the entry is changed through its
    // descriptor, so a name swapped meanwhile is not followed.
    const TUniqueFd Fd(EntryFd(R, EOPNOTSUPP));
    if (!Fd.Valid()) return -1;
    return ::chmod(ProcFdPath(Fd.Get()).c_str(), Mode);
  });
}

int BeneathChown(const std::string& Path, uid_t Uid, gid_t Gid) {
  return OnPath<int>(Path, false, [&](const TBeneathPath& R) -> int {
    return ::fchownat(R.Dir, R.Name.c_str(), Uid, Gid, AT_SYMLINK_NOFOLLOW);
  });
}

int BeneathUtimens(const std::string& Path, const struct timespec Times[2]) {
  return OnPath<int>(Path, false, [&](const TBeneathPath& R) -> int {
    return ::utimensat(R.Dir, R.Name.c_str(), Times, AT_SYMLINK_NOFOLLOW);
  });
}

ssize_t BeneathReadlink(const std::string& Path, char* Buf, size_t Size) {
  return OnPath<ssize_t>(Path, false, [&](const TBeneathPath& R) -> ssize_t {
    return ::readlinkat(R.Dir, R.Name.c_str(), Buf, Size);
  });
}

int BeneathSymlink(const std::string& Target, const std::string& Path) {
  return OnPath<int>(Path, true, [&](const TBeneathPath& R) -> int {
    return ::symlinkat(Target.c_str(), R.Dir, R.Name.c_str());
  });
}

int BeneathLinkFd(int Fd, const std::string& Path) {
  return OnPath<int>(Path, true, [&](const TBeneathPath& R) -> int {
    if (::linkat(Fd, "", R.Dir, R.Name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    // Without the capability to search any folder: through the /proc name.
    if (errno != ENOENT && errno != EPERM) return -1;
    return ::linkat(AT_FDCWD, ProcFdPath(Fd).c_str(), R.Dir, R.Name.c_str(), AT_SYMLINK_FOLLOW);
  });
}

ssize_t BeneathGetXattr(const std::string& Path, const char* Name, void* Value, size_t Size) {
  return OnPath<ssize_t>(Path, false, [&](const TBeneathPath& R) -> ssize_t {
    return ::lgetxattr(InFolder(R).c_str(), Name, Value, Size);
  });
}

int BeneathSetXattr(const std::string& Path, const char* Name, const void* Value, size_t Size,
                    int Flags) {
  return OnPath<int>(Path, false, [&](const TBeneathPath& R) -> int {
    return ::lsetxattr(InFolder(R).c_str(), Name, Value, Size, Flags);
  });
}

int BeneathRemoveXattr(const std::string& Path, const char* Name) {
  return OnPath<int>(Path, false, [&](const TBeneathPath& R) -> int {
    return ::lremovexattr(InFolder(R).c_str(), Name);
  });
}

DIR* BeneathOpenDir(const std::string& Path) {
  const int Fd = BeneathOpen(Path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd < 0) return nullptr;
  DIR* D = ::fdopendir(Fd);
  if (!D) {
    const int E = errno;
    ::close(Fd);
    errno = E;
  }
  return D;
}

namespace {
// Name in Dir and everything below it; Depth bounds the recursion.
int RemoveTreeAt(int Dir, const char* Name, int Depth) {
  if (::unlinkat(Dir, Name, 0) == 0) return 0;
  // A folder answers EISDIR (EPERM on some file systems).
  const int UnlinkErr = errno;
  if (UnlinkErr != EISDIR && UnlinkErr != EPERM) return -1;
  if (Depth >= 256) {
    errno = ELOOP;
    return -1;
  }
  const int Fd = ::openat(Dir, Name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (Fd < 0) {
    if (errno == ENOTDIR) errno = UnlinkErr;
    return -1;
  }
  DIR* D = ::fdopendir(Fd);
  if (!D) {
    const int E = errno;
    ::close(Fd);
    errno = E;
    return -1;
  }
  int Err = 0;
  while (Err == 0) {
    errno = 0;
    const dirent* E = ::readdir(D);
    if (!E) {
      Err = errno;
      break;
    }
    if (std::strcmp(E->d_name, ".") == 0 || std::strcmp(E->d_name, "..") == 0) continue;
    if (RemoveTreeAt(::dirfd(D), E->d_name, Depth + 1) != 0) Err = errno;
  }
  ::closedir(D);
  if (Err != 0) {
    errno = Err;
    return -1;
  }
  return ::unlinkat(Dir, Name, AT_REMOVEDIR);
}
} // namespace

int BeneathRemoveTree(const std::string& Path) {
  return OnPath<int>(Path, true, [&](const TBeneathPath& R) -> int {
    const int Result = RemoveTreeAt(R.Dir, R.Name.c_str(), 0);
    ForgetKeptFolders();
    return Result;
  });
}
