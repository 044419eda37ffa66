// Real servers as test peers: a server binary started as a child process
// with a configuration and data folder in the test's own temporary folder,
// on 127.0.0.1 (or ::1) and a free port, awaited (bounded) until the port accepts,
// and stopped by its process group at the end. A missing binary is a test
// failure that names the install command, never a skip.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace peers {

// Where scripts/install-deps.sh unpacks peers that cannot be installed
// beside another package: build/peers below the source tree.
// CMake names it (QV_PEERS_DIR); the variable of that name overrides.
inline std::string UnpackedPeersDir() {
  if (const char* D = std::getenv("QV_PEERS_DIR"); D && *D) return D;
  return TestPeersDir();
}

// The path of a server binary: the peers scripts/install-deps.sh unpacked
// (with the modules the tests need), then the PATH and the sbin folders;
// empty when none has it. A machine's own server may lack a module (a
// lighttpd without WebDAV).
inline std::string FindServerBinary(const std::string& Name) {
  std::vector<std::string> Dirs;
  std::error_code Ec;
  for (const auto& E : std::filesystem::directory_iterator(UnpackedPeersDir(), Ec))
    for (const char* Sub : {"usr/sbin", "usr/bin", "sbin", "bin"})
      Dirs.push_back((E.path() / Sub).string());
  if (const char* P = std::getenv("PATH")) {
    std::stringstream S(P);
    for (std::string D; std::getline(S, D, ':');)
      if (!D.empty()) Dirs.push_back(D);
  }
  for (const char* D : {"/usr/local/sbin", "/usr/sbin", "/sbin"})
    Dirs.push_back(D);
  for (const std::string& D : Dirs) {
    const std::string F = D + "/" + Name;
    // Absolute: sshd, for one, runs again from the path it was started by.
    if (::access(F.c_str(), X_OK) == 0) return std::filesystem::absolute(F, Ec).string();
  }
  return {};
}

// A server from the npm registry that scripts/install-deps.sh installed
// beside the unpacked peers (build/npm, at the versions package-lock.json
// pins); empty when it is not there.
inline std::string FindNpmServer(const std::string& Name) {
  std::error_code Ec;
  const auto F = std::filesystem::path(UnpackedPeersDir()).parent_path() / "npm" / "node_modules" /
                 ".bin" / Name;
  if (::access(F.c_str(), X_OK) == 0) return std::filesystem::absolute(F, Ec).string();
  return {};
}

inline std::string MissingBinaryMessage(const std::string& Name) {
  return "The test server " + Name +
         " is not installed: run scripts/install-deps.sh (it installs or unpacks every test peer)";
}

// A port that was free a moment ago on 127.0.0.1. It lies below the
// range the system takes the local ports of outgoing connections from: the
// tests open many connections, and one of them could take a port handed out
// there before its server binds it, or take a stopped server's port over.
inline uint16_t FreeLocalPort() {
  auto Bound = [](uint16_t Want) -> uint16_t {
    const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(Want);
    socklen_t Len = sizeof A;
    uint16_t Port = 0;
    if (Fd >= 0 && ::bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0 &&
        ::getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &Len) == 0)
      Port = ntohs(A.sin_port);
    if (Fd >= 0) ::close(Fd);
    return Port;
  };
  int Low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> Low;
  constexpr int First = 10000;
  if (Low - First >= 1000) {
    thread_local std::mt19937 Pick(std::random_device{}() ^ uint32_t(::getpid()));
    std::uniform_int_distribution<int> In(First, Low - 1);
    for (int Try = 0; Try < 100; ++Try)
      if (const uint16_t P = Bound(uint16_t(In(Pick)))) return P;
  }
  return Bound(0);
}

inline bool PortAccepts(uint16_t Port, const std::string& Host = "127.0.0.1") {
  sockaddr_storage Ss{};
  socklen_t Len = 0;
  auto* S4 = reinterpret_cast<sockaddr_in*>(&Ss);
  auto* S6 = reinterpret_cast<sockaddr_in6*>(&Ss);
  if (::inet_pton(AF_INET, Host.c_str(), &S4->sin_addr) == 1) {
    S4->sin_family = AF_INET;
    S4->sin_port = htons(Port);
    Len = sizeof *S4;
  } else if (::inet_pton(AF_INET6, Host.c_str(), &S6->sin6_addr) == 1) {
    S6->sin6_family = AF_INET6;
    S6->sin6_port = htons(Port);
    Len = sizeof *S6;
  } else {
    return false;
  }
  const int Fd = ::socket(Ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) return false;
  const bool Ok = ::connect(Fd, reinterpret_cast<sockaddr*>(&Ss), Len) == 0;
  ::close(Fd);
  return Ok;
}

