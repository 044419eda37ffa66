#include "TestCloudDrive.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "Classes.h"
#include "CloudCacheDB.h"
#include "CloudChanges.h"
#include "CloudItems.h"
#include "CloudListing.h"
#include "CloudPaths.h"
#include "CloudSession.h"
#include "HttpEngine.h"
#include "QVJSON.h"
#include "QVMD5Utils.h"
#include "QVNiftyClasses.h"
#include "QVUtilsConfig.h"
#include "SyncProtocolSharedTypes.h"

namespace {

// Pages of one listing or change pass; a service that never ends its
// pages must not keep the run forever.
constexpr int32_t kMaxPages = 1000000;
// Change pages in one cache file (one part of the change pass).
constexpr int32_t kMaxPagesPerPart = 10000;
constexpr size_t kMaxPartBytes = size_t(64) << 20;

UnicodeString U8(const std::string& S) {
  return UTF8Decode(S);
}

// Percent-encoding of the UTF-8 bytes: names are bytes and travel as such.
std::string PercentEncode(const std::string& S) {
  static const char* const Hex = "0123456789ABCDEF";
  std::string Out;
  for (unsigned char C : S) {
    if ((C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '-' ||
        C == '_' || C == '.' || C == '~') {
      Out += static_cast<char>(C);
    } else {
      Out += '%';
      Out += Hex[C >> 4];
      Out += Hex[C & 15];
    }
  }
  return Out;
}

std::string Q(const UnicodeString& S) {
  return PercentEncode(UTF8Encode(S));
}

// The service's names are UTF-8 JSON texts: a name whose bytes are not
// UTF-8 is refused, naming it, never sent with its bytes replaced.
std::string ServiceName(const UnicodeString& Name, const UnicodeString& Shown) {
  const std::string B = Native(Name);
  if (!IsValidUTF8(B.data(), B.size()))
    throw EQVFTPErrorDoNotRetry(u"TestCloud: the service holds only UTF-8 names, not \"" +
                                (Shown.empty() ? Name : Shown) + u"\"");
  return B;
}

// A JSON string literal of UTF-8 bytes.
std::string JsonString(const std::string& S) {
  std::string Out = "\"";
  for (unsigned char C : S) {
    if (C == '"' || C == '\\') {
      Out += '\\';
      Out += static_cast<char>(C);
    } else if (C < 0x20) {
      char B[8];
      std::snprintf(B, sizeof B, "\\u%04x", C);
      Out += B;
    } else {
      Out += static_cast<char>(C);
    }
  }
  return Out + "\"";
}

constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL; // 100 ns units, 1601 to 1970

int64_t FileTimeToUnixMs(int64_t Ft) {
  const int64_t T = Ft - kFileTimeUnixEpoch;
  // Towards minus infinity: the service keeps milliseconds, finer is cut.
  return T >= 0 ? T / 10000 : -((-T + 9999) / 10000);
}

std::string UnixMsToRfc3339(int64_t Ms) {
  int64_t Secs = Ms >= 0 ? Ms / 1000 : -((-Ms + 999) / 1000);
  const int64_t Frac = Ms - Secs * 1000;
  const time_t T = static_cast<time_t>(Secs);
  tm G{};
  gmtime_r(&T, &G);
  char B[80];
  std::snprintf(B, sizeof B, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", G.tm_year + 1900, G.tm_mon + 1,
                G.tm_mday, G.tm_hour, G.tm_min, G.tm_sec, static_cast<int>(Frac));
  return B;
}

std::string FileTimeText(PFileTime Ft) {
  return Ft ? UnixMsToRfc3339(FileTimeToUnixMs(*Ft)) : std::string();
}

// "2026-12-30T03:17:26.123Z" as a date-time (UTC); 0 when it does not read.
TDateTime Rfc3339ToDateTime(const std::string& S) {
  int Y = 0, Mo = 0, D = 0, H = 0, Mi = 0, Se = 0, Ms = 0;
  if (std::sscanf(S.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &Y, &Mo, &D, &H, &Mi, &Se, &Ms) < 6)
    return 0;
  tm G{};
  G.tm_year = Y - 1900;
  G.tm_mon = Mo - 1;
  G.tm_mday = D;
  G.tm_hour = H;
  G.tm_min = Mi;
  G.tm_sec = Se;
  const int64_t Secs = static_cast<int64_t>(timegm(&G));
  return (static_cast<double>(Secs) * 1000.0 + Ms) / 86400000.0 + 25569.0;
}

TJSONObject* ParseObject(const AnsiString& Text, const UnicodeString& Where) {
  TCloudBase::CheckJSONReceived(Text, Where);
  const TBytes B(Text.begin(), Text.end());
  std::unique_ptr<TJSONValue> V(
      TJSONObject::ParseJSONValueOrRaise(B, 0, static_cast<int32_t>(B.size()), true));
  auto* O = dynamic_cast<TJSONObject*>(V.get());
  if (!O) throw EQVFTPError(Where + u": the reply is not a JSON object");
  V.release();
  return O;
}

std::string Str(const TJSONObject* O, const char16_t* Name) {
  TJSONValue* V = O ? O->GetValue(Name) : nullptr;
  if (!V || V->Null()) return {};
  return UTF8Encode(V->Value());
}

int64_t Int(const TJSONObject* O, const char16_t* Name) {
  auto* N = dynamic_cast<TJSONNumber*>(O ? O->GetValue(Name) : nullptr);
  return N ? N->AsInt64() : 0;
}

bool Bool(const TJSONObject* O, const char16_t* Name) {
  return O && dynamic_cast<TJSONTrue*>(O->GetValue(Name)) != nullptr;
}

TJSONArray* Arr(const TJSONObject* O, const char16_t* Name) {
  return dynamic_cast<TJSONArray*>(O ? O->GetValue(Name) : nullptr);
}

std::string Hex(const uint8_t* D, size_t N) {
  static const char* const H = "0123456789abcdef";
  std::string Out;
  for (size_t I = 0; I < N; ++I) {
    Out += H[D[I] >> 4];
    Out += H[D[I] & 15];
  }
  return Out;
}

std::string Lower(std::string S) {
  for (char& C : S)
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C + 32);
  return S;
}

// The MD5 of a whole stream, read from its start.
std::string StreamMD5(TStream* S) {
  TMD5Context C;
  MD5Init(C);
  S->SetPosition(0);
  std::vector<char> Buf(1 << 16);
  for (;;) {
    const int32_t N = S->Read(Buf.data(), static_cast<int32_t>(Buf.size()));
    if (N <= 0) break;
    MD5Update(C, Buf.data(), static_cast<uint32_t>(N));
  }
  TMD5Digest D;
  MD5Final(D, C);
  S->SetPosition(0);
  return Hex(D.data(), D.size());
}

// The part [Offset, Offset + Len) of a stream, for one chunk of a session.
class TChunkStream : public TStream {
public:
  TChunkStream(TStream* S, int64_t Offset, int64_t Len) : FS(S), FOff(Offset), FLen(Len) {}
  int32_t Read(void* Buffer, int32_t Count) override {
    const int64_t Left = FLen - FPos;
    if (Left <= 0 || Count <= 0) return 0;
    FS->SetPosition(FOff + FPos);
    const int32_t N = FS->Read(Buffer, static_cast<int32_t>(std::min<int64_t>(Count, Left)));
    if (N > 0) FPos += N;
    return N;
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    int64_t P = Origin == soBeginning ? Offset
                : Origin == soCurrent ? FPos + Offset
                                      : FLen + Offset;
    if (P < 0 || P > FLen) return -1;
    FPos = P;
    return P;
  }
  int64_t GetSize() override { return FLen; }

private:
  TStream* FS;
  int64_t FOff, FLen, FPos = 0;
};

} // namespace

