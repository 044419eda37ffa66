// The mailbox drive against a real Dovecot (reading) and Postfix (storing)
// on 127.0.0.1: which mails become which files (newest live version, marks,
// foreign mails, the base folder), how uploads and deletions number their
// versions within one session, and the stored settings.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "Classes.h"
#include "CloudItems.h"
#include "CloudTokens.h"
#include "MailboxFormat.h"
#include "OrbEmailGlue.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "TestSupport.h"
#include "peers/MailServers.h"
#include "peers/Pop3Servers.h"

namespace {

namespace fs = std::filesystem;
using namespace mailbox;

// A stream over a string, for uploads and downloads.
class TStringStream : public TStream {
public:
  explicit TStringStream(std::string S = {}) : FS(std::move(S)) {}
  int32_t Read(void* Buffer, int32_t Count) override {
    const size_t N = std::min<size_t>(size_t(std::max(Count, 0)), FS.size() - FPos);
    std::memcpy(Buffer, FS.data() + FPos, N);
    FPos += N;
    return int32_t(N);
  }
  int32_t Write(const void* Buffer, int32_t Count) override {
    FS.replace(FPos, std::min<size_t>(size_t(Count), FS.size() - FPos),
               static_cast<const char*>(Buffer), size_t(Count));
    FPos += size_t(Count);
    return Count;
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    const int64_t P = Origin == soBeginning ? Offset
                      : Origin == soCurrent ? int64_t(FPos) + Offset
                                            : int64_t(FS.size()) + Offset;
    if (P < 0 || P > int64_t(FS.size())) return -1;
    FPos = size_t(P);
    return P;
  }
  int64_t GetSize() override { return int64_t(FS.size()); }
  const std::string& Text() const { return FS; }

private:
  std::string FS;
  size_t FPos = 0;
};

class OrbEmailDrive : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    Dir = new TempDir("qvmdrv");
    ::chmod(Dir->path().c_str(), 0755);
    Smtp = new peers::TMailServer(Dir->File("smtp"));
    std::string Error;
    if (!Smtp->Start(Error)) {
      StartError = Error;
      return;
    }
    Maildir = fs::path(Smtp->MaildirNew()).parent_path().string();
    for (const char* Sub : {"", "/new", "/cur", "/tmp"}) {
      fs::create_directories(Maildir + Sub);
      (void)::chown((Maildir + Sub).c_str(), 65534, 65534);
    }
    Pop3 = new peers::TPop3Server(Dir->File("pop3"), Maildir);
    if (!Pop3->Start(Error)) StartError = Error;
  }
  static void TearDownTestSuite() {
    delete Pop3;
    delete Smtp;
    Pop3 = nullptr;
    Smtp = nullptr;
    delete Dir;
    Dir = nullptr;
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "Postfix and Dovecot need root: " << StartError;
    ASSERT_TRUE(StartError.empty()) << StartError;
    // Each test starts from an empty mailbox.
    std::error_code Ec;
    for (const char* Sub : {"/new", "/cur"})
      for (const auto& E : fs::directory_iterator(Maildir + Sub, Ec))
        fs::remove(E.path(), Ec);
    Ini = Dir->File("q" + std::to_string(++Count) + ".ini");
    peers::WriteWhole(Ini, "[Main]\r\n");
    ::chmod(Ini.c_str(), 0600);
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    Session.Username = UTF8Decode(Smtp->User());
    Session.Password = UTF8Decode(Smtp->Password());
    Session.GDrive = &Drive;
    Drive.SetSessionData(&Session);
    Store("SMTPServer", "localhost", true);
    Store("SMTPPort", std::to_string(Smtp->Submission()), false);
    Store("Pop3Server", "localhost", true);
    Store("Pop3Port", std::to_string(Pop3->StartTls()), false);
    Store("EmailBox", "box@example.org", true);
    Store("UseSSL", "1", false);
    Trust = std::make_unique<EnvVarScope>("SSL_CERT_FILE", Bundle().c_str());
  }
  void TearDown() override { DoneQVUtilsSettings(); }

  static std::string Bundle() {
    const std::string F = Dir->File("trust.pem");
    if (!fs::exists(F))
      peers::WriteWhole(F, peers::ReadWhole(Smtp->CertFile()) + peers::ReadWhole(Pop3->CertFile()));
    return F;
  }
  void Store(const char* Key, const std::string& V, bool Scrambled) {
    const UnicodeString S = u"email_storage_" + UTF8Decode(Smtp->User());
    if (Scrambled)
      WriteSettingAnsi(Key, EncryptText(V, kSettingsKey), S);
    else
      WriteSettingValue(UTF8Decode(Key), UTF8Decode(V), S);
  }
  // A mail of the drive's kind put straight into the maildir.
  void PutMail(const std::string& Description, const std::string& Data = "data",
               bool Scramble = false) {
    TStoredMail M;
    M.FromAddress = "box@example.org";
    M.ToAddresses = {"box@example.org"};
    M.Subject = EncryptMeta(Description, Scramble);
    M.Mailer = "quorvanta";
    M.WithData = true;
    M.Data = &Data;
    M.AttachmentName = "a";
    M.Secret = Smtp->Password();
    PutRaw(ComposeStoredMail(M));
  }
  void PutRaw(const std::string& Raw) {
    const std::string P = Maildir + "/new/" + std::to_string(++Mails) + ".qvtest";
    peers::WriteWhole(P, Raw);
    (void)::chown(P.c_str(), 65534, 65534);
  }
  // The files the listing gave, by path below the base folder: version and
  // size.
  std::map<std::string, std::pair<int, int64_t>> Listed() {
    bool R = true;
    Drive.GetDriveInfo(R);
    std::map<std::string, std::pair<int, int64_t>> Out;
    Walk(GetBaseFolderItems(&Drive), "", Out);
    return Out;
  }
  static void Walk(TCustomCloudItems* C, const std::string& At,
                   std::map<std::string, std::pair<int, int64_t>>& Out) {
    if (!C) return;
    for (TCustomCloudItem* It : C->List()) {
      const std::string P = At + UTF8Encode(It->GetFileName());
      if (It->ItemType() == ciFolder) {
        EXPECT_TRUE(It->Folder() && It->Folder()->FolderRead()) << P;
        Walk(It->Folder(), P + "/", Out);
      } else {
        auto* E = dynamic_cast<TOrbEmailItem*>(It);
        Out[P + (Out.count(P) ? "#2" : "")] = {E ? E->VesionNum : -1, It->Size()};
      }
    }
  }
  TOrbEmailItem* Find(const std::string& Path) {
    TCustomCloudItems* C = GetBaseFolderItems(&Drive);
    std::string Rest = Path;
    for (;;) {
      const size_t Slash = Rest.find('/');
      const std::string Name = Rest.substr(0, Slash);
      TCustomCloudItem* Got = nullptr;
      for (TCustomCloudItem* It : C->List())
        if (UTF8Encode(It->GetFileName()) == Name) Got = It;
      if (!Got) return nullptr;
      if (Slash == std::string::npos) return dynamic_cast<TOrbEmailItem*>(Got);
      C = Got->Folder();
      Rest = Rest.substr(Slash + 1);
    }
  }
  // The descriptions of the mails Postfix delivered, oldest first.
  std::vector<TDescription> Delivered(size_t N) {
    std::vector<TDescription> Out;
    for (const std::string& M : Smtp->Delivered(N)) {
      bool Own = false, Scrambled = false;
      Out.push_back(
          TDescription::Parse(DecryptMeta(TReadMail(M).Header("subject"), Own, Scrambled)));
    }
    return Out;
  }

  static inline TempDir* Dir = nullptr;
  static inline peers::TMailServer* Smtp = nullptr;
  static inline peers::TPop3Server* Pop3 = nullptr;
  static inline std::string StartError, Maildir;
  static inline int Count = 0, Mails = 0;
  std::string Ini;
  TSessionData Session;
  TOrbEmailDriveGlueClass Drive{nullptr, nullptr};
  std::unique_ptr<EnvVarScope> Trust;
};

