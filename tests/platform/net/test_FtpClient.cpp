/*
 * Tests an FTP client against three kinds of peer: real FTP servers started by each test, proxies
 * placed between client and server, and a scripted server that sends fixed replies. The
 * parameterised tests run once for each listed pair of server kind and TLS mode; their fixture
 * starts the server in a temporary folder and hands out settings and connected clients. Most
 * results are checked twice, by what the client reports and by what lies in the server's folder on
 * disk. Many tests end with NOOP or PWD, because a reply left unread by an earlier command would
 * be taken for theirs.
 */
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <tuple>

#include "FtpClient.h"
#include "FtpListing.h"
#include "TestSupport.h"
#include "peers/FtpServers.h"
#include "peers/ProxyServers.h"

namespace {

using peers::TFtpServer;
using peers::TFtpServerKind;
using peers::TFtpServerTls;
namespace fs = std::filesystem;

// The pair also names the test through PeerName, so a suite must not list the same pair twice.
struct TPeer {
  TFtpServerKind Kind;
  TFtpServerTls Tls;
};

// GoogleTest takes only letters, digits and underscores in such a name, so the parts are joined
// bare: vsftpd with explicit TLS gives "VsftpdExplicitTls".
std::string PeerName(const testing::TestParamInfo<TPeer>& I) {
  std::string N = I.param.Kind == TFtpServerKind::Vsftpd ? "Vsftpd" : "PureFtpd";
  N += I.param.Tls == TFtpServerTls::None       ? "Plain"
       : I.param.Tls == TFtpServerTls::Explicit ? "ExplicitTls"
                                                : "ImplicitTls";
  return N;
}

// Returns an empty string when the file cannot be opened; the hook made in Settings() treats that
// as no match. The digest has the form TlsDescribeCertificate gives it and is compared as text.
std::string CertificateSha256(const std::string& PemPath) {
  FILE* F = std::fopen(PemPath.c_str(), "r");
  if (!F) return {};
  X509* C = PEM_read_X509(F, nullptr, nullptr, nullptr);
  std::fclose(F);
  const std::string S = TlsDescribeCertificate(C).Sha256;
  X509_free(C);
  return S;
}

// Settings that reach Server as its test user.
TFtpSettings SettingsFor(const TFtpServer& Server) {
  // Tls and VerifyHook stay at their defaults here; a caller that talks to a TLS server sets them
  // itself.
  TFtpSettings S;
  S.Host = Server.Host();
  S.Port = Server.Port();
  S.User = Server.User();
  S.Password = Server.Password();
  S.TimeoutMs = 20000;
  return S;
}

// Collects the pieces in the order Retrieve hands them over. With an Offset the result is the
// file's tail from that byte on, not the whole file.
std::string Download(TFtpClient& C, const std::string& Name, uint64_t Offset = 0) {
  std::string Got;
  C.Retrieve(Name, Offset, [&Got](const char* D, size_t N) { Got.append(D, N); });
  return Got;
}

// Bytes is the whole file even when only its end is sent: reading starts at Offset, which must not
// exceed Bytes.size(). With Append the client is given offset 0, since APPE adds at the end of the
// server's file, while the source still skips the first Offset bytes.
void Upload(TFtpClient& C, const std::string& Name, const std::string& Bytes, uint64_t Offset = 0,
            bool Append = false) {
  size_t At = Offset;
  C.Store(
      Name,
      [&](char* Buf, size_t Len) {
        // At the end of Bytes this becomes 0, which tells Store that nothing more comes.
        const size_t N = std::min(Len, Bytes.size() - At);
        std::memcpy(Buf, Bytes.data() + At, N);
        At += N;
        return N;
      },
      Append ? 0 : Offset, Append);
}

class FtpClientTest : public testing::TestWithParam<TPeer> {
protected:
  // Each test gets a server of its own. A fatal failure here keeps the test body from running, so
  // the tests may use FServer without checking it.
  void SetUp() override {
    FServer =
        std::make_unique<TFtpServer>(GetParam().Kind, GetParam().Tls, FTemp.path() + "/server");
    std::string Error;
    ASSERT_TRUE(FServer->Start(Error)) << Error;
  }

  // Settings that reach the test's server; the run's self-signed
  // certificate is accepted by its fingerprint.
  TFtpSettings Settings() const {
    TFtpSettings S = SettingsFor(*FServer);
    S.Tls = GetParam().Tls == TFtpServerTls::None       ? TFtpTlsMode::None
            : GetParam().Tls == TFtpServerTls::Explicit ? TFtpTlsMode::Explicit
                                                        : TFtpTlsMode::Implicit;
    // The certificate is read from the running server's folder, so this works only after SetUp has
    // started the server.
    if (S.Tls != TFtpTlsMode::None) {
      const std::string Expected = CertificateSha256(FTemp.path() + "/server/cert.pem");
      // Expected is captured by value, since the hook is used after this function has returned.
      // The check for empty makes an unreadable certificate file refuse every peer instead of
      // matching an empty digest.
      S.VerifyHook = [Expected](const TTlsCertInfo& C) {
        return !Expected.empty() && C.Sha256 == Expected;
      };
    }
    return S;
  }

  // The protocol of a failed test is shown with it.
  void TearDown() override {
    if (HasFailure())
      for (const std::string& L : FLog)
        std::printf("%s\n", L.c_str());
  }

  // The log is attached before Connect so that the log-in is recorded too. WorkFolder() is the
  // path as the FTP session sees it; LocalWork() is the same folder on disk. Connect and Cwd
  // report failure by throwing, so a returned client is logged in and in the work folder.
  std::unique_ptr<TFtpClient> Connected() {
    auto C = std::make_unique<TFtpClient>(Settings());
    Logged(*C);
    C->Connect();
    C->Cwd(FServer->WorkFolder());
    return C;
  }

  // The "> " and "< " marks tell sent lines from received ones, and tests search for them. All
  // clients logged this way within a test share FLog, in the order the lines occur.
  void Logged(TFtpClient& C) {
    C.SetLog([this](bool Sent, const std::string& L) { FLog.push_back((Sent ? "> " : "< ") + L); });
  }

  // Puts a file straight into the server's folder, without FTP. A failed ASSERT leaves only this
  // helper, not the test that called it.
  void PutLocal(const std::string& Name, const std::string& Bytes) const {
    const std::string P = FServer->LocalWork() + "/" + Name;
    ASSERT_TRUE(WriteFileText(P, Bytes)) << P;
    FServer->Own(P);
  }

