// Whole runs and their finishing steps: the run-after commands with their
// placeholders, markers and lists, their failures in the log, the secrets
// they carry kept out of it, and the shutdown request.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../SyncProfileRunTestSupport.h"

namespace {

namespace fs = std::filesystem;

class WholeRunFinish : public TWholeRunTest {
protected:
  void SetUp() override {
    TWholeRunTest::SetUp();
    // Appends a line "<tag>" and then each argument on a line of its own.
    Script = F.Tmp.File("record.sh");
    Record = F.Tmp.File("record.txt");
    ASSERT_TRUE(WriteFileText(Script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; "
                                      "done >> '" +
                                          Record + "'\nexit ${QV_EXIT:-0}\n"));
    ASSERT_EQ(chmod(Script.c_str(), 0755), 0);
    WriteFileAt(F.Left + "/a.txt", "a", time(nullptr) - 3600);
  }
  std::unique_ptr<TWholeRun> Make(const char* What, const std::string& After) {
    auto P = MakeRun("Finish ", What);
    P->ExecuteAfter = UTF8Decode(After);
    return P;
  }
  std::vector<std::string> Recorded() const {
    std::vector<std::string> L;
    std::string T = ReadFileText(Record), Line;
    for (char C : T)
      if (C == '\n')
        L.push_back(Line), Line.clear();
      else
        Line += C;
    return L;
  }
  std::string LogText() const {
    std::string T;
    for (const std::string& N : F.LogNames())
      T += ReadFileText(F.Logs + "/" + N);
    return T;
  }
  bool RunIt(TWholeRun& P) { return P.Run(itNormal, true, false, false, false, 1); }
  std::string Script, Record;
};

// The placeholders are single arguments whatever they hold (blanks, quotes
// and semicolons in the profile name, the report), and "$LEFT" is not taken
// for the start of "$LEFTDRIVE" or of a longer word.
TEST_F(WholeRunFinish, PlaceholdersAreSingleArguments) {
  auto P = Make("args", "");
  P->Name = UTF8Decode("Finish \"quoted\"; touch x " + std::to_string(getpid()));
  P->ExecuteAfter = UTF8Decode(Script + " $profile $RESULT $MSG $LEFT $LEFTX");
  EXPECT_TRUE(RunIt(*P));
  const std::vector<std::string> Want = {UTF8Encode(P->Name), "GOOD", UTF8Encode(P->LastRunReport),
                                         F.Left, "$LEFTX"};
  EXPECT_EQ(Recorded(), Want);
  EXPECT_FALSE(fs::exists(F.Tmp.File("x")));
  EXPECT_NE(LogText().find("Executing: " + Script), std::string::npos);
}

// Markers and lists: which commands of the run-after text run after a run
// that copied something, and after one that had nothing to do.
TEST_F(WholeRunFinish, MarkersAndListsChooseTheCommands) {
  struct {
    const char* After;
    std::vector<std::string> Copied, Nothing;
  } const Cases[] = {
      {"S one :: S two", {"one", "two"}, {"one", "two"}},
      {"+S good :: -S bad", {"good"}, {"good"}},
      {"-S bad :: S always", {"always"}, {"always"}},
      {"++S did", {"did"}, {}},
      {"+S ran", {"ran"}, {"ran"}},
      {"-S bad", {}, {}},
      // The third command is the rest of the text.
      {"S one :: S two :: S three :: S four",
       {"one", "two", "three", "::", "S", "four"},
       {"one", "two", "three", "::", "S", "four"}},
  };
  for (const auto& C : Cases) {
    std::string After = C.After;
    for (size_t At = After.find('S'); At != std::string::npos; At = After.find('S', At + 1))
      if (At == 0 || After[At - 1] == ' ' || After[At - 1] == '+' || After[At - 1] == '-')
        if (At + 1 < After.size() && After[At + 1] == ' ') {
          After.replace(At, 1, Script);
          At += Script.size() - 1;
        }
    fs::remove_all(F.Right);
    fs::create_directories(F.Right);
    fs::remove(Record);
    {
      auto P = Make("copied", After);
      EXPECT_TRUE(RunIt(*P));
    }
    auto Expected = [&](std::vector<std::string> V) {
      for (std::string& A : V)
        if (A == "S") A = Script;
      return V;
    };
    EXPECT_EQ(Recorded(), Expected(C.Copied)) << C.After;
    fs::remove(Record);
    {
      auto P = Make("nothing", After);
      EXPECT_TRUE(RunIt(*P));
      EXPECT_EQ(UTF8Encode(P->LastRunReport), "Es gab nichts zu tun.");
    }
    EXPECT_EQ(Recorded(), Expected(C.Nothing)) << C.After;
  }
}

// A run-after command that fails is in the log with its exit code, and one
// that cannot start with its reason; the run keeps its result.
TEST_F(WholeRunFinish, AFailedCommandIsReported) {
  auto P = Make("fails", "/bin/sh -c \"exit 3\" :: " + F.Tmp.File("missing-program"));
  EXPECT_TRUE(RunIt(*P));
  const std::string L = LogText();
  EXPECT_NE(L.find("Exit Code=3"), std::string::npos) << L;
  EXPECT_NE(L.find("Fehler beim Ausführen von " + F.Tmp.File("missing-program")), std::string::npos)
      << L;
  ASSERT_TRUE(P->ActionsLog);
  EXPECT_EQ(P->ActionsLog->GetCount(), 2);
}

// Passwords of the profile and secret switches in the command are not
// written into the log; the command still gets them.
TEST_F(WholeRunFinish, SecretsOfTheCommandStayOutOfTheLog) {
  auto P = Make("secret", "");
  P->ExternalToolPassword = u"Tool-Secret-91";
  P->ExecuteAfter = UTF8Decode(Script + " Tool-Secret-91 /password=Switch-Secret-77");
  EXPECT_TRUE(RunIt(*P));
  const std::vector<std::string> Want = {"Tool-Secret-91", "/password=Switch-Secret-77"};
  EXPECT_EQ(Recorded(), Want);
  const std::string L = LogText();
  EXPECT_NE(L.find("Executing: "), std::string::npos) << L;
  EXPECT_EQ(L.find("Tool-Secret-91"), std::string::npos) << L;
  EXPECT_EQ(L.find("Switch-Secret-77"), std::string::npos) << L;
}

// After a run with an error only the commands for errors run, and
// "$RESULT" is "BAD" (as uid 65534, who may not read one of the files).
TEST_F(WholeRunFinish, AfterAnErrorTheErrorCommandsRun) {
  if (geteuid() == 0) {
    for (const auto& E : fs::recursive_directory_iterator(F.Tmp.path())) {
      ASSERT_EQ(lchown(E.path().c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(lchown(F.Tmp.path().c_str(), 65534, 65534), 0);
  }
  const std::string Failure = RunAsNobody([&]() -> std::string {
    if (!WriteFileText(F.Left + "/secret.txt", "no") || chmod((F.Left + "/secret.txt").c_str(), 0))
      return "cannot set up the files";
    auto P = Make("error", "+" + Script + " good $RESULT :: -" + Script + " bad $RESULT");
    if (RunIt(*P) && !ResultTextMeansFailure(P->LastRunReport))
      return "the run had no error: " + UTF8Encode(P->LastRunReport);
    return std::string();
  });
  EXPECT_EQ(Failure, "");
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"bad", "BAD"}));
}

// A shutdown is asked for only as the profile says for this kind of run.
TEST_F(WholeRunFinish, AShutdownIsRequestedOnlyAsTheProfileSays) {
  struct {
    bool Unattended, Attended, ViaScheduler, Requested;
  } const Cases[] = {{true, false, false, true},
                     {false, true, false, false},
                     {false, false, true, false},
                     {false, false, false, false}};
  std::vector<std::string> Asked;
  tSyncProfileRun::ShutdownRequestHook = [&](const UnicodeString& N) {
    Asked.push_back(UTF8Encode(N));
  };
  for (const auto& C : Cases) {
    Asked.clear();
    auto P = Make("shutdown", "");
    P->ShutDownWhenRunUnattended = C.Unattended;
    P->ShutDownWhenRunAttended = C.Attended;
    P->ShutDownWhenRunViaScheduler = C.ViaScheduler;
    EXPECT_TRUE(RunIt(*P));
    EXPECT_EQ(P->ShutdownRequested, C.Requested);
    EXPECT_EQ(Asked, C.Requested ? std::vector<std::string>{UTF8Encode(P->Name)}
                                 : std::vector<std::string>{});
  }
  tSyncProfileRun::ShutdownRequestHook = nullptr;
}

} // namespace
