#include "CloudTokens.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "CloudHost.h"
#include "CloudStorage.h"
#include "HttpEngine.h"
#include "NamedMutex.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVIniFiles.h"
#include "QVUtilsConfig.h"
#include "QVUtilsSettings.h"
#include "TextFiles.h"

namespace {

// The vault's scrambler key and the chain's constants.
constexpr uint16_t kVaultKey = 0x6B2D;
constexpr uint32_t kC1 = 40503;
constexpr uint32_t kC2 = 12345;

const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const char* const kKeyAccess = "ACCESS_TOKEN";
const char* const kKeyAuth = "AUTH_TOKEN";
const char* const kKeyAccessSecret = "ACCESS_TOKEN_SECRET";
const char* const kKeyAuthSecret = "AUTH_TOKEN_SECRET";
const char* const kKeyRefresh = "REFRESH_TOKEN";
const char* const kKeyStamp = "REFRESH_TOKEN_TIMESTAMP_UTC";

constexpr double kSecond = 1.0 / 86400.0;
constexpr int64_t kTenMinutesMs = 10 * 60 * 1000;

int TokenWaitJitter(int N) {
  thread_local std::mt19937 G(std::random_device{}());
  return std::uniform_int_distribution<int>(0, N - 1)(G);
}

int64_t Tick() {
  return TickCount64Offset();
}

void BothLogs(const UnicodeString& Line) {
  ThreadLogLine(Line);
  LogCloudLine(Line);
}

// A day number with 5 decimals, read back accepting "." or ","; 0 when the
// text is no number.
TDateTime ParseStamp(const AnsiString& Text) {
  std::string S = Text;
  for (char& C : S)
    if (C == ',') C = '.';
  try {
    size_t Used = 0;
    const double D = std::stod(S, &Used);
    while (Used < S.size() && S[Used] == ' ')
      ++Used;
    return Used == S.size() ? D : 0.0;
  } catch (const std::exception&) {
    return 0.0;
  }
}

AnsiString StampText(TDateTime T) {
  char B[64];
  std::snprintf(B, sizeof(B), "%.5f", T);
  return B;
}

UnicodeString Masked(const UnicodeString& Token) {
  return Token.empty() ? UnicodeString(u"(empty)") : UnicodeString(u"*****");
}

// The configuration file the settings store writes to (empty: the
// program's registry store, owner-only by design).
UnicodeString SettingsWriteFile() {
  return QVUseIniWrite ? QVUseIniWrite->FileName() : UnicodeString();
}

// Whether the configuration file F may be read or written by others, with
// its mode as "0644" in Mode.
bool SharedSettingsFile(const UnicodeString& F, UnicodeString& Mode) {
  struct stat St {};
  if (F.empty() || ::stat(UTF8Encode(F).c_str(), &St) != 0) return false;
  char B[8];
  std::snprintf(B, sizeof(B), "%04o", unsigned(St.st_mode & 07777));
  Mode = UTF8Decode(B);
  return (St.st_mode & 077) != 0 || St.st_uid != ::geteuid();
}

// A side's tokens are used only from a file nobody else can read: the
// first check of a connection fails at once (and says so on standard
// error once), rather than authorising an account whose new tokens could
// not be stored either.
void RefuseSharedTokenFile(const UnicodeString& CloudID) {
  const UnicodeString File = QVUseIniRead ? QVUseIniRead->FileName() : SettingsWriteFile();
  UnicodeString Mode;
  if (!SharedSettingsFile(File, Mode)) return;
  const UnicodeString Why = u"Not using the tokens of " + CloudID + u": the configuration file " +
                            File + u" can be read by others (mode " + Mode + u"); chmod 600 " +
                            File;
  static std::atomic<bool> Said{false};
  if (!Said.exchange(true)) std::fprintf(stderr, "%s\n", UTF8Encode(Why).c_str());
  BothLogs(Why);
  throw EQVFTPErrorDoNotRetry(Why);
}

// Tokens are kept only in a file nobody else can read.
void RefuseSharedSettingsFile(const UnicodeString& CloudID) {
  const UnicodeString F = SettingsWriteFile();
  UnicodeString Mode;
  // A file not there yet is made owner-only when written.
  if (SharedSettingsFile(F, Mode))
    throw EQVFTPErrorDoNotRetry(
        u"Not storing the tokens of " + CloudID + u": the configuration file " + F +
        u" can be read by others; it must be this user's file of mode 0600");
}

} // namespace

// ---------------------------------------------------------------------------
// Scrambler

