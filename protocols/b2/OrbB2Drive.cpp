#include "OrbB2Drive.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "Base64.h"
#include "Classes.h"
#include "CloudFolderList.h"
#include "CloudHttp.h"
#include "CloudItems.h"
#include "CloudJSONRead.h"
#include "CloudListing.h"
#include "CloudSession.h"
#include "ExternalProtocolBase.h"
#include "OrbProtocol.h"
#include "QVJSON.h"
#include "QVUtilsPaths.h"
#include "SyncProtocolSharedTypes.h"
#include "SyncObjs.h"

namespace {

UnicodeString Trimmed(const UnicodeString& S, char16_t C) {
  size_t A = 0, B = S.size();
  while (A < B && S[A] == C)
    ++A;
  while (B > A && S[B - 1] == C)
    --B;
  return S.substr(A, B - A);
}

// The prefix of a folder's names: its path without leading "/" and with one
// trailing "/"; the bucket's root has none.
UnicodeString PrefixOf(const UnicodeString& CompletePath) {
  const UnicodeString P = Trimmed(CompletePath, u'/');
  return P.empty() ? P : P + u"/";
}

TJSONArray* ArrayOf(TJSONObject* O, const char16_t* Name) {
  return O ? dynamic_cast<TJSONArray*>(O->GetValue(Name)) : nullptr;
}

AnsiString Quoted(const UnicodeString& S) {
  return "\"" + TCloudBase::JSONEscapeUTF8(S) + "\"";
}

} // namespace

TOrbB2Drive::TOrbB2Drive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive)
    : TCloudWithoutChanges<TCustomCloudStorage>(AOwner, AMainDrive) {}

TOrbB2Drive::~TOrbB2Drive() {
  delete FContainerList;
}

void TOrbB2Drive::LogFailure(const char16_t* Where, const std::exception& E) {
  LogCloudLine(UnicodeString(u"TOrbB2Drive.") + Where + u":" + CloudExceptionText(E));
}

UnicodeString TOrbB2Drive::GetApiUrl() {
  return static_cast<TOrbB2Drive*>(GetMainDrive())->FapiUrl;
}
UnicodeString TOrbB2Drive::GetAccountId() {
  return static_cast<TOrbB2Drive*>(GetMainDrive())->FaccountId;
}
UnicodeString TOrbB2Drive::GetBucketId() {
  return static_cast<TOrbB2Drive*>(GetMainDrive())->FBucketId;
}
UnicodeString TOrbB2Drive::GetDownloadUrl() {
  return static_cast<TOrbB2Drive*>(GetMainDrive())->FdownloadUrl;
}

// ---------------------------------------------------------------------------
// Helpers

void TOrbB2Drive::CheckFileNameValid(const UnicodeString& Name) {
  if (Name.find(u'\\') != UnicodeString::npos)
    throw EQVFTPErrorDoNotRetry(u"Invalid file name (contains backslash): " + Name);
  for (char16_t C : Name)
    if (C < 32 || C == 127)
      throw EQVFTPErrorDoNotRetry(u"Invalid file name (contains an ASCII code less than 32): " +
                                  Name);
}

