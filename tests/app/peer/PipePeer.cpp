// A second process for the pipe tests: a pipe server or client that prints
// each event as one line and takes commands on standard input.
//   qv_pipe_peer server NAME | client NAME
// Lines out: "ready 1|0", "connect P", "message P SIZE SUM", "sent P SIZE",
// "disconnect P", "error P CODE". Commands in: "send SIZE SEED" (the client
// writes, the server broadcasts), "quit".
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Pipes.h"
#include "Threads.h"

namespace {

uint32_t Sum(const uint8_t* P, size_t N) {
  uint32_t H = 2166136261u;
  for (size_t i = 0; i < N; ++i)
    H = (H ^ P[i]) * 16777619u;
  return H;
}

void Out(const std::string& Line) {
  std::printf("%s\n", Line.c_str());
  std::fflush(stdout);
}

std::vector<uint8_t> Pattern(size_t Size, unsigned Seed) {
  std::vector<uint8_t> B(Size);
  for (size_t i = 0; i < Size; ++i)
    B[i] = uint8_t(i * 7 + Seed);
  return B;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const bool IsServer = std::strcmp(argv[1], "server") == 0;
  const UnicodeString Name = UTF8Decode(argv[2]);
  auto OnMessage = [](TObject*, TPipeHandle P, TStream& S) {
    std::vector<uint8_t> B(size_t(S.Size()));
    S.Read(B.data(), int32_t(B.size()));
    Out("message " + std::to_string(P) + " " + std::to_string(B.size()) + " " +
        std::to_string(Sum(B.data(), B.size())));
  };
  auto OnError = [](TObject*, TPipeHandle P, TPipeContext, uint32_t E) {
    Out("error " + std::to_string(P) + " " + std::to_string(E));
  };
  auto OnDisconnect = [](TObject*, TPipeHandle P) { Out("disconnect " + std::to_string(P)); };
  auto OnSent = [](TObject*, TPipeHandle P, uint32_t N) {
    Out("sent " + std::to_string(P) + " " + std::to_string(N));
  };
  std::unique_ptr<TPipeServer> Server;
  std::unique_ptr<TPipeClient> Client;
  if (IsServer) {
    Server = std::make_unique<TPipeServer>();
    Server->SetPipeName(Name);
    Server->SetMustBeFirstInstance(true);
    Server->OnPipeConnect = [](TObject*, TPipeHandle P) { Out("connect " + std::to_string(P)); };
    Server->OnPipeMessage = OnMessage;
    Server->OnPipeError = OnError;
    Server->OnPipeDisconnect = OnDisconnect;
    Server->OnPipeSent = OnSent;
    Server->SetActive(true);
    Server->WaitUntilActive(3000);
    Out(std::string("ready ") + (Server->PipeCreatedOK() ? "1" : "0"));
  } else {
    Client = std::make_unique<TPipeClient>();
    Client->SetPipeName(Name);
    Client->OnPipeMessage = OnMessage;
    Client->OnPipeError = OnError;
    Client->OnPipeDisconnect = OnDisconnect;
    Client->OnPipeSent = OnSent;
    Out(std::string("ready ") + (Client->Connect(2000) ? "1" : "0"));
  }
  std::string Line;
  // Ends with its input (the test gone) or "quit"; a test that hangs is
  // ended by its own time limit.
  for (;;) {
    CheckSynchronize(0);
    pollfd P{0, POLLIN, 0};
    if (poll(&P, 1, 20) <= 0) continue;
    char C;
    const ssize_t N = read(0, &C, 1);
    if (N <= 0) break;
    if (C != '\n') {
      Line += C;
      continue;
    }
    if (Line == "quit") break;
    size_t Size = 0;
    unsigned Seed = 0;
    if (std::sscanf(Line.c_str(), "send %zu %u", &Size, &Seed) == 2) {
      const auto B = Pattern(Size, Seed);
      const bool Ok = IsServer ? Server->Broadcast(B.data(), int64_t(B.size()))
                               : Client->Write(B.data(), int64_t(B.size()));
      Out(std::string("queued ") + (Ok ? "1" : "0"));
    }
    Line.clear();
  }
  Client.reset();
  Server.reset();
  CheckSynchronize(0);
  return 0;
}
