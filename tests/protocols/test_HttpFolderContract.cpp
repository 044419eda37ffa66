// The web-folder side under the contract every side keeps, over lighttpd's
// and apache2's directory indexes.
#include <gtest/gtest.h>

#include "protocols/HttpFolderContractSide.h"

namespace {

using namespace httpfolder_side;

using HttpFolderSideContract = TraverserContract;
QV_TRAVERSER_CONTRACT(HttpFolderSideContract)
const std::map<std::string, std::string> HttpFolderCannot = {
    {"FullSide", "the web test server's space cannot be limited"}};
INSTANTIATE_TEST_SUITE_P(
    HttpFolder, HttpFolderSideContract,
    ::testing::Values(TContractParam{"Lighttpd", MakeLighttpdIndexSide, HttpFolderCannot},
                      TContractParam{"Apache", MakeApacheIndexSide, HttpFolderCannot}),
    ContractParamName);
QV_TRAVERSER_CONTRACT_SLOW(HttpFolderSideContract, MakeLighttpdIndexSide)

} // namespace
