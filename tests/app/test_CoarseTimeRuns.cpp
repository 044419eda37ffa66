// Whole two-way and mirror runs against vsftpd, whose LIST gives times
// coarser than the record's (minutes, the day for older files): an edit the
// listing cannot tell from the recorded copy is never overwritten; and a
// local edit that kept the other copy's time is copied.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <vector>

#include "FtpRunSupport.h"
#include "SyncDatabaseFast.h"
#include "TestLabels.h"

namespace {

using namespace ftp_runs;

// A time of a day ago, 10 s after a whole minute: 20 s later is the same
// minute, which is all vsftpd's listing shows.
time_t InAMinute() {
  const time_t T = time(nullptr) - 86400;
  return T - T % 60 + 10;
}

class CoarseFtpRuns : public FtpRunTest {
protected:
  void SetUp() override {
    FtpRunTest::SetUp();
    StartServer(TFtpServerKind::Vsftpd, TFtpServerTls::None);
  }
  std::string TwoWay(const std::string& Rule) {
    const std::string Name = Unique("ftp coarse");
    const TAppRun Made =
        Add(Name, {"/MODE=RAVELMARK", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                   FtpSettings("Right"), "L2R", "R2L", "/DateConflictAction=" + Rule});
    EXPECT_EQ(Made.Exit, ecSuccess) << Made.Output;
    return Name;
  }
};

// The server's copies edited to the same size within the minute of the
// recorded time, the local ones edited or deleted: the server's edits stay
// under every rule that does not name a side to win (the newest copy is
// the server's), and a local edit alone still arrives. Renaming one copy
// is refused with a side on a server.
QV_DATABASE_SUITE(CoarseFtpRuns);

TEST_F(CoarseFtpRuns, AnEditWithinTheListedMinuteIsNeverOverwritten) {
  const time_t T = InAMinute();
  for (const std::string Rule : {"dcaNothing", "dcaTakeNewest"}) {
    SCOPED_TRACE(Rule);
    const std::string Here = Dir + "/local/" + Rule, There = Remote + "/" + Rule;
    for (const char* F : {"both.txt", "gone.txt", "here.txt"})
      Put(Here + "/" + F, "recorded", T);
    const std::string Name = Unique("ftp coarse " + Rule);
    const TAppRun Made =
        Add(Name, {"/MODE=RAVELMARK", "/LEFT=" + Here + "/", "/RIGHT=" + Side(Url() + Rule + "/"),
                   FtpSettings("Right"), "L2R", "R2L", "/DateConflictAction=" + Rule});
    ASSERT_EQ(Made.Exit, ecSuccess) << Made.Output;
    const TAppRun First = RunProfile(Name);
    ASSERT_EQ(Differences(FilesBelow(Here), FilesBelow(There)), "") << First.Output << LogsText();
    // A run with nothing to do keeps what the record knows of the times.
    EXPECT_NOTHING_TO_DO(RunProfile(Name));
    Put(There + "/both.txt", "SERVER's", T + 40);
    Put(There + "/gone.txt", "SERVER's", T + 40);
    OwnAll(Remote);
    Put(Here + "/both.txt", "edited locally", T + 5);
    std::filesystem::remove(Here + "/gone.txt");
    Put(Here + "/here.txt", "edited locally", T + 5);
    const TAppRun Second = RunProfile(Name);
    const std::string Why = Second.Output + LogsText();
    EXPECT_EQ(ReadFileText(There + "/both.txt"), "SERVER's") << Why;
    EXPECT_EQ(ReadFileText(There + "/gone.txt"), "SERVER's") << Why;
    EXPECT_EQ(ReadFileText(Here + "/gone.txt"), "SERVER's") << Why;
    EXPECT_EQ(ReadFileText(There + "/here.txt"), "edited locally") << Why;
    if (Rule != "dcaTakeNewest") {
      bool LocalKept = false;
      for (const auto& [Rel, What] : FilesBelow(Here))
        LocalKept = LocalKept || What.find("edited locally") != std::string::npos;
      EXPECT_TRUE(LocalKept) << Why;
    }
    // A later local edit of a copy the server kept as it was arrives.
    Put(Here + "/here.txt", "edited once more", T + 600);
    const TAppRun Third = RunProfile(Name);
    EXPECT_EQ(ReadFileText(There + "/here.txt"), "edited once more") << Third.Output << LogsText();
  }
}

// Two new files of one name, made on both sides within one listed minute
// (of one size, the local one timed on the minute itself, so that the
// listing finds them alike; or of two sizes): a conflict, and it stays one
// whatever one side does next, as no run ever saw both sides hold one file:
// neither copy is ever taken as the only change and copied over the other.
TEST_F(CoarseFtpRuns, NewFilesOfOneNameMadeInOneMinuteStayAConflict) {
  const time_t T = InAMinute() - 10; // a whole minute
  struct TCase {
    const char* Name;
    int HereAt; // seconds after the minute; the server's copy is 30 s after it
    const char* ThereBytes;
    bool EditRight;
  };
  const TCase Cases[] = {
      {"one size, edited there", 0, "made SRV!", true},
      {"one size, edited here", 0, "made SRV!", false},
      {"one size, here within the minute", 10, "made SRV!", true},
      {"two sizes, edited there", 10, "made on the SERVER", true},
      {"two sizes, edited here", 0, "made on the SERVER", false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Here = Dir + "/local/" + C.Name, There = Remote + "/" + C.Name;
    Put(Here + "/new.txt", "made here", T + C.HereAt);
    Put(There + "/new.txt", C.ThereBytes, T + 30);
    OwnAll(Remote);
    const std::string Name = Unique(std::string("ftp both new ") + C.Name);
    ASSERT_EQ(
        Add(Name, {"/MODE=RAVELMARK", "/LEFT=" + Here + "/", "/RIGHT=" + Side(Url() + C.Name + "/"),
                   FtpSettings("Right"), "L2R", "R2L", "/DateConflictAction=dcaNothing"})
            .Exit,
        ecSuccess);
    std::string Why;
    auto Expect = [&](const std::string& HereHolds, const std::string& ThereHolds) {
      EXPECT_EQ(ReadFileText(Here + "/new.txt"), HereHolds) << Why;
      EXPECT_EQ(ReadFileText(There + "/new.txt"), ThereHolds) << Why;
    };
    const TAppRun First = RunProfile(Name);
    Why = First.Output + LogsText();
    Expect("made here", C.ThereBytes);
    if (C.EditRight) {
      Put(There + "/new.txt", "edited on the SERVER", T + 600);
      OwnAll(Remote);
    } else {
      Put(Here + "/new.txt", "edited here", T + 600);
    }
    for (int Again = 0; Again < 2; ++Again) {
      const TAppRun Next = RunProfile(Name);
      Why = Next.Output + LogsText();
      EXPECT_NE(Next.Output.find("Summary: 0 files copied"), std::string::npos) << Why;
      if (C.EditRight)
        Expect("made here", "edited on the SERVER");
      else
        Expect("edited here", C.ThereBytes);
    }
  }
}

// Files whose exact times stand on a whole minute, where the minute LIST
// shows is all there is: the record knows its time is exact, so a deletion
// on either side is carried over and nothing comes back; a server's edit
// within that minute still counts as a change, and is kept.
TEST_F(CoarseFtpRuns, ADeletionOfAFileTimedOnAWholeMinuteIsCarriedOver) {
  const time_t Now = time(nullptr) - 86400;
  const time_t T = Now - Now % 60;
  const std::string Here = Dir + "/local", There = Remote;
  for (const char* F : {"gone here.txt", "gone there.txt", "edited there.txt", "kept.txt"})
    Put(Here + "/" + F, "recorded", T);
  const std::string Name = TwoWay("dcaNothing");
  const TAppRun First = RunProfile(Name);
  ASSERT_EQ(Differences(FilesBelow(Here), FilesBelow(There)), "") << First.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
  std::filesystem::remove(Here + "/gone here.txt");
  std::filesystem::remove(There + "/gone there.txt");
  std::filesystem::remove(Here + "/edited there.txt");
  Put(There + "/edited there.txt", "SERVER's", T + 30);
  OwnAll(Remote);
  const TAppRun Second = RunProfile(Name);
  const std::string Why = Second.Output + LogsText();
  EXPECT_EQ(Second.Exit, ecSuccess) << Why;
  EXPECT_FALSE(std::filesystem::exists(Here + "/gone here.txt")) << Why;
  EXPECT_FALSE(std::filesystem::exists(There + "/gone here.txt")) << Why;
  EXPECT_FALSE(std::filesystem::exists(Here + "/gone there.txt")) << Why;
  EXPECT_FALSE(std::filesystem::exists(There + "/gone there.txt")) << Why;
  EXPECT_EQ(ReadFileText(There + "/edited there.txt"), "SERVER's") << Why;
  EXPECT_EQ(ReadFileText(Here + "/edited there.txt"), "SERVER's") << Why;
  EXPECT_EQ(ReadFileText(There + "/kept.txt"), "recorded") << Why;
  EXPECT_EQ(Why.find("cannot be told apart"), std::string::npos) << Why;
  EXPECT_EQ(Differences(FilesBelow(Here), FilesBelow(There)), "") << Why;
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

// The records of an older version, which say nothing of their times'
// precision: on a whole minute they stay as coarse as the listing, so a
// deletion beside such a copy brings it back and edits on both sides are a
// conflict, neither copy overwritten.
TEST_F(CoarseFtpRuns, AnOlderRecordOnAWholeMinuteIsNoProof) {
  const time_t Then = time(nullptr) - 86400;
  const time_t T = Then - Then % 60;
  const std::string Here = Dir + "/local", There = Remote;
  for (const char* F : {"gone here.txt", "both.txt"})
    Put(Here + "/" + F, "recorded", T);
  const std::string Name = TwoWay("dcaNothing");
  const TAppRun First = RunProfile(Name);
  ASSERT_EQ(Differences(FilesBelow(Here), FilesBelow(There)), "") << First.Output << LogsText();
  // The records as an older version wrote them.
  std::string File;
  for (const auto& E : std::filesystem::directory_iterator(Dir + "/db"))
    if (E.path().extension().string().rfind(".syncfdb", 0) == 0) File = E.path().string();
  ASSERT_NE(File, "");
  {
    tFastSyncDatabase Db;
    ASSERT_TRUE(Db.OpenDatabase(FromNative(File), false, true, true, false));
    int Cleared = 0;
    for (const char16_t* F : {u"\\gone here.txt", u"\\both.txt"}) {
      UnicodeString P = F;
      const int64_t H = Db.FindRecord(P, true, false, true, false);
      ASSERT_GT(H, 0) << UTF8Encode(F);
      tDatabaseRec R;
      ASSERT_TRUE(Db.ReadRecord(H, R));
      for (int V = 1; V <= DBVolSlots; ++V) {
        Cleared += (R.VolData[V].Flags & dbfExactTime) != 0;
        R.VolData[V].Flags &= ~dbfExactTime;
      }
      ASSERT_EQ(Db.UpdateRecord(P, H, R, true, true), H);
    }
    EXPECT_GT(Cleared, 0) << "no record said its time was exact";
    ASSERT_TRUE(Db.CloseDatabase(false, false, Now()));
  }
  std::filesystem::remove(Here + "/gone here.txt");
  Put(Here + "/both.txt", "edited locally", T + 600);
  Put(There + "/both.txt", "SERVER's", T + 30);
  OwnAll(Remote);
  const TAppRun Second = RunProfile(Name);
  const std::string Why = Second.Output + LogsText();
  EXPECT_EQ(ReadFileText(There + "/gone here.txt"), "recorded") << Why;
  EXPECT_EQ(ReadFileText(Here + "/gone here.txt"), "recorded") << Why;
  EXPECT_EQ(ReadFileText(There + "/both.txt"), "SERVER's") << Why;
  EXPECT_EQ(ReadFileText(Here + "/both.txt"), "edited locally") << Why;
}

// An exact mirror onto the server of a file older than six months, changed
// to the same size and another time of the same day: LIST gives the day
// only, MDTM the second, and the file is copied.
TEST_F(CoarseFtpRuns, AMirrorCopiesAnOldFileChangedWithinItsListedDay) {
  const time_t Old = time(nullptr) - 86400 * 400;
  const time_t T = Old - Old % 86400 + 3600 * 12;
  Put(Dir + "/local/old.txt", "version 1", T);
  Put(Dir + "/local/kept.txt", "unchanged", T);
  const std::string Name = Unique("ftp old mirror");
  ASSERT_EQ(Add(Name, {"/MODE=EXACTMIRROR", "/LEFT=" + Dir + "/local/", "/RIGHT=" + Side(Url()),
                       FtpSettings("Right")})
                .Exit,
            ecSuccess);
  const TAppRun First = RunProfile(Name);
  ASSERT_EQ(Differences(FilesBelow(Dir + "/local"), FilesBelow(Remote)), "")
      << First.Output << LogsText();
  Put(Dir + "/local/old.txt", "version 2", T + 1800);
  const TAppRun Second = RunProfile(Name);
  EXPECT_EQ(Second.Exit, ecSuccess) << Second.Output << LogsText();
  EXPECT_EQ(Differences(FilesBelow(Dir + "/local"), FilesBelow(Remote)), "")
      << Second.Output << LogsText();
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

// A day ago, 30 s after midnight: LIST gives "00:00", which a comparison
// that takes such times for bare dates finds the same as any time that day.
time_t AfterMidnight() {
  const time_t T = time(nullptr) - 86400;
  return T - T % 86400 + 30;
}

// Copies timed on the minute of midnight, then edited to the same size later
// that day on either side: each edit is carried over.
TEST_F(CoarseFtpRuns, AnEditLaterOnTheDayOfACopyTimedAtMidnightIsCarried) {
  const time_t T = AfterMidnight();
  const std::string Here = Dir + "/local", There = Remote;
  Put(Here + "/from here.txt", "recorded", T);
  Put(There + "/from there.txt", "recorded", T);
  OwnAll(Remote);
  const std::string Name = TwoWay("dcaNothing");
  const TAppRun First = RunProfile(Name);
  ASSERT_EQ(Differences(FilesBelow(Here), FilesBelow(There)), "") << First.Output << LogsText();
  Put(Here + "/from here.txt", "HERE's  ", T + 1440);
  Put(There + "/from there.txt", "SERVER's", T + 1440);
  OwnAll(Remote);
  const TAppRun Second = RunProfile(Name);
  const std::string Why = Second.Output + LogsText();
  EXPECT_EQ(Second.Exit, ecSuccess) << Why;
  EXPECT_EQ(ReadFileText(There + "/from here.txt"), "HERE's  ") << Why;
  EXPECT_EQ(ReadFileText(Here + "/from there.txt"), "SERVER's") << Why;
  EXPECT_NOTHING_TO_DO(RunProfile(Name));
}

using LocalTimeRuns = RemoteRunTest;

// A copy edited to another size that kept the other copy's time (a restored
// or unpacked file): the record says only that side changed, so it is
// copied under every rule, in the first run after the edit.
QV_DATABASE_SUITE(LocalTimeRuns);

QV_DATE_SUITE(LocalTimeRuns);

TEST_F(LocalTimeRuns, AnEditKeepingTheOtherCopysTimeIsCopied) {
  const time_t T = time(nullptr) - 86400;
  for (const char* Rule : {"dcaNothing", "dcaTakeNewest", "dcaRenameOneSource"}) {
    SCOPED_TRACE(Rule);
    const std::string L = Dir + "/" + Rule + "/left", R = Dir + "/" + Rule + "/right";
    Put(L + "/a.txt", "recorded", T);
    std::filesystem::create_directories(R);
    const std::string Name = Unique(std::string("same time ") + Rule);
    ASSERT_EQ(Add(Name, {"/MODE=RAVELMARK", "/LEFT=" + L + "/", "/RIGHT=" + R + "/", "L2R", "R2L",
                         std::string("/DateConflictAction=") + Rule})
                  .Exit,
              ecSuccess);
    const TAppRun First = Run({"/INI=" + Ini, "/RUN=" + Name});
    ASSERT_EQ(ReadFileText(R + "/a.txt"), "recorded") << First.Output << LogsText();
    Put(R + "/a.txt", "edited there, longer", T);
    const TAppRun Second = Run({"/INI=" + Ini, "/RUN=" + Name});
    EXPECT_EQ(Second.Exit, ecSuccess) << Second.Output << LogsText();
    EXPECT_EQ(ReadFileText(L + "/a.txt"), "edited there, longer") << Second.Output << LogsText();
    EXPECT_NOTHING_TO_DO(Run({"/INI=" + Ini, "/RUN=" + Name}));
  }
}

// Seconds ignored on two local sides: a copy timed in the first half minute
// of a day and edited to the same size later that day is carried over.
TEST_F(LocalTimeRuns, WithSecondsIgnoredAnEditLaterOnTheDayOfAMidnightCopyIsCopied) {
  const time_t T = AfterMidnight();
  const std::string L = Dir + "/left", R = Dir + "/right";
  Put(L + "/a.txt", "recorded", T);
  std::filesystem::create_directories(R);
  const std::string Name = Unique("midnight");
  ASSERT_EQ(Add(Name, {"/MODE=RAVELMARK", "/LEFT=" + L + "/", "/RIGHT=" + R + "/", "L2R", "R2L",
                       "/IgnoreSeconds=Yes"})
                .Exit,
            ecSuccess);
  const TAppRun First = Run({"/INI=" + Ini, "/RUN=" + Name});
  ASSERT_EQ(ReadFileText(R + "/a.txt"), "recorded") << First.Output << LogsText();
  Put(R + "/a.txt", "EDITED!!", T + 1440);
  const TAppRun Second = Run({"/INI=" + Ini, "/RUN=" + Name});
  EXPECT_EQ(Second.Exit, ecSuccess) << Second.Output << LogsText();
  EXPECT_EQ(ReadFileText(L + "/a.txt"), "EDITED!!") << Second.Output << LogsText();
  EXPECT_NOTHING_TO_DO(Run({"/INI=" + Ini, "/RUN=" + Name}));
}

} // namespace
