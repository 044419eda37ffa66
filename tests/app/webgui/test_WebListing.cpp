// Folder browsing: a real tree with odd names listed level by level through
// "directorylisting.htm" (the node JSON written by hand), a link shown and
// never entered, and listing threads that end when the browser leaves: the
// session's end, "post_freebrowsedummy.php", a listing somewhere else.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "DateUtils.h"
#include "ProgramSides.h"
#include "QVGlobal.h"
#include "DozeRAR_AmazonDM.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "SyncProfileRunClass.h"
#include "WebEndpoints.h"
#include "WebListing.h"
#include "WebRequest.h"
#include "WebSession.h"
#include "peers/S3Servers.h"
#include "peers/SshServers.h"

namespace {

namespace fs = std::filesystem;

// The search goes on behind the inserted text, so To may contain From: "/" becomes "\/" once and
// is not found again. From must not be empty, as an empty text is found at every position and the
// loop would not end.
std::string Replaced(std::string S, const std::string& From, const std::string& To) {
  for (size_t At = 0; (At = S.find(From, At)) != std::string::npos; At += To.size())
    S.replace(At, From.size(), To);
  return S;
}

// Leaves "/" as it is so that paths stay readable; every other byte outside letters, digits, "-",
// "." and "_" becomes two upper-case hex digits, so 0x80 gives %80 and a quote %22.
std::string PercentEncoded(const std::string& S) {
  static const char Hex[] = "0123456789ABCDEF";
  std::string R;
  // The bytes must be unsigned: a plain char may be negative for 0x80, which isalnum does not
  // accept and which would index Hex out of range.
  for (unsigned char C : S) {
    if (isalnum(C) || C == '/' || C == '-' || C == '.' || C == '_') {
      R += char(C);
    } else {
      R += '%';
      R += Hex[C >> 4];
      R += Hex[C & 15];
    }
  }
  return R;
}

// Waits up to Seconds for Done.
template <class F> bool Within(double Seconds, F Done) {
  const auto End = std::chrono::steady_clock::now() + std::chrono::duration<double>(Seconds);
  // Done is tested before the clock, so it runs at least once. A Done that blocks can overrun the
  // limit, since the time is looked at only between calls.
  while (!Done()) {
    if (std::chrono::steady_clock::now() > End) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A server that takes connections and never says a word: a side whose
// connection takes as long as its time-out.
class TSilentServer {
public:
  // The port is left at 0 in the address, so the kernel picks a free one and getsockname reads it
  // back. There is no accept: the kernel completes connections in the listen queue by itself, so a
  // client connects and then waits for a greeting that does not come. If a step fails, FPort stays
  // 0, which the fixture using this server checks.
  TSilentServer() {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t L = sizeof A;
    if (::bind(FFd, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0 && ::listen(FFd, 8) == 0 &&
        ::getsockname(FFd, reinterpret_cast<sockaddr*>(&A), &L) == 0)
      FPort = ntohs(A.sin_port);
  }
  ~TSilentServer() { ::close(FFd); }
  int Port() const { return FPort; }

private:
  int FFd = -1;
  int FPort = 0;
};

// Each test gets a temporary folder and a session of its own. Requests go straight to the endpoint
// handlers, without an HTTP server in between.
class WebListing : public ::testing::Test {
protected:
  void SetUp() override {
    // The handlers are looked up by document name, so they must be registered before the first
    // Call.
    RegisterBrowsingEndpoints();
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char Tmpl[] = "/tmp/qv-browse-XXXXXX";
    ASSERT_NE(::mkdtemp(Tmpl), nullptr);
    Dir = Tmpl;
    Root = Dir + "/tree";
    // The names cover case variants, which need a case-sensitive file system, a byte that is not
    // valid UTF-8, and characters that JSON and URLs must escape. The last one lands beside the
    // tree, where only the link leads.
    for (const char* D :
         {"Alpha/inner", "alpha/deep", "b\x80name/in", "quote\"back\\slash", "../outside/secret"})
      fs::create_directories(Root + "/" + D);
    std::ofstream(Root + "/file.txt") << "not a folder";
    fs::create_symlink(Dir + "/outside", Root + "/linkout");
    // The process id and the counter keep tokens apart between test processes and between the
    // tests of one process.
    Token = u"tok" + IntToStr(::getpid()) + u"x" + IntToStr(++Serial);
    // The reference handed out by NewSession is given back at once; the session stays in the list,
    // where later requests find it by its token.
    TWebSessionList::Release(WebSessions().NewSession(Token, NowUniversal()));
  }
  void TearDown() override {
    TWebRequest R;
    R.QueryParams = "token=" + UTF8Encode(Token);
    TWebReply Reply;
    // Frees the session's listing thread before the tree it may be reading is removed.
    WebEndpointHandler("post_freebrowsedummy.php")(R, Reply);
    TWebSessionList::Release(R.Session);
    // With an error code remove_all does not throw, so a leftover file cannot turn the clean-up
    // into a failure.
    std::error_code Ec;
    fs::remove_all(Dir, Ec);
  }

  // Runs one request through its handler and gives back the text of the reply. The handler leaves
  // the session it found in R.Session, and that reference has to be released here after each call.
  // Pass Out to see the content type as well.
  AnsiString Call(const char* Document, const std::string& Query, TWebReply* Out = nullptr) {
    TWebRequest R;
    R.Method = "GET";
    R.Document = u"/" + UTF8Decode(Document);
    R.QueryParams = Query;
    TWebReply Reply;
    WebEndpointHandler(Document)(R, Reply);
    TWebSessionList::Release(R.Session);
    if (Out) *Out = Reply;
    return Reply.ContentText;
  }
  // Path is encoded here, but More is appended as it stands, so it must begin with "&" and be
  // encoded already.
  AnsiString List(const std::string& Path, const std::string& More) {
    return Call("directorylisting.htm",
                "token=" + UTF8Encode(Token) + "&path=" + PercentEncoded(Path) + More);
  }
  // The pointer is used after its reference was given back, so it relies on the session list still
  // holding the session. Do not keep it past the session's end.
  TSession* Session() {
    TSession* S = WebSessions().CheckSession(Token, NowUniversal());
    TWebSessionList::Release(S);
    return S;
  }
  // The hand-written text with the tree's path ($R in JSON, $U in a loading
  // URL, $V in selection form) and the token ($T).
  std::string Expected(const std::string& Text) const {
    // Every "/" becomes two backslashes, the JSON form of one: /tmp/x is written \\tmp\\x and
    // reads as \tmp\x once parsed.
    std::string V = Replaced(Root, "/", "\\\\");
    std::string S = Replaced(Text, "$R", Replaced(Root, "/", "\\/"));
    S = Replaced(S, "$U", Replaced(Root, "/", "\\/"));
    S = Replaced(S, "$V", V);
    return Replaced(S, "$T", UTF8Encode(Token));
  }

  // Static because a new fixture object is made for each test; a plain member would start at 0
  // every time.
  static inline int Serial = 0;
  std::string Dir, Root;
  UnicodeString Token;
};

} // namespace

TEST_F(WebListing, ATreeWithOddNamesIsListedLevelByLevelAndALinkIsNeverEntered) {
  // Expected puts the path into the JSON and into the loading URLs with nothing but its slashes
  // escaped. That is right only if no other character of the temporary path needs escaping, so
  // this is checked first.
  ASSERT_EQ(
      Root.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/-_"),
      std::string::npos);
  // The top of the tree outside selection mode: the drive's root, "/" here.
  const AnsiString Top = List(Root, "&isroot=true");
  // Just the start is compared, since the folders below "/" differ from machine to machine. rfind
  // with position 0 is a test for a prefix.
  ASSERT_EQ(Top.rfind("[{\"label\":\"\\/\",\"value\":\"\\\\\",\"checked\":\"false\",\"expanded\":"
                      "\"true\",\"items\":[",
                      0),
            0u)
      << Top;

  // One level: sorted by code unit, case variants apart, a name that is not
  // UTF-8 escaped so that it comes back byte for byte, the link a leaf.
  const AnsiString Level = List(Root, "&isroot=false&side=left");
  EXPECT_EQ(
      Level,
      Expected(
          R"([{"label":"Alpha","items":[{"value":"directorylisting.htm?path=$U\/Alpha\u0026token=$T\u0026isroot=false\u0026side=left","label":"Loading..."}]}, )"
          R"({"label":"alpha","items":[{"value":"directorylisting.htm?path=$U\/alpha\u0026token=$T\u0026isroot=false\u0026side=left","label":"Loading..."}]}, )"
          R"({"label":"b\udc80name","items":[{"value":"directorylisting.htm?path=$U\/b%80name\u0026token=$T\u0026isroot=false\u0026side=left","label":"Loading..."}]}, )"
          R"({"label":"linkout","items":[]}, )"
          R"({"label":"quote\"back\\slash","items":[{"value":"directorylisting.htm?path=$U\/quote%22back%5Cslash\u0026token=$T\u0026isroot=false\u0026side=left","label":"Loading..."}]}])"));

  // The loading URL of the odd name lists its folder.
  EXPECT_EQ(
      Call("directorylisting.htm", "path=" + PercentEncoded(Root) + "/b%80name&token=" +
                                       UTF8Encode(Token) + "&isroot=false&side=left"),
      Expected(
          R"([{"label":"in","items":[{"value":"directorylisting.htm?path=$U\/b%80name\/in\u0026token=$T\u0026isroot=false\u0026side=left","label":"Loading..."}]}])"));
  // A folder without sub-folders.
  EXPECT_EQ(List(Root + "/Alpha/inner", "&isroot=false"), "[]");
  // The link leads out of the tree: refused, not listed, not "empty".
  const AnsiString Link = List(Root + "/linkout", "&isroot=false");
  EXPECT_EQ(Link.rfind("ERROR: ", 0), 0u) << Link;
  // The folder behind the link must not show up by name either, not even inside the error text.
  EXPECT_EQ(Link.find("secret"), std::string::npos) << Link;
  // A folder that is not there is an error too.
  EXPECT_EQ(List(Root + "/gone", "&isroot=false").rfind("ERROR: ", 0), 0u);
}

// A token of the login's alphabet (base64: "+", "/" and "=") comes back
// from a loading URL as it went out: its "+" is no blank.
TEST_F(WebListing, ALoadingUrlCarriesTheSessionsTokenIntact) {
  const UnicodeString Odd = u"q+Z/9" + IntToStr(::getpid()) + u"+w==";
  TWebSessionList::Release(WebSessions().NewSession(Odd, NowUniversal()));
  // In a query a bare "+" stands for a blank, so the token has to travel with %2B, and the loading
  // URL has to encode it again.
  const std::string Encoded = PercentEncoded(UTF8Encode(Odd));
  const AnsiString Level =
      Call("directorylisting.htm", "token=" + Encoded + "&path=" + PercentEncoded(Root + "/Alpha") +
                                       "&isroot=false&side=left");
  const std::string Key = "\"value\":\"directorylisting.htm?";
  const size_t At = Level.find(Key);
  ASSERT_NE(At, std::string::npos) << Level;
  // Steps back over the document name, so From is the first character of the URL, just behind its
  // opening quote.
  const size_t From = At + Key.size() - std::string("directorylisting.htm?").size();
  // Undoes the JSON escapes as a browser's parser would. The percent escapes stay, because the
  // endpoint decodes those itself.
  const std::string Url = Replaced(
      Replaced(Level.substr(From, Level.find('"', From) - From), "\\/", "/"), "\\u0026", "&");
  // The URL opens Alpha/inner, which has no sub-folders, hence "[]". A damaged token would be
  // answered with "SESSION REQUIRED" instead.
  EXPECT_EQ(Call("directorylisting.htm", Url.substr(Url.find('?') + 1)), "[]") << Url;
  // TearDown frees only the fixture's own session, so the thread of this extra one is ended here.
  Call("post_freebrowsedummy.php", "token=" + Encoded);
}

TEST_F(WebListing, OneThreadServesTheSessionAndAFolderAskedForAgainIsListedAnew) {
  List(Root, "&isroot=true&withsel=true");
  // The shared pointer keeps the thread object alive for the test, so its address and job count
  // can still be compared at the end.
  const std::shared_ptr<TListingThread> First = Session()->FListingThread;
  ASSERT_NE(First, nullptr);
  EXPECT_EQ(List(Root + "/alpha", "&isroot=false").substr(0, 17), "[{\"label\":\"deep\",");
  EXPECT_EQ(Session()->FListingThread, First);
  fs::create_directories(Root + "/alpha/new");
  // "deep" sorts before "new", so the start of the reply is the same as before; the new folder is
  // looked for in the next request.
  EXPECT_EQ(List(Root + "/alpha", "&isroot=false").substr(0, 17), "[{\"label\":\"deep\",");
  EXPECT_NE(List(Root + "/alpha", "&isroot=false").find("{\"label\":\"new\","), std::string::npos);
  // One job for the root and three for alpha: no listing is answered from an earlier one.
  EXPECT_EQ(First->JobsStarted(), 4);
  EXPECT_EQ(Session()->FListingThread, First);
}

TEST_F(WebListing, TheProtocolLogHasTheReplyWithoutTheSessionsToken) {
  // Puts the logging switch and the log's base name back when the test ends, also when an
  // assertion leaves it early. The base is saved when Restore is created, so that has to happen
  // before it is changed.
  struct TLogging {
    UnicodeString Base = ProtocolLogBase();
    ~TLogging() {
      ProtocolLoggingOn = false;
      SetProtocolLogBase(Base);
    }
  } Restore;
  ProtocolLoggingOn = true;
  SetProtocolLogBase(FromNative(Dir + "/protocol"));
  // The listing runs on a thread of its own, which closes its log before it ends; after the join
  // the file can be read whole.
  std::thread([&] {
    List(Root, "&isroot=false");
    CloseThreadProtocolLog(u"");
  }).join();
  std::string Logged;
  for (const auto& E : fs::directory_iterator(Dir))
    if (E.path().filename().string().rfind("protocol", 0) == 0) {
      std::ifstream In(E.path());
      Logged += std::string(std::istreambuf_iterator<char>(In), {});
    }
  EXPECT_NE(Logged.find("Listing reply for " + Root + ":"), std::string::npos) << Logged;
  EXPECT_NE(Logged.find("{\"label\":\"Alpha\",\"items\":"), std::string::npos) << Logged;
  // The reply itself carries the token in each loading URL, so its absence here shows that the
  // logged text differs from the text sent.
  EXPECT_EQ(Logged.find(UTF8Encode(Token)), std::string::npos) << Logged;
}

TEST_F(WebListing, SelectionModeMarksChecksAndExpandsFromTheProfilesSelection) {
  auto Profile = std::make_shared<tSyncProfileRun>(u"Browse");
  const std::string V = Replaced(Root, "/", "\\");
  // Two entries, separated by a comma. "Alpha*" checks that folder. "alpha\deep/" checks only the
  // inner one, so alpha itself comes unchecked but expanded, with its children already in the same
  // reply.
  Profile->SubfolderSelections = UTF8Decode(V + "\\Alpha*," + V + "\\alpha\\deep/");
  Profile->StoredLeftPath = UTF8Decode(Root);
  // The profile has to be on the session before the first request, because the selection is read
  // from it.
  Session()->FBrowseDummyProfile = Profile;
  // The root node has its checked and expanded values as quoted texts, the nodes below have real
  // booleans. The texts are compared exactly, so that difference and the order of the keys count.
  EXPECT_EQ(
      List(Root, "&isroot=true&withsel=true"),
      Expected(
          R"([{"label":"$R","value":"$V","checked":"false","expanded":"false","items":[)"
          R"({"label":"Alpha","value":"$V\\Alpha","checked":true,"expanded":false,"items":[{"label":"Loading...","value":"directorylisting.htm?path=$U\/Alpha\u0026token=$T\u0026isroot=false\u0026withsel=true\u0026side=left"}]}, )"
          R"({"label":"alpha","value":"$V\\alpha","checked":false,"expanded":true,"items":[)"
          R"({"label":"deep","value":"$V\\alpha\\deep","checked":true,"expanded":false,"items":[{"label":"Loading...","value":"directorylisting.htm?path=$U\/alpha\/deep\u0026token=$T\u0026isroot=false\u0026withsel=true\u0026side=left"}]}]}, )"
          R"({"label":"b\udc80name","value":"$V\\b\udc80name","checked":false,"expanded":false,"items":[{"label":"Loading...","value":"directorylisting.htm?path=$U\/b%80name\u0026token=$T\u0026isroot=false\u0026withsel=true\u0026side=left"}]}, )"
          R"({"label":"linkout","value":"$V\\linkout","checked":false,"expanded":false,"items":[]}, )"
          R"({"label":"quote\"back\\slash","value":"$V\\quote\"back\\slash","checked":false,"expanded":false,"items":[{"label":"Loading...","value":"directorylisting.htm?path=$U\/quote%22back%5Cslash\u0026token=$T\u0026isroot=false\u0026withsel=true\u0026side=left"}]}]}])"));
  // Below a checked folder every child is checked.
  EXPECT_EQ(
      List(Root + "/Alpha", "&isroot=false&withsel=true&checked=true"),
      Expected(
          R"([{"label":"inner","value":"$V\\Alpha\\inner","checked":true,"expanded":false,"items":[{"label":"Loading...","value":"directorylisting.htm?path=$U\/Alpha\/inner\u0026token=$T\u0026isroot=false\u0026withsel=true\u0026side=left"}]}])"));
}

