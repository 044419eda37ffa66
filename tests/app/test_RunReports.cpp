// What the program reports of a run: the summary line, the result line and
// the exit code tell the same story, and a run that another process holds
// is reported as skipped.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "NamedMutex.h"
#include "SyncProfileRunClass.h"

namespace {

class RunReports : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    MakeSides();
  }
  // The errors of the summary line of Profile, -1 without one.
  static int SummaryErrors(const std::string& Out, const std::string& Profile) {
    std::smatch M;
    const std::regex R("\\[" + Profile + "\\]: Summary: [^\\n]*, ([0-9]+) errors,");
    return std::regex_search(Out, M, R) ? std::stoi(M[1]) : -1;
  }
  // The files with errors the result line names, 0 when it names none.
  static int ResultErrors(const std::string& Out, const std::string& Profile) {
    std::smatch M;
    const std::regex R("\\[" + Profile + "\\]: Result: [^\\n]*Fehler bei ([0-9]+) Dateien");
    return std::regex_search(Out, M, R) ? std::stoi(M[1]) : 0;
  }
};

TEST_F(RunReports, TheSummaryCountsTheErrorsTheResultAndTheExitCodeTell) {
  const std::string Denied = Unique("Reports Denied"), Missing = Unique("Reports Missing"),
                    Fine = Unique("Reports Fine");
  // A mirror that may not delete unattended: the right's own file stays,
  // one file with an error.
  WriteFileText(Dir + "/right/own.txt", "only here");
  StoreProfile(Denied, "left", "right", [](tSyncProfileBase& P) { P.ExactMirrorDeletes = true; });
  StoreProfile(Missing, "missing", "right");
  mkdir((Dir + "/fine").c_str(), 0755);
  StoreProfile(Fine, "left", "fine");
  const struct {
    std::string Profile;
    int Exit, Errors;
  } cases[] = {
      {Denied, ecRunFailed, 1},
      {Missing, ecSideUnavailable, 1}, // the left side cannot be read: no file, one error
      {Fine, ecSuccess, 0},
  };
  for (const auto& c : cases) {
    const TAppRun Got = Run({"/INI=" + Ini, "/RUN=" + c.Profile});
    EXPECT_EQ(Got.Exit, c.Exit) << Got.Output;
    EXPECT_EQ(SummaryErrors(Got.Output, c.Profile), c.Errors) << Got.Output;
    if (ResultErrors(Got.Output, c.Profile) > 0) {
      EXPECT_EQ(ResultErrors(Got.Output, c.Profile), c.Errors) << Got.Output;
    }
  }
}

TEST_F(RunReports, WriteErrorsAreCountedOnceEverywhere) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  const std::string Locked = Unique("Reports Locked");
  // The right's folder "locked" takes no new files, nor a new folder.
  mkdir((Dir + "/left/locked").c_str(), 0755);
  mkdir((Dir + "/left/locked/sub").c_str(), 0755);
  for (const char* F : {"x1.txt", "x2.txt", "x3.txt", "sub/y.txt"})
    WriteFileText(Dir + "/left/locked/" + F, F);
  mkdir((Dir + "/right/locked").c_str(), 0755);
  StoreProfile(Locked, "left", "right", [](tSyncProfileBase& P) { P.Subfolders = true; });
  for (const char* D : {"", "/home", "/right", "/right/locked", "/logs", "/db"})
    ASSERT_EQ(chown((Dir + D).c_str(), 65534, 65534), 0) << D;
  chmod(Dir.c_str(), 0755);
  chmod(Ini.c_str(), 0644);
  chmod((Dir + "/right/locked").c_str(), 0555);
  std::string Output;
  const std::string Fail = RunAsNobody([&]() -> std::string {
    const TAppRun Got = Run({"/INI=" + Ini, "/RUN=" + Locked});
    std::string Msg;
    const int Summary = SummaryErrors(Got.Output, Locked);
    const int Result = ResultErrors(Got.Output, Locked);
    if (Summary < 4) Msg += "summary counts " + std::to_string(Summary) + "; ";
    if (Result != Summary) Msg += "result counts " + std::to_string(Result) + "; ";
    if (Got.Exit != ecRunFailed && Got.Exit != ecRunHadErrors)
      Msg += "exit " + std::to_string(Got.Exit) + "; ";
    return Msg.empty() ? Msg : Msg + "\n" + Got.Output;
  });
  EXPECT_EQ(Fail, "");
}

