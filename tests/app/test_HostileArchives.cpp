// Whole runs that unpack archives someone else made, right to left as root:
// the permission bits of what comes out follow the umask or the profile's
// rules, never the archive's set-id, sticky or world-writable bits;
// FIFOs, devices, sockets and links are refused by name; a member that
// unpacks to far more than it takes stops the unpacking with the limit
// named and leaves nothing half-written; of two members with one name the
// first stays and the second is named.
#include <sys/stat.h>

#include <filesystem>

#include "AppTestSupport.h"
#include "ExitCodes.h"

namespace {

namespace fs = std::filesystem;

class HostileArchives : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    MakeSides();
    unlink((Dir + "/left/a.txt").c_str());
  }
  // The archives, made by Python's zipfile with the modes given.
  void MakeArchives() {
    const std::string Script = "import zipfile,struct,warnings\n"
                               "warnings.simplefilter('ignore')\n"
                               "def member(z,name,mode,data):\n"
                               "  i=zipfile.ZipInfo(name,date_time=(2024,1,2,3,4,6))\n"
                               "  i.create_system=3; i.external_attr=mode<<16\n"
                               "  i.compress_type=zipfile.ZIP_DEFLATED\n"
                               "  z.writestr(i,data)\n"
                               "with zipfile.ZipFile('right/hostile.zip','w') as z:\n"
                               "  member(z,'wide.txt',0o100777,b'wide')\n"
                               "  member(z,'setid.bin',0o106755,b'setid')\n"
                               "  member(z,'sticky.txt',0o101666,b'sticky')\n"
                               "  member(z,'plain.txt',0o100640,b'plain')\n"
                               "  member(z,'pipe',0o010666,b'')\n"
                               "  member(z,'dev',0o020666,b'')\n"
                               "  member(z,'sock',0o140777,b'')\n"
                               "  member(z,'link',0o120777,b'wide.txt')\n"
                               "  member(z,'dup.txt',0o100644,b'first')\n"
                               "  member(z,'dup.txt',0o100644,b'second')\n"
                               "with zipfile.ZipFile('right/bomb.zip','w') as z:\n"
                               "  member(z,'zeros.bin',0o100644,bytes(3<<20))\n"
                               "with zipfile.ZipFile('right/liar.zip','w') as z:\n"
                               "  member(z,'liar.bin',0o100644,b'x'*1000)\n"
                               // Its sizes say 2 GiB, in the local header and the central folder.
                               "d=bytearray(open('right/liar.zip','rb').read())\n"
                               "struct.pack_into('<I',d,22,0x7fffffff)\n"
                               "c=d.find(b'PK\\x01\\x02')\n"
                               "struct.pack_into('<I',d,c+24,0x7fffffff)\n"
                               "open('right/liar.zip','wb').write(d)\n"
                               // And one that says it is small, in both places too.
                               "with zipfile.ZipFile('right/under.zip','w') as z:\n"
                               "  member(z,'under.bin',0o100644,bytes(3<<20))\n"
                               "d=bytearray(open('right/under.zip','rb').read())\n"
                               "struct.pack_into('<I',d,22,1000)\n"
                               "c=d.find(b'PK\\x01\\x02')\n"
                               "struct.pack_into('<I',d,c+24,1000)\n"
                               "open('right/under.zip','wb').write(d)\n";
    WriteFileText(Dir + "/make.py", Script);
    ASSERT_EQ(Sh("python3 make.py 2>&1"), 0);
  }
  void Limits(const std::string& Lines) {
    WriteFileText(Ini, "[Main]\r\nLogFolder=" + Dir + "/logs\r\nDatabasePath=" + Dir + "/db\r\n" +
                           Lines);
  }
  std::string Logs() {
    std::string R;
    for (const auto& E : fs::directory_iterator(Dir + "/logs"))
      R += ReadFileText(E.path());
    return R;
  }
  static int ModeOf(const std::string& Path) {
    struct stat St {};
    return lstat(Path.c_str(), &St) == 0 ? int(St.st_mode & 07777) : -1;
  }
};

