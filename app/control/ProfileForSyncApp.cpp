/*
 * Connects a profile's run with the program around it: notices of the engine become console lines,
 * run-log lines, progress messages to the scheduler and posts to a progress address, while its
 * questions are answered from the settings, the command line and the application object. Each
 * notice builds its text, then passes it through a pace or a repeat test before it goes out, as
 * files and entries arrive far faster than anyone can read. The run thread and the main thread's
 * timer both get here, so FCS guards the shared texts and time stamps, while messages and posts go
 * out after it is released. Calls queued with the application carry the run's address and have to
 * be dropped before the run is freed.
 */
#include "ProfileForSyncApp.h"

#include <unistd.h>

#include <algorithm>

#include "Basics.h"
#include "CommandLineState.h"
#include "ConfigLocation.h"
#include "ConsoleApplication.h"
#include "JobDetailsUpload.h"
#include "QVAnsiStringUtils.h"
#include "QVFileCopy.h"
#include "QVGlobal.h"
#include "QVUtils.h"
#include "QVUtilsConfig.h"
#include "QVUtilsSettings.h"
#include "QVUtilsSystem.h"
#include "SyncAppBase.h"
#include "SyncFileCopy.h"
#include "SyncFileStuffTexts.h"
#include "SyncFileStuffUrls.h"
#include "SyncSendEmail.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncProfileEvents.h"
#include "SyncProfileSharedClass.h"
#include "SyncMultiCom.h"
#include "SyncResults.h"
#include "TextFiles.h"
#include "Threads.h"

namespace {
// Days, the unit of the time stamps, per second.
constexpr double Sec = 1.0 / 86400.0;
// The build number of the log header.
constexpr const char16_t* BuildNumber = u"1";
} // namespace

// Sends T to the progress-status URL when one is set and its interval has
// passed.
void tSyncProfileForSyncApp::PostProgress(const UnicodeString& T) {
  // Without an address nothing is posted and the stamp stays as it was.
  if (SendProgressStatusURL.empty()) return;
  const TDateTime Now = NowUTC();
  // An interval of 0 or less means 60 s. The stamp moves only when something is posted, so a text
  // that comes too early is dropped and not queued.
  const int32_t Every = SendProgressEverySeconds > 0 ? SendProgressEverySeconds : 60;
  if (Now - LastHTTPProgressSentAtUTC <= Every * Sec) return;
  PostEventNotification(26, 0, T, Name, this, "Progress");
  LastHTTPProgressSentAtUTC = Now;
}

// True when a scheduler shows this run's progress, whether the run is a process of its own or a
// thread. Progress messages are sent only then; NotifyPreparatoryStep otherwise just writes
// console lines.
bool tSyncProfileForSyncApp::IsRunnerSide() const {
  return CommandLineState.ReportProgressToScheduler || StartedInThread;
}

// Does nothing without a message link, so callers need no test of their own before sending.
void tSyncProfileForSyncApp::SendMultiComProgress(const UnicodeString& T, bool ShowCancel,
                                                  bool Completed, TDateTime Since, bool CanSkip) {
  if (dmMultiCom)
    dmMultiCom->SendCommandW(mcProgress, Name, T, ShowCancel, RunID, Completed, Since, CanSkip,
                             mcAllClients);
}

tSyncProfileForSyncApp::tSyncProfileForSyncApp() = default;
tSyncProfileForSyncApp::tSyncProfileForSyncApp(const UnicodeString& n) : tSyncProfileRun(n) {}
tSyncProfileForSyncApp::~tSyncProfileForSyncApp() {
  // The end of a runner's run goes to its scheduler while this layer still
  // exists: the engine's own destructor would find only its no-op notices.
  // A run thread reports its end itself.
  if (CommandLineState.ReportProgressToScheduler && !StartedInThread) {
    // An exception that leaves a destructor ends the program, so a failed finish is only told on
    // the console.
    try {
      DoSomeFinishingThings(true);
    } catch (const std::exception& E) {
      ConsoleMessage(u"[" + Name + u"]: " + UTF8DecodeLenient(E.what()));
    }
  }
  // No queued call may reach this run once it is gone; the other runs'
  // calls stay.
  if (QuorvantaApp) QuorvantaApp->ClearUpdateTimerCallList(this);
}

