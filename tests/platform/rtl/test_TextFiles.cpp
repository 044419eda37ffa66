/*
 * Takes TTextFile through its life on real files in a temporary folder: assign a name, open with
 * Rewrite, Append or Reset, write or read lines, close, then compare with the bytes on disk.
 * Output is buffered, so contents are compared after Flush, CloseFile or the destructor. Failures
 * raise no exception but leave a code that IOResult returns once and clears, so the error tests
 * read it after each failing step.
 */
#include "TestWords.h"
#include "TextFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Needs a file opened with Reset. Eof has to turn true right after the last line, as each Readln
// in the loop must succeed and the one after it must fail.
std::vector<UnicodeString> ReadAll(TTextFile& F) {
  std::vector<UnicodeString> lines;
  UnicodeString s;
  while (!F.Eof()) {
    EXPECT_TRUE(F.Readln(s));
    lines.push_back(s);
  }
  EXPECT_FALSE(F.Readln(s));
  return lines;
}

class TextFile : public ::testing::Test {
protected:
  // Declared before Dir, which is initialised from it.
  const TempDir Tmp{"qv_textfile"};
  const fs::path Dir = Tmp.path();
};

} // namespace

TEST_F(TextFile, RewriteWritesUtf8WithLfAndAppendAdds) {
  const fs::path p = Dir / "run.log";
  TTextFile F;
  F.AssignFile(Name(p));
  EXPECT_EQ(F.FileName(), Name(p));
  EXPECT_FALSE(F.IsOpen());
  ASSERT_TRUE(F.Rewrite());
  EXPECT_TRUE(F.IsOpenForOutput());
  F.WriteBOM();
  F.Write(u"\u00C4 ");
  F.Writeln(u"\u20AC");
  F.Writeln("bytes as they are");
  F.Writeln();
  F.CloseFile();
  EXPECT_FALSE(F.IsOpen());
  // The BOM is EF BB BF, U+00C4 becomes C3 84 and U+20AC becomes E2 82 AC. The empty Writeln adds
  // only the last LF.
  const std::string first = "\xEF\xBB\xBF\xC3\x84 \xE2\x82\xAC\nbytes as they are\n\n";
  EXPECT_EQ(ReadFileText(p), first);

  // The name survives CloseFile, so the file reopens without another AssignFile.
  ASSERT_TRUE(F.Append());
  F.Writeln(u"more");
  F.CloseFile();
  EXPECT_EQ(ReadFileText(p), first + "more\n");

  ASSERT_TRUE(F.Rewrite()); // overwrites
  F.Writeln(u"new");
  F.CloseFile();
  EXPECT_EQ(ReadFileText(p), "new\n");
  EXPECT_EQ(F.IOResult(), 0);
}

TEST_F(TextFile, AppendCreatesAMissingFileAndFlushReachesTheFile) {
  const fs::path p = Dir / "new.log";
  TTextFile F(Name(p));
  ASSERT_TRUE(F.Append());
  F.Writeln(u"line");
  EXPECT_TRUE(F.Flush());
  EXPECT_EQ(ReadFileText(p), "line\n"); // visible while still open
  F.Writeln(u"tail");
  // A large write goes out without an explicit flush.
  F.Writeln(std::string(20000, 'x'));
  EXPECT_GE(fs::file_size(p), 20000u);
  F.CloseFile();
  EXPECT_EQ(fs::file_size(p), 5u + 5u + 20001u);
}

TEST_F(TextFile, DestructorFlushesAndCloses) {
  const fs::path p = Dir / "d.log";
  {
    TTextFile F(Name(p));
    ASSERT_TRUE(F.Rewrite());
    F.Write(u"unflushed");
  }
  EXPECT_EQ(ReadFileText(p), "unflushed");
}

