// The B2 driver against the B2 test server (tests/fakes/services/b2.js,
// Node.js on 127.0.0.1), taking turns with rclone's b2 backend (Debian's
// rclone, its endpoint set to the same server) in each round:
//   BM_B2Uploads     5,000 files of 4 KiB (50 with QV_BENCH_SMALL) into an
//                    empty folder: ours on 10 connections (the driver's
//                    parallel uploads), rclone copy with --transfers 10.
//   BM_B2LargeFile   one file of 250 MiB (20 MiB with QV_BENCH_SMALL) as a
//                    large file: ours in parts of the default part size on
//                    3 workers (S3MaxUploadThreads), rclone with 3 transfers
//                    and its own chunk size; MB/s of each.
//   BM_B2NothingToDo 20,000 stored files (400 with QV_BENCH_SMALL) equal to
//                    a local folder: ours lists the bucket folder and walks
//                    the local one (authorisation and bucket check
//                    included), rclone sync finds nothing to do.
// QV_BENCH_CLOUD_ROUNDS (3; 1 with QV_BENCH_SMALL) sets the rounds; the
// counters are medians, "ratio" ours over rclone's time (below 1: ours is
// faster).
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/TestPaths.h"
#include "../tests/peers/FakeCloudServers.h"
#include "BenchCloudSide.h"
#include "Classes.h"
#include "CloudItems.h"
#include "CloudSession.h"
#include "OrbB2Glue.h"
#include "QVIniFiles.h"
#include "QVNiftyClasses.h"
#include "QVUtilsSettings.h"

namespace {

using namespace bench_cloud;

constexpr const char* kAccount = "qv-b2-account";
constexpr const char* kKey = "qv-b2-bench-key";

// Xorshift generator: the same N and Seed give the same bytes in each run, and each byte is the
// low 8 bits of the state. A state of zero would stay zero for good, so Seed + 1 keeps Seed 0 from
// giving a string of zero bytes.
std::string Bytes(size_t N, unsigned Seed) {
  std::string S(N, '\0');
  uint64_t X = 0x9E3779B97F4A7C15ULL * (Seed + 1);
  for (size_t I = 0; I < N; ++I) {
    X ^= X << 13;
    X ^= X >> 7;
    X ^= X << 17;
    S[I] = char(X);
  }
  return S;
}

std::string Base64(const std::string& S) {
  // Four characters for each three bytes begun, plus one for the NUL that EVP_EncodeBlock writes:
  // the 7 bytes of "file 10" need 12 + 1 = 13. The returned length leaves the NUL out, so the
  // resize below cuts it off.
  std::string Out((S.size() + 2) / 3 * 4 + 1, '\0');
  const int N = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(Out.data()),
                                reinterpret_cast<const unsigned char*>(S.data()), int(S.size()));
  Out.resize(size_t(N));
  return Out;
}

// The server and the scratch folder, once a process.
struct TEnv {
  // The benchmarks read a non-empty Error as a server that did not start, and skip themselves.
  std::string Root, Error;
  peers::TFakeB2Server Server;
  TQuietLink Link;
  TEnv() {
    Root = SetUpScratch("qvb2sideXXXXXX");
    if (!Server.Start(Root, Error, {"--app-key", kKey})) return;
  }
  ~TEnv() {
    // The server was started on Root, so it is stopped before the folder goes.
    Server.Stop();
    RemoveScratch(Root);
  }
  // rclone with a remote "qb" on the server; "" when it ran and ended with 0.
  std::string Rclone(const std::vector<std::string>& Args) {
    // rclone takes a remote's settings from RCLONE_CONFIG_<NAME>_<KEY> variables, which makes
    // "qb:" known without a configuration file; /dev/null as the file keeps the user's own remotes
    // out.
    std::string Cmd = "RCLONE_CONFIG_QB_TYPE=b2 RCLONE_CONFIG_QB_ACCOUNT=" + std::string(kAccount) +
                      " RCLONE_CONFIG_QB_KEY=" + kKey +
                      " RCLONE_CONFIG_QB_ENDPOINT=" + Server.Origin() +
                      " rclone --config /dev/null -q";
    // The quotes carry spaces through the shell; an argument must not hold a single quote itself.
    for (const std::string& A : Args)
      Cmd += " '" + A + "'";
    // Each call overwrites the file, so the message below quotes the last run only.
    Cmd += " >'" + Root + "/rclone.out' 2>&1";
    const int Rc = std::system(Cmd.c_str());
    if (Rc == 0) return "";
    // Rc is the raw wait status of std::system: an exit code of 1 shows as 256.
    return "rclone failed (" + std::to_string(Rc) +
           "; install it with scripts/install-deps.sh): " + peers::ReadWhole(Root + "/rclone.out");
  }
};

