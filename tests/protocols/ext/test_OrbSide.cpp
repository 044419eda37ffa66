// Cloud sides of protocol 16 (the bridge's built-in branch over the cloud
// protocol object) under the contract every side keeps.
#include <gtest/gtest.h>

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

const std::map<std::string, std::string> OrbMemExceptions = {
    {"FullSide", "the in-memory drive keeps no quota"},
    {"MakeAndRemoveFolders",
     "open fault: a folder is made beside a file of its name where the drive allows both"},
    {"AbortedWriteKeepsOldContent",
     "open fault: a file is written beside a folder of its name where the drive allows both"},
    {"NamesAreBytes", "open fault: a path through the cloud core finds no name that is not "
                      "UTF-8 and none with a backslash"},
    {"TransfersKeepNameBytes", "cloud paths hold no backslash: the cloud core refuses such names"},
};

using OrbSideContract = TraverserContract;
QV_TRAVERSER_CONTRACT(OrbSideContract)
INSTANTIATE_TEST_SUITE_P(OrbMem, OrbSideContract,
                         ::testing::Values(TContractParam{"OrbMem", MakeOrbMemSide,
                                                          OrbMemExceptions}),
                         ContractParamName);
QV_TRAVERSER_CONTRACT_SLOW(OrbSideContract, MakeOrbMemSide)

const std::map<std::string, std::string> TestCloudExceptions = {
    {"FullSide", "the test cloud service keeps a fixed quota the tests cannot lower"},
    {"NamesAreBytes", "the test cloud service takes only well-formed UTF-8 names"},
    {"TransfersKeepNameBytes", "cloud paths hold no backslash: the cloud core refuses such names"},
    {"RefusedListing", "the cloud transport waits 10 s on each 403 before it gives up: too long "
                       "for the suite; the in-memory side runs the case"},
    {"RefusedTransfer", "the cloud transport waits 10 s on each 403 before it gives up"},
};

using TestCloudSideContract = TraverserContract;
QV_TRAVERSER_CONTRACT(TestCloudSideContract)
INSTANTIATE_TEST_SUITE_P(TestCloud, TestCloudSideContract,
                         ::testing::Values(TContractParam{"TestCloud", MakeTestCloudSide,
                                                          TestCloudExceptions}),
                         ContractParamName);

} // namespace
