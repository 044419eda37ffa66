// Paths below a registered base: reached from the base through descriptors,
// no link on the way followed, neither with openat2 nor one folder at a
// time; paths outside every base used as they stand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "Beneath.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFd(int Fd) {
  std::string S;
  char B[256];
  for (ssize_t N; (N = read(Fd, B, sizeof B)) > 0;)
    S.append(B, static_cast<size_t>(N));
  return S;
}

// base/a/b/file, links inside base/a to places outside, and a secret there.
class Beneath : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    BeneathUseOpenat2(GetParam());
    fs::create_directories(Base + "/a/b");
    fs::create_directories(Outside + "/dir");
    ASSERT_TRUE(WriteFileText(Base + "/a/b/file", "inside"));
    ASSERT_TRUE(WriteFileText(Outside + "/dir/secret", "outside"));
    ASSERT_TRUE(WriteFileText(Outside + "/secret", "outside"));
    fs::create_symlink(Outside + "/dir", Base + "/a/abs");
    fs::create_symlink("../..", Base + "/a/up");
    fs::create_symlink("b/file", Base + "/a/flink");
    fs::create_symlink(Outside + "/secret", Base + "/a/fabs");
    fs::create_symlink("../../outside/secret", Base + "/a/fup");
  }
  void TearDown() override { BeneathUseOpenat2(true); }

  const TempDir Tmp{"qvbeneath"};
  const std::string Base = Tmp.File("base");
  const std::string Outside = Tmp.File("outside");
};

TEST_P(Beneath, LookupsBelowTheBaseFollowNoLink) {
  const TBeneathBase Reg(Base);
  ASSERT_TRUE(Reg.Registered());
  struct Case {
    std::string Rel; // below Base
    int Errno;       // of an open for reading; 0: opens and reads "inside"
  } const Cases[] = {
      {"/a/b/file", 0},
      {"//a/./b//file", 0},
      {"/a/b/../b/file", 0},
      {"/a/../a/b/file", 0},
      {"/../outside/dir/secret", EXDEV},
      {"/a/../../outside/secret", EXDEV},
      {"/a/abs/secret", ELOOP},        // absolute link to a folder outside
      {"/a/up/outside/secret", ELOOP}, // relative link climbing out
      // A link as the final name: a reader follows it only where the
      // kernel can hold every step below the base.
      {"/a/flink", GetParam() ? 0 : ELOOP},
      {"/a/fabs", GetParam() ? EXDEV : ELOOP},
      {"/a/fup", GetParam() ? EXDEV : ELOOP},
      {"/a/b/file/x", ENOTDIR},
      {"/a/missing/file", ENOENT},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Rel);
    const TUniqueFd Fd(BeneathOpen(Base + C.Rel, O_RDONLY | O_CLOEXEC));
    if (C.Errno == 0) {
      ASSERT_TRUE(Fd.Valid()) << strerror(errno);
      EXPECT_EQ(ReadFd(Fd.Get()), "inside");
    } else {
      EXPECT_FALSE(Fd.Valid());
      EXPECT_EQ(errno, C.Errno) << strerror(errno);
    }
  }
  // A link is never followed for a write.
  EXPECT_EQ(BeneathOpen(Base + "/a/flink", O_WRONLY | O_CLOEXEC), -1);
  EXPECT_EQ(errno, ELOOP);
  // The folder that refused is named.
  TBeneathPath R = BeneathResolve(Base + "/a/abs/secret");
  EXPECT_EQ(R.Error, ELOOP);
  EXPECT_EQ(R.Refused, Base + "/a/abs");
  EXPECT_EQ(TakeBeneathRefusal(), Base + "/a/abs");
  EXPECT_EQ(TakeBeneathRefusal(), "");
}

