// Privileges of the process, account lookup and the redirection switches.
//
// Linux has no privilege tokens: a privilege counts as held when the process
// runs as root or has the matching capability in its effective set:
//   SeBackupPrivilege        CAP_DAC_READ_SEARCH (read any file, list any folder)
//   SeRestorePrivilege       CAP_DAC_OVERRIDE (write any file)
//   SeTakeOwnershipPrivilege CAP_CHOWN
//   SeSecurityPrivilege      CAP_FOWNER (change modes and ACLs of others' files)
//   SeChangeNotifyPrivilege  always held (everyone may traverse folders)
// Enabling changes nothing; it tells whether the privilege is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "SysUtils.h"

// Program-wide flags, false at start. The privilege flags are set by every
// copier thread that asks for write access, so they are atomic.
extern bool LogSecurity;
extern std::atomic<bool> BackupPrivilegesEnabled;
extern std::atomic<bool> BackupPrivilegeHeld;

// Per-thread values, false/0 at thread start. There is no file-system
// redirection on Linux, so the two redirection switches change nothing.
extern thread_local bool RedirectionOffRequest;
extern thread_local bool RedirectionOff;
extern thread_local uint32_t LastAccountLookupError;
extern thread_local bool AvoidExtendedFind;

// Token is accepted for the call's shape and ignored (there is one process
// credential set). Unknown names fail with "LookupPrivilegeValue in
// SetPrivilege failed." in the thread's log. Disabling always succeeds and
// leaves the capabilities as they are.
bool SetPrivilege(void* Token, const UnicodeString& PrivilegeName, bool Enable);
// True when the privilege is held (see the table above); no log line.
bool PrivilegeHeld(const UnicodeString& PrivilegeName);
void EnableBackupPrivileges(bool LogMissing);

// The "SID" of an account: a user or group of the local account database.
struct TAccountSID {
  bool IsGroup = false;
  uint32_t Id = 0;
  UnicodeString Name;
  bool operator==(const TAccountSID&) const = default;
};

// Looks up "Domain\Name" first when Domain is given (directory services spell
// accounts that way), then Name alone when Domain is this computer's name.
// Users are sought before groups. SystemName other than empty or this
// computer fails with ERROR_BAD_NETPATH: accounts are only local here.
std::optional<TAccountSID> SIDOfAccountName(const UnicodeString& Domain, const UnicodeString& Name,
                                            const UnicodeString& SystemName);

// SIDOfAccountName for one kind only: a user (WantGroup false) or a group.
// Users and their private groups share names, so a translation that must
// keep a group a group asks for the kind it needs.
std::optional<TAccountSID> SIDOfAccountNameOfKind(const UnicodeString& Domain,
                                                  const UnicodeString& Name,
                                                  const UnicodeString& SystemName, bool WantGroup);
