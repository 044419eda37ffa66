// The host's side of the plug-in boundary: the callbacks handed to every
// implementation, and the guard around each call into a plug-in, which
// names the plug-in when it crashes.
#pragma once

#include "ExternalProtocolBase.h"
#include "ProtocolRegistry.h"

// Marks the calling thread as inside the plug-in E's entry point Entry: a
// fatal signal meanwhile writes "Protocol plug-in <file> crashed in
// <entry> (signal <n>); the run did not finish." to standard error before
// the process ends with that signal.
class TPluginCallGuard {
public:
  TPluginCallGuard(const TFTPDLLInfoClass& E, const char* Entry);
  ~TPluginCallGuard();
  TPluginCallGuard(const TPluginCallGuard&) = delete;
  TPluginCallGuard& operator=(const TPluginCallGuard&) = delete;

private:
  const char* PrevName;
  const char* PrevEntry;
};

// The thirteen host callbacks.
const TExternalCallbacks& HostCallbacks();
// Hands a newly loaded plug-in the host callbacks and the settings block.
void InstallPluginCallbacks(const TFTPDLLInfoClass& E);