  // Members are destroyed in reverse order, so the server goes before the temporary folder it was
  // given.
  TempDir FTemp{"qvftp"};
  std::vector<std::string> FLog;
  std::unique_ptr<TFtpServer> FServer;
};

TEST_P(FtpClientTest, LogsInAndRefusesABadLogInWithoutLoggingThePassword) {
  auto C = Connected();
  EXPECT_EQ(C->Secure(), GetParam().Tls != TFtpServerTls::None);
  C->Noop();
  C->Quit();

  TFtpSettings Bad = Settings();
  if (GetParam().Kind == TFtpServerKind::Vsftpd) Bad.User = "qvnosuchuser";
  // The wrong password contains the right one, so one search of the log for the right password
  // finds either of them.
  Bad.Password = "Wr0ng-" + FServer->Password();
  TFtpClient B(Bad);
  Logged(B);
  try {
    B.Connect();
    FAIL() << "a bad log-in was accepted";
  } catch (const EFtpError& E) {
    // 530 is the "not logged in" reply; its first digit 5 makes it permanent, so trying again
    // unchanged is pointless.
    EXPECT_TRUE(E.Permanent()) << E.what();
    EXPECT_EQ(E.Code, 530) << E.what();
    EXPECT_EQ(std::string(E.what()).find(Bad.Password), std::string::npos);
  }
  EXPECT_FALSE(B.Connected());
  // Without this flag the test would also pass if no PASS line had been logged at all.
  bool SawPass = false;
  for (const std::string& L : FLog) {
    EXPECT_EQ(L.find(FServer->Password()), std::string::npos) << L;
    // rfind with position 0 looks only at the start of the line, so this is a prefix test.
    if (L.rfind("> PASS", 0) == 0) {
      SawPass = true;
      EXPECT_EQ(L, "> PASS ***");
    }
  }
  EXPECT_TRUE(SawPass);
}

TEST_P(FtpClientTest, MakesAndChangesFolders) {
  auto C = Connected();
  const std::string Top = C->Pwd();
  EXPECT_EQ(Top, FServer->WorkFolder());
  C->MakeFolder("new folder");
  C->Cwd("new folder");
  // When the work folder is the root, its slash must not be doubled: "/" gives "/new folder",
  // while "/w" gives "/w/new folder".
  EXPECT_EQ(C->Pwd(), (Top == "/" ? "" : Top) + "/new folder");
  // A leading dash must reach the server as part of the name, not be taken for an option.
  C->MakeFolder("-inner");
  C->Cdup();
  EXPECT_EQ(C->Pwd(), Top);
  EXPECT_TRUE(fs::is_directory(FServer->LocalWork() + "/new folder/-inner"));
  try {
    C->Cwd("no such folder");
    FAIL() << "CWD into a missing folder succeeded";
  } catch (const EFtpError& E) {
    EXPECT_EQ(E.Code, 550) << E.what();
  }
  C->RemoveFolder("new folder/-inner");
  EXPECT_FALSE(fs::exists(FServer->LocalWork() + "/new folder/-inner"));
}

TEST_P(FtpClientTest, UploadsAndDownloadsByteIdentical) {
  auto C = Connected();
  const std::string Big = RandomBytes(1 << 20, 58);
  // The cases cover a transfer of no bytes, one that needs many buffers, and a name with blanks,
  // signs and non-ASCII letters. The last content mixes CRLF and LF, so a transfer that rewrites
  // line ends would change its five bytes.
  for (const auto& [Name, Bytes] : std::vector<std::pair<std::string, std::string>>{
           {"empty", ""}, {"one MiB.bin", Big}, {"\xc3\xa4 #%$.txt", "x\r\ny\n"}}) {
    Upload(*C, Name, Bytes);
    EXPECT_EQ(ReadFileText(FServer->LocalWork() + "/" + Name), Bytes) << Name;
    EXPECT_EQ(C->Size(Name), Bytes.size()) << Name;
    EXPECT_EQ(Download(*C, Name), Bytes) << Name;
    if (GetParam().Tls != TFtpServerTls::None && GetParam().Kind == TFtpServerKind::Vsftpd) {
      // vsftpd is set to require the control connection's session.
      EXPECT_TRUE(C->LastDataSessionReused());
    }
  }
  C->Rename("one MiB.bin", "renamed");
  C->Delete("renamed");
  EXPECT_FALSE(fs::exists(FServer->LocalWork() + "/renamed"));
  try {
    // Throws while the transfer is being set up; the NOOP below then shows that the refusal left
    // no reply behind.
    Download(*C, "renamed");
    FAIL() << "RETR of a deleted file succeeded";
  } catch (const EFtpError& E) {
    EXPECT_EQ(E.Code, 550) << E.what();
  }
  C->Noop(); // the control connection is still in step
}

TEST_P(FtpClientTest, ResumesDownloadsAndUploads) {
  auto C = Connected();
  const std::string Bytes = RandomBytes(300000, 7);
  PutLocal("whole", Bytes);
  // Of 300000 bytes the last 176543 must come, beginning exactly at byte 123457.
  EXPECT_EQ(Download(*C, "whole", 123457), Bytes.substr(123457));

  // An upload continued at an offset with REST + STOR, and with APPE.
  PutLocal("restored", Bytes.substr(0, 100000));
  // The server holds the first 100000 bytes, so 200000 are sent. Comparing the whole file shows a
  // gap, an overlap or a truncated beginning.
  Upload(*C, "restored", Bytes, 100000);
  EXPECT_EQ(ReadFileText(FServer->LocalWork() + "/restored"), Bytes);
  PutLocal("appended", Bytes.substr(0, 4000));
  // Here the server alone decides where the 296000 remaining bytes go: behind the 4000 it has.
  Upload(*C, "appended", Bytes, 4000, true);
  EXPECT_EQ(ReadFileText(FServer->LocalWork() + "/appended"), Bytes);
}

TEST_P(FtpClientTest, ListingsEqualTheServersFolder) {
  // Each name is hard for a parser in its own way: blanks at the start, inside and at the end, a
  // leading dash, quotes and pattern signs, bytes that are not UTF-8, and great length.
  const std::vector<std::string> Names = {"plain",
                                          "with  blanks ",
                                          " leading blank",
                                          "-leading dash",
                                          "q'uo\"te $*#%",
                                          "\xc3\xa4\xc3\xb6\xc3\xbc \xe2\x82\xac",
                                          "not UTF-8 \xff\xfe",
                                          std::string(200, 'n')};
  // Sizes run from 0 to 70 in steps of ten, so an entry given another one's size is noticed. The
  // name at index 1, "with  blanks ", gets the 10 bytes checked at the end of the test.
  for (size_t i = 0; i < Names.size(); ++i)
    PutLocal(Names[i], std::string(i * 10, 'x'));
  ASSERT_TRUE(fs::create_directory(FServer->LocalWork() + "/a folder"));
  FServer->Own(FServer->LocalWork() + "/a folder");
  // The expected set is read back from disk, not built from Names, so it also holds the folder and
  // whatever else lies there. Folders count as size 0 on both sides, since their size on disk says
  // nothing about their contents.
  std::set<std::tuple<std::string, bool, uint64_t>> Want;
  for (const auto& E : fs::directory_iterator(FServer->LocalWork()))
    Want.insert(
        {E.path().filename().string(), E.is_directory(), E.is_directory() ? 0 : E.file_size()});

  auto C = Connected();
  std::vector<std::pair<std::string, bool>> Commands = {{"LIST -a", false}};
  // FEAT announces MLSD under the name MLST; there is no feature line of its own for it.
  if (C->HasFeature("MLST")) Commands.push_back({"MLSD", true});
  for (const auto& [Cmd, Mlsd] : Commands) {
    // LIST lines of recent files commonly show a time of day in place of the year, so the parser
    // is given the present time to work out the year.
    const TFtpListing L = ParseFtpListing(C->List(Cmd), Mlsd, time(nullptr));
    EXPECT_TRUE(L.Unparsed.empty()) << Cmd << ": " << (L.Unparsed.empty() ? "" : L.Unparsed[0]);
    std::set<std::tuple<std::string, bool, uint64_t>> Got;
    for (const TFtpListEntry& E : L.Entries) {
      if (E.Name == "." || E.Name == "..") continue;
      const bool Dir = E.Type == TFtpEntryType::Folder;
      Got.insert({E.Name, Dir, Dir ? 0 : E.Size});
      // If stat fails, the structure stays zeroed and the comparison of times below fails for that
      // entry.
      const struct stat St = [&] {
        struct stat S {};
        ::stat((FServer->LocalWork() + "/" + E.Name).c_str(), &S);
        return S;
      }();
      // Times to the listing's precision: minutes for LIST, seconds for MLSD.
      const int64_t Step = Mlsd ? 1 : 60;
      // Whole-number division drops what the listing cannot show: with a step of 60, times 125 and
      // 179 both become 2, while 180 becomes 3.
      EXPECT_EQ(E.Time / Step, St.st_mtime / Step) << Cmd << " " << E.Name;
    }
    EXPECT_EQ(Got, Want) << Cmd;
  }
  if (C->HasFeature("MLST")) {
    // One entry's facts, the name with blanks.
    TFtpListEntry E;
    ASSERT_TRUE(ParseMlsxLine(C->Mlst("with  blanks "), E));
    EXPECT_EQ(E.Type, TFtpEntryType::File);
    EXPECT_EQ(E.Size, 10u);
    // A server may answer MLST with a full path, so only the last 13 characters, the length of the
    // name with its closing blank, are compared.
    EXPECT_EQ(E.Name.substr(E.Name.size() - 13), "with  blanks ");
  }
}

TEST_P(FtpClientTest, AFailedListingIsAnErrorNeverAnEmptyFolder) {
  const std::string Closed = FServer->LocalWork() + "/closed";
  ASSERT_TRUE(fs::create_directory(Closed));
  PutLocal("closed/inside", "x");
  auto C = Connected();
  // Mode 0 takes away the right to read and to enter the folder. The mode is put back at the end
  // of the test.
  ASSERT_EQ(::chmod(Closed.c_str(), 0), 0);
  // Listed from inside, as the adapters list: entered while still open.
  for (const char* Cmd : {"LIST", "NLST", "MLSD"}) {
    if (std::string(Cmd) == "MLSD" && !C->HasFeature("MLST")) continue;
    // The refusal of the command before may have ended the session.
    if (!C->Connected()) C->Connect();
    ::chmod(Closed.c_str(), 0755);
    // CWD needs the folder open, so it is opened for this one step and closed again before the
    // listing. A new session also starts outside the work folder, so the path is given in full.
    C->Cwd(FServer->WorkFolder() + (FServer->WorkFolder() == "/" ? "" : "/") + "closed");
    ::chmod(Closed.c_str(), 0);
    try {
      const std::string Got = C->List(Cmd);
      // Only records the failure and goes on, so the remaining commands are still tried.
      ADD_FAILURE() << Cmd << " in an unreadable folder answered: \"" << Got << "\" after "
                    << FLog.back();
    } catch (const EFtpError& E) {
      // The first digit gives the kind of reply: 550 / 100 is 5, a refusal, while 226 / 100 would
      // be 2, a success reported as an error.
      EXPECT_NE(E.Code / 100, 2) << E.what();
    }
    // The server may close after the refusal (421); otherwise it is in step.
    if (C->Connected()) C->Noop();
  }
  ::chmod(Closed.c_str(), 0755);
}

// Every kind of tunnel carries the control connection and each passive data
// connection to the server (never to the proxy's own address); an active
// data connection cannot go through one and is refused by name.
TEST_P(FtpClientTest, ThroughEveryKindOfTunnel) {
  const std::string Bytes = RandomBytes(300000, 9);
  // Login says whether the proxy demands a log-in. Plain SOCKS 4 carries only an IPv4 address,
  // whereas 4A can pass a host name on to the proxy.
  struct TCase {
    const char* Name;
    TNetProxy::TKind Kind;
    bool Login;
  } Cases[] = {
      {"HTTP", TNetProxy::Http, true},
      {"HTTP without log-in", TNetProxy::Http, false},
      {"SOCKS 4", TNetProxy::Socks4Local, false},
      {"SOCKS 4A", TNetProxy::Socks4, false},
      {"SOCKS 5", TNetProxy::Socks5, true},
      {"SOCKS 5 without log-in", TNetProxy::Socks5, false},
  };
  int N = 0;
  for (const TCase& K : Cases) {
    SCOPED_TRACE(K.Name);
    // The counter gives each case a folder of its own: proxy1, proxy2 and so on.
    peers::TTunnelProxy Proxy(K.Kind, K.Login, FTemp.path() + "/proxy" + std::to_string(++N));
    std::string Error;
    ASSERT_TRUE(Proxy.Start(Error)) << Error;
    TFtpSettings S = Settings();
    S.Proxy = Proxy.For();
    {
      TFtpClient C(S);
      Logged(C);
      C.Connect();
      C.Cwd(FServer->WorkFolder());
      Upload(C, "through.bin", Bytes);
      EXPECT_EQ(Download(C, "through.bin"), Bytes);
      EXPECT_NE(C.List("LIST").find("through.bin"), std::string::npos);
      C.Delete("through.bin");
    }
    const std::vector<std::string> Asked = Proxy.Targets();
    // At least four connections are due: the control connection and one data connection each for
    // the upload, the download and the listing.
    ASSERT_GE(Asked.size(), 4u) << Proxy.Log();
    EXPECT_EQ(Asked[0], S.Host + ":" + std::to_string(S.Port)) << Proxy.Log();
    for (const std::string& A : Asked) {
      // Targets are written as host:port; splitting at the last colon gives the host before it and
      // the port after it.
      EXPECT_EQ(A.substr(0, A.rfind(':')), S.Host) << A;
      EXPECT_NE(A.substr(A.rfind(':') + 1), std::to_string(S.Proxy.Port)) << A;
    }
    EXPECT_TRUE(Proxy.AllLoggedIn()) << Proxy.Log();
    // Searching for an empty string succeeds at position 0 of every line, so cases without a
    // password must be left out.
    if (!S.Proxy.Password.empty()) {
      for (const std::string& L : FLog)
        EXPECT_EQ(L.find(S.Proxy.Password), std::string::npos) << L;
    }
    S.Passive = false;
    TFtpClient Active(S);
    // The control connection still goes through the tunnel; only the data connection that List
    // needs is refused.
    Active.Connect();
    try {
      Active.List("LIST");
      ADD_FAILURE() << "an active data connection went through a proxy";
    } catch (const ENetError& E) {
      EXPECT_NE(std::string(E.what()).find("cannot go through a proxy"), std::string::npos)
          << E.what();
    }
  }
}

TEST_P(FtpClientTest, AbortsATransferAndStaysInStep) {
  auto C = Connected();
  // Only its size counts (far beyond what the sockets hold): one random
  // MiB again and again is made in a thirty-second of the time.
  const std::string Block = RandomBytes(1 << 20, 3);
  std::string Big;
  Big.reserve(32 * Block.size());
  for (int I = 0; I < 32; ++I)
    Big += Block;
  PutLocal("big", Big);
  std::atomic<bool> Abort{false};
  // The client watches the flag through this pointer, so the test has to clear it before it sends
  // further commands.
  C->SetAbort(&Abort);
  size_t Got = 0;
  try {
    C->Retrieve("big", 0, [&](const char*, size_t N) {
      Got += N;
      // Set from within the transfer after more than 1 MiB of the 32, so the abort falls in the
      // middle of it.
      if (Got > (1 << 20)) Abort = true;
    });
    FAIL() << "the download ran to its end";
  } catch (const EFtpAborted&) {
  }
  EXPECT_LT(Got, Big.size());
  Abort = false;
  // Both outcomes are allowed: the session goes on in step, or the client has closed it. What may
  // not happen is an open session that answers PWD wrongly.
  if (C->Connected()) {
    C->Noop();
    EXPECT_EQ(C->Pwd(), FServer->WorkFolder());
  } else {
    C->Connect();
  }
  // An upload stopped in the middle.
  size_t Sent = 0;
  try {
    // After a new log-in the session is back in its first folder, so the work folder is entered
    // again in either case.
    C->Cwd(FServer->WorkFolder());
    // This source never returns 0, so only the abort flag can end the upload.
    C->Store("partial", [&](char* Buf, size_t Len) {
      if (Sent > (1 << 20)) Abort = true;
      std::memset(Buf, 'u', Len);
      Sent += Len;
      return Len;
    });
    FAIL() << "the endless upload ended";
  } catch (const EFtpAborted&) {
  }
  Abort = false;
  if (!C->Connected()) C->Connect();
  C->Noop();
}

// Pieces of a file, each read on its own: the bytes of the piece and no
// more, the data connection ended early where the file goes on, and the
// next command answered in step. An abort waits for no reply that has
// come already.
TEST_P(FtpClientTest, ReadsPiecesOfAFileAndStaysInStep) {
  auto C = Connected();
  const std::string Big = RandomBytes(8 << 20, 5);
  PutLocal("pieces", Big);
  const struct {
    // In order: the beginning; a piece from inside at an odd offset; exactly the last 100 bytes; a
    // length far past the end, which must give just the 300000 bytes left; and a length of 0,
    // which must give none.
    uint64_t Offset, Length;
  } Pieces[] = {{0, 1000},
                {(3 << 20) + 5, 200000},
                {Big.size() - 100, 100},
                {Big.size() - 300000, UINT64_MAX},
                {100, 0}};
  const auto Start = std::chrono::steady_clock::now();
  for (const auto& P : Pieces) {
    SCOPED_TRACE(std::to_string(P.Offset) + "+" + std::to_string(P.Length));
    std::string Got;
    const uint64_t N = C->RetrieveRange("pieces", P.Offset, P.Length,
                                        [&](const char* D, size_t L) { Got.append(D, L); });
    EXPECT_EQ(N, Got.size());
    // EXPECT_TRUE with == keeps megabytes of random data out of the failure message; only the size
    // is printed. The length is capped at the file size before it becomes a size_t, and substr
    // stops at the end of the data.
    EXPECT_TRUE(Got ==
                Big.substr(size_t(P.Offset), size_t(std::min<uint64_t>(P.Length, Big.size()))))
        << Got.size();
    // A TLS data connection cut short ends the session: it starts afresh.
    if (!C->Connected()) {
      C->Connect();
      C->Cwd(FServer->WorkFolder());
    }
    EXPECT_EQ(C->Pwd(), FServer->WorkFolder());
  }
  // (pure-ftpd drops the NOOP sent after ABOR, which costs the quiet wait.)
  if (GetParam().Kind == TFtpServerKind::Vsftpd) {
    // All five pieces together must fit into three seconds, which a wait for a reply that never
    // comes would soon use up.
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(3));
  }
}

