// vsftpd and pure-ftpd as test peers, each in a temporary folder of its own:
// configuration, certificate, data folder and logs. Both run as root (they
// need it for their chroot) and serve files as an unprivileged user.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ServerFixture.h"

namespace peers {

enum class TFtpServerKind { Vsftpd, PureFtpd };
enum class TFtpServerTls { None, Explicit, Implicit };

inline const char* FtpServerName(TFtpServerKind K) {
  return K == TFtpServerKind::Vsftpd ? "vsftpd" : "pure-ftpd";
}

class TFtpServer {
public:
  // Dir: an empty folder of the test's own.
  TFtpServer(TFtpServerKind Kind, TFtpServerTls Tls, std::string Dir)
      : FKind(Kind), FTls(Tls), FDir(std::move(Dir)) {}

  // Before Start: listen on ::1 instead of 127.0.0.1.
  void UseIPv6() { FHost = "::1"; }
  // Before Start: listen on this port (to start again where it listened).
  void UsePort(uint16_t Port) { FFixedPort = Port; }
  // Before Start: the address the server names in its PASV replies.
  void SetPassiveAddress(const std::string& Address) { FPassiveAddress = Address; }
  const std::string& Host() const { return FHost; }
  // Before Start: the password of pure-ftpd's user (no single quote).
  void SetPassword(const std::string& Password) { FPassword = Password; }
  // Before Start: a certificate for localhost signed by a CA of the run
  // (CaFile()) instead of a self-signed one.
  void SignWithTestCa() { FCaSigned = true; }
  // Before Start: vsftpd answers "LIST -R" recursively (pure-ftpd always
  // does).
  void AllowRecursiveListing() { FLsRecurse = true; }
  // Before Start (vsftpd): MDTM with a time is refused, though FEAT offers
  // MDTM, as on servers set up not to let clients change times.
  void RefuseSettingTimes() { FMdtmWrite = false; }
  std::string CaFile() const { return FDir + "/ca.pem"; }
  // Before Start (vsftpd with TLS): a session needs a client certificate
  // signed by the run's CA; ClientCertificate() is one (key and
  // certificate in one file), OtherClientCertificate() one it does not
  // sign.
  void RequireClientCertificate() {
    FRequireCert = true;
    FCaSigned = true;
  }
  std::string ClientCertificate() const { return FDir + "/client.pem"; }
  std::string OtherClientCertificate() const { return FDir + "/other.pem"; }
  // Before Start: the server runs in the zone Tz ("Asia/Kolkata"). vsftpd
  // then lists, reports and takes times in its local time, as servers set
  // up that way do; pure-ftpd's LIST shows the local time, its MLSD, MLST
  // and MFMT stay in UTC.
  void UseLocalTime(const std::string& Tz) { FLocalTimeZone = Tz; }
  // Before Start (vsftpd): offer UTF8 in FEAT and take OPTS UTF8 ON.
  void OfferUtf8() { FOfferUtf8 = true; }
  // Before Start (pure-ftpd): the user may store at most Mb megabytes; an
  // upload beyond is refused with 552 and not kept.
  void LimitQuotaMb(int Mb) { FQuotaMb = Mb; }
  // Before Start: Assignment ("NAME=value") is added to the server's
  // environment (a fault library preloaded into it, say).
  void AddEnvironment(const std::string& Assignment) { FExtraEnv.push_back(Assignment); }
  // Before Start (vsftpd): refuse a client more than N connections at once.
  void LimitConnectionsPerClient(int N) { FMaxPerClient = N; }

  // False with Error when the binary is missing or the server does not come up.
  bool Start(std::string& Error) {
    const std::string Name = FtpServerName(FKind);
    const std::string Bin = FindServerBinary(Name);
    if (Bin.empty()) {
      Error = MissingBinaryMessage(Name);
      return false;
    }
    // vsftpd changes into its user's home before its anon_root: the user
    // "ftp" that its package makes has one.
    const char* ServeAs = FKind == TFtpServerKind::Vsftpd ? "ftp" : "nobody";
    const passwd* User = ::getpwnam(ServeAs);
    if (!User) {
      Error =
          std::string("no user ") + ServeAs + " to serve the files as (scripts/install-deps.sh)";
      return false;
    }
    FUid = User->pw_uid;
    FGid = User->pw_gid;
    std::error_code Ec;
    std::filesystem::create_directories(FDir + "/root", Ec);
    std::filesystem::create_directories(FDir + "/empty", Ec);
    ::chmod((FDir + "/root").c_str(), 0755);
    ::chmod((FDir + "/empty").c_str(), 0755);
    if (FTls != TFtpServerTls::None && !(FCaSigned ? MakeCaSignedCertificate(FDir, Error)
                                                   : MakeSelfSignedCertificate(FDir, Error)))
      return false;
    if (FRequireCert && !MakeClientCertificates(Error)) return false;
    // Another test may take the free port first: then again on another.
    for (int Attempt = 0; Attempt < 3; ++Attempt) {
      FPort = FFixedPort ? FFixedPort : FreeLocalPort();
      std::vector<std::string> Argv, Env;
      if (FKind == TFtpServerKind::Vsftpd) {
        if (!ConfigureVsftpd(Bin, Argv, Env, Error)) return false;
      } else if (!ConfigurePureFtpd(Bin, Argv, Env, Error)) {
        return false;
      }
      Env.insert(Env.end(), FExtraEnv.begin(), FExtraEnv.end());
      if (FProcess.Start(Argv, Env, FDir + "/server.log", FPort, Error, FHost)) return true;
      if (FProcess.Running() || Error.find("ended before it listened") == std::string::npos) break;
    }
    return false;
  }

