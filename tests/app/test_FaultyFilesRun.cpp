// Whole runs through "/RUN=" over a source that cannot be read and a
// destination that takes its writes wrongly: a preloaded library makes the
// program's reads of one file fail and its writes into one folder flip a
// bit, fail, stop at a full disk or end in a kill, as a failing disk or share
// or a power cut would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "FaultInjection.h"
#include "StartedApp.h"

namespace {

class FaultyFilesRun : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    if (Sanitized) GTEST_SKIP() << "a preloaded library cannot come before the sanitizer run-time";
    ASSERT_EQ(access(FaultLibrary().c_str(), R_OK), 0) << FaultLibrary();
    ProgramOnFoldersTest::SetUp();
    MakeSides();
    // A killed program cannot remove its temporary files: they stay in a
    // folder of the test's own, never in the machine's.
    TempFolder = std::make_unique<TProgramTempFolder>(Temp);
  }
  const std::string Temp = Dir + "/temp";
  std::unique_ptr<TProgramTempFolder> TempFolder;
  // Sides of their own for case N: a new left/a.txt over an old right one.
  // The old one is an hour older: written right after the new one, it could
  // be the newer of the two on a busy machine, and the run would leave it.
  std::string MakeCase(int N) {
    const std::string C = "case" + std::to_string(N);
    mkdir((Dir + "/" + C).c_str(), 0755);
    mkdir((Dir + "/" + C + "/left").c_str(), 0755);
    mkdir((Dir + "/" + C + "/right").c_str(), 0755);
    EXPECT_TRUE(WriteFileText(Dir + "/" + C + "/left/a.txt", NewText));
    EXPECT_TRUE(WriteFileText(Dir + "/" + C + "/right/a.txt", "old"));
    struct timespec Old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, (Dir + "/" + C + "/right/a.txt").c_str(), Old, 0), 0);
    return C;
  }
  std::string RightOf(const std::string& C) { return ReadFileText(Dir + "/" + C + "/right/a.txt"); }
  // The names in a folder: nothing but the file itself stays behind.
  static std::vector<std::string> NamesIn(const std::string& Folder) {
    std::vector<std::string> Names;
    for (const auto& E : std::filesystem::directory_iterator(Folder))
      Names.push_back(E.path().filename().string());
    return Names;
  }
  static std::vector<std::string> SortedNamesIn(const std::string& Folder) {
    std::vector<std::string> Names = NamesIn(Folder);
    std::sort(Names.begin(), Names.end());
    return Names;
  }
  // Every run log of profile Name.
  std::string RunLogsOf(const std::string& Name) {
    std::string All;
    for (const auto& E : std::filesystem::directory_iterator(Dir + "/logs"))
      if (E.path().filename().string().find(Name) != std::string::npos)
        All += ReadFileText(E.path().string());
    return All;
  }
  // The "Letzter Start" line of profile Name in "/LIST".
  std::string ListedStart(const std::string& Name) {
    const TAppRun L = Run({"/LIST", "/INI=" + Ini});
    EXPECT_EQ(L.Exit, ecSuccess) << L.Output;
    const size_t At = L.Output.find(Name + "\n");
    const size_t Line = L.Output.find("Letzter Start: ", At == std::string::npos ? 0 : At);
    if (At == std::string::npos || Line == std::string::npos) return "none in:\n" + L.Output;
    return L.Output.substr(Line, L.Output.find('\n', Line) - Line);
  }
  const std::string NewText = std::string(300000, 'n');
  // The whole second of a file's modification time; -1 when it is missing.
  static long ModifiedSecond(const std::string& Path) {
    struct stat St {};
    return stat(Path.c_str(), &St) == 0 ? long(St.st_mtim.tv_sec) : -1;
  }
};

