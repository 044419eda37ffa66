// The local copy of a mirrored web site: pages of the HTTP side map to files
// of the other side's base folder, are read and stored there, and a stored
// page counts as present on that side for the run. A local traverser stands
// in for the HTTP side's own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "Classes.h"
#include "DateUtils.h"
#include "QVFolderTraverse.h"
#include "QVUtilsFiles.h"
#include "SyncProfilePrepClass.h"
#include "TestSupport.h"

namespace {

// Left is a local folder and right an HTTP base, copied right to left only. Each call is handed
// RightTraverser, which marks the page as coming from the right, so the left is the side to store
// on. Dir comes first because Left is built from it, and it is destroyed last, after P.
struct TMirrorSides {
  TempDir Dir{"qvmirror"};
  std::string Left = Dir.File("left");
  tSyncProfilePrep P{u"Mirror"};
  TMirrorSides() {
    mkdir(Left.c_str(), 0755);
    P.LeftToRight = false;
    P.RightToLeft = true;
    P.LeftTraverser = new tQVWindowsFolderTraverse();
    P.RightTraverser = new tQVWindowsFolderTraverse();
    P.ThisLeftPath = P.RealLeftPath = FromNative(Left + "/");
    P.ThisRightPath = P.RealRightPath = u"http://site.test/www/";
  }
  std::string Read(const std::string& Rel) { return ReadFileText(Left + "/" + Rel); }
  bool Save(const UnicodeString& URL, const std::string& Bytes, TDateTime When) {
    TMemoryStream S;
    S.WriteBuffer(Bytes.data(), int32_t(Bytes.size()));
    // The stream is handed over positioned at its end, so the content checks pass only if the save
    // takes the whole stream and not just what follows the position.
    S.SetPosition(int64_t(Bytes.size()));
    return P.SaveFileToOtherSide(URL, &S, P.RightTraverser, When);
  }
};

TEST(SyncProfilePrepOtherSidesFile, PagesMapIntoTheOtherSidesBase) {
  TMirrorSides M;
  const struct {
    const char16_t* URL;
    // The base URL maps to the bare folder path here; the name $index.html appears only once a
    // page is saved.
    std::string Path; // below the left base, "" for the base itself
    bool Inside;
  } Cases[] = {
      {u"http://site.test/www/", "", true},
      {u"http://site.test/www/sub/page.php", "sub/page.php", true},
      {u"HTTP://SITE.TEST/www/a.html", "a.html", true},
  };
  for (const auto& C : Cases) {
    UnicodeString Path;
    // Starts as the opposite of the expected value, so the check proves that the call sets it.
    bool isRight = false;
    tQVFolderTraverse* Other = nullptr;
    EXPECT_EQ(M.P.PrepareOtherSidesFile(C.URL, Path, isRight, M.P.RightTraverser, Other), C.Inside)
        << UTF8Encode(C.URL);
    EXPECT_TRUE(isRight);
    EXPECT_EQ(Other, M.P.LeftTraverser);
    EXPECT_EQ(UTF8Encode(Path), M.Left + "/" + C.Path) << UTF8Encode(C.URL);
  }
  // Another host, and a way out of the base, have no place there.
  const struct {
    const char16_t* URL;
    // nullptr leaves the returned path unchecked; only the refusal counts.
    const char* Path;
  } Outside[] = {
      {u"http://other.test/x.html", "\\..\\other.test/x.html"},
      {u"https://other.test/x.html", "\\..\\other.test/x.html"},
      {u"http://site.test/www/../../../etc/passwd", nullptr},
  };
  for (const auto& C : Outside) {
    UnicodeString Path;
    bool isRight = false;
    tQVFolderTraverse* Other = nullptr;
    EXPECT_FALSE(M.P.PrepareOtherSidesFile(C.URL, Path, isRight, M.P.RightTraverser, Other))
        << UTF8Encode(C.URL);
    if (C.Path) {
      EXPECT_EQ(UTF8Encode(Path), C.Path);
    }
    TDateTime T = 0;
    // Starts at 0 so that the -1 below must come from the failing call.
    int64_t Size = 0;
    UnicodeString Type;
    EXPECT_FALSE(M.P.RetrieveOtherSidesFileProperties(C.URL, T, Size, Type, M.P.RightTraverser));
    EXPECT_EQ(Size, -1);
    EXPECT_FALSE(M.Save(C.URL, "page", 45000.0));
  }
  // A page that climbed one level out of the left base would create this folder beside it.
  EXPECT_FALSE(std::filesystem::exists(M.Dir.File("etc")));
}

// A page's time is a whole second from the server: the saved file has that
// second, never the one before, however the date-time rounds.
TEST(SyncProfilePrepOtherSidesFile, ASavedPageHasItsWholeSecond) {
  TMirrorSides M;
  for (int64_t Unix = 1797683080; Unix < 1797683080 + 200; Unix += 7) {
    // 25569 is the day number of 1 January 1970 counted from 30 December 1899. The first value
    // gives about 46375.517, where a double resolves roughly 0.6 microseconds, so a whole second
    // can land just below itself and plain truncation would yield the second before. The 29
    // values, 7 seconds apart, try different roundings.
    const TDateTime When = 25569.0 + double(Unix) / 86400.0;
    ASSERT_TRUE(M.Save(u"http://site.test/www/", "<html>home</html>", When));
    struct stat St {};
    ASSERT_EQ(stat((M.Left + "/$index.html").c_str(), &St), 0);
    EXPECT_EQ(St.st_mtim.tv_sec, Unix);
    EXPECT_EQ(St.st_mtim.tv_nsec, 0) << Unix;
  }
}

TEST(SyncProfilePrepOtherSidesFile, SavedPagesAreReadBackWithTheirTimes) {
  TMirrorSides M;
  const TDateTime When = EncodeDateTime(2024, 3, 5, 14, 30, 10, 0);
  ASSERT_TRUE(M.Save(u"http://site.test/www/", "<html>home</html>", When));
  ASSERT_TRUE(M.Save(u"http://site.test/www/img/logo.png", "PNG", When));
  EXPECT_EQ(M.Read("$index.html"), "<html>home</html>");
  EXPECT_EQ(M.Read("img/logo.png"), "PNG");
  // A page saved again replaces the old one whole.
  ASSERT_TRUE(M.Save(u"http://site.test/www/", "new", When));
  // The new text is shorter than the old, so leftover bytes of the first save would show.
  EXPECT_EQ(M.Read("$index.html"), "new");
  EXPECT_FALSE(std::filesystem::exists(M.Left + "/$index.html.qvpart"));

  const struct {
    const char16_t* URL;
    int64_t Size;
    // The base URL has no file name to judge by and still reports text/html, while the png gives
    // "unknown".
    const char* Type;
  } Cases[] = {
      {u"http://site.test/www/", 3, "text/html"},
      {u"http://site.test/www/img/logo.png", 3, "unknown"},
  };
  for (const auto& C : Cases) {
    TDateTime T = 0;
    int64_t Size = 0;
    UnicodeString Type;
    ASSERT_TRUE(M.P.RetrieveOtherSidesFileProperties(C.URL, T, Size, Type, M.P.RightTraverser));
    EXPECT_EQ(Size, C.Size);
    EXPECT_EQ(UTF8Encode(Type), C.Type);
    // Times may differ by up to one second.
    EXPECT_NEAR(double(T), double(When), 1.0 / 86400);
  }
  TMemoryStream Out;
  // One byte is already in the stream: the 3 bytes of "new" are added after it, giving 4, so
  // loading appends and does not clear.
  Out.WriteBuffer("x", 1);
  ASSERT_TRUE(M.P.LoadOtherSidesFile(u"http://site.test/www/", &Out, M.P.RightTraverser));
  EXPECT_EQ(Out.Size(), 4);
  // A page not kept there.
  TDateTime T = 0;
  int64_t Size = 0;
  UnicodeString Type;
  EXPECT_FALSE(M.P.RetrieveOtherSidesFileProperties(u"http://site.test/www/none.html", T, Size,
                                                    Type, M.P.RightTraverser));
  EXPECT_EQ(Size, -1);
  TMemoryStream None;
  EXPECT_FALSE(
      M.P.LoadOtherSidesFile(u"http://site.test/www/none.html", &None, M.P.RightTraverser));
}

TEST(SyncProfilePrepOtherSidesFile, ASavedPageIsPresentForTheRun) {
  for (bool AlreadyLeft : {false, true}) {
    SCOPED_TRACE(AlreadyLeft ? "already on the other side" : "only on the HTTP side");
    TMirrorSides M;
    bool Created = false;
    TFileListEntry* E = M.P.FindAFile(u"", u"page.html", false, false,
                                      tSyncProfilePrep::ffCanCreateAsFile, &Created, nullptr,
                                      nullptr, u"", u"", AnsiString(), AnsiString(), cmRightToLeft);
    ASSERT_TRUE(E);
    E->SetExistsRight(true);
    E->RightTime = 133000000000000000LL;
    E->RightSize = 4;
    E->CopyMode = cmRightToLeft;
    if (AlreadyLeft) {
      E->SetExistsLeft(true);
      // Differs from the page's 4 bytes, so an overwritten size would be noticed.
      E->LeftSize = 9;
    }
    ASSERT_TRUE(M.Save(u"http://site.test/www/page.html", "page", 45000.0));
    EXPECT_TRUE(E->GetExistsLeft());
    EXPECT_EQ(E->LeftSize, AlreadyLeft ? 9 : 4);
    // The time comes from the entry's right side, not from the 45000.0 passed to the save. An
    // entry already present on the left keeps its unset 0.
    EXPECT_EQ(E->LeftTime, AlreadyLeft ? 0 : 133000000000000000LL);
    // Once the page is stored, nothing remains to copy, so the action is dropped; with an older
    // left file the planned copy stays.
    EXPECT_EQ(int(E->CopyMode), int(AlreadyLeft ? cmRightToLeft : cmNot));
    // The counters rise only when the save makes the file new on the left, so an existing one is
    // not counted twice.
    EXPECT_EQ(M.P.LeftTotalFileCount.load(), AlreadyLeft ? 0 : 1);
    EXPECT_EQ(M.P.LeftEntryCount.load(), AlreadyLeft ? 0 : 1);
  }
}

} // namespace
