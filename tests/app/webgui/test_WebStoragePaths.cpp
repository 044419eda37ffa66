// The storage URLs of the folder picker: the JSON of "parseftpurl" and
// "parsestoragepath" (expected texts written by hand: keys, their order and
// the escaping are what the page reads), the bracket form of SharePoint and
// Graph sites, and the listing root test.
#include <gtest/gtest.h>

#include "WebJson.h"
#include "WebStoragePaths.h"

namespace {

struct TFtpUrlCase {
  const char16_t* Url;
  bool WithSlash;
  const char* Json;
};

} // namespace

TEST(WebStoragePaths, ParseFtpUrlSplitsUrlsAndTellsLocalPathsWithoutEchoingAPassword) {
  const TFtpUrlCase Cases[] = {
      {u"C:\\data\\x", false,
       R"({"is_localpath":"true","prefix":"","server":"","folder":"","user":"","password":""})"},
      {u"\\\\server\\share", false,
       R"({"is_localpath":"true","prefix":"","server":"","folder":"","user":"","password":""})"},
      {u"/home/anna/Documents", true,
       R"({"is_localpath":"true","prefix":"","server":"","folder":"","user":"","password":""})"},
      // Two characters are no drive path: the URL form of a bare text.
      {u"C:", false,
       R"({"is_localpath":"false","prefix":"ftp:\/\/","server":"","folder":"C:","user":"","password":""})"},
      {u"", false,
       R"({"is_localpath":"false","prefix":"ftp:\/\/","server":"","folder":"","user":"","password":""})"},
      {u"ftp://anna:s3cret@files.example/pub/dir", false,
       R"({"is_localpath":"false","prefix":"ftp:\/\/","server":"files.example","folder":"pub\/dir","user":"anna","password":"••••••••"})"},
      {u"ftp://anna:s3cret@files.example/pub/dir", true,
       R"({"is_localpath":"false","prefix":"ftp:\/\/","server":"files.example","folder":"\/pub\/dir","user":"anna","password":"••••••••"})"},
      {u"sftp://bob+.}#:${-pw{.:CRED:.}10.0.0.1:2222", true,
       R"({"is_localpath":"false","prefix":"sftp:\/\/","server":"10.0.0.1:2222","folder":"\/","user":"bob","password":"••••••••"})"},
      {u"SFTP://h\u00f4te.example/\u00dcber \"q\"", false,
       "{\"is_localpath\":\"false\",\"prefix\":\"SFTP:\\/\\/\",\"server\":\"h\xc3\xb4te.example\","
       "\"folder\":\"\xc3\x9c"
       "ber \\\"q\\\"\",\"user\":\"\",\"password\":\"\"}"},
  };
  for (const TFtpUrlCase& C : Cases)
    EXPECT_EQ(ParseFtpUrlJson(C.Url, C.WithSlash), C.Json) << UTF8Encode(C.Url);
}

TEST(WebStoragePaths, ParseStoragePathJoinsTheLoginOnlyIntoTheStoragePath) {
  EXPECT_EQ(ParseStoragePathJson(u"ext://OneDrive/", u"/Documents", u"", u""),
            R"({"StoragePath":"ext:\/\/OneDrive\/Documents",)"
            R"("StorageDisplayPath":"ext:\/\/OneDrive\/Documents","AbsolutePath":"true"})");
  EXPECT_EQ(ParseStoragePathJson(u"ext://OneDrive", u"Documents/Sub", u"bob", u"pw"),
            R"({"StoragePath":"ext:\/\/bob+.}#:${-pw{.:CRED:.}OneDrive\/Documents\/Sub",)"
            R"("StorageDisplayPath":"ext:\/\/OneDrive\/Documents\/Sub","AbsolutePath":"false"})");
  // A blank before the "/" makes the folder relative; blanks and every
  // leading "/" go.
  EXPECT_EQ(ParseStoragePathJson(u"s3://bucket", u" //Docs ", u"", u""),
            R"({"StoragePath":"s3:\/\/bucket\/Docs","StorageDisplayPath":"s3:\/\/bucket\/Docs",)"
            R"("AbsolutePath":"false"})");
  EXPECT_EQ(ParseStoragePathJson(u"s3://bucket", u"//Docs ", u"", u""),
            R"({"StoragePath":"s3:\/\/bucket\/Docs","StorageDisplayPath":"s3:\/\/bucket\/Docs",)"
            R"("AbsolutePath":"true"})");
  // A second "://" drops the first scheme.
  EXPECT_EQ(
      ParseStoragePathJson(u"ext://https://srv.example", u"", u"", u""),
      R"({"StoragePath":"https:\/\/srv.example\/","StorageDisplayPath":"https:\/\/srv.example\/",)"
      R"("AbsolutePath":"false"})");
  // A SharePoint site keeps its site path with the host, in brackets.
  EXPECT_EQ(ParseStoragePathJson(u"ext://contoso.sharepoint.com/sites/team", u"Shared", u"", u""),
            R"({"StoragePath":"ext:\/\/contoso.sharepoint.com[sites\/team]\/Shared",)"
            R"("StorageDisplayPath":"ext:\/\/contoso.sharepoint.com[sites\/team]\/Shared",)"
            R"("AbsolutePath":"false"})");
}

