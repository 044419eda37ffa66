// Slices, their digests and version tags; the known answers come from
// fixtures/slice_answers.py.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DateUtils.h"
#include "QVMD5Utils.h"
#include "QVNiftyClasses.h"
#include "SyncFileCopy.h"
#include "SyncIncrementalVersions.h"
#include "SyncPartialUpdateLogic.h"
#include "SyncSliceChecksums.h"
#include "SysUtilsW.h"
#include "TestSupport.h"
#include "sync/copy/CopierTestSink.h"

namespace {

// Byte i is (7i + 3) mod 251, a run that repeats after 251 bytes. As 2048 is no multiple of 251,
// neighbouring slices begin at different points of it (slice 0 with 3, slice 1 with 32), so a
// digest stored in the wrong slot shows up.
std::string SlicePattern(size_t N) {
  std::string S(N, '\0');
  for (size_t i = 0; i < N; ++i)
    S[i] = char((i * 7 + 3) % 251);
  return S;
}

// Digests lie back to back, 16 bytes each, so slot 2 is bytes 32 to 47. The digits are upper case,
// as in the known answers.
std::string Hex(TDBByteArray& A, int64_t Slot) {
  static const char* D = "0123456789ABCDEF";
  std::string R;
  const uint8_t* P = A.AccessData(16 * Slot, 16);
  for (int i = 0; i < 16; ++i) {
    R += D[P[i] >> 4];
    R += D[P[i] & 15];
  }
  return R;
}

} // namespace

// One 16-byte digest per slice makes the limit 2^23 slices. 17179869184 bytes in slices of 2048
// are exactly that many, and one byte more doubles the slice to 4096. An empty file still gets the
// smallest size.
TEST(SliceSizes, GrowWithTheFileSoThatDigestsStayWithin128MiB) {
  const struct {
    int64_t Size, Slice;
  } Cases[] = {{0, 2048},
               {1, 2048},
               {65536, 2048},
               {17179869184LL, 2048},
               {17179869185LL, 4096},
               {34359738368LL, 4096},
               {34359738369LL, 8192},
               {1LL << 40, 131072}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Size);
    EXPECT_EQ(SliceSizeFor(C.Size), C.Slice);
  }
  // The stored exponent, and what an exponent stands for.
  EXPECT_EQ(SliceSizeExponent(2048), 11);
  // Slice sizes are stored as powers of two, 2^17 being 131072. Exponent 0 is set aside for
  // LegacySliceSize instead of meaning one byte, and 256, too large for a shift, falls back to it
  // as well.
  EXPECT_EQ(SliceSizeExponent(131072), 17);
  EXPECT_EQ(SliceSizeExponent(LegacySliceSize), 0);
  EXPECT_EQ(SliceSizeFromExponent(0), LegacySliceSize);
  EXPECT_EQ(SliceSizeFromExponent(11), 2048);
  EXPECT_EQ(SliceSizeFromExponent(8), 256); // refused by the caller as below 512
  EXPECT_EQ(SliceSizeFromExponent(256), LegacySliceSize);
}

// 5000 bytes are slices of 2048, 2048 and 904, hence three digests or 48 bytes. The short slice is
// hashed at its real length, without padding.
TEST(SliceDigests, OfAFileAreTheMD5sOfItsSlicesTheLastOneShort) {
  const TempDir Tmp{"qvslices"};
  const std::string F = Tmp.File("p.bin");
  ASSERT_TRUE(WriteFileText(F, SlicePattern(5000)));
  TDBByteArray D(u"d");
  int64_t Err = 0;
  ASSERT_TRUE(SliceDigestsOfFile(FromNative(F), 2048, D, Err));
  ASSERT_EQ(D.Length(), 48);
  EXPECT_EQ(Hex(D, 0), "85D05173D467E09A9069DC7F2642FE99");
  EXPECT_EQ(Hex(D, 1), "DFC4135BB238C063DB4DE8EF5FC95656");
  EXPECT_EQ(Hex(D, 2), "30E08C2BC62568DC3C23A07D4D67FD9F");
  // A digest over all 48 digest bytes, which pins their order and packing as well as their values.
  EXPECT_EQ(MD5HexOfBuffer(D.AccessData(0, 48), 48), "8888D3BA54CD1307F9AD705454620E2E");
  // A missing file is an error, never "no slices".
  EXPECT_FALSE(SliceDigestsOfFile(FromNative(Tmp.File("none")), 2048, D, Err));
  // 2 is the system's error code for a file that does not exist.
  EXPECT_EQ(Err, 2);
}

