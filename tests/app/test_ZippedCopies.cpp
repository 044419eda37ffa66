// Whole runs of profiles that keep the right side's files zipped, one
// archive per file: the archives are standard zip files (checked with the
// system's unzip and 7z), a second run finds nothing to do, a changed file
// replaces its archive, and the way back unpacks the file as it was.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "AppTestSupport.h"
#include "ExitCodes.h"

namespace {

namespace fs = std::filesystem;

class ZippedCopies : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    MakeSides();
    mkdir((Dir + "/left/sub").c_str(), 0755);
    WriteFileText(Dir + "/left/sub/b.txt", std::string(20000, 'b') + "end");
    WriteFileText(Dir + "/left/empty.txt", "");
  }
  // The program's temporary folder, to see that no archive stays there.
  const std::string Temp = Dir + "/tmp";
  TProgramTempFolder TempFolder{Temp};
  // A shell command in Dir; its exit code, Out its output.
  int Sh(const std::string& Cmd, std::string* Out = nullptr) {
    const TAppRun R = RunProgram("/bin/sh", {"-c", Cmd}, Home, Dir);
    if (Out) *Out = R.Output;
    return R.Exit;
  }
  // The files below Dir/Side, relative, sorted.
  std::vector<std::string> Files(const std::string& Side) {
    std::vector<std::string> R;
    for (const auto& E : fs::recursive_directory_iterator(Dir + "/" + Side))
      if (E.is_regular_file()) R.push_back(fs::relative(E.path(), Dir + "/" + Side).string());
    std::sort(R.begin(), R.end());
    return R;
  }
  // A profile over the whole tree.
  template <class F> void Store(const std::string& Name, const std::string& Left, F Set) {
    StoreProfile(Name, Left, "right", [&Set](tSyncProfileBase& P) {
      P.Subfolders = true;
      Set(P);
    });
  }
  // A profile that copies the right side back into Dir/restored.
  template <class F> void StoreBack(const std::string& Name, F Set) {
    mkdir((Dir + "/restored").c_str(), 0755);
    Store(Name, "restored", [&Set](tSyncProfileBase& P) {
      Set(P);
      P.LeftToRight = false;
      P.RightToLeft = true;
    });
  }
  // N bytes that do not compress.
  static std::string Noise(size_t N, uint32_t X) {
    std::string R(N, '\0');
    for (char& C : R) {
      X = X * 1103515245u + 12345u;
      C = char(X >> 24);
    }
    return R;
  }
  static int64_t MTime(const std::string& Path) {
    struct stat St {};
    return stat(Path.c_str(), &St) == 0 ? int64_t(St.st_mtime) : -1;
  }
};

TEST_F(ZippedCopies, EachFileBecomesAStandardArchiveAndASecondRunFindsNothingToDo) {
  const std::string Name = Unique("Zipped Each");
  Store(Name, "left", [](tSyncProfileBase& P) {
    P.CompressIndividuallyR = true;
    P.ZipCompressionLevel = 2;
  });
  const TAppRun First = Run({"/INI=" + Ini, "/RUN=" + Name});
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output;
  ASSERT_EQ(Files("right"),
            (std::vector<std::string>{"a.txt.s5.zip", "empty.txt.s0.zip", "sub/b.txt.s20003.zip"}))
      << First.Output;
  std::string Out;
  for (const char* F : {"a.txt.s5.zip", "empty.txt.s0.zip", "sub/b.txt.s20003.zip"})
    EXPECT_EQ(Sh(std::string("unzip -tq 'right/") + F + "'", &Out), 0) << F << ": " << Out;
  // One member each, under the file's own name, with the file's bytes.
  ASSERT_EQ(Sh("unzip -Z1 right/sub/b.txt.s20003.zip", &Out), 0) << Out;
  EXPECT_EQ(Out, "b.txt\n");
  ASSERT_EQ(Sh("unzip -p right/a.txt.s5.zip a.txt", &Out), 0) << Out;
  EXPECT_EQ(Out, "alpha");
  ASSERT_EQ(Sh("unzip -p right/sub/b.txt.s20003.zip b.txt | cmp - left/sub/b.txt", &Out), 0) << Out;
  // The archive carries the file's time: that is what the next run compares.
  EXPECT_EQ(MTime(Dir + "/right/a.txt.s5.zip"), MTime(Dir + "/left/a.txt"));
  // The temporary archives are gone.
  EXPECT_TRUE(fs::is_empty(Temp)) << Sh("ls -la " + Temp, &Out) << Out;

  const TAppRun Second = Run({"/INI=" + Ini, "/RUN=" + Name});
  ASSERT_EQ(Second.Exit, ecSuccess) << Second.Output;
  EXPECT_NE(Second.Output.find("Es gab nichts zu tun."), std::string::npos) << Second.Output;

  // A changed file replaces its archive, whose name carries the new size.
  WriteFileText(Dir + "/left/a.txt", "alphabet");
  const TAppRun Third = Run({"/INI=" + Ini, "/RUN=" + Name});
  ASSERT_EQ(Third.Exit, ecSuccess) << Third.Output;
  EXPECT_EQ(Files("right"),
            (std::vector<std::string>{"a.txt.s8.zip", "empty.txt.s0.zip", "sub/b.txt.s20003.zip"}))
      << Third.Output;
  ASSERT_EQ(Sh("unzip -p right/a.txt.s8.zip a.txt", &Out), 0) << Out;
  EXPECT_EQ(Out, "alphabet");
}

