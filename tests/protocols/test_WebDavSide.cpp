// The WebDAV side under the contract every side keeps, against lighttpd and
// apache2 through each HTTP library.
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
