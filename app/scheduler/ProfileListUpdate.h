// The rebuild of the application's profile list from the stored profiles:
// the next run of every profile that runs by itself is computed and stored
// when it is due for an update, and with a scheduler its table is built
// afresh (rows of running profiles keep their run-time state).
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "StoredProfiles.h"
#include "SysUtils.h"

class tSyncAppBase;
class TdmScheduler;

// One rebuild with RefTime (local) as "now"; in the main thread only. With
// Sched, its table is replaced by the new one.
// App may be nullptr (a scheduler of its own, as tests make).
void UpdateProfileListCore(tSyncAppBase* App, TDateTime RefTime, TdmScheduler* Sched);
inline void UpdateProfileListCore(tSyncAppBase& App, TDateTime RefTime) {
  UpdateProfileListCore(&App, RefTime, nullptr);
}
