// Where zip archives are built before they travel: a folder of this process
// below the temporary folder, closed to others, and the clean-up of what
// killed runs left there and at their packages' destination.
#pragma once

#include <functional>

#include "SysUtils.h"

// The name every such folder starts with.
extern const char* const ZipWorkFolderPrefix;

// The process's own work folder ("<temp>/Quorvanta-zip-XXXXXX", made 0700
// at the first call, without delimiter), locked while the process lives so
// that no other run takes it for a stale one, and removed at the process's
// end when empty. Raises Exception when it cannot be made.
UnicodeString ZipWorkFolder();

// True when Folder is a work folder directly below Temp owned by this user
// and closed to others (a link is none).
bool IsZipWorkFolderOf(const UnicodeString& Folder, const UnicodeString& Temp);

// Removes the work folders of this user's ended processes (none holds its
// lock) below the temporary folder, except those that a record of a failed
// upload still names; Log gets a line for each. The number removed.
int RemoveStaleZipWorkFolders(const std::function<void(const UnicodeString&)>& Log);
// The same once for each Run (a text naming the run).
void RemoveStaleZipWorkFoldersOnce(const UnicodeString& Run,
                                   const std::function<void(const UnicodeString&)>& Log);

// Removes the partial package transfers (".zip.$$$", ".zNN.$$$" of a
// time-stamped package name) of this user in Folder (a destination's
// packages folder, reached from its side's base) that no live transfer
// holds; Log gets a line for each. The number removed.
int RemoveStalePackageTransfers(const UnicodeString& Folder,
                                const std::function<void(const UnicodeString&)>& Log);
// The same once for each Run and Folder.
void RemoveStalePackageTransfersOnce(const UnicodeString& Run, const UnicodeString& Folder,
                                     const std::function<void(const UnicodeString&)>& Log);
