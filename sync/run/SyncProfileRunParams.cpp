// Settings given on the command line of a run ("/name=value" after "/RUN="):
// each overrides one stored setting for this run only. Secrets and commands
// are never taken from a command line, which other users may read and logs
// keep.
#include <cstdio>
#include <exception>
#include <functional>

#include "BasicsPaths.h"
#include "QVGlobal.h"
#include "SyncFileStuffUrls.h"
#include "SyncProfileRunClass.h"
#include "SyncShellHooks.h"
#include "UserIO.h"

namespace {

// An empty A matches nothing, so a row without a short name is not picked by an empty key such as
// the one in "/=5".
bool SameName(const char16_t* A, const UnicodeString& B) {
  return A && *A && UpperCase(UnicodeString(A)) == UpperCase(B);
}

// The full names of the whole table are tried before the first short name. A key that is one row's
// name and another row's short name therefore finds the row with the full name. The result points
// into the table; null means an unknown name.
const tSettingRow* SettingRowNamed(const UnicodeString& Key) {
  for (const tSettingRow& R : ProfileSettingRows())
    if (SameName(R.Name, Key)) return &R;
  for (const tSettingRow& R : ProfileSettingRows())
    if (SameName(R.ShortName, Key)) return &R;
  return nullptr;
}

// Settings whose value holds a password or a login.
bool HoldsSecret(const tSettingRow& R) {
  // Decided by the type of the setting, so a new setting of one of these types is covered without
  // being listed by name.
  return R.Type == qvtypePasswordString || R.Type == qvtypeTFTPSettings ||
         R.Type == qvtypeTSSHOptions || R.Type == qvtypeTNetworkConnections;
}

// Settings that name a program to start, its arguments, or the user it runs
// as.
bool NamesCommand(const tSettingRow& R) {
  // Tests the row's full name, not the key as typed, so a short name on the command line leads to
  // the same answer.
  const UnicodeString N = UpperCase(UnicodeString(R.Name));
  // rfind with position 0 is a prefix test: EXTERNALTOOLVAR followed by any suffix counts too,
  // while the names compared with == must match whole.
  return N == u"EXECUTEBEFORE" || N == u"EXECUTEAFTER" || N.rfind(u"EXTERNALCOPYINGTOOL", 0) == 0 ||
         N.rfind(u"EXTERNALTOOLVAR", 0) == 0 || N == u"DORUNASUSER" || N == u"RUNASUSER" ||
         N == u"RUNASDOMAIN";
}

// Looks at the value alone, whatever the setting: a URL with a login inside an ordinary path
// setting counts as well.
bool CarriesLogin(const UnicodeString& Value) {
  UnicodeString Login;
  SplitLoginFromUrl(Value, Login);
  return !Login.empty();
}

// Key as the table knows it: upper-cased, one leading "/" removed.
UnicodeString ParameterKey(const UnicodeString& Param, size_t Eq) {
  UnicodeString Key = UpperCase(Param.substr(0, Eq));
  if (!Key.empty() && Key.front() == u'/') Key.erase(0, 1);
  return Key;
}

// The setting table while it is in use, released also on an exception.
struct TFieldTable {
  tSyncProfileInfo& P;
  // Registering and freeing must stay paired, hence the deleted copy operations: a copy would free
  // the fields a second time. Field indexes are looked up and used while such an object lives.
  explicit TFieldTable(tSyncProfileInfo& AP) : P(AP) { P.RegisterTheFields(); }
  ~TFieldTable() { P.FreeTheFields(); }
  TFieldTable(const TFieldTable&) = delete;
  TFieldTable& operator=(const TFieldTable&) = delete;
};

} // namespace

// Tests the value for a login before the name is looked up, so a login is hidden even where the
// name is unknown or misspelled. A text without "=" has no value to hide.
bool RunParameterIsSecret(const UnicodeString& Param) {
  const size_t Eq = Param.find(u'=');
  if (Eq == UnicodeString::npos) return false;
  if (CarriesLogin(Param.substr(Eq + 1))) return true;
  const tSettingRow* R = SettingRowNamed(ParameterKey(Param, Eq));
  return R && HoldsSecret(*R);
}

// Keeps the text up to and including the first "=" and replaces the rest, so "/name=abc" becomes
// "/name=*****" whatever the length of the value. Log and console lines must use this form, not
// the raw parameter.
UnicodeString RunParameterForDisplay(const UnicodeString& Param) {
  if (!RunParameterIsSecret(Param)) return Param;
  return Param.substr(0, Param.find(u'=') + 1) + u"*****";
}

