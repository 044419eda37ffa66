#include "RecycleBin.h"

#include <fcntl.h>
#include <stdio.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Beneath.h"

namespace {

// Bounded: a trash with this many items of one name is not sane.
constexpr int MaxNameTries = 100000;

std::string ParentOf(const std::string& Path) {
  size_t p = Path.find_last_of('/');
  if (p == std::string::npos) return std::string();
  if (p == 0) return "/";
  return Path.substr(0, p);
}

std::string LastLevel(const std::string& Path) {
  size_t p = Path.find_last_of('/');
  return p == std::string::npos ? Path : Path.substr(p + 1);
}

// A folder of ours for the trash: made with mode 0700 when missing; an
// existing one must be a real folder. Below a registered trash, no link on
// the way is followed.
bool EnsureFolder(const std::string& Path, int& Err) {
  if (BeneathMkdir(Path, 0700) == 0) return true;
  if (errno != EEXIST) {
    Err = errno;
    return false;
  }
  struct stat St {};
  if (BeneathStat(Path, St) != 0) {
    Err = errno;
    return false;
  }
  if (!S_ISDIR(St.st_mode)) {
    Err = ENOTDIR;
    return false;
  }
  return true;
}

// Like EnsureFolder, with the missing parents made too.
bool EnsureFolders(const std::string& Path, int& Err) {
  struct stat St {};
  if (BeneathStat(Path, St) == 0) {
    if (S_ISDIR(St.st_mode)) return true;
    Err = ENOTDIR;
    return false;
  }
  std::string Parent = ParentOf(Path);
  if (!Parent.empty() && Parent != Path && !EnsureFolders(Parent, Err)) return false;
  return EnsureFolder(Path, Err);
}

// A per-user trash folder must be the user's own, so that nobody else
// reads what is put there.
bool EnsureUserFolder(const std::string& Path, uid_t Uid, int& Err) {
  if (!EnsureFolder(Path, Err)) return false;
  struct stat St {};
  if (lstat(Path.c_str(), &St) != 0) {
    Err = errno;
    return false;
  }
  if (St.st_uid != Uid) {
    Err = EACCES;
    return false;
  }
  return true;
}

// The device the home trash is (or would be) on: that of its nearest
// existing folder.
bool DeviceOfFolder(std::string Path, dev_t& Dev, int& Err) {
  for (int i = 0; i < 4096 && !Path.empty(); ++i) {
    struct stat St {};
    if (stat(Path.c_str(), &St) == 0) {
      Dev = St.st_dev;
      Err = 0;
      return true;
    }
    Err = errno;
    if (Err != ENOENT || Path == "/") return false;
    Path = ParentOf(Path);
  }
  Err = ELOOP;
  return false;
}

// Cuts Name so that Name + Suffix + ".trashinfo" fits a file name, at a
// character boundary of UTF-8.
std::string FitName(const std::string& Name, const std::string& Suffix) {
  const size_t Room = NAME_MAX - Suffix.size() - strlen(".trashinfo");
  if (Name.size() <= Room) return Name;
  size_t n = Room;
  while (n > 0 && (static_cast<unsigned char>(Name[n]) & 0xC0) == 0x80)
    --n;
  return Name.substr(0, n);
}

bool WriteAll(int Fd, const std::string& Text) {
  size_t Done = 0;
  while (Done < Text.size()) {
    ssize_t w = write(Fd, Text.data() + Done, Text.size() - Done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    Done += static_cast<size_t>(w);
  }
  return true;
}

} // namespace

std::string HomeTrashFolder() {
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d == '/')
    return std::string(d) + "/Trash";
  std::string Home;
  if (const char* h = std::getenv("HOME"); h && *h == '/')
    Home = h;
  else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir == '/')
    Home = pw->pw_dir;
  if (Home.empty()) return std::string();
  if (Home.size() > 1 && Home.back() == '/') Home.pop_back();
  return Home + "/.local/share/Trash";
}

std::string EncodeTrashInfoPath(const std::string& Path) {
  static const char Hex[] = "0123456789ABCDEF";
  std::string R;
  R.reserve(Path.size());
  for (unsigned char c : Path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      R += static_cast<char>(c);
    } else {
      R += '%';
      R += Hex[c >> 4];
      R += Hex[c & 15];
    }
  }
  return R;
}

std::string TrashInfoText(const std::string& EncodedPath, time_t When) {
  struct tm Tm {};
  localtime_r(&When, &Tm);
  char Date[32];
  strftime(Date, sizeof Date, "%Y-%m-%dT%H:%M:%S", &Tm);
  return "[Trash Info]\nPath=" + EncodedPath + "\nDeletionDate=" + Date + "\n";
}

