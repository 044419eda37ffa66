// The content hash Dropbox gives every file, pinned by values computed
// apart from this code (Python's hashlib over the same bytes): blocks of
// 4 MiB, the empty content, a content of whole blocks and one byte more.
#include <gtest/gtest.h>

#include <string>

#include "Classes.h"
#include "DropboxContentHash.h"

namespace {

std::string Pattern(size_t N) {
  std::string S(N, '\0');
  for (size_t I = 0; I < N; ++I)
    S[I] = char((I * 7 + 3) % 251);
  return S;
}

constexpr size_t kMiB = 1024 * 1024;

TEST(DropboxContentHash, KnownAnswers) {
  const struct {
    const char* Name;
    std::string Bytes;
    const char* Hash;
  } Cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358"},
      {"one whole block", Pattern(4 * kMiB),
       "e778b044d0f8d74788d6b6eb0e9a083d3abc99b5a3cacaf9c99ccc8b0e5e1450"},
      {"a block and a byte", Pattern(4 * kMiB + 1),
       "111bce38e12619d0ae855be9f7ddddc2e578ddcfb5be82f8081d058c80b23654"},
      {"two blocks and a part", Pattern(9 * kMiB),
       "be2a3c2a69fad253469048eef0fbfeecf6e998f37ba05c3a2a5644bce495be3f"},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(std::string(DropboxContentHashOfText(C.Bytes)), C.Hash) << C.Name;
    // From a stream, from wherever its position stood, which stays.
    TStringStream S(C.Bytes);
    S.Seek(int64_t(C.Bytes.size() / 2), soBeginning);
    EXPECT_EQ(std::string(DropboxContentHashOfStream(&S)), C.Hash) << C.Name;
    EXPECT_EQ(S.Position(), int64_t(C.Bytes.size() / 2)) << C.Name;
    // Fed in pieces that straddle the block edges.
    TDropboxContentHasher H;
    for (size_t At = 0; At < C.Bytes.size();) {
      const size_t N = std::min<size_t>(C.Bytes.size() - At, 1000003);
      H.Update(C.Bytes.data() + At, N);
      At += N;
    }
    EXPECT_EQ(std::string(H.FinalHex()), C.Hash) << C.Name;
  }
}

} // namespace
