// Whole runs of a profile over real temp folders, from the run driver down
// to the copier: a one-way exact mirror of a generated tree with renames,
// deletions, read-only files and names with spaces and accents; two-way
// runs with the database of file states; a file that cannot be read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "../SyncProfileRunTestSupport.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncProfileSharedClass.h"
#include "TestLabels.h"

namespace {

namespace fs = std::filesystem;

// The bytes of a file listed with Size, read in one go and then to its end:
// a block buffer for each of thousands of small files cost more than the run.
std::string BytesOf(const fs::path& Path, size_t Size) {
  std::ifstream F(Path, std::ios::binary);
  std::string S(Size, '\0');
  F.read(S.data(), std::streamsize(Size));
  S.resize(size_t(F.gcount()));
  for (char B[4096]; F.read(B, sizeof B) || F.gcount() > 0;)
    S.append(B, size_t(F.gcount()));
  return S;
}

// What a tree holds, one line per item: type, mode, size, modification time
// in 100 ns steps and the bytes of a file. Folder times are left out: the
// copies inside a folder change its time.
std::map<std::string, std::string> TreeState(const std::string& Root) {
  std::map<std::string, std::string> M;
  for (auto It = fs::recursive_directory_iterator(Root); It != fs::recursive_directory_iterator();
       ++It) {
    const std::string Rel = fs::relative(It->path(), Root).string();
    struct stat St {};
    if (lstat(It->path().c_str(), &St) != 0) {
      M[Rel] = "unreadable";
      continue;
    }
    char Head[96];
    if (S_ISDIR(St.st_mode)) {
      snprintf(Head, sizeof Head, "dir %04o", unsigned(St.st_mode & 07777));
      M[Rel] = Head;
      continue;
    }
    const long long T = (long long)St.st_mtim.tv_sec * 10000000 + St.st_mtim.tv_nsec / 100;
    snprintf(Head, sizeof Head, "file %04o %lld %lld ", unsigned(St.st_mode & 07777),
             (long long)St.st_size, T);
    M[Rel] = Head + BytesOf(It->path(), size_t(St.st_size));
  }
  return M;
}

// The first difference of two tree states, empty when they are equal.
std::string FirstDifference(const std::map<std::string, std::string>& A,
                            const std::map<std::string, std::string>& B) {
  for (const auto& [K, V] : A) {
    auto It = B.find(K);
    if (It == B.end()) return "only left: " + K;
    if (It->second != V) return "differs: " + K + " [" + V + "] [" + It->second + "]";
  }
  for (const auto& [K, V] : B)
    if (!A.count(K)) return "only right: " + K;
  return std::string();
}

void WriteAt(const std::string& Path, const std::string& Bytes, time_t Sec, long Nsec) {
  fs::create_directories(fs::path(Path).parent_path());
  ASSERT_TRUE(WriteFileText(Path, Bytes)) << Path;
  const timespec T[2] = {{Sec, Nsec}, {Sec, Nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), T, 0), 0) << Path;
}

class SyncProfileRunWholeSync : public TWholeRunTest {
protected:
  // Unattended deletions and replacements are allowed.
  std::unique_ptr<TWholeRun> Make(const char* What) {
    auto P = MakeRun("WholeSync ", What);
    AllowUnattendedChanges(*P);
    return P;
  }
  bool RunIt(TWholeRun& P) { return P.Run(itNormal, true, false, false, false, 1); }

  const time_t T0 = time(nullptr) - 30 * 86400;
};

// A generated tree mirrored to an empty right side, then renames,
// deletions, changes and additions on the left, mirrored again; a third
// run has nothing to do. A small tree (1,800 files a side): the speed of
// large trees is bench/bench_WholeRun's.
QV_DATABASE_SUITE(SyncProfileRunWholeSync);

