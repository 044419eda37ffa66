// Whole runs of backups that split their archives into volumes (a volume
// size, "MaxPackageSize"), copied back right to left into an empty folder
// by a second profile, as a user restores: every file comes back byte for
// byte, whatever order the folder lists the volumes in. A volume that is
// missing or cut short fails the restore of its file, names the volume and
// leaves nothing under the file's name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>

#include "AppTestSupport.h"
#include "ExitCodes.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t VolumeSize = 16384;

// N bytes that do not compress, from seed X.
std::string Noise(size_t N, uint32_t X) {
  std::string R(N, '\0');
  for (char& C : R) {
    X = X * 1103515245u + 12345u;
    C = char(X >> 24);
  }
  return R;
}

struct TSetUp {
  const char* What;
  // Set on the backup and on the restoring profile alike.
  std::function<void(tSyncProfileBase&)> Set;
  // Packages collect the files: the restore unpacks every zip file.
  bool Packages = false;
  // A second backup after a change: the restore brings the newest back.
  bool Changed = false;
  bool Encrypted = false;
};

const TSetUp SetUps[] = {
    {"zipped copies",
     [](tSyncProfileBase& P) {
       P.CompressIndividuallyR = true;
       P.MaxPackageSize = VolumeSize;
     }},
    {"zipped at the destination",
     [](tSyncProfileBase& P) {
       P.CompressIndividuallyR = true;
       P.ZipDirectlyToDest = true;
       P.MaxPackageSize = VolumeSize;
     }},
    {"zipped copies that keep versions",
     [](tSyncProfileBase& P) {
       P.CompressIndividuallyR = true;
       P.MultipleVersions = true;
       P.MaxPackageSize = VolumeSize;
     },
     false, true},
    {"encrypted copies",
     [](tSyncProfileBase& P) {
       P.EncryptionLevel = 6;
       P.EncryptionPassword = u"Tresor äöü";
       P.MaxPackageSize = VolumeSize;
     },
     false, false, true},
    {"packages",
     [](tSyncProfileBase& P) {
       P.UseZIPPackages = true;
       P.DontTimestampZIPs = true;
       P.UseProfileNameForPackage = true;
       P.MaxPackageSize = VolumeSize;
     },
     true},
};

class SplitZipRestores : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    MakeSides();
  }
  const std::string Temp = Dir + "/tmp";
  TProgramTempFolder TempFolder{Temp};
  static std::vector<std::string> Matching(const std::vector<std::string>& Names,
                                           const std::string& Pattern) {
    std::vector<std::string> R;
    for (const std::string& N : Names)
      if (std::regex_match(N, std::regex(Pattern))) R.push_back(N);
    return R;
  }
  static int64_t MTime(const std::string& Path) {
    struct stat St {};
    return stat(Path.c_str(), &St) == 0 ? int64_t(St.st_mtime) : -1;
  }
  // Files that split into two data volumes each (a member over at most two
  // volumes, which Info-ZIP can join), in packages smaller ones; several,
  // so that the folder's order of the names varies among them. They were
  // last changed an hour ago.
  void MakeTree(bool Packages) {
    mkdir((Dir + "/left/sub").c_str(), 0755);
    const size_t Size = Packages ? 6000 : 24000;
    for (uint32_t I = 1; I <= 6; ++I) {
      const std::string F =
          Dir + "/left/" + (I % 2 ? "" : "sub/") + "f" + std::to_string(I) + ".bin";
      WriteFileText(F, Noise(Size, I));
      const struct timespec Then[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
      utimensat(AT_FDCWD, F.c_str(), Then, 0);
    }
  }
  // The backup of left into right with the set-up's settings.
  void BackUp(const TSetUp& S, const std::string& Name) {
    StoreProfile(Name, "left", "right", [&S](tSyncProfileBase& P) {
      P.Subfolders = true;
      S.Set(P);
    });
    const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + Name});
    ASSERT_EQ(R.Exit, ecSuccess) << S.What << ": " << R.Output;
    if (!S.Changed) return;
    // The changed file replaces its archive (one size more, another name).
    WriteFileText(Dir + "/left/f1.bin", Noise(24001, 99));
    const TAppRun Again = Run({"/INI=" + Ini, "/RUN=" + Name});
    ASSERT_EQ(Again.Exit, ecSuccess) << S.What << ": " << Again.Output;
  }
  // A second profile that copies right back into Dir/restored.
  TAppRun Restore(const TSetUp& S, const std::string& Name) {
    fs::remove_all(Dir + "/restored");
    mkdir((Dir + "/restored").c_str(), 0755);
    StoreProfile(Name, "restored", "right", [&S](tSyncProfileBase& P) {
      P.Subfolders = true;
      S.Set(P);
      P.LeftToRight = false;
      P.RightToLeft = true;
      if (S.Packages) {
        P.UseZIPPackages = false;
        P.UnzipAll = true;
      }
    });
    return Run({"/INI=" + Ini, "/RUN=" + Name});
  }
  // The volumes of one archive on the right: its ".z01", ".z02", ... and
  // last its ".zip".
  std::vector<std::string> VolumesOf(const std::string& ZipPath) {
    const std::string Stem = ZipPath.substr(0, ZipPath.size() - 4);
    std::vector<std::string> R;
    for (int N = 1;
         fs::exists(Dir + "/right/" + Stem + ".z" + (N < 10 ? "0" : "") + std::to_string(N)); ++N)
      R.push_back(Stem + ".z" + (N < 10 ? "0" : "") + std::to_string(N));
    R.push_back(ZipPath);
    return R;
  }
  // The logs of the profile, all in one text.
  std::string Logs(const std::string& Name) {
    std::string R;
    for (const auto& E : fs::directory_iterator(Dir + "/logs"))
      if (E.path().filename().string().rfind(Name + " - ", 0) == 0) R += ReadFileText(E.path());
    return R;
  }
};

