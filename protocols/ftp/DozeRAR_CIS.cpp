#include "DozeRAR_CIS.h"
#include "FtpProtocol.h"
#include "RemoteServerName.h"
#include "RemoteSliceRuns.h"

#include <cctype>
#include <ctime>
#include <mutex>
#include <sstream>

#include "BasicsPaths.h"
#include "DozeRARTraverser.h"
#include "DozeRAR_ICS.h"
#include "DozeRAR_Indy10.h"
#include "QVGlobal.h"
#include "QVAnsiStringUtils.h"
#include "QVUtilsPaths.h"
#include "QVWideStrings.h"
#include "RemotePaths.h"
#include "RemoteSideRegistration.h"
#include "SideRegistry.h"

namespace {

constexpr int64_t OneSecond = 10'000'000;
constexpr size_t Chunk = 256 * 1024;

UnicodeString Shown(const std::string& Path) {
  return FromNative(Path);
}

TFileTime FileTimeOf(int64_t Seconds, uint32_t Hundreds) {
  return FileTimeUnixEpoch + Seconds * OneSecond + Hundreds;
}

// FEAT's HASH line names its algorithms, "MD5" among them when offered.
bool HashOffersMD5(const TFtpClient& C) {
  const auto F = C.Features().find("HASH");
  if (F == C.Features().end()) return false;
  std::string Upper = F->second;
  for (char& Ch : Upper)
    Ch = char(toupper(static_cast<unsigned char>(Ch)));
  return Upper.find("MD5") != std::string::npos;
}

std::mutex CertificateLock;
TFtpCertificateLookup& CertificateLookup() {
  static TFtpCertificateLookup L;
  return L;
}

// The side names no certificate: nothing, or the list's word for none.
bool NoCertificateNamed(const AnsiString& Name) {
  return Name.empty() || Name == "none" || Name == "keine";
}

} // namespace

void UseFtpCertificateLookup(TFtpCertificateLookup Lookup) {
  std::lock_guard<std::mutex> G(CertificateLock);
  CertificateLookup() = std::move(Lookup);
}

TdmDozeRAR_CIS::TdmDozeRAR_CIS() {
  FSettings.Passive = true;
  // FEAT's consequences are the adapter's own (EnquireFEAT).
  FSettings.SwitchUtf8 = false;
}

TdmDozeRAR_CIS::~TdmDozeRAR_CIS() {
  if (FClient) FClient->Quit();
}

namespace {

[[noreturn]] void RefuseProxyAddress(const TFTPSettings& Settings) {
  throw EQVFTPErrorDoNotRetry(u"The proxy needs a host and a port from 1 to 65535 (" +
                              UTF8ToWide(Settings.sProxyHost) + u":" +
                              IntToStr(int64_t(Settings.ProxyPort)) + u")");
}

} // namespace

void TdmDozeRAR_CIS::RefuseProxyType(const TFTPSettings& Settings, const UnicodeString& What) {
  throw EQVFTPErrorDoNotRetry(u"FTP proxies of this kind are not supported: proxy type " +
                              IntToStr(int64_t(Settings.ProxyType)) +
                              (What.empty() ? UnicodeString() : u" (" + What + u")"));
}

TFtpProxy TdmDozeRAR_CIS::FtpProxyOf(const TFTPSettings& Settings, TFtpProxyLogin Login) {
  if (Settings.sProxyHost.empty() || Settings.ProxyPort > 65535) RefuseProxyAddress(Settings);
  TFtpProxy P;
  P.Login = Login;
  P.Host = Settings.sProxyHost;
  P.Port = uint16_t(Settings.ProxyPort > 0 ? Settings.ProxyPort : 21);
  P.User = Settings.sProxyUser;
  P.Password = Settings.sProxyPassword;
  return P;
}

TNetProxy TdmDozeRAR_CIS::TunnelOf(const TFTPSettings& Settings, TNetProxy::TKind Kind) {
  if (Settings.sProxyHost.empty() || Settings.ProxyPort <= 0 || Settings.ProxyPort > 65535)
    RefuseProxyAddress(Settings);
  TNetProxy P;
  P.Kind = Kind;
  P.Host = Settings.sProxyHost;
  P.Port = uint16_t(Settings.ProxyPort);
  P.User = Settings.sProxyUser;
  P.Password = Settings.sProxyPassword;
  // An HTTP tunnel logs in only with a password.
  if (Kind == TNetProxy::Http && P.Password.empty()) P.User.clear();
  return P;
}

void TdmDozeRAR_CIS::SetProxy(const TFTPSettings& Settings) {
  static const TFtpProxyLogin Kinds[] = {TFtpProxyLogin::UserSite, TFtpProxyLogin::Site,
                                         TFtpProxyLogin::Open, TFtpProxyLogin::UserPass,
                                         TFtpProxyLogin::Transparent};
  if (Settings.ProxyType == 0) return;
  if (Settings.ProxyType < 1 || Settings.ProxyType > 5) RefuseProxyType(Settings);
  FSettings.FtpProxy = FtpProxyOf(Settings, Kinds[Settings.ProxyType - 1]);
}

