// The WebDAV side under the contract every side keeps, against lighttpd and
// apache2 through each HTTP library.
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "protocols/WebDavContractSide.h"

namespace {

using namespace webdav_side;

using WebDavSideContract = TraverserContract;
QV_TRAVERSER_CONTRACT(WebDavSideContract)
const std::map<std::string, std::string> WebDavCannot = {
    {"FullSide", "the WebDAV test server's space cannot be limited"}};
INSTANTIATE_TEST_SUITE_P(
    WebDav, WebDavSideContract,
    ::testing::Values(TContractParam{"Lighttpd", MakeLighttpdSide, WebDavCannot},
                      TContractParam{"ApacheDigest", MakeApacheDigestSide, WebDavCannot},
                      TContractParam{"LighttpdBasicHttps", MakeLighttpdBasicHttpsSide,
                                     WebDavCannot}),
    ContractParamName);
QV_TRAVERSER_CONTRACT_SLOW(WebDavSideContract, MakeLighttpdSide)

} // namespace

namespace {

using peers::TWebAuth;
using peers::TWebServerKind;
using webdav_side::TWebDavContractSide;
using webdav_side::TWebDavServerWay;

std::unique_ptr<TWebDavContractSide> SideOf(TWebServerKind Kind, TWebAuth Auth, int32_t Method) {
  return std::make_unique<TWebDavContractSide>(TWebDavServerWay{Kind, Auth, false}, Method);
}

// Another client of the side's server, told the server's scheme.
std::unique_ptr<TQVWebDav> OtherClientOf(const TWebDavContractSide& S, TWebAuth Auth) {
  auto C = std::make_unique<TQVWebDav>(2, nullptr, nullptr);
  C->SetTimeout(30000);
  if (Auth != TWebAuth::None) {
    C->SetUserName(S.Server->User());
    C->SetPassword(S.Server->Password());
    C->SetAuthenticationType(qvatDigest);
  }
  C->CharSet = "utf-8";
  return C;
}

// A move that changes both the folder and the name is one MOVE: a step
// through the new name in the old folder would replace the file of that
// name there.
TEST(WebDavSide, MoveToAnotherFolderAndNameLeavesTheOldFoldersFiles) {
  for (const auto& [Kind, Auth, Method] :
       {std::tuple{TWebServerKind::Lighttpd, TWebAuth::None, 4},
        std::tuple{TWebServerKind::Apache, TWebAuth::Digest, 5}}) {
    auto S = SideOf(Kind, Auth, Method);
    S->File("a/x.txt", "moved");
    S->File("a/y.txt", "stays in a");
    S->Folder("b");
    EXPECT_EQ(S->Trav->RenameFile(S->Base + u"/a/x.txt", S->Base + u"/b/y.txt"), rrOK)
        << peers::WebServerName(Kind);
    EXPECT_EQ(S->Read("b/y.txt").value_or("-"), "moved") << peers::WebServerName(Kind);
    EXPECT_EQ(S->Read("a/y.txt").value_or("-"), "stays in a") << peers::WebServerName(Kind);
    EXPECT_FALSE(S->Exists("a/x.txt")) << peers::WebServerName(Kind);
  }
}

// Basic authentication over plain http sends the password readable: refused
// unless the side's flags allow it, and the refusal never shows it.
TEST(WebDavSide, BasicOverPlainHttpOnlyWhenTheSideAllowsIt) {
  for (const bool Allowed : {false, true}) {
    auto S = SideOf(TWebServerKind::Lighttpd, TWebAuth::Basic, 4);
    S->File("f", "1");
    TFTPSettings& Own = dynamic_cast<tQVFTPFolderTraverse&>(*S->Trav).FTPSettings;
    if (Allowed) Own.FTPFlags |= davfBasicOverHttp;
    PDirType D = nullptr;
    const int64_t R = S->Trav->FindFirst(S->Base + u"/*", faAnyFile, D, {.ForceFreshRead = true});
    if (D) S->Trav->FindClose(D);
    if (Allowed) {
      EXPECT_EQ(R, 0) << Native(S->Trav->ErrorMsg());
    } else {
      EXPECT_NE(R, 0);
      EXPECT_NE(SideErrorKindOfCode(R), TSideErrorKind::NotFound) << R;
      EXPECT_EQ(Native(S->Trav->ErrorMsg()).find(S->Server->Password()), std::string::npos);
    }
  }
}

// The scheme the side names is the one sent: Digest never goes out as Basic,
// which would hand the password to the end of the TLS, and a Digest server
// lets each library in.
TEST(WebDavSide, DigestAsTheSideAsksIsWhatEachLibrarySends) {
  for (const int32_t Method : {4, 5, 10}) {
    SCOPED_TRACE(Method);
    TWebDavContractSide S(TWebDavServerWay{TWebServerKind::Apache, TWebAuth::Digest, true}, Method);
    dynamic_cast<tQVFTPFolderTraverse&>(*S.Trav).FTPSettings.SSHAuth = 3;
    S.File("f", "1");
    const size_t Seen = peers::ReadWhole(S.Server->AuthLog()).size();
    PDirType D = nullptr;
    const int64_t R = S.Trav->FindFirst(S.Base + u"/*", faAnyFile, D, {.ForceFreshRead = true});
    if (D) S.Trav->FindClose(D);
    EXPECT_EQ(R, 0) << Native(S.Trav->ErrorMsg());
    std::istringstream Lines(peers::ReadWhole(S.Server->AuthLog()).substr(Seen));
    int Digests = 0;
    for (std::string L; std::getline(Lines, L);) {
      if (L == "-") continue;
      EXPECT_EQ(L.rfind("Digest ", 0), 0u) << L.substr(0, L.find(' '));
      Digests += L.rfind("Digest ", 0) == 0;
    }
    EXPECT_GT(Digests, 0);
  }
}

// A file another client holds locked is refused with 423, which a retry may
// mend: the upload is sent again from its start after waits of attempt x
// attempt units, at most five times, and the file under its name holds
// either its old bytes or all the new ones, never a part.
TEST(WebDavSide, AnUploadIsRetriedWhileTheServerRefusesItAndNeverHalfWritten_Slow) {
  for (const auto& [Kind, Auth, Method] :
       {std::tuple{TWebServerKind::Lighttpd, TWebAuth::None, 4},
        std::tuple{TWebServerKind::Lighttpd, TWebAuth::Digest, 5},
        std::tuple{TWebServerKind::Apache, TWebAuth::Digest, 10}}) {
    for (const bool Unlocked : {true, false}) {
      SCOPED_TRACE(std::string(peers::WebServerName(Kind)) +
                   (Unlocked ? " unlocked later" : " kept locked"));
      auto S = SideOf(Kind, Auth, Method);
      TdmCISWebDAV& A = DavAdapterOf(*S->Trav);
      A.RetryWaitUnitMs = 60;
      auto HolderOwn = OtherClientOf(*S, Auth);
      TQVWebDav& Holder = *HolderOwn;
      Holder.Depth = wdResourceOnly;
      const AnsiString Url = Native(S->Base) + "/f.txt";
      TStringStream Old("old");
      Holder.Put(Url, &Old);
      // The folder locked: every new name in it is refused too.
      const AnsiString Folder = Native(S->Base) + "/";
      Holder.Depth = wdInfinity;
      const AnsiString Token = Holder.Lock(Folder);
      ASSERT_FALSE(Token.empty());
      // Past the first two attempts (no wait, then one unit).
      std::thread Unlock;
      if (Unlocked)
        Unlock = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
          Holder.Unlock(Folder, Token);
        });
      const std::string Content(300000, 'n');
      const auto Start = std::chrono::steady_clock::now();
      bool Raised = false;
      try {
        TraverserContractCases::Put(*S, "f.txt", Content);
      } catch (const ESideError& E) {
        Raised = true;
        EXPECT_EQ(E.Kind, TSideErrorKind::Retry) << Native(E.Message());
      } catch (const std::exception& E) {
        Raised = true;
        ADD_FAILURE() << "not a side error: " << E.what() << ReadFileText(S->Server->AccessLog());
      }
      const auto Took = std::chrono::steady_clock::now() - Start;
      if (Unlock.joinable()) Unlock.join();
      if (Unlocked) {
        EXPECT_FALSE(Raised);
        EXPECT_TRUE(S->Read("f.txt").value_or("-") == Content) << "not the new bytes";
      } else {
        EXPECT_TRUE(Raised);
        // 0 + 1 + 4 + 9 + 16 units between the six attempts.
        EXPECT_GE(Took, std::chrono::milliseconds(30 * 60));
        EXPECT_LT(Took, std::chrono::seconds(20));
        EXPECT_EQ(S->Read("f.txt").value_or("-"), "old");
        Holder.Unlock(Folder, Token);
      }
    }
  }
}

