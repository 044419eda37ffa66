#include "SyncFileStuffUrls.h"

#include <gtest/gtest.h>

#include "DateUtils.h"
#include "TestSupport.h"
#include "UnitsTestSupport.h"

namespace {

const UnicodeString Sep = u"+.}#:${-";
const UnicodeString Mark = u"{.:CRED:.}";

struct Parts {
  UnicodeString Scheme, Host, Path, User, Password;
};

Parts Parse(const UnicodeString& URL, bool Slash = true, bool Backslashes = false) {
  Parts p;
  ParseUrlParts(URL, Slash, Backslashes, p.Scheme, p.Host, p.Path, p.User, p.Password);
  return p;
}

TDateTime FixedMoment() {
  return EncodeDateTime(2024, 3, 5, 7, 8, 9, 0);
} // a Tuesday
TDateTime FixedMonday() {
  return EncodeDateTime(2024, 12, 30, 21, 22, 23, 0);
} // a Monday

struct ClockScope {
  ClockScope() { SetPathVariablesClock(&FixedMonday); }
  ~ClockScope() { SetPathVariablesClock(nullptr); }
};

UnicodeString Expand(const UnicodeString& Path, TDateTime Moment) {
  UnicodeString p = Path;
  ExpandPathVariables(p, Moment);
  return p;
}

} // namespace

// ---- Logins: parsed, shown without secrets, re-assembled ----

TEST(SyncFileStuffUrls, LoginsParsed) {
  struct Case {
    UnicodeString URL;
    const char *Scheme, *Host, *Path, *User, *Password;
  } cases[] = {
      {u"ftp://" + U("us:er@x") + Sep + u"p@ss:w/rd" + Mark + u"host:21/a/b", "ftp://", "host:21",
       "/a/b", "us:er@x", "p@ss:w/rd"},
      {u"ftp://user:secret@host/dir", "ftp://", "host", "/dir", "user", "secret"},
      {u"ftp://user:secret@host", "ftp://", "host", "/", "user", "secret"},
      {u"ftp://host/dir/a@b", "ftp://", "host", "/dir/a@b", "", ""},
      // an "@" in the path does not hide the login in front of the host
      {u"ftp://user:secret@host/dir/a@b", "ftp://", "host", "/dir/a@b", "user", "secret"},
      {u"S3://key:secret@bucket/x", "S3://", "key:secret@bucket", "/x", "", ""},
      // The scheme in any case: an S3 side's "@" joins bucket and host.
      {u"s3://bucket@host:9000/x", "s3://", "bucket@host:9000", "/x", "", ""},
      {u"s3://k" + Sep + u"s@/+" + Mark + u"bucket@host/x", "s3://", "bucket@host", "/x", "k",
       "s@/+"},
      {u"GDOCS://u" + Sep + u"p" + Mark + u"folder/doc", "GDOCS://", "", "/folder/doc", "u", "p"},
      {u"sftp://h:22/", "sftp://", "h:22", "/", "", ""},
      {u"smb://srv[a/b]/share", "smb://", "srv[a/b]", "/share", "", ""},
  };
  for (const auto& c : cases) {
    const Parts p = Parse(c.URL);
    SCOPED_TRACE(U8(c.URL));
    EXPECT_EQ(U8(p.Scheme), c.Scheme);
    EXPECT_EQ(U8(p.Host), c.Host);
    EXPECT_EQ(U8(p.Path), c.Path);
    EXPECT_EQ(U8(p.User), c.User);
    EXPECT_EQ(U8(p.Password), c.Password);
  }
  EXPECT_EQ(U8(Parse(u"ftp://h:21/a/b", false).Path), "a/b");
  EXPECT_EQ(U8(Parse(u"ftp://h/a\\b", false, true).Path), "a/b");
  for (const char16_t* local : {u"C:\\data\\x", u"/home/u/x"}) {
    const Parts p = Parse(local, true, true);
    EXPECT_EQ(U8(p.Path), U8(local));
    EXPECT_TRUE(p.Scheme.empty() && p.Host.empty() && p.User.empty());
  }
}

