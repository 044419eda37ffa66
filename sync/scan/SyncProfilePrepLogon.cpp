// Running a profile as its configured user, disconnecting network shares after
// a run, and the small writers of the profile log shared by the
// preparation and the run.
//
// Linux stand-in of the logon: the calling thread's file-system user and
// group (setfsuid/setfsgid act on the calling thread only, as an
// impersonation does). Only root may switch; any other process reports the
// logon as failed, and the run does not go on under the wrong account. The
// password is not needed by root and is never logged.
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "DateUtils.h"
#include "QVCheckpoints.h"
#include "QVGlobal.h"
#include "QVUtils.h"
#include "QVUtilsSystem.h"
#include "RunCommand.h"
#include "SyncFileStuff.h"
#include "SyncFileStuffUrls.h"
#include "SyncNetworkConnection.h"
#include "SyncProfileEvents.h"
#include "SyncProfilePrepClass.h"
#include "SysUtils.h"
#include "UserIO.h"

namespace {

// The supplementary groups of the calling thread. The raw system call acts
// on the calling thread only (the C library's setgroups changes every
// thread of the process).
bool SetThreadGroups(const std::vector<gid_t>& Groups) {
  return syscall(SYS_setgroups, Groups.size(), Groups.data()) == 0;
}

std::vector<gid_t> ThreadGroups() {
  const int n = getgroups(0, nullptr);
  std::vector<gid_t> G(n > 0 ? size_t(n) : 0);
  if (n > 0 && getgroups(n, G.data()) != n) G.clear();
  return G;
}

// The process's groups before the first logon of a thread, to go back to.
thread_local std::vector<gid_t> GroupsBeforeLogOn;
thread_local bool GroupsSaved = false;

// Sets the calling thread's file-system ids; true when both took effect
// (setfsuid answers the previous id, so the effect is read back).
bool SetThreadFsIds(uid_t Uid, gid_t Gid) {
  setfsgid(Gid);
  setfsuid(Uid);
  return uid_t(setfsuid(uid_t(-1))) == Uid && gid_t(setfsgid(gid_t(-1))) == Gid;
}

} // namespace

bool tSyncProfilePrep::FindRunAsAccount(TCommandAccount& Account) const {
  // Linux has no logon domains: a domain account is known by "DOMAIN\\user"
  // when the system resolves it that way (winbind), else by its user name.
  return (!RunAsDomain.empty() && RunAsDomain != u"." &&
          FindCommandAccount(Native(RunAsDomain + u"\\" + RunAsUser), Account)) ||
         FindCommandAccount(Native(RunAsUser), Account);
}

void tSyncProfilePrep::LogOn() {
  LogOnToken = 0;
  LogOnFailed = false;
  if (RunAsUser.empty()) return;
  Checkpoint("LogOn");
  UnicodeString Error;
  TCommandAccount Account;
  const uid_t& Uid = Account.Uid;
  const gid_t& Gid = Account.Gid;
  if (!FindRunAsAccount(Account)) {
    Error = u"No such user account on this system";
  } else if (geteuid() != 0) {
    Error = u"Running as another user needs root rights on this system (running as user id " +
            IntToStr(int64_t(geteuid())) + u")";
  } else {
    if (!GroupsSaved) {
      GroupsBeforeLogOn = ThreadGroups();
      GroupsSaved = true;
    }
    // The groups first: the file-system ids of a non-root user cannot
    // change them afterwards.
    if (!SetThreadGroups(Account.Groups) || !SetThreadFsIds(Uid, Gid)) {
      Error = UTF8Decode(AnsiString(std::strerror(errno)));
      SetThreadFsIds(geteuid(), getegid());
      SetThreadGroups(GroupsBeforeLogOn);
    }
  }
  if (Error.empty()) {
    LogOnToken = int64_t(Uid) + 1;
    LogLine(u"Erfolgreich angemeldet als Benutzer " + RunAsUser);
    return;
  }
  LogOnFailed = true;
  LogLine(u"Fehler beim Anmelden als Benutzer " + RunAsUser + u":\n\n" + Error);
  if (!RunningUnattended && IsMainThread)
    GlobalWarning(u"Fehler beim Anmelden als Benutzer " + RunAsUser + u":\n\n" + Error);
}

void tSyncProfilePrep::LogOff() {
  if (LogOnToken == 0) return;
  SetThreadFsIds(geteuid(), getegid());
  if (GroupsSaved) SetThreadGroups(GroupsBeforeLogOn);
  LogOnToken = 0;
  LogLine(u"Erfolgreich abgemeldet als Benutzer " + RunAsUser);
}

