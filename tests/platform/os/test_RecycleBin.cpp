// The Trash folders: the info file's bytes, the choice of trash on a mount,
// unique names, and that a trashed item can be put back from its info file
// alone, as a file manager does.
#include "RecycleBin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The decoded Path= line of an info file, independent of the code under test.
std::string InfoPath(const std::string& InfoFile) {
  std::string Text = ReadFileText(InfoFile);
  size_t p = Text.find("\nPath=");
  if (Text.rfind("[Trash Info]\n", 0) != 0 || p == std::string::npos) return std::string();
  std::string Enc = Text.substr(p + 6, Text.find('\n', p + 6) - (p + 6));
  std::string R;
  for (size_t i = 0; i < Enc.size(); ++i) {
    if (Enc[i] == '%' && i + 2 < Enc.size() && HexValue(Enc[i + 1]) >= 0 &&
        HexValue(Enc[i + 2]) >= 0) {
      R += static_cast<char>(HexValue(Enc[i + 1]) * 16 + HexValue(Enc[i + 2]));
      i += 2;
    } else {
      R += Enc[i];
    }
  }
  return R;
}

// Puts a trashed item back where its info file says, as a file manager does.
bool Restore(const TTrashedItem& Item) {
  std::string To = InfoPath(Item.InfoFile);
  if (To.empty() || To[0] != '/') return false;
  if (rename((Item.TrashFolder + "/files/" + Item.Name).c_str(), To.c_str()) != 0) return false;
  return unlink(Item.InfoFile.c_str()) == 0;
}

std::string Mode(const std::string& Path) {
  struct stat St {};
  if (lstat(Path.c_str(), &St) != 0) return "missing";
  char B[16];
  snprintf(B, sizeof B, "%o", static_cast<unsigned>(St.st_mode & 07777));
  return B;
}

} // namespace

TEST(RecycleBin, EncodesPathBytesAsUrl) {
  struct Case {
    std::string In, Out;
  } Cases[] = {
      {"/tmp/plain-name_1.~txt", "/tmp/plain-name_1.~txt"},
      {"/a b/c%d", "/a%20b/c%25d"},
      {"/\xC3\xA4/x", "/%C3%A4/x"},                     // UTF-8 bytes one by one
      {"/bad\xFF\x80name", "/bad%FF%80name"},           // bytes that are no UTF-8
      {"/q?x#y&z=1+2;3", "/q%3Fx%23y%26z%3D1%2B2%3B3"}, // URL syntax
      {"/nl\nx", "/nl%0Ax"},
  };
  for (const Case& c : Cases)
    EXPECT_EQ(EncodeTrashInfoPath(c.In), c.Out) << c.In;
}

TEST(RecycleBin, InfoTextIsLocalTime) {
  TimeZoneScope Tz("UTC");
  EXPECT_EQ(TrashInfoText("/x/a%20b", 1700000000),
            "[Trash Info]\nPath=/x/a%20b\nDeletionDate=2023-11-14T22:13:20\n");
  TimeZoneScope Berlin("Europe/Berlin");
  EXPECT_EQ(TrashInfoText("/y", 1700000000),
            "[Trash Info]\nPath=/y\nDeletionDate=2023-11-14T23:13:20\n");
}

TEST(RecycleBin, FileGoesToHomeTrashAndCanBeRestored) {
  TempDir T("trash");
  const std::string Home = T.File("share/Trash"), Data = T.File("data dir");
  fs::create_directories(Data);
  const std::string F = Data + "/report \xC3\xA4.txt";
  ASSERT_TRUE(WriteFileText(F, "content"));

  TTrashedItem Item;
  int Err = -1;
  ASSERT_TRUE(MoveToTrash(F, Home, &Item, Err)) << Err;
  EXPECT_EQ(Err, 0);
  EXPECT_FALSE(fs::exists(F));
  EXPECT_EQ(Item.TrashFolder, Home);
  EXPECT_EQ(Item.Name, "report \xC3\xA4.txt");
  EXPECT_EQ(ReadFileText(Home + "/files/" + Item.Name), "content");
  EXPECT_EQ(Item.InfoFile, Home + "/info/" + Item.Name + ".trashinfo");
  EXPECT_EQ(InfoPath(Item.InfoFile), F);
  EXPECT_TRUE(
      RegexSearch(ReadFileText(Item.InfoFile),
                  "\nDeletionDate=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\n$"));
  EXPECT_EQ(Mode(Home), "700");
  EXPECT_EQ(Mode(Home + "/files"), "700");
  EXPECT_EQ(Mode(Home + "/info"), "700");

  ASSERT_TRUE(Restore(Item));
  EXPECT_EQ(ReadFileText(F), "content");
}