void TdmDozeRAR_CIS::FTPSetParameters(const TFTPConnectParameters& Params, TFTPSettings& Settings,
                                      bool&) {
  ExclusiveAccess = Params.LocalFileExclusiveAccess;
  FTPSettings = Settings;
  if (Settings.SecurityMode <= 0) {
    FSettings.Tls = TFtpTlsMode::None;
    FSettings.BufferSize = 262144;
  } else {
    FSettings.Tls = Settings.SecurityMode == 1 ? TFtpTlsMode::Implicit : TFtpTlsMode::Explicit;
    FSettings.BufferSize = 16384;
    FSettings.ProtectData = true;
  }
  // The engine speaks TLS 1.2 and later only, whatever older version the
  // settings name: those are broken.
  UseClientCertificate(Settings);
  FSettings.Proxy = TNetProxy();
  FSettings.FtpProxy = TFtpProxy();
  SetProxy(Settings);
  FSettings.Port = uint16_t(Settings.FTPPort > 0                     ? Settings.FTPPort
                            : FSettings.Tls == TFtpTlsMode::Implicit ? 990
                                                                     : 21);
  SplitServerAndPort(Params.Server, FSettings.Host, FSettings.Port);
  if (!Params.User.empty()) FSettings.User = Params.User;
  FSettings.Password = Params.Password;
  if (Params.TimeoutMs > 0) FSettings.TimeoutMs = Params.TimeoutMs;
  FSettings.RespectPasvAddress = (Settings.FTPFlags & (1 << 16)) != 0;
  FSettings.Passive = Settings.PassiveMode;
  FSettings.SendHost = (Settings.FTPFlags & (1 << 6)) != 0;
}

void TdmDozeRAR_CIS::UseClientCertificate(const TFTPSettings& Settings) {
  FSettings.ClientCertFile.clear();
  FSettings.ClientKeyFile.clear();
  FSettings.ClientKeyPassword.clear();
  if (NoCertificateNamed(Settings.sCertificateName)) return;
  const UnicodeString Name = FromNative(Settings.sCertificateName);
  // A certificate asked for is presented or the side does not connect: a
  // server that does not insist would otherwise let it go unnoticed.
  if (Settings.SecurityMode <= 0)
    throw EQVFTPErrorDoNotRetry(u"The client certificate \"" + Name +
                                u"\" needs a TLS side (TLS=expl-TLS or impl-TLS)");
  UnicodeString Cert, Key;
  bool Found = false;
  {
    std::lock_guard<std::mutex> G(CertificateLock);
    Found = CertificateLookup() && CertificateLookup()(Name, Cert, Key);
  }
  if (!Found || Cert.empty())
    throw EQVFTPErrorDoNotRetry(u"The client certificate \"" + Name +
                                u"\" is not in the certificate list (SET /CERT=file)");
  ExpandEnvVarsInPlace(Cert);
  ExpandEnvVarsInPlace(Key);
  FSettings.ClientCertFile = Native(Cert);
  FSettings.ClientKeyFile = Native(Key);
  FSettings.ClientKeyPassword = Settings.sCertificatePassword;
  if (EnsureThreadProtocolLog())
    ThreadProtocolLog().Writeln(u"Using client certificate \"" + Name + u"\" with " + Cert);
}

void TdmDozeRAR_CIS::Open() {
  try {
    // A certificate the default check refuses is trusted only by a choice.
    TFtpSettings Engine = FSettings;
    if (!Engine.VerifyHook) Engine.VerifyHook = SSLServerTrustHook(SSLTrust, Engine.Port);
    FClient = std::make_unique<TFtpClient>(Engine);
    FClient->SetAbort(&FStop);
    FClient->Connect();
    // The connection starts binary.
    if (FTPSettings.ASCIIMode) FClient->SetBinary(false);
    ServerGreeting = FClient->Greeting();
    MightBeConnected = true;
    EnquireFEAT();
  } catch (const EFtpError& E) {
    FClient.reset();
    // 530: the log-in was refused; repeating cannot cure it.
    throw ESideError(E.Code == 530 ? TSideErrorKind::Refused : TSideErrorKind::Retry,
                     u"Cannot log in to " + Shown(FSettings.Host) + u": " + Shown(E.what()),
                     E.Code == 530 ? 1326 : 55);
  } catch (const ENetClientCertificate& E) {
    FClient.reset();
    throw ESideError(TSideErrorKind::GiveUp, Shown(E.what()), 5);
  } catch (const ENetCertificateRefused& E) {
    FClient.reset();
    throw ESideError(TSideErrorKind::Refused,
                     u"Certificate refused: " + Shown(FSettings.Host) + u": " + Shown(E.what()), 5);
  } catch (const ENetError& E) {
    FClient.reset();
    throw ESideError(TSideErrorKind::Retry,
                     u"Cannot connect to " + Shown(FSettings.Host) + u": " + Shown(E.what()), 55);
  }
}

void TdmDozeRAR_CIS::EnquireFEAT() {
  Features.clear();
  // The log-in read FEAT already: asked once per connection.
  const TFtpReply& F = FClient->FeatureReply();
  if (F.Code == 211) {
    for (const std::string& L : F.Lines)
      Features += L + "\r\n";
    if (EnsureThreadProtocolLog()) ThreadProtocolLog().Writeln(FromNative(Features));
  }
  UsesSiteUtime = false;
  if (Features.find("MFMT") == std::string::npos) ProbeSiteUtime();
  if (Features.find("UTF8") != std::string::npos && !(FTPSettings.FTPFlags & (1 << 7))) {
    if (Features.find("CLNT") != std::string::npos) FClient->Command("CLNT " + ClientIdentity());
    auto Accepted = [](const TFtpReply& R) { return R.Code == 200 || R.Code == 220; };
    if (Accepted(FClient->Command("OPTS UTF8 ON")) ||
        Accepted(FClient->Command("OPTS UTF-8 NLST"))) {
      FTPSettings.FTPFlags |= 1;
      if (tQVFTPFolderTraverse* T = Traverser()) T->FTPSettings.FTPFlags |= 1;
    }
  }
}

void TdmDozeRAR_CIS::ProbeSiteUtime() {
  TryingSITE = true;
  SITESupported = true;
  try {
    const TFtpReply R = FClient->Command("SITE UTIME");
    const std::string Text = R.Text();
    // A command the server knows answers its missing arguments with 501.
    if (Text.find("not supported") != std::string::npos ||
        Text.find("not understood") != std::string::npos)
      SITESupported = false;
    if (R.Code == 501) {
      UsesSiteUtime = SITESupported;
      FClient->Command("SITE HELP");
    }
  } catch (const std::exception&) {
    UsesSiteUtime = false;
  }
  TryingSITE = false;
}

