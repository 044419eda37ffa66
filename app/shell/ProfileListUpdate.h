// The rebuild of the application's profile list from the stored profiles:
// the next run of every profile that runs by itself is computed and stored
// when it is due for an update, and with a scheduler its table is built
// afresh (rows of running profiles keep their run-time state).
#pragma once

#include <functional>

#include "SysUtils.h"

class TQuorvantaApp;
class TdmScheduler;

// Calls Callback once per stored profile (the name and its options string),
// in the order of the sorted key list.
void EnumerateProfiles(
    const std::function<void(const UnicodeString& Name, const AnsiString& Opt)>& Callback);

// One rebuild with RefTime (local) as "now"; in the main thread only. With
// Sched, its table is replaced by the new one.
// App may be nullptr (a scheduler of its own, as tests make).
void UpdateProfileListCore(TQuorvantaApp* App, TDateTime RefTime, TdmScheduler* Sched);
inline void UpdateProfileListCore(TQuorvantaApp& App, TDateTime RefTime) {
  UpdateProfileListCore(&App, RefTime, nullptr);
}
