// Block-level updates of real files against digests stored in a real
// database of file states.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "DateUtils.h"
#include "QVMD5Utils.h"
#include "SyncDatabaseFast.h"
#include "SyncFileCopy.h"
#include "SysUtilsW.h"
#include "TestSupport.h"
#include "../../Units/UnitsTestSupport.h"
#include "sync/copy/CopierTestSink.h"
#include "TestLabels.h"

namespace {

ino_t InodeOf(const std::string& Path) {
  struct stat St {};
  return stat(Path.c_str(), &St) == 0 ? St.st_ino : 0;
}

std::string Md5(const std::string& S) {
  return MD5HexOfBuffer(S.data(), uint32_t(S.size()));
}

// Changes one byte at each offset of a file, keeping its size.
void Poke(const std::string& Path, std::initializer_list<int64_t> At) {
  std::string S = ReadFileText(Path);
  for (int64_t A : At)
    S[size_t(A)] = char(S[size_t(A)] ^ 0x5a);
  ASSERT_TRUE(WriteFileText(Path, S));
}

// The same for large files, byte by byte in place; and their MD5, read in
// one go.
void PokeInPlace(const std::string& Path, std::initializer_list<int64_t> At) {
  const int Fd = ::open(Path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(Fd, 0);
  for (int64_t A : At) {
    char C = 0;
    ASSERT_EQ(::pread(Fd, &C, 1, A), 1);
    C = char(C ^ 0x5a);
    ASSERT_EQ(::pwrite(Fd, &C, 1, A), 1);
  }
  ::close(Fd);
}
std::string FileMd5(const std::string& Path) {
  std::string S(size_t(std::max<int64_t>(SizeOf(Path), 0)), '\0');
  const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool Ok = Fd >= 0 && ::pread(Fd, S.data(), S.size(), 0) == ssize_t(S.size());
  if (Fd >= 0) ::close(Fd);
  return Ok ? Md5(S) : std::string();
}

class PartialCopy : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(L.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(R.c_str(), 0755), 0);
    Settings.RunningUnattended = Settings.TotallySilent = true;
    Settings.LeftToRight = Settings.RightToLeft = true;
    Settings.PartialFileUpdating = true;
    OpenDb();
    Row.SetNameW(u"big.bin");
    Clones = FilesCloneIn(R) && FilesCloneIn(L);
  }
  void TearDown() override { Db.reset(); }
  // An update on this computer writes slices where it works in place or
  // where the old file's copy is a clone; elsewhere the whole file is
  // cheaper, and written.
  bool Slicing() const { return Settings.PartialFastMode || Clones; }
  void OpenDb() {
    Db = std::make_unique<tFastSyncDatabase>();
    ASSERT_TRUE(Db->OpenDatabase(FromNative(Tmp.File("state.syncfdb")), false, true, true, false));
    Db->LeftVolIdx = 1;
    Db->RightVolIdx = 2;
    Sink.Db = Db.get();
  }

  // Copies big.bin from Left to Right (or back) and, as the run does after a
  // good copy, records both sides and stores the digests made.
  int64_t Copy(TFileCopyClass& C, bool LeftToRight) {
    const std::string S = (LeftToRight ? L : R) + "/big.bin",
                      D = (LeftToRight ? R : L) + "/big.bin";
    const bool DestExists = SizeOf(D) >= 0;
    Sink.BytesWritten = Sink.BytesSkipped = 0;
    const int64_t Result =
        C.FileCopy(LeftToRight ? u"L->R" : u"R->L", u"->", LeftToRight, u"big.bin", u"", u"",
                   FromNative(S), FromNative(D), FromNative(LeftToRight ? R : L),
                   FromNative(LeftToRight ? L : R), FromNative(LeftToRight ? R : L), false,
                   &Folders, &Renames, &Deletes, SizeOf(S), DestExists ? SizeOf(D) : -1, -1,
                   MtimeOf(S), DestExists ? MtimeOf(D) : 0, 0, 0, false, &Row, nullptr, nullptr,
                   DestExists, false, false, LeftToRight ? cmLeftToRight : cmRightToLeft, true);
    if (Result == 0) {
      Record();
      Stored = C.StoreSliceDigests(*Db, u"\\big.bin", &Row);
    }
    return Result;
  }
  void Record() {
    tDatabaseRec Rec;
    UnicodeString P = u"\\big.bin";
    const int64_t Old = Db->ReadRecord(P, Rec, true, false);
    if (Old <= 0) NewDatabaseRec(Rec);
    Rec.SetName(P);
    for (int32_t V : {1, 2}) {
      const std::string F = (V == 1 ? L : R) + "/big.bin";
      Rec.VolData[V].FileSize = SizeOf(F);
      Rec.VolData[V].FileTime = MtimeOf(F);
    }
    if (Old > 0)
      Db->UpdateRecord(P, Old, Rec, true, true);
    else
      Db->AddRecord(P, Rec, true, false, true);
  }

