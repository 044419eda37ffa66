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

namespace {

// The nearest existing folder of the absolute path Path, links resolved,
// and its status; false when nothing of it exists.
bool NearestExisting(const std::string& Path, std::string& Real, struct stat& St) {
  if (Path.empty() || Path[0] != '/') return false;
  std::string p = Path;
  char Buf[PATH_MAX];
  // Bounded: each round removes one level.
  while (!realpath(p.c_str(), Buf)) {
    if (p == "/") return false;
    const size_t Slash = p.find_last_of('/');
    p.resize(Slash == 0 ? 1 : Slash);
  }
  Real = Buf;
  return stat(Buf, &St) == 0;
}

// The mount point holding the resolved path; its device should match st_dev.
const TMountInfoEntry* MountHolding(const std::vector<TMountInfoEntry>& Mounts,
                                    const std::string& Real, const struct stat& St) {
  const TMountInfoEntry* M = FindMountOfPath(Mounts, Real);
  return M ? M : FindMountOfDevice(Mounts, major(St.st_dev), minor(St.st_dev));
}

} // namespace

uint32_t DriveTypeOfPath(const std::string& Path) {
  std::string Real;
  struct stat St {};
  if (!NearestExisting(Path, Real, St)) return DriveTypeNoRootDir;
  const std::vector<TMountInfoEntry> Mounts = ReadMountInfo();
  if (Mounts.empty()) return DriveTypeUnknown;
  const TMountInfoEntry* M = MountHolding(Mounts, Real, St);
  return M ? DriveTypeOfMount(*M) : DriveTypeUnknown;
}

bool MountOfPath(const std::string& Path, TMountInfoEntry& Mount, const std::string& Table) {
  std::string Real;
  struct stat St {};
  if (!NearestExisting(Path, Real, St)) return false;
  const std::vector<TMountInfoEntry> Mounts = ReadMountInfo(Table);
  const TMountInfoEntry* M = MountHolding(Mounts, Real, St);
  if (!M) return false;
  Mount = *M;
  return true;
}

bool IsOnMountPoint(const std::string& Path, const std::string& MountPoint,
                    const std::string& Table) {
  char Want[PATH_MAX];
  if (MountPoint.empty() || MountPoint[0] != '/' || !realpath(MountPoint.c_str(), Want))
    return false;
  TMountInfoEntry M;
  return MountOfPath(Path, M, Table) && M.MountPoint == Want;
}
