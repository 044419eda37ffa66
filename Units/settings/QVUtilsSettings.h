// The settings interface: every setting of the program is read, written and
// deleted here by section and key. Behind it stand the program's INI object
// (QVIniFiles.h) and the program's registry key (the file-backed key store,
// Registry.h); the section "**REGISTRY**", or the absence of an INI object,
// selects the registry.
//
// Values longer than the store's limit (10000) continue in further keys
// named K_, K__, ...; see QVUtilsSettings.cpp for the exact rule by which a
// reader tells a continuation key from an unrelated key of that name.
//
// The INI objects hold 8-bit text in the system code page, which is UTF-8
// here, so the wide operations lose no characters on the way.
#pragma once

#include <cstdint>

#include "Registry.h"
#include "SysUtils.h"

class TQVCustomINIFile;

// The program's INI object (owned by the settings unit); every write and
// delete goes to it. Set by the application shell.
extern TQVCustomINIFile* QVUseIniWrite;
// The calling thread's INI object for reads; unset threads take
// QVUseIniWrite at their first read.
extern thread_local TQVCustomINIFile* QVUseIniRead;
// Root and path of the registry store. SettingsRegistryKey becomes
// "Software\DOZAVIZE" at the first use when still empty.
extern HKEY SettingsRegistryRoot; // HKEY_CURRENT_USER
extern HKEY SharedRegistryRoot;   // HKEY_CURRENT_USER (per-user here)
extern UnicodeString SettingsRegistryKey;
extern UnicodeString RegistrySectionName; // "**REGISTRY**"

// A short tag of a configuration file (a hash of its real path) for the
// names that belong to one configuration: its profiles' locks and
// databases, its scheduler's pipes and mutexes. Empty for no file.
UnicodeString ConfigurationTag(const UnicodeString& FileName);
// The tag of the open configuration; empty for the registry.
UnicodeString OpenConfigurationTag();

// What the calling thread's reads of the INI object would find, told apart
// cheaply: equal stamps read the same values (every write of the process
// and every change of the file between them changes the stamp). False when
// the reads go to the registry store: nothing to compare then.
struct TSettingsStamp {
  const void* Ini = nullptr;
  uint64_t Writes = 0;
  uint64_t Dev = 0, Ino = 0;
  int64_t Size = -1, MTimeSec = 0, MTimeNsec = 0;
  bool operator==(const TSettingsStamp&) const = default;
};
bool ReadSettingsStamp(TSettingsStamp& Into);

// Continued: join continuation keys.
UnicodeString ReadSettingString(const UnicodeString& Key, const UnicodeString& Section,
                                bool Continued = true);
AnsiString ReadSettingAnsi(const UnicodeString& Key, const UnicodeString& Section,
                           bool Continued = true);
AnsiString ReadSettingAnsi2(const AnsiString& Key, const UnicodeString& Section,
                            bool Continued = true);
AnsiString ReadSettingAnsiCore(const AnsiString& Key, const AnsiString& Section,
                               bool Continued = true);

// RaiseOnError: a given-up INI write raises (otherwise it is reported on the
// console naming file, section and key). MaxTries <= 0: 50 tries. Force:
// writes to the registry store even when RegistrySectionName was changed and
// flushes the program's INI object afterwards. SkipCompare: no comparison
// with the stored value first.
void WriteSettingValue(const UnicodeString& Key, const UnicodeString& Value,
                       const UnicodeString& Section, bool Continued = true,
                       bool RaiseOnError = false, int32_t MaxTries = 0, bool Force = false,
                       bool SkipCompare = false);
void WriteSettingAnsi(const AnsiString& Key, const AnsiString& Value, const UnicodeString& Section,
                      bool Continued = true, bool RaiseOnError = false, int32_t MaxTries = 0,
                      bool Force = false);
// Deletes the value and its own continuation keys.
void DeleteSetting(const UnicodeString& Key, const UnicodeString& Section);
void DeleteSettingAnsi(const AnsiString& Key, const UnicodeString& Section);

// ---- Text codes for names and values ----

// System code page, then 0xFF doubled, then "=" written as 0xFF 0xFE.
AnsiString EscapeIniValue(const UnicodeString& S);
UnicodeString UnescapeIniValue(const AnsiString& S);
// 0xFF 0xFF -> 0xFF, 0xFF c -> c - 32 (ERangeError for c below 32).
AnsiString UnescapeFFBytes(const AnsiString& S);
// The same on UTF-16 with U+00FF; below U+0020 wraps around.
UnicodeString UnescapeFFChars(const UnicodeString& S);
AnsiString StripXQuotes(const AnsiString& S);
AnsiString WrapInXQuotes(const AnsiString& S);
// (v mod 32) + 32 + 64 * (v div 32) as one character in the system code page.
AnsiString EncodeByteChar(uint8_t V);
uint8_t DecodeByteChar(const AnsiString& S);
// Code minus 1 of a one-character text (ERangeError for code 0); else 0.
uint8_t DecodeOffsetChar(const AnsiString& S);

// ---- Continuation-chain rule (exposed for tests and tools) ----

// Where a value of more than Limit bytes is cut: the highest c <= Limit,
// c >= 2000, with no blank at c or c + 1 and not inside a UTF-8 sequence;
// 2000 when there is none. Positions are 1-based.
int32_t SettingCutPosition(const AnsiString& Value, int32_t Limit);
// True when a stored piece continues into the text Rest that the next keys
// hold: the joined text is longer than Limit and the writer's cut of it
// falls exactly after Piece.
bool SettingPieceContinues(const AnsiString& Piece, const AnsiString& Rest, int32_t Limit);

// Frees QVUseIniWrite and the calling thread's QVUseIniRead (once when the
// same) and resets both.
void DoneQVUtilsSettings();
