// Names the local traverser meets on Linux file systems: bytes that are not
// UTF-8, backslashes, brackets, case and normalisation variants. Every name
// must list as one entry of its own and be usable again by what was listed.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QVFileCopy.h"
#include "QVFolderTraverse.h"
#include "UnitsTestSupport.h"

namespace {

// Each name gets a content of its own length, so sizes tell them apart.
const std::vector<std::string>& AwkwardNames() {
  static const std::vector<std::string> names = {
      "x\x80",
      "x\xFF",
      "a\xC3",
      "\xC0\xAF"
      "overlong",
      "bad\xFF\xFEname",
      "a\\b",
      "a\\\\b",
      "trail\\",
      "a[1].txt",
      "Photo [2019].jpg",
      "caf\xC3\xA9",
      "cafe\xCC\x81",
      "Case",
      "case",
      "\xE2\x82",
      "ok\xF0\x9F\x98\x80",
  };
  return names;
}

std::string Content(size_t I) {
  return std::string(I + 1, char('a' + I % 26));
}

struct Listed {
  int64_t Size;
  uint32_t Attr;
};

// Every entry of the listing Path (a folder + "/" + mask), keyed by its bytes;
// a name seen twice fails the test.
std::map<std::string, Listed> List(const std::string& Path) {
  std::map<std::string, Listed> r;
  tQVWindowsFolderTraverse T;
  PDirType F = nullptr;
  int64_t res = T.FindFirst(FromNative(Path), faAnyFile, F, {});
  const bool opened = res == 0;
  while (res == 0) {
    const std::string n = Native(F->Name);
    if (n != "." && n != "..") {
      EXPECT_TRUE(r.emplace(n, Listed{F->Size, F->Attr}).second) << n;
    }
    res = T.FindNext(F);
  }
  EXPECT_TRUE(res == 18 || res == 2) << res;
  if (opened) T.FindClose(F);
  return r;
}

class AwkwardNamesFixture : public ::testing::Test {
protected:
  TempDir Dir{"qvnames"};
  void SetUp() override {
    const auto& names = AwkwardNames();
    for (size_t i = 0; i < names.size(); ++i)
      ASSERT_TRUE(WriteFileText(Dir.File(names[i]), Content(i))) << names[i];
  }
};

TEST_F(AwkwardNamesFixture, EveryNameListsOnceAsItsBytes) {
  const auto m = List(Dir.path() + "/*");
  const auto& names = AwkwardNames();
  ASSERT_EQ(m.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    auto it = m.find(names[i]);
    ASSERT_NE(it, m.end());
    EXPECT_EQ(it->second.Size, int64_t(i + 1));
  }
}

TEST_F(AwkwardNamesFixture, ListedNamesAreUsedAgainByTheirBytes) {
  const TempDir Out{"qvnamesout"};
  tQVWindowsFolderTraverse T;
  const auto& names = AwkwardNames();
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    // The text a listing gave, joined to its folder: sized, opened, copied.
    const UnicodeString path = FromNative(Dir.path()) + u"/" + FromNative(names[i]);
    EXPECT_TRUE(T.FileExists(path, false, 1));
    EXPECT_EQ(T.FileSize(path, false, 1), int64_t(i + 1));
    const UnicodeString copy = FromNative(Out.path()) + u"/" + FromNative(names[i]);
    ASSERT_EQ(CopyFileData(path, copy), 0);
    EXPECT_EQ(ReadFileText(Out.File(names[i])), Content(i));
    EXPECT_EQ(CompareFileData(path, copy, true, false, false), 0);
  }
  // The copies are as many files as the sources: no two met in one name.
  EXPECT_EQ(List(Out.path() + "/*").size(), names.size());
}

TEST(TraverserNames, FoldersWithAwkwardNamesAreEntered) {
  TempDir Dir{"qvnamesdir"};
  for (const std::string& d : {std::string("d\xFF"), std::string("d\\e"), std::string("d[1]")}) {
    SCOPED_TRACE(d);
    ASSERT_EQ(mkdir(Dir.File(d).c_str(), 0755), 0);
    ASSERT_TRUE(WriteFileText(Dir.File(d + "/in\x80"), "123"));
    tQVWindowsFolderTraverse T;
    EXPECT_TRUE(T.DirectoryExists(FromNative(Dir.File(d)), true));
    const auto m = List(Dir.File(d) + "/*");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m.begin()->first, "in\x80");
    EXPECT_EQ(m.begin()->second.Size, 3);
  }
}

TEST_F(AwkwardNamesFixture, RenameAndDeleteKeepTheOtherNames) {
  tQVWindowsFolderTraverse T;
  const UnicodeString from = FromNative(Dir.File("x\x80"));
  const UnicodeString to = FromNative(Dir.File("y\x81"));
  EXPECT_EQ(T.RenameFile(from, to), rrOK);
  EXPECT_EQ(ReadFileText(Dir.File("y\x81")), Content(0));
  // "x\xFF" would be the same text if the bytes were replaced: it stays.
  EXPECT_EQ(ReadFileText(Dir.File("x\xFF")), Content(1));
  bool existed = false;
  EXPECT_TRUE(T.DeleteFile(to, existed));
  EXPECT_TRUE(existed);
  EXPECT_EQ(access(Dir.File("y\x81").c_str(), F_OK), -1);
  EXPECT_EQ(ReadFileText(Dir.File("x\xFF")), Content(1));
}

// "[", "]" and "\" in a mask stand for themselves; "*" and "?" are the only
// wildcards, and a "?" is one character, also one escaped byte.
TEST_F(AwkwardNamesFixture, MasksTakeBracketsAndBackslashesLiterally) {
  struct Case {
    const char* Mask;
    std::set<std::string> Expected;
  } cases[] = {
      {"a[1]*", {"a[1].txt"}},
      {"Photo [2019]*", {"Photo [2019].jpg"}},
      {"*[2019].jpg", {"Photo [2019].jpg"}},
      {"[ap]*", {}},
      {"a\\*", {"a\\b", "a\\\\b"}},
      {"*\\", {"trail\\"}},
      {"x?", {"x\x80", "x\xFF"}},
      {"caf*", {"caf\xC3\xA9", "cafe\xCC\x81"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Mask);
    std::set<std::string> got;
    for (const auto& [name, item] : List(Dir.path() + "/" + c.Mask))
      got.insert(name);
    EXPECT_EQ(got, c.Expected);
  }
}

// A mask the matcher cannot take is a failed listing, not an exception.
TEST_F(AwkwardNamesFixture, TooManyWildcardsFailTheListing) {
  UnicodeString mask;
  for (int i = 0; i < 31; ++i)
    mask += u"*a";
  tQVWindowsFolderTraverse T;
  PDirType F = nullptr;
  EXPECT_EQ(T.FindFirst(FromNative(Dir.path()) + u"/" + mask, faAnyFile, F, {}), 123);
  EXPECT_EQ(F, nullptr);
  // The traverser is free again.
  EXPECT_EQ(List(Dir.path() + "/x?").size(), 2u);
}

TEST_F(AwkwardNamesFixture, MaskCaseFollowsTheThreadsMode) {
  {
    CaseSensitiveScope cs(false);
    const auto m = List(Dir.path() + "/CAS*");
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(List(Dir.path() + "/PHOTO [2019]*").size(), 1u);
  }
  {
    CaseSensitiveScope cs(true);
    const auto m = List(Dir.path() + "/Cas*");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m.begin()->first, "Case");
    EXPECT_TRUE(List(Dir.path() + "/PHOTO [2019]*").empty());
  }
}

} // namespace
