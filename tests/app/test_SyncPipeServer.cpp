// The scheduler pipes: their messages byte for byte as an independent
// script lays them out, the kind of a message read from its header, and the
// program in scheduler mode followed and stopped by other processes.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "ConfigLocation.h"
#include "DateUtils.h"
#include "PipeTestSupport.h"
#include "Pipes.h"
#include "QVFilenameTools.h"
#include "JvThreadTimer.h"
#include "QVScrambler.h"
#include "QuorvantaAppUnit.h"
#include "SyncPipeServer.h"
#include "SyncScheduler.h"
#include "SchedulerContact.h"
#include "StartedApp.h"
#include "SyncCommTypes.h"
#include "SyncProfileBaseClass.h"
#include "TestSupport.h"
#include "TestWords.h"

namespace {

template <class T> std::vector<uint8_t> BytesOf(const T& R) {
  const auto* P = reinterpret_cast<const uint8_t*>(&R);
  return std::vector<uint8_t>(P, P + sizeof R);
}

TScheduledProfile Row(const std::string& Name, TDateTime Next, uint8_t Flags) {
  TScheduledProfile R;
  R.schNextRun = Next;
  R.schProfileNameUTF8.Set(Name);
  R.schLeftPathUTF8.Set("/left");
  R.schRightPathUTF8.Set("/right");
  R.schLastRunResultUTF8.Set("ok");
  R.schLastRunID = 77;
  R.schFlags = Flags;
  R.schPipeNum = 3;
  return R;
}

TEST(SchedPipeMessages, BytesAsTheScriptLaysThemOut) {
  const std::string Dir = std::getenv("QV_FIXTURES");
  std::map<std::string, std::vector<uint8_t>> Expected;
  std::istringstream In(ReadFileText(Dir + "/sched_pipe_messages.hex"));
  std::string Name, Hex;
  while (In >> Name >> Hex)
    Expected[Name] = FromHex(Hex);
  ASSERT_EQ(Expected.size(), 5u);

  TSyncCommRecord N;
  N.Msg = msgEnquireGrid;
  N.SchedulerRunning = 1;
  N.SentAt = 46000.5;
  N.NextRunAt = 46000.75;
  N.NextProfileNameUTF8.Set("Täglich");
  N.Action = tsaSchedulerRunning;
  N.HintTextUTF8.Set("root");
  N.StatusTextUTF8.Set("Timer läuft");
  N.NextRunNo = 2;
  N.ProgressPosition = 123456789012;
  N.ProgressTotal = -1;
  N.StepNumber = 0x01020304;
  N.StepCount = 7;
  N.MainClientWnd = 0x1122334455667788ull;
  N.HostKind = 1;
  N.INIPathUTF8.Set("/etc/q.ini");
  EXPECT_EQ(BytesOf(N), Expected["notice"]);

  TSyncCommRecord C;
  C.Msg = msgUpdateProfileListWithINI;
  C.ProfileNameUTF8.Set("Docs");
  C.TargetProfileNameUTF8.Set("X");
  C.ClientWnd = 42;
  C.INIPathUTF8.Set("**REGISTRY**");
  EXPECT_EQ(BytesOf(C), Expected["command"]);

  // 3109 payload bytes would make a record's size: one blank more.
  const std::string Names = "\"" + std::string(3107, 'a') + "\"";
  const auto List = BuildPipePacket(RemoteListMarker, "", Names.data(), Names.size());
  EXPECT_EQ(List.size(), 3210u);
  EXPECT_EQ(List, Expected["list3109"]);
  const std::string Err = "ERROR: Incorrect password";
  EXPECT_EQ(BuildPipePacket(RemoteListMarker, "", Err.data(), Err.size()), Expected["errorpacket"]);
  EXPECT_EQ(BuildScheduleTableMessage({Row("A", 46001.25, 1), Row("B", 500000, 0)}),
            Expected["table2"]);

  // The fixture is what the script writes.
  TempDir T("schedpipe");
  ASSERT_EQ(
      system(
          ("python3 '" + Dir + "/sched_pipe_messages.py' > '" + T.File("out.hex") + "'").c_str()),
      0);
  EXPECT_EQ(ReadFileText(T.File("out.hex")), ReadFileText(Dir + "/sched_pipe_messages.hex"));
}

// A length byte comes from the other process: one beyond its text's room
// reads the room only, never the fields after it.
TEST(SchedPipeMessages, ALengthBeyondItsRoomReadsOnlyTheRoom) {
  TScheduledProfile Row;
  std::memset(Row.schLastRunResultUTF8.Text, 'r', sizeof Row.schLastRunResultUTF8.Text);
  Row.schLastRunResultUTF8.Len = 255;
  Row.schLastRunID = 0x41414141;
  const auto Table = BuildScheduleTableMessage({Row});
  std::vector<TScheduledProfile> Back;
  ASSERT_TRUE(ReadScheduleTableMessage(Table.data(), Table.size(), Back));
  ASSERT_EQ(Back.size(), 1u);
  EXPECT_EQ(Back[0].schLastRunResultUTF8.Get(), std::string(251, 'r'));
}

// 3209 table rows are exactly as many bytes as 1087 records: the header
// tells them apart, and sizes that match no header are nothing.
TEST(SchedPipeMessages, TheKindComesFromTheHeaderNotTheSize) {
  std::vector<TScheduledProfile> Rows(3209);
  for (size_t i = 0; i < Rows.size(); ++i)
    Rows[i] = Row("P" + std::to_string(i), 46000 + double(i), 0);
  const auto Table = BuildScheduleTableMessage(Rows);
  std::vector<TScheduledProfile> Back;
  EXPECT_EQ(SchedPipeMessageKind(Table.data(), Table.size()), spkTable);
  ASSERT_TRUE(ReadScheduleTableMessage(Table.data(), Table.size(), Back));
  ASSERT_EQ(Back.size(), 3209u);
  EXPECT_EQ(Back[3208].schProfileNameUTF8.Get(), "P3208");
  // The bare rows alone are no message of any kind but records by size,
  // and their first byte (a next run's low byte) need not be a command.
  struct TCase {
    size_t Size;
    TSchedPipeKind Kind;
  };
  for (const TCase& K : {TCase{3209, spkRecords}, TCase{6418, spkRecords}, TCase{3210, spkUnknown},
                         TCase{1087, spkUnknown}, TCase{100, spkUnknown}}) {
    const std::vector<uint8_t> Zero(K.Size, 0);
    EXPECT_EQ(SchedPipeMessageKind(Zero.data(), Zero.size()), K.Kind) << K.Size;
  }
  // A table whose size field disagrees with the message is nothing.
  auto Cut = Table;
  Cut.pop_back();
  EXPECT_EQ(SchedPipeMessageKind(Cut.data(), Cut.size()), spkUnknown);
  EXPECT_FALSE(ReadScheduleTableMessage(Cut.data(), Cut.size(), Back));
  // A packet with its tag.
  const auto P = BuildPipePacket(RemoteProfileMarker, "secret", "[x]", 3);
  TPipePacketView V;
  EXPECT_EQ(SchedPipeMessageKind(P.data(), P.size(), &V), spkPacket);
  EXPECT_EQ(V.Marker, RemoteProfileMarker);
  EXPECT_EQ(V.Tag, "secret");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(V.Payload), 3), "[x]");
  // A list packet is never read as a table.
  EXPECT_FALSE(ReadScheduleTableMessage(P.data(), P.size(), Back));
}

