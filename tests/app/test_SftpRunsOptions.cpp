// Whole runs of profiles with an SSH side (SFTP and both shell modes) whose
// profile asks for particular SSH algorithms or compression, and of runs
// against a server whose host key is not known yet: made with ADD, run with
// "/RUN=" against sshd.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <vector>

#include "FtpRunSupport.h"
#include "Registry.h"
#include "peers/SshCipherBreaker.h"
#include "peers/SshServers.h"
#include "TestLabels.h"

namespace {

using namespace ftp_runs;
using peers::TSshServer;

// The sides' protocols, by their names in the side's settings.
const char* const SshProtocols[] = {"SFTP", "SCP", "PureSSH"};

// The profile's SSH options as the setting takes them: compression level,
// automatic adjustments, the encryption, key-exchange, host-key and MAC
// sets, the block and buffer sizes and the SFTP versions.
std::string SshOptions(int Compression, int64_t Ciphers, int64_t KeyExchange = 0x7FFFFF,
                       const std::string& Adjust = "YY",
                       const std::string& Sizes = "8192/32768/131072/32",
                       const std::string& Versions = "0123456", int64_t HostKeys = 2097151) {
  return "/AdvancedSSHSettings=" + std::to_string(Compression) + "/" + Adjust + "/" +
         std::to_string(Ciphers) + "/" + std::to_string(KeyExchange) + "/" +
         std::to_string(HostKeys) + "/524287/" + Sizes + "/SFTP" + Versions;
}
// Every cipher the stored set names, and a new profile's sets.
constexpr int64_t AllCiphers = (int64_t(1) << 37) - 1;
constexpr int64_t NewProfileCiphers = 0x1F7EFEFFF, NewProfileKeyExchanges = 0x3F;

const char* const SSHServerUnknownMessage =
    "FEHLER: SSH Server unknown - run again with /ACCEPTSERVER command line parameter";

// Bits of the encryption set.
constexpr int64_t Aes128Ctr = int64_t(1) << 16, Aes192Ctr = int64_t(1) << 17,
                  Aes256Ctr = int64_t(1) << 18;
// Bits of the key-exchange set.
constexpr int64_t Ecdh256 = int64_t(1) << 6, Curve25519 = int64_t(1) << 18;

class SftpRunsOptions : public RemoteRunTest {
protected:
  void SetUp() override {
    RemoteRunTest::SetUp();
    for (const char* D : {"local", "logs", "db", "server"})
      std::filesystem::create_directories(Dir + "/" + D);
    ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
    // The server's account reaches its data folder through the test's.
    ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (Server) Server->Stop();
    Server.reset();
  }
  // A server whose configuration begins with Extra (its first value of a
  // keyword wins); it logs what each key exchange settled on.
  void StartServer(const std::string& Extra, bool LogRequests = false) {
    if (Server) Server->Stop();
    Server = std::make_unique<TSshServer>(Dir + "/server");
    Server->WantPasswordAccount();
    if (LogRequests) Server->LogSftp("DEBUG3");
    Server->AddConfig(Extra + "\nLogLevel DEBUG1");
    std::string Error;
    ASSERT_TRUE(Server->Start(Error)) << Error;
    Remote = Server->Data() + "/data";
    std::filesystem::create_directories(Remote);
    Server->Own(Remote);
  }
  std::string Url(const std::string& Sub) const {
    return "sftp://" + Server->PasswordUser() + ":" + Server->Password() +
           "@127.0.0.1:" + std::to_string(ViaPort ? ViaPort : Server->Port()) + Remote + "/" + Sub +
           "/";
  }
  // A mirror of a small tree from local onto the server's folder Sub.
  std::string AddUpload(const std::string& Sub, const char* Protocol,
                        const std::vector<std::string>& More) {
    const time_t T = time(nullptr) - 86400;
    Put(Dir + "/local/" + Sub + "/a.txt", "first " + Sub, T);
    Put(Dir + "/local/" + Sub + "/sub dir/b.txt", std::string(20000, 'b') + Sub, T - 60);
    std::filesystem::create_directories(Remote + "/" + Sub);
    Server->Own(Remote + "/" + Sub);
    const std::string Name = Unique("ssh options " + Sub);
    std::vector<std::string> S{"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/" + Sub + "/",
                               "/RIGHT=" + Side(Url(Sub)),
                               std::string("/RightFTPSettings=") + Protocol + ":Flags=UTF8"};
    S.insert(S.end(), More.begin(), More.end());
    const TAppRun Made = Add(Name, S);
    EXPECT_EQ(Made.Exit, ecSuccess) << Made.Output;
    return Name;
  }
  TAppRun RunProfile(const std::string& Name, bool Accept = true) {
    std::vector<std::string> Args{"/INI=" + Ini, "/RUN=" + Name};
    if (Accept) Args.push_back("/ACCEPTSERVER");
    return Run(Args);
  }
  std::string Copied(const std::string& Sub) const {
    return Differences(FilesBelow(Dir + "/local/" + Sub), FilesBelow(Remote + "/" + Sub));
  }
  // What the server's key exchanges settled on, one line per direction.
  std::vector<std::string> KexLines() const {
    std::vector<std::string> L;
    const std::string Log = Server->Log();
    for (size_t At = Log.find("kex: client->server cipher: "); At != std::string::npos;
         At = Log.find("kex: client->server cipher: ", At + 1))
      L.push_back(Log.substr(At, Log.find('\n', At) - At));
    return L;
  }
  // "SHA256:" and the fingerprint of the server's key of Type, as
  // ssh-keygen shows it.
  std::string Fingerprint(const std::string& Type) const {
    const std::string Cmd = "ssh-keygen -l -E sha256 -f '" + Server->HostKeyPub(Type) + "'";
    std::string Out;
    if (FILE* P = popen(Cmd.c_str(), "r")) {
      char Buf[512];
      while (fgets(Buf, sizeof Buf, P))
        Out += Buf;
      pclose(P);
    }
    const size_t At = Out.find("SHA256:");
    return At == std::string::npos ? Out : Out.substr(At, Out.find(' ', At) - At);
  }

