// Folder removal after the pass and folder creation, on real folders:
// deepest first, parents that became empty, the base folder kept, a folder
// that is not empty kept (and logged only when it had to go), leftover
// desktop files, the removal list, the file counts behind HasNoFileChild,
// and folders created with the source folder's times and mode.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "QVFolderTraverse.h"
#include "SideErrors.h"
#include "WinErrors.h"
#include "../SyncProfileRunFileActionsTestSupport.h"
#include "../RemoteSideTestSupport.h"

namespace {
namespace fs = std::filesystem;

// An Internet side that records the folders it is asked to remove.
class TFolderRemovingNetTraverser : public TRemoteSideFake {
public:
  // The call is recorded before 0 goes back, and DoRemoveDir turns that 0 into an empty text, so
  // Removed holds just the folders whose removal really reached the remote side.
  int64_t DeleteFolder(const UnicodeString& urlpath) override {
    Removed.push_back(urlpath);
    return 0;
  }
  std::vector<UnicodeString> Removed;
};

// One removal scenario with its own run, log capture and temp folder. Base is built from T.File,
// so T must stay declared above Base: members are initialised in the order of declaration, not in
// that of the initialiser list.
struct TFolderCase {
  TFileActionsRun Run;
  TRunLogCapture Log;
  TempDir T{"ffold"};
  std::string Base;
  TFolderCase() : Base(T.File("base")) { fs::create_directories(Base); }
  // Rel is relative to Base and joined with a slash. Must marks a folder that had to go, which
  // decides whether a folder kept because it is not empty gets a log line. The result of the add
  // is dropped, so a folder queued twice goes unnoticed here.
  void Queue(const std::string& Rel, bool Must = false) {
    Run.RemoveFoldersListAdd(Run.RemoveFoldersListR.get(), FromNative(Base + "/" + Rel), Must);
  }
  // The null pointer stands where a remote side would be passed, so the removals happen on the
  // local disk. Removed folders are counted in FoldersRemovedR, and Base is where the climb to
  // emptied parents ends.
  void Remove() {
    Run.RemoveEmptyFoldersOneSide(Run.RemoveFoldersListR, nullptr, Run.SR->FoldersRemovedR,
                                  FromNative(Base), false, true);
  }
};

} // namespace

TEST(SyncProfileRunFolders, DeepestFirstAndNonEmptyKept) {
  TFolderCase C;
  fs::create_directories(C.Base + "/a/b/c");
  fs::create_directories(C.Base + "/full");
  ASSERT_TRUE(WriteFileText(C.Base + "/full/f", "x"));
  // Queued in any order: the sorted list is walked from its end.
  C.Queue("a");
  // Sorted, the list reads a, a/b, a/b/c, full. From its end that gives full, which stays, then
  // a/b/c, a/b and a, each empty by the time its turn comes. Three removals are counted.
  C.Queue("full");
  C.Queue("a/b/c");
  C.Queue("a/b");
  C.Remove();
  EXPECT_FALSE(fs::exists(C.Base + "/a"));
  EXPECT_TRUE(fs::exists(C.Base + "/full/f"));
  EXPECT_EQ(C.Run.SR->FoldersRemovedR, 3);
  const std::string L = C.Log.Text();
  // The line break belongs to the searched text: without it the search for the folder a would
  // already match the line of a/b/c, and the order of the three positions would prove nothing.
  const size_t c = L.find("ORDNER GELÖSCHT: " + C.Base + "/a/b/c\n");
  const size_t b = L.find("ORDNER GELÖSCHT: " + C.Base + "/a/b\n");
  const size_t a = L.find("ORDNER GELÖSCHT: " + C.Base + "/a\n");
  ASSERT_NE(c, std::string::npos) << L;
  ASSERT_NE(b, std::string::npos) << L;
  ASSERT_NE(a, std::string::npos) << L;
  EXPECT_LT(c, b);
  EXPECT_LT(b, a);
  // A folder that is not empty is no error unless it had to go.
  EXPECT_EQ(L.find("Ordner nicht gelöscht"), std::string::npos) << L;
  // The same folder with the same content is now queued as one that had to go. It still stays on
  // disk, but this time the log names it.
  C.Queue("full", true);
  C.Remove();
  EXPECT_TRUE(C.Log.Has("Ordner nicht gelöscht " + C.Base + "/full (")) << C.Log.Text();
}

