// The SFTP adapter's settings, connection and log-in.
#include <atomic>
#include <mutex>

#include "DozeRARTraverser.h"
#include "RemoteServerName.h"
#include "DozeRAR_SecureBlackBox.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "QVUtilsPaths.h"
#include "SshAlgorithms.h"
#include "LogWords.h"
#include "SysUtilsW.h"

namespace {

std::atomic<int32_t> AdaptersAlive{0};

void ProtocolLine(const UnicodeString& Line) {
  if (ThreadProtocolLogOpen()) ThreadProtocolLog().Writeln(TimeStamp() + u" " + Line);
}

} // namespace

TdmDozeRAR_SecureBlackBox::TdmDozeRAR_SecureBlackBox() {
  SBBDMNumber = ++AdaptersAlive;
}

TdmDozeRAR_SecureBlackBox::~TdmDozeRAR_SecureBlackBox() {
  --AdaptersAlive;
  try {
    if (MightBeConnected) FTPDisconnect();
  } catch (const std::exception&) {
  }
}

void TdmDozeRAR_SecureBlackBox::FTPSetParameters(const TFTPConnectParameters& Params,
                                                 TFTPSettings& Settings, bool& ForceUTCAlways) {
  FTPSettings = Settings;
  Aborting = false;
  UseRunHooks();
  ForceUTCAlways = false;
  Port = uint16_t(Settings.FTPPort > 0 ? Settings.FTPPort : 22);
  SplitServerAndPort(Params.Server, Host, Port);
  Username = Params.User;
  Password = Params.Password;
  if (Params.TimeoutMs > 0) SocketTimeoutMs = Params.TimeoutMs;
  AuthTypes = Settings.SSHAuth;

  TSshOptions O;
  O.Host = Host;
  O.Port = Port;
  O.User = Username;
  O.IPv4Only = (Settings.FTPFlags & (1 << 15)) != 0;
  switch (Settings.ProxyType) {
  case 1:
    O.Proxy.Kind = TSshProxy::Http;
    break;
  case 2:
    O.Proxy.Kind = TSshProxy::Socks4;
    break;
  case 3:
    O.Proxy.Kind = TSshProxy::Socks5;
    break;
  default:
    break;
  }
  if (O.Proxy.Kind != TSshProxy::None) {
    O.Proxy.Host = Settings.sProxyHost;
    O.Proxy.Port = uint16_t(Settings.ProxyPort);
    // A proxy log-in is sent only where one is set.
    if ((O.Proxy.Kind == TSshProxy::Http && !Settings.sProxyUser.empty()) ||
        (O.Proxy.Kind != TSshProxy::Http && !Settings.sProxyPassword.empty()) ||
        O.Proxy.Kind == TSshProxy::Socks4) {
      O.Proxy.User = Settings.sProxyUser;
      O.Proxy.Password = Settings.sProxyPassword;
    }
  }
  SftpOptions = TSftpOptions();
  UploadBlockSize = AutoSftpUploadBlock;
  AutoTransferBlock = AdjustCiphers = true;
  if (const TSSHOptions* P = ProfileSSHOptions()) {
    ApplySshProfileOptions(*P, O);
    if (ApplySftpProfileOptions(*P, SftpOptions, UploadBlockSize)) {
      AutoTransferBlock = P->AutoAdjustTransferBlock;
      AdjustCiphers = P->AutoAdjustCiphers;
    }
  }
  SessionOptions = O;

  // The client key: the certificate list's entry of the side's name.
  if (ClientKeyOf(Settings, KeyFile, KeyPassphrase)) AuthTypes |= SshAuthPublicKey;
  if (AuthTypes == 0) AuthTypes = SshAuthPassword;
}

void TdmDozeRAR_SecureBlackBox::CheckKeyFile() const {
  if (const UnicodeString Why = KeyFileRefusal(KeyFile); !Why.empty())
    throw ESideError(TSideErrorKind::Refused, Why, 5);
}

bool TdmDozeRAR_SecureBlackBox::AnswerPrompt(const TSshPrompt& Prompt, std::string& Answer) {
  if (SBBDMNumber == 1) NotifyFTPStatus(u"SFTP Client Authentication (Keyboard)", true);
  if (Password.empty() || !IsPasswordPrompt(Prompt)) return false;
  Answer = Password;
  return true;
}

