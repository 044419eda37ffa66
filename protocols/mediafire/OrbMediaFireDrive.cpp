/*
 * Runs the MediaFire session and signs its calls. DoAuth trades the user's e-mail address and
 * password for a token, a secret key and a time. CallSignature mixes key and time into the
 * signature of a call, and ProcessNewKey moves the key on when a reply asks for it, so replies
 * have to be processed in the order of the calls. SignedGet ties these together and logs in once
 * more after a failure, coordinated through a state that the drives of the process share. The XML
 * helpers parse the reply text anew on each call and keep nothing.
 */
#include "OrbMediaFireDrive.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <random>

#include "CloudHost.h"
#include "CloudHttp.h"
#include "CloudSession.h"
#include "ExternalProtocolBase.h"
#include "MediaFireXml.h"
#include "OrbProtocol.h"
#include "QVMD5Utils.h"
#include "SyncProtocolSharedTypes.h"

namespace {

// What every MediaFire drive of the process shares: one drive at a time
// logs in again after a failed request while the others wait for it.
struct TMediaFireReauthState {
  // Guards the fields below. SignedGet keeps it through the pause and the new log-in, so other
  // drives also block on it during that time.
  std::recursive_mutex Lock;
  // Raised by a first failure and lowered by the next answered call, by ClearRequestFailed or by
  // age. A failure that finds it raised is not tried again.
  bool RequestFailed = false;
  // Set once the log-in was tried, even when that log-in failed with an ordinary error.
  bool ReauthDone = false;
  int64_t FailedAtMs = 0;
  // Compared with this and never dereferenced, so it may outlast the drive it names.
  const void* ReauthDrive = nullptr;
};

// A function-local static is built on first use, and the language makes that first use
// thread-safe.
TMediaFireReauthState& ReauthState() {
  static TMediaFireReauthState S;
  return S;
}

// Steady time does not jump when the system clock is set. Its values mean something only as
// differences within this process.
int64_t MediaFireNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

AnsiString LowerAsciiText(AnsiString S) {
  for (char& C : S)
    if (C >= 'A' && C <= 'Z') C = char(C - 'A' + 'a');
  return S;
}

// The service's numbers for a session it does not know and a signature
// that does not match: a new log-in mends both.
bool SessionRefused(int32_t Number) {
  return Number == 105 || Number == 127;
}

} // namespace

// ---------------------------------------------------------------------------
// Items

void TMediaFireItem::Assign(TCustomCloudItem& Source) {
  // An item of another class hands over just the base fields; Link and Hash then keep what they
  // had.
  TCustomCloudItem::Assign(Source);
  if (auto* M = dynamic_cast<TMediaFireItem*>(&Source)) {
    Link = M->Link;
    Hash = M->Hash;
  }
}

// The form is the link, a line feed, then the hash. Link "L" without a hash gives "L" and a line
// feed, which SetServerSpecificData splits back into "L" and an empty hash.
UnicodeString TMediaFireItem::GetServerSpecificData() const {
  if (Link.empty() && Hash.empty()) return UnicodeString();
  return Link + u"\n" + UTF8Decode(Hash);
}

AnsiString TMediaFireItem::ListedHash() const {
  // 64 hexadecimal digits, compared as ListedHashOf writes them.
  return Hash.size() == 64 ? UTF8Encode(LowerCase(UTF8Decode(Hash))) : AnsiString();
}

// The first line feed splits the text. Without one the whole text is the link and the hash is
// emptied, so no old hash survives beside a new link.
void TMediaFireItem::SetServerSpecificData(const UnicodeString& Value) {
  const size_t P = Value.find(u'\n');
  Link = Value.substr(0, P);
  Hash = P == UnicodeString::npos ? AnsiString() : UTF8Encode(Value.substr(P + 1));
}

// ---------------------------------------------------------------------------
// The drive

TOrbMediaFireDrive::TOrbMediaFireDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive)
    : TCloudWithoutChanges<TCustomCloudStorage>(AOwner, AMainDrive) {
  // Just the settings part is copied: token, key and time are not, so a drive without a token logs
  // in for itself on its first GetSessionToken. Without a main drive the cast gives null and the
  // defaults stay.
  if (auto* M = dynamic_cast<TOrbMediaFireDrive*>(AMainDrive)) {
    static_cast<TMediaFireSettings&>(*this) = *M;
  }
}

TCustomCloudItems* TOrbMediaFireDrive::CreateCloudItems() {
  return new TMediaFireItems(this, nullptr);
}

TCustomCloudItem* TOrbMediaFireDrive::CreateCloudItem(TCustomCloudItems* ACollection) {
  return new TMediaFireItem(ACollection);
}

