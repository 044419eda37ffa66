// Program entry of QuorvantaCL.
#include <clocale>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "Basics.h"
#include "DateUtils.h"
#include "QVAnsiStringUtils.h"
#include "QVCheckpoints.h"
#include "QVExceptionReport.h"
#include "QVGlobal.h"
#include "QVIniFiles.h"
#include "QVThreads.h"
#include "QVUtils.h"
#include "QVUtilsSystem.h"
#include "SysUtils.h"
#include "UserIO.h"

namespace {

// The start-up steps of the base library, in their fixed order. Each unit's
// start is idempotent, so a unit that already started before main (for the
// main thread) is not disturbed.
void StartBaseLibrary() {
  // The user's locale for the main thread, and the format settings read again.
  std::setlocale(LC_ALL, "");
  ReloadFormatSettings();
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

// Finds the configuration file ("/INI=<file>" wins, else the first that
// exists of the program folder's, the user's and the shared one; with none,
// the user's file, which starts empty), opens it as the program's INI object
// and names it on the console. False, after a line naming the file and the
// reason, when it cannot be opened.
bool OpenConfiguration() {
  UnicodeString path;
  bool given = false;
  for (int i = 1; i <= ParamCount(); ++i) {
    const UnicodeString p = ParamStr(i);
    if (p.size() >= 5 && UpperCase(p.substr(0, 5)) == u"/INI=") {
      given = true;
      path = p.substr(5, 300);
    }
  }
  bool existed = false;
  if (given) {
    if (path.size() >= 2 && path.front() == u'"' && path.back() == u'"')
      path = path.substr(1, path.size() - 2);
    if (path.empty()) {
      ConsoleMessage(u"Cannot open configuration file: no file name given with /INI=");
      return false;
    }
    if (!IsAbsolutePath(path)) path = GetCurrentFolder() + PathDelim + path;
    path = CleanPathDelims(path);
    existed = FileExistsLong(path);
  } else {
    const UnicodeString candidates[] = {
        ProgramFolder() + u"Quorvanta.ini", ProgramFolder() + u"QuorvantaPRO.ini",
        GetUserAppDataPath(u"Quorvanta.ini"), GetSharedDataPath(u"Quorvanta.ini")};
    for (const auto& c : candidates)
      if (FileExistsLong(c)) {
        path = c;
        existed = true;
        break;
      }
    if (path.empty()) path = GetUserAppDataPath(u"Quorvanta.ini");
  }
  try {
    if (DirectoryExistsLong(path)) throw Exception(path + u" is a folder, not a file");
    if (!existed && !given) {
      // The user's folder of the product, closed to others, for a first start.
      int32_t count = 0;
      TStringList made;
      MakeSurePathExists(ExtractFilePathAny(path), count, &made);
      for (int32_t i = 0; i < made.Count(); ++i)
        chmod(Native(made.Strings(i)).c_str(), 0700);
    }
    if (!existed && !DirectoryExistsLong(ExtractFilePathAny(path)))
      throw Exception(path + u": its folder does not exist");
    auto ini = std::make_unique<TQVIniFile>(path);
    // The first read proves the file readable.
    TAnsiStringList sections;
    ini->ReadSections(&sections);
    QVUseIniRead = ini.get();
    QVUseIniWrite = ini.release();
  } catch (const std::exception& e) {
    const auto* ex = dynamic_cast<const Exception*>(&e);
    UnicodeString msg = ex ? ex->Message() : UTF8DecodeLenient(e.what());
    if (msg.find(path) == UnicodeString::npos) msg = path + u": " + msg;
    ConsoleMessage(u"Cannot open configuration file: " + msg);
    return false;
  }
  ConsoleMessage(u"Configuration file: " + path + (existed ? u"" : u" (new, empty)"));
  return true;
}

} // namespace

int main(int argc, char** argv) {
  StartBaseLibrary();
  const std::string Version = QV_VERSION;
  if (argc == 2 && std::string(argv[1]) == "-v") {
    std::printf("v%s (64 Bit)\n", Version.c_str());
    return 0;
  }
  ConsoleMessage(u"QuorvantaCL v" + UTF8Decode(Version));
  ConsoleMessage(UnicodeString());
  CreateConsoleQueue();
  if (!OpenConfiguration()) return 1;
  return 0;
}
