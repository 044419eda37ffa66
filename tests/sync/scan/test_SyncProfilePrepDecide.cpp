/*
 * Drives a tSyncProfilePrep through the decisions it takes about entries and log names, partly on
 * real files in a temp folder and partly on entries built in memory. The usual path is to set
 * options on the profile, give an entry its names, base paths and state on both sides, call the
 * deciding method, and read the verdict back from the entry's CopyMode, flags and text. A profile
 * carries state from call to call, such as the failure count, the stop flag and the flat-list
 * flag, so the order of calls within a test matters. The run log is reached through the thread
 * rather than the profile, so the test that starts it must also close it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "SyncDecideSettings.h"
#include "SyncProfilePrepClass.h"
#include "TestSupport.h"
#include "TextFiles.h"
#include "sync/decide/DecideTestSupport.h"

// A namespace of the file's own: the decision helpers' names stay out of
// the other files of its batch.
namespace prep_decide {
using namespace decidetest;

namespace {

// A profile whose log calls answer without a host.
class TLogProfile : public tSyncProfilePrep {
public:
  using tSyncProfilePrep::tSyncProfilePrep;
  // Answered as the log path, so it must be set before StartLogging is called.
  UnicodeString Folder;
  // With 2 the log is named after the profile alone, without a date, so a test can know the file's
  // name in advance.
  int32_t Formula = 2;
  bool EnquireLogging() override { return true; }
  UnicodeString EnquireLogPath() override { return Folder; }
  int32_t EnquireLogPathNameFormula() override { return Formula; }
  void NotifyLogHeader() override {}
  void NotifyTraversersAborting() override {}
};

} // namespace

// Both pairs have equal times and equal sizes of 6 bytes, so nothing but reading the contents can
// tell "abcdef" from "abcxef".
TEST(SyncProfilePrepDecide, BinaryComparisonOnRealFilesCountsAFailureOnce) {
  TempDir D;
  const std::string L = D.path() + "/l", R = D.path() + "/r";
  std::filesystem::create_directories(L);
  std::filesystem::create_directories(R);
  ASSERT_TRUE(WriteFileText(L + "/same", "abcdef"));
  ASSERT_TRUE(WriteFileText(R + "/same", "abcdef"));
  ASSERT_TRUE(WriteFileText(L + "/diff", "abcdef"));
  ASSERT_TRUE(WriteFileText(R + "/diff", "abcxef"));
  // The sizes given here must match the bytes written above. The base paths lead the comparison to
  // the real files, as the entry itself holds no contents.
  auto Make = [&](TEntryHolder& H, const char16_t* Name) {
    BothFiles(H.E, T0, T0, 6, 6);
    H.E->SetNameW(Name);
    H.E->SetLeftBasePathW(UTF8Decode(L));
    H.E->SetRightBasePathW(UTF8Decode(R));
  };
  // The first pass is the control: with comparison off, the differing pair also counts as equal
  // and no failure is recorded.
  for (bool On : {false, true}) {
    tSyncProfilePrep P;
    SetDir(P, L2R);
    P.BinaryCompMode = On ? bcmStandard : bcmNone;
    TEntryHolder Same, Diff;
    Make(Same, u"same");
    Make(Diff, u"diff");
    // The matching file goes first, so the count of 1 below also shows that a successful
    // comparison adds nothing.
    P.TagFile(Same.E, false);
    P.TagFile(Diff.E, false);
    EXPECT_EQ(int(Same.E->CopyMode), int(cmNot));
    EXPECT_EQ(int(Diff.E->CopyMode), int(On ? cmLeftToRight : cmNot));
    EXPECT_EQ(P.BinaryCompFailures, On ? 1 : 0);
    // With comparison off no result has been recorded, so there are no content flags to test and
    // nothing for a re-check to reuse.
    if (!On) continue;
    EXPECT_TRUE(Same.E->Flags & efContentsEqual);
    EXPECT_TRUE(Diff.E->Flags & efContentsDiffer);
    // The copier's re-check reuses the recorded result and does not count it again.
    Diff.E->CopyMode = cmUndetermined;
    // The mode was reset just before, so cmLeftToRight must come from this call and cannot be left
    // over from the first one.
    P.TagFile(Diff.E, true);
    EXPECT_EQ(int(Diff.E->CopyMode), int(cmLeftToRight));
    EXPECT_EQ(P.BinaryCompFailures, 1);
  }
  // Bidirectional: different contents are a conflict.
  tSyncProfilePrep P;
  // A one-way profile can settle a difference by copying in its direction. With both directions
  // allowed and equal times, nothing says which side should win.
  SetDir(P, Both);
  P.BinaryCompMode = bcmStandard;
  TEntryHolder Diff;
  Make(Diff, u"diff");
  P.TagFile(Diff.E, false);
  EXPECT_EQ(int(Diff.E->CopyMode), int(cmConflict));
  EXPECT_EQ(GetEntryExtraText(Diff.E), u"Binary comparison failed, and profile is bidirectional.");
}

TEST(SyncProfilePrepDecide, SymbolicLinksByTargetAndUnreadableOnesAreNoMatch) {
  TempDir D;
  const std::string L = D.path() + "/l", R = D.path() + "/r";
  std::filesystem::create_directories(L);
  std::filesystem::create_directories(R);
  // symlink stores its text without looking for the target, and neither t1 nor t2 is ever created.
  // The verdicts therefore have to rest on the link text, since following a link would find no
  // file.
  ASSERT_EQ(symlink("t1", (L + "/same").c_str()), 0);
  ASSERT_EQ(symlink("t1", (R + "/same").c_str()), 0);
  ASSERT_EQ(symlink("t1", (L + "/other").c_str()), 0);
  ASSERT_EQ(symlink("t2", (R + "/other").c_str()), 0);
  // Paired with a right link of another case: read under the right's name.
  ASSERT_EQ(symlink("t1", (L + "/Case").c_str()), 0);
  ASSERT_EQ(symlink("t1", (R + "/case").c_str()), 0);
  // Listed as links, but gone from both sides: nothing can be read.
  struct Case {
    const char16_t* Name;
    TDir Dir;
    // A readable difference is copied in a one-way profile, as "other" shows, but an unreadable
    // pair is a conflict even there: "missing" with L2R expects cmConflict, not cmLeftToRight.
    TCopyMode Mode;
    // Null leaves the entry without a separate right-hand name; it is set just for the pair whose
    // names differ in case.
    const char16_t* RightName = nullptr;
  } Cases[] = {{u"same", Both, cmNot},        {u"other", L2R, cmLeftToRight},
               {u"other", Both, cmConflict},  {u"missing", Both, cmConflict},
               {u"missing", L2R, cmConflict}, {u"Case", Both, cmNot, u"case"}};
  for (const Case& C : Cases) {
    tSyncProfilePrep P;
    SetDir(P, C.Dir);
    TEntryHolder H;
    // Times and sizes agree on both sides, so a difference can come from the link targets alone.
    BothFiles(H.E, T0, T0, 2, 2);
    // Both bits are needed to present the pair as links. For "missing" they are the sole sign of a
    // link, as nothing exists on disk under that name.
    H.E->State |= stIsSymLinkLeft | stIsSymLinkRight;
    H.E->SetNameW(C.Name);
    if (C.RightName) H.E->SetRightOriginalName(C.RightName);
    H.E->SetLeftBasePathW(UTF8Decode(L));
    H.E->SetRightBasePathW(UTF8Decode(R));
    P.TagFile(H.E, false);
    EXPECT_EQ(int(H.E->CopyMode), int(C.Mode)) << UTF8Encode(C.Name) << int(C.Dir);
  }
}

TEST(SyncProfilePrepDecide, SyntheticChainsEndOnEveryInput) {
  tSyncProfilePrep P;
  TEntryHolder H;
  H.E->SetNameW(u"data.bin");
  TAlternateFileNames All;
  All.AddWithEmptyDirItem(u"data.bin.i7.n2.o-1.k0.s10.zip", false);
  // The chain is followed through the names: n3.o2 needs the part with n2, and the list holds it.
  // That part says o-1, which names no further part, so the chain is complete.
  EXPECT_TRUE(P.VerifySyntheticCompleteness(H.E, u"data.bin.i7.n3.o2.k0.s10.zip", u"", &All));
  TAlternateFileNames None;
  EXPECT_FALSE(P.VerifySyntheticCompleteness(H.E, u"data.bin.i7.n3.o2.k0.s10.zip", u"", &None));
  // A null list is accepted and gives the same answer as an empty one: the part with n2 cannot be
  // found.
  EXPECT_FALSE(P.VerifySyntheticCompleteness(H.E, u"data.bin.i7.n3.o2.k0.s10.zip", u"", nullptr));
  // A part that builds on itself must not be walked forever.
  TAlternateFileNames Loop;
  Loop.AddWithEmptyDirItem(u"data.bin.i7.n2.o2.k0.s10.zip", false);
  // Here n3.o2 leads to n2.o2, which leads back to itself. The walk has to end, and the answer is
  // false because no part with o-1 is reached.
  EXPECT_FALSE(P.VerifySyntheticCompleteness(H.E, u"data.bin.i7.n3.o2.k0.s10.zip", u"", &Loop));
}

TEST(SyncProfilePrepDecide, LogNameFormulaKnownAnswers) {
  TLogProfile P(u"My Job");
  // Whole days plus a fraction of a day: 3 * 3600 + 4 * 60 + 5 = 11045 seconds out of 86400.
  P.StartedAt = 43102 + 11045.0 / 86400; // 2018-01-02 03:04:05
  // Formula 1 leaves the profile's name out, so profiles logging to the same folder under it get
  // the same file name.
  EXPECT_EQ(P.LogFileNameForFormula(u"/logs", 1), u"/logs/zirb.log");
  EXPECT_EQ(P.LogFileNameForFormula(u"/logs", 2), u"/logs/My Job.log");
  EXPECT_EQ(P.LogFileNameForFormula(u"/logs", 4), u"/logs/My Job - 2018-01-02.log");
  EXPECT_EQ(P.LogFileNameForFormula(u"/logs", 0), u"/logs/My Job - 2018-01-02 03.04.05.log");
  // The second pass is spelled out in words, while the third, below, is given as a number.
  P.ProfileRetryCounter = 2;
  EXPECT_EQ(P.LogFileNameForFormula(u"/logs", 0),
            u"/logs/My Job - 2018-01-02 03.04.05 (Zweiter Durchlauf).log");
  P.ProfileRetryCounter = 3;
  // The part number comes after the pass, so a name can carry both.
  P.PartCounter = 3;
  EXPECT_EQ(P.LogFileNameForFormula(u"/logs", 8),
            u"/logs/My Job - 2018-01-02 03.04.05 (Durchlauf Nr. 3) TEIL 3.log");
}

TEST(SyncProfilePrepDecide, StartLoggingWritesTheHeaderIntoTheNamedFile) {
  TempDir D;
  TLogProfile P(u"Job");
  // The test never creates "sub", so finding the log there later shows that starting the log also
  // makes its folder.
  P.Folder = UTF8Decode(D.path() + "/sub");
  P.Formula = 2;
  P.RealLeftPath = u"/src";
  P.RealRightPath = u"/dst";
  P.StartedAt = 43102 + 11045.0 / 86400;
  P.StartLogging();
  ASSERT_TRUE(P.LoggingStarted);
  ThreadLogLine(u"a line");
  // Closed before the file is read back, so that lines still held in a buffer are on disk by then.
  ThreadRunLog().CloseFile();
  // The flag is shared by whatever runs next on this thread. Left true, it would announce a log
  // that has just been closed.
  ThreadRunLogOpen() = false;
  EXPECT_EQ(P.LogFileName, UTF8Decode(D.path() + "/sub/Job.log"));
  const std::string T = ReadFileText(D.path() + "/sub/Job.log");
  // rfind with position 0 can match at the very start and nowhere else, so this demands the UTF-8
  // byte order mark as the first three bytes.
  EXPECT_EQ(T.rfind("\xEF\xBB\xBF", 0), 0u);
  EXPECT_NE(T.find("Logbuch für Profil Job, gestartet um 03:04:05 am 2018-01-02"),
            std::string::npos);
  EXPECT_NE(T.find("LINKS : /src"), std::string::npos);
  EXPECT_NE(T.find("RECHTS: /dst"), std::string::npos);
  EXPECT_NE(T.find("a line"), std::string::npos);
}

TEST(SyncProfilePrepDecide, OneRunsAbortStaysInThatRun) {
  TLogProfile A(u"A"), B(u"B");
  A.FullAbort = true;
  EXPECT_TRUE(A.DoEnquireAborting(false, true));
  // Withdrawing the request does not revive the run: the first enquiry has already recorded the
  // stop in the profile, and later enquiries answer from that.
  A.FullAbort = false;
  EXPECT_TRUE(A.DoEnquireAborting(false, false)); // sticky
  EXPECT_TRUE(A.RunStopFlag);
  EXPECT_TRUE(A.UserHasClickedSkipOrAbort);
  // The process-wide flag must stay down, because raising it would end other profiles' runs as
  // well. B, asked next on the same thread, goes on.
  EXPECT_FALSE(ProgramAbortFlag);
  EXPECT_FALSE(B.DoEnquireAborting(false, false));
  EXPECT_FALSE(B.RunStopFlag);
}

TEST(SyncProfilePrepDecide, DoubleCheckSamplesAndFindsExistingFiles) {
  tSyncProfilePrep P;
  // Even with this set, some deletions are still checked as a sample.
  P.DontDoubleCheckDeletions = true;
  TEntryHolder H;
  H.E->SetExistsLeft(true);
  int Checked = 0, Last = 0;
  // The same entry is passed throughout, so the changing answers come from a count kept between
  // calls, not from the entry.
  for (int i = 1; i <= 1011; ++i)
    if (!P.DontDoubleCheckNow(H.E)) ++Checked, Last = i;
  // Taking calls 1, 11, 21 and so on would also pick 1011 and give 102 checks. The expected 101
  // with the last at 1001 rules that out.
  EXPECT_EQ(Checked, 101);
  EXPECT_EQ(Last, 1001);

  TempDir D;
  std::filesystem::create_directories(D.path() + "/l");
  std::filesystem::create_directories(D.path() + "/r");
  ASSERT_TRUE(WriteFileText(D.path() + "/r/f", "x"));
  tSyncProfilePrep Q;
  Q.CaseSensitiveMode = true;
  TEntryHolder E, Q2;
  for (TEntryHolder* X : {&E, &Q2}) {
    // Both entries are known on the left alone and marked for deletion, the state of a file
    // believed gone from the right.
    X->E->SetExistsLeft(true);
    X->E->SetLeftBasePathW(UTF8Decode(D.path() + "/l"));
    X->E->SetRightBasePathW(UTF8Decode(D.path() + "/r"));
    X->E->CopyMode = cmDelete;
  }
  E.E->SetNameW(u"f");
  // A question mark is an ordinary character in a Linux file name. No such file exists on the
  // right, so this deletion stands.
  Q2.E->SetNameW(u"f?");
  EXPECT_TRUE(Q.DoubleCheckThatFileDoesNotExist(Q2.E));
  EXPECT_FALSE(Q.DoubleCheckThatFileDoesNotExist(E.E));
  // The file turned up on the right after all, so the entry is rewritten: the deletion becomes
  // cmNot and the right side counts as existing.
  EXPECT_EQ(int(E.E->CopyMode), int(cmNot));
  EXPECT_TRUE(E.E->GetExistsRight());
  // The size is marked unknown, although the file holds one byte: the check establishes existence
  // and does not fill in the size.
  EXPECT_EQ(E.E->RightSize, -1);
  EXPECT_TRUE(E.E->ItemFlags & ifActionWithdrawn);
}

TEST(SyncProfilePrepDecide, FindAFileCreatesFindsAndIndexes) {
  tSyncProfilePrep P;
  bool Created = false;
  TFileListEntry* A =
      P.FindAFile(u"\\Docs\\2020", u"a.txt", false, false, tSyncProfilePrep::ffCanCreateAsFile,
                  &Created, nullptr, nullptr, u"", u"", "/l", "/r", cmLeftToRight);
  ASSERT_NE(A, nullptr);
  EXPECT_TRUE(Created);
  EXPECT_EQ(A->GetLeftSubPath(), u"\\Docs\\2020");
  EXPECT_EQ(int(A->CopyMode), int(cmLeftToRight));
  // New entries do not carry the "deletion held back" bit.
  EXPECT_EQ(A->ItemFlags, 0u);
  // The call made the missing folders on the way, so the tree has a single root, Docs, with 2020
  // inside it and the file inside that.
  ASSERT_EQ(P.FileTree->size(), 1u);
  TFileListEntry* Docs = (*P.FileTree)[0];
  // The mode passed in applies to the requested file. A folder made on the way gets cmNot, so it
  // asks for no action of its own.
  EXPECT_EQ(int(Docs->CopyMode), int(cmNot));
  EXPECT_TRUE(Docs->IsFolderBothSides());
  EXPECT_EQ(Docs->ItemFlags, 0u);
  EXPECT_EQ(P.FindAFile(u"\\Docs\\2020", u"a.txt", false, false,
                        tSyncProfilePrep::ffCanCreateAsFile, &Created, nullptr, nullptr, u"", u"",
                        "/l", "/r", cmLeftToRight),
            A);
  // The flag is written on a find as well as on a creation, so a true left by an earlier call does
  // not survive.
  EXPECT_FALSE(Created);
  EXPECT_EQ(P.FindAFile(u"Docs", u"B.txt", false, false, tSyncProfilePrep::ffDoNotCreate, nullptr,
                        nullptr, nullptr, u"", u"", "", "", cmNot),
            nullptr);
  // A new file stands before the level's first folder.
  TFileListEntry* F =
      P.FindAFile(u"", u"top.txt", false, false, tSyncProfilePrep::ffCanCreateAsFile, nullptr,
                  nullptr, nullptr, u"", u"", "", "", cmNot);
  EXPECT_EQ((*P.FileTree)[0], F);
  // Case modes.
  EXPECT_EQ(P.FindAFile(u"docs\\2020", u"A.TXT", false, false, tSyncProfilePrep::ffDoNotCreate,
                        nullptr, nullptr, nullptr, u"", u"", "", "", cmNot),
            nullptr);
  // The fourth argument makes the search ignore case, in the folder names as well as in the file
  // name.
  EXPECT_EQ(P.FindAFile(u"docs\\2020", u"A.TXT", false, true, tSyncProfilePrep::ffDoNotCreate,
                        nullptr, nullptr, nullptr, u"", u"", "", "", cmNot),
            A);

  // The flat list.
  EXPECT_THROW(P.FindAFileIdx(u"", u"top.txt", false, false), Exception);
  // The order of these calls fixes the indexes expected below: top.txt is 0, Docs 1, 2020 2 and
  // a.txt 3.
  P.FileList->push_back(F);
  P.FileList->push_back(Docs);
  P.FileList->push_back((*Docs->GetContainedFiles())[0]);
  P.FileList->push_back(A);
  // Index lookups throw until this is set, so fill the list first and raise the flag afterwards.
  P.FlatListCreated = true;
  // A lone separator of either kind means the root, just like an empty path.
  EXPECT_EQ(P.FindAFileIdx(u"\\", u"top.txt", false, false), 0);
  EXPECT_EQ(P.FindAFileIdx(u"/", u"top.txt", false, false), 0);
  EXPECT_EQ(P.FindAFileIdx(u"\\Docs\\2020\\", u"a.txt", true, false), 3);
  EXPECT_EQ(P.FindAFileIdx(u"Docs\\2020", u"A.txt", false, false), -1);
  EXPECT_EQ(P.FindAFileIdx(u"DOCS\\2020", u"A.txt", false, true), 3);
  EXPECT_EQ(P.FindAFilePtr(A), 3);
  // Entries appended later are found too.
  TFileListEntry* G = NewFileListEntry();
  G->SetNameW(u"late");
  P.FileList->push_back(G);
  EXPECT_EQ(P.FindAFileIdx(u"", u"late", false, false), 4);
  // The late entry was put into the flat list and never into the tree. With the tree emptied,
  // FindAFile can find it through the flat list alone.
  P.FileTree->clear();
  EXPECT_EQ(P.FindAFile(u"\\", u"late", false, false, tSyncProfilePrep::ffDoNotCreate, nullptr,
                        nullptr, nullptr, u"", u"", "", "", cmNot),
            G);
}

TEST(SyncProfilePrepDecide, SortedByNamesHoldsOneSidedFilesOnly) {
  tSyncProfilePrep P;
  auto Add = [&](const char16_t* Sub, const char16_t* Name, bool L, bool R, bool Folder) {
    TFileListEntry* E = NewFileListEntry();
    E->SetNameW(Name);
    // The same subpath is given to both sides, so the sort sees one folder whichever side the file
    // is on.
    E->SetSubpath(Sub, Sub);
    E->SetExistsLeft(L);
    E->SetExistsRight(R);
    E->SetIsFolderLeft(Folder);
    P.FileList->push_back(E);
    return E;
  };
  // Added first but expected last: both files are called b, and the tie is settled by subpath, \y
  // before \z.
  TFileListEntry* b2 = Add(u"\\z", u"b", true, false, false);
  TFileListEntry* a = Add(u"", u"a", false, true, false);
  Add(u"", u"both", true, true, false);
  Add(u"", u"dir", true, false, true);
  TFileListEntry* b1 = Add(u"\\y", u"b", false, true, false);
  P.FlatListCreated = true;
  // The caller owns the returned list and must free it. Its elements are the same entry pointers
  // that FileList holds, not copies.
  std::unique_ptr<TFileListEntryList> S(P.MakeListSortedByNames());
  // Five entries went in. The file present on both sides and the folder are left out.
  ASSERT_EQ(S->size(), 3u);
  EXPECT_EQ((*S)[0], a);
  EXPECT_EQ((*S)[1], b1);
  EXPECT_EQ((*S)[2], b2);
}

// Every setting a decision reads reaches the copy: a forgotten one would
// leave the rules on its default.
TEST(SyncProfilePrepDecide, DecisionSettingsCopyEverySettingTheRulesRead) {
  tSyncProfilePrep P;
  P.LeftToRight = true;
  P.IgnoreSeconds = P.IgnoreSmallTimeDifferences = P.IgnoreExactHourDifferences = true;
  P.MaxExactHourDiff = 2;
  P.MaxSecondsDiff = 3;
  P.IgnoreTimestamp = P.AlwaysCopy = P.AdjustTimestampOnly = P.AdjustFolderTimes = true;
  P.UsingBlockSize = 4096;
  P.LargerMeansNewer = true;
  P.PreventZeroByteReplacements = false;
  P.ExactMirrorOverwritesNewerFiles = true;
  P.AttributeComparison = P.ExtendedAttributeComparison = P.NeedArchiveFlags = true;
  P.RightIsFTP = true;
  P.SharesOK = true;
  P.BinaryCompMode = bcmStandard;
  P.MoveFilesMode = mmDeleteIdenticalSource;
  P.UseReferenceList = true;
  P.DCAction = dcaCopyDest2Source;
  P.PartialFileUpdating = P.CompressIndividuallyR = true;
  P.ConflictRightToLeft = true;
  // The result is a separate copy, so later changes to the profile do not reach S and need a new
  // call.
  const TDecisionSettings S = P.DecisionSettings();
  EXPECT_TRUE(S.LeftToRight && !S.RightToLeft && S.OneWay());
  EXPECT_TRUE(S.Times.IgnoreSeconds && S.Times.IgnoreSmallTimeDifferences &&
              S.Times.IgnoreExactHourDifferences);
  EXPECT_EQ(S.Times.MaxExactHourDiff, 2);
  EXPECT_EQ(S.Times.MaxSecondsDiff, 3);
  EXPECT_TRUE(S.IgnoreTimestamp && S.AlwaysCopy && S.AdjustTimestampOnly && S.AdjustFolderTimes);
  EXPECT_EQ(S.UsingBlockSize, 4096);
  EXPECT_TRUE(S.LargerMeansNewer && !S.PreventZeroByteReplacements);
  // Overwriting newer files is enough to count as a generic exact mirror, even with mirror
  // deletions off.
  EXPECT_TRUE(!S.ExactMirrorDeletes && S.ExactMirrorOverwritesNewerFiles && S.GenericExactMirror());
  EXPECT_TRUE(S.AttributeComparison && S.ExtendedAttributeComparison && S.NeedArchiveFlags);
  EXPECT_TRUE(!S.LeftisFTP && S.RightIsFTP);
  EXPECT_TRUE(S.SharesOK && !S.ShareSelectedFoldersOnly);
  EXPECT_EQ(int(S.BinaryCompMode), int(bcmStandard));
  EXPECT_EQ(int(S.MoveFilesMode), int(mmDeleteIdenticalSource));
  EXPECT_TRUE(S.UseReferenceList);
  EXPECT_EQ(int(S.DCAction), int(dcaCopyDest2Source));
  EXPECT_TRUE(S.PartialFileUpdating && S.CompressIndividuallyR);
  EXPECT_TRUE(!S.ConflictLeftToRight && S.ConflictRightToLeft && !S.ConflictCopyLargerFile);
  // Block sizes compare whole blocks, rounded up; unknown sizes match.
  EXPECT_TRUE(S.SizeIdentical(1, 4096));
  // With blocks of 4096 bytes, 4096 fills one block and 4097 needs two, so they differ. Sizes 1
  // and 4096 both take one block and match.
  EXPECT_FALSE(S.SizeIdentical(4096, 4097));
  EXPECT_TRUE(S.SizeIdentical(-1, 7));
  // A setting the run changes while it scans reaches the next copy.
  P.CompressIndividuallyR = false;
  P.ExactMirrorOverwritesNewerFiles = false;
  EXPECT_FALSE(P.DecisionSettings().CompressIndividuallyR);
  // With mirror deletions never switched on, clearing the overwrite setting removes the last
  // reason to count as an exact mirror.
  EXPECT_FALSE(P.DecisionSettings().GenericExactMirror());
}

} // namespace prep_decide
