// The result collections of the WebDAV client and its error class.
#include <gtest/gtest.h>

#include "QVWebDavResults.h"
#include "WebDavTestSupport.h"

namespace {

using webdavtest::CaughtWebDAVError;
using webdavtest::ReadFixture;

TEST(WebDavResults, NameSpacesFindTheDavPrefixExactly) {
  TQVWebDAVNameSpaceList L;
  // GetDavPrefix throws when no entry matches, while ItemByNameSpace below answers null.
  EXPECT_EQ(CaughtWebDAVError([&] { L.GetDavPrefix(); }).ErrorCode, -200);
  EXPECT_STREQ(CaughtWebDAVError([&] { L.GetDavPrefix(); }).what(), "Can not find DAV: namespace");
  L.Add("lp1", "http://apache.org/dav/props/");
  L.Add("d", "DAV:");
  L.Add("X", "DAV:");
  // Two prefixes stand for DAV: here, and the one added first wins, "d" before "X".
  EXPECT_EQ(L.GetDavPrefix(), "d");
  // Name spaces are compared exactly.
  EXPECT_EQ(L.ItemByNameSpace("dav:"), nullptr);
  EXPECT_EQ(L.ItemByNameSpace("http://apache.org/dav/props/")->Prefix, "lp1");

  TQVWebDAVNameSpaceList Copy;
  Copy.Add("old", "urn:old");
  // Assign replaces what the target held: one old entry goes and three come in their order, so the
  // count is 3, not 4.
  Copy.Assign(L);
  ASSERT_EQ(Copy.Count(), 3);
  EXPECT_EQ(Copy[2]->Prefix, "X");
  EXPECT_EQ(Copy.ItemByNameSpace("urn:old"), nullptr);
}

TEST(WebDavResults, PropertyNamesAreQualifiedAndFoundByTheirLocalName) {
  TQVWebDAVNameSpaceList NS;
  NS.Add("D", "DAV:");
  NS.Add("Z", "urn:schemas-microsoft-com:");
  TQVWebDAVPropertyList L(NS);
  // An empty name space stands for DAV:, whose prefix is looked up in NS.
  EXPECT_EQ(L.QualifyPropertyName("getetag", ""), "D:getetag");
  EXPECT_EQ(L.QualifyPropertyName("Win32LastModifiedTime", "urn:schemas-microsoft-com:"),
            "Z:Win32LastModifiedTime");
  // A name that already has a prefix is returned as it is, so the unknown name space does not
  // matter; the bare "x" below needs the lookup and throws.
  EXPECT_EQ(L.QualifyPropertyName("lp1:getetag", "urn:nowhere"), "lp1:getetag");
  const EQVWebDAVError E = CaughtWebDAVError([&] { L.QualifyPropertyName("x", "urn:nowhere"); });
  EXPECT_EQ(E.ErrorCode, -200);
  EXPECT_STREQ(E.what(), "Can not find urn:nowhere namespace");

  L.Add()->Fill("/dav/a%20b", 200, "OK", "getetag", "\"1\"");
  L.Add()->Fill("/DAV/A%20B", 200, "OK", "getlastmodified", "Sun, 20 Dec 2026 06:05:54 GMT");
  // Both entries match this path, since letter case is ignored even in the escape's hex digits
  // (%20b and %20B); the property name then picks the second.
  const TQVWebDAVProperty* P = L.FindItem("/Dav/A%20b", "getlastmodified", "");
  ASSERT_NE(P, nullptr);
  EXPECT_EQ(P->Value(), "Sun, 20 Dec 2026 06:05:54 GMT");
  // The entry was filled with the bare name, yet the qualified one finds it too.
  EXPECT_EQ(L.FindItem("/dav/a%20b", "D:getetag", "")->Value(), "\"1\"");
  EXPECT_EQ(L.FindItem("/dav/other", "getetag", ""), nullptr);
  // Two entries make 0 and 1 the valid indexes; 2 throws instead of giving null.
  EXPECT_THROW(L.Items(2), EListError);
}

TEST(WebDavResults, LocksAreFoundByUriInAnyLetterCase) {
  TQVWebDAVLockList L;
  TQVWebDAVLock* A = L.Add();
  A->Uri = "http://h/dav/File.TXT";
  EXPECT_EQ(L.ItemByUri("HTTP://H/DAV/file.txt"), A);
  // The whole URI has to match; one character short is not enough.
  EXPECT_EQ(L.ItemByUri("http://h/dav/file.tx"), nullptr);
  // The scope was never set, so this is what a new lock starts with.
  EXPECT_EQ(A->LockScope, wsExclusive);
  L.Delete(0);
  EXPECT_EQ(L.Count(), 0);
}

TEST(WebDavResults, CapabilitiesFromTheServersOptionsReplies) {
  // Splits at LF only, so a CR before it stays at the end of the line that ParseHeader receives.
  auto Lines = [](const std::string& Text) {
    std::vector<AnsiString> R;
    std::istringstream In(Text);
    for (std::string L; std::getline(In, L);)
      R.push_back(L);
    return R;
  };
  // Class is compared as one text with its commas and spaces, whereas the methods are split into
  // lists that keep the server's order. A reply without a Public field gives an empty list.
  const struct {
    const char* Reply;
    const char* Class;
    std::vector<AnsiString> Allowed, Public;
  } Cases[] = {
      {"lighttpd_options.txt",
       "1,2,3",
       {"PROPFIND", "DELETE", "MKCOL", "PUT", "MOVE", "COPY", "PROPPATCH", "LOCK", "UNLOCK",
        "OPTIONS", "GET", "HEAD", "POST"},
       {}},
      // Two DAV lines are one list.
      {"apache2_options.txt",
       "1,2, <http://apache.org/dav/propset/fs/1>",
       {"OPTIONS", "GET", "HEAD", "POST", "DELETE", "TRACE", "PROPFIND", "PROPPATCH", "COPY",
        "MOVE", "LOCK", "UNLOCK"},
       {}},
  };
  for (const auto& C : Cases) {
    // A new object for each reply, so that nothing carries over from the one before.
    TQVWebDAVCapabilities Caps;
    Caps.ParseHeader(Lines(ReadFixture(C.Reply)));
    EXPECT_EQ(Caps.WebDavClass(), C.Class) << C.Reply;
    EXPECT_EQ(Caps.AllowedMethods(), C.Allowed) << C.Reply;
    EXPECT_EQ(Caps.PublicMethods(), C.Public) << C.Reply;
  }

  TQVWebDAVCapabilities Caps;
  // One call covers several rules: the field name "dav" matches in lower case, blanks around
  // commas are trimmed as in "GET ,PUT", and the empty items of "A,,B," are dropped.
  Caps.ParseHeader(
      {"dav: 1, 2", "Allow: OPTIONS, GET ,PUT", "Public: A,,B,", "\tC", "", "Allow: DELETE"});
  EXPECT_EQ(Caps.WebDavClass(), "1, 2");
  EXPECT_EQ(Caps.AllowedMethods(), (std::vector<AnsiString>{"OPTIONS", "GET", "PUT"}));
  // A folded line continues the field; nothing after the empty line counts.
  EXPECT_EQ(Caps.PublicMethods(), (std::vector<AnsiString>{"A", "B", "C"}));
  Caps.Clear();
  EXPECT_TRUE(Caps.WebDavClass().empty() && Caps.AllowedMethods().empty());
}

TEST(WebDavResults, TheErrorIsAnHttpErrorWithItsCodeAndText) {
  // Thrown as the derived class but caught by reference to the base, so the object stays whole and
  // its reply text can still be reached.
  try {
    throw EQVWebDAVError("Bad server response", -201, "<reply/>");
  } catch (const EQVSocketOrHttpError& E) {
    EXPECT_EQ(E.ErrorCode, -201);
    EXPECT_STREQ(E.what(), "Bad server response");
    // Checked by pointer first, because the reference cast below would throw std::bad_cast on a
    // mismatch.
    ASSERT_NE(dynamic_cast<const EQVWebDAVError*>(&E), nullptr);
    EXPECT_EQ(dynamic_cast<const EQVWebDAVError&>(E).ResponseText(), "<reply/>");
  }
  // These tables are indexed by enum value, so their order must follow the enums.
  EXPECT_STREQ(WebDAVDepthText[wdInfinity], "infinity");
  EXPECT_STREQ(WebDAVLockScopeText[wsShared], "shared");
}

} // namespace