std::string TdmDozeRAR_CIS::ClientName() {
  static const std::string Name = "QuorvantaCL v" QV_VERSION;
  return Name;
}

void TdmDozeRAR_CIS::FTPConnect(int32_t ConnectTimeout, bool, bool) {
  SettingTimestampFailed = false;
  MightBeConnected = false;
  FSettings.IPv4Only = (FTPSettings.FTPFlags & (1 << 15)) != 0;
  if (ConnectTimeout > 0) FSettings.TimeoutMs = ConnectTimeout;
  Open();
}

void TdmDozeRAR_CIS::FTPDisconnect() {
  MightBeConnected = false;
  if (FClient) FClient->Quit();
  FClient.reset();
}

bool TdmDozeRAR_CIS::FTPConnected() {
  return MightBeConnected && FClient && FClient->Connected();
}

AnsiString TdmDozeRAR_CIS::FTPRetrieveCurrentDir() {
  // Never a connection made anew on the way: the caller asks about this one.
  if (!FTPConnected()) throw ESideError(TSideErrorKind::Retry, u"not connected", 55);
  try {
    return FClient->Pwd();
  } catch (const std::exception& E) {
    Fail("/", E, true);
  }
}

TFtpClient& TdmDozeRAR_CIS::Client() {
  // A connection lost earlier is made again by the next operation.
  if (!FClient || !FClient->Connected()) Open();
  return *FClient;
}

bool TdmDozeRAR_CIS::Mlsd() {
  return Client().HasFeature("MLST") || Client().HasFeature("MLSD");
}

TCanSetTimestamp TdmDozeRAR_CIS::FTPCanSetTimestamp() {
  TFtpClient& C = Client();
  if (UsesSiteUtime || C.HasFeature("MFMT") ||
      Features.find("MDTM YYYYMMDDHHMMSS") != std::string::npos || IsGene6(Features))
    return cstDefinitelySo;
  if (SettingTimestampFailed) return cstNotAtAll;
  // MDTM may or may not take a time to set: only trying tells.
  return C.HasFeature("MDTM") ? cstMight : cstNot;
}

bool TdmDozeRAR_CIS::FTPReportsSeconds() {
  // LIST shows no seconds, and only the day for older files.
  return LastFTPCommand.empty() ? Mlsd() : LastFTPCommand == "MLSD";
}

std::set<char> TdmDozeRAR_CIS::GetDisallowedChars() {
  Client();
  // pure-ftpd answers a backslash in a name with "553 Prohibited file name".
  if (ServerGreeting.find("Pure-FTPd") != std::string::npos) return {'\\'};
  return {};
}

bool TdmDozeRAR_CIS::TrailingBlanks() {
  Client();
  // pure-ftpd trims the end of a command line: "RETR a " reads "a".
  return ServerGreeting.find("Pure-FTPd") == std::string::npos;
}

void TdmDozeRAR_CIS::AdjustCapabilities(TSideCapabilities& C) {
  C.TrailingBlanks = TrailingBlanks();
}

void TdmDozeRAR_CIS::CheckName(const AnsiString& Path) {
  const std::set<char> Bad = GetDisallowedChars();
  const bool Trims = !TrailingBlanks();
  for (size_t I = 0; I < Path.size(); ++I)
    if (Bad.count(Path[I]) ||
        (Trims && Path[I] == ' ' && (I + 1 == Path.size() || Path[I + 1] == '/')))
      throw ESideError(TSideErrorKind::GiveUp, u"The server cannot hold this name: " + Shown(Path),
                       123);
}

TSideErrorKind TdmDozeRAR_CIS::KindOfMissing(const std::string& Path, int Depth) {
  if (Path == "/" || Depth > 64) return TSideErrorKind::Refused;
  const std::string Parent = RemoteParentOf(Path), Name = RemoteNameOf(Path);
  try {
    Client().Cwd(Parent);
    FTPCurrentDir = Parent;
  } catch (const EFtpError& E) {
    if (E.Permanent()) return KindOfMissing(Parent, Depth + 1);
    return TSideErrorKind::Retry;
  }
  const std::string Text = Client().List(Mlsd() ? "MLSD" : "LIST -a");
  const TFtpListing L = ParseFtpListing(Text, Mlsd(), time(nullptr));
  for (const TFtpListEntry& E : L.Entries)
    if (E.Name == Name) return TSideErrorKind::Refused;
  return TSideErrorKind::NotFound;
}

namespace {

// The retry decision reads Reply, never the path: a file "550.jpg" must
// not steer it.
[[noreturn]] void Raise(TSideErrorKind K, const UnicodeString& Msg, int64_t Code,
                        const UnicodeString& Reply) {
  throw ESideError(K, Msg, Code, Reply);
}

// The servers word it as the file system's error text does.
bool ReplySaysNameTooLong(const std::string& Reply) {
  std::string L = Reply;
  for (char& C : L)
    C = char(std::tolower(static_cast<unsigned char>(C)));
  return L.find("name too long") != std::string::npos ||
         L.find("filename too long") != std::string::npos;
}

} // namespace

