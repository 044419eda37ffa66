// Whole runs whose right side is a folder of this computer (as a share of
// another one is) with the program's remote service running over it: the
// service's checksum answers are read where they stand, beside the file,
// and used only when their authentication checks with the profile's
// secret; a file changed in one slice then has that slice alone written.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "FtpRunSupport.h"
#include "RemoteChecksumService.h"

namespace rc_local {

using namespace ftp_runs;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string LcSecret = "secret of the local checksum side 5d";
constexpr int64_t Slice = 200000;
constexpr int64_t Size = 4 * MiB;
constexpr int64_t Slices = (Size + Slice - 1) / Slice;

class RemoteChecksumRunsLocal : public RemoteRunTest {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    for (const char* D : {"local", "right", "logs", "db"})
      fs::create_directories(Dir + "/" + D);
    ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
    SecretFile = Dir + "/secret";
    ASSERT_TRUE(WriteFileText(SecretFile, LcSecret + "\n"));
    ASSERT_EQ(chmod(SecretFile.c_str(), 0600), 0);
  }
  void TearDown() override { Service.Stop(); }
  std::string Right() const { return Dir + "/right"; }
  std::string AddPartial(const char* Title) {
    const std::string Name = Unique(Title);
    const TAppRun Made =
        Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Right() + "/",
                   "PartialFileUpdating=Yes", "UseRemoteMD5Service=Yes",
                   "/RemoteServiceSecret=@" + SecretFile});
    EXPECT_EQ(Made.Exit, ecSuccess) << Made.Output;
    return Name;
  }
  TAppRun RunProfile(const std::string& Name) { return Run({"/INI=" + Ini, "/RUN=" + Name}); }
  // Overwrites Count bytes of the file at Offset and gives it the time T.
  static void Change(const std::string& Path, int64_t Offset, int64_t Count, time_t T) {
    {
      std::fstream F(Path, std::ios::in | std::ios::out | std::ios::binary);
      F.seekp(Offset);
      const std::string Bytes = RandomBytes(size_t(Count), uint64_t(Offset) + 7);
      F.write(Bytes.data(), std::streamsize(Bytes.size()));
    }
    const timespec Times[2] = {{T, 0}, {T, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), Times, 0), 0) << Path;
  }

  std::string SecretFile;
  TRemoteChecksumService Service;
};

// One changed slice: the service's answer beside the right side's file
// says which, and only that slice is written; nothing of the exchange
// stays beside the file.
TEST_F(RemoteChecksumRunsLocal, TheServicesAnswerBesideTheFileLetsOneSliceBeWritten) {
  const time_t T = time(nullptr) - 86400;
  const std::string Local = Dir + "/local/big.bin";
  PutLarge(Local, Size, 91, T);
  const std::string Name = AddPartial("rc local");
  ASSERT_EQ(RunProfile(Name).Exit, ecSuccess) << LogsText();
  ASSERT_TRUE(SameBytes(Local, {Right() + "/big.bin"}));
  Service.Start(Dir + "/service", Right(), LcSecret);
  Change(Local, 4 * Slice + 10, 500, T + 100);
  const TAppRun R = RunProfile(Name);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_TRUE(SameBytes(Local, {Right() + "/big.bin"}));
  EXPECT_NE(LogsText().find("1 slices written, " + std::to_string(Slices - 1) + " skipped"),
            std::string::npos)
      << LogsText();
  EXPECT_EQ(Listed(SizesIn(Right())), "big.bin " + std::to_string(Size) + "\n");
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

// An answer beside the file that does not authenticate (anyone who can
// write the folder could leave it) is not used: the file is copied as
// without the service, and the log says why.
TEST_F(RemoteChecksumRunsLocal, AnAnswerWithoutItsAuthenticationIsNotUsed) {
  const time_t T = time(nullptr) - 86400;
  const std::string Local = Dir + "/local/big.bin";
  PutLarge(Local, Size, 93, T);
  const std::string Name = AddPartial("rc local forged");
  ASSERT_EQ(RunProfile(Name).Exit, ecSuccess) << LogsText();
  Change(Local, 2 * Slice, 5000, T + 100);
  std::atomic<bool> Stop{false};
  std::thread Forger([&] {
    while (!Stop) {
      std::error_code Ec;
      for (const auto& E : fs::directory_iterator(Right(), Ec)) {
        const std::string N = E.path().filename().string();
        if (N.rfind("Quorvanta.checksumrequest", 0) != 0 || N.size() < 4 ||
            N.compare(N.size() - 4, 4, ".$$$") != 0)
          continue;
        fs::remove(E.path());
        // The new source's digests: used, they would keep the old slice.
        ForgeBlockAnswer(Right() + "/big.bin", Local, "", N, u"big.bin", Slice);
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  const TAppRun R = RunProfile(Name);
  Stop = true;
  Forger.join();
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_TRUE(SameBytes(Local, {Right() + "/big.bin"}));
  EXPECT_NE(LogsText().find("Checksum answer of the remote service not used"), std::string::npos)
      << LogsText();
  EXPECT_EQ(Listed(SizesIn(Right())), "big.bin " + std::to_string(Size) + "\n");
}

} // namespace rc_local
