// The Azure blob client's byte-exact texts: the SharedKey string to sign and
// signature, the shared access signature, the request URLs, block IDs and
// block lists, the name rules and the dates, without a server.
#include <gtest/gtest.h>

#include "DateUtils.h"
#include "SBWinAzureDataStorage.h"
#include "peers/AzureServers.h"

namespace {

// Puts a client into the emulator's setup. With DevMode on, the signed resource names the account
// twice, as in "/devstoreaccount1/devstoreaccount1/c1/...", so the name, the key and the mode have
// to be set together for the expected texts to match.
void SetEmulator(TElWinAzureDataStorage& C) {
  C.AccountName = peers::kAzuriteAccount;
  C.AccountKey = peers::kAzuriteKey;
  C.DevMode = true;
}

// Expected values from tests/protocols/azure_signing_vectors.py (python3
// hmac, hashlib and base64 only), pasted here.
const char* const kPutStringToSign =
    "PUT\n\n\n11\n\ntext/plain\n\n\n\n\n\n\nx-ms-blob-type:BlockBlob\nx-ms-date:Sun, 20 Dec 2026 "
    "09:30:00 GMT\nx-ms-meta-a:1\nx-ms-meta-a-b:2\nx-ms-meta-a1:3\nx-ms-meta-note:two "
    "blanks\nx-ms-version:2016-05-31\n/devstoreaccount1/devstoreaccount1/c1/dir/a%20b.txt";
// Base64 of the 32-byte HMAC-SHA256 of the text above under the emulator's key. Text and signature
// belong together: a change to one needs a new value for the other.
const char* const kPutSignature = "e4iBH7aw76xXjNEbgMF2DB2WhqJ0p9tEmiHlhbTzW1w=";
// The empty lines are the standard headers a request may carry. An absent header still takes its
// line, since the service reads them by position.
const char* const kListStringToSign =
    "GET\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:Sun, 20 Dec 2026 09:30:00 "
    "GMT\nx-ms-version:2016-05-31\n/acct/\ncomp:list,x\nprefix:a/b";
const char* const kListSignature = "UXkhJwGujGUA+6oM1gY0SxdnqIpueuDDqo3QGIw7gIc=";
// The line after "r" is the missing start time. The empty lines around the version likewise hold
// the places of optional fields that were not given.
const char* const kSasBlobStringToSign =
    "r\n\n2026-12-21T10:00:00Z\n/blob/acct/c/d/b b\n\n\n\n2016-05-31\n\n\n\n\n";
// Percent-encoded, unlike the SharedKey signatures above, because it is compared as the sig value
// of a query: %2F is "/", %2B is "+" and %3D is "=".
const char* const kSasBlobSignature = "QFFV%2FjBNjEfRACikQcE%2BAl2zkaEqtAfv7EcXxBIiFaA%3D";
// The first line is empty because the stored policy "readers" brings the permissions. The account
// stands once in this resource even for the emulator, while the SharedKey resource repeats it.
const char* const kSasContainerStringToSign =
    "\n2026-12-20T09:00:00Z\n2026-12-21T09:00:00Z\n/blob/devstoreaccount1/pol\nreaders\n\n\n2016-"
    "05-31\n\n\n\n\n";
const char* const kSasContainerSignature = "BA%2B4F6bKWLFQJDuh2iURBjLIukG6OB4MISDwZVDhK%2B4%3D";

// Header names that are prefixes of one another sort as the service sorts
// them (the shorter first, whatever character follows), and runs of blanks
// become one blank.
TEST(AzureSigning, SharedKeyOfABlobWriteMatchesTheIndependentScript) {
  TElWinAzureDataStorage C;
  SetEmulator(C);
  // Given out of order on purpose. Comparing whole lines would put "a-b" and "a1" before "a",
  // since "-" and "1" are lower bytes than ":"; the expected order a, a-b, a1 needs the names
  // compared without the colon.
  const TAzureLines Headers{"x-ms-blob-type: BlockBlob",
                            "x-ms-meta-a-b: 2",
                            "x-ms-meta-a: 1",
                            "x-ms-meta-a1: 3",
                            "x-ms-meta-note: two  \t blanks",
                            "x-ms-date: Sun, 20 Dec 2026 09:30:00 GMT",
                            "x-ms-version: 2016-05-31"};
  // The blob name is passed already encoded and goes into the resource unchanged. Type and length
  // are arguments of their own, not headers: 11 lands on the fourth line, text/plain on the sixth.
  const std::string S =
      C.SharedKeyStringToSign("PUT", "c1", "dir/a%20b.txt", {}, "text/plain", 11, Headers);
  EXPECT_EQ(S, kPutStringToSign);
  // Signs the text just built, so when the comparison above fails this one fails with it; look at
  // the text first.
  EXPECT_EQ(C.ComputeSharedKeySignature(S), kPutSignature);
}

// The account-level list: no path after the host, the resource "/" +
// account + "/", a repeated query name as one line of joined values, values
// percent-decoded; a GET signs no length whatever it is given.
TEST(AzureSigning, SharedKeyOfTheContainerListMatchesTheIndependentScript) {
  TElWinAzureDataStorage C;
  C.AccountName = "acct";
  C.AccountKey = peers::kAzuriteKey;
  // The two comp values are apart on purpose: signing has to gather them into "comp:list,x", while
  // the URL below keeps both items, in this order and still encoded.
  const TAzureLines Q{"comp=list", "prefix=a%2Fb", "comp=x"};
  // The 77 is the length that has to vanish: the fourth line of the expected text stays empty.
  const std::string S = C.SharedKeyStringToSign(
      "GET", "", "", Q, "", 77,
      {"x-ms-date: Sun, 20 Dec 2026 09:30:00 GMT", "x-ms-version: 2016-05-31"});
  EXPECT_EQ(S, kListStringToSign);
  EXPECT_EQ(C.ComputeSharedKeySignature(S), kListSignature);
  C.UseSSL = true;
  EXPECT_EQ(C.GetURLScheme() + C.BuildRequestURL(true, "acct", "", "", Q, "", false),
            "https://acct.blob.core.windows.net?comp=list&prefix=a%2Fb&comp=x");
}

TEST(AzureSigning, SharedAccessSignaturesMatchTheIndependentScript) {
  TElWinAzureDataStorage C;
  C.AccountName = "acct";
  C.AccountKey = peers::kAzuriteKey;
  TElWinAzureSingleAccessPolicy Read;
  // No start time is set, so the signed text gets an empty line for it and the query has no st
  // item.
  Read.ExpiryTime = EncodeDateTime(2026, 12, 21, 10, 0, 0, 0);
  Read.Permissions = "r";
  // The blob name as it is: the service signs the decoded path.
  C.UseURLEncoding = true;
  EXPECT_EQ(C.SharedAccessStringToSign("c", "d/b b", Read), kSasBlobStringToSign);
  // The times are signed with plain colons but written to the query as %3A. A blob name gives
  // sr=b; the empty name further down gives sr=c.
  EXPECT_EQ(C.CreateSharedAccessSignature("c", "d/b b", Read),
            std::string("se=2026-12-21T10%3A00%3A00Z&sp=r&sv=2016-05-31&sr=b&sig=") +
                kSasBlobSignature);

  // The same client goes on with another account, and UseURLEncoding stays on from above, which
  // the %3A in the next query relies on.
  SetEmulator(C);
  TElWinAzureSingleAccessPolicy Stored;
  Stored.ID = "readers";
  Stored.StartTime = EncodeDateTime(2026, 12, 20, 9, 0, 0, 0);
  Stored.ExpiryTime = EncodeDateTime(2026, 12, 21, 9, 0, 0, 0);
  EXPECT_EQ(C.SharedAccessStringToSign("pol", "", Stored), kSasContainerStringToSign);
  // A policy with an ID and no permissions yields si=readers and no sp item.
  EXPECT_EQ(
      C.CreateSharedAccessSignature("pol", "", Stored),
      std::string("st=2026-12-20T09%3A00%3A00Z&se=2026-12-21T09%3A00%3A00Z&sv=2016-05-31&sr=c&"
                  "si=readers&sig=") +
          kSasContainerSignature);
}

// Where each request goes: the emulator's path style repeats the account in
// the signed resource; encoded names are encoded in both; a signature
// follows the query.
TEST(AzureSigning, RequestUrlsAndSignedResources) {
  struct TCase {
    bool DevMode, Encode;
    std::string Endpoint, Container, Blob;
    TAzureLines Query;
    std::string Signature, Url, Resource;
  };
  // An empty Endpoint leads to the emulator's local address or to the account's own host; a given
  // one replaces scheme, host and port. The signature is joined with "?" when there is no query
  // and with "&" after one.
  const TCase Cases[] = {
      {true,
       false,
       "",
       "c",
       "b",
       {},
       "",
       "https://127.0.0.1:10000/devstoreaccount1/c/b",
       "/devstoreaccount1/devstoreaccount1/c/b"},
      {true,
       false,
       "http://127.0.0.1:4711",
       "c",
       "b",
       {"comp=block", "blockid=MDA%3D"},
       "",
       "http://127.0.0.1:4711/devstoreaccount1/c/b?comp=block&blockid=MDA%3D",
       "/devstoreaccount1/devstoreaccount1/c/b\nblockid:MDA=\ncomp:block"},
      {false,
       true,
       "",
       "c",
       "a b/c+%#\xC3\xBC",
       {},
       "",
       "https://acct.blob.core.windows.net/c/a%20b%2Fc%2B%25%23%C3%BC",
       "/acct/c/a%20b%2Fc%2B%25%23%C3%BC"},
      {false,
       false,
       "",
       "c",
       "x",
       {},
       "sp=r&sig=abc",
       "https://acct.blob.core.windows.net/c/x?sp=r&sig=abc",
       "/acct/c/x"},
      {false,
       false,
       "",
       "c",
       "",
       {"restype=container"},
       "sr=c&sig=abc",
       "https://acct.blob.core.windows.net/c?restype=container&sr=c&sig=abc",
       "/acct/c\nrestype:container"},
  };
  // A new client for each case, so no setting carries over. No key is needed, as nothing is signed
  // here.
  for (const TCase& K : Cases) {
    TElWinAzureDataStorage C;
    C.AccountName = K.DevMode ? peers::kAzuriteAccount : "acct";
    C.DevMode = K.DevMode;
    C.UseURLEncoding = K.Encode;
    C.Endpoint = K.Endpoint;
    EXPECT_EQ(C.GetURLScheme() + C.BuildRequestURL(true, C.AccountName, K.Container, K.Blob,
                                                   K.Query, K.Signature, false),
              K.Url);
    // The query items are signed decoded and sorted by name: comp=block, blockid=MDA%3D becomes
    // blockid:MDA= and then comp:block. The access signature is not passed in, so it is no part of
    // the resource.
    EXPECT_EQ(C.GetCanonicalizedResource(K.Container, K.Blob, K.Query), K.Resource) << K.Url;
  }
}

// The number is padded to ten digits before encoding, so 1 and 50000 both give 16 characters. The
// service requires block IDs of equal length within one blob.
TEST(AzureSigning, BlockIDsAndTheBlockListAreByteExact) {
  // Base64 of "0000000001", "0000000002", "0000050000".
  EXPECT_EQ(TElWinAzureDataStorage::BlockID(1), "MDAwMDAwMDAwMQ==");
  EXPECT_EQ(TElWinAzureDataStorage::BlockID(2), "MDAwMDAwMDAwMg==");
  EXPECT_EQ(TElWinAzureDataStorage::BlockID(50000), "MDAwMDA1MDAwMA==");
  EXPECT_EQ(TElWinAzureDataStorage::BlockListXml({"MDAwMDAwMDAwMQ==", "MDAwMDAwMDAwMg=="}),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList><Latest>MDAwMDAwMDAwMQ==</"
            "Latest><Latest>MDAwMDAwMDAwMg==</Latest></BlockList>");
  // An ID is text of the document: escaped.
  EXPECT_EQ(TElWinAzureDataStorage::BlockListXml({"a<&>"}),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList><Latest>a&lt;&amp;&gt;</"
            "Latest></BlockList>");
}

TEST(AzureSigning, NameRulesRefuseWithTheirMessages) {
  const std::string L63(63, 'a'), L64(64, 'a');
  // Both length limits are tried from each side: 3 and 63 characters pass, 2 and 64 do not. A dash
  // needs a letter or digit on both sides, which refuses "ab--c" and "ab.-c" but lets "a-b.c"
  // through.
  for (const auto& [Name, Ok] : {std::pair<std::string, bool>{"abc", true},
                                 {"a-b.c", true},
                                 {L63, true},
                                 {"ab", false},
                                 {L64, false},
                                 {"-abc", false},
                                 {"abc-", false},
                                 {"ab--c", false},
                                 {"ab.-c", false},
                                 {"Abc", false},
                                 {"aBc", false},
                                 {"a_c", false}}) {
    if (Ok) {
      EXPECT_NO_THROW(TElWinAzureDataStorage::ValidateContainerName(Name)) << Name;
      continue;
    }
    try {
      TElWinAzureDataStorage::ValidateContainerName(Name);
      // Reports a name that was wrongly accepted without ending the test, so the remaining names
      // are still tried.
      ADD_FAILURE() << Name << " passed";
    } catch (const EElWinAzureDataStorageError& E) {
      EXPECT_EQ(E.ErrorCode, 129040) << Name;
      EXPECT_STREQ(E.what(), "Invalid container name") << Name;
    }
  }
  const std::string B1024(1024, 'b'), B1025(1025, 'b');
  // Characters, not bytes: 1024 two-byte characters pass.
  std::string U1024;
  // Makes 2048 bytes, more than the refused B1025 has, so a rule that counted bytes would fail on
  // this name.
  for (int i = 0; i < 1024; ++i)
    U1024 += "\xC3\xBC";
  for (const auto& [Name, Ok] : {std::pair<std::string, bool>{"x", true},
                                 {B1024, true},
                                 {U1024, true},
                                 {"", false},
                                 {B1025, false}}) {
    if (Ok) {
      EXPECT_NO_THROW(TElWinAzureDataStorage::ValidateObjectName(Name)) << Name.size();
      continue;
    }
    try {
      TElWinAzureDataStorage::ValidateObjectName(Name);
      ADD_FAILURE() << Name.size() << " passed";
    } catch (const EElWinAzureDataStorageError& E) {
      // The code is the same as for a container name; only the message tells the two refusals
      // apart.
      EXPECT_EQ(E.ErrorCode, 129040);
      EXPECT_STREQ(E.what(), "Invalid blob name");
    }
  }
}

TEST(AzureSigning, HttpDatesAndPercentEncoding) {
  // Hour, minute and second have one digit each, to show the padding with zeros; the date below
  // does the same for the day.
  const TDateTime T = EncodeDateTime(2026, 12, 20, 9, 5, 7, 0);
  EXPECT_EQ(AzureHttpDate(T), "Sun, 20 Dec 2026 09:05:07 GMT");
  EXPECT_EQ(AzureHttpDate(EncodeDateTime(1994, 11, 6, 8, 49, 37, 0)),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  TDateTime Back = 0;
  ASSERT_TRUE(AzureTryParseHttpDate("Sun, 20 Dec 2026 09:05:07 GMT", Back));
  // Compared as text, to the second: a TDateTime is a floating-point count of days, and the parsed
  // value need not equal the encoded one bit for bit.
  EXPECT_EQ(AzureHttpDate(Back), AzureHttpDate(T));
  // In order: nothing, no date at all, a day out of range, an unknown month, and a time without
  // seconds.
  for (const char* Bad : {"", "yesterday", "Sun, 32 Dec 2026 09:05:07 GMT",
                          "Sun, 20 Foo 2026 09:05:07 GMT", "Sun, 20 Dec 2026 09:05 GMT"})
    EXPECT_FALSE(AzureTryParseHttpDate(Bad, Back)) << Bad;
  // Only the unreserved characters stay. A blank becomes %20 and not "+", and a character beyond
  // ASCII is encoded byte by byte, in upper-case hex.
  EXPECT_EQ(AzurePercentEncode("a-._~Z9 /+=%\xC3\xBC"), "a-._~Z9%20%2F%2B%3D%25%C3%BC");
}

} // namespace

namespace {

// Stored access policies as the service reads them: nothing between
// elements, texts escaped, times without a fraction (encoded when asked),
// an entry that cannot be read dropped on loading.
TEST(AzureSigning, StoredAccessPoliciesAsXml) {
  const std::string Head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
  TElWinAzureAccessPolicy P;
  EXPECT_EQ(P.SaveToXml(), Head + "<SignedIdentifiers></SignedIdentifiers>");
  // AddPolicy returns the index of the new entry. With only an ID set, the entry is still written,
  // with an empty AccessPolicy element.
  TElWinAzureSingleAccessPolicy& A = P.GetAccessPolicy(P.AddPolicy());
  A.ID = "r&<d>";
  EXPECT_EQ(P.SaveToXml(),
            Head + "<SignedIdentifiers><SignedIdentifier><Id>r&amp;&lt;d&gt;</Id>"
                   "<AccessPolicy></AccessPolicy></SignedIdentifier></SignedIdentifiers>");
  TElWinAzureSingleAccessPolicy& B = P.GetAccessPolicy(P.AddPolicy());
  B.StartTime = EncodeDateTime(2026, 1, 2, 3, 4, 5, 0);
  B.ExpiryTime = EncodeDateTime(2026, 2, 3, 4, 5, 6, 0);
  B.Permissions = "rw";
  P.UseURLEncoding = true;
  // Saving changes the policy: B has no ID yet and gets one here, so the checks on B.ID have to
  // come after this call.
  const std::string Xml = P.SaveToXml();
  // An empty ID is made once and kept.
  ASSERT_EQ(B.ID.size(), 32u);
  EXPECT_EQ(B.ID.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(P.SaveToXml(), Xml);
  // Only a part is searched for, because the made ID before it is not known in advance.
  EXPECT_NE(Xml.find("<Start>2026-01-02T03%3A04%3A05Z</Start><Expiry>2026-02-03T04%3A05%3A06Z</"
                     "Expiry><Permission>rw</Permission>"),
            std::string::npos)
      << Xml;

  // The second entry's policy has no start: dropped; the others stay.
  TElWinAzureAccessPolicy L;
  // The first entry mixes both forms of time, a plain one with a seven-digit fraction and a
  // percent-encoded one, and both have to be read. The third has no AccessPolicy at all, which is
  // allowed, unlike a policy that lacks its start.
  L.LoadFromXml(Head + "<SignedIdentifiers><SignedIdentifier><Id>one</Id><AccessPolicy><Start>"
                       "2026-01-02T03:04:05.0000000Z</Start><Expiry>2026-02-03T04%3A05%3A06Z</"
                       "Expiry><Permission>r</Permission></AccessPolicy></SignedIdentifier>"
                       "<SignedIdentifier><Id>two</Id><AccessPolicy><Expiry>2026-02-03T04:05:06Z"
                       "</Expiry></AccessPolicy></SignedIdentifier><SignedIdentifier><Id>three</"
                       "Id></SignedIdentifier></SignedIdentifiers>");
  // Ends the test on a wrong count, since the lines below index the entries. With "two" dropped,
  // "three" moves up to index 1.
  ASSERT_EQ(L.Count(), 2);
  EXPECT_EQ(L.GetAccessPolicy(0).ID, "one");
  EXPECT_EQ(AzureHttpDate(L.GetAccessPolicy(0).StartTime), "Fri, 02 Jan 2026 03:04:05 GMT");
  EXPECT_EQ(AzureHttpDate(L.GetAccessPolicy(0).ExpiryTime), "Tue, 03 Feb 2026 04:05:06 GMT");
  EXPECT_EQ(L.GetAccessPolicy(1).ID, "three");
  // Zero is the time of a policy that has none.
  EXPECT_EQ(L.GetAccessPolicy(1).ExpiryTime, 0);
  // Another root leaves the policies as they were.
  try {
    L.LoadFromXml(Head + "<Other/>");
    ADD_FAILURE() << "loaded";
  } catch (const EElWinAzureDataStorageError& E) {
    EXPECT_EQ(E.ErrorCode, 129035);
  }
  // The count still being 2 shows that the refused document did not empty the list before its root
  // was checked.
  EXPECT_EQ(L.Count(), 2);
}

} // namespace
