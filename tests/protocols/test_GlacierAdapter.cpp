// The vault side's adapter against the test vault server, with its archive
// cache in a real database of file states.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "DateUtils.h"
#include "DozeRAR_AmazonGlacier.h"
#include "GlacierUploadJournal.h"
#include "QVNiftyClasses.h"
#include "QVUtilsFiles.h"
#include "SideErrors.h"
#include "SyncDatabaseFast.h"
#include "TestSupport.h"
#include "peers/GlacierServer.h"
#include "protocols/GlacierTestWiring.h"
#include "TestLabels.h"

namespace {

constexpr int64_t kPartMiB = 1048576;
constexpr TFileTime kTime = 133000000000000000LL;

// Byte i is (i * 13 + Seed + i / 4096) % 251. Within a 4 KiB block that is
// 13 * (i + 58 * (Seed + block)) mod 251 (58 is 13's inverse): a run of
// one cycle, copied block by block rather than made byte by byte.
std::string Pattern(int64_t N, int Seed) {
  constexpr int64_t Block = 4096;
  static const std::string Cycle = [] {
    std::string C(size_t(Block + 251), '\0');
    for (size_t j = 0; j < C.size(); ++j)
      C[j] = static_cast<char>(j * 13 % 251);
    return C;
  }();
  std::string S(static_cast<size_t>(N), '\0');
  for (int64_t i = 0; i < N;) {
    const int64_t Run = std::min<int64_t>(N - i, Block - i % Block);
    const int64_t From = (i + 58 * (Seed + i / Block)) % 251;
    std::memcpy(S.data() + i, Cycle.data() + From, static_cast<size_t>(Run));
    i += Run;
  }
  return S;
}

struct TGlacierSide {
  TempDir T{"glacieradapter"};
  peers::TGlacierServer Server{T.path() + "/server"};
  std::unique_ptr<tFastSyncDatabase> Db;
  UnicodeString OpenedName;
  TDMGlacier A;
  TFTPSettings Settings{};

