#include "ServiceQueries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "CommandLineState.h"
#include "QVCheckpoints.h"
#include "QVUtilsSettings.h"
#include "SyncProfileRunClass.h"
#include "SysUtils.h"

std::string ServiceUnitFileName() {
  std::string N(ServiceName);
  N.append(".service");
  return N;
}

std::string ServiceUnitFolder(bool SystemUnit) {
  if (SystemUnit) return "/etc/systemd/system";
  if (const char* X = std::getenv("XDG_CONFIG_HOME"); X && *X == '/')
    return std::string(X) + "/systemd/user";
  if (const char* H = std::getenv("HOME"); H && *H == '/')
    return std::string(H) + "/.config/systemd/user";
  return std::string();
}

UnicodeString ServiceLocationCode;
UnicodeString ServiceConfigPath;

bool ServiceUnitIsIn(const std::string& Folder) {
  if (Folder.empty()) return false;
  struct stat St;
  // A unit may be a link to the file of a package.
  std::string Path = Folder;
  Path.append(1, '/').append(ServiceUnitFileName());
  return stat(Path.c_str(), &St) == 0 && S_ISREG(St.st_mode);
}

bool ServiceIsInstalled() {
  // Only this user's own service is this user's scheduler: root's system
  // unit for root, a user's unit of that user's manager for the user.
  return ServiceUnitIsIn(ServiceUnitFolder(geteuid() == 0));
}

namespace {

// The words of the unit's ExecStart lines, unquoted as the service manager
// reads them: quotes, "\" escapes, "%%" and (in Exec lines) "$$".
std::vector<std::string> ExecStartWords(const std::string& Unit) {
  std::vector<std::string> Words;
  size_t From = 0;
  while (From < Unit.size()) {
    size_t End = Unit.find('\n', From);
    if (End == std::string::npos) End = Unit.size();
    const std::string Line = Unit.substr(From, End - From);
    From = End + 1;
    if (Line.rfind("ExecStart=", 0) != 0) continue;
    std::string W;
    bool InWord = false;
    char Quote = 0;
    for (size_t i = std::strlen("ExecStart="); i <= Line.size(); ++i) {
      const char C = i < Line.size() ? Line[i] : ' ';
      if (!Quote && (C == ' ' || C == '\t' || C == '\r')) {
        if (InWord) Words.push_back(W);
        W.clear();
        InWord = false;
        continue;
      }
      InWord = true;
      if (C == '\\' && i + 1 < Line.size())
        W += Line[++i];
      else if ((C == '%' || C == '$') && i + 1 < Line.size() && Line[i + 1] == C)
        W += Line[i++];
      else if (!Quote && (C == '"' || C == '\''))
        Quote = C;
      else if (C == Quote)
        Quote = 0;
      else
        W += C;
    }
  }
  return Words;
}

// The unit's text; false when it cannot be read (at most 1 MiB is).
bool ReadUnitText(const std::string& Path, std::string& Text) {
  const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (Fd < 0) return false;
  struct stat St;
  bool Ok = fstat(Fd, &St) == 0 && S_ISREG(St.st_mode) && St.st_size <= (1 << 20);
  char Buf[4096];
  for (ssize_t N; Ok && (N = read(Fd, Buf, sizeof Buf)) != 0;) {
    if (N < 0)
      Ok = false;
    else
      Text.append(Buf, size_t(N));
  }
  close(Fd);
  return Ok;
}

struct TServiceBus {
  sd_bus* Bus = nullptr;
  ~TServiceBus() { sd_bus_flush_close_unref(Bus); }
};

TServiceState ServiceStateOfText(const char* Active) {
  if (!std::strcmp(Active, "active") || !std::strcmp(Active, "reloading"))
    return TServiceState::ssRunning;
  if (!std::strcmp(Active, "activating")) return TServiceState::ssStartPending;
  if (!std::strcmp(Active, "deactivating")) return TServiceState::ssStopPending;
  if (!std::strcmp(Active, "inactive") || !std::strcmp(Active, "failed"))
    return TServiceState::ssStopped;
  return TServiceState::ssUnknown;
}

} // namespace

