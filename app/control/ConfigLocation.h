// Where the configuration lives: an INI file (the "/INI=" one, the program
// folder's, the user's or the shared one) or the registry store, by the
// location code of the registry values and the files that exist.
#pragma once

#include <atomic>

#include "SysUtils.h"

struct TCommandLineState;

// The configuration file is there, but this user may not read it.
QV_DECLARE_EXCEPTION(EConfigPermissionDenied, Exception)

// The configuration is an INI file (else the registry store).
extern std::atomic<bool> UsingIniFile;
// The configuration must not be written.
extern std::atomic<bool> ConfigReadOnly;
// The location code the last OpenINIFile used ("0", "A", "1", "2", "C" or a
// path).
extern UnicodeString PrefsLocationCode;
// The open INI file's name (empty for the registry).
extern UnicodeString ConfigurationFileName;

// The mode of the configuration file ("0644") when others may read or change
// it; empty when it is private or the configuration is no INI file.
UnicodeString ConfigurationOpenToOthers();

// The file name of the configuration beside the program, in the user's and
// in the shared folder: the product name + ".ini". The same name is looked
// for and opened.
UnicodeString ConfigIniName();

// Decides where the configuration lives and opens it as the program's INI
// object (QVUseIniRead/QVUseIniWrite), or none for the registry. Raises with
// the file's name and the reason when it cannot be opened; a file this user
// may not read raises EConfigPermissionDenied.
void OpenINIFile(const TCommandLineState& State, bool JustDetectPath, bool ProtectEditingProfiles);

// ConfigReadOnly stays true only when already true and editing profiles is
// protected.
void CheckIfPrefsReadOnly(bool ProtectEditingProfiles);

// Writes "/etc/QuorvantaCL.conf" (under Root, "/" normally) naming the first
// configuration folder found: Root + "root/.Quorvanta" or a user's
// Root + "home/<user>/.Quorvanta" holding "Quorvanta.cfg". As root, only a
// folder and file owned by root count. Messages go to Out.
void DetectConfigPath(const std::string& Root, std::string& Out);
