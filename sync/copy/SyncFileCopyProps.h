// Giving a copied file its times, attributes and security, and making the
// place for it: the steps of the copier that work on one path and one status
// object, apart from the copier's fields so that each can be checked alone.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>

#include "SysUtils.h"
#include "UniqueFd.h"
#include "WinFile64.h"

// What ApplyDestProps is to write.
// The process's umask, read without changing it (umask() would, for a
// moment, for every thread).
mode_t ProcessUmask();

struct TDestPropsPlan {
  bool Times = true;
  bool Attributes = true;
  // A read-only source on a CD-ROM does not make the copy read-only.
  bool DropReadOnly = false;
  // The destination is a new file of this copy: writable, no stored
  // attributes, so attributes that are only the defaults need no call.
  bool FreshFile = false;
  bool Security = false;
  bool Owner = false, Group = false, Permissions = false;
  bool RemoveInvalidSIDs = false, InheritedAsExplicit = false;
  // The source's permission bits (with set-id bits), owner and group, given
  // to the copy last; -1: none known, the attributes alone decide.
  int32_t Mode = -1;
  uid_t SourceUid = uid_t(-1);
  gid_t SourceGid = gid_t(-1);
  // The copy stays writable for its owner (a read-only source on a CD-ROM,
  // or read-only attributes stripped).
  bool Writable = false;
};

// What could not be set. The first failure's Windows error and a text
// naming the part and the file.
struct TDestPropsOutcome {
  bool Opened = true, TimesSet = true, Closed = true, AttrsSet = true, SecuritySet = true;
  bool ReadOnly = false; // the read-only attribute is still to be set last
  // Attributes or security were set: the file's mode or owner may differ
  // from what it had before.
  bool StatusChanged = false;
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
// The final permission bits, after everything else (a change of owner drops
// set-id bits): the source's, set-user-id only where root copied the owner
// and the copy has the source's owner, set-group-id likewise for the group.
// Known: the file's status, where nothing has changed its mode or owner
// since it was read (no status call then).
void ApplyDestModeLast(tWinFile64& Dst, const TDestPropsPlan& Plan, TDestPropsOutcome& Out,
                       int Fd = -1, const struct stat* Known = nullptr);

// The last-write time the entry at Path shows, to 100 ns; false (the
// thread's last error set) when it cannot be looked up.
bool DestLastWriteTime(const UnicodeString& Path, TFileTime& Time);

// Attribute-log switch (bit 0x200 of the program's logging options): the
// copier writes what it does to attributes into the thread's log.
extern std::atomic<bool> LogAttributeChanges;
// Logging switches of the program's logging options the copy dispatch reads:
// the shortened log (value 16: only failed rows get a line), the detailed
// log (lines start with the time) and the copy trace.
extern std::atomic<bool> LogShortened, LogDetailed, LogCopyTrace;

// Opens F (with its own opening flags) on a new empty interim file next to
// FinalPath: "." + its name + ".qvcopy", or that with "-" and eight random
// letters or digits when the plain name is held by a running copy. A
// leftover of a killed copy under the plain name is removed first. The file
// stays locked while F holds it open, so that no other copy removes it.
// False with Code (a Windows error) when no interim file can be made.
// Created, when given, gets the new file's status.
bool OpenInterimDest(tWinFile64& F, const UnicodeString& FinalPath, int64_t& Code,
                     struct stat* Created = nullptr);

// Opens F on a new file without a name in the folder of FinalPath
// (O_TMPFILE): a copy killed at any moment leaves nothing behind. Keep gets a
// second descriptor of the file, which keeps it alive while F is closed and
// reopened; F's name is that descriptor's /proc path. False (nothing made)
// where the file system or the system cannot do it: the caller then takes a
// named interim file.
bool OpenAnonymousDest(tWinFile64& F, const UnicodeString& FinalPath, TUniqueFd& Keep,
                       struct stat* Created);
// Gives the file of Fd the name Final unless an entry has it already (false
// with errno EEXIST), or another failure (errno set).
bool LinkAnonymousDest(int Fd, const std::string& Final);
// Gives the file of Fd a free interim name next to FinalPath (one that
// IsInterimCopyName accepts) in Named; false with errno set.
bool LinkAnonymousInterim(int Fd, const UnicodeString& FinalPath, UnicodeString& Named);

// Moves the folder at Path out of the way to a hidden name in its folder,
// which the scan skips; AsideName gets that name. False with Code when it
// cannot be moved.
bool SetAsideInTheWay(const UnicodeString& Path, UnicodeString& AsideName, int64_t& Code);
// After the copy: on success the set-aside tree is removed; otherwise it
// goes back to Path when that name is still free. AsideName is cleared when
// nothing is left to do. False when the tree could not be removed or put
// back (it then stays under AsideName).
bool FinishSetAside(UnicodeString& AsideName, const UnicodeString& Path, bool CopySucceeded);
