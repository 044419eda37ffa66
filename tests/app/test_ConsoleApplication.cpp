/*
 * Drives the console application's loop from a worker thread and from typed keys. The first two
 * tests queue lines on the worker and look in the captured output for what the main thread
 * printed. The key test forks a child whose standard input is a pseudo-terminal, types into the
 * master side and reads the result from the child's exit code.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>

#include <cstring>
#include <thread>

#include "AppTestSupport.h"
#include "Basics.h"
#include "ConsoleApplication.h"
#include "QVThreads.h"
#include "../Units/UnitsTestSupport.h"

namespace {

TEST(AppConsoleLoop, WorkerLinesAppearInOrderAndTerminateEndsTheLoop) {
  ConsoleCapture Console;
  CreateConsoleQueue();
  TConsoleApplication App;
  std::thread Worker([&] {
    for (int i = 0; i < 50; ++i)
      ConsoleMessage(u"worker line " + IntToStr(i), true);
    App.TerminateAndWake();
  });
  const auto Start = std::chrono::steady_clock::now();
  App.Run();
  Worker.join();
  // Prints whatever was still queued when the loop returned; the join before it means no more
  // lines can come.
  App.ProcessMessages();
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(5));
  const std::string T = Console.Text();
  // The Q hint is for a terminal only.
  EXPECT_EQ(T.find("Press Q to Quit.\n") != std::string::npos, isatty(0) == 1) << T;
  size_t At = 0;
  for (int i = 0; i < 50; ++i) {
    const size_t Next = T.find("worker line " + std::to_string(i) + "\n", At);
    ASSERT_NE(Next, std::string::npos) << i << "\n" << T;
    At = Next;
  }
  EXPECT_NE(T.find("Terminating.\n"), std::string::npos) << T;
  EXPECT_TRUE(App.Terminated());
  // A terminated loop returns at once.
  App.Run();
}

TEST(AppConsoleLoop, ProcessMessagesOnAWorkerDoesNothing) {
  ConsoleCapture Console;
  CreateConsoleQueue();
  TConsoleApplication App;
  std::thread Worker([&] {
    ConsoleMessage(u"queued by a worker", true);
    App.ProcessMessages(); // not the main thread: the line stays queued
  });
  Worker.join();
  EXPECT_EQ(Console.Text().find("queued by a worker"), std::string::npos);
  App.ProcessMessages();
  EXPECT_NE(Console.Text().find("queued by a worker"), std::string::npos);
}

// The loop in a child whose standard input is a terminal; Keys are typed
// into it after a moment. True when the loop ended within 5 seconds.
bool LoopEndsOnKeys(const char* Keys) {
  const int Master = posix_openpt(O_RDWR | O_NOCTTY);
  if (Master < 0 || grantpt(Master) != 0 || unlockpt(Master) != 0) return false;
  const std::string SlaveName = ptsname(Master);
  // Empties the stdio buffers first, or the child would inherit a copy of unwritten output.
  fflush(nullptr);
  const pid_t Kid = fork();
  if (Kid == 0) {
    setsid();
    const int Slave = open(SlaveName.c_str(), O_RDWR);
    if (Slave < 0) _exit(3);
    dup2(Slave, 0);
    const int Null = open("/dev/null", O_WRONLY);
    dup2(Null, 1);
    // Ends a child whose loop never returns, even if the parent is gone.
    alarm(10);
    TConsoleApplication App;
    App.Run();
    // Code 0 means that Run returned without Terminated being set.
    _exit(App.Terminated() ? 2 : 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (write(Master, Keys, strlen(Keys)) < 0) return false;
  bool Ended = false;
  // 50 polls of 100 ms make the 5 seconds.
  for (int i = 0; i < 50 && !Ended; ++i) {
    int Status = 0;
    if (waitpid(Kid, &Status, WNOHANG) == Kid) {
      Ended = WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!Ended) {
    kill(Kid, SIGKILL);
    waitpid(Kid, nullptr, 0);
  }
  close(Master);
  return Ended;
}

TEST(AppConsoleLoop, QEndsTheLoopOtherKeysDoNot) {
  EXPECT_TRUE(LoopEndsOnKeys("q"));
  // The x is passed over and the capital Q counts, with no Enter typed.
  EXPECT_TRUE(LoopEndsOnKeys("xQ"));
  EXPECT_FALSE(LoopEndsOnKeys("x"));
}

} // namespace