  // The stored host keys' line of the settings.
  std::string KnownHosts() const {
    const std::string Text = ReadFileText(Ini);
    const size_t At = Text.find("\nKnownSSHHosts=");
    return At == std::string::npos ? "" : Text.substr(At + 1, Text.find('\n', At + 1) - At - 1);
  }

  std::unique_ptr<TSshServer> Server;
  std::string Remote;
  // Set: the sides reach the server through this port.
  uint16_t ViaPort = 0;
};

// The profile's ciphers reach the server on every kind of SSH side: the one
// the server has works and is the one used; one the server lacks fails the
// run with a message that names it, and copies nothing.
QV_DATABASE_SUITE(SftpRunsOptions);

TEST_F(SftpRunsOptions, TheProfilesCiphersDecide) {
  StartServer("Ciphers aes256-ctr,aes192-ctr");
  for (const char* Protocol : SshProtocols) {
    SCOPED_TRACE(Protocol);
    const std::string Works =
        AddUpload(std::string("ok ") + Protocol, Protocol, {SshOptions(0, Aes192Ctr)});
    const size_t Before = KexLines().size();
    const TAppRun R = RunProfile(Works);
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
    EXPECT_EQ(Copied(std::string("ok ") + Protocol), "") << R.Output << LogsText();
    const std::vector<std::string> Kex = KexLines();
    ASSERT_GT(Kex.size(), Before) << Server->Log();
    for (size_t I = Before; I < Kex.size(); ++I)
      EXPECT_NE(Kex[I].find("cipher: aes192-ctr "), std::string::npos) << Kex[I];

    const std::string Fails = AddUpload(std::string("no ") + Protocol, Protocol,
                                        {SshOptions(0, Aes128Ctr), "RetryFileList=No"});
    const TAppRun F = RunProfile(Fails);
    EXPECT_NE(F.Exit, ecSuccess) << F.Output;
    for (const char* Text : {"ciphers asked for (asked: aes128-ctr", "aes256-ctr,aes192-ctr"}) {
      EXPECT_NE(F.Output.find(Text), std::string::npos) << F.Output;
      EXPECT_NE(LogsText().find(Text), std::string::npos) << LogsText();
    }
    EXPECT_FALSE(std::filesystem::exists(Remote + "/no " + Protocol + "/a.txt"));
  }
}

// Compression asked by the profile is negotiated; a level of 0 leaves it off.
TEST_F(SftpRunsOptions, CompressionAsTheProfileAsks) {
  StartServer("Compression yes");
  for (const char* Protocol : SshProtocols) {
    for (const int Level : {6, 0}) {
      const std::string Sub = std::string(Protocol) + " level " + std::to_string(Level);
      SCOPED_TRACE(Sub);
      const std::string Name = AddUpload(Sub, Protocol, {SshOptions(Level, Aes256Ctr)});
      const size_t Before = KexLines().size();
      const TAppRun R = RunProfile(Name);
      EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
      EXPECT_EQ(Copied(Sub), "") << R.Output << LogsText();
      const std::vector<std::string> Kex = KexLines();
      ASSERT_GT(Kex.size(), Before) << Server->Log();
      for (size_t I = Before; I < Kex.size(); ++I)
        EXPECT_NE(Kex[I].find(Level ? "compression: zlib" : "compression: none"), std::string::npos)
            << Kex[I];
    }
  }
}

// A server that has none of the profile's key exchanges: the connection is
// tried again with every key exchange the program knows, and the run works.
// A server that lacks the profile's cipher is no key-exchange failure: the
// run fails at once, naming the cipher, without a second attempt.
TEST_F(SftpRunsOptions, AKeyExchangeTheServerLacksIsWidenedACipherIsNot) {
  StartServer("KexAlgorithms curve25519-sha256\nCiphers aes256-ctr");
  const std::string Widened = AddUpload("widened", "SFTP", {SshOptions(0, Aes256Ctr, Ecdh256)});
  const TAppRun R = RunProfile(Widened);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(Copied("widened"), "") << R.Output << LogsText();

  const std::string Cipher = AddUpload(
      "cipher", "SFTP", {SshOptions(0, Aes128Ctr, Ecdh256 | Curve25519), "RetryFileList=No"});
  const TAppRun F = RunProfile(Cipher);
  EXPECT_NE(F.Exit, ecSuccess) << F.Output;
  EXPECT_NE(F.Output.find("aes128-ctr"), std::string::npos) << F.Output;
  // One attempt: the server refused the cipher once.
  const std::string Log = Server->Log();
  size_t Refusals = 0;
  for (size_t At = Log.find("no matching cipher found"); At != std::string::npos;
       At = Log.find("no matching cipher found", At + 1))
    ++Refusals;
  EXPECT_EQ(Refusals, 1u) << Log;
  EXPECT_FALSE(std::filesystem::exists(Remote + "/cipher/a.txt"));
}

// With the profile's automatic cipher adjustment off, the ciphers are the
// profile's as it lists them: one that fails on the way fails the run,
// naming it, and nothing is copied.
TEST_F(SftpRunsOptions, WithoutCipherAdjustmentAFailingCipherFailsTheRun) {
  StartServer("");
  peers::TSshCipherBreaker Breaker(Server->Port(), "aes256-gcm@openssh.com");
  ViaPort = Breaker.Port();
  const std::string Name = AddUpload(
      "strict cipher", "SFTP",
      {SshOptions(0, NewProfileCiphers, NewProfileKeyExchanges, "NY"), "RetryFileList=No"});
  const TAppRun R = RunProfile(Name);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_GE(Breaker.Broken(), 1);
  EXPECT_NE(R.Output.find("automatic cipher adjustment is off"), std::string::npos) << R.Output;
  EXPECT_FALSE(std::filesystem::exists(Remote + "/strict cipher/a.txt"));
  for (const std::string& L : KexLines())
    EXPECT_EQ(L.find("cipher: aes128-gcm@openssh.com "), std::string::npos) << L;
}

// The SFTP versions the profile allows: this program speaks version 3, so
// a set without it fails the run with a message naming the versions, and
// copies nothing; never is version 3 spoken all the same.
TEST_F(SftpRunsOptions, AVersionSetWithoutThreeFailsTheRun) {
  StartServer("");
  const struct {
    const char* Versions;
    const char* Refusal; // nullptr: the run works
  } Cases[] = {
      {"3", nullptr},
      {"0123456", nullptr},
      {"012456", "allows only SFTP version 0, 1, 2, 4, 5, 6; this program speaks SFTP version 3"},
      {"4", "allows only SFTP version 4; this program speaks SFTP version 3"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Versions);
    const std::string Sub = std::string("versions ") + C.Versions;
    const std::string Name =
        AddUpload(Sub, "SFTP",
                  {SshOptions(0, AllCiphers, 0x7FFFFF, "YY", "8192/32768/131072/32", C.Versions),
                   "RetryFileList=No"});
    const TAppRun R = RunProfile(Name);
    if (!C.Refusal) {
      EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
      EXPECT_EQ(Copied(Sub), "") << R.Output << LogsText();
      continue;
    }
    EXPECT_NE(R.Exit, ecSuccess) << R.Output;
    EXPECT_NE(R.Output.find(C.Refusal), std::string::npos) << R.Output;
    EXPECT_NE(LogsText().find(C.Refusal), std::string::npos) << LogsText();
    EXPECT_FALSE(std::filesystem::exists(Remote + "/" + Sub + "/a.txt"));
  }
}

// The transfer sizes: left to the program (the profile's automatic
// adjustment, as a new profile has it), uploads and downloads go in the
// largest requests OpenSSH's server takes; with the adjustment off the
// requests have the profile's upload and download block sizes.
TEST_F(SftpRunsOptions, TheProfilesTransferSizesReachTheServer) {
  StartServer("", true);
  const struct {
    const char* Name;
    const char* Adjust;
    const char* Sizes; // download, upload, buffer, pipeline
    int64_t Write, Read;
  } Cases[] = {
      {"automatic", "YY", "8192/32768/131072/32", 65536, 65536},
      {"manual", "YN", "16384/8192/131072/4", 8192, 16384},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Sub = std::string("sizes ") + C.Name;
    const std::string Opt = SshOptions(0, AllCiphers, 0x7FFFFF, C.Adjust, C.Sizes);
    const std::string Up = AddUpload(Sub, "SFTP", {Opt});
    const size_t Before = Server->SftpLog().size();
    const TAppRun Sent = RunProfile(Up);
    EXPECT_EQ(Sent.Exit, ecSuccess) << Sent.Output << LogsText();
    EXPECT_EQ(Copied(Sub), "") << Sent.Output << LogsText();
    const std::string Down = Unique("ssh sizes back " + Sub);
    ASSERT_EQ(
        Add(Down, {"/MODE=EXACTMIRROR", "/LEFT=" + Side(Url(Sub)),
                   "/LeftFTPSettings=SFTP:Flags=UTF8", "/RIGHT=" + Dir + "/back/" + Sub + "/", Opt})
            .Exit,
        ecSuccess);
    const TAppRun Got = RunProfile(Down);
    EXPECT_EQ(Got.Exit, ecSuccess) << Got.Output << LogsText();
    EXPECT_EQ(Differences(FilesBelow(Remote + "/" + Sub), FilesBelow(Dir + "/back/" + Sub)), "");
    // The lengths of the first requests on the 20 KB file (under its work
    // name while it goes up), by kind.
    const std::string Log = Server->SftpLog().substr(Before);
    std::map<std::string, std::set<int64_t>> Lengths;
    const std::regex Line("request [0-9]+: (read|write) \"[^\"]*/sub dir/[^\"/]*\" \\(handle "
                          "[0-9]+\\) off ([0-9]+) len ([0-9]+)");
    for (auto It = std::sregex_iterator(Log.begin(), Log.end(), Line); It != std::sregex_iterator();
         ++It)
      if ((*It)[2].str() == "0") Lengths[(*It)[1].str()].insert(std::stoll((*It)[3].str()));
    EXPECT_EQ(Lengths["write"], std::set<int64_t>{std::min<int64_t>(C.Write, 20000 + Sub.size())})
        << Log;
    EXPECT_EQ(Lengths["read"], std::set<int64_t>{C.Read}) << Log;
  }
}

// A cipher that fails on the way to the server (its packets do not pass
// their check) is dropped with its counterpart and the connection made again
// with the profile's next cipher: the run works.
TEST_F(SftpRunsOptions, ACipherThatFailsOnTheWayIsDroppedForTheNext) {
  StartServer("");
  // A new profile's first cipher.
  peers::TSshCipherBreaker Breaker(Server->Port(), "aes256-gcm@openssh.com");
  ViaPort = Breaker.Port();
  const std::string Name = AddUpload("broken cipher", "SFTP", {"RetryFileList=No"});
  const size_t Before = KexLines().size();
  const TAppRun R = RunProfile(Name);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(Copied("broken cipher"), "") << R.Output << LogsText();
  EXPECT_GE(Breaker.Broken(), 1);
  const std::vector<std::string> Kex = KexLines();
  bool Next = false;
  for (size_t I = Before; I < Kex.size(); ++I)
    Next = Next || Kex[I].find("cipher: aes128-gcm@openssh.com ") != std::string::npos;
  EXPECT_TRUE(Next) << Server->Log();
}

// A side that names a client certificate logs in with its key on every
// kind of SSH side, against a server that takes no password at all: the
// side's URL holds none, the certificate list holds the key file.
TEST_F(SftpRunsOptions, ACertificatesKeyLogsInWhereNoPasswordIsTaken) {
  StartServer("PasswordAuthentication no\nKbdInteractiveAuthentication no");
  const TAppRun Set = Run({"SET", "/INI=" + Ini, "/CERT=" + Server->ClientKey()});
  ASSERT_EQ(Set.Exit, ecSuccess) << Set.Output;
  const std::string User =
      Server->PasswordUser().empty() ? Server->KeyUser() : Server->PasswordUser();
  const time_t T = time(nullptr) - 86400;
  for (const char* Protocol : SshProtocols) {
    SCOPED_TRACE(Protocol);
    const std::string Sub = std::string("key ") + Protocol;
    Put(Dir + "/local/" + Sub + "/a.txt", "by key " + Sub, T);
    Put(Dir + "/local/" + Sub + "/sub dir/b.txt", std::string(30000, 'k') + Sub, T - 60);
    std::filesystem::create_directories(Remote + "/" + Sub);
    Server->Own(Remote + "/" + Sub);
    const std::string Name = Unique("ssh key " + Sub);
    const TAppRun Made = Add(
        Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/" + Sub + "/",
               "/RIGHT=" + Side("sftp://" + User + "@127.0.0.1:" + std::to_string(Server->Port()) +
                                Remote + "/" + Sub + "/"),
               std::string("/RightFTPSettings=") + Protocol + ":Flags=UTF8,Cert=client_ed25519",
               "RetryFileList=No"});
    ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
    const TAppRun R = RunProfile(Name);
    EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
    EXPECT_EQ(Copied(Sub), "") << R.Output << LogsText();
    EXPECT_NOTHING_TO_DO(RunProfile(Name));
  }
}

