// The mails of the program as users get them, through a Postfix of the
// test's own: the settings SET stores, the test mail of "/TESTMAIL", the
// report of a finished run (text or HTML, the log attached), the digest of
// several runs, and a mail server that is down or drops STARTTLS.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "PipeTestSupport.h"
#include "SyncCommTypes.h"
#include "StartedApp.h"
#include "SyncProfileBaseClass.h"
#include "TestLabels.h"
#include "peers/MailServers.h"

namespace {

QV_DATABASE_SUITE(MailReports);

class MailReports : public ProgramOnFoldersTest {
protected:
  static void SetUpTestSuite() {
    SrvDir = new TempDir("qvmail");
    Server = new peers::TMailServer(SrvDir->File("srv"));
    std::string Error;
    if (!Server->Start(Error)) StartError = Error;
  }
  static void TearDownTestSuite() {
    delete Server;
    Server = nullptr;
    delete SrvDir;
    SrvDir = nullptr;
  }
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    ASSERT_TRUE(StartError.empty()) << StartError;
    MakeSides();
    Before = Server->Delivered(0, 0).size();
  }
  // The program with the test's CA trust (the server's own certificate).
  TAppRun RunMail(const std::vector<std::string>& Args, const std::string& Input = {}) {
    TRunExtras X;
    X.Env = {"SSL_CERT_FILE=" + Server->CertFile()};
    return RunApp(Args, Home, Dir, Input, 60, X);
  }
  // Stores the mail account with SET (the password from standard input).
  void SetAccount(uint16_t Port, int64_t Options) {
    const TAppRun R = RunMail(
        {"SET", "/INI=" + Ini, "/EmailSMTPServer=localhost",
         "/EmailSMTPPort=" + std::to_string(Port), "/EmailSMTPUser=" + Server->User(),
         "/EmailSMTPAuth=Y", "/EmailRecipients=alice@example.org, -oncall@example.org",
         "/EmailSenderEmail=qv@example.org", "/EmailSenderName=QV Bericht", "/EmailSSLv7=16",
         "/EmailImplicitTLS=N", "/EmailOptions=" + std::to_string(Options), "/SMTPPASS=-"},
        Server->Password() + "\n");
    ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
    EXPECT_EQ(R.Output.find(Server->Password()), std::string::npos) << R.Output;
    EXPECT_EQ(ReadFileText(Ini).find(Server->Password()), std::string::npos);
  }
  std::vector<std::string> NewMails(size_t N, int WaitMs = 15000) const {
    std::vector<std::string> All = Server->Delivered(Before + N, WaitMs);
    return std::vector<std::string>(All.begin() + std::min(Before, All.size()), All.end());
  }
  static std::string Subject(const std::string& Mail) {
    return peers::DecodeHeaderWords(peers::ParseMailPart(Mail).Header("subject"));
  }
  // E-mail on (1), for manual runs (4), the log attached (8).
  static constexpr int64_t Notify = 1 | 4 | 8;
  static constexpr int64_t PlainText = int64_t(1) << 34;
  static inline TempDir* SrvDir = nullptr;
  static inline peers::TMailServer* Server = nullptr;
  static inline std::string StartError;
  size_t Before = 0;
};

TEST_F(MailReports, TestMailGoesOutWithTheSettingsOfSet) {
  SetAccount(Server->Submission(), Notify);
  const TAppRun R = RunMail({"/TESTMAIL", "/INI=" + Ini});
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
  EXPECT_EQ(R.Output.find(Server->Password()), std::string::npos) << R.Output;
  // Every recipient gets it, the one only told of errors too.
  const auto Mails = NewMails(2);
  ASSERT_EQ(Mails.size(), 2u) << Server->Output();
  const peers::TMailPart P = peers::ParseMailPart(Mails[0]);
  EXPECT_EQ(P.Header("to"), "<alice@example.org>, <oncall@example.org>");
  EXPECT_EQ(Subject(Mails[0]).rfind("[Quorvanta v", 0), 0u) << Subject(Mails[0]);
  EXPECT_NE(Subject(Mails[0]).find("] Test Email"), std::string::npos);
  EXPECT_EQ(P.Header("from"), "\"QV Bericht\" <qv@example.org>");
  EXPECT_NE(P.Header("received").find("ESMTPSA"), std::string::npos);
  EXPECT_NE(P.Body.find(" Test Email"), std::string::npos);
}

