#include "OrbSugarSyncDrive.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

#include "Classes.h"
#include "CloudHost.h"
#include "CloudSession.h"
#include "IEDIXML.h"
#include "QVNiftyClasses.h"
#include "SyncProtocolSharedTypes.h"

namespace {

UnicodeString SsOrigin(const UnicodeString& Url) {
  const size_t S = Url.find(u"://");
  if (S == UnicodeString::npos) return UnicodeString();
  const size_t E = Url.find_first_of(u"/?#", S + 3);
  return LowerCase(E == UnicodeString::npos ? Url : Url.substr(0, E));
}

// The text between the first <Tag> and the next </Tag>; empty when absent.
AnsiString SsBetween(const AnsiString& Reply, const char* Tag) {
  const AnsiString Open = AnsiString("<") + Tag + ">", Close = AnsiString("</") + Tag + ">";
  const size_t A = Reply.find(Open);
  if (A == AnsiString::npos) return AnsiString();
  const size_t From = A + Open.size();
  const size_t B = Reply.find(Close, From);
  return Reply.substr(From, B == AnsiString::npos ? AnsiString::npos : B - From);
}

// Element texts of a reply, entities decoded.
UnicodeString SsElement(const AnsiString& Reply, const char* Tag) {
  IXMLDomNode N;
  N.SetValueText(SsBetween(Reply, Tag));
  return Trim(UTF8DecodeLenient(N.Value()));
}

// The leading number of a text, 0 when it has none.
int64_t SsLeadingNumber(const UnicodeString& S) {
  int64_t N = 0;
  for (char16_t C : Trim(S)) {
    if (C < u'0' || C > u'9') break;
    if (N > (INT64_MAX - 9) / 10) return INT64_MAX;
    N = N * 10 + (C - u'0');
  }
  return N;
}

} // namespace

AnsiString SugarSyncHeaderValue(const AnsiString& HeaderText, const AnsiString& Name) {
  size_t At = 0;
  while (At < HeaderText.size()) {
    size_t End = HeaderText.find('\n', At);
    if (End == AnsiString::npos) End = HeaderText.size();
    AnsiString Line = HeaderText.substr(At, End - At);
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    const size_t P = Line.find(Name);
    if (P != AnsiString::npos) return Line.substr(P + Name.size());
    At = End + 1;
  }
  return AnsiString();
}

bool IsSugarSyncXML(const AnsiString& Reply) {
  const size_t A = Reply.find("<?");
  if (A == AnsiString::npos) return false;
  const size_t B = Reply.find("?>", A + 2);
  if (B == AnsiString::npos) return false;
  return Reply.substr(A + 2, B - A - 2) == kSugarSyncXMLDeclaration;
}

AnsiString SugarSyncXMLEscape(const AnsiString& Text) {
  AnsiString R;
  for (size_t I = 0; I < Text.size(); ++I) {
    const char C = Text[I];
    switch (C) {
    case '&':
      R += "&amp;";
      break;
    case '<':
      R += "&lt;";
      break;
    case '>':
      R += "&gt;";
      break;
    case '\'':
      R += "&apos;";
      break;
    case '"':
      R += "&quot;";
      break;
    case '\r':
      if (I + 1 < Text.size() && Text[I + 1] == '\n') ++I;
      R += "&#13;";
      break;
    case '\n':
      R += "&#13;";
      break;
    default:
      R += C;
    }
  }
  return R;
}

AnsiString SugarSyncTimeText(int64_t FileTime) {
  // Whole seconds since 1970; the service keeps no milliseconds.
  const TCloudUTCParts T = CloudUTCOfFileTime(FileTime);
  char B[48];
  std::snprintf(B, sizeof B, "%04d-%02d-%02dT%02d:%02d:%02d.000+00:00", int(T.Year), int(T.Month),
                int(T.Day), int(T.Hour), int(T.Minute), int(T.Second));
  return B;
}

