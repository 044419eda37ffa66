// Cloud sides of protocol 16 under the contract every side keeps: the
// bridge's built-in branch over the cloud protocol object, its drive the
// in-memory one of OrbTestDrive.h with uploads and access rules. The back
// door works on the in-memory service directly, by paths below the side's
// base folder "/Base".
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "QVWideStrings.h"
#include "QVAnsiStringUtils.h"
#include "DozeRARTraverser.h"
#include "DozeRAR_External.h"
#include "InternetSide.h"
#include "OrbTestDrive.h"
#include "protocols/TraverserContract.h"

namespace orb_side {

// The service of a contract side: the in-memory one, with folders whose
// listings and transfers it refuses as a service does (403).
struct TSideService : orb_test::TMemService {
  std::set<std::string> Refused;
  // The bytes all files may hold; none: no limit.
  std::optional<int64_t> Quota;
  // An upload of Add bytes more would not fit.
  bool Full(size_t Add) {
    std::lock_guard<std::mutex> L(M);
    if (!Quota) return false;
    int64_t Used = 0;
    for (const auto& [ID, E] : Entries)
      Used += int64_t(E.Content.size());
    return Used + int64_t(Add) > *Quota;
  }
  bool IsRefused(const std::string& ID) {
    std::lock_guard<std::mutex> L(M);
    for (std::string Cur = ID; !Cur.empty() && Cur != "root";) {
      if (Refused.count(Cur)) return true;
      auto It = Entries.find(Cur);
      if (It == Entries.end()) break;
      Cur = It->second.Parent;
    }
    return false;
  }
};

inline TSideService*& CurrentSideService() {
  static TSideService* S = nullptr;
  return S;
}

class TSideDrive : public orb_test::TMemDrive {
public:
  TSideDrive(TCloudProtocolLink* Link, TCustomCloudStorage* Main, TSideService* S)
      : TMemDrive(Link, Main, S), Side(S) {
    cRetryDelay = 0;
    // The service holds a folder and a file of one name side by side.
    cCanHaveDuplicateFolders = true;
  }
  void GetFolderInfo(TCustomCloudItems* FolderItems, const UTF8String& FolderId,
                     const UnicodeString& CompletePath, bool Recursive, bool RaiseOnException,
                     bool W) override {
    if (Side->IsRefused(FolderId)) {
      const EQVFTPErrorDoNotRetry E(u"Error 403 Forbidden: listing " + CompletePath);
      SetFolderListingError(FolderItems, CompletePath, E);
      if (RaiseOnException) throw E;
      return;
    }
    TMemDrive::GetFolderInfo(FolderItems, FolderId, CompletePath, Recursive, RaiseOnException, W);
  }
  // Progress as a transport reports it: the bytes so far (the one
  // transport) or those of the step (the other).
  void Report(THookSocketReason Why, int64_t Step, int64_t Total) {
    ProcessSocketStatusGUI(nullptr, Why, IntToStr(UseWinInet() ? Total : Step));
  }
  bool DownloadToStream(TCustomCloudItem* ci, TStream* ADest) override {
    const std::string ID = ci->FileIDUTF8();
    if (Side->IsRefused(ID))
      throw EQVFTPErrorDoNotRetry(u"Error 403 Forbidden: download of " + ci->GetFileName());
    if (!Side->Has(ID)) throw EQVFTPError(u"Error 404 file not found");
    const std::string C = Side->Get(ID).Content;
    for (size_t P = 0; P < C.size(); P += 70000) {
      const size_t N = std::min<size_t>(70000, C.size() - P);
      ADest->WriteBuffer(C.data() + P, int32_t(N));
      Report(HR_ReadCount, int64_t(N), int64_t(P + N));
    }
    return true;
  }
  void UploadFromStream(TCustomCloudItem* Folder, TCustomCloudItem* NewItem,
                        const UnicodeString& TempFileName, const UnicodeString&, TStream* ASource,
                        TDateTime&, const UnicodeString&, PFileTime timestamp, PFileTime, PDateTime,
                        bool&) override {
    const std::string Parent = Folder ? std::string(Folder->FileIDUTF8()) : "root";
    if (Side->IsRefused(Parent))
      throw EQVFTPErrorDoNotRetry(u"Error 403 Forbidden: upload of " + TempFileName);
    std::string Data(size_t(ASource->Size() - ASource->Position()), '\0');
    for (size_t P = 0; P < Data.size(); P += 70000) {
      const size_t N = std::min<size_t>(70000, Data.size() - P);
      ASource->ReadBuffer(Data.data() + P, int32_t(N));
      Report(HR_WriteCount, int64_t(N), int64_t(P + N));
    }
    if (Side->Full(Data.size()))
      throw EQVFTPErrorDoNotRetry(u"Error 507 Insufficient Storage: upload of " + TempFileName);
    const TDateTime T = timestamp ? double(*timestamp) / 864000000000.0 - 109205 : 45000.5;
    const std::string ID = Side->Put(Parent, Native(TempFileName), false, Data, T);
    NewItem->SetFileIDUTF8(ID);
    NewItem->SetSize(int64_t(Data.size()));
    NewItem->SetModifiedDate(T);
  }
  void UpdateProperties(TCustomCloudItem* AnItem, const UTF8String& F, const UnicodeString& Name,
                        TDateTime T, PFileTime ts, PFileTime cts, PDateTime U) override {
    TMemDrive::UpdateProperties(AnItem, F, Name, T, ts, cts, U);
    std::lock_guard<std::mutex> L(Side->M);
    if (!Name.empty()) Side->Entries[AnItem->FileIDUTF8()].Name = Native(Name);
  }
  bool Delete(TCustomCloudItem* ci, const UnicodeString& P, bool R) override {
    if (Side->IsRefused(ci->FileIDUTF8()))
      throw EQVFTPErrorDoNotRetry(u"Error 403 Forbidden: delete of " + ci->GetFileName());
    return TMemDrive::Delete(ci, P, R);
  }
  TMD5 GetMD5(const AnsiString& Path) override {
    const std::string ID = Side->Find(Native(FSessionData->BaseFolder) + "/" + Path);
    if (ID.empty()) throw EQVFTPError(u"Error 404 not found: " + UTF8ToWide(Path));
    const auto E = Side->Get(ID);
    if (E.Folder) throw EQVFTPError(u"no checksum of a folder: " + UTF8ToWide(Path));
    return MD5FromHex(TraverserContractCases::HexOf(E.Content));
  }
  int32_t GetMaxParallelUploads() override { return 4; }

