// A real POP3 server for the tests: Dovecot from Debian, unpacked into
// build/peers/dovecot by scripts/install-deps.sh and started as
// "dovecot -F -c <the test's own configuration>" on 127.0.0.1 and free ports,
// over a maildir of the test's (the Postfix test server's, MailServers.h).
// Debian's build looks for its helpers and modules below /usr, so the server
// runs in a mount namespace of its own where the unpacked /usr lies over the
// machine's (nothing outside the namespace changes); that needs root, as
// Postfix does.
//   Tls (the default): STARTTLS() offers STLS (a password only after it),
//                      Implicit() speaks TLS from the first byte, with a
//                      self-signed certificate for localhost (CertFile());
//   without Tls:       STARTTLS() offers no STLS at all (clear text only).
// One user with a password, from a passwd-file of the test's own.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "ServerFixture.h"

namespace peers {

class TPop3Server {
public:
  // Dir: an empty folder of the test's own; Maildir: the folder that holds
  // (or will hold) new/, cur/ and tmp/, written by the user nobody.
  TPop3Server(std::string Dir, std::string Maildir, bool Tls = true)
      : FDir(std::move(Dir)), FMaildir(std::move(Maildir)), FTls(Tls) {}
  ~TPop3Server() { Stop(); }
  TPop3Server(const TPop3Server&) = delete;
  TPop3Server& operator=(const TPop3Server&) = delete;

  void SetAccount(const std::string& User, const std::string& Password) {
    FUser = User;
    FPassword = Password;
  }
  const std::string& User() const { return FUser; }
  const std::string& Password() const { return FPassword; }
  uint16_t StartTls() const { return FStartTls; }
  uint16_t Implicit() const { return FImplicit; }
  std::string CertFile() const { return FDir + "/cert.pem"; }
  std::string Output() const { return FServer.Output(); }

  bool Start(std::string& Error) {
    if (::geteuid() != 0) {
      Error = "the Dovecot test server needs root (a mount namespace, and its processes change "
              "to the user nobody)";
      return false;
    }
    const std::string Root = UnpackedPeersDir() + "/dovecot";
    if (::access((Root + "/usr/sbin/dovecot").c_str(), X_OK) != 0 ||
        ::access((Root + "/usr/lib/dovecot/pop3").c_str(), X_OK) != 0) {
      Error = MissingBinaryMessage("dovecot");
      return false;
    }
    namespace fs = std::filesystem;
    std::error_code Ec;
    fs::create_directories(FDir, Ec);
    if (Ec) {
      Error = "cannot make " + FDir + ": " + Ec.message();
      return false;
    }
    // The auth and mail processes run as nobody and read from here.
    ::chmod(FDir.c_str(), 0755);
    // Unix sockets live in base_dir: a short path of its own.
    char Run[] = "/tmp/qvdc-XXXXXX";
    if (!::mkdtemp(Run)) {
      Error = "cannot make a folder for the server's sockets";
      return false;
    }
    FRunDir = Run;
    ::chmod(FRunDir.c_str(), 0755);
    if (FTls && !MakeSelfSignedCertificate(FDir, Error)) return false;
    WriteWhole(FDir + "/passwd", FUser + ":{PLAIN}" + FPassword + "::::::\n");
    ::chmod((FDir + "/passwd").c_str(), 0644);
    fs::create_directories(FDir + "/state", Ec);
    for (int Attempt = 0; Attempt < 3; ++Attempt) {
      FStartTls = FreeLocalPort();
      FImplicit = FTls ? FreeLocalPort() : 0;
      if (FStartTls == FImplicit) continue;
      WriteConfig();
      const std::string Script = "mount -t overlay overlay -o lowerdir='" + Root +
                                 "/usr':/usr /usr && exec /usr/sbin/dovecot -F -c '" + FDir +
                                 "/dovecot.conf'";
      if (FServer.Start(
              {"unshare", "--mount", "--propagation", "private", "--", "sh", "-c", Script}, {},
              FDir + "/dovecot.log", FStartTls, Error) &&
          (!FTls || WaitFor(FImplicit)))
        return true;
      FServer.Stop();
      fs::remove(FRunDir + "/master.pid", Ec);
    }
    if (Error.empty()) Error = "dovecot did not listen: " + FServer.Output();
    return false;
  }

  void Stop() {
    FServer.Stop();
    if (!FRunDir.empty()) {
      std::error_code Ec;
      std::filesystem::remove_all(FRunDir, Ec);
      FRunDir.clear();
    }
  }

private:
  static bool WaitFor(uint16_t Port) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < Deadline) {
      if (PortAccepts(Port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void WriteConfig() const {
    std::string C = "base_dir = " + FRunDir +
                    "\n"
                    "state_dir = " +
                    FDir +
                    "/state\n"
                    "protocols = pop3\n"
                    "listen = 127.0.0.1\n"
                    "default_internal_user = nobody\n"
                    "default_internal_group = nogroup\n"
                    "default_login_user = nobody\n"
                    "log_path = /dev/stderr\n"
                    "auth_mechanisms = plain login\n"
                    "auth_failure_delay = 0\n"
                    "mail_location = maildir:" +
                    FMaildir +
                    "\n"
                    "passdb {\n"
                    "  driver = passwd-file\n"
                    "  args = scheme=PLAIN username_format=%u " +
                    FDir +
                    "/passwd\n"
                    "}\n"
                    "userdb {\n"
                    "  driver = static\n"
                    "  args = uid=65534 gid=65534 home=" +
                    std::filesystem::path(FMaildir).parent_path().string() +
                    "\n"
                    "}\n";
    if (FTls)
      C += "ssl = required\n"
           "ssl_cert = <" +
           FDir +
           "/cert.pem\n"
           "ssl_key = <" +
           FDir +
           "/key.pem\n"
           "ssl_min_protocol = TLSv1.2\n"
           "disable_plaintext_auth = yes\n"
           // 127.0.0.1 counts as secured by default: the test wants TLS.
           "login_trusted_networks =\n";
    else
      C += "ssl = no\n"
           "disable_plaintext_auth = no\n";
    C += "service pop3-login {\n"
         "  chroot =\n"
         "  inet_listener pop3 {\n"
         "    address = 127.0.0.1\n"
         "    port = " +
         std::to_string(FStartTls) + "\n  }\n";
    if (FTls)
      C += "  inet_listener pop3s {\n"
           "    address = 127.0.0.1\n"
           "    port = " +
           std::to_string(FImplicit) + "\n    ssl = yes\n  }\n";
    C += "}\n";
    WriteWhole(FDir + "/dovecot.conf", C);
  }

  std::string FDir, FMaildir, FRunDir;
  bool FTls = true;
  std::string FUser = "mailer", FPassword = "Mail-Pass-1";
  uint16_t FStartTls = 0, FImplicit = 0;
  TServerProcess FServer;
};

} // namespace peers
