#include "OrbOneDriveLive.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "BasicsPaths.h"
#include "Classes.h"
#include "CloudAuth.h"
#include "CloudHttp.h"
#include "CloudItems.h"
#include "CloudJSONRead.h"
#include "CloudListing.h"
#include "CloudPaths.h"
#include "CloudSession.h"
#include "ExternalProtocolBase.h"
#include "OneDriveText.h"
#include "OrbProtocol.h"
#include "QVJSON.h"
#include "QVNiftyClasses.h"
#include "QVUtilsSettings.h"
#include "SyncProtocolSharedTypes.h"

std::atomic<int32_t> MaxParallelOneDriveUploads{3};
std::atomic<int32_t> ActiveOneDriveUploads{0};

// ---------------------------------------------------------------------------
// Texts

UnicodeString OneDriveLiveNameProblem(const UnicodeString& Name) {
  if (Name.empty()) return u"the name is empty";
  if (Name.front() == u'.' || Name.back() == u'.') return u"the name starts or ends with '.'";
  if (Name.find_first_of(u"?|><*\\:") != UnicodeString::npos)
    return u"the name holds one of \\ / : * < > | ?";
  return UnicodeString();
}

void CheckOneDriveLiveFileNameValid(const UnicodeString& Name) {
  if (OneDriveLiveNameProblem(Name).empty()) return;
  throw EQVFTPErrorDoNotRetry(u"File or folder name not allowed on OneDrive: " + Name +
                              u"\r\nA file or folder name must not start or end with '.', and "
                              u"must not contain any of the following characters: \\/:*<>|?");
}

namespace {

UnicodeString LiveSetting(const char16_t* Key, bool Endpoint) {
  if (Endpoint) return CloudEndpointSetting(u"OneDrive", Key);
  return Trim(UTF8DecodeLenient(ReadSettingAnsi(Key, u"Main")));
}

int64_t LiveBytesSetting(const char16_t* Key, int64_t Default, int64_t Least) {
  const UnicodeString T = LiveSetting(Key, false);
  if (T.empty()) return Default;
  const int64_t N = StrToInt64Def(T, -1);
  if (N < Least)
    throw EQVFTPErrorDoNotRetry(UnicodeString(u"OneDrive: the setting ") + Key +
                                u" (section Main) is not a number of bytes of at least " +
                                IntToStr(Least) + u": " + T);
  return N;
}

} // namespace

AnsiString OneDriveLiveDescription(const UnicodeString& FileId, int64_t Size, TDateTime UploadedUTC,
                                   int64_t ModifiedFileTime) {
  // Whole seconds, counted in integers: a time must not come out a
  // second early through the fraction of a day.
  const AnsiString V = "id=" + UTF8Encode(FileId) + ",size=" + std::to_string(Size) +
                       ",uploaded=" + OneDriveIsoOfFileTime(OneDriveFileTimeOfDate(UploadedUTC)) +
                       ",modified=" + OneDriveIsoOfFileTime(ModifiedFileTime) + ",scale=no";
  return "\"description\": \"" + TCloudBase::JSONEscapeUTF8(UTF8Decode(V)) + "\"";
}

