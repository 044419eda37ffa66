// The OneDrive driver's texts and digests without a server: the content
// hash against values computed independently (data/quickxorhash.py), the
// name rule of the service, the metadata body and its times.
#include <gtest/gtest.h>

#include <string>

#include "OneDriveText.h"
#include "SyncProtocolSharedTypes.h"

namespace {

std::string Pattern(size_t N) {
  std::string S(N, '\0');
  for (size_t I = 0; I < N; ++I)
    S[I] = char((I * 7 + 3) & 255);
  return S;
}

TEST(OneDriveText, QuickXorHashMatchesTheIndependentKnownAnswersFedInAnyPieces) {
  const struct {
    std::string Data;
    const char* Want;
  } Cases[] = {
      {"", "AAAAAAAAAAAAAAAAAAAAAAAAAAA="},
      {"hello", "aCgDG9jwBgAAAAAABQAAAAAAAAA="},
      {Pattern(160), "7gi7SoTZMRx5gfdODLshn/kHw6o="},
      {Pattern(1000), "dgD8j0n8sM0aPE5CUJ8tqmilX/E="},
      {Pattern(327681), "AwAAAAAAAAAAAAAAAQAFAAAAAAA="},
  };
  for (const auto& C : Cases) {
    TQuickXorHash Whole;
    Whole.Update(C.Data.data(), C.Data.size());
    EXPECT_EQ(Whole.FinalBase64(), C.Want) << C.Data.size();
    // Uneven pieces: the running shift carries across updates.
    TQuickXorHash Pieces;
    for (size_t At = 0, Step = 1; At < C.Data.size(); At += Step, Step = Step * 3 + 1)
      Pieces.Update(C.Data.data() + At, std::min(Step, C.Data.size() - At));
    EXPECT_EQ(Pieces.FinalBase64(), C.Want) << C.Data.size();
  }
}

TEST(OneDriveText, NamesTheServiceRefusesAreNamedWithTheirRule) {
  for (const char16_t* Bad :
       {u"",      u" lead",   u"trail ",     u"dots.",    u"a:b",      u"a*b",
        u"a?b",   u"a|b",     u"a\"b",       u"a<b",      u"a>b",      u"a\\b",
        u"a/b",   u"CON",     u"con.txt",    u"LPT1",     u"com9.log", u"desktop.ini",
        u".lock", u"x_vti_y", u"~$doc.docx", u"tab\there"}) {
    EXPECT_FALSE(OneDriveNameProblem(Bad).empty()) << UTF8Encode(UnicodeString(Bad));
    try {
      CheckOneDriveFileNameValid(Bad);
      ADD_FAILURE() << UTF8Encode(UnicodeString(Bad));
    } catch (const EQVFTPErrorDoNotRetry& E) {
      EXPECT_NE(
          E.Message().find(u"File or folder name not allowed on OneDrive: " + UnicodeString(Bad)),
          UnicodeString::npos);
    }
  }
  for (const char16_t* Good :
       {u"a.b.c", u"CONSOLE", u"com10", u"~doc", u"Ünïcødé", u"a b", u".hidden", u"#%;~"})
    EXPECT_TRUE(OneDriveNameProblem(Good).empty()) << UTF8Encode(UnicodeString(Good));
}

TEST(OneDriveText, MetadataBodyHoldsOnlyWhatIsGivenWithWholeSecondTimes) {
  // 2018-03-04T05:06:07Z and 2001-02-03T04:05:06Z as file times.
  const int64_t Mod = (1520139967LL + 11644473600LL) * 10000000LL + 1234567;
  const int64_t Cre = (981173106LL + 11644473600LL) * 10000000LL;
  EXPECT_EQ(OneDriveIsoOfFileTime(Mod), "2018-03-04T05:06:07Z");
  EXPECT_EQ(OneDriveIsoOfFileTime(Cre), "2001-02-03T04:05:06Z");
  EXPECT_EQ(OneDriveItemMetadataJSON(u"", u"", false, &Mod, nullptr, false, nullptr),
            "{\"fileSystemInfo\":{\"createdDateTime\":\"2018-03-04T05:06:07Z\","
            "\"lastModifiedDateTime\":\"2018-03-04T05:06:07Z\"}}");
  EXPECT_EQ(OneDriveItemMetadataJSON(u"a\"b", u"ID!1", false, &Mod, &Cre, true, "replace"),
            "{\"name\":\"a\\\"b\",\"parentReference\":{\"id\":\"ID!1\"},\"fileSystemInfo\":{"
            "\"createdDateTime\":\"2001-02-03T04:05:06Z\",\"lastModifiedDateTime\":\"2018-03-"
            "04T05:06:07Z\"},\"@content.sourceUrl\":\"cid:content\",\"@name.conflictBehavior\":"
            "\"replace\"}");
  EXPECT_EQ(OneDriveItemMetadataJSON(u"n", u"ID!1", true, nullptr, nullptr, false, nullptr),
            "{\"name\":\"n\",\"parentReference\":{\"path\":\"/drive/root:/\"}}");
  EXPECT_EQ(OneDriveThrottleSeconds(u"The request has been throttled. Wait 12 seconds."), 13);
  EXPECT_EQ(OneDriveThrottleSeconds(u"no number here"), 0);
}

} // namespace