  explicit TGlacierSide(const std::string& Vault = "backup") {
    std::filesystem::create_directories(T.path() + "/server");
    Server.SetRegion("eu-west-2");
    std::string Error;
    if (!Server.Start(Error)) throw std::runtime_error(Error);
    WireGlacierAdapter(A, Server, Db, T.path(), &OpenedName);
    Settings.SSHAuth = 11;
    bool Utc = false;
    A.FTPSetParameters(
        {.Server = Vault, .User = Server.AccessKey(), .Password = Server.Secret(), .TimeoutMs = 30},
        Settings, Utc);
  }
  ~TGlacierSide() {
    if (Db && Db->Open) Db->CloseDatabase(false, false, Now());
  }
  void Connect(bool Unattended = true) {
    A.FTPConnect(30, Unattended, true);
    A.FTPChangeDir("/");
  }
  void Put(const std::string& Path, const std::string& Data) {
    TStringStream S(Data);
    A.FTPPut(&S, &kTime, nullptr, Path, Path, static_cast<int64_t>(Data.size()), 0, nullptr);
  }
  std::string Get(const std::string& Path) {
    TStringStream S;
    A.FTPGet(Path, &S, false);
    return S.DataString();
  }
  tDatabaseRec Record(const UnicodeString& Key) {
    tDatabaseRec R;
    NewDatabaseRec(R);
    UnicodeString K = Key;
    const int64_t Id = Db->FindRecord(K, true, false, false, true);
    if (Id > 0) Db->ReadRecord(Id, R);
    return R;
  }
  int Requests(const std::string& Method, const std::string& Fragment) {
    const std::string Log = Server.Requests();
    int N = 0;
    const std::string Head = "\"method\":\"" + Method + "\",\"path\":\"";
    for (size_t P = 0; (P = Log.find(Head, P)) != std::string::npos; ++P) {
      const size_t End = Log.find('"', P + Head.size());
      if (Log.substr(P + Head.size(), End - P - Head.size()).find(Fragment) != std::string::npos)
        ++N;
    }
    return N;
  }
};

QV_DATABASE_SUITE(GlacierAdapter);

TEST(GlacierAdapter, NamesDescriptionsAndVaultNames) {
  TDMGlacier A;
  A.FTPCurrentDir = "/docs";
  EXPECT_EQ(A.MakeFullPath("f.txt"), "docs/f.txt");
  EXPECT_EQ(A.MakeFullPath("/f.txt"), "f.txt");
  EXPECT_EQ(A.MakeFullPath("sub//../g.txt"), "docs/g.txt");
  EXPECT_EQ(A.MakePathForDBW("f.txt"), u"\\docs\\f.txt");
  EXPECT_EQ(TDMGlacier::EncodeArchiveDescription("docs/f\xC3\xBCr 100%.txt\x01"),
            "docs/f%C3%BCr 100%25.txt%01");
  // One cache per region, vault, account and endpoint; what follows the vault
  // holds no "_" (a vault's name may), so no two settings share a name.
  const TGlacierEndpoint Service, Local{"http", "127.0.0.1", 9000};
  EXPECT_EQ(GlacierCacheName("eu-west-2", "My.Vault", "AKID1", Service),
            u"AmazonGlacier_Cache_eu-west-2_My.Vault_AKID1");
  EXPECT_EQ(GlacierCacheName("eu-west-2", "My.Vault", "AKID1", Local),
            u"AmazonGlacier_Cache_eu-west-2_My.Vault_AKID1@127.0.0.1+9000");
  EXPECT_NE(GlacierCacheName("eu-west-2", "a_b", "C", Service),
            GlacierCacheName("eu-west-2", "a", "b_C", Service));
  EXPECT_EQ(GlacierCacheName("eu-west-2", "v", "A/../b", Service),
            u"AmazonGlacier_Cache_eu-west-2_v_A%2F..%2Fb");
  // The cache of the former name serves the service's endpoint while it is
  // the only one; never another endpoint.
  const UnicodeString Former = u"AmazonGlacier_Cache_eu-west-2_My.Vault";
  const struct {
    bool FormerThere, NewThere, Local;
    UnicodeString Opened;
  } Cases[] = {
      {true, false, false, Former},
      {true, true, false, Former + u"_AKID1"},
      {false, false, false, Former + u"_AKID1"},
      {true, false, true, Former + u"_AKID1@127.0.0.1+9000"},
  };
  for (const auto& C : Cases) {
    const auto Exists = [&](const UnicodeString& N) {
      return N == Former ? C.FormerThere : C.NewThere;
    };
    EXPECT_EQ(
        GlacierCacheNameToOpen("eu-west-2", "My.Vault", "AKID1", C.Local ? Local : Service, Exists),
        C.Opened)
        << C.FormerThere << C.NewThere << C.Local;
  }
  EXPECT_EQ(GlacierCacheNameToOpen("eu-west-2", "My.Vault", "AKID1", Service, nullptr),
            Former + u"_AKID1");
  const std::pair<std::string, bool> Vaults[] = {{std::string(255, 'a'), true},
                                                 {std::string(256, 'a'), false},
                                                 {"", false},
                                                 {"a b", false},
                                                 {"f\xC3\xA4", false},
                                                 {"A-z_0.9", true}};
  for (const auto& [Name, Valid] : Vaults) {
    TFTPSettings S{};
    bool Utc = false;
    A.FTPSetParameters({.Server = Name, .User = "k", .Password = "s", .TimeoutMs = 30}, S, Utc);
    EXPECT_EQ(A.VaultNameValid(), Valid) << Name;
    if (!Valid) {
      EXPECT_THROW(A.FTPConnect(30, true, true), EQVFTPProtocolReplyError) << Name;
    }
  }
  // Out-of-range region indexes select the first region.
  for (const int32_t Index : {-1, 12}) {
    TFTPSettings S{};
    S.SSHAuth = Index;
    bool Utc = false;
    A.FTPSetParameters({.Server = "v", .User = "k", .Password = "s", .TimeoutMs = 30}, S, Utc);
    EXPECT_EQ(A.Client().CurrentRegionIndex(), 0);
  }
}

TEST(GlacierAdapter, RetriesOnlyPassingFailuresBoundedly) {
  TDMGlacier A;
  const struct {
    const char* Message;
    int32_t Attempt;
    bool Retry;
  } Cases[] = {{"a socket error", 3, true},
               {"HTTP/1.1 500 Internal Server Error", 0, true},
               {"HTTP/1.1 400 Bad Request", 1, true},
               {"HTTP/1.1 403 Forbidden", 0, false},
               {"a socket error", 20, false}};
  for (const auto& C : Cases) {
    const auto T0 = std::chrono::steady_clock::now();
    EXPECT_EQ(A.HandleException(std::runtime_error(C.Message), C.Attempt), C.Retry) << C.Message;
    const auto Ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - T0)
            .count();
    if (C.Retry) {
      EXPECT_GE(Ms, (C.Attempt + 1) * 100 - 5) << C.Message;
    }
  }
}