TEST(SyncProfileRunFolders, EmptiedParentsGoButNeverTheBase) {
  // With false the climb stops below the base folder; with true the base goes as well, but never
  // the temp folder above it.
  for (bool BaseMayGo : {false, true}) {
    TFolderCase C;
    // Only a/b is queued. Its parent a can disappear only because this setting makes the removal
    // go on to parents that have become empty.
    C.Run.RemoveEmptyFolders = true;
    C.Run.OnMovingRemoveBaseSourceFolder = BaseMayGo;
    fs::create_directories(C.Base + "/a/b");
    C.Queue("a/b");
    C.Remove();
    EXPECT_FALSE(fs::exists(C.Base + "/a"));
    EXPECT_EQ(fs::exists(C.Base), !BaseMayGo);
    EXPECT_TRUE(fs::exists(C.T.path()));
  }
}

TEST(SyncProfileRunFolders, DesktopLeftoversAndVersionsSubfolderDoNotKeepAFolder) {
  TFolderCase C;
  C.Run.MultipleVersions = true;
  C.Run.OlderSubfolder = true;
  // The name must match the subfolder made in ver below. That subfolder is empty here, so the case
  // covers an unused versions folder and says nothing about one that holds old versions.
  C.Run.RealVersionsFolder = u"_older";
  fs::create_directories(C.Base + "/junk");
  ASSERT_TRUE(WriteFileText(C.Base + "/junk/Thumbs.db", ""));
  ASSERT_TRUE(WriteFileText(C.Base + "/junk/.DS_Store", ""));
  fs::create_directories(C.Base + "/ver/_older");
  C.Queue("junk");
  C.Queue("ver");
  C.Remove();
  EXPECT_FALSE(fs::exists(C.Base + "/junk"));
  EXPECT_FALSE(fs::exists(C.Base + "/ver"));
}

// The list keeps the must flag in the object slot of each item: null means the folder may stay,
// anything else means it had to go. The result is true only when a new item was added.
TEST(SyncProfileRunFolders, RemovalListKeepsOneItemAndUpgradesMust) {
  TFileActionsRun Run;
  TStringList* L = Run.RemoveFoldersListL.get();
  EXPECT_FALSE(Run.RemoveFoldersListAdd(L, u"  ", true));
  EXPECT_TRUE(Run.RemoveFoldersListAdd(L, u"/x/a", false));
  EXPECT_FALSE(Run.RemoveFoldersListAdd(L, u"/x/a", false));
  EXPECT_EQ(L->Objects(0), nullptr);
  // The result is false because no item was added, yet the existing one is changed: its slot is no
  // longer null. A caller can't read "nothing happened" from false.
  EXPECT_FALSE(Run.RemoveFoldersListAdd(L, u"/x/a", true));
  EXPECT_NE(L->Objects(0), nullptr);
  // The flag only rises. A later request without must does not weaken an earlier one that had it.
  EXPECT_FALSE(Run.RemoveFoldersListAdd(L, u"/x/a", false));
  EXPECT_NE(L->Objects(0), nullptr);
  EXPECT_EQ(L->Count(), 1);
}

// The last argument of HasNoFileChild and NoteFileEntryGone picks the side, true for the right
// one. The tree is top with sub, f2, gone and unlisted in it, and f1 in sub on the right side
// only.
TEST(SyncProfileRunFolders, HasNoFileChildFollowsDeletions) {
  TFileActionsRun Run;
  TFileListEntry* Top = Run.AddEntry("top", "/l", "/r", "", true, true);
  Top->SetIsFolderLeft(true);
  Top->SetIsFolderRight(true);
  TFileListEntry* Sub = Run.AddEntry("sub", "/l", "/r", "\\top", true, true, Top);
  Sub->SetIsFolderLeft(true);
  Sub->SetIsFolderRight(true);
  Sub->SetContainedFiles(new TFileListEntryList());
  TFileListEntry* F1 = Run.AddEntry("f1", "/l", "/r", "\\top\\sub", false, true, Sub);
  TFileListEntry* F2 = Run.AddEntry("f2", "/l", "/r", "\\top", true, true, Top);
  Run.AddEntry("gone", "/l", "/r", "\\top", false, false, Top);
  // This folder exists on the left only, so its unknown contents must not keep top from being free
  // of files on the right further down.
  TFileListEntry* Unlisted = Run.AddEntry("unlisted", "/l", "/r", "\\top", true, false, Top);
  Unlisted->SetIsFolderLeft(true);

  // Without an entry or a list the answer is false, the cautious one: a folder is reported free of
  // files only when that is known.
  EXPECT_FALSE(Run.HasNoFileChild(nullptr, true));
  EXPECT_FALSE(Run.HasNoFileChild(F2, true)); // no list
  EXPECT_FALSE(Run.HasNoFileChild(Top, true));
  EXPECT_FALSE(Run.HasNoFileChild(Sub, true));
  EXPECT_TRUE(Run.HasNoFileChild(Sub, false));
  // A subfolder whose contents are unknown counts as holding files.
  EXPECT_FALSE(Run.HasNoFileChild(Top, false));
  // Taking f1 off the right side frees sub, but top still holds f2 there. Once f2 is gone too, top
  // is free although sub is still listed in it, since subfolders count only by the files in them.
  Run.NoteFileEntryGone(F1, true);
  EXPECT_FALSE(F1->GetExistsRight());
  EXPECT_TRUE(Run.HasNoFileChild(Sub, true));
  EXPECT_FALSE(Run.HasNoFileChild(Top, true));
  Run.NoteFileEntryGone(F2, true);
  EXPECT_TRUE(Run.HasNoFileChild(Top, true));
  // A changed list is counted again, not answered from the old counts.
  Run.AddEntry("new", "/l", "/r", "\\top\\sub", false, true, Sub);
  EXPECT_FALSE(Run.HasNoFileChild(Sub, true));
  EXPECT_FALSE(Run.HasNoFileChild(Top, true));
}

