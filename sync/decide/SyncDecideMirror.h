// The mirror and one-way rules over one entry: what the profile's options
// forbid (adding, deleting, replacing, the restriction masks, the deselected
// direction, the do-not-copy flag) and which entries an exact mirror may
// delete. The passes over the file list apply them entry by entry.
#pragma once

#include "SyncDecideSettings.h"
#include "SyncFileStuff.h"

// A file found on one side only is not added (a deletion, conflict, rename
// or move it already has stays).
void PreventAddingFile(TFileListEntry* E);
// A deletion (of a folder too: it would take the kept files with it) is
// withdrawn; true when there was one.
bool PreventDeletingEntry(TFileListEntry* E);
// An entry on both sides is left as it is, unless it stands for a work file
// or a mangled right name.
void PreventReplacingFile(TFileListEntry* E);
// A file outside the restriction masks may not be copied in the restricted
// direction; a rename-and-copy-both keeps only the allowed copy.
void ApplyRestriction(TFileListEntry* E, const UnicodeString& Restrictions,
                      bool RestrictLeftToRight, bool RestrictRightToLeft);
// A one-way profile drops copies in the direction it does not go.
void RemoveDeselectedDirection(TFileListEntry* E, const TDecisionSettings& S);
// An entry flagged not to be copied is not copied.
void DropDoNotCopy(TFileListEntry* E);

// Whether an exact mirror may delete the entry from its destination, before
// the double check that it is really gone from the source: found on the
// destination only, no work file, no move, rename or conflict, and a folder
// only where the side can delete folders.
bool ExactMirrorMayDelete(const TFileListEntry* E, const TDecisionSettings& S, TDecisionSink& Sink);
