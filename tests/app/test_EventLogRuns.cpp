// The event log as a user meets it: a run's end written to the system
// journal (a socket of the test's own in its place), and to syslog where no
// journal runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "peers/SystemLogReceiver.h"

namespace {

class EventLogRuns : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    MakeSides();
    StoreProfile("Mirror", "left", "right");
    // Categories 7 and 8: profiles completed, with and without errors.
    const TAppRun Set = Run({"SET", "/INI=" + Ini, "/EventLogTypes=6,7"});
    ASSERT_EQ(Set.Exit, ecSuccess) << Set.Output;
  }
  TAppRun RunWith(const std::string& Journal, const std::string& Syslog) {
    TRunExtras X;
    X.Env = {"QUORVANTA_JOURNAL_SOCKET=" + Journal, "QUORVANTA_SYSLOG_SOCKET=" + Syslog};
    return RunApp({"/INI=" + Ini, "/RUN=Mirror"}, Home, Dir, "", 60, X);
  }
  // The first datagram that holds Text, among those the run sent.
  static std::string Find(peers::TDatagramReceiver& R, const std::string& Text) {
    std::string D;
    for (int I = 0; I < 50 && R.Receive(D, 2000); ++I)
      if (D.find(Text) != std::string::npos) return D;
    return {};
  }
};

TEST_F(EventLogRuns, ARunsEndReachesTheJournalWithItsEventNumberAndLevel) {
  peers::TDatagramReceiver J(Dir + "/journal.sock");
  ASSERT_TRUE(J.Ok());
  const TAppRun R = RunWith(J.Path(), Dir + "/no-syslog.sock");
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
  auto F = peers::JournalFields(Find(J, "Profile Completed ("));
  EXPECT_EQ(peers::Field(F, "MESSAGE").rfind("Profile Completed (", 0), 0u)
      << peers::Field(F, "MESSAGE");
  EXPECT_NE(peers::Field(F, "MESSAGE").find(": Mirror"), std::string::npos)
      << peers::Field(F, "MESSAGE");
  EXPECT_EQ(peers::Field(F, "SYSLOG_IDENTIFIER"), "QuorvantaCL");
  EXPECT_EQ(peers::Field(F, "PRIORITY"), "5");
  EXPECT_EQ(peers::Field(F, "QUORVANTA_EVENT"), "8");
  EXPECT_EQ(peers::Field(F, "QUORVANTA_EVENT_ID"), "536870920");

  // A run that fails: its own event, an error.
  std::filesystem::remove_all(Dir + "/left");
  const TAppRun Failed = RunWith(J.Path(), Dir + "/no-syslog.sock");
  EXPECT_NE(Failed.Exit, ecSuccess) << Failed.Output;
  F = peers::JournalFields(Find(J, "Profile Completed With Error"));
  EXPECT_EQ(peers::Field(F, "PRIORITY"), "3") << Failed.Output;
  EXPECT_EQ(peers::Field(F, "QUORVANTA_EVENT"), "7");
  EXPECT_EQ(peers::Field(F, "QUORVANTA_EVENT_ID"), "3758096391");
}

TEST_F(EventLogRuns, WithoutAJournalTheRunsEndGoesToSyslogAsOneLine) {
  peers::TDatagramReceiver S(Dir + "/syslog.sock");
  ASSERT_TRUE(S.Ok());
  const TAppRun R = RunWith(Dir + "/no-journal.sock", S.Path());
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
  const std::string Line = Find(S, "Profile Completed (");
  EXPECT_EQ(Line.rfind("<13>", 0), 0u) << Line;
  EXPECT_NE(Line.find(" QuorvantaCL["), std::string::npos) << Line;
  EXPECT_NE(Line.find("]: QuorvantaCL: [Success] category=0 event=8 Profile Completed ("),
            std::string::npos)
      << Line;
}

} // namespace
