// OpenSSH's sshd as a test peer in a temporary folder of the test's own:
// host keys, sshd_config, authorized_keys for a client key made here, and a
// data folder. Key log-in is as the user that runs the tests. Password and
// keyboard-interactive log-ins need an account with a password: as root the
// fixture makes one of a unique name and removes it again; otherwise the
// settings QV_SSH_TEST_USER and QV_SSH_TEST_PASSWORD name a local account
// (the user that runs the tests: a plain sshd logs in only as itself), and
// without them the test fails naming them.
#pragma once

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ServerFixture.h"

namespace peers {

// Sixteen random hex digits.
inline std::string RandomToken() {
  unsigned char B[8] = {};
  const int Fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (Fd >= 0) {
    if (::read(Fd, B, sizeof B) != static_cast<ssize_t>(sizeof B)) B[0] ^= 0x5a;
    ::close(Fd);
  }
  static const char Hex[] = "0123456789abcdef";
  std::string T;
  for (unsigned char C : B) {
    T += Hex[C >> 4];
    T += Hex[C & 15];
  }
  return T;
}

// A /proc file's text; empty when the process ended meanwhile (a stream
// would throw on the read that fails then).
inline std::string ReadProcFile(const std::string& Path) {
  std::string Text;
  const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return Text;
  char Buf[4096];
  for (ssize_t N; (N = ::read(Fd, Buf, sizeof Buf)) > 0;)
    Text.append(Buf, static_cast<size_t>(N));
  ::close(Fd);
  return Text;
}

// The processes below Root (its sessions too, which leave its group).
inline std::vector<pid_t> ProcessDescendants(pid_t Root) {
  std::vector<std::pair<pid_t, pid_t>> Parents;
  if (DIR* D = ::opendir("/proc")) {
    while (dirent* E = ::readdir(D)) {
      const pid_t Pid = static_cast<pid_t>(std::atoi(E->d_name));
      if (Pid <= 0) continue;
      const std::string Stat = ReadProcFile("/proc/" + std::string(E->d_name) + "/stat");
      const size_t Close = Stat.rfind(')');
      if (Close == std::string::npos) continue;
      int PPid = 0;
      char State = 0;
      if (std::sscanf(Stat.c_str() + Close + 1, " %c %d", &State, &PPid) == 2)
        Parents.emplace_back(Pid, static_cast<pid_t>(PPid));
    }
    ::closedir(D);
  }
  std::set<pid_t> Found{Root};
  for (bool More = true; More;) {
    More = false;
    for (const auto& [Pid, PPid] : Parents)
      if (Found.count(PPid) && Found.insert(Pid).second) More = true;
  }
  Found.erase(Root);
  return {Found.begin(), Found.end()};
}

class TSshServer {
public:
  // Dir: an empty folder of the test's own.
  explicit TSshServer(std::string Dir) : FDir(std::move(Dir)) {}
  ~TSshServer() {
    Stop();
    RemoveAccount();
  }
  TSshServer(const TSshServer&) = delete;
  TSshServer& operator=(const TSshServer&) = delete;

  // Before Start: sshd_config lines placed before the fixture's own (sshd
  // takes the first value of a keyword), e.g. "Ciphers aes128-gcm@openssh.com".
  void AddConfig(const std::string& Lines) { FExtra += Lines + "\n"; }
  // Before Start: no SFTP subsystem.
  void DisableSftp() { FSftp = false; }
  // Before Start: the SFTP server is OpenSSH's sftp-server, which logs
  // each file it opens and closes, with the bytes read and written, to
  // SftpLog().
  // Level "DEBUG3" logs every request too, with its offset and length.
  void LogSftp(const std::string& Level = "VERBOSE") {
    FLogSftp = true;
    FSftpLogLevel = Level;
  }
  std::string SftpLog() const { return ReadWhole(FDir + "/sftp.log"); }
  // Before Start: the SFTP server is OpenSSH's sftp-server, started with
  // these environment assignments (as "env" takes them), e.g. a preloaded
  // library that makes its disk fail.
  void SftpEnvironment(const std::string& Assignments) { FSftpEnv = Assignments; }
  // Before Start: the SFTP server refuses these requests ("-P" of
  // sftp-server, e.g. "setstat,fsetstat"), as one set up to keep clients
  // from changing attributes.
  void DenySftpRequests(const std::string& Requests) { FSftpDenied = " -P " + Requests; }
  // Before Start: an account with a password for password and
  // keyboard-interactive log-ins (see the top of this file).
  void WantPasswordAccount() { FWantAccount = true; }
  // Before Start: the login shell of the account the fixture makes (as
  // root), e.g. "/bin/bash"; without, /bin/sh.
  void AccountShell(const std::string& Shell) { FShell = Shell; }
  // The home folder of the account the fixture makes, where its login
  // shell reads its start-up files.
  std::string Home() const { return FDir + "/home"; }