// ---------------------------------------------------------------------------
// XML replies

AnsiString TOrbMediaFireDrive::RootXMLValue(const AnsiString& Reply, const AnsiString& Name) {
  // Looks at direct children of the document element alone. A missing element and an empty one
  // both give an empty text, while a reply without a document element raises.
  IXMLDomDocument Doc;
  Doc.loadXML(Reply);
  IXMLDomNode* Root = mediafire_xml::DocElement(Doc);
  CheckError(Root != nullptr, "XML Root not found");
  IXMLDomNode* N = mediafire_xml::Child(Root, Name);
  return N ? N->Text() : AnsiString();
}

// Searches every depth and takes the first match. With "key" nested inside "doupload",
// RootXMLValue finds nothing and this finds it.
AnsiString TOrbMediaFireDrive::FindXMLValue(const AnsiString& Reply, const AnsiString& Name) {
  IXMLDomDocument Doc;
  Doc.loadXML(Reply);
  IXMLDomNode* Root = mediafire_xml::DocElement(Doc);
  CheckError(Root != nullptr, "XML Root not found");
  IXMLDomNode* N = mediafire_xml::Find(Root, Name);
  return N ? N->Text() : AnsiString();
}

TMediaFireReplyError TOrbMediaFireDrive::ReplyError(const AnsiString& Reply) {
  TMediaFireReplyError R;
  IXMLDomDocument Doc;
  Doc.loadXML(Reply);
  IXMLDomNode* Root = mediafire_xml::DocElement(Doc);
  // A reply without a document element gives number 0 and no message instead of raising. Zero is
  // neither a refused session nor a final error, so callers treat it as an ordinary failure.
  if (!Root) return R;
  if (IXMLDomNode* N = mediafire_xml::Child(Root, "error"))
    R.Number = int32_t(StrToInt64Def(UTF8Decode(N->Text()), 0));
  if (IXMLDomNode* N = mediafire_xml::Child(Root, "message"))
    R.Message = UTF8DecodeLenient(N->Text());
  return R;
}

UnicodeString TOrbMediaFireDrive::MaskedReply(const AnsiString& Reply) {
  AnsiString S = Reply;
  for (const char* Name : {"session_token", "secret_key", "ekey", "pkey"}) {
    const AnsiString Open = AnsiString("<") + Name + ">", Close = AnsiString("</") + Name + ">";
    // The search resumes one character past the tag just handled, so repeated elements are masked
    // too: "<ekey>abc</ekey>" becomes "<ekey>***</ekey>".
    for (size_t P = S.find(Open); P != AnsiString::npos; P = S.find(Open, P + 1)) {
      const size_t From = P + Open.size(), To = S.find(Close, From);
      if (To == AnsiString::npos) break;
      S.replace(From, To - From, "***");
    }
  }
  return MaskCloudLogText(UTF8DecodeLenient(S));
}

// To be called once for each signed reply and before the next signature. Skipped or doubled, it
// leaves this key out of step with the service's, and the next call is refused for its signature.
void TOrbMediaFireDrive::ProcessNewKey(const AnsiString& Reply) {
  CheckError(!Reply.empty(), "XML param is empty");
  if (RootXMLValue(Reply, "new_key") == "yes") RenewSecretKey();
}

// ---------------------------------------------------------------------------
// Signatures

AnsiString TOrbMediaFireDrive::CallSignature(const AnsiString& PathAndQuery) const {
  // The text must match the bytes sent, from "/api" up to but without "&signature=". With key
  // 16807 it begins with "167", as 16807 mod 256 is 167; after one renewal the key is 282475249
  // and it begins with "241".
  const AnsiString Text = UTF8Encode(IntToStr(FSecretKey % 256)) + FTime + PathAndQuery;
  return UTF8Encode(UpperCase(UTF8Decode(MD5HexOfAnsi(Text))));
}

AnsiString TOrbMediaFireDrive::SessionSignature(const UnicodeString& Email,
                                                const UnicodeString& Password,
                                                const UnicodeString& AppID,
                                                const UnicodeString& APIKey) {
  TCloudSHA1Context C;
  // The parts are joined as they are, with no separators and no URL encoding, although the
  // log-in's address carries them encoded.
  const AnsiString Text = UTF8Encode(Email + Password + AppID + APIKey);
  C.Update(Text.data(), Text.size());
  return LowerAsciiText(C.FinalHex());
}

// Key 1 becomes 16807, then 282475249. The modulus is prime, so a key from 1 to 2147483646 never
// turns into 0, which stands for "no session". Key 0 would stay 0.
void TOrbMediaFireDrive::RenewSecretKey() {
  // Below 2^31 the product stays far below 2^63.
  FSecretKey = (FSecretKey * 16807) % 2147483647;
}

