/*
 * Checks that a destination gets its source's times, read-only state and security, and that a part
 * which cannot be set is reported. The first tests call ApplyDestPropsUntilReadOnly and hand its
 * outcome to ApplyDestReadOnlyLast where the final step matters; the later ones go through
 * TFileCopyClass, set up by TTimesCopier. Source states are mostly put together by hand, and
 * results are mostly read back from the file system with stat rather than from the objects under
 * test. Refusals need root to start with: the file is made as root, then the work runs under
 * RunAsNobody, which hands back a text that is empty on success.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "SyncFileCopyProps.h"
#include "SysUtilsW.h"
#include "TestLabels.h"
#include "TestSupport.h"
#include "WinErrors.h"

namespace {

// 2021-06-01 12:34:56.1234567 UTC and a day earlier, in 100 ns units.
const TFileTime WriteTime = FileTimeFromUnix(1622550896, 123456700);
// Being different from WriteTime, it also serves as the time from the name in the GetSourceTimes
// test, where the result must show which of the two was used.
const TFileTime AccessTime = WriteTime - 864000000000LL;

// A failed stat is recorded but does not end the test; the caller then gets the zeroed time.
struct timespec MtimeSpecOf(const std::string& P) {
  struct stat st {};
  EXPECT_EQ(stat(P.c_str(), &st), 0) << P;
  return st.st_mtim;
}
// The mask drops the file type and keeps the set-ID and sticky bits, so 02751 can be compared as a
// whole.
mode_t ModeOf(const std::string& P) {
  struct stat st {};
  EXPECT_EQ(stat(P.c_str(), &st), 0) << P;
  return st.st_mode & 07777;
}

// The status a source with these times, attributes and mode would give.
tWinFile64Stat SourceStat(uint32_t Attr, mode_t Mode, const std::string& SecurityFrom = "") {
  tWinFile64Stat S;
  S.LastWriteTime = WriteTime;
  S.LastAccessTime = AccessTime;
  S.Attr = Attr;
  // Mode reaches the status only by way of SecurityFrom: that file is really given the mode, then
  // its security is loaded. Without a path, Mode has no effect.
  if (!SecurityFrom.empty()) {
    EXPECT_EQ(chmod(SecurityFrom.c_str(), Mode), 0);
    EXPECT_TRUE(S.FileSecurity.LoadFromPath(U(SecurityFrom.c_str())));
  }
  return S;
}

class CopyTimes : public ::testing::Test {
protected:
  TempDir Tmp{"qvcopytimes"};
  // A repeated name is written anew and gets its mode again, which the loops below use for a fresh
  // start. The explicit chmod makes the mode independent of the umask.
  std::string MakeFile(const std::string& Name, mode_t Mode = 0644) {
    const std::string P = Tmp.File(Name);
    EXPECT_TRUE(WriteFileText(P, "data"));
    EXPECT_EQ(chmod(P.c_str(), Mode), 0);
    return P;
  }
};

QV_DATE_SUITE(CopyTimes);

TEST_F(CopyTimes, TimesKeepTheirHundredNanosecondsThroughTheOpenFile) {
  const std::string D = MakeFile("d");
  tWinFile64 Dst;
  Dst.Name = U(D.c_str());
  ASSERT_TRUE(Dst.OpenForWriting());
  tWinFile64Stat S = SourceStat(FILE_ATTRIBUTE_ARCHIVE, 0644);
  // The default plan includes the times and works on the file that is already open. The outcome
  // goes on to the second call, after which the file must be closed.
  TDestPropsOutcome Out = ApplyDestPropsUntilReadOnly(Dst, S, TDestPropsPlan{});
  ApplyDestReadOnlyLast(Dst, S, Out);
  EXPECT_TRUE(Out.AllSet()) << UTF8Encode(Out.Problem);
  EXPECT_FALSE(Dst.isOpen());
  struct timespec M = MtimeSpecOf(D);
  EXPECT_EQ(M.tv_sec, 1622550896);
  // 123456700 ns are 1234567 units of 100 ns, so a copy rounded to microseconds would fail here.
  EXPECT_EQ(M.tv_nsec, 123456700);
  TFileTime Seen = 0;
  ASSERT_TRUE(DestLastWriteTime(U(D.c_str()), Seen));
  EXPECT_EQ(Seen, WriteTime);
}

TEST_F(CopyTimes, AClosedDestinationIsOpenedForItsTimes) {
  const std::string D = MakeFile("closed");
  tWinFile64 Dst;
  Dst.Name = U(D.c_str());
  tWinFile64Stat S = SourceStat(0, 0644);
  // Dst has only a name here, so the call has to open the file itself. The times are in place
  // without the second step.
  TDestPropsOutcome Out = ApplyDestPropsUntilReadOnly(Dst, S, TDestPropsPlan{});
  EXPECT_TRUE(Out.AllSet()) << UTF8Encode(Out.Problem);
  EXPECT_EQ(MtimeSpecOf(D).tv_nsec, 123456700);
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
  // The first step only notes that the read-only state is still due; the second one acts on it, so
  // the mode is checked after that.
  EXPECT_TRUE(Out.ReadOnly);
  ApplyDestReadOnlyLast(Dst, S, Out);
  EXPECT_TRUE(Out.AllSet()) << UTF8Encode(Out.Problem);
  EXPECT_EQ(ModeOf(D) & 0222, 0u);
  EXPECT_EQ(MtimeSpecOf(D).tv_sec, 1622550896);
  EXPECT_NE(GetFileAttributesLong(U(D.c_str())) & FILE_ATTRIBUTE_READONLY, 0u);
}

TEST_F(CopyTimes, AReadOnlyCDROMSourceGivesAWritableCopy) {
  const std::string D = MakeFile("cd");
  tWinFile64 Dst;
  Dst.Name = U(D.c_str());
  tWinFile64Stat S = SourceStat(FILE_ATTRIBUTE_READONLY, 0444);
  TDestPropsPlan Plan;
  // With DropReadOnly the source's attribute is not passed on. Security is not in the plan either,
  // so the 0644 from MakeFile keeps its owner write bit.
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
  // 02751 is the set-group-ID bit plus 0751. A copy limited to the lower nine bits would end at
  // 0751 and fail the comparison.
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
  // The owner must be changed before SourceStat runs, because that is when the security is read
  // from the file.
  ASSERT_EQ(chown(From.c_str(), 65534, 65534), 0);
  const std::string D = MakeFile("down");
  tWinFile64 Dst;
  Dst.Name = U(D.c_str());
  tWinFile64Stat S = SourceStat(0, 0640, From);
  TDestPropsPlan Plan;
  Plan.Security = Plan.Owner = Plan.Group = Plan.Permissions = true;
  TDestPropsOutcome Out = ApplyDestPropsUntilReadOnly(Dst, S, Plan);
  EXPECT_TRUE(Out.AllSet()) << UTF8Encode(Out.Problem);
  EXPECT_EQ(OwnerAndMode(D), "65534:65534 0640");
}

// A destination this user may write but does not own: the times cannot be
// set (only the owner may set explicit times), and that is reported.
TEST_F(CopyTimes, AnUnsettableTimeIsReported) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  // Mode 0666 lets the other user open the file for writing, so the refusal comes from setting the
  // times and not from the open.
  const std::string D = MakeFile("foreign", 0666);
  ASSERT_EQ(chmod(Tmp.path().c_str(), 0777), 0);
  const std::string Msg = RunAsNobody([&]() -> std::string {
    tWinFile64 Dst;
    Dst.Name = U(D.c_str());
    if (!Dst.OpenForWriting()) return "cannot open the foreign file for writing";
    tWinFile64Stat S = SourceStat(0, 0644);
    TDestPropsOutcome Out = ApplyDestPropsUntilReadOnly(Dst, S, TDestPropsPlan{});
    ApplyDestReadOnlyLast(Dst, S, Out);
    // The outcome must name the part that failed: not all set, the times among the failures, with
    // the access error and a text that mentions them.
    if (Out.AllSet()) return "an unsettable time was answered as set";
    if (Out.TimesSet) return "the failed part is not the times";
    if (Out.ErrorCode != ERROR_ACCESS_DENIED)
      return "error " + std::to_string(Out.ErrorCode) + " instead of access denied";
    if (Out.Problem.find(u"times") == UnicodeString::npos) return "the text does not say times";
    return "";
  });
  EXPECT_EQ(Msg, "");
  EXPECT_NE(MtimeSpecOf(D).tv_sec, 1622550896);
}

TEST_F(CopyTimes, AnUnopenableDestinationIsReportedNotAnsweredSet) {
  tWinFile64 Dst;
  // The file does not exist, and the call must not create it: the expected error is "file not
  // found", with Opened left false.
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
  tWinFile64Stat S = SourceStat(0, 0600, From);
  const std::string Msg = RunAsNobody([&]() -> std::string {
    tWinFile64 Dst;
    Dst.Name = U(D.c_str());
    TDestPropsPlan Plan;
    // With the times left out, the only thing that can be refused is the security.
    Plan.Times = false;
    Plan.Security = Plan.Owner = Plan.Group = Plan.Permissions = true;
    TDestPropsOutcome Out = ApplyDestPropsUntilReadOnly(Dst, S, Plan);
    if (Out.SecuritySet) return "a refused chown/chmod was answered as set";
    return "";
  });
  EXPECT_EQ(Msg, "");
  // The source's 0600 must not have arrived, not even in part.
  EXPECT_EQ(ModeOf(D), mode_t(0666));
}

} // namespace

// ---------------------------------------------------------------------------
// Through the copier

#include "SyncFileCopy.h"
#include "SyncProfileRunClass.h"

namespace {

// A copier whose destination is the file D and whose source status is S.
struct TTimesCopier {
  // P stands before C because C is built from its settings and keeps to its address; members are
  // destroyed in reverse order, so C goes first.
  tSyncProfileRun P;
  TFileCopyClass C{P.BuildCopySettings(), &P};
  TTimesCopier(const std::string& From, const std::string& D, const tWinFile64Stat& S) {
    C.Source = U(From.c_str());
    C.Dest = U(D.c_str());
    C.WeAreCopyingL2R = true;
    C.Dst = std::make_unique<tWinFile64>();
    C.Dst->Name = C.Dest;
    C.OrigStat = std::make_unique<tWinFile64Stat>();
    // Only times and attributes are taken from S, not its security. Tests that copy security
    // therefore give the source file itself the wanted mode.
    C.OrigStat->LastWriteTime = S.LastWriteTime;
    C.OrigStat->LastAccessTime = S.LastAccessTime;
    C.OrigStat->Attr = S.Attr;
  }
  void CopySecurity(uint32_t Flags) {
    P.SecurityFlag = Flags;
    P.LeftHasSecurity = P.RightHasSecurity = true;
    // The copier received its settings at construction, so changed profile fields are followed by
    // another build, as in the tests below.
    P.BuildCopySettings();
  }
};

TEST_F(CopyTimes, TheCopierGivesTimesModeAndReadOnlyAndClosesTheFile) {
  const std::string From = MakeFile("from", 0444);
  const std::string D = MakeFile("to", 0600);
  TTimesCopier T(From, D, SourceStat(FILE_ATTRIBUTE_READONLY, 0444));
  T.CopySecurity(0x10);
  ASSERT_TRUE(T.C.Dst->OpenForWriting());
  EXPECT_TRUE(T.C.SetDstTimesAttrsSecurity(0)) << UTF8Encode(T.C.OurLastErrorMsg);
  EXPECT_FALSE(T.C.Dst->isOpen());
  EXPECT_EQ(MtimeSpecOf(D).tv_nsec, 123456700);
  // Taking the write bits off the destination's 0600 would leave 0400, so exactly 0444 shows that
  // the source's mode was copied.
  EXPECT_EQ(ModeOf(D), mode_t(0444));
}

TEST_F(CopyTimes, DontMirrorTimestampsKeepsTheWrittenTimeUnlessTheSystemCopied) {
  const std::string From = MakeFile("from2");
  for (uint8_t Mode : {0, 1}) {
    SCOPED_TRACE(Mode);
    const std::string D = MakeFile("to2");
    // The time the destination got while it was written.
    struct timespec Ts[2] = {{1500000000, 0}, {1500000000, 0}};
    // A fixed time in the past tells the two results apart: mode 0 must leave it alone, mode 1
    // must replace it.
    ASSERT_EQ(utimensat(AT_FDCWD, D.c_str(), Ts, 0), 0);
    TTimesCopier T(From, D, SourceStat(0, 0644));
    T.P.DontMirrorTimestamps = true;
    T.P.BuildCopySettings();
    // Taken before the call as the lower limit; the check allows one second less, since file time
    // stamps can lag slightly behind time().
    const time_t Before = time(nullptr);
    EXPECT_TRUE(T.C.SetDstTimesAttrsSecurity(Mode));
    // Mode 1: the current time, which a system copy would not have set.
    if (Mode == 1)
      EXPECT_GE(MtimeSpecOf(D).tv_sec, Before - 1);
    else
      EXPECT_EQ(MtimeSpecOf(D).tv_sec, 1500000000);
  }
}

TEST_F(CopyTimes, TheCopierReportsATimeItCannotSet) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  const std::string From = MakeFile("from3");
  const std::string D = MakeFile("foreign3", 0666);
  ASSERT_EQ(chmod(Tmp.path().c_str(), 0777), 0);
  const std::string Msg = RunAsNobody([&]() -> std::string {
    TTimesCopier T(From, D, SourceStat(0, 0644));
    if (T.C.SetDstTimesAttrsSecurity(0)) return "answered true";
    // After the failure the error code must still be found in Dst and the text in the copier.
    if (T.C.Dst->ErrorCode != ERROR_ACCESS_DENIED)
      return "error " + std::to_string(T.C.Dst->ErrorCode);
    if (T.C.OurLastErrorMsg.find(u"times") == UnicodeString::npos)
      return "message: " + UTF8Encode(T.C.OurLastErrorMsg);
    return "";
  });
  EXPECT_EQ(Msg, "");
}

TEST_F(CopyTimes, TheCopierReportsSecurityItCannotSet) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  const std::string From = MakeFile("from4", 0640);
  const std::string D = MakeFile("foreign4", 0666);
  ASSERT_EQ(chmod(Tmp.path().c_str(), 0777), 0);
  const std::string Msg = RunAsNobody([&]() -> std::string {
    TTimesCopier T(From, D, SourceStat(0, 0640));
    T.P.DontMirrorTimestamps = true; // times stay out of it
    T.P.BuildCopySettings();
    T.CopySecurity(0x1 | 0x4 | 0x10);
    // Mode 0 with DontMirrorTimestamps leaves the times alone, so a false answer here stems from
    // the security.
    if (T.C.SetDstTimesAttrsSecurity(0)) return "answered true";
    if (T.C.OurLastErrorMsg.find(u"security") == UnicodeString::npos)
      return "message: " + UTF8Encode(T.C.OurLastErrorMsg);
    return "";
  });
  EXPECT_EQ(Msg, "");
  EXPECT_EQ(ModeOf(D), mode_t(0666));
}

TEST_F(CopyTimes, AnUnopenableDestinationIsNotAnsweredTrue) {
  const std::string From = MakeFile("from5");
  TTimesCopier T(From, Tmp.File("gone"), SourceStat(0, 0644));
  EXPECT_FALSE(T.C.SetDstTimesAttrsSecurity(0));
  // The failure is also assigned to a side, here the destination.
  EXPECT_EQ(T.C.ErrorWas, ewDestination);
}

// The verification sets the time again only beyond 2 seconds.
TEST_F(CopyTimes, VerificationCorrectsOnlyMoreThanTwoSeconds) {
  const std::string From = MakeFile("from6");
  struct {
    int Offset;
    // The difference counts in both directions: at 3 or -3 seconds the time goes back to
    // 1622550896, while at 2 the file keeps 1622550898.
    bool Corrected;
  } const Cases[] = {{0, false}, {2, false}, {3, true}, {-3, true}};
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Offset);
    const std::string D = MakeFile("to6");
    struct timespec Ts[2] = {{1622550896 + K.Offset, 0}, {1622550896 + K.Offset, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, D.c_str(), Ts, 0), 0);
    TTimesCopier T(From, D, SourceStat(0, 0644));
    // A whole second replaces WriteTime, whose fraction would put offset 2 only about 1.88 seconds
    // away and miss the exact limit.
    T.C.OrigStat->LastWriteTime = FileTimeFromUnix(1622550896, 0);
    T.C.VerifyDestTimestamp(true);
    EXPECT_EQ(MtimeSpecOf(D).tv_sec, K.Corrected ? 1622550896 : 1622550896 + K.Offset);
  }
}

TEST_F(CopyTimes, SourceTimesComeFromTheFileOrFromTheName) {
  const std::string From = MakeFile("from7");
  struct timespec Ts[2] = {{1622550896, 123456700}, {1622550896, 123456700}};
  ASSERT_EQ(utimensat(AT_FDCWD, From.c_str(), Ts, 0), 0);
  TTimesCopier T(From, Tmp.File("x"), SourceStat(0, 0644));
  // Without a status the copier has to create one from the file, which the assertion below
  // confirms.
  T.C.OrigStat.reset();
  EXPECT_TRUE(T.C.GetSourceTimes(nullptr));
  EXPECT_EQ(T.C.SrcDate, WriteTime);
  ASSERT_TRUE(T.C.OrigStat);
  // Right to left with the time in the name: the name's time, no file read.
  TFileListEntry Rec;
  Rec.Flags = dfTimestampRight;
  T.C.PFileRec = &Rec;
  T.C.WeAreCopyingL2R = false;
  T.C.SrcDate = AccessTime;
  // False here means that the file was not read, not that the call failed: the status and SrcDate
  // both hold the name's time.
  EXPECT_FALSE(T.C.GetSourceTimes(nullptr));
  EXPECT_EQ(T.C.OrigStat->LastWriteTime, AccessTime);
  EXPECT_EQ(T.C.SrcDate, AccessTime);
  // An implausible time is not put into the status.
  T.C.SrcDate = 1000;
  // 1000 units of 100 ns lie only 0.1 ms after the zero of the time scale, so the date is refused.
  EXPECT_FALSE(T.C.ApplySrcDateToOrigStat());
}

TEST_F(CopyTimes, PreserveLastAccessGivesTheSourceItsTimesBack) {
  const std::string From = MakeFile("from8");
  struct timespec Ts[2] = {{1600000000, 0}, {1622550896, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, From.c_str(), Ts, 0), 0);
  TTimesCopier T(From, Tmp.File("x8"), SourceStat(0, 0644));
  T.P.PreserveLastAccess = true;
  T.P.BuildCopySettings();
  T.C.OrigStat->LastAccessTime = FileTimeFromUnix(1600000000, 0);
  T.C.OrigStat->LastWriteTime = FileTimeFromUnix(1622550896, 0);
  // Stands for a read of the source during the copy: the access time moves on, the write time
  // stays.
  struct timespec Now[2] = {{1700000000, 0}, {1622550896, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, From.c_str(), Now, 0), 0);
  T.C.RestoreLastAccess(T.C.Source);
  struct stat st {};
  ASSERT_EQ(stat(From.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
  // Never for one of the copier's temporary files.
  T.C.TempDestFile = T.C.Source;
  // The first call has put the old access time back, so it is moved on again; otherwise the last
  // check could not tell whether the second call did anything.
  ASSERT_EQ(utimensat(AT_FDCWD, From.c_str(), Now, 0), 0);
  T.C.RestoreLastAccess(T.C.Source);
  ASSERT_EQ(stat(From.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1700000000);
}

} // namespace
