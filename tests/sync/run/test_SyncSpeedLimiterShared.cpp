// The speed limiters of several processes sharing their limits: a server
// and two clients whose status records are carried between them in order,
// as the communicator's pipes carry them. What each client's jobs may use
// follows the jobs of the others; a process that goes holds no share.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>

#include "SyncProfileSettingsDefaults.h"
#include "SyncSpeedLimiter.h"

namespace {

// The records between the limiters, in the order they were sent; the test
// delivers them.
struct TLimiterWire {
  struct TRecord {
    TSpeedLimiter* To;
    uint64_t FromPipe;
    TSpeedLimitStatus S;
  };
  std::mutex Lock;
  std::deque<TRecord> Records;
  TSpeedLimiter* Server = nullptr;
  std::map<uint64_t, TSpeedLimiter*> Clients;
  void Deliver() {
    for (;;) {
      TRecord R;
      {
        std::lock_guard<std::mutex> L(Lock);
        if (Records.empty()) return;
        R = Records.front();
        Records.pop_front();
      }
      R.To->StatusMessageReceived(R.FromPipe, R.S);
    }
  }
};

// One process's end of the wire; Pipe is its pipe at the server.
class TLimiterEnd : public TSpeedLimitTransport {
public:
  TLimiterEnd(TLimiterWire& AWire, bool AServer, uint64_t APipe)
      : Wire(AWire), Server(AServer), Pipe(APipe) {}
  bool IsServer() override { return Server; }
  void Send(const TSpeedLimitStatus& S, int64_t To) override {
    std::lock_guard<std::mutex> L(Wire.Lock);
    if (To < 0)
      Wire.Records.push_back({Wire.Server, Pipe, S});
    else if (Wire.Clients.count(uint64_t(To)))
      Wire.Records.push_back({Wire.Clients[uint64_t(To)], 0, S});
  }
  void Log(const std::string&) override {}

private:
  TLimiterWire& Wire;
  bool Server;
  uint64_t Pipe;
};

class SharedSpeedLimits : public ::testing::Test {
protected:
  void SetUp() override {
    Saved = ProgramSettings;
    ProgramSettings.UseGlobalSpeedLimiter = true;
    ProgramSettings.UseGlobalSpeedLimit = true;
    ProgramSettings.GlobalSpeedLimit = 30;
    Wire.Server = &S;
    Wire.Clients = {{1, &A}, {2, &B}};
    S.SetTransport(&SEnd);
    A.SetTransport(&AEnd);
    B.SetTransport(&BEnd);
    S.SetGroupLimit(u"Backup", 20);
    // A client's own configuration gives way to the server's.
    A.SetGroupLimit(u"Backup", 5);
    B.SetGroupLimit(u"Backup", 20);
    S.MakeServer();
    A.MakeClient();
    B.MakeClient();
    S.NewClient(1);
    S.NewClient(2);
    Wire.Deliver();
    for (TSpeedLimitJob* J : {&JobA, &JobB}) {
      J->SpeedLimiterGroupID = 0;
    }
  }
  void TearDown() override {
    for (TSpeedLimiter* L : {&S, &A, &B}) {
      L->Reset();
      L->SetTransport(nullptr);
    }
    ProgramSettings = Saved;
  }
  // Every process sends what changed, the clients first, and the server
  // passes on what it heard.
  void Exchange() {
    A.TimerTick();
    B.TimerTick();
    Wire.Deliver();
    S.TimerTick();
    Wire.Deliver();
  }
  tProgramSettings Saved;
  TLimiterWire Wire;
  TSpeedLimiter S, A, B;
  TLimiterEnd SEnd{Wire, true, 0}, AEnd{Wire, false, 1}, BEnd{Wire, false, 2};
  TSpeedLimitJob JobA, JobB;
};

TEST_F(SharedSpeedLimits, TwoProcessesShareTheirGroupAndTheServersLimits) {
  EXPECT_EQ(S.Role(), 2);
  EXPECT_EQ(A.Role(), 1);
  EXPECT_EQ(S.ClientCount(), 2);
  A.EnterCopying(JobA, u"");
  EXPECT_NEAR(A.GetMySpeedLimit(JobA, false), 20, 1e-6); // the server's group limit
  B.EnterCopying(JobB, u"");
  Exchange();
  // Group 20 over two jobs: 10 each, below the global 30 over two.
  EXPECT_NEAR(A.GetMySpeedLimit(JobA, false), 10, 1e-6);
  EXPECT_NEAR(B.GetMySpeedLimit(JobB, false), 10, 1e-6);
  EXPECT_EQ(S.TotalJobCount(), 2);
  EXPECT_EQ(S.GroupJobCount(0), 2);
  // A second copying thread of a run is no new job anywhere.
  A.EnterCopying(JobA, u"");
  Exchange();
  EXPECT_NEAR(B.GetMySpeedLimit(JobB, false), 10, 1e-6);
  EXPECT_NEAR(A.GetMySpeedLimit(JobA, false), 5, 1e-6);
  A.LeaveCopying(JobA, u"");
  // A job's end frees its share in the other process.
  A.LeaveCopying(JobA, u"");
  Exchange();
  EXPECT_NEAR(B.GetMySpeedLimit(JobB, false), 20, 1e-6);
  B.LeaveCopying(JobB, u"");
  Exchange();
  EXPECT_EQ(S.TotalJobCount(), 0);
}

TEST_F(SharedSpeedLimits, OnlyTheServersWordCountsForAClient) {
  A.EnterCopying(JobA, u"");
  Exchange();
  // A record of another client (not from the server) changes nothing.
  TSpeedLimitStatus FromClient;
  FromClient.GroupUTF8 = "Backup";
  FromClient.GroupJobCount = 5;
  FromClient.JobCount = 5;
  FromClient.Flags = 1;
  A.StatusMessageReceived(0, FromClient);
  EXPECT_NEAR(A.GetMySpeedLimit(JobA, false), 20, 1e-6);
  // Nor does the server take a limit from a client.
  FromClient.GroupLimitBits = 0x40a00000; // 5.0
  FromClient.GroupJobCount = 0;
  FromClient.JobCount = 0;
  S.StatusMessageReceived(2, FromClient);
  Exchange();
  EXPECT_NEAR(A.GetMySpeedLimit(JobA, false), 20, 1e-6);
  // The group's limit the server announces is the clients' at once.
  S.SetGroupLimit(u"Backup", 6, true);
  S.TimerTick();
  Wire.Deliver();
  EXPECT_NEAR(A.GetMySpeedLimit(JobA, false), 6, 1e-6);
  B.EnterCopying(JobB, u"");
  Exchange();
  EXPECT_NEAR(A.GetMySpeedLimit(JobA, false), 3, 1e-6);
  A.LeaveCopying(JobA, u"");
  B.LeaveCopying(JobB, u"");
}

// The scheduler of the serving process ends and starts again: the limiter
// is still the server of the same clients.
TEST_F(SharedSpeedLimits, AServerStartedAgainKeepsItsRoleAndClients) {
  S.Done();
  EXPECT_EQ(S.Role(), 2);
  EXPECT_EQ(S.ClientCount(), 2);
  S.Init();
  S.SetGroupLimit(u"Backup", 20);
  A.EnterCopying(JobA, u"");
  B.EnterCopying(JobB, u"");
  Exchange();
  EXPECT_NEAR(A.GetMySpeedLimit(JobA, false), 10, 1e-6);
  A.LeaveCopying(JobA, u"");
  B.LeaveCopying(JobB, u"");
}

TEST_F(SharedSpeedLimits, AProcessThatGoesHoldsNoShare) {
  A.EnterCopying(JobA, u"");
  B.EnterCopying(JobB, u"");
  Exchange();
  ASSERT_NEAR(A.GetMySpeedLimit(JobA, false), 10, 1e-6);
  // B's process ends without a word: its pipe closes at the server, and
  // A hears of it with nothing else changing.
  S.RemoveClient(2);
  EXPECT_EQ(S.TotalJobCount(), 1);
  S.TimerTick();
  Wire.Deliver();
  EXPECT_NEAR(A.GetMySpeedLimit(JobA, false), 20, 1e-6);
  // B comes back; the server's enquiry makes it tell everything again.
  S.NewClient(2);
  B.ResendAllToServer();
  Exchange();
  ASSERT_NEAR(A.GetMySpeedLimit(JobA, false), 10, 1e-6);
  // The server goes: what it told A of the others no longer holds.
  A.ServerLost();
  EXPECT_NEAR(A.GetMySpeedLimit(JobA, false), 20, 1e-6);
  A.LeaveCopying(JobA, u"");
  B.LeaveCopying(JobB, u"");
}

} // namespace