// The arguments are sequence ID, number, base and kind. A base of -1 leaves out the .o part
// altogether, whereas a kind of -1 is still written. ID and number are unsigned, so 4294967295
// must not come out as a negative number.
TEST(VersionNames, TagsAreByteExact) {
  EXPECT_EQ(IncrementalTag(77, 5, 4, 1), u".i77.n5.o4.k1");
  EXPECT_EQ(IncrementalTag(77, 0, -1, 6), u".i77.n0.k6");
  EXPECT_EQ(IncrementalTag(77, 6, 5, -1), u".i77.n6.o5.k-1");
  EXPECT_EQ(IncrementalTag(4294967295u, 4294967295u, 2147483647, 0),
            u".i4294967295.n4294967295.o2147483647.k0");
  // Without digests there is no tag.
  TPartialUpdateLogic P;
  P.Init(nullptr, nullptr);
  P.Reset(true);
  EXPECT_EQ(P.IncrementalTag(6), u"");
  P.CreateMD5Data = true;
  // Number and base are left as Reset set them: 0 and none, as the tag shows.
  P.SequenceID = 77;
  EXPECT_EQ(P.IncrementalTag(6), u".i77.n0.k6");
}

// Follows the order of calls in a copy: Init, Reset, the flags, the slice size, the base's
// digests, PrepareSlices, then for each slice CheckSlice and exactly one of SliceWritten or
// SliceSkipped, which keep the byte counts.
TEST(PartialUpdateLogic, WritesOnlySlicesWhoseDigestsDifferAndRemembersThem) {
  TRecordingSink Sink;
  TPartialUpdateLogic P;
  P.Init(&Sink, nullptr);
  P.Reset(true);
  P.CreateMD5Data = P.UsePartial = true;
  P.ComputeSliceSize(5000);
  const std::string Old = SlicePattern(5000);
  std::string New = Old;
  // Byte 2100 lies in slice 1, which spans 2048 to 4095, so slices 0 and 2 keep their old digests.
  New[2100] ^= 1; // slice 1 changes
  // The base's digests as the database would hold them.
  P.DstMD5Valid = true;
  P.DstMD5->SetLength(48);
  for (int i = 0; i < 3; ++i)
    CalcMD5(Old.data() + i * 2048, uint32_t(std::min<int64_t>(2048, 5000 - i * 2048)),
            P.DstMD5->AccessData(16 * i, 16));
  // PrepareSlices changes this argument: the buffer size comes back as one slice, so that each
  // read matches one digest.
  int64_t Buf = 0;
  P.PrepareSlices(Buf, 5000, 5000);
  EXPECT_EQ(Buf, 2048);
  EXPECT_EQ(P.SliceCount, 3);
  std::vector<bool> Wrote;
  for (int64_t At = 0; At < 5000; At += 2048) {
    const int64_t N = std::min<int64_t>(2048, 5000 - At);
    P.CheckSlice(New.data() + At, At, N, 5000, false);
    Wrote.push_back(P.WriteThisSlice);
    if (P.WriteThisSlice)
      P.SliceWritten(At, N);
    else
      P.SliceSkipped(N);
  }
  EXPECT_EQ(Wrote, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(Sink.BytesWritten.load(), 2048);
  // Skipped are slice 0 with 2048 bytes and the short slice 2 with 904. Together with the 2048
  // written they make up the 5000 of the file.
  EXPECT_EQ(Sink.BytesSkipped.load(), 2048 + 904);
  // The source's digests are all there for the next copy.
  EXPECT_EQ(MD5HexOfBuffer(New.data() + 2048, 2048), [&] {
    TDBByteArray& S = *P.SrcMD5;
    std::string R;
    static const char* D = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
      const uint8_t B = S.AccessData(16, 16)[i];
      R += D[B >> 4];
      R += D[B & 15];
    }
    return R;
  }());
  // Written slices are found going back; none before slice 1 gives 0.
  EXPECT_EQ(P.PreviousWrittenSliceBefore(4096), 2048);
  EXPECT_EQ(P.PreviousWrittenSliceBefore(2048), 0);
  // A short step before the end means the source changed.
  P.SliceNumber = 0;
  EXPECT_THROW(P.CheckSlice(New.data(), 0, 1000, 5000, false), Exception);
  // With WriteAll every slice is written whatever the digests say.
  P.WriteAll = true;
  P.SliceNumber = 0;
  // The old data match the base's digest of slice 0, so WriteAll alone makes this slice count as
  // one to write.
  P.CheckSlice(Old.data(), 0, 2048, 5000, false);
  EXPECT_TRUE(P.WriteThisSlice);
}

