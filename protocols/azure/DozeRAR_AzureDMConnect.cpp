// The Azure adapter's settings, names, connection, container list, the
// retry rule and the failure kinds; its registration.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string_view>
#include <thread>

#include "DozeRARTraverser.h"
#include "AzureProtocol.h"
#include "DozeRAR_AzureDM.h"
#include "AzureUploadThread.h"
#include "HttpEngine.h"
#include "LogWords.h"
#include "QVGlobal.h"
#include "UserIO.h"
#include "SBWinAzureDataStorage.h"
#include "RemotePaths.h"
#include "RemoteReplacementServers.h"
#include "RemoteSideRegistration.h"
#include "SideRegistry.h"
#include "SysUtils.h"

namespace {

bool EncodedInAzurePath(unsigned char C) {
  return UrlPathEncoded(C) || std::string_view("[]`{}").find(char(C)) != std::string_view::npos;
}

// A query value also keeps no "=": a reader that splits at each one would
// take another value than the one signed.
bool EncodedInAzureQuery(unsigned char C) {
  return C == '=' || C == ';' || EncodedInAzurePath(C);
}

bool Has(const std::string& S, const char* Part) {
  return S.find(Part) != std::string::npos;
}

// Whether Bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool WellFormedUtf8(const AnsiString& Bytes) {
  const auto* P = reinterpret_cast<const unsigned char*>(Bytes.data());
  const size_t N = Bytes.size();
  for (size_t I = 0; I < N;) {
    const unsigned char C = P[I];
    size_t Len = 0;
    uint32_t Min = 0, Cp = 0;
    if (C < 0x80) {
      ++I;
      continue;
    } else if ((C & 0xE0) == 0xC0) {
      Len = 2, Min = 0x80, Cp = C & 0x1F;
    } else if ((C & 0xF0) == 0xE0) {
      Len = 3, Min = 0x800, Cp = C & 0x0F;
    } else if ((C & 0xF8) == 0xF0) {
      Len = 4, Min = 0x10000, Cp = C & 0x07;
    } else {
      return false;
    }
    if (I + Len > N) return false;
    for (size_t K = 1; K < Len; ++K) {
      if ((P[I + K] & 0xC0) != 0x80) return false;
      Cp = (Cp << 6) | (P[I + K] & 0x3F);
    }
    if (Cp < Min || Cp > 0x10FFFF || (Cp >= 0xD800 && Cp <= 0xDFFF)) return false;
    I += Len;
  }
  return true;
}

// The HTTP status a refused request of the client carries; 0 when none.
int32_t StatusOf(const std::exception& E) {
  if (const auto* A = dynamic_cast<const EElWinAzureDataStorageError*>(&E))
    if (A->SupplErrorCode >= 100 && A->SupplErrorCode < 600) return A->SupplErrorCode;
  const std::string M = E.what();
  const size_t P = M.find("failed with code ");
  if (P == std::string::npos) return 0;
  return int32_t(std::atoi(M.c_str() + P + 17));
}

// Cuts a port (1 to 65535) after the host off Host and returns it; "" and
// Host unchanged when there is none.
std::string TakeEndpointPort(std::string& Host) {
  const size_t Colon = Host.rfind(':');
  const size_t Bracket = Host.rfind(']');
  if (Colon == std::string::npos || (Bracket != std::string::npos && Colon < Bracket))
    return std::string();
  const std::string Digits = Host.substr(Colon + 1);
  if (Digits.empty() || Digits.size() > 5 ||
      !std::all_of(Digits.begin(), Digits.end(), [](char C) { return C >= '0' && C <= '9'; }))
    return std::string();
  const int32_t N = std::atoi(Digits.c_str());
  if (N < 1 || N > 65535) return std::string();
  Host.erase(Colon);
  return std::to_string(N);
}

bool IsEmulatorHost(const std::string& Host) {
  if (Host == "localhost" || (!Host.empty() && Host[0] == '[')) return true;
  return !Host.empty() && std::all_of(Host.begin(), Host.end(),
                                      [](char C) { return (C >= '0' && C <= '9') || C == '.'; });
}