  const TempDir Tmp{"qvpartial"};
  const std::string L = Tmp.File("left"), R = Tmp.File("right");
  TCopySettings Settings;
  TRecordingSink Sink;
  std::unique_ptr<tFastSyncDatabase> Db;
  TFileListEntry Row;
  bool Stored = false, Clones = false;
  int32_t Folders = 0, Renames = 0, Deletes = 0;
};

constexpr int64_t Slice = 2048;

QV_DATABASE_SUITE(PartialCopy);

TEST_F(PartialCopy, OnlyChangedSlicesAreWrittenAndTheResultIsByteIdentical) {
  const std::string Data = RandomBytes(8 << 20, 1);
  ASSERT_TRUE(WriteFileText(L + "/big.bin", Data));
  TFileCopyClass C(Settings, &Sink);
  ASSERT_EQ(Copy(C, true), 0);
  ASSERT_TRUE(Stored || !Slicing());
  EXPECT_EQ(Sink.BytesSkipped.load(), 0);
  const ino_t Inode = InodeOf(R + "/big.bin");

  // Three changed places, two of them in one slice.
  Poke(L + "/big.bin", {100, 150, 5 * Slice + 7, 3000 * Slice});
  ASSERT_EQ(Copy(C, true), 0);
  EXPECT_EQ(Md5(ReadFileText(R + "/big.bin")), Md5(ReadFileText(L + "/big.bin")));
  if (Slicing()) EXPECT_EQ(Sink.BytesWritten.load(), 3 * Slice);
  EXPECT_EQ(Sink.BytesSkipped.load(), Slicing() ? (8 << 20) - 3 * Slice : 0);
  EXPECT_NE(InodeOf(R + "/big.bin"), Inode) << "the updated working copy took the name";
  ASSERT_TRUE(Stored || !Slicing());

  // The digests stored after the update serve the next one; a source that
  // grew gets its new slices written.
  std::string Grown = ReadFileText(L + "/big.bin") + RandomBytes(3 * Slice + 11, 2);
  Grown[size_t(10 * Slice)] ^= 1;
  ASSERT_TRUE(WriteFileText(L + "/big.bin", Grown));
  ASSERT_EQ(Copy(C, true), 0);
  EXPECT_EQ(Md5(ReadFileText(R + "/big.bin")), Md5(Grown));
  if (Slicing()) EXPECT_EQ(Sink.BytesWritten.load(), Slice + 3 * Slice + 11);
  EXPECT_EQ(Sink.BytesSkipped.load() == 0, !Slicing());

  // A source that shrank leaves no old tail.
  const std::string Shrunk = Grown.substr(0, Grown.size() - 5 * Slice);
  ASSERT_TRUE(WriteFileText(L + "/big.bin", Shrunk));
  ASSERT_EQ(Copy(C, true), 0);
  EXPECT_EQ(SizeOf(R + "/big.bin"), int64_t(Shrunk.size()));
  EXPECT_EQ(Md5(ReadFileText(R + "/big.bin")), Md5(Shrunk));
}

