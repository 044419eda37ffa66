// Every parameter the parser knows is either carried out by this program or
// refused: a switch nothing acts on yet, or a mode that is not built.
#include "AppTestSupport.h"
#include "CommandLine.h"
#include "QVFileShares.h"
#include "QuorvantaAppUnit.h"

namespace {

TEST(CommandLineRefusals, EveryKnownParameterIsCarriedOutOrRefused) {
  const struct {
    std::vector<const char16_t*> Params;
    TParamRefusal Want; // of the last parameter
  } cases[] = {
      // Carried out.
      {{u"/INI=/x.ini"}, prNone},
      {{u"/RUN=Job"}, prNone},
      {{u"/RUNX=Job"}, prNone},
      {{u"/LOGPATH=/tmp/L"}, prNone},
      {{u"/LOGFILE=/tmp/L/x.log"}, prNone},
      {{u"/ACCEPTSERVER"}, prNone},
      {{u"/asservice"}, prNone}, // the main procedure refuses the mode itself
      {{u"/M"}, prNone},
      {{u"/U"}, prNone},
      {{u"/S"}, prNone},
      {{u"/P"}, prNone},
      {{u"/T"}, prNone},
      {{u"/MASK=*.txt"}, prNone},
      {{u"/EXCL=*.tmp"}, prNone},
      {{u"/ID=7"}, prNone},
      {{u"/BYSCHED"}, prNone},
      {{u"/I"}, prNone},
      {{u"/LOGSHARES"}, prNone},
      {{u"/LOGFTP"}, prNone},
      {{u"/LOGLIST"}, prNone},
      {{u"/NODEMANGLE"}, prNone},
      {{u"/DEMANGLE"}, prNone},
      {{u"SET", u"/WEBPORT=9000"}, prNone},     // part of the SET mode
      {{u"/RUN=Job", u"/PREVIEW=Y"}, prNone},   // a setting for this run
      {{u"/RUN=Job", u"/RTF=/tmp/rt"}, prNone}, // the change list of this run
      // Read but not acted on.
      {{u"/AUTOSTART"}, prNotCarriedOut},
      {{u"/MIGRATE"}, prNotCarriedOut},
      {{u"/HOME=x"}, prNotCarriedOut},
      {{u"/ALLFTPPASS=x"}, prNotCarriedOut},
      {{u"/SHUTDOWN"}, prNotCarriedOut},
      {{u"/CHECKPASSWORD"}, prNotCarriedOut},
      {{u"/O"}, prNotCarriedOut},
      {{u"/R"}, prNotCarriedOut},
      {{u"/DUTP"}, prNotCarriedOut},
      {{u"/LEFT=/a"}, prNotCarriedOut},
      {{u"/RIGHT=/b"}, prNotCarriedOut},
      {{u"/LOGST"}, prNotCarriedOut},
      {{u"/GUITIMING"}, prNotCarriedOut},
      {{u"/QVCP"}, prNotCarriedOut},
      {{u"/MTX=m"}, prNotCarriedOut},
      {{u"/LOGSEC"}, prNotCarriedOut},
      {{u"/NOMINIMIZE"}, prNotCarriedOut},
      {{u"/CHOOSESUBFOLDERS"}, prNotCarriedOut},
      {{u"/ASKPASSWORDS"}, prNotCarriedOut},
      {{u"/SAVE"}, prNotCarriedOut},
      {{u"/SAVEONLY"}, prNotCarriedOut},
      {{u"/SHOWOVERDUEJOBS"}, prNotCarriedOut},
      {{u"/INSTALLTIMER"}, prNotCarriedOut},
      {{u"/INSTALLSERVICE"}, prNotCarriedOut},
      {{u"/INSTALLSCHEDULER"}, prNotCarriedOut},
      {{u"/SETENCRPASS=k"}, prNotCarriedOut},
      {{u"/SETSUBDOMAIN=s"}, prNotCarriedOut},
      {{u"/SETFTPUSER=Bob"}, prNotCarriedOut},
      {{u"/SETFTPPASS=Pw"}, prNotCarriedOut},
      {{u"debug"}, prNotCarriedOut},
      {{u"/RUN=Job", u"/LIST"}, prNotCarriedOut},
      // Built: the status display and the activity report.
      {{u"/ACTREP=Job"}, prNone},
      {{u"/STATUS"}, prNone},
      {{u"/CONTSTATUS"}, prNone},
      // Built: the one-shot commands ("/PATHS" shows "/MTX="), the profile
      // verbs (which set the sides) and the job list.
      {{u"/IMPORT=x.csv"}, prNone},
      {{u"/CLEARTOKEN=Main"}, prNone},
      {{u"/EXPORTRIGHTPATHS=x"}, prNone},
      {{u"/STOP"}, prNone},
      {{u"/STOPTIMER"}, prNone},
      {{u"/PATHS"}, prNone},
      {{u"/PATHS", u"/MTX=m"}, prNone},
      {{u"/LIST", u"/STOP"}, prNotCarriedOut},
      {{u"/CHANGE=Job"}, prNone},
      {{u"/LIST"}, prNone},
      {{u"/EXPORTALLXML=a.xml"}, prNone},
      {{u"/EXPORTONEXML=Job"}, prNone},
      {{u"ADD"}, prNone},
      {{u"SET"}, prNone},
      {{u"RUN"}, prNone},
      {{u"DELETE"}, prNone},
      {{u"CHANGE"}, prNone},
      {{u"SHOW"}, prNone},
      {{u"RENAME"}, prNone},
      {{u"ADD", u"/LEFT=/a"}, prNone},
      {{u"RUN", u"/RIGHT=/b"}, prNone},
      {{u"/CHANGE=Job", u"/LEFT=/a"}, prNone},
      {{u"DELETE", u"/LEFT=/a"}, prNotCarriedOut},
  };
  for (const auto& c : cases) {
    std::vector<UnicodeString> Params(c.Params.begin(), c.Params.end());
    const TParsedCommandLine R = ParseCommandLine(Params);
    const size_t Last = Params.size() - 1;
    EXPECT_FALSE(R.ParamError[Last]) << UTF8Encode(Params[Last]);
    EXPECT_EQ(R.ParamRefused[Last], c.Want) << UTF8Encode(Params[Last]);
  }
}

TEST(CommandLineRefusals, ShareTracesFollowTheSwitch) {
  LogShares = false;
  {
    TQuorvantaApp App({u"/LOGSHARES"});
    EXPECT_TRUE(LogShares);
  }
  LogShares = false;
  AcceptsFurtherRuns = true;
  CommandLineState = TCommandLineState();
}

} // namespace