// The run's address is the key of the queued call. CallViaUpdateTimer keeps one entry for each
// key, so registering again while the entry is there only restarts the timer, and the function
// queued first is the one that runs.
void tSyncProfileForSyncApp::NotifyFunctionToBeCalledByProgressTimer(std::function<void()> Fc) {
  if (QuorvantaApp)
    QuorvantaApp->CallViaUpdateTimer(std::move(Fc), this);
  else
    tSyncProfileRun::NotifyFunctionToBeCalledByProgressTimer(std::move(Fc));
}

// The timer's round holds the queue's lock until it is over. Called from another thread, this
// returns only when no call of this run is still being made.
void tSyncProfileForSyncApp::DropProgressTimerCalls() {
  if (QuorvantaApp) QuorvantaApp->ClearUpdateTimerCallList(this);
}

UnicodeString tSyncProfileForSyncApp::ConsoleLine(const UnicodeString& Text) const {
  return u"[" + Name + u"]: " + Text;
}

// Frees the list NotifyStartPass handed out, so that pointer is void afterwards. The byte position
// goes back to 0, else the small positions of the next pass would look like no progress.
void tSyncProfileForSyncApp::Reset(bool KeepPrelogBuffer, bool KeepTravIfContinuous,
                                   bool CanLeaveItemsForNextPart) {
  tSyncProfileRun::Reset(KeepPrelogBuffer, KeepTravIfContinuous, CanLeaveItemsForNextPart);
  ListToFree.reset();
  LastTotalProgress = 0;
}

void tSyncProfileForSyncApp::NotifyWriteLn(const UnicodeString& s) {
  TCriticalSectionLock L(FCS);
  // Only a direct repeat is dropped: the texts A, B, A give three lines. The text is remembered
  // even when the console is kept short.
  if (s == FPrevWriteLnMsg) return;
  if (ConsoleShowsRunDetails()) ConsoleMessage(ConsoleLine(s));
  FPrevWriteLnMsg = s;
  LastProgressWriteLnAtUTC = NowUTC();
}

void tSyncProfileForSyncApp::NotifyWarningLn(const UnicodeString& s) {
  if (ConsoleShowsRunDetails()) ConsoleWarning(ConsoleLine(s));
}

// Lines that come too early are lost, not delayed. The stamp is shared with the total progress
// line, so whichever comes first takes the slot.
void tSyncProfileForSyncApp::FileLine(const UnicodeString& Text) {
  const TDateTime Now = NowUTC();
  {
    TCriticalSectionLock L(FCS);
    if (Now - LastFileLineAtUTC < FileLineIntervalSec * Sec) return;
    LastFileLineAtUTC = Now;
  }
  if (ConsoleShowsRunDetails()) ConsoleMessage(ConsoleLine(Text));
}

void tSyncProfileForSyncApp::NotifyCopyingFile(const UnicodeString& Name,
                                               const UnicodeString& FullName) {
  (void)Name;
  // Counted ahead of the test below, so that SummaryText has its figure even for a run without
  // reporting.
  ++FilesCopiedCount;
  if (QuorvantaApp == nullptr || NoReporting) return;
  // One line per file would flood the console on large trees: a few a second.
  FileLine((txtCopying.empty() ? UnicodeString(u"Kopiere") : txtCopying) + u" " + FullName);
}

void tSyncProfileForSyncApp::NotifyDeletingFile(bool ShowStatus, const UnicodeString& Path,
                                                const UnicodeString& FileName) {
  (void)ShowStatus, (void)Path, (void)FileName;
  // Deletions get no console line here; the count serves SummaryText when the run made no results.
  ++FilesDeletedCount;
}

