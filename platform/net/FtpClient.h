// An FTP and FTPS client: one control connection driven command by command,
// data connections for listings and transfers, explicit (AUTH TLS) and
// implicit TLS, passive and active mode. Every wait is bounded by the
// time-out and ends on the caller's abort flag. Names and paths are bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "NetProxy.h"
#include "NetStream.h"
#include "NetTls.h"

// A reply the server sent.
struct TFtpReply {
  int Code = 0;
  std::vector<std::string> Lines; // as received, code and marks included
  // The text after the code of every line, joined by "\n".
  std::string Text() const;
  bool Positive() const { return Code >= 100 && Code < 400; }
};

// A refusal of the server: carries the reply. A 4xx (transient) and a 5xx
// (permanent) refusal are told apart by Code, never by searching the text.
class EFtpError : public std::runtime_error {
public:
  EFtpError(const std::string& What, int Code, std::string ReplyText)
      : std::runtime_error(What), Code(Code), ReplyText(std::move(ReplyText)) {}
  bool Transient() const { return Code >= 400 && Code < 500; }
  bool Permanent() const { return Code >= 500 && Code < 600; }
  int Code;
  std::string ReplyText;
};

// A transfer or listing stopped through the abort flag.
class EFtpAborted : public ENetAborted {
public:
  using ENetAborted::ENetAborted;
};

enum class TFtpTlsMode { None, Explicit, Implicit };

// An FTP proxy: a gateway the client logs in to, which opens the connection
// to the server itself. The kinds differ in how the client names the server
// and whether it logs in to the proxy first.
enum class TFtpProxyLogin {
  None,
  UserSite,       // USER user@host[:port], PASS password
  Site,           // the proxy's own log-in (when set), SITE host[:port], USER, PASS
  Open,           // the proxy's own log-in (when set), OPEN host[:port], USER, PASS
  UserPass,       // USER user@proxyuser@host[:port], PASS password@proxypassword
  Transparent,    // the proxy stands for the one server: USER and PASS as to it
  UserHostProxyId // USER user@host[:port] proxyuser, PASS password proxypassword
};

struct TFtpProxy {
  TFtpProxyLogin Login = TFtpProxyLogin::None;
  std::string Host;
  uint16_t Port = 21;
  std::string User, Password; // the proxy's own account
};

struct TFtpSettings {
  std::string Host;
  uint16_t Port = 21;
  std::string User = "anonymous";
  std::string Password;
  TFtpTlsMode Tls = TFtpTlsMode::None;
  std::string AuthCommand = "AUTH TLS";
  bool ProtectData = true; // PBSZ 0 and PROT P after the log-in
  std::string CaFile;      // empty: the system's CAs
  // A client certificate to present (PEM; the key in ClientKeyFile, or in
  // the certificate's file when that is empty).
  std::string ClientCertFile, ClientKeyFile, ClientKeyPassword;
  TTlsVerifyHook VerifyHook;
  bool Passive = true;
  bool UseEpsv = true;
  // Connect passive data connections to the address PASV names rather than
  // to the control connection's host.
  bool RespectPasvAddress = false;
  bool IPv4Only = false;
  bool IPv6Only = false;
  // Control and passive data connections go through it; active ones
  // cannot.
  TNetProxy Proxy;
  // The control connection goes to it (through Proxy, when that is set too)
  // and data connections to its address.
  TFtpProxy FtpProxy;
  bool SendHost = false;  // HOST before USER
  bool SwitchUtf8 = true; // OPTS UTF8 ON when FEAT offers UTF8
  std::string ClientId;   // sent with CLNT when FEAT offers it
  int TimeoutMs = 60000;
  size_t BufferSize = 262144;
  std::string DeleteCommand = "DELE";
  std::string RemoveFolderCommand = "RMD";
};

// Progress of a transfer: bytes moved in this transfer, from StartOffset.
using TFtpProgress = std::function<void(uint64_t StartOffset, uint64_t Done)>;
// Receives the bytes of a download or listing.
using TFtpSink = std::function<void(const char* Data, size_t Len)>;
// Fills Buf with up to Len bytes of an upload; 0 at the end.
using TFtpSource = std::function<size_t(char* Buf, size_t Len)>;
// Sent is true for a command line, false for a reply line.
using TFtpLog = std::function<void(bool Sent, const std::string& Line)>;

class TFtpClient {
public:
  explicit TFtpClient(TFtpSettings Settings);
  ~TFtpClient();
  TFtpClient(const TFtpClient&) = delete;
  TFtpClient& operator=(const TFtpClient&) = delete;

  void SetLog(TFtpLog Log) { FLog = std::move(Log); }
  void SetAbort(const std::atomic<bool>* Abort);
  void SetTimeout(int Ms);
  TFtpSettings& Settings() { return FSettings; }

  // Connects, runs TLS as set, logs in, reads FEAT, switches UTF-8 on when
  // offered and protects data connections.
  void Connect();
  bool Connected() const { return FControl.Open(); }
  // QUIT (bounded, its failure ignored), then closes.
  void Quit();
  void Disconnect();