TEnv& Env() {
  // The first call starts the server, and the destructor stops it at process exit. Jobs and drives
  // point into this object, so none may outlive it.
  static TEnv E;
  return E;
}

// A job's main drive on Bucket with the base folder Base, authorised and
// with its bucket.
struct TJob : TBenchSession {
  std::unique_ptr<TOrbB2DriveGlueClass> Main;
  // The order matters: the session is filled before a drive gets it, and the key and secret are
  // set before DoAuth uses them. The bucket check comes last because it needs the authorisation.
  // Main, a member of the derived struct, is destroyed before the base's Session that it points
  // to.
  TJob(const std::string& Bucket, const std::string& Base) {
    Session.Username = UTF8Decode("bench-" + Base);
    Session.BaseFolder = UTF8Decode(Base);
    Session.StorageContainer = UTF8Decode(Bucket);
    Main = MakeDrive(nullptr);
    Session.GDrive = Main.get();
    Main->SetAppKey(UTF8Decode(kAccount));
    Main->SetAppSecret(UTF8Decode(kKey));
    Main->DoAuth(false);
    Main->InitialConnectChecksCalledOnceAfterAuthIsDone();
  }
  // M is null for the job's main drive and the main drive for a further connection. All drives of
  // a job share its Session and the process-wide Link. AuthOrigin has to be set before DoAuth, or
  // the authorisation would not go to the test server.
  std::unique_ptr<TOrbB2DriveGlueClass> MakeDrive(TCustomCloudStorage* M) {
    auto D = std::make_unique<TOrbB2DriveGlueClass>(&Env().Link, M);
    D->SetSessionData(&Session);
    D->AuthOrigin = UTF8Decode(Env().Server.Origin());
    return D;
  }
  void List() {
    bool R = true;
    Main->GetDriveInfo(R);
  }
  // Uploads Data under the base folder as Name through Drive.
  void Upload(TOrbB2Drive* Drive, TCustomCloudItem* It, const std::string& Data) {
    // The stream and the result variables are local to the call, so BM_B2Uploads can run it from
    // several threads, each with its own drive and item.
    TStringStream S(Data);
    TDateTime Served = 0, Uploaded = 0;
    bool NU = false;
    const int64_t Stamp = 133800000000000000LL;
    Drive->UploadFromStream(nullptr, It, UTF8Decode(It->FileNameUTF8()),
                            UTF8Decode(It->FileNameUTF8()), &S, Served, u"", &Stamp, nullptr,
                            &Uploaded, NU);
  }
};

void WriteFile(const std::string& Path, const std::string& Data, time_t Mtime) {
  std::filesystem::create_directories(std::filesystem::path(Path).parent_path());
  // The temporary stream is closed at the end of this statement. The time must be set after that,
  // as a later flush would replace it with the current time.
  std::ofstream(Path, std::ios::binary) << Data;
  timespec Ts[2] = {{Mtime, 0}, {Mtime, 0}};
  utimensat(AT_FDCWD, Path.c_str(), Ts, 0);
}

