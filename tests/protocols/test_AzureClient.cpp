// The Azure blob client against the blob service emulator: every operation
// the side uses, odd names, blocks, copies, listings page by page, leases,
// containers with stored access policies, shared access signatures and the
// refusal of a wrong key.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "DateUtils.h"
#include "HttpEngine.h"
#include "SBWinAzureDataStorage.h"
#include "TestSupport.h"
#include "TinyHTTPServer.h"
#include "peers/AzureServers.h"
#include "protocols/AzuriteStart.h"
#include "protocols/ProtocolLogCapture.h"

namespace {

// A client of the emulator's account at Endpoint, on engine E.
void EmulatorClient(TElWinAzureDataStorage& C, THttpEngine& E, const std::string& Endpoint,
                    const std::string& Key = peers::kAzuriteKey) {
  C.HTTPClient = &E;
  C.AccountName = peers::kAzuriteAccount;
  C.AccountKey = Key;
  C.DevMode = true;
  C.Endpoint = Endpoint;
}

// One emulator for the suite's cases in this program: starting one costs
// more than most cases.
struct TSharedAzurite {
  TempDir Dir{"azclient"};
  peers::TAzuriteServer Server;
  std::string Error;
  bool Up = false;
  TSharedAzurite() { Up = azure_start::StartOwnAzurite(Server, Dir.path(), Error); }
};

TSharedAzurite& SharedAzurite() {
  static TSharedAzurite A;
  return A;
}

class AzureClient : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(SharedAzurite().Up) << SharedAzurite().Error;
    // Each case starts with an account that holds its own container only,
    // emptied by a client of its own: the case's log stays its own.
    {
      TElWinAzureDataStorage Sweep;
      THttpEngine SweepEngine;
      EmulatorClient(Sweep, SweepEngine, Server.Endpoint());
      TAzureLines Left;
      Sweep.ListContainers(Left);
      for (const std::string& N : Left)
        Sweep.DeleteContainer(N);
    }
    Connect(Client, Engine);
    Client.CreateContainer(Box);
  }
  void TearDown() override {
    // The emulator says why it refused a request.
    if (HasFailure()) {
      const std::string D = peers::ReadWhole(Dir.File("azurite-debug.log"));
      std::cerr << "emulator log (end):\n" << D.substr(D.size() > 20000 ? D.size() - 20000 : 0);
    }
  }

  // A client of the emulator's account on its own engine.
  void Connect(TElWinAzureDataStorage& C, THttpEngine& E,
               const std::string& Key = peers::kAzuriteKey) {
    EmulatorClient(C, E, Server.Endpoint(), Key);
    C.UseURLEncoding = true;
    C.OnLog = [this](const std::string& L) { Log += L + "\n"; };
    E.SetLog([this](const std::string& L) { Log += L + "\n"; });
  }

  std::string Put(const std::string& Name, const std::string& Data) {
    TStringStream S(Data);
    Client.WriteObject(Box, Name, &S);
    return Data;
  }

  std::string Get(TElWinAzureDataStorage& C, const std::string& Name,
                  const std::string& Signature = std::string()) {
    TStringStream S;
    C.ReadObject(Box, Name, &S, Signature);
    return S.DataString();
  }
  std::string Get(const std::string& Name) { return Get(Client, Name); }

  // The coded error of F, or a failure when it raises none.
  template <class F> EElWinAzureDataStorageError ErrorOf(F&& Body) {
    try {
      Body();
    } catch (const EElWinAzureDataStorageError& E) {
      return E;
    }
    ADD_FAILURE() << "no error";
    return EElWinAzureDataStorageError("none", -1);
  }

  TempDir& Dir = SharedAzurite().Dir;
  peers::TAzuriteServer& Server = SharedAzurite().Server;
  THttpEngine Engine;
  TElWinAzureDataStorage Client;
  const std::string Box = "box";
  std::string Log;
};

