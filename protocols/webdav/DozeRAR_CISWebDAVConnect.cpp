// The WebDAV adapter's settings, URLs, connection, client events, the
// retry decision and the failure kinds; its registration.
#include <algorithm>
#include <cstdlib>

#include "DozeRARTraverser.h"
#include "WebDavProtocol.h"
#include "DozeRAR_CISWebDAV.h"
#include "Hex.h"
#include "QVAnsiStringUtils.h"
#include "QVAnsiStrings.h"
#include "QVGlobal.h"
#include "LogWords.h"
#include "QVMimeTypes.h"
#include "RemotePaths.h"
#include "QVUtilsSettings.h"
#include "RemoteSideRegistration.h"
#include "SideRegistry.h"
#include "SysUtils.h"

namespace {

// Adds the apostrophe to the set of UrlPathEncoded; DavEncodePath passes this test to the encoder
// for its bytes.
bool EncodedInPath(unsigned char C) {
  return C == '\'' || UrlPathEncoded(C);
}

// Compares case exactly, so callers that want any case pass upper-cased text and an upper-case
// Part.
bool Has(const AnsiString& S, const char* Part) {
  return S.find(Part) != AnsiString::npos;
}

// The log-in of an http URL is percent-escaped where it holds bytes a URL
// cannot ("@", ":", "/", blanks): the server is given the bytes themselves.
// A "%" not followed by two hex digits, and "%00", stay as they are.
AnsiString UnescapedLogin(const AnsiString& S) {
  AnsiString R;
  R.reserve(S.size());
  for (size_t i = 0; i < S.size(); ++i) {
    // Hi is looked up only when two more bytes follow, and Lo only when Hi is a digit, so no read
    // goes past the end.
    const int Hi = S[i] == '%' && i + 2 < S.size() ? HexDigitValue(S[i + 1]) : -1;
    const int Lo = Hi >= 0 ? HexDigitValue(S[i + 2]) : -1;
    // Example: "%40" gives Hi 4 and Lo 0, so byte 64, "@". The sum is 0 only for "%00", which is
    // thereby kept. Decoded bytes are not looked at again: "%2540" ends as "%40".
    if (Lo >= 0 && Hi + Lo > 0) {
      R += char(Hi * 16 + Lo);
      i += 2;
    } else {
      R += S[i];
    }
  }
  return R;
}

} // namespace

AnsiString DavEncodePath(const AnsiString& Path) {
  return PercentEncodeWhere(Path, EncodedInPath);
}

TdmCISWebDAV::TdmCISWebDAV(int32_t LibNum) : TheLibNum(LibNum) {
  QueriedTimeIsUtc = true;
  QueriedTimeOfDay = true;
}

TdmCISWebDAV::~TdmCISWebDAV() = default;

// Gives a new client its defaults and hooks. Log-in, port, proxy and certificates come only from
// FTPSetParameters, so a client made anew lacks them until that runs again. The callbacks capture
// this, which is sound because the adapter owns the client.
void TdmCISWebDAV::CreateWebDAVObject() {
  Authenticated = false;
  QVWebDAV1 = std::make_unique<TQVWebDav>(TheLibNum, this, nullptr);
  TQVWebDav& D = *QVWebDAV1;
  D.Depth = wdResourceAndChildren;
  D.CharSet = "utf-8";
  D.SetUserAgent("QuorvantaCL " QV_VERSION);
  D.SetMaxAuthRetries(2);
  D.SetAuthenticationType(qvatBasic);
  D.SetOnProgress([this](TQVHttpBase*, int64_t P, int64_t) { SendProgress(P); });
  D.SetOnHttpResponse([this](TQVHttpBase*, const std::string& M, const std::string& U,
                             const TQVHeaderLines& H, TStream*) { ReceiveResponse(M, U, H); });
  D.SetOnHttpRedirect([this](TQVHttpBase*, const TQVHeaderLines& Req, int, const std::string& Loc,
                             const TQVHeaderLines&, std::string& Method, bool& CanRedirect,
                             bool& Handled) { Redirect(Req, Loc, Method, CanRedirect, Handled); });
  D.OnGetPropertyValues = [this](TObject*, TQVWebDAVProperty&, const AnsiString& X) {
    const AnsiString Head = "<quota-available-bytes> = ";
    // Free space arrives as a text line among the property values: "<quota-available-bytes> =
    // 1048576" sets FreeSpace to 1048576. A value that is no number gives -1, the same as
    // FTPConnect sets before anything is known.
    if (X.compare(0, Head.size(), Head) == 0) {
      const AnsiString V = X.substr(Head.size(), 100);
      FreeSpace = StrToInt64Def(Trim(FromNative(std::string(V))), -1);
    }
  };
  D.HTTPObject()->SetMimeTypeLookup(
      [](const std::string& Name) { return std::string(MimeTypeForFileName(FromNative(Name))); });
}