TEST_F(WebListing, WithoutAValidTokenNothingIsListedAndFreeingTwiceAnswersOk) {
  TWebReply Reply;
  EXPECT_EQ(Call("directorylisting.htm", "token=wrong&path=%2Ftmp&isroot=true", &Reply),
            "SESSION REQUIRED");
  // Without a session the answer is plain text, while a listing is sent as JSON.
  EXPECT_EQ(Reply.ContentType, "text/plain");
  EXPECT_EQ(Call("post_freebrowsedummy.php", "token=wrong"), "Invalid Session");
  List(Root, "&isroot=false");
  EXPECT_NE(Session()->FListingThread, nullptr);
  const std::string Free = "token=" + UTF8Encode(Token);
  // The first call drops the thread. The second finds none and still answers "OK", so a browser
  // may send it more than once.
  EXPECT_EQ(Call("post_freebrowsedummy.php", Free), "OK");
  EXPECT_EQ(Session()->FListingThread, nullptr);
  EXPECT_EQ(Call("post_freebrowsedummy.php", Free), "OK");
  // Listings are JSON, never a page.
  List(Root, "&isroot=false");
  // Spelled out instead of using List, which does not hand back the reply with its content type.
  Call("directorylisting.htm",
       "token=" + UTF8Encode(Token) + "&path=" + PercentEncoded(Root) + "&isroot=false", &Reply);
  EXPECT_EQ(Reply.ContentType, "application/json");
}