TEST_F(ZippedCopies, TheWayBackUnpacksEachFileAsItWas) {
  const std::string There = Unique("Zipped There"), Back = Unique("Zipped Back");
  Store(There, "left", [](tSyncProfileBase& P) { P.CompressIndividuallyR = true; });
  ASSERT_EQ(Run({"/INI=" + Ini, "/RUN=" + There}).Exit, ecSuccess);
  StoreBack(Back, [](tSyncProfileBase& P) { P.CompressIndividuallyR = true; });
  const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + Back});
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
  EXPECT_EQ(Files("restored"), (std::vector<std::string>{"a.txt", "empty.txt", "sub/b.txt"}))
      << R.Output;
  std::string Out;
  EXPECT_EQ(Sh("diff -r left restored", &Out), 0) << Out;
  for (const char* F : {"a.txt", "empty.txt", "sub/b.txt"})
    EXPECT_EQ(MTime(Dir + "/restored/" + F), MTime(Dir + "/left/" + F)) << F;
  const TAppRun Again = Run({"/INI=" + Ini, "/RUN=" + Back});
  ASSERT_EQ(Again.Exit, ecSuccess) << Again.Output;
  EXPECT_NE(Again.Output.find("Es gab nichts zu tun."), std::string::npos) << Again.Output;
}

TEST_F(ZippedCopies, AnEncryptingProfileWritesAesArchivesOnlyItsPasswordOpens) {
  if (Sh("command -v 7z >/dev/null") != 0) GTEST_SKIP() << "7z is not installed";
  const std::string There = Unique("Zipped Secret"), Back = Unique("Zipped Secret Back");
  Store(There, "left", [](tSyncProfileBase& P) {
    P.EncryptionLevel = 6;
    P.EncryptionPassword = u"Geheimnis äöü";
  });
  const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + There});
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
  std::string Out;
  ASSERT_EQ(Sh("7z t -p'Geheimnis äöü' right/sub/b.txt.s20003.zip", &Out), 0) << Out;
  EXPECT_NE(Sh("7z t -p'geheimnis äöü' right/sub/b.txt.s20003.zip", &Out), 0) << Out;
  ASSERT_EQ(Sh("7z l -slt right/a.txt.s5.zip", &Out), 0) << Out;
  EXPECT_NE(Out.find("AES-256"), std::string::npos) << Out;
  // The plain text is nowhere in the archive.
  EXPECT_NE(Sh("grep -c alpha right/a.txt.s5.zip", &Out), 0) << Out;

  StoreBack(Back, [](tSyncProfileBase& P) {
    P.EncryptionLevel = 6;
    P.EncryptionPassword = u"Geheimnis äöü";
  });
  const TAppRun B = Run({"/INI=" + Ini, "/RUN=" + Back});
  ASSERT_EQ(B.Exit, ecSuccess) << B.Output;
  EXPECT_EQ(Sh("diff -r left restored", &Out), 0) << Out;
}