void tSyncProfileRun::ProcessAdditionalParameters() {
  const std::vector<UnicodeString>& Params = ShellParameters().RunSettings;
  if (Params.empty()) return;
  const TFieldTable Table(*this);
  for (const UnicodeString& Line : Params) {
    const size_t Eq = Line.find(u'=');
    // A text without "=" is passed over without a message and does not count as refused.
    if (Eq == UnicodeString::npos) continue;
    const UnicodeString Key = ParameterKey(Line, Eq);
    const UnicodeString Value = Line.substr(Eq + 1);
    const tSettingRow* Row = SettingRowNamed(Key);
    UnicodeString Why;
    bool Done = false;
    // The checks run from unknown name to secret to command, and the first that applies gives the
    // reason. The field is touched only after all of them have passed.
    if (!Row) {
      Why = u"no setting is named " + Key;
    } else if (HoldsSecret(*Row) || CarriesLogin(Value)) {
      Why = u"passwords and logins are taken only from the stored profile";
    } else if (NamesCommand(*Row)) {
      Why = u"commands are taken only from the stored profile";
    } else {
      // Looked up in the same order as in SettingRowNamed, full name before short name, so that
      // the index and Row mean the same setting.
      int32_t i = IndexOfFieldName(Key);
      if (i < 0) i = IndexOfShortName(Key);
      bool IsXML = false;
      // Read before ChangeField, as it is both the way back after a refused value and the text
      // that WithCommandLineStored puts in place while saving.
      const UnicodeString Stored =
          i < 0 ? UnicodeString() : GetFieldValueText(i, false, true, false, IsXML);
      try {
        Done = ChangeField(Key, Value);
        // A value can be readable and still not be allowed. The check needs the value in the
        // field, so it comes after the change, and a non-empty reason undoes that change.
        if (Done && i >= 0) Why = SettingValueRefused(FieldInfo(i));
        if (!Why.empty()) {
          Done = false;
          SetFieldValueText(i, Stored, nullptr);
        }
      } catch (const std::exception& E) {
        const auto* Ex = dynamic_cast<const Exception*>(&E);
        Why = Ex ? Ex->Message() : UnicodeString(u"the value could not be read");
        // A half-read value must not stay for the run.
        if (i >= 0) SetFieldValueText(i, Stored, nullptr);
      }
      if (Done) {
        // Read back from the field rather than taken from Value, so that the text put back after a
        // save is in the table's own form.
        const UnicodeString ForRun = GetFieldValueText(i, false, true, false, IsXML);
        TRunSettingChange* Known = nullptr;
        for (TRunSettingChange& C : RunSettingChanges)
          if (C.Index == i) Known = &C;
        // A setting given twice keeps its first Stored text. With 0 stored, then "=1" and "=2",
        // the entry holds Stored 0 and ForRun 2; a second entry would have Stored 1 and would save
        // the command line's value into the profile.
        if (Known)
          Known->ForRun = ForRun;
        else
          RunSettingChanges.push_back({i, Stored, ForRun});
      } else if (Why.empty()) {
        Why = u"the value could not be read";
      }
    }
    const UnicodeString Shown = RunParameterForDisplay(Line);
    if (Done) {
      // From here on this object holds values meant for one run, so it must not be taken for
      // another.
      AcceptsFurtherRuns = false;
      if (ThreadRunLogOpen()) LogLine(u"Processed command line parameter: " + Shown);
      ConsoleMessage(u"[" + Name + u"]: Processed command line parameter: " + Shown);
    } else {
      ++RunParametersRefused;
      if (ThreadRunLogOpen()) LogLine(u"Could not process command line parameter: " + Shown);
      ConsoleWarning(u"[" + Name + u"]: Could not process command line parameter: " + Shown +
                     u" (" + Why + u")");
    }
  }
}

void tSyncProfileRun::WithStoredSettings(const std::function<void()>& Save) {
  // Under the sides' limits lie the command line's values.
  tSyncProfilePrep::WithStoredSettings([&] { WithCommandLineStored(Save); });
}

void tSyncProfileRun::WithCommandLineStored(const std::function<void()>& Save) {
  // Without changes the save runs directly and the table is not registered.
  if (RunSettingChanges.empty()) return Save();
  const TFieldTable Table(*this);
  for (const TRunSettingChange& C : RunSettingChanges)
    SetFieldValueText(C.Index, C.Stored, nullptr);
  // Declared after Table and so destroyed before it: the fields are still registered when the
  // run's values return. This happens when Save returns and also when it throws.
  struct TReapply {
    tSyncProfileRun& P;
    ~TReapply() {
      // The texts were written by the table itself and read back before.
      try {
        for (const TRunSettingChange& C : P.RunSettingChanges)
          P.SetFieldValueText(C.Index, C.ForRun, nullptr);
      } catch (...) {
      }
    }
  } Reapply{*this};
  Save();
}

