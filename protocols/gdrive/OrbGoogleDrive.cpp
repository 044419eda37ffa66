#include "OrbGoogleDrive.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Classes.h"
#include "CloudAuth.h"
#include "CloudChanges.h"
#include "CloudItems.h"
#include "CloudJSONRead.h"
#include "CloudListing.h"
#include "CloudPaths.h"
#include "CloudSession.h"
#include "CloudTokens.h"
#include "ExternalProtocolBase.h"
#include "OrbProtocol.h"
#include "QVJSON.h"
#include "QVNiftyClasses.h"
#include "QVUtilsConfig.h"
#include "SyncProtocolSharedTypes.h"

namespace {

constexpr const char16_t* kFormMime = u"application/vnd.google-apps.form";
constexpr const char16_t* kDriveSdkMimePrefix = u"application/vnd.google-apps.drive-sdk";

void ProtoLog(const UnicodeString& Line) {
  LogCloudLine(Line);
}

// The object of a reply (nullptr when it is none); the caller frees it.
TJSONObject* ParseObject(const AnsiString& Text) {
  return CloudParseWholeJSONObject(Text);
}

TJSONValue* Member(TJSONObject* O, const char16_t* Name) {
  return O ? O->GetValue(Name) : nullptr;
}

UnicodeString Str(TJSONObject* O, const char16_t* Name) {
  TJSONValue* V = Member(O, Name);
  if (!V || V->Null()) return UnicodeString();
  if (dynamic_cast<TJSONObject*>(V) || dynamic_cast<TJSONArray*>(V)) return V->ToString();
  return V->Value();
}

TJSONObject* Obj(TJSONObject* O, const char16_t* Name) {
  return dynamic_cast<TJSONObject*>(Member(O, Name));
}

TJSONArray* Arr(TJSONObject* O, const char16_t* Name) {
  return dynamic_cast<TJSONArray*>(Member(O, Name));
}

bool IsTrueLiteral(TJSONObject* O, const char16_t* Name) {
  return dynamic_cast<TJSONTrue*>(Member(O, Name)) != nullptr;
}

bool IsFalseLiteral(TJSONObject* O, const char16_t* Name) {
  return dynamic_cast<TJSONFalse*>(Member(O, Name)) != nullptr;
}

bool StartsWith(const UnicodeString& S, const char16_t* Prefix) {
  return S.rfind(Prefix, 0) == 0;
}

// Forms and other applications' objects have no content to copy.
bool IsUnlistedAppObject(const UnicodeString& Mime) {
  return Mime == kFormMime || StartsWith(Mime, kDriveSdkMimePrefix);
}

// An RFC 3339 time of the service with its milliseconds (the core's ISO
// reader keeps whole seconds); 0 for an empty text.
TDateTime ServiceTime(const UnicodeString& S) {
  if (S.size() < 19) return 0;
  TDateTime T = TCloudBase::IsoToDateTimeUTC(S);
  if (S.size() > 20 && (S[19] == u'.' || S[19] == u',')) {
    int32_t Ms = 0, Digits = 0;
    for (size_t I = 20; I < S.size() && S[I] >= u'0' && S[I] <= u'9'; ++I) {
      if (Digits < 3) {
        Ms = Ms * 10 + (S[I] - u'0');
        ++Digits;
      }
    }
    while (Digits > 0 && Digits < 3) {
      Ms *= 10;
      ++Digits;
    }
    T += double(Ms) / 86400000.0;
  }
  return T;
}

int64_t SizeOf(TJSONObject* O) {
  return CloudDecimal(Str(O, u"size"));
}

// The reply text in the layout the change feed's text searches rely on:
// outside strings no white space, and one blank after each colon; strings
// stay byte for byte. Google writes this layout; a page written otherwise
// is brought to it, so that no marker is missed.
AnsiString NormaliseJSONLayout(const AnsiString& In) {
  AnsiString Out;
  Out.reserve(In.size() + In.size() / 8);
  bool InString = false, Escape = false;
  for (const char C : In) {
    if (InString) {
      Out += C;
      if (Escape)
        Escape = false;
      else if (C == '\\')
        Escape = true;
      else if (C == '"')
        InString = false;
      continue;
    }
    if (C == ' ' || C == '\t' || C == '\r' || C == '\n') continue;
    Out += C;
    if (C == '"')
      InString = true;
    else if (C == ':')
      Out += ' ';
  }
  return Out;
}

// The text of Key (a quoted member name, colon, blank, opening quote) up
// to the next quote; Found false without the key. A key without closing
// quote raises.
AnsiString QuotedValueAfter(const AnsiString& Text, const char* Key, bool& Found,
                            size_t MaxLen = AnsiString::npos) {
  Found = false;
  const size_t K = Text.find(Key);
  if (K == AnsiString::npos) return AnsiString();
  Found = true;
  const size_t From = K + std::strlen(Key);
  const size_t End = Text.find('"', From);
  if (End == AnsiString::npos || (MaxLen != AnsiString::npos && End - From > MaxLen))
    TCloudBase::CheckError(false, "Google Drive Changes Parsing Error (nextPageToken)");
  return Text.substr(From, End - From);
}

// What a listing's file object gave Listed (a staged item) onto To, the
// item of its name that takes it over.
void TakeListedFields(TCustomCloudStorage* Drive, TCustomCloudItem* To,
                      const TCustomCloudItem& Listed) {
  To->SetFileIDUTF8(Listed.IDView());
  To->SetSize(Listed.Size());
  To->SetItemType(Listed.ItemType());
  To->SetIsNativeDocument(Listed.GetIsNativeDocument());
  if (Listed.ItemType() == ciFolder && !To->Folder()) To->AllocateFolder(Drive);
  To->SetFileNameUTF8(Listed.NameView());
  To->SetCreationDate(Listed.CreationDate());
  To->SetModifiedDate(Listed.ModifiedDate());
  To->Setmd5Checksum(Listed.md5Checksum());
  auto* G = dynamic_cast<TGDriveItem*>(To);
  auto* From = dynamic_cast<const TGDriveItem*>(&Listed);
  if (G) G->Version = From ? From->Version : 0;
}

} // namespace

TOrbGDrive::TOrbGDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive)
    : TCloudChangeCacheFiles<TAdvGDrive>(AOwner, AMainDrive) {
  EnableDocumentConversion = false;
  UseLinksForDocs = false;
  if (auto* M = dynamic_cast<TOrbGDrive*>(AMainDrive)) {
    static_cast<TGDriveSettings&>(*this) = *M;
    TeamDriveID = M->TeamDriveID;
    SetEndpoints(M->APIOrigin(), u"", M->AccountsOrigin());
    UploadAPIBase = M->UploadAPIBase;
  }
}

TOrbGDrive::~TOrbGDrive() {
  delete FContainerList;
  FContainerList = nullptr;
}

TJSONObject* TOrbGDrive::GetObject(const UnicodeString& PathAndQuery, bool ImmediateRetry) {
  return GetJSONObject(FAPIBase + PathAndQuery, ImmediateRetry, BearerHeaders(), false);
}

UnicodeString TOrbGDrive::TeamDriveQuery(bool WithCorpora) const {
  if (TeamDriveID.empty()) return UnicodeString();
  return UnicodeString(u"&supportsTeamDrives=true&includeTeamDriveItems=true") +
         (WithCorpora ? u"&corpora=teamDrive" : u"") + u"&teamDriveId=" + URLEncode(TeamDriveID);
}

// ---------------------------------------------------------------------------
// Checks

