// The real-time status log of a scheduler process: the messages of its
// monitors, also shown on the console, in "<product>_realtime_status_log.txt"
// in the log folder, with START/STOP blocks of the monitor threads and a
// periodic dump of every monitor.
#pragma once

#include <cstdint>
#include <vector>

#include "SysUtils.h"

namespace RealTime {

// Reads LogFolder, LogRealtimeStatusMinutes and LogRealtimeStatusLevel;
// Active: the scheduler's monitors run (nothing is written otherwise).
void Configure(bool Active);
bool Active();
// Whether a message of that level is written (LogRealtimeStatusLevel).
bool AtLevel(int32_t Level);
// LogRealtimeStatusMinutes: 0 keeps the messages off the file; above 0 the
// interval of the status dump.
int32_t DumpMinutes();
UnicodeString StatusLogName();
// Appends the lines (CR LF after each) under the status log lock; with Try
// only when the lock is free. False when not written (also while
// LogRealtimeStatusMinutes is 0).
bool WriteLines(const std::vector<UnicodeString>& Lines, bool Try = false);
// The separator line of blocks: 112 "-".
UnicodeString Separator();
UnicodeString BoolText(bool B);

} // namespace RealTime

// A monitor message: on the console and in the status log, as a block with
// separators (below level 3 and Block) or one line.
void LogRealTimeStatus(const UnicodeString& Text, bool Block = true);