// ---- the program in scheduler mode ----

class SchedulerPipeProgram : public ProgramOnFoldersTest {
protected:
  // Two scheduled profiles; a password of the connection when given.
  void StoreTwo(const UnicodeString& Password = UnicodeString()) {
    MakeSides();
    for (const std::string& N : {A, B})
      StoreProfile(N, "left", "right", [&](tSyncProfileBase& P) {
        P.ScheduledNormally = true;
        P.RepeatAfter = true;
        P.Hours = 1;
        // Half an hour on: stored seconds end at 59, and a next run beyond
        // one interval reads as too far ahead and starts at once; its runner
        // would outlive the scheduler by half a minute.
        P.NextDateTime = Now() + 0.5 / 24;
        P.Connection1.Password = Password;
      });
  }
  const std::string A = Unique("PipeA"), B = Unique("PipeB");
};

TEST_F(SchedulerPipeProgram, AClientSeesTheStateAndTheTableAndStopEndsTheSchedulerInOrder) {
  StoreTwo();
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntilText("Scheduler started", std::chrono::seconds(30))) << App.Output;
  UnicodeString Why;
  const int Fd = ConnectSchedulerOf(Ini, Why);
  ASSERT_GE(Fd, 0) << UTF8Encode(Why);
  // The state comes first, unasked.
  std::vector<uint8_t> M;
  ASSERT_TRUE(ReadMessage(Fd, M, 10000));
  ASSERT_EQ(SchedPipeMessageKind(M.data(), M.size()), spkRecords);
  TSyncCommRecord State;
  std::memcpy(static_cast<void*>(&State), M.data(), sizeof State);
  EXPECT_EQ(State.SchedulerRunning, 1);
  EXPECT_EQ(State.HostKind, 1);
  // Asked for the grid: the table with both rows.
  ASSERT_TRUE(SendSchedulerCommand(Fd, msgEnquireGrid, Why)) << UTF8Encode(Why);
  std::vector<TScheduledProfile> Rows;
  bool Got = false;
  for (int i = 0; i < 20 && !Got; ++i) {
    ASSERT_TRUE(ReadMessage(Fd, M, 10000)) << App.Output;
    Got = ReadScheduleTableMessage(M.data(), M.size(), Rows);
  }
  ASSERT_TRUE(Got);
  ASSERT_EQ(Rows.size(), 2u);
  std::set<std::string> Names;
  for (const auto& R : Rows)
    Names.insert(R.schProfileNameUTF8.Get());
  EXPECT_EQ(Names, (std::set<std::string>{A, B}));
  close(Fd);
  // "/STOP" from another process ends it in order.
  const TAppRun Stop = Run({"/STOP", "/INI=" + Ini});
  EXPECT_EQ(Stop.Exit, 0) << Stop.Output;
  EXPECT_NE(Stop.Output.find("Scheduler Stop Command Sent."), std::string::npos) << Stop.Output;
  EXPECT_EQ(App.Wait(std::chrono::seconds(60)), 0) << App.Output;
  EXPECT_NE(App.Output.find("Scheduler Stopped."), std::string::npos) << App.Output;
}