// Names of every kind a URL must encode reach the service unchanged and
// come back so from reads, properties and listings.
TEST_F(AzureClient, OddNamesWriteReadRangeAndDelete) {
  const std::string Names[] = {
      "plain.txt", "a b.txt", "F\xC3\xBCr Sie.txt", "a+b",         "100%",
      "x#y",       "q?r&s=t", "dir/sub/c.txt",      " lead blank", "tr\xC3\xA4il. "};
  for (const std::string& N : Names) {
    const std::string Data = Put(N, "content of " + N);
    EXPECT_EQ(Get(N), Data) << N;
    EXPECT_TRUE(Client.ObjectExists(Box, N)) << N;
    const TElWinAzureObjectInfo I = Client.GetObjectInfo(Box, N);
    EXPECT_EQ(I.Size, static_cast<int64_t>(Data.size())) << N;
    EXPECT_EQ(I.AllocatedSize, static_cast<int64_t>(Data.size())) << N;
    TStringStream Part;
    int64_t Read = 0;
    Client.ReadBlock(Box, N, &Part, 2, 5, Read);
    EXPECT_EQ(Part.DataString(), Data.substr(2, 5)) << N;
    EXPECT_EQ(Read, 5) << N;
  }
  TElDataStorageObjectList All;
  Client.List(Box, All);
  std::set<std::string> Listed;
  for (const auto& O : All)
    Listed.insert(O->Name);
  EXPECT_EQ(Listed, std::set<std::string>(std::begin(Names), std::end(Names)));
  for (const std::string& N : Names) {
    Client.DeleteObject(Box, N);
    EXPECT_FALSE(Client.ObjectExists(Box, N)) << N;
    const auto E = ErrorOf([&] { Get(N); });
    EXPECT_EQ(E.ErrorCode, 129029) << N;
    EXPECT_EQ(E.SupplErrorCode, 404) << N;
    EXPECT_EQ(ErrorOf([&] { Client.DeleteObject(Box, N); }).SupplErrorCode, 404) << N;
  }
}

// A range to the end, a range past the end, an empty blob read whole.
TEST_F(AzureClient, RangesAndEmptyBlobs) {
  const std::string Data = Put("r", "0123456789");
  struct {
    int64_t Offset, Size;
    std::string Want;
  } const Cases[] = {{0, 100, Data}, {5, -1, "56789"}, {5, 0, "56789"}, {9, 1, "9"}};
  for (const auto& K : Cases) {
    TStringStream S;
    int64_t Read = -1;
    Client.ReadBlock(Box, "r", &S, K.Offset, K.Size, Read);
    EXPECT_EQ(S.DataString(), K.Want) << K.Offset << "+" << K.Size;
    EXPECT_EQ(Read, static_cast<int64_t>(K.Want.size()));
  }
  Put("empty", "");
  EXPECT_EQ(Get("empty"), "");
  EXPECT_EQ(Client.GetObjectInfo(Box, "empty").Size, 0);

  // An object handed out follows the blob when refreshed; a deleted blob
  // leaves it as it was.
  auto O = Client.AcquireObject(Box, "r");
  EXPECT_EQ(O->Size, 10);
  const std::string OldTag = O->ETag;
  Put("r", "longer than before");
  O->Refresh();
  EXPECT_EQ(O->Size, 18);
  EXPECT_NE(O->ETag, OldTag);
  Client.DeleteObject(Box, "r");
  EXPECT_EQ(ErrorOf([&] { O->Refresh(); }).SupplErrorCode, 404);
  EXPECT_EQ(O->Size, 18);
  EXPECT_FALSE(O->Exists());
  // A blob that is not there is handed out with its names alone.
  auto Missing = Client.AcquireObject(Box, "none");
  EXPECT_EQ(Missing->Name, "none");
  EXPECT_EQ(Missing->Size, -1);
}

// The continuation marker is text of the service (Base64 among others):
// it reaches the query percent-encoded.
TEST_F(AzureClient, MarkersAreEncodedInTheQuery) {
  std::string Url;
  Client.OnBeforeRequestSigning = [&](const std::string& U, TAzureLines&) { Url = U; };
  Client.QVNextMarker = "a+b/c=";
  TElDataStorageObjectList Page;
  try {
    Client.List(Box, Page, "", "", 10, nullptr, false, false, false);
  } catch (const EElWinAzureDataStorageError&) {
    // The emulator may refuse a marker it did not make.
  }
  EXPECT_NE(Url.find("&marker=a%2Bb%2Fc%3D&"), std::string::npos) << Url;
}

