#include "SyncProfileRunClass.h"

void tSyncProfileRun::DoRun() {
  RunOnce();
}

bool tSyncProfileRun::AllPartsDone() {
  return true;
}

void tSyncProfileRun::RunOnce() {}

bool tSyncProfileRun::RunBeforeCommand(const UnicodeString& Command) {
  (void)Command;
  return true;
}
