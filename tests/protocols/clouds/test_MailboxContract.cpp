// The mailbox side under the contract every side keeps, through protocol
// 16 ("ExtProt=Email") against a real Postfix (storing) and Dovecot
// (reading over POP3 with STARTTLS) on one maildir, which the process
// starts once; every case has a base folder of its own. The back door is
// the maildir: a file of another client is a signed mail put there, and
// what a name holds is its newest live version among the mails.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "CloudDriverContractSide.h"
#include "MailboxFormat.h"
#include "MailboxRegistration.h"
#include "peers/MailServers.h"
#include "peers/Pop3Servers.h"

namespace {

namespace fs = std::filesystem;
using namespace cloud_contract;

constexpr const char* kBox = "box@example.org";

// Postfix and Dovecot of the process, and its settings store.
struct TMailPeers {
  TempDir Dir{"qvmailside"};
  std::unique_ptr<peers::TMailServer> Smtp;
  std::unique_ptr<peers::TPop3Server> Pop3;
  std::unique_ptr<TQVIniFile> Ini;
  std::unique_ptr<EnvVarScope> Locks, Trust;
  std::string Maildir, Error;
  int Bases = 0, Mails = 0;

  TMailPeers() {
    ::chmod(Dir.path().c_str(), 0755);
    Smtp = std::make_unique<peers::TMailServer>(Dir.File("smtp"));
    if (!Smtp->Start(Error)) return;
    Maildir = fs::path(Smtp->MaildirNew()).parent_path().string();
    for (const char* Sub : {"", "/new", "/cur", "/tmp"}) {
      fs::create_directories(Maildir + Sub);
      (void)::chown((Maildir + Sub).c_str(), 65534, 65534);
    }
    Pop3 = std::make_unique<peers::TPop3Server>(Dir.File("pop3"), Maildir);
    if (!Pop3->Start(Error)) return;
    const std::string Bundle = Dir.File("trust.pem");
    peers::WriteWhole(Bundle,
                      peers::ReadWhole(Smtp->CertFile()) + peers::ReadWhole(Pop3->CertFile()));
    Trust = std::make_unique<EnvVarScope>("SSL_CERT_FILE", Bundle.c_str());
    fs::create_directories(Dir.path() + "/locks");
    ::chmod((Dir.path() + "/locks").c_str(), 0700);
    Locks = std::make_unique<EnvVarScope>("QUORVANTA_LOCK_FOLDER", (Dir.path() + "/locks").c_str());
    const std::string IniFile = Dir.File("config.ini");
    peers::WriteWhole(IniFile, "[Main]\r\n");
    ::chmod(IniFile.c_str(), 0600);
    Ini = std::make_unique<TQVIniFile>(UTF8Decode(IniFile));
    QVUseIniWrite = Ini.get();
    QVUseIniRead = nullptr;
    // The box's settings as the side's section keeps them.
    const UnicodeString S = u"email_storage_" + UTF8Decode(Smtp->User());
    auto Scrambled = [&](const char* Key, const std::string& V) {
      WriteSettingAnsi(Key, EncryptText(V, mailbox::kSettingsKey), S);
    };
    Scrambled("SMTPServer", "localhost");
    WriteSettingValue(u"SMTPPort", UTF8Decode(std::to_string(Smtp->Submission())), S);
    Scrambled("Pop3Server", "localhost");
    WriteSettingValue(u"Pop3Port", UTF8Decode(std::to_string(Pop3->StartTls())), S);
    Scrambled("EmailBox", kBox);
    WriteSettingValue(u"UseSSL", u"1", S);
  }
};

TMailPeers& MailPeers() {
  static TMailPeers P;
  if (!P.Error.empty()) throw std::runtime_error(P.Error);
  return P;
}

struct TMailboxContractSide : TContractSide {
  TMailPeers& Peers;
  TCaseSensitiveNames CaseSensitive;
  // The mails' path of the base folder: "Base<N>".
  std::string Root;

  TMailboxContractSide() : Peers(MailPeers()) {
    RegisterExternalSide();
    InstallOrbProtocolMaker();
    CloudItemTreeLinked();
    RegisterMailboxDrive();
    QVUseIniWrite = Peers.Ini.get();
    QVUseIniRead = nullptr;
    Root = "Base" + std::to_string(++Peers.Bases);
    Base = UTF8Decode("ext://localhost/" + Root);
    Local = false;
    BigSize = 1 << 20;
    Settings = ExtSettings("Email");
    Trav = ExtTraverser(Base, *Settings, Peers.Smtp->User(), Peers.Smtp->Password());
  }

