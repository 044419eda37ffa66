// Whole runs, made with ADD and run with "/RUN=", of profiles that zip
// what they copy where a side is a server (vsftpd, sshd): files zipped one
// by one onto the server, zip packages uploaded to it, and files of the
// server zipped from a temporary copy that never stays. What arrives is
// unpacked by Python's zipfile and compared byte by byte with the source.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <vector>

#include "FtpRunSupport.h"
#include "peers/SshServers.h"

namespace remote_routes {

using namespace ftp_runs;
using peers::TSshServer;

namespace fs = std::filesystem;

enum class TKind { Ftp, Sftp };
struct TRouteServer {
  const char* Name;
  TKind Kind;
};
void PrintTo(const TRouteServer& C, std::ostream* O) {
  *O << C.Name;
}

class RemoteRoutes : public RemoteRunTest, public ::testing::WithParamInterface<TRouteServer> {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    for (const char* D : {"local", "logs", "db", "server", "out"})
      fs::create_directories(Dir + "/" + D);
    ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
    TempFolder = std::make_unique<TProgramTempFolder>(Temp);
    std::string Error;
    if (GetParam().Kind == TKind::Ftp) {
      Ftp = std::make_unique<TFtpServer>(TFtpServerKind::Vsftpd, TFtpServerTls::None,
                                         Dir + "/server");
      ASSERT_TRUE(Ftp->Start(Error)) << Error;
      Remote = Ftp->LocalWork() + "/data";
    } else {
      // The server's account reaches its data folder through the test's.
      ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
      Ssh = std::make_unique<TSshServer>(Dir + "/server");
      Ssh->WantPasswordAccount();
      ASSERT_TRUE(Ssh->Start(Error)) << Error;
      Remote = Ssh->Data() + "/data";
    }
    fs::create_directories(Remote);
    Own(Remote);
  }
  void TearDown() override {
    if (Ftp) Ftp->Stop();
    if (Ssh) Ssh->Stop();
    TempFolder.reset();
  }
  void Own(const std::string& At) {
    auto One = [&](const std::string& P) { Ftp ? Ftp->Own(P) : Ssh->Own(P); };
    One(At);
    std::error_code Ec;
    for (const auto& E : fs::recursive_directory_iterator(At, Ec))
      One(E.path().string());
  }
  std::string Url() const {
    if (Ftp) {
      const std::string Work = Ftp->WorkFolder() == "/" ? "" : Ftp->WorkFolder();
      return "ftp://" + Ftp->User() + ":" + Ftp->Password() + "@" + Ftp->Host() + ":" +
             std::to_string(Ftp->Port()) + Work + "/data/";
    }
    return "sftp://" + Ssh->PasswordUser() + ":" + Ssh->Password() +
           "@127.0.0.1:" + std::to_string(Ssh->Port()) + Remote + "/";
  }
  std::string Settings(const char* Side) const {
    return std::string("/") + Side + "FTPSettings=" + (Ftp ? "FTP1:Passive=Y" : "SFTP:Flags=UTF8");
  }
  std::string Password() const { return Ftp ? Ftp->Password() : Ssh->Password(); }
  // A profile from the local folder to the server (ToServer) or back.
  void AddProfile(const std::string& Name, bool ToServer, std::vector<std::string> Extra) {
    std::vector<std::string> S{"/MODE=EXACTMIRROR"};
    if (ToServer) {
      S.insert(S.end(), {"/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()), Settings("Right")});
    } else {
      S.insert(S.end(), {"/LEFT=" + Side(Url()), Settings("Left"), "/RIGHT=" + Dir + "/local/"});
    }
    S.insert(S.end(), Extra.begin(), Extra.end());
    const TAppRun Made = Add(Name, S);
    ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
  }
  TAppRun RunProfile(const std::string& Name) {
    std::vector<std::string> Args{"/INI=" + Ini, "/RUN=" + Name};
    if (Ssh) Args.push_back("/ACCEPTSERVER");
    return Run(Args);
  }
  void MakeTree(const std::string& At, time_t T) {
    int N = 0;
    for (const char* Name : OddNames) {
      ++N;
      Put(At + "/" + Name, std::string(Name) + " " + std::to_string(N), T - 60 * N);
      Put(At + "/sub dir/" + Name, "in sub " + std::string(Name), T - 7 * N);
    }
    Put(At + "/empty", "", T - 3600);
    Put(At + "/sub dir/deeper/big.bin", RandomBytes(300000, 5), T - 86400 * 3);
  }
  // Every file below From is a zip archive that Python's zipfile tests
  // clean; their members are unpacked into Dir/out (Each: an archive of one
  // file, unpacked into the folder it stands in). Empty when all went well,
  // else what was wrong.
  std::string Unpack(const std::string& From, bool Each) {
    const std::string Script = "import zipfile,os,sys\n"
                               "root,out,each=sys.argv[1],sys.argv[2],sys.argv[3]=='each'\n"
                               "for d,_,fs in os.walk(root):\n"
                               "  for f in fs:\n"
                               "    p=os.path.join(d,f)\n"
                               "    if not f.endswith('.zip'):\n"
                               "      print('not a zip: '+p); continue\n"
                               "    z=zipfile.ZipFile(p)\n"
                               "    bad=z.testzip()\n"
                               "    if bad: print('damaged: '+p+': '+bad); continue\n"
                               "    if each and len(z.infolist())!=1: print('members: '+p)\n"
                               "    z.extractall(os.path.join(out,os.path.relpath(d,root))"
                               " if each else out)\n";
    WriteFileText(Dir + "/unpack.py", Script);
    fs::remove_all(Dir + "/out");
    fs::create_directories(Dir + "/out");
    const TAppRun R = RunProgram(
        "/usr/bin/env",
        {"python3", Dir + "/unpack.py", From, Dir + "/out", Each ? "each" : "packages"}, Home, Dir);
    return R.Exit == 0 ? R.Output : "python failed: " + R.Output;
  }
  // The program's temporary folder holds nothing of the run.
  void ExpectTempEmpty() {
    std::string Left;
    std::error_code Ec;
    for (const auto& E : fs::recursive_directory_iterator(Temp, Ec))
      if (!E.is_directory()) Left += E.path().string() + "\n";
    EXPECT_EQ(Left, "") << LogsText();
  }
  void ExpectNoPassword(const std::string& Output) {
    EXPECT_EQ(Output.find(Password()), std::string::npos) << Output;
    EXPECT_EQ(LogsText().find(Password()), std::string::npos);
  }
  bool HaveSevenZip() {
    return RunProgram("/bin/sh", {"-c", "command -v 7z"}, Home, Dir).Exit == 0;
  }
  // The volumes "Base.z01", "Base.z02", ... among Files, without a gap,
  // and the ".zip" that ends them; -1 when that one is missing.
  static int VolumesOf(const std::map<std::string, int64_t>& Files, const std::string& Base) {
    int N = 0;
    auto Volume = [&](int I) { return Base + (I < 10 ? ".z0" : ".z") + std::to_string(I); };
    while (Files.count(Volume(N + 1)))
      ++N;
    return N;
  }
  // Member of the archive at Last (its ".zip" file, the volumes beside it)
  // as 7z reads the set, which it tests first; "" when it cannot.
  std::string JoinedMember(const std::string& Last, const std::string& Member) {
    fs::remove_all(Dir + "/out");
    fs::create_directories(Dir + "/out");
    const TAppRun Test = RunProgram("/usr/bin/env", {"7z", "t", Last}, Home, Dir);
    if (Test.Exit != 0) return "7z t failed: " + Test.Output;
    const TAppRun X =
        RunProgram("/usr/bin/env", {"7z", "e", "-o" + Dir + "/out", Last, Member}, Home, Dir);
    if (X.Exit != 0) return "7z e failed: " + X.Output;
    return ReadFileText(Dir + "/out/" + Member);
  }
  bool HavePython() {
    return RunProgram("/bin/sh", {"-c", "command -v python3"}, Home, Dir).Exit == 0;
  }

  const std::string Temp = Dir + "/tmp";
  std::unique_ptr<TProgramTempFolder> TempFolder;
  std::unique_ptr<TFtpServer> Ftp;
  std::unique_ptr<TSshServer> Ssh;
  std::string Remote;
};

// Each file reaches the server as an archive of its own, name + ".s" +
// size + ".zip", made locally and uploaded; a second run finds nothing to
// do and a changed file replaces its archive.
TEST_P(RemoteRoutes, FilesZippedOneByOneArriveOnTheServerAsTheirOwnArchives) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Name = Unique("zip each up");
  AddProfile(Name, true, {"/ZipFilesIndividually=Yes"});
  const TAppRun Up = RunProfile(Name);
  ASSERT_EQ(Up.Exit, ecSuccess) << Up.Output << LogsText();
  EXPECT_TRUE(fs::exists(Remote + "/sub dir/deeper/big.bin.s300000.zip"))
      << Listed(SizesIn(Remote + "/sub dir/deeper"));
  EXPECT_TRUE(fs::exists(Remote + "/empty.s0.zip"));
  EXPECT_EQ(Unpack(Remote, true), "");
  EXPECT_EQ(Differences(ContentsBelow(Dir + "/local"), ContentsBelow(Dir + "/out")), "")
      << Up.Output << LogsText();
  ExpectTempEmpty();
  EXPECT_NOTHING_TO_DO(RunProfile(Name));

  Put(Dir + "/local/sub dir/#hash", "changed, and longer", T + 3600);
  const TAppRun Changed = RunProfile(Name);
  ASSERT_EQ(Changed.Exit, ecSuccess) << Changed.Output << LogsText();
  EXPECT_EQ(Unpack(Remote, true), "");
  EXPECT_EQ(Differences(ContentsBelow(Dir + "/local"), ContentsBelow(Dir + "/out")), "")
      << Changed.Output << LogsText();
  ExpectTempEmpty();
  ExpectNoPassword(Up.Output + Changed.Output);
}

// The files of a run reach the server in zip packages, built locally and
// uploaded under their names.
TEST_P(RemoteRoutes, ZipPackagesAreBuiltAndUploadedToTheServer) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  const std::string Name = Unique("packages up");
  AddProfile(Name, true, {"/UseZIPPackages=Yes", "/FilesPerPackage=7"});
  const TAppRun Up = RunProfile(Name);
  ASSERT_EQ(Up.Exit, ecSuccess) << Up.Output << LogsText();
  const auto Packages = SizesIn(Remote);
  EXPECT_EQ(Packages.size(), 3u) << Listed(Packages);
  const std::regex Named(R"(Backup \d+\.\d+\.\d+-\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d(-\d)?\.zip)");
  for (const auto& [P, Size] : Packages)
    EXPECT_TRUE(std::regex_match(P, Named)) << P;
  EXPECT_EQ(Unpack(Remote, false), "");
  EXPECT_EQ(Differences(ContentsBelow(Dir + "/local"), ContentsBelow(Dir + "/out")), "")
      << Up.Output << LogsText();
  ExpectTempEmpty();
  ExpectNoPassword(Up.Output);
}