TEST_F(FaultyFilesRun, AnUnreadableSourceIsRetriedThenReportedAndTheOldFileStays) {
  struct Case {
    const char* Name;
    const char* Times; // failing reads; nullptr: all
    int Exit;
    bool Copied;
  };
  const Case Cases[] = {
      // Waiting for the share: the read fails once, the next round reads.
      {"Read Once", "1", ecSuccess, true},
      {"Read Never", nullptr, ecRunFailed, false},
  };
  int N = 0;
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    const std::string C = MakeCase(N++), Source = Dir + "/" + C + "/left/a.txt";
    const std::string Name = Unique(K.Name);
    StoreProfile(Name, C + "/left", C + "/right", [&](tSyncProfileBase& P) {
      P.TolerateDisconnections = true;
      P.WaitMinutes = K.Times ? 1 : 0;
    });
    std::vector<std::pair<std::string, std::string>> Vars{{"QV_FAULT_READ_PATH", Source}};
    if (K.Times) Vars.emplace_back("QV_FAULT_READ_TIMES", K.Times);
    TAppRun Run1;
    {
      FaultEnvironment Env(Vars);
      Run1 = Run({"/INI=" + Ini, "/RUN=" + Name});
    }
    EXPECT_EQ(Run1.Exit, K.Exit) << Run1.Output;
    if (K.Copied) {
      EXPECT_TRUE(RightOf(C) == NewText);
      // The copy itself waited and read again: no failure reached the log.
      const std::string Logs = RunLogsOf(Name);
      EXPECT_EQ(Logs.find("Lesefehler"), std::string::npos) << Logs;
    } else {
      EXPECT_EQ(RightOf(C), "old");
      const std::string Logs = RunLogsOf(Name);
      EXPECT_NE(Logs.find("Lesefehler"), std::string::npos) << Logs;
      EXPECT_NE(Logs.find(Source), std::string::npos) << Logs;
    }
  }
}

TEST_F(FaultyFilesRun, AVerifiedCopyThatReadsBackWrongIsCopiedOnceMoreThenFails) {
  struct Case {
    const char* Name;
    const char* Times; // corrupted writes; nullptr: all
    int Exit;
    bool Copied;
  };
  const Case Cases[] = {
      {"Verify Once", "1", ecSuccess, true},
      {"Verify Always", nullptr, ecRunFailed, false},
  };
  int N = 0;
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    const std::string C = MakeCase(N++);
    const std::string Name = Unique(K.Name);
    StoreProfile(Name, C + "/left", C + "/right", [&](tSyncProfileBase& P) {
      P.VerifyAfterCopy = P.RetryOnFailedVerification = true;
    });
    std::vector<std::pair<std::string, std::string>> Vars{
        {"QV_FAULT_CORRUPT_DIR", Dir + "/" + C + "/right"}};
    if (K.Times) Vars.emplace_back("QV_FAULT_CORRUPT_TIMES", K.Times);
    TAppRun Run1;
    {
      FaultEnvironment Env(Vars);
      Run1 = Run({"/INI=" + Ini, "/RUN=" + Name});
    }
    EXPECT_EQ(Run1.Exit, K.Exit) << Run1.Output;
    EXPECT_TRUE(RightOf(C) == (K.Copied ? NewText : std::string("old"))) << Run1.Output;
    const std::string Logs = RunLogsOf(Name);
    const std::string Failed =
        "Binary verification failed for file " + Dir + "/" + C + "/right/a.txt";
    EXPECT_NE(Logs.find(Failed + " - retrying the copy."), std::string::npos) << Logs;
    if (!K.Copied) {
      EXPECT_NE(Logs.find(Failed + "\n"), std::string::npos) << Logs;
    }
  }
}

// The system's copy function reads back wrong once: the own copy makes the
// file anew, verified, and no working copy stays behind.
TEST_F(FaultyFilesRun, ASystemCopyThatReadsBackWrongIsMadeAgainByTheOwnCopy) {
  const std::string C = MakeCase(0);
  const std::string Name = Unique("System Copy");
  StoreProfile(Name, C + "/left", C + "/right", [&](tSyncProfileBase& P) {
    P.StoredUseWindowsAPIForProfile = P.VerifyAfterCopy = P.CopyADS = true;
  });
  TAppRun Run1;
  {
    FaultEnvironment Env(
        {{"QV_FAULT_CORRUPT_DIR", Dir + "/" + C + "/right"}, {"QV_FAULT_CORRUPT_TIMES", "1"}});
    Run1 = Run({"/INI=" + Ini, "/RUN=" + Name});
  }
  EXPECT_EQ(Run1.Exit, ecSuccess) << Run1.Output;
  EXPECT_TRUE(RightOf(C) == NewText);
  const std::string Logs = RunLogsOf(Name);
  EXPECT_NE(Logs.find("Failure after WinAPI copy. Retrying with custom algo."), std::string::npos)
      << Logs;
  std::vector<std::string> Left;
  for (const auto& E : std::filesystem::directory_iterator(Dir + "/" + C + "/right"))
    Left.push_back(E.path().filename().string());
  EXPECT_EQ(Left, std::vector<std::string>{"a.txt"});
}

} // namespace

