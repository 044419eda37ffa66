/*
 * Runs the path, URL and file name helpers and the error text functions over tables of input and
 * expected output. Where a helper has an 8-bit twin, the URL and joining tables feed both the same
 * rows, so the two must agree. The form of a path decides its rules: drive and UNC paths split at
 * backslashes, while in POSIX paths a backslash is an ordinary character of a name. The case mode,
 * the pending error and the temp folder setting are state outside the functions, so scope objects
 * set them and put them back.
 */
#include "BasicsPaths.h"

#include "QVAnsiStringUtils.h"
#include "QVWideStrings.h"
#include "TextFiles.h"
#include "UnitsTestSupport.h"
#include "WinErrors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace {

// Makes Code the pending error for one scope. Scopes may be nested: ErrorTexts sets 0 for the
// whole test and another code in an inner block, after which 0 is pending again.
struct PendingErrorScope {
  // Old is read in the initialiser, before the body overwrites the pending code.
  explicit PendingErrorScope(uint32_t Code) : Old(GetLastError()) { SetLastError(Code); }
  ~PendingErrorScope() { SetLastError(Old); }
  uint32_t Old;
};

} // namespace

// A URL needs one of the known schemes, in any case, followed by "://". Unknown schemes such as
// webdav and file do not count, nor does a single slash as in ftp:/x.
TEST(BasicsPaths, IsURLPath) {
  struct {
    const char16_t* Path;
    bool Expected;
  } cases[] = {
      {u"ftp://host/dir", true},
      {u"Https://x", true},
      {u"FTP://", true},
      {u"sftp://h", true},
      {u"smb://srv/share", true},
      {u"http://x", true},
      {u"gdocs://acct", true},
      {u"rsync://h/m", true},
      {u"s3://bucket", true},
      {u"gl://b", true},
      {u"az://c", true},
      {u"ext://x", true},
      {u"GDocs://acct", true},
      {u"", false},
      {u"/home/x", false},
      {u"C:\\x", false},
      {u"webdav://h", false},
      {u"ftp:/x", false},
      {u"ftp", false},
      {u"\\\\srv\\share", false},
      {u"file://x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsURLPath(c.Path), c.Expected) << U8(c.Path);
    EXPECT_EQ(IsURLPathAnsi(U8(c.Path)), c.Expected) << U8(c.Path);
    // Rooted with "/": the URLs and the POSIX paths.
    EXPECT_EQ(IsSlashRootedPath(c.Path), c.Expected || c.Path[0] == u'/') << U8(c.Path);
  }
}

// The listing's one path per item, into a buffer used again, as the two
// routines make it.
TEST(BasicsPaths, LeadingBackslashPathIsTheJoinedPathWithItsBackslash) {
  const char16_t* parts[] = {u"", u"\\", u"\\sub", u"sub", u"sub\\", u"\\a\\b\\", u"n", u"\\n"};
  // Longer than any result below, so characters left over from the former content would show up.
  UnicodeString out = u"left over from the item before, and longer";
  for (const char16_t* a : parts)
    for (const char16_t* b : parts) {
      // All 64 pairs of the eight parts go through the same buffer, including empty parts and
      // parts that already carry backslashes.
      LeadingBackslashPathInto(out, a, b);
      EXPECT_EQ(out, EnsureLeadingBackslash(JoinPathParts(a, b, u"\\"))) << U8(a) << " + " << U8(b);
    }
}

// Exactly one delimiter ends up between two non-empty parts when each side has at most one of its
// own; an empty part adds none.
TEST(BasicsPaths, JoinPathParts) {
  struct {
    const char16_t *A, *B, *Delim, *Expected;
  } cases[] = {
      {u"C:\\a\\", u"\\b", u"\\", u"C:\\a\\b"},
      {u"C:\\a", u"b", u"\\", u"C:\\a\\b"},
      {u"C:\\a\\", u"b", u"\\", u"C:\\a\\b"},
      {u"", u"b", u"\\", u"b"},
      {u"a", u"", u"\\", u"a"},
      {u"", u"", u"/", u""},
      {u"/home/u", u"file", u"/", u"/home/u/file"},
      {u"/home/u/", u"/file", u"/", u"/home/u/file"},
      {u"/", u"etc", u"/", u"/etc"},
      {u"FTP://host/dir/", u"f.txt", u"/", u"FTP://host/dir/f.txt"},
      {u"a//", u"//b", u"/", u"a///b"},     // one delimiter each side only
      {u"a::", u"::b", u"::", u"a::::::b"}, // a longer delimiter is always inserted
  };
  // Tracing "a//" and "//b": one slash comes off each side and one is inserted, a/ + / + /b, which
  // gives a///b. With "::" nothing is taken off, so two, two and two make six colons.
  for (const auto& c : cases) {
    EXPECT_EQ(JoinPathParts(c.A, c.B, c.Delim), c.Expected) << U8(c.A) << " + " << U8(c.B);
    EXPECT_EQ(JoinPathPartsAnsi(U8(c.A), U8(c.B), U8(c.Delim)), U8(c.Expected));
  }
  // The name is 8-bit and decoded as UTF-8 before it is joined.
  EXPECT_EQ(JoinPathPartsAnsiName(u"/d", "n\xC3\xA4me", u"/"), u"/d/n\u00e4me");
  // A byte that is not valid UTF-8 must survive the trip to 16-bit text and back, or the file
  // could no longer be opened by its name.
  EXPECT_EQ(Native(JoinPathPartsAnsiName(u"/d", "x\xFF", u"/")), "/d/x\xFF");
  // This variant also turns backslashes inside the second part into the delimiter, so sub\f
  // becomes two levels.
  EXPECT_EQ(JoinPathPartsSafe(u"/d", u"sub\\f", u"/"), u"/d/sub/f");
  EXPECT_EQ(JoinPathPartsSafe(u"/d/", u"\\f", u"/"), u"/d/f");
  EXPECT_EQ(JoinPathPartsSafe(u"C:\\d", u"sub\\f", u"\\"), u"C:\\d\\sub\\f");
  EXPECT_EQ(JoinPathParts(u"a", u"b", PathDelim), u"a/b");
}

// A colon turns into a dot, both slashes into a dash, and ? < > * | vanish: a:b?c<d>*|e gives
// a.bcde. Quotes become "!" unless Keep is set, when a double quote becomes an apostrophe. Dots at
// the end are removed, so "." and ".." give an empty name that callers have to expect, while
// leading dots stay.
TEST(BasicsPaths, FileNameCleaning) {
  struct {
    const char16_t* Name;
    bool Keep;
    const char16_t* Expected;
  } cases[] = {
      {u"a:b?c<d>*|e", false, u"a.bcde"},
      {u"say \"hi\"", false, u"say !hi!"},
      {u"say \"hi\"", true, u"say 'hi'"},
      {u"it's", false, u"it!s"},
      {u"x.", false, u"x"},
      {u"x...", false, u"x"},
      {u"2019/01/02 10:11", false, u"2019-01-02 10.11"},
      {u"a\\b/c", false, u"a-b-c"},
      {u"..", false, u""},
      {u".", false, u""},
      {u"../etc/passwd", false, u"..-etc-passwd"},
      {u"C:\\x", false, u"C.-x"},
      {u"n\u00e4me", false, u"n\u00e4me"},
      {u"", false, u""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MakeValidFileName(c.Name, c.Keep), c.Expected) << U8(c.Name);
  // NUL cannot stand in a Linux file name.
  EXPECT_EQ(MakeValidFileName(UnicodeString(u"a\0b", 3)), u"ab");

  // The flag spares the colon of a drive letter and no other: the second colon still becomes a
  // dot, and so does one after a digit.
  EXPECT_EQ(CleanFileNameChars(u"C:\\x:y", true), u"C:\\x.y");
  EXPECT_EQ(CleanFileNameChars(u"C:\\x:y", false), u"C.\\x.y");
  EXPECT_EQ(CleanFileNameChars(u"1:x", true), u"1.x"); // no drive letter
  // Unlike MakeValidFileName this one leaves slashes alone, so it can be given a whole path.
  EXPECT_EQ(CleanFileNameChars(u"a\"b\"/c", false), u"a'b'/c");
}

// Positions count from 1 and 0 means not found. An empty text to look for is found at 1.
TEST(BasicsPaths, PosAndRemember) {
  EXPECT_EQ(PosAndRemember(u"b", u"abcb"), 2);
  EXPECT_EQ(PosAndRemember(u"x", u"abc"), 0);
  EXPECT_EQ(PosAndRemember(u"", u"abc"), 1);
}

TEST(BasicsPaths, SplittingLocalPathsAndURLs) {
  // DirNoDelim drops the last delimiter except where only a root such as "/" would be left; for a
  // drive root it gives "C:". It also cuts at the very last slash of a URL, even inside a query,
  // where Folder stops before the file name.
  struct {
    const char16_t *Path, *Folder, *Name, *Ext, *DirNoDelim;
  } cases[] = {
      // Windows forms
      {u"C:\\dir\\file.txt", u"C:\\dir\\", u"file.txt", u".txt", u"C:\\dir"},
      {u"C:\\file", u"C:\\", u"file", u"", u"C:"},
      {u"C:file.x", u"C:\\", u"C:file.x", u".x", u""},
      {u"C:", u"C:\\", u"C:", u"", u""},
      {u"\\\\srv\\share\\dir\\f.tar.gz", u"\\\\srv\\share\\dir\\", u"f.tar.gz", u".gz",
       u"\\\\srv\\share\\dir"},
      {u"\\\\srv", u"\\\\", u"srv", u"", u"\\\\"},
      {u"C:\\dir.d\\file", u"C:\\dir.d\\", u"file", u"", u"C:\\dir.d"},
      // POSIX: "/" splits, "\" is part of a name
      {u"/home/u/file.txt", u"/home/u/", u"file.txt", u".txt", u"/home/u"},
      {u"/file", u"/", u"file", u"", u"/"},
      {u"/", u"/", u"", u"", u"/"},
      {u"rel/dir/f", u"rel/dir/", u"f", u"", u"rel/dir"},
      {u"/a/odd\\name.x", u"/a/", u"odd\\name.x", u".x", u"/a"},
      {u"/a.d/noext", u"/a.d/", u"noext", u"", u"/a.d"},
      {u"/a/.bashrc", u"/a/", u".bashrc", u".bashrc", u"/a"},
      {u"name", u"", u"name", u"", u""},
      {u"", u"", u"", u"", u""},
      // URLs
      {u"FTP://host/dir/f.txt", u"FTP://host/dir/", u"f.txt", u".txt", u"FTP://host/dir"},
      {u"https://h/a/b/c.txt?x=1/2", u"https://h/a/b/", u"c.txt?x=1/2", u".txt",
       u"https://h/a/b/c.txt?x=1"},
      {u"s3://bucket", u"s3://", u"bucket", u"", u"s3://"},
      {u"http://h/d.x/f?q=a.b", u"http://h/d.x/", u"f?q=a.b", u"", u"http://h/d.x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractFilePathAny(c.Path), c.Folder) << U8(c.Path);
    EXPECT_EQ(ExtractFileNameAny(c.Path), c.Name) << U8(c.Path);
    EXPECT_EQ(ExtractFileNameAny2(c.Path), c.Name) << U8(c.Path);
    EXPECT_EQ(ExtractFileExtAny(c.Path), c.Ext) << U8(c.Path);
    EXPECT_EQ(ExtractFileDirNoDelim(c.Path), c.DirNoDelim) << U8(c.Path);
  }
}

TEST(BasicsPaths, URLPieces) {
  // Two ways to split: Path and AfterSlash part at the very last slash, while the rest ignore
  // slashes and dots after a "?". For a/b/c.txt?x=1/2 the first way gives 2 as the last piece, the
  // second the folder a/b/. NameNoQuery still contains the query; it is only passed over in the
  // search for the slash.
  struct {
    const char *URL, *Path, *AfterSlash, *Folder, *Ext, *NameNoQuery;
  } cases[] = {
      {"a/b/c.txt?x=1/2", "a/b/c.txt?x=1/", "2", "a/b/", ".txt", "c.txt?x=1/2"},
      {"a/b/c.txt", "a/b/", "c.txt", "a/b/", ".txt", "c.txt"},
      {"plain", "", "plain", "", "", "plain"},
      {"plain.ext", "", "plain.ext", "", ".ext", "plain.ext"},
      {"d.x/f", "d.x/", "f", "d.x/", "", "f"},
      {"f?a.b", "", "f?a.b", "", "", "f?a.b"},
      {"", "", "", "", "", ""},
      {"ftp://h/", "ftp://h/", "", "ftp://h/", "", ""},
  };
  for (const auto& c : cases) {
    const UnicodeString u = U(c.URL);
    EXPECT_EQ(ExtractURLPath(u), U(c.Path)) << c.URL;
    EXPECT_EQ(ExtractURLPathAnsi(c.URL), c.Path) << c.URL;
    EXPECT_EQ(ExtractAfterLastSlash(u), U(c.AfterSlash)) << c.URL;
    EXPECT_EQ(ExtractAfterLastSlashAnsi(c.URL), c.AfterSlash) << c.URL;
    EXPECT_EQ(ExtractURLFolder(u), U(c.Folder)) << c.URL;
    EXPECT_EQ(ExtractURLFolderAnsi(c.URL), c.Folder) << c.URL;
    EXPECT_EQ(ExtractURLFileExt(u), U(c.Ext)) << c.URL;
    EXPECT_EQ(ExtractURLFileExtAnsi(c.URL), c.Ext) << c.URL;
    EXPECT_EQ(ExtractURLFileNameNoQuery(u), U(c.NameNoQuery)) << c.URL;
    EXPECT_EQ(ExtractURLFileNameNoQueryAnsi(c.URL), c.NameNoQuery) << c.URL;
  }
  // Non-ASCII names survive the split unchanged.
  EXPECT_EQ(ExtractFileNameAny(u"FTP://h/d/\u00e4\u20ac.txt"), u"\u00e4\u20ac.txt");
}

// The root comes without a trailing backslash and in the case given. A server without a share is
// returned as it stands, and relative or POSIX paths have no root.
TEST(BasicsPaths, DriveOrUNCRoot) {
  struct {
    const char16_t *Path, *Expected;
  } cases[] = {
      {u"\\\\srv\\share\\dir", u"\\\\srv\\share"},
      {u"\\\\srv\\share", u"\\\\srv\\share"},
      {u"\\\\srv", u"\\\\srv"},
      {u"C:\\dir", u"C:"},
      {u"d:", u"d:"},
      {u"relative\\x", u""},
      {u"/home/x", u""},
      {u"", u""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ExtractDriveOrUNCRoot(c.Path), c.Expected) << U8(c.Path);
}

// For a UNC path the prefix replaces the two leading backslashes: \\srv\sh\f becomes
// \\?\UNC\srv\sh\f. A path that already has the prefix does not get a second one, but its slashes
// are still converted, as the prefix form needs backslashes.
TEST(BasicsPaths, AddLongPathPrefix) {
  struct {
    const char16_t *Path, *Expected;
  } cases[] = {
      {u"C:/dir/f", u"\\\\?\\C:\\dir\\f"},
      {u"C:\\dir\\f", u"\\\\?\\C:\\dir\\f"},
      {u"\\\\srv\\sh\\f", u"\\\\?\\UNC\\srv\\sh\\f"},
      {u"\\\\?\\C:\\x/y", u"\\\\?\\C:\\x\\y"},
      {u"\\dir/f", u"\\dir\\f"},
      {u"C:", u"C:"},
      {u"a/", u"a/"},
      // POSIX paths need no prefix and keep their delimiter.
      {u"/home/u/f", u"/home/u/f"},
      {u"rel/f", u"rel/f"},
  };
  // "C:" and "a/" come back unchanged, the slash included, while \dir/f has its slash converted
  // without getting a prefix.
  for (const auto& c : cases)
    EXPECT_EQ(AddLongPathPrefix(c.Path), c.Expected) << U8(c.Path);
}

// These change the string passed in, so each call works on the result of the one before.
TEST(BasicsPaths, SlashConversionsInPlace) {
  UnicodeString s = u"a/b\\c/";
  SlashToBackslash(s);
  EXPECT_EQ(s, u"a\\b\\c\\");
  BackslashToSlash(s);
  EXPECT_EQ(s, u"a/b/c/");
  AnsiString a = "x\\y/z";
  SlashToBackslashAnsi(a);
  EXPECT_EQ(a, "x\\y\\z");
  BackslashToSlashAnsi(a);
  EXPECT_EQ(a, "x/y/z");
}

// The base must end at a delimiter of the path or at its end: C:\Database is not under C:\Data. An
// empty base contains everything. A base with a trailing backslash does not match the bare folder
// C:\Data, but C: does match C:\.
TEST(BasicsPaths, IsSameOrSubPath) {
  struct {
    const char16_t *Path, *Base;
    bool Strip, Expected;
  } cases[] = {
      {u"C:\\Data\\Sub", u"c:\\data", false, true},
      {u"C:\\Database", u"C:\\Data", false, false},
      {u"C:\\Data", u"C:\\Data\\", false, false},
      {u"C:\\Data", u"C:\\Data", false, true},
      {u"anything", u"", false, true},
      {u"", u"", false, true},
      {u"C:\\x", u"C:", false, true},
      {u"C:", u"C:\\", false, true},
      {u"C:/Data/Sub", u"C:\\Data", false, true},
      {u"\\\\srv\\share\\d", u"\\\\SRV\\share", false, true},
      {u"/home/u/docs", u"/home/u", false, true},
      {u"/home/user", u"/home/u", false, false},
      {u"/home/u/", u"/home/u", false, true},
      {u"/HOME/U/x", u"/home/u", false, true},
      // In a POSIX path "\" is part of a name, not a delimiter.
      {u"/a\\b/c", u"/a/b", false, false},
      {u"C:\\Data\\Sub\\*.txt", u"C:\\Data\\Sub\\*", true, true},
      {u"C:\\Data<marker>", u"C:\\Data", true, true},
      {u"C:\\Data\\Sub\\*.txt", u"C:\\Data\\Sub\\*", false, false},
      // Form C: a precomposed and a decomposed "e acute" are the same name.
      {u"/d/caf\u00e9/x", u"/d/cafe\u0301", false, true},
      {u"/D/\u00c4RGER/x", u"/d/\u00e4rger", false, true},
  };
  // Strip lets a base ending in a mask match: Sub\* takes in Sub\*.txt with it and refuses it
  // without. Case is ignored here because the thread's case mode is off.
  for (const auto& c : cases)
    EXPECT_EQ(IsSameOrSubPath(c.Path, c.Base, c.Strip), c.Expected)
        << U8(c.Path) << " under " << U8(c.Base);
}

TEST(BasicsPaths, CaseSensitiveModeIsPerThread) {
  // Set for this thread only; the thread started below must still ignore case.
  CaseSensitiveScope scope(true);
  EXPECT_FALSE(IsSameOrSubPath(u"/HOME/U/x", u"/home/u", false));
  EXPECT_TRUE(IsSameOrSubPath(u"/home/u/x", u"/home/u", false));
  EXPECT_EQ(UpperCaseUnlessCaseSensitive(u"abc"), u"abc");
  bool otherThread = false;
  UnicodeString upper;
  // The results are collected in the other thread and checked after join.
  std::thread t([&] {
    otherThread = IsSameOrSubPath(u"/HOME/U/x", u"/home/u", false);
    upper = UpperCaseUnlessCaseSensitive(u"abc\u00e4");
  });
  t.join();
  EXPECT_TRUE(otherThread);
  // Upper case reaches beyond ASCII: the a with diaeresis is converted too.
  EXPECT_EQ(upper, u"ABC\u00c4");
}

TEST(BasicsPaths, IsURLParentFolder) {
  EXPECT_TRUE(IsURLParentFolder(u"FTP://h/a", u"FTP://h/a/b"));
  EXPECT_TRUE(IsURLParentFolder(u"FTP://h/a", u"FTP://h/a/"));
  EXPECT_FALSE(IsURLParentFolder(u"FTP://h/a/", u"FTP://h/a/b"));
  EXPECT_FALSE(IsURLParentFolder(u"FTP://h/a/b", u"FTP://h/a/b"));
  EXPECT_FALSE(IsURLParentFolder(u"FTP://h", u"FTP://h/a/b"));
}

TEST(BasicsPaths, PositionsAndSizes) {
  // Each character of the first argument is a delimiter by itself. In a/b\c the backslash at 4 is
  // the last; positions count from 1 and 0 means none.
  EXPECT_EQ(LastDelimiterPos(u"/\\", u"a/b\\c"), 4);
  EXPECT_EQ(LastDelimiterPos(u"/", u"abc"), 0);
  // NUL in Delims never matches a NUL in S.
  EXPECT_EQ(LastDelimiterPos(UnicodeString(u"/\0", 2), UnicodeString(u"a/b\0", 4)), 2);
  EXPECT_EQ(LastCharPos(u'.', u"a.b.c"), 4);
  EXPECT_EQ(LastCharPos2(u'x', u"a.b.c"), 0);
  EXPECT_EQ(FindDataFileSize(0, 5), 5);
  // The high half comes first: 1 * 2^32 + 2 = 0x100000002.
  EXPECT_EQ(FindDataFileSize(1, 2), 0x100000002LL);
  // A high half with all bits set gives -1, so callers must treat a negative size as unknown.
  EXPECT_EQ(FindDataFileSize(0xFFFFFFFFu, 7), -1);
  // A local type with just these two fields is enough, as the function takes any record that has
  // them. The value is 2 * 2^32 + 0xFFFFFFFF = 0x2FFFFFFFF.
  struct {
    uint32_t nFileSizeHigh, nFileSizeLow;
  } fd{2, 0xFFFFFFFFu};
  EXPECT_EQ(FindDataFileSize(fd), 0x2FFFFFFFFLL);
  EXPECT_EQ(AssignString(u"x"), u"x");
  EXPECT_EQ(AssignString4(u"y"), u"y");
}

TEST(BasicsPaths, TrimStripEnsure) {
  // The length takes in the zeros inside the literal and the one that ends it. Blanks and zeros go
  // from both ends in spite of the function's name; the blank between x and y stays.
  EXPECT_EQ(TrimLeadingBlanks(UnicodeString(u" \t\r\n\0x y \0 ", 12)), u"x y");
  EXPECT_EQ(TrimLeadingBlanksW(u"  a\t"), u"a\t"); // TAB stays at the end
  EXPECT_EQ(TrimLeadingBlanksAnsi(" \na "), "a");
  EXPECT_EQ(TrimLeadingBlanksAnsiF("\t\t"), "");
  // Removes every CR and LF at the end in any order, whereas the helpers for a single character
  // below take off just one.
  EXPECT_EQ(StripTrailingCRLF(u"a\r\n\n\r"), u"a");
  EXPECT_EQ(StripTrailingChar(u"a;;", u';'), u"a;");
  EXPECT_EQ(StripTrailingSlash(u"a//"), u"a/");
  EXPECT_EQ(StripTrailingSlashAnsi("/"), "");
  EXPECT_EQ(StripTrailingAsterisk(u"d\\*"), u"d\\");
  EXPECT_EQ(RemoveTrailingBackslash(u"\\"), u"");
  // Keeps a lone backslash, where RemoveTrailingBackslash leaves an empty string; mixing up the
  // two would turn a root into nothing.
  EXPECT_EQ(StripTrailingBackslash(u"\\"), u"\\");
  EXPECT_EQ(StripTrailingBackslash(u"C:\\"), u"C:");
  EXPECT_EQ(StripLeadingSlash(u"//a"), u"/a");
  EXPECT_EQ(StripLeadingSlashAnsi("/a"), "a");
  EXPECT_EQ(StripLeadingBackslash(u"\\a"), u"a");
  // An empty string gets the delimiter as well and so becomes a root; callers that mean "no
  // folder" have to check first.
  EXPECT_EQ(EnsureTrailingSlash(u""), u"/");
  EXPECT_EQ(EnsureTrailingSlash(u"a/"), u"a/");
  EXPECT_EQ(EnsureTrailingBackslash(u"a"), u"a\\");
  EXPECT_EQ(EnsureTrailingBackslash2(u""), u"\\");
  EXPECT_EQ(EnsureLeadingSlash(u"a"), u"/a");
  EXPECT_EQ(EnsureLeadingSlash(u"/a"), u"/a");
  EXPECT_EQ(EnsureLeadingBackslash(u""), u"\\");
}

TEST(BasicsPaths, ErrorTexts) {
  // LastErrorText prefers a pending error to the code passed in, so a code left by an earlier test
  // would change the results.
  PendingErrorScope none(0);
  EXPECT_EQ(ErrorMessageText(0), u"");
  // Code 0 gives no text unless the fourth argument forces one.
  EXPECT_FALSE(ErrorMessageText(0, u"", u"", true).empty());
  EXPECT_EQ(ErrorMessageText(32767), u"Verify mismatch");
  EXPECT_EQ(ErrorMessageText(32767, u"[", u"]"), u"[Verify mismatch]");
  const UnicodeString sharing = ErrorMessageText(ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(sharing.empty());
  EXPECT_NE(sharing, ErrorMessageText(ERROR_LOCK_VIOLATION));
  EXPECT_EQ(ErrorMessageText(ERROR_SHARING_VIOLATION, u"x: ", u"!"), u"x: " + sharing + u"!");
  // The last argument cuts the full stop, for texts that are to be continued in a sentence.
  const UnicodeString cut = ErrorMessageText(ERROR_SHARING_VIOLATION, u"", u"", false, true);
  EXPECT_EQ(cut, StripTrailingChar(sharing, u'.'));
  EXPECT_NE(cut.back(), u'.');
  // A code without a text of its own falls back to its number.
  EXPECT_EQ(ErrorMessageText(987654), u"Error 987654");
  EXPECT_EQ(ErrorMessageText(ERROR_ALREADY_EXISTS), WinErrorText(ERROR_ALREADY_EXISTS));

  // No pending error: Code decides; nothing at all gives nothing unless forced.
  EXPECT_EQ(LastErrorText(), u"");
  EXPECT_EQ(ErrorCodeText(false), u"");
  EXPECT_FALSE(LastErrorText(u"", u"", true).empty());
  EXPECT_EQ(LastErrorText(u"p ", u" s", false, ERROR_ACCESS_DENIED),
            u"p " + WinErrorText(ERROR_ACCESS_DENIED) + u" s");
  EXPECT_EQ(LastErrorTextWithPrefix(u"E: ", 424242), u"E: Error 424242");
  {
    // A pending error takes precedence over Code.
    PendingErrorScope pending(ERROR_FILE_NOT_FOUND);
    // Access denied is passed in, but the pending file-not-found code wins.
    EXPECT_EQ(ErrorCodeText(false, ERROR_ACCESS_DENIED), WinErrorText(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(LastErrorTextWithPrefix(u"E: "), u"E: " + WinErrorText(ERROR_FILE_NOT_FOUND));
  }
}

// The codes a side reports when its server or device is gone, and a name a
// side refuses, read as words on this system: not a bare number, nothing of
// drive letters or volume labels.
TEST(BasicsPaths, SideErrorCodesHaveTextsOfTheirOwn) {
  for (const uint32_t Code :
       {ERROR_NOT_READY, ERROR_BAD_NETPATH, ERROR_NETWORK_BUSY, ERROR_DEV_NOT_EXIST,
        ERROR_UNEXP_NET_ERR, ERROR_NETNAME_DELETED, ERROR_NETWORK_ACCESS_DENIED, ERROR_BAD_DEV_TYPE,
        ERROR_BAD_NET_NAME, ERROR_INVALID_NAME}) {
    const UnicodeString T = ErrorMessageText(Code);
    // "Error" with the number is the fallback for unknown codes, so any other text means the code
    // has words of its own.
    EXPECT_NE(T, u"Error " + UIntToStr(Code)) << Code;
    EXPECT_EQ(T.find(u"volume label"), UnicodeString::npos) << Code;
  }
}

TEST(BasicsPaths, IOResultIntReadsAndClears) {
  // The folder does not exist, so creating the file fails with ENOENT.
  TTextFile f(u"/nonexistent-dir-h5/x.txt");
  EXPECT_FALSE(f.Rewrite());
  EXPECT_EQ(IOResultInt(f), ENOENT);
  // The first call has cleared the code; a caller that needs it twice must keep it.
  EXPECT_EQ(IOResultInt(f), 0);
}

TEST(BasicsPaths, TempFolderFromEnv) {
  TempFolderScope folder(u"/some/temp");
  // The program's own setting comes before the environment.
  EXPECT_EQ(TempFolderFromEnv(), u"/some/temp");
  // Empties the setting so that the environment decides; the scope object puts the former value
  // back at the end.
  ProgramTempFolder.clear();
  EnvVarScope temp("TEMP", nullptr);
  EnvVarScope tmpdir("TMPDIR", "/var/tmp-h5");
  EXPECT_EQ(TempFolderFromEnv(), u"/var/tmp-h5");
  unsetenv("TMPDIR");
  // With neither the setting nor TMPDIR there, the fixed folder /tmp is the last resort.
  EXPECT_EQ(TempFolderFromEnv(), u"/tmp");
}
