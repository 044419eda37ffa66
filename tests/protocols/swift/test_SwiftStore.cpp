// The object-store client against a real OpenStack Swift (the Debian
// packages, started on free ports of 127.0.0.1): whole-object uploads
// checked by their MD5, downloads checked by size and digest, listing
// pages with markers, deletion statuses, and the renewal of a refused
// token, once and never in a loop.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Classes.h"
#include "SwiftStore.h"
#include "TestSupport.h"
#include "peers/SwiftServers.h"

namespace {

class SwiftStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    Dir = Tmp.path();
    std::string Error;
    ASSERT_TRUE(Server.StartEmpty(Error)) << Error;
    Good = Server.Token();
    ASSERT_FALSE(Good.empty());
    Token = Good;
    Store.Token = [this] { return Token; };
    Store.StorageUrl = [this] { return Server.StorageUrl(); };
    Store.Settings().TimeoutMs = 60000;
    ASSERT_EQ(Store.CreateContainer("c"), 201);
  }
  TempDir Tmp{"qv-swiftstore"};
  std::string Dir, Good, Token;
  peers::TSwiftServer& Server = peers::SharedSwiftServer();
  swift::TSwiftStore Store;
};

TEST_F(SwiftStoreTest, AnUploadIsStoredWholeWithItsDigestAndComesBackChecked_Slow) {
  const std::string Bytes = RandomBytes(300000, 7);
  TStringStream Up(Bytes);
  EXPECT_EQ(Store.PutObject("c", "Base/sub dir/#x?&.bin", &Up, "application/octet-stream"),
            swift::Md5Hex(Bytes));
  const auto Page = Store.ListPage("c", "", 100, "Base/", "", false);
  ASSERT_EQ(Page.size(), 1u);
  EXPECT_EQ(Page[0].Name, "Base/sub dir/#x?&.bin");
  EXPECT_EQ(Page[0].Bytes, int64_t(Bytes.size()));
  EXPECT_EQ(Page[0].Hash, swift::Md5Hex(Bytes));
  TStringStream Down;
  Store.GetObject("c", "Base/sub dir/#x?&.bin", &Down, int64_t(Bytes.size()));
  EXPECT_EQ(Down.DataString() == Bytes, true);
  // A size the listing gave that the object no longer has is a failure,
  // not a short file.
  TStringStream Short;
  EXPECT_THROW(Store.GetObject("c", "Base/sub dir/#x?&.bin", &Short, int64_t(Bytes.size()) + 1),
               swift::ESwiftStatus);
  // A missing object is a 404 failure; nothing is written.
  TStringStream None;
  try {
    Store.GetObject("c", "Base/missing", &None, -1);
    ADD_FAILURE() << "no failure";
  } catch (const swift::ESwiftStatus& E) {
    EXPECT_EQ(E.Status, 404);
  }
  EXPECT_EQ(None.DataString(), "");
}

TEST_F(SwiftStoreTest, ListingPagesFollowTheMarkerAndFoldersComeWithTheDelimiter_Slow) {
  for (const char* K : {"a/1", "a/2", "a/3", "a/b/4", "a2/5"}) {
    TStringStream S(K);
    Store.PutObject("c", K, &S, "text/plain");
  }
  std::vector<std::string> Names;
  std::string Marker;
  int Pages = 0;
  for (;;) {
    const auto P = Store.ListPage("c", Marker, 2, "a/", "", true);
    ++Pages;
    for (const auto& O : P)
      Names.push_back(O.Name);
    if (P.size() < 2) break;
    Marker = P.back().Name;
  }
  EXPECT_EQ(Names, (std::vector<std::string>{"a/1", "a/2", "a/3", "a/b/4"}));
  EXPECT_EQ(Pages, 3);
  const auto D = Store.ListPage("c", "", 100, "a/", "/", true);
  ASSERT_EQ(D.size(), 4u);
  EXPECT_TRUE(D[3].Subdir);
  EXPECT_EQ(D[3].Name, "a/b/");
  const auto X = Store.ListPage("c", "", 100, "a/", "/", false);
  ASSERT_EQ(X.size(), 4u);
  EXPECT_TRUE(X[3].Subdir);
  long Status = 0;
  EXPECT_EQ(Store.ContainerNames(Status), (std::vector<std::string>{"c"}));
  EXPECT_EQ(Status, 200);
  EXPECT_EQ(Store.DeleteObject("c", "a/1"), 204);
  EXPECT_EQ(Store.DeleteObject("c", "a/1"), 404);
  EXPECT_EQ(Store.CreateContainer("c"), 202);
}

TEST_F(SwiftStoreTest, ARefusedTokenIsRenewedOnceAndTheRequestSentAgain_Slow) {
  int Renewals = 0;
  Token = "AUTH_tkrefused00000000";
  Store.Renew = [&] {
    ++Renewals;
    Token = Good;
    return true;
  };
  TStringStream S("payload");
  EXPECT_EQ(Store.PutObject("c", "renewed", &S, "text/plain"), swift::Md5Hex("payload"));
  EXPECT_EQ(Renewals, 1);
  TStringStream D;
  Store.GetObject("c", "renewed", &D, 7);
  EXPECT_EQ(D.DataString(), "payload");
  EXPECT_EQ(Renewals, 1);

  // A renewal that brings a refused token again: one renewal, then the
  // refusal is the answer.
  Renewals = 0;
  Token = "AUTH_tkrefused00000000";
  Store.Renew = [&] {
    ++Renewals;
    Token = "AUTH_tkrefused11111111";
    return true;
  };
  TStringStream Again("x");
  try {
    Store.PutObject("c", "refused", &Again, "text/plain");
    ADD_FAILURE() << "no failure";
  } catch (const swift::ESwiftStatus& E) {
    EXPECT_EQ(E.Status, 401);
    EXPECT_EQ(std::string(E.what()).find("AUTH_tkrefused"), std::string::npos) << E.what();
  }
  EXPECT_EQ(Renewals, 1);
}

} // namespace
