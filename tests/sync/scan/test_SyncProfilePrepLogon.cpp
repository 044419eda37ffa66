// Running as the configured user (as root: the calling thread's file-system
// ids; otherwise a clear failure), unmounting after a run, and the small
// writers of the profile log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "DateUtils.h"
#include "SyncProfileEvents.h"
#include "RecordingShareConnector.h"
#include "SyncProfilePrepClass.h"
#include "../SyncProfileTestSupport.h"

namespace {

class PrepLogon : public ::testing::Test {
protected:
  std::string LogText() { return Log.Text(); }
  const TempDir Tmp{"qvlogon"};
  tSyncProfilePrep P{u"Job"};
  ThreadLogCapture Log{Tmp.File("run.log")};
};

uid_t OwnerOf(const std::string& Path) {
  struct stat St {};
  return stat(Path.c_str(), &St) == 0 ? St.st_uid : uid_t(-1);
}

TEST_F(PrepLogon, EmptyRunAsUserChangesNothing) {
  P.LogOnToken = 5;
  P.LogOn();
  EXPECT_EQ(P.LogOnToken, 0);
  EXPECT_FALSE(P.LogOnFailed);
  P.LogOff();
  EXPECT_EQ(LogText(), "");
}

// As root the thread's files are made as the configured user until LogOff.
TEST_F(PrepLogon, FilesAreMadeAsTheConfiguredUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd* Nobody = getpwnam("nobody");
  ASSERT_NE(Nobody, nullptr);
  const uid_t NobodyUid = Nobody->pw_uid;
  ASSERT_EQ(chmod(Tmp.path().c_str(), 0777), 0);
  P.RunAsUser = u"nobody";
  P.RunAsPassword = u"Pa55-never-logged";
  // A thread that runs already keeps its identity (one started during the
  // logon inherits the thread's, as the kernel copies it).
  std::atomic<bool> Go{false};
  std::thread Other([&] {
    while (!Go)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    WriteFileText(Tmp.File("other-thread"), "y");
  });
  P.LogOn();
  EXPECT_FALSE(P.LogOnFailed) << LogText();
  EXPECT_EQ(P.LogOnToken, int64_t(NobodyUid) + 1);
  EXPECT_TRUE(WriteFileText(Tmp.File("as-user"), "x"));
  Go = true;
  Other.join();
  P.LogOff();
  ASSERT_TRUE(WriteFileText(Tmp.File("after"), "z"));
  EXPECT_EQ(OwnerOf(Tmp.File("as-user")), NobodyUid);
  EXPECT_EQ(OwnerOf(Tmp.File("other-thread")), geteuid());
  EXPECT_EQ(OwnerOf(Tmp.File("after")), geteuid());
  EXPECT_EQ(P.LogOnToken, 0);
  EXPECT_NE(LogText().find("Erfolgreich angemeldet als Benutzer nobody"), std::string::npos);
  EXPECT_NE(LogText().find("Erfolgreich abgemeldet als Benutzer nobody"), std::string::npos);
  EXPECT_EQ(LogText().find("Pa55-never-logged"), std::string::npos);
}

// The process's own groups do not stay with the thread: a file only root's
// group may read is closed to the configured user.
TEST_F(PrepLogon, TheConfiguredUserHasItsOwnGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string Secret = Tmp.File("secret");
  ASSERT_TRUE(WriteFileText(Secret, "s"));
  ASSERT_EQ(chown(Secret.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(Secret.c_str(), 0640), 0);
  ASSERT_EQ(chmod(Tmp.path().c_str(), 0755), 0);
  P.RunAsUser = u"nobody";
  P.LogOn();
  ASSERT_FALSE(P.LogOnFailed) << LogText();
  const int Fd = open(Secret.c_str(), O_RDONLY);
  const int Err = errno;
  if (Fd >= 0) close(Fd);
  P.LogOff();
  EXPECT_LT(Fd, 0);
  EXPECT_EQ(Err, EACCES);
  const int Again = open(Secret.c_str(), O_RDONLY);
  EXPECT_GE(Again, 0);
  if (Again >= 0) close(Again);
}

TEST_F(PrepLogon, UnknownUserFailsAndStopsTheConnections) {
  P.RunAsUser = u"qv-no-such-user-xyz";
  P.RunAsPassword = u"Pa55-never-logged";
  P.RunningUnattended = true;
  EXPECT_FALSE(P.MakeNetworkconnections());
  EXPECT_TRUE(P.LogOnFailed);
  EXPECT_EQ(P.LogOnToken, 0);
  EXPECT_FALSE(P.NetworkConnectionsMade);
  EXPECT_NE(LogText().find("Fehler beim Anmelden als Benutzer qv-no-such-user-xyz:\n\nNo such "
                           "user account on this system"),
            std::string::npos)
      << LogText();
  EXPECT_EQ(LogText().find("Pa55-never-logged"), std::string::npos);
}

// A process that is not root cannot switch: a clear failure, never a run
// under its own account in place of the configured one.
TEST_F(PrepLogon, WithoutRootTheLogonFails) {
  if (geteuid() != 0) {
    P.RunAsUser = u"root";
    P.RunningUnattended = true;
    EXPECT_FALSE(P.MakeNetworkconnections());
    EXPECT_NE(LogText().find("needs root rights"), std::string::npos);
    return;
  }
  struct passwd* Nobody = getpwnam("nobody");
  ASSERT_NE(Nobody, nullptr);
  const std::string Out = Tmp.File("child.log");
  ASSERT_EQ(chmod(Tmp.path().c_str(), 0777), 0);
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    if (setgid(Nobody->pw_gid) != 0 || setuid(Nobody->pw_uid) != 0) _exit(2);
    ThreadRunLog().AssignFile(UTF8Decode(Out));
    ThreadRunLogOpen() = ThreadRunLog().Rewrite();
    tSyncProfilePrep C{u"Child"};
    C.RunAsUser = u"root";
    C.RunningUnattended = true;
    const bool Connected = C.MakeNetworkconnections();
    ThreadRunLog().CloseFile();
    _exit(!Connected && C.LogOnFailed && C.LogOnToken == 0 ? 0 : 1);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0);
  const std::string Text = ReadFileText(Out);
  EXPECT_NE(Text.find("Fehler beim Anmelden als Benutzer root:\n\nRunning as another user "
                      "needs root rights on this system (running as user id " +
                      std::to_string(Nobody->pw_uid) + ")"),
            std::string::npos)
      << Text;
}

TEST_F(PrepLogon, DisconnectTable) {
  TNetworkConnection C;
  // Nothing asked for.
  C.DisconnectName = UTF8Decode(Tmp.File("mnt"));
  EXPECT_FALSE(P.Disconnect(C, false));
  // No name known.
  C.Disconnect = true;
  C.DisconnectName.clear();
  EXPECT_FALSE(P.Disconnect(C, false));
  // A folder that is no mount point: the error is logged, the name kept.
  ASSERT_EQ(mkdir(Tmp.File("mnt").c_str(), 0755), 0);
  C.DisconnectName = UTF8Decode(Tmp.File("mnt"));
  EXPECT_FALSE(P.Disconnect(C, true));
  EXPECT_EQ(UTF8Encode(C.DisconnectName), Tmp.File("mnt"));
  EXPECT_NE(LogText().find("Error disconnecting network drive " + Tmp.File("mnt") + ": "),
            std::string::npos)
      << LogText();
}

// A share the run connected is disconnected by its network name.
TEST_F(PrepLogon, DisconnectCancelsTheShareByItsName) {
  TRecordingShareConnector Rec;
  Rec.Held = {u"\\\\srv\\data"};
  TNetworkConnection C;
  C.Disconnect = true;
  C.DisconnectName = u"\\\\srv\\data";
  EXPECT_TRUE(P.Disconnect(C, false));
  EXPECT_EQ(Rec.Calls, std::vector<std::string>{"cancel \\\\srv\\data"});
  EXPECT_TRUE(C.DisconnectName.empty());
  EXPECT_NE(LogText().find("Successfully disconnected network drive \\\\srv\\data"),
            std::string::npos)
      << LogText();
  // Gone already: the error is logged and the name kept.
  C.DisconnectName = u"\\\\srv\\gone";
  EXPECT_FALSE(P.Disconnect(C, false));
  EXPECT_NE(LogText().find("Error disconnecting network drive \\\\srv\\gone: This network "
                           "connection does not exist."),
            std::string::npos)
      << LogText();
}

TEST_F(PrepLogon, DisconnectLeavesAShareTheMonitorStillNeeds) {
  static bool Asked = false;
  tSyncProfilePrep::MonitorValidHook = [](TCheckNetworkThread*, const UnicodeString& Where) {
    Asked = Where == u"P4:Job";
    return true;
  };
  P.TheMonitorThread = reinterpret_cast<TCheckNetworkThread*>(&P);
  TNetworkConnection C;
  C.Disconnect = true;
  C.DisconnectName = UTF8Decode(Tmp.path());
  EXPECT_FALSE(P.Disconnect(C, false));
  P.TheMonitorThread = nullptr;
  tSyncProfilePrep::MonitorValidHook = nullptr;
  EXPECT_TRUE(Asked);
  EXPECT_EQ(LogText(), "");
}

TEST_F(PrepLogon, DirectionAndModeLines) {
  const struct {
    bool L2R, R2L, Mirror;
    const char* Expected;
  } Cases[] = {
      {false, false, false, "Kopierrichtung: Rechts nach Links\n\n"},
      {true, true, false,
       "Kopierrichtung: Bidirektional (Links nach Rechts und Rechts nach Links)\n\n"},
      {true, false, true, "Kopierrichtung: Links nach Rechts\nModus: Exakte Spiegelung\n\n"},
  };
  size_t Done = 0;
  for (const auto& c : Cases) {
    P.LeftToRight = c.L2R;
    P.RightToLeft = c.R2L;
    P.ExactMirrorDeletes = c.Mirror;
    P.LogAdditionalProfileDetailsBeforeRunningJob();
    const std::string Text = LogText();
    std::string Got = Text.substr(Done);
    Done = Text.size();
    for (size_t i; (i = Got.find('\r')) != std::string::npos;)
      Got.erase(i, 1);
    EXPECT_EQ(Got, c.Expected);
  }
}

TEST_F(PrepLogon, FailedPathsAndDeletionLines) {
  P.FailedPaths = std::make_unique<TThreadsafeStringList>(u"FailedPaths");
  P.LogFailedPaths();
  EXPECT_EQ(LogText(), "");
  P.FailedPaths->Add(u"/a/b");
  P.FailedPaths->Add(u"/c");
  P.LogFailedPaths();
  EXPECT_NE(LogText().find("Zugriff auf diese Pfade war nicht möglich:"), std::string::npos);
  EXPECT_LT(LogText().find("/a/b"), LogText().find("/c"));

  const UnicodeString Saved = DeletionsLogFileName;
  DeletionsLogFileName = UTF8Decode(Tmp.File("deletions.log"));
  PFileListEntry E = NewFileListEntry();
  E->SetNameW(u"f.txt");
  E->SetLeftBasePathW(u"/L");
  E->SetRightBasePathW(u"/R");
  E->SetSubpath(u"\\sub", u"\\sub");
  E->SetExistsRight(true);
  P.LogDeletion(u"ExactMirror", E);
  E->SetExistsLeft(true);
  P.LogDeletion(u"Ravelmark", E);
  delete DisposeFileListEntry(E);
  DeletionsLogFileName = Saved;
  const std::string D = ReadFileText(Tmp.File("deletions.log"));
  EXPECT_NE(
      D.find("ExactMirror,\\sub\\f.txt,should be deleted on,/R,because it does not exist on,/L"),
      std::string::npos)
      << D;
  EXPECT_NE(
      D.find("Ravelmark,\\sub\\f.txt,should be deleted on,/L,because it does not exist on,/R"),
      std::string::npos)
      << D;
}

TEST_F(PrepLogon, RealTimeChangeLines) {
  const TDateTime When = EncodeDate(2026, 3, 4) + EncodeTime(5, 6, 7, 0);
  const std::string W = UTF8Encode(DateTimeToStr(When));
  const struct {
    int32_t i;
    uint32_t Action;
    bool isRight;
    std::string Expected;
  } Cases[] = {
      {0, 1, false, "  0. " + W + " ADD L /a"},   {1, 2, true, "  1. " + W + " DEL R /a"},
      {2, 3, false, "  2. " + W + " MOD L /a"},   {3, 4, false, "  3. " + W + " REN L /a"},
      {12, 5, true, " 12. " + W + " TO  R /a"},   {5, 0, false, "  5. " + W + "     L /a"},
      {6, 99, true, "  6. " + W + " RETRY R /a"}, {1234, 7, false, "1234. " + W + "   7 L /a"},
  };
  for (const auto& c : Cases) {
    tSyncProfilePrep::TRealTimeChange C;
    C.Action = c.Action;
    C.When = When;
    C.isRight = c.isRight;
    C.FileName = u"/a";
    EXPECT_EQ(UTF8Encode(tSyncProfilePrep::RealTimeChangeLine(c.i, C)), c.Expected);
  }
  // The mode line, the changes the monitor holds (at most maxidx), a blank.
  tSyncProfilePrep::RealTimeChangesHook = [](TCheckNetworkThread*, int32_t) {
    std::vector<tSyncProfilePrep::TRealTimeChange> V(3);
    for (auto& C : V)
      C.Action = 99;
    return V;
  };
  P.TheMonitorThread = reinterpret_cast<TCheckNetworkThread*>(&P);
  P.RealtimeFolderMode = true;
  P.LogRealTimeData(2);
  P.TheMonitorThread = nullptr;
  tSyncProfilePrep::RealTimeChangesHook = nullptr;
  const std::string Text = LogText();
  EXPECT_EQ(Text.find("Ordner mit Echtzeit-Ereignissen werden vollständig verglichen"), 0u);
  EXPECT_NE(Text.find("  1. "), std::string::npos);
  EXPECT_EQ(Text.find("  2. "), std::string::npos);
}

} // namespace
