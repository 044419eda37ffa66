// The Azure side against azurite: the contract's cases (but what azurite
// or the side cannot do, named below), then what is the Azure
// side's own: prefix folders, names, times from the blobs' metadata,
// renames, the retry rule and block uploads.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "DateUtils.h"
#include "peers/HttpRelay.h"
#include "protocols/AzureContractSide.h"
#include "protocols/ProtocolLogCapture.h"

namespace {

using namespace azure_side;

using AzureSideContract = TraverserContract;
QV_TRAVERSER_CONTRACT(AzureSideContract)
const std::map<std::string, std::string> AzuriteCannot = {
    {"TimeStamps", "a blob's time travels with its data only: it cannot be set afterwards"},
    {"RefusedListing", "azurite has no way to refuse one folder"},
    {"RefusedTransfer", "azurite has no way to refuse one folder"},
    {"NamesAreBytes", "the back door cannot make every name of the list: azurite answers the "
                      "write of one with 500, and this side refuses names that are no UTF-8"},
    {"TransfersKeepNameBytes", "the case writes into a folder it made empty, and a folder of "
                               "prefixes is not there without a blob below it"},
    {"FullSide", "azurite's space cannot be limited"},
};
INSTANTIATE_TEST_SUITE_P(Azure, AzureSideContract,
                         ::testing::Values(TContractParam{"Azurite", MakeAzuriteSide,
                                                          AzuriteCannot}),
                         ContractParamName);
QV_TRAVERSER_CONTRACT_SLOW(AzureSideContract, MakeAzuriteSide)

using TraverserContractCases::Get;
using TraverserContractCases::List;
using TraverserContractCases::ListOK;
using TraverserContractCases::OneSecond;
using TraverserContractCases::PathOf;
using TraverserContractCases::Put;
using TraverserContractCases::Stamp;

std::unique_ptr<TAzureContractSide> NewSide() {
  return std::make_unique<TAzureContractSide>();
}

TdmAzure& Adapter(TAzureContractSide& S) {
  return AzureAdapterOf(*S.Trav);
}

// Writes Rel through the traverser as a run does: its folders first.
void PutIn(TAzureContractSide& S, const std::string& Rel, const std::string& Content,
           TQVTransferOptions O = {}) {
  int32_t Made = 0;
  ASSERT_TRUE(S.Trav->MakeSurePathExists(PathOf(S, Rel), Made, true, false)) << Rel;
  Put(S, Rel, Content, O);
}

// Names users have, each with a size of its own.
const std::vector<std::string>& UserNames() {
  static const std::vector<std::string> N = {
      "two words.txt", " leading blank", "Grüße 日本.txt", "a+b+c",  "100%", "#hash",
      "a&b",           "lit&amp;eral",   "semi;colon",     "quo'te", "é",    "e\xcc\x81",
      "a=b",           "=lead",          "k=v&x=y=z"};
  return N;
}

// Folders are the prefixes of the blobs' names, one level at a time, and
// each name comes back with its bytes, size and the time it was written with.
TEST(AzureSide, ListingShowsPrefixFoldersNamesSizesAndTimes) {
  auto S = NewSide();
  const auto& Names = UserNames();
  for (size_t I = 0; I < Names.size(); ++I) {
    TQVTransferOptions O;
    O.TargetTime = Stamp + int64_t(I) * 61 * OneSecond;
    PutIn(*S, "dir one/" + Names[I], std::string(I + 1, 'x'), O);
  }
  PutIn(*S, "dir one/deeper/deepest/f", "f");
  Put(*S, "top", "t");
  auto Root = ListOK(*S, "");
  ASSERT_EQ(Root.size(), 2u);
  EXPECT_NE(Root["dir one"].Attr & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(Root["top"].Size, 1);
  auto M = ListOK(*S, "dir one");
  EXPECT_EQ(M.size(), Names.size() + 1);
  EXPECT_NE(M["deeper"].Attr & FILE_ATTRIBUTE_DIRECTORY, 0u);
  for (size_t I = 0; I < Names.size(); ++I) {
    const std::string& N = Names[I];
    ASSERT_EQ(M.count(N), 1u) << N;
    EXPECT_EQ(M[N].Size, int64_t(I + 1)) << N;
    EXPECT_EQ(M[N].Time, Stamp - 1234500 + int64_t(I) * 61 * OneSecond) << N;
    EXPECT_EQ(S->Read("dir one/" + N).value_or("-"), std::string(I + 1, 'x')) << N;
    // The one name asked for alone.
    EXPECT_EQ(S->Trav->FileSize(PathOf(*S, "dir one/" + N), true, 1), int64_t(I + 1)) << N;
    EXPECT_EQ(S->Trav->LastFileTime(), Stamp - 1234500 + int64_t(I) * 61 * OneSecond) << N;
  }
  EXPECT_EQ(ListOK(*S, "dir one/deeper/deepest").size(), 1u);
  EXPECT_TRUE(S->Trav->DirectoryExists(PathOf(*S, "dir one/deeper"), true));
  EXPECT_FALSE(S->Trav->DirectoryExists(PathOf(*S, "dir one/nope"), true));
  // The recursive form lists the same tree at once.
  dynamic_cast<tQVFTPFolderTraverse&>(*S->Trav).FTPSettings.FTPCommandNumber = 2;
  std::map<std::string, int64_t> Tree;
  std::function<void(const std::string&)> Walk = [&](const std::string& Rel) {
    for (const auto& [Name, L] : ListOK(*S, Rel)) {
      const std::string P = Rel.empty() ? Name : Rel + "/" + Name;
      Tree[P] = (L.Attr & FILE_ATTRIBUTE_DIRECTORY) ? -1 : L.Size;
      if (Tree[P] < 0) Walk(P);
    }
  };
  Walk("");
  EXPECT_EQ(Tree.size(), Names.size() + 5);
  EXPECT_EQ(Tree["dir one/deeper/deepest/f"], 1);
  EXPECT_EQ(Tree["dir one/" + Names[2]], 3);
}

// A blob's time is set with its data only: setting one afterwards answers
// whether the blob holds it already, never true for another time or for a
// blob that is not there.
TEST(AzureSide, SettingATimeAnswersWhatTheBlobHolds) {
  auto S = NewSide();
  TQVTransferOptions O;
  O.TargetTime = Stamp;
  PutIn(*S, "dir/f", "f", O);
  const struct {
    const char* Rel;
    TFileTime Time;
    bool Held;
  } Cases[] = {
      {"dir/f", Stamp, true},
      {"dir/f", Stamp - 1234500 + OneSecond - 1, true},
      {"dir/f", Stamp + 61 * OneSecond, false},
      {"dir/nope", Stamp, false},
      {"nofolder/nope", Stamp, false},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(S->Trav->SetTimestampFromUTC(PathOf(*S, C.Rel), C.Time, C.Time), C.Held)
        << C.Rel << " " << C.Time - Stamp;
  EXPECT_FALSE(S->Exists("dir/nope"));
  EXPECT_EQ(ListOK(*S, "dir")["f"].Time, Stamp - 1234500);
}

// A missing blob is known missing at once: its refusal is no passing
// failure to wait for.
TEST(AzureSide, MissingBlobIsNotRetried) {
  auto S = NewSide();
  Adapter(*S).RetryWaitUnitMs = 100;
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_EQ(S->Trav->FileSize(PathOf(*S, "nope.txt"), true, 1), -1);
  EXPECT_EQ(TraverserContractCases::KindOfFailure([&] { Get(*S, "nope.txt"); }), "not found");
  bool Existed = true;
  S->Trav->DeleteFile(PathOf(*S, "nope.txt"), Existed);
  const auto Took = std::chrono::steady_clock::now() - Start;
  EXPECT_LT(Took, std::chrono::seconds(5));
}

// The rule, case by case: what a stop, a refusal or a passing failure
// means for the next attempt.
TEST(AzureSide, RetryRule) {
  struct TCase {
    const char* Name;
    std::function<void()> Raise;
    int32_t Attempt;
    bool Retried;
    int32_t AttemptAfter;
  };
  auto Http = [](int32_t Status, const char* Reason) {
    return [=] {
      throw EElWinAzureDataStorageError("HTTP request failed with code " + std::to_string(Status) +
                                            ", message is " + Reason,
                                        129029, Status);
    };
  };
  const TCase Cases[] = {
      {"not found", Http(404, "The specified blob does not exist."), 0, false, 0},
      {"forbidden", Http(403, "Server failed to authenticate the request."), 0, false, 0},
      {"conflict", Http(409, "The specified container already exists."), 0, false, 0},
      {"precondition", Http(412, "There is currently a lease on the blob."), 0, false, 0},
      {"server busy", Http(503, "The server is busy."), 3, true, 3},
      {"internal error", Http(500, "Internal Server Error"), 0, true, 0},
      {"bad request once", Http(400, "Bad Request"), 0, true, 20},
      {"timed out socket", [] { throw EHttpTransportError("Socket Error # 10060", 28, 10060); }, 0,
       true, 0},
      {"lost connection", [] { throw EHttpTransportError("Connection reset by peer", 56, 10054); },
       5, true, 5},
      {"last attempt", [] { throw EHttpTransportError("Connection reset by peer", 56, 10054); }, 20,
       false, 20},
      {"certificate",
       [] { throw ENetCertificateRefused("certificate verify failed", TTlsCertInfo()); }, 0, false,
       0},
      {"other", [] { throw Exception(u"Cannot use this filename to Azure: a\\b"); }, 0, false, 0},
  };
  auto S = NewSide();
  TdmAzure& A = Adapter(*S);
  A.RetryWaitUnitMs = 1;
  for (const TCase& C : Cases) {
    int32_t Attempt = C.Attempt;
    bool Retried = false;
    try {
      C.Raise();
    } catch (const std::exception& E) {
      Retried = A.AzureRetryAllowed(E, Attempt);
    }
    EXPECT_EQ(Retried, C.Retried) << C.Name;
    EXPECT_EQ(Attempt, C.AttemptAfter) << C.Name;
  }
}

// A rename is a copy that the service finished, then the source's delete;
// a copy the service refuses leaves both names as they were.
TEST(AzureSide, RenameCopiesThenDeletesAndAFailedCopyDeletesNothing) {
  auto S = NewSide();
  TQVTransferOptions O;
  O.TargetTime = Stamp;
  PutIn(*S, "a/from.txt", "content", O);
  int32_t Made = 0;
  ASSERT_TRUE(S->Trav->MakeSurePathExists(PathOf(*S, "b"), Made, false, false));
  EXPECT_EQ(S->Trav->RenameFile(PathOf(*S, "a/from.txt"), PathOf(*S, "b/to #1.txt")), rrOK);
  EXPECT_EQ(S->Read("b/to #1.txt").value_or("-"), "content");
  EXPECT_FALSE(S->Exists("a/from.txt"));
  // The time travels with the copy.
  EXPECT_EQ(ListOK(*S, "b")["to #1.txt"].Time, Stamp - 1234500);

  // A lease on the target refuses the copy (the traverser never renames
  // onto an existing name: the adapter is asked directly).
  Put(*S, "held", "old");
  const std::string Lease = S->Client().LockObject(S->Container, "held", 60);
  bool Failed = false;
  try {
    Adapter(*S).FTPRename("/b/to #1.txt", "/held", nullptr, nullptr);
  } catch (const std::exception&) {
    Failed = true;
  }
  EXPECT_TRUE(Failed);
  EXPECT_EQ(S->Read("b/to #1.txt").value_or("-"), "content");
  EXPECT_EQ(S->Read("held").value_or("-"), "old");
  S->Client().UnlockObject(S->Container, "held", std::string(), Lease);
}

// A side reached by a container signature alone: blocks go by threads that
// carry it, a rename copies with the source signed as well, and a right it
// lacks is named before anything changes.
TEST(AzureSide, ASignatureServesBlocksAndRenames) {
  auto S = NewSide();
  const auto SignFor = [&](const char* Rights) {
    TElWinAzureSingleAccessPolicy P;
    P.Permissions = Rights;
    P.ExpiryTime = NowUniversal() + 1.0 / 24;
    return S->Client().CreateSharedAccessSignature(S->Container, std::string(), P);
  };
  auto* F = dynamic_cast<tQVFTPFolderTraverse*>(S->Trav.get());
  ASSERT_NE(F, nullptr);
  F->SetLogin(peers::kAzuriteAccount + ".127.0.0.1", "?" + SignFor("racwdl"));
  const std::string Content = RandomBytes((16 << 20) + 5, 22);
  TQVTransferOptions O;
  O.TargetTime = Stamp;
  PutIn(*S, "big/file.bin", Content, O);
  EXPECT_EQ(Adapter(*S).LastUploadThreads, 3);
  EXPECT_FALSE(Adapter(*S).LastUploadFellBack);
  EXPECT_EQ(S->Read("big/file.bin").value_or("-") == Content, true);
  EXPECT_EQ(Adapter(*S).DataStorage->AccountKey, "");
  PutIn(*S, "a/from.txt", "content", O);
  EXPECT_EQ(S->Trav->RenameFile(PathOf(*S, "a/from.txt"), PathOf(*S, "a/to.txt")), rrOK);
  EXPECT_EQ(S->Read("a/to.txt").value_or("-"), "content");
  EXPECT_FALSE(S->Exists("a/from.txt"));

  auto Held = NewSide();
  Held->File("a/keep.txt", "kept");
  auto* G = dynamic_cast<tQVFTPFolderTraverse*>(Held->Trav.get());
  TElWinAzureSingleAccessPolicy P;
  P.Permissions = "rcwl";
  P.ExpiryTime = NowUniversal() + 1.0 / 24;
  G->SetLogin(peers::kAzuriteAccount + ".127.0.0.1",
              Held->Client().CreateSharedAccessSignature(Held->Container, std::string(), P));
  EXPECT_EQ(ListOK(*Held, "a").count("keep.txt"), 1u);
  std::string Why;
  try {
    Adapter(*Held).FTPRename("/a/keep.txt", "/a/moved.txt", nullptr, nullptr);
  } catch (const std::exception& E) {
    Why = E.what();
  }
  EXPECT_NE(Why.find("does not allow deleting (it lacks the permission \"d\""), std::string::npos)
      << Why;
  EXPECT_EQ(Held->AllBlobs(), std::set<std::string>{"a/keep.txt"});
}

// A name the service would not keep as it is never reaches it: refused,
// not changed.
TEST(AzureSide, NamesTheServiceCannotHoldAreRefused) {
  auto S = NewSide();
  for (const std::string N : {"back\\slash", "bad\x80utf8", "\xff\xfe", "tab\there"}) {
    EXPECT_ANY_THROW(Put(*S, N, "x")) << N;
  }
  EXPECT_TRUE(S->AllBlobs().empty());
}

// A file larger than one write goes as blocks sent by three threads, then
// the block list; it reads back byte for byte.
TEST(AzureSide, LargeFileGoesAsBlocksByThreads) {
  auto S = NewSide();
  const std::string Content = RandomBytes((16 << 20) + 5, 21);
  TQVTransferOptions O;
  O.TargetTime = Stamp;
  PutIn(*S, "big/file.bin", Content, O);
  TdmAzure& A = Adapter(*S);
  EXPECT_EQ(A.LastUploadThreads, 3);
  EXPECT_FALSE(A.LastUploadFellBack);
  EXPECT_EQ(A.BlocksSent.load(), 2);
  EXPECT_EQ(S->Read("big/file.bin").value_or("-") == Content, true);
  EXPECT_EQ(Get(*S, "big/file.bin") == Content, true);
  EXPECT_EQ(ListOK(*S, "big")["file.bin"].Time, Stamp - 1234500);
  EXPECT_EQ(S->AllBlobs(), std::set<std::string>{"big/file.bin"});
}

// The container is checked when the side connects: a missing one is made,
// a name the service refuses is refused before any request.
TEST(AzureSide, ContainerIsMadeOrItsNameRefused) {
  TAzureContractSide New("fresh" + std::to_string(getpid()), false);
  Put(New, "f", "1");
  EXPECT_EQ(New.Read("f").value_or("-"), "1");
  TAzureContractSide Upper("Upper" + std::to_string(getpid()), false);
  int64_t End = 0;
  List(Upper, "", End);
  EXPECT_NE(End, 0);
  EXPECT_NE(End, 18);
  EXPECT_NE(Native(Upper.Trav->ErrorMsg()).find("Container name is not allowed"), std::string::npos)
      << Native(Upper.Trav->ErrorMsg());
}

} // namespace

namespace {

// The side's base below the container is there before anything was
// written to it: it lists empty, never as missing.
TEST(AzureSide, EmptyBaseFolderListsEmpty) {
  TAzureContractSide S;
  S.Base += u"/data";
  S.Trav->BasePath = S.Base;
  int64_t End = -1;
  EXPECT_TRUE(TraverserContractCases::List(S, "", End).empty());
  EXPECT_EQ(End, 18) << Native(S.Trav->ErrorMsg());
  EXPECT_TRUE(S.Trav->DirectoryExists(S.Base, true));
}

} // namespace

namespace {

// https is verified against the trusted CAs and the host name: a
// certificate no trusted CA signed is refused at once, never retried nor
// answered by an older TLS; with the run's CA trusted the side works.
TEST(AzureSide, CertificateIsCheckedAgainstTheTrustedCas) {
  for (const bool Trusted : {false, true}) {
    TAzureContractSide S(std::string(), true, true);
    S.File("f.txt", "over tls");
    TdmAzure& A = AzureAdapterOf(*S.Trav);
    A.RetryWaitUnitMs = 100;
    if (Trusted) A.CaFile = Azurite(true).Server.CaFile();
    const auto Start = std::chrono::steady_clock::now();
    int64_t End = -1;
    const auto M = TraverserContractCases::List(S, "", End);
    if (Trusted) {
      EXPECT_EQ(End, 18) << Native(S.Trav->ErrorMsg());
      EXPECT_EQ(M.count("f.txt"), 1u);
      EXPECT_EQ(TraverserContractCases::Get(S, "f.txt"), "over tls");
    } else {
      EXPECT_EQ(SideErrorKindOfCode(End), TSideErrorKind::Refused)
          << End << " " << Native(S.Trav->ErrorMsg());
      EXPECT_TRUE(M.empty());
      EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(5));
    }
  }
}

} // namespace

namespace {

// When a block thread's writes are refused until its attempts are used
// up, the whole file goes again block by block from the adapter's own
// connection, and one block list makes it whole.
TEST(AzureSide, FailedBlockThreadFallsBackToOneThread) {
  TAzureContractSide S;
  TdmAzure& A = AzureAdapterOf(*S.Trav);
  A.RetryWaitUnitMs = 1;
  // Two blocks, two threads, 21 attempts each.
  // The relay answers the first block writes itself with a server error.
  std::atomic<int> Left{2 * 21};
  peers::THttpRelay Relay(
      Azurite().Server.Port(), [&Left](const std::string&, const std::string& Target) {
        return Target.find("comp=block&") != std::string::npos && Left.fetch_sub(1) > 0 ? 500 : 0;
      });
  dynamic_cast<tQVFTPFolderTraverse&>(*S.Trav).FTPSettings.FTPPort = Relay.Port();
  const std::string Content = RandomBytes((16 << 20) + 5, 31);
  TraverserContractCases::Put(S, "f.bin", Content);
  EXPECT_TRUE(A.LastUploadFellBack);
  EXPECT_EQ(Relay.Faults(), 2 * 21);
  EXPECT_EQ(S.Read("f.bin").value_or("-") == Content, true);
  EXPECT_EQ(S.AllBlobs(), std::set<std::string>{"f.bin"});
}

} // namespace

namespace {

// A stop during an upload, whole or in blocks, ends it at once and leaves
// no blob under the name nor beside it.
TEST(AzureSide, StoppedUploadLeavesNoBlob) {
  for (const size_t Size : {size_t(3) << 20, (size_t(16) << 20) + 5}) {
    TAzureContractSide S;
    TQVTransferOptions Stop;
    Stop.Progress = [](int64_t) { return false; };
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_THROW(TraverserContractCases::Put(S, "f.bin", RandomBytes(Size, 3), Stop),
                 EQVFTPCanceled)
        << Size;
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(10)) << Size;
    EXPECT_TRUE(S.AllBlobs().empty()) << Size;
  }
}

} // namespace