// Files of the server that are zipped come through a temporary file of the
// program's, which is gone after the run, also when a download failed.
TEST_P(RemoteRoutes, FilesOfTheServerAreZippedFromATemporaryCopyThatNeverStays) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  const time_t T = time(nullptr) - 86400;
  MakeTree(Remote, T);
  Own(Remote);
  struct TCase {
    const char* What;
    const char* Setting;
    bool Each;
  };
  for (const TCase& C : {TCase{"each", "/ZipFilesIndividually=Yes", true},
                         TCase{"packages", "/UseZIPPackages=Yes", false}}) {
    SCOPED_TRACE(C.What);
    fs::remove_all(Dir + "/local");
    fs::create_directories(Dir + "/local");
    const std::string Name = Unique(std::string("zip down ") + C.What);
    AddProfile(Name, false, {C.Setting});
    const TAppRun Down = RunProfile(Name);
    ASSERT_EQ(Down.Exit, ecSuccess) << Down.Output << LogsText();
    EXPECT_EQ(Unpack(Dir + "/local", C.Each), "");
    EXPECT_EQ(Differences(ContentsBelow(Remote), ContentsBelow(Dir + "/out")), "")
        << Down.Output << LogsText();
    ExpectTempEmpty();
  }
}

// A file of the server that cannot be read fails its row and the run, the
// others arrive, and the temporary copy of none of them stays.
TEST_P(RemoteRoutes, AFailedDownloadOfAFileToZipFailsItsRowAndLeavesNoTemporaryFile) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  const time_t T = time(nullptr) - 86400;
  Put(Remote + "/good.txt", "good", T);
  Put(Remote + "/sub/also good.txt", RandomBytes(200000, 3), T);
  Put(Remote + "/sub/locked.txt", "the server may not read this", T);
  Own(Remote);
  ASSERT_EQ(chmod((Remote + "/sub/locked.txt").c_str(), 0), 0);
  for (const char* Setting : {"/ZipFilesIndividually=Yes", "/UseZIPPackages=Yes"}) {
    SCOPED_TRACE(Setting);
    fs::remove_all(Dir + "/local");
    fs::create_directories(Dir + "/local");
    const std::string Name = Unique(std::string("zip down failing ") + Setting);
    AddProfile(Name, false, {Setting});
    const TAppRun Down = RunProfile(Name);
    EXPECT_NE(Down.Exit, ecSuccess) << Down.Output << LogsText();
    EXPECT_NE(Down.Output.find("1 errors"), std::string::npos) << Down.Output;
    EXPECT_EQ(
        Unpack(Dir + "/local", std::string(Setting).find("Individually") != std::string::npos), "");
    const auto Got = ContentsBelow(Dir + "/out");
    EXPECT_EQ(Got.count("good.txt"), 1u) << Down.Output << LogsText();
    EXPECT_EQ(Got.count("sub/also good.txt"), 1u) << Down.Output << LogsText();
    EXPECT_EQ(Got.count("sub/locked.txt"), 0u);
    ExpectTempEmpty();
  }
}