AnsiString EncryptText(const AnsiString& Text, uint16_t Key) {
  std::string C(Text.size(), '\0');
  uint32_t K = Key;
  for (size_t I = 0; I < Text.size(); ++I) {
    const uint8_t B = static_cast<uint8_t>(Text[I]) ^ static_cast<uint8_t>(K >> 8);
    C[I] = static_cast<char>(B);
    K = ((B + K) * kC1 + kC2) & 0xFFFF;
  }
  AnsiString R;
  R.reserve((C.size() * 4 + 2) / 3);
  for (size_t I = 0; I < C.size(); I += 3) {
    const size_t N = std::min<size_t>(3, C.size() - I);
    uint32_t V = 0;
    for (size_t J = 0; J < N; ++J)
      V |= static_cast<uint32_t>(static_cast<uint8_t>(C[I + J])) << (8 * J);
    for (size_t J = 0; J < N + 1; ++J)
      R += kAlphabet[(V >> (6 * J)) & 63];
  }
  return R;
}

AnsiString DecryptText(const AnsiString& Text, uint16_t Key) {
  auto Value = [](char Ch) -> uint32_t {
    const char* P = std::strchr(kAlphabet, Ch);
    return (P && Ch) ? static_cast<uint32_t>(P - kAlphabet) : 0;
  };
  std::string C;
  C.reserve(Text.size() * 3 / 4);
  for (size_t I = 0; I < Text.size(); I += 4) {
    const size_t N = std::min<size_t>(4, Text.size() - I);
    if (N < 2) break; // a single leftover character carries no byte
    uint32_t V = 0;
    for (size_t J = 0; J < N; ++J)
      V |= Value(Text[I + J]) << (6 * J);
    for (size_t J = 0; J < N - 1; ++J)
      C += static_cast<char>((V >> (8 * J)) & 0xFF);
  }
  AnsiString R(C.size(), '\0');
  uint32_t K = Key;
  for (size_t I = 0; I < C.size(); ++I) {
    const uint8_t B = static_cast<uint8_t>(C[I]);
    R[I] = static_cast<char>(B ^ static_cast<uint8_t>(K >> 8));
    K = ((B + K) * kC1 + kC2) & 0xFFFF;
  }
  return R;
}

void CheckInvalidToken(UnicodeString& Token) {
  if (Token.size() <= 100000 && Token.find(UnicodeString(2, u'\0')) == UnicodeString::npos) return;
  Token.clear();
  ThreadLogLine(u"Cleared invalid token");
  if (IsDebuggerPresent()) throw Exception(u"Invalid token!");
}

UnicodeString CloudServerKey(const UnicodeString& CloudID, const UnicodeString& Server) {
  return Server.empty() ? CloudID : CloudID + u"@" + Server;
}

UnicodeString CloudServerOrigin(const UnicodeString& Url) {
  const std::string O = THttpEngine::UrlOrigin(UTF8Encode(Url));
  // A setting that names no origin is still another server than the default.
  return O.empty() ? LowerCase(Url) : UTF8Decode(O);
}

UnicodeString CloudAuthMutexName(const UnicodeString& CloudID) {
  return u"Global\\quorvanta$zirb$cloudauthmutex$" + MakeMutexNameSafe(CloudID);
}

// ---------------------------------------------------------------------------
// The vault

namespace {

struct TVaultData {
  std::recursive_mutex Lock;
  // Cloud IDs without regard to case.
  std::map<UnicodeString, std::unique_ptr<TCloudTokens>> Entries;
};

TVaultData& VaultData() {
  static TVaultData D;
  return D;
}

struct TVaultLock {
  TVaultLock() { VaultData().Lock.lock(); }
  ~TVaultLock() { VaultData().Lock.unlock(); }
  TVaultLock(const TVaultLock&) = delete;
  TVaultLock& operator=(const TVaultLock&) = delete;
};

} // namespace

TCloudTokenVault* CloudTokenVault() {
  static TCloudTokenVault V;
  return &V;
}

TCloudTokenVault::TCloudTokenVault() = default;
TCloudTokenVault::~TCloudTokenVault() = default;

void TCloudTokenVault::EnterCS() {
  VaultData().Lock.lock();
}
void TCloudTokenVault::LeaveCS() {
  VaultData().Lock.unlock();
}

TCloudTokens* TCloudTokenVault::GetCloudTokens(const UnicodeString& ForID) {
  TVaultLock L;
  auto& E = VaultData().Entries;
  const UnicodeString Key = UpperCase(ForID);
  auto It = E.find(Key);
  if (It != E.end()) return It->second.get();
  auto T = std::make_unique<TCloudTokens>(ForID);
  TCloudTokens* R = T.get();
  E.emplace(Key, std::move(T));
  R->LoadTokens();
  return R;
}

TCloudTokens* TCloudTokenVault::GetUpdatedCloudTokens(const UnicodeString& ForID,
                                                      bool /*CanAutoRefresh*/) {
  TVaultLock L;
  TCloudTokens* T = GetCloudTokens(ForID);
  T->LoadTokensIfChanged();
  return T;
}

#define QV_TOKEN_GETTER(Name, Field, Refresh)                                                      \
  UnicodeString TCloudTokenVault::Name(const UnicodeString& ForID) {                               \
    TVaultLock L;                                                                                  \
    UnicodeString V = GetUpdatedCloudTokens(ForID, Refresh)->Field;                                \
    CheckInvalidToken(V);                                                                          \
    return V;                                                                                      \
  }
