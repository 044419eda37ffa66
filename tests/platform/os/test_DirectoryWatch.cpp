// The change notices of real folder trees: what arrives for creations,
// changes, deletions and renames at every depth, folders that appear later,
// links that must not be followed, and the breaks that force a full
// comparison (overflow, the base moved away).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DirectoryWatch.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

std::string Render(const std::vector<TWatchEvent>& Ev) {
  std::string S;
  for (const TWatchEvent& E : Ev)
    S += std::to_string(E.Action) + (E.IsFolder ? "d " : " ") + E.RelPath + "\n";
  return S;
}

// Reads for at most 5 s until Done says the events are complete, then
// takes what follows within a short quiet time too.
std::vector<TWatchEvent> ReadFor(TDirectoryWatch& W,
                                 const std::function<bool(const std::vector<TWatchEvent>&)>& Done) {
  std::vector<TWatchEvent> Ev;
  const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < End) {
    pollfd P{W.Fd(), POLLIN, 0};
    const int R = poll(&P, 1, 100);
    if (R > 0) W.Read(Ev);
    if (R == 0) W.FlushPendingMove(Ev);
    if (W.Broken() || (Done(Ev) && R == 0)) break;
  }
  return Ev;
}

bool Has(const std::vector<TWatchEvent>& Ev, uint32_t Action, const std::string& Rel) {
  for (const TWatchEvent& E : Ev)
    if (E.Action == Action && E.RelPath == Rel) return true;
  return false;
}

void Write(const std::string& P, const std::string& Text) {
  std::ofstream(P) << Text;
}

class DirectoryWatchTest : public ::testing::Test {
protected:
  TempDir Tmp{"qvwatch"};
  std::string Base = Tmp.File("base");
  std::string Outside = Tmp.File("outside");
  void SetUp() override {
    fs::create_directories(Base + "/a/b");
    fs::create_directories(Outside);
    Write(Base + "/a/b/deep.txt", "x");
  }
};

TEST_F(DirectoryWatchTest, ChangesAtEveryDepthArriveWithRenamesAsPairs) {
  TDirectoryWatch W(Base, true);
  ASSERT_TRUE(W.Start()) << W.Reason();
  EXPECT_EQ(W.WatchCount(), 3u);
  Write(Base + "/new.txt", "1");
  Write(Base + "/a/b/deep.txt", "changed");
  fs::rename(Base + "/a/b/deep.txt", Base + "/a/renamed.txt");
  fs::rename(Base + "/new.txt", Outside + "/gone.txt");
  Write(Outside + "/in.txt", "2");
  fs::rename(Outside + "/in.txt", Base + "/a/b/in.txt");
  fs::remove(Base + "/a/renamed.txt");
  auto Ev = ReadFor(W, [](auto& E) { return Has(E, 2, "a/renamed.txt"); });
  ASSERT_FALSE(W.Broken()) << W.Reason();
  EXPECT_EQ(Render(Ev), "1 new.txt\n"
                        "3 new.txt\n"
                        "3 a/b/deep.txt\n"
                        "4 a/b/deep.txt\n"
                        "5 a/renamed.txt\n"
                        "2 new.txt\n"
                        "1 a/b/in.txt\n"
                        "2 a/renamed.txt\n");
}

// A folder made, renamed or moved in later is watched under its current
// name; one moved away is no longer reported.
TEST_F(DirectoryWatchTest, FoldersKeepTheirWatchesAcrossRenamesAndArrivals) {
  TDirectoryWatch W(Base, true);
  ASSERT_TRUE(W.Start()) << W.Reason();
  fs::create_directories(Base + "/n1/n2");
  auto Ev = ReadFor(W, [](auto& E) { return Has(E, 1, "n1"); });
  fs::rename(Base + "/n1", Base + "/m1");
  fs::create_directories(Outside + "/x/y");
  fs::rename(Outside + "/x", Base + "/a/x");
  fs::rename(Base + "/a/b", Outside + "/b");
  Ev = ReadFor(W, [](auto& E) { return Has(E, 2, "a/b"); });
  ASSERT_FALSE(W.Broken()) << W.Reason();
  EXPECT_EQ(Render(Ev), "4d n1\n5d m1\n1d a/x\n2d a/b\n");
  Write(Base + "/m1/n2/f.txt", "1");
  Write(Base + "/a/x/y/g.txt", "1");
  Write(Outside + "/b/not-here.txt", "1");
  Ev = ReadFor(W, [](auto& E) { return Has(E, 3, "a/x/y/g.txt"); });
  EXPECT_EQ(Render(Ev), "1 m1/n2/f.txt\n3 m1/n2/f.txt\n1 a/x/y/g.txt\n3 a/x/y/g.txt\n");
}

