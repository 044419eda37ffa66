#include "ZIRBServiceUnit.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <thread>

#include "CommandLineState.h"
#include "ConfigScope.h"
#include "ExitCodes.h"
#include "ProfileListUpdate.h"
#include "QVCheckpoints.h"
#include "QVUtilsSystem.h"
#include "SyncAppBase.h"
#include "SyncProfileOptions.h"
#include "SyncProfileEvents.h"
#include "SyncAppBase.h"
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

std::string ErrnoText(int E) {
  return UTF8Encode(SysErrorMessage(E));
}

// One argument of ExecStart (or, without Exec, one path of a path list):
// quoted, with the escapes of unit files ("\" and the quote) and the
// specifier sign doubled; variables are expanded only in Exec lines.
bool QuoteUnitArgument(const std::string& A, std::string& Out, bool Exec = true) {
  Out = "\"";
  for (unsigned char c : A) {
    if (c < 0x20 || c == 0x7f) return false;
    if (c == '\\' || c == '"') Out += '\\';
    if (c == '%' || (Exec && c == '$')) Out += char(c);
    Out += char(c);
  }
  Out += '"';
  return true;
}

// A user name as the unit may carry it: a name of the account database.
bool PlainAccountName(const std::string& A) {
  if (A.empty() || A.size() > 64 || A[0] == '-') return false;
  for (unsigned char c : A)
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '$')) return false;
  return true;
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

// The file name of the running program.
std::string OwnProgramPath() {
  char Buf[4096];
  const ssize_t N = readlink("/proc/self/exe", Buf, sizeof Buf - 1);
  return N > 0 ? std::string(Buf, size_t(N)) : std::string();
}

bool MakeServiceFolders(const std::string& Folder, std::string& Error) {
  for (size_t Pos = 1; Pos <= Folder.size(); ++Pos) {
    if (Pos < Folder.size() && Folder[Pos] != '/') continue;
    const std::string Part = Folder.substr(0, Pos);
    if (mkdir(Part.c_str(), 0755) != 0 && errno != EEXIST) {
      Error = Part + ": " + ErrnoText(errno);
      return false;
    }
  }
  struct stat St {};
  if (stat(Folder.c_str(), &St) != 0 || !S_ISDIR(St.st_mode)) {
    Error = Folder + ": not a folder";
    return false;
  }
  return true;
}

} // namespace

bool DecodeServiceBase64(const std::string& Text, std::string& Bytes) {
  Bytes.clear();
  uint32_t Acc = 0;
  int Bits = 0, Pad = 0, Count = 0;
  for (unsigned char c : Text) {
    if (c == '\r' || c == '\n') continue;
    int V;
    if (c >= 'A' && c <= 'Z')
      V = c - 'A';
    else if (c >= 'a' && c <= 'z')
      V = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      V = c - '0' + 52;
    else if (c == '+')
      V = 62;
    else if (c == '/')
      V = 63;
    else if (c == '=') {
      ++Pad;
      ++Count;
      continue;
    } else
      return false;
    if (Pad) return false; // nothing after the padding
    ++Count;
    Acc = (Acc << 6) | uint32_t(V);
    Bits += 6;
    if (Bits >= 8) {
      Bits -= 8;
      Bytes += char((Acc >> Bits) & 0xff);
    }
  }
  return Count % 4 == 0 && Pad <= 2;
}

bool ServiceUnitText(const TServiceUnit& U, std::string& Text, std::string& Error) {
  std::string Exec, Arg;
  for (const std::string& A : {U.Program, std::string("/ASSERVICE"),
                               U.IniPath.empty() ? std::string() : "/INI=" + U.IniPath}) {
    if (A.empty()) continue;
    if (!QuoteUnitArgument(A, Arg)) {
      Error = A + ": a line break or control character cannot stand in a service unit";
      return false;
    }
    Exec += (Exec.empty() ? "" : " ") + Arg;
  }
  if (U.Program.empty() || U.Program[0] != '/') {
    Error = "the program's own file name is unknown";
    return false;
  }
  if (!U.Account.empty() && !PlainAccountName(U.Account)) {
    Error = U.Account + ": not an account name";
    return false;
  }
  std::string Mounts;
  for (const std::string& M : U.MountPaths) {
    if (!QuoteUnitArgument(M, Arg, false)) {
      Error = M + ": a line break or control character cannot stand in a service unit";
      return false;
    }
    Mounts += " " + Arg;
  }
  Text = "[Unit]\n"
         "Description=" +
         std::string(ServiceDisplayName) + "\n";
  if (U.SystemUnit) Text += "Wants=network-online.target\nAfter=network-online.target\n";
  // Only the system's manager mounts the disks; a user's cannot wait for them.
  if (U.SystemUnit && !Mounts.empty()) Text += "RequiresMountsFor=" + Mounts.substr(1) + "\n";
  Text += "\n[Service]\n"
          "Type=notify\n"
          "NotifyAccess=main\n"
          "ExecStart=" +
          Exec + "\n";
  if (!U.Account.empty()) Text += "User=" + U.Account + "\n";
  // A scheduler that failed (not one that was stopped) comes back.
  Text += "Restart=on-failure\n"
          "RestartSec=30\n";
  // The stop waits a minute for the runs, the clean-up half a minute more.
  Text += "TimeoutStopSec=150\n"
          "SyslogIdentifier=QuorvantaCL\n"
          "\n[Install]\n"
          "WantedBy=" +
          std::string(U.SystemUnit ? "multi-user.target" : "default.target") + "\n";
  return true;
}

