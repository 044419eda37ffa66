// The web GUI's JSON texts and posted-value readers, against texts worked out
// by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "Base64.h"
#include "DateUtils.h"
#include "QVJSON.h"
#include "WebJson.h"
#include "WebRequest.h"

namespace {

// The returned pointer owns the object. Text that is no JSON object fails the expectation, yet the
// caller still gets an empty pointer and runs on.
std::unique_ptr<TJSONObject> Parse(const char* Text) {
  auto* V = TJSONObject::ParseJSONValue(AnsiString(Text));
  auto* O = dynamic_cast<TJSONObject*>(V);
  EXPECT_NE(O, nullptr) << Text;
  return std::unique_ptr<TJSONObject>(O);
}

} // namespace

// Each line break becomes one \n, whichever form it has: x\ry\nz\r\n\r holds CR, LF, CR LF and CR,
// which makes four. The slash is escaped too, so a "</script>" in a value cannot close a script
// element.
TEST(WebJson, EscapingReplacesInItsOrderAndLeavesOtherCharacters) {
  const struct {
    const char16_t* In;
    const char16_t* Out;
  } Rows[] = {
      {u"a\"b/c\r\n", u"a\\\"b\\/c\\n"},
      {u"it's", u"it\\u0027s"},
      {u"\\'", u"\\\\\\u0027"}, // the backslash first, so the apostrophe's is not doubled
      {u"x\ry\nz\r\n\r", u"x\\ny\\nz\\n\\n"},
      {u"tab\there", u"tab\\there"},
      // No markup for a reply a browser might take for a page.
      {u"</script><b>&amp;", u"\\u003c\\/script\\u003e\\u003cb\\u003e\\u0026amp;"},
      {u"\u00e4\u20ac", u"\u00e4\u20ac"},
      // Other control characters too: a name holding one must not break the reply.
      {u"a\x01"
       u"b\x1f",
       u"a\\u0001b\\u001f"},
      {u"", u""},
  };
  for (const auto& R : Rows)
    EXPECT_EQ(JsonEscapeW(R.In), R.Out) << UTF8Encode(R.In);
  // The narrow overload takes UTF-8: the two bytes of the umlaut pass through untouched, and only
  // the ASCII characters are escaped.
  EXPECT_EQ(JsonEscape("\xc3\xa4/\"'"), "\xc3\xa4\\/\\\"\\u0027");
}

TEST(WebJson, ValueTexts) {
  EXPECT_EQ(BoolToJsonText(true), u"true");
  EXPECT_EQ(BoolToJsonText(false), u"false");
  // Written as a subtraction because 2147483648 does not fit an int, so the plain literal would
  // have a wider type.
  EXPECT_EQ(IntToJsonText(-2147483647 - 1), u"-2147483648");
  // This is 2^53 + 1 negated, which a double cannot hold; a detour through floating point would
  // change the last digit.
  EXPECT_EQ(Int64ToJsonText(-9007199254740993LL), u"-9007199254740993");
  EXPECT_EQ(FloatToJsonText(1.5, 3), u"1.500");
  // -0.25 is exact in binary and so a true tie: it goes to the even digit, -0.2, where rounding
  // away from zero would give -0.3.
  EXPECT_EQ(FloatToJsonText(-0.25, 1), u"-0.2");
  EXPECT_EQ(FloatToJsonText(2, 0), u"2");
  // 2021-06-01 10:20:30 UTC, entered as local time.
  const TDateTime Utc = EncodeDateTime(2021, 6, 1, 10, 20, 30, 0);
  EXPECT_EQ(DateTimeToJsonText(UniversalToLocal(Utc)), u"2021-06-01T10:20:30Z");
  // The whole days, 1234, are dropped and today's date takes their place; the fraction 0.5 is
  // noon.
  const UnicodeString T = TimeToJsonText(EncodeTime(0, 0, 0, 0) + 1234.5);
  EXPECT_EQ(T, DateTimeToJsonText(Date() + 0.5));
}

