// The JSON element tree: parsing, writing, numbers, lookup, ownership, clone
// and path access.
#include "QVJSON.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

using PValue = std::unique_ptr<TJSONValue>;

// A file that cannot be opened gives an empty result, so the caller fails once here and again when
// the parse returns no tree. Binary mode keeps line ends and high bytes as they are on disk.
TBytes ReadFixture(const std::string& Name) {
  std::ifstream In(FixturePath("json/" + Name), std::ios::binary);
  // EXPECT rather than ASSERT, because the ASSERT macros need a function that returns void.
  EXPECT_TRUE(In.good()) << FixturePath("json/" + Name);
  return TBytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

TBytes Bytes(const std::string& S) {
  return TBytes(S.begin(), S.end());
}

// Writes through the byte form. The start offset is 0, so the end position that ToBytes returns is
// also the length of the text, and the buffer is cut to it because the estimate may be larger.
// ToBytes may grow the buffer, so the size is compared after the call.
std::string Write(const TJSONAncestor& V) {
  TBytes Buf(static_cast<size_t>(V.EstimatedByteSize()));
  const int64_t N = V.ToBytes(Buf, 0);
  EXPECT_LE(N, static_cast<int64_t>(Buf.size()));
  return std::string(Buf.begin(), Buf.begin() + N);
}

// The caller owns the tree. Broken grammar gives a null pointer, but broken UTF-8 inside a string
// raises EJSONException even here; JSONMalformedUTF8 depends on that.
PValue Parse(const std::string& S) {
  return PValue(TJSONObject::ParseJSONValue(S));
}

// A null input and an element of another type both give null, so one ASSERT_TRUE on the result
// covers a failed lookup and a wrong type.
template <class T> T* As(TJSONValue* V) {
  return dynamic_cast<T*>(V);
}

// Turns a missing element into a visible marker, so that tables can list found and missing
// elements side by side and a failed lookup is not dereferenced. The marker differs from an empty
// string value.
UnicodeString Str(TJSONValue* V) {
  return V ? V->Value() : u"<none>";
}

// ---------------------------------------------------------------------------
// Round trips over fixtures

class JSONFixture : public ::testing::TestWithParam<const char*> {};

// The fixture's own bytes are not compared, since spacing and escapes may differ from what the
// writer produces. The first write sets the normal form, and parsing and writing that form again
// must change nothing.
TEST_P(JSONFixture, ParseWriteParseIsIdentity) {
  const TBytes Data = ReadFixture(GetParam());
  PValue First(TJSONObject::ParseJSONValue(Data, 0, true));
  ASSERT_TRUE(First) << GetParam();
  const std::string Text1 = Write(*First);
  // The unsigned type matters: where char is signed, a byte such as 0xC3 would be negative and
  // would pass the comparison with 0x80.
  for (unsigned char C : Text1)
    ASSERT_LT(C, 0x80) << "writer output is 7-bit";
  PValue Second(Parse(Text1));
  ASSERT_TRUE(Second) << Text1;
  EXPECT_EQ(Text1, Write(*Second));
  // ToString is a separate output path with lighter escaping than ToBytes, so it is compared on
  // its own.
  EXPECT_EQ(First->ToString(), Second->ToString());
  // The clone writes the same text too.
  PValue Copy(First->Clone());
  EXPECT_EQ(Text1, Write(*Copy));
}

// Each name becomes its own test instance, read from the json fixture directory. A new fixture
// must avoid byte 0x7F, which the writer leaves raw but still counts as 7-bit, only if its text is
// compared elsewhere.
INSTANTIATE_TEST_SUITE_P(Fixtures, JSONFixture,
                         ::testing::Values("unicode.json", "escapes.json", "numbers.json",
                                           "empty.json", "listing.json"));

TEST(JSONFixtures, UnicodeEscapedAndRawAgree) {
  PValue V(TJSONObject::ParseJSONValue(ReadFixture("unicode.json"), 0, true));
  auto* O = As<TJSONObject>(V.get());
  ASSERT_TRUE(O);
  EXPECT_EQ(Str(O->GetValue(u"bmp_escaped")), Str(O->GetValue(u"bmp_raw")));
  EXPECT_EQ(Str(O->GetValue(u"bmp_raw")), u"caf\u00E9 \u00DCber \u4E2D\u6587 \u20AC");
  EXPECT_EQ(Str(O->GetValue(u"pair_escaped")), Str(O->GetValue(u"pair_raw")));
  const UnicodeString Pairs = Str(O->GetValue(u"pair_raw"));
  // Sizes count UTF-16 units: two surrogate pairs and one unit between them make 2 + 1 + 2 = 5.
  // Units 0xD83D 0xDE00 stand for U+1F600 and 0xD83C 0xDF89 for U+1F389.
  ASSERT_EQ(Pairs.size(), 5u);
  EXPECT_EQ(Pairs[0], 0xD83D);
  EXPECT_EQ(Pairs[1], 0xDE00);
  EXPECT_EQ(Pairs[3], 0xD83C);
  EXPECT_EQ(Pairs[4], 0xDF89);
  // One path mixes an index with a member name outside ASCII.
  EXPECT_EQ(Str(O->FindByPath(u"mixed[2].\u03BA\u03BB\u03B5\u03B9\u03B4\u03AF")),
            u"\u03C4\u03B9\u03BC\u03AE");
  // Surrogate pairs are written as two escapes.
  EXPECT_NE(Write(*O).find("\\uD83D\\uDE00"), std::string::npos);
}

TEST(JSONFixtures, EveryEscape) {
  PValue V(TJSONObject::ParseJSONValue(ReadFixture("escapes.json"), 0, true));
  auto* O = As<TJSONObject>(V.get());
  ASSERT_TRUE(O);
  const UnicodeString Expected = u"q\" bs\\ sl/ b\b f\f n\n r\r t\t u\u0001\u001F\u007F end";
  EXPECT_EQ(Str(O->GetValue(u"escapes")), Expected);
  // Built from a count and a character, because a literal holding just a zero character would be
  // taken as empty. The zero must survive as one real unit.
  EXPECT_EQ(O->GetValue(u"ctl")->Value(), UnicodeString(1, u'\0'));
  EXPECT_EQ(Write(*O->GetValue(u"escapes")),
            "\"q\\\" bs\\\\ sl\\/ b\\b f\\f n\\n r\\r t\\t u\\u0001\\u001F\x7F end\"");
  EXPECT_EQ(Write(*O->GetValue(u"raw_slash")), "\"a\\/b\"");
}

// Value() gives a normalised number, while ToString() gives the text as it was read. Integers
// beyond 64 bits keep every digit in Value() and are refused by the integer conversions.
TEST(JSONFixtures, Numbers) {
  PValue V(TJSONObject::ParseJSONValue(ReadFixture("numbers.json"), 0, true));
  ASSERT_TRUE(V);
  struct {
    const char16_t* Path;
    const char16_t* Value;
  } Cases[] = {
      {u"ints[1]", u"0"},
      {u"ints[4]", u"2147483647"},
      {u"ints[6]", u"9223372036854775807"},
      {u"ints[7]", u"-9223372036854775808"},
      {u"big[0]", u"9223372036854775808"},
      {u"big[1]", u"18446744073709551615"},
      {u"big[2]", u"18446744073709551616"},
      {u"big[3]", u"123456789012345678901234567890"},
      {u"fractions[1]", u"-0.5"},
      {u"fractions[2]", u"1.5"},
      {u"fractions[3]", u"0.1"},
      {u"fractions[4]", u"3.14159265358979"},
      {u"exponents[0]", u"1000"},
      {u"exponents[1]", u"1000"},
      {u"exponents[2]", u"1000"},
      {u"exponents[3]", u"0.001"},
      {u"exponents[4]", u"-2.5E-7"},
      {u"exponents[5]", u"6.02214076E23"},
      {u"exponents[6]", u"-0.0005"},
  };
  for (const auto& C : Cases) {
    TJSONValue* N = V->FindByPath(C.Path);
    ASSERT_TRUE(As<TJSONNumber>(N)) << U8(C.Path);
    EXPECT_EQ(N->Value(), C.Value) << U8(C.Path);
  }
  // Raw text is kept as read.
  EXPECT_EQ(V->FindByPath(u"fractions[2]")->ToString(), u"1.50");
  EXPECT_EQ(V->FindByPath(u"exponents[2]")->ToString(), u"1e+3");
  auto* Max = As<TJSONNumber>(V->FindByPath(u"big[1]"));
  // 18446744073709551615 is 2^64 - 1, the largest unsigned value. It does not fit the signed
  // conversion, and one more, in big[2], no longer fits the unsigned one either.
  EXPECT_EQ(Max->AsUInt64(), 18446744073709551615ULL);
  EXPECT_THROW(Max->AsInt64(), EConvertError);
  EXPECT_THROW(As<TJSONNumber>(V->FindByPath(u"big[2]"))->AsUInt64(), EConvertError);
  EXPECT_EQ(As<TJSONNumber>(V->FindByPath(u"ints[7]"))->AsInt64(), INT64_MIN);
  EXPECT_EQ(As<TJSONNumber>(V->FindByPath(u"ints[5]"))->AsInt(), INT32_MIN);
  // ints[6] is 2^63 - 1, far above the 32-bit range: AsInt raises instead of cutting the value
  // down.
  EXPECT_THROW(As<TJSONNumber>(V->FindByPath(u"ints[6]"))->AsInt(), EConvertError);
  EXPECT_DOUBLE_EQ(As<TJSONNumber>(V->FindByPath(u"exponents[5]"))->AsDouble(), 6.02214076e23);
  // A 30-digit integer still converts to double, with the loss of precision that a double brings.
  EXPECT_DOUBLE_EQ(As<TJSONNumber>(V->FindByPath(u"big[3]"))->AsDouble(), 1.2345678901234568e29);
}

TEST(JSONFixtures, EmptyContainers) {
  PValue V(TJSONObject::ParseJSONValue(ReadFixture("empty.json"), 0, true));
  ASSERT_TRUE(V);
  EXPECT_EQ(Write(*V),
            "{\"object\":{},\"array\":[],\"string\":\"\",\"nested\":[[],{},[{}],{\"a\":[]}],"
            "\"spaced\":{},\"spaced_array\":[]}");
  EXPECT_EQ(As<TJSONObject>(V->FindByPath(u"object"))->Count(), 0);
  EXPECT_EQ(As<TJSONArray>(V->FindByPath(u"array"))->Count(), 0);
  auto* S = As<TJSONString>(V->FindByPath(u"string"));
  ASSERT_TRUE(S);
  // An empty string from the input is a real value, distinct from a TJSONString that was given no
  // text.
  EXPECT_FALSE(S->Null());
  // Two bytes are exactly the opening and closing bracket.
  EXPECT_EQ(TJSONObject().EstimatedByteSize(), 2);
  EXPECT_EQ(TJSONArray().EstimatedByteSize(), 2);
}

// ---------------------------------------------------------------------------
// Malformed input: none from ParseJSONValue, a positioned error from the
// raising form.

struct TBadCase {
  const char* Text;
  // Zero-based byte offset where parsing stopped. In "[1,]" the bytes are '[' 0, '1' 1, ',' 2 and
  // ']' 3, so the position is 3. When the data runs out it equals the length, as with three spaces
  // and position 3.
  int32_t Position;
  // A part of the message, not the whole of it, so the table can name just the words that matter
  // for a case.
  const char* Expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TBadCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const TBadCase& C, std::ostream* Os) {
  *Os << C.Text;
}

class JSONMalformed : public ::testing::TestWithParam<TBadCase> {};

// Runs each text through both forms: the quiet one must return null and the raising one must throw
// EJSONParseError. Another exception type is not caught here and fails the test.
TEST_P(JSONMalformed, RejectedWithPosition) {
  const TBadCase& C = GetParam();
  EXPECT_EQ(Parse(C.Text), nullptr) << C.Text;
  try {
    // Held by a smart pointer so that a text accepted by mistake is still freed.
    PValue V(TJSONObject::ParseJSONValueOrRaise(AnsiString(C.Text)));
    ADD_FAILURE() << "accepted: " << C.Text;
  } catch (const EJSONParseError& E) {
    EXPECT_EQ(E.Position(), C.Position) << C.Text << " -> " << E.what();
    const std::string Msg = E.what();
    // The position is also part of the message text, and must agree with the one in Position().
    EXPECT_NE(Msg.find("byte position " + std::to_string(C.Position)), std::string::npos) << Msg;
    EXPECT_NE(Msg.find(C.Expected), std::string::npos) << Msg;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, JSONMalformed,
    ::testing::Values(
        TBadCase{"", 0, "expected a value (found end of data)"},
        TBadCase{"   ", 3, "expected a value"}, TBadCase{"{", 1, "a member name or '}'"},
        TBadCase{"[", 1, "expected a value"}, TBadCase{"[1,]", 3, "expected a value (found ']')"},
        TBadCase{"[1 2]", 3, "',' or ']' (found '2')"}, TBadCase{"[1}", 2, "',' or ']'"},
        TBadCase{"{\"a\":1,}", 7, "a member name after ','"}, TBadCase{"{\"a\" 1}", 5, "':'"},
        TBadCase{"{1:2}", 1, "a member name in double quotes"},
        TBadCase{"{\"a\":1 x}", 7, "',' or '}' (found 'x')"},
        TBadCase{"[01]", 2, "no digit after a leading zero"},
        TBadCase{"[1.]", 3, "a digit after the point"}, TBadCase{"[.5]", 1, "expected a value"},
        TBadCase{"[1e]", 3, "a digit of the exponent"},
        TBadCase{"[1e+]", 4, "a digit of the exponent"}, TBadCase{"-", 1, "a digit"},
        TBadCase{"+1", 0, "expected a value (found '+')"}, TBadCase{"\"abc", 4, "the closing '\"'"},
        TBadCase{"[\"a\\x\"]", 4, "an escape character"},
        TBadCase{"[\"\\u12\"]", 8, "the closing '\"'"},
        TBadCase{"\"x\" ", 3, "the end of the data (found byte 0x20)"},
        TBadCase{"{} x", 3, "the end of the data"}, TBadCase{"[tru]", 1, "'true'?"},
        TBadCase{"nul", 0, "'null'?"}, TBadCase{"[1]\x01", 3, "(found byte 0x01)"},
        TBadCase{"{\"a\":[1,{\"b\":}]}", 13, "expected a value (found '}')"}));

// Uses the quiet form, which still raises here. A byte that cannot start a sequence and a wrong
// continuation byte are reported at their own offset: in quote, E2, 28 the 28 is at 2. A sequence
// cut off by the end of the data is reported at its start byte, 1 for C3 after the quote.
TEST(JSONMalformedUTF8, RaisesWithPosition) {
  struct {
    std::string Text;
    const char* Message;
  } Cases[] = {
      {"[\"\x80\"]", "UTF8: Type cannot be determined out of header byte at position 2"},
      {"\"\xC3", "UTF8: A start byte not followed by enough continuation bytes in position 1"},
      {"\"\xE2\x28\xA1\"", "UTF8: An unexpected continuation byte in 3-byte UTF8 in position 2"},
      {"\"\xF0\x9F\x98\x41\"",
       "UTF8: An unexpected continuation byte in 4-byte UTF8 in position 4"},
      {"[\xFF]", "UTF8: Type cannot be determined out of header byte at position 1"},
  };
  for (const auto& C : Cases) {
    try {
      PValue V(Parse(C.Text));
      ADD_FAILURE() << "no exception for " << C.Text;
    } catch (const EJSONException& E) {
      EXPECT_STREQ(E.what(), C.Message);
    }
  }
}

// Depth exactly at the limit must parse and write back, and one level more must fail. The limit
// lets hostile or broken input end in an error instead of exhausting the stack.
TEST(JSONNesting, LimitRejectsAbsurdDepthCleanly) {
  const auto Nest = [](int Depth) { return std::string(Depth, '[') + std::string(Depth, ']'); };
  PValue Ok(Parse(Nest(JSONMaxNestingDepth)));
  ASSERT_TRUE(Ok);
  EXPECT_EQ(Write(*Ok), Nest(JSONMaxNestingDepth));
  EXPECT_EQ(Parse(Nest(JSONMaxNestingDepth + 1)), nullptr);
  try {
    // None of the brackets is closed, so a parser that read to the end would complain about
    // something else. The brackets within the limit take offsets 0 to limit - 1, so the first one
    // too deep sits at offset JSONMaxNestingDepth.
    PValue V(TJSONObject::ParseJSONValueOrRaise(AnsiString(std::string(1000000, '['))));
    ADD_FAILURE();
  } catch (const EJSONParseError& E) {
    EXPECT_EQ(E.Position(), JSONMaxNestingDepth);
    EXPECT_NE(std::string(E.what()).find("nested deeper than 1000 levels"), std::string::npos)
        << E.what();
  }
  std::string Objects;
  for (int I = 0; I < 5000; ++I)
    Objects += "{\"a\":";
  // Objects count towards the same limit as arrays: 5000 well-formed levels are refused.
  EXPECT_EQ(Parse(Objects + "1" + std::string(5000, '}')), nullptr);
}

// ---------------------------------------------------------------------------
// Grammar details callers rely on

TEST(JSONParse, GrammarEdgeCases) {
  // Members without a comma between them are accepted, and both are kept. Arrays are stricter: "[1
  // 2]" is in the table of rejected texts.
  PValue NoComma(Parse("{\"a\":1 \"b\":2}"));
  ASSERT_TRUE(As<TJSONObject>(NoComma.get()));
  EXPECT_EQ(As<TJSONObject>(NoComma.get())->Count(), 2);

  EXPECT_TRUE(Parse("\"x\""));
  EXPECT_TRUE(Parse(" {\"a\":[1, 2 ] } \r\n\t "));
  // A lone minus is accepted inside an array and keeps its text; it fails later, when Value()
  // tries to convert it. As a whole document it is rejected.
  PValue Minus(Parse("[-]"));
  ASSERT_TRUE(Minus);
  EXPECT_EQ(As<TJSONArray>(Minus.get())->Get(0)->ToString(), u"-");
  EXPECT_TRUE(Parse("[0]"));
  EXPECT_TRUE(Parse("[-0.5e-3]"));
  EXPECT_TRUE(Parse("true"));
  EXPECT_TRUE(Parse("null"));
  EXPECT_TRUE(Parse("-12"));
  // The temporary tree lives until the end of the full expression, so the element found in it is
  // still valid when the cast looks at it.
  EXPECT_TRUE(As<TJSONFalse>(Parse("[false]").get()->FindByPath(u"[0]")));

  PValue Hex(Parse("[\"\\u00e9\\u00E9\\u00zz\"]"));
  ASSERT_TRUE(Hex);
  const UnicodeString H = As<TJSONArray>(Hex.get())->Get(0)->Value();
  ASSERT_EQ(H.size(), 3u);
  EXPECT_EQ(H[0], 0xE9);
  EXPECT_EQ(H[1], 0xE9);
  // A raw tab inside a string is accepted, without an escape.
  PValue Tab(Parse("[\"a\tb\"]"));
  EXPECT_EQ(As<TJSONArray>(Tab.get())->Get(0)->Value(), u"a\tb");
}

TEST(JSONParse, ByteModesAndByteOrderMark) {
  const TBytes E9 = Bytes("[\"\xE9\"]");
  // With the last argument false, each byte is one character, so E9 becomes U+00E9. As UTF-8 the
  // same byte would start a sequence that is never completed.
  PValue Latin(TJSONObject::ParseJSONValue(E9, 0, false));
  ASSERT_TRUE(Latin);
  EXPECT_EQ(Latin->FindByPath(u"[0]")->Value(), u"\u00E9");

  PValue Utf(TJSONObject::ParseJSONValue(Bytes("[\"\xC3\xA9\xF0\x9F\x98\x80\"]"), 0, true));
  ASSERT_TRUE(Utf);
  EXPECT_EQ(Utf->FindByPath(u"[0]")->Value(), u"\u00E9\U0001F600");
  // Valid UTF-8 outside a string is a grammar error, so the result is null and nothing is raised.
  EXPECT_EQ(TJSONObject::ParseJSONValue(Bytes("[\xC3\xA9]"), 0, true), nullptr);

  const TBytes Bom = Bytes("\xEF\xBB\xBF{}");
  PValue B1(TJSONObject::ParseJSONValue(Bom, 0, true));
  EXPECT_TRUE(As<TJSONObject>(B1.get()));
  // In byte mode the mark is not skipped, so its first byte stands where a value should start.
  EXPECT_EQ(TJSONObject::ParseJSONValue(Bom, 0, false), nullptr);
  TJSONObject Target;
  // The result counts from the start of the array, with the mark included: 3 + 2 = 5.
  EXPECT_EQ(Target.Parse(Bom, 0), 5);
  const TBytes BomUtf = Bytes("\xEF\xBB\xBF{\"n\":\"\xC3\xA9\"}");
  TJSONObject T2;
  // This form takes no UTF-8 flag; the mark itself switches the decoding on, so C3 A9 is read as
  // one character.
  EXPECT_EQ(T2.Parse(BomUtf, 0), static_cast<int32_t>(BomUtf.size()));
  EXPECT_EQ(Str(T2.GetValue(u"n")), u"\u00E9");

  // A start offset and an end position inside the array.
  const TBytes Framed = Bytes("xx[1,2]yy");
  // 2 is the first byte and 7 is the position after the last: bytes 2 to 6 hold "[1,2]", and the
  // letters around them are not looked at.
  PValue F(TJSONObject::ParseJSONValue(Framed, 2, 7, true));
  ASSERT_TRUE(F);
  EXPECT_EQ(Write(*F), "[1,2]");
  // A range that leaves the 9-byte array, at either end, gives null instead of reading outside it.
  EXPECT_EQ(TJSONObject::ParseJSONValue(Framed, 2, 100, true), nullptr);
  EXPECT_EQ(TJSONObject::ParseJSONValue(Framed, -1, 7, true), nullptr);
  EXPECT_EQ(TJSONObject::ParseJSONValue(AnsiString()), nullptr);
  EXPECT_EQ(TJSONObject::ParseJSONValue(UnicodeString()), nullptr);

  PValue FromWide(TJSONObject::ParseJSONValue(UnicodeString(u"{\"k\":\"\u00E9\U0001F600\"}")));
  ASSERT_TRUE(FromWide);
  EXPECT_EQ(Str(FromWide->FindByPath(u"k")), u"\u00E9\U0001F600");
}

// Parse on an object fills that object and returns a position. Success gives the end including
// trailing white space, 10 for the first text; failure gives zero or less.
TEST(JSONParse, InstanceParseResults) {
  TJSONObject O;
  const TBytes Good = Bytes(" {\"a\":1} \n");
  EXPECT_EQ(O.Parse(Good, 0), static_cast<int32_t>(Good.size()));
  EXPECT_EQ(O.Count(), 1);
  TJSONObject Left;
  const TBytes Trail = Bytes("{\"a\":1} x");
  // The object takes 7 bytes and the space one more, so the x is at offset 8 and is returned as
  // -8.
  EXPECT_EQ(Left.Parse(Trail, 0), -8);
  TJSONObject Bad;
  EXPECT_LE(Bad.Parse(Bytes("{\"a\":}"), 0), 0);
  // A failed parse does not roll back, so the contents of the target cannot be taken as complete
  // after a result of zero or less.
  EXPECT_EQ(Bad.Count(), 1) << "the partial member stays in the target";
  EXPECT_EQ(Bad.Parse(TBytes(), 0), -1);
  // An empty range, an empty array and a negative start all give -1.
  EXPECT_EQ(Bad.Parse(Good, 5, 5), -1);
  EXPECT_EQ(Bad.Parse(Good, -1, 3), -1);
}

TEST(JSONReader, UTF8SequencesReadAsEscapes) {
  const TBytes Data = Bytes("a\xC3\xA9");
  TJSONByteReader R(Data, 0, 3, true);
  std::string Seen;
  while (!R.Empty())
    Seen.push_back(static_cast<char>(R.ConsumeByte()));
  EXPECT_EQ(Seen, "a\\u00E9");
  const TBytes Bom = Bytes("\xEF\xBB\xBFx");
  // No flag is passed, yet the mark turns UTF-8 on and is skipped, which leaves the offset at 3.
  TJSONByteReader B(Bom, 0, 4);
  EXPECT_TRUE(B.IsUTF8());
  EXPECT_EQ(B.Offset(), 3);
  // HasMore(N) asks for a byte N places past the current one. With just the x left, 0 is the last
  // N that succeeds.
  EXPECT_TRUE(B.HasMore(0));
  EXPECT_FALSE(B.HasMore(1));
}

// ---------------------------------------------------------------------------
// The model

TEST(JSONModel, LookupByNameAndIndex) {
  // Duplicate names are all kept, in order. Lookup by name is case-sensitive and returns the first
  // match; the later ones can be reached by index.
  PValue V(Parse("{\"a\":1,\"A\":2,\"a\":3}"));
  auto* O = As<TJSONObject>(V.get());
  ASSERT_TRUE(O);
  EXPECT_EQ(O->Count(), 3);
  EXPECT_EQ(Str(O->GetValue(u"a")), u"1");
  EXPECT_EQ(Str(O->GetValue(u"A")), u"2");
  EXPECT_EQ(O->Get(u"b"), nullptr);
  EXPECT_EQ(O->ToString(), u"{\"a\":1,\"A\":2,\"a\":3}");
  // An index out of range gives null on both sides, so callers must check before they use the
  // pair.
  EXPECT_EQ(O->Get(3), nullptr);
  EXPECT_EQ(O->Get(-1), nullptr);
  EXPECT_EQ(Str(O->GetPair(2)->JsonValue()), u"3");
  EXPECT_EQ(O->RemovePair(u"zz"), nullptr);
  EXPECT_EQ(O->Count(), 3);
}

// Lookups must stay right while members are added, removed and renamed, so any stored name lookup
// has to follow each of these changes.
TEST(JSONModel, LargeObjectLookupFollowsChanges) {
  TJSONObject O;
  for (int I = 0; I < 200; ++I)
    O.AddPair(u"k" + IntToStr(I), new TJSONNumber(I));
  O.AddPair(u"k5", new TJSONNumber(999)); // duplicate: the first wins
  for (int I = 0; I < 200; I += 7)
    ASSERT_EQ(Str(O.GetValue(u"k" + IntToStr(I))), IntToStr(I));
  EXPECT_EQ(Str(O.GetValue(u"k5")), u"5");
  EXPECT_EQ(O.GetValue(u"K5"), nullptr);
  // With the first k5 taken out, the duplicate added last becomes the first match, so 999 shows
  // up. The pair now belongs to the smart pointer.
  std::unique_ptr<TJSONPair> Gone(O.RemovePair(u"k5"));
  EXPECT_EQ(Str(O.GetValue(u"k5")), u"999");
  EXPECT_EQ(Str(O.GetValue(u"k199")), u"199");
  O.AddPair(u"new", u"x");
  EXPECT_EQ(Str(O.GetValue(u"new")), u"x");
  // A member renamed in place is found under its new name.
  TJSONPair* P = O.Get(u"k10");
  // The old name is taken over before it is replaced, because the setter does not free it. The
  // pair itself stays with the object.
  std::unique_ptr<TJSONString> OldName(P->JsonString());
  P->SetJsonString(new TJSONString(u"renamed"));
  EXPECT_EQ(O.Get(u"renamed"), P);
  EXPECT_EQ(O.Get(u"k10"), nullptr);
  EXPECT_EQ(Str(O.GetValue(u"k11")), u"11");
}

TEST(JSONModel, AddFormsSkipMissingParts) {
  TJSONObject O;
  std::unique_ptr<TJSONTrue> Skipped(new TJSONTrue);
  // An empty value text, an empty name and a null pair are all skipped without an error, and the
  // object is still returned for chaining. The skipped value is not taken over, so the smart
  // pointer remains its owner.
  O.AddPair(u"name", u"")->AddPair(u"", Skipped.get())->AddPair(static_cast<TJSONPair*>(nullptr));
  EXPECT_EQ(O.Count(), 0);
  std::unique_ptr<TJSONTrue> Orphan(new TJSONTrue);
  // The cast picks the overload, since a bare nullptr would not say which one is meant.
  O.AddPair(static_cast<TJSONString*>(nullptr), Orphan.get());
  EXPECT_EQ(O.Count(), 0);
  O.AddPair(u"s", u"v")->AddPair(new TJSONString(u"n"), new TJSONNull);
  EXPECT_EQ(O.ToString(), u"{\"s\":\"v\",\"n\":null}");

  TJSONArray A;
  // Eight additions give six elements: one of these two null containers becomes a JSON null, and
  // the null passed to AddElement below adds nothing.
  A.Add(static_cast<TJSONObject*>(nullptr))->Add(static_cast<TJSONArray*>(nullptr));
  A.Add(u"t")->Add(7)->Add(2.5)->Add(true)->Add(false);
  A.AddElement(nullptr);
  EXPECT_EQ(A.ToString(), u"[null,\"t\",7,2.5,true,false]");
  EXPECT_TRUE(As<TJSONNull>(A.Get(0)));
  TJSONArray Two(u"x", u"y");
  EXPECT_EQ(Two.ToString(), u"[\"x\",\"y\"]");
}

TEST(JSONModel, StringForms) {
  // A string made without text is null: ToString gives nothing at all, while the byte writer gives
  // the word null.
  TJSONString NullStr;
  EXPECT_TRUE(NullStr.Null());
  EXPECT_EQ(NullStr.Value(), u"");
  EXPECT_EQ(NullStr.ToString(), u"");
  EXPECT_EQ(Write(NullStr), "null");
  TJSONString Empty(u"");
  EXPECT_FALSE(Empty.Null());
  EXPECT_EQ(Empty.ToString(), u"\"\"");
  TJSONString Mixed(u"a\\b\nc\"d");
  // ToString escapes the quote but leaves the backslash and the line feed as they are. The byte
  // writer escapes all three.
  EXPECT_EQ(Mixed.ToString(), u"\"a\\b\nc\\\"d\"");
  TJSONString Accent(u"\u00E9\n");
  EXPECT_EQ(Write(Accent), "\"\\u00E9\\n\"");
  // The estimate is an upper bound: six bytes for each of the two characters and two quotes make
  // 14, while the text written above takes 10.
  EXPECT_EQ(Accent.EstimatedByteSize(), 14);
  EXPECT_EQ(TJSONString::Hex(11), u'B');
  // Adding a character ends the null state.
  NullStr.AddChar(u'x');
  EXPECT_FALSE(NullStr.Null());
  EXPECT_EQ(NullStr.Value(), u"x");
}

TEST(JSONModel, NumberTexts) {
  // Plain integers keep their digits however long they are. Fractions and exponents are
  // reformatted: 1.50 loses its zero, 1e3 becomes 1000, 1e15 turns into 1E15, and the step from
  // 0.00001 to 0.000001 switches to 1E-6.
  struct {
    const char16_t* Raw;
    const char16_t* Value;
  } Cases[] = {
      {u"5", u"5"},
      {u"0.10", u"0.1"},
      {u"1.50", u"1.5"},
      {u"1e3", u"1000"},
      {u"123456789012345678", u"123456789012345678"},
      {u"12345678901", u"12345678901"},
      {u"0.00001", u"0.00001"},
      {u"0.000001", u"1E-6"},
      {u"1e15", u"1E15"},
      {u"123456789012345", u"123456789012345"},
      {u"12345678901e5", u"1.2345678901E15"},
      {u"99999999999999999999", u"99999999999999999999"},
      {u"-99999999999999999999", u"-99999999999999999999"},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(TJSONNumber(UnicodeString(C.Raw)).Value(), C.Value) << U8(C.Raw);
  EXPECT_THROW(TJSONNumber(UnicodeString(u"1.5")).AsInt(), EConvertError);
  // The integer conversions want plain digits: 1e3 is refused although its Value() is 1000.
  EXPECT_THROW(TJSONNumber(UnicodeString(u"1e3")).AsInt64(), EConvertError);
  // The constructor accepts any of these texts; the error comes with the conversion.
  EXPECT_THROW(TJSONNumber(UnicodeString(u"-")).Value(), EConvertError);
  EXPECT_THROW(TJSONNumber(UnicodeString(u"-1")).AsUInt64(), EConvertError);
  EXPECT_EQ(TJSONNumber(0.1).ToString(), u"0.1");
  // A double is written with 15 significant digits.
  EXPECT_EQ(TJSONNumber(1.0 / 3).ToString(), u"0.333333333333333");
  EXPECT_EQ(TJSONNumber(-1234.5).ToString(), u"-1234.5");
  EXPECT_EQ(TJSONNumber(1e20).ToString(), u"1E20");
  // This is -(2^53 + 1), which a double cannot hold, so it proves that integers are not passed
  // through one.
  EXPECT_EQ(TJSONNumber(int64_t(-9007199254740993)).ToString(), u"-9007199254740993");
  EXPECT_EQ(TJSONNumber(int32_t(-7)).AsInt(), -7);
  EXPECT_DOUBLE_EQ(TJSONNumber(UnicodeString(u"-2.5E-7")).AsDouble(), -2.5e-7);
}

// ---------------------------------------------------------------------------
// Ownership and clone

struct TCounted : TJSONString {
  // Shared by all tests that use the type, so each of them sets it to zero first.
  static int Freed;
  explicit TCounted(const UnicodeString& S) : TJSONString(S) {}
  ~TCounted() override { ++Freed; }
};
int TCounted::Freed = 0;

// The owned flag is read when the container frees its children, not when they are added: both kept
// objects are marked after they went in.
TEST(JSONOwnership, ContainersFreeExactlyOwnedChildren) {
  TCounted::Freed = 0;
  auto* Kept = new TCounted(u"kept");
  auto* KeptPairValue = new TCounted(u"kept pair value");
  {
    auto* A = new TJSONArray();
    A->AddElement(new TCounted(u"owned"));
    A->AddElement(Kept);
    Kept->SetOwned(false);
    auto* O = new TJSONObject();
    O->AddPair(u"a", A);
    O->AddPair(new TJSONPair(new TCounted(u"name"), KeptPairValue));
    KeptPairValue->SetOwned(false);
    O->AddPair(u"c", new TCounted(u"owned too"));
    delete O;
  }
  // Deleting the outer object also frees the nested array, hence the element inside it is counted.
  EXPECT_EQ(TCounted::Freed, 3) << "owned element, pair name, owned member";
  EXPECT_EQ(Kept->Value(), u"kept");
  EXPECT_EQ(KeptPairValue->Value(), u"kept pair value");
  // The flag holds back the container and not the caller, so these two deletes bring the count
  // from 3 to 5.
  delete Kept;
  delete KeptPairValue;
  EXPECT_EQ(TCounted::Freed, 5);
}

TEST(JSONOwnership, RemovedChildrenBelongToTheCaller) {
  TCounted::Freed = 0;
  auto* O = new TJSONObject();
  O->AddPair(u"x", new TCounted(u"1"));
  auto* A = new TJSONArray(new TCounted(u"2"), new TCounted(u"3"));
  O->AddPair(u"arr", A);
  // Remove and take calls pass ownership out. A pair comes out with its value still inside, so
  // deleting P later frees the counted string too.
  TJSONPair* P = O->RemovePair(u"x");
  TJSONValue* E = A->Remove(0);
  TJSONValue* F = A->TakeFirst();
  EXPECT_EQ(A->Count(), 0);
  // Removing from an empty array gives null.
  EXPECT_EQ(A->Remove(0), nullptr);
  delete O;
  // The array went with the object, but the three strings had already left the tree.
  EXPECT_EQ(TCounted::Freed, 0);
  delete P;
  delete E;
  delete F;
  EXPECT_EQ(TCounted::Freed, 3);
}

TEST(JSONOwnership, SetListsKeepOldChildrenAlive) {
  TCounted::Freed = 0;
  auto* First = new TCounted(u"first");
  TJSONArray A(First);
  // The new list replaces the old one without freeing it, so First is still there for the caller
  // to delete.
  A.SetElements(TJSONValueList{new TCounted(u"second")});
  EXPECT_EQ(TCounted::Freed, 0);
  EXPECT_EQ(A.Count(), 1);
  delete First;
  TJSONPair* Pair = new TJSONPair(u"p", new TCounted(u"v"));
  TJSONObject O(Pair);
  O.SetPairs(TJSONPairList{});
  EXPECT_EQ(O.Count(), 0);
  delete Pair;
  // First and the value of Pair are counted. The string named second is still in A, which is
  // destroyed after this check.
  EXPECT_EQ(TCounted::Freed, 2);
}

TEST(JSONOwnership, PairSettersDoNotFree) {
  TJSONPair P(u"n", new TJSONTrue);
  // The old value must be taken over before the setter runs, or nothing would point to it any
  // more.
  std::unique_ptr<TJSONValue> Old(P.JsonValue());
  P.SetJsonValue(new TJSONFalse);
  // A null value is ignored, so false stays in place.
  P.SetJsonValue(nullptr);
  EXPECT_TRUE(As<TJSONFalse>(P.JsonValue()));
  EXPECT_EQ(P.ToString(), u"\"n\":false");
  EXPECT_EQ(TJSONPair().ToString(), u"");
}

// Parsed elements share storage blocks; parts of one tree taken out and
// freed on several threads at once must each release only their own.
TEST(JSONOwnership, SubtreesFreedOnOtherThreads) {
  std::string Text = "[";
  for (int I = 0; I < 4000; ++I)
    Text += (I ? "," : "") + std::string("{\"id\":\"item-") + std::to_string(I) +
            "-with-a-longer-name\",\"n\":" + std::to_string(I) + ",\"p\":[\"x\",null,true]}";
  Text += "]";
  PValue V(Parse(Text));
  auto* A = As<TJSONArray>(V.get());
  ASSERT_TRUE(A);
  ASSERT_EQ(A->Count(), 4000);
  std::vector<std::vector<TJSONValue*>> Parts(4);
  // Takes elements from the end until 1000 are left: 3000 in all, 750 for each thread. Dealing
  // them out in turn puts neighbours on different threads, so storage they share is released from
  // several at once.
  for (int I = 0; A->Count() > 1000; ++I)
    Parts[I % 4].push_back(A->Remove(A->Count() - 1));
  std::vector<std::thread> Threads;
  // Each thread works on its own list. The outer vector is not resized while they run, so the
  // references stay valid.
  for (auto& P : Parts)
    Threads.emplace_back([&P] {
      for (TJSONValue* E : P) {
        EXPECT_EQ(E->FindByPath(u"p[0]")->Value(), u"x");
        delete E;
      }
    });
  for (auto& T : Threads)
    T.join();
  // Checked after the joins: the part that stayed in the tree must not be touched by the frees.
  EXPECT_EQ(Str(A->FindByPath(u"[999].n")), u"999");
  V.reset();
  // Still fine after the rest is gone.
  PValue Again(TJSONObject::ParseJSONValueOrRaise(AnsiString("{\"a\":[1]}")));
  EXPECT_EQ(Write(*Again), "{\"a\":[1]}");
}

TEST(JSONClone, DeepAndAllOwned) {
  PValue V(Parse("{\"a\":[1,\"x\",{\"b\":null}],\"s\":\"t\",\"f\":false}"));
  auto* O = As<TJSONObject>(V.get());
  ASSERT_TRUE(O);
  auto* Shared = new TJSONString(u"shared");
  // The object must not free this one, so it is deleted by hand at the end. The clone holds its
  // own copy, marked as owned.
  Shared->SetOwned(false);
  O->AddPair(u"shared", Shared);
  std::unique_ptr<TJSONObject> C(O->Clone());
  EXPECT_EQ(C->ToString(), O->ToString());
  EXPECT_NE(C->GetValue(u"shared"), Shared);
  EXPECT_TRUE(C->GetValue(u"shared")->Owned());
  As<TJSONArray>(C->GetValue(u"a"))->Add(u"only in clone");
  // The count is still 3, so the addition above reached the clone's array and not the original's.
  EXPECT_EQ(As<TJSONArray>(O->GetValue(u"a"))->Count(), 3);
  // The source is a temporary that is gone after this line, so the clone cannot depend on it.
  std::unique_ptr<TJSONString> NullClone(TJSONString().Clone());
  EXPECT_TRUE(NullClone->Null());
  std::unique_ptr<TJSONNumber> N(TJSONNumber(UnicodeString(u"1.50")).Clone());
  EXPECT_EQ(N->ToString(), u"1.50");
  // Frees the pair and its name but leaves Shared alive, as it is not owned.
  delete O->RemovePair(u"shared");
  EXPECT_EQ(O->RemovePair(u"nothing"), nullptr);
  delete Shared;
}

TEST(JSONEnumerators, WalkLive) {
  PValue V(Parse("{\"a\":1,\"b\":2}"));
  auto* O = As<TJSONObject>(V.get());
  std::unique_ptr<TJSONPairEnumerator> E(O->GetEnumerator());
  UnicodeString Names;
  // The enumerator starts before the first pair, so MoveNext comes before Current. At the end it
  // keeps returning false.
  while (E->MoveNext())
    Names += E->Current()->JsonString()->Value();
  EXPECT_EQ(Names, u"ab");
  EXPECT_FALSE(E->MoveNext());
  TJSONArray A;
  A.Add(1);
  std::unique_ptr<TJSONArrayEnumerator> AE(A.GetEnumerator());
  ASSERT_TRUE(AE->MoveNext());
  A.Add(2); // seen: the list is read live
  ASSERT_TRUE(AE->MoveNext());
  EXPECT_EQ(AE->Current()->Value(), u"2");
  EXPECT_FALSE(AE->MoveNext());
}

TEST(JSONWriter, GrowsATooSmallBufferInsteadOfOverrunning) {
  PValue V(Parse("{\"name\":\"\u00E9t\u00E9\",\"n\":[1,2,3]}"));
  ASSERT_TRUE(V);
  // Three bytes with a start at 2 leave room for one byte of output, so the writer has to enlarge
  // the buffer.
  TBytes Buf(3, 'x');
  const int64_t End = V->ToBytes(Buf, 2);
  ASSERT_GE(Buf.size(), static_cast<size_t>(End));
  // End is a position in the buffer and not a length; the text itself is End - 2 bytes long.
  EXPECT_EQ(std::string(Buf.begin() + 2, Buf.begin() + End),
            "{\"name\":\"\\u00E9t\\u00E9\",\"n\":[1,2,3]}");
  // What stood before the offset must survive the growth.
  EXPECT_EQ(std::string(Buf.begin(), Buf.begin() + 2), "xx");
  EXPECT_GE(V->EstimatedByteSize(), End - 2);
}

// ---------------------------------------------------------------------------
// Paths

TEST(JSONPath, FindByPath) {
  PValue V(
      Parse("{\"a\":[10,20],\"items\":[{\"name\":\"n0\"},{\"name\":\"n1\",\"m\":[[1,2],[3,4]]}],"
            "\"o\":{\"p\":{\"q\":true}}}"));
  ASSERT_TRUE(V);
  // Missing elements and badly formed paths both give null and do not raise. That covers an index
  // past the end, a name used on an array, an index used on an object, and a step below a plain
  // value as in o.p.q.r.
  struct {
    const char16_t* Path;
    const char16_t* Value;
  } Cases[] = {
      {u"a[1]", u"20"},          {u"a[2]", u"<none>"},        {u"b", u"<none>"},
      {u"items[1].name", u"n1"}, {u"items[1].m[1][0]", u"3"}, {u"o.p.q", u"true"},
      {u"o.p.q.r", u"<none>"},   {u"a[-1]", u"<none>"},       {u"a[x]", u"<none>"},
      {u"a[", u"<none>"},        {u"o..p", u"<none>"},        {u"o.", u"<none>"},
      {u"a.x", u"<none>"},       {u"o[0]", u"<none>"},        {u"a[]", u"<none>"},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(Str(V->FindByPath(C.Path)), C.Value) << U8(C.Path);
  // An empty path names the element itself, even for a plain value like the one below.
  EXPECT_EQ(V->FindByPath(u""), V.get());
  TJSONValue* Items = V->FindByPath(u"items");
  // Paths are relative to the element they are called on, so one called on an array may begin with
  // an index.
  EXPECT_EQ(Str(Items->FindByPath(u"[0].name")), u"n0");
  TJSONTrue T;
  EXPECT_EQ(T.FindByPath(u""), &T);
  EXPECT_EQ(T.FindByPath(u"a"), nullptr);
}

// Each NextToken moves one step, and the name or index is read after the step that found it.
// Brackets and dots do not appear as tokens: the path gives name, index, name and then the end.
TEST(JSONPath, Tokenizer) {
  TPathStringParser P(u"items[3].name");
  EXPECT_EQ(P.NextToken(), TPathStringParser::ptName);
  EXPECT_EQ(P.TokenName(), u"items");
  EXPECT_EQ(P.NextToken(), TPathStringParser::ptArrayIndex);
  EXPECT_EQ(P.TokenArrayIndex(), 3);
  EXPECT_EQ(P.NextToken(), TPathStringParser::ptName);
  EXPECT_EQ(P.TokenName(), u"name");
  EXPECT_EQ(P.NextToken(), TPathStringParser::ptEOF);
  EXPECT_TRUE(P.Eof());
  try {
    // The end is reported once as a token; asking again raises.
    P.NextToken();
    ADD_FAILURE();
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), u"End of path");
  }
  TPathStringParser Bad(u"a[b]");
  EXPECT_EQ(Bad.NextToken(), TPathStringParser::ptName);
  // The letter b is not an index. The error follows the same pattern as the end: first a token,
  // then an exception on the next call.
  EXPECT_EQ(Bad.NextToken(), TPathStringParser::ptError);
  try {
    Bad.NextToken();
    ADD_FAILURE();
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), u"Error in path");
  }
}

} // namespace
