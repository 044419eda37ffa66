// Stopping the program while it runs: SIGTERM, SIGINT and "q" + Enter on
// standard input abort the runs within seconds; each run still ends its
// log with the summary and closes its database, and the program exits with
// the code of a run that did not finish.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "AppTestSupport.h"
#include "StartedApp.h"
#include "ExitCodes.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "SyncProfileBaseClass.h"
#include "TestLabels.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Files of a tree: relative name -> content. Each is read in one go at its
// listed size and then to its end, so that thousands of small files cost
// no block buffer each.
std::map<std::string, std::string> TreeFiles(const std::string& Root) {
  std::map<std::string, std::string> R;
  if (!fs::exists(Root)) return R;
  for (const auto& E : fs::recursive_directory_iterator(Root)) {
    if (!E.is_regular_file()) continue;
    std::ifstream F(E.path(), std::ios::binary);
    std::string S(size_t(E.file_size()), '\0');
    F.read(S.data(), std::streamsize(S.size()));
    S.resize(size_t(F.gcount()));
    // A file grown since it was listed: the rest too.
    for (char B[4096]; F.read(B, sizeof B) || F.gcount() > 0;)
      S.append(B, size_t(F.gcount()));
    R[fs::relative(E.path(), Root).string()] = std::move(S);
  }
  return R;
}

enum class TStop { Term, Int, QuitLine, QuitKeyOnTerminal };

class StopSignalsProgram : public ::testing::Test {
protected:
  void SetUp() override {
    mkdir(Home.c_str(), 0700);
    WriteFileText(Ini, "[Main]\r\nLogFolder=" + Dir + "/logs\r\nDatabasePath=" + Dir + "/db\r\n");
  }
  // A profile of its own name (the profile mutex is machine-wide) over
  // left and right. MBPerSec: a limit that keeps a fast machine from ending
  // the run before the stop arrives.
  std::string StoreProfile(const std::string& What, bool TwoWay,
                           const std::string& Before = std::string(), double MBPerSec = 0) {
    const std::string Name = "Stop" + What + std::to_string(getpid());
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    tSyncProfileBase P(UTF8Decode(Name));
    P.StoredLeftPath = P.LeftPath = UTF8Decode(Left + "/");
    P.StoredRightPath = P.RightPath = UTF8Decode(Right + "/");
    P.LeftToRight = true;
    P.RightToLeft = TwoWay;
    P.UseReferenceList = TwoWay;
    P.ExactMirrorDeletes = !TwoWay;
    P.Subfolders = true;
    P.ObeySpeedLimit = MBPerSec > 0;
    P.SpeedLimit = MBPerSec;
    P.ExecuteBefore = UTF8Decode(Before);
    P.SaveToRegistry(true);
    DoneQVUtilsSettings();
    return Name;
  }
  // Files in folders, each of its own content.
  void MakeTree(const std::string& Root, int Files, const std::string& Tag) {
    for (int i = 0; i < Files; ++i) {
      const std::string Sub = Root + "/d" + std::to_string(i / 100);
      fs::create_directories(Sub);
      WriteFileText(Sub + "/f" + std::to_string(i) + ".txt",
                    Tag + std::to_string(i) + std::string(size_t(200 + i % 500), 'x'));
    }
  }
  std::vector<std::string> Args(const std::string& Profile) {
    return {"/INI=" + Ini, "/RUN=" + Profile};
  }
  std::vector<fs::path> Logs() {
    std::vector<fs::path> R;
    if (fs::exists(Dir + "/logs"))
      for (const auto& E : fs::directory_iterator(Dir + "/logs"))
        R.push_back(E.path());
    std::sort(R.begin(), R.end());
    return R;
  }
  // Runs Profile to its end; its exit code.
  int RunThrough(const std::string& Profile) {
    const TAppRun R = RunApp(Args(Profile), Home, Dir, std::string(), 120);
    EXPECT_NE(R.Output.find("Summary: "), std::string::npos) << R.Output;
    return R.Exit;
  }