TEST_P(FtpClientTest, SetsAndReadsModificationTimes) {
  auto C = Connected();
  PutLocal("timed", "t");
  const int64_t When = 1500000000; // 2017-07-14 02:40:00 UTC
  C->SetModificationTime("timed", When);
  EXPECT_EQ(C->Mdtm("timed"), When);
  // The file's own time is checked as well, because equal time zone errors in setting and reading
  // would cancel out over FTP.
  struct stat St {};
  ASSERT_EQ(::stat((FServer->LocalWork() + "/timed").c_str(), &St), 0);
  EXPECT_EQ(St.st_mtime, When);
}

// A suite of its own, so that it can be instantiated with TLS servers only.
class FtpTlsTest : public FtpClientTest {};

TEST_P(FtpTlsTest, RefusesAnUntrustedCertificateUnlessTheHookAccepts) {
  TFtpSettings S = Settings();
  // Kept before the hook is removed, to be called from within the recording hook further down.
  const TTlsVerifyHook Accepting = S.VerifyHook;
  S.VerifyHook = nullptr;
  TFtpClient Default(S);
  try {
    Default.Connect();
    FAIL() << "a self-signed certificate was trusted by default";
  } catch (const ENetCertificateRefused& E) {
    EXPECT_FALSE(E.Cert.Trusted());
    EXPECT_EQ(E.Cert.Sha256, CertificateSha256(FTemp.path() + "/server/cert.pem"));
    EXPECT_NE(E.Cert.Subject.find("localhost"), std::string::npos) << E.Cert.Subject;
  }
  EXPECT_FALSE(Default.Connected());
  TTlsCertInfo Seen;
  // Seen and Accepting are captured by reference and must live until Connect has returned.
  S.VerifyHook = [&](const TTlsCertInfo& I) {
    Seen = I;
    return Accepting(I);
  };
  TFtpClient Hooked(S);
  Hooked.Connect();
  EXPECT_TRUE(Hooked.Secure());
  // The hook's consent lets the connection through but does not change the verdict: the
  // certificate still counts as untrusted.
  EXPECT_FALSE(Seen.Trusted());
  EXPECT_FALSE(Seen.VerdictText.empty());
  S.VerifyHook = [](const TTlsCertInfo&) { return false; };
  TFtpClient Refusing(S);
  EXPECT_THROW(Refusing.Connect(), ENetCertificateRefused);
}

