// The profile's share queries over share lists like the scan fills them:
// valid numbers, complete records, base shares, folders and permissions.
#include <gtest/gtest.h>

#include "QVFileShares.h"
#include "SyncProfilePrepClass.h"
#include "TestSupport.h"

namespace {

SHARE_INFO_502 Share(const char16_t* Name, const char16_t* Path, const char* Acl) {
  SHARE_INFO_502 S;
  S.shi502_netname = Name;
  S.shi502_path = Path;
  S.shi502_security_descriptor = Acl;
  return S;
}

TEST(SyncProfilePrepShares, OnlyNumbersOfListedRecordsAreValid) {
  tSyncProfilePrep P;
  P.LeftShareInfos = {{Share(u"a", u"/a", ""), Share(u"b", u"/b", "")}, {}};
  P.LeftShareInfoCounts = {2, 0};
  // The second list is empty; a count above what a list holds reads no
  // record beyond it.
  P.RightShareInfos = {{Share(u"a", u"/a", "")}};
  P.RightShareInfoCounts = {5};
  const struct {
    int64_t Num;
    bool Left, Right;
  } Cases[] = {
      {0, false, false},        {0x100000, false, false},  {0x100001, true, true},
      {0x100002, true, false},  {0x100003, false, false},  {0x200001, false, false},
      {0x300001, false, false}, {-0x100001, false, false}, {1, false, false},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(P.LeftShareInfoIndexOK(C.Num), C.Left) << C.Num;
    EXPECT_EQ(P.RightShareInfoIndexOK(C.Num), C.Right) << C.Num;
  }
}

TEST(SyncProfilePrepShares, CompleteMeansValidWithADescriptor) {
  tSyncProfilePrep P;
  P.LeftShareInfos = {{Share(u"a", u"/a", "Everyone:R"), Share(u"b", u"/b", "")}};
  P.LeftShareInfoCounts = {2};
  P.RightShareInfos = P.LeftShareInfos;
  P.RightShareInfoCounts = P.LeftShareInfoCounts;
  EXPECT_TRUE(P.LeftShareInfoComplete(0x100001));
  EXPECT_FALSE(P.LeftShareInfoComplete(0x100002));
  EXPECT_FALSE(P.LeftShareInfoComplete(0x100003));
  EXPECT_TRUE(P.RightShareInfoComplete(0x100001));
  EXPECT_FALSE(P.RightShareInfoComplete(0x100002));
  EXPECT_FALSE(P.RightShareInfoComplete(0));
}

TEST(SyncProfilePrepShares, PermissionsCompareTheAclEntries) {
  const struct {
    const char* What;
    uint32_t SharesFlag;
    const char *Left, *Right;
    bool Identical;
  } Cases[] = {
      {"comparison off", 0x2, "Everyone:R", "Everyone:F", true},
      {"same entries in another order and case", 0xA, "bob:r,EVERYONE:F", "everyone:F,bob:R", true},
      {"other rights", 0xA, "Everyone:R", "Everyone:F", false},
      {"an entry more", 0xA, "Everyone:R,bob:F", "Everyone:R", false},
      {"accounts are bytes", 0xA, "Bob:R", "bob:R", false},
      {"no descriptor on one side", 0xA, "", "Everyone:F", true},
      {"not a valid descriptor", 0xA, "Everyone", "Everyone:F", true},
      // Accounts unknown here are dropped from the source's list.
      {"unknown account dropped", 0x4A, "qv-no-such-account-7f3:F,Everyone:R", "Everyone:R", true},
      {"unknown account kept", 0xA, "qv-no-such-account-7f3:F,Everyone:R", "Everyone:R", false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    tSyncProfilePrep P;
    P.LeftToRight = true;
    P.RightToLeft = false;
    P.SharesFlag = C.SharesFlag;
    P.LeftShareInfos = {{Share(u"d", u"/l/d", C.Left)}};
    P.RightShareInfos = {{Share(u"d", u"/r/d", C.Right)}};
    P.LeftShareInfoCounts = P.RightShareInfoCounts = {1};
    EXPECT_EQ(P.FileSharePermissionsIdentical(0x100001, 0x100001, u"d"), C.Identical);
    // A bad number falls back to "identical".
    EXPECT_TRUE(P.FileSharePermissionsIdentical(0x100002, 0x100001, u"d"));
  }
}

// The source's account domain becomes the target domain when SIDs are
// translated.
TEST(SyncProfilePrepShares, TranslatedAccountsMeetInTheTargetDomain) {
  for (bool Translate : {false, true}) {
    tSyncProfilePrep P;
    P.LeftToRight = true;
    P.RightToLeft = false;
    P.SharesFlag = 0xA;
    P.SecurityFlag = 0x10;
    P.SecurityFlag2 = Translate ? 0x2 : 0;
    P.TargetDomain = u"NEW";
    P.LeftShareInfos = {{Share(u"d", u"/l/d", "OLD\\bob:R,Everyone:R")}};
    P.RightShareInfos = {{Share(u"d", u"/r/d", "NEW\\bob:R,Everyone:R")}};
    P.LeftShareInfoCounts = P.RightShareInfoCounts = {1};
    EXPECT_EQ(P.FileSharePermissionsIdentical(0x100001, 0x100001, u"d"), Translate);
  }
}

TEST(SyncProfilePrepShares, FoldersCompareAfterTranslation) {
  const struct {
    const char* What;
    uint32_t SharesFlag;
    const char16_t *Left, *Right;
    bool Identical;
  } Cases[] = {
      {"comparison off", 0x2, u"/l/docs", u"/r/other", true},
      {"translated and equal", 0x26, u"/l/docs", u"/r/docs", true},
      {"translated, another folder", 0x26, u"/l/docs", u"/r/other", false},
      {"translated back from the right", 0x26, u"/elsewhere/docs", u"/r/docs", false},
      {"untranslatable on both sides", 0x26, u"/x/docs", u"/y/docs", true},
      {"without translation the folders themselves", 0x6, u"/x/docs", u"/x/docs", true},
      {"without translation other folders", 0x6, u"/x/docs", u"/y/docs", false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    tSyncProfilePrep P;
    P.LeftToRight = true;
    P.SharesFlag = C.SharesFlag;
    P.LeftShareMinimumLocalFolder = u"/l";
    P.RightShareMinimumLocalFolder = u"/r";
    P.LeftShareInfos = {{Share(u"docs", C.Left, "Everyone:R")}};
    P.RightShareInfos = {{Share(u"docs", C.Right, "Everyone:R")}};
    P.LeftShareInfoCounts = P.RightShareInfoCounts = {1};
    EXPECT_EQ(P.FileSharePathIdentical(0x100001, 0x100001), C.Identical);
    EXPECT_TRUE(P.FileSharePathIdentical(0x100001, 0));
  }
}

TEST(SyncProfilePrepShares, ADestinationsOwnShareIsItsBaseShare) {
  const struct {
    const char* What;
    uint32_t DriveType;
    const char16_t* BaseNetpath;
    const char16_t* LocalFolder;
    bool UsesOtherPath;
    bool Base;
  } Cases[] = {
      {"drive form", 4, u"X:\\data", u"/srv/docs", false, true},
      {"network form naming the share", 4, u"\\\\nas\\docs\\sub", u"/srv/docs", false, true},
      {"network form naming another share", 4, u"\\\\nas\\media", u"/srv/docs", false, false},
      {"another folder", 4, u"X:\\data", u"/srv/other", false, false},
      {"not a network drive", 3, u"X:\\data", u"/srv/docs", false, false},
      {"list taken from the other side", 4, u"X:\\data", u"/srv/docs", true, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    tSyncProfilePrep P;
    P.LeftToRight = true;
    P.RightToLeft = false;
    P.RightDriveType = C.DriveType;
    P.RightShareBaseNetpath = C.BaseNetpath;
    P.RightShareLocalFolder = C.LocalFolder;
    P.RightSharesUseLeftPath = C.UsesOtherPath;
    P.ThisLeftPath = u"/l";
    P.RightShareInfos = {{Share(u"docs", u"/SRV/DOCS", "Everyone:R")}};
    P.RightShareInfoCounts = {1};
    EXPECT_EQ(P.IsBaseShare(0, 0x100001), C.Base);
    // The source side's share is never the base share of a one-way copy.
    P.LeftShareInfos = P.RightShareInfos;
    P.LeftShareInfoCounts = P.RightShareInfoCounts;
    P.LeftDriveType = C.DriveType;
    P.LeftShareBaseNetpath = C.BaseNetpath;
    P.LeftShareLocalFolder = C.LocalFolder;
    EXPECT_FALSE(P.IsBaseShare(0x100001, 0));
  }
}

} // namespace