TEST_F(SyncProfileRunWholeSync, ExactMirrorOfAGeneratedTree_Slow) {
  const int Folders = 30, PerFolder = 60;
  auto FolderName = [](int d) {
    static const char* const Kinds[] = {"dir %03d", "Ordner é %03d", "Bände %03d", "sub %03d"};
    char B[64];
    snprintf(B, sizeof B, Kinds[d % 4], d);
    return std::string(B);
  };
  for (int d = 0; d < Folders; ++d) {
    // Every tenth folder sits one level deeper, below its predecessor.
    const std::string Dir =
        F.Left + "/" + (d % 10 == 9 ? FolderName(d - 1) + "/" : std::string()) + FolderName(d);
    for (int f = 0; f < PerFolder; ++f) {
      char N[64];
      snprintf(N, sizeof N, f % 3 ? "file %04d.txt" : "Äpfel und Birnen %04d.dat", f);
      const std::string P = Dir + "/" + N;
      WriteAt(P, "content " + std::to_string(d * PerFolder + f), T0 - d * 60 - f,
              (f % 1000) * 100000L);
      if (f % 50 == 7) chmod(P.c_str(), 0444);
    }
  }
  fs::create_directories(F.Left + "/empty folder");
  {
    auto P = Make("mirror 1");
    P->ExactMirrorDeletes = true;
    P->DetectRenamedFiles = P->DetectMovedFiles = true;
    EXPECT_TRUE(RunIt(*P)) << UTF8Encode(P->LastRunReport);
    EXPECT_EQ(FirstDifference(TreeState(F.Left), TreeState(F.Right)), "");
  }
  // Changes on the left: renames, deletions, new content, new files, a
  // folder removed with its files, a read-only file replaced.
  for (int d = 0; d < Folders / 10; ++d) {
    const std::string Dir = F.Left + "/" + FolderName(d * 4);
    fs::rename(Dir + "/file 0001.txt", Dir + "/renamed 0001.txt");
    fs::remove(Dir + "/file 0002.txt");
    WriteAt(Dir + "/file 0004.txt", "changed " + std::to_string(d), T0 + 3600, 500);
    WriteAt(Dir + "/new file " + std::to_string(d) + ".txt", "new", T0 + 7200, 0);
  }
  chmod((F.Left + "/" + FolderName(0) + "/Äpfel und Birnen 0057.dat").c_str(), 0644);
  WriteAt(F.Left + "/" + FolderName(0) + "/Äpfel und Birnen 0057.dat", "was read-only", T0 + 60, 0);
  fs::remove_all(F.Left + "/" + FolderName(1));
  {
    auto P = Make("mirror 2");
    P->ExactMirrorDeletes = true;
    P->DetectRenamedFiles = P->DetectMovedFiles = true;
    EXPECT_TRUE(RunIt(*P)) << UTF8Encode(P->LastRunReport);
    EXPECT_EQ(FirstDifference(TreeState(F.Left), TreeState(F.Right)), "");
    EXPECT_NE(P->LastRunReport.find(u"gelöscht"), UnicodeString::npos)
        << UTF8Encode(P->LastRunReport);
  }
  {
    auto P = Make("mirror 3");
    P->ExactMirrorDeletes = true;
    EXPECT_TRUE(RunIt(*P)) << UTF8Encode(P->LastRunReport);
    EXPECT_EQ(P->LastRunReport, u"Es gab nichts zu tun.");
  }
}

// Two-way with the database of file states: a first run joins both sides,
// changes on both sides follow, the second run carries both sides' changes
// over, and a third has nothing to do.
TEST_F(SyncProfileRunWholeSync, TwoWayWithTheDatabaseKeepsTheChangesOfBothSides) {
  const UnicodeString SavedDatabasePath = ProgramSettings.DatabasePath.str();
  const UnicodeString SavedMachineFolder = tSyncProfilePrep::MachineDatabaseFolder;
  ProgramSettings.DatabasePath = UTF8Decode(F.Tmp.File("db"));
  tSyncProfilePrep::MachineDatabaseFolder = UTF8Decode(F.Tmp.File("default"));
  auto TwoWay = [&](const char* What) {
    auto P = Make(What);
    P->LeftToRight = P->RightToLeft = true;
    P->UseReferenceList = true;
    P->DetectDateConflicts = true;
    P->SCAction = scaDeletePermanently;
    return P;
  };
  for (const char* N : {"a", "b", "c", "d"})
    WriteAt(F.Left + "/" + N + ".txt", N, T0, 0);
  WriteAt(F.Right + "/right only.txt", "r", T0, 0);
  WriteAt(F.Left + "/sub/inner.txt", "inner", T0, 0);
  {
    auto P = TwoWay("two-way");
    EXPECT_TRUE(RunIt(*P)) << UTF8Encode(P->LastRunReport);
    EXPECT_EQ(FirstDifference(TreeState(F.Left), TreeState(F.Right)), "");
  }
  WriteAt(F.Left + "/a.txt", "a changed on the left", T0 + 600, 0);
  fs::remove(F.Left + "/b.txt");
  WriteAt(F.Left + "/new left.txt", "L", T0 + 600, 0);
  WriteAt(F.Right + "/c.txt", "c changed on the right", T0 + 900, 0);
  fs::remove(F.Right + "/d.txt");
  WriteAt(F.Right + "/sub/new right.txt", "R", T0 + 900, 0);
  {
    auto P = TwoWay("two-way");
    EXPECT_TRUE(RunIt(*P)) << UTF8Encode(P->LastRunReport);
    EXPECT_EQ(FirstDifference(TreeState(F.Left), TreeState(F.Right)), "");
    EXPECT_EQ(ReadFileText(F.Right + "/a.txt"), "a changed on the left");
    EXPECT_EQ(ReadFileText(F.Left + "/c.txt"), "c changed on the right");
    EXPECT_FALSE(fs::exists(F.Right + "/b.txt"));
    EXPECT_FALSE(fs::exists(F.Left + "/d.txt"));
    EXPECT_EQ(ReadFileText(F.Right + "/new left.txt"), "L");
    EXPECT_EQ(ReadFileText(F.Left + "/sub/new right.txt"), "R");
    // Records that were current already are no failed updates: the
    // database is saved as complete.
    EXPECT_EQ(P->DatabaseUpdatesFailed.load(), 0);
  }
  {
    auto P = TwoWay("two-way");
    EXPECT_TRUE(RunIt(*P)) << UTF8Encode(P->LastRunReport);
    EXPECT_EQ(P->LastRunReport, u"Es gab nichts zu tun.");
  }
  ProgramSettings.DatabasePath = SavedDatabasePath;
  tSyncProfilePrep::MachineDatabaseFolder = SavedMachineFolder;
}

