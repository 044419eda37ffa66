#include "SyncNetworkConnection.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "Basics.h"
#include "QVFileShares.h"
#include "QVGlobal.h"
#include "QVUtilsSystem.h"
#include "QVWideStrings.h"
#include "SyncRealTimeStatus.h"
#include "SysUtilsW.h"
#include "UserIO.h"
#include "WinErrors.h"

namespace {

// Serialises the connection attempts of every thread.
std::mutex NetworkConnectionCritSect;

TCifsConnector SystemConnector;
std::atomic<TShareConnector*> GConnector{nullptr};

void ConnStatus(int32_t Level, const UnicodeString& Text) {
  if (RealTime::AtLevel(Level)) LogRealTimeStatus(Text);
}

bool SameName(const UnicodeString& A, const UnicodeString& B) {
  return UpperCaseW(NetworkNameForm(A)) == UpperCaseW(NetworkNameForm(B));
}

// Where the share whose UNC form is Remote is mounted, and under which
// user; false when it is not.
bool MountedShare(const UnicodeString& Remote, UnicodeString& User, UnicodeString& MountPoint) {
  for (const TNetworkMount& m : CurrentNetworkMounts())
    if (SameName(m.UNC, Remote)) {
      User = m.User;
      MountPoint = m.MountPoint;
      return true;
    }
  return false;
}

UnicodeString BareUser(const UnicodeString& U) {
  const size_t bs = U.rfind(u'\\');
  return bs == UnicodeString::npos ? U : U.substr(bs + 1);
}

// The local folder of a network path when its share is mounted.
bool NetworkPathReachable(const UnicodeString& Remote) {
  const UnicodeString R = UpperCaseW(NetworkNameForm(Remote));
  for (const TNetworkMount& m : CurrentNetworkMounts()) {
    const UnicodeString M = UpperCaseW(NetworkNameForm(m.UNC));
    if (R.size() >= M.size() && R.compare(0, M.size(), M) == 0 &&
        (R.size() == M.size() || R[M.size()] == u'\\')) {
      UnicodeString Rest = NetworkNameForm(Remote).substr(M.size());
      for (char16_t& c : Rest)
        if (c == u'\\') c = u'/';
      if (DirectoryExistsLong(m.MountPoint + Rest)) return true;
    }
  }
  return false;
}

// The side's folder is there: a folder below the program's mount folder
// only while a share is mounted over it (an empty mount point is not the
// share).
bool LocalPathReachable(const UnicodeString& LocalPath) {
  if (LocalPath.empty() || LocalPath[0] != u'/' || !DirectoryExistsLong(LocalPath)) return false;
  const UnicodeString Folder = NetworkMountFolder() + u"/";
  if (LocalPath.compare(0, Folder.size(), Folder) != 0) return true;
  return FindNetworkMountOfPath(CurrentNetworkMounts(), LocalPath) != nullptr;
}

UnicodeString ConnResultText(int32_t Result, const UnicodeString& Why) {
  UnicodeString T = SysErrorText(Result, true);
  if (T.empty()) T = u"Windows error " + IntToStr(int64_t(Result));
  return Why.empty() ? T : T + u" (" + Why + u")";
}

int32_t AddConnection(TNetworkConnection& C, UnicodeString& Why) {
  ConnStatus(2, u"Now connecting " + C.NetworkPath);
  Why.clear();
  const int32_t R = ShareConnector().Add(C.NetworkPath, C.Username, C.Password, Why);
  ConnStatus(2, u"WNetAddConnection2W result " + IntToStr(int64_t(R)) + u" for " + C.NetworkPath);
  return R;
}

int32_t CancelConnection(const UnicodeString& Name) {
  ConnStatus(2, u"Canceling Network Connection " + Name);
  UnicodeString Why;
  const int32_t R = ShareConnector().Cancel(Name, Why);
  ConnStatus(2, u"Canceling Result = " + IntToStr(int64_t(R)) + u" for " + Name);
  return R;
}

// "\\server" of a network name, empty when it names none.
UnicodeString ServerPart(const UnicodeString& DisconnectName, const UnicodeString& NetworkPath) {
  UnicodeString S = NetworkNameForm(DisconnectName);
  if (S.compare(0, 2, u"\\\\") != 0) S = NetworkNameForm(NetworkPath);
  if (S.compare(0, 2, u"\\\\") != 0) return UnicodeString();
  const size_t Next = S.find(u'\\', 2);
  if (Next == 2) return UnicodeString();
  return Next == UnicodeString::npos ? S : S.substr(0, Next);
}

// The cancelling after a conflict, and the second attempt; its result.
int32_t CancelAndRetry(TNetworkConnection& C, UnicodeString& Why) {
  int32_t R = 0;
  // Each round cancels a shorter name: bounded by the name's levels.
  for (;;) {
    R = CancelConnection(C.DisconnectName);
    if (R != ERROR_NOT_CONNECTED) break;
    const size_t Last = C.DisconnectName.rfind(u'\\');
    if (Last == UnicodeString::npos || Last < 3) break;
    UnicodeString Parent = C.DisconnectName.substr(0, Last);
    while (Parent.size() > 2 && Parent.back() == u'\\')
      Parent.pop_back();
    if (Parent.size() >= C.DisconnectName.size()) break;
    C.DisconnectName = Parent;
  }
  const UnicodeString Server = ServerPart(C.DisconnectName, C.NetworkPath);
  if (!Server.empty() && DisconnectNetworkResource(Server)) R = 0;
  if (R != 0)
    ThreadLogLine(u"Error disconnecting " + C.DisconnectName + u": " + SysErrorText(R, true));
  else
    ThreadLogLine(u"Successfully disconnected " + C.DisconnectName);
  ConnStatus(2, u"Overall Disconnecting Result = " + IntToStr(int64_t(R)) + u" for " +
                    C.DisconnectName);
  // No drive letters here: the second attempt has no local name either.
  ConnStatus(2, u"Trying to connect once more: ");
  return AddConnection(C, Why);
}

} // namespace