// The file time goes into the blob's metadata with one write only; the
// client's own metadata (stored length, file time) wins over the service's
// in properties and listings; metadata names that are prefixes of one
// another are signed in the service's order.
TEST_F(AzureClient, FileTimeAndMetadataComeBackFromPropertiesAndListings) {
  // Past the middle of its second: the blob keeps the second it lies in.
  const TDateTime When = EncodeDateTime(2019, 3, 4, 5, 6, 7, 750);
  const std::string WhenText = "Mon, 04 Mar 2019 05:06:07 GMT";
  TStringStream A("with time");
  Client.WriteObject(Box, "timed.txt", &A, When, "text/plain");
  EXPECT_EQ(Client.QVLastModified, 0);
  TStringStream B("no time");
  Client.WriteObject(Box, "untimed.txt", &B);

  const TAzureLines Meta{"a=1", "a1=2", "ab=3", "eldoscontentlength=1000"};
  TStringStream M("twelve bytes");
  Client.WriteObject(Box, "meta.bin", {}, &M, "", "", "", "", &Meta, nullptr);

  TElWinAzureObjectInfo T = Client.GetObjectInfo(Box, "timed.txt");
  EXPECT_EQ(AzureHttpDate(T.LastModified), WhenText);
  EXPECT_EQ(T.ContentType, "text/plain");
  EXPECT_NE(AzureHttpDate(Client.GetObjectInfo(Box, "untimed.txt").LastModified), WhenText);
  // The content type of a plain write comes from the name.
  EXPECT_EQ(Client.GetObjectInfo(Box, "untimed.txt").ContentType, "text/plain");
  const TElWinAzureObjectInfo I = Client.GetObjectInfo(Box, "meta.bin");
  EXPECT_EQ(I.Size, 1000);
  EXPECT_EQ(I.AllocatedSize, 12);
  for (const char* L : {"a=1", "a1=2", "ab=3"})
    EXPECT_NE(std::find(I.Metadata.begin(), I.Metadata.end(), L), I.Metadata.end()) << L;

  TElDataStorageObjectList Objects;
  Client.List(Box, {}, Objects, "", "", -1, nullptr, false, true, false);
  ASSERT_EQ(Objects.size(), 3u);
  for (const auto& O : Objects) {
    if (O->Name == "timed.txt") {
      EXPECT_EQ(AzureHttpDate(O->LastModified), WhenText);
      EXPECT_EQ(O->Size, 9);
    } else if (O->Name == "meta.bin") {
      EXPECT_EQ(O->Size, 1000);
      EXPECT_EQ(O->AllocatedSize, 12);
    } else {
      EXPECT_EQ(O->Name, "untimed.txt");
      EXPECT_TRUE(O->Metadata.empty());
    }
  }
}

// A file in three blocks and its block list: nothing under the name before
// the list, the three blocks in order after it.
TEST_F(AzureClient, ThreeBlocksAndTheirBlockList) {
  const std::string Parts[] = {RandomBytes(70000, 1), RandomBytes(70000, 2), "tail"};
  std::vector<std::string> IDs;
  for (int i = 0; i < 3; ++i) {
    IDs.push_back(TElWinAzureDataStorage::BlockID(i + 1));
    const TAzureLines Q{"comp=block", "blockid=" + AzurePercentEncode(IDs.back())};
    Client.PutQueryParams = &Q;
    TStringStream S(Parts[i]);
    Client.WriteObject(Box, "big.bin", {}, &S);
    Client.PutQueryParams = nullptr;
  }
  EXPECT_FALSE(Client.ObjectExists(Box, "big.bin"));
  const TAzureLines Commit{"comp=blocklist"};
  Client.PutQueryParams = &Commit;
  TStringStream L(TElWinAzureDataStorage::BlockListXml(IDs));
  Client.WriteObject(Box, "big.bin", &L, EncodeDateTime(2020, 1, 2, 3, 4, 5, 0),
                     "application/octet-stream");
  Client.PutQueryParams = nullptr;
  EXPECT_EQ(Get("big.bin"), Parts[0] + Parts[1] + Parts[2]);
  const TElWinAzureObjectInfo I = Client.GetObjectInfo(Box, "big.bin");
  EXPECT_EQ(I.Size, 140004);
  EXPECT_EQ(AzureHttpDate(I.LastModified), "Thu, 02 Jan 2020 03:04:05 GMT");
}

// A copy waited for carries data and metadata; a missing source copies
// nothing.
TEST_F(AzureClient, CopyWaitsAndAMissingSourceCopiesNothing) {
  const TDateTime When = EncodeDateTime(2018, 7, 8, 9, 10, 11, 0);
  TStringStream S("copied bytes");
  Client.WriteObject(Box, "from dir/s\xC3\xB6urce+1.txt", &S, When, "text/plain");
  auto D = Client.CopyObject(Box, "from dir/s\xC3\xB6urce+1.txt", {}, Box, "to/dest #1.txt", {},
                             msoaNone, 0, {}, msoaNone, 0, {}, false, nullptr, nullptr, {}, true);
  ASSERT_TRUE(D);
  EXPECT_EQ(D->Name, "to/dest #1.txt");
  EXPECT_EQ(D->CopyStatus, "success");
  EXPECT_EQ(Get("to/dest #1.txt"), "copied bytes");
  EXPECT_EQ(AzureHttpDate(Client.GetObjectInfo(Box, "to/dest #1.txt").LastModified),
            AzureHttpDate(When));

  const auto E = ErrorOf([&] { Client.CopyObject(Box, "missing", Box, "never"); });
  EXPECT_STREQ(E.what(), "Object does not exist");
  EXPECT_FALSE(Client.ObjectExists(Box, "never"));
}

