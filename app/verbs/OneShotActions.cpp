// The one-shot commands of the command line: each runs once after the
// configuration is open and the program then ends.
#include <unistd.h>

#include <cstdio>

#include "CommandLine.h"
#include "ConfigLocation.h"
#include "ExitCodes.h"
#include "ImportProfiles.h"
#include "QVGlobal.h"
#include "QVUtilsConfig.h"
#include "QVUtilsSettings.h"
#include "QVUtilsSystem.h"
#include "AppVerbs.h"
#include "SchedulerContact.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncProfileStorage.h"
#include "SyncSendEmail.h"
#include "SyncShellHooks.h"
#include "UserIO.h"

namespace {

void PrintLine(const UnicodeString& S) {
  std::printf("%s\n", UTF8Encode(S).c_str());
  std::fflush(stdout);
}

} // namespace

bool TAppVerbs::OneShotActionRequested() const {
  const TCommandLineState& S = CommandLineState;
  return !S.ClearToken.empty() || !S.ImportFile.empty() || !S.ExportOneXML.empty() ||
         !S.ExportAllXML.empty() || S.ExportRightPathsRequested || S.ProfileVerbRequested ||
         S.StopRequested || S.ListRequested || S.PathsRequested || S.SetRequested ||
         S.TestMailRequested;
}

void TAppVerbs::HandleVariousCommandLineActions(const std::vector<UnicodeString>& Params) {
  const TCommandLineState& S = CommandLineState;
  if (!S.ClearToken.empty()) return ClearConfigSection(S.ClearToken);
  if (!S.ImportFile.empty()) return ImportParamFileOrXML(nullptr, false);
  if (!S.ExportOneXML.empty() || !S.ExportAllXML.empty()) return HandleExportCommands();
  if (S.ExportRightPathsRequested) {
    ConsoleError(u"Error: /EXPORTRIGHTPATHS has not been implemented in QuorvantaCL.");
    return NoteExit(ecProgramFailed);
  }
  if (S.ProfileVerbRequested) ProcessProfileVerb(Params);
  if (S.StopRequested) StopScheduler();
  if (S.ListRequested) ListJobs();
  if (S.PathsRequested) {
    PrintLine(u"TMP=" + GetTempFolder(false));
    PrintLine(u"MUTEX=" + S.MutexText);
    PrintLine(u"LOGS=" + ProgramLogFolder);
  }
  if (S.SetRequested) StoreGlobalSettings();
  if (S.TestMailRequested) SendTestMail();
}

void TAppVerbs::SendTestMail() {
  TSyncSendEmailLogic* Mail = GlobalSendEmailLogic();
  const UnicodeString To = ProcessRecipients(ProgramSettings);
  ConsoleMessage(u"Sending a test mail to " + (To.empty() ? UnicodeString(u"(nobody)") : To) +
                 u" through " + ProgramSettings.EmailSMTPServer.str() + u":" +
                 ProgramSettings.EmailSMTPPort.str());
  const UnicodeString Why = Mail ? Mail->SendTestEmail() : UnicodeString(u"no mail object");
  if (Why.empty()) {
    ConsoleMessage(u"The test mail has been sent.");
    return;
  }
  ConsoleError(u"The test mail was not sent: " + Why);
  // The code the README's switch table gives for it.
  NoteExit(ecConfigurationUnreadable);
}

void TAppVerbs::ClearConfigSection(const UnicodeString& Section) {
  if (!UsingIniFile || !QVUseIniWrite) {
    GlobalWarning(u"Can only erase a section of a config file, not registry");
    return NoteExit(ecProgramFailed);
  }
  if (ConfigurationReadOnly) {
    ConsoleMessage(u"The configuration is read-only: section [" + Section + u"] is not erased.");
    return NoteExit(ecProgramFailed);
  }
  ConsoleMessage(u"Erasing Config Section [" + Section + u"]");
  try {
    QVUseIniWrite->EraseSection(UTF8Encode(Section));
    WriteMemIniFile(true);
  } catch (const Exception& E) {
    ConsoleError(u"Could not erase section [" + Section + u"]: " + E.Message());
    NoteExit(ecProgramFailed);
  }
}