// ---------------------------------------------------------------------------

TTestCloudDrive::TTestCloudDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive)
    : TCustomCloudStorage(AOwner, AMainDrive) {
  RC_INI_PROT_SECTION = u"TestCloud";
  cCanSetTimestamp = cstDefinitelySo;
  cSetsTimestampDuringUpload = true;
  cCanRename = 1;
  cCanResume = false;
  // Names are bytes: "a" and "A" are two files.
  cStorageIsCaseSensitive = true;
  cCloudSupportsMD5 = true;
  cProtocolSupportsOAuth = true;
  cFoldersExplicitlyListed = true;
  cNeedBaseFolderId = true;
  cRetryDelay = 500;
  cDefaultTokenRefreshInterval = 3000;
  // The test service needs no spacing of an account's requests (the
  // core's default is 50 ms); its rate limits answer 429 when asked to.
  cMinimumRequestDistanceTicks = 1;
  // Its names are JSON texts.
  cNamesAreUTF8 = true;
  // The service limits with 429; its 403 is a refusal.
  cForbiddenIsRefusal = true;
  // A change page's entries; folders come in the first of two passes.
  JSONItemsName = u"changes";
  JSONPartSepChar = '\n';
  GetChangesNeedsTwoPasses = true;
  // Each change names its item's parents by ID; the folders of a page are
  // placed first (their parents may come later in the feed), found in the
  // raw text as the service writes an item.
  GetChangesParentsAreIDs = true;
  GetChangesNeedsFolderList = true;
  KindFolderJSON = "\"kind\":\"folder\"";
  KindFolderLevelWithinJSON = 0;
  StatusJSON = "\"trashed\":";
  StatusJSONShouldBe = "false";
  StatusJSONDelim = ',';
  FileIDJSON = "\"id\":\"";
  ParentsJSON = "\"parents\":[";
  ParentsJSONClosingDelim = ']';
  NameJSON = "\"name\":\"";
  // An item gone for good comes with its ID only; one whose parent is not
  // in the tree has left the base folder.
  DeletedItemsLackNameInJSON = true;
  AvailableItemsWithUnknownParentIDMightBeMovedOutsideItems = true;
}

TTestCloudDrive::~TTestCloudDrive() {
  // The HTTP objects of this thread go with the drive; a later drive at
  // the same address must not find them.
  if (ClassThreadVars) ClassThreadVars->CleanUpForOwner(this);
}

THttpEngine* TTestCloudDrive::EnterFHTTPUse(bool ACreateAndInitIt) {
  THttpEngine* E = TCustomCloudStorage::EnterFHTTPUse(ACreateAndInitIt);
  if (E && RequestTimeoutSeconds > 0) E->Settings().TimeoutMs = RequestTimeoutSeconds * 1000;
  return E;
}

UnicodeString TTestCloudDrive::Url(const UnicodeString& PathAndQuery) const {
  if (FAPIBase.empty())
    throw EQVFTPErrorDoNotRetry(u"TestCloud: no endpoint is set for the side (APIBase)");
  UnicodeString B = FAPIBase;
  while (!B.empty() && B.back() == u'/')
    B.pop_back();
  return B + PathAndQuery;
}

TCoreCloudHeaders TTestCloudDrive::AuthHeaders() {
  TCoreCloudHeaders H;
  AddCoreCloudHeader(H, u"Authorization", u"Bearer " + GetToken_Access());
  return H;
}

TJSONObject* TTestCloudDrive::GetObject(const UnicodeString& PathAndQuery) {
  TMemoryStream S;
  const UnicodeString U = Url(PathAndQuery);
  const int32_t Status = HttpsGet(U, &S, -1, true, false, AuthHeaders(), false, 0, false);
  const AnsiString Text = StreamToAnsiString(&S);
  if (Status / 100 != 2)
    throw EQVFTPError(u"TestCloud: GET " + PathAndQuery + u" answered " + IntToStr(Status));
  return ParseObject(Text, u"GET " + PathAndQuery);
}

TJSONObject* TTestCloudDrive::SendJSON(THTTPCommand Verb, const UnicodeString& PathAndQuery,
                                       const AnsiString& Body, int32_t& Status,
                                       const std::vector<int32_t>& Tolerated) {
  AnsiString Reply;
  DuzHttpsPut(Url(PathAndQuery), AuthHeaders(), Body, Verb, Status, nullptr, nullptr, nullptr,
              Tolerated, "application/json", true, nullptr, false, false, "", false, &Reply,
              RequestTimeoutSeconds, nullptr, nullptr);
  if (Reply.empty()) return nullptr;
  return ParseObject(Reply, UTF8Decode(HTTPCommandVerb(Verb)) + u" " + PathAndQuery);
}

AnsiString TTestCloudDrive::ReadDriveLimits() {
  std::unique_ptr<TJSONObject> D(GetObject(u"/v1/drive"));
  FMaxPageSize = static_cast<int32_t>(Int(D.get(), u"maxPageSize"));
  FMinChunk = Int(D.get(), u"minChunkSize");
  if (FSessionData && FSessionData->FRootFolderId.empty())
    FSessionData->SetRootFolderId(Str(D.get(), u"rootId"));
  return Str(D.get(), u"checkpoint");
}

bool TTestCloudDrive::TestTokens() {
  ReadDriveLimits();
  return true;
}

