// The web GUI's internal server: the HTTP server with its bindings of section
// "WebServer", the dispatcher of the GUI's endpoints with its request gate,
// the login, and the queue of alerts and questions that runs put to the
// browser.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DateUtils.h"
#include "HttpServer.h"
#include "SysUtils.h"
#include "WebLoginGuard.h"

struct TWebRequest;
struct TWebReply;

// One queued alert or question.
struct TMsgDetails {
  UnicodeString Text;
  UnicodeString Title;
  UnicodeString MsgID; // given when first sent to the browser
  bool FreeAutomatically = false;
  bool BooleanDefault = false;
  bool IsBooleanQuestion = false;
  bool CanCancel = false;
  std::atomic<bool> BooleanReply{false};
  std::atomic<bool> GotReply{false};
  TDateTime ShownAtUTC = 0;
  TDateTime TimeOutAtUTC = 0;
};

// The stored form of the web GUI's password: "pbkdf2-sha256$<rounds>$<salt>$<hash>"
// (salt and hash in base64).
UnicodeString WebPasswordHash(const UnicodeString& Password);
bool WebPasswordHashed(const UnicodeString& Stored);
bool WebPasswordMatches(const UnicodeString& Stored, const UnicodeString& Password);

class TOrbWebServ {
public:
  TOrbWebServ();
  ~TOrbWebServ();
  TOrbWebServ(const TOrbWebServ&) = delete;
  TOrbWebServ& operator=(const TOrbWebServ&) = delete;

  std::vector<THttpBinding> Bindings;
  // TLS for every binding when both are set.
  std::string CertFile, KeyFile;

  bool StartServer(const UnicodeString& ServerRootDir);
  bool StopServer();
  bool ServerOnline() const { return FServer.Active(); }

  // The dispatcher: every request of every binding.
  void HandleRequest(TWebRequest& Request, TWebReply& Reply);

  // The UI queue.
  void WebAlertHook(const UnicodeString& Warning);
  bool WebGetDecisionHook(const UnicodeString& Warning, const UnicodeString& Title, bool Default,
                          bool Cancel, int32_t TimeOut, bool& AResult,
                          std::atomic<bool>* AbortFlag);
  AnsiString PopUIMsgToJSON();
  void MarkReplyInUIQueue(const UnicodeString& MsgId, const UnicodeString& Reply);
  size_t UIQueueCount();

  // The request gate's counters (diagnosis and tests).
  int32_t CS() const { return FCS.load(); }
  int32_t MaxCSVal() const { return FMaxCSVal.load(); }
  UnicodeString CSOwnedByDescription();
  AnsiString LastRequest();

  // Failed logins (TWebLoginGuard): slowed, then delayed for a while.
  static constexpr int LoginFailuresBeforeLock = TWebLoginGuard::FreeFailures;
  static constexpr int LoginLockSeconds = TWebLoginGuard::MaxDelaySeconds;
  // Sleep after each failure, per failure so far (bounded by a second).
  std::atomic<int> LoginFailureDelayMs{250};

private:
  bool GateEnter(const UnicodeString& Document, TWebReply& Reply);
  void GateLeave();
  void Route(const UnicodeString& Name, TWebRequest& Request, TWebReply& Reply);
  bool Forward(const char* Row, TWebRequest& Request, TWebReply& Reply);
  void ReplyLogin(TWebRequest& Request, TWebReply& Reply);
  void ReplyStartSession(TWebRequest& Request, TWebReply& Reply);
  void ReplyLogout(TWebRequest& Request, TWebReply& Reply);
  void ReplyCheckForEvent(TWebRequest& Request, TWebReply& Reply);
  void ReplyDocument(const UnicodeString& Name, TWebRequest& Request, TWebReply& Reply);
  void IssueSession(TWebRequest& Request, TWebReply& Reply, const AnsiString& Json);
  void LoginFailed(TWebLoginGuard::TAttempt& Attempt);
  bool StopRequested() const { return FStopping.load(); }
  void Sleep(int Ms);

  THttpServer FServer;
  UnicodeString FServerRootDir;
  std::atomic<int32_t> FCS{0};
  std::atomic<int32_t> FMaxCSVal{1};
  std::atomic<int32_t> InCheckForEvent{0};
  std::mutex FGlobalsCS; // last request, gate owner, auth code
  UnicodeString FCSOwnedByDescription;
  AnsiString FLastRequest;
  TDateTime FLastRequestTime = 0;
  UnicodeString FAuthCode;
  TDateTime FAuthCodeExpiresUTC = 0;
  TWebLoginGuard FLoginGuard;

  std::mutex FUIQueueLock;
  std::vector<std::shared_ptr<TMsgDetails>> FUIQueue;
  uint64_t FMsgSequence = 0;

  std::atomic<bool> FStopping{false};
  std::mutex FStopLock;
  std::condition_variable FStopSignal;
};

// The web request of an HTTP request: the parameters of the query, then
// those of a form body.
void WebRequestFromHttp(const THttpServerRequest& H, TWebRequest& R);

// "get_global_variables": the page's global values as one JSON object.
AnsiString WebGlobalVariablesJson();
// "save_certificates.php": the client certificate list of the posted JSON.
void WebSaveCertificates(TWebRequest& Request, TWebReply& Reply);

// The process's server, or null (for tests).
TOrbWebServ* InternalWebServer();
