// The FTP adapter of protocol number 1: the contract every side keeps, and
// its own probes, time-outs and error texts, against vsftpd (LIST, MDTM, no
// MFMT) and pure-ftpd (MLSD, MFMT).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "DozeRAR_ICS.h"
#include "protocols/FtpContractSide.h"

namespace {

using namespace ftp_side;
using TraverserContractCases::KindOfFailure;

constexpr int32_t IcsMethod = 1;

std::unique_ptr<TContractSide> MakeIcsVsftpdSide() {
  return std::make_unique<TFtpContractSide>(TFtpServerKind::Vsftpd, TFtpServerTls::None, IcsMethod);
}
std::unique_ptr<TContractSide> MakeIcsPureFtpdSide() {
  return std::make_unique<TFtpContractSide>(TFtpServerKind::PureFtpd, TFtpServerTls::None,
                                            IcsMethod);
}
std::unique_ptr<TContractSide> MakeIcsVsftpdTlsSide() {
  return std::make_unique<TFtpContractSide>(TFtpServerKind::Vsftpd, TFtpServerTls::Explicit,
                                            IcsMethod);
}

using FtpIcsContract = TraverserContract;
QV_TRAVERSER_CONTRACT(FtpIcsContract)
const std::map<std::string, std::string> FtpIcsCannot = {
    {"FullSide", "the FTP test server's space cannot be limited"}};
INSTANTIATE_TEST_SUITE_P(
    FtpIcs, FtpIcsContract,
    ::testing::Values(TContractParam{"Vsftpd", MakeIcsVsftpdSide, FtpIcsCannot},
                      TContractParam{"PureFtpd", MakeIcsPureFtpdSide, FtpIcsCannot},
                      TContractParam{"VsftpdTls", MakeIcsVsftpdTlsSide, FtpIcsCannot}),
    ContractParamName);

// A side of the adapter, connected, with the adapter at hand.
struct TIcsSide {
  std::unique_ptr<TContractSide> Side;
  tQVFTPFolderTraverse* Trav = nullptr;
  TdmDozeRAR_ICS* Ics = nullptr;
  explicit TIcsSide(TFtpServerKind Kind) {
    Side = Kind == TFtpServerKind::Vsftpd ? MakeIcsVsftpdSide() : MakeIcsPureFtpdSide();
    Trav = dynamic_cast<tQVFTPFolderTraverse*>(Side->Trav.get());
    Trav->Connect();
    Ics = dynamic_cast<TdmDozeRAR_ICS*>(Trav->dmDozeRAR.get());
  }
  std::string Path(const std::string& Rel) const {
    return Native(Side->Base.substr(Side->Base.find(u'/', 6))) + (Rel.empty() ? "" : "/" + Rel);
  }
};

// Each case on a fresh side of each server, connected.
class FtpAdapterICS : public ::testing::TestWithParam<TFtpServerKind> {
protected:
  void SetUp() override {
    Side = std::make_unique<TIcsSide>(GetParam());
    ASSERT_NE(Side->Ics, nullptr);
  }
  std::unique_ptr<TIcsSide> Side;
  const char* Name = FtpServerName(GetParam());
};
INSTANTIATE_TEST_SUITE_P(Servers, FtpAdapterICS,
                         ::testing::Values(TFtpServerKind::Vsftpd, TFtpServerKind::PureFtpd),
                         [](const ::testing::TestParamInfo<TFtpServerKind>& I) {
                           return I.param == TFtpServerKind::Vsftpd ? "Vsftpd" : "PureFtpd";
                         });

// The message and the kind of a failure of Body.
template <class F> std::pair<std::string, std::string> FailureOf(F&& Body) {
  try {
    Body();
  } catch (const std::exception& E) {
    return {E.what(), Native(SideErrorKindName(SideErrorKindOf(E)))};
  }
  return {"no failure", ""};
}

TEST_P(FtpAdapterICS, MadeForProtocolOneWithItsOwnAnswers) {
  TIcsSide& S = *Side;
  TdmDozeRAR_ICS& A = *S.Ics;
  EXPECT_TRUE(A.FTPConnected()) << Name;
  EXPECT_EQ(A.FTPRecvBufferSize(), 262144);
  EXPECT_TRUE(A.FTPCanResume());
  EXPECT_TRUE(A.FTPShouldDeleteIncompleteUploads());
  EXPECT_EQ(A.FTPCanRename(), 15);
  // Neither server knows SITE UTIME; vsftpd offers MDTM only (which may
  // or may not set times), pure-ftpd MFMT.
  EXPECT_FALSE(A.UsesSiteUtime) << Name;
  EXPECT_EQ(A.FTPCanSetTimestamp(),
            GetParam() == TFtpServerKind::Vsftpd ? cstMight : cstDefinitelySo)
      << Name;
  EXPECT_EQ(A.CanAdjustFolderTimes(), GetParam() == TFtpServerKind::PureFtpd) << Name;
  // A feature is a FEAT line's first word: "XMD5" holds no "MD5".
  EXPECT_FALSE(A.Offered("MD")) << Name;
  EXPECT_EQ(A.Offered("MFMT"), GetParam() == TFtpServerKind::PureFtpd) << Name;
  EXPECT_EQ(A.CanGetMD5(), A.Offered("MD5") || A.Offered("XMD5")) << Name;
  // Listings go by the command the listing driver chose: LIST, without
  // the seconds of MLSD.
  A.FTPChangeDir(S.Path(""));
  A.GetOneListing(AnsiString(), true, false, AnsiString(), u"");
  EXPECT_EQ(A.LastFTPCommand, "LIST") << Name;
  EXPECT_FALSE(A.FTPReportsSeconds()) << Name;
  if (GetParam() == TFtpServerKind::PureFtpd) {
    A.GetOneListing(AnsiString(), true, false, AnsiString(), u"MLSD");
    EXPECT_TRUE(A.FTPReportsSeconds()) << Name;
  }
  // Whole seconds, at least one.
  A.SetFTPTimeout(500);
  EXPECT_EQ(A.EngineSettings().TimeoutMs, 1000);
  A.SetFTPTimeout(30999);
  EXPECT_EQ(A.EngineSettings().TimeoutMs, 30000);
  // Nothing to stop while no request runs.
  A.FTPAbort();
  EXPECT_EQ(A.FTPRetrieveCurrentDir(), S.Path("")) << Name;
  A.FTPDisconnect();
  EXPECT_FALSE(A.FTPConnected());
  EXPECT_EQ(FailureOf([&] { A.FTPDelete(S.Path("x")); }),
            std::make_pair(std::string("Nicht verbunden"), std::string("retry")))
      << Name;
  // A recovery logs in again.
  A.FTPRecover();
  EXPECT_TRUE(A.FTPConnected()) << Name;
}

// Refusals carry the operation's word and the server's reply, and keep their
// kind: a missing name is missing, a folder the server may not read is
// refused, never missing (a mirror would delete its copy on the other side).
TEST_P(FtpAdapterICS, FailuresNameTheOperationAndKeepTheirKind) {
  TIcsSide& S = *Side;
  TdmDozeRAR_ICS& A = *S.Ics;
  S.Side->Folder("closed");
  S.Side->File("closed/f", "x");
  S.Side->File("f", "data");
  struct TCase {
    const char* What;
    std::function<void()> Body;
    const char* Start;
    const char* Kind;
  };
  const std::vector<TCase> Cases = {
      {"delete", [&] { A.FTPDelete(S.Path("nope")); }, "FTPDelete: 550 ", "not found"},
      {"size", [&] { A.FTPGetFileSize(S.Path("nope")); }, "FTPSize: 550 ", "not found"},
      {"make", [&] { A.FTPMakeDir(S.Path("nofolder/sub")); }, "FTPMakeDir: 550 ", "not found"},
      {"cwd", [&] { A.FTPChangeDir(S.Path("nope")); }, "FTP Error 550 ", "not found"},
      {"get",
       [&] {
         TStringStream D;
         A.FTPGet(S.Path("nope"), &D, false);
       },
       "FTPGet: 550 ", "not found"},
      {"put",
       [&] {
         TStringStream Src("x");
         A.FTPPut(&Src, nullptr, nullptr, S.Path("nofolder/x"), AnsiString(), 1, 0, nullptr);
       },
       "FTPPut: 55", "not found"},
      {"rename", [&] { A.FTPRename(S.Path("nope"), S.Path("other"), nullptr, nullptr); }, "550 ",
       "not found"},
  };
  for (const TCase& C : Cases) {
    const auto [Msg, K] = FailureOf(C.Body);
    EXPECT_EQ(Msg.rfind(C.Start, 0), 0u) << Name << " " << C.What << ": " << Msg;
    EXPECT_EQ(K, C.Kind) << Name << " " << C.What << ": " << Msg;
  }
  // The rename's failure says where the server stood.
  EXPECT_NE(FailureOf([&] {
              A.FTPRename(S.Path("nope"), S.Path("other"), nullptr, nullptr);
            }).first.find("\r\nCurrent FTP path=/"),
            std::string::npos)
      << Name;
  const std::string Refused = S.Side->WithRefused("closed", [&] {
    const auto [Msg, K] = FailureOf([&] { A.FTPChangeDir(S.Path("closed")); });
    std::string R;
    if (Msg.rfind("FTP Error 550 ", 0) != 0) R += "cwd message: " + Msg + "; ";
    if (K != "refused") R += "cwd kind: " + K + "; ";
    return R;
  });
  EXPECT_EQ(Refused, "") << Name;
  // Nothing was changed on the way.
  EXPECT_EQ(S.Side->Read("f").value_or("-"), "data") << Name;
}

// A failure keeps the server's reply beside its message: the retry
// decision and the log read what the server said.
TEST_P(FtpAdapterICS, FailuresKeepTheServersReply) {
  TIcsSide& S = *Side;
  TdmDozeRAR_ICS& A = *S.Ics;
  const std::vector<std::pair<const char*, std::function<void()>>> Cases = {
      {"delete", [&] { A.FTPDelete(S.Path("nope")); }},
      {"cwd", [&] { A.FTPChangeDir(S.Path("nope")); }},
      {"rename", [&] { A.FTPRename(S.Path("nope"), S.Path("other"), nullptr, nullptr); }},
      {"get",
       [&] {
         TStringStream D;
         A.FTPGet(S.Path("nope"), &D, false);
       }},
  };
  for (const auto& [What, Body] : Cases) {
    std::string Reply = "no failure";
    try {
      Body();
    } catch (const ESideError& E) {
      Reply = Native(E.Reply);
    } catch (const std::exception& E) {
      Reply = std::string("not a side error: ") + E.what();
    }
    EXPECT_EQ(Reply.rfind("550 ", 0), 0u) << Name << " " << What << ": " << Reply;
    EXPECT_GT(Reply.size(), 4u) << Name << " " << What;
  }
}

// RMD only for a folder that lists nothing but "." and "..": names that
// begin with "." count, and the folder the server stood in is current again.
TEST_P(FtpAdapterICS, RemovesOnlyEmptyFoldersAndComesBack) {
  TIcsSide& S = *Side;
  TdmDozeRAR_ICS& A = *S.Ics;
  S.Side->Folder("hidden");
  S.Side->File("hidden/.only", "keep");
  S.Side->Folder("full");
  S.Side->File("full/f", "keep");
  S.Side->Folder("empty");
  A.FTPChangeDir(S.Path(""));
  for (const char* Folder : {"hidden", "full"}) {
    const auto [Msg, K] = FailureOf([&] { A.FTPRemoveDir(S.Path(Folder)); });
    EXPECT_EQ(Msg, "NOT EMPTY") << Name << " " << Folder;
    EXPECT_EQ(K, "refused") << Name << " " << Folder;
    EXPECT_EQ(A.FTPRetrieveCurrentDir(), S.Path("")) << Name;
  }
  EXPECT_EQ(S.Side->Read("hidden/.only").value_or("-"), "keep") << Name;
  EXPECT_EQ(S.Side->Read("full/f").value_or("-"), "keep") << Name;
  A.FTPRemoveDir(S.Path("empty"));
  EXPECT_FALSE(S.Side->Exists("empty")) << Name;
  EXPECT_EQ(A.FTPRetrieveCurrentDir(), S.Path("")) << Name;
  // A folder that is not there is missing, and the server is back where
  // it was.
  EXPECT_EQ(FailureOf([&] { A.FTPRemoveDir(S.Path("nope")); }).second, "not found") << Name;
  EXPECT_EQ(A.FTPRetrieveCurrentDir(), S.Path("")) << Name;
}

// A resumed download goes on at the end of what is there, and reports its
// start there; an append sends the source from its position on.
TEST_P(FtpAdapterICS, ResumeAndAppendMoveOnlyTheRest) {
  TIcsSide& S = *Side;
  TdmDozeRAR_ICS& A = *S.Ics;
  const std::string Whole = RandomBytes(4000, 3);
  S.Side->File("f", Whole.substr(0, 1000));
  TStringStream Src(Whole);
  A.FTPPut(&Src, nullptr, nullptr, S.Path("f"), AnsiString(), 4000, 1000, nullptr);
  EXPECT_EQ(S.Side->Read("f").value_or("-"), Whole) << Name;

  TStringStream Part(Whole.substr(0, 1500));
  A.FTPGet(S.Path("f"), &Part, true);
  EXPECT_EQ(Part.DataString(), Whole) << Name;
  // Progress began where the transfer did.
  EXPECT_EQ(S.Trav->ResumedFrom, 1500) << Name;
}

// Names that are no UTF-8 on a UTF-8 connection stay the server's bytes
// (else the file could not be reached, or would meet another file's name);
// the logs warn.
TEST(FtpAdapterICSNames, BadlyEncodedNamesStayBytes) {
  TIcsSide S(TFtpServerKind::Vsftpd);
  TdmDozeRAR_ICS& A = *S.Ics;
  const std::string Latin = "caf\xe9";
  S.Side->File(Latin, "x");
  S.Side->File("ok", "y");
  A.FTPSettings.FTPFlags |= 1;
  A.FTPChangeDir(S.Path(""));
  A.GetOneListing(AnsiString(), true, false, AnsiString(), u"LIST -a");
  std::set<std::string> Names;
  for (int32_t I = 0; I < A.DirectoryListing->Count(); ++I)
    Names.insert(A.DirectoryListing->GetItems(I)->UTF8FileName());
  EXPECT_TRUE(Names.count(Latin));
  EXPECT_TRUE(Names.count("ok"));
  EXPECT_EQ(A.FTPGetFileSize(S.Path(Latin)), 1);
}

// Without MLST (vsftpd) the size and time of one file come from a listing
// of its folder: that listing is the query's own, and the one the side
// holds stays as it was.
TEST(FtpAdapterICSNames, AQueryByListingKeepsTheHeldListing) {
  TIcsSide S(TFtpServerKind::Vsftpd);
  TdmDozeRAR_ICS& A = *S.Ics;
  S.Side->File("a", "x");
  S.Side->File("b", "yy");
  S.Side->File("sub/c", "zzz");
  A.FTPChangeDir(S.Path(""));
  A.GetOneListing(AnsiString(), true, false, AnsiString(), u"LIST -a");
  const AnsiString Base = A.DirListingBase;
  TDateTime T = 0;
  bool Dir = true;
  EXPECT_EQ(A.FTPGetSizeAndTimestampAndDirAttr(S.Path("sub/c"), T, Dir), 3);
  EXPECT_FALSE(Dir);
  EXPECT_NE(T, 0);
  std::set<std::string> Names;
  for (int32_t I = 0; I < A.DirectoryListing->Count(); ++I)
    Names.insert(A.DirectoryListing->GetItems(I)->UTF8FileName());
  EXPECT_TRUE(Names.count("a") && Names.count("b") && Names.count("sub")) << Names.size();
  EXPECT_FALSE(Names.count("c"));
  EXPECT_EQ(A.DirListingBase, Base);
}

} // namespace

