#include "OrbEmailDrive.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "Classes.h"
#include "CloudTokens.h"
#include "MailboxFormat.h"
#include "NetStream.h"
#include "Pop3Client.h"
#include "QVAnsiStrings.h"
#include "QVGlobal.h"
#include "QVMimeTypes.h"
#include "QVUtilsSettings.h"
#include "SmtpClient.h"
#include "SyncProtocolSharedTypes.h"

using namespace mailbox;

namespace {

// The mail domain of Office 365: its servers take STARTTLS only.
constexpr const char* kOffice365Domain = "office365.com";

UnicodeString U(const std::string& S) {
  return UTF8DecodeLenient(S);
}

// Beside names outside the 8-bit set, a line break or another control
// character in a name is scrambled too: the subject never carries one.
bool SubjectScrambled(bool NeedsUtf8, const std::string& NameUtf8, const std::string& FolderPath) {
  return NeedsUtf8 || HasControlCharacter(NameUtf8) || HasControlCharacter(FolderPath) ||
         NameNeedsUtf8(U(FolderPath));
}

void LogFailure(const UnicodeString& Label, const std::exception& E) {
  if (!EnsureThreadProtocolLog()) return;
  const auto* X = dynamic_cast<const Exception*>(&E);
  ThreadLogLine(Label + (X ? X->Message() : U(E.what())));
}

// Runs Body; a failure goes into the protocol log under Label and on.
template <class F> auto Logged(const UnicodeString& Label, F&& Body) -> decltype(Body()) {
  try {
    return Body();
  } catch (const std::exception& E) {
    LogFailure(Label, E);
    throw;
  }
}

bool FlagOf(const UnicodeString& Text) {
  return Text == u"1";
}

// "1", "0", or -1 for anything else (not stored).
int32_t TriStateOf(const UnicodeString& Text) {
  return Text == u"1" ? 1 : Text == u"0" ? 0 : -1;
}

int32_t PortOf(const UnicodeString& Text, int32_t Default) {
  const std::string T = UTF8Encode(Text);
  if (T.empty() || T.size() > 5) return Default;
  int32_t V = 0;
  for (char C : T) {
    if (C < '0' || C > '9') return Default;
    V = V * 10 + (C - '0');
  }
  return V;
}

// "host:port" as the setting may hold it: the port part wins when given.
void SplitHostPort(const std::string& Server, int32_t Port, std::string& Host, uint16_t& P) {
  const std::string Joined = Server + ":" + std::to_string(Port);
  const size_t C = Joined.find(':');
  Host = TrimAnsi(Joined.substr(0, C));
  const std::string PortText = TrimAnsi(Joined.substr(C + 1, Joined.find(':', C + 1) - C - 1));
  P = static_cast<uint16_t>(Port);
  if (!PortText.empty()) P = static_cast<uint16_t>(PortOf(U(PortText), Port));
}

// A network failure as the bridge reads it: a refusal that a retry cannot
// mend (certificate, clear text, login) is not retried.
// 7: the connection was refused (or no route): nobody listens there.
bool ServerRefused(const std::exception& E) {
  if (const auto* S = dynamic_cast<const ESmtpError*>(&E))
    return S->CurlCode == 7 || S->ReplyCode >= 500;
  if (const auto* P = dynamic_cast<const EPop3Error*>(&E)) return P->CurlCode == 7;
  return false;
}

// What a failure says of the way TLS started, when that may be its cause:
// a server that speaks TLS from the first byte stays silent before STARTTLS,
// one that waits for STARTTLS breaks a handshake from the first byte.
UnicodeString TlsHint(int CurlCode, bool Implicit, bool StartTls, const char16_t* Key) {
  // 28: timed out; 35: TLS handshake failed; 56: receive failure.
  if (StartTls && (CurlCode == 28 || CurlCode == 56))
    return UnicodeString(u" (TLS by STARTTLS: a server that speaks TLS from the first byte "
                         u"needs \"") +
           Key + u"\"=1 in the side's settings)";
  if (Implicit && (CurlCode == 28 || CurlCode == 35 || CurlCode == 56))
    return UnicodeString(u" (TLS from the first byte: a server that waits for STARTTLS needs \"") +
           Key + u"\"=0 in the side's settings)";
  return UnicodeString();
}

[[noreturn]] void RaiseNetError(const std::exception& E, const UnicodeString& Label,
                                const UnicodeString& Hint) {
  if (dynamic_cast<const ENetCertificateRefused*>(&E))
    throw EQVFTPErrorDoNotRetry(Label + U(E.what()));
  if (const auto* P = dynamic_cast<const EPop3Error*>(&E)) {
    // 64: use of TLS refused; 67: login denied.
    if (P->CurlCode == 64 || P->CurlCode == 67) throw EQVFTPErrorDoNotRetry(Label + U(E.what()));
  }
  if (const auto* S = dynamic_cast<const ESmtpError*>(&E)) {
    if (S->CurlCode == 64 || S->CurlCode == 67) throw EQVFTPErrorDoNotRetry(Label + U(E.what()));
  }
  // A server that refuses the connection, or refuses the mail for good
  // (5xx), answers every repeat the same.
  if (ServerRefused(E)) throw EQVFTPErrorDoNotRetry(Label + U(E.what()));
  throw EQVFTPError(Label + U(E.what()) + Hint);
}

std::string ReadAll(TStream* S) {
  std::string Out;
  const int64_t Left = S->GetSize() - S->Position();
  if (Left > 0) Out.reserve(static_cast<size_t>(Left));
  char Buf[1 << 16];
  for (;;) {
    const int32_t N = S->Read(Buf, sizeof Buf);
    if (N <= 0) break;
    Out.append(Buf, static_cast<size_t>(N));
  }
  return Out;
}

void WriteAll(TStream* S, const std::string& Data) {
  size_t At = 0;
  while (At < Data.size()) {
    const int32_t Want = static_cast<int32_t>(std::min<size_t>(Data.size() - At, 1 << 20));
    const int32_t N = S->Write(Data.data() + At, Want);
    if (N <= 0) throw EQVFTPError(u"Cannot write the downloaded data");
    At += static_cast<size_t>(N);
  }
}

} // namespace

