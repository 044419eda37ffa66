// The copy by the system's copy function (streams, permissions and time
// with the data, the old destination kept under its name until the new one
// is whole) and the interim names of resumable copies, which a later copy
// continues: real files, a file layer that counts or fails the copier's own
// reads and writes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "CopierAloneTestSupport.h"
#include "QVFileCopy.h"
#include "SyncMangling.h"

namespace {

// The copier's own file objects: reads of the source counted and failing
// once FailAfter bytes were read (-1: never); writes counted.
struct TIo {
  std::string Source;
  int64_t FailAfter = -1;
  std::atomic<int64_t> BytesRead{0};
  std::atomic<int> Reads{0}, Writes{0};
};

class TCountingFile : public tWinFile64 {
public:
  explicit TCountingFile(TIo& AIo) : Io(AIo) {}
  int32_t Read(void* Buffer, int32_t Count) override {
    const bool FromSource = Native(Name) == Io.Source;
    if (FromSource) ++Io.Reads;
    if (FromSource && Io.FailAfter >= 0 && Io.BytesRead >= Io.FailAfter) {
      ErrorCode = ERROR_IO_DEVICE;
      SetLastError(ERROR_IO_DEVICE);
      return -1;
    }
    const int32_t N = tWinFile64::Read(Buffer, Count);
    if (FromSource && N > 0) Io.BytesRead += N;
    return N;
  }
  int32_t Write(const void* Buffer, int32_t Count) override {
    ++Io.Writes;
    return tWinFile64::Write(Buffer, Count);
  }

private:
  TIo& Io;
};

// Keeps the old destination as a version: first notes what the folder
// holds at that moment.
// Keeps the old file as "<name>.v1" and notes what the old file and the
// copy's working file (the program's interim file beside it) held then.
class TVersionSink : public TRecordingSink {
public:
  bool KeepOldVersion(const UnicodeString& Path, const UnicodeString&, bool, TFileListEntry*,
                      TFileTime, UnicodeString& KeptAs) override {
    const std::string P = Native(Path);
    const size_t Slash = P.rfind('/');
    const std::string Folder = P.substr(0, Slash), Final = P.substr(Slash + 1);
    OldAtVersioning = ReadFileText(P);
    WorkingName.clear();
    WorkingAtVersioning.clear();
    const int Fd = open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR* D = opendir(Folder.c_str())) {
      while (dirent* E = readdir(D))
        if (IsInterimCopyNameOf(E->d_name, Final) && IsOwnInterimFile(Fd, E->d_name)) {
          WorkingName = E->d_name;
          WorkingAtVersioning = ReadFileText(Folder + "/" + E->d_name);
        }
      closedir(D);
    }
    if (Fd >= 0) close(Fd);
    KeptAs = FromNative(P + ".v1");
    return rename(P.c_str(), (P + ".v1").c_str()) == 0;
  }
  std::string OldAtVersioning, WorkingAtVersioning, WorkingName;
};

std::vector<std::string> Names(const std::string& Folder) {
  std::vector<std::string> List;
  if (DIR* D = opendir(Folder.c_str())) {
    while (dirent* E = readdir(D))
      if (strcmp(E->d_name, ".") != 0 && strcmp(E->d_name, "..") != 0) List.push_back(E->d_name);
    closedir(D);
  }
  std::sort(List.begin(), List.end());
  return List;
}

std::string Stream(const std::string& Path, const char* Key) {
  char Buf[256];
  const ssize_t N = getxattr(Path.c_str(), Key, Buf, sizeof Buf);
  return N < 0 ? std::string("(none)") : std::string(Buf, size_t(N));
}

class SystemCopy : public CopierAlone {
protected:
  void UseIo(TFileCopyClass& C) {
    C.NewFileObject = [this] { return std::unique_ptr<tWinFile64>(new TCountingFile(Io)); };
  }
  TIo Io;
  ThreadLogCapture Log{Tmp.File("run.log")};
};