TOrbSugarSyncDrive::TOrbSugarSyncDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive)
    : TCloudWithoutChanges<TCustomCloudStorage>(AOwner, AMainDrive) {
  if (!AMainDrive) MaxPages = 100000;
  if (auto* M = dynamic_cast<TOrbSugarSyncDrive*>(AMainDrive)) {
    static_cast<TSugarSyncSettings&>(*this) = *M;
  }
}

TOrbSugarSyncDrive::~TOrbSugarSyncDrive() {
  delete Containers;
}

TOrbSugarSyncDrive* TOrbSugarSyncDrive::SugarMain() {
  auto* M = dynamic_cast<TOrbSugarSyncDrive*>(GetMainDrive());
  return M ? M : this;
}

UnicodeString TOrbSugarSyncDrive::SyncFoldersUrl() {
  TOrbSugarSyncDrive* M = SugarMain();
  std::lock_guard<std::mutex> G(M->FUserLock);
  return M->Fsyncfolders;
}

UnicodeString TOrbSugarSyncDrive::UserUrlOfTokenReply() {
  TOrbSugarSyncDrive* M = SugarMain();
  std::lock_guard<std::mutex> G(M->FUserLock);
  return M->SugarSyncUseId;
}

void TOrbSugarSyncDrive::LogException(const char16_t* Where, const Exception& E) {
  if (!EnsureThreadProtocolLog()) return;
  LogCloudLine(UnicodeString(u"TOrbSugarSyncDrive.") + Where + u": " + CloudExceptionText(E));
}

void TOrbSugarSyncDrive::CheckFTPSettings(const TFTPSettings* FTPSettings) {
  DeleteDuplicates = FTPSettings && (FTPSettings->FTPFlags & 0x10000) != 0;
}

TMD5 TOrbSugarSyncDrive::GetMD5(const AnsiString& /*Path*/) {
  CheckError(false, "TOrbSugarSyncDrive.GetMD5 not supported");
  return TMD5();
}

TCoreCloudHeaders TOrbSugarSyncDrive::AuthHeaders(bool XmlBody) {
  TCoreCloudHeaders H;
  if (XmlBody) AddCoreCloudHeader(H, u"Content-Type", u"application/xml; charset=UTF-8");
  AddCoreCloudHeader(H, u"Authorization", GetToken_Access());
  AddCoreCloudHeader(H, u"User-Agent", u"QuorvantaCL 1.0");
  return H;
}

void TOrbSugarSyncDrive::CheckServiceUrl(const UnicodeString& Url) const {
  if (SsOrigin(Url) != SsOrigin(APIOrigin) || SsOrigin(Url).empty())
    throw EQVFTPErrorDoNotRetry(u"SugarSync: the service named an address outside " + APIOrigin +
                                u": " + Url);
}

IXMLDomNode* TOrbSugarSyncDrive::Child(IXMLDomNode* N, const char* Name) {
  if (!N || !N->childNodes()) return nullptr;
  for (int32_t I = 0; I < N->childNodes()->Count(); ++I) {
    IXMLDomNode* C = N->childNodes()->GetNode(I);
    if (C && C->Name() == Name) return C;
  }
  return nullptr;
}

UnicodeString TOrbSugarSyncDrive::Text(IXMLDomNode* N, const char* Name) {
  IXMLDomNode* C = Child(N, Name);
  return C ? Trim(UTF8DecodeLenient(C->Value())) : UnicodeString();
}