// A user's two-way run where the machine's database folder is root's and
// closed to the user: the configured folder serves, the log says the other
// was not looked into, and the run succeeds (it failed with "Permission
// denied" on every machine where root had run the program once).
TEST_F(SyncProfileRunWholeSync, AMachineDatabaseFolderClosedToTheUserIsPassedOver) {
  const UnicodeString SavedDatabasePath = ProgramSettings.DatabasePath.str();
  const UnicodeString SavedMachineFolder = tSyncProfilePrep::MachineDatabaseFolder;
  const std::string Machine = F.Tmp.File("machine-db");
  ASSERT_EQ(mkdir(Machine.c_str(), 0700), 0);
  ProgramSettings.DatabasePath = UTF8Decode(F.Tmp.File("db"));
  tSyncProfilePrep::MachineDatabaseFolder = UTF8Decode(Machine);
  WriteAt(F.Left + "/a.txt", "a", T0, 0);
  if (geteuid() == 0) {
    for (const std::string& D : {F.Left, F.Right, F.Logs, F.Tmp.File("")}) {
      ASSERT_EQ(chown(D.c_str(), 65534, 65534), 0) << D;
    }
    ASSERT_EQ(chown((F.Left + "/a.txt").c_str(), 65534, 65534), 0);
  } else {
    ASSERT_EQ(chmod(Machine.c_str(), 0), 0);
  }
  const std::string Failure = RunAsNobody([&]() -> std::string {
    auto P = Make("closed machine folder");
    P->LeftToRight = P->RightToLeft = true;
    P->UseReferenceList = true;
    if (!RunIt(*P)) return "run failed: " + UTF8Encode(P->LastRunReport);
    if (ReadFileText(F.Right + "/a.txt") != "a") return "a.txt not copied";
    if (F.AllLogs().find("cannot be searched by this user") == std::string::npos)
      return "the log does not name the folder: " + F.AllLogs();
    return std::string();
  });
  chmod(Machine.c_str(), 0700);
  EXPECT_EQ(Failure, "");
  ProgramSettings.DatabasePath = SavedDatabasePath;
  tSyncProfilePrep::MachineDatabaseFolder = SavedMachineFolder;
}

// A file the run's user may not read is reported and the others are
// copied; the run's report tells of the error.
TEST_F(SyncProfileRunWholeSync, UnreadableFileIsReportedAndTheRestCopied) {
  for (const std::string& D : {F.Left, F.Right, F.Logs, F.Tmp.File("")}) {
    if (geteuid() == 0) {
      ASSERT_EQ(chown(D.c_str(), 65534, 65534), 0) << D;
    }
  }
  const std::string Failure = RunAsNobody([&]() -> std::string {
    if (!WriteFileText(F.Left + "/readable.txt", "ok") ||
        !WriteFileText(F.Left + "/secret.txt", "no") || chmod((F.Left + "/secret.txt").c_str(), 0))
      return "cannot set up the files";
    auto P = Make("unreadable");
    RunIt(*P);
    std::string Msg;
    if (ReadFileText(F.Right + "/readable.txt") != "ok") Msg += "readable.txt not copied; ";
    if (fs::exists(F.Right + "/secret.txt")) Msg += "secret.txt appeared on the right; ";
    if (P->LastRunReport.find(u"Fehler bei 1 Dateien") == UnicodeString::npos ||
        !ResultTextMeansFailure(P->LastRunReport))
      Msg += "report: " + UTF8Encode(P->LastRunReport);
    return Msg;
  });
  EXPECT_EQ(Failure, "");
}

} // namespace

