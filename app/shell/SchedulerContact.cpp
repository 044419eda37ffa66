/*
 * Opens a checked local socket connection to the scheduler and writes one command record of fixed
 * size to it. The caller owns the non-blocking descriptor that ConnectSchedulerPipe returns;
 * SendSchedulerCommand leaves it open on success and failure alike. Waiting goes through WaitFor
 * against a deadline, and a failure comes back as -1 or false with its text in Why.
 */
#include "SchedulerContact.h"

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
    // Worked out anew in each round, so interrupted polls do not lengthen the wait.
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
  sockaddr_un A{};
  A.sun_family = AF_UNIX;
  if (PipeName.size() + 1 > sizeof A.sun_path) {
    Why = u"pipe name too long";
    return -1;
  }
  // Abstract namespace: a leading NUL, then the name.
  std::memcpy(A.sun_path + 1, PipeName.data(), PipeName.size());
  // The exact length matters: an abstract name has no terminator, and with sizeof A the zero bytes
  // behind it would become part of the name.
  const socklen_t Len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + PipeName.size());
  const int Fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (Fd < 0) {
    Why = ErrnoWhy("socket");
    return -1;
  }
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  bool Ok = connect(Fd, reinterpret_cast<const sockaddr*>(&A), Len) == 0;
  if (!Ok && (errno == EINPROGRESS || errno == EAGAIN)) {
    int Err = 0;
    socklen_t ErrLen = sizeof Err;
    Ok = WaitFor(Fd, POLLOUT, Deadline) &&
         getsockopt(Fd, SOL_SOCKET, SO_ERROR, &Err, &ErrLen) == 0 && Err == 0;
    if (!Ok) errno = Err ? Err : ETIMEDOUT;
  }
  if (!Ok) {
    Why = ErrnoWhy("connect");
    close(Fd);
    return -1;
  }
  // Only a process of this user, or root, is the scheduler to talk to.
  ucred Peer{};
  socklen_t PeerLen = sizeof Peer;
  if (getsockopt(Fd, SOL_SOCKET, SO_PEERCRED, &Peer, &PeerLen) != 0 ||
      (Peer.uid != geteuid() && Peer.uid != 0)) {
    Why = u"the pipe is served by another user's process";
    close(Fd);
    return -1;
  }
  return Fd;
}

bool SendSchedulerCommand(int Fd, uint8_t Msg, UnicodeString& Why,
                          const std::string& ProfileNameUTF8, const std::string& INIPathUTF8) {
  std::vector<unsigned char> Buf(4 + SyncCommRecordSize, 0);
  const uint32_t Size = SyncCommRecordSize;
  // The size goes in front as four bytes, lowest first: 0x0214 would be sent as 14 02 00 00.
  for (int i = 0; i < 4; ++i)
    Buf[size_t(i)] = static_cast<unsigned char>(Size >> (8 * i));
  Buf[4] = Msg;
  auto Put = [&](size_t Offset, const std::string& S) {
    // A text is stored as a length byte and its bytes, so 255 is the most that fits; "Docs" gives
    // 4 and then the four letters.
    const size_t N = std::min<size_t>(S.size(), 255);
    Buf[4 + Offset] = static_cast<unsigned char>(N);
    std::memcpy(&Buf[4 + Offset + 1], S.data(), N);
  };
  Put(SyncCommProfileNameOffset, ProfileNameUTF8);
  Put(SyncCommINIPathOffset, INIPathUTF8);
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  size_t Done = 0;
  while (Done < Buf.size()) {
    // send may take just a part, so Done moves on by what went out; MSG_NOSIGNAL turns a closed
    // peer into an error instead of a signal that would end the process.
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