UnicodeString TOrbB2Drive::SanitizeBucketName(const UnicodeString& Name) {
  UnicodeString R = Name;
  for (char16_t& C : R)
    if (!((C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z') || (C >= u'0' && C <= u'9') ||
          C == u'-'))
      C = u'-';
  return R;
}

TDateTime TOrbB2Drive::UnixTimeToDateTime(int64_t V) {
  if (V >= 0 && V <= 1897343999) return 25569.0 + double(V) / 86400.0;
  return 25569.0 + double(V) / 86400000.0;
}

int64_t TOrbB2Drive::DateTimeToUnixMillis(TDateTime T) {
  return int64_t(std::llround((double(T) - 25569.0) * 86400000.0));
}

int64_t TOrbB2Drive::PartSizeFor(int64_t Size, int64_t Preferred, int32_t& Parts) {
  int64_t P = std::max(Preferred, kMinPart);
  auto Count = [&] { return (Size + P - 1) / P; };
  int64_t N = Count();
  while (N > kMaxParts && P * 2 <= kMaxPart) {
    P *= 2;
    N = Count();
  }
  while (N < 3 && P / 2 >= kMinPart) {
    P /= 2;
    N = Count();
  }
  if (N < 3 && P > kMinPart) {
    P = kMinPart;
    N = Count();
  }
  if (N > kMaxParts) {
    P = kMaxPart;
    N = Count();
    if (N > kMaxParts)
      throw Exception(u"File too large for uploading to B2 (File size is " + IntToStr(Size) +
                      u", Max is " + IntToStr(kMaxFileSize) + u")");
  }
  Parts = int32_t(N);
  return P;
}

void TOrbB2Drive::Pause(int32_t Attempt, int64_t RetryAfter, const UnicodeString& Answer,
                        const UnicodeString& Label) {
  // A service's pause request is obeyed up to ten minutes.
  const int64_t Ms = RetryAfter > 0 ? std::min<int64_t>(RetryAfter, 600) * 1000
                                    : int64_t(std::min(Attempt * Attempt * 5, 600)) * WaitStepMs;
  BeforeRetryWait(Ms, Answer);
  for (int64_t Left = Ms; Left > 0; Left -= 100) {
    TCloudHost::HostProcessMessages();
    if (!Label.empty()) TCloudHost::RaiseIfAbortingHook(Label);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(Left, 100)));
  }
}

void TOrbB2Drive::FailOnCap(int32_t Status, const AnsiString& Reply) {
  if (Status == 403 && Reply.find("cap_exceeded") != AnsiString::npos)
    RaiseDoNotRetryError(u"B2 Limit Exceeded. Log in to raise your limits.");
}

// ---------------------------------------------------------------------------
// Requests of the API

void TOrbB2Drive::RenewAccountToken(const UnicodeString& Refused) {
  auto* Main = static_cast<TOrbB2Drive*>(GetMainDrive());
  std::lock_guard<std::mutex> L(Main->FAuthLock);
  if (GetToken_Auth() != Refused) return;
  LogCloudLine(u" TOrbB2Drive: the account token expired; authorising again");
  Main->DoAuth(false);
}

int32_t TOrbB2Drive::ApiPost(const UnicodeString& Path, const AnsiString& Body, AnsiString& Reply) {
  for (int32_t Attempt = 1;; ++Attempt) {
    const UnicodeString Token = GetToken_Auth();
    TCoreCloudHeaders H;
    AddCoreCloudHeader(H, u"Authorization", Token);
    int32_t S = 0;
    Reply.clear();
    // Answered by the caller: 400 refused as asked, 401 the token (renewed
    // below), 403 a cap, 404 nothing of that ID.
    DuzHttpsPut(GetApiUrl() + Path, H, Body, cbhcPost, S, nullptr, nullptr, nullptr,
                {400, 401, 403, 404}, "application/json", true, nullptr, false, false, "", false,
                &Reply, UploadTimeoutSeconds(), nullptr, nullptr);
    // Renewed once: a token refused again is a failure, never a loop.
    if (S == 401 && Attempt == 1 && Reply.find("expired_auth_token") != AnsiString::npos) {
      RenewAccountToken(Token);
      continue;
    }
    return S;
  }
}

TJSONObject* TOrbB2Drive::ApiObject(const UnicodeString& Path, const AnsiString& Body) {
  AnsiString Reply;
  const int32_t S = ApiPost(Path, Body, Reply);
  CheckError(S == 200, Path + u" : " + MaskCloudLogText(UTF8DecodeLenient(Reply)));
  TJSONObject* O = CloudParseJSONObject(Reply);
  CheckError(O != nullptr, "o=Nil");
  return O;
}

// ---------------------------------------------------------------------------
// Authorisation

