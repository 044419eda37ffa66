// The side of protocol 16 over a protocol plug-in, under the contract every
// side keeps.
#include <gtest/gtest.h>

#include "protocols/ext/ExtContractSide.h"

namespace {

using namespace ext_side;

using ExternalSideContract = TraverserContract;
QV_TRAVERSER_CONTRACT(ExternalSideContract)
INSTANTIATE_TEST_SUITE_P(
    Plugin, ExternalSideContract,
    ::testing::Values(TContractParam{
        "LocalDir",
        MakePluginSide,
        {{"FullSide", "the plug-in's folder lies on a file system that cannot be limited here"}}}),
    ContractParamName);
QV_TRAVERSER_CONTRACT_SLOW(ExternalSideContract, MakePluginSide)

} // namespace
