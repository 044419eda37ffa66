// The shell adapter's connection: settings, log-in, host key and the shell
// set-up.
#include <algorithm>
#include <atomic>
#include <cctype>

#include "DozeRARTraverser.h"
#include "RemoteServerName.h"
#include "DozeRAR_SSHDM.h"
#include "LogWords.h"
#include "QVGlobal.h"
#include "SshAlgorithms.h"

namespace {

// Adapters alive in the process; number 1 alone reports its progress.
std::atomic<int32_t> LiveShellAdapters{0};

// Bits of the SSHAuth mask, so kinds combine: 6 offers the client key and the password.
constexpr int32_t AuthPublicKey = 2, AuthPassword = 4, AuthKeyboard = 16;

void ShellLog(const AnsiString& Line) {
  if (ThreadProtocolLogOpen()) ThreadProtocolLog().Writeln(TimeStamp() + FromNative(Line));
}

} // namespace

// The number is the count of live adapters at creation, kept for life. It is not a unique id: with
// 1 and 2 alive and 1 gone, the next adapter is 2 again.
TdmDozeRAR_SSH::TdmDozeRAR_SSH(bool AUseSCP) : UseSCP(AUseSCP) {
  SBBDMNumber = ++LiveShellAdapters;
}

TdmDozeRAR_SSH::~TdmDozeRAR_SSH() {
  --LiveShellAdapters;
  // An exception leaving a destructor would end the program, so a failed goodbye is dropped.
  try {
    if (MightBeConnected && FTPConnected()) FTPDisconnect();
  } catch (const std::exception&) {
  }
}

void TdmDozeRAR_SSH::FTPSetParameters(const TFTPConnectParameters& Params, TFTPSettings& Settings,
                                      bool& ForceUTCAlways) {
  FTPSettings = Settings;
  Aborting = false;
  UseRunHooks();
  // The shell runs with TZ=UTC0: listed and set times are UTC whatever
  // the server's own zone.
  ForceUTCAlways = true;
  Username = Params.User;
  Password = Params.Password;
  // The range is checked before the cast because uint16_t would wrap 65537 to port 1; such values,
  // zero and negatives become 22.
  Port = Settings.FTPPort > 0 && Settings.FTPPort < 65536 ? uint16_t(Settings.FTPPort) : 22;
  // The server may carry its port: "host:port" or "[v6 address]:port".
  SplitServerAndPort(Params.Server, Host, Port);
  if (Params.TimeoutMs > 0) SocketTimeoutMs = Params.TimeoutMs;
  // Thirty socket time-outs, but at least a minute: 10000 ms gives 300000, while 1000 ms would
  // give 30000 and is raised to 60000.
  CommandTimeoutMs = std::max(60000, 30 * SocketTimeoutMs);
  AuthTypes = Settings.SSHAuth;
  // Cleared first so that nothing of an earlier profile stays. The proxy is filled in after the
  // profile's options, so the side's own proxy settings win.
  SessionOptions = {};
  if (const TSSHOptions* P = ProfileSSHOptions()) ApplySshProfileOptions(*P, SessionOptions);
  TSshProxy& P = SessionOptions.Proxy;
  if (Settings.ProxyType >= 1 && Settings.ProxyType <= 3) {
    P.Kind = Settings.ProxyType == 1   ? TSshProxy::Http
             : Settings.ProxyType == 2 ? TSshProxy::Socks4
                                       : TSshProxy::Socks5;
    P.Host = Settings.sProxyHost;
    P.Port = uint16_t(Settings.ProxyPort);
    P.User = Settings.sProxyUser;
    P.Password = Settings.sProxyPassword;
  }
  // The client key: the certificate list's entry of the side's name.
  if (ClientKeyOf(Settings, KeyFile, KeyPassphrase)) AuthTypes |= AuthPublicKey;
  // Comes after the key look-up: a side with no kinds set but a client key starts with the key
  // alone, not with the password.
  if (AuthTypes == 0) AuthTypes = AuthPassword;
}