// Unattended, a server whose key is not known does not get the run started
// on any kind of SSH side: the run ends with an error, nothing is copied, and
// the message, the run's log and the profile's last run name the server and
// the key's fingerprint. With "/ACCEPTSERVER" the step says what is stored.
TEST_F(SftpRunsOptions, AnUnknownHostKeyIsTheReasonTheRunDidNotStart) {
  StartServer("");
  const std::string Server_ = "[127.0.0.1]:" + std::to_string(Server->Port());
  const std::string Print = Fingerprint("ed25519");
  ASSERT_EQ(Print.rfind("SHA256:", 0), 0u) << Print;
  for (const char* Protocol : SshProtocols) {
    SCOPED_TRACE(Protocol);
    const std::string Sub = std::string("unknown ") + Protocol;
    const std::string Name = AddUpload(Sub, Protocol, {"RetryFileList=No"});
    const TAppRun R = RunProfile(Name, false);
    EXPECT_NE(R.Exit, ecSuccess) << R.Output;
    EXPECT_FALSE(std::filesystem::exists(Remote + "/" + Sub + "/a.txt"));
    for (const std::string& Text : {std::string(SSHServerUnknownMessage), Server_, Print}) {
      EXPECT_NE(R.Output.find(Text), std::string::npos) << Text << "\n" << R.Output;
      EXPECT_NE(LogsText().find(Text), std::string::npos) << Text << "\n" << LogsText();
    }
    // The profile's last run keeps why it did not start.
    const std::string Stored = ReadFileText(Ini);
    const size_t At = Stored.find(SSHServerUnknownMessage);
    ASSERT_NE(At, std::string::npos) << Stored;
    const std::string Report = Stored.substr(At, Stored.find('\n', At) - At);
    EXPECT_NE(Report.find(Server_), std::string::npos) << Report;
    EXPECT_NE(Report.find(Print), std::string::npos) << Report;
  }
  // Accepted by choice: the step names the fingerprint stored, and the
  // next unattended run finds it.
  const std::string Name = AddUpload("accepted", "SFTP", {});
  const TAppRun A = RunProfile(Name, true);
  EXPECT_EQ(A.Exit, ecSuccess) << A.Output << LogsText();
  EXPECT_NE(A.Output.find("Accepting new SSH server and storing SSH fingerprint: " + Print),
            std::string::npos)
      << A.Output;
  EXPECT_NOTHING_TO_DO(RunProfile(Name, false));
}