// A rename's copy is waited for with one read of its state: a copy the
// service finished at once costs the copy and that read, nothing more.
TEST_F(AzureClient, AFinishedCopyIsReadOnce) {
  const TDateTime When = EncodeDateTime(2019, 1, 2, 3, 4, 5, 0);
  TStringStream S("work bytes");
  Client.WriteObject(Box, "d/.~work.tmp", &S, When, "text/plain");
  const int64_t Before = Engine.RequestsSent();
  auto D = Client.CopyObject(Box, "d/.~work.tmp", {}, Box, "d/final.txt", {}, msoaNone, 0, {},
                             msoaNone, 0, {}, true, nullptr, nullptr, {}, true);
  EXPECT_EQ(Engine.RequestsSent() - Before, 2);
  ASSERT_TRUE(D);
  EXPECT_EQ(D->CopyStatus, "success");
  EXPECT_EQ(D->Size, 10);
  EXPECT_EQ(Get("d/final.txt"), "work bytes");
  EXPECT_EQ(AzureHttpDate(Client.GetObjectInfo(Box, "d/final.txt").LastModified),
            AzureHttpDate(When));
}

// 252 blobs in pages of 30: the one-page listing walks them through the
// client's marker, the state listing ends with a coded error, the full
// listing takes every page; folders come from the delimiter.
TEST_F(AzureClient, ListingsPageByPage) {
  std::vector<std::string> Names;
  for (int i = 0; i < 252; ++i) {
    char N[32];
    std::snprintf(N, sizeof N, "f/%02d/n%04d", i % 7, i);
    Names.push_back(N);
  }
  const std::set<std::string> Want(Names.begin(), Names.end());
  // Written by four clients at once: the listing is what is tested.
  RunThreads(4, [&](int T) {
    TElWinAzureDataStorage C;
    THttpEngine E;
    Connect(C, E);
    C.OnLog = nullptr; // the log is one thread's
    E.SetLog(nullptr);
    for (size_t i = static_cast<size_t>(T); i < Names.size(); i += 4) {
      TStringStream S;
      C.WriteObject(Box, Names[i], &S);
    }
    // One connection carries the requests, not one each.
    EXPECT_EQ(E.RequestsSent(), 63);
    EXPECT_LE(E.ConnectionsOpened(), 3);
  });
  Put("top.txt", "t");

  std::set<std::string> Got;
  int Pages = 0;
  do {
    TElDataStorageObjectList Page;
    Client.List(Box, Page, "f/", "", 30, nullptr, false, true, false);
    ASSERT_LE(Page.size(), 30u);
    for (const auto& O : Page)
      EXPECT_TRUE(Got.insert(O->Name).second) << O->Name << " twice";
    ASSERT_LT(++Pages, 20);
  } while (!Client.QVNextMarker.empty());
  EXPECT_EQ(Pages, 9);
  EXPECT_EQ(Got, Want);

  auto State = Client.ListInit(Box, {}, "f/");
  Got.clear();
  Pages = 0;
  while (!State->Completed()) {
    TElDataStorageObjectList Page;
    Client.ListNext(*State, Page, 70);
    for (const auto& O : Page)
      Got.insert(O->Name);
    ASSERT_LT(++Pages, 10);
  }
  EXPECT_EQ(Pages, 4);
  EXPECT_EQ(Got, Want);
  TElDataStorageObjectList More;
  EXPECT_EQ(ErrorOf([&] { Client.ListNext(*State, More); }).ErrorCode, 129031);
  EXPECT_TRUE(More.empty());

  TElDataStorageObjectList All;
  Client.List(Box, All);
  EXPECT_EQ(All.size(), 253u);

  // One level below f/: seven folders as objects, or in the prefix list.
  TElDataStorageObjectList Level;
  Client.QVNextMarker.clear();
  Client.List(Box, Level, "f/", "/", 0, nullptr, false, false, false);
  EXPECT_TRUE(Client.QVNextMarker.empty());
  ASSERT_EQ(Level.size(), 7u);
  EXPECT_EQ(Level[0]->Name, "f/00/");
  EXPECT_EQ(Level[0]->ContentType, "BlobPrefix");
  TAzureLines Prefixes;
  TElDataStorageObjectList Top;
  Client.List(Box, {}, Top, "", "/", -1, &Prefixes, false, false, false);
  EXPECT_EQ(Prefixes, TAzureLines{"f/"});
  ASSERT_EQ(Top.size(), 1u);
  EXPECT_EQ(Top[0]->Name, "top.txt");
}

