// Change-list files that the scheduler hands to a runner process: they
// live in a folder of this user's own (0700), are made exclusively and
// never through a link, and a runner takes only a file from that folder,
// since it deletes the file after its run.
#pragma once

#include <functional>

#include "SysUtils.h"

class tProfile;

// The folder, made when missing; empty when it cannot be made or is not
// this user's own with no access for others.
UnicodeString ChangeListFolder();
// A new file name in that folder ("QVTEMP", a random number, "-", the
// thread id, "-", a counter, ".$$$"); empty without the folder.
UnicodeString NewChangeListFileName();
// The file lies in that folder and is a regular file of this user.
bool ChangeListFileTrusted(const UnicodeString& Path);
// Removes change lists in the folder older than a day (left by runners
// that never ran).
void DeleteOldChangeLists();

// The change list named by "/RTF=", for the first run of this process
// only; empty once taken.
UnicodeString TakeOwnChangeList();
bool OwnChangeListPending();
// What a run thread does with a change list once its profile is loaded:
// nothing without one; a file that is not trusted is told and left, and
// the run is a complete one.
std::function<void(tProfile&)> ChangeListForRun(const UnicodeString& File);