void TOrbB2Drive::DoAuth(bool /*AutoOpenURL*/) {
  FAuthCompleted = false;
  AnsiString Reply;
  try {
    const std::string Cred = UTF8Encode(GetAppKey()) + ":" + UTF8Encode(GetAppSecret());
    TCoreCloudHeaders H;
    AddCoreCloudHeader(H, u"Authorization", u"Basic " + UTF8Decode(Base64Encode(Cred)));
    CheckError(IsSafeCloudEndpoint(AuthOrigin),
               u"B2: the authorisation address is not https, nor http to this computer: " +
                   AuthOrigin);
    int32_t Code = 0;
    Reply = HttpsGet(AuthOrigin + u"/b2api/v1/b2_authorize_account", H, Code, true, true, 401);
    CheckError(Code == 200, u"/b2api/v1/b2_authorize_account : " + IntToStr(Code));
    std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
    CheckError(O != nullptr, "jv = Nil");
    const UnicodeString Api = CloudJSONText(O.get(), u"apiUrl");
    const UnicodeString Down = CloudJSONText(O.get(), u"downloadUrl");
    // The token goes to these hosts: only over TLS, or to this computer.
    CheckError(IsSafeCloudEndpoint(Api) && IsSafeCloudEndpoint(Down),
               u"B2 named an API or download address that is not https: " + Api + u" " + Down);
    FapiUrl = Trimmed(Api, u'/');
    FdownloadUrl = Trimmed(Down, u'/');
    FaccountId = CloudJSONText(O.get(), u"accountId");
    SetToken_Auth(CloudJSONText(O.get(), u"authorizationToken"));
    CheckError(!GetToken_Auth().empty(), "authorizationToken is empty");
    FAuthCompleted = true;
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const std::exception& E) {
    LogFailure(u"DoAuth", E);
    if (Reply.find("transaction_cap_exceeded") != AnsiString::npos)
      RaiseDoNotRetryError(u"B2 Transaction Cap Exceeded for Today.");
    const UnicodeString Msg = u"B2 Authentication Error " + CloudExceptionText(E) + u" " +
                              MaskCloudLogText(UTF8DecodeLenient(Reply));
    NotifyLog(Msg);
    // A refused key stays refused: the run does not try it again and again.
    if (dynamic_cast<const EQVFTPErrorDoNotRetry*>(&E) ||
        Reply.find("unauthorized") != AnsiString::npos ||
        Reply.find("bad_auth_token") != AnsiString::npos)
      throw EQVFTPErrorDoNotRetry(Msg);
    throw Exception(Msg);
  }
}

bool TOrbB2Drive::RefreshAccess(bool /*Force*/, bool& NeedToReauthenticate) {
  DoAuth(false);
  NeedToReauthenticate = false;
  return true;
}

bool TOrbB2Drive::TestTokens() {
  try {
    if (GetApiUrl().empty()) GetMainDrive()->DoAuth(false);
    std::unique_ptr<TJSONObject> O(
        ApiObject(u"/b2api/v1/b2_list_buckets", "{\"accountId\":" + Quoted(GetAccountId()) + "}"));
    return true;
  } catch (const std::exception& E) {
    LogFailure(u"TestTokens", E);
    throw;
  }
}

TStringList* TOrbB2Drive::GetContainerList() {
  delete FContainerList;
  FContainerList = nullptr;
  DoAuth(false);
  std::unique_ptr<TJSONObject> O(
      ApiObject(u"/b2api/v1/b2_list_buckets", "{\"accountId\":" + Quoted(FaccountId) + "}"));
  TJSONArray* A = ArrayOf(O.get(), u"buckets");
  CheckError(A != nullptr, "ja=Nil");
  FContainerList = new TStringList;
  for (int32_t I = 0; I < A->Count(); ++I)
    FContainerList->Add(CloudJSONText(dynamic_cast<TJSONObject*>(A->Get(I)), u"bucketName"));
  return FContainerList;
}

