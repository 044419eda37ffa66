// The internet protocol log files of cloud connections: their names, their
// first line, and how a shared temporary folder is written to safely.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "OrbIPLog.h"
#include "QVAnsiStringUtils.h"
#include "QVGlobal.h"
#include "TestSupport.h"
#include "TextFiles.h"

namespace {

std::string ReadAll(const std::string& Path) {
  std::ifstream F(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(F), {});
}

// Runs Body in a thread of its own (the logs are the thread's), with the
// program's temporary folder at Dir and the thread's name part Part.
void InThread(const std::string& Dir, const UnicodeString& Part,
              const std::function<void()>& Body) {
  const UnicodeString Old = ProgramTempFolder;
  ProgramTempFolder = UTF8Decode(Dir);
  std::thread T([&] {
    ThreadProtocolLogName() = Part;
    Body();
    CloseThreadProtocolLog(u"");
  });
  T.join();
  ProgramTempFolder = Old;
}

} // namespace

TEST(OrbIPLog, TheFileIsNamedForProtocolAndThreadAndKeptOnceOpen) {
  TempDir Dir("qviplog");
  const std::string File = Dir.File("IPLOG-TestCloud-job 7.log");
  InThread(Dir.path(), u"-job 7", [&] {
    EXPECT_TRUE(CreateIPLogFile(u"TestCloud"));
    EXPECT_TRUE(ThreadProtocolLogOpen());
    ThreadProtocolLog().Writeln(u"first line of work");
    // Asked again: the open log carries the name part and stays.
    EXPECT_TRUE(CreateIPLogFile(u"TestCloud"));
    ThreadProtocolLog().Writeln(u"second line of work");
  });
  const std::string Text = ReadAll(File);
  ASSERT_GE(Text.size(), 3u) << File;
  EXPECT_EQ(Text.substr(0, 3), "\xEF\xBB\xBF");
  const size_t End = Text.find('\n');
  ASSERT_NE(End, std::string::npos) << Text;
  const std::string First = Text.substr(3, End - 3);
  EXPECT_NE(First.find(" Internet Protocol Log for TestCloud  -job 7"), std::string::npos) << First;
  EXPECT_EQ(Text.find("Internet Protocol Log", End), std::string::npos) << Text;
  EXPECT_NE(Text.find("second line of work"), std::string::npos) << Text;
  struct stat St {};
  ASSERT_EQ(stat(File.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0600u);
}

TEST(OrbIPLog, AnOwnFileIsAppendedToAndALinkInItsPlaceIsNotFollowed) {
  TempDir Dir("qviplog");
  // A later connection of the same name part appends.
  const std::string Own = Dir.File("IPLOG-TestCloud-A.log");
  ASSERT_TRUE(WriteFileText(Own, "earlier run\n"));
  ASSERT_EQ(chmod(Own.c_str(), 0600), 0);
  InThread(Dir.path(), u"-A", [] { EXPECT_TRUE(CreateIPLogFile(u"TestCloud")); });
  EXPECT_EQ(ReadAll(Own).rfind("earlier run\n", 0), 0u) << ReadAll(Own);
  EXPECT_NE(ReadAll(Own).find(" Internet Protocol Log for TestCloud  -A"), std::string::npos);
  // A link planted under the name: the next name is taken, the target is
  // never written.
  const std::string Victim = Dir.File("victim"), Planted = Dir.File("IPLOG-TestCloud-B.log");
  ASSERT_TRUE(WriteFileText(Victim, "keep"));
  ASSERT_EQ(symlink(Victim.c_str(), Planted.c_str()), 0);
  InThread(Dir.path(), u"-B", [] { EXPECT_TRUE(CreateIPLogFile(u"TestCloud")); });
  EXPECT_EQ(ReadAll(Victim), "keep");
  EXPECT_NE(ReadAll(Dir.File("IPLOG-TestCloud-1-B.log")).find("Internet Protocol Log for"),
            std::string::npos);
}