bool ApplyOneDriveLiveDescription(TCustomCloudItem* It, const UnicodeString& Description,
                                  bool Photo, int32_t AllowedDiffS) {
  if (!It || Description.empty()) return false;
  UnicodeString Id, Uploaded, Modified, Created, SizeText, Scale;
  size_t At = 0;
  while (At <= Description.size()) {
    size_t End = Description.find_first_of(u", ", At);
    if (End == UnicodeString::npos) End = Description.size();
    const UnicodeString Pair = Description.substr(At, End - At);
    const size_t Eq = Pair.find(u'=');
    if (Eq != UnicodeString::npos) {
      const UnicodeString K = LowerCase(Pair.substr(0, Eq)), V = Pair.substr(Eq + 1);
      if (K == u"id") Id = V;
      if (K == u"uploaded") Uploaded = V;
      if (K == u"modified") Modified = V;
      if (K == u"created") Created = V;
      if (K == u"size") SizeText = V;
      if (K == u"scale") Scale = V;
    }
    At = End + 1;
  }
  bool Ok = !Id.empty() && Id == It->GetFileID() && !Uploaded.empty() && !Modified.empty();
  const int64_t Stored = Ok ? StrToInt64Def(SizeText, -1) : -1;
  Ok = Ok && Stored >= 0;
  const bool Strict = Scale == u"no";
  const int64_t Have = It->Size();
  bool SameSize = Ok && Stored == Have;
  if (Ok && !SameSize && Strict) {
    // A photo the service scaled keeps its times when the size is near.
    const double Ratio = Stored > 0 ? double(Have) / double(Stored) : 0;
    const UnicodeString Ext = UpperCase(ExtractFileExtAny(It->GetFileName()));
    Ok = Photo && Have > 0 && Stored > 0 &&
         ((Ratio >= 0.6 && Ratio <= 1.9) || std::llabs(Have - Stored) <= 1024 || Ext == u".GIF" ||
          Ext == u".PNG");
  }
  if (Ok) {
    const int32_t Allowed = SameSize ? (Photo ? 3600 : AllowedDiffS) : (Photo ? 1800 : 30);
    const double Diff = (TCloudBase::IsoToDateTimeUTC(Uploaded) - It->ModifiedDate()) * 86400.0;
    Ok = Diff < Allowed && Diff > -double(Allowed);
  }
  if (!Ok) {
    if (Photo) It->SetFlags(It->Flags() | 1);
    LogCloudLine(u"Timestamp description ignored for " + It->GetFileName() + u" (" +
                 IntToStr(Have) + u" Bytes): " + Description);
    return false;
  }
  It->SetModifiedDate(TCloudBase::IsoToDateTimeUTC(Modified));
  if (!Created.empty()) It->SetCreationDate(TCloudBase::IsoToDateTimeUTC(Created));
  return true;
}

int64_t OneDriveLiveSecondsOf(const UnicodeString& Time) {
  auto Digits = [&](size_t From, size_t To) {
    for (size_t I = From; I < To; ++I)
      if (Time[I] < u'0' || Time[I] > u'9') return false;
    return true;
  };
  // The time parser takes any text: only a whole date and time is a mark.
  if (Time.size() < 19 || Time[4] != u'-' || Time[7] != u'-' || Time[10] != u'T' ||
      Time[13] != u':' || Time[16] != u':' || !Digits(0, 4) || !Digits(5, 7) || !Digits(8, 10) ||
      !Digits(11, 13) || !Digits(14, 16) || !Digits(17, 19))
    return TOneDriveLiveItem::kUnknownVersion;
  return std::llround((TCloudBase::IsoToDateTimeUTC(Time) - 25569.0) * 86400.0);
}

void TOneDriveLiveItem::Assign(TCustomCloudItem& Source) {
  TCustomCloudItem::Assign(Source);
  if (auto* L = dynamic_cast<TOneDriveLiveItem*>(&Source)) UpdatedS = L->UpdatedS;
}

AnsiString TOneDriveLiveItem::ListedVersion() const {
  if (UpdatedS == kNoVersion) return AnsiString();
  return UpdatedS == kUnknownVersion ? AnsiString("unknown") : AnsiString(std::to_string(UpdatedS));
}

AnsiString OneDriveLiveNameBody(const UnicodeString& Name) {
  return "{\"name\": \"" + TCloudBase::JSONEscapeUTF8(Name) + "\"}";
}

int32_t OneDriveLiveThrottleSeconds(const UnicodeString& Message) {
  const size_t W = Message.find(u"Wait");
  UnicodeString T = W == UnicodeString::npos ? (Message.size() > 3 ? Message.substr(3) : u"")
                                             : Message.substr(W + 4, 100);
  T = Trim(T);
  int64_t N = 0;
  for (size_t I = 0; I < T.size() && T[I] >= u'0' && T[I] <= u'9' && N < 100000000; ++I)
    N = N * 10 + (T[I] - u'0');
  return int32_t(N + 1);
}

// ---------------------------------------------------------------------------
// The driver object and its glue

TOrbOneDrive::TOrbOneDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive)
    : TCloudWithoutChanges<TAdvSkyDrive>(AOwner, AMainDrive) {
  if (auto* M = dynamic_cast<TOrbOneDrive*>(AMainDrive)) {
    static_cast<TOneDriveLiveSettings&>(*this) = *M;
  }
  if (FAPIBase.empty()) FAPIBase = kOneDriveLiveAPIBase;
}

