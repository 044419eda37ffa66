/*
 * Drives the S3 client class against a real s3rver on this machine, and against a canned-reply
 * HTTP server where a test needs an answer of its own choosing. The fixture's tests run twice,
 * once for each signature version; each gets a fresh client, but the s3rver process and its
 * buckets are shared, so bucket names must not collide. Objects go up and come back through small
 * helpers that encode the names, and listings are read by searching the returned XML for tags and
 * following markers or tokens from page to page. Failures arrive as exceptions whose message is
 * compared, with the client's error lines as further detail.
 */
#include "US3Storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Classes.h"
#include "QVGlobal.h"
#include "QVMD5Utils.h"
#include "peers/S3Servers.h"
#include "protocols/ProtocolLogCapture.h"
#include "SysUtilsW.h"
#include "TestSupport.h"
#include "TextFiles.h"
#include "TinyHTTPServer.h"
#include "US3Signing.h"

namespace {

// In lower case, because the client's MD5Returned is compared with it as plain text.
std::string Md5Hex(const std::string& Data) {
  std::string H = MD5HexOfAnsi(Data);
  // The cast to unsigned char matters: tolower is undefined for negative values other than EOF.
  for (char& C : H)
    C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return H;
}

// Data that can be made again from its size and seed. The step of 131 is odd, so a run of 256
// bytes takes 256 different values, and i / 977 shifts the run now and then so that displaced
// blocks show. With seed 3 byte 0 is 21, byte 1 is 152 and byte 977 is (127987 + 21 + 1) & 0xFF =
// 9. Two seeds whose products with 7 differ modulo 256 give different bytes at every offset.
std::string Pattern(size_t Size, unsigned Seed) {
  std::string S(Size, '\0');
  for (size_t i = 0; i < Size; ++i)
    S[i] = static_cast<char>((i * 131 + Seed * 7 + i / 977) & 0xFF);
  return S;
}

// The texts of every element Tag in Xml, with the XML entities read.
std::vector<std::string> ElementTexts(const std::string& Xml, const std::string& Tag) {
  // A plain text search, not a parser: an opening tag with attributes is not found. That is enough
  // for the elements these tests read.
  std::vector<std::string> R;
  const std::string Open = "<" + Tag + ">", Close = "</" + Tag + ">";
  for (size_t P = Xml.find(Open); P != std::string::npos; P = Xml.find(Open, P)) {
    P += Open.size();
    const size_t E = Xml.find(Close, P);
    // An element that is never closed ends the search, and its text is dropped.
    if (E == std::string::npos) break;
    std::string T = Xml.substr(P, E - P), D;
    for (size_t i = 0; i < T.size(); ++i) {
      if (T[i] != '&') {
        D += T[i];
        continue;
      }
      const size_t Semi = T.find(';', i);
      // The name between "&" and ";": for "&amp;" at i = 0 the semicolon is at 4, so three
      // characters from position 1 give "amp".
      const std::string Ent = T.substr(i + 1, Semi - i - 1);
      if (Ent == "amp")
        D += '&';
      else if (Ent == "lt")
        D += '<';
      else if (Ent == "gt")
        D += '>';
      else if (Ent == "quot")
        D += '"';
      else if (Ent == "apos")
        D += '\'';
      else if (!Ent.empty() && Ent[0] == '#') {
        // "&#x41;" gives "#x41", read from its third character in base 16 as 65; "&#65;" is read
        // from its second character in base 10 and gives the same letter.
        const unsigned long Code =
            Ent[1] == 'x' ? std::stoul(Ent.substr(2), nullptr, 16) : std::stoul(Ent.substr(1));
        D += static_cast<char>(Code); // the servers here write only ASCII this way
      }
      // Leaves i on the semicolon, which the loop's increment then passes. What was decoded is not
      // read again, so "&amp;lt;" becomes the text "&lt;" and not "<".
      i = Semi;
    }
    R.push_back(D);
    // Goes on from the closing tag, which cannot match the opening one.
    P = E;
  }
  return R;
}

// A missing element and an empty one both give an empty string; ListAll relies on that to see that
// a page has no NextMarker.
std::string FirstText(const std::string& Xml, const std::string& Tag) {
  const std::vector<std::string> T = ElementTexts(Xml, Tag);
  return T.empty() ? std::string() : T[0];
}

using protocol_logs::ReadAll;
using protocol_logs::WithProtocolLog;

// One s3rver for the test program, each test in buckets of its own; started
// from the main thread, as a server ends with the thread that started it.
class S3Server {
public:
  // The first call starts the server, so it must come from the main thread. Tests with worker
  // threads meet this by making a client, or running SetUp, before they start any. A failed start
  // is kept and reported again at every later call.
  static peers::TS3rver& Get() {
    static S3Server Instance;
    EXPECT_TRUE(Instance.FStarted) << Instance.FError;
    return Instance.FServer;
  }

private:
  S3Server() { FStarted = FServer.Start(FDir.path(), FError); }
  // Declared before the server, so destroyed after it: the folder is there for as long as the
  // server may use it.
  TempDir FDir{"qvs3rver"};
  peers::TS3rver FServer;
  std::string FError;
  bool FStarted = false;
};

// The caller owns the client. Secret can be replaced by a wrong one to provoke a refusal, while
// the key id stays the one s3rver knows.
std::unique_ptr<TS3Storage> MakeClient(bool SigV4,
                                       const std::string& Secret = peers::kS3rverSecret) {
  auto C = std::make_unique<TS3Storage>(peers::kS3rverKey, Secret);
  C->SetHost(S3Server::Get().Host());
  // A new client speaks TLS until told otherwise, and s3rver is reached by plain http here.
  C->SetUseSSL(false);
  C->SetAmazonCompatible(true);
  // Version 4 for a region that needs it, Version 2 for one that does not.
  C->SetRegion(SigV4 ? "eu-central-1" : "us-east-1");
  C->SetSigV4(SigV4);
  C->SetTimeout(20000);
  return C;
}

// Takes the name as it is and encodes it here; a name encoded beforehand would be encoded twice. A
// failed request leaves as EAmazonS3Exception.
std::string Get(TS3Storage& C, const std::string& Bucket, const std::string& Name) {
  TStringStream S;
  C.GetS3Object(Bucket, S3UriEncode(Name, false), &S);
  return S.DataString();
}

// Returns nothing because ASSERT_TRUE needs a void function; a failed assertion leaves Put but not
// the test that called it. The last argument is the part number: 0 with a stream sends the whole
// object in one request.
void Put(TS3Storage& C, const std::string& Bucket, const std::string& Name,
         const std::string& Data) {
  TStringStream S(Data);
  ASSERT_TRUE(C.PutS3Object(Bucket, S3UriEncode(Name, false), &S, true, false, false, 0, false, 0));
}

// Every key below Prefix, page by page: markers or continuation tokens.
std::vector<std::string> ListAll(TS3Storage& C, const std::string& Bucket, int MaxKeys,
                                 bool UseNewListing, int& Pages, const std::string& Prefix = "") {
  std::vector<std::string> Keys;
  // Empty for the first page, then the marker or token that the page before it gave.
  std::string From;
  Pages = 0;
  for (;;) {
    TStringStream S;
    try {
      // The marker and prefix are encoded with true, which covers the slash as well, unlike the
      // object names in paths.
      C.ListBucketItems(Bucket, &S, S3UriEncode(From, true), S3UriEncode(Prefix, true), MaxKeys,
                        true, UseNewListing);
    } catch (const EAmazonS3Exception&) {
      // The exception's message is only the short reason, so the client's own error lines are
      // added to the failure before it is passed on.
      std::string Why;
      for (const std::string& L : C.Error())
        Why += L + "\n";
      ADD_FAILURE() << "page " << Pages + 1 << " from '" << From << "': " << Why;
      throw;
    }
    ++Pages;
    const std::string Xml = S.DataString();
    const std::vector<std::string> Page = ElementTexts(Xml, "Key");
    Keys.insert(Keys.end(), Page.begin(), Page.end());
    // The page limit ends the loop when a server says "more" for ever, for instance by giving the
    // same marker again.
    if (FirstText(Xml, "IsTruncated") != "true" || Pages > 1000) break;
    // Continuation tokens are taken as given. With markers the server may leave out NextMarker,
    // and then the last key of the page is where the next one starts.
    From = UseNewListing ? FirstText(Xml, "NextContinuationToken")
                         : (FirstText(Xml, "NextMarker").empty() ? Page.back()
                                                                 : FirstText(Xml, "NextMarker"));
  }
  return Keys;
}

// The parameter is the signature version: true for Version 4, false for Version 2.
class S3Client : public ::testing::TestWithParam<bool> {
protected:
  // Runs on the main thread before each test, which is where the shared server gets started. If
  // the assertion fails, the test's body is not run.
  void SetUp() override {
    ASSERT_TRUE(S3Server::Get().Running());
    C = MakeClient(GetParam());
  }
  // A bucket name of the test's own.
  std::string Bucket(const std::string& Stem) const {
    // Both runs of a test use the same server, so the suffix keeps them apart: "ranges" becomes
    // "ranges-v2" and "ranges-v4".
    std::string N = Stem + (GetParam() ? "-v4" : "-v2");
    return N;
  }
  std::string NewBucket(const std::string& Stem) {
    const std::string B = Bucket(Stem);
    C->CreateBucket(B, blStandard);
    return B;
  }
  std::unique_ptr<TS3Storage> C;
};

// Names with characters that mean something in a URL, repeated blanks, non-ASCII letters and a
// slash. The literal is cut into pieces because a hex escape takes every hex digit that follows:
// "\xAF" and "c" written together would be one escape. "empty object" is also compared by name in
// the test below, which gives it no bytes.
const std::string OddNames[] = {
    "plain.txt",
    "a b  c.txt",
    "plus+sign+.bin",
    "per%cent%20not-encoded",
    "quest?ion=1&x",
    "hash#tag#",
    "\xC3\x9C"
    "n\xC3\xAF"
    "c\xC3\xB6"
    "d\xC3\xA9 \xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC.txt",
    "dir/sub dir/file~_-.txt",
    "empty object",
};

// Takes each name through upload, download, size, checksum, copy, listing and deletion. Nine names
// are stored and six of them copied, so the listing must hold fifteen keys.
TEST_P(S3Client, ObjectsWithOddNamesGoAndComeBackByteForByte) {
  const std::string B = NewBucket("odd-names");
  std::vector<std::string> Expected;
  for (size_t i = 0; i < std::size(OddNames); ++i) {
    const std::string& Name = OddNames[i];
    SCOPED_TRACE(Name);
    try {
      // Size and seed both depend on the index, so an object returned under the wrong name cannot
      // match: index 0 has 1000 bytes, index 1 has 1777.
      const std::string Data = Name == "empty object" ? std::string() : Pattern(1000 + i * 777, i);
      Put(*C, B, Name, Data);
      EXPECT_EQ(C->MD5Returned(), Md5Hex(Data));
      EXPECT_GT(C->DateReturned(), 0.0);
      EXPECT_EQ(Get(*C, B, Name), Data);

      // Starts at a value no object can have, so a call that leaves it untouched is not taken for
      // the size 0 of the empty object.
      int64_t Size = -2;
      AnsiString Date;
      ASSERT_TRUE(C->GetS3SizeAndDate(B, S3UriEncode(Name, false), Size, Date));
      EXPECT_EQ(Size, static_cast<int64_t>(Data.size()));
      EXPECT_GT(ParseRFCDate(Date), 0.0) << Date;
      ASSERT_TRUE(C->GetS3MD5(B, S3UriEncode(Name, false)));
      EXPECT_EQ(C->MD5Returned(), Md5Hex(Data));

      // Noted before the jump below, so that names that are not copied are still expected in the
      // listing and deleted at the end.
      Expected.push_back(Name);
      // s3rver reads the copy source with decodeURI, which keeps "%2B",
      // "%23", "%3F", "%26" and "%3D" as they are: it finds no such source.
      if (Name.find_first_of("+#?&=") != std::string::npos) continue;
      const std::string Copy = Name + " copy";
      ASSERT_TRUE(C->CopyS3Object(B, S3UriEncode(Name, false), S3UriEncode(Copy, false), false));
      EXPECT_EQ(Get(*C, B, Copy), Data);
      Expected.push_back(Copy);
    } catch (const EAmazonS3Exception& E) {
      std::string Why;
      for (const std::string& L : C->Error())
        Why += L + "\n";
      FAIL() << UTF8Encode(E.Message()) << "\n" << Why;
    }
  }
  int Pages = 0;
  std::vector<std::string> Listed = ListAll(*C, B, 0, true, Pages);
  // Copies were noted right after their sources, which is not the server's order, so both lists
  // are sorted before they are compared.
  std::sort(Expected.begin(), Expected.end());
  std::sort(Listed.begin(), Listed.end());
  EXPECT_EQ(Listed, Expected);

  // Every object has to go, copies too: a bucket that still holds one is not deleted.
  for (const std::string& Name : Expected)
    EXPECT_TRUE(C->DeleteS3Object(B, S3UriEncode(Name, false))) << Name;
  int64_t Size = 0;
  AnsiString Date;
  try {
    C->GetS3SizeAndDate(B, S3UriEncode(OddNames[1], false), Size, Date);
    ADD_FAILURE() << "a deleted object still has a size";
  } catch (const EAmazonS3Exception& E) {
    EXPECT_EQ(UTF8Encode(E.Message()), "Not Found");
  }
  // The listing above used continuation tokens, this one uses markers, so an empty bucket and a
  // full one are each read in one of the two ways.
  EXPECT_EQ(ListAll(*C, B, 0, false, Pages), std::vector<std::string>());
  EXPECT_TRUE(C->DeleteBucket(B));
}

TEST_P(S3Client, BucketsAreListedCreatedAndDeleted) {
  const std::string B = Bucket("made-and-gone");
  // Asks the server anew at each call, so that the list shows the state after the latest change.
  const auto Names = [&] {
    TStringStream S;
    C->ListBuckets(&S);
    return ElementTexts(S.DataString(), "Name");
  };
  ASSERT_TRUE(C->CreateBucket(B, blStandard));
  std::vector<std::string> Now = Names();
  // Looks for this one bucket instead of comparing whole lists, as other tests leave buckets of
  // their own on the shared server.
  EXPECT_NE(std::find(Now.begin(), Now.end(), B), Now.end());

  // A bucket that holds an object is not deleted, and says why.
  Put(*C, B, "keep", "x");
  try {
    C->DeleteBucket(B);
    ADD_FAILURE() << "a bucket with an object was deleted";
  } catch (const EAmazonS3Exception& E) {
    EXPECT_EQ(UTF8Encode(E.Message()), "Conflict");
    ASSERT_FALSE(C->Error().empty());
    // The exception carries the bare reason, while the first error line puts "Http Result: "
    // before it.
    EXPECT_EQ(C->Error()[0], "Http Result: Conflict");
  }
  C->DeleteS3Object(B, "keep");
  EXPECT_TRUE(C->DeleteBucket(B));
  Now = Names();
  EXPECT_EQ(std::find(Now.begin(), Now.end(), B), Now.end());
  // Deleting a bucket that is gone must throw, not just return false.
  EXPECT_THROW(C->DeleteBucket(B), EAmazonS3Exception);
}

TEST_P(S3Client, RangesOfAnObject) {
  const std::string B = NewBucket("ranges");
  const std::string Data = Pattern(100000, 3);
  Put(*C, B, "r a+nge", Data);
  struct {
    // An offset and a count, not a first and last byte: {99990, 10} is the end of the 100000
    // bytes, offsets 99990 to 99999, and {12345, 54321} ends at offset 66665.
    int64_t Start, Length;
  } const Rows[] = {{0, 10}, {99990, 10}, {12345, 54321}, {0, 100000}};
  for (const auto& R : Rows) {
    TStringStream S;
    ASSERT_TRUE(C->GetS3Object(B, S3UriEncode("r a+nge", false), &S, R.Start, R.Length));
    EXPECT_EQ(S.DataString(), Data.substr(R.Start, R.Length)) << R.Start;
  }
}

// Goes through the three steps in the order they need: start the upload and get its id, send the
// parts under that id, then send the list of parts that joins them.
TEST_P(S3Client, MultipartUploadOfThreePartsSentByClientsOfTheirOwn) {
  const std::string B = NewBucket("multipart");
  const std::string Name = "big \xC3\xA4+#.bin";
  const std::string Key = S3UriEncode(Name, false);
  // The first two parts are equally long but differ in every byte, so parts joined in the wrong
  // order show. Amazon itself asks for at least 5 MiB in all but the last part; s3rver takes these
  // small ones.
  const std::string Parts[] = {Pattern(300000, 1), Pattern(300000, 2), Pattern(12345, 3)};

  // No stream and part number 0 start a multipart upload; the client keeps the id that the server
  // gave.
  ASSERT_TRUE(C->PutS3Object(B, Key, nullptr, true, false, false, 0, false, 0));
  const std::string Id = C->UploadID();
  ASSERT_FALSE(Id.empty());
  EXPECT_EQ(S3Server::Get().PendingUploads(B), 1);

  // Each part by a client of its own, as the part threads send them.
  std::string Document = "<CompleteMultipartUpload>";
  std::vector<std::thread> Threads;
  // One slot for each thread, so no lock is needed; they are read only after the joins.
  std::string ETags[3];
  std::string Failures[3];
  for (int i = 0; i < 3; ++i)
    Threads.emplace_back([&, i] {
      // An exception that leaves a thread's function ends the whole program, so it is kept as text
      // and checked later.
      try {
        auto P = MakeClient(GetParam());
        // This client did not start the upload, so it has to be told the id.
        P->SetUploadID(Id);
        TStringStream S(Parts[i]);
        // Part numbers begin at 1, since 0 stands for an upload that is not a part.
        P->PutS3Object(B, Key, &S, true, false, false, 0, false, i + 1);
        ETags[i] = P->MD5Returned();
      } catch (const std::exception& E) {
        Failures[i] = E.what();
      }
    });
  for (std::thread& T : Threads)
    T.join();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Failures[i], "") << i;
    EXPECT_EQ(ETags[i], Md5Hex(Parts[i])) << i;
    // MD5Returned gives the bare hex digits, so the quotes of the ETag are put back here. The
    // parts are listed by rising number.
    Document += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>\"" + ETags[i] +
                "\"</ETag></Part>";
  }
  Document += "</CompleteMultipartUpload>";
  TStringStream Doc(Document);
  // S3CompletePart in place of a part number makes the stream the closing document instead of
  // data.
  ASSERT_TRUE(C->PutS3Object(B, Key, &Doc, true, false, false, 0, false, S3CompletePart));
  EXPECT_EQ(Get(*C, B, Name), Parts[0] + Parts[1] + Parts[2]);
  EXPECT_EQ(S3Server::Get().PendingUploads(B), 0);
}