// The remote sides below: a server that never answers stands for a slow
// connection.
class WebListingSlowSide : public WebListing {
protected:
  void SetUp() override {
    // The base comes first, as it creates the folder that SlowProfile uses for its left side.
    WebListing::SetUp();
    RegisterProgramSides();
    ASSERT_NE(Server.Port(), 0);
  }
  // The URL a browser sends has no user or password; those are in the profile's stored path for
  // the same host and port.
  std::string Url() const { return "sftp://127.0.0.1:" + std::to_string(Server.Port()) + "/data"; }
  std::shared_ptr<tSyncProfileRun> SlowProfile() {
    auto P = std::make_shared<tSyncProfileRun>(u"Slow");
    P->StoredLeftPath = UTF8Decode(Dir);
    P->StoredRightPath = u"sftp://anna:pw@127.0.0.1:" + IntToStr(Server.Port()) + u"/data";
    P->RightFTPSettings.FTPMethod = 3;
    return P;
  }
  // A member, so it is closed only after TearDown has freed the session's listing thread.
  TSilentServer Server;
};

TEST_F(WebListingSlowSide, ARootRequestAsksAgainAndTheSessionsEndEndsItsThread) {
  // The count is not tied to one session, so the test compares with its value at the start and not
  // with zero.
  const int32_t Before = ListingThreadsAlive();
  // Made outside the session list, so that the test alone owns it and can end it at a moment of
  // its choosing.
  auto S = std::make_unique<TSession>(u"own-session", NowUniversal());
  S->FBrowseDummyProfile = SlowProfile();
  const auto Start = std::chrono::steady_clock::now();
  const AnsiString First =
      GetJsonDirListing(UTF8Decode(Url()), true, true, false, false, false, *S);
  // A root request does not sit out the connection: it returns "RETRY: " within seconds while the
  // job goes on in the listing thread.
  EXPECT_EQ(First.rfind("RETRY: ", 0), 0u) << First;
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(5));
  // Asked again, the request waits for the same job.
  const AnsiString Second =
      GetJsonDirListing(UTF8Decode(Url()), true, true, false, false, false, *S);
  EXPECT_EQ(Second.rfind("RETRY: ", 0), 0u) << Second;
  ASSERT_NE(S->FListingThread, nullptr);
  // One job for two requests shows that the second joined the running connection and did not open
  // another.
  EXPECT_EQ(S->FListingThread->JobsStarted(), 1);
  EXPECT_EQ(ListingThreadsAlive(), Before + 1);
  S.reset();
  // The thread may still be busy with its connection when the session goes, so its end is polled
  // for and not expected at once.
  EXPECT_TRUE(Within(30, [&] { return ListingThreadsAlive() == Before; }));
}

