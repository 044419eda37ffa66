// Where a profile lives in the configuration: its options string under
// "opt_" + the escaped name in section "Profiles", and the side keys (masks,
// scrambled passwords, commands, reports ...) in their own sections. The
// load and save operations are methods of tSyncProfileBase; the plain
// functions and the key helpers are here.
#pragma once

#include <cstdint>

#include "SysUtils.h"

struct TSSHOptions;

// One side key: prefix and section.
struct TProfileSideKey {
  const char* Prefix;
  const char* Section;
};

// The escaped name (byte 0xFF doubled, "=" as 0xFF 0xFE) and the plain one
// older versions stored profiles under.
AnsiString ProfileSafeName(const UnicodeString& Name);
AnsiString ProfilePlainName(const UnicodeString& Name);

// Deletes the stored keys of profile Name (not its database name and paths);
// true when an options string was found under the safe or the plain name.
bool DeleteProfileSettings(const UnicodeString& Name);
// The start of a run of profile Name still stored (tSyncProfileBase::
// RecordRunStart), 0 when none is.
TDateTime StoredRunStart(const UnicodeString& Name);
// What a run that started at Start and did not end is called.
UnicodeString UnendedRunText(TDateTime Start);
// Writes the program's in-memory INI object back to its file.
void WriteMemIniFile(bool ReRaise);

// For its life the program's in-memory INI object keeps what the run
// stores and writes it once at the end, only when a value changed.
class TConfigWritesHeld {
public:
  TConfigWritesHeld();
  ~TConfigWritesHeld();
  TConfigWritesHeld(const TConfigWritesHeld&) = delete;
  TConfigWritesHeld& operator=(const TConfigWritesHeld&) = delete;

private:
  class TQVCustomINIFile* FIni;
};

// The SSH defaults of a profile.
void InitSSHOptions(TSSHOptions& O);