bool TTestCloudDrive::RefreshAccess(bool Force, bool& NeedToReauthenticate) {
  (void)Force;
  NeedToReauthenticate = false;
  const UnicodeString Refresh = GetToken_Refresh();
  if (Refresh.empty()) {
    NeedToReauthenticate = true;
    return false;
  }
  TCoreCloudHeaders H;
  AddCoreCloudHeader(H, u"Content-Type", u"application/x-www-form-urlencoded");
  const AnsiString Body = "grant_type=refresh_token&refresh_token=" + Q(Refresh) +
                          "&client_id=" + Q(ClientID) + "&client_secret=" + Q(ClientSecret);
  AnsiString Reply;
  const int32_t S = HttpsPost(Url(u""), u"/oauth2/token", H, Body, Reply, false, true, false);
  if (S == 400 && Reply.find("invalid_grant") != AnsiString::npos) {
    NeedToReauthenticate = true;
    return false;
  }
  if (S / 100 != 2)
    throw EQVFTPError(u"TestCloud: the token refresh answered " + IntToStr(S) + u": " +
                      MaskCloudLogText(UTF8DecodeLenient(Reply)));
  std::unique_ptr<TJSONObject> O(ParseObject(Reply, u"token refresh"));
  const std::string A = Str(O.get(), u"access_token"), R = Str(O.get(), u"refresh_token");
  if (A.empty()) throw EQVFTPError(u"TestCloud: the token refresh gave no access token");
  SetTokens_Access_Refresh(U8(A), R.empty() ? Refresh : U8(R));
  return true;
}

void TTestCloudDrive::ProcessOAuthGetCommand(void* AContext, void* ARequest, void* AResponse) {
  (void)AContext;
  (void)ARequest;
  (void)AResponse;
}

void TTestCloudDrive::ProcessOAuthCode(const AnsiString& Code) {
  TCoreCloudHeaders H;
  AddCoreCloudHeader(H, u"Content-Type", u"application/x-www-form-urlencoded");
  const AnsiString Body = "grant_type=authorization_code&code=" + PercentEncode(Code) +
                          "&redirect_uri=" + Q(FCallBackURL) + "&client_id=" + Q(ClientID) +
                          "&client_secret=" + Q(ClientSecret);
  AnsiString Reply;
  const int32_t S = HttpsPost(Url(u""), u"/oauth2/token", H, Body, Reply, false, true, false);
  if (S / 100 != 2)
    throw EQVFTPError(u"TestCloud: the authorisation code was refused (" + IntToStr(S) + u")");
  std::unique_ptr<TJSONObject> O(ParseObject(Reply, u"authorisation"));
  SetTokens_Access_Refresh(U8(Str(O.get(), u"access_token")), U8(Str(O.get(), u"refresh_token")));
}

// ---------------------------------------------------------------------------
// Items

std::string TTestCloudDrive::LocalName(const std::string& CloudName) const {
  // As the drivers do: a name with "/" shows with look-alike characters.
  if (CloudName.find('/') == std::string::npos) return CloudName;
  return UTF8Encode(ReplaceCharsFromCloudToLocal(U8(CloudName)));
}

TCustomCloudItem* TTestCloudDrive::CreateItemForJSON(TCustomCloudItems* FolderItems,
                                                     TJSONObject* jo, TCustomCloudItem* gotitem,
                                                     UnicodeString* AnItemCompletePath,
                                                     bool NeedToFindUniqueName) {
  (void)NeedToFindUniqueName;
  const std::string Name = LocalName(Str(jo, u"name")), ID = Str(jo, u"id"),
                    Kind = Str(jo, u"kind");
  if (ID.empty() || (Kind != "file" && Kind != "folder"))
    throw EQVFTPError("TestCloud: an item without ID or kind in a reply");
  // A name that cannot be one path component is refused, never entered.
  if (!IsSafeCloudItemName(Name, false))
    throw EQVFTPError("TestCloud: the service gave an unusable name \"" + Name + "\"");
  TCustomCloudItem* It = gotitem;
  if (!It) {
    CheckError(FolderItems != nullptr, "CreateItemForJSON without a collection");
    It = FolderItems->Add();
  }
  It->SetFileNameUTF8(Name);
  It->SetItemType(Kind == "folder" ? ciFolder : ciFile);
  It->SetFileIDUTF8(ID);
  It->SetSize(Int(jo, u"size"));
  It->Setmd5Checksum(Lower(Str(jo, u"md5")));
  It->SetModifiedDate(Rfc3339ToDateTime(Str(jo, u"modified")));
  It->SetCreationDate(Rfc3339ToDateTime(Str(jo, u"created")));
  if (Kind == "folder" && !It->Folder()) It->AllocateFolder(this);
  AddToIndex(this, It);
  if (AnItemCompletePath) *AnItemCompletePath = U8(Name);
  return It;
}

TCustomCloudItem* TTestCloudDrive::CreateItemFromJSONWithDBHandlingCustom(
    const UnicodeString& CompletePath, TCustomCloudItems* FolderItems, TJSONObject* jo,
    UnicodeString& AnItemCompletePath, const AnsiString& status) {
  // jo is one change: {"id", "deleted", "item"?}.
  TJSONObject* Item = dynamic_cast<TJSONObject*>(jo ? jo->GetValue(u"item") : nullptr);
  const UnicodeString ID = U8(Str(jo, u"id"));
  if (!Item)
    return CreateItemFromJSONWithDBHandling(CompletePath, FolderItems, jo, AnItemCompletePath,
                                            UnicodeString(), ID, Str(jo, u"kind") == "folder", true,
                                            false, false);
  const bool Available = IsAvailableStatus(status);
  const bool Folder = Str(Item, u"kind") == "folder";
  // A folder the tree did not hold that the service changed after making
  // it may bring a subtree the feed does not show (moved in, restored):
  // it is listed, and the whole database written at the end.
  const bool ListIt = Available && Folder && FFoldersToList.count(Str(Item, u"id")) > 0;
  if (ListIt) CreateNewDatabaseAfterProcessing = true;
  return CreateItemFromJSONWithDBHandling(CompletePath, FolderItems, Item, AnItemCompletePath,
                                          U8(Str(Item, u"name")), ID, Folder, !Available, Available,
                                          ListIt);
}

void TTestCloudDrive::MakeFolderList(const AnsiString& s, TStream* sFile) {
  // Before the folders of the part are placed: which of them the tree does
  // not hold although the service changed them since their creation.
  AnsiString Text = s;
  if (sFile) {
    sFile->SetPosition(0);
    Text = StreamToAnsiString(sFile);
    sFile->SetPosition(0);
  }
  TCustomCloudItems* B = GetBaseFolderItems(this);
  for (size_t From = 0; B && From < Text.size();) {
    size_t To = Text.find('\n', From);
    if (To == AnsiString::npos) To = Text.size();
    const AnsiString Line = Text.substr(From, To - From);
    From = To + 1;
    if (Line.find_first_not_of(" \t\r") == AnsiString::npos) continue;
    std::unique_ptr<TJSONObject> Page(ParseObject(Line, u"change page"));
    TJSONArray* A = Arr(Page.get(), u"changes");
    for (int32_t I = 0; A && I < A->Count(); ++I) {
      auto* C = dynamic_cast<TJSONObject*>(A->Get(I));
      auto* It = dynamic_cast<TJSONObject*>(C ? C->GetValue(u"item") : nullptr);
      if (!It || Str(It, u"kind") != "folder" || Bool(It, u"trashed") || Int(It, u"version") <= 1)
        continue;
      const std::string ID = Str(It, u"id");
      UnicodeString Rel;
      if (!B->FindItemByID(ID, Rel, true)) FFoldersToList.insert(ID);
    }
  }
  TCustomCloudStorage::MakeFolderList(s, sFile);
}

