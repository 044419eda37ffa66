// The profile log: its file name, opening and header lines; the status
// texts other threads read.
#include <sys/statvfs.h>

#include <cerrno>

#include "Basics.h"
#include "BasicsPaths.h"
#include "QVUtils.h"
#include "SyncFileStuffUrls.h"
#include "DateUtils.h"
#include "QVCheckpoints.h"
#include "QVUtilsConfig.h"
#include "SyncProfileEvents.h"
#include "SyncProfilePrepClass.h"
#include "SyncShellHooks.h"
#include "SysUtilsW.h"
#include "TextFiles.h"

namespace {

// Free bytes of the volume holding Path; -1 when they cannot be read.
int64_t FreeBytesOf(const UnicodeString& Path) {
  struct statvfs V {};
  if (::statvfs(Native(Path).c_str(), &V) != 0) return -1;
  return int64_t(V.f_bavail) * int64_t(V.f_frsize);
}

// Opens a new file for a run's own log at Name, or, when a run of the
// profile started in the same second has taken it, at the first of
// "<name> (2).log", "<name> (3).log" ... that is free; Name becomes the file
// opened. Never appends to another run's log.
bool CreateRunLog(TTextFile& Log, UnicodeString& Name, bool NoSpaces) {
  const size_t Dot = Name.rfind(u'.');
  const size_t Slash = Name.rfind(u'/');
  const size_t At = Dot == UnicodeString::npos || (Slash != UnicodeString::npos && Dot < Slash)
                        ? Name.size()
                        : Dot;
  for (int32_t N = 1; N <= 1000; ++N) {
    UnicodeString Suffix = N == 1 ? UnicodeString() : u" (" + IntToStr(int64_t(N)) + u")";
    if (NoSpaces) Suffix[0] = u'_';
    const UnicodeString Candidate = Name.substr(0, At) + Suffix + Name.substr(At);
    Log.AssignFile(Candidate);
    if (Log.CreateNew()) {
      Name = Candidate;
      return true;
    }
    if (Log.IOResult() != EEXIST) return false;
  }
  return false;
}

} // namespace

void tSyncProfilePrep::Status(const AnsiString& Text) {
  Status(UTF8DecodeLenient(Text));
}

UnicodeString tSyncProfilePrep::LogFileNameForFormula(const UnicodeString& Folder,
                                                      int32_t Formula) const {
  const UnicodeString Ext = u".log";
  const UnicodeString Base = StripTrailingBackslash(Folder) + PathDelim;
  const UnicodeString PName = MakeValidFileName(Name);
  UnicodeString N;
  switch (Formula) {
  case 1:
    N = Base + u"zirb" + Ext;
    break;
  case 2:
    N = Base + PName + Ext;
    break;
  case 4:
    N = Base + PName + u" - " + MakeValidFileName(FormatDateTime(u"yyyy-mm-dd", StartedAt)) + Ext;
    break;
  default: {
    UnicodeString Suffix;
    if (ProfileRetryCounter == 2)
      Suffix = u" (Zweiter Durchlauf)";
    else if (ProfileRetryCounter > 2)
      Suffix = u" (Durchlauf Nr. " + IntToStr(int64_t(ProfileRetryCounter)) + u")";
    if (PartCounter >= 2) Suffix += u" TEIL " + IntToStr(int64_t(PartCounter));
    N = Base + PName + u" - " +
        MakeValidFileName(FormatDateTime(u"yyyy-mm-dd hh:nn:ss", StartedAt)) + Suffix + Ext;
  }
  }
  return N;
}