void TAppVerbs::ImportParamFileOrXML(const AnsiString* xmlstring, bool ARaiseAllExceptions) {
  // With the configuration in the registry there is no file to import into.
  if (!UsingIniFile || !QVUseIniWrite) {
    GlobalWarning(u"Can only import into a config file, not registry");
    return NoteExit(ecProgramFailed);
  }
  TProfileImporter Importer(*this);
  Importer.RaiseAllExceptions = ARaiseAllExceptions;
  if (xmlstring) {
    if (Importer.ImportXMLFromString(*xmlstring) <= 0) NoteExit(ecProgramFailed);
    return;
  }
  // The user's own "/IMPORT=" command: command settings come along when
  // the file is the user's own too.
  Importer.UsersOwnCommand = true;
  // A value the user's file holds that cannot be read fails the import.
  Importer.RaiseAllExceptions = true;
  const UnicodeString File = CommandLineState.ImportFile;
  ConsoleMessage(u"Importing from " + File);
  if (!Importer.Prepare(File)) {
    ConsoleWarning(u"Importing failed to prepare.");
    return NoteExit(ecProgramFailed);
  }
  const int32_t Imported = Importer.PerformImport();
  CommandLineState.ImportFile.clear();
  if (Imported < Importer.AvailableProfilesCount) NoteExit(ecProgramFailed);
}

void TAppVerbs::StopScheduler() {
  UnicodeString Why;
  const int Main = ConnectSchedulerPipe(ConfigurationPipeName(MainSchedulerPipeName), 1000, Why);
  if (Main < 0) {
    ConsoleMessage(u"Could Not Contact Scheduler");
    NoteExit(ecProgramFailed);
  } else {
    bool Sent = SendSchedulerCommand(Main, msgEndTimerProcess, Why);
    close(Main);
    // The secondary pipe is served only when another process holds it.
    UnicodeString Ignored;
    const int Second =
        ConnectSchedulerPipe(ConfigurationPipeName(SecondarySchedulerPipeName), 1000, Ignored);
    if (Second >= 0) {
      SendSchedulerCommand(Second, msgEndTimerProcess, Ignored);
      close(Second);
    }
    if (Sent) {
      ConsoleMessage(u"Scheduler Stop Command Sent.");
    } else {
      ConsoleMessage(u"Scheduler Stop Command Could Not Be Sent. (" + Why + u")");
      NoteExit(ecProgramFailed);
    }
  }
  WaitWithSync(1000);
}

void TAppVerbs::ZIRBCommandUpdateProfileList(const UnicodeString& ProfileName) {
  UnicodeString Why;
  const int Main = ConnectSchedulerPipe(ConfigurationPipeName(MainSchedulerPipeName), 1000, Why);
  if (Main < 0) {
    ConsoleMessage(
        u"No scheduler answered; a scheduler reads the changed profiles when it starts.");
    return;
  }
  const std::string Name = UTF8Encode(ProfileName);
  const std::string Config = UsingIniFile ? UTF8Encode(ConfigurationFileName) : "**REGISTRY**";
  bool Sent = SendSchedulerCommand(Main, msgUpdateProfileListWithINI, Why, Name, Config);
  close(Main);
  UnicodeString Ignored;
  const int Second =
      ConnectSchedulerPipe(ConfigurationPipeName(SecondarySchedulerPipeName), 1000, Ignored);
  if (Second >= 0) {
    SendSchedulerCommand(Second, msgUpdateProfileListWithINI, Ignored, Name, Config);
    close(Second);
  }
  if (!Sent) ConsoleMessage(u"The scheduler could not be told of the change: " + Why);
}
