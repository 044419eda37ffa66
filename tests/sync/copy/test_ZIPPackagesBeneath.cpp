// The copier's zip wrapper and the package transfer below a side's base,
// where the folder they work in is swapped for a link to a folder outside
// the side: extracting, reading, adding, testing and carrying a package all
// fail, and nothing outside the side is read into an archive or written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "BasicsPaths.h"
#include "Beneath.h"
#include "SyncPackageTransfer.h"
#include "SyncZIPPackages.h"
#include "SysUtilsW.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

// A whole archive at Path holding Src as "b.txt".
void MakeOneMemberArchive(const std::string& Path, const std::string& Src) {
  TdmZIPPackages Z;
  ASSERT_TRUE(Z.OpenArchive(FromNative(Path), u"", caPkzipClassic));
  ASSERT_TRUE(Z.AddFile(FromNative(Src), u"b.txt", false, false, true, nullptr, 0, -1, 0, 0,
                        nullptr, false, false, 0));
  Z.CloseArchive(true, true);
}

class ZIPPackagesBeneath : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(Side + "/sub");
    fs::create_directories(Elsewhere);
    WriteFileText(Side + "/src.txt", RandomBytes(5000, 3));
    MakeOneMemberArchive(Elsewhere + "/pkg.zip", Side + "/src.txt");
  }
  // The vault holds an archive under the name the swapped folder would find.
  void MakeVault() {
    fs::remove_all(Vault);
    fs::create_directories(Vault);
    fs::copy_file(Elsewhere + "/pkg.zip", Vault + "/pkg.zip");
  }
  void Swap() {
    ASSERT_EQ(rename((Side + "/sub").c_str(), (Side + "/sub.old").c_str()), 0);
    ASSERT_EQ(symlink(Vault.c_str(), (Side + "/sub").c_str()), 0);
  }
  static bool NoError(const TdmZIPPackages& Z) {
    return !Z.GeneralZIPErrorOccurred && !Z.SourceFileSpecificErrorOccurred;
  }

  TempDir T;
  const std::string Side = T.File("side"), Sub = Side + "/sub";
  const std::string Vault = T.File("vault"), Elsewhere = T.File("elsewhere");
  TBeneathBase Base{Side};
};

TEST_F(ZIPPackagesBeneath, NothingGoesThroughAFolderSwappedForALink) {
  const std::vector<std::pair<const char*, std::function<bool()>>> Steps{
      {"extract a file",
       [&] {
         TdmZIPPackages Z;
         if (!Z.OpenArchive(FromNative(Elsewhere + "/pkg.zip"), u"", caPkzipClassic)) return false;
         Z.ExtractFilesTo(FromNative(Sub), u"b.txt");
         return NoError(Z);
       }},
      {"extract with folders",
       [&] {
         TdmZIPPackages Z;
         if (!Z.OpenArchive(FromNative(Elsewhere + "/pkg.zip"), u"", caPkzipClassic)) return false;
         Z.ExtractFilesRelativeTo(FromNative(Sub));
         return NoError(Z);
       }},
      {"read",
       [&] {
         TdmZIPPackages Z;
         return Z.OpenArchive(FromNative(Sub + "/pkg.zip"), u"", caPkzipClassic) &&
                Z.FileCount() == 1;
       }},
      {"add",
       [&] {
         TdmZIPPackages Z;
         if (!Z.OpenArchive(FromNative(Sub + "/new.zip"), u"", caPkzipClassic)) return false;
         const bool Added = Z.AddFile(FromNative(Side + "/src.txt"), u"src.txt", false, false, true,
                                      nullptr, 0, -1, 0, 0, nullptr, false, false, 0);
         try {
           Z.CloseArchive(true, true);
         } catch (const Exception&) {
           return false;
         }
         return Added;
       }},
      {"test", [&] { return TdmZIPPackages::IsValidArchiveFile(FromNative(Sub + "/pkg.zip")); }},
      {"carry a package",
       [&] {
         TdmPackageTransfer P;
         // Its temporary file is kept on failure, to go on from later.
         P.AutoResume = true;
         P.RetryPauseMs = 1;
         return P.MoveLocalPackageFile(FromNative(Elsewhere + "/pkg.zip"),
                                       FromNative(Sub + "/pkg2.zip")) == 0;
       }},
  };
  Swap();
  for (const auto& [What, Step] : Steps) {
    MakeVault();
    const auto Before = TreeDigest(Vault);
    EXPECT_FALSE(Step()) << What << " went through the link";
    EXPECT_EQ(TreeDigest(Vault), Before) << What;
    EXPECT_TRUE(fs::is_empty(Side + "/sub.old")) << What;
  }
  // The package that was not carried stays where it was.
  EXPECT_TRUE(TdmZIPPackages::IsValidArchiveFile(FromNative(Elsewhere + "/pkg.zip")));
}

} // namespace
