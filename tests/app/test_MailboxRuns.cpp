// Whole runs of profiles whose side is a mailbox ("ExtProt=Email"): files go
// up as mails through a Postfix of the test's own and are read back over
// POP3 from a Dovecot over the same maildir. Every file comes back with its
// bytes, name and time; a deletion is a mark that hides the file; a second
// run has nothing to do; a line break in a file name makes no header.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <map>
#include <thread>

#include "CloudTokens.h"
#include "FtpRunSupport.h"
#include "MailboxFormat.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "TestLabels.h"
#include "peers/MailServers.h"
#include "peers/Pop3Servers.h"
#include "StartedApp.h"

namespace {

using namespace ftp_runs;
namespace fs = std::filesystem;

// The scrambler's key of the stored mailbox settings.
constexpr uint16_t kMailboxSettingsKey = 0x3C9B;

QV_DATABASE_SUITE(MailboxRuns);

class MailboxRuns : public RemoteRunTest {
protected:
  static void SetUpTestSuite() {
    SrvDir = new TempDir("qvmbox");
    Smtp = new peers::TMailServer(SrvDir->File("smtp"));
    std::string Error;
    if (!Smtp->Start(Error)) {
      StartError = Error;
      return;
    }
    // The maildir Postfix delivers into, where Dovecot reads.
    const std::string Maildir = fs::path(Smtp->MaildirNew()).parent_path().string();
    Pop3 = new peers::TPop3Server(SrvDir->File("pop3"), Maildir);
    if (!Pop3->Start(Error)) StartError = Error;
    Clear = new peers::TPop3Server(SrvDir->File("clear"), Maildir, false);
    if (StartError.empty() && !Clear->Start(Error)) StartError = Error;
    peers::WriteWhole(SrvDir->File("trust.pem"),
                      peers::ReadWhole(Smtp->CertFile()) + peers::ReadWhole(Pop3->CertFile()));
  }
  static void TearDownTestSuite() {
    delete Clear;
    Clear = nullptr;
    delete Pop3;
    Pop3 = nullptr;
    delete Smtp;
    Smtp = nullptr;
    delete SrvDir;
    SrvDir = nullptr;
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "Postfix and Dovecot need root: " << StartError;
    ASSERT_TRUE(StartError.empty()) << StartError;
    RemoteRunTest::SetUp();
    for (const char* D : {"local", "logs", "db", "back", "locks"})
      fs::create_directories(Dir + "/" + D);
    ASSERT_EQ(chmod((Dir + "/locks").c_str(), 0700), 0);
    Locks = std::make_unique<EnvVarScope>("QUORVANTA_LOCK_FOLDER", (Dir + "/locks").c_str());
    ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
    Before = AllMails().size();
    StoreMailbox();
  }

