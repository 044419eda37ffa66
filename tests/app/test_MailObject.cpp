// The mail object's own rules: the connection the mail account asks for,
// the recipients, the settings lines of a log, the digest's times, and a
// report whose profile and log names carry line breaks, sent to a real
// Postfix.
#include <gtest/gtest.h>

#include <cmath>

#include "AppTestSupport.h"
#include "QVGlobal.h"
#include "SyncNotificationRecords.h"
#include "SyncProfileSharedClass.h"
#include "SyncSendEmail.h"
#include "TextFiles.h"
#include "peers/MailServers.h"

namespace {

// The user and password are filled in even when Auth is false, so a test can tell a password that
// was dropped from one that was never there.
tProgramSettings Account(const char16_t* Port, int32_t Tls, bool Explicit, bool Auth) {
  tProgramSettings R;
  R.EmailSMTPServer = u"mail.example.org";
  R.EmailSMTPPort = Port;
  R.EmailSSL = Tls;
  R.ExplicitTLS = Explicit;
  R.EmailSMTPAuth = Auth;
  R.EmailSMTPUser = u"u";
  R.EmailSMTPPassword = u"p";
  return R;
}

TEST(MailAccount, ConnectionNeverSendsThePasswordInClear) {
  const struct {
    // The port is text, as the account stores it, and WantPort is the number read from it: " 2525"
    // loses its leading space, and "submission", which is no number, falls back to 25.
    const char16_t* Port;
    int32_t Tls;
    bool Explicit, Auth;
    uint16_t WantPort;
    TSmtpTls Want;
  } Cases[] = {
      {u"25", 0, true, false, 25, TSmtpTls::None},
      // A password asks for STARTTLS even where the account chose none.
      {u"25", 0, true, true, 25, TSmtpTls::StartTls},
      {u"465", 0, false, false, 465, TSmtpTls::Implicit},
      {u"465", 0, true, false, 465, TSmtpTls::StartTls},
      {u"587", 4, true, true, 587, TSmtpTls::StartTls},
      {u"587", 6, false, true, 587, TSmtpTls::Implicit},
      {u"submission", 6, true, false, 25, TSmtpTls::StartTls},
      {u" 2525", 2, true, false, 2525, TSmtpTls::StartTls},
  };
  for (const auto& C : Cases) {
    const TSmtpSettings S = MailConnectionSettings(Account(C.Port, C.Tls, C.Explicit, C.Auth));
    SCOPED_TRACE(UTF8Encode(C.Port) + " / " + std::to_string(C.Tls));
    EXPECT_EQ(S.Port, C.WantPort);
    EXPECT_EQ(S.Tls, C.Want);
    EXPECT_EQ(S.Auth, C.Auth);
    // The account holds "p" in each case, so an empty password here means MailConnectionSettings
    // left it out because the account does not log in.
    EXPECT_EQ(S.Password, C.Auth ? "p" : "");
  }
  // A number outside 0 to 65535 has to throw. Squeezed into the 16-bit port, 65536 would turn into
  // 0 and -1 into 65535, and the mail would go to a port nobody chose.
  EXPECT_THROW(MailConnectionSettings(Account(u"65536", 6, true, false)), Exception);
  EXPECT_THROW(MailConnectionSettings(Account(u"-1", 6, true, false)), Exception);
}

TEST(MailAccount, RecipientsAndLogLines) {
  tProgramSettings R = Account(u"587", 6, true, true);
  R.EmailRecipients = u" -oncall@example.org, ,alice@example.org,  - , bob@example.org";
  EXPECT_EQ(UTF8Encode(ProcessRecipients(R)),
            "oncall@example.org,alice@example.org,bob@example.org");

  TempDir T("qvmaillog");
  TTextFile F;
  F.AssignFile(UTF8Decode(T.File("log.txt")));
  ASSERT_TRUE(F.Rewrite());
  // Replaces the "p" of Account, which also occurs in "example" and would make the search for a
  // leaked password below meaningless.
  R.EmailSMTPPassword = u"Very-Secret-7";
  LogMailSettings(F, R, nullptr);
  // Closed before the file is read back, so that text still held in a buffer is on disk by then.
  F.CloseFile();
  const std::string Text = ReadFileText(T.File("log.txt"));
  EXPECT_NE(Text.find("SMTP-Server    : mail.example.org"), std::string::npos) << Text;
  EXPECT_NE(Text.find("SMTP-Port      : 587"), std::string::npos) << Text;
  EXPECT_EQ(Text.find("Empfänger"), std::string::npos) << Text;
  EXPECT_EQ(Text.find("Very-Secret-7"), std::string::npos) << Text;
}

TEST(MailDigest, NextTimeFollowsIntervalAndBase) {
  const TDateTime Day = 46000; // a day at midnight
  // A TDateTime counts days, with the time of day as the fraction: At(7, 30) is Day + 27000 /
  // 86400 = Day + 0.3125.
  const auto At = [&](int H, int M, int S = 0) { return Day + (H * 3600 + M * 60 + S) / 86400.0; };
  const struct {
    int32_t Index;
    int BaseMinutes;
    // Want is the next point after Now on a grid laid through the base time. With index 8 (an
    // hour) and base 8:00, 7:30 gives 8:00, thirty seconds past 8:00 already gives 9:00, and 23:30
    // gives midnight of the next day. Index 24 steps by a day, so 7:00 with base 6:00 waits until
    // 6:00 tomorrow.
    TDateTime Now, Want;
  } Cases[] = {
      {8, 8 * 60, At(7, 30), At(8, 0)},
      {8, 8 * 60, At(8, 0, 30), At(9, 0)},
      {8, 8 * 60, At(9, 59), At(10, 0)},
      {8, 8 * 60, At(23, 30), Day + 1},
      {24, 6 * 60, At(7, 0), Day + 1 + 6 / 24.0},
      {30, 0, At(10, 15), At(11, 0)}, // outside the table: an hour
      {3, 0, At(10, 16), At(10, 30)},
  };
  for (const auto& C : Cases) {
    tProgramSettings R;
    R.DigestInterval = C.Index;
    R.FirstDigestTime = C.BaseMinutes / 1440.0;
    // The tolerance is in days, about 0.09 seconds: enough for the rounding of the fractions, too
    // little to hide a wrong second.
    EXPECT_NEAR(CalcNextDigestTime(R, C.Now), C.Want, 1e-6) << C.Index << " " << C.Now;
  }
  tProgramSettings Off;
  // Settings left at their defaults give the time passed in back unchanged, hence the exact
  // comparison.
  EXPECT_EQ(CalcNextDigestTime(Off, At(10, 0)), At(10, 0));
}

// A report of a profile whose name, and a log whose file name, carry CR LF:
// one mail to the one recipient, the subject cut at the break, no header
// of theirs.
class MailObjectReport : public AppIniTest {
protected:
  // One server serves all tests of the suite, so delivered mails pile up from test to test. A
  // failed start is only noted here; SetUp reports it for each test.
  static void SetUpTestSuite() {
    SrvDir = new TempDir("qvmailobj");
    Server = new peers::TMailServer(SrvDir->File("srv"));
    std::string Error;
    if (!Server->Start(Error)) StartError = Error;
  }
  // The server goes before the directory it works in.
  static void TearDownTestSuite() {
    delete Server;
    Server = nullptr;
    delete SrvDir;
    SrvDir = nullptr;
  }
  void SetUp() override {
    AppIniTest::SetUp();
    ASSERT_TRUE(StartError.empty()) << StartError;
    Before = Server->Delivered(0, 0).size();
    // ProgramSettings is global; TearDown puts this copy back so that later tests do not inherit
    // the mail account.
    Saved = ProgramSettings;
    tProgramSettings& R = ProgramSettings;
    R.EmailSMTPServer = u"localhost";
    R.EmailSMTPPort = UTF8Decode(std::to_string(Server->Submission()));
    R.EmailSMTPAuth = true;
    R.EmailSMTPUser = UTF8Decode(Server->User());
    R.EmailSMTPPassword = UTF8Decode(Server->Password());
    // With ExplicitTLS on, this makes the connection use STARTTLS, which the submission port of
    // the server expects.
    R.EmailSSL = 6;
    R.ExplicitTLS = true;
    R.EmailRecipients = u"alice@example.org";
    R.EmailSenderEmail = u"qv@example.org";
    R.HTMLEmail = false;
    R.EmailLogfile = true;
    SaveMailSettings(R);
  }
  void TearDown() override {
    ProgramSettings = Saved;
    AppIniTest::TearDown();
  }
  // Asks for Before + N mails in total and cuts off the first Before: with 3 old mails and N = 1
  // it asks for 4 and returns those from the fourth on. The result can be shorter or longer than
  // N, so callers check its size. The min keeps the start inside the list when fewer than Before
  // come back.
  std::vector<std::string> NewMails(size_t N, int WaitMs = 15000) const {
    std::vector<std::string> All = Server->Delivered(Before + N, WaitMs);
    return std::vector<std::string>(All.begin() + std::min(Before, All.size()), All.end());
  }
  static inline TempDir* SrvDir = nullptr;
  static inline peers::TMailServer* Server = nullptr;
  static inline std::string StartError;
  size_t Before = 0;
  EnvVarScope Trust{"SSL_CERT_FILE"};
  tProgramSettings Saved;
};

TEST_F(MailObjectReport, LineBreaksOfNamesMakeNoHeaders) {
  // Has to be set before the mail is sent, as the TLS handshake checks the server's own
  // certificate against this file.
  setenv("SSL_CERT_FILE", Server->CertFile().c_str(), 1);
  // POSIX allows line breaks in a file name. Copied raw into the header of the attachment, this
  // one would start an X-Evil line.
  const std::string LogName = Tmp.File("run\r\nX-Evil: 1.log");
  ASSERT_TRUE(peers::WriteWhole(LogName, "the run's log\n"));
  bool Ignore = false;
  tProfileSummaryInfo Summary(Ignore);
  Summary.Name = u"Profil\r\nBcc: eve@example.org";
  tProfileRunInfo* Run = Summary.AddRunInfo();
  Run->LastRunReport = u"3 kopiert";
  Run->Logfilename = UTF8Decode(LogName);
  Run->RunNumber = Run->PartNumber = 1;
  TSyncSendEmailLogic Mail;
  ASSERT_NO_THROW(Mail.SendEmail(*Run, Summary, nullptr));

  const auto Mails = NewMails(1);
  ASSERT_EQ(Mails.size(), 1u) << Server->Output();
  const peers::TMailPart P = peers::ParseMailPart(Mails[0]);
  // The subject is the profile name, a colon and the run's report. The cut at the first break
  // takes the rest of the name and the report with it.
  EXPECT_EQ(P.Header("subject"), "Profil");
  EXPECT_EQ(P.Count("bcc") + P.Count("x-evil"), 0u) << Mails[0];
  const auto Parts = peers::MailParts(P, Mails[0]);
  ASSERT_EQ(Parts.size(), 2u) << Mails[0];
  EXPECT_EQ(Parts[1].Count("x-evil"), 0u);
  EXPECT_EQ(Parts[1].Body.rfind("the run's log\n", 0), 0u) << Parts[1].Body;
  // In the body the break may stay, since a line there cannot become a header.
  EXPECT_NE(Parts[0].Body.find("Profil     : Profil\r\nBcc: eve@example.org"), std::string::npos)
      << Parts[0].Body;
  // Before has not moved, so this counts from the same start and gives a second mail, such as one
  // to eve, 300 ms to show up.
  EXPECT_EQ(NewMails(2, 300).size(), 1u);
  EXPECT_EQ(ReadFileText(LogName).find(Server->Password()), std::string::npos);
}

TEST_F(MailObjectReport, ServiceStatusMailTellsTheProblem) {
  setenv("SSL_CERT_FILE", Server->CertFile().c_str(), 1);
  TSyncSendEmailLogic Mail;
  Mail.SendServiceStatusEmail(u"Exception: the tick broke (Timer1O / x)");
  const auto Mails = NewMails(1);
  ASSERT_EQ(Mails.size(), 1u) << Server->Output();
  const peers::TMailPart P = peers::ParseMailPart(Mails[0]);
  // Only the start is compared, which leaves the version number open.
  EXPECT_EQ(P.Header("subject").rfind("[Quorvanta v", 0), 0u) << P.Header("subject");
  EXPECT_NE(P.Header("subject").find("] Timer-Problem"), std::string::npos);
  EXPECT_NE(P.Body.find("Exception: the tick broke (Timer1O / x)\r\n"), std::string::npos)
      << P.Body;
  EXPECT_NE(P.Body.find("Additional Information"), std::string::npos);
  EXPECT_NE(P.Body.find("INI Path: "), std::string::npos);
  EXPECT_EQ(P.Body.find(Server->Password()), std::string::npos);
}

// In an HTML report the texts of profiles and runs are text, not markup.
TEST_F(MailObjectReport, HtmlReportEscapesNames) {
  setenv("SSL_CERT_FILE", Server->CertFile().c_str(), 1);
  ProgramSettings.HTMLEmail = true;
  // Without the attached log the mail has a single part, so P.Body is the report itself.
  ProgramSettings.EmailLogfile = false;
  SaveMailSettings(ProgramSettings);
  bool Ignore = false;
  tProfileSummaryInfo Summary(Ignore);
  Summary.Name = u"<b>Bold</b> & Co";
  tProfileRunInfo* Run = Summary.AddRunInfo();
  Run->LastRunReport = u"1 kopiert <script>";
  Run->RunNumber = Run->PartNumber = 1;
  TSyncSendEmailLogic Mail;
  ASSERT_NO_THROW(Mail.SendEmail(*Run, Summary, nullptr));
  const auto Mails = NewMails(1);
  ASSERT_EQ(Mails.size(), 1u) << Server->Output();
  const peers::TMailPart P = peers::ParseMailPart(Mails[0]);
  // A subject is plain text, so the name stands there unescaped; only the body is markup.
  EXPECT_EQ(P.Header("subject"), "<b>Bold</b> & Co: 1 kopiert <script>");
  EXPECT_NE(P.Body.find("&lt;b&gt;Bold&lt;/b&gt; &amp; Co"), std::string::npos) << P.Body;
  EXPECT_EQ(P.Body.find("<b>Bold"), std::string::npos) << P.Body;
  EXPECT_EQ(P.Body.find("<script>"), std::string::npos) << P.Body;
}

// Reports of scheduled runs wait in the digest; a problem of a profile that
// a later report of the same profile shows mended does not make the digest
// important, a problem after it does. A digest that cannot go out is kept
// for four more tries.
TEST_F(MailObjectReport, DigestKeepsReportsAndWeighsTheirProblems) {
  setenv("SSL_CERT_FILE", Server->CertFile().c_str(), 1);
  ProgramSettings.DigestInterval = 8;
  SaveMailSettings(ProgramSettings);
  TSyncSendEmailLogic Mail;
  // Stands in for a running scheduler, which this test does not start.
  Mail.SchedulerRunning = [] { return true; };
  bool Ignore = false;
  const bool WasMain = IsMainThread;
  // Hands in one report of a scheduled run, which SendEmail puts into the digest. A problem is
  // marked on both the run and the summary.
  const auto Queue = [&](const char16_t* Name, bool Problem) {
    tProfileSummaryInfo Summary(Ignore);
    Summary.Name = Name;
    Summary.ReallyRunningScheduled = Summary.Scheduled = true;
    tProfileRunInfo* Run = Summary.AddRunInfo();
    Run->LastRunReport = Problem ? u"Fehler bei 1 Dateien" : u"1 kopiert";
    Run->ErrorHasOccurred = Problem;
    Run->RunNumber = Run->PartNumber = 1;
    Summary.ErrorHasOccurred = Problem;
    Mail.SendEmail(*Run, Summary, nullptr);
  };
  // Queued by run threads: a problem's forced digest waits for the main
  // thread.
  IsMainThread = false;
  Queue(u"A", true);
  Queue(u"A", false);
  Queue(u"B", false);
  IsMainThread = true;
  EXPECT_EQ(Mail.QueuedMails(), 3);
  // The first flag sends the digest now, without waiting for the hour of index 8 to pass.
  Mail.CheckIfNeedToSendDigest(Now(), true, false, false);
  auto Mails = NewMails(1);
  ASSERT_EQ(Mails.size(), 1u) << Server->Output();
  peers::TMailPart P = peers::ParseMailPart(Mails[0]);
  EXPECT_EQ(P.Header("x-priority"), "3 (Normal)");
  EXPECT_NE(P.Body.find("3 / "), std::string::npos) << P.Body;
  EXPECT_TRUE(Mail.DigestStoreEmpty());

  IsMainThread = false;
  // The order of the first round reversed: the problem now comes last, nothing mends it, and the
  // digest has to go out with the highest priority.
  Queue(u"A", false);
  Queue(u"A", true);
  IsMainThread = true;
  // Nothing listens on a free port, so each try fails at the connection.
  ProgramSettings.EmailSMTPPort = UTF8Decode(std::to_string(peers::FreeLocalPort()));
  SaveMailSettings(ProgramSettings);
  for (int i = 0; i < 4; ++i)
    Mail.CheckIfNeedToSendDigest(Now(), true, false, false);
  EXPECT_EQ(Mail.QueuedMails(), 2);
  ProgramSettings.EmailSMTPPort = UTF8Decode(std::to_string(Server->Submission()));
  SaveMailSettings(ProgramSettings);
  // Skips the digest already received, so that NewMails(1) returns only the second one.
  Before += 1;
  Mail.CheckIfNeedToSendDigest(Now(), true, false, false);
  Mails = NewMails(1);
  ASSERT_EQ(Mails.size(), 1u) << Server->Output();
  P = peers::ParseMailPart(Mails[0]);
  EXPECT_EQ(P.Header("x-priority"), "1 (Highest)");
  // The fifth failure in a row drops what waits.
  IsMainThread = false;
  Queue(u"C", false);
  IsMainThread = true;
  ProgramSettings.EmailSMTPPort = UTF8Decode(std::to_string(peers::FreeLocalPort()));
  SaveMailSettings(ProgramSettings);
  // Five tries, against the four above that left both reports waiting.
  for (int i = 0; i < 5; ++i)
    Mail.CheckIfNeedToSendDigest(Now(), true, false, false);
  EXPECT_TRUE(Mail.DigestStoreEmpty());
  // The flag outlives this test, so the value found at its start is put back.
  IsMainThread = WasMain;
}

} // namespace
