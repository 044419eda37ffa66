// The bound on a thread's protocol log during a long change-feed pass.
#pragma once

#include <cstdint>

#include "SysUtils.h"

// The size from which a thread's protocol log is set aside (1 GiB).
constexpr int64_t kProtocolLogSetAsideBytes = 1073741824;

// Called for each page of the pass: every 1000th closes the thread's open
// protocol log, so what it holds is on disk; a log of
// kProtocolLogSetAsideBytes or more is renamed to its name, "-" and the time
// of day, and a new one started under its name; else it is reopened for
// appending. A log that cannot be reopened leaves the thread without one.
void KeepThreadProtocolLogBounded(int64_t LineCounter);
