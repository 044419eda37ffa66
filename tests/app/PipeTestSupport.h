// The other process of the pipe tests (qv_pipe_peer beside the program),
// its event lines read as they come, and the main thread's queue run while
// a test waits.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "PipeNames.h"
#include "SchedulerContact.h"
#include "SyncCommTypes.h"
#include "TestSupport.h"
#include "Threads.h"

// Reads one whole message (length word, then the bytes) from Fd.
inline bool ReadMessage(int Fd, std::vector<uint8_t>& M, int TimeoutMs) {
  auto ReadAll = [&](void* To, size_t N) {
    auto* P = static_cast<uint8_t*>(To);
    const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (N > 0) {
      pollfd Q{Fd, POLLIN, 0};
      if (std::chrono::steady_clock::now() > End || poll(&Q, 1, 100) < 0) return false;
      if (!(Q.revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = read(Fd, P, N);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        return false;
      }
      P += n;
      N -= size_t(n);
    }
    return true;
  };
  uint8_t L[4];
  if (!ReadAll(L, 4)) return false;
  M.resize(size_t(L[0]) | size_t(L[1]) << 8 | size_t(L[2]) << 16 | size_t(L[3]) << 24);
  return ReadAll(M.data(), M.size());
}

// Connects to the scheduler pipe of the configuration Ini (waiting up to
// 5 s); the descriptor, or -1 with Why.
inline int ConnectSchedulerOf(const std::string& Ini, UnicodeString& Why) {
  return ConnectSchedulerPipe(ConfigurationPipeName(MainSchedulerPipeName, UTF8Decode(Ini)), 5000,
                              Why);
}

inline std::string PipePeerPath() {
  const std::string P = ProgramUnderTestPath();
  return P.substr(0, P.find_last_of('/')) + "/qv_pipe_peer";
}

// Runs the main thread's queue until Done or Ms have passed; Done's value.
inline bool PumpUntil(const std::function<bool()>& Done, int Ms = 30000) {
  const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
  for (;;) {
    CheckSynchronize(10);
    if (Done()) return true;
    if (std::chrono::steady_clock::now() >= End) return false;
  }
}

inline uint32_t PatternSum(size_t Size, unsigned Seed) {
  uint32_t H = 2166136261u;
  for (size_t i = 0; i < Size; ++i)
    H = (H ^ uint8_t(i * 7 + Seed)) * 16777619u;
  return H;
}

inline std::vector<uint8_t> PatternBytes(size_t Size, unsigned Seed) {
  std::vector<uint8_t> B(Size);
  for (size_t i = 0; i < Size; ++i)
    B[i] = uint8_t(i * 7 + Seed);
  return B;
}

// The words that start a peer as uid 65534.
inline const std::vector<std::string> AsNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                                  "--clear-groups"};

// A pipe folder that root and uid 65534 can both write to (which neither
// may take); empty when the test does not run as root.
inline std::string PipeFolderForNobody(const std::string& Leaf) {
  const std::string Nobody = NobodyFolder();
  if (Nobody.empty()) return Nobody;
  const std::string Folder = Nobody + "/" + Leaf;
  mkdir(Folder.c_str(), 0777);
  chmod(Folder.c_str(), 0777);
  return Folder;
}

class TPipePeer {
public:
  // Prefix: words run before the peer (setpriv and its switches).
  TPipePeer(const std::string& Role, const std::string& Name,
            const std::vector<std::string>& Prefix = {}) {
    int Out[2], In[2];
    if (pipe(Out) != 0 || pipe(In) != 0) return;
    std::vector<std::string> Args = Prefix;
    Args.push_back(PipePeerPath());
    Args.push_back(Role);
    Args.push_back(Name);
    FPid = fork();
    if (FPid == 0) {
      dup2(Out[1], 1);
      dup2(In[0], 0);
      for (int Fd : {Out[0], Out[1], In[0], In[1]})
        close(Fd);
      alarm(120);
      std::vector<char*> Argv;
      for (auto& A : Args)
        Argv.push_back(A.data());
      Argv.push_back(nullptr);
      execvp(Argv[0], Argv.data());
      _exit(127);
    }
    close(Out[1]);
    close(In[0]);
    FOut = Out[0];
    FIn = In[1];
    fcntl(FOut, F_SETFL, O_NONBLOCK);
  }
  ~TPipePeer() {
    if (FIn >= 0) close(FIn);
    Wait();
    if (FOut >= 0) close(FOut);
  }
  TPipePeer(const TPipePeer&) = delete;
  TPipePeer& operator=(const TPipePeer&) = delete;

  void Send(const std::string& Line) {
    const std::string L = Line + "\n";
    (void)!write(FIn, L.data(), L.size());
  }
  // The next line starting with Prefix (earlier ones are kept in Lines),
  // running the main thread's queue meanwhile; empty after Ms.
  // Long enough for a sanitizer build of the peer to start on a busy machine.
  std::string WaitLine(const std::string& Prefix, int Ms = 30000) {
    std::string Found;
    PumpUntil(
        [&] {
          ReadSome();
          for (size_t i = FSeen; i < Lines.size(); ++i)
            if (Lines[i].rfind(Prefix, 0) == 0) {
              Found = Lines[i];
              FSeen = i + 1;
              return true;
            }
          return false;
        },
        Ms);
    return Found;
  }
  // Lets the peer end (input closed) and waits; its exit status.
  int Wait() {
    if (FPid <= 0) return FStatus;
    if (FIn >= 0) {
      close(FIn);
      FIn = -1;
    }
    for (int i = 0; i < 1000; ++i) {
      CheckSynchronize(0);
      if (waitpid(FPid, &FStatus, WNOHANG) == FPid) {
        FPid = 0;
        return FStatus;
      }
      usleep(10000);
    }
    kill(FPid, SIGKILL);
    waitpid(FPid, &FStatus, 0);
    FPid = 0;
    return FStatus;
  }
  void Kill9() {
    if (FPid <= 0) return;
    kill(FPid, SIGKILL);
    waitpid(FPid, &FStatus, 0);
    FPid = 0;
  }
  std::vector<std::string> Lines;

private:
  void ReadSome() {
    char Buf[4096];
    ssize_t N;
    while ((N = read(FOut, Buf, sizeof Buf)) > 0)
      for (ssize_t i = 0; i < N; ++i) {
        if (Buf[i] == '\n') {
          Lines.push_back(FPartial);
          FPartial.clear();
        } else {
          FPartial += Buf[i];
        }
      }
  }
  pid_t FPid = -1;
  int FOut = -1, FIn = -1;
  int FStatus = -1;
  size_t FSeen = 0;
  std::string FPartial;
};
