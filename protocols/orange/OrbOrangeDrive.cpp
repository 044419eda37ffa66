/*
 * Signs in to Orange by OAuth, keeps the access token usable, and turns the service's JSON folder
 * pages into cloud items. GET requests go through GetJSONObject and JSON posts through PostJSON;
 * both answer a first 401 with RenewRefusedToken and one more attempt. GetDriveInfo needs an
 * access token and settles the base folder's ID, creating missing folders on the way, before
 * listing starts from there. ListFolderPages fetches complete folders both for GetFolderInfo and
 * for the path lookup. Whether the service gives fractions of a second is remembered once for the
 * whole process.
 */
#include "OrbOrangeDrive.h"

#include <atomic>
#include <memory>
#include <vector>

#include "Base64.h"
#include "BasicsPaths.h"
#include "Classes.h"
#include "CloudAuth.h"
#include "CloudItems.h"
#include "CloudJSONRead.h"
#include "CloudListing.h"
#include "CloudPaths.h"
#include "CloudSession.h"
#include "ExternalProtocolBase.h"
#include "OrbProtocol.h"
#include "QVJSON.h"
#include "QVNiftyClasses.h"
#include "SyncProtocolSharedTypes.h"

namespace {

// Counts every code unit up to U+0020, so tabs, line breaks and NUL are blanks too; a no-break
// space (U+00A0) is not.
bool OrangeIsBlank(char16_t C) {
  return C <= u' ';
}

// Shared by all drives of the process and atomic because listings may note times from several
// threads. It only ever goes from false to true.
std::atomic<bool> OrangeTimesBelowTheSecond{false};

} // namespace

void TOrbOrangeDrive::NoteServiceTime(const UnicodeString& T) {
  // In "2027-01-01T09:57:27.123Z" the T is at 10 and the dot at 19, and the digit 1 after it sets
  // the flag. With ".000Z" the loop passes three zeros, stops at Z and leaves the flag alone. Text
  // without a T or a later dot tells nothing.
  const size_t Clock = T.find(u'T');
  const size_t Dot = Clock == UnicodeString::npos ? Clock : T.find(u'.', Clock);
  if (Dot == UnicodeString::npos) return;
  for (size_t I = Dot + 1; I < T.size() && T[I] >= u'0' && T[I] <= u'9'; ++I)
    if (T[I] != u'0') {
      OrangeTimesBelowTheSecond = true;
      return;
    }
}

bool TOrbOrangeDrive::TimesBelowTheSecond() {
  return OrangeTimesBelowTheSecond;
}

TOrbOrangeDrive::TOrbOrangeDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive)
    : TCloudWithoutChanges<TCustomCloudStorage>(AOwner, AMainDrive) {
  // Copies only the settings part of the main drive, so hosts, page size and upload limit agree
  // across the job. The cast gives null for a missing main drive, and the defaults then stay.
  if (auto* M = dynamic_cast<TOrbOrangeDrive*>(AMainDrive)) {
    static_cast<TOrangeSettings&>(*this) = *M;
  }
}

void TOrbOrangeDrive::CheckNameValid(const UnicodeString& N) {
  // The empty test must come first: front() and back() are undefined on an empty string.
  if (N.empty() || OrangeIsBlank(N.front()) || OrangeIsBlank(N.back()))
    throw EQVFTPErrorDoNotRetry(u"Name not allowed on Orange (leading or trailing whitespace): " +
                                N);
  if (N.find(u'/') != UnicodeString::npos || N == u"." || N == u"..")
    throw EQVFTPErrorDoNotRetry(u"Name not allowed on Orange: " + N);
}

// ---------------------------------------------------------------------------
// Authorisation

UnicodeString TOrbOrangeDrive::DetermineAuthURLandCallbackURL() {
  // The core's loopback callback (on localhost); the state is the flow's
  // own unguessable value, so the callback takes only the answer to it.
  FAuthMode = amAuthForm;
  FPKCEVerifier.clear();
  // Kept in a field because ProcessOAuthCode has to send the very same redirect_uri with the code;
  // OAuth has the server compare the two.
  FCallBackURL = u"http://localhost:" + IntToStr(FCallBackPort);
  return LoginOrigin +
         u"/oidc/authorize?scope=openid%20cloudfullread%20cloudfullwrite&response_type=code"
         u"&client_id=" +
         URLEncode(GetAppKey()) + u"&state=" + URLEncode(UTF8Decode(FAuthState)) +
         u"&redirect_uri=" + URLEncode(FCallBackURL);
}