// A process of another user reaches nothing: pointed at this user's pipe
// folder it cannot even connect, and the scheduler goes on until its own
// user stops it.
TEST_F(SchedulerPipeProgram, AnotherUsersStopIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process of uid 65534";
  StoreTwo();
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntilText("Scheduler started", std::chrono::seconds(30))) << App.Output;
  {
    // The peer inherits this process's pipe folder.
    TPipePeer Peer("client", ConfigurationPipeName(MainSchedulerPipeName, UTF8Decode(Ini)),
                   AsNobody);
    EXPECT_EQ(Peer.WaitLine("ready"), "ready 0");
  }
  EXPECT_FALSE(App.ReadUntilText("Scheduler Stopped.", std::chrono::seconds(1))) << App.Output;
  EXPECT_EQ(kill(App.Pid, 0), 0);
  const TAppRun Stop = Run({"/STOP", "/INI=" + Ini});
  EXPECT_EQ(Stop.Exit, 0) << Stop.Output;
  EXPECT_EQ(App.Wait(std::chrono::seconds(60)), 0) << App.Output << Stop.Output;
}

} // namespace

namespace {

// "/STATUS" keeps its columns apart: a name or a left side as wide as its
// column or wider is cut short of the next one, which a blank precedes.
TEST_F(SchedulerPipeProgram, TheStatusTableKeepsItsColumnsApart) {
  MakeSides();
  const std::string Long = Unique("A profile whose name fills its column");
  const std::string Side = "left-folder-with-a-name-that-fills-the-column";
  mkdir((Dir + "/" + Side).c_str(), 0755);
  StoreProfile(Long, Side, "right", [](tSyncProfileBase& P) {
    P.ScheduledNormally = P.RepeatAfter = true;
    P.Hours = 1;
    P.NextDateTime = Now() + 0.5 / 24;
  });
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntilText("Scheduler started", std::chrono::seconds(30))) << App.Output;
  const TAppRun Status = Run({"/STATUS", "/INI=" + Ini});
  EXPECT_EQ(Status.Exit, 0) << Status.Output;
  std::istringstream Lines(Status.Output);
  int Named = 0, Sided = 0;
  for (std::string L; std::getline(Lines, L);) {
    if (L.rfind("Name: " + Long.substr(0, 20), 0) == 0) {
      ++Named;
      EXPECT_NE(L.find(" Next: "), std::string::npos) << L;
    }
    if (L.rfind("Left: ", 0) == 0) {
      ++Sided;
      EXPECT_NE(L.find(" Right: "), std::string::npos) << L;
    }
    if (L.rfind("Name: ", 0) == 0 || L.rfind("Left: ", 0) == 0)
      EXPECT_LE(UTF8Decode(L).size(), 79u) << L;
  }
  EXPECT_GE(Named, 1) << Status.Output;
  EXPECT_GE(Sided, 1) << Status.Output;
  const TAppRun Stop = Run({"/STOP", "/INI=" + Ini});
  EXPECT_EQ(Stop.Exit, 0) << Stop.Output;
  EXPECT_EQ(App.Wait(std::chrono::seconds(60)), 0) << App.Output;
}