TEST(SyncFileStuffUrls, LoginsShownWithoutSecrets) {
  const UnicodeString urls[] = {
      u"ftp://user" + Sep + u"Secret1" + Mark + u"host/dir",
      u"ftp://user:Secret1@host/dir",
      u"ftp://user:Secret1@host",
      u"ftp://user:Secret1@host/dir/a@b.txt",
      u"https://user:Secret1@host/x?mail=a@b",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(U8(url));
    for (const UnicodeString& shown :
         {PathForDisplay(url), PathForDisplay2(U8(url)), StripLoginFromPath(url, false)}) {
      EXPECT_EQ(shown.find(u"Secret1"), UnicodeString::npos) << U8(shown);
      EXPECT_EQ(shown.find(u"user"), UnicodeString::npos) << U8(shown);
      EXPECT_EQ(shown.compare(0, 4, u"ftp:") == 0 || shown.compare(0, 6, u"https:") == 0, true);
    }
    UnicodeString login;
    SplitLoginFromUrl(url, login);
    const UnicodeString masked = LoginForDisplay(login);
    EXPECT_EQ(masked.find(u"Secret1"), UnicodeString::npos);
    EXPECT_EQ(masked.compare(0, 4, u"user"), 0);
  }
  EXPECT_EQ(U8(PathForDisplay(u"ftp://user:Secret1@host/dir")), "ftp://host/dir");
  EXPECT_EQ(U8(LoginForDisplay(u"bob")), "bob");
  EXPECT_EQ(U8(PathForDisplay(u"/home/u/a@b")), "/home/u/a@b");
}

// A shown path holds no control character a name brought: a line break
// would start a log line of its own, an escape would reach the console.
TEST(SyncFileStuffUrls, ShownPathsHaveTheirControlCharactersEscaped) {
  EXPECT_EQ(U8(PathForDisplay(u"ftp://u:Secret1@host/evil\nFORGED\r\t\x1b[31m\x7f\x85\x01.txt")),
            "ftp://host/evil\\nFORGED\\r\\t\\x1b[31m\\x7f\\x85\\x01.txt");
  EXPECT_EQ(U8(PathForDisplay(u"/d/Gr\u00fc\u00dfe \u65e5\u672c\\sub\\\U0001F600.txt")),
            "/d/Gr\xC3\xBC\xC3\x9F"
            "e \xE6\x97\xA5\xE6\x9C\xAC\\sub\\\xF0\x9F\x98\x80.txt");
}