// The retries a profile sets are not waited out for a server whose key
// was never accepted: no retry can accept it.
TEST_F(SftpRunsOptions, AnUnknownHostKeyIsNotWaitedFor) {
  StartServer("");
  const std::string Name = AddUpload(
      "unknown waited", "SFTP", {"RetryFileList=Yes", "MaximumReruns=1", "RetryAfterSeconds=10"});
  const TAppRun R = RunProfile(Name, false);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_NE(R.Output.find(SSHServerUnknownMessage), std::string::npos) << R.Output;
  EXPECT_EQ(R.Output.find("warte auf Neuversuch"), std::string::npos) << R.Output;
}

// A server known by its ed25519 key that shows only its ECDSA key (here:
// the profile takes only that type) is a changed key, not a new server: on
// every kind of SSH side the run is refused as one, also with
// "/ACCEPTSERVER", and nothing is stored beside the old entry.
TEST_F(SftpRunsOptions, AKeyOfAnotherTypeIsAChangedKey) {
  StartServer("");
  const std::string Known =
      "[127.0.0.1]:" + std::to_string(Server->Port()) + " ssh-ed25519 " + Fingerprint("ed25519");
  const std::string First = AddUpload(
      "ed25519", "SFTP",
      {SshOptions(0, AllCiphers, 0x7FFFFF, "YY", "8192/32768/131072/32", "0123456", 1 << 20)});
  const TAppRun A = RunProfile(First, true);
  ASSERT_EQ(A.Exit, ecSuccess) << A.Output << LogsText();
  ASSERT_NE(KnownHosts().find(Known), std::string::npos) << ReadFileText(Ini);
  for (const char* Protocol : SshProtocols)
    for (const bool Accept : {false, true}) {
      SCOPED_TRACE(std::string(Protocol) + (Accept ? " /ACCEPTSERVER" : ""));
      const std::string Sub = std::string("ecdsa ") + Protocol + (Accept ? " accept" : "");
      const std::string Name =
          AddUpload(Sub, Protocol,
                    {"RetryFileList=No", SshOptions(0, AllCiphers, 0x7FFFFF, "YY",
                                                    "8192/32768/131072/32", "0123456", 1 << 8)});
      const TAppRun R = RunProfile(Name, Accept);
      EXPECT_NE(R.Exit, ecSuccess) << R.Output;
      EXPECT_FALSE(std::filesystem::exists(Remote + "/" + Sub + "/a.txt"));
      EXPECT_NE(R.Output.find("has changed (stored ssh-ed25519 " + Fingerprint("ed25519") +
                              ", offered ecdsa-sha2-nistp256 " + Fingerprint("ecdsa")),
                std::string::npos)
          << R.Output;
      EXPECT_EQ(R.Output.find(SSHServerUnknownMessage), std::string::npos) << R.Output;
      EXPECT_EQ(KnownHosts().find(Fingerprint("ecdsa")), std::string::npos) << KnownHosts();
    }
  EXPECT_NE(KnownHosts().find(Known), std::string::npos) << KnownHosts();
}

