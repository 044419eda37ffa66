#include "SyncProfileEvents.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "Basics.h"
#include "BasicsPaths.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVFilenameTools.h"
#include "QVUtilsConfig.h"
#include "QVWideStrings.h"
#include "QVUtilsDates.h"
#include "QVUtilsSettings.h"
#include "QVUtilsSystem.h"
#include "SyncCloudServices.h"
#include "SyncEventLog.h"
#include "SyncProfileBaseClass.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncShellHooks.h"
#include "UniqueFd.h"

namespace {

const UnicodeString MainSection = U("Main");

const char* const CategoryNames[26] = {"ServiceStartStop",
                                       "SchedulerStartStop",
                                       "ServiceError",
                                       "ApplicationError",
                                       "GeneralWarnings",
                                       "ProfileStarted",
                                       "ProfileCompletedWithoutErrors",
                                       "ProfileCompletedWithErrors",
                                       "ProfileRunGeneralError",
                                       "ProfileRunWarnings",
                                       "ProfileModified",
                                       "InaccessibleSubfolders",
                                       "FileCopyStarted",
                                       "FileCopyCompleted",
                                       "FileCopyError",
                                       "FileDeletionCompleted",
                                       "FileDeletionError",
                                       "FileRenameCompleted",
                                       "FileRenameError",
                                       "FolderDeletionCompleted",
                                       "FolderDeletionError",
                                       "FolderRenameCompleted",
                                       "FolderRenameError",
                                       "OtherActionCompleted",
                                       "OtherActionError",
                                       "ProgressInfo"};

bool YesText(const UnicodeString& S) {
  if (S.empty()) return false;
  const char16_t C = S[0];
  return C == u'1' || C == u'J' || C == u'j' || C == u'Y' || C == u'y';
}

int64_t ReadMainInt(const char* Key, int64_t Default) {
  const AnsiString S = UTF8Encode(ReadSettingString(UTF8Decode(Key), MainSection));
  if (S.empty()) return Default;
  char* End = nullptr;
  errno = 0;
  const long long V = std::strtoll(S.c_str(), &End, 10);
  if (errno != 0 || End == S.c_str()) return Default;
  return V;
}

UnicodeString ReadMain(const char* Key) {
  return ReadSettingString(UTF8Decode(Key), MainSection);
}

AnsiString NowText() {
  return UTF8Encode(FormatDateTime(U("yyyy-mm-dd hh:nn:ss"), Now()));
}

// Appends Line to FileName under an exclusive lock (no other writer meanwhile).
// Returns 0 or the errno of the failing step.
int AppendExclusive(const AnsiString& FileName, const AnsiString& Data) {
  TUniqueFd Fd(
      ::open(FileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!Fd.Valid()) return errno;
  int Err = 0;
  if (::flock(Fd.Get(), LOCK_EX) != 0) Err = errno;
  size_t Done = 0;
  while (Err == 0 && Done < Data.size()) {
    const ssize_t N = ::write(Fd.Get(), Data.data() + Done, Data.size() - Done);
    if (N < 0) {
      if (errno == EINTR) continue;
      Err = errno;
    } else {
      Done += static_cast<size_t>(N);
    }
  }
  // Write errors can surface only at close.
  const int CloseErr = Fd.Close();
  return Err ? Err : CloseErr;
}

void ReplaceAllIn(AnsiString& S, const AnsiString& What, const AnsiString& With) {
  if (What.empty()) return;
  size_t P = 0;
  while ((P = S.find(What, P)) != AnsiString::npos) {
    S.replace(P, What.size(), With);
    P += With.size();
  }
}

// --- timer-log state
std::mutex TimerLogMutex; // guards the base name and the open flag
UnicodeString TimerLogBase;
std::atomic<bool> TimerLogOpen{false};
std::atomic<pid_t> CommandLineLoggedPid{0};
thread_local UnicodeString ThreadTimerLogFile;
thread_local bool ThreadTimerLogAssigned = false;

// --- deletions log
TCriticalSection DeletionsLogLock;
AnsiString DeletionPrefix;

std::atomic<bool> SchedulerRunning{false};
std::atomic<bool> SchedulerStateKnown{false};

const TDateTime ProcessStartTime = Now();

struct TCurlInit {
  TCurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void EnsureCurl() {
  static TCurlInit Init;
}

size_t DropReply(char*, size_t Size, size_t N, void*) {
  return Size * N;
}

void LogNotificationFailure(const AnsiString& What, UnicodeString* ErrorText) {
  const AnsiString Line = MaskProgressStatusSecrets(What);
  if (ErrorText) *ErrorText = UTF8Decode(Line);
  TimerLogLineAnsi(Line);
}

struct TCurlDeleter {
  void operator()(CURL* C) const { curl_easy_cleanup(C); }
};

// An endpoint that could not be reached is not tried again until its
// back-off has passed, so that a run does not wait for the time-out at every
// event. Keyed by the configured URL: a changed setting is tried at once.
struct TEndpointBackoff {
  std::mutex Lock;
  UnicodeString URL;
  std::chrono::steady_clock::time_point Until{};
};
TEndpointBackoff& Backoff() {
  static TEndpointBackoff B;
  return B;
}

bool InBackoff(const UnicodeString& URL) {
  TEndpointBackoff& B = Backoff();
  std::lock_guard<std::mutex> G(B.Lock);
  return !B.URL.empty() && B.URL == URL && std::chrono::steady_clock::now() < B.Until;
}

void SetBackoff(const UnicodeString& URL, bool Failed) {
  TEndpointBackoff& B = Backoff();
  std::lock_guard<std::mutex> G(B.Lock);
  if (!Failed) {
    if (B.URL == URL) B.URL.clear();
    return;
  }
  B.URL = URL;
  B.Until = std::chrono::steady_clock::now() +
            std::chrono::milliseconds(std::max<int32_t>(0, EventNotificationBackoffMs.load()));
}

// One transfer; empty result = delivered, else the reason. Unreachable is
// set when no reply came at all (refused, timed out, no such host).
AnsiString SendHTTP(const AnsiString& URL, const AnsiString* PostBody, bool& Unreachable) {
  Unreachable = false;
  EnsureCurl();
  std::unique_ptr<CURL, TCurlDeleter> C(curl_easy_init());
  if (!C) return "could not create the HTTP client";
  char ErrBuf[CURL_ERROR_SIZE] = {0};
  const long Timeout = EventNotificationTimeoutMs.load();
  curl_easy_setopt(C.get(), CURLOPT_URL, URL.c_str());
  curl_easy_setopt(C.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(C.get(), CURLOPT_TIMEOUT_MS, Timeout);
  curl_easy_setopt(C.get(), CURLOPT_CONNECTTIMEOUT_MS, Timeout);
  curl_easy_setopt(C.get(), CURLOPT_WRITEFUNCTION, DropReply);
  curl_easy_setopt(C.get(), CURLOPT_ERRORBUFFER, ErrBuf);
  curl_easy_setopt(C.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_slist* Headers = nullptr;
  if (PostBody) {
    Headers = curl_slist_append(Headers, "Content-Type: application/x-www-form-urlencoded");
    curl_easy_setopt(C.get(), CURLOPT_HTTPHEADER, Headers);
    curl_easy_setopt(C.get(), CURLOPT_POSTFIELDS, PostBody->c_str());
    curl_easy_setopt(C.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(PostBody->size()));
  } else {
    curl_easy_setopt(C.get(), CURLOPT_HTTPGET, 1L);
  }
  const CURLcode Rc = curl_easy_perform(C.get());
  if (Headers) curl_slist_free_all(Headers);
  if (Rc != CURLE_OK) {
    Unreachable = true;
    return AnsiString(ErrBuf[0] ? ErrBuf : curl_easy_strerror(Rc));
  }
  long Status = 0;
  curl_easy_getinfo(C.get(), CURLINFO_RESPONSE_CODE, &Status);
  if (Status < 200 || Status > 207) return "HTTP ERROR " + std::to_string(Status);
  return AnsiString();
}

AnsiString FormEscape(const AnsiString& S) {
  EnsureCurl();
  char* E = curl_easy_escape(nullptr, S.data(), static_cast<int>(S.size()));
  if (!E) return AnsiString();
  AnsiString R(E);
  curl_free(E);
  return R;
}

void AppendJSONString(AnsiString& Out, const AnsiString& S) {
  static const char Hex[] = "0123456789abcdef";
  Out += '"';
  for (unsigned char C : S) {
    if (C == '"' || C == '\\') {
      Out += '\\';
      Out += static_cast<char>(C);
    } else if (C == '\n') {
      Out += "\\n";
    } else if (C < 32) {
      Out += "\\u00";
      Out += Hex[C >> 4];
      Out += Hex[C & 15];
    } else {
      Out += static_cast<char>(C);
    }
  }
  Out += '"';
}

void LogEventOfType(void (TEventLogger::*Write)(const UnicodeString&, uint16_t, int32_t),
                    const char* TypeWord, int32_t Category, int32_t EventID,
                    const UnicodeString& Text, const UnicodeString& Detail,
                    tSyncProfileBase* Profile, bool AppendDetail) {
  // Reporting an event must never fail the caller's run or deletion.
  try {
    if (EventLogCategoryEnabled(Category)) {
      const UnicodeString Msg = AppendDetail ? Text + U(": ") + Detail : Text;
      (EventLogger().*Write)(Msg, Category, EventID);
    }
  } catch (...) {
  }
  if (!SendProgressStatusURL.empty())
    PostEventNotification(Category, EventID, Text, Detail, Profile, TypeWord);
}

template <class TLock> void EnterTimed(TLock& Lock, const UnicodeString& Name) {
  const bool Measure = IsDebuggerPresent();
  const TDateTime Before = Measure ? Now() : 0;
  if (ThreadProcessesMessages) {
    while (!Lock.TryEnter()) {
      ProcessMessagesKeepLastError();
      Sleep(10);
    }
  } else {
    Lock.Acquire();
  }
  if (Measure) {
    const TDateTime Waited = Now() - Before;
    if (Waited > 1.0 / 86400 && TimerLogLevel.load() >= 10)
      TimerLogLine(U("CriticalSection ") + Name + U(" Wait Time:") +
                   FloatToStrFixed(Waited * 86400, 0, 2) + U(" seconds"));
  }
}

} // namespace

// ---------------------------------------------------------------------------

std::atomic<int32_t> EventNotificationTimeoutMs{10000};
std::atomic<int32_t> EventNotificationBackoffMs{300000};
std::atomic<int32_t> TimerLogLevel{0};
std::atomic<bool> ScheduledRunnerConsole{false};

bool ConsoleShowsRunDetails() {
  return !ScheduledRunnerConsole.load() || TimerLogLevel.load() >= 1;
}

int32_t AskForExactMirrorIfRavelmarkProfileNotExecutedForDays = 0;
AnsiString OfferExactMirrorDirections = "BOTH";
bool CheckForR_LockingFiles = false;
UnicodeString RemoveFromFileNames;
UnicodeString ServerSideConfigFileName;
UnicodeString SendProgressStatusURL;
int32_t SendProgressEverySeconds = 60;
UnicodeString SendProgressStatusFormat;
UnicodeString SendProgressStatusUsername;
UnicodeString SendProgressStatusPassword;
UnicodeString SendProgressStatusDeviceID;
bool NoSpacesInLogFilenames = false;
bool AvoidDisablingDeletions = false;
int64_t AbsMaxMemory = int64_t(8192) * 1048576;
int32_t LogMemoryEveryMs = 0;
UnicodeString DeletionsLogFileName;
std::atomic<bool> LogCheckpoints{false};
std::atomic<bool> LogMD5{false};
AnsiString ProcessTag;

TStringList& RemoveFromFileNamesList() {
  static TStringList List;
  return List;
}

AnsiString EventCategoryName(int32_t Category) {
  if (Category < 1 || Category > 26) return AnsiString();
  return CategoryNames[Category - 1];
}

TEventLogger& EventLogger() {
  static TEventLogger Logger("QuorvantaCL");
  return Logger;
}

bool EventLogCategoryEnabled(int32_t Category) {
  if (Category < 1 || Category > 256) return false;
  return ProgramSettings.EventLogTypes.test(static_cast<size_t>(Category - 1));
}

void LogEventError(int32_t Category, int32_t EventID, const UnicodeString& Text,
                   const UnicodeString& Detail, tSyncProfileBase* Profile, bool AppendDetail) {
  LogEventOfType(&TEventLogger::LogError, EventTypeError, Category, EventID, Text, Detail, Profile,
                 AppendDetail);
}
void LogEventWarning(int32_t Category, int32_t EventID, const UnicodeString& Text,
                     const UnicodeString& Detail, tSyncProfileBase* Profile, bool AppendDetail) {
  LogEventOfType(&TEventLogger::LogWarning, EventTypeWarning, Category, EventID, Text, Detail,
                 Profile, AppendDetail);
}
void LogEventInfo(int32_t Category, int32_t EventID, const UnicodeString& Text,
                  const UnicodeString& Detail, tSyncProfileBase* Profile, bool AppendDetail) {
  LogEventOfType(&TEventLogger::LogInfo, EventTypeInfo, Category, EventID, Text, Detail, Profile,
                 AppendDetail);
}
void LogEventSuccess(int32_t Category, int32_t EventID, const UnicodeString& Text,
                     const UnicodeString& Detail, tSyncProfileBase* Profile, bool AppendDetail) {
  LogEventOfType(&TEventLogger::LogSuccess, EventTypeSuccess, Category, EventID, Text, Detail,
                 Profile, AppendDetail);
}

AnsiString EventNotificationQueryURL(int32_t Category, int32_t EventID, const UnicodeString& Text,
                                     const UnicodeString& Detail, const AnsiString& EventType,
                                     TDateTime StartedAt) {
  AnsiString URL = UTF8Encode(SendProgressStatusURL) + "&evcat=" + std::to_string(Category) +
                   "&msgnum=" + std::to_string(EventID) + "&desc=" + TCloudBase::URLEncode(Text) +
                   "&profile=" + TCloudBase::URLEncode(Detail) +
                   "&evtype=" + TCloudBase::URLEncode(UTF8Decode(EventType));
  if (StartedAt > 0)
    URL += "&jobstartedatutc=" +
           TCloudBase::URLEncode(DateTimeToISOText(StartedAt - LocalTimeOffset()));
  return URL;
}

AnsiString EventNotificationJSON(int32_t Category, int32_t EventID, const UnicodeString& Text,
                                 const UnicodeString& Detail, const AnsiString& EventType) {
  if (Category < 1 || Category > 26)
    throw ERangeError(U("Event category ") + IntToStr(Category) + U(" out of range 1..26"));
  // The 8-bit code page here is UTF-8: nothing is lost on the way.
  AnsiString J = "{";
  auto Member = [&J](const char* Name, const AnsiString& Value, bool First = false) {
    if (!First) J += ',';
    AppendJSONString(J, Name);
    J += ':';
    AppendJSONString(J, Value);
  };
  Member("idDevice", UTF8Encode(SendProgressStatusDeviceID), true);
  Member("jobName", UTF8Encode(Detail));
  Member("eventCategory", EventCategoryName(Category));
  Member("msgNumber", std::to_string(EventID));
  Member("eventDescr", UTF8Encode(Text));
  Member("eventType", EventType);
  J += '}';
  return J;
}

AnsiString MaskProgressStatusSecrets(const AnsiString& S) {
  AnsiString R = S;
  const AnsiString Pass = UTF8Encode(SendProgressStatusPassword);
  if (!Pass.empty()) {
    ReplaceAllIn(R, FormEscape(Pass), "***");
    ReplaceAllIn(R, TCloudBase::URLEncode(SendProgressStatusPassword), "***");
    ReplaceAllIn(R, Pass, "***");
  }
  // A login inside a URL ("scheme://user:pass@host") is dropped as well.
  size_t P = 0;
  while ((P = R.find("://", P)) != AnsiString::npos) {
    P += 3;
    const size_t End = R.find_first_of("/?# ", P);
    const size_t At = R.rfind('@', End == AnsiString::npos ? AnsiString::npos : End);
    if (At != AnsiString::npos && At >= P && (End == AnsiString::npos || At < End))
      R.replace(P, At + 1 - P, "***@");
  }
  return R;
}

bool PostEventNotification(int32_t Category, int32_t EventID, const UnicodeString& Text,
                           const UnicodeString& Detail, tSyncProfileBase* Profile,
                           const AnsiString& EventType, UnicodeString* ErrorText) {
  // A monitoring endpoint that is down or slow must not fail a run or a
  // deletion: every failure is logged and answered false.
  AnsiString Target;
  const UnicodeString Endpoint = SendProgressStatusURL;
  if (InBackoff(Endpoint)) {
    // Logged once when the back-off began.
    if (ErrorText)
      *ErrorText = UTF8Decode(MaskProgressStatusSecrets(
          "Event notification skipped: " + UTF8Encode(Endpoint) + " was unreachable"));
    return false;
  }
  try {
    AnsiString Reason;
    bool Unreachable = false;
    if (SendProgressStatusFormat != U("JSON")) {
      Target = EventNotificationQueryURL(Category, EventID, Text, Detail, EventType,
                                         Profile ? Profile->StartedAt : 0);
      if (Profile) Profile->LastHTTPProgressSentAtUTC = NowUTC();
      Reason = SendHTTP(Target, nullptr, Unreachable);
    } else {
      Target = UTF8Encode(SendProgressStatusURL);
      const AnsiString JSON = EventNotificationJSON(Category, EventID, Text, Detail, EventType);
      const AnsiString Body = "publicKey=" + FormEscape(UTF8Encode(SendProgressStatusUsername)) +
                              "&privateKey=" + FormEscape(UTF8Encode(SendProgressStatusPassword)) +
                              "&data=" + FormEscape(JSON);
      Reason = SendHTTP(Target, &Body, Unreachable);
    }
    SetBackoff(Endpoint, Unreachable);
    if (Reason.empty()) return true;
    if (Unreachable)
      Reason += "; notifications to it are skipped for the next " +
                std::to_string(std::max<int32_t>(0, EventNotificationBackoffMs.load()) / 1000) +
                " seconds";
    LogNotificationFailure("Event notification to " + Target + " failed: " + Reason, ErrorText);
  } catch (const Exception& E) {
    LogNotificationFailure(
        "Event notification to " + Target + " failed: " + UTF8Encode(E.Message()), ErrorText);
  } catch (const std::exception& E) {
    LogNotificationFailure("Event notification to " + Target + " failed: " + E.what(), ErrorText);
  } catch (...) {
    LogNotificationFailure("Event notification to " + Target + " failed", ErrorText);
  }
  return false;
}

void EnterCriticalSectionTimed(TCriticalSection& Lock, const UnicodeString& Name) {
  EnterTimed(Lock, Name);
}

void EnterQVCriticalSectionTimed(TQVCriticalSection& Lock, const UnicodeString& Name) {
  EnterTimed(Lock, Name);
}

// ---------------------------------------------------------------------------

void LoadAdvancedSettings() {
  AskForExactMirrorIfRavelmarkProfileNotExecutedForDays =
      static_cast<int32_t>(ReadMainInt("AskForExactMirrorIfRavelmarkProfileNotExecutedForDays", 0));
  OfferExactMirrorDirections = UTF8Encode(ReadMain("OfferExactMirrorDirections"));
  if (OfferExactMirrorDirections.empty()) OfferExactMirrorDirections = "BOTH";
  CheckForR_LockingFiles = YesText(ReadMain("CheckForR_LockingFiles"));
  RemoveFromFileNames = ReadMain("RemoveFromFileNames");
  RemoveFromFileNamesList().SetCommaText(RemoveFromFileNames);
  ServerSideConfigFileName = ReadMain("ServerSideConfigFileName");
  SendProgressStatusURL = ReadMain("SendProgressStatusURL");
  SendProgressEverySeconds = 60;
  SendProgressStatusFormat.clear();
  SendProgressStatusUsername.clear();
  SendProgressStatusPassword.clear();
  SendProgressStatusDeviceID.clear();
  if (!SendProgressStatusURL.empty()) {
    SendProgressEverySeconds = static_cast<int32_t>(ReadMainInt("SendProgressEverySeconds", 60));
    SendProgressStatusFormat = ReadMain("SendProgressStatusFormat");
    SendProgressStatusUsername = ReadMain("SendProgressStatusUsername");
    SendProgressStatusPassword = ReadMain("SendProgressStatusPassword");
    SendProgressStatusDeviceID = ReadMain("SendProgressStatusDeviceID");
  }
  AvoidUnicodeNormalization = YesText(ReadMain("AvoidUnicodeNormalization"));
  NoSpacesInLogFilenames = YesText(ReadMain("NoSpacesInLogFilenames"));
  AvoidDisablingDeletions = YesText(ReadMain("AvoidDisablingDeletions"));
  AvoidDELForFilenameEncryption = YesText(ReadMain("AvoidDELForFilenameEncryption"));
  AbsMaxMemory = ReadMainInt("AbsMaxMemoryMB", 8192) * 1048576;
  LogMemoryEveryMs = static_cast<int32_t>(ReadMainInt("LogMemoryEverySeconds", 0) * 1000);
}

AnsiString DeletionLinePrefix() {
  const char* Domain = std::getenv("USERDOMAIN");
  const char* User = std::getenv("USER");
  return UTF8Encode(GetComputerNameText()) + "," + (Domain ? Domain : "") + "\\" +
         (User ? User : "") + ",v" + ",";
}

int64_t ProgramLoggingOptions() {
  const UnicodeString V = ReadSettingString(u"Logging", u"Main");
  return V.empty() ? 3 : StrToInt64Def(V, 3);
}

void LoadLoggingSettings() {
  DeletionsLogFileName = ReadMain("DeletionsLogFile");
  DeletionPrefix = DeletionLinePrefix();
  TimerLogLevel = static_cast<int32_t>(ReadMainInt("TimerLogLevel", 0));
  if (TimerLogLevel > 0) OpenTimerLog();
  LogCheckpoints = ReadMainInt("LogCheckpoints", 0) > 0;
  if (!(LogMD5 && IsDebuggerPresent())) LogMD5 = ReadMain("LogMD5") == U("1");
}

UnicodeString TimerLogBaseName() {
  const UnicodeString P1 = ParamCount() >= 1 ? ParamStr(1) : UnicodeString();
  const bool Runner = P1.compare(0, 4, u"/RUN") == 0;
  UnicodeString File = ReadMain("TimerLogFile");
  // Without a name the log would land in whatever folder the process was
  // started from (the root folder for a service): the log folder takes it.
  if (File.empty()) {
    UnicodeString Folder = UnicodeString(ProgramSettings.LogFolder);
    while (Folder.size() > 1 && Folder.back() == u'/')
      Folder.pop_back();
    File = (Folder.empty() ? UnicodeString(u".") : Folder) + u"/" + ExeBaseName();
  }
  return File + (Runner ? U("-runner.log") : U("-timer.log"));
}

void OpenTimerLog() {
  if (TimerLogLevel <= 0) return;
  const UnicodeString Base = TimerLogBaseName();
  MakeSurePrivatePathExists(ExtractFilePathAny(Base));
  {
    std::lock_guard<std::mutex> G(TimerLogMutex);
    TimerLogBase = Base;
  }
  TimerLogOpen = true;
  if (!ThreadTimerLogAssigned) {
    ThreadTimerLogFile = Base;
    ThreadTimerLogAssigned = true;
    WriteConsoleLine(U("Logging to TimerLog file: ") + Base + U(", log level = ") +
                     IntToStr(TimerLogLevel.load()));
  }
  if (TimerLogLevel >= 5) SetPipeServerTraceHook([](const UnicodeString& T) { TimerLogLine(T); });
}

void CloseTimerLog() {
  if (TimerLogOpen.exchange(false) && TimerLogLevel >= 5) SetPipeServerTraceHook(nullptr);
  ThreadTimerLogAssigned = false;
  ThreadTimerLogFile.clear();
}

UnicodeString ThreadTimerLogFileName() {
  return ThreadTimerLogAssigned ? ThreadTimerLogFile : UnicodeString();
}

void TimerLogLine(const UnicodeString& Text) {
  TimerLogLineAnsi(UTF8Encode(Text));
}

void TimerLogLineAnsi(const AnsiString& Text) {
  try {
    if (LogCheckpoints || QuorvantaDebugMode) Checkpoint(ShortString(Text.substr(0, 255)));
    if (TimerLogLevel == 0 || !TimerLogOpen) return;
    const pid_t Pid = ::getpid();
    if (CommandLineLoggedPid.exchange(Pid) != Pid) LogCommandLine(U("TimerLog"));
    if (!ThreadTimerLogAssigned) {
      std::lock_guard<std::mutex> G(TimerLogMutex);
      ThreadTimerLogFile = TimerLogBase + U("-thread") +
                           IntToStr(static_cast<int64_t>(GetCurrentThreadId())) + U(".log");
      ThreadTimerLogAssigned = true;
    }
    AnsiString Line;
    AnsiString T;
    // Lines end in LF, also those inside the text (texts from elsewhere may
    // bring CR LF); a leading line break makes an empty line first.
    T.reserve(Text.size());
    for (size_t i = 0; i < Text.size(); ++i)
      if (Text[i] != '\r' || i + 1 >= Text.size() || Text[i + 1] != '\n') T += Text[i];
    if (!T.empty() && T[0] == '\n') {
      Line = "\n";
      T.erase(0, 1);
    }
    if (ShellParameters().AsService)
      Line += "S  " + T + "\n";
    else
      Line += "B " + ProcessTag + " " + T + "\n";
    const int Err = AppendExclusive(UTF8Encode(ThreadTimerLogFile), Line);
    if (Err == ENOENT || Err == ENOTDIR || Err == EACCES || Err == EPERM) TimerLogLevel = 0;
  } catch (...) {
  }
}

void LogCommandLine(const UnicodeString& Name) {
  if (TimerLogLevel <= 0) return;
  TimerLogLineAnsi("\n" + NowText() + " Command line logged from " + UTF8Encode(Name) +
                   ", running since " +
                   UTF8Encode(FormatDateTime(U("yyyy-mm-dd hh:nn:ss"), ProcessStartTime)));
  AnsiString Line = NowText() + " " + UTF8Encode(ParamStr(0));
  for (int I = 1; I <= ParamCount(); ++I) {
    AnsiString P = UTF8Encode(ParamStr(I));
    if (P.size() >= 6 && UpperCase(UTF8Decode(P.substr(0, 6))) == U("/PASS="))
      P = P.substr(0, 6) + AnsiString(P.size() - 6, '*');
    Line += " " + P;
  }
  TimerLogLineAnsi(Line);
  Checkpoint(ShortString(Line.substr(0, 255)));
}

void LogDeletionLine(const UnicodeString& Text) {
  if (DeletionsLogFileName.empty()) return;
  try {
    EnterCriticalSectionTimed(DeletionsLogLock, UnicodeString());
    TCriticalSectionLock Held(DeletionsLogLock, std::adopt_lock);
    if (DeletionPrefix.empty()) DeletionPrefix = DeletionLinePrefix();
    const AnsiString Name = UTF8Encode(DeletionsLogFileName);
    const AnsiString Line = NowText() + "," + DeletionPrefix + UTF8Encode(Text) + "\n";
    int Err = 0;
    for (int Try = 1; Try <= 40; ++Try) {
      Err = AppendExclusive(Name, Line);
      if (Err == 0) return;
      if (Err == ENOENT || Err == ENOTDIR) {
        MakeSurePrivatePathExists(ExtractFilePathAny(DeletionsLogFileName));
        Err = AppendExclusive(Name, Line);
        if (Err == 0) return;
        break;
      }
      ProcessMessagesKeepLastError();
      Sleep(100);
      ProcessMessagesKeepLastError();
    }
    WriteConsoleLine(U("Error ") + IntToStr(Err) + U(" logging the following deletion:\n") +
                     UTF8Decode(Line.substr(0, Line.size() - 1)));
  } catch (...) {
  }
}

void SetSchedulerStateFlags(bool Running, bool Known) {
  SchedulerRunning = Running;
  SchedulerStateKnown = Known;
}
bool SchedulerIsRunning() {
  return SchedulerRunning;
}
bool SchedulerIsKnownStopped() {
  return SchedulerStateKnown && !SchedulerRunning;
}