std::vector<std::string> ScheduledLocalSides(const std::string& Ini) {
  std::set<std::string> Sides;
  try {
    TQVMemIniFile File(UTF8DecodeLenient(Ini), true, false);
    TConfigScope Scope;
    Scope.Point(&File);
    for (const auto& [Name, Opt] : StoredProfileOptions()) {
      if (OptionsStringDisabled(Opt) || !OptionsStringRunsAutomatically(Opt)) continue;
      for (const UnicodeString& Side : {OptionsStringLeftPath(Opt), OptionsStringRightPath(Opt)}) {
        std::string P = UTF8Encode(Side);
        // URLs and folder lists ("*") are no local folders.
        if (P.empty() || P[0] != '/') continue;
        while (P.size() > 1 && P.back() == '/')
          P.pop_back();
        if (P != "/") Sides.insert(P);
      }
    }
  } catch (const std::exception&) {
    return {};
  }
  return {Sides.begin(), Sides.end()};
}

bool WriteServiceUnitFile(const std::string& Folder, const std::string& Text, std::string& Error) {
  if (!MakeServiceFolders(Folder, Error)) return false;
  const std::string Path = Folder + "/" + ServiceUnitFileName();
  struct stat St {};
  if (lstat(Path.c_str(), &St) == 0 && !S_ISREG(St.st_mode)) {
    Error = Path + ": not a plain file (a link?); it is not replaced";
    return false;
  }
  std::string Temp = Folder + "/." + ServiceUnitFileName() + ".XXXXXX";
  const int Fd = mkostemp(Temp.data(), O_CLOEXEC);
  if (Fd < 0) {
    Error = Folder + ": " + ErrnoText(errno);
    return false;
  }
  bool Ok = fchmod(Fd, 0644) == 0;
  for (size_t Done = 0; Ok && Done < Text.size();) {
    const ssize_t W = write(Fd, Text.data() + Done, Text.size() - Done);
    if (W < 0 && errno == EINTR) continue;
    Ok = W > 0;
    if (Ok) Done += size_t(W);
  }
  Ok = Ok && fsync(Fd) == 0;
  const int WriteErr = errno;
  Ok = close(Fd) == 0 && Ok;
  if (!Ok) {
    Error = Temp + ": " + ErrnoText(WriteErr);
    unlink(Temp.c_str());
    return false;
  }
  // A rename replaces a name, never what a link points to.
  if (rename(Temp.c_str(), Path.c_str()) != 0) {
    Error = Path + ": " + ErrnoText(errno);
    unlink(Temp.c_str());
    return false;
  }
  if (const int D = open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); D >= 0) {
    fsync(D);
    close(D);
  }
  return true;
}

bool RemoveServiceUnitFile(const std::string& Folder, std::string& Error) {
  const std::string Path = Folder + "/" + ServiceUnitFileName();
  struct stat St {};
  if (lstat(Path.c_str(), &St) != 0) {
    Error = errno == ENOENT ? "The service is not installed: " + Path + " does not exist"
                            : Path + ": " + ErrnoText(errno);
    return false;
  }
  if (!S_ISREG(St.st_mode)) {
    Error = Path + ": not a plain file (a link?); it is not removed";
    return false;
  }
  if (unlink(Path.c_str()) != 0) {
    Error = Path + ": " + ErrnoText(errno);
    return false;
  }
  return true;
}

