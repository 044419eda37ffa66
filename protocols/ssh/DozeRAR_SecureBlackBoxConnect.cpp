// The SFTP adapter's settings, connection and log-in.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <thread>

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

// A connection opened in the background for a later connect of the same
// settings: each connect costs several round trips and the server's
// log-in, and copiers that each connect in turn would wait for all of
// them one after another. It logs in only to a server that shows the key
// its owner's check accepted, and the taker checks that key once more as
// its own connect would. A connection whose adapter is done with it (a
// scanning thread's once the scan ends) comes back as one, beside the
// connection that opened it, in place of a new log-in.
struct TSpare {
  // The adapter beside whose connection it stands (AdapterIds).
  uint64_t Owner = 0;
  TSshOptions Options; // without a stop flag
  TSftpOptions Sftp;
  int32_t AuthTypes = 0;
  std::string KeyFile, KeyPassphrase, Password;
  std::atomic<bool> Abort{false};
  // Set by the opening thread, under SparesLock.
  bool Done = false, Ok = false;
  // Handed back by an adapter done with it: since when it stands idle.
  bool Returned = false;
  std::chrono::steady_clock::time_point Since;
  std::unique_ptr<TSshSession> Session;
  std::unique_ptr<TSftpClient> Client;
  std::thread Thread;
  // The last holder waits for the thread: one still connecting when the
  // program ends is stopped, never left running.
  ~TSpare() {
    Abort = true;
    if (Thread.joinable()) Thread.join();
  }
};

// A connection handed back and left idle longer is closed, not taken: the
// server or a router on the way may have dropped it meanwhile.
constexpr auto ReturnedSpareLife = std::chrono::seconds(30);

std::mutex SparesLock;
std::condition_variable SparesDone;
std::list<std::shared_ptr<TSpare>> Spares;
// The adapters alive, by their ids (never reused): a connection is handed
// back only beside one still there, which closes it when it goes.
std::set<uint64_t> LiveAdapters;
std::atomic<uint64_t> AdapterIds{0};

void OpenSpare(TSpare* Sp, TSshCredentials C, std::string Key) {
  auto S = std::make_unique<TSshSession>();
  std::unique_ptr<TSftpClient> Client;
  bool Ok = false;
  try {
    TSshOptions O = Sp->Options;
    O.Abort = &Sp->Abort;
    S->Connect(O, [&Key](const TSshHostKey& K) { return !Key.empty() && K.Blob == Key; });
    S->Authenticate(C);
    Client = std::make_unique<TSftpClient>(*S, Sp->Sftp);
    Ok = true;
  } catch (...) {
    // The taker connects itself and meets the failure, if any, there.
  }
  std::lock_guard<std::mutex> L(SparesLock);
  if (Ok) {
    Sp->Session = std::move(S);
    Sp->Client = std::move(Client);
  }
  Sp->Ok = Ok;
  Sp->Done = true;
  SparesDone.notify_all();
}

// Ends a spare no one takes: one still logging in is stopped, its thread
// joined; one that stands ready says goodbye to the server (bounded).
void EndSpare(const std::shared_ptr<TSpare>& Sp) {
  bool Done = false;
  {
    std::lock_guard<std::mutex> L(SparesLock);
    Done = Sp->Done;
  }
  if (!Done) Sp->Abort = true;
  if (Sp->Thread.joinable()) Sp->Thread.join();
  Sp->Client.reset();
  if (Sp->Session) {
    try {
      Sp->Session->Close();
    } catch (const std::exception&) {
    }
  }
  Sp->Session.reset();
}

// Under SparesLock: a handed-back connection past its life, or one the
// server closed, is of no use to a taker.
bool Stale(const TSpare& S, std::chrono::steady_clock::time_point Now) {
  return S.Returned && (Now - S.Since > ReturnedSpareLife || !S.Session || !S.Session->StillOpen());
}

// Under SparesLock: moves the stale spares out of the list into Out.
void TakeOutStale(std::vector<std::shared_ptr<TSpare>>& Out) {
  const auto Now = std::chrono::steady_clock::now();
  for (auto It = Spares.begin(); It != Spares.end();) {
    if (Stale(**It, Now)) {
      Out.push_back(*It);
      It = Spares.erase(It);
    } else {
      ++It;
    }
  }
}

