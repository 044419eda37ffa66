// Loading, saving, applying and exchanging the program-wide settings record
// (tProgramSettings, Units/SyncProfileSettingsDefaults.h) and its e-mail
// block. Everything is stored in section "Main" of the configuration through
// the settings interface (QVUtilsSettings.h); Booleans are written "Y"/"N"
// and read as yes-texts, several flags are packed into the integer keys
// "Logging", "GlobalSettings" and "EmailOptions".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "SyncProfileSettingsDefaults.h"
#include "SysUtils.h"

// What the application shell lends the settings code: filled at start, empty
// hooks do nothing.
struct TProgramSettingsHost {
  // Applies the processor mask to the own process (0 and 255: unchanged).
  std::function<void(int32_t Mask)> SetCPUAffinity;
  // Sets the program's logging switches from a logging options word.
  std::function<void(int32_t Code, bool Reset)> ApplyLogOptCode;
  // The speed limiter's per-group limits (section "GroupSpeedLimits").
  std::function<void()> LoadGroupSpeedLimits;
  std::function<void()> SaveGroupSpeedLimits;
};
TProgramSettingsHost& ProgramSettingsHost();

// Program-wide switches the record is fetched from and applied to.
extern std::atomic<bool> AcceptNewServersSwitch; // "/ACCEPTSERVER"
extern std::atomic<bool> LogFileListSwitch;      // "/LOGLIST" or logging option 256
// Written at start only: the log folder of "/LOGPATH=" or "/LOGFILE=" (empty
// when none) and the product name ("ProductName" of section "Main").
extern UnicodeString CommandLineLogFolder;
extern UnicodeString ProgramProductName;

// The folder that receives zip packages; part of the default exclude list.
inline const UnicodeString IncomingPackagesFolderName = u"Incoming Quorvanta Packages";

// ---- Loading and saving ----

// Reads the record from "Main". Missing or unreadable values give their
// defaults; a configuration that cannot be read raises (the message names the
// file) and leaves the record as it was.
void LoadProgramSettings(tProgramSettings& R);
// Writes the record to "Main". A password too long for the scrambler raises
// before anything is written.
void SaveProgramSettings(const tProgramSettings& R);
// The stored spelling of the program setting of section Main named Key (case
// ignored); empty when the program reads no such setting. Passwords are not
// among them: they are stored scrambled, never as typed.
UnicodeString ProgramSettingName(const UnicodeString& Key);
// Those names, in their stored spelling.
const std::vector<const char16_t*>& ProgramSettingNames();

// The mail account keys; LoadMailSettings migrates an account kept under
// the program's registry key once.
void LoadMailSettings(tProgramSettings& R);
void SaveMailSettings(const tProgramSettings& R);
void LoadLegacyMailSettings(tProgramSettings& R);

// ---- Packed keys ----

// "EmailOptions": the e-mail flags, the retry code, the digest interval and
// the two times in minutes after midnight; default 2.
int64_t PackEmailOptions(const tProgramSettings& R);
void UnpackEmailOptions(tProgramSettings& R, int64_t Word);
// "GlobalSettings": bits 0 to 11.
int32_t PackGlobalSettings(const tProgramSettings& R);
void UnpackGlobalSettings(tProgramSettings& R, int64_t Word);
// "Logging": (LoggingKind mod 16) + the fourteen log flags at their bits.
int32_t PackLoggingOptions(const tProgramSettings& R);
// LoggingKind and the log flags from R.Logging.
void UnpackLoggingOptions(tProgramSettings& R);

// "EventLogTypes": the members as decimal numbers separated by ",".
UnicodeString EventLogTypesText(const TEventLogTypeSet& Set);
// Entries that are no member number (0 .. 255) are skipped.
TEventLogTypeSet ParseEventLogTypes(const UnicodeString& Text);

// 1 .. 10240 KiB.
int64_t ClampBufSize(int64_t KiB);
// "*" + the program's incomplete extension.
UnicodeString IncompleteFileMask();
// The global exclude list a configuration without mask lists gets.
UnicodeString DefaultGlobalExcludeMasks();

// ---- Exchange with the web GUI ----

// The record image is exactly ProgramSettingsRecSize bytes; any other size
// raises "Rec size must be 476, not " + Size. Its text fields point at the
// program record's texts, valid until that record changes.
void CopyProgramSettingsToImage(void* Image, int32_t Size);
// Takes an image back: the program record gets private copies of its texts
// (read before any text of the program record is dropped), then the record
// is applied and saved.
void TakeProgramSettingsFromImage(const void* Image, int32_t Size);