TEST_P(FtpClientTest, ActiveModeTransfers) {
  TFtpSettings S = Settings();
  // The mode is part of the settings a client is built from, so this test makes its own client
  // instead of calling Connected().
  S.Passive = false;
  TFtpClient C(S);
  C.Connect();
  C.Cwd(FServer->WorkFolder());
  const std::string Bytes = RandomBytes(200000, 11);
  Upload(C, "active", Bytes);
  EXPECT_EQ(Download(C, "active"), Bytes);
}

// A certificate a trusted CA signed passes without the hook, for the name
// it was made for; the same certificate reached by another name does not.
TEST_P(FtpTlsTest, ChecksTheHostNameOfATrustedCertificate) {
  // A second server beside the fixture's one, in a folder of its own, because the fixture's
  // certificate is self-signed.
  TFtpServer Signed(GetParam().Kind, GetParam().Tls, FTemp.path() + "/signed");
  Signed.SignWithTestCa();
  std::string Error;
  ASSERT_TRUE(Signed.Start(Error)) << Error;
  TFtpSettings S = SettingsFor(Signed);
  // Only the TLS mode is taken from the fixture's settings. Its hook is left behind, so the
  // verdict rests on the CA file and the host name alone.
  S.Tls = Settings().Tls;
  S.CaFile = Signed.CaFile();
  S.Host = "localhost";
  TFtpClient ByName(S);
  Logged(ByName);
  ByName.Connect();
  EXPECT_TRUE(ByName.Certificate().Trusted()) << ByName.Certificate().VerdictText;
  ByName.Cwd(Signed.WorkFolder());
  // The work folder is still empty; an empty listing without an exception shows that the data
  // connection worked too.
  EXPECT_EQ(ByName.List("LIST"), "");
  S.Host = "127.0.0.1";
  TFtpClient ByAddress(S);
  try {
    ByAddress.Connect();
    ADD_FAILURE() << "a certificate for localhost was taken for 127.0.0.1";
  } catch (const ENetCertificateRefused& E) {
    EXPECT_FALSE(E.Cert.Trusted());
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpClientTest,
                         testing::Values(TPeer{TFtpServerKind::Vsftpd, TFtpServerTls::None},
                                         TPeer{TFtpServerKind::Vsftpd, TFtpServerTls::Explicit},
                                         TPeer{TFtpServerKind::Vsftpd, TFtpServerTls::Implicit},
                                         TPeer{TFtpServerKind::PureFtpd, TFtpServerTls::None},
                                         TPeer{TFtpServerKind::PureFtpd, TFtpServerTls::Explicit}),
                         PeerName);

// Plain servers must stay out of this list, since these tests expect a certificate from every
// server.
INSTANTIATE_TEST_SUITE_P(Servers, FtpTlsTest,
                         testing::Values(TPeer{TFtpServerKind::Vsftpd, TFtpServerTls::Explicit},
                                         TPeer{TFtpServerKind::Vsftpd, TFtpServerTls::Implicit},
                                         TPeer{TFtpServerKind::PureFtpd, TFtpServerTls::Explicit}),
                         PeerName);

} // namespace

