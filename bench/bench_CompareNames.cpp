// The name order in every sort and merge of file names: CompareNames over
// typical pairs in both case modes, pure ASCII pairs alone, and the sort of a
// list of names. 1,000,000 pairs; 10,000 when QV_BENCH_SMALL is set.
#include "QVAnsiStringUtils.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

namespace {

using TPair = std::pair<UnicodeString, UnicodeString>;

// Any value of the variable, even an empty one, selects the small count, because only its presence
// is tested.
size_t PairCount() {
  return std::getenv("QV_BENCH_SMALL") ? 10000 : 1000000;
}

// Pads with zeros on the left up to Width and never cuts: Num(7, 4) gives "0007", Num(57, 1) gives
// "57".
UnicodeString Num(unsigned V, int Width) {
  UnicodeString s = UIntToStr(V);
  while (static_cast<int>(s.size()) < Width)
    s.insert(s.begin(), u'0');
  return s;
}

// A file name as listings hold them: photo, document, source and backup
// names, mixed case, digits, extensions, some with accents (composed or
// decomposed).
UnicodeString TypicalName(std::mt19937& Rng) {
  static const UnicodeString words[] = {u"Report",      u"invoice",        u"IMG",
                                        u"DSC",         u"notes",          u"Budget",
                                        u"backup",      u"main",           u"r\u00E9sum\u00E9",
                                        u"Caf\u00E9",   u"\u00DCbersicht", u"cafe\u0301",
                                        u"Stra\u00DFe", u"photo",          u"README"};
  static const UnicodeString exts[] = {u".txt", u".JPG", u".jpg",    u".docx", u".pdf",
                                       u".cpp", u".h",   u".tar.gz", u"",      u".xlsx"};
  // Both bounds of uniform_int_distribution are inclusive, so the last valid index is the size
  // minus 1.
  std::uniform_int_distribution<unsigned> w(0, std::size(words) - 1), e(0, std::size(exts) - 1),
      n(0, 9999), form(0, 3);
  UnicodeString s = words[w(Rng)];
  switch (form(Rng)) {
  case 0:
    s += u"_" + Num(n(Rng), 4);
    break;
  case 1:
    // The remainders give 00 to 12 and 00 to 27, so 7 and 49 drawn after "Budget" make "Budget
    // 07-21".
    s += u" " + Num(n(Rng) % 13, 2) + u"-" + Num(n(Rng) % 28, 2);
    break;
  case 2:
    s += u"-" + words[w(Rng)];
    break;
  default:
    s += Num(n(Rng) % 100, 1);
    break;
  }
  return s + exts[e(Rng)];
}

// Works on its own copy, so the caller's name stays as it was. Each character has about one chance
// in three, but only a-z and A-Z change, by the ASCII distance of 32; accented letters stay. A
// name may come back unchanged.
UnicodeString FlipCase(UnicodeString S, std::mt19937& Rng) {
  for (auto& c : S)
    if (Rng() % 3 == 0) {
      if (c >= u'a' && c <= u'z')
        c = static_cast<char16_t>(c - 32);
      else if (c >= u'A' && c <= u'Z')
        c = static_cast<char16_t>(c + 32);
    }
  return S;
}

// The fixed seed repeats the same pairs from run to run, so timings stay comparable. The loop
// counts accepted pairs, not attempts, so rejected names don't shorten the list.
std::vector<TPair> MakePairs(bool AsciiOnly) {
  std::mt19937 rng(20240601);
  std::vector<TPair> pairs;
  const size_t n = PairCount();
  pairs.reserve(n);
  while (pairs.size() < n) {
    UnicodeString a = TypicalName(rng);
    if (AsciiOnly) {
      bool ascii = std::all_of(a.begin(), a.end(), [](char16_t c) { return c < 128; });
      if (!ascii) continue;
    }
    UnicodeString b;
    // Values 3 and 4 both reach the default, so about two pairs in five are unrelated names.
    switch (rng() % 5) {
    case 0:
      b = a;
      break; // equal
    case 1:
      b = FlipCase(a, rng);
      break; // differs in case only
    case 2:  // same stem, another number
      b = a;
      for (auto& c : b)
        if (c >= u'0' && c <= u'9') {
          // Only the first digit moves, and 9 wraps to 0: "IMG_0199" becomes "IMG_1199". A name
          // without digits gives an equal pair.
          c = static_cast<char16_t>(u'0' + (c - u'0' + 1) % 10);
          break;
        }
      break;
    default:
      b = TypicalName(rng);
      break; // unrelated name
    }
    // With an ASCII first name, only the unrelated case can bring in other characters; the whole
    // pair is then dropped.
    if (AsciiOnly && !std::all_of(b.begin(), b.end(), [](char16_t c) { return c < 128; })) continue;
    pairs.emplace_back(std::move(a), std::move(b));
  }
  return pairs;
}

// Built on the first call and kept for the process. Callers fetch it before their timing loops, so
// building is not measured.
const std::vector<TPair>& Pairs() {
  static const std::vector<TPair> p = MakePairs(false);
  return p;
}

const std::vector<TPair>& AsciiPairs() {
  static const std::vector<TPair> p = MakePairs(true);
  return p;
}

// The mode outlives the call, so it is set before the loop and put back to false afterwards for
// the next benchmark.
void RunPairs(benchmark::State& State, const std::vector<TPair>& P, bool CaseSensitive) {
  SetCaseSensitiveMode(CaseSensitive);
  for (auto _ : State) {
    int sum = 0;
    for (const auto& [a, b] : P)
      sum += CompareNames(a, b);
    // Using the sum keeps the compiler from dropping the comparisons.
    benchmark::DoNotOptimize(sum);
  }
  SetCaseSensitiveMode(false);
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()) *
                          static_cast<int64_t>(P.size()));
}

void BM_CompareNames_Default(benchmark::State& State) {
  RunPairs(State, Pairs(), false);
}
void BM_CompareNames_CaseSensitive(benchmark::State& State) {
  RunPairs(State, Pairs(), true);
}
void BM_CompareNames_AsciiOnly(benchmark::State& State) {
  RunPairs(State, AsciiPairs(), false);
}

// Sorts the first name of each pair, so the items counted are names, not comparisons.
void SortNames(benchmark::State& State, bool CaseSensitive) {
  std::vector<UnicodeString> names;
  names.reserve(Pairs().size());
  for (const auto& p : Pairs())
    names.push_back(p.first);
  SetCaseSensitiveMode(CaseSensitive);
  for (auto _ : State) {
    State.PauseTiming();
    // Sorting works in place, so each pass needs a fresh unsorted copy, made while the clock is
    // paused.
    std::vector<UnicodeString> work = names;
    State.ResumeTiming();
    std::sort(work.begin(), work.end(), [](const UnicodeString& x, const UnicodeString& y) {
      // std::sort needs a strict order: equal names must give false both ways, hence less than 0.
      return CompareNames(x, y) < 0;
    });
    benchmark::DoNotOptimize(work.data());
  }
  SetCaseSensitiveMode(false);
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations()) *
                          static_cast<int64_t>(names.size()));
}

void BM_SortNames_Default(benchmark::State& State) {
  SortNames(State, false);
}
void BM_SortNames_CaseSensitive(benchmark::State& State) {
  SortNames(State, true);
}

} // namespace

BENCHMARK(BM_CompareNames_Default)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompareNames_CaseSensitive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompareNames_AsciiOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortNames_Default)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortNames_CaseSensitive)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