bool NotifyServiceManager(const std::string& State) {
  return sd_notify(0, State.c_str()) > 0;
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
      if (!DecodeServiceBase64(NarrowTo8Bits(P).substr(6), Account)) {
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
      const bool Decoded = DecodeServiceBase64(Narrow, Password);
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

// ---- the modes of the main procedure ----

int InstallServiceMode(const std::vector<UnicodeString>& Params) {
  Checkpoint("Application.Initialize");
  std::string Ini;
  for (const UnicodeString& P : Params) {
    if (P == u"/INSTALL" || ServiceStartsWith(P, u"/USER=") || ServiceStartsWith(P, u"/PASS="))
      continue;
    if (ServiceStartsWith(UpperCase(P), u"/INI=")) {
      Ini = Native(ResolveIniSwitchPath(P.substr(5), GetCurrentFolder()));
      continue;
    }
    ConsoleMessage(u"Parameter not recognized: " + MaskedCommandLine({P}));
    return ecBadSwitch;
  }
  TQuorvanta_Service Service;
  UnicodeString Err;
  if (!Service.HandleUserAccountForServiceRegistration(Params, Err)) {
    ConsoleMessage(Err);
    return ecBadSwitch;
  }
  struct stat St {};
  if (!Ini.empty() && (stat(Ini.c_str(), &St) != 0 || !S_ISREG(St.st_mode))) {
    ConsoleMessage(u"/INI=: " + UTF8DecodeLenient(Ini) + u": no such file");
    return ecConfigurationUnreadable;
  }
  const bool System = geteuid() == 0;
  TServiceUnit Unit;
  Unit.Program = OwnProgramPath();
  Unit.IniPath = Ini;
  Unit.SystemUnit = System;
  if (System) {
    Unit.Account = Service.ServiceStartName;
    if (!Ini.empty()) Unit.MountPaths = ScheduledLocalSides(Ini);
  } else if (!Service.ServiceStartName.empty()) {
    const passwd* Me = getpwuid(geteuid());
    if (!Me || Service.ServiceStartName != Me->pw_name) {
      ConsoleMessage(u"/USER=: a user's own service runs as that user; install as root to run "
                     u"the service as " +
                     UTF8DecodeLenient(Service.ServiceStartName));
      return ecBadSwitch;
    }
  }
  const std::string Folder = ServiceUnitFolder(System);
  std::string Text, Error;
  if (Folder.empty()) Error = "neither XDG_CONFIG_HOME nor HOME names the folder of user units";
  if (Error.empty() && ServiceUnitText(Unit, Text, Error))
    WriteServiceUnitFile(Folder, Text, Error);
  if (!Error.empty()) {
    ConsoleMessage(u"The service could not be installed: " + UTF8DecodeLenient(Error));
    return ecProgramFailed;
  }
  const UnicodeString Ctl = System ? u"systemctl" : u"systemctl --user";
  ConsoleMessage(u"Service " + UTF8Decode(ServiceName) + u" installed: " +
                 UTF8DecodeLenient(Folder + "/" + ServiceUnitFileName()));
  for (const std::string& M : Unit.MountPaths)
    ConsoleMessage(u"The service waits for the mount of: " + UTF8DecodeLenient(M));
  if (Service.PasswordGiven)
    ConsoleMessage(u"The password is not needed: systemd starts the service without it; it was "
                   u"not stored.");
  ConsoleMessage(u"Start it with: " + Ctl + u" daemon-reload && " + Ctl + u" enable --now " +
                 UTF8Decode(ServiceName));
  return ecSuccess;
}

int UninstallServiceMode(const std::vector<UnicodeString>& Params) {
  for (const UnicodeString& P : Params)
    if (P != u"/UNINSTALL") {
      ConsoleMessage(u"Parameter not recognized: " + MaskedCommandLine({P}));
      return ecBadSwitch;
    }
  const bool System = geteuid() == 0;
  const std::string Folder = ServiceUnitFolder(System);
  std::string Error;
  if (Folder.empty()) Error = "neither XDG_CONFIG_HOME nor HOME names the folder of user units";
  if (Error.empty() && RemoveServiceUnitFile(Folder, Error)) {
    const UnicodeString Ctl = System ? u"systemctl" : u"systemctl --user";
    ConsoleMessage(u"Service " + UTF8Decode(ServiceName) + u" uninstalled: " +
                   UTF8DecodeLenient(Folder + "/" + ServiceUnitFileName()));
    ConsoleMessage(u"A running service goes on until: " + Ctl + u" stop " +
                   UTF8Decode(ServiceName) + u"; then: " + Ctl + u" daemon-reload");
    return ecSuccess;
  }
  ConsoleMessage(UTF8DecodeLenient(Error));
  return ecProgramFailed;
}
