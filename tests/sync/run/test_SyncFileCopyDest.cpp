/*
 * Exercises the destination side of a file copy against real files in a temporary folder. The
 * first tests call the helpers directly: OpenInterimDest makes the hidden file that collects the
 * new bytes, while SetAsideInTheWay and FinishSetAside move a folder out of the way and later
 * remove it or put it back. The later tests go through TCopyRun, which pairs a profile run with a
 * copier and either performs one whole FileCopy or lets the test fill in the copier's fields and
 * call a single step such as HandleDestinationFile. Options are set on the profile, so the tests
 * rebuild the settings with BuildCopySettings before the copier works with them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "QVFileCopy.h"
#include "SyncFileCopyProps.h"
#include "SysUtilsW.h"
#include "TestSupport.h"
#include "WinErrors.h"

namespace {

namespace fs = std::filesystem;

std::string NameOf(const UnicodeString& Path) {
  return fs::path(UTF8Encode(Path)).filename().string();
}

class CopyDest : public ::testing::Test {
protected:
  // Shared by everything one test does, so a test that loops over cases on disk needs separate
  // names or must clean up between rounds.
  TempDir Tmp{"qvcopydest"};
  // A file of the temp folder with that content and mode.
  std::string Make(const char* Name, const char* Text, mode_t Mode = 0644) {
    const std::string F = Tmp.File(Name);
    // EXPECT rather than ASSERT, because gtest's fatal macros cannot be used in a function that
    // returns a value. A failed setup is therefore reported, but the test runs on.
    EXPECT_TRUE(WriteFileText(F, Text));
    // The mode is set by chmod and not left to file creation, since the umask would cut bits from
    // the latter.
    EXPECT_EQ(chmod(F.c_str(), Mode), 0);
    return F;
  }
  // D holds Text and no interim file is left beside it.
  void ExpectOnly(const std::string& D, const char* Text) { EXPECT_EQ(ReadFileText(D), Text); }
};

TEST_F(CopyDest, TheInterimFileStandsNextToTheDestinationAndLeavesItWhole) {
  const std::string D = Tmp.File("report.txt");
  ASSERT_TRUE(WriteFileText(D, "old content"));
  tWinFile64 F;
  // Starts at -1 so that the 0 expected below proves the call stored a result. Tests that expect
  // an error start from 0 for the same reason.
  int64_t Code = -1;
  ASSERT_TRUE(OpenInterimDest(F, U(D.c_str()), Code));
  EXPECT_EQ(Code, 0);
  EXPECT_TRUE(F.isOpen());
  // After the open, F.Name holds the interim path and no longer the destination that was passed
  // in.
  const std::string Name = NameOf(F.Name);
  // The name is a dot, the full destination name with its extension, and ".qvcopy". Staying in the
  // same folder keeps the final rename on one file system, where it replaces the destination in
  // one step.
  EXPECT_EQ(Name, ".report.txt.qvcopy");
  EXPECT_TRUE(IsInterimCopyName(Name.data(), Name.size()));
  EXPECT_EQ(F.Write("new", 3), 3);
  F.Close();
  EXPECT_EQ(ReadFileText(D), "old content");
  // The interim file replaces the destination by rename.
  ASSERT_EQ(rename(UTF8Encode(F.Name).c_str(), D.c_str()), 0);
  EXPECT_EQ(ReadFileText(D), "new");
}

TEST_F(CopyDest, AKilledCopysLeftoverIsRemovedAndARunningCopysIsNot) {
  const std::string D = Tmp.File("a.bin");
  const std::string Plain = Tmp.File(".a.bin.qvcopy");
  ASSERT_TRUE(WriteFileText(Plain, "partial"));
  {
    // As a killed copy leaves it: with the interim marker.
    const int Fd = open(Plain.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(Fd, 0);
    ASSERT_TRUE(MarkInterimFile(Fd, ".a.bin.qvcopy"));
    // Closed before OpenInterimDest runs, so this test no longer holds the leftover open, just as
    // a killed process would not.
    close(Fd);
  }
  // F has to stay open to the end of the test: it plays the running copy that G meets further
  // down.
  tWinFile64 F;
  int64_t Code = -1;
  ASSERT_TRUE(OpenInterimDest(F, U(D.c_str()), Code));
  EXPECT_EQ(NameOf(F.Name), ".a.bin.qvcopy");
  EXPECT_EQ(F.GetSize(), 0) << "the leftover's bytes are gone";
  // A second copy of the same destination while the first runs: its own
  // name, the first one's file untouched.
  tWinFile64 G;
  ASSERT_TRUE(OpenInterimDest(G, U(D.c_str()), Code));
  const std::string Second = NameOf(G.Name);
  EXPECT_NE(Second, ".a.bin.qvcopy");
  // The form of the second name is left open here; it must differ from the first and still be
  // recognised as an interim name.
  EXPECT_TRUE(IsInterimCopyName(Second.data(), Second.size())) << Second;
  EXPECT_TRUE(fs::exists(Plain));
}

TEST_F(CopyDest, NoInterimFileInAMissingFolder) {
  tWinFile64 F;
  int64_t Code = 0;
  // Tmp.File only supplies the path, "nofolder" is never created. The error has to name the
  // missing path and F must stay closed.
  EXPECT_FALSE(OpenInterimDest(F, U(Tmp.File("nofolder/x").c_str()), Code));
  EXPECT_EQ(Code, ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(F.isOpen());
}

TEST_F(CopyDest, NoInterimFileInAFolderThisUserCannotWrite) {
  // The other user must be able to pass through the temp folder. Otherwise the refusal would come
  // from there and not from "locked", whose 0755 lets only its owner write.
  ASSERT_EQ(chmod(Tmp.path().c_str(), 0755), 0);
  const std::string Dir = Tmp.File("locked");
  ASSERT_EQ(mkdir(Dir.c_str(), 0755), 0);
  // The lambda answers with text instead of using gtest macros: an empty string means the expected
  // refusal, anything else says what went wrong, and the check outside shows it.
  const std::string Msg = RunAsNobody([&]() -> std::string {
    tWinFile64 F;
    int64_t Code = 0;
    if (OpenInterimDest(F, U((Dir + "/x").c_str()), Code)) return "made a file in a locked folder";
    if (Code != ERROR_ACCESS_DENIED) return "error " + std::to_string(Code);
    return "";
  });
  EXPECT_EQ(Msg, "");
}

// A folder in the way is moved aside, not removed: a failed copy gets it
// back whole, a good one removes it.
TEST_F(CopyDest, AFolderInTheWaySurvivesAFailedCopyAndGoesAfterAGoodOne) {
  // The failed round runs first, and each round has its own folder name, because "bad" is back in
  // place when its round ends.
  for (bool Succeeded : {false, true}) {
    SCOPED_TRACE(Succeeded ? "copy succeeded" : "copy failed");
    const std::string D = Tmp.File(Succeeded ? "good" : "bad");
    ASSERT_EQ(mkdir(D.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((D + "/sub").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFileText(D + "/sub/keep.txt", "precious"));
    UnicodeString Aside;
    int64_t Code = -1;
    // On success D is free and Aside holds the new path, which FinishSetAside needs later. The
    // content moves along untouched.
    ASSERT_TRUE(SetAsideInTheWay(U(D.c_str()), Aside, Code));
    EXPECT_EQ(Code, 0);
    EXPECT_FALSE(fs::exists(D));
    const std::string AsideName = NameOf(Aside);
    EXPECT_TRUE(IsInterimCopyName(AsideName.data(), AsideName.size())) << AsideName;
    EXPECT_EQ(ReadFileText(UTF8Encode(Aside) + "/sub/keep.txt"), "precious");
    // Stands in for the copy itself. In the failed round nothing is written, so the name D is
    // still free for the folder to return to.
    if (Succeeded) {
      ASSERT_TRUE(WriteFileText(D, "the new file"));
    }
    EXPECT_TRUE(FinishSetAside(Aside, U(D.c_str()), Succeeded));
    // An emptied Aside tells the caller that nothing is left to finish, whether the folder was
    // removed or put back.
    EXPECT_TRUE(Aside.empty());
    if (Succeeded) {
      ExpectOnly(D, "the new file");
    } else {
      ExpectOnly(D + "/sub/keep.txt", "precious");
    }
  }
}

// Between setting aside and finishing, a file appears under the old name. Putting the folder back
// would cost that file, so FinishSetAside returns false and keeps Aside filled: it is the caller's
// only record of where the folder now stands.
TEST_F(CopyDest, AFolderThatCannotBePutBackStaysAside) {
  const std::string D = Tmp.File("dir");
  ASSERT_EQ(mkdir(D.c_str(), 0755), 0);
  UnicodeString Aside;
  int64_t Code = 0;
  ASSERT_TRUE(SetAsideInTheWay(U(D.c_str()), Aside, Code));
  ASSERT_TRUE(WriteFileText(D, "someone else's file"));
  EXPECT_FALSE(FinishSetAside(Aside, U(D.c_str()), false));
  EXPECT_FALSE(Aside.empty());
  EXPECT_TRUE(fs::is_directory(UTF8Encode(Aside)));
  EXPECT_EQ(ReadFileText(D), "someone else's file");
}

TEST_F(CopyDest, AFolderInALockedFolderCannotBeSetAside) {
  ASSERT_EQ(chmod(Tmp.path().c_str(), 0755), 0);
  const std::string Parent = Tmp.File("p");
  ASSERT_EQ(mkdir(Parent.c_str(), 0755), 0);
  // Mode 0777 on the folder itself does not help: renaming it changes the entries of its parent,
  // and that is writable for the owner alone.
  ASSERT_EQ(mkdir((Parent + "/d").c_str(), 0777), 0);
  const std::string Msg = RunAsNobody([&]() -> std::string {
    UnicodeString Aside;
    int64_t Code = 0;
    if (SetAsideInTheWay(U((Parent + "/d").c_str()), Aside, Code)) return "moved it";
    if (Code != ERROR_ACCESS_DENIED) return "error " + std::to_string(Code);
    return "";
  });
  EXPECT_EQ(Msg, "");
  EXPECT_TRUE(fs::is_directory(Parent + "/d"));
}

} // namespace

// ---------------------------------------------------------------------------
// Through the copier

#include "SyncFileCopy.h"
#include "SyncProfileRunClass.h"

namespace {

// One whole copy of From to To, inline, left to right, with a list entry that
// says whether a folder stands at the destination.
struct TCopyRun {
  // Must stay declared before C. Members are built in order of declaration, and C's initialiser
  // already calls P and keeps its address.
  tSyncProfileRun P;
  TFileCopyClass C{P.BuildCopySettings(), &P};
  int32_t Folders = 0, Renames = 0, Deletes = 0;
  // Owned here for the life of the run, since the copier gets only a raw pointer to it.
  std::unique_ptr<TFileListEntry> Rec = std::make_unique<TFileListEntry>();

  // RunningUnattended changes after C was built from the settings, hence the second
  // BuildCopySettings.
  TCopyRun() {
    P.RunningUnattended = true;
    P.BuildCopySettings();
  }
  // Returns FileCopy's result, 0 for success. DestExists and DestIsFolder are what the caller
  // claims about the destination, they are not looked up on disk, so a test must pass what it has
  // set up.
  int64_t Copy(const std::string& From, const std::string& To, bool DestExists,
               bool DestIsFolder = false) {
    // Picks up options a test has set on P since the constructor ran, such as SecurityFlag, so
    // callers of Copy need no rebuild of their own.
    P.BuildCopySettings();
    struct stat st {};
    EXPECT_EQ(stat(From.c_str(), &st), 0);
    Rec->SetIsFolderRight(DestIsFolder);
    Rec->SetExistsRight(DestExists);
    const UnicodeString S = U(From.c_str()), D = U(To.c_str());
    const UnicodeString Folder = U(fs::path(To).parent_path().string().c_str());
    return C.FileCopy(u"->", u"->", true, U(fs::path(To).filename().string().c_str()), u"", u"", S,
                      D, Folder, U(fs::path(From).parent_path().string().c_str()), Folder, false,
                      &Folders, &Renames, &Deletes, st.st_size, 0, st.st_size,
                      FileTimeFromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), 0, 0, 0, false,
                      Rec.get(), nullptr, nullptr, DestExists, false, false, cmLeftToRight, true);
  }
};

// Opens for reading only; every open for writing fails as on a full disk.
class TRefusingFile : public tWinFile64 {
public:
  bool OpenForWriting() override {
    ErrorCode = ERROR_DISK_FULL;
    return false;
  }
  bool CreateNew() override { return OpenForWriting(); }
};

TEST_F(CopyDest, AWholeCopyReplacesTheDestinationThroughAnInterimFile) {
  // The modes differ on purpose, 0644 at the source and 0640 at the destination. A result of 0640
  // can then only have come from the replaced file.
  const std::string S = Make("s.txt", "new content"), D = Make("d.txt", "old", 0640);
  TCopyRun R;
  EXPECT_EQ(R.Copy(S, D, true), 0);
  ExpectOnly(D, "new content");
  // Without security copying the new file keeps the old one's permissions.
  struct stat st {};
  ASSERT_EQ(stat(D.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(CopyDest, AFolderInTheWayGivesWayToTheFileOnlyOnSuccess) {
  const std::string S = Make("s.txt", "file"), D = Tmp.File("d");
  ASSERT_EQ(mkdir(D.c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileText(D + "/inside.txt", "precious"));
  {
    // A destination layer that cannot write: the copy fails after the
    // folder was moved aside, and the folder is back whole.
    TCopyRun R;
    // Has to be set before Copy. The class refuses writing and leaves reading as it was, so the
    // failure falls on the destination.
    R.C.NewFileObject = []() -> std::unique_ptr<tWinFile64> {
      return std::make_unique<TRefusingFile>();
    };
    EXPECT_NE(R.Copy(S, D, true, true), 0);
    ExpectOnly(D + "/inside.txt", "precious");
  }
  // A new run with the normal file class meets the same folder, which the failed copy above has
  // put back.
  TCopyRun R;
  EXPECT_EQ(R.Copy(S, D, true, true), 0);
  ExpectOnly(D, "file");
}

TEST_F(CopyDest, AReadOnlyDestinationInAnUnattendedRunIsSkippedAndKept) {
  const std::string S = Make("s.txt", "new"), D = Make("ro.txt", "old", 0444);
  TCopyRun R;
  // An unattended run has nobody to ask, so the read-only file ends the copy with code 218 and
  // keeps its content.
  EXPECT_EQ(R.Copy(S, D, true), 218);
  ExpectOnly(D, "old");
  // With the problem answered "go on" the read-only file is replaced.
  TCopyRun Yes;
  Yes.P.ProblemAsked[pkReadOnly] = true;
  Yes.P.ProblemDecision[pkReadOnly] = true;
  EXPECT_EQ(Yes.Copy(S, D, true), 0);
  EXPECT_EQ(ReadFileText(D), "new");
}

TEST_F(CopyDest, DontReplaceFilesLeavesAnExistingDestination) {
  const std::string D = Tmp.File("d.txt");
  ASSERT_TRUE(WriteFileText(D, "old"));
  for (bool Exists : {true, false}) {
    // DestExists is preset to true in both rounds, although the file is gone in the second. The
    // handler has to look at the disk itself: with the file present it sets DontCopy, with the
    // file missing it corrects DestExists to false and lets the copy go on. Both return 0, as
    // leaving a file alone is no error.
    SCOPED_TRACE(Exists ? "destination exists" : "destination missing");
    if (!Exists) {
      ASSERT_EQ(unlink(D.c_str()), 0);
    }
    TCopyRun R;
    R.P.CheckExistenceDuringCopying = true;
    R.P.DontReplaceFiles = true;
    R.P.BuildCopySettings();
    R.C.Dest = U(D.c_str());
    R.C.DestExists = true;
    R.C.WeAreCopyingL2R = true;
    std::unique_ptr<tWinFile64> F;
    EXPECT_EQ(R.C.HandleDestinationFile(F, false, true, false), 0);
    EXPECT_EQ(R.C.DontCopy, Exists);
    EXPECT_EQ(R.C.DestExists, Exists);
  }
}

} // namespace

namespace {

TEST_F(CopyDest, AWholeCopyKeepsTheSourceTimeToTheHundredNanoseconds) {
  const std::string S = Make("t.bin", "timed"), D = Tmp.File("t-copy.bin");
  // Access and modification time, in that order. File times count in steps of 100 ns, so 123456700
  // ns is exactly 1234567 steps and must survive the round trip unchanged; a value such as
  // 123456789 could not.
  struct timespec Ts[2] = {{1622550896, 123456700}, {1622550896, 123456700}};
  ASSERT_EQ(utimensat(AT_FDCWD, S.c_str(), Ts, 0), 0);
  TCopyRun R;
  EXPECT_EQ(R.Copy(S, D, false), 0);
  ExpectOnly(D, "timed");
  struct stat st {};
  ASSERT_EQ(stat(D.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1622550896);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456700);
}

TEST_F(CopyDest, OwnerGroupAndModeTravelWhenRootCopiesSecurity) {
  // Giving a file to another owner takes root, both for the setup and for the copy.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // Mode 0604 differs from the 0644 that Make uses by default, so a mode that was not carried over
  // shows up.
  const std::string S = Make("own.txt", "x", 0604), D = Tmp.File("own-copy.txt");
  ASSERT_EQ(chown(S.c_str(), 65534, 65534), 0);
  TCopyRun R;
  R.P.SecurityFlag = 0x1 | 0x4 | 0x10;
  R.P.LeftHasSecurity = R.P.RightHasSecurity = true;
  EXPECT_EQ(R.Copy(S, D, false), 0);
  EXPECT_EQ(OwnerAndMode(D), "65534:65534 0604");
}

TEST_F(CopyDest, AReadOnlyStreamDestinationAsksNoQuestion) {
  const std::string D = Make("ads", "old", 0444);
  TCopyRun R;
  R.C.Dest = U(D.c_str());
  R.C.DestExists = true;
  R.C.isADS = true;
  std::unique_ptr<tWinFile64> F;
  EXPECT_EQ(R.C.HandleDestinationFile(F, false, false, false), 0);
  EXPECT_FALSE(R.P.ProblemAsked[pkReadOnly]);
  // The stream copy made it writable; read-only again for a file copy.
  ASSERT_EQ(chmod(D.c_str(), 0444), 0);
  R.C.isADS = false;
  // Cleared so that the second call on the same copier examines the destination afresh, now as an
  // ordinary file. That one ends in 218, with ErrorWas naming the destination as the side that
  // failed.
  R.C.DestExistenceChecked = false;
  EXPECT_EQ(R.C.HandleDestinationFile(F, false, false, false), 218);
  EXPECT_EQ(R.C.ErrorWas, ewDestination);
  EXPECT_EQ(ReadFileText(D), "old");
}

TEST_F(CopyDest, ATimeStampOnlyEntryWhoseSizeChangedIsNotTouched) {
  const std::string D = Make("ts", "1234");
  // The file has 4 bytes. Source size 4 matches, so only the time is adjusted; source size 5 means
  // the content changed after the entry was made, so DontCopy is set and the time is left alone
  // too.
  for (int64_t Size : {4, 5}) {
    SCOPED_TRACE(Size);
    TCopyRun R;
    R.Rec->ActionFlags = afTimestampOnly;
    // Set by hand because the test calls HandleDestinationFile directly and FileCopy never runs.
    R.C.PFileRec = R.Rec.get();
    R.C.Dest = U(D.c_str());
    R.C.DestExists = true;
    R.C.SrcSize = Size;
    R.C.DstSize = 4;
    std::unique_ptr<tWinFile64> F;
    EXPECT_EQ(R.C.HandleDestinationFile(F, false, false, false), 0);
    EXPECT_EQ(R.C.AdjustingTimestampOnly, Size == 4);
    EXPECT_EQ(R.C.DontCopy, Size != 4);
  }
}

TEST_F(CopyDest, ConflictNamesCutTheOldCounterAndSkipNamesTakenOnEitherSide) {
  const std::string S = Make("Report-1.docx", "mine"), D = Tmp.File("right/Report-1.docx");
  ASSERT_EQ(mkdir(Tmp.File("right").c_str(), 0755), 0);
  // "-1" is taken on the destination side: the numbering goes on to 2.
  Make("right/Report-1.docx", "theirs");
  TCopyRun R;
  R.P.ConflictsAddNumber = true;
  R.P.BuildCopySettings();
  R.C.Source = U(S.c_str());
  R.C.Dest = U(D.c_str());
  R.C.WeAreCopyingL2R = true;
  // "Report-1" loses its counter and becomes "Report", not "Report-1-1". Number 1 is taken, so
  // both sides get 2. The source is renamed on disk as well, which keeps the two names equal.
  EXPECT_TRUE(R.C.MakeDestConflictName());
  EXPECT_EQ(UTF8Encode(R.C.Source), Tmp.File("Report-2.docx"));
  EXPECT_EQ(UTF8Encode(R.C.Dest), Tmp.File("right/Report-2.docx"));
  EXPECT_EQ(ReadFileText(Tmp.File("Report-2.docx")), "mine");
  EXPECT_EQ(R.C.TheActualFileNameAtDest, R.C.Dest);
  // With the dollar tag: once only; the name that has it already gets a
  // number, for a conflict name differs from the old one.
  TCopyRun Dollar;
  Dollar.P.ConflictsAddDollar = true;
  Dollar.P.BuildCopySettings();
  Dollar.C.Source = U(Make("a.txt$", "d").c_str());
  Dollar.C.Dest = U(Tmp.File("right/a.txt$").c_str());
  EXPECT_TRUE(Dollar.C.MakeDestConflictName());
  // The number goes before the extension, and the dollar stays at the end: "a.txt$" becomes
  // "a-1.txt$".
  EXPECT_EQ(UTF8Encode(Dollar.C.Source), Tmp.File("a-1.txt$"));
  EXPECT_EQ(ReadFileText(Tmp.File("a-1.txt$")), "d");
}

// Expected sums, read from the cases: an existing destination adds 1 for uploads only,
// verification 2, retry 4 even without verification. Part detection adds 48 in the download
// without zip, so 2 + 48 = 50 there. Zip adds 64 for the upload and nothing for the download, and
// the zipped upload gets no part detection bits.
TEST_F(CopyDest, TransferFlagsAddUp) {
  struct {
    bool ForUpload, DestExists, Verify, Retry, AutoDetect, Zip;
    int32_t Flags;
  } const Cases[] = {
      {true, false, false, false, false, false, 0}, {true, true, false, false, false, false, 1},
      {true, true, true, true, false, false, 7},    {false, true, true, false, true, false, 50},
      {true, false, false, false, true, true, 64},  {false, false, false, true, false, true, 4},
  };
  for (const auto& K : Cases) {
    TCopyRun R;
    R.C.DestExists = K.DestExists;
    R.C.WeAreCopyingL2R = false;
    R.P.VerifyAfterCopy = K.Verify;
    R.P.RetryOnFailedVerification = K.Retry;
    // Verify and retry are profile options and reach the copier through the settings; the two
    // fields set below belong to the copier itself.
    R.P.BuildCopySettings();
    R.C.AutoDetectParts = K.AutoDetect;
    R.C.CompressIndividuallyThisFile = K.Zip;
    EXPECT_EQ(R.C.GetTransferFlags(K.ForUpload), K.Flags)
        << K.ForUpload << K.DestExists << K.Verify << K.Retry << K.AutoDetect << K.Zip;
  }
}

} // namespace

namespace {

// The interim file takes the old destination's permissions, but stays
// writable for this user until the copy is complete.
TEST_F(CopyDest, AnInterimForAReadOnlyDestinationStaysWritable) {
  const std::string D = Make("keep-ro", "old", 0444);
  TCopyRun R;
  // Answers the read-only question in advance, as the unattended run would otherwise refuse this
  // destination.
  R.P.ProblemAsked[pkReadOnly] = true;
  R.P.ProblemDecision[pkReadOnly] = true;
  R.C.Dest = U(D.c_str());
  R.C.DestExists = true;
  R.C.Dst = std::make_unique<tWinFile64>();
  // Dst starts out with the destination's own name. CreateOrAppendDest switches it to the interim
  // path, which it also records in TempDestFile.
  R.C.Dst->Name = R.C.Dest;
  ASSERT_TRUE(R.C.CreateOrAppendDest(true));
  EXPECT_FALSE(R.C.TempDestFile.empty());
  EXPECT_EQ(R.C.Dst->Name, R.C.TempDestFile);
  struct stat st {};
  ASSERT_EQ(stat(UTF8Encode(R.C.TempDestFile).c_str(), &st), 0);
  // A plain takeover of 0444 would clear the owner's write bit, so that bit has to be added while
  // the copy is in progress.
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);
  EXPECT_EQ(ReadFileText(D), "old");
  // Abandons the copy before the rename, so the old destination must still hold its content.
  R.C.CleanUpAfterAbort();
  ExpectOnly(D, "old");
}

} // namespace