void TOrbB2Drive::InitialConnectChecksCalledOnceAfterAuthIsDone() {
  if (ThreadListingContainers || ThreadReadingContainerList) return;
  CheckError(FSessionData != nullptr, "SessionData = Nil");
  FSessionData->StorageContainer = Trim(FSessionData->StorageContainer);
  const UnicodeString Name = FSessionData->StorageContainer;
  CheckError(!Name.empty(), "Please specify the Backblaze B2 Container first.");
  if (SanitizeBucketName(Name) != Name)
    RaiseDoNotRetryError(u"Disallowed characters in bucket name. Must only contain letters A-Z, "
                         u"a-z, numbers 0-9 and dashes (-)");
  if (Name.size() < 6 || Name.size() > 50)
    RaiseDoNotRetryError(u"Invalid bucket: the bucket name must be from 6 to 50 characters long.");
  CheckError(!GetToken_Auth().empty(), "Token_Auth is Empty ");
  const AnsiString Body = "{\"accountId\":" + Quoted(FaccountId) + "}";
  AnsiString Reply;
  int32_t S = ApiPost(u"/b2api/v1/b2_list_buckets", Body, Reply);
  FailOnCap(S, Reply);
  CheckError(S == 200,
             u"/b2api/v1/b2_list_buckets : " + MaskCloudLogText(UTF8DecodeLenient(Reply)));
  {
    std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
    CheckError(O != nullptr, "o=Nil");
    TJSONArray* A = ArrayOf(O.get(), u"buckets");
    CheckError(A != nullptr, "ja=Nil");
    FBucketId.clear();
    for (int32_t I = 0; I < A->Count() && FBucketId.empty(); ++I) {
      auto* B = dynamic_cast<TJSONObject*>(A->Get(I));
      if (LowerCase(CloudJSONText(B, u"bucketName")) == LowerCase(Name))
        FBucketId = CloudJSONText(B, u"bucketId");
    }
  }
  if (FBucketId.empty()) {
    S = ApiPost(u"/b2api/v1/b2_create_bucket",
                "{\"accountId\":" + Quoted(FaccountId) + ",\"bucketName\":" + Quoted(Name) +
                    ",\"bucketType\":\"allPrivate\"}",
                Reply);
    if (S == 400 && Reply.find("duplicate_bucket_name") != AnsiString::npos)
      RaiseDoNotRetryError(u"Bucket name in use by a different customer, please choose a "
                           u"different bucket name: " +
                           Name);
    CheckError(S == 200,
               u"/b2api/v1/b2_create_bucket : " + MaskCloudLogText(UTF8DecodeLenient(Reply)));
    std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
    CheckError(O != nullptr, "o=Nil");
    FBucketId = CloudJSONText(O.get(), u"bucketId");
  }
  CheckError(!FBucketId.empty(), u"Bucket " + Name + u" not found on server!");
  TCloudHost::RaiseIfAbortingHook(u"GetDriveInfo");
  SettleLargeFiles();
}

void TOrbB2Drive::CheckFTPSettings(const TFTPSettings* FTPSettings) {
  TCustomCloudStorage::CheckFTPSettings(FTPSettings);
}

// ---------------------------------------------------------------------------
// Listing

void TOrbB2Drive::GetDriveInfo(bool& Recursive) {
  try {
    UseFileIDs = false;
    NeverReadIndividualFolders = Recursive;
    MarkAllImplicitlyCreatedFoldersAsRead = Recursive;
    if (!GetBaseFolderItem(this) || GetBaseFolderItem(this) == GetRootItem()) ClearDrive(true);
    GetFolderInfo(GetBaseFolderItems(this), UTF8String(),
                  FSessionData ? FSessionData->BaseFolder : UnicodeString(), Recursive, true, true);
  } catch (const std::exception& E) {
    NotifyLog(u" Exception in TOrbB2Drive.GetDriveInfo:" + CloudExceptionText(E));
    throw;
  }
}