  struct TFileMail {
    std::string Data;
    int64_t Version = 0;
    bool Deleted = false;
  };
  // Every signed mail below the base, by path below it: the newest version.
  std::map<std::string, TFileMail> Newest() {
    std::map<std::string, TFileMail> Out;
    std::error_code Ec;
    for (const char* Sub : {"/new", "/cur"})
      for (const auto& E : fs::directory_iterator(Peers.Maildir + Sub, Ec)) {
        const mailbox::TReadMail M(ReadFileText(E.path().string()));
        if (M.Signature(Peers.Smtp->Password()) != mailbox::TReadMail::TSigned::Good) continue;
        bool Own = false, Scrambled = false;
        const auto D =
            mailbox::TDescription::Parse(mailbox::DecryptMeta(M.Header("subject"), Own, Scrambled));
        const std::string Path = D.Get("path");
        if (!Own || (Path != Root && Path.rfind(Root + "/", 0) != 0)) continue;
        const std::string Rel =
            (Path == Root ? std::string() : Path.substr(Root.size() + 1) + "/") + D.Get("filename");
        TFileMail& F = Out[Rel];
        const int64_t V = D.GetInt("version", 0);
        const bool Deleted = D.GetInt("deleted", 0) > 0;
        // A deletion mark of a version hides it.
        if (V > F.Version || (V == F.Version && Deleted)) {
          F.Version = V;
          F.Deleted = Deleted;
          F.Data = Deleted ? std::string() : M.Data();
        }
      }
    for (auto It = Out.begin(); It != Out.end();)
      It = It->second.Deleted ? Out.erase(It) : std::next(It);
    return Out;
  }

  // The mailbox's folders are the paths of its files.
  void Folder(const std::string&) override {}
  void File(const std::string& Rel, const std::string& Content) override {
    const auto Known = Newest();
    const auto It = Known.find(Rel);
    const size_t Slash = Rel.rfind('/');
    mailbox::TDescription D;
    D.Set("filename", Slash == std::string::npos ? Rel : Rel.substr(Slash + 1));
    D.Set("path", Slash == std::string::npos ? Root : Root + "/" + Rel.substr(0, Slash));
    D.Set("size", std::to_string(Content.size()));
    D.Set("ModifiedDate", mailbox::DateTimeText(double(time(nullptr)) / 86400 + 25569.0));
    D.Set("version", std::to_string(It == Known.end() ? 1 : It->second.Version + 1));
    D.Set("deleted", "0");
    mailbox::TStoredMail M;
    M.FromAddress = kBox;
    M.ToAddresses = {kBox};
    M.Subject = mailbox::EncryptMeta(D.Text(), false);
    M.Mailer = "quorvanta";
    M.WithData = true;
    M.Data = &Content;
    M.AttachmentName = "data.bin";
    M.Secret = Peers.Smtp->Password();
    const std::string P =
        Peers.Smtp->MaildirNew() + "/" + std::to_string(++Peers.Mails) + ".qvcontract";
    peers::WriteWhole(P, mailbox::ComposeStoredMail(M));
    (void)::chown(P.c_str(), 65534, 65534);
  }
  std::optional<std::string> Read(const std::string& Rel) override {
    const auto Known = Newest();
    const auto It = Known.find(Rel);
    if (It == Known.end()) return {};
    return It->second.Data;
  }
  bool IsFolder(const std::string& Rel) override {
    for (const auto& [P, F] : Newest())
      if (P.rfind(Rel + "/", 0) == 0) return true;
    return false;
  }
  bool Exists(const std::string& Rel) override { return Newest().count(Rel) || IsFolder(Rel); }
  // The time of a file travels in its description only.
  void Time(const std::string&, TFileTime) override {}
  std::set<std::string> Names(const std::string& Rel) override {
    std::set<std::string> Out;
    const std::string Prefix = Rel.empty() ? std::string() : Rel + "/";
    for (const auto& [P, F] : Newest())
      if (P.rfind(Prefix, 0) == 0) {
        const std::string Rest = P.substr(Prefix.size());
        Out.insert(Rest.substr(0, Rest.find('/')));
      }
    return Out;
  }
};

std::unique_ptr<TContractSide> MakeMailboxSide() {
  if (::geteuid() != 0) throw std::runtime_error("Postfix and Dovecot need root");
  return std::make_unique<TMailboxContractSide>();
}

// The mailbox keeps no folder: a folder is the path in its files' mails,
// and one that holds no file is gone at the next listing.
constexpr const char* kNoFolders =
    "the mailbox keeps no folder: a folder is the path of the files in it, so one with no file "
    "below it is not there";
// A file's time travels in its mail's description, set by its writer.
constexpr const char* kMailTimes =
    "a file's time travels in its mail's description with its content: it is set by the mail's "
    "writer only";

const std::map<std::string, std::string> MailboxCannot = {
    {"Listing", kNoFolders},
    {"ListingRecursive", kNoFolders},
    {"ExistenceAndSizes", kNoFolders},
    {"MakeAndRemoveFolders", kNoFolders},
    {"Delete", kNoFolders},
    {"WriteCommits", kNoFolders},
    {"TransfersKeepNameBytes", kNoFolders},
    {"AbortedWriteKeepsOldContent", kNoFolders},
    {"TimeStamps", kMailTimes},
    {"Read", kMailTimes},
    {"EmptyFile", "the driver takes no write without the file's time, which its mail's "
                  "description carries"},

    {"FullSide", "the test mailbox has no quota"},
    {"RefusedListing", "a mailbox is read whole: no folder of it can be refused"},
    {"RefusedTransfer", "a mailbox is read whole: no folder of it can be refused"},
};

using MailboxContract = TraverserContract;
QV_TRAVERSER_CONTRACT(MailboxContract)
INSTANTIATE_TEST_SUITE_P(Mailbox, MailboxContract,
                         ::testing::Values(TContractParam{"Mailbox", MakeMailboxSide,
                                                          MailboxCannot}),
                         ContractParamName);

} // namespace