namespace {

// Resumable copies leave their interim file only while a copy is unfinished:
// a run killed in the middle of its write leaves it, the next run completes
// the file from it, and what stays is the file alone, byte for byte. A
// source changed since is copied anew.
TEST_F(FaultyFilesRun, AResumableCopyKilledMidWriteIsCompletedByTheNextRun) {
  struct Case {
    const char* Name;
    bool OldDestination;
    bool Kill;
    bool Changed; // the source changes between the runs
  };
  const Case Cases[] = {
      {"Resume New", false, true, false},           {"Resume Replace", true, true, false},
      {"Resume Whole", true, false, false},         {"Resume Changed", false, true, true},
      {"Resume Changed Replace", true, true, true},
  };

  std::string Bytes(12 * 1048576, '\0');
  for (size_t I = 0; I < Bytes.size(); ++I)
    Bytes[I] = char((I * 2654435761u) >> 13);
  std::string Changed = Bytes;
  Changed[524288] = char(~Changed[524288]);
  int N = 10;
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    const std::string C = MakeCase(N++), Right = Dir + "/" + C + "/right";
    ASSERT_TRUE(WriteFileText(Dir + "/" + C + "/left/a.txt", Bytes));
    if (!K.OldDestination) std::filesystem::remove(Right + "/a.txt");
    const std::string Name = Unique(K.Name);
    StoreProfile(Name, C + "/left", C + "/right",
                 [&](tSyncProfileBase& P) { P.AutoResume = true; });
    if (K.Kill) {
      TAppRun Run1;
      {
        FaultEnvironment Env({{"QV_FAULT_KILL_DIR", Right}, {"QV_FAULT_KILL_AFTER", "7340032"}});
        Run1 = Run({"/INI=" + Ini, "/RUN=" + Name});
      }
      EXPECT_NE(Run1.Exit, ecSuccess) << Run1.Output;
      // The old file is untouched by the unfinished copy.
      if (K.OldDestination) {
        EXPECT_EQ(RightOf(C), "old");
      }
    }
    if (K.Changed) {
      ASSERT_TRUE(WriteFileText(Dir + "/" + C + "/left/a.txt", Changed));
    }
    const TAppRun Run2 = Run({"/INI=" + Ini, "/RUN=" + Name});
    EXPECT_EQ(Run2.Exit, ecSuccess) << Run2.Output;
    EXPECT_TRUE(RightOf(C) == (K.Changed ? Changed : Bytes)) << Run2.Output << RunLogsOf(Name);
    EXPECT_EQ(NamesIn(Right), std::vector<std::string>{"a.txt"});
  }
}

} // namespace

namespace {

// A destination that is a shorter start of its source is appended to from
// a whole MiB below its end, and only when the 5 MiB before agree; any other
// old file is replaced by a whole copy.
TEST_F(FaultyFilesRun, AnAppendGoesOnOnlyWhereBothFilesAgree) {
  struct Case {
    const char* Name;
    size_t OldLength;
    long FlipAt; // a byte of the old file differs from the source; -1: none
    bool Appended;
  };
  const Case Cases[] = {
      {"Append Grown", 9 * 1048576 + 524288, -1, true},
      {"Append Differs", 9 * 1048576 + 524288, 6 * 1048576, false},
      {"Append Short", 5 * 1048576 + 524288, -1, false},
  };
  std::string Bytes(14 * 1048576, '\0');
  for (size_t I = 0; I < Bytes.size(); ++I)
    Bytes[I] = char((I * 2654435761u) >> 11);
  int N = 40;
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    const std::string C = MakeCase(N++), Right = Dir + "/" + C + "/right";
    ASSERT_TRUE(WriteFileText(Dir + "/" + C + "/left/a.txt", Bytes));
    std::string Old = Bytes.substr(0, K.OldLength);
    if (K.FlipAt >= 0) Old[size_t(K.FlipAt)] = char(~Old[size_t(K.FlipAt)]);
    ASSERT_TRUE(WriteFileText(Right + "/a.txt", Old));
    struct timespec Before[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (Right + "/a.txt").c_str(), Before, 0), 0);
    const std::string Name = Unique(K.Name);
    StoreProfile(Name, C + "/left", C + "/right",
                 [&](tSyncProfileBase& P) { P.AlwaysAppend = true; });
    const TAppRun Run1 = Run({"/INI=" + Ini, "/RUN=" + Name});
    EXPECT_EQ(Run1.Exit, ecSuccess) << Run1.Output;
    EXPECT_TRUE(RightOf(C) == Bytes) << Run1.Output << RunLogsOf(Name);
    const std::string Logs = RunLogsOf(Name);
    EXPECT_EQ(Logs.find("Appending from ") != std::string::npos, K.Appended) << Logs;
    EXPECT_EQ(NamesIn(Right), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(ModifiedSecond(Right + "/a.txt"), ModifiedSecond(Dir + "/" + C + "/left/a.txt"));
  }
}

} // namespace

