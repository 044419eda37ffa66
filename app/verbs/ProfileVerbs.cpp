// The profile verbs of the command line (ADD, CHANGE, "/CHANGE=", SHOW,
// RENAME, DELETE, RUN) and the job list of "/LIST". Every setting goes
// through the profile's setting table by its name or short name.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "CommandLine.h"
#include "ConfigLocation.h"
#include "CommandLineState.h"
#include "DateUtils.h"
#include "ExitCodes.h"
#include "NearNames.h"
#include "ProfileForSyncApp.h"
#include "StoredProfiles.h"
#include "QVGlobal.h"
#include "AppVerbs.h"
#include "SyncFileStuffUrls.h"
#include "SyncProtocolSharedTypes.h"
#include "SyncProfileOptions.h"
#include "SyncProfileStorage.h"
#include "SyncShellHooks.h"
#include "SideRegistry.h"

namespace {

bool ProfileStored(TAppVerbs& App, const UnicodeString& Name) {
  return App.NewProfile(Name)->ReadFromRegistry(false, false);
}

bool SettingsHoldPassword(const UnicodeString& Text) {
  TFTPSettings T{};
  try {
    if (FTPSettingsOldFormat(Text))
      SetOldFTPSettings(T, Text);
    else
      FTPSettingsFromText(T, Text, nullptr, false);
  } catch (const Exception&) {
    // What does not read is refused later, by the setting itself.
  }
  return !T.sProxyPassword.empty() || !T.sCertificatePassword.empty();
}

// Sets one setting of the table from the command line. The verbs are
// stricter than an import: a yes/no setting takes exactly "Yes" or "No", an
// enumeration one of its names, and a value that does not convert is an
// error, so that nothing is saved that the user did not ask for.
bool ApplySetting(tProfile& P, const UnicodeString& Key, const UnicodeString& GivenValue,
                  UnicodeString& Why) {
  int32_t i = P.IndexOfFieldName(Key);
  if (i < 0) i = P.IndexOfShortName(Key);
  if (i < 0) {
    Why = u"no setting is named " + Key;
    std::vector<UnicodeString> Names;
    for (int32_t k = 0; k < P.FieldCount(); ++k) {
      Names.push_back(P.FieldInfo(k).FName);
      if (P.FieldInfo(k).HasShortName()) Names.push_back(P.FieldInfo(k).FShortName);
    }
    const std::vector<UnicodeString> Near = NearNames(Key, Names);
    for (size_t k = 0; k < Near.size(); ++k)
      Why += (k == 0 ? u"; close names: " : u", ") + Near[k];
    return false;
  }
  const tFieldInfoObject& F = P.FieldInfo(i);
  UnicodeString Value = GivenValue;
  if (F.FName == u"LeftPath" || F.FName == u"RightPath") {
    // A side's URL may hold the password of its log-in: as every secret,
    // it comes from standard input or a file, never the command line,
    // which every user of the machine can read from the process list.
    if (Value == u"-" || (!Value.empty() && Value[0] == u'@')) {
      if (!ResolveSecretValue(GivenValue, Value, Why)) {
        Why = u"cannot read the side of " + F.FName + u": " + Why;
        return false;
      }
    } else {
      UnicodeString Scheme, Host, Path, User, Password;
      ParseUrlParts(Value, false, false, Scheme, Host, Path, User, Password);
      if (!Password.empty()) {
        Why = u"the log-in of " + F.FName +
              u" holds a password: the side is taken only as - (a line of standard input) "
              u"or @file (a file only you may read), never on the command line";
        return false;
      }
    }
  }
  // The proxy's and the client certificate's passwords ride in the side's
  // protocol settings, the share's in its network connection: the same rule
  // as a side's log-in.
  const auto SecretOnlyFromAFile = [&](auto HoldsPassword) {
    if (Value == u"-" || (!Value.empty() && Value[0] == u'@')) {
      if (ResolveSecretValue(GivenValue, Value, Why)) return true;
      Why = u"cannot read " + F.FName + u": " + Why;
      return false;
    }
    if (!HoldsPassword(Value)) return true;
    Why = F.FName +
          u" holds a password: the settings are taken only as - (a line of standard input) "
          u"or @file (a file only you may read), never on the command line";
    return false;
  };
  if (F.FType == qvtypeTNetworkConnections && !SecretOnlyFromAFile([](const UnicodeString& V) {
        TNetworkConnection C;
        return SetNetworkConnection(C, V) && !C.Password.empty();
      }))
    return false;
  if (F.FType == qvtypeTFTPSettings) {
    if (!SecretOnlyFromAFile(SettingsHoldPassword)) return false;
    if (const UnicodeString Problem = ProtocolSettingsTextProblem(Value); !Problem.empty()) {
      const bool Form = Problem.rfind(u"a protocol", 0) == 0;
      Why = F.FName + (Form ? u" takes " : u": ") + Problem;
      return false;
    }
  }
  if (F.FType == qvtypePasswordString) {
    UnicodeString Secret;
    if (!ReadStoredSecret(u"/" + Key + u"=", Value, Secret, Why)) return false;
    *static_cast<UnicodeString*>(F.FAddress) = Secret;
    return true;
  }
  const auto& Names = QVEnumNames(F.FType);
  if (F.FType == qvtypeBoolean && Value != u"Yes" && Value != u"No") {
    Why = F.FName + u" takes Yes or No";
    return false;
  }
  if (F.FType == qvtypeTristate && Value != u"Yes" && Value != u"No" && Value != u"Neutral") {
    Why = F.FName + u" takes Yes, No or Neutral";
    return false;
  }
  if (!Names.empty()) {
    bool Known = false;
    UnicodeString List;
    for (const auto& N : Names) {
      Known = Known || N == Value;
      List += (List.empty() ? u"" : u", ") + N;
    }
    if (!Known) {
      Why = F.FName + u" takes one of " + List;
      return false;
    }
  }
  try {
    if (P.SetFieldValueText(i, Value, nullptr)) {
      Why = SettingValueRefused(F);
      return Why.empty();
    }
    Why = u"the value of " + F.FName + u" could not be read";
  } catch (const Exception& E) {
    Why = E.Message();
  }
  return false;
}

bool SideHoldsPassword(const tProfile& P) {
  for (const UnicodeString* Side : {&P.StoredLeftPath, &P.StoredRightPath}) {
    UnicodeString Scheme, Host, Path, User, Password;
    ParseUrlParts(*Side, false, false, Scheme, Host, Path, User, Password);
    if (!Password.empty()) return true;
  }
  return false;
}

// The fields of a sync mode; false for a name that is not a mode. An exact
// mirror copies from left to right only: the engine mirrors in the
// profile's direction, so a mirror without it would do nothing. A two-way
// profile sees changes and new files on both sides as conflicts: without
// that, its conflict rule is never asked and the newer copy silently
// replaces the other edit (and no verb can set the first flag).
bool ApplyMode(tProfile& P, const UnicodeString& Mode) {
  struct TMode {
    const char16_t* Name;
    bool Deletes, ReplacesNewer, Ravelmark;
    tMoveModes Move;
  };
  static const TMode Modes[] = {{u"EXACTMIRROR", true, true, false, mmCopy},
                                {u"STANDARD", false, false, false, mmCopy},
                                {u"RAVELMARK", false, false, true, mmCopy},
                                {u"MOVE", false, false, false, mmMoveNormal}};
  for (const TMode& M : Modes)
    if (Mode == M.Name) {
      P.ExactMirrorDeletes = M.Deletes;
      P.ExactMirrorOverwritesNewerFiles = M.ReplacesNewer;
      P.UseReferenceList = M.Ravelmark;
      P.DetectDateConflicts = P.BothNewConflict = M.Ravelmark;
      P.MoveFilesMode = M.Move;
      if (M.Deletes) {
        P.LeftToRight = true;
        P.RightToLeft = false;
      }
      return true;
    }
  return false;
}

// Saves P and writes the configuration file; false (with a message) when
// it could not be written.
// The schedule as the verbs' settings name it. The parts of an interval
// that are not given are 0: "Secs=10" repeats every 10 seconds, not daily
// plus 10 seconds (Days defaults to 1 for the daily schedule). A next start
// given without a time of day gives the daily time; a schedule without a
// next start starts at the first time it allows from now.
void CompleteSchedule(tProfile& P, const std::vector<UnicodeString>& Given) {
  auto Named = [&](const char16_t* N) {
    return std::find(Given.begin(), Given.end(), UnicodeString(N)) != Given.end();
  };
  int32_t* Parts[] = {&P.Days, &P.Hours, &P.Mins, &P.Secs};
  const char16_t* Names[] = {u"Days", u"Hours", u"Mins", u"Secs"};
  bool AnyPart = false;
  for (const char16_t* N : Names)
    AnyPart = AnyPart || Named(N);
  if (AnyPart)
    for (size_t i = 0; i < 4; ++i)
      if (!Named(Names[i])) *Parts[i] = 0;
  if (Named(u"NextDateTime") && !Named(u"OrigTimeOfDay"))
    P.OrigTimeOfDay = P.NextDateTime - std::floor(P.NextDateTime);
  bool ScheduleGiven = AnyPart;
  for (const char16_t* N : {u"ScheduledNormally", u"RepeatAfter", u"Monthly", u"OrigTimeOfDay"})
    ScheduleGiven = ScheduleGiven || Named(N);
  if (!P.ScheduledNormally || Named(u"NextDateTime") ||
      !(ScheduleGiven || P.NextDateTime <= NeverRunThreshold))
    return;
  bool Missed = false;
  P.NextDateTime = 0;
  P.FindNextProfileTime(P.NextDateTime, false, Missed, true, false, 0);
}

bool SaveProfile(tProfile& P) {
  if (ConfigurationReadOnly) {
    ConsoleError(u"The configuration is read-only: profile " + P.Name + u" is not saved.");
    return false;
  }
  try {
    P.SaveToRegistry(false);
    WriteMemIniFile(true);
  } catch (const Exception& E) {
    ConsoleError(u"Could not save profile " + P.Name + u": " + E.Message());
    return false;
  }
  return true;
}

} // namespace