// Makes the client on first use. Methods that only stop or close test QVWebDAV1 instead, so that
// they do not create one just to end it.
TQVWebDav& TdmCISWebDAV::Client() {
  if (!QVWebDAV1) CreateWebDAVObject();
  return *QVWebDAV1;
}

// Carries the profile's settings into the client and the adapter's own fields; it sends no
// request. CaFile is read here, so it must be set before this call.
void TdmCISWebDAV::FTPSetParameters(const TFTPConnectParameters& Params, TFTPSettings& Settings,
                                    bool& ForceUTCAlways) {
  // Every time the server gives is UTC.
  ForceUTCAlways = true;
  TQVWebDav& D = Client();
  // Assigned afresh from the profile; ReceiveResponse may still turn it on later when the server's
  // answer names such a server.
  CrushFTP = Settings.FTPSetTimestamp == 2;
  Humyo = Has(UpperCaseAnsi(Params.Server), "HUMYO.");
  // A server known to refuse MKCOL of a URL that ends in "/": a program
  // setting names its domain, so that no folder is first asked for in vain.
  const AnsiString NoSlashDomain =
      UpperCaseAnsi(WideToUTF8(Trim(ReadSettingString(u"WebDAVMKCOLWithoutSlashDomain", u"Main"))));
  if (!NoSlashDomain.empty() && Has(UpperCaseAnsi(Params.Server), NoSlashDomain.c_str()))
    AvoidTrailingSlashForMKCOL = true;
  FTPSettings = Settings;
  Aborting = false;
  // Names in URLs are UTF-8 unless the profile keeps the server's own set.
  if (!(FTPSettings.FTPFlags & davfNoAutoUTF8)) {
    // FTPSettings was copied from Settings above, and the traverser holds a copy of its own, so
    // the flag has to be set in all three or they would disagree about the encoding of names.
    FTPSettings.FTPFlags |= davfUTF8Names;
    Settings.FTPFlags |= davfUTF8Names;
    if (tQVFTPFolderTraverse* T = Traverser()) T->FTPSettings.FTPFlags |= davfUTF8Names;
  }
  MaxRetries = 5;
  // This marker stands for a side without a log-in: the client gets empty credentials, and
  // LoginUser and LoginPassword below stay empty too.
  if (Params.User == "**none!!**") {
    D.SetUserName(AnsiString());
    D.SetPassword(AnsiString());
  } else {
    D.SetUserName(UnescapedLogin(Params.User));
    D.SetPassword(UnescapedLogin(Params.Password));
  }
  TheServer = Params.Prefix + Params.Server;
  // Kept as the profile writes them, still percent-escaped, unlike the decoded forms given to the
  // client. Comparisons between two sides must therefore use these fields on both.
  LoginUser = Params.User == "**none!!**" ? AnsiString() : Params.User;
  LoginPassword = Params.User == "**none!!**" ? AnsiString() : Params.Password;
  const bool Https = UpperCaseAnsi(Params.Prefix) == "HTTPS://";
  // For plain http, 21, 22 and values up to 0 count as no choice of port: 21 becomes 80, while
  // 8080 stays 8080.
  if (Https)
    D.SetPort(443);
  else
    D.SetPort(Settings.FTPPort == 21 || Settings.FTPPort == 22 || Settings.FTPPort <= 0
                  ? 80
                  : Settings.FTPPort);
  D.SetTimeout(Params.TimeoutMs);
  // Replaces the Basic default of CreateWebDAVObject: 0 lets the client detect the method, 2 is
  // NTLM, 3 is Digest, and other values stay with Basic.
  switch (Settings.SSHAuth) {
  case 0:
    D.SetAuthenticationType(qvatAutoDetect);
    break;
  case 2:
    D.SetAuthenticationType(qvatNTLM);
    break;
  case 3:
    D.SetAuthenticationType(qvatDigest);
    break;
  default:
    D.SetAuthenticationType(qvatBasic);
  }
  D.SetUseExpect100((Settings.FTPFlags & davfExpect100) != 0);
  // Zero or less keeps the number the client already has, 2 from its creation.
  if (Settings.AuthRetries > 0) D.SetMaxAuthRetries(Settings.AuthRetries);
  // Only TLS: the older versions are refused by the engine whatever is asked.
  D.SetSSLVersions(QVSSLSet(qvTLS));
  D.SetAllowBasicOverHttp((Settings.FTPFlags & davfBasicOverHttp) != 0);
  if (Settings.ProxyType > 0) {
    TQVHttpBase& H = *D.HTTPObject();
    H.SetProxyPassword(Settings.sProxyPassword);
    H.SetProxyPort(Settings.ProxyPort);
    H.SetProxyServer(Settings.sProxyHost);
    H.SetProxyUsername(Settings.sProxyUser);
    H.SetProxyAuthentication(Settings.ProxyType == 1 ? qvatAutoDetect : qvatBasic);
  }
  D.HTTPObject()->SetCaFile(CaFile);
  D.HTTPObject()->SetLog([this](const std::string& L) { Log(L); });
}