namespace {

// An append stopped in the middle, by a kill or by a disk that fails its
// writes, never leaves a grown part of the file under the final name that
// the next run could take for a newer copy: that run ends with the file byte
// for byte, and only then reports success. A failed append gives the old
// file back whole, with its old time.
TEST_F(FaultyFilesRun, AnAppendStoppedInTheMiddleIsCompletedByTheNextRun) {
  struct Case {
    const char* Name;
    bool Kill;          // else every write fails
    bool ChangedSource; // the source changes between the runs
  };
  const Case Cases[] = {
      {"Append Killed", true, false},
      {"Append Killed Changed", true, true},
      {"Append Write Fails", false, false},
  };
  std::string Bytes(14 * 1048576, '\0');
  for (size_t I = 0; I < Bytes.size(); ++I)
    Bytes[I] = char((I * 2654435761u) >> 9);
  std::string Changed = Bytes;
  Changed[10 * 1048576 + 7] = char(~Changed[10 * 1048576 + 7]);
  const size_t OldLength = 9 * 1048576 + 524288;
  int N = 50;
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    const std::string C = MakeCase(N++), Right = Dir + "/" + C + "/right";
    ASSERT_TRUE(WriteFileText(Dir + "/" + C + "/left/a.txt", Bytes));
    ASSERT_TRUE(WriteFileText(Right + "/a.txt", Bytes.substr(0, OldLength)));
    const time_t OldTime = time(nullptr) - 3600;
    struct timespec Before[2] = {{OldTime, 0}, {OldTime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (Right + "/a.txt").c_str(), Before, 0), 0);
    // The source is older than anything the first run writes: the file it
    // leaves unfinished is the newer one by its time.
    struct timespec Source[2] = {{OldTime + 1800, 0}, {OldTime + 1800, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (Dir + "/" + C + "/left/a.txt").c_str(), Source, 0), 0);
    const std::string Name = Unique(K.Name);
    StoreProfile(Name, C + "/left", C + "/right",
                 [&](tSyncProfileBase& P) { P.AlwaysAppend = true; });
    TAppRun Run1;
    {
      FaultEnvironment Env(
          K.Kill
              ? std::vector<std::pair<std::string, std::string>>{{"QV_FAULT_KILL_DIR", Right},
                                                                 {"QV_FAULT_KILL_AFTER", "2097152"}}
              : std::vector<std::pair<std::string, std::string>>{{"QV_FAULT_WRITE_DIR", Right}});
      Run1 = Run({"/INI=" + Ini, "/RUN=" + Name});
    }
    EXPECT_NE(Run1.Exit, ecSuccess) << Run1.Output;
    // Under the final name: the old file whole with its old time, or none.
    struct stat St {};
    if (stat((Right + "/a.txt").c_str(), &St) == 0) {
      EXPECT_TRUE(RightOf(C) == Bytes.substr(0, OldLength)) << RightOf(C).size();
      EXPECT_EQ(St.st_mtim.tv_sec, OldTime);
    }
    if (!K.Kill) {
      EXPECT_EQ(NamesIn(Right), std::vector<std::string>{"a.txt"});
    }
    if (K.ChangedSource) {
      ASSERT_TRUE(WriteFileText(Dir + "/" + C + "/left/a.txt", Changed));
    }
    const TAppRun Run2 = Run({"/INI=" + Ini, "/RUN=" + Name});
    EXPECT_EQ(Run2.Exit, ecSuccess) << Run2.Output;
    EXPECT_TRUE(RightOf(C) == (K.ChangedSource ? Changed : Bytes))
        << RightOf(C).size() << Run2.Output << RunLogsOf(Name);
    EXPECT_EQ(NamesIn(Right), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(ModifiedSecond(Right + "/a.txt"), ModifiedSecond(Dir + "/" + C + "/left/a.txt"));
    // The killed append's file is gone on with, not copied anew.
    EXPECT_EQ(RunLogsOf(Name).find("Going on with the unfinished append") != std::string::npos,
              K.Kill)
        << RunLogsOf(Name);
  }
}

} // namespace