// Lowering this one flag is enough to end the waits in SignedGet, whichever drive raised it.
void TOrbMediaFireDrive::ClearRequestFailed() {
  TMediaFireReauthState& S = ReauthState();
  std::lock_guard<std::recursive_mutex> L(S.Lock);
  S.RequestFailed = false;
}

// ---------------------------------------------------------------------------
// Session

UnicodeString TOrbMediaFireDrive::GetSessionToken() {
  // A log-in here also replaces the key and the time. Callers therefore build the text with the
  // token first and call CallSignature afterwards.
  if (FSessionToken.empty()) DoAuth(true);
  return FSessionToken;
}

AnsiString TOrbMediaFireDrive::GetReply(const UnicodeString& Url, int32_t& Status,
                                        bool ImmediateRetries, int32_t TimeoutSeconds) {
  AnsiString Reply;
  Status = 0;
  // The service answers a refused call with its XML and a status of 4xx:
  // the reply's words are what tell why.
  DuzHttpsPut(Url, TCoreCloudHeaders(), "", cbhcGet, Status, nullptr, nullptr, nullptr,
              {400, 401, 403, 404, 409}, "", ImmediateRetries, nullptr, false, false, "", true,
              &Reply, TimeoutSeconds, nullptr, nullptr);
  return Reply;
}

void TOrbMediaFireDrive::DoAuth(bool /*AutoOpenURL*/) {
  try {
    // The old session is dropped before anything can fail, so AuthCompleted stays false until a
    // log-in has gone through.
    FSecretKey = 0;
    FSessionGoodAtMs = 0;
    FSessionToken.clear();
    CheckError(FSessionData != nullptr, "DoAuth without a session");
    if (AppID.empty())
      throw EQVFTPErrorDoNotRetry(
          u"MediaFire: the setting MediaFireAppID (section Main) is empty: the program needs "
          u"the ID of a MediaFire application");
    if (APIKey.empty())
      throw EQVFTPErrorDoNotRetry(
          u"MediaFire: the setting MediaFireAPIKey (section Main) is empty: the program needs "
          u"the API key of the MediaFire application");
    const UnicodeString& Email = FSessionData->Username;
    const UnicodeString& Password = FSessionData->Password;
    if (Email.empty()) throw EQVFTPErrorDoNotRetry(u"MediaFire: the side has no user (e-mail)");
    const AnsiString Sig = SessionSignature(Email, Password, AppID, APIKey);
    const UnicodeString Url = APIOrigin + u"/api/1.4/user/get_session_token.php?email=" +
                              URLEncode(Email) + u"&password=" + URLEncode(Password) +
                              u"&application_id=" + URLEncode(AppID) +
                              u"&token_version=2&signature=" + UTF8Decode(Sig);
    int32_t Status = 0;
    const AnsiString Reply = GetReply(Url, Status);
    IXMLDomDocument Doc;
    Doc.loadXML(Reply);
    IXMLDomNode* Root = mediafire_xml::DocElement(Doc);
    CheckError(Root != nullptr, u"XML bad format:" + MaskedReply(Reply));
    // Both the HTTP status and the result word must agree. A refusal is final, since the same
    // credentials would be refused again.
    if (Status != 200 || RootXMLValue(Reply, "result") != "Success") {
      const TMediaFireReplyError E = ReplyError(Reply);
      throw EQVFTPErrorDoNotRetry(u"MediaFire refused the log-in of " + Email + u" (error " +
                                  IntToStr(E.Number) + u", HTTP " + IntToStr(Status) + u"): " +
                                  E.Message);
    }
    IXMLDomNode* Token = mediafire_xml::Find(Root, "session_token");
    CheckError(Token != nullptr, "session_token node not found");
    IXMLDomNode* Key = mediafire_xml::Find(Root, "secret_key");
    CheckError(Key != nullptr, u"node secret_key not found in XML:" + MaskedReply(Reply));
    IXMLDomNode* Time = mediafire_xml::Find(Root, "time");
    CheckError(Time != nullptr, u"node 'time' not found in XML:" + MaskedReply(Reply));
    // Text that is no number becomes -1 and fails the range check. Key 0 would read as "no
    // session", and 2147483647 would become 0 at its first renewal.
    const int64_t K = StrToInt64Def(UTF8Decode(Key->Text()), -1);
    CheckError(K > 0 && K < 2147483647, "secret_key is not a key");
    // The fields are set only after all parts of the reply were found and checked, so token, key
    // and time belong to one log-in.
    FSessionToken = UTF8Decode(Token->Text());
    FSecretKey = K;
    FTime = Time->Text();
    // The log-in counts as an answered call, so TestTokens does not ask the service right after
    // it.
    FSessionGoodAtMs = MediaFireNowMs();
  } catch (const Exception& E) {
    FSecretKey = 0;
    FSessionToken.clear();
    LogException(u"DoAuth", E);
    throw;
  }
}

