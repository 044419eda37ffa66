#include "NearNames.h"

#include <algorithm>

namespace {

char16_t Lower(char16_t C) {
  return (C >= u'A' && C <= u'Z') ? static_cast<char16_t>(C + 32) : C;
}

UnicodeString LowerText(const UnicodeString& S) {
  UnicodeString R = S;
  for (char16_t& C : R)
    C = Lower(C);
  return R;
}

} // namespace

size_t NameDistance(const UnicodeString& A, const UnicodeString& B) {
  // Two letters swapped count as one change: the commonest slip.
  const size_t W = B.size() + 1;
  std::vector<size_t> D((A.size() + 1) * W);
  auto At = [&](size_t i, size_t j) -> size_t& { return D[i * W + j]; };
  for (size_t i = 0; i <= A.size(); ++i)
    At(i, 0) = i;
  for (size_t j = 0; j <= B.size(); ++j)
    At(0, j) = j;
  for (size_t i = 1; i <= A.size(); ++i)
    for (size_t j = 1; j <= B.size(); ++j) {
      const bool Same = Lower(A[i - 1]) == Lower(B[j - 1]);
      At(i, j) = std::min({At(i - 1, j) + 1, At(i, j - 1) + 1, At(i - 1, j - 1) + (Same ? 0 : 1)});
      if (i > 1 && j > 1 && Lower(A[i - 1]) == Lower(B[j - 2]) &&
          Lower(A[i - 2]) == Lower(B[j - 1]))
        At(i, j) = std::min(At(i, j), At(i - 2, j - 2) + 1);
    }
  return At(A.size(), B.size());
}

std::vector<UnicodeString> NearNames(const UnicodeString& Given,
                                     const std::vector<UnicodeString>& Known, size_t Max) {
  // Names are short; a long text is no name to correct.
  constexpr size_t Longest = 200;
  std::vector<std::pair<size_t, UnicodeString>> Found;
  if (Given.empty() || Given.size() > Longest) return {};
  const UnicodeString G = LowerText(Given);
  const size_t Allowed = std::max<size_t>(1, Given.size() / 3);
  for (const UnicodeString& K : Known) {
    if (K == Given || K.empty() || K.size() > Longest) continue;
    const UnicodeString L = LowerText(K);
    // One holding the other counts where it is most of it ("Docs" in
    // "Docs old"), not a short word inside a long one.
    const size_t Shorter = std::min(G.size(), L.size()), Longer = std::max(G.size(), L.size());
    const bool Holds = Shorter >= 3 && Shorter * 3 >= Longer * 2 &&
                       (L.find(G) != UnicodeString::npos || G.find(L) != UnicodeString::npos);
    const size_t D = NameDistance(G, L);
    if (D <= Allowed || Holds) Found.emplace_back(D, K);
  }
  std::stable_sort(Found.begin(), Found.end(),
                   [](const auto& A, const auto& B) { return A.first < B.first; });
  std::vector<UnicodeString> R;
  for (size_t i = 0; i < Found.size() && i < Max; ++i)
    R.push_back(Found[i].second);
  return R;
}
