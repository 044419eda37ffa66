/*
 * Forwards DoRun to one RunOnce pass; the completion and before-command queries answer true, while
 * preparing the file lists and the action pass end in EAbstractError.
 */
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

bool tSyncProfileRun::PrepareSyncAndFileLists(bool CanAskQuestions) {
  (void)CanAskQuestions;
  throw EAbstractError("tSyncProfileRun::PrepareSyncAndFileLists: not built yet");
}

void tSyncProfileRun::Action(bool WithPreview, bool& ShowPreviewAgain) {
  (void)WithPreview, (void)ShowPreviewAgain;
  throw EAbstractError("tSyncProfileRun::Action: not built yet");
}