TEST_F(WebListingSlowSide, AListingElsewhereCancelsTheSlowOne) {
  const int32_t Before = ListingThreadsAlive();
  Session()->FBrowseDummyProfile = SlowProfile();
  // Without isroot=true the call does not come back with "RETRY: " but waits for its listing, so
  // it needs a thread of its own.
  auto Slow = std::async(std::launch::async,
                         [&] { return List(Url() + "/sub", "&isroot=false&side=right"); });
  ASSERT_TRUE(Within(10, [&] { return ListingThreadsAlive() == Before + 1; }));
  // The count rises as soon as the listing thread exists; the extra half second gives it time to
  // get into the connection attempt that is to be canceled.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto Start = std::chrono::steady_clock::now();
  // A local folder on that side is outside the storage the thread serves.
  const AnsiString Local = List(Root + "/Alpha", "&isroot=false&side=right");
  EXPECT_EQ(Local.substr(0, 19), "[{\"label\":\"inner\",\"") << Local;
  // Checked before get(), which would otherwise wait without a limit if the request were never
  // canceled.
  ASSERT_EQ(Slow.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(Slow.get(), "CANCELED");
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(20));
  Call("post_freebrowsedummy.php", "token=" + UTF8Encode(Token));
  EXPECT_TRUE(Within(30, [&] { return ListingThreadsAlive() == Before; }));
}