void tSyncProfileRun::ShowSummary() {
  // Must come first: the real paths printed below are determined here.
  DetermineRealPaths(false);
  TStringList Summary;
  auto AddSummaryLine = [&Summary](const UnicodeString& Text) { Summary.Add(Text); };
  auto AddLines = [&](const TStringList& Lines) {
    for (int32_t i = 0; i < Lines.Count(); ++i) {
      UnicodeString L = Lines.Strings(i);
      // Line ends are cut because the output loop adds one "\n" per entry; a kept one would print
      // an empty line.
      while (!L.empty() && (L.back() == u'\r' || L.back() == u'\n'))
        L.pop_back();
      AddSummaryLine(L);
    }
  };
  const UnicodeString Dashes(32, u'-');
  auto Heading = [&](const char16_t* Title) {
    AddSummaryLine(Dashes);
    AddSummaryLine(Title);
    AddSummaryLine(Dashes);
    AddSummaryLine(UnicodeString());
  };

  AddSummaryLine(u"Profilname:" + Name);
  AddSummaryLine(UnicodeString());
  AddSummaryLine(u"Linker Ausgangspfad : " + PathForDisplay(RealLeftPath));
  AddSummaryLine(u"Rechter Ausgangspfad: " + PathForDisplay(RealRightPath));
  AddSummaryLine(UnicodeString());
  if (!LeftToRight)
    AddSummaryLine(u"Kopierrichtung: Rechts nach Links");
  else if (RightToLeft)
    AddSummaryLine(u"Kopierrichtung: Bidirektional (Links nach Rechts und Rechts nach Links)");
  else
    AddSummaryLine(u"Kopierrichtung: Links nach Rechts");
  AddSummaryLine(UnicodeString());

  PrepareFolderAndFileSelection();
  // Selection is read without a null test, so it depends on the preparation just before.
  const tSyncSelection& Sel = *Selection;
  const bool LeftSel = Sel.LeftSel && Sel.LeftSel->Count() > 0;
  const bool RightSel = Sel.RightSel && Sel.RightSel->Count() > 0;
  if (LeftSel) {
    AddSummaryLine(u"Ordner- und Dateiauswahl linke Seite:\n-------------------------------------");
    AddSummaryLine(Sel.GetFolderSelectionsInfo(PathForDisplay(RealLeftPath), Sel.LeftSel,
                                               Sel.LRecursive, Sel.LObsolete, Sel.LSelFiles));
  }
  if (RightSel) {
    AddSummaryLine(
        u"Ordner- und Dateiauswahl rechte Seite:\n--------------------------------------");
    AddSummaryLine(Sel.GetFolderSelectionsInfo(PathForDisplay(RealRightPath), Sel.RightSel,
                                               Sel.RRecursive, Sel.RObsolete, Sel.RSelFiles));
  }
  if (LeftSel && RightSel)
    AddSummaryLine(u"Hinweis: die Ordnerauswahl von einer Seite gilt jeweils für beide Seiten.");

  // Called before the first export and again after the last, so that the three exports share one
  // starting state and leave none of it to later exports.
  ClearGlobalExportFieldsNeeded();
  AddSummaryLine(UnicodeString());
  Heading(u"Profile Settings");
  AddLines(*ExportProfile(qvefINIStyle));
  AddSummaryLine(UnicodeString());
  Heading(u"Profile XML");
  AddLines(*ExportProfile(qvefXML));
  AddSummaryLine(UnicodeString());
  AddSummaryLine(UnicodeString());
  Heading(u"Profile Command Line");
  const std::unique_ptr<TStringList> CmdLine = ExportProfile(qvefCmdLine);
  const UnicodeString Program = ExtractFileNameAny(ParamStr(0));
  for (int32_t i = 0; i < CmdLine->Count(); ++i) {
    UnicodeString L = CmdLine->Strings(i);
    while (!L.empty() && (L.back() == u'\r' || L.back() == u'\n'))
      L.pop_back();
    // Each exported line becomes a full command: the program's file name without its folder,
    // "ADD", then the settings.
    AddSummaryLine(Program + u" ADD " + L);
  }
  ClearGlobalExportFieldsNeeded();

  std::string Out;
  for (int32_t i = 0; i < Summary.Count(); ++i)
    Out += UTF8Encode(Summary.Strings(i)) + "\n";
  Out += "\n";
  // The whole text is built first and written in one call, as UTF-8, so other output to stdout is
  // less likely to land between its lines.
  std::fwrite(Out.data(), 1, Out.size(), stdout);
  std::fflush(stdout);
}
