/*
 * Sets up OpenSSL for a client, turns certificates into text and judges certificate chains. A
 * verdict is reached in two ways: a handshake on the context's settings runs to its end and is
 * judged by its caller, while TlsCheckChainForHost verifies a store context itself and asks the
 * hook on the spot. TlsDescribeCertificate supplies the facts in the second case and leaves host
 * and verdict to be filled in. Error texts come from the thread's queue, which TlsLastError
 * empties as it reads.
 */
#include "NetTls.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

// Takes over B. The text is copied by length before the free, because Data points into the BIO's
// own buffer and has no terminating zero.
std::string BioText(BIO* B) {
  char* Data = nullptr;
  const long Len = BIO_get_mem_data(B, &Data);
  std::string S(Data ? Data : "", Len > 0 ? static_cast<size_t>(Len) : 0);
  BIO_free(B);
  return S;
}

std::string NameText(X509_NAME* Name) {
  if (!Name) return {};
  BIO* B = BIO_new(BIO_s_mem());
  // Without the ESC_MSB flag, letters outside ASCII stay as UTF-8 instead of becoming escapes.
  X509_NAME_print_ex(B, Name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  return BioText(B);
}

std::string TimeText(const ASN1_TIME* T) {
  if (!T) return {};
  BIO* B = BIO_new(BIO_s_mem());
  ASN1_TIME_print(B, T);
  return BioText(B);
}

std::string DigestHex(X509* Cert, const EVP_MD* Md) {
  unsigned char Bytes[EVP_MAX_MD_SIZE];
  unsigned int Len = 0;
  std::string S;
  if (X509_digest(Cert, Md, Bytes, &Len) != 1) return S;
  static const char Hex[] = "0123456789abcdef";
  for (unsigned i = 0; i < Len; ++i) {
    // High half first: the byte 0xa7 gives "a7", and a SHA-256 digest 64 characters.
    S += Hex[Bytes[i] >> 4];
    S += Hex[Bytes[i] & 15];
  }
  return S;
}

} // namespace

std::string TlsLastError() {
  std::string S;
  while (const unsigned long E = ERR_get_error()) {
    char Buf[256];
    ERR_error_string_n(E, Buf, sizeof Buf);
    if (!S.empty()) S += "; ";
    S += Buf;
  }
  return S;
}

TTlsContext::TTlsContext(const std::string& CaFile) {
  FCtx = SSL_CTX_new(TLS_client_method());
  if (!FCtx) throw std::runtime_error("TLS: cannot create a context: " + TlsLastError());
  SSL_CTX_set_min_proto_version(FCtx, TLS1_2_VERSION);
  // The handshake completes and the verdict is judged afterwards, so that
  // the caller's hook can see a refused certificate.
  SSL_CTX_set_verify(FCtx, SSL_VERIFY_NONE, nullptr);
  // Sessions are not stored in the context, so one is resumed only when it is handed to the
  // connection explicitly.
  SSL_CTX_set_session_cache_mode(FCtx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  const bool Loaded = CaFile.empty()
                          ? SSL_CTX_set_default_verify_paths(FCtx) == 1
                          : SSL_CTX_load_verify_locations(FCtx, CaFile.c_str(), nullptr) == 1;
  // The destructor does not run for a constructor that throws, so the context is freed by hand.
  if (!Loaded) {
    const std::string E = TlsLastError();
    SSL_CTX_free(FCtx);
    throw std::runtime_error("TLS: cannot load the CA certificates " + CaFile + ": " + E);
  }
}

namespace {

// Called by OpenSSL for an encrypted key. The returned length marks the end, not a zero byte; a
// password longer than Size is cut to fit.
int KeyPassword(char* Buf, int Size, int, void* User) {
  const std::string& P = *static_cast<const std::string*>(User);
  const int N = int(std::min<size_t>(P.size(), size_t(Size)));
  memcpy(Buf, P.data(), size_t(N));
  return N;
}

} // namespace

std::string TTlsContext::UseClientCertificate(const std::string& CertFile,
                                              const std::string& KeyFile,
                                              const std::string& Password) {
  const std::string Key = KeyFile.empty() ? CertFile : KeyFile;
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(FCtx, CertFile.c_str()) != 1)
    return "cannot read the client certificate " + CertFile + ": " + TlsLastError();
  // Only for the key's file: the password is not kept in the context.
  SSL_CTX_set_default_passwd_cb(FCtx, KeyPassword);
  SSL_CTX_set_default_passwd_cb_userdata(FCtx, const_cast<std::string*>(&Password));
  const bool Read = SSL_CTX_use_PrivateKey_file(FCtx, Key.c_str(), SSL_FILETYPE_PEM) == 1;
  // The callback data points at the caller's string, so both settings are withdrawn before any
  // return that follows; a later use would read a string that may be gone.
  SSL_CTX_set_default_passwd_cb(FCtx, nullptr);
  SSL_CTX_set_default_passwd_cb_userdata(FCtx, nullptr);
  if (!Read) return "cannot read the client certificate's key " + Key + ": " + TlsLastError();
  if (SSL_CTX_check_private_key(FCtx) != 1)
    return "the key " + Key + " does not belong to the client certificate " + CertFile;
  return {};
}

