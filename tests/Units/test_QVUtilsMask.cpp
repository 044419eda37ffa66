/*
 * Checks the file helpers that take a path with wildcards: size and time of a match, open probes,
 * listings under an attribute mask and a time limit, folder counts, and deletion by age or by
 * count. The fixture makes real files in a temporary folder, gives them times counted from one
 * constant, and hands the helpers a pattern joined to that folder. Return values, output arguments
 * and the names still on disk are then compared. googletest builds a new fixture object for each
 * test, so files made in one test are not seen by the next.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "QVGlobal.h"
#include "QVUtils.h"
#include "UnitsTestSupport.h"

namespace fs = std::filesystem;

namespace {

// Unix seconds of a fixed day, so the tests do not depend on today.
constexpr int64_t Base = 1700000000;

// Sets access and modification time alike. A failed assertion returns from this helper and marks
// the test as failed, but the calling test runs on.
void SetMTime(const std::string& Path, int64_t UnixSeconds, long Nanos = 0) {
  timespec t[2] = {{UnixSeconds, Nanos}, {UnixSeconds, Nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Path.c_str(), t, 0), 0) << Path;
}

class MaskTest : public ::testing::Test {
protected:
  std::string Make(const std::string& Name, const std::string& Content = "x") {
    const std::string p = dir.File(Name);
    EXPECT_TRUE(WriteFileText(p, Content));
    return p;
  }
  std::string Folder(const std::string& Name) {
    const std::string p = dir.File(Name);
    fs::create_directory(p);
    return p;
  }
  // Bare names of what is left, folders included; a set, because a directory iterator promises no
  // order.
  std::set<std::string> Remaining() const {
    std::set<std::string> r;
    for (const auto& e : fs::directory_iterator(dir.path()))
      r.insert(e.path().filename().string());
    return r;
  }
  // Joins the pattern to the folder without expanding it, so the wildcard itself reaches the
  // function under test.
  UnicodeString Mask(const std::string& Pattern) const { return W(dir.File(Pattern)); }

  TempDir dir{"qvmask"};
};

} // namespace

TEST_F(MaskTest, SizeTimeAndNameOfTheFirstMatch) {
  const std::string f = Make("Report.log", "12345");
  SetMTime(f, Base, 500); // 100 ns units are kept
  Folder("sub");
  // A negative time and a marker name, so that an output the call did not write shows up.
  TFileTime t = -5;
  UnicodeString name = u"unchanged";
  EXPECT_EQ(GetFileSizeTimeName(W(f), &t, &name), 5);
  // 500 ns are five units of 100 ns, hence the 5 on top of the whole seconds.
  EXPECT_EQ(t, FileTimeUnixEpoch + Base * 10000000LL + 5);
  EXPECT_EQ(name, u"Report.log");
  EXPECT_EQ(GetFileSizeTimeName(Mask("*.log"), nullptr, &name), 5);

  name.clear();
  // A folder reports -2 in place of a size, but time and name are filled in as for a file.
  EXPECT_EQ(GetFileSizeTimeName(W(dir.File("sub")), &t, &name), -2);
  EXPECT_EQ(name, u"sub");
  EXPECT_GT(t, 0);

  name = u"unchanged";
  // Without a match the time is set to 0, while the name keeps its old content.
  EXPECT_EQ(GetFileSizeTimeName(Mask("none*"), &t, &name), -1);
  EXPECT_EQ(t, 0);
  EXPECT_EQ(name, u"unchanged");
  EXPECT_EQ(GetFileSizeTimeName(Mask("missing/x")), -1);
}

TEST_F(MaskTest, OpenProbes) {
  const std::string f = Make("data.bin", std::string(1234, 'd'));
  bool& runLog = ThreadRunLogOpen();
  const bool saved = runLog;
  // Switched on first: a probe that turned the flag off and did not put it back would go unnoticed
  // if it had been off before.
  runLog = true;
  EXPECT_TRUE(CanOpenForReading(W(f)));
  EXPECT_EQ(GetFileSizeByOpen(W(f)), 1234);
  EXPECT_TRUE(runLog); // restored after the probe
  EXPECT_FALSE(CanOpenForReading(Mask("missing.bin")));
  EXPECT_EQ(GetFileSizeByOpen(Mask("missing.bin")), -1);
  EXPECT_TRUE(runLog);
  runLog = saved;
  EXPECT_TRUE(CanOpenForWriting(W(f)));
  // Probing for writing must not create the missing file, which the next line checks on disk.
  EXPECT_FALSE(CanOpenForWriting(Mask("missing.bin")));
  EXPECT_FALSE(fs::exists(dir.File("missing.bin")));

  // With mode 0200 the owner may write but not read, with 0400 the reverse.
  if (::geteuid() != 0) { // root opens anything
    ::chmod(f.c_str(), 0200);
    EXPECT_FALSE(CanOpenForReading(W(f)));
    ::chmod(f.c_str(), 0400);
    EXPECT_FALSE(CanOpenForWriting(W(f)));
    EXPECT_TRUE(CanOpenForReading(W(f)));
  }
}

TEST_F(MaskTest, ListingByAttributeMask) {
  // Created out of order and in mixed case: the listing sorts without regard to case and puts
  // files ahead of folders.
  for (const char* n : {"c.txt", "a.txt", "B.txt"})
    Make(n);
  Folder("dir2");
  Folder("Dir1");
  struct Case {
    uint32_t Attr;
    std::vector<UnicodeString> Names;
  };
  // Bit 16 brings in folders. 511 has it together with the other low bits and gets files and
  // folders, 16 alone gets just folders, and 481 (256+128+64+32+1) lacks it and lists the same
  // files as 0.
  const Case cases[] = {
      {16, {u"Dir1", u"dir2"}},
      {511, {u"a.txt", u"B.txt", u"c.txt", u"Dir1", u"dir2"}},
      {0, {u"a.txt", u"B.txt", u"c.txt"}},
      {481, {u"a.txt", u"B.txt", u"c.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Attr);
    // Both outputs start out wrong: the call has to replace the old list and clear the flag.
    TQVWideFiles names = {u"old content"};
    bool incomplete = true;
    EXPECT_EQ(ListFolderNamesTimed(Mask("*"), c.Attr, names, 0, false, incomplete),
              static_cast<int32_t>(c.Names.size()));
    EXPECT_EQ(names, c.Names);
    EXPECT_FALSE(incomplete);
    TQVWideFiles untouched;
    // With the fifth argument true the entries are counted and the list is left alone.
    EXPECT_EQ(ListFolderNamesTimed(Mask("*"), c.Attr, untouched, 30, true, incomplete),
              static_cast<int32_t>(c.Names.size()));
    EXPECT_TRUE(untouched.empty());
  }
  TQVWideFiles names;
  bool incomplete;
  EXPECT_EQ(ListFolderNamesTimed(Mask("*.txt"), 511, names, 0, false, incomplete), 3);
  // The list still holds the three names of the call above, so an absent folder has to empty it.
  EXPECT_EQ(ListFolderNamesTimed(Mask("nothing/*"), 511, names, 0, false, incomplete), 0);
  EXPECT_TRUE(names.empty());
}

TEST_F(MaskTest, TimeLimitCutsAHugeListingShort) {
  constexpr int N = 10000;
  for (int i = 0; i < N; ++i) {
    const int fd = ::open(dir.File("f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  const UnicodeString mask = Mask("*");
  TQVWideFiles names;
  bool incomplete = false;
  // A limit no listing of 100 entries can keep.
  const int32_t count = ListFolderNamesTimed(mask, 481, names, 1e-9, false, incomplete);
  ASSERT_LT(count, N + 1);
  // Fatal on purpose, since the loop below indexes the list by this count.
  ASSERT_EQ(static_cast<int32_t>(names.size()), count);
  EXPECT_EQ(names.back(), u"*** List is incomplete - too many files in path \"" + mask + u"\"***");
  // The count includes the closing notice, and the time is checked at steps of 100 entries: a stop
  // after the first step returns 101.
  EXPECT_EQ((count - 1) % 100, 0);
  EXPECT_TRUE(incomplete);
  for (int i = 0; i + 1 < count; ++i)
    EXPECT_EQ(names[i].substr(0, 1), u"f");

  incomplete = false;
  const int32_t counted = ListFolderNamesTimed(mask, 481, names, 1e-9, true, incomplete);
  EXPECT_TRUE(incomplete);
  EXPECT_LT(counted, N);

  // A limit of 0 means none, so the same folder now gives its full 10,000 names.
  EXPECT_EQ(ListFolderNamesTimed(mask, 481, names, 0, false, incomplete), N);
  EXPECT_FALSE(incomplete);
  EXPECT_EQ(ListFolderNamesTimed(mask, 481, names, 3600, true, incomplete), N);
  EXPECT_FALSE(incomplete);
}

TEST(SortWideFileNames, OrderAndDuplicatesFollowTheCaseMode) {
  const TQVWideFiles input = {u"b", u"A", u"a", u"B", u"c", u"a"};
  {
    CaseSensitiveScope off(false);
    TQVWideFiles n = input;
    SortWideFileNames(n);
    // A, a and a fall together, as do b and B; the spelling that comes first in the input is kept.
    EXPECT_EQ(n, (TQVWideFiles{u"A", u"b", u"c"}));
  }
  {
    // Names that differ in case are different files then.
    CaseSensitiveScope on(true);
    TQVWideFiles n = input;
    SortWideFileNames(n);
    // Just the second a is an exact duplicate. Names that differ in case stay neighbours, in input
    // order: A before a, b before B.
    EXPECT_EQ(n, (TQVWideFiles{u"A", u"a", u"b", u"B", u"c"}));
  }
}

TEST_F(MaskTest, CountSubFolders) {
  for (const char* n : {"s1", "s2", "s3", ".hidden"})
    Folder(n);
  Make("file");
  // Neither the plain file nor the folder with a leading dot counts. A second argument of 0 sets
  // no cap, while 2 ends the count at 2 of the 3 folders.
  EXPECT_EQ(CountSubFolders(W(dir.path()), 0), 3);
  EXPECT_EQ(CountSubFolders(W(dir.path()), 100), 3);
  EXPECT_EQ(CountSubFolders(W(dir.path()), 2), 2);
  EXPECT_EQ(CountSubFolders(W(dir.path() + "/"), 0), 3);
  EXPECT_EQ(CountSubFolders(W(dir.File("s1")), 0), 0);
  EXPECT_EQ(CountSubFolders(W(dir.File("missing")), 0), 0);
}

TEST_F(MaskTest, OldestFileInMask) {
  SetMTime(Make("b.log"), Base + 600);
  SetMTime(Make("a.log"), Base + 60);
  SetMTime(Make("c.log"), Base + 60); // same time, listed later or earlier
  SetMTime(Make("z.txt"), Base);      // oldest, but not in the mask
  // a.log and c.log share the oldest time and directory order is not fixed, so either may be
  // returned.
  const UnicodeString oldest = OldestFileInMask(Mask("*.log"));
  EXPECT_TRUE(oldest == W(dir.File("a.log")) || oldest == W(dir.File("c.log")))
      << UTF8Encode(oldest);
  EXPECT_EQ(OldestFileInMask(Mask("*.none")), u"");

  // Without a folder the path is relative to the current one.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  const UnicodeString rel = OldestFileInMask(u"*.txt");
  // The current folder belongs to the whole process, so it is set back before the result is
  // compared.
  fs::current_path(cwd);
  EXPECT_EQ(rel, u"./z.txt");
}

TEST_F(MaskTest, DeleteFilesOlderThanKeepsTheLimitItself) {
  // The limit as the day fraction turns into a file time (nearest 100 ns).
  const TDateTime limit = FileTimeToDateTimeUTC(FileTimeUnixEpoch + (Base + 3600) * 10000000LL);
  // A double near 45,245 days moves in steps of about 0.6 microseconds, so the limit can miss the
  // full second by a few units. Repeating the conversion yields the time at.log must carry to lie
  // exactly on the limit.
  const TFileTime limitFT = static_cast<TFileTime>(
      std::llround((limit + double(FileTimeDaysTo1899)) * double(FileTimeUnitsPerDay)));
  const int64_t units = limitFT - FileTimeUnixEpoch;
  SetMTime(Make("old.log"), Base);
  SetMTime(Make("older.log"), Base - 86400);
  // Splits the 100 ns units for the file system: 17000036000000005 would become 1700003600 s and
  // 500 ns.
  SetMTime(Make("at.log"), units / 10000000, (units % 10000000) * 100);
  SetMTime(Make("new.log"), Base + 7200);
  SetMTime(Make("old.txt"), Base);
  Folder("old.dir.log");
  // Old enough and matched by the mask, yet it must stay because it is a folder.
  SetMTime(dir.File("old.dir.log"), Base);

  DeleteFilesOlderThan(Mask("*.log"), limit);
  // at.log survives because its time equals the limit; a file has to be strictly older to go.
  EXPECT_EQ(Remaining(), (std::set<std::string>{"at.log", "new.log", "old.txt", "old.dir.log"}));
  DeleteFilesOlderThan(Mask("missing/*.log"), limit); // nothing to do, no error
}

TEST_F(MaskTest, KeepNewestFiles) {
  struct Case {
    int Files;
    int32_t Keep;
    bool Halve;
    int32_t Left;
  };
  // A negative keep count is the number of oldest files to remove, and it stops at an empty
  // result: 4 files with -9 leave 0. Halving rounds down, so 25 files leave 12.
  const Case cases[] = {
      {5, -2, false, 3},  // all but two
      {5, 10, false, 5},  // nothing over the keep count
      {15, 10, true, 10}, // 15 is not above 20: no halving
      {30, 10, true, 10}, // over the keep count: down to it
      {25, 30, true, 12}, // within the keep count, but halved
      {25, 30, false, 25}, {4, -9, false, 0}, {0, 3, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Files) + " keep " + std::to_string(c.Keep));
    TempDir d("qvkeep");
    // Names in reverse age order, so the listing order is not the age order.
    for (int i = 0; i < c.Files; ++i) {
      // With 5 files the oldest is log1005 and the newest log1001, so choosing by name would
      // remove the wrong ones.
      const std::string p = d.File("log" + std::to_string(1000 + c.Files - i) + ".txt");
      ASSERT_TRUE(WriteFileText(p, "x"));
      SetMTime(p, Base + i * 60); // file i is the i-th oldest
    }
    // Lies outside the mask and has to survive even the cases that leave 0 matching files.
    ASSERT_TRUE(WriteFileText(d.File("other.dat"), "x"));
    EXPECT_EQ(KeepNewestFiles(c.Keep, W(d.File("log*.txt")), c.Halve), c.Left);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(d.path()))
      left.insert(e.path().filename().string());
    std::set<std::string> expected = {"other.dat"};
    // The survivors are the last c.Left indexes: 5 files with 3 left give i = 2 to 4, which are
    // log1003 to log1001.
    for (int i = c.Files - c.Left; i < c.Files; ++i)
      expected.insert("log" + std::to_string(1000 + c.Files - i) + ".txt");
    EXPECT_EQ(left, expected);
  }
}
