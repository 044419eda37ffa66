// The preloaded fault library of the whole-run tests (tests/app/preload):
// where it is and the variables that steer it for one scope.
#pragma once

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "TestPaths.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool Sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool Sanitized = true;
#else
inline constexpr bool Sanitized = false;
#endif
#else
inline constexpr bool Sanitized = false;
#endif

inline std::string FaultLibrary() {
  return TestFaultLibraryPath();
}

// The variables of the preloaded library for one scope.
class FaultEnvironment {
public:
  explicit FaultEnvironment(const std::vector<std::pair<std::string, std::string>>& Vars)
      : Vars(Vars) {
    setenv("LD_PRELOAD", FaultLibrary().c_str(), 1);
    for (const auto& [Name, Value] : Vars)
      setenv(Name.c_str(), Value.c_str(), 1);
  }
  ~FaultEnvironment() {
    unsetenv("LD_PRELOAD");
    for (const auto& V : Vars)
      unsetenv(V.first.c_str());
  }

private:
  std::vector<std::pair<std::string, std::string>> Vars;
};