AnsiString TOrbOrangeDrive::TokenRequest(const UnicodeString& Body, int32_t& Status) {
  // Basic authentication joins key and secret with a colon before Base64, so the colon must stay
  // outside both encodings.
  const std::string Pair =
      std::string(UTF8Encode(GetAppKey())) + ":" + std::string(UTF8Encode(GetAppSecret()));
  TCoreCloudHeaders H;
  AddCoreCloudHeader(H, u"Authorization", u"Basic " + UTF8Decode(Base64Encode(Pair)));
  AddCoreCloudHeader(H, u"Content-Type", u"application/x-www-form-urlencoded");
  AnsiString Reply;
  // The status goes back beside the reply and is not judged here; the sign-in looks at the reply's
  // fields, the refresh at the status as well.
  Status =
      HttpsPost(APIOrigin, u"/oauth/v2/token", H, UTF8Encode(Body), Reply, false, false, false);
  return Reply;
}

void TOrbOrangeDrive::ProcessOAuthCode(const AnsiString& Code) {
  WithFailureLogged(u"ProcessOAuthCode", [&] {
    int32_t Status = 0;
    const AnsiString Reply =
        TokenRequest(u"grant_type=authorization_code&code=" + URLEncode(UTF8DecodeLenient(Code)) +
                         u"&redirect_uri=" + URLEncode(FCallBackURL),
                     Status);
    std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
    // Made once, up front, because the reply may hold tokens and every error text below quotes it.
    const UnicodeString Masked = MaskCloudLogText(UTF8DecodeLenient(Reply));
    CheckError(O != nullptr, u"o=Nil " + Masked);
    const UnicodeString Access = CloudJSONText(O.get(), u"access_token");
    const UnicodeString Refresh = CloudJSONText(O.get(), u"refresh_token");
    // Nothing is stored unless both came: a half sign-in is no sign-in.
    CheckError(!Access.empty(), u"Token_Access OAUTH ERROR:" + Masked);
    CheckError(!Refresh.empty(), u"Token_Refresh OAUTH ERROR:" + Masked);
    // The id_token goes into the third slot and may be empty; only the other two are required.
    SetTokens_Access_Refresh_AccessSecret(Access, Refresh, CloudJSONText(O.get(), u"id_token"));
    InOAuth = false;
  });
}

// Ends in one of three ways: true with a new access token stored; false with NeedToReauthenticate
// set, when there is no refresh token or the service refused it; false without it, when the
// failure may pass and the stored tokens deserve another try.
bool TOrbOrangeDrive::RefreshAccess(bool /*Force*/, bool& NeedToReauthenticate) {
  NeedToReauthenticate = false;
  LoadTokens();
  const UnicodeString Refresh = GetToken_Refresh();
  if (Refresh.empty()) {
    NeedToReauthenticate = true;
    return false;
  }
  TOAuth2Refresh R(this);
  // The application's key and secret travel in the Basic header.
  R.Send = [this](const AnsiString& Form, AnsiString& Reply) {
    int32_t Status = 0;
    Reply = TokenRequest(UTF8Decode(Form), Status);
    return Status;
  };
  TOAuth2Refreshed Got;
  bool Ok = false;
  try {
    Ok = RefreshOAuth2Token(Refresh, R, Got);
  } catch (const EQVFTPCanceled&) {
    // A stop by the user must not be taken for an unreachable service, so it leaves before the
    // general handler.
    throw;
  } catch (const Exception& E) {
    // The service was not reached: the tokens may still be good.
    LogException(u"RefreshAccess", E);
    return false;
  }
  if (!Ok) {
    // A refusal (4xx) asks for a new sign-in; a server error does not.
    NeedToReauthenticate = Got.Refused;
    NotifyLog(u"Refreshing Access failed, HTTP Result: " + IntToStr(Got.Status) + u", Reply=" +
              MaskCloudLogText(UTF8DecodeLenient(Got.Reply)));
    return false;
  }
  SetToken_Access(Got.Access);
  return true;
}