// A signature's time ("2026-12-30T17:00:00Z" or a date alone) as seconds
// since 1970; false for another text.
bool SignatureTime(const std::string& Text, time_t& Out) {
  std::tm T{};
  int Y = 0, Mo = 0, D = 0, H = 0, Mi = 0, S = 0;
  char Tail = 0;
  const int N =
      std::sscanf(Text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &Y, &Mo, &D, &H, &Mi, &S, &Tail);
  if (N != 3 && N < 6) return false;
  T.tm_year = Y - 1900;
  T.tm_mon = Mo - 1;
  T.tm_mday = D;
  T.tm_hour = H;
  T.tm_min = Mi;
  T.tm_sec = S;
  Out = timegm(&T);
  return Out != time_t(-1);
}

std::string PercentDecoded(const std::string& S) {
  std::string R;
  for (size_t I = 0; I < S.size(); ++I) {
    if (S[I] == '%' && I + 2 < S.size() && std::isxdigit(static_cast<unsigned char>(S[I + 1])) &&
        std::isxdigit(static_cast<unsigned char>(S[I + 2]))) {
      R += char(std::stoi(S.substr(I + 1, 2), nullptr, 16));
      I += 2;
    } else {
      R += S[I];
    }
  }
  return R;
}

} // namespace

std::string AzureSignatureOfPassword(const std::string& Password) {
  std::string P = Password;
  if (P.compare(0, 7, "http://") == 0 || P.compare(0, 8, "https://") == 0) {
    const size_t Q = P.find('?');
    // A URL without a query signs nothing; taken as a key it fails to sign.
    if (Q == std::string::npos) return std::string();
    P = P.substr(Q + 1);
  } else if (!P.empty() && P[0] == '?') {
    P.erase(0, 1);
  } else if (P.find('&') == std::string::npos && P.compare(0, 4, "sig=") != 0) {
    return std::string();
  }
  const size_t Hash = P.find('#');
  if (Hash != std::string::npos) P.erase(Hash);
  return P;
}

std::string AzureSignatureItem(const std::string& Signature, const std::string& Name) {
  for (size_t From = 0; From <= Signature.size();) {
    size_t End = Signature.find('&', From);
    if (End == std::string::npos) End = Signature.size();
    const std::string Item = Signature.substr(From, End - From);
    const size_t Eq = Item.find('=');
    if (Eq != std::string::npos && Item.compare(0, Eq, Name) == 0)
      return PercentDecoded(Item.substr(Eq + 1));
    From = End + 1;
  }
  return std::string();
}

AnsiString EncodeAzurePath(const AnsiString& Path) {
  return PercentEncodeWhere(Path, EncodedInAzurePath);
}

AnsiString EncodeAzureQueryValue(const AnsiString& Value) {
  return PercentEncodeWhere(Value, EncodedInAzureQuery);
}

TAzureBlockPlan AzureBlockPlanFor(int64_t Size) {
  TAzureBlockPlan P;
  P.BlockSize = int64_t(16) << 20;
  P.Count = (Size + P.BlockSize - 1) / P.BlockSize;
  while (P.Count > 50000) {
    P.BlockSize *= 2;
    P.Count = (Size + P.BlockSize - 1) / P.BlockSize;
  }
  if (P.Count > 50000 || P.BlockSize > 104857600)
    throw Exception(u"File too large for this Azure API version: BlockCount=" + IntToStr(P.Count) +
                    u", BlockSize=" + IntToStr(P.BlockSize));
  return P;
}

int64_t AzureOneWriteLimit(int64_t SendBytesPerSec) {
  return SendBytesPerSec > 0 ? int64_t(64) << 20 : int64_t(16) << 20;
}

