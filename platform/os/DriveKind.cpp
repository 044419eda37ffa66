#include "DriveKind.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>

namespace {

// "1" in a sysfs flag file.
bool FlagFileSet(const std::string& File) {
  std::ifstream f(File);
  char c = 0;
  return f.get(c) && c == '1';
}

bool IsRemovableBlockDevice(unsigned Major, unsigned Minor, const std::string& SysRoot) {
  const std::string Dev =
      SysRoot + "/dev/block/" + std::to_string(Major) + ":" + std::to_string(Minor);
  char Buf[PATH_MAX];
  if (!realpath(Dev.c_str(), Buf)) return false;
  const std::string Real = Buf;
  if (Real.find("/usb") != std::string::npos) return true;
  // A partition carries no flag of its own: its disk is the folder above.
  if (FlagFileSet(Real + "/removable")) return true;
  const size_t Slash = Real.find_last_of('/');
  return Slash != std::string::npos && Slash > 0 &&
         FlagFileSet(Real.substr(0, Slash) + "/removable");
}

} // namespace

uint32_t DriveTypeOfMount(const TMountInfoEntry& M, const std::string& SysRoot) {
  if (IsNetworkFsType(M.FsType)) return DriveTypeRemote;
  if (M.FsType == "tmpfs" || M.FsType == "ramfs") return DriveTypeRAMDisk;
  if (M.FsType == "iso9660" || M.FsType == "udf") return DriveTypeCDROM;
  // Major 0: no block device (proc, overlay, fuse and the like).
  if (M.Major != 0 && IsRemovableBlockDevice(M.Major, M.Minor, SysRoot)) return DriveTypeRemovable;
  return DriveTypeFixed;
}

uint32_t DriveTypeOfPath(const std::string& Path) {
  if (Path.empty() || Path[0] != '/') return DriveTypeNoRootDir;
  std::string p = Path;
  char Buf[PATH_MAX];
  // Bounded: each round removes one level.
  while (!realpath(p.c_str(), Buf)) {
    if (p == "/") return DriveTypeNoRootDir;
    const size_t Slash = p.find_last_of('/');
    p.resize(Slash == 0 ? 1 : Slash);
  }
  struct stat St {};
  if (stat(Buf, &St) != 0) return DriveTypeNoRootDir;
  const std::vector<TMountInfoEntry> Mounts = ReadMountInfo();
  if (Mounts.empty()) return DriveTypeUnknown;
  // The mount point holding the resolved path; its device should match st_dev.
  const TMountInfoEntry* M = FindMountOfPath(Mounts, Buf);
  if (!M) M = FindMountOfDevice(Mounts, major(St.st_dev), minor(St.st_dev));
  return M ? DriveTypeOfMount(*M) : DriveTypeUnknown;
}