TEST_F(SystemCopy, CarriesDataStreamsPermissionsAndTimeWithoutTheOwnCopy) {
  const std::string S = L + "/a.txt", D = R + "/a.txt";
  ASSERT_TRUE(WriteFileText(S, "new data"));
  ASSERT_TRUE(WriteFileText(D, "old"));
  if (setxattr(S.c_str(), "user.note", "n1", 2, 0) != 0) GTEST_SKIP() << "no user xattrs here";
  ASSERT_EQ(setxattr(D.c_str(), "user.stale", "x", 1, 0), 0);
  ASSERT_EQ(chmod(S.c_str(), 0640), 0);
  Settings.UseWindowsAPIForProfile = true;
  TFileCopyClass C(Settings, &Sink);
  UseIo(C);
  EXPECT_EQ(Copy(C, "a.txt"), 0) << Log.Text();
  EXPECT_EQ(ReadFileText(D), "new data");
  EXPECT_EQ(Stream(D, "user.note"), "n1");
  EXPECT_EQ(Stream(D, "user.stale"), "(none)");
  struct stat St {};
  ASSERT_EQ(stat(D.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0640u);
  EXPECT_EQ(MtimeOf(D), MtimeOf(S));
  // The copier's own file objects wrote nothing.
  EXPECT_EQ(Io.Writes.load(), 0);
  EXPECT_EQ(Names(R), (std::vector<std::string>{"a.txt"}));
}

// Streams alone send a file to the system's copy; without them the own
// copy takes it.
TEST_F(SystemCopy, AFileWithStreamsGoesToTheSystemCopy) {
  const std::string S = L + "/s.txt";
  ASSERT_TRUE(WriteFileText(S, "streamed"));
  if (setxattr(S.c_str(), "user.k", "v", 1, 0) != 0) GTEST_SKIP() << "no user xattrs here";
  ASSERT_TRUE(WriteFileText(L + "/p.txt", "plain"));
  for (const char* Name : {"s.txt", "p.txt"}) {
    SCOPED_TRACE(Name);
    Io.Writes = 0;
    TFileCopyClass C(Settings, &Sink);
    UseIo(C);
    EXPECT_EQ(Copy(C, Name), 0) << Log.Text();
    EXPECT_EQ(ReadFileText(R + "/" + Name), ReadFileText(L + "/" + Name));
    const bool Streams = std::string(Name) == "s.txt";
    // The own copy of a small file writes once, or moves it in the kernel.
    if (Streams) {
      EXPECT_EQ(Io.Writes.load(), 0);
    }
    EXPECT_EQ(C.UseWindowsAPIForFile, Streams);
  }
  EXPECT_EQ(Stream(R + "/s.txt", "user.k"), "v");
}

// With versioning the new copy goes to a working file of its own and the
// old file stays under its name until the rename. The working file is made
// anew, exclusively: a file or a link that stands under a working name (the
// older "$" form, or the program's own form planted by someone) is never
// written, nor what the link leads to; names that share all but their last
// character (f10, f11) get working files of their own.
TEST_F(SystemCopy, AVersionedDestinationStaysUntilTheNewCopyIsWhole) {
  struct Case {
    const char* Name;
    const char* Planted; // under this name, before the copy; nullptr: none
    bool Link;           // the planted entry is a link to Outside
  };
  const Case Cases[] = {
      {"f10", nullptr, false},
      {"f11", nullptr, false},
      {"v2.txt", "v2.tx$", false},
      {"v3.txt", ".v3.txt.qvcopy", false},
      {"v4.txt", ".v4.txt.qvcopy", true},
  };
  const std::string Outside = Tmp.File("outside");
  ASSERT_TRUE(WriteFileText(Outside, "not to be written"));
  std::vector<std::string> WorkingNames;
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    const std::string S = L + "/" + K.Name, D = R + "/" + K.Name;
    const std::string New = RandomBytes(1000000, 7);
    ASSERT_TRUE(WriteFileText(S, New));
    ASSERT_TRUE(WriteFileText(D, "old"));
    std::vector<std::string> Expected{K.Name, std::string(K.Name) + ".v1"};
    if (K.Planted) {
      const std::string P = R + "/" + K.Planted;
      if (K.Link) {
        ASSERT_EQ(symlink(Outside.c_str(), P.c_str()), 0);
      } else {
        ASSERT_TRUE(WriteFileText(P, "user's own"));
      }
      Expected.push_back(K.Planted);
    }
    std::sort(Expected.begin(), Expected.end());
    Settings.UseWindowsAPIForProfile = Settings.MultipleVersions = true;
    TVersionSink VSink;
    TFileCopyClass C(Settings, &VSink);
    const int64_t Result =
        C.FileCopy(u"L->R", u"->", true, UTF8Decode(K.Name), u"", u"", FromNative(S), FromNative(D),
                   FromNative(R), FromNative(L), FromNative(R), false, &Folders, &Renames, &Deletes,
                   SizeOf(S), SizeOf(D), -1, MtimeOf(S), MtimeOf(D), 0, 0, false, nullptr, nullptr,
                   nullptr, true, false, false, cmLeftToRight, true);
    EXPECT_EQ(Result, 0) << Log.Text();
    EXPECT_TRUE(C.UseWindowsAPIForFile);
    EXPECT_EQ(VSink.OldAtVersioning, "old");
    EXPECT_TRUE(VSink.WorkingAtVersioning == New) << VSink.WorkingName;
    EXPECT_TRUE(ReadFileText(D) == New);
    EXPECT_EQ(ReadFileText(D + ".v1"), "old");
    if (K.Planted && !K.Link) {
      EXPECT_EQ(ReadFileText(R + "/" + K.Planted), "user's own");
    }
    if (K.Link) {
      struct stat St {};
      ASSERT_EQ(lstat((R + "/" + K.Planted).c_str(), &St), 0);
      EXPECT_TRUE(S_ISLNK(St.st_mode));
    }
    EXPECT_EQ(Names(R), std::vector<std::string>(Expected)) << "no working file stays";
    for (const std::string& Other : WorkingNames)
      EXPECT_NE(VSink.WorkingName, Other);
    WorkingNames.push_back(VSink.WorkingName);
    for (const std::string& E : Expected)
      std::filesystem::remove(R + "/" + E);
  }
  EXPECT_EQ(ReadFileText(Outside), "not to be written");
}