bool TOrbOrangeDrive::TestTokens() {
  try {
    if (GetToken_Access().empty()) return false;
    int32_t Code = 0;
    const AnsiString Reply =
        HttpsGet(APIOrigin + u"/cloud/v1/freespace", BearerHeaders(), Code, false, false, 401);
    // Integer division keeps the class of the status: 204 gives 2 and passes, 401 gives 4 and
    // fails.
    if (Code / 100 != 2) return false;
    std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
    // A success status alone is not enough: the body must also carry a free space figure, which
    // some other page answering 200 would lack.
    return !CloudJSONText(O.get(), u"freespace").empty();
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const Exception& E) {
    NotifyLog(u"Error Testing Token (probably expired): " + MaskCloudLogText(E.Message()));
    return false;
  }
}

bool TOrbOrangeDrive::RenewRefusedToken(const UnicodeString& Refused) {
  LoadTokens();
  // Another connection may have renewed meanwhile. If this one was refused with A and the stored
  // token is now B, B is used without a refresh; only when A is still stored, or nothing is, does
  // a refresh follow.
  if (GetToken_Access() != Refused && !GetToken_Access().empty()) return true;
  bool Re = false;
  if (RefreshAccess(true, Re)) return true;
  if (Re) NotifyLog(u"Orange: the sign-in is no longer valid; a run in the foreground renews it");
  return false;
}

int32_t TOrbOrangeDrive::SendRenewingRefusedToken(
    const std::function<int32_t(const UnicodeString&)>& Send) {
  for (int32_t Attempt = 0;; ++Attempt) {
    // Read anew on each pass and before sending, so that RenewRefusedToken learns which token was
    // refused even if another thread replaces it during the request.
    const UnicodeString Token = GetToken_Access();
    int32_t Code = 0;
    try {
      Code = Send(Token);
    } catch (const EQVFTPCanceled&) {
      throw;
    } catch (const Exception& E) {
      // The tests run left to right, so a renewal is tried only on the first attempt and only for
      // a failure that concerns the sign-in. Anything else reaches the caller unchanged.
      if (Attempt == 0 && IsAuthFailureMessage(E.Message()) && RenewRefusedToken(Token)) continue;
      throw;
    }
    // A 401 followed by a successful renewal sends again; a second 401 is returned as the status,
    // which keeps the loop to two passes.
    if (Code == 401 && Attempt == 0 && RenewRefusedToken(Token)) continue;
    return Code;
  }
}

TJSONObject* TOrbOrangeDrive::GetJSONObject(const UnicodeString& Url) {
  if (EnsureThreadProtocolLog()) LogCloudLine(u"Getting JSON from URL: " + Url);
  AnsiString Reply;
  const int32_t Code = SendRenewingRefusedToken([&](const UnicodeString& Token) {
    CheckError(!Token.empty(), "Token_Access is empty");
    int32_t Got = 0;
    Reply = HttpsGet(Url, BearerHeaders(), Got, false, false, 401);
    return Got;
  });
  // Judged only after the renewal has had its chance, so a 401 that was cured by a new token never
  // shows up as an error.
  CheckHTTPSuccess(Code, "Orange", Reply);
  std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
  CheckError(O != nullptr, u"Orange: no JSON object from " + Url + u": " +
                               MaskCloudLogText(UTF8DecodeLenient(Reply)));
  // Ownership passes to the caller only here; until then a failing check frees the object.
  return O.release();
}

