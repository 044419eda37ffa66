// Where the tests find their servers: the ones scripts/install-deps.sh
// unpacked come before a machine's own, which may lack a module the tests
// need (a lighttpd without WebDAV failed every WebDAV test).
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "peers/ServerFixture.h"

namespace {

TEST(TestPeers, AnUnpackedServerIsTakenBeforeOneOnThePath) {
  TempDir Dir{"qvpeers"};
  for (const char* Name : {"lighttpd", "qvpeers-only-here"}) {
    const std::string F = Dir.path() + "/" + Name;
    ASSERT_TRUE(peers::WriteWhole(F, "#!/bin/sh\nexit 1\n"));
    ASSERT_EQ(::chmod(F.c_str(), 0755), 0);
  }
  const char* Old = std::getenv("PATH");
  const std::string Saved = Old ? Old : "";
  ::setenv("PATH", (Dir.path() + ":" + Saved).c_str(), 1);
  const std::string Unpacked = peers::FindServerBinary("lighttpd");
  const std::string OnlyOnThePath = peers::FindServerBinary("qvpeers-only-here");
  ::setenv("PATH", Saved.c_str(), 1);
  EXPECT_EQ(Unpacked.rfind(peers::UnpackedPeersDir() + "/", 0), 0u) << Unpacked;
  EXPECT_EQ(OnlyOnThePath, Dir.path() + "/qvpeers-only-here");
}

} // namespace