void TdmDozeRAR_SecureBlackBox::Open(int32_t TimeoutMs) {
  SFTPClient.reset();
  Session.reset();
  FHostKeyRefusal = nullptr;
  TSshOptions O = SessionOptions;
  O.TimeoutMs = TimeoutMs;
  O.Abort = &Aborting;
  auto S = std::make_unique<TSshSession>();
  S->Connect(O, [this, &O](const TSshHostKey& Key) {
    bool Validate = false;
    try {
      SSHClientKeyValidate(O.Host, O.Port, Key, Validate);
    } catch (...) {
      FHostKeyRefusal = std::current_exception();
      return false;
    }
    return Validate;
  });
  TSshCredentials C;
  if (AuthTypes & SshAuthPublicKey) {
    C.KeyFile = KeyFile;
    C.KeyPassphrase = KeyPassphrase;
  }
  if (AuthTypes & SshAuthPassword) {
    C.UsePassword = !Password.empty();
    C.Password = Password;
  }
  if (AuthTypes & SshAuthKeyboard)
    C.Prompt = [this](const TSshPrompt& P, std::string& A) { return AnswerPrompt(P, A); };
  S->Authenticate(C);
  if (SBBDMNumber == 1) {
    const tQVFTPFolderTraverse* T = Traverser();
    if (!T || !T->ShowListingProgress) NotifyFTPStatus(u"SSH authentication successful.", true);
  }
  SFTPClient = std::make_unique<TSftpClient>(*S, SftpOptions);
  Session = std::move(S);
}

std::vector<std::string> TdmDozeRAR_SecureBlackBox::SSHDetails() const {
  if (!Session) return {};
  const TSshConnectionInfo I = Session->Info();
  return {"SSH connected to " + I.ServerBanner,
          "SFTP Version: " + std::to_string(SFTPClient ? SFTPClient->Version() : 0) +
              ", SSH EncryptionAlgorithmClientToServer: " + I.CipherOut +
              ", EncryptionAlgorithmServerToClient: " + I.CipherIn +
              ", MacAlgorithmClientToServer: " + I.MacOut +
              ", MacAlgorithmServerToClient: " + I.MacIn + ", KeyExchange: " + I.KeyExchange,
          "SSH DownloadBlockSize:" + std::to_string(SFTPClient ? SFTPClient->ReadBlock() : 0) +
              " UploadBlockSize:" + std::to_string(SFTPClient ? SFTPClient->WriteBlock() : 0) +
              " PipelineLength:" + std::to_string(SFTPClient ? SFTPClient->Pipeline() : 0) +
              " AutoAdjustTransferBlock:" + (AutoTransferBlock ? "TRUE" : "FALSE"),
          "Address: " + I.PeerAddress};
}