TEST_F(TextFile, IOResultKeepsTheLastErrorUntilRead) {
  TTextFile F(Name(Dir / "missing" / "x.log"));
  EXPECT_FALSE(F.Rewrite());
  EXPECT_FALSE(F.IsOpen());
  EXPECT_EQ(F.IOResult(), ENOENT);
  EXPECT_EQ(F.IOResult(), 0); // read and cleared
  // Append creates a missing file but not a missing folder.
  EXPECT_FALSE(F.Append());
  EXPECT_EQ(F.IOResult(), ENOENT);
  F.Writeln(u"into nowhere"); // no exception, only the error
  EXPECT_EQ(F.IOResult(), EBADF);
  EXPECT_FALSE(F.Flush());
  EXPECT_EQ(F.IOResult(), EBADF);
  // Closing a file that is not open is no error.
  F.CloseFile();
  EXPECT_EQ(F.IOResult(), 0);
  // Writing to a file opened for reading.
  WriteFileText(Dir / "r.txt", "a\n");
  F.AssignFile(Name(Dir / "r.txt"));
  ASSERT_TRUE(F.Reset());
  EXPECT_TRUE(F.IsOpen());
  EXPECT_FALSE(F.IsOpenForOutput());
  F.Write(u"x");
  EXPECT_EQ(F.IOResult(), EBADF);
  // A folder is no text file.
  F.AssignFile(Name(Dir));
  // Linux lets a folder be opened read-only, so a successful open alone is not enough for Reset to
  // report success.
  EXPECT_FALSE(F.Reset());
  EXPECT_EQ(F.IOResult(), EISDIR);
}

TEST_F(TextFile, ReadlnHandlesEveryLineEndAndTheBom) {
  struct Case {
    std::string Bytes;
    std::vector<UnicodeString> Lines;
  };
  // LF, CR and CRLF each end one line. A final line end starts no further empty line, while a last
  // line without one still counts: "a\nb\rc\r\n" gives three lines. An empty file and a lone BOM
  // give none.
  const Case cases[] = {
      {"", {}},
      {"\xEF\xBB\xBF", {}},
      {"\xEF\xBB\xBF\xC3\x84\r\nb", {u"\u00C4", u"b"}},
      {"a\nb\rc\r\n", {u"a", u"b", u"c"}},
      {"\r\n\r\n", {u"", u""}},
      {"bad \xFF byte\n", {u"bad \uFFFD byte"}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF"
       "a",
       {u"\uFEFFa"}}, // only the first BOM is skipped
  };
  for (const auto& c : cases) {
    WriteFileText(Dir / "in.txt", c.Bytes);
    TTextFile F(Name(Dir / "in.txt"));
    ASSERT_TRUE(F.Reset());
    EXPECT_EQ(ReadAll(F), c.Lines) << c.Bytes;
    EXPECT_EQ(F.IOResult(), 0);
  }
}

TEST_F(TextFile, ReadlnJoinsLinesAcrossReadBlocks) {
  // The CR of the first line ends one 64 KiB read block, its LF starts the next.
  const std::string longLine(65535, 'x');
  const std::string second(70000, 'y');
  WriteFileText(Dir / "big.txt", longLine + "\r\n" + second + "\r\nz");
  TTextFile F(Name(Dir / "big.txt"));
  ASSERT_TRUE(F.Reset());
  auto lines = ReadAll(F);
  // Were the split CR and LF taken as two line ends, an empty line would make this 4. The second
  // line is longer than a block, so it too is pieced together.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), longLine.size());
  EXPECT_EQ(lines[1], UTF8Decode(second));
  EXPECT_EQ(lines[2], u"z");
}

TEST_F(TextFile, CreatedFilesFollowTheUmaskAndAreCloseOnExec) {
  mode_t old = umask(077);
  TTextFile F(Name(Dir / "m.log"));
  ASSERT_TRUE(F.Rewrite());
  // The umask belongs to the whole process, so it is put back as soon as the file exists; its mode
  // is fixed by then.
  umask(old);
  F.CloseFile();
  struct stat st;
  ASSERT_EQ(stat((Dir / "m.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No descriptor leaks into children: every descriptor the process opened
  // since start is marked close-on-exec.
  ASSERT_TRUE(F.Append());
  bool allCloexec = true;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // Picks the descriptors whose link leads to m.log, which is why the file has to be open here.
    // The error_code overload gives an empty path instead of throwing.
    if (fs::read_symlink(e.path(), ec) == Dir / "m.log") {
      int fd = std::stoi(e.path().filename().string());
      allCloexec = allCloexec && (fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
  }
  EXPECT_TRUE(allCloexec);
}