bool ServiceSchedulesThisConfiguration() {
  if (!ServiceIsInstalled()) return false;
  std::string Text;
  if (!ReadUnitText(ServiceUnitFolder(geteuid() == 0) + "/" + ServiceUnitFileName(), Text))
    return true;
  for (const std::string& W : ExecStartWords(Text)) {
    if (strncasecmp(W.c_str(), "/INI=", 5) != 0) continue;
    // A relative name depends on the manager's working folder: it may be
    // this configuration.
    if (W.size() == 5 || W[5] != '/') return true;
    return ConfigurationTag(UTF8DecodeLenient(W.substr(5))) == OpenConfigurationTag();
  }
  // Without "/INI=" the service opens the configuration of its user's
  // settings, whichever that is: it may be this one.
  return true;
}

TServiceState QueryServiceState() {
  // A user's own unit lives with that user's service manager.
  const bool System = geteuid() == 0 || !ServiceUnitIsIn(ServiceUnitFolder(false));
  TServiceBus B;
  if ((System ? sd_bus_open_system(&B.Bus) : sd_bus_open_user(&B.Bus)) < 0)
    return TServiceState::ssUnknown;
  // Every call is bounded: a manager that does not answer is no answer.
  sd_bus_set_method_call_timeout(B.Bus, 2000000);
  sd_bus_error Err = SD_BUS_ERROR_NULL;
  sd_bus_message* Reply = nullptr;
  TServiceState R = TServiceState::ssUnknown;
  const std::string Unit = ServiceUnitFileName();
  if (sd_bus_call_method(B.Bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                         "org.freedesktop.systemd1.Manager", "LoadUnit", &Err, &Reply, "s",
                         Unit.c_str()) >= 0) {
    const char* Path = nullptr;
    char *Load = nullptr, *Active = nullptr;
    if (sd_bus_message_read(Reply, "o", &Path) >= 0 && Path &&
        sd_bus_get_property_string(B.Bus, "org.freedesktop.systemd1", Path,
                                   "org.freedesktop.systemd1.Unit", "LoadState", &Err,
                                   &Load) >= 0 &&
        !std::strcmp(Load, "loaded") &&
        sd_bus_get_property_string(B.Bus, "org.freedesktop.systemd1", Path,
                                   "org.freedesktop.systemd1.Unit", "ActiveState", &Err,
                                   &Active) >= 0)
      R = ServiceStateOfText(Active);
    std::free(Load);
    std::free(Active);
  }
  sd_bus_message_unref(Reply);
  sd_bus_error_free(&Err);
  return R;
}

int WaitWhileServiceStarting(bool OwnService, const std::function<TServiceState()>& Query,
                             const std::function<void(int32_t Ms)>& Sleep) {
  if (OwnService) return 0;
  int Sleeps = 0, Polls = 0;
  TServiceState Last = TServiceState::ssUnknown;
  for (;;) {
    Last = Query();
    ++Polls;
    if (Last == TServiceState::ssUnknown || Last == TServiceState::ssRunning ||
        (Polls > 5 && Last == TServiceState::ssStopped))
      break;
    Sleep(500);
    if (++Sleeps > 120) break;
  }
  if (Sleeps > 0 && Last == TServiceState::ssRunning) Sleep(2000);
  return Sleeps;
}

void WaitWhileServiceStarting() {
  if (!ServiceSchedulesThisConfiguration()) return;
  WaitWhileServiceStarting(CommandLineState.RunningAsService, QueryServiceState,
                           [](int32_t Ms) { Sleep(uint32_t(Ms)); });
}

void ReadServicePreferencesPath() {
  SettingsRegistryRoot = HKEY_LOCAL_MACHINE;
  SettingsRegistryKey = u"Software\\Quorvanta";
  // Values of the key itself, whatever configuration is open.
  ServiceLocationCode = ReadSettingString(u"PreferencesV4", RegistrySectionName);
  ServiceConfigPath = ReadSettingString(u"PrefsPathV4", RegistrySectionName);
  CheckpointW(u"ServiceRegOpt: " + ServiceLocationCode);
  SettingsRegistryKey = ServiceConfigPath;
  SettingsRegistryRoot = HKEY_CURRENT_USER;
}