void TOrbGDrive::CheckGoogleHTTPResult(int64_t ResultCode, const AnsiString& resdat,
                                       bool shouldBeJSON, const UnicodeString& Where) {
  if (ResultCode / 100 == 2) {
    if (shouldBeJSON) CheckJSONReceived(ExtractJSONObjectText(resdat), Where);
    return;
  }
  UnicodeString Text;
  if (shouldBeJSON) {
    try {
      const AnsiString J = ExtractJSONObjectText(resdat);
      CheckJSONReceived(J, Where);
      std::unique_ptr<TJSONObject> O(ParseObject(J));
      if (TJSONValue* V = Member(O.get(), u"error")) Text = V->ToString();
    } catch (const Exception&) {
      Text.clear();
    }
  }
  if (!Text.empty()) {
    const UnicodeString M = u"Error " + IntToStr(ResultCode) + u" (" + Where + u"): " + Text;
    ProtoLog(u" " + MaskCloudLogText(M));
    throw EInternetError(M);
  }
  throw EInternetError(u"HTTP Error " + IntToStr(ResultCode) + u" (" + Where + u"): " +
                       MaskCloudLogText(UTF8DecodeLenient(resdat)));
}

// ---------------------------------------------------------------------------
// Tokens

bool TOrbGDrive::TestTokens() {
  if (GetToken_Access().empty()) return false;
  try {
    NotifyLog(u"Testing Access Token");
    std::unique_ptr<TJSONObject> O(GetObject(u"about/?fields=maxUploadSize", false));
    return O && !Str(O.get(), u"maxUploadSize").empty();
  } catch (const Exception& E) {
    NotifyTokenTestFailed(E);
    LogException(u"TestTokens", E);
    return false;
  }
}

bool TOrbGDrive::RefreshAccess(bool Force, bool& NeedToReauthenticate) {
  bool Result = false;
  int32_t Code = 0;
  auto Both = [this](const UnicodeString& Line) {
    ProtoLog(Line);
    NotifyLog(DateTimeToStr(Now()) + Line);
  };
  Both(u" TOrbGDrive.RefreshAccess.");
  TTokenRefreshTurn Turn(this);
  if (!Turn.Taken()) {
    Both(u" Skipping TOrbGDrive.RefreshAccess because another thread is doing it.");
    return true;
  }
  const TDateTime Stamp = GetToken_Refresh_TimestampUTC();
  if (!Force && TokensRefreshedLately(this)) {
    Result = !GetToken_Access().empty();
    NeedToReauthenticate = !Result;
    Both(u" Skipping TOrbGDrive.RefreshAccess because another thread has just done it, Result =" +
         UnicodeString(Result ? u"True" : u"False") + u", Token_Refresh_TimestampUTC=" +
         DateTimeToStr(Stamp));
    return Result;
  }
  try {
    Both(u" TOrbGDrive.RefreshAccess A.");
    const UnicodeString Refresh = GetToken_Refresh();
    if (Refresh.empty()) {
      NotifyLog(u"No Refresh Token Available");
      Both(u" TOrbGDrive.RefreshAccess No Refresh Token Available.");
      NeedToReauthenticate = true;
      return false;
    }
    NotifyLog(u"Refreshing Access");
    TOAuth2Refresh R(this);
    R.Send = [this](const AnsiString& Form, AnsiString& Reply) {
      TCoreCloudHeaders H;
      AddCoreCloudHeader(H, u"Content-Type", u"application/x-www-form-urlencoded");
      return HttpsPost(FAccountsOrigin, TokenPath, H, Form, Reply, false, false, false, nullptr,
                       nullptr, 0, false);
    };
    R.Fields = {{u"client_id", ClientID()}, {u"client_secret", GetAppSecret()}};
    TOAuth2Refreshed Got;
    RefreshOAuth2Token(Refresh, R, Got);
    Code = Got.Status;
    const AnsiString& Reply = Got.Reply;
    NeedToReauthenticate = Got.Refused;
    CheckGoogleHTTPResult(Code, Reply, true, u"Refreshing Access");
    CheckJSONReceived(ExtractJSONObjectText(Reply), u"GDrive.RefreshAccess");
    std::unique_ptr<TJSONObject> O(ParseObject(ExtractJSONObjectText(Reply)));
    if (!O) return false;
    const UnicodeString Token = Str(O.get(), u"access_token");
    Result = !Token.empty();
    NotifyLog(UnicodeString(u"New Access Token Received, Different From Previous=") +
              (Token != GetToken_Access() ? u"Y" : u"N"));
    if (Result) {
      CheckBearerToken(Token);
      if (Token != GetToken_Access()) SetToken_Access(Token);
    } else {
      NotifyLog(u"New Access Token NOT Received");
    }
    return Result;
  } catch (const Exception& E) {
    NeedToReauthenticate = Code / 100 == 4;
    NotifyLog(u"Refreshing Access Exception: " + CloudExceptionText(E));
    LogException(u"RefreshAccess", E);
    throw;
  }
}

// ---------------------------------------------------------------------------
// Settings and rate limits

void TOrbGDrive::CheckFTPSettings(const TFTPSettings* FTPSettings) {
  if (FTPSettings) {
    const int32_t F = FTPSettings->FTPFlags;
    EnableDocumentConversion = (F & (1 << 16)) != 0;
    CleanUpDuplicates = (F & (1 << 14)) != 0;
    RenameDuplicateFolders = (F & (1 << 24)) != 0;
    UseLinksForDocs = (F & (1 << 20)) != 0;
    NoChangeFeed = (F & (1 << 19)) != 0;
  }
  TCustomCloudStorage::CheckFTPSettings(FTPSettings);
}

void TOrbGDrive::ProcessRateLimitMessage(const AnsiString& AMsg, int32_t AttemptNumber) {
  TCustomCloudStorage::ProcessRateLimitMessage(AMsg, AttemptNumber);
  // The service asks for an exponential back-off: every connection of the
  // job waits 1, 2, 4 ... seconds, never more than RateLimitMaxPauseMs.
  if (!FSessionData || AttemptNumber < 1) return;
  int64_t Ms = int64_t(1000) << std::min<int32_t>(AttemptNumber - 1, 16);
  Ms = std::min<int64_t>(Ms, RateLimitMaxPauseMs);
  const int64_t Until = TickCount64Offset() + Ms;
  int64_t Cur = FSessionData->LockStamp.load();
  while (Cur < Until && !FSessionData->LockStamp.compare_exchange_weak(Cur, Until)) {
  }
}

// ---------------------------------------------------------------------------
// Shared drives

bool TOrbGDrive::LoadTeamDrives() {
  FTeamDrives.clear();
  std::unique_ptr<TJSONObject> O(GetObject(u"teamdrives?pageSize=100", true));
  if (!O) return false;
  if (TJSONArray* A = Arr(O.get(), u"teamDrives")) {
    for (int32_t I = 0; I < A->Count(); ++I) {
      auto* D = dynamic_cast<TJSONObject*>(A->Get(I));
      const UnicodeString ID = Str(D, u"id");
      if (Str(D, u"kind") != u"drive#teamDrive" || ID.empty()) continue;
      try {
        std::unique_ptr<TJSONObject> N(GetObject(
            u"teamdrives/" + URLEncode(ID) + u"?fields=kind%2Cid%2Cname%2Cid%2Ccapabilities",
            true));
        const UnicodeString Name = Str(N.get(), u"name");
        if (!Name.empty()) FTeamDrives.push_back(TTeamDrive{ID, Name});
      } catch (const EQVFTPCanceled&) {
        throw;
      } catch (const Exception&) {
        NotifyLog(u"Unable to get name for team drive ID " + ID);
      }
    }
  }
  return !FTeamDrives.empty();
}