inline std::string ReadWhole(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

inline bool WriteWhole(const std::string& Path, const std::string& Text) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out << Text;
  return static_cast<bool>(Out.flush());
}

// The inodes of the TCP sockets of Family that listen on Port, asked of the
// kernel's socket diagnostics, which read only the listening sockets; false
// when it does not answer.
inline bool ListeningInodesOfKernel(int Family, uint16_t Port, std::vector<unsigned long>& Out) {
  const int Fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (Fd < 0) return false;
  struct {
    nlmsghdr Head;
    inet_diag_req_v2 Req;
  } Ask{};
  Ask.Head.nlmsg_len = sizeof Ask;
  Ask.Head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  Ask.Head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  Ask.Req.sdiag_family = static_cast<uint8_t>(Family);
  Ask.Req.sdiag_protocol = IPPROTO_TCP;
  Ask.Req.idiag_states = 1u << TCP_LISTEN;
  sockaddr_nl Kernel{};
  Kernel.nl_family = AF_NETLINK;
  const bool Sent = ::sendto(Fd, &Ask, sizeof Ask, 0, reinterpret_cast<sockaddr*>(&Kernel),
                             sizeof Kernel) == static_cast<ssize_t>(sizeof Ask);
  bool Answered = false;
  alignas(nlmsghdr) char Buf[32768];
  for (bool Done = !Sent; !Done;) {
    const ssize_t Got = ::recv(Fd, Buf, sizeof Buf, 0);
    if (Got <= 0) break;
    const size_t N = static_cast<size_t>(Got);
    for (size_t At = 0; !Done && At + sizeof(nlmsghdr) <= N;) {
      const auto* H = reinterpret_cast<const nlmsghdr*>(Buf + At);
      if (H->nlmsg_len < sizeof(nlmsghdr) || At + H->nlmsg_len > N) {
        Done = true;
      } else if (H->nlmsg_type == NLMSG_DONE || H->nlmsg_type == NLMSG_ERROR) {
        Answered = H->nlmsg_type == NLMSG_DONE;
        Done = true;
      } else {
        const auto* M = static_cast<const inet_diag_msg*>(NLMSG_DATA(H));
        if (ntohs(M->id.idiag_sport) == Port && M->idiag_inode != 0) Out.push_back(M->idiag_inode);
        At += NLMSG_ALIGN(H->nlmsg_len);
      }
    }
  }
  ::close(Fd);
  return Answered;
}

// The inodes of the sockets that listen on Port (IPv4 and IPv6); empty when
// none does or the tables cannot be read. The kernel's socket diagnostics
// first: the tables of /proc/net list every socket, the thousands a test run
// leaves waiting to close among them, and reading them took tens of
// milliseconds of processor time at each server start.
inline std::vector<unsigned long> ListeningSocketInodes(uint16_t Port) {
  std::vector<unsigned long> Out;
  if (ListeningInodesOfKernel(AF_INET, Port, Out) && ListeningInodesOfKernel(AF_INET6, Port, Out))
    return Out;
  Out.clear();
  for (const char* Table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream In(Table);
    std::string Line;
    std::getline(In, Line);
    while (std::getline(In, Line)) {
      std::istringstream F(Line);
      std::string Slot, Local, Remote, State, Queues, Timer, Retries, Uid, Timeout;
      unsigned long Inode = 0;
      F >> Slot >> Local >> Remote >> State >> Queues >> Timer >> Retries >> Uid >> Timeout >>
          Inode;
      const size_t Colon = Local.rfind(':');
      if (State != "0A" || Colon == std::string::npos || Inode == 0) continue;
      if (std::strtoul(Local.c_str() + Colon + 1, nullptr, 16) == Port) Out.push_back(Inode);
    }
  }
  return Out;
}

