// The remote service over real folders and the local traverser: requests
// taken up, answers in the record format (zipped, indexed, split), the log
// the run follows, checksum answers, and the authentication that keeps a
// forged answer from being taken.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "QVFolderTraverse.h"
#include "QVMD5Utils.h"
#include "QVNiftyClasses.h"
#include "SyncRemoteService.h"
#include "TestSupport.h"
#include "ZipArchive.h"

namespace {

namespace fs = std::filesystem;

const char* const RsvSecret = "per-profile secret 7f3a";
const char* const RsvId = "4711123";

struct RsvRec {
  char Type = 0;
  std::string Data;
  uint32_t Offset = 0;
};

// The records of a record-format file, read by the format's own rules.
std::vector<RsvRec> RsvRecords(const std::string& Bytes) {
  std::vector<RsvRec> Out;
  size_t Pos = 0;
  while (Pos + 5 <= Bytes.size()) {
    uint32_t Len = 0;
    std::memcpy(&Len, Bytes.data() + Pos, 4);
    EXPECT_GE(Len, 5u);
    EXPECT_LE(Pos + Len, Bytes.size());
    if (Len < 5 || Pos + Len > Bytes.size()) break;
    Out.push_back({Bytes[Pos + 4], Bytes.substr(Pos + 5, Len - 5), static_cast<uint32_t>(Pos)});
    Pos += Len;
  }
  EXPECT_EQ(Pos, Bytes.size());
  return Out;
}

std::string RsvRequestText(const std::vector<std::string>& Lines) {
  std::string T;
  for (const std::string& L : Lines)
    T += L + "\r\n";
  return T + "Quorvanta.listingrequest.$$$.end\r\n";
}

// A side with files, subfolders and an empty folder; Comm is its base.
void RsvMakeTree(const std::string& Base) {
  fs::create_directories(Base + "/sub/deeper");
  fs::create_directories(Base + "/empty");
  ASSERT_TRUE(WriteFileText(Base + "/a.txt", "abc"));
  ASSERT_TRUE(WriteFileText(Base + "/b c.dat", RandomBytes(5000, 3)));
  ASSERT_TRUE(WriteFileText(Base + "/sub/x.bin", RandomBytes(70, 4)));
  ASSERT_TRUE(WriteFileText(Base + "/sub/deeper/y", "y"));
}

struct RsvItem {
  std::string Name;
  bool Folder = false;
  int64_t Size = 0;
  int64_t Time = 0;
  bool operator<(const RsvItem& O) const { return Name < O.Name; }
  bool operator==(const RsvItem& O) const = default;
};

std::ostream& operator<<(std::ostream& O, const RsvItem& I) {
  return O << I.Name << (I.Folder ? "/" : "") << " " << I.Size << " " << I.Time;
}

std::vector<RsvItem> RsvDirect(tQVFolderTraverse& T, const std::string& Folder) {
  std::vector<RsvItem> Out;
  PDirType F = nullptr;
  int64_t R = T.FindFirst(UTF8Decode(Folder + "/*"), 0xFFFFFFFF, F, {.ForceFreshRead = true});
  for (; R == 0; R = T.FindNext(F)) {
    const std::string N = UTF8Encode(F->Name);
    if (N == "." || N == ".." || N.rfind("Quorvanta.", 0) == 0) continue;
    const bool Folder = (F->Attr & 0x10) != 0;
    Out.push_back({N, Folder, Folder ? 0 : F->Size, static_cast<int64_t>(F->Time)});
  }
  if (F) T.FindClose(F);
  std::sort(Out.begin(), Out.end());
  return Out;
}

// The folders of a listing and their items.
std::map<std::string, std::vector<RsvItem>> RsvFolders(const std::vector<RsvRec>& Recs) {
  std::map<std::string, std::vector<RsvItem>> Out;
  std::string Cur;
  for (const RsvRec& R : Recs) {
    if (R.Type == 'D') {
      Cur = R.Data;
      Out[Cur];
    } else if (R.Type == 'I') {
      EXPECT_GE(R.Data.size(), 44u);
      TPortableSearchRec P;
      std::memcpy(&P, R.Data.data(), 44);
      const bool Folder = (P.Attributes & 0x10) != 0;
      Out[Cur].push_back({R.Data.substr(44), Folder, Folder ? 0 : P.FileSize, P.LastWriteTime});
    }
  }
  for (auto& [K, V] : Out)
    std::sort(V.begin(), V.end());
  return Out;
}

// Members of an answer archive by name.
std::map<std::string, std::string> RsvUnzip(const std::string& Path) {
  std::map<std::string, std::string> Out;
  TZipArchive Z;
  std::string Err;
  EXPECT_TRUE(Z.Open(Path, false, Err)) << Err;
  for (const TZipMember& M : Z.Members()) {
    std::string Data;
    int ZE = 0;
    EXPECT_TRUE(Z.ReadAll(M.Index, Data, Err, ZE)) << Err;
    Out[M.Name] = Data;
  }
  return Out;
}

struct RsvFixture {
  TempDir Dir{"qvrsv"};
  std::string Comm = Dir.File("comm");
  tQVWindowsFolderTraverse Trav;
  std::vector<std::string> LogLines;
  std::unique_ptr<TQVRemoteService> Service;
  RsvFixture(const char* Secret = RsvSecret, std::vector<UnicodeString> Roots = {}) {
    fs::create_directories(Comm);
    TRemoteServiceSettings S;
    S.CommunicationFolder = UTF8Decode(Comm);
    S.AllowedRoots = std::move(Roots);
    S.Secret = Secret;
    Service = std::make_unique<TQVRemoteService>(S, Trav);
    Service->OnLogLine = [this](const UnicodeString& L) { LogLines.push_back(UTF8Encode(L)); };
  }
  std::string Answer() const { return Comm + "/Quorvanta.listing.$$$." + RsvId + ".$$$"; }
  void Request(const std::vector<std::string>& Lines) {
    ASSERT_TRUE(WriteFileText(Comm + "/Quorvanta.listingrequest.$$$." + RsvId + ".$$$",
                              RsvRequestText(Lines)));
  }
  std::vector<std::string> LogFile() const {
    std::vector<std::string> Out;
    std::string T = ReadFileText(Answer() + ".log");
    for (size_t S = 0; S < T.size();) {
      size_t E = T.find("\r\n", S);
      if (E == std::string::npos) E = T.size();
      Out.push_back(T.substr(S, E - S));
      S = E + 2;
    }
    return Out;
  }
};

TEST(SyncRemoteService, RequestLinesAreReadAsTheRunWritesThem) {
  TRemoteListingRequest R;
  UnicodeString Err;
  ASSERT_TRUE(ParseRemoteListingRequest(
      RsvRequestText({"SPLITAFTER:100000", "BASEPATH:/srv/data", "ZIPOK",
                      "INCLUDE:*.txt,\"a b\",\"q\"\"x\"", "EXCLUDE:", "SUBFOLDERS:none/",
                      "LEFTPATHHERE:/l/", "RIGHTPATHHERE:ftp://host/r/", "ONLYSELECTED",
                      "FOLDERMASKS:doc*", "SCANWHOLETREEFORFOLDERMASKS",
                      "INCLUDEALLSUBFOLDERSOFMATCHINGFOLDERS", "NEWINDEXEDFORMAT",
                      "WITHSECURITY(ONLYFOLDERS)", "WITHLOG"}),
      R, Err))
      << UTF8Encode(Err);
  EXPECT_EQ(R.SplitAfter, 100000);
  EXPECT_EQ(UTF8Encode(R.BasePath.value_or(u"")), "/srv/data");
  EXPECT_TRUE(R.ZipOK && R.OnlySelected && R.NewIndexedFormat && R.WithLog);
  ASSERT_TRUE(R.Include.has_value());
  ASSERT_EQ(R.Include->size(), 3u);
  EXPECT_EQ(UTF8Encode((*R.Include)[1]), "a b");
  EXPECT_EQ(UTF8Encode((*R.Include)[2]), "q\"x");
  ASSERT_TRUE(R.Exclude.has_value()); // present and empty is not absent
  EXPECT_TRUE(R.Exclude->empty());
  EXPECT_FALSE(R.AddItems.has_value());
  EXPECT_TRUE(R.NoSubfolders());
  EXPECT_EQ(UTF8Encode(R.RightPathHere), "ftp://host/r/");
  EXPECT_EQ(UTF8Encode(R.FolderMasks), "doc*");
  EXPECT_TRUE(R.ScanWholeTreeForFolderMasks && R.IncludeAllSubfoldersOfMatchingFolders);
  EXPECT_EQ(R.Security, 1);

  // Refused: without the end line, a line no run writes, a bad split number.
  for (const std::string& Bad :
       {std::string("SPLITAFTER:10\r\nZIPOK\r\n"), RsvRequestText({"DELETEALL"}),
        RsvRequestText({"SPLITAFTER:-5"}), RsvRequestText({"SPLITAFTER:12x"})})
    EXPECT_FALSE(ParseRemoteListingRequest(Bad, R, Err)) << Bad;

  EXPECT_EQ(UTF8Encode(RemoteListingRequestId(u"Quorvanta.listingrequest.$$$.123.$$$")), "123");
  for (const char16_t* N :
       {u"$$$Quorvanta.listingrequest.$$$.123.$$$", u"Quorvanta.listingrequest.$$$.1/../2.$$$",
        u"Quorvanta.listingrequest.$$$..$$$"})
    EXPECT_TRUE(RemoteListingRequestId(N).empty());
  EXPECT_EQ(UTF8Encode(RemoteListingPartName(u"A", 7)), "A.007");
  EXPECT_EQ(UTF8Encode(RemoteListingPartName(u"A", 1000)), "A.1000");
}

TEST(SyncRemoteService, ListingAnswerIsTheSideAsListedDirectly) {
  RsvFixture Fx;
  RsvMakeTree(Fx.Comm);
  Fx.Request({"SPLITAFTER:2147483647", "ZIPOK", "NEWINDEXEDFORMAT", "WITHLOG"});
  EXPECT_EQ(Fx.Service->ProcessPendingRequests(), 1);

  // The request was taken; nothing of the work is left but the answer.
  EXPECT_FALSE(fs::exists(Fx.Comm + "/Quorvanta.listingrequest.$$$." + RsvId + ".$$$"));
  const std::string V2 = Fx.Answer() + ".v2";
  ASSERT_TRUE(fs::exists(V2));
  ASSERT_TRUE(fs::exists(V2 + ".qvauth"));
  for (const char* Tmp : {"-thread!1.bin", "-index.bin", ".v2tmp"})
    EXPECT_FALSE(fs::exists(Fx.Answer() + Tmp)) << Tmp;

  // The log the run follows: the final name in the newer naming, then the end.
  const std::vector<std::string> Log = Fx.LogFile();
  ASSERT_FALSE(Log.empty());
  EXPECT_EQ(Log.back(), "LOGEND.");
  const auto Final = std::find_if(
      Log.begin(), Log.end(), [](const std::string& L) { return L.rfind("FINALZIPNAME", 0) == 0; });
  ASSERT_NE(Final, Log.end());
  EXPECT_NE(Final->find("$$$.v2"), std::string::npos);

  // One listing file and one index, with names unique to this answer.
  const auto Members = RsvUnzip(V2);
  ASSERT_EQ(Members.size(), 2u);
  std::string Listing, Index;
  for (const auto& [Name, Data] : Members) {
    EXPECT_NE(Name.find(RsvId), std::string::npos) << Name;
    std::string Upper = Name;
    std::transform(Upper.begin(), Upper.end(), Upper.begin(), ::toupper);
    (Upper.find("INDEX") != std::string::npos ? Index : Listing) = Data;
  }
  ASSERT_FALSE(Listing.empty());
  ASSERT_FALSE(Index.empty());

  const std::vector<RsvRec> Recs = RsvRecords(Listing);
  ASSERT_GE(Recs.size(), 2u);
  EXPECT_EQ(Recs.front().Type, 'B');
  EXPECT_NE(Recs.front().Data.find("DELIM:/"), std::string::npos);
  EXPECT_EQ(Listing.substr(Listing.size() - 5), std::string("\x05\x00\x00\x00"
                                                            "E",
                                                            5));

  // Every folder, each with exactly what the traverser lists there.
  const auto Folders = RsvFolders(Recs);
  std::set<std::string> Names;
  for (const auto& [K, V] : Folders)
    Names.insert(K);
  EXPECT_EQ(Names, (std::set<std::string>{"", "/empty", "/sub", "/sub/deeper"}));
  for (const auto& [Rel, Items] : Folders)
    EXPECT_EQ(Items, RsvDirect(Fx.Trav, Fx.Comm + Rel)) << "folder '" << Rel << "'";

  // Each index entry leads to its folder's "D" record in file 1.
  std::map<uint32_t, const RsvRec*> ByOffset;
  for (const RsvRec& R : Recs)
    ByOffset[R.Offset] = &R;
  size_t Entries = 0;
  for (size_t P = 0; P + 7 <= Index.size(); ++Entries) {
    uint16_t N = 0;
    int32_t Off = 0;
    std::memcpy(&N, Index.data() + P, 2);
    std::memcpy(&Off, Index.data() + P + 2, 4);
    EXPECT_EQ(static_cast<uint8_t>(Index[P + 6]), 1);
    const std::string Key = Index.substr(P + 7, N);
    ASSERT_TRUE(ByOffset.count(static_cast<uint32_t>(Off))) << Key;
    EXPECT_EQ(ByOffset[static_cast<uint32_t>(Off)]->Type, 'D');
    EXPECT_EQ(ByOffset[static_cast<uint32_t>(Off)]->Data, Key);
    P += 7 + N;
  }
  EXPECT_EQ(Entries, Folders.size());
}

TEST(SyncRemoteService, AnswerIsTakenOnlyWithItsAuthentication) {
  RsvFixture Fx;
  RsvMakeTree(Fx.Comm);
  Fx.Request({"SPLITAFTER:2147483647", "ZIPOK", "WITHLOG"});
  ASSERT_EQ(Fx.Service->ProcessPendingRequests(), 1);
  const std::string V2 = Fx.Answer() + ".v2";
  const AnsiString Auth = ReadFileText(V2 + ".qvauth");
  const UnicodeString Name = UTF8Decode(fs::path(Fx.Answer()).filename().string());
  const AnsiString Context = RemoteListingAuthContext(Name);
  EXPECT_TRUE(RemoteAnswerAuthentic(RsvSecret, Context, UTF8Decode(V2), Auth));

  // Another key, another request's name, no authentication, a changed byte.
  EXPECT_FALSE(RemoteAnswerAuthentic("another secret", Context, UTF8Decode(V2), Auth));
  EXPECT_FALSE(RemoteAnswerAuthentic(
      RsvSecret, RemoteListingAuthContext(u"Quorvanta.listing.$$$.99.$$$"), UTF8Decode(V2), Auth));
  EXPECT_FALSE(RemoteAnswerAuthentic(RsvSecret, Context, UTF8Decode(V2), ""));
  EXPECT_FALSE(RemoteAnswerAuthentic("", Context, UTF8Decode(V2), Auth));
  std::string Bytes = ReadFileText(V2);
  Bytes[Bytes.size() / 2] ^= 1;
  ASSERT_TRUE(WriteFileText(V2, Bytes));
  EXPECT_FALSE(RemoteAnswerAuthentic(RsvSecret, Context, UTF8Decode(V2), Auth));

  // The secret is in no file the exchange leaves and in no log line.
  for (const auto& E : fs::recursive_directory_iterator(Fx.Comm))
    if (E.is_regular_file()) {
      EXPECT_EQ(ReadFileText(E.path()).find(RsvSecret), std::string::npos) << E.path();
    }
  for (const std::string& L : Fx.LogLines)
    EXPECT_EQ(L.find(RsvSecret), std::string::npos) << L;
}

TEST(SyncRemoteService, RequestsThatCannotBeServedEndInFailure) {
  struct Case {
    const char* What;
    const char* Secret;
    std::vector<std::string> Lines;
  };
  const std::vector<Case> Cases = {
      {"a folder outside the served roots", RsvSecret, {"BASEPATH:/etc", "ZIPOK", "WITHLOG"}},
      {"a step up out of the served roots", RsvSecret, {"BASEPATH:COMM/..", "ZIPOK", "WITHLOG"}},
      {"a missing folder", RsvSecret, {"BASEPATH:COMM/nothing", "ZIPOK", "WITHLOG"}},
      {"a relative folder", RsvSecret, {"BASEPATH:.", "ZIPOK", "WITHLOG"}},
      // Larger than any run writes: it would be read again on every look.
      {"a request of 65 MiB",
       RsvSecret,
       {"ZIPOK", "ADDITEMS:" + std::string(size_t(65) << 20, 'x'), "WITHLOG"}},
      {"no secret to authenticate the answer", "", {"ZIPOK", "WITHLOG"}},
      {"a line no run writes", RsvSecret, {"ZIPOK", "LISTEVERYTHING", "WITHLOG"}},
  };
  for (const Case& C : Cases) {
    RsvFixture Fx(C.Secret);
    RsvMakeTree(Fx.Comm);
    std::vector<std::string> Lines = C.Lines;
    for (std::string& L : Lines)
      if (L.find("COMM") != std::string::npos) L.replace(L.find("COMM"), 4, Fx.Comm);
    Fx.Request(Lines);
    EXPECT_EQ(Fx.Service->ProcessPendingRequests(), 1) << C.What;
    const std::vector<std::string> Log = Fx.LogFile();
    ASSERT_FALSE(Log.empty()) << C.What;
    EXPECT_EQ(Log.back(), "FAILED.") << C.What;
    EXPECT_FALSE(fs::exists(Fx.Answer() + ".v2")) << C.What;
    EXPECT_FALSE(fs::exists(Fx.Answer())) << C.What;
    EXPECT_FALSE(fs::exists(Fx.Comm + "/Quorvanta.listingrequest.$$$." + RsvId + ".$$$")) << C.What;
  }

  // A request still being written is left for a later look.
  RsvFixture Fx;
  const std::string Req = Fx.Comm + "/Quorvanta.listingrequest.$$$." + RsvId + ".$$$";
  ASSERT_TRUE(WriteFileText(Req, "SPLITAFTER:2147483647\r\nZIPOK\r\n"));
  EXPECT_EQ(Fx.Service->ProcessPendingRequests(), 1);
  EXPECT_TRUE(fs::exists(Req));
  EXPECT_FALSE(fs::exists(Fx.Answer() + ".log"));
}

TEST(SyncRemoteService, ServedRootOtherThanTheCommunicationFolder) {
  TempDir Other("qvrsvside");
  RsvMakeTree(Other.path());
  RsvFixture Fx(RsvSecret, {UTF8Decode(Other.path())});
  Fx.Request({"BASEPATH:" + Other.path() + "/sub", "ZIPOK", "SUBFOLDERS:none/", "WITHLOG"});
  ASSERT_EQ(Fx.Service->ProcessPendingRequests(), 1);
  ASSERT_EQ(Fx.LogFile().back(), "LOGEND.");
  std::string Listing;
  for (const auto& [Name, Data] : RsvUnzip(Fx.Answer() + ".v2"))
    if (Name.find("index") == std::string::npos) Listing = Data;
  // Without subfolders only the folder itself is listed.
  const auto Folders = RsvFolders(RsvRecords(Listing));
  ASSERT_EQ(Folders.size(), 1u);
  EXPECT_EQ(Folders.begin()->second, RsvDirect(Fx.Trav, Other.path() + "/sub"));
}

TEST(SyncRemoteService, SplitAnswerComesInAuthenticatedParts) {
  RsvFixture Fx;
  for (int I = 0; I < 6; ++I) {
    fs::create_directories(Fx.Comm + "/f" + std::to_string(I));
    ASSERT_TRUE(WriteFileText(Fx.Comm + "/f" + std::to_string(I) + "/one", "1"));
  }
  Fx.Request({"SPLITAFTER:4", "ZIPOK", "WITHLOG"});
  ASSERT_EQ(Fx.Service->ProcessPendingRequests(), 1);
  ASSERT_EQ(Fx.LogFile().back(), "LOGEND.");
  std::set<std::string> Folders;
  int Parts = 0;
  for (;; ++Parts) {
    const UnicodeString Name =
        Parts == 0
            ? UTF8Decode(fs::path(Fx.Answer()).filename().string())
            : RemoteListingPartName(UTF8Decode(fs::path(Fx.Answer()).filename().string()), Parts);
    const std::string Path = Fx.Comm + "/" + UTF8Encode(Name) + ".v2";
    if (!fs::exists(Path)) break;
    EXPECT_TRUE(RemoteAnswerAuthentic(RsvSecret, RemoteListingAuthContext(Name), UTF8Decode(Path),
                                      ReadFileText(Path + ".qvauth")))
        << Path;
    std::string Listing;
    for (const auto& [M, Data] : RsvUnzip(Path))
      if (M.find("index") == std::string::npos) Listing = Data;
    const std::vector<RsvRec> Recs = RsvRecords(Listing);
    ASSERT_FALSE(Recs.empty());
    EXPECT_EQ(Recs.front().Type, 'B');
    for (const auto& [K, V] : RsvFolders(Recs))
      EXPECT_TRUE(Folders.insert(K).second) << K;
    EXPECT_EQ(Recs.back().Type, 'E');
    // Parts end with a text in their end record, the last with none.
    const bool Last =
        !fs::exists(Fx.Comm + "/" +
                    UTF8Encode(RemoteListingPartName(
                        UTF8Decode(fs::path(Fx.Answer()).filename().string()), Parts + 1)) +
                    ".v2");
    EXPECT_EQ(Recs.back().Data.empty(), Last) << "part " << Parts;
  }
  EXPECT_GE(Parts, 2);
  EXPECT_EQ(Folders.size(), 7u); // the base and its six folders, each once
}

// The failure text, empty when a folder the service cannot read is
// answered with its error code and nothing below it. Runs where the folder's
// permissions bind (as nobody under root).
std::string RsvUnlistableCase() {
  RsvFixture Fx;
  RsvMakeTree(Fx.Comm);
  fs::create_directories(Fx.Comm + "/locked/inner");
  if (!WriteFileText(Fx.Comm + "/locked/inner/z", "z")) return "no tree";
  if (chmod((Fx.Comm + "/locked").c_str(), 0) != 0) return "no chmod";
  Fx.Request({"ZIPOK", "WITHLOG"});
  const int32_t Taken = Fx.Service->ProcessPendingRequests();
  chmod((Fx.Comm + "/locked").c_str(), 0700);
  if (Taken != 1 || Fx.LogFile().empty() || Fx.LogFile().back() != "LOGEND.")
    return "request not answered";
  std::string Listing;
  for (const auto& [M, Data] : RsvUnzip(Fx.Answer() + ".v2"))
    if (M.find("index") == std::string::npos) Listing = Data;
  const std::vector<RsvRec> Recs = RsvRecords(Listing);
  bool SawLocked = false;
  for (size_t I = 0; I < Recs.size(); ++I) {
    if (Recs[I].Data == "/locked/inner") return "a folder below the unreadable one is claimed";
    if (Recs[I].Type != 'D' || Recs[I].Data != "/locked") continue;
    SawLocked = true;
    if (I + 1 >= Recs.size() || Recs[I + 1].Type != 'W') return "no W record after the folder";
    if (std::atoi(Recs[I + 1].Data.c_str()) <= 0)
      return "W record without a code: " + Recs[I + 1].Data;
  }
  return SawLocked ? std::string() : "the unreadable folder is missing";
}

TEST(SyncRemoteService, UnlistableFolderIsAnsweredWithItsError) {
  EXPECT_EQ(RunAsNobody(RsvUnlistableCase), "");
}

TEST(SyncRemoteService, SecurityRecordsFollowTheirItems) {
  RsvFixture Fx;
  RsvMakeTree(Fx.Comm);
  Fx.Request({"ZIPOK", "WITHSECURITY(ALLITEMS)", "WITHLOG"});
  ASSERT_EQ(Fx.Service->ProcessPendingRequests(), 1);
  std::string Listing;
  for (const auto& [M, Data] : RsvUnzip(Fx.Answer() + ".v2"))
    if (M.find("index") == std::string::npos) Listing = Data;
  const std::vector<RsvRec> Recs = RsvRecords(Listing);
  size_t Items = 0, Secs = 0;
  for (size_t I = 0; I < Recs.size(); ++I) {
    if (Recs[I].Type == 'I') {
      ++Items;
      ASSERT_LT(I + 1, Recs.size());
      EXPECT_EQ(Recs[I + 1].Type, 'S') << Recs[I].Data.substr(44);
    }
    if (Recs[I].Type == 'S') {
      ++Secs;
      ASSERT_GT(Recs[I].Data.size(), 30u);
      TTransportableSecurityRec Meta;
      std::memcpy(&Meta, Recs[I].Data.data(), 30);
      EXPECT_EQ(Meta.DataSize + 30, Recs[I].Data.size());
    }
  }
  EXPECT_EQ(Items, 7u);
  EXPECT_EQ(Secs, Items);
}

TEST(SyncRemoteService, ChecksumAnswersBesideTheFiles) {
  TempDir Outside("qvrsvout");
  ASSERT_TRUE(WriteFileText(Outside.File("secret.txt"), "not to be read"));
  RsvFixture Fx;
  RsvMakeTree(Fx.Comm);
  const std::string Big = RandomBytes(450000, 9);
  ASSERT_TRUE(WriteFileText(Fx.Comm + "/sub/big.bin", Big));
  fs::create_symlink(Outside.File("secret.txt"), Fx.Comm + "/link");

  const std::string WholeReq = "Quorvanta.checksumrequestHOST12.1.$$$";
  ASSERT_TRUE(
      WriteFileText(Fx.Comm + "/" + WholeReq,
                    "\xEF\xBB\xBF"
                    "a.txt\r\nsub\\big.bin\r\nlink\r\n..\\qvrsvout\\x\r\n"
                    "/etc/hostname\r\nsub\\..\\..\\x\r\n\\\\\\ CHECKSUMREQ V5 WHOLE FILE\r\n"));
  const std::string BlockReq = "Quorvanta.checksumrequestHOST12.2.$$$";
  ASSERT_TRUE(WriteFileText(Fx.Comm + "/" + BlockReq, "sub\\big.bin\r\n\\\\\\ CHECKSUMREQ V5\r\n"));
  EXPECT_EQ(Fx.Service->ProcessPendingRequests(), 2);
  EXPECT_FALSE(fs::exists(Fx.Comm + "/" + WholeReq));
  EXPECT_FALSE(fs::exists(Fx.Comm + "/" + BlockReq));

  auto Md5Of = [](const std::string& S) {
    std::string D(16, '\0');
    CalcMD5(S.data(), static_cast<uint32_t>(S.size()), reinterpret_cast<uint8_t*>(D.data()));
    return D;
  };
  auto Authentic = [&](const std::string& Answer, const std::string& Req, const std::string& Line,
                       bool Whole) {
    return RemoteAnswerAuthentic(
        RsvSecret, RemoteChecksumAuthContext(UTF8Decode(Req), UTF8Decode(Line), Whole),
        UTF8Decode(Answer), ReadFileText(Answer + ".qvauth"));
  };
  const std::string A = Fx.Comm + "/a.txt.QuorvantaMD5w";
  EXPECT_EQ(ReadFileText(A), Md5Of("abc"));
  EXPECT_TRUE(Authentic(A, WholeReq, "a.txt", true));
  EXPECT_FALSE(Authentic(A, WholeReq, "sub\\big.bin", true)); // not another file's answer
  EXPECT_EQ(ReadFileText(Fx.Comm + "/sub/big.bin.QuorvantaMD5w"), Md5Of(Big));

  // Block answer: one digest per slice of the fixed size, the marker gone.
  const std::string B = Fx.Comm + "/sub/big.bin.QuorvantaMD5";
  const std::string Blocks = ReadFileText(B);
  ASSERT_EQ(Blocks.size(), 3u * 16);
  for (int I = 0; I < 3; ++I)
    EXPECT_EQ(Blocks.substr(I * 16, 16),
              Md5Of(Big.substr(I * RemoteChecksumSliceSize, RemoteChecksumSliceSize)));
  EXPECT_TRUE(Authentic(B, BlockReq, "sub\\big.bin", false));
  EXPECT_FALSE(fs::exists(B + "$"));

  // A link is not followed (an empty answer: not readable), and nothing is
  // written outside the served folder.
  EXPECT_EQ(ReadFileText(Fx.Comm + "/link.QuorvantaMD5w"), "");
  EXPECT_EQ(CountFilesBelow(Outside.path()), 1);
  EXPECT_FALSE(fs::exists(Fx.Dir.File("x.QuorvantaMD5w")));
  EXPECT_FALSE(fs::exists("/etc/hostname.QuorvantaMD5w"));
}

// A checksum is a fact about the file's contents (of a short password, it
// gives the password away): the service answers only for files the user who
// put the request there may read, and the answer is no more readable than
// the file.
TEST(SyncRemoteService, ChecksumsOnlyForWhatTheAskerMayReadAndNoMoreReadable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to serve for another user";
  RsvFixture Fx;
  ASSERT_TRUE(WriteFileText(Fx.Comm + "/secret.txt", "hunter2"));
  ASSERT_EQ(chmod((Fx.Comm + "/secret.txt").c_str(), 0600), 0);
  ASSERT_TRUE(WriteFileText(Fx.Comm + "/open.txt", "for all"));
  ASSERT_EQ(chmod((Fx.Comm + "/open.txt").c_str(), 0644), 0);
  ASSERT_TRUE(WriteFileText(Fx.Comm + "/theirs.txt", "uid 65534's own"));
  ASSERT_EQ(chown((Fx.Comm + "/theirs.txt").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod((Fx.Comm + "/theirs.txt").c_str(), 0640), 0);
  ASSERT_EQ(chmod(Fx.Comm.c_str(), 0777), 0);
  ASSERT_EQ(chmod(Fx.Dir.path().c_str(), 0755), 0);
  // uid 65534 drops the request into the shared folder.
  const std::string Req = "Quorvanta.checksumrequestHOST12.3.$$$";
  const std::string Failure = RunAsNobody([&]() -> std::string {
    return WriteFileText(Fx.Comm + "/" + Req, "secret.txt\r\nopen.txt\r\ntheirs.txt\r\n"
                                              "\\\\\\ CHECKSUMREQ V5 WHOLE FILE\r\n")
               ? ""
               : "cannot write the request";
  });
  ASSERT_EQ(Failure, "");
  EXPECT_EQ(Fx.Service->ProcessPendingRequests(), 1);
  struct TWant {
    const char* File;
    bool Answered;
    std::string OwnerAndMode;
  } Wants[] = {{"secret.txt", false, "0:0 0600"},
               {"open.txt", true, "0:0 0644"},
               {"theirs.txt", true, "65534:65534 0640"}};
  for (const TWant& W : Wants) {
    SCOPED_TRACE(W.File);
    const std::string A = Fx.Comm + "/" + W.File + ".QuorvantaMD5w";
    ASSERT_TRUE(fs::exists(A));
    EXPECT_EQ(ReadFileText(A).size(), W.Answered ? 16u : 0u);
    EXPECT_EQ(OwnerAndMode(A), W.OwnerAndMode);
    EXPECT_EQ(OwnerAndMode(A + ".qvauth"), W.OwnerAndMode);
  }
}

// A listing tells the names of the folder it lists: it is no more readable
// than that folder, and as root it is the folder owner's.
TEST(SyncRemoteService, AListingIsNoMoreReadableThanItsFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to serve another user's folder";
  RsvFixture Fx;
  RsvMakeTree(Fx.Comm);
  ASSERT_EQ(chown(Fx.Comm.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(Fx.Comm.c_str(), 0700), 0);
  Fx.Request({});
  EXPECT_EQ(Fx.Service->ProcessPendingRequests(), 1);
  ASSERT_TRUE(fs::exists(Fx.Answer())) << Fx.Answer();
  for (const std::string& F : {Fx.Answer(), Fx.Answer() + ".qvauth", Fx.Answer() + ".log"})
    if (fs::exists(F)) {
      EXPECT_EQ(OwnerAndMode(F), "65534:65534 0600") << F;
    }
}

// A request line with a NUL named, to the system, the file before the NUL:
// the answer was written into that file and then removed as the marker, so
// any file of the served folder could be overwritten and deleted.
TEST(SyncRemoteService, AChecksumLineWithANulIsRefused) {
  RsvFixture Fx;
  RsvMakeTree(Fx.Comm);
  for (const bool Whole : {false, true}) {
    SCOPED_TRACE(Whole ? "whole file" : "blocks");
    const std::string Req = "Quorvanta.checksumrequestH.1.$$$";
    ASSERT_TRUE(WriteFileText(Fx.Comm + "/" + Req,
                              std::string("a.txt\0x\r\nsub\\x.bin\0y\r\n", 22) +
                                  "\\\\\\ CHECKSUMREQ V5" + (Whole ? " WHOLE FILE\r\n" : "\r\n")));
    EXPECT_EQ(Fx.Service->ProcessPendingRequests(), 1);
    EXPECT_EQ(ReadFileText(Fx.Comm + "/a.txt"), "abc");
    EXPECT_EQ(ReadFileText(Fx.Comm + "/sub/x.bin"), RandomBytes(70, 4));
    EXPECT_EQ(CountFilesBelow(Fx.Comm), 4) << "no answer beside the files";
  }
}

// A FIFO is never opened to be read: its open would wait for a writer that
// never comes, and the service would hang where no stop reaches it.
TEST(SyncRemoteService, FifosAreNeverWaitedOn) {
  RsvFixture Fx;
  const std::string Pipe = Fx.Comm + "/pipe";
  const std::string PipeRequest = Fx.Comm + "/Quorvanta.listingrequest.$$$.5.$$$";
  ASSERT_EQ(mkfifo(Pipe.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(PipeRequest.c_str(), 0600), 0);
  ASSERT_TRUE(WriteFileText(Fx.Comm + "/Quorvanta.checksumrequestH.1.$$$",
                            "pipe\r\n\\\\\\ CHECKSUMREQ V5 WHOLE FILE\r\n"));
  auto Done = std::async(std::launch::async, [&] { return Fx.Service->ProcessPendingRequests(); });
  if (Done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the service waits on a FIFO";
    // Lets the waiting opens return, so that the test ends.
    while (Done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
      for (const std::string& F : {Pipe, PipeRequest}) {
        const int Fd = open(F.c_str(), O_WRONLY | O_NONBLOCK);
        if (Fd >= 0) close(Fd);
      }
  }
  EXPECT_TRUE(fs::exists(Pipe + ".QuorvantaMD5w"));
  EXPECT_EQ(ReadFileText(Pipe + ".QuorvantaMD5w"), ""); // not readable
  EXPECT_FALSE(fs::exists(Fx.Comm + "/Quorvanta.listing.$$$.5.$$$.log"));
}

// In a folder where the service may add files but not remove the run's
// (sticky, the request another user's), each request is answered once.
TEST(SyncRemoteService, RequestThatCannotBeRemovedIsAnsweredOnce) {
  const std::string Nobody = NobodyFolder();
  if (Nobody.empty()) GTEST_SKIP() << "needs root to drop to uid 65534";
  const std::string Comm = Nobody + "/rsvsticky";
  fs::remove_all(Comm);
  ASSERT_EQ(mkdir(Comm.c_str(), 0777), 0);
  ASSERT_EQ(chmod(Comm.c_str(), 01777), 0);
  const std::string Request = Comm + "/Quorvanta.listingrequest.$$$." + RsvId + ".$$$";
  ASSERT_TRUE(
      WriteFileText(Request, RsvRequestText({"SPLITAFTER:2147483647", "ZIPOK", "WITHLOG"})));
  ASSERT_TRUE(WriteFileText(Comm + "/a.txt", "abc"));
  const std::string Answer = Comm + "/Quorvanta.listing.$$$." + RsvId + ".$$$";
  const std::string Failure = RunAsNobody([&]() -> std::string {
    tQVWindowsFolderTraverse Trav;
    TRemoteServiceSettings S;
    S.CommunicationFolder = UTF8Decode(Comm);
    S.Secret = RsvSecret;
    TQVRemoteService Service(S, Trav);
    std::vector<std::string> Lines;
    Service.OnLogLine = [&](const UnicodeString& L) { Lines.push_back(UTF8Encode(L)); };
    if (Service.ProcessPendingRequests() != 1) return "the request was not taken";
    if (!fs::exists(Answer + ".v2") || !fs::exists(Answer + ".v2.qvauth")) return "no answer";
    if (std::none_of(Lines.begin(), Lines.end(), [](const std::string& L) {
          return L.find("Could not remove the request") != std::string::npos;
        }))
      return "the failed removal is not told";
    // The run takes the answer; the request stays for the run to remove.
    for (const char* Ext : {".v2", ".v2.qvauth", ".log"})
      fs::remove(Answer + Ext);
    for (int Look = 0; Look < 3; ++Look)
      if (Service.ProcessPendingRequests() != 0) return "the request was taken again";
    if (fs::exists(Answer + ".v2") || fs::exists(Answer + ".log")) return "answered twice";
    return std::string();
  });
  EXPECT_EQ(Failure, "");
  EXPECT_TRUE(fs::exists(Request));
  fs::remove_all(Comm);
}

} // namespace

// A file of the user's that happens to have the name of the service's
// temporary answer is left as it is (only the program's marked work files
// are removed); that answer is not written instead.
TEST(SyncRemoteService, AUsersFileWithTheNameOfATemporaryAnswerStays) {
  RsvFixture Fx;
  RsvMakeTree(Fx.Comm);
  const std::string Users = Fx.Comm + "/a.txt.QuorvantaMD5w.qvauth.$qvtmp";
  ASSERT_TRUE(WriteFileText(Users, "the user's own"));
  const std::string Req = "Quorvanta.checksumrequestHOST12.3.$$$";
  ASSERT_TRUE(WriteFileText(Fx.Comm + "/" + Req, "a.txt\r\n\\\\\\ CHECKSUMREQ V5 WHOLE FILE\r\n"));
  Fx.Service->ProcessPendingRequests();
  EXPECT_EQ(ReadFileText(Users), "the user's own");
}