// A second console started by the same user follows the running scheduler:
// its state and the grid of its scheduled profiles; the end of the
// scheduler is the end of the timer there.
TEST_F(SchedulerPipeProgram, ASecondConsoleFollowsTheSchedulerAndShowsItsTable) {
  StoreTwo();
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntilText("Scheduler started", std::chrono::seconds(30))) << App.Output;
  TStartedApp Status({"/CONTSTATUS", "/INI=" + Ini}, Home, Dir);
  const std::string Rule(79, '-');
  // The whole grid: a rule under the title, between the rows and after
  // them.
  std::string Grid;
  ASSERT_TRUE(Status.ReadUntil(
      [&] {
        const size_t At = Status.Output.find("SCHEDULED PROFILES");
        if (At == std::string::npos) return false;
        Grid = Status.Output.substr(At);
        return CountOf(Grid, Rule + "\n") >= 3;
      },
      std::chrono::seconds(30)))
      << Status.Output;
  EXPECT_NE(Status.Output.find("Communication established"), std::string::npos) << Status.Output;
  EXPECT_NE(Grid.find("Name: " + A), std::string::npos) << Grid;
  EXPECT_NE(Grid.find("Name: " + B), std::string::npos) << Grid;
  EXPECT_NE(Grid.find("Left: " + Dir + "/left/"), std::string::npos) << Grid;
  // No line of a row is wider than the rule.
  std::istringstream Lines(Grid);
  std::string L;
  for (int Rules = 0; std::getline(Lines, L) && Rules < 3;) {
    if (L == Rule) ++Rules;
    EXPECT_LE(UTF8Decode(L).size(), 79u) << L;
  }
  const TAppRun Stop = Run({"/STOP", "/INI=" + Ini});
  EXPECT_EQ(Stop.Exit, 0) << Stop.Output;
  EXPECT_EQ(App.Wait(std::chrono::seconds(60)), 0) << App.Output;
  EXPECT_TRUE(Status.ReadUntilText("Timer ist aus.", std::chrono::seconds(20))) << Status.Output;
  kill(Status.Pid, SIGTERM);
  EXPECT_EQ(Status.Wait(std::chrono::seconds(30)), 0) << Status.Output;
}

} // namespace

