// Whole runs and the times and modes of folders: after the run that copied
// them the destination folders have their source's times and modes (also
// read-only folders, copied by an ordinary user), or with propagated times
// the time of the newest item below them; a second run has nothing to do.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "../SyncProfileRunTestSupport.h"

namespace {

namespace fs = std::filesystem;

// Every folder below Root: mode and modification time in 100 ns steps.
std::map<std::string, std::string> FolderState(const std::string& Root) {
  std::map<std::string, std::string> M;
  for (auto It = fs::recursive_directory_iterator(Root); It != fs::recursive_directory_iterator();
       ++It) {
    struct stat St {};
    if (lstat(It->path().c_str(), &St) != 0 || !S_ISDIR(St.st_mode)) continue;
    M[fs::relative(It->path(), Root).string()] =
        std::to_string(St.st_mode & 07777) + " " +
        std::to_string((long long)St.st_mtim.tv_sec * 10000000 + St.st_mtim.tv_nsec / 100);
  }
  return M;
}

std::string Differences(const std::map<std::string, std::string>& A,
                        const std::map<std::string, std::string>& B) {
  std::string D;
  for (const auto& [K, V] : A) {
    auto It = B.find(K);
    if (It == B.end())
      D += "only left: " + K + "\n";
    else if (It->second != V)
      D += K + ": [" + V + "] [" + It->second + "]\n";
  }
  for (const auto& [K, V] : B)
    if (!A.count(K)) D += "only right: " + K + "\n";
  return D;
}

void SetTime(const std::string& Path, time_t Sec, long Nsec) {
  const timespec T[2] = {{Sec, Nsec}, {Sec, Nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), T, AT_SYMLINK_NOFOLLOW), 0) << Path;
}

long long MTime(const std::string& Path) {
  struct stat St {};
  if (lstat(Path.c_str(), &St) != 0) return -1;
  return (long long)St.st_mtim.tv_sec * 10000000 + St.st_mtim.tv_nsec / 100;
}

class WholeRunFolderTimes : public TWholeRunTest {
protected:
  const time_t T0 = time(nullptr) - 40 * 86400;

  // A tree of folders with files at several depths, given their times last
  // (deepest first), with the modes of the table; read-only ones included.
  void MakeTree() {
    for (const char* P : {"a/one.txt", "a/b/two.txt", "a/b/c/three.txt", "ro/inner/four.txt",
                          "ro/five.txt", "private/six.txt", "empty/"}) {
      const std::string Full = F.Left + "/" + P;
      if (Full.back() == '/')
        fs::create_directories(Full);
      else
        WriteFileAt(Full, P, T0 + long(Full.size()) * 97);
    }
    struct {
      const char* Path;
      mode_t Mode;
      long Offset;
    } const Folders[] = {{"a/b/c", 0755, 11},    {"a/b", 0750, 12}, {"a", 0755, 13},
                         {"ro/inner", 0555, 14}, {"ro", 0555, 15},  {"private", 0700, 16},
                         {"empty", 0711, 17}};
    for (const auto& D : Folders) {
      const std::string Full = F.Left + "/" + D.Path;
      ASSERT_EQ(chmod(Full.c_str(), D.Mode), 0);
      SetTime(Full, T0 - D.Offset * 3600, D.Offset * 1000100L);
    }
  }
  std::unique_ptr<TWholeRun> Mirror(const char* What) {
    auto P = MakeRun("FolderTimes ", What);
    P->UA_DeleteFiles = P->UA_OverwriteNewer = P->UA_OverwriteReadOnly = true;
    P->ExactMirrorDeletes = true;
    return P;
  }
  // Runs the profile as uid and gid 65534 when the test runs as root (the
  // tree handed over to that user first); empty when the run went well.
  std::string RunAsOrdinaryUser(TWholeRun& P) {
    if (geteuid() == 0) {
      for (const auto& E : fs::recursive_directory_iterator(F.Tmp.path()))
        if (lchown(E.path().c_str(), 65534, 65534) != 0) return "cannot hand over the tree";
      if (lchown(F.Tmp.path().c_str(), 65534, 65534) != 0) return "cannot hand over the tree";
    }
    return RunAsNobody([&]() -> std::string {
      return P.Run(itNormal, true, false, false, false, 1)
                 ? std::string()
                 : "run failed: " + UTF8Encode(P.LastRunReport);
    });
  }
};