TEST_F(SplitZipRestores, EverySplitBackupComesBackWholeIntoAnEmptyFolder) {
  const bool HaveZip = Sh("command -v zip >/dev/null && command -v unzip >/dev/null") == 0;
  const bool Have7z = Sh("command -v 7z >/dev/null") == 0;
  for (const TSetUp& S : SetUps) {
    SCOPED_TRACE(S.What);
    fs::remove_all(Dir + "/left");
    fs::remove_all(Dir + "/right");
    MakeSides();
    MakeTree(S.Packages);
    const std::string There = Unique(std::string("Split ") + S.What),
                      Back = Unique(std::string("Split Back ") + S.What);
    BackUp(S, There);
    if (HasFatalFailure()) return;
    // At least three volumes per split archive; each set joins with
    // Info-ZIP into an archive that tests clean.
    const std::vector<std::string> Right = Files("right");
    const std::vector<std::string> Archives =
        Matching(Right, S.Packages ? R"(.*\.zip)" : R"((sub/)?f\d\.bin\.s\d+\.zip)");
    ASSERT_FALSE(Archives.empty()) << ::testing::PrintToString(Right);
    int Split = 0;
    for (const std::string& A : Archives) {
      const std::vector<std::string> V = VolumesOf(A);
      if (V.size() < 2) continue;
      ++Split;
      EXPECT_GE(V.size(), 3u) << A;
      if (!HaveZip) continue;
      fs::remove_all(Dir + "/joined");
      mkdir((Dir + "/joined").c_str(), 0755);
      std::string Out;
      EXPECT_EQ(Sh("zip -q -s 0 'right/" + A + "' --out joined/all.zip", &Out), 0) << A << Out;
      // Info-ZIP's unzip reads no AES.
      if (!S.Encrypted) {
        EXPECT_EQ(Sh("unzip -tq joined/all.zip", &Out), 0) << A << Out;
      } else if (Have7z) {
        EXPECT_EQ(Sh("7z t -p'Tresor äöü' joined/all.zip", &Out), 0) << A << Out;
      }
    }
    EXPECT_GE(Split, S.Packages ? 1 : 6) << ::testing::PrintToString(Right);
    // A first volume touched since (copied without its time, say) is still
    // only a volume of its archive.
    if (!S.Packages && !S.Changed) {
      const std::string First = Dir + "/right/" + VolumesOf(Archives[0])[0];
      ASSERT_EQ(utimensat(AT_FDCWD, First.c_str(), nullptr, 0), 0) << First;
    }

    const TAppRun R = Restore(S, Back);
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output << Logs(Back);
    std::vector<std::string> Restored = Files("restored");
    // Unpacked packages stay beside their files, as every zip file that
    // is not an archive of one file does.
    if (S.Packages)
      Restored.erase(std::remove_if(Restored.begin(), Restored.end(),
                                    [&](const std::string& N) {
                                      return std::find(Right.begin(), Right.end(), N) !=
                                             Right.end();
                                    }),
                     Restored.end());
    EXPECT_EQ(Restored, Files("left")) << Logs(Back);
    std::string Out;
    for (const std::string& F : Files("left")) {
      EXPECT_EQ(Sh("cmp 'left/" + F + "' 'restored/" + F + "'", &Out), 0) << F << Out;
      // A package member's time is its zip time, kept to two seconds.
      EXPECT_LE(std::abs(MTime(Dir + "/restored/" + F) - MTime(Dir + "/left/" + F)),
                S.Packages ? 2 : 0)
          << F;
    }
    EXPECT_TRUE(Files("tmp").empty()) << ::testing::PrintToString(Files("tmp"));
  }
}

