/*
 * Checks how Windows-style privileges, folder opening and account lookup are answered on Linux.
 * Expected values are taken from the running system, such as the process's capabilities and the
 * account database, so the tests hold for root and for ordinary users. The functions also report
 * through global flags, a last-error value and a log; the fixture resets the flags around each
 * test and captures the log text for comparison.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "QVGlobal.h"
#include "QVSecurityUtils.h"
#include "SysUtilsW.h"
#include "UnitsTestSupport.h"
#include "TextFiles.h"
#include "WinErrors.h"

namespace {

// The effective capability bit, read the way an administrator would.
bool HasEffectiveCap(int Cap) {
  // Root is taken to hold every capability without looking. Otherwise the hexadecimal CapEff mask
  // is shifted down to the wanted bit: a mask of 4 gives true for bit 2 and false for bit 1. If
  // the line cannot be found the answer is false.
  if (geteuid() == 0) return true;
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> Cap) & 1;
  return false;
}

class QVSecurityUtils : public ::testing::Test {
protected:
  void SetUp() override {
    BackupPrivilegeHeld = false;
    BackupPrivilegesEnabled = false;
    LogSecurity = false;
  }
  void TearDown() override {
    // The capture is closed first, then the globals go back to false so that nothing leaks into
    // the next test.
    Log.Close();
    BackupPrivilegeHeld = false;
    BackupPrivilegesEnabled = false;
    LogSecurity = false;
  }
  std::string LogText() { return Log.Text(); }
  // The order of these members matters: Root is taken from Tmp and the log's path from Root, and
  // members are initialised in the order of declaration.
  const TempDir Tmp{"qv_security"};
  const std::string Root = Tmp.path();
  ThreadLogCapture Log{Root + "/run.log"};
};

TEST_F(QVSecurityUtils, PrivilegesAnswerTheLinuxFact) {
  EXPECT_EQ(PrivilegeHeld(u"SeBackupPrivilege"), HasEffectiveCap(2));
  EXPECT_EQ(PrivilegeHeld(u"SeRestorePrivilege"), HasEffectiveCap(1));
  EXPECT_EQ(PrivilegeHeld(u"SeTakeOwnershipPrivilege"), HasEffectiveCap(0));
  EXPECT_EQ(PrivilegeHeld(u"SeSecurityPrivilege"), HasEffectiveCap(3));
  EXPECT_TRUE(PrivilegeHeld(u"SeChangeNotifyPrivilege"));
  EXPECT_TRUE(SetPrivilege(nullptr, u"SeChangeNotifyPrivilege", true));
  EXPECT_TRUE(SetPrivilege(nullptr, u"SeBackupPrivilege", false)) << "disabling always works";
}

TEST_F(QVSecurityUtils, UnknownPrivilegeIsLogged) {
  EXPECT_FALSE(SetPrivilege(nullptr, u"SeNoSuchPrivilege", true));
  // Read directly after the failing call, because a later call may replace the last error.
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
  EXPECT_FALSE(PrivilegeHeld(u"SeNoSuchPrivilege"));
  EXPECT_NE(LogText().find("LookupPrivilegeValue in SetPrivilege failed."), std::string::npos);
}

TEST_F(QVSecurityUtils, EnableBackupPrivilegesSetsTheFlags) {
  EnableBackupPrivileges(true);
  EXPECT_TRUE(BackupPrivilegesEnabled);
  const bool held = HasEffectiveCap(2);
  EXPECT_EQ(BackupPrivilegeHeld.load(), held);
  std::string log = LogText();
  // One comparison covers both situations: the line must be in the log when the capability is
  // absent and must not be there when it is held.
  EXPECT_EQ(log.find("Backup privilege is missing.") != std::string::npos, !held) << log;
  EXPECT_EQ(log.find("Bypass Traverse Checking privilege is missing."), std::string::npos);
}

// A process without the capabilities is told so, and its flag stays false.
TEST_F(QVSecurityUtils, UnprivilegedProcessHoldsNoBackupPrivilege) {
  if (geteuid() != 0) {
    EnableBackupPrivileges(false);
    EXPECT_EQ(BackupPrivilegeHeld.load(), HasEffectiveCap(2));
    return;
  }
  // Giving up root cannot be undone within a process, so a child does it and the other tests keep
  // their rights.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ThreadRunLogOpen() = false;
    // The group is changed first; after setuid the process would no longer be allowed to do so.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    if (PrivilegeHeld(u"SeBackupPrivilege")) _exit(1);
    EnableBackupPrivileges(false);
    // The exit code tells the parent what went wrong: 3 for a failed drop of rights, 1 for a
    // privilege still held, 2 for wrong flags. _exit leaves at once, so the child runs neither the
    // fixture's clean-up nor the remaining tests.
    _exit(BackupPrivilegeHeld || !BackupPrivilegesEnabled ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(QVSecurityUtils, BackupSemanticsOpenFolders) {
  UnicodeString folder = UTF8Decode(Root);
  EXPECT_EQ(CreateFileNoRedir(folder, GENERIC_READ, 0, OPEN_EXISTING, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  int fd = CreateFileNoRedir(folder, GENERIC_READ, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  // Set by hand, so the effect of the flag is tested even where the process lacks the privilege.
  BackupPrivilegeHeld = true;
  fd = CreateFileNoRedir(folder, GENERIC_READ, 0, OPEN_EXISTING, 0);
  EXPECT_GE(fd, 0) << "the flag is added while the backup privilege is held";
  if (fd >= 0) close(fd);
}

TEST_F(QVSecurityUtils, AccountLookup) {
  auto root = SIDOfAccountName(u"", u"root", u"");
  ASSERT_TRUE(root.has_value());
  EXPECT_FALSE(root->IsGroup);
  EXPECT_EQ(root->Id, 0u);
  EXPECT_EQ(root->Name, u"root");

  char host[256] = {};
  // One byte less than the array is offered, so the zero-filled last byte still ends the name if
  // it is cut.
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  auto withDomain = SIDOfAccountName(UTF8Decode(host), u"root", u"");
  ASSERT_TRUE(withDomain.has_value()) << "this computer's name as the domain";
  EXPECT_EQ(*withDomain, *root);

  LogSecurity = true;
  // Cleared so that the code checked below must come from this lookup. It is the 1332 that the log
  // line shows.
  LastAccountLookupError = 0;
  EXPECT_FALSE(SIDOfAccountName(u"", u"qv_no_such_account", u"").has_value());
  EXPECT_EQ(LastAccountLookupError, ERROR_NONE_MAPPED);
  EXPECT_NE(LogText().find("Looking for qv_no_such_account, OK=FALSE result code=1332"),
            std::string::npos)
      << LogText();
  EXPECT_FALSE(SIDOfAccountName(u"OTHERDOMAIN", u"root", u"").has_value());

  EXPECT_FALSE(SIDOfAccountName(u"", u"root", u"some-other-host").has_value());
  EXPECT_EQ(LastAccountLookupError, ERROR_BAD_NETPATH);

  // A name that only a group has.
  if (getgrnam("users") && !getpwnam("users")) {
    auto users = SIDOfAccountName(u"", u"users", u"");
    ASSERT_TRUE(users.has_value());
    EXPECT_TRUE(users->IsGroup);
    EXPECT_EQ(users->Id, getgrnam("users")->gr_gid);
    // Of one kind only: no user of that name.
    LastAccountLookupError = 0;
    EXPECT_FALSE(SIDOfAccountNameOfKind(u"", u"users", u"", false).has_value());
    EXPECT_EQ(LastAccountLookupError, ERROR_NONE_MAPPED);
    EXPECT_NE(LogText().find("Looking for users (user), OK=FALSE result code=1332"),
              std::string::npos)
        << LogText();
    EXPECT_EQ(SIDOfAccountNameOfKind(u"", u"users", u"", true), users);
  }
  // Root is a user and a group of the same name: each kind finds its own.
  const auto rootUser = SIDOfAccountNameOfKind(UTF8Decode(host), u"root", u"", false);
  // The last argument selects the kind: true searches groups, false searches users.
  const auto rootGroup = SIDOfAccountNameOfKind(u"", u"root", u"", true);
  ASSERT_TRUE(rootUser.has_value() && rootGroup.has_value());
  EXPECT_EQ(*rootUser, *root);
  EXPECT_TRUE(rootGroup->IsGroup);
  EXPECT_EQ(rootGroup->Id, 0u);
  EXPECT_NE(LogText().find("Looking for root (group), OK=TRUE"), std::string::npos) << LogText();
  EXPECT_FALSE(SIDOfAccountNameOfKind(u"", u"root", u"some-other-host", true).has_value());
  EXPECT_EQ(LastAccountLookupError, ERROR_BAD_NETPATH);
}

TEST(QVSecurityUtilsThreads, PerThreadValuesStartFalse) {
  RedirectionOffRequest = true;
  AvoidExtendedFind = true;
  // The starting values are the opposite of what is expected, so the checks pass only if the
  // thread really stored its own values.
  bool a = true, b = true, c = true;
  uint32_t d = 7;
  std::thread t([&] {
    a = RedirectionOffRequest;
    b = RedirectionOff;
    c = AvoidExtendedFind;
    d = LastAccountLookupError;
  });
  t.join();
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
  EXPECT_FALSE(c);
  EXPECT_EQ(d, 0u);
  // The main thread's copies outlive this test and would influence later ones.
  RedirectionOffRequest = false;
  AvoidExtendedFind = false;
}

} // namespace