namespace {

// A peer that accepts the connection (the kernel's backlog does) and then
// says nothing: every wait must end at the time-out or on the abort flag.
TEST(FtpEngineWaits, EndAtTheTimeOutOrOnAbort) {
  TNetListener Silent = TNetListener::Open("127.0.0.1");
  TFtpSettings S;
  S.Host = "127.0.0.1";
  S.Port = Silent.Port();
  S.TimeoutMs = 1000;
  const auto T0 = std::chrono::steady_clock::now();
  {
    TFtpClient C(S);
    EXPECT_THROW(C.Connect(), ENetTimeout);
    EXPECT_FALSE(C.Connected());
  }
  const auto Waited = std::chrono::steady_clock::now() - T0;
  // The lower bound shows that the client really waited, with 100 ms of slack for the clock; the
  // upper one shows that the wait ended.
  EXPECT_GE(Waited, std::chrono::milliseconds(900));
  EXPECT_LT(Waited, std::chrono::seconds(10));

  // The time-out is now far beyond the ten seconds allowed below, so only the abort flag can end
  // the wait in time.
  S.TimeoutMs = 60000;
  std::atomic<bool> Abort{false};
  TFtpClient C(S);
  C.SetAbort(&Abort);
  // The flag is atomic because this thread sets it while Connect reads it. The thread has to be
  // joined before Abort goes out of scope.
  std::thread Stopper([&Abort] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Abort = true;
  });
  const auto T1 = std::chrono::steady_clock::now();
  EXPECT_THROW(C.Connect(), ENetAborted);
  Stopper.join();
  EXPECT_FALSE(C.Connected()); // a reply left half read is never taken for the next
  EXPECT_LT(std::chrono::steady_clock::now() - T1, std::chrono::seconds(10));