TEST(GlacierAdapter, AMissingVaultIsCreatedUnattendedAndRefusedWhenTheUserSaysNo) {
  TGlacierSide S("fresh.vault");
  S.A.AskYesNo = [](const UnicodeString& Q, bool Default, int32_t TimeOut) {
    EXPECT_NE(Q.find(u"Der Vault existiert noch nicht."), UnicodeString::npos);
    // Nobody there within a minute: the vault is made.
    EXPECT_TRUE(Default);
    EXPECT_EQ(TimeOut, 60);
    return false;
  };
  EXPECT_THROW(S.A.FTPConnect(30, false, true), EQVFTPProtocolReplyError);
  EXPECT_EQ(S.Server.State().find("fresh.vault"), std::string::npos);
  S.A.FTPConnect(30, true, true);
  EXPECT_NE(S.Server.State().find("\"fresh.vault\""), std::string::npos);
  EXPECT_EQ(S.OpenedName,
            UTF8Decode("AmazonGlacier_Cache_eu-west-2_fresh.vault_" + S.Server.AccessKey() + "@" +
                       S.Server.Host() + "+" + std::to_string(S.Server.Port())));
}

// Small files go in one request, a 20 MiB file in 8 MiB parts by part
// threads; each archive's record is in the cache, from which the folder is
// listed.
TEST(GlacierAdapter, UploadsRecordEachArchiveAndTheFolderIsListedFromTheCache) {
  TGlacierSide S;
  S.Connect();
  const std::string Small = Pattern(5000, 1), Big = Pattern(20 * kPartMiB, 2);
  S.Put("/docs/a.txt", Small);
  S.Put("/docs/big.bin", Big);
  EXPECT_EQ(S.Requests("POST", "/archives"), 1);
  EXPECT_EQ(S.Requests("PUT", "/multipart-uploads/"), 3);
  EXPECT_NE(S.Server.Requests().find("\"x-amz-part-size\":\"8388608\""), std::string::npos);
  for (const auto& [Key, Data] :
       {std::pair{u"\\docs\\a.txt", &Small}, {u"\\docs\\big.bin", &Big}}) {
    const tDatabaseRec R = S.Record(Key);
    EXPECT_EQ(R.VolData[1].Flags, 0x4003u);
    EXPECT_EQ(R.VolData[1].FileSize, static_cast<int64_t>(Data->size()));
    EXPECT_EQ(R.VolData[1].FileTime, kTime);
    ASSERT_FALSE(R.OrigNamesUTF8[1].empty());
    EXPECT_EQ(ReadFileText(S.Server.DataDir() + "/archives/" + R.OrigNamesUTF8[1]), *Data);
    EXPECT_NE(S.Server.State().find(R.OrigNamesUTF8[2]), std::string::npos);
  }
  EXPECT_NE(S.Server.State().find("\"description\":\"docs/big.bin\""), std::string::npos);
  S.A.FTPChangeDir("/docs");
  S.A.FTPListDirectory("", 0, true, false, false, false);
  TQVFTPListItems* L = S.A.FTPDirectoryListing();
  ASSERT_EQ(L->Count(), 2);
  std::set<UnicodeString> Names;
  for (int32_t i = 0; i < L->Count(); ++i)
    Names.insert(L->GetItems(i)->FileName());
  EXPECT_EQ(Names, (std::set<UnicodeString>{u"a.txt", u"big.bin"}));
  // The root shows the folder, and times as they were given.
  S.Put("/top.txt", "top");
  S.A.FTPChangeDir("/");
  S.A.FTPListDirectory("", 0, true, false, false, false);
  L = S.A.FTPDirectoryListing();
  std::map<UnicodeString, std::pair<bool, TDateTime>> Root;
  for (int32_t i = 0; i < L->Count(); ++i)
    Root[L->GetItems(i)->FileName()] = {L->GetItems(i)->ItemType() == ditDirectory,
                                        L->GetItems(i)->ModifiedDate()};
  ASSERT_EQ(Root.size(), 2u);
  EXPECT_TRUE(Root[u"docs"].first);
  EXPECT_FALSE(Root[u"top.txt"].first);
  EXPECT_NEAR(Root[u"top.txt"].second, FileTimeToDateTimeUTC(kTime), 1e-9);
}

