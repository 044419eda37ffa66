/*
 * Translates the parameters into a TParsedCommandLine and carries nothing out; ProcessParameters
 * applies the result. ParseCommandLine takes each parameter through one chain of tests in which
 * the first match wins, so the order of the branches is part of the grammar, and some branches
 * depend on what earlier parameters have set. Switches are matched through the lambda Is, which
 * accepts just the spellings listed in KnownSwitches. A parameter that no branch takes is marked
 * in ParamError and one that is known but has no effect in ParamRefused, both indexed like Params.
 */
#include "CommandLine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "QVAnsiStringUtils.h"
#include "QVUtils.h"
#include "SyncProfileRunClass.h"
#include "SysUtils.h"
#include "SysUtilsW.h"

namespace {

constexpr size_t MaxValueLength = 300;

// The comparison is exact, so callers pass the spelling of the table, in capitals. It ties parser
// and table together: a branch for a switch that is not listed does not match.
bool InSwitchTable(const char16_t* Switch) {
  const std::u16string_view S(Switch);
  for (const TSwitchInfo& K : KnownSwitches())
    if (S == K.Text) return true;
  return false;
}

} // namespace

// Built at the first call and shared by reference afterwards. A new switch needs an entry here and
// a branch in ParseCommandLine. An entry alone does not make the parser take it: /NEWNAME= has no
// branch there and is left to the profile verb.
const std::vector<TSwitchInfo>& KnownSwitches() {
  static const std::vector<TSwitchInfo> Table = {
      // Verbs: the first parameter.
      {u"ADD", suUser},
      {u"CHANGE", suUser},
      {u"SHOW", suUser},
      {u"RENAME", suUser},
      {u"DELETE", suUser},
      {u"RUN", suUser},
      {u"SET", suUser},
      {u"/LIST", suUser},
      {u"/STOP", suUser},
      {u"/STOPTIMER", suUser},
      {u"/PATHS", suUser},
      {u"/TESTMAIL", suUser},
      // Read before the parser, each by its own mode.
      {u"-v", suUser},
      {u"-h", suUser},
      {u"--help", suUser},
      {u"-?", suUser},
      {u"/?", suUser},
      {u"/INSTALL", suUser},
      {u"/UNINSTALL", suUser},
      {u"/USER=", suUser},
      {u"/PASS=", suUser},
      {u"/DETECTCONFIGPATH", suUser},
      // The profile verbs' own.
      {u"/NEWNAME=", suUser},
      {u"/MODE=", suUser},
      // Switches.
      {u"/INI=", suUser},
      {u"/RUN=", suUser},
      {u"/LOGPATH=", suUser},
      {u"/LOGFILE=", suUser},
      {u"/LOGSHARES", suUser},
      {u"/LOGLIST", suUser},
      {u"/LOGFTP", suUser},
      {u"/IMPORT=", suUser},
      {u"/EXPORTALLXML=", suUser},
      {u"/EXPORTONEXML=", suUser},
      {u"/CLEARTOKEN=", suUser},
      {u"/ACCEPTSERVER", suUser},
      {u"/CHANGE=", suUser},
      {u"/LEFT=", suUser},
      {u"/RIGHT=", suUser},
      {u"/MASK=", suUser},
      {u"/EXCL=", suUser},
      {u"/NODEMANGLE", suUser},
      {u"/DEMANGLE", suUser},
      {u"/M", suUser},
      {u"/U", suUser},
      {u"/S", suUser},
      {u"/ASSERVICE", suUser},
      {u"/REMOTESERVICE", suUser},
      {u"/STATUS", suUser},
      {u"/CONTSTATUS", suUser},
      {u"/CANCEL=", suUser},
      {u"/PAUSE=", suUser},
      {u"/RESUME=", suUser},
      {u"/ACTREP=", suUser},
      {u"/MTX=", suUser},
      // The scheduler's runners.
      {u"/RUNX=", suInternal},
      {u"/P", suInternal},
      {u"/T", suInternal},
      {u"/I", suInternal},
      {u"/BYSCHED", suInternal},
      {u"/RTF=", suInternal},
      {u"/ID=", suInternal},
      // Read, not carried out yet.
      {u"/AUTOSTART", suNotCarriedOut},
      {u"/MIGRATE", suNotCarriedOut},
      {u"/HOME=", suNotCarriedOut},
      {u"/ALLFTPPASS=", suNotCarriedOut},
      {u"/SHUTDOWN", suNotCarriedOut},
      {u"/CHECKPASSWORD", suNotCarriedOut},
      {u"/O", suNotCarriedOut},
      {u"/R", suNotCarriedOut},
      {u"/DUTP", suNotCarriedOut},
      {u"/LOGST", suNotCarriedOut},
      {u"/GUITIMING", suNotCarriedOut},
      {u"/QVCP", suNotCarriedOut},
      {u"/LOGSEC", suNotCarriedOut},
      {u"/NOMINIMIZE", suNotCarriedOut},
      {u"/CHOOSESUBFOLDERS", suNotCarriedOut},
      {u"/ASKPASSWORDS", suNotCarriedOut},
      {u"/SAVE", suNotCarriedOut},
      {u"/SAVEONLY", suNotCarriedOut},
      {u"/SHOWOVERDUEJOBS", suNotCarriedOut},
      {u"/INSTALLTIMER", suNotCarriedOut},
      {u"/INSTALLSERVICE", suNotCarriedOut},
      {u"/INSTALLSCHEDULER", suNotCarriedOut},
      {u"/SETENCRPASS=", suNotCarriedOut},
      {u"/SETSUBDOMAIN=", suNotCarriedOut},
      {u"/SETFTPUSER=", suNotCarriedOut},
      {u"/SETFTPPASS=", suNotCarriedOut},
      {u"/EXPORTRIGHTPATHS=", suNotCarriedOut},
      {u"DEBUG", suNotCarriedOut},
  };
  return Table;
}

