// The cloud base's text, JSON and time helpers against known answers.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "Classes.h"
#include "CloudBase.h"
#include "DateUtils.h"
#include "QVJSON.h"

namespace {

using B = TCloudBase;

std::string S8(const UnicodeString& S) {
  return UTF8Encode(S);
}
UnicodeString W(const char* S) {
  return UTF8Decode(S);
}

// Whole seconds of a day number, for comparisons without rounding noise.
int64_t Secs(TDateTime T) {
  return std::llround(T * 86400.0);
}
int64_t Secs(int Y, int Mo, int D, int H, int Mi, int S) {
  return Secs(EncodeDateTime(Y, Mo, D, H, Mi, S, 0));
}

TEST(CloudText, EncodersKeepTheirCharacterSets) {
  const UnicodeString Mixed = W("a b/c=d~'\xC3\xA9+");
  EXPECT_EQ(S8(B::URLEncode(Mixed)), "a%20b%2Fc=d~%27%C3%A9%2B");
  EXPECT_EQ(S8(B::URLEncode(Mixed, false, true)), "a%20b%2Fc=d%7E%27%C3%A9%2B");
  EXPECT_EQ(S8(B::URLEncode(Mixed, true, false)), "a%20b%2Fc=d~%5C'%C3%A9%2B");
  EXPECT_EQ(S8(B::URLEncodeRFC3986(Mixed)), S8(B::URLEncode(Mixed)));
  EXPECT_EQ(S8(B::URLEncodePath(W("/a b/c=d~'_.-"))), "/a%20b/c%3Dd~%27_.-");
  EXPECT_EQ(B::HTTPEncode("a b@c*d!$'()-._/\xC3"), "a+b@c*d!$'()-._%2F%C3");
  EXPECT_EQ(S8(B::SpaceEncode(u"a b  c/")), "a%20b%20%20c/");
  // An emoji outside the basic plane: its four UTF-8 bytes.
  EXPECT_EQ(S8(B::URLEncode(W("\xF0\x9F\x98\x80"))), "%F0%9F%98%80");
}

TEST(CloudText, ServerAndPathOfAddresses) {
  struct {
    const char *Url, *Server, *Path;
  } Cases[] = {
      {"https://user:pw@host.example:8443/a/b?x=1", "host.example:8443", "/a/b?x=1"},
      {"https://host.example", "host.example", "host.example"},
      {"https://host.example/p/me@there", "host.example", "/p/me@there"},
      {"host.example/p", "host.example", "/p"},
      {"https://u@h/", "h", "/"},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(S8(B::ExtractServer(W(C.Url))), C.Server) << C.Url;
    EXPECT_EQ(S8(B::RemoveServer(W(C.Url))), C.Path) << C.Url;
  }
  EXPECT_EQ(S8(B::AddBackslash(u"")), "");
  EXPECT_EQ(S8(B::AddBackslash(u"a\\")), "a\\");
  EXPECT_EQ(S8(B::AddBackslash(u"a")), "a\\");
  EXPECT_EQ(S8(B::WithoutTrailingSlashes(u"https://h.example//")), "https://h.example");
  EXPECT_EQ(S8(B::WithoutTrailingSlashes(u"https://h.example/a/b")), "https://h.example/a/b");
  EXPECT_EQ(S8(B::WithoutTrailingSlashes(u"//")), "");
}

TEST(CloudText, ParameterTextsAndPieces) {
  TStringList L;
  B::SplitAtChar(u',', u"a,,b,", &L);
  ASSERT_EQ(L.Count(), 4);
  EXPECT_EQ(S8(L.Strings(0)), "a");
  EXPECT_EQ(S8(L.Strings(1)), "");
  EXPECT_EQ(S8(L.Strings(2)), "b");
  EXPECT_EQ(S8(L.Strings(3)), "");
  B::SplitAtChar(u',', u"", &L);
  EXPECT_EQ(L.Count(), 1);
  TStringList P;
  P.Add(u"a=1");
  P.Add(u"b=x y");
  EXPECT_EQ(S8(B::RequestParamText(&P)), "a=1&b=x y");
  EXPECT_THROW(B::SplitAtChar(u',', u"a", nullptr), EOrbDriveCheckErrorException);
}

TEST(CloudText, CommaPairValues) {
  struct {
    const char* Text;
    const char16_t* Name;
    const char* Value;
  } Cases[] = {
      {"id=N1,size=12,modified=2020-01-02T03:04:05Z", u"size", "12"},
      {"id=N1,size=12,modified=2020-01-02T03:04:05Z", u"modified", "2020-01-02T03:04:05Z"},
      // The last pair of a name stands; a longer name is another name.
      {"id=1,ids=2,id=3", u"id", "3"},
      {"ids=2", u"id", ""},
      // A value keeps its own "=", a pair without one names nothing.
      {"k=a=b", u"k", "a=b"},
      {"k,k=", u"k", ""},
      {"", u"id", ""},
      {",uploaded=,size=3", u"uploaded", ""},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(S8(B::CommaPairValue(W(C.Text), C.Name)), C.Value) << C.Text;
}

TEST(CloudText, LenientNumbers) {
  struct {
    const char* Text;
    int32_t Int;
    uint64_t Int64;
  } Cases[] = {
      {"12a", 0, 12},
      {"", 0, 0},
      {"  42", 42, 42},
      {"$1F", 31, 31},
      {"0x10", 16, 16},
      {"-7", -7, uint64_t(0) - 7},
      {"2147483648", 0, 2147483648ull},
      {"99999999999999999", 0, 99999999999999999ull},
      {"x", 0, 0},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(B::StrToIntT(W(C.Text)), C.Int) << C.Text;
    EXPECT_EQ(B::StrToInt64T(W(C.Text)), C.Int64) << C.Text;
  }
}

TEST(CloudText, JSONMembersAndEscapes) {
  std::unique_ptr<TJSONValue> V(TJSONObject::ParseJSONValue(
      AnsiString(R"({"s":"t\u00e9xt","n":12,"big":12345678901234,"f":1.5,"z":null,)"
                 R"("o":{"a":1},"arr":[1,2],"t":true,"s":"second"})")));
  auto* O = dynamic_cast<TJSONObject*>(V.get());
  ASSERT_NE(O, nullptr);
  EXPECT_EQ(S8(B::GetJSONProp(O, u"s")), "t\xC3\xA9xt"); // the first member of a name
  EXPECT_EQ(S8(B::GetJSONProp(O, u"n")), "12");
  EXPECT_EQ(S8(B::GetJSONProp(O, u"z")), "null");
  EXPECT_EQ(S8(B::GetJSONProp(O, u"o")), "");
  EXPECT_EQ(S8(B::GetJSONProp(O, u"arr")), "");
  EXPECT_EQ(S8(B::GetJSONProp(O, u"t")), "true");
  EXPECT_EQ(S8(B::GetJSONProp(O, u"S")), ""); // names are case-sensitive
  EXPECT_EQ(B::GetJSONInt(O, u"n"), 12);
  EXPECT_EQ(B::GetJSONInt64(O, u"big"), 12345678901234);
  EXPECT_ANY_THROW(B::GetJSONInt(O, u"missing"));
  EXPECT_ANY_THROW(B::GetJSONInt(O, u"s"));
  EXPECT_ANY_THROW(B::GetJSONInt(O, u"big"));
  EXPECT_ANY_THROW(B::GetJSONInt64(O, u"f"));
  auto* A = dynamic_cast<TJSONArray*>(B::GetJSONValue(O, u"arr"));
  EXPECT_EQ(B::JSONArrayCount(A), 2);
  EXPECT_NE(B::JSONArrayItem(A, 1), nullptr);
  EXPECT_EQ(B::JSONArrayItem(A, 2), nullptr);
  EXPECT_EQ(B::JSONArrayItem(A, -1), nullptr);
  // From reply bytes, widened or not.
  EXPECT_EQ(S8(B::GetJSONPropAnsi("{\"name\":\"\xC3\xA9t\xC3\xA9\"}", u"name")),
            "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(S8(B::GetJSONProp(W("{\"name\":\"\xC3\xA9\"}"), u"name")), "\xC3\xA9");
  EXPECT_EQ(S8(B::GetJSONPropAnsi("not json", u"name")), "");
  EXPECT_EQ(S8(B::GetJSONPropAnsi("{\"name\":1", u"name")), "");

