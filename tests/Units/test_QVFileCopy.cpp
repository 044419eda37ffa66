/*
 * Checks file copying, file comparison, transfer-rate metering and Snappy packing against real
 * files, in-memory streams and raw library calls. The copy tests share a pattern: build a source
 * and perhaps an old destination in a temporary folder, run CopyFileData directly or through Copy,
 * then compare the result code, the destination's bytes and any stray names in the folder.
 * Cancels, read faults, write faults and a killed process are provoked on purpose to show that an
 * old destination survives them whole. The meter tests feed invented tick values, so they do not
 * depend on the clock. The Snappy tests cover one or two compression layers, in memory blocks and
 * in streams.
 */
#include "QVFileCopy.h"
#include "Beneath.h"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <poll.h>
#include <signal.h>
#include <snappy-c.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Classes.h"
#include "QVMD5Utils.h"
#include "QVFolderTraverse.h"
#include "QVNiftyClasses.h"
#include "UnitsTestSupport.h"

namespace fs = std::filesystem;

namespace {

// Fills the string from a 32-bit linear congruential generator, so the same size and seed give the
// same bytes on each run. Unsigned wraparound is part of the sequence.
std::string SeededPattern(size_t N, unsigned Seed = 1) {
  std::string S(N, '\0');
  uint32_t X = Seed * 2654435761u + 1;
  for (size_t i = 0; i < N; ++i) {
    X = X * 1103515245u + 12345u;
    // Takes the top byte of the state, because the low bits of such a generator repeat with very
    // short periods and would make chunks look alike.
    S[i] = static_cast<char>(X >> 24);
  }
  return S;
}

// Names in the folder besides the ones given: leftovers of a copy.
std::vector<std::string> Leftovers(const TempDir& D, std::initializer_list<std::string> Known) {
  // The scan covers one folder level and includes hidden names. Results come in directory order,
  // which is unspecified, so sort them before comparing more than one name.
  std::vector<std::string> R;
  for (const auto& E : fs::directory_iterator(D.path())) {
    const std::string N = E.path().filename().string();
    bool K = false;
    for (const auto& Name : Known)
      K = K || Name == N;
    if (!K) R.push_back(N);
  }
  return R;
}

// Record shared between a test and its progress callback. The default of -1 matches no call index,
// so a plain log lets the copy run to its end.
struct TProgressLog {
  std::vector<int64_t> Done;
  int CancelAtCall = -1; // 0-based call that answers false
};

// The call is stored before the cancel test, so the cancelling call is in the log too: with
// CancelAtCall = 1 the second call makes the size 2, 2 - 1 equals 1, and false goes back to the
// copy with two entries logged.
bool LogProgress(const UnicodeString&, int64_t Done, int64_t, void* Data) {
  auto* L = static_cast<TProgressLog*>(Data);
  L->Done.push_back(Done);
  return static_cast<int>(L->Done.size()) - 1 != L->CancelAtCall;
}

// Shortens the long parameter list for tests that need just names, a log and the append flag.
// Without a Log the copy gets an empty callback, so LogProgress does not run with a null Data
// pointer.
int64_t Copy(const std::string& Src, const std::string& Dst, TProgressLog* Log = nullptr,
             bool Append = false) {
  return CopyFileData(W(Src), W(Dst), Append, false, true, false, false, false, nullptr, false,
                      nullptr, 0, nullptr, nullptr, Log ? TCopyProgressFunc(LogProgress) : nullptr,
                      Log);
}

// A stream that delivers Good bytes and then fails.
class TStreamFailingAfter : public TStream {
public:
  // Good must not exceed the length of Data, since Read limits its memcpy by Good alone.
  TStreamFailingAfter(std::string Data, int64_t Good) : FData(std::move(Data)), FGood(Good) {}
  int32_t Read(void* Buffer, int32_t Count) override {
    if (FPos >= FGood) return -1;
    // Reads are cut at the failure point instead of failing early. With Good = 1048676, a reader
    // asking for 1048576 bytes at a time gets 1048576, then 100, then -1.
    const int32_t N = static_cast<int32_t>(std::min<int64_t>(Count, FGood - FPos));
    std::memcpy(Buffer, FData.data() + FPos, size_t(N));
    FPos += N;
    return N;
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  // Moves without range checks and returns the new position. A position at or past FGood makes the
  // next Read fail, while seeking back makes the good bytes readable again.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    if (Origin == soBeginning) FPos = Offset;
    if (Origin == soEnd) FPos = int64_t(FData.size()) + Offset;
    if (Origin == soCurrent) FPos += Offset;
    return FPos;
  }
  // Reports the full length, not FGood, so the reader is promised more than it will receive and
  // cannot take the failure for a normal end.
  int64_t GetSize() override { return int64_t(FData.size()); }

private:
  std::string FData;
  int64_t FGood;
  int64_t FPos = 0;
};

} // namespace

// ---------------------------------------------------------------------------
// CopyFileData

