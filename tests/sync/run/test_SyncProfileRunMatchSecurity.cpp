// Matching a destination item to its source after an action: only the
// security parts the action names (owner alone is not the group), and the
// times unless the profile keeps the destination's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "QVFileSecurity.h"
#include "../SyncProfileRunTestSupport.h"

namespace {

TEST(MatchSecurity, EachActionWritesOnlyItsParts) {
  struct TCase {
    TCopyMode Action;
    TSecurityParts Profile, Expected;
  } Cases[] = {
      {cmOwner, {false, false, false}, {true, false, false}},
      {cmOwner, {true, true, true}, {true, false, false}},
      {cmGroup, {true, true, true}, {false, true, false}},
      {cmPermissions, {true, true, false}, {false, false, true}},
      {cmOwnPerm, {false, true, false}, {true, false, true}},
      {cmGrpPerm, {true, false, false}, {false, true, true}},
      {cmLeftToRight, {true, false, true}, {true, false, true}},
      {cmRightToLeft, {false, true, false}, {false, true, false}},
      {cmDelete, {true, true, true}, {false, false, false}},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(SecurityPartsOf(C.Action, C.Profile.Owner, C.Profile.Group, C.Profile.Permissions),
              C.Expected)
        << int(C.Action);
}

struct stat StatOf(const std::string& Path) {
  struct stat St {};
  EXPECT_EQ(lstat(Path.c_str(), &St), 0) << Path;
  return St;
}

class MatchSecurityRun : public TWholeRunTest {};

// The owner action gives the destination the source's owner and leaves its
// group, mode and (with the profile's switch) its time alone.
TEST_F(MatchSecurityRun, OwnerActionLeavesTheGroupAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  const std::string Src = F.Left + "/a.txt", Dst = F.Right + "/a.txt";
  WriteFileAt(Src, "a", time(nullptr) - 7200);
  WriteFileAt(Dst, "a", time(nullptr) - 3600);
  ASSERT_EQ(chown(Src.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(Src.c_str(), 0600), 0);
  ASSERT_EQ(chown(Dst.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(Dst.c_str(), 0644), 0);
  auto P = MakeRun("Match ", "owner");
  P->SecurityFlag = 0x1 | 0x4 | 0x10;
  P->DontMirrorTimestamps = true;
  const time_t DstTime = StatOf(Dst).st_mtime;
  EXPECT_TRUE(P->MatchTimeOrSecurity(UTF8Decode(Src), UTF8Decode(Dst), cmOwner, true, false, true,
                                     nullptr));
  struct stat St = StatOf(Dst);
  EXPECT_EQ(St.st_uid, 65534u);
  EXPECT_EQ(St.st_gid, 0u) << "the owner action wrote the group";
  EXPECT_EQ(St.st_mode & 07777, 0644u);
  EXPECT_EQ(St.st_mtime, DstTime);
  // The group and the permissions with their own actions; now the times too.
  P->DontMirrorTimestamps = false;
  EXPECT_TRUE(P->MatchTimeOrSecurity(UTF8Decode(Src), UTF8Decode(Dst), cmGrpPerm, true, false, true,
                                     nullptr));
  St = StatOf(Dst);
  EXPECT_EQ(St.st_gid, 65534u);
  EXPECT_EQ(St.st_mode & 07777, 0600u);
  EXPECT_EQ(St.st_mtime, StatOf(Src).st_mtime);
}

TEST_F(MatchSecurityRun, AMissingItemIsNotMatched) {
  auto P = MakeRun("Match ", "missing");
  P->SecurityFlag = 0x1;
  WriteFileAt(F.Left + "/a.txt", "a", time(nullptr));
  EXPECT_FALSE(P->MatchTimeOrSecurity(UTF8Decode(F.Left + "/a.txt"), UTF8Decode(F.Right + "/none"),
                                      cmOwner, true, false, true, nullptr));
  EXPECT_FALSE(P->MatchTimeOrSecurity(UTF8Decode(F.Left + "/none"), UTF8Decode(F.Left + "/a.txt"),
                                      cmOwner, true, false, true, nullptr));
}

// The permissions are more than the mode bits: a named user's entry of the
// source's access list reaches a destination whose mode was already equal.
TEST_F(MatchSecurityRun, PermissionsCompareTheAccessLists) {
  const std::string Src = F.Left + "/a.txt", Dst = F.Right + "/a.txt";
  WriteFileAt(Src, "a", time(nullptr) - 7200);
  WriteFileAt(Dst, "a", time(nullptr) - 3600);
  ASSERT_EQ(chmod(Src.c_str(), 0640), 0);
  ASSERT_EQ(chmod(Dst.c_str(), 0640), 0);
  QVFileSecurityObject S;
  ASSERT_TRUE(S.ReadFromPath(UTF8Decode(Src), DACL_SECURITY_INFORMATION, false));
  ASSERT_TRUE(S.Dacl());
  TQVAce Named;
  Named.Tag = ACE_TAG_USER;
  Named.Sid = TAccountSID{false, 65534, u""};
  Named.Mask = ACE_PERM_READ;
  S.dacl->Entries.push_back(Named);
  TQVAce Mask;
  Mask.Tag = ACE_TAG_MASK;
  Mask.Mask = ACE_PERM_READ;
  S.dacl->Entries.push_back(Mask);
  if (!S.WriteToPath(UTF8Decode(Src), DACL_SECURITY_INFORMATION, false, false))
    GTEST_SKIP() << "the test folder's file system keeps no access lists";
  auto HasNamedEntry = [](const std::string& Path) {
    QVFileSecurityObject O;
    EXPECT_TRUE(O.ReadFromPath(UTF8Decode(Path), DACL_SECURITY_INFORMATION, false));
    for (const TQVAce& E : O.Dacl() ? O.Dacl()->Entries : std::vector<TQVAce>())
      if (E.Tag == ACE_TAG_USER && E.Sid.Id == 65534) return true;
    return false;
  };
  ASSERT_TRUE(HasNamedEntry(Src));
  ASSERT_FALSE(HasNamedEntry(Dst));
  auto P = MakeRun("Match ", "acl");
  P->SecurityFlag = 0x1 | 0x4 | 0x10;
  EXPECT_TRUE(P->MatchTimeOrSecurity(UTF8Decode(Src), UTF8Decode(Dst), cmPermissions, true, false,
                                     true, nullptr));
  EXPECT_TRUE(HasNamedEntry(Dst));
  EXPECT_EQ(StatOf(Dst).st_mode & 0777, 0640u);
}

} // namespace