// Returning false leaves any other question unanswered, so the password goes only to a prompt that
// asks for it.
bool TdmDozeRAR_SSH::AnswerPrompt(const TSshPrompt& Prompt, std::string& Answer) {
  if (SBBDMNumber == 1) NotifyFTPStatus(u"SSH Client Authentication (Keyboard)", false);
  if (!IsPasswordPrompt(Prompt)) return false;
  Answer = Password;
  return true;
}

void TdmDozeRAR_SSH::Open(int32_t TimeoutMs) {
  ShellLog(" SSH Open Attempt: Address=" + Host + " Username=" + Username +
           " Port=" + std::to_string(Port) + " SocketTimeout=" + std::to_string(TimeoutMs) +
           " AuthTypes=" + std::to_string(AuthTypes));
  // The shell was built on the channel and the channel came from the session, so they are released
  // in that order before a new session replaces the old.
  Shell.reset();
  ShellChannel.reset();
  Session = std::make_unique<TSshSession>();
  TSshOptions O = SessionOptions;
  O.Host = Host;
  O.Port = Port;
  O.User = Username;
  O.TimeoutMs = TimeoutMs;
  O.Abort = &Aborting;
  // Validate starts false, so a check that leaves it alone refuses the key. This happens inside
  // Connect, before Authenticate hands over any password.
  Session->Connect(O, [this](const TSshHostKey& Key) {
    bool Validate = false;
    SSHClientKeyValidate(Host, Port, Key, Validate);
    return Validate;
  });
  TSshCredentials C;
  if ((AuthTypes & AuthPublicKey) && !KeyFile.empty()) {
    C.KeyFile = KeyFile;
    C.KeyPassphrase = KeyPassphrase;
  }
  C.UsePassword = (AuthTypes & AuthPassword) != 0;
  C.Password = Password;
  if (AuthTypes & AuthKeyboard)
    C.Prompt = [this](const TSshPrompt& P, std::string& A) { return AnswerPrompt(P, A); };
  try {
    Session->Authenticate(C);
  } catch (const ESshAuthFailed&) {
    // Tells FTPConnect that the log-in was refused, which it answers with another kind of log-in
    // instead of an error for the connection.
    GotLoginError = true;
    throw;
  }
  if (SBBDMNumber == 1) NotifyFTPStatus(u"SSH authentication successful.", false);
  ShellChannel = Session->Shell();
  // A plain pointer to what ShellChannel owns; it has to be cleared wherever the channel is
  // released for good.
  SSHClient = ShellChannel.get();
  Shell = std::make_unique<TSshShell>(*ShellChannel, &Aborting);
  Shell->CommandTimeoutMs = CommandTimeoutMs;
  Shell->OnLog = ShellLog;
  Shell->OnProgress = [this](int64_t Done) { NotifyFTPWork(Done, 0, false); };
  // The shell answers within the side's own time-out: a reconnection's
  // longer connect time-out is for reaching the server, not for each of
  // the set-up's commands.
  const int32_t ShellMs = std::min(TimeoutMs, SocketTimeoutMs.load());
  try {
    Greeting = Shell->SetUpShell(UseSCP, ShellMs);
  } catch (const EQVFTPReadTimeout& E) {
    // Kept after this attempt: the next FTPConnect raises it again before it opens a session.
    ShellSilent = E.what();
    throw ESideError(TSideErrorKind::Retry, FromNative(ShellSilent), 55);
  }
  ShellPrompt = Shell->ShellPrompt;
  AnsiString Ignored;
  // Sent on each new connection, since a fresh shell knows nothing of the last one's environment;
  // ForceUTCAlways relies on it.
  Shell->RunShellCommand(Ignored, "export TZ=UTC0", ShellMs, false, "", "", nullptr, nullptr, false,
                         false);
  const TSshConnectionInfo I = Session->Info();
  if (SBBDMNumber == 1) NotifyFTPStatus(u"SSH connected to " + FromNative(I.ServerBanner), false);
  ShellLog(" SSH connected to " + I.ServerBanner + " SSH EncryptionAlgorithmClientToServer:" +
           I.CipherOut + " EncryptionAlgorithmServerToClient:" + I.CipherIn +
           " MacAlgorithmClientToServer:" + I.MacOut + " MacAlgorithmServerToClient:" + I.MacIn);
}

