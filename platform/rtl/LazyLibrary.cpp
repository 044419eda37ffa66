// The library is opened with its symbols global, as a library the program
// was linked with is: libraries it loads later itself may look them up.
#include "LazyLibrary.h"

#include <dlfcn.h>

void TLazyLibrary::Load() {
  if (Loaded()) return;
  const std::lock_guard<std::mutex> Hold(FLock);
  if (Loaded()) return;
  void* H = dlopen(FSoName, RTLD_NOW | RTLD_GLOBAL);
  if (!H) {
    const char* Why = dlerror();
    throw ELibraryMissing(std::string("The library ") + FSoName + " (needed for " + FFeature +
                          ") cannot be loaded: " + (Why ? Why : "unknown error"));
  }
  FHandle.store(H, std::memory_order_release);
}

void* TLazyLibrary::Symbol(const char* Name) {
  Load();
  // The handle's own definition, even where the program defines the same
  // name: the forwarders are such definitions.
  void* F = dlsym(FHandle.load(std::memory_order_acquire), Name);
  if (!F)
    throw ELibraryMissing(std::string("The library ") + FSoName + " (needed for " + FFeature +
                          ") lacks the function " + Name);
  return F;
}