TEST(CopyFileData, CopiesInWholeMegabyteChunks) {
  const struct {
    size_t Size;
    // Expected number of progress calls: the size divided by 1048576, rounded up. The sizes sit on
    // both sides of a chunk border, and an empty file makes no call at all.
    size_t Chunks;
  } Cases[] = {{0, 0}, {1, 1}, {1048576, 1}, {1048577, 2}, {3 * 1048576 + 5, 4}};
  for (const auto& C : Cases) {
    TempDir D("qvcopy");
    const std::string Data = SeededPattern(C.Size, unsigned(C.Size));
    ASSERT_TRUE(WriteFileText(D.File("src"), Data));
    TProgressLog Log;
    // Starts at -1 so that the 0 expected for the empty file proves that the copy wrote the value.
    int64_t Size = -1;
    TMD5 Digest;
    const int64_t R = CopyFileData(W(D.File("src")), W(D.File("dst")), false, false, true, false,
                                   false, false, nullptr, false, nullptr, 0, nullptr, &Size,
                                   LogProgress, &Log, false, nullptr, 0, nullptr);
    EXPECT_EQ(R, 0) << C.Size;
    EXPECT_EQ(Size, int64_t(C.Size));
    EXPECT_EQ(ReadFileText(D.File("dst")), Data) << C.Size;
    EXPECT_EQ(Log.Done.size(), C.Chunks) << C.Size;
    // Each call reports the bytes finished before its chunk, not after it. For 3145733 bytes the
    // log is 0, 1048576, 2097152, 3145728, so the full size does not appear as a progress value.
    for (size_t i = 0; i < Log.Done.size(); ++i)
      EXPECT_EQ(Log.Done[i], int64_t(i * 1048576));
    EXPECT_TRUE(Leftovers(D, {"src", "dst"}).empty());
  }
}

TEST(CopyFileData, WholeFileAndSliceDigests) {
  TempDir D("qvcopy");
  const std::string Data = SeededPattern(250000, 7);
  ASSERT_TRUE(WriteFileText(D.File("src"), Data));
  TMD5 Whole;
  TDBByteArray Dummy(u"dummy");
  // The whole-file digest is switched on by the flag in front of &Whole. The slice length is 0
  // here, so the byte array is passed along but its content is not looked at.
  EXPECT_EQ(CopyFileData(W(D.File("src")), W(D.File("dst")), false, false, true, false, false,
                         false, nullptr, false, nullptr, 0, &Dummy, nullptr, nullptr, nullptr, true,
                         &Whole, 0, nullptr),
            0);
  uint8_t Expected[16];
  CalcMD5(Data.data(), uint32_t(Data.size()), Expected);
  ASSERT_EQ(Whole.size(), 16u);
  EXPECT_EQ(std::memcmp(Whole.data(), Expected, 16), 0);

  // Checksum-only pass (no destination), one digest per 100000 bytes.
  TDBByteArray Slices(u"slices");
  EXPECT_EQ(CopyFileData(W(D.File("src")), u"", false, false, true, false, false, false, nullptr,
                         false, nullptr, 100000, &Slices, nullptr, nullptr, nullptr, false, nullptr,
                         0, nullptr),
            0);
  // 250000 bytes in slices of 100000 give two full slices and one of 50000, so three 16-byte
  // digests stand back to back, 48 bytes in all.
  ASSERT_EQ(Slices.Length(), 3 * 16);
  for (int i = 0; i < 3; ++i) {
    const size_t From = size_t(i) * 100000;
    // The last slice is shorter: at i = 2 the offset is 200000 and 50000 bytes remain, so the
    // minimum keeps the reference digest inside Data.
    CalcMD5(Data.data() + From, uint32_t(std::min<size_t>(100000, Data.size() - From)), Expected);
    EXPECT_EQ(std::memcmp(Slices.AccessData(i * 16, 16), Expected, 16), 0) << i;
  }
}

TEST(CopyFileData, CancelKeepsTheOldDestinationWhole) {
  TempDir D("qvcopy");
  // Three chunks long, so a cancel in the second one comes after real progress and before the end.
  const std::string Data = SeededPattern(2 * 1048576 + 10, 3);
  const std::string Old = "the old destination";
  ASSERT_TRUE(WriteFileText(D.File("src"), Data));
  ASSERT_TRUE(WriteFileText(D.File("dst"), Old));
  TProgressLog Log;
  Log.CancelAtCall = 1; // in the second chunk
  EXPECT_EQ(Copy(D.File("src"), D.File("dst"), &Log), CopyCanceled);
  // Two entries mean that the copy stopped at the refusal and did not ask again for the third
  // chunk.
  EXPECT_EQ(Log.Done.size(), 2u);
  EXPECT_EQ(ReadFileText(D.File("dst")), Old);
  EXPECT_TRUE(Leftovers(D, {"src", "dst"}).empty());

  // Without an old destination nothing is left at all.
  Log = TProgressLog();
  // The fresh log above matters: with the two old entries kept, the next call would have index 2,
  // the cancel at 1 would never match and the copy would complete.
  Log.CancelAtCall = 1;
  EXPECT_EQ(Copy(D.File("src"), D.File("new"), &Log), CopyCanceled);
  EXPECT_FALSE(fs::exists(D.File("new")));
  EXPECT_TRUE(Leftovers(D, {"src", "dst"}).empty());
}

TEST(CopyFileData, ReadErrorKeepsTheOldDestinationWhole) {
  TempDir D("qvcopy");
  const std::string Old = "keep me";
  ASSERT_TRUE(WriteFileText(D.File("dst"), Old));
  // The fault lies 100 bytes into the second chunk, so one full megabyte has been delivered before
  // the stream fails.
  TStreamFailingAfter S(SeededPattern(3 * 1048576), 1048576 + 100);
  TDBByteArray Slices(u"slices");
  const int64_t R =
      CopyFileData(u"", W(D.File("dst")), false, false, true, false, false, false, nullptr, false,
                   nullptr, 1048576, &Slices, nullptr, nullptr, nullptr, false, nullptr, 0, &S);
  EXPECT_EQ(R, CopyReadFault); // a stream leaves no error code
  // The first megabyte filled a whole slice, yet its digest is not handed out: a failed copy
  // returns no partial list of slices.
  EXPECT_EQ(Slices.Length(), 0);
  EXPECT_EQ(ReadFileText(D.File("dst")), Old);
  EXPECT_TRUE(Leftovers(D, {"dst"}).empty());

  // A folder opens but does not read: a real read error of the file layer.
  fs::create_directory(D.File("folder"));
  const int64_t R2 = Copy(D.File("folder"), D.File("dst"));
  // The exact code is left open. What counts is that a failed read is neither success nor mistaken
  // for a cancel by the user.
  EXPECT_NE(R2, 0);
  EXPECT_NE(R2, CopyCanceled);
  EXPECT_EQ(ReadFileText(D.File("dst")), Old);
  EXPECT_TRUE(Leftovers(D, {"dst", "folder"}).empty());
}

