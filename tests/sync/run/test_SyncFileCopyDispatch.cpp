#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "SyncFileCopy.h"
#include "SyncProfileRunClass.h"
#include "SyncFileCopyProps.h"
#include "SysUtilsW.h"
#include "../SyncProfileTestSupport.h"
#include "TestSupport.h"
#include "WinErrors.h"
#include "../../Units/UnitsTestSupport.h"

namespace {

// A run whose file deletion is a plain unlink, or fails on purpose.
class DeletingRun : public tSyncProfileRun {
public:
  using tSyncProfileRun::tSyncProfileRun;
  int64_t DeleteFails = 0; // the error code to answer; 0 deletes
  std::vector<UnicodeString> Deleted, Actions;
  int64_t FileDelete(const UnicodeString& Path, const UnicodeString&, int32_t*, int32_t*,
                     int32_t* DeleteCounter, bool, bool, TFileTime, bool, int32_t,
                     tQVFolderTraverse*, TFileListEntry*) override {
    if (DeleteFails) return DeleteFails;
    if (::unlink(Native(Path).c_str()) != 0) return ERROR_ACCESS_DENIED;
    Deleted.push_back(Path);
    if (DeleteCounter) ++*DeleteCounter;
    return 0;
  }
  void LogAction(const UnicodeString& Text) override { Actions.push_back(Text); }
};

ino_t DispatchInodeOf(const std::string& P) {
  struct stat St {};
  return ::stat(P.c_str(), &St) == 0 ? St.st_ino : 0;
}

class CopyDispatch : public TCopierFoldersTest<DeletingRun> {
protected:
  // Copies Name from the left folder From to the right folder To as the
  // action pass would; QVFlags and the mode as given.
  int64_t Copy(TFileCopyClass& C, const std::string& Name, const std::string& From,
               const std::string& To, bool L2R = true, uint32_t QVFlags = 0) {
    const std::string S = From + "/" + Name, D = To + "/" + Name;
    struct stat St {};
    const bool DestExists = ::stat(D.c_str(), &St) == 0;
    return C.FileCopy(L2R ? u"KOPIERE L->R" : u"KOPIERE L<-R", L2R ? u"L->R" : u"L<-R", L2R,
                      W(Name), u"", u"", W(S), W(D), W(To), W(From), W(To), false, &Folders,
                      &Renames, &Deletes, int64_t(FileSize(S)), DestExists ? FileSize(D) : -1, -1,
                      MtimeOf(S), DestExists ? MtimeOf(D) : 0, QVFlags, 0, false, nullptr, nullptr,
                      nullptr, DestExists, false, false, L2R ? cmLeftToRight : cmRightToLeft, true);
  }