void LoadOneDriveLiveSettings(TOrbOneDrive& D) {
  UnicodeString V = LiveSetting(u"OneDriveLiveAPIURL", true);
  if (!V.empty()) D.FAPIBase = TCloudBase::WithoutTrailingSlashes(V) + u"/";
  V = LiveSetting(u"OneDriveBITSURL", true);
  D.BitsOrigin = TCloudBase::WithoutTrailingSlashes(V);
  V = LiveSetting(u"OneDriveLiveLoginURL", true);
  if (!V.empty()) D.LiveLoginOrigin = TCloudBase::WithoutTrailingSlashes(V);
  D.AddTokenServers({u"OneDriveLiveAPIURL", u"OneDriveBITSURL", u"OneDriveLiveLoginURL"});
  D.SimpleLimit = LiveBytesSetting(u"OneDriveSessionThreshold", D.SimpleLimit, 0);
  D.ChunkSize = LiveBytesSetting(u"OneDriveFragmentSize", D.ChunkSize, 1);
}

TOrbOneDriveGlueClass::TOrbOneDriveGlueClass(TCloudProtocolLink* AOwner,
                                             TCustomCloudStorage* AMainDrive)
    : TOrbOneDrive(AOwner, AMainDrive) {
  cDefaultMaxActiveScanningWorkers = 6;
  cAbsMaxActiveScanningWorkers = 18;
  RC_INI_PROT_SECTION = u"skydrive";
  cNeedBaseFolderId = true;
  cShouldTestBeforeRefreshingTokens = false;
  cStorageIsCaseSensitive = false;
  cIncompatibleWithCaseSensitivityMode = true;
  cCanResume = false;
  cDefaultTokenRefreshInterval = 1800;
  cRetryDelay = 1000;
  cFoldersExplicitlyListed = true;
  cProtocolSupportsOAuth = true;
  cCloudSupportsMD5 = false;
  cDontDeleteTempFileOnListing = false;
  cCacheBaseFolderID = true;
  // No application key or secret is built in: the side's user and
  // password name the user's own application.
  csAppStuffEncrypted = false;
  cCanSetTimestamp = cstDefinitelySo;
  cSetsTimestampDuringUpload = true;
  cRequireUpdateTimestamp = true;
  cCanRename = 3;
  cDisallowedChars = TByteSet{';'};
  // A simple upload writes over a file of its name at once: a file that
  // replaces another goes up under a name of its own and takes the old
  // one's place only once its size is confirmed, so a failed upload keeps
  // the old copy.
  cUseTempFilenameToReplace = true;
  // The job's main drive reads the program's settings; the connections'
  // drives take them from it.
  if (!AMainDrive) LoadOneDriveLiveSettings(*this);
}

void RegisterOneDriveLiveClass() {
  static const bool Done = [] {
    RegisterCloudDriveClassOf<TOrbOneDriveGlueClass>("OneDrive", 0x20D07, false);
    return true;
  }();
  (void)Done;
}

UnicodeString TOrbOneDrive::AppendAccessToken(const UnicodeString& Url) {
  return Url + u"access_token=" + URLEncode(GetToken_Access());
}

bool TOrbOneDrive::HasNextPage(TJSONObject* Reply) {
  return !CloudJSONText(CloudJSONObject(Reply, u"paging"), u"next").empty();
}

UnicodeString TOrbOneDrive::OriginOf(const UnicodeString& Url) {
  const size_t S = Url.find(u"://");
  const size_t E = S == UnicodeString::npos ? UnicodeString::npos : Url.find(u'/', S + 3);
  return E == UnicodeString::npos ? Url : Url.substr(0, E);
}

TOrbOneDrive* TOrbOneDrive::SessionDrive() {
  auto* M = dynamic_cast<TOrbOneDrive*>(FSessionData ? FSessionData->GDrive : nullptr);
  if (!M) M = dynamic_cast<TOrbOneDrive*>(GetMainDrive());
  return M ? M : this;
}

std::unique_ptr<TJSONObject> TOrbOneDrive::GetLive(const UnicodeString& Rel, bool ImmediateRetry) {
  return std::unique_ptr<TJSONObject>(
      GetJSONObject(AppendAccessToken(FAPIBase + Rel), ImmediateRetry, TCoreCloudHeaders(), false));
}

