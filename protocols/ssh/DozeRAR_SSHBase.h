// The base of the adapters that speak SSH: the SFTP adapter and the shell
// adapter (SCP or base64 transfers). It carries what both share: the trust
// in the server's host key (SshHostTrust.h), the texts of the key-loading
// errors, and the shell command layer with its "ls" listing over the
// channel in SSHClient.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "DozeRAR_BaseDM.h"
#include "SshChannel.h"
#include "SshHostTrust.h"

// The program's client-certificate list: the certificate file (the private
// key) and key file (the public key) of a name; false for a name not in it.
using TSshCertificateLookup =
    std::function<bool(const UnicodeString& Name, UnicodeString& CertFile, UnicodeString& KeyFile)>;
void UseSshCertificateLookup(TSshCertificateLookup Lookup);

class TdmDozeRAR_SSHBase : public TdmDozeRAR_Base {
public:
  // ---- host-key trust ----
  // fptocheck, lastokkey, KeyIsOK and KnownHostsLoaded of this adapter's
  // life; the concrete adapter connects the run's callbacks.
  TSshTrustState SSHTrust;
  // The check of the key the server at Host:Port presented, attached to the
  // host-key event of the SSH layer: Validate is the answer, a refusal
  // raises (SshHostTrust.h). Adapter number 1 reports an accepted key.
  void SSHClientKeyValidate(const std::string& Host, uint16_t Port, const TSshHostKey& ServerKey,
                            bool& Validate);
  void AskAcceptHostKey() { ::AskAcceptHostKey(SSHTrust); }

  bool FTPMissingPathMayAppear() override { return true; }

  // ---- the run ----
  // The profile's SSH options of the run that owns the side; nullptr for a
  // side outside a run, which keeps the SSH layer's defaults.
  const TSSHOptions* ProfileSSHOptions() const;
  // Connects the host-key trust to the run: its not-started message, its
  // preparation steps and its abort flag.
  void UseRunHooks();

  // ---- connection state ----
  // The channel shell commands run over; made and owned by the concrete
  // adapter, nullptr while there is none.
  TSshByteChannel* SSHClient = nullptr;
  // Number of the adapter among those alive in the process, set by the
  // concrete adapter; 1 alone writes certain status lines.
  int32_t SBBDMNumber = 0;
  // An abort was requested: long loops of the shell layer stop on it.
  std::atomic<bool> Aborting{false};

  // ---- shell commands ----
  // The prompt that ends a command's output; empty when no interactive
  // shell is used.
  AnsiString ShellPrompt;
  // The error output collected by the last read of a command's output.
  AnsiString StdErrData;

  // ---- listing ----
  // The server's "ls" refused the ISO time option, and then also "-T".
  bool AvoidISOTime = false;
  bool AvoidTSwitch = false;
  // The shell listing failed: the adapters list their other way.
  bool SSHDirectFailed = false;

  // The client key a side's certificate name stands for in the program's
  // certificate list: its private-key file (variables expanded) and the
  // side's passphrase, the choice written to the protocol log. False and
  // both empty for no name, "none", "keine" and a name the list lacks.
  static bool ClientKeyOf(const TFTPSettings& Settings, std::string& KeyFile,
                          std::string& Passphrase);
  // Only a client key the certificate list holds spares the password; "none"
  // or a name the list lacks logs in with it. Asked before the parameters
  // are set, so it looks the side's name up itself.
  bool FTPUsesPassword() override;
  // The text of a key-loading error code of the SSH layer.
  static std::string SSHKeyErrorText(int32_t Code);
  // Why the client key file KeyFile is not used: others may read it (so
  // anyone could log in as its owner). Empty for a file only its owner
  // reads, an empty name and a file that is not there.
  static UnicodeString KeyFileRefusal(const std::string& KeyFile);
  // Whether a keyboard-interactive prompt may get the password: a hidden
  // one that asks for a password. A one-time code or any other question
  // never gets it.
  static bool IsPasswordPrompt(const TSshPrompt& Prompt);

  // An upload that did not complete is deleted on the server.
  bool FTPShouldDeleteIncompleteUploads() override { return true; }
};
