// Multi-status and lock replies as lighttpd (mod_webdav) and apache2
// (mod_dav) send them, captured from the servers, and replies no server
// should send.
#include <chrono>

#include <gtest/gtest.h>

#include "WebDavTestSupport.h"

namespace {

using webdavtest::CaughtWebDAVError;
using webdavtest::ReadFixture;
using webdavtest::TParsedReply;
using TPairs = std::vector<std::pair<std::string, std::string>>;

// The names the captured folder holds, as the files were created.
const std::set<std::string> CreatedNames = {
    "/dav/sub dir/",
    "/dav/sub dir/a b.txt",
    "/dav/sub dir/x#y",
    "/dav/sub dir/q?r",
    "/dav/sub dir/p%c",
    "/dav/sub dir/amp&er",
    "/dav/sub dir/plus+s",
    "/dav/sub dir/quo'te\"",
    "/dav/sub dir/\xC3\xBCmlaut",
    "/dav/sub dir/\xE6\x97\xA5\xE6\x9C\xAC",
    "/dav/sub dir/lt<gt>",
};

// Both captures hold one folder and its ten files, so a property that each resource has occurs
// eleven times, and one that files alone have occurs ten times.
TEST(MultistatusReplies, AllPropertiesOfAFolderAndItsFilesFromBothServers) {
  for (const char* Server : {"lighttpd", "apache2"}) {
    SCOPED_TRACE(Server);
    TParsedReply R;
    R.Parse(ReadFixture(std::string(Server) + "_allprop_depth1.xml"));
    std::set<std::string> Names;
    for (const auto& [Href, Value] : R.Values("resourcetype")) {
      // A second insert of the same href answers false, so a resource listed twice fails here; the
      // comparison of the two sets below could not show it.
      EXPECT_TRUE(Names.insert(Href).second) << Href;
      // The trailing slash of the decoded href tells a folder from a file. The value "collection"
      // is the name of the child element, while a file's resourcetype has neither child nor text
      // and reads as empty.
      EXPECT_EQ(Value, Href.back() == '/' ? "collection" : "") << Href;
    }
    EXPECT_EQ(Names, CreatedNames);
    // Each file holds five bytes. A folder's length is left open, because the server chooses it.
    for (const auto& [Href, Value] : R.Values("getcontentlength"))
      EXPECT_TRUE(Href.back() == '/' || Value == "5") << Href << " " << Value;
    // The first letter picks the server: lighttpd gives the folder a length too, which makes 11,
    // and apache2 gives one to the ten files alone.
    EXPECT_EQ(R.Values("getcontentlength").size(), Server[0] == 'l' ? 11u : 10u);
    for (const auto& [Href, Value] : R.Values("getlastmodified"))
      EXPECT_EQ(Value.substr(Value.size() - 4), " GMT") << Href;
    // The count must hold before the first entry is indexed, so a wrong one ends the test here.
    ASSERT_EQ(R.Values("getetag").size(), 11u);
    EXPECT_EQ(R.Values("getetag")[0].second.back(), '"');
    // Elements with a child and no text take the child's name.
    EXPECT_EQ(R.Values("supportedlock")[0].second, "lockentry");
    // Whatever the parser keeps from these two replies comes from a 200 propstat, and each entry
    // carries its own status, reason and href.
    for (int32_t i = 0; i < R.Properties.Count(); ++i) {
      EXPECT_EQ(R.Properties[i]->StatusCode(), 200);
      EXPECT_EQ(R.Properties[i]->Description(), "OK");
      EXPECT_EQ(R.Properties[i]->Uri().substr(0, 5), "/dav/");
    }
    EXPECT_EQ(R.NameSpaces.GetDavPrefix(), "D");
  }
  // apache2's own prefixes and name spaces, as declared on each response.
  TParsedReply A;
  A.Parse(ReadFixture("apache2_allprop_depth1.xml"));
  // The next line dereferences this pointer, so a name space that was not recorded must stop the
  // test.
  ASSERT_NE(A.NameSpaces.ItemByNameSpace("http://apache.org/dav/props/"), nullptr);
  EXPECT_EQ(A.NameSpaces.ItemByNameSpace("http://apache.org/dav/props/")->Prefix, "lp2");
  // Values compares the name without its prefix, so "executable" is found although the reply
  // writes it with one. The folder has no such property, which leaves ten.
  EXPECT_EQ(A.Values("executable").size(), 10u);
}

TEST(MultistatusReplies, PropertiesAServerLacksAreDropped) {
  const struct {
    const char* Reply;
    TPairs Lengths;
  } Cases[] = {
      {"lighttpd_named_depth1.xml", {}},
      {"apache2_named_depth1.xml", {}},
  };
  for (const auto& C : Cases) {
    TParsedReply R;
    R.Parse(ReadFixture(C.Reply));
    // A property answered as missing must leave no entry at all. One kept with an empty value
    // would still count as a pair here and fail.
    EXPECT_TRUE(R.Values("srt_modifiedtime").empty()) << C.Reply;
    std::set<std::string> Files;
    for (const auto& [Href, Value] : R.Values("getcontentlength")) {
      Files.insert(Href);
      if (Href.back() != '/') {
        EXPECT_EQ(Value, "5");
      }
    }
    // The set is copied because the folder is taken out of it for apache2, while the shared
    // constant must stay whole for the next case.
    std::set<std::string> Expected = CreatedNames;
    // apache2 answers 404 for the length of a folder too.
    if (C.Reply[0] == 'a') Expected.erase("/dav/sub dir/");
    EXPECT_EQ(Files, Expected) << C.Reply;
  }
}

TEST(MultistatusReplies, PropertyNamesAndNameSpacedValues) {
  TParsedReply L, A;
  L.Parse(ReadFixture("lighttpd_propname.xml"));
  A.Parse(ReadFixture("apache2_propname.xml"));
  auto Names = [](const TParsedReply& R) {
    std::set<std::string> N;
    for (int32_t i = 0; i < R.Properties.Count(); ++i) {
      // A reply that lists names carries no values, so each entry is empty and belongs to the one
      // file that was asked about.
      EXPECT_EQ(R.Properties[i]->Value(), "");
      EXPECT_EQ(WebDAVDecodeHref(R.Properties[i]->Uri()), "/dav/sub dir/a b.txt");
      N.insert(R.Properties[i]->Name());
    }
    return N;
  };
  // These are the names both servers must give. The check looks each one up instead of comparing
  // whole sets, so further names of a server's own do no harm.
  const std::set<std::string> Common = {"getcontentlength", "getetag",       "getlastmodified",
                                        "resourcetype",     "supportedlock", "lockdiscovery"};
  for (const std::set<std::string>& N : {Names(L), Names(A)})
    for (const std::string& C : Common)
      EXPECT_EQ(N.count(C), 1u) << C;

  // A property in a name space of its own: a default name space (lighttpd)
  // or a prefix (apache2); the value with its entities decoded.
  for (const char* Reply : {"lighttpd_namespaced_prop.xml", "apache2_namespaced_prop.xml"}) {
    TParsedReply R;
    R.Parse(ReadFixture(Reply));
    // The comparison takes the whole list, so the property must occur exactly once, under the
    // decoded href and with its references resolved.
    EXPECT_EQ(R.Values("srt_modifiedtime"), (TPairs{{"/dav/sub dir/a b.txt", "a&b<c"}})) << Reply;
  }
  // apache2 answers PROPPATCH with the names it set.
  TParsedReply P;
  P.Parse(ReadFixture("apache2_proppatch.xml"));
  // A name without a value is still an entry when its status is a success; it is the status that
  // drops a property, not the empty text.
  EXPECT_EQ(P.Values("srt_modifiedtime"), (TPairs{{"/dav/sub dir/a b.txt", ""}}));
  ASSERT_NE(P.NameSpaces.ItemByNameSpace("urn:x"), nullptr);
  EXPECT_EQ(P.NameSpaces.ItemByNameSpace("urn:x")->Prefix, "ns1");
}

TEST(MultistatusReplies, EveryPropertyReachesTheEventWithItsSummary) {
  TQVWebDAVNameSpaceList NS;
  TQVWebDAVPropertyList Props(NS);
  IXMLDomDocument Doc;
  const std::string Body = ReadFixture("apache2_namespaced_prop.xml");
  std::vector<std::string> Seen;
  TObject Sender;
  // The last argument is handed through to the event as its sender, which the callback checks by
  // address.
  ParseWebDAVPropertyReply(
      NS, Props, LoadWebDAVReply(Body, Doc), Body,
      [&](TObject* S, TQVWebDAVProperty& P, const AnsiString& Xml) {
        EXPECT_EQ(S, &Sender);
        // The summary has the form "<name> = value" with the value already decoded, so "a&b<c"
        // stands in it without references.
        Seen.push_back(P.Name() + "|" + Xml);
      },
      &Sender);
  // Comparing the whole vector also shows that the event came once for the one property.
  EXPECT_EQ(Seen, (std::vector<std::string>{"srt_modifiedtime|<srt_modifiedtime> = a&b<c"}));
}

TEST(MultistatusReplies, LocksOfBothServers) {
  const struct {
    const char* Reply;
    const char* TokenStart;
    const char* Owner;
    const char* TimeOut;
  } Cases[] = {
      {"lighttpd_lock.xml", "urn:uuid:", "", "Second-600"},
      {"apache2_lock.xml", "opaquelocktoken:", "me & you", "Infinite"},
  };
  for (const auto& C : Cases) {
    IXMLDomDocument Doc;
    TQVWebDAVLock L;
    // The scope starts as the opposite of what is expected. If the parser left it alone, the check
    // for wsExclusive below would fail.
    L.LockScope = wsShared;
    const std::string Body = ReadFixture(C.Reply);
    EXPECT_TRUE(ParseWebDAVActiveLock(L, LoadWebDAVReply(Body, Doc), Body)) << C.Reply;
    // Searching backwards from position 0 can match at the very start alone, so this is a test for
    // a prefix: 0 when it matches, npos otherwise.
    EXPECT_EQ(L.LockToken.rfind(C.TokenStart, 0), 0u) << L.LockToken;
    // The longer of the two prefixes has 16 characters, so more than 30 means that the identifier
    // after it was read as well.
    EXPECT_GT(L.LockToken.size(), 30u);
    EXPECT_EQ(L.Owner, C.Owner);
    EXPECT_EQ(L.TimeOut, C.TimeOut);
    EXPECT_EQ(L.LockType, "write");
    EXPECT_EQ(L.LockScope, wsExclusive);
  }
  TQVWebDAVNameSpaceList NS;
  TQVWebDAVLockList Locks;
  IXMLDomDocument Doc;
  const std::string Body = ReadFixture("apache2_lockdiscovery.xml");
  // The single lock above comes from the answer to a lock request; here the locks are gathered
  // into a list, each with the href and status of its response.
  ParseWebDAVLockReply(NS, Locks, LoadWebDAVReply(Body, Doc), Body);
  ASSERT_EQ(Locks.Count(), 1);
  // The href stays encoded as the server sent it. A caller who wants the name has to pass it
  // through WebDAVDecodeHref.
  EXPECT_EQ(Locks[0]->Uri, "/dav/sub%20dir/x%23y");
  EXPECT_EQ(Locks[0]->StatusCode, 200);
  EXPECT_EQ(Locks[0]->Owner, "me & you");
  EXPECT_EQ(Locks[0]->LockToken, "opaquelocktoken:3ce54df2-747c-429c-9b7c-4361531bc064");
}

TEST(MultistatusReplies, AFailedMemberOfADeletionIsAnError) {
  TQVWebDAVNameSpaceList NS;
  TQVWebDAVPropertyList Props(NS);
  IXMLDomDocument Doc;
  const std::string Body = ReadFixture("apache2_delete_locked_member.xml");
  // Parsing only records the member with its 423 and raises nothing. The separate check that
  // follows turns such a status into an error.
  ParseWebDAVMultiStatus(NS, Props, LoadWebDAVReply(Body, Doc), Body);
  ASSERT_EQ(Props.Count(), 1);
  EXPECT_EQ(Props[0]->StatusCode(), 423);
  const EQVWebDAVError E = CaughtWebDAVError([&] { CheckWebDAVMultiStatusErrors(Props, Body); });
  EXPECT_EQ(E.ErrorCode, 423);
  // The message joins the reason phrase of the status, fixed words and the href, which is still
  // encoded.
  EXPECT_STREQ(E.what(), "Locked - error occured while processing /dav/sub%20dir/x%23y");
  EXPECT_EQ(E.ResponseText(), Body);

  // Without this the 423 entry would stay in the list and raise again. A 204 alone is a success
  // and must pass.
  Props.Clear();
  Props.Add()->Fill("/dav/a", 204, "No Content", "", "");
  EXPECT_NO_THROW(CheckWebDAVMultiStatusErrors(Props, ""));
}

TEST(MultistatusReplies, HrefsNameBytes) {
  // Escapes are decoded once, with hex digits in either case: "%2525" gives "%25" and not "%". A
  // plus sign is no space, and a percent sign without two hex digits stays as written. The last
  // row gives its length, 7, because a plain literal would end at the zero byte.
  const std::pair<std::string, std::string> Cases[] = {
      {"/dav/a%20b/%23%3F%25%26%2B", "/dav/a b/#?%&+"},
      {"/dav/plus+s", "/dav/plus+s"},
      {"/dav/%c3%bc%C3%BC", "/dav/\xC3\xBC\xC3\xBC"},
      {"/dav/raw\xC3\xBC", "/dav/raw\xC3\xBC"},
      {"/dav/100%", "/dav/100%"},
      {"/dav/%zz%4", "/dav/%zz%4"},
      {"/dav/%2525", "/dav/%25"},
      {"/dav/%00x", std::string("/dav/\0x", 7)},
  };
  for (const auto& [Href, Bytes] : Cases)
    EXPECT_EQ(WebDAVDecodeHref(Href), Bytes) << Href;
}

// Replies that are no listing must never read as an empty one.
TEST(MultistatusReplies, RepliesThatAreNoListingAreErrors) {
  // Code -201 stands for a body that is no complete multistatus document: blank, plain text,
  // another root element or cut off. Code -1 stands for a closed multistatus in which a property
  // has no href to belong to.
  const struct {
    std::string Body;
    int64_t Code;
  } Cases[] = {
      {"", -201},
      {"   \r\n", -201},
      {"Internal error", -201},
      {"<?xml version=\"1.0\"?>", -201},
      // lighttpd refuses "Depth: infinity" so.
      {ReadFixture("lighttpd_infinity_refused.xml"), -201},
      {"<!DOCTYPE html><html><body><h1>Welcome</h1></body></html>", -201},
      // Cut off in the middle: the multistatus is never closed.
      {ReadFixture("apache2_allprop_depth1.xml").substr(0, 3000), -201},
      {ReadFixture("lighttpd_allprop_depth1.xml").substr(0, 2500), -201},
      {"<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/a</D:href>", -201},
      // A resource without href.
      {"<D:multistatus xmlns:D=\"DAV:\"><D:response><D:propstat><D:prop><D:getetag>1</D:getetag>"
       "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>",
       -1},
      {"<D:multistatus xmlns:D=\"DAV:\"><D:prop><D:getetag>1</D:getetag></D:prop></D:multistatus>",
       -1},
  };
  for (const auto& C : Cases) {
    TParsedReply R;
    const EQVWebDAVError E = CaughtWebDAVError([&] { R.Parse(C.Body); });
    EXPECT_EQ(E.ErrorCode, C.Code) << C.Body;
    // Both codes share one message, so a caller can tell the two cases apart by ErrorCode alone.
    EXPECT_STREQ(E.what(), "Bad server response");
  }
}

TEST(MultistatusReplies, UnusualButValidForms) {
  // Three propstats in one response: a 200 and a 404, both without reason phrase, and one with no
  // status element. All characters are ASCII, the others being written as references or percent
  // escapes, so that the text can be widened to UTF-16 below.
  const std::string Std =
      "<multistatus xmlns=\"DAV:\"><response><href>/dav/%C3%BC</href><propstat><prop>"
      "<displayname>&#xFC;ber &#26085;&#x1F600;</displayname><getcontentlength>7</getcontentlength>"
      "</prop><status>HTTP/1.1 200</status></propstat><propstat><prop><getetag/></prop>"
      "<status>HTTP/1.1 404</status></propstat><propstat><prop><quota/></prop></propstat>"
      "</response></multistatus>";
  // Puts a byte order mark in front and pairs each character with a zero byte: "<" becomes 3C 00
  // in little endian and 00 3C in big endian. This holds for ASCII input alone.
  auto Utf16 = [](const std::string& Ascii, bool LE) {
    std::string R = LE ? "\xFF\xFE" : "\xFE\xFF";
    for (char C : Ascii)
      R += LE ? std::string{C, '\0'} : std::string{'\0', C};
    return R;
  };
  const std::string Decl16 = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
  const std::string Bodies[] = {
      Std,
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + Std,
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>" + Std,
      "\r\n  <?xml version='1.0' encoding='UTF-8'?><!-- comment -->" + Std + "\n<!-- end -->\n",
  };
  // The body is taken by value because NormaliseWebDAVReplyBody rewrites its argument in place.
  auto Check = [](std::string Body) {
    NormaliseWebDAVReplyBody(Body);
    TParsedReply R;
    R.Parse(Body);
    // The references become UTF-8: &#26085; gives the three bytes E6 97 A5. The literal is split
    // after \xBC because the "be" of "ber" would otherwise be read as further hex digits.
    EXPECT_EQ(R.Values("displayname"),
              (TPairs{{"/dav/\xC3\xBC", "\xC3\xBC"
                                        "ber \xE6\x97\xA5\xF0\x9F\x98\x80"}}));
    EXPECT_EQ(R.Values("getcontentlength"), (TPairs{{"/dav/\xC3\xBC", "7"}}));
    // A 404 without reason phrase is still a 404; no status at all is kept.
    EXPECT_TRUE(R.Values("getetag").empty());
    ASSERT_EQ(R.Values("quota").size(), 1u);
    // A propstat without status is recorded with 0. The quota stands last in the reply and
    // therefore last in the list.
    EXPECT_EQ(R.Properties[R.Properties.Count() - 1]->StatusCode(), 0);
  };
  for (const std::string& B : Bodies)
    Check(B);
  // UTF-16 in either byte order, its declaration rewritten.
  for (bool LE : {true, false}) {
    std::string B = Utf16(Decl16 + Std, LE);
    NormaliseWebDAVReplyBody(B);
    const std::string Decl8 = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
    // The declaration stands at the very start, so the byte order mark is gone, and it names utf-8
    // to match the converted bytes.
    EXPECT_EQ(B.substr(0, Decl8.size()), Decl8);
    EXPECT_TRUE(WebDAVReplyIsUTF8(B));
    // Check normalises the body a second time, so normalising must leave its own result unchanged.
    Check(B);
  }
  // Markup inside comments, CDATA sections and a document type declaration
  // is no element of the reply.
  TParsedReply M;
  // Three places hold something that looks like a response, and the one outside the entity and the
  // comment counts. Text in CDATA is taken as it stands, so "&amp;" keeps its five characters.
  M.Parse("<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY e \"<response><href>/fake</href>"
          "<propstat><prop><x>1</x></prop></propstat></response>\">]><multistatus xmlns=\"DAV:\">"
          "<!-- <response><href>/commented</href><propstat><prop><x>2</x></prop></propstat>"
          "</response> --><response><href><![CDATA[/dav/a&b<c>]]></href><propstat><prop>"
          "<x><![CDATA[<y>&amp;</y>]]></x></prop><status>HTTP/1.1 200 OK</status></propstat>"
          "</response></multistatus>");
  EXPECT_EQ(M.Values("x"), (TPairs{{"/dav/a&b<c>", "<y>&amp;</y>"}}));
  // A Latin-1 reply keeps its references as the bytes they name.
  TParsedReply L;
  // The declared encoding decides what a reference becomes: &#252; is the single byte FC here,
  // where a UTF-8 reply would get C3 BC.
  L.Parse("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><multistatus xmlns=\"DAV:\"><response>"
          "<href>/a</href><propstat><prop><displayname>&#252;</displayname></prop>"
          "<status>HTTP/1.1 200 OK</status></propstat></response></multistatus>");
  EXPECT_EQ(L.Values("displayname"), (TPairs{{"/a", "\xFC"}}));
  // Only the declaration counts; the word UTF-8 in the content must not change the answer.
  EXPECT_FALSE(WebDAVReplyIsUTF8("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<a>UTF-8</a>"));
}

// Hostile replies end in bounded time without a crash.
TEST(MultistatusReplies, HostileRepliesEndInBoundedTime) {
  const std::string Open = "<D:multistatus xmlns:D=\"DAV:\">";
  const std::string Close = "</D:multistatus>";
  std::string Laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  for (int i = 1; i < 10; ++i)
    Laughs += "<!ENTITY lol" + std::to_string(i) + " \"" + std::string(10, '&') + "\">";
  Laughs += "]>" + Open +
            "<D:response><D:href>/a&lol9;</D:href><D:propstat><D:prop><D:x>&lol9;&lol;</D:x>"
            "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>" +
            Close;
  // The 200000 nested elements would exhaust the stack of a parser that calls itself once for each
  // level.
  std::string Deep = Open + "<D:response><D:href>/deep</D:href>";
  for (int i = 0; i < 200000; ++i)
    Deep += "<D:n>";
  Deep += "<D:prop><D:x>1</D:x></D:prop>";
  for (int i = 0; i < 200000; ++i)
    Deep += "</D:n>";
  Deep += "</D:response>" + Close;
  // With 20000 responses, work that starts again from the beginning for each of them would grow
  // with the square of their number.
  std::string Wide = Open;
  for (int i = 0; i < 20000; ++i)
    Wide += "<D:response><D:href>/dav/f" + std::to_string(i) +
            "</D:href><D:propstat><D:prop><D:getcontentlength>" + std::to_string(i) +
            "</D:getcontentlength><D:resourcetype/></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
            "</D:propstat></D:response>\n";
  Wide += Close;
  // The ampersands at the end begin no reference, so each stays one character and the value keeps
  // its full length of 17 MiB.
  const std::string HugeValue = Open +
                                "<D:response><D:href>/big</D:href><D:propstat><D:prop>"
                                "<D:x>" +
                                std::string(16 << 20, 'v') + std::string(1 << 20, '&') +
                                "</D:x></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
                                "</D:propstat></D:response>" +
                                Close;
  // Three broken references by turns: a number beyond the last code point, one without digits and
  // one that is never closed. How they read is left open; the property must merely survive.
  std::string Refs = Open + "<D:response><D:href>/r</D:href><D:propstat><D:prop><D:x>";
  for (int i = 0; i < 200000; ++i)
    Refs += "&#99999999999;&#x;&#";
  Refs += "</D:x></D:prop></D:propstat></D:response>" + Close;

  // The clock starts after the bodies are built, so the limit at the end covers the five parses
  // and their checks together.
  const auto Start = std::chrono::steady_clock::now();
  {
    TParsedReply R;
    R.Parse(Laughs);
    // Entities a document declares are never expanded.
    EXPECT_EQ(R.Values("x"), (TPairs{{"/a&lol9;", "&lol9;&lol;"}}));
  }
  {
    // The property stands too deep to belong to the response's href.
    TParsedReply R;
    EXPECT_EQ(CaughtWebDAVError([&] { R.Parse(Deep); }).ErrorCode, -1);
  }
  {
    TParsedReply R;
    R.Parse(Wide);
    const TPairs Lengths = R.Values("getcontentlength");
    ASSERT_EQ(Lengths.size(), 20000u);
    EXPECT_EQ(Lengths[19999], (std::pair<std::string, std::string>{"/dav/f19999", "19999"}));
  }
  {
    TParsedReply R;
    R.Parse(HugeValue);
    ASSERT_EQ(R.Values("x").size(), 1u);
    EXPECT_EQ(R.Values("x")[0].second.size(), (16u << 20) + (1u << 20));
  }
  {
    TParsedReply R;
    R.Parse(Refs);
    EXPECT_EQ(R.Values("x").size(), 1u);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(60));
}

} // namespace