void TOrbOneDrive::CheckFTPSettings(const TFTPSettings* FTPSettings) {
  if (FTPSettings && (FTPSettings->FTPFlags & 0x10000) != 0) {
    cCanSetTimestamp = cstNotAtAll;
    cSetsTimestampDuringUpload = false;
    cRequireUpdateTimestamp = false;
  }
}

TCustomCloudItems* TOrbOneDrive::CreateCloudItems() {
  return new TOneDriveLiveItems(this, nullptr);
}

TCustomCloudItem* TOrbOneDrive::CreateCloudItem(TCustomCloudItems* ACollection) {
  return new TOneDriveLiveItem(ACollection);
}

TMD5 TOrbOneDrive::GetMD5(const AnsiString& /*Path*/) {
  CheckError(false, "TOrbOneDrive.GetMD5 not implemented");
  return TMD5();
}

void TOrbOneDrive::UploadChunk(int32_t, TCloudWorkerThread*) {
  CheckError(false, "UploadChunk: OneDrive uploads use no worker threads");
}

UnicodeString TOrbOneDrive::GetNewAPIClientId() {
  try {
    TOrbOneDrive* M = SessionDrive();
    CheckError(M->FNewAPIClientIdCS != nullptr, "FSessionDrive.FNewAPIClientIdCS = Nil");
    std::lock_guard<std::mutex> L(*M->FNewAPIClientIdCS);
    if (!M->FNewAPIClientId.empty()) return M->FNewAPIClientId;
    std::unique_ptr<TJSONObject> O = GetLive(u"me?");
    CheckError(O != nullptr, "jo = Nil");
    M->FNewAPIClientId = CloudJSONText(O.get(), u"id");
    return M->FNewAPIClientId;
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const Exception& E) {
    LogException(u"GetNewAPIClientId", E);
    return UnicodeString();
  }
}

// ---------------------------------------------------------------------------
// Sign-in and tokens

UnicodeString TOrbOneDrive::DetermineAuthURLandCallbackURL() {
  // The loopback callback of this flow; the state is the flow's own
  // unguessable value, so the callback takes only the answer to it.
  FAuthMode = amAuthForm;
  FCallBackURL = u"http://127.0.0.1:" + IntToStr(FCallBackPort);
  FPKCEVerifier = NewAuthRandomText(48);
  UnicodeString Scopes;
  for (int32_t I = 0; I < FScopes->Count(); ++I)
    Scopes += (I ? u"," : u"") + FScopes->Get(I);
  return LiveLoginOrigin + u"/oauth20_authorize.srf?client_id=" + GetAppKey() +
         u"&response_type=code&scope=" + URLEncode(Scopes) + u"&redirect_uri=" +
         URLEncode(FCallBackURL) + u"&prompt=login&display=touch&state=" +
         URLEncode(UTF8Decode(FAuthState)) + u"&code_challenge=" +
         UTF8Decode(PKCEChallengeS256(FPKCEVerifier)) + u"&code_challenge_method=S256";
}

void TOrbOneDrive::ProcessOAuthCode(const AnsiString& Code) {
  WithFailureLogged(u"ProcessOAuthCode", [&] {
    SetToken_Auth(UTF8DecodeLenient(Code));
    ExchangeOAuth2Code(this, LiveLoginOrigin, u"/oauth20_token.srf", Code);
    InOAuth = false;
  });
}