// The digest list has to cover every slice of the file. With 32 bytes where 48 are needed,
// PrepareSlices drops the whole list instead of using the two digests it has.
TEST(PartialUpdateLogic, DigestsOfTheWrongLengthAreDiscarded) {
  TPartialUpdateLogic P;
  P.Init(nullptr, nullptr);
  P.Reset(true);
  P.CreateMD5Data = P.UsePartial = true;
  P.ComputeSliceSize(5000);
  P.DstMD5Valid = true;
  P.DstMD5->SetLength(32); // two slices' worth for a three-slice file
  int64_t Buf = 0;
  P.PrepareSlices(Buf, 5000, 5000);
  EXPECT_FALSE(P.DstMD5Valid);
  const std::string Data = SlicePattern(5000);
  P.CheckSlice(Data.data(), 0, 2048, 5000, false);
  EXPECT_TRUE(P.WriteThisSlice); // compared against empty digests: written
}

TEST(Checkpoints, KindAndBaseFollowTheIntervalAndStrategy) {
  // Wednesday 2026-12-16 noon; the week began on Sunday the 13th.
  const TDateTime Now = EncodeDate(2026, 12, 16) + 0.5;
  EXPECT_EQ(WeekStart(Now), EncodeDate(2026, 12, 13));
  EXPECT_EQ(QuarterStart(Now), EncodeDate(2026, 10, 1));
  struct Case {
    const char* Name;
    TDateTime Last;
    uint8_t Strategy;
    int32_t Interval;
    bool BuildAll;
    int32_t Kind, Desired, MaxDays;
  };
  // Kind is the largest period that began since the last checkpoint, if it is not shorter than the
  // interval. 2 November lies in an earlier month but the same quarter, giving ckMonth. 14
  // December lies in the same week: nothing for a weekly interval, ckDay for a daily one. A last
  // time of 0 means no checkpoint yet. 36500 days is in effect no limit.
  const Case Cases[] = {
      {"none stored", 0, cpsPrevHigherMaxMonth, ckWeek, false, ckAllTime, 0, 36500},
      {"same week", EncodeDate(2026, 12, 14), cpsPrevHigherMaxMonth, ckWeek, false, 0, 0, 36500},
      {"same week, all on checkpoints", EncodeDate(2026, 12, 14), cpsPrevHigherMaxMonth, ckWeek,
       true, 0, 3, 36500},
      {"earlier this month", EncodeDate(2026, 12, 2), cpsPrevHigherMaxMonth, ckWeek, false, ckWeek,
       ckMonth, 31},
      {"max week", EncodeDate(2026, 12, 2), cpsPrevHigherMaxWeek, ckWeek, false, ckWeek, ckMonth,
       7},
      {"max quarter", EncodeDate(2026, 11, 2), cpsPrevHigherMaxQuarter, ckWeek, false, ckMonth,
       ckQuarter, 92},
      {"to initial", EncodeDate(2026, 8, 2), cpsRelativeToInitial, ckDay, false, ckQuarter,
       ckAllTime, 36500},
      {"preceding", EncodeDate(2025, 8, 2), cpsRelativeToPreceding, ckDay, false, ckYear, 1, 36500},
      {"daily, earlier this week", EncodeDate(2026, 12, 14), cpsPrevHigherMaxMonth, ckDay, false,
       ckDay, ckWeek, 31},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    const TCheckpointChoice R =
        DetermineCheckpointKind(Now, C.Last, 3, C.Strategy, C.Interval, C.BuildAll);
    EXPECT_EQ(R.Kind, C.Kind);
    EXPECT_EQ(R.DesiredKind, C.Desired);
    EXPECT_EQ(R.MaxDistanceDays, C.MaxDays);
  }
}

