// Each protocol's own registration makes the side a run drives: the object a
// run connects through its request, carrying the hooks the run filled. No
// layer above the protocols wraps or replaces it.
#include <gtest/gtest.h>

#include <memory>

#include "DozeRARTraverser.h"
#include "DozeRAR_AmazonDM.h"
#include "DozeRAR_AmazonGlacier.h"
#include "DozeRAR_AzureDM.h"
#include "DozeRAR_CIS.h"
#include "DozeRAR_CISWebDAV.h"
#include "DozeRAR_CIShttp.h"
#include "DozeRAR_SSHDM.h"
#include "DozeRAR_SecureBlackBox.h"
#include "SideRegistry.h"
#include "FtpProtocol.h"

namespace {

TEST(SideMakers, EachProtocolsMakerMakesTheSideARunDrivesWithTheRunsHooks) {
  const struct {
    void (*Register)();
    int32_t Method;
  } Rows[] = {
      {RegisterFtpSide, 0},      {RegisterFtpSide, 1},        {RegisterFtpSide, 2},
      {RegisterSftpSide, 3},     {RegisterWebDavSide, 4},     {RegisterWebDavSide, 5},
      {RegisterS3Side, 6},       {RegisterHttpFolderSide, 7}, {RegisterAzureSide, 9},
      {RegisterWebDavSide, 10},  {RegisterSshShellSides, 11}, {RegisterSshShellSides, 12},
      {RegisterGlacierSide, 15},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Method);
    R.Register();
    TFTPSettings S;
    S.FTPMethod = R.Method;
    const TSideRegistration* Reg = FindSide(SideKindOf(u"ftp://host/folder", S));
    ASSERT_NE(Reg, nullptr);
    int Asked = 0;
    TRemoteRunHooks Hooks;
    Hooks.WorkRecordFolder = "/run/records";
    Hooks.RunningUnattended = true;
    Hooks.EnquireAborting = [&Asked] { return ++Asked > 0; };
    std::unique_ptr<tQVFolderTraverse> T(Reg->Make(S, Hooks, true));
    ASSERT_NE(T, nullptr);
    // What the run connects: CreateTraverser refuses any other object.
    EXPECT_NE(dynamic_cast<TInternetTraverserMark*>(T.get()), nullptr);
    auto* F = dynamic_cast<tQVFTPFolderTraverse*>(T.get());
    ASSERT_NE(F, nullptr);
    EXPECT_EQ(F->WorkRecordFolder, "/run/records");
    EXPECT_TRUE(F->RunHooks.RunningUnattended);
    EXPECT_TRUE(F->isRightSideInJob);
    // The run's stop reaches the traverser.
    EXPECT_TRUE(F->EnquireAborting());
    EXPECT_EQ(Asked, 1);
  }
}

// Outside a run a side gets no hooks: no record of work files, nobody to ask.
TEST(SideMakers, ASideMadeOutsideARunKeepsNoRecordAndAsksNobody) {
  RegisterFtpSide();
  TFTPSettings S;
  std::unique_ptr<tQVFolderTraverse> T(FindSide(skFTP)->Make(S, TRemoteRunHooks{}, false));
  auto* F = dynamic_cast<tQVFTPFolderTraverse*>(T.get());
  ASSERT_NE(F, nullptr);
  EXPECT_TRUE(F->WorkRecordFolder.empty());
  EXPECT_FALSE(F->RunHooks.AskYesNo);
  EXPECT_FALSE(F->isRightSideInJob);
}

} // namespace