// A file uploaded again replaces its archive only once the new one is
// stored: when the upload fails, the old archive and its record stay.
TEST(GlacierAdapter, AFailedReplacementKeepsTheOldArchive) {
  TGlacierSide S;
  S.Connect();
  S.Put("/f.txt", "version one");
  const AnsiString Old = S.Record(u"\\f.txt").OrigNamesUTF8[1];
  ASSERT_FALSE(Old.empty());
  ASSERT_TRUE(S.Server.Configure(
      R"({"faults": [{"method": "POST", "path_contains": "/archives", "count": 50,
          "status": 500}]})"));
  EXPECT_THROW(S.Put("/f.txt", "version two"), std::exception);
  EXPECT_NE(S.Server.State().find(Old), std::string::npos) << "the old archive was deleted";
  EXPECT_EQ(S.Record(u"\\f.txt").OrigNamesUTF8[1], Old);
  ASSERT_TRUE(S.Server.Configure(R"({"faults": []})"));
  S.Put("/f.txt", "version two");
  const AnsiString New = S.Record(u"\\f.txt").OrigNamesUTF8[1];
  EXPECT_NE(New, Old);
  EXPECT_EQ(S.Server.State().find(Old), std::string::npos) << "the replaced archive stayed";
  EXPECT_EQ(ReadFileText(S.Server.DataDir() + "/archives/" + New), "version two");
}

// A process killed after the service stored an archive but before its
// record reached the cache file leaves the archive in the upload journal:
// the next connect takes it into the cache and deletes the archive it
// replaced, which the ended run could not.
TEST(GlacierAdapter, TheNextConnectTakesStoredArchivesFromTheJournal) {
  TGlacierSide S;
  S.Connect();
  S.Put("/f.txt", "version one");
  const AnsiString Old = S.Record(u"\\f.txt").OrigNamesUTF8[1];
  ASSERT_FALSE(Old.empty());
  ASSERT_TRUE(S.Server.Configure(
      R"({"faults": [{"method": "DELETE", "path_contains": "/archives/", "count": 1,
          "status": 403}]})"));
  S.Put("/f.txt", "version two");
  const AnsiString New = S.Record(u"\\f.txt").OrigNamesUTF8[1];
  ASSERT_NE(New, Old);
  ASSERT_NE(S.Server.State().find(Old), std::string::npos);
  // The record of the new archive never reached the file.
  ASSERT_TRUE(S.Db->DeleteRecord(u"\\f.txt"));
  // Another adapter (a later run) on the same cache.
  auto ConnectAnother = [&S] {
    auto A = std::make_unique<TDMGlacier>();
    WireGlacierAdapter(*A, S.Server, S.Db, S.T.path());
    bool Utc = false;
    A->FTPSetParameters({.Server = "backup",
                         .User = S.Server.AccessKey(),
                         .Password = S.Server.Secret(),
                         .TimeoutMs = 30},
                        S.Settings, Utc);
    A->FTPConnect(30, true, true);
    return A;
  };
  const auto Next = ConnectAnother();
  const tDatabaseRec R = S.Record(u"\\f.txt");
  EXPECT_EQ(R.OrigNamesUTF8[1], New);
  EXPECT_EQ(R.VolData[1].FileSize, 11);
  EXPECT_EQ(R.VolData[1].FileTime, kTime);
  EXPECT_EQ(R.VolData[1].Flags, 0x4003);
  EXPECT_EQ(S.Server.State().find(Old), std::string::npos) << "the replaced archive stayed";
  EXPECT_EQ(ReadFileText(S.Server.DataDir() + "/archives/" + New), "version two");
  // Settled once: a later connect finds nothing left to do.
  ASSERT_TRUE(S.Db->DeleteRecord(u"\\f.txt"));
  const auto Later = ConnectAnother();
  EXPECT_TRUE(S.Record(u"\\f.txt").OrigNamesUTF8[1].empty());
}

