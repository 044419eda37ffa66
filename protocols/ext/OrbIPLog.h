// The internet protocol log of a cloud connection: one file per thread in
// the program's temporary folder, named "IPLOG-" with the protocol's name
// and the thread's log-file name part.
#pragma once

#include "SysUtils.h"

// Opens the calling thread's protocol log as that file (or keeps it when
// the thread's open log already carries its name part); true when open.
bool CreateIPLogFile(const UnicodeString& ProtocolName);
