#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

#include "SyncDecideMoves.h"
#include "sync/decide/DecideTestSupport.h"

using namespace decidetest;

namespace {

// A run that answers from a set of names taken on the storage.
class TMoveRecorder : public TMoveSink {
public:
  std::set<std::pair<std::string, bool>> Taken;
  std::vector<UnicodeString> Lines;
  int32_t UnCounted = 0;
  void Log(const UnicodeString& Line) override { Lines.push_back(Line); }
  bool Aborting() override { return false; }
  bool TargetTaken(const std::string& Rel, bool Right) override {
    return Taken.count({Rel, Right}) > 0;
  }
  void UnCountSCA(TFileListEntry*) override { ++UnCounted; }
  TFileListEntry* FindEntry(const UnicodeString&, const UnicodeString&) override { return nullptr; }
  void ExactMirrorDeletion(TFileListEntry*) override {}
  void CountMovedFolder(bool) override {}
};

// The entries of one list, kept and freed together.
class TEntries {
public:
  ~TEntries() {
    for (TFileListEntry* E : L)
      delete DisposeFileListEntry(E);
  }
  // A file on one side only, in Sub ("" is the base folder).
  TFileListEntry* File(bool Right, const UnicodeString& Sub, const UnicodeString& Name, TCopyMode M,
                       int64_t Size = 5, TFileTime T = T0) {
    TFileListEntry* E = NewFileListEntry();
    E->SetNameW(Name);
    E->SetSubpath(Sub, Sub);
    (Right ? E->RightSize : E->LeftSize) = Size;
    (Right ? E->RightTime : E->LeftTime) = T;
    if (Right) {
      E->SetExistsRight(true);
      E->SetHasRightData(true);
    } else {
      E->SetExistsLeft(true);
      E->SetHasLeftData(true);
    }
    E->CopyMode = E->PlannedCopyMode = M;
    L.push_back(E);
    return E;
  }
  TFileListEntryList L;
};

TMoveSettings Settings() {
  TMoveSettings S;
  SetDir(S.Base, Both);
  S.CaseSensitive = true;
  return S;
}

std::string ExtraOf(const TFileListEntry* E) {
  return GetEntryExtraTextAnsi(E);
}

} // namespace

// A file gone from one folder and found in another becomes one move only
// where it is certain: one partner exactly, unchanged, its target free.
TEST(DecideMoves, MovedFilesTable) {
  using TSetup = std::function<void(TEntries&, TMoveRecorder&)>;
  const auto Nothing = [](TEntries&, TMoveRecorder&) {};
  struct Case {
    const char* What;
    TSetup More;
    bool Moved;
  } Cases[] = {
      {"one partner: a move", Nothing, true},
      {"a second candidate of the same name, size and time: no guess",
       [](TEntries& L, TMoveRecorder&) { L.File(false, u"\\c", u"x.txt", cmLeftToRight); }, false},
      {"the target taken on the storage",
       [](TEntries&, TMoveRecorder& K) {
         K.Taken.insert({"\\b\\x.txt", true});
       },
       false},
      {"changed since the last run",
       [](TEntries& L, TMoveRecorder&) { L.L[0]->SetStateBit(stFolderModifiedRight, true); },
       false},
      {"a conflict", [](TEntries& L, TMoveRecorder&) { L.L[1]->CopyMode = cmConflict; }, false},
      {"another size", [](TEntries& L, TMoveRecorder&) { L.L[1]->LeftSize = 6; }, false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    TEntries L;
    TFileListEntry* X = L.File(true, u"\\a", u"x.txt", cmDelete);
    TFileListEntry* Y = L.File(false, u"\\b", u"x.txt", cmLeftToRight);
    TMoveRecorder Sink;
    C.More(L, Sink);
    DecideMovedFiles(L.L, 2, 2, Settings(), Sink);
    EXPECT_EQ(X->CopyMode == cmMove, C.Moved);
    EXPECT_EQ(Y->CopyMode == cmMove, C.Moved);
    if (C.Moved) {
      EXPECT_EQ(ExtraOf(X), "\\b");
      EXPECT_EQ(ExtraOf(Y), "\\a");
    }
  }
}

TEST(DecideMoves, RenamedFilesTable) {
  using TSetup = std::function<void(TEntries&, TMoveRecorder&)>;
  struct Case {
    const char* What;
    TSetup More;
    bool Renamed;
  } Cases[] = {
      {"one partner: a rename", [](TEntries&, TMoveRecorder&) {}, true},
      {"two new files of that size and time: no guess",
       [](TEntries& L, TMoveRecorder&) { L.File(true, u"", u"other.txt", cmRightToLeft); }, false},
      {"the new name taken on the left",
       [](TEntries&, TMoveRecorder& K) {
         K.Taken.insert({"\\new.txt", false});
       },
       false},
      {"an empty file proves nothing",
       [](TEntries& L, TMoveRecorder&) {
         L.L[0]->LeftSize = 0;
         L.L[1]->RightSize = 0;
       },
       false},
      {"another time", [](TEntries& L, TMoveRecorder&) { L.L[1]->RightTime = T0 + 100 * Sec; },
       false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    TEntries L;
    // Renamed on the right: the old name is to be deleted on the left, the
    // new one copied to it.
    TFileListEntry* R = L.File(false, u"", u"old.txt", cmDelete);
    TFileListEntry* N = L.File(true, u"", u"new.txt", cmRightToLeft);
    TMoveRecorder Sink;
    C.More(L, Sink);
    DecideRenamedFiles(L.L, Settings(), Sink);
    EXPECT_EQ(R->CopyMode, C.Renamed ? cmRename : cmDelete);
    EXPECT_EQ(N->CopyMode, C.Renamed ? cmNot : cmRightToLeft);
    if (C.Renamed) {
      EXPECT_EQ(ExtraOf(R), "new.txt");
    }
  }
}

// Names are bytes: a rename that changes only the case stays a rename.
TEST(DecideMoves, CaseOnlyRenameIsKept) {
  TEntries L;
  TFileListEntry* R = L.File(false, u"", u"Report.txt", cmDelete);
  L.File(true, u"", u"report.txt", cmRightToLeft);
  TMoveRecorder Sink;
  DecideRenamedFiles(L.L, Settings(), Sink);
  EXPECT_EQ(R->CopyMode, cmRename);
  EXPECT_EQ(ExtraOf(R), "report.txt");
}

TEST(DecideMoves, ContradictingActionsOfARenameAreDropped) {
  TEntries L;
  TFileListEntry* R = L.File(false, u"", u"a.txt", cmRename, 5, T0 + 100 * Sec);
  R->SetExtraText("b.txt");
  TFileListEntry* O = L.File(true, u"", u"b.txt", cmRightToLeft, 5, T0);
  TFileListEntry* D = L.File(false, u"", u"c.txt", cmDelete);
  TFileListEntry* Copy = L.File(false, u"", u"c.txt", cmLeftToRight);
  TMoveRecorder Sink;
  DropActionsConflictingWithRenames(L.L, Settings(), Sink);
  // The renamed copy is newer: the older copy towards it is dropped.
  EXPECT_EQ(R->CopyMode, cmRename);
  EXPECT_EQ(O->CopyMode, cmNot);
  // A deletion of what is also copied back is dropped.
  EXPECT_EQ(D->CopyMode, cmNot);
  EXPECT_EQ(Copy->CopyMode, cmLeftToRight);
  EXPECT_FALSE(Sink.Lines.empty());
}
