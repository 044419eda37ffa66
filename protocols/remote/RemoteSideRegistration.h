// The registration every remote kind starts from.
#pragma once

#include "SideRegistry.h"

// Kind's registration: its sides are made as tQVFTPFolderTraverse (which
// drives the adapter of the side's protocol number), able to do what
// KindCapabilities says until the caller narrows it.
TSideRegistration RemoteSideRegistration(TSideKind Kind);

// The registration of a kind whose folders are the prefixes of its files'
// names (a bucket, a container): files alone rename, nothing resumes, times
// are whole seconds, and folders are not deleted (an empty one is not kept).
TSideRegistration PrefixFolderSideRegistration(TSideKind Kind, bool Hashes,
                                               TCanSetTimestamp SetFileTimes);
