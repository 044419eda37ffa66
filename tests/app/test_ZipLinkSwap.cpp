// Whole runs that write zip archives into a folder below the right side,
// where that folder is swapped for a link to a folder outside the side once
// the run has started (by the run's own before-command): the package
// transfer, its resume by the next run and the single-file archives write,
// rename and remove nothing outside the side, and the run reports the
// failure. As root and as uid 65534 over folders of that user.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>

#include "AppTestSupport.h"
#include "ExitCodes.h"

namespace {

namespace fs = std::filesystem;

// What happens in one folder (not below it), as "<event> <name>" lines.
class TFolderWatch {
public:
  explicit TFolderWatch(const std::string& Folder) : FFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (FFd >= 0)
      inotify_add_watch(FFd, Folder.c_str(),
                        IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO |
                            IN_ATTRIB | IN_CLOSE_WRITE);
  }
  ~TFolderWatch() {
    if (FFd >= 0) close(FFd);
  }
  TFolderWatch(const TFolderWatch&) = delete;
  TFolderWatch& operator=(const TFolderWatch&) = delete;
  bool Valid() const { return FFd >= 0; }
  std::string Events() {
    std::string R;
    alignas(inotify_event) char Buf[8192];
    for (ssize_t N; (N = read(FFd, Buf, sizeof Buf)) > 0;) {
      for (char* P = Buf; P < Buf + N;) {
        const auto* E = reinterpret_cast<const inotify_event*>(P);
        R += "event " + std::to_string(E->mask) + " " + (E->len ? E->name : "") + "\n";
        P += sizeof(inotify_event) + E->len;
      }
    }
    return R;
  }

private:
  int FFd;
};

class ZipLinkSwap : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    MakeSides();
    mkdir((Dir + "/left/sub").c_str(), 0755);
    WriteFileText(Dir + "/left/sub/b.txt", std::string(20000, 'b') + "end");
    WriteFileText(Dir + "/left/empty.txt", "");
    mkdir(Outside.c_str(), 0755);
    WriteFileText(Outside + "/keep.txt", "not the side's");
  }
  // A before-command that swaps Dir/Folder for a link to the outside
  // folder, as the folder's owner could; it does nothing once the link is
  // there or Dir/noswap exists.
  UnicodeString SwapCommand(const std::string& Folder) {
    const std::string F = Dir + "/" + Folder;
    WriteFileText(Dir + "/swap.sh", "[ -e '" + Dir + "/noswap' ] && exit 0\n[ -L '" + F +
                                        "' ] && exit 0\nmv '" + F + "' '" + F + ".old' && ln -s '" +
                                        Outside + "' '" + F + "'\n");
    return UTF8Decode("/bin/sh " + Dir + "/swap.sh");
  }
  // Dir/Folder (made new) is swapped by the profile's before-command; the
  // tree becomes the user's and the outside folder is watched from now on.
  template <class F>
  void Prepare(bool Nobody, const std::string& Name, const std::string& Folder, F Set) {
    fs::remove(Dir + "/noswap");
    fs::remove_all(Dir + "/" + Folder);
    mkdir((Dir + "/" + Folder).c_str(), 0755);
    const UnicodeString Swap = SwapCommand(Folder);
    StoreProfile(Name, "left", "right", [&](tSyncProfileBase& P) {
      P.Subfolders = true;
      P.ExecuteBefore = Swap;
      Set(P);
    });
    OwnTree(Nobody);
    OutsideBefore = TreeDigest(Outside);
    Watch = std::make_unique<TFolderWatch>(Outside);
    ASSERT_TRUE(Watch->Valid());
  }
  // The run failed, and neither the outside folder nor the folder moved
  // aside got anything.
  void ExpectFailedLeavingTheOutsideAlone(const TAppRun& R, const std::string& Folder) {
    EXPECT_NE(R.Exit, ecSuccess) << R.Output << Logs();
    EXPECT_EQ(Watch->Events(), "") << "the outside folder was touched\n" << Logs();
    EXPECT_EQ(TreeDigest(Outside), OutsideBefore);
    EXPECT_TRUE(fs::is_empty(Dir + "/" + Folder + ".old")) << Logs();
  }
  void Unswap(const std::string& Folder) {
    const std::string F = Dir + "/" + Folder;
    ASSERT_EQ(unlink(F.c_str()), 0);
    ASSERT_EQ(rename((F + ".old").c_str(), F.c_str()), 0);
    WriteFileText(Dir + "/noswap", "");
  }
  // The program as root, or as uid and gid 65534 over folders of that user.
  TAppRun RunAs(bool Nobody, const std::string& Profile) {
    const std::vector<std::string> Args{"/INI=" + Ini, "/RUN=" + Profile};
    if (!Nobody) return Run(Args);
    std::vector<std::string> A{"--reuid=65534", "--regid=65534", "--clear-groups",
                               ProgramUnderTestPath()};
    A.insert(A.end(), Args.begin(), Args.end());
    return RunProgram("/usr/bin/setpriv", A, Home, Dir);
  }
  // The folders become the user's own (as the program wants its
  // configuration), before the outside folder is watched.
  void OwnTree(bool Nobody) { ChownTree(Dir, Nobody ? 65534 : geteuid()); }
  void ChownTree(const std::string& Root, uid_t Uid) {
    ASSERT_EQ(lchown(Root.c_str(), Uid, Uid), 0);
    for (const auto& E : fs::recursive_directory_iterator(Root))
      ASSERT_EQ(lchown(E.path().c_str(), Uid, Uid), 0) << E.path();
  }
  // Skips where the case cannot run; true when it can.
  bool CanRunAs(bool Nobody) {
    if (!Nobody) return true;
    if (geteuid() != 0) return false;
    EXPECT_EQ(chmod(Dir.c_str(), 0755), 0);
    return true;
  }
  std::string Logs() { return LogsText(); }
  int Sh(const std::string& Cmd, std::string* Out = nullptr) {
    const TAppRun R = RunProgram("/bin/sh", {"-c", Cmd}, Home, Dir);
    if (Out) *Out = R.Output;
    return R.Exit;
  }
  // The archive tests clean with unzip and, where it is installed, 7z.
  void ExpectReadsBack(const std::string& Archive) {
    std::string Out;
    EXPECT_EQ(Sh("unzip -tq '" + Archive + "'", &Out), 0) << Archive << ": " << Out;
    if (Sh("command -v 7z >/dev/null") == 0) {
      EXPECT_EQ(Sh("7z t '" + Archive + "' >/dev/null", &Out), 0) << Archive << ": " << Out;
    }
  }
  std::vector<std::string> Zips(const std::string& Folder) {
    std::vector<std::string> R;
    std::error_code Ec;
    for (const auto& E : fs::recursive_directory_iterator(Folder, Ec))
      if (E.path().extension() == ".zip") R.push_back(E.path().string());
    std::sort(R.begin(), R.end());
    return R;
  }

  const std::string Outside = Dir + "/outside";
  std::map<std::string, std::string> OutsideBefore;
  std::unique_ptr<TFolderWatch> Watch;
  const std::string Temp = Dir + "/tmp";
  TProgramTempFolder TempFolder{Temp};
};

