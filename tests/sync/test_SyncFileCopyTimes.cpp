/*
 * Checks that a copy gets its source's times, security and read-only state, and that a part which
 * could not be set is reported. The tests fill a source status by hand, name the destination and
 * pass both to ApplyDestPropsUntilReadOnly with a plan of what to carry over. Where the read-only
 * state matters, the outcome goes on to ApplyDestReadOnlyLast, which must come second because the
 * earlier steps need a writable file. Results are read back from the disk with stat, and refusals
 * are provoked inside RunAsNobody.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "SyncFileCopyProps.h"
#include "SysUtilsW.h"
#include "TestSupport.h"
#include "WinErrors.h"

namespace {

// 2021-06-01 12:34:56.1234567 UTC and a day earlier, in 100 ns units.
const TFileTime WriteTime = FileTimeFromUnix(1622550896, 123456700);
// 86400 seconds of 10,000,000 units each. As the two times differ, a mix-up would show: the
// modification time would read 1622464496 seconds, not 1622550896.
const TFileTime AccessTime = WriteTime - 864000000000LL;

// A failed stat is noted as a test failure but does not stop the test; the zeroed structure then
// gives a time of 0.
struct timespec MtimeOf(const std::string& P) {
  struct stat st {};
  EXPECT_EQ(stat(P.c_str(), &st), 0) << P;
  return st.st_mtim;
}
mode_t ModeOf(const std::string& P) {
  struct stat st {};
  EXPECT_EQ(stat(P.c_str(), &st), 0) << P;
  // Drops the file type and keeps the set-user, set-group and sticky bits with the permissions:
  // 0102751 becomes 02751.
  return st.st_mode & 07777;
}

// The status a source with these times, attributes and mode would give.
tWinFile64Stat SourceStat(uint32_t Attr, mode_t Mode, const std::string& SecurityFrom = "") {
  tWinFile64Stat S;
  S.LastWriteTime = WriteTime;
  S.LastAccessTime = AccessTime;
  S.Attr = Attr;
  // Mode counts only when a file is named here: that file is given the mode on disk and its
  // security is then loaded from it. Without one, Mode is ignored and FileSecurity stays as
  // constructed.
  if (!SecurityFrom.empty()) {
    EXPECT_EQ(chmod(SecurityFrom.c_str(), Mode), 0);
    EXPECT_TRUE(S.FileSecurity.LoadFromPath(U(SecurityFrom.c_str())));
  }
  return S;
}

class CopyTimes : public ::testing::Test {
protected:
  TempDir Tmp{"qvcopytimes"};
  std::string MakeFile(const std::string& Name, mode_t Mode = 0644) {
    const std::string P = Tmp.File(Name);
    EXPECT_TRUE(WriteFileText(P, "data"));
    // Set after the writing, since a mode such as 0444 would keep an ordinary user from filling
    // the file, and set explicitly so that the umask has no say.
    EXPECT_EQ(chmod(P.c_str(), Mode), 0);
    return P;
  }
};

TEST_F(CopyTimes, TimesKeepTheirHundredNanosecondsThroughTheOpenFile) {
  const std::string D = MakeFile("d");
  tWinFile64 Dst;
  Dst.Name = U(D.c_str());
  ASSERT_TRUE(Dst.OpenForWriting());
  tWinFile64Stat S = SourceStat(FILE_ATTRIBUTE_ARCHIVE, 0644);
  TDestPropsOutcome Out = ApplyDestPropsUntilReadOnly(Dst, S, TDestPropsPlan{});
  ApplyDestReadOnlyLast(Dst, S, Out);
  EXPECT_TRUE(Out.AllSet()) << UTF8Encode(Out.Problem);
  // The test never closes the file itself; after the two calls it has to be closed.
  EXPECT_FALSE(Dst.isOpen());
  struct timespec M = MtimeOf(D);
  EXPECT_EQ(M.tv_sec, 1622550896);
  // 1234567 units of 100 ns. Times set in whole microseconds would end in 123456000.
  EXPECT_EQ(M.tv_nsec, 123456700);
  TFileTime Seen = 0;
  ASSERT_TRUE(DestLastWriteTime(U(D.c_str()), Seen));
  EXPECT_EQ(Seen, WriteTime);
}

TEST_F(CopyTimes, AClosedDestinationIsOpenedForItsTimes) {
  const std::string D = MakeFile("closed");
  tWinFile64 Dst;
  // Only the name is given, so the call has to open the file itself.
  Dst.Name = U(D.c_str());
  tWinFile64Stat S = SourceStat(0, 0644);
  TDestPropsOutcome Out = ApplyDestPropsUntilReadOnly(Dst, S, TDestPropsPlan{});
  EXPECT_TRUE(Out.AllSet()) << UTF8Encode(Out.Problem);
  EXPECT_EQ(MtimeOf(D).tv_nsec, 123456700);
}

// A read-only source: the copy gets its times and its security while it can
// still be written, and the read-only attribute last.
TEST_F(CopyTimes, AReadOnlySourceMakesTheCopyReadOnlyLast) {
  const std::string From = MakeFile("src", 0444);
  const std::string D = MakeFile("ro");
  tWinFile64 Dst;
  Dst.Name = U(D.c_str());
  ASSERT_TRUE(Dst.OpenForWriting());
  tWinFile64Stat S = SourceStat(FILE_ATTRIBUTE_READONLY, 0444, From);
  TDestPropsPlan Plan;
  Plan.Security = Plan.Permissions = true;
  TDestPropsOutcome Out = ApplyDestPropsUntilReadOnly(Dst, S, Plan);
  // Between the two calls the outcome carries the read-only state that is still to be applied.
  EXPECT_TRUE(Out.ReadOnly);
  ApplyDestReadOnlyLast(Dst, S, Out);
  EXPECT_TRUE(Out.AllSet()) << UTF8Encode(Out.Problem);
  // No write bit may be left for owner, group or others.
  EXPECT_EQ(ModeOf(D) & 0222, 0u);
  EXPECT_EQ(MtimeOf(D).tv_sec, 1622550896);
  EXPECT_NE(GetFileAttributesLong(U(D.c_str())) & FILE_ATTRIBUTE_READONLY, 0u);
}

TEST_F(CopyTimes, AReadOnlyCDROMSourceGivesAWritableCopy) {
  const std::string D = MakeFile("cd");
  tWinFile64 Dst;
  Dst.Name = U(D.c_str());
  tWinFile64Stat S = SourceStat(FILE_ATTRIBUTE_READONLY, 0444);
  TDestPropsPlan Plan;
  // Overrides the read-only attribute in the source status. The file starts as 0644, so its
  // owner's write bit has to survive both calls.
  Plan.DropReadOnly = true;
  TDestPropsOutcome Out = ApplyDestPropsUntilReadOnly(Dst, S, Plan);
  ApplyDestReadOnlyLast(Dst, S, Out);
  EXPECT_TRUE(Out.AllSet()) << UTF8Encode(Out.Problem);
  EXPECT_NE(ModeOf(D) & 0200, 0u);
}

TEST_F(CopyTimes, ModeAndSpecialBitsTravelWithThePermissions) {
  const std::string From = MakeFile("srcmode");
  const std::string D = MakeFile("dmode", 0600);
  tWinFile64 Dst;
  Dst.Name = U(D.c_str());
  // Set-group plus rwxr-x--x, while the destination starts as 0600, so the expected mode cannot be
  // there by chance.
  tWinFile64Stat S = SourceStat(0, 02751, From);
  TDestPropsPlan Plan;
  Plan.Security = Plan.Permissions = true;
  TDestPropsOutcome Out = ApplyDestPropsUntilReadOnly(Dst, S, Plan);
  EXPECT_TRUE(Out.AllSet()) << UTF8Encode(Out.Problem);
  EXPECT_EQ(ModeOf(D), mode_t(02751));
}

TEST_F(CopyTimes, OwnerAndGroupAreCopiedAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string From = MakeFile("srcown");
  // Must precede SourceStat, which loads the owner and group from this file as they are at that
  // moment.
  ASSERT_EQ(chown(From.c_str(), 65534, 65534), 0);
  const std::string D = MakeFile("down");
  tWinFile64 Dst;
  Dst.Name = U(D.c_str());
  tWinFile64Stat S = SourceStat(0, 0640, From);
  TDestPropsPlan Plan;
  Plan.Security = Plan.Owner = Plan.Group = Plan.Permissions = true;
  TDestPropsOutcome Out = ApplyDestPropsUntilReadOnly(Dst, S, Plan);
  EXPECT_TRUE(Out.AllSet()) << UTF8Encode(Out.Problem);
  struct stat st {};
  ASSERT_EQ(stat(D.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A destination this user may write but does not own: the times cannot be
// set (only the owner may set explicit times), and that is reported.
TEST_F(CopyTimes, AnUnsettableTimeIsReported) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  // Mode 0666 lets the other user open the file for writing, so the failure comes from setting the
  // times and not from the opening.
  const std::string D = MakeFile("foreign", 0666);
  ASSERT_EQ(chmod(Tmp.path().c_str(), 0777), 0);
  const std::string Msg = RunAsNobody([&]() -> std::string {
    tWinFile64 Dst;
    Dst.Name = U(D.c_str());
    if (!Dst.OpenForWriting()) return "cannot open the foreign file for writing";
    tWinFile64Stat S = SourceStat(0, 0644);
    TDestPropsOutcome Out = ApplyDestPropsUntilReadOnly(Dst, S, TDestPropsPlan{});
    ApplyDestReadOnlyLast(Dst, S, Out);
    if (Out.AllSet()) return "an unsettable time was answered as set";
    if (Out.TimesSet) return "the failed part is not the times";
    if (Out.ErrorCode != ERROR_ACCESS_DENIED)
      return "error " + std::to_string(Out.ErrorCode) + " instead of access denied";
    if (Out.Problem.find(u"times") == UnicodeString::npos) return "the text does not say times";
    return "";
  });
  EXPECT_EQ(Msg, "");
  // The file keeps the time at which MakeFile wrote it.
  EXPECT_NE(MtimeOf(D).tv_sec, 1622550896);
}

TEST_F(CopyTimes, AnUnopenableDestinationIsReportedNotAnsweredSet) {
  tWinFile64 Dst;
  // The folder exists but the file does not, and the call must report that rather than create it.
  Dst.Name = U(Tmp.File("missing").c_str());
  tWinFile64Stat S = SourceStat(0, 0644);
  TDestPropsOutcome Out = ApplyDestPropsUntilReadOnly(Dst, S, TDestPropsPlan{});
  EXPECT_FALSE(Out.AllSet());
  EXPECT_FALSE(Out.Opened);
  EXPECT_EQ(Out.ErrorCode, ERROR_FILE_NOT_FOUND);
}

TEST_F(CopyTimes, SecurityThatCannotBeSetIsReported) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  const std::string From = MakeFile("srcsec");
  const std::string D = MakeFile("dsec", 0666);
  ASSERT_EQ(chmod(Tmp.path().c_str(), 0777), 0);
  // Made before the switch of user, because it changes the mode of a file that the other user does
  // not own.
  tWinFile64Stat S = SourceStat(0, 0600, From);
  const std::string Msg = RunAsNobody([&]() -> std::string {
    tWinFile64 Dst;
    Dst.Name = U(D.c_str());
    TDestPropsPlan Plan;
    // Times would be refused here as well; leaving them out keeps the test to security alone.
    Plan.Times = false;
    Plan.Security = Plan.Owner = Plan.Group = Plan.Permissions = true;
    TDestPropsOutcome Out = ApplyDestPropsUntilReadOnly(Dst, S, Plan);
    if (Out.SecuritySet) return "a refused chown/chmod was answered as set";
    return "";
  });
  EXPECT_EQ(Msg, "");
  // Neither the source's 0600 nor a part of it may have reached the file.
  EXPECT_EQ(ModeOf(D), mode_t(0666));
}

} // namespace