TEST(RecycleBin, SameNameTwiceGetsUniqueNamesAndFoldersMoveWhole) {
  TempDir T("trash");
  const std::string Home = T.File("Trash");
  fs::create_directories(T.File("a"));
  fs::create_directories(T.File("b/sub"));
  ASSERT_TRUE(WriteFileText(T.File("a/x"), "one"));
  ASSERT_TRUE(WriteFileText(T.File("b/x"), "two"));
  ASSERT_TRUE(WriteFileText(T.File("b/sub/y"), "three"));
  // A leftover item without an info file keeps its place too.
  fs::create_directories(Home + "/files");
  ASSERT_TRUE(WriteFileText(Home + "/files/x.3", "stray"));

  TTrashedItem I1, I2, I3, I4;
  int Err = 0;
  ASSERT_TRUE(MoveToTrash(T.File("a/x"), Home, &I1, Err));
  ASSERT_TRUE(MoveToTrash(T.File("b/x"), Home, &I2, Err));
  ASSERT_TRUE(WriteFileText(T.File("a/x"), "four"));
  ASSERT_TRUE(MoveToTrash(T.File("a/x"), Home, &I3, Err));
  EXPECT_EQ(I1.Name, "x");
  EXPECT_EQ(I2.Name, "x.2");
  EXPECT_EQ(I3.Name, "x.4");
  EXPECT_EQ(ReadFileText(Home + "/files/x.3"), "stray");
  EXPECT_FALSE(fs::exists(Home + "/info/x.3.trashinfo"));
  EXPECT_EQ(InfoPath(I2.InfoFile), T.File("b/x"));

  ASSERT_TRUE(MoveToTrash(T.File("b/sub"), Home, &I4, Err));
  EXPECT_EQ(ReadFileText(Home + "/files/sub/y"), "three");
  ASSERT_TRUE(Restore(I4));
  EXPECT_EQ(ReadFileText(T.File("b/sub/y")), "three");
}

TEST(RecycleBin, LongNameIsShortenedInTheTrashOnly) {
  TempDir T("trash");
  const std::string Home = T.File("Trash");
  // 252 bytes: three-byte characters, so that a cut can fall inside one.
  std::string Name;
  while (Name.size() < 252)
    Name += "\xE2\x82\xAC";
  ASSERT_TRUE(WriteFileText(T.File(Name), "long"));
  TTrashedItem Item;
  int Err = 0;
  ASSERT_TRUE(MoveToTrash(T.File(Name), Home, &Item, Err)) << Err;
  EXPECT_LE(Item.Name.size() + 10, 255u);
  EXPECT_EQ(Item.Name.size() % 3, 0u);
  EXPECT_EQ(Name.compare(0, Item.Name.size(), Item.Name), 0);
  EXPECT_EQ(InfoPath(Item.InfoFile), T.File(Name));
  ASSERT_TRUE(Restore(Item));
  EXPECT_EQ(ReadFileText(T.File(Name)), "long");
}

TEST(RecycleBin, RefusesWhatItCannotTrash) {
  TempDir T("trash");
  const std::string Home = T.File("Trash");
  int Err = 0;
  EXPECT_FALSE(MoveToTrash(T.File("missing"), Home, nullptr, Err));
  EXPECT_EQ(Err, ENOENT);
  EXPECT_FALSE(MoveToTrash("relative/x", Home, nullptr, Err));
  EXPECT_EQ(Err, EINVAL);
  EXPECT_FALSE(MoveToTrash(T.File("dir/"), Home, nullptr, Err));
  EXPECT_EQ(Err, EINVAL);
  // The home trash cannot be made: nothing moved, no info file.
  ASSERT_TRUE(WriteFileText(T.File("blocker"), ""));
  ASSERT_TRUE(WriteFileText(T.File("f"), "kept"));
  EXPECT_FALSE(MoveToTrash(T.File("f"), T.File("blocker/Trash"), nullptr, Err));
  EXPECT_NE(Err, 0);
  EXPECT_EQ(ReadFileText(T.File("f")), "kept");
}

