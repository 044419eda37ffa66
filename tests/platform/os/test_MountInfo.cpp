// The mount table parser: fields and escapes as the kernel writes them, lines
// that are not mounts, and the lookups by path and by device.
#include "MountInfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include "SysUtils.h"
#include "TestSupport.h"

namespace {

// A root file system, a bind mount of one of its folders, a mount point with
// escaped blanks, tabs and backslashes, optional fields, network mounts and
// two mounts stacked on one point.
const std::string Fixture =
    "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
    "22 28 0:21 / /proc rw,nosuid - proc proc rw\n"
    "40 28 254:0 /srv/data /mnt/bind rw,relatime shared:1 master:7 - ext4 /dev/vda rw\n"
    "41 28 8:2 / /media/my\\040disk\\011x\\134y rw - ext4 /dev/sdb\\0401 rw,user=a\\054b\n"
    "100 28 0:50 / /mnt/nas rw - cifs //NAS/Data rw,vers=3.1.1,username=CORP\\134alice\n"
    "101 28 0:51 /sub /mnt/nasbackup rw - smb3 //nas/Backup rw\n"
    "102 28 0:52 / /mnt/nas/inner rw - nfs4 fileserver:/export rw,vers=4.2\n"
    "103 28 0:53 / /home/u/remote rw - fuse.sshfs carol@shell:/srv rw,user_id=0\n"
    "104 28 0:54 / /stack rw - tmpfs first rw\n"
    "105 104 0:55 / /stack rw - tmpfs second rw\n";

std::vector<TMountInfoEntry> FixtureMounts() {
  return ParseMountInfo(Fixture);
}

std::string MountPointFor(const std::vector<TMountInfoEntry>& Mounts, const std::string& Path) {
  const TMountInfoEntry* m = FindMountOfPath(Mounts, Path);
  return m ? m->MountPoint : std::string("(none)");
}

} // namespace

TEST(MountInfo, ParsesEveryFieldOfALine) {
  const std::vector<TMountInfoEntry> m = FixtureMounts();
  ASSERT_EQ(m.size(), 10u);
  const TMountInfoEntry& bind = m[2];
  EXPECT_EQ(bind.MountId, 40u);
  EXPECT_EQ(bind.ParentId, 28u);
  EXPECT_EQ(bind.Major, 254u);
  EXPECT_EQ(bind.Minor, 0u);
  EXPECT_EQ(bind.Root, "/srv/data");
  EXPECT_EQ(bind.MountPoint, "/mnt/bind");
  EXPECT_EQ(bind.MountOptions, "rw,relatime");
  EXPECT_EQ(bind.OptionalFields, (std::vector<std::string>{"shared:1", "master:7"}));
  EXPECT_EQ(bind.FsType, "ext4");
  EXPECT_EQ(bind.Source, "/dev/vda");
  EXPECT_EQ(bind.SuperOptions, "rw");
  EXPECT_TRUE(m[1].OptionalFields.empty());
  EXPECT_EQ(m[5].Root, "/sub");
}

TEST(MountInfo, DecodesPathsButKeepsOptionEscapes) {
  const std::vector<TMountInfoEntry> m = FixtureMounts();
  EXPECT_EQ(m[3].MountPoint, "/media/my disk\tx\\y");
  EXPECT_EQ(m[3].Source, "/dev/sdb 1");
  // A decoded "," would split the option in two.
  EXPECT_EQ(m[3].SuperOptions, "rw,user=a\\054b");
  EXPECT_EQ(m[4].SuperOptions, "rw,vers=3.1.1,username=CORP\\134alice");
}

TEST(MountInfo, DecodeFieldTakesOnlyWholeOctalEscapes) {
  const struct {
    const char* In;
    const char* Out;
  } cases[] = {
      {"a\\040b", "a b"},     {"\\011\\012\\134", "\t\n\\"},
      {"\\400", "\\400"},     {"\\08x", "\\08x"},
      {"end\\04", "end\\04"}, {"\\\\040", "\\ "},
      {"plain", "plain"},     {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DecodeMountInfoField(c.In), c.Out) << c.In;
}

TEST(MountInfo, PassesOverLinesThatAreNoMounts) {
  const char* bad[] = {
      "",
      "   ",
      "22 1 0:21 / /proc rw proc proc rw",   // no "-"
      "22 1 0:21 / /proc - proc proc rw",    // "-" among the fixed fields
      "22 1 0:21 / /proc rw -",              // no file-system type
      "x 1 0:21 / /proc rw - proc proc rw",  // id not a number
      "22 1 021 / /proc rw - proc proc rw",  // device without ":"
      "22 1 0:2a / /proc rw - proc proc rw", // minor not a number
      "22 1 :21 / /proc rw - proc proc rw",  // no major
  };
  for (const char* line : bad) {
    TMountInfoEntry e;
    EXPECT_FALSE(ParseMountInfoLine(line, e)) << line;
  }
  // Blanks and tabs both part fields; a missing source and super options are empty.
  TMountInfoEntry e;
  ASSERT_TRUE(ParseMountInfoLine("7\t1  0:9 / /x rw  -  tmpfs", e));
  EXPECT_EQ(e.MountPoint, "/x");
  EXPECT_EQ(e.FsType, "tmpfs");
  EXPECT_EQ(e.Source, "");
  EXPECT_EQ(e.SuperOptions, "");
  // Bad lines among good ones are left out, the rest kept in order.
  const std::vector<TMountInfoEntry> m =
      ParseMountInfo("garbage\n1 0 0:1 / / rw - ext4 a rw\n\n2 1 0:2 / /b rw - ext4 b rw");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].Source, "a");
  EXPECT_EQ(m[1].MountPoint, "/b");
}