// A server that offers no STARTTLS gets no password and no mail; one that
// is down delays nothing but the mail: the run ends as it would, at once,
// and its log says why no report went out.
TEST_F(MailReports, NoStartTlsOrServerDownLeavesTheRunAsItIs) {
  SetAccount(Server->Plain(), Notify);
  TAppRun R = RunMail({"/TESTMAIL", "/INI=" + Ini});
  EXPECT_EQ(R.Exit, ecConfigurationUnreadable) << R.Output;
  EXPECT_NE(R.Output.find("STARTTLS"), std::string::npos) << R.Output;

  SetAccount(peers::FreeLocalPort(), Notify);
  const std::string Name = Unique("Mail Down");
  StoreProfile(Name, "left", "right");
  const auto T0 = std::chrono::steady_clock::now();
  R = RunMail({"/INI=" + Ini, "/RUN=" + Name});
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
  EXPECT_LT(std::chrono::steady_clock::now() - T0, std::chrono::seconds(20));
  EXPECT_NE(R.Output.find("Notification e-mail not sent"), std::string::npos) << R.Output;
  const std::string Logs = LogsText();
  // Tried once: the run does not send the same report again at its end.
  EXPECT_EQ(CountOf(Logs, "DER E-MAIL-VERSAND IST FEHLGESCHLAGEN"), 1) << Logs;
  EXPECT_NE(Logs.find("DER E-MAIL-VERSAND IST FEHLGESCHLAGEN"), std::string::npos) << Logs;
  // The log names the mail settings it used, without the password.
  EXPECT_NE(Logs.find("SMTP-Server    : localhost"), std::string::npos) << Logs;
  EXPECT_NE(Logs.find("E-Mail-Adresse : qv@example.org"), std::string::npos) << Logs;
  EXPECT_EQ(Logs.find(Server->Password()), std::string::npos);
  EXPECT_EQ(R.Output.find(Server->Password()), std::string::npos);
  EXPECT_TRUE(peers::PortAccepts(Server->Submission()));
  EXPECT_EQ(NewMails(1, 300).size(), 0u);
}

// A recipient the server refuses: the server's words reach the user, and
// the exit code is the one of the switch table.
TEST_F(MailReports, ARefusedTestMailSaysTheServersReply) {
  const TAppRun Set =
      RunMail({"SET", "/INI=" + Ini, "/EmailSMTPServer=localhost",
               "/EmailSMTPPort=" + std::to_string(Server->Plain()), "/EmailSMTPAuth=N",
               "/EmailRecipients=bob@elsewhere.test", "/EmailSenderEmail=qv@example.org",
               "/EmailSSLv7=10", "/EmailImplicitTLS=N", "/EmailOptions=" + std::to_string(Notify)});
  ASSERT_EQ(Set.Exit, ecSuccess) << Set.Output;
  const TAppRun R = RunMail({"/TESTMAIL", "/INI=" + Ini});
  EXPECT_EQ(R.Exit, ecConfigurationUnreadable) << R.Output;
  EXPECT_TRUE(RegexSearch(R.Output, "RCPT failed: 5[0-9][0-9] [0-9.]+ <bob@elsewhere.test>: Relay "
                                    "access denied"))
      << R.Output;
}

