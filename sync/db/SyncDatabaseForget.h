// Records of items gone from both sides since the last run. Kept, such a
// record makes an item restored later on one side (from a backup, with its
// old size and time) look deleted on the other side, and the run deletes it.
#pragma once

#include <cstdint>

#include "SyncFileStuff.h"

class tSyncDatabase;

// In the base folder and in every folder entry whose listing both sides
// gave (ifListedBothSides), removes the records whose names no entry of
// List holds, a folder's record with its records below. Names are compared
// in their normal form and without case, so that no record any entry may
// use is removed. Returns how many records went.
int32_t ForgetItemsGoneFromBothSides(tSyncDatabase& DB, const TFileListEntryList& List);
