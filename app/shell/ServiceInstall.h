// "/INSTALL" and "/UNINSTALL": the unit of the service, its text and its
// file.
#pragma once

#include <string>
#include <vector>

#include "SysUtils.h"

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

// The modes "/INSTALL" and "/UNINSTALL" of the main procedure: the exit code.
int InstallServiceMode(const std::vector<UnicodeString>& Params);
int UninstallServiceMode(const std::vector<UnicodeString>& Params);