// The report of a finished run, as text and as HTML: subject and counts of
// the run, the error-only recipient left out of a run without problems,
// the run's log attached.
TEST_F(MailReports, FinishedRunSendsItsReport) {
  WriteFileText(Dir + "/left/b <i>&.txt", "beta");
  for (const bool Html : {false, true}) {
    SCOPED_TRACE(Html ? "HTML" : "text");
    Before = Server->Delivered(0, 0).size();
    SetAccount(Server->Submission(), Notify | (Html ? 0 : PlainText));
    const std::string Name = Unique(Html ? "Mail Html" : "Mail Text");
    StoreProfile(Name, "left", Html ? "right" : "right2");
    mkdir((Dir + "/right2").c_str(), 0755);
    const TAppRun R = RunMail({"/INI=" + Ini, "/RUN=" + Name});
    ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
    const auto Mails = NewMails(1);
    ASSERT_EQ(Mails.size(), 1u) << R.Output << LogsText() << Server->Output();
    const peers::TMailPart P = peers::ParseMailPart(Mails[0]);
    EXPECT_EQ(Subject(Mails[0]).rfind(Name + ": ", 0), 0u) << Subject(Mails[0]);
    EXPECT_NE(Subject(Mails[0]).find("2 kopiert"), std::string::npos) << Subject(Mails[0]);
    EXPECT_EQ(P.Header("to"), "<alice@example.org>");
    EXPECT_EQ(P.Header("x-priority"), "3 (Normal)");
    const auto Parts = peers::MailParts(P, Mails[0]);
    ASSERT_EQ(Parts.size(), 2u) << Mails[0];
    EXPECT_EQ(Parts[0].Header("content-type"),
              Html ? "text/html; charset=\"UTF-8\"" : "text/plain; charset=\"UTF-8\"");
    const std::string& Body = Parts[0].Body;
    EXPECT_NE(Body.find("Detaillierte Ergebnisse"), std::string::npos) << Body;
    EXPECT_NE(Body.find(Html ? "Profil&nbsp;&nbsp;&nbsp;&nbsp; : " : "Profil     : "),
              std::string::npos)
        << Body;
    EXPECT_NE(Body.find("Logdatei als Anlage beigef"), std::string::npos) << Body;
    if (Html) {
      EXPECT_EQ(Body.rfind("<html>", 0), 0u) << Body;
      EXPECT_NE(Body.find("<BR><BR>"), std::string::npos);
      // Each line of the report is a line of the page.
      EXPECT_EQ(Body.find("&#13;"), std::string::npos) << Body;
      EXPECT_NE(Body.find("L -&gt; R<br>\r\nLINKE SEITE: " + Dir + "/left<br>\r\n"),
                std::string::npos)
          << Body;
      EXPECT_NE(Body.find("Detaillierte Ergebnisse<br>\r\n-----"), std::string::npos) << Body;
    }
    EXPECT_NE(Parts[1].Header("content-disposition").find(".log\""), std::string::npos);
    EXPECT_NE(Parts[1].Body.find(Name), std::string::npos);
  }
}

// Two profiles of one command line: one digest, sent when the program ends,
// listing both reports.
TEST_F(MailReports, SeveralRunsMakeOneDigest) {
  // Digest interval index 8 (60 minutes) at bits 17 to 22.
  SetAccount(Server->Submission(), Notify | PlainText | (int64_t(8) << 17));
  const std::string A = Unique("Mail Digest A"), B = Unique("Mail Digest B");
  mkdir((Dir + "/right2").c_str(), 0755);
  StoreProfile(A, "left", "right");
  StoreProfile(B, "left", "right2");
  const TAppRun R = RunMail({"/INI=" + Ini, "/RUN=" + A, "/RUN=" + B});
  ASSERT_EQ(R.Exit, ecSuccess) << R.Output;
  EXPECT_NE(LogsText().find("Email has been added to the digest."), std::string::npos);
  const auto Mails = NewMails(1);
  ASSERT_EQ(Mails.size(), 1u) << R.Output << LogsText() << Server->Output();
  EXPECT_NE(Subject(Mails[0]).find("] Zusammenfassung"), std::string::npos) << Subject(Mails[0]);
  const std::string Body = peers::ParseMailPart(Mails[0]).Body;
  EXPECT_NE(Body.find("1 / "), std::string::npos) << Body;
  EXPECT_NE(Body.find("2 / "), std::string::npos) << Body;
  EXPECT_NE(Body.find(A + ": "), std::string::npos) << Body;
  EXPECT_NE(Body.find(B + ": "), std::string::npos) << Body;
  EXPECT_NE(Body.find("Ende der Zusammenfassung."), std::string::npos) << Body;
  EXPECT_EQ(NewMails(2, 300).size(), 1u);
}

// The scheduler's first tick after the daily status time sends the
// overview of the stored profiles, once.
TEST_F(MailReports, SchedulerSendsTheDailyStatus) {
  // The daily status at 00:00 (bits 36 to 46 clear), switched on (bit 47).
  SetAccount(Server->Submission(), Notify | PlainText | (int64_t(1) << 47));
  StoreProfile(Unique("Mail Manual"), "left", "right");
  StoreProfile(Unique("Mail Off"), "left", "right", [](tSyncProfileBase& P) { P.Disabled = true; });
  EnvVarScope Trust("SSL_CERT_FILE", Server->CertFile().c_str());
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntilText("Scheduler started", std::chrono::seconds(30))) << App.Output;
  // One mail, to both recipients.
  const auto Mails = NewMails(2);
  ::kill(App.Pid, SIGTERM);
  EXPECT_EQ(App.Wait(std::chrono::seconds(30)), 0) << App.Output;
  ASSERT_EQ(Mails.size(), 2u) << App.Output << Server->Output();
  EXPECT_NE(Subject(Mails[0]).find("] Tagesbericht"), std::string::npos) << Subject(Mails[0]);
  const std::string Body = peers::ParseMailPart(Mails[0]).Body;
  EXPECT_NE(Body.find("24-Stunden-Statistik:"), std::string::npos) << Body;
  for (const char* Row : {"Erfolgreich ausgeführte Profile         : 0",
                          "Mit Fehlern ausgeführte Profile         : 0",
                          "Nicht ausgeführte Profile mit Termin    : 0",
                          "Profile ohne Termin                     : 2"})
    EXPECT_NE(Body.find(Row), std::string::npos) << Row << "\n" << Body;
  EXPECT_EQ(Body.find("Nicht abgeschlossene, laufende Profile"), std::string::npos) << Body;
  EXPECT_NE(Body.find("Ende des Berichts"), std::string::npos) << Body;
  EXPECT_EQ(NewMails(3, 300).size(), 2u);
}

