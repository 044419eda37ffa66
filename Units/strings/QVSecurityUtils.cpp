// Privileges as capabilities, local account lookup, the redirection switches.
#include "QVSecurityUtils.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "QVGlobal.h"
#include "TextFiles.h"
#include "WinErrors.h"

bool LogSecurity = false;
std::atomic<bool> BackupPrivilegesEnabled{false};
std::atomic<bool> BackupPrivilegeHeld{false};

thread_local bool RedirectionOffRequest = false;
thread_local bool RedirectionOff = false;
thread_local uint32_t LastAccountLookupError = 0;
thread_local bool AvoidExtendedFind = false;

namespace {

// Capability numbers of the kernel ABI.
constexpr int CapChown = 0;
constexpr int CapDacOverride = 1;
constexpr int CapDacReadSearch = 2;
constexpr int CapFowner = 3;
constexpr int NoCapNeeded = -1;
constexpr int UnknownPrivilege = -2;

int CapabilityOf(const UnicodeString& PrivilegeName) {
  if (PrivilegeName == u"SeBackupPrivilege") return CapDacReadSearch;
  if (PrivilegeName == u"SeRestorePrivilege") return CapDacOverride;
  if (PrivilegeName == u"SeTakeOwnershipPrivilege") return CapChown;
  if (PrivilegeName == u"SeSecurityPrivilege") return CapFowner;
  if (PrivilegeName == u"SeChangeNotifyPrivilege") return NoCapNeeded;
  return UnknownPrivilege;
}

// The effective capability set from /proc/self/status ("CapEff: <hex>").
bool ReadEffectiveCapabilities(uint64_t& Caps) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("CapEff:", 0) == 0) {
      try {
        Caps = std::stoull(line.substr(7), nullptr, 16);
        return true;
      } catch (...) {
        return false;
      }
    }
  }
  return false;
}

bool CapabilityHeld(int Cap) {
  if (Cap == NoCapNeeded) return true;
  if (geteuid() == 0) return true;
  uint64_t caps = 0;
  if (!ReadEffectiveCapabilities(caps)) return false;
  return (caps >> Cap) & 1;
}

std::string LocalHostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return std::string();
  return buf;
}

bool SameTextAscii(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(A[i])) !=
        std::tolower(static_cast<unsigned char>(B[i])))
      return false;
  return true;
}

// A user (when Users), else a group (when Groups), of that name;
// errno-style result in Err.
std::optional<TAccountSID> LookupLocal(const std::string& Name, bool Users, bool Groups, int& Err) {
  std::vector<char> buf(16384);
  int eu = 0, eg = 0;
  if (Users) {
    passwd pw{};
    passwd* pwr = nullptr;
    eu = getpwnam_r(Name.c_str(), &pw, buf.data(), buf.size(), &pwr);
    if (eu == 0 && pwr) return TAccountSID{false, pwr->pw_uid, UTF8Decode(pwr->pw_name)};
  }
  if (Groups) {
    group gr{};
    group* grr = nullptr;
    eg = getgrnam_r(Name.c_str(), &gr, buf.data(), buf.size(), &grr);
    if (eg == 0 && grr) return TAccountSID{true, grr->gr_gid, UTF8Decode(grr->gr_name)};
  }
  Err = eu ? eu : eg;
  return std::nullopt;
}

// SIDOfAccountName of the kinds asked for; KindText follows the name in the
// log.
std::optional<TAccountSID> LookupAccount(const UnicodeString& Domain, const UnicodeString& Name,
                                         const UnicodeString& SystemName, bool Users, bool Groups,
                                         const UnicodeString& KindText) {
  const UnicodeString account = Domain.empty() ? Name : Domain + u"\\" + Name;
  const std::string host = LocalHostName();
  std::optional<TAccountSID> result;
  uint32_t error = 0;
  if (!SystemName.empty() && !SameTextAscii(UTF8Encode(SystemName), host) && SystemName != u"." &&
      !SameTextAscii(UTF8Encode(SystemName), "localhost")) {
    error = ERROR_BAD_NETPATH;
  } else {
    int err = 0;
    result = LookupLocal(UTF8Encode(account), Users, Groups, err);
    if (!result && !Domain.empty() && (SameTextAscii(UTF8Encode(Domain), host) || Domain == u"."))
      result = LookupLocal(UTF8Encode(Name), Users, Groups, err);
    if (!result) error = err ? WinErrorFromErrno(err) : ERROR_NONE_MAPPED;
  }
  if (!result) {
    LastAccountLookupError = error;
    SetLastError(error);
  }
  if (LogSecurity && ThreadRunLogOpen())
    ThreadLogLine(u"Looking for " + account + KindText + u", OK=" + (result ? u"TRUE" : u"FALSE") +
                  u" result code=" + UIntToStr(LastAccountLookupError));
  return result;
}

} // namespace

bool PrivilegeHeld(const UnicodeString& PrivilegeName) {
  int cap = CapabilityOf(PrivilegeName);
  return cap != UnknownPrivilege && CapabilityHeld(cap);
}

bool SetPrivilege(void* /*Token*/, const UnicodeString& PrivilegeName, bool Enable) {
  int cap = CapabilityOf(PrivilegeName);
  if (cap == UnknownPrivilege) {
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    ThreadLogLine(u"LookupPrivilegeValue in SetPrivilege failed.");
    return false;
  }
  if (!Enable) return true;
  // Held or not is the answer: unlike a token adjustment, a privilege that is
  // not held is never reported as enabled.
  if (!CapabilityHeld(cap)) {
    SetLastError(ERROR_NOT_ALL_ASSIGNED);
    return false;
  }
  return true;
}

void EnableBackupPrivileges(bool LogMissing) {
  struct TEntry {
    const char16_t* Name;
    const char16_t* Missing;
  };
  static const TEntry Entries[] = {
      {u"SeTakeOwnershipPrivilege", u"Take Ownership privilege is missing."},
      {u"SeRestorePrivilege", u"Restore privilege is missing."},
      {u"SeBackupPrivilege", u"Backup privilege is missing."},
      {u"SeChangeNotifyPrivilege", u"Bypass Traverse Checking privilege is missing."},
      {u"SeSecurityPrivilege", u"Security privilege is missing."},
  };
  bool backup = false;
  for (const auto& e : Entries) {
    bool ok = SetPrivilege(nullptr, e.Name, true);
    if (!ok && LogMissing) ThreadLogLine(e.Missing);
    if (UnicodeString(e.Name) == u"SeBackupPrivilege") backup = ok;
  }
  BackupPrivilegeHeld = backup;
  BackupPrivilegesEnabled = true;
}

std::optional<TAccountSID> SIDOfAccountName(const UnicodeString& Domain, const UnicodeString& Name,
                                            const UnicodeString& SystemName) {
  return LookupAccount(Domain, Name, SystemName, true, true, u"");
}

std::optional<TAccountSID> SIDOfAccountNameOfKind(const UnicodeString& Domain,
                                                  const UnicodeString& Name,
                                                  const UnicodeString& SystemName, bool WantGroup) {
  return LookupAccount(Domain, Name, SystemName, !WantGroup, WantGroup,
                       WantGroup ? u" (group)" : u" (user)");
}