// Grants a send and takes its slot in one step, so two threads cannot both send for the same
// interval. With Seconds at 10 and a last send at 12:00:00, a call at 12:00:08 gets false and one
// at 12:00:11 gets true. Always skips the wait but still moves the stamp, which delays the paced
// messages that follow.
bool tSyncProfileForSyncApp::PaceDue(bool Always, int32_t Seconds) {
  // The run thread and the main thread's progress timer both send: the
  // stamp is read and set under the lock, the message sent outside it.
  TCriticalSectionLock L(FCS);
  const TDateTime Now = NowUTC();
  if (!Always && Now - LastProgressSentAtUTC <= Seconds * Sec) return false;
  LastProgressSentAtUTC = Now;
  return true;
}

void tSyncProfileForSyncApp::NotifyProcessingFile(const UnicodeString& Text, TFileCopyClass* Copier,
                                                  bool HideFileStuff, bool HideFileProgress,
                                                  bool SendProgress, bool SendViaMultiCom,
                                                  bool SendAlways) {
  (void)HideFileStuff, (void)HideFileProgress, (void)SendProgress;
  if (QuorvantaApp == nullptr || NoReporting) return;
  UnicodeString Msg = ProgressPrefix + Text;
  if (Copier && !Copier->CurrentActivityPercentage.empty())
    Msg += u" (" + Copier->CurrentActivityPercentage + u")";
  Status(Msg);
  // PaceDue stands first, so the slot is taken even when a later condition stops the message.
  if (PaceDue(SendAlways, 10) && SendViaMultiCom && IsRunnerSide() && !Msg.empty())
    SendMultiComProgress(Msg, true, false, 0, true);
  // This waiting text is shown as status and may be sent, but gets no console line.
  if (Msg != u"Das Ende der Kopiervorgänge wird abgewartet") NotifyWriteLn(Msg);
}

void tSyncProfileForSyncApp::NotifyVariousStatus(const UnicodeString& Msg, bool ForceSend) {
  if (QuorvantaApp == nullptr || NoReporting) return;
  const UnicodeString M = ProgressPrefix + Msg;
  Status(M);
  // A forced message ignores the pace and is also sent as one that must not be skipped.
  if (PaceDue(ForceSend, 3) && IsRunnerSide() && !M.empty())
    SendMultiComProgress(M, true, false, 0, !ForceSend);
  NotifyWriteLn(M);
  PostProgress(M);
}