TAzureRetry AzureRetryKind(const std::exception& E) {
  // A certificate the trust refused, or a stop: no attempt cures either.
  if (dynamic_cast<const ENetCertificateRefused*>(&E) || dynamic_cast<const ENetAborted*>(&E) ||
      dynamic_cast<const EQVFTPCanceled*>(&E))
    return TAzureRetry::No;
  // A refusal of the service is final, whatever words it comes with; only
  // its passing failures are worth another attempt.
  if (const int32_t Status = StatusOf(E)) {
    if (Status >= 500 || Status == 408 || Status == 429) return TAzureRetry::Yes;
    return Status == 400 ? TAzureRetry::Once : TAzureRetry::No;
  }
  const std::string Msg = E.what();
  const std::string U = UpperCaseAnsi(Msg);
  if (Has(U, "BAD REQUEST")) return TAzureRetry::Once;
  for (const char* W :
       {"SOCKET", "CONNECTION", "OPERATION", "TIME", "COULD NOT", "HTTP REQUEST FAILED", "COMPLETE",
        "COMMUNICATION PROBLEM", "INTERNAL SERVER"})
    if (Has(U, W)) return TAzureRetry::Yes;
  for (const char* W : {"10060", "10061", "10058", "962", "1003", "CODE 500"})
    if (Has(Msg, W)) return TAzureRetry::Yes;
  if (dynamic_cast<const EHttpTransportError*>(&E)) return TAzureRetry::Yes;
  return TAzureRetry::No;
}

TdmAzure::TdmAzure() : LastProgresses(0) {
  FilePutBeginsWork = true;
  QueriedTimeIsUtc = true;
  QueriedTimeOfDay = true;
  FHTTPClient = std::make_unique<THttpEngine>();
  DataStorage = std::make_unique<TElWinAzureDataStorage>();
  SetUpClient(*DataStorage, *FHTTPClient);
  FHTTPClient->SetProgress([this](int64_t UpNow, int64_t, int64_t DownNow, int64_t) {
    EngineProgress(-1, Downloading ? DownNow : UpNow);
  });
}

TdmAzure::~TdmAzure() {
  // No thread outlives the adapter whose stream it reads.
  StopUploadThreads();
}

void TdmAzure::SetUpClient(TElWinAzureDataStorage& Client, THttpEngine& Engine) {
  Client.HTTPClient = &Engine;
  Client.AccountName = AccountName;
  if (!AccountURLRest.empty()) Client.AccountURLRest = AccountURLRest;
  Client.AccountKey =
      DataStorage && &Client != DataStorage.get() ? DataStorage->AccountKey : Client.AccountKey;
  Client.SharedAccessSignature = Signature;
  Client.DevMode = DevMode;
  Client.UseSSL = UseSSL;
  Client.Endpoint = Endpoint;
  Client.UsePadding = false;
  // Names come encoded already.
  Client.UseURLEncoding = false;
  Client.CacheControl = FTPSettings.CacheControlSeconds;
  Client.OnLog = [this](const std::string& L) { Log(L); };
  THttpSettings& S = Engine.Settings();
  S.CaFile = CaFile;
  // The system's CAs and the host name; a refused certificate only by the
  // user's explicit trust.
  uint16_t Port = uint16_t(FTPSettings.FTPPort > 0 && FTPSettings.FTPPort < 65536 &&
                                   FTPSettings.FTPPort != 21 && FTPSettings.FTPPort != 22
                               ? FTPSettings.FTPPort
                               : 443);
  // The adapter's and its block threads' engines ask one trust, one
  // certificate at a time.
  static std::mutex CertificateLock;
  S.VerifyHook = [Hook = SSLServerTrustHook(SSLTrust, Port)](const TTlsCertInfo& I) {
    std::lock_guard<std::mutex> L(CertificateLock);
    return Hook(I);
  };
  S.UserAgent = "QuorvantaCL";
  if (FTPSettings.ProxyType > 0) {
    S.Proxy.Kind = TNetProxy::Http;
    S.Proxy.Host = FTPSettings.sProxyHost;
    S.Proxy.Port = uint16_t(FTPSettings.ProxyPort);
    S.Proxy.User = FTPSettings.sProxyUser;
    S.Proxy.Password = FTPSettings.sProxyPassword;
  } else {
    S.Proxy = TNetProxy();
  }
  Engine.SetLog([this](const std::string& L) { Log(L); });
}