// Renews the token of a living session and falls back to a full log-in when there is no key or the
// service refuses the session. It uses GetReply, not SignedGet, and so stays out of the shared
// re-authentication.
bool TOrbMediaFireDrive::RefreshAccess(bool /*Force*/, bool& /*NeedToReauthenticate*/) {
  return WithFailureLogged(u"RefreshAccess", [&] {
    if (FSecretKey == 0) {
      DoAuth(true);
      return true;
    }
    const AnsiString PQ =
        "/api/1.4/user/renew_session_token.php?session_token=" + UTF8Encode(GetSessionToken());
    int32_t Status = 0;
    const AnsiString Reply = GetReply(
        APIOrigin + UTF8Decode(PQ) + u"&signature=" + UTF8Decode(CallSignature(PQ)), Status);
    // Checked before the result word, because a refused session is mended here while other errors
    // raise.
    if (SessionRefused(int32_t(StrToInt64Def(UTF8Decode(FindXMLValue(Reply, "error")), 0)))) {
      DoAuth(true);
      return true;
    }
    CheckError(Status == 200 && RootXMLValue(Reply, "result") == "Success",
               u"RefreshAccess Error:" + MaskedReply(Reply));
    ProcessNewKey(Reply);
    // A reply without a new token leaves the current one in use.
    const AnsiString T = RootXMLValue(Reply, "session_token");
    if (!T.empty()) FSessionToken = UTF8Decode(T);
    return true;
  });
}

// False means that the old session failed its test and DoAuth replaced it; a failing DoAuth
// raises. With the default of 60000 ms, a session that answered 59999 ms ago is taken as good and
// one of 60000 ms is tested.
bool TOrbMediaFireDrive::TestTokens() {
  if (FSecretKey == 0) {
    DoAuth(true);
    return true;
  }
  // The core asks before most steps; a session that has just answered
  // is not asked again.
  if (FSessionGoodAtMs != 0 && MediaFireNowMs() - FSessionGoodAtMs < SessionKnownGoodMs)
    return true;
  try {
    const AnsiString PQ =
        "/api/1.4/user/get_info.php?session_token=" + UTF8Encode(GetSessionToken());
    int32_t Status = 0;
    const AnsiString Reply = GetReply(
        APIOrigin + UTF8Decode(PQ) + u"&signature=" + UTF8Decode(CallSignature(PQ)), Status);
    // This failure and the next are caught below and lead to a new log-in rather than to the
    // caller.
    CheckError(!Reply.empty(), "HttpsGet empty responce");
    CheckError(Status == 200 && RootXMLValue(Reply, "result") == "Success",
               u"TestTokens Error:" + MaskedReply(Reply));
    ProcessNewKey(Reply);
    FSessionGoodAtMs = MediaFireNowMs();
    return true;
  } catch (const EQVFTPCanceled&) {
    throw;
  } catch (const Exception& E) {
    LogException(u"TestTokens", E);
  }
  DoAuth(true);
  return false;
}

