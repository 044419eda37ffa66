// The SugarSync test server (tests/fakes/services/sugarsync.js) on its own:
// a script of plain requests (tests/fakes/sugarsync-selftest.js) checks the
// two authorisation steps, the user and its sync folders, pages of folder
// contents, file entries and their data, renames, moves, deletion, refused
// names and expired access tokens.
#include <gtest/gtest.h>

#include <string>

#include "FakeServiceScripts.h"

namespace {

using namespace fake_scripts;

TEST(FakeSugarSyncService, AnswersPlainRequestsAsTheServiceDoes) {
  std::string Text;
  EXPECT_TRUE(RunFakeServiceScript("sugarsync-selftest.js", "", Text)) << Text;
}

} // namespace