void TdmAzure::FTPSetParameters(const TFTPConnectParameters& Params, TFTPSettings& Settings,
                                bool& ForceUTCAlways) {
  FTPSettings = Settings;
  Aborting = false;
  ForceUTCAlways = true;
  ListingRetries = ReadRemoteConnectionSettings().Retries;
  // Blob names are UTF-8.
  FTPSettings.FTPFlags |= 1;
  // "account" or "account.rest of the blob endpoint's host".
  const std::string User = Params.User;
  const size_t Dot = User.find('.');
  AccountName = Dot == std::string::npos ? User : User.substr(0, Dot);
  AccountURLRest =
      Dot == std::string::npos ? std::string(AzurePublicBlobDomain) : User.substr(Dot + 1);
  UseSSL = (FTPSettings.FTPFlags & azfPlainHttp) == 0;
  // A port after the endpoint's host ("account.127.0.0.1:10000") names
  // the endpoint's port where a side has no port setting of its own (the
  // web GUI's dialog has none); it wins over the side's port.
  const std::string LoginPort = TakeEndpointPort(AccountURLRest);
  const int32_t P = FTPSettings.FTPPort;
  const bool OwnPort = !LoginPort.empty() || (P > 0 && P < 65536 && P != 21 && P != 22);
  const std::string Port = !LoginPort.empty() ? ":" + LoginPort
                           : OwnPort          ? ":" + std::to_string(P)
                                              : std::string();
  const std::string Scheme = UseSSL ? "https://" : "http://";
  // An emulator's endpoint (an address, not a name below the service's
  // domain) names the account in the path.
  DevMode = IsEmulatorHost(AccountURLRest);
  if (DevMode)
    Endpoint = Scheme + AccountURLRest + Port;
  else if (OwnPort || !UseSSL)
    Endpoint = Scheme + AccountName + "." + AccountURLRest + Port;
  else
    Endpoint.clear();
  // The password is the account's key or a shared access signature.
  Signature = AzureSignatureOfPassword(Params.Password);
  DataStorage->AccountKey = Signature.empty() ? std::string(Params.Password) : std::string();
  SignatureRights = AzureSignatureItem(Signature, "sp");
  // A stored access policy may grant what the token does not name.
  SignatureRightsKnown = !Signature.empty() && AzureSignatureItem(Signature, "si").empty();
  SetUpClient(*DataStorage, *FHTTPClient);
  if (Params.TimeoutMs > 0) FHTTPClient->Settings().TimeoutMs = std::max(Params.TimeoutMs, 10000);
  BucketName = Params.Server;
  BaseFolder = MakeFullPath(Params.BaseFolder.empty() ? AnsiString("/") : Params.BaseFolder);
  while (!BaseFolder.empty() && BaseFolder.back() == '/')
    BaseFolder.pop_back();
}

