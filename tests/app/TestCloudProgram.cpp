// The test build of the program: the program as users run it, with the
// test cloud driver's class registered at start as every driver unit
// registers its own, so that profiles reach the test cloud service through
// the side's URL.
#include "protocols/ext/TestCloudSideDrive.h"

namespace {

[[maybe_unused]] const bool TestCloudRegistered = [] {
  orb_side::TestCloudDriveClass();
  return true;
}();

} // namespace