  // The mailbox's settings as the side's section keeps them; the password
  // is the side's own (in its URL).
  void StoreMailbox(uint16_t Pop3Port = 0) {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    const UnicodeString S = u"email_storage_" + UTF8Decode(Smtp->User());
    auto Scrambled = [&](const char* Key, const std::string& V) {
      WriteSettingAnsi(Key, EncryptText(V, kMailboxSettingsKey), S);
    };
    Scrambled("SMTPServer", "localhost");
    WriteSettingValue(u"SMTPPort", UTF8Decode(std::to_string(Smtp->Submission())), S);
    Scrambled("Pop3Server", "localhost");
    WriteSettingValue(u"Pop3Port",
                      UTF8Decode(std::to_string(Pop3Port ? Pop3Port : Pop3->StartTls())), S);
    Scrambled("EmailBox", Box);
    WriteSettingValue(u"UseSSL", u"1", S);
    DoneQVUtilsSettings();
  }
  // Each test keeps its files below a base folder of its own.
  std::string Url() const {
    return "ext://" + Smtp->User() + ":" + Smtp->Password() + "@localhost/" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
  }
  TAppRun RunProfile(const std::string& Name) {
    TRunExtras X;
    // The servers' own certificates, as the system's CAs would hold them.
    X.Env = {"SSL_CERT_FILE=" + SrvDir->File("trust.pem")};
    return RunApp({"/INI=" + Ini, "/RUN=" + Name}, Home, Dir, "", 120, X);
  }
  void AddProfile(const std::string& Name, bool Up, const std::string& Local,
                  std::vector<std::string> More = {}) {
    std::vector<std::string> S{"/MODE=EXACTMIRROR"};
    S.insert(S.end(), More.begin(), More.end());
    const std::string Side = this->Side(Url());
    if (Up) {
      S.insert(S.end(),
               {"/LEFT=" + Local + "/", "/RIGHT=" + Side, "/RightFTPSettings=Ext:ExtProt=Email"});
    } else {
      S.insert(S.end(),
               {"/LEFT=" + Side, "/LeftFTPSettings=Ext:ExtProt=Email", "/RIGHT=" + Local + "/"});
    }
    const TAppRun M = Add(Name, S);
    ASSERT_EQ(M.Exit, ecSuccess) << M.Output;
  }
  // Every mail the maildir holds (Dovecot moves the ones it has read from
  // new/ to cur/), as files; waits up to WaitMs for at least N.
  static std::vector<std::string> AllMails(size_t N = 0, int WaitMs = 0) {
    const fs::path Maildir = fs::path(Smtp->MaildirNew()).parent_path();
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
    for (;;) {
      std::vector<std::string> Out;
      std::error_code Ec;
      for (const char* Sub : {"new", "cur"})
        for (const auto& E : fs::directory_iterator(Maildir / Sub, Ec))
          Out.push_back(E.path().string());
      if (Out.size() >= N || std::chrono::steady_clock::now() > Deadline) return Out;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The number of mails delivered since SetUp, once at least N are there or
  // WaitMs has passed.
  size_t NewMailCount(size_t N, int WaitMs = 15000) const {
    return AllMails(Before + N, WaitMs).size() - Before;
  }
  // A mail put straight into the maildir, as anyone may mail the box one;
  // signed with Secret unless it is empty.
  void PutMail(const std::string& Description, const std::string& Data, const std::string& Secret) {
    mailbox::TStoredMail M;
    M.FromAddress = Box;
    M.ToAddresses = {Box};
    M.Subject = Description;
    M.Mailer = "quorvanta";
    M.WithData = !Data.empty();
    M.Data = &Data;
    M.AttachmentName = "data.bin";
    M.Secret = Secret;
    const std::string P = Smtp->MaildirNew() + "/" + std::to_string(++Mails) + ".qvrun";
    peers::WriteWhole(P, mailbox::ComposeStoredMail(M));
    (void)::chown(P.c_str(), 65534, 65534);
  }
  static std::string BaseName() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // What differs between two trees (bytes, names, times to the second).
  static std::string Differences(const std::string& A, const std::string& B) {
    std::map<std::string, std::pair<std::string, int64_t>> Files[2];
    const std::string Roots[2] = {A, B};
    for (int I = 0; I < 2; ++I) {
      std::error_code Ec;
      for (const auto& E : fs::recursive_directory_iterator(Roots[I], Ec)) {
        if (!E.is_regular_file()) continue;
        struct stat St {};
        ::stat(E.path().c_str(), &St);
        Files[I][fs::relative(E.path(), Roots[I]).string()] = {ReadFileText(E.path().string()),
                                                               int64_t(St.st_mtim.tv_sec)};
      }
    }
    std::string D;
    for (const auto& [Rel, F] : Files[0]) {
      auto It = Files[1].find(Rel);
      if (It == Files[1].end()) {
        D += "missing: " + Rel + "\n";
        continue;
      }
      if (It->second.first != F.first) D += "bytes differ: " + Rel + "\n";
      if (std::llabs(It->second.second - F.second) > 1) D += "time differs: " + Rel + "\n";
      Files[1].erase(It);
    }
    for (const auto& [Rel, F] : Files[1])
      D += "only in " + B + ": " + Rel + "\n";
    return D;
  }

  static inline TempDir* SrvDir = nullptr;
  static inline peers::TMailServer* Smtp = nullptr;
  static inline peers::TPop3Server *Pop3 = nullptr, *Clear = nullptr;
  static inline std::string StartError;
  const std::string Box = "box@example.org";
  size_t Before = 0;
  static inline int Mails = 0;
  std::unique_ptr<EnvVarScope> Locks;
};

// Up, a second run with nothing to do, down into an empty folder file by
// file, then a deletion that the next download mirrors; a file of 10 MiB
// among them.
TEST_F(MailboxRuns, FilesGoUpAsMailsAndComeBackByteForByte_Slow) {
  const time_t T = time(nullptr) - 86400;
  const std::string L = Dir + "/local";
  Put(L + "/a.txt", "alpha", T - 60);
  Put(L + "/empty", "", T - 120);
  Put(L + "/sub dir/b;\"quoted\" name.bin", RandomBytes(70000, 3), T - 180);
  Put(L + "/sub dir/deeper/Case.txt", "upper", T - 240);
  Put(L + "/sub dir/deeper/case.txt", "lower", T - 300);
  Put(L + "/\xC3\xA4rger/\xE6\x97\xA5\xE6\x9C\xAC.txt", "not in the 8-bit set", T - 360);
  Put(L + "/big.bin", RandomBytes(size_t(10) << 20, 7), T - 420);
  const size_t Files = 7;

  const std::string Up = Unique("mailbox up");
  AddProfile(Up, true, L);
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  EXPECT_EQ(NewMailCount(Files), Files);
  EXPECT_EQ(First.Output.find(Smtp->Password()), std::string::npos) << First.Output;
  EXPECT_EQ(LogsText().find(Smtp->Password()), std::string::npos);
  EXPECT_NOTHING_TO_DO(RunProfile(Up));

  const std::string Down = Unique("mailbox down");
  AddProfile(Down, false, Dir + "/back");
  const TAppRun Back = RunProfile(Down);
  ASSERT_EQ(Back.Exit, ecSuccess) << Back.Output << LogsText();
  EXPECT_EQ(Differences(L, Dir + "/back"), "") << Back.Output << LogsText();

  // A deletion goes up as a mark; the download mirrors it.
  fs::remove(L + "/a.txt");
  Put(L + "/sub dir/deeper/case.txt", "lower, and changed", T - 30);
  const TAppRun Del = RunProfile(Up);
  EXPECT_EQ(Del.Exit, ecSuccess) << Del.Output << LogsText();
  EXPECT_EQ(NewMailCount(Files + 2), Files + 2);
  const TAppRun Again = RunProfile(Down);
  EXPECT_EQ(Again.Exit, ecSuccess) << Again.Output << LogsText();
  EXPECT_EQ(Differences(L, Dir + "/back"), "") << Again.Output << LogsText();
  EXPECT_FALSE(fs::exists(Dir + "/back/a.txt"));
}

// Files whose times lie between milliseconds (as a file system keeps them)
// settle: compared without the tolerance for small differences, a second
// run, and one that replaces newer files, have nothing to do and send no
// mail.
TEST_F(MailboxRuns, TimesBetweenMillisecondsSettleAfterOneRun) {
  const time_t T = time(nullptr) - 86400;
  const std::string L = Dir + "/local";
  // Just past a millisecond, just below the next second, and just past one.
  const long Fractions[] = {123600000, 999600000, 400000, 987654321};
  for (size_t I = 0; I < std::size(Fractions); ++I)
    Put(L + "/f" + std::to_string(I) + ".txt", "file " + std::to_string(I), T - 60 * long(I),
        Fractions[I]);
  const std::string Up = Unique("mailbox times");
  AddProfile(Up, true, L, {"IgnoreSmallTimeDifferences=No", "IgnoreExactHourDifferences=No"});
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  ASSERT_EQ(NewMailCount(std::size(Fractions)), std::size(Fractions));
  EXPECT_NOTHING_TO_DO(RunProfile(Up));
  const std::string Newer = Unique("mailbox times newer");
  AddProfile(Newer, true, L,
             {"IgnoreSmallTimeDifferences=No", "IgnoreExactHourDifferences=No", "UAReplNwr"});
  EXPECT_NOTHING_TO_DO(RunProfile(Newer));
  EXPECT_EQ(NewMailCount(std::size(Fractions) + 1, 1000), std::size(Fractions));
}

// What anyone may mail the box: a newer version of a file of the backup, a
// deletion mark signed with another secret, a mail of the older unsigned
// form, paths that climb out, are absolute or have an empty folder. None
// replaces, hides or writes a file; each below the side's base is named and
// the run does not read as complete. A value quoted alone in a signed subject names its file
// without the quotes.
TEST_F(MailboxRuns, OnlyTheProgramsOwnMailsAreFiles) {
  const time_t T = time(nullptr) - 86400;
  const std::string L = Dir + "/local";
  const std::string Big = RandomBytes(200000, 5);
  Put(L + "/big.bin", Big, T - 60);
  Put(L + "/kept.txt", "kept", T - 60);
  const std::string Up = Unique("mailbox trust");
  AddProfile(Up, true, L);
  const TAppRun First = RunProfile(Up);
  ASSERT_EQ(First.Exit, ecSuccess) << First.Output << LogsText();
  ASSERT_EQ(NewMailCount(2), 2u);

  const std::string Base = BaseName();
  const std::string Pw = Smtp->Password();
  const std::string Later =
      ";ModifiedDate=" + mailbox::DateTimeText(double(time(nullptr)) / 86400 + 25569.0);
  PutMail("filename=big.bin;path=" + Base + ";size=5" + Later + ";version=99;deleted=0", "12345",
          "");
  PutMail("filename=kept.txt;path=" + Base + ";size=4" + Later + ";version=99;deleted=1", "",
          "not the password");
  PutMail("filename=old.txt;path=" + Base + ";size=3" + Later + ";version=1;deleted=0", "old", "");
  PutMail("filename=old.txt;path=" + Base + ";size=3" + Later + ";version=2;deleted=0", "ol2", "");
  PutMail("filename=passwd;path=" + Base + "/../../escape;size=3" + Later + ";version=1;deleted=0",
          "bad", Pw);
  PutMail("filename=absolute;path=" + Dir + "/back;size=3" + Later + ";version=1;deleted=0", "bad",
          Pw);
  PutMail("filename=hollow;path=" + Base + "//x;size=3" + Later + ";version=1;deleted=0", "bad",
          Pw);
  PutMail("filename=\"a b.txt\";path=" + Base + ";size=5" + Later + ";version=1;deleted=0", "a b c",
          Pw);

  Put(Dir + "/back/old.txt", "mine", T);
  const std::string Down = Unique("mailbox trust down");
  AddProfile(Down, false, Dir + "/back");
  const TAppRun R = RunProfile(Down);
  const std::string Said = R.Output + LogsText();
  EXPECT_NE(R.Exit, ecSuccess) << Said;
  EXPECT_NE(R.Exit, ecProgramFailed) << Said;
  EXPECT_TRUE(ReadFileText(Dir + "/back/big.bin") == Big) << Said;
  EXPECT_EQ(ReadFileText(Dir + "/back/kept.txt"), "kept") << Said;
  EXPECT_EQ(ReadFileText(Dir + "/back/a b.txt"), "a b c") << Said;
  EXPECT_EQ(ReadFileText(Dir + "/back/old.txt"), "mine") << Said;
  for (const std::string& Where : {Dir + "/escape", Dir + "/back/absolute", Dir + "/back/x",
                                   Dir + "/back/escape", Dir + "/back/\"a b.txt\""})
    EXPECT_FALSE(fs::exists(Where)) << Where << "\n" << Said;
  for (const std::string& Named : {Base + "/big.bin", Base + "/kept.txt", Base + "/old.txt",
                                   Base + "/../../escape/passwd", Base + "//x/hollow"})
    EXPECT_NE(Said.find(Named), std::string::npos) << Named << "\n" << Said;

  // Each mail is named, the two of old.txt as well.
  size_t OldNamed = 0;
  for (size_t At = 0; (At = Said.find("left out " + Base + "/old.txt", At)) != std::string::npos;
       ++At)
    ++OldNamed;
  EXPECT_EQ(OldNamed, 2u) << Said;

  // Towards the box the unsigned file counts as absent: it goes up anew,
  // signed, and then comes down ("a b.txt", not in the folder, is marked
  // deleted).
  Put(L + "/old.txt", "new old", T - 60);
  const size_t Had = NewMailCount(0, 0);
  const TAppRun Again = RunProfile(Up);
  EXPECT_NE(Again.Exit, ecProgramFailed) << Again.Output << LogsText();
  EXPECT_EQ(NewMailCount(Had + 2), Had + 2) << Again.Output << LogsText();
  fs::remove(Dir + "/back/old.txt");
  RunProfile(Down);
  EXPECT_EQ(ReadFileText(Dir + "/back/old.txt"), "new old") << LogsText();
}

// Servers that speak TLS from the first byte on ports of their own: told so
// by the side's settings, files go up and come back. Not told, the run ends
// within the side's time-out, names TLS, and stores nothing.
TEST_F(MailboxRuns, ImplicitTlsOnAnyPortAsTheSettingsSay) {
  const UnicodeString S = u"email_storage_" + UTF8Decode(Smtp->User());
  auto Store = [&](std::vector<std::pair<const char16_t*, std::string>> Values) {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    for (const auto& [Key, V] : Values)
      WriteSettingValue(Key, UTF8Decode(V), Key == std::u16string(u"FTPTimeout") ? u"Main" : S);
    DoneQVUtilsSettings();
  };
  Store({{u"FTPTimeout", "5"},
         {u"SMTPPort", std::to_string(Smtp->Implicit())},
         {u"Pop3Port", std::to_string(Pop3->Implicit())}});
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/local/tls.txt", "over TLS", T);
  const std::string Up = Unique("mailbox implicit");
  AddProfile(Up, true, Dir + "/local", {"RetryFileList=No"});
  const auto T0 = std::chrono::steady_clock::now();
  const TAppRun Untold = RunProfile(Up);
  EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(60));
  EXPECT_NE(Untold.Exit, ecSuccess) << Untold.Output;
  EXPECT_NE(Untold.Exit, ecProgramFailed) << Untold.Output;
  EXPECT_NE((Untold.Output + LogsText()).find("\"Pop3ImplicitTLS\"=1"), std::string::npos)
      << Untold.Output << LogsText();
  EXPECT_EQ(NewMailCount(1, 500), 0u);

  Store({{u"SMTPImplicitTLS", "1"}, {u"Pop3ImplicitTLS", "1"}});
  const TAppRun Told = RunProfile(Up);
  ASSERT_EQ(Told.Exit, ecSuccess) << Told.Output << LogsText();
  EXPECT_EQ(NewMailCount(1), 1u);
  const std::string Down = Unique("mailbox implicit down");
  AddProfile(Down, false, Dir + "/back");
  const TAppRun Back = RunProfile(Down);
  EXPECT_EQ(Back.Exit, ecSuccess) << Back.Output << LogsText();
  EXPECT_EQ(Differences(Dir + "/local", Dir + "/back"), "") << Back.Output << LogsText();
}

// "SET" stores a mailbox side's servers for the side's user as the side
// reads them (names scrambled, ports and flags as they stand); a value that
// cannot serve, or a password, stores nothing.
TEST_F(MailboxRuns, SetStoresTheServersOfAMailboxSide) {
  const UnicodeString S = u"email_storage_" + UTF8Decode(Smtp->User());
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  QVUseIniRead = nullptr;
  WriteSettingAnsi("SMTPServer", EncryptText("nowhere.invalid", kMailboxSettingsKey), S);
  WriteSettingValue(u"SMTPPort", u"1", S);
  WriteSettingValue(u"Pop3Port", u"1", S);
  WriteSettingValue(u"UseSSL", u"0", S);
  DoneQVUtilsSettings();
  // The side's section as it stands (the program adds its defaults to Main).
  auto Section = [&] {
    const std::string T = ReadFileText(Ini);
    const size_t At = T.find("[email_storage_");
    return At == std::string::npos ? std::string() : T.substr(At, T.find("\r\n\r\n", At) - At);
  };
  const std::string Before = Section();
  for (const std::vector<std::string>& Bad :
       std::vector<std::vector<std::string>>{{"/SMTPServer=localhost"},
                                             {"/MAILBOX=" + Smtp->User(), "/SMTPPort=0"},
                                             {"/MAILBOX=" + Smtp->User(), "/Pop3Port=99999"},
                                             {"/MAILBOX=" + Smtp->User(), "/UseSSL=yes"},
                                             {"/MAILBOX=" + Smtp->User(), "/POP3Password=x"},
                                             {"/MAILBOX=" + Smtp->User(), "/EmailBox=a\nb"}}) {
    std::vector<std::string> Args{"SET", "/INI=" + Ini};
    Args.insert(Args.end(), Bad.begin(), Bad.end());
    const TAppRun R = Run(Args);
    EXPECT_EQ(R.Exit, ecBadSwitch) << Bad.back() << "\n" << R.Output;
    EXPECT_EQ(Section(), Before) << Bad.back();
  }
  const TAppRun Set =
      Run({"SET", "/INI=" + Ini, "/MAILBOX=" + Smtp->User(), "/SMTPServer=localhost",
           "/SMTPPort=" + std::to_string(Smtp->Submission()), "/Pop3Server=localhost",
           "/pop3port=" + std::to_string(Pop3->StartTls()), "/EmailBox=" + Box, "/UseSSL=1",
           "/SMTPImplicitTLS=0"});
  ASSERT_EQ(Set.Exit, ecSuccess) << Set.Output;
  EXPECT_EQ(Set.Output.find("localhost"), std::string::npos) << "a scrambled value was shown";
  const std::string Text = ReadFileText(Ini);
  EXPECT_EQ(Text.find("=localhost"), std::string::npos) << Text;
  EXPECT_NE(Text.find("SMTPImplicitTLS=0"), std::string::npos) << Text;

  Put(Dir + "/local/set.txt", "set up by SET", time(nullptr) - 3600);
  const std::string Up = Unique("mailbox set");
  AddProfile(Up, true, Dir + "/local");
  const TAppRun R = RunProfile(Up);
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output << LogsText();
  EXPECT_EQ(NewMailCount(1), 1u);
}

// An SMTP server that refuses the connection: a repeat cannot help, so the
// run ends soon, each file failed, nothing stored.
TEST_F(MailboxRuns, ARefusedSmtpConnectionEndsTheUploadsSoon) {
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  QVUseIniRead = nullptr;
  WriteSettingValue(u"SMTPPort", UTF8Decode(std::to_string(peers::FreeLocalPort())),
                    u"email_storage_" + UTF8Decode(Smtp->User()));
  DoneQVUtilsSettings();
  const time_t T = time(nullptr) - 3600;
  for (const char* Name : {"one.txt", "two.txt", "three.txt"})
    Put(Dir + "/local/" + Name, Name, T);
  const std::string Up = Unique("mailbox refused");
  AddProfile(Up, true, Dir + "/local");
  const auto T0 = std::chrono::steady_clock::now();
  const TAppRun R = RunProfile(Up);
  EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(20)) << R.Output;
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_NE(R.Exit, ecProgramFailed) << R.Output;
  EXPECT_EQ(NewMailCount(1, 300), 0u);
}

// A file whose name holds CR LF and a header line: whatever the run makes of
// the name, no mail gets a header of it and nobody else gets a copy.
TEST_F(MailboxRuns, LineBreakInAFileNameMakesNoHeader) {
  const time_t T = time(nullptr) - 86400;
  const std::string L = Dir + "/local";
  Put(L + "/evil\r\nBcc: victim@example.org\r\nX-Injected: yes", "payload", T - 60);
  Put(L + "/plain.txt", "plain", T - 60);
  const std::string Up = Unique("mailbox names");
  AddProfile(Up, true, L);
  const TAppRun R = RunProfile(Up);
  EXPECT_NE(R.Exit, ecProgramFailed) << R.Output;
  EXPECT_EQ(NewMailCount(2), 2u) << R.Output << LogsText();
  EXPECT_LE(NewMailCount(3, 1500), 2u) << "a copy went to another recipient";
  for (const std::string& F : AllMails()) {
    const std::string M = peers::ReadWhole(F);
    const peers::TMailPart P = peers::ParseMailPart(M);
    EXPECT_EQ(P.Count("bcc"), 0u) << M.substr(0, 2000);
    EXPECT_EQ(P.Count("x-injected"), 0u) << M.substr(0, 2000);
  }
  // The name comes back as it was.
  const std::string Down = Unique("mailbox names down");
  AddProfile(Down, false, Dir + "/back");
  const TAppRun Back = RunProfile(Down);
  EXPECT_EQ(Back.Exit, ecSuccess) << Back.Output << LogsText();
  EXPECT_EQ(Differences(L, Dir + "/back"), "") << Back.Output << LogsText();
}

// A POP3 server that offers no STARTTLS is refused before the password goes
// out: the download fails as a side that cannot be read does, and the local
// files stay.
TEST_F(MailboxRuns, ServerWithoutStartTlsFailsTheRunAndDeletesNothing) {
  const time_t T = time(nullptr) - 86400;
  Put(Dir + "/back/keep.txt", "kept", T);
  StoreMailbox(Clear->StartTls());
  const std::string Down = Unique("mailbox clear down");
  // Once: the refusal is the same at every attempt.
  AddProfile(Down, false, Dir + "/back", {"RetryFileList=No"});
  const TAppRun R = RunProfile(Down);
  EXPECT_NE(R.Exit, ecSuccess) << R.Output;
  EXPECT_NE(R.Exit, ecProgramFailed) << R.Output;
  EXPECT_EQ(ReadFileText(Dir + "/back/keep.txt"), "kept") << R.Output << LogsText();
  EXPECT_NE((R.Output + LogsText()).find("STARTTLS"), std::string::npos) << R.Output << LogsText();
  EXPECT_EQ((R.Output + LogsText()).find(Smtp->Password()), std::string::npos);
  EXPECT_EQ(Clear->Output().find("Login:"), std::string::npos) << Clear->Output();
}

// A mail server that takes the connection and never answers keeps the
// upload waiting; SIGTERM ends the run at once, as a stop, with nothing of
// the file stored.
TEST_F(MailboxRuns, StopEndsAnUploadToASilentServer) {
  const int L = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Len = sizeof A;
  ASSERT_EQ(::bind(L, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
  ASSERT_EQ(::listen(L, 4), 0);
  ASSERT_EQ(::getsockname(L, reinterpret_cast<sockaddr*>(&A), &Len), 0);
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  QVUseIniRead = nullptr;
  WriteSettingValue(u"SMTPPort", UTF8Decode(std::to_string(ntohs(A.sin_port))),
                    u"email_storage_" + UTF8Decode(Smtp->User()));
  DoneQVUtilsSettings();
  Put(Dir + "/local/waits.txt", "never sent", time(nullptr) - 60);
  const std::string Up = Unique("mailbox silent");
  AddProfile(Up, true, Dir + "/local");
  EnvVarScope Trust("SSL_CERT_FILE", SrvDir->File("trust.pem").c_str());
  TStartedApp App({"/INI=" + Ini, "/RUN=" + Up}, Home, Dir);
  ASSERT_TRUE(App.ReadUntilText("Starting Action", std::chrono::seconds(30))) << App.Output;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto T0 = std::chrono::steady_clock::now();
  ::kill(App.Pid, SIGTERM);
  EXPECT_EQ(App.Wait(std::chrono::seconds(20)), ecRunCancelled) << App.Output;
  EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(5)) << App.Output;
  EXPECT_EQ(NewMailCount(1, 500), 0u);
  ::close(L);
}

} // namespace
