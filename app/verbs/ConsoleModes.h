// The modes of a console that follows or commands the running scheduler
// over its pipe.
#pragma once

class tSyncAppBase;

// Asks the running scheduler for its table and state; false (and said on
// the console) when no scheduler answers (StatusDisplay.cpp).
bool ShowStatus(tSyncAppBase& App);
// The status mode of the program.
void RunStatusMode(tSyncAppBase& App);
// "/CANCEL=", "/PAUSE=" and "/RESUME=": the command goes to the running
// scheduler, which passes it to wherever the run runs (RunControl.cpp).
void RunControlMode(tSyncAppBase& App);