TEST_F(ZipLinkSwap, PackagesNeverReachAnIncomingFolderSwappedForALink) {
  for (const bool Nobody : {false, true}) {
    SCOPED_TRACE(Nobody ? "as uid 65534" : "as root");
    if (!CanRunAs(Nobody)) continue;
    const std::string Incoming = "right/Incoming Quorvanta Packages";
    fs::remove_all(Dir + "/" + Incoming + ".old");
    const std::string Name = Unique(Nobody ? "Swapped Incoming Nobody" : "Swapped Incoming");
    Prepare(Nobody, Name, Incoming, [](tSyncProfileBase& P) {
      P.UseZIPPackages = true;
      P.UseRemoteUnzipService = true;
    });

    // The run that finds its folder swapped, then the next run that takes
    // up the upload the first one kept.
    for (const char* Step : {"run", "resume"}) {
      SCOPED_TRACE(Step);
      ExpectFailedLeavingTheOutsideAlone(RunAs(Nobody, Name), Incoming);
      // The packages wait in the temporary folder.
      EXPECT_FALSE(Zips(Temp).empty()) << Logs();
    }

    // With the folder back, the next run carries the packages there.
    Unswap(Incoming);
    const TAppRun R = RunAs(Nobody, Name);
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output << Logs();
    const std::vector<std::string> Arrived = Zips(Dir + "/" + Incoming);
    EXPECT_FALSE(Arrived.empty()) << Logs();
    for (const std::string& A : Arrived)
      ExpectReadsBack(A);
    EXPECT_TRUE(Zips(Temp).empty());
    EXPECT_EQ(Watch->Events(), "");
  }
}

TEST_F(ZipLinkSwap, SingleFileArchivesNeverReachAFolderSwappedForALink) {
  for (const bool Direct : {true, false}) {
    for (const bool Nobody : {false, true}) {
      SCOPED_TRACE(std::string(Direct ? "built at the destination" : "built in the temp folder") +
                   (Nobody ? ", as uid 65534" : ", as root"));
      if (!CanRunAs(Nobody)) continue;
      fs::remove_all(Dir + "/right");
      mkdir((Dir + "/right").c_str(), 0755);
      const std::string Name =
          Unique(std::string("Swapped Zipped ") + (Direct ? "D" : "T") + (Nobody ? " Nobody" : ""));
      Prepare(Nobody, Name, "right/sub", [&](tSyncProfileBase& P) {
        P.CompressIndividuallyR = true;
        P.ZipDirectlyToDest = Direct;
      });
      ExpectFailedLeavingTheOutsideAlone(RunAs(Nobody, Name), "right/sub");
      // The rest of the run was done.
      ExpectReadsBack(Dir + "/right/a.txt.s5.zip");
      EXPECT_TRUE(Zips(Temp).empty());
    }
  }
}

} // namespace
