// Whole runs that list many server folders: the scanning threads list
// folders at once, each on a connection of its own, and what they list is
// exactly what the server holds.
#include <filesystem>
#include <regex>
#include <set>

#include "FtpRunSupport.h"
#include "TestLabels.h"

namespace {

using namespace ftp_runs;

using FtpListingRuns = FtpRunTest;

// The connections (server processes) that sent a listing command, by
// vsftpd's protocol log.
std::set<std::string> ListingConnections(const std::string& Log) {
  std::set<std::string> R;
  const std::regex Line(R"(\[pid (\d+)\].*FTP command: Client "[^"]*", "(LIST|MLSD|NLST))");
  for (auto It = std::sregex_iterator(Log.begin(), Log.end(), Line); It != std::sregex_iterator();
       ++It)
    R.insert((*It)[1].str());
  return R;
}

// A server that lists one folder at a time: the run's scanning threads
// (three for Internet sides by default) list its folders on connections of
// their own, and the mirror is exact.
QV_DATABASE_SUITE(FtpListingRuns);

TEST_F(FtpListingRuns, ServerFoldersAreListedOnSeveralConnectionsAtOnce) {
  StartServer(TFtpServerKind::Vsftpd, TFtpServerTls::None);
  const time_t T = time(nullptr) - 86400;
  for (int D = 0; D < 24; ++D)
    for (int F = 0; F < 8; ++F) {
      const std::string Folder = Remote + "/d" + std::to_string(D);
      Put(Folder + "/f" + std::to_string(F), std::string(size_t(D + F), 'x'), T - 60 * F);
      if (D % 4 == 0) Put(Folder + "/in/g" + std::to_string(F), "in " + std::to_string(F), T);
    }
  std::filesystem::create_directories(Remote + "/empty");
  OwnAll(Remote);
  const std::string Name = Unique("ftp folders");
  const TAppRun Made = Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()), FtpSettings("Left"),
                                  "/RIGHT=" + Dir + "/local/"});
  ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
  const auto Served = FilesBelow(Remote);
  const TAppRun Down = RunProfile(Name);
  EXPECT_EQ(Down.Exit, ecSuccess) << Down.Output << LogsText();
  EXPECT_EQ(Differences(Served, FilesBelow(Dir + "/local")), "") << Down.Output << LogsText();
  // A run with nothing to do lists and copies nothing: its listings are
  // the scan's.
  const std::string LogFile = Dir + "/server/vsftpd.log";
  const size_t Before = ReadFileText(LogFile).size();
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
  const std::string Log = ReadFileText(LogFile).substr(Before);
  EXPECT_GT(ListingConnections(Log).size(), 1u) << Log;
  EXPECT_EQ(Differences(Served, FilesBelow(Remote)), "") << "the source changed";
}

// A server that takes only two connections from a client at once: the
// scanning threads it refuses leave their folders to the others, and the
// run still sees every file (a mirror of an identical tree has nothing to
// do and deletes nothing).
TEST_F(FtpListingRuns, RefusedExtraConnectionsLeaveNoFolderUnlisted) {
  StartServer(TFtpServerKind::Vsftpd, TFtpServerTls::None);
  Server->Stop();
  Server->LimitConnectionsPerClient(2);
  Server->UsePort(Server->Port());
  std::string Error;
  ASSERT_TRUE(Server->Start(Error)) << Error;
  const time_t T = (time(nullptr) - 86400) / 60 * 60;
  for (int D = 0; D < 30; ++D)
    for (int F = 0; F < 4; ++F) {
      const std::string Rel = "/d" + std::to_string(D) + "/f" + std::to_string(F);
      Put(Remote + Rel, Rel, T - 60 * F);
      Put(Dir + "/local" + Rel, Rel, T - 60 * F);
    }
  OwnAll(Remote);
  const std::string Name = Unique("ftp few connections");
  const TAppRun Made = Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url()), FtpSettings("Left"),
                                  "/RIGHT=" + Dir + "/local/"});
  ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
  const auto Served = FilesBelow(Remote);
  const TAppRun Run = RunProfile(Name);
  EXPECT_NOTHING_TO_DO(Run);
  EXPECT_EQ(Differences(Served, FilesBelow(Dir + "/local")), "") << Run.Output << LogsText();
  // The refusal happened, and the log says so.
  EXPECT_NE(LogsText().find("Error making additional connection"), std::string::npos) << LogsText();
}

} // namespace
