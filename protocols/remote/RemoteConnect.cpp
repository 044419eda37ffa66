// Connecting, reconnecting and connection checks.
#include "DozeRARTraverser.h"

#include <algorithm>

#include "QVAnsiStringUtils.h"
#include "QVExceptionReport.h"
#include "RemotePaths.h"
#include "RemoteTraverserParts.h"

using namespace remote_parts;

// ---- connecting ----

void tQVFTPFolderTraverse::SetLogin(const std::string& User, const std::string& Password) {
  FUser = User;
  FPassword = Password;
  Disconnect();
}

void tQVFTPFolderTraverse::TakeHostFromBasePath() {
  const size_t Scheme = BasePath.find(u"://");
  if (Scheme == UnicodeString::npos)
    throw ESideError(TSideErrorKind::GiveUp, u"No server address: " + BasePath, 161);
  const size_t End = PathStart(BasePath);
  UnicodeString Host = BasePath.substr(Scheme + 3, End - Scheme - 3);
  // A log-in in the URL is never shown; the one given by SetLogin wins.
  if (const size_t At = Host.rfind(u'@'); At != UnicodeString::npos) {
    if (FUser.empty()) {
      const UnicodeString Login = Host.substr(0, At);
      const size_t Colon = Login.find(u':');
      FUser = Native(Login.substr(0, Colon));
      if (Colon != UnicodeString::npos) FPassword = Native(Login.substr(Colon + 1));
    }
    Host = Host.substr(At + 1);
  }
  FHost = Host;
  OurBaseFolder = End < BasePath.size() ? BasePath.substr(End) : UnicodeString(u"/");
}

void tQVFTPFolderTraverse::Connect() {
  if (!dmDozeRAR) CreateDMDozeRAR(FTPSettings.FTPMethod);
  TakeHostFromBasePath();
  dmDozeRAR->FTPSettings = FTPSettings;
  const int32_t Timeout = TimeoutMs();
  const size_t Scheme = BasePath.find(u"://");
  dmDozeRAR->FTPSetParameters(Native(BasePath.substr(0, Scheme + 3)), Native(FHost), FUser,
                              FPassword, Native(OurBaseFolder), Timeout, FTPSettings,
                              RequireExclusiveAccess, false, false, ForceUTCAlways,
                              UnicodeString());
  dmDozeRAR->FTPConnect(Timeout, RunHooks.RunningUnattended, TopFindFirstFolder.empty());
  if (TopFindFirstFolder.empty()) TopFindFirstFolder = BasePath;
  FConnected = true;
  AtLeastOneRecursiveListingReturnedItems = false;
  DirectSIZEFailCount = ListSizeFailCount = 0;
  UploadTimeDeviation = 0;
  AutoCalcUploadTime = false;
}

void tQVFTPFolderTraverse::Disconnect() {
  if (dmDozeRAR && FConnected) {
    FConnected = false;
    dmDozeRAR->FTPDisconnect();
  }
}

void tQVFTPFolderTraverse::CheckConnection() {
  if (!FConnected || !dmDozeRAR->FTPConnected()) {
    FConnected = false;
    Connect();
  }
}

TdmDozeRAR_Base& tQVFTPFolderTraverse::Adapter() {
  if (!dmDozeRAR) CreateDMDozeRAR(FTPSettings.FTPMethod);
  if (!FConnected) Connect();
  return *dmDozeRAR;
}
