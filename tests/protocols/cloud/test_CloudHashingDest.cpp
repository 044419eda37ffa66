// The download destination that hashes the bytes while they come in order:
// the caller's stream gets them after what it held, a transport that starts
// over starts the hash again, bytes out of order leave it unusable, and a
// failed answer can be read back only when it is small; after a cut only
// the bytes still there count as written. The digests are the
// published ones of "abc" (RFC 1321, FIPS 180).
#include <gtest/gtest.h>

#include <string>

#include "Classes.h"
#include "CloudHashingDest.h"
#include "CloudHttp.h"

namespace {

const char* const kMd5Abc = "900150983cd24fb0d6963f7d28e17f72";

void Put(TStream& S, const std::string& Text) {
  ASSERT_EQ(S.Write(Text.data(), int32_t(Text.size())), int32_t(Text.size()));
}

std::string Whole(TMemoryStream& M) {
  std::string S(size_t(M.GetSize()), '\0');
  M.SetPosition(0);
  M.Read(S.data(), int32_t(S.size()));
  return S;
}

TEST(CloudHashingDest, BytesInOrderGoAfterWhatTheStreamHeldAndAreHashed) {
  TMemoryStream M;
  Put(M, "xx");
  TCloudHashingDest<TCloudMD5> D(&M);
  Put(D, "ab");
  Put(D, "c");
  EXPECT_TRUE(D.InOrder());
  EXPECT_EQ(D.Written(), 3);
  EXPECT_EQ(D.GetSize(), 3);
  EXPECT_EQ(std::string(D.Hash().HexLower()), kMd5Abc);
  // Asking twice gives the same digest.
  EXPECT_EQ(std::string(D.Hash().HexLower()), kMd5Abc);
  EXPECT_EQ(Whole(M), "xxabc");
}

TEST(CloudHashingDest, AStartOverHashesAgainAndBytesOutOfOrderSpoilTheHash) {
  struct TCase {
    const char* What;
    void (*Run)(TCloudHashingDest<TCloudMD5>&);
    bool InOrder;
    int64_t Written;
  };
  const TCase Cases[] = {
      {"written again from the start",
       [](TCloudHashingDest<TCloudMD5>& D) {
         Put(D, "zz");
         D.Seek(0, soBeginning);
         Put(D, "abc");
       },
       true, 3},
      {"cut to nothing, then written",
       [](TCloudHashingDest<TCloudMD5>& D) {
         Put(D, "zzzz");
         D.SetSize(0);
         D.Seek(0, soBeginning);
         Put(D, "abc");
       },
       true, 3},
      {"a byte written again in the middle",
       [](TCloudHashingDest<TCloudMD5>& D) {
         Put(D, "abc");
         D.Seek(1, soBeginning);
         Put(D, "b");
       },
       false, 3},
      {"cut back, then written on",
       [](TCloudHashingDest<TCloudMD5>& D) {
         Put(D, "abz");
         D.SetSize(2);
         D.Seek(2, soBeginning);
         Put(D, "c");
       },
       false, 3},
      {"cut back and left so",
       [](TCloudHashingDest<TCloudMD5>& D) {
         Put(D, "abcdef");
         D.SetSize(3);
       },
       false, 3},
      {"a hole skipped",
       [](TCloudHashingDest<TCloudMD5>& D) {
         D.Seek(1, soBeginning);
         Put(D, "bc");
       },
       false, 3},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    TMemoryStream M;
    TCloudHashingDest<TCloudMD5> D(&M);
    C.Run(D);
    EXPECT_EQ(D.InOrder(), C.InOrder);
    if (C.InOrder) EXPECT_EQ(std::string(D.Hash().HexLower()), kMd5Abc);
    EXPECT_EQ(D.GetSize(), 3);
    EXPECT_EQ(D.Written(), C.Written);
  }
}

TEST(CloudHashingDest, OnlyASmallAnswerCanBeReadBackAndDiscardCutsTheStreamBack) {
  TMemoryStream M;
  Put(M, "keep");
  {
    TCloudHashingDest<TCloudMD5> D(&M, 4);
    Put(D, "err");
    D.Seek(0, soBeginning);
    char B[16] = {};
    EXPECT_EQ(D.Read(B, 16), 3);
    EXPECT_EQ(std::string(B, 3), "err");
    D.Discard();
  }
  EXPECT_EQ(Whole(M), "keep");
  TCloudHashingDest<TCloudMD5> Big(&M, 4);
  Put(Big, "abcdef");
  Big.Seek(0, soBeginning);
  char B[16] = {};
  EXPECT_EQ(Big.Read(B, 16), 0);
  // Without a limit it all reads back.
  TMemoryStream N;
  TCloudHashingDest<TCloudMD5> Free(&N);
  Put(Free, "abcdef");
  Free.Seek(0, soBeginning);
  EXPECT_EQ(Free.Read(B, 16), 6);
}

TEST(CloudHashingDest, TakesTheSha1Too) {
  TMemoryStream M;
  TCloudHashingDest<TCloudSHA1Context> D(&M);
  Put(D, "a");
  Put(D, "bc");
  ASSERT_TRUE(D.InOrder());
  EXPECT_EQ(std::string(TCloudSHA1Context(D.Hash()).FinalHex()),
            "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

} // namespace