// Picks one text out of three: the message given, the count of entries read, or the step number.
// On the runner's side it goes to the scheduler, the progress address and the console, each with
// its own pace; elsewhere only a console line is written. CanSkip false overrides the pace and the
// repeat test.
void tSyncProfileForSyncApp::NotifyPreparatoryStep(int32_t NumStep, int32_t TotalSteps,
                                                   int64_t EntriesFound, const UnicodeString& Msg,
                                                   bool CancelIsSkip, bool EndOfProfile,
                                                   bool CanSkip) {
  (void)CancelIsSkip;
  if (QuorvantaApp == nullptr || NoReporting) return;
  // With 1200 entries the text is "Einlesen ... 1200 Einträge"; with 0 entries at step 2 of 5 it
  // is "Vorbereitung, Schritt 2 von 5".
  const bool Counting = EntriesFound >= 1;
  const UnicodeString S =
      Counting ? ProgressPrefix + u"Einlesen ... " + IntToStr(EntriesFound) + u" Einträge"
               : ProgressPrefix + u"Vorbereitung, Schritt " + IntToStr(NumStep) + u" von " +
                     IntToStr(TotalSteps);
  if (!IsRunnerSide()) {
    // Entry counts come fast while a tree is read: a few lines a second.
    const bool FromMsg = !Msg.empty() && Msg != u"Erstellen der Dateiliste";
    // Only the entry counts are thinned out. Steps and messages all go on to NotifyWriteLn, which
    // drops direct repeats.
    if (!FromMsg && Counting) {
      TCriticalSectionLock L(FCS);
      const TDateTime Now = NowUTC();
      if (Now - LastCountLineAtUTC < FileLineIntervalSec * Sec) return;
      LastCountLineAtUTC = Now;
    }
    NotifyWriteLn(FromMsg ? Msg : S);
    return;
  }
  UnicodeString T = S;
  bool Completed = false, ShowCancel = true;
  // The text "Erstellen der Dateiliste" counts as no message, so the count or step stays visible
  // while the list is built. Completed can become true only with a message of its own, and a
  // TotalSteps of -1 marks the final one, which offers no cancel.
  if (!Msg.empty() && Msg != u"Erstellen der Dateiliste") {
    T = ProgressPrefix + Msg;
    Completed = EndOfProfile && !NeverCommunicateEndOfProfile;
    ShowCancel = TotalSteps != -1;
  }
  // An interval of 0 means no waiting: entry counts are sent as they come, the other texts are
  // held to StepIntervalSec.
  const double I = Counting ? 0 : StepIntervalSec;
  bool Post = false, Send = false;
  {
    TCriticalSectionLock L(FCS);
    const TDateTime Now = NowUTC();
    // Post and Send are decided apart, since PostProgress keeps an interval of its own.
    // FPrevSendMsg changes only on a send, so a text held back by the pace still counts as new
    // when it comes again.
    if (!CanSkip || T != FPrevSendMsg) {
      Post = true;
      if (!CanSkip || I == 0 || Now - LastProgressSentAtUTC > I * Sec) {
        Send = true;
        LastProgressSentAtUTC = Now;
        FPrevSendMsg = T;
      }
    }
    // The console has its own last text and stamp. A line can thus appear although the message was
    // held back, and the other way round.
    if (ConsoleShowsRunDetails() && (!CanSkip || T != FPrevWriteLnMsg) &&
        (!CanSkip || I == 0 || Now - LastProgressWriteLnAtUTC > I * Sec)) {
      // A text of two parts becomes two console lines, so that each carries the profile's name.
      // Character 1 is looked for before the line feed, only the first separator splits, and a CR
      // ahead of the line feed is left out.
      const size_t One = T.find(u'\x01');
      const size_t Lf = T.find(u'\n');
      if (One != UnicodeString::npos) {
        ConsoleMessage(ConsoleLine(T.substr(0, One)));
        ConsoleMessage(ConsoleLine(T.substr(One + 1)));
      } else if (Lf != UnicodeString::npos) {
        ConsoleMessage(ConsoleLine(T.substr(0, Lf > 0 && T[Lf - 1] == u'\r' ? Lf - 1 : Lf)));
        ConsoleMessage(ConsoleLine(T.substr(Lf + 1)));
      } else {
        ConsoleMessage(ConsoleLine(T));
      }
      LastProgressWriteLnAtUTC = Now;
      FPrevWriteLnMsg = T;
    }
  }
  // Sent outside the lock: the end of a run waits for its confirmation.
  if (Send) SendMultiComProgress(T, ShowCancel, Completed, LastRun, CanSkip);
  if (Post) PostProgress(T);
  if (Completed) ProfileCompletedMsgSent = true;
  // The final message: the scheduler has it before the run goes on.
  if (TotalSteps == -1 && dmMultiCom) {
    // The main thread handles what is queued for it before it blocks in the wait below.
    if (IsCurrentThreadMain()) ConsoleApplication().ProcessMessages();
    dmMultiCom->WaitUntilMessagesDelivered();
  }
}

