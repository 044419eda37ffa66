// Whole runs as root whose versions folder or folder for deleted files lies
// outside the sides in a folder of uid 65534, who swaps it for a link to a
// root-only folder: before the run (by the run's before-command, as that
// user) or during it (once the first file arrived there). Nothing reaches
// the root-only folder, no file is lost, the run names the folder and
// fails; with the folder back, the next run keeps versions and deleted
// files as usual.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "FaultInjection.h"

namespace {

namespace fs = std::filesystem;

constexpr int FileCount = 200;
constexpr uid_t Nobody = 65534;

std::string Num(int I) {
  char B[8];
  snprintf(B, sizeof B, "%03d", I);
  return B;
}

// Puts a link of uid 65534 to Target in the place of Folder (the folder
// itself moved to Folder.old), as that user could at any moment of the run:
// once the first file arrived there. The run's renames wait meanwhile (the
// preloaded library holds them), so the swap lands at that moment on a busy
// machine too.
class TSwapOnceSomethingArrived {
public:
  TSwapOnceSomethingArrived(const std::string& Folder, const std::string& Target,
                            const std::string& Go)
      : FFolder(Folder), FTarget(Target), FGo(Go),
        FEnv({{"QV_FAULT_HOLD_DIR", Folder}, {"QV_FAULT_HOLD_UNTIL", Go}}),
        FThread([this] { Watch(); }) {}
  ~TSwapOnceSomethingArrived() {
    FStop = true;
    FThread.join();
  }
  TSwapOnceSomethingArrived(const TSwapOnceSomethingArrived&) = delete;
  TSwapOnceSomethingArrived& operator=(const TSwapOnceSomethingArrived&) = delete;
  bool Swapped() const { return FSwapped; }

private:
  void Watch() {
    const auto End = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::error_code Ec;
    while (!FStop && std::chrono::steady_clock::now() < End && fs::is_empty(FFolder, Ec) && !Ec)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!FStop && !Ec) {
      const std::string Link = FFolder + ".link";
      FSwapped = rename(FFolder.c_str(), (FFolder + ".old").c_str()) == 0 &&
                 symlink(FTarget.c_str(), Link.c_str()) == 0 &&
                 lchown(Link.c_str(), Nobody, Nobody) == 0 &&
                 rename(Link.c_str(), FFolder.c_str()) == 0;
    }
    WriteFileText(FGo, "");
  }
  const std::string FFolder, FTarget, FGo;
  FaultEnvironment FEnv;
  std::atomic<bool> FStop{false}, FSwapped{false};
  std::thread FThread;
};