std::string TrashTopFolderOf(const std::string& Path, int& Err) {
  std::string Dir = ParentOf(Path);
  struct stat St {};
  if (Dir.empty() || stat(Dir.c_str(), &St) != 0) {
    Err = Dir.empty() ? EINVAL : errno;
    return std::string();
  }
  const dev_t Dev = St.st_dev;
  for (int i = 0; i < 4096 && Dir != "/"; ++i) {
    std::string Up = ParentOf(Dir);
    if (stat(Up.c_str(), &St) != 0) {
      Err = errno;
      return std::string();
    }
    if (St.st_dev != Dev) break;
    Dir = Up;
  }
  return Dir;
}

std::string MountTrashFolder(const std::string& Top, uid_t Uid, int& Err) {
  const std::string Base = Top == "/" ? std::string() : Top;
  const std::string Shared = Base + "/.Trash";
  struct stat St {};
  if (lstat(Shared.c_str(), &St) == 0 && S_ISDIR(St.st_mode) && (St.st_mode & S_ISVTX)) {
    std::string Mine = Shared + "/" + std::to_string(Uid);
    int e = 0;
    if (EnsureUserFolder(Mine, Uid, e)) return Mine;
  }
  std::string Own = Base + "/.Trash-" + std::to_string(Uid);
  if (EnsureUserFolder(Own, Uid, Err)) return Own;
  return std::string();
}

bool MoveToTrash(const std::string& Path, const std::string& HomeTrash, TTrashedItem* Item,
                 int& Err) {
  Err = 0;
  if (Path.empty() || Path[0] != '/' || Path == "/" || Path.back() == '/') {
    Err = EINVAL;
    return false;
  }
  struct stat St {};
  if (BeneathStat(Path, St) != 0) {
    Err = errno;
    return false;
  }
  const uid_t Uid = geteuid();
  std::string Trash, InfoPath;
  dev_t HomeDev = 0;
  // A home trash whose place is unusable is an error, never a reason to
  // write into the top of some other file system.
  if (!HomeTrash.empty() && (HomeTrash[0] != '/' || !DeviceOfFolder(HomeTrash, HomeDev, Err))) {
    if (Err == 0) Err = EINVAL;
    return false;
  }
  // The trash is reached from "/" for each step, a link on the way of
  // another user never followed (a trash within a side, from the side's
  // base).
  std::unique_ptr<TBeneathBase> OwnTrash;
  auto Register = [&OwnTrash](const std::string& Folder) {
    if (!BeneathCovered(Folder))
      OwnTrash = std::make_unique<TBeneathBase>(Folder, TBeneathBase::OwnFolder);
  };
  if (!HomeTrash.empty() && HomeDev == St.st_dev) {
    Register(HomeTrash);
    if (!EnsureFolders(HomeTrash, Err)) return false;
    Trash = HomeTrash;
    InfoPath = Path;
  } else {
    std::string Top = TrashTopFolderOf(Path, Err);
    if (Top.empty()) return false;
    Trash = MountTrashFolder(Top, Uid, Err);
    if (Trash.empty()) return false;
    Register(Trash);
    // Relative to the top, so that the mount can move elsewhere.
    InfoPath = Top == "/" ? Path.substr(1) : Path.substr(Top.size() + 1);
  }
  if (!EnsureFolder(Trash + "/files", Err) || !EnsureFolder(Trash + "/info", Err)) return false;

  const std::string Text = TrashInfoText(EncodeTrashInfoPath(InfoPath), time(nullptr));
  const std::string Own = LastLevel(Path);
  for (int n = 1; n <= MaxNameTries; ++n) {
    const std::string Suffix = n == 1 ? std::string() : "." + std::to_string(n);
    const std::string Name = FitName(Own, Suffix) + Suffix;
    const std::string Info = Trash + "/info/" + Name + ".trashinfo";
    int Fd = BeneathOpen(Info, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (Fd < 0) {
      if (errno == EEXIST) continue;
      Err = errno;
      return false;
    }
    bool Written = WriteAll(Fd, Text);
    int WriteErr = errno;
    if (close(Fd) != 0 && Written) {
      Written = false;
      WriteErr = errno;
    }
    if (!Written) {
      BeneathUnlink(Info);
      Err = WriteErr;
      return false;
    }
    const std::string Dest = Trash + "/files/" + Name;
    // A leftover item without its info file keeps its place: never replace.
    // The item leaves a side's folders without a link on the way followed.
    int r = BeneathRename(Path, Dest, RENAME_NOREPLACE);
    if (r != 0 && errno == EINVAL) {
      struct stat Old {};
      if (BeneathStat(Dest, Old) == 0)
        errno = EEXIST;
      else
        r = BeneathRename(Path, Dest, 0);
    }
    if (r != 0) {
      Err = errno;
      BeneathUnlink(Info);
      if (Err == EEXIST) continue;
      return false;
    }
    if (Item) {
      Item->TrashFolder = Trash;
      Item->Name = Name;
      Item->InfoFile = Info;
    }
    return true;
  }
  Err = EEXIST;
  return false;
}

bool MoveToTrash(const std::string& Path, TTrashedItem* Item, int& Err) {
  return MoveToTrash(Path, HomeTrashFolder(), Item, Err);
}