// Whether the process Pid holds one of the sockets Inodes.
inline bool HoldsSocket(pid_t Pid, const std::vector<unsigned long>& Inodes) {
  std::error_code Ec;
  const std::filesystem::path Fds = "/proc/" + std::to_string(Pid) + "/fd";
  for (const auto& Fd : std::filesystem::directory_iterator(Fds, Ec)) {
    std::error_code LinkEc;
    const std::string L = std::filesystem::read_symlink(Fd.path(), LinkEc).string();
    if (L.rfind("socket:[", 0) != 0) continue;
    const unsigned long Inode = std::strtoul(L.c_str() + 8, nullptr, 10);
    for (unsigned long I : Inodes)
      if (I == Inode) return true;
  }
  return false;
}

// The processes that hold one of the sockets Inodes.
inline std::vector<pid_t> SocketHolders(const std::vector<unsigned long>& Inodes) {
  std::vector<pid_t> Out;
  std::error_code Ec;
  for (const auto& P : std::filesystem::directory_iterator("/proc", Ec)) {
    const std::string Name = P.path().filename().string();
    if (Name.empty() || Name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t Pid = static_cast<pid_t>(std::atol(Name.c_str()));
    if (HoldsSocket(Pid, Inodes)) Out.push_back(Pid);
  }
  return Out;
}

// True when Pid is Root or below it (by parents), or in Root's process group.
inline bool IsOfProcess(pid_t Pid, pid_t Root) {
  if (::getpgid(Pid) == Root) return true;
  for (int Step = 0; Step < 64 && Pid > 1; ++Step) {
    if (Pid == Root) return true;
    std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
    std::string All((std::istreambuf_iterator<char>(Stat)), std::istreambuf_iterator<char>());
    const size_t Close = All.rfind(')');
    if (Close == std::string::npos) return false;
    std::istringstream F(All.substr(Close + 1));
    std::string State;
    long Parent = 0;
    F >> State >> Parent;
    Pid = static_cast<pid_t>(Parent);
  }
  return false;
}

// True only when the port's listener is known to be another program's: a
// free port taken by another test's server between the choice and the
// bind, which a client would then talk to.
inline bool PortHeldByAnother(uint16_t Port, pid_t Ours) {
  const std::vector<unsigned long> Inodes = ListeningSocketInodes(Port);
  // Most servers listen in the process started: then there is no need to
  // read every process's descriptors (tens of milliseconds of processor
  // time on a busy machine, at every server start).
  if (Inodes.empty() || HoldsSocket(Ours, Inodes)) return false;
  const std::vector<pid_t> Holders = SocketHolders(Inodes);
  if (Holders.empty()) return false;
  for (pid_t H : Holders)
    if (IsOfProcess(H, Ours)) return false;
  return true;
}

// A server process of one test.
class TServerProcess {
public:
  TServerProcess() = default;
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;
  ~TServerProcess() { Stop(); }

  // Starts Argv (Argv[0] a full path) with Env added to the environment,
  // its output in LogPath, and waits until Port accepts. False with Error
  // (the server's output included) when it does not come up in WaitMs.
  bool Start(const std::vector<std::string>& Argv, const std::vector<std::string>& Env,
             const std::string& LogPath, uint16_t Port, std::string& Error,
             const std::string& Host = "127.0.0.1", int WaitMs = 20000) {
    FLog = LogPath;
    const int Out = ::open(LogPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int Null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Started without a fork of this process (see SpawnChild), in a process
    // group of its own, through setpriv, which sets what a forked child
    // set itself: a test program that dies leaves no server behind.
    TChildSpec C;
    C.Argv = {"setpriv", "--pdeathsig", "KILL", "--"};
    C.Argv.insert(C.Argv.end(), Argv.begin(), Argv.end());
    C.Search = true;
    C.Env = ChildEnvironment(Env);
    C.NewGroup = true;
    if (Out >= 0) C.Dups = {{Out, 1}, {Out, 2}};
    if (Null >= 0) C.Dups.push_back({Null, 0});
    int Failed = 0;
    FPid = SpawnChild(C, &Failed);
    if (Out >= 0) ::close(Out);
    if (Null >= 0) ::close(Null);
    if (FPid < 0) {
      Error = "cannot start " + Argv[0] + " through setpriv: " + std::strerror(Failed);
      return false;
    }
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
    while (std::chrono::steady_clock::now() < Deadline) {
      int Status = 0;
      if (::waitpid(FPid, &Status, WNOHANG) == FPid) {
        FPid = -1;
        Error = Argv[0] + " ended before it listened: " + ReadWhole(LogPath);
        return false;
      }
      // A listener of another test's on the port is not this server: it
      // fails to bind and ends, and the caller may try another port.
      if (PortAccepts(Port, Host) && !PortHeldByAnother(Port, FPid)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Error = Argv[0] + " did not listen on port " + std::to_string(Port) + " within " +
            std::to_string(WaitMs) + " ms: " + ReadWhole(LogPath);
    Stop();
    return false;
  }

  bool Running() const { return FPid > 0; }
  pid_t Pid() const { return FPid; }
  std::string Output() const { return ReadWhole(FLog); }

  // Ends the server and the processes it forked (its own process group):
  // SIGTERM, then SIGKILL after a bounded wait.
  void Stop() {
    if (FPid <= 0) return;
    ::kill(-FPid, SIGTERM);
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int Status = 0;
    while (::waitpid(FPid, &Status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > Deadline) {
        ::kill(-FPid, SIGKILL);
        ::waitpid(FPid, &Status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-FPid, SIGKILL); // forked session processes left behind
    FPid = -1;
  }

private:
  pid_t FPid = -1;
  std::string FLog;
};

// Keys on the P-256 curve: an RSA key took a tenth of a second and more of
// processor time to make, at every start of a server with TLS.
inline const std::string TestKeyOptions = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1";

// A self-signed certificate for 127.0.0.1 made for the run with openssl:
// Dir/cert.pem, Dir/key.pem and both in Dir/both.pem.
inline bool MakeSelfSignedCertificate(const std::string& Dir, std::string& Error) {
  const std::string Cmd = "openssl req -x509 " + TestKeyOptions +
                          " -nodes -days 2 -subj /CN=localhost"
                          " -addext subjectAltName=DNS:localhost -keyout '" +
                          Dir + "/key.pem' -out '" + Dir + "/cert.pem' >'" + Dir +
                          "/openssl.log' 2>&1";
  if (std::system(Cmd.c_str()) != 0) {
    Error = "openssl could not make a certificate: " + ReadWhole(Dir + "/openssl.log");
    return false;
  }
  return WriteWhole(Dir + "/both.pem", ReadWhole(Dir + "/key.pem") + ReadWhole(Dir + "/cert.pem"));
}

// A certificate for localhost signed by a CA made for the run: Dir/ca.pem
// (to trust), Dir/cert.pem, Dir/key.pem and both in Dir/both.pem.
inline bool MakeCaSignedCertificate(const std::string& Dir, std::string& Error) {
  if (!WriteWhole(Dir + "/ext.cnf", "subjectAltName=DNS:localhost\n")) {
    Error = "cannot write " + Dir + "/ext.cnf";
    return false;
  }
  const std::string D = "'" + Dir + "/";
  const std::string Log = " >>" + D + "openssl.log' 2>&1";
  const std::string Cmds[] = {
      "openssl req -x509 " + TestKeyOptions + " -nodes -days 2 -subj /CN=QV-Test-CA -keyout " + D +
          "ca.key' -out " + D + "ca.pem'" + Log,
      "openssl req " + TestKeyOptions + " -nodes -subj /CN=localhost -keyout " + D +
          "key.pem' -out " + D + "req.csr'" + Log,
      "openssl x509 -req -in " + D + "req.csr' -CA " + D + "ca.pem' -CAkey " + D +
          "ca.key' -CAcreateserial -days 2 -extfile " + D + "ext.cnf' -out " + D + "cert.pem'" +
          Log};
  for (const std::string& C : Cmds)
    if (std::system(C.c_str()) != 0) {
      Error = "openssl could not make a certificate: " + ReadWhole(Dir + "/openssl.log");
      return false;
    }
  return WriteWhole(Dir + "/both.pem", ReadWhole(Dir + "/key.pem") + ReadWhole(Dir + "/cert.pem"));
}

} // namespace peers
