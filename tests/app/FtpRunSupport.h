// Profiles with an FTP side over a server of the test's own, made with ADD
// and run with "/RUN=", and what their runs leave on both sides.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "peers/FtpServers.h"

namespace ftp_runs {

// A second run of a profile whose sides agree has nothing to do.
#define EXPECT_NOTHING_TO_DO(Run)                                                                  \
  do {                                                                                             \
    const TAppRun R_ = (Run);                                                                      \
    EXPECT_EQ(R_.Exit, ecSuccess) << R_.Output;                                                    \
    EXPECT_NE(R_.Output.find("Summary: 0 files copied, 0 deleted"), std::string::npos)             \
        << R_.Output << LogsText();                                                                \
  } while (0)

using peers::TFtpServer;
using peers::TFtpServerKind;
using peers::TFtpServerTls;

struct TServerCase {
  const char* Name;
  TFtpServerKind Kind;
  TFtpServerTls Tls;
  // The protocol's name in the side's settings, which picks the adapter.
  const char* Protocol = "FTP1";
};
inline void PrintTo(const TServerCase& C, std::ostream* O) {
  *O << C.Name;
}

// Names users have: blanks, a leading dash, quotes, "$", "*", "#", "%" and
// UTF-8, in a folder whose name has a blank.
inline const char* const OddNames[] = {"plain.txt", "two words.txt", "-leading-dash",
                                       "quo\"te'd", "$HOME and $1",  "star*name",
                                       "#hash",     "100%.txt",      "Grüße 日本.txt"};

// A file's size, whole seconds of its time and content; a folder as "dir".
inline std::map<std::string, std::string> FilesBelow(const std::string& Root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> M;
  std::error_code Ec;
  for (auto It = fs::recursive_directory_iterator(Root, Ec); !Ec && It != fs::end(It);
       It.increment(Ec)) {
    const std::string Rel = fs::relative(It->path(), Root).string();
    struct stat St {};
    if (lstat(It->path().c_str(), &St) != 0) {
      M[Rel] = "gone";
    } else if (S_ISDIR(St.st_mode)) {
      M[Rel] = "dir";
    } else {
      M[Rel] = std::to_string(St.st_size) + " " + std::to_string(St.st_mtim.tv_sec) + " " +
               ReadFileText(It->path().string());
    }
  }
  return M;
}

// The lines where two listings differ; empty when they are equal.
inline std::string Differences(const std::map<std::string, std::string>& Want,
                               const std::map<std::string, std::string>& Got) {
  std::string D;
  for (const auto& [Name, What] : Want) {
    const auto It = Got.find(Name);
    if (It == Got.end())
      D += "missing: " + Name + "\n";
    else if (It->second != What)
      D += "differs: " + Name + ": want " + What.substr(0, 40) + ", got " +
           It->second.substr(0, 40) + "\n";
  }
  for (const auto& [Name, What] : Got)
    if (!Want.count(Name)) D += "extra: " + Name + "\n";
  return D;
}

// The program trusts the run's CA the way a user points it at one: through
// the standard SSL_CERT_FILE of its environment.
class TTrustedCa {
public:
  explicit TTrustedCa(const std::string& File) {
    if (File.empty()) return;
    Set = true;
    setenv("SSL_CERT_FILE", File.c_str(), 1);
  }
  ~TTrustedCa() {
    if (Set) unsetenv("SSL_CERT_FILE");
  }
  TTrustedCa(const TTrustedCa&) = delete;
  TTrustedCa& operator=(const TTrustedCa&) = delete;

private:
  bool Set = false;
};

// A program run against a server of the test's own: what every kind of
// server's runs share.
class RemoteRunTest : public ProgramOnFoldersTest {
protected:
  static void Put(const std::string& Path, const std::string& Bytes, time_t T) {
    std::filesystem::create_directories(std::filesystem::path(Path).parent_path());
    ASSERT_TRUE(WriteFileText(Path, Bytes)) << Path;
    const timespec Times[2] = {{T, 0}, {T, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), Times, 0), 0) << Path;
  }
  // A side whose URL holds a password, as a user gives it: in a file only
  // its owner may read ("@file").
  std::string Side(const std::string& Url) {
    const std::string F = Dir + "/side" + std::to_string(++FSides);
    EXPECT_TRUE(WriteFileText(F, Url + "\n"));
    EXPECT_EQ(chmod(F.c_str(), 0600), 0);
    return "@" + F;
  }
  // Runs are unattended: deletions need the user's leave.
  TAppRun Add(const std::string& Name, std::vector<std::string> Settings,
              const std::string& Input = std::string()) {
    std::vector<std::string> Args{"ADD",
                                  "/NEWNAME=" + Name,
                                  "/INI=" + Ini,
                                  "UADel",
                                  "/UADelPerc=100",
                                  "RecycleDel=No",
                                  "/DeletedFileAction=scaDeletePermanently"};
    Args.insert(Args.end(), Settings.begin(), Settings.end());
    return Run(Args, Input);
  }
  int FSides = 0;
};