TEST_F(ZippedCopies, ALargeFileTravelsAsVolumesThatJoinIntoAStandardArchive) {
  // Bytes that do not compress: the archive is as large as the file.
  WriteFileText(Dir + "/left/big.bin", Noise(50000, 12345));
  const std::string There = Unique("Zipped Volumes"), Back = Unique("Zipped Volumes Back");
  Store(There, "left", [](tSyncProfileBase& P) {
    P.CompressIndividuallyR = true;
    P.MaxPackageSize = 16384;
  });
  const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + There});
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
  // Volumes .z01, .z02, ... without a gap, the last one under the ".zip" name.
  const std::vector<std::string> Right = Files("right");
  auto Has = [&Right](const std::string& F) {
    return std::find(Right.begin(), Right.end(), F) != Right.end();
  };
  int Volumes = 0;
  while (Has("big.bin.s50000.z0" + std::to_string(Volumes + 1)))
    ++Volumes;
  EXPECT_GE(Volumes, 3) << R.Output;
  EXPECT_TRUE(Has("big.bin.s50000.zip")) << R.Output;
  EXPECT_EQ(Right.size(), size_t(Volumes) + 4) << R.Output; // a, empty, sub/b besides
  // Info-ZIP 3.0 cannot join a member that runs over more than two volumes
  // (also in sets it split itself): 7z reads the set.
  std::string Out;
  if (Sh("command -v 7z >/dev/null") == 0) {
    ASSERT_EQ(Sh("7z t right/big.bin.s50000.zip", &Out), 0) << Out;
    ASSERT_EQ(Sh("7z e -so right/big.bin.s50000.zip big.bin | cmp - left/big.bin", &Out), 0) << Out;
  }
  EXPECT_TRUE(fs::is_empty(Temp)) << Sh("ls -la " + Temp, &Out) << Out;

  const TAppRun Again = Run({"/INI=" + Ini, "/RUN=" + There});
  ASSERT_EQ(Again.Exit, ecSuccess) << Again.Output;
  EXPECT_NE(Again.Output.find("Es gab nichts zu tun."), std::string::npos) << Again.Output;

  StoreBack(Back, [](tSyncProfileBase& P) {
    P.CompressIndividuallyR = true;
    P.MaxPackageSize = 16384;
  });
  const TAppRun B = Run({"/INI=" + Ini, "/RUN=" + Back});
  ASSERT_EQ(B.Exit, ecSuccess) << B.Output;
  EXPECT_EQ(Sh("diff -r left restored", &Out), 0) << Out << B.Output;
}

TEST_F(ZippedCopies, ArchivesBuiltAtTheDestinationTakeTheirNameWhenComplete) {
  const std::string Name = Unique("Zipped Direct");
  Store(Name, "left", [](tSyncProfileBase& P) {
    P.CompressIndividuallyR = true;
    P.ZipDirectlyToDest = true;
  });
  const TAppRun First = Run({"/INI=" + Ini, "/RUN=" + Name});
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output;
  EXPECT_EQ(Files("right"),
            (std::vector<std::string>{"a.txt.s5.zip", "empty.txt.s0.zip", "sub/b.txt.s20003.zip"}))
      << First.Output;
  std::string Out;
  ASSERT_EQ(Sh("unzip -p right/sub/b.txt.s20003.zip b.txt | cmp - left/sub/b.txt", &Out), 0) << Out;
  EXPECT_EQ(MTime(Dir + "/right/sub/b.txt.s20003.zip"), MTime(Dir + "/left/sub/b.txt"));
  EXPECT_TRUE(fs::is_empty(Temp));
  const TAppRun Second = Run({"/INI=" + Ini, "/RUN=" + Name});
  ASSERT_EQ(Second.Exit, ecSuccess) << Second.Output;
  EXPECT_NE(Second.Output.find("Es gab nichts zu tun."), std::string::npos) << Second.Output;
}