// Whether S was opened with A's settings and log-in, as Want (without a
// stop flag) gives them.
bool SpareFits(const TSpare& S, const TSshOptions& Want, const TdmDozeRAR_SecureBlackBox& A) {
  return S.Options == Want && S.Sftp == A.SftpOptions && S.AuthTypes == A.AuthTypes &&
         S.KeyFile == A.KeyFile && S.KeyPassphrase == A.KeyPassphrase && S.Password == A.Password;
}

// A spare beside Owner's connection with A's settings and log-in, O's
// options (without a stop flag).
std::shared_ptr<TSpare> NewSpare(uint64_t Owner, const TSshOptions& O,
                                 const TdmDozeRAR_SecureBlackBox& A) {
  auto Sp = std::make_shared<TSpare>();
  Sp->Owner = Owner;
  Sp->Options = O;
  Sp->Options.Abort = nullptr;
  Sp->Sftp = A.SftpOptions;
  Sp->AuthTypes = A.AuthTypes;
  Sp->KeyFile = A.KeyFile;
  Sp->KeyPassphrase = A.KeyPassphrase;
  Sp->Password = A.Password;
  return Sp;
}

void EndSpares(const std::vector<std::shared_ptr<TSpare>>& Ended) {
  for (const auto& Sp : Ended)
    EndSpare(Sp);
}

void EndSparesOf(uint64_t Owner) {
  std::vector<std::shared_ptr<TSpare>> Mine;
  {
    std::lock_guard<std::mutex> L(SparesLock);
    LiveAdapters.erase(Owner);
    for (auto It = Spares.begin(); It != Spares.end();) {
      if ((*It)->Owner == Owner) {
        Mine.push_back(*It);
        It = Spares.erase(It);
      } else {
        ++It;
      }
    }
  }
  EndSpares(Mine);
}

} // namespace

TdmDozeRAR_SecureBlackBox::TdmDozeRAR_SecureBlackBox() : FAdapterId(++AdapterIds) {
  SBBDMNumber = ++AdaptersAlive;
  std::lock_guard<std::mutex> L(SparesLock);
  LiveAdapters.insert(FAdapterId);
}

