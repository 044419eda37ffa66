// The SSH shell sides (11: SCP, 12: base64 through the shell) under the
// contract every side keeps, against sshd.
#include <gtest/gtest.h>

#include "protocols/SshContractSide.h"

namespace {

using namespace ssh_side;

using SshShellSideContract = TraverserContract;
QV_TRAVERSER_CONTRACT(SshShellSideContract)
const std::map<std::string, std::string> SshShellCannot = {
    {"FullSide", "the SSH test server's space cannot be limited"}};
INSTANTIATE_TEST_SUITE_P(SshShell, SshShellSideContract,
                         ::testing::Values(TContractParam{"Scp", MakeScpSide, SshShellCannot},
                                           TContractParam{"Base64", MakeBase64Side,
                                                          SshShellCannot}),
                         ContractParamName);

} // namespace