// Opens nothing: it resets what belongs to one connection and checks that a server is named.
// FirstAttempt lets the first property request try other bodies again, and KnownFolders must go
// because folders proven earlier may have vanished since.
void TdmCISWebDAV::FTPConnect(int32_t, bool, bool) {
  Aborting = false;
  FirstAttempt = true;
  FreeSpace = -1;
  KnownFolders.clear();
  if (TrimAnsi(TheServer).empty())
    throw ESideError(TSideErrorKind::GiveUp, u"WebDAV: no server specified in the URL.", 161);
}

void TdmCISWebDAV::FTPDisconnect() {
  if (!QVWebDAV1) return;
  FilesSynced = 0;
  // An error while closing is dropped: this also runs between retries through ResetConnection,
  // where it would otherwise replace the failure being handled.
  try {
    QVWebDAV1->Close();
  } catch (const std::exception&) {
  }
}

void TdmCISWebDAV::ResetConnection() {
  if (!QVWebDAV1) return;
  QVWebDAV1->Reset();
  FTPDisconnect();
}

void TdmCISWebDAV::FTPAbort() {
  // Set before the client is stopped, so that when the running request ends with an error,
  // HandleSocketError and Fail already see a stop and neither retry nor report a network failure.
  Aborting = true;
  if (QVWebDAV1) QVWebDAV1->Abort();
  Authenticated = false;
}

void TdmCISWebDAV::FTPRecover() {
  Aborting = false;
  Authenticated = false;
  ResetConnection();
  // Without this the client would keep the stop that FTPAbort gave it, although the adapter's own
  // flag is already cleared.
  if (QVWebDAV1) QVWebDAV1->ResetAbortFlag();
  TdmDozeRAR_Base::FTPRecover();
}

void TdmCISWebDAV::SetFTPTimeout(int32_t timeout) {
  Client().SetTimeout(timeout);
}

void TdmCISWebDAV::RaiseIfAborting() {
  if (Aborting || EnquireAbort()) throw EQVFTPCanceled(u"Operation abgebrochen");
}

AnsiString TdmCISWebDAV::MakeFullPath(const AnsiString& Path) const {
  // An absolute path is returned untouched, doubled slashes included; only paths joined to the
  // current folder are tidied.
  if (!Path.empty() && Path[0] == '/') return Path;
  if (!FTPCurrentDir.empty() && FTPCurrentDir != "/") {
    AnsiString R = FTPCurrentDir + "/" + Path;
    // Repeats until no pair is left: "/a/" and "b" join to "/a//b" and become "/a/b".
    for (size_t P; (P = R.find("//")) != AnsiString::npos;)
      R.erase(P, 1);
    return R;
  }
  return "/" + Path;
}