bool TTestCloudDrive::IsAvailableStatus(const AnsiString& status) {
  return status != "deleted" && status != "trashed";
}

bool TTestCloudDrive::ShouldWeProcessItemInThisPass(TJSONObject* jo, AnsiString& status,
                                                    int32_t Pass, TJSONArray*& parents,
                                                    UnicodeString& directparentpath) {
  directparentpath.clear();
  parents = nullptr;
  TJSONObject* Item = dynamic_cast<TJSONObject*>(jo ? jo->GetValue(u"item") : nullptr);
  if (!Item || Bool(jo, u"deleted")) {
    status = "deleted";
  } else {
    status = Bool(Item, u"trashed") ? "trashed" : "available";
    // Applied once under each parent; none: the item has left the tree.
    parents = Arr(Item, u"parents");
  }
  // Folders in the first pass, so that files find their parents.
  const std::string Kind = Item ? Str(Item, u"kind") : Str(jo, u"kind");
  return Pass == 1 ? Kind == "folder" : Kind != "folder";
}

// ---------------------------------------------------------------------------
// Listing

void TTestCloudDrive::RaiseUnlessListingsComplete(TCustomCloudItems* Items,
                                                  const UnicodeString& Path) {
  if (!Items) return;
  if (!Items->FolderListingErrorMsg().empty())
    throw EQVFTPError(u"Listing " + Path + u" failed: " + Items->FolderListingErrorMsg());
  for (TCustomCloudItem* It : Items->List())
    if (It && It->ItemType() == ciFolder && It->Folder())
      RaiseUnlessListingsComplete(It->Folder(), Path + u"/" + It->GetFileName());
}

void TTestCloudDrive::GetFolderInfo(TCustomCloudItems* FolderItems, const UTF8String& FolderId,
                                    const UnicodeString& CompletePath, bool Recursive,
                                    bool RaiseOnException, bool WaitUntilAllSubfoldersComplete) {
  if (WaitUntilAllSubfoldersComplete) OuterListingThreadActive = true;
  struct TOuterEnd {
    TTestCloudDrive* D;
    bool On;
    ~TOuterEnd() {
      if (!On) return;
      D->OuterListingThreadActive = false;
      try {
        FreeWorkerThreads(D);
      } catch (...) {
        // The failure is on the collections; the caller reports it.
      }
    }
  } OuterEnd{this, WaitUntilAllSubfoldersComplete};
  try {
    CheckError(FolderItems != nullptr, "GetFolderInfo without a collection");
    CheckError(!FolderId.empty(), u"GetFolderInfo of " + CompletePath + u" without a folder ID");
    int32_t Size = PageSize;
    if (Size <= 0) {
      if (FMaxPageSize <= 0) ReadDriveLimits();
      Size = FMaxPageSize.load() > 0 ? FMaxPageSize.load() : 100;
    }
    // Every page first: a listing that fails half way enters nothing.
    std::vector<std::unique_ptr<TJSONObject>> Pages;
    std::string Token;
    bool Complete = false;
    for (int32_t P = 0; P < kMaxPages; ++P) {
      TCloudHost::RaiseIfAbortingHook(u"TestCloud listing");
      std::string Res =
          "/v1/items/" + PercentEncode(FolderId) + "/children?pageSize=" + std::to_string(Size);
      if (!Token.empty()) Res += "&pageToken=" + PercentEncode(Token);
      Pages.emplace_back(GetObject(U8(Res)));
      if (!Arr(Pages.back().get(), u"items"))
        throw EQVFTPError(u"Listing " + CompletePath + u": a page without items");
      Token = Str(Pages.back().get(), u"nextPageToken");
      if (Token.empty()) {
        Complete = true;
        break;
      }
    }
    if (!Complete) throw EQVFTPError(u"Listing " + CompletePath + u": the pages do not end");
    // Two names that show here as one are never taken for each other.
    std::vector<UnicodeString> Names;
    for (const auto& Page : Pages) {
      TJSONArray* A = Arr(Page.get(), u"items");
      for (int32_t I = 0; I < A->Count(); ++I)
        if (auto* Jo = dynamic_cast<TJSONObject*>(A->Get(I))) Names.push_back(U8(Str(Jo, u"name")));
    }
    RaiseIfLocalNamesMeet(Names, CompletePath);
    std::vector<TCustomCloudItem*> Subfolders;
    for (const auto& Page : Pages) {
      TJSONArray* A = Arr(Page.get(), u"items");
      for (int32_t I = 0; I < A->Count(); ++I) {
        auto* Jo = dynamic_cast<TJSONObject*>(A->Get(I));
        if (!Jo) throw EQVFTPError(u"Listing " + CompletePath + u": an item is not an object");
        // An item the tree already holds under this name (a folder made
        // on the way to the base folder) is updated, not doubled.
        TCustomCloudItem* Got = nullptr;
        const int32_t At = FolderItems->IndexOf(UTF8Decode(LocalName(Str(Jo, u"name"))));
        if (At >= 0) {
          TCustomCloudItem* Old = FolderItems->Items(At);
          if (Old->FileIDUTF8().empty() || Old->FileIDUTF8() == Str(Jo, u"id")) Got = Old;
        }
        TCustomCloudItem* It = CreateItemForJSON(FolderItems, Jo, Got, nullptr, false);
        if (It->ItemType() == ciFolder) Subfolders.push_back(It);
      }
    }
    FolderItems->SetFolderListingErrorMsg(UnicodeString());
    FolderItems->SetFolderRead(true);
    FolderItems->SetFolderReadDirectly(true);
    ListedFolderCount++;
    if (Recursive)
      for (TCustomCloudItem* F : Subfolders)
        CallGetFolderInfo(this, F->Folder(), F->FileIDUTF8(),
                          (CompletePath == u"/" ? UnicodeString() : CompletePath) + u"/" +
                              F->GetFileName(),
                          true, false, WaitUntilAllSubfoldersComplete);
  } catch (const EQVFTPCanceled& E) {
    SetFolderListingError(FolderItems, CompletePath, E);
    throw;
  } catch (const Exception& E) {
    SetFolderListingError(FolderItems, CompletePath, E);
    if (RaiseOnException) throw;
    return;
  }
  if (WaitUntilAllSubfoldersComplete && Recursive) {
    // The pool ends before the tree is checked: every listing below is done.
    OuterEnd.On = false;
    OuterListingThreadActive = false;
    FreeWorkerThreads(this);
    // A subfolder that failed fails the whole listing, never reads as empty.
    if (RaiseOnException) RaiseUnlessListingsComplete(FolderItems, CompletePath);
  }
}

