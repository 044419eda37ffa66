// The process-wide token vault: per cloud account (cloud ID) the
// application key and secret (in memory only), the OAuth tokens and the time
// of the last refresh, shared by every drive of every job of the process,
// kept scrambled in the owner-only configuration and reloaded when another
// process has refreshed them. The two checks that decide whether tokens are
// good are serialised per account inside the process (the authentication
// section) and across processes (the authorisation lock, a per-user lock
// file).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "SysUtils.h"

class TCustomCloudStorage;
class TNamedMutex;

// Raises EQVFTPErrorDoNotRetry for an access token a service sent that
// holds a control character or blank: it goes into header lines as it is.
void CheckBearerToken(const UnicodeString& Token);

class TCloudTokens : public TObject {
public:
  explicit TCloudTokens(const UnicodeString& ForID);
  ~TCloudTokens() override;

  // Unconditional reload from the settings store.
  void LoadTokens();
  // Reloads when the stored refresh time is newer (checked at most every
  // 0.25 s) or when no access and no authorisation token is known.
  void LoadTokensIfChanged();
  // Writes the flagged tokens and always the refresh time stamp. Raises
  // EQVFTPErrorDoNotRetry, writing nothing, when the configuration file is
  // readable by others.
  void SaveTokens(bool Access, bool Auth, bool AccessSecret, bool AuthSecret, bool Refresh,
                  bool UpdateTokenRefreshTimestamp);
  bool ReserveMutex();
  void CloseMutex();
  // True: this process holds the lock and the tokens still need work.
  // False: another process has just renewed them; they are loaded.
  bool EnterAuthMutex(TCustomCloudStorage* ADrive);
  void LeaveAuthMutex() { CloseMutex(); }
  // True: this thread entered the section. False: another thread was inside
  // and has finished.
  bool EnterAuthSection();
  void LeaveAuthSection() { FInCheckDriveConnected.fetch_sub(1); }
  bool MutexHeld() const { return FMutex != nullptr; }

  UnicodeString FCloudID;
  UnicodeString FAppKey, FAppSecret;
  UnicodeString FToken_Access, FToken_Auth, FToken_Access_Secret, FToken_Auth_Secret,
      FToken_Refresh;
  TDateTime FLastTokenLoadCheckUTC = 0;
  int64_t FLastCDCTickCount = 0;
  TDateTime FToken_Refresh_TimestampUTC = 0;
  int64_t FLastHTTPRequestTick = 0;
  std::atomic<int32_t> FInCheckDriveConnected{0};
  std::unique_ptr<TNamedMutex> FMutex;

private:
  void LogTokenBlock(const UnicodeString& Title);
};

class TCloudTokenVault : public TObject {
public:
  TCloudTokenVault();
  ~TCloudTokenVault() override;

  TCloudTokens* GetCloudTokens(const UnicodeString& ForID);
  TCloudTokens* GetUpdatedCloudTokens(const UnicodeString& ForID, bool CanAutoRefresh);
  UnicodeString GetToken_Access(const UnicodeString& ForID);
  UnicodeString GetToken_Auth(const UnicodeString& ForID);
  UnicodeString GetToken_Access_Secret(const UnicodeString& ForID);
  UnicodeString GetToken_Auth_Secret(const UnicodeString& ForID);
  UnicodeString GetToken_Refresh(const UnicodeString& ForID);
  TDateTime GetToken_Refresh_TimestampUTC(const UnicodeString& ForID);
  UnicodeString GetAppKey(const UnicodeString& ForID);
  UnicodeString GetAppSecret(const UnicodeString& ForID);
  void SetAppKey(const UnicodeString& ForID, const UnicodeString& Value);
  void SetAppSecret(const UnicodeString& ForID, const UnicodeString& Value);
  void SetTokens(const UnicodeString& ForID, const UnicodeString& Access, const UnicodeString& Auth,
                 const UnicodeString& AccessSecret, const UnicodeString& AuthSecret,
                 const UnicodeString& Refresh);
  void SetTokens_Access_Auth(const UnicodeString& ForID, const UnicodeString& Access,
                             const UnicodeString& Auth);
  void SetTokens_Access_Refresh(const UnicodeString& ForID, const UnicodeString& Access,
                                const UnicodeString& Refresh);
  void SetTokens_Access_Refresh_AccessSecret(const UnicodeString& ForID,
                                             const UnicodeString& Access,
                                             const UnicodeString& Refresh,
                                             const UnicodeString& AccessSecret);
  void SetTokens_Auth_Refresh(const UnicodeString& ForID, const UnicodeString& Auth,
                              const UnicodeString& Refresh);
  void SetToken_Access(const UnicodeString& ForID, const UnicodeString& Value);
  void SetToken_Auth(const UnicodeString& ForID, const UnicodeString& Value);
  void SetToken_Access_Secret(const UnicodeString& ForID, const UnicodeString& Value);
  void SetToken_Auth_Secret(const UnicodeString& ForID, const UnicodeString& Value);
  void SetToken_Refresh(const UnicodeString& ForID, const UnicodeString& Value);
  // Milliseconds to wait so that requests of one account are at least
  // MinDistance apart (the slot is reserved).
  int64_t GetNecessaryRequestDelayTicks(const UnicodeString& ForID, int64_t MinDistance);
  void CheckAuthentication(const UnicodeString& ForID, TCustomCloudStorage* ADrive);
  void CheckDriveConnected(const UnicodeString& ForID, TCustomCloudStorage* ADrive, bool Force);
  // The vault's lock (re-entrant); never held across a request or a wait.
  void EnterCS();
  void LeaveCS();
};

// The one vault of the process.
TCloudTokenVault* CloudTokenVault();

// The key of an account's caches or tokens: the cloud ID, and "@" and the
// server when one is named (empty: the service's own, the old key).
UnicodeString CloudServerKey(const UnicodeString& CloudID, const UnicodeString& Server);
// The origin of Url as a server of a key ("http://127.0.0.1:8080"); a text
// that names none, in lower case.
UnicodeString CloudServerOrigin(const UnicodeString& Url);

// "Global\quorvanta$zirb$cloudauthmutex$" + the cloud ID made safe.
UnicodeString CloudAuthMutexName(const UnicodeString& CloudID);

// A token over 100000 characters or with two NUL characters in a row is
// cleared ("Cleared invalid token" in the thread's log).
void CheckInvalidToken(UnicodeString& Token);

// The program's keyed scrambler of stored texts; DecryptText(EncryptText(x,
// k), k) == x for any bytes. The result uses the Base64 alphabet, no padding.
AnsiString EncryptText(const AnsiString& Text, uint16_t Key);
AnsiString DecryptText(const AnsiString& Text, uint16_t Key);
