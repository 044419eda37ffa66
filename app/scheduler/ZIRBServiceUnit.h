// The program as a service under systemd: "/ASSERVICE" runs the scheduler
// as the service (Type=notify: readiness and stopping go to the service
// manager; SIGTERM stops it), and the account "/INSTALL" registers it for.
// The service logs through syslog into the journal. Its unit is written and
// removed by the program's shell (ServiceInstall.h).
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

// A user name as a unit may carry it: a name of the account database.
bool PlainAccountName(const std::string& A);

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