UTF8String TTestCloudDrive::LookupPath(const UnicodeString& Path, bool& Found) {
  Found = false;
  TMemoryStream S;
  std::string Res = "/v1/lookup?path=";
  // Segment by segment: a "/" inside a name cannot occur, "%2F" is a name's.
  const std::string P = UTF8Encode(Path);
  size_t From = 0;
  while (From <= P.size()) {
    const size_t Slash = P.find('/', From);
    const std::string Seg =
        P.substr(From, Slash == std::string::npos ? std::string::npos : Slash - From);
    if (!Seg.empty()) Res += "/" + PercentEncode(Seg);
    if (Slash == std::string::npos) break;
    From = Slash + 1;
  }
  if (Res.back() == '=') Res += "/";
  const int32_t Status =
      HttpsGet(Url(U8(Res)), &S, -1, true, false, AuthHeaders(), false, 404, false);
  (void)Status;
  std::unique_ptr<TJSONObject> O(ParseObject(StreamToAnsiString(&S), u"lookup " + Path));
  Found = true;
  return Str(O.get(), u"id");
}

UTF8String TTestCloudDrive::BaseFolderID() {
  if (!FSessionData) throw EQVFTPError("TestCloud: the drive has no session");
  if (!FSessionData->FBaseFolderId.empty()) return FSessionData->FBaseFolderId;
  if (FSessionData->FRootFolderId.empty()) ReadDriveLimits();
  if (FSessionData->BaseFolder.empty()) {
    FSessionData->SetBaseFolderId(FSessionData->FRootFolderId);
    return FSessionData->FBaseFolderId;
  }
  bool Found = false;
  UTF8String ID;
  try {
    ID = LookupPath(FSessionData->BaseFolder, Found);
  } catch (const EQVFTPErrorDoNotRetry& E) {
    if (!IsNotFoundMessage(E.Message()) && E.Message().find(u"404") == UnicodeString::npos) throw;
    throw EQVFTPErrorDoNotRetry(u"TestCloud: the base folder " + FSessionData->BaseFolder +
                                u" does not exist");
  }
  FSessionData->SetBaseFolderId(ID);
  return ID;
}

void TTestCloudDrive::GetDriveInfo(bool& Recursive) {
  // Changes after this checkpoint are not in a listing made from here on.
  const AnsiString Latest = ReadDriveLimits();
  const UTF8String Base = BaseFolderID();
  // The feed needs the cache database (the tree it changes is kept there),
  // so a program without a database folder lists.
  const bool HaveCache = TCloudCacheDBHooks::Open && TCloudCacheDBHooks::Folder &&
                         !TCloudCacheDBHooks::Folder().empty();
  if (Recursive && UseChangeFeed && HaveCache) {
    EnsureStorageDBAndLoadItems(U8(txtProtocolName()), u"v1", false, u"", u"");
    if (!FCurrentCheckpoint.empty()) {
      FallbackToFolderListing = false;
      try {
        GetChanges();
      } catch (const EQVFTPCanceled&) {
        throw;
      } catch (const Exception& E) {
        // A feed that cannot be read is never "nothing changed".
        NotifyLog(u"The change feed failed (" + E.Message() + u"); listing instead");
        FallbackToFolderListing = true;
      }
      if (!FallbackToFolderListing) return;
    }
    ClearDrive(true);
    GetFolderInfo(GetBaseFolderItems(this), Base, u"/" + FSessionData->BaseFolder, Recursive, true,
                  true);
    // Only a complete listing is stored, and its checkpoint after it: a
    // file without one is listed afresh next time. Without a cache
    // database there is nothing to keep.
    if (Latest.empty() || !StorageDB) return;
    SaveEntireTreeToDB();
    FCurrentCheckpoint = Latest;
    DBConfigRec.CloudCheckpoint = Latest;
    SaveDBConfigRec();
    return;
  }
  ClearDrive(true);
  GetFolderInfo(GetBaseFolderItems(this), Base, u"/" + FSessionData->BaseFolder, Recursive, true,
                true);
}

// ---------------------------------------------------------------------------
// Folders, renames, deletes

TCustomCloudItem* TTestCloudDrive::CreateFolder(TCustomCloudItem* ci,
                                                const UnicodeString& FolderName) {
  const UTF8String Parent = ci ? ci->FileIDUTF8() : BaseFolderID();
  CheckError(!Parent.empty(), u"CreateFolder " + FolderName + u": the parent has no ID");
  TCustomCloudItems* Into = ci ? ci->Folder() : GetBaseFolderItems(this);
  if (ci && !Into) {
    ci->AllocateFolder(this);
    Into = ci->Folder();
  }
  int32_t Status = 0;
  std::unique_ptr<TJSONObject> O(SendJSON(
      cbhcPost, U8("/v1/items/" + PercentEncode(Parent) + "/children"),
      "{\"name\":" + JsonString(ServiceName(FolderName, FolderName)) + ",\"kind\":\"folder\"}",
      Status, {409}));
  if (Status == 409) {
    // Made by an attempt whose answer was lost, or by another job: the
    // folder of that name is taken when it is a folder.
    const std::string Existing =
        Str(dynamic_cast<TJSONObject*>(O ? O->GetValue(u"error") : nullptr), u"existingId");
    CheckError(!Existing.empty(), u"CreateFolder " + FolderName + u": the name is taken");
    O.reset(GetObject(U8("/v1/items/" + PercentEncode(Existing))));
    if (Str(O.get(), u"kind") != "folder")
      throw EQVFTPErrorDoNotRetry(u"CreateFolder " + FolderName + u": a file of that name exists");
  }
  CheckError(O != nullptr, u"CreateFolder " + FolderName + u": no reply");
  TCustomCloudItem* Got = nullptr;
  if (Into) {
    const int32_t At = Into->IndexOf(FolderName);
    if (At >= 0) Got = Into->Items(At);
  }
  return CreateItemForJSON(Into, O.get(), Got, nullptr, false);
}

