// Moved and renamed files and folders over real temp folders: both trees
// built into the decided list, then the move passes, the list rendered as
// text with each entry's action, partner text and moves-with-folder mark.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "SyncProfilePrepClass.h"
#include "../SyncProfilePrepTestSupport.h"
#include "../SyncProfileTestSupport.h"
#include "TestWords.h"

namespace {

class TMovesProfile : public tSyncProfilePrep {
public:
  using tSyncProfilePrep::tSyncProfilePrep;
  bool EnquireLogging() override { return false; }
  void NotifyLogHeader() override {}
  void NotifyTraversersAborting() override {}
  void StoreThisRunsNotificationInfo(bool) override {}
  void CheckIfNotificationsNeedToBeSent(bool, bool) override {}
};

class PrepMoves : public ::testing::Test {
protected:
  void SetUp() override {
    QVUseIniWrite = new TQVMemIniFile(UTF8Decode(Tmp.File("cfg.ini")), true, false);
    QVUseIniRead = nullptr;
    ASSERT_EQ(mkdir(Left.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Right.c_str(), 0755), 0);
    Fresh();
  }
  // A new profile object for each build of the list.
  void Fresh() {
    Pp = std::make_unique<TMovesProfile>(u"Job");
    TMovesProfile& P = *Pp;
    PrepareOneWayProfile(P, Left, Right);
    P.RightToLeft = true; // both ways
    P.DetectMovedFiles = true;
    P.DetectRenamedFiles = true;
    P.MVAction = mvaAdjustOnRight;
  }
  void TearDown() override {
    SetCaseSensitiveMode(false);
    DoneQVUtilsSettings();
  }
  void File(const std::string& Base, const std::string& Rel, const std::string& Bytes = "12345",
            time_t T = T0) {
    ASSERT_TRUE(WriteFileText(Base + "/" + Rel, Bytes)) << Rel;
    const timespec ts[2] = {{T, 0}, {T, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (Base + "/" + Rel).c_str(), ts, 0), 0);
  }
  void Folder(const std::string& Base, const std::string& Rel) {
    ASSERT_EQ(mkdir((Base + "/" + Rel).c_str(), 0755), 0) << Rel;
  }
  void Build(bool Renew = true) {
    if (Renew) {
      // The settings a test changed carry over to the new object.
      const bool L2R = Pp->LeftToRight, R2L = Pp->RightToLeft, EM = Pp->ExactMirrorDeletes,
                 IT = Pp->IgnoreTimestamp;
      Fresh();
      Pp->LeftToRight = L2R, Pp->RightToLeft = R2L, Pp->ExactMirrorDeletes = EM;
      Pp->IgnoreTimestamp = IT;
    }
    ASSERT_TRUE(Pp->BuildFileList(true, true, 0, true, false)) << UTF8Encode(Pp->LastRunReport);
  }
  // Stands in for the exact-mirror pass of a one-way profile: what exists
  // only on the destination is to be deleted.
  void MirrorDeletions() {
    for (TFileListEntry* E : *Pp->FileList)
      if (E->GetExistsRight() && !E->GetExistsLeft()) E->CopyMode = E->PlannedCopyMode = cmDelete;
  }
  TFileListEntry* Entry(const std::string& Rel) {
    for (TFileListEntry* E : *Pp->FileList) {
      std::string sub(E->LeftSubPath());
      for (char& c : sub)
        if (c == '\\') c = '/';
      if (!sub.empty()) sub = sub.substr(1) + "/";
      if (sub + std::string(E->Name()) == Rel) return E;
    }
    return nullptr;
  }
  // One line per entry: relative name, kinds, action, partner text, and
  // "+" when it moves with its folder.
  std::string Render() {
    std::string s;
    std::vector<std::string> Lines;
    for (const TFileListEntry* E : *Pp->FileList) {
      std::string sub(E->LeftSubPath());
      for (char& c : sub)
        if (c == '\\') c = '/';
      if (!sub.empty()) sub = sub.substr(1) + "/";
      auto Kind = [E](bool R) {
        if (!(R ? E->GetExistsRight() : E->GetExistsLeft())) return '-';
        return (R ? E->GetIsFolderRight() : E->GetIsFolderLeft()) ? 'd' : 'f';
      };
      s += sub + std::string(E->Name()) + " " + Kind(false) + Kind(true) + " " +
           UTF8Encode(CopyModeNames[E->CopyMode]);
      if (E->CopyMode != E->PlannedCopyMode)
        s += "/" + UTF8Encode(CopyModeNames[E->PlannedCopyMode]);
      const std::string X = GetEntryExtraTextAnsi(E);
      if (!X.empty()) s += " " + X;
      if (E->GetStateBit2()) s += " +";
      Lines.push_back(s + "\n");
      s.clear();
    }
    // List order follows the locale; the rendering does not.
    std::sort(Lines.begin(), Lines.end());
    for (const auto& l : Lines)
      s += l;
    return s;
  }
  const TempDir Tmp{"qvmoves"};
  const std::string Left = Tmp.File("left");
  const std::string Right = Tmp.File("right");
  std::unique_ptr<TMovesProfile> Pp;
};

// A file moved into another folder on the left: the two one-sided entries
// become one move, each naming the other's folder.
TEST_F(PrepMoves, FileMovedIntoAnotherFolder) {
  for (const auto& B : {Left, Right}) {
    Folder(B, "a");
    Folder(B, "b");
    File(B, "b/other.txt", "o");
  }
  File(Left, "b/f.txt");
  File(Right, "a/f.txt");
  Build();
  Pp->FindMovedFiles();
  Pp->FindMovedFolders();
  EXPECT_EQ(Render(), "a dd cmUndetermined\n"
                      "a/f.txt -f cmMove \\b\n"
                      "b dd cmUndetermined\n"
                      "b/f.txt f- cmMove \\a\n");
  EXPECT_EQ(Entry("a/f.txt")->GetLinkedEntry(), Entry("b"));
  EXPECT_EQ(Entry("b/f.txt")->GetLinkedEntry(), Entry("a"));
  EXPECT_EQ(Pp->RenameFoldersL + Pp->RenameFoldersR, 0);
}

// A whole folder renamed on the left: the folder becomes one rename, its
// files move with it (on whichever side the folder is moved), and one
// folder rename is counted.
TEST_F(PrepMoves, WholeFolderRenamed) {
  Folder(Left, "new");
  Folder(Right, "old");
  for (const char* N : {"x.txt", "y.txt", "z.txt"}) {
    File(Left, std::string("new/") + N);
    File(Right, std::string("old/") + N);
  }
  Build();
  Pp->FindMovedFiles();
  Pp->FindMovedFolders();
  EXPECT_EQ(Render(), "new d- cmRename old\n"
                      "new/x.txt f- cmMove \\old +\n"
                      "new/y.txt f- cmMove \\old +\n"
                      "new/z.txt f- cmMove \\old +\n"
                      "old -d cmMove \\new\n"
                      "old/x.txt -f cmMove \\new +\n"
                      "old/y.txt -f cmMove \\new +\n"
                      "old/z.txt -f cmMove \\new +\n");
  EXPECT_EQ(Pp->RenameFoldersL + Pp->RenameFoldersR, 1);
}

// A folder moved below another folder, with a subfolder: the folder is one
// move and everything inside follows it.
TEST_F(PrepMoves, WholeFolderMovedWithSubfolder) {
  for (const auto& B : {Left, Right})
    Folder(B, "dst");
  Folder(Left, "dst/proj");
  Folder(Left, "dst/proj/sub");
  Folder(Right, "proj");
  Folder(Right, "proj/sub");
  for (const char* N : {"a.txt", "sub/b.txt", "sub/c.txt"}) {
    File(Left, std::string("dst/proj/") + N);
    File(Right, std::string("proj/") + N);
  }
  Build();
  Pp->FindMovedFiles();
  Pp->FindMovedFolders();
  const std::string R = Render();
  EXPECT_NE(R.find("dst/proj d- cmMove \\proj\n"), std::string::npos) << R;
  EXPECT_NE(R.find("dst/proj/sub d- cmMove \\proj\\sub +\n"), std::string::npos) << R;
  EXPECT_NE(R.find("dst/proj/sub/b.txt f- cmMove \\proj\\sub +\n"), std::string::npos) << R;
  EXPECT_NE(R.find("proj -d cmMove \\dst\\proj\n"), std::string::npos) << R;
  EXPECT_EQ(Pp->RenameFoldersL + Pp->RenameFoldersR, 1);
}

// Renames found from a deletion and a copy of equal size and time: in the
// same folder the partner's bare name, in another its relative name; the
// copy is dropped.
TEST_F(PrepMoves, RenamedFiles) {
  Pp->RightToLeft = false;
  Pp->ExactMirrorDeletes = true;
  for (const auto& B : {Left, Right})
    Folder(B, "d");
  File(Left, "new.txt");
  File(Right, "old.txt");
  File(Left, "d/moved.txt", "abcdefg", T0 + 50);
  File(Right, "far.txt", "abcdefg", T0 + 50);
  File(Left, "zero.txt", "");
  File(Right, "zeroold.txt", "");
  Build();
  MirrorDeletions();
  Pp->FindRenamedFiles();
  EXPECT_EQ(Render(), "d dd cmUndetermined\n"
                      "d/moved.txt f- cmNot\n"
                      "far.txt -f cmRename \\d\\moved.txt\n"
                      "new.txt f- cmNot\n"
                      "old.txt -f cmRename new.txt\n"
                      "zero.txt f- cmLeftToRight\n"
                      "zeroold.txt -f cmDelete\n");
  EXPECT_EQ(Entry("old.txt")->GetMoveRole(), 1);
  EXPECT_TRUE(Entry("old.txt")->GetHasMovePartner());
}

// A case-only rename in case-sensitive mode stays a rename to the new
// spelling, for a file and for a folder (never folded into a no-op).
TEST_F(PrepMoves, CaseOnlyRenameInCaseSensitiveMode) {
  Pp->RightToLeft = false;
  Pp->ExactMirrorDeletes = true;
  File(Left, "readme.txt");
  File(Right, "README.txt");
  Build();
  MirrorDeletions();
  Pp->FindRenamedFiles();
  EXPECT_EQ(Render(), "README.txt -f cmRename readme.txt\n"
                      "readme.txt f- cmNot\n");

  ASSERT_EQ(system(("rm -rf '" + Left + "'/* '" + Right + "'/*").c_str()), 0);
  Folder(Left, "docs");
  Folder(Right, "Docs");
  File(Left, "docs/a.txt");
  File(Right, "Docs/a.txt");
  File(Left, "docs/b.txt", "bb");
  File(Right, "Docs/b.txt", "bb");
  Pp->RightToLeft = true;
  Pp->ExactMirrorDeletes = false;
  Build();
  Pp->FindMovedFiles();
  Pp->FindMovedFolders();
  EXPECT_EQ(Render(), "Docs -d cmMove \\docs\n"
                      "Docs/a.txt -f cmMove \\docs +\n"
                      "Docs/b.txt -f cmMove \\docs +\n"
                      "docs d- cmRename Docs\n"
                      "docs/a.txt f- cmMove \\Docs +\n"
                      "docs/b.txt f- cmMove \\Docs +\n");
}

// A rename on the left and an edit of the same file on the right: with
// times ignored the sizes still match, but the entry changed since the
// database state (or in conflict) is never made a move that loses the edit.
TEST_F(PrepMoves, RenameOnOneSideAndEditOnTheOtherIsNoMove) {
  struct Case {
    bool IgnoreTimestamp;
    uint32_t RightState;
    TCopyMode RightMode;
    bool Move;
  } Cases[] = {
      {false, 0, cmRightToLeft, false},                    // the edit's time differs
      {true, 0, cmRightToLeft, true},                      // nothing says it changed
      {true, stFolderModifiedRight, cmRightToLeft, false}, // changed since the last run
      {true, 0, cmConflict, false},                        // decided as a conflict
  };
  for (const auto& B : {Left, Right}) {
    Folder(B, "a");
    Folder(B, "b");
  }
  File(Left, "b/f.txt", "12345", T0);
  File(Right, "a/f.txt", "54321", T0 + 100);
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.IgnoreTimestamp * 10 + int(C.RightMode));
    Pp->IgnoreTimestamp = C.IgnoreTimestamp;
    Build();
    TFileListEntry* X = Entry("a/f.txt");
    X->State |= C.RightState;
    X->CopyMode = C.RightMode;
    Pp->FindMovedFiles();
    EXPECT_EQ(X->CopyMode == cmMove, C.Move);
    EXPECT_EQ(Entry("b/f.txt")->CopyMode == cmMove, C.Move);
  }
}

