// The action phase of a run.
#include "SyncProfileRunClass.h"

bool tSyncProfileRun::Action(bool CanShowPreviewAgain, bool& ShowPreviewAgain) {
  (void)CanShowPreviewAgain, (void)ShowPreviewAgain;
  throw EAbstractError("tSyncProfileRun::Action: not built yet");
}
