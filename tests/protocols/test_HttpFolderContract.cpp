// The web-folder side under the contract every side keeps, over lighttpd's
// and apache2's directory indexes.
#include <gtest/gtest.h>

#include "protocols/HttpFolderContractSide.h"

namespace {

using namespace httpfolder_side;

using HttpFolderSideContract = TraverserContract;
QV_TRAVERSER_CONTRACT(HttpFolderSideContract)
INSTANTIATE_TEST_SUITE_P(HttpFolder, HttpFolderSideContract,
                         ::testing::Values(TContractParam{"Lighttpd", MakeLighttpdIndexSide},
                                           TContractParam{"Apache", MakeApacheIndexSide}),
                         ContractParamName);
QV_TRAVERSER_CONTRACT_SLOW(HttpFolderSideContract, MakeLighttpdIndexSide)

} // namespace
