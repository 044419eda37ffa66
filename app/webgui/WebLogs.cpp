/*
 * Lists, shows, counts and thins out the program's log files for the web GUI. The listing and
 * document handlers work within their request, while counting and deleting run in a
 * TCountLogsThread held by the session. That thread publishes its result through Finished;
 * TakeLogCountResultLocked then copies it into the session's fields and drops the thread, which
 * makes room for the next one. LogFieldsLock guards these session fields, and functions ending in
 * Locked expect the caller to hold it. The HTML pages are chained by forms that post the session's
 * token.
 */
#include "WebLogs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "BasicsPaths.h"
#include "DateUtils.h"
#include "IEDproc.h"
#include "QVUtilsMask.h"
#include "QVUtilsPaths.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileEvents.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncProfileSharedClass.h"
#include "UniqueFd.h"
#include "WebEndpoints.h"
#include "WebJson.h"
#include "WebProgramSettings.h"
#include "WebRequest.h"
#include "WebSession.h"

namespace {

// A listed name that starts with this text is no file: LogFileDocument answers it with the
// too-many-files page.
constexpr char16_t IncompleteMarker[] = u"*** List is incomplete";
constexpr char LogsDocument[] = "quorvanta_logs";
constexpr char CleanupDocument[] = "cleanup_";

const char KeepLogsAdvice[] = "Please see the Program Settings, tab sheet Logs, to choose the "
                              "setting \"Number of Log Files To Keep\" ";

AnsiString HtmlText(const UnicodeString& S) {
  return EscapeHtmlText(UTF8Encode(S));
}

AnsiString Num(int64_t N) {
  return IntToStrAnsi(N);
}

// The mask for all profiles keeps 1000 files, a narrower one 100. KeepNewestLogFiles may lower
// this number further.
int64_t KeepForMask(const UnicodeString& Mask) {
  return Mask == u"*.log" ? 1000 : 100;
}

// Body goes out as it is, so names and folders must have passed through HtmlText before they get
// here.
void HtmlReply(TWebReply& Reply, const AnsiString& Body, int Code = 200) {
  Reply.ResponseCode = Code;
  Reply.ContentType = "text/html";
  Reply.ContentText = Body;
}

// The session of the request, or null after answering "Invalid session".
TSession* LogPageSession(TWebRequest& Request, TWebReply& Reply) {
  // The page's script fetches a log with its token; a page of its own
  // (the clean-up) is posted with it.
  if (WebCheckPageSession(Request)) return Request.Session;
  HtmlReply(Reply, "<html>Invalid session");
  return nullptr;
}

// A button that posts the session's token (and Field, hidden inputs) to
// Action: the cookie alone opens nothing, so the pages' links are forms.
AnsiString TokenForm(const AnsiString& Action, const AnsiString& Token, const AnsiString& Label,
                     const AnsiString& Field = AnsiString()) {
  // Only the token is escaped here. Action, Label and Field are inserted as markup, so the caller
  // has to escape whatever variable text they contain.
  return "<form method=\"post\" action=\"" + Action +
         "\"><input type=\"hidden\" name=\"token\" value=\"" + EscapeHtmlText(Token) + "\">" +
         Field + "<button type=\"submit\">" + Label + "</button></form>";
}

AnsiString CleanupForm(const UnicodeString& Mask, const AnsiString& Token,
                       const AnsiString& Label) {
  // The mask travels inside the document name, and LogsCleanupCommand cuts the "cleanup_" prefix
  // off again to get it back.
  return TokenForm("/cleanup_" + EscapeHtmlText(URLEncodeAnsi(UTF8Encode(Mask))), Token, Label);
}

AnsiString CheckResultsForm(const AnsiString& Token) {
  return TokenForm("/logscleanup.php", Token, "Click here to check the results.");
}

// The sessions' log fields: a session's requests may run at once (the poll
// and a clean-up command do not queue behind each other).
std::mutex LogFieldsLock;

// The caller must hold LogFieldsLock. It is a plain std::mutex, so a page that already holds it
// has to use this form and not TakeLogCountResult.
void TakeLogCountResultLocked(bool WithAlerts, TSession& Session);

// The too-many-files page for the marker row's link.
AnsiString TooManyFilesPage(const UnicodeString& Marker, const AnsiString& Token) {
  // The mask is cut out of the marker's own text: from files in path "/logs/Job - *.log"*** the
  // search takes /logs/Job - *.log, and the part after the last slash gives Job - *.log. Without
  // that phrase the mask stays empty, and LogsCleanupCommand would refuse it with 400.
  const UnicodeString From = u"files in path \"";
  UnicodeString MaskPath;
  const size_t A = Marker.find(From);
  if (A != UnicodeString::npos) {
    const size_t B = Marker.find(u"\"***", A + From.size());
    MaskPath = Marker.substr(A + From.size(),
                             B == UnicodeString::npos ? UnicodeString::npos : B - A - From.size());
  }
  const size_t Cut = MaskPath.find_last_of(u'/');
  const UnicodeString MaskName = Cut == UnicodeString::npos ? MaskPath : MaskPath.substr(Cut + 1);
  AnsiString Page = "<html><b>The log folder " + HtmlText(WebLogFolder()) +
                    " seems to contain too many files.</b><br><br>" + KeepLogsAdvice +
                    "in order to limit the number of logs.<br><br>" +
                    CleanupForm(MaskName, Token, "Click here to clean up these log files") + ": " +
                    HtmlText(MaskName) + "<br><br>This will reduce the number of logs to " +
                    Num(KeepForMask(MaskName)) +
                    ", or cut the number of logs in half if listing the files still takes over 2 "
                    "seconds on this machine.";
  // A marker that already names *.log has this button above, so the second one appears only for a
  // narrower mask.
  if (MaskName != u"*.log")
    Page +=
        "<br><br>" +
        CleanupForm(u"*.log", Token,
                    "Or click here to reduce the number of log files to 1000 for all profiles.");
  return Page;
}

} // namespace

