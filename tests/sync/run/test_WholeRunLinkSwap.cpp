// Whole runs by root over sides that uid 65534 owns, where the owner swaps a
// folder for a link to a root-only folder between the scan and the actions:
// nothing in the root-only folder changes, nothing of it reaches the other
// side, and the run fails naming the folder. The same for the folder that
// zip archives go to, and for a folder swapped while the scan compares what
// it holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <utility>
#include <map>
#include <string>

#include "../SyncProfileRunTestSupport.h"
#include "QVAnsiStringUtils.h"

namespace {

namespace fs = std::filesystem;

// Type, mode, size and bytes of every entry below Root, links as links.
std::map<std::string, std::string> Snapshot(const std::string& Root) {
  std::map<std::string, std::string> M;
  for (auto It = fs::recursive_directory_iterator(Root); It != fs::recursive_directory_iterator();
       ++It) {
    struct stat St {};
    const std::string Rel = fs::relative(It->path(), Root).string();
    if (lstat(It->path().c_str(), &St) != 0) {
      M[Rel] = "gone";
      continue;
    }
    M[Rel] = std::to_string(St.st_mode) + " " + std::to_string(St.st_size) + " " +
             std::to_string(St.st_mtim.tv_sec) + " " +
             (S_ISREG(St.st_mode) ? ReadFileText(It->path()) : std::string());
  }
  return M;
}

void Chown(const std::string& Root, uid_t Uid) {
  ASSERT_EQ(lchown(Root.c_str(), Uid, Uid), 0) << Root;
  for (const auto& E : fs::recursive_directory_iterator(Root))
    ASSERT_EQ(lchown(E.path().c_str(), Uid, Uid), 0) << E.path();
}

using TSwapRun = TAfterScanRun;

// A run whose first byte comparison is preceded by the swap.
class TSwapAtComparisonRun : public TSwapRun {
public:
  using TSwapRun::TSwapRun;
  std::function<void()> BeforeComparison;
  int32_t DoBinaryFileCompare(const UnicodeString& L, const UnicodeString& R,
                              const std::atomic<bool>* Cancel, int64_t LSize,
                              int64_t RSize) override {
    if (BeforeComparison) std::exchange(BeforeComparison, nullptr)();
    return TSwapRun::DoBinaryFileCompare(L, R, Cancel, LSize, RSize);
  }
};

class WholeRunLinkSwap : public TWholeRunTest {
protected:
  void SetUp() override {
    TWholeRunTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // uid 65534 may reach its sides; the vault is root's own.
    ASSERT_EQ(chmod(F.Tmp.path().c_str(), 0711), 0);
    fs::create_directories(Vault);
    ASSERT_EQ(chmod(Vault.c_str(), 0700), 0);
  }
  template <class TRun = TSwapRun> std::unique_ptr<TRun> Make(const char* What) {
    auto P = tSyncProfilePrep::Create<TRun>();
    P->Name = UTF8Decode(std::string("LinkSwap ") + What + " " + std::to_string(getpid()));
    F.Setup(*P);
    P->Formula = 2;
    P->MaximumReruns = 0;
    P->ExactMirrorDeletes = true;
    AllowUnattendedChanges(*P);
    return P;
  }
  // As the folder's owner: Folder goes aside and a link to the vault takes
  // its place.
  void SwapForVaultLink(const std::string& Folder) {
    EXPECT_EQ(RunAsNobody([&]() -> std::string {
                if (rename(Folder.c_str(), (Folder + ".old").c_str()) != 0) return "rename";
                if (symlink(Vault.c_str(), Folder.c_str()) != 0) return "symlink";
                return "";
              }),
              "");
  }
  std::string Logs() const {
    std::string All;
    for (const std::string& N : F.LogNames())
      All += ReadFileText(F.Logs + "/" + N);
    return All;
  }
  void WriteFiles(const std::string& Dir, const char* Prefix, int Count, const std::string& Text,
                  time_t When, mode_t Mode) {
    fs::create_directories(Dir);
    for (int i = 0; i < Count; ++i) {
      char N[32];
      snprintf(N, sizeof N, "%s%03d.txt", Prefix, i);
      const std::string P = Dir + "/" + N;
      ASSERT_TRUE(WriteFileText(P, Text + " " + std::to_string(i)));
      const timespec T[2] = {{When, 0}, {When, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, P.c_str(), T, 0), 0);
      ASSERT_EQ(chmod(P.c_str(), Mode), 0);
    }
  }

