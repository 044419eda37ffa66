// Services of the preparation that the scan, the copy engine and the
// protocol layers call: destination folders with their bookkeeping, the
// names collected for the report, the pause of the extra scanning threads
// for memory saving, and the reports of a side that cannot be reached.
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "QVUtils.h"
#include "QVUtilsConfig.h"
#include "QVUtilsSystem.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfilePrepClass.h"
#include "SyncProfileSettingsDefaults.h"
#include "SysUtils.h"
#include "SysUtilsW.h"
#include "UserIO.h"

namespace {

UnicodeString TrueOrFalse(bool B) {
  return B ? u"TRUE" : u"FALSE";
}

// Bits 0x20 and 0x2000 of the logging options: the detailed trace.
bool DetailedTrace() {
  const int32_t Opt = ProgramSettings.Logging;
  return (Opt & 0x20) != 0 && (Opt & 0x2000) != 0 && ThreadRunLogOpen();
}

UnicodeString TimeOfDayMs() {
  const TDateTime Now = ::Now();
  const double Frac = Now - static_cast<int64_t>(Now);
  int64_t Ms = static_cast<int64_t>(Frac * 86400000.0 + 0.5);
  char Buf[32];
  std::snprintf(Buf, sizeof Buf, "%02d:%02d:%02d.%03d", int(Ms / 3600000), int(Ms / 60000 % 60),
                int(Ms / 1000 % 60), int(Ms % 1000));
  return UTF8Decode(AnsiString(Buf));
}

} // namespace

std::atomic<tSyncProfilePrep::TAddIgnoreActionFunc> tSyncProfilePrep::AddIgnoreActionHook{nullptr};
std::atomic<tSyncProfilePrep::TSetIgnoreValidThruFunc> tSyncProfilePrep::SetIgnoreValidThruHook{
    nullptr};

// ---------------------------------------------------------------------------
// Destination folders

bool tSyncProfilePrep::SyncMakeSurePathExists(const UnicodeString& Path, int32_t& Counter,
                                              bool isRight, bool DoIgnore) {
  Checkpoint("MakePath");
  const bool Trace = DetailedTrace();
  if (Trace) LogLine(TimeOfDayMs() + u": SyncMakeSurePathExists(" + DisplayPath(Path) + u")");
  UnicodeString P = Path;
  const bool Remote = isRight ? RightIsFTP : LeftisFTP;
  if (FilenameEncryption && FoldernameEncryption && isRight)
    P = PossiblyEncryptPath(UnicodeString(), P, true, true, Remote ? u"/" : u"\\", nullptr, false);
  bool Result = false;
  // Copier threads share the run's folder counters: count here, add at once.
  int32_t Made = 0;
  struct TAddMade {
    int32_t& Made;
    int32_t& Counter;
    ~TAddMade() {
      if (Made) std::atomic_ref<int32_t>(Counter).fetch_add(Made);
    }
  } AddMade{Made, Counter};
  if (Remote) {
    Checkpoint("MakePathFTP1");
    tQVFolderTraverse* T = isRight ? TrueRightTraverser : TrueLeftTraverser;
    if (!T) T = isRight ? RightTraverser : LeftTraverser;
    if (T && !T->Capabilities().Local) {
      Result = T->MakeSurePathExists(P, Made, false, !DoIgnore);
    } else {
      LogLine(u"Could not verify folder " + DisplayPath(P) + u", isRight=" + TrueOrFalse(isRight));
    }
    Checkpoint("MakePathFTP2");
  } else {
    Checkpoint("MakePath1");
    const TMonitorValidFunc Valid = MonitorValidHook.load();
    const auto MonitorValid = [&](const char16_t* Tag) {
      return TheMonitorThread && (!Valid || Valid(TheMonitorThread, Tag));
    };
    int32_t IgnoreEntry = 0;
    const TAddIgnoreActionFunc AddIgnore = AddIgnoreActionHook.load();
    if (DoIgnore && !UsingRealTimeFolderList && AddIgnore && MonitorValid(u"R1"))
      IgnoreEntry = AddIgnore(TheMonitorThread, 1, P, isRight);
    // The ignore entry expires in 10 s, also when the creation raised.
    const auto Expire = [&] {
      const TSetIgnoreValidThruFunc SetValid = SetIgnoreValidThruHook.load();
      if (IgnoreEntry != 0 && SetValid && MonitorValid(u"R2"))
        SetValid(TheMonitorThread, IgnoreEntry, ::Now() + 1.0 / 8640);
    };
    Checkpoint("MakePath2");
    try {
      Result = ::MakeSurePathExists(P, Made, CreatedFolders.get());
    } catch (const std::exception&) {
      Expire();
      if (!DoIgnore) throw;
      Result = false;
    }
    Checkpoint("MakePath3");
    if (!Result) {
      const uint64_t Code = MakeSurePathError;
      LogLine(u"Unable to create folder " + DisplayPath(P) + u", error code " +
              IntToStr(int64_t(Code)) + u": " + SysErrorText(int64_t(Code), true));
      if (FileExistsLong(P) && !DirectoryExistsLong(P))
        LogLine(u"The item exists as a file, not as a folder.");
    }
    Expire();
  }
  if (Trace)
    LogLine(TimeOfDayMs() + u": SyncMakeSurePathExists done. Result=" + TrueOrFalse(Result));
  Checkpoint("MakePathX");
  return Result;
}