QV_TOKEN_GETTER(GetToken_Access, FToken_Access, true)
QV_TOKEN_GETTER(GetToken_Auth, FToken_Auth, true)
QV_TOKEN_GETTER(GetToken_Access_Secret, FToken_Access_Secret, true)
QV_TOKEN_GETTER(GetToken_Auth_Secret, FToken_Auth_Secret, true)
QV_TOKEN_GETTER(GetToken_Refresh, FToken_Refresh, false)
#undef QV_TOKEN_GETTER

TDateTime TCloudTokenVault::GetToken_Refresh_TimestampUTC(const UnicodeString& ForID) {
  TVaultLock L;
  return GetUpdatedCloudTokens(ForID, true)->FToken_Refresh_TimestampUTC;
}

UnicodeString TCloudTokenVault::GetAppKey(const UnicodeString& ForID) {
  TVaultLock L;
  return GetCloudTokens(ForID)->FAppKey;
}

UnicodeString TCloudTokenVault::GetAppSecret(const UnicodeString& ForID) {
  TVaultLock L;
  return GetCloudTokens(ForID)->FAppSecret;
}

void TCloudTokenVault::SetAppKey(const UnicodeString& ForID, const UnicodeString& Value) {
  TVaultLock L;
  GetCloudTokens(ForID)->FAppKey = Value;
}

void TCloudTokenVault::SetAppSecret(const UnicodeString& ForID, const UnicodeString& Value) {
  TVaultLock L;
  GetCloudTokens(ForID)->FAppSecret = Value;
}

namespace {

// One setter: the given fields; nothing when all equal the stored values.
void SetFields(const UnicodeString& ForID, const UnicodeString* Access, const UnicodeString* Auth,
               const UnicodeString* AccessSecret, const UnicodeString* AuthSecret,
               const UnicodeString* Refresh) {
  TVaultLock L;
  TCloudTokens* T = CloudTokenVault()->GetUpdatedCloudTokens(ForID, true);
  const bool Same = (!Access || *Access == T->FToken_Access) &&
                    (!Auth || *Auth == T->FToken_Auth) &&
                    (!AccessSecret || *AccessSecret == T->FToken_Access_Secret) &&
                    (!AuthSecret || *AuthSecret == T->FToken_Auth_Secret) &&
                    (!Refresh || *Refresh == T->FToken_Refresh);
  if (Same) return;
  auto Put = [](UnicodeString& Field, const UnicodeString* V) {
    if (!V) return;
    Field = *V;
    CheckInvalidToken(Field);
  };
  Put(T->FToken_Access, Access);
  Put(T->FToken_Auth, Auth);
  Put(T->FToken_Access_Secret, AccessSecret);
  Put(T->FToken_Auth_Secret, AuthSecret);
  Put(T->FToken_Refresh, Refresh);
  T->SaveTokens(Access != nullptr, Auth != nullptr, AccessSecret != nullptr, AuthSecret != nullptr,
                Refresh != nullptr, true);
}

} // namespace

void TCloudTokenVault::SetTokens(const UnicodeString& ForID, const UnicodeString& Access,
                                 const UnicodeString& Auth, const UnicodeString& AccessSecret,
                                 const UnicodeString& AuthSecret, const UnicodeString& Refresh) {
  SetFields(ForID, &Access, &Auth, &AccessSecret, &AuthSecret, &Refresh);
}
void TCloudTokenVault::SetTokens_Access_Auth(const UnicodeString& ForID,
                                             const UnicodeString& Access,
                                             const UnicodeString& Auth) {
  SetFields(ForID, &Access, &Auth, nullptr, nullptr, nullptr);
}
void TCloudTokenVault::SetTokens_Access_Refresh(const UnicodeString& ForID,
                                                const UnicodeString& Access,
                                                const UnicodeString& Refresh) {
  SetFields(ForID, &Access, nullptr, nullptr, nullptr, &Refresh);
}
void TCloudTokenVault::SetTokens_Access_Refresh_AccessSecret(const UnicodeString& ForID,
                                                             const UnicodeString& Access,
                                                             const UnicodeString& Refresh,
                                                             const UnicodeString& AccessSecret) {
  SetFields(ForID, &Access, nullptr, &AccessSecret, nullptr, &Refresh);
}
void TCloudTokenVault::SetTokens_Auth_Refresh(const UnicodeString& ForID, const UnicodeString& Auth,
                                              const UnicodeString& Refresh) {
  SetFields(ForID, nullptr, &Auth, nullptr, nullptr, &Refresh);
}
void TCloudTokenVault::SetToken_Access(const UnicodeString& ForID, const UnicodeString& Value) {
  SetFields(ForID, &Value, nullptr, nullptr, nullptr, nullptr);
}
void TCloudTokenVault::SetToken_Auth(const UnicodeString& ForID, const UnicodeString& Value) {
  SetFields(ForID, nullptr, &Value, nullptr, nullptr, nullptr);
}
void TCloudTokenVault::SetToken_Access_Secret(const UnicodeString& ForID,
                                              const UnicodeString& Value) {
  SetFields(ForID, nullptr, nullptr, &Value, nullptr, nullptr);
}
void TCloudTokenVault::SetToken_Auth_Secret(const UnicodeString& ForID,
                                            const UnicodeString& Value) {
  SetFields(ForID, nullptr, nullptr, nullptr, &Value, nullptr);
}
void TCloudTokenVault::SetToken_Refresh(const UnicodeString& ForID, const UnicodeString& Value) {
  SetFields(ForID, nullptr, nullptr, nullptr, nullptr, &Value);
}