bool TOrbOneDrive::RefreshAccess(bool Force, bool& NeedToReauthenticate) {
  NeedToReauthenticate = false;
  LoadTokens();
  // All connections of the job: one refreshes, the others take its token.
  TTokenRefreshTurn Turn(this);
  if (!Turn.Taken()) {
    NeedToReauthenticate = GetToken_Access().empty();
    return !NeedToReauthenticate;
  }
  if (!Force && TokensRefreshedLately(this)) {
    NeedToReauthenticate = GetToken_Access().empty();
    return !NeedToReauthenticate;
  }
  if (GetToken_Refresh().empty()) {
    NeedToReauthenticate = true;
    return false;
  }
  try {
    TOAuth2Refresh R(this);
    R.Send = OAuth2FormPost(this, LiveLoginOrigin, u"/oauth20_token.srf", true);
    // The interface takes the authorisation code again with a refresh.
    R.Fields = {{u"client_id", GetAppKey()},
                {u"client_secret", GetAppSecret()},
                {u"code", GetToken_Auth()}};
    TOAuth2Refreshed Got;
    RefreshOAuth2Token(GetToken_Refresh(), R, Got);
    const int32_t Code = Got.Status;
    const AnsiString& Reply = Got.Reply;
    NeedToReauthenticate = Got.Refused;
    if (Code / 100 != 2)
      throw EInternetError(u"OneDrive Refresh Access: HTTP " + IntToStr(Code) + u" " +
                           MaskCloudLogText(UTF8DecodeLenient(Reply)));
    CheckJSONReceived(ExtractJSONObjectText(Reply), u"OneDrive Refresh Access");
    std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
    CheckError(O != nullptr, "jo = Nil");
    CheckError(!Got.Access.empty(), "access_token is empty");
    SetTokens_Access_Refresh(Got.Access, Got.Refresh);
    return true;
  } catch (const Exception& E) {
    LogException(u"RefreshAccess", E);
    throw;
  }
}

bool TOrbOneDrive::TestTokens() {
  try {
    FShowShared = FSessionData && FSessionData->StorageContainer == u"OneDriveShared";
    if (GetToken_Access().empty()) return false;
    std::unique_ptr<TJSONObject> O =
        GetLive(FShowShared ? u"me/skydrive/shared?" : u"me/skydrive?", false);
    CheckError(O != nullptr, "o = Nil");
    if (FShowShared) return O->GetValue(u"data") != nullptr;
    return !CloudJSONText(O.get(), u"id").empty() && !CloudJSONText(O.get(), u"name").empty();
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const Exception& E) {
    NotifyTokenTestFailed(E);
    return false;
  }
}

// ---------------------------------------------------------------------------
// Folder IDs

void TOrbOneDrive::GetFolderId() {
  WithFailureLogged(u"GetFolderId", [&] {
    CheckError(!GetToken_Access().empty(), "Token_Access is Empty ");
    CheckError(FSessionData != nullptr, "SessionData=nil in TOrbOneDrive.GetFolderId");
    FShowShared = FSessionData->StorageContainer == u"OneDriveShared";
    if (FSessionData->FRootFolderId.empty()) {
      if (FShowShared) {
        FSessionData->SetRootFolderId("***SHARED***");
      } else {
        std::unique_ptr<TJSONObject> O = GetLive(u"me/skydrive?");
        const UnicodeString Root = CloudJSONText(O.get(), u"id");
        CheckError(!Root.empty(), "RootFolderId not found!");
        FSessionData->SetRootFolderId(UTF8Encode(Root));
      }
    }
    if (!FSessionData->BaseFolder.empty()) {
      const UnicodeString Base = FindCreateRemoteFolderId(UTF8Decode(FSessionData->FRootFolderId),
                                                          FSessionData->BaseFolder);
      CheckError(!Base.empty(), "BaseFolderId is Empty ");
      FSessionData->SetBaseFolderId(UTF8Encode(Base));
    } else {
      CheckError(!FSessionData->FRootFolderId.empty(), "RootFolderId is Empty");
      FSessionData->SetBaseFolderId(FSessionData->FRootFolderId);
    }
  });
}

