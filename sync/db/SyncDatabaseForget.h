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
// in their composed form, as the database stores them, and without case
// only where the database itself ignores case: no record an entry uses is
// removed, and of "FOO" and "foo" in a case-sensitive database the one gone
// from both sides goes. Returns how many records went.
int32_t ForgetItemsGoneFromBothSides(tSyncDatabase& DB, const TFileListEntryList& List);