int64_t TCloudTokenVault::GetNecessaryRequestDelayTicks(const UnicodeString& ForID,
                                                        int64_t MinDistance) {
  TVaultLock L;
  TCloudTokens* T = GetCloudTokens(ForID);
  const int64_t Now = Tick();
  const int64_t Next = std::max(Now, T->FLastHTTPRequestTick + MinDistance);
  T->FLastHTTPRequestTick = Next;
  return Next - Now;
}

// ---------------------------------------------------------------------------
// TCloudTokens

TCloudTokens::TCloudTokens(const UnicodeString& ForID) : FCloudID(ForID) {}

TCloudTokens::~TCloudTokens() {
  CloseMutex();
}

void TCloudTokens::LogTokenBlock(const UnicodeString& Title) {
  if (!EnsureThreadProtocolLog()) return;
  TTextFile& F = ThreadProtocolLog();
  const UnicodeString Line(48, u'-');
  F.Writeln(Line);
  F.Writeln(Title);
  F.Writeln(U(kKeyAccess) + u"=" + Masked(FToken_Access));
  F.Writeln(U(kKeyAuth) + u"=" + Masked(FToken_Auth));
  F.Writeln(U(kKeyAccessSecret) + u"=" + Masked(FToken_Access_Secret));
  F.Writeln(U(kKeyAuthSecret) + u"=" + Masked(FToken_Auth_Secret));
  F.Writeln(U(kKeyRefresh) + u"=" + Masked(FToken_Refresh));
  if (QVUseIniRead)
    F.Writeln(u"QVUseIniRead: " + QVUseIniRead->FileName());
  else if (QVUseIniWrite)
    F.Writeln(u"QVUseIniWrite: " + QVUseIniWrite->FileName());
  else
    F.Writeln(u"No INI File Assigned");
  F.Writeln(Line);
}

void TCloudTokens::LoadTokens() {
  if (!QVUseIniRead) QVUseIniRead = QVUseIniWrite;
  TVaultLock L;
  const UnicodeString File = QVUseIniRead ? QVUseIniRead->FileName() : UnicodeString();
  UnicodeString Mode;
  if (SharedSettingsFile(File, Mode)) {
    // Tokens others could read (or put there) are never used: the account
    // is authorised again once the file is this user's alone.
    FToken_Access.clear();
    FToken_Auth.clear();
    FToken_Access_Secret.clear();
    FToken_Auth_Secret.clear();
    FToken_Refresh.clear();
    FToken_Refresh_TimestampUTC = 0;
    FLastTokenLoadCheckUTC = NowUTC();
    return;
  }
  auto Read = [&](const char* Key, UnicodeString& Field) {
    Field = UTF8DecodeLenient(DecryptText(ReadSettingAnsi(U(Key), FCloudID), kVaultKey));
    CheckInvalidToken(Field);
  };
  Read(kKeyAccess, FToken_Access);
  Read(kKeyAuth, FToken_Auth);
  Read(kKeyAccessSecret, FToken_Access_Secret);
  Read(kKeyAuthSecret, FToken_Auth_Secret);
  Read(kKeyRefresh, FToken_Refresh);
  FToken_Refresh_TimestampUTC = ParseStamp(ReadSettingAnsi(U(kKeyStamp), FCloudID));
  FLastTokenLoadCheckUTC = NowUTC();
  LogTokenBlock(u" Loaded these tokens from config section " + FCloudID + u":");
}

void TCloudTokens::LoadTokensIfChanged() {
  TVaultLock L;
  if (NowUTC() - FLastTokenLoadCheckUTC <= 0.25 * kSecond) return;
  const AnsiString Stored = ReadSettingAnsi(U(kKeyStamp), FCloudID);
  const TDateTime StoredTime = ParseStamp(Stored);
  if (StoredTime > FToken_Refresh_TimestampUTC + 0.1 * kSecond ||
      (FToken_Access.empty() && FToken_Auth.empty())) {
    if (ThreadRunLogOpen())
      BothLogs(u"Loading tokens for cloud ID " + FCloudID +
               u" from config file, REFRESH_TOKEN_TIMESTAMP_UTC=" + UTF8DecodeLenient(Stored));
    LoadTokens();
  } else {
    FLastTokenLoadCheckUTC = NowUTC();
  }
}

