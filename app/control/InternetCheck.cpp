// The Internet check of the application base (is the computer online as
// the program settings require?), the process's processor mask and the
// hand-over of the monitors' notices to the scheduler.
#include <curl/curl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVUtils.h"
#include "QVUtilsSettings.h"
#include "SyncAppBase.h"
#include "SyncProfileEvents.h"
#include "SyncProfileSettingsDefaults.h"
#include "UserIO.h"

namespace {

// Section of the settings store that every read and write of this check names.
const UnicodeString Main = u"Main";
// Reported and stored as the connection's name until a page has been read whole. A page that was
// read but refused keeps its own text instead.
const UnicodeString NotConnected = u"not connected";
// A page that does not come within this time counts as not connected.
constexpr long FetchTimeoutMs = 20000;
// The identity page may not grow without bound.
constexpr size_t MaxPageBytes = 64 * 1024;

// Lets unique_ptr release the handle on every return path of FetchPage, the failing ones included.
struct TCurlDeleter {
  void operator()(CURL* C) const { curl_easy_cleanup(C); }
};

// libcurl calls this for each piece that arrives, and a return value other than the piece's size
// makes the transfer fail. With 65000 bytes held, a piece of 1000 would make 66000, above the
// 65536 allowed, so nothing is appended and FetchPage reports failure instead of passing on a cut
// page.
size_t Collect(char* Data, size_t Size, size_t N, void* Target) {
  std::string& Page = *static_cast<std::string*>(Target);
  const size_t Bytes = Size * N;
  if (Page.size() + Bytes > MaxPageBytes) return 0; // ends the transfer as failed
  Page.append(Data, Bytes);
  return Bytes;
}

// The page's bytes, or false when it could not be had.
bool FetchPage(const AnsiString& URL, std::string& Page, AnsiString& Error) {
  // The static's initialiser runs once for the process, even when several threads arrive together.
  // A failed start is remembered, so each later call ends at the missing handle below.
  static const bool Init = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  std::unique_ptr<CURL, TCurlDeleter> C(Init ? curl_easy_init() : nullptr);
  if (!C) {
    Error = "the HTTP client could not be created";
    return false;
  }
  // libcurl writes its message here during the transfer, so the buffer has to live until after
  // curl_easy_perform. It can stay empty on an error; the general text of the code is used then.
  char ErrBuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(C.get(), CURLOPT_URL, URL.c_str());
  // Keeps libcurl from using signals for its timeouts, which a program with several threads cannot
  // tolerate.
  curl_easy_setopt(C.get(), CURLOPT_NOSIGNAL, 1L);
  // Covers the whole transfer, redirects included. The connect limit below is equal to it and so
  // never adds time.
  curl_easy_setopt(C.get(), CURLOPT_TIMEOUT_MS, FetchTimeoutMs);
  curl_easy_setopt(C.get(), CURLOPT_CONNECTTIMEOUT_MS, FetchTimeoutMs);
  // The address comes from a setting, so other schemes such as file are refused here. A redirect
  // may lead only to https, even when the first address was http.
  curl_easy_setopt(C.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(C.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(C.get(), CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(C.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(C.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(C.get(), CURLOPT_WRITEDATA, &Page);
  curl_easy_setopt(C.get(), CURLOPT_ERRORBUFFER, ErrBuf);
  const CURLcode Rc = curl_easy_perform(C.get());
  if (Rc != CURLE_OK) {
    Error = ErrBuf[0] ? AnsiString(ErrBuf) : AnsiString(curl_easy_strerror(Rc));
    return false;
  }
  long Status = 0;
  // Redirects are followed, so this is the status of the last answer.
  curl_easy_getinfo(C.get(), CURLINFO_RESPONSE_CODE, &Status);
  // An error page names nobody.
  if (Status < 200 || Status > 299) {
    Error = "HTTP status " + std::to_string(Status);
    return false;
  }
  return true;
}

// The non-empty lines of a list setting (lines end with CR LF or LF).
std::vector<UnicodeString> ListLines(const UnicodeString& Text) {
  std::vector<UnicodeString> R;
  size_t From = 0;
  // The comparison includes the end of the text so that a last line without a line feed is still
  // taken. For "a", CR LF, CR LF, "b" the rounds start at 0, 3 and 5: they give "a", an empty line
  // that is skipped, and "b"; then From is 7, past the size of 6, and the loop ends.
  while (From <= Text.size()) {
    size_t End = Text.find(u'\n', From);
    if (End == UnicodeString::npos) End = Text.size();
    const size_t Last = End > From && Text[End - 1] == u'\r' ? End - 1 : End;
    if (Last > From) R.push_back(Text.substr(From, Last - From));
    From = End + 1;
  }
  return R;
}

// Six decimals of a day resolve to about 0.09 s, ample for an interval of at least five minutes.
UnicodeString StoredTimeText(TDateTime T) {
  char B[64];
  snprintf(B, sizeof B, "%.6f", T);
  return UTF8Decode(B);
}

} // namespace

// Fetches the identity page and judges its text by the two lists. Name is set on every path. A
// missing address or a failed fetch counts as not connected, so the check never passes for lack of
// an answer.
bool tSyncAppBase::CheckInternetConnectionNow(UnicodeString& Name) {
  Name = NotConnected;
  const AnsiString URL = UTF8Encode(Trim(ReadSettingString(u"DetectInternetURL", Main)));
  if (URL.empty()) {
    TimerLogLine(u"Internet check: the setting DetectInternetURL of section Main names no "
                 u"identity page; counted as not connected.");
    return false;
  }
  std::string Page;
  AnsiString Error;
  if (!FetchPage(URL, Page, Error)) {
    TimerLogLine(u"Internet check: " + UTF8DecodeLenient(URL) + u": " + UTF8DecodeLenient(Error));
    return false;
  }
  // Byte by byte, as characters of the same codes.
  UnicodeString Got;
  Got.reserve(Page.size());
  for (unsigned char Ch : Page)
    Got += char16_t(Ch);
  // Trailing line ends and other control characters would otherwise end up in the stored name and
  // in the question to the user. Spaces, code 32, stay.
  while (!Got.empty() && Got.back() < 32)
    Got.pop_back();
  Name = Got;
  // The negative list is tried first and wins: a page "Office LAN" is refused when "LAN" stands in
  // both lists. A match is a plain substring, with upper and lower case told apart.
  for (const UnicodeString& L : ListLines(ProgramSettings.DetectInternetNegative.str()))
    if (Got.find(L) != UnicodeString::npos) return false;
  const std::vector<UnicodeString> Positive =
      ListLines(ProgramSettings.DetectInternetPositive.str());
  // Without positive lines, each page that passed the negative list is accepted.
  if (Positive.empty()) return true;
  return std::any_of(Positive.begin(), Positive.end(),
                     [&](const UnicodeString& L) { return Got.find(L) != UnicodeString::npos; });
}

// Answers from the last result while that is fresh enough, else fetches anew and stores the
// outcome both in the members and in the settings, where another process finds it. Only an
// attended call may turn a failure into a yes, by asking the user.
bool tSyncAppBase::InternetConnectionCheckOK(bool Unattended, bool CalledFromProfileRun,
                                             int32_t RunID, TDateTime LastRun,
                                             const UnicodeString& ProfileName) {
  (void)RunID;
  (void)LastRun;
  if (!ProgramSettings.DetectInternet) return true;
  // Minutes turned into days, the unit of the time stamps. A setting of 3 is raised to 5, which
  // gives 5 / 1440, about 0.0035 days.
  const double Interval =
      std::max<int32_t>(int32_t(ProgramSettings.DetectInternetInterval), 5) / 1440.0;
  bool Result = false;
  bool Known = false;
  UnicodeString Name;
  {
    // Held only while the remembered result is looked up. The fetch below can take 20 s, and
    // holding the lock for it would block LastInternetCheckUTC and the checks of other runs.
    std::lock_guard<std::mutex> L(FInternetCS);
    const TDateTime N = NowUTC();
    // The settings are read again at most once a minute, or at once when the stamp is 0, as
    // ForgetInternetCheckRead leaves it.
    if (LastInternetConnectionReadUTC == 0 || N - LastInternetConnectionReadUTC > 1.0 / 1440) {
      // Another process of the program may have checked meanwhile.
      LastInternetConnectionCheckUTC = std::max(
          0.0, StrToFloatAnySepDef(ReadSettingString(u"LastInternetConnectionCheckUTC", Main), 0));
      LastInternetConnectionWasOK =
          IsYesText(ReadSettingString(u"LastInternetConnectionResult", Main));
      LastInternetConnectionName = ReadSettingString(u"LastInternetConnectionName", Main);
      LastInternetConnectionReadUTC = N;
    }
    // A check time of 0 means none is known; the max above also turns negative values into that.
    if (LastInternetConnectionCheckUTC > 0 && N - LastInternetConnectionCheckUTC < Interval) {
      Result = LastInternetConnectionWasOK;
      Name = LastInternetConnectionName;
      // A failed check is asked again when a user waits for the answer.
      Known = Result || Unattended;
    }
  }
  if (!Known) {
    Checkpoint("InetCheckNow");
    if (CalledFromProfileRun && !ProfileName.empty())
      ConsoleMessage(u"[" + ProfileName + u"]: Erkennen der Internetverbindung");
    // Taken before the fetch, so the interval counts from the start of the check and not from the
    // end of a slow one.
    const TDateTime CheckedAt = NowUTC();
    Result = CheckInternetConnectionNow(Name);
    std::lock_guard<std::mutex> L(FInternetCS);
    LastInternetConnectionCheckUTC = CheckedAt;
    LastInternetConnectionWasOK = Result;
    LastInternetConnectionName = Name;
    WriteSettingValue(u"LastInternetConnectionCheckUTC", StoredTimeText(CheckedAt), Main);
    WriteSettingValue(u"LastInternetConnectionResult", Result ? u"Y" : u"N", Main);
    DeleteSetting(u"LastInternetConnectionName", Main);
    WriteSettingValue(u"LastInternetConnectionName", Name, Main);
    // The members now equal what was just written, so the settings need no new reading for the
    // next minute.
    LastInternetConnectionReadUTC = NowUTC();
  }
  // The answer changes only this return value. The stored result stays "N", so the next attended
  // start checks and asks again.
  if (!Result && !Unattended)
    Result = GlobalGetDecision(
        u"Your Internet connection does not match the requirements specified on the Program "
        u"Settings dialog. \n\nYour computer is currently online as: " +
            Name +
            u"\n\nPlease note: you can disable Internet connection checking on the StartUp "
            u"tab sheet of the Program Settings dialog. You can also disable the feature for "
            u"individual profiles on the Job tab sheet in the profile (when editing it in "
            u"Advanced Mode).\n\nWould you like to run this profile anyway?",
        u"Bitte bestätigen", false, false, 0);
  return Result;
}

// Asks as an unattended caller without a profile name: no question and no console line, and a
// failed check is not repeated before the interval has passed.
bool tSyncAppBase::SchedulerCanStartJobNow() {
  return InternetConnectionCheckOK(true, false, 0, 0, UnicodeString());
}

// Gives the time this process remembers without reading the settings; 0 when no check is known.
TDateTime tSyncAppBase::LastInternetCheckUTC() {
  std::lock_guard<std::mutex> L(FInternetCS);
  return LastInternetConnectionCheckUTC;
}

// Bit i of Mask stands for processor i. A mask of 5 selects 0 and 2; on a machine with two
// processors only 0 remains. The values 0 and 255 leave the affinity alone.
void tSyncAppBase::SetCPUAffinity(int32_t Mask) {
  if (Mask == 0 || Mask == 255) return;
  cpu_set_t Process, System;
  CPU_ZERO(&Process);
  CPU_ZERO(&System);
  if (sched_getaffinity(0, sizeof Process, &Process) != 0) return;
  // The processors the system offers this process at all.
  const long Count = sysconf(_SC_NPROCESSORS_CONF);
  for (long i = 0; i < Count && i < CPU_SETSIZE; ++i)
    CPU_SET(size_t(i), &System);
  cpu_set_t New;
  CPU_ZERO(&New);
  for (int i = 0; i < 32; ++i)
    if ((uint32_t(Mask) >> i & 1u) && CPU_ISSET(size_t(i), &System)) CPU_SET(size_t(i), &New);
  // An empty set, such as mask 4 on two processors, changes nothing. Neither does one the calling
  // thread already has.
  if (CPU_COUNT(&New) == 0 || CPU_EQUAL(&New, &Process)) return;
  // Linux keeps the mask per thread: every thread of the process gets it,
  // and threads started later inherit it. A mask the system refuses leaves
  // the thread as it was.
  std::error_code Ec;
  for (const auto& E : std::filesystem::directory_iterator("/proc/self/task", Ec)) {
    const pid_t Tid = pid_t(std::strtol(E.path().filename().c_str(), nullptr, 10));
    // An entry name that is no number gives 0, which sched_setaffinity would take as the calling
    // thread.
    if (Tid > 0) sched_setaffinity(Tid, sizeof New, &New);
  }
}

// Makes the next check read the stored result from the settings again, however recent the last
// reading was.
void tSyncAppBase::ForgetInternetCheckRead() {
  std::lock_guard<std::mutex> L(FInternetCS);
  LastInternetConnectionReadUTC = 0;
}
