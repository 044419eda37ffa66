// The server's user stores a file of its own under the name a run is
// copying over: the run keeps that file as it is, removes its own copy and
// fails the file by its name, on every kind of side a copy goes to through
// a work name. The other file may differ from the listed one in its size
// alone or in its time alone.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "FtpRunSupport.h"
#include "StartedApp.h"
#include "TestLabels.h"

namespace {

using namespace ftp_runs;

struct TTheirs {
  const char* Kind;
  // Their file has the listed one's size and another time, or the listed
  // one's time and another size.
  bool SameSize;
};

[[maybe_unused]] void PrintTo(const TTheirs& T, std::ostream* Os) {
  *Os << T.Kind << (T.SameSize ? ", same size" : ", other size");
}

class TakenServerFileRuns : public ServedSideRunTest,
                            public ::testing::WithParamInterface<TTheirs> {
protected:
  void SetUp() override {
    Kind = GetParam().Kind;
    ServedSideRunTest::SetUp();
  }
  // Makes Name, a slow two-way profile between Mine and the side, and runs
  // it once.
  void AddAndRunOnce(const std::string& Name, const std::string& Mine) {
    std::vector<std::string> S{
        "/MODE=RAVELMARK",    "/LEFT=" + Mine + "/", "/RIGHT=" + Side(SideUrl()), "L2R", "R2L",
        "ObeySpeedLimit=Yes", "SpeedLimit=2"};
    if (!SideSettings("Right").empty()) S.push_back(SideSettings("Right"));
    ASSERT_EQ(Add(Name, S).Exit, ecSuccess);
    const TAppRun First = RunSide(Name);
    ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  }
  // Runs the profile Name until a file other than Before has a MiB on the
  // server (or, for a local side whose copy has no name until it is whole,
  // the run wrote 3 MiB), then stores the test's file theirs.bin there as
  // big.bin, as the server's user would, with time TheirTime. Gives the
  // run's exit code; Output gets what it printed.
  int StoreTheirsDuringTheCopy(const std::string& Name, const std::string& Before, time_t TheirTime,
                               std::string& Output) {
    TStartedApp App(RunArgs(Name), Home, Dir);
    bool Copying = false;
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Copying && std::chrono::steady_clock::now() < End) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      for (const auto& [F, Size] : SizesIn(Remote))
        if (F != Before && Size >= MiB) Copying = true;
      if (Kind == "local" && Before != "big.bin" && WrittenBy(App.Pid) >= 3 * MiB) Copying = true;
    }
    EXPECT_TRUE(Copying) << Listed(SizesIn(Remote));
    std::filesystem::copy_file(Dir + "/theirs.bin", Remote + "/their.new");
    struct timespec Times[2] = {{TheirTime, 0}, {TheirTime, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, (Remote + "/their.new").c_str(), Times, 0), 0);
    OwnPath(Remote + "/their.new");
    std::filesystem::rename(Remote + "/their.new", Remote + "/big.bin");
    const int Exit = App.Wait(std::chrono::seconds(60));
    Output = App.Output;
    return Exit;
  }
};

QV_DATABASE_SUITE(TakenServerFileRuns);

TEST_P(TakenServerFileRuns, AFileTheServersUserStoresDuringTheCopyOverTheListedOneIsKept) {
  const time_t T = time(nullptr) - 86400;
  const std::string Mine = Dir + "/local";
  PutLarge(Mine + "/big.bin", 4 * MiB, 1, T);
  PutLarge(Remote + "/big.bin", 4 * MiB, 1, T);
  OwnTree(Remote);
  const std::string Name = Unique("taken server file");
  // The first run finds both alike and makes the database.
  ASSERT_NO_FATAL_FAILURE(AddAndRunOnce(Name, Mine));
  PutLarge(Mine + "/big.bin", 4 * MiB, 2, T + 3600);
  // Their file, kept here too to compare with.
  const time_t TheirTime = GetParam().SameSize ? T + 3 * 3600 : T;
  if (GetParam().SameSize)
    PutLarge(Dir + "/theirs.bin", 4 * MiB, 3, TheirTime);
  else
    Put(Dir + "/theirs.bin", "their edit on the server", TheirTime);
  std::string Output;
  const int Exit = StoreTheirsDuringTheCopy(Name, "big.bin", TheirTime, Output);
  EXPECT_EQ(Exit, ecRunFailed) << Output << LogsText();
  EXPECT_TRUE(SameBytes(Remote + "/big.bin", {Dir + "/theirs.bin"})) << Output << LogsText();
  struct stat St {};
  ASSERT_EQ(stat((Remote + "/big.bin").c_str(), &St), 0);
  EXPECT_EQ(St.st_mtime, TheirTime);
  // The run's copy is gone, and the file is named with the reason.
  EXPECT_EQ(Listed(SizesIn(Remote)),
            "big.bin " + std::to_string(std::filesystem::file_size(Dir + "/theirs.bin")) + "\n");
  const std::string Says = "/big.bin: another file stands under the name than the one the run "
                           "listed (written there since): it is not replaced";
  const size_t At = Output.find(Says);
  ASSERT_NE(At, std::string::npos) << Output;
  const size_t Line = Output.rfind('\n', At) + 1;
  EXPECT_NE(Output.substr(Line, At - Line).find("Error: "), std::string::npos) << Output;
  // The source stays as it is.
  ASSERT_EQ(stat((Mine + "/big.bin").c_str(), &St), 0);
  EXPECT_EQ(St.st_size, off_t(4 * MiB));
  EXPECT_EQ(St.st_mtime, T + 3600);
}