// A source cut short while it is copied: the copy fails and the old
// destination stays, never a shorter file under its name reported as done.
TEST(CopyFileData, ASourceThatShrinksDuringTheCopyFailsIt) {
  TempDir D("qvcopy");
  const std::string Old = "keep me";
  ASSERT_TRUE(WriteFileText(D.File("dst"), Old));
  ASSERT_TRUE(WriteFileText(D.File("src"), SeededPattern(3 * 1048576, 7)));
  const std::string Src = D.File("src");
  auto Cut = [](const UnicodeString&, int64_t Done, int64_t, void* P) {
    // The first call has Done = 0 and leaves the file alone. From the second on, the source ends
    // at 1048586 bytes, 10 bytes into its second chunk, though the copy began with 3 MiB.
    // Repeating the truncate changes nothing more. If it fails, the callback cancels, and the
    // CopyReadFault check then reports the broken setup.
    if (Done > 0 && ::truncate(static_cast<const std::string*>(P)->c_str(), 1048576 + 10) != 0)
      return false;
    return true;
  };
  std::string Arg = Src;
  const int64_t R =
      CopyFileData(W(Src), W(D.File("dst")), false, false, true, false, false, false, nullptr,
                   false, nullptr, 0, nullptr, nullptr, Cut, &Arg, false, nullptr, 0, nullptr);
  EXPECT_EQ(R, CopyReadFault);
  EXPECT_EQ(ReadFileText(D.File("dst")), Old);
  EXPECT_TRUE(Leftovers(D, {"src", "dst"}).empty());
}

TEST(CopyFileData, WriteErrorKeepsTheOldDestinationWhole) {
  TempDir D("qvcopy");
  const std::string Old = SeededPattern(1000, 9);
  ASSERT_TRUE(WriteFileText(D.File("src"), SeededPattern(3 * 1048576, 4)));
  ASSERT_TRUE(WriteFileText(D.File("dst"), Old));
  // A file-size limit makes the second megabyte fail to write.
  struct rlimit OldLimit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &OldLimit), 0);
  struct rlimit Limit = OldLimit;
  // The first chunk of 1048576 bytes fits and the second crosses the limit after 4096 more.
  // Lowering just the soft limit lets the process raise it again afterwards. The source is written
  // earlier because its 3 MiB would hit the limit as well.
  Limit.rlim_cur = 1048576 + 4096;
  // Crossing the limit raises SIGXFSZ, which by default ends the process. Ignoring it turns the
  // event into a failed write that the copy can report.
  auto OldHandler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Limit), 0);
  const int64_t R = Copy(D.File("src"), D.File("dst"));
  // Limit and signal handler belong to the whole process, so both are restored right after the
  // copy, ahead of the checks and of later tests.
  setrlimit(RLIMIT_FSIZE, &OldLimit);
  signal(SIGXFSZ, OldHandler);
  EXPECT_NE(R, 0);
  EXPECT_NE(R, CopyCanceled);
  EXPECT_EQ(ReadFileText(D.File("dst")), Old);
  EXPECT_TRUE(Leftovers(D, {"src", "dst"}).empty());
}

