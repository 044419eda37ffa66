// Work on a built file list: the late items of HTTP sides, the dump of the
// list into the run log, and the actions of an integrity test.
#include <gtest/gtest.h>

#include <regex>

#include "QVGlobal.h"
#include "../SyncScanTestSupport.h"
#include "SyncShellHooks.h"

using namespace scan_test;

namespace {

// The calling thread's run log goes to a file of the test's folder.
struct TRunLogCapture {
  TempDir Dir{"qvdump"};
  std::string Path = Dir.File("run.log");
  TRunLogCapture() {
    ThreadRunLog().AssignFile(UTF8Decode(Path));
    ThreadRunLogOpen() = ThreadRunLog().Rewrite();
  }
  ~TRunLogCapture() {
    ThreadRunLog().CloseFile();
    ThreadRunLogOpen() = false;
  }
  std::string Text() const { return ReadFileText(Path); }
};

struct TLoggingSwitches {
  bool List, Ravelmark;
  TLoggingSwitches(bool L, bool R)
      : List(ProgramSettings.FLogFileList), Ravelmark(ProgramSettings.FLogRavelmark) {
    ProgramSettings.FLogFileList = L;
    ProgramSettings.FLogRavelmark = R;
  }
  ~TLoggingSwitches() {
    ProgramSettings.FLogFileList = List;
    ProgramSettings.FLogRavelmark = Ravelmark;
  }
};

TEST(SyncProfilePrepLateItems, DumpWritesOneLinePerEntry) {
  TScanTrees T;
  T.File('L', "a.txt");
  T.Folder('L', "d");
  T.Folder('R', "d");
  T.Both("d/b.txt");
  T.Scan();
  ASSERT_EQ(T.P.FileList->size(), 3u) << T.Listed();
  TRunLogCapture Log;
  {
    TLoggingSwitches S(true, false);
    T.P.DumpFileList(u"After BuildFileList", false);
  }
  const std::string Text = Log.Text();
  EXPECT_NE(Text.find("\nFILE LIST After BuildFileList\n---------"), std::string::npos) << Text;
  // Index, the six marks, depth, flags/item flags/action flags, action,
  // name, left sub-path and right original name.
  const std::regex Lines(
      "   0\\.   L r  0 [0-9A-F]{8}/[0-9A-F]{16}/[0-9A-F]{2} cmLeftToRight: a\\.txt \\(\\) "
      "\\[a\\.txt\\]"
      "[\\s\\S]*   1\\. DDL R  0 [0-9A-F]{8}/[0-9A-F]{16}/[0-9A-F]{2} cm[A-Za-z]+: d \\(\\) \\[d\\]"
      "[\\s\\S]*   2\\.   L R  1 [0-9A-F]{8}/[0-9A-F]{16}/[0-9A-F]{2} cmNot: b\\.txt \\(\\\\d\\) "
      "\\[b\\.txt\\][\\s\\S]*---------\\n");
  EXPECT_TRUE(std::regex_search(Text, Lines)) << Text;
}

TEST(SyncProfilePrepLateItems, DumpOnlyWithItsLoggingSwitch) {
  const struct {
    bool List, Ravelmark, RavelmarkCaller, Written;
  } Cases[] = {
      {false, false, true, false},
      {false, true, true, true},
      {false, true, false, false},
      {true, false, false, true},
  };
  for (const auto& C : Cases) {
    TScanTrees T;
    T.File('L', "a.txt");
    T.Scan();
    TRunLogCapture Log;
    {
      TLoggingSwitches S(C.List, C.Ravelmark);
      T.P.DumpFileList(u"After All Processing", C.RavelmarkCaller);
    }
    EXPECT_EQ(Log.Text().find("FILE LIST") != std::string::npos, C.Written)
        << C.List << C.Ravelmark << C.RavelmarkCaller;
  }
}

// Late marks are cleared on every entry that has one, also on the last one
// and on one added while the walk runs; a count above the marks ends.
TEST(SyncProfilePrepLateItems, LateEntriesAreVisitedOnce) {
  TScanTrees T;
  T.File('L', "a.txt");
  T.File('L', "b.txt");
  T.File('L', "c.txt");
  T.Scan();
  ASSERT_EQ(T.P.FileList->size(), 3u);
  T.P.LeftIsHTTP = true;
  (*T.P.FileList)[2]->ItemFlags |= ifLateEntry;
  (*T.P.FileList)[0]->ItemFlags |= ifLateEntry;
  T.P.LateEntriesToProcess = 5;
  T.P.ProcessLateFilesAndFolders();
  for (const TFileListEntry* E : *T.P.FileList)
    EXPECT_FALSE(E->ItemFlags & ifLateEntry) << E->Name();
  EXPECT_EQ(T.P.LateEntriesToProcess.load(), 3);
}

// The actions of an integrity test, and the mend: an action the comparison
// kept that would delete, move or rename on the storage becomes cmNot.
TEST(SyncProfilePrepLateItems, IntegrityTestActions) {
  const struct {
    int32_t Mode;
    bool ExistsRight, Packed;
    uint32_t TagN;
    TCopyMode Before, After;
    bool Invalid;
  } Cases[] = {
      {1, false, false, 0, cmLeftToRight, cmNot, false},
      {1, true, false, 0, cmNot, cmRightToLeft, false},
      {2, false, true, 0, cmLeftToRight, cmNot, false},
      {2, true, true, 0, cmLeftToRight, cmLeftToRight, false},
      {2, true, true, 0, cmNot, cmNot, true},
      {2, true, true, 0, cmDelete, cmNot, true},
      {2, true, false, 3, cmNot, cmRightToLeft, false},
      {2, true, false, 0, cmLeftToRight, cmNot, false},
      {3, true, false, 0, cmMove, cmNot, false},
      {3, true, false, 0, cmRename, cmNot, false},
      {3, true, false, 0, cmRightToLeft, cmRightToLeft, false},
  };
  for (const auto& C : Cases) {
    TScanTrees T;
    T.Both("a.txt");
    T.Scan();
    ASSERT_EQ(T.P.FileList->size(), 1u);
    TFileListEntry* E = (*T.P.FileList)[0];
    E->SetExistsRight(C.ExistsRight);
    if (C.Packed) E->ItemFlags |= ifIncompleteRight;
    E->SetNameTagN(C.TagN);
    E->CopyMode = C.Before;
    T.P.TestIntegrityMode = C.Mode;
    T.P.PrepareTestIntegrityMode();
    EXPECT_EQ(E->CopyMode, C.After) << C.Mode << " " << int(C.Before);
    EXPECT_EQ(E->PlannedCopyMode, C.After);
    EXPECT_EQ(T.P.InvalidFiles && T.P.InvalidFiles->Count() > 0, C.Invalid) << C.Mode;
  }
}

} // namespace
