// The B2 test server (tests/fakes/services/b2.js) against the Node library
// backblaze-b2 from build/npm (tests/fakes/b2-client.js: authorisation,
// buckets, uploads checked by SHA-1, listing in pages with prefix and
// delimiter, downloads whole and in ranges, a large file in parts finished
// and another cancelled, versions hidden and deleted, an expired token, a
// 503 and the transaction cap).
#include <gtest/gtest.h>

#include <string>

#include "FakeServiceScripts.h"

namespace {

using namespace fake_scripts;

TEST(FakeB2Service, AnswersTheNodeLibrary) {
  std::string Text;
  EXPECT_TRUE(RunFakeServiceScript("b2-client.js", NpmModulesArg(), Text)) << Text;
}

} // namespace