TEST(SyncFileStuffUrls, LoginsReassembledExactly) {
  const UnicodeString url = u"sftp://us:er@x" + Sep + u"p@ss:w/rd$YEAR" + Mark + u"host:2222/" +
                            UnicodeString(3000, u'a') + u"/f@g.txt";
  UnicodeString login = u"stale";
  const UnicodeString bare = SplitLoginFromUrl(url, login);
  EXPECT_EQ(U8(login), U8(u"us:er@x" + Sep + u"p@ss:w/rd$YEAR"));
  EXPECT_EQ(U8(bare), U8(u"sftp://host:2222/" + UnicodeString(3000, u'a') + u"/f@g.txt"));
  EXPECT_EQ(U8(InsertLoginIntoUrl(bare, login)), U8(url));

  // "@" logins come back in the marker form and parse the same.
  const UnicodeString old = u"ftp://user:pw@host/d/x@y";
  const UnicodeString again = InsertLoginIntoUrl(SplitLoginFromUrl(old, login), login);
  EXPECT_EQ(U8(again), "ftp://user:pw{.:CRED:.}host/d/x@y");
  const Parts a = Parse(old), b = Parse(again);
  EXPECT_EQ(U8(a.User + u"|" + a.Password + u"|" + a.Host + a.Path),
            U8(b.User + u"|" + b.Password + u"|" + b.Host + b.Path));

  login = u"untouched";
  EXPECT_EQ(U8(SplitLoginFromUrl(u"/local/a@b", login)), "/local/a@b");
  EXPECT_EQ(U8(login), "untouched");
  EXPECT_EQ(U8(SplitLoginFromUrl(u"ftp://host/a@b", login)), "ftp://host/a@b");
  EXPECT_TRUE(login.empty());
  for (const char16_t* S3 : {u"S3://k:s@bucket@host/x", u"s3://k:s@bucket@host/x"}) {
    EXPECT_EQ(U8(SplitLoginFromUrl(S3, login)), U8(S3));
    EXPECT_TRUE(login.empty()) << U8(login);
  }

  EXPECT_EQ(U8(InsertLoginIntoUrl(u"ftp://h/x", u"")), "ftp://h/x");
  EXPECT_EQ(U8(InsertLoginIntoUrl(u"ftp://a" + Mark + u"h/x", u"b")),
            U8(u"ftp://a" + Mark + u"h/x"));
  EXPECT_EQ(U8(InsertLoginIntoUrl(u"/local", u"b")), "/local");
  EXPECT_EQ(U8(InsertLoginFromOtherPath(u"ftp://h/x", u"ftp://u:p@other/")),
            U8(u"ftp://u:p" + Mark + u"h/x"));
  EXPECT_EQ(U8(InsertLoginFromOtherPath(u"ftp://me@h/x", u"ftp://u:p@other/")), "ftp://me@h/x");
}

TEST(SyncFileStuffUrls, UrlPieces) {
  EXPECT_EQ(U8(UrlServerPart(u"ftp://u:p@h:21/a/b")), "ftp://h:21");
  EXPECT_EQ(U8(UrlServerPart(u"/x/y")), "/x/y");
  EXPECT_EQ(U8(UrlRootWithLogin(u"ftp://h/a")), U8(u"ftp://" + Sep + Mark + u"h"));
  EXPECT_EQ(U8(UrlRootWithLogin(u"ftp://u:p@h/a")), U8(u"ftp://u" + Sep + u"p" + Mark + u"h"));
  EXPECT_EQ(U8(UrlUserName(u"ftp://u:p@h/a")), "u");
  EXPECT_EQ(U8(UrlUserName(u"/x")), "");
  EXPECT_EQ(U8(UrlPathPart(u"ftp://h/a\\b//c")), "/a/b/c");
  UnicodeString scheme, rest;
  SplitUrlScheme(u" ftp:// h/x", scheme, rest);
  EXPECT_EQ(U8(scheme), "ftp://");
  EXPECT_EQ(U8(rest), "h/x");
  SplitUrlScheme(u"plain", scheme, rest);
  EXPECT_EQ(U8(scheme + u"|" + rest), "|plain");
  EXPECT_EQ(DelimCharFor(true), u'/');
  EXPECT_EQ(U8(ExtractNameForDelim(u"a/b/c", u'/')), "c");
  EXPECT_EQ(U8(ExtractNameForDelim(u"abc", u'/')), "abc");
  EXPECT_EQ(U8(ExtractFolderForDelim(u"a/b/c", u'/')), "a/b/");
  EXPECT_EQ(U8(ExtractFolderForDelim(u"abc", u'/')), "");
}

// ---- Path variables at a fixed moment ----