TEST_F(RunReports, ASourceTheUserMayNotReadIsReportedAtOnceNotWaitedFor) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  const std::string Name = Unique("Reports Unreadable");
  WriteFileText(Dir + "/left/secret.txt", "root's only");
  chmod((Dir + "/left/secret.txt").c_str(), 0600);
  // As "ADD" makes profiles: files in use are waited for.
  StoreProfile(Name, "left", "right", [](tSyncProfileBase& P) { P.Wait = true; });
  for (const char* D : {"", "/home", "/left", "/left/a.txt", "/right", "/logs", "/db"})
    ASSERT_EQ(chown((Dir + D).c_str(), 65534, 65534), 0) << D;
  chmod(Dir.c_str(), 0755);
  chmod(Ini.c_str(), 0644);
  const std::string Fail = RunAsNobody([&]() -> std::string {
    const auto Start = std::chrono::steady_clock::now();
    const TAppRun Got = Run({"/INI=" + Ini, "/RUN=" + Name});
    const auto Took = std::chrono::steady_clock::now() - Start;
    std::string Msg;
    // Waiting for the file to become free took a minute; a run that reports
    // it at once takes seconds even on a busy machine.
    if (Took > std::chrono::seconds(30)) Msg += "took longer than 30 s; ";
    if (Got.Output.find("Warte auf Dateizugriff") != std::string::npos)
      Msg += "waited for access; ";
    std::string Logs;
    for (const auto& F : std::filesystem::directory_iterator(Dir + "/logs"))
      if (F.is_regular_file()) Logs += ReadFileText(F.path().string());
    if (Logs.find("secret.txt") == std::string::npos) Msg += "the log does not name the file; ";
    if (SummaryErrors(Got.Output, Name) != 1) Msg += "the summary does not count one error; ";
    if (Got.Exit != ecRunFailed && Got.Exit != ecRunHadErrors)
      Msg += "exit " + std::to_string(Got.Exit) + "; ";
    if (ReadFileText(Dir + "/right/a.txt") != "alpha") Msg += "the readable file is not copied; ";
    return Msg.empty() ? Msg : Msg + "\n" + Got.Output;
  });
  EXPECT_EQ(Fail, "");
  struct stat St;
  EXPECT_NE(stat((Dir + "/right/secret.txt").c_str(), &St), 0) << "nothing under the final name";
}

TEST_F(RunReports, TheSummaryCountsTheDeletionsDoneNotThoseTried) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  const std::string Name = Unique("Reports Undeletable");
  // The right's folder "kept" lets nothing go; "free" gives up its file.
  mkdir((Dir + "/right/kept").c_str(), 0755);
  mkdir((Dir + "/right/free").c_str(), 0755);
  for (const char* F : {"kept/x1.txt", "kept/x2.txt", "kept/x3.txt", "free/y.txt"})
    WriteFileText(Dir + "/right/" + F, F);
  mkdir((Dir + "/left/kept").c_str(), 0755);
  mkdir((Dir + "/left/free").c_str(), 0755);
  StoreProfile(Name, "left", "right", [](tSyncProfileBase& P) {
    P.Subfolders = P.ExactMirrorDeletes = true;
    P.UA_DeleteFiles = true;
    P.UnattendedDeleteMaxPercent = 100;
  });
  for (const char* D : {"", "/home", "/left", "/right", "/right/kept", "/right/free",
                        "/right/free/y.txt", "/logs", "/db"})
    ASSERT_EQ(chown((Dir + D).c_str(), 65534, 65534), 0) << D;
  chmod(Dir.c_str(), 0755);
  chmod(Ini.c_str(), 0644);
  chmod((Dir + "/right/kept").c_str(), 0555);
  const std::string Fail = RunAsNobody([&]() -> std::string {
    const TAppRun Got = Run({"/INI=" + Ini, "/RUN=" + Name});
    std::smatch M;
    const std::regex R("\\[" + Name + "\\]: Summary: [0-9]+ files copied, ([0-9]+) deleted,");
    if (!std::regex_search(Got.Output, M, R)) return "no summary\n" + Got.Output;
    return M[1] == "1" ? "" : "summary counts " + M[1].str() + " deleted\n" + Got.Output;
  });
  EXPECT_EQ(Fail, "");
  chmod((Dir + "/right/kept").c_str(), 0755);
}