// A container listing page by page ends: a call after the last page is
// refused, never the first page again.
TEST_F(AzureClient, ContainerListingPageByPageEnds) {
  for (const char* N : {"pg-a", "pg-b", "pg-c"})
    Client.CreateContainer(N);
  auto State = Client.ListContainersInit("pg-");
  TElWinAzureDataStorageContainerList L(&Client);
  Client.ListContainersNext(*State, L, 2);
  EXPECT_EQ(L.Count(), 2);
  EXPECT_FALSE(State->Completed());
  Client.ListContainersNext(*State, L, 2);
  ASSERT_EQ(L.Count(), 3);
  EXPECT_TRUE(State->Completed());
  EXPECT_EQ(L.GetContainer(2).Name, "pg-c");
  EXPECT_EQ(ErrorOf([&] { Client.ListContainersNext(*State, L, 2); }).ErrorCode, 129031);
  EXPECT_EQ(L.Count(), 3);

  TAzureLines Names{"stale"};
  Client.ListContainers(Names);
  EXPECT_EQ(Names, (TAzureLines{"box", "pg-a", "pg-b", "pg-c"}));
}

// A leased blob refuses a writer without its lease; the holder writes,
// renews and releases it, and then anyone writes again.
TEST_F(AzureClient, ALeaseHeldRefusesAnotherWriter) {
  Put("leased.txt", "v1");
  const std::string ID = Client.LockObject(Box, "leased.txt", 15);
  ASSERT_FALSE(ID.empty());
  EXPECT_TRUE(Client.GetObjectInfo(Box, "leased.txt").Locked);

  TElWinAzureDataStorage Other;
  THttpEngine OtherEngine;
  Connect(Other, OtherEngine);
  TStringStream V2("v2 by another");
  EXPECT_EQ(ErrorOf([&] { Other.WriteObject(Box, "leased.txt", &V2); }).SupplErrorCode, 412);
  EXPECT_EQ(ErrorOf([&] { Other.DeleteObject(Box, "leased.txt"); }).SupplErrorCode, 412);
  EXPECT_EQ(ErrorOf([&] { Other.LockObject(Box, "leased.txt", 15); }).SupplErrorCode, 409);
  EXPECT_EQ(Get("leased.txt"), "v1");

  TStringStream V3("v3 by the holder");
  Client.WriteObject(Box, "leased.txt", {}, &V3, "", "", "", "", nullptr, nullptr, ID);
  Client.RenewObjectLock(Box, "leased.txt", 15, {}, ID);
  Client.UnlockObject(Box, "leased.txt", {}, ID);
  EXPECT_FALSE(Client.GetObjectInfo(Box, "leased.txt").Locked);
  TStringStream V4("v4 by another");
  Other.WriteObject(Box, "leased.txt", &V4);
  EXPECT_EQ(Get("leased.txt"), "v4 by another");
}

