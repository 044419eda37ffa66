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