namespace {

// The fields for what the file name says (NameKnown and its companions) keep their defaults; a
// test that needs them sets them itself.
TStoredVersion Ver(const char* Name, int64_t Id, int64_t Num, int64_t Dep, int64_t Kind,
                   TDateTime T) {
  TStoredVersion V;
  V.Name = UTF8Decode(Name);
  V.SeqID = Id;
  V.SeqNum = Num;
  V.Dep = Dep;
  V.Kind = Kind;
  V.Time = T;
  return V;
}

// The plan holds indexes into V, so V must be the same list, in the same order, that the plan was
// made from.
std::vector<std::string> Deleted(const std::vector<TStoredVersion>& V, const TCleanUpPlan& P) {
  std::vector<std::string> R;
  for (size_t i : P.Delete)
    R.push_back(UTF8Encode(V[i].Name));
  return R;
}

} // namespace

// Expected deletions run from the oldest version on, n1 before n2, although V holds n2 first.
TEST(IncrementalCleanUp, KeepsEveryChainAKeptVersionNeedsWhateverTheOrderGiven) {
  const TDateTime D = EncodeDate(2026, 12, 16);
  // Chain 7: a complete upload, then increments; n3 is a checkpoint built on
  // n0, n4 builds on n3. The database hands them over out of order.
  std::vector<TStoredVersion> V = {Ver("n2", 7, 2, 1, 0, D - 40), Ver("n4", 7, 4, 3, 0, D - 1),
                                   Ver("n0", 7, 0, -1, 6, D - 60), Ver("n3", 7, 3, 0, 3, D - 20),
                                   Ver("n1", 7, 1, 0, 0, D - 50)};
  TCleanUpRules R;
  R.Now = D;
  R.RowTime = D;
  R.KeepAllYoungerThanDays = 10;
  R.Keeping = ckkAllUnneeded;
  TWrittenVersion W{7, 5, 4, 0};
  const TCleanUpPlan P = PlanIncrementalCleanUp(V, W, R);
  // n4 is the base of the new version and young; n3 and n0 are its chain.
  EXPECT_EQ(Deleted(V, P), (std::vector<std::string>{"n1", "n2"}));

  // Versioning keeps at least MaxVersions files.
  R.MultipleVersions = true;
  // Five versions are stored, so only one may go: n1, the older of the two unneeded ones. The new
  // version is not counted.
  R.MaxVersions = 4;
  EXPECT_EQ(Deleted(V, PlanIncrementalCleanUp(V, W, R)), (std::vector<std::string>{"n1"}));

  // Keeping all checkpoints keeps n3 and n0 even when nothing needs them.
  R.MultipleVersions = false;
  R.Keeping = ckkAll;
  TWrittenVersion New{9, 0, -1, 6}; // a new chain: no direct dependency
  const TCleanUpPlan Q = PlanIncrementalCleanUp(V, New, R);
  // The plan is empty as a whole, so n1 and n2 stay too, though they are no checkpoints.
  EXPECT_TRUE(Q.Delete.empty());
  EXPECT_EQ(Q.Log.back(), u"List of alternates is incomplete, not cleaning up");
}

TEST(IncrementalCleanUp, ABaseWhoseNameDisagreesStopsTheCleanUp) {
  const TDateTime D = EncodeDate(2026, 12, 16);
  std::vector<TStoredVersion> V = {Ver("n0", 7, 0, -1, 6, D - 60), Ver("n1", 7, 1, 0, 0, D - 50)};
  V[1].NameKnown = true;
  V[1].NameSeqID = 7;
  V[1].NameSeqNum = 2; // the file's name says another version
  V[1].NameDep = 0;
  TCleanUpRules R;
  R.Now = R.RowTime = D;
  R.Keeping = ckkAllUnneeded;
  // The new version builds on number 1, but that entry's name says 2, so the two accounts of the
  // base contradict each other.
  const TCleanUpPlan P = PlanIncrementalCleanUp(V, TWrittenVersion{7, 2, 1, 0}, R);
  EXPECT_TRUE(P.Delete.empty());
}

