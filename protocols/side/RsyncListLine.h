// The lines of rsync's listing ("--list-only" output), read by the rsync
// sides and by the copying tool's checks of what it wrote.
#pragma once

#include <cstdint>
#include <string>

#include "SysUtils.h"

// One entry of rsync's listing: the permissions, the size, the date and
// time (this machine's local time), and the path below the listed folder
// with rsync's escapes ("\#" and three octal digits) turned back into the
// bytes. False for a line that is no entry.
struct TRsyncListEntry {
  bool Folder = false;
  int64_t Size = 0;
  // UTC.
  TDateTime Time = 0;
  std::string Path;
};
bool ParseRsyncListLine(const std::string& Line, TRsyncListEntry& Entry);

// A name as rsync writes it in its messages and listings, its escapes
// turned back into the bytes.
std::string UnescapedRsyncName(const std::string& S);
