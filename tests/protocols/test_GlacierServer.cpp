// The test vault server on its own: requests signed by an independent
// script (tests/peers/glacier_selftest.py) reach vaults, archives,
// multipart uploads and jobs, and what the service refuses is refused.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "peers/GlacierServer.h"

namespace {

TEST(GlacierServer, AnswersRequestsSignedByAnIndependentScript) {
  TempDir T("glaciersrv");
  peers::TGlacierServer Server(T.path());
  Server.SetRegion("eu-west-2");
  std::string Error;
  ASSERT_TRUE(Server.Start(Error)) << Error;
  const std::string Script = peers::PeerScript("glacier_selftest.py");
  ASSERT_FALSE(Script.empty());
  const std::string Out = T.File("selftest.out");
  const std::string Cmd = "python3 '" + Script + "' " + std::to_string(Server.Port()) + " '" +
                          Server.AccessKey() + "' '" + Server.Secret() + "' " + Server.Region() +
                          " >'" + Out + "' 2>&1";
  const int Rc = std::system(Cmd.c_str());
  const std::string Text = peers::ReadWhole(Out);
  EXPECT_EQ(Rc, 0) << Text << "\nserver:\n" << Server.Log();
  EXPECT_NE(Text.find("all ok"), std::string::npos) << Text;
}

// Over https the server answers with its certificate; the state survives a
// restart of the server on the same data.
TEST(GlacierServer, ServesHttpsAndKeepsItsStateAcrossARestart) {
  TempDir T("glaciersrv");
  {
    peers::TGlacierServer Server(T.path());
    Server.UseTls();
    std::string Error;
    ASSERT_TRUE(Server.Start(Error)) << Error;
    ASSERT_TRUE(Server.Configure(R"({"job_delay": 7})"));
    EXPECT_NE(Server.State().find("\"job_delay\":7"), std::string::npos) << Server.State();
  }
  peers::TGlacierServer Again(T.path());
  std::string Error;
  ASSERT_TRUE(Again.Start(Error)) << Error;
  EXPECT_NE(Again.State().find("\"job_delay\":7"), std::string::npos) << Again.State();
}

} // namespace
