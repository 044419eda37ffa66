#include "WebHost.h"

#include <atomic>
#include <exception>
#include <mutex>

#include "Basics.h"
#include "CommandLineState.h"
#include "QVAnsiStringUtils.h"
#include "QVUtilsFiles.h"
#include "QVUtilsSettings.h"
#include "SyncScheduler.h"
#include "SyncWebStatus.h"
#include "UserIO.h"

namespace {

std::mutex StartStopLock;
std::atomic<bool> GuiStarted{false};

} // namespace

bool WebGuiStarted() {
  return GuiStarted;
}

UnicodeString StartWebGui(bool Warn) {
  std::lock_guard L(StartStopLock);
  UnicodeString Result = u"n/a";
  if (IsYesText(ReadSettingString(u"WebStatusServer", u"WebServer"))) StartWebStatusServer();
  ConsoleMessage(u"Starting web server on " + ComputerName);
  if (!WebServDllTried()) LoadWebServModule();
  Result = WebServDllActive() ? StartWebServModule() : StartInternalWebServer();
  if (Warn && !Result.empty()) GlobalWarning(Result);
  ConsoleMessage(Result);
  GuiStarted = true;
  return Result;
}

void StopWebGui() {
  std::lock_guard L(StartStopLock);
  // A module without every entry point never served: the internal server
  // did, and is the one stopped.
  if (!WebServDllActive()) StopInternalWebServer();
  StopWebServModule();
  GuiStarted = false;
}

void StartRunnerStatusPage() {
  if (!CommandLineState.ThreadRunnerMode) return;
  if (UpperCase(Trim(ReadSettingString(u"StartWithScheduler", u"WebServer"))) != u"YES" ||
      !IsYesText(ReadSettingString(u"WebStatusServer", u"WebServer")))
    return;
  StartWebStatusServer();
}

void StopRunnerStatusPage() {
  if (CommandLineState.ThreadRunnerMode && WebStatusServer()) StopWebStatusServer();
}

bool WebGuiStartsWithScheduler() {
  const UnicodeString Asked =
      UpperCase(Trim(ReadSettingString(u"StartWithScheduler", u"WebServer")));
  if (!Asked.empty()) return Asked == u"YES";
  // A section that only names its addresses (as written by hand) asks for it.
  return !Trim(ReadSettingString(u"IP1", u"WebServer")).empty();
}

void InstallWebGuiStart() {
  // The scheduler runs on without its web GUI.
  StartWebGuiHook = [] {
    if (!WebGuiStartsWithScheduler()) return;
    try {
      StartWebGui(false);
    } catch (const std::exception& E) {
      ConsoleError(u"The web GUI did not start: " + UTF8DecodeLenient(E.what()));
    }
  };
  StopWebGuiHook = [] { StopWebGui(); };
}
