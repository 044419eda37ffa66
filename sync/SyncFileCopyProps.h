// Giving a copied file its times, attributes and security, and making the
// place for it: the steps of the copier that work on one path and one status
// object, apart from the copier's fields so that each can be checked alone.
#pragma once

#include <cstdint>

#include "SysUtils.h"
#include "WinFile64.h"

// What ApplyDestProps is to write.
struct TDestPropsPlan {
  bool Times = true;
  bool Attributes = true;
  // A read-only source on a CD-ROM does not make the copy read-only.
  bool DropReadOnly = false;
  bool Security = false;
  bool Owner = false, Group = false, Permissions = false;
  bool RemoveInvalidSIDs = false, InheritedAsExplicit = false;
};

// What could not be set. The first failure's Windows error and a text
// naming the part and the file.
struct TDestPropsOutcome {
  bool Opened = true, TimesSet = true, Closed = true, AttrsSet = true, SecuritySet = true;
  bool ReadOnly = false; // the read-only attribute is still to be set last
  int64_t ErrorCode = 0;
  UnicodeString Problem;
  bool AllSet() const { return Opened && TimesSet && Closed && AttrsSet && SecuritySet; }
  void Fail(bool& Part, int64_t Code, const UnicodeString& Text);
};

// Times through the open (or newly opened) file, close, attributes without
// read-only, security, then the read-only attribute last: a read-only copy
// still gets its security, and its times are set while it can be written.
// The caller may run a check between the steps (BeforeReadOnly).
TDestPropsOutcome ApplyDestPropsUntilReadOnly(tWinFile64& Dst, tWinFile64Stat& Stat,
                                              const TDestPropsPlan& Plan);
void ApplyDestReadOnlyLast(tWinFile64& Dst, const tWinFile64Stat& Stat, TDestPropsOutcome& Out);

// The last-write time the entry at Path shows, to 100 ns; false (the
// thread's last error set) when it cannot be looked up.
bool DestLastWriteTime(const UnicodeString& Path, TFileTime& Time);