AnsiString TdmCISWebDAV::MakeURL(const AnsiString& APath, bool isFolder, bool WithServer) const {
  const AnsiString Path = MakeFullPath(APath);
  AnsiString R;
  if (WithServer) {
    R = TrimAnsi(TheServer);
    if (R.empty())
      throw ESideError(TSideErrorKind::GiveUp, u"WebDAV: no server specified in the URL.", 161);
  }
  if (!Path.empty() && Path != "/") {
    const bool Slash = Path[0] == '/';
    if (!Slash && (R.empty() || R.back() != '/')) R += '/';
    // One of the two slashes is dropped where the server text already ends in one, so the join
    // never doubles it.
    R += DavEncodePath(Slash && !R.empty() && R.back() == '/' ? Path.substr(1) : Path);
  } else if (R.empty()) {
    R = "/";
  }
  // Runs last so that the root gets its slash as well, and adds none where one stands already.
  if (isFolder && (R.empty() || R.back() != '/')) R += '/';
  return R;
}

// Redirect throws EQVFTPNoRedirection for most methods; the status codes cover a redirect that
// arrives as an HTTP error. The new address itself is not compared. Test the exception as caught
// inside the step, since Fail turns both kinds into ESideError.
bool IsFolderRedirect(const std::exception& E) {
  if (dynamic_cast<const EQVFTPNoRedirection*>(&E)) return true;
  const auto* H = dynamic_cast<const EQVSocketOrHttpError*>(&E);
  return H &&
         (H->ErrorCode == 301 || H->ErrorCode == 302 || H->ErrorCode == 307 || H->ErrorCode == 308);
}

// Decides for WithRetries: true means the wait is over and the connection reset, false means the
// caller reports E. It may also throw, when the storage is full, since repeating cannot help
// there.
bool TdmCISWebDAV::HandleSocketError(const EQVSocketOrHttpError& E, int32_t RetryNumber) {
  Authenticated = false;
  // RetryNumber 0 to 4 may be repeated with MaxRetries 5, so a step runs at most six times.
  if (RetryNumber >= MaxRetries || Aborting || EnquireAbort()) return false;
  const int64_t Code = E.ErrorCode;
  if (Code == 413 || Code == 507)
    throw EQVFTPAllocationExceeded(u"Der Online-Speicherplatz ist voll.");
  if (Code == -1) ResetConnection();
  const AnsiString Msg = UpperCaseAnsi(E.what());
  const bool Candidate = Code == 10049 || Code == 10022 || Code == 10053 || Code == 10054 ||
                         Code == 10038 || Code == 423 || Code == 429 || Code == 500 ||
                         Code == 502 || Code == 503 || Has(Msg, "SOCKET ERROR") ||
                         Has(Msg, "PROXY ERROR") || Has(Msg, "INTERNAL SERVER") ||
                         std::string(E.what()) == "Bad server response";
  // The text tests above can match a timeout too, so 10060 is excluded by its code: each
  // repetition could cost a whole timeout again.
  if (!Candidate || Code == 10060) return false;
  // The wait ends early when the run stops.
  for (int64_t Left = int64_t(RetryNumber) * RetryNumber * RetryWaitUnitMs; Left > 0; Left -= 100) {
    if (Aborting || EnquireAbort()) return false;
    Sleep(uint32_t(std::min<int64_t>(Left, 100)));
  }
  ResetConnection();
  // The number logged is that of the attempt about to start: the first failure has RetryNumber 0
  // and announces attempt 2.
  Log("WebDAV: attempt " + std::to_string(RetryNumber + 2) + " after: " + E.what());
  return !Aborting;
}