// The final name held locked by another client: the upload under its work
// name arrives, the renames onto the final name are refused (423) a bounded
// number of times, and the upload ends as a Retry error with the old file
// kept and no work file left.
TEST(WebDavSide, AnUploadOntoALockedNameEndsAsARetryErrorAndKeepsTheOldFile_Slow) {
  for (const auto& [Kind, Auth, Method] :
       {std::tuple{TWebServerKind::Lighttpd, TWebAuth::None, 4},
        std::tuple{TWebServerKind::Apache, TWebAuth::Digest, 5}}) {
    SCOPED_TRACE(peers::WebServerName(Kind));
    auto S = SideOf(Kind, Auth, Method);
    DavAdapterOf(*S->Trav).RetryWaitUnitMs = 20;
    auto HolderOwn = OtherClientOf(*S, Auth);
    TQVWebDav& Holder = *HolderOwn;
    const AnsiString Url = Native(S->Base) + "/held.txt";
    TStringStream Old("old");
    Holder.Put(Url, &Old);
    Holder.Depth = wdResourceOnly;
    const AnsiString Token = Holder.Lock(Url);
    ASSERT_FALSE(Token.empty());
    const auto Start = std::chrono::steady_clock::now();
    std::string Failure = "none";
    try {
      TraverserContractCases::Put(*S, "held.txt", "new bytes");
    } catch (const ESideError& E) {
      Failure = Native(SideErrorKindName(E.Kind));
    } catch (const std::exception& E) {
      Failure = std::string("not a side error: ") + E.what();
    }
    EXPECT_EQ(Failure, "retry");
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(60));
    Holder.Unlock(Url, Token);
    EXPECT_EQ(S->Read("held.txt").value_or("-"), "old");
    std::vector<std::string> Names;
    // apache2 keeps the lock and properties in a ".DAV" folder.
    for (const auto& E : std::filesystem::directory_iterator(S->Disk))
      if (E.path().filename() != ".DAV") Names.push_back(E.path().filename().string());
    EXPECT_EQ(Names, std::vector<std::string>{"held.txt"});
  }
}

