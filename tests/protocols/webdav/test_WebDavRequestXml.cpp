// The texts of WebDAV request bodies and header lines: every name and value
// escaped or refused, never able to change the request's structure.
#include <gtest/gtest.h>

#include "WebDavTestSupport.h"

namespace {

using webdavtest::CaughtWebDAVError;

// Pins the exact text of the small building blocks, since a server reads them byte for byte.
TEST(WebDavRequestXml, FixedPieces) {
  EXPECT_EQ(WebDAVXMLHeader("utf-8"), "<?xml version=\"1.0\" encoding=\"utf-8\"?>");
  // An empty encoding drops the whole attribute instead of writing encoding="".
  EXPECT_EQ(WebDAVXMLHeader(""), "<?xml version=\"1.0\"?>");
  // A name that already holds a colon keeps its own prefix; only the bare resourcetype is put
  // under "D".
  EXPECT_EQ(WebDAVPropNames({"resourcetype", "Z:Win32LastModifiedTime"}, "D"),
            "<D:resourcetype/><Z:Win32LastModifiedTime/>");
  // Indexed by the enum value, so the order must follow TQVWebDAVDepth; wdDefault sends no header
  // line at all.
  const char* Depths[] = {"", "Depth: 0\r\n", "Depth: 1\r\n", "Depth: infinity\r\n"};
  for (int D = wdDefault; D <= wdInfinity; ++D)
    EXPECT_EQ(WebDAVDepthHeader(static_cast<TQVWebDAVDepth>(D)), Depths[D]);
  // Without a token there is no line, even for a given resource. Otherwise each token gets its own
  // line, with the resource, if any, in angle brackets before the list.
  EXPECT_EQ(WebDAVIfHeader({}, "http://h/a"), "");
  EXPECT_EQ(WebDAVIfHeader({"opaquelocktoken:1", "urn:uuid:2"}, ""),
            "If: (<opaquelocktoken:1>)\r\nIf: (<urn:uuid:2>)\r\n");
  EXPECT_EQ(WebDAVIfHeader({"urn:uuid:2"}, "http://h/a%20b"),
            "If: <http://h/a%20b>(<urn:uuid:2>)\r\n");
}

TEST(WebDavRequestXml, PropertyValuesAreEscapedAndReadBackUnchanged) {
  const std::vector<AnsiString> Values = {
      "Sun, 20 Dec 2026 06:05:54 GMT",
      "a&b<c>d",
      "</D:srt_modifiedtime></D:prop></D:set><D:remove><D:prop><D:getetag/>",
      "quote \" and ' apostrophe",
      "&amp; stays &amp;",
      "\xC3\xBC\xE6\x97\xA5 tab\tand\r\nlines",
      "&#60;not a reference&#x3C;",
      "<![CDATA[x]]><!-- y -->",
  };
  // Each value is written into a request and parsed again, because the parsed tree shows whether
  // the value stayed plain text.
  for (const AnsiString& V : Values) {
    const AnsiString Body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propertyupdate "
                            "xmlns:D=\"DAV:\"><D:set><D:prop>" +
                            WebDAVPropValues({"srt_modifiedtime"}, {V}, false, "", "D") +
                            "</D:prop></D:set></D:propertyupdate>";
    IXMLDomDocument Doc;
    IXMLDomNode* Root = LoadWebDAVReply(Body, Doc);
    IXMLDomNode* Prop = WebDAVChild(WebDAVChild(Root, "set"), "prop");
    ASSERT_NE(Prop, nullptr) << V;
    ASSERT_NE(Prop->childNodes(), nullptr) << V;
    // The third value closes srt_modifiedtime, prop and set and opens a remove; unescaped, it
    // would change this tree. The check also guards the firstChild() calls below.
    ASSERT_EQ(Prop->childNodes()->Count(), 1) << Body;
    EXPECT_EQ(Prop->firstChild()->Name(), "srt_modifiedtime");
    // Text that already looks escaped must be escaped again: "&amp;" has to travel as "&amp;amp;"
    // to be read back as "&amp;".
    EXPECT_EQ(Prop->firstChild()->Value(), V) << Body;
    EXPECT_EQ(WebDAVChild(Root, "remove"), nullptr);
  }
  EXPECT_EQ(WebDAVPropValues({"a", "Z:b"}, {"1&2", "<"}, false, "", "D"),
            "<D:a>1&amp;2</D:a><Z:b>&lt;</Z:b>");
  // With "Z" as the fourth argument this bare name goes under Z; the empty one above leaves names
  // under D.
  EXPECT_EQ(WebDAVPropValues({"Win32LastModifiedTime"}, {"x"}, false, "Z", "D"),
            "<Z:Win32LastModifiedTime>x</Z:Win32LastModifiedTime>");
}

TEST(WebDavRequestXml, NamesWithAttributes) {
  // With the third argument true a name may carry attributes; the closing tag repeats the element
  // name alone.
  EXPECT_EQ(
      WebDAVPropValues({"getlastmodified xmlns=\"DAV:\""}, {"Sun, 20 Dec 2026"}, true, "", "D"),
      "<D:getlastmodified xmlns=\"DAV:\">Sun, 20 Dec 2026</D:getlastmodified>");
  // Attributes are rebuilt, not copied: two spaces become one and single quotes become double, so
  // the inner double quote must turn into &quot;.
  EXPECT_EQ(WebDAVPropValues({"Win32LastModifiedTime  a='x\"<y' b=\"&\""}, {"v"}, true, "Z", "D"),
            "<Z:Win32LastModifiedTime a=\"x&quot;&lt;y\" b=\"&amp;\">v</Z:Win32LastModifiedTime>");
  EXPECT_EQ(WebDAVPropValues({"srt_modifiedtime"}, {"v"}, true, "", "D"),
            "<D:srt_modifiedtime>v</D:srt_modifiedtime>");
}

TEST(WebDavRequestXml, WhatCannotBeWrittenSafelyIsRefused) {
  // The NUL case passes its length, 3 + 1 + 4 = 8, because a plain literal would end at the NUL.
  const struct {
    std::vector<AnsiString> Names, Values;
    bool Special;
  } Cases[] = {
      // Names learned from a server's reply may be anything.
      {{"x><D:remove"}, {"v"}, false},
      {{"a b"}, {"v"}, false},
      {{"a&b"}, {"v"}, false},
      {{"a\"b"}, {"v"}, false},
      {{""}, {"v"}, false},
      {{"1abc"}, {"v"}, false},
      {{"Z:"}, {"v"}, false},
      {{"getlastmodified xmlns=DAV:"}, {"v"}, true},
      {{"getlastmodified xmlns=\"DAV:"}, {"v"}, true},
      {{"getlastmodified x<y=\"1\""}, {"v"}, true},
      {{"getlastmodified a=\"1\"b=\"2\""}, {"v"}, true},
      {{"x>"}, {"v"}, true},
      // XML cannot carry these bytes at all.
      {{"a"}, {AnsiString("nul\0byte", 8)}, false},
      {{"a"}, {"bell\x07"}, false},
      {{"a"}, {"esc\x1B"}, false},
  };
  for (const auto& C : Cases) {
    const EQVWebDAVError E =
        CaughtWebDAVError([&] { WebDAVPropValues(C.Names, C.Values, C.Special, "", "D"); });
    EXPECT_EQ(E.ErrorCode, -202) << C.Names[0];
  }
  // One bad name refuses the whole list, even after a good one.
  EXPECT_EQ(CaughtWebDAVError([] { WebDAVPropNames({"ok", "not ok"}, "D"); }).ErrorCode, -202);
  // Names and values pair up by position, so three names with two values are refused rather than
  // "c" being written empty.
  const EQVWebDAVError E = CaughtWebDAVError([] {
    WebDAVPropValues({"a", "b", "c"}, {"1", "2"}, false, "", "D");
  });
  EXPECT_EQ(E.ErrorCode, -202);
  EXPECT_STREQ(E.what(), "The property set is invalid");
}

TEST(WebDavRequestXml, HeaderValuesCannotStartAnotherHeader) {
  // Percent escapes already in the value pass through unchanged.
  EXPECT_EQ(WebDAVHeaderLine("Destination", "http://h/a%20b"), "Destination: http://h/a%20b\r\n");
  // A lone CR or LF is refused just as the pair is, and so is another control byte.
  for (const char* V : {"http://h/a\r\nX-Evil: 1", "http://h/a\nb", "a\rb", "nul\x01"})
    EXPECT_EQ(CaughtWebDAVError([&] { WebDAVHeaderLine("Destination", V); }).ErrorCode, -202) << V;
  // A lock token comes from the server.
  for (const char* T : {"urn:uuid:1>)(<other", "urn:uuid:1\r\nX: y"})
    EXPECT_EQ(CaughtWebDAVError([&] { WebDAVIfHeader({T}, ""); }).ErrorCode, -202) << T;
}

} // namespace