  const std::string Vault = F.Tmp.File("vault");
  const time_t T0 = time(nullptr) - 86400;
};

TEST_F(WholeRunLinkSwap, DestinationFolderSwappedForALink) {
  WriteFiles(F.Left + "/keep", "k", 10, "kept", T0, 0644);
  WriteFiles(F.Left + "/sub", "f", 50, "new", T0 + 60, 0644);
  WriteFiles(F.Right + "/sub", "f", 50, "old", T0, 0644);
  WriteFiles(F.Right + "/sub", "x", 50, "extra", T0, 0644);
  Chown(F.Right, 65534);
  // The vault has files of the names the mirror replaces and deletes.
  WriteFiles(Vault, "f", 50, "root secret", T0, 0600);
  WriteFiles(Vault, "x", 50, "root data", T0, 0600);
  const auto VaultBefore = Snapshot(Vault);

  auto P = Make("destination");
  P->AfterScan = [&] { SwapForVaultLink(F.Right + "/sub"); };
  EXPECT_FALSE(P->Run(itNormal, true, false, false, false, 1)) << UTF8Encode(P->LastRunReport);

  EXPECT_EQ(Snapshot(Vault), VaultBefore);
  EXPECT_TRUE(fs::is_symlink(F.Right + "/sub"));
  // The rest of the run was done.
  EXPECT_EQ(ReadFileText(F.Right + "/keep/k009.txt"), "kept 9");
  EXPECT_NE(Logs().find(F.Right + "/sub is a symbolic link now"), std::string::npos) << Logs();
}

TEST_F(WholeRunLinkSwap, SourceFolderSwappedForALink) {
  WriteFiles(F.Left + "/keep", "k", 10, "kept", T0, 0644);
  WriteFiles(F.Left + "/pub", "s", 50, "public", T0, 0644);
  Chown(F.Left, 65534);
  Chown(F.Right, 65534);
  // Root's files under the names the scan saw, some readable by anyone once
  // they are out of the vault.
  WriteFiles(Vault, "s", 50, "root secret", T0, 0644);
  for (int i = 25; i < 50; ++i) {
    char N[32];
    snprintf(N, sizeof N, "/s%03d.txt", i);
    ASSERT_EQ(chmod((Vault + N).c_str(), 0600), 0);
  }
  const auto VaultBefore = Snapshot(Vault);

  auto P = Make("source");
  P->AfterScan = [&] { SwapForVaultLink(F.Left + "/pub"); };
  EXPECT_FALSE(P->Run(itNormal, true, false, false, false, 1)) << UTF8Encode(P->LastRunReport);

  for (const auto& [Rel, State] : Snapshot(F.Right))
    EXPECT_EQ(State.find("root secret"), std::string::npos) << Rel;
  EXPECT_EQ(Snapshot(Vault), VaultBefore);
  EXPECT_EQ(ReadFileText(F.Right + "/keep/k009.txt"), "kept 9");
  EXPECT_NE(Logs().find(F.Left + "/pub is a symbolic link now"), std::string::npos) << Logs();
}

// The owner swaps the folder once the scan compares the first copies of one
// size and time: what is compared after it (the bytes of that file, the
// targets of the links beside it) is read below the side or not at all,
// never in the vault, where the same bytes and targets would say "in sync".
TEST_F(WholeRunLinkSwap, FolderSwappedWhileItsCopiesAreCompared) {
  WriteFiles(F.Left + "/sub", "a", 1, "left", T0, 0644);
  WriteFiles(F.Right + "/sub", "a", 1, "rght", T0, 0644);
  ASSERT_EQ(symlink("t1", (F.Left + "/sub/z.lnk").c_str()), 0);
  ASSERT_EQ(symlink("t0", (F.Right + "/sub/z.lnk").c_str()), 0);
  Chown(F.Right, 65534);
  WriteFiles(Vault, "a", 1, "left", T0, 0600);
  ASSERT_EQ(symlink("t1", (Vault + "/z.lnk").c_str()), 0);
  const auto VaultBefore = Snapshot(Vault);

  auto P = Make<TSwapAtComparisonRun>("comparison");
  P->BinaryCompMode = bcmStandard;
  P->ProcessReparsePoints = true;
  P->FollowFileJunctionPoints = P->FollowDirectoryJunctionPoints = false;
  P->BeforeComparison = [&] { SwapForVaultLink(F.Right + "/sub"); };
  P->Run(itNormal, true, false, false, false, 1);

  EXPECT_EQ(Snapshot(Vault), VaultBefore);
  EXPECT_TRUE(fs::is_symlink(F.Right + "/sub"));
  const std::string L = Logs();
  EXPECT_NE(L.find("Binary Comparison could not be performed for a000.txt"), std::string::npos)
      << L;
  EXPECT_NE(L.find("KONFLIKT: SymLink z.lnk cannot be read"), std::string::npos) << L;
}

// The owner swaps each file the mirror replaces for a link to root's file of
// the same name: the copies replace the links, root's files stay as they were.
TEST_F(WholeRunLinkSwap, DestinationFilesSwappedForLinks) {
  WriteFiles(F.Left + "/sub", "f", 20, "new", T0 + 60, 0644);
  WriteFiles(F.Right + "/sub", "f", 20, "old", T0, 0644);
  Chown(F.Right, 65534);
  WriteFiles(Vault, "f", 20, "root secret", T0, 0600);
  const auto VaultBefore = Snapshot(Vault);

  auto P = Make("destination files");
  P->AfterScan = [&] {
    EXPECT_EQ(RunAsNobody([&]() -> std::string {
                for (int i = 0; i < 20; ++i) {
                  char N[32];
                  snprintf(N, sizeof N, "/f%03d.txt", i);
                  const std::string Name = F.Right + "/sub" + N;
                  if (unlink(Name.c_str()) != 0) return "unlink";
                  if (symlink((Vault + N).c_str(), Name.c_str()) != 0) return "symlink";
                }
                return "";
              }),
              "");
  };
  P->Run(itNormal, true, false, false, false, 1);

  EXPECT_EQ(Snapshot(Vault), VaultBefore);
  for (int i = 0; i < 20; ++i) {
    char N[32];
    snprintf(N, sizeof N, "/f%03d.txt", i);
    const std::string Name = F.Right + "/sub" + N;
    // Replaced by the copy, or left a link when the run refused it.
    if (!fs::is_symlink(Name)) {
      EXPECT_EQ(ReadFileText(Name), "new " + std::to_string(i)) << N;
    }
  }
}

// Zip archives (single files, packages carried to or built at the
// destination) whose folder is swapped: the vault stays as it was.
TEST_F(WholeRunLinkSwap, ArchiveFolderSwappedForALink) {
  // Packages and temporary archives are made in the test's own folder.
  const std::string Temp = F.Tmp.File("tmp");
  fs::create_directories(Temp);
  const UnicodeString SavedTemp = ProgramTempFolder;
  ProgramTempFolder = UTF8Decode(Temp);
  struct TRestore {
    const UnicodeString& Saved;
    ~TRestore() { ProgramTempFolder = Saved; }
  } Restore{SavedTemp};
  const time_t T0 = time(nullptr) - 86400;
  const std::string Incoming = "Incoming Quorvanta Packages";
  const struct {
    const char* What;
    std::string Folder; // below the right side, swapped after the scan
    std::function<void(tSyncProfileRun&)> Set;
  } Cases[] = {
      {"single files at the destination", "sub",
       [](tSyncProfileRun& P) {
         P.CompressIndividuallyR = true;
         P.ZipDirectlyToDest = true;
       }},
      {"single files through the temp folder", "sub",
       [](tSyncProfileRun& P) { P.CompressIndividuallyR = true; }},
      {"packages carried to the destination", Incoming,
       [](tSyncProfileRun& P) {
         P.UseZIPPackages = true;
         P.UseRemoteUnzipService = true;
       }},
      {"packages built at the destination", Incoming,
       [](tSyncProfileRun& P) {
         P.UseZIPPackages = true;
         P.UseRemoteUnzipService = true;
         P.ZipDirectlyToDest = true;
       }},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    fs::remove_all(F.Right);
    fs::remove_all(F.Left);
    fs::remove_all(Vault);
    fs::create_directories(Vault);
    ASSERT_EQ(chmod(Vault.c_str(), 0700), 0);
    WriteFileText(Vault + "/root.txt", "root's own");
    for (int i = 0; i < 5; ++i)
      WriteFileAt(F.Left + "/sub/f" + std::to_string(i) + ".txt", "new " + std::to_string(i),
                  T0 + 60);
    fs::create_directories(F.Right + "/" + C.Folder);
    F.GiveToNobody();
    const auto VaultBefore = Snapshot(Vault);

    auto P = Make(C.What);
    P->ExactMirrorDeletes = false;
    C.Set(*P);
    P->AfterScan = [&] { SwapForVaultLink(F.Right + "/" + C.Folder); };
    EXPECT_FALSE(P->Run(itNormal, true, false, false, false, 1)) << UTF8Encode(P->LastRunReport);

    EXPECT_EQ(Snapshot(Vault), VaultBefore) << F.AllLogs();
    EXPECT_TRUE(fs::is_symlink(F.Right + "/" + C.Folder));
    EXPECT_TRUE(fs::is_empty(F.Right + "/" + C.Folder + ".old")) << F.AllLogs();
    // The archives went as far as the swapped folder, which refused them.
    EXPECT_NE(F.AllLogs().find(F.Right + "/" + C.Folder + " is a symbolic link now"),
              std::string::npos)
        << F.AllLogs();
  }
}

} // namespace
