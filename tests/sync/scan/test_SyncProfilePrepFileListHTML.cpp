// The HTML pages of what the scan found: sections, totals, anchors and
// names shown as text.
#include <gtest/gtest.h>

#include "IEDproc.h"
#include "SyncProfilePrepClass.h"
#include "TestSupport.h"

namespace {

// Listed items as the listing hands them over; owns them.
struct TItems {
  TList L;
  // The list holds untyped pointers and the items were made with new, so each is cast back to its
  // type before it is deleted.
  ~TItems() {
    for (int32_t i = 0; i < L.Count(); ++i)
      delete static_cast<DirType*>(L.Items(i));
  }
  DirType* Add(const UnicodeString& Name, int64_t Size, bool Folder,
               const UnicodeString& Listed = UnicodeString()) {
    auto* D = new DirType();
    D->Name = Name;
    D->ListedName = Listed.empty() ? Name : Listed;
    D->Size = Size;
    D->Attr = Folder ? faDirectoryBit : 0;
    // A fixed time keeps the rows independent of the clock.
    D->Time = 133000000000000000LL;
    L.Add(D);
    return D;
  }
};

// A profile that writes its pages into a temporary folder. T is declared before P, so the folder
// outlives the profile and pages still open at the end of a test.
struct TPagePrep {
  TempDir T;
  tSyncProfilePrep P;
  TPagePrep() {
    // The page names derive from this: run.log leads to run.log-left.html and run.log-right.html,
    // the names that Page reads.
    P.LogFileName = FromNative(T.File("run.log"));
    P.ThisLeftPath = u"/srv/left";
    P.FileListWanted = 1;
  }
  std::string Page(bool Right) {
    return ReadFileText(T.File(Right ? "run.log-right.html" : "run.log-left.html"));
  }
};

size_t CountInHtml(const std::string& S, const std::string& Sub) {
  // The search goes on one character after each hit, so overlapping hits would count as well.
  size_t N = 0;
  for (size_t p = S.find(Sub); p != std::string::npos; p = S.find(Sub, p + 1))
    ++N;
  return N;
}

} // namespace

TEST(PrepFileListHTML, NamesAreShownAsTextAndSectionsLinkUp) {
  TPagePrep X;
  TItems Top;
  Top.Add(u"<script>alert(1)</script>.txt", 10, false);
  Top.Add(u"a&b \"q\" 'x'.txt", 1048565, false);
  Top.Add(u"<b>dir", 0, true);
  // An empty path stands for the base itself, so the heading shows ThisLeftPath and the section
  // gets the bare anchor "F_".
  X.P.OutputFileListFolder(false, UnicodeString(), UnicodeString(), false, &Top.L);
  TItems Sub;
  Sub.Add(u"inner<i>.txt", 5, false);
  // The third argument appears as the original path, without its leading backslash. The fourth
  // marks the section as read again, which gives the red "reread:" in front of its name.
  X.P.OutputFileListFolder(false, u"\\<b>dir", u"\\<b>dir", true, &Sub.L);
  // The closing tags are written here, so the page is complete only after this call.
  EXPECT_EQ(X.P.CloseFileListPages(), 0);

  const std::string H = X.Page(false);
  // rfind with start position 0 can match just at the beginning, which makes this a test for the
  // prefix.
  EXPECT_EQ(H.rfind("<!DOCTYPE html>\n<html>\n", 0), 0u) << H;
  // The two closing lines are 16 characters long with their line ends.
  EXPECT_EQ(H.substr(H.size() - 16), "</body>\n</html>\n");
  // No name reaches the page as markup.
  EXPECT_EQ(H.find("<script>"), std::string::npos) << H;
  EXPECT_EQ(H.find("<b>dir"), std::string::npos) << H;
  EXPECT_EQ(H.find("inner<i>"), std::string::npos) << H;
  EXPECT_NE(H.find("&lt;script&gt;alert(1)&lt;/script&gt;.txt"), std::string::npos);
  EXPECT_NE(H.find("a&amp;b &quot;q&quot; &#39;x&#39;.txt"), std::string::npos);
  // The top section: the base path as heading, no original path, no parent link.
  EXPECT_NE(H.find("<h2 id=\"F_\">\n/srv/left\n</h2>\n<table"), std::string::npos) << H;
  // 10 + 1048565 bytes = 1048575: no size with units yet.
  EXPECT_NE(H.find("<p>1 Folders, 2 Files, 1048575 Bytes</p><br>"), std::string::npos) << H;
  // The folder's link names the section of the folder, which links back up.
  const std::string Anchor = "F_" + Base64EncodeAnsi("\\<b>dir");
  // The anchor is the Base64 form of the path, so the characters of a folder name cannot break the
  // id or the link. It has to occur once as link and once as heading, or the link would lead
  // nowhere.
  EXPECT_EQ(CountInHtml(H, "HREF=\"#" + Anchor + "\""), 1u) << H;
  EXPECT_EQ(CountInHtml(H, "<h2 id=\"" + Anchor + "\">"), 1u) << H;
  EXPECT_NE(H.find("<span style=\"color:red\">reread:</span> &lt;b&gt;dir"), std::string::npos);
  EXPECT_NE(H.find("<p>Original Path: &lt;b&gt;dir\n&nbsp;&nbsp;&nbsp;<a HREF=\"#F_\">back to "
                   "parent</a></p><br>"),
            std::string::npos)
      << H;
  EXPECT_NE(H.find("&lt;DIR&gt;"), std::string::npos);
}

