// The program started on a profile whose database of file states was
// damaged between two runs: the engine never sees a file whose header is
// wrong, a file whose last open ended the program is not opened again, the
// file is kept aside, a new database is built, and the summary and the exit
// code say that the history was rebuilt.
#include <sys/stat.h>

#include <filesystem>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "SyncProfileBaseClass.h"

namespace {

namespace fs = std::filesystem;

class DamagedDatabase : public ::testing::Test {
protected:
  void SetUp() override {
    mkdir(Home.c_str(), 0700);
    mkdir((Dir + "/left").c_str(), 0700);
    mkdir((Dir + "/right").c_str(), 0700);
    WriteFileText(Dir + "/left/a.txt", "alpha");
    WriteFileText(Ini, "[Main]\r\nLogFolder=" + Dir + "/logs\r\nDatabasePath=" + Dir + "/db\r\n");
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    tSyncProfileBase P(u"Both");
    P.StoredLeftPath = P.LeftPath = UTF8Decode(Dir + "/left/");
    P.StoredRightPath = P.RightPath = UTF8Decode(Dir + "/right/");
    P.LeftToRight = P.RightToLeft = true;
    P.UseReferenceList = true;
    P.SaveToRegistry(true);
    DoneQVUtilsSettings();
  }
  TAppRun RunBoth() { return RunApp({"/INI=" + Ini, "/RUN=Both"}, Home, Dir); }
  // The database file and the files kept aside next to it.
  std::string DatabaseFile() const {
    for (const auto& E : fs::directory_iterator(Dir + "/db"))
      if (E.path().extension().string().rfind(".syncfdb", 0) == 0) return E.path().string();
    return std::string();
  }
  int KeptAside() const {
    int N = 0;
    for (const auto& E : fs::directory_iterator(Dir + "/db"))
      N += E.path().filename().string().find(".damaged-") != std::string::npos;
    return N;
  }
  TempDir Tmp{"qvdamaged"};
  const std::string Dir = Tmp.path();
  const std::string Home = Dir + "/home";
  const std::string Ini = Dir + "/q.ini";
};

void FlipByte(const std::string& Path, off_t At) {
  const int Fd = open(Path.c_str(), O_RDWR);
  ASSERT_GE(Fd, 0) << Path;
  unsigned char B = 0;
  ASSERT_EQ(pread(Fd, &B, 1, At), 1);
  B ^= 0xff;
  ASSERT_EQ(pwrite(Fd, &B, 1, At), 1);
  close(Fd);
}

TEST_F(DamagedDatabase, ADamagedDatabaseIsKeptAsideRebuiltAndReported) {
  const struct {
    const char* What;
    std::function<void(const std::string&)> Damage;
  } Cases[] = {
      {"page type", [](const std::string& F) { FlipByte(F, 0); }},
      {"page size", [](const std::string& F) { FlipByte(F, 17); }},
      {"on-disk structure version", [](const std::string& F) { FlipByte(F, 18); }},
      {"on-disk structure minor version", [](const std::string& F) { FlipByte(F, 64); }},
      {"cut short", [](const std::string& F) { fs::resize_file(F, fs::file_size(F) - 100); }},
      // What an open that ended the program leaves behind.
      {"the last open never returned",
       [](const std::string& F) { ASSERT_TRUE(WriteFileText(F + ".opening", "")); }},
  };
  int Kept = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    TAppRun R = RunBoth();
    ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
    const std::string Db = DatabaseFile();
    ASSERT_FALSE(Db.empty());
    ASSERT_EQ(ReadFileText(Dir + "/right/a.txt"), "alpha");
    C.Damage(Db);
    R = RunBoth();
    EXPECT_EQ(R.Exit, ecRunHadErrors) << R.Output;
    EXPECT_NE(R.Output.find("Datenbank beschädigt und neu aufgebaut"), std::string::npos)
        << R.Output;
    EXPECT_EQ(KeptAside(), ++Kept) << R.Output;
    EXPECT_FALSE(fs::exists(Db + ".opening"));
    // The rebuilt database serves the next run as usual.
    R = RunBoth();
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
    EXPECT_EQ(KeptAside(), Kept) << R.Output;
    EXPECT_EQ(ReadFileText(Dir + "/left/a.txt"), "alpha");
    EXPECT_EQ(ReadFileText(Dir + "/right/a.txt"), "alpha");
  }
}

} // namespace