// Killed while a package is uploaded, the run leaves no package under its
// name on the server; the next run sends the files again and completes.
TEST_P(RemoteRoutes, AKillDuringThePackageUploadLeavesNoPackageAndTheNextRunCompletes_Slow) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/small.txt", "small", T);
  // Large enough to be killed in its upload: the speed limit does not pace
  // a package's upload.
  PutLarge(Dir + "/local/sub/big.bin", 96 * MiB, 11, T);
  const std::string Name = Unique("packages killed");
  AddProfile(Name, true, {"/UseZIPPackages=Yes", "/ZipCompressionLevel=0"});
  // Asked for with the server's account known: the first run of an SFTP
  // side stores the server's key (the killed run has no time for it).
  if (Ssh) {
    const std::string Probe = Unique("packages probe");
    AddProfile(Probe, true, {"/UseZIPPackages=Yes"});
    ASSERT_EQ(RunProfile(Probe).Exit, ecSuccess);
    for (const auto& [P, Size] : SizesIn(Remote))
      fs::remove(Remote + "/" + P);
  }
  const auto Left = KilledWhen(
      Name,
      [&](pid_t) {
        for (const auto& [P, Size] : SizesIn(Remote))
          if (Size >= 4 * MiB) return true;
        return false;
      },
      Remote);
  for (const auto& [P, Size] : Left) {
    const bool Final = P.size() > 4 && P.substr(P.size() - 4) == ".zip";
    EXPECT_FALSE(Final) << "a package under its name: " << P << " " << Size;
  }
  const TAppRun Next = RunProfile(Name);
  ASSERT_EQ(Next.Exit, ecSuccess) << Next.Output << LogsText();
  EXPECT_EQ(Unpack(Remote, false), "") << Listed(SizesIn(Remote));
  EXPECT_EQ(Differences(ContentsBelow(Dir + "/local"), ContentsBelow(Dir + "/out")), "")
      << Next.Output << LogsText();
  ExpectTempEmpty();
}

