// The bases of a run's local sides, below which every file is reached
// through descriptors (Beneath.h) while the run lasts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Beneath.h"
#include "SysUtils.h"

class tSyncProfilePrep;

// A local side's base folder; empty for a remote side and for a left side
// made of several selected folders ("*").
std::string LocalSideBase(const UnicodeString& Path);

// Registers both sides' bases, and for a left side of several selected
// folders each of them, for the life of the result.
std::vector<std::unique_ptr<TBeneathBase>> RegisterSideBases(tSyncProfilePrep& P);