void TdmDozeRAR_CIS::Fail(const std::string& Path, const std::exception& E, bool Folder) {
  if (const auto* S = dynamic_cast<const ESideError*>(&E)) throw *S;
  if (dynamic_cast<const EFtpAborted*>(&E) || dynamic_cast<const ENetAborted*>(&E))
    throw EQVFTPCanceled(u"Transfer canceled: " + Shown(Path));
  UnicodeString Words = Shown(E.what());
  if (const auto* F = dynamic_cast<const EFtpError*>(&E)) {
    const UnicodeString Msg = Shown(Path) + u": " + Words;
    // what() repeats the command with its path; the reply alone is the server's.
    if (F->Code != 0)
      Words = Shown(std::to_string(F->Code) + (F->ReplyText.empty() ? "" : " " + F->ReplyText));
    if (F->Code == 552 || F->Code == 452)
      Raise(TSideErrorKind::Full, u"No space left on the server: " + Msg, 112, Words);
    // A name the server's file system cannot hold fails at every attempt,
    // also where the server answers it as a passing trouble (451).
    if (ReplySaysNameTooLong(F->ReplyText))
      Raise(TSideErrorKind::GiveUp, u"Name too long for the server: " + Msg, 206, Words);
    if (F->Transient()) Raise(TSideErrorKind::Retry, Msg, 0, Words);
    if (F->Code == 550 || F->Code == 553 || F->Code == 450) {
      TSideErrorKind K = TSideErrorKind::GiveUp;
      try {
        K = KindOfMissing(Path, 0);
      } catch (const std::exception&) {
        K = TSideErrorKind::Retry;
      }
      if (K == TSideErrorKind::NotFound) Raise(K, u"Not found: " + Msg, Folder ? 3 : 2, Words);
      if (K == TSideErrorKind::Refused) Raise(K, u"Access denied: " + Msg, 5, Words);
      Raise(K, Msg, 0, Words);
    }
    Raise(TSideErrorKind::GiveUp, Msg, 0, Words);
  }
  if (dynamic_cast<const ENetError*>(&E)) {
    // The connection is gone: the next operation connects again.
    FClient.reset();
    Raise(TSideErrorKind::Retry, Shown(Path) + u": " + Words, 55, Words);
  }
  Raise(TSideErrorKind::GiveUp, Shown(Path) + u": " + Words, 0, Words);
}

void TdmDozeRAR_CIS::Run(const std::string& Path, bool Folder,
                         const std::function<void(TFtpClient&)>& Step) {
  CheckName(Path);
  try {
    Step(Client());
  } catch (const std::exception& E) {
    Fail(Path, E, Folder);
  }
}

void TdmDozeRAR_CIS::FTPChangeDir(const AnsiString& AFolder) {
  AnsiString To = AFolder.empty() ? AnsiString("/") : AFolder;
  if (To[0] != '/') To = JoinPathPartsAnsi(FTPCurrentDir.empty() ? "/" : FTPCurrentDir, To, "/");
  Run(To, true, [&](TFtpClient& C) { C.Cwd(To); });
  FTPCurrentDir = To;
  FTPCurrentDirSetOnServer = true;
}

void TdmDozeRAR_CIS::ListInto(const std::string& Command, bool Incremental,
                              const std::string& Prefix) {
  const std::string Folder = FTPCurrentDir.empty() ? std::string("/") : FTPCurrentDir;
  CheckName(Folder);
  if (!DirectoryListing || !Incremental) DirListingBase = Folder;
  try {
    // A plain listing goes by MLSD where the server has it: its times
    // carry the seconds.
    const bool Recursive = Command.find('R') != std::string::npos;
    const bool M = Command == "MLSD" || (!Recursive && ListsByMlsd());
    const std::string Sent = M ? "MLSD" : Command.empty() ? "LIST -a" : Command;
    LastFTPCommand = Sent;
    // No name or mask is sent with the listing: a name could read as an
    // option or pattern to the server; the traverser filters.
    const std::string Text = Client().List(Sent);
    if (Client().LastReply().Text().find("truncated") != std::string::npos)
      throw EQVFTPIncomplete(u"FTP Listing Truncated");
    if (!M && Text.find_first_not_of(" \t\r\n") == std::string::npos &&
        Sent.find("-a") != std::string::npos)
      ConfirmEmptyListing(Folder);
    ListingReceived(Text);
    const int32_t Before = DirectoryListing && Incremental ? DirectoryListing->Count() : 0;
    ProcessDirList(Text, DirectoryListing, M, Incremental, Prefix, AnsiString());
    for (int32_t I = Before; !FListsDots && I < DirectoryListing->Count(); ++I)
      if (RemoteNameOf(DirectoryListing->GetItems(I)->UTF8FileName()) == ".") FListsDots = true;
  } catch (const EQVFTPIncomplete&) {
    throw;
  } catch (const std::exception& E) {
    ListingFailed(Folder, E);
  }
}

void TdmDozeRAR_CIS::ConfirmEmptyListing(const std::string& Folder) {
  // MLSD refuses such a folder with an error of its own.
  if (Mlsd()) {
    Client().List("MLSD");
    return;
  }
  if (FListsDots)
    throw ESideError(TSideErrorKind::Refused,
                     u"Access denied: " + Shown(Folder) +
                         u": the server lists nothing there, not even \".\"",
                     5);
}

void TdmDozeRAR_CIS::GetOneListing(const AnsiString&, bool, bool Incremental,
                                   const AnsiString& thesubfolder,
                                   const UnicodeString& FTPCommand) {
  ListInto(WideToUTF8(FTPCommand), Incremental, thesubfolder);
}

void TdmDozeRAR_CIS::FTPListDirectory(const AnsiString& ASpecifier, uint32_t, bool ADetails, bool,
                                      bool PrepareRecursive, bool) {
  BaseGetFTPListing(ASpecifier, ADetails, PrepareRecursive, false, 0);
}

void TdmDozeRAR_CIS::FTPDelete(const AnsiString& AFileName) {
  Run(AFileName, false, [&](TFtpClient& C) { C.Delete(AFileName); });
}

void TdmDozeRAR_CIS::FTPMakeDir(const AnsiString& AFolderName) {
  Run(AFolderName, true, [&](TFtpClient& C) { C.MakeFolder(AFolderName); });
}

bool TdmDozeRAR_CIS::ListsEmpty(const std::string& Listing, bool UsedMlsd) {
  const TFtpListing L = ParseFtpListing(Listing, UsedMlsd, time(nullptr));
  bool Empty = L.Unparsed.empty();
  for (const TFtpListEntry& E : L.Entries)
    if (!E.Name.empty() && E.Name != "." && E.Name != "..") Empty = false;
  return Empty;
}