  // Nobody listens on a closed port: refused at once, not waited for.
  const uint16_t Closed = Silent.Port();
  // The port number was read before closing, so the client now tries a port that has just stopped
  // listening.
  Silent.Close();
  S.Port = Closed;
  TFtpClient Refused(S);
  EXPECT_THROW(Refused.Connect(), ENetError);
}

// IPv6 on ::1: EPSV for passive, EPRT for active.
TEST(FtpEngineIPv6, TransfersOverLoopback) {
  TempDir Temp("qvftp6");
  int Run = 0;
  for (const TFtpServerKind Kind : {TFtpServerKind::Vsftpd, TFtpServerKind::PureFtpd})
    for (const bool Passive : {true, false}) {
      SCOPED_TRACE(std::string(peers::FtpServerName(Kind)) + (Passive ? " passive" : " active"));
      TFtpServer Server(Kind, TFtpServerTls::None, Temp.path() + "/" + std::to_string(++Run));
      Server.UseIPv6();
      std::string Error;
      ASSERT_TRUE(Server.Start(Error)) << Error;
      TFtpSettings S = SettingsFor(Server);
      S.Passive = Passive;
      std::vector<std::string> Log;
      TFtpClient C(S);
      C.SetLog([&Log](bool Sent, const std::string& L) {
        // Only sent lines are kept, without a mark, so the test below can compare the beginning of
        // a command directly.
        if (Sent) Log.push_back(L);
      });
      C.Connect();
      C.Cwd(Server.WorkFolder());
      const std::string Bytes = RandomBytes(100000, 6);
      Upload(C, "six", Bytes);
      EXPECT_EQ(ReadFileText(Server.LocalWork() + "/six"), Bytes);
      EXPECT_EQ(Download(C, "six"), Bytes);
      bool Extended = false;
      // In EPRT the 2 stands for IPv6 and is followed by the address and the port. The port
      // changes from run to run, so the comparison stops before it.
      for (const std::string& L : Log)
        Extended |= L.rfind(Passive ? "EPSV" : "EPRT |2|::1|", 0) == 0;
      EXPECT_TRUE(Extended);
    }
}

// The address in a PASV reply is ignored unless asked for: a server behind
// NAT names an address the client cannot reach.
TEST(FtpEnginePassive, ConnectsToTheControlHostUnlessTold) {
  TempDir Temp("qvftppasv");
  TFtpServer Server(TFtpServerKind::Vsftpd, TFtpServerTls::None, Temp.path() + "/s");
  Server.SetPassiveAddress("192.0.2.1"); // TEST-NET-1: reaches nothing
  std::string Error;
  ASSERT_TRUE(Server.Start(Error)) << Error;
  TFtpSettings S = SettingsFor(Server);
  // An EPSV reply carries a port but no address, so only PASV can show which address the client
  // picks.
  S.UseEpsv = false;
  // Keeps the attempt to reach the unreachable address short.
  S.TimeoutMs = 1500;
  TFtpClient C(S);
  C.Connect();
  C.Cwd(Server.WorkFolder());
  EXPECT_EQ(C.List("LIST"), "");
  S.RespectPasvAddress = true;
  TFtpClient Respecting(S);
  Respecting.Connect();
  // Logging in works as before, since only data connections use the address in the PASV reply.
  EXPECT_THROW(Respecting.List("LIST"), ENetError);
}

