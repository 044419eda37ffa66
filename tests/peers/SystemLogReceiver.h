// A socket that takes the datagrams a journal or a syslog daemon would get,
// in a folder of the test's own, and the journal's native form read back.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

namespace peers {

class TDatagramReceiver {
public:
  explicit TDatagramReceiver(const std::string& Path) : FPath(Path) {
    FFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un A{};
    A.sun_family = AF_UNIX;
    std::strncpy(A.sun_path, Path.c_str(), sizeof A.sun_path - 1);
    ::unlink(Path.c_str());
    if (FFd >= 0 && ::bind(FFd, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
      ::close(FFd);
      FFd = -1;
    }
    // Whoever the program runs as may write to it.
    if (FFd >= 0) ::chmod(Path.c_str(), 0666);
    int Big = 4 << 20;
    if (FFd >= 0) ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &Big, sizeof Big);
  }
  ~TDatagramReceiver() {
    if (FFd >= 0) ::close(FFd);
    ::unlink(FPath.c_str());
  }
  bool Ok() const { return FFd >= 0; }
  const std::string& Path() const { return FPath; }

  // The next datagram within Ms; a passed descriptor's whole content in its
  // place (the journal's way for large entries). False when none came.
  bool Receive(std::string& Data, int Ms = 5000) {
    pollfd P{FFd, POLLIN, 0};
    if (::poll(&P, 1, Ms) != 1) return false;
    Data.assign(1 << 20, '\0');
    iovec V{Data.data(), Data.size()};
    alignas(cmsghdr) char Control[CMSG_SPACE(sizeof(int))] = {};
    msghdr H{};
    H.msg_iov = &V;
    H.msg_iovlen = 1;
    H.msg_control = Control;
    H.msg_controllen = sizeof Control;
    const ssize_t N = ::recvmsg(FFd, &H, MSG_CMSG_CLOEXEC);
    if (N < 0) return false;
    Data.resize(static_cast<size_t>(N));
    for (cmsghdr* C = CMSG_FIRSTHDR(&H); C; C = CMSG_NXTHDR(&H, C))
      if (C->cmsg_level == SOL_SOCKET && C->cmsg_type == SCM_RIGHTS) {
        int Fd = -1;
        std::memcpy(&Fd, CMSG_DATA(C), sizeof Fd);
        Data.clear();
        char Buf[65536];
        for (ssize_t R; (R = ::pread(Fd, Buf, sizeof Buf, static_cast<off_t>(Data.size()))) > 0;)
          Data.append(Buf, static_cast<size_t>(R));
        ::close(Fd);
      }
    return true;
  }

private:
  std::string FPath;
  int FFd = -1;
};

// The fields of a journal datagram: "NAME=value\n", or "NAME\n" with the
// value's length in 8 bytes little-endian, the value and "\n". An entry
// that breaks the form gives the field "!" naming where.
inline std::multimap<std::string, std::string> JournalFields(const std::string& D) {
  std::multimap<std::string, std::string> F;
  size_t At = 0;
  while (At < D.size()) {
    const size_t Nl = D.find('\n', At);
    if (Nl == std::string::npos) return {{"!", "no line end at " + std::to_string(At)}};
    const size_t Eq = D.find('=', At);
    if (Eq != std::string::npos && Eq < Nl) {
      F.emplace(D.substr(At, Eq - At), D.substr(Eq + 1, Nl - Eq - 1));
      At = Nl + 1;
      continue;
    }
    const std::string Name = D.substr(At, Nl - At);
    if (Nl + 9 > D.size()) return {{"!", "no length for " + Name}};
    uint64_t Len = 0;
    for (int I = 7; I >= 0; --I)
      Len = (Len << 8) | static_cast<unsigned char>(D[Nl + 1 + static_cast<size_t>(I)]);
    const size_t From = Nl + 9;
    if (From + Len + 1 > D.size() || D[From + Len] != '\n')
      return {{"!", "bad length for " + Name}};
    F.emplace(Name, D.substr(From, Len));
    At = From + Len + 1;
  }
  return F;
}

inline std::string Field(const std::multimap<std::string, std::string>& F, const std::string& N) {
  const auto It = F.find(N);
  return It == F.end() ? std::string("(missing)") : It->second;
}

} // namespace peers