// An SFTP side on sshd, listed with the trust the program stored for the
// server: a host key that changed is refused as a run refuses it.
class WebListingSftp : public WebListing {
protected:
  void SetUp() override {
    WebListing::SetUp();
    RegisterProgramSides();
    // mkdtemp creates its folder with mode 0700, which no other account may enter. Opening both
    // levels to 0755 lets the server's password account reach the data below.
    fs::create_directories(Dir + "/sshd");
    ::chmod(Dir.c_str(), 0755);
    ::chmod((Dir + "/sshd").c_str(), 0755);
    Server = std::make_unique<peers::TSshServer>(Dir + "/sshd");
    Server->WantPasswordAccount();
    std::string Error;
    ASSERT_TRUE(Server->Start(Error)) << Error;
    // "Music" sorts before "docs" because upper-case letters have the lower codes, so these names
    // also show the order of a remote listing.
    fs::create_directories(Server->Data() + "/docs/deeper");
    fs::create_directories(Server->Data() + "/Music");
    ::chmod(Server->Data().c_str(), 0755);
    Server->Own(Server->Data());
  }
  void TearDown() override {
    // The settings in use were read from a file inside Dir, so they are let go before the base
    // removes that folder.
    DoneQVUtilsSettings();
    Server.reset();
    WebListing::TearDown();
  }
  // The program's settings with these known hosts, each entry that of a
  // public key file's key for the server (its fingerprint by ssh-keygen).
  void Trust(const std::vector<std::string>& KeyFiles) {
    std::string Entries;
    for (const std::string& F : KeyFiles) {
      const std::string Out = Dir + "/fp.txt";
      // The assertion returns from Trust only, not from the test that called it; a failure here
      // leaves the earlier settings in place.
      ASSERT_EQ(std::system(("ssh-keygen -l -E sha256 -f '" + F + "' >'" + Out + "'").c_str()), 0);
      std::ifstream In(Out);
      std::string Bits, Fp, Rest;
      // ssh-keygen -l prints the bit count, the fingerprint, a comment and the type in brackets.
      // The first two words are read singly, and the rest of the line is searched for the type.
      In >> Bits >> Fp;
      std::getline(In, Rest);
      // Whatever is not ED25519 is entered as a P-256 ECDSA key, so pass public key files of these
      // two kinds only.
      const std::string Type =
          Rest.find("ED25519") != std::string::npos ? "ssh-ed25519" : "ecdsa-sha2-nistp256";
      if (!Entries.empty()) Entries += ",";
      Entries += "[127.0.0.1]:" + std::to_string(Server->Port()) + " " + Type + " " + Fp;
    }
    DoneQVUtilsSettings();
    const std::string Ini = Dir + "/settings.ini";
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // TQVIniFile opens it.
    std::ofstream(Ini) << "[Main]\r\nKnownSSHHosts=" << Entries << "\r\n";
    QVUseIniWrite = new TQVIniFile(FromNative(Ini));
  }
  // Puts user and password into the session's profile, so the URLs in the requests can do without
  // them.
  void BrowseProfile() {
    auto P = std::make_shared<tSyncProfileRun>(u"Sftp");
    P->StoredLeftPath = UTF8Decode(Dir);
    P->StoredRightPath =
        UTF8Decode("sftp://" + Server->PasswordUser() + ":" + Server->Password() +
                   "@127.0.0.1:" + std::to_string(Server->Port()) + Server->Data());
    P->RightFTPSettings.FTPMethod = 3; // SFTP, as the editor's protocol dialog sets it
    Session()->FBrowseDummyProfile = P;
  }
  // A root request asked again while the browser is told to retry.
  AnsiString ListRoot(const std::string& Url) {
    AnsiString Reply;
    // Asks until the reply is no longer "RETRY: ". After 60 seconds the last reply is returned as
    // it is, and the caller's comparison then fails and shows it.
    Within(60, [&] {
      Reply = List(Url, "&isroot=true&withsel=true&side=right");
      return Reply.rfind("RETRY: ", 0) != 0;
    });
    return Reply;
  }
  std::unique_ptr<peers::TSshServer> Server;
};

