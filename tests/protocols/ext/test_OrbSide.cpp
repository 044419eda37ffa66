// Cloud sides of protocol 16 (the bridge's built-in branch over the cloud
// protocol object) under the contract every side keeps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "protocols/ext/OrbContractSide.h"

namespace {

using namespace orb_side;

TOrbProtocol* CloudObjectOf(tQVFolderTraverse& T) {
  auto& A = dynamic_cast<TdmExternal&>(*dynamic_cast<tQVFTPFolderTraverse&>(T).dmDozeRAR);
  return dynamic_cast<TOrbProtocol*>(A.Builtin.get());
}

// Connections of one side of a run share one session and tree, whichever
// traverser holds them; the other side's slot stays untouched, and the
// adapter that stored the session clears the slot when it goes.
TEST(OrbSideJob, ConnectionsOfOneSideOfARunShareItsSession) {
  TSideJobData Right, Left;
  TRemoteRunHooks H;
  H.SideJobData = [&](bool RightSide) { return RightSide ? &Right : &Left; };
  TOrbContractSide Side(H);
  Side.File("a.txt", "1");
  std::unique_ptr<tQVFolderTraverse> Second = Side.MakeTraverser(H);
  std::map<std::string, TraverserContractCases::TListed> L1, L2;
  L1 = TraverserContractCases::ListOK(Side, "");
  {
    TContractSide View;
    View.Base = Side.Base;
    View.Trav = std::move(Second);
    L2 = TraverserContractCases::ListOK(View, "");
    Second = std::move(View.Trav);
  }
  EXPECT_EQ(L1.count("a.txt"), 1u);
  EXPECT_EQ(L2.count("a.txt"), 1u);
  ASSERT_NE(Right.Data, nullptr);
  EXPECT_EQ(Left.Data, nullptr);
  TOrbProtocol* P1 = CloudObjectOf(*Side.Trav);
  TOrbProtocol* P2 = CloudObjectOf(*Second);
  ASSERT_TRUE(P1 && P2);
  EXPECT_EQ(P1->FSessionData, P2->FSessionData);
  EXPECT_EQ(Right.Data, P1->FSessionData);
  // One job, one reading of the drive.
  EXPECT_EQ(Side.Svc.DriveInfos.load(), 1);
  Side.Trav.reset();
  EXPECT_EQ(Right.Data, nullptr) << "the slot points into a session whose owner is gone";
}

// A folder of the tree is changed by one thread at a time. A stop while a
// thread waits for a folder another one holds ends its operation with the
// stop: it never goes on as if it held the folder. Counts stay right, so the
// folder is free for anyone once its holder has left it (as often as it
// entered).
TEST(OrbSideJob, AStopWhileWaitingForAFolderEndsTheOperationWithoutIt) {
  std::atomic<bool> Stop{false};
  TRemoteRunHooks H;
  H.EnquireAborting = [&] { return Stop.load(); };
  TOrbContractSide Side(H);
  std::unique_ptr<tQVFolderTraverse> Second = Side.MakeTraverser(H);
  TOrbProtocol* Holder = CloudObjectOf(*Side.Trav);
  TOrbProtocol* Waiter = CloudObjectOf(*Second);
  ASSERT_TRUE(Holder && Waiter);
  const UnicodeString Folder = u"/Base/Shared";
  Holder->EnterFolderUsage(Folder, false);
  Holder->EnterFolderUsage(Folder, false);
  std::atomic<bool> Proceeded{false}, Canceled{false};
  std::thread T([&] {
    try {
      Waiter->EnterFolderUsage(Folder, false);
      Proceeded = true;
      Waiter->LeaveFolderUsage(Folder, false);
    } catch (const EQVFTPCanceled&) {
      Canceled = true;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_FALSE(Proceeded) << "went on while another thread held the folder";
  Stop = true;
  T.join();
  EXPECT_TRUE(Canceled);
  EXPECT_FALSE(Proceeded) << "went on without the folder after the stop";
  Stop = false;
  // Still held once by its holder: a fresh entry waits until it is left.
  Holder->LeaveFolderUsage(Folder, false);
  std::atomic<bool> Entered{false};
  std::thread Fresh([&] {
    Waiter->EnterFolderUsage(Folder, false);
    Entered = true;
    Waiter->LeaveFolderUsage(Folder, false);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_FALSE(Entered);
  Holder->LeaveFolderUsage(Folder, false);
  Fresh.join();
  EXPECT_TRUE(Entered);
  // And the holder's thread takes it again at once.
  Holder->EnterFolderUsage(Folder, false);
  Holder->LeaveFolderUsage(Folder, false);
}

// The in-memory drive holds two items of one name, as some services do: an
// item another client made after the listing is seen at the next listing.
// Listing the folder again before every new file would cost a request per
// file and pull items from under the uploads running beside it.
const std::map<std::string, std::string> OrbMemExceptions = {
    {"MakeAndRemoveFolders", "a drive that holds two items of one name sees a file another "
                             "client made after its listing only at the next listing"},
    {"AbortedWriteKeepsOldContent", "a drive that holds two items of one name sees a folder "
                                    "another client made after its listing only at the next "
                                    "listing"},
};

using OrbSideContract = TraverserContract;
QV_TRAVERSER_CONTRACT(OrbSideContract)
INSTANTIATE_TEST_SUITE_P(OrbMem, OrbSideContract,
                         ::testing::Values(TContractParam{"OrbMem", MakeOrbMemSide,
                                                          OrbMemExceptions}),
                         ContractParamName);
QV_TRAVERSER_CONTRACT_SLOW(OrbSideContract, MakeOrbMemSide)

const std::map<std::string, std::string> TestCloudExceptions = {};

using TestCloudSideContract = TraverserContract;
QV_TRAVERSER_CONTRACT(TestCloudSideContract)
INSTANTIATE_TEST_SUITE_P(TestCloud, TestCloudSideContract,
                         ::testing::Values(TContractParam{"TestCloud", MakeTestCloudSide,
                                                          TestCloudExceptions}),
                         ContractParamName);

// A side that said it is full is sent no write as large again in the run:
// it fails as "full" without a request, while a smaller one is sent and
// fits.
TEST(CloudSideFull, NoWriteAsLargeIsSentAgain) {
  using namespace TraverserContractCases;
  TTestCloudContractSide S;
  ASSERT_TRUE(S.LimitSize(1000));
  EXPECT_EQ(KindOfFailure([&] { Put(S, "f", std::string(2000, 'n')); }), "full");
  const int Sent = S.Server.CountRequests("POST", "/v1/upload");
  EXPECT_EQ(KindOfFailure([&] { Put(S, "g", std::string(3000, 'n')); }), "full");
  EXPECT_EQ(KindOfFailure([&] { Put(S, "g", std::string(2000, 'n')); }), "full");
  EXPECT_EQ(S.Server.CountRequests("POST", "/v1/upload"), Sent);
  Put(S, "g", std::string(900, 'n'));
  EXPECT_EQ(S.Read("g").value_or("-"), std::string(900, 'n'));
  EXPECT_EQ(KindOfFailure([&] { Put(S, "h", std::string(200, 'n')); }), "full");
  EXPECT_EQ(S.Names(""), std::set<std::string>{"g"});
}

// The service holds names as UTF-8 JSON texts. A name with a backslash or
// one that differs from another only by its normal form goes through as
// its bytes; a name that is not UTF-8 is refused by its name, before
// anything is sent, and no other name is written or changed for it.
TEST(TestCloudSide, NamesOnlyTheServiceCanHold) {
  using namespace TraverserContractCases;
  TTestCloudContractSide S;
  EXPECT_TRUE(S.Trav->Capabilities().Utf8NamesOnly);
  const std::vector<std::string> Kept = {"back\\slash", "\xc3\xa9t\xc3\xa9", "e\xcc\x81te\xcc\x81",
                                         "a\\b\\"};
  for (const std::string& N : Kept)
    Put(S, N, "bytes of " + N);
  for (const std::string& N : Kept) {
    EXPECT_EQ(S.Read(N).value_or("-"), "bytes of " + N) << N;
    EXPECT_EQ(Get(S, N), "bytes of " + N) << N;
  }
  S.File("was", "old");
  for (const std::string& N : {std::string("\xff\xfe"), std::string("bad\x80utf8")}) {
    std::string Msg;
    try {
      Put(S, N, "new");
    } catch (const std::exception& E) {
      Msg = E.what();
    }
    EXPECT_NE(Msg.find("only UTF-8 names"), std::string::npos) << Msg;
    EXPECT_FALSE(S.Exists(N));
    // A rename to such a name is refused too, and the file keeps its name.
    EXPECT_NE(S.Trav->RenameFile(PathOf(S, "was"), FromNative(N)), rrOK) << N;
    EXPECT_EQ(S.Read("was").value_or("-"), "old");
  }
  std::set<std::string> Want(Kept.begin(), Kept.end());
  Want.insert("was");
  EXPECT_EQ(S.Names(""), Want);
}

} // namespace