UnicodeString WebLogFolder(TDateTime Moment) {
  // The refresh from the running program leaves the log folder as it is;
  // only a posted setting changes it.
  UnicodeString Folder;
  {
    // The lock covers only the copy of the setting; the path variables are expanded after it is
    // released, for the given moment.
    std::lock_guard Lock(WebProgramSettingsLock());
    Folder = ProgramSettings.LogFolder;
  }
  return StripTrailingBackslash(ExpandPathVariablesAt(Folder, Moment));
}

std::vector<UnicodeString> ListProfileLogFiles(const UnicodeString& ProfileName, bool CountOnly,
                                               bool& Incomplete, int64_t& Count) {
  return ListLogFilesIn(WebLogFolder(), ProfileName, CountOnly, Incomplete, Count);
}

std::vector<UnicodeString> ListLogFilesIn(const UnicodeString& Folder,
                                          const UnicodeString& ProfileName, bool CountOnly,
                                          bool& Incomplete, int64_t& Count) {
  // Counting gets the shorter limit because its answer may be partial: Incomplete tells the caller
  // that the number is only where the listing stopped.
  const double Limit = CountOnly ? 2 : 5;
  TQVWideFiles Names;
  Incomplete = false;
  Count = 0;
  if (!ProfileName.empty()) {
    UnicodeString Pattern = MakeValidFileName(ProfileName, true);
    // For a profile called My Job the pattern is My_Job_*.log when file names may hold no spaces,
    // otherwise My Job - *.log.
    if (NoSpacesInLogFilenames) {
      Pattern += u"_*";
      std::replace(Pattern.begin(), Pattern.end(), u' ', u'_');
    } else {
      Pattern += u" - *";
    }
    Count = ListFolderNamesTimed(CleanPathDelims(Folder + u"/" + Pattern + u".log"),
                                 ListPlainFilesAttr, Names, Limit, CountOnly, Incomplete);
  }
  // This serves two cases: no profile name was given, or the profile's pattern found nothing. In
  // the second case the caller gets the logs of all profiles instead of an empty list.
  if (Count == 0)
    Count = ListFolderNamesTimed(CleanPathDelims(Folder + u"/*.log"), ListAllEntriesAttr, Names,
                                 Limit, CountOnly, Incomplete);
  if (CountOnly) Names.clear();
  return Names;
}

