// The Live API v5 driver's texts without a server: its name rule, the
// description in which it keeps a file's times (known answers computed by
// hand), how a listed description is taken back, the version mark of a
// listed item, the folder body and the wait of a throttling message.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CloudItems.h"
#include "OrbOneDriveLive.h"
#include "QVJSON.h"
#include "SyncProtocolSharedTypes.h"

namespace {

TEST(OneDriveLiveText, TheNameRuleRefusesWhatTheServiceRefusesAndNamesTheName) {
  for (const char16_t* Ok : {u"a.b", u"a b", u"Grüße", u"a;b", u"#1 & 100%", u"a\"b"})
    EXPECT_TRUE(OneDriveLiveNameProblem(Ok).empty()) << UTF8Encode(UnicodeString(Ok));
  for (const char16_t* Bad :
       {u"", u".a", u"a.", u"a:b", u"a\\b", u"a?b", u"a|b", u"a*b", u"a<b", u"a>b"}) {
    EXPECT_FALSE(OneDriveLiveNameProblem(Bad).empty()) << UTF8Encode(UnicodeString(Bad));
    try {
      CheckOneDriveLiveFileNameValid(Bad);
      ADD_FAILURE() << "taken: " << UTF8Encode(UnicodeString(Bad));
    } catch (const EQVFTPErrorDoNotRetry& E) {
      EXPECT_NE(E.Message().find(u"not allowed on OneDrive: " + UnicodeString(Bad)),
                UnicodeString::npos);
    }
  }
}

TEST(OneDriveLiveText, TheDescriptionHoldsTheTimesInWholeSecondsAsKnownAnswers) {
  // 2019-12-31T23:59:58Z is 1577836798 s after 1970, (1577836798 +
  // 11644473600) * 10^7 as a file time; 2020-01-02T03:04:05Z is 43832 days
  // and 11045 s after 1899-12-30.
  const int64_t Modified = 132223103980000000LL;
  const TDateTime Uploaded = 43832.0 + 11045.0 / 86400.0;
  EXPECT_EQ(OneDriveLiveDescription(u"file.a1.A1!5", 1234, Uploaded, Modified),
            "\"description\": \"id=file.a1.A1!5,size=1234,uploaded=2020-01-02T03:04:05Z,"
            "modified=2019-12-31T23:59:58Z,scale=no\"");
  // One 100 ns unit short of the second is still the second before.
  EXPECT_NE(OneDriveLiveDescription(u"x", 0, Uploaded, Modified - 1).find("23:59:57Z"),
            AnsiString::npos);
}

TEST(OneDriveLiveText, AListedDescriptionGivesItsTimeOnlyToItsOwnFileOfItsSize) {
  const TDateTime Uploaded = 43832.0 + 11045.0 / 86400.0;
  const UnicodeString D = u"id=file.a1.A1!5,size=1234,uploaded=2020-01-02T03:04:05Z,"
                          u"modified=2019-12-31T23:59:58Z,scale=no";
  const TDateTime Want = 43830.0 + 86398.0 / 86400.0;
  const struct {
    const char16_t* ID;
    int64_t Size;
    double ChangedS; // the service's change time, seconds after the upload
    bool Photo;
    bool Taken;
  } Cases[] = {
      {u"file.a1.A1!5", 1234, 2, false, true},
      {u"file.a1.A1!5", 1234, 170, false, true},
      // Changed at the service since (another upload without times).
      {u"file.a1.A1!5", 1234, 400, false, false},
      {u"file.a1.A1!6", 1234, 2, false, false},
      {u"file.a1.A1!5", 1235, 2, false, false},
      // A photo the service scaled keeps its times.
      {u"file.a1.A1!5", 1800, 2, true, true},
      {u"file.a1.A1!5", 9000, 2, true, false},
  };
  for (const auto& C : Cases) {
    TCustomCloudItem It(nullptr);
    It.SetFileName(u"p.jpg");
    It.SetFileID(C.ID);
    It.SetSize(C.Size);
    const TDateTime Changed = Uploaded + C.ChangedS / 86400.0;
    It.SetModifiedDate(Changed);
    EXPECT_EQ(ApplyOneDriveLiveDescription(&It, D, C.Photo, 180), C.Taken)
        << UTF8Encode(UnicodeString(C.ID)) << " " << C.Size << " " << C.ChangedS;
    const double Got = C.Taken ? double(Want) : double(Changed);
    EXPECT_NEAR(double(It.ModifiedDate()), Got, 0.5 / 86400.0) << C.Size << " " << C.ChangedS;
  }
}

TEST(OneDriveLiveText, TheFolderBodyIsValidJsonForAnyName) {
  for (const char16_t* Name : {u"plain", u"a \"quoted\" name", u"back\\slash", u"Grüße 日本"}) {
    const AnsiString B = OneDriveLiveNameBody(Name);
    const TBytes Bytes(B.begin(), B.end());
    std::unique_ptr<TJSONObject> O(dynamic_cast<TJSONObject*>(
        TJSONObject::ParseJSONValueOrRaise(Bytes, 0, int32_t(Bytes.size()), true)));
    ASSERT_NE(O, nullptr) << B;
    EXPECT_EQ(O->GetValue(u"name")->Value(), UnicodeString(Name)) << B;
  }
}

// The service's change time as the version mark of a listed item: its
// seconds (known answers), none for an item this run made, and one no
// version matches for a listed time of another form.
TEST(OneDriveLiveText, TheListedChangeTimeIsTheVersionMarkInWholeSeconds) {
  const struct {
    const char16_t* Time;
    const char* Mark;
  } Cases[] = {
      {u"1970-01-01T00:00:00+0000", "0"},
      {u"2013-05-09T16:43:38+0000", "1368117818"},
      {u"2013-05-09T17:43:38+0100", "1368117818"},
      {u"2013-05-09T16:43:38.9Z", "1368117818"},
      {u"2013-05-09T16:43:39+0000", "1368117819"},
      {u"", "unknown"},
      {u"2013-05-09", "unknown"},
      {u"2013-05-09 16:43:38+0000", "unknown"},
      {u"yesterday at noon, roughly", "unknown"},
  };
  for (const auto& C : Cases) {
    TOneDriveLiveItem It(nullptr);
    It.UpdatedS = OneDriveLiveSecondsOf(C.Time);
    EXPECT_EQ(It.ListedVersion(), C.Mark) << UTF8Encode(UnicodeString(C.Time));
  }
  EXPECT_EQ(TOneDriveLiveItem(nullptr).ListedVersion(), "");
  TOneDriveLiveItem From(nullptr), To(nullptr);
  From.UpdatedS = 1368117818;
  To.Assign(From);
  EXPECT_EQ(To.ListedVersion(), "1368117818");
}

TEST(OneDriveLiveText, AThrottlingMessageNamesTheWaitPlusOneSecond) {
  const struct {
    const char16_t* Message;
    int32_t Seconds;
  } Cases[] = {
      {u"Request was throttled. Wait 30 seconds.", 31},
      {u"Wait 3", 4},
      {u"The request has been throttled. Wait  12  seconds, then Wait 99", 13},
      {u"Throttled, no number", 1},
      // Without "Wait", the number from the fourth character on.
      {u"xx 42 seconds", 43},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(OneDriveLiveThrottleSeconds(C.Message), C.Seconds)
        << UTF8Encode(UnicodeString(C.Message));
}

} // namespace