AnsiString TOrbOrangeDrive::PostJSON(const UnicodeString& Path, const AnsiString& Body,
                                     const char* Where) {
  AnsiString Reply;
  int32_t Status = 0;
  for (int32_t Attempt = 0;; ++Attempt) {
    const UnicodeString Token = GetToken_Access();
    TCoreCloudHeaders H = BearerHeaders();
    AddCoreCloudHeader(H, u"Content-Type", u"application/json");
    Reply.clear();
    Status = HttpsPost(APIOrigin, Path, H, Body, Reply, false, false, false);
    // Only a returned 401 repeats the POST. An exception goes straight to the caller, unlike in
    // SendRenewingRefusedToken.
    if (Status == 401 && Attempt == 0 && RenewRefusedToken(Token)) continue;
    break;
  }
  // A taken name (409) and a refused request (400) would get the same answer again, so both are
  // raised as errors not to retry, ahead of the general status check.
  if (Status == 409)
    throw EQVFTPErrorDoNotRetry(UTF8Decode(Where) + u": the name is taken: " +
                                MaskCloudLogText(UTF8DecodeLenient(Reply)));
  if (Status == 400)
    throw EQVFTPErrorDoNotRetry(UTF8Decode(Where) + u": refused: " +
                                MaskCloudLogText(UTF8DecodeLenient(Reply)));
  CheckHTTPSuccess(Status, Where, Reply);
  CheckJSONReceived(Reply, UTF8Decode(Where));
  return Reply;
}

// ---------------------------------------------------------------------------
// Items and folders

void TOrbOrangeDrive::AssignAttributes(TCustomCloudItem* Item, TJSONObject* jo,
                                       TCloudItemType AItemType) {
  CheckError(AItemType == ciFolder || AItemType == ciFile,
             u"unknown item type:" + (jo ? jo->ToString() : UnicodeString()));
  Item->SetItemType(AItemType);
  Item->SetFileID(CloudJSONText(jo, u"id"));
  if (AItemType == ciFile) {
    const UnicodeString S = CloudJSONText(jo, u"size");
    // A missing or unreadable size becomes -1 and fails the check below, while a real "0" passes
    // as an empty file.
    const int64_t N = StrToInt64Def(S, -1);
    // A size the service does not give is no size of 0: the entry is
    // taken as unreadable, never as an empty file.
    CheckError(N >= 0, u"Orange: no size for " + CloudJSONText(jo, u"name") + u": " + S);
    Item->SetSize(N);
  }
  Item->SetFileName(CloudJSONText(jo, u"name"));
  const UnicodeString T = CloudJSONText(jo, u"lastUpdateDate");
  NoteServiceTime(T);
  // Without a time from the service the item's date is left as it was.
  if (!T.empty()) Item->SetModifiedDate(IsoToDateTimeUTC(T));
}

void TOrbOrangeDrive::ListFolderPages(const UnicodeString& FolderId,
                                      const UnicodeString& CompletePath,
                                      std::vector<std::unique_ptr<TJSONObject>>& Pages) {
  // Pages by offset: one whose entries were all listed already leads back.
  TListingPages Trail(this, u"Error scanning " + CompletePath + u": the pages do not end");
  // With pages of 1000, a folder of 2500 entries is read at offsets 0, 1000 and 2000, and the last
  // page's 500 ends the loop. Exactly 2000 entries need a third, empty page to show the end.
  for (int32_t Offset = 0;; Offset += ListPageSize) {
    Trail.Begin();
    TCloudHost::RaiseIfAbortingHook(u"GetFolderInfo");
    ReportFolderScanningStatus(u"Orange", CompletePath, Offset);
    std::unique_ptr<TJSONObject> O(GetJSONObject(
        APIOrigin + u"/cloud/v1/folders/" + FolderId + u"?limit=" + IntToStr(ListPageSize) +
        (Offset > 0 ? u"&offset=" + IntToStr(Offset) : UnicodeString())));
    // An error can also come as a JSON object in a reply that passed the status check.
    if (O->GetValue(u"error"))
      throw EQVFTPError(u"Orange error: " + MaskCloudLogText(O->ToString()));
    // The folder's own time tells the service's precision too.
    NoteServiceTime(CloudJSONText(O.get(), u"lastUpdateDate"));
    auto* Files = dynamic_cast<TJSONArray*>(O->GetValue(u"files"));
    // The files array is required on every page, even if empty; GetFolderInfo relies on this and
    // uses it unchecked. A missing subfolders array counts as no subfolders.
    if (!Files) throw EQVFTPError(u"files = nil:" + MaskCloudLogText(O->ToString()));
    auto* Subs = dynamic_cast<TJSONArray*>(O->GetValue(u"subfolders"));
    // Files and subfolders share the page limit: 700 files and 300 subfolders make a full page of
    // 1000, so another must be asked for.
    const int32_t N = Files->Count() + (Subs ? Subs->Count() : 0);
    Trail.Page(Files, u"id", UnicodeString());
    Trail.Page(Subs, u"id", UnicodeString());
    // Files and Subs point into this object, so it is handed over only after their last use; O is
    // null afterwards.
    Pages.push_back(std::move(O));
    if (N < ListPageSize) return;
  }
}

