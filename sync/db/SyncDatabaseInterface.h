// The database of file states as the preparation layer includes it.
#pragma once

#include "SyncDatabase.h"
