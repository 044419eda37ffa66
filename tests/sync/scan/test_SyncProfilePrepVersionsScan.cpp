// The scan of versions folders over real temp trees: stored versions become
// alternate names of their entries, a target date makes a version the
// entry's file, and the listing of a versions folder leaves the profile's
// own listing settings to the other scanning threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "SyncMangling.h"
#include "../SyncScanTestSupport.h"

using namespace scan_test;

namespace {

// Every entry with alternate names: "path: name|name|...".
std::string AlternatesOf(const TFileListEntryList* List) {
  std::string s;
  for (const TFileListEntry* E : List ? *List : TFileListEntryList()) {
    const TAlternateFileNames* A = E->GetAlternateFileNames();
    if (!A) continue;
    std::string sub(E->LeftSubPath());
    for (char& c : sub)
      if (c == '\\') c = '/';
    if (!sub.empty()) sub = sub.substr(1) + "/";
    s += sub + std::string(E->Name()) + ":";
    // In byte order: the list's own order is not what is tested here.
    std::vector<std::string> Names;
    for (int32_t i = 0; i < A->Count(); ++i)
      Names.push_back(UTF8Encode(A->GetNameByIndex(i)));
    std::sort(Names.begin(), Names.end());
    for (size_t i = 0; i < Names.size(); ++i)
      s += (i ? "|" : " ") + Names[i];
    s += "\n";
  }
  return s;
}

void KeepVersionsIn(TScanTrees& T, const char16_t* Folder, bool Tree) {
  T.P.MultipleVersions = T.P.UseVersionsFolder = true;
  T.P.RealVersionsFolder = Folder;
  T.P.OlderTree = Tree;
  const UnicodeString F = Folder;
  T.P.NeedToExcludeVersionsFolder = F.substr(0, 2) != u"..";
}

// a.txt and sub/b.txt on both sides.
void FileAndSubFolderFile(TScanTrees& T) {
  T.Both("a.txt");
  T.Folder('L', "sub");
  T.Folder('R', "sub");
  T.Both("sub/b.txt");
}

// A time-stamped version name as the versioning writes it.
std::string Stamped(const char* Name, time_t T) {
  UnicodeString N = UTF8Decode(Name);
  EncodeTimestampIntoName(N, (TFileTime(T) + 11644473600LL) * 10000000LL, u'/', true);
  return UTF8Encode(N);
}

TEST(SyncProfilePrepVersionsScan, StoredVersionsBecomeAlternateNames) {
  const struct {
    const char* Name;
    std::function<void(TScanTrees&)> Make;
    const char* Expected;
  } Cases[] = {
      {"VersionsFolderOfEachLevel",
       [](TScanTrees& T) {
         KeepVersionsIn(T, u"_older", false);
         FileAndSubFolderFile(T);
         T.Folder('R', "_older");
         T.Folder('R', "sub/_older");
         T.File('R', "_older/a.$1$.txt", "v1", T0 - 100);
         T.File('R', "_older/a.$2$.txt", "v2", T0 - 200);
         // No current file: not attached to any entry.
         T.File('R', "_older/gone.$1$.txt");
         T.File('R', "sub/_older/b.$1$.txt");
       },
       "a.txt: _older\\a.$1$.txt|_older\\a.$2$.txt|a.txt\n"
       "sub/b.txt: _older\\b.$1$.txt|b.txt\n"},
      {"SeparateTreeAboveTheSide",
       [](TScanTrees& T) {
         KeepVersionsIn(T, u"../old", true);
         FileAndSubFolderFile(T);
         ASSERT_EQ(mkdir(T.Dir.File("old").c_str(), 0755), 0);
         ASSERT_EQ(mkdir(T.Dir.File("old/sub").c_str(), 0755), 0);
         ASSERT_TRUE(WriteFileText(T.Dir.File("old/a.$1$.txt"), "v1"));
         ASSERT_TRUE(WriteFileText(T.Dir.File("old/sub/b.$1$.txt"), "v1"));
         // A folder of the tree without a folder of the level: passed over.
         ASSERT_EQ(mkdir(T.Dir.File("old/none").c_str(), 0755), 0);
         ASSERT_TRUE(WriteFileText(T.Dir.File("old/none/c.$1$.txt"), "v1"));
       },
       "a.txt: ..\\old\\a.$1$.txt|a.txt\n"
       "sub/b.txt: ..\\..\\old\\sub\\b.$1$.txt|b.txt\n"},
      {"SeparateTreeInsideTheSide",
       [](TScanTrees& T) {
         KeepVersionsIn(T, u"Older", true);
         FileAndSubFolderFile(T);
         T.Folder('R', "Older");
         T.Folder('R', "Older/sub");
         T.File('R', "Older/sub/b.$1$.txt");
         // Inside the tree's subfolders a folder of that name is a folder.
         T.Folder('L', "sub/Older");
         T.Folder('R', "sub/Older");
       },
       "sub/b.txt: ..\\Older\\sub\\b.$1$.txt|b.txt\n"},
      {"TimeStampedVersionsDecodedThoughTheSideIsNot",
       [](TScanTrees& T) {
         KeepVersionsIn(T, u"_older", false);
         T.P.DoNotDemangleRight = true;
         T.Both("a.txt");
         T.Folder('R', "_older");
         T.File('R', "_older/" + Stamped("a.txt", T0 - 1000), "v1", T0 - 1000);
         T.File('R', "_older/" + Stamped("a.txt", T0 - 2000), "v2", T0 - 2000);
       },
       nullptr},
  };
  for (const auto& C : Cases) {
    TScanTrees T;
    C.Make(T);
    T.Scan();
    const std::string Got = AlternatesOf(T.P.FileList);
    if (C.Expected) {
      EXPECT_EQ(Got, C.Expected) << C.Name;
    } else {
      // Both stamped names, each under the versions folder, and the file.
      const std::string Want = "a.txt: _older\\" + Stamped("a.txt", T0 - 2000) + "|_older\\" +
                               Stamped("a.txt", T0 - 1000) + "|a.txt\n";
      EXPECT_EQ(Got, Want) << C.Name;
    }
    EXPECT_EQ(T.Listed().find("_older"), std::string::npos) << C.Name << "\n" << T.Listed();
  }
}

// With a target date a stored version before it becomes the entry's file:
// its time, size and on-disk name, and the action is decided again. A
// version stored alone counts as one of several does.
TEST(SyncProfilePrepVersionsScan, TargetDateMakesTheVersionBeforeItTheFile) {
  for (const bool Alone : {false, true}) {
    TScanTrees T;
    KeepVersionsIn(T, u"_older", false);
    T.P.UseTargetDate = true;
    // Unattended runs keep no row of an unchanged file otherwise.
    T.P.RunningUnattended = true;
    T.P.TargetDate = LocalTimeOfUnix(T0);
    T.File('L', "a.txt", "current!", T0 + 1000);
    T.File('R', "a.txt", "current!", T0 + 1000);
    T.Folder('R', "_older");
    T.File('R', "_older/a.$1$.txt", "before", T0 - 500);
    if (!Alone) T.File('R', "_older/a.$2$.txt", "after the day", T0 + 500);
    T.Scan();
    ASSERT_EQ(T.P.FileList->size(), 1u) << T.Listed();
    const TFileListEntry* E = (*T.P.FileList)[0];
    EXPECT_EQ(E->RightSize, 6) << Alone;
    EXPECT_EQ(E->RightTime, (TFileTime(T0 - 500) + 11644473600LL) * 10000000LL) << Alone;
    EXPECT_EQ(std::string(E->RightOriginalName()), "_older/a.$1$.txt") << Alone;
    EXPECT_EQ(E->CopyMode, cmLeftToRight) << Alone;
    EXPECT_EQ(AlternatesOf(T.P.FileList),
              Alone ? "a.txt: _older\\a.$1$.txt|a.txt\n"
                    : "a.txt: _older\\a.$1$.txt|_older\\a.$2$.txt|a.txt\n")
        << Alone;
  }
}

// The versions folder is listed with its own settings while the profile's
// stay as they are: a thread that reads them during the whole scan never
// sees them change (the listings of other scanning threads read them).
TEST(SyncProfilePrepVersionsScan, ProfileListingSettingsStayForOtherThreads) {
  TScanTrees T;
  KeepVersionsIn(T, u"_older", false);
  T.P.CopyBackupFiles = false;
  T.P.DoNotDemangleLeft = T.P.DoNotDemangleRight = true;
  for (int i = 0; i < 60; ++i) {
    const std::string D = "d" + std::to_string(i);
    T.Folder('L', D);
    T.Folder('R', D);
    T.Both(D + "/f.txt");
    T.Folder('R', D + "/_older");
    T.File('R', D + "/_older/f.$1$.txt");
  }
  std::atomic<bool> Done{false}, Changed{false};
  std::thread Reader([&] {
    while (!Done.load()) {
      const tSyncProfilePrep::TListingSettings S = T.P.ListingSettingsOfProfile();
      if (S.OnlySelected || S.CopyBackupFiles || !S.DoNotDemangleLeft || !S.DoNotDemangleRight)
        Changed = true;
    }
  });
  T.Scan();
  Done = true;
  Reader.join();
  EXPECT_FALSE(Changed.load());
  const std::string Alts = AlternatesOf(T.P.FileList);
  EXPECT_EQ(std::count(Alts.begin(), Alts.end(), '\n'), 60) << Alts;
}

} // namespace