TEST(SyncFileStuffUrls, DateVariables) {
  ClockScope clock;
  const TDateTime d = FixedMoment(); // Tuesday 2024-03-05 07:08:09
  struct Case {
    const char16_t* In;
    const char* Out;
  } cases[] = {
      {u"/b/$YEAR-$MONTHNUM-$DAYOFMONTH", "/b/2024-03-05"},
      {u"/b/$MONTHNUMSD.$DAYOFMONTHSD.$MONTHDAY", "/b/3.5.05"},
      {u"/b/$WEEKDAY/$weekday", "/b/Dienstag/Dienstag"},
      {u"/b/$WEEKDAYNUM", "/b/2"},
      {u"/b/$YEAR1", "/b/20241"},    // a digit does not block
      {u"/b/$MONTHX", "/b/$MONTHX"}, // a letter does
      {u"/b/$MONTH_", "/b/März_"},
      {u"/b/$HOUR.$MINUTE.$SECOND/$HHMMSS", "/b/7.08.09/070809"},
      {u"/b/$YESTERDAY.$YESTERDAYSD.$YDMONTHNUM.$YDYEAR.$YDWEEKDAY", "/b/04.4.03.2024.Montag"},
      {u"/b/$WEEKOFYEAR/$YDWEEKOFYEAR", "/b/10/10"},
      {u"/b/$DATE", "/b/2024-03-05"},
      {u"/b/$DMD", "/b/Tag 5"},
      {u"/b/$DWMQ", "/b/Dienstag"},
      {u"/b/$2WEEKSDAYS", "/b/B Dienstag"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(U8(Expand(c.In, d)), c.Out) << U8(c.In);
  // Moment 0 means now; $TIME always reads the clock.
  EXPECT_EQ(U8(Expand(u"/b/$YEAR-$MONTHNUM-$DAYOFMONTH", 0)), "/b/2024-12-30");
  EXPECT_EQ(U8(Expand(u"/b/$TIME", d)).find("21.22.23"), 3u);
}

TEST(SyncFileStuffUrls, FolderAndEnvironmentVariables) {
  TempDir home;
  EnvVarScope docs("XDG_DOCUMENTS_DIR", nullptr);
  EnvVarScope app("APPDATA", "/srv/appdata");
  EnvVarScope xx("QV_TEST_VAR", "zz");
  const UnicodeString twice = Expand(u"$MYDOCUMENTS|$MYDOCUMENTS", 1);
  EXPECT_EQ(twice.find(u"$MYDOCUMENTS"), twice.size() - 12); // only the first replaced
  EXPECT_EQ(U8(Expand(u"$APPDATA/x", 1)), "/srv/appdata/x");
  EXPECT_EQ(U8(Expand(u"$APPDATAX/x", 1)), "$APPDATAX/x");
  EXPECT_EQ(U8(Expand(u"/a/%QV_TEST_VAR%/$YEAR", EncodeDate(2001, 1, 1))), "/a/zz/2001");
}

TEST(SyncFileStuffUrls, DriveList) {
  const TDateTime tuesday = FixedMoment();
  const UnicodeString out = Expand(u"X:\\backup\\$DWMQ[D:,E:,F:]\\more", tuesday);
  EXPECT_EQ(out.find(u'['), UnicodeString::npos);
  EXPECT_TRUE(out[0] == u'D' || out[0] == u'E' || out[0] == u'F') << U8(out);
  EXPECT_EQ(U8(out.substr(1)), ":\\backup\\Dienstag\\more");
  EXPECT_EQ(U8(Expand(u"X:\\$DWMQ[]\\m", tuesday)), "X:\\Dienstag[]\\m");
  EXPECT_EQ(U8(Expand(u"X:\\$DWMQ[1:]\\m", tuesday)), "X:\\Dienstag[1:]\\m");
  // A one-drive list on a Monday that would point past the list still expands.
  const UnicodeString monday = Expand(u"X:\\$DWMQ[D:]\\m", EncodeDate(2024, 2, 5));
  EXPECT_EQ(monday[0], u'D');
}

TEST(SyncFileStuffUrls, ExpandAtKeepsLogin) {
  const UnicodeString url = u"ftp://u$YEAR:pw%QV_X%$YEAR@host/$YEAR";
  EnvVarScope x("QV_X", "leak");
  EXPECT_EQ(U8(ExpandPathVariablesAt(url, EncodeDate(2010, 6, 1))),
            U8(u"ftp://u$YEAR:pw%QV_X%$YEAR" + Mark + u"host/2010"));
  EXPECT_EQ(U8(ExpandPathVariablesAt(u"/l/$YEAR", EncodeDate(2010, 6, 1))), "/l/2010");
}
