// The server text of a side, split into host and port as every remote
// adapter takes it.
#include <gtest/gtest.h>

#include <string>

#include "DozeRAR_CIS.h"
#include "RemoteServerName.h"
#include "SideErrors.h"
#include "SysUtils.h"

namespace {

struct TServerCase {
  const char* Text;
  const char* Host; // nullptr: refused
  uint16_t Port;
};

const TServerCase ServerCases[] = {
    {"example.org", "example.org", 21},
    {"example.org:2121", "example.org", 2121},
    {"127.0.0.1:65535", "127.0.0.1", 65535},
    {"[::1]", "::1", 21},
    {"[::1]:990", "::1", 990},
    {"fe80::1", "fe80::1", 21}, // a bare v6 address has no port
    {"host:", nullptr, 0},
    {"host:abc", nullptr, 0},
    {"host:21x", nullptr, 0},
    {"host:0", nullptr, 0},
    {"host:65536", nullptr, 0},
    {"[::1]:x", nullptr, 0},
};

} // namespace

TEST(RemoteServerName, HostAndPortOrARefusalThatNamesTheText) {
  for (const TServerCase& C : ServerCases) {
    SCOPED_TRACE(C.Text);
    std::string Host = "unchanged";
    uint16_t Port = 21;
    if (!C.Host) {
      try {
        SplitServerAndPort(C.Text, Host, Port);
        ADD_FAILURE() << "taken as " << Host << " port " << Port;
      } catch (const ESideError& E) {
        EXPECT_EQ(E.Kind, TSideErrorKind::GiveUp);
        EXPECT_NE(Native(E.Message()).find(C.Text), std::string::npos) << Native(E.Message());
      }
      continue;
    }
    SplitServerAndPort(C.Text, Host, Port);
    EXPECT_EQ(Host, C.Host);
    EXPECT_EQ(Port, C.Port);
  }
}

// The FTP adapter took a port that is no number for a failure of the
// standard library, and a bare v6 address's last group for a port.
TEST(RemoteServerName, TheFtpAdapterTakesTheServerTextSo) {
  for (const TServerCase& C : ServerCases) {
    SCOPED_TRACE(C.Text);
    TdmDozeRAR_CIS A;
    TFTPSettings S;
    bool Force = false;
    try {
      A.FTPSetParameters(
          {.Server = C.Text, .User = "u", .Password = "p", .BaseFolder = "/", .TimeoutMs = 5000}, S,
          Force);
      ASSERT_NE(C.Host, nullptr) << "taken as " << A.EngineSettings().Host;
      EXPECT_EQ(A.EngineSettings().Host, C.Host);
      EXPECT_EQ(A.EngineSettings().Port, C.Port);
    } catch (const ESideError& E) {
      EXPECT_EQ(C.Host, nullptr) << Native(E.Message());
    }
  }
}
