// What connecting, the connection checks and the notifications share; not
// for other users.
#pragma once

#include <exception>

#include "QVGlobal.h"
#include "TextFiles.h"
#include "SyncShellHooks.h"

inline bool RemoteProtocolLogOpen() {
  return EnsureThreadProtocolLog();
}

inline void RemoteProtocolLine(const UnicodeString& Line) {
  if (EnsureThreadProtocolLog()) ThreadProtocolLog().Writeln(Line);
}

// The protocol log and the thread's run log, each where it is open.
inline void RemoteBothLogs(const UnicodeString& Line) {
  RemoteProtocolLine(Line);
  ThreadLogLine(Line);
}

// Only a thread that processes window messages does.
inline void RemoteProcessMessages() {
  ProcessMessagesKeepLastError();
}

// True when another attempt cannot help: an abort, a refusal, a failure of
// a kind that is not passing. The one place the reconnect and check loops
// ask; it gives way to the error classification when that is in.
bool MayNotRetryRemoteError(const std::exception& E);