// In place, as the fast mode chooses, only the changed slices are written on
// any file system: the file keeps its inode.
TEST_F(PartialCopy, TheFastModeWritesTheChangedSlicesInPlace) {
  Settings.PartialFastMode = true;
  const std::string Data = RandomBytes(4 << 20, 11);
  ASSERT_TRUE(WriteFileText(L + "/big.bin", Data));
  TFileCopyClass C(Settings, &Sink);
  ASSERT_EQ(Copy(C, true), 0);
  ASSERT_TRUE(Stored);
  const ino_t Inode = InodeOf(R + "/big.bin");
  Poke(L + "/big.bin", {3, 900 * Slice + 1});
  ASSERT_EQ(Copy(C, true), 0);
  EXPECT_EQ(Md5(ReadFileText(R + "/big.bin")), Md5(ReadFileText(L + "/big.bin")));
  EXPECT_EQ(Sink.BytesWritten.load(), 2 * Slice);
  EXPECT_EQ(Sink.BytesSkipped.load(), (4 << 20) - 2 * Slice);
  EXPECT_EQ(InodeOf(R + "/big.bin"), Inode);
}

// Without a clone of the old file, the copy the safe update would write into
// costs as much as the whole file: the whole file is written, and the log
// says why.
TEST_F(PartialCopy, WithoutAnyCloneTheSafeUpdateOfALocalFileCopiesItWhole) {
  if (Clones) GTEST_SKIP() << "this file system clones files";
  const std::string Data = RandomBytes(4 << 20, 12);
  ASSERT_TRUE(WriteFileText(L + "/big.bin", Data));
  TFileCopyClass C(Settings, &Sink);
  ASSERT_EQ(Copy(C, true), 0);
  Poke(L + "/big.bin", {3});
  {
    ThreadLogCapture Log{Tmp.File("run.log")};
    ASSERT_EQ(Copy(C, true), 0);
    EXPECT_NE(Log.Text().find("a whole copy is cheaper"), std::string::npos) << Log.Text();
  }
  EXPECT_EQ(Md5(ReadFileText(R + "/big.bin")), Md5(ReadFileText(L + "/big.bin")));
  EXPECT_EQ(Sink.BytesSkipped.load(), 0);
  int Files = 0;
  for (const auto& E : std::filesystem::directory_iterator(R))
    Files += E.is_regular_file();
  EXPECT_EQ(Files, 1) << "no working file is left";
}

TEST_F(PartialCopy, AStoredChecksumThatNoLongerMatchesMakesAWholeCopy) {
  ASSERT_TRUE(WriteFileText(L + "/big.bin", RandomBytes(4 << 20, 3)));
  TFileCopyClass C(Settings, &Sink);
  ASSERT_EQ(Copy(C, true), 0);
  ASSERT_TRUE(Stored || !Slicing());
  // Something changed the destination behind the database's back, keeping
  // its size and time: its stored digests now lie about slice 40.
  const TFileTime Before = MtimeOf(R + "/big.bin");
  struct stat St {};
  ASSERT_EQ(stat((R + "/big.bin").c_str(), &St), 0);
  Poke(R + "/big.bin", {40 * Slice + 1});
  const timespec Times[2] = {St.st_atim, St.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, (R + "/big.bin").c_str(), Times, 0), 0);
  ASSERT_EQ(MtimeOf(R + "/big.bin"), Before);
  Poke(L + "/big.bin", {900 * Slice});
  ASSERT_EQ(Copy(C, true), 0);
  EXPECT_EQ(Md5(ReadFileText(R + "/big.bin")), Md5(ReadFileText(L + "/big.bin")));
}