// Never returns. Kinds already decided pass through first, so a failure raised deeper keeps its
// kind and code; then a stop outranks whatever error it caused.
void TdmCISWebDAV::Fail(const AnsiString& Path, const std::exception& E, bool Folder) {
  if (const auto* S = dynamic_cast<const ESideError*>(&E)) throw *S;
  if (const auto* C = dynamic_cast<const EQVFTPCanceled*>(&E)) throw *C;
  if (const auto* F = dynamic_cast<const EQVFTPAllocationExceeded*>(&E)) throw *F;
  if (Aborting) throw EQVFTPCanceled(u"Operation abgebrochen");
  const UnicodeString Shown = Raw2Wide(Path);
  const UnicodeString Words = FromNative(E.what());
  auto Raise = [&](TSideErrorKind K, const UnicodeString& Msg, int64_t Code) {
    throw ESideError(K, Msg, Code, Words);
  };
  if (const auto* H = dynamic_cast<const EQVSocketOrHttpError*>(&E)) {
    switch (H->ErrorCode) {
    case 404:
    case 410:
      // The code tells a folder from a file, as the Windows errors do: 3 is path not found, 2 is
      // file not found.
      Raise(TSideErrorKind::NotFound, u"Not found: " + Shown, Folder ? 3 : 2);
      break;
    // A missing parent folder.
    case 409:
      Raise(TSideErrorKind::NotFound, u"Folder not found: " + Shown + u": " + Words, 3);
      break;
    // The user name or password: no retry makes the server take them.
    case 401:
      Raise(TSideErrorKind::Refused,
            u"The server refused the log-in (user name or password): " + Shown + u": " + Words,
            1326);
      break;
    case 403:
    case 405:
      Raise(TSideErrorKind::Refused, u"Access denied: " + Shown + u": " + Words, 5);
      break;
    case 413:
    case 507:
      Raise(TSideErrorKind::Full, u"Der Online-Speicherplatz ist voll.", 112);
      break;
    default:
      break;
    }
    const int64_t C = H->ErrorCode;
    // Reached only by codes the switch left over. Socket errors, 10060 among them, are marked
    // Retry even though HandleSocketError gave up on them, so a later run may try again; other
    // codes, such as 400, give up.
    if (C < 0 || C >= 10000 || C == 408 || C == 423 || C == 429 || C >= 500)
      Raise(TSideErrorKind::Retry, Shown + u": " + Words, 55);
    Raise(TSideErrorKind::GiveUp, Shown + u": " + Words, 0);
  }
  // A certificate the trust refused.
  if (Has(UpperCaseAnsi(E.what()), "CERTIFICATE") || Has(UpperCaseAnsi(E.what()), "SSL SERVER"))
    Raise(TSideErrorKind::Refused, Shown + u": " + Words, 5);
  Raise(TSideErrorKind::GiveUp, Shown + u": " + Words, 0);
  throw; // not reached
}

// Step may run several times, so it must be repeatable, or BeforeRetry must restore its state, for
// instance by rewinding a stream. What BeforeRetry throws leaves here without passing through
// Fail.
void TdmCISWebDAV::WithRetries(const AnsiString& Path, bool Folder,
                               const std::function<void()>& Step,
                               const std::function<void()>& BeforeRetry) {
  // A stop ends the operation it came in; the next one starts afresh (the
  // clean-up after a stopped upload among them).
  Aborting = false;
  Client().ResetAbortFlag();
  for (int32_t Retry = 0;; ++Retry) {
    try {
      Client().SetBitsPerSec(0);
      Step();
      Authenticated = true;
      return;
    } catch (const EQVSocketOrHttpError& E) {
      bool Again = false;
      // HandleSocketError can throw itself, and the handler further down does not catch what is
      // thrown inside this one, so it is caught here to go through Fail as well.
      try {
        Again = HandleSocketError(E, Retry);
      } catch (const std::exception& X) {
        Fail(Path, X, Folder);
      }
      if (!Again) Fail(Path, E, Folder);
      if (BeforeRetry) BeforeRetry();
    } catch (const std::exception& E) {
      Authenticated = false;
      Fail(Path, E, Folder);
    }
  }
}

void TdmCISWebDAV::SendProgress(int64_t APosition) {
  // Small transfers stay silent: 8192 is the first position reported. Positions not above
  // LastSendProgress are dropped too, so the mark has to be back at 0 for a new transfer to report
  // from its beginning.
  if (APosition > 8191 && APosition > LastSendProgress) {
    LastSendProgress = APosition;
    NotifyFTPWork(APosition, 0, true);
  }
}