// ---------------------------------------------------------------------------

void TOrbEmailItem::Assign(TCustomCloudItem& Source) {
  TCustomCloudItem::Assign(Source);
  if (auto* E = dynamic_cast<TOrbEmailItem*>(&Source)) {
    RemoteNum = E->RemoteNum;
    MessageId = E->MessageId;
    VesionNum = E->VesionNum;
    Deleted = E->Deleted;
    Signed = E->Signed;
  }
}

TOrbEmailDrive::TOrbEmailDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive)
    : TCloudWithoutChanges<TCustomCloudStorage>(AOwner, AMainDrive) {}

TOrbEmailDrive::~TOrbEmailDrive() = default;

TCustomCloudItems* TOrbEmailDrive::CreateCloudItems() {
  return new TOrbEmailItems(this, nullptr);
}

TCustomCloudItem* TOrbEmailDrive::CreateCloudItem(TCustomCloudItems* ACollection) {
  return new TOrbEmailItem(ACollection);
}

TOrbEmailDrive* TOrbEmailDrive::SessionDrive() {
  CheckError(FSessionData != nullptr && FSessionData->GDrive != nullptr,
             "SessionData.GDrive = Nil");
  auto* D = dynamic_cast<TOrbEmailDrive*>(FSessionData->GDrive);
  CheckError(D != nullptr, "SessionData.GDrive is no mailbox drive");
  return D;
}

TOrbEmailDrive* TOrbEmailDrive::ServersOfSession() {
  TOrbEmailDrive* D = SessionDrive();
  CheckError(!D->FSMTPServer.empty(), "SessionDrive.FSMTPServer is empty");
  CheckError(D->FSMTPPort > 0, "SessionDrive.FSMTPPort = 0");
  CheckError(!D->FPop3Server.empty(), "SessionDrive.FPop3Server is empty");
  CheckError(D->FPop3Port > 0, "SessionDrive.FPop3Port = 0");
  CheckError(!D->FEmailBox.empty(), "SessionDrive.FEmailBox is empty");
  return D;
}

// ---- Settings ----

void TOrbEmailDrive::LoadSettings() {
  Logged(u"TOrbEmailDrive.LoadSettings:", [&] {
    TOrbEmailDrive* D = SessionDrive();
    const UnicodeString Section = GetCloudID();
    CheckError(!Section.empty(), "GetCloudID is empty");
    auto Scrambled = [&](const char16_t* Key) {
      return DecryptText(ReadSettingAnsi(Key, Section), kSettingsKey);
    };
    D->FSMTPServer = Scrambled(u"SMTPServer");
    D->FSMTPPort = PortOf(ReadSettingString(u"SMTPPort", Section), 25);
    D->FPop3Server = Scrambled(u"Pop3Server");
    D->FPop3Port = PortOf(ReadSettingString(u"Pop3Port", Section), 110);
    D->FEmailBox = Scrambled(u"EmailBox");
    D->FUseSSL = FlagOf(ReadSettingString(u"UseSSL", Section));
    D->FDownloadUnknownMails = FlagOf(ReadSettingString(u"DownloadUnknownMails", Section));
    D->FPOP3User = Scrambled(u"POP3User");
    D->FPOP3Password = Scrambled(u"POP3Password");
    D->FCryptMetaInfo = FlagOf(ReadSettingString(u"CryptMetaInfo", Section));
    D->FExplicit = FlagOf(ReadSettingString(u"Explicit", Section));
    D->FPop3ImplicitTLS = TriStateOf(ReadSettingString(u"Pop3ImplicitTLS", Section));
    D->FSMTPImplicitTLS = TriStateOf(ReadSettingString(u"SMTPImplicitTLS", Section));
    // The side's own account: its user, and its password as the program
    // keeps it, where the section names none.
    if (D->FPOP3User.empty() && FSessionData) D->FPOP3User = UTF8Encode(FSessionData->Username);
    if (D->FPOP3Password.empty() && FSessionData)
      D->FPOP3Password = UTF8Encode(FSessionData->Password);
    if (FSessionData && FSessionData->Timeout > 0) D->FTimeoutSeconds = FSessionData->Timeout;
    if (D->FSMTPServer.find(kOffice365Domain) != std::string::npos) {
      D->FUseSSL = true;
      D->FExplicit = true;
    }
  });
}