void TCloudTokens::SaveTokens(bool Access, bool Auth, bool AccessSecret, bool AuthSecret,
                              bool Refresh, bool UpdateTokenRefreshTimestamp) {
  TVaultLock L;
  RefuseSharedSettingsFile(FCloudID);
  auto Write = [&](bool Flag, const char* Key, UnicodeString& Field) {
    if (!Flag) return;
    CheckInvalidToken(Field);
    WriteSettingAnsi(Key, EncryptText(UTF8Encode(Field), kVaultKey), FCloudID);
  };
  Write(Access, kKeyAccess, FToken_Access);
  Write(Auth, kKeyAuth, FToken_Auth);
  Write(AccessSecret, kKeyAccessSecret, FToken_Access_Secret);
  Write(AuthSecret, kKeyAuthSecret, FToken_Auth_Secret);
  Write(Refresh, kKeyRefresh, FToken_Refresh);
  if (UpdateTokenRefreshTimestamp) FToken_Refresh_TimestampUTC = NowUTC();
  WriteSettingAnsi(kKeyStamp, StampText(FToken_Refresh_TimestampUTC), FCloudID);
  LogTokenBlock(u" Saved these tokens to config:");
}

bool TCloudTokens::ReserveMutex() {
  if (FMutex) return true;
  int32_t Error = 0;
  FMutex = TNamedMutex::TryCreate(CloudAuthMutexName(FCloudID), Error);
  if (FMutex) return true;
  if (Error != NamedMutexAlreadyHeld)
    throw EQVFTPErrorDoNotRetry(u"Cannot make the authorisation lock of " + FCloudID + u": " +
                                UTF8Decode(std::strerror(Error)));
  return false;
}

void TCloudTokens::CloseMutex() {
  FMutex.reset();
}

bool TCloudTokens::EnterAuthMutex(TCustomCloudStorage* ADrive) {
  const int64_t Start = Tick();
  UnicodeString Access, Refresh, Auth;
  {
    TVaultLock L;
    CheckInvalidToken(FToken_Access);
    CheckInvalidToken(FToken_Refresh);
    CheckInvalidToken(FToken_Auth);
    Access = FToken_Access;
    Refresh = FToken_Refresh;
    Auth = FToken_Auth;
  }
  if (ReserveMutex()) return true;
  bool Shown = false;
  while (!ReserveMutex()) {
    if (!Shown && Tick() - Start > 20000) {
      if (ADrive && ADrive->OrbProtocol())
        ADrive->OrbProtocol()->NotifyFTPStatus(u"Waiting for authentication by other process",
                                               true);
      Shown = true;
    }
    TCloudHost::HostProcessMessages();
    TCloudHost::Sleep(200 + TokenWaitJitter(100));
    TCloudHost::HostProcessMessages();
    TCloudHost::RaiseIfAbortingHook(u"EnterAuthMutex");
    if (Tick() - Start > kTenMinutesMs)
      throw EQVFTPErrorDoNotRetry(u"Internal Error: Timeout in EnterAuthMutex (A)");
  }
  if (Shown && ADrive && ADrive->OrbProtocol())
    ADrive->OrbProtocol()->NotifyFTPStatus(u"Authentication tokens loaded", true);
  TVaultLock L;
  LoadTokens();
  if (FToken_Access != Access || FToken_Refresh != Refresh || FToken_Auth != Auth) {
    CloseMutex();
    BothLogs(u" Skipping Auth Mutex Section because another thread has just done it");
    return false;
  }
  return true;
}

bool TCloudTokens::EnterAuthSection() {
  const int64_t Start = Tick();
  while (FInCheckDriveConnected.load() <= 0) {
    if (FInCheckDriveConnected.fetch_add(1) + 1 <= 1) return true;
    FInCheckDriveConnected.fetch_sub(1);
    if (Tick() - Start > kTenMinutesMs)
      throw EQVFTPErrorDoNotRetry(u"Internal Error: Timeout in EnterAuthSection (B)");
    TCloudHost::Sleep(TokenWaitJitter(50));
  }
  while (FInCheckDriveConnected.load() > 0) {
    TCloudHost::Sleep(50 + TokenWaitJitter(50));
    TCloudHost::HostProcessMessages();
    TCloudHost::RaiseIfAbortingHook(u"InCheckDriveConnected>0");
    if (Tick() - Start > kTenMinutesMs)
      throw EQVFTPErrorDoNotRetry(u"Internal Error: Timeout in EnterAuthSection (A)");
  }
  BothLogs(u"Skipping Auth Section because another thread has just done it");
  return false;
}

// ---------------------------------------------------------------------------
// The two checks

