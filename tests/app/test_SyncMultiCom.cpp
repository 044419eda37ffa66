// The communicator's record, byte for byte, and communicators that meet
// over real pipes in the test program's own pipe folder.
#include <unistd.h>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "PipeTestSupport.h"
#include "StartedApp.h"
#include "TestSupport.h"

#include "Classes.h"
#include "JvThreadTimer.h"
#include "SyncCommTypes.h"
#include "SyncMultiCom.h"
#include "TestWords.h"

namespace {

// ---- the record ----

std::map<std::string, std::vector<uint8_t>> ExpectedRecords() {
  std::map<std::string, std::vector<uint8_t>> R;
  std::istringstream In(
      ReadFileText(std::string(std::getenv("QV_FIXTURES")) + "/multicom_records.hex"));
  std::string Name, Hex;
  while (In >> Name >> Hex)
    R[Name] = FromHex(Hex);
  return R;
}

std::string Letters(size_t N) {
  std::string S;
  for (size_t i = 0; i < N; ++i)
    S += char('A' + i % 26);
  return S;
}

std::vector<uint8_t> BytesOf(const TMultiComRecord& R) {
  const auto* P = reinterpret_cast<const uint8_t*>(&R);
  return std::vector<uint8_t>(P, P + sizeof R);
}

// The records as an independent script lays them out (the fixture's
// multicom_records.py); the texts read back as far as the record holds them.
TEST(MultiComRecord, BytesAsTheScriptLaysThemOut) {
  const auto Expected = ExpectedRecords();
  ASSERT_EQ(Expected.size(), 5u);
  struct TCase {
    const char* Case;
    uint8_t Cmd;
    std::string Name, Text;
    int32_t RunID;
    TDateTime Since, Next;
    bool Completed, Cancel, Manual;
    int32_t IntValue, Flags;
    size_t TextBack; // bytes of the text read back
  } Cases[] = {
      {"progress", 5, "Profil \xC3\x84", "l\xC3\xA4uft (RUN12)", 123456, 46000.5, 46001.25, true,
       true, true, -7, 3, 14},
      {"extra49", 5, "0123456789", Letters(300), 9, 0, 0, false, false, false, 0, 0, 300},
      {"fullroom", 5, "abcd", Letters(251 + 250), 0, 0, 0, false, false, false, 0, 0, 501},
      {"cut", 5, "abcd", Letters(251 + 251), 0, 0, 0, false, false, false, 0, 0, 501},
      {"emptyname", 1, "", Letters(600), 0, 0, 0, false, false, false, 20, 1, 505},
  };
  for (const TCase& C : Cases) {
    TMultiComRecord R;
    R.Command = C.Cmd;
    R.SetProfileNameUTF8(C.Name);
    R.SetProgressTextUTF8(C.Text);
    R.ProfileRunID = C.RunID;
    R.ProfileRunningSince = C.Since;
    R.NextRun = C.Next;
    R.ProfileCompleted = C.Completed;
    R.ShowCancel = C.Cancel;
    R.ManualStart = C.Manual;
    R.IntValue = C.IntValue;
    R.Flags = C.Flags;
    ASSERT_TRUE(Expected.count(C.Case)) << C.Case;
    EXPECT_EQ(BytesOf(R), Expected.at(C.Case)) << C.Case;
    EXPECT_EQ(R.GetProgressTextUTF8(), C.Text.substr(0, C.TextBack)) << C.Case;
    EXPECT_EQ(R.GetProfileNameUTF8(), C.Name) << C.Case;
  }
  TMultiComRecord R;
  R.SetProfileNameUTF8("0123456789");
  R.SetProgressTextUTF8(Letters(300));
  EXPECT_EQ(int(R.ExtraProgressChars), 49);
  EXPECT_EQ(BytesOf(R)[207], uint8_t(Letters(300)[251]));
  // A count that would reach into the name is not believed.
  R.ExtraProgressChars = 245;
  EXPECT_EQ(R.GetProgressTextUTF8(), Letters(251));
  // Nor a name length beyond the name's room (the byte after it counts
  // the extra progress characters).
  R.SetProfileNameUTF8(std::string(254, 'n'));
  R.ProfileNameLen = 255;
  EXPECT_EQ(R.GetProfileNameUTF8(), std::string(254, 'n'));
}

// The checked-in bytes are what the script writes today.
TEST(MultiComRecord, FixtureMatchesItsScript) {
  if (system("python3 -c '' 2>/dev/null") != 0) GTEST_SKIP() << "python3 is not installed";
  TempDir T;
  const std::string Dir = std::getenv("QV_FIXTURES");
  ASSERT_EQ(
      system(("python3 '" + Dir + "/multicom_records.py' > '" + T.File("out.hex") + "'").c_str()),
      0);
  EXPECT_EQ(ReadFileText(T.File("out.hex")), ReadFileText(Dir + "/multicom_records.hex"));
}

// ---- communicators ----

// A process as a scheduler or a runner appears to its communicator: what
// reached its scheduler is kept.
class TTestProcess : public TMultiComProcess {
public:
  explicit TTestProcess(bool Scheduler, bool Runner) : FScheduler(Scheduler), FRunner(Runner) {}
  bool AppExists() override { return true; }
  bool AppIsReady() override { return true; }
  bool Terminating() override { return false; }
  bool ServerCapable() override { return true; }
  bool HasScheduler() override { return FScheduler; }
  void NotifyParallelProgress(const TMultiComRecord& Rec, TPipeHandle) override {
    std::lock_guard<std::mutex> L(Lock);
    Progress.push_back(Rec);
  }
  bool IsThreadRunner() override { return false; }
  bool ReportsProgressToScheduler() override { return FRunner; }
  int32_t RunThreadCount() override { return 0; }
  bool FindRunThread(const UnicodeString&, UnicodeString&) override { return false; }
  void AbortRunThread(const UnicodeString&) override {}
  void PauseResumeRunThread(const UnicodeString&, bool) override {}
  void RunThreadReport(const UnicodeString&, const UnicodeString&) override {}
  UnicodeString RunningProfileName() override { return Running; }
  void StopRunningProfile() override { ++Stops; }
  void PauseResumeRunningProfile(bool Resume) override { Pauses.push_back(Resume); }
  void RunningProfileReport(const UnicodeString&) override {}
  void ReadConfiguration() override { ++ConfigReads; }
  void DoIdleStuff() override { CheckSynchronize(0); }
  void ConsoleMessage(const UnicodeString&) override {}
  int32_t ProgressInterval() override { return Interval; }
  void SetProgressInterval(int32_t S) override { Interval = S; }
  void TimerLog(int, const std::string&) override {}
  void SetProcessTag(const char*) override {}

