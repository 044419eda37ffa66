// The command words of a profile's run-after command, through the program
// as users run it: "HTTP GET " asks the web server once, "RUN PROFILE "
// runs the other profile in the same process, and a pause prefix delays
// the run's end by its seconds.
#include <chrono>
#include <filesystem>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "peers/ServerFixture.h"

namespace {

class CommandWords : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    MakeSides();
    for (const char* D : {"other-left", "other-right", "web"})
      std::filesystem::create_directories(Dir + "/" + D);
    WriteFileText(Dir + "/other-left/o.txt", "other");
  }
};

TEST_F(CommandWords, HttpGetAndRunProfileRunWithoutAProgram) {
  const uint16_t Port = peers::FreeLocalPort();
  // The page the command asks for: a missing one would fail the command.
  WriteFileText(Dir + "/web/done", "ok");
  peers::TServerProcess Web;
  std::string Error;
  ASSERT_TRUE(Web.Start({"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1",
                         "--directory", Dir + "/web", std::to_string(Port)},
                        {}, Dir + "/web.log", Port, Error))
      << Error;
  StoreProfile("Other", "other-left", "other-right");
  StoreProfile("Main", "left", "right", [&](tSyncProfileBase& P) {
    P.ExecuteAfter = UTF8Decode("HTTP GET http://127.0.0.1:" + std::to_string(Port) +
                                "/done?profile=Main :: RUN PROFILE Other");
  });
  const TAppRun R = Run({"/INI=" + Ini, "/RUN=Main"});
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
  EXPECT_EQ(ReadFileText(Dir + "/right/a.txt"), "alpha");
  EXPECT_EQ(ReadFileText(Dir + "/other-right/o.txt"), "other") << R.Output;
  std::string Served;
  for (int I = 0; I < 50 && Served.find("GET /done?profile=Main") == std::string::npos; ++I) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Served = ReadFileText(Dir + "/web.log");
  }
  EXPECT_NE(Served.find("GET /done?profile=Main"), std::string::npos) << Served;
}

TEST_F(CommandWords, APausePrefixWaitsAfterTheCommand) {
  StoreProfile("Paused", "left", "right", [&](tSyncProfileBase& P) {
    P.ExecuteAfter = UTF8Decode("*002*touch " + Dir + "/touched");
  });
  const auto Start = std::chrono::steady_clock::now();
  const TAppRun R = Run({"/INI=" + Ini, "/RUN=Paused"});
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
  EXPECT_TRUE(std::filesystem::exists(Dir + "/touched")) << R.Output;
  EXPECT_GE(std::chrono::steady_clock::now() - Start, std::chrono::seconds(2));
}

} // namespace
