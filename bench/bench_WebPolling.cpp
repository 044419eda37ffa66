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
// And the server's processor time per poll beside lighttpd's for a static
// file (BM_PollingBesideStaticServer; goal: at most 4 times).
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
#include "peers/WebServers.h"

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

// Every cookie the login sets (the session's and the device's), as a
// Cookie header gives them back.
size_t CollectHeader(char* P, size_t S, size_t N, void* Out) {
  const std::string L(P, S * N);
  if (L.rfind("Set-Cookie: ", 0) == 0) {
    auto& Cookies = *static_cast<std::string*>(Out);
    Cookies += (Cookies.empty() ? "" : "; ") + L.substr(12, L.find_first_of(";\r\n") - 12);
  }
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

// What one session asks once a second: a POST when Post is not empty, and
// the text its answer must hold.
struct TPoll {
  std::string Url, Post, Cookie, Expect;
};

// The GUI's poll of a logged-in session.
TPoll GuiPoll(uint16_t Port, const TSessionKeys& K) {
  return {"http://127.0.0.1:" + std::to_string(Port) + "/post_checkforevent.php",
          "{\"profiles\":\"\",\"token\":\"" + K.Token + "\",\"ReadyForUIMsg\":\"true\"}", K.Cookie,
          "scheduler_state"};
}

// The browsers: one thread a session, a poll a second; the answer times in
// milliseconds, sorted, written to Out.
void Browsers(const std::vector<TPoll>& Polls, int Duration, int Out) {
  std::vector<std::vector<double>> Times(Polls.size());
  std::vector<std::thread> Threads;
  for (size_t I = 0; I < Polls.size(); ++I)
    Threads.emplace_back([&, I] {
      const TPoll& P = Polls[I];
      CURL* C = curl_easy_init();
      curl_slist* H = nullptr;
      if (!P.Cookie.empty()) H = curl_slist_append(H, ("Cookie: " + P.Cookie).c_str());
      H = curl_slist_append(H, "Content-Type: application/x-www-form-urlencoded");
      std::string Body;
      curl_easy_setopt(C, CURLOPT_URL, P.Url.c_str());
      curl_easy_setopt(C, CURLOPT_HTTPHEADER, H);
      if (!P.Post.empty()) curl_easy_setopt(C, CURLOPT_POSTFIELDS, P.Post.c_str());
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
            curl_easy_perform(C) == CURLE_OK && Body.find(P.Expect) != std::string::npos;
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

// The browsers run as a child process for Duration seconds, so that a
// server in this process is timed alone; their sorted answer times.
std::vector<double> PollFromChild(const std::vector<TPoll>& Polls, int Duration) {
  int P[2];
  if (pipe(P) != 0) return {};
  const pid_t Child = fork();
  if (Child == 0) {
    close(P[0]);
    Browsers(Polls, Duration, P[1]);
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
    All.resize(Got / sizeof(double));
  }
  close(P[0]);
  waitpid(Child, nullptr, 0);
  return All;
}

// Polls answered in time (a failed one counts 1e9 ms).
size_t Answered(const std::vector<double>& Ms) {
  return size_t(std::count_if(Ms.begin(), Ms.end(), [](double M) { return M < 1e8; }));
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
    std::vector<TPoll> Polls;
    for (int I = 0; I < Sessions; ++I)
      Polls.push_back(GuiPoll(Port, Login(Port)));
    const double Cpu0 = CpuSeconds();
    const auto T0 = std::chrono::steady_clock::now();
    const std::vector<double> All = PollFromChild(Polls, Duration);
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

// The processor time of another process and all its threads, in seconds
// (the scheduler's nanoseconds: finer than the clock ticks of its stat).
double ProcessCpuSeconds(pid_t Pid) {
  double Ns = 0;
  std::error_code Ec;
  for (const auto& T :
       std::filesystem::directory_iterator("/proc/" + std::to_string(Pid) + "/task", Ec)) {
    std::ifstream In(T.path() / "schedstat");
    double Run = 0;
    if (In >> Run) Ns += Run;
  }
  return Ns / 1e9;
}

double Median(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  return V.empty() ? 0 : V[V.size() / 2];
}

// The same 50 sessions polling the GUI and, in turns in each round, a
// static file of the poll reply's size from lighttpd (build/peers): the
// processor time of each server per answered request. The goal: the GUI
// takes at most 4 times lighttpd's. QV_BENCH_ROUNDS rounds (3; at least 3
// count for a figure), QV_BENCH_SECONDS a pass (QV_BENCH_SMALL: 2).
void BM_PollingBesideStaticServer(benchmark::State& State) {
  char Template[] = "/tmp/qvbench-webstatic-XXXXXX";
  if (!mkdtemp(Template)) return State.SkipWithError("no temporary folder");
  const std::string Dir = Template;
  // Gone on every way out, after lighttpd (made later, so stopped first).
  struct TGone {
    std::string D;
    ~TGone() { std::filesystem::remove_all(D); }
  } Gone{Dir};
  const uint16_t Port = ConfigureWebServer(Dir);
  InstallWebHost();
  if (StartInternalWebServer().find(u"Web server started") == UnicodeString::npos)
    return State.SkipWithError("the web server did not start");
  std::vector<TPoll> Gui, Static;
  for (int I = 0; I < Sessions; ++I)
    Gui.push_back(GuiPoll(Port, Login(Port)));
  // The static file: one poll's answer, as the GUI gives it.
  std::string Reply;
  {
    CURL* C = curl_easy_init();
    curl_slist* H = curl_slist_append(nullptr, ("Cookie: " + Gui[0].Cookie).c_str());
    curl_easy_setopt(C, CURLOPT_URL, Gui[0].Url.c_str());
    curl_easy_setopt(C, CURLOPT_HTTPHEADER, H);
    curl_easy_setopt(C, CURLOPT_POSTFIELDS, Gui[0].Post.c_str());
    curl_easy_setopt(C, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(C, CURLOPT_WRITEDATA, &Reply);
    curl_easy_perform(C);
    curl_slist_free_all(H);
    curl_easy_cleanup(C);
  }
  if (Reply.find("scheduler_state") == std::string::npos)
    return State.SkipWithError(("the GUI's poll gave no state: " + Reply).c_str());
  peers::TWebServer Lighttpd(peers::TWebServerKind::Lighttpd, Dir + "/lighttpd");
  std::filesystem::create_directories(Dir + "/lighttpd");
  std::string Error;
  if (!Lighttpd.Start(Error)) return State.SkipWithError(("lighttpd: " + Error).c_str());
  { std::ofstream(Lighttpd.LocalData() + "/poll.txt", std::ios::binary) << Reply; }
  for (int I = 0; I < Sessions; ++I)
    Static.push_back({Lighttpd.BaseUrl() + "/poll.txt", "", "", "scheduler_state"});

  const char* R = std::getenv("QV_BENCH_ROUNDS");
  const int Rounds = std::max(3, R ? std::atoi(R) : 3);
  const int Duration = std::getenv("QV_BENCH_SECONDS") ? Seconds()
                       : std::getenv("QV_BENCH_SMALL") ? 2
                                                       : 20;
  std::vector<double> GuiUs, StaticUs, Ratios;
  for (auto _ : State) {
    for (int Round = 0; Round < Rounds; ++Round) {
      const double G0 = CpuSeconds();
      const size_t GuiDone = Answered(PollFromChild(Gui, Duration));
      const double GuiCpu = CpuSeconds() - G0;
      const double S0 = ProcessCpuSeconds(Lighttpd.Pid());
      const size_t StaticDone = Answered(PollFromChild(Static, Duration));
      const double StaticCpu = ProcessCpuSeconds(Lighttpd.Pid()) - S0;
      if (GuiDone == 0 || StaticDone == 0 || StaticCpu <= 0) {
        State.SkipWithError("a server answered no poll");
        break;
      }
      GuiUs.push_back(1e6 * GuiCpu / double(GuiDone));
      StaticUs.push_back(1e6 * StaticCpu / double(StaticDone));
      Ratios.push_back(GuiUs.back() / StaticUs.back());
    }
  }
  State.counters["rounds"] = double(Ratios.size());
  State.counters["gui_us_per_req"] = Median(GuiUs);
  State.counters["lighttpd_us_per_req"] = Median(StaticUs);
  State.counters["ratio"] = Median(Ratios);
  if (!Ratios.empty()) {
    State.counters["ratio_min"] = *std::min_element(Ratios.begin(), Ratios.end());
    State.counters["ratio_max"] = *std::max_element(Ratios.begin(), Ratios.end());
  }
  Lighttpd.Stop();
  StopInternalWebServer();
  DoneQVUtilsSettings();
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
BENCHMARK(BM_PollingBesideStaticServer)->Unit(benchmark::kSecond)->Iterations(1);

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_ALL);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