TEST(MountInfo, NetworkFileSystemTypes) {
  for (const char* t : {"cifs", "smb3", "smbfs", "nfs", "nfs4", "sshfs", "fuse.sshfs"})
    EXPECT_TRUE(IsNetworkFsType(t)) << t;
  for (const char* t : {"ext4", "tmpfs", "fuse", "nfsd", "CIFS", "fuse.sshfs2", ""})
    EXPECT_FALSE(IsNetworkFsType(t)) << t;
  for (const char* t : {"cifs", "smb3", "smbfs"})
    EXPECT_TRUE(IsSmbFsType(t)) << t;
  for (const char* t : {"nfs", "nfs4", "fuse.sshfs", "ext4"})
    EXPECT_FALSE(IsSmbFsType(t)) << t;
  std::vector<std::string> network;
  for (const TMountInfoEntry& e : FixtureMounts())
    if (IsNetworkFsType(e.FsType)) network.push_back(e.MountPoint);
  EXPECT_EQ(network, (std::vector<std::string>{"/mnt/nas", "/mnt/nasbackup", "/mnt/nas/inner",
                                               "/home/u/remote"}));
}

TEST(MountInfo, MountOfPathIsTheDeepestByLevels) {
  const std::vector<TMountInfoEntry> m = FixtureMounts();
  const struct {
    const char* Path;
    const char* MountPoint;
  } cases[] = {
      {"/", "/"},
      {"/etc/hosts", "/"},
      {"/mnt/nas", "/mnt/nas"},
      {"/mnt/nas/", "/mnt/nas"},
      {"/mnt/nas/x/y", "/mnt/nas"},
      {"/mnt/nas/inner/z", "/mnt/nas/inner"},
      {"/mnt//nas///inner", "/mnt/nas/inner"},
      {"/mnt/nasbackup/a", "/mnt/nasbackup"}, // not below "/mnt/nas"
      {"/mnt/nasx", "/"},
      {"/mnt/bind/f", "/mnt/bind"},
      {"/media/my disk\tx\\y/doc", "/media/my disk\tx\\y"},
      {"/media/my", "/"},
      {"/proc/self", "/proc"},
      {"relative/path", "(none)"},
      {"", "(none)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MountPointFor(m, c.Path), c.MountPoint) << c.Path;
  // Of two mounts on one point the later hides the earlier.
  const TMountInfoEntry* s = FindMountOfPath(m, "/stack/f");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Source, "second");
  EXPECT_EQ(FindMountOfPath({}, "/x"), nullptr);
  // Without a root mount a path outside every mount has none.
  EXPECT_EQ(FindMountOfPath(ParseMountInfo("1 0 0:1 / /a rw - ext4 a rw\n"), "/b"), nullptr);
}

TEST(MountInfo, MountOfDeviceIsTheFirstListed) {
  const std::vector<TMountInfoEntry> m = FixtureMounts();
  // The bind mount shares the root's device; the root comes first.
  const TMountInfoEntry* root = FindMountOfDevice(m, 254, 0);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->MountPoint, "/");
  const TMountInfoEntry* nfs = FindMountOfDevice(m, 0, 52);
  ASSERT_NE(nfs, nullptr);
  EXPECT_EQ(nfs->Source, "fileserver:/export");
  EXPECT_EQ(FindMountOfDevice(m, 0, 99), nullptr);
  EXPECT_EQ(FindMountOfDevice(m, 52, 0), nullptr);
}

TEST(MountInfo, ReadsATableFile) {
  TempDir dir;
  ASSERT_TRUE(WriteFileText(dir.File("mountinfo"), Fixture));
  const std::vector<TMountInfoEntry> m = ReadMountInfo(dir.File("mountinfo"));
  ASSERT_EQ(m.size(), 10u);
  EXPECT_EQ(m[3].MountPoint, "/media/my disk\tx\\y");
  EXPECT_TRUE(ReadMountInfo(dir.File("missing")).empty());
}

TEST(MountInfo, ReadsTheProcessesOwnTable) {
  const std::vector<TMountInfoEntry> m = ReadMountInfo();
  ASSERT_FALSE(m.empty());
  const TMountInfoEntry* proc = FindMountOfPath(m, "/proc/self/status");
  ASSERT_NE(proc, nullptr);
  EXPECT_EQ(proc->FsType, "proc");
  struct stat st {};
  ASSERT_EQ(stat("/proc", &st), 0);
  EXPECT_EQ(proc->Major, major(st.st_dev));
  EXPECT_EQ(proc->Minor, minor(st.st_dev));
}

TEST(SplitAtBlanks, FieldsBetweenBlanksAndTabs) {
  const struct {
    const char* In;
    std::vector<std::string> Out;
  } cases[] = {
      {"", {}},
      {" \t ", {}},
      {"one", {"one"}},
      {"127.0.0.1\tlocalhost  host.example", {"127.0.0.1", "localhost", "host.example"}},
      {"  lead trail\t", {"lead", "trail"}},
      {"a\nb", {"a\nb"}}, // only blanks and tabs part fields
  };
  for (const auto& c : cases)
    EXPECT_EQ(SplitAtBlanks(c.In), c.Out) << c.In;
}
