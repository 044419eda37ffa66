// A byte channel to a local process, standing in for an SSH session channel
// in tests: a shell on a terminal (as a shell channel with a terminal), or a
// command such as "scp -t" over pipes (as an exec channel).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "SshChannel.h"

class TSshPipeChannel : public TSshByteChannel {
public:
  // Runs Argv in Dir with Env ("NAME=value") added; Terminal puts its three
  // streams on a new terminal, else stdin, stdout and stderr are pipes.
  TSshPipeChannel(const std::vector<std::string>& Argv, const std::string& Dir, bool Terminal,
                  const std::vector<std::string>& Env = {}) {
    signal(SIGPIPE, SIG_IGN);
    int In[2] = {-1, -1}, Out[2] = {-1, -1}, Err[2] = {-1, -1};
    std::string SlaveName;
    if (Terminal) {
      FMaster = posix_openpt(O_RDWR | O_NOCTTY);
      if (FMaster < 0 || grantpt(FMaster) != 0 || unlockpt(FMaster) != 0)
        throw ENetError("no terminal");
      SlaveName = ptsname(FMaster);
    } else if (pipe(In) != 0 || pipe(Out) != 0 || pipe(Err) != 0) {
      throw ENetError("no pipe");
    }
    std::vector<char*> Args;
    for (const std::string& A : Argv)
      Args.push_back(const_cast<char*>(A.c_str()));
    Args.push_back(nullptr);
    FPid = fork();
    if (FPid < 0) throw ENetError("fork failed");
    if (FPid == 0) {
      if (Terminal) {
        setsid();
        const int Slave = open(SlaveName.c_str(), O_RDWR);
        if (Slave < 0) _exit(126);
        ioctl(Slave, TIOCSCTTY, 0);
        dup2(Slave, 0);
        dup2(Slave, 1);
        dup2(Slave, 2);
        close(FMaster);
        if (Slave > 2) close(Slave);
      } else {
        dup2(In[0], 0);
        dup2(Out[1], 1);
        dup2(Err[1], 2);
        for (int* P : {In, Out, Err}) {
          close(P[0]);
          close(P[1]);
        }
      }
      if (chdir(Dir.c_str()) != 0) _exit(126);
      for (const std::string& E : Env)
        putenv(const_cast<char*>(E.c_str()));
      execvp(Args[0], Args.data());
      _exit(127);
    }
    if (Terminal) {
      FIn = FOut = FMaster;
    } else {
      close(In[0]);
      close(Out[1]);
      close(Err[1]);
      FIn = In[1];
      FOut = Out[0];
      FErr = Err[0];
      fcntl(FErr, F_SETFL, O_NONBLOCK);
    }
  }
  ~TSshPipeChannel() override { Close(); }

  void Write(const void* Data, size_t Size) override {
    const char* P = static_cast<const char*>(Data);
    while (Size > 0) {
      if (FIn < 0) throw ENetError("channel closed");
      pollfd Fd{FIn, POLLOUT, 0};
      if (poll(&Fd, 1, 30000) <= 0) throw ENetTimeout("write time-out");
      const ssize_t N = write(FIn, P, Size);
      if (N < 0 && errno == EINTR) continue;
      if (N <= 0) throw ENetError("channel closed");
      P += N;
      Size -= static_cast<size_t>(N);
    }
  }
  using TSshByteChannel::Write;

  size_t Read(void* Data, size_t Size, int TimeoutMs) override {
    if (FOut < 0) return 0;
    pollfd Fd{FOut, POLLIN, 0};
    const int R = poll(&Fd, 1, TimeoutMs);
    if (R == 0) throw ENetTimeout("read time-out");
    const ssize_t N = read(FOut, Data, Size);
    // A terminal whose last process ended reads as EIO: the end.
    return N > 0 ? static_cast<size_t>(N) : 0;
  }

  std::string TakeStdErr() override {
    std::string R;
    char Buf[4096];
    ssize_t N;
    while (FErr >= 0 && (N = read(FErr, Buf, sizeof Buf)) > 0)
      R.append(Buf, static_cast<size_t>(N));
    return R;
  }

  void SendEof() override {
    if (FMaster >= 0)
      Write("\x04", 1);
    else if (FIn >= 0) {
      close(FIn);
      FIn = -1;
    }
  }

  int ExitStatus() override {
    if (FPid > 0 && FStatus < 0) {
      int S = 0;
      if (waitpid(FPid, &S, WNOHANG) == FPid) FStatus = WIFEXITED(S) ? WEXITSTATUS(S) : 255;
    }
    return FStatus;
  }

  // The exit status once the process ended within WaitMs, else -1.
  int WaitExit(int WaitMs) {
    for (int i = 0; i < WaitMs / 20 && ExitStatus() < 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ExitStatus();
  }

  void Close() override {
    if (FPid > 0 && ExitStatus() < 0) {
      kill(FPid, SIGKILL);
      int S = 0;
      waitpid(FPid, &S, 0);
      FStatus = 255;
    }
    FPid = -1;
    for (int* Fd : {&FIn, &FOut, &FErr})
      if (*Fd >= 0 && *Fd != FMaster) close(*Fd);
    if (FMaster >= 0) close(FMaster);
    FIn = FOut = FErr = FMaster = -1;
  }

private:
  pid_t FPid = -1;
  int FStatus = -1;
  int FMaster = -1, FIn = -1, FOut = -1, FErr = -1;
};

#include "SshShell.h"

// An interactive /bin/sh on a terminal in Dir, prepared as the shell adapter
// prepares a login shell (prompt marker, raw mode for SCP or no echo).
struct TLocalShell {
  TLocalShell(const std::string& Dir, bool UseSCP, const std::vector<std::string>& Env = {})
      : Channel({"/bin/sh", "-i"}, Dir, true, Env), Shell(Channel, &Aborting) {
    Shell.SetUpShell(UseSCP, 10000);
  }
  // The cleaned output of Command (a line feed sent first).
  AnsiString Run(const AnsiString& Command, int TimeoutMs = 10000) {
    AnsiString Out;
    Shell.RunShellCommand(Out, Command, TimeoutMs, false, "", "", nullptr, nullptr, false, true);
    return Out;
  }
  std::atomic<bool> Aborting{false};
  TSshPipeChannel Channel;
  TSshShell Shell;
};