IXMLDomNode* TOrbSugarSyncDrive::ParseReply(const AnsiString& Reply, const char* Root,
                                            IXMLDomDocument& Doc, const char* What) {
  CheckError(IsSugarSyncXML(Reply), "Invalid sugar sync XML:" + MaskCloudLogTextAnsi(Reply));
  // A reply cut short would read as a shorter listing: only a whole one
  // (its root closed at the end) is taken.
  size_t End = Reply.size();
  while (End > 0 && (Reply[End - 1] == ' ' || Reply[End - 1] == '\r' || Reply[End - 1] == '\n' ||
                     Reply[End - 1] == '\t'))
    --End;
  const AnsiString Close = AnsiString("</") + Root + ">";
  CheckError(End >= Close.size() && Reply.compare(End - Close.size(), Close.size(), Close) == 0,
             AnsiString("SugarSync: an incomplete reply (") + What + ")");
  Doc.loadXML(Reply);
  IXMLDomNode* Top = Doc.Root();
  for (int32_t I = 0; Top && Top->childNodes() && I < Top->childNodes()->Count(); ++I) {
    IXMLDomNode* N = Top->childNodes()->GetNode(I);
    if (N->Name().empty() || N->Name()[0] == '?' || N->Name()[0] == '!') continue;
    CheckError(N->Name() == Root, AnsiString("XMLDoc.Root = Nil (") + What + ")");
    return N;
  }
  CheckError(false, AnsiString("XMLDoc.Root = Nil (") + What + ")");
  return nullptr;
}

AnsiString TOrbSugarSyncDrive::GetXml(const UnicodeString& Url, const char* What) {
  CheckServiceUrl(Url);
  for (int32_t Attempt = 1;; ++Attempt) {
    int32_t Code = 0;
    AnsiString Reply;
    try {
      Reply = HttpsGet(Url, AuthHeaders(false), Code, true, false, 401);
    } catch (const EQVFTPCanceled&) {
      throw;
    } catch (const Exception& E) {
      if (E.Message().find(u"HTTP ERROR 401") == UnicodeString::npos) throw;
      Code = 401;
      if (Attempt > 1) throw;
    }
    if (Code == 401 && Attempt == 1) {
      // The access token ran out: renewed once, then asked again.
      CheckDriveConnected(true);
      continue;
    }
    if (Code < 200 || Code > 299)
      throw EHTTPSendException(AnsiString("SugarSync ") + What + ": HTTP ERROR " +
                               IntToStrAnsi(Code) + " " +
                               MaskCloudLogTextAnsi(Reply.substr(0, 200)));
    return Reply;
  }
}

int32_t TOrbSugarSyncDrive::SendXml(THTTPCommand Cmd, const UnicodeString& Url,
                                    const AnsiString& Body, AnsiString& Reply, AnsiString& Headers,
                                    bool WithToken) {
  CheckServiceUrl(Url);
  for (int32_t Attempt = 1;; ++Attempt) {
    int32_t Code = 0;
    TCoreCloudHeaders H;
    if (WithToken) {
      H = AuthHeaders(false);
    } else {
      AddCoreCloudHeader(H, u"User-Agent", u"QuorvantaCL 1.0");
    }
    Reply = DuzHttpsPut(Url, H, Body, Cmd, Code, nullptr, nullptr, nullptr, {401},
                        "application/xml; charset=UTF-8", WithToken, nullptr, false, false, "",
                        true, nullptr, 120, nullptr, &Headers);
    if (Code == 401 && WithToken && Attempt == 1) {
      CheckDriveConnected(true);
      continue;
    }
    return Code;
  }
}

// ---------------------------------------------------------------------------
// Authorisation

