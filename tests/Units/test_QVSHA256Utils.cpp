/*
 * Compares the SHA-256 and HMAC-SHA-256 helpers with published example values. Each vector table
 * is run through all input forms the tests know, such as text, bytes and streams, so that the
 * forms must agree with each other as well as with the standard. Digests are compared as
 * lower-case hex, raw results being converted first.
 */
#include "QVSHA256Utils.h"

#include <gtest/gtest.h>

#include "Classes.h"
#include "UnitsTestSupport.h"

namespace {

// FIPS 180-4 examples (the NIST example values for SHA-256).
struct TShaVector {
  // A std::string carries its own length and can be built at start-up, which the entry of a
  // million characters needs.
  std::string Text;
  const char* Hex;
};
// The 56-byte message is a useful edge: with the padding byte and the 8-byte length it no longer
// fits one 64-byte block, so a second block is hashed.
const TShaVector FipsVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
     "qrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256Digest, FipsExamplesAsTextBytesAndStream) {
  for (const TShaVector& V : FipsVectors) {
    SCOPED_TRACE(V.Text.substr(0, 20));
    EXPECT_EQ(SHA256HexOfText(V.Text), V.Hex);
    EXPECT_EQ(BytesToHexLower(SHA256OfText(V.Text)), V.Hex);
    EXPECT_EQ(BytesToHexLower(SHA256OfBytes(TBytes(V.Text.begin(), V.Text.end()))), V.Hex);
    // The stream is read from its start whatever its position.
    TStringStream S(V.Text);
    // Leaves the stream at its end; a digest that began at the current position would cover no
    // bytes.
    S.Seek(0, soEnd);
    EXPECT_EQ(SHA256HexOfStream(&S), V.Hex);
  }
}

TEST(Sha256Digest, FileStreamLongerThanOneReadBlockFromPositionZero) {
  TempDir Tmp("qvsha");
  // 102401 is 100 * 1024 + 1, so a reader working in blocks of 102400 bytes needs a second read
  // for a single byte.
  std::string Data(102401, '\0');
  for (size_t i = 0; i < Data.size(); ++i)
    Data[i] = static_cast<char>(i % 251);
  {
    // The writing stream lives in its own block so that it is closed before the file is opened
    // again for reading.
    TFileStream F(UTF8Decode(Tmp.File("data.bin")), fmCreate);
    F.WriteBuffer(Data.data(), static_cast<int32_t>(Data.size()));
  }
  TFileStream F(UTF8Decode(Tmp.File("data.bin")), fmOpenRead);
  F.Seek(5000, soBeginning);
  // From tests/Units/sha256_vectors.py.
  const char* Expected = "01144ccc80c071a54c1a9a19826a416e5805796fff4405e9c0498c132847682b";
  EXPECT_EQ(SHA256HexOfStream(&F), Expected);
  // The same bytes hashed from memory must match, which separates a fault in the stream reading
  // from one in the hash.
  EXPECT_EQ(SHA256HexOfText(Data), Expected);
  // An empty stream is the empty text's digest.
  TStringStream Empty;
  EXPECT_EQ(SHA256HexOfStream(&Empty), FipsVectors[0].Hex);
}

// RFC 4231, test cases 1 to 7 (case 5 is compared on its first 128 bits, as
// the RFC gives it truncated).
struct THmacVector {
  std::string Key;
  std::string Data;
  const char* Hex;
};
// Keys of 131 bytes exceed the 64-byte SHA-256 block and are therefore hashed before use, while
// the shorter ones are padded with zeros. Both paths are covered.
const THmacVector Rfc4231[] = {
    {std::string(20, '\x0b'), "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {std::string(20, '\xaa'), std::string(50, '\xdd'),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17"
     "\x18\x19",
     std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
    {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {std::string(131, '\xaa'),
     "This is a test using a larger than block-size key and a larger than block-size data. The "
     "key needs to be hashed before being used by the HMAC algorithm.",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    // From tests/Units/sha256_vectors.py: an empty key is a key of no bytes.
    {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
};

TEST(HmacSha256, Rfc4231CasesEveryWay) {
  for (size_t i = 0; i < std::size(Rfc4231); ++i) {
    const THmacVector& V = Rfc4231[i];
    SCOPED_TRACE("case " + std::to_string(i + 1));
    const TBytes Key(V.Key.begin(), V.Key.end());
    const std::string Want = V.Hex;
    // Shortens the computed value to the length of the expected one. Case 5 gives 32 hex digits,
    // so only 128 bits are compared; for full values of 64 digits nothing is cut off.
    const auto Cut = [&](const std::string& Hex) { return Hex.substr(0, Want.size()); };
    EXPECT_EQ(Cut(HMACSHA256Hex(Key, V.Data)), Want);
    EXPECT_EQ(Cut(BytesToHexLower(HMACSHA256WithKey(Key, V.Data))), Want);
    EXPECT_EQ(Cut(BytesToHexLower(HMACSHA256WithTextKey(V.Key, V.Data))), Want);
    // Cut would hide surplus bytes, so the full length is checked separately.
    EXPECT_EQ(HMACSHA256WithKey(Key, V.Data).size(), 32u);
  }
}

} // namespace