TStringList* TOrbGDrive::GetContainerList() {
  delete FContainerList;
  FContainerList = nullptr;
  auto* L = new TStringList();
  try {
    L->Add(kGDriveOwnDriveContainer);
    if (LoadTeamDrives())
      for (const TTeamDrive& D : FTeamDrives)
        L->Add(D.Name + u" (ID:" + D.ID + u")");
  } catch (...) {
    delete L;
    throw;
  }
  FContainerList = L;
  return L;
}

UnicodeString TOrbGDrive::TeamDriveIDOfContainer(const UnicodeString& Container) {
  if (Container.empty() || Container == kGDriveOwnDriveContainer) return UnicodeString();
  const size_t P = Container.find(u"(ID:");
  if (P == UnicodeString::npos || Container.back() != u')') return UnicodeString();
  const size_t From = P + 4;
  if (Container.size() - 1 <= From) return UnicodeString();
  return Container.substr(From, Container.size() - 1 - From);
}

void TOrbGDrive::EnsureTeamDriveID() {
  UnicodeString ID;
  {
    std::lock_guard<std::mutex> L(FTeamDriveIDLock);
    if (!TeamDriveID.empty() || !FSessionData) return;
    ID = TeamDriveIDOfContainer(FSessionData->StorageContainer);
    if (ID.empty()) return;
    TeamDriveID = ID;
  }
  TCustomCloudStorage* M = GetMainDrive();
  if (M != this)
    if (auto* G = dynamic_cast<TOrbGDrive*>(M)) {
      std::lock_guard<std::mutex> L(G->FTeamDriveIDLock);
      if (G->TeamDriveID != ID) G->TeamDriveID = ID;
    }
}

// ---------------------------------------------------------------------------
// Root and base folder, folder creation

void TOrbGDrive::GetFolderId() {
  WithFailureLogged(u"GetFolderId", [&] {
    CheckError(FSessionData != nullptr, "GetFolderId without a session");
    EnsureTeamDriveID();
    if (!TeamDriveID.empty()) FSessionData->SetRootFolderId(UTF8Encode(TeamDriveID));
    if (FSessionData->FRootFolderId.empty()) {
      std::unique_ptr<TJSONObject> O(GetObject(u"files/root?fields=id", true));
      CheckError(O != nullptr, "o = Nil");
      if (Member(O.get(), u"error")) throw EInternetError(O->ToString());
      const UnicodeString ID = Str(O.get(), u"id");
      if (ID.empty()) throw EInternetError(u"Root Folder ID not found!");
      FSessionData->SetRootFolderId(UTF8Encode(ID));
    }
    if (FSessionData->BaseFolder.empty()) {
      CheckError(!FSessionData->FRootFolderId.empty(), "RootFolderId is Empty");
      FSessionData->SetBaseFolderId(FSessionData->FRootFolderId);
    } else {
      AnsiString Json;
      const UnicodeString ID = FindCreateRemoteFolderId(UTF8Decode(FSessionData->FRootFolderId),
                                                        FSessionData->BaseFolder, Json, false);
      CheckError(!ID.empty(), "BaseFolderId is Empty");
      FSessionData->SetBaseFolderId(UTF8Encode(ID));
    }
  });
}

UnicodeString TOrbGDrive::FindCreateRemoteFolderId(const UnicodeString& ParentFolderId,
                                                   const UnicodeString& path, AnsiString& resdat,
                                                   bool /*MaySkipExistingCheck*/) {
  return WithFailureLogged(u"FindCreateRemoteFolderId", [&] {
    UnicodeString Path = path;
    if (!Path.empty() && Path.front() == u'/') Path.erase(0, 1);
    if (!Path.empty() && Path.back() == u'/') Path.pop_back();
    ProtoLog(u" FindCreateRemoteFolderId(" + ParentFolderId + u"," + Path + u")");
    UnicodeString Parent = ParentFolderId;
    size_t From = 0;
    for (;;) {
      const size_t Slash = Path.find(u'/', From);
      const UnicodeString Segment =
          Path.substr(From, Slash == UnicodeString::npos ? Slash : Slash - From);
      Parent = FindCreateFolderNamed(Parent, Segment, Path.substr(0, Slash), resdat);
      if (Slash == UnicodeString::npos) return Parent;
      From = Slash + 1;
    }
  });
}

UnicodeString TOrbGDrive::FindCreateFolderNamed(const UnicodeString& ParentFolderId,
                                                const UnicodeString& Name,
                                                const UnicodeString& PathForLog,
                                                AnsiString& resdat) {
  CheckError(!ParentFolderId.empty(), "FolderId is Empty");
  CheckError(!GetToken_Access().empty(), "Token_Access is Empty ");
  CheckError(!Name.empty(), "FindCreateRemoteFolderId: an empty folder name");
  // Look, make when missing, look again: the lookup settles on one folder
  // even when another job made one meanwhile.
  for (int32_t Attempt = 0; Attempt < 2; ++Attempt) {
    std::unique_ptr<TJSONObject> O(GetObject(
        u"files?q='" + URLEncode(ParentFolderId, true) + u"'+in+parents+and+name%3D'" +
            URLEncode(Name, true) +
            u"'+and+trashed%3Dfalse+and+mimeType%3D'application%2Fvnd.google-apps.folder'" +
            u"&fields=files(id%2Ctrashed%2CmimeType%2Cparents%2Cname)%2CnextPageToken%"
            u"2CincompleteSearch" +
            TeamDriveQuery(true),
        true));
    CheckError(O != nullptr, "o = Nil");
    TJSONArray* Files = Arr(O.get(), u"files");
    if (!Files) throw EInternetError(u"Error: No drive info returned: " + O->ToString());
    // A folder missed by a partial answer would be made a second time.
    if (IsTrueLiteral(O.get(), u"incompleteSearch"))
      RaisePartialListing(u"Google Drive", u"incompleteSearch");
    UnicodeString Candidate;
    TJSONObject* CandidateObject = nullptr;
    for (int32_t I = 0; I < Files->Count(); ++I) {
      auto* F = dynamic_cast<TJSONObject*>(Files->Get(I));
      if (!F || !IsFalseLiteral(F, u"trashed") || Str(F, u"mimeType") != kGDriveFolderMimeType)
        continue;
      // The service's own name, exactly: "a/b" and "a\u2215b" are two.
      if (!CompareItemName(Str(F, u"name"), Name)) continue;
      const UnicodeString ID = Str(F, u"id");
      if (Candidate.empty()) {
        Candidate = ID;
        CandidateObject = F;
        continue;
      }
      const UnicodeString Kept = UTF8Decode(PickBetterFolderFromTwoDuplicates(
          PathForLog, UTF8Encode(Candidate), UTF8Encode(ID), UTF8Encode(ParentFolderId), nullptr));
      if (Kept == ID) {
        Candidate = ID;
        CandidateObject = F;
      }
    }
    if (!Candidate.empty()) {
      resdat = UTF8Encode(CandidateObject->ToString());
      return Candidate;
    }
    // The folder may be on a page not read.
    if (!Str(O.get(), u"nextPageToken").empty())
      RaisePartialListing(u"Google Drive", u"nextPageToken");
    if (Attempt == 1) break;
    AnsiString Created;
    const UnicodeString ID = CreateFolderId(ParentFolderId, Name, Created);
    CheckError(!ID.empty(), "CreateFolderId folder not created");
    resdat = Created;
    return ID;
  }
  CheckError(false, u"FindCreateRemoteFolderId: " + Name + u" is not found");
  return UnicodeString();
}