UnicodeString TOrbOrangeDrive::CreateFolderId(const UnicodeString& ParentFolderId,
                                              const UnicodeString& Name) {
  CheckNameValid(Name);
  const AnsiString Reply =
      PostJSON(u"/cloud/v1/folders/",
               "{\"name\":\"" + JSONEscapeUTF8(Name) + "\",\"parentFolderId\":\"" +
                   JSONEscapeUTF8(ParentFolderId) + "\"}",
               "Invalid JSON. Orange CreateFolderId");
  std::unique_ptr<TJSONObject> O(CloudParseJSONObject(Reply));
  CheckError(O != nullptr, "o=Nil");
  // Empty when the reply has no id; FindCreateRemoteFolderId checks for that before going deeper.
  return CloudJSONText(O.get(), u"id");
}

UnicodeString TOrbOrangeDrive::FindCreateRemoteFolderId(const UnicodeString& ParentFolderId,
                                                        const UnicodeString& Path) {
  return WithFailureLogged(u"FindCreateRemoteFolderId", [&] {
    CheckError(!GetToken_Access().empty(), "Token_Access is Empty ");
    UnicodeString Seg, Rest;
    // Takes one level per call: "A/B/C" gives Seg "A" and Rest "B/C", and the call at the end goes
    // on with Rest below A. A path with no folder left means the parent itself.
    if (!SplitFirstFolder(Path, Seg, Rest)) return ParentFolderId;
    // Blanks at the ends go before the comparison, since CreateFolderId would refuse such a name.
    Seg = Trim(Seg);
    Rest = Trim(Rest);
    // Every page of the parent: a folder past the first page is found, not
    // made a second time.
    std::vector<std::unique_ptr<TJSONObject>> Pages;
    ListFolderPages(ParentFolderId, Seg, Pages);
    UnicodeString ID;
    for (const auto& Page : Pages) {
      auto* Subs = dynamic_cast<TJSONArray*>(Page->GetValue(u"subfolders"));
      // The test of ID ends the search at the first match and also skips the entries of all later
      // pages.
      for (int32_t I = 0; Subs && I < Subs->Count() && ID.empty(); ++I) {
        auto* S = dynamic_cast<TJSONObject*>(Subs->Get(I));
        if (CloudJSONText(S, u"name") == Seg) ID = CloudJSONText(S, u"id");
      }
    }
    if (ID.empty()) {
      ID = CreateFolderId(ParentFolderId, Seg);
      CheckError(!ID.empty(), "CreateFolderId folder not created");
    }
    return Rest.empty() ? ID : FindCreateRemoteFolderId(ID, Rest);
  });
}

UnicodeString TOrbOrangeDrive::BaseFolderId() {
  // A missing session is treated like an empty ID, so both end in the same error; GetDriveInfo is
  // what fills the ID in.
  const UnicodeString B = FSessionData ? UTF8Decode(FSessionData->FBaseFolderId) : UnicodeString();
  CheckError(!B.empty(), "BaseFolderId is Empty");
  return B;
}

// ---------------------------------------------------------------------------
// Listing