  size_t ProgressCount() {
    std::lock_guard<std::mutex> L(Lock);
    return Progress.size();
  }
  std::vector<TMultiComRecord> ProgressSeen() {
    std::lock_guard<std::mutex> L(Lock);
    return Progress;
  }
  std::mutex Lock;
  std::vector<TMultiComRecord> Progress;
  UnicodeString Running;
  int Stops = 0, ConfigReads = 0;
  std::vector<bool> Pauses;
  std::atomic<int32_t> Interval{1};

private:
  bool FScheduler, FRunner;
};

TMultiComRecord MakeRecord(uint8_t Cmd, const std::string& Name, const std::string& Text,
                           int32_t RunID = 0, bool Completed = false) {
  TMultiComRecord R;
  R.Command = Cmd;
  R.SetProfileNameUTF8(Name);
  R.SetProgressTextUTF8(Text);
  R.ProfileRunID = RunID;
  R.ProfileCompleted = Completed;
  return R;
}

// A raw pipe client of the communicator's pipe that keeps what it gets.
struct TListener {
  TPipeClient Client;
  std::vector<std::vector<uint8_t>> Got;
  // The communicator of this process's configuration, or the one named.
  explicit TListener(const std::string& Name = ConfigurationPipeName(MultiComPipeName)) {
    Client.SetPipeName(UTF8Decode(Name));
    Client.OnPipeMessage = [this](TObject*, TPipeHandle, TStream& S) {
      std::vector<uint8_t> B(size_t(S.Size()));
      S.Read(B.data(), int32_t(B.size()));
      Got.push_back(std::move(B));
    };
  }
  void Send(const TMultiComRecord& R) { Client.Write(&R, int64_t(sizeof R)); }
};

class MultiComTest : public ::testing::Test {
protected:
  // Runner connected to a server that then ends; it does not try again
  // by itself.
  void LoseTheServer(TdmMultiCom& Runner) {
    {
      TdmMultiCom Server(ServerSide);
      Server.StartServer(true, false, "test");
      ASSERT_TRUE(Server.IsServer);
      ASSERT_TRUE(Runner.StartClient(false, "test"));
    }
    ASSERT_TRUE(PumpUntil([&] { return !Runner.MultiPipeClient->Connected(); }));
    Runner.ConnectTimer->SetEnabled(false);
  }
  TTestProcess ServerSide{true, false}, RunnerSide{false, true};
};

// The scheduler's communicator serves, a runner's connects; the runner's
// progress reaches the scheduler in one pile per interval, thinned to one
// record per thread and interval; the end of a run is confirmed at once.
TEST_F(MultiComTest, RunnerProgressAndConfirmedEnd) {
  TdmMultiCom Server(ServerSide), Runner(RunnerSide);
  Server.StartServer(true, false, "test");
  ASSERT_TRUE(Server.IsServer);
  ASSERT_TRUE(Runner.StartClient(false, "test"));
  ASSERT_TRUE(Runner.IsClient);
  // Each thread may pass one progress record per interval.
  std::thread Copier([&] {
    Runner.SendCommandUTF8(mcProgress, "P", "Kopiere a", true, 7, false, 0, true, mcAllClients);
    Runner.SendCommandUTF8(mcProgress, "P", "Kopiere b", true, 7, false, 0, true, mcAllClients);
  });
  Copier.join();
  Runner.SendCommandUTF8(mcProgress, "P", "Kopiere c", true, 7, false, 0, true, mcAllClients);
  EXPECT_EQ(Runner.PileSize(), 2);
  ASSERT_TRUE(PumpUntil([&] { return ServerSide.ProgressCount() == 2; }, 5000));
  EXPECT_EQ(Runner.PileSize(), 0);
  const auto Seen = ServerSide.ProgressSeen();
  EXPECT_EQ(Seen[0].GetProgressTextUTF8(), "Kopiere a");
  EXPECT_EQ(Seen[1].GetProgressTextUTF8(), "Kopiere c");

  // The end, from a run's thread, waits for its confirmation, which the
  // server's main thread sends as soon as it has the record.
  std::atomic<bool> Sent{false};
  const auto T0 = std::chrono::steady_clock::now();
  std::thread Run([&] {
    Runner.SendCommandUTF8(mcProgress, "P", "fertig", false, 7, true, 0, false, mcAllClients);
    Sent = true;
  });
  EXPECT_TRUE(PumpUntil([&] { return Sent.load(); }, 15000));
  Run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(3));
  EXPECT_FALSE(Runner.NeedConfirmationFromServer());
  const auto All = ServerSide.ProgressSeen();
  ASSERT_EQ(All.size(), 3u);
  EXPECT_TRUE(All[2].ProfileCompleted);
  EXPECT_EQ(int32_t(All[2].ProfileRunID), 7);
}

