// The web GUI under its browsers' polling: 50 logged-in sessions each ask
// "post_checkforevent.php" once a second for a minute (QV_BENCH_SECONDS
// seconds; QV_BENCH_SMALL: 3). The browsers are a child process, so that
// the server's processor time is the parent's alone.
// Counters: the 50th and 99th percentile of a poll's answer time (ms; goal
// of the 99th: at most 50), the server's processor time in percent of one
// core (goal: at most 10), and the resident memory the sessions added per
// session (KiB; goal: at most 1024).
// And the profile list of 1,000 stored profiles (QV_BENCH_SMALL: 120) in
// headless Chromium: the time from a click on the next page until its rows
// are shown (goal: at most 1 s), five pages; counters in milliseconds.
#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "OrbWebServ.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "SyncProfileBaseClass.h"
#include "WebHost.h"
#include "peers/Browser.h"
#include "peers/ServerFixture.h"

namespace {

constexpr int Sessions = 50;

int Seconds() {
  if (const char* S = std::getenv("QV_BENCH_SECONDS")) return std::max(1, std::atoi(S));
  return std::getenv("QV_BENCH_SMALL") ? 3 : 60;
}

size_t Collect(char* P, size_t S, size_t N, void* Out) {
  static_cast<std::string*>(Out)->append(P, S * N);
  return S * N;
}

size_t CollectHeader(char* P, size_t S, size_t N, void* Out) {
  const std::string L(P, S * N);
  if (L.rfind("Set-Cookie: ", 0) == 0)
    *static_cast<std::string*>(Out) = L.substr(12, L.find(';') - 12);
  return S * N;
}

struct TSessionKeys {
  std::string Token, Cookie;
};

TSessionKeys Login(uint16_t Port) {
  TSessionKeys K;
  std::string Body;
  CURL* C = curl_easy_init();
  const std::string Url = "http://127.0.0.1:" + std::to_string(Port) + "/post_applogin.php";
  curl_easy_setopt(C, CURLOPT_URL, Url.c_str());
  curl_easy_setopt(C, CURLOPT_POSTFIELDS, "login=admin&password=bench%20pass");
  curl_easy_setopt(C, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(C, CURLOPT_WRITEDATA, &Body);
  curl_easy_setopt(C, CURLOPT_HEADERFUNCTION, &CollectHeader);
  curl_easy_setopt(C, CURLOPT_HEADERDATA, &K.Cookie);
  curl_easy_perform(C);
  curl_easy_cleanup(C);
  const size_t At = Body.find("\"session_token\":\"");
  if (At != std::string::npos) {
    const size_t From = At + 17;
    K.Token = Body.substr(From, Body.find('"', From) - From);
  }
  return K;
}

long RssKB() {
  std::ifstream In("/proc/self/status");
  for (std::string L; std::getline(In, L);)
    if (L.rfind("VmRSS:", 0) == 0) return std::atol(L.c_str() + 6);
  return 0;
}

double CpuSeconds() {
  rusage R{};
  getrusage(RUSAGE_SELF, &R);
  return R.ru_utime.tv_sec + R.ru_stime.tv_sec + (R.ru_utime.tv_usec + R.ru_stime.tv_usec) / 1e6;
}

// The browsers: one thread a session, a poll a second; the answer times in
// milliseconds, sorted, written to Out.
void Browsers(uint16_t Port, const std::vector<TSessionKeys>& Keys, int Duration, int Out) {
  std::vector<std::vector<double>> Times(Keys.size());
  std::vector<std::thread> Threads;
  for (size_t I = 0; I < Keys.size(); ++I)
    Threads.emplace_back([&, I] {
      CURL* C = curl_easy_init();
      const std::string Url =
          "http://127.0.0.1:" + std::to_string(Port) + "/post_checkforevent.php";
      const std::string Post =
          "{\"profiles\":\"\",\"token\":\"" + Keys[I].Token + "\",\"ReadyForUIMsg\":\"true\"}";
      curl_slist* H = curl_slist_append(nullptr, ("Cookie: " + Keys[I].Cookie).c_str());
      H = curl_slist_append(H, "Content-Type: application/x-www-form-urlencoded");
      std::string Body;
      curl_easy_setopt(C, CURLOPT_URL, Url.c_str());
      curl_easy_setopt(C, CURLOPT_HTTPHEADER, H);
      curl_easy_setopt(C, CURLOPT_POSTFIELDS, Post.c_str());
      curl_easy_setopt(C, CURLOPT_WRITEFUNCTION, &Collect);
      curl_easy_setopt(C, CURLOPT_WRITEDATA, &Body);
      curl_easy_setopt(C, CURLOPT_TIMEOUT, 10L);
      // The sessions start spread over the first second, as browsers do.
      auto Next = std::chrono::steady_clock::now() + std::chrono::milliseconds(20 * I);
      for (int R = 0; R < Duration; ++R) {
        std::this_thread::sleep_until(Next);
        Next += std::chrono::seconds(1);
        Body.clear();
        const auto T0 = std::chrono::steady_clock::now();
        const bool Ok =
            curl_easy_perform(C) == CURLE_OK && Body.find("scheduler_state") != std::string::npos;
        const double Ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - T0)
                .count();
        Times[I].push_back(Ok ? Ms : 1e9);
      }
      curl_slist_free_all(H);
      curl_easy_cleanup(C);
    });
  for (auto& T : Threads)
    T.join();
  std::vector<double> All;
  for (const auto& T : Times)
    All.insert(All.end(), T.begin(), T.end());
  std::sort(All.begin(), All.end());
  const size_t N = All.size();
  (void)!write(Out, &N, sizeof N);
  (void)!write(Out, All.data(), N * sizeof(double));
}

// A configuration in Dir with the web GUI on 127.0.0.1 and a free port,
// and its login; the port.
uint16_t ConfigureWebServer(const std::string& Dir) {
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Dir + "/cfg.ini"));
  QVUseIniRead = nullptr;
  const uint16_t Port = peers::FreeLocalPort();
  WriteSettingValue(u"IP1", u"127.0.0.1", u"WebServer");
  WriteSettingValue(u"Port1", IntToStr(Port), u"WebServer");
  WriteSettingValue(u"Username", u"admin", u"WebServer");
  WriteSettingValue(u"Password", WebPasswordHash(u"bench pass"), u"WebServer");
  return Port;
}