void TOrbOrangeDrive::GetFolderInfo(TCustomCloudItems* FolderItems, const UTF8String& FolderId,
                                    const UnicodeString& CompletePath, bool Recursive,
                                    bool RaiseOnException, bool WaitUntilAllSubfoldersComplete) {
  TOuterListingGuard Outer(this, WaitUntilAllSubfoldersComplete);
  // Subfolders are gathered here and listed only after the try block, when the lock on this
  // collection has been released.
  std::vector<TCustomCloudItem*> Subfolders;
  try {
    CheckError(FolderItems != nullptr, "GetFolderInfo without a collection");
    CheckError(!FolderId.empty(), u"Folder ID missing for " + CompletePath);
    // Every page first: a listing that fails half way changes nothing.
    std::vector<std::unique_ptr<TJSONObject>> Pages;
    ListFolderPages(UTF8Decode(FolderId), CompletePath, Pages);
    TCustomCloudStorage* Main = GetMainDrive();
    // Taken after the pages are fetched, so nobody waits for the collection during network
    // requests.
    TCriticalSectionLock L(FolderItems->LocalCS());
    FolderItems->Clear();
    for (const auto& Page : Pages) {
      auto* Files = dynamic_cast<TJSONArray*>(Page->GetValue(u"files"));
      for (int32_t I = 0; I < Files->Count(); ++I) {
        auto* E = dynamic_cast<TJSONObject*>(Files->Get(I));
        CheckError(E != nullptr, "Orange: a file entry is no object");
        TCustomCloudItem* It = FolderItems->Add();
        // The attributes, the ID among them, are filled in before the item enters the main drive's
        // index.
        AssignAttributes(It, E, ciFile);
        AddToIndex(Main, It);
      }
      auto* Subs = dynamic_cast<TJSONArray*>(Page->GetValue(u"subfolders"));
      for (int32_t I = 0; Subs && I < Subs->Count(); ++I) {
        auto* E = dynamic_cast<TJSONObject*>(Subs->Get(I));
        CheckError(E != nullptr, "Orange: a folder entry is no object");
        TCustomCloudItem* It = FolderItems->Add();
        AssignAttributes(It, E, ciFolder);
        AddToIndex(Main, It);
        // Without recursion a subfolder still appears as an item, but its contents are not asked
        // for.
        if (!Recursive) continue;
        QueueSelectedSubfolder(*this, It, JoinPathParts(CompletePath, It->GetFileName(), u"/"),
                               Subfolders);
      }
    }
    // Reached only when every entry was taken over; an unreadable one throws first, and the folder
    // is not marked as listed.
    SetFolderListed(FolderItems);
    ListedFolderCount++;
  } catch (const Exception& E) {
    LogException(u"GetFolderInfo", E);
    EndFailedListing(FolderItems, CompletePath, E, RaiseOnException, false);
    return;
  }
  // Subfolders are listed with raising switched off, so one failure does not keep its siblings
  // from being listed. When the caller waits, RaiseUnlessListingsComplete below looks at the
  // outcome of the whole tree.
  for (TCustomCloudItem* F : Subfolders)
    CallGetFolderInfo(this, F->Folder(), F->FileIDUTF8(),
                      JoinPathParts(CompletePath, F->GetFileName(), u"/"), true, false,
                      WaitUntilAllSubfoldersComplete);
  if (WaitUntilAllSubfoldersComplete) {
    Outer.Finish();
    if (Recursive) RaiseUnlessListingsComplete(FolderItems, CompletePath);
  }
}

void TOrbOrangeDrive::GetDriveInfo(bool& Recursive) {
  WithFailureLogged(u"GetDriveInfo", [&] {
    CheckError(FSessionData != nullptr, "SessionData=nil in TOrbOrangeDrive.GetDriveInfo");
    CheckError(!GetToken_Access().empty(), "Token_Access is Empty ");
    FSessionData->SetRootFolderId("0");
    // An empty base folder means the root's ID. Otherwise the path is looked up from the root, and
    // a base such as "Backup/Home" is created level by level where it is missing.
    FSessionData->SetBaseFolderId(
        UTF8Encode(FSessionData->BaseFolder.empty()
                       ? UnicodeString(kOrangeRootId)
                       : FindCreateRemoteFolderId(kOrangeRootId, FSessionData->BaseFolder)));
    // Comes last because the listing starts from the base folder ID set just above.
    ListFromBaseAfresh(Recursive);
  });
}
