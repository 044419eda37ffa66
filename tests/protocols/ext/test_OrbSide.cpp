// Cloud sides of protocol 16 (the bridge's built-in branch over the cloud
// protocol object) under the contract every side keeps.
#include <gtest/gtest.h>

#include "protocols/ext/OrbContractSide.h"

namespace {

using namespace orb_side;

const std::map<std::string, std::string> OrbMemExceptions = {
    {"FullSide", "the in-memory drive keeps no quota"},
    {"MakeAndRemoveFolders", "open fault: a folder is made beside a file of the same name"},
    {"Read", "open fault: a file made on the service after the listing is not found"},
    {"AbortedWriteKeepsOldContent", "open fault: a file may replace a folder"},
    {"RefusedTransfer", "open fault: a refused upload is not told apart"},
    {"NamesAreBytes", "open fault: names differing in case are taken for one"},
    {"TransfersKeepNameBytes", "open fault: a name with a backslash is refused"},
};

using OrbSideContract = TraverserContract;
QV_TRAVERSER_CONTRACT(OrbSideContract)
INSTANTIATE_TEST_SUITE_P(OrbMem, OrbSideContract,
                         ::testing::Values(TContractParam{"OrbMem", MakeOrbMemSide,
                                                          OrbMemExceptions}),
                         ContractParamName);
QV_TRAVERSER_CONTRACT_SLOW(OrbSideContract, MakeOrbMemSide)

} // namespace
