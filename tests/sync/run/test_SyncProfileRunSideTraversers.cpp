// The traversers a run makes for its copier: each side's own, made for the
// part that side plays in the run.
#include <gtest/gtest.h>

#include <memory>

#include "../RemoteSideTestSupport.h"
#include "../SyncProfileRunFileActionsTestSupport.h"
#include "SideRegistry.h"

namespace {

// A side that cannot make empty folders, under the external protocol.
class TNoFoldersSide : public TRemoteSideFake {
public:
  TSideCapabilities Capabilities() override {
    TSideCapabilities C = TRemoteSideFake::Capabilities();
    C.DeleteFolders = false;
    return C;
  }
};

class TNoFoldersScope {
public:
  TNoFoldersScope() {
    RegisterInternetTraverserMaker(
        skExternal, [](TFTPSettings&, const TRemoteRunHooks&, bool) { return new TNoFoldersSide; });
  }
  ~TNoFoldersScope() { RegisterInternetTraverserMaker(skExternal, nullptr); }
};

} // namespace

// A source is never checked as a destination, nor a destination passed as a
// source: the right side's part follows the run's direction to the right.
TEST(SyncProfileRunSideTraversers, EachSidesPrivateTraverserIsMadeForThatSidesPart) {
  TNoFoldersScope Scope;
  for (const bool RightIsDestination : {true, false}) {
    SCOPED_TRACE(RightIsDestination ? "right is the destination" : "right is the source");
    TFileActionsRun Run;
    TRunLogCapture Log;
    Run.RunningUnattended = true;
    Run.LeftToRight = RightIsDestination;
    Run.RightToLeft = !RightIsDestination;
    Run.CreateEmptyFolders = true;
    Run.RightFTPSettings.FTPMethod = 16;
    Run.RightFTPSettings.sExternalProtocolName = "OtherCloud";
    Run.RealRightPath = Run.StoredRightPath = Run.ThisRightPath = u"ext://cloud/x";
    std::unique_ptr<tQVFolderTraverse> T(Run.NewSideTraverser(false));
    ASSERT_NE(T, nullptr);
    TInternetTraverserMark* Net = AsInternetTraverser(T.get());
    ASSERT_NE(Net, nullptr);
    // Only a side the run reads from is listed with archive bits assumed.
    EXPECT_EQ(Net->AssumeArchiveAttr, !RightIsDestination);
    // Only a destination that cannot make empty folders switches them off.
    EXPECT_EQ(Run.CreateEmptyFolders, !RightIsDestination);
    EXPECT_EQ(Log.Has("Leere Ordner"), RightIsDestination) << Log.Text();
  }
}