// The target of a move or rename already taken on the storage (an item the
// scan did not list): no move, no rename.
TEST_F(PrepMoves, MoveWhoseTargetExistsIsNoMove) {
  for (const auto& B : {Left, Right}) {
    Folder(B, "a");
    Folder(B, "b");
  }
  File(Left, "b/f.txt");
  File(Right, "a/f.txt");
  Build();
  File(Right, "b/f.txt", "appeared after the scan");
  Pp->FindMovedFiles();
  EXPECT_EQ(Entry("a/f.txt")->CopyMode, cmRightToLeft);
  EXPECT_EQ(Entry("b/f.txt")->CopyMode, cmLeftToRight);

  ASSERT_EQ(unlink((Right + "/b/f.txt").c_str()), 0);
  Pp->RightToLeft = false;
  File(Left, "new.txt");
  File(Right, "old.txt");
  Build();
  MirrorDeletions();
  File(Right, "new.txt", "appeared");
  Pp->FindRenamedFiles();
  EXPECT_EQ(Entry("old.txt")->CopyMode, cmDelete);
  EXPECT_EQ(Entry("new.txt")->CopyMode, cmLeftToRight);
}

// Two candidates with the same name, size and time are not guessed
// between, whichever side has two; nor two copies for one rename.
TEST_F(PrepMoves, AmbiguousCandidatesAreNoMove) {
  for (const auto& B : {Left, Right})
    for (const char* D : {"a", "b", "c"})
      Folder(B, D);
  File(Left, "b/f.txt");
  File(Left, "c/f.txt");
  File(Right, "a/f.txt");
  File(Right, "a/g.txt", "gg");
  File(Right, "b/g.txt", "gg");
  File(Left, "c/g.txt", "gg");
  Build();
  Pp->FindMovedFiles();
  for (TFileListEntry* E : *Pp->FileList)
    EXPECT_NE(E->CopyMode, cmMove) << Render();

  ASSERT_EQ(system(("rm -rf '" + Left + "'/* '" + Right + "'/*").c_str()), 0);
  Pp->RightToLeft = false;
  File(Left, "one.txt");
  File(Left, "two.txt");
  File(Right, "old.txt");
  Build();
  MirrorDeletions();
  Pp->FindRenamedFiles();
  EXPECT_EQ(Entry("old.txt")->CopyMode, cmDelete);
}