// Through an FTP proxy the client logs in as the proxy's kind says, and
// data connections, passive and active, go to the proxy: ftp-proxy takes
// "USER user@host:port" and transparent log-ins, the tests' own proxy the
// kinds ftp-proxy does not know. The server's and the proxy's passwords
// stay out of the protocol log.
TEST(FtpEngineFtpProxy, LogsInAsEachKindSays) {
  TempDir Temp("qvftpgw");
  TFtpServer Server(TFtpServerKind::PureFtpd, TFtpServerTls::None, Temp.path() + "/server");
  std::string Error;
  ASSERT_TRUE(Server.Start(Error)) << Error;
  const std::string Site = Server.Host() + ":" + std::to_string(Server.Port());
  const std::string ProxyPassword = "Gw-" + peers::RandomToken() + "-5z";
  peers::TFtpProxyServer Real(Temp.path() + "/ftp-proxy", Server.Port());
  ASSERT_TRUE(Real.Start(Error)) << Error;
  const std::string Bytes = RandomBytes(200000, 21);
  struct TCase {
    const char* Name;
    TFtpProxyLogin Kind;
    // An empty Heard also chooses the proxy: such cases go through the shared ftp-proxy, the
    // others through a proxy made for the case.
    bool Passive;
    // The tests' own proxy's first command lines, "" where ftp-proxy serves.
    std::vector<std::string> Heard;
  } Cases[] = {
      {"user@site", TFtpProxyLogin::UserSite, true, {}},
      {"user@site, active", TFtpProxyLogin::UserSite, false, {}},
      {"transparent", TFtpProxyLogin::Transparent, true, {}},
      {"SITE",
       TFtpProxyLogin::Site,
       true,
       {"USER gwuser", "PASS " + ProxyPassword, "SITE " + Site}},
      {"OPEN",
       TFtpProxyLogin::Open,
       true,
       {"USER gwuser", "PASS " + ProxyPassword, "OPEN " + Site}},
      {"user@proxyuser@site",
       TFtpProxyLogin::UserPass,
       true,
       {"USER " + Server.User() + "@gwuser@" + Site,
        "PASS " + Server.Password() + "@" + ProxyPassword}},
      {"user@site proxyuser",
       TFtpProxyLogin::UserHostProxyId,
       true,
       {"USER " + Server.User() + "@" + Site + " gwuser",
        "PASS " + Server.Password() + " " + ProxyPassword}},
  };
  // Real serves several cases and its list of destinations keeps growing, so the number already
  // accounted for is carried along.
  size_t RealSeen = 0;
  for (const TCase& K : Cases) {
    SCOPED_TRACE(K.Name);
    std::unique_ptr<peers::TTestFtpProxy> Own;
    TFtpSettings S = SettingsFor(Server);
    S.Passive = K.Passive;
    if (K.Heard.empty()) {
      S.FtpProxy.Login = K.Kind;
      S.FtpProxy.Host = "127.0.0.1";
      S.FtpProxy.Port = Real.Port();
    } else {
      Own = std::make_unique<peers::TTestFtpProxy>(K.Kind, "gwuser", ProxyPassword);
      S.FtpProxy = Own->For();
    }
    std::vector<std::string> Log;
    {
      // The client lives in a block of its own, so its session is over before the log and the
      // proxy's records are examined.
      TFtpClient C(S);
      C.SetLog(
          [&Log](bool Sent, const std::string& L) { Log.push_back((Sent ? "> " : "< ") + L); });
      C.Connect();
      Upload(C, "gw.bin", Bytes);
      EXPECT_EQ(Download(C, "gw.bin"), Bytes);
      EXPECT_NE(C.List("LIST").find("gw.bin"), std::string::npos);
      C.Delete("gw.bin");
      C.Quit();
    }
    for (const std::string& L : Log) {
      EXPECT_EQ(L.find(Server.Password()), std::string::npos) << L;
      EXPECT_EQ(L.find(ProxyPassword), std::string::npos) << L;
    }
    if (Own) {
      const std::vector<std::string> Heard = Own->Heard();
      ASSERT_GE(Heard.size(), K.Heard.size());
      // Only the log-in is compared, three lines for SITE and OPEN and two for the other kinds;
      // what the proxy heard after that may vary.
      EXPECT_EQ(std::vector<std::string>(Heard.begin(), Heard.begin() + K.Heard.size()), K.Heard);
      EXPECT_EQ(Own->Asked(), std::vector<std::string>{Site});
      EXPECT_TRUE(Own->AllLoggedIn());
    } else {
      // ftp-proxy went to the server, named in USER or as its transparent one.
      const std::vector<std::string> Went = Real.Destinations();
      // Exactly one new destination per case: the third case to use ftp-proxy must find three.
      // Data connections are not counted.
      ASSERT_EQ(Went.size(), RealSeen + 1) << Real.Log();
      EXPECT_EQ(Went.back(), Site) << Real.Log();
      ++RealSeen;
    }
  }
  // A proxy that refuses its own log-in stops the connect, and the error
  // shows neither password.
  peers::TTestFtpProxy Strict(TFtpProxyLogin::Site, "gwuser", ProxyPassword);
  TFtpSettings S = SettingsFor(Server);
  S.FtpProxy = Strict.For();
  // This contains the right password, so the search in the error text below finds either one.
  S.FtpProxy.Password = "Wrong-" + ProxyPassword;
  TFtpClient C(S);
  try {
    C.Connect();
    ADD_FAILURE() << "logged in past a proxy that refused";
  } catch (const EFtpError& E) {
    const std::string W = E.what();
    // The code is that of the proxy's refusal, and the text has to name the proxy, so that the
    // user can tell it from a refusal by the server.
    EXPECT_EQ(E.Code, 530) << W;
    EXPECT_NE(W.find("FTP proxy 127.0.0.1 as gwuser"), std::string::npos) << W;
    EXPECT_EQ(W.find(ProxyPassword), std::string::npos) << W;
  }
}

} // namespace

