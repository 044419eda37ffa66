/*
 * Passes parameter lists to ParseCommandLine and checks the record it returns: the state fields,
 * the sorted run list, the additional parameters, and the ParamError and ParamRefused entries,
 * which are indexed from 0 in the order given. A table covers parameters parsed alone; the tests
 * after it cover results that depend on several parameters, on a verb's position or on a value's
 * length. ResolveIniSwitchPath, MaskedCommandLine and ResolveSecretValue are also called directly.
 * The secret tests need real file modes and, for a time, replace the process's standard input.
 */
#include <sys/stat.h>

#include <functional>

#include "AppTestSupport.h"
#include "CommandLine.h"
#include "SysUtilsW.h"

namespace {

using P = std::vector<UnicodeString>;

// One parameter, parsed alone, with the expected result. The last field defaults to true, so a row
// names it only when its parameter must turn further runs off.
struct TSwitchCase {
  const char16_t* Param;
  // The rows supply generic lambdas; storing them here fixes their auto& parameter as a const
  // TParsedCommandLine, so a check can't alter the result.
  std::function<bool(const TParsedCommandLine&)> Check;
  bool AcceptsFurtherRuns = true;
};

// Known, and refused because nothing in this program acts on it yet.
bool NotCarriedOut(const TParsedCommandLine& R) {
  // Reads entry 0 only, so it fits lists whose first parameter is the one under test. Refused
  // differs from unknown: a refused switch must leave ParamError false.
  return !R.ParamError[0] && R.ParamRefused[0] == prNotCarriedOut;
}

TEST(CommandLine, EverySwitchSetsItsState) {
  const TSwitchCase cases[] = {
      {u"/AUTOSTART", [](auto& R) { return R.State.AutoStarted && R.State.MinimizeFlag; }},
      {u"/import=x.csv", [](auto& R) { return R.State.ImportFile == u"x.csv"; }},
      {u"/EXPORTALLXML=a.xml", [](auto& R) { return R.State.ExportAllXML == u"a.xml"; }},
      {u"/EXPORTONEXML=Job", [](auto& R) { return R.State.ExportOneXML == u"Job"; }},
      {u"/LOGPATH=/tmp/L", [](auto& R) { return R.State.LogPath == u"/tmp/L"; }},
      {u"/ACCEPTSERVER", [](auto& R) { return R.State.AcceptNewServerKeys; }},
      {u"/LOGFILE=/var/log/q/run.log",
       [](auto& R) {
         // The folder is derived from the file name and keeps its final slash:
         // "/var/log/q/run.log" gives "/var/log/q/".
         return R.State.LogFile == u"/var/log/q/run.log" && R.State.LogPath == u"/var/log/q/";
       }},
      {u"/MIGRATE", [](auto& R) { return NotCarriedOut(R); }},
      {u"/RUN=Job",
       [](auto& R) {
         // A run started by /RUN= also counts as automatic. RunXMode must stay off, since that is
         // what tells /RUN= from /RUNX=.
         return R.RunProfiles->Count() == 1 && R.RunProfiles->Strings(0) == u"Job" &&
                R.State.RunProfilesRequested && R.State.AutoStarted && !R.State.RunXMode;
       }},
      {u"/CHANGE=Job",
       [](auto& R) { return R.State.ChangeProfileName == u"Job" && R.State.ProfileVerbRequested; }},
      {u"/HOME=x", [](auto& R) { return NotCarriedOut(R) && R.State.HomeText.empty(); }},
      {u"/ALLFTPPASS=x", [](auto& R) { return NotCarriedOut(R); }},
      {u"/SHUTDOWN", [](auto& R) { return NotCarriedOut(R); }},
      {u"/CHECKPASSWORD", [](auto& R) { return R.State.CheckPassword; }},
      {u"/asservice", [](auto& R) { return R.State.RunningAsService; }},
      {u"/RUNX=My%20Job",
       [](auto& R) {
         // "%20" in a job name is decoded to a blank, so a name with blanks can be given without
         // quotes.
         return R.RunProfiles->Strings(0) == u"My Job" && R.State.RunXMode &&
                R.State.RunProfilesRequested;
       }},
      {u"/M", [](auto& R) { return R.State.Unattended && R.State.MinimizeFlag; }},
      {u"/U", [](auto& R) { return R.State.Unattended && !R.State.MinimizeFlag; }},
      {u"/O", [](auto& R) { return !R.ParamError[0]; }},
      {u"/R", [](auto& R) { return !R.ParamError[0]; }},
      {u"/S", [](auto& R) { return R.State.Unattended && R.State.SilentMode; }},
      {u"/P", [](auto& R) { return R.State.ReportProgressToScheduler; }},
      {u"/DUTP", [](auto& R) { return R.State.DontUpdateProfileList; }},
      {u"/T",
       [](auto& R) { return R.State.ThreadRunnerMode && R.State.ReportProgressToScheduler; }},
      {u"/I", [](auto& R) { return R.State.ManualStartFlag; }},
      {u"/LEFT=/a", [](auto& R) { return R.State.LeftPath == u"/a"; }, false},
      {u"/RIGHT=/b", [](auto& R) { return R.State.RightPath == u"/b"; }, false},
      {u"/MASK=*.txt", [](auto& R) { return R.State.Mask == u"*.txt"; }, false},
      {u"/EXCL=*.tmp", [](auto& R) { return R.State.Excl == u"*.tmp"; }, false},
      {u"/RTF=/tmp/rt", [](auto& R) { return R.State.RealtimeFileArg == u"/tmp/rt"; }},
      {u"/ID=77", [](auto& R) { return R.RunID && *R.RunID == 77; }},
      {u"/ID=abc", [](auto& R) { return !R.RunID && !R.ParamError[0]; }},
      {u"/LOGST", [](auto& R) { return R.State.LogST; }},
      {u"/GUITIMING", [](auto& R) { return R.State.GUITiming; }},
      {u"/BYSCHED", [](auto& R) { return R.State.StartedByScheduler; }},
      {u"/QVCP", [](auto& R) { return R.State.QVCP; }},
      {u"/MTX=m1", [](auto& R) { return R.State.MutexText == u"m1"; }},
      {u"/LOGSEC", [](auto& R) { return R.State.LogSec; }},
      {u"/LOGSHARES", [](auto& R) { return R.State.LogShares; }},
      {u"/LOGFTP", [](auto& R) { return R.State.LogFTP; }},
      {u"/LOGLIST", [](auto& R) { return R.State.LogList; }},
      {u"/NODEMANGLE", [](auto& R) { return R.State.NoDemangle; }, false},
      {u"/DEMANGLE", [](auto& R) { return R.State.Demangle; }},
      {u"/NOMINIMIZE", [](auto& R) { return !R.State.MinimizeFlag && !R.ParamError[0]; }},
      {u"/CHOOSESUBFOLDERS", [](auto& R) { return !R.ParamError[0]; }, false},
      {u"/SAVE", [](auto& R) { return !R.ParamError[0]; }},
      {u"/SAVEONLY", [](auto& R) { return !R.ParamError[0]; }},
      {u"/ASKPASSWORDS", [](auto& R) { return !R.ParamError[0]; }, false},
      {u"/SHOWOVERDUEJOBS", [](auto& R) { return !R.ParamError[0]; }},
      {u"/INSTALLTIMER", [](auto& R) { return !R.ParamError[0]; }},
      {u"/INSTALLSERVICE", [](auto& R) { return !R.ParamError[0]; }},
      {u"/INSTALLSCHEDULER", [](auto& R) { return !R.ParamError[0]; }},
      {u"/SETENCRPASS=x", [](auto& R) { return !R.ParamError[0]; }},
      {u"/SETSUBDOMAIN=x", [](auto& R) { return !R.ParamError[0]; }},
      {u"/SETFTPUSER=Bob", [](auto& R) { return R.State.SetFTPUser == u"Bob"; }},
      {u"/SETFTPPASS=Pw", [](auto& R) { return R.State.SetFTPPass == u"Pw"; }},
      {u"/ACTREP=Job", [](auto& R) { return R.State.ActivityReportArg == u"Job"; }},
      {u"/STATUS", [](auto& R) { return R.State.StatusRequested && !R.State.ContinuousStatus; }},
      {u"/CLEARTOKEN=Sec", [](auto& R) { return R.State.ClearToken == u"Sec"; }},
      {u"/CONTSTATUS", [](auto& R) { return R.State.StatusRequested && R.State.ContinuousStatus; }},
      {u"/EXPORTRIGHTPATHS=x", [](auto& R) { return R.State.ExportRightPathsRequested; }},
      {u"add", [](auto& R) { return R.State.VerbAdd && R.State.ProfileVerbRequested; }},
      {u"SET", [](auto& R) { return R.parSet && !R.State.ProfileVerbRequested; }},
      {u"RUN", [](auto& R) { return R.State.VerbRun && R.State.ProfileVerbRequested; }},
      {u"DELETE", [](auto& R) { return R.State.VerbDelete; }},
      {u"CHANGE", [](auto& R) { return R.State.VerbChange; }},
      {u"SHOW", [](auto& R) { return R.State.VerbShow; }},
      {u"RENAME", [](auto& R) { return R.State.VerbRename; }},
      {u"/LIST", [](auto& R) { return !R.ParamError[0]; }},
      {u"/STOP", [](auto& R) { return !R.ParamError[0]; }},
      {u"/STOPTIMER", [](auto& R) { return !R.ParamError[0]; }},
      {u"/PATHS", [](auto& R) { return !R.ParamError[0]; }},
      {u"debug", [](auto& R) { return !R.ParamError[0]; }},
      {u"/Foo=1", [](auto& R) { return R.ParamError[0]; }},
      {u"-v", [](auto& R) { return R.ParamError[0]; }},
      {u"/RUNFOO", [](auto& R) { return R.ParamError[0]; }},
  };
  for (const auto& c : cases) {
    // A list of its own for each row keeps index 0 in the checks pointing at that row's parameter.
    const TParsedCommandLine R = ParseCommandLine({c.Param});
    EXPECT_TRUE(c.Check(R)) << UTF8Encode(c.Param);
    // Compared for every row, so a switch that wrongly starts or stops blocking further runs fails
    // here even if its own check passes.
    EXPECT_EQ(R.AcceptsFurtherRuns, c.AcceptsFurtherRuns) << UTF8Encode(c.Param);
  }
}

TEST(CommandLine, RunListIsSortedWithoutDuplicates) {
  // Four entries go in and three remain: "a" equals "A" when case is ignored, and the spelling
  // given first is kept. The switch name ignores case as well.
  const auto R = ParseCommandLine({u"/RUN=B", u"/run=A", u"/RUN=a", u"/RUN=My%20Job"});
  // Fatal on purpose: the lines below read entries 0 to 2, which exist only if the count is right.
  ASSERT_EQ(R.RunProfiles->Count(), 3);
  EXPECT_EQ(R.RunProfiles->Strings(0), u"A");
  EXPECT_EQ(R.RunProfiles->Strings(1), u"B");
  EXPECT_EQ(R.RunProfiles->Strings(2), u"My Job");
}

TEST(CommandLine, AdditionalParametersOnlyAfterRunOrSet) {
  // The same kind of unknown parameter is judged by its place: before /RUN= it is an error, after
  // it a setting for the run.
  auto R = ParseCommandLine({u"/Foo=1", u"/RUN=X", u"/Bar=2"});
  EXPECT_TRUE(R.ParamError[0]);
  EXPECT_FALSE(R.ParamError[2]);
  ASSERT_EQ(R.AdditionalParameters->Count(), 1);
  EXPECT_EQ(R.AdditionalParameters->Strings(0), u"/Bar=2");
  // /CERT=a is collected because SET came first. The second SET, at index 2, is an error and isn't
  // collected, so the count stays 1.
  R = ParseCommandLine({u"SET", u"/CERT=a", u"SET"});
  EXPECT_TRUE(R.parSet);
  EXPECT_EQ(R.AdditionalParameters->Count(), 1);
  EXPECT_TRUE(R.ParamError[2]); // a verb counts only as parameter 1
}

TEST(CommandLine, ValuesAreCutTo300WhereMarked) {
  const UnicodeString Long(400, u'x');
  // The value is 401 characters with its slash and is cut to 300. The leading slash makes it
  // absolute, so no current folder adds to the length.
  auto R = ParseCommandLine({u"/INI=/" + Long});
  EXPECT_EQ(R.State.INIPath.size(), 300u);
  // /CHANGE= has no such limit: all 400 characters must survive, because a shortened name would be
  // a different profile's name.
  R = ParseCommandLine({u"/CHANGE=" + Long});
  EXPECT_EQ(R.State.ChangeProfileName.size(), 400u);
}

TEST(CommandLine, IniPathResolution) {
  // The current folder is passed in, so the rows don't depend on where the test runs. From "/p/q",
  // "../cfg/x.ini" drops "q" and gives "/p/cfg/x.ini"; climbing above the root stays at the root.
  // Quotes come off before the path is judged absolute or relative.
  struct {
    const char16_t* Value;
    const char16_t* Cwd;
    const char16_t* Want;
  } cases[] = {
      {u"../cfg/x.ini", u"/p/q", u"/p/cfg/x.ini"},
      {u"./x.ini", u"/p/q", u"/p/q/x.ini"},
      {u"x.ini", u"/p/q/", u"/p/q/x.ini"},
      {u"../../../x.ini", u"/p", u"/x.ini"},
      {u"/cfg/x.ini", u"/p/q", u"/cfg/x.ini"},
      {u"\"/with blank/x.ini\"", u"/p", u"/with blank/x.ini"},
      {u"\"rel dir/x.ini\"", u"/p", u"/p/rel dir/x.ini"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UTF8Encode(ResolveIniSwitchPath(c.Value, c.Cwd)), UTF8Encode(c.Want))
        << UTF8Encode(c.Value);
  // The same resolution through the parser, now against the process's real current folder.
  const auto R = ParseCommandLine({u"/INI=sub/q.ini"});
  EXPECT_TRUE(R.State.INIPathGiven);
  EXPECT_EQ(R.State.INIPath, GetCurrentFolder() + u"/sub/q.ini");
}

TEST(CommandLine, SecretsAreMaskedWhenShown) {
  // Secrets of 7, 3 and 1 characters all show as five asterisks, so the length doesn't leak
  // either. "/pass=" is matched in lower case and keeps its spelling, and the job name stays
  // readable.
  const P Params{u"/RUN=Job", u"/SETFTPPASS=hunter2", u"/pass=abc", u"/SETENCRPASS=k"};
  const UnicodeString Shown = MaskedCommandLine(Params);
  EXPECT_EQ(UTF8Encode(Shown), "/RUN=Job /SETFTPPASS=***** /pass=***** /SETENCRPASS=*****");
}

TEST(CommandLine, SecretFromAFileOnlyWhenPrivate) {
  TempDir Tmp("qvsecret");
  const std::string F = Tmp.File("pw");
  // Only the first line is the secret, without its line end. The "#" must survive as an ordinary
  // character.
  WriteFileText(F, "s3cr#t\nsecond line\n");
  chmod(F.c_str(), 0600);
  // A leading "@" makes the rest of the value the name of a file to read the secret from.
  auto R = ParseCommandLine({u"/SETFTPPASS=@" + UTF8Decode(F)});
  EXPECT_TRUE(R.SecretErrors.empty());
  EXPECT_EQ(UTF8Encode(R.State.SetFTPPass), "s3cr#t");

  // Read permission for the group alone is enough to have the file refused.
  chmod(F.c_str(), 0640);
  R = ParseCommandLine({u"/SETFTPPASS=@" + UTF8Decode(F)});
  ASSERT_EQ(R.SecretErrors.size(), 1u);
  // Errors number the parameters from 1, unlike ParamError, which is indexed from 0.
  EXPECT_EQ(R.SecretErrors[0].first, 1);
  EXPECT_NE(UTF8Encode(R.SecretErrors[0].second).find("0600"), std::string::npos);
  // A refused file leaves the password empty; neither its content nor the "@" text may end up
  // there.
  EXPECT_TRUE(R.State.SetFTPPass.empty());

  R = ParseCommandLine({u"/SETFTPPASS=@" + UTF8Decode(Tmp.File("none"))});
  ASSERT_EQ(R.SecretErrors.size(), 1u);
  EXPECT_NE(UTF8Encode(R.SecretErrors[0].second).find(Tmp.File("none")), std::string::npos);
}

TEST(CommandLine, SecretFromStandardInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Keeps the real standard input open under another number, so that it can be put back.
  const int saved = dup(0);
  // Ten characters plus CR and LF make 12 bytes. They fit in the pipe's buffer, so the write
  // returns although nobody reads yet.
  ASSERT_EQ(write(fds[1], "from-stdin\r\n", 12), 12);
  // With the last write end closed, a reader meets the end of input after these bytes instead of
  // waiting for more.
  close(fds[1]);
  dup2(fds[0], 0);
  close(fds[0]);
  UnicodeString S, E;
  const bool ok = ResolveSecretValue(u"-", S, E);
  // Restored before the expectations, so later tests get the real input back whatever the result
  // is.
  dup2(saved, 0);
  close(saved);
  EXPECT_TRUE(ok);
  // Both CR and LF are removed from the end of the line.
  EXPECT_EQ(UTF8Encode(S), "from-stdin");
}

} // namespace