  bool Start(std::string& Error) {
    const std::string Bin = FindServerBinary("sshd");
    if (Bin.empty()) {
      Error = MissingBinaryMessage("sshd");
      return false;
    }
    if (::geteuid() == 0) {
      // sshd as root drops its pre-auth child to this user in this folder.
      if (!::getpwnam("sshd")) {
        Error = "no privilege-separation user sshd: run scripts/install-deps.sh";
        return false;
      }
      ::mkdir("/run/sshd", 0755);
    }
    std::error_code Ec;
    std::filesystem::create_directories(FDir + "/data", Ec);
    const std::string D = "'" + FDir + "/";
    const std::string Log = " >>" + D + "keygen.log' 2>&1";
    // Started again (after Stop or Kill), it keeps its keys.
    const bool HaveKeys = ::access((FDir + "/client_ed25519.pub").c_str(), F_OK) == 0;
    if (!HaveKeys)
      for (const std::string& C :
           {"ssh-keygen -q -t ed25519 -N '' -f " + D + "host_ed25519'" + Log,
            "ssh-keygen -q -t ecdsa -b 256 -N '' -f " + D + "host_ecdsa'" + Log,
            "ssh-keygen -q -t ed25519 -N '' -C qv-test -f " + D + "client_ed25519'" + Log})
        if (std::system(C.c_str()) != 0) {
          Error = "ssh-keygen failed: " + ReadWhole(FDir + "/keygen.log");
          return false;
        }
    if (!HaveKeys &&
        !WriteWhole(FDir + "/authorized_keys", ReadWhole(FDir + "/client_ed25519.pub"))) {
      Error = "cannot write " + FDir + "/authorized_keys";
      return false;
    }
    ::chmod((FDir + "/authorized_keys").c_str(), 0644);
    if (FWantAccount && FAccount.empty() && !MakeAccount(Error)) return false;
    for (int Attempt = 0; Attempt < 3; ++Attempt) {
      FPort = FreeLocalPort();
      std::string C = FExtra + "ListenAddress 127.0.0.1:" + std::to_string(FPort) + "\nHostKey " +
                      FDir + "/host_ed25519\nHostKey " + FDir + "/host_ecdsa\nAuthorizedKeysFile " +
                      FDir +
                      "/authorized_keys\nPidFile none\nStrictModes no\nUsePAM yes\n"
                      "PasswordAuthentication yes\nKbdInteractiveAuthentication yes\n"
                      "PermitRootLogin prohibit-password\nPrintMotd no\nPrintLastLog no\n"
                      "UseDNS no\nMaxStartups 50\nMaxSessions 50\nLogLevel VERBOSE\n";
      // Without the lattice key agreement the system's ssh client prefers:
      // it cost the client a tenth of a second of processor time a log-in,
      // and the runs over SSH log in hundreds of times. A test's own
      // KexAlgorithms line comes first and wins.
      C += "KexAlgorithms -sntrup*\n";
      // A command over SSH runs through the user's shell, and bash then
      // reads ~/.bashrc: for key log-ins that is this machine's own user's
      // (here 0.27 s of processor time a log-in, for a tool manager it
      // starts), nothing of the test's. bash reads it only in a shell of
      // the first level; login shells still read their profiles.
      C += "SetEnv SHLVL=1\n";
      // The groups a group-exchange key agreement picks from, as a server
      // installed by its package has them; without, sshd takes its 8 KiB
      // fall-back group and every such log-in costs seconds.
      if (const std::string Moduli = ModuliBeside(Bin); !Moduli.empty())
        C += "ModuliFile " + Moduli + "\n";
      if (FSftp && FLogSftp) {
        // Run by the account's shell, which sends the log to the file.
        const std::string Server = SftpServerBeside(Bin);
        if (Server.empty()) {
          Error = MissingBinaryMessage("sftp-server");
          return false;
        }
        const std::string Log = FDir + "/sftp.log";
        if (!WriteWhole(Log, "")) {
          Error = "cannot write " + Log;
          return false;
        }
        ::chmod(Log.c_str(), 0666);
        C += "Subsystem sftp " + Server + " -e -l " + FSftpLogLevel + FSftpDenied + " 2>>'" + Log +
             "'\n";
      } else if (FSftp && !FSftpEnv.empty()) {
        const std::string Server = SftpServerBeside(Bin);
        if (Server.empty()) {
          Error = MissingBinaryMessage("sftp-server");
          return false;
        }
        C += "Subsystem sftp env " + FSftpEnv + " " + Server + FSftpDenied + "\n";
      } else if (FSftp) {
        C += "Subsystem sftp internal-sftp" + FSftpDenied + "\n";
      }
      if (!WriteWhole(FDir + "/sshd_config", C)) {
        Error = "cannot write " + FDir + "/sshd_config";
        return false;
      }
      if (FProcess.Start({Bin, "-D", "-e", "-f", FDir + "/sshd_config"}, {}, FDir + "/sshd.log",
                         FPort, Error))
        return true;
      if (FProcess.Running() || Error.find("ended before it listened") == std::string::npos) break;
    }
    return false;
  }