namespace {

// In a two-way profile the interim file of a copy killed in the middle of
// its write is never the source of a copy back: with the left file gone it
// is not carried to the left, and with the left file still there the next
// run completes the right one from it.
TEST_F(FaultyFilesRun, AnUnfinishedCopyIsNeverCopiedBackByATwoWayProfile) {
  struct Case {
    const char* Name;
    bool OldRight; // an older right file that the copy replaces
    bool LeftGoes; // the left file is deleted after the kill
  };
  const Case Cases[] = {
      {"TwoWay New Kept", false, false},
      {"TwoWay New Gone", false, true},
      {"TwoWay Replace Kept", true, false},
      {"TwoWay Replace Gone", true, true},
  };
  std::string Bytes(12 * 1048576, '\0');
  for (size_t I = 0; I < Bytes.size(); ++I)
    Bytes[I] = char((I * 2654435761u) >> 7);
  int N = 60;
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    const std::string C = MakeCase(N++), Left = Dir + "/" + C + "/left",
                      Right = Dir + "/" + C + "/right";
    ASSERT_TRUE(WriteFileText(Left + "/a.txt", Bytes));
    if (!K.OldRight) std::filesystem::remove(Right + "/a.txt");
    const std::string Name = Unique(K.Name);
    StoreProfile(Name, C + "/left", C + "/right", [&](tSyncProfileBase& P) {
      P.AutoResume = true;
      P.RightToLeft = true;
    });
    TAppRun Run1;
    {
      FaultEnvironment Env({{"QV_FAULT_KILL_DIR", Right}, {"QV_FAULT_KILL_AFTER", "7340032"}});
      Run1 = Run({"/INI=" + Ini, "/RUN=" + Name});
    }
    EXPECT_NE(Run1.Exit, ecSuccess) << Run1.Output;
    if (K.LeftGoes) std::filesystem::remove(Left + "/a.txt");
    const TAppRun Run2 = Run({"/INI=" + Ini, "/RUN=" + Name});
    EXPECT_EQ(Run2.Exit, ecSuccess) << Run2.Output << RunLogsOf(Name);
    std::vector<std::string> OnLeft;
    for (const auto& E : std::filesystem::directory_iterator(Left))
      OnLeft.push_back(E.path().filename().string());
    if (K.LeftGoes) {
      // Nothing of the unfinished copy reached the left side; an old right
      // file may go back whole.
      EXPECT_EQ(OnLeft, K.OldRight ? std::vector<std::string>{"a.txt"} : std::vector<std::string>{})
          << RunLogsOf(Name);
      if (K.OldRight) {
        EXPECT_EQ(ReadFileText(Left + "/a.txt"), "old");
      }
    } else {
      EXPECT_EQ(OnLeft, std::vector<std::string>{"a.txt"});
      EXPECT_TRUE(ReadFileText(Left + "/a.txt") == Bytes);
      EXPECT_TRUE(RightOf(C) == Bytes) << RunLogsOf(Name);
    }
    // Whatever stays on the right is the old file or none, beside at most
    // the interim; never a partial file under the final name.
    if (std::filesystem::exists(Right + "/a.txt")) {
      const std::string R = RightOf(C);
      EXPECT_TRUE(R == Bytes || R == "old") << R.size();
    }
  }
}

} // namespace

namespace {

// The destination's share fails its writes: while the profile tolerates
// disconnections the copy waits, opens the file again and goes on where the
// good writes ended; a share that stays away leaves the old file, no
// interim file, and a failed run naming the file.
TEST_F(FaultyFilesRun, FailingWritesAreRetriedThenTheFileIsSkipped) {
  struct Case {
    const char* Name;
    const char* Times; // failing writes; nullptr: all
    bool Tolerate;
    int Exit;
    bool Copied;
  };
  const Case Cases[] = {
      {"Write Once", "1", true, ecSuccess, true},
      {"Write Never", nullptr, false, ecRunFailed, false},
  };
  int N = 20;
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    const std::string C = MakeCase(N++), Right = Dir + "/" + C + "/right";
    const std::string Name = Unique(K.Name);
    StoreProfile(Name, C + "/left", C + "/right", [&](tSyncProfileBase& P) {
      P.TolerateDisconnections = K.Tolerate;
      P.WaitMinutes = K.Tolerate ? 1 : 0;
    });
    std::vector<std::pair<std::string, std::string>> Vars{{"QV_FAULT_WRITE_DIR", Right}};
    if (K.Times) Vars.emplace_back("QV_FAULT_WRITE_TIMES", K.Times);
    TAppRun Run1;
    {
      FaultEnvironment Env(Vars);
      Run1 = Run({"/INI=" + Ini, "/RUN=" + Name});
    }
    EXPECT_EQ(Run1.Exit, K.Exit) << Run1.Output;
    EXPECT_TRUE(RightOf(C) == (K.Copied ? NewText : std::string("old")));
    const std::string Logs = RunLogsOf(Name);
    EXPECT_NE(Logs.find("Schreibfehler bei "), std::string::npos) << Logs;
    if (K.Copied) {
      EXPECT_NE(Logs.find("Neuanfang bei "), std::string::npos) << Logs;
    } else {
      EXPECT_NE(Logs.find(Right + "/a.txt\n"), std::string::npos) << Logs;
    }
    EXPECT_EQ(NamesIn(Right), std::vector<std::string>{"a.txt"});
  }
}

} // namespace

