// FileDelete on real folders: plain deletion, a file that is already gone,
// the folder for deleted files with the time-stamped name of an older copy,
// a move there that fails, and the recycle bin.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "Beneath.h"
#include "QVFolderTraverse.h"
#include "SyncFileStuffUrls.h"
#include "../SyncProfileRunFileActionsTestSupport.h"
#include "../RemoteSideTestSupport.h"

namespace {

namespace fs = std::filesystem;

struct TDeleteCase {
  TFileActionsRun Run;
  TRunLogCapture Log;
  TempDir T{"fdel"};
  int32_t Folders = 0, Renames = 0, Deletes = 0;
  bool Really = false;
  int64_t Delete(const std::string& Path, const std::string& Base, bool Recycle = false,
                 bool ForOverwrite = false) {
    return Run.FileDelete(FromNative(Path), FromNative(Base), Folders, Renames, Deletes, false,
                          false, Recycle, ForOverwrite, 0, true, false, false, 0, Really, nullptr,
                          false, nullptr);
  }
};

// The name an older copy gets, from its birth (else last write) time in
// local time: name.dYYYYMMDD-tHHMMSS.ext.
std::string VersionName(const std::string& Path) {
  struct statx Sx {};
  EXPECT_EQ(statx(AT_FDCWD, Path.c_str(), 0, STATX_BTIME | STATX_MTIME, &Sx), 0);
  time_t S = (Sx.stx_mask & STATX_BTIME) ? Sx.stx_btime.tv_sec : Sx.stx_mtime.tv_sec;
  struct tm Tm {};
  localtime_r(&S, &Tm);
  char B[32];
  strftime(B, sizeof B, ".d%Y%m%d-t%H%M%S", &Tm);
  fs::path P(Path);
  return (P.parent_path() / (P.stem().string() + B + P.extension().string())).string();
}

} // namespace

TEST(SyncProfileRunDelete, PlainDeletionIsLoggedAndCounted) {
  TDeleteCase C;
  ASSERT_TRUE(WriteFileText(C.T.File("f.txt"), "x"));
  EXPECT_EQ(C.Delete(C.T.File("f.txt"), C.T.path()), 0);
  EXPECT_FALSE(fs::exists(C.T.File("f.txt")));
  EXPECT_TRUE(C.Really);
  EXPECT_EQ(C.Deletes, 1);
  EXPECT_TRUE(C.Log.Has("LÖSCHEN R " + C.T.File("f.txt"))) << C.Log.Text();
}

TEST(SyncProfileRunDelete, FileAlreadyGoneCountsAsDeletedWithoutCount) {
  TDeleteCase C;
  EXPECT_EQ(C.Delete(C.T.File("gone.txt"), C.T.path()), 0);
  EXPECT_FALSE(C.Really);
  EXPECT_EQ(C.Deletes, 0);
  const std::string L = C.Log.Text();
  EXPECT_NE(L.find("Deletion failed: " + C.T.File("gone.txt") + ", error 2 ("), std::string::npos)
      << L;
  EXPECT_EQ(L.find("LÖSCHEN"), std::string::npos);
}

TEST(SyncProfileRunDelete, PathChecksRaise) {
  TDeleteCase C;
  EXPECT_THROW(C.Delete("", C.T.path()), Exception);
  try {
    C.Delete(C.T.File("dir/"), C.T.path());
    FAIL();
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), u"Path ends in LDelim in FileDelete");
  }
}

