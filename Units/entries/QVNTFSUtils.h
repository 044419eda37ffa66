// Reparse points: symbolic links, junctions and mount points, read and
// copied as links rather than followed.
//
// On Linux the reparse points are symbolic links (lstat/readlink/symlinkat);
// junctions do not exist, so rkDirJunction never comes back; a folder that
// is a mount point (bind mounts included, from /proc/self/mountinfo) reads
// as rkMountPoint. No call here follows the link it is asked about.
#pragma once

#include <cstdint>

#include "SysUtils.h"

enum TReparseKind : uint8_t {
  rkNone = 0,         // not a reparse point (never returned by ReadReparsePoint)
  rkError = 1,        // could not be opened or read
  rkAccessDenied = 2, // opening failed with access denied (5)
  rkUnknown = 3,      // a reparse point of another kind
  rkSymLink = 4,
  rkDirJunction = 5,
  rkMountPoint = 6,
};

// The kind's name as logs print it: "rkNone" .. "rkMountPoint".
UnicodeString ReparseKindName(TReparseKind Kind);

constexpr uint32_t IO_REPARSE_TAG_SYMLINK = 0xA000000Cu;
constexpr uint32_t IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003u;

// The kind of Folder/Name; Tag is what the listing reported for the entry
// (IO_REPARSE_TAG_SYMLINK with Target nullptr answers rkSymLink at once).
// Target, when given, gets the link's text for rkSymLink. Never raises; on
// failure the thread's pending error (GetLastError) holds the code.
TReparseKind ReadReparsePoint(const UnicodeString& Folder, const UnicodeString& Name, uint32_t Tag,
                              UnicodeString* Target);
// The link's target text; empty (and a line in the thread's log) when Path
// is no symbolic link.
UnicodeString ReadSymbolicLinkTarget(const UnicodeString& Path);
// The entry itself (not what it points to) is a symbolic link.
bool IsReparsePointPath(const UnicodeString& Path);
// Recreates the link Source at Destination: an existing file or link there is
// replaced, an existing empty folder removed first, a non-empty folder left
// alone (false). The link is made under a temporary name and renamed into
// place, so a failure leaves Destination as it was. IsFolder tells what the
// link stands for (Linux links need no such note; it is kept for callers).
// The target's text is copied as it is, wherever it leads (a link is never
// followed). TreeRoot, when not empty, is the root of the tree Destination
// lies in: a Destination whose folder, after links are resolved, is not
// inside TreeRoot is refused (ERROR_INVALID_PARAMETER).
bool CopyReparsePoint(const UnicodeString& Source, const UnicodeString& Destination, bool IsFolder,
                      const UnicodeString& TreeRoot = UnicodeString());
// Whether Target, stored in a link at LinkPath, stays inside TreeRoot: not
// absolute, and its ".." never climbs above TreeRoot on the way from
// LinkPath's folder.
bool LinkTargetStaysInTree(const UnicodeString& LinkPath, const UnicodeString& Target,
                           const UnicodeString& TreeRoot);
// The folder is the root of a mount (bind mounts included).
bool IsMountPointPath(const UnicodeString& Path);