bool TTestCloudDrive::FTPRename(TCustomCloudItem* AFromFile, const UnicodeString& AToFilename,
                                TCustomCloudItem* AToFolder,
                                const UnicodeString& FullToFilePathFromRoot, PFileTime settimestamp,
                                PFileTime creationtimestamp, TCustomCloudStorage* ADestDrive,
                                bool ACopyRatherThanRename) {
  (void)FullToFilePathFromRoot;
  (void)creationtimestamp;
  (void)ADestDrive;
  CheckError(AFromFile != nullptr && !AFromFile->FileIDUTF8().empty(), "FTPRename without an ID");
  const UTF8String Parent = AToFolder ? AToFolder->FileIDUTF8() : BaseFolderID();
  CheckError(!Parent.empty(), "FTPRename: the target folder has no ID");
  std::string Body = "{\"name\":" + JsonString(ServiceName(AToFilename, FullToFilePathFromRoot)) +
                     ",\"parentId\":" + JsonString(Parent);
  int32_t Status = 0;
  const std::string Id = PercentEncode(AFromFile->FileIDUTF8());
  if (ACopyRatherThanRename) {
    std::unique_ptr<TJSONObject> O(
        SendJSON(cbhcPost, U8("/v1/items/" + Id + "/copy"), Body + "}", Status));
    CheckError(O != nullptr, "FTPRename: the copy gave no item");
    TCustomCloudItems* Into = AToFolder ? AToFolder->Folder() : GetBaseFolderItems(this);
    if (Into && Into->FolderRead()) CreateItemForJSON(Into, O.get(), nullptr, nullptr, false);
    return true;
  }
  if (settimestamp) Body += ",\"modified\":\"" + FileTimeText(settimestamp) + "\"";
  std::unique_ptr<TJSONObject> O(SendJSON(cbhcPatch, U8("/v1/items/" + Id), Body + "}", Status));
  CheckError(O != nullptr, "FTPRename: the rename gave no item");
  // The item describes the result; the caller moves it in the tree.
  AFromFile->SetFileNameUTF8(Str(O.get(), u"name"));
  AFromFile->SetModifiedDate(Rfc3339ToDateTime(Str(O.get(), u"modified")));
  return true;
}

void TTestCloudDrive::DeleteFile(const UTF8String& FileId, const UTF8String& ParentId, bool Recycle,
                                 bool FailIfNotExist, bool MultiParent) {
  (void)ParentId;
  (void)MultiParent;
  CheckError(!FileId.empty(), "DeleteFile without an ID");
  const UnicodeString Res =
      U8("/v1/items/" + PercentEncode(FileId) + (Recycle ? "" : "?permanent=true"));
  AnsiString Reply;
  try {
    HttpsDelete(Url(u""), Res, AuthHeaders(), "", Reply, true, false, "");
  } catch (const Exception& E) {
    // Gone already is what was asked, unless the caller needs it there.
    if (!FailIfNotExist && E.Message().find(u"HTTP ERROR 404") != UnicodeString::npos &&
        Reply.find("not_found") != AnsiString::npos)
      return;
    throw;
  }
}

bool TTestCloudDrive::Delete(TCustomCloudItem* ci, const UnicodeString& FullPath, bool Recycle) {
  (void)FullPath;
  CheckError(ci != nullptr, "Delete without an item");
  DeleteFile(ci->FileIDUTF8(), UTF8String(), Recycle, false, false);
  return true;
}

void TTestCloudDrive::UpdateProperties(TCustomCloudItem* AnItem, const UTF8String& FolderId,
                                       const UnicodeString& NewFileName,
                                       TDateTime ServSideUploadTime, PFileTime timestamp,
                                       PFileTime creationtimestamp, PDateTime UploadedTimestamp) {
  (void)FolderId;
  (void)ServSideUploadTime;
  (void)creationtimestamp;
  CheckError(AnItem != nullptr && !AnItem->FileIDUTF8().empty(), "UpdateProperties without ID");
  std::string Body;
  if (!NewFileName.empty()) Body += "\"name\":" + JsonString(ServiceName(NewFileName, NewFileName));
  if (timestamp)
    Body +=
        std::string(Body.empty() ? "" : ",") + "\"modified\":\"" + FileTimeText(timestamp) + "\"";
  if (Body.empty()) return;
  int32_t Status = 0;
  std::unique_ptr<TJSONObject> O(SendJSON(cbhcPatch,
                                          U8("/v1/items/" + PercentEncode(AnItem->FileIDUTF8())),
                                          "{" + Body + "}", Status, {409}));
  if (Status == 409) throw EQVFTPErrorDoNotRetry(u"TestCloud: " + NewFileName + u" already exists");
  CheckError(O != nullptr, "UpdateProperties: no item in the reply");
  CreateItemForJSON(nullptr, O.get(), AnItem, nullptr, false);
  if (UploadedTimestamp) *UploadedTimestamp = AnItem->ModifiedDate();
}

TMD5 TTestCloudDrive::GetMD5(const AnsiString& Path) {
  UnicodeString Full = UTF8Decode(Path);
  while (!Full.empty() && Full.front() == u'/')
    Full.erase(0, 1);
  if (FSessionData && !FSessionData->BaseFolder.empty())
    Full = FSessionData->BaseFolder + u"/" + Full;
  bool Found = false;
  const UTF8String ID = LookupPath(Full, Found);
  std::unique_ptr<TJSONObject> O(GetObject(U8("/v1/items/" + PercentEncode(ID))));
  const std::string H = Str(O.get(), u"md5");
  TMD5 M;
  if (H.size() != 32) return M;
  for (size_t I = 0; I < 32; I += 2)
    M.push_back(static_cast<uint8_t>(std::stoi(H.substr(I, 2), nullptr, 16)));
  return M;
}

// ---------------------------------------------------------------------------
// Uploads and downloads

void TTestCloudDrive::UploadChunk(int32_t PartNumber, TCloudWorkerThread* Thread) {
  (void)Thread;
  std::lock_guard<std::mutex> G(FUploadLock);
  TUpload& U = FUpload;
  CheckError(!U.ID.empty() && U.Source, "UploadChunk without an upload session");
  const int64_t Offset = int64_t(PartNumber) * U.Chunk;
  CheckError(Offset == U.Received, "UploadChunk: parts of a session go in order");
  const int64_t Len = std::min(U.Chunk, U.Size - Offset);
  TChunkStream Part(U.Source, Offset, Len);
  TCoreCloudHeaders H = AuthHeaders();
  const std::string Range = U.Size == 0 ? "bytes */0"
                                        : "bytes " + std::to_string(Offset) + "-" +
                                              std::to_string(Offset + Len - 1) + "/" +
                                              std::to_string(U.Size);
  AddCoreCloudHeader(H, u"Content-Range", U8(Range));
  int32_t Status = 0;
  AnsiString Reply;
  DuzHttpsPut(Url(U8("/v1/uploads/" + UTF8Encode(U.ID))), H, "", cbhcPut, Status, &Part, nullptr,
              nullptr, {416}, "application/octet-stream", true, nullptr, false, false, "", false,
              &Reply, RequestTimeoutSeconds, nullptr, nullptr);
  std::unique_ptr<TJSONObject> O(ParseObject(Reply, u"upload part " + IntToStr(PartNumber)));
  if (Status == 416) {
    // An attempt whose answer was lost may have delivered the part: the
    // service says how far it got.
    const int64_t R = Int(O.get(), u"received");
    if (R != Offset + Len)
      throw EQVFTPError(u"TestCloud: the session is at byte " + IntToStr(R) + u", not " +
                        IntToStr(Offset + Len));
    U.Received = R;
    return;
  }
  U.Received = Offset + Len;
  U.LastReply = Reply;
}