  static int64_t FileSize(const std::string& P) {
    struct stat St {};
    return ::stat(P.c_str(), &St) == 0 ? int64_t(St.st_size) : -1;
  }
};

TEST_F(CopyDispatch, APlainCopyArrivesAndIsLoggedWithItsSize) {
  ASSERT_TRUE(WriteFileText(L + "/a.txt", "hello"));
  P.SendActionsLog = true;
  TFileCopyClass C(P.BuildCopySettings(), &P);
  EXPECT_EQ(Copy(C, "a.txt", L, R), 0) << Log.Text();
  EXPECT_EQ(ReadFileText(R + "/a.txt"), "hello");
  EXPECT_EQ(MtimeOf(R + "/a.txt"), MtimeOf(L + "/a.txt"));
  EXPECT_NE(Log.Text().find("KOPIERE L->R " + L + "/a.txt  ("), std::string::npos) << Log.Text();
  ASSERT_EQ(P.Actions.size(), 1u);
  EXPECT_EQ(Native(P.Actions[0]).rfind("KOPIERE L->R " + L + "/a.txt  (", 0), 0u);
  EXPECT_EQ(ReadFileText(L + "/a.txt"), "hello");
}

TEST_F(CopyDispatch, TheShortenedLogKeepsOnlyFailedRows) {
  ASSERT_TRUE(WriteFileText(L + "/a.txt", "hello"));
  LogShortened = true;
  TFileCopyClass C(P.BuildCopySettings(), &P);
  EXPECT_EQ(Copy(C, "a.txt", L, R), 0);
  // A vanished source still gets its line.
  EXPECT_EQ(Copy(C, "gone.txt", L, R), ResultSourceGone);
  LogShortened = false;
  EXPECT_EQ(Log.Text().find("KOPIERE L->R " + L + "/a.txt"), std::string::npos) << Log.Text();
}

TEST_F(CopyDispatch, AMoveOnOneVolumeIsARenameOfTheSameFile) {
  ASSERT_TRUE(WriteFileText(L + "/m.txt", "moved"));
  const ino_t Before = DispatchInodeOf(L + "/m.txt");
  P.MoveFilesMode = mmMoveNormal;
  TFileCopyClass C(P.BuildCopySettings(), &P);
  EXPECT_EQ(Copy(C, "m.txt", L, R), 0) << Log.Text();
  EXPECT_EQ(ReadFileText(R + "/m.txt"), "moved");
  EXPECT_EQ(DispatchInodeOf(R + "/m.txt"), Before);
  EXPECT_LT(FileSize(L + "/m.txt"), 0);
  EXPECT_TRUE(C.MoveFileModeCompleted);
  EXPECT_EQ(Deletes, 1);
  EXPECT_NE(Log.Text().find("VERSCHIEBE L->R " + L + "/m.txt"), std::string::npos) << Log.Text();
}

TEST_F(CopyDispatch, AMoveAcrossVolumesCopiesThenDeletesTheSource) {
  char Shm[] = "/dev/shm/qvdispatchXXXXXX";
  if (::access("/dev/shm", W_OK) != 0 || !mkdtemp(Shm)) GTEST_SKIP() << "no /dev/shm";
  const std::string Other = Shm;
  struct stat A {
  }, B{};
  ASSERT_EQ(stat(Other.c_str(), &A), 0);
  ASSERT_EQ(stat(R.c_str(), &B), 0);
  if (A.st_dev == B.st_dev) {
    rmdir(Shm);
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  // Larger than one buffer: the chunks after the first cannot move inside
  // the kernel between two file systems and go through the buffer.
  std::string Data(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < Data.size(); ++i)
    Data[i] = char((i * 2654435761u) >> 13);
  ASSERT_TRUE(WriteFileText(Other + "/x.bin", Data));
  P.MoveFilesMode = mmMoveNormal;
  TFileCopyClass C(P.BuildCopySettings(), &P);
  EXPECT_EQ(Copy(C, "x.bin", Other, R), 0) << Log.Text();
  EXPECT_TRUE(C.WontMoveAcrossVolumes);
  EXPECT_FALSE(C.MoveFileModeCompleted);
  EXPECT_TRUE(ReadFileText(R + "/x.bin") == Data);
  EXPECT_LT(FileSize(Other + "/x.bin"), 0);
  ASSERT_EQ(P.Deleted.size(), 1u);
  EXPECT_NE(Log.Text().find("VERSCHIEBE " + Other + "/x.bin  ("), std::string::npos) << Log.Text();
  ::unlink((Other + "/x.bin").c_str());
  rmdir(Shm);
}

// The copy is complete on both sides, so the row stays a success; the source
// that could not be deleted is an error of the run either way.
TEST_F(CopyDispatch, AMovedFilesSourceThatCannotBeDeletedIsCountedWithOrWithoutALog) {
  for (const bool Logging : {true, false}) {
    SCOPED_TRACE(Logging ? "log open" : "log closed");
    const std::string Name = Logging ? "logged.txt" : "quiet.txt";
    ASSERT_TRUE(WriteFileText(L + "/" + Name, "data"));
    P.MoveFilesMode = mmMoveNormal;
    P.MoveByCopying = true; // the copy route, not a rename
    P.DeleteFails = ERROR_ACCESS_DENIED;
    const int32_t Before = P.CopierFilesWithErrors;
    ThreadRunLogOpen() = Logging;
    TFileCopyClass C(P.BuildCopySettings(), &P);
    const int64_t Result = Copy(C, Name, L, R);
    ThreadRunLogOpen() = true;
    EXPECT_EQ(Result, 0);
    EXPECT_EQ(C.errcode, ERROR_ACCESS_DENIED);
    EXPECT_EQ(P.CopierFilesWithErrors, Before + 1);
    EXPECT_EQ(ReadFileText(R + "/" + Name), "data");
    EXPECT_EQ(ReadFileText(L + "/" + Name), "data");
    EXPECT_EQ(Log.Text().find("LÖSCHEN FEHLER " + L + "/" + Name) != std::string::npos, Logging)
        << Log.Text();
  }
}

TEST_F(CopyDispatch, RoutesNotInThisVersionAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* Name;
    bool L2R;
    uint32_t QVFlags;
    bool UnzipAll, Decrypt;
  };
  const Case Cases[] = {
      {"secret.txt", false, 1u << 8, false, true},    // the legacy encryption
      {"toencrypt.txt", true, 2u << 8, false, false}, // the legacy encryption
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Name);
    P.UnzipAll = K.UnzipAll;
    P.DecryptR2L = K.Decrypt;
    const std::string From = K.L2R ? L : R, To = K.L2R ? R : L;
    ASSERT_TRUE(WriteFileText(From + "/" + K.Name, "content"));
    TFileCopyClass C(P.BuildCopySettings(), &P);
    try {
      Copy(C, K.Name, From, To, K.L2R, K.QVFlags);
      ADD_FAILURE() << "no exception";
    } catch (const ERunException& E) {
      EXPECT_NE(Native(E.Message()).find("is not available in this version"), std::string::npos)
          << Native(E.Message());
    }
    EXPECT_LT(FileSize(To + "/" + K.Name), 0);
    EXPECT_LT(FileSize(To + "/" + K.Name + ".zip"), 0);
  }
}