namespace {

// Bytes of a pattern of its own for each seed.
std::string Pattern(size_t Size, unsigned Seed) {
  std::string S(Size, '\0');
  uint32_t X = Seed * 2654435761u + 1;
  for (char& C : S) {
    X = X * 1664525u + 1013904223u;
    C = char(X >> 24);
  }
  return S;
}

void SetMTime(const std::string& Path, time_t T) {
  const struct timespec Times[2] = {{T, 0}, {T, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), Times, 0), 0) << Path;
}

struct timespec MTimeOf(const std::string& Path) {
  struct stat St {};
  return stat(Path.c_str(), &St) == 0 ? St.st_mtim : timespec{-1, 0};
}

bool SameTime(const timespec& A, const timespec& B) {
  return A.tv_sec == B.tv_sec && A.tv_nsec == B.tv_nsec;
}

// A file of 3 MiB is changed in slices all over it and copied by a
// block-level update that is killed after more and more written bytes: the
// making of its working copy, the changed slices and the end. After each
// kill the final name holds the old bytes with the old time; the next run
// whole completes the update, and the run after has nothing to do. Where the
// file system makes no clones, the update is a whole copy, killed alike.
TEST_F(FaultyFilesRun, AKilledBlockLevelUpdateLeavesTheOldFileOrTheNewOne) {
  struct Case {
    const char* Name;
    bool AutoResume, TwoWay;
  };
  const Case Cases[] = {
      {"Partial Kill", false, false},
      {"Partial Kill Resume", true, false},
      {"Partial Kill TwoWay", false, true},
  };
  const size_t Size = 3 * 1048576;
  const std::string Old = Pattern(Size, 1);
  std::string New = Old;
  // Forty changed slices spread over the file, and a shorter end.
  for (size_t I = 0; I < 40; ++I)
    New[(I * 77773 + 1000) % Size] ^= 0x5a;
  New.resize(Size - 5000);
  int N = 70;
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    const std::string C = MakeCase(N++), Left = Dir + "/" + C + "/left/a.bin",
                      Right = Dir + "/" + C + "/right/a.bin";
    std::filesystem::remove(Dir + "/" + C + "/left/a.txt");
    std::filesystem::remove(Dir + "/" + C + "/right/a.txt");
    ASSERT_TRUE(WriteFileText(Left, Old));
    const time_t OldTime = time(nullptr) - 7200;
    SetMTime(Left, OldTime);
    const std::string Name = Unique(K.Name);
    StoreProfile(Name, C + "/left", C + "/right", [&](tSyncProfileBase& P) {
      P.PartialFileUpdating = true;
      P.AutoResume = K.AutoResume;
      P.RightToLeft = K.TwoWay;
    });
    // The first copy stores the digests of the slices.
    const TAppRun First = Run({"/INI=" + Ini, "/RUN=" + Name});
    ASSERT_EQ(First.Exit, ecSuccess) << First.Output;
    ASSERT_TRUE(ReadFileText(Right) == Old);
    const timespec OldRightTime = MTimeOf(Right);

    ASSERT_TRUE(WriteFileText(Left, New));
    SetMTime(Left, OldTime + 3600);
    const timespec NewTime = MTimeOf(Left);
    // Kill points from the first written bytes to past the whole file: the
    // working copy takes the first 3 MiB, the changed slices follow.
    const long long KillAfter[] = {1,       2048,    40000,   400000,  1048576, 2200000, 3140000,
                                   3146000, 3160000, 3180000, 3200000, 3220000, 3400000};
    int Killed = 0, Index = 0;
    for (long long After : KillAfter) {
      // The other profiles at every other point only: the run stays short.
      if ((K.AutoResume || K.TwoWay) && Index++ % 2 == 1) continue;
      SCOPED_TRACE("killed after " + std::to_string(After) + " bytes");
      const std::vector<std::string> TempBefore = SortedNamesIn(Temp);
      TAppRun R;
      {
        FaultEnvironment Env({{"QV_FAULT_KILL_DIR", Dir + "/" + C + "/right"},
                              {"QV_FAULT_KILL_AFTER", std::to_string(After)}});
        R = Run({"/INI=" + Ini, "/RUN=" + Name});
      }
      const std::string Now = ReadFileText(Right);
      const timespec T = MTimeOf(Right);
      if (R.Exit != ecSuccess)
        ++Killed;
      else
        EXPECT_EQ(SortedNamesIn(Temp), TempBefore) << "a run that ended by itself left a file";
      // The left file is never touched.
      ASSERT_TRUE(ReadFileText(Left) == New);
      if (Now == Old) {
        EXPECT_TRUE(SameTime(T, OldRightTime)) << "the old file with another time";
      } else {
        ASSERT_TRUE(Now == New) << "neither the old file nor the new one: " << Now.size()
                                << " bytes\n"
                                << R.Output << RunLogsOf(Name);
        EXPECT_TRUE(SameTime(T, NewTime)) << "the new file without the source's time";
        break;
      }
    }
    // A clone of the old file writes no bytes: only the slices meet the kills.
    const bool Clones = FilesCloneIn(Dir + "/" + C + "/right");
    EXPECT_GT(Killed, Clones ? 1 : 3) << "the kills came too late to test anything";

    // The runs that end by themselves leave no temporary file.
    const std::vector<std::string> TempBefore = SortedNamesIn(Temp);
    const TAppRun Done = Run({"/INI=" + Ini, "/RUN=" + Name});
    EXPECT_EQ(Done.Exit, ecSuccess) << Done.Output;
    EXPECT_TRUE(ReadFileText(Right) == New) << RunLogsOf(Name);
    EXPECT_TRUE(ReadFileText(Left) == New);
    EXPECT_TRUE(SameTime(MTimeOf(Right), NewTime));
    EXPECT_NE(RunLogsOf(Name).find(Clones ? "Partial update of " : "a whole copy is cheaper"),
              std::string::npos)
        << RunLogsOf(Name);
    EXPECT_EQ(NamesIn(Dir + "/" + C + "/right"), std::vector<std::string>{"a.bin"});
    const TAppRun Again = Run({"/INI=" + Ini, "/RUN=" + Name});
    EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output;
    EXPECT_NE(Again.Output.find("Es gab nichts zu tun"), std::string::npos) << Again.Output;
    EXPECT_EQ(SortedNamesIn(Temp), TempBefore);
  }
}

