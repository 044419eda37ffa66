// Change notices of one folder tree, on inotify with a watch per folder.
//
// The kernel gives no recursive watch: every folder below the base gets its
// own, added when the watch starts and whenever a folder appears. Whatever
// can lose notices (the kernel queue overflowed, a watch could not be
// added, the base itself was moved or deleted) breaks the watch: Broken()
// then says so with a reason, and its user must compare the whole tree
// instead of trusting the notices it has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "UniqueFd.h"

// One change, with the action codes the real-time queue uses.
struct TWatchEvent {
  enum : uint32_t { Added = 1, Removed = 2, Modified = 3, OldName = 4, NewName = 5 };
  uint32_t Action = 0;
  std::string RelPath; // bytes, "/" between levels, no leading "/"; "" = the base
  bool IsFolder = false;
};

class TDirectoryWatch {
public:
  TDirectoryWatch(std::string Base, bool Recursive);
  ~TDirectoryWatch();
  TDirectoryWatch(const TDirectoryWatch&) = delete;
  TDirectoryWatch& operator=(const TDirectoryWatch&) = delete;

  // Watches the base and, when recursive, every folder below it (links
  // are never followed). False with Reason() when that is not possible;
  // a tree with more folders than the watch limit allows is refused before
  // any watch is added, and the reason names the number needed.
  bool Start();
  // The descriptor to poll for readability; -1 before Start.
  int Fd() const { return FFd.Get(); }
  // Takes every pending notice (does not block) and appends the changes
  // to Out. A rename inside the tree is an OldName/NewName pair; a name
  // moved out of it becomes Removed, one moved in Added. False when the
  // watch broke (see Broken).
  bool Read(std::vector<TWatchEvent>& Out);
  // A move away whose arrival was not seen by the end of the last read is
  // a removal: called when no notice followed for a while.
  void FlushPendingMove(std::vector<TWatchEvent>& Out);
  bool HasPendingMove() const { return FPendingCookie != 0; }

  bool Broken() const { return !FReason.empty(); }
  const std::string& Reason() const { return FReason; }
  size_t WatchCount() const { return FPaths.size(); }
  const std::string& Base() const { return FBase; }

  // The limit of watches per user (fs.inotify.max_user_watches, or the
  // user namespace's own when lower); 0 when it cannot be read.
  static long MaxUserWatches();
  // The folders at and below Base (links not followed), stopping once
  // Limit is passed (Limit 0: no limit).
  static size_t CountFolders(const std::string& Base, size_t Limit);

private:
  bool AddTree(const std::string& Rel);
  bool AddOne(int DirFd, const std::string& Rel);
  void DropTree(const std::string& Rel);
  void RenameTree(const std::string& From, const std::string& To);
  void Fail(const std::string& Why);
  std::string Join(int Wd, const char* Name, uint32_t Len) const;

  std::string FBase;
  bool FRecursive;
  TUniqueFd FFd;
  std::unordered_map<int, std::string> FPaths; // watch -> folder below the base
  std::map<std::string, int> FWatches;         // folder -> watch (ordered: subtrees)
  std::string FReason;
  uint32_t FPendingCookie = 0;
  TWatchEvent FPendingFrom;
};