  // Starts Profile, stops it the way Stop says once Started() holds, and
  // checks how the program ended. The seconds from the stop to the end.
  double StopMidRun(const std::string& Profile, TStop Stop, const std::function<bool()>& Started,
                    const std::string& What) {
    TStartedApp App(Args(Profile), Home, Dir, Stop == TStop::QuitKeyOnTerminal);
    EXPECT_TRUE(App.ReadUntilText("*** Running " + Profile, std::chrono::seconds(30)))
        << What << "\n"
        << App.Output;
    EXPECT_TRUE(App.ReadUntil(Started, std::chrono::seconds(60))) << What << "\n" << App.Output;
    EXPECT_EQ(App.Output.find("Summary: "), std::string::npos)
        << What << ": the run ended before it was stopped\n"
        << App.Output;
    const auto At = Clock::now();
    if (Stop == TStop::QuitLine || Stop == TStop::QuitKeyOnTerminal)
      App.Type("q\n");
    else
      kill(App.Pid, Stop == TStop::Term ? SIGTERM : SIGINT);
    const int Exit = App.Wait(std::chrono::seconds(60));
    const double Secs = std::chrono::duration<double>(Clock::now() - At).count();
    EXPECT_EQ(Exit, ecRunCancelled) << What << "\n" << App.Output;
    EXPECT_TRUE(RegexSearch(App.Output, "\\[" + Profile + "\\]: Summary: ")) << What << "\n"
                                                                             << App.Output;
    EXPECT_NE(App.Output.find("*** Finished: " + Profile), std::string::npos) << What;
    return Secs;
  }
  // The one log of the stopped run: its final name tells of the abort (with
  // what was copied, and of how many once the run knew the total) and its
  // text ends with the summary.
  std::string StoppedLog(const std::string& Profile, const std::string& What) {
    const std::vector<fs::path> L = Logs();
    EXPECT_EQ(L.size(), 1u) << What;
    if (L.empty()) return std::string();
    const std::string Name = L.back().filename().string();
    EXPECT_TRUE(RegexSearch(Name, "^" + Profile +
                                      " - [0-9-]+ [0-9.]+ - Operation abgebrochen(\\. .*)?\\.log$"))
        << What << ": " << Name;
    const std::string Log = ReadFileText(L.back());
    const size_t Sum = Log.find("ZUSAMMENFASSUNG\n");
    EXPECT_NE(Sum, std::string::npos) << What << "\n" << Log;
    EXPECT_NE(Log.find("Operation abgebrochen"), std::string::npos) << What << "\n" << Log;
    return Log;
  }
  // Every file on the right is whole: its content is the left one's.
  void NoHalfWrittenFiles(const std::string& What) {
    const auto L = TreeFiles(Left), R = TreeFiles(Right);
    for (const auto& [Name, Content] : R) {
      const auto It = L.find(Name);
      ASSERT_NE(It, L.end()) << What << ": " << Name << " is no file of the left";
      ASSERT_EQ(Content, It->second) << What << ": " << Name;
    }
  }

  TempDir Tmp{"qvstop"};
  const std::string Dir = Tmp.path();
  const std::string Home = Dir + "/home";
  const std::string Ini = Dir + "/q.ini";
  const std::string Left = Dir + "/left";
  const std::string Right = Dir + "/right";
};

constexpr int TreeSize = 2000;
// Each stop of the two-way run has a tree of its own to copy.
constexpr int TwoWayTreeSize = 1200;
// From the stop to the program's end, on a busy machine.
constexpr double StopWithinSecs = 10;

QV_DATABASE_SUITE(StopSignalsProgram);

