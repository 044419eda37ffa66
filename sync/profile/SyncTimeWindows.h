// The weekday and time-of-day rules that profiles, the network monitor and
// the weekly speed-limit table share. Date-times are local wall-clock day
// fractions; the window check itself lives with the next-run computation
// (TimeWindowAllows in SyncProfileSchedule.h).
#pragma once

#include <cstdint>

#include "SyncProfileSchedule.h"
#include "SyncProfileSettingsDefaults.h" // TAdvancedSpeedLimit
#include "SysUtils.h"

// 0 for Monday ... 6 for Sunday.
int32_t WeekdayIndex(TDateTime At);
// Whether At lies on an allowed day; when not, NextAllowed is 00:00 of the
// next allowed day.
bool DayAllowed(const TTimeWindow& W, TDateTime At, TDateTime& NextAllowed);

// The default rows (08:00-18:00 on weekdays, the whole day at weekends,
// 10 MB/s); the active flag keeps its value.
void DefaultAdvancedSpeedLimit(TAdvancedSpeedLimit& A);
// The table from its 106-character stored text; any other length gives the
// default rows and leaves the active flag as it is.
void ParseAdvancedSpeedLimit(TAdvancedSpeedLimit& A, const AnsiString& Text);
AnsiString AdvancedSpeedLimitText(const TAdvancedSpeedLimit& A);
// The limit in MB/s that applies at At: the day's limit inside its range
// when the table is active, else Limit; 0 (no limit) comes back as
// 100,000,000.
float EffectiveSpeedLimit(const TAdvancedSpeedLimit& A, float Limit, TDateTime At);
// The same for the current local time.
float EffectiveSpeedLimit(const TAdvancedSpeedLimit& A, float Limit);