// The same under a name the listing found free: a new file of the run's
// never replaces the one the server's user stored there meanwhile, on the
// sides that rename without replacing or look a name up alone, never by a
// listing of the folder for each new file.
using TakenFreeNameRuns = TakenServerFileRuns;

QV_DATABASE_SUITE(TakenFreeNameRuns);

TEST_P(TakenFreeNameRuns, AFileTheServersUserStoresDuringTheCopyUnderAFreeNameIsKept) {
  const time_t T = time(nullptr) - 86400;
  const std::string Mine = Dir + "/local";
  Put(Mine + "/a.txt", "a", T);
  OwnTree(Remote);
  const std::string Name = Unique("taken free name");
  ASSERT_NO_FATAL_FAILURE(AddAndRunOnce(Name, Mine));
  PutLarge(Mine + "/big.bin", 8 * MiB, 2, T + 3600);
  const time_t TheirTime = T + 3 * 3600;
  if (GetParam().SameSize)
    PutLarge(Dir + "/theirs.bin", 4 * MiB, 3, TheirTime);
  else
    Put(Dir + "/theirs.bin", "their new file on the server", TheirTime);
  std::string Output;
  const int Exit = StoreTheirsDuringTheCopy(Name, "a.txt", TheirTime, Output);
  EXPECT_EQ(Exit, ecRunFailed) << Output << LogsText();
  EXPECT_TRUE(SameBytes(Remote + "/big.bin", {Dir + "/theirs.bin"})) << Output << LogsText();
  EXPECT_EQ(Listed(SizesIn(Remote)),
            "a.txt 1\nbig.bin " + std::to_string(std::filesystem::file_size(Dir + "/theirs.bin")) +
                "\n")
      << Output << LogsText();
  EXPECT_NE(Output.find("/big.bin: another file stands under the name"), std::string::npos)
      << Output;
  struct stat St {};
  ASSERT_EQ(stat((Mine + "/big.bin").c_str(), &St), 0);
  EXPECT_EQ(St.st_size, off_t(8 * MiB));
}

// On the shell side a new file takes its free name by a link, and its work
// name is removed after: a work name the server will not remove then
// leaves the file copied, and the work name noted as the run's own, so
// that the next run removes it, and it is never the user's file.
class ShellWorkNameRuns : public ServedSideRunTest {
protected:
  void SetUp() override {
    Kind = "SCP";
    ServedSideRunTest::SetUp();
  }
};

TEST_F(ShellWorkNameRuns, AWorkNameThatStaysBesideTheCopyIsRemovedByTheNextRun) {
  const time_t T = time(nullptr) - 86400;
  const std::string Mine = Dir + "/local";
  Put(Mine + "/new.txt", "new on this side", T);
  const std::string Profile = SshServer->Home() + "/.profile";
  // The account's shell refuses to remove the program's work names.
  ASSERT_TRUE(WriteFileText(Profile, "rm() { case \"$*\" in *.~qv*) echo \"rm: cannot remove: "
                                     "Operation not permitted\" >&2; return 1;; esac; command rm "
                                     "\"$@\"; }\n"));
  SshServer->Own(Profile);
  const std::string Name = Unique("shell work name");
  std::vector<std::string> S{"/MODE=STANDARD", "L2R", "/LEFT=" + Mine + "/",
                             "/RIGHT=" + Side(SideUrl()), SideSettings("Right")};
  ASSERT_EQ(Add(Name, S).Exit, ecSuccess);
  const TAppRun First = RunSide(Name);
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  EXPECT_EQ(ReadFileText(Remote + "/new.txt"), "new on this side");
  const auto Sizes = SizesIn(Remote);
  ASSERT_EQ(Sizes.size(), 2u) << Listed(Sizes);
  ASSERT_EQ(std::filesystem::remove(Profile), true);
  const TAppRun Second = RunSide(Name);
  EXPECT_EQ(Second.Exit, ecSuccess) << Second.Output << LogsText();
  EXPECT_EQ(Listed(SizesIn(Remote)), "new.txt 16\n") << Second.Output << LogsText();
  EXPECT_EQ(ReadFileText(Remote + "/new.txt"), "new on this side");
  EXPECT_EQ(ReadFileText(Mine + "/new.txt"), "new on this side");
}

INSTANTIATE_TEST_SUITE_P(Sides, TakenServerFileRuns,
                         ::testing::Values(TTheirs{"FTP", true}, TTheirs{"FTP", false},
                                           TTheirs{"SFTP", true}, TTheirs{"SFTP", false},
                                           TTheirs{"SCP", true}, TTheirs{"SCP", false},
                                           TTheirs{"ext", true}, TTheirs{"ext", false},
                                           TTheirs{"local", true}, TTheirs{"local", false}),
                         [](const auto& I) {
                           return std::string(I.param.Kind) +
                                  (I.param.SameSize ? "_SameSize" : "_OtherSize");
                         });

INSTANTIATE_TEST_SUITE_P(Sides, TakenFreeNameRuns,
                         ::testing::Values(TTheirs{"FTP", true}, TTheirs{"FTP", false},
                                           TTheirs{"SFTP", true}, TTheirs{"SFTP", false},
                                           TTheirs{"SCP", true}, TTheirs{"SCP", false},
                                           TTheirs{"ext", true}, TTheirs{"ext", false},
                                           TTheirs{"local", true}, TTheirs{"local", false}),
                         [](const auto& I) {
                           return std::string(I.param.Kind) +
                                  (I.param.SameSize ? "_SameSize" : "_OtherSize");
                         });

} // namespace