void BM_B2Uploads(benchmark::State& State) {
  TEnv& E = Env();
  // SkipWithError only marks the run as failed and does not leave the function, hence the return
  // after it.
  if (!E.Error.empty()) {
    State.SkipWithError(E.Error.c_str());
    return;
  }
  const int N = Small() ? 50 : 5000;
  const std::string Src = E.Root + "/uploads";
  std::vector<std::string> Data;
  for (int I = 0; I < N; ++I) {
    // Ours uploads from memory and rclone reads the files, both with the same bytes. The index as
    // seed makes the contents differ from file to file.
    Data.push_back(Bytes(4096, unsigned(I)));
    WriteFile(Src + "/f" + std::to_string(I) + ".bin", Data.back(), 1700000000);
  }
  std::vector<double> Ours, Theirs;
  int Round = 0;
  for (auto _ : State) {
    for (int R = 0; R < Rounds(); ++R, ++Round) {
      // A new base folder per round ("up0", "up1") keeps the target empty for both programs.
      const std::string Base = "up" + std::to_string(Round);
      auto T0 = std::chrono::steady_clock::now();
      {
        // The time of ours covers the whole job: connecting, authorising, listing, the uploads and
        // taking the drives down, as rclone's covers its whole process.
        TJob J("qv-bench-ours", Base);
        J.List();
        const int Conns = J.Main->GetMaxParallelUploads();
        std::vector<std::unique_ptr<TOrbB2DriveGlueClass>> Drives;
        std::vector<TCustomCloudItem*> Items;
        for (int C = 0; C < Conns; ++C)
          Drives.push_back(J.MakeDrive(J.Main.get()));
        // All items are added here, before the threads start, so that the collection does not
        // change while they work on its items.
        for (int I = 0; I < N; ++I) {
          TCustomCloudItem* It = GetBaseFolderItems(J.Main.get())->Add();
          It->SetFileNameUTF8("f" + std::to_string(I) + ".bin");
          It->SetItemType(ciFile);
          Items.push_back(It);
        }
        std::vector<std::thread> Threads;
        // Next hands each index to exactly one thread. Each thread stops at its first index of N
        // or more, so with 50 files and 10 threads Next ends at 60.
        std::atomic<int> Next{0}, Failed{0};
        for (int C = 0; C < Conns; ++C)
          Threads.emplace_back([&, C] {
            for (int I; (I = Next.fetch_add(1)) < N;)
              try {
                J.Upload(Drives[size_t(C)].get(), Items[size_t(I)], Data[size_t(I)]);
              } catch (...) {
                // An exception leaving a thread's function would end the process, so it is counted
                // here and reported after the join.
                Failed++;
              }
          });
        for (auto& T : Threads)
          T.join();
        if (Failed) {
          State.SkipWithError("an upload of ours failed");
          return;
        }
        // The further connections were created with J.Main and go while it is still alive.
        Drives.clear();
      }
      Ours.push_back(SecondsSince(T0));
      T0 = std::chrono::steady_clock::now();
      const std::string Err = E.Rclone(
          {"copy", Src, "qb:qv-bench-rclone/" + Base, "--transfers", "10", "--checkers", "10"});
      Theirs.push_back(SecondsSince(T0));
      if (!Err.empty()) {
        State.SkipWithError(Err.c_str());
        return;
      }
    }
  }
  State.counters["ours_s"] = Median(Ours);
  State.counters["rclone_s"] = Median(Theirs);
  // The ratio of the two medians, not the median of the rounds' ratios: 2 s against 4 s gives 0.5.
  // The lower bound avoids a division by zero.
  State.counters["ratio"] = Median(Ours) / std::max(1e-9, Median(Theirs));
  State.counters["files"] = N;
}
// The state loop runs once and the repeats are the rounds inside it, so the framework's own time
// spans both programs; the counters hold the separate figures.
BENCHMARK(BM_B2Uploads)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_B2LargeFile(benchmark::State& State) {
  TEnv& E = Env();
  if (!E.Error.empty()) {
    State.SkipWithError(E.Error.c_str());
    return;
  }
  const size_t Size = Small() ? 20 * 1048576 : 250 * 1048576;
  const std::string Data = Bytes(Size, 99);
  const std::string Src = E.Root + "/large";
  WriteFile(Src + "/large.bin", Data, 1700000000);
  std::vector<double> Ours, Theirs;
  int Round = 0;
  for (auto _ : State) {
    for (int R = 0; R < Rounds(); ++R, ++Round) {
      const std::string Base = "large" + std::to_string(Round);
      auto T0 = std::chrono::steady_clock::now();
      try {
        TJob J("qv-bench-ours", Base);
        // Small: parts of 5 MiB, so that it is a large file all the same.
        if (Small()) J.Main->PartSize = 5242880;
        J.List();
        TCustomCloudItem* It = GetBaseFolderItems(J.Main.get())->Add();
        It->SetFileNameUTF8("large.bin");
        It->SetItemType(ciFile);
        // The main drive uploads the file itself; no further connections are made here.
        J.Upload(J.Main.get(), It, Data);
      } catch (const std::exception& X) {
        State.SkipWithError(X.what());
        return;
      }
      Ours.push_back(SecondsSince(T0));
      T0 = std::chrono::steady_clock::now();
      std::vector<std::string> Args{"copy", Src, "qb:qv-bench-rclone/" + Base, "--transfers", "3"};
      if (Small()) {
        // The cutoff of 10M puts the 20 MiB file above it, so rclone also sends it in chunks: four
        // of 5 MiB, like ours.
        Args.insert(Args.end(), {"--b2-upload-cutoff", "10M", "--b2-chunk-size", "5M"});
      }
      const std::string Err = E.Rclone(Args);
      Theirs.push_back(SecondsSince(T0));
      if (!Err.empty()) {
        State.SkipWithError(Err.c_str());
        return;
      }
    }
  }
  const double MB = double(Size) / 1048576.0;
  State.counters["ours_MBps"] = MB / std::max(1e-9, Median(Ours));
  State.counters["rclone_MBps"] = MB / std::max(1e-9, Median(Theirs));
  // This compares times, not rates, so it falls below 1 when ours_MBps is the higher one.
  State.counters["ratio"] = Median(Ours) / std::max(1e-9, Median(Theirs));
}
BENCHMARK(BM_B2LargeFile)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_B2NothingToDo(benchmark::State& State) {
  TEnv& E = Env();
  if (!E.Error.empty()) {
    State.SkipWithError(E.Error.c_str());
    return;
  }
  const int N = Small() ? 400 : 20000;
  const time_t Mtime = 1700000000;
  const std::string Src = E.Root + "/same";
  // The same files here and in both buckets: 100 per folder, stored with
  // the local time as the modification time.
  for (const char* Bucket : {"qv-bench-same-ours", "qv-bench-same-rc"}) {
    const bool First = std::string(Bucket) == "qv-bench-same-ours";
    // Seeded in batches of 1,000 files a request: 20 requests per bucket for 20,000 files, a
    // single one for 400.
    for (int From = 0; From < N; From += 1000) {
      std::string Body = std::string("{\"bucketName\":\"") + Bucket + "\",\"files\":[";
      for (int I = From; I < std::min(N, From + 1000); ++I) {
        // File 1234 becomes d12/f1234.txt.
        const std::string Rel = "d" + std::to_string(I / 100) + "/f" + std::to_string(I) + ".txt";
        const std::string Data = "file " + std::to_string(I);
        if (First) WriteFile(Src + "/" + Rel, Data, Mtime);
        // The stored time is the local one in milliseconds, 1700000000 becoming 1700000000000.
        // Name, size and time must all match the local file, or rclone would have something to do.
        Body += std::string(I > From ? "," : "") + "{\"fileName\":\"Base/" + Rel +
                "\",\"data\":\"" + Base64(Data) +
                "\",\"fileInfo\":{\"src_last_modified_millis\":\"" +
                std::to_string(int64_t(Mtime) * 1000) + "\"}}";
      }
      Body += "]}";
      if (E.Server.Request("POST", "/_control/b2/seed", Body, "", 120000).Status != 200) {
        State.SkipWithError("seeding the server failed");
        return;
      }
    }
  }
  std::vector<double> Ours, Theirs;
  for (auto _ : State) {
    for (int R = 0; R < Rounds(); ++R) {
      auto T0 = std::chrono::steady_clock::now();
      size_t Local = 0;
      try {
        // A new job each round, so that authorisation, bucket check and listing are timed every
        // time.
        TJob J("qv-bench-same-ours", "Base");
        J.List();
        std::error_code Ec;
        for (const auto& F : std::filesystem::recursive_directory_iterator(Src, Ec)) {
          struct stat St {};
          // Folders count too: 400 files in 4 folders give 404.
          if (::stat(F.path().c_str(), &St) == 0) ++Local;
        }
      } catch (const std::exception& X) {
        State.SkipWithError(X.what());
        return;
      }
      Ours.push_back(SecondsSince(T0));
      // With an error code passed in, a missing folder yields an empty walk and no exception; this
      // check keeps such a round from counting as a fast one.
      if (Local == 0) {
        State.SkipWithError("the local folder is empty");
        return;
      }
      T0 = std::chrono::steady_clock::now();
      const std::string Err =
          E.Rclone({"sync", Src, "qb:qv-bench-same-rc/Base", "--checkers", "8"});
      Theirs.push_back(SecondsSince(T0));
      if (!Err.empty()) {
        State.SkipWithError(Err.c_str());
        return;
      }
    }
  }
  State.counters["ours_s"] = Median(Ours);
  State.counters["rclone_s"] = Median(Theirs);
  State.counters["ratio"] = Median(Ours) / std::max(1e-9, Median(Theirs));
  State.counters["files"] = N;
}
BENCHMARK(BM_B2NothingToDo)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