// Accepts a single name or mask without any folder part. Empty text, either kind of slash, an
// embedded null and ".." are refused, the last one anywhere, so a..b.log fails too.
bool IsPlainLogMask(const UnicodeString& Mask) {
  return !Mask.empty() && Mask.find_first_of(u"/\\") == UnicodeString::npos &&
         Mask.find(u"..") == UnicodeString::npos && Mask.find(u'\0') == UnicodeString::npos;
}

bool IsProgramLogName(const UnicodeString& Name) {
  auto EndsWith = [&](const UnicodeString& Tail) {
    return Name.size() > Tail.size() && Name.ends_with(Tail);
  };
  return EndsWith(u".log") ||
         (EndsWith(u".txt") && Name.find(u".activityreport-") != UnicodeString::npos);
}

// Deletes the oldest .log files matching Mask until Keep remain, and returns how many were really
// removed. It returns 0 for a refused mask or a folder that cannot be opened. Stop may be empty;
// otherwise it is asked before each deletion, so ending early leaves the newer files untouched.
int64_t KeepNewestLogFiles(const UnicodeString& Folder, const UnicodeString& Mask, int64_t Keep,
                           const std::function<bool()>& Stop) {
  if (!IsPlainLogMask(Mask)) return 0;
  // The folder is opened once; every name is then looked at and deleted in
  // it, so that no name leads anywhere else.
  TUniqueFd Dir(open(UTF8Encode(Folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!Dir.Valid()) return 0;
  TQVWideFiles Names;
  bool Incomplete = false;
  ListFolderNamesTimed(CleanPathDelims(Folder + u"/" + Mask), ListPlainFilesAttr, Names, 0, false,
                       Incomplete);
  struct TFile {
    std::string Name;
    struct timespec Time;
  };
  std::vector<TFile> Files;
  for (const UnicodeString& N : Names) {
    const std::string Name = UTF8Encode(N);
    // The ending is tested again on the listed name, because the mask comes from the request and
    // may match other files.
    if (Name.size() < 5 || Name.compare(Name.size() - 4, 4, ".log") != 0 ||
        Name.find('/') != std::string::npos)
      continue;
    struct stat St {};
    // Without AT_SYMLINK_NOFOLLOW a link would be judged by its target; this way links, folders
    // and files that have vanished since the listing are left out.
    if (fstatat(Dir.Get(), Name.c_str(), &St, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(St.st_mode))
      continue;
    Files.push_back({Name, St.st_mtim});
  }
  // Oldest first, so the deletion loop can simply take files from the front. The name settles
  // equal times and keeps the order the same from run to run.
  std::stable_sort(Files.begin(), Files.end(), [](const TFile& A, const TFile& B) {
    if (A.Time.tv_sec != B.Time.tv_sec) return A.Time.tv_sec < B.Time.tv_sec;
    if (A.Time.tv_nsec != B.Time.tv_nsec) return A.Time.tv_nsec < B.Time.tv_nsec;
    return A.Name < B.Name;
  });
  const int64_t Have = int64_t(Files.size());
  // When the folder already fits the limit, a clean-up still halves it: 300 files with Keep 1000
  // give Keep 150, and the 150 oldest go. With 20 files or fewer Keep stays as it is, the loop's
  // bound is not positive and nothing is deleted.
  if (Have <= Keep && Have > 20) Keep = Have / 2;
  int64_t Deleted = 0;
  for (int64_t I = 0; I < Have - Keep; ++I) {
    if (Stop && Stop()) break;
    if (unlinkat(Dir.Get(), Files[size_t(I)].Name.c_str(), 0) == 0) ++Deleted;
  }
  return Deleted;
}

// Both folders are fixed at construction, so a setting changed later does not redirect a running
// thread. The clean-up folder has its variables expanded for the current time and stays empty for
// a mere count.
TCountLogsThread::TCountLogsThread(bool ACleanup, const UnicodeString& ACleanUpMask)
    : TQVThread(false, u"CountLogsThread"), Cleanup(ACleanup), CleanUpMask(ACleanUpMask),
      FCountFolder(WebLogFolder()),
      FCleanupFolder(ACleanup ? WebLogFolder(Now()) : UnicodeString()) {}

TCountLogsThread::~TCountLogsThread() {
  // Execute uses this class's fields, so it must have ended before they are destroyed. A deletion
  // in progress sees Terminated through its Stop callback and breaks off.
  TerminateAndWaitFor();
}

std::shared_ptr<TCountLogsThread> TCountLogsThread::Start(bool ACleanup,
                                                          const UnicodeString& ACleanUpMask) {
  return std::shared_ptr<TCountLogsThread>(
      TQVThread::Create<TCountLogsThread>(ACleanup, ACleanUpMask));
}

// Cleans up first if asked and then counts, so the published number is the one after the deletion.
// A stop request during the clean-up skips the count.
void TCountLogsThread::Execute() {
  try {
    if (Cleanup && !Terminated())
      KeepNewestLogFiles(FCleanupFolder, CleanUpMask, KeepForMask(CleanUpMask),
                         [this] { return Terminated(); });
    if (!Terminated()) {
      bool Incomplete = false;
      int64_t Count = 0;
      ListLogFilesIn(FCountFolder, UnicodeString(), true, Incomplete, Count);
      TookTooLong = Incomplete;
      LogFileCount = Count;
    }
  } catch (...) {
  }
  // Set last, since readers take the other results only once they see it. It is also set after an
  // exception, or the session would hold on to this thread and refuse every new count.
  Finished = true;
}

void TakeLogCountResult(bool WithAlerts, TSession& Session) {
  std::lock_guard Lock(LogFieldsLock);
  TakeLogCountResultLocked(WithAlerts, Session);
}

// Returns false while the session still holds a thread. That includes a finished one whose result
// has not been taken, as only TakeLogCountResultLocked clears the field.
bool StartLogCount(TSession& Session) {
  std::lock_guard Lock(LogFieldsLock);
  if (Session.FCountLogsThread) return false;
  Session.FLastLogFolderCheckUTC = NowUniversal();
  Session.FCountLogsThread = TCountLogsThread::Start(false, UnicodeString());
  return true;
}

namespace {
void TakeLogCountResultLocked(bool WithAlerts, TSession& Session) {
  // The local copy keeps the thread object alive until the function returns, even though the
  // session's pointer is reset at the end.
  const std::shared_ptr<TCountLogsThread> T = Session.FCountLogsThread;
  if (!T || !T->Finished.load()) return;
  Session.FLastLogCountTookTooLong = T->TookTooLong.load();
  Session.FLastLogCount = T->LogFileCount.load();
  Session.FLastLogFinishedAt = Now();
  // The hook runs with LogFieldsLock held, so it must not call TakeLogCountResult or
  // StartLogCount. At most one alert is sent: an unfinished count comes before the 4000 limit, and
  // the completion notice appears only if neither warning applies.
  if (WithAlerts && WebAlertHook) {
    const UnicodeString Folder = WebLogFolder();
    const UnicodeString Advice = UTF8Decode(KeepLogsAdvice);
    if (Session.FLastLogCountTookTooLong)
      WebAlertHook(u"WARNING: your logs folder " + Folder +
                   u" seems to contain too many log files. " + Advice +
                   u"in order to limit the number of logs. " +
                   u"You can also visit the log file clean-up page via the context menu "
                   u"(right-click any profile).");
    else if (Session.FLastLogCount > 4000)
      WebAlertHook(u"WARNING: your logs folder " + Folder + u" contains " +
                   IntToStr(Session.FLastLogCount) + u" log files. " + Advice +
                   u"in order to limit the number of logs. You can also visit the log file "
                   u"clean-up page via the context menu (right-click any profile).");
    else if (T->Cleanup)
      WebAlertHook(u"The log files cleanup has completed.");
  }
  Session.FCountLogsThread.reset();
}
} // namespace

// Replies with one row per log of the profile, each a link that LogFileDocument serves. The token
// comes from a request header here, not from a posted form.
void LogFilesJson(TWebRequest& Request, TWebReply& Reply) {
  Reply.ContentType = "application/json";
  if (!WebCheckSession(Request, UTF8DecodeLenient(Request.Header("token")))) {
    Reply.ContentText = SessionExpiredReply;
    return;
  }
  bool Incomplete = false;
  int64_t Count = 0;
  const std::vector<UnicodeString> Names = ListProfileLogFiles(
      UTF8DecodeLenient(Request.Header("ProfileName")), false, Incomplete, Count);
  AnsiString Rows;
  // Runs backwards, so the last listed name becomes the first row while its id remains its index
  // in the list.
  for (size_t I = Names.size(); I-- > 0;) {
    const AnsiString Name = UTF8Encode(Names[I]);
    // The name is encoded for each place it lands in: as a URL in href, as HTML in the link text,
    // and the whole link once more as a JSON string.
    const AnsiString Link = "<a href=\"quorvanta_logs/" + URLEncodeAnsi(Name) +
                            "\" target=\"_blank\">" + EscapeHtmlText(Name) + "</a>";
    if (!Rows.empty()) Rows += ",";
    Rows += "{\"id\":\"" + Num(int64_t(I)) + "\", \"LogFileName\":\"" + JsonEscape(Link) + "\"}";
  }
  Reply.ContentText = "[{ \"Rows\":[" + Rows + "] } ]";
}

bool ReadProgramLogFile(const UnicodeString& Name, AnsiString& Body) {
  // Only a file of the log folder itself: no folder part, no "..", no link.
  if (!IsPlainLogMask(Name) || !IsProgramLogName(Name)) return false;
  const UnicodeString Folder = WebLogFolder();
  TUniqueFd Dir(open(UTF8Encode(Folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!Dir.Valid()) return false;
  // O_NOFOLLOW makes a link fail with ELOOP, which is reported as not found just like a missing
  // file. O_NONBLOCK keeps the open from hanging on a named pipe, which the fstat check then turns
  // away. Other open errors raise an exception.
  TUniqueFd F(openat(Dir.Get(), UTF8Encode(Name).c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat St {};
  if (!F.Valid()) {
    if (errno == ENOENT || errno == ELOOP) return false;
    throw Exception(u"Cannot open " + Name + u": " + UTF8Decode(strerror(errno)));
  }
  if (fstat(F.Get(), &St) != 0 || !S_ISREG(St.st_mode)) return false;
  Body.clear();
  char Buf[65536];
  for (;;) {
    const ssize_t N = read(F.Get(), Buf, sizeof(Buf));
    // A read interrupted by a signal has delivered nothing and is simply repeated.
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) throw Exception(u"Cannot read " + Name + u": " + UTF8Decode(strerror(errno)));
    if (N == 0) break;
    Body.append(Buf, size_t(N));
  }
  return true;
}

void LogFileDocument(TWebRequest& Request, TWebReply& Reply) {
  TSession* S = LogPageSession(Request, Reply);
  if (!S) return;
  UnicodeString Name = Request.Document;
  // Reduces the document to the bare file name: "/quorvanta_logs/Job.log" becomes "Job.log". A
  // slash left after that makes ReadProgramLogFile refuse the name, which ends in a 404.
  std::replace(Name.begin(), Name.end(), u'\\', u'/');
  while (!Name.empty() && Name.front() == u'/')
    Name.erase(0, 1);
  const UnicodeString Prefix = UTF8Decode(LogsDocument);
  if (Name.starts_with(Prefix)) Name.erase(0, Prefix.size());
  if (!Name.empty() && Name.front() == u'/') Name.erase(0, 1);
  // This has to come before the file is read: the marker text contains a folder path, and its
  // slashes would end in "Not found".
  if (Name.starts_with(IncompleteMarker)) {
    HtmlReply(Reply, TooManyFilesPage(Name, UTF8Encode(S->FClientToken)));
    return;
  }
  auto NotFound = [&] {
    Reply.ResponseCode = 404;
    Reply.ContentType = "text/plain";
    Reply.ContentText = "Not found";
  };
  AnsiString Body;
  if (!ReadProgramLogFile(Name, Body)) return NotFound();
  Reply.ContentType = "text/plain";
  Reply.ContentText = std::move(Body);
}

void LogsCleanupPage(TWebRequest& Request, TWebReply& Reply) {
  TSession* S = LogPageSession(Request, Reply);
  if (!S) return;
  const UnicodeString Folder = WebLogFolder();
  const AnsiString Token = UTF8Encode(S->FClientToken);
  std::lock_guard Lock(LogFieldsLock);
  // A finished thread is collected first, so the page shows its numbers and a re-count can start
  // at once. Alerts are off because the page itself reports the result.
  TakeLogCountResultLocked(false, *S);
  AnsiString Page = "<html><b>Welcome to the log file clean-up page!</b><br><br>";
  // The order of the cases matters: a running clean-up hides the last count, which it is about to
  // change, while a plain count in progress still shows the previous result if there is one.
  if (S->FCountLogsThread && S->FCountLogsThread->Cleanup) {
    Page += "A log file clean-up is in progress." + CheckResultsForm(Token);
  } else if (S->FLastLogFinishedAt != 0) {
    if (S->FLastLogCountTookTooLong)
      Page += "<b>WARNING: your logs folder " + HtmlText(Folder) +
              " seems to contain too many log files.</b><br><br>" +
              "It took too long to even count them. We stopped counting at " +
              Num(S->FLastLogCount) + " files.";
    else
      Page += "Your logs folder " + HtmlText(Folder) + " contains " + Num(S->FLastLogCount) +
              " log files (according to the last count).";
    Page += "<br><br>The last count completed at " +
            HtmlText(DateTimeToStr(S->FLastLogFinishedAt, WebFormatSettings())) + ".";
  } else if (!S->FCountLogsThread) {
    Page += "The log files have not been counted yet.";
  } else {
    Page += "The log files are currently being counted." + CheckResultsForm(Token);
  }
  // A re-count starts only if no thread is left after the collection above; otherwise the request
  // is ignored and the page shows the current state.
  if (!S->FCountLogsThread && Request.Param(u"recount") == u"1") {
    S->FLastLogFolderCheckUTC = NowUniversal();
    S->FCountLogsThread = TCountLogsThread::Start(false, UnicodeString());
    Page += "<br><br>A log file re-count has been started. " + CheckResultsForm(Token);
  }
  const int64_t Last = S->FLastLogCount;
  const int64_t Offer = Last == 0 || Last > 2000 ? 1000 : Last / 2;
  Page +=
      AnsiString("<br><br>") + KeepLogsAdvice + "in order to limit the number of logs.<br><br>" +
      CleanupForm(u"*.log", Token,
                  "Click here to reduce the number of log files to " + Num(Offer) + " right now.") +
      "<br><br>" +
      TokenForm("/logscleanup.php", Token, "Or click here to request a log file re-count.",
                "<input type=\"hidden\" name=\"recount\" value=\"1\">");
  HtmlReply(Reply, Page);
}

void LogsCleanupCommand(TWebRequest& Request, TWebReply& Reply) {
  TSession* S = LogPageSession(Request, Reply);
  if (!S) return;
  // Deleting needs a POST, so merely opening the address in a browser gets 405 and removes
  // nothing.
  if (Request.Method != "POST")
    return HtmlReply(Reply, "<html><b>The log file clean-up is started from its page.</b>", 405);
  WebLogFolder();
  UnicodeString Mask = Request.Document;
  while (!Mask.empty() && Mask.front() == u'/')
    Mask.erase(0, 1);
  const UnicodeString Prefix = UTF8Decode(CleanupDocument);
  if (Mask.starts_with(Prefix)) Mask.erase(0, Prefix.size());
  if (!IsPlainLogMask(Mask))
    return HtmlReply(Reply,
                     "<html><b>Not a file mask of the log folder: " + HtmlText(Mask) + "</b>", 400);
  std::lock_guard Lock(LogFieldsLock);
  // One thread per session: replacing the pointer here would destroy the running thread, and its
  // destructor would stop that work and wait for it.
  if (S->FCountLogsThread)
    return HtmlReply(Reply, "<html><b>The log file management thread is already working.</b>"
                            "<br><br>Please close this window or tab.");
  HtmlReply(Reply, "<html><b>Log File Cleanup is being started.</b><br><br>Please close this "
                   "window or tab.");
  S->FCountLogsThread = TCountLogsThread::Start(true, Mask);
}

void RegisterLogEndpoints() {
  SetWebEndpointHandler("logfiles.json", &LogFilesJson);
  SetWebEndpointHandler(LogsDocument, &LogFileDocument);
  SetWebEndpointHandler("logscleanup.php", &LogsCleanupPage);
  SetWebEndpointHandler(CleanupDocument, &LogsCleanupCommand);
  // Code elsewhere collects finished counts through this hook, with TakeLogCountResult taking
  // LogFieldsLock itself.
  TakeLogCountResultHook = &TakeLogCountResult;
}