// An entry an installer placed in the machine store trusts the server for
// an unattended run. The store is the program's fixed one, so the run sees
// a folder of the test's own there, in a mount namespace of its own.
TEST_F(SftpRunsOptions, AnInstallersEntryTrustsTheServer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount the test's machine store";
  if (!std::filesystem::is_directory("/etc/quorvanta"))
    GTEST_SKIP() << "no /etc/quorvanta to mount the test's machine store on";
  StartServer("");
  const std::string Machine = Dir + "/machine";
  ASSERT_EQ(mkdir(Machine.c_str(), 0755), 0);
  const std::string Entry = ",[127.0.0.1]:" + std::to_string(Server->Port()) + " ssh-ed25519 " +
                            Fingerprint("ed25519") + std::string(1, '\0');
  RegStoreSetFolders(UTF8Decode(Dir + "/user"), UTF8Decode(Machine));
  RegStoreDropCache();
  HKEY K = 0;
  const bool Made = RegStoreCreateKey(HKEY_LOCAL_MACHINE, "Software\\Quorvanta", KEY_ALL_ACCESS,
                                      K) == RegResultSuccess &&
                    RegStoreSetValue(K, "KnownSSHHostsFromInstaller", REG_SZ, Entry.data(),
                                     uint32_t(Entry.size())) == RegResultSuccess;
  if (K) RegStoreCloseKey(K);
  RegStoreSetFolders(UnicodeString(), UnicodeString());
  RegStoreDropCache();
  ASSERT_TRUE(Made);
  const std::string Name = AddUpload("installer", "SFTP", {"RetryFileList=No"});
  auto RunWithStore = [&] {
    return RunProgram("/usr/bin/unshare",
                      {"-m", "--propagation", "private", "/bin/sh", "-c",
                       "mount --bind \"$0\" /etc/quorvanta && exec \"$@\"", Machine,
                       ProgramUnderTestPath(), "/INI=" + Ini, "/RUN=" + Name},
                      Home, Dir);
  };
  const TAppRun R = RunWithStore();
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(Copied("installer"), "") << R.Output;
  // Without the store the same server is unknown.
  const TAppRun Without = RunProfile(Name, false);
  EXPECT_NE(Without.Exit, ecSuccess) << Without.Output;
  EXPECT_NE(Without.Output.find(SSHServerUnknownMessage), std::string::npos) << Without.Output;
}

} // namespace