namespace {

ino_t InodeOf(const std::string& P) {
  struct stat St {};
  return ::stat(P.c_str(), &St) == 0 ? St.st_ino : 0;
}

// A folder renamed on the left is renamed on the right (its files keep
// their inodes: moved, not copied and deleted); a folder whose rename
// cannot happen because its target is taken keeps the old folder and its
// files move one by one, so neither folder goes missing.
TEST_F(SyncProfileRunWholeSync, RenamedFolderIsRenamedOnTheOtherSide) {
  for (int f = 0; f < 20; ++f)
    WriteAt(F.Left + "/photos/p" + std::to_string(f) + ".jpg", std::string(100 + f, 'x'), T0, 0);
  WriteAt(F.Left + "/keep.txt", "k", T0, 0);
  auto Mirror = [&](const char* What) {
    auto P = Make(What);
    P->ExactMirrorDeletes = true;
    P->DetectMovedFiles = P->DetectRenamedFiles = true;
    return P;
  };
  {
    auto P = Mirror("folder move");
    EXPECT_TRUE(RunIt(*P)) << UTF8Encode(P->LastRunReport);
  }
  const ino_t Before = InodeOf(F.Right + "/photos/p3.jpg");
  ASSERT_NE(Before, 0u);
  fs::rename(F.Left + "/photos", F.Left + "/pictures");
  {
    auto P = Mirror("folder move");
    EXPECT_TRUE(RunIt(*P)) << UTF8Encode(P->LastRunReport);
    EXPECT_EQ(FirstDifference(TreeState(F.Left), TreeState(F.Right)), "");
  }
  EXPECT_FALSE(fs::exists(F.Right + "/photos"));
  EXPECT_EQ(InodeOf(F.Right + "/pictures/p3.jpg"), Before) << "copied instead of moved";
  ThreadRunLog().CloseFile();
  std::string Logs;
  for (const auto& E : fs::directory_iterator(F.Logs))
    Logs += ReadFileText(E.path());
  EXPECT_NE(Logs.find("Ordner umbenannt: "), std::string::npos) << Logs;
}

// A folder rename that fails (the right side may not be changed) falls back
// to moving its files one by one; when those fail too, the old folder and
// every file in it are still there and the run reports the failure.
TEST_F(SyncProfileRunWholeSync, FailedFolderRenameLosesNothing) {
  for (const std::string& D : {F.Left, F.Right, F.Logs, F.Tmp.File("")}) {
    if (geteuid() == 0) {
      ASSERT_EQ(chown(D.c_str(), 65534, 65534), 0) << D;
    }
  }
  const std::string Failure = RunAsNobody([&]() -> std::string {
    for (int f = 0; f < 5; ++f)
      if (!WriteFileText(F.Left + "/photos/p" + std::to_string(f) + ".jpg",
                         std::string(10 + f, 'x')))
        if (!(fs::create_directories(F.Left + "/photos") &&
              WriteFileText(F.Left + "/photos/p" + std::to_string(f) + ".jpg",
                            std::string(10 + f, 'x'))))
          return "cannot set up the files";
    auto Mirror = [&]() {
      auto P = Make("failed folder move");
      P->ExactMirrorDeletes = true;
      P->DetectMovedFiles = P->DetectRenamedFiles = true;
      return P;
    };
    Mirror()->Run(itNormal, true, false, false, false, 1);
    if (!fs::exists(F.Right + "/photos/p3.jpg")) return "first run did not copy";
    fs::rename(F.Left + "/photos", F.Left + "/pictures");
    chmod(F.Right.c_str(), 0555);
    auto P = Mirror();
    const bool Ran = P->Run(itNormal, true, false, false, false, 1);
    chmod(F.Right.c_str(), 0755);
    std::string Msg;
    for (int f = 0; f < 5; ++f)
      if (ReadFileText(F.Right + "/photos/p" + std::to_string(f) + ".jpg") !=
              std::string(10 + f, 'x') &&
          ReadFileText(F.Right + "/pictures/p" + std::to_string(f) + ".jpg") !=
              std::string(10 + f, 'x'))
        Msg += "p" + std::to_string(f) + " lost; ";
    if (Ran) Msg += "the run ended as a success; ";
    if (P->SR->FilesWithErrors.load() == 0 || !ResultTextMeansFailure(P->LastRunReport))
      Msg += "report: " + UTF8Encode(P->LastRunReport) + "; ";
    P.reset();
    ThreadRunLog().CloseFile();
    std::string Logs;
    for (const auto& E : fs::directory_iterator(F.Logs))
      Logs += ReadFileText(E.path());
    if (Logs.find("Ordner kann nicht verschoben bzw. umbenannt werden: ") == std::string::npos ||
        Logs.find("Die enthaltenen Dateien werden nun einzeln verschoben.") == std::string::npos)
      Msg += "log: " + Logs;
    return Msg;
  });
  EXPECT_EQ(Failure, "");
}

} // namespace