void TdmDozeRAR_CIS::FTPRemoveDir(const AnsiString& AFolderName) {
  // Some servers remove a folder with all it holds: RMD only once it is
  // seen empty.
  const std::string Back = FTPCurrentDir.empty() ? std::string("/") : std::string(FTPCurrentDir);
  bool Empty = false;
  auto GoBack = [&] {
    try {
      Client().Cwd(Back);
      FTPCurrentDir = Back;
    } catch (const std::exception&) {
      FTPCurrentDir.clear();
      FTPCurrentDirSetOnServer = false;
    }
  };
  try {
    Run(AFolderName, true, [&](TFtpClient& C) {
      C.Cwd(AFolderName);
      Empty = ListsEmpty(C.List(Mlsd() ? "MLSD" : "LIST -a"), Mlsd());
    });
  } catch (const std::exception&) {
    GoBack();
    throw;
  }
  GoBack();
  if (!Empty) throw ESideError(TSideErrorKind::Refused, u"NOT EMPTY", 145);
  Run(AFolderName, true, [&](TFtpClient& C) { C.RemoveFolder(AFolderName); });
}

void TdmDozeRAR_CIS::FTPRename(const AnsiString& AFromFileName, const AnsiString& AToFileName,
                               const TFileTime* settimestamp, const TFileTime* creationtimestamp) {
  CheckName(AToFileName);
  try {
    Run(AFromFileName, false, [&](TFtpClient& C) { C.Rename(AFromFileName, AToFileName); });
  } catch (const ESideError& E) {
    // The file to rename is there: what the server refused is the name it
    // was to take, and that name is the one to show.
    if (E.Code == 206)
      Raise(E.Kind, u"Name too long for the server: " + Shown(AToFileName) + u": " + E.Reply, 206,
            E.Reply);
    // Its folder took the file: no access right is missing, the name is
    // what the server would not take.
    if (E.Kind == TSideErrorKind::Refused)
      Raise(E.Kind,
            u"The server would not give the file the name " + Shown(AToFileName) + u": " + E.Reply,
            123, E.Reply);
    throw;
  }
  if (settimestamp && *settimestamp)
    FTPSetTimestamp(AToFileName, *settimestamp, creationtimestamp ? *creationtimestamp : 0);
}

bool TdmDozeRAR_CIS::FTPSetTimestamp(const AnsiString& aFileName, TFileTime timestamp, TFileTime) {
  if (FTPCanSetTimestamp() == cstNotAtAll) return false;
  // Whole seconds, rounded down also before 1970.
  const int64_t Since = timestamp - FileTimeUnixEpoch;
  const int64_t Seconds = Since / OneSecond - (Since % OneSecond < 0 ? 1 : 0);
  try {
    CheckName(aFileName);
    if (UsesSiteUtime) {
      const time_t T = time_t(Seconds);
      struct tm U {};
      gmtime_r(&T, &U);
      char Stamp[16];
      strftime(Stamp, sizeof Stamp, "%Y%m%d%H%M%S", &U);
      const TFtpReply R = Client().Command("SITE UTIME " + aFileName + " " + Stamp + " " + Stamp +
                                           " " + Stamp + " UTC");
      if (R.Code != 213 && R.Code != 250 && R.Code != 253)
        throw EFtpError("SITE UTIME: " + R.Text(), R.Code, R.Text());
    } else {
      Client().SetModificationTime(aFileName, Seconds);
    }
    return true;
  } catch (const EFtpError& E) {
    TimestampRefusal = FromNative(E.what());
    // A name that is not there says nothing about the server's times.
    try {
      if (E.Permanent() && KindOfMissing(aFileName, 0) == TSideErrorKind::NotFound) return false;
    } catch (const std::exception&) {
    }
    SettingTimestampFailed = true;
  } catch (const ESideError& E) {
    TimestampRefusal = E.Message();
    return false;
  } catch (const ENetError& E) {
    TimestampRefusal = FromNative(E.what());
    FClient.reset();
  }
  return false;
}

int64_t TdmDozeRAR_CIS::FTPGetSizeAndTimestampAndDirAttr(const AnsiString& ASourceFile,
                                                         TDateTime& Timestamp, bool& IsDirectory) {
  Timestamp = 0;
  IsDirectory = false;
  QueriedTimeIsUtc = true;
  QueriedTimeOfDay = false;
  CheckName(ASourceFile);
  // One entry asked for alone, where the server can: not its whole folder.
  if (Client().HasFeature("MLST")) {
    std::string Facts;
    Run(ASourceFile, false, [&](TFtpClient& C) { Facts = C.Mlst(ASourceFile); });
    const TFtpListing L = ParseFtpListing(Facts + "\r\n", true, time(nullptr));
    if (L.Entries.size() == 1 && L.Unparsed.empty()) {
      const TFtpListEntry& E = L.Entries[0];
      IsDirectory = E.Type == TFtpEntryType::Folder;
      if (E.Precision != TFtpTimePrecision::None)
        Timestamp = RemoteFileTimeToDateTime(FileTimeOf(E.Time, E.Time100ns));
      QueriedTimeOfDay = E.Precision >= TFtpTimePrecision::Minute;
      return IsDirectory ? 0 : int64_t(E.Size);
    }
  }
  const std::string Name = RemoteNameOf(ASourceFile);
  FTPChangeDir(RemoteParentOf(ASourceFile));
  // The folder's listing is this query's own: the one the side holds stays.
  struct THeldListing {
    TdmDozeRAR_CIS& A;
    std::unique_ptr<TQVFTPListItems> Listing;
    AnsiString Base;
    explicit THeldListing(TdmDozeRAR_CIS& AA)
        : A(AA), Listing(std::move(AA.DirectoryListing)), Base(AA.DirListingBase) {}
    ~THeldListing() {
      A.DirectoryListing = std::move(Listing);
      A.DirListingBase = Base;
    }
  } Held(*this);
  ListInto(std::string(), false, std::string());
  int64_t Size = -1;
  for (int32_t I = 0; I < DirectoryListing->Count(); ++I) {
    const TQVFTPListItem* It = DirectoryListing->GetItems(I);
    if (It->UTF8FileName() != Name) continue;
    IsDirectory = It->ItemType() == ditDirectory;
    Size = IsDirectory ? 0 : It->Size();
    if (It->ModifiedAvail()) Timestamp = It->ModifiedDate();
    QueriedTimeIsUtc = It->TimeIsUtc();
    QueriedTimeOfDay = It->ListedTimeOfDay();
    break;
  }
  // The listing's time may lack the seconds; MDTM has them.
  if (Size >= 0 && !IsDirectory && !Mlsd() && Client().HasFeature("MDTM")) {
    try {
      Timestamp = RemoteFileTimeToDateTime(FileTimeOf(Client().Mdtm(ASourceFile), 0));
      QueriedTimeIsUtc = true;
      QueriedTimeOfDay = true;
    } catch (const EFtpError&) {
    }
  }
  return Size;
}