void tSyncProfileForSyncApp::NotifyUpdateTotalCopyingProgress(tSyncResults* ASR, int64_t Position) {
  const int64_t Total = TotalBytesToCopy;
  // A file that grew while it was copied can push the position past the planned total; the text
  // then stays at 100 percent.
  if (Total > 0 && Position > Total) Position = Total;
  // The exchange stores the new position and yields the old one in a single step, so of two
  // threads reporting the same position only one goes on. It comes before the reporting test
  // because SummaryText uses the value as its byte count when there are no results.
  const int64_t Last = LastTotalProgress.exchange(Position);
  if (Position <= Last || QuorvantaApp == nullptr || NoReporting) return;
  UnicodeString Plain =
      Total > 0 ? FormatByteSize(Position) + u" von " + FormatByteSize(Total) + u" (" +
                      FloatToStrFixed2(double(Position) / double(Total) * 100.0, 6, 2) + u"%)"
                : SizeText(Position, true);
  if (ASR) {
    const int64_t Files = int64_t(ASR->FilesCopiedL2R.load()) + ASR->FilesCopiedR2L.load();
    const int64_t ToCopy = int64_t(LeftFileCountToCopy.load()) + RightFileCountToCopy.load();
    // The planned number of files is named only when it is known to be above 0.
    Plain += u", " + IntToStr(Files) +
             (ToCopy > 0 ? u" von " + IntToStr(ToCopy) : UnicodeString()) + u" Dateien";
  }
  UnicodeString Extra;
  {
    // Other notices replace both texts at any time, so they are joined into a copy under the lock.
    TCriticalSectionLock L(FCS);
    Extra = FileProgressText + (ETAText.empty() ? UnicodeString() : u", " + ETAText);
  }
  const UnicodeString P = ProgressPrefix + Plain;
  PostProgress(Plain);
  // Taken again only after PostProgress, which must not hold up the threads waiting for the lock.
  TCriticalSectionLock L(FCS);
  const TDateTime Now = NowUTC();
  // Progress and per-file lines share one pace: a few lines a second.
  if (CopyingIntervalSec <= 0 || Now - LastFileLineAtUTC > CopyingIntervalSec * Sec) {
    if (ConsoleShowsRunDetails()) ConsoleMessage(ConsoleLine(u"Kopiert " + P + Extra));
    LastFileLineAtUTC = LastProgressWriteLnAtUTC = Now;
  }
  // The run log has a pace of its own and gets the text without the progress prefix.
  if (ThreadRunLogOpen() && Now - LastProgressLogAtUTC > LogProgressIntervalSec * Sec) {
    ThreadLogLine(u"Kopiert " + Plain + Extra);
    LastProgressLogAtUTC = Now;
  }
  if (P != LastMultiProgressString || Now - LastProgressSentAtUTC > 10 * Sec) {
    LastMultiProgressString = P;
    LastProgressSentAtUTC = Now;
  }
}

void tSyncProfileForSyncApp::NotifyUpdateFileCopyingProgress(int64_t Position, int64_t Total) {
  // Small files pass too quickly for a part of their own.
  const bool Show = Total >= 1048576 && Position < Total;
  TCriticalSectionLock L(FCS);
  // Begins with a comma because it is appended directly to the total's text.
  FileProgressText = Show ? u", Datei " + FormatByteSize(Position) + u" von " +
                                FormatByteSize(Total) + u" (" +
                                IntToStr(int64_t(double(Position) / double(Total) * 100)) + u"%)"
                          : UnicodeString();
}

void tSyncProfileForSyncApp::NotifyUpdateETA(const UnicodeString& sETA) {
  TCriticalSectionLock L(FCS);
  ETAText = sETA;
}

// The run keeps ownership of the list. The caller's pointer holds until the next pass starts,
// Reset is called or the run is freed.
TStringList* tSyncProfileForSyncApp::NotifyStartPass() {
  ListToFree = std::make_unique<TStringList>();
  LastTotalProgress = 0;
  return ListToFree.get();
}

