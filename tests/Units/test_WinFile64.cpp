#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "QVFile.h"
#include "QVGlobal.h"
#include "QVUtils.h"
#include "SysUtilsW.h"
#include "TextFiles.h"
#include "WinErrors.h"
#include "UnitsTestSupport.h"
#include "WinFile64.h"

namespace fs = std::filesystem;

namespace {

class WinFile64Test : public TempDirTest {
protected:
  WinFile64Test() : TempDirTest("qv_winfile64") {}
  void TearDown() override {
    RunLog.reset();
    LogTimeStampChanges = false;
    LogUndoSetReadWriteAttr = false;
  }
  void MakeFile(const std::string& Rel) const { std::ofstream(P(Rel)) << "data"; }
  std::unique_ptr<tWinFile64> FileNamed(const std::string& Rel) const {
    auto f = NewWinFile64();
    f->Name = W(Rel);
    return f;
  }
  void OpenRunLog() { RunLog.emplace(P("run.log")); }
  std::string CloseRunLog() {
    const std::string Text = RunLog->Text();
    RunLog.reset();
    return Text;
  }
  std::optional<ThreadLogCapture> RunLog;

  std::string Root;
};

// ---------------------------------------------------------------------------
// Status

TEST_F(WinFile64Test, GetStatOfClosedAndOpenFiles) {
  MakeFile("f");
  const TFileTime wr = FileTimeUnixEpoch + 16000000000000000LL + 1234567;
  ASSERT_TRUE(SetFileTimesLong(W("f"), wr, 0, wr + 10, false));

  auto f = FileNamed("f");
  std::unique_ptr<tWinFile64Stat> st = f->GetStat64(false);
  EXPECT_FALSE(f->isOpen()); // opened and closed again
  EXPECT_EQ(st->LastWriteTime, wr);
  EXPECT_EQ(st->LastAccessTime, wr + 10);
  EXPECT_EQ(st->Attr, FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(f->ErrorCode, 0);

  ASSERT_TRUE(f->OpenForReading(false));
  std::unique_ptr<tQVFileStat> st2 = f->GetStat(false);
  EXPECT_TRUE(f->isOpen()); // left as it was
  ASSERT_NE(dynamic_cast<tWinFile64Stat*>(st2.get()), nullptr);
  EXPECT_EQ(static_cast<tWinFile64Stat*>(st2.get())->LastWriteTime, wr);

  tWinFile64Stat times;
  EXPECT_TRUE(f->GetTimes(times));
  EXPECT_EQ(times.LastWriteTime, wr);
  f->Close();
  EXPECT_FALSE(f->GetTimes(times));

  fs::create_directory(P("dir"));
  auto d = FileNamed("dir");
  EXPECT_EQ(d->GetStat64(false)->Attr, FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(WinFile64Test, GetStatOfMissingFile) {
  auto f = FileNamed("missing");
  std::unique_ptr<tWinFile64Stat> st = f->GetStat64(false);
  EXPECT_EQ(f->ErrorCode, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(st->LastWriteTime, 0);
  EXPECT_EQ(st->CreationTime, 0);
  EXPECT_EQ(st->Attr, 0u);
}

TEST_F(WinFile64Test, GetStatOfALinkIsTheLinkItself) {
  MakeFile("target");
  ASSERT_EQ(symlink(P("target").c_str(), P("link").c_str()), 0);
  const TFileTime wr = FileTimeUnixEpoch + 15000000000000000LL;
  ASSERT_TRUE(SetFileTimesLong(W("link"), wr, 0, 0, true));
  auto f = FileNamed("link");
  std::unique_ptr<tWinFile64Stat> st = f->GetStat64(false);
  EXPECT_EQ(st->LastWriteTime, wr);
  EXPECT_NE(MtimeOf(P("target")), wr);
  EXPECT_TRUE(st->Attr & FILE_ATTRIBUTE_REPARSE_POINT);
}

TEST_F(WinFile64Test, ReadOnlyTests) {
  tWinFile64 f;
  struct Case {
    uint32_t Attr;
    bool ForMe, ForAll;
  } cases[] = {
      {FILE_ATTRIBUTE_NORMAL, false, false},
      {FILE_ATTRIBUTE_READONLY, true, true},
      {FILE_ATTRIBUTE_HIDDEN, true, false},
      {FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE, true, false},
      {0xFFFF, true, true},
      {FILE_ATTRIBUTE_DIRECTORY, false, false},
  };
  for (const Case& c : cases) {
    tWinFile64Stat st;
    st.Attr = c.Attr;
    EXPECT_EQ(f.isReadOnlyForMe(st), c.ForMe) << c.Attr;
    EXPECT_EQ(f.isReadOnlyForAll(st), c.ForAll) << c.Attr;
  }
  // A real hidden file.
  MakeFile(".hidden");
  auto h = FileNamed(".hidden");
  std::unique_ptr<tQVFileStat> st = h->GetStat(false);
  EXPECT_TRUE(h->isReadOnlyForMe(*st));
  EXPECT_FALSE(h->isReadOnlyForAll(*st));
}

TEST_F(WinFile64Test, StatCopies) {
  tWinFile64 f;
  tWinFile64Stat st;
  st.CreationTime = 1;
  st.LastAccessTime = 2;
  st.LastWriteTime = 3;
  st.Attr = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
  auto ro = f.CreateNewReadOnlyFileStatFrom(st);
  auto& r = static_cast<tWinFile64Stat&>(*ro);
  EXPECT_EQ(r.Attr, st.Attr | FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(r.CreationTime, 1);
  EXPECT_EQ(r.LastAccessTime, 2);
  EXPECT_EQ(r.LastWriteTime, 3);
  auto rw = f.CreateNewReadWriteFileStatFrom(*ro);
  EXPECT_EQ(static_cast<tWinFile64Stat&>(*rw).Attr, FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(static_cast<tWinFile64Stat&>(*rw).LastWriteTime, 3);
  r.ClearReadOnlyAttr();
  EXPECT_EQ(r.Attr, st.Attr);
}

TEST(AttrTypes, SecurityCopyMaskAsATable) {
  const TAttrTypes base = AttrSet({attrOSAttr, attrXAttr, attrCatInfo});
  struct Case {
    bool Owner, Group, Perm;
    TAttrTypes Expected;
  } cases[] = {
      {false, false, false, base},
      {true, false, false, TAttrTypes(base | AttrBit(attrOwner))},
      {false, true, false, TAttrTypes(base | AttrBit(attrGroup))},
      {false, false, true, TAttrTypes(base | AttrBit(attrPerm) | AttrBit(attrACLs))},
      {true, true, true, AttrAllButUnlessDefault},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SecurityCopyMask(c.Owner, c.Group, c.Perm), c.Expected);
  EXPECT_EQ(AttrBit(attrOSAttrUnlessDefault), 0x80);
  EXPECT_FALSE(AttrIn(AttrAllButUnlessDefault, attrOSAttrUnlessDefault));
}

// ---------------------------------------------------------------------------
// Attributes

TEST_F(WinFile64Test, SetAttrAndReadWriteAttr) {
  MakeFile("f");
  auto f = FileNamed("f");
  tWinFile64Stat st;
  st.Attr = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE;
  // Without attrOSAttr nothing is set.
  f->ErrorCode = 9;
  EXPECT_TRUE(f->SetAttr(st, AttrBit(attrXAttr)));
  EXPECT_EQ(f->ErrorCode, 0);
  EXPECT_NE(fs::status(P("f")).permissions() & fs::perms::owner_write, fs::perms::none);

  EXPECT_TRUE(f->SetAttr(st, AttrBit(attrOSAttr)));
  EXPECT_EQ(fs::status(P("f")).permissions() &
                (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write),
            fs::perms::none);
  EXPECT_TRUE(f->GetStat64(false)->Attr & FILE_ATTRIBUTE_READONLY);

  EXPECT_TRUE(f->SetReadWriteAttr(st));
  EXPECT_NE(fs::status(P("f")).permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_EQ(st.Attr, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE); // the caller's stays

  LogUndoSetReadWriteAttr = true;
  OpenRunLog();
  EXPECT_TRUE(f->UndoSetReadWriteAttr(st));
  EXPECT_EQ(fs::status(P("f")).permissions() &
                (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write),
            fs::perms::none);
  EXPECT_NE(CloseRunLog().find("Undo SetReadWriteAttr for " + P("f")), std::string::npos);

  auto missing = FileNamed("missing");
  EXPECT_FALSE(missing->SetAttr(st, AttrBit(attrOSAttr)));
  EXPECT_EQ(missing->ErrorCode, ERROR_FILE_NOT_FOUND);
}

// ---------------------------------------------------------------------------
// Times

TEST_F(WinFile64Test, SetTimesNeedsAnOpenObjectAndKeeps100ns) {
  MakeFile("f");
  auto f = FileNamed("f");
  tWinFile64Stat st;
  st.LastWriteTime = FileTimeUnixEpoch + 14000000000000000LL + 9876543;
  st.LastAccessTime = st.LastWriteTime + 1;
  EXPECT_FALSE(f->SetTimes(st));
  EXPECT_EQ(f->ErrorCode, ERROR_INVALID_HANDLE);

  ASSERT_TRUE(f->OpenForAttributes(false));
  EXPECT_TRUE(f->SetTimes(st));
  tWinFile64Stat back;
  EXPECT_TRUE(f->GetTimes(back));
  f->Close();
  EXPECT_EQ(back.LastWriteTime, st.LastWriteTime);
  EXPECT_EQ(back.LastAccessTime, st.LastAccessTime);
  EXPECT_EQ(MtimeOf(P("f")), st.LastWriteTime);
  EXPECT_EQ(AtimeOf(P("f")), st.LastAccessTime);

  // Times of a file open for writing, too.
  ASSERT_TRUE(f->OpenForWriting());
  st.LastWriteTime += 10000000;
  EXPECT_TRUE(f->SetTimes(st));
  f->Close();
  EXPECT_EQ(MtimeOf(P("f")), st.LastWriteTime);
}

TEST_F(WinFile64Test, TimeStampLogLineAndTheCreationTime) {
  MakeFile("f");
  auto f = FileNamed("f");
  ASSERT_TRUE(f->OpenForAttributes(false));
  tWinFile64Stat now;
  ASSERT_TRUE(f->GetTimes(now));
  tWinFile64Stat st;
  st.LastWriteTime = FileTimeUnixEpoch + 14000000000000000LL;
  st.CreationTime = FileTimeUnixEpoch + 10000000000000000LL;
  LogTimeStampChanges = true;
  OpenRunLog();
  EXPECT_TRUE(f->SetTimes(st));
  const std::string log = CloseRunLog();
  EXPECT_NE(log.find("SetTimes (cr"), std::string::npos) << log;
  EXPECT_NE(log.find(",ac" + UTF8Encode(FormatDateTimeText(0, true, true)) + ",wr"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(",) for " + P("f") + ", Result=TRUE, Handle="), std::string::npos) << log;
  EXPECT_NE(log.find(", LastError=0"), std::string::npos) << log;
  // The birth time stays as the file system has it.
  EXPECT_NE(log.find("creation time not settable"), std::string::npos) << log;
  tWinFile64Stat after;
  ASSERT_TRUE(f->GetTimes(after));
  EXPECT_EQ(after.CreationTime, now.CreationTime);
  EXPECT_EQ(after.LastWriteTime, st.LastWriteTime);
}

// ---------------------------------------------------------------------------
// Security (not available yet)

TEST_F(WinFile64Test, SecurityIsReadWithTheStatusAndWrittenToAnotherFile) {
  MakeFile("f");
  MakeFile("g");
  ASSERT_EQ(::chmod(P("f").c_str(), 0640), 0);
  auto f = FileNamed("f");
  std::unique_ptr<tWinFile64Stat> st = f->GetStat64(true);
  EXPECT_EQ(st->FileSecurity.lastError, 0u);
  EXPECT_EQ(st->FileSecurity.partsRead, 7u);     // owner, group and access list
  EXPECT_EQ(st->LastWriteTime, MtimeOf(P("f"))); // the rest is read as usual
  auto g = FileNamed("g");
  EXPECT_TRUE(g->SetSecurity(*st, true, true, true, false, false)) << g->ErrorCode;
  struct stat gs;
  ASSERT_EQ(::stat(P("g").c_str(), &gs), 0);
  EXPECT_EQ(gs.st_mode & 0777, 0640u);
}

} // namespace