TEST(WebJson, FieldsOfAPostedObject) {
  auto O = Parse(R"({"a":"x","f":false,"t":true,"n":12,"z":null})");
  EXPECT_EQ(GetJsonField(O.get(), u"a"), u"x");
  EXPECT_EQ(GetJsonField(O.get(), u"f"), u"false");
  EXPECT_EQ(GetJsonField(O.get(), u"t"), u"true");
  EXPECT_EQ(GetJsonField(O.get(), u"n"), u"12");
  // A missing key reads as empty text, while a missing object raises and names the field that was
  // asked for.
  EXPECT_EQ(GetJsonField(O.get(), u"missing"), u"");
  try {
    GetJsonField(nullptr, u"token");
    FAIL() << "no object must raise";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), u"JSON could not be parsed, error accessing field token");
  }
  std::unique_ptr<TJSONValue> Array(TJSONObject::ParseJSONValue(AnsiString("[1]")));
  EXPECT_THROW(GetJsonField(Array.get(), u"token"), Exception);

  TWebRequest R;
  R.FormParams = "{\"ProfileName\":\"\xc3\xa4 b\"}";
  std::unique_ptr<TJSONValue> P(ParseFormParamsJson(R));
  EXPECT_EQ(GetJsonField(P.get(), u"ProfileName"), u"\u00e4 b");
  // Text that is not JSON gives a null pointer rather than an exception; GetJsonField then raises
  // when it is handed that null.
  R.FormParams = "ProfileName=x";
  EXPECT_EQ(std::unique_ptr<TJSONValue>(ParseFormParamsJson(R)), nullptr);
}

TEST(WebJson, TheMobileClientsParametersAreDecodedForItsAgentOnly) {
  TWebRequest R;
  R.UserAgent = "quorvantaFMX";
  R.FormParams = "eyJh\r\nIjoi\tYiJ9 "; // {"a":"b"} with blanks and breaks
  DecodeClientParams(R);
  EXPECT_EQ(R.FormParams, "{\"a\":\"b\"}");

  TWebRequest Body;
  // With no form parameters the body is decoded instead, and the result still lands in FormParams.
  Body.UserAgent = "quorvantaFMX";
  Body.PostStream = "eA==";
  DecodeClientParams(Body);
  EXPECT_EQ(Body.FormParams, "x");

  TWebRequest Other;
  // The agent must match as a whole; with a suffix the parameters stay encoded.
  Other.UserAgent = "quorvantaFMX/2";
  Other.FormParams = "eA==";
  DecodeClientParams(Other);
  EXPECT_EQ(Other.FormParams, "eA==");

  TWebRequest Bad;
  Bad.UserAgent = "quorvantaFMX";
  Bad.FormParams = "eA="; // not a multiple of four
  EXPECT_THROW(DecodeClientParams(Bad), Exception);
  Bad.FormParams = "e*==";
  EXPECT_THROW(DecodeClientParams(Bad), Exception);
}

TEST(WebJson, Base64DecodingIsStrict) {
  std::string B;
  EXPECT_TRUE(Base64Decode("aGVsbG8=", B));
  EXPECT_EQ(B, "hello");
  // Empty input is valid and clears the output, which still held "hello" from the call before.
  EXPECT_TRUE(Base64Decode("", B));
  EXPECT_EQ(B, "");
  EXPECT_FALSE(Base64Decode("aGVsbG8", B));
  EXPECT_FALSE(Base64Decode("aG=sbG8=", B)); // a digit after the padding
  EXPECT_FALSE(Base64Decode("aGVsbG8===", B));
  EXPECT_FALSE(Base64Decode("aGVs bG8=", B)); // a blank, not skipped here
  // The third argument lists characters to skip; without it a blank makes the text invalid.
  EXPECT_TRUE(Base64Decode("aGVs bG8=", B, " "));
  EXPECT_EQ(B, "hello");
  // The explicit length 4 keeps the NUL inside the view; built from the literal alone it would end
  // after "aG". A NUL is neither a digit nor in the skip list.
  EXPECT_FALSE(Base64Decode(std::string_view("aG\0s", 4), B, " "));
}