  void Stop() { FProcess.Stop(); }
  bool Running() const { return FProcess.Running(); }

  uint16_t Port() const { return FPort; }
  const std::string& User() const { return FUser; }
  const std::string& Password() const { return FPassword; }
  // The folder a test writes in, as the client names it and on this machine.
  const std::string& WorkFolder() const { return FWork; }
  std::string LocalWork() const { return FDir + "/root" + (FWork == "/" ? "" : FWork); }
  // Makes a local file or folder the server's user may change.
  void Own(const std::string& Path) const {
    if (::chown(Path.c_str(), FUid, FGid) != 0) {
    }
  }
  TFtpServerKind Kind() const { return FKind; }
  std::string Log() const { return FProcess.Output(); }

private:
  bool ConfigureVsftpd(const std::string& Bin, std::vector<std::string>& Argv,
                       std::vector<std::string>& Env, std::string& Error) {
    // Anonymous log-in only: a local user would be a machine-wide name. The
    // chroot's root must not be writable, so the tests write in /pub.
    FUser = "anonymous";
    FPassword = "tester@example.org";
    FWork = "/pub";
    std::filesystem::create_directories(FDir + "/root/pub");
    Own(FDir + "/root/pub");
    const bool V6 = FHost.find(':') != std::string::npos;
    std::string C = std::string(V6 ? "listen=NO\nlisten_ipv6=YES\nlisten_address6="
                                   : "listen=YES\nlisten_address=") +
                    FHost + "\nlisten_port=" + std::to_string(FPort) +
                    "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\n"
                    "anon_root=" +
                    FDir +
                    "/root\nftp_username=ftp\nno_anon_password=NO\n"
                    "write_enable=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
                    "anon_other_write_enable=YES\nanon_world_readable_only=NO\nanon_umask=022\n"
                    "secure_chroot_dir=" +
                    FDir +
                    "/empty\nseccomp_sandbox=NO\nisolate=NO\n"
                    "isolate_network=NO\nsyslog_enable=NO\nxferlog_enable=YES\n"
                    "vsftpd_log_file=" +
                    FDir +
                    "/vsftpd.log\nlog_ftp_protocol=YES\n"
                    "dual_log_enable=NO\nconnect_from_port_20=NO\n"
                    "pasv_enable=YES\nport_enable=YES\n";
    C += FLocalTimeZone.empty() ? "use_localtime=NO\n" : "use_localtime=YES\n";
    if (!FLocalTimeZone.empty()) Env.push_back("TZ=" + FLocalTimeZone);
    if (FOfferUtf8) C += "utf8_filesystem=YES\n";
    if (!FPassiveAddress.empty()) C += "pasv_address=" + FPassiveAddress + "\n";
    if (FLsRecurse) C += "ls_recurse_enable=YES\n";
    C += FMdtmWrite ? "mdtm_write=YES\n" : "mdtm_write=NO\n";
    if (FMaxPerClient > 0) C += "max_per_ip=" + std::to_string(FMaxPerClient) + "\n";
    if (FTls != TFtpServerTls::None) {
      C +=
          "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\n"
          "rsa_cert_file=" +
          FDir + "/cert.pem\nrsa_private_key_file=" + FDir +
          "/key.pem\n"
          "ssl_ciphers=HIGH\nrequire_ssl_reuse=YES\n";
      C += FRequireCert ? "ssl_request_cert=YES\nrequire_cert=YES\nvalidate_cert=YES\n"
                          "ca_certs_file=" +
                              CaFile() + "\n"
                        : "ssl_request_cert=NO\n";
      if (FTls == TFtpServerTls::Implicit) C += "implicit_ssl=YES\n";
      // vsftpd 3.0.3 mishandles TLS 1.3 data connections: keep it at 1.2.
      WriteWhole(FDir + "/openssl.cnf", "openssl_conf = qv_conf\n[qv_conf]\nssl_conf = qv_ssl\n"
                                        "[qv_ssl]\nsystem_default = qv_tls\n[qv_tls]\n"
                                        "MaxProtocol = TLSv1.2\n");
      Env.push_back("OPENSSL_CONF=" + FDir + "/openssl.cnf");
    }
    if (!WriteWhole(FDir + "/vsftpd.conf", C)) {
      Error = "cannot write " + FDir + "/vsftpd.conf";
      return false;
    }
    Argv = {Bin, FDir + "/vsftpd.conf"};
    return true;
  }