void TOrbGDrive::MarkCreateInDoubt(const TCustomCloudItem* Item, bool InDoubt) {
  std::lock_guard<std::mutex> L(FCreatesInDoubtLock);
  if (InDoubt)
    FCreatesInDoubt.insert(Item);
  else
    FCreatesInDoubt.erase(Item);
}

bool TOrbGDrive::CreateInDoubt(const TCustomCloudItem* Item) {
  std::lock_guard<std::mutex> L(FCreatesInDoubtLock);
  return FCreatesInDoubt.count(Item) != 0;
}

AnsiString TOrbGDrive::HeldUploadReply(const UTF8String& ParentID, const UnicodeString& Name,
                                       int64_t Size, const AnsiString& MD5) {
  std::unique_ptr<TJSONObject> O(GetObject(
      u"files?q='" + URLEncode(UTF8Decode(ParentID), true) + u"'+in+parents+and+name%3D'" +
          URLEncode(Name, true) + u"'+and+trashed%3Dfalse" +
          u"&fields=files(id%2Cname%2CmimeType%2Csize%2Cmd5Checksum%2Ctrashed%2CmodifiedTime%"
          u"2Cparents)%2CnextPageToken%2CincompleteSearch" +
          TeamDriveQuery(true),
      true));
  CheckError(O != nullptr, "o = Nil");
  if (IsTrueLiteral(O.get(), u"incompleteSearch"))
    RaisePartialListing(u"Google Drive", u"incompleteSearch");
  TJSONArray* Files = Arr(O.get(), u"files");
  CheckError(Files != nullptr, "Google Drive: a file search without files");
  for (int32_t I = 0; I < Files->Count(); ++I) {
    auto* F = dynamic_cast<TJSONObject*>(Files->Get(I));
    if (!F || !CompareItemName(Str(F, u"name"), Name)) continue;
    if (StrToInt64Def(Str(F, u"size"), -1) != Size) continue;
    if (LowerCase(Str(F, u"md5Checksum")) != LowerCase(UTF8Decode(MD5))) continue;
    return UTF8Encode(F->ToString());
  }
  // The file may be on a page not read: sending it again would make a second.
  if (!Str(O.get(), u"nextPageToken").empty())
    RaisePartialListing(u"Google Drive", u"nextPageToken");
  return AnsiString();
}

UnicodeString TOrbGDrive::CreateFolderId(const UnicodeString& ParentFolderId,
                                         const UnicodeString& FolderName, AnsiString& resdat) {
  return WithFailureLogged(u"CreateFolderId", [&] {
    CheckError(!ParentFolderId.empty(), "ParentFolderId is empty");
    // One folder of exactly this name: "/" is a character of names here,
    // and the name keeps its normal form (two forms are two names).
    const UnicodeString& Name = FolderName;
    const AnsiString Body = "{\"name\": \"" + JSONEscapeUTF8(Name) +
                            "\",\"mimeType\": \"application/vnd.google-apps.folder\","
                            "\"parents\": [\"" +
                            JSONEscapeUTF8(ParentFolderId) + "\"]}";
    TCoreCloudHeaders H = BearerHeaders();
    AddCoreCloudHeader(H, u"Content-Type", u"application/json");
    AnsiString Reply;
    const int32_t Code =
        HttpsPost(FAPIOrigin, APIBaseJustThePath + UnicodeString(u"files/?supportsTeamDrives=true"),
                  H, Body, Reply, false, true, true);
    CheckGoogleHTTPResult(Code, Reply, true, u"Creating folder " + FolderName);
    const AnsiString J = ExtractJSONObjectText(Reply);
    std::unique_ptr<TJSONObject> O(ParseObject(J));
    CheckError(O != nullptr, "jv = Nil");
    if (Member(O.get(), u"error")) throw EInternetError(O->ToString());
    resdat = J;
    return Str(O.get(), u"id");
  });
}

TCustomCloudItem* TOrbGDrive::CreateFolderObjectFromJSON(TCustomCloudItem* parent,
                                                         const AnsiString& JSON) {
  return WithFailureLogged(u"CreateFolderObjectFromJSON", [&] {
    std::unique_ptr<TJSONObject> O(ParseObject(ExtractJSONObjectText(JSON)));
    CheckError(O != nullptr, "jv = Nil");
    const UnicodeString Name = ReplaceCharsFromCloudToLocal(Str(O.get(), u"name"));
    CheckError(!Name.empty(), "name is empty");
    TCustomCloudItems* Into = nullptr;
    if (parent) {
      if (!parent->Folder()) parent->AllocateFolder(this);
      Into = parent->Folder();
    } else {
      Into = GetBaseFolderItems(this);
    }
    CheckError(Into != nullptr, "CreateFolderObjectFromJSON: no collection to add to");
    TCustomCloudItem* It = Into->Add();
    It->SetItemType(ciFolder);
    It->AllocateFolder(this);
    if (It->Folder()) It->Folder()->SetFolderRead(true);
    It->SetFileName(Name);
    It->SetFileID(Str(O.get(), u"id"));
    const UnicodeString C = Str(O.get(), u"createdTime"), M = Str(O.get(), u"modifiedTime");
    It->SetCreationDate(C.empty() ? NowUniversal() : ServiceTime(C));
    It->SetModifiedDate(M.empty() ? NowUniversal() : ServiceTime(M));
    It->SetSize(0);
    AddToIndex(GetMainDrive(), It);
    TCustomCloudStorage* Main = GetMainDrive();
    if (Main->StorageDB) {
      UnicodeString P = It->FullPathWithBaseFolder();
      Main->AddItemToDB(It, P, false, false);
    }
    CheckError(!It->FileIDUTF8().empty(), "Result.FileId is empty");
    return It;
  });
}

TCustomCloudItem* TOrbGDrive::CreateFolder(TCustomCloudItem* ci, const UnicodeString& FolderName) {
  return WithFailureLogged(u"CreateFolder", [&] {
    if (!FSessionData || FSessionData->FBaseFolderId.empty()) GetFolderId();
    const UnicodeString Parent = ci ? ci->GetFileID() : UTF8Decode(FSessionData->FBaseFolderId);
    AnsiString Json;
    // FolderName is one name, never a path.
    const UnicodeString ID = FindCreateFolderNamed(Parent, FolderName, FolderName, Json);
    CheckError(!ID.empty(), u"folder:" + FolderName + u" was not created");
    CheckError(!Json.empty(), "Google Created Folder JSON missing");
    return CreateFolderObjectFromJSON(ci, Json);
  });
}

// ---------------------------------------------------------------------------
// Items from file objects

bool TOrbGDrive::isMultiParent(TJSONObject* fo) {
  TJSONArray* P = Arr(fo, u"parents");
  return P && P->Count() >= 2;
}

UnicodeString TOrbGDrive::GetLocalNameForNativeType(const UnicodeString& Name,
                                                    const AnsiString& MimeType) {
  UnicodeString Ext;
  GetDownloadMIMETypeForNativeType(UTF8Decode(MimeType), Ext);
  UnicodeString R = Name;
  if (!Ext.empty()) {
    R += Ext;
    if (!EnableDocumentConversion && UseLinksForDocs) R += u".url";
  }
  return R;
}