void TOrbEmailDrive::SaveSettings() {
  Logged(u"TOrbEmailDrive.SaveSettings:", [&] {
    TOrbEmailDrive* D = SessionDrive();
    const UnicodeString Section = GetCloudID();
    CheckError(!Section.empty(), "GetCloudID is empty");
    auto Scrambled = [&](const char16_t* Key, const std::string& V) {
      WriteSettingAnsi(UTF8Encode(Key), EncryptText(V, kSettingsKey), Section);
    };
    Scrambled(u"SMTPServer", D->FSMTPServer);
    WriteSettingValue(u"SMTPPort", IntToStr(int64_t(D->FSMTPPort)), Section);
    Scrambled(u"Pop3Server", D->FPop3Server);
    WriteSettingValue(u"Pop3Port", IntToStr(int64_t(D->FPop3Port)), Section);
    Scrambled(u"EmailBox", D->FEmailBox);
    WriteSettingValue(u"UseSSL", D->FUseSSL ? u"1" : u"0", Section);
    WriteSettingValue(u"DownloadUnknownMails", D->FDownloadUnknownMails ? u"1" : u"0", Section);
    Scrambled(u"POP3User", D->FPOP3User);
    // The password is the side's own, which the program keeps enciphered:
    // a scrambled copy here would be as good as clear text.
    DeleteSetting(u"POP3Password", Section);
    WriteSettingValue(u"CryptMetaInfo", D->FCryptMetaInfo ? u"1" : u"0", Section);
    WriteSettingValue(u"Explicit", D->FExplicit ? u"1" : u"0", Section);
    for (const auto& [Key, V] : {std::pair{u"Pop3ImplicitTLS", D->FPop3ImplicitTLS},
                                 std::pair{u"SMTPImplicitTLS", D->FSMTPImplicitTLS}})
      if (V < 0)
        DeleteSetting(Key, Section);
      else
        WriteSettingValue(Key, V ? u"1" : u"0", Section);
  });
}

std::string TOrbEmailDrive::MailSecret() {
  TOrbEmailDrive* D = SessionDrive();
  // Without it anyone could sign a mail as this program does.
  CheckError(!D->FPOP3Password.empty(),
             "SessionDrive.FPOP3Password is empty: the mailbox's mails are signed with it");
  return D->FPOP3Password;
}

std::map<std::string, int64_t> TOrbEmailDrive::DeletedIndex() {
  auto* M = dynamic_cast<TOrbEmailDrive*>(GetMainDrive());
  if (!M) M = this;
  std::lock_guard<std::mutex> G(M->FDeletedLock);
  return M->FDeletedIndex;
}

bool TOrbEmailDrive::RefreshAccess(bool /*Force*/, bool& NeedToReauthenticate) {
  NeedToReauthenticate = false;
  return true;
}

// ---- Connections ----

template <class TSettings> void TOrbEmailDrive::TakeSessionLogin(TSettings& S, TOrbEmailDrive* D) {
  S.User = D->FPOP3User;
  S.Password = D->FPOP3Password;
  S.TimeoutMs = D->FTimeoutSeconds * 1000;
  S.VerifyHook = SSLServerTrustHook(FTrust, S.Port);
  S.Stopping = [] { return TCloudHost::HostAbortRequested(); };
  S.Progress = ProgressReporter();
}

TPop3Settings TOrbEmailDrive::Pop3Settings() {
  TOrbEmailDrive* D = SessionDrive();
  TPop3Settings S;
  S.Host = D->FPop3Server;
  S.Port = static_cast<uint16_t>(D->FPop3Port);
  // TLS as the settings say, from the first byte or by STARTTLS, required;
  // not said, from the first byte on the port of POP3S. Without: clear
  // text, which never carries a password.
  const bool Implicit = D->FPop3ImplicitTLS >= 0 ? D->FPop3ImplicitTLS == 1 : S.Port == 995;
  S.Tls = D->FPop3ImplicitTLS == 1 ? TPop3Tls::Implicit
          : !D->FUseSSL            ? TPop3Tls::None
          : Implicit               ? TPop3Tls::Implicit
                                   : TPop3Tls::StartTls;
  TakeSessionLogin(S, D);
  return S;
}

TSmtpSettings TOrbEmailDrive::SmtpSettings() {
  TOrbEmailDrive* D = SessionDrive();
  TSmtpSettings S;
  uint16_t Port = 0;
  SplitHostPort(D->FSMTPServer, D->FSMTPPort, S.Host, Port);
  S.Port = Port;
  // TLS with the setting or on the port of SMTPS, from the first byte or
  // by STARTTLS as the settings say; not said, from the first byte on that
  // port, else STARTTLS, required; never a quiet fall-back.
  const bool Tls = D->FUseSSL || Port == 465 || D->FSMTPImplicitTLS == 1;
  const bool Implicit =
      D->FSMTPImplicitTLS >= 0 ? D->FSMTPImplicitTLS == 1 : Port == 465 && !D->FExplicit;
  S.Tls = !Tls ? TSmtpTls::None : Implicit ? TSmtpTls::Implicit : TSmtpTls::StartTls;
  S.Auth = !D->FPOP3User.empty();
  TakeSessionLogin(S, D);
  return S;
}