// A watch whose notices stop arriving (a file system mounted over the side
// after the watch stood, twice): the scheduler's pipe clients get the error
// as its state, and the service status mail tells it.
TEST_F(MailReports, AWatchSilentTwiceIsToldOnThePipeAndByMail_Slow) {
  const std::string Left = Dir + "/left";
  const TTmpfsOver Over(Left);
  const auto Mount = [&] { return Over.Mount(); };
  if (!Mount()) GTEST_SKIP() << "no mounts here: " << strerror(errno);
  SetAccount(Server->Submission(), Notify | PlainText);
  std::string T = ReadFileText(Ini);
  T.insert(T.find("[Main]\r\n") + 8, "RealtimeKeepAliveSeconds=2\r\n");
  WriteFileText(Ini, T);
  StoreProfile(Unique("Silent"), "left", "right", [](tSyncProfileBase& P) {
    P.MonitorChanges = true;
    P.Subfolders = true;
    P.RealtimeDelaySeconds = 1;
    P.CheckNetwork = true;
    P.MonitoringIntervalSeconds = 5;
  });
  EnvVarScope Trust("SSL_CERT_FILE", Server->CertFile().c_str());
  TStartedApp App({"/INI=" + Ini}, Home, Dir);
  ASSERT_TRUE(App.ReadUntilText("Scheduler started", std::chrono::seconds(30))) << App.Output;
  UnicodeString Why;
  const int Fd = ConnectSchedulerOf(Ini, Why);
  ASSERT_GE(Fd, 0) << UTF8Encode(Why);
  ASSERT_TRUE(App.ReadUntilText("Creating and Deleting Test File", std::chrono::seconds(30)))
      << App.Output;
  ASSERT_TRUE(Mount());
  ASSERT_TRUE(App.ReadUntilText("No Change Notifications Received", std::chrono::seconds(30)))
      << App.Output;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(Mount());
  const std::string Error = "ERROR - Change Notifications Do Not Arrive for " + Left;
  ASSERT_TRUE(App.ReadUntilText(Error, std::chrono::seconds(30))) << App.Output;
  // The state the pipe's clients get.
  bool Told = false;
  std::vector<uint8_t> M;
  const auto End = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!Told && std::chrono::steady_clock::now() < End && ReadMessage(Fd, M, 30000)) {
    if (SchedPipeMessageKind(M.data(), M.size()) != spkRecords) continue;
    for (size_t P = 0; P + sizeof(TSyncCommRecord) <= M.size(); P += sizeof(TSyncCommRecord)) {
      TSyncCommRecord R;
      std::memcpy(static_cast<void*>(&R), M.data() + P, sizeof R);
      Told = Told || (R.Action == tsaException &&
                      std::string(R.StatusTextUTF8.Get()).find(Error) != std::string::npos);
    }
  }
  close(Fd);
  EXPECT_TRUE(Told) << App.Output;
  const auto Mails = NewMails(2);
  ::kill(App.Pid, SIGTERM);
  EXPECT_EQ(App.Wait(std::chrono::seconds(60)), 0) << App.Output;
  ASSERT_EQ(Mails.size(), 2u) << App.Output << Server->Output();
  EXPECT_NE(Subject(Mails[0]).find("] Timer-Problem"), std::string::npos) << Subject(Mails[0]);
  EXPECT_NE(peers::ParseMailPart(Mails[0]).Body.find(Error + ", Profile \""), std::string::npos)
      << peers::ParseMailPart(Mails[0]).Body;
}

} // namespace