namespace {

// With the protocol log on, the side's requests go there, and each block
// thread writes a log of its own with its block's request; the account key
// and the request signatures are in none of them.
TEST(AzureSide, TheProtocolLogNeverHoldsTheKey) {
  TempDir Logs{"qvazlog"};
  const std::string Failure = protocol_logs::WithProtocolLog(Logs.path(), [] {
    TAzureContractSide S;
    PutIn(S, "d/small.txt", "small");
    PutIn(S, "d/big.bin", RandomBytes((16 << 20) + 5, 8));
    ListOK(S, "d");
    Get(S, "d/small.txt");
    S.Trav->RenameFile(PathOf(S, "d/small.txt"), PathOf(S, "d/moved.txt"));
  });
  ASSERT_EQ(Failure, "");
  const auto Files = protocol_logs::LogFiles(Logs.path());
  std::string All;
  int BlockLogs = 0;
  for (const auto& [Name, Text] : Files) {
    All += Text;
    if (Text.find("This is an Azure Upload Thread, started at ") == std::string::npos) continue;
    ++BlockLogs;
    EXPECT_NE(Text.find("comp=block&"), std::string::npos) << Name << ":\n" << Text;
    EXPECT_NE(Text.find("Closing Indy Log File at "), std::string::npos) << Name;
  }
  // Two blocks, a thread each.
  EXPECT_EQ(BlockLogs, 2) << Files.size() << " logs";
  EXPECT_NE(All.find("Azure FTPPut "), std::string::npos) << All.substr(0, 3000);
  EXPECT_NE(All.find("comp=blocklist"), std::string::npos) << All.substr(0, 3000);
  EXPECT_EQ(All.find(peers::kAzuriteKey), std::string::npos);
  EXPECT_EQ(All.find(peers::kAzuriteKey.substr(0, 20)), std::string::npos);
  EXPECT_EQ(All.find("SharedKey " + peers::kAzuriteAccount + ":"), std::string::npos);
}

} // namespace