TEST(WebJson, SmallRoutines) {
  EXPECT_EQ(StripLeading(u"  //a ", u"/"), u"a");
  // The lead is removed as often as it repeats, and the blank then left in front goes too. An
  // empty lead strips only the blanks at both ends.
  EXPECT_EQ(StripLeading(u"abab c", u"ab"), u"c");
  EXPECT_EQ(StripLeading(u" x ", u""), u"x");
  EXPECT_EQ(PosOrOneWeb(u"", u"abc"), 1);
  EXPECT_EQ(PosOrOneWeb(u"c", u"abc"), 3);
  // LastPosOrOneWeb gives the result of the latest PosOrOneWeb call, so the order of these lines
  // matters. Positions count from 1, an empty search text gives 1 and 0 means not found.
  EXPECT_EQ(LastPosOrOneWeb(), 3);
  EXPECT_EQ(PosOrOneWeb(u"d", u"abc"), 0);
  EXPECT_EQ(LastPosOrOneWeb(), 0);
  EXPECT_NO_THROW(CheckOrRaise(true, u"no"));
  try {
    CheckOrRaise(false, u"ServerRootDir is empty");
    FAIL();
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), u"ServerRootDir is empty");
  }
}

TEST(WebJson, DateAndTimeFormatsForTheBrowser) {
  TFormatSettings S;
  S.DateSeparator = u'.';
  S.ShortDateFormat = u"d/m/y";
  UnicodeString Widened;
  // The "/" stands for the date separator, here a dot, and a short year is widened to four digits.
  // The optional second argument receives the widened format with its "/" still in place.
  EXPECT_EQ(ClientDateFormat(S, &Widened), u"d.m.yyyy");
  EXPECT_EQ(Widened, u"d/m/yyyy");
  S.ShortDateFormat = u"dd/mm/yy";
  EXPECT_EQ(ClientDateFormat(S), u"dd.MM.yyyy");
  S.ShortDateFormat = u"yyyy-mm-dd";
  EXPECT_EQ(ClientDateFormat(S), u"yyyy-MM-dd");
  S.ShortDateFormat = u"dd/mm"; // no year: nothing to widen
  EXPECT_EQ(ClientDateFormat(S), u"dd.MM");

  S.LongTimeFormat = u"h:nn:ss am/pm";
  EXPECT_TRUE(Uses12HourClock(S));
  // The am/pm marker becomes tt and keeps the hour as h; nn becomes mm. Without a marker, hh turns
  // into HH for the 24-hour clock.
  EXPECT_EQ(ToClientTimeFormat(S.LongTimeFormat, S), u"h:mm:ss tt");
  EXPECT_EQ(ToClientTimeFormat(u"h:nn a/p", S), u"h:mm t");
  S.LongTimeFormat = u"hh:nn:ss";
  EXPECT_FALSE(Uses12HourClock(S));
  EXPECT_EQ(ToClientTimeFormat(S.LongTimeFormat, S), u"HH:mm:ss");
  S.LongTimeFormat = u"hh:nn AM/PM"; // letter case counts
  EXPECT_FALSE(Uses12HourClock(S));
  // The process's own settings are left as they are.
  const UnicodeString Before = FormatSettings.ShortDateFormat;
  (void)WebFormatSettings();
  EXPECT_EQ(FormatSettings.ShortDateFormat, Before);
}