namespace {

// A scripted server: each command line received is answered by the next
// step, after its delay; a command other than the step's is refused.
struct TStep {
  // Command is compared with the start of the line only, so "SIZE" fits "SIZE slow". Answer is
  // sent as it stands and must bring its own line ends; it may hold several lines.
  std::string Command, Answer;
  int DelayMs = 0;
};

// Serves a single connection on a thread of its own. The port is open once the constructor
// returns, so a client may connect at once.
class TScriptedServer {
public:
  explicit TScriptedServer(std::vector<TStep> Script)
      : FListener(TNetListener::Open("127.0.0.1")), FScript(std::move(Script)) {
    // Started in the constructor's body, when the listener and the script that the thread uses are
    // complete.
    FThread = std::thread([this] { Serve(); });
  }
  // Waits until the script is through or the client has gone. Tests therefore declare the client
  // after the server, so that it is destroyed first.
  ~TScriptedServer() { FThread.join(); }
  uint16_t Port() const { return FListener.Port(); }

private:
  void Serve() {
    // An exception that left the thread's function would end the whole test program. A broken
    // connection only ends the script; the test sees the effect at the client.
    try {
      TNetStream S = FListener.Accept({10000, nullptr, false});
      S.WriteAll("220 ready\r\n", 11);
      std::string Buf;
      for (const TStep& Step : FScript) {
        size_t Nl;
        // Reads until a whole line is there. Bytes behind it stay in Buf, so two commands that
        // arrive together are still answered one by one.
        while ((Nl = Buf.find("\r\n")) == std::string::npos) {
          char C[512];
          const size_t N = S.ReadSome(C, sizeof C);
          if (N == 0) return;
          Buf.append(C, N);
        }
        const std::string Line = Buf.substr(0, Nl);
        Buf.erase(0, Nl + 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(Step.DelayMs));
        // A command that does not fit uses up its step as well, so from there on the script and
        // the client are out of line.
        const std::string Answer =
            Line.rfind(Step.Command, 0) == 0 ? Step.Answer : "500 unexpected " + Line + "\r\n";
        S.WriteAll(Answer.data(), Answer.size());
      }
    } catch (const std::exception&) {
    }
  }
  TNetListener FListener;
  std::vector<TStep> FScript;
  std::thread FThread;
};

// The commands Connect sends, in their order. Refusing FEAT leaves the client without any optional
// features.
const std::vector<TStep> kLogIn = {{"USER", "331 go on\r\n"},
                                   {"PASS", "230 in\r\n"},
                                   {"FEAT", "500 no\r\n"},
                                   {"TYPE", "200 ok\r\n"}};

// A reply that comes after the time-out must not answer the next command.
TEST(FtpEngineReplies, ALateReplyNeverAnswersTheNextCommand) {
  std::vector<TStep> Script = kLogIn;
  // The answer comes 1500 ms after the command, but the client gives up after 1000.
  Script.push_back({"SIZE", "213 999\r\n", 1500});
  Script.push_back({"SIZE", "213 5\r\n"});
  TScriptedServer Server(Script);
  TFtpSettings S;
  S.Host = "127.0.0.1";
  S.Port = Server.Port();
  S.TimeoutMs = 1000;
  TFtpClient C(S);
  C.Connect();
  EXPECT_THROW(C.Size("slow"), ENetTimeout);
  // 1000 ms of time-out and 800 of sleep make 1800, so the answer due at 1500 would be waiting on
  // a connection left open, and the next SIZE would return 999.
  std::this_thread::sleep_for(std::chrono::milliseconds(800)); // the late reply arrives
  try {
    const uint64_t Got = C.Size("quick");
    ADD_FAILURE() << "after a time-out the next command read " << Got;
  } catch (const ENetError&) {
    EXPECT_FALSE(C.Connected());
  }
}

TEST(FtpEngineReplies, AreJudgedByTheirCodeNeverByDigitsInTheText) {
  // A multi-line reply ends only at a line with its own code followed by a blank. "211-still
  // inside" and "505 inside" therefore belong to the text, and the replies end at "211 End" and
  // "451 again 5050".
  TScriptedServer Server(
      {{"USER", "331 go on\r\n"},
       {"PASS", "230 in\r\n"},
       {"FEAT", "211-Features:\r\n 505 not a code\r\n211-still inside\r\n MDTM\r\n211 End\r\n"},
       {"TYPE", "200 ok\r\n"},
       {"SIZE", "451-Timeout after 5050 ms\r\n505 inside\r\n451 again 5050\r\n"},
       {"MKD", "550 Took 5050 ms\r\n"},
       {"SIZE", "213 5050\r\n"},
       {"QUIT", "221 bye\r\n"}});
  TFtpSettings S;
  S.Host = "127.0.0.1";
  S.Port = Server.Port();
  S.Password = "Hidden-Pw";
  S.TimeoutMs = 10000;
  std::vector<std::string> Log;
  TFtpClient C(S);
  C.SetLog([&Log](bool Sent, const std::string& L) { Log.push_back((Sent ? "> " : "< ") + L); });
  C.Connect();
  // MDTM stands behind the line that repeats the code, so it is found only if the reply was read
  // to its true end.
  EXPECT_TRUE(C.HasFeature("MDTM"));
  try {
    C.Size("x");
    ADD_FAILURE() << "a 451 was taken as a size";
  } catch (const EFtpError& E) {
    EXPECT_EQ(E.Code, 451);
    EXPECT_TRUE(E.Transient());
    EXPECT_FALSE(E.Permanent());
    // The first line of the refusal has to be kept in the text, not just the last.
    EXPECT_NE(E.ReplyText.find("5050 ms"), std::string::npos);
  }
  try {
    C.MakeFolder("y");
    ADD_FAILURE() << "a 550 was taken as success";
  } catch (const EFtpError& E) {
    EXPECT_EQ(E.Code, 550);
    EXPECT_TRUE(E.Permanent());
  }
  EXPECT_EQ(C.Size("x"), 5050u); // still in step after the multi-line refusal
  C.Quit();
  EXPECT_FALSE(C.Connected());
  for (const std::string& L : Log)
    EXPECT_EQ(L.find("Hidden-Pw"), std::string::npos) << L;
}

} // namespace

namespace {

// Checksums are asked for only where FEAT offers them.
TEST(FtpEngineReplies, ChecksumCommandsFollowFeat) {
  // Upper and lower case are mixed to show that the digest is returned just as the server wrote
  // it.
  const std::string Md5 = "0123456789abcdef0123456789ABCDEF";
  // The steps hold the full argument, so a file name with a blank must be sent as it is; quoted or
  // cut, it would be answered with 500.
  TScriptedServer Offering({{"USER", "331 go on\r\n"},
                            {"PASS", "230 in\r\n"},
                            {"FEAT", "211-Features:\r\n XMD5\r\n HASH SHA-256*;MD5\r\n211 End\r\n"},
                            {"TYPE", "200 ok\r\n"},
                            {"XMD5 a b", "250 " + Md5 + "\r\n"},
                            {"XMD5 c", "250 not a digest\r\n"},
                            {"HASH a b", "213 SHA-256 0-3 abcd a b\r\n"},
                            {"QUIT", "221 bye\r\n"}});
  TFtpSettings S;
  S.Host = "127.0.0.1";
  S.Port = Offering.Port();
  TFtpClient C(S);
  C.Connect();
  EXPECT_EQ(C.Xmd5("a b"), Md5);
  // A success reply without a digest in it gives an empty string, not an exception.
  EXPECT_EQ(C.Xmd5("c"), "");
  EXPECT_EQ(C.Hash("a b"), "SHA-256 0-3 abcd a b");
  C.Quit();

  std::vector<TStep> Plain = kLogIn;
  Plain.push_back({"NOOP", "200 ok\r\n"});
  TScriptedServer Silent(Plain);
  S.Port = Silent.Port();
  TFtpClient D(S);
  D.Connect();
  // Both methods have the same signature, so one loop can call them through member pointers.
  for (const auto& Ask : {&TFtpClient::Xmd5, &TFtpClient::Hash}) {
    try {
      (D.*Ask)("a");
      ADD_FAILURE() << "a checksum command the server does not offer was sent";
    } catch (const EFtpError& E) {
      // The client raises the 502 itself; had the command been sent, the scripted server would
      // have answered 500.
      EXPECT_EQ(E.Code, 502);
    }
  }
  D.Noop(); // nothing was sent: the next reply is NOOP's own
}

} // namespace