TEST(CopyFileData, ReplacesTheDestinationKeepingItsPermissions) {
  TempDir D("qvcopy");
  ASSERT_TRUE(WriteFileText(D.File("src"), "new content"));
  ASSERT_TRUE(WriteFileText(D.File("dst"), "old content that is longer"));
  // An explicit chmod makes the starting mode independent of the umask. 0640 also differs from the
  // usual mode of a new file, so a copy that ignored the old permissions would be noticed.
  ASSERT_EQ(chmod(D.File("dst").c_str(), 0640), 0);
  EXPECT_EQ(Copy(D.File("src"), D.File("dst")), 0);
  // The new text is shorter than the old one, so leftover bytes of the old content would show up
  // here.
  EXPECT_EQ(ReadFileText(D.File("dst")), "new content");
  struct stat St {};
  ASSERT_EQ(stat(D.File("dst").c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0640u);
  EXPECT_TRUE(Leftovers(D, {"src", "dst"}).empty());
}

TEST(CopyFileData, CopyThroughALinkReplacesItsTarget) {
  TempDir D("qvcopy");
  ASSERT_TRUE(WriteFileText(D.File("src"), "fresh"));
  ASSERT_TRUE(WriteFileText(D.File("target"), "stale"));
  fs::create_symlink(D.File("target"), D.File("link"));
  EXPECT_EQ(Copy(D.File("src"), D.File("link")), 0);
  // The link must survive as a link. Renaming an interim file over the given path would have
  // replaced the link and left the target stale.
  EXPECT_TRUE(fs::is_symlink(D.File("link")));
  EXPECT_EQ(ReadFileText(D.File("target")), "fresh");
}

TEST(CopyFileData, BelowASidesBaseALinkInTheWayIsReplacedItself) {
  TempDir D("qvcopy");
  fs::create_directories(D.File("side"));
  ASSERT_TRUE(WriteFileText(D.File("src"), "fresh"));
  ASSERT_TRUE(WriteFileText(D.File("target"), "stale"));
  ASSERT_EQ(chmod(D.File("target").c_str(), 0600), 0);
  fs::create_symlink(D.File("target"), D.File("side/link"));
  // The copy call below has the same form as in the previous test. What changes the treatment of
  // the link is this registered base, so Side has to stay alive until the copy is done.
  const TBeneathBase Side(D.File("side"));
  ASSERT_TRUE(Side.Registered());
  EXPECT_EQ(Copy(D.File("src"), D.File("side/link")), 0);
  EXPECT_FALSE(fs::is_symlink(D.File("side/link")));
  EXPECT_EQ(ReadFileText(D.File("side/link")), "fresh");
  EXPECT_EQ(ReadFileText(D.File("target")), "stale");
  // Leftovers looks at one level of the main folder, so the interim file is searched for here, in
  // the folder where the link was replaced.
  for (const auto& E : fs::directory_iterator(D.File("side")))
    EXPECT_EQ(E.path().filename(), "link");
}

TEST(CopyFileData, AppendAddsAndACancelCutsBack) {
  TempDir D("qvcopy");
  const std::string Data = SeededPattern(2 * 1048576 + 1, 5);
  ASSERT_TRUE(WriteFileText(D.File("src"), "tail"));
  ASSERT_TRUE(WriteFileText(D.File("dst"), "head-"));
  EXPECT_EQ(Copy(D.File("src"), D.File("dst"), nullptr, true), 0);
  EXPECT_EQ(ReadFileText(D.File("dst")), "head-tail");
  // Appending to a file that is not there creates it.
  EXPECT_EQ(Copy(D.File("src"), D.File("fresh"), nullptr, true), 0);
  EXPECT_EQ(ReadFileText(D.File("fresh")), "tail");

  ASSERT_TRUE(WriteFileText(D.File("big"), Data));
  TProgressLog Log;
  // The source has 2097153 bytes and three chunks, so the third call cancels when 2 MiB are
  // already done. The destination must return to its 9 bytes from before this call, not to an
  // empty file.
  Log.CancelAtCall = 2;
  EXPECT_EQ(Copy(D.File("big"), D.File("dst"), &Log, true), CopyCanceled);
  EXPECT_EQ(ReadFileText(D.File("dst")), "head-tail");
  EXPECT_TRUE(Leftovers(D, {"src", "dst", "fresh", "big"}).empty());
}

TEST(CopyFileData, OpenFailures) {
  TempDir D("qvcopy");
  ASSERT_TRUE(WriteFileText(D.File("src"), "x"));
  // The code tells the cases apart: 2 for a source that does not exist, 3 for a destination whose
  // folder does not exist.
  EXPECT_EQ(Copy(D.File("missing"), D.File("dst")), 2);
  EXPECT_EQ(Copy(D.File("src"), D.File("no/such/folder/dst")), 3);
  EXPECT_FALSE(fs::exists(D.File("dst")));
  // Equal source and destination is reported by an exception instead of a result code. It is
  // caught by hand because the message is checked too.
  try {
    Copy(D.File("src"), D.File("src"));
    ADD_FAILURE() << "no exception";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), W("FileCopy: Source=Dest=" + D.File("src")));
  }
}

// The replacement keeps the old destination's user extended attributes,
// ACL, permissions and (where permitted) owner and group.
TEST(CopyFileData, ReplacementKeepsTheDestinationsMetadata) {
  TempDir D("qvcopy");
  ASSERT_TRUE(WriteFileText(D.File("src"), "new content"));
  ASSERT_TRUE(WriteFileText(D.File("dst"), "old"));
  // Not every file system supports user attributes, so the outcome is kept and decides whether
  // they are checked later. The same holds for the ACL below.
  const bool XAttrs = setxattr(D.File("dst").c_str(), "user.keep", "v1", 2, 0) == 0;
  acl_t A = acl_from_text("u::rw-,u:1:r--,g::r--,m::r--,o::---");
  ASSERT_NE(A, nullptr);
  const bool Acls = acl_set_file(D.File("dst").c_str(), ACL_TYPE_ACCESS, A) == 0;
  acl_free(A);
  // Giving a file to another owner needs privileges. Without root, the owner and group checks
  // below just compare the test user's own ids.
  const bool Root = geteuid() == 0;
  if (Root) {
    ASSERT_EQ(chown(D.File("dst").c_str(), 65534, 65534), 0);
  }
  struct stat Before {};
  // Taken after the attribute, ACL and owner changes, so it holds the final state that the
  // replacement has to reproduce.
  ASSERT_EQ(stat(D.File("dst").c_str(), &Before), 0);
  const std::string AclBefore = AclText(D.File("dst"));

  EXPECT_EQ(Copy(D.File("src"), D.File("dst")), 0);
  EXPECT_EQ(ReadFileText(D.File("dst")), "new content");
  struct stat After {};
  ASSERT_EQ(stat(D.File("dst").c_str(), &After), 0);
  // A different inode shows that the name now refers to a new file, and so that the equal metadata
  // was carried over and did not simply stay in place.
  EXPECT_NE(After.st_ino, Before.st_ino) << "written under an interim name";
  EXPECT_EQ(After.st_mode & 07777, Before.st_mode & 07777);
  EXPECT_EQ(After.st_uid, Before.st_uid);
  EXPECT_EQ(After.st_gid, Before.st_gid);
  if (XAttrs) {
    // The attribute is stored as two bytes without a terminator. The zeroed buffer supplies it for
    // the string comparison.
    char V[8] = {};
    EXPECT_EQ(getxattr(D.File("dst").c_str(), "user.keep", V, sizeof V), 2);
    EXPECT_STREQ(V, "v1");
  }
  if (Acls) {
    EXPECT_EQ(AclText(D.File("dst")), AclBefore);
  }
  if (!XAttrs || !Acls || !Root)
    std::cout << "[ NOTE ] checked without" << (XAttrs ? "" : " xattrs") << (Acls ? "" : " ACLs")
              << (Root ? "" : " owner (needs root)") << "\n";
  EXPECT_TRUE(Leftovers(D, {"src", "dst"}).empty());
}