TTlsContext::~TTlsContext() {
  SSL_CTX_free(FCtx);
}

TTlsCertInfo TlsDescribeCertificate(X509* Cert) {
  TTlsCertInfo I;
  // The empty record still has Verdict 0, which reads as trusted: a caller must set the verdict
  // itself, as StartTls does.
  if (!Cert) return I;
  I.Sha256 = DigestHex(Cert, EVP_sha256());
  I.Sha1 = DigestHex(Cert, EVP_sha1());
  I.Subject = NameText(X509_get_subject_name(Cert));
  I.Issuer = NameText(X509_get_issuer_name(Cert));
  I.NotBefore = TimeText(X509_get0_notBefore(Cert));
  I.NotAfter = TimeText(X509_get0_notAfter(Cert));
  // A serial number can be longer than any integer type, so it goes through a BIGNUM to upper-case
  // hex: 255 gives "FF".
  if (BIGNUM* Bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(Cert), nullptr)) {
    if (char* H = BN_bn2hex(Bn)) {
      I.Serial = H;
      OPENSSL_free(H);
    }
    BN_free(Bn);
  }
  return I;
}

bool TlsCheckChainForHost(X509_STORE_CTX* Ctx, const std::string& Host, const TTlsVerifyHook& Hook,
                          bool& HaveRefused, TTlsCertInfo& Refused, std::exception_ptr& HookError) {
  std::string Name = Host;
  if (Name.size() > 2 && Name.front() == '[' && Name.back() == ']')
    Name = Name.substr(1, Name.size() - 2);
  // Belongs to Ctx and is not freed here. The name must be set before X509_verify_cert, which
  // checks it along with the chain.
  X509_VERIFY_PARAM* Param = X509_STORE_CTX_get0_param(Ctx);
  unsigned char Addr[16];
  if (::inet_pton(AF_INET, Name.c_str(), Addr) == 1 ||
      ::inet_pton(AF_INET6, Name.c_str(), Addr) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(Param, Name.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(Param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(Param, Name.c_str(), 0);
  }
  if (X509_verify_cert(Ctx) == 1) return true;
  TTlsCertInfo I = TlsDescribeCertificate(X509_STORE_CTX_get0_cert(Ctx));
  I.Host = Host;
  I.Verdict = X509_STORE_CTX_get_error(Ctx);
  // A failed check must not carry the OK code, or Trusted() would be true for a refused
  // certificate.
  if (I.Verdict == X509_V_OK) I.Verdict = X509_V_ERR_UNSPECIFIED;
  I.VerdictText = X509_verify_cert_error_string(I.Verdict);
  if (Hook) {
    try {
      if (Hook(I)) {
        // Makes the result stored in Ctx agree with the hook's answer.
        X509_STORE_CTX_set_error(Ctx, X509_V_OK);
        return true;
      }
    } catch (...) {
      // An exception must not unwind through OpenSSL's C frames. It is kept for later, and the
      // certificate counts as refused.
      HookError = std::current_exception();
    }
  }
  HaveRefused = true;
  Refused = I;
  return false;
}
