// The WebDAV side under the contract every side keeps, against lighttpd and
// apache2 through each HTTP library.
#include <gtest/gtest.h>

#include "protocols/WebDavContractSide.h"

namespace {

using namespace webdav_side;

using WebDavSideContract = TraverserContract;
QV_TRAVERSER_CONTRACT(WebDavSideContract)
INSTANTIATE_TEST_SUITE_P(WebDav, WebDavSideContract,
                         ::testing::Values(TContractParam{"Lighttpd", MakeLighttpdSide},
                                           TContractParam{"ApacheDigest", MakeApacheDigestSide},
                                           TContractParam{"LighttpdBasicHttps",
                                                          MakeLighttpdBasicHttpsSide}),
                         ContractParamName);
QV_TRAVERSER_CONTRACT_SLOW(WebDavSideContract, MakeLighttpdSide)

} // namespace