void TAppVerbs::ProcessProfileVerb(const std::vector<UnicodeString>& Params) {
  const TCommandLineState& S = CommandLineState;
  auto Refuse = [&](const UnicodeString& Msg, int Code) {
    ConsoleError(Msg);
    NoteExit(Code);
  };
  auto Consumed = [&](size_t k) {
    if (k < ParamError.size()) ParamError[k] = false;
  };
  // The operands of DELETE and RENAME: the parameters after the verb that
  // are no switch of the program ("/INI=" may stand anywhere).
  std::vector<size_t> Operands;
  for (size_t k = 1; k < Params.size() && k < ParamError.size(); ++k)
    if (ParamError[k]) Operands.push_back(k);

  if (S.VerbDelete) {
    if (Operands.size() != 1) return Refuse(u"Usage: DELETE <profile>", ecBadSwitch);
    const UnicodeString& Name = Params[Operands[0]];
    Consumed(Operands[0]);
    if (!DeleteProfileSettings(Name)) return Refuse(NoSuchProfileText(Name), ecProfileNotFound);
    WriteMemIniFile(true);
    ConsoleMessage(u"Deleted profile: " + Name);
    ZIRBCommandUpdateProfileList(Name);
    return;
  }

  if (S.VerbRename) {
    if (Operands.size() != 2) return Refuse(u"Usage: RENAME <profile> <new name>", ecBadSwitch);
    Consumed(Operands[0]);
    Consumed(Operands[1]);
    const UnicodeString& Old = Params[Operands[0]];
    const UnicodeString& New = Params[Operands[1]];
    std::unique_ptr<tProfile> P = NewProfile(Old);
    if (!P->ReadFromRegistry(false, false))
      return Refuse(NoSuchProfileText(Old), ecProfileNotFound);
    // Saving under the same name and then deleting the old keys would
    // delete the profile; another profile's name would be overwritten.
    if (New == Old) {
      ConsoleMessage(u"Profile " + Old + u" already has that name; nothing renamed.");
      return;
    }
    if (New.empty()) return Refuse(u"RENAME needs a new name that is not empty", ecBadSwitch);
    if (ProfileStored(*this, New))
      return Refuse(u"A profile named " + New + u" exists already; nothing renamed.", ecBadSwitch);
    P->Name = New;
    if (!SaveProfile(*P)) return NoteExit(ecProgramFailed);
    DeleteProfileSettings(Old);
    WriteMemIniFile(true);
    ConsoleMessage(u"Renamed profile to: " + New);
    ZIRBCommandUpdateProfileList(New);
    return;
  }

  // ADD, RUN, CHANGE, SHOW and "/CHANGE=".
  size_t First = 1;
  UnicodeString Name;
  if (S.VerbChange || S.VerbShow) {
    if (Params.size() < 2)
      return Refuse(S.VerbShow ? u"Usage: SHOW <profile>"
                               : u"Usage: CHANGE <profile> <setting> ...",
                    ecBadSwitch);
    Name = Params[1];
    ConsoleMessage((S.VerbShow ? u"Showing profile: " : u"Modifying profile: ") + Name);
    Consumed(1);
    First = 2;
  } else if (!S.VerbAdd && !S.VerbRun) {
    Name = S.ChangeProfileName;
  }
  const bool Loads = !S.VerbAdd && !S.VerbRun;
  std::unique_ptr<tProfile> P = NewProfile(Name);
  if (Loads && !P->ReadFromRegistry(false, false))
    return Refuse(NoSuchProfileText(Name), ecProfileNotFound);
  P->RegisterTheFields();
  struct TFree {
    tProfile& P;
    ~TFree() { P.FreeTheFields(); }
  } FreeFields{*P};
  if (!Loads) P->SetDefaultsFromFieldInfoTable();

  if (S.VerbShow) {
    // SHOW only shows: nothing is saved.
    for (size_t k = First; k < Params.size(); ++k)
      if (ParamError[k]) ConsoleMessage(u"SHOW takes no settings: " + Params[k]);
    P->ShowSummary();
    return;
  }

  P->RaiseAllExceptions = true;
  bool Failed = false;
  std::vector<UnicodeString> Given; // the settings' table names
  auto NoteGiven = [&](const UnicodeString& Key) {
    int32_t i = P->IndexOfFieldName(Key);
    if (i < 0) i = P->IndexOfShortName(Key);
    if (i >= 0) Given.push_back(P->FieldInfo(i).FName);
  };
  for (size_t k = First; k < Params.size(); ++k) {
    const UnicodeString& A = Params[k];
    const size_t Eq = A.find(u'=');
    UnicodeString Key = Eq == UnicodeString::npos ? A : A.substr(0, Eq);
    const UnicodeString Value = Eq == UnicodeString::npos ? u"Yes" : A.substr(Eq + 1);
    const UnicodeString KeyU = UpperCase(Key);
    if (!Key.empty() && Key.front() == u'/') Key.erase(0, 1);
    UnicodeString Why;
    bool Ok = true;
    if (Eq != UnicodeString::npos && KeyU == u"/NEWNAME") {
      P->Name = Value;
    } else if (Eq != UnicodeString::npos && KeyU == u"/MODE") {
      Ok = ApplyMode(*P, Value);
      if (!Ok) Why = u"the mode is one of EXACTMIRROR, STANDARD, RAVELMARK, MOVE (in capitals)";
    } else if (Eq != UnicodeString::npos && (KeyU == u"/LEFT" || KeyU == u"/RIGHT")) {
      Ok = ApplySetting(*P, KeyU == u"/LEFT" ? u"LeftPath" : u"RightPath", Value, Why);
    } else if (ParamError[k] || Eq != UnicodeString::npos) {
      Ok = ApplySetting(*P, Key, Value, Why);
      // A switch of the program itself ("/INI=") is no setting and no error.
      if (!Ok && !ParamError[k]) continue;
    } else {
      continue;
    }
    if (Ok) {
      Consumed(k);
      NoteGiven(Key);
    } else {
      // Named here with its reason: no second line calls it unknown.
      Consumed(k);
      ConsoleError(u"Parameter " + ParameterForDisplay(A) + u": " + Why);
      Failed = true;
    }
  }
  if (!Failed && S.VerbAdd &&
      (Trim(P->StoredLeftPath).empty() || Trim(P->StoredRightPath).empty())) {
    ConsoleError(u"ADD needs both sides: /LEFT=<folder> and /RIGHT=<folder>.");
    Failed = true;
  }
  // A value that its place in the stored profile cannot hold would be
  // stored as another one. The writing gives empty sides a stand-in, which
  // a RUN must not take for a side.
  if (!Failed) {
    const TOptionsCellCheck Cells;
    const UnicodeString Left = P->StoredLeftPath, Right = P->StoredRightPath;
    P->OptionsString(true);
    P->StoredLeftPath = Left;
    P->StoredRightPath = Right;
    for (const UnicodeString& M : Cells.Misfits()) {
      ConsoleError(u"Parameter " + M);
      Failed = true;
    }
  }
  if (Failed) return Refuse(u"Parameter Error; nothing saved.", ecBadSwitch);
  CompleteSchedule(*P, Given);

  P->SetInternetDefaultsForProtocols();
  if (S.VerbRun) {
    if (P->Name.empty()) P->Name = u"(command line)";
    P->ProfileReadOnly = true;
    // Runs of this program are unattended, as those of "/RUN=" are.
    RunLoadedProfile(*P, true);
    return;
  }
  if (P->Name.empty())
    return Refuse(u"ADD needs the profile's name: /NEWNAME=<name>; nothing saved.", ecBadSwitch);
  if ((S.VerbAdd || P->Name != Name) && ProfileStored(*this, P->Name))
    return Refuse(u"A profile named " + P->Name + u" exists already; nothing saved.", ecBadSwitch);
  // A repeat without an interval would start once and then never again.
  if (P->ScheduledNormally && P->RepeatAfter && !P->Monthly && P->Days == 0 && P->Hours == 0 &&
      P->Mins == 0 && P->Secs == 0)
    return Refuse(u"Parameter RepeatAfter: needs an interval (Days, Hours, Mins or Secs above 0); "
                  u"nothing saved.",
                  ecBadSwitch);
  // What every run would refuse is not stored either.
  if (const auto R = P->RefusedSettings())
    return Refuse(u"Parameter " + R->Setting + u": needs " + R->Needs + u"; nothing saved.",
                  ecBadSwitch);
  // Older versions are kept only on a side of this computer: a copy onto
  // another side would refuse every file that is there already.
  {
    const bool ZipVersions = P->UseZIPPackages;
    const bool RightRemote = P->LeftToRight && P->IntermediateRightPath.empty() &&
                             !CapabilitiesOfSide(P->StoredRightPath, P->RightFTPSettings).Local;
    const bool LeftRemote = P->RightToLeft && !P->VersioningOnlyRight &&
                            !CapabilitiesOfSide(P->StoredLeftPath, P->LeftFTPSettings).Local;
    if (P->MultipleVersions && !ZipVersions && (RightRemote || LeftRemote))
      return Refuse(u"Parameter KeepMultipleVersions: needs the side it copies onto on this "
                    u"computer, but the " +
                        UnicodeString(RightRemote ? u"right" : u"left") +
                        u"-hand side is on a server; nothing saved.",
                    ecBadSwitch);
  }
  // One copy of a conflict is renamed only on a side of this computer; every
  // run of the combination would refuse it.
  if (P->UseReferenceList && P->DCAction == dcaRenameOneSource &&
      (!CapabilitiesOfSide(P->StoredLeftPath, P->LeftFTPSettings).Local ||
       !CapabilitiesOfSide(P->StoredRightPath, P->RightFTPSettings).Local ||
       !P->ExternalCopyingTool.empty()))
    return Refuse(u"Parameter DateConflictAction=dcaRenameOneSource: needs two sides of this "
                  u"computer and no external copying tool; nothing saved.",
                  ecBadSwitch);
  // The stored form of a password is scrambled, not encrypted: it is kept
  // only where nobody else may read it.
  if (SideHoldsPassword(*P))
    if (const UnicodeString Mode = ConfigurationOpenToOthers(); !Mode.empty())
      return Refuse(u"The configuration " + ConfigurationFileName +
                        u" would hold the password of a side's log-in, and others may read it "
                        u"(mode " +
                        Mode + u"): chmod 600 " + ConfigurationFileName + u"; nothing saved.",
                    ecBadSwitch);
  if (!SaveProfile(*P)) return NoteExit(ecProgramFailed);
  ConsoleMessage((S.VerbAdd ? u"Added profile: " : u"Saved profile: ") + P->Name);
  ZIRBCommandUpdateProfileList(P->Name);
}

