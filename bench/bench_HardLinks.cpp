// A mirror of a tree whose files are partly hard links of each other (2,000
// groups of three in 10,000 files) against the same tree without links: the
// time ratio (at most 1.2 wanted) and the blocks of the destination against
// the source's (no more wanted). QV_BENCH_SMALL=1 shrinks the tree.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "BenchRunSupport.h"
#include "DateUtils.h"

namespace {

namespace fs = std::filesystem;

struct TSizes {
  int Files, Groups;
};

TSizes Sizes() {
  return std::getenv("QV_BENCH_SMALL") ? TSizes{500, 100} : TSizes{10000, 2000};
}

// Files files in 100 folders, 4 KiB each; with links, each of the first
// Groups * 3 files past the first of its three is a link of that first one.
void MakeTree(const std::string& Root, bool Links) {
  const TSizes S = Sizes();
  const std::string Data(4096, 'q');
  for (int i = 0; i < S.Files; ++i) {
    const std::string Dir = Root + "/d" + std::to_string(i % 100);
    fs::create_directories(Dir);
    const std::string Path = Dir + "/f" + std::to_string(i);
    if (Links && i < S.Groups * 3 && i % 3 != 0) {
      const std::string First =
          Root + "/d" + std::to_string((i - i % 3) % 100) + "/f" + std::to_string(i - i % 3);
      if (link(First.c_str(), Path.c_str()) != 0) std::abort();
      continue;
    }
    const int Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (Fd < 0 || ::write(Fd, Data.data(), Data.size()) != ssize_t(Data.size())) std::abort();
    ::close(Fd);
  }
}

// 512-byte blocks of the distinct inodes below Root.
int64_t Blocks(const std::string& Root) {
  std::set<std::pair<dev_t, ino_t>> Seen;
  int64_t B = 0;
  for (const auto& E : fs::recursive_directory_iterator(Root)) {
    struct stat St {};
    if (lstat(E.path().c_str(), &St) != 0 || !S_ISREG(St.st_mode)) continue;
    if (Seen.insert({St.st_dev, St.st_ino}).second) B += St.st_blocks;
  }
  return B;
}

double MirrorMs(const std::string& Left, const std::string& Right, bool DetectLinks, bool& Ok) {
  auto P = NewQuietBenchRun();
  P->Name =
      FromNative("BenchHardLinks " + std::to_string(DetectLinks) + " " + std::to_string(getpid()));
  P->StoredLeftPath = P->RealLeftPath = FromNative(Left);
  P->StoredRightPath = P->RealRightPath = FromNative(Right);
  P->LeftToRight = true;
  P->RightToLeft = false;
  P->Subfolders = true;
  P->CaseSensitiveMode = true;
  P->DetectHardLinks = DetectLinks;
  P->StartedAt = Now();
  const auto T = std::chrono::steady_clock::now();
  Ok = P->Run(itNormal, true, false, false, false, 1);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - T).count();
}

void BM_MirrorWithHardLinks(benchmark::State& State) {
  TBenchRunFolder Folder("qvbenchhl");
  const std::string Plain = Folder.Root + "/plain", Linked = Folder.Root + "/linked";
  MakeTree(Plain, false);
  MakeTree(Linked, true);
  double PlainMs = 0, LinkedMs = 0;
  int64_t SrcBlocks = 0, DstBlocks = 0;
  for (auto _ : State) {
    bool Ok1 = false, Ok2 = false;
    fs::remove_all(Folder.Root + "/to-plain");
    fs::remove_all(Folder.Root + "/to-linked");
    PlainMs = MirrorMs(Plain, Folder.Root + "/to-plain", true, Ok1);
    LinkedMs = MirrorMs(Linked, Folder.Root + "/to-linked", true, Ok2);
    if (!Ok1 || !Ok2) {
      State.SkipWithError("a mirror run failed");
      return;
    }
    SrcBlocks = Blocks(Linked);
    DstBlocks = Blocks(Folder.Root + "/to-linked");
  }
  std::printf("files %d, groups %d: without links %.0f ms, with links %.0f ms (%.2fx); "
              "blocks source %lld, destination %lld\n",
              Sizes().Files, Sizes().Groups, PlainMs, LinkedMs, LinkedMs / PlainMs,
              (long long)SrcBlocks, (long long)DstBlocks);
  State.counters["plain_ms"] = PlainMs;
  State.counters["linked_ms"] = LinkedMs;
  State.counters["ratio"] = LinkedMs / PlainMs;
  State.counters["src_blocks"] = double(SrcBlocks);
  State.counters["dst_blocks"] = double(DstBlocks);
  if (DstBlocks > SrcBlocks) State.SkipWithError("the destination uses more blocks");
}

} // namespace

BENCHMARK(BM_MirrorWithHardLinks)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
