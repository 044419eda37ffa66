// Volume roots, labels and serials, disk space, the volume-name hash and the
// location errors.
#include <blkid/blkid.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cstdlib>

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