void TAppVerbs::ListJobs() {
  ConsoleMessage(u"PROFILE LIST");
  ConsoleMessage(u"------------");
  for (const auto& [Name, Opt] : StoredProfileOptions())
    ListJobsEnumProfileCallback(Name, Opt);
}

void TAppVerbs::ListJobsEnumProfileCallback(const UnicodeString& ProfileName,
                                            const AnsiString& Opt) {
  ConsoleMessage(ProfileName);
  const UnicodeString Line = StripLoginFromPath(OptionsStringLeftPath(Opt), true) + u" " +
                             UTF8Decode(OptionsStringDirectionArrows(Opt)) + u" " +
                             StripLoginFromPath(OptionsStringRightPath(Opt), true);
  std::printf("%s\n", UTF8Encode(Line).c_str());
  std::fflush(stdout);
  // A start still stored is a run that goes on while a process holds the
  // profile's lock, else one that did not end: its start is the last.
  if (const TDateTime Started = StoredRunStart(ProfileName); Started > 0)
    ConsoleMessage(
        u"Letzter Start: " + DateTimeToStr(Started) + u" (" +
        (tSyncProfileRun::ProfileJobMutexIsHeld(ProfileName) ? u"läuft" : UnendedRunText(Started)) +
        u")");
  else if (OptionsStringLastRun(Opt) > 30000)
    ConsoleMessage(OptionsStringLastRunInfo(Opt, ProfileName));
  // A next start that has passed (no scheduler ran then) is not the next
  // one: the schedule's next start from now is.
  TDateTime Next = OptionsStringNextDateTime(Opt);
  if (OptionsStringScheduledNormally(Opt) && Next < Now()) {
    std::unique_ptr<tProfile> P = NewProfile(ProfileName);
    if (P->ReadFromRegistry(false, false)) {
      bool Missed = false;
      Next = 0;
      P->FindNextProfileTime(Next, false, Missed, true, false, 0);
    }
  }
  ConsoleMessage(UTF8Decode(OptionsStringScheduleText(Opt, Next)));
  ConsoleMessage(UnicodeString());
}
