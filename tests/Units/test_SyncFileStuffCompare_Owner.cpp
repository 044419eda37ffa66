#include <gtest/gtest.h>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "QVFileSecurity.h"
#include "QVNiftyClasses.h"
#include "SyncFileStuff.h"
#include "SyncFileStuffCompare.h"
#include "TestSupport.h"

namespace {

struct EntryDeleter {
  void operator()(TFileListEntry* E) const { delete DisposeFileListEntry(E); }
};
using EntryPtr = std::unique_ptr<TFileListEntry, EntryDeleter>;

struct SecurityOn {
  SecurityOn() { SecurityCopyingOn = true; }
  ~SecurityOn() { SecurityCopyingOn = false; }
};

class OwnerGroupPermissions : public ::testing::Test {
protected:
  void SetUp() override {
    ::mkdir(Dir.File("left").c_str(), 0755);
    ::mkdir(Dir.File("right").c_str(), 0755);
    WriteFileText(Dir.File("left/f.txt"), "left");
    WriteFileText(Dir.File("right/f.txt"), "right");
    Entry.reset(NewFileListEntry());
    Entry->SetNameW(u"f.txt");
    Entry->CopyMode = cmLeftToRight;
  }
  void Modes(mode_t L, mode_t R) {
    ASSERT_EQ(::chmod(Dir.File("left/f.txt").c_str(), L), 0);
    ASSERT_EQ(::chmod(Dir.File("right/f.txt").c_str(), R), 0);
  }
  void Run(bool Owner, bool Group, bool Perm, bool WriteFirst, bool Direction) {
    CompareOwnerGroupPermissions(UTF8Decode(Dir.File("left")), UTF8Decode(Dir.File("right")),
                                 Entry.get(), Owner, Group, Perm, WriteFirst, Direction, nullptr,
                                 false, false, 0, nullptr, nullptr);
  }
  mode_t ModeOf(const std::string& P) {
    struct stat st {};
    ::stat(P.c_str(), &st);
    return st.st_mode & 07777;
  }
  TempDir Dir;
  EntryPtr Entry;
  SecurityOn On;
};

TEST_F(OwnerGroupPermissions, EqualModesLeaveTheActionAndSetTheDirection) {
  Modes(0640, 0640);
  Run(true, true, true, false, false);
  EXPECT_EQ(Entry->CopyMode, cmLeftToRight);
  EXPECT_TRUE(Entry->ActionFlags & 0x10); // right onto left
  Run(true, true, true, false, true);
  EXPECT_EQ(Entry->CopyMode, cmLeftToRight);
  EXPECT_FALSE(Entry->ActionFlags & 0x10);
}

TEST_F(OwnerGroupPermissions, DifferentModesAskForPermissions) {
  Modes(0644, 0600);
  Run(true, true, true, false, true);
  EXPECT_EQ(Entry->CopyMode, cmPermissions);
}

TEST_F(OwnerGroupPermissions, PermissionsNotAskedCountAsEqual) {
  Modes(0644, 0600);
  Run(true, true, false, false, true);
  EXPECT_EQ(Entry->CopyMode, cmLeftToRight);
}

TEST_F(OwnerGroupPermissions, SwitchedOffProgramWideNothingHappens) {
  Modes(0644, 0600);
  SecurityCopyingOn = false;
  Run(true, true, true, false, false);
  EXPECT_EQ(Entry->CopyMode, cmLeftToRight);
  EXPECT_EQ(Entry->ActionFlags, 0);
}

TEST_F(OwnerGroupPermissions, WriteFirstCopiesTheSourceSideThenFindsThemEqual) {
  Modes(0640, 0600);
  Run(false, false, true, true, true); // left onto right
  EXPECT_EQ(ModeOf(Dir.File("right/f.txt")), 0640u);
  EXPECT_EQ(ModeOf(Dir.File("left/f.txt")), 0640u);
  EXPECT_EQ(Entry->CopyMode, cmLeftToRight);

  Modes(0604, 0640);
  Run(false, false, true, true, false); // right onto left
  EXPECT_EQ(ModeOf(Dir.File("left/f.txt")), 0640u);
  EXPECT_EQ(Entry->CopyMode, cmLeftToRight);
}

TEST_F(OwnerGroupPermissions, MissingFileLeavesTheEntry) {
  ASSERT_EQ(::unlink(Dir.File("right/f.txt").c_str()), 0);
  Run(true, true, true, false, false);
  EXPECT_EQ(Entry->CopyMode, cmLeftToRight);
  EXPECT_EQ(Entry->ActionFlags, 0);
}

TEST_F(OwnerGroupPermissions, EntryWithoutNameComparesTheBaseFolders) {
  Entry->SetNameW(u"");
  ASSERT_EQ(::chmod(Dir.File("left").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(Dir.File("right").c_str(), 0700), 0);
  Run(false, false, true, false, true);
  EXPECT_EQ(Entry->CopyMode, cmPermissions);
}

TEST_F(OwnerGroupPermissions, ListedSecurityDataStandsForTheFile) {
  Modes(0644, 0600);
  // The right item was listed with the left file's security: equal then.
  QVFileSecurityObject listed;
  ASSERT_TRUE(listed.ReadFromPath(UTF8Decode(Dir.File("left/f.txt")), 7, false));
  DirType right;
  right.SecurityData = std::make_unique<TTransportableSecurityRecWithData>();
  ASSERT_TRUE(
      MakeSecurityRecTransportable(listed, right.SecurityData->Meta, right.SecurityData->Data));
  CompareOwnerGroupPermissions(UTF8Decode(Dir.File("left")), UTF8Decode(Dir.File("right")),
                               Entry.get(), true, true, true, false, true, nullptr, false, false, 0,
                               nullptr, &right);
  EXPECT_EQ(Entry->CopyMode, cmLeftToRight);
  // Without it the file itself differs.
  Run(true, true, true, false, true);
  EXPECT_EQ(Entry->CopyMode, cmPermissions);
}

TEST_F(OwnerGroupPermissions, DifferentOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  const std::string r = Dir.File("right/f.txt");
  struct {
    uid_t Uid;
    gid_t Gid;
    mode_t Mode;
    TCopyMode Expected;
  } cases[] = {
      {1, 0, 0644, cmOwner},   {1, 0, 0600, cmOwnPerm}, {0, 1, 0644, cmGroup},
      {0, 1, 0600, cmGrpPerm}, {1, 1, 0644, cmOwner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "uid " << c.Uid << " gid " << c.Gid << " mode " << c.Mode);
    ASSERT_EQ(::chown(Dir.File("left/f.txt").c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(r.c_str(), c.Uid, c.Gid), 0);
    Modes(0644, c.Mode);
    Entry->CopyMode = cmLeftToRight;
    Run(true, true, true, false, true);
    EXPECT_EQ(Entry->CopyMode, c.Expected);
  }
}

} // namespace