namespace {

void DriveLog(TCustomCloudStorage* D, const UnicodeString& S) {
  if (D) D->NotifyLog(S);
}

void DriveStatus(TCustomCloudStorage* D, const UnicodeString& S) {
  if (D && D->OrbProtocol()) D->OrbProtocol()->NotifyFTPStatus(S, true);
}

// TestTokens; false for a failure that means expired or invalid tokens.
bool TestTokensOf(TCustomCloudStorage* D) {
  DriveLog(D, u"Verifying Access Tokens");
  try {
    return D->TestTokens();
  } catch (const Exception& E) {
    const UnicodeString U = UpperCase(E.Message());
    const bool Expired =
        U.find(u"ERROR 401") != UnicodeString::npos || U.find(u"UNAUTHOR") != UnicodeString::npos ||
        U.find(u"FORBIDDEN") != UnicodeString::npos || U.find(u"EXPIRED") != UnicodeString::npos ||
        (U.find(u"SIGNATURE") != UnicodeString::npos && U.find(u"INVALID") != UnicodeString::npos);
    if (dynamic_cast<const EQVFTPErrorDoNotRetry*>(&E) && !Expired) throw;
    DriveLog(D, u"Access Tokens Expired or Invalid: " + MaskCloudLogText(E.Message()) + u" (" +
                    UTF8Decode(typeid(E).name()) + u")");
    return false;
  }
}

struct TSectionGuard {
  TCloudTokens* T;
  bool Held = true;
  ~TSectionGuard() {
    if (Held) T->LeaveAuthSection();
  }
};

struct TMutexGuard {
  TCloudTokens* T;
  bool Held = true;
  ~TMutexGuard() {
    if (Held) T->LeaveAuthMutex();
  }
};

} // namespace

void TCloudTokenVault::CheckAuthentication(const UnicodeString& ForID,
                                           TCustomCloudStorage* ADrive) {
  TCloudBase::CheckError(ADrive != nullptr, "ADrive=Nil in CheckAuthentication");
  Checkpoint(AnsiToShortString("CheckAuthentication"));
  RefuseSharedTokenFile(ForID);
  TCloudTokens* T = GetUpdatedCloudTokens(ForID, false);
  while (!T->EnterAuthSection()) {
    TCloudHost::Sleep(250);
    TCloudHost::HostProcessMessages();
    TCloudHost::RaiseIfAbortingHook(u"Waiting to do CheckAuthentication");
  }
  TSectionGuard Section{T};
  bool Ok = false, Interactive = false;
  if (ADrive->ShouldTestTokensBeforeRefreshNow()) Ok = TestTokensOf(ADrive);
  if (!Ok) {
    if (ADrive->cCannotRefreshTokens) {
      Interactive = true;
    } else {
      UnicodeString Access, AccessSecret, Auth, AuthSecret;
      {
        TVaultLock L;
        Access = T->FToken_Access;
        AccessSecret = T->FToken_Access_Secret;
        Auth = T->FToken_Auth;
        AuthSecret = T->FToken_Auth_Secret;
        for (UnicodeString* S : {&Access, &AccessSecret, &Auth, &AuthSecret})
          CheckInvalidToken(*S);
      }
      DriveLog(ADrive, u"Refreshing Access Tokens");
      bool Refreshed = false;
      try {
        if (!T->EnterAuthMutex(ADrive)) return;
        TMutexGuard Mutex{T};
        {
          TVaultLock L;
          T->LoadTokens();
        }
        Refreshed = ADrive->RefreshAccess(false, Interactive);
      } catch (const Exception& E) {
        DriveLog(ADrive, u"Exception Refreshing Access Tokens: " + MaskCloudLogText(E.Message()) +
                             u" (" + UTF8Decode(typeid(E).name()) + u")");
        LogCloudLine(u" Exception " + E.Message() + u" (" + UTF8Decode(typeid(E).name()) +
                     u") in FTPConnect");
        if (!Interactive &&
            (dynamic_cast<const EInternetError*>(&E) ||
             dynamic_cast<const EQVFTPErrorDoNotRetry*>(&E) ||
             dynamic_cast<const EMTPRevertToDriveLetter*>(&E) || !ADrive->cProtocolSupportsOAuth))
          throw;
      }
      Ok = Refreshed;
      if (!Ok) {
        SetTokens(ForID, Access, Auth, AccessSecret, AuthSecret, GetToken_Refresh(ForID));
        if (TestTokensOf(ADrive)) {
          Ok = true;
          Interactive = false;
        }
      }
    }
  }
  if (!Ok && Interactive) {
    if (!T->EnterAuthMutex(ADrive)) return;
    TMutexGuard Mutex{T};
    DriveLog(ADrive, u"Starting Authentication (may require manual user confirmation)");
    ADrive->AuthFormSettings()->Width = 1200;
    ADrive->DoAuth(!(ADrive->OrbProtocol() && ADrive->OrbProtocol()->RunningUnattended()));
    bool Done = false;
    for (;;) {
      TCloudHost::HostProcessMessages();
      DriveStatus(ADrive, ADrive->NotifyAuthURL.empty()
                              ? UnicodeString(u"Waiting for Authentication")
                              : u"Visit Auth URL: " + ADrive->NotifyAuthURL);
      Done = ADrive->AuthCompleted();
      if (Done || TCloudHost::HostAbortRequested()) break;
      TCloudHost::Sleep(100);
    }
    if (Done)
      Ok = true;
    else
      ADrive->CancelAuth();
  }
  if (!Ok)
    throw ECloudException(Interactive
                              ? UnicodeString(u"Cloud Connect Failed - Please Run Job Manually in "
                                              u"Foreground To Authenticate")
                              : UnicodeString(u"Cloud Connect Failed"));
  DriveLog(ADrive, u"Connect Successful");
  DriveStatus(ADrive, u"Connect Successful");
}

