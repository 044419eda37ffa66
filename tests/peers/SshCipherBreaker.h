// A relay on 127.0.0.1 in front of an SSH server that breaks one cipher on
// the way, as a faulty path or a server's faulty cipher would: in every
// connection whose client offers that cipher first, one byte of the
// server's first encrypted packet is flipped, so the client's check of it
// fails. Other connections pass unchanged.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "peers/TestProxy.h"

namespace peers {

class TSshCipherBreaker {
public:
  TSshCipherBreaker(uint16_t ServerPort, std::string Cipher)
      : FServerPort(ServerPort), FCipher(std::move(Cipher)) {
    FAccept = std::thread([this] { AcceptLoop(); });
  }
  ~TSshCipherBreaker() {
    FStop = true;
    FAccept.join();
    for (std::thread& T : FServed)
      T.join();
  }
  TSshCipherBreaker(const TSshCipherBreaker&) = delete;
  TSshCipherBreaker& operator=(const TSshCipherBreaker&) = delete;

  uint16_t Port() const { return FListen.Port(); }
  // Connections whose server's packet was flipped.
  int Broken() const { return FBroken; }

private:
  // The binary packets of one direction before its keys change.
  struct TPackets {
    std::string Data;
    bool VersionSeen = false;
    // One packet taken off the front: its payload; false while incomplete.
    bool Next(std::string& Payload) {
      if (!VersionSeen) {
        const size_t Eol = Data.find('\n');
        if (Eol == std::string::npos) return false;
        Data.erase(0, Eol + 1);
        VersionSeen = true;
      }
      if (Data.size() < 5) return false;
      const uint32_t Len = (uint32_t(uint8_t(Data[0])) << 24) | (uint32_t(uint8_t(Data[1])) << 16) |
                           (uint32_t(uint8_t(Data[2])) << 8) | uint32_t(uint8_t(Data[3]));
      if (Data.size() < 4 + size_t(Len)) return false;
      const size_t Pad = uint8_t(Data[4]);
      Payload = Len > Pad ? Data.substr(5, Len - 1 - Pad) : std::string();
      Data.erase(0, 4 + size_t(Len));
      return true;
    }
  };

  // The first name of the client-to-server cipher list of a KEXINIT payload.
  static std::string FirstCipher(const std::string& Kexinit) {
    size_t At = 17; // message number and cookie
    for (int List = 0; List < 3; ++List) {
      if (At + 4 > Kexinit.size()) return {};
      const uint32_t Len =
          (uint32_t(uint8_t(Kexinit[At])) << 24) | (uint32_t(uint8_t(Kexinit[At + 1])) << 16) |
          (uint32_t(uint8_t(Kexinit[At + 2])) << 8) | uint32_t(uint8_t(Kexinit[At + 3]));
      if (List == 2) {
        const std::string Names = Kexinit.substr(At + 4, Len);
        return Names.substr(0, Names.find(','));
      }
      At += 4 + Len;
    }
    return {};
  }

  void AcceptLoop() {
    while (!FStop) {
      pollfd P{FListen.Fd(), POLLIN, 0};
      if (::poll(&P, 1, 100) <= 0) continue;
      const int C = ::accept4(FListen.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (C >= 0) FServed.emplace_back([this, C] { Serve(C); });
    }
  }

  static bool SendAll(int Fd, const std::string& Bytes) {
    for (size_t Done = 0; Done < Bytes.size();) {
      const ssize_t N = ::send(Fd, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
      if (N <= 0) return false;
      Done += size_t(N);
    }
    return true;
  }

  void Serve(int Client) {
    const int Server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(FServerPort);
    if (::connect(Server, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0) Relay(Client, Server);
    ::close(Server);
    ::close(Client);
  }

  void Relay(int Client, int Server) {
    TPackets Up, Down;
    bool Decided = false, Break = false, KeysChanged = false, Done = false;
    std::string Held; // the server's bytes after its NEWKEYS, until flipped
    char Buf[65536];
    while (!FStop) {
      pollfd P[2] = {{Client, POLLIN, 0}, {Server, POLLIN, 0}};
      if (::poll(P, 2, 100) <= 0) continue;
      if (P[0].revents) {
        const ssize_t N = ::recv(Client, Buf, sizeof Buf, 0);
        if (N <= 0 || !SendAll(Server, std::string(Buf, size_t(N)))) return;
        if (!Decided) {
          Up.Data.append(Buf, size_t(N));
          std::string Payload;
          if (Up.Next(Payload)) {
            Decided = true;
            Break = !Payload.empty() && Payload[0] == 20 && FirstCipher(Payload) == FCipher;
          }
        }
      }
      if (P[1].revents) {
        const ssize_t N = ::recv(Server, Buf, sizeof Buf, 0);
        if (N <= 0) return;
        std::string Bytes(Buf, size_t(N));
        if (Done) {
          if (!SendAll(Client, Bytes)) return;
          continue;
        }
        if (!KeysChanged) {
          // Forward whole packets up to the server's NEWKEYS; the rest is
          // encrypted.
          Down.Data += Bytes;
          const std::string Seen = Down.Data;
          std::string Payload;
          while (!KeysChanged && Down.Next(Payload))
            KeysChanged = !Payload.empty() && Payload[0] == 21;
          if (!SendAll(Client, Seen.substr(0, Seen.size() - Down.Data.size()))) return;
          if (!KeysChanged) continue;
          Bytes = Down.Data;
          Down.Data.clear();
        }
        if (!Break) {
          Done = true;
          if (!SendAll(Client, Bytes)) return;
          continue;
        }
        Held += Bytes;
        if (Held.size() < 9) continue;
        Held[8] = char(Held[8] ^ 0x55);
        ++FBroken;
        Done = true;
        if (!SendAll(Client, Held)) return;
        Held.clear();
      }
    }
  }

  TLoopbackListener FListen;
  const uint16_t FServerPort;
  const std::string FCipher;
  std::atomic<bool> FStop{false};
  std::atomic<int> FBroken{0};
  std::thread FAccept;
  std::vector<std::thread> FServed;
};

} // namespace peers