namespace {

// ---- remote profile editing ----

std::string ScrambledPassword(const std::string& P) {
  return ScrambleSettingValue(EncodeSettingText(UTF8Decode(P), 0), false);
}

// Sends a record with Msg, the password and the profile wanted; false when
// it could not be written.
bool SendRecord(int Fd, const TSyncCommRecord& R) {
  uint8_t Frame[4 + sizeof R];
  const uint32_t N = sizeof R;
  std::memcpy(Frame, &N, 4);
  std::memcpy(Frame + 4, &R, sizeof R);
  return send(Fd, Frame, sizeof Frame, MSG_NOSIGNAL) == ssize_t(sizeof Frame);
}
bool SendEditCommand(int Fd, uint8_t Msg, const std::string& Password, const std::string& Profile) {
  TSyncCommRecord R;
  R.Msg = Msg;
  R.RemoteEditPassword.Set(Password);
  R.NextProfileNameUTF8.Set(Profile);
  return SendRecord(Fd, R);
}
// The next packet that arrives on Fd (records and tables are passed over).
bool NextPacket(int Fd, TPipePacketView& V, std::vector<uint8_t>& M) {
  for (int i = 0; i < 20; ++i) {
    if (!ReadMessage(Fd, M, 10000)) return false;
    if (SchedPipeMessageKind(M.data(), M.size(), &V) == spkPacket) return true;
  }
  return false;
}

std::string PayloadOf(const TPipePacketView& V) {
  std::string S(reinterpret_cast<const char*>(V.Payload), V.PayloadSize);
  while (!S.empty() && S.back() == ' ')
    S.pop_back();
  return S;
}

class RemoteEditingProgram : public SchedulerPipeProgram {
protected:
  // Remote editing on (or off), with the password "edit-pw".
  void Configure(bool Allowed) {
    WriteFileText(Ini, "[Main]\r\nLogFolder=" + Dir + "/logs\r\nDatabasePath=" + Dir +
                           "/db\r\nGlobalSettings=" + (Allowed ? "8" : "0") +
                           "\r\nRemoteEditingPasswordUtf8=" + ScrambledPassword("edit-pw") +
                           "\r\n");
    StoreTwo(u"conn-secret-pw");
  }
  void Stop(TStartedApp& App) {
    const TAppRun S = Run({"/STOP", "/INI=" + Ini});
    EXPECT_EQ(S.Exit, 0) << S.Output;
    EXPECT_EQ(App.Wait(std::chrono::seconds(60)), 0) << App.Output;
  }
};

// Off, the list request gets the refusal, and only the asking client does.
TEST_F(RemoteEditingProgram, OffItAnswersTheAskingClientWithTheRefusal) {
  Configure(false);
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntilText("Scheduler started", std::chrono::seconds(30))) << App.Output;
  UnicodeString Why;
  const int Asker = ConnectSchedulerPipe(
      ConfigurationPipeName(MainSchedulerPipeName, UTF8Decode(Ini)), 5000, Why);
  const int Other = ConnectSchedulerPipe(
      ConfigurationPipeName(MainSchedulerPipeName, UTF8Decode(Ini)), 5000, Why);
  ASSERT_GE(Asker, 0) << UTF8Encode(Why);
  ASSERT_GE(Other, 0) << UTF8Encode(Why);
  ASSERT_TRUE(SendEditCommand(Asker, msgGetProfileList, ScrambledPassword("edit-pw"), ""));
  TPipePacketView V;
  std::vector<uint8_t> M;
  ASSERT_TRUE(NextPacket(Asker, V, M)) << App.Output;
  EXPECT_EQ(V.Marker, RemoteListMarker);
  EXPECT_EQ(PayloadOf(V),
            "ERROR: Remote editing is not enabled on this machine (see Program Settings)");
  // The other client gets its state record and nothing else.
  std::vector<uint8_t> O;
  ASSERT_TRUE(ReadMessage(Other, O, 10000));
  EXPECT_EQ(SchedPipeMessageKind(O.data(), O.size()), spkRecords);
  while (ReadMessage(Other, O, 1000))
    EXPECT_NE(SchedPipeMessageKind(O.data(), O.size()), spkPacket);
  close(Asker);
  close(Other);
  Stop(App);
}