TEST(WebJson, ReadersLeaveAbsentAndNullKeysAndConvertTheRest) {
  auto O = Parse(R"({"z":null,"s":"null","t":true,"ts":"true","T":"True","one":"1",
    "i":"12abc","neg":"-7","b300":"300","b255":"255","big":"9007199254740993",
    "f1":"1,5","f2":"1.5","fx":"x","u":"\u00e4","empty":"",
    "d":"2021-06-01T10:20:30Z","bad":"no date"})");
  // The 5 shows that a reader returning false leaves its variable alone. An absent key, a JSON
  // null, the text "null" and a null object all count as no value.
  int32_t I = 5;
  EXPECT_FALSE(JsonReadInteger(O.get(), u"z", I));
  EXPECT_FALSE(JsonReadInteger(O.get(), u"s", I));
  EXPECT_FALSE(JsonReadInteger(O.get(), u"absent", I));
  EXPECT_EQ(I, 5);
  EXPECT_FALSE(JsonReadInteger(nullptr, u"i", I));
  EXPECT_TRUE(JsonReadInteger(O.get(), u"i", I));
  // "12abc" is present, so the reader returns true, but it converts to 0 as a whole and not to its
  // leading 12.
  EXPECT_EQ(I, 0);
  EXPECT_TRUE(JsonReadInteger(O.get(), u"neg", I));
  EXPECT_EQ(I, -7);

  const struct {
    const char16_t* Key;
    bool Value;
  } Bools[] = {{u"t", true}, {u"ts", true}, {u"T", false}, {u"one", false}};
  for (const auto& R : Bools) {
    // Starting from the opposite value catches a reader that returns true without writing. Just
    // true and the exact text "true" read as true.
    bool B = !R.Value;
    EXPECT_TRUE(JsonReadBool(O.get(), R.Key, B)) << UTF8Encode(R.Key);
    EXPECT_EQ(B, R.Value) << UTF8Encode(R.Key);
  }

  uint8_t By = 9;
  // A value outside 0 to 255 raises instead of wrapping (300 would become 44), and the variable
  // keeps its 9.
  EXPECT_THROW(JsonReadByte(O.get(), u"b300", By), ERangeError);
  EXPECT_EQ(By, 9);
  EXPECT_THROW(JsonReadByte(O.get(), u"neg", By), ERangeError);
  EXPECT_TRUE(JsonReadByte(O.get(), u"b255", By));
  EXPECT_EQ(By, 255);

  int64_t L = 0;
  EXPECT_TRUE(JsonReadInt64(O.get(), u"big", L));
  EXPECT_EQ(L, 9007199254740993LL);

  double F = 0;
  EXPECT_TRUE(JsonReadFloat(O.get(), u"f1", F));
  EXPECT_DOUBLE_EQ(F, 1.5);
  // Reset so that the 1.5 read with the comma cannot pass for the one read with the point.
  F = 0;
  EXPECT_TRUE(JsonReadFloat(O.get(), u"f2", F));
  EXPECT_DOUBLE_EQ(F, 1.5);
  EXPECT_TRUE(JsonReadFloat(O.get(), u"fx", F));
  EXPECT_DOUBLE_EQ(F, 0);

  UnicodeString W;
  EXPECT_TRUE(JsonReadString(O.get(), u"u", W));
  EXPECT_EQ(W, u"\u00e4");
  AnsiString A;
  EXPECT_TRUE(JsonReadUtf8(O.get(), u"u", A));
  EXPECT_EQ(A, "\xc3\xa4");

  TDateTime D = 7;
  EXPECT_TRUE(JsonReadTimeOfDay(O.get(), u"empty", D));
  EXPECT_EQ(D, 0);
  const TDateTime Local = UniversalToLocal(EncodeDateTime(2021, 6, 1, 10, 20, 30, 0));
  EXPECT_TRUE(JsonReadDate(O.get(), u"d", D));
  EXPECT_EQ(D, std::trunc(Local));
  EXPECT_TRUE(JsonReadTimeOfDay(O.get(), u"d", D));
  // The tolerance is in days: 1e-9 is a little under 0.1 milliseconds.
  EXPECT_NEAR(D, Local - std::trunc(Local), 1e-9);
  EXPECT_TRUE(JsonReadDate(O.get(), u"bad", D));
  // An unreadable date counts as day 0 in UTC, and like a good one it is moved to local time and
  // cut to whole days.
  EXPECT_EQ(D, std::trunc(UniversalToLocal(0)));
}
