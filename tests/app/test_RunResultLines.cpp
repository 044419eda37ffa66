// Whole runs through "/RUN=" on real folders: the result line the run's log
// ends with, and the summary and result lines on the console, against
// figures worked out by hand. A retried start adds the counts of its tries.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "FaultInjection.h"
#include "TestLabels.h"

namespace {

class RunResultLines : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    if (Sanitized) GTEST_SKIP() << "a preloaded library cannot come before the sanitizer run-time";
    ProgramOnFoldersTest::SetUp();
    for (const char* D : {"logs", "db"})
      mkdir((Dir + "/" + D).c_str(), 0755);
  }
  // The folders of case C, left and right, each with its files.
  void MakeCase(const std::string& C, const std::vector<std::pair<std::string, size_t>>& Left,
                const std::vector<std::pair<std::string, size_t>>& Right) {
    for (const std::string& D : {C, C + "/left", C + "/right"})
      mkdir((Dir + "/" + D).c_str(), 0755);
    for (const auto& [Name, Size] : Left)
      ASSERT_TRUE(WriteFileText(Dir + "/" + C + "/left/" + Name, std::string(Size, 'l')));
    for (const auto& [Name, Size] : Right)
      ASSERT_TRUE(WriteFileText(Dir + "/" + C + "/right/" + Name, std::string(Size, 'r')));
  }
  // The lines of Text that begin with Start, each without Start.
  static std::vector<std::string> LinesAfter(const std::string& Text, const std::string& Start) {
    std::vector<std::string> R;
    for (size_t P = Text.find(Start); P != std::string::npos; P = Text.find(Start, P + 1)) {
      if (P > 0 && Text[P - 1] != '\n' && Text[P - 1] != ' ') continue;
      const size_t From = P + Start.size();
      R.push_back(Text.substr(From, Text.find('\n', From) - From));
    }
    return R;
  }
};

QV_DATABASE_SUITE(RunResultLines);