// Stored access policies go up and come back; a signature made from a
// policy reads and writes what the policy allows and nothing else.
TEST_F(AzureClient, SignaturesFromStoredPoliciesAllowWhatThePolicySays) {
  Put("doc.txt", "readable");
  TElWinAzureAccessPolicy Policies;
  const TDateTime Start = IncMinute(NowUniversal(), -5), Expiry = IncHour(NowUniversal(), 2);
  for (const auto& [Id, Perm] :
       {std::pair<const char*, const char*>{"readers", "r"}, {"writers", "rw"}}) {
    TElWinAzureSingleAccessPolicy& P = Policies.GetAccessPolicy(Policies.AddPolicy());
    P.ID = Id;
    P.Permissions = Perm;
    P.StartTime = Start;
    P.ExpiryTime = Expiry;
  }
  Client.SetContainerACL(Box, calPrivate, &Policies);
  TElWinAzureAccessPolicy Back;
  EXPECT_EQ(Client.GetContainerACL(Box, Back), calPrivate);
  ASSERT_EQ(Back.Count(), 2);
  EXPECT_EQ(Back.GetAccessPolicy(0).ID, "readers");
  EXPECT_EQ(Back.GetAccessPolicy(1).Permissions, "rw");
  EXPECT_EQ(AzureHttpDate(Back.GetAccessPolicy(1).ExpiryTime), AzureHttpDate(Expiry));

  // Another client holds no key: only the signatures.
  TElWinAzureDataStorage Guest;
  THttpEngine GuestEngine;
  Connect(Guest, GuestEngine, "");
  const auto BySignature = [&](const char* Id, const std::string& Blob) {
    TElWinAzureSingleAccessPolicy P;
    P.ID = Id;
    return Client.CreateSharedAccessSignature(Box, Blob, P);
  };
  const std::string ReadDoc = BySignature("readers", "doc.txt");
  EXPECT_EQ(Get(Guest, "doc.txt", ReadDoc), "readable");
  TStringStream W("overwritten");
  EXPECT_EQ(ErrorOf([&] { Guest.WriteObject(Box, "doc.txt", ReadDoc, &W); }).SupplErrorCode, 403);
  EXPECT_EQ(Get("doc.txt"), "readable");
  // A blob's signature is that blob's only.
  Put("other.txt", "other");
  EXPECT_EQ(ErrorOf([&] { Get(Guest, "other.txt", ReadDoc); }).SupplErrorCode, 403);

  const std::string WriteNew = BySignature("writers", "new.txt");
  TStringStream N("written by signature");
  Guest.WriteObject(Box, "new.txt", WriteNew, &N);
  EXPECT_EQ(Get("new.txt"), "written by signature");
  EXPECT_EQ(ErrorOf([&] { Guest.DeleteObject(Box, "new.txt", WriteNew); }).SupplErrorCode, 403);
  // The container signature of the readers may not list (no "l").
  TElDataStorageObjectList Objects;
  EXPECT_EQ(ErrorOf([&] {
              Guest.List(Box, BySignature("readers", ""), Objects, "", "", -1, nullptr, false,
                         false, false);
            }).SupplErrorCode,
            403);
  // Without a key nothing else goes.
  EXPECT_EQ(ErrorOf([&] { Get(Guest, "doc.txt"); }).SupplErrorCode, 403);
}

// A signature of its own (no stored policy) with its letters and expiry.
TEST_F(AzureClient, AdHocSignatureReadsAndListsOnly) {
  Put("a.txt", "a");
  TElWinAzureSingleAccessPolicy P;
  P.Permissions = "rl";
  P.ExpiryTime = IncHour(NowUniversal(), 1);
  const std::string Sas = Client.CreateSharedAccessSignature(Box, "", P);
  TElWinAzureDataStorage Guest;
  THttpEngine GuestEngine;
  Connect(Guest, GuestEngine, "");
  EXPECT_EQ(Get(Guest, "a.txt", Sas), "a");
  TElDataStorageObjectList Objects;
  Guest.List(Box, Sas, Objects, "", "", -1, nullptr, false, false, false);
  ASSERT_EQ(Objects.size(), 1u);
  TStringStream W("w");
  EXPECT_EQ(ErrorOf([&] { Guest.WriteObject(Box, "b.txt", Sas, &W); }).SupplErrorCode, 403);
  EXPECT_TRUE(Guest.ContainerExists(Box, Sas));
  P.ExpiryTime = IncHour(NowUniversal(), -1);
  EXPECT_EQ(ErrorOf([&] {
              Get(Guest, "a.txt", Client.CreateSharedAccessSignature(Box, "", P));
            }).SupplErrorCode,
            403);
}

// Containers: made once, a second time refused, a bad name refused before
// any request, tested, handed out and deleted.
TEST_F(AzureClient, ContainersAndTheirCodedErrors) {
  EXPECT_TRUE(Client.ContainerExists(Box));
  EXPECT_EQ(ErrorOf([&] { Client.CreateContainer(Box); }).SupplErrorCode, 409);
  const int64_t Before = Engine.RequestsSent();
  EXPECT_EQ(ErrorOf([&] { Client.CreateContainer("Bad_Name"); }).ErrorCode, 129040);
  EXPECT_EQ(Engine.RequestsSent(), Before);
  EXPECT_EQ(ErrorOf([&] { Client.AcquireContainer("nothere"); }).ErrorCode, 129051);
  EXPECT_EQ(Client.AcquireContainer(Box)->Name, Box);
  auto C = Client.CreateContainer("second");
  EXPECT_TRUE(C->Exists());
  C->Delete();
  EXPECT_FALSE(Client.ContainerExists("second"));
  EXPECT_EQ(ErrorOf([&] { Client.DeleteContainer("second"); }).SupplErrorCode, 404);
  TElWinAzureAccessPolicy P;
  EXPECT_EQ(ErrorOf([&] { Client.SetContainerACL(Box, calTrue, &P); }).ErrorCode, 129082);
  Client.SetContainerACL(Box, calBlob, nullptr);
  EXPECT_EQ(Client.GetContainerACL(Box, P), calBlob);
  EXPECT_EQ(P.Count(), 0);
}

