// Program entry of QuorvantaCL.
#include <clocale>
#include <cstdio>
#include <string>

#include "Basics.h"
#include "DateUtils.h"
#include "ProgramMain.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVGlobal.h"
#include "QVThreads.h"
#include "QVUtilsDates.h"
#include "QVUtilsSystem.h"
#include "SyncAppBase.h"
#include "StopSignals.h"
#include "UserIO.h"

namespace {

// The start-up steps of the base library, in their fixed order. Each unit's
// start is idempotent, so a unit that already started before main (for the
// main thread) is not disturbed.
void StartBaseLibrary() {
  // The user's locale for the main thread, and the format settings read again.
  std::setlocale(LC_ALL, "");
  ReloadFormatSettings();
  if (FormatSettings.ShortDateFormat == u"d/m/y")
    FormatSettings.ShortDateFormat = u"dd/mm/yy";
  else if (FormatSettings.ShortDateFormat == u"m/d/y")
    FormatSettings.ShortDateFormat = u"mm/dd/yy";
  // The program's texts show one date form; the locale's stays for the
  // texts stored under it.
  UseFixedDateTexts();
  // Main thread id, program path and tick offset.
  InitQVGlobal();
  InitQVCheckpoints();
  // The program's temp folder, from the environment (or a TEMP=... parameter).
  ProgramTempFolder = GetEnvVar(u"TEMP");
  // The main thread is the console thread.
  InitBasics();
  InitUserIO();
  InitQVThreads();
  // The console's output code page: Linux terminals take UTF-8 as they are,
  // so there is nothing to switch.
  // Computer name, DNS name, user name and the registry root.
  InitQVUtilsSystem();
  InitQVExceptionReport();
}

} // namespace

int main() {
  // Before any thread starts, so that every thread inherits the mask.
  BlockStopSignals();
  StartBaseLibrary();
  SetStopHook(StopRunningProfileFromAnotherThread);
  StartStopWatcher();
  const int Code = RunQuorvantaCL(QV_VERSION);
  EndStopWatcher();
  return Code;
}
