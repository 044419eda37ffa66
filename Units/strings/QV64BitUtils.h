// File-system redirection hooks and the 64-bit system test.
#pragma once

// There is no file-system redirection for 32-bit programs on Linux: both
// calls leave everything as it is and report success. OldValue receives a
// neutral saved state so callers can pair the two calls as usual.
bool DisableWowRedirection(void*& OldValue);
bool RevertWowRedirection(void* OldValue);

// True when the machine runs a 64-bit kernel (x86_64, aarch64, ...).
bool IsWindows64Check();

// Set once at program start by IsWindows64Check.
extern bool IsWindows64;
