#include "SyncInodeList.h"

void TInodeList::Add(uint64_t Device, uint64_t Inode, TFileListEntry* Entry) {
  std::lock_guard<std::mutex> L(FLock);
  FItems.emplace(std::make_pair(Device, Inode), Entry);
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
}
