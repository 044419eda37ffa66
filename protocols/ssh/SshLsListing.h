// The directory listing that runs "ls" on the server: the command forms
// (ISO times, then the long time format of "-T", then the plain form, as the
// server's ls refuses options), the run through the shell and the cleaning
// of its text before the listing parser reads it.
#pragma once

#include <string>

#include "SshShell.h"

// Which "ls" options the server refused; only ever switched on.
struct TShellLsState {
  bool AvoidISOTime = false;
  bool AvoidTSwitch = false;
};

// "ls -alN[R] --time-style=full-iso ", "ls -al[R]T " (LongTimeFormat: the
// times carry seconds and the year) or "ls -al[R] ".
AnsiString ShellLsCommand(const TShellLsState& State, bool Recursive, bool& LongTimeFormat);

// Whether Text is ls refusing one of its options (not an error about a file).
bool IsLsOptionRefusal(const AnsiString& Text);

// "__zirb_temp_listing_temp*.*.bin", case ignored: a listing file the
// single-command mode leaves in the folder it lists.
bool IsTempListingName(const AnsiString& Name);

enum class TShellListingStatus {
  Listed,   // Text holds the listing
  NotFound, // ls said "No such file"
  Failed,   // Text holds what ls or the shell said instead
};

struct TShellListing {
  TShellListingStatus Status = TShellListingStatus::Failed;
  AnsiString Text;
  bool LongTimeFormat = false;
};

// Lists Specifier (relative to the shell's folder; empty or "*" for the
// folder itself; a specifier holding "!" is dropped) in the shell, falling
// back to the simpler forms when ls refuses an option. The output goes
// through a pipe, so that ls prints names as bytes (no terminal quoting).
// The text is cleaned of the prompt and of escape sequences.
TShellListing ShellListing(TSshShell& Shell, TShellLsState& State, const AnsiString& Specifier,
                           bool Recursive, int TimeoutMs);
