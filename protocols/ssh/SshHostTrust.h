// Trust in the host keys of SSH servers. A key is trusted only by an
// explicit choice: an entry the user or an installer stored, "/ACCEPTSERVER",
// or a yes from the host's decision callback; unattended, an unknown key is
// refused. Trust is bound to host, port and key type and kept as the key's
// SHA-256; a server whose key of that type changed, or that shows a key of
// a type it has no entry of while it has entries of other types (and no old
// entry names the key), is refused, also with "/ACCEPTSERVER", until its
// entries are removed.
//
// The setting "KnownSSHHosts" of section "Main" holds the entries, joined by
// ",". A new entry reads "[" host "]:" port " " key type " SHA256:" and the
// unpadded base64 of the SHA-256 of the key blob, for example
// "[example.org]:22 ssh-ed25519 SHA256:" and 43 base64 characters.
// Entries older versions stored are bare MD5 or SHA-1 fingerprints (hex
// pairs joined by ":"); such an entry still counts, compared as a whole
// entry, for any server that has no entry of its own for that key type, and
// the key is then stored bound to that server beside it (the old entry
// stays), so that a later change of the key is seen. A key without bytes,
// or whose type or host would not read back as one entry (a blank, a comma,
// a bracket), is never trusted.
//
// An installer may place further entries of either form in the value
// "KnownSSHHostsFromInstaller" of the key "Software\Quorvanta" of the machine
// store (/etc/quorvanta/HKEY_LOCAL_MACHINE.qvreg). They are read only while
// that file and its folder belong to root and nobody else may write them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "SshSession.h"
#include "UserIO.h"

inline constexpr const char* SSHServerUnknownMessage =
    "FEHLER: SSH Server unknown - run again with /ACCEPTSERVER command line parameter";

// What one adapter keeps of its host-key decisions; lives as long as the adapter.
struct TSshTrustState {
  // The entry of the key under check, and of the key this adapter accepted
  // last: a reconnection to it needs no check.
  std::string fptocheck;
  std::string lastokkey;
  // The result of the current check.
  bool KeyIsOK = false;
  // This adapter has read the stored list and the installer's entries.
  bool KnownHostsLoaded = false;
  std::string InstallerHosts;
  // The key under check, for the question.
  std::string checkHost;
  uint16_t checkPort = 0;
  TSshHostKey checkKey;
  // The owner's run, when it has one: the message a refusal leaves as the
  // reason the run did not start, the step shown while a new key is
  // accepted or asked about, and the run's abort flag, which cancels an
  // open question.
  std::function<void(const std::string& Message)> SetNotStartedMsg;
  // Told when the refused key is not a changed one but none was stored.
  std::function<void()> ServerNotKnown;
  std::function<void(const std::string& StepText)> PreparatoryStep;
  TAbortFlagRef RunAbortFlag = nullptr;
  // False: an unknown key is taken only with "/ACCEPTSERVER", nobody is asked.
  bool MayAsk = true;
};

// Lower-case hex pairs joined by ":" (47 and 59 characters).
std::string SshFingerprintMD5(const std::string& Blob);
std::string SshFingerprintSHA1(const std::string& Blob);
// "SHA256:" and the unpadded base64 of the digest.
std::string SshFingerprintSHA256(const std::string& Blob);
// The stored entry of Key for Host and Port (host in lower case).
std::string SshHostEntry(const std::string& Host, uint16_t Port, const TSshHostKey& Key);

// The check of the key a server at Host:Port presented. Validate is the
// answer; a refusal also logs, sets the run's not-started message and
// raises Exception with the reason: the unknown-server message followed by
// " (server [host]:port, key " type " SHA256:…)", or the changed-key
// message naming the server and both fingerprints.
void SSHClientKeyValidate(TSshTrustState& State, const std::string& Host, uint16_t Port,
                          const TSshHostKey& Key, bool& Validate);
// The decision about the unknown key in State's check fields: accepted with
// "/ACCEPTSERVER" or a yes of the host's decision callback, and then stored.
void AskAcceptHostKey(TSshTrustState& State);

// The installer's entries; empty when the machine store is missing, cannot
// be read, or is not safe to trust (see above).
std::string KnownSSHHostsFromInstaller();
