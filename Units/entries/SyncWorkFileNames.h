// The names the program gives its own work files. A name of these forms is
// the program's only with the work-file mark (WorkFileMark.h); without it
// the file is a user's like any other.
#pragma once

#include "SysUtils.h"

// ".QuorvantaMD5", ".QuorvantaMD5w", ".QuorvantaMD5$", the authentication of
// the first two (+ ".qvauth"), ".$zirbpartial$" at the end; the temporary
// file of a write ("F.<number>.$$$") or of a rename ("<number>.$$$"); the
// remote service's request and answer files.
bool IsWorkFileName(const UnicodeString& Name);