// A first failure raises the shared flag, logs in and goes round again; a second one throws. A
// reply with an error status that is no session refusal is returned like a good one, so callers
// check the result word and pass the reply to ProcessNewKey themselves.
AnsiString TOrbMediaFireDrive::SignedGet(const AnsiString& PathAndQuery) {
  TMediaFireReauthState& S = ReauthState();
  for (;;) {
    // Another drive logs in again: its new session comes first. The wait
    // is bounded: a drive whose second try failed leaves the flag set, and
    // the others must not wait for a success that may never come.
    const int64_t Start = MediaFireNowMs();
    for (;;) {
      bool Wait;
      {
        std::lock_guard<std::recursive_mutex> L(S.Lock);
        // With the default limit, a flag older than 30000 ms is dropped by whichever drive sees it
        // first.
        if (S.RequestFailed && MediaFireNowMs() - S.FailedAtMs > ReauthWaitLimitMs) {
          S.RequestFailed = false;
          S.ReauthDone = false;
        }
        // The drive that logged in must not wait for itself: its next request is what lowers the
        // flag.
        Wait = S.RequestFailed && S.ReauthDrive != this;
      }
      // The second bound covers a flag that other drives keep raising anew.
      if (!Wait || MediaFireNowMs() - Start > ReauthWaitLimitMs) break;
      static thread_local std::minstd_rand Rnd{std::random_device()()};
      // Pauses of 100 to 199 ms, drawn per thread, keep waiting drives from asking in step.
      TCloudHost::Sleep(100 + int32_t(Rnd() % 100));
      TCloudHost::RaiseIfAbortingHook(u"WaitUntilUploadSlotFree");
    }
    bool Refused = false;
    UnicodeString Why;
    try {
      const AnsiString Text = PathAndQuery + "&session_token=" + UTF8Encode(GetSessionToken());
      const UnicodeString Url =
          APIOrigin + UTF8Decode(Text) + u"&signature=" + UTF8Decode(CallSignature(Text));
      int32_t Status = 0;
      // A failed request is repeated here, after a new log-in, not by the
      // core with the same signature.
      const AnsiString Reply = GetReply(Url, Status, false);
      const TMediaFireReplyError E = Status == 200 ? TMediaFireReplyError() : ReplyError(Reply);
      // An error about a file or folder also proves that the session lives, so it lowers the flag
      // too.
      if (Status == 200 || !SessionRefused(E.Number)) {
        FSessionGoodAtMs = MediaFireNowMs();
        std::lock_guard<std::recursive_mutex> L(S.Lock);
        S.RequestFailed = false;
        S.ReauthDone = false;
        S.ReauthDrive = nullptr;
        return Reply;
      }
      Refused = true;
      // Makes the next TestTokens ask the service instead of relying on an earlier answer.
      FSessionGoodAtMs = 0;
      Why = u"MediaFire refused the session (error " + IntToStr(E.Number) + u"): " + E.Message;
    } catch (const EQVFTPCanceled&) {
      throw;
    } catch (const Exception& E) {
      TCloudHost::RaiseIfAbortingHook(u"SHG");
      std::lock_guard<std::recursive_mutex> L(S.Lock);
      // A second failure leaves with its own exception type; only a first one goes on to the
      // log-in.
      if (S.RequestFailed) throw;
      Why = E.Message();
    }
    TCloudHost::RaiseIfAbortingHook(u"SHG");
    // Held to the end of this pass, over the pause and the log-in, so no two drives log in here at
    // once.
    std::lock_guard<std::recursive_mutex> L(S.Lock);
    // A request that failed without a refusal gets here with the flag up only if another drive
    // raised it since the check in the handler.
    if (S.RequestFailed) {
      if (Refused) throw EQVFTPErrorDoNotRetry(Why);
      throw EInternetError(Why);
    }
    S.RequestFailed = true;
    S.FailedAtMs = MediaFireNowMs();
    if (!S.ReauthDone) {
      NotifyLog(u"MediaFire: logging in again after: " + MaskCloudLogText(Why));
      TCloudHost::Sleep(ReauthPauseMs);
      // Set before the log-in so that this drive's next pass goes straight to its request.
      S.ReauthDrive = this;
      try {
        DoAuth(true);
      } catch (const EQVFTPCanceled&) {
        throw;
      } catch (const Exception& E) {
        // A failed log-in leaves the token empty. The next pass then logs in again through
        // GetSessionToken, and a failure there is the second one and throws.
        LogException(u"SignedGet", E);
      }
      S.ReauthDone = true;
    }
  }
}

// ---------------------------------------------------------------------------
// What the service does not offer here

void TOrbMediaFireDrive::UpdateProperties(TCustomCloudItem*, const UTF8String&,
                                          const UnicodeString&, TDateTime, PFileTime, PFileTime,
                                          PDateTime) {
  CheckError(false, "Cannot update properties with MediaFire protocol");
}

bool TOrbMediaFireDrive::FTPRename(TCustomCloudItem*, const UnicodeString&, TCustomCloudItem*,
                                   const UnicodeString&, PFileTime, PFileTime, TCustomCloudStorage*,
                                   bool) {
  throw EQVFTPErrorDoNotRetry(u"MediaFire sides do not rename or move");
}

TMD5 TOrbMediaFireDrive::GetMD5(const AnsiString&) {
  throw EQVFTPErrorDoNotRetry(u"MediaFire gives no MD5 of its files");
}

// Uploads go out as one POST and the log-in uses no OAuth, so these required overrides have
// nothing to do.
void TOrbMediaFireDrive::UploadChunk(int32_t, TCloudWorkerThread*) {}
void TOrbMediaFireDrive::ProcessOAuthGetCommand(void*, void*, void*) {}
void TOrbMediaFireDrive::ProcessOAuthCode(const AnsiString&) {}