TEST(SyncProfileRunFolders, CreatedFolderTakesTimesAndMode) {
  TFolderCase C;
  const std::string L = C.T.File("left/dir"), R = C.T.File("right/dir");
  fs::create_directories(L);
  // The mode is set by chmod because the one given at creation is subject to the umask. 0751 is
  // unlikely to come about by default, so finding it on the right shows that it was copied.
  chmod(L.c_str(), 0751);
  // The first value is the access time, the second the modification time checked below. Its
  // 123456700 nanoseconds are exactly 1234567 steps of 100, so nothing is lost if times pass
  // through that unit.
  struct timespec Times[2] = {{1600000000, 0}, {1500000000, 123456700}};
  ASSERT_EQ(utimensat(AT_FDCWD, L.c_str(), Times, 0), 0);
  TFileListEntry* E = C.Run.AddEntry("dir", C.T.File("left"), C.T.File("right"), "", true, false);
  E->SetIsFolderLeft(true);
  E->CopyMode = cmLeftToRight;
  bool Created = false;
  C.Run.CreateFolderRight(E, FromNative(L), FromNative(R), u"\\dir", tCopyAll, Created);
  EXPECT_TRUE(Created);
  struct stat St {};
  ASSERT_EQ(stat(R.c_str(), &St), 0);
  EXPECT_TRUE(S_ISDIR(St.st_mode));
  EXPECT_EQ(St.st_mode & 07777, 0751u);
  EXPECT_EQ(St.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(St.st_mtim.tv_nsec, 123456700);
  // The parent folder "right" does not exist beforehand and has to be made too, so the count may
  // be higher than one.
  EXPECT_GE(C.Run.SR->FoldersCreatedR, 1);
  EXPECT_GE(C.Run.CreatedFolders->IndexOf(FromNative(R)), 0);
  EXPECT_TRUE(C.Log.Has("Ordner erstellt: " + R)) << C.Log.Text();
  EXPECT_EQ(E->LastAction, cmLeftToRight);

  // Already there: no line, nothing counted.
  const int32_t Before = C.Run.SR->FoldersCreatedR;
  // A second capture starts empty, so the line of the first creation can't be mistaken for a new
  // one.
  TRunLogCapture Again;
  C.Run.CreateFolderRight(E, FromNative(L), FromNative(R), u"\\dir", tCopyAll, Created);
  EXPECT_TRUE(Created);
  EXPECT_EQ(C.Run.SR->FoldersCreatedR, Before);
  EXPECT_FALSE(Again.Has("Ordner erstellt"));
}

TEST(SyncProfileRunFolders, FileInTheWayOfAFolderIsDeletedFirst) {
  TFolderCase C;
  const std::string L = C.T.File("left/dir"), R = C.T.File("right/dir");
  fs::create_directories(L);
  fs::create_directories(C.T.File("right"));
  // A plain file holds the name the folder needs. Creating a directory over it would fail, so the
  // file has to go first.
  ASSERT_TRUE(WriteFileText(R, "a file"));
  TFileListEntry* E = C.Run.AddEntry("dir", C.T.File("left"), C.T.File("right"), "", true, true);
  E->SetIsFolderLeft(true);
  E->CopyMode = cmLeftToRight;
  bool Created = false;
  C.Run.CreateFolderRight(E, FromNative(L), FromNative(R), u"\\dir", tCopyAll, Created);
  EXPECT_TRUE(Created);
  EXPECT_TRUE(fs::is_directory(R));
}

TEST(SyncProfileRunFolders, RemoteFolderNamesAreNeverCutShort) {
  TFileActionsRun Run;
  TRunLogCapture Log;
  TFolderRemovingNetTraverser Net;
  const UnicodeString Base = u"ftp://host/base/";
  EXPECT_EQ(Run.DoRemoveDir(Base + u"ok", &Net, true), u"");
  ASSERT_EQ(Net.Removed.size(), 1u);
  EXPECT_EQ(Net.Removed[0], Base + u"ok");
  // 501 characters are one too many, and 500 still pass below. Cut to 500, the name would address
  // a different folder, so it is refused with an error text instead.
  const UnicodeString Long(501, u'n');
  EXPECT_NE(Run.DoRemoveDir(Base + Long, &Net, true), u"");
  EXPECT_NE(Run.DoRemoveDir(Base + u"..", &Net, true), u"");
  // Still one entry: the long name and ".." were both turned down before the remote side was
  // asked. The second of them would have meant the parent folder.
  EXPECT_EQ(Net.Removed.size(), 1u);
  EXPECT_EQ(Run.DoRemoveDir(Base + UnicodeString(500, u'n'), &Net, true), u"");
  EXPECT_EQ(Net.Removed.size(), 2u);
}

TEST(SyncProfileRunFolders, FlatRightSideCreatesNoFolderAndMoveModeQueuesTheSource) {
  {
    TFolderCase C;
    C.Run.FlatRightSide = true;
    const std::string L = C.T.File("left/dir"), R = C.T.File("right/dir");
    fs::create_directories(L);
    TFileListEntry* E = C.Run.AddEntry("dir", C.T.File("left"), C.T.File("right"), "", true, false);
    E->SetIsFolderLeft(true);
    bool Created = true;
    C.Run.CreateFolderRight(E, FromNative(L), FromNative(R), u"\\dir", tCopyAll, Created);
    EXPECT_FALSE(fs::exists(R));
  }
  {
    TFolderCase C;
    // In move mode the source folder has to disappear after its files. Copying goes from right to
    // left here, so right/dir lands in the right side's list, with the must flag set.
    C.Run.MoveFilesMode = mmMoveNormal;
    C.Run.RemoveEmptyFolders = true;
    const std::string L = C.T.File("left/dir"), R = C.T.File("right/dir");
    fs::create_directories(R);
    TFileListEntry* E = C.Run.AddEntry("dir", C.T.File("left"), C.T.File("right"), "", false, true);
    E->SetIsFolderRight(true);
    E->CopyMode = cmRightToLeft;
    bool Created = false;
    C.Run.CreateFolderLeft(E, FromNative(L), FromNative(R), u"\\dir", tCopyAll, Created);
    EXPECT_TRUE(Created);
    EXPECT_TRUE(fs::is_directory(L));
    ASSERT_EQ(C.Run.RemoveFoldersListR->Count(), 1);
    EXPECT_EQ(Native(C.Run.RemoveFoldersListR->Strings(0)), R);
    EXPECT_NE(C.Run.RemoveFoldersListR->Objects(0), nullptr);
  }
}

// A folder a side would not remove is named in the log whatever its name
// says; one that still holds something or is gone already is not, unless
// it had to go.
TEST(SyncProfileRunFolders, ARefusedRemovalIsLoggedWhateverTheFolderIsCalled) {
  class TRefusingNetTraverser : public TRemoteSideFake {
  public:
    int64_t DeleteFolder(const UnicodeString& urlpath) override {
      // The last part of the path picks the answer: an error code for busy, an exception of kind
      // NotFound for gone, and Refused for the rest.
      const UnicodeString Name = ExtractFileNameAny(urlpath);
      if (Name == u"busy") return ERROR_DIR_NOT_EMPTY;
      if (Name == u"gone") throw ESideError(TSideErrorKind::NotFound, u"Not found: " + urlpath, 3);
      throw ESideError(TSideErrorKind::Refused, u"Access denied: " + urlpath, 5);
    }
  };
  // The exception texts contain the path and so the folder's name. Names like "NOT EMPTY" or "No
  // such luck" would mislead a check that searches the message for such words, so the decision has
  // to rest on the error's code or kind.
  const struct {
    const char* Name;
    bool Logged;
  } Cases[] = {
      {"Leergut", true},  {"NOT EMPTY", true}, {"No such luck", true},
      {"EXISTING", true}, {"busy", false},     {"gone", false},
  };
  TFileActionsRun Run;
  TRunLogCapture Log;
  TRefusingNetTraverser Net;
  const UnicodeString Base = u"ftp://host/base";
  for (const auto& C : Cases)
    Run.RemoveFoldersListAdd(Run.RemoveFoldersListR.get(), Base + u"/" + FromNative(C.Name), false);
  // All six folders go through one pass, so an exception for one of them must not end the removal
  // of the others.
  Run.RemoveEmptyFoldersOneSide(Run.RemoveFoldersListR, &Net, Run.SR->FoldersRemovedR, Base, true,
                                true);
  for (const auto& C : Cases)
    EXPECT_EQ(Log.Has("Ordner nicht gelöscht " + std::string("ftp://host/base/") + C.Name + " ("),
              C.Logged)
        << C.Name << "\n"
        << Log.Text();
}