TEST(SyncProfileRunDelete, FolderForDeletedFilesPlaces) {
  struct {
    const char* Setting; // "@" stands for another absolute folder
    const char* Expected;
  } Cases[] = {
      {"Deleted", "data/x/Deleted/f.txt"},
      {"./Deleted", "data/Deleted/x/f.txt"},
      {"@", "trash/x/f.txt"},
  };
  for (const auto& K : Cases) {
    TDeleteCase C;
    fs::create_directories(C.T.File("data/x"));
    ASSERT_TRUE(WriteFileText(C.T.File("data/x/f.txt"), "content"));
    C.Run.DoMoveDeletedFilesIntoFolder = true;
    C.Run.UseMoveDeletedFilesIntoFolderR =
        std::string(K.Setting) == "@" ? FromNative(C.T.File("trash")) : FromNative(K.Setting);
    // A folder outside the side is used only as the run registered it.
    const TBeneathBase Own(C.T.File("trash"), TBeneathBase::OwnFolder);
    EXPECT_EQ(C.Delete(C.T.File("data/x/f.txt"), C.T.File("data")), 0) << K.Setting;
    EXPECT_FALSE(fs::exists(C.T.File("data/x/f.txt")));
    EXPECT_EQ(ReadFileText(C.T.File(K.Expected)), "content") << K.Setting << C.Log.Text();
    EXPECT_EQ(C.Deletes, 1);
    EXPECT_TRUE(C.Log.Has("(Verschieben nach " + C.T.File(K.Expected) + ")")) << C.Log.Text();
  }
}

TEST(SyncProfileRunDelete, OlderCopyInDeletedFilesFolderKeepsItsVersionName) {
  TDeleteCase C;
  fs::create_directories(C.T.File("data/Deleted"));
  ASSERT_TRUE(WriteFileText(C.T.File("data/Deleted/report.txt"), "older"));
  ASSERT_TRUE(WriteFileText(C.T.File("data/report.txt"), "newer"));
  const std::string Older = VersionName(C.T.File("data/Deleted/report.txt"));
  C.Run.DoMoveDeletedFilesIntoFolder = true;
  C.Run.UseMoveDeletedFilesIntoFolderR = u"Deleted";
  EXPECT_EQ(C.Delete(C.T.File("data/report.txt"), C.T.File("data")), 0);
  EXPECT_EQ(ReadFileText(C.T.File("data/Deleted/report.txt")), "newer");
  EXPECT_EQ(ReadFileText(Older), "older") << C.Log.Text();
  EXPECT_TRUE(C.Log.Has("Renamed older file in folder for deleted files from " +
                        C.T.File("data/Deleted/report.txt") + " to " + Older));
}

TEST(SyncProfileRunDelete, FailedMoveIntoDeletedFilesFolderKeepsTheFile) {
  TDeleteCase C;
  ASSERT_TRUE(WriteFileText(C.T.File("blocker"), ""));
  ASSERT_TRUE(WriteFileText(C.T.File("f.txt"), "kept"));
  C.Run.DoMoveDeletedFilesIntoFolder = true;
  // The folder cannot be made: a file stands in its way.
  C.Run.UseMoveDeletedFilesIntoFolderR = FromNative(C.T.File("blocker/trash"));
  const TBeneathBase Own(C.T.File("blocker/trash"), TBeneathBase::OwnFolder);
  EXPECT_EQ(C.Delete(C.T.File("f.txt"), C.T.path(), true), 5);
  EXPECT_EQ(ReadFileText(C.T.File("f.txt")), "kept");
  EXPECT_EQ(C.Deletes, 0);
  EXPECT_FALSE(C.Really);
  EXPECT_TRUE(
      C.Log.Has("Moving into the folder for deleted files failed, not deleting this file."));
  // A deletion for an overwrite never goes there.
  EXPECT_EQ(C.Delete(C.T.File("f.txt"), C.T.path(), false, true), 0);
  EXPECT_FALSE(fs::exists(C.T.File("f.txt")));
}

