// A work file renamed under a name that was free, on the SSH sides (SFTP,
// and the shell in both transfer modes), never replaces what another user
// put there meanwhile: a file, a folder or a link keep the name and the
// work file stays for the transfer to remove. Every answer comes from the
// rename itself and the server's own file system.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "protocols/SshContractSide.h"

namespace {

using namespace ssh_side;
using TraverserContractCases::KindOfFailure;
namespace fs = std::filesystem;

class SshRenameUnlessTaken : public ::testing::TestWithParam<int32_t> {};
INSTANTIATE_TEST_SUITE_P(Methods, SshRenameUnlessTaken, ::testing::Values(3, 11, 12),
                         [](const auto& I) {
                           return I.param == 3 ? "Sftp" : I.param == 11 ? "Scp" : "Base64";
                         });

TEST_P(SshRenameUnlessTaken, TakesOnlyAFreeName) {
  TSshContractSide S(GetParam());
  TdmDozeRAR_Base& A = dynamic_cast<tQVFTPFolderTraverse&>(*S.Trav).Adapter();
  const std::string D = S.Disk + "/";
  S.File("theirs", "their file");
  S.Folder("their folder");
  ASSERT_EQ(symlink("nowhere", (D + "their link").c_str()), 0);
  const struct {
    const char* To;
    int32_t Answer;
  } Cases[] = {
      {"it's $(free) `name`", 1},
      {"theirs", 0},
      {"their folder", 0},
      {"their link", 0},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.To);
    const std::string Work = std::string("work of ") + C.To;
    S.File(Work, "mine");
    ASSERT_EQ(A.FTPRenameUnlessTaken(D + Work, D + C.To), C.Answer);
    EXPECT_EQ(fs::exists(D + Work), C.Answer == 0);
  }
  EXPECT_EQ(S.Read("it's $(free) `name`").value_or("-"), "mine");
  EXPECT_EQ(S.Read("theirs").value_or("-"), "their file");
  EXPECT_TRUE(fs::is_empty(D + "their folder"));
  EXPECT_TRUE(fs::is_symlink(D + "their link"));
  EXPECT_EQ(fs::read_symlink(D + "their link"), "nowhere");
  // A work file that is gone is missing, never placed; a folder the
  // account may not write refuses it.
  EXPECT_EQ(KindOfFailure([&] { A.FTPRenameUnlessTaken(D + "no work", D + "new"); }), "not found");
  EXPECT_FALSE(fs::exists(D + "new"));
  if (::geteuid() == 0 && !S.AsAccount) return;
  S.File("locked/work", "mine");
  ASSERT_EQ(chmod((D + "locked").c_str(), 0555), 0);
  const std::string Kind =
      KindOfFailure([&] { A.FTPRenameUnlessTaken(D + "locked/work", D + "locked/new"); });
  ASSERT_EQ(chmod((D + "locked").c_str(), 0755), 0);
  EXPECT_EQ(Kind, "refused");
  EXPECT_FALSE(fs::exists(D + "locked/new"));
  EXPECT_EQ(S.Read("locked/work").value_or("-"), "mine");
}

// Only OpenSSH's server is taken at the protocol's word that its plain
// rename never replaces: other makes may replace with it.
TEST(SftpRenameUnlessTaken, OnlyOpenSshsPlainRenameIsTrustedNotToReplace) {
  const struct {
    const char* Banner;
    bool PosixRename, Trusted;
  } Cases[] = {
      {"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u10", true, true},
      {"SSH-2.0-OpenSSH_for_Windows_8.1", true, true},
      {"SSH-2.0-OpenSSH_4.2", false, false},
      {"SSH-2.0-Go", true, false},
      {"SSH-2.0-mod_sftp", true, false},
      {"SSH-2.0-SFTPGo_2.5.0 OpenSSH_9.2", true, false},
      {"", true, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Banner);
    EXPECT_EQ(SftpPlainRenameNeverReplaces(C.Banner, C.PosixRename), C.Trusted);
  }
}

} // namespace