// A part that keeps failing is sent again a bounded number of times; then
// the upload fails, is aborted on the service and leaves no record.
TEST(GlacierAdapter, PartRestartsAreBoundedAndAFailedUploadIsAborted) {
  for (const int32_t Threads : {1, 3}) {
    TGlacierSide S;
    S.A.UploadThreads = Threads;
    S.A.PartRestarts = 2;
    S.Connect();
    ASSERT_TRUE(S.Server.Configure(
        R"({"faults": [{"method": "PUT", "path_contains": "/multipart-uploads/", "count": 100000,
            "status": 500}]})"));
    const auto T0 = std::chrono::steady_clock::now();
    EXPECT_THROW(S.Put("/big.bin", Pattern(9 * kPartMiB, 3)), EQVFTPIncomplete);
    EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(60));
    EXPECT_EQ(S.Requests("DELETE", "/multipart-uploads/"), 1) << Threads;
    EXPECT_EQ(S.Server.State().find("\"uploads\":{}"), S.Server.State().find("\"uploads\":{"));
    EXPECT_TRUE(S.Record(u"\\big.bin").OrigNamesUTF8[1].empty());
    // A part is tried once and restarted twice, five attempts a try; the
    // other part may have run beside it.
    const int Puts = S.Requests("PUT", "/multipart-uploads/");
    EXPECT_GE(Puts, 3 * 5) << Threads;
    EXPECT_LE(Puts, 2 * 3 * 5) << Threads;
  }
}

// A few failing part requests are restarted, and the archive completes.
TEST(GlacierAdapter, AFailedPartIsRestartedAndTheArchiveCompletes) {
  TGlacierSide S;
  S.Connect();
  ASSERT_TRUE(S.Server.Configure(
      R"({"faults": [{"method": "PUT", "path_contains": "/multipart-uploads/", "count": 6,
          "status": 500}]})"));
  const std::string Big = Pattern(17 * kPartMiB, 4);
  S.Put("/big.bin", Big);
  const AnsiString Id = S.Record(u"\\big.bin").OrigNamesUTF8[1];
  EXPECT_EQ(ReadFileText(S.Server.DataDir() + "/archives/" + Id), Big);
}

TEST(GlacierAdapter, DownloadsWaitForTheRetrievalJobAndReuseASucceededOne) {
  TGlacierSide S;
  S.Connect();
  const std::string Data = Pattern(300000, 5);
  S.Put("/d/x.bin", Data);
  ASSERT_TRUE(S.Server.Configure(R"({"job_delay": 1.5})"));
  EXPECT_EQ(S.Get("/d/x.bin"), Data);
  EXPECT_EQ(S.Requests("POST", "/jobs"), 1);
  EXPECT_EQ(S.Get("/d/x.bin"), Data); // the succeeded job's output again
  EXPECT_EQ(S.Requests("POST", "/jobs"), 1);
  EXPECT_THROW(S.Get("/d/none.bin"), EQVFTPError);
}

// A retrieval that fails or expires is an error, never an empty download.
TEST(GlacierAdapter, AFailedOrExpiredRetrievalIsReported) {
  for (const char* Config : {R"({"job_fail": true})", R"({"job_expire_after": 0})"}) {
    TGlacierSide S;
    S.Connect();
    S.Put("/x.bin", "content");
    ASSERT_TRUE(S.Server.Configure(Config));
    try {
      S.Get("/x.bin");
      ADD_FAILURE() << "no error for " << Config;
    } catch (const EQVFTPError& E) {
      EXPECT_NE(UTF8Encode(E.Message()).find("x.bin"), std::string::npos) << Config;
    }
  }
}

// An abort from another thread ends a multipart upload and a wait for a
// job within moments; the upload leaves no record and is aborted on the
// service.
TEST(GlacierAdapter, AnAbortEndsUploadsAndJobWaitsPromptly) {
  TGlacierSide S;
  S.Connect();
  S.Put("/x.bin", "content");
  ASSERT_TRUE(S.Server.Configure(
      R"({"job_delay": 600, "faults": [{"method": "PUT", "path_contains": "/multipart-uploads/",
          "count": 1000, "delay": 30}]})"));
  for (const bool Upload : {true, false}) {
    const auto T0 = std::chrono::steady_clock::now();
    std::thread Stopper([&S] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      S.A.FTPAbort();
    });
    if (Upload) {
      EXPECT_THROW(S.Put("/big.bin", Pattern(9 * kPartMiB, 6)), EQVFTPError);
    } else {
      EXPECT_THROW(S.Get("/x.bin"), EQVFTPError);
    }
    Stopper.join();
    // Ended by the abort, not before it.
    EXPECT_GE(std::chrono::steady_clock::now() - T0, std::chrono::milliseconds(1400)) << Upload;
    EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(10)) << Upload;
    S.A.FTPChangeDir("/"); // a new operation after the abort
  }
  EXPECT_TRUE(S.Record(u"\\big.bin").OrigNamesUTF8[1].empty());
  EXPECT_EQ(S.Requests("DELETE", "/multipart-uploads/"), 1);
}