void TOrbSugarSyncDrive::DoAuth(bool /*AutoOpenURL*/) {
  WithFailureLogged(u"DoAuth", [&] {
    CheckError(FSessionData != nullptr, "SessionData = Nil");
    if (FSessionData->Username.empty() || FSessionData->Password.empty())
      throw EQVFTPErrorDoNotRetry(u"SugarSync User Name and/or Password Missing");
    if (ApplicationId.empty())
      throw EQVFTPErrorDoNotRetry(u"SugarSync: the setting SugarSyncApplication (section Main) "
                                  u"is empty: it names the application registered with the "
                                  u"service");
    if (GetAppKey().empty() || GetAppSecret().empty())
      throw EQVFTPErrorDoNotRetry(
          u"SugarSync: the settings SugarSyncAccessKeyId and SugarSyncPrivateAccessKey (section "
          u"Main) must name the application's key pair");
    const AnsiString Body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><appAuthorization><username>" +
        SugarSyncXMLEscape(UTF8Encode(FSessionData->Username)) + "</username><password>" +
        SugarSyncXMLEscape(UTF8Encode(FSessionData->Password)) + "</password><application>" +
        SugarSyncXMLEscape(UTF8Encode(ApplicationId)) + "</application><accessKeyId>" +
        SugarSyncXMLEscape(UTF8Encode(GetAppKey())) + "</accessKeyId><privateAccessKey>" +
        SugarSyncXMLEscape(UTF8Encode(GetAppSecret())) + "</privateAccessKey></appAuthorization>";
    TCoreCloudHeaders H;
    AddCoreCloudHeader(H, u"Content-Type", u"application/xml; charset=UTF-8");
    AnsiString Reply, Headers;
    const int32_t Code =
        HttpsPost(APIOrigin, u"/app-authorization", H, Body, Reply, false, false, false, &Headers);
    if (Code == 401 || Code == 403)
      throw EQVFTPErrorDoNotRetry(u"SugarSync HTTP Error " + IntToStr(Code) +
                                  u" Getting Token_Refresh: the user name, the password or the "
                                  u"application's key pair is refused");
    CheckError(Code == 200 || Code == 201,
               "SugarSync HTTP Error " + IntToStrAnsi(Code) + " Getting Token_Refresh");
    SetToken_Auth(Trim(UTF8DecodeLenient(SugarSyncHeaderValue(Headers, "Location:"))));
    CheckError(!GetToken_Auth().empty(), "Token_Auth is empty");
    bool Reauth = false;
    CheckError(RefreshAccess(true, Reauth), "RefreshAccess error");
    CheckError(!GetToken_Access().empty(), "Token_Access is empty");
    const UnicodeString UserUrl = UserUrlOfTokenReply();
    CheckError(!UserUrl.empty(), "SugarSyncUseId is empty");
    SetToken_Refresh(UserUrl);
    CheckError(TestTokens(), "TestTokens error");
  });
}

bool TOrbSugarSyncDrive::RefreshAccess(bool Force, bool& NeedToReauthenticate) {
  NeedToReauthenticate = false;
  return WithFailureLogged(u"RefreshAccess", [&] {
    TResourceProtector* P = FSessionData ? FSessionData->TokenProtector : nullptr;
    const bool Mine = P && !P->InModifyByThisThread();
    if (Mine) P->EnterModify(true, u"RefreshAccess");
    struct TLeave {
      TResourceProtector* P;
      bool On;
      ~TLeave() {
        if (On) P->LeaveModify();
      }
    } Leave{P, Mine};
    const TDateTime Stamp = GetToken_Refresh_TimestampUTC();
    if (!Force && Stamp > 0 && (NowUTC() - Stamp) * 86400.0 < 60.0) {
      NeedToReauthenticate = GetToken_Access().empty();
      return !NeedToReauthenticate;
    }
    if (GetToken_Auth().empty()) {
      DoAuth(true);
      return true;
    }
    const AnsiString Body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><tokenAuthRequest><accessKeyId>" +
        SugarSyncXMLEscape(UTF8Encode(GetAppKey())) + "</accessKeyId><privateAccessKey>" +
        SugarSyncXMLEscape(UTF8Encode(GetAppSecret())) + "</privateAccessKey><refreshToken>" +
        SugarSyncXMLEscape(UTF8Encode(GetToken_Auth())) + "</refreshToken></tokenAuthRequest>";
    TCoreCloudHeaders H;
    AddCoreCloudHeader(H, u"Content-Type", u"application/xml; charset=UTF-8");
    AnsiString Reply, Headers;
    const int32_t Code =
        HttpsPost(APIOrigin, u"/authorization", H, Body, Reply, false, false, false, &Headers);
    NeedToReauthenticate = Code >= 400 && Code <= 499;
    if (Code != 200 && Code != 201) {
      if (NeedToReauthenticate) {
        // The refresh token is refused: the next check signs in anew with
        // the side's user and password.
        SetToken_Auth(UnicodeString());
      }
      return false;
    }
    CheckError(IsSugarSyncXML(Reply), "Invalid sugar sync XML:" + MaskCloudLogTextAnsi(Reply));
    TOrbSugarSyncDrive* M = SugarMain();
    const UnicodeString Exp = SsElement(Reply, "expiration");
    const TDateTime Expires = Exp.empty() ? 0 : IsoToDateTimeUTC(Exp);
    {
      std::lock_guard<std::mutex> G(M->FUserLock);
      M->SugarSyncTokenExpiration = Expires;
      M->SugarSyncUseId = SsElement(Reply, "user");
    }
    const UnicodeString Access =
        Trim(UTF8DecodeLenient(SugarSyncHeaderValue(Headers, "Location:")));
    if (Access.empty()) return false;
    SetToken_Access(Access);
    return true;
  });
}

