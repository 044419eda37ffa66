// A profile that verifies its result: the program ends with exit code 5
// when the verification finds the sides apart after a run that went well,
// and with 0 when they agree.
#include <sys/stat.h>

#include "AppTestSupport.h"
#include "ExitCodes.h"

namespace {

class VerifiedRuns : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    MakeSides();
    // Changes the copy once it is made, as another program might.
    WriteFileText(Script, "#!/bin/sh\nprintf changed > '" + Dir +
                              "/right/a.txt'\ntouch -t 200001010000 '" + Dir + "/right/a.txt'\n");
    chmod(Script.c_str(), 0755);
  }
  const std::string Script = Dir + "/change.sh";
};

TEST_F(VerifiedRuns, TheExitCodeTellsWhetherTheSidesAgree) {
  const std::string Agree = Unique("Verified Agree"), Apart = Unique("Verified Apart");
  StoreProfile(Agree, "left", "right", [](tSyncProfileBase& P) { P.VerifyResults = true; });
  const std::string S = Script;
  StoreProfile(Apart, "left", "right", [&S](tSyncProfileBase& P) {
    P.VerifyResults = true;
    P.ExecuteAfter = UTF8Decode(S);
  });
  const TAppRun Good = Run({"/INI=" + Ini, "/RUN=" + Agree});
  EXPECT_EQ(Good.Exit, ecSuccess) << Good.Output;
  const TAppRun Bad = Run({"/INI=" + Ini, "/RUN=" + Apart});
  EXPECT_EQ(Bad.Exit, ecRunHadErrors) << Bad.Output;
  EXPECT_NE(Bad.Output.find("Result: FEHLER Unterschiedliche Dateien: 1"), std::string::npos)
      << Bad.Output;
}

} // namespace