bool tSyncProfilePrep::Disconnect(TNetworkConnection& Connection, bool isRight) {
  (void)isRight;
  const TMonitorValidFunc Hook = MonitorValidHook.load();
  if (TheMonitorThread && (!Hook || Hook(TheMonitorThread, u"P4:" + Name))) return false;
  if (!Connection.Disconnect || Connection.DisconnectName.empty()) return false;
  const UnicodeString N = Connection.DisconnectName;
  UnicodeString Why;
  const int32_t Result = ShareConnector().Cancel(N, Why);
  const bool OK = Result == 0;
  if (!OK && Why.empty()) Why = SysErrorText(Result, true);
  LogLine(u"");
  if (OK)
    LogLine(u"Successfully disconnected network drive " + N);
  else
    LogLine(u"Error disconnecting network drive " + N + u": " + Why);
  LogLine(u"");
  if (OK) Connection.DisconnectName.clear();
  return OK;
}

// ---------------------------------------------------------------------------
// Run logging

void tSyncProfilePrep::LogAdditionalProfileDetailsBeforeRunningJob() {
  if (!LeftToRight)
    LogLine(u"Kopierrichtung: Rechts nach Links");
  else if (RightToLeft)
    LogLine(u"Kopierrichtung: Bidirektional (Links nach Rechts und Rechts nach Links)");
  else
    LogLine(u"Kopierrichtung: Links nach Rechts");
  if (GenericExactMirror()) LogLine(u"Modus: Exakte Spiegelung");
  LogLine(u"");
}

void tSyncProfilePrep::LogFailedPaths() {
  if (!FailedPaths || FailedPaths->Count() == 0) return;
  LogLine(u"Zugriff auf diese Pfade war nicht möglich:");
  for (int32_t i = 0; i < FailedPaths->Count(); ++i)
    LogLine(FailedPaths->Strings(i));
  LogLine(u"");
}

void tSyncProfilePrep::LogThreadCPs() {
  LogLine(u"");
  LogLine(ThreadReportText(true));
  LogLine(u"");
  FlushThreadLog();
}

void tSyncProfilePrep::LogDeletion(const UnicodeString& Context, const TFileListEntry* p) {
  if (!p) return;
  const bool Left = p->GetExistsLeft();
  const UnicodeString Sub = Left ? p->GetLeftSubPath() : p->GetRightSubPath();
  const UnicodeString Here = Left ? p->GetLeftBasePath() : p->GetRightBasePath();
  const UnicodeString There = Left ? p->GetRightBasePath() : p->GetLeftBasePath();
  LogDeletionLine(Context + u"," + Sub + u"\\" + p->GetName(false) + u",should be deleted on," +
                  StripLoginFromPath(Here, false) + u",because it does not exist on," +
                  StripLoginFromPath(There, false));
}

std::atomic<tSyncProfilePrep::TRealTimeChangesFunc> tSyncProfilePrep::RealTimeChangesHook{nullptr};

UnicodeString tSyncProfilePrep::RealTimeChangeLine(int32_t i, const TRealTimeChange& C) {
  const auto Right3 = [](int64_t N) {
    UnicodeString T = IntToStr(N);
    while (T.size() < 3)
      T.insert(T.begin(), u' ');
    return T;
  };
  static const char16_t* const Words[] = {u"ADD", u"DEL", u"MOD", u"REN", u"TO "};
  UnicodeString Action;
  if (C.Action >= 1 && C.Action <= 5)
    Action = UnicodeString(Words[C.Action - 1]) + u" ";
  else if (C.Action == 0)
    Action = u"    ";
  else if (C.Action == 99)
    Action = u"RETRY ";
  else
    Action = Right3(int64_t(C.Action)) + u" ";
  return Right3(i) + u". " + DateTimeToStr(C.When) + u" " + Action + (C.isRight ? u"R " : u"L ") +
         C.FileName;
}

void tSyncProfilePrep::LogRealTimeData(int32_t maxidx) {
  const auto Both = [](const UnicodeString& Line) {
    LogLine(Line);
    if (TimerLogLevel.load() > 9) TimerLogLine(Line);
  };
  Both(RealtimeFolderMode ? u"Ordner mit Echtzeit-Ereignissen werden vollständig verglichen"
                          : u"Echtzeit-Überwachungs-Ereignisse werden einzeln verarbeitet");
  const TRealTimeChangesFunc Read = RealTimeChangesHook.load();
  if (TheMonitorThread && Read && maxidx > 0) {
    const std::vector<TRealTimeChange> Changes = Read(TheMonitorThread, maxidx);
    for (size_t i = 0; i < Changes.size() && i < size_t(maxidx); ++i)
      Both(RealTimeChangeLine(int32_t(i), Changes[i]));
  }
  LogLine(u"");
}
