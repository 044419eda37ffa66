// The registration every remote kind starts from.
#pragma once

#include "SideRegistry.h"

// Kind's registration: its sides are made as tQVFTPFolderTraverse (which
// drives the adapter of the side's protocol number), able to do what
// KindCapabilities says until the caller narrows it.
TSideRegistration RemoteSideRegistration(TSideKind Kind);