TEST_P(Beneath, LinkAsTheFinalNameIsTheLinkItself) {
  const TBeneathBase Reg(Base);
  const std::string L = Base + "/a/flink";
  struct stat St {};
  ASSERT_EQ(BeneathStat(L, St), 0);
  EXPECT_TRUE(S_ISLNK(St.st_mode));
  // Asked for the link itself, it opens.
  const TUniqueFd Itself(BeneathOpen(L, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  EXPECT_TRUE(Itself.Valid());
  char Buf[64] = {};
  EXPECT_EQ(BeneathReadlink(L, Buf, sizeof Buf - 1), 6);
  EXPECT_STREQ(Buf, "b/file");
  // Changes go to the link, never to what it points at.
  const timespec T[2] = {{1000000, 0}, {1000000, 0}};
  EXPECT_EQ(BeneathUtimens(L, T), 0);
  EXPECT_NE(fs::last_write_time(Base + "/a/b/file"),
            fs::file_time_type(std::chrono::seconds(1000000)));
  EXPECT_NE(BeneathChmod(L, 0600), 0);
  EXPECT_EQ(fs::status(Base + "/a/b/file").permissions() & fs::perms::group_read,
            fs::perms::group_read);
  EXPECT_EQ(BeneathUnlink(L), 0);
  EXPECT_TRUE(fs::exists(Base + "/a/b/file"));
  // A link made in the folder is made there, not where a link points.
  EXPECT_EQ(BeneathSymlink("/nowhere", Base + "/a/b/made"), 0);
  EXPECT_TRUE(fs::is_symlink(Base + "/a/b/made"));
}

TEST_P(Beneath, FolderSwappedForALinkIsNeverFollowed) {
  const TBeneathBase Reg(Base);
  ASSERT_TRUE(WriteFileText(Base + "/a/b/victim", "mine"));
  ASSERT_TRUE(WriteFileText(Outside + "/dir/victim", "theirs"));
  // Resolved once while it was a folder, then swapped.
  ASSERT_TRUE(BeneathResolve(Base + "/a/b/victim").Ok());
  fs::rename(Base + "/a/b", Base + "/a/b.real");
  fs::create_symlink(Outside + "/dir", Base + "/a/b");
  const std::string V = Base + "/a/b/victim";
  EXPECT_EQ(BeneathUnlink(V), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(BeneathRename(Base + "/a/b.real/file", V, 0), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(BeneathOpen(V, O_WRONLY | O_TRUNC | O_CLOEXEC), -1);
  EXPECT_EQ(BeneathOpen(Base + "/a/b/new", O_WRONLY | O_CREAT | O_CLOEXEC, 0644), -1);
  EXPECT_EQ(BeneathMkdir(Base + "/a/b/sub", 0755), -1);
  const timespec T[2] = {{1000000, 0}, {1000000, 0}};
  EXPECT_EQ(BeneathUtimens(V, T), -1);
  EXPECT_EQ(BeneathChmod(V, 0777), -1);
  EXPECT_EQ(BeneathOpenDir(Base + "/a/b"), nullptr);
  EXPECT_EQ(TakeBeneathRefusal(), Base + "/a/b");
  // Outside nothing changed.
  EXPECT_EQ(ReadFileText(Outside + "/dir/victim"), "theirs");
  EXPECT_FALSE(fs::exists(Outside + "/dir/new"));
  EXPECT_FALSE(fs::exists(Outside + "/dir/sub"));
  EXPECT_EQ(fs::status(Outside + "/dir/victim").permissions() & fs::perms::others_write,
            fs::perms::none);
  // The link itself (the final name) can still be removed.
  EXPECT_EQ(BeneathUnlink(Base + "/a/b"), 0);
}

TEST_P(Beneath, RemovedTreesTakeTheirLinksNotWhatTheyLeadTo) {
  const TBeneathBase Reg(Base);
  fs::create_directories(Base + "/a/b/c");
  ASSERT_TRUE(WriteFileText(Base + "/a/b/c/f", "x"));
  EXPECT_EQ(BeneathRemoveTree(Base + "/a"), 0) << strerror(errno);
  EXPECT_FALSE(fs::exists(Base + "/a"));
  EXPECT_TRUE(fs::exists(Base));
  EXPECT_EQ(ReadFileText(Outside + "/dir/secret"), "outside");
  EXPECT_EQ(ReadFileText(Outside + "/secret"), "outside");
  // A plain file and a missing name.
  ASSERT_TRUE(WriteFileText(Base + "/one", "1"));
  EXPECT_EQ(BeneathRemoveTree(Base + "/one"), 0);
  EXPECT_EQ(BeneathRemoveTree(Base + "/one"), -1);
  EXPECT_EQ(errno, ENOENT);
  // Deeper than the bound: refused, the top stays.
  std::string Deep = Base + "/deep";
  for (int i = 0; i < 260; ++i)
    Deep += "/d";
  fs::create_directories(Deep);
  EXPECT_EQ(BeneathRemoveTree(Base + "/deep"), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_TRUE(fs::exists(Base + "/deep"));
}

TEST_P(Beneath, BaseIsResolvedOnceAndRenamesLeaveIt) {
  const std::string Named = Tmp.File("named");
  fs::create_symlink(Base, Named);
  const TBeneathBase Reg(Named);
  // The link the user named is followed once, at registration.
  {
    const TUniqueFd Fd(BeneathOpen(Named + "/a/b/file", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(Fd.Valid()) << strerror(errno);
  }
  // Pointed elsewhere later, it still stands for the folder it named.
  fs::remove(Named);
  fs::create_symlink(Outside, Named);
  {
    const TUniqueFd Fd(BeneathOpen(Named + "/a/b/file", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(Fd.Valid()) << strerror(errno);
    EXPECT_EQ(ReadFd(Fd.Get()), "inside");
    EXPECT_EQ(BeneathOpen(Named + "/dir/secret", O_RDONLY | O_CLOEXEC), -1);
  }
  // Each end of a rename is resolved on its own: out of the base and back.
  ASSERT_EQ(BeneathRename(Named + "/a/b/file", Outside + "/moved", RENAME_NOREPLACE), 0);
  EXPECT_EQ(ReadFileText(Outside + "/moved"), "inside");
  ASSERT_EQ(BeneathRename(Outside + "/moved", Base + "/a/back", 0), 0);
  EXPECT_EQ(ReadFileText(Base + "/a/back"), "inside");
}

TEST_P(Beneath, PathsOutsideEveryBaseAreUsedAsTheyStand) {
  {
    const TBeneathBase Reg(Outside);
    EXPECT_EQ(BeneathOpen(Outside + "/../base/a/b/file", O_RDONLY | O_CLOEXEC), -1);
  }
  // Not registered (any more): the links are followed as the path says.
  const TUniqueFd Fd(BeneathOpen(Base + "/a/abs/secret", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(Fd.Valid()) << strerror(errno);
  EXPECT_EQ(ReadFd(Fd.Get()), "outside");
  EXPECT_FALSE(BeneathResolve(Base + "/a/b/file").Below);
  EXPECT_FALSE(TBeneathBase("relative/path").Registered());
}

TEST_P(Beneath, BaseMadeAfterRegistrationIsOpenedWhenItExists) {
  const std::string Later = Tmp.File("later");
  const TBeneathBase Reg(Later);
  EXPECT_EQ(BeneathOpen(Later + "/x", O_RDONLY | O_CLOEXEC), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(BeneathMkdir(Later, 0755), 0);
  ASSERT_EQ(BeneathMkdir(Later + "/sub", 0755), 0);
  fs::create_symlink(Outside, Later + "/link");
  const TUniqueFd Fd(BeneathOpen(Later + "/sub/f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_TRUE(Fd.Valid()) << strerror(errno);
  EXPECT_EQ(BeneathOpen(Later + "/link/secret", O_RDONLY | O_CLOEXEC), -1);
  EXPECT_EQ(errno, ELOOP);
}

// Inside a folder scope the folders stay open between calls; a folder the
// thread removes or renames is looked up again, so a file made next lands in
// the folder that has the name now, not in one that is gone.
TEST_P(Beneath, FolderScopeForgetsFoldersThatWereRemovedOrRenamed) {
  const TBeneathBase Reg(Base);
  const TBeneathFolderScope Scope;
  const std::string File = Base + "/a/b/new";
  auto Make = [&](const char* Text) {
    const int Fd = BeneathOpen(File, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (Fd < 0) return false;
    const bool Ok = write(Fd, Text, std::strlen(Text)) == ssize_t(std::strlen(Text));
    close(Fd);
    return Ok;
  };
  ASSERT_TRUE(Make("one"));
  ASSERT_EQ(BeneathUnlink(File), 0);
  ASSERT_EQ(BeneathUnlink(Base + "/a/b/file"), 0);
  // Removed and made again: the kept descriptor of the old folder is gone.
  ASSERT_EQ(BeneathRmdir(Base + "/a/b"), 0);
  ASSERT_EQ(BeneathMkdir(Base + "/a/b", 0700), 0);
  ASSERT_TRUE(Make("two"));
  EXPECT_EQ(ReadFileText(File), "two");
  // Renamed away and replaced.
  ASSERT_EQ(BeneathRename(Base + "/a/b", Base + "/a/old", 0), 0);
  ASSERT_EQ(BeneathMkdir(Base + "/a/b", 0700), 0);
  {
    const TBeneathFolderScope Nested;
    ASSERT_TRUE(Make("three"));
  }
  EXPECT_EQ(ReadFileText(File), "three");
  EXPECT_EQ(ReadFileText(Base + "/a/old/new"), "two");
  // A link put in place of the folder after the thread's rename is refused:
  // the folder is looked up anew.
  ASSERT_EQ(BeneathRename(Base + "/a/b", Base + "/a/b2", 0), 0);
  fs::create_symlink(Outside + "/dir", Base + "/a/b");
  EXPECT_LT(BeneathOpen(Base + "/a/b/secret", O_RDONLY | O_CLOEXEC), 0);
}

// A copier keeps its folders for the whole run, while the run's other
// threads rename and remove folders: a change made on another thread is
// seen at the next lookup, and a path resolved before many other folders
// pushed its folder out still reaches it.
TEST_P(Beneath, FolderScopeSeesFolderChangesOfOtherThreads) {
  const TBeneathBase Reg(Base);
  const TBeneathFolderScope Scope;
  const std::string File = Base + "/a/b/new";
  auto Make = [](const std::string& Path, const char* Text) {
    const int Fd = BeneathOpen(Path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (Fd < 0) return false;
    const bool Ok = write(Fd, Text, std::strlen(Text)) == ssize_t(std::strlen(Text));
    close(Fd);
    return Ok;
  };
  auto OnOtherThread = [](auto Step) { std::thread(Step).join(); };
  ASSERT_TRUE(Make(File, "one"));
  OnOtherThread([&] {
    EXPECT_EQ(BeneathRename(Base + "/a/b", Base + "/a/old", 0), 0);
    EXPECT_EQ(BeneathMkdir(Base + "/a/b", 0700), 0);
  });
  ASSERT_TRUE(Make(File, "two"));
  EXPECT_EQ(ReadFileText(File), "two");
  EXPECT_EQ(ReadFileText(Base + "/a/old/new"), "one");
  OnOtherThread([&] {
    EXPECT_EQ(BeneathRemoveTree(Base + "/a/b"), 0);
    EXPECT_EQ(BeneathMkdir(Base + "/a/b", 0700), 0);
  });
  ASSERT_TRUE(Make(File, "three"));
  EXPECT_EQ(ReadFileText(File), "three");

  const TBeneathPath First = BeneathResolve(File);
  ASSERT_TRUE(First.Ok());
  for (int i = 0; i < 40; ++i) {
    const std::string Folder = Base + "/a/many" + std::to_string(i);
    ASSERT_EQ(BeneathMkdir(Folder, 0700), 0);
    ASSERT_TRUE(Make(Folder + "/f", "x"));
  }
  struct stat St {};
  ASSERT_EQ(fstatat(First.Dir, First.Name.c_str(), &St, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(St.st_size, 5);
}

// Another program removes a kept folder and makes it again: what is in the
// new folder is found and made there, never answered "not there" from the
// folder that is gone.
TEST_P(Beneath, FolderScopeLooksAgainWhereAKeptFolderIsGone) {
  const TBeneathBase Reg(Base);
  const TBeneathFolderScope Scope;
  struct stat St {};
  ASSERT_EQ(BeneathStat(Base + "/a/b/file", St), 0);
  fs::remove_all(Base + "/a/b");
  fs::create_directories(Base + "/a/b");
  ASSERT_TRUE(WriteFileText(Base + "/a/b/file", "again"));
  EXPECT_EQ(BeneathStat(Base + "/a/b/file", St), 0) << strerror(errno);
  EXPECT_EQ(St.st_size, 5);
  const TUniqueFd Fd(BeneathOpen(Base + "/a/b/new", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  EXPECT_TRUE(Fd.Valid()) << strerror(errno);
  EXPECT_TRUE(fs::exists(Base + "/a/b/new"));
  // A name that is really not there still says so.
  EXPECT_EQ(BeneathStat(Base + "/a/b/none", St), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Another program moves a kept folder out of the base and puts a link to
// elsewhere in its place, between two files of the same folder (each in a
// scope of its own, as a copier's): nothing made next lands in the moved
// folder or where the link leads.
TEST_P(Beneath, AKeptFolderSwappedForALinkTakesNoNewName) {
  const TBeneathBase Reg(Base);
  const TBeneathFolderScope Scope;
  const std::string Folder = Base + "/a/b";
  {
    const TBeneathFolderScope File;
    const TUniqueFd One(
        BeneathOpen(Folder + "/one", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(One.Valid()) << strerror(errno);
  }
  fs::rename(Folder, Outside + "/moved");
  fs::create_symlink(Outside + "/dir", Folder);
  const TUniqueFd Two(BeneathOpen(Folder + "/two", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  EXPECT_FALSE(Two.Valid());
  EXPECT_EQ(errno, ELOOP);
  const TUniqueFd Unnamed(BeneathOpen(Base + "/a", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
  ASSERT_TRUE(Unnamed.Valid()) << strerror(errno);
  EXPECT_EQ(BeneathLinkFd(Unnamed.Get(), Folder + "/three"), -1);
  EXPECT_EQ(BeneathMkdir(Folder + "/four", 0700), -1);
  EXPECT_EQ(BeneathSymlink("x", Folder + "/five"), -1);
  EXPECT_EQ(BeneathRename(Base + "/a/flink", Folder + "/six", RENAME_NOREPLACE), -1);
  EXPECT_EQ(BeneathUnlink(Folder + "/one"), -1);
  auto Names = [](const std::string& Dir) {
    std::set<std::string> N;
    for (const auto& E : fs::directory_iterator(Dir))
      N.insert(E.path().filename());
    return N;
  };
  EXPECT_EQ(Names(Outside + "/moved"), (std::set<std::string>{"file", "one"}));
  EXPECT_EQ(Names(Outside + "/dir"), (std::set<std::string>{"secret"}));
  // Moved away with nothing in its place: not there, and not made there.
  fs::remove(Folder);
  fs::create_directories(Folder);
  {
    const TBeneathFolderScope File;
    ASSERT_TRUE(
        TUniqueFd(BeneathOpen(Folder + "/seven", O_WRONLY | O_CREAT | O_CLOEXEC, 0600)).Valid());
  }
  fs::rename(Folder, Outside + "/moved2");
  const TBeneathFolderScope File;
  EXPECT_EQ(BeneathOpen(Folder + "/eight", O_WRONLY | O_CREAT | O_CLOEXEC, 0600), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(Names(Outside + "/moved2"), (std::set<std::string>{"seven"}));
}

// A name that is not there, asked through a kept folder that still has its
// name, costs no new lookup: this folder and the thread's others stay kept.
TEST_P(Beneath, NotThereInAKeptFolderKeepsTheFolders) {
  fs::create_directories(Base + "/c/d");
  const TBeneathBase Reg(Base);
  const TBeneathFolderScope Scope;
  const TBeneathPath Src = BeneathResolve(Base + "/c/d/f");
  const TBeneathPath Dst = BeneathResolve(Base + "/a/b/file");
  ASSERT_TRUE(Src.Folder && Dst.Folder);
  struct stat St {};
  EXPECT_EQ(BeneathStat(Base + "/a/b/none", St), -1);
  EXPECT_EQ(errno, ENOENT);
  const TUniqueFd Made(
      BeneathOpen(Base + "/a/b/new", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  EXPECT_TRUE(Made.Valid());
  EXPECT_EQ(BeneathResolve(Base + "/c/d/g").Folder, Src.Folder);
  EXPECT_EQ(BeneathResolve(Base + "/a/b/other").Folder, Dst.Folder);
}

// A folder of the run's own (versions, deleted files) is looked up from "/"
// each time: swapped for another user's link before or during the run, it
// is refused and named, and nothing reaches where the link leads; a link of
// this process's user or of root on the way is followed.
TEST_P(Beneath, OwnFolderSwappedForAnotherUsersLinkIsNeverFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make links of another user";
  const std::string Mine = Tmp.File("mine");
  fs::create_directories(Mine);
  fs::create_symlink(Mine, Tmp.File("trusted"));
  const std::string Parent = Tmp.File("trusted/theirs");
  const std::string Own = Parent + "/versions";
  auto Swap = [&](const std::string& Folder) {
    fs::rename(Folder, Folder + ".old");
    fs::create_symlink(Outside, Folder);
    ASSERT_EQ(lchown(Folder.c_str(), 65534, 65534), 0);
  };
  auto ExpectRefused = [&](const std::string& Folder) {
    SCOPED_TRACE(Folder);
    EXPECT_EQ(BeneathOpen(Own + "/new", O_WRONLY | O_CREAT | O_CLOEXEC, 0644), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(TakeBeneathRefusal(), Folder);
    EXPECT_EQ(BeneathOpen(Own + "/sub/new", O_WRONLY | O_CREAT | O_CLOEXEC, 0644), -1);
    EXPECT_EQ(BeneathMkdir(Own + "/sub2", 0755), -1);
    EXPECT_EQ(BeneathRename(Base + "/a/b/file", Own + "/secret", 0), -1);
    EXPECT_EQ(BeneathUnlink(Own + "/secret"), -1);
    EXPECT_EQ(BeneathOpenDir(Own), nullptr);
    // The folder itself is not made where the link leads either.
    EXPECT_EQ(BeneathMkdir(Own, 0755), -1);
    struct stat St {};
    EXPECT_NE(BeneathStat(Own, St, true) == 0 && S_ISDIR(St.st_mode), true);
    EXPECT_TRUE(BeneathResolve(Own + "/new").Below);
    EXPECT_EQ(ReadFileText(Outside + "/secret"), "outside");
    EXPECT_FALSE(fs::exists(Outside + "/new"));
    EXPECT_FALSE(fs::exists(Outside + "/sub2"));
    EXPECT_FALSE(fs::exists(Outside + "/versions"));
    EXPECT_EQ(ReadFileText(Base + "/a/b/file"), "inside");
  };
  const TBeneathBase Side(Base);
  // Not there yet at registration: made through the trusted link.
  const TBeneathBase Reg(Own, TBeneathBase::OwnFolder);
  ASSERT_TRUE(Reg.Registered());
  fs::create_directories(Parent);
  ASSERT_EQ(BeneathMkdir(Own, 0755), 0) << strerror(errno);
  ASSERT_EQ(BeneathMkdir(Own + "/sub", 0755), 0) << strerror(errno);
  {
    const TUniqueFd Fd(BeneathOpen(Own + "/sub/f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(Fd.Valid()) << strerror(errno);
  }
  EXPECT_TRUE(fs::exists(Mine + "/theirs/versions/sub/f"));
  // Swapped during the run, the folder itself and then the one above it.
  Swap(Own);
  ExpectRefused(Own);
  fs::remove(Own);
  fs::rename(Own + ".old", Own);
  Swap(Parent);
  ExpectRefused(Parent);
  // Made as a link after registration: the same.
  fs::remove(Parent);
  fs::rename(Parent + ".old", Parent);
  fs::remove_all(Own);
  fs::create_symlink(Outside, Own);
  ASSERT_EQ(lchown(Own.c_str(), 65534, 65534), 0);
  ExpectRefused(Own);
}

// An own folder is never used by its plain path: covered by its
// registration only, and afterwards by none.
TEST_P(Beneath, OwnFolderIsCoveredOnlyWhileRegistered) {
  const std::string Own = Tmp.File("own");
  fs::create_directories(Own);
  EXPECT_FALSE(BeneathCovered(Own + "/f"));
  {
    const TBeneathBase Reg(Own, TBeneathBase::OwnFolder);
    EXPECT_TRUE(BeneathCovered(Own));
    EXPECT_TRUE(BeneathCovered(Own + "/sub/f"));
    EXPECT_FALSE(BeneathCovered(Own + "x/f"));
    EXPECT_FALSE(BeneathCovered(Tmp.File("elsewhere")));
    // Below it, no link is followed, as below a side.
    fs::create_directories(Own + "/sub");
    fs::create_symlink(Outside, Own + "/sub/out");
    EXPECT_EQ(BeneathOpen(Own + "/sub/out/secret", O_RDONLY | O_CLOEXEC), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(TakeBeneathRefusal(), Own + "/sub/out");
  }
  EXPECT_FALSE(BeneathCovered(Own + "/f"));
}

INSTANTIATE_TEST_SUITE_P(Lookup, Beneath, ::testing::Values(true, false),
                         [](const auto& I) { return I.param ? "Openat2" : "OneFolderAtATime"; });

} // namespace