TEST(SyncProfileRunDelete, RecycledFileIsInTheTrashAndRestorable) {
  TDeleteCase C;
  EnvVarScope Data("XDG_DATA_HOME", C.T.File("share").c_str());
  fs::create_directories(C.T.File("data"));
  ASSERT_TRUE(WriteFileText(C.T.File("data/r.txt"), "recycled"));
  EXPECT_EQ(C.Delete(C.T.File("data/r.txt"), C.T.File("data"), true), 0);
  EXPECT_FALSE(fs::exists(C.T.File("data/r.txt")));
  EXPECT_EQ(C.Deletes, 1);
  const std::string Info = ReadFileText(C.T.File("share/Trash/info/r.txt.trashinfo"));
  EXPECT_NE(Info.find("\nPath=" + C.T.File("data/r.txt") + "\n"), std::string::npos) << Info;
  // Put back as a file manager does.
  ASSERT_EQ(rename(C.T.File("share/Trash/files/r.txt").c_str(), C.T.File("data/r.txt").c_str()), 0);
  EXPECT_EQ(ReadFileText(C.T.File("data/r.txt")), "recycled");
}

namespace {

// An Internet side kept in a local folder: "ftp://h/p" is Root + "/p".
class TLocalNetTraverser : public TRemoteSideFake {
public:
  explicit TLocalNetTraverser(std::string ARoot) : Root(std::move(ARoot)) {}
  std::string Map(const UnicodeString& Url) const { return Root + Native(UrlPathPart(Url)); }
  uint32_t CanRename() override { return 3; }
  char16_t GetDelim() override { return u'/'; }
  bool MakeSurePathExists(const UnicodeString& Path, int32_t& Counter, bool IncludesFileName,
                          bool) override {
    fs::path P(Map(Path));
    if (IncludesFileName) P = P.parent_path();
    Counter += fs::create_directories(P) ? 1 : 0;
    return true;
  }
  int64_t FileSize(const UnicodeString& Path, bool, int32_t) override {
    std::error_code Ec;
    auto S = fs::file_size(Map(Path), Ec);
    return Ec ? -1 : int64_t(S);
  }
  tRenameResult RenameFile(const UnicodeString& From, const UnicodeString& To) override {
    if (RefuseRename) return rrOtherError;
    const bool ok = rename(Map(From).c_str(), Map(To).c_str()) == 0;
    if (ReportRenameFailed) return rrOtherError;
    return ok ? rrOK : rrOtherError;
  }
  bool FileExists(const UnicodeString& Path, bool, int32_t) override {
    // A check that fails reads as "not there".
    if (ChecksFail) return false;
    return fs::exists(Map(Path));
  }
  bool DeleteFile(const UnicodeString& Path, bool& Really) override {
    Really = unlink(Map(Path).c_str()) == 0;
    return Really;
  }
  bool SetTimestampFromUTC(const UnicodeString&, TFileTime, TFileTime) override { return true; }
  std::string Root;
  bool ReportRenameFailed = false, RefuseRename = false, ChecksFail = false;
};

struct TRemoteDeleteCase : TDeleteCase {
  TLocalNetTraverser Net{T.path()};
  TRemoteDeleteCase() {
    fs::create_directories(T.File("base/x"));
    EXPECT_TRUE(WriteFileText(T.File("base/x/f.txt"), "remote"));
    Run.DoMoveDeletedFilesIntoFolder = true;
    Run.UseMoveDeletedFilesIntoFolderR = u"./Deleted";
  }
  int64_t DeleteRemote() {
    return Run.FileDelete(u"ftp://h/base/x/f.txt", u"ftp://h/base", Folders, Renames, Deletes,
                          false, false, false, false, 0, true, false, false, 0, Really, &Net, false,
                          nullptr);
  }
};

} // namespace

TEST(SyncProfileRunDelete, RemoteFileGoesIntoTheFolderForDeletedFiles) {
  TRemoteDeleteCase C;
  EXPECT_EQ(C.DeleteRemote(), 0) << C.Log.Text();
  EXPECT_EQ(ReadFileText(C.T.File("base/Deleted/x/f.txt")), "remote");
  EXPECT_EQ(C.Deletes, 1);
}