  TSideService* Side;
};

// The drive class "OrbMemSide", registered once per process.
inline const TOrbDriveClass& SideDriveClass() {
  static const TOrbDriveClass& C = RegisterCloudDriveClass(std::make_unique<TOrbDriveClass>(
      "OrbMemSide", 0, false, [](TCloudProtocolLink* Owner, TCustomCloudStorage* Main) {
        return static_cast<TCustomCloudStorage*>(new TSideDrive(Owner, Main, CurrentSideService()));
      }));
  return C;
}

inline TFileTime FileTimeOf(TDateTime T) {
  return TFileTime((T + 109205) * 864000000000.0 + 0.5);
}

struct TOrbContractSide : TContractSide {
  TSideService Svc;
  std::string BaseID;

  explicit TOrbContractSide(const TRemoteRunHooks& Hooks = {}) {
    RegisterExternalSide();
    InstallOrbProtocolMaker();
    SideDriveClass();
    CurrentSideService() = &Svc;
    // As the program runs: names that differ in case are two names.
    PrevCaseMode = GetCaseSensitiveMode();
    SetCaseSensitiveMode(true);
    BaseID = Svc.Put("root", "Base", true);
    Base = u"ext://OrbMemSide/Base";
    Local = false;
    TFTPSettings S;
    S.FTPMethod = 16;
    S.FTPFlags = 1;
    S.sExternalProtocolName = "OrbMemSide";
    Settings = S;
    const TSideRegistration* Reg = FindSide(SideKindOf(Base, S));
    if (!Reg) throw std::runtime_error("the external side is not registered");
    Trav = MakeTraverser(Hooks);
  }
  // Another traverser of the side, as a run makes one per connection.
  std::unique_ptr<tQVFolderTraverse> MakeTraverser(const TRemoteRunHooks& Hooks) {
    const TSideRegistration* Reg = FindSide(SideKindOf(Base, *Settings));
    if (!Reg) throw std::runtime_error("the external side is not registered");
    TFTPSettings S = *Settings;
    std::unique_ptr<tQVFolderTraverse> T(Reg->Make(S, Hooks, true));
    T->BasePath = Base;
    auto* F = dynamic_cast<tQVFTPFolderTraverse*>(T.get());
    if (!F) throw std::runtime_error("the external side made no remote traverser");
    F->SetLogin("user", "secret-of-the-side");
    return T;
  }
  ~TOrbContractSide() override {
    Trav.reset();
    CurrentSideService() = nullptr;
    SetCaseSensitiveMode(PrevCaseMode);
  }
  bool PrevCaseMode = false;