// Each upload is complete and starts a chain of its own, so no dependency holds any back and age
// decides. The two youngest stay, the new one again not counted.
TEST(IncrementalCleanUp, CompleteUploadsOnlyKeepTheLastMaxVersions) {
  const TDateTime D = EncodeDate(2026, 12, 16);
  std::vector<TStoredVersion> V = {Ver("a", 1, 0, -1, 6, D - 30), Ver("b", 2, 0, -1, 6, D - 20),
                                   Ver("c", 3, 0, -1, 6, D - 10), Ver("d", 4, 0, -1, 6, D - 5)};
  TCleanUpRules R;
  R.Now = R.RowTime = D;
  R.MultipleVersions = R.KeepOnlyXIfAllBlocksChange = true;
  R.MaxVersions = 2;
  const TCleanUpPlan P = PlanIncrementalCleanUp(V, TWrittenVersion{5, 0, -1, 6}, R);
  EXPECT_EQ(Deleted(V, P), (std::vector<std::string>{"a", "b"}));
}

TEST(IncrementalCleanUp, ThePeriodWalkKeepsOneCheckpointPerRecentDay) {
  const TDateTime D = EncodeDate(2026, 12, 14); // a Monday
  // Weekly periods begin on Sundays: 8, 15 and 22 days before a Monday
  // lie after the seven daily ones.
  std::vector<TStoredVersion> V;
  // One version at noon of each day, d30 the oldest with number 0 and d1 the newest with 29. The
  // later ones all build directly on d30, so deleting one leaves the others' chains whole.
  for (int i = 30; i >= 1; --i)
    V.push_back(Ver(("d" + std::to_string(i)).c_str(), 7, 30 - i, i == 30 ? -1 : 0, i == 30 ? 6 : 1,
                    D - i + 0.5));
  TCleanUpRules R;
  R.Now = R.RowTime = D;
  R.Keeping = ckkDWMQ;
  const TCleanUpPlan P = PlanIncrementalCleanUp(V, TWrittenVersion{7, 30, 29, 0}, R);
  std::vector<std::string> Del = Deleted(V, P);
  // Kept means absent from the deletions, so a name that V does not hold would pass as well.
  auto Kept = [&](const char* N) {
    return std::find(Del.begin(), Del.end(), std::string(N)) == Del.end();
  };
  for (int i = 1; i <= 7; ++i)
    EXPECT_TRUE(Kept(("d" + std::to_string(i)).c_str())) << i;
  EXPECT_TRUE(Kept("d8"));
  EXPECT_TRUE(Kept("d15"));
  EXPECT_TRUE(Kept("d22"));
  EXPECT_TRUE(Kept("d30")); // the chain's start
  EXPECT_FALSE(Kept("d9"));
  EXPECT_FALSE(Kept("d20"));
}

// The argument P is both the offset to start from and the result.
TEST(ResumePoint, IsTheLastSliceWhereBothFilesAgree) {
  const TempDir Tmp{"qvresume"};
  const std::string S = Tmp.File("s"), D = Tmp.File("d");
  std::string Src = SlicePattern(64 * 1024);
  std::string Dst = Src.substr(0, 40 * 1024);
  // The slices from 32 to 40 KiB match again, yet the answer from 40 KiB is 30 KiB, the start of
  // the damaged slice. From 20 KiB the damage lies ahead and the offset stands. 1024 is less than
  // one slice, so it becomes 0, which still counts as success.
  Dst[30 * 1024 + 5] ^= 1; // damaged in the slice at 30 KiB
  ASSERT_TRUE(WriteFileText(S, Src));
  ASSERT_TRUE(WriteFileText(D, Dst));
  TRecordingSink Sink;
  TCopySettings Settings;
  TFileCopyClass C(Settings, &Sink);
  struct Case {
    int64_t From, Slice, Expect;
  } Cases[] = {{40 * 1024, 2048, 30 * 1024}, {20 * 1024, 2048, 20 * 1024}, {1024, 2048, 0}};
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.From);
    tWinFile64 A, B;
    A.Name = FromNative(S);
    B.Name = FromNative(D);
    ASSERT_TRUE(A.OpenForReading(false));
    ASSERT_TRUE(B.OpenForReading(false));
    int64_t P = K.From;
    EXPECT_TRUE(C.FindResumePoint(&A, &B, P, K.Slice));
    EXPECT_EQ(P, K.Expect);
  }
}
