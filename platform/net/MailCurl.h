// The libcurl set-up the SMTP and the POP3 client share, and the state of
// one transfer that their callbacks fill: the caller's stop, the check of
// the server's certificate with the caller's hook, an exception of a hook.
// For the sources of this folder only; a Handle is their CURL*, kept out of
// this header like libcurl itself.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "NetTls.h"

void MailCurlGlobalInit();

// Stays in place while its transfer runs: libcurl's callbacks point at it.
struct TMailCurlCall {
  TMailCurlCall(const std::string& AHost, const TTlsVerifyHook& AVerifyHook,
                const std::function<bool()>& AStopping)
      : Host(AHost), VerifyHook(AVerifyHook), Stopping(AStopping) {}
  TMailCurlCall(const TMailCurlCall&) = delete;
  TMailCurlCall& operator=(const TMailCurlCall&) = delete;

  // Sets on Handle the error text, the stop check, the time-outs (none
  // given: 60 s), STARTTLS required when asked (else clear text unless the
  // scheme is TLS), TLS 1.2 at least, the CA file or the system's, and the
  // check of chain and host name in which the hook sees every refusal.
  void Setup(void* Handle, bool StartTls, int TimeoutMs, const std::string& CaFile);

  // After the transfer, in this order: the exception a hook threw; then,
  // for a failed one, a refused certificate as ENetCertificateRefused
  // naming Where, and the engine's text of its failure.
  void RaiseCallerError() const;
  void RaiseRefused(const std::string& Where) const;
  std::string Why(int CurlCode) const;

  const std::string& Host;
  const TTlsVerifyHook& VerifyHook;
  const std::function<bool()>& Stopping;
  bool HaveRefused = false, Stopped = false;
  TTlsCertInfo Refused;
  std::exception_ptr CallerError;
  char ErrBuf[256] = {};
  // The last refusal (4xx, 5xx) the server sent, for its text.
  std::string LastReply;
};