std::function<void(uint64_t)> TOrbEmailDrive::ProgressReporter() {
  TCloudProtocolLink* Link = FOrbProtocol;
  if (!Link) return {};
  // The engine's progress costs more than a network read: a few a second.
  auto Last = std::make_shared<std::chrono::steady_clock::time_point>();
  return [Link, Last](uint64_t N) {
    const auto Now = std::chrono::steady_clock::now();
    if (Now - *Last < std::chrono::milliseconds(200)) return;
    *Last = Now;
    Link->NotifyFTPWork(static_cast<int64_t>(N), 0, true);
  };
}

void TOrbEmailDrive::RaiseStoppedOr(const std::exception& E, const UnicodeString& Label) {
  TCloudHost::RaiseIfAbortingHook(Label);
  UnicodeString Hint;
  if (const auto* P = dynamic_cast<const EPop3Error*>(&E)) {
    const TPop3Tls T = Pop3Settings().Tls;
    Hint =
        TlsHint(P->CurlCode, T == TPop3Tls::Implicit, T == TPop3Tls::StartTls, u"Pop3ImplicitTLS");
  } else if (const auto* S = dynamic_cast<const ESmtpError*>(&E)) {
    const TSmtpTls T = SmtpSettings().Tls;
    Hint =
        TlsHint(S->CurlCode, T == TSmtpTls::Implicit, T == TSmtpTls::StartTls, u"SMTPImplicitTLS");
  }
  RaiseNetError(E, Label + u" ", Hint);
}

std::vector<std::string> TOrbEmailDrive::Addresses() {
  const std::vector<std::string> To = SplitAddressList(SessionDrive()->FEmailBox);
  for (const std::string& A : To) {
    TMailAddress Parsed;
    // An address that is no address (a line break in it, for one) never
    // reaches a header.
    CheckError(ParseMailAddress(A, Parsed) && Parsed.Address == A,
               U("The mailbox address \"" + A + "\" is not a mail address"));
  }
  return To;
}

int64_t TOrbEmailDrive::DeletedMarkOf(const std::string& Key) {
  std::lock_guard<std::mutex> G(FDeletedLock);
  auto It = FDeletedIndex.find(Key);
  return It != FDeletedIndex.end() ? It->second : -1;
}

TStoredMail TOrbEmailDrive::AddressedMail(const std::string& Description, bool Force) {
  TStoredMail M;
  const std::vector<std::string> To = Addresses();
  M.FromAddress = To.front();
  M.ToAddresses = To;
  M.Subject = EncryptMeta(Description, Force);
  M.Mailer = "quorvanta";
  return M;
}

void TOrbEmailDrive::SendMail(const std::string& Data, const std::string& Label) {
  const std::vector<std::string> To = Addresses();
  TSmtpSettings S = SmtpSettings();
  TOrbEmailDrive* D = SessionDrive();
  {
    // Once the server refused, the side's further mails are not tried.
    std::lock_guard<std::mutex> G(D->FDeletedLock);
    if (!D->FSmtpRefused.empty())
      throw EQVFTPErrorDoNotRetry(U("EmailError: " + Label + ": not sent, the mail server " +
                                    "refused earlier in this run: ") +
                                  D->FSmtpRefused);
  }
  try {
    SmtpSendComposed(S, To.empty() ? std::string() : To.front(), To, Data);
  } catch (const ENetError& E) {
    if (ServerRefused(E)) {
      std::lock_guard<std::mutex> G(D->FDeletedLock);
      D->FSmtpRefused = U(E.what());
    }
    RaiseStoppedOr(E, U("EmailError: " + Label));
  }
}

std::string TOrbEmailDrive::EncryptMeta(const std::string& Description, bool Force) {
  return Logged(u"EncryptMeta:", [&] {
    return mailbox::EncryptMeta(Description, Force || SessionDrive()->FCryptMetaInfo);
  });
}

std::string TOrbEmailDrive::TreePath(TCustomCloudItem* Folder) {
  std::vector<UnicodeString> Names;
  TCustomCloudItem* Root = GetRootItem();
  for (TCustomCloudItem* F = Folder; F && F != Root; F = F->ParentFolder())
    Names.push_back(F->GetFileName());
  UnicodeString P;
  for (auto It = Names.rbegin(); It != Names.rend(); ++It)
    P += (P.empty() ? u"" : u"/") + *It;
  return UTF8Encode(P);
}

// ---- Listing ----

namespace {

// Why a mail's folder path and file name cannot be a file below the side's
// root (absolute, climbing, empty or NUL components; a name that is a path),
// or nullptr.
const char16_t* PathFault(const std::string& Path, const std::string& Name) {
  if (Name.empty() || Name == "." || Name == ".." || Name.find('/') != std::string::npos ||
      Name.find('\0') != std::string::npos)
    return u"the mail's file name names no file";
  if (Path.empty()) return nullptr;
  if (Path.front() == '/') return u"the mail's path is absolute";
  size_t At = 0;
  for (;;) {
    const size_t Slash = Path.find('/', At);
    const std::string Part = Path.substr(At, Slash == std::string::npos ? Slash : Slash - At);
    if (Part.empty()) return u"the mail's path has an empty folder name";
    if (Part == "." || Part == "..") return u"the mail's path climbs out of the side";
    if (Part.find('\0') != std::string::npos) return u"the mail's path holds a NUL";
    if (Slash == std::string::npos) return nullptr;
    At = Slash + 1;
  }
}

bool WithinBase(const std::string& Base, const std::string& Path) {
  return Base.empty() || Path == Base || Path.compare(0, Base.size() + 1, Base + "/") == 0;
}

// A folder item named Name in Into, its ID its path below the base folder,
// with an empty folder of its own that counts as read.
TCustomCloudItem* NewMailboxFolder(TOrbEmailDrive* Drive, TCustomCloudItems* Into,
                                   const UnicodeString& Name) {
  TCustomCloudItem* It = new TOrbEmailItem(Into);
  It->AllocateFolder(Drive);
  It->SetFileName(Name);
  It->SetItemType(ciFolder);
  std::string Below;
  TCustomCloudItem* Base = GetBaseFolderItem(Drive);
  for (TCustomCloudItem* F = It; F && F != Base; F = F->ParentFolder())
    Below = UTF8Encode(F->GetFileName()) + (Below.empty() ? "" : "/") + Below;
  It->SetFileIDUTF8(Below);
  It->Folder()->SetFolderRead(true);
  return It;
}

} // namespace