// On: a wrong password gets the error, the right one the list; the
// profile comes without its passwords; one sent back is taken over unless
// its password is wrong.
TEST_F(RemoteEditingProgram, TheListAProfileWithoutPasswordsAndOneTakenBack) {
  Configure(true);
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntilText("Scheduler started", std::chrono::seconds(30))) << App.Output;
  UnicodeString Why;
  const int Fd = ConnectSchedulerOf(Ini, Why);
  ASSERT_GE(Fd, 0) << UTF8Encode(Why);
  TPipePacketView V;
  std::vector<uint8_t> M;
  ASSERT_TRUE(SendEditCommand(Fd, msgGetProfileList, ScrambledPassword("wrong"), ""));
  ASSERT_TRUE(NextPacket(Fd, V, M)) << App.Output;
  EXPECT_EQ(PayloadOf(V), "ERROR: Incorrect password");
  ASSERT_TRUE(SendEditCommand(Fd, msgGetProfileList, ScrambledPassword("edit-pw"), ""));
  ASSERT_TRUE(NextPacket(Fd, V, M)) << App.Output;
  const std::string List = PayloadOf(V);
  EXPECT_NE(List.find("\"" + A + "\""), std::string::npos) << List;
  EXPECT_NE(List.find("\"" + B + "\""), std::string::npos) << List;

  ASSERT_TRUE(SendEditCommand(Fd, msgGetProfileINI, ScrambledPassword("edit-pw"), A));
  ASSERT_TRUE(NextPacket(Fd, V, M)) << App.Output;
  EXPECT_EQ(V.Marker, RemoteProfileMarker);
  std::string Profile = PayloadOf(V);
  EXPECT_GT(Profile.size(), 2700u);
  EXPECT_NE(Profile.find(A), std::string::npos);
  EXPECT_EQ(Profile.find("conn-secret-pw"), std::string::npos);

  // Sent back under another name, with the wrong and then the right tag.
  const std::string C = Unique("PipeC");
  for (size_t At = Profile.find(A); At != std::string::npos; At = Profile.find(A, At + C.size()))
    Profile.replace(At, A.size(), C);
  for (const std::string& Tag : {ScrambledPassword("wrong"), ScrambledPassword("edit-pw")}) {
    const auto Packet = BuildPipePacket(RemoteProfileMarker, Tag, Profile.data(), Profile.size());
    const uint32_t N = uint32_t(Packet.size());
    ASSERT_EQ(send(Fd, &N, 4, MSG_NOSIGNAL), 4);
    ASSERT_EQ(send(Fd, Packet.data(), Packet.size(), MSG_NOSIGNAL), ssize_t(Packet.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const bool Stored = ReadFileText(Ini).find(C) != std::string::npos;
    EXPECT_EQ(Stored, Tag == ScrambledPassword("edit-pw")) << Tag;
  }
  close(Fd);
  Stop(App);
  // No private folder of the exchange stays behind.
  const char* T = std::getenv("TMPDIR");
  for (const auto& E : std::filesystem::directory_iterator((T && *T) ? T : "/tmp"))
    EXPECT_EQ(E.path().filename().string().rfind("quorvanta-edit-", 0), std::string::npos)
        << E.path();
}

} // namespace