void TOrbGDrive::GDriveItemAssignFromJsonObject(TCustomCloudItems* FolderItems,
                                                TCustomCloudItem* Item, TJSONObject* jo,
                                                UnicodeString* NameSuffix,
                                                const UnicodeString& AnID, bool MarkFolderRead,
                                                bool& MultiParent, bool& IsTrashed,
                                                bool* PParentChanged, UTF8String* PNewParentID) {
  WithFailureLogged(u"GDriveItemAssignFromJsonObject", [&] {
    CheckError(Item != nullptr && jo != nullptr, "GDriveItemAssignFromJsonObject without item");
    IsTrashed = IsTrueLiteral(jo, u"trashed");
    Item->SetFileID(AnID.empty() ? Str(jo, u"id") : AnID);
    UnicodeString Name = ReplaceCharsFromCloudToLocal(Str(jo, u"name"));
    const UnicodeString Mime = Str(jo, u"mimeType");
    Item->SetSize(0);
    if (Mime == kGDriveFolderMimeType) {
      Item->SetItemType(ciFolder);
      Item->SetIsNativeDocument(false);
      if (!Item->Folder()) {
        Item->AllocateFolder(this);
        if (MarkFolderRead && Item->Folder()) Item->Folder()->SetFolderRead(true);
      }
    } else {
      Item->SetItemType(ciFile);
      UnicodeString Ext;
      GetDownloadMIMETypeForNativeType(Mime, Ext);
      bool Native = !Ext.empty();
      if (!Member(jo, u"size")) {
        Native = true;
        Item->SetSize(-1);
      } else {
        Item->SetSize(SizeOf(jo));
      }
      Item->SetIsNativeDocument(Native);
      if (Native) {
        Name += Ext;
        if (NameSuffix) *NameSuffix += Ext;
        if (!EnableDocumentConversion && UseLinksForDocs) {
          Name += u".url";
          if (NameSuffix) *NameSuffix += u".url";
        }
      }
    }
    Item->SetFileName(Name);
    Item->SetCreationDate(ServiceTime(Str(jo, u"createdTime")));
    Item->SetModifiedDate(ServiceTime(Str(jo, u"modifiedTime")));
    Item->Setmd5Checksum(UTF8Encode(Str(jo, u"md5Checksum")));
    if (auto* G = dynamic_cast<TGDriveItem*>(Item))
      G->Version = GDriveVersionOf(Str(jo, u"version"));
    TJSONArray* Parents = Arr(jo, u"parents");
    MultiParent = Parents && Parents->Count() >= 2;
    if (PParentChanged) {
      TCustomCloudItems* Coll = Item->ParentItems();
      TCustomCloudItem* ParentItem = Coll ? Coll->CloudFolder() : nullptr;
      if (ParentItem) {
        TCustomCloudItem* Base = GetBaseFolderItem(this);
        if (ParentItem == Base && ParentItem->FileIDUTF8().empty() && FSessionData)
          ParentItem->SetFileIDUTF8(FSessionData->FBaseFolderId);
        bool Found = false;
        const UnicodeString PID = ParentItem->GetFileID();
        for (int32_t I = 0; Parents && I < Parents->Count() && !Found; ++I)
          Found = Parents->Get(I) && Parents->Get(I)->Value() == PID;
        *PParentChanged = !Found;
      } else {
        *PParentChanged = !Coll && Parents && Parents->Count() >= 1;
      }
      if (PNewParentID)
        *PNewParentID = *PParentChanged && Parents && Parents->Count() == 1 && Parents->Get(0)
                            ? UTF8Encode(Parents->Get(0)->Value())
                            : UTF8String();
    } else if (PNewParentID) {
      PNewParentID->clear();
    }
    if (FolderItems) AddToIndex(GetMainDrive(), Item);
  });
}

// ---------------------------------------------------------------------------
// Folder listing

void TOrbGDrive::ReadListingPages(const UTF8String& FolderId, const UnicodeString& CompletePath,
                                  int32_t ItemCount,
                                  const std::function<void(TJSONObject*)>& Each) {
  UnicodeString Token;
  TListingPages Trail(this, u"Error scanning " + CompletePath + u": the pages do not end");
  for (int32_t N = 0;; ++N) {
    Trail.Begin();
    std::unique_ptr<TJSONObject> O;
    for (int32_t Retry = 0;;) {
      const UnicodeString Url =
          u"files?pageSize=" + IntToStr(ListPageSize) + u"&q='" +
          URLEncode(UTF8Decode(FolderId), true) + u"'+in+parents+and+trashed%3Dfalse" +
          (Token.empty() ? UnicodeString() : u"&pageToken=" + URLEncode(Token)) +
          TeamDriveQuery(true) +
          u"&fields=files(createdTime%2Csize%2Cid%2Ctrashed%2Cmd5Checksum%2CmimeType%"
          u"2CmodifiedTime"
          u"%2Cparents%2Cname%2Cversion)%2CnextPageToken%2CincompleteSearch";
      ReportFolderScanningStatus(u"Google Drive", CompletePath, ItemCount);
      ProtoLog(u" Listing Folder " + CompletePath);
      TCloudHost::RaiseIfAbortingHook(u"GetFolderInfo");
      try {
        O.reset(GetObject(Url, true));
        break;
      } catch (const EQVFTPCanceled&) {
        throw;
      } catch (const Exception& E) {
        if (E.Message().find(u"ERROR 401") == UnicodeString::npos) throw;
        if (++Retry > 10) throw;
        // A rejected token: wait n * n steps, renew it every other time.
        TCloudHost::Wait(Retry * Retry * AuthRetryStepMs, u"GoogleDrive List Folder Retry");
        if (Retry % 2 == 1) CheckDriveConnected(true);
      }
    }
    CheckError(O != nullptr, "o = Nil");
    if (!Arr(O.get(), u"files"))
      throw EInternetError(u"No drive info returned. Verify that the Drive API is turned on in "
                           u"the Google services panel");
    if (IsTrueLiteral(O.get(), u"incompleteSearch"))
      RaisePartialListing(u"Google Drive", u"incompleteSearch");
    Token = Str(O.get(), u"nextPageToken");
    Trail.Page(Arr(O.get(), u"files"), u"id", Token);
    ItemCount += Arr(O.get(), u"files")->Count();
    Each(O.get());
    if (Token.empty()) break;
  }
}

void TOrbGDrive::DeleteQuietly(const UTF8String& FileId, bool MultiParent, bool Announce,
                               const UnicodeString& Name) {
  if (!CleanUpDuplicates) return;
  try {
    if (Announce) {
      if (FOrbProtocol) FOrbProtocol->NotifyFTPStatus(u"Cleaning up duplicate of " + Name, true);
      NotifyLog(u"Cleaning up duplicate of " + Name);
    }
    // To the trash: a copy that only looked stale can still be restored.
    DeleteFile(FileId, UTF8String(), true, false, MultiParent);
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const Exception& E) {
    if (E.Message().find(u"insufficientFilePermissions") != UnicodeString::npos) {
      CleanUpDuplicates = false;
      NotifyLog(u"Cleaning up duplicate failed, disabling this feature");
    }
  }
}