TdmDozeRAR_SecureBlackBox::~TdmDozeRAR_SecureBlackBox() {
  --AdaptersAlive;
  EndSparesOf(FAdapterId);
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

TSshCredentials TdmDozeRAR_SecureBlackBox::Credentials() {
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
  return C;
}

bool TdmDozeRAR_SecureBlackBox::TakeSpare(const TSshOptions& O) {
  TSshOptions Want = O;
  Want.Abort = nullptr;
  std::shared_ptr<TSpare> Sp;
  std::vector<std::shared_ptr<TSpare>> Ended;
  {
    std::lock_guard<std::mutex> L(SparesLock);
    TakeOutStale(Ended);
    // One that stands ready first, else the first still logging in.
    auto Pick = Spares.end();
    for (auto It = Spares.begin(); It != Spares.end(); ++It) {
      const TSpare& S = **It;
      if (S.Owner == FAdapterId || !SpareFits(S, Want, *this)) continue;
      if (S.Done && S.Ok) {
        Pick = It;
        break;
      }
      if (Pick == Spares.end()) Pick = It;
    }
    if (Pick != Spares.end()) {
      Sp = *Pick;
      Spares.erase(Pick);
    }
  }
  EndSpares(Ended);
  if (!Sp) return false;
  {
    // Bounded by the spare's own time-out; a stop ends it at once.
    std::unique_lock<std::mutex> L(SparesLock);
    while (!Sp->Done && !Aborting)
      SparesDone.wait_for(L, std::chrono::milliseconds(20));
  }
  if (Aborting) {
    EndSpare(Sp);
    throw ENetAborted("SSH connect to " + O.Host + ": aborted");
  }
  if (Sp->Thread.joinable()) Sp->Thread.join();
  bool Validate = false;
  if (Sp->Ok) {
    try {
      SSHClientKeyValidate(O.Host, O.Port, Sp->Session->HostKey(), Validate);
    } catch (...) {
      Validate = false;
    }
  }
  if (!Validate) {
    EndSpare(Sp);
    return false;
  }
  FAcceptedHostKey = Sp->Session->HostKey().Blob;
  Sp->Session->SetAbort(&Aborting);
  Session = std::move(Sp->Session);
  SFTPClient = std::move(Sp->Client);
  FSpareOwner = Sp->Owner;
  return true;
}

bool TdmDozeRAR_SecureBlackBox::FTPOpenSpareConnections(int32_t Count) {
  if (!FTPConnected() || FAcceptedHostKey.empty()) return false;
  TSshOptions O = Session->Options();
  O.Abort = nullptr;
  TSshCredentials C = Credentials();
  if (C.Prompt) {
    // The spare answers as AnswerPrompt does, without this adapter.
    C.Prompt = [Pw = Password](const TSshPrompt& P, std::string& A) {
      if (Pw.empty() || !IsPasswordPrompt(P)) return false;
      A = Pw;
      return true;
    };
  }
  std::vector<std::shared_ptr<TSpare>> Ended;
  {
    std::lock_guard<std::mutex> L(SparesLock);
    TakeOutStale(Ended);
    // Those standing ready or under way beside this one count.
    int32_t Open = 0;
    for (const auto& S : Spares)
      Open += S->Owner == FAdapterId && SpareFits(*S, O, *this) && (!S->Done || S->Ok);
    for (int32_t I = Open; I < Count; ++I) {
      auto Sp = NewSpare(FAdapterId, O, *this);
      Sp->Thread = std::thread(OpenSpare, Sp.get(), C, FAcceptedHostKey);
      Spares.push_back(std::move(Sp));
    }
  }
  EndSpares(Ended);
  return Count > 0;
}

bool TdmDozeRAR_SecureBlackBox::FTPSpareConnectionOpening() {
  std::lock_guard<std::mutex> L(SparesLock);
  const auto Now = std::chrono::steady_clock::now();
  bool Opening = false;
  for (const auto& S : Spares) {
    if (S->Owner != FAdapterId) continue;
    if (S->Done && S->Ok && !Stale(*S, Now)) return false;
    Opening = Opening || !S->Done;
  }
  return Opening;
}

bool TdmDozeRAR_SecureBlackBox::FTPHandOverConnection() {
  if (!FSpareOwner || Aborting || !Session || !SFTPClient || FAcceptedHostKey.empty() ||
      !Session->StillOpen() || !SFTPClient->Idle())
    return false;
  auto Sp = NewSpare(FSpareOwner, Session->Options(), *this);
  Sp->Done = Sp->Ok = Sp->Returned = true;
  Sp->Since = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> L(SparesLock);
    if (!LiveAdapters.count(FSpareOwner)) return false;
    // This adapter's stop flag goes with it.
    Session->SetAbort(&Sp->Abort);
    Sp->Session = std::move(Session);
    Sp->Client = std::move(SFTPClient);
    Spares.push_back(std::move(Sp));
  }
  SparesDone.notify_all();
  MightBeConnected = false;
  ProtocolLine(u"SSH connection handed back for another connect to take");
  return true;
}

void TdmDozeRAR_SecureBlackBox::Open(int32_t TimeoutMs) {
  SFTPClient.reset();
  Session.reset();
  FHostKeyRefusal = nullptr;
  FAcceptedHostKey.clear();
  TSshOptions O = SessionOptions;
  O.TimeoutMs = TimeoutMs;
  O.Abort = &Aborting;
  if (TakeSpare(O)) {
    if (SBBDMNumber == 1) {
      const tQVFTPFolderTraverse* T = Traverser();
      if (!T || !T->ShowListingProgress) NotifyFTPStatus(u"SSH authentication successful.", true);
    }
    return;
  }
  auto S = std::make_unique<TSshSession>();
  S->Connect(O, [this, &O](const TSshHostKey& Key) {
    bool Validate = false;
    try {
      SSHClientKeyValidate(O.Host, O.Port, Key, Validate);
    } catch (...) {
      FHostKeyRefusal = std::current_exception();
      return false;
    }
    if (Validate) FAcceptedHostKey = Key.Blob;
    return Validate;
  });
  S->Authenticate(Credentials());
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
