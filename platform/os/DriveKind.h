// The kind of drive a path lies on, in the numbers of the Windows drive
// types, taken from the mount table and the block devices under /sys.
// Linux facts: a volume is the file system mounted at a mount point; a
// network file system counts as remote, tmpfs and ramfs as a RAM disk,
// iso9660 and udf as an optical disc, a block device that the kernel marks
// removable (or that hangs on a USB bus) as removable, anything else
// (virtual file systems included) as fixed.
#pragma once

#include <cstdint>
#include <string>

#include "MountInfo.h"

constexpr uint32_t DriveTypeUnknown = 0;
constexpr uint32_t DriveTypeNoRootDir = 1;
constexpr uint32_t DriveTypeRemovable = 2;
constexpr uint32_t DriveTypeFixed = 3;
constexpr uint32_t DriveTypeRemote = 4;
constexpr uint32_t DriveTypeCDROM = 5;
constexpr uint32_t DriveTypeRAMDisk = 6;

// The type of the mount M; SysRoot is where sysfs is mounted.
uint32_t DriveTypeOfMount(const TMountInfoEntry& M, const std::string& SysRoot = "/sys");
// The type of the drive holding the absolute path Path (its nearest
// existing folder, links resolved): DriveTypeNoRootDir when nothing of it
// exists or it is not absolute, DriveTypeUnknown when the mount table
// cannot be read.
uint32_t DriveTypeOfPath(const std::string& Path);
// The mount holding the absolute path Path: that of its nearest existing
// folder, links resolved, as the mount table Table lists it; false when
// nothing of Path exists or no mount holds it.
bool MountOfPath(const std::string& Path, TMountInfoEntry& Mount,
                 const std::string& Table = "/proc/self/mountinfo");
// Whether Path lies on the file system mounted at MountPoint (an existing
// folder, links resolved) itself, not on a file system below or above it:
// an empty mount point folder of a disk not mounted answers false.
bool IsOnMountPoint(const std::string& Path, const std::string& MountPoint,
                    const std::string& Table = "/proc/self/mountinfo");