TEST_F(WebListingSftp, TheStoredHostKeyLetsItListAndAChangedOneIsRefused) {
  // Both kinds of host key are entered, because client and server agree on one of them while
  // connecting and either may be used.
  Trust({Server->HostKeyPub("ed25519"), Server->HostKeyPub("ecdsa")});
  BrowseProfile();
  const std::string Url = "sftp://127.0.0.1:" + std::to_string(Server->Port()) + Server->Data();
  const std::string U = Replaced(Url, "/", "\\/");
  const std::string V = Replaced(Replaced(Server->Data(), "/", "\\\\"), "\\\\", "\\\\");
  const AnsiString Listed = ListRoot(Url);
  // The label holds the whole URL, but the value has just the path on the server, without scheme
  // and host. At this root "checked" stands before "value", the other way round from a local root.
  EXPECT_EQ(Listed, "[{\"label\":\"" + U + "\",\"checked\":\"false\",\"value\":\"" + V +
                        "\",\"expanded\":\"false\",\"items\":[" +
                        "{\"label\":\"Music\",\"value\":\"" + V +
                        "\\\\Music\",\"checked\":false,"
                        "\"expanded\":false,\"items\":[{\"label\":\"Loading...\",\"value\":"
                        "\"directorylisting.htm?path=" +
                        U + "\\/Music\\u0026token=" + UTF8Encode(Token) +
                        "\\u0026isroot=false\\u0026withsel=true\\u0026side=right\"}]}, "
                        "{\"label\":\"docs\",\"value\":\"" +
                        V +
                        "\\\\docs\",\"checked\":false,"
                        "\"expanded\":false,\"items\":[{\"label\":\"Loading...\",\"value\":"
                        "\"directorylisting.htm?path=" +
                        U + "\\/docs\\u0026token=" + UTF8Encode(Token) +
                        "\\u0026isroot=false\\u0026withsel=true\\u0026side=right\"}]}]}]");
  // The next level goes over the same connection.
  EXPECT_EQ(List(Url + "/docs", "&isroot=false&side=right").substr(0, 20),
            "[{\"label\":\"deeper\",\"");
  // The password is in the profile's path that the connection uses, and it must not get into a
  // reply.
  EXPECT_EQ(Listed.find(Server->Password()), std::string::npos);

  // Another key stands for this server now: refused, and not stored.
  Call("post_freebrowsedummy.php", "token=" + UTF8Encode(Token));
  // Both kinds are made anew, so the server's key differs from the stored one whichever kind is
  // agreed on.
  const std::string Other = Dir + "/other_ed25519";
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + Other + "' >/dev/null").c_str()),
            0);
  ASSERT_EQ(
      std::system(
          ("ssh-keygen -q -t ecdsa -b 256 -N '' -f '" + Dir + "/other_ecdsa' >/dev/null").c_str()),
      0);
  Trust({Other + ".pub", Dir + "/other_ecdsa.pub"});
  // Read after Trust has written the file and before the connection, so that it can be compared
  // afterwards.
  const std::string Before = [&] {
    std::ifstream In(Dir + "/settings.ini");
    return std::string(std::istreambuf_iterator<char>(In), {});
  }();
  BrowseProfile();
  const AnsiString Refused = ListRoot(Url);
  EXPECT_EQ(Refused.rfind("ERROR: Connection problem: ", 0), 0u) << Refused;
  EXPECT_NE(Refused.find("has changed"), std::string::npos) << Refused;
  // The refusal must come before any listing: not one folder name of the server may appear in it.
  EXPECT_EQ(Refused.find("docs"), std::string::npos) << Refused;
  EXPECT_EQ(Refused.find(Server->Password()), std::string::npos) << Refused;
  std::ifstream In(Dir + "/settings.ini");
  // The file is the same byte for byte, so the server's key was not added or put in place of the
  // stored one.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(In), {}), Before);
}