UnicodeString TOrbOneDrive::FindCreateRemoteFolderId(const UnicodeString& FolderID,
                                                     const UnicodeString& Path) {
  return WithFailureLogged(u"FindCreateRemoteFolderId", [&] {
    CheckError(!GetToken_Access().empty(), "Token_Access is Empty ");
    UnicodeString Seg, Rest;
    if (!SplitFirstFolder(Path, Seg, Rest)) return FolderID;
    // The whole folder, page by page: a name past the first page is found
    // too, and never made twice.
    UnicodeString ID;
    for (int64_t Offset = 0;;) {
      TCloudHost::RaiseIfAbortingHook(u"FindCreateRemoteFolderId");
      std::unique_ptr<TJSONObject> O =
          GetLive((FolderID == u"***SHARED***" ? u"me/skydrive/shared" : FolderID + u"/files") +
                  u"?limit=1000&offset=" + IntToStr(Offset) + u"&");
      CheckError(O != nullptr, "o=Nil");
      auto* A = dynamic_cast<TJSONArray*>(O->GetValue(u"data"));
      if (!A) {
        if (TJSONValue* Err = O->GetValue(u"error"))
          throw Exception(u"Folder not readable (" + MaskCloudLogText(Err->ToString()) + u")");
        throw Exception(u"Folder not readable");
      }
      for (int32_t I = 0; I < A->Count() && ID.empty(); ++I) {
        auto* E = dynamic_cast<TJSONObject*>(A->Get(I));
        if (E && CompareItemName(CloudJSONText(E, u"name"), Seg)) ID = CloudJSONText(E, u"id");
      }
      if (!ID.empty() || !HasNextPage(O.get()) || A->Count() < 1 || Offset > 100000000) break;
      Offset += A->Count();
    }
    if (ID.empty()) {
      CheckOneDriveLiveFileNameValid(Seg);
      TCoreCloudHeaders H = BearerHeaders();
      AddCoreCloudHeader(H, u"Content-Type", u"application/json;charset=UTF-8");
      const UnicodeString Url = FAPIBase + FolderID;
      AnsiString Reply;
      const int32_t Code = HttpsPost(OriginOf(Url), RemoveServer(Url), H, OneDriveLiveNameBody(Seg),
                                     Reply, false, true, true);
      CheckHTTPSuccess(Code, "Creating folder " + UTF8Encode(Seg), Reply);
      std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
      ID = CloudJSONText(O.get(), u"id");
      CheckError(!ID.empty(), "Folder ID is empty");
    }
    return Rest.empty() ? ID : FindCreateRemoteFolderId(ID, Rest);
  });
}

// ---------------------------------------------------------------------------
// Listing

void TOrbOneDrive::GetDriveInfo(bool& Recursive) {
  CheckError(FSessionData != nullptr, "SessionData=nil in TOrbOneDrive.GetDriveInfo");
  WithFailureLogged(u"GetDriveInfo", [&] {
    TOrbOneDrive* M = SessionDrive();
    if (!M->FNewAPIClientIdCS) M->FNewAPIClientIdCS = std::make_unique<std::mutex>();
    CheckError(!GetToken_Access().empty(), "Token_Access is Empty ");
    GetFolderId();
    ListFromBaseAfresh(Recursive);
  });
}