TCustomCloudItem* TOrbEmailDrive::FindOrCreateFolder(const std::string& RelativePath,
                                                     TCustomCloudItems* Collection) {
  return Logged(U(std::string(" FindOrCreateFolder:")), [&] {
    CheckError(!RelativePath.empty(), "Empty path is not allowed");
    TCustomCloudItems* In = Collection;
    std::string Rest = RelativePath;
    TCustomCloudItem* Found = nullptr;
    while (!Rest.empty()) {
      const size_t Slash = Rest.find('/');
      const std::string First = Rest.substr(0, Slash);
      Rest = Slash == std::string::npos ? std::string() : Rest.substr(Slash + 1);
      Found = nullptr;
      const UnicodeString Name = U(First);
      for (TCustomCloudItem* It : In->List())
        if (It->ItemType() == ciFolder && It->GetFileName() == Name) {
          Found = It;
          break;
        }
      if (!Found) Found = NewMailboxFolder(this, In, Name);
      if (!Found->Folder()) {
        Found->AllocateFolder(this);
        Found->Folder()->SetFolderRead(true);
      }
      In = Found->Folder();
    }
    return Found;
  });
}

void TOrbEmailDrive::GetFolderInfo(TCustomCloudItems* /*FolderItems*/,
                                   const UTF8String& /*FolderId*/,
                                   const UnicodeString& /*CompletePath*/, bool /*Recursive*/,
                                   bool /*RaiseOnException*/,
                                   bool /*WaitUntilAllSubfoldersComplete*/) {}

