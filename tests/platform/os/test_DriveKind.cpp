// Drive kinds from the mount table and a sysfs tree of block devices.
#include "DriveKind.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

TEST(DriveKind, TypesOfMountsTable) {
  // A sysfs tree: 8:0 a fixed disk, 8:1 its partition, 8:16 a removable
  // disk's partition 8:17, 8:32 a disk on a USB bus.
  const TempDir Sys{"qvsys"};
  const std::string Dev = Sys.File("devices");
  fs::create_directories(Dev + "/pci/sda/sda1");
  fs::create_directories(Dev + "/pci/sdb/sdb1");
  fs::create_directories(Dev + "/pci/usb1/sdc");
  ASSERT_TRUE(WriteFileText(Dev + "/pci/sda/removable", "0\n"));
  ASSERT_TRUE(WriteFileText(Dev + "/pci/sdb/removable", "1\n"));
  ASSERT_TRUE(WriteFileText(Dev + "/pci/usb1/sdc/removable", "0\n"));
  fs::create_directories(Sys.File("dev/block"));
  fs::create_directory_symlink(Dev + "/pci/sda/sda1", Sys.File("dev/block/8:1"));
  fs::create_directory_symlink(Dev + "/pci/sdb/sdb1", Sys.File("dev/block/8:17"));
  fs::create_directory_symlink(Dev + "/pci/usb1/sdc", Sys.File("dev/block/8:32"));
  const struct {
    const char* FsType;
    unsigned Major, Minor;
    uint32_t Expected;
  } Cases[] = {
      {"ext4", 8, 1, DriveTypeFixed},       {"vfat", 8, 17, DriveTypeRemovable},
      {"exfat", 8, 32, DriveTypeRemovable}, {"cifs", 0, 50, DriveTypeRemote},
      {"nfs4", 0, 51, DriveTypeRemote},     {"fuse.sshfs", 0, 52, DriveTypeRemote},
      {"tmpfs", 0, 30, DriveTypeRAMDisk},   {"iso9660", 11, 0, DriveTypeCDROM},
      {"overlay", 0, 40, DriveTypeFixed},   {"ext4", 9, 9, DriveTypeFixed},
  };
  for (const auto& c : Cases) {
    TMountInfoEntry M;
    M.FsType = c.FsType;
    M.Major = c.Major;
    M.Minor = c.Minor;
    EXPECT_EQ(DriveTypeOfMount(M, Sys.path()), c.Expected)
        << c.FsType << " " << c.Major << ":" << c.Minor;
  }
}

TEST(DriveKind, TypesOfRealPaths) {
  EXPECT_EQ(DriveTypeOfPath(""), DriveTypeNoRootDir);
  EXPECT_EQ(DriveTypeOfPath("relative/path"), DriveTypeNoRootDir);
  EXPECT_EQ(DriveTypeOfPath("C:\\data"), DriveTypeNoRootDir);
  // A path that does not exist is asked through its nearest existing folder.
  const TempDir Tmp{"qvdrive"};
  const uint32_t Here = DriveTypeOfPath(Tmp.path());
  EXPECT_NE(Here, DriveTypeNoRootDir);
  EXPECT_EQ(DriveTypeOfPath(Tmp.File("not/there")), Here);
  // The kernel's own file systems are fixed, tmpfs a RAM disk.
  EXPECT_EQ(DriveTypeOfPath("/proc/self"), DriveTypeFixed);
  const std::vector<TMountInfoEntry> Mounts = ReadMountInfo();
  const TMountInfoEntry* Shm = FindMountOfPath(Mounts, "/dev/shm");
  if (Shm && Shm->MountPoint == "/dev/shm" && Shm->FsType == "tmpfs") {
    EXPECT_EQ(DriveTypeOfPath("/dev/shm"), DriveTypeRAMDisk);
  }
}

// A path is on a mount point when the mount table lists that folder as the
// mount holding it; the empty folder of a disk not mounted is not.
TEST(DriveKind, PathsOnAMountPoint) {
  const TempDir Tmp{"qvmount"};
  const std::string Real = fs::canonical(Tmp.path()).string();
  fs::create_directories(Real + "/disk/docs");
  fs::create_directories(Real + "/plain");
  auto Line = [](int Id, const std::string& Point) {
    return std::to_string(Id) + " 1 0:" + std::to_string(Id) + " / " + Point +
           " rw - tmpfs none rw\n";
  };
  WriteFileText(Tmp.File("mountinfo"), Line(20, "/") + Line(21, Real + "/disk"));
  const std::string Table = Tmp.File("mountinfo");
  const struct {
    std::string Path, MountPoint;
    bool On;
  } Cases[] = {
      {Real + "/disk/docs", Real + "/disk", true},
      {Real + "/disk/docs/not/made/yet", Real + "/disk", true}, // its nearest folder
      {Real + "/disk", Real + "/disk", true},
      {Real + "/plain/docs", Real + "/plain", false}, // no mount there
      {Real + "/disk/docs", Real + "/disk/docs", false},
      {Real + "/disk/docs", Real + "/nowhere", false},
      {Real + "/disk/docs", "relative", false},
      {Real + "/disk/docs", "", false},
      {"relative/docs", Real + "/disk", false},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(IsOnMountPoint(C.Path, C.MountPoint, Table), C.On)
        << C.Path << " on " << C.MountPoint;
  // A link to the mount point names it too.
  fs::create_symlink(Real + "/disk", Real + "/link");
  EXPECT_TRUE(IsOnMountPoint(Real + "/disk/docs", Real + "/link", Table));
}

} // namespace
