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

// A "$N$" marker, as numbered versions and copies carry it: at the end of a
// file name's base ("a.$2$.doc") or as its extension ("a.doc.$2$").
struct TDollarMarker {
  bool Found = false;
  // The name before the marker, the closing "$" and its digits taken off,
  // and the opening "$" too where there were digits before it ("a." for both
  // of the examples above).
  UnicodeString Before;
  size_t Digits = 0;
  // There were digits, and the opening "$" before them.
  bool Opened = false;
};
TDollarMarker FindDollarMarker(const UnicodeString& FileName);