// A file of several steps of the transfer (each read by several threads,
// the next read while one is written): changes on both sides of a step's
// border are found, and a stale stored digest in a later step, after slices
// of the earlier ones were written, still ends in a whole, identical copy.
TEST_F(PartialCopy, ChangesAcrossStepsAreFoundAndAStaleLaterStepCopiesWhole) {
  constexpr int64_t MiB = 1 << 20;
  ASSERT_TRUE(WriteFileText(L + "/big.bin", RandomBytes(20 * MiB, 8)));
  TFileCopyClass C(Settings, &Sink);
  ASSERT_EQ(Copy(C, true), 0);
  ASSERT_TRUE(Stored || !Slicing());
  PokeInPlace(L + "/big.bin", {0, 16 * MiB - 1, 16 * MiB, 18 * MiB + 5, 20 * MiB - 1});
  ASSERT_EQ(Copy(C, true), 0);
  EXPECT_EQ(FileMd5(R + "/big.bin"), FileMd5(L + "/big.bin"));
  if (Slicing()) EXPECT_EQ(Sink.BytesWritten.load(), 5 * Slice);
  EXPECT_EQ(Sink.BytesSkipped.load() == 0, !Slicing());
  ASSERT_TRUE(Stored || !Slicing());

  struct stat St {};
  ASSERT_EQ(stat((R + "/big.bin").c_str(), &St), 0);
  PokeInPlace(R + "/big.bin", {19 * MiB + 3});
  const timespec Times[2] = {St.st_atim, St.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, (R + "/big.bin").c_str(), Times, 0), 0);
  PokeInPlace(L + "/big.bin", {2 * MiB, 17 * MiB});
  ASSERT_EQ(Copy(C, true), 0);
  EXPECT_EQ(FileMd5(R + "/big.bin"), FileMd5(L + "/big.bin"));
  // The slice written in the step before the stale one counts too.
  if (Slicing())
    EXPECT_EQ(Sink.BytesWritten.load(), Slice + 20 * MiB) << "copied whole";
  else
    EXPECT_EQ(Sink.BytesSkipped.load(), 0) << "copied whole";
}

TEST_F(PartialCopy, RightToLeftUpdatesAWorkingCopyThatTakesTheName) {
  ASSERT_TRUE(WriteFileText(R + "/big.bin", RandomBytes(2 << 20, 4)));
  TFileCopyClass C(Settings, &Sink);
  ASSERT_EQ(Copy(C, false), 0);
  ASSERT_TRUE(Stored || !Slicing());
  const ino_t Inode = InodeOf(L + "/big.bin");
  Poke(R + "/big.bin", {77 * Slice});
  ASSERT_EQ(Copy(C, false), 0);
  EXPECT_EQ(Md5(ReadFileText(L + "/big.bin")), Md5(ReadFileText(R + "/big.bin")));
  if (Slicing()) EXPECT_EQ(Sink.BytesWritten.load(), Slice);
  EXPECT_EQ(Sink.BytesSkipped.load() == 0, !Slicing());
  EXPECT_NE(InodeOf(L + "/big.bin"), Inode) << "the working copy took the name";
  EXPECT_EQ(SizeOf(L + "/big.bin.$zirbpartial$"), -1);
}

TEST_F(PartialCopy, WithoutStoredDigestsOrTooSmallTheFileIsCopiedWhole) {
  ASSERT_TRUE(WriteFileText(L + "/big.bin", RandomBytes(1 << 20, 5)));
  ASSERT_TRUE(WriteFileText(R + "/big.bin", RandomBytes(1 << 20, 6)));
  TFileCopyClass C(Settings, &Sink);
  // A destination the database does not know is never trusted.
  ASSERT_EQ(Copy(C, true), 0);
  EXPECT_EQ(Md5(ReadFileText(R + "/big.bin")), Md5(ReadFileText(L + "/big.bin")));
  EXPECT_EQ(Sink.BytesSkipped.load(), 0);
  // Below "MinPartialSize" no digests are made at all.
  Settings.MinPartialSize = 4 << 20;
  TFileCopyClass Small(Settings, &Sink);
  Poke(L + "/big.bin", {10});
  Stored = true;
  ASSERT_EQ(Copy(Small, true), 0);
  EXPECT_FALSE(Stored);
  EXPECT_EQ(Md5(ReadFileText(R + "/big.bin")), Md5(ReadFileText(L + "/big.bin")));
}

// The sink of a copy that the test kills: it reports the first written
// bytes through a pipe and then slows the copy down until the kill (a whole
// copy, where the disk makes no clones: its first bytes moved).
class TSlowSink : public TRecordingSink {
public:
  int Pipe = -1;
  bool Whole = false;
  std::atomic<int64_t> Moved{0};
  bool MeterBytes(int64_t Bytes, int64_t A, int64_t B, int64_t C) override {
    Moved += Bytes;
    return TRecordingSink::MeterBytes(Bytes, A, B, C);
  }
  bool AskAborting(bool, bool) override {
    if (BytesWritten.load() > 0 || (Whole && Moved.load() > 0)) {
      if (Pipe >= 0) {
        (void)::write(Pipe, "w", 1);
        ::close(Pipe);
        Pipe = -1;
      }
      usleep(200000);
    }
    return false;
  }
};