TEST(WebStoragePaths, TheBracketFormGoesBothWaysForEachCloud) {
  struct {
    const char16_t *Plain, *Bracketed;
  } const Cases[] = {
      {u"ext://contoso.sharepoint.com/sites/team", u"ext://contoso.sharepoint.com[sites/team]"},
      {u"ext://contoso.sharepoint.de/sites/team", u"ext://contoso.sharepoint.de[sites/team]"},
      {u"ext://graph.microsoft.com/v1.0/sites/a", u"ext://graph.microsoft.com[v1.0/sites/a]"},
      {u"ext://graph.microsoft.de/v1.0/sites/a", u"ext://graph.microsoft.de[v1.0/sites/a]"},
      // Only the "/" behind the host: a ".de/" inside the site path stays.
      {u"ext://Contoso.SharePoint.com/sites/x.de/y", u"ext://Contoso.SharePoint.com[sites/x.de/y]"},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(StorageUrlToBracketForm(C.Plain), C.Bracketed);
    EXPECT_EQ(StoragePathFromBracketForm(C.Bracketed), C.Plain);
  }
  // Below the bracket: the folder follows with one "/"; brackets in the
  // site's names stay.
  EXPECT_EQ(StoragePathFromBracketForm(u"ext://c.sharepoint.com[sites/team [2]]/Shared"),
            u"ext://c.sharepoint.com/sites/team [2]/Shared");
  EXPECT_EQ(StoragePathFromBracketForm(u"ext://c.sharepoint.com[sites/team]/"),
            u"ext://c.sharepoint.com/sites/team");
  for (const char16_t* Other :
       {u"ftp://host/a[1]/b", u"ext://notsharepoint.community/x", u"/tmp/a[b]"}) {
    EXPECT_EQ(StorageUrlToBracketForm(Other), Other);
    EXPECT_EQ(StoragePathFromBracketForm(Other), Other);
  }
}

TEST(WebStoragePaths, APathIsInsideTheListingRootOnlyAtOrBelowIt) {
  EXPECT_TRUE(PathInsideListingRoot(u"/srv/data", u"/srv/data"));
  EXPECT_TRUE(PathInsideListingRoot(u"/srv/data/a/b", u"/srv/data"));
  EXPECT_FALSE(PathInsideListingRoot(u"/srv/database", u"/srv/data"));
  EXPECT_FALSE(PathInsideListingRoot(u"/srv", u"/srv/data"));
  EXPECT_TRUE(PathInsideListingRoot(u"ext://c.sharepoint.com/sites/team/Shared/x",
                                    u"ext://c.sharepoint.com[sites/team]"));
  EXPECT_FALSE(PathInsideListingRoot(u"ext://c.sharepoint.com/sites/other",
                                     u"ext://c.sharepoint.com[sites/team]"));
}

TEST(WebStoragePaths, NamesEscapeControlCharactersAndBytesThatAreNotUtf8) {
  const UnicodeString Name = UnicodeString(u"a\"b\\c/") + char16_t(1) + char16_t(0xDC80) +
                             u"\u00e9" + char16_t(0xD83D) + char16_t(0xDE00);
  EXPECT_EQ(UTF8Encode(JsonEscapeW(Name)), "a\\\"b\\\\c\\/\\u0001\\udc80\xc3\xa9\xf0\x9f\x98\x80");
}
