#include "SyncSendEmail.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "Basics.h"
#include "BasicsPaths.h"
#include "ConfigLocation.h"
#include "QVAnsiStringUtils.h"
#include "QVGlobal.h"
#include "QVUtilsMask.h"
#include "QVUtilsPaths.h"
#include "QVUtilsSystem.h"
#include "SSLServerTrust.h"
#include "SyncAppBase.h"
#include "StoredProfiles.h"
#include "SyncNotificationRecords.h"
#include "SyncProfileOptions.h"
#include "SyncProfileRunClass.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncProfileSharedClass.h"
#include "SyncShellHooks.h"
#include "SysUtilsW.h"
#include "TextFiles.h"
#include "ZipArchive.h"

// Named, not anonymous: the unity build puts this file beside others.
namespace mail_impl {

const UnicodeString Product = u"Quorvanta";
const UnicodeString NothingToDo = u"Es gab nichts zu tun.";
const UnicodeString HtmlHead[] = {
    u"<html>", u"<head>",
    u"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">", u"</head>",
    u"<body><font face=\"Courier New,Courier\">"};

UnicodeString VersionSuffix() {
  return u" v" + UTF8Decode(QV_VERSION);
}

UnicodeString SeparatorLine(bool UseHTML) {
  return UseHTML ? UnicodeString(u"<hr>") : UnicodeString(78, u'-') + u"\r\n";
}

// A text of a profile, a file or a server inside HTML markup.
// Line breaks stay "\r\n", for HtmlLine to mark each one with "<br>".
UnicodeString Html(const UnicodeString& S, bool UseHTML) {
  if (!UseHTML) return S;
  UnicodeString R;
  for (size_t At = 0;;) {
    const size_t End = S.find(u'\n', At);
    UnicodeString Line = S.substr(At, End == UnicodeString::npos ? UnicodeString::npos : End - At);
    if (!Line.empty() && Line.back() == u'\r') Line.pop_back();
    R += XMLEncode(Line, true);
    if (End == UnicodeString::npos) return R;
    R += u"\r\n";
    At = End + 1;
  }
}

UnicodeString MailComputerName() {
  UnicodeString N = GetComputerNameText();
  if (N.empty()) {
    if (const char* E = std::getenv("COMPUTERNAME")) N = UTF8Decode(E);
  }
  return N;
}

// The EHLO name: the computer's name when it is a plain host name.
std::string HeloName() {
  const std::string N = UTF8Encode(MailComputerName());
  if (N.empty() || N.size() > 253) return "localhost";
  for (unsigned char C : N)
    if (!(std::isalnum(C) || C == '-' || C == '.')) return "localhost";
  return N;
}

std::vector<UnicodeString> SplitCommas(const UnicodeString& S) {
  std::vector<UnicodeString> R;
  size_t At = 0;
  while (At <= S.size()) {
    size_t E = S.find(u',', At);
    if (E == UnicodeString::npos) E = S.size();
    const UnicodeString Part = Trim(S.substr(At, E - At));
    if (!Part.empty()) R.push_back(Part);
    At = E + 1;
  }
  return R;
}

UnicodeString JoinCommas(const std::vector<UnicodeString>& L) {
  UnicodeString R;
  for (const UnicodeString& S : L)
    R += (R.empty() ? u"" : u",") + S;
  return R;
}

UnicodeString ListText(const TThreadsafeStringList* L, int32_t Max) {
  UnicodeString R;
  if (!L) return R;
  const int32_t N = std::min(L->Count(), Max);
  for (int32_t i = 0; i < N; ++i)
    R += (i ? u"\r\n" : u"") + L->Strings(i);
  return R;
}

bool HasEntries(const TThreadsafeStringList* L) {
  return L && L->Count() > 0;
}

// Every mail of the process leaves one at a time.
std::mutex& TransportLock() {
  static std::mutex M;
  return M;
}

// Run reports built outside the main thread, one at a time.
std::mutex& SendEmailCritSect() {
  static std::mutex M;
  return M;
}

std::unique_ptr<TSyncSendEmailLogic>& GlobalSlot() {
  static std::unique_ptr<TSyncSendEmailLogic> P;
  return P;
}

} // namespace mail_impl

using namespace mail_impl;

TSmtpSettings MailConnectionSettings(const tProgramSettings& R) {
  TSmtpSettings S;
  S.Host = UTF8Encode(Trim(R.EmailSMTPServer.str()));
  int64_t Port = 25;
  if (!TryStrToInt64(Trim(R.EmailSMTPPort.str()), Port)) Port = 25;
  if (Port < 0 || Port > 65535)
    throw Exception(u"The SMTP port " + R.EmailSMTPPort.str() + u" is outside 0 to 65535");
  S.Port = static_cast<uint16_t>(Port);
  S.Auth = R.EmailSMTPAuth;
  if (S.Auth) {
    S.User = UTF8Encode(R.EmailSMTPUser.str());
    S.Password = UTF8Encode(R.EmailSMTPPassword.str());
  }
  if (R.EmailSSL == 0 && S.Port != 465)
    S.Tls = S.Auth ? TSmtpTls::StartTls : TSmtpTls::None;
  else
    S.Tls = R.ExplicitTLS ? TSmtpTls::StartTls : TSmtpTls::Implicit;
  S.HeloName = HeloName();
  S.TimeoutMs = 60000;
  return S;
}