void TOrbGDrive::GetFolderInfo(TCustomCloudItems* FolderItems, const UTF8String& FolderId,
                               const UnicodeString& CompletePath, bool Recursive,
                               bool RaiseOnException, bool WaitUntilAllSubfoldersComplete) {
  EnsureTeamDriveID();
  TOuterListingGuard OuterEnd(this, WaitUntilAllSubfoldersComplete);
  std::vector<TCustomCloudItem*> Subfolders;
  try {
    CheckError(FolderItems != nullptr, "GetFolderInfo without a collection");
    CheckError(!FolderId.empty(), "FolderId is Empty");
    CheckError(!GetToken_Access().empty(), "Token_Access is Empty ");
    ProtoLog(u" GetFolderInfo(" + UTF8Decode(FolderId) + u"," + CompletePath + u"," +
             (Recursive ? u"True" : u"False") + u")");
    CheckDriveConnected(false);
    // Each page's items staged as it comes: a listing that fails half way
    // changes nothing, here or on the service (its cleanups wait).
    TStagedListing Staged(this);
    // What the settling needs and the staged items do not hold: files
    // with more than one parent, names compared other than the item's
    // (a linked file without an extension), and leftovers of uploads.
    std::unordered_set<std::string> MultiParentIDs;
    std::unordered_map<const TCustomCloudItem*, UnicodeString> KeyNames;
    std::vector<std::pair<UTF8String, UnicodeString>> Leftovers;
    ReadListingPages(FolderId, CompletePath, 0, [&](TJSONObject* Page) {
      TJSONArray* Files = Arr(Page, u"files");
      for (int32_t I = 0; I < Files->Count(); ++I) {
        auto* E = dynamic_cast<TJSONObject*>(Files->Get(I));
        if (!E || !IsFalseLiteral(E, u"trashed")) continue;
        const UnicodeString Mime = Str(E, u"mimeType");
        if (!UseLinksForDocs && IsUnlistedAppObject(Mime)) continue;
        const bool IsFolder = Mime == kGDriveFolderMimeType;
        UnicodeString Name = ReplaceCharsFromCloudToLocal(Str(E, u"name"));
        if (PassOverUnusableName(Name, Str(E, u"id"), CompletePath)) continue;
        const TDateTime Created = ServiceTime(Str(E, u"createdTime"));
        const UTF8String ID = UTF8Encode(Str(E, u"id"));
        if (ID.empty()) continue;
        if (!IsFolder && IsTempUploadName(Name)) {
          // A leftover of an interrupted upload: gone after ten minutes.
          if (NowUniversal() - Created > 1.0 / 144.0) Leftovers.emplace_back(ID, Name);
          continue;
        }
        if (!IsFolder) Name = GetLocalNameForNativeType(Name, UTF8Encode(Mime));
        TCustomCloudItem* It = Staged.Add();
        bool MultiParent = false, Trashed = false;
        GDriveItemAssignFromJsonObject(nullptr, It, E, nullptr, UnicodeString(), false, MultiParent,
                                       Trashed, nullptr, nullptr);
        if (MultiParent) MultiParentIDs.insert(ID);
        if (It->GetFileName() != Name) KeyNames.emplace(It, Name);
      }
    });
    TCustomCloudStorage* Main = GetMainDrive();
    TCriticalSectionLock L(FolderItems->LocalCS());
    for (const auto& [ID, Name] : Leftovers) {
      if (FOrbProtocol) FOrbProtocol->NotifyFTPStatus(u"Deleting temp file " + Name, true);
      DeleteFile(ID, UTF8String(), false, false, false);
    }
    // The items of this listing by kind and name (the collection was
    // emptied: every item in it comes from these pages).
    std::unordered_map<std::u16string, TCustomCloudItem*> ByName;
    auto Key = [this](bool Folder, const UnicodeString& Name) {
      return std::u16string(Folder ? u"d" : u"f") +
             (cStorageIsCaseSensitive ? Name : UpperCase(Name));
    };
    Staged.Settle(FolderItems, [&](TCustomCloudItem* Listed) {
      const bool IsFolder = Listed->ItemType() == ciFolder;
      const auto KeyName = KeyNames.find(Listed);
      const UnicodeString Name =
          KeyName == KeyNames.end() ? Listed->GetFileName() : KeyName->second;
      const UTF8String ID = Listed->FileIDUTF8();
      const TDateTime Modified = Listed->ModifiedDate();
      FolderItems->SetFolderRead(true);
      const std::u16string K = Key(IsFolder, Name);
      auto At = ByName.find(K);
      TCustomCloudItem* Found = At == ByName.end() ? nullptr : At->second;
      TCustomCloudItem* Target = nullptr;
      if (!Found) {
        FolderItems->TakeStaged(Listed);
        Target = Listed;
      } else if (Found->FileIDUTF8() == ID) {
        ProtoLog(u"Strange, ID listed again: " + UTF8Decode(ID));
        Target = Found;
      } else if (IsFolder) {
        const UTF8String Kept = PickBetterFolderFromTwoDuplicates(
            JoinPathParts(CompletePath, Name, u"/"), ID, Found->FileIDUTF8(), FolderId, nullptr);
        // The other still holds items: the name stands for neither alone,
        // and the run names it rather than leave those items out.
        if (TakeDroppedDuplicateHeldItems()) {
          Found->MakeAdditionalIDs();
          Found->AdditionalIDs()->Add(UTF8Decode(Kept == ID ? Found->FileIDUTF8() : ID));
        }
        if (Kept != ID) return;
        Target = Found;
      } else if (Found->Size() == 0) {
        if (!Found->GetIsNativeDocument())
          DeleteQuietly(Found->FileIDUTF8(), false, false, Found->GetFileName());
        Target = Found;
      } else {
        if (Listed->Size() == 0) {
          if (!Found->GetIsNativeDocument()) DeleteQuietly(ID, false, false, Name);
          return;
        }
        if (Found->ModifiedDate() > Modified) {
          if (CleanUpDuplicates) {
            DeleteQuietly(ID, MultiParentIDs.count(ID) > 0, true, Found->GetFileName());
          } else {
            Found->MakeAdditionalIDs();
            Found->AdditionalIDs()->Add(UTF8Decode(ID));
          }
          return;
        }
        if (CleanUpDuplicates) {
          DeleteQuietly(Found->FileIDUTF8(), false, true, Found->GetFileName());
        } else {
          Found->MakeAdditionalIDs();
          Found->AdditionalIDs()->Add(Found->GetFileID());
        }
        Target = Found;
      }
      if (Target != Listed) {
        TakeListedFields(this, Target, *Listed);
        AddToIndex(Main, Target);
      }
      // An item that took over a newer copy's ID keeps no older ID twice.
      if (TStringList* A = Target->AdditionalIDs()) {
        const int32_t Self = A->IndexOf(Target->GetFileID());
        if (Self >= 0) A->Delete(Self);
      }
      UnicodeString ItemPath = JoinPathParts(CompletePath, Target->GetFileName(), u"/");
      bool NoLongerExists = false;
      if (Main->StorageDB) Main->AddItemToDB(Target, ItemPath, true, false, &NoLongerExists);
      if (NoLongerExists) {
        ByName.erase(K);
        FreeCloudItemLocked(Target);
        return;
      }
      ByName[K] = Target;
      if (Target->ItemType() == ciFolder && Recursive) {
        if (HostSelectsFolder(*this, ItemPath))
          Subfolders.push_back(Target);
        else
          ProtoLog(u" Skipping subfolder " + Target->GetFileName() + u" (not selected)");
      }
    });
    SetFolderListed(FolderItems);
    ListedFolderCount++;
  } catch (const Exception& E) {
    NotifyLog(u"Exception in TOrbGDrive.GetFolderInfo:" + CloudExceptionText(E));
    LogException(u"GetFolderInfo", E);
    EndFailedListing(FolderItems, CompletePath, E, RaiseOnException, false);
    return;
  }
  ListSubfoldersThenFinish(this, Subfolders, FolderItems, CompletePath, RaiseOnException,
                           WaitUntilAllSubfoldersComplete, RaiseOnException && Recursive, OuterEnd);
}

// ---------------------------------------------------------------------------
// Items from change entries