  const std::string& Greeting() const { return FGreeting; }
  // FEAT's lines, upper-cased first words as keys and the whole line as value.
  const std::map<std::string, std::string>& Features() const { return FFeatures; }
  bool HasFeature(const std::string& Name) const;
  // FEAT's reply as the log-in read it (a refusal too).
  const TFtpReply& FeatureReply() const { return FFeatureReply; }
  bool Utf8() const { return FUtf8; }
  const TTlsCertInfo& Certificate() const { return FControl.Certificate(); }
  bool Secure() const { return FControl.Secure(); }
  bool LastDataSessionReused() const { return FLastDataReused; }
  // The final reply of the last listing or transfer (e.g. a "truncated" note).
  const TFtpReply& LastReply() const { return FLastReply; }

  // Sends a command line and reads its reply; a refusal is no error here.
  TFtpReply Command(const std::string& Line);
  // As Command, but a reply outside 2xx/3xx raises EFtpError.
  TFtpReply Expect(const std::string& Line);

  std::string Pwd();
  void Cwd(const std::string& Path);
  void Cdup();
  void SetBinary(bool Binary);
  std::string MakeFolder(const std::string& Path);
  void RemoveFolder(const std::string& Path);
  void Delete(const std::string& Path);
  void Rename(const std::string& From, const std::string& To);
  uint64_t Size(const std::string& Path);
  // The modification time in seconds since 1970, UTC.
  int64_t Mdtm(const std::string& Path);
  // Sets the time with MFMT, or with MDTM's two-argument form when the
  // server offers no MFMT.
  void SetModificationTime(const std::string& Path, int64_t UnixSeconds);
  TFtpReply Site(const std::string& Arguments);
  // The hexadecimal digest; EFtpError when the server does not offer it.
  std::string Xmd5(const std::string& Path);
  // The same by the MD5 command alone, whatever else FEAT offers.
  std::string Md5(const std::string& Path);
  std::string Hash(const std::string& Path);
  void Noop();

  // The raw bytes of a listing: Command is "LIST", "NLST", "MLSD", "LIST -al" ...
  std::string List(const std::string& Command, const std::string& Argument = "");
  // MLST of one path: its facts line.
  std::string Mlst(const std::string& Path);

  // Downloads Path from Offset (REST when above 0) into Sink.
  void Retrieve(const std::string& Path, uint64_t Offset, const TFtpSink& Sink,
                const TFtpProgress& Progress = {});
  // Downloads Length bytes of Path from Offset into Sink (fewer only where
  // the file ends first); the data connection is closed as soon as they are
  // in, and the transfer's rest is aborted. The count received.
  uint64_t RetrieveRange(const std::string& Path, uint64_t Offset, uint64_t Length,
                         const TFtpSink& Sink);
  // Uploads from Source: STOR, or at Offset above 0 REST + STOR, or APPE.
  void Store(const std::string& Path, const TFtpSource& Source, uint64_t Offset = 0,
             bool Append = false, const TFtpProgress& Progress = {});

private:
  TFtpReply ReadReply();
  TFtpReply ReadReplyLines();
  std::string Digest(const std::string& Line);
  void SendLine(const std::string& Line);
  void LogLine(bool Sent, const std::string& Line);
  [[noreturn]] void Refused(const std::string& Line, const TFtpReply& R);
  void ReadFeatures();
  // The log-in, through the FTP proxy as its kind says.
  void LogIn();
  void LogInAs(const std::string& User, const std::string& Password, const std::string& What);
  void StartControlTls();
  TNetOptions Options() const;
  // Opens the data connection for Line (PASV/EPSV or PORT/EPRT), sends Line
  // and returns the connection ready for data, after the 1xx reply.
  TNetStream OpenData(const std::string& Line);
  // Reads the final reply of a transfer; refusals raise EFtpError.
  void FinishData(const std::string& Line);
  // A data connection broke: the server's reply, when one came (552, no
  // space), raises as the refusal it is; otherwise the transfer is aborted
  // and the caller raises the break.
  void RaiseReplyOfBrokenTransfer(TNetStream& Data, const std::string& Line);
  // One data transfer of Line: Step moves the next bytes (0 at the end),
  // stopped by an abort; the reply that ends it is checked. After Limit
  // bytes the transfer is aborted. The bytes moved.
  uint64_t Transfer(const std::string& Line, uint64_t Offset, const TFtpProgress& Progress,
                    const std::function<size_t(TNetStream&, char*, size_t)>& Step,
                    uint64_t Limit = UINT64_MAX);
  // Stops a running transfer: closes the data connection, ABOR, and brings
  // the control connection back in step (or closes it).
  void AbortTransfer(TNetStream& Data);
  // REST Offset when it is above 0; a refusal raises.
  void Restart(uint64_t Offset);
  bool AbortRequested() const { return FAbort && FAbort->load(); }

  TFtpSettings FSettings;
  TFtpLog FLog;
  const std::atomic<bool>* FAbort = nullptr;
  std::unique_ptr<TTlsContext> FTls;
  TNetStream FControl;
  std::string FGreeting;
  std::map<std::string, std::string> FFeatures;
  TFtpReply FFeatureReply;
  bool FUtf8 = false;
  bool FProtected = false;
  bool FLastDataReused = false;
  bool FEpsvRefused = false;
  TFtpReply FLastReply;
  std::string FBuffer; // control bytes read but not yet used
};