bool TOrbSugarSyncDrive::TestTokens() {
  static thread_local std::minstd_rand Rng{std::random_device{}()};
  for (;;) {
    if (++InTestTokens == 1) break;
    --InTestTokens;
    TCloudHost::RaiseIfAbortingHook(u"TT8");
    std::this_thread::sleep_for(std::chrono::milliseconds(Rng() % 40));
  }
  struct TLeave {
    std::atomic<int32_t>& N;
    ~TLeave() { --N; }
  } Leave{InTestTokens};
  bool Result = false;
  TOrbSugarSyncDrive* M = SugarMain();
  const UnicodeString UserUrl = GetToken_Refresh();
  if (!UserUrl.empty()) {
    try {
      CheckServiceUrl(UserUrl);
      int32_t Code = 0;
      const AnsiString Reply = HttpsGet(UserUrl, AuthHeaders(false), Code, true, false, 401);
      if (Code >= 200 && Code <= 299 && IsSugarSyncXML(Reply)) {
        std::lock_guard<std::mutex> G(M->FUserLock);
        M->Fusername = SsElement(Reply, "username");
        M->Fnickname = SsElement(Reply, "nickname");
        M->Fsalt = SsElement(Reply, "salt");
        M->Fworkspaces = SsElement(Reply, "workspaces");
        M->Fsyncfolders = SsElement(Reply, "syncfolders");
        M->Fdeleted = SsElement(Reply, "deleted");
        M->FmagicBriefcase = SsElement(Reply, "magicBriefcase");
        M->FwebArchive = SsElement(Reply, "webArchive");
        M->FmobilePhotos = SsElement(Reply, "mobilePhotos");
        M->Falbums = SsElement(Reply, "albums");
        M->FrecentActivities = SsElement(Reply, "recentActivities");
        M->FreceivedShares = SsElement(Reply, "receivedShares");
        M->FpublicLinks = SsElement(Reply, "publicLinks");
        Flimit = SsLeadingNumber(SsElement(Reply, "limit"));
        Fusage = SsLeadingNumber(SsElement(Reply, "usage"));
        FmaximumPublicLinkSize = int32_t(std::min<int64_t>(
            INT32_MAX, SsLeadingNumber(SsElement(Reply, "maximumPublicLinkSize"))));
        M->Flimit = Flimit;
        M->Fusage = Fusage;
        M->FmaximumPublicLinkSize = FmaximumPublicLinkSize;
        Result = FSessionData && FSessionData->Username == M->Fusername;
      }
    } catch (const EQVFTPCanceled&) {
      throw;
    } catch (const Exception& E) {
      if (EnsureThreadProtocolLog())
        LogCloudLine(u"TOrbSugarSyncDrive.TestTokens" + CloudExceptionText(E));
    }
  }
  if (!Result) {
    // An abort never clears the tokens.
    TCloudHost::RaiseIfAbortingHook(u"TT8");
    SetTokens(UnicodeString(), UnicodeString(), UnicodeString(), UnicodeString(), UnicodeString());
  }
  return Result;
}