TEST(PrepFileListHTML, TotalsEmptyFoldersAndBytesThatAreNoText) {
  TPagePrep X;
  TItems None;
  // A folder without items still gets a section, with the table closed right after its head row
  // and totals of zero.
  X.P.OutputFileListFolder(true, u"\\empty", UnicodeString(), false, &None.L);
  TItems Big;
  Big.Add(u"f", 1048576, false);
  // A byte that is not UTF-8 shows as U+FFFD; the page stays UTF-8.
  Big.Add(u"raw\xDCFF", 1, false);
  X.P.OutputFileListFolder(true, u"\\big", UnicodeString(), false, &Big.L);
  X.P.CloseFileListPages();
  const std::string H = X.Page(true);
  EXPECT_NE(H.find("</tr>\n</table>\n<p>0 Folders, 0 Files, 0 Bytes</p><br>"), std::string::npos)
      << H;
  // 1048576 + 1 bytes reach the limit that 1048575 just missed in the test above, so a size with
  // units follows in brackets.
  EXPECT_NE(H.find("<p>0 Folders, 2 Files, 1048577 Bytes ("), std::string::npos) << H;
  EXPECT_NE(H.find("raw\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(H.find("\xFF"), std::string::npos);
  // Two sections were written to the same side, yet the head of the page may appear just once.
  EXPECT_EQ(CountInHtml(H, "<!DOCTYPE html>"), 1u);
}

TEST(PrepFileListHTML, APageThatCannotBeMadeStopsTheListsForTheProcess) {
  TPagePrep X;
  // The folders on this path do not exist in the new temporary folder, so the page cannot be
  // created.
  X.P.LogFileName = FromNative(X.T.File("no/such/folder/run.log"));
  TItems One;
  One.Add(u"f", 1, false);
  ASSERT_TRUE(X.P.FileListOutputWanted());
  X.P.OutputFileListFolder(false, UnicodeString(), UnicodeString(), false, &One.L);
  EXPECT_FALSE(X.P.LeftListFileOpen);
  EXPECT_FALSE(X.P.FileListOutputWanted());
  // This profile has not tried to write a page itself. It is refused because the failure is noted
  // in a static member shared by all profiles.
  tSyncProfilePrep Other;
  Other.FileListWanted = 1;
  EXPECT_FALSE(Other.FileListOutputWanted());
  // Reset by hand, as the static flag would otherwise silence the lists of every later test in the
  // process.
  tSyncProfilePrep::FileListPagesFailed = false;
}

TEST(PrepFileListHTML, TheListingWritesTheSectionOfEveryFolderItReads) {
  TPagePrep X;
  // The name has no slash, since a file name cannot contain one here. The five bytes of content
  // are the size expected in the row below.
  ASSERT_TRUE(WriteFileText(X.T.File("<script>alert(1).txt"), "12345"));
  X.P.ThisLeftPath = FromNative(X.T.path());
  tQVWindowsFolderTraverse Trav;
  tQVFolderTraverse* T = &Trav;
  TList* L = nullptr;
  bool Skipped = false, Skip = false, Versions = false, Dots = false;
  std::atomic<int32_t> Files{0}, Folders{0};
  // No section is requested by the test itself; it has to come from the listing while it reads the
  // folder.
  X.P.FindThemFiles(L, FromNative(X.T.path()), false, UnicodeString(), UnicodeString(), false,
                    Skipped, T, false, false, Files, Folders, false, Skip, false, false, 1, true,
                    Versions, Dots, u"*", false, false);
  CleanFiles(L);
  // Needed before the page is read, since the check for the closing tags depends on it.
  X.P.CloseFileListPages();
  const std::string H = X.Page(false);
  EXPECT_NE(H.find("&lt;script&gt;alert(1).txt</td><td style=\"text-align:right\">5</td>"),
            std::string::npos)
      << H;
  EXPECT_EQ(H.find("<script>"), std::string::npos);
  EXPECT_NE(H.find("</body>\n</html>\n"), std::string::npos);
}
