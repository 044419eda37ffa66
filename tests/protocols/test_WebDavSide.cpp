// The WebDAV side under the contract every side keeps, against lighttpd and
// apache2 through each HTTP library.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "protocols/WebDavContractSide.h"

namespace {

using namespace webdav_side;

using WebDavSideContract = TraverserContract;
QV_TRAVERSER_CONTRACT(WebDavSideContract)
INSTANTIATE_TEST_SUITE_P(WebDav, WebDavSideContract,
                         ::testing::Values(TContractParam{"Lighttpd", MakeLighttpdSide},
                                           TContractParam{"ApacheDigest", MakeApacheDigestSide},
                                           TContractParam{"LighttpdBasicHttps",
                                                          MakeLighttpdBasicHttpsSide}),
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
    const int64_t R =
        S->Trav->FindFirst(S->Base + u"/*", faAnyFile, D, true, false, false, false, 1, 1);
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

// A file another client holds locked is refused with 423, which a retry may
// mend: the upload is sent again from its start after waits of attempt x
// attempt units, at most five times, and the file under its name holds
// either its old bytes or all the new ones, never a part.
TEST(WebDavSide, AnUploadIsRetriedWhileTheServerRefusesItAndNeverHalfWritten_Slow) {
  // lighttpd only: apache2 answers a write into a locked folder in a way
  // the upload takes for a file it did not keep whole.
  for (const auto& [Kind, Auth, Method] :
       {std::tuple{TWebServerKind::Lighttpd, TWebAuth::None, 4},
        std::tuple{TWebServerKind::Lighttpd, TWebAuth::Digest, 5}}) {
    for (const bool Unlocked : {true, false}) {
      SCOPED_TRACE(std::string(peers::WebServerName(Kind)) +
                   (Unlocked ? " unlocked later" : " kept locked"));
      auto S = SideOf(Kind, Auth, Method);
      TdmCISWebDAV& A = DavAdapterOf(*S->Trav);
      A.RetryWaitUnitMs = 60;
      // Another client, told the server's scheme (a client that probes
      // for one sends its first request without a body).
      TQVWebDav Holder(2, nullptr, nullptr);
      Holder.SetTimeout(30000);
      if (Auth != TWebAuth::None) {
        Holder.SetUserName(S->Server->User());
        Holder.SetPassword(S->Server->Password());
        Holder.SetAuthenticationType(qvatDigest);
      }
      Holder.Depth = wdResourceOnly;
      Holder.CharSet = "utf-8";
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
        ADD_FAILURE() << "not a side error: " << E.what();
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

// An https server whose certificate no trusted authority signed is refused
// unless trusted explicitly.
TEST(WebDavSide, UntrustedCertificateIsRefused) {
  TWebDavContractSide S(TWebDavServerWay{TWebServerKind::Lighttpd, TWebAuth::Basic, true}, 10);
  webdav_side::DavAdapterOf(*S.Trav).CaFile.clear();
  PDirType D = nullptr;
  const int64_t R =
      S.Trav->FindFirst(S.Base + u"/*", faAnyFile, D, true, false, false, false, 1, 1);
  if (D) S.Trav->FindClose(D);
  EXPECT_EQ(SideErrorKindOfCode(R), TSideErrorKind::Refused) << R << Native(S.Trav->ErrorMsg());
}

} // namespace
