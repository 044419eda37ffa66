/*
 * Fixes the rules for path texts: which delimiter a path gets, how doubled delimiters and ".."
 * segments vanish, where the root of a drive, share, URL or POSIX path ends, and how paths are
 * compared or made relative. Most tests are tables of input and expected output, converted to wide
 * strings and back, so a failure prints the input that caused it. These are checks on strings,
 * with paths that need not exist. Two kinds of global state matter: the case mode and the
 * environment variables.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "QVUtils.h"
#include "QVWideStrings.h"
#include "TestSupport.h"

namespace {

struct PathCase {
  const char* In;
  const char* Out;
};

// A drive or a leading "\\" calls for "\", a URL for "/". Other paths take the first delimiter
// they contain, so a/b\c becomes a/b/c and a\b/c becomes a\b\c. The colon in /home/a:b does not
// make a drive. The double delimiter that opens a share name is kept, while later ones collapse.
TEST(QVUtilsPaths, CleanPathDelimsChoosesAndCollapsesDelimiters) {
  const PathCase cases[] = {
      {R"(C:/data//x\y)", R"(C:\data\x\y)"},
      {R"(\\srv\share)", R"(\\srv\share)"},
      {R"(\\srv\\share\\x)", R"(\\srv\share\x)"},
      {R"(ftp://host//dir\file)", "ftp://host/dir/file"},
      {R"(a/b\c)", "a/b/c"},
      {R"(a\b/c)", R"(a\b\c)"},
      {"/home//user/x", "/home/user/x"},
      {"/a", "/a"},
      {"/home/a:b//c", "/home/a:b/c"},
      {"S3://bucket//a\\b", "S3://bucket/a/b"},
      {"HTTPS://h//a", "HTTPS://h/a"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(U8(CleanPathDelims(U(c.In))), c.Out) << c.In;
}

TEST(QVUtilsPaths, GivenDelimiterIsKept) {
  EXPECT_EQ(CleanPathDelimsEx(u"C:\\x/y", u'/'), u"C:/x/y");
  // A delimiter given by the caller wins even over the URL form, so the two slashes after the
  // scheme turn as well.
  EXPECT_EQ(CleanPathDelimsEx(u"ftp://h/x", u'\\'), u"ftp:\\\\h\\x");
  // A blank as delimiter lets the function choose, here "\" because of the drive.
  EXPECT_EQ(CleanPathDelimsAnsi("C:/data//x\\y", ' '), "C:\\data\\x\\y");
  EXPECT_EQ(CleanPathDelimsAnsi("C:\\x/y", '/'), "C:/x/y");
}

// Asked for the "/" form, a local POSIX path keeps its backslashes: they are
// characters of Linux names. Other forms still read "\" as a delimiter.
TEST(QVUtilsPaths, PosixPathsKeepBackslashesInNames) {
  struct Case {
    const char16_t* In;
    const char16_t* Out;
  } cases[] = {
      {u"/d/a\\b", u"/d/a\\b"},           {u"/d//a\\\\b", u"/d/a\\\\b"}, {u"/d/x\\/../y", u"/d/y"},
      {u"/d/trail\\", u"/d/trail\\"},     {u"rel\\x/y", u"rel/x/y"},     {u"C:\\x/y", u"C:/x/y"},
      {u"ftp://h//a\\b", u"ftp://h/a/b"},
  };
  // In /d/x\/../y the folder name is "x\", so ".." removes it together with its backslash.
  for (const auto& c : cases)
    EXPECT_EQ(U8(CleanPathDelimsEx(c.In, u'/')), U8(c.Out)) << U8(c.In);
}

TEST(QVUtilsPaths, CredentialsStayUntouched) {
  // The part up to the marker is never cleaned.
  EXPECT_EQ(CleanPathDelims(u"ftp://us//er{.:CRED:.}host//a"), u"ftp://us//er{.:CRED:.}host/a");
  // The slash inside the credentials must not be taken for the end of the host.
  EXPECT_EQ(StripPathRoot(u"ftp://us/er{.:CRED:.}host/a/b"), u"/a/b");
}

TEST(QVUtilsPaths, DotDotSegmentsResolve) {
  // Going up to a drive root keeps its delimiter (C:\), while /a/b/.. ends without one. Three dots
  // are an ordinary name that blocks the step up: C:\a\...\..\b stays as it is. A relative path
  // keeps what it cannot resolve, so a/b/../../../c uses up two steps and leaves ../c.
  const PathCase cases[] = {
      {R"(C:\a\b\..\c)", R"(C:\a\c)"},
      {R"(C:\a\..)", R"(C:\)"},
      {R"(C:\a\...\..\b)", R"(C:\a\...\..\b)"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/..", "/a"},
      {"ftp://host/a/b/../c", "ftp://host/a/c"},
      {"a/b/../../../c", "../c"},
      {"a/../b", "b"},
      {R"(a\..\b)", "b"},
      {"x/a/../../y", "y"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(U8(CleanPathDelims(U(c.In))), c.Out) << c.In;
}

// A ".." never climbs above the root of what is cleaned: it is dropped there.
TEST(QVUtilsPaths, DotDotStopsAtEveryKindOfRoot) {
  // For a network path the root is server and share together: \\srv\share\..\x keeps the share.
  // For a URL it is the host.
  const PathCase cases[] = {
      {R"(C:\a\..\..\b)", R"(C:\b)"},
      {R"(C:\..\..\b)", R"(C:\b)"},
      {R"(C:\..)", R"(C:\)"},
      {R"(\\srv\share\..\x)", R"(\\srv\share\x)"},
      {R"(\\srv\share\a\..\..\..\x)", R"(\\srv\share\x)"},
      {R"(\\srv\share\..)", R"(\\srv\share\)"},
      {"/../x", "/x"},
      {"/a/../../x", "/x"},
      {"/..", "/"},
      {"/../../etc/passwd", "/etc/passwd"},
      {R"(\..\x)", R"(\x)"},
      {"ftp://host/../x", "ftp://host/x"},
      {"ftp://host/a/../../../x", "ftp://host/x"},
      {"https://host/..", "https://host/"},
      {"S3://bucket/../../k", "S3://bucket/k"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(U8(CleanPathDelims(U(c.In))), c.Out) << c.In;
    // The 8-bit version has to give the same result as the wide one.
    EXPECT_EQ(CleanPathDelimsAnsi(c.In, ' '), c.Out) << c.In << " (8-bit)";
  }
}

TEST(QVUtilsPaths, AboveHostOnlyWhenAsked) {
  EXPECT_EQ(ResolveDotDotSegments(u"ftp://host/../x", u'/', false), u"ftp://host/x");
  // The third argument lets ".." remove the host of a URL. It does not open the root of a POSIX
  // path, as the last case shows.
  EXPECT_EQ(ResolveDotDotSegments(u"ftp://host/../x", u'/', true), u"ftp://x");
  EXPECT_EQ(ResolveDotDotSegmentsAnsi("http://h/a/../b", '/', true), "http://h/b");
  EXPECT_EQ(ResolveDotDotSegmentsAnsi("/a/b/../../../c", '/', true), "/c");
}

TEST(QVUtilsPaths, MakeRelativePath) {
  // Base is taken as a folder: from C:\x\z one step up leads to C:\x, and y\f.txt follows. Shared
  // parts are compared as whole names, so C:\xy is not below C:\x. With different drives the path
  // comes back unchanged.
  struct Case {
    const char* Path;
    const char* Base;
    char16_t Delim;
    const char* Out;
  } cases[] = {
      {R"(C:\x\y\f.txt)", R"(C:\x\z)", u'\\', R"(..\y\f.txt)"},
      {R"(C:\x\y)", R"(C:\x)", u'\\', "y"},
      {R"(C:\x)", R"(C:\x\y)", u'\\', R"(..\)"},
      {R"(D:\a)", R"(C:\a)", u'\\', R"(D:\a)"},
      {"/x/y/f", "/x/z", u'/', "../y/f"},
      {"ftp://h/a/b/c", "ftp://h/a/d/e", u'/', "../../b/c"},
      {R"(C:\xy\f)", R"(C:\x)", u'\\', R"(..\xy\f)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(U8(MakeRelativePath(U(c.Path), U(c.Base), c.Delim)), c.Out) << c.Path;
  try {
    // Both arguments become C:\x once their delimiters are cleaned. Equal paths have no relative
    // form here and raise an exception that quotes the cleaned path.
    MakeRelativePath(u"C:\\x", u"C:/x", u'\\');
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"MakeRelativePath error, a=b=C:\\x");
  }
}

TEST(QVUtilsPaths, StripPathRoot) {
  const PathCase cases[] = {
      {"ftp://host/dir/x", "/dir/x"}, {"ftp://host", "/"},        {"C:dir", R"(\dir)"},
      {R"(C:\dir)", R"(\dir)"},       {R"(\\srv\share)", R"(\)"}, {R"(\\srv\share\a\b)", R"(\a\b)"},
      {R"(\\srv)", R"(\)"},           {"GDOCS://x/y", "/x/y"},    {"gdocs://", "/"},
      {"rel\\x", "rel\\x"},           {"/home/a:b", "/home/a:b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(U8(StripPathRoot(U(c.In))), c.Out) << c.In;
}

TEST(QVUtilsPaths, SameFirstFolderLevel) {
  // The mode is global, so it is set before the table and put back to false after the last check.
  SetCaseSensitiveMode(false);
  // The first level is the first folder on a drive or POSIX path, but the server on a network
  // path, where the shares may differ. Names are compared whole: data is not database.
  struct Case {
    const char* Base;
    const char* Path;
    bool Same;
  } cases[] = {
      {"", "anything", true},
      {R"(C:\data\x)", R"(c:\DATA\y)", true},
      {R"(C:\data\x)", R"(C:\other)", false},
      {R"(C:\data)", R"(C:\data)", true},
      {R"(C:\data)", R"(C:\database)", false},
      {R"(C:\)", R"(C:)", true},
      {R"(C:\)", R"(C:\x)", false},
      {R"(\\server\share\x)", R"(\\server\other)", true},
      {R"(\\server\share)", R"(\\other\share)", false},
      {"/data/x", "/data/y", true},
      {"/data/x", "/database", false},
      {"/", "/", true},
      {"/", "/x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SameFirstFolderLevel(U(c.Base), U(c.Path)), c.Same) << c.Base << " / " << c.Path;
  SetCaseSensitiveMode(true);
  EXPECT_FALSE(SameFirstFolderLevel(u"/Data/x", u"/data/x"));
  SetCaseSensitiveMode(false);
}

TEST(QVUtilsPaths, StripCommonTrailingPathParts) {
  UnicodeString a = u"C:\\a\\x", b = u"D:\\b\\X";
  // Both strings are shortened in place. x and X count as equal, and the cut stops at the
  // delimiter before them.
  StripCommonTrailingPathParts(a, b);
  EXPECT_EQ(a, u"C:\\a\\");
  EXPECT_EQ(b, u"D:\\b\\");
  // Both now end in "\": nothing more is removed.
  StripCommonTrailingPathParts(a, b);
  EXPECT_EQ(a, u"C:\\a\\");
  UnicodeString c = u"C:\\a\\x", d = u"C:\\a\\y";
  // The last parts differ, so the equal parts before them are not looked at.
  StripCommonTrailingPathParts(c, d);
  EXPECT_EQ(c, u"C:\\a\\x");
}

TEST(QVUtilsPaths, SmallPathTests) {
  EXPECT_TRUE(IsAbsolutePath(u"C:\\x"));
  EXPECT_TRUE(IsAbsolutePath(u"\\\\srv\\x"));
  EXPECT_TRUE(IsAbsolutePath(u"ftp://h/x"));
  EXPECT_TRUE(IsAbsolutePath(u"/home"));
  EXPECT_FALSE(IsAbsolutePath(u"rel/x"));
  EXPECT_TRUE(IsPathDelimiter(u'/'));
  EXPECT_TRUE(IsPathDelimiter(u'\\'));
  EXPECT_FALSE(IsPathDelimiter(u':'));
  // Both kinds count, including the one at the end.
  EXPECT_EQ(CountPathDelimiters(u"a/b\\c/"), 3);
  // The drive letter keeps its case. A URL is returned as it is, even with a backslash in it.
  EXPECT_EQ(ToCygwinPath(u"D:\\x"), u"/cygdrive/D/x");
  EXPECT_EQ(ToCygwinPath(u"C:\\dir\\f"), u"/cygdrive/C/dir/f");
  EXPECT_EQ(ToCygwinPath(u"\\\\srv\\x"), u"//srv/x");
  EXPECT_EQ(ToCygwinPath(u"ftp://h/a\\b"), u"ftp://h/a\\b");
}

TEST(QVUtilsPaths, ScriptAndPageUrls) {
  // The text after "?" does not count, so 1.htm cannot hide the .php before it. Upper and lower
  // case are alike.
  EXPECT_TRUE(IsScriptUrl(u"http://h/a/run.php?x=1.htm"));
  EXPECT_TRUE(IsScriptUrl(u"http://h/a/x.AsPx"));
  EXPECT_FALSE(IsScriptUrl(u"http://h/a/x.html"));
  EXPECT_TRUE(IsHtmlOrScriptUrl(u"http://h/a/x.html"));
  EXPECT_TRUE(IsHtmlOrScriptUrl(u"http://h/a/x.cgi"));
  EXPECT_FALSE(IsHtmlOrScriptUrl(u"http://h/a/x.zip"));
  EXPECT_TRUE(IsScriptUrlAnsi("http://h/a/x.CGI"));
  EXPECT_TRUE(IsHtmlOrScriptUrlAnsi("http://h/a/x.htm?q"));
  // The extension is looked for in the last segment, and .htm here belongs to a folder.
  EXPECT_FALSE(IsHtmlOrScriptUrlAnsi("http://h/a.htm/x"));
}

TEST(QVUtilsPaths, UrlIsBelowBase) {
  // The base must end at a segment border, so /ab is not below /a. An equal URL is not below
  // either, and case matters even in the scheme.
  EXPECT_FALSE(UrlIsBelowBase("ftp://h/a", "ftp://h/ab"));
  EXPECT_TRUE(UrlIsBelowBase("ftp://h/a", "ftp://h/a/b"));
  EXPECT_TRUE(UrlIsBelowBase("ftp://h/a/", "ftp://h/a/b"));
  EXPECT_FALSE(UrlIsBelowBase("ftp://h/a", "ftp://h/a"));
  EXPECT_FALSE(UrlIsBelowBase("ftp://h/a", "FTP://h/a/b"));
  EXPECT_TRUE(UrlIsBelowBase("", "x"));
  EXPECT_FALSE(UrlIsBelowBase("", ""));
}

TEST(QVUtilsPaths, EnvironmentExpansion) {
  // APPDATA is absent during this test, which makes the lookup below fall back to XDG_CONFIG_HOME.
  EnvVarScope Var("QV_TEST_VAR", "value"), Missing("QV_TEST_MISSING", nullptr),
      AppData("APPDATA", nullptr), ConfigHome("XDG_CONFIG_HOME", "/tmp/cfg");
  UnicodeString p = u"%QV_TEST_VAR%/x/%QV_TEST_MISSING%/100%";
  EXPECT_TRUE(ExpandEnvVarsInPlace(p));
  // An unknown variable stays in the text with its percent signs, and the single sign after 100
  // starts no name.
  EXPECT_EQ(p, u"value/x/%QV_TEST_MISSING%/100%");
  EXPECT_EQ(ExpandAppDataVars(u"%APPDATA%/q and %appdata%"), u"/tmp/cfg/q and /tmp/cfg");
}

} // namespace
