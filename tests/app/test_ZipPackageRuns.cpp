// Whole runs of profiles that collect their files into zip packages: the
// packages reach the destination as standard archives (checked with
// Python's zipfile, unzip and 7z), a failed transfer keeps its packages for
// the next run, which carries them on from its own record, and a report
// text alone never moves anything.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "FaultInjection.h"
#include "SyncPackageResume.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

// N bytes that do not compress, from seed X.
std::string NoiseBytes(uint32_t X, size_t N) {
  std::string R(N, '\0');
  for (char& C : R) {
    X = X * 1103515245u + 12345u;
    C = char(X >> 24);
  }
  return R;
}

class ZipPackageRuns : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    MakeSides();
    mkdir((Dir + "/left/sub").c_str(), 0755);
    WriteFileText(Dir + "/left/sub/b.txt", std::string(20000, 'b') + "end");
    WriteFileText(Dir + "/left/empty.txt", "");
    TempFolder = std::make_unique<TProgramTempFolder>(Temp);
  }
  void TearDown() override { TempFolder.reset(); }
  const std::string Temp = Dir + "/tmp";
  std::unique_ptr<TProgramTempFolder> TempFolder;
  int Sh(const std::string& Cmd, std::string* Out = nullptr) {
    const TAppRun R = RunProgram("/bin/sh", {"-c", Cmd}, Home, Dir);
    if (Out) *Out = R.Output;
    return R.Exit;
  }
  // The plain files directly in Dir/Sub, sorted.
  std::vector<std::string> Names(const std::string& Sub) {
    std::vector<std::string> R;
    std::error_code Ec;
    for (const auto& E : fs::directory_iterator(Dir + "/" + Sub, Ec))
      if (E.is_regular_file()) R.push_back(E.path().filename().string());
    std::sort(R.begin(), R.end());
    return R;
  }
  template <class F> void Store(const std::string& Name, F Set) {
    StoreProfile(Name, "left", "right", [&Set](tSyncProfileBase& P) {
      P.Subfolders = true;
      P.UseZIPPackages = true;
      Set(P);
    });
  }
  // Python's zipfile over the packages in Dir/Sub: every member tests clean
  // and holds the bytes of left/<member> (after Strip is cut off its name),
  // with the comment "Modified: <the file's time in UTC>". Prints the member
  // names, sorted.
  std::string CheckWithPython(const std::string& Sub, const std::string& Strip,
                              const std::string& Password = std::string()) {
    const std::string Script =
        "import zipfile,os,sys,datetime,glob\n"
        "names=[]\n"
        "for p in sorted(glob.glob(sys.argv[1]+'/*.zip')):\n"
        "  z=zipfile.ZipFile(p)\n"
        "  if sys.argv[3]: z.setpassword(sys.argv[3].encode())\n"
        "  assert z.testzip() is None, p\n"
        "  for i in z.infolist():\n"
        "    n=i.filename[len(sys.argv[2]):]\n"
        "    src='left/'+n\n"
        "    assert z.read(i)==open(src,'rb').read(), n\n"
        "    t=datetime.datetime.utcfromtimestamp(int(os.stat(src).st_mtime))\n"
        "    want=t.strftime('Modified: %Y-%m-%d %H:%M:%S UTC')\n"
        "    assert i.comment.decode()==want, (n, i.comment, want)\n"
        "    names.append(n)\n"
        "print(' '.join(sorted(names)))\n";
    WriteFileText(Dir + "/check.py", Script);
    std::string Out;
    const int Rc = Sh(
        "python3 check.py '" + Dir + "/" + Sub + "' '" + Strip + "' '" + Password + "' 2>&1", &Out);
    return Rc == 0 ? Out : "FAILED " + Out;
  }
};