void BM_PollingSessions(benchmark::State& State) {
  char Template[] = "/tmp/qvbench-webpoll-XXXXXX";
  if (!mkdtemp(Template)) {
    State.SkipWithError("no temporary folder");
    return;
  }
  const std::string Dir = Template;
  const uint16_t Port = ConfigureWebServer(Dir);
  InstallWebHost();
  if (StartInternalWebServer().find(u"Web server started") == UnicodeString::npos) {
    State.SkipWithError("the web server did not start");
    return;
  }
  const int Duration = Seconds();
  for (auto _ : State) {
    const long Before = RssKB();
    std::vector<TSessionKeys> Keys;
    for (int I = 0; I < Sessions; ++I)
      Keys.push_back(Login(Port));
    int P[2];
    if (pipe(P) != 0) return;
    const double Cpu0 = CpuSeconds();
    const auto T0 = std::chrono::steady_clock::now();
    const pid_t Child = fork();
    if (Child == 0) {
      close(P[0]);
      Browsers(Port, Keys, Duration, P[1]);
      _exit(0);
    }
    close(P[1]);
    size_t N = 0;
    std::vector<double> All;
    if (read(P[0], &N, sizeof N) == sizeof N) {
      All.resize(N);
      size_t Got = 0;
      while (Got < N * sizeof(double)) {
        const ssize_t R =
            read(P[0], reinterpret_cast<char*>(All.data()) + Got, N * sizeof(double) - Got);
        if (R <= 0) break;
        Got += size_t(R);
      }
    }
    close(P[0]);
    waitpid(Child, nullptr, 0);
    const double Wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
    const double Cpu = CpuSeconds() - Cpu0;
    if (All.empty()) {
      State.SkipWithError("no poll answered");
      break;
    }
    State.counters["polls"] = double(All.size());
    State.counters["p50_ms"] = All[All.size() / 2];
    State.counters["p99_ms"] = All[std::min(All.size() - 1, All.size() * 99 / 100)];
    State.counters["server_cpu_pct"] = 100.0 * Cpu / Wall;
    State.counters["kib_per_session"] = double(RssKB() - Before) / Sessions;
  }
  StopInternalWebServer();
  DoneQVUtilsSettings();
  std::filesystem::remove_all(Dir);
}

void BM_ProfileListInBrowser(benchmark::State& State) {
  char Template[] = "/tmp/qvbench-webgrid-XXXXXX";
  if (!mkdtemp(Template)) return State.SkipWithError("no temporary folder");
  const std::string Dir = Template;
  const uint16_t Port = ConfigureWebServer(Dir);
  const int Profiles = std::getenv("QV_BENCH_SMALL") ? 120 : 1000;
  for (int I = 0; I < Profiles; ++I) {
    tSyncProfileBase P(UTF8Decode("Profile " + std::to_string(10000 + I)));
    P.StoredLeftPath = P.LeftPath = UTF8Decode(Dir + "/left/");
    P.StoredRightPath = P.RightPath = UTF8Decode(Dir + "/right/");
    P.LeftToRight = true;
    P.SaveToRegistry(true);
  }
  InstallWebHost();
  if (StartInternalWebServer().find(u"Web server started") == UnicodeString::npos)
    return State.SkipWithError("the web server did not start");
  peers::TBrowser B;
  std::string Error;
  if (!B.Start(Dir + "/browser", Error)) return State.SkipWithError(Error.c_str());
  const std::string Url = "http://127.0.0.1:" + std::to_string(Port) + "/";
  B.Go(Url);
  B.Type("#login-name", "admin");
  B.Type("#login-password", "bench pass");
  B.Click("#login-submit");
  const char* First = "#profiles tbody tr:first-child .name";
  if (B.WaitFor("#profiles tbody tr:nth-child(20)", 30000).empty())
    return State.SkipWithError("the profile list did not show");
  std::vector<double> Ms;
  for (auto _ : State) {
    for (int Page = 0; Page < 5; ++Page) {
      const std::string Before = B.Text(First);
      const auto T0 = std::chrono::steady_clock::now();
      B.Click("#page-next");
      while (B.Text(First) == Before &&
             std::chrono::steady_clock::now() - T0 < std::chrono::seconds(30)) {
      }
      Ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - T0).count());
    }
  }
  std::sort(Ms.begin(), Ms.end());
  State.counters["median_ms"] = Ms[Ms.size() / 2];
  State.counters["max_ms"] = Ms.back();
  B.Stop();
  StopInternalWebServer();
  DoneQVUtilsSettings();
  std::filesystem::remove_all(Dir);
}

} // namespace

BENCHMARK(BM_ProfileListInBrowser)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_PollingSessions)->Unit(benchmark::kSecond)->Iterations(1);

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_ALL);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