TEST(SyncProfileRunDelete, RemoteMoveCountsOnlyWhenTheFileIsThere) {
  {
    // The server refuses the move and a failing check says "not found" for
    // the source: that is no proof of a move, so nothing counts as deleted.
    TRemoteDeleteCase C;
    C.Net.RefuseRename = true;
    C.Net.ChecksFail = true;
    EXPECT_EQ(C.DeleteRemote(), 5) << C.Log.Text();
    EXPECT_EQ(ReadFileText(C.T.File("base/x/f.txt")), "remote");
    EXPECT_EQ(C.Deletes, 0);
    EXPECT_FALSE(C.Really);
    EXPECT_TRUE(C.Log.Has("Moving into the folder for deleted files failed"));
  }
  {
    // The server moved it but answered with an error: the file is there and
    // gone from its place, so it counts.
    TRemoteDeleteCase C;
    C.Net.ReportRenameFailed = true;
    EXPECT_EQ(C.DeleteRemote(), 0) << C.Log.Text();
    EXPECT_EQ(ReadFileText(C.T.File("base/Deleted/x/f.txt")), "remote");
    EXPECT_EQ(C.Deletes, 1);
  }
}

TEST(SyncProfileRunDelete, SplitPartsGoWithTheirFile) {
  TDeleteCase C;
  const char* Names[] = {"big.dat.s300.part0001", "big.dat.s300.part0002", "big.dat.s300.part0003",
                         "other.dat.s10.part0001"};
  for (const char* N : Names)
    ASSERT_TRUE(WriteFileText(C.T.File(N), N));
  TFileListEntry* E = C.Run.AddEntry("big.dat", C.T.path(), C.T.path(), "", false, true);
  E->Flags |= dfSplitPart;
  E->EnsureAlternateFileNames();
  for (const char* N : Names)
    E->GetAlternateFileNames()->AddWithEmptyDirItem(FromNative(N), false);
  ASSERT_NE(E->GetAlternateFileNames()->GetDirRecByIndex(1), nullptr);
  ASSERT_NE(E->GetAlternateFileNames()->GetDirRecByIndex(1)->PartNumber, 0);
  EXPECT_EQ(C.Run.FileDelete(FromNative(C.T.File(Names[0])), FromNative(C.T.path()), C.Folders,
                             C.Renames, C.Deletes, false, false, false, false, 0, true, false,
                             false, 0, C.Really, nullptr, false, E),
            0);
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(fs::exists(C.T.File(Names[i]))) << Names[i];
  EXPECT_TRUE(fs::exists(C.T.File(Names[3])));
  // The parts do not count as deleted files of the caller.
  EXPECT_EQ(C.Deletes, 1);
}

// A file the profile keeps as an older version becomes that version; when
// the version cannot be made (a file stands where its folder goes) the file
// stays where it is.
TEST(SyncProfileRunDelete, FileToBeKeptAsVersionIsNeverJustDeleted) {
  for (const bool Blocked : {false, true}) {
    TDeleteCase C;
    C.Run.MultipleVersions = true;
    C.Run.UseVersionsFolder = true;
    C.Run.MaxVersions = 3;
    if (Blocked) {
      ASSERT_TRUE(WriteFileText(C.T.File("Older"), "in the way"));
    }
    ASSERT_TRUE(WriteFileText(C.T.File("v.txt"), "keep"));
    TFileListEntry* E = C.Run.AddEntry("v.txt", C.T.path(), C.T.path(), "", false, true);
    const int64_t R = C.Run.FileDelete(FromNative(C.T.File("v.txt")), FromNative(C.T.path()),
                                       C.Folders, C.Renames, C.Deletes, true, false, false, false,
                                       0, true, false, false, 0, C.Really, nullptr, false, E);
    if (Blocked) {
      EXPECT_NE(R, 0);
      EXPECT_EQ(ReadFileText(C.T.File("v.txt")), "keep");
      EXPECT_TRUE(C.Log.Has("not deleting")) << C.Log.Text();
    } else {
      EXPECT_EQ(R, 0);
      EXPECT_FALSE(fs::exists(C.T.File("v.txt")));
      EXPECT_EQ(ReadFileText(C.T.File("Older/v.$1$.txt")), "keep");
    }
  }
}