TEST_F(ZipPackageRuns, TheFilesOfARunArriveInStandardPackages) {
  if (Sh("command -v python3 >/dev/null") != 0) GTEST_SKIP() << "python3 is not installed";
  const std::string Name = Unique("Packages Two Per");
  Store(Name, [](tSyncProfileBase& P) { P.FilesPerPackage = 2; });
  const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + Name});
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
  // Three files, two per package: two packages, time-stamped names.
  const std::vector<std::string> Packages = Names("right");
  ASSERT_EQ(Packages.size(), 2u) << R.Output;
  const std::regex Named(R"(Backup \d+\.\d+\.\d+-\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d(-2)?\.zip)");
  for (const std::string& P : Packages) {
    EXPECT_TRUE(std::regex_match(P, Named)) << P;
    std::string Out;
    EXPECT_EQ(Sh("unzip -tq 'right/" + P + "'", &Out), 0) << P << ": " << Out;
    if (Sh("command -v 7z >/dev/null") == 0) {
      EXPECT_EQ(Sh("7z t 'right/" + P + "' >/dev/null", &Out), 0) << P;
    }
  }
  EXPECT_EQ(CheckWithPython("right", ""), "a.txt empty.txt sub/b.txt\n");
  // Nothing stays in the temporary folder.
  EXPECT_TRUE(Names("tmp").empty()) << Names("tmp").front();
}

TEST_F(ZipPackageRuns, PackagesForTheRemoteUnzipServiceGoToItsIncomingFolder) {
  if (Sh("command -v python3 >/dev/null") != 0) GTEST_SKIP() << "python3 is not installed";
  const std::string Name = Unique("Packages Remote Unzip");
  Store(Name, [](tSyncProfileBase& P) { P.UseRemoteUnzipService = true; });
  const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + Name});
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
  const std::vector<std::string> Packages = Names("right/Incoming Quorvanta Packages");
  ASSERT_EQ(Packages.size(), 1u) << R.Output;
  EXPECT_TRUE(std::regex_match(
      Packages[0],
      std::regex(R"(Quorvanta ZIP Package \d+\.\d+-\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.zip)")))
      << Packages[0];
  // The service unpacks from its folder below the right base.
  EXPECT_EQ(CheckWithPython("right/Incoming Quorvanta Packages", "../"),
            "a.txt empty.txt sub/b.txt\n");
}

TEST_F(ZipPackageRuns, AnEncryptingProfileNeverCopiesAFileTooLargeForAPackagePlain) {
  if (Sh("command -v 7z >/dev/null") != 0) GTEST_SKIP() << "7z is not installed";
  const std::string Name = Unique("Packages Secret");
  Store(Name, [](tSyncProfileBase& P) {
    P.EncryptionLevel = 6;
    P.EncryptionPassword = u"Geheimnis äöü";
    P.MaxSizeForPackage = 1000;
  });
  const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + Name});
  // sub/b.txt is too large for a package: it fails, it is not copied plain.
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_FALSE(fs::exists(Dir + "/right/sub/b.txt"));
  const std::vector<std::string> Packages = Names("right");
  ASSERT_EQ(Packages.size(), 1u) << R.Output;
  std::string Out;
  EXPECT_EQ(Sh("7z t -p'Geheimnis äöü' 'right/" + Packages[0] + "'", &Out), 0) << Out;
  EXPECT_NE(Sh("7z t -p'wrong' 'right/" + Packages[0] + "'", &Out), 0) << Out;
  ASSERT_EQ(Sh("7z l -slt 'right/" + Packages[0] + "' | grep -c 'Method = .*AES-256'", &Out), 0);
  EXPECT_EQ(Out, "1\n"); // a.txt; the empty file has nothing to hide
}

