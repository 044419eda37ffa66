// Volume roots, labels and serials, disk space, the volume-name hash and the
// location errors.
#include <blkid/blkid.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "QVFileShares.h"
#include "QVUtils.h"
#include "QVUtilsSystem.h"
#include "UnitsTestSupport.h"

namespace {

// Label and serial the volume holding Path should report, found without the
// unit: the device's tags when it has a UUID, else the statvfs id.
void ExpectedVolume(const std::string& Path, std::string& Label, uint32_t& Serial) {
  struct stat st {};
  ASSERT_EQ(0, stat(Path.c_str(), &st));
  struct statvfs vfs {};
  ASSERT_EQ(0, statvfs(Path.c_str(), &vfs));
  std::string uuid;
  Label.clear();
  if (major(st.st_dev) != 0) {
    if (char* dev = blkid_devno_to_devname(st.st_dev)) {
      blkid_cache cache = nullptr;
      if (blkid_get_cache(&cache, nullptr) == 0) {
        if (char* v = blkid_get_tag_value(cache, "LABEL", dev)) {
          Label = v;
          free(v);
        }
        if (char* v = blkid_get_tag_value(cache, "UUID", dev)) {
          uuid = v;
          free(v);
        }
        blkid_put_cache(cache);
      }
      free(dev);
    }
  }
  const uint64_t fsid = uint64_t(vfs.f_fsid);
  Serial = uuid.empty() ? uint32_t(fsid ^ (fsid >> 32)) : FoldVolumeUUID(uuid);
}

// An ext4 image of the test's own with a label and UUID, attached to a loop
// device and mounted; Error says why not (no root, no loop devices).
struct TLoopDisk {
  TLoopDisk(const std::string& Folder, const std::string& Label, const std::string& UUID)
      : Image(Folder + "/disk-" + Label + ".img"), MountPoint(Folder + "/mnt-" + Label) {
    if (!Sh("truncate -s 8M '" + Image + "' && mkfs.ext4 -q -F -L " + Label + " -U " + UUID + " '" +
            Image + "' && mkdir -p '" + MountPoint + "'")) {
      Error = "cannot make an ext4 image";
      return;
    }
    Device = Output("losetup --find --show '" + Image + "'");
    if (Device.empty()) {
      Error = "cannot attach a loop device";
      return;
    }
    Mounted = Sh("mount '" + Device + "' '" + MountPoint + "'");
    if (!Mounted) Error = "cannot mount " + Device;
  }
  ~TLoopDisk() { Detach(); }
  void Detach() {
    // Unmounted at once where it can be, so that the device is free again.
    if (Mounted && ::umount2(MountPoint.c_str(), 0) != 0) ::umount2(MountPoint.c_str(), MNT_DETACH);
    Mounted = false;
    if (!Device.empty()) Sh("losetup -d '" + Device + "'");
    Device.clear();
  }
  static bool Sh(const std::string& Command) {
    return std::system(("(" + Command + ") >/dev/null 2>&1").c_str()) == 0;
  }
  static std::string Output(const std::string& Command) {
    std::string r;
    if (FILE* f = popen((Command + " 2>/dev/null").c_str(), "r")) {
      char buf[256];
      while (fgets(buf, sizeof buf, f))
        r += buf;
      pclose(f);
    }
    while (!r.empty() && (r.back() == '\n' || r.back() == ' '))
      r.pop_back();
    return r;
  }
  std::string Image, MountPoint, Device, Error;
  bool Mounted = false;
};

// The kept volume answers aged by a clock of the test's own for one scope.
struct TVolumeInstant {
  explicit TVolumeInstant(int64_t Ms) { SetVolumeLookupInstantForTests(Ms); }
  ~TVolumeInstant() { SetVolumeLookupInstantForTests(0); }
  void Set(int64_t Ms) { SetVolumeLookupInstantForTests(Ms); }
};

// The library's shared cache file named by BLKID_FILE for one scope.
struct TBlkidFile {
  explicit TBlkidFile(const std::string& Path) {
    if (const char* v = getenv("BLKID_FILE")) Old = v;
    setenv("BLKID_FILE", Path.c_str(), 1);
  }
  ~TBlkidFile() {
    if (Old)
      setenv("BLKID_FILE", Old->c_str(), 1);
    else
      unsetenv("BLKID_FILE");
  }
  std::optional<std::string> Old;
};

} // namespace