  // The ID at Rel below the base, empty when none.
  std::string IdOf(const std::string& Rel) { return Svc.Find("Base/" + Rel); }
  std::string ParentOf(const std::string& Rel, bool Make) {
    const size_t S = Rel.rfind('/');
    if (S == std::string::npos) return BaseID;
    const std::string P = Rel.substr(0, S);
    std::string ID = IdOf(P);
    if (ID.empty() && Make) {
      Folder(P);
      ID = IdOf(P);
    }
    return ID;
  }
  static std::string LastOf(const std::string& Rel) {
    const size_t S = Rel.rfind('/');
    return S == std::string::npos ? Rel : Rel.substr(S + 1);
  }

  void Folder(const std::string& Rel) override {
    if (!IdOf(Rel).empty()) return;
    Svc.Put(ParentOf(Rel, true), LastOf(Rel), true);
  }
  void File(const std::string& Rel, const std::string& Content) override {
    if (const std::string Old = IdOf(Rel); !Old.empty()) Svc.Remove(Old);
    const std::string ID = Svc.Put(ParentOf(Rel, true), LastOf(Rel), false, Content);
    std::lock_guard<std::mutex> L(Svc.M);
    Svc.Entries[ID].Md5 = TraverserContractCases::HexOf(Content);
  }
  std::optional<std::string> Read(const std::string& Rel) override {
    const std::string ID = IdOf(Rel);
    if (ID.empty()) return {};
    const auto E = Svc.Get(ID);
    if (E.Folder) return {};
    return E.Content;
  }
  bool IsFolder(const std::string& Rel) override {
    const std::string ID = IdOf(Rel);
    return !ID.empty() && Svc.Get(ID).Folder;
  }
  bool Exists(const std::string& Rel) override { return !IdOf(Rel).empty(); }
  void Time(const std::string& Rel, TFileTime T) override {
    const std::string ID = IdOf(Rel);
    ASSERT_FALSE(ID.empty()) << Rel;
    std::lock_guard<std::mutex> L(Svc.M);
    Svc.Entries[ID].Modified = double(T) / 864000000000.0 - 109205;
  }
  std::set<std::string> Names(const std::string& Rel) override {
    std::set<std::string> R;
    const std::string ID = Rel.empty() ? BaseID : IdOf(Rel);
    if (ID.empty()) return R;
    for (const std::string& C : Svc.ChildrenOf(ID))
      R.insert(Svc.Get(C).Name);
    return R;
  }
  bool LimitSize(int64_t Bytes) override {
    std::lock_guard<std::mutex> L(Svc.M);
    Svc.Quota = Bytes;
    return true;
  }
  std::string WithRefused(const std::string& Rel,
                          const std::function<std::string()>& Body) override {
    const std::string ID = IdOf(Rel);
    if (ID.empty()) return "no such folder: " + Rel;
    {
      std::lock_guard<std::mutex> L(Svc.M);
      Svc.Refused.insert(ID);
    }
    std::string R = Body();
    std::lock_guard<std::mutex> L(Svc.M);
    Svc.Refused.erase(ID);
    return R;
  }
};

inline std::unique_ptr<TContractSide> MakeOrbMemSide() {
  return std::make_unique<TOrbContractSide>();
}

} // namespace orb_side

