// Mask matching runs on every file name of a listing: TMaskObject (compiled
// once) over typical names with typical masks, a profile's list of several
// inclusion masks, and the one-off WideMaskMatches. 1,000,000 names; 10,000
// when QV_BENCH_SMALL is set.
#include "WideMasks.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "QVWideStrings.h"

namespace {

size_t NameCount() {
  return std::getenv("QV_BENCH_SMALL") ? 10000 : 1000000;
}

// Pads with zeros on the left: Num(42, 4) gives "0042". A number longer than Width is left whole.
UnicodeString Num(unsigned V, int Width) {
  UnicodeString s = UIntToStr(V);
  while (static_cast<int>(s.size()) < Width)
    s.insert(s.begin(), u'0');
  return s;
}

// Built on the first call, which each benchmark makes before its timed loop. The seed is fixed, so
// all masks meet the same names, though another standard library may draw different ones from the
// distributions.
const std::vector<UnicodeString>& Names() {
  static const std::vector<UnicodeString> names = [] {
    static const UnicodeString words[] = {u"Report",      u"invoice",        u"IMG",
                                          u"DSC",         u"notes",          u"Budget",
                                          u"backup",      u"main",           u"r\u00E9sum\u00E9",
                                          u"Caf\u00E9",   u"\u00DCbersicht", u"My Backup",
                                          u"Stra\u00DFe", u"photo",          u"README",
                                          u"archive",     u"config",         u"Cover letter"};
    // Both .txt and .TXT are present, so a mask ending in .txt can tell the two case modes apart.
    // The empty entry yields names without an extension.
    static const UnicodeString exts[] = {u".txt", u".JPG", u".jpg", u".docx", u".pdf", u".cpp",
                                         u".h",   u".doc", u".dot", u"",      u".TXT", u".xlsx"};
    std::mt19937 rng(42);
    std::uniform_int_distribution<unsigned> w(0, std::size(words) - 1), e(0, std::size(exts) - 1),
        n(0, 9999), form(0, 2);
    std::vector<UnicodeString> v;
    v.reserve(NameCount());
    for (size_t i = 0; i < NameCount(); ++i) {
      UnicodeString s = words[w(rng)];
      // Three equally likely forms: "Report_0042", "Report (7)" and the bare word, each before its
      // extension.
      switch (form(rng)) {
      case 0:
        s += u"_" + Num(n(rng), 4);
        break;
      case 1:
        s += u" (" + Num(n(rng) % 20, 1) + u")";
        break;
      default:
        break;
      }
      v.push_back(s + exts[e(rng)]);
    }
    return v;
  }();
  return names;
}

// The case mode is shared state outside the mask object. It is set before the mask is compiled and
// stays unchanged through the matching, then goes back to false, because the benchmarks that
// follow do not set it themselves.
void RunMask(benchmark::State& State, const char16_t* Mask, bool CaseSensitive) {
  SetCaseSensitiveMode(CaseSensitive);
  const TMaskObject m(Mask);
  const auto& names = Names();
  // Adds up over all rounds, which is why the hit rate below divides by rounds times names.
  size_t hits = 0;
  for (auto _ : State) {
    for (const UnicodeString& n : names)
      hits += m.Matches(n);
  }
  benchmark::DoNotOptimize(hits);
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations() * names.size()));
  State.counters["hit%"] =
      100.0 * static_cast<double>(hits) / static_cast<double>(State.iterations() * names.size());
  SetCaseSensitiveMode(false);
}

// With case ignored, 2 of the 12 extensions fit, so about 17% of the names should hit.
void BM_Mask_Txt(benchmark::State& S) {
  RunMask(S, u"*.txt", false);
}
// Same mask as above, but just one of the 12 extensions fits when case counts, about 8%.
void BM_Mask_Txt_CaseSensitive(benchmark::State& S) {
  RunMask(S, u"*.txt", true);
}
// The extension list has .doc and .dot, and also .docx with one character more.
void BM_Mask_DocAny(benchmark::State& S) {
  RunMask(S, u"*.do?", false);
}
// Six of the 18 words begin with a, b or c when case is ignored, about a third of the names.
void BM_Mask_SetPrefix(benchmark::State& S) {
  RunMask(S, u"[a-c]*", false);
}
// Two of the 18 words contain the text when case is ignored: "backup" and "My Backup".
void BM_Mask_Backup(benchmark::State& S) {
  RunMask(S, u"*backup*", false);
}
// A mask without wildcards, where hits are rare: the word README (1 in 18), the bare form (1 in 3)
// and .txt in either case (2 in 12) make about 0.3%.
void BM_Mask_PlainName(benchmark::State& S) {
  RunMask(S, u"README.txt", false);
}

// A profile's inclusion list: a name is taken when any mask matches.
void BM_Mask_ListOfFive(benchmark::State& State) {
  // The order affects the time, since the search stops at the first match: "backup.txt" is settled
  // by the first mask, while a name that none takes costs five tests.
  static const char16_t* masks[] = {u"*.txt", u"*.do?", u"[a-c]*", u"*backup*", u"IMG_????.jpg"};
  std::vector<std::unique_ptr<TMaskObject>> list;
  for (const char16_t* m : masks)
    list.push_back(std::make_unique<TMaskObject>(m));
  const auto& names = Names();
  size_t hits = 0;
  for (auto _ : State) {
    for (const UnicodeString& n : names) {
      for (const auto& m : list)
        if (m->Matches(n)) {
          // Counts names, not matches, so a name fitting several masks adds one.
          ++hits;
          break;
        }
    }
  }
  benchmark::DoNotOptimize(hits);
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations() * names.size()));
}

// One-off calls: the thread keeps the compiled form of the last masks.
void BM_WideMaskMatches_Txt(benchmark::State& State) {
  const auto& names = Names();
  size_t hits = 0;
  for (auto _ : State) {
    for (const UnicodeString& n : names)
      hits += WideMaskMatches(n, u"*.txt", true);
  }
  benchmark::DoNotOptimize(hits);
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations() * names.size()));
}

// Compiling alone, for comparison (a set state fills its 8 KB table).
void BM_Compile_MaskObject(benchmark::State& State) {
  for (auto _ : State) {
    TMaskObject a(u"*.txt"), b(u"[a-c]*");
    benchmark::DoNotOptimize(&a);
    benchmark::DoNotOptimize(&b);
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations() * 2));
}

} // namespace

BENCHMARK(BM_Mask_Txt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mask_Txt_CaseSensitive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mask_DocAny)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mask_SetPrefix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mask_Backup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mask_PlainName)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mask_ListOfFive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WideMaskMatches_Txt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compile_MaskObject)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