// A versioned mirror of f1 and f10 to f19, whose names share all but their
// last characters, onto a disk that fills during the run, by the system's
// copy function and parallel copiers: no file ends with another file's
// bytes, and every replaced file is kept as a version. The run after, with
// room again, completes the mirror.
TEST_F(FaultyFilesRun, AVersionedMirrorOntoAFullDiskMixesNoFilesAndLosesNoVersion) {
  const std::string C = MakeCase(75), Left = Dir + "/" + C + "/left",
                    Right = Dir + "/" + C + "/right";
  std::filesystem::remove(Left + "/a.txt");
  std::filesystem::remove(Right + "/a.txt");
  struct TFile {
    std::string Old, New;
  };
  std::map<std::string, TFile> Files;
  for (int N : {1, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19})
    Files["f" + std::to_string(N)] = {Pattern(150000, unsigned(100 + N)),
                                      Pattern(200000, unsigned(N))};
  // A large one, more than the disk has room for.
  Files["large"] = {Pattern(300000, 99), Pattern(21 * 1048576, 98)};
  std::map<std::string, std::string> Owner; // content -> the name it belongs to
  const time_t OldTime = time(nullptr) - 7200;
  for (const auto& [F, Bytes] : Files) {
    ASSERT_TRUE(WriteFileText(Left + "/" + F, Bytes.New));
    ASSERT_TRUE(WriteFileText(Right + "/" + F, Bytes.Old));
    SetMTime(Right + "/" + F, OldTime);
    Owner[Bytes.New] = Owner[Bytes.Old] = F;
  }
  const std::string Name = Unique("Versions Full");
  StoreProfile(Name, C + "/left", C + "/right", [](tSyncProfileBase& P) {
    P.MultipleVersions = true;
    P.MaxVersions = 5;
    P.StoredUseWindowsAPIForProfile = P.CopyADS = true;
    P.MaxParallelCopiers = 4;
  });
  // Each final name holds its old file or its new one; every file below
  // the right side holds the bytes of its own name's; each old file is
  // there once, under its name or as a version of it.
  auto Check = [&](bool Complete) {
    std::map<std::string, int> OldsKept;
    for (const auto& E : std::filesystem::recursive_directory_iterator(Right)) {
      if (!E.is_regular_file()) continue;
      const std::string File = E.path().filename().string();
      const std::string Bytes = ReadFileText(E.path().string());
      const auto It = Owner.find(Bytes);
      if (It == Owner.end()) {
        ADD_FAILURE() << E.path() << " holds bytes of no file";
        continue;
      }
      // "f1" owns "f1" and "f1.$2$" but not "f10".
      const std::string& F = It->second;
      EXPECT_TRUE(File.compare(0, F.size(), F) == 0 &&
                  (File.size() == F.size() || !isdigit((unsigned char)File[F.size()])))
          << E.path() << " holds the bytes of " << F;
      if (Bytes == Files[F].Old) ++OldsKept[F];
    }
    for (const auto& [F, Bytes] : Files) {
      EXPECT_EQ(OldsKept[F], 1) << "the old " << F << " is lost or kept twice";
      const std::string Now = ReadFileText(Right + "/" + F);
      EXPECT_TRUE(Now == Bytes.New || (!Complete && Now == Bytes.Old))
          << F << " holds " << Now.size() << " bytes";
    }
  };
  TAppRun Full;
  {
    FaultEnvironment Env({{"QV_FAULT_FULL_DIR", Right}, {"QV_FAULT_FULL_AFTER", "1000000"}});
    Full = Run({"/INI=" + Ini, "/RUN=" + Name});
  }
  EXPECT_NE(Full.Exit, ecSuccess) << Full.Output;
  {
    SCOPED_TRACE("after the run onto the full disk");
    Check(false);
  }
  const TAppRun Room = Run({"/INI=" + Ini, "/RUN=" + Name});
  EXPECT_EQ(Room.Exit, ecSuccess) << Room.Output << RunLogsOf(Name);
  {
    SCOPED_TRACE("after the run with room");
    Check(true);
  }
}

} // namespace