// An upload the server refuses fails the run; the next run, with the
// server willing again, sends every file in a package.
TEST_P(RemoteRoutes, ARefusedPackageUploadFailsTheRunAndTheNextRunSendsTheFiles) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  const time_t T = time(nullptr) - 86400;
  const std::string Name = Unique("packages refused");
  AddProfile(Name, true, {"/UseZIPPackages=Yes"});
  // A first run with nothing to send measures an FTP server's time zone,
  // which a folder the server does not let the program write refuses.
  std::filesystem::create_directories(Dir + "/local");
  const TAppRun First = RunProfile(Name);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  MakeTree(Dir + "/local", T);
  ASSERT_EQ(chmod(Remote.c_str(), 0555), 0);
  const TAppRun Refused = RunProfile(Name);
  ASSERT_EQ(chmod(Remote.c_str(), 0755), 0);
  EXPECT_NE(Refused.Exit, ecSuccess) << Refused.Output << LogsText();
  EXPECT_TRUE(SizesIn(Remote).empty()) << Listed(SizesIn(Remote));
  EXPECT_NE(LogsText().find("ZIP Package transfer error: "), std::string::npos) << LogsText();
  const TAppRun Next = RunProfile(Name);
  ASSERT_EQ(Next.Exit, ecSuccess) << Next.Output << LogsText();
  EXPECT_EQ(Unpack(Remote, false), "");
  EXPECT_EQ(Differences(ContentsBelow(Dir + "/local"), ContentsBelow(Dir + "/out")), "")
      << Next.Output << LogsText();
  // The package the refused run kept went with the next run.
  ExpectTempEmpty();
}

