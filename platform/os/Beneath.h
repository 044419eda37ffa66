// Files below a side's base, reached from the base through descriptors.
//
// A run registers the bases of its sides for as long as it runs. A path
// below a registered base is then never looked up by its whole text: its
// folders are opened from the base down without following links, and the
// operation works on the final name relative to the last folder. A folder
// that became a link (or anything that leads out of the base) is an error,
// ELOOP or EXDEV, never followed. Paths outside every base (logs, settings,
// databases, the recycle bin) are used as they stand.
//
// The base of a side is what the user named: a base that is a link is
// resolved once, when it is opened (at registration, or when it first
// exists). A folder of the run's own outside the sides (versions, deleted
// files) is looked up anew from "/" for every path, a link on the way
// followed only when root or this process's user owns it: another user who
// swaps the folder (or one above it) for a link never steers a write, and
// the folders above it are made the same way.
//
// The operations behave as their POSIX namesakes (-1 and errno on failure)
// and never follow a link in the final name below a base.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "UniqueFd.h"

// Registers one base for the life of the object (nothing for an empty,
// relative or remote path). Thread-safe; two runs may register one base.
class TBeneathBase {
public:
  enum TKind { Side, OwnFolder };
  explicit TBeneathBase(const std::string& Path, TKind Kind = Side);
  ~TBeneathBase();
  TBeneathBase(const TBeneathBase&) = delete;
  TBeneathBase& operator=(const TBeneathBase&) = delete;
  bool Registered() const { return FId != 0; }

private:
  uint64_t FId = 0;
};

// Where an operation on one path happens: Dir and Name for the *at calls.
struct TBeneathPath {
  int Dir = AT_FDCWD;
  std::string Name; // the final name below a base, else the whole path
  bool Below = false;
  int Error = 0; // errno when the folders below the base cannot be opened
  // The folder that refused to be opened as one (a link), for messages.
  std::string Refused;
  std::shared_ptr<const TUniqueFd> Base;   // keeps the base open while in use
  TUniqueFd Parent;                        // the folder opened for this path
  std::shared_ptr<const TUniqueFd> Folder; // or the one a folder scope keeps
  bool FromKept = false;                   // Folder was kept from an earlier lookup
  bool Ok() const { return Error == 0; }
};

// While one lives on a thread, the folders below a base that the thread
// resolves stay open and are used again (a copier's files in the same few
// folders); a folder renamed or removed through these calls on any thread
// makes every thread forget them. Scopes nest; the last one to end closes
// the folders. A kept folder is checked against its name where it answers
// "not there", and before a name is made, removed or renamed in it unless
// it was opened or checked within the innermost scope (one file's steps).
class TBeneathFolderScope {
public:
  TBeneathFolderScope();
  ~TBeneathFolderScope();
  TBeneathFolderScope(const TBeneathFolderScope&) = delete;
  TBeneathFolderScope& operator=(const TBeneathFolderScope&) = delete;

private:
  uint64_t FOuter;
};

// EntryItself: the operation changes the name itself (unlink, rename,
// mkdir); the base then goes by its path, else through its descriptor.
TBeneathPath BeneathResolve(const std::string& Path, bool EntryItself = false);

// Whether a registered base covers Path (is it or lies above it).
bool BeneathCovered(const std::string& Path);

// The folder of the calling thread's last refusal (a folder below a base
// that was a link), then cleared; empty when there was none.
std::string TakeBeneathRefusal();

int BeneathOpen(const std::string& Path, int Flags, mode_t Mode = 0);
// Follows a link in the final name only with AtFlags 0 outside a base;
// below a base AT_SYMLINK_NOFOLLOW is always added unless FollowFinal.
int BeneathStat(const std::string& Path, struct stat& St, bool FollowFinal = false);
int BeneathStatx(const std::string& Path, unsigned Mask, struct statx& Sx);
int BeneathUnlink(const std::string& Path);
int BeneathRmdir(const std::string& Path);
int BeneathMkdir(const std::string& Path, mode_t Mode);
// Flags of renameat2 (0, RENAME_NOREPLACE); each end is resolved on its own.
int BeneathRename(const std::string& From, const std::string& To, unsigned Flags);
int BeneathChmod(const std::string& Path, mode_t Mode);
int BeneathChown(const std::string& Path, uid_t Uid, gid_t Gid);
int BeneathUtimens(const std::string& Path, const struct timespec Times[2]);
ssize_t BeneathReadlink(const std::string& Path, char* Buf, size_t Size);
int BeneathSymlink(const std::string& Target, const std::string& Path);
// Gives the open file Fd (one without a name) the name Path.
int BeneathLinkFd(int Fd, const std::string& Path);
// Extended attributes of the entry itself; a link has none of its own.
ssize_t BeneathGetXattr(const std::string& Path, const char* Name, void* Value, size_t Size);
int BeneathSetXattr(const std::string& Path, const char* Name, const void* Value, size_t Size,
                    int Flags);
int BeneathRemoveXattr(const std::string& Path, const char* Name);
// A folder listing; closedir closes it.
DIR* BeneathOpenDir(const std::string& Path);
// Removes the entry and, for a folder, all below it, each folder opened from
// its parent without following links (at most 256 levels: ELOOP beyond).
int BeneathRemoveTree(const std::string& Path);

// For tests: resolve one folder at a time even where openat2 exists.
void BeneathUseOpenat2(bool Use);
