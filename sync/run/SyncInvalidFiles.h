// Stored versions found invalid: a version kept as an increment is useless
// without the files it was built from, and so are the newer increments built
// on it. These remove a version with its chain of dependencies.
#pragma once

#include <functional>

#include "SyncFileStuff.h"
#include "SyncMangling.h"

// Deletes one stored name (relative to the folder the names are listed in).
using TDeleteStoredName = std::function<void(const UnicodeString& Name)>;

// Deletes LastFile and, following its ".o" links through AllFiles (may be
// null), the increments it was built from; the base file the chain reaches
// stays unless it is LastFile itself or its ".k" number is -1. Each deleted
// name leaves AllFiles. True when the chain ended at a base file, false when
// a link is missing (or there is no list to follow it in).
bool DeleteInvalidFileChain(const UnicodeString& LastFile, TAlternateFileNames* AllFiles,
                            const TDeleteStoredName& Delete);

// Deletes every name of All whose time is at or after UpTo, each with its
// chain (DeleteInvalidFileChain).
void DeleteLatestFileChains(TAlternateFileNames& All, TMangleFileTime UpTo,
                            const TDeleteStoredName& Delete);