// A file whose archive is split into volumes reaches the server as all its
// volumes, which join into one standard archive; a second run finds
// nothing to do, and a profile copying back fetches the volumes and
// unpacks the file whole.
TEST_P(RemoteRoutes, AFileZippedIntoVolumesArrivesAsItsVolumesAndComesBackWhole) {
  if (!HaveSevenZip()) GTEST_SKIP() << "7z is not installed";
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/small.txt", "small", T);
  Put(Dir + "/local/sub dir/big.bin", RandomBytes(300000, 9), T - 60);
  const std::string Name = Unique("zip each split");
  AddProfile(Name, true, {"/ZipFilesIndividually=Yes", "/MaxPackageSize=100000"});
  const TAppRun Up = RunProfile(Name);
  ASSERT_EQ(Up.Exit, ecSuccess) << Up.Output << LogsText();
  const auto Sub = SizesIn(Remote + "/sub dir");
  const int Volumes = VolumesOf(Sub, "big.bin.s300000");
  EXPECT_GE(Volumes, 2) << Listed(Sub);
  EXPECT_EQ(Sub.size(), size_t(Volumes) + 1) << Listed(Sub);
  EXPECT_TRUE(JoinedMember(Remote + "/sub dir/big.bin.s300000.zip", "big.bin") ==
              ReadFileText(Dir + "/local/sub dir/big.bin"))
      << Up.Output << LogsText();
  EXPECT_EQ(JoinedMember(Remote + "/small.txt.s5.zip", "small.txt"), "small");
  ExpectTempEmpty();
  const TAppRun Again = RunProfile(Name);
  EXPECT_NE(Again.Output.find("Es gab nichts zu tun."), std::string::npos)
      << Again.Output << LogsText();

  // Back from the server: every volume comes down, and none stays.
  fs::create_directories(Dir + "/back");
  const std::string Back = Unique("zip each split back");
  const TAppRun Made =
      Add(Back, {"/MODE=STANDARD", "/LEFT=" + Dir + "/back/", "/RIGHT=" + Side(Url()),
                 Settings("Right"), "/LeftToRight=No", "/RightToLeft=Yes",
                 "/ZipFilesIndividually=Yes", "/MaxPackageSize=100000"});
  ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
  const TAppRun Down = RunProfile(Back);
  ASSERT_EQ(Down.Exit, ecSuccess) << Down.Output << LogsText();
  EXPECT_EQ(Differences(ContentsBelow(Dir + "/local"), ContentsBelow(Dir + "/back")), "")
      << Down.Output << LogsText();
  ExpectTempEmpty();
}