void TOrbOneDrive::GetFolderInfo(TCustomCloudItems* FolderItems, const UTF8String& FolderId,
                                 const UnicodeString& CompletePath, bool Recursive,
                                 bool RaiseOnException, bool WaitUntilAllSubfoldersComplete) {
  ListFolderByID(
      this, FolderItems, FolderId, CompletePath, Recursive, WaitUntilAllSubfoldersComplete,
      [&](std::vector<TCustomCloudItem*>& Subfolders) {
        const UnicodeString Rel = FolderId == "***SHARED***"
                                      ? UnicodeString(u"me/skydrive/shared?limit=1000&")
                                      : UTF8Decode(FolderId) + u"/files?limit=1000&";
        // Every entry of every page first: a folder that fails half way, or
        // changes while it is paged, changes nothing of the collection.
        std::vector<std::unique_ptr<TJSONObject>> Pages;
        std::vector<std::vector<TJSONObject*>> Entries;
        for (int32_t Sweep = 1;; ++Sweep) {
          if (Sweep > MaxSweeps)
            throw EInternetError(u"Error scanning " + CompletePath +
                                 u": the folder keeps changing while it is read");
          ReportFolderScanningStatus(u"Cloud", CompletePath, 0);
          CheckDriveConnected(false);
          Pages.clear();
          Entries.clear();
          int64_t Offset = 0;
          UnicodeString LastID;
          bool Changed = false;
          for (int32_t N = 1;; ++N) {
            TCloudHost::RaiseIfAbortingHook(u"OneDrv.GetFolderInfo");
            if (N > 1 && FOrbProtocol)
              FOrbProtocol->NotifyFTPStatus(
                  u"Listing Part " + IntToStr(N) + u" of Folder " + CompletePath, true);
            std::unique_ptr<TJSONObject> O;
            for (int32_t Repeat = 0; !O; ++Repeat) {
              if (Repeat > ListRepeats)
                throw EInternetError(u"Error scanning " + CompletePath +
                                     u": the service's replies cannot be read");
              TCloudHost::RaiseIfAbortingHook(u"OneDrv.GetFolderInfo");
              O = GetLive(Rel + (Offset > 0 ? u"offset=" + IntToStr(Offset) + u"&" : u""));
            }
            auto* A = dynamic_cast<TJSONArray*>(O->GetValue(u"data"));
            if (!A) {
              LogCloudLine(u"Folder not readable, server replied:" + O->ToString());
              if (TJSONValue* Err = O->GetValue(u"error"))
                throw Exception(u"Folder not readable (" + MaskCloudLogText(Err->ToString()) +
                                u")");
              throw Exception(u"Folder not readable");
            }
            const bool More = !CloudJSONText(CloudJSONObject(O.get(), u"paging"), u"next").empty();
            std::vector<TJSONObject*> Got;
            int32_t From = 0;
            if (Offset > 0) {
              // Pages overlap by five: the last entry of the page before must
              // be among the first twelve, else the folder changed meanwhile.
              From = -1;
              for (int32_t I = 0; I < A->Count() && I < 12; ++I)
                if (CloudJSONText(dynamic_cast<TJSONObject*>(A->Get(I)), u"id") == LastID) {
                  From = I + 1;
                  break;
                }
              if (From < 0) {
                Changed = true;
                break;
              }
            }
            for (int32_t I = From; I < A->Count(); ++I) {
              auto* E = dynamic_cast<TJSONObject*>(A->Get(I));
              if (!E || CloudJSONText(E, u"id").empty()) continue;
              Got.push_back(E);
              LastID = CloudJSONText(E, u"id");
            }
            Entries.push_back(std::move(Got));
            Pages.push_back(std::move(O));
            if (!More) break;
            // Without an entry to find on the next page, paging cannot be
            // checked: read the folder again.
            if (LastID.empty()) {
              Changed = true;
              break;
            }
            // Pages overlap by five entries (995 for pages of 1000).
            Offset += std::max<int64_t>(int64_t(A->Count()) - 5, 1);
          }
          ListedFolderCount++;
          if (!Changed) break;
          LogCloudLine(u"The folder " + CompletePath +
                       u" changed while it was read: reading it again");
        }
        TCustomCloudStorage* Main = GetMainDrive();
        TCriticalSectionLock L(FolderItems->LocalCS());
        FolderItems->Clear();
        for (const auto& Page : Entries)
          for (TJSONObject* E : Page) {
            const UnicodeString Type = CloudJSONText(E, u"type");
            const UnicodeString SizeText = CloudJSONText(E, u"size");
            CheckError(SizeText.empty() || SizeText[0] != u'-',
                       u"Negative size of " + CloudJSONText(E, u"name"));
            TCustomCloudItem* It = FolderItems->Add();
            It->SetFileName(CloudJSONText(E, u"name"));
            It->SetFileID(CloudJSONText(E, u"id"));
            It->SetSize(int64_t(StrToInt64Def(SizeText, 0)));
            const UnicodeString Cre = CloudJSONText(E, u"created_time");
            const UnicodeString Upd = CloudJSONText(E, u"updated_time");
            if (!Cre.empty()) It->SetCreationDate(IsoToDateTimeUTC(Cre));
            if (!Upd.empty()) It->SetModifiedDate(IsoToDateTimeUTC(Upd));
            // The description's time takes the item's place below; the
            // service's stays the version mark.
            if (auto* L = dynamic_cast<TOneDriveLiveItem*>(It))
              L->UpdatedS = OneDriveLiveSecondsOf(Upd);
            const bool Folder = Type == u"folder" || Type == u"album";
            It->SetItemType(Folder ? ciFolder : ciFile);
            if (!Folder)
              ApplyOneDriveLiveDescription(It, CloudJSONText(E, u"description"), Type == u"photo",
                                           180);
            AddToIndex(Main, It);
            if (Folder && Recursive) {
              const UnicodeString ItemPath = JoinPathParts(CompletePath, It->GetFileName(), u"/");
              if (HostSelectsFolder(*this, ItemPath)) {
                if (!It->Folder()) It->AllocateFolder(this);
                Subfolders.push_back(It);
              }
            }
          }
        SetFolderListed(FolderItems);
      },
      [&](const Exception& E) {
        LogCloudLine(u"ODGetFIEX:" + CloudExceptionText(E));
        LogException(u"GetFolderInfo", E);
        EndFailedListing(FolderItems, CompletePath, E, RaiseOnException, true);
      });
}