// Confirmations name their run: a confirmation of one run never ends the
// wait of another, and a server that never confirms gets the end eleven
// times, then the sender goes on.
TEST_F(MultiComTest, ConfirmationIsPerRun_Slow) {
  TPipeServer Raw;
  std::vector<TMultiComRecord> AtServer;
  Raw.SetPipeName(UTF8Decode(ConfigurationPipeName(MultiComPipeName)));
  Raw.OnPipeMessage = [&](TObject*, TPipeHandle, TStream& S) {
    for (int64_t P = 0; P + 541 <= S.Size(); P += 541) {
      TMultiComRecord R;
      S.Read(&R, 541);
      AtServer.push_back(R);
    }
  };
  Raw.SetActive(true);
  Raw.WaitUntilActive(3000);
  ASSERT_TRUE(Raw.PipeCreatedOK());
  TdmMultiCom Runner(RunnerSide);
  ASSERT_TRUE(Runner.StartClient(false, "test"));

  std::atomic<bool> Sent{false};
  std::thread Run([&] {
    Runner.SendCommandUTF8(mcProgress, "P", "fertig", false, 8, true, 0, false, mcAllClients);
    Sent = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return !AtServer.empty(); }));
  EXPECT_TRUE(Runner.NeedConfirmationFromServer());
  // Another run's confirmation, and a pile sent meanwhile, leave it waiting.
  Runner.ProcessMultiComMessage(false, 0, MakeRecord(mcReceiptConfirmation, "P", "", 7), false);
  Runner.SendCommandUTF8(mcProgress, "Q", "Kopiere", true, 9, false, 0, true, mcAllClients);
  Runner.SendProgressPile(false);
  ASSERT_TRUE(PumpUntil([&] { return AtServer.size() >= 3; }));
  EXPECT_TRUE(Runner.NeedConfirmationFromServer());
  EXPECT_FALSE(Sent);
  Runner.ProcessMultiComMessage(false, 0, MakeRecord(mcReceiptConfirmation, "P", "", 8), false);
  ASSERT_TRUE(PumpUntil([&] { return Sent.load(); }, 3000));
  Run.join();
  EXPECT_FALSE(Runner.NeedConfirmationFromServer());

  // Nobody confirms: eleven writes, about a second apart, then on.
  AtServer.clear();
  Sent = false;
  std::thread Lost([&] {
    Runner.SendCommandUTF8(mcProgress, "R", "fertig", false, 10, true, 0, false, mcAllClients);
    Sent = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return Sent.load(); }, 30000));
  Lost.join();
  PumpUntil([] { return false; }, 200);
  EXPECT_EQ(AtServer.size(), 11u);
  EXPECT_FALSE(Runner.NeedConfirmationFromServer());
}