// Killed while the volumes of a split archive go up, the run leaves no
// archive under its ".zip" name, neither a new one nor one from before
// whose volumes are being replaced; the next run sends the file again, and
// what the server then holds joins into the file.
TEST_P(RemoteRoutes, AKillAmongTheVolumesLeavesNoArchiveUnderItsNameAndTheNextRunCompletes_Slow) {
  if (!HaveSevenZip()) GTEST_SKIP() << "7z is not installed";
  const time_t T = time(nullptr) - 86400;
  const std::string Name = Unique("zip split killed");
  // The speed limit (MB/s) keeps the volumes going up long enough to be
  // killed among them, also when a busy machine is slow to see the moment.
  AddProfile(Name, true,
             {"/ZipFilesIndividually=Yes", "/ZipCompressionLevel=0",
              "/MaxPackageSize=" + std::to_string(3 * MiB), "ObeySpeedLimit=Yes", "SpeedLimit=3"});
  if (Ssh) {
    // The server's key is stored by a first run that has time for it.
    const std::string Probe = Unique("zip split probe");
    AddProfile(Probe, true, {"/FileMasks=nothing.txt"});
    ASSERT_EQ(RunProfile(Probe).Exit, ecSuccess);
  }
  const std::string Archive = "big.bin.s" + std::to_string(12 * MiB);
  struct TCase {
    const char* What;
    bool Before; // an archive of the same name is on the server
  };
  for (const TCase& C : {TCase{"new", false}, TCase{"replaced", true}}) {
    SCOPED_TRACE(C.What);
    for (const auto& [P, Size] : SizesIn(Remote))
      fs::remove(Remote + "/" + P);
    const time_t Now = T + (C.Before ? 60 : 0);
    if (C.Before) {
      PutLarge(Dir + "/local/big.bin", 12 * MiB, 23, T - 60);
      ASSERT_EQ(RunProfile(Name).Exit, ecSuccess) << LogsText();
    }
    PutLarge(Dir + "/local/big.bin", 12 * MiB, 17, Now);
    const auto Left = KilledWhen(
        Name,
        [&](pid_t) {
          // A volume of this run is whole on the server, the next on its way.
          const auto Files = SizesIn(Remote);
          int Written = 0;
          for (const auto& [P, Size] : Files) {
            struct stat St {};
            if (P.rfind(Archive + ".z", 0) == 0 && P != Archive + ".zip" &&
                stat((Remote + "/" + P).c_str(), &St) == 0 && St.st_mtime == Now)
              ++Written;
          }
          return Written >= 1 && std::any_of(Files.begin(), Files.end(), [](const auto& F) {
                   return F.first.rfind(".~qv", 0) == 0;
                 });
        },
        Remote);
    EXPECT_EQ(Left.count(Archive + ".zip"), 0u) << Listed(Left);
    const TAppRun Next = RunProfile(Name);
    ASSERT_EQ(Next.Exit, ecSuccess) << Next.Output << LogsText();
    const auto After = SizesIn(Remote);
    EXPECT_EQ(After.size(), size_t(VolumesOf(After, Archive)) + 1) << Listed(After);
    EXPECT_TRUE(JoinedMember(Remote + "/" + Archive + ".zip", "big.bin") ==
                ReadFileText(Dir + "/local/big.bin"));
    ExpectTempEmpty();
    EXPECT_NOTHING_TO_DO(RunProfile(Name));
  }
}