// A hard-linked destination gets a file of its own: its other name keeps
// the old content whole instead of seeing a half-written file.
TEST(CopyFileData, HardLinkedDestinationKeepsItsOtherNameWhole) {
  TempDir D("qvcopy");
  ASSERT_TRUE(WriteFileText(D.File("src"), "fresh data"));
  ASSERT_TRUE(WriteFileText(D.File("dst"), "old data"));
  ASSERT_EQ(link(D.File("dst").c_str(), D.File("other").c_str()), 0);
  EXPECT_EQ(Copy(D.File("src"), D.File("dst")), 0);
  EXPECT_EQ(ReadFileText(D.File("dst")), "fresh data");
  EXPECT_EQ(ReadFileText(D.File("other")), "old data");
  struct stat St {};
  ASSERT_EQ(stat(D.File("other").c_str(), &St), 0);
  // The count falls from 2 to 1 because the destination name moved to a new inode, leaving "other"
  // as the sole name of the old one.
  EXPECT_EQ(St.st_nlink, 1u);
}

// A copy killed mid-file leaves the old destination whole and nothing under
// its name; its interim file is no data for a listing, and the next copy to
// the destination removes it.
TEST(CopyFileData, KilledCopyLeavesTheOldDestinationWhole) {
  TempDir D("qvcopy");
  const std::string Old = "old destination";
  const std::string Data = SeededPattern(24 * 1048576, 21);
  ASSERT_TRUE(WriteFileText(D.File("src"), Data));
  ASSERT_TRUE(WriteFileText(D.File("dst"), Old));
  int Pipe[2];
  ASSERT_EQ(pipe(Pipe), 0);
  // Empties the stdio buffers before the fork, so that pending output is not held twice, once in
  // each process.
  fflush(nullptr);
  const pid_t Pid = fork();
  ASSERT_GE(Pid, 0);
  if (Pid == 0) {
    close(Pipe[0]);
    TCopyProgressFunc Stall = [&](const UnicodeString&, int64_t Done, int64_t, void*) {
      // Some megabytes are in the interim file when the parent is told.
      if (Done >= 4 * 1048576) {
        (void)!write(Pipe[1], "x", 1);
        // Holds the child in the middle of the copy. The sleep outlasts the parent's 20-second
        // wait, so the kill and not a normal finish ends the copy.
        sleep(60);
      }
      return true;
    };
    CopyFileData(W(D.File("src")), W(D.File("dst")), false, false, true, false, false, false,
                 nullptr, false, nullptr, 0, nullptr, nullptr, Stall, nullptr);
    // Reached if the copy returns at all. _exit skips destructors and exit handlers, so the child
    // neither removes the folder the parent still uses nor runs on into the checks.
    _exit(1);
  }
  // With the parent's write end closed, the pipe reports a hang-up if the child dies early, and
  // poll returns at once instead of waiting the full 20 seconds.
  close(Pipe[1]);
  pollfd P{Pipe[0], POLLIN, 0};
  const bool Told = poll(&P, 1, 20000) == 1;
  // The child is killed and reaped before the results are asserted, because a failing ASSERT
  // leaves the test and would otherwise leave the child running.
  kill(Pid, SIGKILL);
  int Status = 0;
  ASSERT_EQ(waitpid(Pid, &Status, 0), Pid);
  close(Pipe[0]);
  ASSERT_TRUE(Told) << "the child did not reach the middle of the copy";
  // poll also returns 1 on a hang-up, so Told alone does not prove the stall. A child that left
  // through _exit(1) is caught here.
  ASSERT_TRUE(WIFSIGNALED(Status));

  EXPECT_EQ(ReadFileText(D.File("dst")), Old);
  const auto Left = Leftovers(D, {"src", "dst"});
  ASSERT_EQ(Left.size(), 1u);
  EXPECT_TRUE(IsInterimCopyName(Left[0].c_str(), Left[0].size())) << Left[0];
  // The callback reports after 4 MiB are done, so at least 4194304 bytes must be in the interim
  // file.
  EXPECT_GE(fs::file_size(D.File(Left[0])), 4u * 1048576);

  // A listing does not show it.
  tQVWindowsFolderTraverse T;
  PDirType F = nullptr;
  std::vector<std::string> Listed;
  // FindFirst and FindNext give 0 as long as there is an entry. F is handed through all the calls
  // and released by FindClose after the loop.
  int64_t R = T.FindFirst(W(D.path() + "/*"), faAnyFile, F, {});
  for (; R == 0; R = T.FindNext(F))
    if (F->Name != u"." && F->Name != u"..") Listed.push_back(UTF8Encode(F->Name));
  T.FindClose(F);
  std::sort(Listed.begin(), Listed.end());
  EXPECT_EQ(Listed, (std::vector<std::string>{"dst", "src"}));
  // The listing took the leftover away; another one is taken by the next copy.
  EXPECT_TRUE(Leftovers(D, {"src", "dst"}).empty());
  ASSERT_TRUE(WriteFileText(D.File(Left[0]), "another leftover"));
  {
    // As the copy made it: with the interim marker.
    const int Fd = open(D.File(Left[0]).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(Fd, 0);
    // The name alone does not make a file a leftover. Without the marker the copy would keep this
    // file as a user's own and the last check would find it.
    ASSERT_TRUE(MarkInterimFile(Fd, Left[0]));
    close(Fd);
  }
  EXPECT_EQ(Copy(D.File("src"), D.File("dst")), 0);
  EXPECT_EQ(ReadFileText(D.File("dst")), Data);
  EXPECT_TRUE(Leftovers(D, {"src", "dst"}).empty());
}

// A user's file that only has the name of the interim file is no leftover:
// the copy works under another name and leaves it as it is.
TEST(CopyFileData, AUsersFileNamedLikeTheInterimFileStays) {
  TempDir D("qvcopy");
  ASSERT_TRUE(WriteFileText(D.File("src"), "new"));
  ASSERT_TRUE(WriteFileText(D.File("dst"), "old"));
  ASSERT_TRUE(WriteFileText(D.File(".dst.qvcopy"), "the user's own"));
  EXPECT_EQ(Copy(D.File("src"), D.File("dst")), 0);
  EXPECT_EQ(ReadFileText(D.File("dst")), "new");
  EXPECT_EQ(ReadFileText(D.File(".dst.qvcopy")), "the user's own");
  EXPECT_EQ(Leftovers(D, {"src", "dst"}), std::vector<std::string>{".dst.qvcopy"});
  // The copy carries no marker under its final name.
  char V[4];
  EXPECT_LT(getxattr(D.File("dst").c_str(), "user.quorvanta.interim", V, sizeof V), 0);
}

// The interim file of a running copy is never taken: a second copy to the
// same destination works under another interim name.
TEST(CopyFileData, RunningCopysInterimFileIsLeftAlone) {
  TempDir D("qvcopy");
  ASSERT_TRUE(WriteFileText(D.File("src"), "new"));
  ASSERT_TRUE(WriteFileText(D.File("dst"), "old"));
  ASSERT_TRUE(WriteFileText(D.File(".dst.qvcopy"), "being written"));
  const int Held = open(D.File(".dst.qvcopy").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(Held, 0);
  // The lock belongs to this open descriptor, so it conflicts with another open of the file even
  // within the same process. Closing Held would release it, which is why the close comes after the
  // checks.
  ASSERT_EQ(flock(Held, LOCK_EX), 0);
  EXPECT_EQ(Copy(D.File("src"), D.File("dst")), 0);
  EXPECT_EQ(ReadFileText(D.File("dst")), "new");
  EXPECT_EQ(ReadFileText(D.File(".dst.qvcopy")), "being written");
  EXPECT_EQ(Leftovers(D, {"src", "dst"}), std::vector<std::string>{".dst.qvcopy"});
  close(Held);
}

TEST(CompareFileData, Outcomes) {
  TempDir D("qvcopy");
  const std::string Data = SeededPattern(1048576 + 700, 11);
  std::string LastByte = Data;
  // Flips one bit in the last byte, at offset 1049275. That is in the second chunk, so a
  // comparison that stopped after the first megabyte would miss it.
  LastByte.back() ^= 1;
  const struct {
    const char* Name;
    std::string Src, Dst;
    // The two length mismatches differ on purpose: a destination that ends too early is a read
    // fault, while extra bytes after an equal start count as different contents.
    int64_t Result;
  } Cases[] = {
      {"identical", Data, Data, 0},
      {"empty both", "", "", 0},
      {"last byte differs", Data, LastByte, CopyContentsDiffer},
      {"destination shorter", Data, Data.substr(0, Data.size() - 1), CopyReadFault},
      {"destination longer", Data, Data + "x", CopyContentsDiffer},
      {"destination longer, source a whole chunk", "abc", "abcd", CopyContentsDiffer},
      {"empty source", "", "x", CopyContentsDiffer},
  };
  for (const auto& C : Cases) {
    ASSERT_TRUE(WriteFileText(D.File("a"), C.Src));
    ASSERT_TRUE(WriteFileText(D.File("b"), C.Dst));
    EXPECT_EQ(CompareFileData(W(D.File("a")), W(D.File("b")), true, false, false), C.Result)
        << C.Name;
    EXPECT_EQ(ReadFileText(D.File("b")), C.Dst) << C.Name; // compare writes nothing
  }
  TStringStream S(Data);
  ASSERT_TRUE(WriteFileText(D.File("b"), Data));
  // As with CopyFileData, an empty source name goes with a stream in the last argument, which then
  // supplies the source bytes.
  EXPECT_EQ(CompareFileData(u"", W(D.File("b")), true, false, false, false, nullptr, nullptr,
                            nullptr, nullptr, &S),
            0);
}

// ---------------------------------------------------------------------------
// TTransferRateMeter

TEST(TTransferRateMeter, SizeCategories) {
  TTransferRateMeter M;
  const struct {
    int64_t Size;
    int32_t Cat;
  } Cases[] = {{0, 0},
               {1023, 0},
               {1024, 1},
               {20479, 1},
               {20480, 2},
               {1048575, 2},
               {1048576, 3},
               {20971520, 4},
               {209715200, 5},
               {2147483647, 5},
               {2147483648LL, 6},
               {53687091199LL, 6},
               {53687091200LL, 7}};
  for (const auto& C : Cases)
    EXPECT_EQ(M.GetFileSizeCategoryNumber(C.Size), C.Cat) << C.Size;
}

TEST(TTransferRateMeter, SpreadsBytesOverTheSeconds) {
  TTransferRateMeter M;
  M.RegisterBytesCopied(0, 1000, 1000, 5000); // sets the base to 1000
  EXPECT_EQ(M.BaseTick(), 1000);
  // 3000 bytes over 3000 ms make one byte per millisecond. Counted from base 1000, the span 1500
  // to 4500 covers 500 ms of second 0, all of seconds 1 and 2, and 500 ms of second 3. The file
  // size of 5000 selects category 1.
  M.RegisterBytesCopied(3000, 1500, 4500, 5000);
  EXPECT_EQ(M.BytesInSecondCategory(0, 1), 500u);
  EXPECT_EQ(M.BytesInSecondCategory(1, 1), 1000u);
  EXPECT_EQ(M.BytesInSecondCategory(2, 1), 1000u);
  EXPECT_EQ(M.BytesInSecondCategory(3, 1), 500u);
  // This is the index of the last second in use, not a count: four seconds hold bytes, numbered 0
  // to 3.
  EXPECT_EQ(M.NumSeconds(), 3);
  // Within one second, and up to a whole second's end: all to the start.
  M.RegisterBytesCopied(77, 5100, 5900, 100);
  EXPECT_EQ(M.BytesInSecondCategory(4, 0), 77u);
  M.RegisterBytesCopied(10, 6000, 7000, 100);
  EXPECT_EQ(M.BytesInSecondCategory(5, 0), 10u);
  // The end tick 7000 is also the first tick of second 6, yet nothing is booked there, so an end
  // on a border belongs to the second before it.
  EXPECT_EQ(M.BytesInSecondCategory(6, 0), 0u);
}

TEST(TTransferRateMeter, AverageOverTheLastSeconds) {
  TTransferRateMeter M;
  EXPECT_EQ(M.GetAverageTransferRate(5), 0.0);
  // 2 MB in each of seconds 0..3.
  for (int S = 0; S < 4; ++S)
    M.RegisterBytesCopied(2 * 1048576, 1000 + S * 1000, 1000 + S * 1000 + 500, 100 * 1048576);
  // The rate is in units of 1048576 bytes per second: 2097152 bytes in each second give 2.0.
  EXPECT_DOUBLE_EQ(M.GetAverageTransferRate(2), 2.0);
  // The ring smooths: a window with half the rate averages with the last one.
  EXPECT_DOUBLE_EQ(M.GetAverageTransferRate(8), 2.0);
  EXPECT_EQ(M.GetAverageTransferRate(0), 2.0); // an empty window stores 0, ignored
}

TEST(TTransferRateMeter, SlidingWindowDropsOldSeconds) {
  TTransferRateMeter M;
  // Each second gets its own byte count, 1000 to 1070, so values shifted by even one slot would be
  // noticed.
  for (int S = 0; S <= 70; ++S)
    M.RegisterBytesCopied(1000 + S, 1000 + S * 1000, 1000 + S * 1000 + 10, 100);
  // The base moved so that the last start lies about 30 s after it.
  EXPECT_LE(M.NumSeconds(), 60);
  EXPECT_GE(M.NumSeconds(), 30);
  const int32_t Last = M.NumSeconds();
  EXPECT_EQ(M.BytesInSecond(Last), 1070u);
  EXPECT_EQ(M.BytesInSecond(Last - 1), 1069u);
  // Indexes count from the moving base. The last start is 71000, so if Last is 30, for example,
  // the base must be 41000.
  EXPECT_EQ(M.BaseTick(), 1000 + (70 - Last) * 1000);
}

TEST(TTransferRateMeter, OverflowDisablesForGood) {
  TTransferRateMeter M;
  ConsoleCapture C;
  // A global switch that the last check depends on, as it expects the message in the captured
  // output. It is turned off again for the tests that follow.
  FileCopyDiagnostics = true;
  M.RegisterBytesCopied(3000000000LL, 1000, 1100, 100);
  // Both calls fall into second 0 and the same category. Their sum, 6000000000, is beyond
  // 4294967295, the largest unsigned 32-bit value.
  M.RegisterBytesCopied(3000000000LL, 1200, 1300, 100);
  FileCopyDiagnostics = false;
  EXPECT_TRUE(M.Disabled());
  EXPECT_EQ(M.GetAverageTransferRate(5), 0.0);
  M.RegisterBytesCopied(10, 2000, 2100, 100);
  EXPECT_EQ(M.BytesInSecond(1), 0u);
  EXPECT_NE(C.Text().find("Exception metering thruput: "), std::string::npos);
}

TEST(TTransferRateMeter, ThreadsRegisterTogether) {
  TTransferRateMeter M;
  // Fixes the base at 1000 before the threads start, so their 20 start ticks map to seconds 0 to
  // 19.
  M.RegisterBytesCopied(0, 1000, 1000, 0);
  RunThreads(4, [&](int) {
    for (int i = 0; i < 1000; ++i)
      M.RegisterBytesCopied(10, 1000 + (i % 20) * 1000, 1000 + (i % 20) * 1000 + 100, 100);
  });
  uint64_t Total = 0;
  for (int S = 0; S < 20; ++S)
    Total += M.BytesInSecond(S);
  // Any update lost between threads would lower the sum: 4 threads, 1000 calls each and 10 bytes
  // per call make 40000.
  EXPECT_EQ(Total, 4u * 1000u * 10u);
}

// ---------------------------------------------------------------------------
// Snappy

TEST(Snappy, RoundTripsOnceAndTwice) {
  const std::string Cases[] = {"", "a", SeededPattern(100000, 2), std::string(300000, 'z')};
  for (const std::string& In : Cases) {
    for (bool Once : {true, false}) {
      void* Packed = nullptr;
      uint32_t PackedLen = 0;
      // Allocates the packed block and passes it to the caller, who releases it with std::free.
      // The Once flag is not given to the decompressor by other means, so both calls must use the
      // same value.
      SnappyCompress(In.data(), uint32_t(In.size()), Packed, PackedLen, Once);
      std::string Out(In.size(), '\0');
      SnappyDecompress(Packed, PackedLen, Out.data(), uint32_t(Out.size()), true, Once);
      EXPECT_EQ(Out, In) << In.size() << " once=" << Once;
      std::free(Packed);
    }
  }
}

TEST(Snappy, TwiceIsTheRawFormatAppliedTwice) {
  const std::string In(5000, 'q');
  size_t L1 = snappy_max_compressed_length(In.size());
  std::string A(L1, '\0');
  ASSERT_EQ(snappy_compress(In.data(), In.size(), A.data(), &L1), SNAPPY_OK);
  // snappy_compress takes the capacity in L1 and returns the real length there. Without the
  // resize, the unused tail would be compressed into the second layer.
  A.resize(L1);
  size_t L2 = snappy_max_compressed_length(A.size());
  std::string B(L2, '\0');
  ASSERT_EQ(snappy_compress(A.data(), A.size(), B.data(), &L2), SNAPPY_OK);
  B.resize(L2);

  void* Packed = nullptr;
  uint32_t PackedLen = 0;
  SnappyCompress(In.data(), uint32_t(In.size()), Packed, PackedLen, false);
  EXPECT_EQ(std::string(static_cast<char*>(Packed), PackedLen), B);
  std::free(Packed);
}

TEST(Snappy, WrongSizeAndDamagedDataRaise) {
  const std::string In = SeededPattern(4000, 8);
  void* Packed = nullptr;
  uint32_t PackedLen = 0;
  SnappyCompress(In.data(), uint32_t(In.size()), Packed, PackedLen, false);
  // One byte more than the original 4000, so that the size check has a mismatch to refuse.
  std::string Out(In.size() + 1, '\0');
  try {
    SnappyDecompress(Packed, PackedLen, Out.data(), uint32_t(Out.size()), true, false);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), u"SnappyDecompress: invalid decompressed size");
  }
  // Too small a block without the size check: refused, never overrun.
  std::string Small(100, '\0');
  EXPECT_THROW(SnappyDecompress(Packed, PackedLen, Small.data(), 100, false, false), Exception);

  // A damaged block (inner or outer layer) is an error, never garbage.
  std::string Damaged(static_cast<char*>(Packed), PackedLen);
  std::free(Packed);
  // Half of the block is missing, so the outer layer ends before it yields the length announced at
  // its start.
  Damaged.resize(Damaged.size() / 2);
  std::string Dest(In.size(), '\0');
  EXPECT_THROW(SnappyDecompress(Damaged.data(), uint32_t(Damaged.size()), Dest.data(),
                                uint32_t(Dest.size()), false, false),
               Exception);
  // A Snappy block starts with its length as a varint of at most five bytes. Each 0xFF says that
  // another byte follows, so this length has no valid end.
  const std::string Garbage = "\xFF\xFF\xFF\xFF\xFF\xFF\xFF";
  EXPECT_THROW(SnappyDecompress(Garbage.data(), uint32_t(Garbage.size()), Dest.data(),
                                uint32_t(Dest.size()), false, true),
               Exception);
}

