#include "ProfileForSyncApp.h"

#include "Basics.h"
#include "CommandLine.h"
#include "QVGlobal.h"
#include "QVUtils.h"
#include "SyncProfileSettingsDefaults.h"

namespace {
// Seconds as days, the unit of the time stamps.
constexpr double Sec = 1.0 / 86400.0;
// Per-file console lines on long runs: at most this often.
constexpr double FileLineInterval = 0.25 * Sec;
} // namespace

tSyncProfileForSyncApp::tSyncProfileForSyncApp() = default;
tSyncProfileForSyncApp::tSyncProfileForSyncApp(const UnicodeString& n) : tSyncProfileRun(n) {}
tSyncProfileForSyncApp::~tSyncProfileForSyncApp() = default;

UnicodeString tSyncProfileForSyncApp::ConsoleLine(const UnicodeString& Text) const {
  return u"[" + Name + u"]: " + Text;
}

void tSyncProfileForSyncApp::NotifyWriteLn(const UnicodeString& s) {
  TCriticalSectionLock L(FCS);
  if (s == FPrevWriteLnMsg) return;
  ConsoleMessage(ConsoleLine(s));
  FPrevWriteLnMsg = s;
  LastProgressWriteLnAtUTC = NowUTC();
}

void tSyncProfileForSyncApp::NotifyVariousStatus(const UnicodeString& Msg, bool ForceSend) {
  (void)ForceSend;
  if (NoReporting) return;
  NotifyWriteLn(Msg);
}

void tSyncProfileForSyncApp::NotifyPreparatoryStep(int32_t NumStep, int32_t TotalSteps,
                                                   int64_t EntriesFound, const UnicodeString& Msg,
                                                   bool CancelIsSkip, bool EndOfProfile,
                                                   bool CanSkip) {
  (void)CancelIsSkip, (void)EndOfProfile, (void)CanSkip;
  if (NoReporting) return;
  const UnicodeString S =
      EntriesFound < 1
          ? u"Vorbereitung, Schritt " + IntToStr(NumStep) + u" von " + IntToStr(TotalSteps)
          : u"Einlesen ... " + IntToStr(EntriesFound) + u" Einträge";
  NotifyWriteLn(Msg.empty() || Msg == u"Erstellen der Dateiliste" ? S : Msg);
}

void tSyncProfileForSyncApp::NotifyCopyingFile(const UnicodeString& Name,
                                               const UnicodeString& FullName) {
  (void)Name;
  if (NoReporting) return;
  // One line per file floods the console on large trees: a few a second.
  const TDateTime Now = NowUTC();
  {
    TCriticalSectionLock L(FCS);
    if (Now - LastFileLineAtUTC < FileLineInterval) return;
    LastFileLineAtUTC = Now;
  }
  ConsoleMessage(ConsoleLine(u"Kopiere " + FullName));
}

void tSyncProfileForSyncApp::NotifyProcessingFile(const UnicodeString& Text,
                                                  TFileCopyClass* Copier) {
  (void)Copier;
  if (NoReporting || Text == u"Das Ende der Kopiervorgänge wird abgewartet") return;
  NotifyWriteLn(Text);
}

bool tSyncProfileForSyncApp::EnquireLogging() {
  return (ProgramSettings.Logging & 15) != 0;
}

UnicodeString tSyncProfileForSyncApp::EnquireLogPath() {
  return CommandLineState.LogFile.empty() ? UnicodeString(ProgramSettings.LogFolder)
                                          : CommandLineState.LogFile;
}

int32_t tSyncProfileForSyncApp::EnquireLogPathNameFormula() {
  return CommandLineState.LogFile.empty() ? ProgramSettings.Logging : 0;
}

int64_t tSyncProfileForSyncApp::EnquireBufSize() {
  return ProgramSettings.BufSize * 1024;
}
