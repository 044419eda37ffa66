// The SFTP side under the contract every side keeps, against sshd.
#include <gtest/gtest.h>

#include "protocols/SshContractSide.h"

namespace {

using namespace ssh_side;
using TraverserContractCases::KindOfFailure;

using SftpSideContract = TraverserContract;
QV_TRAVERSER_CONTRACT(SftpSideContract)
INSTANTIATE_TEST_SUITE_P(Sftp, SftpSideContract,
                         ::testing::Values(TContractParam{"Sftp", MakeSftpSide}),
                         ContractParamName);
QV_TRAVERSER_CONTRACT_SLOW(SftpSideContract, MakeSftpSide)

} // namespace