  // client.pem signed by the run's CA, other.pem self-signed.
  bool MakeClientCertificates(std::string& Error) {
    const std::string D = "'" + FDir + "/";
    const std::string Log = " >>" + D + "openssl.log' 2>&1";
    const std::string Cmds[] = {
        "openssl req " + TestKeyOptions + " -nodes -subj /CN=qv-client -keyout " + D +
            "client.key' -out " + D + "client.csr'" + Log,
        "openssl x509 -req -in " + D + "client.csr' -CA " + D + "ca.pem' -CAkey " + D +
            "ca.key' -CAcreateserial -days 2 -out " + D + "client.crt'" + Log,
        "openssl req -x509 " + TestKeyOptions + " -nodes -days 2 -subj /CN=qv-other -keyout " + D +
            "other.key' -out " + D + "other.crt'" + Log};
    for (const std::string& C : Cmds)
      if (std::system(C.c_str()) != 0) {
        Error = "openssl could not make a client certificate: " + ReadWhole(FDir + "/openssl.log");
        return false;
      }
    return WriteWhole(ClientCertificate(),
                      ReadWhole(FDir + "/client.key") + ReadWhole(FDir + "/client.crt")) &&
           WriteWhole(OtherClientCertificate(),
                      ReadWhole(FDir + "/other.key") + ReadWhole(FDir + "/other.crt"));
  }

  bool ConfigurePureFtpd(const std::string& Bin, std::vector<std::string>& Argv,
                         std::vector<std::string>& Env, std::string& Error) {
    if (FTls == TFtpServerTls::Implicit) {
      Error = "pure-ftpd has no implicit TLS";
      return false;
    }
    // A virtual user in a database of the test's own, served as nobody.
    FUser = "qvtester";
    if (FPassword.empty()) FPassword = "Pw-7f3a!secret";
    FWork = "/";
    Own(FDir + "/root");
    // The line pure-pw would write, with a SHA-512 crypt hash: pure-pw's
    // own argon2 costs seconds at every log-in.
    const std::string Pw =
        std::filesystem::path(Bin).parent_path().parent_path().string() + "/bin/pure-pw";
    const std::string Hash =
        "openssl passwd -6 '" + FPassword + "' >'" + FDir + "/hash' 2>'" + FDir + "/pure-pw.log'";
    std::string H;
    if (std::system(Hash.c_str()) == 0) H = ReadWhole(FDir + "/hash");
    while (!H.empty() && (H.back() == '\n' || H.back() == '\r'))
      H.pop_back();
    const std::string Db = "'" + Pw + "' mkdb '" + FDir + "/pureftpd.pdb' -f '" + FDir +
                           "/pureftpd.passwd' >>'" + FDir + "/pure-pw.log' 2>&1";
    if (H.empty() ||
        !WriteWhole(FDir + "/pureftpd.passwd", FUser + ":" + H + ":" + std::to_string(FUid) + ":" +
                                                   std::to_string(FGid) + "::" + FDir +
                                                   "/root/./::::::::::::\n") ||
        ::access(Pw.c_str(), X_OK) != 0 || std::system(Db.c_str()) != 0) {
      Error = "pure-pw could not make the user database: " + ReadWhole(FDir + "/pure-pw.log");
      return false;
    }
    Argv = {Bin,
            "-S",
            FHost + "," + std::to_string(FPort),
            "-l",
            "puredb:" + FDir + "/pureftpd.pdb",
            "-E",
            "-H",
            "-A",
            "-u",
            "1",
            "-g",
            FDir + "/pure-ftpd.pid"};
    if (!FPassiveAddress.empty()) Argv.insert(Argv.end(), {"-P", FPassiveAddress});
    if (FQuotaMb > 0) Argv.insert(Argv.end(), {"-n", "100000:" + std::to_string(FQuotaMb)});
    if (!FLocalTimeZone.empty()) Env.push_back("TZ=" + FLocalTimeZone);
    if (FTls == TFtpServerTls::Explicit) {
      Argv.insert(Argv.end(), {"-Y", "2", "-2", FDir + "/both.pem"});
    }
    return true;
  }

  TFtpServerKind FKind;
  TFtpServerTls FTls;
  std::string FDir;
  uint16_t FPort = 0, FFixedPort = 0;
  uid_t FUid = 0;
  gid_t FGid = 0;
  std::string FUser, FPassword, FWork = "/";
  std::string FHost = "127.0.0.1", FPassiveAddress, FLocalTimeZone;
  bool FCaSigned = false;
  bool FRequireCert = false;
  bool FOfferUtf8 = false;
  bool FLsRecurse = false;
  bool FMdtmWrite = true;
  int FMaxPerClient = 0;
  int FQuotaMb = 0;
  std::vector<std::string> FExtraEnv;
  TServerProcess FProcess;
};

} // namespace peers