// ---------------------------------------------------------------------------
// Collected names

void tSyncProfilePrep::AddFilteredFile(const UnicodeString& Path, tQVFolderTraverse* theTraverser,
                                       bool DuplicatesCanOccur) {
  (void)theTraverser;
  if (!FilteredItems) return;
  {
    TCriticalSectionLock Hold(FilteredItems->CS());
    if (DuplicatesCanOccur && FilteredItems->IndexOf(Path) >= 0) return;
    const int32_t n = FilteredItems->Count();
    if (n < 100)
      FilteredItems->Add(Path);
    else if (n == 100)
      FilteredItems->Add(u"etc.");
  }
  FilteredByTraverser.fetch_add(1);
}

void tSyncProfilePrep::AddCorrectedFile(const UnicodeString& fn) {
  {
    std::lock_guard<std::mutex> L(FCollectedListsLock);
    if (!CorrectedFiles)
      CorrectedFiles = std::make_unique<TThreadsafeStringList>(u"CorrectedFiles");
  }
  CorrectedFiles->Add(fn);
}

void tSyncProfilePrep::AddInvalidFile(const UnicodeString& fn) {
  {
    std::lock_guard<std::mutex> L(FCollectedListsLock);
    if (!InvalidFiles) InvalidFiles = std::make_unique<TThreadsafeStringList>(u"InvalidFiles");
  }
  InvalidFiles->Add(fn);
}

// ---------------------------------------------------------------------------
// Memory saving