TEST_F(DirectoryWatchTest, LinksToFoldersAreNotFollowed) {
  ASSERT_EQ(symlink(Outside.c_str(), (Base + "/link").c_str()), 0);
  TDirectoryWatch W(Base, true);
  ASSERT_TRUE(W.Start()) << W.Reason();
  EXPECT_EQ(W.WatchCount(), 3u);
  EXPECT_EQ(TDirectoryWatch::CountFolders(Base, 0), 3u);
  Write(Outside + "/behind-link.txt", "1");
  Write(Base + "/a/here.txt", "1");
  auto Ev = ReadFor(W, [](auto& E) { return Has(E, 3, "a/here.txt"); });
  EXPECT_EQ(Render(Ev), "1 a/here.txt\n3 a/here.txt\n");
}

TEST_F(DirectoryWatchTest, WithoutSubfoldersOnlyTheBaseIsWatched) {
  TDirectoryWatch W(Base, false);
  ASSERT_TRUE(W.Start()) << W.Reason();
  EXPECT_EQ(W.WatchCount(), 1u);
  Write(Base + "/a/b/deep.txt", "changed");
  Write(Base + "/top.txt", "1");
  auto Ev = ReadFor(W, [](auto& E) { return Has(E, 3, "top.txt"); });
  EXPECT_EQ(Render(Ev), "1 top.txt\n3 top.txt\n");
}

// A file written without a name (as copies are) is seen only once it has
// one; a user's file whose name looks like the kernel's name for such a
// file is seen as any other.
TEST_F(DirectoryWatchTest, AFileWithoutANameArrivesWhenItGetsOne) {
  TDirectoryWatch W(Base, true);
  ASSERT_TRUE(W.Start()) << W.Reason();
  const int Fd = open((Base + "/a").c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (Fd < 0) GTEST_SKIP() << "no files without a name here";
  ASSERT_EQ(write(Fd, "x", 1), 1);
  ASSERT_EQ(fchmod(Fd, 0644), 0);
  const std::string Proc = "/proc/self/fd/" + std::to_string(Fd);
  ASSERT_EQ(
      linkat(AT_FDCWD, Proc.c_str(), AT_FDCWD, (Base + "/a/named.txt").c_str(), AT_SYMLINK_FOLLOW),
      0);
  close(Fd);
  Write(Base + "/#12345", "user");
  auto Ev = ReadFor(W, [](auto& E) { return Has(E, 3, "#12345"); });
  EXPECT_EQ(Render(Ev), "1 a/named.txt\n1 #12345\n3 #12345\n");
}

// Notices the kernel could not keep, and a base that went away, break the
// watch: its user must compare everything.
TEST_F(DirectoryWatchTest, OverflowAndAMovedBaseBreakTheWatch) {
  {
    TDirectoryWatch W(Base, true);
    ASSERT_TRUE(W.Start()) << W.Reason();
    long Queue = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> Queue;
    // Two notices a file (creation, close): more than the queue holds.
    for (long i = 0; i < Queue / 2 + 64; ++i) {
      const int Fd = open((Base + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600);
      ASSERT_GE(Fd, 0);
      close(Fd);
    }
    ReadFor(W, [](auto&) { return false; });
    EXPECT_TRUE(W.Broken());
    EXPECT_NE(W.Reason().find("overflowed"), std::string::npos) << W.Reason();
  }
  {
    TDirectoryWatch W(Base + "/a", true);
    ASSERT_TRUE(W.Start()) << W.Reason();
    fs::rename(Base + "/a", Outside + "/a");
    ReadFor(W, [](auto&) { return false; });
    EXPECT_TRUE(W.Broken());
    EXPECT_NE(W.Reason().find("moved away or deleted"), std::string::npos) << W.Reason();
  }
  TDirectoryWatch Missing(Base + "/a", true);
  EXPECT_FALSE(Missing.Start());
  EXPECT_NE(Missing.Reason().find(Base + "/a"), std::string::npos) << Missing.Reason();
}

} // namespace