TEST_F(RunResultLines, EachRunReportsWhatItDid) {
  struct TCase {
    const char* What;
    std::vector<std::pair<std::string, size_t>> Left, Right;
    void (*Set)(tSyncProfileBase&);
    // The file of the left side whose reads fail, and how often (0: always).
    const char* Unreadable;
    int FailingReads;
    int Exit;
    // The result line of each try in the log, in order.
    std::vector<std::string> LogLines;
    std::string Summary, Result;
  };
  const TCase Cases[] = {
      // 1572864 + 5 bytes: 1.5 MB.
      {"one way",
       {{"a.txt", 5}, {"big.bin", 1572864}},
       {},
       [](tSyncProfileBase&) {},
       nullptr,
       0,
       ecSuccess,
       {"2 kopiert (1.5MB)"},
       "2 files copied, 0 deleted, 1.5 MB copied, 0 errors",
       "2 kopiert (1.5MB)"},
      // 2048 to the right and 1024 to the left: 3.0 kB.
      {"both ways",
       {{"l.bin", 2048}},
       {{"r.bin", 1024}},
       [](tSyncProfileBase& P) { P.RightToLeft = true; },
       nullptr,
       0,
       ecSuccess,
       {"2 kopiert (3.0kB)"},
       "2 files copied, 0 deleted, 3.0 kB copied, 0 errors",
       "2 kopiert (3.0kB)"},
      // The mirror removes the right's own two files; 5 bytes: 0.0 kB.
      {"deletions",
       {{"a.txt", 5}},
       {{"x.bin", 4096}, {"y.bin", 4096}},
       [](tSyncProfileBase& P) {
         P.ExactMirrorDeletes = true;
         P.UA_DeleteFiles = true;
         P.UnattendedDeleteMaxPercent = 100;
       },
       nullptr,
       0,
       ecSuccess,
       {"1 kopiert (0.0kB), 2 gelöscht"},
       "1 files copied, 2 deleted, 0.0 kB copied, 0 errors",
       "1 kopiert (0.0kB), 2 gelöscht"},
      // One of two cannot be read: 1024 bytes copied.
      {"an error",
       {{"a.bin", 1024}, {"bad.bin", 2048}},
       {},
       [](tSyncProfileBase&) {},
       "bad.bin",
       0,
       ecRunFailed,
       {"UNVOLLSTÄNDIG: 1 kopiert (1.0kB) von 2, Fehler bei 1 Dateien"},
       "1 files copied, 0 deleted, 1.0 kB copied, 1 errors",
       "UNVOLLSTÄNDIG: 1 kopiert (1.0kB) von 2, Fehler bei 1 Dateien"},
      // The first try copies 1024 + 5 bytes and fails on bad.bin, the
      // retry copies its 2048: 3 of 3 files, 3077 bytes, no error left.
      {"a retry",
       {{"a.txt", 5}, {"c.bin", 1024}, {"bad.bin", 2048}},
       {},
       [](tSyncProfileBase& P) {
         P.RetryProfile = true;
         P.MaximumReruns = 2;
         P.RetryAfterSeconds = 10;
       },
       "bad.bin",
       1,
       ecSuccess,
       {"UNVOLLSTÄNDIG: 2 kopiert (1.0kB) von 3, Fehler bei 1 Dateien", "1 kopiert (2.0kB)"},
       "3 files copied, 0 deleted, 3.0 kB copied, 0 errors",
       "3 kopiert (3.0kB)"},
  };
  int N = 0;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    const std::string Folder = "case" + std::to_string(N++);
    MakeCase(Folder, C.Left, C.Right);
    const std::string Name = Unique(std::string("Result Lines ") + C.What);
    StoreProfile(Name, Folder + "/left", Folder + "/right", C.Set);
    std::vector<std::pair<std::string, std::string>> Vars;
    if (C.Unreadable) {
      Vars.emplace_back("QV_FAULT_READ_PATH", Dir + "/" + Folder + "/left/" + C.Unreadable);
      if (C.FailingReads > 0)
        Vars.emplace_back("QV_FAULT_READ_TIMES", std::to_string(C.FailingReads));
    }
    TAppRun Got;
    {
      const FaultEnvironment Env(Vars);
      Got = Run({"/INI=" + Ini, "/RUN=" + Name});
    }
    EXPECT_EQ(Got.Exit, C.Exit) << Got.Output;
    // A retry may write a log of its own: the logs in the order written.
    std::vector<std::filesystem::directory_entry> Files;
    for (const auto& E : std::filesystem::directory_iterator(Dir + "/logs"))
      if (E.path().filename().string().find(Name) != std::string::npos) Files.push_back(E);
    std::sort(Files.begin(), Files.end(), [](const auto& A, const auto& B) {
      return A.last_write_time() < B.last_write_time();
    });
    std::string Logs;
    for (const auto& E : Files)
      Logs += ReadFileText(E.path().string());
    EXPECT_EQ(LinesAfter(Logs, "Zusammenfassung: "), C.LogLines) << Logs;
    const std::vector<std::string> Summary = LinesAfter(Got.Output, "[" + Name + "]: Summary: ");
    ASSERT_EQ(Summary.size(), 1u) << Got.Output;
    // The run's duration ends the line.
    EXPECT_EQ(Summary[0].substr(0, Summary[0].rfind(", ")), C.Summary) << Got.Output;
    EXPECT_EQ(LinesAfter(Got.Output, "[" + Name + "]: Result: "),
              std::vector<std::string>{C.Result})
        << Got.Output;
  }
  // Run again, the first case finds nothing to do.
  const std::string Again = Unique("Result Lines one way");
  const TAppRun Got = Run({"/INI=" + Ini, "/RUN=" + Again});
  EXPECT_EQ(Got.Exit, ecSuccess) << Got.Output;
  const std::vector<std::string> Summary = LinesAfter(Got.Output, "[" + Again + "]: Summary: ");
  ASSERT_EQ(Summary.size(), 1u) << Got.Output;
  EXPECT_EQ(Summary[0].substr(0, Summary[0].rfind(", ")),
            "0 files copied, 0 deleted, 0.0 kB copied, 0 errors");
  EXPECT_EQ(LinesAfter(Got.Output, "[" + Again + "]: Result: "),
            std::vector<std::string>{"Es gab nichts zu tun."})
      << Got.Output;
}

} // namespace
