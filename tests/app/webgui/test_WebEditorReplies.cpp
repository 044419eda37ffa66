// The dispatcher's rows the editor reads a stored profile through, and the
// parsers of side addresses, over stored profiles of a real configuration.
#include <memory>

#include "DateUtils.h"
#include "QVJSON.h"
#include "WebEditorReplies.h"
#include "WebEndpoints.h"
#include "WebHostTestSupport.h"
#include "WebJson.h"
#include "WebRequest.h"
#include "WebSession.h"

namespace {

class WebEditorReplies : public WebHostTest {
protected:
  void SetUp() override {
    WebHostTest::SetUp();
    RegisterEditorEndpoints();
    TWebSessionList::Release(WebSessions().NewSession(u"editor-token", NowUniversal()));
  }
  void TearDown() override {
    WebSessions().Clear();
    WebHostTest::TearDown();
  }
  static TWebReply Ask(const char* Document, std::vector<UnicodeString> Params) {
    TWebRequest R;
    R.Params = std::move(Params);
    TWebReply Reply;
    WebEndpointHandler(Document)(R, Reply);
    TWebSessionList::Release(R.Session);
    return Reply;
  }
  static UnicodeString Qry(const char* Json) { return u"qry=" + UTF8Decode(Json); }
  static bool IsJson(const AnsiString& Text) {
    return std::unique_ptr<TJSONValue>(TJSONObject::ParseJSONValue(UTF8Decode(Text))) != nullptr;
  }
};

} // namespace

TEST_F(WebEditorReplies, AStoredProfileComesAsBothHalvesOfItsKeys) {
  Store(u"Alpha");
  const TWebReply R =
      Ask("single_profile.php", {Qry(R"({"ProfileName":"Alpha","token":"editor-token"})")});
  EXPECT_EQ(R.ContentType, "application/json");
  EXPECT_EQ(R.ContentText.rfind("[{\"Name\":\"Alpha\"", 0), 0u) << R.ContentText;
  EXPECT_EQ(R.ContentText.substr(R.ContentText.size() - 2), "}]");
  EXPECT_TRUE(IsJson(R.ContentText)) << R.ContentText;
  EXPECT_NE(R.ContentText.find("\"Masks_SpecFolderMasks\""), std::string::npos);
  EXPECT_NE(R.ContentText.find("\"ZippingEncrypt_Password\""), std::string::npos);

  EXPECT_EQ(Ask("single_profile.php", {Qry(R"({"ProfileName":"Gamma","token":"editor-token"})")})
                .ContentText,
            "{\"error\":\"Profile \\\"Gamma\\\" Not loaded\"}");
  EXPECT_EQ(
      Ask("single_profile.php", {Qry(R"({"ProfileName":"Alpha","token":"other"})")}).ContentText,
      SessionTimeoutJson);
}

TEST_F(WebEditorReplies, NoNameGivesTheFormOfANewProfileWithTheDefaults) {
  Store(u"Alpha");
  const AnsiString T =
      Ask("single_profile.php", {Qry(R"({"ProfileName":"","token":"editor-token"})")}).ContentText;
  ASSERT_TRUE(IsJson(T)) << T;
  EXPECT_EQ(T.rfind("[{\"Name\":\"\",\"LeftPath\":\"\",\"RightPath\":\"\"", 0), 0u) << T;
  // The defaults of the settings reference, not the stored profile's.
  for (const char* Pair :
       {"\"LTR\":\"false\"", "\"RTL\":\"false\"", "\"IncludeSubfoldersWidget\":\"AllMode\"",
        "\"VersVers_PerFile\":\"2\"", "\"Job_ScanningThreads\":\"0\"", "\"ProfileStamp\":\""})
    EXPECT_NE(T.find(Pair), std::string::npos) << Pair << " in " << T.substr(0, 400);
  EXPECT_EQ(Ask("single_profile.php", {Qry(R"({"ProfileName":"","token":"other"})")}).ContentText,
            SessionTimeoutJson);
}

TEST_F(WebEditorReplies, TheInternetSettingsOfASide) {
  Store(u"Alpha");
  const TWebReply Left = Ask(
      "internet_settings.php",
      {Qry(
          R"({"ProfileName":"Alpha","LeftOrRight":"left","ProtocolName":"FTP","token":"editor-token"})")});
  EXPECT_EQ(Left.ContentText.rfind("[{", 0), 0u) << Left.ContentText;
  EXPECT_TRUE(IsJson(Left.ContentText)) << Left.ContentText;
  const struct {
    const char* Query;
    const char* Want;
  } Cases[] = {
      {R"({"ProfileName":"","token":"editor-token"})", "[]"},
      {R"({"ProfileName":"Alpha","LeftOrRight":"up","ProtocolName":"FTP","token":"editor-token"})",
       "[]"},
      {R"({"ProfileName":"Alpha","LeftOrRight":"LEFT","ProtocolName":"","token":"editor-token"})",
       ""},
      {R"({"ProfileName":"Alpha","LeftOrRight":"LEFT","ProtocolName":"FTP","token":"x"})",
       SessionTimeoutJson},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(Ask("internet_settings.php", {Qry(C.Query)}).ContentText, C.Want) << C.Query;
}

TEST_F(WebEditorReplies, AParsedAddressNeverEchoesItsPassword) {
  const TWebReply R = Ask("parseftpurl", {u"ftp://anna:Secret-Pw@files.example/pub/dir", u"true"});
  EXPECT_TRUE(IsJson(R.ContentText)) << R.ContentText;
  EXPECT_EQ(R.ContentText.find("Secret-Pw"), std::string::npos) << R.ContentText;
  EXPECT_NE(R.ContentText.find("\"server\":\"files.example\""), std::string::npos) << R.ContentText;
}
