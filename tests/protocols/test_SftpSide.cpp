// The SFTP side under the contract every side keeps, against sshd.
#include <gtest/gtest.h>

#include "protocols/SshContractSide.h"

namespace {

using namespace ssh_side;
using TraverserContractCases::KindOfFailure;

using SftpSideContract = TraverserContract;
QV_TRAVERSER_CONTRACT(SftpSideContract)
const std::map<std::string, std::string> SftpCannot = {
    {"FullSide", "the SSH test server's space cannot be limited"}};
// SftpCannot maps a contract case's name to the reason this side cannot meet it, so an entry's key
// must match the case name exactly.
INSTANTIATE_TEST_SUITE_P(Sftp, SftpSideContract,
                         ::testing::Values(TContractParam{"Sftp", MakeSftpSide, SftpCannot}),
                         ContractParamName);
// This takes the maker directly rather than a TContractParam, so SftpCannot is not passed along
// here.
QV_TRAVERSER_CONTRACT_SLOW(SftpSideContract, MakeSftpSide)

} // namespace
