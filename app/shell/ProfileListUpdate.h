// The rebuild of the application's profile list from the stored profiles:
// the next run of every profile that runs by itself is computed and stored
// when it is due for an update. This program has no scheduler table yet, so
// the rebuild fills none.
#pragma once

#include <functional>

#include "SysUtils.h"

class TQuorvantaApp;

// Calls Callback once per stored profile (the name and its options string),
// in the order of the sorted key list.
void EnumerateProfiles(
    const std::function<void(const UnicodeString& Name, const AnsiString& Opt)>& Callback);

// One rebuild with RefTime as "now"; in the main thread only.
void UpdateProfileListCore(TQuorvantaApp& App, TDateTime RefTime);
