// Real paths of a run (a login inside a real URL is kept behind the
// system's login marker "{.:CRED:.}") and the mapping between the sides, over real folders
// and the real mount table.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <string>
#include <thread>

#include "DriveKind.h"
#include "MountInfo.h"
#include "SyncFileStuffTexts.h"
#include "SyncProfilePrepClass.h"
#include "../RemoteSideTestSupport.h"
#include "../SyncProfileTestSupport.h"
#include "TestProtocolRecords.h"

namespace {

class PrepPaths : public ::testing::Test {
protected:
  void TearDown() override {
    tSyncProfilePrep::LeftPathOverride.clear();
    tSyncProfilePrep::RightPathOverride.clear();
  }
  const TempDir Tmp{"qvpaths"};
  tSyncProfilePrep P{u"Job"};
};

struct RealPathCase {
  const char* What;
  const char16_t *StoredLeft, *StoredRight, *OverrideLeft;
  bool Resolve;
  const char16_t *StoredLeftAfter, *RealLeft, *RealRight;
  bool LeftIsFTP, RightIsFTP;
};

// Each side's capabilities come from its kind once the real paths are set,
// and from its traverser once that is made; the sides' remote flags follow.
TEST_F(PrepPaths, TheSidesCapabilitiesComeFromTheKindThenFromTheTraverser) {
  struct TRenamesFilesOnly : TRemoteSideFake {
    uint32_t CanRename() override { return 3; }
  };
  RegisterInternetTraverserMaker(
      skFTP, [](TFTPSettings&, const TRemoteRunHooks&, bool) { return new TRenamesFilesOnly; });
  struct TUnregister {
    ~TUnregister() { RegisterInternetTraverserMaker(skFTP, nullptr); }
  } Unregister;
  P.RunningUnattended = true;
  P.LeftToRight = true;
  P.StoredLeftPath = UTF8Decode(AnsiString(Tmp.path()));
  P.StoredRightPath = u"ftp://host/dir";
  P.DetermineRealPaths(false);
  EXPECT_TRUE(P.LeftSideCaps.Local);
  EXPECT_FALSE(P.LeftisFTP);
  EXPECT_FALSE(P.RightSideCaps.Local);
  EXPECT_TRUE(P.RightIsFTP);
  EXPECT_EQ(P.RightSideCaps.Rename, TRenameAbilities());
  ASSERT_TRUE(P.MakeTraversers(false, true, true, true, true, true, true));
  EXPECT_TRUE(P.LeftSideCaps.Local);
  EXPECT_EQ(P.LeftSideCaps.Rename, TRenameAbilities::All());
  EXPECT_FALSE(P.RightSideCaps.Local);
  EXPECT_EQ(P.RightSideCaps.Rename, TRenameAbilities::FilesOnly());
  EXPECT_TRUE(P.RightIsFTP);
}

TEST_F(PrepPaths, StoredPathsBecomeRealPaths) {
  const RealPathCase Cases[] = {
      {"trailing delimiters cut", u"/data/left//", u"/data/right/", u"", true, u"/data/left",
       u"/data/left", u"/data/right", false, false},
      {"the root keeps its delimiter", u"/", u"/r", u"", true, u"/", u"/", u"/r", false, false},
      {"a bare scheme keeps its last character", u"ftp://", u"/r", u"", false, u"ftp://", u"ftp://",
       u"/r", true, false},
      {"a drive root keeps its delimiter", u"C:\\", u"/r", u"", false, u"C:\\", u"C:\\", u"/r",
       false, false},
      {"a bare drive gets its root", u"C:", u"/r", u"", false, u"C:", u"C:\\", u"/r", false, false},
      {"an override replaces the stored path", u"/stored", u"/r", u"/given", true, u"/stored",
       u"/given", u"/r", false, false},
      {"an override without login gets the stored login", u"ftp://bob:pw@host/a", u"/r",
       u"ftp://host/b", false, u"ftp://bob:pw@host/a", u"ftp://bob:pw{.:CRED:.}host/b", u"/r", true,
       false},
      {"the user placeholder", u"sftp://alice@host/home/$USER/x", u"/r", u"", false,
       u"sftp://alice@host/home/$USER/x", u"sftp://alice{.:CRED:.}host/home/alice/x", u"/r", true,
       false},
  };
  for (const RealPathCase& c : Cases) {
    SCOPED_TRACE(c.What);
    P.StoredLeftPath = c.StoredLeft;
    P.StoredRightPath = c.StoredRight;
    tSyncProfilePrep::LeftPathOverride = c.OverrideLeft;
    P.DetermineRealPaths(c.Resolve);
    EXPECT_EQ(UTF8Encode(P.StoredLeftPath), UTF8Encode(c.StoredLeftAfter));
    EXPECT_EQ(UTF8Encode(P.RealLeftPath), UTF8Encode(c.RealLeft));
    EXPECT_EQ(UTF8Encode(P.RealRightPath), UTF8Encode(c.RealRight));
    EXPECT_EQ(P.LeftisFTP, c.LeftIsFTP);
    EXPECT_EQ(P.RightIsFTP, c.RightIsFTP);
  }
}

// A placeholder, a label or a path that does not resolve is an error that
// names it, never an empty path or the root.
TEST_F(PrepPaths, UnresolvedPathsAreErrorsNamingThem) {
  struct Case {
    const char* What;
    const char16_t *Left, *Right;
    const char* Named;
  } Cases[] = {
      {"placeholder without a user", u"ftp://host/home/$user/x", u"/r", "$user"},
      {"a volume label no drive carries", u"QVNOSUCHLABEL:/data", u"/r", "QVNOSUCHLABEL"},
      {"a relative local path", u"data/left", u"/r", "data/left"},
      {"a path of a single variable that is empty", u"%QV_SURELY_UNSET_VARIABLE%", u"/r",
       "QV_SURELY_UNSET_VARIABLE"},
  };
  unsetenv("QV_SURELY_UNSET_VARIABLE");
  for (const Case& c : Cases) {
    SCOPED_TRACE(c.What);
    P.StoredLeftPath = c.Left;
    P.StoredRightPath = c.Right;
    P.RealLeftPath = u"/before";
    std::string Message;
    try {
      P.DetermineRealPaths(true);
    } catch (const Exception& E) {
      Message = UTF8Encode(E.Message());
    }
    EXPECT_NE(Message.find(c.Named), std::string::npos) << Message;
    EXPECT_NE(UTF8Encode(P.RealLeftPath), "/");
  }
}

TEST_F(PrepPaths, ValidationWaitsWhileContainersAreListed) {
  P.StoredLeftPath = u"relative/left";
  P.StoredRightPath = u"/r";
  std::thread([&] {
    tSyncProfilePrep::ListingContainersForBrowser = true;
    EXPECT_NO_THROW(P.DetermineRealPaths(true));
  }).join();
  EXPECT_THROW(P.DetermineRealPaths(true), EPrepException);
}

TEST_F(PrepPaths, RightVolumeOption) {
  P.StoredLeftPath = UTF8Decode(Tmp.path());
  // Without resolution a drive-letter path gets the label in place of the
  // letter, and a POSIX path stays as it is.
  P.MustBeVol = u"BACKUP";
  P.StoredRightPath = u"E:\\data\\x";
  P.DetermineRealPaths(false);
  EXPECT_EQ(UTF8Encode(P.RealRightPath), "BACKUP:\\data\\x");
  P.StoredRightPath = UTF8Decode(Tmp.File("right"));
  P.DetermineRealPaths(false);
  EXPECT_EQ(UTF8Encode(P.RealRightPath), Tmp.File("right"));
  // With resolution a volume of another label is looked for by the label,
  // and a label no volume has is an error naming it.
  P.MustBeVol = u"QVNOSUCHLABEL";
  P.RunningUnattended = true;
  std::string Message;
  try {
    P.DetermineRealPaths(true);
  } catch (const Exception& E) {
    Message = UTF8Encode(E.Message());
  }
  EXPECT_NE(Message.find("QVNOSUCHLABEL"), std::string::npos) << Message;
}

TEST_F(PrepPaths, FreeSpaceAndDriveKindOfRealFolders) {
  P.RealLeftPath = P.OneLeftDrive = UTF8Decode(Tmp.path());
  P.RealRightPath = u"ftp://host/x";
  P.RightIsFTP = true;
  P.CheckFreeSpace = true;
  P.DatabaseSafe = true;
  P.DetermineFreeSpaceAndDriveCharacteristics();
  struct statvfs V {};
  ASSERT_EQ(statvfs(Tmp.path().c_str(), &V), 0);
  EXPECT_TRUE(P.LeftSpaceDetectedOK);
  EXPECT_EQ(P.LeftTotal, int64_t(V.f_blocks) * int64_t(V.f_frsize));
  EXPECT_GT(P.LeftFree, 0);
  EXPECT_LE(P.LeftFree, P.LeftTotal);
  EXPECT_EQ(P.LeftDriveType, DriveTypeOfPath(Tmp.path()));
  EXPECT_EQ(P.LeftIsSmall, P.LeftTotal < 2097152000);
  // A URL side: type remote, no space figures.
  EXPECT_FALSE(P.RightSpaceDetectedOK);
  EXPECT_EQ(P.RightDriveType, DriveTypeRemote);
  EXPECT_FALSE(P.RightIsRemoveable);
  // Without the setting the figures are still read for the log, and no
  // decision is made on them.
  P.CheckFreeSpace = false;
  P.DetermineFreeSpaceAndDriveCharacteristics();
  EXPECT_TRUE(P.LeftSpaceDetectedOK);
  EXPECT_GT(P.LeftFree, 0);
  EXPECT_FALSE(P.LeftIsSmall);
}

TEST_F(PrepPaths, BasePathMappingTable) {
  P.ThisLeftPath = u"/data/left";
  P.ThisRightPath = u"/backup/right";
  struct Case {
    const char16_t *Path, *LeftToRight, *RightToLeft;
  } Cases[] = {
      {u"/data/left", u"/backup/right", u"/data/left"},
      {u"/data/left/a/b", u"/backup/right/a/b", u"/data/left/a/b"},
      // One level above the left base maps to one level above the right base.
      {u"/data", u"/backup", u"/data"},
      {u"/data/other/x", u"/backup/other/x", u"/data/other/x"},
      // The right side's parent is not climbed.
      {u"/backup", u"/backup", u"/backup"},
      {u"/backup/right/x", u"/backup/right/x", u"/data/left/x"},
      // A backslash is a name character of a POSIX name.
      {u"/data/left/a\\b", u"/backup/right/a\\b", u"/data/left/a\\b"},
  };
  for (const Case& c : Cases) {
    SCOPED_TRACE(UTF8Encode(c.Path));
    EXPECT_EQ(UTF8Encode(P.ReplaceLeftBasePathWithRight(c.Path)), UTF8Encode(c.LeftToRight));
    EXPECT_EQ(UTF8Encode(P.ReplaceRightBasePathWithLeft(c.Path)), UTF8Encode(c.RightToLeft));
  }
  // Bases with nothing in common above them give nothing.
  EXPECT_EQ(UTF8Encode(P.ReplaceBasePath(u"/elsewhere", u"/a/b", u"/c", u'/', u'/', 0)), "");
  EXPECT_EQ(UTF8Encode(P.ReplaceBasePath(u"ftp://h/a/b/c", u"ftp://h/a/b", u"/l", u'/', u'/', 0)),
            "/l/c");
}

TEST_F(PrepPaths, RemoveABasePathClimbsOnRemoteSidesOnly) {
  P.SetSideCapabilities(false, KindCapabilities(skFTP));
  EXPECT_EQ(
      UTF8Encode(P.RemoveABasePath(u"ftp://h/a/b/x/y", u"ftp://h/a/b", u'/', false, 0, false)),
      "/x/y");
  EXPECT_EQ(UTF8Encode(P.RemoveABasePath(u"ftp://h/a/c/x", u"ftp://h/a/b", u'/', false, 0, false)),
            "../c/x");
  EXPECT_EQ(
      UTF8Encode(P.RemoveABasePath(u"ftp://h/a/d/c/x", u"ftp://h/a/b/e", u'/', false, 0, false)),
      "../../d/c/x");
  // A local path outside the base comes back as it is.
  P.SetSideCapabilities(false, LocalSideCapabilities());
  EXPECT_EQ(UTF8Encode(P.RemoveABasePath(u"/x/y", u"/a/b", u'/', false, 0, false)), "/x/y");
  EXPECT_EQ(UTF8Encode(P.RemoveABasePath(u"/a/b/c", u"/a/b", u'/', false, 0, false)), "/c");
}

TEST_F(PrepPaths, DirectionOfACopyMode) {
  const struct {
    TCopyMode Mode;
    bool ProfileL2R, Expected;
  } Cases[] = {
      {cmLeftToRight, false, true},
      {cmLeftToRightAfterRename, false, true},
      {cmRenameLeftCopyBoth, false, true},
      {cmRenameRightCopyBoth, false, true},
      {cmRightToLeft, true, false},
      {cmRightToLeftAfterRename, true, false},
      {cmDelete, true, true},
      {cmDelete, false, false},
      {cmNot, true, true},
  };
  for (const auto& c : Cases) {
    P.LeftToRight = c.ProfileL2R;
    EXPECT_EQ(P.DetermineIfL2RfromCopyMode(c.Mode), c.Expected) << int(c.Mode);
  }
}

TEST_F(PrepPaths, UNCAndURLSidesAreRemote) {
  P.StoredLeftPath = u"\\\\nas\\share\\x";
  P.StoredRightPath = u"https://h/x";
  P.DetermineRealPaths(false);
  EXPECT_TRUE(P.LeftIsRemote);
  EXPECT_TRUE(P.RightIsRemote);
  P.StoredLeftPath = UTF8Decode(Tmp.path());
  P.DetermineRealPaths(false);
  EXPECT_EQ(P.LeftIsRemote, DriveTypeOfPath(Tmp.path()) == DriveTypeRemote);
}

TEST_F(PrepPaths, SideRelativePathsFillTheBasesOnFirstUse) {
  P.RealLeftPath = u"/data/left";
  P.RealRightPath = u"ftp://host/a/b";
  P.SetSideCapabilities(true, CapabilitiesOfSide(P.RealRightPath, P.RightFTPSettings));
  EXPECT_EQ(UTF8Encode(P.RemoveLeftBasePath(u"/data/left/x", false)), "/x");
  EXPECT_EQ(UTF8Encode(P.ThisLeftPath), "/data/left");
  EXPECT_EQ(UTF8Encode(P.RemoveRightBasePath(u"ftp://host/a/b/x/y", false)), "/x/y");
  EXPECT_EQ(UTF8Encode(P.RemoveRightBasePath(u"ftp://host/a/c/x", false)), "../c/x");
  EXPECT_EQ(UTF8Encode(P.ThisRightPath), "ftp://host/a/b");
}

} // namespace