UnicodeString ProcessRecipients(const tProgramSettings& R) {
  std::vector<UnicodeString> L;
  for (UnicodeString E : SplitCommas(R.EmailRecipients.str())) {
    if (E[0] == u'-') E = Trim(E.substr(1));
    if (!E.empty()) L.push_back(E);
  }
  return JoinCommas(L);
}

void LogMailSettings(TTextFile& F, const tProgramSettings& R, const TStringList* Recipients) {
  F.Writeln(u"E-Mail-Einstellungen:");
  if (Recipients) F.Writeln(u"Empfänger      : " + Recipients->CommaText());
  F.Writeln(u"Absendername   : " + R.EmailSenderName.str());
  F.Writeln(u"E-Mail-Adresse : " + R.EmailSenderEmail.str());
  F.Writeln(u"SMTP-Server    : " + R.EmailSMTPServer.str());
  F.Writeln(u"SMTP-Port      : " + R.EmailSMTPPort.str());
  F.Writeln();
  const UnicodeString Where = UsingIniFile ? ConfigurationFileName : UnicodeString();
  if (!TrimLeadingBlanksW(Where).empty()) {
    F.Writeln(u"Diese Einstellungen befinden sich in:");
    F.Writeln(Where);
  }
}

TDateTime CalcNextDigestTime(const tProgramSettings& R, TDateTime Now) {
  static const int32_t Minutes[] = {0,   5,   10,  15,  20,   30,   40,  45,  60,
                                    90,  120, 180, 240, 300,  360,  420, 480, 540,
                                    600, 660, 720, 900, 1080, 1260, 1440};
  if (R.DigestInterval == 0) return Now;
  const double Today = std::floor(Now);
  const double Base = R.FirstDigestTime;
  if (Now - Today < Base) return Today + Base;
  const double Since = Now - Today - Base;
  const int64_t M = static_cast<int64_t>(Since * 1440 + 1e-7);
  const int64_t Step =
      R.DigestInterval > 0 && R.DigestInterval <= 24 ? Minutes[R.DigestInterval] : 60;
  const int64_t Next = (M + Step) / Step * Step;
  return Today + Base + double(Next) / 1440;
}

TSyncSendEmailLogic::~TSyncSendEmailLogic() {
  try {
    CheckIfNeedToSendDigest(Now(), true, false, false);
  } catch (...) {
    // At the end of the program nobody is left to tell.
  }
}

void TSyncSendEmailLogic::Transmit(TMailMessage& M) {
  const tProgramSettings& R = ProgramSettings;
  TSmtpSettings S = MailConnectionSettings(R);
  TSSLTrustState Trust;
  S.VerifyHook = SSLServerTrustHook(Trust, S.Port);
  if (!ParseMailAddress(UTF8Encode(R.EmailSenderEmail.str()), M.From))
    throw Exception(u"The sender address \"" + R.EmailSenderEmail.str() +
                    u"\" is not a mail address");
  M.From.Name = UTF8Encode(ExpandAppDataVars(R.EmailSenderName.str()));
  M.Mailer = UTF8Encode(Product + u" for Windows");
  std::lock_guard<std::mutex> L(TransportLock());
  SmtpSend(S, M);
}

namespace mail_impl {

// One address item per recipient entry; an entry that is no address raises
// naming it.
std::vector<TMailAddress> Addresses(const std::vector<UnicodeString>& L) {
  std::vector<TMailAddress> R;
  for (const UnicodeString& E : L) {
    const UnicodeString T = TrimLeadingBlanksW(E);
    if (T.empty()) continue;
    TMailAddress A;
    if (!ParseMailAddress(UTF8Encode(T), A))
      throw Exception(u"The recipient \"" + T + u"\" is not a mail address");
    R.push_back(A);
  }
  return R;
}

UnicodeString JoinLines(const std::vector<UnicodeString>& L) {
  UnicodeString R;
  for (const UnicodeString& S : L)
    R += S + u"\r\n";
  return R;
}

// Plain-text lines of an HTML mail: blanks kept, line ends as breaks.
UnicodeString HtmlLine(const UnicodeString& S) {
  UnicodeString R = ReplaceAll(S, u"  ", u"&nbsp;&nbsp;") + u"<BR>";
  R = ReplaceEvery(ReplaceEvery(R, u"\r\n", u"\n"), u"\n", u"<br>\r\n");
  return R + u"<BR>";
}

bool RunsInMainThread() {
  return IsMainThread;
}

} // namespace mail_impl

using namespace mail_impl;

UnicodeString TSyncSendEmailLogic::SendTestEmail() {
  try {
    LoadMailSettings(ProgramSettings);
    const tProgramSettings& R = ProgramSettings;
    TMailMessage M;
    M.To = Addresses(SplitCommas(ProcessRecipients(R)));
    if (M.To.empty()) return u"No recipients are set (EmailRecipients)";
    const UnicodeString Computer = MailComputerName();
    M.Subject = UTF8Encode(u"[" + Product + VersionSuffix() + u"] Test Email" +
                           (Computer.empty() ? UnicodeString() : u" - " + Computer));
    M.Body = UTF8Encode(Product + VersionSuffix() + u" Test Email\r\n\r\n");
    Transmit(M);
    return {};
  } catch (const std::exception& E) {
    const auto* Ex = dynamic_cast<const Exception*>(&E);
    return Ex ? Ex->Message() : UTF8DecodeLenient(E.what());
  }
}