// One mirror gives every folder its source's mode and time, read-only
// folders included (an ordinary user copies into them); the second run has
// nothing to do and changes nothing.
TEST_F(WholeRunFolderTimes, OneMirrorGivesEveryFolderItsSourceTimeAndMode) {
  MakeTree();
  const auto Source = FolderState(F.Left);
  {
    auto P = Mirror("first");
    P->AdjustFolderTimes = true;
    EXPECT_EQ(RunAsOrdinaryUser(*P), "");
  }
  EXPECT_EQ(Differences(Source, FolderState(F.Right)), "");
  EXPECT_EQ(ReadFileText(F.Right + "/ro/inner/four.txt"), "ro/inner/four.txt");
  {
    auto P = Mirror("second");
    P->AdjustFolderTimes = true;
    EXPECT_TRUE(P->Run(itNormal, true, false, false, false, 1));
    EXPECT_EQ(UTF8Encode(P->LastRunReport), "Es gab nichts zu tun.");
  }
  EXPECT_EQ(Differences(Source, FolderState(F.Right)), "");
  EXPECT_EQ(Differences(Source, FolderState(F.Left)), "");
}

// A file replaced in a deep folder: its folders' times are set back after
// the copy changed them, the untouched folders keep theirs.
TEST_F(WholeRunFolderTimes, AReplacedFileLeavesItsFoldersTimesAsTheSourcesAre) {
  MakeTree();
  {
    auto P = Mirror("first");
    P->AdjustFolderTimes = true;
    ASSERT_TRUE(P->Run(itNormal, true, false, false, false, 1));
  }
  WriteFileAt(F.Left + "/a/b/c/three.txt", "changed", T0 + 5000);
  fs::remove(F.Left + "/a/one.txt");
  SetTime(F.Left + "/a/b/c", T0 - 99 * 3600, 0);
  SetTime(F.Left + "/a", T0 - 98 * 3600, 0);
  const auto Source = FolderState(F.Left);
  {
    auto P = Mirror("second");
    P->AdjustFolderTimes = true;
    EXPECT_TRUE(P->Run(itNormal, true, false, false, false, 1));
  }
  EXPECT_EQ(Differences(Source, FolderState(F.Right)), "");
  EXPECT_FALSE(fs::exists(F.Right + "/a/one.txt"));
}

// Propagated times: each destination folder gets the time of the newest
// file or folder below it, also when a newer subfolder holds an older file
// than its parent's own; the source keeps its times.
TEST_F(WholeRunFolderTimes, PropagatedTimesAreThoseOfTheNewestItemBelow) {
  WriteFileAt(F.Left + "/top/old.txt", "old", T0);
  WriteFileAt(F.Left + "/top/sub/newer.txt", "newer", T0 + 7200);
  WriteFileAt(F.Left + "/top/sub/deep/newest.txt", "newest", T0 + 9000);
  WriteFileAt(F.Left + "/other/only.txt", "x", T0 + 60);
  SetTime(F.Left + "/top/sub/deep", T0 + 1, 0);
  const auto Source = FolderState(F.Left);
  {
    auto P = Mirror("propagate");
    P->PropagateFolderTimestampsUp = true;
    EXPECT_TRUE(P->Run(itNormal, true, false, false, false, 1));
  }
  const long long S = 10000000;
  EXPECT_EQ(MTime(F.Right + "/top/sub/deep"), (T0 + 9000) * S);
  EXPECT_EQ(MTime(F.Right + "/top/sub"), (T0 + 9000) * S);
  EXPECT_EQ(MTime(F.Right + "/top"), (T0 + 9000) * S);
  EXPECT_EQ(MTime(F.Right + "/other"), (T0 + 60) * S);
  EXPECT_EQ(Differences(Source, FolderState(F.Left)), "");
}

} // namespace

namespace {

// Folder owners: a created folder keeps the owner who made it unless the
// profile copies owners (and groups); run as root, where the change would
// be allowed.
TEST_F(WholeRunFolderTimes, FolderOwnersChangeOnlyWhenTheProfileCopiesThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own folders as another user";
  struct {
    uint32_t SecurityFlag;
    uid_t Uid;
    gid_t Gid;
  } const Cases[] = {{0, 0, 0}, {0x1, 65534, 0}, {0x1 | 0x4, 65534, 65534}};
  for (const auto& C : Cases) {
    fs::remove_all(F.Right);
    fs::create_directories(F.Right);
    fs::remove_all(F.Left);
    WriteFileAt(F.Left + "/owned/inner/file.txt", "x", T0);
    for (const char* D : {"/owned", "/owned/inner"})
      ASSERT_EQ(lchown((F.Left + D).c_str(), 65534, 65534), 0);
    auto P = Mirror("owners");
    P->SecurityFlag = C.SecurityFlag;
    EXPECT_TRUE(P->Run(itNormal, true, false, false, false, 1));
    for (const char* D : {"/owned", "/owned/inner"}) {
      struct stat St {};
      ASSERT_EQ(lstat((F.Right + D).c_str(), &St), 0) << D;
      EXPECT_EQ(St.st_uid, C.Uid) << D << " flags " << C.SecurityFlag;
      EXPECT_EQ(St.st_gid, C.Gid) << D << " flags " << C.SecurityFlag;
    }
  }
}

} // namespace