TEST_F(StopSignalsProgram, AMirrorStopsWithItsSummaryAndLeavesNoHalfFiles) {
  const struct {
    const char* What;
    TStop Stop;
    bool WhileCopying; // else at once, while both sides are read
  } cases[] = {
      {"SIGTERM while copying", TStop::Term, true},
      {"SIGINT while copying", TStop::Int, true},
      {"SIGTERM at the start", TStop::Term, false},
      {"q + Enter on a pipe while copying", TStop::QuitLine, true},
      {"q + Enter on a terminal while copying", TStop::QuitKeyOnTerminal, true},
  };
  MakeTree(Left, TreeSize, "L");
  for (const auto& c : cases) {
    fs::remove_all(Right);
    fs::create_directories(Right);
    fs::remove_all(Dir + "/logs");
    const std::string Profile = StoreProfile("Mirror", false);
    auto Started = [&] {
      return !c.WhileCopying || (fs::exists(Right + "/d0") && !fs::is_empty(Right + "/d0"));
    };
    const double Secs = StopMidRun(Profile, c.Stop, Started, c.What);
    EXPECT_LT(Secs, StopWithinSecs) << c.What;
    StoppedLog(Profile, c.What);
    NoHalfWrittenFiles(c.What);
    EXPECT_LT(TreeFiles(Right).size(), size_t(TreeSize)) << c.What << ": the run was not stopped";
  }
}

TEST_F(StopSignalsProgram, ATwoWayRunStopsAndClosesItsDatabase) {
  const std::string Profile = StoreProfile("TwoWay", true);
  MakeTree(Left, 20, "L");
  fs::create_directories(Right);
  ASSERT_EQ(RunThrough(Profile), ecSuccess);
  const struct {
    const char* What;
    TStop Stop;
  } cases[] = {{"SIGTERM", TStop::Term}, {"SIGINT", TStop::Int}};
  int Round = 0;
  for (const auto& c : cases) {
    // New files on the left: the run has much to copy.
    const std::string Sub = "/round" + std::to_string(++Round);
    MakeTree(Left + Sub, TwoWayTreeSize, "R");
    fs::remove_all(Dir + "/logs");
    auto Started = [&] { return fs::exists(Right + Sub + "/d3"); };
    StoreProfile("TwoWay", true, std::string(), 0.2);
    const double Secs = StopMidRun(Profile, c.Stop, Started, c.What);
    StoreProfile("TwoWay", true);
    EXPECT_LT(Secs, StopWithinSecs) << c.What;
    const std::string Log = StoppedLog(Profile, c.What);
    EXPECT_EQ(Log.find("Could not store"), std::string::npos) << c.What << "\n" << Log;
    EXPECT_NE(Log.find("Referenzdatenbank gespeichert als "), std::string::npos) << c.What << "\n"
                                                                                 << Log;
    NoHalfWrittenFiles(c.What);
    // The database was closed: the next run opens it and finishes the job.
    fs::remove_all(Dir + "/logs");
    EXPECT_EQ(RunThrough(Profile), ecSuccess) << c.What;
    EXPECT_EQ(TreeFiles(Left), TreeFiles(Right)) << c.What;
    const std::vector<fs::path> L = Logs();
    ASSERT_EQ(L.size(), 1u);
    const std::string Next = ReadFileText(L[0]);
    EXPECT_NE(Next.find("Verwendung der Referenzdatenbank "), std::string::npos) << Next;
  }
}

// The program blocks the stop signals in all its threads; a command a run
// starts has none blocked, so it too stops when asked to.
TEST_F(StopSignalsProgram, ACommandARunStartsCanBeStopped) {
  const std::string Masks = Dir + "/status.txt";
  const std::string Profile = StoreProfile("Command", false, "cp /proc/self/status " + Masks);
  fs::create_directories(Left);
  fs::create_directories(Right);
  ASSERT_EQ(RunThrough(Profile), ecSuccess);
  const std::string Text = ReadFileText(Masks);
  std::vector<std::string> G;
  ASSERT_TRUE(RegexSearch(Text, "SigBlk:\t([0-9a-f]+)", &G)) << Text;
  const unsigned long long Stop = (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1));
  EXPECT_EQ(std::stoull(G[1], nullptr, 16) & Stop, 0u) << Text;
}

} // namespace