// A storage's containers (S3 buckets on s3rver) for the picker's first step,
// then the folders of one bucket.
class WebListingContainers : public WebListing {
protected:
  void SetUp() override {
    WebListing::SetUp();
    RegisterProgramSides();
    std::string Error;
    ASSERT_TRUE(Server.Start(Dir, Error)) << Error;
    auto Door = peers::BackDoorClient(Server);
    // Created in reverse order, so the sorted reply cannot simply be the order of creation.
    for (const char* B : {"zeta-bucket", "alpha-bucket"})
      Door->CreateBucket(B, blStandard);
    // The two ways a folder can exist in a bucket, which has only keys: an empty object whose key
    // ends in "/", and a longer key that has the folder's name in its middle.
    for (const char* K : {"data/Photos/", "data/Notes/x.txt"}) {
      TStringStream Body(std::string{});
      Door->PutS3Object("alpha-bucket", K, &Body, true, false, false, 0, false, 0);
    }
  }
  void TearDown() override {
    Server.Stop();
    WebListing::TearDown();
  }
  peers::TS3rver Server;
};

TEST_F(WebListingContainers, TheBucketsComeSortedAndABucketListsItsFolders) {
  auto P = std::make_shared<tSyncProfileRun>(u"Buckets");
  P->StoredLeftPath = UTF8Decode(Dir);
  P->StoredRightPath = UTF8Decode(peers::S3rverUrl(Server.Host(), "alpha-bucket"));
  P->RightFTPSettings.FTPMethod = 6;
  P->RightFTPSettings.FTPFlags = s3fAmazonCompatible | s3fPlainHttp;
  Session()->FBrowseDummyProfile = P;
  // The bucket stands where a user name would be, and the URL holds no keys; the connection
  // details come from the profile.
  const std::string Url = "S3://alpha-bucket@" + Server.Host() + "/data";
  AnsiString Reply;
  // The lambda stores each reply outside itself, so the last one is there to compare when the
  // retries are over.
  ASSERT_TRUE(Within(60, [&] {
    Reply = List(Url, "&isroot=true&what=container&side=right");
    return Reply.rfind("RETRY: ", 0) != 0;
  }));
  // The buckets come with empty items and no loading URL: this first step offers names to pick
  // from, and the folders are asked for separately.
  EXPECT_EQ(Reply, R"([{"label":"Containers","expanded":"true","items":[)"
                   R"({"id":"alpha-bucket","label":"alpha-bucket","items":[]}, )"
                   R"({"id":"zeta-bucket","label":"zeta-bucket","items":[]}]}])");
  EXPECT_EQ(Reply.find(peers::kS3rverSecret), std::string::npos);
  const AnsiString Folders = List(Url, "&isroot=false&side=right");
  // The compared text stops at the first letter of "items". Photos is then looked for as a later
  // node, which also shows that it comes after Notes.
  EXPECT_EQ(Folders.substr(0, 20), "[{\"label\":\"Notes\",\"i") << Folders;
  EXPECT_NE(Folders.find("}, {\"label\":\"Photos\",\"items\""), std::string::npos) << Folders;
}