TEST_F(OrbEmailDrive, ListingKeepsTheNewestLiveVersionOfEachFile) {
  for (int V = 1; V <= 3; ++V)
    PutMail("filename=f.txt;path=docs;size=4;ModifiedDate=46023.5;version=" + std::to_string(V) +
            ";deleted=0");
  PutMail("filename=gone.txt;size=4;version=1;deleted=0");
  PutMail("filename=gone.txt;size=4;version=2;deleted=1");
  // A mark of the same version as the newest live one hides it too.
  PutMail("filename=tie.txt;size=4;version=2;deleted=0");
  PutMail("filename=tie.txt;size=4;version=2;deleted=1");
  PutMail("filename=back.txt;size=4;version=4;deleted=1");
  PutMail("filename=back.txt;size=4;version=5;deleted=0");
  PutMail("filename=twin.txt;size=4;version=1;deleted=0");
  PutMail("filename=twin.txt;size=4;version=1;deleted=0");
  PutMail("filename=\xE6\x97\xA5.txt;size=4;utf8=1;version=1;deleted=0", "data", true);
  PutRaw("From: a@example.org\r\nSubject: Lunch on Friday?\r\n\r\nhello\r\n");
  const auto L = Listed();
  const std::map<std::string, std::pair<int, int64_t>> Want{{"docs/f.txt", {3, 4}},
                                                            {"back.txt", {5, 4}},
                                                            {"twin.txt", {1, 4}},
                                                            {"twin.txt#2", {1, 4}},
                                                            {"\xE6\x97\xA5.txt", {1, 4}}};
  EXPECT_EQ(L, Want);
  EXPECT_EQ(Drive.DeletedIndex().at("/gone.txt"), 2);
  // The newest version's own mail comes back, and its time.
  TOrbEmailItem* F = Find("docs/f.txt");
  ASSERT_NE(F, nullptr);
  EXPECT_DOUBLE_EQ(F->ModifiedDate(), 46023.5);
  TStringStream Out;
  EXPECT_TRUE(Drive.DownloadToStream(F, &Out));
  EXPECT_EQ(Out.Text(), "data");

  // Foreign mails are files only when asked for: named by their subject.
  Store("DownloadUnknownMails", "1", false);
  EXPECT_EQ(Listed().count("Lunch on Friday?"), 1u);
}