void TOrbEmailDrive::GetDriveInfo(bool& /*Recursive*/) {
  Logged(u"TOrbEmailDrive.GetDriveInfo", [&] {
    LoadSettings();
    TOrbEmailDrive* D = SessionDrive();
    CheckError(!D->FPop3Server.empty(), "SessionDrive.FPop3Server is empty");
    CheckError(D->FPop3Port > 0, "SessionDrive.FPop3Port = 0");
    ClearDrive(true);
    if (!FSessionData->BaseFolder.empty() && FSessionData->BaseFolder.back() == u'/')
      FSessionData->BaseFolder.pop_back();
    const std::string BaseFolder = UTF8Encode(FSessionData->BaseFolder);
    TCustomCloudItems* BaseItems = GetBaseFolderItems(this);
    CheckError(BaseItems != nullptr, "the base folder has no collection");
    const std::string Secret = MailSecret();
    // Named; counted by the run unless the listing carries it on.
    auto PassOver = [&](const std::string& Path, const UnicodeString& Why, bool Listed = false) {
      NotifyLog(u"Mailbox: left out " + U(Path) + u": " + Why);
      if (FOrbProtocol && !Listed) FOrbProtocol->NotifyPassedOver(Path, Why);
    };

    struct TKept {
      TDescription Desc;
      std::string Key, Path, Name;
      bool Own = false;
    };
    std::vector<TKept> Kept;
    std::map<std::string, int64_t> Live;
    struct TUntrusted {
      std::string Path, Name, Shown;
      UnicodeString Why;
    };
    std::multimap<std::string, TUntrusted> Untrusted;
    std::set<std::string> Made;
    try {
      TPop3Session S(Pop3Settings());
      const std::vector<TPop3ListEntry> L = S.List();
      for (const TPop3ListEntry& E : L) {
        TCloudHost::RaiseIfAbortingHook(u"TOrbEmailDrive.GetDriveInfo");
        const TReadMail M(S.Top(E.Number, 0));
        bool Own = false, Scrambled = false;
        const std::string Text = DecryptMeta(M.Header("subject"), Own, Scrambled);
        if (!Own && !D->FDownloadUnknownMails) continue;
        TKept K;
        K.Own = Own && Text.find("filename") != std::string::npos;
        K.Desc = K.Own ? TDescription::Parse(Text) : TDescription();
        K.Desc.Set("MessageID", M.Header("message-id"));
        K.Desc.Set("mess_num", std::to_string(E.Number));
        if (!K.Own) {
          if (const char16_t* Why = PathFault("", Text)) {
            PassOver(Text, Why);
            continue;
          }
          K.Name = Text;
          K.Key = "/" + Text;
          Kept.push_back(std::move(K));
          continue;
        }
        K.Name = K.Desc.Get("filename");
        K.Path = K.Desc.Get("path");
        K.Key = K.Path + "/" + K.Name;
        const std::string Shown = K.Path.empty() ? K.Name : K.Path + "/" + K.Name;
        // A path that leads out of the side is nowhere: named by the side
        // whose base folder its text begins with.
        if (const char16_t* Why = PathFault(K.Path, K.Name)) {
          if (WithinBase(BaseFolder, K.Path)) PassOver(Shown, Why);
          continue;
        }
        // Anyone may mail the box a subject of this form: only a mail this
        // program signed is a file (or hides one). A mail of the older,
        // unsigned form cannot be told from a stranger's and is named too.
        if (const auto Sig = M.Signature(Secret); Sig != TReadMail::TSigned::Good) {
          if (WithinBase(BaseFolder, K.Path))
            Untrusted.emplace(K.Key, TUntrusted{K.Path, K.Name, Shown,
                                                Sig == TReadMail::TSigned::None
                                                    ? u"the mail is not signed by this program "
                                                      u"(an older version or another sender "
                                                      u"wrote it)"
                                                    : u"the mail's signature does not hold "
                                                      u"(another sender or another account "
                                                      u"wrote it)"});
          continue;
        }
        const int64_t V = K.Desc.GetInt("version", 0);
        if (K.Desc.GetInt("deleted", 0) < 1) {
          int64_t& Lv = Live[K.Key];
          Lv = std::max(Lv, V);
        } else {
          std::lock_guard<std::mutex> G(D->FDeletedLock);
          auto It = D->FDeletedIndex.find(K.Key);
          if (It == D->FDeletedIndex.end())
            D->FDeletedIndex[K.Key] = V;
          else
            It->second = std::max(It->second, V);
        }
        Kept.push_back(std::move(K));
      }
    } catch (const ENetError& E) {
      RaiseStoppedOr(E, u"POP3 listing failed:");
    }

    const std::map<std::string, int64_t> Deleted = DeletedIndex();
    // The path below the base folder, of a path within it.
    auto Below = [&](const std::string& Path) {
      if (BaseFolder.empty()) return Path;
      return Path == BaseFolder ? std::string() : Path.substr(BaseFolder.size() + 1);
    };
    for (const TKept& K : Kept) {
      if (!WithinBase(BaseFolder, K.Path)) continue;
      const std::string Rel = Below(K.Path);
      const int64_t V = K.Own ? K.Desc.GetInt("version", 0) : 0;
      if (K.Own) {
        const auto Di = Deleted.find(K.Key);
        const int64_t Dv = Di == Deleted.end() ? -1 : Di->second;
        const auto Li = Live.find(K.Key);
        const int64_t Lv = Li == Live.end() ? 0 : Li->second;
        if (!(V == Lv && Dv < Lv)) continue;
      }
      TCustomCloudItems* Into =
          Rel.empty() ? BaseItems : FindOrCreateFolder(Rel, BaseItems)->Folder();
      auto* It = new TOrbEmailItem(Into);
      It->VesionNum = static_cast<int32_t>(V);
      It->SetFileName(U(K.Name));
      It->SetFileIDUTF8(K.Key);
      // The stored size: a download that brings another count fails.
      It->SetSize(K.Own ? K.Desc.GetInt("size", -1) : -1);
      It->SetModifiedDate(K.Own ? ParseDateTimeText(K.Desc.Get("ModifiedDate")) : 0);
      It->MessageId = K.Desc.Get("MessageID");
      It->RemoteNum = static_cast<int32_t>(K.Desc.GetInt("mess_num", 0));
      It->Signed = K.Own;
      It->SetItemType(ciFile);
      Made.insert(K.Key);
    }
    // A file the mailbox holds only in mails it cannot trust is listed as
    // such: never taken from the box, and never read as gone either. Beside
    // a trusted file the mail is only named.
    const std::set<std::string> Trusted = Made;
    for (const auto& [Key, X] : Untrusted) {
      PassOver(X.Shown, X.Why, Trusted.count(Key) == 0);
      if (Made.count(Key)) continue;
      const std::string Rel = Below(X.Path);
      TCustomCloudItems* Into =
          Rel.empty() ? BaseItems : FindOrCreateFolder(Rel, BaseItems)->Folder();
      auto* It = new TOrbEmailItem(Into);
      It->SetFileName(U(X.Name));
      It->SetFileIDUTF8(Key);
      It->SetSize(-1);
      It->SetFlags(It->Flags() | cifUnvouched);
      It->Signed = false;
      It->SetItemType(ciFile);
      Made.insert(Key);
    }
    BaseItems->SetFolderRead(true);
    BaseItems->SetFolderReadDirectly(true);
    ListedFolderCount++;
  });
}

// ---- Upload, deletion, download, folders ----