void TSyncSendEmailLogic::SendServiceStatusEmail(const UnicodeString& Msg) {
  try {
    LoadMailSettings(ProgramSettings);
    const tProgramSettings& R = ProgramSettings;
    if (Trim(R.EmailRecipients.str()).empty()) return;
    TMailMessage M;
    M.To = Addresses(SplitCommas(ProcessRecipients(R)));
    const UnicodeString Computer = MailComputerName();
    M.Subject = UTF8Encode(u"[" + Product + VersionSuffix() + u"] Timer-Problem" +
                           (Computer.empty() ? UnicodeString() : u" - " + Computer));
    std::vector<UnicodeString> B;
    B.push_back(Product + VersionSuffix() + u" Report\r\n");
    if (!Computer.empty()) B.push_back(u"Computername: " + Computer + u"\r\n");
    if (!Msg.empty()) B.push_back(Msg + u"\r\n");
    B.push_back(u"");
    B.push_back(u"Additional Information");
    B.push_back(u"INI Path: " +
                (UsingIniFile ? ConfigurationFileName : UnicodeString(u"No INI File Assigned.")));
    B.push_back(u"EXE Path: " + ParamStr(0));
    B.push_back(u"Benutzername:  " + GetUserNameForDisplay() + u"  " +
                (geteuid() == 0 ? u"(Admin)" : u"(nicht Admin)"));
    B.push_back(u"");
    B.push_back(u"Product Name: " + Product + u" (" + Product + u")");
    B.push_back(u"");
    M.Body = UTF8Encode(JoinLines(B));
    Transmit(M);
  } catch (...) {
    // A status mail that cannot go out is not reported anywhere else.
  }
}

bool TSyncSendEmailLogic::DigestStoreEmpty() {
  std::lock_guard<std::mutex> L(CritSec);
  return Store.empty();
}

int32_t TSyncSendEmailLogic::QueuedMails() {
  std::lock_guard<std::mutex> L(CritSec);
  return static_cast<int32_t>(Store.size());
}

void TSyncSendEmailLogic::CheckIfNeedToSendDigest(TDateTime Reference, bool Force,
                                                  bool SettingsChanged, bool FromScheduler) {
  if (InCheckIfNeedToSendDigest || !RunsInMainThread()) return;
  InCheckIfNeedToSendDigest = true;
  struct TGuard {
    bool& B;
    ~TGuard() { B = false; }
  } Guard{InCheckIfNeedToSendDigest};
  const tProgramSettings& PS = ProgramSettings;
  if (QuorvantaApp && PS.EmailDailySummary && FromScheduler) {
    const TDateTime N = Now(), Today = std::floor(N);
    if (N - Today >= PS.DailySummaryTime && Today + PS.DailySummaryTime > LastStatusSentAt) {
      SendDailyStatus();
      LastStatusSentAt = N;
    }
  }
  std::lock_guard<std::mutex> L(CritSec);
  if (Store.empty()) return;
  if (SettingsChanged) {
    if (ProgramSettings.DigestInterval == 0)
      SendNextDigestAt = 0;
    else
      SendNextDigestAt = std::min(SendNextDigestAt, CalcNextDigestTime(ProgramSettings, Now()));
  }
  if (!Force && SendNextDigestAt > Reference) return;
  SendDigestLocked();
}

