// The web-folder adapter: the links of index pages and where they lead, and
// a folder tree read from lighttpd's and apache2's directory indexes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "Classes.h"
#include "DozeRAR_CIShttp.h"
#include "HttpIndexPage.h"
#include "SideErrors.h"
#include "TestSupport.h"
#include "peers/WebServers.h"

namespace {

using peers::TWebServer;
using peers::TWebServerKind;

// The expected name is the decoded first path part below the listed folder, not the last part of
// the link: "/top/deeper/y.txt" read in "/top" gives the folder "deeper". A link is a folder when
// something follows that first part, be it a lone slash as in "sub%20dir/" or a deeper path.
TEST(HttpFolderLinks, OnlyPlacesBelowTheListedFolderOnTheSameServerAreReached) {
  const std::string Origin = "http://127.0.0.1:8080";
  // Link is the raw attribute text with its entities and percent escapes still in it, and Folder
  // is the listed folder without a trailing slash, except for the root "/". Name is the decoded
  // result, so "%20" appears there as a space.
  struct {
    const char* Link;
    const char* Folder;
    TLinkTarget::TKind Kind;
    const char* Name;
  } const Cases[] = {
      {"a%20b%23%3F%25%26%2B%27%22%C3%BC.txt", "/top", TLinkTarget::File,
       "a b#?%&+'\"\xC3\xBC.txt"},
      {"sub%20dir/", "/top", TLinkTarget::Folder, "sub dir"},
      {"./x.txt", "/top", TLinkTarget::File, "x.txt"},
      {"/top/deeper/y.txt", "/top", TLinkTarget::Folder, "deeper"},
      {"http://127.0.0.1:8080/top/z.txt", "/top", TLinkTarget::File, "z.txt"},
      {"HTTP://127.0.0.1:8080/top/z.txt", "/top", TLinkTarget::File, "z.txt"},
      {"a&amp;b.txt", "/top", TLinkTarget::File, "a&b.txt"},
      {"x.txt#part", "/", TLinkTarget::File, "x.txt"},
      // Names are bytes: a backslash is part of one.
      {"..%5C..%5Cx.txt", "/top", TLinkTarget::File, "..\\..\\x.txt"},
      // Everything else leads nowhere.
      {"../", "/top", TLinkTarget::Outside, ""},
      {"..", "/top", TLinkTarget::Outside, ""},
      {"../top2/x.txt", "/top", TLinkTarget::Outside, ""},
      {"sub/../../etc/passwd", "/top", TLinkTarget::Outside, ""},
      {"/../../etc/passwd", "/", TLinkTarget::Outside, ""},
      {"/top", "/top", TLinkTarget::Outside, ""},
      {"/", "/top", TLinkTarget::Outside, ""},
      {"%2E%2E/x", "/top", TLinkTarget::Outside, ""},
      {"a%2Fb.txt", "/top", TLinkTarget::Outside, ""},
      {"a%00b.txt", "/top", TLinkTarget::Outside, ""},
      {"%2e%2e/x", "/top", TLinkTarget::Outside, ""},
      {".%2e/x", "/top", TLinkTarget::Outside, ""},
      {"bad%zz.txt", "/top", TLinkTarget::Outside, ""},
      {"http://other.example/top/x.txt", "/top", TLinkTarget::Outside, ""},
      {"http://127.0.0.1:8081/top/x.txt", "/top", TLinkTarget::Outside, ""},
      {"https://127.0.0.1:8080/top/x.txt", "/top", TLinkTarget::Outside, ""},
      {"//other.example/top/x.txt", "/top", TLinkTarget::Outside, ""},
      {"mailto:someone@example.org", "/top", TLinkTarget::Outside, ""},
      {"javascript:alert(1)", "/top", TLinkTarget::Outside, ""},
      {"?C=N;O=D", "/top", TLinkTarget::Outside, ""},
      {"page.php?x=1", "/top", TLinkTarget::Outside, ""},
      {"#top", "/top", TLinkTarget::Outside, ""},
      {"", "/top", TLinkTarget::Outside, ""},
  };
  for (const auto& C : Cases) {
    const TLinkTarget T = ResolveFolderLink(C.Link, Origin, C.Folder);
    EXPECT_EQ(T.Kind, C.Kind) << C.Link;
    // The empty names in the Outside rows are fillers. What T.Name holds for a link that leads
    // nowhere is left open here, so callers have to look at Kind first.
    if (C.Kind != TLinkTarget::Outside) {
      EXPECT_EQ(T.Name, C.Name) << C.Link;
    }
  }
}

TEST(HttpFolderLinks, SizesAsIndexPagesWriteThem) {
  struct {
    const char* Text;
    int64_t Size;
    bool Approximate;
  } const Cases[] = {{"1234", 1234, false},   {" 1,5 K", 1536, true},
                     {"1.2M", 1258291, true}, {"2,5G", 2684354560, true},
                     {"-", -1, false},        {"abc", -1, false},
                     {"", -1, false},         {"K", -1, false}};
  for (const auto& C : Cases) {
    // Starts as the opposite of the expected flag, so a parser that leaves the output parameter
    // untouched fails the check, also for the texts that hold no size.
    bool Approx = !C.Approximate;
    EXPECT_EQ(ParseSizeText(C.Text, Approx), C.Size) << C.Text;
    EXPECT_EQ(Approx, C.Approximate) << C.Text;
  }
}

TEST(HttpFolderLinks, APageGivesItsLinksWithTheSizesAndTimesAfterThem) {
  // The anchors differ in how the attribute is written: double quotes, single quotes with spaces
  // around the equals sign, no quotes at all, and upper or lower case. The last one breaks off
  // inside its value, as a truncated download would.
  const std::string Page = "<html><head><title>Index of /d</title></head><body><pre>"
                           "<a href=\"?C=N;O=D\">Name</a> <a href=\"#x\">top</a>\n"
                           "<a href=\"a.txt\">a.txt</a>  2026-12-20 07:12  1.2M\n"
                           "<a HREF = 'b c/'>b c/</a>  2026-12-20 07:13  - \n"
                           "<A href=plain.bin>plain.bin</A> 77 \n"
                           "<img src=\"pic.png\"> <a href=\"unclosed";
  const THtmlPage P = ScanHtmlPage(Page);
  EXPECT_TRUE(P.Html);
  EXPECT_TRUE(P.Index);
  std::map<std::string, THtmlLink> L;
  for (const THtmlLink& K : P.Links)
    L[K.Value] = K;
  // The count has to be checked before the lookups below, because operator[] on the map inserts an
  // empty link for a value that is missing.
  ASSERT_EQ(L.size(), 5u);
  EXPECT_EQ(L["a.txt"].Size, 1258291);
  EXPECT_TRUE(L["a.txt"].SizeApproximate);
  // Times are days counted from 1899-12-30, so 20 December 2026 is day 46376. The loose bound of
  // 40000 (in 2009) shows that a date was read without fixing its exact value.
  EXPECT_GT(L["a.txt"].Time, 40000.0);
  // A dash in the size column leaves the size unknown as -1, while the time before it is still
  // taken.
  EXPECT_EQ(L["b c/"].Size, -1);
  EXPECT_GT(L["b c/"].Time, 40000.0);
  EXPECT_EQ(L["plain.bin"].Size, 77);
  EXPECT_FALSE(L["pic.png"].Anchor);
  EXPECT_EQ(L["pic.png"].Size, -1);
  EXPECT_FALSE(ScanHtmlPage("plain text, no page").Html);
  // A huge page of nothing but attribute starts ends in bounded time.
  std::string Huge = "<html>";
  // The values repeat after seven, from x0 to x6, yet 200000 links are expected, so the scan must
  // keep duplicates. A scan that searched the rest of the page again for each start would take
  // quadratic time on this input.
  for (int i = 0; i < 200000; ++i)
    Huge += " href=\"x" + std::to_string(i % 7) + "\">";
  EXPECT_EQ(ScanHtmlPage(Huge).Links.size(), 200000u);
}

// lighttpd's and apache2's tables put the time and the size in cells of
// their own after the anchor.
TEST(HttpFolderLinks, ATableRowGivesTheTimeAndSizeOfItsCells) {
  // The rows mix two date forms, a month name with seconds and a numeric month without them, and
  // pad the size cells with spaces or an entity. The last row has a second anchor where the time
  // would stand.
  const std::string Page =
      "<html><head><title>Index of /d/</title></head><body><table>"
      "<tr class=\"d\"><td class=\"n\"><a href=\"sub/\">sub</a>/</td>"
      "<td class=\"m\">2020-Sep-13 12:26:47</td><td class=\"s\">- &nbsp;</td></tr>\n"
      "<tr><td class=\"n\"><a href=\"f.bin\">f.bin</a></td><td class=\"m\">"
      "2020-Sep-13 12:26:40</td><td class=\"s\">1.5K</td></tr>\n"
      "<tr><td><a href=\"g.txt\">g.txt</a></td><td align=\"right\">2020-09-13 12:26  "
      "</td><td align=\"right\"> 12 </td></tr>\n"
      "<tr><td><a href=\"h\">h</a></td><td><a href=\"x\">x</a></td></tr></table>";
  std::map<std::string, THtmlLink> L;
  for (const THtmlLink& K : ScanHtmlPage(Page).Links)
    L[K.Value] = K;
  // Day 25569 is 1 January 1970, and 1600000000 seconds after it is 2020-09-13 12:26:40 UTC, the
  // time in the f.bin row. The cells are therefore expected to be taken as UTC, without a shift to
  // local time.
  const TDateTime Stamp = 25569.0 + 1600000000.0 / 86400.0;
  // A day fraction does not hold whole seconds exactly, and the cast cuts towards zero. Adding
  // half a second away from zero first makes -39.9999 come out as -40 and not as -39.
  auto Seconds = [&](TDateTime T) {
    return int64_t((T - Stamp) * 86400.0 + (T < Stamp ? -0.5 : 0.5));
  };
  EXPECT_EQ(Seconds(L["sub/"].Time), 7);
  EXPECT_EQ(L["sub/"].Size, -1);
  EXPECT_EQ(Seconds(L["f.bin"].Time), 0);
  EXPECT_EQ(L["f.bin"].Size, 1536);
  EXPECT_TRUE(L["f.bin"].SizeApproximate);
  // This cell has no seconds, so 12:26 means 12:26:00, which is 40 seconds before Stamp.
  EXPECT_EQ(Seconds(L["g.txt"].Time), -40);
  EXPECT_EQ(L["g.txt"].Size, 12);
  // Another anchor ends the row's values.
  EXPECT_EQ(L["h"].Time, 0);
  EXPECT_EQ(L["h"].Size, -1);
}

// A folder tree served by a web server's directory index.
class HttpFolderTree : public testing::TestWithParam<TWebServerKind> {
protected:
  void SetUp() override {
    std::filesystem::create_directories(Dir.path() + "/server");
    Server = std::make_unique<TWebServer>(GetParam(), Dir.path() + "/server");
    std::string Error;
    // The data paths and the base address are used only after a successful start. A fatal failure
    // here ends SetUp, and the test body is then skipped.
    ASSERT_TRUE(Server->Start(Error)) << Error;
    Root = Server->LocalData() + "/tree";
    Put("/" + peers::kWebOddName, "odd name");
    Put("/empty", "");
    Put("/one/two/three.bin", std::string(70000, 'x'));
    Put("/one/Gr\xC3\xBC\xC3\x9F"
        "e.txt",
        "utf-8");
    // The recursive iterator does not yield the folder it starts from, so Root needs a call of its
    // own. Both steps come after the last Put, because an entry made later would be missed.
    Server->Own(Root);
    for (const auto& E : std::filesystem::recursive_directory_iterator(Root))
      Server->Own(E.path().string());
    bool Utc = false;
    TFTPSettings S;
    S.FTPFlags = 1;
    std::string Host = Server->BaseUrl().substr(7);
    A.FTPSetParameters(
        {.Prefix = "http://", .Server = Host, .BaseFolder = "/tree", .TimeoutMs = 20000}, S, Utc);
    A.RetryWaitMs = 10;
    A.FTPConnect(20000, true, true);
  }
  void Put(const std::string& Rel, const std::string& Bytes) {
    const std::string P = Root + Rel;
    std::filesystem::create_directories(std::filesystem::path(P).parent_path());
    // The temporary stream is closed at the end of this statement, before the time is set below. A
    // stream still open could write its buffer afterwards and move the file's time to now.
    std::ofstream(P, std::ios::binary) << Bytes;
    const timespec Times[2] = {{1700000000, 0}, {1700000000, 0}};
    utimensat(AT_FDCWD, P.c_str(), Times, 0);
  }
  // Reduces a listing to one text per name: "dir" for a folder, otherwise the size and the Unix
  // time in seconds, as in "8 1700000000". Folder times are left out because Put stamps files
  // only.
  std::map<std::string, std::string> Listed(const std::string& Folder) {
    // The listing call gets an empty name and works on the current folder, so the folder has to be
    // entered first.
    A.FTPChangeDir(Folder);
    A.FTPListDirectory("", 0, true, false, false, false);
    std::map<std::string, std::string> M;
    TQVFTPListItems* L = A.FTPDirectoryListing();
    for (int32_t i = 0; i < L->Count(); ++i) {
      TQVFTPListItem* I = (*L)[i];
      M[I->UTF8FileName()] =
          I->ItemType() == ditDirectory
              ? std::string("dir")
              : std::to_string(I->Size()) + " " +
                    std::to_string(int64_t((I->ModifiedDate() - 25569.0) * 86400.0 + 0.5));
    }
    return M;
  }
  // Members are destroyed in reverse order: the adapter goes first, then the server, and the
  // temporary folder last. Moving Dir below Server would remove the folder while the server still
  // uses it.
  TempDir Dir{"qvhttpf"};
  std::unique_ptr<TWebServer> Server;
  std::string Root;
  TdmCIShttp A;
};

TEST_P(HttpFolderTree, FoldersListAsTheServerHoldsThemAndFilesArriveByteForByte) {
  using M = std::map<std::string, std::string>;
  // Whole maps are compared, so a parent link or a column-sorting link that slipped into the
  // listing would fail the test just as a missing file would.
  EXPECT_EQ(Listed("/tree"),
            (M{{peers::kWebOddName, "8 1700000000"}, {"empty", "0 1700000000"}, {"one", "dir"}}));
  EXPECT_EQ(Listed("/tree/one"), (M{{"two", "dir"},
                                    {"Gr\xC3\xBC\xC3\x9F"
                                     "e.txt",
                                     "5 1700000000"}}));
  EXPECT_EQ(Listed("/tree/one/two"), (M{{"three.bin", "70000 1700000000"}}));
  TMemoryStream Got;
  A.FTPGet("/tree/one/two/three.bin", &Got, false);
  EXPECT_EQ(Got.Size(), 70000);
  TMemoryStream Odd;
  A.FTPGet("/tree/" + peers::kWebOddName, &Odd, false);
  // The stream's memory carries no terminating zero, so the length has to be passed along.
  EXPECT_EQ(std::string(static_cast<const char*>(Odd.Memory()), size_t(Odd.Size())), "odd name");
}

TEST_P(HttpFolderTree, AMissingFolderOrFileFailsAndNothingIsWritten) {
  // Either call may raise the error, so both stand in one block. Reaching the line after them
  // means that a missing folder passed for an existing one, perhaps an empty one.
  try {
    // Entering it fails already.
    A.FTPChangeDir("/tree/none");
    A.FTPListDirectory("", 0, true, false, false, false);
    ADD_FAILURE() << "a missing folder listed";
  } catch (const ESideError& E) {
    EXPECT_EQ(E.Kind, TSideErrorKind::NotFound) << E.what();
  }
  TMemoryStream Got;
  try {
    A.FTPGet("/tree/none.txt", &Got, false);
    ADD_FAILURE() << "a missing file arrived";
  } catch (const ESideError& E) {
    EXPECT_EQ(E.Kind, TSideErrorKind::NotFound) << E.what();
  }
  // A server usually sends an error page along with its "not found" status. That body must not end
  // up in the caller's stream.
  EXPECT_EQ(Got.Size(), 0);
  TMemoryStream Src;
  // This side refuses uploads with an exception. The check after it looks at the server's own
  // disk, so it does not depend on what the adapter reports.
  EXPECT_THROW(A.FTPPut(&Src, nullptr, nullptr, "/tree/up", "", 0, 0, nullptr), EQVFTPError);
  EXPECT_FALSE(std::filesystem::exists(Root + "/up"));
}

INSTANTIATE_TEST_SUITE_P(Servers, HttpFolderTree,
                         testing::Values(TWebServerKind::Lighttpd, TWebServerKind::Apache),
                         [](const testing::TestParamInfo<TWebServerKind>& I) {
                           // Test names may hold only letters, digits and underscores, so the
                           // suffix is picked from two fixed words.
                           return std::string(peers::WebServerName(I.param)) == "lighttpd"
                                      ? "Lighttpd"
                                      : "Apache";
                         });

} // namespace
