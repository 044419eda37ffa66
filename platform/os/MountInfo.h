// The mount table of a process as the kernel lists it in
// /proc/<pid>/mountinfo, one mount a line:
//   id parent major:minor root mount-point options [optional...] - fstype source super-options
// Root, mount point and source are decoded ("\040" for a blank, "\011",
// "\012", "\134"); the option lists keep their escapes, because a decoded ","
// or "=" would change how they split.
#pragma once

#include <string>
#include <vector>

struct TMountInfoEntry {
  unsigned MountId = 0;
  unsigned ParentId = 0;
  unsigned Major = 0; // device of the file system (st_dev)
  unsigned Minor = 0;
  std::string Root;                        // folder of the file system mounted here ("/" = all)
  std::string MountPoint;                  // as the kernel writes it ("/" only for the root)
  std::string MountOptions;                // per-mount options ("rw,relatime")
  std::vector<std::string> OptionalFields; // "shared:5", "master:2", ...
  std::string FsType;                      // "ext4", "cifs", "fuse.sshfs", ...
  std::string Source;       // "/dev/sda1", "//nas/data", "host:/export"; may be empty
  std::string SuperOptions; // options of the file system; may be empty
};

// "\ooo" octal escapes (first digit 0-3) decoded; anything else is kept.
std::string DecodeMountInfoField(const std::string& S);

// One line of the table; false for a line that is not one (fewer than six
// fields before "-", no "-", no file-system type, ids or device not numbers).
bool ParseMountInfoLine(const std::string& Line, TMountInfoEntry& Entry);
// The mounts of a whole table text, in its order; lines that are not
// mounts are passed over.
std::vector<TMountInfoEntry> ParseMountInfo(const std::string& Text);
// The table read from Path (the calling process's own by default); empty
// when it cannot be read.
std::vector<TMountInfoEntry> ReadMountInfo(const std::string& Path = "/proc/self/mountinfo");

// Network file systems: cifs, smb3, smbfs, nfs, nfs4, sshfs, fuse.sshfs.
bool IsNetworkFsType(const std::string& FsType);
// The SMB ones among them: cifs, smb3, smbfs.
bool IsSmbFsType(const std::string& FsType);

// The mount whose mount point holds the absolute path Path (the deepest one,
// compared level by level, without resolving links), or nullptr. Of mounts
// stacked on one point the last listed wins, as it hides the others.
const TMountInfoEntry* FindMountOfPath(const std::vector<TMountInfoEntry>& Mounts,
                                       const std::string& Path);
// The first mount of the device Major:Minor, or nullptr.
const TMountInfoEntry* FindMountOfDevice(const std::vector<TMountInfoEntry>& Mounts, unsigned Major,
                                         unsigned Minor);
