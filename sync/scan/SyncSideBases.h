// The bases of a run's local sides, below which every file is reached
// through descriptors (Beneath.h) while the run lasts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Beneath.h"
#include "SysUtils.h"

class tSyncProfilePrep;

// A local side's base folder; empty for none and for a left side made of
// several selected folders ("*").
std::string LocalSideBase(const UnicodeString& Path);
// The base folder of a side of the run; empty also for a remote side.
std::string LocalSideBase(const tSyncProfilePrep& P, bool Right);

// Registers both sides' bases, and for a left side of several selected
// folders each of them, for the life of the result.
std::vector<std::unique_ptr<TBeneathBase>> RegisterSideBases(tSyncProfilePrep& P);

// Registers the run's own folders outside the local sides: the versions
// folder and the folders for deleted files, as the preparation found them.
std::vector<std::unique_ptr<TBeneathBase>> RegisterOwnFolders(tSyncProfilePrep& P);

// Whether a run may write to Folder for a file of the side at SideBase: it
// lies below the side or below a registered own folder, never by its plain
// path elsewhere.
bool OwnFolderUsable(const UnicodeString& Folder, const UnicodeString& SideBase);
