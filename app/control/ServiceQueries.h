// What a console process asks about the service: whether it is installed,
// the wait while it is starting, and where its configuration lives.
#pragma once

#include <functional>
#include <string>

#include "Basics.h"

inline constexpr const char* ServiceName = "Quorvanta_Service";
inline constexpr const char* ServiceDisplayName = "Quorvanta Service";

// "Quorvanta_Service.service".
std::string ServiceUnitFileName();
// /etc/systemd/system for a system unit; for a user unit
// $XDG_CONFIG_HOME/systemd/user, else $HOME/.config/systemd/user; empty
// when neither is set.
std::string ServiceUnitFolder(bool SystemUnit);

// The states of the service as the service manager reports them.
enum class TServiceState {
  ssUnknown, // the manager could not be asked, or does not know the unit
  ssStartPending,
  ssRunning,
  ssStopPending,
  ssStopped,
};

// True when this user's own unit of the service is installed: a file
// "Quorvanta_Service.service" in the system unit folder for root, in the
// user's unit folder for any other user.
bool ServiceIsInstalled();
// True when that unit is installed and schedules the open configuration:
// its "/INI=" names this file (by its real path), or it names none.
bool ServiceSchedulesThisConfiguration();
// The same for one folder of units.
bool ServiceUnitIsIn(const std::string& Folder);

// The service's state from systemd over D-Bus (the system bus for a system
// unit, the user's bus for a user unit); ssUnknown without a bus or unit.
TServiceState QueryServiceState();

// Polls Query every 500 ms while the service is starting: stops when the
// query fails, when the service runs, or from the fifth poll on when it is
// stopped, and after at most 121 sleeps. When it slept and the service runs,
// 2 seconds more for the service to open its pipes. The service itself
// (OwnService) never waits for itself: it is "starting" until it is ready.
// The number of 500 ms sleeps made.
int WaitWhileServiceStarting(bool OwnService, const std::function<TServiceState()>& Query,
                             const std::function<void(int32_t Ms)>& Sleep);
// The program's wait, before its communicator starts.
void WaitWhileServiceStarting();

// Where the service's configuration lives: "PreferencesV4" and
// "PrefsPathV4" of section "Main" in the machine-wide key
// "Software\Quorvanta". The configuration opening takes them first.
extern UnicodeString ServiceLocationCode;
extern UnicodeString ServiceConfigPath;
void ReadServicePreferencesPath();