class OwnFoldersLinkSwap : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root and uid 65534";
    ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
    MakeSides();
    fs::remove(Dir + "/left/a.txt");
    for (const std::string& F : {Theirs, Theirs + "/versions", Theirs + "/deleted"}) {
      ASSERT_EQ(mkdir(F.c_str(), 0755), 0);
      ASSERT_EQ(chown(F.c_str(), Nobody, Nobody), 0);
    }
    // Root's own files, under the names the run's files would get there.
    ASSERT_EQ(mkdir(Secret.c_str(), 0700), 0);
    for (int I = 0; I < FileCount; ++I) {
      WriteFileText(Secret + "/f" + Num(I) + ".txt", "root's");
      WriteFileText(Secret + "/f" + Num(I) + ".$1$.txt", "root's");
      WriteFileText(Secret + "/d" + Num(I) + ".txt", "root's");
    }
    SecretBefore = TreeDigest(Secret);
  }
  // left/fNNN.txt newer than right/fNNN.txt (each copy keeps a version);
  // right/dNNN.txt only on the right (each is deleted).
  void MakeFiles() {
    const auto Old = fs::file_time_type::clock::now() - std::chrono::hours(48);
    for (int I = 0; I < FileCount; ++I) {
      WriteFileText(Dir + "/left/f" + Num(I) + ".txt", "new " + Num(I));
      WriteFileText(Dir + "/right/f" + Num(I) + ".txt", "old " + Num(I));
      fs::last_write_time(Dir + "/right/f" + Num(I) + ".txt", Old);
      WriteFileText(Dir + "/right/d" + Num(I) + ".txt", "deleted " + Num(I));
    }
  }
  // Folder (below Theirs) swapped by uid 65534 from the before-command.
  UnicodeString SwapBeforeCommand(const std::string& Folder) {
    const std::string F = Theirs + "/" + Folder;
    WriteFileText(Dir + "/swap.sh", "[ -L '" + F + "' ] && exit 0\nmv '" + F + "' '" + F +
                                        ".old' && ln -s '" + Secret + "' '" + F + "'\n");
    return UTF8Decode("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh " + Dir +
                      "/swap.sh");
  }
  void Store(const std::string& Name, bool Versions, const UnicodeString& Before) {
    StoreProfile(Name, "left", "right", [&](tSyncProfileBase& P) {
      P.ExecuteBefore = Before;
      P.ExactMirrorDeletes = true;
      P.UA_DeleteFiles = P.UA_OverwriteNewer = true;
      if (Versions) {
        P.MultipleVersions = true;
        P.MaxVersions = 1;
        P.UseVersionsFolder = true;
        P.StoredVersionsFolder = UTF8Decode(Theirs + "/versions");
      } else {
        P.DoMoveDeletedFilesIntoFolder = true;
        P.MoveDeletedFilesIntoFolderR = UTF8Decode(Theirs + "/deleted");
      }
    });
  }
  void Unswap(const std::string& Folder) {
    const std::string F = Theirs + "/" + Folder;
    ASSERT_EQ(unlink(F.c_str()), 0);
    ASSERT_EQ(rename((F + ".old").c_str(), F.c_str()), 0);
  }
  // Each file's old content is in one place: still on the right, or kept
  // in the folder (Kept: "fNNN.$1$.txt" or "dNNN.txt" there) or the folder
  // moved aside.
  void ExpectNothingLost(bool Versions, bool Aside) {
    const std::string Kept = Theirs + (Versions ? "/versions" : "/deleted");
    std::string Lost;
    for (int I = 0; I < FileCount; ++I) {
      const std::string Name = (Versions ? "f" : "d") + Num(I) + ".txt";
      const std::string Content = (Versions ? "old " : "deleted ") + Num(I);
      const std::string KeptName = Versions ? "f" + Num(I) + ".$1$.txt" : Name;
      int Found = 0;
      for (const std::string& P :
           {Dir + "/right/" + Name, Kept + "/" + KeptName, Kept + ".old/" + KeptName}) {
        if (!Aside && P.find(".old/") != std::string::npos) continue;
        if (fs::is_regular_file(fs::symlink_status(P)) && ReadFileText(P) == Content) ++Found;
      }
      if (Found != 1) Lost += " " + Name + "(" + std::to_string(Found) + ")";
      // A file replaced has its version.
      if (Versions && Found == 1 && ReadFileText(Dir + "/right/" + Name) != Content) {
        EXPECT_EQ(ReadFileText(Dir + "/right/" + Name), "new " + Num(I));
      }
    }
    EXPECT_EQ(Lost, "") << "old contents not found once\n" << Excerpt();
  }
  // What differs in root's folder, for the message.
  std::string SecretChanges() {
    const std::map<std::string, std::string> Now = TreeDigest(Secret);
    std::string R;
    for (const auto& [K, V] : Now)
      if (!SecretBefore.count(K) || SecretBefore.at(K) != V) R += " " + K;
    for (const auto& [K, V] : SecretBefore)
      if (!Now.count(K)) R += " -" + K;
    return R.substr(0, 400);
  }
  std::string Logs() { return LogsText(); }
  // The log's lines about failures and folders, for messages.
  std::string Excerpt() {
    std::string R, Line;
    std::istringstream In(Logs());
    while (std::getline(In, Line) && R.size() < 4000)
      if (Line.find("Folder") != std::string::npos || Line.find("FEHLER") != std::string::npos ||
          Line.find("fehlgeschlagen") != std::string::npos ||
          Line.find("failed") != std::string::npos || Line.find("Fehler") != std::string::npos)
        R += Line + "\n";
    return R;
  }
  void Case(bool Versions, bool During) {
    const std::string Folder = Versions ? "versions" : "deleted";
    const std::string Name =
        Unique(std::string(Versions ? "Versions" : "Deleted") + (During ? " During" : " Before"));
    Store(Name, Versions, During ? UnicodeString() : SwapBeforeCommand(Folder));
    MakeFiles();
    TAppRun R;
    {
      std::unique_ptr<TSwapOnceSomethingArrived> Swap;
      if (During) {
        if (Sanitized) GTEST_SKIP() << "a preloaded library cannot come before the sanitizer";
        Swap =
            std::make_unique<TSwapOnceSomethingArrived>(Theirs + "/" + Folder, Secret, Dir + "/go");
      }
      R = Run({"/INI=" + Ini, "/RUN=" + Name});
      if (Swap) {
        ASSERT_TRUE(Swap->Swapped()) << Excerpt();
      }
    }
    ASSERT_TRUE(fs::is_symlink(Theirs + "/" + Folder));
    EXPECT_EQ(SecretChanges(), "") << "root's folder was written to\n" << Excerpt();
    EXPECT_NE(R.Exit, ecSuccess) << R.Output << Excerpt();
    EXPECT_NE(Logs().find("Folder " + Theirs + "/" + Folder + " is a symbolic link now"),
              std::string::npos)
        << Excerpt();
    ExpectNothingLost(Versions, true);

    // The folder back: the next run does the rest as usual.
    Unswap(Folder);
    StoreProfile(Name, "left", "right", [&](tSyncProfileBase& P) {
      P.ExactMirrorDeletes = true;
      P.UA_DeleteFiles = P.UA_OverwriteNewer = true;
      P.MultipleVersions = Versions;
      P.MaxVersions = 1;
      P.UseVersionsFolder = Versions;
      P.StoredVersionsFolder = UTF8Decode(Theirs + "/versions");
      P.DoMoveDeletedFilesIntoFolder = !Versions;
      P.MoveDeletedFilesIntoFolderR = UTF8Decode(Theirs + "/deleted");
    });
    // What the first run kept in the folder moved aside joins the rest.
    std::error_code Ec;
    for (const auto& E : fs::directory_iterator(Theirs + "/" + Folder + ".old", Ec))
      fs::rename(E.path(), Theirs + "/" + Folder + "/" + E.path().filename().string());
    const TAppRun Next = Run({"/INI=" + Ini, "/RUN=" + Name});
    EXPECT_EQ(Next.Exit, ecSuccess) << Next.Output << Excerpt();
    EXPECT_EQ(SecretChanges(), "");
    ExpectNothingLost(Versions, false);
    for (int I = 0; I < FileCount; ++I) {
      if (Versions) {
        EXPECT_EQ(ReadFileText(Dir + "/right/f" + Num(I) + ".txt"), "new " + Num(I));
      } else {
        EXPECT_FALSE(fs::exists(Dir + "/right/d" + Num(I) + ".txt"));
      }
    }
  }

  const std::string Theirs = Dir + "/theirs";
  const std::string Secret = Dir + "/secret";
  std::map<std::string, std::string> SecretBefore;
};