void TTestCloudDrive::UploadFromStream(TCustomCloudItem* Folder, TCustomCloudItem* NewItem,
                                       const UnicodeString& TempFileName,
                                       const UnicodeString& DestFileName, TStream* ASource,
                                       TDateTime& ServSideUploadTime,
                                       const UnicodeString& Description, PFileTime timestamp,
                                       PFileTime creationtimestamp, PDateTime UploadedTimestamp,
                                       bool& NeedUpdateProperties) {
  (void)Description;
  CheckError(NewItem != nullptr && ASource != nullptr, "UploadFromStream without item or source");
  const UTF8String Parent = Folder ? Folder->FileIDUTF8() : BaseFolderID();
  CheckError(!Parent.empty(), "UploadFromStream: the folder has no ID");
  const UnicodeString Name = TempFileName.empty() ? DestFileName : TempFileName;
  // Refused before any byte is sent: no upload under a name that cannot stay.
  ServiceName(DestFileName, DestFileName);
  const int64_t Size = ASource->GetSize();
  const std::string Modified = FileTimeText(timestamp), Created = FileTimeText(creationtimestamp);
  // What was sent, to hold the service's answer to.
  const std::string SentMD5 = StreamMD5(ASource);
  AnsiString Reply;
  if (Size <= SessionUploadThreshold) {
    std::string Res = "/v1/upload?parentId=" + PercentEncode(Parent) +
                      "&name=" + PercentEncode(ServiceName(Name, DestFileName)) + "&overwrite=true";
    if (!Modified.empty()) Res += "&modified=" + PercentEncode(Modified);
    if (!Created.empty()) Res += "&created=" + PercentEncode(Created);
    TCoreCloudHeaders H = AuthHeaders();
    AddCoreCloudHeader(H, u"Content-MD5", U8(SentMD5));
    int32_t Status = 0;
    DuzHttpsPut(Url(U8(Res)), H, "", cbhcPost, Status, ASource, nullptr, nullptr, {},
                "application/octet-stream", true, nullptr, false, false, "", false, &Reply,
                RequestTimeoutSeconds, nullptr, nullptr);
  } else {
    if (FMinChunk <= 0) ReadDriveLimits();
    int64_t Chunk = std::max<int64_t>(ChunkSize, 1);
    const int64_t Unit = FMinChunk.load();
    if (Unit > 0) Chunk = (Chunk + Unit - 1) / Unit * Unit;
    std::string Body = "{\"parentId\":" + JsonString(Parent) +
                       ",\"name\":" + JsonString(ServiceName(Name, DestFileName)) +
                       ",\"size\":" + std::to_string(Size) + ",\"overwrite\":true";
    if (!Modified.empty()) Body += ",\"modified\":\"" + Modified + "\"";
    if (!Created.empty()) Body += ",\"created\":\"" + Created + "\"";
    int32_t Status = 0;
    std::unique_ptr<TJSONObject> S(SendJSON(cbhcPost, u"/v1/uploads", Body + "}", Status));
    CheckError(S != nullptr && !Str(S.get(), u"uploadId").empty(),
               "TestCloud: the upload session has no ID");
    {
      std::lock_guard<std::mutex> G(FUploadLock);
      FUpload = TUpload{U8(Str(S.get(), u"uploadId")), ASource, Size, Chunk, 0, {}};
    }
    struct TEnd {
      TTestCloudDrive* D;
      ~TEnd() {
        std::lock_guard<std::mutex> G(D->FUploadLock);
        D->FUpload = TUpload{};
      }
    } End{this};
    const int32_t Parts = static_cast<int32_t>(Size == 0 ? 1 : (Size + Chunk - 1) / Chunk);
    for (int32_t P = 0; P < Parts; ++P) {
      TCloudHost::RaiseIfAbortingHook(u"TestCloud upload session");
      UploadChunk(P, nullptr);
    }
    Reply = FUpload.LastReply;
  }
  std::unique_ptr<TJSONObject> O(ParseObject(Reply, u"upload of " + Name));
  if (Int(O.get(), u"size") != Size || Lower(Str(O.get(), u"md5")) != SentMD5)
    throw EQVFTPError(u"TestCloud: the service holds other bytes than were sent for " + Name);
  CreateItemForJSON(nullptr, O.get(), NewItem, nullptr, false);
  ServSideUploadTime = NewItem->ModifiedDate();
  if (UploadedTimestamp) *UploadedTimestamp = NewItem->ModifiedDate();
  // The times went with the upload; only a temporary name needs a rename.
  NeedUpdateProperties = NeedUpdateProperties && Name != DestFileName;
}

bool TTestCloudDrive::DownloadToStream(TCustomCloudItem* ci, TStream* ADest) {
  CheckError(ci != nullptr && ADest != nullptr, "DownloadToStream without item or stream");
  const UnicodeString Res = U8("/v1/items/" + PercentEncode(ci->FileIDUTF8()) + "/content");
  const int64_t Want = ci->Size();
  const int32_t Status =
      HttpsGet(Url(Res), ADest, Want, true, true, AuthHeaders(), false, 0, false);
  if (Status / 100 != 2)
    throw EQVFTPError(u"TestCloud: download of " + ci->GetFileName() + u" answered " +
                      IntToStr(Status));
  // A body that came short or changed is a failed download, never a file.
  if (ADest->GetSize() != Want)
    throw EQVFTPError(u"TestCloud: download of " + ci->GetFileName() + u" gave " +
                      IntToStr(ADest->GetSize()) + u" of " + IntToStr(Want) + u" bytes");
  const AnsiString Md5 = ci->md5Checksum();
  if (!Md5.empty() && StreamMD5(ADest) != Lower(Md5))
    throw EQVFTPError(u"TestCloud: download of " + ci->GetFileName() + u" does not match its MD5");
  return true;
}

// ---------------------------------------------------------------------------
// Change feed

