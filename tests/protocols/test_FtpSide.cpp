// The FTP side under the contract every side keeps, against vsftpd (which
// lists with LIST) and pure-ftpd (MLSD), each started once for the program.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "protocols/FtpContractSide.h"
#include "FtpProtocol.h"

namespace {

using namespace ftp_side;
using TraverserContractCases::KindOfFailure;

using FtpSideContract = TraverserContract;
QV_TRAVERSER_CONTRACT(FtpSideContract)
const std::map<std::string, std::string> FtpSideCannot = {
    {"FullSide", "the FTP test server's space cannot be limited"}};
INSTANTIATE_TEST_SUITE_P(
    Ftp, FtpSideContract,
    ::testing::Values(TContractParam{"Vsftpd", MakeVsftpdSide, FtpSideCannot},
                      TContractParam{"PureFtpd", MakePureFtpdSide, FtpSideCannot},
                      TContractParam{"VsftpdTls", MakeVsftpdTlsSide, FtpSideCannot},
                      TContractParam{"PureFtpdTls", MakePureFtpdTlsSide, FtpSideCannot}),
    ContractParamName);
QV_TRAVERSER_CONTRACT_SLOW(FtpSideContract, MakeVsftpdSide)

// A server that stops answering is a failure worth another attempt, never
// an empty folder nor a missing file; once it is back the side goes on.
TEST(FtpSide, LostServerIsRetryNeverEmpty) {
  TempDir Dir{"qvftplost"};
  TFtpServer Server(TFtpServerKind::PureFtpd, TFtpServerTls::None, Dir.path());
  std::string Error;
  ASSERT_TRUE(Server.Start(Error)) << Error;
  const std::string Disk = Server.LocalWork() + "/data";
  std::filesystem::create_directories(Disk);
  Server.Own(Disk);
  ASSERT_TRUE(WriteFileText(Disk + "/f", "content"));
  Server.Own(Disk + "/f");
  RegisterFtpSide();
  TFTPSettings S;
  const UnicodeString Base =
      FromNative("ftp://" + Server.Host() + ":" + std::to_string(Server.Port()) + "/data");
  std::unique_ptr<tQVFolderTraverse> T(FindSide(skFTP)->Make(S, TRemoteRunHooks{}, true));
  T->BasePath = Base;
  auto& F = dynamic_cast<tQVFTPFolderTraverse&>(*T);
  EngineOf(F).TimeoutMs = 5000;
  F.SetLogin(Server.User(), Server.Password());
  PDirType D = nullptr;
  ASSERT_EQ(T->FindFirst(Base + u"/*", faAnyFile, D, {.ForceFreshRead = true}), 0);
  T->FindClose(D);

  Server.Stop();
  const int64_t R = T->FindFirst(Base + u"/*", faAnyFile, D, {.ForceFreshRead = true});
  EXPECT_EQ(D, nullptr);
  EXPECT_EQ(SideErrorKindOfCode(R), TSideErrorKind::Retry) << R;
  EXPECT_EQ(KindOfFailure([&] {
              TStringStream Got;
              T->QVGet(Base + u"/f", Got, {});
            }),
            "retry");
  EXPECT_EQ(KindOfFailure([&] {
              TStringStream Src("new");
              T->QVPut(Src, Base + u"/f", {});
            }),
            "retry");
  EXPECT_EQ(T->FileSize(Base + u"/f", false, 1), -1);
  EXPECT_EQ(SideErrorKindOfCode(T->InOutRes()), TSideErrorKind::Retry);

  // A server back (on a port of its own): the side logs in there anew.
  TFtpServer Again(TFtpServerKind::PureFtpd, TFtpServerTls::None, Dir.path());
  ASSERT_TRUE(Again.Start(Error)) << Error;
  const UnicodeString Back =
      FromNative("ftp://" + Again.Host() + ":" + std::to_string(Again.Port()) + "/data");
  T->BasePath = Back;
  F.SetLogin(Again.User(), Again.Password());
  EXPECT_EQ(T->FileSize(Back + u"/f", false, 1), 7);
  EXPECT_EQ(ReadFileText(Disk + "/f"), "content");
}

// A refused log-in is refused, not worth retrying, and its message does not
// hold the password it was refused with.
TEST(FtpSide, RefusedLoginIsRefusedWithoutThePassword) {
  TRunningServer& R = ServerOf(TFtpServerKind::PureFtpd, TFtpServerTls::None);
  ASSERT_TRUE(R.Up) << R.Error;
  RegisterFtpSide();
  TFTPSettings S;
  std::unique_ptr<tQVFolderTraverse> T(FindSide(skFTP)->Make(S, TRemoteRunHooks{}, true));
  T->BasePath =
      FromNative("ftp://" + R.Server.Host() + ":" + std::to_string(R.Server.Port()) + "/");
  const std::string Wrong = "Wrong-Pw-93e1";
  dynamic_cast<tQVFTPFolderTraverse&>(*T).SetLogin(R.Server.User(), Wrong);
  PDirType D = nullptr;
  const int64_t Code = T->FindFirst(T->BasePath + u"/*", faAnyFile, D, {.ForceFreshRead = true});
  EXPECT_EQ(D, nullptr);
  EXPECT_EQ(SideErrorKindOfCode(Code), TSideErrorKind::Refused) << Code;
  EXPECT_EQ(Native(T->ErrorMsg()).find(Wrong), std::string::npos) << Native(T->ErrorMsg());
  EXPECT_FALSE(T->ErrorMsg().empty());
  EXPECT_EQ(KindOfFailure([&] {
              TStringStream Got;
              T->QVGet(T->BasePath + u"/f", Got, {});
            }),
            "refused");
}

// A run that stops ends a transfer that runs and starts none: the old
// content stays under the name, and no work file is left.
TEST(FtpSide, StoppedRunEndsTransfers) {
  auto S = MakeVsftpdSide();
  tQVFolderTraverse& T = *S->Trav;
  S->File("f", "old");
  const std::string New = RandomBytes(4 << 20, 7);
  TQVTransferOptions O;
  O.Progress = [&](int64_t) {
    T.TravAborted = true;
    return true;
  };
  EXPECT_THROW(TraverserContractCases::Put(*S, "f", New, O), EQVFTPCanceled);
  EXPECT_EQ(S->Read("f").value_or("-"), "old");
  EXPECT_EQ(S->Names(""), std::set<std::string>{"f"});
  EXPECT_THROW(TraverserContractCases::Get(*S, "f"), EQVFTPCanceled);
  EXPECT_THROW(TraverserContractCases::Put(*S, "g", "x"), EQVFTPCanceled);
  EXPECT_FALSE(S->Exists("g"));
}

} // namespace