// The codes of the client's own refusals, each before anything is sent.
TEST_F(AzureClient, CodedRefusalsOfTheClient) {
  Put("x", "x");
  EXPECT_EQ(ErrorOf([&] { Client.CreateObject(Box, "x"); }).ErrorCode, 129032);
  Client.Overwrite = true;
  EXPECT_EQ(Client.CreateObject(Box, "x")->Size, 0);
  EXPECT_EQ(Get("x"), "");
  Client.UseCRCCheck = true;
  EXPECT_EQ(ErrorOf([&] { Put("y", "y"); }).ErrorCode, 129028);
  Client.UseCRCCheck = false;
  Client.EmbeddedMetadataMode = true;
  int64_t Read = 0;
  TStringStream S;
  EXPECT_EQ(ErrorOf([&] { Client.ReadBlock(Box, "x", &S, 0, 1, Read); }).ErrorCode, 129027);
  Client.EmbeddedMetadataMode = false;
  Put("long", std::string(100000, 'l'));
  const auto Cancel = [](TSBDataStorageOperation, int64_t, int64_t Done, bool& Stop) {
    Stop = Done > 0;
  };
  EXPECT_EQ(ErrorOf([&] {
              Client.ReadObject(Box, "long", {}, &S, msoaNone, 0, {}, nullptr, nullptr, nullptr,
                                Cancel);
            }).ErrorCode,
            129042);
  TElWinAzureAccessPolicy P;
  EXPECT_EQ(ErrorOf([&] { P.LoadFromXml("<?xml version=\"1.0\"?><Other></Other>"); }).ErrorCode,
            129035);
  // Names are checked before anything is sent.
  const int64_t Before = Engine.RequestsSent();
  TStringStream Data("d");
  EXPECT_EQ(ErrorOf([&] { Client.WriteObject(Box, "", &Data); }).ErrorCode, 129040);
  EXPECT_EQ(ErrorOf([&] { Client.WriteObject(Box, std::string(1025, 'n'), &Data); }).ErrorCode,
            129040);
  EXPECT_EQ(Engine.RequestsSent(), Before);
  // A write with a file time refused for its name keeps the time for the next.
  EXPECT_EQ(ErrorOf([&] { Client.WriteObject(Box, "", &Data, 1.0, ""); }).ErrorCode, 129040);
  EXPECT_EQ(Client.QVLastModified, 1.0);
  Client.QVLastModified = 0;
  TElWinAzureDataStorage NoEngine;
  EXPECT_EQ(ErrorOf([&] { NoEngine.ObjectExists(Box, "x"); }).ErrorCode, 129039);
  TElWinAzureDataStorageObject Orphan(nullptr, Box, "x");
  EXPECT_EQ(ErrorOf([&] { Orphan.Refresh(); }).ErrorCode, 129043);
}

// A wrong key is refused by the service with the client's code, and no key
// shows in the log, the message or the signature of a request.
TEST_F(AzureClient, AWrongKeyIsRefusedAndNoKeyIsLogged) {
  TElWinAzureDataStorage Wrong;
  THttpEngine WrongEngine;
  const std::string BadKey = "d3JvbmcgYnV0IHdlbGwgZm9ybWVkIGtleSBmb3IgdGhlIHRlc3QgISE=";
  Connect(Wrong, WrongEngine, BadKey);
  TAzureLines Names;
  const auto E = ErrorOf([&] { Wrong.ListContainers(Names); });
  EXPECT_EQ(E.ErrorCode, 129029);
  EXPECT_EQ(E.SupplErrorCode, 403);
  EXPECT_NE(std::string(E.what()).find("HTTP request failed with code 403, message is "),
            std::string::npos)
      << E.what();
  Put("s.txt", "s");
  TElWinAzureSingleAccessPolicy P;
  P.Permissions = "r";
  P.ExpiryTime = IncHour(NowUniversal(), 1);
  Get(Client, "s.txt", Client.CreateSharedAccessSignature(Box, "s.txt", P));
  ASSERT_FALSE(Log.empty());
  for (const std::string& K :
       {BadKey, peers::kAzuriteKey, std::string("SharedKey devstoreaccount1:")})
    EXPECT_EQ(Log.find(K), std::string::npos) << K << " in\n" << Log;
  EXPECT_NE(Log.find("sig=***"), std::string::npos) << Log;
}

