/*
 * Keeps one open folder descriptor per device, under one lock, until a syncfs through that
 * descriptor succeeds; callers note devices first and flush later.
 */
#include "QVDurabilityBarrier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Expects the caller to hold FLock, as Note does; taking it here would deadlock.
bool TDurabilityBarrier::Has(dev_t Dev) const {
  for (const TEntry& E : FEntries)
    if (E.Dev == Dev) return true;
  return false;
}

bool TDurabilityBarrier::Note(dev_t Dev, const UnicodeString& Folder) {
  std::lock_guard<std::mutex> L(FLock);
  if (Has(Dev)) return true;
  TUniqueFd Fd(::open(Native(Folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!Fd.Valid()) return false;
  FEntries.push_back(TEntry{Dev, Folder, std::move(Fd)});
  return true;
}

bool TDurabilityBarrier::Flush(UnicodeString* Problem) {
  std::lock_guard<std::mutex> L(FLock);
  std::vector<TEntry> Failed;
  for (TEntry& E : FEntries) {
    if (::syncfs(E.Fd.Get()) == 0) continue;
    const int Err = errno;
    if (Problem && Problem->empty())
      *Problem = u"Could not flush the file system of " + E.Folder + u" to disk: " +
                 UTF8Decode(std::strerror(Err));
    // The moved entry keeps its descriptor, so the next Flush can retry it; the synced ones go
    // when FEntries is replaced.
    Failed.push_back(std::move(E));
  }
  FEntries = std::move(Failed);
  return FEntries.empty();
}

size_t TDurabilityBarrier::Pending() const {
  std::lock_guard<std::mutex> L(FLock);
  return FEntries.size();
}