TEST(VolumeRootOf, WindowsFormsAsText) {
  const struct {
    const char16_t* Path;
    const char16_t* Root;
  } cases[] = {
      {u"C:", u"C:"},
      {u"X", u""},
      {u"C:\\dir\\f.txt", u"C:"},
      {u"\\\\server", u"\\\\server\\"},
      {u"\\\\server\\", u"\\\\server\\"},
      {u"\\\\server\\share", u"\\\\server\\share\\"},
      {u"\\\\server\\share\\", u"\\\\server\\share\\"},
      {u"\\\\server\\share\\dir\\f", u"\\\\server\\share\\"},
      {u"relative", u""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UnicodeString(c.Root), VolumeRootOf(c.Path)) << UTF8Encode(c.Path);
}

TEST(VolumeRootOf, TwoCharactersWithoutColonRaise) {
  try {
    VolumeRootOf(u"AB");
    FAIL() << "no exception";
  } catch (const QVUtilsException& e) {
    EXPECT_EQ(u"Invalid path", e.Message());
  }
}

TEST(VolumeRootOf, PosixPathGivesItsMountPoint) {
  TempDir dir;
  const UnicodeString root = VolumeRootOf(W(dir.path()) + u"/not/yet/there");
  ASSERT_FALSE(root.empty());
  ASSERT_EQ(u'/', root.back());
  struct stat a {
  }, b{};
  ASSERT_EQ(0, stat(dir.path().c_str(), &a));
  ASSERT_EQ(0, stat(UTF8Encode(root).c_str(), &b));
  EXPECT_EQ(a.st_dev, b.st_dev);
  if (root != u"/") {
    // One level up is another file system.
    UnicodeString parent = root.substr(0, root.size() - 1);
    parent = parent.substr(0, parent.find_last_of(u'/'));
    if (parent.empty()) parent = u"/";
    struct stat p {};
    ASSERT_EQ(0, stat(UTF8Encode(parent).c_str(), &p));
    EXPECT_NE(a.st_dev, p.st_dev);
  }
}

TEST(GetVolumeNameSerial, EmptyPathClearsTheThreadValues) {
  LastVolumeSerial = 77;
  LastVolumeFileSystemFlags = 88;
  EXPECT_EQ(u"", GetVolumeNameSerial(u"  ", u"C:\\", u"D:\\", u"E:\\", 0));
  EXPECT_EQ(0u, LastVolumeSerial);
  EXPECT_EQ(0u, LastVolumeFileSystemFlags);
}

TEST(GetVolumeNameSerial, TempFolderGivesItsFileSystemsLabelAndSerial) {
  TempDir dir;
  std::string label;
  uint32_t serial = 0;
  ExpectedVolume(dir.path(), label, serial);
  LastVolumeSerial = 0;
  LastVolumeFileSystemFlags = 0;
  const UnicodeString got =
      GetVolumeNameSerial(u" " + W(dir.path()) + u"\t", u"C:\\", u"D:\\", u"E:\\", 0);
  EXPECT_EQ(W(label), got);
  EXPECT_EQ(serial, LastVolumeSerial);
  EXPECT_NE(0u, LastVolumeFileSystemFlags & FILE_CASE_PRESERVED_NAMES);
}

TEST(GetVolumeNameSerial, FailureKeepsTheThreadValues) {
  LastVolumeSerial = 1234;
  LastVolumeFileSystemFlags = 5678;
  // No drive letters on Linux; no mount of \\ghost either.
  for (const char16_t* p : {u"C:\\Windows", u"\\\\ghost\\share\\x", u"\\\\ghost"}) {
    EXPECT_EQ(u"", GetVolumeNameSerial(p, u"", u"", u"", 0)) << UTF8Encode(p);
    EXPECT_EQ(1234u, LastVolumeSerial);
    EXPECT_EQ(5678u, LastVolumeFileSystemFlags);
  }
}

TEST(GetVolumeNameSerial, UNCPathOfAMountedShareAsksTheMount) {
  TempDir dir;
  MountInfoScope scope("100 22 0:50 / " + dir.path() + " rw - cifs //nas/Data rw,username=bob\n");
  std::string label;
  uint32_t serial = 0;
  ExpectedVolume(dir.path(), label, serial);
  LastVolumeSerial = 0;
  EXPECT_EQ(W(label), GetVolumeNameSerial(u"\\\\NAS\\data\\sub\\f.txt", u"", u"", u"", 0));
  EXPECT_EQ(serial, LastVolumeSerial);

  struct statvfs vfs {};
  ASSERT_EQ(0, statvfs(dir.path().c_str(), &vfs));
  EXPECT_EQ(int64_t(vfs.f_blocks) * int64_t(vfs.f_frsize), DiskTotalSize(u"\\\\nas\\Data"));
}

TEST(DiskSpace, TempFolderMatchesStatvfs) {
  TempDir dir;
  struct statvfs before {
  }, after{};
  ASSERT_EQ(0, statvfs(dir.path().c_str(), &before));
  const int64_t total = DiskTotalSize(W(dir.path()));
  const int64_t free = DiskFreeSpace(W(dir.path()));
  ASSERT_EQ(0, statvfs(dir.path().c_str(), &after));
  EXPECT_EQ(int64_t(before.f_blocks) * int64_t(before.f_frsize), total);
  // Other processes write meanwhile: a wide band around both readings.
  const int64_t a = int64_t(before.f_bavail) * int64_t(before.f_frsize);
  const int64_t b = int64_t(after.f_bavail) * int64_t(after.f_frsize);
  const int64_t margin = int64_t(512) << 20;
  EXPECT_GE(free, std::min(a, b) - margin);
  EXPECT_LE(free, std::max(a, b) + margin);
  EXPECT_GT(total, 0);
}

TEST(DiskSpace, UnaskablePathsGiveZero) {
  TempDir dir;
  for (const UnicodeString& p : {W(dir.path()) + u"/missing/folder", UnicodeString(u"C:\\"),
                                 UnicodeString(u"\\\\ghost\\x"), UnicodeString()}) {
    EXPECT_EQ(0, DiskTotalSize(p)) << UTF8Encode(p);
    EXPECT_EQ(0, DiskFreeSpace(p)) << UTF8Encode(p);
  }
}

TEST(RootPathPChar, OnlyUNCTextsGetADelimiter) {
  EXPECT_EQ(u"\\\\server\\share\\", RootPathPChar(u"\\\\server\\share"));
  EXPECT_EQ(u"\\\\server\\share\\", RootPathPChar(u"\\\\server\\share\\"));
  EXPECT_EQ(u"D:\\data", RootPathPChar(u"D:\\data"));
  EXPECT_EQ(u"/tmp", RootPathPChar(u"/tmp"));
}

TEST(FindDriveByVolumeName, NoDriveLettersExist) {
  // Every drive answers an empty label: the first one asked matches "".
  EXPECT_EQ(u"C", FindDriveByVolumeName(u""));
  EXPECT_EQ(u"", FindDriveByVolumeName(u"BACKUP"));
}

TEST(VolumeNameHash, FixedValues) {
  const struct {
    std::string Text;
    int32_t Hash;
  } cases[] = {
      {"", 0},
      {"abc", 1667391744},
      {std::string("\x61\x62\xE9"), -379428608},
      {"abcd", 1667391844},
      {"abcde", 1667417700},
      // Bytes at positions 3 and 7 carry the sign of their 32-bit shift.
      {std::string("\x00\x00\x7F\x00\x00\x00\x7F", 7), 2113929216},
      {std::string("\x00\x00\x80", 3), 0},
      {std::string("\x00\x00\x81\x00\x00\x00\x80", 7), -2130706432},
      {std::string("\x01\xFF\x7F\x00\x00\xFF", 6), 16646400},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.Hash, VolumeNameHash(c.Text)) << c.Text.size() << " bytes";
}

TEST(IsLocationErrorCode, ExactlyTheUnusableLocationErrors) {
  for (uint64_t code : {2, 3, 5, 15, 20, 21, 23, 25, 26, 27, 29, 30, 31, 39, 53, 55, 59, 67})
    EXPECT_TRUE(IsLocationErrorCode(code)) << code;
  for (uint64_t code :
       std::initializer_list<uint64_t>{0, 1, 4, 32, 33, 54, 68, 112, 123, 0x100000002ull})
    EXPECT_FALSE(IsLocationErrorCode(code)) << code;
}

TEST(FoldVolumeUUID, Forms) {
  EXPECT_EQ(0xABCD1234u, FoldVolumeUUID("ABCD-1234"));
  EXPECT_EQ(0x89ABCDEFu, FoldVolumeUUID("0123456789ABCDEF"));
  EXPECT_EQ(4u, FoldVolumeUUID("00000001-0000-0002-0000-000300000004"));
  EXPECT_EQ(0u, FoldVolumeUUID(""));
  EXPECT_EQ(0u, FoldVolumeUUID("--"));
}

// Far from any instant the real clock gives, so that no answer kept by an
// earlier test counts.
constexpr int64_t kLateInstantMs = int64_t(1) << 50;

TEST(VolumeLabels, ReadFromTheDiskWithoutWritingTheSharedCacheFile) {
  TempDir dir;
  const std::string cacheFile = dir.path() + "/blkid.tab";
  const TBlkidFile blkidFile(cacheFile);
  const TVolumeInstant instant(kLateInstantMs);

  // A folder of the build's own file system, whatever its device allows.
  LastVolumeSerial = 0;
  const UnicodeString label = GetVolumeNameSerial(W(dir.path()), u"C:\\", u"D:\\", u"E:\\", 0);
  const uint32_t serial = LastVolumeSerial;
  EXPECT_FALSE(std::ifstream(cacheFile).good()) << "the lookup wrote " << cacheFile;

  const TLoopDisk disk(dir.path(), "QVL" + std::to_string(getpid()),
                       "0a0b0c0d-1111-2222-3333-444455556666");
  if (disk.Mounted) {
    LastVolumeSerial = 0;
    EXPECT_EQ(W("QVL" + std::to_string(getpid())),
              GetVolumeNameSerial(W(disk.MountPoint + "/"), u"", u"", u"", 0));
    // The UUID's 32-bit words XORed: 0a0b0c0d ^ 11112222 ^ 33334444 ^ 55556666.
    EXPECT_EQ(0x7d7c0c0du, LastVolumeSerial);
    EXPECT_FALSE(std::ifstream(cacheFile).good()) << "the lookup wrote " << cacheFile;
  }

  // The answers the library's cache lookup gives (which writes the file).
  std::string expectedLabel;
  uint32_t expectedSerial = 0;
  ExpectedVolume(dir.path(), expectedLabel, expectedSerial);
  EXPECT_EQ(W(expectedLabel), label);
  EXPECT_EQ(expectedSerial, serial);
  if (!disk.Mounted) GTEST_SKIP() << disk.Error << ": the loop disk is not tried";
}

TEST(VolumeLabels, KeptForAMinuteWhileTheDeviceHoldsTheSameDisk) {
  TempDir dir;
  const TBlkidFile blkidFile(dir.path() + "/blkid.tab");
  const int64_t t0 = kLateInstantMs + 10'000'000;
  TVolumeInstant instant(t0);
  const std::string first = "QVA" + std::to_string(getpid());
  TLoopDisk disk(dir.path(), first, "00000001-0000-0002-0000-000300000004");
  if (!disk.Mounted) GTEST_SKIP() << disk.Error;
  const UnicodeString root = W(disk.MountPoint);
  EXPECT_EQ(W(first), GetVolumeNameSerial(root, u"", u"", u"", 0));
  EXPECT_EQ(4u, LastVolumeSerial);

  // Relabelled in place: the answer of the minute stands, then the new one.
  const std::string second = "QVB" + std::to_string(getpid());
  ASSERT_TRUE(TLoopDisk::Sh("e2label '" + disk.Device + "' " + second));
  instant.Set(t0 + 59'000);
  EXPECT_EQ(W(first), GetVolumeNameSerial(root, u"", u"", u"", 0));
  instant.Set(t0 + 60'000);
  EXPECT_EQ(W(second), GetVolumeNameSerial(root, u"", u"", u"", 0));

  // Another disk in the same device is read at once.
  const std::string device = disk.Device;
  disk.Detach();
  const std::string third = "QVC" + std::to_string(getpid());
  const std::string image = dir.path() + "/third.img";
  ASSERT_TRUE(TLoopDisk::Sh("truncate -s 8M '" + image + "' && mkfs.ext4 -q -F -L " + third +
                            " -U 00000000-0000-0000-0000-0000000000c3 '" + image + "'"));
  if (!TLoopDisk::Sh("losetup '" + device + "' '" + image + "'"))
    GTEST_SKIP() << device << " was taken meanwhile";
  disk.Device = device;
  disk.Mounted = TLoopDisk::Sh("mount '" + device + "' '" + disk.MountPoint + "'");
  ASSERT_TRUE(disk.Mounted);
  instant.Set(t0 + 60'001);
  EXPECT_EQ(W(third), GetVolumeNameSerial(root, u"", u"", u"", 0));
  EXPECT_EQ(0xc3u, LastVolumeSerial);
}
