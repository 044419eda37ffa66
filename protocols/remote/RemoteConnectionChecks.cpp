// Connection checks before an operation is repeated.
#include "DozeRARTraverser.h"

#include <algorithm>

#include "LogWords.h"
#include "QVExceptionReport.h"
#include "RemoteConnectParts.h"
#include "RemoteReplacementServers.h"

// Proves the connection with a small request. If that fails, it reconnects once and asks again; an
// error from this second part goes to the caller.
void tQVFTPFolderTraverse::CheckConnection() {
  // A missing adapter is reported like a stop, which MayNotRetryError does not let anyone repeat.
  if (EnquireAborting() || !dmDozeRAR) throw EQVFTPCanceled(u"Operation abgebrochen");
  dmDozeRAR->SetFTPTimeout(ReadRemoteConnectionSettings().TimeoutMs());
  try {
    if (!dmDozeRAR->FTPConnected()) {
      RemoteProtocolLine(TimeStamp() + u" CheckConnection: not FTPConnected");
      // Caught by the handler just below, so a closed connection and a failed request lead to the
      // same reconnect.
      throw EQVFTPNotConnected(u"not connected");
    }
    // The answer is not needed: the request proves the connection works.
    dmDozeRAR->FTPRetrieveCurrentDir();
  } catch (const std::exception& E) {
    RemoteProtocolLine(TimeStamp() + u" CheckConnection Exception " + ExceptionMessage(E));
    RemoteProcessMessages();
    RaiseIfAborting();
    Reconnect();
    RemoteProcessMessages();
    RaiseIfAborting();
    dmDozeRAR->FTPRetrieveCurrentDir();
    RemoteProtocolLine(TimeStamp() + u" CheckConnection done after Reconnection");
  }
}

namespace {

void LogCheckFailure(const UnicodeString& Prefix, const std::exception& E) {
  RemoteBothLogs(Prefix + ExceptionMessage(E) + u" (" + ExceptionClassName(E) + u")");
  if (IsSeriousException(E)) HandleException(E, true, u"IP Exception (CheckConnWR)");
}

} // namespace

void tQVFTPFolderTraverse::CheckConnectionWithRetries() {
  const int32_t Retries = ReadRemoteConnectionSettings().Retries;
  // With Retries = 3 there are at most four checks.
  for (int32_t n = 0;; ++n) {
    try {
      CheckConnection();
      return;
    } catch (const std::exception& E) {
      LogCheckFailure(u"CheckConnectionWithRetries: ", E);
      RemoteProcessMessages();
      try {
        Disconnect();
      } catch (const std::exception& D) {
        LogCheckFailure(u"CheckConnectionWithRetries/Disconnect: ", D);
      }
      // A failed reconnect is only logged; the next round's check tries again.
      try {
        Reconnect();
      } catch (const std::exception& R) {
        LogCheckFailure(u"CheckConnectionWithRetries/Reconnect: ", R);
      }
      RaiseIfAborting();
      // Rethrows E, the error of the check, and not one from the disconnect or reconnect above. A
      // requested stop has already left through RaiseIfAborting.
      if (n >= Retries || NoRetryFlag || ErrorClass.MayNotRetryError(E)) throw;
    }
    // 0, 250, 500 ms ... at most 5 s.
    PauseUnlessAborting(std::min(n, 20));
  }
}
