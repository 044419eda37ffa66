// The list file operations on real folders: recycling into the Trash, plain
// deletion, moves, renames and copies that never replace, the failure code,
// and the record flags.
#include "FyFileOp.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "TestSupport.h"
#include "WinErrors.h"

namespace {
namespace fs = std::filesystem;
UnicodeString U(const std::string& S) {
  return FromNative(S);
}
} // namespace

TEST(FyFileOp, FlagsFollowOptionsAndDestinations) {
  TFyFileOperation Op;
  EXPECT_EQ(Op.OperationFlags(), 0x2000u | 0x40u);
  Op.Options =
      FyOpt(fopAllowUndo) | FyOpt(fopNoConfirmation) | FyOpt(fopSilent) | FyOpt(fopNoErrorUI);
  EXPECT_EQ(Op.OperationFlags(), 0x2000u | 0x40u | 0x10u | 0x4u | 0x400u);
  Op.Options = 0x1FF;
  EXPECT_EQ(Op.OperationFlags(), 0x2000u | 0x7DEu);
  Op.Destinations().Add(u"/x");
  EXPECT_EQ(Op.OperationFlags() & FOF_MULTIDESTFILES, 0u);
  Op.Destinations().Add(u"/y");
  EXPECT_EQ(Op.OperationFlags() & FOF_MULTIDESTFILES, FOF_MULTIDESTFILES);
  Op.WantMappingHandle = true;
  EXPECT_EQ(Op.OperationFlags() & FOF_WANTMAPPINGHANDLE, FOF_WANTMAPPINGHANDLE);
}

TEST(FyFileOp, JoinWithNulls) {
  TStringList L;
  const UnicodeString Nul(1, u'\0');
  EXPECT_EQ(JoinWithNulls(L, Nul, Nul), Nul);
  L.Add(u"a");
  L.Add(u"b");
  EXPECT_EQ(JoinWithNulls(L, Nul, Nul), UnicodeString(u"a\0b\0", 4));
}

TEST(FyFileOp, DeleteRecyclesOrRemoves) {
  TempDir T("fyop");
  EnvVarScope Data("XDG_DATA_HOME", T.File("share").c_str());
  ASSERT_TRUE(WriteFileText(T.File("r.txt"), "r"));
  fs::create_directories(T.File("d/sub"));
  ASSERT_TRUE(WriteFileText(T.File("d/sub/f"), "f"));

  TFyFileOperation Op;
  Op.Sources().Add(U(T.File("r.txt")));
  Op.Delete();
  EXPECT_FALSE(fs::exists(T.File("r.txt")));
  EXPECT_EQ(ReadFileText(T.File("share/Trash/files/r.txt")), "r");
  EXPECT_TRUE(fs::exists(T.File("share/Trash/info/r.txt.trashinfo")));

  Op.Clear();
  Op.Options = 0;
  Op.Sources().Add(U(T.File("d")));
  Op.Delete();
  EXPECT_FALSE(fs::exists(T.File("d")));

  Op.Clear();
  Op.Sources().Add(U(T.File("gone")));
  SetLastError(0);
  EXPECT_THROW(Op.Delete(), FyLibException);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(FyFileOp, MoveRenameCopyNeverReplace) {
  TempDir T("fyop");
  fs::create_directories(T.File("to"));
  ASSERT_TRUE(WriteFileText(T.File("a"), "a"));
  ASSERT_TRUE(WriteFileText(T.File("b"), "b"));
  ASSERT_TRUE(WriteFileText(T.File("to/b"), "old"));

  TFyFileOperation Op;
  Op.Sources().Add(U(T.File("a")));
  Op.Destinations().Add(U(T.File("to")));
  Op.Copy();
  EXPECT_EQ(ReadFileText(T.File("to/a")), "a");
  EXPECT_EQ(ReadFileText(T.File("a")), "a");

  Op.Clear();
  Op.Sources().Add(U(T.File("b")));
  Op.Destinations().Add(U(T.File("to")));
  EXPECT_THROW(Op.Move(), FyLibException);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(ReadFileText(T.File("to/b")), "old");
  EXPECT_EQ(ReadFileText(T.File("b")), "b");

  Op.Clear();
  Op.Sources().Add(U(T.File("b")));
  Op.Destinations().Add(U(T.File("c")));
  Op.Rename();
  EXPECT_EQ(ReadFileText(T.File("c")), "b");
  EXPECT_FALSE(fs::exists(T.File("b")));
}

TEST(FyFileOp, RecycleAndWaitRecyclesWithoutWaiting) {
  TempDir T("fyop");
  EnvVarScope Data("XDG_DATA_HOME", T.File("share").c_str());
  ASSERT_TRUE(WriteFileText(T.File("x"), "x"));
  ResetRecycleWait();
  int32_t Rounds = -1;
  bool Called = false;
  EXPECT_TRUE(RecycleAndWait(U(T.File("x")), Rounds, [&](double) { return Called = true; }));
  EXPECT_EQ(Rounds, 0);
  EXPECT_FALSE(Called);
  EXPECT_EQ(RecycleDelayTotal(), 0.0);
  EXPECT_EQ(ReadFileText(T.File("share/Trash/files/x")), "x");
  EXPECT_THROW(RecycleAndWait(U(T.File("x")), Rounds, nullptr), FyLibException);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}
