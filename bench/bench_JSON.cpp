// The JSON parser and writer on a cloud listing reply: an object holding an
// array of item objects (ids, names with Unicode and escapes, sizes, dates,
// parent arrays, booleans, nulls). 10 MB; 200 KB when QV_BENCH_SMALL is set.
// Bytes per second are reply bytes parsed or written.
#include "QVJSON.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

namespace {

// Only the presence of the variable counts, so an empty value also selects the small size. The
// result is an upper target that Reply stays just below.
size_t ReplySize() {
  return std::getenv("QV_BENCH_SMALL") ? 200 * 1024 : 10 * 1024 * 1024;
}

// The alphabet holds exactly 64 characters (26 + 26 + 10 + 2), so the modulo reaches each of them
// and never the terminating zero. Change both together.
std::string RandomId(std::mt19937& Rng, int Length) {
  static const char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string S;
  for (int I = 0; I < Length; ++I)
    S.push_back(Alphabet[Rng() % 64]);
  return S;
}

// Returns a complete JSON string with its quotes, so Item appends it bare. Days stop at 28 to be
// valid in every month. The text has 26 characters, well within Buf.
std::string Date(std::mt19937& Rng) {
  auto R = [&Rng](unsigned M) { return static_cast<unsigned>(Rng() % M); };
  char Buf[40];
  std::snprintf(Buf, sizeof Buf, "\"20%02u-%02u-%02uT%02u:%02u:%02u.%03uZ\"", 10 + R(15), 1 + R(12),
                1 + R(28), R(24), R(60), R(60), R(1000));
  return Buf;
}

// N alone decides the shape of an item, Rng just its values. For N = 0 the item has two parents,
// is trashed and starred, has a text description and canDelete false; N = 1 gives one parent, a
// null description and canDelete true.
std::string Item(std::mt19937& Rng, unsigned N) {
  static const char* const Names[] = {
      "Report 2024 \\\"final\\\".docx",
      "Fotos Sommer \xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80.jpg",
      "\\u00DCbersicht Q3.xlsx",
      "\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE\\t\xD0\xBB\xD0\xB5\xD1\x82\xD0\xB0.png",
      "notes\\\\backup\\/old.txt",
      "\xE4\xB8\xAD\xE6\x96\x87\xE6\x96\x87\xE6\xA1\xA3.pdf",
      "IMG_20230704_1234.JPG",
      "Caf\\u00e9 \\uD83C\\uDF89 party.mov"};
  // The random number is widened before the multiplication, so sizes can pass 32 bits (up to 7
  // times 4,294,967,295).
  std::string S =
      "{\"id\":\"" + RandomId(Rng, 28) + "\",\"name\":\"" + Names[N % 8] +
      "\",\"mimeType\":\"image/jpeg\",\"size\":" + std::to_string(uint64_t(Rng()) * (N % 7 + 1)) +
      ",\"createdTime\":" + Date(Rng) + ",\"modifiedTime\":" + Date(Rng) + ",\"parents\":[\"" +
      RandomId(Rng, 19) + "\"" + (N % 3 == 0 ? ",\"" + RandomId(Rng, 19) + "\"" : std::string()) +
      "],\"trashed\":" + (N % 17 == 0 ? "true" : "false") +
      ",\"starred\":" + (N % 5 == 0 ? "true" : "false") +
      ",\"description\":" + (N % 4 ? "null" : "\"line one\\nline two\"") + ",\"md5Checksum\":\"" +
      RandomId(Rng, 32) +
      "\",\"capabilities\":{\"canEdit\":true,\"canDelete\":" + (N % 2 ? "true" : "false") + "}}";
  return S;
}

// Built on the first call and shared by all benchmarks here. The fixed seed keeps the input the
// same from run to run of one build.
const TBytes& Reply() {
  static const TBytes Data = [] {
    std::mt19937 Rng(20240301);
    std::string S = "{\"kind\":\"drive#fileList\",\"nextPageToken\":\"" + RandomId(Rng, 120) +
                    "\",\"incompleteSearch\":false,\"files\":[";
    const size_t Want = ReplySize();
    // An item takes less than 450 bytes, so the last one, begun below Want - 600, and the closing
    // text still end below Want.
    for (unsigned N = 0; S.size() < Want - 600; ++N) {
      if (N) S += ',';
      S += Item(Rng, N);
    }
    // The newline makes the parser meet white space after the value.
    S += "]}\n";
    return TBytes(S.begin(), S.end());
  }();
  return Data;
}

void BM_Parse(benchmark::State& State) {
  const TBytes& Data = Reply();
  for (auto _ : State) {
    // Const, so that DoNotOptimize takes it as an input: g++ 12 with
    // AddressSanitizer drops the store before its "+m,r" read-write form and
    // V reads back as stack garbage afterwards.
    TJSONValue* const V = TJSONObject::ParseJSONValue(Data, 0, true);
    benchmark::DoNotOptimize(V);
    // Freeing the tree is kept out of the time here; BM_ParseAndFree includes it.
    State.PauseTiming();
    if (!V) {
      // Timing must not resume after an error: the loop ends here.
      State.SkipWithError("reply did not parse");
      break;
    }
    delete V;
    State.ResumeTiming();
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(Data.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseAndFree(benchmark::State& State) {
  const TBytes& Data = Reply();
  for (auto _ : State) {
    // The tree is freed at the end of each round, inside the timed part.
    std::unique_ptr<TJSONValue> V(TJSONObject::ParseJSONValue(Data, 0, true));
    benchmark::DoNotOptimize(V.get());
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(Data.size()));
}
BENCHMARK(BM_ParseAndFree)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Write(benchmark::State& State) {
  std::unique_ptr<TJSONValue> V(TJSONObject::ParseJSONValue(Reply(), 0, true));
  if (!V) {
    State.SkipWithError("reply did not parse");
    return;
  }
  // Kept across rounds, so that its memory is reused once it has grown to the estimated size.
  TBytes Out;
  int64_t Written = 0;
  for (auto _ : State) {
    // ToBytes writes into a buffer sized beforehand, so the cost of the estimate belongs to the
    // measured time. The throughput uses the result of ToBytes, not the estimate.
    Out.resize(static_cast<size_t>(V->EstimatedByteSize()));
    Written = V->ToBytes(Out, 0);
    benchmark::DoNotOptimize(Out.data());
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * Written);
  State.counters["output_bytes"] = static_cast<double>(Written);
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Lookup(benchmark::State& State) {
  std::unique_ptr<TJSONValue> V(TJSONObject::ParseJSONValue(Reply(), 0, true));
  // A missing member and one that is not an array both end as null and share the check below.
  auto* Files = V ? dynamic_cast<TJSONArray*>(V->FindByPath(u"files")) : nullptr;
  if (!Files) {
    State.SkipWithError("reply did not parse");
    return;
  }
  // The keys are made once, so the loop does not time their construction.
  const UnicodeString Id = u"id", Size = u"size", Name = u"name";
  for (auto _ : State) {
    int64_t Sum = 0;
    for (int32_t I = 0; I < Files->Count(); ++I) {
      // The unchecked casts rely on Item writing every element as an object and its size as an
      // unquoted number.
      auto* Item = static_cast<TJSONObject*>(Files->Get(I));
      Sum += static_cast<int64_t>(Item->GetValue(Id)->Value().size());
      Sum += static_cast<TJSONNumber*>(Item->GetValue(Size))->AsInt64();
      Sum += static_cast<int64_t>(Item->GetValue(Name)->Value().size());
    }
    // Using the sum keeps the lookups from being optimized away. It cannot overflow: fewer than
    // 30,000 items of at most about 30 GB each.
    benchmark::DoNotOptimize(Sum);
  }
  State.SetItemsProcessed(int64_t(State.iterations()) * Files->Count());
  State.counters["items_in_reply"] = Files->Count();
}
BENCHMARK(BM_Lookup)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