// A rename onto the final name that the server refuses for good (here the
// old file is another user's in a folder whose sticky bit keeps it so) is
// no lock: the upload ends at once with the server's own reason, without
// the waits of further attempts, and the old file keeps its bytes.
TEST(WebDavSide, ARenameRefusedForGoodEndsTheUploadAtOnceWithTheServersReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the server serves as nobody then";
  auto S = SideOf(TWebServerKind::Lighttpd, TWebAuth::None, 4);
  DavAdapterOf(*S->Trav).RetryWaitUnitMs = 20;
  S->File("kept.txt", "old");
  ASSERT_EQ(::chown((S->Disk + "/kept.txt").c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(S->Disk.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(S->Disk.c_str(), 01777), 0);
  const auto Start = std::chrono::steady_clock::now();
  std::string Failure = "none", Reply;
  try {
    TraverserContractCases::Put(*S, "kept.txt", "new bytes");
  } catch (const ESideError& E) {
    Failure = Native(SideErrorKindName(E.Kind));
    Reply = Native(E.Reply);
  } catch (const std::exception& E) {
    Failure = std::string("not a side error: ") + E.what();
  }
  EXPECT_EQ(Failure, "refused");
  EXPECT_NE(Reply.find("403"), std::string::npos) << Reply;
  // Two more attempts would wait one and two seconds first.
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(2500));
  ::chmod(S->Disk.c_str(), 0755);
  EXPECT_EQ(S->Read("kept.txt").value_or("-"), "old");
}

// An https server whose certificate no trusted authority signed is refused
// unless trusted explicitly.
TEST(WebDavSide, UntrustedCertificateIsRefused) {
  TWebDavContractSide S(TWebDavServerWay{TWebServerKind::Lighttpd, TWebAuth::Basic, true}, 10);
  webdav_side::DavAdapterOf(*S.Trav).CaFile.clear();
  PDirType D = nullptr;
  const int64_t R = S.Trav->FindFirst(S.Base + u"/*", faAnyFile, D, {.ForceFreshRead = true});
  if (D) S.Trav->FindClose(D);
  EXPECT_EQ(SideErrorKindOfCode(R), TSideErrorKind::Refused) << R << Native(S.Trav->ErrorMsg());
}

} // namespace