AnsiString TTestCloudDrive::LatestCheckpoint() {
  std::unique_ptr<TJSONObject> O(GetObject(u"/v1/changes/latest"));
  const std::string C = Str(O.get(), u"checkpoint");
  if (C.empty()) throw EQVFTPError("TestCloud: the service gave no checkpoint");
  return C;
}

TTestCloudDrive::TChangesPage TTestCloudDrive::GetChangesPage(const AnsiString& From) {
  int32_t Size = PageSize;
  if (Size <= 0) {
    if (FMaxPageSize <= 0) ReadDriveLimits();
    Size = FMaxPageSize.load() > 0 ? FMaxPageSize.load() : 100;
  }
  TMemoryStream S;
  const UnicodeString U = Url(
      U8("/v1/changes?checkpoint=" + PercentEncode(From) + "&pageSize=" + std::to_string(Size)));
  int32_t Status = 0;
  try {
    Status = HttpsGet(U, &S, -1, true, false, AuthHeaders(), false, 410, false);
  } catch (const EQVFTPErrorDoNotRetry& E) {
    if (E.Message().find(u"HTTP ERROR 410") != UnicodeString::npos)
      throw ETestCloudCheckpointExpired(u"TestCloud: the checkpoint " + UTF8Decode(From) +
                                        u" has expired; list again");
    throw;
  }
  TChangesPage P;
  P.Json = StreamToAnsiString(&S);
  std::unique_ptr<TJSONObject> O(ParseObject(P.Json, u"changes"));
  TJSONArray* A = Arr(O.get(), u"changes");
  P.NextCheckpoint = Str(O.get(), u"checkpoint");
  if (Status / 100 != 2 || !A || P.NextCheckpoint.empty() || !O->GetValue(u"hasMore"))
    throw EQVFTPError("TestCloud: a change page without changes, checkpoint or end mark");
  P.HasMore = Bool(O.get(), u"hasMore");
  P.Count = A->Count();
  return P;
}

UnicodeString TTestCloudDrive::GetFirstJSONCacheFileName() {
  return U8(txtProtocolName()) + u"_Cache_(" + UTF8Decode(BaseFolderID()) + u")(" + GetCloudID() +
         u")_first.json";
}

UnicodeString TTestCloudDrive::GetNextJSONCacheFileName(const UnicodeString& Current) {
  AnsiString Contains;
  const AnsiString Next = GetNextCheckpointFromJSONFile(Current, Contains);
  if (Next.empty()) return {};
  return U8(txtProtocolName()) + u"_Cache_(" + UTF8Decode(BaseFolderID()) + u")(" + GetCloudID() +
         u")_" + UTF8Decode(Next) + u".json";
}

AnsiString TTestCloudDrive::GetNextCheckpointFromJSONFile(const UnicodeString& FileName,
                                                          AnsiString& Contains) {
  Contains.clear();
  TFileStream F(FileName, fmOpenRead | fmShareDenyWrite);
  // The last page of the file names the checkpoint after it.
  const AnsiString Text = StreamToAnsiString(&F);
  size_t End = Text.find_last_not_of("\r\n");
  if (End == AnsiString::npos) return {};
  const size_t From = Text.rfind('\n', End);
  const AnsiString Last = Text.substr(From == AnsiString::npos ? 0 : From + 1,
                                      End - (From == AnsiString::npos ? 0 : From + 1) + 1);
  std::unique_ptr<TJSONObject> O(ParseObject(Last, FileName));
  return Str(O.get(), u"checkpoint");
}

bool TTestCloudDrive::GetChangesFromServer(const AnsiString& FromCheckpoint,
                                           const UnicodeString& FileName, bool& CanRepeat) {
  // One part holds the pages up to the end of the feed, one page a line,
  // within bounds; a part that ends before the feed's end is followed by
  // the next.
  AnsiString Part;
  AnsiString From = FromCheckpoint;
  bool Any = false;
  CanRepeat = false;
  for (int32_t N = 0; N < kMaxPagesPerPart && Part.size() < kMaxPartBytes; ++N) {
    TCloudHost::RaiseIfAbortingHook(u"TestCloud changes");
    const TChangesPage P = GetChangesPage(From);
    Any = Any || P.Count > 0;
    Part += P.Json;
    Part += "\n";
    From = P.NextCheckpoint;
    CanRepeat = P.HasMore;
    if (!P.HasMore) break;
  }
  // Written whole under another name, then renamed: a reader never meets
  // half a part.
  const UnicodeString Tmp = FileName + u".part";
  {
    TFileStream F(Tmp, fmCreate | fmShareExclusive);
    F.WriteBuffer(Part.data(), static_cast<int32_t>(Part.size()));
  }
  if (std::rename(UTF8Encode(Tmp).c_str(), UTF8Encode(FileName).c_str()) != 0) {
    std::remove(UTF8Encode(Tmp).c_str());
    throw EQVFTPError(u"TestCloud: cannot write the change cache file " + FileName);
  }
  return Any || CanRepeat;
}

void TTestCloudDrive::DetermineChangesStatus(TJSONObject* jo, bool& Reset, bool& isEnd,
                                             bool& isLastPart, bool& SkipThisLine, bool,
                                             AnsiString& ANewCP, int32_t, int32_t) {
  // An old checkpoint is refused by the service (410): the listing comes
  // instead, never a reset inside the feed.
  Reset = false;
  SkipThisLine = false;
  isLastPart = !Bool(jo, u"hasMore");
  isEnd = false;
  ANewCP = Str(jo, u"checkpoint");
}

bool TTestCloudDrive::GetChangesPart(int64_t& changespartcounter, int64_t& totchangelen,
                                     TStream*& sFile, AnsiString& s, bool& GotFromCache,
                                     bool& CanRepeat, UnicodeString& sFileName) {
  (void)changespartcounter;
  (void)s;
  UnicodeString Folder = ChangeCacheFolder;
  if (Folder.empty() && !StorageDBFilename.empty()) {
    const size_t Slash = StorageDBFilename.rfind(u'/');
    if (Slash != UnicodeString::npos) Folder = StorageDBFilename.substr(0, Slash);
  }
  if (Folder.empty()) Folder = GetTempFolder(false);
  const UnicodeString Account = U8(txtProtocolName()) + u"_Cache_(" + UTF8Decode(BaseFolderID()) +
                                u")(" + GetCloudID() + u")";
  sFileName =
      JoinPathParts(Folder, Account + u"_" + UTF8Decode(FCurrentCheckpoint) + u".json", PathDelim);
  return ChangeFeedOf(this)->CallGetChangesFromServerWithCacheFileHandling(
      FCurrentCheckpoint, sFileName, sFile, totchangelen, GotFromCache, CanRepeat,
      JoinPathParts(Folder, Account + u".json.zip", PathDelim),
      JoinPathParts(Folder, Account + u"_*.json", PathDelim));
}
