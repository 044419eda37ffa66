// FileMove on real folders: a rename keeps the file (same inode), a move
// into a missing folder makes it, an existing destination is never
// replaced, a missing source is reported.
#include <gtest/gtest.h>

#include <filesystem>

#include "QVFolderTraverse.h"
#include "../SyncProfileRunFileActionsTestSupport.h"
#include "WinErrors.h"
#include "../RemoteSideTestSupport.h"

namespace {
namespace fs = std::filesystem;

// Names given to Move are relative to the temporary folder T. Folders is handed to every FileMove
// of the case, so it carries over from one call to the next.
struct TMoveCase {
  TFileActionsRun Run;
  TRunLogCapture Log;
  TempDir T{"fmove"};
  int32_t Folders = 0;
  // The folder arguments are the parents of From and To, so "a/b/f.txt" gives T's "a/b". NewName
  // is passed apart from To, which lets a test combine a valid destination path with a bad name.
  int32_t Move(const std::string& From, const std::string& To, const std::string& OldName,
               const std::string& NewName) {
    return Run.FileMove(u"R", FromNative(OldName), FromNative(T.File(From)), FromNative(T.File(To)),
                        FromNative(fs::path(T.File(From)).parent_path().string()),
                        FromNative(fs::path(T.File(To)).parent_path().string()),
                        FromNative(OldName), FromNative(NewName), Folders, nullptr, 0, true, 0,
                        false, false);
  }
};
} // namespace

TEST(SyncProfileRunMoves, RenameKeepsTheFileAndIsLogged) {
  TMoveCase C;
  ASSERT_TRUE(WriteFileText(C.T.File("old.txt"), "data"));
  // Taken before the move, because a copy followed by a delete would leave the same text under
  // another inode.
  const ino_t Ino = InodeOf(C.T.File("old.txt"));
  EXPECT_EQ(C.Move("old.txt", "new.txt", "old.txt", "new.txt"), 0);
  EXPECT_FALSE(fs::exists(C.T.File("old.txt")));
  EXPECT_EQ(InodeOf(C.T.File("new.txt")), Ino);
  // A rename within one folder is logged with the bare new name, while a move to another folder
  // names the destination folder.
  EXPECT_TRUE(C.Log.Has("UMBENENNUNG " + C.T.File("old.txt") + "\n       nach new.txt"))
      << C.Log.Text();
}

TEST(SyncProfileRunMoves, MoveIntoMissingFolderMakesIt) {
  TMoveCase C;
  ASSERT_TRUE(WriteFileText(C.T.File("f.txt"), "data"));
  const ino_t Ino = InodeOf(C.T.File("f.txt"));
  EXPECT_EQ(C.Move("f.txt", "a/b/f.txt", "f.txt", "f.txt"), 0) << C.Log.Text();
  EXPECT_EQ(InodeOf(C.T.File("a/b/f.txt")), Ino);
  EXPECT_GE(C.Folders, 1);
  EXPECT_TRUE(C.Log.Has("VERSCHIEBE " + C.T.File("f.txt") + "\n      nach " + C.T.File("a/b")))
      << C.Log.Text();
}