// A program run against an FTP server of the test's own.
class FtpRunTest : public RemoteRunTest {
protected:
  void StartServer(TFtpServerKind Kind, TFtpServerTls Tls, bool TrustIt = true,
                   const std::string& Password = std::string()) {
    for (const char* D : {"local", "logs", "db", "server"})
      std::filesystem::create_directories(Dir + "/" + D);
    // The configuration holds the sides' passwords: only its owner reads it.
    ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
    Server = std::make_unique<TFtpServer>(Kind, Tls, Dir + "/server");
    if (!Password.empty()) Server->SetPassword(Password);
    if (!ServerTimeZone.empty()) Server->UseLocalTime(ServerTimeZone);
    if (ServerRefusesTimes) Server->RefuseSettingTimes();
    FSecure = Tls != TFtpServerTls::None;
    FTls = Tls;
    if (FSecure) Server->SignWithTestCa();
    std::string Error;
    ASSERT_TRUE(Server->Start(Error)) << Error;
    Remote = Server->LocalWork() + "/data";
    std::filesystem::create_directories(Remote);
    Server->Own(Remote);
    Trust = std::make_unique<TTrustedCa>(FSecure && TrustIt ? Server->CaFile() : std::string());
  }
  void TearDown() override {
    Trust.reset();
    if (Server) Server->Stop();
  }
  bool Secure() const { return FSecure; }
  // The server's folder "data" with the log-in in the URL; the certificate
  // names localhost.
  std::string Url() const {
    const std::string Work = Server->WorkFolder() == "/" ? "" : Server->WorkFolder();
    return "ftp://" + Server->User() + ":" + Server->Password() + "@" +
           (Secure() ? std::string("localhost") : Server->Host()) + ":" +
           std::to_string(Server->Port()) + Work + "/data/";
  }
  // The side's FTP settings as the setting table takes them.
  std::string FtpSettings(const char* Side) const {
    return std::string("/") + Side + "FTPSettings=" + FProtocol + ":Passive=Y" +
           (FTls == TFtpServerTls::Explicit   ? ",TLS=expl-TLS/cmd:TLS"
            : FTls == TFtpServerTls::Implicit ? ",TLS=impl-TLS"
                                              : "");
  }
  // Files with odd names, one of them empty and one of a few blocks, in the
  // folder At and a subfolder of it.
  void MakeTree(const std::string& At, time_t T, bool Served) {
    int N = 0;
    for (const char* Name : OddNames) {
      ++N;
      Put(At + "/" + Name, std::string(Name) + " " + std::to_string(N), T - 60 * N);
      Put(At + "/sub dir/" + Name, "in sub " + std::string(Name), T - 7 * N);
    }
    Put(At + "/empty", "", T - 3600);
    // Listed without its time of day by LIST servers.
    Put(At + "/sub dir/last year", "old", T - 86400 * 400);
    Put(At + "/sub dir/deeper/big.bin", RandomBytes(300000, 5), T - 86400 * 3);
    if (Served) OwnAll(At);
  }
  // Everything below the server's folder becomes its user's.
  void OwnAll(const std::string& At) {
    Server->Own(At);
    std::error_code Ec;
    for (const auto& E : std::filesystem::recursive_directory_iterator(At, Ec))
      Server->Own(E.path().string());
  }
  TAppRun RunProfile(const std::string& Name) { return Run({"/INI=" + Ini, "/RUN=" + Name}); }
  // Where the password might show: the console, the logs and the
  // configuration file as the user reads it.
  void ExpectNoPassword(const std::string& Output) {
    const std::string Pw = Server->Password();
    EXPECT_EQ(Output.find(Pw), std::string::npos) << Output;
    EXPECT_EQ(LogsText().find(Pw), std::string::npos) << LogsText();
    EXPECT_EQ(ReadFileText(Ini).find(Pw), std::string::npos);
  }

  std::unique_ptr<TFtpServer> Server;
  // Set before StartServer: the server lists and sets times in this zone.
  std::string ServerTimeZone;
  // Set before StartServer (vsftpd): the server refuses to set times.
  bool ServerRefusesTimes = false;
  std::unique_ptr<TTrustedCa> Trust;
  std::string Remote;
  bool FSecure = false;
  TFtpServerTls FTls = TFtpServerTls::None;
  std::string FProtocol = "FTP1";
};

} // namespace ftp_runs