TShareConnector& ShareConnector() {
  TShareConnector* C = GConnector.load();
  return C ? *C : SystemConnector;
}

void SetShareConnector(TShareConnector* Connector) {
  GConnector = Connector;
}

bool ConnectNetworkDrive(TNetworkConnection& C, const UnicodeString& LocalPath, bool Quiet,
                         UnicodeString& ErrorText, bool& ErrorFlag,
                         const std::function<bool()>& Stop) {
  if (!C.DisconnectName.empty()) {
    ConnStatus(2, u"Network connection " + C.NetworkPath + u" already made with disconnectname " +
                      C.DisconnectName);
    return true;
  }
  if (!C.Reconnect && (NetworkPathReachable(C.NetworkPath) || LocalPathReachable(LocalPath))) {
    ConnStatus(2, u"Network connection " + C.NetworkPath + u" already available.");
    return true;
  }
  ConnStatus(2, u"Making network connection " + C.NetworkPath + u", user: " + C.Username);
  if (C.NetworkPath.empty() || C.Username.empty()) return true;

  std::unique_lock<std::mutex> Lock(NetworkConnectionCritSect, std::defer_lock);
  while (!Lock.try_lock()) {
    ConnStatus(2, u"Waiting before connecting " + C.NetworkPath);
    // The main thread keeps its pending calls served meanwhile.
    for (int i = 0; i < 3; ++i)
      WaitWithSync(100);
    // The holder's attempt is bounded; a stop ends the wait for it.
    if (Stop && Stop()) {
      ErrorText = u"Error connecting network drive";
      ErrorFlag = true;
      return false;
    }
  }

  UnicodeString User, MountPoint;
  if (MountedShare(C.NetworkPath, User, MountPoint) &&
      UpperCaseW(BareUser(User)) == UpperCaseW(BareUser(C.Username))) {
    ThreadLogLine(u"Network drive is already connected correctly: " + MountPoint);
    ConnStatus(2, u"Network connection " + C.NetworkPath + u" already good.");
    return true;
  }

  UnicodeString Why;
  int32_t R = AddConnection(C, Why);
  C.DisconnectName = C.NetworkPath;
  if ((R == ERROR_SESSION_CREDENTIAL_CONFLICT || R == ERROR_ALREADY_ASSIGNED ||
       R == int32_t(ERROR_UNEXP_NET_ERR)) &&
      C.Reconnect)
    R = CancelAndRetry(C, Why);

  if (R != 0)
    ThreadLogLine(u"Error " + IntToStr(int64_t(R)) + u" connecting network drive " + C.NetworkPath +
                  u" " + ConnResultText(R, Why));
  else
    ThreadLogLine(u"Successfully connected network drive " + C.NetworkPath);
  ThreadLogLine(u"");
  ConnStatus(2, u"Overall Connecting Result = " + IntToStr(int64_t(R)) + u" for " + C.NetworkPath);
  if (R == 0) return true;
  // A connection that failed is never reported as made: the side is not
  // there, whatever the number. A monitor has no run log: its status log
  // and console say why.
  const UnicodeString Warning =
      u"Error connecting network drive " + C.NetworkPath + u", " + ConnResultText(R, Why);
  LogRealTimeStatus(Warning);
  if (IsMainThread && !Quiet) GlobalWarning(Warning);
  ErrorText = u"Error connecting network drive";
  ErrorFlag = true;
  // Nothing stands under the name: the next attempt starts afresh.
  C.DisconnectName.clear();
  return false;
}

bool DisconnectNetworkResource(const UnicodeString& Name) {
  ConnStatus(3, u"FindAndDisconnect(" + Name + u")");
  const UnicodeString N = UpperCaseW(NetworkNameForm(Name));
  bool Result = false;
  for (const UnicodeString& Remote : ShareConnector().Connected()) {
    ConnStatus(3, u"Found resource: " + Remote);
    const UnicodeString R = UpperCaseW(NetworkNameForm(Remote));
    if (R.size() < N.size() || R.compare(0, N.size(), N) != 0 ||
        (R.size() > N.size() && R[N.size()] != u'\\'))
      continue;
    ConnStatus(3, u"Canceling resource: " + Remote);
    UnicodeString Why;
    if (ShareConnector().Cancel(Remote, Why) == 0) Result = true;
    ConnStatus(3, u"Canceling done of resource: " + Remote + u", Result now " +
                      (Result ? u"Y" : u"N"));
  }
  ConnStatus(3, u"Done with FindAndDisconnect(" + Name + u")");
  return Result;
}