namespace {

// ---- the server in this process, its clients real pipes ----

struct TClientSeen {
  TPipeClient C;
  std::vector<std::vector<uint8_t>> Messages;
  explicit TClientSeen(const std::string& Name) {
    C.SetPipeName(UTF8Decode(Name));
    C.OnPipeMessage = [this](TObject*, TPipeHandle, TStream& S) {
      std::vector<uint8_t> M(size_t(S.Size()));
      if (!M.empty()) S.ReadBuffer(M.data(), int32_t(M.size()));
      Messages.push_back(std::move(M));
    };
  }
  TSyncCommRecord Record(size_t i) const {
    TSyncCommRecord R;
    std::memcpy(static_cast<void*>(&R), Messages.at(i).data(), sizeof R);
    return R;
  }
};

class SchedulerPipeServerTest : public AppIniTest {
protected:
  void SetUp() override {
    AppIniTest::SetUp();
    QuorvantaApp = &App;
    App.AppIsReady = true;
  }
  void TearDown() override {
    FreeSchedulerPipes();
    QuorvantaApp = nullptr;
    AppIniTest::TearDown();
  }
  TQuorvantaApp App{std::vector<UnicodeString>{}};
};

TEST_F(SchedulerPipeServerTest, NoticesGoWhereTheyAreSentAndAStopDropsTheRestOfItsMessage) {
  TdmScheduler S(&App);
  ASSERT_TRUE(CreatePipeServerOrClient(true, false));
  // The last notice was one of those a newcomer never gets.
  SchedulerPipeBuffer->Action = tsaToggleMainProgram;
  const std::string Name = ConfigurationPipeName(MainSchedulerPipeName);
  TClientSeen First(Name), Second(Name);
  ASSERT_TRUE(First.C.Connect(2000));
  ASSERT_TRUE(Second.C.Connect(2000));
  ASSERT_TRUE(PumpUntil([&] { return First.Messages.size() == 1 && Second.Messages.size() == 1; }));
  EXPECT_EQ(First.Record(0).Action, tsaNone);
  ASSERT_TRUE(PumpUntil([&] { return dmSyncPipeServer->Pipe->ClientCount() == 2; }));

  // To the second client only, a hint cut to 255 bytes; index 2 is all.
  ZIRBNotify(tsaProgress, std::string(300, 'h'), "s", 1);
  ZIRBNotify(tsaWaitState, "w", "", 2);
  ASSERT_TRUE(PumpUntil([&] { return Second.Messages.size() == 3 && First.Messages.size() == 2; }));
  EXPECT_EQ(Second.Record(1).Action, tsaProgress);
  EXPECT_EQ(Second.Record(1).HintTextUTF8.Get(), std::string(255, 'h'));
  EXPECT_EQ(Second.Record(1).ActivityFlag, 1);
  EXPECT_EQ(First.Record(1).Action, tsaWaitState);
  EXPECT_EQ(Second.Record(2).Action, tsaWaitState);
  // The scheduler states carry the user it runs as, not the hint.
  ZIRBNotify(tsaStopped, "ignored", "why", -1);
  ASSERT_TRUE(PumpUntil([&] { return First.Messages.size() == 3; }));
  EXPECT_NE(First.Record(2).HintTextUTF8.Get(), "ignored");
  EXPECT_EQ(First.Record(2).ActivityFlag, 0);

  // Stop and then start in one message while the timer is off: the stop
  // is told, the start is dropped.
  TSyncCommRecord Two[2];
  Two[0].Msg = msgStopTimer;
  Two[1].Msg = msgStartTimer;
  ASSERT_TRUE(First.C.Write(Two, sizeof Two));
  ASSERT_TRUE(PumpUntil([&] { return Second.Messages.size() == 5; }));
  EXPECT_EQ(Second.Record(4).Action, tsaStopped);
  PumpUntil([] { return false; }, 300);
  EXPECT_FALSE(S.Running());
  EXPECT_FALSE(S.Timer1->Enabled());

  // No table yet: its absence is told instead.
  ZIRBSendScheduledProfiles();
  ASSERT_TRUE(PumpUntil([&] { return First.Messages.size() >= 5; }));
  EXPECT_EQ(First.Record(First.Messages.size() - 1).Action, tsaNoScheduledProfiles);
  First.C.Disconnect(true);
  Second.C.Disconnect(true);
}

} // namespace

namespace {

// Another process names a configuration file: the scheduler keeps its own,
// and the changed profile it names is read again by the next tick.
TEST_F(SchedulerPipeServerTest, AConfigurationNamedOverThePipeIsNotFollowed) {
  TdmScheduler S(&App);
  ASSERT_TRUE(CreatePipeServerOrClient(true, false));
  const UnicodeString Before = ConfigurationFileName;
  const bool WasIni = UsingIniFile;
  TClientSeen C(ConfigurationPipeName(MainSchedulerPipeName));
  ASSERT_TRUE(C.C.Connect(2000));
  TSyncCommRecord R;
  R.Msg = msgUpdateProfileListWithINI;
  R.INIPathUTF8.Set(Tmp.File("elsewhere.ini"));
  R.ProfileNameUTF8.Set("Changed");
  ASSERT_TRUE(C.C.Write(&R, sizeof R));
  ASSERT_TRUE(PumpUntil([&] { return SchedulerPipeBuffer->Msg == msgUpdateProfileListWithINI; }));
  EXPECT_EQ(ConfigurationFileName, Before);
  EXPECT_EQ(UsingIniFile.load(), WasIni);
  EXPECT_EQ(SchedulerPipeBuffer->INIPathUTF8.Get(), "");
  // Taken over: the name is cleared and a re-read is queued.
  EXPECT_EQ(SchedulerPipeBuffer->ProfileNameUTF8.Get(), "");
  EXPECT_NE(S.CommandQueue.load() & cqUpdateProfileListWithINI, 0);
  C.C.Disconnect(true);
}

} // namespace