// ---- the test cloud service (tests/fakes) through the test driver ----

#include "../../peers/FakeCloudServers.h"
#include "CloudTokens.h"
#include "QVIniFiles.h"
#include "QVJSON.h"
#include "QVUtilsSettings.h"
#include "TestCloudSideDrive.h"

namespace orb_side {

struct TTestCloudContractSide : TContractSide {
  TempDir Dir{"qvorbcloud"};
  peers::TFakeCloudServer Server;
  std::string Bearer, BaseID, Account;
  std::unique_ptr<EnvVarScope> Locks;

  TTestCloudContractSide() {
    RegisterExternalSide();
    InstallOrbProtocolMaker();
    TestCloudDriveClass();
    CloudItemTreeLinked();
    // As the program runs: names that differ in case are two names.
    PrevCaseMode = GetCaseSensitiveMode();
    SetCaseSensitiveMode(true);
    std::filesystem::create_directories(Dir.path() + "/locks");
    chmod((Dir.path() + "/locks").c_str(), 0700);
    Locks = std::make_unique<EnvVarScope>("QUORVANTA_LOCK_FOLDER", (Dir.path() + "/locks").c_str());
    // The side's own settings store: the vault keeps the tokens there.
    PrevIni = QVUseIniWrite;
    Ini = std::make_unique<TQVIniFile>(UTF8Decode(Dir.path() + "/config.ini"));
    QVUseIniWrite = Ini.get();
    QVUseIniRead = nullptr;
    std::string Error;
    if (!Server.Start(Dir.path(), Error, "testcloud", {"--max-page-size", "3"}))
      throw std::runtime_error(Error);
    const std::string Tok = Server.IssueTokens();
    const std::string Access = peers::FakeJsonString(Tok, "access_token");
    Bearer = "Authorization: Bearer " + Access + "\r\n";
    // An account of this side alone: the process's vault holds its tokens.
    static int Serial = 0;
    Account = "side" + std::to_string(getpid()) + "n" + std::to_string(++Serial);
    CloudTokenVault()->SetTokens_Access_Refresh(
        u"TestCloud_" + UTF8Decode(Account), UTF8Decode(Access),
        UTF8Decode(peers::FakeJsonString(Tok, "refresh_token")));
    BaseID = MakeFolder(RootID(), "Base");
    Base = UTF8Decode("ext://127.0.0.1:" + std::to_string(Server.Port()) + "/Base");
    Local = false;
    BigSize = 1 << 20;
    TFTPSettings S;
    S.FTPMethod = 16;
    S.FTPFlags = 1;
    S.sExternalProtocolName = "TestCloud";
    Settings = S;
    Trav = MakeTraverser();
  }
  // Another traverser of the side, as the next run makes one.
  std::unique_ptr<tQVFolderTraverse> MakeTraverser() {
    const TSideRegistration* Reg = FindSide(SideKindOf(Base, *Settings));
    if (!Reg) throw std::runtime_error("the external side is not registered");
    TFTPSettings S = *Settings;
    std::unique_ptr<tQVFolderTraverse> T(Reg->Make(S, TRemoteRunHooks{}, true));
    T->BasePath = Base;
    auto* F = dynamic_cast<tQVFTPFolderTraverse*>(T.get());
    if (!F) throw std::runtime_error("the external side made no remote traverser");
    F->SetLogin(Account, "client-secret-of-the-side");
    return T;
  }
  ~TTestCloudContractSide() override {
    Trav.reset();
    Server.Stop();
    QVUseIniWrite = PrevIni;
    QVUseIniRead = nullptr;
    SetCaseSensitiveMode(PrevCaseMode);
  }
  bool PrevCaseMode = false;
  std::unique_ptr<TQVIniFile> Ini;
  TQVCustomINIFile* PrevIni = nullptr;