TEST_P(S3Client, PartsNeedTheIdOfTheirUpload) {
  TStringStream S("part");
  C->SetUploadID("");
  for (int32_t Part : {1, 2, S3CompletePart}) {
    try {
      C->PutS3Object("no-bucket", "k", &S, true, false, false, 0, false, Part);
      ADD_FAILURE() << Part;
    } catch (const EAmazonS3Exception& E) {
      EXPECT_EQ(UTF8Encode(E.Message()), "UploadID missing for multipart upload");
    }
  }
  // The refusal comes before anything is sent, which is why the bucket named above need not exist.
  EXPECT_EQ(C->RequestsSent(), 0);
}

// s3rver answers an abort of a multipart upload with "405 Method Not
// Allowed": the client reports that, never a done abort.
TEST_P(S3Client, AnAbortTheServerRefusesIsReportedNotTakenForDone) {
  const std::string B = NewBucket("aborted");
  ASSERT_TRUE(C->PutS3Object(B, "half", nullptr, true, false, false, 0, false, 0));
  TStringStream Part(Pattern(1000, 9));
  C->PutS3Object(B, "half", &Part, true, false, false, 0, false, 1);
  try {
    // The key is passed without encoding, so that "?" begins the query and is not made part of the
    // object's name.
    C->DeleteS3Object(B, "half?uploadId=" + C->UploadID());
    // Either outcome is accepted as long as report and server agree: after a success no upload may
    // be pending, after a refusal the one started above must still be.
    EXPECT_EQ(S3Server::Get().PendingUploads(B), 0) << "an abort that succeeded left its upload";
  } catch (const EAmazonS3Exception& E) {
    EXPECT_EQ(UTF8Encode(E.Message()), "Method Not Allowed");
    EXPECT_EQ(S3Server::Get().PendingUploads(B), 1);
  }
  // The pending uploads cannot be listed there either.
  TStringStream S;
  EXPECT_THROW(C->ListMultipartUploads(B, &S), EAmazonS3Exception);
}