void TdmDozeRAR_SSH::FTPConnect(int32_t ConnectTimeout, bool, bool) {
  Aborting = false;
  MightBeConnected = false;
  // A new shell does not start in the folder the last one was in, so the folder must be set again.
  FTPCurrentDirSetOnServer = false;
  // A key file others may read could log anyone in as its owner.
  if (const UnicodeString Why = KeyFileRefusal(KeyFile); !Why.empty())
    throw ESideError(TSideErrorKind::Refused, Why, 5);
  if (!ShellSilent.empty())
    throw ESideError(TSideErrorKind::Retry,
                     u"The server's shell stopped answering: " + FromNative(ShellSilent), 55);
  const int32_t Timeout = ConnectTimeout > 0 ? ConnectTimeout : SocketTimeoutMs.load();
  for (int Attempt = 1;; ++Attempt) {
    // Cleared for each attempt, or a network failure after a refused log-in would be taken for
    // another refusal.
    GotLoginError = false;
    try {
      Open(Timeout);
      MightBeConnected = true;
      return;
    } catch (const std::exception& E) {
      ShellLog(AnsiString(" SSH Exception: ") + E.what());
      Session.reset();
      Shell.reset();
      ShellChannel.reset();
      SSHClient = nullptr;
      if (!GotLoginError) {
        // Errors that already carry their kind, and a cancel, pass unchanged. Of the rest, only
        // network errors other than a refused host key or failed key exchange may be retried.
        if (dynamic_cast<const ESideError*>(&E) || dynamic_cast<const EQVFTPCanceled*>(&E)) throw;
        // Another try would meet the same refusal.
        if (dynamic_cast<const ESshHostKeyRefused*>(&E) ||
            dynamic_cast<const ESshKeyExchangeFailed*>(&E) || !dynamic_cast<const ENetError*>(&E))
          throw ESideError(TSideErrorKind::GiveUp, FromNative(E.what()));
        throw ESideError(TSideErrorKind::Retry, FromNative(E.what()), 55);
      }
      // At most three attempts. Starting with 4 (password), a refusal leads to 16 (keyboard), then
      // to 4 once more, then gives up. Starting with 20, both kinds were already offered, so the
      // first refusal is final.
      NotifyFTPStatus(u"SSH authentication failed, type=" + IntToStr(int64_t(AuthTypes)) + u".",
                      false);
      // Another kind of log-in, as servers differ in which they offer.
      if (Attempt < 3 && !(AuthTypes & AuthKeyboard))
        AuthTypes = AuthKeyboard;
      else if (Attempt < 3 && !(AuthTypes & AuthPassword))
        AuthTypes = AuthPassword;
      else
        throw ESideError(TSideErrorKind::GiveUp, u"Authentifizierung/Anmeldung fehlgeschlagen");
    }
  }
}

void TdmDozeRAR_SSH::FTPDisconnect() {
  MightBeConnected = false;
  FTPCurrentDirSetOnServer = false;
  SSHClient = nullptr;
  Shell.reset();
  // Closing a channel whose connection is lost may fail; the session must still be released after
  // it.
  try {
    if (ShellChannel) ShellChannel->Close();
  } catch (const std::exception&) {
  }
  ShellChannel.reset();
  if (Session) Session->Close();
  Session.reset();
}

// A session whose shell is not set up does not count as connected.
bool TdmDozeRAR_SSH::FTPConnected() {
  return Session && Shell && Session->Connected();
}

void TdmDozeRAR_SSH::FTPReconnect() {
  FTPDisconnect();
  FTPConnect(SocketTimeoutMs, true, false);
}

// The reference holds only until the next disconnect or reconnect, which destroys the shell; fetch
// it anew for each operation.
TSshShell& TdmDozeRAR_SSH::TheShell() {
  if (!FTPConnected()) FTPConnect(SocketTimeoutMs, true, false);
  return *Shell;
}
