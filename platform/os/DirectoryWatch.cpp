/*
 * Turns raw inotify notices into changes whose paths are relative to the base folder. Start walks
 * the tree and sets one watch per folder; Read drains the descriptor, maps each notice's watch
 * number back to a folder, and adds watches for folders that appear. AddOne enters each watch in
 * both FPaths and FWatches, one for each direction of lookup. A rename comes as two notices tied
 * by a cookie, so its first half is held, even across calls of Read, until the second half or
 * FlushPendingMove settles it. Fail records why notices can no longer be relied on, and that state
 * is never cleared.
 */
#include "DirectoryWatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>

namespace {

// A file made without a name (O_TMPFILE) is reported as "#" and its inode
// number while it is written; it is no entry of the folder until it gets a
// name, whose own notice follows.
bool IsUnnamedFile(const std::string& Path, const char* Name) {
  // "#" followed by digits alone, such as "#1234", is a candidate; "#" by itself or "#12a" is an
  // ordinary name.
  if (Name[0] != '#' || !Name[1]) return false;
  for (const char* C = Name + 1; *C; ++C)
    if (*C < '0' || *C > '9') return false;
  struct stat St {};
  // A real file may carry such a name too, so only one that cannot be found in the folder counts
  // as unnamed.
  return lstat(Path.c_str(), &St) != 0 && errno == ENOENT;
}

// IN_MODIFY is left out: a file being written announces itself once, when
// it is closed.
constexpr uint32_t WatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                               IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                               IN_ONLYDIR | IN_EXCL_UNLINK;

// A folder below the base, opened from the base without following links.
int OpenBeneath(int BaseFd, const std::string& Rel) {
  // The base itself: a duplicate is returned, so the caller can close the result without closing
  // BaseFd.
  if (Rel.empty()) return fcntl(BaseFd, F_DUPFD_CLOEXEC, 0);
  open_how How{};
  How.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // O_NOFOLLOW guards only the last part of the path; RESOLVE_NO_SYMLINKS refuses a link at every
  // level.
  How.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const long Fd = syscall(SYS_openat2, BaseFd, Rel.c_str(), &How, sizeof How);
  if (Fd >= 0 || errno != ENOSYS) return int(Fd);
  // Older kernels: one level at a time.
  TUniqueFd Cur(fcntl(BaseFd, F_DUPFD_CLOEXEC, 0));
  size_t Pos = 0;
  while (Cur.Valid() && Pos <= Rel.size()) {
    // For "a/b" the first round opens "a" and sets Pos to 2, the second opens "b" and sets Pos to
    // 4, past the size of 3, which ends the loop.
    const size_t Next = std::min(Rel.find('/', Pos), Rel.size());
    const std::string Part = Rel.substr(Pos, Next - Pos);
    if (Part == ".." || Part == ".") {
      errno = EXDEV;
      return -1;
    }
    // The next level is opened relative to Cur before the assignment replaces it, so the parent is
    // still open during the call.
    Cur =
        TUniqueFd(openat(Cur.Get(), Part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Pos = Next + 1;
  }
  return Cur.Release();
}

// The names of the folders directly in Fd (links are no folders here).
bool SubFolders(int Fd, std::vector<std::string>& Names) {
  // closedir closes the descriptor it was given, so it gets a duplicate and Fd stays with the
  // caller. Both share one read position: a second listing through the same open folder would
  // start where the first ended.
  const int Dup = fcntl(Fd, F_DUPFD_CLOEXEC, 0);
  if (Dup < 0) return false;
  DIR* D = fdopendir(Dup);
  if (!D) {
    close(Dup);
    return false;
  }
  while (dirent* E = readdir(D)) {
    if (!strcmp(E->d_name, ".") || !strcmp(E->d_name, "..")) continue;
    bool IsDir = E->d_type == DT_DIR;
    // Some file systems do not fill in d_type; the entry is then looked up without following
    // links, so a link to a folder still does not count.
    if (E->d_type == DT_UNKNOWN) {
      struct stat St {};
      IsDir = fstatat(Fd, E->d_name, &St, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(St.st_mode);
    }
    if (IsDir) Names.emplace_back(E->d_name);
  }
  closedir(D);
  return true;
}

std::string JoinRel(const std::string& Parent, const std::string& Name) {
  return Parent.empty() ? Name : Parent + "/" + Name;
}

// The test for "/" after the prefix keeps "ab" from counting as a folder below "a".
bool IsSameOrBelow(const std::string& Path, const std::string& Folder) {
  return Path == Folder ||
         (Path.size() > Folder.size() && Path.compare(0, Folder.size(), Folder) == 0 &&
          Path[Folder.size()] == '/');
}

} // namespace

TDirectoryWatch::TDirectoryWatch(std::string Base, bool Recursive)
    : FBase(std::move(Base)), FRecursive(Recursive) {
  // Paths are built as base, "/" and name, so "/data//" is cut to "/data"; the root "/" keeps its
  // only character.
  while (FBase.size() > 1 && FBase.back() == '/')
    FBase.pop_back();
}

TDirectoryWatch::~TDirectoryWatch() = default;

long TDirectoryWatch::MaxUserWatches() {
  // Inside a user namespace its own limit may be lower than the system's:
  // the lower one holds.
  long Limit = 0;
  for (const char* F :
       {"/proc/sys/fs/inotify/max_user_watches", "/proc/sys/user/max_inotify_watches"}) {
    std::ifstream In(F);
    long N = 0;
    // A file that cannot be read or holds no positive number is passed over: 65536 and 1024 give
    // 1024, a lone 65536 stays.
    if (In >> N && N > 0 && (Limit == 0 || N < Limit)) Limit = N;
  }
  return Limit;
}

// The base counts as one folder, and a base that cannot be opened gives 0. With Limit 100 the walk
// ends at 101, which tells the caller that the limit is passed without walking the rest.
size_t TDirectoryWatch::CountFolders(const std::string& Base, size_t Limit) {
  TUniqueFd BaseFd(open(Base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!BaseFd.Valid()) return 0;
  size_t Count = 0;
  std::deque<std::string> Todo{std::string()};
  while (!Todo.empty() && (Limit == 0 || Count <= Limit)) {
    const std::string Rel = std::move(Todo.front());
    Todo.pop_front();
    TUniqueFd Fd(OpenBeneath(BaseFd.Get(), Rel));
    if (!Fd.Valid()) continue;
    ++Count;
    std::vector<std::string> Names;
    SubFolders(Fd.Get(), Names);
    for (const std::string& N : Names)
      Todo.push_back(JoinRel(Rel, N));
  }
  return Count;
}

// The first reason is kept, since later failures may only follow from it. Any text here makes
// Broken() true.
void TDirectoryWatch::Fail(const std::string& Why) {
  if (FReason.empty()) FReason = Why;
}

bool TDirectoryWatch::Start() {
  FFd = TUniqueFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!FFd.Valid()) {
    Fail("inotify is not available: " + std::string(strerror(errno)));
    return false;
  }
  if (FRecursive) {
    const long Limit = MaxUserWatches();
    // A limit of 0 means it could not be read; the check is then skipped and AddOne meets the
    // limit itself. Passing the check is no promise either, as other watches of the same user
    // count against the limit.
    if (Limit > 0) {
      const size_t Needed = CountFolders(FBase, 0);
      if (Needed > size_t(Limit)) {
        Fail("The folder tree " + FBase + " has " + std::to_string(Needed) +
             " folders, more than the limit of inotify watches allows "
             "(fs.inotify.max_user_watches = " +
             std::to_string(Limit) + "); it needs at least " + std::to_string(Needed) + ".");
        return false;
      }
    }
  }
  return AddTree(std::string()) && !Broken();
}

bool TDirectoryWatch::AddOne(int DirFd, const std::string& Rel) {
  // inotify_add_watch takes a path, not a descriptor. This one leads to the folder already opened,
  // so the watch lands on it even if its name has changed hands since.
  const std::string Proc = "/proc/self/fd/" + std::to_string(DirFd);
  const int Wd = inotify_add_watch(FFd.Get(), Proc.c_str(), WatchMask);
  if (Wd < 0) {
    // errno is saved first, because the calls that build the message may overwrite it.
    const int E = errno;
    if (E == ENOSPC) {
      const long Limit = MaxUserWatches();
      Fail(
          "Could not watch " + JoinRel(FBase, Rel) +
          ": the limit of inotify watches (fs.inotify.max_user_watches = " + std::to_string(Limit) +
          ") is used up; this tree alone needs " + std::to_string(CountFolders(FBase, 0)) + ".");
    } else {
      Fail("Could not watch " + JoinRel(FBase, Rel) + ": " + strerror(E));
    }
    return false;
  }
  // A folder renamed back and forth may come back under a known watch.
  auto Old = FPaths.find(Wd);
  // The kernel returns the existing number for a folder already watched. If watch 7 stood for "a"
  // and now comes back for "b", the entry "a" goes and 7 is filed under "b".
  if (Old != FPaths.end()) FWatches.erase(Old->second);
  FPaths[Wd] = Rel;
  FWatches[Rel] = Wd;
  return true;
}

// Walks breadth first from Rel, where "" is the base. Each way of returning false goes through
// Fail, so callers that ignore the result still find the watch broken.
bool TDirectoryWatch::AddTree(const std::string& Rel) {
  TUniqueFd BaseFd(open(FBase.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!BaseFd.Valid()) {
    Fail("Cannot open " + FBase + ": " + strerror(errno));
    return false;
  }
  std::deque<std::string> Todo{Rel};
  while (!Todo.empty()) {
    const std::string R = std::move(Todo.front());
    Todo.pop_front();
    TUniqueFd Fd(OpenBeneath(BaseFd.Get(), R));
    if (!Fd.Valid()) {
      // Gone again (or became a link) before it could be watched: its
      // parent's notice of that follows, nothing is lost.
      if (R.empty()) {
        Fail("Cannot open " + FBase + ": " + strerror(errno));
        return false;
      }
      continue;
    }
    // The watch comes before the listing: a subfolder made in between is then listed, announced or
    // both. The other order would leave a gap in which one could be missed.
    if (!AddOne(Fd.Get(), R)) return false;
    if (!FRecursive) break;
    std::vector<std::string> Names;
    SubFolders(Fd.Get(), Names);
    for (const std::string& N : Names)
      Todo.push_back(JoinRel(R, N));
  }
  return true;
}

void TDirectoryWatch::DropTree(const std::string& Rel) {
  auto It = FWatches.lower_bound(Rel);
  while (It != FWatches.end() && IsSameOrBelow(It->first, Rel)) {
    // The kernel answers with an IN_IGNORED notice; its number is no longer in FPaths by then, so
    // Read passes over it.
    inotify_rm_watch(FFd.Get(), It->second);
    FPaths.erase(It->second);
    It = FWatches.erase(It);
  }
}

// Watches stay with their folders through a rename, so only the names change: from "a" to "x/b",
// the entry "a/c" becomes "x/b/c" under the same number.
void TDirectoryWatch::RenameTree(const std::string& From, const std::string& To) {
  std::vector<std::pair<std::string, int>> Moved;
  auto It = FWatches.lower_bound(From);
  while (It != FWatches.end() && IsSameOrBelow(It->first, From)) {
    Moved.emplace_back(To + It->first.substr(From.size()), It->second);
    It = FWatches.erase(It);
  }
  for (auto& [Path, Wd] : Moved) {
    FPaths[Wd] = Path;
    FWatches[Path] = Wd;
  }
}

std::string TDirectoryWatch::Join(int Wd, const char* Name, uint32_t Len) const {
  auto It = FPaths.find(Wd);
  const std::string Parent = It == FPaths.end() ? std::string() : It->second;
  // The kernel pads names with null bytes, so Len may exceed the name's length. A Len of 0 means
  // the notice concerns the watched folder itself, and the result is that folder's path.
  const std::string N(Name, strnlen(Name, Len));
  return N.empty() ? Parent : JoinRel(Parent, N);
}

void TDirectoryWatch::FlushPendingMove(std::vector<TWatchEvent>& Out) {
  if (!FPendingCookie) return;
  FPendingCookie = 0;
  // An inotify watch stays with its folder wherever that goes, which is why a folder's departure
  // calls DropTree; a file has no watch of its own here.
  if (FPendingFrom.IsFolder) DropTree(FPendingFrom.RelPath);
  FPendingFrom.Action = TWatchEvent::Removed;
  Out.push_back(std::move(FPendingFrom));
}

bool TDirectoryWatch::Read(std::vector<TWatchEvent>& Out) {
  if (!FFd.Valid()) return false;
  // The kernel hands over whole notices only, so none is split between two reads. The alignment
  // allows the buffer to be read as inotify_event.
  alignas(inotify_event) char Buf[65536];
  for (;;) {
    const ssize_t N = read(FFd.Get(), Buf, sizeof Buf);
    if (N < 0) {
      if (errno == EINTR) continue;
      // The descriptor does not block, so EAGAIN is the normal end: the queue is empty.
      if (errno == EAGAIN) break;
      Fail("Reading the change notices failed: " + std::string(strerror(errno)));
      break;
    }
    if (N == 0) break;
    for (ssize_t Pos = 0; Pos < N;) {
      const auto* E = reinterpret_cast<const inotify_event*>(Buf + Pos);
      // Pos moves on before any of the branches below can continue the loop. A 16-byte header with
      // 16 bytes of padded name advances it by 32.
      Pos += ssize_t(sizeof(inotify_event) + E->len);
      // This notice belongs to no watch, so it must be tested before the lookup in FPaths would
      // discard it.
      if (E->mask & IN_Q_OVERFLOW) {
        Fail("The kernel's queue of change notices overflowed.");
        continue;
      }
      const bool IsDir = (E->mask & IN_ISDIR) != 0;
      const auto Base = FWatches.find(std::string());
      const bool OnBase = Base != FWatches.end() && Base->second == E->wd;
      // For a folder below the base, the parent's watch reports the same deletion or move by name,
      // so only the base's own notice matters here. An unmount breaks the watch wherever it
      // happens.
      if (E->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        if (OnBase || (E->mask & IN_UNMOUNT))
          Fail("The watched folder " + FBase + " was moved away or deleted.");
        continue;
      }
      if (E->mask & IN_IGNORED) {
        auto It = FPaths.find(E->wd);
        if (It != FPaths.end()) {
          if (It->second.empty())
            Fail("The watched folder " + FBase + " was moved away or deleted.");
          FWatches.erase(It->second);
          FPaths.erase(It);
        }
        continue;
      }
      if (!FPaths.count(E->wd)) continue; // a watch already dropped
      const std::string Rel = Join(E->wd, E->name, E->len);
      // A move away waits for its arrival, which the kernel queues next.
      if (FPendingCookie && !((E->mask & IN_MOVED_TO) && E->cookie == FPendingCookie))
        FlushPendingMove(Out);
      if (E->mask & IN_MOVED_FROM) {
        // FPendingCookie uses 0 for "nothing held", so a cookie of 0 is stored as 1.
        FPendingCookie = E->cookie ? E->cookie : 1;
        FPendingFrom = {TWatchEvent::OldName, Rel, IsDir};
      } else if (E->mask & IN_MOVED_TO) {
        if (FPendingCookie && E->cookie == FPendingCookie) {
          FPendingCookie = 0;
          // This needs the old path, so it must run before FPendingFrom is moved into Out.
          if (IsDir && FRecursive) RenameTree(FPendingFrom.RelPath, Rel);
          Out.push_back(std::move(FPendingFrom));
          Out.push_back({TWatchEvent::NewName, Rel, IsDir});
        } else {
          Out.push_back({TWatchEvent::Added, Rel, IsDir});
          // A folder moved in from outside brings subfolders that have no watches yet.
          if (IsDir && FRecursive) AddTree(Rel);
        }
      } else if (E->mask & IN_CREATE) {
        Out.push_back({TWatchEvent::Added, Rel, IsDir});
        // What is made inside before the watch stands is found by the
        // scan of the new folder's subtree.
        if (IsDir && FRecursive) AddTree(Rel);
      } else if (E->mask & IN_DELETE) {
        Out.push_back({TWatchEvent::Removed, Rel, IsDir});
      } else if (E->mask & (IN_CLOSE_WRITE | IN_ATTRIB)) {
        // A len of 0 is a notice about the folder itself, which has no entry name to test.
        if (E->len && IsUnnamedFile(FBase + "/" + Rel, E->name)) continue;
        Out.push_back({TWatchEvent::Modified, Rel, IsDir});
      }
    }
  }
  // A move still held is left for the next Read, as its arrival may not have been queued yet. Out
  // may hold changes even when the result is false.
  return !Broken();
}
