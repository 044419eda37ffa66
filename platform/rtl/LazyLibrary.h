// A shared library loaded the first time one of its functions is called, so
// that a run that needs none of it does not pay for mapping and relocating it
// (and the libraries it pulls in) at every start. A library that cannot be
// loaded fails the call that needs it, naming the library, and nothing else.
#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

class ELibraryMissing : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class TLazyLibrary {
public:
  // SoName as the loader finds it ("libcurl.so.4"); Feature names what needs
  // it in the error ("HTTP and mail transfers").
  constexpr TLazyLibrary(const char* SoName, const char* Feature)
      : FSoName(SoName), FFeature(Feature) {}
  TLazyLibrary(const TLazyLibrary&) = delete;
  TLazyLibrary& operator=(const TLazyLibrary&) = delete;

  // The address of the library's function Name; throws ELibraryMissing when
  // the library or the function is not there.
  void* Symbol(const char* Name);
  // The library is loaded (or throws as Symbol does).
  void Load();
  // Loaded already, without loading it.
  bool Loaded() const { return FHandle.load(std::memory_order_acquire) != nullptr; }

private:
  const char* FSoName;
  const char* FFeature;
  std::atomic<void*> FHandle{nullptr};
  std::mutex FLock;
};

// One function of a lazy library, looked up once: the pointer is kept in a
// static of the forwarder that calls it.
template <class Fn> Fn LazySymbol(TLazyLibrary& Library, const char* Name) {
  return reinterpret_cast<Fn>(Library.Symbol(Name));
}

// The body of a forwarder: calls the library's function of the same name.
//   CURL* curl_easy_init() { QV_LAZY_CALL(CurlLibrary, curl_easy_init)(); }
#define QV_LAZY_CALL(Library, Name)                                                                \
  static const auto Real = LazySymbol<decltype(&Name)>(Library, #Name);                            \
  return Real