void TOrbEmailDrive::UploadFromStream(TCustomCloudItem* Folder, TCustomCloudItem* NewItem,
                                      const UnicodeString& /*TempFileName*/,
                                      const UnicodeString& DestFileName, TStream* ASource,
                                      TDateTime& /*ServSideUploadTime*/,
                                      const UnicodeString& /*Description*/, PFileTime timestamp,
                                      PFileTime /*creationtimestamp*/,
                                      PDateTime /*UploadedTimestamp*/, bool& NeedUpdateProperties) {
  NeedUpdateProperties = false;
  Logged(u"TOrbEmailDrive.UploadFromStream:", [&] {
    TOrbEmailDrive* D = ServersOfSession();
    CheckError(NewItem != nullptr, "NewItem = Nil");
    CheckError(ASource != nullptr, "ASource = Nil");
    // The time travels in the mail's description: without it no attempt
    // can succeed, so none is tried again.
    if (!timestamp) throw EQVFTPErrorDoNotRetry(u"timestamp = Nil: " + DestFileName);
    auto* Item = dynamic_cast<TOrbEmailItem*>(NewItem);
    const size_t Slash = DestFileName.rfind(u'/');
    const UnicodeString Name =
        Slash == UnicodeString::npos ? DestFileName : DestFileName.substr(Slash + 1);
    const std::string FolderPath = TreePath(Folder ? Folder : GetBaseFolderItem(this));
    const std::string Key = FolderPath + "/" + UTF8Encode(Name);
    const int64_t Dv = D->DeletedMarkOf(Key);
    const int64_t Have = Item ? Item->VesionNum : 0;
    const int64_t Version = (Have < Dv ? Dv : Have) + 1;
    const double Time = StoredDateTime(int64_t(*timestamp));
    const std::string NameUtf8 = UTF8Encode(Name);
    const bool NeedsUtf8 = NameNeedsUtf8(Name);
    const bool Force = SubjectScrambled(NeedsUtf8, NameUtf8, FolderPath);
    const std::string Data = ReadAll(ASource);
    TDescription Desc;
    Desc.Set("filename", NameUtf8);
    if (!FolderPath.empty()) Desc.Set("path", FolderPath);
    Desc.Set("size", std::to_string(Data.size()));
    Desc.Set("ModifiedDate", DateTimeText(Time));
    if (NeedsUtf8) Desc.Set("utf8", "1");
    Desc.Set("version", std::to_string(Version));
    Desc.Set("deleted", "0");
    TStoredMail M = AddressedMail(Desc.Text(), Force);
    M.WithData = true;
    M.Data = &Data;
    M.AttachmentName = AttachmentName(Name);
    M.ContentType = MimeTypeForFileName(U(M.AttachmentName));
    M.Secret = MailSecret();
    std::string MessageId;
    const std::string Mail = ComposeStoredMail(M, &MessageId);
    if (FOrbProtocol) FOrbProtocol->NotifyFTPWorkBegin(0);
    SendMail(Mail, UTF8Encode(Name));
    NewItem->SetFileName(Name);
    NewItem->SetFileIDUTF8(Key);
    CheckError(!NewItem->FileIDUTF8().empty(), "NewItem.FileID is Empty");
    NewItem->SetSize(static_cast<int64_t>(Data.size()));
    NewItem->SetModifiedDate(Time);
    if (Item) {
      Item->VesionNum = static_cast<int32_t>(Version);
      Item->Deleted = false;
      Item->MessageId = MessageId;
      // Its number is known only to the next listing.
      Item->RemoteNum = 0;
    }
  });
}

bool TOrbEmailDrive::Delete(TCustomCloudItem* ci, const UnicodeString& /*FullPath*/,
                            bool /*Recycle*/) {
  return Logged(u"TOrbEmailDrive.Delete:", [&] {
    TOrbEmailDrive* D = ServersOfSession();
    CheckError(ci != nullptr, "ci = Nil");
    auto* Item = dynamic_cast<TOrbEmailItem*>(ci);
    CheckError(Item != nullptr, "ci<>TOrbEmailItem");
    const std::string Key = Item->FileIDUTF8();
    const size_t Slash = Key.rfind('/');
    const std::string FolderPath =
        Slash == std::string::npos ? std::string() : Key.substr(0, Slash);
    const UnicodeString Name = Item->GetFileName();
    const std::string NameUtf8 = UTF8Encode(Name);
    const int64_t Dv = D->DeletedMarkOf(Key);
    // Above every mark and version this session knows of the key.
    const int64_t Version = std::max<int64_t>(Item->VesionNum, Dv) + 1;
    const bool NeedsUtf8 = NameNeedsUtf8(Name);
    const bool Force = SubjectScrambled(NeedsUtf8, NameUtf8, FolderPath);
    TDescription Desc;
    Desc.Set("filename", NameUtf8);
    if (!FolderPath.empty()) Desc.Set("path", FolderPath);
    Desc.Set("size", std::to_string(Item->Size()));
    Desc.Set("ModifiedDate", DateTimeText(Item->ModifiedDate()));
    Desc.Set("version", std::to_string(Version));
    Desc.Set("deleted", "1");
    if (NeedsUtf8) Desc.Set("utf8", "1");
    TStoredMail M = AddressedMail(Desc.Text(), Force);
    M.Secret = MailSecret();
    if (FOrbProtocol) FOrbProtocol->NotifyFTPWorkBegin(0);
    SendMail(ComposeStoredMail(M), NameUtf8);
    {
      std::lock_guard<std::mutex> G(D->FDeletedLock);
      int64_t& Mark = D->FDeletedIndex[Key];
      Mark = std::max(Mark, Version);
    }
    Item->VesionNum = static_cast<int32_t>(Version);
    Item->Deleted = true;
    return true;
  });
}