TEST_F(OrbEmailDrive, BaseFolderSelectsItsPathsAndAnEmptyMailboxIsAnEmptyFolder) {
  Session.BaseFolder = u"Backup/";
  EXPECT_TRUE(Listed().empty());
  EXPECT_TRUE(GetBaseFolderItems(&Drive)->FolderRead());
  EXPECT_EQ(UTF8Encode(Session.BaseFolder), "Backup");
  PutMail("filename=top.txt;path=Backup;size=4;version=1;deleted=0");
  PutMail("filename=in.txt;path=Backup/docs;size=4;version=1;deleted=0");
  PutMail("filename=other.txt;path=Backup2/docs;size=4;version=1;deleted=0");
  PutMail("filename=root.txt;size=4;version=1;deleted=0");
  const std::map<std::string, std::pair<int, int64_t>> Want{{"top.txt", {1, 4}},
                                                            {"docs/in.txt", {1, 4}}};
  EXPECT_EQ(Listed(), Want);
}

// Versions go above everything the session knows of the file: the listed
// version, the listed marks, and its own mails since the listing.
TEST_F(OrbEmailDrive, UploadsAndDeletionsNumberTheirVersionsAboveAllKnown) {
  PutMail("filename=f.txt;size=4;version=3;deleted=0");
  PutMail("filename=g.txt;size=4;version=5;deleted=1");
  Listed();
  const size_t Before = Smtp->Delivered(0, 0).size();
  TCustomCloudItem* Base = GetBaseFolderItem(&Drive);
  auto Upload = [&](TCustomCloudItem* Item, const UnicodeString& Name, const std::string& Data) {
    TStringStream Src(Data);
    TDateTime Server = 0;
    bool Update = true;
    const int64_t Ft = 134117424000000000LL; // 2026-01-01 12:00 UTC
    Drive.UploadFromStream(Base, Item, u"", Name, &Src, Server, u"", &Ft, nullptr, nullptr, Update);
    EXPECT_FALSE(Update);
  };
  Upload(Find("f.txt"), u"f.txt", "four");
  auto* G = new TOrbEmailItem(GetBaseFolderItems(&Drive));
  G->SetItemType(ciFile);
  Upload(G, u"g.txt", "gggg");
  EXPECT_TRUE(Drive.Delete(G, u"/g.txt", false));
  Upload(G, u"g.txt", "again");
  std::vector<TDescription> D = Delivered(Before + 4);
  ASSERT_EQ(D.size(), Before + 4);
  D.erase(D.begin(), D.begin() + long(Before));
  // Postfix may deliver mails sent one after the other in either order.
  std::sort(D.begin(), D.end(), [](const TDescription& A, const TDescription& B) {
    return std::stoll(A.Get("version")) < std::stoll(B.Get("version"));
  });
  EXPECT_EQ(D[0].Get("filename"), "f.txt");
  EXPECT_EQ(D[0].Get("version"), "4");
  EXPECT_EQ(D[0].Get("ModifiedDate"), "46023.5");
  EXPECT_EQ(D[0].Get("size"), "4");
  EXPECT_EQ(D[1].Get("version"), "6");
  EXPECT_EQ(D[2].Get("version"), "7");
  EXPECT_EQ(D[2].Get("deleted"), "1");
  EXPECT_EQ(D[3].Get("version"), "8");
  EXPECT_EQ(D[3].Get("deleted"), "0");
  // The next listing sees the newest of each, with the bytes sent.
  const std::map<std::string, std::pair<int, int64_t>> Want{{"f.txt", {4, 4}}, {"g.txt", {8, 5}}};
  EXPECT_EQ(Listed(), Want);
  TStringStream Out;
  Drive.DownloadToStream(Find("g.txt"), &Out);
  EXPECT_EQ(Out.Text(), "again");
}