namespace {

// A run killed with -9 stores no result: its start, stored before it
// works, tells "/LIST" and the next start of the profile that it did not
// end, while the profile's lock says no process runs it any more.
namespace fs = std::filesystem;

TEST_F(FaultyFilesRun, AKilledRunIsNamedByListAndByTheNextStart) {
  const std::string Name = Unique("Killed");
  StoreProfile(Name, "left", "right");
  const TAppRun First = Run({"/INI=" + Ini, "/RUN=" + Name});
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output;
  const std::string Before = ListedStart(Name);
  ASSERT_TRUE(RegexSearch(Before, "^Letzter Start: .+ \\(.+\\)$")) << Before;
  ASSERT_EQ(Before.find("did not end"), std::string::npos) << Before;

  // Held once its first file is in place, then killed there.
  for (const char* F : {"b.txt", "c.txt"})
    ASSERT_TRUE(WriteFileText(Dir + "/left/" + F, F));
  const std::string Go = Dir + "/go";
  std::unique_ptr<TStartedApp> App;
  {
    FaultEnvironment Hold({{"QV_FAULT_HOLD_DIR", fs::canonical(Dir + "/right").string()},
                           {"QV_FAULT_HOLD_UNTIL", Go}});
    App = std::make_unique<TStartedApp>(std::vector<std::string>{"/INI=" + Ini, "/RUN=" + Name},
                                        Home, Dir);
  }
  const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto OneCopied = [&] {
    return fs::exists(Dir + "/right/b.txt") || fs::exists(Dir + "/right/c.txt");
  };
  while (!OneCopied() && std::chrono::steady_clock::now() < End)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(OneCopied()) << App->Output;
  // While it runs, its start is the last one, and it runs.
  const std::string Running = ListedStart(Name);
  std::smatch M;
  ASSERT_TRUE(std::regex_search(Running, M, std::regex("^Letzter Start: ([^(]+) \\(läuft\\)$")))
      << Running;
  const std::string Started = M[1].str();
  ASSERT_EQ(kill(App->Pid, SIGKILL), 0);
  EXPECT_EQ(App->Wait(std::chrono::seconds(30)), 128 + SIGKILL) << App->Output;
  ASSERT_TRUE(WriteFileText(Go, "go"));

  const std::string Said = "The run that started at " + Started + " did not end.";
  EXPECT_EQ(ListedStart(Name), "Letzter Start: " + Started + " (" + Said + ")");
  // Asked again: still so, until a run ends.
  EXPECT_EQ(ListedStart(Name), "Letzter Start: " + Started + " (" + Said + ")");

  const TAppRun Next = Run({"/INI=" + Ini, "/RUN=" + Name});
  EXPECT_EQ(Next.Exit, ecSuccess) << Next.Output;
  EXPECT_NE(Next.Output.find("]: " + Said), std::string::npos) << Next.Output;
  EXPECT_NE(LogsText().find(Said + "\n"), std::string::npos) << LogsText();
  EXPECT_EQ(Files("right"), Files("left")) << Next.Output;
  // The run that ended is the last start, with its result.
  const std::string After = ListedStart(Name);
  EXPECT_TRUE(RegexSearch(After, "^Letzter Start: .+ \\(.+\\)$")) << After;
  EXPECT_EQ(After.find("did not end"), std::string::npos) << After;
  const TAppRun Again = Run({"/INI=" + Ini, "/RUN=" + Name});
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output;
  EXPECT_EQ(Again.Output.find("did not end"), std::string::npos) << Again.Output;
}

} // namespace