TDateTime TdmDozeRAR_CIS::FTPTimestampOfFile(const AnsiString& Path) {
  // Without MLST and MLSD a file's time is MDTM's either way: the listing of
  // its folder (a data connection and the whole folder, for each file
  // copied) would only tell that the name is a file.
  if (!Mlsd() && Client().HasFeature("MDTM")) {
    CheckName(Path);
    try {
      const TDateTime T = RemoteFileTimeToDateTime(FileTimeOf(Client().Mdtm(Path), 0));
      QueriedTimeIsUtc = true;
      QueriedTimeOfDay = true;
      return T;
    } catch (const EFtpError&) {
    }
  }
  return TdmDozeRAR_Base::FTPTimestampOfFile(Path);
}

bool TdmDozeRAR_CIS::FTPExactTimeOfFile(const AnsiString& Path, TDateTime& Time) {
  Time = 0;
  CheckName(Path);
  try {
    TFtpClient& C = Client();
    if (C.HasFeature("MLST")) {
      const TFtpListing L = ParseFtpListing(C.Mlst(Path) + "\r\n", true, time(nullptr));
      if (L.Entries.size() == 1 && L.Unparsed.empty() && L.Entries[0].Type == TFtpEntryType::File &&
          L.Entries[0].Precision >= TFtpTimePrecision::Second) {
        Time = RemoteFileTimeToDateTime(FileTimeOf(L.Entries[0].Time, L.Entries[0].Time100ns));
        return true;
      }
    }
    if (!C.HasFeature("MDTM")) return false;
    Time = RemoteFileTimeToDateTime(FileTimeOf(C.Mdtm(Path), 0));
    return true;
  } catch (const EFtpError&) {
  } catch (const ENetError&) {
    FClient.reset();
  }
  return false;
}

namespace {

// A name every server answers for as it is: printable ASCII without
// blanks at its ends or a backslash. Other names may be trimmed, folded
// or normalised by a server before SIZE or MLST read them, and only the
// listing shows the name the server holds.
bool AnswersForItself(const std::string& Name) {
  if (Name.empty() || Name == "." || Name == ".." || Name.front() == ' ' || Name.back() == ' ')
    return false;
  for (const char C : Name)
    if (static_cast<unsigned char>(C) < 0x20 || static_cast<unsigned char>(C) > 0x7e || C == '\\')
      return false;
  return true;
}

} // namespace

int32_t TdmDozeRAR_CIS::FTPStatOneEntry(const AnsiString& Path, TQVFTPListItem& Into) {
  const std::string Name = RemoteNameOf(Path);
  if (Path.empty() || Path[0] != '/' || !AnswersForItself(Name)) return -1;
  CheckName(Path);
  // A server without MLST lists times LIST's way, to the minute or the day:
  // only its listing gives the time a listing of the name shows.
  TFtpListEntry E;
  try {
    TFtpClient& C = Client();
    if (!C.HasFeature("MLST")) return -1;
    const TFtpListing L = ParseFtpListing(C.Mlst(Path) + "\r\n", true, time(nullptr));
    if (L.Entries.size() != 1 || !L.Unparsed.empty()) return -1;
    E = L.Entries[0];
  } catch (const EFtpError&) {
    // Missing, or refused: the listing of the folder tells which.
    return -1;
  } catch (const std::exception& X) {
    Fail(Path, X, false);
  }
  if (E.Type != TFtpEntryType::File || !E.HasSize) return -1;
  Into.SetUTF8FileName(Name);
  Into.SetItemType(ditFile);
  Into.SetSize(int64_t(E.Size));
  Into.SetSizeAvail(true);
  Into.SetModifiedAvail(E.Precision != TFtpTimePrecision::None);
  Into.SetTimeIsUtc(E.TimeIsUtc);
  Into.SetListedTimeOfDay(E.Precision != TFtpTimePrecision::None &&
                          E.Precision != TFtpTimePrecision::Day);
  if (E.Precision != TFtpTimePrecision::None)
    Into.SetModifiedDate(RemoteFileTimeToDateTime(FileTimeOf(E.Time, E.Time100ns)));
  return 1;
}

int64_t TdmDozeRAR_CIS::FTPSizeOfWrittenFile(const AnsiString& Path) {
  if (Path.empty() || Path[0] != '/' || !AnswersForItself(RemoteNameOf(Path)) ||
      FTPSettings.ASCIIMode)
    return -2;
  CheckName(Path);
  try {
    TFtpClient& C = Client();
    // SIZE answers for files only.
    if (!C.HasFeature("SIZE")) return -2;
    return int64_t(C.Size(Path));
  } catch (const EFtpError&) {
    return -2;
  } catch (const std::exception& X) {
    Fail(Path, X, false);
  }
}

