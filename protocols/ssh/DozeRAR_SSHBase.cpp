/*
 * Answers what the SSH adapters ask around log-in: which client key a side's certificate name
 * stands for, whether a password is needed, whether a key file may be used and which prompt may
 * get the password. Key files come from a process-wide lookup callback that is set and called
 * under one lock. The host-key check works on the adapter's trust state, which UseRunHooks has to
 * connect before the run's callbacks take part in it.
 */
#include "DozeRAR_SSHBase.h"

#include <sys/stat.h>

#include <cctype>
#include <mutex>

#include "DozeRARTraverser.h"
#include "Hex.h"
#include "LogWords.h"
#include "QVWideStrings.h"
#include "QVGlobal.h"
#include "QVUtilsPaths.h"
#include "TextFiles.h"

namespace {

// Held while the callback is replaced and also while it runs, so the callback must not look up or
// register a certificate itself: the mutex is not recursive.
std::mutex LookupLock;
TSshCertificateLookup& CertificateLookup() {
  static TSshCertificateLookup L;
  return L;
}

void KeyChoiceLine(const UnicodeString& Line) {
  if (ThreadProtocolLogOpen()) ThreadProtocolLog().Writeln(TimeStamp() + u" " + Line);
}

} // namespace

void UseSshCertificateLookup(TSshCertificateLookup Lookup) {
  std::lock_guard<std::mutex> G(LookupLock);
  CertificateLookup() = std::move(Lookup);
}

namespace {
// The certificate list's key file for the side's name, empty when none.
UnicodeString LookedUpKeyFile(const TFTPSettings& Settings) {
  if (Settings.sCertificateName.empty()) return {};
  UnicodeString Cert, Key;
  std::lock_guard<std::mutex> G(LookupLock);
  // Before a callback is registered the std::function is empty and tests false, so a lookup finds
  // nothing instead of throwing.
  if (!CertificateLookup() ||
      !CertificateLookup()(FromNative(Settings.sCertificateName), Cert, Key))
    return {};
  return Cert;
}
} // namespace

bool TdmDozeRAR_SSHBase::FTPUsesPassword() {
  return LookedUpKeyFile(FTPSettings).empty();
}

bool TdmDozeRAR_SSHBase::ClientKeyOf(const TFTPSettings& Settings, std::string& KeyFile,
                                     std::string& Passphrase) {
  KeyFile.clear();
  Passphrase.clear();
  if (Settings.sCertificateName.empty()) return false;
  const UnicodeString Name = FromNative(Settings.sCertificateName);
  UnicodeString Cert = LookedUpKeyFile(Settings);
  // A list entry whose file name is empty ends here as well, as if the name were not in the list.
  if (Cert.empty()) {
    // These two words choose "no key" on purpose, so only another name that finds nothing is
    // logged.
    if (Settings.sCertificateName != "none" && Settings.sCertificateName != "keine")
      KeyChoiceLine(u"Client certificate \"" + Name + u"\" not found in certificate list.");
    return false;
  }
  ExpandEnvVarsInPlace(Cert);
  KeyFile = Native(Cert);
  Passphrase = Settings.sCertificatePassword;
  KeyChoiceLine(u"Using client certificate \"" + Name + u"\" with " + Cert);
  // Only logged: the answer stays true and KeyFile keeps the name.
  if (!FileExistsLong(Cert)) KeyChoiceLine(u"Private Key File " + Cert + u" does not exist.");
  return true;
}

void TdmDozeRAR_SSHBase::SSHClientKeyValidate(const std::string& Host, uint16_t Port,
                                              const TSshHostKey& ServerKey, bool& Validate) {
  ::SSHClientKeyValidate(SSHTrust, Host, Port, ServerKey, Validate);
  // The answer is settled by now; the rest only reports it.
  if (!Validate || SBBDMNumber != 1) return;
  const tQVFTPFolderTraverse* T = Traverser();
  if (!T || !T->ShowListingProgress) NotifyFTPStatus(u"SSH Client Key Validate.", true);
  if (ThreadProtocolLogOpen()) {
    if (ThreadRunLogOpen()) ThreadLogLine(u"SSH Client Key Validatation.");
    ThreadProtocolLog().Writeln(TimeStamp() + u" SSH Client Key Validatation.");
  }
}

const TSSHOptions* TdmDozeRAR_SSHBase::ProfileSSHOptions() const {
  const tQVFTPFolderTraverse* T = Traverser();
  return T && T->RunHooks.SSHOptions ? &*T->RunHooks.SSHOptions : nullptr;
}

void TdmDozeRAR_SSHBase::UseRunHooks() {
  const tQVFTPFolderTraverse* T = Traverser();
  if (!T) return;
  const TRemoteRunHooks& H = T->RunHooks;
  // Cleared first, so that a run without this hook leaves an empty function, neither the hook of
  // an earlier run nor a wrapper that calls an empty one.
  SSHTrust.SetNotStartedMsg = nullptr;
  if (H.SetNotStartedMsg)
    SSHTrust.SetNotStartedMsg = [F = H.SetNotStartedMsg](const std::string& M) {
      F(UTF8ToWide(M));
    };
  SSHTrust.ServerNotKnown = H.ServerNotKnown;
  SSHTrust.PreparatoryStep = nullptr;
  if (H.PreparatoryStep)
    SSHTrust.PreparatoryStep = [F = H.PreparatoryStep](const std::string& Step) {
      F(UTF8ToWide(Step));
    };
  SSHTrust.RunAbortFlag = H.RunAbortFlag;
}

std::string TdmDozeRAR_SSHBase::SSHKeyErrorText(int32_t Code) {
  static const char* const Texts[] = {
      "Invalid public key",        "Invalid private key",   "File read error",
      "File write error",          "Unsupported algorithm", "Internal Error",
      "Buffer too small",          "No private key",        "Invalid passphrase",
      "Unsupported PEM Algorithm", "Unsupported Curve"};
  constexpr int32_t First = 3329;
  // The texts cover 3329 to 3339: 3337 gives index 8, "Invalid passphrase", while 3340 falls
  // through to the hex form.
  if (Code >= First && Code < First + int32_t(std::size(Texts))) return Texts[Code - First];
  return "Key Error " + UTF8Encode(LongToHexText3(uint32_t(Code)));
}

UnicodeString TdmDozeRAR_SSHBase::KeyFileRefusal(const std::string& KeyFile) {
  struct stat St {};
  // 077 takes in every right of group and others: 0640 leaves 040 and is refused, 0600 leaves 0.
  // stat follows a link, so the mode of its target counts.
  if (KeyFile.empty() || ::stat(KeyFile.c_str(), &St) != 0 || !(St.st_mode & 077)) return {};
  return u"The client key file " + FromNative(KeyFile) +
         u" may be read by others: it is not used (allow only its owner, chmod 600)";
}

bool TdmDozeRAR_SSHBase::IsPasswordPrompt(const TSshPrompt& Prompt) {
  if (Prompt.Echo) return false;
  std::string Text = Prompt.Text;
  for (char& C : Text)
    C = char(std::tolower(static_cast<unsigned char>(C)));
  // "Password:" and "passwd" match; "Passphrase" and "Passcode" do not.
  return Text.find("passw") != std::string::npos;
}
