// The program started in the background, for tests that watch it while it
// runs and stop it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

// The program started in the background, its output read as it comes and
// its standard input a pipe the test writes to.
class TStartedApp {
public:
  // OnTerminal: standard input is a terminal (a pseudo-terminal the test
  // types on), the program's own and in the foreground.
  // Prefix: words run before the program (setpriv and its switches).
  TStartedApp(const std::vector<std::string>& Args, const std::string& Home, const std::string& Cwd,
              bool OnTerminal = false, const std::vector<std::string>& Prefix = {}) {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return;
    std::string Slave;
    if (OnTerminal) {
      close(in[1]);
      in[1] = posix_openpt(O_RDWR | O_NOCTTY);
      if (in[1] < 0 || grantpt(in[1]) != 0 || unlockpt(in[1]) != 0) return;
      Slave = ptsname(in[1]);
    }
    const std::string Prog = ProgramUnderTestPath();
    Pid = fork();
    if (Pid == 0) {
      if (OnTerminal) {
        // A new session: the terminal opened first becomes its own.
        setsid();
        close(in[0]);
        in[0] = open(Slave.c_str(), O_RDWR);
      }
      dup2(out[1], 1);
      dup2(out[1], 2);
      dup2(in[0], 0);
      for (int fd : {out[0], out[1], in[0], in[1]})
        close(fd);
      if (chdir(Cwd.c_str()) != 0) _exit(126);
      setenv("HOME", Home.c_str(), 1);
      unsetenv("XDG_CONFIG_HOME");
      unsetenv("QUORVANTA_HOME");
      alarm(120);
      std::vector<char*> argv;
      for (const auto& a : Prefix)
        argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(const_cast<char*>(Prog.c_str()));
      for (const auto& a : Args)
        argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    Out = out[0];
    In = in[1];
  }
  ~TStartedApp() {
    if (Pid > 0 && Exit < 0) {
      kill(Pid, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
    if (Out >= 0) close(Out);
    if (In >= 0) close(In);
  }
  TStartedApp(const TStartedApp&) = delete;
  TStartedApp& operator=(const TStartedApp&) = delete;

  // Reads output until Done() holds; false when the output ended or
  // Timeout passed first.
  template <class F> bool ReadUntil(F&& Done, std::chrono::milliseconds Timeout) {
    const auto End = std::chrono::steady_clock::now() + Timeout;
    while (!Done()) {
      if (std::chrono::steady_clock::now() > End || !ReadSome(50)) return Done();
    }
    return true;
  }
  bool ReadUntilText(const std::string& Text, std::chrono::milliseconds Timeout) {
    return ReadUntil([&] { return Output.find(Text) != std::string::npos; }, Timeout);
  }
  // Takes what the pipe holds now without waiting: the program may have ended
  // with its last lines unread while others (its runners) keep the pipe open.
  void ReadWhatIsThere() {
    for (int I = 0; I < 256; ++I) {
      pollfd p{Out, POLLIN, 0};
      char buf[4096];
      if (poll(&p, 1, 0) <= 0) return;
      const ssize_t got = read(Out, buf, sizeof buf);
      if (got <= 0) return;
      Output.append(buf, size_t(got));
    }
  }
  void Type(const std::string& Text) {
    const ssize_t w = write(In, Text.data(), Text.size());
    (void)w;
  }
  // Reads the rest of the output and reaps the program; -1 when it did not
  // end within Timeout.
  int Wait(std::chrono::milliseconds Timeout) {
    const auto End = std::chrono::steady_clock::now() + Timeout;
    while (std::chrono::steady_clock::now() < End && ReadSome(50)) {
    }
    while (Exit < 0 && std::chrono::steady_clock::now() < End) {
      int status = 0;
      if (waitpid(Pid, &status, WNOHANG) == Pid)
        Exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Exit;
  }

  pid_t Pid = -1;
  int Exit = -1;
  std::string Output;

private:
  // False at the end of the output.
  bool ReadSome(int TimeoutMs) {
    pollfd p{Out, POLLIN, 0};
    if (poll(&p, 1, TimeoutMs) <= 0) return true;
    char buf[4096];
    const ssize_t got = read(Out, buf, sizeof buf);
    if (got <= 0) return false;
    Output.append(buf, size_t(got));
    return true;
  }
  int Out = -1, In = -1;
};

// Ends the processes of the program that run the configuration Ini (its
// thread runners, which stay 10 to 20 idle seconds after their last run
// and hold the output of the scheduler that started them): SIGTERM, then
// SIGKILL for those still there after 30 seconds (a runner under a sanitizer
// on a busy machine of two cores took over 10 to end). The configuration's path
// is the test's own, so no other run's process is met; Except (the
// scheduler the test waits for) is left alone. False when one needed
// SIGKILL.
inline bool EndProcessesOfConfiguration(const std::string& Ini, pid_t Except = -1) {
  const std::string Arg = "/INI=" + Ini;
  auto Holders = [&] {
    std::vector<pid_t> Found;
    std::error_code Ec;
    for (std::filesystem::directory_iterator It("/proc", Ec), End; !Ec && It != End;
         It.increment(Ec)) {
      const std::string Name = It->path().filename().string();
      if (Name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t Pid = pid_t(std::stol(Name));
      if (Pid == getpid() || Pid == Except) continue;
      // A zombie has ended; its parent reaps it.
      const std::string Stat = ReadFileText(It->path() / "stat");
      const size_t Close = Stat.rfind(')');
      if (Close != std::string::npos && Close + 2 < Stat.size() && Stat[Close + 2] == 'Z') continue;
      std::istringstream Args(ReadFileText(It->path() / "cmdline"));
      for (std::string A; std::getline(Args, A, '\0');)
        if (A == Arg) {
          Found.push_back(Pid);
          break;
        }
    }
    return Found;
  };
  for (const pid_t P : Holders())
    kill(P, SIGTERM);
  const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!Holders().empty() && std::chrono::steady_clock::now() < End)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::vector<pid_t> Left = Holders();
  for (const pid_t P : Left)
    kill(P, SIGKILL);
  return Left.empty();
}
