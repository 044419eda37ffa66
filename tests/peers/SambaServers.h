// A real SMB server for the tests: smbd from Debian, unpacked into
// build/peers/samba by scripts/install-deps.sh with its libraries and its
// client smbclient, started in the foreground with a
// configuration of the test's own (state, locks, password database and log
// in the test's folder) on 127.0.0.1 and a free port. One share "data"
// and one account: the calling user's name (smbd serves accounts of the
// system only) with a password of the test's. smbd needs root.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ServerFixture.h"

namespace peers {

class TSambaServer {
public:
  // Dir: an empty folder of the test's own.
  explicit TSambaServer(std::string Dir) : FDir(std::move(Dir)) {}
  ~TSambaServer() { FServer.Stop(); }
  TSambaServer(const TSambaServer&) = delete;
  TSambaServer& operator=(const TSambaServer&) = delete;

  void SetPassword(const std::string& Password) { FPassword = Password; }
  // The system account the share is served to.
  static std::string User() {
    const passwd* Pw = ::getpwuid(::geteuid());
    return Pw ? Pw->pw_name : std::string();
  }
  uint16_t Port() const { return FPort; }
  std::string ShareFolder() const { return FDir + "/share"; }
  std::string Output() const { return FServer.Output(); }
  static std::string Root() { return UnpackedPeersDir() + "/samba"; }
  // mount.cifs of the machine (cifs-utils), as the program finds it.
  static std::string MountCifs() { return FindServerBinary("mount.cifs"); }

  bool Start(std::string& Error) {
    if (::geteuid() != 0) {
      Error = "the Samba test server needs root (smbd changes to the account it serves)";
      return false;
    }
    if (::access((Root() + "/usr/sbin/smbd").c_str(), X_OK) != 0 ||
        ::access((Root() + "/usr/bin/smbclient").c_str(), X_OK) != 0) {
      Error = MissingBinaryMessage("smbd");
      return false;
    }
    namespace fs = std::filesystem;
    std::error_code Ec;
    for (const char* Sub : {"share", "private", "lock", "state", "cache", "pid", "ncalrpc"})
      fs::create_directories(FDir + "/" + Sub, Ec);
    for (int Attempt = 0; Attempt < 3; ++Attempt) {
      FPort = FreeLocalPort();
      WriteConfig();
      // The account's password, read from a file (never a command line).
      WriteWhole(FDir + "/pw", FPassword + "\n" + FPassword + "\n");
      const std::string Add = "'" + Root() + "/usr/bin/smbpasswd' -c '" + Config() + "' -s -a '" +
                              User() + "' <'" + FDir + "/pw' >'" + FDir + "/smbpasswd.log' 2>&1";
      const int Rc = std::system(("env LD_LIBRARY_PATH='" + LibraryPath() + "' " + Add).c_str());
      fs::remove(FDir + "/pw", Ec);
      if (Rc != 0) {
        Error = "smbpasswd could not add the account: " + ReadWhole(FDir + "/smbpasswd.log");
        return false;
      }
      if (FServer.Start({Root() + "/usr/sbin/smbd", "-F", "--no-process-group", "-s", Config(),
                         "--debug-stdout", "-d1"},
                        {"LD_LIBRARY_PATH=" + LibraryPath()}, FDir + "/smbd.log", FPort, Error))
        return true;
    }
    return false;
  }

  // Runs smbclient against the share with the credentials file Auth and
  // the smbclient command Command; its exit code, its output in Output.
  int Client(const std::string& Auth, const std::string& Command, std::string& Output) const {
    const std::string Out = FDir + "/smbclient.out";
    const std::string Cmd = "env LD_LIBRARY_PATH='" + LibraryPath() + "' '" + Root() +
                            "/usr/bin/smbclient' -s '" + Config() + "' -p " +
                            std::to_string(FPort) + " //127.0.0.1/data -A '" + Auth + "' -c '" +
                            Command + "' >'" + Out + "' 2>&1";
    const int Rc = std::system(Cmd.c_str());
    Output = ReadWhole(Out);
    return WIFEXITED(Rc) ? WEXITSTATUS(Rc) : 128;
  }

private:
  std::string Config() const { return FDir + "/smb.conf"; }

  // Every folder of the unpacked tree that holds a shared library.
  static std::string LibraryPath() {
    namespace fs = std::filesystem;
    std::set<std::string> Dirs;
    std::error_code Ec;
    for (fs::recursive_directory_iterator It(Root(), Ec), End; !Ec && It != End; It.increment(Ec))
      if (It->path().filename().string().find(".so") != std::string::npos)
        Dirs.insert(It->path().parent_path().string());
    std::string P;
    for (const std::string& D : Dirs)
      P += (P.empty() ? "" : ":") + D;
    return P;
  }

  void WriteConfig() const {
    const std::string D = FDir;
    WriteWhole(Config(), "[global]\n"
                         "  interfaces = 127.0.0.1\n"
                         "  bind interfaces only = yes\n"
                         "  smb ports = " +
                             std::to_string(FPort) +
                             "\n"
                             "  disable netbios = yes\n"
                             "  server role = standalone server\n"
                             "  passdb backend = tdbsam:" +
                             D +
                             "/private/passdb.tdb\n"
                             "  private dir = " +
                             D + "/private\n  lock directory = " + D +
                             "/lock\n  state directory = " + D + "/state\n  cache directory = " +
                             D + "/cache\n  pid directory = " + D + "/pid\n  ncalrpc dir = " + D +
                             "/ncalrpc\n  binddns dir = " + D + "/binddns\n  log file = " + D +
                             "/log.%m\n"
                             "  map to guest = never\n"
                             "  load printers = no\n"
                             "  printing = bsd\n"
                             "  printcap name = /dev/null\n"
                             "  disable spoolss = yes\n"
                             "[data]\n"
                             "  path = " +
                             D + "/share\n  read only = no\n");
  }

  std::string FDir, FPassword = "smb-test-pw";
  uint16_t FPort = 0;
  TServerProcess FServer;
};

} // namespace peers
