// Shell folders the profile model uses in its path variables.
#pragma once

#include "SysUtils.h"

// The user's documents folder, without a trailing delimiter. On Linux the
// XDG documents folder: $XDG_DOCUMENTS_DIR, else the XDG_DOCUMENTS_DIR line
// of $XDG_CONFIG_HOME/user-dirs.dirs (~/.config/user-dirs.dirs), else
// $HOME/Documents. Read once, then cached for the life of the process.
UnicodeString GetMyDocumentsFolder();
// Drops the cached answer: the next call reads the environment again (for
// tests that change it).
void ForgetMyDocumentsFolder();
