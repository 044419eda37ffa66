// "/EXPORTONEXML=" and "/EXPORTALLXML=": stored profiles written to a file
// of several profiles (XML) or to an INI file in the stored form.
#include "BasicsPaths.h"
#include "CommandLine.h"
#include "ConfigScope.h"
#include "ConfigLocation.h"
#include "DateUtils.h"
#include "ExitCodes.h"
#include "ProfileForSyncApp.h"
#include "StoredProfiles.h"
#include "QVAnsiStringUtils.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "AppVerbs.h"
#include "SyncProfileSharedClass.h"
#include "SyncShellHooks.h"

#ifndef QV_VERSION
// Fallback for a build that passes no version: the XML then carries 0 as both version and build.
#define QV_VERSION "0"
#endif

namespace {

// Takes what follows the last dot, so "4.2.17" gives "17"; a version without a dot is returned
// whole, as "0" is.
AnsiString BuildOfVersion(const AnsiString& V) {
  const size_t Dot = V.rfind('.');
  return Dot == AnsiString::npos ? V : V.substr(Dot + 1);
}

// Escapes before encoding, because the export text is collected as UTF-8 bytes.
AnsiString X(const UnicodeString& S) {
  return UTF8Encode(XMLEncode(S, true));
}

// The format comes in by value, so the replacement changes a copy and the global FormatSettings
// stays as it was.
UnicodeString MonthAsNumber(UnicodeString Format) {
  ReplaceUnlessFollowedBy(Format, u"MMM", u"MM");
  return Format;
}

// Leaves the Profiles element open: the caller adds the profiles and then has to write the closing
// tag itself.
void WriteXMLFrameStart(TExportText& T) {
  T.WriteLn("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>");
  T.WriteLn("<Profiles>");
  T.WriteLn("   <ProgramInfo>");
  T.WriteLn("      <Name>" + X(ProgramProductName) + "</Name>");
  T.WriteLn("      <Version>" + AnsiString(QV_VERSION) + "</Version>");
  T.WriteLn("      <Build>" + BuildOfVersion(QV_VERSION) + "</Build>");
  T.WriteLn("   </ProgramInfo>");
  T.WriteLn("   <Formats>");
  const TFormatSettings& F = FormatSettings;
  T.WriteLn("      <Date>" + X(MonthAsNumber(F.ShortDateFormat)) + "</Date>");
  T.WriteLn("      <Time>" + X(F.LongTimeFormat) + "</Time>");
  T.WriteLn("      <ShortTime>" + X(F.ShortTimeFormat) + "</ShortTime>");
  T.WriteLn("      <DateSeparator>" + X(UnicodeString(1, F.DateSeparator)) + "</DateSeparator>");
  T.WriteLn("      <TimeSeparator>" + X(UnicodeString(1, F.TimeSeparator)) + "</TimeSeparator>");
  T.WriteLn("   </Formats>");
}

} // namespace

// Returns the number of profiles exported, 0 after a failure. Failures are not thrown on as
// Exception but noted in the exit code, so a caller that needs the reason has to look there.
int32_t TAppVerbs::DoExportProfiles(bool SelectedOnes, bool AllOnes, bool WithPasswords,
                                    const UnicodeString& ThisName, const UnicodeString& ToThisFile,
                                    bool TellUserResult) {
  // Silences only the read-only notice and the closing count; a profile not found and a failed
  // export are reported even when unattended.
  const bool Tell = TellUserResult && !CommandLineState.Unattended;
  if (ConfigReadOnly) {
    if (Tell)
      ConsoleMessage(u"Profiles could not be exported because the config file is read-only.");
    NoteExit(ecProgramFailed);
    return 0;
  }
  // The set of needed fields is shared by all profiles, so it is emptied here and again at the
  // end, lest one export widen the next.
  tSyncProfileInfo::ClearGlobalExportFieldsNeeded();
  const bool XML = UpperCase(ExtractFileExtAny(ToThisFile)) == u".XML";
  // The profiles asked for, in the configuration's order.
  std::vector<UnicodeString> Names;
  // With AllOnes alone a given name is ignored, since the loop below collects the stored names.
  if (!ThisName.empty() && (SelectedOnes || !AllOnes)) Names.push_back(ThisName);
  if (AllOnes)
    for (const auto& [Name, Opt] : StoredProfileOptions())
      Names.push_back(Name);

  std::vector<std::unique_ptr<tProfile>> Loaded;
  for (const UnicodeString& N : Names) {
    auto P = NewProfile(N);
    if (!P->ReadFromRegistry(false, false)) {
      ConsoleMessage(u"Profile not found: " + N);
      NoteExit(ecProfileNotFound);
      // One missing profile does not stop the others; the exit code still tells of it.
      continue;
    }
    Loaded.push_back(std::move(P));
  }

  int32_t Count = 0;
  try {
    if (XML) {
      TExportText T;
      WriteXMLFrameStart(T);
      // One pass to learn which settings any of them needs, so that every
      // profile names the same settings.
      for (auto& P : Loaded)
        P->FillGlobalExportFieldsNeeded(WithPasswords);
      for (auto& P : Loaded) {
        P->ExportProfile(qvefXML, false, false, false, false, false, true, T, WithPasswords);
        ++Count;
      }
      T.WriteLn("</Profiles>");
      AnsiString Data;
      for (const auto& L : T.Lines)
        Data += L + "\n";
      // Written whole or not at all.
      QVIniWriteFileAtomic(ToThisFile, Data);
    } else {
      TQVMemIniFile Ini(ToThisFile, true, false);
      TConfigScope Scope;
      // From here SaveToRegistry writes into Ini instead of the program's own configuration. Scope
      // is declared after Ini and so is destroyed before it.
      Scope.Point(&Ini);
      for (auto& P : Loaded) {
        // Has to come before the save; it strips the loaded copy only.
        if (!WithPasswords) P->DropPasswords();
        P->SaveToRegistry(false);
        ++Count;
      }
      Scope.Restore();
      Ini.UpdateFile();
    }
  } catch (const Exception& E) {
    ConsoleMessage(u"Profiles could not be exported to " + ToThisFile + u": " + E.Message());
    NoteExit(ecProgramFailed);
    // Profiles already counted do not stand: if writing the file fails after three, the result is
    // 0, not 3.
    Count = 0;
  }
  if (Tell)
    ConsoleMessage(IntToStr(Count) + u" profile(s) have been exported to " + ToThisFile + u".");
  tSyncProfileInfo::ClearGlobalExportFieldsNeeded();
  return Count;
}

void TAppVerbs::HandleExportCommands() {
  const TCommandLineState& S = CommandLineState;
  if (!UsingIniFile) {
    GlobalWarning(u"Can only export from config file, not registry");
    NoteExit(ecProgramFailed);
    return;
  }
  if (!S.ExportOneXML.empty()) {
    // The file goes beside the configuration, and the fixed extension selects the XML branch.
    const UnicodeString Target = ExtractFilePathAny(ConfigurationFileName) +
                                 MakeValidFileName(S.ExportOneXML, true) + u".xml";
    DoExportProfiles(true, false, false, S.ExportOneXML, Target, true);
  } else {
    // The path is used as given, so its extension decides between XML and the stored form.
    DoExportProfiles(false, true, false, UnicodeString(), S.ExportAllXML, true);
  }
}
