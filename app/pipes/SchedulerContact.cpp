#include "SchedulerContact.h"

#include "Pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

UnicodeString ErrnoWhy(const char* What) {
  return UTF8DecodeLenient(std::string(What) + ": " + std::strerror(errno));
}

// Waits for Events on Fd until Deadline; false on time-out or error.
bool WaitFor(int Fd, short Events, std::chrono::steady_clock::time_point Deadline) {
  for (;;) {
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
        Deadline - std::chrono::steady_clock::now());
    if (Left.count() <= 0) return false;
    pollfd P{Fd, Events, 0};
    const int n = poll(&P, 1, int(Left.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && (P.revents & Events);
  }
}

} // namespace

int ConnectSchedulerPipe(const std::string& PipeName, int TimeoutMs, UnicodeString& Why) {
  return ConnectPipeSocket(PipeName, TimeoutMs, Why);
}

bool SendSchedulerCommand(int Fd, uint8_t Msg, UnicodeString& Why,
                          const std::string& ProfileNameUTF8, const std::string& INIPathUTF8) {
  std::vector<unsigned char> Buf(4 + SyncCommRecordSize, 0);
  const uint32_t Size = SyncCommRecordSize;
  for (int i = 0; i < 4; ++i)
    Buf[size_t(i)] = static_cast<unsigned char>(Size >> (8 * i));
  Buf[4] = Msg;
  auto Put = [&](size_t Offset, const std::string& S) {
    const size_t N = std::min<size_t>(S.size(), 255);
    Buf[4 + Offset] = static_cast<unsigned char>(N);
    std::memcpy(&Buf[4 + Offset + 1], S.data(), N);
  };
  Put(SyncCommProfileNameOffset, ProfileNameUTF8);
  Put(SyncCommINIPathOffset, INIPathUTF8);
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  size_t Done = 0;
  while (Done < Buf.size()) {
    const ssize_t n = send(Fd, Buf.data() + Done, Buf.size() - Done, MSG_NOSIGNAL);
    if (n > 0) {
      Done += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!WaitFor(Fd, POLLOUT, Deadline)) {
        Why = u"the scheduler did not take the command in time";
        return false;
      }
    } else {
      Why = ErrnoWhy("send");
      return false;
    }
  }
  return true;
}
