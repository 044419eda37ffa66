// An SSH client connection: TCP connect with the time-out and the caller's
// abort flag, key exchange, the server's host key handed to the caller
// before anything is authenticated, log-in, and session channels (exec and
// shell) as byte channels. Every wait is bounded by the time-out; a set
// abort flag ends the wait at once. Passwords and passphrases never appear
// in an exception text.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "NetProxy.h"
#include "NetStream.h"
#include "SshChannel.h"

// An error of the SSH layer: Code is the library's error code (0 when the
// failure was the layer's own), the text names what failed.
class ESshError : public ENetError {
public:
  ESshError(const std::string& What, int TheCode) : ENetError(What), Code(TheCode) {}
  int Code;
};
// The key exchange found no algorithm both sides offer, or failed.
class ESshKeyExchangeFailed : public ESshError {
public:
  using ESshError::ESshError;
};
// Of the key exchange's failures: the server takes none of the ciphers
// offered. Nothing was settled on; the text names both sides' ciphers.
class ESshCipherRejected : public ESshKeyExchangeFailed {
public:
  using ESshKeyExchangeFailed::ESshKeyExchangeFailed;
};
// A connection failed in the ciphers it negotiated: a packet did not
// decrypt or failed its check. CipherOut and CipherIn name them.
class ESshCipherFailed : public ESshError {
public:
  ESshCipherFailed(const std::string& What, int TheCode, std::string Out, std::string In)
      : ESshError(What, TheCode), CipherOut(std::move(Out)), CipherIn(std::move(In)) {}
  std::string CipherOut, CipherIn;
};
// The caller's hook refused the server's host key; nothing was sent after
// the key exchange.
class ESshHostKeyRefused : public ESshError {
public:
  using ESshError::ESshError;
};
// The server refused every authentication that was tried.
class ESshAuthFailed : public ESshError {
public:
  using ESshError::ESshError;
};
// The client key file cannot be read or decrypted.
class ESshKeyFileError : public ESshError {
public:
  using ESshError::ESshError;
};

// The server's host key as the key exchange presented it.
struct TSshHostKey {
  std::string Type;   // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa" ...
  std::string Blob;   // the public key in the SSH wire form
  std::string Md5;    // lower-case hex pairs with ":" between (47 characters)
  std::string Sha1;   // the same for SHA-1 (59 characters)
  std::string Sha256; // base64 without padding, as ssh-keygen -l shows it after "SHA256:"
};

// Answers whether the connection may go on with this host key.
using TSshHostKeyHook = std::function<bool(const TSshHostKey&)>;

// One prompt of a keyboard-interactive exchange. The hook sets Answer and
// answers true, or answers false to refuse the prompt (the log-in then
// fails): so a password is given only to a prompt that asks for it.
struct TSshPrompt {
  std::string Name, Instruction, Text;
  bool Echo = false;
};
using TSshPromptHook = std::function<bool(const TSshPrompt& Prompt, std::string& Answer)>;

// A proxy the TCP connection goes through (HTTP CONNECT, SOCKS 4a or 5).
using TSshProxy = TNetProxy;

struct TSshOptions {
  std::string Host;
  uint16_t Port = 22;
  std::string User;
  int TimeoutMs = 60000;
  const std::atomic<bool>* Abort = nullptr;
  bool IPv4Only = false;
  bool IPv6Only = false;
  // Algorithm lists in the SSH names, comma-separated; empty: the
  // library's defaults.
  std::string Ciphers, KeyExchange, HostKeyTypes, Macs;
  // 0: no compression; 1 to 9: zlib at that level when the server offers it.
  int CompressionLevel = 0;
  TSshProxy Proxy;
  bool operator==(const TSshOptions&) const = default;
};

// The ways of logging in, tried in this order: agent, key file, password,
// keyboard-interactive; each only when set.
struct TSshCredentials {
  bool UseAgent = false;
  std::string AgentSocket; // empty: the one SSH_AUTH_SOCK names
  std::string KeyFile, KeyPassphrase;
  bool UsePassword = false;
  std::string Password;
  // Answers the prompts of keyboard-interactive; unset: that way is not tried.
  TSshPromptHook Prompt;
};

// What the key exchange settled on, for the logs.
struct TSshConnectionInfo {
  std::string ServerBanner;
  std::string CipherOut, CipherIn, MacOut, MacIn, KeyExchange;
  std::string PeerAddress; // the numeric address connected to (the proxy's, through one)
};

struct TSshPtyOptions {
  bool Pty = false;
  std::string Term = "dumb";
  int Columns = 200, Rows = 50;
};

class TSshSession {
public:
  TSshSession();
  ~TSshSession();
  TSshSession(const TSshSession&) = delete;
  TSshSession& operator=(const TSshSession&) = delete;

  // Connects and runs the key exchange; HostKeyHook (required) decides on
  // the server's key before Authenticate may run. Throws ENetTimeout,
  // ENetAborted, ENetError, ESshKeyExchangeFailed, ESshCipherRejected or
  // ESshHostKeyRefused.
  void Connect(const TSshOptions& Options, const TSshHostKeyHook& HostKeyHook);
  // Logs in as Options.User; throws ESshAuthFailed naming the ways tried,
  // ESshKeyFileError for a key file that cannot be used.
  void Authenticate(const TSshCredentials& Credentials);

  bool Connected() const;
  // Connected, and the server has not closed its end: a look, no wait.
  bool StillOpen() const;
  const TSshHostKey& HostKey() const { return FHostKey; }
  TSshConnectionInfo Info() const;
  const TSshOptions& Options() const { return FOptions; }
  // Hands the connection to another owner's stop flag (kept until Close).
  void SetAbort(const std::atomic<bool>* Abort);

  // A channel that outlives the connection fails every call with ENetError.
  // A channel that runs Command (exec) or the login shell (empty Command).
  std::unique_ptr<TSshByteChannel> Exec(const std::string& Command, const TSshPtyOptions& Pty = {});
  std::unique_ptr<TSshByteChannel> Shell(const TSshPtyOptions& Pty = {true});
  // A channel that runs the subsystem Name (the SFTP client's).
  std::unique_ptr<TSshByteChannel> Subsystem(const std::string& Name);

  // Sends the disconnect message (bounded) and closes the connection.
  void Close();

  // For the layer's own channels: the library's session handle.
  struct TImpl;
  TImpl& Impl() { return *FImpl; }

private:
  void Open(const TSshOptions& Options, const TSshHostKeyHook& HostKeyHook);
  std::unique_ptr<TSshByteChannel> OpenChannel(const std::string& What, const TSshPtyOptions& Pty,
                                               int Kind);

  std::unique_ptr<TImpl> FImpl;
  TSshOptions FOptions;
  TSshHostKey FHostKey;
  std::string FPeerAddress;
};

// The text of a fingerprint digest: hex pairs with ":" between them.
std::string SshHexFingerprint(const std::string& Digest);