namespace {

// "/STOP" while a run is under way: the scheduler stops at once, the run
// ends as it would, and then the process ends.
TEST_F(SchedulerPipeProgram, AStopDuringARunEndsTheProcessAfterTheRun) {
  MakeSides();
  StoreProfile(A, "left", "right", [](tSyncProfileBase& P) {
    P.ScheduledNormally = true;
    P.RepeatAfter = true;
    P.Secs = 3600;
    P.NextDateTime = Now();
    P.ExecuteBefore = u"sleep 4";
  });
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntilText("Spawning new profile runner process for profile",
                                std::chrono::seconds(30)))
      << App.Output;
  const TAppRun Stop = Run({"/STOP", "/INI=" + Ini});
  EXPECT_EQ(Stop.Exit, 0) << Stop.Output;
  EXPECT_TRUE(App.ReadUntil(
      [&] {
        return App.Output.find("[" + A + "]: Summary: ") != std::string::npos &&
               App.Output.find("Scheduler Stopped.") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << App.Output;
  // The runner would stay its idle time and hold the output. Told to stop,
  // it ends at once and does not go on trying to report its run to the
  // scheduler that has gone.
  EXPECT_TRUE(EndProcessesOfConfiguration(Ini, App.Pid)) << App.Output;
  EXPECT_EQ(App.Wait(std::chrono::seconds(60)), 0) << App.Output;
}

} // namespace

namespace {

// A run asked for on behalf of a user starts at the time asked with the
// user's folder in its path, and only that run: the profile's own next
// run is an hour on and without it.
TEST_F(SchedulerPipeProgram, ARunForAUserTakesTheUsersFoldersForThatRun) {
  MakeSides();
  const std::string UserHome = Dir + "/userhome";
  mkdir(UserHome.c_str(), 0755);
  mkdir((UserHome + "/dest").c_str(), 0755);
  StoreProfile(A, "left", "right", [](tSyncProfileBase& P) {
    P.ScheduledNormally = true;
    P.RepeatAfter = true;
    P.Secs = 3600;
    P.NextDateTime = Now() + 1;
    P.StoredRightPath = P.RightPath = u"$USERPROFILE/dest/";
  });
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntilText("Scheduler started", std::chrono::seconds(30))) << App.Output;
  UnicodeString Why;
  const int Fd = ConnectSchedulerOf(Ini, Why);
  ASSERT_GE(Fd, 0) << UTF8Encode(Why);
  TSyncCommRecord R;
  R.Msg = msgRunUserProfile;
  R.NextRunAt = NowUTC();
  R.RunProfileNameUTF8.Set(A);
  R.UserNameUTF8.Set("someone");
  // The user's profile folder, in the field that otherwise names a
  // changed profile.
  R.ProfileNameUTF8.Set(UserHome);
  ASSERT_TRUE(SendRecord(Fd, R));
  ASSERT_TRUE(App.ReadUntilText("[" + A + "]: Summary: ", std::chrono::seconds(60))) << App.Output;
  close(Fd);
  EXPECT_EQ(ReadFileText(UserHome + "/dest/a.txt"), "alpha");
  const TAppRun Stop = Run({"/STOP", "/INI=" + Ini});
  EXPECT_EQ(Stop.Exit, 0) << Stop.Output;
  EXPECT_EQ(App.Wait(std::chrono::seconds(60)), 0) << App.Output;
}

} // namespace