// A speed limit the user set holds for every upload: a file's volumes and a
// zip package go up no faster than it allows.
TEST_P(RemoteRoutes, VolumesAndPackagesGoUpWithinTheSpeedLimit) {
  const time_t T = time(nullptr) - 86400;
  struct TCase {
    const char* What;
    std::vector<std::string> Settings;
  };
  const TCase Cases[] = {
      {"volumes", {"/ZipFilesIndividually=Yes", "/MaxPackageSize=" + std::to_string(MiB / 2)}},
      {"package", {"/UseZIPPackages=Yes"}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    for (const auto& [P, Size] : SizesIn(Remote))
      fs::remove(Remote + "/" + P);
    fs::remove_all(Dir + "/local");
    fs::create_directories(Dir + "/local");
    Put(Dir + "/local/big.bin", RandomBytes(3 * MiB / 2, 29), T);
    const std::string Name = Unique(std::string("zip speed ") + C.What);
    std::vector<std::string> S = C.Settings;
    S.insert(S.end(), {"/ZipCompressionLevel=0", "ObeySpeedLimit=Yes", "SpeedLimit=1"});
    AddProfile(Name, true, S);
    const auto Start = std::chrono::steady_clock::now();
    const TAppRun R = RunProfile(Name);
    const double Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    ASSERT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
    EXPECT_FALSE(SizesIn(Remote).empty());
    // 1.5 MiB at 1 MiB/s: a second at least, of which half may be banked;
    // unlimited it takes a tenth of that here.
    EXPECT_GE(Seconds, 1.0) << R.Output << LogsText();
  }
}

// A profile with an external copying tool: the files the tool does not
// take (smaller than its least size) go into packages, and the tool carries
// each package; a tool that fails lets the program upload the package where
// its definition falls back, and fails the run where it does not.
TEST_P(RemoteRoutes, ZipPackagesAreCarriedByTheExternalToolWhereItsDefinitionSays) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  const time_t T = time(nullptr) - 86400;
  MakeTree(Dir + "/local", T);
  struct TCase {
    const char* What;
    const char* Body;
    const char* FallBack;
    bool Succeeds;
  };
  const TCase Cases[] = {
      {"carried by the tool", "rel=\"${2##*/data/}\"; cp -- \"$1\" \"$REMOTE/$rel\"", "N", true},
      {"the tool fails, falls back", "exit 3", "Y", true},
      {"the tool fails, no fall-back", "exit 3", "N", false},
  };
  int N = 0;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    for (const auto& [P, Size] : SizesIn(Remote))
      fs::remove(Remote + "/" + P);
    fs::remove_all(Dir + "/tool");
    fs::create_directories(Dir + "/tool");
    const std::string Script = Dir + "/tool/tool.sh";
    ASSERT_TRUE(WriteFileText(Script, "#!/bin/sh\nREMOTE='" + Remote + "'\nf=$(mktemp '" + Dir +
                                          "/tool/call.XXXXXX')\n"
                                          "printf '%s\\n' \"$2\" > \"$f\"\n" +
                                          C.Body + "\n"));
    ASSERT_EQ(chmod(Script.c_str(), 0755), 0);
    const std::string Tool = "carrier" + std::to_string(++N);
    // Left to right only; files of 1,000,000 bytes and more; the fall-back.
    const std::string Section = "[ExternalCopyingTools]\r\n";
    std::string Ini8 = ReadFileText(Ini);
    if (Ini8.find(Section) == std::string::npos) Ini8 += "\r\n" + Section;
    Ini8.insert(Ini8.find(Section) + Section.size(),
                Tool + "=" + Script + " \"$fromfilepath\" \"$tofilepath\"\xDF\xDF\xDF\xDF" +
                    "1000000\xDF\xDF\xDF" + C.FallBack + "\r\n");
    ASSERT_TRUE(WriteFileText(Ini, Ini8));
    const std::string Name = Unique(std::string("packages by tool ") + std::to_string(N));
    AddProfile(Name, true, {"/UseZIPPackages=Yes", "/ExternalCopyingTool=" + Tool});
    const TAppRun R = RunProfile(Name);
    // The tool was given each package, and nothing else.
    std::vector<std::string> Given;
    for (const auto& E : fs::directory_iterator(Dir + "/tool"))
      if (E.path().filename().string().rfind("call.", 0) == 0)
        Given.push_back(ReadFileText(E.path().string()));
    ASSERT_EQ(Given.size(), 1u) << R.Output << LogsText();
    EXPECT_NE(Given[0].find("/Backup "), std::string::npos) << Given[0];
    EXPECT_EQ(Given[0].find(Password()), std::string::npos) << Given[0];
    if (!C.Succeeds) {
      EXPECT_NE(R.Exit, ecSuccess) << R.Output << LogsText();
      EXPECT_TRUE(SizesIn(Remote).empty()) << Listed(SizesIn(Remote));
      EXPECT_NE(LogsText().find("ZIP Package transfer error: "), std::string::npos) << LogsText();
      continue;
    }
    ASSERT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
    EXPECT_EQ(SizesIn(Remote).size(), 1u) << Listed(SizesIn(Remote));
    EXPECT_EQ(Unpack(Remote, false), "");
    EXPECT_EQ(Differences(ContentsBelow(Dir + "/local"), ContentsBelow(Dir + "/out")), "")
        << R.Output << LogsText();
    ExpectTempEmpty();
    ExpectNoPassword(R.Output);
  }
}