void TCloudTokenVault::CheckDriveConnected(const UnicodeString& ForID, TCustomCloudStorage* ADrive,
                                           bool Force) {
  TCloudTokens* T = GetCloudTokens(ForID);
  RefuseSharedTokenFile(ForID);
  {
    TVaultLock L;
    if (Force) {
      const UnicodeString A = T->FToken_Access, R = T->FToken_Refresh, U = T->FToken_Auth;
      T->LoadTokens();
      if (A != T->FToken_Access || R != T->FToken_Refresh || U != T->FToken_Auth) Force = false;
    }
    T->LoadTokensIfChanged();
    if (!Force && Tick() - T->FLastCDCTickCount < 5000 &&
        (!T->FToken_Access.empty() || !T->FToken_Auth.empty()))
      return;
    T->FLastCDCTickCount = Tick();
  }
  if (!T->EnterAuthSection()) return;
  TSectionGuard Section{T};
  if (!T->EnterAuthMutex(ADrive)) return;
  TMutexGuard Mutex{T};
  try {
    TCloudBase::CheckError(ADrive != nullptr, "ADrive=Nil in CheckDriveConnected");
    auto SecondsSinceRefresh = [&] {
      TVaultLock L;
      return (NowUTC() - T->FToken_Refresh_TimestampUTC) * 86400.0;
    };
    if (!Force && SecondsSinceRefresh() <= ADrive->cDefaultTokenRefreshInterval) return;
    {
      TVaultLock L;
      T->LoadTokens();
    }
    if (!Force && SecondsSinceRefresh() <= ADrive->cDefaultTokenRefreshInterval) return;
    UnicodeString A, R, U;
    {
      TVaultLock L;
      A = T->FToken_Access;
      R = T->FToken_Refresh;
      U = T->FToken_Auth;
    }
    bool Ok = false;
    if (ADrive->ShouldTestTokensBeforeRefreshNow() && !Force) {
      try {
        Ok = ADrive->TestTokens();
      } catch (const Exception&) {
        Ok = false;
      }
      if (!Ok) LogCloudLine(u" TestTokens returned false.");
    }
    if ((!Ok || Force) && !ADrive->cCannotRefreshTokens) {
      DriveLog(ADrive, Force ? UnicodeString(u"Refreshing Access Tokens (forced)")
                             : u"Refreshing Access Tokens (seconds since last refresh: " +
                                   IntToStr(static_cast<int64_t>(SecondsSinceRefresh())) +
                                   u", default refresh interval: " +
                                   IntToStr(ADrive->cDefaultTokenRefreshInterval) + u")");
      {
        TVaultLock L;
        T->LoadTokens();
      }
      bool Reauth = false;
      Ok = ADrive->RefreshAccess(Force, Reauth);
    }
    TCloudBase::CheckError(Ok, "Cloud Connection or Authentication Failure");
    TVaultLock L;
    if (A != T->FToken_Access || R != T->FToken_Refresh || U != T->FToken_Auth ||
        T->FToken_Refresh_TimestampUTC == 0)
      return;
    // Found good unchanged: the next check comes after half an interval.
    T->FToken_Refresh_TimestampUTC =
        NowUTC() - ADrive->cDefaultTokenRefreshInterval / 2.0 * kSecond;
    T->SaveTokens(false, false, false, false, false, false);
    LogCloudLine(u" CheckDriveConnected: Tokens unchanged.");
  } catch (const Exception& E) {
    LogCloudLine(u" CheckDriveConnected:" + E.Message() + u" (" + UTF8Decode(typeid(E).name()) +
                 u")");
    throw;
  }
}

// ---------------------------------------------------------------------------
// The accessors of the cloud base

