/*
 * Exercises the reparse point functions on real symbolic links, mount points and plain entries,
 * with Windows error codes as the reported reason for a failure. The fixture lays out a fresh set
 * of links before each test; reading is tested first, then copying, which makes a new link with
 * the text of the old one. Tests that would change the whole process, by mounting or by setting
 * environment variables, do so in a forked child, which hands its result back through the exit
 * code or a pipe.
 */
#include "QVNTFSUtils.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "QVGlobal.h"
#include "QVShellUtils.h"
#include "TextFiles.h"
#include "UnitsTestSupport.h"
#include "WinErrors.h"

namespace fs = std::filesystem;

namespace {

class ReparseTest : public TempDirTest {
protected:
  ReparseTest() : TempDirTest("qvntfs") {}

  void SetUp() override {
    ASSERT_TRUE(WriteFileText(P("file.txt"), "data"));
    fs::create_directory(P("sub"));
    ASSERT_TRUE(WriteFileText(P("sub/inner.txt"), "inner"));
    // Link texts are relative to the link's own folder, except for abslink. No test creates
    // "missing", so dangling stays broken.
    fs::create_symlink("file.txt", P("lnk"));
    fs::create_directory_symlink("sub", P("dirlink"));
    fs::create_symlink("missing", P("dangling"));
    fs::create_symlink("/etc/hostname", P("abslink"));
  }

  UnicodeString Folder() const { return ::W(Root); }

  // symlink_status looks at the entry itself; status would follow the link and report on its
  // target.
  bool IsLink(const std::string& Rel) const { return fs::is_symlink(fs::symlink_status(P(Rel))); }
  // Throws when the entry is not a link.
  std::string LinkText(const std::string& Rel) const { return fs::read_symlink(P(Rel)).string(); }

  // Entries of a folder whose name starts with ".": leftovers of a temp name.
  int HiddenEntries(const std::string& Rel) const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(P(Rel)))
      if (e.path().filename().string()[0] == '.') ++n;
    return n;
  }
};

