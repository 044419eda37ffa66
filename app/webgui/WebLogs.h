// The log pages of the web GUI: a profile's log list, the log files
// themselves, the clean-up page and command, and the counting of all logs in
// a thread of each session's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "QVThreads.h"
#include "SysUtils.h"

class TSession;
struct TWebRequest;
struct TWebReply;

// The log folder as the pages use it: the program setting refreshed from
// the running program, path variables expanded for Moment (0: none).
UnicodeString WebLogFolder(TDateTime Moment = 0);

// The profile's log files (every "*.log" of the log folder when the profile
// has none, or for an empty name), sorted by name; empty when CountOnly.
// Listing stops after 2 seconds when counting, 5 when listing: then
// Incomplete is set, and a list ends with the "*** List is incomplete"
// line.
std::vector<UnicodeString> ListProfileLogFiles(const UnicodeString& ProfileName, bool CountOnly,
                                               bool& Incomplete, int64_t& Count);

// The same in Folder (path variables expanded).
std::vector<UnicodeString> ListLogFilesIn(const UnicodeString& Folder,
                                          const UnicodeString& ProfileName, bool CountOnly,
                                          bool& Incomplete, int64_t& Count);

// Whether Mask names files of the log folder only: not empty, no path
// delimiter, no "..".
bool IsPlainLogMask(const UnicodeString& Mask);

// Whether a name of the log folder is one the program writes there: a log
// (".log") or a profile's activity report (".activityreport-" ... ".txt").
bool IsProgramLogName(const UnicodeString& Name);

// Deletes the oldest plain files matching Mask in Folder until Keep remain;
// with more than 20 but no more than Keep, half of them go. Only names that
// end in ".log" and are files of the folder itself (no link, no folder) are
// deleted; Stop ends it between deletions. Returns the files deleted.
int64_t KeepNewestLogFiles(const UnicodeString& Folder, const UnicodeString& Mask, int64_t Keep,
                           const std::function<bool()>& Stop = {});

class TCountLogsThread : public TQVThread {
public:
  // Starts at once. The folder is taken now, in the caller's thread.
  TCountLogsThread(bool ACleanup, const UnicodeString& ACleanUpMask);
  ~TCountLogsThread() override;

  std::atomic<bool> TookTooLong{false};
  std::atomic<bool> Finished{false};
  const bool Cleanup;
  std::atomic<int64_t> LogFileCount{0};
  const UnicodeString CleanUpMask;

  static std::shared_ptr<TCountLogsThread> Start(bool ACleanup, const UnicodeString& ACleanUpMask);

protected:
  void Execute() override;

private:
  const UnicodeString FCountFolder, FCleanupFolder;
};

// Takes over a finished count of the session (alerts queued when asked)
// and frees its thread; nothing while it runs.
void TakeLogCountResult(bool WithAlerts, TSession& Session);
// Starts a count of all logs for the session (the profile list's daily
// check) unless one runs; notes the time of the request.
bool StartLogCount(TSession& Session);

void LogFilesJson(TWebRequest& Request, TWebReply& Reply);
// A log file of the program's log folder by its plain name (no folder part,
// no "..", no link): false when there is none such; raises when it cannot
// be read.
bool ReadProgramLogFile(const UnicodeString& Name, AnsiString& Body);
void LogFileDocument(TWebRequest& Request, TWebReply& Reply);
void LogsCleanupPage(TWebRequest& Request, TWebReply& Reply);
void LogsCleanupCommand(TWebRequest& Request, TWebReply& Reply);

// "logfiles.json", "quorvanta_logs", "logscleanup.php", "cleanup_"; sets
// TakeLogCountResultHook.
void RegisterLogEndpoints();