namespace {

// A page's elements and the name the next page starts at.
struct TB2Page {
  std::unique_ptr<TJSONObject> Reply;
  TJSONArray* Files = nullptr;
};

void FillItem(TCustomCloudItem* It, TJSONObject* F, const UnicodeString& Name, bool Folder) {
  It->SetFileNameUTF8(UTF8Encode(Name));
  It->SetItemType(Folder ? ciFolder : ciFile);
  const UnicodeString Id = CloudJSONText(F, u"fileId");
  if (!Folder && Id != u"null") It->SetFileIDUTF8(UTF8Encode(Id));
  UnicodeString Size = CloudJSONText(F, u"contentLength");
  if (Size.empty()) Size = CloudJSONText(F, u"size");
  It->SetSize(int64_t(TCloudBase::StrToInt64T(Size)));
  TOrbB2Drive::TakeListedTime(It, F);
}

} // namespace

void TOrbB2Drive::TakeListedTime(TCustomCloudItem* It, TJSONObject* F) {
  const UnicodeString Up = CloudJSONText(F, u"uploadTimestamp");
  if (!Up.empty()) It->SetModifiedDate(UnixTimeToDateTime(StrToInt64Def(Up, 0)));
  if (TJSONObject* Info = CloudJSONObject(F, u"fileInfo")) {
    const UnicodeString M = CloudJSONText(Info, u"src_last_modified_millis");
    if (!M.empty()) It->SetModifiedDate(UnixTimeToDateTime(StrToInt64Def(M, 0)));
  }
}

namespace {

// The item of Kind named as It in In, other than It; nullptr when none.
TCustomCloudItem* SameNamed(TCustomCloudStorage* D, TCustomCloudItems* In,
                            const TCustomCloudItem* It, bool Folder) {
  // A copier may be adding to In meanwhile.
  TCriticalSectionLock L(*In->LocalCS());
  for (TCustomCloudItem* X : In->List())
    if (X != It && (X->ItemType() == ciFolder) == Folder &&
        CloudNamesEqual(D, X->NameView(), It->NameView()))
      return X;
  return nullptr;
}

// Moves what a listing brought below From into Into, the collection of the
// same folder the copiers hold: an item Into has of the same name and kind
// stays (a folder gets what was listed below it), the listed one is left in
// From; a file and a folder of one name are never merged.
void TakeListedItems(TCustomCloudStorage* D, TCustomCloudItems* From, TCustomCloudItems* Into) {
  const std::vector<TCustomCloudItem*> Listed = From->List();
  for (TCustomCloudItem* It : Listed) {
    const bool Folder = It->ItemType() == ciFolder;
    TCustomCloudItem* Kept = SameNamed(D, Into, It, Folder);
    if (!Kept) {
      MoveCloudItemInto(It, Into);
      continue;
    }
    if (!Folder) continue;
    if (!Kept->Folder()) Kept->AllocateFolder(D);
    if (Kept->Folder()->MadeByThisRun()) Kept->Folder()->SetListedSinceMade();
    if (It->Folder()) TakeListedItems(D, It->Folder(), Kept->Folder());
  }
}

// A folder this run made that no listing named since, nor found names
// below: it stands without names of its own. One that was named is gone
// with its names.
bool StandsWithoutNames(const TCustomCloudItems* C) {
  return C->MadeByThisRun() && !C->ListedSinceMade();
}

} // namespace