// The program's own work files (their names and its mark, as a killed run
// leaves them) are passed over, but never unseen: the run log names each one.
TEST_F(RunReports, EveryWorkFilePassedOverIsNamedInTheLog) {
  const std::string Name = Unique("Reports Work Files");
  mkdir((Dir + "/left/sub").c_str(), 0755);
  const char* Files[] = {"a.txt.$zirbpartial$", "Quorvanta.listing.$$$.1.$$$", "sub/f.12.$$$"};
  for (const char* F : Files) {
    WriteFileText(Dir + "/left/" + F, F);
    ASSERT_EQ(setxattr((Dir + "/left/" + F).c_str(), "user.quorvanta.work", "1", 1, 0), 0) << F;
  }
  StoreProfile(Name, "left", "right", [](tSyncProfileBase& P) { P.Subfolders = true; });
  const TAppRun Got = Run({"/INI=" + Ini, "/RUN=" + Name});
  EXPECT_EQ(Got.Exit, ecSuccess) << Got.Output;
  std::string Logs;
  for (const auto& F : std::filesystem::directory_iterator(Dir + "/logs"))
    if (F.is_regular_file()) Logs += ReadFileText(F.path().string());
  for (const char* F : Files)
    EXPECT_NE(Logs.find(std::string("Work file of the program passed over: ") + F),
              std::string::npos)
        << F << "\n"
        << Logs;
  EXPECT_NE(Logs.find("Work files of the program passed over: 3"), std::string::npos) << Logs;
  for (const char* F : Files)
    EXPECT_FALSE(std::filesystem::exists(Dir + "/right/" + F)) << F;
}

TEST_F(RunReports, ARunAnotherProcessHoldsIsSkipped) {
  const std::string Held = Unique("Reports Held");
  StoreProfile(Held, "left", "right");
  // A run that went well leaves its result stored with the profile.
  const TAppRun First = Run({"/INI=" + Ini, "/RUN=" + Held});
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output;
  ASSERT_NE(First.Output.find("[" + Held + "]: Result: 1 kopiert"), std::string::npos)
      << First.Output;
  // Another configuration with a profile of the same name, elsewhere.
  const std::string Other = Dir + "/other.ini";
  WriteFileText(Other, "[Main]\r\nLogFolder=" + Dir + "/logs2\r\nDatabasePath=" + Dir + "/db2\r\n");
  mkdir((Dir + "/right2").c_str(), 0755);
  {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Other));
    QVUseIniRead = nullptr;
    tSyncProfileBase P(UTF8Decode(Held));
    P.StoredLeftPath = P.LeftPath = UTF8Decode(Dir + "/left/");
    P.StoredRightPath = P.RightPath = UTF8Decode(Dir + "/right2/");
    P.LeftToRight = true;
    P.SaveToRegistry(true);
    DoneQVUtilsSettings();
  }
  int64_t Handle = 0;
  std::unique_ptr<TNamedMutex> Lock;
  // The lock of this configuration's profile.
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  ASSERT_TRUE(tSyncProfileRun::CreateJobMutex(UTF8Decode(Held), Handle, nullptr, &Lock));
  DoneQVUtilsSettings();
  // The profile of the same name in the other configuration is another job.
  const TAppRun Elsewhere = Run({"/INI=" + Other, "/RUN=" + Held});
  EXPECT_EQ(Elsewhere.Exit, ecSuccess) << Elsewhere.Output;
  EXPECT_EQ(ReadFileText(Dir + "/right2/a.txt"), "alpha");
  const TAppRun Got = Run({"/INI=" + Ini, "/RUN=" + Held});
  EXPECT_EQ(Got.Exit, ecRunFailed) << Got.Output;
  EXPECT_NE(Got.Output.find("[" + Held + "]: Skipped: Not running " + Held +
                            " because it is still running in another process.\n"),
            std::string::npos)
      << Got.Output;
  EXPECT_EQ(Got.Output.find("Result:"), std::string::npos) << Got.Output;
  EXPECT_EQ(Got.Output.find("Summary:"), std::string::npos) << Got.Output;
}

} // namespace
