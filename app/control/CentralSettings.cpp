/*
 * Keeps the one shared copy of the central management settings behind a mutex and derives the
 * client password.
 */
#include "CentralSettings.h"

#include <mutex>

#include "QVFilenameTools.h"
#include "SyncAppBase.h"

namespace {

std::mutex CentralSettingsCS;
TCentralManagementSettings CentralSettings;

} // namespace

TCentralManagementSettings CentralManagementSettings() {
  std::lock_guard<std::mutex> L(CentralSettingsCS);
  // The copy is made before the lock is released, so the caller never sees half-written settings.
  return CentralSettings;
}

void SetCentralManagementCommandURL(const UnicodeString& URL) {
  std::lock_guard<std::mutex> L(CentralSettingsCS);
  CentralSettings.CommandURL = URL;
}

void StoreCentralManagementSettings(const TCentralManagementSettings& S) {
  std::lock_guard<std::mutex> L(CentralSettingsCS);
  CentralSettings = S;
}

// ---- the client password ----

UnicodeString
tSyncAppBase::GetClientDerivedCentralMonitoringPassword(const UnicodeString& ACompNamePlusGUID) {
  const UnicodeString Base = CentralManagementBasePassword();
  // For base "b" and name "n" the arguments are "b.n" and "n.b".
  return EncryptFileName(Base + u"." + ACompNamePlusGUID,
                         UTF8Encode(ACompNamePlusGUID + u"." + Base), false, nullptr,
                         UnicodeString());
}