namespace {

// A password is a key unless it is a shared access signature: the token
// with or without its "?", or a whole SAS URL, whose query is taken.
TEST(AzureSide, APasswordIsAKeyOrASignature) {
  const struct {
    const char* Password;
    const char* Signature;
  } Cases[] = {
      {"Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==",
       ""},
      {"", ""},
      {"?sv=2016-05-31&sr=c&sp=rl&sig=a%2Bb%3D", "sv=2016-05-31&sr=c&sp=rl&sig=a%2Bb%3D"},
      {"sv=2016-05-31&sr=c&sig=xyz", "sv=2016-05-31&sr=c&sig=xyz"},
      {"sig=xyz", "sig=xyz"},
      {"https://acct.blob.core.windows.net/box?sp=racwdl&sv=2016-05-31&sig=q#frag",
       "sp=racwdl&sv=2016-05-31&sig=q"},
      {"https://acct.blob.core.windows.net/box", ""},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(AzureSignatureOfPassword(C.Password), C.Signature) << C.Password;
  EXPECT_EQ(AzureSignatureItem("sv=1&sp=rl&se=2026-12-30T00%3A00%3A00Z", "se"),
            "2026-12-30T00:00:00Z");
  EXPECT_EQ(AzureSignatureItem("sv=1&ssp=rl", "sp"), "");
  EXPECT_EQ(AzureSignatureItem("sv=1&sp=", "sp"), "");
}

} // namespace