// Killed while a file of the server that is zipped comes down, the run
// leaves its temporary copy; the next run removes it and completes.
TEST_P(RemoteRoutes, AKillDuringTheDownloadOfAFileToZipLeavesNothingAfterTheNextRun_Slow) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  const time_t T = time(nullptr) - 86400;
  PutLarge(Remote + "/big.bin", 16 * MiB, 13, T);
  Put(Remote + "/small.txt", "small", T);
  Own(Remote);
  const std::string Name = Unique("zip down killed");
  // The speed limit keeps the download going long enough to be killed in it.
  AddProfile(Name, false,
             {"/ZipFilesIndividually=Yes", "/ZipCompressionLevel=0", "ObeySpeedLimit=Yes",
              "SpeedLimit=8"});
  if (Ssh) {
    // The server's key is stored by a first run that has time for it.
    const std::string Probe = Unique("zip down probe");
    AddProfile(Probe, false, {"/ZipFilesIndividually=Yes", "/FileMasks=small.txt"});
    ASSERT_EQ(RunProfile(Probe).Exit, ecSuccess);
  }
  (void)KilledWhen(
      Name,
      [&](pid_t) {
        // The program renames and removes its work files meanwhile: an
        // entry gone between the listing and its size is no error.
        std::error_code Ec;
        for (fs::recursive_directory_iterator It(Temp, Ec), End; !Ec && It != End;
             It.increment(Ec)) {
          std::error_code Gone;
          if (It->is_regular_file(Gone) && It->file_size(Gone) >= 4 * uint64_t(MiB) && !Gone)
            return true;
        }
        return false;
      },
      Temp);
  const TAppRun Next = RunProfile(Name);
  ASSERT_EQ(Next.Exit, ecSuccess) << Next.Output << LogsText();
  EXPECT_EQ(Unpack(Dir + "/local", true), "");
  EXPECT_EQ(Differences(ContentsBelow(Remote), ContentsBelow(Dir + "/out")), "")
      << Next.Output << LogsText();
  ExpectTempEmpty();
}

const TRouteServer Servers[] = {{"vsftpd", TKind::Ftp}, {"sshd", TKind::Sftp}};
INSTANTIATE_TEST_SUITE_P(Servers, RemoteRoutes, ::testing::ValuesIn(Servers),
                         [](const auto& I) { return std::string(I.param.Name); });

} // namespace remote_routes