  EXPECT_EQ(B::ExtractJSONObjectText("xx{\"a\":{}}yy"), "{\"a\":{}}");
  EXPECT_EQ(B::ExtractJSONObjectText("abc"), "a");
  EXPECT_EQ(B::ExtractJSONObjectText(""), "");
  EXPECT_EQ(S8(B::JSONEscapeString(W("a\"b\\c/\td\x01"))), "a\\\"b\\\\c/\\u0009d\\u0001");
  EXPECT_EQ(B::JSONEscapeUTF8(W("\xC3\xA9\n\"")), "\xC3\xA9\\u000A\\\"");
}

TEST(CloudText, ChecksOfTheDrivers) {
  EXPECT_TRUE(B::IsAuthFailureMessage(u"HTTP Error 401: token expired"));
  EXPECT_TRUE(B::IsAuthFailureMessage(u"unauthorized"));
  EXPECT_FALSE(B::IsAuthFailureMessage(u"Error 403"));
  EXPECT_TRUE(B::IsNotFoundMessage(u"error 404 not found"));
  EXPECT_NO_THROW(B::CheckError(true, "never"));
  try {
    B::CheckError(false, "Folder ID missing");
    FAIL();
  } catch (const EOrbDriveCheckErrorException& E) {
    EXPECT_EQ(S8(E.Message()), "Folder ID missing");
  }
  EXPECT_NO_THROW(B::CheckJSONReceived("{not valid", u"W"));
  try {
    B::CheckJSONReceived("[1]", u"Where");
    FAIL();
  } catch (const EOrbDriveCheckErrorException& E) {
    EXPECT_EQ(S8(E.Message()), "Where: no JSON received / [1]");
  }
  try {
    B::CheckJSONReceived("", u"Where");
    FAIL();
  } catch (const EOrbDriveCheckErrorException& E) {
    EXPECT_EQ(S8(E.Message()), "Where: JSON empty");
  }
}

