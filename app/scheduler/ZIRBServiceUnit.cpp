#include "ZIRBServiceUnit.h"
#include "LazyLibrary.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "Base64.h"
#include "CommandLineState.h"
#include "QVCheckpoints.h"
#include "QVUtilsSystem.h"
#include "SyncAppBase.h"
#include "SyncProfileEvents.h"
#include "SyncScheduler.h"
#include "SysUtils.h"
#include "SysUtilsW.h"

namespace {

bool ServiceStartsWith(const UnicodeString& S, const char16_t* Prefix) {
  const UnicodeString P(Prefix);
  return S.size() >= P.size() && S.compare(0, P.size(), P) == 0;
}

// The text narrowed to 8 bits, as the account switches are read: what does
// not fit becomes "?".
std::string NarrowTo8Bits(const UnicodeString& S) {
  std::string R;
  R.reserve(S.size());
  for (char16_t c : S)
    R += c < 256 ? char(c) : '?';
  return R;
}

void WipeSecret(std::string& S) {
  explicit_bzero(S.data(), S.size());
  S.clear();
}

void WipeSecret(UnicodeString& S) {
  for (char16_t& c : S)
    c = 0;
  S.clear();
}

} // namespace

// A user name as the unit may carry it: a name of the account database.
bool PlainAccountName(const std::string& A) {
  if (A.empty() || A.size() > 64 || A[0] == '-') return false;
  for (unsigned char c : A)
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '$')) return false;
  return true;
}

// Without libsystemd there is no service manager to tell.
bool NotifyServiceManager(const std::string& State) {
  try {
    return sd_notify(0, State.c_str()) > 0;
  } catch (const ELibraryMissing&) {
    return false;
  }
}

// ---- the service object ----

void TQuorvanta_Service::Log(const std::string& Text, int Code) {
  CheckpointAnsi(Code != 0 ? Text + ", Code=" + std::to_string(Code) : Text);
}

bool TQuorvanta_Service::HandleUserAccountForServiceRegistration(
    const std::vector<UnicodeString>& Params, UnicodeString& Error) {
  for (const UnicodeString& P : Params) {
    if (ServiceStartsWith(P, u"/USER=")) {
      std::string Account;
      if (!Base64Decode(NarrowTo8Bits(P).substr(6), Account)) {
        Error = u"/USER=: the account is not Base64";
        return false;
      }
      ServiceStartName = Account;
    } else if (ServiceStartsWith(P, u"/PASS=")) {
      const UnicodeString Value = P.substr(6);
      // A password in the arguments can be read by every user of the
      // computer: it is refused, never taken.
      if (Value != u"-" && (Value.empty() || Value[0] != u'@')) {
        Error = u"/PASS=*****: a password on the command line is refused; give /PASS=- (standard "
                u"input) or /PASS=@<file> (a file of mode 0600)";
        return false;
      }
      UnicodeString Secret, Err;
      if (!ResolveSecretValue(Value, Secret, Err)) {
        Error = u"/PASS=: " + Err;
        return false;
      }
      std::string Narrow = NarrowTo8Bits(Secret), Password;
      WipeSecret(Secret);
      const bool Decoded = Base64Decode(Narrow, Password);
      WipeSecret(Narrow);
      WipeSecret(Password);
      if (!Decoded) {
        Error = u"/PASS=: the password is not Base64";
        return false;
      }
      PasswordGiven = true;
    }
  }
  if (ServiceStartName.empty()) return true;
  // "computer\user": this computer's accounts only.
  if (const size_t Cut = ServiceStartName.rfind('\\'); Cut != std::string::npos) {
    const UnicodeString Domain = UTF8DecodeLenient(ServiceStartName.substr(0, Cut));
    if (Domain != u"." && UpperCase(Domain) != UpperCase(GetComputerNameText())) {
      Error = UTF8DecodeLenient(ServiceStartName) +
              u": accounts of a domain or of another computer are not known here";
      return false;
    }
    ServiceStartName.erase(0, Cut + 1);
  }
  if (!PlainAccountName(ServiceStartName) || !getpwnam(ServiceStartName.c_str())) {
    Error = UTF8DecodeLenient(ServiceStartName) + u": no such account on this computer";
    return false;
  }
  return true;
}