void tSyncProfileForSyncApp::NotifyLogHeader() {
  TTextFile& Log = ThreadRunLog();
  Log.Writeln(ProgramProductName + u" v" + UTF8Decode(QV_VERSION) + u", build " + BuildNumber +
              u" (64-bit) CL");
  Log.Writeln();
  const UnicodeString Computer = GetComputerNameText();
  if (!Computer.empty()) Log.Writeln(u"Computername: " + Computer);
  // The effective user decides, so a program started through sudo is logged as "Admin".
  Log.Writeln(u"Benutzername: " + GetUserNameForDisplay() + u"  " +
              (geteuid() == 0 ? u"(Admin)" : u"(nicht Admin)"));
  Log.Writeln();
}

// Explains at the end of the log whether a notification mail was to be expected and from which
// settings. Without the full epilogue nothing is written.
void tSyncProfileForSyncApp::NotifyLogFileAboutToClose(bool FullEpilog) {
  if (!FullEpilog) return;
  TTextFile& Log = ThreadRunLog();
  // The bits as the texts below use them: 1 for mail at all, 2 for scheduled starts, 4 for manual
  // ones. A value of 5 tells a scheduled run "AUS" and a manual one "AN".
  const int64_t Opt = PackEmailOptions(ProgramSettings);
  auto OnOff = [](bool B) { return UnicodeString(B ? u"AN" : u"AUS"); };
  Log.Writeln(u"E-Mail-Benachrichtigungseinstellungen:");
  if ((Opt & 1) == 0) {
    Log.Writeln(u"E-Mail-Benachrichtigung ist AUS.");
  } else {
    if (ReallyRunningScheduled)
      Log.Writeln(u"Profil wurde durch Timer gestartet, und die Benachrichtigung für "
                  u"timergesteuerte Starts ist " +
                  OnOff(Opt & 2) + u".");
    else
      Log.Writeln(u"Profil wurde manuell gestartet, und die Benachrichtigung für manuelle "
                  u"Starts ist " +
                  OnOff(Opt & 4) + u".");
    // Compared with fixed German wordings below, so changing a report text where it is set also
    // changes which explanation the log gives.
    const UnicodeString R = LastRunReport;
    // Tested first: a run that did its action is logged as executed even when errors occurred.
    if (ActionWasInvoked)
      Log.Writeln(u"Profil wurde ausgeführt, und die E-Mail sollte versandt werden, falls die "
                  u"obigen Optionen entsprechend eingestellt sind.");
    else if (R == u"kann nicht auf linken Dateipfad zugreifen" || HadAccessProblems ||
             ErrorHasOccurred() || RunningWithoutDeletions ||
             UpperCase(R).find(u"FEHLER") != UnicodeString::npos || R == u"Zugriffsproblem" ||
             R == u"kann nicht auf rechten Dateipfad zugreifen")
      Log.Writeln(u"Profil wurde aufgrund von Fehlern nicht ausgeführt, und die E-Mail sollte "
                  u"versandt werden, falls die obigen Optionen entsprechend eingestellt sind.");
    else
      Log.Writeln(u"Profil wurde nicht ausgeführt, und keine E-Mail sollte versandt werden.");
    Log.Writeln();
    Log.Writeln(u"Diese Einstellungen wurden gespeichert in:");
    Log.Writeln(UsingIniFile ? ConfigurationFileName
                             : u"Windows Registrierschlüssel:" + SettingsRegistryKey);
    Log.Writeln();
    LogMailSettings(Log, ProgramSettings, nullptr);
  }
  Log.Write(u"\n\n" + UnicodeString(66, u'-') + u"\n\n");
  Log.Writeln();
}

