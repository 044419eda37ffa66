// A mailbox as a storage side: every stored file is one mail to the
// mailbox's own address (SMTP) with the file as its only part and the file's
// description (name, folder, size, time, version, deletion mark) as its
// subject; the mailbox is read over POP3. Nothing is ever removed: a new
// version is one more mail, a deletion one more mail that marks it deleted.
// Folders exist only as the paths in the descriptions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CloudItems.h"
#include "CloudStorage.h"
#include "CloudWithoutChanges.h"
#include "SSLServerTrust.h"

struct TPop3Settings;
struct TSmtpSettings;
namespace mailbox {
struct TStoredMail;
}

class TOrbEmailItem : public TCustomCloudItem {
public:
  using TCustomCloudItem::TCustomCloudItem;
  void Assign(TCustomCloudItem& Source) override;
  // The message number in the POP3 session of the listing that found it.
  int32_t RemoteNum = 0;
  std::string MessageId;
  // The file's version from its description.
  int32_t VesionNum = 0;
  bool Deleted = false;
  // One of this program's mails; else another's, listed on request
  // ("DownloadUnknownMails"), which carries no signature to check.
  bool Signed = true;
};

class TOrbEmailItems : public TCustomCloudItems {
public:
  using TCustomCloudItems::TCustomCloudItems;
  TCustomCloudItem* GetItemClass() override { return new TOrbEmailItem(nullptr); }
};

class TOrbEmailDrive : public TCloudWithoutChanges<TCustomCloudStorage> {
public:
  TOrbEmailDrive(TCloudProtocolLink* AOwner, TCustomCloudStorage* AMainDrive);
  ~TOrbEmailDrive() override;

  // ---- Settings (of the job's main drive) ----
  std::string FSMTPServer;
  int32_t FSMTPPort = 25;
  std::string FPop3Server;
  int32_t FPop3Port = 110;
  std::string FEmailBox;
  bool FDownloadUnknownMails = false;
  bool FUseSSL = false;
  bool FExplicit = false;
  std::string FPOP3User;
  std::string FPOP3Password;
  bool FCryptMetaInfo = false;
  // How TLS starts ("Pop3ImplicitTLS", "SMTPImplicitTLS"): 1 from the first
  // byte, 0 by STARTTLS, -1 (not stored) by the port (995 and 465 from the
  // first byte).
  int32_t FPop3ImplicitTLS = -1;
  int32_t FSMTPImplicitTLS = -1;
  // Seconds a server may stay silent.
  int32_t FTimeoutSeconds = 60;

  // Reads the stored settings into the session's main drive; writes them.
  void LoadSettings();
  void SaveSettings();
  // The session's main drive as this class (CheckError when it has none).
  TOrbEmailDrive* SessionDrive();
  // SessionDrive, its SMTP and POP3 servers and its mailbox named
  // (CheckError when one is not).
  TOrbEmailDrive* ServersOfSession();
  // The account's secret the mails are signed with (CheckError when empty).
  std::string MailSecret();

  // The deleted-version index: by file key, the highest version of a
  // deletion mark seen or sent.
  std::map<std::string, int64_t> DeletedIndex();

  // ---- Message format ----
  // The subject of a description (scrambled when set so or forced).
  std::string EncryptMeta(const std::string& Description, bool Force);

  // ---- Driver operations ----
  AnsiString txtProtocolName() const override { return "Email"; }
  int32_t RC_SETTINGS_GUI() const override { return 131591; }
  bool cUsesPassword() const override { return true; }
  TCustomCloudItems* CreateCloudItems() override;
  TCustomCloudItem* CreateCloudItem(TCustomCloudItems* ACollection) override;
  bool UsesHTTP() override { return false; }
  bool TestTokens() override { return false; }
  bool RefreshAccess(bool Force, bool& NeedToReauthenticate) override;
  bool AuthCompleted() override { return true; }
  void DoAuth(bool AutoOpenURL) override { (void)AutoOpenURL; }
  void UploadChunk(int32_t PartNumber, TCloudWorkerThread* Thread) override;
  QV_CLOUD_LISTING_OPERATIONS;
  bool Delete(TCustomCloudItem* ci, const UnicodeString& FullPath, bool Recycle) override;
  void ProcessOAuthGetCommand(void* AContext, void* ARequest, void* AResponse) override;
  void ProcessOAuthCode(const AnsiString& Code) override;
  QV_CLOUD_FILE_OPERATIONS;
  TMD5 GetMD5(const AnsiString& Path) override;

  // The folder item of a path below Collection's folder, made where missing.
  TCustomCloudItem* FindOrCreateFolder(const std::string& RelativePath,
                                       TCustomCloudItems* Collection);

private:
  TPop3Settings Pop3Settings();
  TSmtpSettings SmtpSettings();
  // The login, time-out, trust, stop and progress of a POP3 or SMTP
  // session, on S's port.
  template <class TSettings> void TakeSessionLogin(TSettings& S, TOrbEmailDrive* D);
  // The mailbox's addresses, each checked.
  std::vector<std::string> Addresses();
  // The version of the newest deletion mark of Key this session knows of;
  // -1: none.
  int64_t DeletedMarkOf(const std::string& Key);
  // A mail from the mailbox's first address to each of them, its subject
  // Description as EncryptMeta makes it.
  mailbox::TStoredMail AddressedMail(const std::string& Description, bool Force);
  // Sends a composed mail to the mailbox's addresses.
  void SendMail(const std::string& Data, const std::string& Label);
  // The folder path of an item within the tree, from the root ("" there).
  std::string TreePath(TCustomCloudItem* Folder);
  void RaiseStoppedOr(const std::exception& E, const UnicodeString& Label);
  // Reports a transfer's bytes to the bridge, a few times a second.
  std::function<void(uint64_t)> ProgressReporter();

  std::mutex FDeletedLock;
  std::map<std::string, int64_t> FDeletedIndex;
  // Why the SMTP server refused for good (under FDeletedLock); empty while
  // it has not.
  UnicodeString FSmtpRefused;
  TSSLTrustState FTrust;
};