namespace {

// The last of SIGUSR1 (1: pause) and SIGUSR2 (2: continue) not yet acted on.
std::atomic<int> ServiceSignalAsked{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnServiceSignal(int Sig) {
  ServiceSignalAsked = Sig == SIGUSR1 ? 1 : 2;
}

void SetServiceSignals(void (*Handler)(int)) {
  struct sigaction Sa {};
  Sa.sa_handler = Handler;
  sigemptyset(&Sa.sa_mask);
  Sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &Sa, nullptr);
  sigaction(SIGUSR2, &Sa, nullptr);
}

} // namespace

TQuorvanta_Service::~TQuorvanta_Service() {
  EndSignalWatch();
}

void TQuorvanta_Service::ServiceStart(TdmScheduler& Scheduler, tSyncAppBase* App) {
  Log("ServiceStart");
  FApp = App;
  ServiceSignalAsked = 0;
  SetServiceSignals(OnServiceSignal);
  FEndWatch = false;
  TdmScheduler* S = &Scheduler;
  // The handler only notes the signal; the scheduler is the main thread's.
  FSignalWatch = std::thread([this, S] {
    while (!FEndWatch) {
      if (ServiceSignalAsked.load() != 0 && FApp)
        FApp->CallViaUpdateTimer(
            [this, S] {
              const int Asked = ServiceSignalAsked.exchange(0);
              if (Asked == 1 && !Paused) ServicePause(S);
              if (Asked == 2 && Paused) ServiceContinue(S);
            },
            this);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    tSyncAppBase::CleanUpThreadVars();
  });
  // Ready as soon as the scheduler runs: nothing else is waited for.
  NotifyServiceManager("READY=1\nSTATUS=Scheduler started with " +
                       std::to_string(Scheduler.SchedProfiles.size()) + " profile(s)");
  Log("ServiceStart DONE");
  LogEventInfo(1, 16, u"Service Started", UnicodeString(), nullptr, false);
}

void TQuorvanta_Service::EndSignalWatch() {
  if (!FSignalWatch.joinable()) return;
  // A late pause or continue is dropped, not taken as the default's end.
  SetServiceSignals(SIG_IGN);
  FEndWatch = true;
  FSignalWatch.join();
  if (FApp) FApp->ClearUpdateTimerCallList(this);
}

void TQuorvanta_Service::ServicePause(TdmScheduler* Scheduler) {
  LogEventInfo(1, 18, u"Service Paused", UnicodeString(), nullptr, false);
  Log("ServicePause");
  if (Scheduler) {
    Scheduler->StopScheduler(u"ServicePause", false);
    Paused = true;
    NotifyServiceManager("STATUS=Paused");
  }
  Log("ServicePause DONE");
}

void TQuorvanta_Service::ServiceContinue(TdmScheduler* Scheduler) {
  LogEventInfo(1, 19, u"Service Continued", UnicodeString(), nullptr, false);
  Log("ServiceContinue");
  if (Scheduler) {
    Scheduler->StartScheduler(u"ServiceContinue", 0);
    Paused = !Scheduler->Running();
    NotifyServiceManager(Paused ? "STATUS=Paused: the scheduler could not start again"
                                : "STATUS=Continued");
  }
  Log("ServiceContinue DONE");
}

bool TQuorvanta_Service::ServiceStop(TdmScheduler* Scheduler, const std::function<bool()>& Busy,
                                     int MaxPasses) {
  EndSignalWatch();
  LogEventInfo(1, 17, u"Service Stopped", UnicodeString(), nullptr, false);
  InShutDown = true;
  // Every run aborts at its next poll, whatever ended the service's loop.
  ProgramAbortFlag = true;
  Log("ServiceStop");
  NotifyServiceManager("STOPPING=1");
  Log("StopMessage Sent");
  StopPasses = 0;
  bool Ended = true;
  while ((Scheduler && GlobalInSchedulerTimer) || Busy()) {
    if (StopPasses >= MaxPasses) {
      Ended = false;
      break;
    }
    if (Scheduler) Log("GlobalInSchedulerTimer: " + std::to_string(int(GlobalInSchedulerTimer)));
    ++StopPasses;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Log("After Wait Loop");
  if (!Ended)
    ConsoleMessage(u"The service stops although runs did not end within " +
                   IntToStr(int64_t(MaxPasses / 10)) + u" seconds.");
  try {
    if (Scheduler) Scheduler->StopScheduler(u"ServiceStop", false);
    Log("Trying to stop, ptr=" + std::to_string(reinterpret_cast<uintptr_t>(Scheduler)));
  } catch (const std::exception& E) {
    Log(std::string("Cleanup Exception: ") + E.what());
  }
  Log("Stopped = true");
  Log("ServiceStop End");
  return Ended;
}
