#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "QVGlobal.h"
#include "QVNTFSUtils.h"
#include "QVUtilsConfig.h"
#include "TestSupport.h"
#include "TextFiles.h"

namespace {

// Runs Body in a fresh thread whose run log is RunLog, with protocol logging
// switched on into Dir, and gives the run log's text.
template <class F> std::string WithRunLog(const TempDir& Dir, const F& Body) {
  const std::string RunLog = Dir.File("run.log");
  SetProtocolLogBase(UTF8Decode(Dir.File("proto")));
  ProtocolLoggingOn.store(true);
  std::thread([&] {
    ThreadRunLog().AssignFile(UTF8Decode(RunLog));
    ThreadRunLogOpen() = ThreadRunLog().Rewrite();
    Body();
    ThreadRunLog().CloseFile();
    ThreadRunLogOpen() = false;
  }).join();
  ProtocolLoggingOn.store(false);
  SetProtocolLogBase(u"");
  return ReadFileText(RunLog);
}

} // namespace

// The units' diagnostics go to the thread's run log, and never open a
// protocol log of their own.
TEST(ThreadLogLine, UnitDiagnosticsGoToTheRunLogOnly) {
  const TempDir Dir("qvtll");
  const std::string Plain = Dir.File("plain.txt");
  ASSERT_TRUE(WriteFileText(Plain, "x"));
  struct TCase {
    const char* Name;
    void (*Call)(const std::string& Plain);
    std::string Expected;
  } Cases[] = {
      {"folder creation",
       [](const std::string&) {
         int32_t Count = 0;
         MakeSurePathExists(u"http://host/folder", Count, nullptr);
       },
       "Error - QVUtils.MakeSurePathExists called for a FTP/HTTP path.\n"},
      {"link reading", [](const std::string& P) { ReadSymbolicLinkTarget(UTF8Decode(P)); },
       "Cannot read symbolic link: " + Plain},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Text = WithRunLog(Dir, [&] { C.Call(Plain); });
    EXPECT_EQ(Text.rfind(C.Expected, 0), 0u) << Text;
    for (const auto& E : std::filesystem::directory_iterator(Dir.path()))
      EXPECT_EQ(E.path().filename().string().rfind("proto", 0), std::string::npos) << E.path();
  }
}

TEST(ThreadLogLine, AFailedWriteMarksTheRunLogClosed) {
  std::thread([] {
    ThreadRunLogOpen() = true; // marked open, yet the file object is not
    int32_t Count = 0;
    MakeSurePathExists(u"ftp://host/folder", Count, nullptr);
    EXPECT_FALSE(ThreadRunLogOpen());
    ThreadLogLine(u"dropped"); // no open log: nothing happens
    EXPECT_FALSE(ThreadRunLogOpen());
  }).join();
}