// A run's requests with a shared access signature go to the protocol log
// with the signature's value masked: the engine's lines, its error texts
// and the client's own.
TEST_F(AzureClient, ASignatureNeverReachesTheProtocolLog) {
  Put("s.txt", "s");
  TElWinAzureSingleAccessPolicy P;
  P.Permissions = "rl";
  P.ExpiryTime = IncHour(NowUniversal(), 1);
  const std::string Sas = Client.CreateSharedAccessSignature(Box, "", P);
  const size_t At = Sas.find("sig=");
  ASSERT_NE(At, std::string::npos) << Sas;
  const std::string Sig = Sas.substr(At + 4, Sas.find('&', At) - At - 4);
  ASSERT_GT(Sig.size(), 10u);
  TempDir Logs{"qvazsas"};
  const std::string Failure = protocol_logs::WithProtocolLog(Logs.path(), [&] {
    TElWinAzureDataStorage Guest;
    THttpEngine GuestEngine;
    EmulatorClient(Guest, GuestEngine, Server.Endpoint(), "");
    const auto ToLog = [](const std::string& L) {
      if (EnsureThreadProtocolLog()) ThreadProtocolLog().Writeln(L);
    };
    Guest.OnLog = ToLog;
    GuestEngine.SetLog(ToLog);
    EXPECT_EQ(Get(Guest, "s.txt", Sas), "s");
    TElDataStorageObjectList Objects;
    Guest.List(Box, Sas, Objects, "", "", -1, nullptr, false, false, false);
    // A refused write: its error text too.
    TStringStream W("w");
    try {
      Guest.WriteObject(Box, "w.txt", Sas, &W);
    } catch (const std::exception& E) {
      ToLog(E.what());
    }
  });
  ASSERT_EQ(Failure, "");
  const std::string All = protocol_logs::ReadAll(Logs.path());
  ASSERT_NE(All.find("> GET "), std::string::npos) << All;
  EXPECT_NE(All.find("sig=***"), std::string::npos) << All;
  EXPECT_EQ(All.find(Sig), std::string::npos) << All;
}

} // namespace

namespace {

// https is checked against the trusted CAs and the host name: the
// emulator's certificate is refused until its CA is trusted.
TEST(AzureClientTls, HttpsIsVerified) {
  TempDir Dir{"azclient"};
  peers::TAzuriteServer Server;
  std::string Error;
  ASSERT_TRUE(azure_start::StartOwnAzurite(Server, Dir.path(), Error, true)) << Error;
  TElWinAzureDataStorage C;
  THttpEngine E;
  EmulatorClient(C, E, Server.Endpoint());
  TAzureLines Names;
  EXPECT_THROW(C.ListContainers(Names), ENetCertificateRefused);
  E.Settings().CaFile = Server.CaFile();
  C.CreateContainer("tls");
  C.ListContainers(Names);
  EXPECT_EQ(Names, TAzureLines{"tls"});
}

} // namespace

namespace {

// A listing reply cut off before its end, or no listing at all, is an
// error: never a last page with the entries read so far.
TEST(AzureClientReplies, CutOffOrForeignListingsAreErrors) {
  const std::string Cut = "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults "
                          "ContainerName=\"c\"><Blobs><Blob><Name>a</Name></Blob><Blob><Na";
  struct {
    std::string Body;
    bool Containers;
    int32_t Code;
  } const Cases[] = {{Cut, false, 0},
                     {"not xml at all", false, 0},
                     {"<?xml version=\"1.0\"?><Error><Code>X</Code></Error>", false, 0},
                     {Cut, true, 129035},
                     {"<html>proxy page</html>", true, 129035}};
  for (const auto& K : Cases) {
    TinyHTTPServer Fake(200, true, K.Body);
    TElWinAzureDataStorage C;
    THttpEngine E;
    EmulatorClient(C, E, "http://127.0.0.1:" + std::to_string(Fake.Port()));
    TElDataStorageObjectList Objects;
    TAzureLines Names;
    try {
      if (K.Containers)
        C.ListContainers(Names);
      else
        C.List("c", Objects);
      ADD_FAILURE() << "listed " << K.Body;
    } catch (const EElWinAzureDataStorageError& Err) {
      EXPECT_STREQ(Err.what(), "Unexpected message") << K.Body;
      EXPECT_EQ(Err.ErrorCode, K.Code) << K.Body;
    }
    EXPECT_TRUE(Objects.empty()) << K.Body;
  }
}

} // namespace
