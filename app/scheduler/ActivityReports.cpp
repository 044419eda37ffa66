// What runs, made visible: the activity report of a running profile, the
// HTML blocks of the status page and the runs in the timer log.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "BasicsPaths.h"
#include "ConsoleApplication.h"
#include "DateUtils.h"
#include "ProfileForSyncApp.h"
#include "QVAnsiStringUtils.h"
#include "SyncAppBase.h"
#include "SyncFileStuffTexts.h"
#include "SyncFileStuffUrls.h"
#include "SyncMultiCom.h"
#include "SyncProfileEvents.h"
#include "SyncProfileRunClass.h"
#include "SyncScheduler.h"
#include "SyncThread.h"
#include "Threads.h"

namespace {

// The reports of one profile in Folder: "<safe name>.activityreport-" +
// the time text + ".txt". Only that exact start counts, so the reports of
// a profile whose name merely begins with this one are never taken.
struct TActivityReportFile {
  UnicodeString Name;
  int64_t ModifiedNs = 0;
};

std::vector<TActivityReportFile> ActivityReportFilesOf(const UnicodeString& Folder,
                                                       const UnicodeString& SafeName,
                                                       const UnicodeString& TimeText) {
  std::vector<TActivityReportFile> R;
  const std::string Dir = Native(Folder.empty() ? UnicodeString(u".") : Folder);
  DIR* D = opendir(Dir.c_str());
  if (!D) return R;
  const UnicodeString Head = SafeName + u".activityreport-";
  const UnicodeString Tail = TimeText + u".txt";
  while (dirent* E = readdir(D)) {
    const UnicodeString N = FromNative(E->d_name);
    if (N.size() < Head.size() + Tail.size() || N.compare(0, Head.size(), Head) != 0 ||
        N.compare(N.size() - Tail.size(), Tail.size(), Tail) != 0)
      continue;
    struct stat St;
    if (fstatat(dirfd(D), E->d_name, &St, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(St.st_mode))
      continue;
    R.push_back({N, int64_t(St.st_mtim.tv_sec) * 1000000000 + St.st_mtim.tv_nsec});
  }
  closedir(D);
  return R;
}

UnicodeString JoinReportPath(const UnicodeString& Folder, const UnicodeString& Name) {
  if (Folder.empty()) return Name;
  return Folder.back() == u'/' ? Folder + Name : Folder + u"/" + Name;
}

void WaitForActivityReport(int32_t Ms) {
  if (IsMainThread) ConsoleApplication().ProcessMessages();
  std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
}

UnicodeString HtmlText(const UnicodeString& S) {
  return XMLEncode(S, true);
}

// A table time (UTC, or a marker) in local time.
TDateTime ListedTime(TDateTime T) {
  return IsNextRunMarker(T) || T <= 0 ? T : UniversalToLocal(T);
}

UnicodeString RunningEntryLine(const UnicodeString& ShownName, const TRunningProcessEntry& E) {
  return ShownName + u", RunID: " + IntToStr(E.RunID) + u", StartedAt: " +
         DateTimeToStr(ListedTime(E.StartedAt)) + u", LastContact: " +
         DateTimeToStr(ListedTime(E.LastContact)) + u", LastEnquiryBroadcast: " +
         DateTimeToStr(ListedTime(E.LastEnquiryBroadcast));
}

} // namespace

UnicodeString TdmScheduler::GetActivityReport(const UnicodeString& Name, bool WantFileName) {
  const UnicodeString NotAvailable = u"No activity report is available for " + Name;
  const UnicodeString T = MakeValidFileName(DateTimeToStr(Now()), true);
  const UnicodeString Folder =
      ActivityReportFolder ? ActivityReportFolder() : ExpandPathVariablesAt(ProgramLogFolder, 0);
  const UnicodeString SafeName = MakeValidFileName(Name);
  UnicodeString Found;
  if (FindRunThreadByName(Name)) {
    RunThreadReportByName(Name, T);
  } else if (tProfile* P = CurrentlyRunningProfile.load(); P && P->Name == Name) {
    P->SaveThreadReport(T);
  } else if (dmMultiCom) {
    dmMultiCom->SendCommandW(mcGetThreadReport, Name, T, false, 0, false, 0, true, -1, 0, false, 0,
                             0);
    for (int i = 0; i < 101; ++i) {
      WaitForActivityReport(ActivityReportWaitStepMs);
      if (i < 11) continue;
      const auto Files = ActivityReportFilesOf(Folder, SafeName, T);
      if (!Files.empty()) {
        Found = Files.front().Name;
        WaitForActivityReport(ActivityReportWaitStepMs);
        break;
      }
    }
  }
  if (Found.empty()) {
    // The newest report there is: the one just asked for when it came, else
    // the latest earlier one.
    const auto Files = ActivityReportFilesOf(Folder, SafeName, UnicodeString());
    const TActivityReportFile* Newest = nullptr;
    for (const auto& F : Files)
      if (!Newest || F.ModifiedNs > Newest->ModifiedNs ||
          (F.ModifiedNs == Newest->ModifiedNs && F.Name > Newest->Name))
        Newest = &F;
    if (Newest) Found = Newest->Name;
  }
  if (Found.empty()) return NotAvailable;
  WaitForActivityReport(ActivityReportWaitStepMs);
  if (WantFileName) return Found;
  std::ifstream In(Native(JoinReportPath(Folder, Found)), std::ios::binary);
  if (!In) return NotAvailable;
  const std::string Data((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  return UTF8DecodeLenient(Data);
}

UnicodeString TdmScheduler::ListRunningProfiles() {
  TArrayUse U(RunningLocker);
  UnicodeString R = u"<b>Profiles Running Externally: " +
                    IntToStr(int64_t(RunningProcesses.size())) + u"</b><br>";
  for (const TRunningProcessEntry& E : RunningProcesses)
    R += RunningEntryLine(HtmlText(E.ProfileNameW), E) + u"<br>";
  return R;
}

UnicodeString TdmScheduler::ListScheduledProfiles() {
  TArrayUse U(SchedLocker);
  UnicodeString R =
      u"<b>Scheduled Profiles: " + IntToStr(int64_t(SchedProfiles.size())) + u"</b><br>";
  for (size_t i = 0; i < SchedProfiles.size(); ++i) {
    TScheduledProfile Row;
    {
      std::lock_guard<std::mutex> L(RowCS);
      Row = SchedProfiles[i];
    }
    const TDateTime NextRun = Row.schNextRun, LastRun = Row.schLastRun,
                    LastStatus = Row.schLastStatusReceived;
    const uint8_t Flags = Row.schFlags;
    R += HtmlText(UTF8DecodeLenient(Row.schProfileNameUTF8.Get())) + u"<br>";
    R += u"Next Run: " + HtmlText(ProfileStateText(false, ListedTime(NextRun), false, true)) +
         u", Last Run: " + HtmlText(ProfileStateText(false, ListedTime(LastRun), false, true)) +
         u"<br>";
    R += u"Left: " + HtmlText(UTF8DecodeLenient(Row.schLeftPathUTF8.Get())) + u", Right: " +
         HtmlText(UTF8DecodeLenient(Row.schRightPathUTF8.Get())) + u"<br>";
    R += u"Last Status Received: " + DateTimeToStr(ListedTime(LastStatus)) + u", Last Result: " +
         HtmlText(UTF8DecodeLenient(Row.schLastRunResultUTF8.Get())) + u", Running: " +
         ((Flags & schRunning) ? u"Y" : u"N") + u"<br><br>";
  }
  return R;
}

void TdmScheduler::LogRunningJobs() {
  if (TimerLogLevel.load() == 0) return;
  TArrayUse U(RunningLocker);
  LogRunningJobsHeld();
}

void TdmScheduler::LogRunningJobsHeld() {
  if (TimerLogLevel.load() == 0) return;
  const UnicodeString Rule(16, u'-');
  TimerLogLine(Rule);
  TimerLogLine(DateTimeToStr(Now()) + u" Running Processes: " +
               IntToStr(int64_t(RunningProcesses.size())));
  for (const TRunningProcessEntry& E : RunningProcesses)
    TimerLogLine(RunningEntryLine(E.ProfileNameW, E));
  TimerLogLine(Rule);
}