// Moves the log to the default folder. True only when another folder was really adopted; a log
// file named on the command line or a LockLogFolder setting rules the move out.
bool tSyncProfileForSyncApp::NotifyFindWriteableLogFolder() {
  if (!CommandLineState.LogFile.empty() || !ReadSettingString(u"LockLogFolder", u"Main").empty())
    return false;
  const UnicodeString Candidate = CleanPathDelims(DefaultLogFolder(false));
  // The default folder is already the one in use, so there is nothing to move to.
  if (Candidate == UnicodeString(ProgramSettings.LogFolder)) return false;
  // The same rule as for the configured folder: root's own only.
  if (const UnicodeString Why = RootFolderRefusal(Candidate, u"log", u"logs"); !Why.empty()) {
    ConsoleError(Why);
    return false;
  }
  if (!MakeSurePrivatePathExists(Candidate)) return false;
  ProgramSettings.LogFolder = Candidate;
  // With a log path on the command line the new folder holds for this process only and the stored
  // setting stays untouched.
  if (CommandLineState.LogPath.empty()) WriteSettingValue(u"LogFolder", Candidate, u"Main");
  return true;
}

bool tSyncProfileForSyncApp::EnquireLogging() {
  // Any of the four lowest bits switches logging on; a value of 16 alone leaves it off.
  return (ProgramSettings.Logging & 15) != 0;
}

// A log file from the command line takes the place of the folder. EnquireLogPathNameFormula
// returns 0 in the same case, and the two conditions have to stay alike, or a name formula would
// be applied to a complete file name.
UnicodeString tSyncProfileForSyncApp::EnquireLogPath() {
  return CommandLineState.LogFile.empty() ? UnicodeString(ProgramSettings.LogFolder)
                                          : CommandLineState.LogFile;
}

int32_t tSyncProfileForSyncApp::EnquireLogPathNameFormula() {
  return CommandLineState.LogFile.empty() ? ProgramSettings.Logging : 0;
}

// Hands over the profile's name and marks the call as coming from a run, which makes a new check
// announce itself on the console. Without an application object the engine's own answer counts.
bool tSyncProfileForSyncApp::InternetConnectionCheckOK(bool Unattended) {
  if (!QuorvantaApp) return tSyncProfileRun::InternetConnectionCheckOK(Unattended);
  return QuorvantaApp->InternetConnectionCheckOK(Unattended, true, RunID, LastRun, Name);
}

namespace {

// The account's log-in; a port that is none is named, not replaced.
TSftpLogin AccountLogin(const TConfigAccount& A, const std::atomic<bool>* Abort) {
  TSftpLogin L;
  L.User = A.User;
  L.Password = A.Pass;
  L.KeyFile = A.PrivateKey;
  L.PassPhrase = A.PrivateKeyPass;
  L.Abort = Abort;
  // An empty port keeps the default 22 of TSftpLogin.
  if (!A.Port.empty()) {
    int64_t Port = 0;
    // Tested while still 64 bits wide: cut to 16 bits, 70000 would pass as port 4464.
    if (!TryStrToInt64(A.Port, Port) || Port < 1 || Port > 65535)
      throw Exception(u"setting ConfigAccPort of section Main is no port: " + A.Port);
    L.Port = uint16_t(Port);
  }
  return L;
}

} // namespace

// Empty when there is no application object to hold an account.
UnicodeString tSyncProfileForSyncApp::EnquireOnlineConfigURL() {
  return QuorvantaApp ? QuorvantaApp->ConfigAccount().OnlineConfigURL : UnicodeString();
}

// Reached becomes true as soon as the server took the log-in, even when the writing then raises.
// The caller can so tell a server it never got into from one that refused the file. The run's
// abort flag ends the waits.
void tSyncProfileForSyncApp::SendRunningJobDetails(const UnicodeString& Url, const AnsiString& Text,
                                                   bool& Reached) {
  if (!QuorvantaApp) return;
  SFTPUploadStream(Url, Text, AccountLogin(QuorvantaApp->ConfigAccount(), EnquireAbortFlag()),
                   &Reached);
}

void tSyncProfileForSyncApp::DeleteRunningJobDetails(const UnicodeString& Url) {
  if (!QuorvantaApp) return;
  // Not ended by the run's abort flag: a stopped run removes its details too.
  SFTPDeleteFile(Url, AccountLogin(QuorvantaApp->ConfigAccount(), nullptr));
}