TEST_F(OrbEmailDrive, StoredSettingsFlagsAndRefusedOperations) {
  DoneQVUtilsSettings();
  peers::WriteWhole(Ini, "[Main]\r\n");
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  QVUseIniRead = nullptr;
  Drive.LoadSettings();
  EXPECT_EQ(Drive.FSMTPPort, 25);
  EXPECT_EQ(Drive.FPop3Port, 110);
  EXPECT_FALSE(Drive.FUseSSL);
  EXPECT_TRUE(Drive.FSMTPServer.empty());
  EXPECT_TRUE(Drive.FEmailBox.empty());
  // Without a password of its own the section takes the side's.
  EXPECT_EQ(Drive.FPOP3Password, Smtp->Password());
  bool R = false;
  EXPECT_THROW(Drive.GetDriveInfo(R), EOrbDriveCheckErrorException);
  for (const char* Flag : {"2", "yes", "", "-1"}) {
    Store("UseSSL", Flag, false);
    Drive.LoadSettings();
    EXPECT_FALSE(Drive.FUseSSL) << Flag;
  }
  Store("SMTPPort", "nonsense", false);
  Store("SMTPServer", "smtp.office365.com", true);
  Drive.LoadSettings();
  EXPECT_EQ(Drive.FSMTPPort, 25);
  EXPECT_TRUE(Drive.FUseSSL);
  EXPECT_TRUE(Drive.FExplicit);
  // Written back, the password stays out of the section.
  Store("POP3Password", "Stored-Pass-9", true);
  Drive.LoadSettings();
  EXPECT_EQ(Drive.FPOP3Password, "Stored-Pass-9");
  Drive.SaveSettings();
  DoneQVUtilsSettings();
  const std::string Text = peers::ReadWhole(Ini);
  EXPECT_EQ(Text.find("POP3Password"), std::string::npos) << Text;
  EXPECT_NE(Text.find("UseSSL=1"), std::string::npos) << Text;
  EXPECT_NE(Text.find("Explicit=1"), std::string::npos) << Text;
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  QVUseIniRead = nullptr;

  TOrbEmailItem Item(nullptr);
  EXPECT_THROW(Drive.DeleteFile("x", "", false, false, false), EOrbDriveCheckErrorException);
  EXPECT_THROW(Drive.FTPRename(&Item, u"y", nullptr, u"", nullptr, nullptr, nullptr, false),
               EOrbDriveCheckErrorException);
  EXPECT_THROW(Drive.UpdateProperties(&Item, "", u"", 0, nullptr, nullptr, nullptr),
               EOrbDriveCheckErrorException);
}

} // namespace