void TdmDozeRAR_SecureBlackBox::FTPConnect(int32_t ConnectTimeout, bool,
                                           bool FirstConnectionInJob) {
  Aborting = false;
  MightBeConnected = false;
  isFirstConnectionInJob = FirstConnectionInJob;
  CheckKeyFile();
  const int32_t Timeout = ConnectTimeout > 0 ? ConnectTimeout : SocketTimeoutMs.load();
  for (int Attempt = 1;; ++Attempt) {
    Checkpoint("SFTP connect");
    if (EnsureThreadProtocolLog())
      ThreadProtocolLog().Writeln(
          TimeStamp() + u" SSH Open Attempt: Address=" + SftpShown(Host) + u" Username=" +
          SftpShown(Username) + u" Port=" + IntToStr(int64_t(Port)) + u" SocketTimeout=" +
          IntToStr(int64_t(Timeout)) + u" AuthTypes=" + IntToStr(int64_t(AuthTypes)) +
          u" Attempt " + IntToStr(int64_t(Attempt)));
    try {
      Open(Timeout);
    } catch (const ESshHostKeyRefused& E) {
      SFTPClient.reset();
      Session.reset();
      if (FHostKeyRefusal) {
        try {
          std::rethrow_exception(FHostKeyRefusal);
        } catch (const std::exception& R) {
          throw ESideError(TSideErrorKind::Refused, SftpShown(R.what()), 5);
        }
      }
      throw ESideError(TSideErrorKind::Refused, SftpShown(E.what()), 5);
    } catch (const ESshKeyFileError& E) {
      SFTPClient.reset();
      Session.reset();
      throw ESideError(TSideErrorKind::Refused, u"Client key file: " + SftpShown(E.what()), 5);
    } catch (const ESshAuthFailed& E) {
      SFTPClient.reset();
      Session.reset();
      ProtocolLine(u"SSH Exception: " + SftpShown(E.what()));
      // Servers that take only one of the two password ways: the other is
      // tried before the log-in counts as refused.
      if (Attempt < 3 && !(AuthTypes & SshAuthKeyboard) && !Password.empty()) {
        AuthTypes = SshAuthKeyboard;
        continue;
      }
      if (Attempt < 3 && !(AuthTypes & SshAuthPassword) && !Password.empty()) {
        AuthTypes = SshAuthPassword;
        continue;
      }
      throw ESideError(TSideErrorKind::Refused,
                       u"Authentifizierung/Anmeldung fehlgeschlagen (" + SftpShown(E.what()) + u")",
                       1326);
    } catch (const ESshKeyExchangeFailed& E) {
      SFTPClient.reset();
      Session.reset();
      ProtocolLine(u"SSH Exception: " + SftpShown(E.what()));
      // The profile's key exchanges narrowed: once more with every one the
      // stored set can name. A refused cipher settled nothing, so there is
      // none to drop for another try.
      const std::string All =
          SshAlgorithmNames(TSshAlgorithmSet::KeyExchange, AllSshKeyExchangeBits);
      if (!dynamic_cast<const ESshCipherRejected*>(&E) && !SessionOptions.KeyExchange.empty() &&
          SessionOptions.KeyExchange != All) {
        SessionOptions.KeyExchange = All;
        continue;
      }
      throw ESideError(TSideErrorKind::GiveUp,
                       u"Cannot connect to " + SftpShown(Host) + u": " + SftpShown(E.what()), 55);
    } catch (const ESshCipherFailed& E) {
      SFTPClient.reset();
      Session.reset();
      ProtocolLine(u"SSH Exception: " + SftpShown(E.what()));
      // The negotiated ciphers failed on this path: once more without both,
      // while others are left.
      const std::string Enabled =
          SessionOptions.Ciphers.empty()
              ? SshAlgorithmNames(TSshAlgorithmSet::Encryption, AllSshEncryptionBits)
              : SessionOptions.Ciphers;
      const std::string Left = SshAlgorithmsWithout(Enabled, E.CipherOut + "," + E.CipherIn);
      if (AdjustCiphers && Left != Enabled && !Left.empty()) {
        SessionOptions.Ciphers = Left;
        continue;
      }
      throw ESideError(
          TSideErrorKind::Retry,
          u"Cannot connect to " + SftpShown(Host) + u": " + SftpShown(E.what()) +
              (AdjustCiphers ? u"" : u" (the profile's automatic cipher adjustment is off)"),
          55);
    } catch (const ENetAborted& E) {
      SFTPClient.reset();
      Session.reset();
      throw EQVFTPCanceled(u"Operation abgebrochen");
    } catch (const ENetError& E) {
      SFTPClient.reset();
      Session.reset();
      ProtocolLine(u"SSH Exception: " + SftpShown(E.what()));
      throw ESideError(TSideErrorKind::Retry,
                       u"Cannot connect to " + SftpShown(Host) + u": " + SftpShown(E.what()), 55);
    }
    const std::string Banner = Session->Info().ServerBanner;
    if (SBBDMNumber == 1) NotifyFTPStatus(u"SSH connected to " + SftpShown(Banner), true);
    CannotSetAttributes = Banner.find("WeOnlyDo 2.1.3") != std::string::npos;
    if (EnsureThreadProtocolLog())
      for (const std::string& L : SSHDetails())
        ThreadProtocolLog().Writeln(TimeStamp() + u" " + SftpShown(L));
    MightBeConnected = true;
    return;
  }
}

void TdmDozeRAR_SecureBlackBox::FTPDisconnect() {
  MightBeConnected = false;
  SFTPClient.reset();
  if (Session) {
    try {
      Session->Close();
    } catch (const std::exception&) {
    }
  }
  Session.reset();
}

bool TdmDozeRAR_SecureBlackBox::FTPConnected() {
  return Session && SFTPClient && Session->Connected();
}