TEST_F(ZipPackageRuns, AFailedTransferIsCarriedOnByTheNextRunFromItsOwnRecord) {
  if (Sh("command -v python3 >/dev/null") != 0) GTEST_SKIP() << "python3 is not installed";
  const std::string Name = Unique("Packages Resumed");
  Store(Name, [](tSyncProfileBase& P) { P.UseRemoteUnzipService = true; });
  // A file where the incoming folder belongs: the transfer fails.
  const std::string Incoming = Dir + "/right/Incoming Quorvanta Packages";
  WriteFileText(Incoming, "in the way");
  const TAppRun First = Run({"/INI=" + Ini, "/RUN=" + Name});
  EXPECT_NE(First.Exit, ecSuccess) << First.Output;
  EXPECT_NE(First.Output.find("Fehler beim Kopieren, Neuversuch nötig: "), std::string::npos)
      << First.Output;
  // The record of the failed upload waits in the temporary folder, the
  // package in the run's own folder there, both closed to others.
  std::vector<std::string> Kept = Files("tmp");
  ASSERT_EQ(Kept.size(), 2u) << First.Output;
  EXPECT_EQ(Kept[0].rfind(".package-resume-", 0), 0u) << Kept[0];
  struct stat St {};
  ASSERT_EQ(stat((Temp + "/" + Kept[0]).c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 077, 0u);
  const fs::path Package(Kept[1]);
  EXPECT_EQ(Package.filename().string().rfind("Quorvanta ZIP Package ", 0), 0u) << Kept[1];
  EXPECT_EQ(Package.parent_path().string().rfind("Quorvanta-zip-", 0), 0u) << Kept[1];
  for (const fs::path& P : {Package, Package.parent_path()}) {
    ASSERT_EQ(stat((Temp + "/" + P.string()).c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 077, 0u) << P;
  }

  ASSERT_EQ(unlink(Incoming.c_str()), 0);
  const TAppRun Second = Run({"/INI=" + Ini, "/RUN=" + Name});
  ASSERT_EQ(Second.Exit, ecSuccess) << Second.Output;
  EXPECT_NE(Second.Output.find("Der vorherige Transfer wurde nun vollständig abgeschlossen."),
            std::string::npos)
      << Second.Output;
  EXPECT_EQ(Names("right/Incoming Quorvanta Packages"),
            std::vector<std::string>{Package.filename().string()});
  EXPECT_EQ(CheckWithPython("right/Incoming Quorvanta Packages", "../"),
            "a.txt empty.txt sub/b.txt\n");
  // The failed run's folder went with its package.
  EXPECT_TRUE(fs::is_empty(Temp)) << fs::directory_iterator(Temp)->path();
}

// A record whose packages are gone (taken away by hand) is dropped and the
// normal run follows: nothing is moved on its word. The failed run's folder
// then goes as any ended run's, named in the log.
TEST_F(ZipPackageRuns, ARecordWhosePackagesAreGoneIsDroppedAndTheRunGoesOn) {
  const std::string Name = Unique("Packages Gone");
  Store(Name, [](tSyncProfileBase& P) { P.UseRemoteUnzipService = true; });
  const std::string Incoming = Dir + "/right/Incoming Quorvanta Packages";
  WriteFileText(Incoming, "in the way");
  const TAppRun First = Run({"/INI=" + Ini, "/RUN=" + Name});
  EXPECT_NE(First.Exit, ecSuccess) << First.Output;
  std::vector<std::string> Kept = Files("tmp");
  ASSERT_EQ(Kept.size(), 2u) << First.Output;
  ASSERT_EQ(unlink((Temp + "/" + Kept[1]).c_str()), 0) << Kept[1];
  // A file of the user's beside them that the package mask would match.
  WriteFileText(Temp + "/" + Kept[1] + ".keep", "not a package");
  ASSERT_EQ(unlink(Incoming.c_str()), 0);
  const TAppRun Second = Run({"/INI=" + Ini, "/RUN=" + Name});
  ASSERT_EQ(Second.Exit, ecSuccess) << Second.Output;
  // The normal run packed the files anew; the file that was no package
  // went nowhere.
  const std::vector<std::string> Arrived = Names("right/Incoming Quorvanta Packages");
  ASSERT_EQ(Arrived.size(), 1u) << Second.Output;
  EXPECT_EQ(fs::path(Arrived[0]).extension(), ".zip") << Arrived[0];
  EXPECT_TRUE(Files("tmp").empty()) << Files("tmp").front();
  std::string Logged;
  for (const auto& E : fs::directory_iterator(Dir + "/logs"))
    Logged += ReadFileText(E.path());
  EXPECT_NE(Logged.find("Removed the work files of an ended run: " + Temp + "/" +
                        fs::path(Kept[1]).parent_path().string() + " (1 files"),
            std::string::npos)
      << Logged;
}

// Packages of an earlier day let the normal run follow the resumed upload,
// but with a remote unzip service only once the service has unpacked them:
// here "the service" takes the packages away three seconds after the first
// arrives, long after a run that did not wait would have ended.
TEST_F(ZipPackageRuns, AResumedUploadWaitsForTheUnzipServiceBeforeTheNormalRun) {
  const std::string Name = Unique("Packages Unzip Wait");
  Store(Name, [](tSyncProfileBase& P) { P.UseRemoteUnzipService = true; });
  const std::string Incoming = Dir + "/right/Incoming Quorvanta Packages";
  WriteFileText(Incoming, "in the way");
  const TAppRun First = Run({"/INI=" + Ini, "/RUN=" + Name});
  ASSERT_NE(First.Exit, ecSuccess) << First.Output;
  for (const std::string& N : Files("tmp")) {
    struct timespec Yesterday[2] = {{time(nullptr) - 2 * 86400, 0}, {time(nullptr) - 2 * 86400, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (Temp + "/" + N).c_str(), Yesterday, 0), 0);
  }
  ASSERT_EQ(unlink(Incoming.c_str()), 0);
  std::atomic<bool> Stop{false};
  std::atomic<int> Unpacked{0};
  std::thread Service([&] {
    // Bounded: the run ends within its own 30 minutes' wait.
    int SeenFor = 0;
    for (int I = 0; I < 20000 && !Stop.load(); ++I) {
      std::error_code Ec;
      bool Seen = false;
      for (const auto& E : fs::directory_iterator(Incoming, Ec))
        if (E.path().extension() == ".zip") {
          Seen = true;
          if (SeenFor >= 30 && fs::remove(E.path(), Ec)) ++Unpacked;
        }
      if (Seen || SeenFor > 0) ++SeenFor;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const TAppRun Second = Run({"/INI=" + Ini, "/RUN=" + Name});
  Stop = true;
  Service.join();
  EXPECT_EQ(Second.Exit, ecSuccess) << Second.Output;
  EXPECT_GE(Unpacked.load(), 1);
  // The normal run followed: the profile's own files were packed again.
  EXPECT_NE(Second.Output.find("Kopiere " + Dir + "/left/a.txt"), std::string::npos)
      << Second.Output;
}

TEST_F(ZipPackageRuns, AReportTextAloneNamesNothingToMove) {
  // Files of someone else, and a report line that names them as packages
  // to carry elsewhere: the run finds no record of its own and moves
  // nothing of them.
  mkdir((Dir + "/victim").c_str(), 0755);
  WriteFileText(Dir + "/victim/data.zip", "precious");
  WriteFileText(Dir + "/victim/data.z01", "precious too");
  const std::string Name = Unique("Packages Report Only");
  Store(Name, [this](tSyncProfileBase& P) {
    P.LastRunReport = UTF8Decode("Fehler beim Kopieren, Neuversuch nötig: " + Dir +
                                 "/victim/data.z*->" + Dir + "/elsewhere");
    P.SaveLastRunReport();
  });
  const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + Name});
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
  EXPECT_EQ(Names("victim"), (std::vector<std::string>{"data.z01", "data.zip"}));
  EXPECT_FALSE(fs::exists(Dir + "/elsewhere"));
  // The normal run followed: the profile's own files are packed.
  EXPECT_EQ(Names("right").size(), 1u) << R.Output;

  EXPECT_NE(R.Output.find("The last package upload is not resumed: no record"), std::string::npos)
      << R.Output;
  // The run's own result is its report now, not the words it started from.
  EXPECT_EQ(ReadFileText(Ini).find("Neuversuch"), std::string::npos) << ReadFileText(Ini);

  // A record of the profile's own name that names packages outside the
  // temporary folder is refused too.
  const std::string Other = Unique("Packages Forged");
  Store(Other, [](tSyncProfileBase& P) {
    P.LastRunReport = u"Fehler beim Kopieren, Neuversuch nötig: x->y";
    P.SaveLastRunReport();
  });
  const std::string Record =
      Temp + "/" +
      fs::path(UTF8Encode(PackageResumeRecordPath(UTF8Decode(Other)))).filename().string();
  WriteFileText(Record, "Profile=" + Other + "\nMask=" + Dir + "/victim/data.z*\nTarget=" + Dir +
                            "/right\nStoredRight=" + Dir + "/right\nRightBase=" + Dir + "/right\n");
  chmod(Record.c_str(), 0600);
  const TAppRun Forged = Run({"/INI=" + Ini, "/RUN=" + Other});
  EXPECT_EQ(Forged.Exit, ecSuccess) << Forged.Output;
  EXPECT_EQ(Names("victim"), (std::vector<std::string>{"data.z01", "data.zip"}));
  EXPECT_NE(Forged.Output.find("The last package upload is not resumed: the packages named in"),
            std::string::npos)
      << Forged.Output;
}

// Packages named without a time stamp are built where they belong, split
// into volumes there. A run killed in the middle of a volume leaves the
// whole archive readable; the next run completes the set, and a later one
// extends the set and splits it again. Every set joins with Info-ZIP into
// an archive that holds each file byte for byte.
TEST_F(ZipPackageRuns, SplitPackagesAtTheDestinationSurviveAKillMidVolume) {
  if (Sanitized) GTEST_SKIP() << "a preloaded library cannot come before the sanitizer run-time";
  ASSERT_EQ(access(FaultLibrary().c_str(), R_OK), 0) << FaultLibrary();
  if (Sh("command -v python3 >/dev/null && command -v zip >/dev/null") != 0)
    GTEST_SKIP() << "python3 or zip is not installed";
  // Bytes that do not compress, each file smaller than a volume.
  auto Noise = [](uint32_t X) { return NoiseBytes(X, 40000); };
  for (uint32_t I = 1; I <= 4; ++I)
    WriteFileText(Dir + "/left/n" + std::to_string(I) + ".bin", Noise(I));
  const std::string Name = Unique("Split Here");
  Store(Name, [](tSyncProfileBase& P) {
    P.DontTimestampZIPs = true;
    P.UseProfileNameForPackage = true;
    P.MaxPackageSize = 65536;
  });
  // The set is the package's volumes and nothing else; Info-ZIP joins it.
  auto Joined = [&](const std::string& Members) {
    for (const std::string& N : Names("right"))
      EXPECT_TRUE(std::regex_match(N, std::regex(Name + R"(\.(z0\d|zip))"))) << N;
    fs::remove_all(Dir + "/joined");
    mkdir((Dir + "/joined").c_str(), 0755);
    std::string Out;
    EXPECT_EQ(Sh("zip -q -s 0 'right/" + Name + ".zip' --out joined/all.zip", &Out), 0) << Out;
    EXPECT_EQ(CheckWithPython("joined", ""), Members);
  };
  const std::string Right = Dir + "/right";
  // Every byte written below right counts toward the kill: the archive
  // first (the four files of noise and about 1.5 KB of the rest, give or
  // take a KB), then its volumes.
  const int64_t ArchiveBytes = 4 * 40000 + 1500;
  {
    FaultEnvironment Env({{"QV_FAULT_KILL_DIR", Right},
                          {"QV_FAULT_KILL_AFTER", std::to_string(ArchiveBytes + 98304)}});
    const TAppRun Killed = Run({"/INI=" + Ini, "/RUN=" + Name});
    EXPECT_NE(Killed.Exit, ecSuccess) << Killed.Output;
  }
  // Killed in the second volume: the first is written, the archive whole.
  std::vector<std::string> Left = Names("right");
  EXPECT_NE(std::find(Left.begin(), Left.end(), Name + ".z01"), Left.end());
  EXPECT_NE(std::find(Left.begin(), Left.end(), Name + ".z02.$split$"), Left.end());
  EXPECT_EQ(std::find(Left.begin(), Left.end(), Name + ".z03"), Left.end());
  std::string Out;
  EXPECT_EQ(Sh("unzip -tq 'right/" + Name + ".zip'", &Out), 0) << Out;

  const TAppRun Second = Run({"/INI=" + Ini, "/RUN=" + Name});
  ASSERT_EQ(Second.Exit, ecSuccess) << Second.Output;
  EXPECT_EQ(Names("right"),
            (std::vector<std::string>{Name + ".z01", Name + ".z02", Name + ".z03", Name + ".zip"}));
  Joined("a.txt empty.txt n1.bin n2.bin n3.bin n4.bin sub/b.txt\n");

  WriteFileText(Dir + "/left/n5.bin", Noise(5));
  const TAppRun Third = Run({"/INI=" + Ini, "/RUN=" + Name});
  ASSERT_EQ(Third.Exit, ecSuccess) << Third.Output;
  EXPECT_EQ(Names("right").size(), 5u);
  Joined("a.txt empty.txt n1.bin n2.bin n3.bin n4.bin n5.bin sub/b.txt\n");

  // Killed again while the extended set is split anew (after the joined
  // copy was written): the archive in the last volume's place is whole and
  // holds the new file, and the next run completes the set.
  int64_t SetBytes = 0;
  for (const std::string& N : Names("right"))
    SetBytes += int64_t(fs::file_size(Right + "/" + N));
  WriteFileText(Dir + "/left/n6.bin", Noise(6));
  {
    // Before the new volumes: the joined copy, then the archive extended
    // by one file of noise.
    const int64_t Before = SetBytes + (SetBytes + 40000 + 300);
    FaultEnvironment Env(
        {{"QV_FAULT_KILL_DIR", Right}, {"QV_FAULT_KILL_AFTER", std::to_string(Before + 98304)}});
    const TAppRun Killed = Run({"/INI=" + Ini, "/RUN=" + Name});
    EXPECT_NE(Killed.Exit, ecSuccess) << Killed.Output;
  }
  Left = Names("right");
  EXPECT_NE(std::find(Left.begin(), Left.end(), Name + ".z02.$split$"), Left.end());
  ASSERT_EQ(Sh("unzip -Z1 'right/" + Name + ".zip'", &Out), 0) << Out;
  EXPECT_NE(Out.find("n6.bin"), std::string::npos) << Out;
  const TAppRun Fifth = Run({"/INI=" + Ini, "/RUN=" + Name});
  ASSERT_EQ(Fifth.Exit, ecSuccess) << Fifth.Output;
  EXPECT_EQ(Names("right").size(), 5u);
  Joined("a.txt empty.txt n1.bin n2.bin n3.bin n4.bin n5.bin n6.bin sub/b.txt\n");
  EXPECT_TRUE(Names("tmp").empty()) << Names("tmp").front();
}

// A run killed while it writes its package leaves no work file beside it:
// a new package is not there at all, an extended one is still the old one,
// whole. The next run writes it.
TEST_F(ZipPackageRuns, AKillWhileThePackageIsWrittenLeavesNothingHalfWritten) {
  if (Sanitized) GTEST_SKIP() << "a preloaded library cannot come before the sanitizer run-time";
  ASSERT_EQ(access(FaultLibrary().c_str(), R_OK), 0) << FaultLibrary();
  auto Noise = [](uint32_t X) { return NoiseBytes(X, 60000); };
  WriteFileText(Dir + "/left/n1.bin", Noise(1));
  const std::string Name = Unique("Killed Writing");
  Store(Name, [](tSyncProfileBase& P) {
    P.DontTimestampZIPs = true;
    P.UseProfileNameForPackage = true;
  });
  const std::string Right = Dir + "/right";
  auto KilledRun = [&] {
    FaultEnvironment Env({{"QV_FAULT_KILL_DIR", Right}, {"QV_FAULT_KILL_AFTER", "30000"}});
    const TAppRun Killed = Run({"/INI=" + Ini, "/RUN=" + Name});
    EXPECT_NE(Killed.Exit, ecSuccess) << Killed.Output;
  };
  KilledRun();
  EXPECT_EQ(Names("right"), std::vector<std::string>{});
  const TAppRun Second = Run({"/INI=" + Ini, "/RUN=" + Name});
  ASSERT_EQ(Second.Exit, ecSuccess) << Second.Output;
  EXPECT_EQ(Names("right"), std::vector<std::string>{Name + ".zip"});
  EXPECT_EQ(CheckWithPython("right", ""), "a.txt empty.txt n1.bin sub/b.txt\n");

  WriteFileText(Dir + "/left/n2.bin", Noise(2));
  KilledRun();
  EXPECT_EQ(Names("right"), std::vector<std::string>{Name + ".zip"});
  EXPECT_EQ(CheckWithPython("right", ""), "a.txt empty.txt n1.bin sub/b.txt\n");
  const TAppRun Fourth = Run({"/INI=" + Ini, "/RUN=" + Name});
  ASSERT_EQ(Fourth.Exit, ecSuccess) << Fourth.Output;
  EXPECT_EQ(Names("right"), std::vector<std::string>{Name + ".zip"});
  EXPECT_EQ(CheckWithPython("right", ""), "a.txt empty.txt n1.bin n2.bin sub/b.txt\n");
}

// uid 65534 looks into Folder (and every folder there it can enter) until
// stopped: Seen() names every file it could read.
class TNobodyLooking {
public:
  explicit TNobodyLooking(const std::string& Folder) {
    if (pipe(Fds) != 0) return;
    const std::string NobodyDir = NobodyFolder();
    fflush(nullptr);
    Pid = fork();
    if (Pid != 0) {
      close(Fds[1]);
      return;
    }
    close(Fds[0]);
    if (!BecomeNobody(NobodyDir).empty()) _exit(3);
    std::set<std::string> Told;
    // Bounded: two minutes at the most, whoever forgets to stop it.
    const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < End) {
      std::vector<std::string> Todo{Folder};
      while (!Todo.empty()) {
        const std::string D = Todo.back();
        Todo.pop_back();
        DIR* Dir = opendir(D.c_str());
        if (!Dir) continue;
        while (const dirent* E = readdir(Dir)) {
          const std::string N = E->d_name;
          if (N == "." || N == "..") continue;
          const std::string P = D + "/" + N;
          struct stat St {};
          if (lstat(P.c_str(), &St) != 0) continue;
          if (S_ISDIR(St.st_mode)) {
            Todo.push_back(P);
            continue;
          }
          const int Fd = open(P.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
          if (Fd < 0) continue;
          char C;
          if (read(Fd, &C, 1) == 1 && Told.insert(P).second) {
            const std::string Line = P + "\n";
            if (write(Fds[1], Line.data(), Line.size()) < 0) _exit(4);
          }
          close(Fd);
        }
        closedir(Dir);
      }
      usleep(500);
    }
    _exit(0);
  }
  ~TNobodyLooking() { Seen(); }
  TNobodyLooking(const TNobodyLooking&) = delete;
  TNobodyLooking& operator=(const TNobodyLooking&) = delete;
  // Stops it; the files it read.
  std::string Seen() {
    if (Pid > 0) {
      kill(Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
      Pid = -1;
      char Buf[4096];
      ssize_t Got;
      while ((Got = read(Fds[0], Buf, sizeof Buf)) > 0)
        Result.append(Buf, size_t(Got));
      close(Fds[0]);
    }
    return Result;
  }

private:
  int Fds[2] = {-1, -1};
  pid_t Pid = -1;
  std::string Result;
};

// Packages of files closed to others are closed to others while they are
// built and carried, in a folder of the run's own below a temporary folder
// open to all. A run killed while it carries its package leaves nothing
// another user can read, and the next run removes what it left (saying so)
// and delivers whole packages.
TEST_F(ZipPackageRuns, PackagesOfPrivateFilesStayPrivateAndKilledRunsLeaveNoWorkFiles) {
  if (geteuid() != 0 || NobodyFolder().empty()) GTEST_SKIP() << "needs root to drop to 65534";
  if (Sanitized) GTEST_SKIP() << "a preloaded library cannot come before the sanitizer run-time";
  ASSERT_EQ(access(FaultLibrary().c_str(), R_OK), 0) << FaultLibrary();
  if (Sh("command -v python3 >/dev/null && command -v unzip >/dev/null") != 0)
    GTEST_SKIP() << "python3 or unzip is not installed";
  // A temporary folder as /tmp is: root's, open to all, sticky (beside the
  // folder of 65534, who can reach it).
  const std::string Shared =
      fs::path(NobodyFolder()).parent_path().string() + "/tmp-" + std::to_string(getpid());
  fs::remove_all(Shared);
  TProgramTempFolder SharedTemp(Shared);
  ASSERT_EQ(chmod(Shared.c_str(), 01777), 0);
  WriteFileText(Dir + "/left/secret.bin", NoiseBytes(7, 300000));
  for (const char* F : {"a.txt", "empty.txt", "sub/b.txt", "secret.bin"})
    ASSERT_EQ(chmod((Dir + "/left/" + F).c_str(), 0600), 0) << F;
  const std::string Name = Unique("Packages Private");
  Store(Name, [](tSyncProfileBase&) {});

  // Killed while the package is carried to the destination.
  {
    FaultEnvironment Env(
        {{"QV_FAULT_KILL_DIR", Dir + "/right"}, {"QV_FAULT_KILL_AFTER", "100000"}});
    const TAppRun Killed = Run({"/INI=" + Ini, "/RUN=" + Name});
    ASSERT_NE(Killed.Exit, ecSuccess) << Killed.Output;
  }
  std::vector<std::string> Left;
  for (const auto& E : fs::recursive_directory_iterator(Shared))
    Left.push_back(E.path().string());
  ASSERT_FALSE(Left.empty()) << "the killed run left no package to look at";
  {
    TNobodyLooking Nobody(Shared);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Nobody.Seen(), "");
  }
  std::vector<std::string> Partial;
  for (const std::string& N : Names("right"))
    if (N.size() > 4 && N.substr(N.size() - 4) == ".$$$") Partial.push_back(N);
  // The killed run's partial packages carry the program's mark; a user's
  // file of such a name has none and is never removed.
  char Mark[4];
  for (const std::string& P : Partial)
    EXPECT_GE(getxattr((Dir + "/right/" + P).c_str(), "user.quorvanta.work", Mark, sizeof Mark), 0)
        << P;
  const std::string Users = Dir + "/right/Mine-2020-01-01 00.00.00.zip.$$$";
  WriteFileText(Users, "a user's");

  // The next run, watched by 65534 all along.
  TNobodyLooking Nobody(Shared);
  const TAppRun Next = Run({"/INI=" + Ini, "/RUN=" + Name});
  EXPECT_EQ(Nobody.Seen(), "");
  ASSERT_EQ(Next.Exit, ecSuccess) << Next.Output;
  std::string Logged = Next.Output;
  for (const auto& E : fs::directory_iterator(Dir + "/logs"))
    Logged += ReadFileText(E.path());
  for (const std::string& L : Left) {
    if (fs::path(L).parent_path() != Shared) continue;
    EXPECT_NE(Logged.find("Removed the work files of an ended run: " + L), std::string::npos)
        << L << "\n"
        << Logged;
  }
  for (const std::string& P : Partial)
    EXPECT_NE(Logged.find("Removed the partial package of an ended run: " + Dir + "/right/" + P),
              std::string::npos)
        << P << "\n"
        << Logged;
  EXPECT_EQ(ReadFileText(Users), "a user's");
  fs::remove(Users);
  // Whole packages only, each testing clean, with every file.
  const std::vector<std::string> Packages = Names("right");
  ASSERT_FALSE(Packages.empty());
  for (const std::string& P : Packages) {
    EXPECT_EQ(fs::path(P).extension(), ".zip") << P;
    std::string Out;
    EXPECT_EQ(Sh("unzip -tq 'right/" + P + "'", &Out), 0) << P << ": " << Out;
  }
  EXPECT_EQ(CheckWithPython("right", ""), "a.txt empty.txt secret.bin sub/b.txt\n");
  EXPECT_TRUE(fs::is_empty(Shared)) << fs::directory_iterator(Shared)->path();
  fs::remove_all(Shared);
}

} // namespace
