#include "QV64BitUtils.h"

#include "QVCheckpoints.h"

#include <sys/utsname.h>

#include <cstring>

bool DisableWowRedirection(void*& OldValue) {
  // No redirection layer exists on Linux; nothing to switch off.
  OldValue = nullptr;
  return true;
}

bool RevertWowRedirection(void* OldValue) {
  (void)OldValue;
  return true;
}

bool IsWindows64Check() {
  // Linux fact: the kernel's machine name tells a 64-bit system (x86_64,
  // aarch64, ia64, ppc64, riscv64, s390x, ...).
  if (sizeof(void*) == 8) return true;
  utsname u{};
  if (uname(&u) != 0) return false;
  return std::strstr(u.machine, "64") != nullptr || std::strcmp(u.machine, "s390x") == 0;
}

namespace {
bool InitIsWindows64() {
  Checkpoint("IsWindows64");
  const bool R = IsWindows64Check();
  Checkpoint("IsWindows64 done");
  return R;
}
} // namespace

bool IsWindows64 = InitIsWindows64();
