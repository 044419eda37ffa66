// Whole mirror runs with files and folders that carry streams ("user."
// extended attributes): they arrive with the file or folder; a destination
// that keeps none (ramfs, mounted where the test may mount) is reported once
// per run and the files are copied all the same.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include "../SyncProfileRunTestSupport.h"

namespace {

std::string GetX(const std::string& Path, const char* Key) {
  char Buf[4096];
  const ssize_t N = getxattr(Path.c_str(), Key, Buf, sizeof Buf);
  return N < 0 ? std::string("<none>") : std::string(Buf, size_t(N));
}

size_t Count(const std::string& Text, const std::string& Part) {
  size_t N = 0;
  for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + 1))
    ++N;
  return N;
}

class WholeRunStreams : public TWholeRunTest {
protected:
  std::unique_ptr<TWholeRun> Make(const char* What) {
    auto P = MakeRun("Streams ", What);
    AllowUnattendedChanges(*P);
    P->CopyADS = true; // the stored profile's default
    return P;
  }
  static bool RunIt(TWholeRun& P) { return P.Run(itNormal, true, false, false, false, 1); }
  void WriteSources() {
    const time_t T = time(nullptr) - 3600;
    WriteFileAt(F.Left + "/one.txt", "one", T);
    WriteFileAt(F.Left + "/sub/two.txt", "two", T);
    ASSERT_EQ(setxattr((F.Left + "/one.txt").c_str(), "user.comment", "first", 5, 0), 0);
    ASSERT_EQ(setxattr((F.Left + "/sub/two.txt").c_str(), "user.comment", "second", 6, 0), 0);
    ASSERT_EQ(setxattr((F.Left + "/sub").c_str(), "user.comment", "folder", 6, 0), 0);
  }
};

TEST_F(WholeRunStreams, StreamsArriveWithTheFile) {
  WriteSources();
  auto P = Make("copied");
  ASSERT_TRUE(RunIt(*P)) << F.AllLogs();
  EXPECT_EQ(GetX(F.Right + "/one.txt", "user.comment"), "first");
  EXPECT_EQ(GetX(F.Right + "/sub/two.txt", "user.comment"), "second");
  EXPECT_EQ(GetX(F.Right + "/sub", "user.comment"), "folder");

  // Without the setting the files come alone.
  WriteFileAt(F.Left + "/three.txt", "three", time(nullptr) - 3600);
  ASSERT_EQ(setxattr((F.Left + "/three.txt").c_str(), "user.comment", "third", 5, 0), 0);
  auto Q = Make("not copied");
  Q->CopyADS = false;
  ASSERT_TRUE(RunIt(*Q)) << F.AllLogs();
  EXPECT_EQ(ReadFileText(F.Right + "/three.txt"), "three");
  EXPECT_EQ(GetX(F.Right + "/three.txt", "user.comment"), "<none>");
}

TEST_F(WholeRunStreams, ADestinationWithoutStreamsIsReportedOncePerRun) {
  WriteSources();
  if (mount("none", F.Right.c_str(), "ramfs", 0, nullptr) != 0)
    GTEST_SKIP() << "cannot mount a file system without extended attributes here";
  struct Unmount {
    std::string Path;
    ~Unmount() { umount2(Path.c_str(), MNT_DETACH); }
  } U{F.Right};
  auto P = Make("unkept");
  ASSERT_TRUE(RunIt(*P)) << F.AllLogs();
  EXPECT_EQ(ReadFileText(F.Right + "/one.txt"), "one");
  EXPECT_EQ(ReadFileText(F.Right + "/sub/two.txt"), "two");
  EXPECT_EQ(Count(F.AllLogs(), "speichert keine alternativen Datenstr"), 1u) << F.AllLogs();
}

} // namespace