TEST(CloudText, IsoTimesOfTheServices) {
  struct {
    const char* Text;
    int64_t Utc;
  } Cases[] = {
      {"2024-03-01T10:00:00.000+02:00", Secs(2024, 3, 1, 8, 0, 0)},
      // An offset counts with or without a fraction, of any length.
      {"2024-03-01T10:00:00+02:00", Secs(2024, 3, 1, 8, 0, 0)},
      {"2024-03-01T10:00:00.123456-03:30", Secs(2024, 3, 1, 13, 30, 0)},
      {"2024-03-01T10:00:00.000-03:30", Secs(2024, 3, 1, 13, 30, 0)},
      {"2024-03-01T10:00:00-00:30", Secs(2024, 3, 1, 10, 30, 0)},
      {"2024-03-01T10:00:00+0530", Secs(2024, 3, 1, 4, 30, 0)},
      {"2024-03-01T10:00:00Z", Secs(2024, 3, 1, 10, 0, 0)},
      {"2024-03-01T23:59:59.999Z", Secs(2024, 3, 1, 23, 59, 59)},
      {"2024-03-01", Secs(2024, 3, 1, 0, 0, 0)},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(Secs(B::IsoToDateTimeUTC(W(C.Text))), C.Utc) << C.Text;
  // Unreadable: the current time, never an exception.
  for (const char* Bad : {"2024-13-01T00:00:00Z", "2024-02-30T00:00:00Z", "2024-03-01T24:00:00Z"}) {
    const TDateTime Got = B::IsoToDateTimeUTC(W(Bad));
    EXPECT_LT(std::fabs(Got - NowUTC()) * 86400.0, 5.0) << Bad;
  }
  EXPECT_EQ(Secs(B::IsoToDate(u"2024-03-01T22:10:00+05:00")), Secs(2024, 3, 1, 0, 0, 0));
  EXPECT_LT(std::fabs(B::IsoToDate(u"2024-00-40") - NowUTC()) * 86400.0, 5.0);
  EXPECT_EQ(Secs(B::LongDateStrToDateTime(u"Sat Jan 24 18:11:25 +0000 2015")),
            Secs(2015, 1, 24, 18, 11, 25));
  EXPECT_EQ(Secs(B::LongDateStrToDateTime(u"Tue Dec 01 01:00:00 +0200 2015")),
            Secs(2015, 11, 30, 23, 0, 0));
  EXPECT_LT(std::fabs(B::LongDateStrToDateTime(u"garbage") - NowUTC()) * 86400.0, 5.0);
  EXPECT_EQ(Secs(B::EpochToTime(u"1700000000")), Secs(2023, 11, 14, 22, 13, 20));
  EXPECT_ANY_THROW(B::EpochToTime(u"17x"));
  EXPECT_NEAR((B::MSecToTime(1700000000500) - 25569.0) * 86400.0, 1700000000.5, 1e-3);
}

TEST(CloudText, TimeTextsForTheServices) {
  EXPECT_EQ(S8(B::DateToWL(EncodeDate(2024, 3, 5))), "2024-03-05T00:00:00Z");
  const UnicodeString T = B::DateTimeToWL(EncodeDateTime(987, 1, 2, 3, 4, 5, 0));
  // The year unpadded, the rest two digits, then the local zone's offset.
  ASSERT_GE(T.size(), 24u) << S8(T);
  EXPECT_EQ(S8(T.substr(0, 18)), "987-01-02T03:04:05");
  EXPECT_TRUE(T[18] == u'+' || T[18] == u'-') << S8(T);
  EXPECT_EQ(T[21], u':');
  // The Unix time itself, also while daylight saving is in effect.
  const int64_t Stamp = std::stoll(S8(B::GenerateTimeStampStandard()));
  EXPECT_LE(std::llabs(Stamp - static_cast<int64_t>(std::time(nullptr))), 2);
  EXPECT_EQ(S8(B::GenerateTimeStampDayLightSavingTime()).size(),
            S8(B::GenerateTimeStampStandard()).size());
}

TEST(CloudText, MimeTypesByExtension) {
  EXPECT_EQ(S8(B::GetMimeType(u"noextension")), "application/octet-stream");
  EXPECT_EQ(S8(B::GetMimeType(u"a.unknownextensionxyz")), "application/octet-stream");
  EXPECT_EQ(S8(B::GetMimeType(u"dir.with.dot\\file")), "application/octet-stream");
  if (access("/etc/mime.types", R_OK) == 0) {
    EXPECT_EQ(S8(B::GetMimeType(u"C:\\x\\Report.TXT")), "text/plain");
    EXPECT_EQ(S8(B::GetMimeType(u"photo.jpg")), "image/jpeg");
  }
}

} // namespace