bool TOrbEmailDrive::DownloadToStream(TCustomCloudItem* ci, TStream* ADest) {
  return Logged(u"TOrbEmailDrive.DownloadToStream:", [&] {
    auto* Item = dynamic_cast<TOrbEmailItem*>(ci);
    CheckError(Item != nullptr, "Item = Nil");
    CheckError(Item->RemoteNum > 0 || !Item->MessageId.empty(), "EmailNum = 0");
    CheckError(ADest != nullptr, "ADest = Nil");
    TOrbEmailDrive* D = SessionDrive();
    CheckError(!D->FPop3Server.empty(), "SessionDrive.FPop3Server is empty");
    CheckError(D->FPop3Port > 0, "SessionDrive.FPop3Port = 0");
    std::string Data;
    try {
      TPop3Settings Settings = Pop3Settings();
      // The mail's text is the file's data in base64: its bytes count as
      // three quarters, and the count ends at the file's size once the
      // data is written.
      if (Settings.Progress && Item->Size() > 0)
        Settings.Progress = [Report = Settings.Progress, Size = uint64_t(Item->Size())](
                                uint64_t N) { Report(std::min(N / 4 * 3, Size - 1)); };
      TPop3Session S(Settings);
      std::string Raw;
      bool Found = false;
      if (Item->RemoteNum > 0) {
        Raw = S.Retr(static_cast<uint32_t>(Item->RemoteNum));
        Found = Item->MessageId.empty() || TReadMail(Raw).Header("message-id") == Item->MessageId;
      }
      // The mailbox changed since the listing (or the mail is new): the
      // mail is looked for by its Message-ID, never taken by number alone.
      if (!Found && !Item->MessageId.empty()) {
        for (const TPop3ListEntry& E : S.List()) {
          TCloudHost::RaiseIfAbortingHook(u"TOrbEmailDrive.DownloadToStream");
          if (TReadMail(S.Top(E.Number, 0)).Header("message-id") != Item->MessageId) continue;
          Raw = S.Retr(E.Number);
          Item->RemoteNum = static_cast<int32_t>(E.Number);
          Found = true;
          break;
        }
      }
      if (!Found)
        throw EQVFTPErrorDoNotRetry(u"The mail of " + Item->GetFileName() +
                                    u" is no longer in the mailbox");
      const TReadMail Got(Raw);
      if (Item->Signed && Got.Signature(MailSecret()) != TReadMail::TSigned::Good)
        throw EQVFTPErrorDoNotRetry(u"The mail of " + Item->GetFileName() +
                                    u" is not signed by this program");
      Data = Got.Data();
      if (Item->Signed && DataDigest(Data) != Got.SignedDigest())
        throw EQVFTPErrorDoNotRetry(u"The mail of " + Item->GetFileName() +
                                    u" does not hold the data it was signed with");
    } catch (const ENetError& E) {
      RaiseStoppedOr(E, u"POP3 download failed:");
    }
    // A stored empty file has nothing to find; any other size must match.
    if (Data.empty() && Item->Size() != 0) throw EQVFTPErrorDoNotRetry(u"Email seems to be empty.");
    // A mail that holds other data than it says holds it again next time.
    if (Item->Size() >= 0 && static_cast<int64_t>(Data.size()) != Item->Size())
      throw EQVFTPErrorDoNotRetry(u"The mail of " + Item->GetFileName() + u" holds " +
                                  IntToStr(int64_t(Data.size())) + u" bytes, not " +
                                  IntToStr(Item->Size()));
    WriteAll(ADest, Data);
    if (FOrbProtocol) FOrbProtocol->NotifyFTPWork(static_cast<int64_t>(Data.size()), 0, true);
    return true;
  });
}

TCustomCloudItem* TOrbEmailDrive::CreateFolder(TCustomCloudItem* ci,
                                               const UnicodeString& FolderName) {
  return Logged(u"TOrbEmailDrive.CreateFolder:", [&] {
    TCustomCloudItem* Parent = ci ? ci : GetBaseFolderItem(this);
    CheckError(Parent != nullptr, "ci = Nil");
    if (!Parent->Folder()) Parent->AllocateFolder(this);
    return NewMailboxFolder(this, Parent->Folder(), FolderName);
  });
}

// ---- What the storage does not offer ----

void TOrbEmailDrive::DeleteFile(const UTF8String&, const UTF8String&, bool, bool, bool) {
  CheckError(false, "not supported by TOrbEmailDrive");
}

bool TOrbEmailDrive::FTPRename(TCustomCloudItem*, const UnicodeString&, TCustomCloudItem*,
                               const UnicodeString&, PFileTime, PFileTime, TCustomCloudStorage*,
                               bool) {
  CheckError(false, "Renaming not supported");
  return false;
}

void TOrbEmailDrive::UpdateProperties(TCustomCloudItem*, const UTF8String&, const UnicodeString&,
                                      TDateTime, PFileTime, PFileTime, PDateTime) {
  CheckError(false, "Updating properties not supported");
}

TMD5 TOrbEmailDrive::GetMD5(const AnsiString&) {
  return TMD5();
}

void TOrbEmailDrive::UploadChunk(int32_t, TCloudWorkerThread*) {
  CheckError(false, "TOrbEmailDrive.UploadChunk not implemented");
}

void TOrbEmailDrive::ProcessOAuthGetCommand(void*, void*, void*) {}
void TOrbEmailDrive::ProcessOAuthCode(const AnsiString&) {}