UnicodeString TCloudBase::GetToken_Access() {
  return CloudTokenVault()->GetToken_Access(CloudTokenID());
}
TCoreCloudHeaders TCloudBase::BearerHeaders() {
  TCoreCloudHeaders H;
  AddCoreCloudHeader(H, u"Authorization", u"Bearer " + GetToken_Access());
  return H;
}
UnicodeString TCloudBase::GetToken_Auth() {
  return CloudTokenVault()->GetToken_Auth(CloudTokenID());
}
UnicodeString TCloudBase::GetToken_Access_Secret() {
  return CloudTokenVault()->GetToken_Access_Secret(CloudTokenID());
}
UnicodeString TCloudBase::GetToken_Auth_Secret() {
  return CloudTokenVault()->GetToken_Auth_Secret(CloudTokenID());
}
UnicodeString TCloudBase::GetToken_Refresh() {
  return CloudTokenVault()->GetToken_Refresh(CloudTokenID());
}
TDateTime TCloudBase::GetToken_Refresh_TimestampUTC() {
  return CloudTokenVault()->GetToken_Refresh_TimestampUTC(CloudTokenID());
}
UnicodeString TCloudBase::GetAppKey() {
  return CloudTokenVault()->GetAppKey(CloudTokenID());
}
UnicodeString TCloudBase::GetAppSecret() {
  return CloudTokenVault()->GetAppSecret(CloudTokenID());
}
void TCloudBase::SetAppKey(const UnicodeString& Value) {
  CloudTokenVault()->SetAppKey(CloudTokenID(), Value);
}
void TCloudBase::SetAppSecret(const UnicodeString& Value) {
  CloudTokenVault()->SetAppSecret(CloudTokenID(), Value);
}
void TCloudBase::SetToken_Access(const UnicodeString& t_access) {
  CheckBearerToken(t_access);
  CloudTokenVault()->SetToken_Access(CloudTokenID(), t_access);
}
void TCloudBase::SetToken_Auth(const UnicodeString& t_auth) {
  CloudTokenVault()->SetToken_Auth(CloudTokenID(), t_auth);
}
void TCloudBase::SetToken_Access_Secret(const UnicodeString& t_accesssecret) {
  CloudTokenVault()->SetToken_Access_Secret(CloudTokenID(), t_accesssecret);
}
void TCloudBase::SetToken_Auth_Secret(const UnicodeString& t_authsecret) {
  CloudTokenVault()->SetToken_Auth_Secret(CloudTokenID(), t_authsecret);
}
void TCloudBase::SetToken_Refresh(const UnicodeString& t_refresh) {
  CloudTokenVault()->SetToken_Refresh(CloudTokenID(), t_refresh);
}
void TCloudBase::SetTokens(const UnicodeString& t_access, const UnicodeString& t_auth,
                           const UnicodeString& t_access_secret, const UnicodeString& t_auth_secret,
                           const UnicodeString& t_refresh) {
  CloudTokenVault()->SetTokens(CloudTokenID(), t_access, t_auth, t_access_secret, t_auth_secret,
                               t_refresh);
}
void TCloudBase::SetTokens_Access_Auth(const UnicodeString& t_access, const UnicodeString& t_auth) {
  CloudTokenVault()->SetTokens_Access_Auth(CloudTokenID(), t_access, t_auth);
}
void CheckBearerToken(const UnicodeString& Token) {
  // Real tokens go past RFC 6750's characters (Login with Amazon's hold
  // "|"): what cannot be is what would end or split the header line.
  const bool Bad =
      std::any_of(Token.begin(), Token.end(), [](char16_t C) { return C <= u' ' || C == 0x7F; });
  if (!Bad) return;
  const UnicodeString Why = u"Cloud authentication failed: the service sent a control character "
                            u"or blank in an access token";
  // Callers may put a failed renewal in words of their own.
  if (ThreadRunLogOpen()) ThreadLogLine(Why);
  throw EQVFTPErrorDoNotRetry(Why);
}

void TCloudBase::SetTokens_Access_Refresh(const UnicodeString& t_access,
                                          const UnicodeString& t_refresh) {
  CheckBearerToken(t_access);
  CloudTokenVault()->SetTokens_Access_Refresh(CloudTokenID(), t_access, t_refresh);
}
void TCloudBase::SetTokens_Access_Refresh_AccessSecret(const UnicodeString& t_access,
                                                       const UnicodeString& t_refresh,
                                                       const UnicodeString& t_accesssecret) {
  CheckBearerToken(t_access);
  CloudTokenVault()->SetTokens_Access_Refresh_AccessSecret(CloudTokenID(), t_access, t_refresh,
                                                           t_accesssecret);
}
void TCloudBase::SetTokens_Auth_Refresh(const UnicodeString& t_auth,
                                        const UnicodeString& t_refresh) {
  CloudTokenVault()->SetTokens_Auth_Refresh(CloudTokenID(), t_auth, t_refresh);
}

void TCloudBase::LoadTokens() {
  TVaultLock L;
  CloudTokenVault()->GetUpdatedCloudTokens(CloudTokenID(), false)->LoadTokens();
}

void TCloudBase::CheckAuthentication() {
  InCheckAuth = true;
  struct TClear {
    std::atomic<bool>& B;
    ~TClear() { B = false; }
  } Clear{InCheckAuth};
  CloudTokenVault()->CheckAuthentication(CloudTokenID(), dynamic_cast<TCustomCloudStorage*>(this));
}

void TCloudBase::CheckDriveConnected(bool Force) {
  InCheckConn = true;
  struct TClear {
    std::atomic<bool>& B;
    ~TClear() { B = false; }
  } Clear{InCheckConn};
  CloudTokenVault()->CheckDriveConnected(CloudTokenID(), dynamic_cast<TCustomCloudStorage*>(this),
                                         Force);
}