std::vector<UnicodeString> ProcessParamList() {
  std::vector<UnicodeString> R;
  // Counts from 1 because ParamStr(0) is the program itself; element 0 of the result is therefore
  // parameter 1, the place of the verbs.
  for (int i = 1; i <= ParamCount(); ++i)
    R.push_back(ParamStr(i));
  return R;
}

TParsedCommandLine ParseCommandLine(const std::vector<UnicodeString>& Params) {
  TParsedCommandLine R;
  TCommandLineState& S = R.State;
  R.RunProfiles = std::make_unique<TStringList>();
  // Duplicates are dropped only in a sorted list. A profile named by two /RUN= switches is thus
  // kept once, and the names stand in sorted order, not in that of the command line.
  R.RunProfiles->SetSorted(true);
  R.RunProfiles->SetDuplicates(dupIgnore);
  R.AdditionalParameters = std::make_unique<TStringList>();
  R.ParamError.assign(Params.size(), false);
  R.ParamRefused.assign(Params.size(), prNone);

  for (size_t i = 0; i < Params.size(); ++i) {
    const UnicodeString& P = Params[i];
    // Used for matching, so "/run=Docs" is found as "/RUN=", while the value "Docs" is cut from P.
    const UnicodeString U = UpperCase(P);
    UnicodeString Value;
    // A switch without "=" matches the whole parameter, one with "=" its
    // start; the value keeps its case. Cut marks the switches whose value is
    // cut to 300 characters.
    auto Is = [&](const char16_t* Switch, bool Cut = false) {
      if (!InSwitchTable(Switch)) return false;
      const UnicodeString Sw(Switch);
      if (Sw.back() != u'=') return U == Sw;
      // The "=" belongs to the compared start, which keeps similar names apart: "/RUNX=a" does not
      // match "/RUN=", since its fifth character is an X.
      if (!StartsWithW(U, Sw)) return false;
      // Written on a match alone, so in a branch with several tests joined by || Value belongs to
      // the switch that matched.
      Value = P.substr(Sw.size());
      if (Cut && Value.size() > MaxValueLength) Value.resize(MaxValueLength);
      return true;
    };
    auto Secret = [&](UnicodeString& Into) {
      UnicodeString Err;
      // Reads the Value left by the last match. The number stored counts from 1, and
      // ProcessParameters subtracts 1 again when it marks the parameter.
      if (!ResolveSecretValue(Value, Into, Err)) R.SecretErrors.emplace_back(int(i + 1), Err);
    };
    auto AddRun = [&]() {
      // The cut to 300 characters has already been made, so an encoded character counts with its
      // whole escape.
      R.RunProfiles->Add(PercentDecodeChars(Value));
      S.RunProfilesRequested = true;
      S.AutoStarted = true;
    };
    const bool First = i == 0;
    // Nothing in this program acts on these yet: a run must not go ahead as
    // if it had.
    auto NotCarriedOut = [&] { R.ParamRefused[i] = prNotCarriedOut; };
    auto Verb = [&] {
      // Sees just the parameters read so far: with "/CHANGE=Docs /LEFT=/a" the side is accepted,
      // while in the reverse order /LEFT= is marked as refused.
      return S.VerbAdd || S.VerbRun || S.VerbChange || S.VerbShow || !S.ChangeProfileName.empty();
    };

    if (Is(u"/AUTOSTART")) {
      S.AutoStarted = true;
      S.MinimizeFlag = true;
      NotCarriedOut();
    } else if (Is(u"/INI=", true)) {
      S.INIPathGiven = true;
      S.INIPath = ResolveIniSwitchPath(Value, GetCurrentFolder());
    } else if (Is(u"/IMPORT=", true)) {
      S.ImportFile = Value;
    } else if (Is(u"/EXPORTALLXML=", true)) {
      S.ExportAllXML = Value;
    } else if (Is(u"/EXPORTONEXML=", true)) {
      S.ExportOneXML = Value;
    } else if (Is(u"/LOGPATH=", true)) {
      S.LogPath = Value;
    } else if (Is(u"/ACCEPTSERVER")) {
      S.AcceptNewServerKeys = true;
    } else if (Is(u"/LOGFILE=", true)) {
      S.LogFile = Value;
      const size_t cut = Value.find_last_of(u'/');
      // "/LOGFILE=/var/log/a.log" also sets LogPath to "/var/log/", with the slash kept. A name
      // without a slash leaves LogPath alone, and of /LOGPATH= and such a /LOGFILE= the later one
      // counts.
      if (cut != UnicodeString::npos) S.LogPath = Value.substr(0, cut + 1);
    } else if (Is(u"/MIGRATE")) {
      NotCarriedOut();
    } else if (Is(u"/RUN=", true)) {
      AddRun();
    } else if (Is(u"/CHANGE=")) {
      S.ChangeProfileName = Value;
    } else if (Is(u"/HOME=") || Is(u"/ALLFTPPASS=") || Is(u"/SHUTDOWN")) {
      NotCarriedOut();
    } else if (Is(u"/CHECKPASSWORD")) {
      S.CheckPassword = true;
      NotCarriedOut();
    } else if (Is(u"/ASSERVICE")) {
      S.RunningAsService = true;
    } else if (Is(u"/REMOTESERVICE")) {
      S.RemoteServiceMode = true;
    } else if (Is(u"/RUNX=", true)) {
      // Does all that /RUN= does, so the tests of RunProfilesRequested hold for runners too;
      // RunXMode is what tells them apart.
      AddRun();
      S.RunXMode = true;
    } else if (Is(u"/M")) {
      // Runs of this program are always unattended and have no window.
      S.Unattended = true;
      S.MinimizeFlag = true;
    } else if (Is(u"/U")) {
      S.Unattended = true;
    } else if (Is(u"/O") || Is(u"/R")) {
      NotCarriedOut();
    } else if (Is(u"/S")) {
      S.Unattended = true;
      S.SilentMode = true;
    } else if (Is(u"/P")) {
      S.ReportProgressToScheduler = true;
    } else if (Is(u"/DUTP")) {
      S.DontUpdateProfileList = true;
      NotCarriedOut();
    } else if (Is(u"/T")) {
      S.ThreadRunnerMode = true;
      // A thread runner reports like one started with /P, and this flag is what makes
      // InitStageFour start the communicator client.
      S.ReportProgressToScheduler = true;
    } else if (Is(u"/I")) {
      S.ManualStartFlag = true;
    } else if (Is(u"/LEFT=", true)) {
      // A run of a stored profile would take the stored side instead; a
      // profile verb sets the side.
      S.LeftPath = Value;
      R.AcceptsFurtherRuns = false;
      if (!Verb()) NotCarriedOut();
    } else if (Is(u"/RIGHT=", true)) {
      S.RightPath = Value;
      R.AcceptsFurtherRuns = false;
      if (!Verb()) NotCarriedOut();
    } else if (Is(u"/MASK=", true)) {
      S.Mask = Value;
      R.AcceptsFurtherRuns = false;
    } else if (Is(u"/EXCL=", true)) {
      S.Excl = Value;
      R.AcceptsFurtherRuns = false;
    } else if (Is(u"/RTF=", true)) {
      S.RealtimeFileArg = Value;
    } else if (Is(u"/ID=", true)) {
      const int64_t Bad = INT64_MIN;
      // The smallest 64-bit number stands for "not a number". "/ID=42" sets RunID to 42, while
      // "/ID=x" leaves it unset, without an error mark, and the counter keeps its starting value.
      const int64_t v = StrToInt64Def(Value, Bad);
      if (v != Bad) R.RunID = v;
    } else if (Is(u"/LOGST")) {
      S.LogST = true;
      NotCarriedOut();
    } else if (Is(u"/GUITIMING")) {
      S.GUITiming = true;
      NotCarriedOut();
    } else if (Is(u"/BYSCHED")) {
      S.StartedByScheduler = true;
    } else if (Is(u"/QVCP")) {
      S.QVCP = true;
      NotCarriedOut();
    } else if (Is(u"/MTX=")) {
      // /PATHS counts as parameter 1 only, so it has been read by the time a /MTX= follows it.
      S.MutexText = Value;
      // Only "/PATHS" shows it.
      if (!S.PathsRequested) NotCarriedOut();
    } else if (Is(u"/LOGSEC")) {
      S.LogSec = true;
      NotCarriedOut();
    } else if (Is(u"/LOGSHARES")) {
      S.LogShares = true;
    } else if (Is(u"/LOGFTP")) {
      S.LogFTP = true;
    } else if (Is(u"/LOGLIST")) {
      S.LogList = true;
    } else if (Is(u"/NODEMANGLE")) {
      S.NoDemangle = true;
      R.AcceptsFurtherRuns = false;
    } else if (Is(u"/DEMANGLE")) {
      S.Demangle = true;
    } else if (Is(u"/NOMINIMIZE")) {
      S.MinimizeFlag = false;
      NotCarriedOut();
    } else if (Is(u"/CHOOSESUBFOLDERS") || Is(u"/ASKPASSWORDS")) {
      R.AcceptsFurtherRuns = false;
      NotCarriedOut();
    } else if (Is(u"/SAVE") || Is(u"/SAVEONLY") || Is(u"/SHOWOVERDUEJOBS") ||
               Is(u"/INSTALLTIMER") || Is(u"/INSTALLSERVICE") || Is(u"/INSTALLSCHEDULER") ||
               Is(u"/SETENCRPASS=") || Is(u"/SETSUBDOMAIN=")) {
      NotCarriedOut();
    } else if (Is(u"/SETFTPUSER=")) {
      S.SetFTPUser = Value;
      NotCarriedOut();
    } else if (Is(u"/SETFTPPASS=")) {
      // The password is resolved although the switch is refused, so a source that cannot be read
      // is reported as well.
      Secret(S.SetFTPPass);
      NotCarriedOut();
    } else if (Is(u"/ACTREP=")) {
      S.ActivityReportArg = Value;
    } else if (Is(u"/CANCEL=") || Is(u"/PAUSE=") || Is(u"/RESUME=")) {
      S.RunControlProfile = PercentDecodeChars(Value);
      // The second letter tells the three switches apart, and U makes "/cancel=" work too. There
      // is one field for the profile and one for the command, so the last of these switches
      // replaces the earlier ones.
      S.RunControl = U[1] == u'C'   ? TCommandLineState::rcCancel
                     : U[1] == u'P' ? TCommandLineState::rcPause
                                    : TCommandLineState::rcResume;
    } else if (Is(u"/STATUS")) {
      S.StatusRequested = true;
    } else if (Is(u"/CLEARTOKEN=")) {
      S.ClearToken = Value;
    } else if (Is(u"/CONTSTATUS")) {
      // Set here too, because InitStageThree tests StatusRequested to connect as a client;
      // ContinuousStatus alone would not get there.
      S.StatusRequested = true;
      S.ContinuousStatus = true;
    } else if (Is(u"/EXPORTRIGHTPATHS=")) {
      S.ExportRightPathsRequested = true;
    } else if (First && Is(u"ADD")) {
      S.VerbAdd = true;
    } else if (First && Is(u"SET")) {
      // From here on the branch for /name=value texts collects settings to be stored. SET is
      // parameter 1, so it covers the whole rest of the command line.
      R.parSet = true;
      S.SetRequested = true;
    } else if (First && Is(u"RUN")) {
      S.VerbRun = true;
    } else if (First && Is(u"DELETE")) {
      S.VerbDelete = true;
    } else if (First && Is(u"CHANGE")) {
      S.VerbChange = true;
    } else if (First && Is(u"SHOW")) {
      S.VerbShow = true;
    } else if (First && Is(u"RENAME")) {
      S.VerbRename = true;
    } else if ((R.parSet || S.RunProfilesRequested) && P.size() > 1 && P[0] == u'/' &&
               P.find(u'=', 1) != UnicodeString::npos) {
      // Comes after the named switches, so "/MASK=x" is taken as a switch even after SET.
      // "/RUN=Docs /foo=1" collects "/foo=1" as a setting of the run; with "/foo=1" in front no
      // run has been requested yet and it is marked as an error.
      R.AdditionalParameters->Add(P);
    } else if (First && Is(u"/LIST")) {
      S.ListRequested = true;
    } else if (First && (Is(u"/STOP") || Is(u"/STOPTIMER"))) {
      S.StopRequested = true;
    } else if (First && Is(u"/PATHS")) {
      S.PathsRequested = true;
    } else if (First && Is(u"/TESTMAIL")) {
      S.TestMailRequested = true;
    } else if (Is(u"/LIST") || Is(u"/STOP") || Is(u"/PATHS") || Is(u"/STOPTIMER") ||
               Is(u"/TESTMAIL")) {
      // One-shot commands as parameter 1; elsewhere they do nothing.
      NotCarriedOut();
    } else if (Is(u"DEBUG")) {
      NotCarriedOut();
    } else {
      // Not the last word for profile verbs: in "RENAME Docs /NEWNAME=Papers" both the name and
      // /NEWNAME= land here, and the verb has to clear the marks of what it uses.
      R.ParamError[i] = true;
    }
  }
  // Worked out after the loop, when the verbs are known. SET and the one-shot commands do not
  // count, and "/CHANGE=" with an empty name does not either.
  S.ProfileVerbRequested = !S.ChangeProfileName.empty() || S.VerbAdd || S.VerbChange ||
                           S.VerbShow || S.VerbDelete || S.VerbRun || S.VerbRename;
  return R;
}
