// Stopping the runs from outside: SIGTERM and SIGINT, and "q" + Enter typed
// on standard input while runs run. A stop aborts the runs the way the abort
// flag does, so each run ends its log, closes its database and the program
// exits with the code of a run that did not finish.
#pragma once

// Blocks SIGTERM and SIGINT in the calling thread. Called first in main,
// before any thread starts: every thread (the database engine's too)
// inherits the mask, so only the watcher ever takes these signals.
void BlockStopSignals();

// The watcher thread: it takes the signals (sigtimedwait) and, while
// watching is on, reads standard input for a line "q". Start once; End
// joins it.
void StartStopWatcher();
void EndStopWatcher();

// Turns reading "q" + Enter (stop) and "t" + Enter (no more scheduled runs
// today) from standard input on or off.
void WatchConsoleForStop(bool On);

// True once a stop was asked.
bool StopRequested();

// Asks every running run to stop, as a stop signal does.
void RequestStop(const char* Why);

// Called (on the thread that asks) once a stop is asked: tells the running
// run's sides, so that a wait inside one (a server that never answers)
// ends at once instead of when it gives up.
void SetStopHook(void (*Hook)());

// True once after "t" + Enter was read: the scheduler is to start no more
// runs before the next midnight.
bool TakeStopForTodayRequest();
