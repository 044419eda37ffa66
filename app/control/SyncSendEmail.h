// The one mail object of the process: the mail account of the program
// settings turned into an SMTP connection, the run report mails (sent at
// once or kept for the digest), the digest with its timing, the service
// status and the test mail. Every mail goes out through the SMTP client of
// the net library, one at a time in the process.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "DateUtils.h"
#include "SmtpClient.h"
#include "SysUtils.h"

struct tProgramSettings;
class tProfileRunInfo;
class tProfileSummaryInfo;
class tSyncProfileRun;
class TTextFile;
class TStringList;

// The connection the mail account asks for. Port: a number, 25 when the
// text is none; one outside 0 .. 65535 raises. TLS choice 0 is plain text
// except on port 465 and except with a password, which never goes over
// clear text (STARTTLS is then required).
TSmtpSettings MailConnectionSettings(const tProgramSettings& R);
// The recipients of "EmailRecipients" as comma text: empty entries
// dropped, the "-" of error-only recipients taken off.
UnicodeString ProcessRecipients(const tProgramSettings& R);
// The mail settings lines for a log; the password never.
void LogMailSettings(TTextFile& F, const tProgramSettings& R, const TStringList* Recipients);
// The next time the digest is due after Now (interval and base of R).
TDateTime CalcNextDigestTime(const tProgramSettings& R, TDateTime Now);

class TSyncSendEmailLogic {
public:
  TSyncSendEmailLogic() = default;
  // Sends what waits in the digest store first.
  ~TSyncSendEmailLogic();
  TSyncSendEmailLogic(const TSyncSendEmailLogic&) = delete;
  TSyncSendEmailLogic& operator=(const TSyncSendEmailLogic&) = delete;

  // The run report of Summary, sent at once or stored for the digest.
  // Raises when it could not be sent (the runs then stay unreported); a
  // report without recipients is only logged.
  void SendEmail(tProfileRunInfo& Run, tProfileSummaryInfo& Summary, tSyncProfileRun* Profile);
  // Empty when the test mail went out, else why not.
  UnicodeString SendTestEmail();
  // A problem nobody may be watching; failures are ignored.
  void SendServiceStatusEmail(const UnicodeString& Msg);
  // Sends the digest when it is due (or Force); only in the main thread.
  void CheckIfNeedToSendDigest(TDateTime Reference, bool Force, bool SettingsChanged,
                               bool FromScheduler);
  bool DigestStoreEmpty();
  int32_t QueuedMails();
  // The 24-hour overview of every stored profile; failures end it silently.
  void SendDailyStatus();

  // What the layers above lend: whether the scheduler of the process runs,
  // and its timer status text (IsProblem set when it is off).
  std::function<bool()> SchedulerRunning;
  std::function<UnicodeString(bool& IsProblem)> TimerStatusText;
  // Whether the scheduler runs the profile of that name now.
  std::function<bool(const UnicodeString& Name)> ProfileRunning;
  // When the daily status mail went out last (0: not yet).
  TDateTime LastStatusSentAt = 0;

private:
  struct TStoredMail {
    UnicodeString Body, Subject, ProfileName;
    bool Problem = false, IsHTML = false;
    TDateTime Time = 0;
  };
  // Sends M through the account of the program settings.
  void Transmit(TMailMessage& M);
  void SendDigestLocked();

  std::mutex CritSec; // digest store and job numbers
  std::vector<TStoredMail> Store;
  std::vector<UnicodeString> DigestRecipients; // sorted, no duplicates
  TDateTime SendNextDigestAt = 0;
  bool AtLeastOneEmailisHTML = false;
  bool InCheckIfNeedToSendDigest = false;
  int32_t FailedAttempts = 0;
  int32_t NextJobID = 0;
};

// The process's mail object: made at start, freed (digest sent) at the end.
TSyncSendEmailLogic* GlobalSendEmailLogic();
void CreateGlobalSendEmailLogic();
void FreeGlobalSendEmailLogic();
