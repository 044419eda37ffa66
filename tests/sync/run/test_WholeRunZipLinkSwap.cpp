// Whole runs by root that write zip archives below a right side that uid
// 65534 owns, where the owner swaps the folder the archives go to for a link
// to a root-only folder between the scan and the actions: nothing in the
// root-only folder changes, and the run fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "../SyncProfileRunTestSupport.h"

namespace {

namespace fs = std::filesystem;

class WholeRunZipLinkSwap : public TWholeRunTest {
protected:
  void SetUp() override {
    TWholeRunTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(chmod(F.Tmp.path().c_str(), 0711), 0);
    fs::create_directories(Vault);
    ASSERT_EQ(chmod(Vault.c_str(), 0700), 0);
    fs::create_directories(Temp);
    const char* Old = getenv("TEMP");
    HadTemp = Old != nullptr;
    if (Old) OldTemp = Old;
    setenv("TEMP", Temp.c_str(), 1);
  }
  void TearDown() override {
    if (HadTemp)
      setenv("TEMP", OldTemp.c_str(), 1);
    else
      unsetenv("TEMP");
    TWholeRunTest::TearDown();
  }
  // As the folder's owner: Folder goes aside and a link to the vault
  // takes its place.
  void SwapForVaultLink(const std::string& Folder) {
    EXPECT_EQ(RunAsNobody([&]() -> std::string {
                if (rename(Folder.c_str(), (Folder + ".old").c_str()) != 0) return "rename";
                if (symlink(Vault.c_str(), Folder.c_str()) != 0) return "symlink";
                return "";
              }),
              "");
  }

  const std::string Vault = F.Tmp.File("vault");
  const std::string Temp = F.Tmp.File("tmp");
  std::string OldTemp;
  bool HadTemp = false;
};

TEST_F(WholeRunZipLinkSwap, ArchivesNeverReachAFolderSwappedForALink) {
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
    const auto VaultBefore = TreeDigest(Vault);

    auto P = tSyncProfilePrep::Create<TAfterScanRun>();
    P->Name = UTF8Decode(std::string("ZipLinkSwap ") + C.What + " " + std::to_string(getpid()));
    F.Setup(*P);
    P->Formula = 2;
    P->MaximumReruns = 0;
    AllowUnattendedChanges(*P);
    C.Set(*P);
    P->AfterScan = [&] { SwapForVaultLink(F.Right + "/" + C.Folder); };
    EXPECT_FALSE(P->Run(itNormal, true, false, false, false, 1)) << UTF8Encode(P->LastRunReport);

    EXPECT_EQ(TreeDigest(Vault), VaultBefore) << F.AllLogs();
    EXPECT_TRUE(fs::is_symlink(F.Right + "/" + C.Folder));
    EXPECT_TRUE(fs::is_empty(F.Right + "/" + C.Folder + ".old")) << F.AllLogs();
  }
}

} // namespace