// A list built from change events: a deletion of an item that is also
// copied, and a rename whose target is copied from the other side.
TEST_F(PrepMoves, ClearActionsConflictingWithRenames) {
  File(Left, "a.txt");
  File(Right, "b.txt");
  File(Left, "c.txt", "12345", T0 + 100);
  Build();
  auto Add = [&](const char* Name, bool OnLeft, TCopyMode cm, TFileTime T) {
    TFileListEntry* E = NewFileListEntry();
    E->SetNameW(UTF8Decode(Name));
    (OnLeft ? E->LeftTime : E->RightTime) = T;
    E->SetExistsLeft(OnLeft);
    E->SetExistsRight(!OnLeft);
    E->CopyMode = cm;
    Pp->FileList->push_back(E);
    return E;
  };
  TFileListEntry* Del = Add("a.txt", true, cmDelete, 0);
  Entry("a.txt")->CopyMode = cmLeftToRight;
  TFileListEntry* Ren = Add("old.txt", false, cmRename, Entry("c.txt")->LeftTime);
  Ren->SetExtraText("c.txt");
  Entry("c.txt")->CopyMode = cmLeftToRight;
  Pp->ClearActionsConflictingWithRenames();
  EXPECT_EQ(Del->CopyMode, cmNot);
  // The copy's file is the newer one: the rename gives way.
  EXPECT_EQ(Ren->CopyMode, cmNot);
  EXPECT_EQ(Entry("c.txt")->CopyMode, cmLeftToRight);
}

} // namespace
