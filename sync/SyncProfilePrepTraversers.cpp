// Choice and creation of the traversers of both sides.
#include "SyncProfilePrepClass.h"