// Progress that cannot be sent stays piled and goes out once the server is
// back.
TEST_F(MultiComTest, UnsentPileIsKeptAndSentAgain) {
  TdmMultiCom Runner(RunnerSide);
  ASSERT_NO_FATAL_FAILURE(LoseTheServer(Runner));
  Runner.SendCommandUTF8(mcProgress, "P", "Kopiere 1", true, 3, false, 0, true, mcAllClients);
  ASSERT_EQ(Runner.PileSize(), 1);
  Runner.SendProgressPile(false);
  EXPECT_EQ(Runner.PileSize(), 1);

  TTestProcess Again(true, false);
  TdmMultiCom Server(Again);
  Server.StartServer(true, false, "test");
  ASSERT_TRUE(Server.IsServer);
  Runner.SendProgressPile(false);
  EXPECT_EQ(Runner.PileSize(), 0);
  ASSERT_TRUE(PumpUntil([&] { return Again.ProgressCount() == 1; }));
  EXPECT_EQ(Again.ProgressSeen()[0].GetProgressTextUTF8(), "Kopiere 1");
}

// The end of a run for a server that has gone: 101 tries about 100 ms
// apart, each over as soon as the main thread's connect has failed, then
// the run's thread goes on (it waited 2 s a try, nearly four minutes).
TEST_F(MultiComTest, AnEndForAServerThatHasGoneIsTriedAHundredTimesThenDropped_Slow) {
  TdmMultiCom Runner(RunnerSide);
  ASSERT_NO_FATAL_FAILURE(LoseTheServer(Runner));
  std::atomic<bool> Sent{false};
  const auto T0 = std::chrono::steady_clock::now();
  std::thread Run([&] {
    Runner.SendCommandUTF8(mcProgress, "P", "fertig", false, 7, true, 0, false, mcAllClients);
    Sent = true;
  });
  const bool Ended = PumpUntil([&] { return Sent.load(); }, 60000);
  const auto Took = std::chrono::steady_clock::now() - T0;
  Runner.Stopping = true;
  while (!Sent)
    PumpUntil([&] { return Sent.load(); }, 1000);
  Run.join();
  EXPECT_TRUE(Ended);
  EXPECT_GE(Took, std::chrono::seconds(10));
  EXPECT_FALSE(Runner.MultiPipeClient->Connected());
}

