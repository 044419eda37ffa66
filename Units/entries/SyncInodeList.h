// Inode lists of one side: which file-list entries stand for the same file
// (hard links). A file's identity is its device and inode together, since
// inode numbers repeat across the file systems of one tree.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

class TFileListEntry;

class TInodeList {
public:
  TInodeList() = default;
  TInodeList(const TInodeList&) = delete;
  TInodeList& operator=(const TInodeList&) = delete;

  void Add(uint64_t Device, uint64_t Inode, TFileListEntry* Entry);
  // Every entry filed under the identity, in the order added.
  std::vector<TFileListEntry*> Find(uint64_t Device, uint64_t Inode) const;
  // The group that holds this very entry (the first one it was added to),
  // the entry itself included; empty when the entry was never added.
  std::vector<TFileListEntry*> FindGroupOf(const TFileListEntry* Entry) const;
  int32_t Count() const;
  void Clear();

private:
  mutable std::mutex FLock;
  std::multimap<std::pair<uint64_t, uint64_t>, TFileListEntry*> FItems;
  std::unordered_map<const TFileListEntry*, std::pair<uint64_t, uint64_t>> FKeyOf;
};