void TOrbB2Drive::GetFolderInfo(TCustomCloudItems* FolderItems, const UTF8String& /*FolderId*/,
                                const UnicodeString& CompletePath, bool Recursive,
                                bool RaiseOnException, bool WaitUntilAllSubfoldersComplete) {
  const TFTPSettings* FS = FOrbProtocol ? FOrbProtocol->ProtocolFTPSettings() : nullptr;
  const bool Delimited = !Recursive || (FS && (FS->FTPFlags & 0x80000) != 0);
  const UnicodeString Prefix = PrefixOf(CompletePath);
  if (GetBucketId().empty())
    throw Exception(u"Bucket ID not specified - please choose a bucket first.");
  TOuterListingGuard OuterEnd(this, WaitUntilAllSubfoldersComplete);
  std::vector<std::pair<TCustomCloudItem*, UnicodeString>> Subfolders;
  AnsiString Body;
  try {
    CheckError(FolderItems != nullptr, "GetFolderInfo without a collection");
    TCloudHost::RaiseIfAbortingHook(u"GetFolderInfo");
    ReportFolderScanningStatus(u"B2", CompletePath, 0);
    // Every page first: a listing that fails half way changes nothing.
    std::vector<TB2Page> Pages;
    UnicodeString Start;
    TListingPages Trail(this, u"Listing of " + CompletePath + u" does not end");
    for (int32_t N = 0;; ++N) {
      Trail.Begin();
      TCloudHost::RaiseIfAbortingHook(u"GetFolderInfo");
      Body = "{\"bucketId\":" + Quoted(GetBucketId()) +
             ",\"maxFileCount\":1000,\"prefix\":" + Quoted(Prefix);
      if (Delimited) Body += ",\"delimiter\":\"/\"";
      if (N > 0) {
        Body += ",\"startFileName\":" + Quoted(Start);
        if (FOrbProtocol) FOrbProtocol->NotifyFTPStatus(u"Listing B2 Folders From " + Start, false);
      }
      Body += "}";
      AnsiString Reply;
      const int32_t S = ApiPost(u"/b2api/v1/b2_list_file_names", Body, Reply);
      CheckError(S == 200,
                 u"/b2api/v1/b2_list_file_names : " + MaskCloudLogText(UTF8DecodeLenient(Reply)));
      TB2Page P;
      P.Reply.reset(CloudParseJSONObject(Reply));
      CheckError(P.Reply != nullptr, "o=Nil");
      if (P.Reply->GetValue(u"error"))
        throw Exception(u"Backblaze error: " + MaskCloudLogText(P.Reply->ToString()));
      P.Files = ArrayOf(P.Reply.get(), u"files");
      CheckError(P.Files != nullptr, "ja=Nil");
      Start = CloudJSONText(P.Reply.get(), u"nextFileName");
      // An empty page that names a next one is followed: more is coming.
      if (Start == u"null") Start.clear();
      Trail.Page(P.Files, u"fileName", Start);
      Pages.push_back(std::move(P));
      if (Start.empty()) break;
    }
    // A folder below the base is its names: with none it is not there,
    // and never reads as empty.
    const bool None = std::all_of(Pages.begin(), Pages.end(),
                                  [](const TB2Page& P) { return P.Files->Count() == 0; });
    // One this run made, whose first file another copier may still be
    // sending, is what was made: kept as it stands, never "not found".
    if (None && StandsWithoutNames(FolderItems)) {
      SetFolderListed(FolderItems);
      return;
    }
    if (!None && FolderItems->MadeByThisRun()) FolderItems->SetListedSinceMade();
    if (None && !Prefix.empty() &&
        Prefix != PrefixOf(FSessionData ? FSessionData->BaseFolder : UnicodeString()))
      throw EFolderDoesNotExist(u"Folder not found: " + CompletePath);
    TCriticalSectionLock L(*FolderItems->LocalCS());
    // Folders this run made here have no names until their first file is
    // stored, which a copier may still be sending: the very items the
    // copiers hold stay, with what was made below them. One the listing
    // names stays too and takes what the listing brought below it.
    // They stay in the list throughout: a copier may be walking up from
    // one to name its path.
    std::vector<TCustomCloudItem*> Made;
    for (TCustomCloudItem* It : FolderItems->List())
      if (IsFolderMadeByThisRun(It)) Made.push_back(It);
    FolderItems->ClearExcept([](const TCustomCloudItem* It) { return IsFolderMadeByThisRun(It); });
    FolderItems->ClearLocalNameIndex();
    // Folders met so far below the listed one, by path below it.
    std::map<UnicodeString, TCustomCloudItems*> Folders;
    auto FolderFor = [&](const UnicodeString& Rel) -> TCustomCloudItems* {
      TCustomCloudItems* At = FolderItems;
      UnicodeString Path;
      size_t From = 0;
      while (From < Rel.size()) {
        const size_t Cut = Rel.find(u'/', From);
        const UnicodeString Seg = Rel.substr(From, Cut == UnicodeString::npos ? Cut : Cut - From);
        From = Cut == UnicodeString::npos ? Rel.size() : Cut + 1;
        if (Seg.empty()) continue;
        Path += Seg + u"/";
        auto F = Folders.find(Path);
        if (F == Folders.end()) {
          TCustomCloudItem* It = At->Add();
          It->SetFileNameUTF8(UTF8Encode(Seg));
          It->SetItemType(ciFolder);
          It->SetFileIDUTF8("-1");
          It->AllocateFolder(this);
          It->Folder()->SetFolderRead(true);
          It->Folder()->SetFolderReadDirectly(true);
          F = Folders.emplace(Path, It->Folder()).first;
        }
        At = F->second;
      }
      return At;
    };
    for (const TB2Page& P : Pages)
      for (int32_t I = 0; I < P.Files->Count(); ++I) {
        auto* F = dynamic_cast<TJSONObject*>(P.Files->Get(I));
        UnicodeString Name = CloudJSONText(F, u"fileName");
        if (Name.rfind(Prefix, 0) != 0) continue;
        Name.erase(0, Prefix.size());
        const bool IsFolder = !Name.empty() && Name.back() == u'/';
        if (IsFolder) Name.pop_back();
        if (Name.empty()) continue;
        const size_t Slash = Name.rfind(u'/');
        const UnicodeString Leaf = Slash == UnicodeString::npos ? Name : Name.substr(Slash + 1);
        if (Delimited && Slash != UnicodeString::npos) continue;
        if (IsFolder) {
          if (Folders.count(Name + u"/")) continue;
          TCustomCloudItem* It = FolderItems->Add();
          FillItem(It, F, Leaf, true);
          Folders.emplace(Name + u"/", nullptr);
          if (Recursive) {
            const UnicodeString Sub = Prefix + Name;
            if (HostSelectsFolder(*this, u"/" + Sub)) Subfolders.emplace_back(It, Sub);
          }
          continue;
        }
        TCustomCloudItems* Into =
            Slash == UnicodeString::npos ? FolderItems : FolderFor(Name.substr(0, Slash));
        FillItem(Into->Add(), F, Leaf, false);
      }
    FolderItems->ClearLocalNameIndex();
    for (TCustomCloudItem* It : Made) {
      // A made folder the listing names (its first file is stored) stays
      // the object the copiers hold, with what the listing says of it.
      TCustomCloudItem* Listed = SameNamed(this, FolderItems, It, true);
      if (!Listed) {
        if (!StandsWithoutNames(It->Folder())) FolderItems->Delete(FolderItems->IndexOfItem(It));
        continue;
      }
      It->Folder()->SetListedSinceMade();
      It->SetModifiedDate(Listed->ModifiedDate());
      It->SetSize(Listed->Size());
      if (Listed->Folder()) TakeListedItems(this, Listed->Folder(), It->Folder());
      for (auto& S : Subfolders)
        if (S.first == Listed) S.first = It;
      FolderItems->Delete(FolderItems->IndexOfItem(Listed));
    }
    FolderItems->SetFolderListingErrorMsg(UnicodeString());
    FolderItems->SetFolderRead(true);
    FolderItems->SetFolderReadDirectly(true);
    ListedFolderCount++;
  } catch (const std::exception& E) {
    EndFailedPostedListing(FolderItems, CompletePath, E, Body, RaiseOnException);
    return;
  }
  for (auto& [It, Sub] : Subfolders) {
    if (!It->Folder()) It->AllocateFolder(this);
    CallGetFolderInfo(this, It->Folder(), UTF8String(), Sub, true, RaiseOnException,
                      WaitUntilAllSubfoldersComplete);
  }
  if (WaitUntilAllSubfoldersComplete) {
    OuterEnd.Finish();
    // A sub-folder that failed fails the whole listing, never reads as empty.
    if (RaiseOnException && Recursive) RaiseUnlessListingsComplete(FolderItems, CompletePath);
  }
}