// The copy that the next test kills, in a process of its own.
TEST(PartialCopyChild, DISABLED_RunsACopyUntilKilled) {
  const char* Dir = getenv("QV_PARTIAL_CHILD_DIR");
  const char* Fd = getenv("QV_PARTIAL_CHILD_PIPE");
  if (!Dir || !Fd) GTEST_SKIP();
  const std::string L = std::string(Dir) + "/left", R = std::string(Dir) + "/right";
  tFastSyncDatabase Db;
  ASSERT_TRUE(
      Db.OpenDatabase(FromNative(std::string(Dir) + "/state.syncfdb"), false, true, true, false));
  Db.LeftVolIdx = 1;
  Db.RightVolIdx = 2;
  TSlowSink Slow;
  Slow.Db = &Db;
  Slow.Pipe = atoi(Fd);
  Slow.Whole = !FilesCloneIn(R);
  TCopySettings Settings;
  Settings.RunningUnattended = Settings.TotallySilent = true;
  Settings.LeftToRight = Settings.RightToLeft = true;
  Settings.PartialFileUpdating = true;
  TFileListEntry Row;
  Row.SetNameW(u"big.bin");
  TFileCopyClass C(Settings, &Slow);
  int32_t N = 0;
  const std::string S = L + "/big.bin", D = R + "/big.bin";
  C.FileCopy(u"L->R", u"->", true, u"big.bin", u"", u"", FromNative(S), FromNative(D),
             FromNative(R), FromNative(L), FromNative(R), false, &N, &N, &N, SizeOf(S), SizeOf(D),
             -1, MtimeOf(S), MtimeOf(D), 0, 0, false, &Row, nullptr, nullptr, true, false, false,
             cmLeftToRight, true);
  _exit(3); // the test kills it before this
}

TEST_F(PartialCopy, ACopyKilledMidwayEndsByteIdenticalOnTheNextRun_Slow) {
  ASSERT_TRUE(WriteFileText(L + "/big.bin", RandomBytes(32 << 20, 7)));
  {
    TFileCopyClass C(Settings, &Sink);
    ASSERT_EQ(Copy(C, true), 0);
    ASSERT_TRUE(Stored || !Slicing());
  }
  const TFileTime RightTimeBefore = MtimeOf(R + "/big.bin");
  const std::string RightBefore = FileMd5(R + "/big.bin");
  // Changes spread over the file, so that the kill comes between them.
  Poke(L + "/big.bin", {Slice, 5000 * Slice, 10000 * Slice, 15000 * Slice});
  Db.reset();
  int P[2];
  ASSERT_EQ(pipe(P), 0);
  const std::string Dir = Tmp.path();
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    ::close(P[0]);
    setenv("QV_PARTIAL_CHILD_DIR", Dir.c_str(), 1);
    setenv("QV_PARTIAL_CHILD_PIPE", std::to_string(P[1]).c_str(), 1);
    execl("/proc/self/exe", "child",
          "--gtest_filter=PartialCopyChild.DISABLED_RunsACopyUntilKilled",
          "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(P[1]);
  char B = 0;
  const ssize_t Got = ::read(P[0], &B, 1);
  ::close(P[0]);
  kill(Child, SIGKILL);
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  ASSERT_EQ(Got, 1) << "the child wrote nothing";
  ASSERT_TRUE(WIFSIGNALED(Status));
  // The update went into a working copy (or a new file): the destination is the old file,
  // byte for byte, with the time the database knows, so that a two-way
  // comparison sees only the left side changed.
  EXPECT_EQ(FileMd5(R + "/big.bin"), RightBefore);
  EXPECT_EQ(MtimeOf(R + "/big.bin"), RightTimeBefore);
  EXPECT_LT(MtimeOf(R + "/big.bin"), MtimeOf(L + "/big.bin"));
  OpenDb();
  TFileCopyClass Again(Settings, &Sink);
  ASSERT_EQ(Copy(Again, true), 0);
  EXPECT_EQ(Md5(ReadFileText(R + "/big.bin")), Md5(ReadFileText(L + "/big.bin")));
}

} // namespace