bool TdmDozeRAR_CIS::FTPTimeListedByLIST(const AnsiString& Path, TDateTime& Time) {
  CheckName(Path);
  const std::string Name = RemoteNameOf(Path);
  FTPChangeDir(RemoteParentOf(Path));
  std::string Text;
  Run(Path, false, [&](TFtpClient& C) { Text = C.List("LIST -a"); });
  for (const TFtpListEntry& E : ParseFtpListing(Text, false, time(nullptr)).Entries) {
    if (E.Name != Name || !E.Folder.empty()) continue;
    // A line with a year instead of a clock has no time of day; "00:00"
    // has one, the first minute of the server's day.
    if (E.Precision == TFtpTimePrecision::None || E.Precision == TFtpTimePrecision::Day ||
        E.TimeIsUtc)
      return false;
    Time = RemoteFileTimeToDateTime(FileTimeOf(E.Time, E.Time100ns));
    return true;
  }
  return false;
}

bool TdmDozeRAR_CIS::Continue(int64_t Done, int64_t From) {
  NotifyFTPWork(Done, From, false);
  return !EnquireAbort();
}

// ---- transfers ----

void TdmDozeRAR_CIS::FTPGet(const AnsiString& ASourceFile, TStream* ADest, bool AResume) {
  CheckName(ASourceFile);
  if (EnquireAbort()) throw EQVFTPCanceled(u"Transfer canceled: " + Shown(ASourceFile));
  // Resuming continues after the bytes the destination already holds;
  // otherwise it starts empty.
  int64_t From = 0;
  if (AResume) {
    From = std::max<int64_t>(ADest->Size(), 0);
    ADest->Seek(From, soBeginning);
  } else {
    ADest->Seek(0, soBeginning);
  }
  int64_t Done = 0;
  FStop = false;
  NotifyFTPWorkBegin(From, false);
  try {
    // The connection starts binary.
    if (FTPSettings.ASCIIMode) Client().SetBinary(false);
    Client().Retrieve(ASourceFile, uint64_t(From), [&](const char* Data, size_t Len) {
      ADest->WriteBuffer(Data, int32_t(Len));
      Done += int64_t(Len);
      if (!Continue(Done, From)) FStop = true;
    });
  } catch (const std::exception& E) {
    FStop = false;
    Fail(ASourceFile, E, false);
  }
  FStop = false;
}

int64_t TdmDozeRAR_CIS::FTPGetRange(const AnsiString& AFile, int64_t Offset, int64_t Length,
                                    TStream* ADest) {
  CheckName(AFile);
  if (EnquireAbort()) throw EQVFTPCanceled(u"Transfer canceled: " + Shown(AFile));
  int64_t Done = 0;
  FStop = false;
  try {
    if (FTPSettings.ASCIIMode) Client().SetBinary(false);
    Client().RetrieveRange(AFile, uint64_t(Offset), uint64_t(Length),
                           [&](const char* Data, size_t Len) {
                             ADest->WriteBuffer(Data, int32_t(Len));
                             Done += int64_t(Len);
                             if (EnquireAbort()) FStop = true;
                           });
  } catch (const std::exception& E) {
    FStop = false;
    Fail(AFile, E, false);
  }
  FStop = false;
  return Done;
}

void TdmDozeRAR_CIS::FTPGet(const AnsiString& ASourceFile, const UnicodeString& ADestFile,
                            bool ACanOverwrite, bool AResume) {
  if (!ACanOverwrite && !AResume && FileExistsLong(ADestFile))
    throw EQVFTPErrorDoNotRetry(u"File exists: " + ADestFile);
  TFileStream Dest(ADestFile, AResume && FileExistsLong(ADestFile) ? fmOpenReadWrite : fmCreate);
  FTPGet(ASourceFile, &Dest, AResume);
}

void TdmDozeRAR_CIS::FTPPut(TStream* ASource, const TFileTime* timestamp,
                            const TFileTime* creationtimestamp, const AnsiString& ADestFile,
                            const AnsiString&, int64_t, int64_t AAppend, TDateTime*) {
  CheckName(ADestFile);
  VerifySourceStreamReadable(*ASource);
  if (EnquireAbort()) throw EQVFTPCanceled(u"Transfer canceled: " + Shown(ADestFile));
  // A positive append position sends the rest of the source from there,
  // and the server writes it at that offset of its file (REST + STOR): bytes
  // that an earlier, broken session still writes land where they belong.
  const int64_t From = std::max<int64_t>(AAppend, 0);
  if (ASource->Seek(From, soBeginning) != From)
    throw ESideError(
        TSideErrorKind::GiveUp,
        u"The source of " + Shown(ADestFile) + u" cannot be read from " + IntToStr(From), 0);
  int64_t Done = 0;
  FStop = false;
  NotifyFTPWorkBegin(From, false);
  try {
    // The connection starts binary.
    if (FTPSettings.ASCIIMode) Client().SetBinary(false);
    Client().Store(
        ADestFile,
        [&](char* Buf, size_t Len) -> size_t {
          const int32_t N = ASource->Read(Buf, int32_t(std::min(Len, Chunk)));
          if (N <= 0) return 0;
          Done += N;
          if (!Continue(Done, From)) FStop = true;
          return size_t(N);
        },
        uint64_t(From), false);
  } catch (const std::exception& E) {
    FStop = false;
    Fail(RemoteParentOf(ADestFile), E, true);
  }
  FStop = false;
  if (timestamp && *timestamp)
    FTPSetTimestamp(ADestFile, *timestamp, creationtimestamp ? *creationtimestamp : 0);
}