  // ---- the back door: the fixture's own client on the service ----
  static std::string Enc(const std::string& S) { return PathQueryEncoded(S); }
  static std::string JsonText(const std::string& S) {
    std::string Out = "\"";
    for (unsigned char C : S) {
      if (C == '"' || C == '\\') {
        Out += '\\';
        Out += char(C);
      } else if (C < 0x20) {
        char B[8];
        std::snprintf(B, sizeof B, "\\u%04x", C);
        Out += B;
      } else {
        Out += char(C);
      }
    }
    return Out + "\"";
  }
  // The item's JSON at Rel below the base; empty when there is none.
  std::string ItemAt(const std::string& Rel) {
    const auto R = Server.Request("GET", "/v1/lookup?path=" + Enc("/Base/" + Rel), "", Bearer);
    return R.Status == 200 ? R.Body : std::string();
  }
  std::string IdOf(const std::string& Rel) {
    const std::string J = ItemAt(Rel);
    return J.empty() ? std::string() : peers::FakeJsonString(J, "id");
  }
  std::string ParentIdOf(const std::string& Rel) {
    const size_t S = Rel.rfind('/');
    if (S == std::string::npos) return BaseID;
    Folder(Rel.substr(0, S));
    return IdOf(Rel.substr(0, S));
  }
  static std::string LastOf(const std::string& Rel) {
    const size_t S = Rel.rfind('/');
    return S == std::string::npos ? Rel : Rel.substr(S + 1);
  }
  void Folder(const std::string& Rel) override {
    if (!IdOf(Rel).empty()) return;
    const std::string P = ParentIdOf(Rel);
    const auto R =
        Server.Request("POST", "/v1/items/" + P + "/children",
                       "{\"name\":" + JsonText(LastOf(Rel)) + ",\"kind\":\"folder\"}", Bearer);
    EXPECT_EQ(R.Status, 201) << Rel << ": " << R.Body;
  }
  void File(const std::string& Rel, const std::string& Content) override {
    const std::string P = ParentIdOf(Rel);
    const auto R = Server.Request(
        "POST", "/v1/upload?parentId=" + P + "&name=" + Enc(LastOf(Rel)) + "&overwrite=true",
        Content, Bearer);
    EXPECT_TRUE(R.Status == 201 || R.Status == 200) << Rel << ": " << R.Body;
  }
  std::optional<std::string> Read(const std::string& Rel) override {
    const std::string J = ItemAt(Rel);
    if (J.empty() || peers::FakeJsonString(J, "kind") != "file") return {};
    const auto R = Server.Request("GET", "/v1/items/" + peers::FakeJsonString(J, "id") + "/content",
                                  "", Bearer, 30000);
    if (R.Status != 200) return {};
    return R.Body;
  }
  bool IsFolder(const std::string& Rel) override {
    const std::string J = ItemAt(Rel);
    return !J.empty() && peers::FakeJsonString(J, "kind") == "folder";
  }
  bool Exists(const std::string& Rel) override { return !ItemAt(Rel).empty(); }
  void Time(const std::string& Rel, TFileTime T) override {
    const std::string ID = IdOf(Rel);
    ASSERT_FALSE(ID.empty()) << Rel;
    const auto R =
        Server.Request("PATCH", "/v1/items/" + ID, "{\"modified\":\"" + IsoOf(T) + "\"}", Bearer);
    EXPECT_EQ(R.Status, 200) << R.Body;
  }
  // The children of the folder ID, as the service lists them.
  std::vector<std::pair<std::string, std::string>> ChildrenOf(const std::string& ID) {
    std::vector<std::pair<std::string, std::string>> Out;
    std::string Token;
    for (int Page = 0; Page < 10000; ++Page) {
      const auto R =
          Server.Request("GET",
                         "/v1/items/" + ID + "/children?pageSize=3" +
                             (Token.empty() ? std::string() : "&pageToken=" + Enc(Token)),
                         "", Bearer);
      EXPECT_EQ(R.Status, 200) << R.Body;
      if (R.Status != 200) break;
      auto O = Parse(R.Body);
      auto* A = O ? dynamic_cast<TJSONArray*>(O->GetValue(u"items")) : nullptr;
      for (int32_t I = 0; A && I < A->Count(); ++I) {
        auto* E = dynamic_cast<TJSONObject*>(A->Get(I));
        Out.emplace_back(Str(E, u"name"), Str(E, u"id"));
      }
      Token = O ? Str(O.get(), u"nextPageToken") : std::string();
      if (Token.empty()) break;
    }
    return Out;
  }
  std::set<std::string> Names(const std::string& Rel) override {
    std::set<std::string> R;
    const std::string ID = Rel.empty() ? BaseID : IdOf(Rel);
    if (ID.empty()) return R;
    for (const auto& [Name, Id] : ChildrenOf(ID))
      R.insert(Name);
    return R;
  }
  // The drive's size from now on: the service's start setting, changed.
  bool LimitSize(int64_t Bytes) override {
    return Server.Control("POST", "quota", "{\"total\":" + std::to_string(Bytes) + "}").Status ==
           200;
  }
  // The folder's listing, its uploads and its files' contents are refused
  // (403) while Body runs.
  std::string WithRefused(const std::string& Rel,
                          const std::function<std::string()>& Body) override {
    const std::string ID = IdOf(Rel);
    if (ID.empty()) return "no such folder: " + Rel;
    std::string Rules = "[{\"path\":\"/v1/items/" + ID + "/\",\"count\":-1,\"fault\":\"403\"}," +
                        "{\"path\":\"/v1/upload\",\"query\":\"parentId=" + ID +
                        "&\",\"count\":-1,\"fault\":\"403\"}," +
                        "{\"path\":\"/v1/uploads\",\"count\":-1,\"fault\":\"403\"}";
    for (const auto& [Name, Id] : ChildrenOf(ID))
      Rules += ",{\"path\":\"/v1/items/" + Id + "\",\"count\":-1,\"fault\":\"403\"}";
    Rules += "]";
    if (!Server.AddFaults(Rules)) return "the service took no fault rules";
    std::string R = Body();
    Server.ClearFaults();
    return R;
  }
  static std::unique_ptr<TJSONObject> Parse(const std::string& Text) {
    const TBytes B(Text.begin(), Text.end());
    return std::unique_ptr<TJSONObject>(dynamic_cast<TJSONObject*>(
        TJSONObject::ParseJSONValueOrRaise(B, 0, static_cast<int32_t>(B.size()), true)));
  }
  static std::string Str(TJSONObject* O, const char16_t* N) {
    TJSONValue* V = O ? O->GetValue(N) : nullptr;
    return V && !V->Null() ? UTF8Encode(V->Value()) : std::string();
  }
  std::string RootID() {
    const auto R = Server.Request("GET", "/v1/drive", "", Bearer);
    return peers::FakeJsonString(R.Body, "rootId");
  }
  std::string MakeFolder(const std::string& Parent, const std::string& Name) {
    const auto R = Server.Request("POST", "/v1/items/" + Parent + "/children",
                                  "{\"name\":\"" + Name + "\",\"kind\":\"folder\"}", Bearer);
    return peers::FakeJsonString(R.Body, "id");
  }
};

inline std::unique_ptr<TContractSide> MakeTestCloudSide() {
  return std::make_unique<TTestCloudContractSide>();
}

} // namespace orb_side