// A trash reached through a link of another user (one that user could
// swap in at any moment) is never used: nothing moves where the link leads.
// A link of root's own is followed.
TEST(RecycleBin, TrashBehindAnotherUsersLinkIsNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make links of another user";
  TempDir T("trash");
  const std::string Outside = T.File("outside");
  fs::create_directories(Outside + "/Trash/files");
  fs::create_directories(Outside + "/Trash/info");
  fs::create_directories(T.File("data"));
  ASSERT_TRUE(WriteFileText(T.File("data/f"), "kept"));
  fs::create_directory_symlink(Outside, T.File("theirs"));
  ASSERT_EQ(lchown(T.File("theirs").c_str(), 65534, 65534), 0);
  int Err = 0;
  EXPECT_FALSE(MoveToTrash(T.File("data/f"), T.File("theirs/Trash"), nullptr, Err));
  EXPECT_EQ(Err, ELOOP);
  EXPECT_EQ(ReadFileText(T.File("data/f")), "kept");
  EXPECT_TRUE(fs::is_empty(Outside + "/Trash/files"));
  EXPECT_TRUE(fs::is_empty(Outside + "/Trash/info"));
  // Made later through the link: the same.
  EXPECT_FALSE(MoveToTrash(T.File("data/f"), T.File("theirs/New/Trash"), nullptr, Err));
  EXPECT_FALSE(fs::exists(Outside + "/New"));

  fs::create_directory_symlink(Outside, T.File("mine"));
  TTrashedItem Item;
  ASSERT_TRUE(MoveToTrash(T.File("data/f"), T.File("mine/Trash"), &Item, Err)) << Err;
  EXPECT_EQ(ReadFileText(Outside + "/Trash/files/f"), "kept");
}

TEST(RecycleBin, MountTrashFolderChoice) {
  const uid_t Uid = geteuid();
  const std::string U = std::to_string(Uid);
  int Err = 0;
  {
    TempDir Top("top");
    EXPECT_EQ(MountTrashFolder(Top.path(), Uid, Err), Top.File(".Trash-" + U));
    EXPECT_EQ(Mode(Top.File(".Trash-" + U)), "700");
  }
  {
    TempDir Top("top");
    fs::create_directories(Top.File(".Trash"));
    chmod(Top.File(".Trash").c_str(), 01777);
    EXPECT_EQ(MountTrashFolder(Top.path(), Uid, Err), Top.File(".Trash/" + U));
    EXPECT_EQ(Mode(Top.File(".Trash/" + U)), "700");
  }
  {
    // Without the sticky bit the shared folder is not safe to use.
    TempDir Top("top");
    fs::create_directories(Top.File(".Trash"));
    chmod(Top.File(".Trash").c_str(), 0777);
    EXPECT_EQ(MountTrashFolder(Top.path(), Uid, Err), Top.File(".Trash-" + U));
    EXPECT_FALSE(fs::exists(Top.File(".Trash/" + U)));
  }
  {
    // Nor when it is a link.
    TempDir Top("top"), Elsewhere("else");
    chmod(Elsewhere.path().c_str(), 01777);
    fs::create_directory_symlink(Elsewhere.path(), Top.File(".Trash"));
    EXPECT_EQ(MountTrashFolder(Top.path(), Uid, Err), Top.File(".Trash-" + U));
    EXPECT_FALSE(fs::exists(Elsewhere.File(U)));
  }
  {
    // A file in the place of the per-user folder.
    TempDir Top("top");
    ASSERT_TRUE(WriteFileText(Top.File(".Trash-" + U), ""));
    EXPECT_EQ(MountTrashFolder(Top.path(), Uid, Err), "");
    EXPECT_EQ(Err, ENOTDIR);
  }
}

TEST(RecycleBin, TopFolderIsTheMountTop) {
  int Err = 0;
  struct stat Root {
  }, Proc{};
  ASSERT_EQ(stat("/", &Root), 0);
  ASSERT_EQ(stat("/proc", &Proc), 0);
  if (Root.st_dev == Proc.st_dev) GTEST_SKIP() << "/proc is not a mount here";
  EXPECT_EQ(TrashTopFolderOf("/proc/self/status", Err), "/proc");
  EXPECT_EQ(TrashTopFolderOf("/proc/x", Err), "/proc");
}
