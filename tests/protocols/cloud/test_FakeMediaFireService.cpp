// The MediaFire test server (tests/fakes/services/mediafire.js) on its own:
// a script of plain requests (tests/fakes/mediafire-selftest.js) checks
// the log-in and call signatures over the renewed key, a wrong signature
// refused, listing chunks, refused names, the upload key and its poll,
// replacement in place, deletion, expired sessions and damaged downloads.
#include <gtest/gtest.h>

#include <string>

#include "FakeServiceScripts.h"

namespace {

using namespace fake_scripts;

TEST(FakeMediaFireService, AnswersPlainRequestsAsTheInterfaceDoes) {
  std::string Text;
  EXPECT_TRUE(RunFakeServiceScript("mediafire-selftest.js", "", Text)) << Text;
}

} // namespace