bool TdmAzure::BucketNameValid() const {
  try {
    TElWinAzureDataStorage::ValidateContainerName(BucketName);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void TdmAzure::ValidateFileName(const AnsiString& Name) {
  bool Bad = !WellFormedUtf8(Name);
  for (const char C : Name)
    if (static_cast<unsigned char>(C) < 0x20 || C == '\\' || C == 0x7F) Bad = true;
  if (Bad)
    throw EQVFTPErrorDoNotRetry(u"Cannot use this filename to Azure: " + UTF8DecodeLenient(Name));
}

void TdmAzure::CheckName(const AnsiString& Path) {
  try {
    ValidateFileName(MakeFullPath(Path));
  } catch (const EQVFTPErrorDoNotRetry& E) {
    throw ESideError(TSideErrorKind::GiveUp, E.Message(), 123);
  }
}

AnsiString TdmAzure::MakeFullPath(const AnsiString& Path) const {
  AnsiString R;
  if (!Path.empty() && Path[0] == '/') {
    R = Path;
  } else {
    R = FTPCurrentDir + "/" + Path;
    for (size_t P; (P = R.find("//")) != AnsiString::npos;)
      R.erase(P, 1);
  }
  size_t Lead = 0;
  while (Lead < R.size() && R[Lead] == '/')
    ++Lead;
  return R.substr(Lead);
}

bool TdmAzure::FolderKnown(const AnsiString& Full) const {
  if (Full.empty()) return true;
  if (BaseFolder.size() >= Full.size() && BaseFolder.compare(0, Full.size(), Full) == 0 &&
      (BaseFolder.size() == Full.size() || BaseFolder[Full.size()] == '/'))
    return true;
  return KnownFolders.count(Full) != 0;
}

void TdmAzure::FTPMakeDir(const AnsiString& AFolderName) {
  AnsiString Full = MakeFullPath(AFolderName);
  while (!Full.empty() && Full.back() == '/')
    Full.pop_back();
  // Nothing is written: the folder is a prefix of the blobs to come. A
  // blob's name is no folder.
  if (!Full.empty() && !FolderKnown(Full) && BlobExists(Full))
    throw ESideError(TSideErrorKind::GiveUp, u"A file has this name: " + UTF8DecodeLenient(Full),
                     267);
  for (size_t P = 0; P != AnsiString::npos; P = Full.find('/', P + 1))
    if (P > 0) KnownFolders.insert(Full.substr(0, P));
  if (!Full.empty()) KnownFolders.insert(Full);
}

void TdmAzure::FTPRemoveDir(const AnsiString& AFolderName) {
  AnsiString Full = MakeFullPath(AFolderName);
  while (!Full.empty() && Full.back() == '/')
    Full.pop_back();
  for (auto It = KnownFolders.begin(); It != KnownFolders.end();) {
    if (*It == Full || (It->size() > Full.size() && It->compare(0, Full.size(), Full) == 0 &&
                        (*It)[Full.size()] == '/'))
      It = KnownFolders.erase(It);
    else
      ++It;
  }
  // A folder goes with its last blob: one that still holds some stays, and
  // a blob is no folder to remove.
  if (Full.empty()) return;
  if (AnythingBelow(Full)) throw EQVFTPFolderNotEmpty(u"Ordner ist nicht leer");
  if (BlobExists(Full))
    throw ESideError(TSideErrorKind::GiveUp, u"Not a folder: " + UTF8DecodeLenient(Full), 267);
}

void TdmAzure::FTPChangeDir(const AnsiString& AFolder) {
  Aborting = false;
  if (AFolder.empty()) throw ESideError(TSideErrorKind::GiveUp, u"No folder named", 267);
  const AnsiString To = AFolder[0] == '/' ? AFolder : FTPCurrentDir + "/" + AFolder;
  AnsiString Full = MakeFullPath(To);
  while (!Full.empty() && Full.back() == '/')
    Full.pop_back();
  // A folder is there while a blob lies below it.
  if (!FolderKnown(Full)) {
    if (!AnythingBelow(Full))
      throw ESideError::FolderNotFound(u"Folder not found: " + UTF8DecodeLenient(Full));
    KnownFolders.insert(Full);
  }
  FTPCurrentDir = To;
}

bool TdmAzure::StopRequested() {
  return Aborting || EnquireAbort();
}

void TdmAzure::CheckAborting() {
  if (StopRequested()) throw EQVFTPCanceled(u"Operation abgebrochen");
}

void TdmAzure::FTPAbort() {
  // From any thread: the block threads stop their requests themselves.
  Aborting = true;
  FHTTPClient->Abort();
}

bool TdmAzure::RetryAfterWait(const std::exception& E, int32_t& Attempt,
                              const std::function<bool()>& Stop, int32_t MaxAttempt) {
  if (Attempt >= MaxAttempt || Stop()) return false;
  const TAzureRetry Kind = AzureRetryKind(E);
  if (Kind == TAzureRetry::No) return false;
  // The wait ends early when the run stops.
  for (int64_t Left = int64_t(Attempt + 1) * RetryWaitUnitMs; Left > 0; Left -= 100) {
    if (Stop()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(Left, 100)));
  }
  if (Kind == TAzureRetry::Once) Attempt = MaxAttempt;
  return !Stop();
}

bool TdmAzure::AzureRetryAllowed(const std::exception& E, int32_t& Attempt, int32_t MaxAttempt) {
  if (!RetryAfterWait(
          E, Attempt, [this] { return StopRequested(); }, MaxAttempt))
    return false;
  Log(std::string("Azure: attempt after: ") + E.what());
  return true;
}

bool TdmAzure::ThreadRetryAllowed(const std::exception& E, int32_t& Attempt) {
  return RetryAfterWait(E, Attempt, [this] { return Aborting || StopThreads; });
}

void TdmAzure::Fail(const AnsiString& Path, const std::exception& E) {
  if (const auto* S = dynamic_cast<const ESideError*>(&E)) throw *S;
  if (const auto* C = dynamic_cast<const EQVFTPCanceled*>(&E)) throw *C;
  if (dynamic_cast<const ENetAborted*>(&E) || Aborting)
    throw EQVFTPCanceled(u"Operation abgebrochen");
  const UnicodeString Shown = UTF8DecodeLenient(Path);
  const UnicodeString Words = FromNative(E.what());
  auto Raise = [&](TSideErrorKind K, const UnicodeString& Msg, int64_t Code) {
    throw ESideError(K, Msg, Code, Words);
  };
  if (dynamic_cast<const EQVFTPErrorDoNotRetry*>(&E)) Raise(TSideErrorKind::GiveUp, Words, 123);
  if (dynamic_cast<const ENetCertificateRefused*>(&E))
    Raise(TSideErrorKind::Refused, Shown + u": " + Words, 5);
  switch (StatusOf(E)) {
  case 0:
    break;
  case 404:
    Raise(TSideErrorKind::NotFound, u"Not found: " + Shown, 2);
    break;
  case 401:
  case 403:
    if (!Signature.empty()) {
      const std::string Code = DataStorage->LastReply().Header("x-ms-error-code");
      const char16_t* Why =
          Code == "AuthorizationPermissionMismatch"
              ? u"the shared access signature does not grant the right this needs"
          : Code == "AuthenticationFailed"
              ? u"the shared access signature is not valid here (another account or container, "
                u"expired, or changed)"
              : u"the shared access signature was refused";
      Raise(TSideErrorKind::Refused, u"Access denied: " + Shown + u": " + Why + u": " + Words, 5);
    }
    Raise(TSideErrorKind::Refused, u"Access denied: " + Shown + u": " + Words, 5);
    break;
  case 413:
    Raise(TSideErrorKind::Full, u"Der Online-Speicherplatz ist voll.", 112);
    break;
  case 408:
  case 429:
    Raise(TSideErrorKind::Retry, Shown + u": " + Words, 55);
    break;
  default:
    if (StatusOf(E) >= 500) Raise(TSideErrorKind::Retry, Shown + u": " + Words, 55);
    Raise(TSideErrorKind::GiveUp, Shown + u": " + Words, 0);
  }
  if (dynamic_cast<const EHttpTransportError*>(&E))
    Raise(TSideErrorKind::Retry, Shown + u": " + Words, 55);
  Raise(TSideErrorKind::GiveUp, Shown + u": " + Words, 0);
  throw; // not reached
}

void TdmAzure::ListingWithRetries(const AnsiString& Path, const std::function<void()>& Step) {
  WithRetries(Path, Step, {}, ListingRetries >= 0 ? std::min(ListingRetries, 20) : 20);
}

void TdmAzure::WithRetries(const AnsiString& Path, const std::function<void()>& Step,
                           const std::function<void()>& Before, int32_t MaxAttempt) {
  // A stop ends the operation it came in; the next one starts afresh.
  Aborting = false;
  FHTTPClient->ResetAbort();
  for (int32_t Attempt = 0;; ++Attempt) {
    try {
      CheckAborting();
      Step();
      return;
    } catch (const std::exception& E) {
      if (!AzureRetryAllowed(E, Attempt, MaxAttempt)) Fail(Path, E);
      if (Before) Before();
    }
  }
}

void TdmAzure::NeedRight(char Right, const char* Doing, const AnsiString& Path, char Alternative) {
  if (Signature.empty() || !SignatureRightsKnown) return;
  if (SignatureRights.find(Right) != std::string::npos ||
      (Alternative != 0 && SignatureRights.find(Alternative) != std::string::npos))
    return;
  std::string Lacks = std::string("\"") + Right + "\"";
  if (Alternative != 0) Lacks += std::string(" or \"") + Alternative + "\"";
  throw ESideError(TSideErrorKind::Refused,
                   u"Access denied: " + UTF8DecodeLenient(Path) +
                       u": the shared access signature does not allow " + FromNative(Doing) +
                       u" (it lacks the permission " + FromNative(Lacks) + u"; it grants \"" +
                       FromNative(SignatureRights) + u"\")",
                   5);
}

void TdmAzure::FTPConnect(int32_t, bool Unattended, bool FirstConnectionInJob) {
  Aborting = false;
  KnownFolders.clear();
  FHTTPClient->ResetAbort();
  if (!FirstConnectionInJob) return;
  if (!BucketNameValid())
    throw EQVFTPProtocolReplyError(u"Container name is not allowed: " +
                                   UTF8DecodeLenient(BucketName));
  // A log-in refused (code 1326): a retry would meet the same answer.
  const auto Refused = [](const UnicodeString& Why) {
    return ESideError(TSideErrorKind::Refused, Why, 1326);
  };
  if (!Signature.empty()) {
    const std::string Expiry = AzureSignatureItem(Signature, "se");
    time_t Until = 0;
    if (!Expiry.empty() && SignatureTime(Expiry, Until) && Until <= time(nullptr))
      throw Refused(u"The shared access signature expired at " + FromNative(Expiry));
    // Every run lists the container first.
    if (SignatureRightsKnown && SignatureRights.find('l') == std::string::npos)
      throw Refused(u"The shared access signature does not allow listing the container " +
                    UTF8DecodeLenient(BucketName) +
                    u" (it lacks the permission \"l\"; it grants \"" + FromNative(SignatureRights) +
                    u"\")");
  }
  bool Exists = false;
  try {
    WithRetries(BucketName, [&] { Exists = DataStorage->ContainerExists(BucketName); });
  } catch (const ESideError& E) {
    if (E.Kind != TSideErrorKind::Refused) throw;
    ESideError Final = Refused(E.Message());
    Final.Reply = E.Reply;
    throw Final;
  }
  if (!Exists && !Signature.empty())
    throw EQVFTPProtocolReplyError(u"Container does not exist: " + UTF8DecodeLenient(BucketName) +
                                   u" (a shared access signature cannot make one)");
  if (!Exists) {
    if (!Unattended) {
      if (!GlobalGetDecision(UTF8DecodeLenient(BucketName) +
                                 u"\r\n\r\nSoll der Azure-Container erzeugt werden?",
                             u"Bitte bestätigen", true, false, 60))
        throw EQVFTPProtocolReplyError(u"Container does not exist");
    }
    ThreadLogLine(u"Bucket wird erstellt" + UTF8DecodeLenient(BucketName));
    try {
      WithRetries(BucketName, [&] { DataStorage->CreateContainer(BucketName); });
    } catch (const std::exception& E) {
      const std::string U = UpperCaseAnsi(E.what());
      ThreadLogLine(u"Fehler: " + FromNative(E.what()));
      if (Has(U, "CONFLICT") || Has(U, "LENGTH REQ") || Has(U, "CODE 409") || Has(U, "CODE 411"))
        throw EQVFTPProtocolReplyError(u"Dieser Container-Name ist nicht möglich.");
      throw;
    }
  }
  NotifyFTPStatus(u"Azure Connect Successful", true);
}

TStringList* TdmAzure::FTPGetContainerList() {
  TAzureLines Names;
  WithRetries(AnsiString(), [&] { DataStorage->ListContainers(Names); });
  auto L = std::make_unique<TStringList>();
  for (const std::string& N : Names)
    L->Add(UTF8DecodeLenient(N));
  FContainerListToFree = std::move(L);
  return FContainerListToFree.get();
}

void RegisterAzureSide() {
  // What its profiles and settings texts hold of it.
  RegisterAzureProtocol();
  RegisterAdapter(9, [](tQVFTPFolderTraverse&) -> TdmDozeRAR_Base* { return new TdmAzure(); });
  TSideRegistration R = PrefixFolderSideRegistration(skAzure, false, cstDuringUploadOnly);
  R.Capabilities.DisallowedChars = {char(127), '\\'};
  RegisterSide(std::move(R));
}