int64_t tSyncProfileForSyncApp::EnquireBufSize() {
  // The setting counts KiB. It is widened before the multiplication, as 2097152 KiB would already
  // exceed 32 bits.
  return int64_t(ProgramSettings.BufSize) * 1024;
}

UnicodeString tSyncProfileForSyncApp::SummaryText(int64_t ElapsedMs, int32_t Errors) const {
  // The run's results count what was done; the host's notifications count
  // what was tried, so they stand in only for a run that made no results.
  int64_t Copied = FilesCopiedCount, Deleted = FilesDeletedCount, Bytes = LastTotalProgress;
  // A start of several parts or tries reports what all of them did.
  const tSyncResults* const Totals = ResultsOfThisStart();
  // The totals of the whole start come first, then the results of this run, and the host's
  // counters last. The member is written with this because the local SR hides it.
  const tSyncResults* const SR = Totals ? Totals : this->SR.get();
  if (SR) {
    Copied = int64_t(SR->FilesCopiedL2R) + SR->FilesCopiedR2L;
    Deleted = int64_t(SR->FilesDeletedL) + SR->FilesDeletedR;
    Bytes = SR->BytesCopiedL2R + SR->BytesCopiedR2L;
  }
  // Conflicts neither copy replaced wait for the user: the line says so.
  UnicodeString Left;
  // Those the last try left, as the exit code tells them.
  if (const int32_t C = this->SR ? this->SR->Conflicts.load() : 0; C > 0)
    Left = IntToStr(C) + (C == 1 ? u" conflict" : u" conflicts") + u" left to resolve, ";
  // A block-level update brings a file in step by writing only its changed
  // slices: both figures are told where they differ.
  UnicodeString Written;
  // With 10 MB brought in step and 9 MB of them skipped, the line adds the 1 MB really written.
  // Where both sizes round to the same text the addition is left out, and the max keeps a larger
  // skipped figure from giving a negative size.
  if (SR && SR->TotalBytesSkippedInPartialUpdating > 0) {
    Written = FormatByteSize(std::max<int64_t>(0, Bytes - SR->TotalBytesSkippedInPartialUpdating));
    Written = Written == FormatByteSize(Bytes) ? UnicodeString() : u" (" + Written + u" written)";
  }
  // The conflicts part ends with its own comma, so it vanishes without trace when empty. An
  // elapsed time of 12340 ms ends the line as "12.3 s".
  return u"Summary: " + IntToStr(Copied) + u" files copied, " + IntToStr(Deleted) + u" deleted, " +
         FormatByteSize(Bytes) + u" copied" + Written + u", " + IntToStr(Errors) + u" errors, " +
         Left + FloatToStrFixed2(double(ElapsedMs) / 1000.0, 1, 1) + u" s";
}

// Lets code that knows only the base class make a further profile of this program's own kind; the
// caller owns the result.
std::unique_ptr<tSyncProfileRun> tProfile::CreateNewProfile() {
  return Create<tProfile>();
}

// The summary is printed even where the console is kept short, unlike the log file's name, which
// also needs a started log and a file that exists.
void tSyncProfileForSyncApp::PrintSummary(int64_t ElapsedMs, int32_t Errors) const {
  ConsoleMessage(ConsoleLine(SummaryText(ElapsedMs, Errors)));
  // The outcome in the run's words (a rebuilt database, an incomplete run)
  // belongs to a run's end line even where the console is kept short.
  if (!LastRunReport.empty()) ConsoleMessage(ConsoleLine(u"Result: " + LastRunReport));
  // Where the run's details are: its own file, by its final name (not on
  // a scheduler's console, kept to a run's start and end).
  if (ConsoleShowsRunDetails() && LoggingStarted && !LogFileName.empty() &&
      FileExistsLong(LogFileName))
    ConsoleMessage(ConsoleLine(u"Log file: " + StripLoginFromPath(LogFileName, false)));
}