namespace {

// "AUTH SSL" where the settings ask for it (SSLAuthCmd 2), "AUTH TLS"
// otherwise; either way the connection is TLS and works.
TEST(FtpAdapterICSTls, AuthCommandFollowsTheSettings) {
  for (const int32_t AuthCmd : {0, 2}) {
    auto Side = MakeIcsVsftpdTlsSide();
    auto& T = dynamic_cast<tQVFTPFolderTraverse&>(*Side->Trav);
    T.FTPSettings.SSLAuthCmd = AuthCmd;
    Side->File("f", "data");
    EXPECT_EQ(TraverserContractCases::Get(*Side, "f"), "data") << AuthCmd;
    auto& A = dynamic_cast<TdmDozeRAR_ICS&>(*T.dmDozeRAR);
    EXPECT_EQ(A.EngineSettings().AuthCommand, AuthCmd == 2 ? "AUTH SSL" : "AUTH TLS");
    EXPECT_TRUE(A.FTPConnected());
  }
}

} // namespace

namespace {

// A server that logs in and then answers MKD with a 426 and DELE never: what
// no real server does on demand. Every wait is bounded.
class TStallingServer {
public:
  TStallingServer() {
    FListen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof A);
    listen(FListen, 1);
    socklen_t L = sizeof A;
    getsockname(FListen, reinterpret_cast<sockaddr*>(&A), &L);
    Port = ntohs(A.sin_port);
    FThread = std::thread([this] { Serve(); });
  }
  ~TStallingServer() {
    FStop = true;
    FThread.join();
    close(FListen);
  }
  uint16_t Port = 0;

private:
  bool Wait(int Fd) {
    pollfd P{Fd, POLLIN, 0};
    for (int I = 0; I < 200 && !FStop; ++I)
      if (poll(&P, 1, 100) > 0) return true;
    return false;
  }
  void Serve() {
    if (!Wait(FListen)) return;
    const int C = accept(FListen, nullptr, nullptr);
    auto Say = [C](const std::string& T) { (void)!write(C, T.data(), T.size()); };
    Say("220 stalling\r\n");
    std::string Buf;
    while (Wait(C)) {
      char B[512];
      const ssize_t N = read(C, B, sizeof B);
      if (N <= 0) break;
      Buf.append(B, size_t(N));
      for (size_t E; (E = Buf.find("\r\n")) != std::string::npos; Buf.erase(0, E + 2)) {
        const std::string Cmd = Buf.substr(0, Buf.find_first_of(" \r"));
        if (Cmd == "USER")
          Say("331 password\r\n");
        else if (Cmd == "PASS")
          Say("230 in\r\n");
        else if (Cmd == "FEAT")
          Say("211-Features:\r\n MDTM\r\n211 End\r\n");
        else if (Cmd == "TYPE" || Cmd == "CWD")
          Say("200 ok\r\n");
        else if (Cmd == "PWD")
          Say("257 \"/\"\r\n");
        else if (Cmd == "MKD")
          Say("426 Connection closed; transfer aborted.\r\n");
        else if (Cmd == "DELE")
          continue;
        else if (Cmd == "QUIT")
          Say("221 bye\r\n");
        else
          Say("500 unknown\r\n");
      }
    }
    close(C);
  }
  int FListen = -1;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// A request the server leaves unanswered, and a 426, are time-outs worth
// another attempt, named by the operation.
TEST(FtpAdapterICSTimeouts, SilenceAndA426AreReadTimeouts) {
  TStallingServer Server;
  RegisterFtpSide();
  TFTPSettings S;
  S.FTPMethod = IcsMethod;
  tQVFTPFolderTraverse T(S, TRemoteRunHooks{}, true);
  T.BasePath = FromNative("ftp://127.0.0.1:" + std::to_string(Server.Port) + "/");
  T.SetLogin("u", "p");
  T.Connect();
  auto& A = dynamic_cast<TdmDozeRAR_ICS&>(*T.dmDozeRAR);
  ASSERT_TRUE(A.FTPConnected());
  EXPECT_EQ(A.FTPCanSetTimestamp(), cstMight);
  try {
    A.FTPMakeDir("/d");
    ADD_FAILURE() << "no failure";
  } catch (const EQVFTPReadTimeout& E) {
    EXPECT_EQ(Native(E.Message()), "FTPMakeDir: 426 Connection closed; transfer aborted.");
  }
  A.SetFTPTimeout(1000);
  try {
    A.FTPDelete("/f");
    ADD_FAILURE() << "no failure";
  } catch (const EQVFTPReadTimeout& E) {
    EXPECT_EQ(Native(E.Message()).rfind("FTPDelete: ", 0), 0u) << E.what();
    EXPECT_EQ(SideErrorKindOf(E), TSideErrorKind::Retry);
  }
}

} // namespace
