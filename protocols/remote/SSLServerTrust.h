// Trust in TLS server certificates that the default check (the system's CAs
// and the host name) refused. Such a certificate is trusted only by an
// explicit choice: a pin the user stored, "/ACCEPTSERVER", or a yes from the
// host's decision callback. Pins are SHA-256 fingerprints bound to host and
// port; a host:port whose pinned certificate changed is refused. Entries of
// SHA-1 fingerprints that older versions stored keep working, for any host.
//
// The setting "KnownSSLServers" of section "Main" holds the pins, joined by
// ",": a new pin reads "SHA256:" host ":" port "=" fingerprint (IPv6 hosts
// in brackets, the fingerprint as upper-case hex pairs joined by ":"); an
// old entry is a bare SHA-1 fingerprint in the same hex form.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "NetTls.h"

inline constexpr const char* SSLServerUnknownMessage =
    "FEHLER: SSL Server unknown - run again with /ACCEPTSERVER command line parameter";

// What one adapter keeps of its trust decisions; lives as long as the adapter.
struct TSSLTrustState {
  // Pins refused during this adapter's life, joined by ",": not asked again.
  std::string DeniedSSLServers;
  // The pin last accepted: a reconnection to it needs no check.
  std::string lastokSHA1;
  // The certificate under manual verification and the answer.
  std::string checkServerURL, checkSubject, checkIssuedTo, checkIssuedBy, checkValidFrom,
      checkValidTo, checkSerialNumber, checkSHA1, checkSHA256, checkStatusText;
  uint16_t checkPort = 0;
  bool checkOK = false;
  // This adapter has read the stored list once.
  bool KnownSSLServersLoaded = false;
  // The owner's run, when it has one: the message a refusal leaves as the
  // reason the run did not start, and the notice that a person is asked.
  std::function<void(const std::string& Message)> SetNotStartedMsg;
  // Told when the refused certificate is not a changed one but none was stored.
  std::function<void()> ServerNotKnown;
  std::function<void()> ManualVerificationNeeded;
};

// A server certificate as a TLS layer describes it.
struct TSSLServerCertificate {
  std::string ServerURL; // the host the client connected to (a URL is taken apart)
  uint16_t Port = 0;     // 0: the URL's port
  std::string Subject, IssuedTo, IssuedBy, ValidFrom, ValidTo, SerialNumber;
  std::string SHA1, SHA256; // hex, with or without ":" between the pairs
  std::string StatusText;   // the TLS layer's verdict in words
};

// True when the certificate is to be trusted. Refused: the log lines, the
// run's not-started message and, with RaiseException, an Exception with it.
bool VerifySSLServer(TSSLTrustState& State, TSSLServerCertificate Cert, bool RaiseException);
// The same from a comma text of labelled lines ("Subject:", "Issuer:",
// "Not Before:", "Not After :", "Serial Number:").
bool VerifySSLServer(TSSLTrustState& State, const std::string& ServerURL, uint16_t Port,
                     const std::string& CertInfo, const std::string& SHA1,
                     const std::string& SHA256, const std::string& StatusText, bool RaiseException);
// The question about the certificate in State's check fields; checkOK is
// the answer, and a yes is stored.
void AskUserToTrustServer(TSSLTrustState& State);

// The hook for a TLS connection to Port: the certificates it sees are the
// ones the default check refused. A refusal raises ENetCertificateRefused
// with the message why.
TTlsVerifyHook SSLServerTrustHook(TSSLTrustState& State, uint16_t Port);

// The program-wide "/ACCEPTSERVER" switch this trust follows (the program
// points it at its own switch at start; unset: off).
void UseAcceptNewServersFlag(const std::atomic<bool>* Flag);
bool AcceptNewServers();

// "AB:CD:..." from hex with or without ":", upper-case; "" stays "".
std::string SSLFingerprintForm(const std::string& Hex);
// The stored form of a pin.
std::string SSLServerPin(const std::string& ServerURL, uint16_t Port, const std::string& SHA256);