TEST_F(ReparseTest, ReadReparsePointTable) {
  struct Case {
    const char* Name;
    // The tag passed in by the caller, which need not match the entry on disk.
    uint32_t Tag;
    TReparseKind Kind;
    const char* Target;
    uint32_t Error; // pending error for the failures
  };
  // Tag and entry both count: abslink is recognised with tag 0, a symlink tag on a plain file is
  // an error, and a tag of another kind gives rkUnknown for the same file.
  const Case cases[] = {
      {"lnk", IO_REPARSE_TAG_SYMLINK, rkSymLink, "file.txt", 0},
      {"dirlink", IO_REPARSE_TAG_SYMLINK, rkSymLink, "sub", 0},
      {"dangling", IO_REPARSE_TAG_SYMLINK, rkSymLink, "missing", 0}, // never followed
      {"abslink", 0, rkSymLink, "/etc/hostname", 0},
      {"file.txt", IO_REPARSE_TAG_SYMLINK, rkError, "", ERROR_NOT_A_REPARSE_POINT},
      {"sub", IO_REPARSE_TAG_MOUNT_POINT, rkError, "", ERROR_NOT_A_REPARSE_POINT},
      {"file.txt", 0x80000017u, rkUnknown, "", 0}, // another kind of reparse point
      {"nothing", IO_REPARSE_TAG_SYMLINK, rkError, "", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // Cleared so that a code left by an earlier case cannot satisfy the check below.
    SetLastError(0);
    // The marker shows that the target is left alone unless a link was read.
    UnicodeString target = u"unchanged";
    const TReparseKind k = ReadReparsePoint(Folder(), U(c.Name), c.Tag, &target);
    EXPECT_EQ(k, c.Kind) << c.Name << " " << U8(ReparseKindName(k));
    if (k == rkSymLink) {
      EXPECT_EQ(U8(target), c.Target) << c.Name;
    } else {
      EXPECT_EQ(target, u"unchanged") << c.Name;
    }
    if (c.Error) {
      EXPECT_EQ(GetLastError(), c.Error) << c.Name;
    }
  }
  // A listed link without a wish for its target is answered without a look.
  EXPECT_EQ(ReadReparsePoint(Folder(), u"nothing", IO_REPARSE_TAG_SYMLINK, nullptr), rkSymLink);
}

TEST_F(ReparseTest, MountPointsAreReportedWithoutTarget) {
  UnicodeString target;
  // A mount has no link text, so the call succeeds and the target stays empty. The test needs
  // /proc to be mounted.
  EXPECT_EQ(ReadReparsePoint(u"/", u"proc", IO_REPARSE_TAG_MOUNT_POINT, &target), rkMountPoint);
  EXPECT_TRUE(target.empty());
  EXPECT_TRUE(IsMountPointPath(u"/proc"));
  EXPECT_TRUE(IsMountPointPath(u"/"));
  EXPECT_FALSE(IsMountPointPath(Folder()));
}

// A bind mount inside the temp folder, in a private mount namespace of a
// child process, so nothing is left mounted whatever happens.
TEST_F(ReparseTest, BindMountReadsAsMountPoint) {
  fs::create_directory(P("mnt"));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Making the whole tree private keeps the bind mount from spreading back to the parent's
    // namespace. These calls need privileges; exit code 77 tells the parent to skip the test when
    // one fails.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
      _exit(77);
    if (mount(P("sub").c_str(), P("mnt").c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(77);
    UnicodeString target;
    // sub is the source of the bind mount, not a mount point itself, so it must still read as an
    // error.
    const bool ok =
        ReadReparsePoint(Folder(), u"mnt", IO_REPARSE_TAG_MOUNT_POINT, &target) == rkMountPoint &&
        target.empty() &&
        ReadReparsePoint(Folder(), u"sub", IO_REPARSE_TAG_MOUNT_POINT, &target) == rkError;
    // _exit ends the child without the fixture's teardown, which would otherwise run in both
    // processes on the same folder.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // The exit status means something only after a normal exit, hence the check above.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ReparseTest, AccessDenied) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  fs::create_directory(P("closed"));
  fs::create_symlink("x", P("closed/l"));
  // Without permission bits the folder cannot be searched, so looking up l fails. Root is exempt
  // from that rule, which is why the test is skipped for it.
  chmod(P("closed").c_str(), 0);
  UnicodeString target;
  EXPECT_EQ(ReadReparsePoint(W("closed"), u"l", IO_REPARSE_TAG_SYMLINK, &target), rkAccessDenied);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// An empty result stands for failure, and the log line carries the reason: 4390 for an entry that
// is no link, 2 for one that does not exist.
TEST_F(ReparseTest, ReadSymbolicLinkTargetAndLog) {
  ThreadLogCapture log(P("run.log"));
  EXPECT_EQ(ReadSymbolicLinkTarget(W("lnk")), u"file.txt");
  EXPECT_EQ(ReadSymbolicLinkTarget(W("dirlink")), u"sub");
  EXPECT_EQ(ReadSymbolicLinkTarget(W("file.txt")), u"");
  EXPECT_EQ(ReadSymbolicLinkTarget(W("nothing")), u"");
  const std::string text = log.Text();
  EXPECT_NE(text.find("Cannot read symbolic link: " + P("file.txt") + ", error 4390"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Cannot read symbolic link: " + P("nothing") + ", error 2"),
            std::string::npos)
      << text;
}

TEST_F(ReparseTest, IsReparsePointPath) {
  EXPECT_TRUE(IsReparsePointPath(W("lnk")));
  EXPECT_TRUE(IsReparsePointPath(W("dirlink")));
  // Judged by the entry itself: a link counts even when its target is missing.
  EXPECT_TRUE(IsReparsePointPath(W("dangling")));
  EXPECT_FALSE(IsReparsePointPath(W("file.txt")));
  EXPECT_FALSE(IsReparsePointPath(W("sub")));
  EXPECT_FALSE(IsReparsePointPath(W("missing-entry")));
}

TEST_F(ReparseTest, KindNames) {
  EXPECT_EQ(ReparseKindName(rkNone), u"rkNone");
  EXPECT_EQ(ReparseKindName(rkAccessDenied), u"rkAccessDenied");
  EXPECT_EQ(ReparseKindName(rkDirJunction), u"rkDirJunction");
  EXPECT_EQ(ReparseKindName(rkMountPoint), u"rkMountPoint");
}

TEST_F(ReparseTest, CopyCreatesLinkAndParents) {
  ThreadLogCapture log(P("run.log"));
  // Access time first, then modification time. AT_SYMLINK_NOFOLLOW puts them on the link rather
  // than on file.txt.
  struct timespec old[2] = {{1000000000, 0}, {1200000000, 500}};
  ASSERT_EQ(utimensat(AT_FDCWD, P("lnk").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_TRUE(CopyReparsePoint(W("lnk"), W("out/deep/copy"), false));
  EXPECT_TRUE(IsLink("out/deep/copy"));
  EXPECT_EQ(LinkText("out/deep/copy"), "file.txt");
  struct stat st {};
  // stat would follow the copy, and seen from out/deep the text file.txt leads nowhere; lstat
  // reads the times of the link itself.
  ASSERT_EQ(lstat(P("out/deep/copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(HiddenEntries("out/deep"), 0);
  // 8 is the length of the link text "file.txt".
  EXPECT_NE(log.Text().find("Read 8 Bytes from Reparse Point " + P("lnk")), std::string::npos);
}

TEST_F(ReparseTest, CopyReplacesFileLinkAndEmptyFolder) {
  ASSERT_TRUE(WriteFileText(P("dest-file"), "old"));
  fs::create_symlink("elsewhere", P("dest-link"));
  fs::create_directory(P("dest-dir"));
  // A file, a link and an empty folder each give way to the new link. The third argument is true
  // in the tests that copy onto an existing entry and false where the destination is new.
  for (const char* d : {"dest-file", "dest-link", "dest-dir"}) {
    ASSERT_TRUE(CopyReparsePoint(W("dirlink"), U(P(d).c_str()), true)) << d;
    EXPECT_TRUE(IsLink(d)) << d;
    EXPECT_EQ(LinkText(d), "sub") << d;
  }
  // The folder behind dirlink keeps its content: the link was copied, not what it leads to.
  EXPECT_EQ(ReadFileText(P("sub/inner.txt")), "inner");
  EXPECT_EQ(HiddenEntries(""), 0);
}

TEST_F(ReparseTest, CopyOntoNonEmptyFolderFailsUntouched) {
  fs::create_directory(P("full"));
  ASSERT_TRUE(WriteFileText(P("full/keep.txt"), "keep"));
  // Replacing the folder would lose keep.txt, so the call fails, and it leaves no temporary entry
  // behind.
  EXPECT_FALSE(CopyReparsePoint(W("lnk"), W("full"), true));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_FALSE(IsLink("full"));
  EXPECT_EQ(ReadFileText(P("full/keep.txt")), "keep");
  EXPECT_EQ(HiddenEntries(""), 0);
}

TEST_F(ReparseTest, CopyOfNoLinkFails) {
  EXPECT_FALSE(CopyReparsePoint(W("file.txt"), W("copy"), false));
  EXPECT_EQ(GetLastError(), ERROR_NOT_A_REPARSE_POINT);
  EXPECT_FALSE(CopyReparsePoint(W("nothing"), W("copy"), false));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Looks at the entry itself, so that even a dangling copy would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(P("copy"))));
}

TEST_F(ReparseTest, CopyWithoutTreeRootKeepsAbsoluteTargets) {
  ASSERT_TRUE(CopyReparsePoint(W("abslink"), W("abscopy"), false));
  EXPECT_EQ(LinkText("abscopy"), "/etc/hostname");
}

// Inside a synced tree a link is copied as a link whatever its target: one
// that leads out of the tree, or nowhere, keeps its text and is not followed.
TEST_F(ReparseTest, CopyIntoTreeKeepsEveryTargetAsItIs) {
  fs::create_directories(P("tree/a/b"));
  fs::create_directory(P("outside"));
  ASSERT_TRUE(WriteFileText(P("outside/secret"), "not in the tree"));
  const struct {
    const char* Target;
    const char* Dest;
  } cases[] = {{"../../outside", "tree/a/l"},
               {"../../../x", "tree/a/b/l"},
               {"../sibling", "tree/a/l1"},
               {"c/../../x", "tree/l4"},
               {"/nowhere/at/all", "tree/a/l5"}};
  const std::string Abs = P("outside/secret");
  const UnicodeString root = W("tree");
  int n = 0;
  // Targets resolve from the folder of the link: from tree/a, ../../outside is the folder next to
  // tree; from tree, c/../../x ends one level above it; ../sibling stays inside but does not
  // exist.
  for (const auto& c : cases) {
    // A new source name per case, src0 to src4, since create_symlink fails on an existing name.
    const std::string Link = "src" + std::to_string(n++);
    fs::create_symlink(c.Target, P(Link));
    EXPECT_TRUE(CopyReparsePoint(W(Link), W(c.Dest), false, root)) << c.Target;
    EXPECT_EQ(LinkText(c.Dest), c.Target);
  }
  fs::create_symlink(Abs, P("abs2"));
  EXPECT_TRUE(CopyReparsePoint(W("abs2"), W("tree/a/abs"), false, root));
  EXPECT_EQ(LinkText("tree/a/abs"), Abs);
  // Never followed: the copy is a link, not the file it names.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(P("tree/a/abs"))));
}

TEST_F(ReparseTest, CopyIntoTreeRefusesAFolderLinkThatLeavesIt) {
  fs::create_directories(P("tree/a"));
  fs::create_directory(P("outside"));
  fs::create_directory_symlink("../outside", P("tree/escape")); // put there by someone else
  // What is refused here is the place, not the link's text: tree/escape/x reads like a path in the
  // tree, yet an entry created there would land in outside.
  EXPECT_FALSE(CopyReparsePoint(W("lnk"), W("tree/escape/x"), false, W("tree")));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(fs::is_empty(P("outside")));
  // A destination outside the root given is refused too.
  EXPECT_FALSE(CopyReparsePoint(W("lnk"), W("outside/x"), false, W("tree")));
  EXPECT_TRUE(fs::is_empty(P("outside")));
}

// None of these paths is created. The target is followed step by step from the link's folder:
// ./b/../../y from /r/a passes /r/a/b, /r/a and /r and ends at /r/y, inside; b/../../../y climbs
// one level more, to /y. Absolute, drive and UNC targets are refused, even /r/a/x, which lies
// under the root; so are an empty target and a link that is itself outside.
TEST(LinkTargetStaysInTree, Table) {
  struct Case {
    const char16_t* Link;
    const char16_t* Target;
    bool Inside;
  } cases[] = {
      {u"/r/a/l", u"x", true},           {u"/r/a/l", u"../x", true},
      {u"/r/a/l", u"../../x", false},    {u"/r/l", u"..", false},
      {u"/r/a/l", u"./b/../../y", true}, {u"/r/a/l", u"b/../../../y", false},
      {u"/r/a/l", u"/r/a/x", false},     {u"/r/a/l", u"C:\\x", false},
      {u"/r/a/l", u"\\\\srv\\s", false}, {u"/r/a/l", u"", false},
      {u"/other/l", u"x", false},        {u"/r/a/l", u"a//b/./c", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LinkTargetStaysInTree(c.Link, c.Target, u"/r"), c.Inside)
        << U8(c.Link) << " -> " << U8(c.Target);
  // A slash at the end of the root makes no difference.
  EXPECT_TRUE(LinkTargetStaysInTree(u"/r/a/l", u"../x", u"/r/"));
}

// ---- Documents folder (cached per process, so each case runs in a child) ----

std::string DocumentsInChild(const std::function<void()>& Prepare, bool AskTwice = false) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  // Prepare changes the child's copy of the environment, so the parent's variables stay as they
  // were.
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The parent may have asked already; the child starts without its answer.
    ForgetMyDocumentsFolder();
    Prepare();
    std::string r = U8(GetMyDocumentsFolder());
    if (AskTwice) {
      // An answer worked out afresh would now be /changed; a cached one repeats the first.
      setenv("XDG_DOCUMENTS_DIR", "/changed", 1);
      r += "|" + U8(GetMyDocumentsFolder());
    }
    (void)!write(fds[1], r.data(), r.size());
    _exit(0);
  }
  // The parent has to close its own write end, or read would never report the end of the data.
  close(fds[1]);
  std::string out;
  char buf[512];
  // Read to the end before waitpid: a child blocked on a full pipe would not exit.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

TEST(GetMyDocumentsFolder, XdgSources) {
  // An answer cached in this process, as after other tests, reaches no child.
  (void)GetMyDocumentsFolder();
  TempDir home("qvhome");
  fs::create_directories(home.File(".config"));
  ASSERT_TRUE(WriteFileText(home.File(".config/user-dirs.dirs"),
                            "# written by xdg-user-dirs-update\n"
                            "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                            "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente/\"\n"));
  const std::string h = home.path();
  // The answer comes from user-dirs.dirs, with $HOME expanded and the trailing slash removed.
  EXPECT_EQ(DocumentsInChild([&] {
              setenv("HOME", h.c_str(), 1);
              unsetenv("XDG_CONFIG_HOME");
              unsetenv("XDG_DOCUMENTS_DIR");
            }),
            h + "/Dokumente");
  // The environment variable goes before the entry in user-dirs.dirs and loses its trailing slash
  // too.
  EXPECT_EQ(DocumentsInChild([&] {
              setenv("HOME", h.c_str(), 1);
              setenv("XDG_DOCUMENTS_DIR", "/data/docs/", 1);
            }),
            "/data/docs");
  // This config folder has no user-dirs.dirs, so the answer falls back to Documents under HOME.
  EXPECT_EQ(DocumentsInChild([&] {
              setenv("HOME", h.c_str(), 1);
              setenv("XDG_CONFIG_HOME", (h + "/nowhere").c_str(), 1);
              unsetenv("XDG_DOCUMENTS_DIR");
            }),
            h + "/Documents");
  // Asked once, then the cached answer.
  EXPECT_EQ(DocumentsInChild(
                [&] {
                  setenv("HOME", h.c_str(), 1);
                  setenv("XDG_DOCUMENTS_DIR", "/first", 1);
                },
                true),
            "/first|/first");
}

} // namespace
