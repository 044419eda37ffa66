// The decision for one entry found on both sides: from both sides' facts
// and the decision settings, the entry's CopyMode (and its saved action).
#pragma once

#include "SyncDecideSettings.h"
#include "SyncFileStuff.h"

// An entry found on one side only is left alone (a share item is not
// copied). Entries decided already keep their action. AllowDeleteFromSource:
// the copier's re-check may delete an identical source.
void TagFile(TFileListEntry* Rec, bool AllowDeleteFromSource, const TDecisionSettings& S,
             TDecisionSink& Sink);