// Every byte of a body is reported once as it moves, up and down.
TEST_P(S3Client, ProgressCountsEveryByteOnce) {
  const std::string B = NewBucket("progress");
  // 3145745 bytes: large enough to move in many pieces, with a size that is no round number so the
  // last piece may be short.
  const std::string Data = Pattern(3 * 1024 * 1024 + 17, 5);
  int64_t Up = 0, Down = 0;
  // Holds references to locals of this test although the client outlives them; that works because
  // no transfer follows the test's body.
  C->OnProgress = [&](TS3Transfer Direction, int64_t Bytes) {
    (Direction == TS3Transfer::Write ? Up : Down) += Bytes;
  };
  Put(*C, B, "counted", Data);
  EXPECT_EQ(Up, static_cast<int64_t>(Data.size()));
  EXPECT_EQ(Get(*C, B, "counted"), Data);
  EXPECT_EQ(Down, static_cast<int64_t>(Data.size()));
}

// A stop from another thread ends an upload under way at once and is
// reported as such; after ResetAbort the client works again.
TEST_P(S3Client, AStopEndsAnUploadUnderWay) {
  const std::string B = NewBucket("stopped");
  // At 1 MiB a second the 30 MiB below would need about half a minute, so the stop after 500 ms
  // meets an upload that is well under way.
  C->SendBytesPerSec = 1024 * 1024;
  const std::string Data = Pattern(30 * 1024 * 1024, 6);
  // The outcome is returned as text, and checked on the main thread. If an assertion leaves the
  // test early, the future's destructor still waits for the upload, so the data and the client
  // stay valid for it.
  auto Done = std::async(std::launch::async, [&]() -> std::string {
    try {
      TStringStream S(Data);
      C->PutS3Object(B, "cut", &S, true, false, false, 0, false, 0);
      return "no failure";
    } catch (const EAmazonS3Exception& E) {
      return UTF8Encode(E.Message());
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto Asked = std::chrono::steady_clock::now();
  C->Abort();
  ASSERT_EQ(Done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - Asked, std::chrono::seconds(3));
  // rfind with position 0 looks at the start alone: the message must begin with these words and
  // may go on.
  EXPECT_EQ(Done.get().rfind("Operation aborted", 0), 0u);
  // The next request goes out again. (s3rver keeps what it received of a
  // cut upload under its key; the client cannot undo that.)
  C->ResetAbort();
  Put(*C, B, "after", "fine");
  EXPECT_EQ(Get(*C, B, "after"), "fine");
}

INSTANTIATE_TEST_SUITE_P(Signatures, S3Client, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& I) {
                           // Becomes the end of the test's name, where GoogleTest allows no blanks
                           // or punctuation such as a dot.
                           return I.param ? "Version4" : "Version2";
                         });

// 250 objects, 10 to a page, read by markers and by continuation
// tokens: every key once, in the server's order, names with blanks, "+",
// "%", "?", "#" and non-ASCII letters among them.
TEST(S3ClientListing, ObjectsComePageByPage) {
  auto C = MakeClient(true);
  const std::string B = "many-objects";
  C->CreateBucket(B, blStandard);
  std::vector<std::string> Names;
  const char* const Odd[] = {"", " x", "+", "%", "?", "#", "\xC3\xA4", "/sub"};
  // The number has four digits and comes before the odd suffix, so the order by bytes is the order
  // by number: "k0000", "k0001 x", "k0002+" up to "k0007/sub", then "k0008".
  for (int i = 0; i < 250; ++i) {
    char N[16];
    std::snprintf(N, sizeof N, "k%04d", i);
    Names.push_back(N + std::string(Odd[i % std::size(Odd)]));
  }
  std::vector<std::thread> Threads;
  std::string Failure;
  std::mutex FailureLock;
  for (int t = 0; t < 4; ++t)
    Threads.emplace_back([&, t] {
      auto P = MakeClient(true);
      // Each of the four threads takes every fourth name from its own start, thread 1 for example
      // 1, 5 and 9, so no name is sent twice.
      for (size_t i = t; i < Names.size(); i += 4) {
        TStringStream S(Names[i]);
        try {
          P->PutS3Object(B, S3UriEncode(Names[i], false), &S, false, false, false, 0, false, 0);
        } catch (const std::exception& E) {
          // The text is shared by the threads, unlike the slots in the multipart test, so writing
          // it needs the lock.
          std::lock_guard<std::mutex> L(FailureLock);
          Failure = Names[i] + ": " + E.what();
          return;
        }
      }
    });
  for (std::thread& T : Threads)
    T.join();
  ASSERT_EQ(Failure, "");
  std::sort(Names.begin(), Names.end());
  // Taken after the uploads and before the listings, so that the differences at the end count the
  // listings alone.
  const int64_t Connections = C->ConnectionsOpened(), Requests = C->RequestsSent();
  for (const bool NewListing : {false, true}) {
    SCOPED_TRACE(NewListing ? "continuation tokens" : "markers");
    int Pages = 0;
    EXPECT_EQ(ListAll(*C, B, 10, NewListing, Pages), Names);
    // 250 keys at 10 a page make exactly 25 full pages: the last one must say that nothing
    // follows, or a 26th would be asked for.
    EXPECT_EQ(Pages, 25);
  }
  // A prefix with odd bytes, encoded with its slash.
  int Pages = 0;
  std::vector<std::string> Sub;
  for (const std::string& N : Names)
    if (N.compare(0, 3, "k01") == 0 && N.find("/sub") != std::string::npos) Sub.push_back(N);
  // "k01" matches k0100 to k0199, which is 100 keys and, at 7 a page, 15 requests. The keys ending
  // in "/sub" are those whose number leaves 7 when divided by 8, from k0103 to k0199, 13 in all.
  const std::vector<std::string> Listed = ListAll(*C, B, 7, true, Pages, "k01");
  std::vector<std::string> ListedSub;
  for (const std::string& N : Listed)
    if (N.find("/sub") != std::string::npos) ListedSub.push_back(N);
  EXPECT_EQ(ListedSub, Sub);
  // Counts the whole prefix, since the comparison above covers just the keys with a slash.
  EXPECT_EQ(Listed.size(), 100u);
  // One connection served the requests of the listings.
  EXPECT_LE(C->ConnectionsOpened() - Connections, 1);
  // 25 pages by markers, 25 by tokens and 15 for the prefix.
  EXPECT_GE(C->RequestsSent() - Requests, 50 + 15);
}

// A wrong secret is refused with the server's reason; no secret reaches
// the protocol log, whichever signature version was used.
TEST(S3ClientSecrets, AWrongSecretIsRefusedAndNoSecretIsLogged) {
  ASSERT_TRUE(S3Server::Get().Running());
  TempDir Logs{"qvs3log"};
  // Unlike any other text in the test, so finding it in the log can only mean that the secret was
  // written there.
  const std::string Wrong = "Wr0ng-Secret-77f1";
  std::string Refusal, FirstErrorLine;
  bool V4Listed = false;
  const std::string Failure = WithProtocolLog(Logs.path(), [&] {
    auto V2 = MakeClient(false, Wrong);
    try {
      TStringStream S;
      V2->ListBuckets(&S);
    } catch (const EAmazonS3Exception& E) {
      Refusal = UTF8Encode(E.Message());
      FirstErrorLine = V2->Error().empty() ? "" : V2->Error()[0];
    }
    // s3rver takes Version 4 signatures unchecked: the log is what counts.
    auto V4 = MakeClient(true, Wrong);
    TStringStream S;
    V4Listed = V4->ListBuckets(&S);
  });
  EXPECT_EQ(Failure, "");
  EXPECT_EQ(Refusal, "Forbidden");
  EXPECT_EQ(FirstErrorLine, "Http Result: Forbidden");
  EXPECT_TRUE(V4Listed);
  const std::string All = ReadAll(Logs.path());
  // These lines must be present first: in an empty log, or one without the signing steps, the
  // absence of the secret would prove nothing.
  for (const char* Part :
       {"Signing \"GET", "CanonicalRequest=\"GET", "StringToSign=\"AWS4-HMAC-SHA256",
        "EAmazonS3Exception: Forbidden", "SignatureDoesNotMatch", "> GET http://"})
    EXPECT_NE(All.find(Part), std::string::npos) << Part << "\n" << All;
  EXPECT_EQ(All.find(Wrong), std::string::npos) << All;
}

// A server that keeps answering "503 Slow Down" is asked again a bounded
// number of times, with waits that grow, and then the failure is the
// caller's; a stop during a wait ends it at once.
TEST(S3ClientSlowDown, RepeatedABoundedNumberOfTimesThenReported) {
  TinyHTTPServer Server(503, true,
                        "<Error><Code>SlowDown</Code><Message>Please reduce</Message></Error>",
                        "Slow Down");
  const auto Client = [&](int32_t WaitMs) {
    auto C = std::make_unique<TS3Storage>("id", "secret");
    C->SetHost("127.0.0.1:" + std::to_string(Server.Port()));
    C->SetUseSSL(false);
    C->SlowDownWaitMs = WaitMs;
    // Repeats come on top of the first request, so 3 of them make the 4 requests expected below.
    C->SlowDownRepeats = 3;
    return C;
  };
  // The failure's message, from another thread.
  const auto Fetch = [](TS3Storage& C) {
    // The task uses the client by reference, so the client must outlive the future. Below, each
    // client is declared before its future and is therefore destroyed after it.
    return std::async(std::launch::async, [&C]() -> std::string {
      try {
        TStringStream S;
        C.GetS3Object("bkt", "k", &S);
        return "no failure";
      } catch (const EAmazonS3Exception& E) {
        return UTF8Encode(E.Message());
      }
    });
  };
  auto C = Client(20);
  auto Done = Fetch(*C);
  if (Done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // The stop has to come before the wait, which could otherwise last as long as the client keeps
    // asking.
    C->Abort();
    Done.wait();
    FAIL() << "still asking after 30 s: " << Server.Requests().size() << " requests";
  }
  EXPECT_EQ(Done.get(), "Slow Down");
  EXPECT_EQ(Server.Requests().size(), 4u);

  // A wait of ten minutes: an end within seconds can only come from the stop, not from the repeats
  // running out.
  auto Patient = Client(600000);
  auto Stopped = Fetch(*Patient);
  // Leaves time for the first 503 to arrive, so that the stop falls into the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto Asked = std::chrono::steady_clock::now();
  Patient->Abort();
  ASSERT_EQ(Stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - Asked, std::chrono::seconds(5));
  EXPECT_NE(Stopped.get(), "no failure");
}

// Replies a real server gives only in rare cases, from a server that gives
// nothing else: each must be a failure with its own message.
TEST(S3ClientReplies, ChecksumsAndBodiesThatSayTheRequestFailed) {
  enum TOp { Single, SingleEncrypted, Initiate, Complete, Copy, Fetch };
  // Each row is one canned reply, the call that receives it and the message that must come out.
  // Many carry status 200, where the failure shows only in the ETag or the body. An ETag ending in
  // "-2" fails a plain upload but not an encrypted one, for which the checksum is not compared.
  struct {
    const char* Name;
    TOp Op;
    int Status;
    const char* Reason;
    std::string Headers, Body;
    const char* Message; // nullptr: success
  } const Rows[] = {
      {"an ETag that is not the MD5 of the bytes sent", Single, 200, "OK",
       "ETag: \"00000000000000000000000000000000\"\r\n", "", "MD5 Checksum Mismatch After Upload"},
      {"a multipart ETag for a single upload", Single, 200, "OK",
       "ETag: \"" + Md5Hex("data") + "-2\"\r\n", "", "MD5 Checksum Mismatch After Upload"},
      {"the right ETag", Single, 200, "OK", "ETag: \"" + Md5Hex("data") + "\"\r\n", "", nullptr},
      {"encrypted objects have ETags of their own", SingleEncrypted, 200, "OK",
       "ETag: \"abc-2\"\r\n", "", nullptr},
      {"a start without an upload id", Initiate, 200, "OK", "", "<Result/>",
       "Multipart upload could not be initiated."},
      {"a completion whose OK carries an error", Complete, 200, "OK", "",
       "<Error><Code>InternalError</Code><Message>X</Message></Error>",
       "Multipart upload could not be completed: X"},
      {"a completion without its result", Complete, 200, "OK", "", "nothing",
       "Multipart upload could not be completed: nothing"},
      {"a copy whose OK carries an error", Copy, 200, "OK", "",
       "<Error><Code>InternalError</Code><Message>We encountered an internal error.</Message>"
       "</Error>",
       "We encountered an internal error."},
      {"a copy of a source above the copy limit", Copy, 400, "Bad Request", "",
       "<Error><Code>InvalidRequest</Code><Message>The specified copy source is larger than the "
       "maximum allowable size for a copy source: 5368709120</Message></Error>",
       "File too big for renaming"},
      {"a copy the server refuses", Copy, 403, "Forbidden", "", "<Error/>", "Forbidden"},
      {"a reason that is only the interim answer's", Fetch, 404, "Continue", "", "",
       "COMMUNICATION PROBLEM"},
      {"an upload the server refuses names its reason and body", Single, 507,
       "Insufficient Storage", "", "<Error>full</Error>",
       "Insufficient Storage\r\n<Error>full</Error>"},
  };
  for (const auto& R : Rows) {
    SCOPED_TRACE(R.Name);
    TinyHTTPServer Server(R.Status, true, R.Body, R.Reason, R.Headers);
    TS3Storage C("id", "secret");
    C.SetHost("127.0.0.1:" + std::to_string(Server.Port()));
    C.SetUseSSL(false);
    C.SetRegion("eu-central-1");
    C.SetSigV4(true);
    // Without an id the completion would be refused before it is sent. The row that starts an
    // upload must fail all the same, so an id left from before does not count as the server's
    // answer.
    C.SetUploadID("U");
    // Stays empty when nothing is thrown, which is what a row without a message expects.
    std::string Got;
    try {
      TStringStream Data("data");
      if (R.Op == Single || R.Op == SingleEncrypted)
        C.PutS3Object("bkt", "k", &Data, true, false, false, 0, R.Op == SingleEncrypted, 0);
      if (R.Op == Initiate) C.PutS3Object("bkt", "k", nullptr, true, false, false, 0, false, 0);
      if (R.Op == Complete)
        C.PutS3Object("bkt", "k", &Data, true, false, false, 0, false, S3CompletePart);
      if (R.Op == Copy) C.CopyS3Object("bkt", "k", "k2", false);
      if (R.Op == Fetch) C.GetS3Object("bkt", "k", &Data);
    } catch (const EAmazonS3Exception& E) {
      Got = UTF8Encode(E.Message());
    }
    EXPECT_EQ(Got, R.Message ? R.Message : "");
    // One request for each row: none of these failures may be repeated, and none may be reported
    // without asking the server.
    EXPECT_EQ(Server.Requests().size(), 1u);
  }
}

// A request sent on to another place is signed again there: s3rver checks
// the Version 2 signature of the request it gets, and the Version 4 one is
// made anew for the new host.
TEST(S3ClientRedirects, ARedirectedRequestIsSignedAgain) {
  ASSERT_TRUE(S3Server::Get().Running());
  for (const bool SigV4 : {false, true}) {
    SCOPED_TRACE(SigV4 ? "Version 4" : "Version 2");
    auto Direct = MakeClient(SigV4);
    const std::string B = SigV4 ? "moved-v4" : "moved-v2";
    Direct->CreateBucket(B, blStandard);
    Put(*Direct, B, "moved file+.txt", "here it is");
    // Location names the object in its encoded form, blank and plus sign included, so the client
    // has to follow it as written. Status 307 keeps the method of the request.
    TinyHTTPServer Redirector(307, true, "", "Temporary Redirect",
                              "Location: http://" + S3Server::Get().Host() + "/" + B + "/" +
                                  S3UriEncode("moved file+.txt", false) + "\r\n");
    auto C = MakeClient(SigV4);
    C->SetHost("127.0.0.1:" + std::to_string(Redirector.Port()));
    TempDir Logs{"qvs3redirect"};
    std::string Got;
    const std::string Failure =
        WithProtocolLog(Logs.path(), [&] { Got = Get(*C, B, "moved file+.txt"); });
    EXPECT_EQ(Failure, "");
    EXPECT_EQ(Got, "here it is");
    // The redirector was asked once, so the content came from s3rver.
    EXPECT_EQ(Redirector.Requests().size(), 1u);
    const std::string All = ReadAll(Logs.path());
    EXPECT_NE(All.find("Redirect to http://" + S3Server::Get().Host()), std::string::npos) << All;
    // s3rver does not check Version 4 signatures, so a successful download proves nothing here.
    // The host is part of what Version 4 signs, and the log must show it signed with the new one.
    if (SigV4) {
      EXPECT_NE(All.find("host:" + S3Server::Get().Host()), std::string::npos) << All;
    }
  }
}

// Without a word of the owner the client speaks TLS: a plain http server
// never sees a request in the clear.
TEST(S3ClientTransport, TlsUnlessSwitchedOff) {
  TinyHTTPServer Server(200, true, "plain");
  TS3Storage C("id", "secret");
  EXPECT_TRUE(C.UseSSL());
  C.SetHost("127.0.0.1:" + std::to_string(Server.Port()));
  TStringStream S;
  EXPECT_THROW(C.GetS3Object("bkt", "k", &S), EAmazonS3Exception);
  // The server may have recorded the bytes of the TLS handshake as a request, so the list need not
  // be empty; what it must not hold is a readable GET.
  for (const TinyHTTPServer::Request& R : Server.Requests())
    EXPECT_EQ(R.Line.find("GET /"), std::string::npos) << R.Line;
  // A failed request must leave nothing in the caller's stream.
  EXPECT_EQ(S.DataString(), "");
}

// A server nobody answers for: the upload's failure names the socket's
// error number, which the adapter's retry rule reads.
TEST(S3ClientTransport, AnUploadWithoutAServerNamesTheSocketError) {
  TS3Storage C("id", "secret");
  C.SetUseSSL(false);
  C.SetHost("127.0.0.1:" + std::to_string(ClosedPort()));
  TStringStream S("data");
  try {
    C.PutS3Object("bkt", "k", &S, true, false, false, 0, false, 0);
    ADD_FAILURE() << "an upload to nobody succeeded";
  } catch (const EAmazonS3Exception& E) {
    // The message has to begin with the number and may continue, while the first error line below
    // is exactly this text.
    EXPECT_EQ(UTF8Encode(E.Message()).rfind("SOCKET ERROR 10061", 0), 0u)
        << UTF8Encode(E.Message());
    ASSERT_FALSE(C.Error().empty());
    EXPECT_EQ(C.Error()[0], "SOCKET ERROR 10061");
  }
}

} // namespace