TEST(GlacierAdapter, DeleteRemovesTheArchiveAndItsRecordAndRenameIsRefused) {
  TGlacierSide S;
  S.Connect();
  S.Put("/x.bin", "content");
  const AnsiString Id = S.Record(u"\\x.bin").OrigNamesUTF8[1];
  S.A.FTPDelete("/x.bin");
  EXPECT_EQ(S.Server.State().find(Id), std::string::npos);
  EXPECT_TRUE(S.Record(u"\\x.bin").OrigNamesUTF8[1].empty());
  EXPECT_THROW(S.A.FTPDelete("/x.bin"), EQVFTPError);
  EXPECT_THROW(S.A.FTPRename("/a", "/b", nullptr, nullptr), EQVFTPError);
}

// A folder of the vault lives in the cache: one that still holds archives is
// never removed (a run would take its files for gone), a made one is.
TEST(GlacierAdapter, AFolderThatHoldsArchivesIsNotRemoved) {
  TGlacierSide S;
  S.Connect();
  S.Put("/full/in.bin", "content");
  EXPECT_THROW(S.A.FTPRemoveDir("/full"), EQVFTPFolderNotEmpty);
  EXPECT_FALSE(S.Record(u"\\full\\in.bin").OrigNamesUTF8[1].empty());
  S.A.FTPMakeDir("/made");
  S.A.FTPChangeDir("/made");
  S.A.FTPChangeDir("/");
  EXPECT_NO_THROW(S.A.FTPRemoveDir("/made"));
  EXPECT_ANY_THROW(S.A.FTPChangeDir("/made"));
  S.A.FTPDelete("/full/in.bin");
  EXPECT_NO_THROW(S.A.FTPRemoveDir("/full"));
}

TEST(GlacierAdapter, InventoryCsvColumnsByNameQuotedDescriptionsAndEscapes) {
  const std::vector<TInventoryArchive> A =
      ParseGlacierInventoryCsv("ArchiveId,ArchiveDescription,CreationDate,Size,SHA256TreeHash\r\n"
                               "id1,docs/f%C3%BCr.txt,2012-05-15T17:19:46.700Z,5000000000,h1\r\n"
                               "id2,\"a \"\",b\",2012-05-16T00:00:00Z,7,h2\r\n"
                               "id3,,2012-05-16T00:00:00Z,7,h3\r\n"
                               "short,line\r\n");
  ASSERT_EQ(A.size(), 2u);
  EXPECT_EQ(A[0].ArchiveId, "id1");
  EXPECT_EQ(DecodeArchiveDescription(A[0].Description), "docs/f\xC3\xBCr.txt");
  EXPECT_EQ(A[0].Size, 5000000000LL);
  EXPECT_EQ(A[0].TreeHash, "h1");
  EXPECT_EQ(A[1].Description, "a \",b");
  EXPECT_THROW(ParseGlacierInventoryCsv("Id,Description\n"), EQVFTPError);
}

// An archive description is the path with "%XX" byte escapes (what an
// upload writes); they are undone in one pass, so what one produces is not
// decoded again. Text that looks like a character entity is a name's own
// and stays as it stands: the cache lists the name with it.
TEST(GlacierAdapter, ArchiveDescriptionsLoseTheirByteEscapesOnly) {
  const struct {
    const char* In;
    const char* Out;
  } Cases[] = {
      {"R&amp;D/a.txt", "R&amp;D/a.txt"},
      {"&lt;x&gt; &quot;q&quot; &apos;a&apos; it&#39;s a&nbsp;b",
       "&lt;x&gt; &quot;q&quot; "
       "&apos;a&apos; it&#39;s a&nbsp;b"},
      {"&#x41;&#x1F600;", "&#x41;&#x1F600;"},
      {"%26amp;", "&amp;"}, // produced text is not decoded again
      {"%2541", "%41"},
      {"f%C3%BCr & %25", "f\xC3\xBCr & %"},
      {"Tom & Jerry", "Tom & Jerry"},
      {"50% off %4", "50% off %4"},
      {"cut%00here.txt", "cut%00here.txt"}, // no name holds a NUL byte
  };
  for (const auto& C : Cases)
    EXPECT_EQ(DecodeArchiveDescription(C.In), C.Out) << C.In;
  // Every path an upload describes comes back byte for byte.
  for (const char* Path : {"R&amp;D.txt", "a%26b &#37; \xC3\xBC\t&nbsp;.txt", "100%25.txt"})
    EXPECT_EQ(DecodeArchiveDescription(TDMGlacier::EncodeArchiveDescription(Path)), Path) << Path;
}