// A user's file under the work name of an archive built at the destination
// is not the program's: it stays as it is, and the archive is built under
// another work name.
TEST_F(ZippedCopies, ADirectArchiveLeavesAUsersFileOfItsWorkNameAlone) {
  const std::string Name = Unique("Zipped Direct Users");
  // The work name of the archive of a.txt.
  const std::string Users = Dir + "/right/a.txt.$$$";
  WriteFileText(Users, "a user's");
  Store(Name, "left", [](tSyncProfileBase& P) {
    P.CompressIndividuallyR = true;
    P.ZipDirectlyToDest = true;
  });
  const TAppRun First = Run({"/INI=" + Ini, "/RUN=" + Name});
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output;
  EXPECT_EQ(ReadFileText(Users), "a user's") << First.Output;
  std::string Out;
  ASSERT_EQ(Sh("unzip -p right/a.txt.s5.zip a.txt | cmp - left/a.txt", &Out), 0) << Out;
}

// Only the profile's own password is tried: with another one the way back
// fails and leaves nothing on the left, neither a file nor an archive.
TEST_F(ZippedCopies, AnotherPasswordOpensNothingOnTheWayBack) {
  const std::string There = Unique("Zipped Pw"), Back = Unique("Zipped Pw Back");
  Store(There, "left", [](tSyncProfileBase& P) {
    P.EncryptionLevel = 6;
    P.EncryptionPassword = u"the right one";
  });
  ASSERT_EQ(Run({"/INI=" + Ini, "/RUN=" + There}).Exit, ecSuccess);
  StoreBack(Back, [](tSyncProfileBase& P) {
    P.EncryptionLevel = 6;
    P.EncryptionPassword = u"the wrong one";
  });
  const TAppRun B = Run({"/INI=" + Ini, "/RUN=" + Back});
  EXPECT_NE(B.Exit, ecSuccess) << B.Output;
  std::string Out;
  EXPECT_EQ(Sh("grep -c 'Password problem with ZIP file' logs/*", &Out), 0) << Out;
  // The empty file was stored without encryption: it alone comes back.
  EXPECT_EQ(Files("restored"), std::vector<std::string>{"empty.txt"}) << B.Output;
}

TEST_F(ZippedCopies, WhatCannotBeZippedYetIsRefusedNotCopiedPlain) {
  struct TCase {
    const char* What;
    void (*Set)(tSyncProfileBase&);
  };
  const TCase Cases[] = {
      {"packages to an interim folder on the Internet",
       [](tSyncProfileBase& P) {
         P.UseZIPPackages = true;
         P.IntermediateRightPath = u"ftp://user@127.0.0.1:9/interim/";
       }},
      {"slice-wise zip backups ended at a size limit",
       [](tSyncProfileBase& P) {
         P.CompressIndividuallyR = true;
         P.PartialFileUpdating = true;
         P.MaxPackageSize = 1 << 20;
       }},
  };
  for (const TCase& C : Cases) {
    const std::string Name = Unique(std::string("Zipped Refused ") + C.What);
    Store(Name, "left", C.Set);
    const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + Name});
    EXPECT_NE(R.Exit, ecSuccess) << C.What << ": " << R.Output;
    EXPECT_NE(R.Output.find("Zipped or encrypted copies are not available in this version"),
              std::string::npos)
        << C.What << ": " << R.Output;
    EXPECT_TRUE(Files("right").empty()) << C.What;
    EXPECT_TRUE(fs::is_empty(Temp)) << C.What;
  }
}

// An interim folder given as a URL with its login: whatever becomes of the
// copies, the password appears in no log and on no console line.
TEST_F(ZippedCopies, AnInterimFolderOnTheInternetKeepsItsPasswordOutOfTheLogs) {
  const std::string Name = Unique("Interim Login");
  Store(Name, "left", [](tSyncProfileBase& P) {
    P.IntermediateRightPath = u"ftp://user:Se7retW0rd@127.0.0.1:9/interim/";
  });
  const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + Name});
  EXPECT_EQ(R.Output.find("Se7retW0rd"), std::string::npos) << R.Output;
  std::string Out;
  EXPECT_NE(Sh("grep -rh 'Se7retW0rd' logs", &Out), 0) << Out;
}