// A large source that cannot be read leaves the protected destination as
// it was: it is read before the old file is kept or replaced.
TEST_F(SystemCopy, AnUnreadableLargeSourceLeavesTheProtectedDestination) {
  const std::string S = L + "/big.bin", D = R + "/big.bin";
  ASSERT_TRUE(WriteFileText(S, RandomBytes(21 * 1024 * 1024, 9)));
  ASSERT_TRUE(WriteFileText(D, "old"));
  Settings.UseWindowsAPIForProfile = Settings.MultipleVersions = true;
  Io.Source = S;
  Io.FailAfter = 0;
  TVersionSink VSink;
  TFileCopyClass C(Settings, &VSink);
  UseIo(C);
  const int64_t Result =
      C.FileCopy(u"L->R", u"->", true, u"big.bin", u"", u"", FromNative(S), FromNative(D),
                 FromNative(R), FromNative(L), FromNative(R), false, &Folders, &Renames, &Deletes,
                 SizeOf(S), SizeOf(D), -1, MtimeOf(S), MtimeOf(D), 0, 0, false, nullptr, nullptr,
                 nullptr, true, false, false, cmLeftToRight, true);
  EXPECT_NE(Result, 0);
  EXPECT_EQ(VSink.OldAtVersioning, "");
  EXPECT_EQ(ReadFileText(D), "old");
  EXPECT_EQ(Names(R), (std::vector<std::string>{"big.bin"}));
}

// ---------------------------------------------------------------------------
// Interim names of resumable copies