TEST_F(OwnFoldersLinkSwap, VersionsFolderSwappedBeforeTheRun) {
  Case(true, false);
}

TEST_F(OwnFoldersLinkSwap, VersionsFolderSwappedDuringTheRun) {
  Case(true, true);
}

TEST_F(OwnFoldersLinkSwap, DeletedFilesFolderSwappedBeforeTheRun) {
  Case(false, false);
}

TEST_F(OwnFoldersLinkSwap, DeletedFilesFolderSwappedDuringTheRun) {
  Case(false, true);
}

// A folder for deleted files that does not exist yet is made by the run
// from a trusted start too: a link of uid 65534 above it is not followed,
// nothing is made or moved where it leads, and the run names the link and
// fails without deleting anything.
TEST_F(OwnFoldersLinkSwap, MissingDeletedFilesFolderBehindAnotherUsersLink) {
  const std::string Link = Theirs + "/deleted";
  fs::remove(Link);
  ASSERT_EQ(symlink(Secret.c_str(), Link.c_str()), 0);
  ASSERT_EQ(lchown(Link.c_str(), Nobody, Nobody), 0);
  const std::string Name = Unique("Deleted New");
  StoreProfile(Name, "left", "right", [&](tSyncProfileBase& P) {
    P.ExactMirrorDeletes = true;
    P.UA_DeleteFiles = P.UA_OverwriteNewer = true;
    P.DoMoveDeletedFilesIntoFolder = true;
    P.MoveDeletedFilesIntoFolderR = UTF8Decode(Link + "/new/sub");
  });
  MakeFiles();
  const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + Name});
  EXPECT_FALSE(fs::exists(Secret + "/new"));
  EXPECT_EQ(SecretChanges(), "") << "root's folder was written to\n" << Excerpt();
  EXPECT_NE(R.Exit, ecSuccess) << R.Output << Excerpt();
  EXPECT_NE(Logs().find("Folder " + Link + " is a symbolic link now"), std::string::npos)
      << Excerpt();
  for (int I = 0; I < FileCount; ++I)
    EXPECT_EQ(ReadFileText(Dir + "/right/d" + Num(I) + ".txt"), "deleted " + Num(I));
}

} // namespace
