// The commands before and after a run are split into arguments as a POSIX
// shell user writes them, without a shell: single and double quotes, and
// backslashes inside double quotes and outside.
#include <sys/stat.h>

#include "AppTestSupport.h"
#include "ExitCodes.h"

namespace {

class CommandQuoting : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    MakeSides();
    ASSERT_TRUE(WriteFileText(Script, "#!/bin/sh\nout=$1; shift\nfor a; do printf '[%s]\\n' "
                                      "\"$a\"; done > \"$out\"\n"));
    ASSERT_EQ(chmod(Script.c_str(), 0755), 0);
  }
  const std::string Script = Dir + "/argv.sh";
};

TEST_F(CommandQuoting, ArgumentsAreSplitAsAShellSplitsThem) {
  const struct {
    const char* Line;
    const char* Argv;
  } Cases[] = {
      {"'two words'", "[two words]\n"},
      {"\"two words\"", "[two words]\n"},
      {"a\\ b", "[a b]\n"},
      {"\\\\ \\'x\\\" \\$", "[\\]\n['x\"]\n[$]\n"},
      {"'it'\\''s'", "[it's]\n"},
      {"\"say \\\"hi\\\"\" \"a\\b\" \"\\\\\" \"\\$\"", "[say \"hi\"]\n[a\\b]\n[\\]\n[$]\n"},
      {"'a\\b' '\"'", "[a\\b]\n[\"]\n"},
      {"a'b'\"c\"d", "[abcd]\n"},
      {"'' \"\"  x", "[]\n[]\n[x]\n"},
      {"\"/a folder/with spaces\" plain", "[/a folder/with spaces]\n[plain]\n"},
      // Two double quotes inside double quotes still stand for one.
      {"\"say \"\"hi\"\"\"", "[say \"hi\"]\n"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Line);
    for (const char* F : {"before", "after"})
      unlink((Dir + "/" + F).c_str());
    const std::string Name = Unique("Quoting");
    StoreProfile(Name, "left", "right", [&](tSyncProfileBase& P) {
      P.ExecuteBefore = UTF8Decode(Script + " " + Dir + "/before " + C.Line);
      P.ExecuteAfter = UTF8Decode(Script + " " + Dir + "/after " + C.Line);
    });
    const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + Name});
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
    EXPECT_EQ(ReadFileText(Dir + "/before"), C.Argv);
    EXPECT_EQ(ReadFileText(Dir + "/after"), C.Argv);
  }
}

} // namespace