void TdmDozeRAR_CIS::FTPPutSlices(TStream* ASource, const AnsiString& AFile, TQVSliceUpdate& U) {
  CheckName(AFile);
  VerifySourceStreamReadable(*ASource);
  if (EnquireAbort()) throw EQVFTPCanceled(u"Transfer canceled: " + Shown(AFile));
  const int64_t S = U.SliceSize, Total = ASource->Size();
  if (S <= 0 || Total < 0)
    throw ESideError(TSideErrorKind::GiveUp, u"No blocks to update in " + Shown(AFile), 0);
  U.SlicesWritten = U.SlicesSkipped = 0;
  U.ContinuedAt = 0;
  FStop = false;
  NotifyFTPWorkBegin(0, false);
  int64_t At = 0, Kept = 0, Sent = 0;
  try {
    if (FTPSettings.ASCIIMode) Client().SetBinary(false);
    while (At < Total && !FStop) {
      // Changed slices side by side go in one transfer from the first one's
      // offset.
      const int64_t End =
          DueSlicesEnd(At, Total, S, Total, [&](int64_t Slice) { return U.MustWrite(Slice); });
      if (End == At) {
        SkipKeptSlice(At, Kept, U.SlicesSkipped, Total, S);
        continue;
      }
      if (ASource->Seek(At, soBeginning) != At)
        throw ESideError(TSideErrorKind::Retry,
                         u"The source of " + Shown(AFile) + u" cannot be read from " + IntToStr(At),
                         0);
      // Counted before the transfer: a count of 0 means the file was not
      // touched.
      U.SlicesWritten += (End - At + S - 1) / S;
      int64_t Left = End - At;
      Client().Store(
          AFile,
          [&](char* Buf, size_t Len) -> size_t {
            if (Left <= 0 || FStop) return 0;
            const int32_t N =
                ASource->Read(Buf, int32_t(std::min<int64_t>(int64_t(std::min(Len, Chunk)), Left)));
            if (N <= 0) return 0;
            Left -= N;
            Sent += N;
            if (!Continue(Sent, Kept)) FStop = true;
            return size_t(N);
          },
          uint64_t(At), false);
      // A source that ran short is not sent as the new file.
      if (Left > 0 && !FStop)
        throw ESideError(TSideErrorKind::Retry,
                         u"The source of " + Shown(AFile) + u" ended before " + IntToStr(End), 0);
      At = End;
    }
  } catch (const std::exception& E) {
    FStop = false;
    Fail(RemoteParentOf(AFile), E, true);
  }
  const bool Stopped = FStop;
  FStop = false;
  if (Stopped) throw EQVFTPCanceled(u"Transfer canceled: " + Shown(AFile));
}

int64_t TdmDozeRAR_CIS::FTPGetFileSize(const AnsiString& ASourceFile) {
  int64_t Size = -1;
  Run(ASourceFile, false, [&](TFtpClient& C) { Size = int64_t(C.Size(ASourceFile)); });
  return Size;
}

bool TdmDozeRAR_CIS::FTPCanGetSizeAndTimestamp() {
  return Client().HasFeature("SIZE") && Client().HasFeature("MDTM");
}

int64_t TdmDozeRAR_CIS::FTPGetSizeAndTimestamp(const AnsiString& ASourceFile,
                                               TDateTime& Timestamp) {
  Timestamp = 0;
  QueriedTimeIsUtc = true;
  QueriedTimeOfDay = true;
  int64_t Size = -1, Seconds = 0;
  Run(ASourceFile, false, [&](TFtpClient& C) {
    Size = int64_t(C.Size(ASourceFile));
    Seconds = C.Mdtm(ASourceFile);
  });
  // MDTM answers in UTC, to the second.
  Timestamp = RemoteFileTimeToDateTime(FileTimeOf(Seconds, 0));
  return Size;
}

bool TdmDozeRAR_CIS::SwitchPassiveMode() {
  FSettings.Passive = !FSettings.Passive;
  if (FClient) FClient->Settings().Passive = FSettings.Passive;
  return true;
}

bool TdmDozeRAR_CIS::CanGetMD5() {
  TFtpClient& C = Client();
  return C.HasFeature("XMD5") || C.HasFeature("MD5") || HashOffersMD5(C);
}

TMD5 TdmDozeRAR_CIS::GetMD5(const AnsiString& Path) {
  CheckName(Path);
  std::string Hex;
  try {
    TFtpClient& C = Client();
    if (C.HasFeature("XMD5") || C.HasFeature("MD5")) {
      Hex = C.Xmd5(Path);
    } else if (HashOffersMD5(C)) {
      // HASH answers with the algorithm, the range, the digest and the name.
      C.Expect("OPTS HASH MD5");
      std::istringstream Words(C.Hash(Path));
      for (std::string W; Words >> W;)
        if (W.size() == 32 && W.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos)
          Hex = W;
    } else {
      throw ESideError(TSideErrorKind::GiveUp, u"This side gives no checksums: " + Shown(Path), 50);
    }
  } catch (const ESideError&) {
    throw;
  } catch (const std::exception& E) {
    Fail(Path, E, false);
  }
  if (Hex.size() != 32)
    throw ESideError(TSideErrorKind::GiveUp, u"No checksum of " + Shown(Path) + u" was given", 0);
  return MD5FromHex(Hex);
}

void RegisterFtpSide() {
  // What its profiles and settings texts hold of it.
  RegisterFtpProtocols();
  RegisterAdapter(0, [](tQVFTPFolderTraverse&) -> TdmDozeRAR_Base* { return new TdmDozeRAR_CIS; });
  TSideRegistration R = RemoteSideRegistration(skFTP);
  R.Capabilities.Rename = TRenameAbilities::All();
  R.Capabilities.Hashes = false;
  // REST and APPE continue a transfer; once connected, the adapter's own
  // answer decides.
  R.Capabilities.Resume = true;
  R.Capabilities.CopierSharesConnection = true;
  RegisterSide(std::move(R));
  RegisterAdapter(1, [](tQVFTPFolderTraverse&) -> TdmDozeRAR_Base* { return new TdmDozeRAR_ICS; });
  RegisterAdapter(2,
                  [](tQVFTPFolderTraverse&) -> TdmDozeRAR_Base* { return new TdmDozeRAR_Indy10; });
}