// The cache keeps a name's UTF-8 as text, as it always did; what text cannot
// hold, and the cache's own delimiter, takes U+F700 + byte, so that every
// name comes back byte for byte and no two names share a key.
TEST(GlacierAdapter, CacheKeysKeepNameBytes) {
  const struct {
    std::string In;
    std::u16string Out;
  } Cases[] = {
      {"docs/a b.txt", u"docs/a b.txt"},
      {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
      {"e\xCC\x81", u"e\u0301"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"back\\slash", u"back\uF75Cslash"},
      {"bad\x80utf8", u"bad\uF780utf8"},
      {"\xFF\xFE", u"\uF7FF\uF7FE"},
      // An encoded surrogate is no UTF-8.
      {"\xED\xB2\x80", u"\uF7ED\uF7B2\uF780"},
      // The escapes' own characters are escaped too.
      {"\xEF\x9C\x81", u"\uF7EF\uF79C\uF781"},
      {"\xEF\x9D\x9C", u"\uF7EF\uF79D\uF79C"},
  };
  std::set<std::u16string> Keys;
  for (const auto& C : Cases) {
    EXPECT_TRUE(GlacierCacheKeyText(C.In) == C.Out) << C.In;
    EXPECT_EQ(GlacierCacheKeyBytes(GlacierCacheKeyText(C.In)), C.In) << C.In;
    Keys.insert(GlacierCacheKeyText(C.In));
  }
  EXPECT_EQ(Keys.size(), std::size(Cases));
}

// The journal's own fields come back byte for byte: text that looks like an
// entity is a name like any other there.
TEST(GlacierAdapter, JournalFieldsKeepEntityLikeText) {
  TempDir T{"glacierjournal"};
  TGlacierUploadJournal J(T.File("cache.journal"));
  const AnsiString Key = "\\R&amp;D\\&#x41;%41\xC3\xBC\t.txt";
  const std::string Entry = J.Begin(Key, 5, 7, "old&lt;id");
  J.NoteStored(Entry, "new&amp;id", "hash");
  J.Finish(Entry);
  std::vector<TGlacierJournalEntry> Seen;
  J.Settle([&Seen](const std::vector<TGlacierJournalEntry>& E) {
    Seen = E;
    return std::vector<std::string>();
  });
  ASSERT_EQ(Seen.size(), 1u);
  EXPECT_EQ(Seen[0].Key, Key);
  EXPECT_EQ(Seen[0].OldArchiveID, "old&lt;id");
  EXPECT_EQ(Seen[0].ArchiveID, "new&amp;id");
}

// A new machine's empty cache is filled from the vault's inventory when the
// user asks for it; later listings come from the cache. Unattended, or when
// the user says no, nothing is fetched, and the listing is refused: an
// empty one would upload every file again beside the vault's archives.
TEST(GlacierAdapter, AnEmptyCacheIsFilledFromTheInventory) {
  TGlacierSide Old;
  Old.Connect();
  Old.Put("/docs/a.txt", "alpha");
  Old.Put("/docs/f\xC3\xBCr.txt", "beta!");
  Old.Put("/top.txt", "gamma");
  // Text that looks like an entity is part of the name: the inventory gives
  // it back as the cache listed it.
  Old.Put("/R&amp;D.txt", "delta");
  Old.Put("/R&D.txt", "epsilon");
  Old.Put("/docs/&lt;x&gt;&#x41;.txt", "zeta");
  std::set<UnicodeString> Cached;
  for (const char* Folder : {"/", "/docs"}) {
    Old.A.FTPChangeDir(Folder);
    Old.A.FTPListDirectory("", 0, true, false, false, false);
    for (int32_t i = 0; i < Old.A.FTPDirectoryListing()->Count(); ++i)
      if (Old.A.FTPDirectoryListing()->GetItems(i)->ItemType() != ditDirectory)
        Cached.insert((Folder[1] ? u"docs/" : u"") +
                      Old.A.FTPDirectoryListing()->GetItems(i)->FileName());
  }
  ASSERT_TRUE(Old.Server.TakeInventory());
  ASSERT_TRUE(Old.Server.Configure(R"({"job_delay": 1})"));

  auto NewMachine = [&Old](TDMGlacier& A, std::unique_ptr<tFastSyncDatabase>& Db,
                           const std::string& DbFile) {
    A.Endpoint = {"http", Old.Server.Host(), Old.Server.Port()};
    A.FirstJobPollSeconds = A.LaterJobPollSeconds = 1;
    A.OpenStorageDB = [&Db, DbFile](const UnicodeString&) -> tSyncDatabase* {
      Db = std::make_unique<tFastSyncDatabase>();
      return Db->OpenDatabase(UTF8Decode(DbFile), false, true, true, false) ? Db.get() : nullptr;
    };
    TFTPSettings Settings{};
    Settings.SSHAuth = 11;
    bool Utc = false;
    A.FTPSetParameters({.Server = "backup",
                        .User = Old.Server.AccessKey(),
                        .Password = Old.Server.Secret(),
                        .TimeoutMs = 30},
                       Settings, Utc);
  };
  for (const bool Unattended : {true, false}) {
    TDMGlacier A;
    std::unique_ptr<tFastSyncDatabase> Db;
    NewMachine(A, Db, Old.T.File(Unattended ? "u.syncfdb" : "n.syncfdb"));
    int Asked = 0;
    A.AskYesNo = [&Asked](const UnicodeString&, bool Default, int32_t TimeOut) {
      // Hours of waiting only when a user says so.
      EXPECT_FALSE(Default);
      EXPECT_EQ(TimeOut, 0);
      ++Asked;
      return false;
    };
    A.FTPConnect(30, Unattended, true);
    A.FTPChangeDir("/");
    for (int i = 0; i < 2; ++i) {
      try {
        A.FTPListDirectory("", 0, true, false, false, false);
        ADD_FAILURE() << "listed " << A.FTPDirectoryListing()->Count() << " items";
      } catch (const ESideError& E) {
        EXPECT_EQ(E.Kind, TSideErrorKind::GiveUp);
        EXPECT_NE(std::string(E.what()).find("holds 6 archives that the local archive cache "
                                             "does not know"),
                  std::string::npos)
            << E.what();
      }
    }
    EXPECT_EQ(Asked, Unattended ? 0 : 1);
    Db->CloseDatabase(false, false, Now());
  }
  EXPECT_EQ(Old.Requests("POST", "/jobs"), 0);

  TDMGlacier A;
  std::unique_ptr<tFastSyncDatabase> Db;
  NewMachine(A, Db, Old.T.File("new.syncfdb"));
  A.AskYesNo = [](const UnicodeString& Q, bool, int32_t) {
    EXPECT_NE(Q.find(u"3 to 5 hours"), UnicodeString::npos);
    return true;
  };
  A.FTPConnect(30, false, true);
  A.FTPChangeDir("/");
  A.FTPListDirectory("", 0, true, false, false, false);
  EXPECT_TRUE(A.FTPListingIsRecursive());
  std::map<UnicodeString, int64_t> Listed;
  for (int32_t i = 0; i < A.FTPDirectoryListing()->Count(); ++i)
    Listed[A.FTPDirectoryListing()->GetItems(i)->FileName()] =
        A.FTPDirectoryListing()->GetItems(i)->Size();
  EXPECT_EQ(Listed, (std::map<UnicodeString, int64_t>{{u"docs/a.txt", 5},
                                                      {u"docs/f\u00fcr.txt", 5},
                                                      {u"top.txt", 5},
                                                      {u"R&amp;D.txt", 5},
                                                      {u"R&D.txt", 7},
                                                      {u"docs/&lt;x&gt;&#x41;.txt", 4}}));
  std::set<UnicodeString> Inventoried;
  for (const auto& [Name, Size] : Listed)
    Inventoried.insert(Name);
  EXPECT_EQ(Inventoried, Cached);
  // From the cache now: the folder, and a download by the cached id.
  A.FTPChangeDir("/docs");
  A.FTPListDirectory("", 0, true, false, false, false);
  EXPECT_FALSE(A.FTPListingIsRecursive());
  EXPECT_EQ(A.FTPDirectoryListing()->Count(), 3);
  TStringStream Got;
  A.FTPGet("f\xC3\xBCr.txt", &Got, false);
  EXPECT_EQ(Got.DataString(), "beta!");
  A.FTPChangeDir("/");
  TStringStream Entity;
  A.FTPGet("R&amp;D.txt", &Entity, false);
  EXPECT_EQ(Entity.DataString(), "delta");
  Db->CloseDatabase(false, false, Now());
}

} // namespace
