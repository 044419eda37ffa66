// The WebDAV client against lighttpd (mod_webdav) and apache2 (mod_dav),
// through each HTTP back-end: every request it sends, with names of every
// kind a client must encode, and the status handling of each reply.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "Classes.h"
#include "QVGlobal.h"
#include "TextFiles.h"
#include "QVWebDav.h"
#include "QVWebDavXml.h"
#include "TestSupport.h"
#include "WebDavTestSupport.h"
#include "peers/WebServers.h"

namespace {

using peers::TWebAuth;
using peers::TWebServer;
using peers::TWebServerKind;
using webdavtest::CaughtWebDAVError;

// What a request body carries for a text: markup escaped, a CR as a
// reference (a reader would make it a line feed), tab, line feed and 8-bit
// bytes as they are, any other control refused.
TEST(WebDavXmlText, RequestBytes) {
  // The second argument does not enter the result; it names the text in the error message, as the
  // refused cases below show.
  EXPECT_EQ(WebDAVXmlText("a&b<c>d\"e'f", "t"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  // In "\r\n" the CR alone turns into a reference and the line feed stays, so a reader gets both
  // characters back.
  EXPECT_EQ(WebDAVXmlText("x\r\ny\rz\n\t\xc3\xa9", "t"), "x&#13;\ny&#13;z\n\t\xc3\xa9");
  EXPECT_EQ(WebDAVXmlText("", "t"), "");
  for (const char* Bad : {"a\x01", "\x1f", "b\x0b"}) {
    const EQVWebDAVError E = CaughtWebDAVError([&] { WebDAVXmlText(Bad, "owner"); });
    EXPECT_EQ(E.Message().rfind(u"Invalid owner: ", 0), 0u) << Bad;
  }
}

TEST(WebDavHrefs, RelativeHrefsResolveAsABrowserResolvesThem) {
  // The base ends in a slash, so a relative name is added inside the folder. "../up" takes
  // "sub%20dir/" away again, and a ".." above the root is dropped, which makes "/a/../../b/./c"
  // into "/b/c".
  const char* Base = "http://h:8080/dav/sub%20dir/";
  const std::pair<const char*, const char*> Cases[] = {
      {"/dav/sub%20dir/a%20b", "http://h:8080/dav/sub%20dir/a%20b"},
      {"a%23b", "http://h:8080/dav/sub%20dir/a%23b"},
      {"./x/", "http://h:8080/dav/sub%20dir/x/"},
      {"../up", "http://h:8080/dav/up"},
      {"/a/../../b/./c", "http://h:8080/b/c"},
      {"", "http://h:8080/dav/sub%20dir/"},
      {"//other/p", "http://other/p"},
      {"q?x=1#f", "http://h:8080/dav/sub%20dir/q?x=1#f"},
      // Absolute ones stay as written, in any letter case.
      {"https://h/dav/x", "https://h/dav/x"},
      {"HTTP://H/Dav/", "HTTP://H/Dav/"},
  };
  for (const auto& [Href, Url] : Cases)
    EXPECT_EQ(ResolveWebDAVHref(Base, Href), Url) << Href;
  // Without a slash at the end, the last segment and the query of the base give way to the new
  // name. A base with no path at all gets the slash it needs.
  EXPECT_EQ(ResolveWebDAVHref("http://h/dav/file.txt?q", "other"), "http://h/dav/other");
  EXPECT_EQ(ResolveWebDAVHref("http://h", "x"), "http://h/x");
}

// One combination to run the whole suite with: the server, its login scheme, the transport and the
// number of the HTTP library, which goes to the client's constructor.
struct TDavPeer {
  TWebServerKind Kind;
  TWebAuth Auth;
  bool Tls;
  int32_t LibNum;
};

// googletest wants names that are unique and made of letters, digits and underscores, so the parts
// are joined without separators, as in "LighttpdOpenHttpLib1".
std::string DavPeerName(const testing::TestParamInfo<TDavPeer>& I) {
  std::string N = I.param.Kind == TWebServerKind::Lighttpd ? "Lighttpd" : "Apache";
  N += I.param.Auth == TWebAuth::None    ? "Open"
       : I.param.Auth == TWebAuth::Basic ? "Basic"
                                         : "Digest";
  return N + (I.param.Tls ? "Https" : "Http") + "Lib" + std::to_string(I.param.LibNum);
}

// googletest finds this overload by the type's name space and uses it in failure messages; without
// it the struct would be printed as raw bytes.
void PrintTo(const TDavPeer& P, std::ostream* Os) {
  *Os << peers::WebServerName(P.Kind) << " library " << P.LibNum;
}

// Names of every kind a client must encode, and their URL forms.
const std::vector<std::pair<std::string, std::string>> OddNames = {
    {"a b.txt", "a%20b.txt"},
    {"x#y", "x%23y"},
    {"q?r", "q%3Fr"},
    {"p%c", "p%25c"},
    {"amp&er", "amp%26er"},
    {"plus+s", "plus%2Bs"},
    {"quo'te\"", "quo%27te%22"},
    {"\xC3\xBCmlaut", "%C3%BCmlaut"},
    {"\xE6\x97\xA5\xE6\x9C\xAC", "%E6%97%A5%E6%9C%AC"},
    {"lt<gt>", "lt%3Cgt%3E"},
};

// Takes the whole buffer by its size, so a zero byte does not end the text.
std::string Text(TMemoryStream& S) {
  return std::string(static_cast<const char*>(S.Memory()), static_cast<size_t>(S.Size()));
}

// Each test runs once for each peer, with a server, a folder and a client of its own, so no test
// sees what another one left behind.
class WebDavClient : public testing::TestWithParam<TDavPeer> {
protected:
  void SetUp() override {
    FServer = std::make_unique<TWebServer>(GetParam().Kind, FTemp.path() + "/server");
    std::filesystem::create_directories(FTemp.path() + "/server");
    if (GetParam().Tls) {
      FServer->UseTls();
      FServer->SignWithTestCa();
    }
    // Transport and login are settled before Start, and the client is made after it, because it
    // takes its CA file and credentials from the server.
    FServer->RequireAuth(GetParam().Auth);
    std::string Error;
    // A fatal failure in SetUp keeps the test body from running, so no test works with a client
    // that was never made.
    ASSERT_TRUE(FServer->Start(Error)) << Error;
    FDav = MakeClient();
  }

  // Also gives a test a second client with the same login but without the lock tokens of the
  // first.
  std::unique_ptr<TQVWebDav> MakeClient() {
    auto D = std::make_unique<TQVWebDav>(GetParam().LibNum, nullptr, nullptr);
    D->HTTPObject()->SetCaFile(FServer->CaFile());
    D->SetTimeout(30000);
    if (GetParam().Auth != TWebAuth::None) {
      D->SetUserName(FServer->User());
      D->SetPassword(FServer->Password());
      // The first library knows Basic alone, and finds Digest by itself.
      D->SetAuthenticationType(GetParam().Auth == TWebAuth::Basic ? qvatBasic
                               : GetParam().LibNum == 1           ? qvatAutoDetect
                                                                  : qvatDigest);
    }
    D->CharSet = "utf-8";
    // This is merely the starting value. Tests that need another depth set it before the request,
    // and it stays set for the requests after it.
    D->Depth = wdResourceAndChildren;
    return D;
  }

  // The path must begin with a slash and be percent-encoded already; nothing is encoded here.
  std::string Url(const std::string& Path) const { return FServer->BaseUrlByName() + Path; }

  void PutText(const std::string& Path, const std::string& Content) {
    TStringStream S(Content);
    FDav->Put(Url(Path), &S);
  }

  std::string GetText(const std::string& Path) {
    TMemoryStream S;
    FDav->Get(Url(Path), &S);
    return Text(S);
  }

  // Decoded path -> value of one property after the last PROPFIND.
  std::map<std::string, std::string> Listed(const std::string& Name) const {
    std::map<std::string, std::string> R;
    for (int32_t i = 0; i < FDav->ResourceProperties.Count(); ++i) {
      const TQVWebDAVProperty* P = FDav->ResourceProperties[i];
      std::string Href = WebDAVDecodeHref(P->Uri());
      const std::string Origin = FServer->BaseUrlByName();
      // An href may come as a path or as an absolute URL. Cutting the origin off gives both the
      // same key, such as "/a b.txt".
      if (Href.rfind(Origin, 0) == 0) Href.erase(0, Origin.size());
      // A later entry for the same href replaces the earlier one, so a resource listed twice does
      // not show in this map.
      if (P->Name() == Name) R[Href] = P->Value();
    }
    return R;
  }

  // Takes the decoded name, relative and without a leading slash, unlike Url.
  std::string Local(const std::string& Rel) const { return FServer->LocalData() + "/" + Rel; }

  // Members are destroyed in reverse order, so the client goes first, then the server, and the
  // folder they work in goes last.
  TempDir FTemp{"qvdav"};
  std::unique_ptr<TWebServer> FServer;
  std::unique_ptr<TQVWebDav> FDav;
};

TEST_P(WebDavClient, NamesArriveUnchangedAndListBackAsTheyAre) {
  // The folder's own name needs encoding too, so each request below has escapes in more than one
  // segment.
  const std::string Folder = "/f%20%23%25%26%2B%C3%A9/";
  FDav->MakeDir(Url(Folder));
  ASSERT_TRUE(std::filesystem::is_directory(Local("f #%&+\xC3\xA9"))) << FServer->Log();
  for (const auto& [Name, Encoded] : OddNames)
    PutText(Folder + Encoded, "content of " + Name);
  for (const auto& [Name, Encoded] : OddNames) {
    // The file is read from disk as well as through the client. A name encoded wrongly in the same
    // way for Put and Get would pass the second check alone.
    EXPECT_EQ(ReadFileText(Local("f #%&+\xC3\xA9/" + Name)), "content of " + Name) << Name;
    EXPECT_EQ(GetText(Folder + Encoded), "content of " + Name) << Name;
  }

  // Whatever way of asking the number selects, the listing must come out the same.
  for (const int32_t Strategy : {0, 1, 2}) {
    SCOPED_TRACE(Strategy);
    FDav->Depth = wdResourceAndChildren;
    FDav->GetAllProperties(Url(Folder), Strategy);
    // The folder itself belongs to the listing at this depth, beside its ten files.
    std::map<std::string, std::string> Expected = {{"/f #%&+\xC3\xA9/", "collection"}};
    for (const auto& [Name, Encoded] : OddNames)
      Expected["/f #%&+\xC3\xA9/" + Name] = "";
    EXPECT_EQ(Listed("resourcetype"), Expected);
    // "content of " has 11 characters, and the name counts in bytes: the seven bytes of the name
    // with the umlaut make a length of 18. A name that is missing makes at() throw.
    const std::map<std::string, std::string> Lengths = Listed("getcontentlength");
    for (const auto& [Name, Encoded] : OddNames)
      EXPECT_EQ(Lengths.at("/f #%&+\xC3\xA9/" + Name), std::to_string(11 + Name.size())) << Name;
    EXPECT_TRUE(FDav->XMLisUTF8());
  }

  // One entry alone, and the folder as a list of absolute URLs.
  FDav->Depth = wdResourceOnly;
  FDav->GetAllProperties(Url(Folder + "x%23y"), 0);
  EXPECT_EQ(Listed("resourcetype"),
            (std::map<std::string, std::string>{{"/f #%&+\xC3\xA9/x#y", ""}}));
  FDav->Depth = wdResourceAndChildren;
  FDav->ListDir(Url(Folder));
  std::set<std::string> Resources;
  for (int32_t i = 0; i < FDav->ResourceProperties.Count(); ++i) {
    // After ListDir the entries hold absolute URLs, so the origin is expected in front here and
    // not cut off.
    const std::string Uri = FDav->ResourceProperties[i]->Uri();
    EXPECT_EQ(Uri.rfind(FServer->BaseUrlByName() + "/f", 0), 0u) << Uri;
    EXPECT_TRUE(Resources.insert(WebDAVDecodeHref(Uri)).second) << Uri;
  }
  // One more than the files, for the folder itself.
  EXPECT_EQ(Resources.size(), OddNames.size() + 1);
  EXPECT_EQ(Resources.count(FServer->BaseUrlByName() + "/f #%&+\xC3\xA9/quo'te\""), 1u);
}

TEST_P(WebDavClient, ARefusedDepthIsAnErrorNeverAnEmptyListing) {
  FDav->MakeDir(Url("/a/"));
  FDav->MakeDir(Url("/a/b/"));
  PutText("/a/b/c.txt", "c");
  // The fixture's server was not told to allow this depth, so it must refuse the request;
  // WebDavClientDepth covers a server that allows it.
  FDav->Depth = wdInfinity;
  // A marker entry: if a refused request cleared or refilled the list, the count below would no
  // longer be 1.
  FDav->ResourceProperties.Add()->Fill("/left", 200, "OK", "x", "y");
  for (const int32_t Strategy : {0, 1, 2}) {
    // Either exception type may bring the refusal, one with a code and the other with the status
    // in its text. If nothing is raised, the flag stays false and the test fails.
    bool Raised = false;
    try {
      FDav->GetAllProperties(Url("/a/"), Strategy);
    } catch (const EQVSocketOrHttpError& E) {
      Raised = E.ErrorCode == 403;
    } catch (const Exception& E) {
      Raised = std::string(E.what()).rfind("HTTP ERROR 403", 0) == 0;
    }
    EXPECT_TRUE(Raised) << Strategy;
    // The list of before stays: nothing read as "nothing there".
    EXPECT_EQ(FDav->ResourceProperties.Count(), 1);
  }
  // A missing folder is a 404, not an empty one.
  FDav->Depth = wdResourceAndChildren;
  try {
    FDav->GetAllProperties(Url("/nowhere/"), 0);
    ADD_FAILURE() << "no error";
  } catch (const EQVSocketOrHttpError& E) {
    EXPECT_EQ(E.ErrorCode, 404);
  } catch (const Exception& E) {
    EXPECT_EQ(std::string(E.what()).rfind("HTTP ERROR 404", 0), 0u) << E.what();
  }
}

TEST_P(WebDavClient, PropertiesAreSetReadAndRemovedWithEveryByte) {
  PutText("/p%20q.txt", "p");
  // Holds what could break out of the request's markup: quotes, a closing tag for the element
  // itself, a text that looks like a reference, and the end mark of a CDATA section.
  const std::string Value = "a&b<c>d \"q\" 'a' \xC3\xBC</Z:x> &amp; ]]>\ttab";
  // The names are sent with the prefix Z, which has to be declared beside the client's own name
  // spaces for the request to be valid XML.
  const std::string Decl = FDav->GetNameSpaceString() + " xmlns:Z=\"urn:qv:test\"";
  if (GetParam().Kind == TWebServerKind::Apache) {
    FDav->SetProperties(Url("/p%20q.txt"), {"srt_modifiedtime", "other"}, {Value, "2"}, false, "Z",
                        Decl);
  } else {
    // lighttpd keeps only the first property of a set (and answers 204).
    for (const auto& [Name, V] :
         {std::pair<const char*, std::string>{"srt_modifiedtime", Value}, {"other", "2"}})
      FDav->SetProperties(Url("/p%20q.txt"), {Name}, {V}, false, "Z", Decl);
  }
  // The names asked for below carry the prefix Z, so the client is given its name space first,
  // together with D for the standard properties.
  TQVWebDAVNameSpaceList NS;
  NS.Add("D", "DAV:");
  NS.Add("Z", "urn:qv:test");
  FDav->SetNameSpaces(NS);
  FDav->Depth = wdResourceOnly;
  EXPECT_EQ(FDav->GetProperty(Url("/p%20q.txt"), "Z:srt_modifiedtime"), Value);
  // One found, one missing: only the found one is listed.
  FDav->GetProperties(Url("/p%20q.txt"), {"Z:other", "Z:missing"});
  ASSERT_EQ(FDav->ResourceProperties.Count(), 1) << FDav->Response();
  EXPECT_EQ(FDav->ResourceProperties[0]->Name(), "other");
  EXPECT_EQ(FDav->ResourceProperties[0]->Value(), "2");
  // A missing property reads as an empty text and raises nothing, so GetProperty alone cannot tell
  // it from one that is set but empty.
  EXPECT_EQ(FDav->GetProperty(Url("/p%20q.txt"), "Z:missing"), "");

  FDav->RemoveProperties(Url("/p%20q.txt"), {"Z:srt_modifiedtime"});
  EXPECT_EQ(FDav->GetProperty(Url("/p%20q.txt"), "Z:srt_modifiedtime"), "");
  // The removal took the named property and left its neighbour alone.
  EXPECT_EQ(FDav->GetProperty(Url("/p%20q.txt"), "Z:other"), "2");

  // A name no XML can hold is refused before anything is sent.
  EXPECT_EQ(CaughtWebDAVError([&] {
              FDav->SetProperties(Url("/p%20q.txt"), {"x><D:remove"}, {"1"}, false, "", Decl);
            }).ErrorCode,
            -202);
  // The refused name contained the start of a remove element; the property that was there before
  // is still there.
  EXPECT_EQ(FDav->GetProperty(Url("/p%20q.txt"), "Z:other"), "2");
}

TEST_P(WebDavClient, APropertyTheServerRefusesIsAnError) {
  PutText("/t.txt", "t");
  // Live properties are the server's own.
  const EQVWebDAVError E = CaughtWebDAVError([&] {
    FDav->SetProperties(Url("/t.txt"), {"getcontentlength"}, {"99"}, false, "",
                        FDav->GetNameSpaceString());
  });
  // Any error status will do, because the choice of the code is left to the server. The message
  // must name the property, so that a caller knows which one failed.
  EXPECT_GE(E.ErrorCode, 400) << E.what() << "\n" << E.ResponseText();
  EXPECT_NE(std::string(E.what()).find("getcontentlength"), std::string::npos) << E.what();
  EXPECT_EQ(ReadFileText(Local("t.txt")), "t");
}

TEST_P(WebDavClient, CopyMoveAndDeleteWithTheirStatus) {
  FDav->MakeDir(Url("/d%20x/"));
  PutText("/d%20x/a%26b.txt", "one");
  PutText("/d%20x/c%23d.txt", "two");
  // The folder is copied and deleted with all its members further down, which is what this depth
  // asks for.
  FDav->Depth = wdInfinity;
  FDav->Copy(Url("/d%20x/a%26b.txt"), Url("/d%20x/copy%2B.txt"), true);
  EXPECT_EQ(ReadFileText(Local("d x/copy+.txt")), "one");
  // No overwrite of what is there, unless asked.
  EXPECT_THROW(FDav->Copy(Url("/d%20x/a%26b.txt"), Url("/d%20x/c%23d.txt"), false),
               EQVSocketOrHttpError);
  // A refused copy must leave the target as it was, and the refused move after it must leave the
  // source.
  EXPECT_EQ(ReadFileText(Local("d x/c#d.txt")), "two");
  EXPECT_THROW(FDav->Move(Url("/d%20x/a%26b.txt"), Url("/d%20x/c%23d.txt"), false),
               EQVSocketOrHttpError);
  EXPECT_EQ(ReadFileText(Local("d x/a&b.txt")), "one");
  // With overwriting allowed, the target takes the content of the source, and the source is gone.
  FDav->Move(Url("/d%20x/a%26b.txt"), Url("/d%20x/c%23d.txt"), true);
  EXPECT_EQ(ReadFileText(Local("d x/c#d.txt")), "one");
  EXPECT_FALSE(std::filesystem::exists(Local("d x/a&b.txt")));
  // The copy made earlier lies inside this folder, so finding it under the new name shows that the
  // members went along. The "?" in the name must not be taken for the start of a query.
  FDav->Copy(Url("/d%20x/"), Url("/e%3Fy/"), false);
  EXPECT_EQ(ReadFileText(Local("e?y/copy+.txt")), "one");

  FDav->Delete(Url("/d%20x/"));
  EXPECT_FALSE(std::filesystem::exists(Local("d x")));
  // Deleting what is not there is no success.
  try {
    FDav->Delete(Url("/d%20x/"));
    ADD_FAILURE() << "no error";
  } catch (const EQVSocketOrHttpError& E) {
    EXPECT_EQ(E.ErrorCode, 404);
  }
  // The parent folder does not exist, and MakeDir reports that instead of creating the missing
  // level.
  EXPECT_THROW(FDav->MakeDir(Url("/missing/sub/")), EQVSocketOrHttpError);
}

TEST_P(WebDavClient, LocksAreHeldAndReleased) {
  FDav->MakeDir(Url("/l/"));
  PutText("/l/f%20g.txt", "v1");
  // lighttpd loops on a Timeout header that begins with "Infinite,".
  FDav->LockTimeOut = "Second-3600";
  // The owner goes into the XML body of the request, so it holds characters that must be escaped
  // there.
  FDav->LockOwner = "tester & <co>";
  FDav->Depth = wdResourceOnly;
  const AnsiString Token = FDav->Lock(Url("/l/f%20g.txt"));
  ASSERT_FALSE(Token.empty());
  // Lock returns the token and also keeps it in the client's list.
  EXPECT_EQ(FDav->LockTokens, (std::vector<AnsiString>{Token}));

  // The second client logs in as the same user, so what stops it below is the token it lacks and
  // not its rights.
  std::unique_ptr<TQVWebDav> Other = MakeClient();
  TStringStream V2("v2");
  try {
    Other->Put(Url("/l/f%20g.txt"), &V2);
    ADD_FAILURE() << "a locked file was written";
  } catch (const EQVSocketOrHttpError& E) {
    EXPECT_EQ(E.ErrorCode, 423);
  }
  // A folder with a locked member cannot be deleted by another (lighttpd
  // deletes it all the same).
  if (GetParam().Kind == TWebServerKind::Apache) {
    Other->Depth = wdInfinity;
    EXPECT_THROW(Other->Delete(Url("/l/")), EQVSocketOrHttpError);
  }
  // The refused requests have left the content as it was.
  EXPECT_EQ(ReadFileText(Local("l/f g.txt")), "v1");

  FDav->Depth = wdResourceOnly;
  FDav->GetActiveLocks(Url("/l/f%20g.txt"));
  ASSERT_EQ(FDav->ActiveLocks.Count(), 1);
  // The token that the server reports for the file must be the one Lock returned, which ties the
  // parsed list to the held lock.
  EXPECT_EQ(FDav->ActiveLocks[0]->LockToken, Token);
  EXPECT_EQ(FDav->ActiveLocks[0]->LockType, "write");
  // The holder sends its token.
  FDav->SetProperties(Url("/l/f%20g.txt"), {"x"}, {"1"}, false, "Z",
                      FDav->GetNameSpaceString() + " xmlns:Z=\"urn:qv:test\"");
  FDav->RefreshLock(Url("/l/f%20g.txt"), Token);
  // A refresh extends the lock under the same token and must not add it to the list a second time.
  EXPECT_EQ(FDav->LockTokens.size(), 1u);

  FDav->Unlock(Url("/l/f%20g.txt"), Token);
  // Unlock also takes the token off the list. The write by the other client then shows that the
  // server has let go of the lock as well.
  EXPECT_TRUE(FDav->LockTokens.empty());
  TStringStream V3("v3");
  Other->Put(Url("/l/f%20g.txt"), &V3);
  EXPECT_EQ(ReadFileText(Local("l/f g.txt")), "v3");
}

// The lock time-out as the client asks it by default ("Infinite" and a day):
// every server answers it, in bounded time.
TEST_P(WebDavClient, TheDefaultLockTimeOutIsAnswered) {
  PutText("/d.txt", "v1");
  // The time-out of 10 seconds lies above the limit of 9 at the end, so a single request that runs
  // into it already fails the test.
  FDav->SetTimeout(10000);
  FDav->Depth = wdResourceOnly;
  const auto Start = std::chrono::steady_clock::now();
  AnsiString Token;
  // LockTimeOut is not set in this test, so the request carries the client's default.
  EXPECT_NO_THROW(Token = FDav->Lock(Url("/d.txt")));
  EXPECT_FALSE(Token.empty());
  EXPECT_NO_THROW(FDav->RefreshLock(Url("/d.txt"), Token));
  EXPECT_NO_THROW(FDav->Unlock(Url("/d.txt"), Token));
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(9));
}

TEST_P(WebDavClient, UploadsNameTheMediaTypeOfTheirFileName) {
  std::vector<std::string> Lines;
  // The lines that the HTTP object logs are gathered here, because the headers sent cannot be seen
  // in the reply.
  FDav->HTTPObject()->SetLog([&Lines](const std::string& L) { Lines.push_back(L); });
  // One extension is in the table, written in upper case, and the other is unknown and gets the
  // fallback type.
  for (const char* Name : {"/r%20e.PDF", "/n.xyz"}) {
    TStringStream S("%PDF");
    FDav->Put(Url(Name), &S);
  }
  std::string All;
  for (const std::string& L : Lines)
    All += L + "\n";
  // The third library sends a type, the others none.
  const bool Sends = GetParam().LibNum == 3;
  // The comparison works both ways: with the third library the header must be there, and with the
  // others it must be absent.
  EXPECT_EQ(All.find("Content-Type: application/pdf") != std::string::npos, Sends) << All;
  EXPECT_EQ(All.find("Content-Type: binary/octet-stream") != std::string::npos, Sends) << All;
  EXPECT_EQ(ReadFileText(Local("r e.PDF")), "%PDF");
}

TEST_P(WebDavClient, CapabilitiesAndTheUploadTime) {
  FDav->GetCapabilities(Url("/"));
  // The class is a list that may go on after the first entry, as in "1,2", so its beginning alone
  // is compared.
  EXPECT_EQ(FDav->Capabilities.WebDavClass().substr(0, 1), "1") << FDav->Capabilities.WebDavClass();
  const auto& Allowed = FDav->Capabilities.AllowedMethods();
  for (const char* M : {"PROPFIND", "PROPPATCH", "COPY", "MOVE", "LOCK", "UNLOCK"})
    EXPECT_NE(std::find(Allowed.begin(), Allowed.end(), M), Allowed.end()) << M;

  TDateTime Uploaded = 0;
  TStringStream S("x");
  FDav->Put(Url("/when.txt"), &S, &Uploaded);
  // Converts to the scale of TDateTime, which counts days from 30 December 1899: seconds divided
  // by 86400, plus 25569 for the days up to 1 January 1970. Noon of that day is 25569.5.
  const double NowUtc =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() /
          86400.0 +
      25569.0;
  // The tolerance is two minutes as a fraction of a day. The time is in UTC, so a local time that
  // is an hour off would fail.
  EXPECT_NEAR(Uploaded, NowUtc, 120.0 / 86400.0);
}

// Where the server allows it, one request lists a whole tree.
TEST(WebDavClientDepth, InfinityListsTheWholeTree) {
  for (const TWebServerKind Kind : {TWebServerKind::Lighttpd, TWebServerKind::Apache}) {
    SCOPED_TRACE(peers::WebServerName(Kind));
    // Declared before the server, so that the folder is removed after the server is gone.
    TempDir Dir{"qvdavinf"};
    TWebServer Server(Kind, Dir.path());
    Server.AllowDepthInfinity();
    std::string Error;
    ASSERT_TRUE(Server.Start(Error)) << Error;
    TQVWebDav D(3, nullptr, nullptr);
    D.SetTimeout(30000);
    // Collects the decoded paths of what is created, while Path stays encoded for the requests.
    std::set<std::string> Made = {"/t/"};
    std::string Path = "/t/";
    D.MakeDir(Server.BaseUrl() + Path);
    // Each pass puts two files into the current folder and then goes one level down. With the root
    // folder that makes ten entries, the deepest folder staying empty. "l%253/" decodes once, to
    // "l%3/".
    for (const char* Level : {"l%201/", "l%232/", "l%253/"}) {
      for (const char* File : {"a.txt", "b%2Bc.txt"}) {
        TStringStream S(File);
        D.Put(Server.BaseUrl() + Path + File, &S);
        Made.insert(WebDAVDecodeHref(Path + File));
      }
      Path += Level;
      D.MakeDir(Server.BaseUrl() + Path);
      Made.insert(WebDAVDecodeHref(Path));
    }
    D.Depth = wdInfinity;
    for (const int32_t Strategy : {0, 1, 2}) {
      D.GetAllProperties(Server.BaseUrl() + "/t/", Strategy);
      std::set<std::string> Listed;
      for (int32_t i = 0; i < D.ResourceProperties.Count(); ++i)
        if (D.ResourceProperties[i]->Name() == "resourcetype") {
          std::string H = WebDAVDecodeHref(D.ResourceProperties[i]->Uri());
          if (H.rfind(Server.BaseUrl(), 0) == 0) H.erase(0, Server.BaseUrl().size());
          Listed.insert(H);
        }
      // Equal sets mean that a single request reached each level and brought nothing that was not
      // created.
      EXPECT_EQ(Listed, Made) << Strategy;
    }
  }
}

// Requests, bodies and replies go to the thread's protocol log; the
// password never does.
TEST_P(WebDavClient, TheProtocolLogHoldsRequestsAndRepliesNeverThePassword) {
  TempDir Logs{"qvdavlog"};
  std::string Failure;
  // The log belongs to a thread, so the requests run in one of their own, and the log of the main
  // thread is not touched.
  std::thread Worker([&] {
    ProtocolLoggingOn = true;
    SetProtocolLogBase(FromNative(Logs.path() + "/protocol"));
    // An exception that leaves a thread's function ends the whole program, so its text is carried
    // out in Failure and checked after the join.
    try {
      std::unique_ptr<TQVWebDav> D = MakeClient();
      TStringStream S("logged");
      D->Put(Url("/log%20me.txt"), &S);
      D->SetProperty(Url("/log%20me.txt"), "displayname", "shown & told");
      D->Depth = wdResourceOnly;
      D->GetAllProperties(Url("/log%20me.txt"), 0);
    } catch (const std::exception& E) {
      Failure = E.what();
    }
    // The log is closed inside the thread that owns it, so that the file is complete before it is
    // read below.
    ThreadProtocolLog().CloseFile();
    ThreadProtocolLogOpen() = false;
    ProtocolLoggingOn = false;
  });
  // Failure is shared without a lock; it may be read only once the thread has ended.
  Worker.join();
  ASSERT_EQ(Failure, "");
  std::string All;
  // Searches the whole folder, so the test does not depend on how the log names its files.
  for (const auto& E : std::filesystem::recursive_directory_iterator(Logs.path()))
    if (E.is_regular_file()) All += ReadFileText(E.path());
  // The pieces cover request, address, body and reply. The escaped "shown &amp; told" shows that
  // the body is logged as it is sent.
  for (const char* Part :
       {" WEBDAV REQUEST", "PROPFIND ", "/log%20me.txt", ":allprop/>", " WEBDAV PROPPATCH",
        "shown &amp; told", " RESPONSE: Status Code 207", "getcontentlength"})
    EXPECT_NE(All.find(Part), std::string::npos) << Part << "\n" << All;
  EXPECT_EQ(All.find(FServer->Password()), std::string::npos) << All;
}

// Six combinations instead of all: each server meets each of the three libraries and each login
// scheme once, and Basic is used over TLS alone. A new row needs a combination whose name is not
// taken yet.
INSTANTIATE_TEST_SUITE_P(
    Peers, WebDavClient,
    testing::Values(TDavPeer{TWebServerKind::Lighttpd, TWebAuth::None, false, 1},
                    TDavPeer{TWebServerKind::Lighttpd, TWebAuth::Digest, false, 2},
                    TDavPeer{TWebServerKind::Lighttpd, TWebAuth::Basic, true, 3},
                    TDavPeer{TWebServerKind::Apache, TWebAuth::Digest, false, 1},
                    TDavPeer{TWebServerKind::Apache, TWebAuth::Basic, true, 2},
                    TDavPeer{TWebServerKind::Apache, TWebAuth::None, false, 3}),
    DavPeerName);

} // namespace
