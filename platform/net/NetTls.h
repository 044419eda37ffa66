// Client-side TLS over OpenSSL: at least TLS 1.2, the system's CAs and a
// host-name check by default. A certificate the default check refuses may
// still be accepted by the caller's hook; the trust decision is the caller's.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

struct ssl_ctx_st;
struct ssl_st;
struct x509_st;
struct x509_store_ctx_st;

// What a caller needs to decide about a server certificate.
struct TTlsCertInfo {
  std::string Host;            // the name the client connected to
  std::string Sha256;          // fingerprint, lower-case hex, no separators
  std::string Sha1;            // the same in SHA-1, for trust lists of old
  std::string Subject, Issuer; // one-line distinguished names
  std::string NotBefore, NotAfter, Serial;
  long Verdict = 0; // OpenSSL's verify result, 0 when trusted
  std::string VerdictText;
  bool Trusted() const { return Verdict == 0; }
};

// Answers whether a certificate the default check refused is accepted.
using TTlsVerifyHook = std::function<bool(const TTlsCertInfo&)>;

class TTlsContext {
public:
  // CaFile empty: the system's default CA paths.
  explicit TTlsContext(const std::string& CaFile = "");
  ~TTlsContext();
  TTlsContext(const TTlsContext&) = delete;
  TTlsContext& operator=(const TTlsContext&) = delete;

  ssl_ctx_st* Native() const { return FCtx; }
  // Presents the certificate (chain) of CertFile with the private key of
  // KeyFile (empty: the key is in CertFile too); Password opens an
  // encrypted key. The reason, naming the file, when they cannot be used;
  // empty when they are in force.
  std::string UseClientCertificate(const std::string& CertFile, const std::string& KeyFile,
                                   const std::string& Password);

private:
  ssl_ctx_st* FCtx = nullptr;
};

// Reads the facts of a peer certificate; Verdict and Host are the caller's.
TTlsCertInfo TlsDescribeCertificate(x509_st* Cert);
// A certificate callback's check in place of OpenSSL's own: the chain with
// the host name (an IPv6 literal's brackets dropped), then Hook for a
// certificate that check refused. True when the certificate is taken; a
// refusal fills Refused and sets HaveRefused; what the hook threw goes to
// HookError, for the caller to raise after the transfer.
bool TlsCheckChainForHost(x509_store_ctx_st* Ctx, const std::string& Host,
                          const TTlsVerifyHook& Hook, bool& HaveRefused, TTlsCertInfo& Refused,
                          std::exception_ptr& HookError);
// The last OpenSSL error of this thread as text, the queue cleared.
std::string TlsLastError();