void tSyncProfilePrep::HandleMemorySaving(bool Force, bool WithMemReport) {
  (void)WithMemReport;
  const int64_t Now = TickCount64Offset();
  if (!Force && Now - LastSaveMemoryTick < 5000) return;
  if (InCloudDoubleCheckCloudCacheHoles.load() > 0) return;
  const auto Wants = [](tQVFolderTraverse* T) {
    TInternetTraverserMark* M = AsInternetTraverser(T);
    return M && M->CanSaveMemory();
  };
  if (!Wants(TrueLeftTraverser) && !Wants(TrueRightTraverser)) return;
  try {
    PauseExtraThreads = true;
    // Bounded: 30 rounds of 100 ms.
    for (int32_t i = 0; i < 30; ++i) {
      if (PausedExtraThreadCount.load() == AliveExtraThreadCount.load()) break;
      if (DoEnquireAborting(false, false)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (PausedExtraThreadCount.load() != AliveExtraThreadCount.load() && ThreadRunLogOpen()) {
      LogLine(u"*** FAILED TO PAUSE EXTRA THREADS ***");
      LogThreadCPs();
    }
  } catch (...) {
    PauseExtraThreads = false;
    LastSaveMemoryTick = TickCount64Offset();
    throw;
  }
  PauseExtraThreads = false;
  LastSaveMemoryTick = TickCount64Offset();
}

// ---------------------------------------------------------------------------
// A side that cannot be reached

namespace {
// How a side's base that could not be used is, in words: " is missing.",
// " is empty." or " cannot be read: ..."; Refused when this user may not
// read it.
UnicodeString SideState(bool Remote, const UnicodeString& Path, const UnicodeString& TravMsg,
                        bool& Refused) {
  Refused = false;
  if (!Remote) {
    const std::string N = Native(Path);
    struct stat St {};
    if (::stat(N.c_str(), &St) != 0) {
      if (errno == ENOENT) return u" is missing.";
      Refused = errno == EACCES;
    }
    DIR* D = ::opendir(N.c_str());
    if (!D && errno == EACCES) Refused = true;
    if (D) {
      bool Any = false;
      // Bounded: "." and ".." are the only names passed over.
      for (int i = 0; i < 3 && !Any; ++i) {
        const dirent* E = ::readdir(D);
        if (!E) break;
        Any = std::strcmp(E->d_name, ".") != 0 && std::strcmp(E->d_name, "..") != 0;
      }
      ::closedir(D);
      if (!Any) return u" is empty.";
    }
  }
  return u" cannot be read" + (TravMsg.empty() ? UnicodeString() : u": " + TravMsg) + u".";
}

void ReportPathInaccessible(tSyncProfilePrep& P, bool IsRight, bool ShowMessage, bool CanRetry,
                            const UnicodeString& Path) {
  const UnicodeString Text = IsRight ? u"Kann nicht auf rechten Dateipfad zugreifen"
                                     : u"Kann nicht auf linken Dateipfad zugreifen";
  const UnicodeString Short = IsRight ? u"kann nicht auf rechten Dateipfad zugreifen"
                                      : u"kann nicht auf linken Dateipfad zugreifen";
  tQVFolderTraverse* T = IsRight ? P.RightTraverser : P.LeftTraverser;
  const UnicodeString TravMsg = tQVFolderTraverse::ErrorMsgOf(T);
  if (!P.RunningUnattended) P.NotifyErrorSound();
  // The right side's message is composed in the main thread only; the
  // left one's waits to be shown later.
  if (((ShowMessage && !P.RunningUnattended) || !CanRetry || !P.RetryFileList) &&
      (!IsRight || IsMainThread)) {
    P.TraverserErrorMsg = Text + u":\n" + PathForDisplay(Path) + u"\n" + TravMsg;
    if (IsMainThread && !P.RunningUnattended) {
      GlobalWarningNoLog(P.TraverserErrorMsg);
      P.TraverserErrorMsg.clear();
    }
    P.EnoughErrorsShown = true;
  }
  const bool Stopping = P.DoEnquireAborting(false, false);
  if (Stopping)
    P.LastRunReport = u"Operation abgebrochen";
  else if (!P.NotStartedMsg.empty())
    P.LastRunReport = P.NotStartedMsg + u" (" + Short + u")";
  else
    P.LastRunReport = Short;
  P.LastRunReportSet = true;
  tSyncProfilePrep::LogLine(Text + u": " + StripLoginFromPath(Path, true));
  if (!TravMsg.empty()) tSyncProfilePrep::LogLine(TravMsg);
  if (T && T->InOutRes() != 0)
    tSyncProfilePrep::LogLine(u"FEHLER " + IntToStr(int64_t(T->InOutRes())) + u": " +
                              SysErrorText(T->InOutRes(), true));
  P.Failed = true;
  P.HadAccessProblems = true;
  if (P.NotStartedMsg.empty()) P.NotStartedMsg = Short;
  // A side given up because the run stops is no missing side.
  if (Stopping) return;
  // Unattended, only the console and the exit code reach whoever started
  // the run: a disk not mounted must be said there, not in the log alone.
  P.SideUnavailable = true;
  const UnicodeString Side = IsRight ? u"right" : u"left";
  const UnicodeString Shown = StripLoginFromPath(Path, true);
  bool Refused = false;
  const UnicodeString State =
      SideState(IsRight ? P.RightIsFTP : P.LeftisFTP, Path, TravMsg, Refused);
  if (State == u" is missing.") P.BaseFolderMissing = true;
  if (Refused) P.BaseFolderRefused = true;
  ConsoleError(u"[" + P.Name + u"]: The " + Side + u" side " + Shown + State);
}
} // namespace

void tSyncProfilePrep::ReportLeftPathInaccessible(bool ShowMessage, bool CanRetry,
                                                  const UnicodeString& Path) {
  ReportPathInaccessible(*this, false, ShowMessage, CanRetry, Path);
}

void tSyncProfilePrep::ReportRightPathInaccessible(bool ShowMessage, bool CanRetry,
                                                   const UnicodeString& Path) {
  ReportPathInaccessible(*this, true, ShowMessage, CanRetry, Path);
}