void TSyncSendEmailLogic::SendDigestLocked() {
  const tProgramSettings& R = ProgramSettings;
  const bool UseHTML = R.HTMLEmail || AtLeastOneEmailisHTML;
  const UnicodeString LineStart = UseHTML ? u"<tr><td>" : u"";
  const UnicodeString LineEnd = UseHTML ? u"</td></tr>" : u"";
  const UnicodeString Cell = UseHTML ? u" &nbsp;</td><td>&nbsp; " : u" / ";
  const UnicodeString Br = UseHTML ? u"<br>" : u"";
  const auto H = [UseHTML](const char16_t* S) { return UseHTML ? UnicodeString(S) : u""; };
  std::vector<UnicodeString> B;
  if (UseHTML)
    for (const UnicodeString& L : HtmlHead)
      B.push_back(L);
  B.push_back(Product + VersionSuffix() + u" Zusammenfassung" + Br);
  B.push_back(Br);
  const UnicodeString Computer = MailComputerName();
  if (!Computer.empty()) B.push_back(u"Computername: " + Html(Computer, UseHTML) + Br);
  B.push_back(Br);
  if (UseHTML) {
    B.push_back(SeparatorLine(true) +
                u"<a name=\"ov\">Übersicht der ausgeführten Profile</a>:<br>");
    B.push_back(u"<table border=\"0\">");
  } else {
    B.push_back(SeparatorLine(false) + u"Übersicht der ausgeführten Profile:");
  }
  bool Important = false;
  for (size_t i = 0; i < Store.size(); ++i) {
    const TStoredMail& M = Store[i];
    const UnicodeString Odd = i % 2 ? H(u"<font color=\"#800000\">") : UnicodeString();
    const UnicodeString OddEnd = i % 2 ? H(u"</font>") : UnicodeString();
    const UnicodeString I = IntToStr(int64_t(i));
    B.push_back(LineStart + Odd + IntToStr(int64_t(i + 1)) + OddEnd + Cell +
                (UseHTML ? u"<a href=\"#de" + I + u"\">" : UnicodeString()) +
                DateTimeToStr(M.Time) + H(u"</a>") + Cell + Odd + Html(M.Subject, UseHTML) +
                OddEnd + LineEnd);
    if (M.Problem && !Important) {
      // A later mail of the same profile without a problem clears it.
      bool Cleared = false;
      for (size_t j = i + 1; j < Store.size(); ++j)
        if (Store[j].ProfileName == M.ProfileName && !Store[j].Problem) Cleared = true;
      Important = !Cleared;
    }
  }
  if (UseHTML) B.push_back(u"</table></font>");
  for (size_t i = 0; i < Store.size(); ++i) {
    TStoredMail& M = Store[i];
    B.push_back(SeparatorLine(UseHTML));
    if (i > 0) B.push_back(SeparatorLine(UseHTML));
    const UnicodeString N = IntToStr(int64_t(i + 1)), I = IntToStr(int64_t(i));
    if (UseHTML) {
      B.push_back(u"<br><font " + UnicodeString(i % 2 ? u"color=\"#800000\" " : u"") +
                  u"face=\"Courier New,Courier\"><b>" + N + u" &nbsp; &nbsp; <a  id=\"de" + I +
                  u"\" href=\"#ov\">" + DateTimeToStr(M.Time) + u"</a> &nbsp; &nbsp; " +
                  Html(M.Subject, true) + u"</b></font><br><br>");
      if (!M.IsHTML) {
        M.Body = HtmlLine(Html(M.Body, true));
        M.IsHTML = true;
      }
    } else {
      B.push_back(PadLeft(N, 3) + u"     " + DateTimeToStr(M.Time) + u"     " + M.Subject);
    }
    B.push_back(M.Body);
  }
  B.push_back(Br);
  B.push_back(SeparatorLine(UseHTML));
  B.push_back(UseHTML ? UnicodeString(u"<font face=\"Courier New,Courier\">Ende der "
                                      u"Zusammenfassung.</font>")
                      : UnicodeString(u"Ende der Zusammenfassung."));
  B.push_back(Br);
  if (UseHTML) B.push_back(u"</body></html>");

  bool Sent = false;
  try {
    TMailMessage Msg;
    Msg.To = Addresses(DigestRecipients);
    Msg.BodyType = UseHTML ? "text/html" : "text/plain";
    Msg.Body = UTF8Encode(JoinLines(B));
    Msg.Priority = Important ? TMailPriority::Highest : TMailPriority::Normal;
    Msg.Subject = UTF8Encode(u"[" + Product + VersionSuffix() + u"] Zusammenfassung" +
                             (Computer.empty() ? UnicodeString() : u" - " + Computer));
    Transmit(Msg);
    Sent = true;
  } catch (...) {
    // Kept for the next check; the fifth failure in a row drops it.
  }
  FailedAttempts = Sent ? 0 : FailedAttempts + 1;
  if (Sent || FailedAttempts >= 5) {
    Store.clear();
    DigestRecipients.clear();
    FailedAttempts = 0;
    AtLeastOneEmailisHTML = false;
  }
}

void TSyncSendEmailLogic::SendDailyStatus() {
  try {
    const tProgramSettings& R = ProgramSettings;
    if (R.EmailRecipients.str().find(u'@') == UnicodeString::npos) return;
    std::lock_guard<std::mutex> L(CritSec);
    const bool UseHTML = R.HTMLEmail;
    const UnicodeString LineStart = UseHTML ? u"<tr><td>" : u"";
    const UnicodeString LineEnd = UseHTML ? u"</td></tr>" : u"";
    const UnicodeString Cell = UseHTML ? u" &nbsp;</td><td>&nbsp; " : u" / ";
    const UnicodeString Br = UseHTML ? u"<br>" : u"";
    std::vector<UnicodeString> RunFine, RunError, NotRun, Running, Unscheduled;
    const TDateTime RefTime = Now();
    for (const auto& [Name, Opt] : StoredProfileOptions()) {
      const UnicodeString Report = OptionsStringLastReport(Opt, Name);
      const TDateTime LastRun = OptionsStringLastRun(Opt);
      const UnicodeString Entry = (LastRun > 30000 ? DateTimeToStr(LastRun) : UnicodeString()) +
                                  Cell + Html(Name, UseHTML) + Cell + Html(Report, UseHTML);
      if (OptionsStringDisabled(Opt) || !OptionsStringRunsAutomatically(Opt))
        Unscheduled.push_back(Entry);
      else if (RefTime - LastRun >= 1)
        (ProfileRunning && ProfileRunning(Name) ? Running : NotRun).push_back(Entry);
      else
        (ResultTextMeansFailure(Report) ? RunError : RunFine).push_back(Entry);
    }
    const struct {
      const char16_t* Heading;
      const std::vector<UnicodeString>* List;
      bool Always, Section;
    } Rows[] = {
        {u"Erfolgreich ausgeführte Profile", &RunFine, true, true},
        {u"Mit Fehlern ausgeführte Profile", &RunError, true, true},
        {u"Nicht abgeschlossene, laufende Profile", &Running, false, true},
        {u"Nicht ausgeführte Profile mit Termin", &NotRun, true, true},
        {u"Profile ohne Termin", &Unscheduled, true, false},
    };
    std::vector<UnicodeString> B;
    if (UseHTML)
      for (const UnicodeString& Line : HtmlHead)
        B.push_back(Line);
    B.push_back(Product + VersionSuffix() + u" Tagesbericht" + Br);
    B.push_back(Br);
    const UnicodeString Computer = MailComputerName();
    if (!Computer.empty()) B.push_back(u"Computername: " + Html(Computer, UseHTML) + Br);
    B.push_back(Br);
    B.push_back(u"24-Stunden-Statistik:" + Br);
    if (UseHTML) B.push_back(u"<table border=\"0\">");
    for (const auto& Row : Rows) {
      if (!Row.Always && Row.List->empty()) continue;
      const UnicodeString Count = IntToStr(int64_t(Row.List->size()));
      if (UseHTML) {
        B.push_back(LineStart + Row.Heading + u": " + Cell + Count + LineEnd);
      } else {
        UnicodeString H = Row.Heading;
        H = H.size() > 40 ? H.substr(0, 40) : H + UnicodeString(40 - H.size(), u' ');
        B.push_back(H + u": " + Count);
      }
    }
    if (UseHTML) B.push_back(u"</table>");
    B.push_back(Br);
    for (const auto& Row : Rows) {
      if (!Row.Section || Row.List->empty()) continue;
      const UnicodeString Count = IntToStr(int64_t(Row.List->size()));
      if (UseHTML) {
        B.push_back(SeparatorLine(true) + u"<a name=\"ov\">" + Row.Heading + u"</a>: " + Count +
                    u"<br>");
        B.push_back(u"<table border=\"0\">");
      } else {
        B.push_back(SeparatorLine(false) + Row.Heading + u": " + Count);
      }
      for (size_t i = 0; i < Row.List->size(); ++i)
        B.push_back(LineStart + (UseHTML && i % 2 ? u"<font color=\"#800000\">" : u"") +
                    (*Row.List)[i] + (UseHTML && i % 2 ? u"</font>" : u"") + LineEnd);
      if (UseHTML) B.push_back(u"</table>");
    }
    if (UseHTML) B.push_back(u"</font>");
    B.push_back(SeparatorLine(UseHTML));
    B.push_back(Br);
    B.push_back(UseHTML
                    ? UnicodeString(u"<font face=\"Courier New,Courier\">Ende des Berichts</font>")
                    : UnicodeString(u"Ende des Berichts"));
    B.push_back(Br);
    if (UseHTML) B.push_back(u"</body></html>");
    TMailMessage M;
    M.To = Addresses(SplitCommas(ProcessRecipients(R)));
    M.BodyType = UseHTML ? "text/html" : "text/plain";
    M.Body = UTF8Encode(JoinLines(B));
    M.Subject = UTF8Encode(u"[" + Product + VersionSuffix() + u"] Tagesbericht" +
                           (Computer.empty() ? UnicodeString() : u" - " + Computer));
    Transmit(M);
  } catch (...) {
    // The daily status that cannot go out ends silently.
  }
}

