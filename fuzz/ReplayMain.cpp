// Runs a fuzz harness over every file of the folders and files named on the
// command line (the seed corpus), as the fuzzer would, without libFuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);

namespace {
int RunFile(const std::filesystem::path& P) {
  std::ifstream In(P, std::ios::binary);
  if (!In) {
    std::fprintf(stderr, "cannot read %s\n", P.c_str());
    return 1;
  }
  std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)),
                             std::istreambuf_iterator<char>());
  // A non-null pointer also for an empty input, as libFuzzer gives.
  Bytes.reserve(1);
  std::printf("%s (%zu bytes)\n", P.c_str(), Bytes.size());
  std::fflush(stdout);
  LLVMFuzzerTestOneInput(Bytes.data(), Bytes.size());
  return 0;
}
} // namespace

int main(int argc, char** argv) {
  int Failures = 0, Files = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path Arg(argv[i]);
    std::error_code Ec;
    if (std::filesystem::is_directory(Arg, Ec)) {
      std::vector<std::filesystem::path> Paths;
      for (const auto& E : std::filesystem::directory_iterator(Arg))
        if (E.is_regular_file()) Paths.push_back(E.path());
      std::sort(Paths.begin(), Paths.end());
      for (const auto& P : Paths) {
        Failures += RunFile(P);
        ++Files;
      }
    } else {
      Failures += RunFile(Arg);
      ++Files;
    }
  }
  if (Files == 0) {
    std::fprintf(stderr, "no input files\n");
    return 1;
  }
  std::printf("%d inputs run\n", Files);
  return Failures == 0 ? 0 : 1;
}
