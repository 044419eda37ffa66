#include "StopSignals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "Basics.h"
#include "ConsoleApplication.h"
#include "ConsoleKeys.h"
#include "QVCheckpoints.h"

namespace {

std::atomic<bool> Stop{false};
// Signals a thread that does not block them took (the database engine runs
// such a thread): the handler only counts, the watcher acts.
std::atomic<int> CaughtSignal{0};
std::atomic<int> CaughtCount{0};
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<bool> EndWatch{false};
std::atomic<bool> WatchInput{false};
std::thread Watcher;

sigset_t StopSet() {
  sigset_t S;
  sigemptyset(&S);
  sigaddset(&S, SIGTERM);
  sigaddset(&S, SIGINT);
  return S;
}

// A second signal while the runs stop ends the program at once, by the
// signal's own default action: whoever sends it wants no more waiting. A file
// being copied then stays under its interim name, never half-written under
// its final one.
[[noreturn]] void EndAtOnce(int Sig) {
  static const char Text[] = "Stopping at once.\n";
  const ssize_t W = write(2, Text, sizeof Text - 1);
  (void)W;
  struct sigaction Sa {};
  Sa.sa_handler = SIG_DFL;
  sigemptyset(&Sa.sa_mask);
  sigaction(Sig, &Sa, nullptr);
  sigset_t One;
  sigemptyset(&One);
  sigaddset(&One, Sig);
  pthread_sigmask(SIG_UNBLOCK, &One, nullptr);
  raise(Sig);
  _exit(128 + Sig);
}

void OnStopSignal(int Sig) {
  CaughtSignal = Sig;
  CaughtCount.fetch_add(1);
}

// Our handler for both signals, again when another took its place: the
// database engine installs its own while it attaches.
void KeepHandler() {
  for (int Sig : {SIGTERM, SIGINT}) {
    struct sigaction Now {};
    sigaction(Sig, nullptr, &Now);
    if (Now.sa_handler == OnStopSignal) continue;
    struct sigaction Sa {};
    Sa.sa_handler = OnStopSignal;
    sigemptyset(&Sa.sa_mask);
    Sa.sa_flags = SA_RESTART;
    sigaction(Sig, &Sa, nullptr);
  }
}

void OnSignal(int Sig) {
  if (Stop) EndAtOnce(Sig);
  RequestStop(Sig == SIGTERM ? "SIGTERM" : "SIGINT");
}

std::atomic<bool> StopForTodayAsked{false};

// The one letter of a line between blanks, or 0.
char LetterOfLine(const std::string& Line) {
  size_t B = 0, E = Line.size();
  while (B < E && (Line[B] == ' ' || Line[B] == '\t'))
    ++B;
  while (E > B && (Line[E - 1] == ' ' || Line[E - 1] == '\t'))
    --E;
  return E == B + 1 ? char(Line[B] | 0x20) : 0;
}

// What EndStopWatcher queues to the watcher, so that the program does not
// wait out the watcher's pause at its end.
constexpr int WakeUpValue = 0x51564557;

void Watch() {
  const sigset_t Set = StopSet();
  bool InputOpen = true;
  while (!EndWatch) {
    // Short waits: the thread ends soon after EndStopWatcher, and the input
    // is looked at in between.
    const timespec Wait{0, 100'000'000};
    siginfo_t Info{};
    const int Sig = sigtimedwait(&Set, &Info, &Wait);
    // EndStopWatcher's wake-up, no stop.
    if (Sig == SIGTERM && Info.si_code == SI_QUEUE && Info.si_pid == getpid() &&
        Info.si_value.sival_int == WakeUpValue)
      continue;
    if (Sig == SIGTERM || Sig == SIGINT) {
      OnSignal(Sig);
      continue;
    }
    for (int n = CaughtCount.exchange(0); n > 0; --n)
      OnSignal(CaughtSignal);
    KeepHandler();
    if (!InputOpen || !WatchInput || Stop) continue;
    std::string Line;
    const int R = PollConsoleLine(100, Line);
    if (R < 0)
      InputOpen = false; // nothing more can come: the signals stay
    else if (R > 0 && LetterOfLine(Line) == 'q')
      RequestStop("q + Enter");
    else if (R > 0 && LetterOfLine(Line) == 't')
      StopForTodayAsked = true;
  }
}

} // namespace

void BlockStopSignals() {
  const sigset_t Set = StopSet();
  pthread_sigmask(SIG_BLOCK, &Set, nullptr);
  KeepHandler();
}

void StartStopWatcher() {
  if (Watcher.joinable()) return;
  EndWatch = false;
  Watcher = std::thread(Watch);
}

void EndStopWatcher() {
  if (!Watcher.joinable()) return;
  EndWatch = true;
  sigval V{};
  V.sival_int = WakeUpValue;
  pthread_sigqueue(Watcher.native_handle(), SIGTERM, V);
  Watcher.join();
}

void WatchConsoleForStop(bool On) {
  WatchInput = On;
}

bool StopRequested() {
  return Stop;
}

bool TakeStopForTodayRequest() {
  return StopForTodayAsked.exchange(false);
}

namespace {
std::atomic<void (*)()> StopHook{nullptr};
} // namespace

void SetStopHook(void (*Hook)()) {
  StopHook = Hook;
}

void RequestStop(const char* Why) {
  if (Stop.exchange(true)) return;
  CheckpointAnsi(std::string("StopRequested:") + Why);
  ConsoleMessage(u"*** Stopping (" + UTF8Decode(Why) + u"): aborting the runs ...");
  // The runs' own poll turns the program-wide flag into their abort; no
  // further run starts once the application is told to terminate.
  ProgramAbortFlag = true;
  if (void (*Hook)() = StopHook.load()) Hook();
  ConsoleApplication().TerminateAndWake();
}
