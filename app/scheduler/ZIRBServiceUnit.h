// The program as a service under systemd: "/INSTALL" writes its unit,
// "/UNINSTALL" removes it, "/ASSERVICE" runs the scheduler as the service
// (Type=notify: readiness and stopping go to the service manager; SIGTERM
// stops it). The service logs through syslog into the journal.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Basics.h"
#include "ServiceQueries.h"

class TdmScheduler;
class tSyncAppBase;

// What "/INSTALL" puts into the unit.
struct TServiceUnit {
  std::string Program;                 // absolute path of this program
  std::string IniPath;                 // "/INI=" of the service; empty: the usual lookup
  std::string Account;                 // "User=" of a system unit; empty: root
  std::vector<std::string> MountPaths; // "RequiresMountsFor=" of a system unit
  bool SystemUnit = true;
};

// The unit file's text; false with Error when a value cannot stand in a
// unit (a line break or another control character).
bool ServiceUnitText(const TServiceUnit& U, std::string& Text, std::string& Error);
// The local base folders (absolute paths, once each, sorted) of the
// profiles of configuration file Ini that run by themselves (scheduled,
// real-time, on a network check); empty when the file cannot be read.
std::vector<std::string> ScheduledLocalSides(const std::string& Ini);
// Writes the unit into Folder (created when missing) through a temporary
// file of the same folder and a rename; refuses to replace anything but a
// plain file. False with Error naming the file.
bool WriteServiceUnitFile(const std::string& Folder, const std::string& Text, std::string& Error);
// Removes the unit from Folder; False with Error when it is not there or
// cannot be removed.
bool RemoveServiceUnitFile(const std::string& Folder, std::string& Error);

// One message to the service manager (NOTIFY_SOCKET); false when there is
// none or it could not be told.
bool NotifyServiceManager(const std::string& State);

// The service object of a service process.
class TQuorvanta_Service {
public:
  // "/USER=" (Base64 of the account) and "/PASS=" of "/INSTALL". The
  // password is only taken as "-" (standard input) or "@" + a file of mode
  // 0600; systemd needs none, so it is checked, wiped and never stored or
  // shown. False with Error (no secret in it).
  bool HandleUserAccountForServiceRegistration(const std::vector<UnicodeString>& Params,
                                               UnicodeString& Error);
  ~TQuorvanta_Service();
  // The scheduler runs: the service manager is told it is ready. From here
  // to ServiceStop SIGUSR1 pauses the service and SIGUSR2 continues it, in
  // the main thread through App's call queue.
  void ServiceStart(TdmScheduler& Scheduler, tSyncAppBase* App);
  // Paused: the scheduler stopped, the process stays; continued: started.
  void ServicePause(TdmScheduler* Scheduler);
  void ServiceContinue(TdmScheduler* Scheduler);
  // The stop: InShutDown, "STOPPING=1", a wait of at most MaxPasses times
  // 100 ms for the runs in run threads (Busy), then the scheduler stopped.
  // False when the runs did not end in time (a console message says so).
  bool ServiceStop(TdmScheduler* Scheduler, const std::function<bool()>& Busy, int MaxPasses);
  // A step of the service as a checkpoint tag ("text, Code=n").
  static void Log(const std::string& Text, int Code = 0);

  std::string ServiceStartName; // the account; empty: none given
  bool PasswordGiven = false;
  int StopPasses = 0; // 100 ms passes of the last stop wait
  bool Paused = false;

private:
  void EndSignalWatch();
  std::thread FSignalWatch;
  std::atomic<bool> FEndWatch{false};
  tSyncAppBase* FApp = nullptr;
};

// The 100 ms passes the stop waits for runs at most (one minute).
inline constexpr int ServiceStopPasses = 600;

// The modes "/INSTALL" and "/UNINSTALL" of the main procedure: the exit code.
int InstallServiceMode(const std::vector<UnicodeString>& Params);
int UninstallServiceMode(const std::vector<UnicodeString>& Params);

// Base64 (standard alphabet, line breaks ignored) to bytes; false on any
// other character or a bad length.
bool DecodeServiceBase64(const std::string& Text, std::string& Bytes);
