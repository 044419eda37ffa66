#include "SyncInodeList.h"

void TInodeList::Add(uint64_t Device, uint64_t Inode, TFileListEntry* Entry) {
  std::lock_guard<std::mutex> L(FLock);
  FItems.emplace(std::make_pair(Device, Inode), Entry);
  FKeyOf.emplace(Entry, std::make_pair(Device, Inode));
}

std::vector<TFileListEntry*> TInodeList::FindGroupOf(const TFileListEntry* Entry) const {
  std::lock_guard<std::mutex> L(FLock);
  std::vector<TFileListEntry*> Result;
  auto Key = FKeyOf.find(Entry);
  if (Key == FKeyOf.end()) return Result;
  auto Range = FItems.equal_range(Key->second);
  for (auto It = Range.first; It != Range.second; ++It)
    Result.push_back(It->second);
  return Result;
}

std::vector<TFileListEntry*> TInodeList::Find(uint64_t Device, uint64_t Inode) const {
  std::lock_guard<std::mutex> L(FLock);
  std::vector<TFileListEntry*> Result;
  auto Range = FItems.equal_range(std::make_pair(Device, Inode));
  for (auto It = Range.first; It != Range.second; ++It)
    Result.push_back(It->second);
  return Result;
}

int32_t TInodeList::Count() const {
  std::lock_guard<std::mutex> L(FLock);
  return int32_t(FItems.size());
}

void TInodeList::Clear() {
  std::lock_guard<std::mutex> L(FLock);
  FItems.clear();
  FKeyOf.clear();
}