TEST(Snappy, StreamsRoundTripAtTheirPositions) {
  const std::string Payload = SeededPattern(70000, 12);
  TMemoryStream Src;
  Src.WriteBuffer("skip", 4);
  Src.WriteBuffer(Payload.data(), int32_t(Payload.size()));
  // Compression starts at the current position, so "skip" must not turn up in the result.
  Src.SetPosition(4);

  TMemoryStream Packed;
  Packed.WriteBuffer("HDR", 3);
  WriteCompressedTo(&Src, &Packed);
  EXPECT_GT(Packed.Size(), 3);

  TMemoryStream Out;
  Out.WriteBuffer("pre", 3);
  // Writing left the position at the end. Reading has to begin just behind "HDR", where the packed
  // data starts.
  Packed.SetPosition(3);
  ReadDecompressedFrom(&Packed, &Out);
  // The output position is put back to where the new data begins, so a caller can read it at once.
  // The bytes before it stay untouched.
  EXPECT_EQ(Out.Position(), 3);
  EXPECT_EQ(Out.Size(), int64_t(3 + Payload.size()));
  EXPECT_EQ(std::string(static_cast<char*>(Out.Memory()), size_t(Out.Size())), "pre" + Payload);

  // A damaged stream raises and gives no half result.
  TMemoryStream Bad;
  Bad.WriteBuffer("\x05garbage", 8);
  Bad.SetPosition(0);
  TMemoryStream Target;
  EXPECT_THROW(ReadDecompressedFrom(&Bad, &Target), Exception);
  EXPECT_EQ(Target.Size(), 0);
  // Outer layer whole, inner layer damaged.
  const std::string Inner = "\x40\x00garbage-garbage";
  void* Outer = nullptr;
  uint32_t OuterLen = 0;
  // Compressing once wraps Inner in one valid layer. ReadDecompressedFrom removes two, so it gets
  // through the first and fails on the second.
  SnappyCompress(Inner.data(), uint32_t(Inner.size()), Outer, OuterLen, true);
  TMemoryStream Half;
  Half.WriteBuffer(Outer, int32_t(OuterLen));
  std::free(Outer);
  Half.SetPosition(0);
  EXPECT_THROW(ReadDecompressedFrom(&Half, &Target), Exception);
  // Target is used for both failures and must still be empty, even though the outer layer could be
  // unpacked this time.
  EXPECT_EQ(Target.Size(), 0);
}