TCustomCloudItem* TOrbGDrive::CreateItemFromJSONWithDBHandlingCustom(
    const UnicodeString& CompletePath, TCustomCloudItems* FolderItems, TJSONObject* jo,
    UnicodeString& AnItemCompletePath, const AnsiString& status) {
  TJSONObject* File = Obj(jo, u"file");
  UnicodeString Name;
  bool IsFolder = false;
  if (File) {
    Name = ReplaceCharsFromCloudToLocal(Str(File, u"name"));
    IsFolder = Str(File, u"mimeType") == kGDriveFolderMimeType;
  }
  const bool Deleted = status == "deleted";
  const UnicodeString ID = Str(jo, u"fileId");
  ProtoLog(u"Processing " + UTF8Decode(status) + u" item with ID " + ID + u" name " + Name +
           u" in " + CompletePath);
  return CreateItemFromJSONWithDBHandling(CompletePath, FolderItems, jo, AnItemCompletePath, Name,
                                          ID, IsFolder, Deleted, !Deleted, false);
}

TCustomCloudItem* TOrbGDrive::CreateItemForJSON(TCustomCloudItems* FolderItems, TJSONObject* jo,
                                                TCustomCloudItem* gotitem,
                                                UnicodeString* AnItemCompletePath,
                                                bool /*NeedToFindUniqueName*/) {
  TJSONObject* File = Obj(jo, u"file");
  const UnicodeString ID = Str(jo, u"fileId");
  TCustomCloudItem* It = gotitem;
  if (!It && File && FolderItems && Str(File, u"mimeType") != kGDriveFolderMimeType) {
    // A second file of one name in one folder: one item that knows both.
    const UnicodeString Name = ReplaceCharsFromCloudToLocal(Str(File, u"name"));
    FolderItems->SetFolderRead(true);
    TCustomCloudItems* Coll = FolderItems;
    UseNameIndexForLookup = true;
    struct TFlagOff {
      ~TFlagOff() { UseNameIndexForLookup = false; }
    } FlagOff;
    TCustomCloudItem* Found =
        FindItemInCollection(this, Coll, UTF8String(), Name, UnicodeString(), ciFile, false, false,
                             false, UTF8String(), true, false);
    if (Found && Found->ItemType() == ciFolder) {
      if (!Found->Folder() || !Found->Folder()->FolderRead())
        ProtoLog(u"Folder " + Name + u" with ID =" + ID + u" was not read yet?!");
    } else if (Found && Found->GetFileID() != ID) {
      Found->MakeAdditionalIDs();
      if (Found->AdditionalIDs()->IndexOf(Found->GetFileID()) < 0)
        Found->AdditionalIDs()->Add(Found->GetFileID());
      ProtoLog(u"File " + Name + u" now has ID =" + ID + u", old IDs=" +
               Found->AdditionalIDs()->CommaText());
    }
    It = Found;
  }
  if (!It) {
    CheckError(FolderItems != nullptr, "CreateItemForJSON without a collection");
    It = FolderItems->Add();
  }
  if (File) {
    bool MultiParent = false, Trashed = false;
    GDriveItemAssignFromJsonObject(nullptr, It, File, AnItemCompletePath, ID, true, MultiParent,
                                   Trashed, nullptr, nullptr);
    if (TStringList* A = It->AdditionalIDs()) {
      const int32_t Self = A->IndexOf(It->GetFileID());
      if (Self >= 0) A->Delete(Self);
    }
    if (Trashed) {
      FreeCloudItemLocked(It);
      return nullptr;
    }
  } else {
    ProtoLog(u"jf missing, should we do gdi.FileID:=LID?");
  }
  if (It->ItemType() == ciFolder && It->Folder() && It->Folder()->FolderRead() &&
      It->Folder()->Count() == 0 && FolderIDsSeenInJSON &&
      FolderIDsSeenInJSON->IndexOf(It->GetFileID()) >= 0)
    It->Folder()->SetFolderRead(false);
  AddToIndex(GetMainDrive(), It);
  return It;
}

// ---------------------------------------------------------------------------
// The change feed

bool TOrbGDrive::IsAvailableStatus(const AnsiString& status) {
  return status != "deleted";
}

void TOrbGDrive::AddItemToFolderIDsSeenInJSON(TJSONObject* jvo) {
  TJSONObject* File = Obj(jvo, u"file");
  const UnicodeString ID = Str(jvo, u"fileId");
  if (!File || Str(File, u"mimeType") != kGDriveFolderMimeType || ID.empty()) return;
  if (FSessionData && UTF8Encode(ID) == FSessionData->FRootFolderId) return;
  EnsureFolderIDsSeenInJSON();
  FolderIDsSeenInJSON->Add(ID);
}

void TOrbGDrive::GetChanges() {
  JSONPartSepChar = '\r';
  JSONItemsName = u"changes";
  KindFolderJSON = "\"mimeType\": \"application/vnd.google-apps.folder\"";
  KindFolderLevelWithinJSON = 1;
  StatusJSON = "\"removed\": ";
  StatusJSONDelim = ',';
  StatusJSONShouldBe = "false";
  StatusJSON2 = "\"trashed\": ";
  StatusJSON2ShouldBe = "false";
  FileIDJSON = "\"fileId\": \"";
  ParentsJSON = "\"parents\": [";
  ParentsJSON2 = "\"";
  ParentJSONIDName.clear();
  ParentsJSONClosingDelim = '"';
  NameJSON = "\"name\": \"";
  DeletedItemsLackNameInJSON = true;
  MergeSmallJSONCacheFiles = true;
  AvailableItemsWithUnknownParentIDMightBeMovedOutsideItems = true;
  NoParentsMeansRemoveIt = true;
  GetChangesNeedsFolderList = true;
  GetChangesNeedsTwoPasses = true;
  GetChangesParentsAreIDs = true;
  EnsureTeamDriveID();
  TCustomCloudStorage::GetChanges();
}

UnicodeString TOrbGDrive::CacheFolder() {
  return ChangeCacheFolderOf(this, ChangeCacheFolder);
}

UnicodeString TOrbGDrive::CacheFileStem() {
  const UTF8String Root = FSessionData ? FSessionData->FRootFolderId : UTF8String();
  return CacheFolder() + u"/GoogleDriveV3_Cache_" +
         MakeValidFileName(UTF8Decode(Root) + u"[" + CloudCacheID() + u"]", true);
}

UnicodeString TOrbGDrive::CacheFileName(const AnsiString& Checkpoint) {
  return CacheFileStem() + MakeValidFileName(UTF8Decode(Checkpoint), true) + u".json";
}

AnsiString TOrbGDrive::GetNextCheckpointFromJSONFile(const UnicodeString& FileName,
                                                     AnsiString& Contains) {
  try {
    AnsiString Last;
    ForEachCacheFileLine(FileName, "\r\n", [&](const AnsiString& Line) {
      for (const char* Key : {"\"nextPageToken\": \"", "\"newStartPageToken\": \""}) {
        bool Found = false;
        const AnsiString T = QuotedValueAfter(Line, Key, Found, 1000);
        if (Found) AddCacheCheckpoint(T, Last, Contains);
      }
    });
    return Last;
  } catch (const Exception&) {
    return AnsiString();
  }
}