// A stream of two records from a runner goes whole to the subscribers and
// is handled as two records; two legacy records are two records with no
// flags; a stream of neither size is dropped. A second subscribe does not
// count twice, and an ended run is confirmed to its sender.
TEST_F(MultiComTest, StreamsAreSplitForwardedAndConfirmed) {
  TdmMultiCom Server(ServerSide);
  Server.StartServer(true, false, "test");
  ASSERT_TRUE(Server.IsServer);
  TListener Sub, Runner;
  ASSERT_TRUE(Sub.Client.Connect(1000));
  ASSERT_TRUE(Runner.Client.Connect(1000));
  Sub.Send(MakeRecord(mcSubscribe, "", ""));
  Sub.Send(MakeRecord(mcSubscribe, "", ""));
  ASSERT_TRUE(PumpUntil([&] { return Server.SubscriberCount() == 1; }));
  PumpUntil([&] { return Runner.Got.size() == 1 && Sub.Got.size() == 1; }); // the enquiries
  Sub.Got.clear();
  Runner.Got.clear();

  TMultiComRecord Two[2] = {MakeRecord(mcProgress, "A", "eins"),
                            MakeRecord(mcProgress, "B", "zwei")};
  Two[1].Flags = 5;
  Runner.Client.Write(Two, int64_t(sizeof Two));
  ASSERT_TRUE(PumpUntil([&] { return ServerSide.ProgressCount() == 2 && !Sub.Got.empty(); }));
  PumpUntil([] { return false; }, 200);
  ASSERT_EQ(Sub.Got.size(), 1u);
  EXPECT_EQ(Sub.Got[0].size(), 1082u);

  std::vector<uint8_t> Legacy;
  for (const char* N : {"C", "D"}) {
    TMultiComRecord R = MakeRecord(mcProgress, N, "alt");
    R.Flags = 9;
    const auto B = BytesOf(R);
    Legacy.insert(Legacy.end(), B.begin(), B.begin() + 537);
  }
  Runner.Client.Write(Legacy.data(), int64_t(Legacy.size()));
  std::vector<uint8_t> Odd(600, 5);
  Runner.Client.Write(Odd.data(), int64_t(Odd.size()));
  ASSERT_TRUE(PumpUntil([&] { return ServerSide.ProgressCount() == 4; }));
  PumpUntil([] { return false; }, 300);
  const auto Seen = ServerSide.ProgressSeen();
  ASSERT_EQ(Seen.size(), 4u);
  EXPECT_EQ(Seen[2].GetProfileNameUTF8(), "C");
  EXPECT_EQ(int32_t(Seen[3].Flags), 0);

  Runner.Send(MakeRecord(mcProgress, "E", "fertig", 42, true));
  ASSERT_TRUE(PumpUntil([&] { return !Runner.Got.empty(); }));
  TMultiComRecord Back;
  std::memcpy(static_cast<void*>(&Back), Runner.Got[0].data(), sizeof Back);
  EXPECT_EQ(int(Back.Command), int(mcReceiptConfirmation));
  EXPECT_EQ(Back.GetProfileNameUTF8(), "E");
  EXPECT_EQ(int32_t(Back.ProfileRunID), 42);
  // The single record went to the subscriber as well.
  ASSERT_TRUE(PumpUntil([&] { return Sub.Got.size() >= 3; }));
}

// Commands of a runner: the interval only within 1..60; stop and pause
// only for the profile that runs here.
TEST_F(MultiComTest, RunnerCommands) {
  TdmMultiCom Runner(RunnerSide);
  RunnerSide.Running = u"Mine";
  for (int32_t V : {0, 61, 5}) {
    TMultiComRecord R = MakeRecord(mcProgressInterval, "", "");
    R.IntValue = V;
    Runner.ProcessMultiComMessage(false, 0, R, false);
  }
  EXPECT_EQ(RunnerSide.Interval.load(), 5);
  Runner.ProcessMultiComMessage(false, 0, MakeRecord(mcStopProfile, "Other", ""), false);
  EXPECT_EQ(RunnerSide.Stops, 0);
  Runner.ProcessMultiComMessage(false, 0, MakeRecord(mcStopProfile, "Mine", ""), false);
  EXPECT_EQ(RunnerSide.Stops, 1);
  Runner.ProcessMultiComMessage(false, 0, MakeRecord(mcPauseProfile, "Mine", ""), false);
  Runner.ProcessMultiComMessage(false, 0, MakeRecord(mcResumeProfile, "Mine", ""), false);
  EXPECT_EQ(RunnerSide.Pauses, (std::vector<bool>{false, true}));
  Runner.ProcessMultiComMessage(false, 0, MakeRecord(mcUpdateProgramSettings, "", ""), false);
  EXPECT_EQ(RunnerSide.ConfigReads, 1);
}