void tSyncProfilePrep::StartLogging() {
  StartLoggingCalled = true;
  LogRefusal.clear();
  if (NoLogging) return;
  TTextFile& Log = ThreadRunLog();
  bool& LogOpen = ThreadRunLogOpen();
  LogOpen = EnquireLogging();
  OurLogFile = LogOpen;

  // Bounded: a host that keeps offering other folders gets a few tries.
  for (int32_t Attempt = 0; LogOpen && Attempt < 10; ++Attempt) {
    bool StartOver = false;
    try {
      bool AlreadyOpen = false;
      if (ContinuousSync && ContinuousRepeats > 0) {
        if (!Log.IsOpenForOutput()) Log.AppendOwn();
        AlreadyOpen = Log.IsOpenForOutput();
      }
      if (!AlreadyOpen) {
        if (StartedAt == 0) StartedAt = Now();
        const UnicodeString Folder =
            ReplaceEnvironmentVariables(EnquireLogPath(), StartedAt, false);
        UnicodeString N =
            LogFileNameForFormula(Folder, int32_t(uint32_t(EnquireLogPathNameFormula()) % 16));
        N = ReplaceEnvironmentVariables(N, StartedAt, false);
        if (NoSpacesInLogFilenames)
          for (char16_t& c : N)
            if (c == u' ') c = u'_';
        Checkpoint(WideToShortString(u"Opening log file:" + N));
        const UnicodeString Dir = StripTrailingBackslash(ExtractFilePathAny(N));
        if (!MakeSurePrivatePathExists(Dir)) {
          if (NotifyFindWriteableLogFolder()) {
            StartOver = true;
            continue;
          }
          LogOpen = false;
          break;
        }
        LogFileName = N;
        LogFileFolder = Dir;
        const int64_t Free = FreeBytesOf(Dir);
        if (Free < MinFreeLogVolumeBytes) {
          ConsoleWarning(u"Not logging because the volume with the log folder is nearly full.");
          LogOpen = false;
          break;
        }
        // The per-profile and per-day logs go on in one file; a run's own
        // log is a new file.
        const int32_t Formula = int32_t(uint32_t(EnquireLogPathNameFormula()) % 16);
        const bool OwnFile =
            Formula != 1 && Formula != 2 && Formula != 4 && !ThisContinuesPartialRun;
        bool Existed = false, Opened = false;
        int Refused = 0;
        if (OwnFile) {
          Opened = CreateRunLog(Log, N, NoSpacesInLogFilenames);
        } else {
          // A log others may write beside: a link or another's file in its
          // place is never written through.
          Log.AssignFile(N);
          Existed = FileExistsLong(N);
          Opened = Existed ? Log.AppendOwn() : Log.CreateNew();
          if (!Opened && !Existed && Log.IOResult() == EEXIST) {
            Existed = true;
            Opened = Log.AppendOwn();
          }
          if (!Opened) Refused = Log.IOResult();
        }
        LogFileName = N;
        LogFileFilename = ExtractFileNameAny(N);
        if (Refused == ELOOP || Refused == EPERM || Refused == EMLINK) {
          LogRefusal = u"Log file " + N +
                       u" is a link or not this user's own file: it is not written to, and the "
                       u"profile is not run";
          ConsoleError(LogRefusal);
          LogOpen = false;
          break;
        }
        if (!Opened || !Log.IsOpenForOutput()) {
          if (NotifyFindWriteableLogFolder()) {
            StartOver = true;
            continue;
          }
          LogOpen = false;
          break;
        }
        if (!Existed) {
          Log.WriteBOM();
          Log.Flush();
        }
      }
      const UnicodeString At = FormatDateTime(u"hh:nn:ss", StartedAt) + u" am " +
                               FormatDateTime(u"yyyy-mm-dd", StartedAt);
      if (ThisContinuesPartialRun && EnquireLogPathNameFormula() % 16 != 3) {
        Log.Write(u"\n\nTEIL " + IntToStr(int64_t(PartCounter)) + u"\n-----------------------\n");
      } else {
        NotifyLogHeader();
        Log.Writeln(UnicodeString(u"Logbuch für Profil ") + Name + u", gestartet um " + At);
        if (ProfileRetryCounter > 1)
          Log.Writeln(u"Durchlauf Nr. " + IntToStr(int64_t(ProfileRetryCounter)) +
                      u" gestartet um " + FormatDateTime(u"hh:nn:ss", ThisRunStartedAt) + u" am " +
                      FormatDateTime(u"yyyy-mm-dd", ThisRunStartedAt));
        Log.Writeln();
        Log.Writeln(u"LINKS : " + StripLoginFromPath(RealLeftPath, true) +
                    UTF8DecodeLenient(LeftComment));
        Log.Writeln(u"RECHTS: " + StripLoginFromPath(RealRightPath, true) +
                    UTF8DecodeLenient(RightComment));
        Log.Writeln();
        if (ThisContinuesPartialRun)
          Log.Write(u"TEIL " + IntToStr(int64_t(PartCounter)) + u"\n-----------------------\n");
        const TShellParameters& SP = ShellParameters();
        if (SP.RunnerProcess || SP.ScheduledRunnerProcess) {
          if (RunningStartupProfile)
            Log.Writeln(u"Das Profil läuft als Login-Profil");
          else if (RunningShutdownProfile)
            Log.Writeln(u"Das Profil läuft als Logout-Profil");
          else if (ProfileManualStart)
            Log.Writeln(
                u"Das Profil wird in einem separaten Prozess ausgeführt (manueller Start).");
          else
            Log.Writeln(u"Das Profil wird in einem separaten Prozess vom Timer ausgeführt.");
        } else {
          Log.Writeln(SP.AsService ? u"Das Profil wird vom Quorvanta Service ausgeführt."
                                   : u"Das Profil wird vom Hintergrundtimer ausgeführt.");
          if (RunningStartupProfile) Log.Writeln(u"Das Profil läuft als Login-Profil");
          if (RunningShutdownProfile) Log.Writeln(u"Das Profil läuft als Logout-Profil");
        }
        Log.Writeln();
      }
    } catch (const Exception& E) {
      ConsoleWarning(u"Opening the log file failed: " + E.Message() + u", CP: " +
                     CurrentCheckpointText());
      LogOpen = false;
    }
    if (!StartOver) break;
  }
  if (!Log.IsOpenForOutput()) LogOpen = false;
  LoggingStarted = LogOpen;
  (void)Log.IOResult();
  if (LogOpen) {
    if (PreLogBuffer && PreLogBuffer->Count() > 0) {
      for (int32_t i = 0; i < PreLogBuffer->Count(); ++i)
        Log.Writeln(PreLogBuffer->Get(i));
      Log.Writeln();
    }
    PreLogBuffer.reset();
    if (SplitJobWithFolderMask) {
      Log.Writeln();
      Log.Writeln(u"NOW RUNNING WITH FOLDER MASK: " + FolderMasks);
      Log.Writeln(u"Previous Run With This Mask : " + DateTimeToStr(OriginalLastRun));
      Log.Writeln(u"Previous Result             : " + OriginalLastRunReport);
      Log.Writeln();
    }
    FlushThreadLog();
  }
  Checkpoint("LOGX");
}