void TSyncSendEmailLogic::SendEmail(tProfileRunInfo& Run, tProfileSummaryInfo& Summary,
                                    tSyncProfileRun* Profile) {
  tProgramSettings& PS = ProgramSettings;
  try {
    LoadMailSettings(PS);
  } catch (const std::exception&) {
    // The settings loaded before stay.
  }
  const bool UseHTML = PS.HTMLEmail;
  const int64_t Opt = PackEmailOptions(PS);
  Summary.CompileInformation();
  // The report's steps go into the run's log, reopened when the run has
  // closed it already, and closed again at the end.
  TTextFile& Log = ThreadRunLog();
  bool Reopened = false;
  if (!Log.IsOpen() && !Run.Logfilename.empty() && FileExistsLong(Run.Logfilename)) {
    if (Log.FileName() != Run.Logfilename) Log.AssignFile(Run.Logfilename);
    Reopened = Log.Append() && Log.IsOpenForOutput();
    if (!Reopened) (void)Log.IOResult();
  }
  struct TCloseLog {
    TTextFile& Log;
    bool Reopened;
    ~TCloseLog() {
      if (Reopened) Log.CloseFile();
    }
  } CloseLog{Log, Reopened};
  const bool LogOpen = Log.IsOpenForOutput();
  const auto LogLine = [&](const UnicodeString& S) {
    if (LogOpen) Log.Writeln(S);
  };

  // Recipients.
  std::vector<UnicodeString> Rcpt;
  const UnicodeString Override = TrimLeadingBlanksW(UTF8DecodeLenient(Summary.OverrideRecipients));
  if (!Override.empty()) {
    Rcpt = SplitCommas(Override);
    if (Summary.AddRecipients)
      for (const UnicodeString& E : SplitCommas(PS.EmailRecipients.str()))
        Rcpt.push_back(E);
  } else {
    Rcpt = SplitCommas(PS.EmailRecipients.str());
  }
  LogLine(u"");
  LogLine(u"Die Benachrichtigungs-E-Mail wird vorbereitet.");
  LogLine(u"Empfänger      : " + JoinCommas(Rcpt));
  if (Rcpt.empty()) {
    LogLine(u"** FEHLER ** : Keine Empfänger für die E-Mail angegeben.");
    return;
  }

  // Error mark and the error-only recipients.
  bool GotFailedPaths = false, WithoutDeletions = false;
  for (const auto& R : Summary.Runs) {
    GotFailedPaths = GotFailedPaths || HasEntries(R->FailedPaths.get());
    WithoutDeletions = WithoutDeletions || R->RunningWithoutDeletions;
  }
  bool Mark = Summary.ErrorHasOccurred || WithoutDeletions || GotFailedPaths ||
              (Summary.ReallyRunningScheduled && !Summary.Scheduled &&
               !ShellParameters().ScheduledRunnerProcess);
  std::vector<UnicodeString> To;
  for (UnicodeString E : Rcpt) {
    if (E[0] == u'-') {
      if (!Mark) continue;
      E = Trim(E.substr(1));
    }
    if (!E.empty()) To.push_back(E);
  }
  if (To.empty()) {
    LogLine(u"Keine Empfänger für diesen Bericht (nur bei Fehlern).");
    return;
  }

  // Digest or at once.
  const bool Digest =
      PS.DigestInterval > 0 && (!Mark || !PS.ErrorsNotInDigest) && Override.empty() &&
      ((Summary.ReallyRunningScheduled && SchedulerRunning && SchedulerRunning()) ||
       (QuorvantaApp &&
        (QuorvantaApp->RunningSeveralProfiles ||
         (QuorvantaApp->parRunProfiles && QuorvantaApp->parRunProfiles->Count() > 1))));

  std::unique_lock<std::mutex> SendLock;
  if (!RunsInMainThread()) {
    LogLine(u"Waiting to send email at " + TimeToStr(Now()));
    SendLock = std::unique_lock<std::mutex>(SendEmailCritSect());
    LogLine(u"Now sending email at " + TimeToStr(Now()));
  }
  int32_t JobID;
  size_t StoredBefore;
  {
    std::lock_guard<std::mutex> L(CritSec);
    JobID = NextJobID++;
    StoredBefore = Store.size();
  }
  const UnicodeString Job = IntToStr(int64_t(JobID));

  // Subject.
  UnicodeString Subject = Summary.Name + u": " +
                          ((Opt >> 49 & 1) ? (Mark ? UnicodeString(u"FEHLER")
                                                   : UnicodeString(u"Erfolgreich ausgeführt."))
                                           : Run.LastRunReport);
  if (const size_t Cr = Subject.find_first_of(u"\r\n"); Cr != UnicodeString::npos)
    Subject.erase(Cr);

  // Body.
  const UnicodeString LineStart = UseHTML ? u"<tr><td>" : u"";
  const UnicodeString LineEnd = UseHTML ? u"</td></tr>" : u"";
  const UnicodeString Cell = UseHTML ? u"</td><td>" : u"";
  const UnicodeString RightAlign = UseHTML ? u"<p align=\"right\">" : u"";
  const UnicodeString LinkEnd = UseHTML ? u"</a>" : u"";
  const uint16_t LabelWidth = UseHTML ? 1 : 35;
  const auto T = [UseHTML](const UnicodeString& S) { return Html(S, UseHTML); };
  std::vector<UnicodeString> B;
  if (UseHTML) {
    if (Digest)
      B.push_back(StoredBefore % 2 ? u"<font color=\"#800000\" face=\"Courier New,Courier\">"
                                   : u"<font face=\"Courier New,Courier\">");
    else
      for (const UnicodeString& L : HtmlHead)
        B.push_back(L);
  }
  const size_t FirstConverted = B.size();
  if (!Digest) {
    B.push_back(Product + VersionSuffix() + u" Bericht\r\n");
    const UnicodeString Computer = MailComputerName();
    if (!Computer.empty()) B.push_back(u"Computername: " + T(Computer) + u"\r\n");
  }
  B.push_back(u"Profil     : " + T(Summary.Name));
  const TDateTime Started = Summary.StartedAt;
  const TDateTime Ended = Summary.Runs.empty() ? 0 : Summary.Runs.back()->EndedAt;
  if (Started > 30000) B.push_back(u"Anfangszeit: " + DateTimeToStr(Started));
  B.push_back(u"Endzeit    : " + DateTimeToStr(Ended > Started ? Ended : Now()));

  const size_t NRuns = Summary.Runs.size();
  if (NRuns > 1) {
    B.push_back(u"");
    if (UseHTML) {
      B.push_back(SeparatorLine(true) + u"<a name=\"ov" + Job + u"\">ÜBERSICHT</a>:");
      B.push_back(u"<table border=\"0\">");
    } else {
      B.push_back(SeparatorLine(false) + u"ÜBERSICHT:");
    }
    bool Attempts = false, Parts = false;
    for (size_t i = 0; i < NRuns; ++i) {
      const tProfileRunInfo& R = *Summary.Runs[i];
      const UnicodeString Link =
          UseHTML ? u"<a href=\"#de" + Job + u"_" + IntToStr(int64_t(i)) + u"\">" : UnicodeString();
      if (R.PartNumber <= 1) {
        B.push_back(LineStart + Link + u"Durchlauf Nr. " + IntToStr(int64_t(R.RunNumber)) +
                    u" um " + DateTimeToStr(R.StartedAt) + LinkEnd + u": " + Cell +
                    T(R.LastRunReport) + LineEnd);
      } else {
        const UnicodeString Label =
            (R.ThisPartIsAnAttempt ? u"VERSUCH " : u"TEIL ") + IntToStr(int64_t(R.PartNumber));
        (R.ThisPartIsAnAttempt ? Attempts : Parts) = true;
        B.push_back(LineStart + RightAlign + Link + PadLeft(Label, LabelWidth) + LinkEnd + u": " +
                    Cell + T(R.LastRunReport) + LineEnd);
      }
    }
    if (UseHTML) B.push_back(u"</table>");
    B.push_back(SeparatorLine(UseHTML));
    if (!(Opt >> 49 & 1))
      Subject += u" (" + IntToStr(int64_t(NRuns)) + u" " +
                 (Attempts ? u"Versuche"
                  : Parts  ? u"Teile"
                           : u"Durchläufe") +
                 u")";
  }

  for (size_t i = 0; i < NRuns; ++i) {
    const tProfileRunInfo& R = *Summary.Runs[i];
    if (R.EmailSent) continue;
    if (NRuns > 1) {
      B.push_back(u"");
      const UnicodeString Link = UseHTML ? u"<a id=\"#de" + Job + u"_" + IntToStr(int64_t(i)) +
                                               u"\" href=\"#ov" + Job + u"\">"
                                         : UnicodeString();
      if (R.PartNumber <= 1) {
        B.push_back(Link + u"Durchlauf Nr. " + IntToStr(int64_t(R.RunNumber)) + LinkEnd);
        if (R.StartedAt > 30000) B.push_back(u"Anfangszeit: " + DateTimeToStr(R.StartedAt));
        if (R.EndedAt > R.StartedAt) B.push_back(u"Endzeit    : " + DateTimeToStr(R.EndedAt));
      } else {
        B.push_back(Link + (R.ThisPartIsAnAttempt ? u"VERSUCH " : u"TEIL ") +
                    IntToStr(int64_t(R.PartNumber)) + LinkEnd);
      }
    }
    if (i + 1 == NRuns && R.WillBeReRun && !(Opt >> 49 & 1)) Subject += u" - wird erneut gestartet";
    B.push_back(u"\r\nZusammenfassung: " + T(R.LastRunReport));
    if (R.ErrorShouldBeShown) {
      if (!R.LastErrorMsg.empty()) B.push_back(T(R.LastErrorMsg));
      if (!R.NotStartedMsg.empty()) B.push_back(T(R.NotStartedMsg));
    } else if (R.LastRunReport.find(u"Nicht gestartet") != UnicodeString::npos &&
               !R.NotStartedMsg.empty()) {
      B.push_back(T(R.NotStartedMsg));
    }
    if (R.IncompleteDiskFull) {
      B.push_back(u"Es konnten nicht alle Dateien in einem Durchgang auf das Medium kopiert "
                  u"werden.\r\n");
      Mark = true;
    }
    if (HasEntries(R.FailedPaths.get())) {
      B.push_back(u"Zugriff auf diese Pfade war nicht möglich:");
      for (int32_t k = 0; k < R.FailedPaths->Count(); ++k)
        B.push_back(T(R.FailedPaths->Strings(k)));
      B.push_back(u"");
    }
    if (R.RunningWithoutDeletions)
      B.push_back(u"\r\nDas Profile wurde ohne Löschen von Dateien und Ordnern ausgeführt (siehe "
                  u"Logdatei).");
    B.push_back(u"\r\nDetaillierte Ergebnisse\r\n-----------------------");
    B.push_back(T(R.GetResults(&R == &Run ? Profile : nullptr)));
    if (&R == &Run && Profile && !Profile->ExceptionReport.empty())
      B.push_back(T(Profile->ExceptionReport));
    if (HasEntries(R.ErrorList.get()) || HasEntries(R.PermErrorList.get())) {
      B.push_back(u"(Zugriffs-)Fehler bei " + T(Summary.Name) + u":");
      if (HasEntries(R.ErrorList.get())) B.push_back(T(ListText(R.ErrorList.get(), 100)));
      if (HasEntries(R.PermErrorList.get())) B.push_back(T(ListText(R.PermErrorList.get(), 100)));
    }
    if (Summary.SendActionsLog && HasEntries(R.ActionsLog.get()))
      B.push_back(u"\r\nAusgeführte Aktionen\r\n-----------------------\r\n" +
                  T(ListText(R.ActionsLog.get(), INT32_MAX)));
    if (NRuns > 1) {
      B.push_back(u"");
      B.push_back(SeparatorLine(UseHTML));
    }
  }

  B.push_back(u"\r\nProfilbeschreibung\r\n-----------------------\r\n" +
              T(Summary.ProfileInfosPlainText) + u"\r\n");
  if (Summary.VerificationResults && Summary.VerificationResults->Count() > 0)
    B.push_back(T(Summary.VerificationResults->Text()));
  if (Summary.RunningStartupProfile) {
    B.push_back(u"\r\nDas Profil läuft als Login-Profil");
  } else if (Summary.RunningShutdownProfile) {
    B.push_back(u"\r\nDas Profil läuft als Logout-Profil");
  } else if (ShellParameters().ScheduledRunnerProcess) {
    B.push_back(u"\r\nDas Profil wird in einem separaten Prozess vom Timer ausgeführt.");
  } else if (Summary.ReallyRunningScheduled && TimerStatusText) {
    bool Problem = false;
    B.push_back(u"\r\nTimer-Status\r\n-----------------------\r\n" + T(TimerStatusText(Problem)) +
                u"\r\n");
    Mark = Mark || Problem;
  } else if (!Summary.ReallyRunningScheduled) {
    B.push_back(u"\r\nDas Profil ist manuell gestartet worden.");
  }
  if ((Opt >> 48 & 1) && HasEntries(Run.FilteredItems.get()))
    B.push_back(u"\r\nGefiltert (durch Filter, nicht durch Maske)\r\n"
                u"---------------------------------------------------\r\n" +
                T(ListText(Run.FilteredItems.get(), INT32_MAX)));
  if (UseHTML) {
    for (size_t i = FirstConverted; i < B.size(); ++i) {
      if (B[i] == u"<table border=\"0\">") {
        while (i < B.size() && B[i] != u"</table>")
          ++i;
        continue;
      }
      B[i] = HtmlLine(B[i]);
    }
    B.push_back(Digest ? u"</font>" : u"</font></body></html>");
  }
  const TMailPriority Priority = Mark ? TMailPriority::Highest : TMailPriority::Normal;

  if (Digest) {
    {
      std::lock_guard<std::mutex> L(CritSec);
      TStoredMail M;
      M.Body = JoinLines(B);
      M.Subject = Subject;
      M.ProfileName = Summary.Name;
      M.Problem = Mark;
      M.IsHTML = UseHTML;
      M.Time = Now();
      if (Store.empty()) {
        SendNextDigestAt = CalcNextDigestTime(PS, Now());
        AtLeastOneEmailisHTML = UseHTML;
      } else if (UseHTML) {
        AtLeastOneEmailisHTML = true;
      }
      Store.push_back(M);
      for (const UnicodeString& E : To)
        if (std::find(DigestRecipients.begin(), DigestRecipients.end(), E) ==
            DigestRecipients.end())
          DigestRecipients.push_back(E);
      std::sort(DigestRecipients.begin(), DigestRecipients.end());
    }
    LogLine(u"Email has been added to the digest.");
    if (Mark) {
      LogLine(u"Sending digest now due to high importance.");
      SendLock = {};
      CheckIfNeedToSendDigest(Now(), true, false, false);
    }
    return;
  }

  // Attachments.
  TMailMessage M;
  std::vector<UnicodeString> TempFiles;
  struct TTempCleanup {
    std::vector<UnicodeString>& Files;
    ~TTempCleanup() {
      for (const UnicodeString& F : Files)
        DeleteFileLong(F);
    }
  } Cleanup{TempFiles};
  const auto Attach = [&](const UnicodeString& Path) {
    M.Attachments.push_back({UTF8Encode(Path), UTF8Encode(ExtractFileNameAny(Path))});
    B.push_back(T(u"Logdatei als Anlage beigefügt.: " + Path));
  };
  if (PS.EmailLogfile) {
    if (LogOpen) Log.Flush();
    for (const auto& RP : Summary.Runs) {
      const tProfileRunInfo& R = *RP;
      if (Summary.NoLogFileAttach || R.LastRunReport == NothingToDo || R.Logfilename.empty() ||
          !FileExistsLong(R.Logfilename))
        continue;
      try {
        const int64_t Size = GetFileSizeTimeName(R.Logfilename);
        if (Size >= 0 && Size < 2097152) {
          Attach(R.Logfilename);
          continue;
        }
        const UnicodeString Zip = R.Logfilename + u".zip";
        TZipArchive A;
        std::string Err;
        if (!A.Open(UTF8Encode(Zip), true, Err) ||
            !A.AddFileRange(UTF8Encode(R.Logfilename),
                            UTF8Encode(ExtractFileNameAny(R.Logfilename)), 0, -1, TZipAddOptions(),
                            Err) ||
            !A.Close(Err))
          throw Exception(UTF8DecodeLenient(Err));
        if (GetFileSizeTimeName(Zip) < 6291456) {
          TempFiles.push_back(Zip);
          Attach(Zip);
        } else {
          DeleteFileLong(Zip);
          B.push_back(T(u"Log file too large to attach: " + R.Logfilename));
        }
      } catch (const std::exception& E) {
        const auto* Ex = dynamic_cast<const Exception*>(&E);
        B.push_back(T(u"Error attaching " + R.Logfilename + u": " +
                      (Ex ? Ex->Message() : UTF8DecodeLenient(E.what()))));
      }
    }
  }
  const UnicodeString Extra = PS.EmailAttachFile.str();
  if (!Trim(Extra).empty() && !Summary.EmailDontAttachFile && FileExistsLong(Extra))
    M.Attachments.push_back({UTF8Encode(Extra), UTF8Encode(ExtractFileNameAny(Extra))});
  if (!M.Attachments.empty())
    M.MultipartPreamble =
        UseHTML ? "This is an HTML email." : "This is multi-part message in MIME format.";

  M.To = Addresses(To);
  M.Subject = UTF8Encode(Subject);
  M.BodyType = UseHTML ? "text/html" : "text/plain";
  M.Body = UTF8Encode(JoinLines(B));
  M.Priority = Priority;
  LogLine(u"Verbindung mit " + PS.EmailSMTPServer.str());
  LogLine(u"E-Mail wird versendet.");
  try {
    Transmit(M);
  } catch (const std::exception& E) {
    const auto* Ex = dynamic_cast<const Exception*>(&E);
    const UnicodeString Why = Ex ? Ex->Message() : UTF8DecodeLenient(E.what());
    if (LogOpen && Run.LastRunReport != NothingToDo)
      Log.Write(u"\r\n*** DER E-MAIL-VERSAND IST FEHLGESCHLAGEN ***\r\nAbsender : " +
                PS.EmailSenderEmail.str() + u"\r\nEmpfänger: \r\n" + JoinCommas(To) +
                u"\r\nFehlermeldung: " + ReplaceAll(Why, u"\r\n", u"") + u"\"\r\n");
    throw;
  }
  LogLine(u"E-Mail-Versand erfolgreich.");
}

TSyncSendEmailLogic* GlobalSendEmailLogic() {
  return GlobalSlot().get();
}

void CreateGlobalSendEmailLogic() {
  if (GlobalSlot()) return;
  GlobalSlot() = std::make_unique<TSyncSendEmailLogic>();
  SetNotificationMailSender(
      [](tProfileRunInfo& Run, tProfileSummaryInfo& Summary, tSyncProfileRun& P) {
        if (TSyncSendEmailLogic* L = GlobalSendEmailLogic()) L->SendEmail(Run, Summary, &P);
      });
}

void FreeGlobalSendEmailLogic() {
  SetNotificationMailSender(nullptr);
  GlobalSlot().reset();
}