  // Ends sshd and every session it forked. The listener is frozen first and
  // killed, never asked to end: between a session's kill and its own end it
  // could accept one more connection and fork a session that outlives it.
  void Stop() {
    if (!FProcess.Running()) return;
    const pid_t Root = FProcess.Pid();
    ::kill(Root, SIGSTOP);
    // A session may be forking while /proc is read: freeze until no new one
    // shows up (bounded), then kill them all.
    std::set<pid_t> Frozen;
    for (int Pass = 0; Pass < 50; ++Pass) {
      bool New = false;
      for (pid_t P : ProcessDescendants(Root))
        if (Frozen.insert(P).second) {
          ::kill(P, SIGSTOP);
          New = true;
        }
      if (!New) break;
    }
    for (pid_t P : Frozen)
      ::kill(P, SIGKILL);
    ::kill(Root, SIGKILL);
    FProcess.Stop();
  }
  // Kills the sessions at once (as a crashed server would leave them), then sshd.
  void Kill() { Stop(); }
  bool Running() const { return FProcess.Running(); }
  // The processes its connections run in now (a connection's own and
  // what it started).
  size_t SessionProcesses() const {
    return FProcess.Running() ? ProcessDescendants(FProcess.Pid()).size() : 0;
  }

  uint16_t Port() const { return FPort; }
  // The user of key log-ins and its private key (no passphrase).
  std::string KeyUser() const {
    const passwd* P = ::getpwuid(::geteuid());
    return P ? P->pw_name : "";
  }
  std::string ClientKey() const { return FDir + "/client_ed25519"; }
  // Adds a public key line to authorized_keys (sshd reads it at each log-in).
  bool AuthorizeKey(const std::string& PublicKeyLine) const {
    return WriteWhole(FDir + "/authorized_keys",
                      ReadWhole(FDir + "/authorized_keys") + PublicKeyLine + "\n");
  }
  // The public host key files, as ssh-keygen -l reads them.
  std::string HostKeyPub(const std::string& Type) const { return FDir + "/host_" + Type + ".pub"; }
  const std::string& PasswordUser() const { return FAccount; }
  const std::string& Password() const { return FPassword; }
  // The data folder, as the server names it (the same on this machine).
  std::string Data() const { return FDir + "/data"; }
  // Lets the password account write in Path.
  void Own(const std::string& Path) const {
    if (const passwd* P = FMadeAccount ? ::getpwnam(FAccount.c_str()) : nullptr)
      if (::chown(Path.c_str(), P->pw_uid, P->pw_gid) != 0) {
      }
  }
  std::string Log() const { return FProcess.Output(); }

private:
  // The sftp-server of the same installation as sshd.
  static std::string ModuliBeside(const std::string& Sshd) {
    const std::filesystem::path Root =
        std::filesystem::path(Sshd).parent_path().parent_path().parent_path();
    for (const std::filesystem::path& P :
         {Root / "etc/ssh/moduli", std::filesystem::path("/etc/ssh/moduli")})
      if (::access(P.c_str(), R_OK) == 0) return P.string();
    return {};
  }
  static std::string SftpServerBeside(const std::string& Sshd) {
    const std::filesystem::path Usr = std::filesystem::path(Sshd).parent_path().parent_path();
    for (const std::filesystem::path& P :
         {Usr / "lib/openssh/sftp-server", Usr / "libexec/sftp-server",
          std::filesystem::path("/usr/lib/openssh/sftp-server")})
      if (::access(P.c_str(), X_OK) == 0) return P.string();
    return {};
  }
  bool MakeAccount(std::string& Error) {
    if (::geteuid() != 0) {
      const char* U = std::getenv("QV_SSH_TEST_USER");
      const char* P = std::getenv("QV_SSH_TEST_PASSWORD");
      if (!U || !*U || !P || !*P) {
        Error = "password log-ins need an account: as a plain user set QV_SSH_TEST_USER and "
                "QV_SSH_TEST_PASSWORD to your own user and its password (or run as root)";
        return false;
      }
      FAccount = U;
      FPassword = P;
      return true;
    }
    static std::atomic<int> Counter{0};
    // A name left by a test program that was killed is passed over, never
    // taken over or removed.
    do
      FAccount = "qvs" + std::to_string(::getpid()) + "x" + std::to_string(Counter++);
    while (::getpwnam(FAccount.c_str()));
    // The account lives beside the machine's own while the test runs: its
    // password is nobody's guess. Its hash has the fewest rounds SHA-512
    // takes: the machine's own method (yescrypt) cost 30 ms of processor
    // time at every password log-in.
    FPassword = "Pw-" + RandomToken() + "-k9!q";
    const std::string Home = this->Home();
    const std::string Cmd = "useradd -M -d '" + Home + "' -s " + FShell + " " + FAccount + " >'" +
                            FDir + "/useradd.log' 2>&1 && echo '" + FAccount + ":" + FPassword +
                            "' | chpasswd -c SHA512 -s 1000 >>'" + FDir + "/useradd.log' 2>&1";
    if (std::system(Cmd.c_str()) != 0) {
      Error = "cannot make the test account: " + ReadWhole(FDir + "/useradd.log");
      RemoveAccount(true);
      return false;
    }
    FMadeAccount = true;
    std::error_code Ec;
    std::filesystem::create_directories(Home, Ec);
    Own(Home);
    // The account reaches the data folder through the test's folder.
    ::chmod(FDir.c_str(), 0755);
    return true;
  }
  void RemoveAccount(bool Force = false) {
    if (!FMadeAccount && !Force) return;
    const std::string Cmd = "userdel " + FAccount + " >/dev/null 2>&1";
    if (std::system(Cmd.c_str()) != 0) {
    }
    FMadeAccount = false;
  }

  std::string FDir;
  std::string FExtra;
  bool FSftp = true;
  bool FLogSftp = false;
  std::string FSftpLogLevel = "VERBOSE";
  std::string FSftpEnv;
  std::string FSftpDenied;
  bool FWantAccount = false;
  bool FMadeAccount = false;
  std::string FAccount, FPassword;
  std::string FShell = "/bin/sh";
  uint16_t FPort = 0;
  TServerProcess FProcess;
};

} // namespace peers