bool TOrbGDrive::GetChangesFromServer(const AnsiString& startChangeId, const UnicodeString& cachefn,
                                      bool& /*CanRepeat*/) {
  std::unique_ptr<TFileStream> F = CreateChangeCacheFile(this, cachefn);
  if (!F) return false;
  NotifyLog(u" Getting Changes from Google Drive, using JSON Cache file " + cachefn);
  bool Written = false;
  int32_t N = 0;
  AnsiString Next;
  TDateTime Newest = 0;
  // A token given before, or a page of changes already read, leads back:
  // the feed fails, and the job lists instead.
  TListingPages Trail(this, u"Google Drive Changes: the pages do not end");
  return WriteChangePages(this, F, cachefn, Written, N, [&] {
    for (N = 1;; ++N) {
      Trail.Begin();
      CheckDriveConnected(false);
      const AnsiString Token =
          N == 1 ? (startChangeId.empty() ? AnsiString("1") : startChangeId) : Next;
      const UnicodeString Url =
          FAPIBase + u"changes?includeRemoved=true&restrictToMyDrive=false&pageSize=" +
          IntToStr(ChangesPageSize) +
          u"&fields=kind%2CnewStartPageToken%2CnextPageToken%2Cchanges(removed%2CfileId%2Cfile"
          u"(createdTime%2CmodifiedTime%2Csize%2Ctrashed%2Cmd5Checksum%2CmimeType%"
          u"2CoriginalFilename"
          u"%2Cparents%2Cname%2Cversion))" +
          TeamDriveQuery(false) + u"&pageToken=" + URLEncode(UTF8Decode(Token));
      if (N == 1) Trail.Page(nullptr, u"fileId", UTF8Decode(Token));
      if (FOrbProtocol)
        FOrbProtocol->NotifyFTPStatus(
            u"Getting Changes History from Google Drive, Part " + IntToStr(N) +
                (Newest > 0 ? u"  (Date: " + DateToStr(Newest) + u")" : UnicodeString()),
            true);
      AnsiString Page;
      FetchChangesPageTwice([&] {
        // The transport's GET: a refusal (400, 404) fails at once, other
        // failures are tried again a few times with short waits.
        TStringStream S;
        HttpsGet(Url, &S, -1, true, false, BearerHeaders(), false, 0, false);
        Page = S.DataString();
        TCloudHost::RaiseIfAbortingHook(u"GDrGetCh");
        CheckJSONReceived(ExtractJSONObjectText(Page), u"Getting Changes");
        Page = NormaliseJSONLayout(Page);
        CheckError(Page.find("\"kind\": \"drive#changeList\"") != AnsiString::npos,
                   "Unrecognized Response from Google Drive Changes");
      });
      const bool HasChanges =
          Page.size() > 1000 || (Page.find("\"changes\": [") != AnsiString::npos &&
                                 Page.find("\"changes\": []") == AnsiString::npos);
      if (HasChanges) {
        Page += '\r';
        F->WriteBuffer(Page.data(), int32_t(Page.size()));
        Written = true;
      } else {
        NotifyLog(u"Confirmed no more changes to process.");
      }
      if (N % 20 == 0) NotifyLog(u": Received " + IntToStr(N) + u" pages of changes.");
      bool Found = false;
      Next = QuotedValueAfter(Page, "\"nextPageToken\": \"", Found);
      // Neither a next page nor the feed's new start: the feed broke off.
      if (Next.empty()) {
        bool Start = false;
        QuotedValueAfter(Page, "\"newStartPageToken\": \"", Start);
        if (!Start) RaisePartialListing(u"Google Drive", u"no nextPageToken or newStartPageToken");
      }
      const AnsiString Created = QuotedValueAfter(Page, "\"createdTime\": \"", Found);
      if (Found) Newest = std::max(Newest, ServiceTime(UTF8Decode(Created)));
      Trail.Page(Page, u"changes", u"fileId", UTF8Decode(Next));
      if (Next.empty()) break;
    }
  });
}

void TOrbGDrive::DetermineChangesStatus(TJSONObject* jo, bool& Reset, bool& isEnd, bool& isLastPart,
                                        bool& /*SkipThisLine*/, bool GotFromCache,
                                        AnsiString& ANewCP, int32_t changespartcounter,
                                        int32_t linecounter) {
  isEnd = false;
  isLastPart = !GotFromCache;
  Reset = FCurrentCheckpoint.empty() && changespartcounter == 1 && linecounter == 1;
  ANewCP = UTF8Encode(Str(jo, u"newStartPageToken"));
  if (ANewCP.empty()) ANewCP = UTF8Encode(Str(jo, u"nextPageToken"));
}

bool TOrbGDrive::ShouldWeProcessItemInThisPass(TJSONObject* jvo, AnsiString& status,
                                               int32_t PassNum, TJSONArray*& parents,
                                               UnicodeString& /*directparentpath*/) {
  bool Removed = IsTrueLiteral(jvo, u"removed");
  TJSONObject* File = Obj(jvo, u"file");
  if (!Removed && File) {
    if (!UseLinksForDocs && IsUnlistedAppObject(Str(File, u"mimeType"))) return false;
    if (IsTrueLiteral(File, u"trashed")) Removed = true;
  }
  status = Removed ? "deleted" : "available";
  if ((PassNum == 1 && Removed) || (PassNum == 2 && !Removed)) {
    parents = File ? Arr(File, u"parents") : nullptr;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Drive information

void TOrbGDrive::OpenCacheDatabase() {
  UnicodeString Suffix =
      EnableDocumentConversion ? u"_C" : (UseLinksForDocs ? u"_L" : UnicodeString());
  if (AutoReplaceCharacters) Suffix += u"_R";
  const UnicodeString Version = AutoReplaceCharacters ? u"v3" : u"v2";
  EnsureStorageDBAndLoadItems(u"GoogleDriveV3" + Suffix, Version, false, UnicodeString(),
                              UnicodeString());
}

AnsiString TOrbGDrive::StartPageToken() {
  std::unique_ptr<TJSONObject> O(GetObject(
      u"changes/startPageToken?" +
          (TeamDriveID.empty() ? UnicodeString(u"supportsTeamDrives=true")
                               : u"supportsTeamDrives=true&teamDriveId=" + URLEncode(TeamDriveID)),
      true));
  CheckError(O != nullptr, "o = Nil");
  const AnsiString T = UTF8Encode(Str(O.get(), u"startPageToken"));
  CheckError(!T.empty(), "Google Drive gave no start page token");
  return T;
}

void TOrbGDrive::GetDriveInfo(bool& Recursive) {
  try {
    EnsureTeamDriveID();
    // The feed's checkpoint lives in the cache database: without one the
    // side is listed.
    const bool FeedAllowed =
        !NoChangeFeed && !ThreadCloudCacheNotAllowed && bool(TCloudCacheDBHooks::Open);
    if (!FSessionData || FSessionData->FBaseFolderId.empty() || FSessionData->FRootFolderId.empty())
      GetFolderId();
    const UnicodeString BasePath = u"/" + FSessionData->BaseFolder;
    // The tree's path to the base folder, which the cache database is
    // loaded into.
    if (!GetBaseFolderItem(this) || GetBaseFolderItem(this) == GetRootItem()) ClearDrive(true);
    if (FeedAllowed && Recursive) {
      if (ApplyChangeFeedFromCheckpoint() == TFeedFromCheckpoint::Applied) {
        GetChangesUsed = true;
        return;
      }
      // The checkpoint comes before the listing: whatever changes while
      // the listing runs is read from the feed next time.
      const AnsiString Start = StartPageToken();
      GetChangesUsed = false;
      ListAndStoreFromCheckpoint(BasePath, Start);
      return;
    }
    GetChangesUsed = false;
    ClearDrive(true);
    GetFolderInfo(GetBaseFolderItems(this), FSessionData->FBaseFolderId, BasePath, Recursive, true,
                  true);
  } catch (const Exception& E) {
    NotifyLog(u" Exception in TOrbGDrive.GetDriveInfo:" + CloudExceptionText(E));
    LogException(u"GetDriveInfo", E);
    throw;
  }
}