class ResumableCopy : public SystemCopy {
protected:
  void SetUp() override {
    SystemCopy::SetUp();
    Settings.AutoResume = true;
  }
  // The interim name of the destination Name as it is now.
  std::string InterimOf(const std::string& Name) {
    const std::string D = R + "/" + Name;
    return Native(MangledSuffixText(FromNative(D), SizeOf(D), MtimeOf(D)));
  }
};

// An interrupted copy stays under the interim name beside the old file; the
// next copy continues one of more than 5 MiB and copies over a shorter one.
TEST_F(ResumableCopy, AnInterruptedCopyIsContinuedWhenLongEnoughElseCopiedOver) {
  struct Case {
    const char* Name;
    int64_t FailAfter; // bytes of the source read before its reads fail
    bool Continued;
  };
  for (const Case& K : {Case{"long.bin", 7 << 20, true}, Case{"short.bin", 2 << 20, false}}) {
    SCOPED_TRACE(K.Name);
    const std::string S = L + "/" + K.Name, D = R + "/" + K.Name;
    const std::string New = RandomBytes(10 * 1024 * 1024, 11);
    ASSERT_TRUE(WriteFileText(S, New));
    ASSERT_TRUE(WriteFileText(D, "old"));
    const std::string Interim = InterimOf(K.Name);
    EXPECT_NE(Interim.find(".$quorvanta"), std::string::npos) << Interim;
    {
      Io.Source = S;
      Io.FailAfter = K.FailAfter;
      Io.BytesRead = 0;
      TFileCopyClass C(Settings, &Sink);
      UseIo(C);
      EXPECT_NE(Copy(C, K.Name), 0);
      EXPECT_EQ(ReadFileText(D), "old");
      const int64_t Kept = SizeOf(Interim);
      EXPECT_GT(Kept, 0) << Log.Text();
      EXPECT_LT(Kept, int64_t(New.size()));
      EXPECT_EQ(Kept > 5 * 1024 * 1024, K.Continued) << Kept;
      EXPECT_NE(Log.Text().find("Stopped transfer at "), std::string::npos) << Log.Text();
    }
    Io.FailAfter = -1;
    TFileCopyClass C(Settings, &Sink);
    UseIo(C);
    EXPECT_EQ(Copy(C, K.Name), 0) << Log.Text();
    EXPECT_EQ(ReadFileText(D), New);
    EXPECT_EQ(SizeOf(Interim), -1);
    EXPECT_EQ(C.AppendThisFile, K.Continued);
    EXPECT_EQ(C.AppendedFrom > 0, K.Continued);
  }
}

// An interim file as long as the source only takes the final name.
TEST_F(ResumableCopy, ACompleteInterimFileIsOnlyRenamed) {
  const std::string S = L + "/done.bin", D = R + "/done.bin";
  const std::string New = RandomBytes(3 * 1024 * 1024, 13);
  ASSERT_TRUE(WriteFileText(S, New));
  // The source changed a minute before the killed copy wrote its interim:
  // written within one tick of the clock, the two times would be equal, and
  // an interim not newer than its source is copied again.
  struct timespec Back[2] = {{0, UTIME_OMIT}, {time(nullptr) - 60, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, S.c_str(), Back, 0), 0);
  ASSERT_TRUE(WriteFileText(D, "old"));
  const std::string Interim = InterimOf("done.bin");
  ASSERT_TRUE(WriteFileText(Interim, New));
  Io.Source = S;
  TFileCopyClass C(Settings, &Sink);
  UseIo(C);
  EXPECT_EQ(Copy(C, "done.bin"), 0) << Log.Text();
  EXPECT_EQ(ReadFileText(D), New);
  EXPECT_EQ(SizeOf(Interim), -1);
  EXPECT_EQ(Io.Reads.load(), 0);
  EXPECT_EQ(Io.Writes.load(), 0);
  EXPECT_EQ(MtimeOf(D), MtimeOf(S));
}

} // namespace