// A second process forced to be server asks the first to yield and takes
// the pipe over; the first does not try to serve again at once and
// follows the new server as a forwarding client.
TEST_F(MultiComTest, ForcedServerTakesOverAndTheOldOneForwards) {
  TTestProcess SecondSide(true, false);
  TdmMultiCom First(ServerSide), Second(SecondSide);
  First.StartServer(true, false, "test");
  ASSERT_TRUE(First.IsServer);
  Second.StartServer(true, false, "test");
  EXPECT_TRUE(Second.IsServer);
  ASSERT_TRUE(PumpUntil([&] { return !First.IsServer; }));
  EXPECT_NE(First.YieldedAtUTC, 0);
  EXPECT_TRUE(PumpUntil([&] { return First.IsForwardingClient.load(); }, 10000));
  EXPECT_FALSE(First.MultiPipeServer->Active());
  EXPECT_TRUE(PumpUntil([&] { return Second.SubscriberCount() == 1; }));
}

// ---- the program's own processes ----

class MultiComProgram : public ProgramOnFoldersTest {};

std::vector<TMultiComRecord> RecordsOf(const std::vector<std::vector<uint8_t>>& Messages) {
  std::vector<TMultiComRecord> R;
  for (const auto& M : Messages)
    for (size_t P = 0; P + sizeof(TMultiComRecord) <= M.size(); P += sizeof(TMultiComRecord)) {
      TMultiComRecord X;
      std::memcpy(static_cast<void*>(&X), M.data() + P, sizeof X);
      R.push_back(X);
    }
  return R;
}

// The scheduler process serves the communicator. A runner process of one
// profile ("/P") reports its progress and its end there; the scheduler
// confirms the end, so the runner ends at once, and relays what it gets to
// its subscribers (this test).
TEST_F(MultiComProgram, RunnerReportsToTheSchedulerProcess) {
  MakeSides();
  const std::string P = Unique("Runner");
  StoreProfile(P, "left", "right");
  TStartedApp Sched({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(Sched.ReadUntilText("Scheduler started", std::chrono::seconds(30))) << Sched.Output;
  TListener Sub(ConfigurationPipeName(MultiComPipeName, UTF8Decode(Ini)));
  ASSERT_TRUE(Sub.Client.Connect(2000)) << Sched.Output;
  Sub.Send(MakeRecord(mcSubscribe, "", ""));
  // The server's enquiry shows the subscription was read before the run.
  ASSERT_TRUE(PumpUntil([&] { return !Sub.Got.empty(); }));
  PumpUntil([] { return false; }, 300);

  const auto T0 = std::chrono::steady_clock::now();
  const TAppRun R = Run({"/INI=" + Ini, "/P", "/RUN=" + P});
  const auto Took = std::chrono::steady_clock::now() - T0;
  EXPECT_EQ(R.Exit, 0) << R.Output;
  EXPECT_EQ(ReadFileText(Dir + "/right/a.txt"), "alpha");
  // No waiting for a confirmation that never comes (eleven rounds of a
  // second).
  EXPECT_LT(Took, std::chrono::seconds(10)) << R.Output;
  EXPECT_EQ(R.Output.find("waiting for profile ended receipt confirmation"), std::string::npos);

  auto Ended = [&] {
    for (const auto& X : RecordsOf(Sub.Got))
      if (X.Command == mcProgress && X.ProfileCompleted && X.GetProfileNameUTF8() == P) return true;
    return false;
  };
  ASSERT_TRUE(PumpUntil(Ended, 10000)) << RecordsOf(Sub.Got).size() << "\n" << R.Output;
  size_t Progress = 0;
  for (const auto& X : RecordsOf(Sub.Got))
    if (X.Command == mcProgress && !X.ProfileCompleted && X.GetProfileNameUTF8() == P) ++Progress;
  EXPECT_GE(Progress, 1u);
  kill(Sched.Pid, SIGTERM);
  EXPECT_EQ(Sched.Wait(std::chrono::seconds(30)), 0) << Sched.Output;
}

} // namespace