TEST(SyncProfileRunMoves, ExistingDestinationAndMissingSource) {
  TMoveCase C;
  ASSERT_TRUE(WriteFileText(C.T.File("a.txt"), "a"));
  ASSERT_TRUE(WriteFileText(C.T.File("b.txt"), "b"));
  // The two files hold different text, so a replaced destination or a lost source would show in
  // the contents read back.
  EXPECT_NE(C.Move("a.txt", "b.txt", "a.txt", "b.txt"), 0);
  EXPECT_EQ(ReadFileText(C.T.File("a.txt")), "a");
  EXPECT_EQ(ReadFileText(C.T.File("b.txt")), "b");
  EXPECT_EQ(C.Move("none.txt", "c.txt", "none.txt", "c.txt"),
            static_cast<int32_t>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(fs::exists(C.T.File("c.txt")));
  // A new name that is no single level is refused before anything moves.
  for (const char* Bad : {"../c.txt", "sub/c.txt", "..", ""}) {
    // The destination path stays the valid and unused c.txt in every round, so only the new name
    // can cause the refusal. The list covers names with a separator as well as ".." and the empty
    // name, which have none.
    EXPECT_EQ(C.Move("a.txt", "c.txt", "a.txt", Bad), static_cast<int32_t>(ERROR_INVALID_NAME))
        << Bad;
    EXPECT_EQ(ReadFileText(C.T.File("a.txt")), "a");
  }
  EXPECT_TRUE(C.Log.Has("Move refused"));
}

namespace {
// The monitor's ignore list as the hooks see it.
struct TIgnoreRecord {
  uint32_t Action;
  std::string Path;
  bool Expired = false;
};
std::vector<TIgnoreRecord> IgnoreRecords;
// The returned entry number is the size after the push, so it starts at 1: the first record, at
// index 0, is entry 1.
int32_t RecordIgnore(TCheckNetworkThread*, uint32_t Action, const UnicodeString& Path, bool) {
  IgnoreRecords.push_back({Action, Native(Path)});
  return int32_t(IgnoreRecords.size());
}
void ExpireIgnore(TCheckNetworkThread*, int32_t Entry, TDateTime) {
  // Turns the entry number back into an index. An entry that was never handed out, such as 0,
  // makes at() throw instead of marking a wrong record.
  IgnoreRecords.at(size_t(Entry - 1)).Expired = true;
}
} // namespace

TEST(SyncProfileRunMoves, MonitorIgnoresTheProgramsOwnChanges) {
  TMoveCase C;
  // Only the address of this byte serves, as a monitor pointer that is not null. There is no
  // monitor object behind it, so the hooks leave their thread argument unused.
  char Monitor = 0;
  C.Run.TheMonitorThread = reinterpret_cast<TCheckNetworkThread*>(&Monitor);
  IgnoreRecords.clear();
  tSyncProfilePrep::AddIgnoreActionHook = RecordIgnore;
  tSyncProfilePrep::SetIgnoreValidThruHook = ExpireIgnore;
  ASSERT_TRUE(WriteFileText(C.T.File("a.txt"), "a"));
  EXPECT_EQ(C.Move("a.txt", "b.txt", "a.txt", "b.txt"), 0);
  fs::create_directories(C.T.File("sub"));
  EXPECT_EQ(C.Move("b.txt", "sub/b.txt", "b.txt", "b.txt"), 0);
  // The hooks are static and outlive this test. They are reset before the first ASSERT on the
  // records, which would leave the function early and keep them set for later tests.
  tSyncProfilePrep::AddIgnoreActionHook = nullptr;
  tSyncProfilePrep::SetIgnoreValidThruHook = nullptr;
  C.Run.TheMonitorThread = nullptr;
  // One record for the rename in place and two for the move between folders.
  ASSERT_EQ(IgnoreRecords.size(), 3u);
  EXPECT_EQ(IgnoreRecords[0].Action, 4u); // rename
  EXPECT_EQ(IgnoreRecords[0].Path, C.T.File("a.txt"));
  EXPECT_EQ(IgnoreRecords[1].Action, 2u); // move: gone here
  EXPECT_EQ(IgnoreRecords[2].Action, 1u); // and created there
  EXPECT_EQ(IgnoreRecords[2].Path, C.T.File("sub/b.txt"));
  for (const TIgnoreRecord& R : IgnoreRecords)
    EXPECT_TRUE(R.Expired);
}

namespace {
// An Internet side whose server refuses every rename.
class TRefusingNetTraverser : public TRemoteSideFake {
public:
  // The folder step succeeds, so the failure can only come from the rename.
  bool MakeSurePathExists(const UnicodeString&, int32_t&, bool, bool) override { return true; }
  tRenameResult RenameFile(const UnicodeString&, const UnicodeString&) override {
    return rrOtherError;
  }
  // The reply carries the path and a line end around the reason; the test expects just the reason
  // to survive in LastErrorMsg.
  UnicodeString GetLastFTPError() override { return u"550 /base/a.txt: Permission denied\r\n"; }
};
} // namespace

TEST(SyncProfileRunMoves, RefusedRemoteRenameIsReportedWithoutThePath) {
  TFileActionsRun Run;
  TRunLogCapture Log;
  TRefusingNetTraverser Net;
  int32_t Folders = 0;
  // Both folders are the same and only the name differs, so this is a rename on the server.
  EXPECT_EQ(Run.FileMove(u"R", u"a.txt", u"ftp://h/base/a.txt", u"ftp://h/base/b.txt",
                         u"ftp://h/base", u"ftp://h/base", u"a.txt", u"b.txt", Folders, &Net, 0,
                         true, 0, false, false),
            99);
  EXPECT_EQ(Run.LastErrorMsg.find(u"/base/a.txt: "), UnicodeString::npos);
  EXPECT_EQ(Run.LastErrorMsg.find_first_of(u"\n"), UnicodeString::npos);
  EXPECT_NE(Run.LastErrorMsg.find(u"Permission denied"), UnicodeString::npos);
  EXPECT_FALSE(Log.Has("UMBENENNUNG"));
}