// Level 3 encrypts archives: without compression asked for, each file goes
// right as an archive of its own, encrypted with AES (never the old PKZIP
// scheme), which only the profile's password opens.
TEST_F(ZippedCopies, LevelThreeWithoutCompressionZipsEachFileIntoAnAesArchive) {
  const std::string There = Unique("Zipped Level Three"), Back = Unique("Zipped Level Three Back");
  Store(There, "left", [](tSyncProfileBase& P) {
    P.EncryptionLevel = 3;
    P.EncryptionPassword = u"drei Schlüssel";
  });
  const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + There});
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
  ASSERT_EQ(Files("right"),
            (std::vector<std::string>{"a.txt.s5.zip", "empty.txt.s0.zip", "sub/b.txt.s20003.zip"}))
      << R.Output;
  std::string Out;
  EXPECT_NE(Sh("grep -c alpha right/a.txt.s5.zip", &Out), 0) << Out;
  EXPECT_NE(Sh("unzip -p -P wrong right/a.txt.s5.zip a.txt", &Out), 0) << Out;
  // Python's zipfile reads the AES header: method 99, strength 3 (256 bits).
  const std::string Script =
      "import zipfile,struct,sys\n"
      "i=zipfile.ZipFile(sys.argv[1]).infolist()[0]\n"
      "assert i.compress_type==99 and i.flag_bits&1, (i.compress_type,i.flag_bits)\n"
      "x=i.extra\n"
      "while x:\n"
      "  t,n=struct.unpack('<HH',x[:4])\n"
      "  if t==0x9901: print('strength',x[8])\n"
      "  x=x[4+n:]\n";
  WriteFileText(Dir + "/aes.py", Script);
  if (Sh("command -v python3 >/dev/null") == 0) {
    ASSERT_EQ(Sh("python3 aes.py right/sub/b.txt.s20003.zip", &Out), 0) << Out;
    EXPECT_EQ(Out, "strength 3\n");
  }
  if (Sh("command -v 7z >/dev/null") == 0) {
    ASSERT_EQ(Sh("7z l -slt right/a.txt.s5.zip", &Out), 0) << Out;
    EXPECT_NE(Out.find("AES-256"), std::string::npos) << Out;
    EXPECT_EQ(Sh("7z t -p'drei Schlüssel' right/sub/b.txt.s20003.zip", &Out), 0) << Out;
  }
  const TAppRun Again = Run({"/INI=" + Ini, "/RUN=" + There});
  ASSERT_EQ(Again.Exit, ecSuccess) << Again.Output;
  EXPECT_NE(Again.Output.find("Es gab nichts zu tun."), std::string::npos) << Again.Output;

  StoreBack(Back, [](tSyncProfileBase& P) {
    P.EncryptionLevel = 3;
    P.CompressIndividuallyR = true;
    P.EncryptionPassword = u"drei Schlüssel";
  });
  const TAppRun B = Run({"/INI=" + Ini, "/RUN=" + Back});
  ASSERT_EQ(B.Exit, ecSuccess) << B.Output;
  EXPECT_EQ(Sh("diff -r left restored", &Out), 0) << Out;
}

// A file too large for one volume is never split where it is built at the
// destination: its archive is built in the temporary folder and its volumes
// are copied, so the destination never holds a set in the making.
TEST_F(ZippedCopies, AVolumeSizeBuildsTheArchiveAwayFromTheDestination) {
  WriteFileText(Dir + "/left/big.bin", Noise(40000, 777));
  const std::string Name = Unique("Zipped Volumes Direct");
  Store(Name, "left", [](tSyncProfileBase& P) {
    P.CompressIndividuallyR = true;
    P.ZipDirectlyToDest = true;
    P.MaxPackageSize = 16384;
  });
  const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + Name});
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
  EXPECT_EQ(Files("right"),
            (std::vector<std::string>{"a.txt.s5.zip", "big.bin.s40000.z01", "big.bin.s40000.z02",
                                      "big.bin.s40000.z03", "big.bin.s40000.zip",
                                      "empty.txt.s0.zip", "sub/b.txt.s20003.zip"}))
      << R.Output;
  std::string Out;
  if (Sh("command -v 7z >/dev/null") == 0) {
    ASSERT_EQ(Sh("7z e -so right/big.bin.s40000.zip big.bin | cmp - left/big.bin", &Out), 0) << Out;
  }
  EXPECT_TRUE(fs::is_empty(Temp)) << Sh("ls -la " + Temp, &Out) << Out;
}

} // namespace