// Learns the kind of server from its Server header. The flags are only ever turned on here, so an
// answer without that header changes nothing.
void TdmCISWebDAV::ReceiveResponse(const std::string& AMethod, const std::string& AUrl,
                                   const TQVHeaderLines& AResponseHeader) {
  for (const std::string& L : AResponseHeader) {
    if (L.compare(0, 32, "Server: AppleDotMacServer-1B5411") == 0 ||
        L.compare(0, 34, "Server: AppleDotMacServer-CrushFTP") == 0 ||
        (L.compare(0, 24, "Server: CrushFTP Version") == 0 && L.size() > 25 &&
         L.substr(25, 5) >= "4.3.4"))
      CrushFTP = true;
    if (L.compare(0, 22, "Server: Microsoft-IIS/") == 0) {
      std::string V = L.substr(22, 16);
      // A decimal comma is read as a point, so "7,5" counts as 7.5. When no number can be read,
      // End stays at the start and the flag is left alone.
      std::replace(V.begin(), V.end(), ',', '.');
      char* End = nullptr;
      const double Version = std::strtod(V.c_str(), &End);
      if (End != V.c_str() && Version >= 7.0) UseWin32LastModifiedTime = true;
    }
  }
  Log("WEBDAV RESPONSE RECEIVED, Method: " + AMethod + ", URL=" + AUrl);
}

// Judges by the first line of the request, not by the method passed in. GET may follow the new
// address; DELETE and the remaining methods throw, which ends the request, and an empty header
// counts among those.
void TdmCISWebDAV::Redirect(const TQVHeaderLines& ARequestHeader, const std::string& ALocation,
                            std::string&, bool& CanRedirect, bool& Handled) {
  const std::string First = ARequestHeader.empty() ? std::string() : ARequestHeader.front();
  if (First.compare(0, 8, "CONNECT ") == 0) {
    Handled = true;
    return;
  }
  if (First.compare(0, 4, "GET ") == 0) {
    CanRedirect = true;
    Log("Trying to process redirect.");
    return;
  }
  if (First.compare(0, 7, "DELETE ") == 0) throw EQVFTPAccessDenied(u"CANNOT DELETE THIS FOLDER");
  // The base of the side is the profile's: a redirect never moves it.
  throw EQVFTPNoRedirection(u"Redirection not supported. The WebDAV server has a new address: " +
                            FromNative(ALocation));
}

// The answer can change during a connection: UseWin32LastModifiedTime is known only after a first
// response, and SetTimestampError overrides everything that speaks for setting times.
TCanSetTimestamp TdmCISWebDAV::FTPCanSetTimestamp() {
  if (!SetTimestampError &&
      (CrushFTP || FTPSettings.FTPSetTimestamp > 0 || UseWin32LastModifiedTime))
    return cstDefinitelySo;
  return cstNot;
}

// Registers one adapter per protocol number, paired with its HTTP library, and a single side
// shared by all three.
void RegisterWebDavSide() {
  // What its profiles and settings texts hold of it.
  RegisterWebDavProtocols();
  for (const auto& [Method, Lib] : {std::pair{4, 1}, std::pair{5, 2}, std::pair{10, 3}}) {
    // Copied into a plain variable because a structured binding cannot be captured by a lambda
    // before C++20.
    const int32_t L = Lib;
    RegisterAdapter(Method,
                    [L](tQVFTPFolderTraverse&) -> TdmDozeRAR_Base* { return new TdmCISWebDAV(L); });
  }
  TSideRegistration R = RemoteSideRegistration(skWebDAV);
  // These replace the defaults for remote sides and must agree with the adapter's own answers:
  // CanGetMD5 and FTPCanResume return false there.
  R.Capabilities.Rename = TRenameAbilities::All();
  R.Capabilities.Hashes = false;
  R.Capabilities.Resume = false;
  // HTTP dates carry whole seconds.
  R.Capabilities.TimePrecision = 10000000;
  RegisterSide(std::move(R));
}
