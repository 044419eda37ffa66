// The host of the web GUI: the host operations over the program's profile
// store and scheduler (the WebServ table and the callbacks of an outside
// web-server module), the start and stop of the web GUI, and the loading of
// the module that may take the internal server's place.
#pragma once

#include <cstdint>
#include <vector>

#include "SysUtils.h"
#include "WebModuleInterface.h"
#include "WebServHooks.h"

// Fills the WebServ table; the program's start calls it.
void InstallWebHost();
// Fills the scheduler's hooks that start and stop the web GUI.
void InstallWebGuiStart();
// The scheduler starts the web GUI when "StartWithScheduler" of section
// "WebServer" is "YES" (any case), or is not set while "IP1" is; "NO" or
// no section at all start none.
bool WebGuiStartsWithScheduler();

// Starts the web GUI: the outside module when it is beside the program and
// complete, else the internal server. The status text; Warn shows it as a
// warning too.
UnicodeString StartWebGui(bool Warn);
// Stops whichever server runs.
void StopWebGui();
bool WebGuiStarted();
// A thread-runner process's own status page: started when "StartWithScheduler"
// of section "WebServer" is "YES" (any case) and "WebStatusServer" reads as
// yes; the stop removes its address file.
void StartRunnerStatusPage();
void StopRunnerStatusPage();
bool WebServDllTried();
bool WebServDllActive();
// The module's part of the start and stop: loads it (marks it tried; active
// when it has every entry point and took the callbacks), starts it (its
// status text), stops it when active and unloads it when loaded.
void LoadWebServModule();
UnicodeString StartWebServModule();
void StopWebServModule();

// The program file the module is looked for beside (empty: this process's
// own program); tests name one of their own.
void SetWebServProgramFile(const UnicodeString& ProgramFile);
// The module's path: the program's path with "WebServ.so" appended.
UnicodeString WebServModulePath();
// Why the last load refused the module ("" when it loaded or was absent).
UnicodeString WebServModuleRefusal();

// The row texts of the profile list.
// "" for a name with a blank inside it, else the text before its first blank.
UnicodeString ProfileGroupName(const UnicodeString& Name);
// "<>", ">", ">>", "|->", "<", "<<", "<-|" or "".
UnicodeString DirectionArrow(bool LeftToRight, bool RightToLeft, bool ExactMirror, bool MoveMode);
// A progress or report text as the grid shows it (HTML): what follows its
// first character 1, escaped; "Visit Auth URL: " and an https or loopback
// address become a link.
UnicodeString AuthorisationLink(const UnicodeString& Text);

// The profile list page's handlers ("profiles.json" and the profile
// actions).
void RegisterProfileListEndpoints();