// A zipped copy that comes back must unpack: a right-side file flagged as
// zipped that is no archive fails the row, and nothing stays on the left,
// neither the file nor the copied archive.
TEST_F(CopyDispatch, AZippedCopyThatIsNoArchiveFailsOnTheWayBack) {
  for (const std::string& Content : {std::string("content"), std::string(10, 'x')}) {
    SCOPED_TRACE(Content);
    ASSERT_TRUE(WriteFileText(R + "/zipped.txt", Content));
    TFileCopyClass C(P.BuildCopySettings(), &P);
    EXPECT_EQ(Copy(C, "zipped.txt", R, L, false, 0x10), ResultZipNotCreated);
    EXPECT_FALSE(C.OurLastErrorMsg.empty());
    EXPECT_LT(FileSize(L + "/zipped.txt"), 0);
    EXPECT_LT(FileSize(L + "/zipped.txt.zip"), 0);
  }
}

// A replaced file becomes its older version, or goes to the recycle bin,
// only once the new copy is complete; when that step fails the old file
// stays as it was and no interim file is left.
TEST_F(CopyDispatch, VersionsAndRecyclingOfReplacedFilesKeepTheOldFile) {
  const std::string Data = Tmp.File("data");
  ASSERT_EQ(::mkdir(Data.c_str(), 0700), 0);
  const char* Saved = getenv("XDG_DATA_HOME");
  const std::string Restore = Saved ? Saved : "";
  setenv("XDG_DATA_HOME", Data.c_str(), 1);
  struct {
    const char* Name;
    bool Versions, Blocked;
  } const Cases[] = {{"v.txt", true, false}, {"r.txt", false, false}, {"b.txt", true, true}};
  for (const auto& K : Cases) {
    SCOPED_TRACE(K.Name);
    const std::string Name = K.Name;
    ASSERT_TRUE(WriteFileText(L + "/" + Name, "new"));
    ASSERT_TRUE(WriteFileText(R + "/" + Name, "old"));
    // A full folder under the version's name: the old file cannot take it.
    if (K.Blocked) {
      ASSERT_EQ(::mkdir((R + "/b.$1$.txt").c_str(), 0755), 0);
      ASSERT_TRUE(WriteFileText(R + "/b.$1$.txt/inside", "x"));
    }
    P.MultipleVersions = K.Versions;
    P.RecycleOverwrittenFiles = !K.Versions;
    TFileCopyClass C(P.BuildCopySettings(), &P);
    const int64_t Result = Copy(C, Name, L, R);
    if (K.Blocked) {
      EXPECT_NE(Result, 0);
      EXPECT_EQ(ReadFileText(R + "/" + Name), "old");
      // Nothing beside the old file and the folder in the way: no interim.
      std::vector<std::string> Left;
      for (const auto& E : std::filesystem::directory_iterator(R))
        if (E.path().filename().string().rfind("b.", 0) == 0)
          Left.push_back(E.path().filename().string());
      std::sort(Left.begin(), Left.end());
      EXPECT_EQ(Left, (std::vector<std::string>{"b.$1$.txt", "b.txt"})) << Log.Text();
    } else {
      EXPECT_EQ(Result, 0) << Log.Text();
      EXPECT_EQ(ReadFileText(R + "/" + Name), "new");
      EXPECT_EQ(ReadFileText(K.Versions ? R + "/v.$1$.txt" : Data + "/Trash/files/r.txt"), "old");
    }
  }
  if (Saved)
    setenv("XDG_DATA_HOME", Restore.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
}

TEST_F(CopyDispatch, AnAbortedRunCopiesNothingAndSaysSo) {
  ASSERT_TRUE(WriteFileText(L + "/a.txt", "hello"));
  P.Aborted = true;
  TFileCopyClass C(P.BuildCopySettings(), &P);
  EXPECT_EQ(Copy(C, "a.txt", L, R), ResultCancelled);
  EXPECT_LT(FileSize(R + "/a.txt"), 0);
  EXPECT_NE(Log.Text().find("Benutzerabbruch bei Datei " + R + "/a.txt"), std::string::npos)
      << Log.Text();
}

} // namespace