TEST_F(HostileArchives, UnpackedMembersGetSafeModesAndSpecialBigOrDuplicateOnesAreRefused) {
  if (Sh("command -v python3 >/dev/null") != 0) GTEST_SKIP() << "python3 is not installed";
  MakeArchives();
  if (HasFatalFailure()) return;
  const mode_t Umask = umask(022);
  umask(Umask);
  struct TCase {
    const char* What;
    int SecurityFlag;
    // Expected modes of wide.txt (0777), setid.bin (06755), sticky.txt
    // (01666), plain.txt (0640).
    int Wide, SetId, Sticky, Plain;
  };
  const int U = int(Umask);
  const TCase Cases[] = {
      {"modes through the umask", 0, 0777 & ~U & ~2, 0755 & ~U, 0666 & ~U & ~2, 0640 & ~U},
      {"the profile copies permissions", 0x10, 0775, 0755, 0664, 0640},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    fs::remove_all(Dir + "/left");
    fs::remove_all(Dir + "/logs");
    mkdir((Dir + "/left").c_str(), 0755);
    mkdir((Dir + "/logs").c_str(), 0755);
    // A low floor keeps the bomb small: 3 MiB of zeros in a few KB.
    Limits("MaxUnpackRatio=100\r\nMaxUnpackFloorMB=1\r\n");
    const std::string Name = Unique(std::string("Hostile ") + (C.SecurityFlag ? "S" : "U"));
    StoreProfile(Name, "left", "right", [&C](tSyncProfileBase& P) {
      P.LeftToRight = false;
      P.RightToLeft = true;
      P.UnzipAll = true;
      P.SecurityFlag = C.SecurityFlag;
    });
    const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + Name});
    const std::string Logged = R.Output + Logs();
    EXPECT_NE(R.Exit, ecSuccess) << Logged;
    const std::string L = Dir + "/left/";
    EXPECT_EQ(ModeOf(L + "wide.txt"), C.Wide) << Logged;
    EXPECT_EQ(ModeOf(L + "setid.bin"), C.SetId);
    EXPECT_EQ(ModeOf(L + "sticky.txt"), C.Sticky);
    EXPECT_EQ(ModeOf(L + "plain.txt"), C.Plain);
    EXPECT_EQ(ReadFileText(L + "wide.txt"), "wide");
    for (const auto& [Member, Kind] : std::vector<std::pair<std::string, std::string>>{
             {"pipe", "FIFO"}, {"dev", "device"}, {"sock", "socket"}, {"link", "link"}}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(L + Member))) << Member;
      EXPECT_NE(Logged.find("Special file in archive refused (" + Kind + "): " + Member),
                std::string::npos)
          << Member << "\n"
          << Logged;
    }
    EXPECT_EQ(ReadFileText(L + "dup.txt"), "first");
    EXPECT_NE(Logged.find("Duplicate name in archive, only the first is unpacked: dup.txt"),
              std::string::npos)
        << Logged;
    // The bomb stops at its limit, the liar at its word; neither leaves
    // anything, not even a work file.
    EXPECT_NE(Logged.find("Unpacking stopped: zeros.bin declares 3145728 bytes, the limit is "
                          "1048576 bytes"),
              std::string::npos)
        << Logged;
    EXPECT_NE(Logged.find("Unpacking stopped: under.bin gives more than the 1000 bytes it "
                          "declares"),
              std::string::npos)
        << Logged;
    EXPECT_NE(Logged.find("Unpacking stopped: liar.bin declares 2147483647 bytes"),
              std::string::npos)
        << Logged;
    for (const auto& E : fs::recursive_directory_iterator(Dir + "/left")) {
      const std::string N = E.path().filename().string();
      EXPECT_TRUE(N != "zeros.bin" && N != "liar.bin" && N != "under.bin" &&
                  N.find("$zipx$") == std::string::npos)
          << N;
    }
  }
}

// The limits are settings: a value that is no number is named, and nothing
// is unpacked on a guess.
TEST_F(HostileArchives, AnInvalidLimitIsNamedAndNothingIsUnpacked) {
  if (Sh("command -v python3 >/dev/null") != 0) GTEST_SKIP() << "python3 is not installed";
  MakeArchives();
  if (HasFatalFailure()) return;
  Limits("MaxUnpackRatio=lots\r\n");
  const std::string Name = Unique("Hostile Setting");
  StoreProfile(Name, "left", "right", [](tSyncProfileBase& P) {
    P.LeftToRight = false;
    P.RightToLeft = true;
    P.UnzipAll = true;
  });
  const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + Name});
  const std::string Logged = R.Output + Logs();
  EXPECT_NE(R.Exit, ecSuccess) << Logged;
  EXPECT_NE(Logged.find("Invalid setting MaxUnpackRatio=lots"), std::string::npos) << Logged;
  EXPECT_FALSE(fs::exists(Dir + "/left/wide.txt"));
}

} // namespace
