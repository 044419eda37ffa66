// Whole runs over names that hold a backslash ("back\slash", a folder
// "fold\er", "sub/x\y.txt") beside a folder "back" with a file "slash" and
// an ordinary file, on each kind of side: the entries' sub-paths take "\"
// as their delimiter, so such a name cannot be carried. Each one is named
// as not synchronised, the run fails, the other files arrive unmerged, and
// the run deletes nothing: neither the other side's copy of such a name
// nor a file only the target has. A second run says the same again.
#include <filesystem>

#include "FtpRunSupport.h"
#include "TestLabels.h"

namespace {

using namespace ftp_runs;

// Names no side here can carry, and their folders.
const std::vector<std::pair<std::string, std::string>> BackslashNames{
    {"", "back\\slash"}, {"", "fold\\er"}, {"/sub", "x\\y.txt"}};
// The files every run carries.
const std::map<std::string, std::string> CarriedFiles{
    {"plain.txt", "plain"}, {"back/slash", "a folder back, a file slash"}};
// The files no run carries.
const std::map<std::string, std::string> BackslashFiles{
    {"back\\slash", "one name with a backslash"},
    {"fold\\er/in.txt", "in the folder fold\\er"},
    {"sub/x\\y.txt", "deeper"}};

class BackslashNameRuns : public ServedSideParamTest {
protected:
  void PutFiles(const std::string& At, const std::map<std::string, std::string>& Files, time_t T) {
    for (const auto& [File, Text] : Files)
      Put(At + "/" + File, Text, T);
  }
  static std::map<std::string, std::string> Contents(const std::string& At) {
    std::map<std::string, std::string> M;
    for (const auto& [File, What] : ContentsBelow(At))
      M[File] = What.substr(What.find(' ') + 1);
    return M;
  }
  static std::map<std::string, std::string> Joined(std::map<std::string, std::string> A,
                                                   const std::map<std::string, std::string>& B) {
    A.insert(B.begin(), B.end());
    return A;
  }
  std::string Make(const std::string& What, std::vector<std::string> S, const char* Served) {
    const std::string Name = Unique("backslash " + What);
    if (!SideSettings(Served).empty()) S.push_back(SideSettings(Served));
    const TAppRun Made = Add(Name, S);
    EXPECT_EQ(Made.Exit, ecSuccess) << Made.Output;
    return Name;
  }
  // Runs Name twice: each run fails and its console and log name every
  // backslash name of the side whose folder is Source as it was listed
  // there.
  void ExpectNamedAndFailedTwice(const std::string& Name, const std::string& Source) {
    for (int Pass = 0; Pass < 2; ++Pass) {
      SCOPED_TRACE(Pass);
      const TAppRun R = RunSide(Name);
      const std::string Log = LogsText();
      EXPECT_EQ(R.Exit, ecRunFailed) << R.Output << Log;
      for (const auto& [Folder, File] : BackslashNames) {
        const std::string Says =
            Source + Folder + ": " + File + ": a name with a backslash cannot be synchronised";
        EXPECT_NE(Log.find(Says), std::string::npos) << Says << "\n" << Log;
        EXPECT_NE(R.Output.find("Error: " + Says), std::string::npos) << Says << "\n" << R.Output;
      }
    }
  }
  // How the run names the served side's folder.
  std::string ServedAsNamed() const {
    std::string U = SideUrl();
    U.pop_back();
    const size_t At = U.rfind('@');
    const size_t Scheme = U.find("://");
    if (At != std::string::npos) U.erase(Scheme + 3, At + 1 - Scheme - 3);
    return U;
  }
};

QV_DATABASE_SUITE(BackslashNameRuns);

TEST_P(BackslashNameRuns, AMirrorDownNamesThemAndDeletesNothing) {
  const time_t T = (time(nullptr) - 86400 * 3) / 60 * 60;
  PutFiles(Remote, Joined(CarriedFiles, BackslashFiles), T);
  OwnTree(Remote);
  // Only here: a mirror that took the listing as whole would delete them.
  const std::map<std::string, std::string> Here{{"stale.txt", "stale"},
                                                {"back\\slash", "this side's own copy"}};
  PutFiles(Dir + "/local", Here, T);
  const std::string Name =
      Make("down", {"/MODE=EXACTMIRROR", "/LEFT=" + Side(SideUrl()), "/RIGHT=" + Dir + "/local/"},
           "Left");
  ExpectNamedAndFailedTwice(Name, ServedAsNamed());
  EXPECT_EQ(Differences(Joined(Here, CarriedFiles), Contents(Dir + "/local")), "") << LogsText();
  EXPECT_EQ(Differences(Joined(CarriedFiles, BackslashFiles), Contents(Remote)), "");
}

TEST_P(BackslashNameRuns, AMirrorUpNamesThemAndDeletesNothing) {
  const time_t T = (time(nullptr) - 86400 * 3) / 60 * 60;
  PutFiles(Dir + "/local", Joined(CarriedFiles, BackslashFiles), T);
  const std::map<std::string, std::string> There{{"stale.txt", "stale"},
                                                 {"back\\slash", "the side's own copy"}};
  PutFiles(Remote, There, T);
  OwnTree(Remote);
  const std::string Name =
      Make("up", {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(SideUrl())},
           "Right");
  ExpectNamedAndFailedTwice(Name, Dir + "/local");
  EXPECT_EQ(Differences(Joined(There, CarriedFiles), Contents(Remote)), "") << LogsText();
  EXPECT_EQ(Differences(Joined(CarriedFiles, BackslashFiles), Contents(Dir + "/local")), "");
}

TEST_P(BackslashNameRuns, BothWaysNameThemAndDeleteNothing) {
  const time_t T = (time(nullptr) - 86400 * 3) / 60 * 60;
  // Each side has its ordinary file and its own backslash names.
  PutFiles(Dir + "/local", {{"plain.txt", "plain"}}, T);
  PutFiles(Dir + "/local", BackslashFiles, T);
  PutFiles(Remote, {{"back/slash", "a folder back, a file slash"}}, T - 600);
  PutFiles(Remote, BackslashFiles, T - 600);
  OwnTree(Remote);
  const std::string Name = Make(
      "both",
      {"/MODE=RAVELMARK", "L2R", "R2L", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(SideUrl())},
      "Right");
  ExpectNamedAndFailedTwice(Name, Dir + "/local");
  const std::string Log = LogsText();
  for (const auto& [Folder, File] : BackslashNames) {
    const std::string Says =
        ServedAsNamed() + Folder + ": " + File + ": a name with a backslash cannot be synchronised";
    EXPECT_NE(Log.find(Says), std::string::npos) << Says << "\n" << Log;
  }
  const auto Want = Joined(CarriedFiles, BackslashFiles);
  EXPECT_EQ(Differences(Want, Contents(Dir + "/local")), "") << Log;
  EXPECT_EQ(Differences(Want, Contents(Remote)), "") << Log;
}

INSTANTIATE_TEST_SUITE_P(Sides, BackslashNameRuns, ::testing::Values("FTP", "SFTP", "ext", "local"),
                         [](const auto& I) { return I.param; });

} // namespace
