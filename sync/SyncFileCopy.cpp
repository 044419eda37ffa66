// The copier object, its thread and the start of a row.
#include "SyncFileCopy.h"

#include "SyncTraverseThread.h"