// The same as a user without privileges, who owns the folders: the
// volumes are copied and joined in the restored folder as that user.
TEST_F(SplitZipRestores, AsAnUnprivilegedUserASplitBackupComesBackWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const TSetUp& S = SetUps[0];
  MakeTree(false);
  mkdir((Dir + "/restored").c_str(), 0755);
  const std::string There = Unique("Split Nobody"), Back = Unique("Split Nobody Back");
  auto Store = [&](const std::string& Name, const char* Left, const char* Right, bool Back) {
    StoreProfile(Name, Left, Right, [&](tSyncProfileBase& P) {
      P.Subfolders = true;
      S.Set(P);
      P.LeftToRight = !Back;
      P.RightToLeft = Back;
    });
  };
  Store(There, "left", "right", false);
  Store(Back, "restored", "right", true);
  std::string Out;
  ASSERT_EQ(Sh("chown -R 65534:65534 '" + Dir + "'", &Out), 0) << Out;
  auto AsNobody = [&](const std::string& Name) {
    return RunProgram("/usr/bin/setpriv",
                      {"--reuid=65534", "--regid=65534", "--clear-groups", ProgramUnderTestPath(),
                       "/INI=" + Ini, "/RUN=" + Name},
                      Home, Dir);
  };
  const TAppRun R = AsNobody(There);
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
  EXPECT_GE(Matching(Files("right"), R"((sub/)?f\d\.bin\.s\d+\.z0\d)").size(), 6u);
  const TAppRun B = AsNobody(Back);
  EXPECT_EQ(B.Exit, ecSuccess) << B.Output << Logs(Back);
  EXPECT_EQ(Files("restored"), Files("left")) << Logs(Back);
  EXPECT_EQ(Sh("diff -r left restored", &Out), 0) << Out;
  EXPECT_TRUE(Files("tmp").empty()) << ::testing::PrintToString(Files("tmp"));
}

// One archive over many volumes: a middle one removed, or one cut short,
// fails that file's restore with the volume's name; the other files come
// back, and nothing of the damaged one is left under any name.
TEST_F(SplitZipRestores, AMissingOrShortVolumeIsNamedAndNothingTakesTheFileName) {
  struct TCase {
    const char* What;
    size_t SetUp; // in SetUps
    int Volume;   // the one damaged, counted from 1
    bool Remove;  // else cut short by 100 bytes
  };
  const TCase Cases[] = {
      {"zipped copies, a middle volume removed", 0, 3, true},
      {"zipped copies, a volume cut short", 0, 2, false},
      {"zipped copies, the last data volume cut short", 0, 5, false},
      {"encrypted copies, a volume cut short", 3, 2, false},
      {"packages, a middle volume removed", 4, 3, true},
      {"packages, a volume cut short", 4, 2, false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    const TSetUp& S = SetUps[C.SetUp];
    fs::remove_all(Dir + "/left");
    fs::remove_all(Dir + "/right");
    MakeSides();
    mkdir((Dir + "/left/sub").c_str(), 0755);
    WriteFileText(Dir + "/left/sub/b.txt", "beta");
    // Five data volumes and the last.
    WriteFileText(Dir + "/left/big.bin", Noise(5 * VolumeSize - 2000, 7));
    const std::string There = Unique(std::string("Damaged ") + C.What),
                      Back = Unique(std::string("Damaged Back ") + C.What);
    BackUp(S, There);
    if (HasFatalFailure()) return;
    const std::vector<std::string> Archives =
        Matching(Files("right"), S.Packages ? R"(.*\.zip)" : R"(big\.bin\.s\d+\.zip)");
    ASSERT_EQ(Archives.size(), 1u) << ::testing::PrintToString(Files("right"));
    const std::vector<std::string> V = VolumesOf(Archives[0]);
    ASSERT_EQ(V.size(), 6u) << ::testing::PrintToString(V);
    const std::string Damaged = V[size_t(C.Volume - 1)];
    const std::string Path = Dir + "/right/" + Damaged;
    if (C.Remove)
      ASSERT_EQ(unlink(Path.c_str()), 0);
    else
      fs::resize_file(Path, fs::file_size(Path) - 100);

    const TAppRun R = Restore(S, Back);
    EXPECT_NE(R.Exit, ecSuccess) << R.Output;
    // The volume is named as the right side has it (a package's volumes
    // are copied first and named where they were copied to).
    // Not counting the lines of the copies made.
    std::string Log;
    {
      std::istringstream In(Logs(Back));
      for (std::string L; std::getline(In, L);)
        if (L.rfind("KOPIERE ", 0) != 0) Log += L + "\n";
    }
    EXPECT_NE(Log.find(fs::path(Damaged).filename().string()), std::string::npos) << Log;
    // And the file that could not come back: the package, or the one file.
    EXPECT_NE(Log.find(S.Packages ? Archives[0] : "\\big.bin ("), std::string::npos) << Log;
    // Nothing of the file under its name or as a copied archive; for
    // packages the files of the damaged package are not unpacked at all.
    for (const std::string& F : Files("restored")) {
      EXPECT_EQ(F.find("big.bin"), std::string::npos) << F;
      EXPECT_EQ(F.find("$joined$"), std::string::npos) << F;
    }
    if (!S.Packages) {
      EXPECT_TRUE(fs::exists(Dir + "/restored/sub/b.txt")) << Log;
      EXPECT_EQ(Files("restored"), (std::vector<std::string>{"a.txt", "sub/b.txt"})) << Log;
    }
    EXPECT_TRUE(Files("tmp").empty()) << ::testing::PrintToString(Files("tmp"));
  }
}

} // namespace
