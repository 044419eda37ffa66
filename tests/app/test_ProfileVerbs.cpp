// The profile verbs as a user types them, one after the other on one
// configuration: each step's command line, the console text, the exit code
// and what the configuration holds afterwards.
#include <sys/stat.h>

#include <functional>
#include <map>

#include "AppTestSupport.h"
#include "DateUtils.h"
#include "ExitCodes.h"
#include "QVScrambler.h"
#include "QVUtilsDates.h"
#include "QVUtilsSettings.h"
#include "SyncProfileInfoClass.h"
#include "SyncProtocolSharedTypes.h"

namespace {

class ProfileVerbsTest : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    mkdir((Dir + "/L").c_str(), 0700);
    mkdir((Dir + "/R").c_str(), 0700);
    WriteFileText(Dir + "/L/a.txt", "left file\n");
  }
};

using TSettings = std::map<std::string, std::string>;

TEST_F(ProfileVerbsTest, VerbsAsAUserTypesThem) {
  const std::string Docs = Unique("Docs"), Two = Unique("Two"), Archive = Unique("Archive");
  const std::string L = "/LEFT=" + Dir + "/L/", R = "/RIGHT=" + Dir + "/R/";
  const std::string IniArg = "/INI=" + Ini;
  // Settings a step expects of a profile afterwards; an empty map: the
  // profile must not exist.
  using TExpect = std::vector<std::pair<std::string, TSettings>>;
  struct Step {
    std::vector<std::string> Args;
    int Exit;
    std::vector<std::string> Says;
    bool ConfigUnchanged;
    TExpect After;
  };
  const std::vector<Step> Steps = {
      {{"ADD", "/NEWNAME=" + Docs, "/MODE=EXACTMIRROR", L, R, "MaxVersions=5",
        "KeepMultipleVersions", "/UADelPerc=50", IniArg},
       ecSuccess,
       {"Added profile: " + Docs},
       false,
       {{Docs,
         {{"ExactMirrorDeletes", "Yes"},
          {"LeftToRight", "Yes"},
          {"RightToLeft", "No"},
          {"ExactMirrorReplacesNewerFiles", "Yes"},
          {"Ravelmark", "No"},
          {"MaxVersions", "5"},
          {"KeepMultipleVersions", "Yes"},
          {"UnattendedDeleteMaxPercent", "50"},
          {"LeftPath", Dir + "/L/"},
          {"CaseSensitive", "Yes"},
          {"IgnoreSmallTimeDifferences", "No"}}}}},
      {{"ADD", "/NEWNAME=" + Two, "/MODE=RAVELMARK", L, R, "L2R", "R2L",
        "/DateConflictAction=dcaTakeNewest", IniArg},
       ecSuccess,
       {"Added profile: " + Two},
       false,
       {{Two,
         {{"Ravelmark", "Yes"},
          {"LeftToRight", "Yes"},
          {"RightToLeft", "Yes"},
          {"DateConflictAction", "dcaTakeNewest"}}}}},
      {{"/LIST", IniArg}, ecSuccess, {"PROFILE LIST", Docs, Two}, true, {}},
      {{"SHOW", Docs, IniArg},
       ecSuccess,
       {"Showing profile: " + Docs, "Profilname:" + Docs, "Kopierrichtung: Links nach Rechts",
        "MaxVersions=5", "<MaxVersions>5</MaxVersions>", "QuorvantaCL ADD /"},
       true,
       {}},
      {{"CHANGE", Docs, "/UADelPerc=40", "Mask=*.txt", IniArg},
       ecSuccess,
       {"Modifying profile: " + Docs},
       false,
       {{Docs, {{"UnattendedDeleteMaxPercent", "40"}, {"FileMasks", "*.txt"}}}}},
      {{"/RUN=" + Docs, IniArg}, ecSuccess, {"1 files copied"}, false, {}},
      // Refused: the stored profile stays as it was, and the parameter is named.
      {{"CHANGE", Docs, "Bogus=1", IniArg},
       ecBadSwitch,
       {"Parameter Bogus=1: no setting is named Bogus", "Parameter Error"},
       true,
       {}},
      // A mistyped name is answered with the names it is close to.
      {{"CHANGE", Docs, "/UAReplNewer=Yes", IniArg},
       ecBadSwitch,
       {"no setting is named UAReplNewer; close names: UAReplNwr"},
       true,
       {}},
      {{"CHANGE", Docs, "/Deletes=yes", IniArg},
       ecBadSwitch,
       {"ExactMirrorDeletes takes Yes or No"},
       true,
       {}},
      {{"CHANGE", Docs, "MaxVersions=abc", "/UADelPerc=10", IniArg},
       ecBadSwitch,
       {"Error with field MaxVersions, value \"abc\""},
       true,
       {{Docs, {{"MaxVersions", "5"}, {"UnattendedDeleteMaxPercent", "40"}}}}},
      {{"CHANGE", Docs, "/MoveMode=mmFly", IniArg}, ecBadSwitch, {"mmMoveNormal"}, true, {}},
      {{"ADD", L, R, IniArg}, ecBadSwitch, {"/NEWNAME="}, true, {{"", {}}}},
      {{"ADD", "/NEWNAME=" + Docs, L, R, IniArg},
       ecBadSwitch,
       {"exists already"},
       true,
       {{Docs, {{"MaxVersions", "5"}}}}},
      {{"ADD", "/NEWNAME=x", "/MODE=exactmirror", IniArg},
       ecBadSwitch,
       {"EXACTMIRROR"},
       true,
       {{"x", {}}}},
      {{"SHOW", Unique("Nope"), IniArg}, ecProfileNotFound, {"No profile named"}, true, {}},
      {{"RENAME", Docs, IniArg}, ecBadSwitch, {"Usage: RENAME"}, true, {}},
      {{"RENAME", Docs, Docs, IniArg},
       ecSuccess,
       {"already has that name"},
       true,
       {{Docs, {{"MaxVersions", "5"}}}}},
      {{"RENAME", Docs, Two, IniArg},
       ecBadSwitch,
       {"exists already"},
       true,
       {{Docs, {{"MaxVersions", "5"}}}, {Two, {{"Ravelmark", "Yes"}, {"MaxVersions", "2"}}}}},
      {{"RENAME", Docs, Archive, IniArg},
       ecSuccess,
       {"Renamed profile to: " + Archive},
       false,
       {{Docs, {}}, {Archive, {{"MaxVersions", "5"}, {"UnattendedDeleteMaxPercent", "40"}}}}},
      {{"DELETE", Archive, IniArg},
       ecSuccess,
       {"Deleted profile: " + Archive},
       false,
       {{Archive, {}}, {Two, {{"Ravelmark", "Yes"}}}}},
      {{"DELETE", Archive, IniArg}, ecProfileNotFound, {"No profile named " + Archive}, true, {}},
  };
  for (size_t s = 0; s < Steps.size(); ++s) {
    const Step& St = Steps[s];
    std::string Line;
    for (const auto& A : St.Args)
      Line += A + " ";
    SCOPED_TRACE("step " + std::to_string(s + 1) + ": " + Line);
    const std::string Before = ReadFileText(Ini);
    const TAppRun Res = Run(St.Args);
    EXPECT_EQ(Res.Exit, St.Exit) << Res.Output;
    for (const auto& Say : St.Says)
      EXPECT_NE(Res.Output.find(Say), std::string::npos) << Say << "\n" << Res.Output;
    if (St.ConfigUnchanged) {
      EXPECT_EQ(ReadFileText(Ini), Before);
    }
    for (const auto& [Name, Want] : St.After) {
      const auto Got = StoredSettings(Name);
      if (Want.empty()) {
        EXPECT_TRUE(Got.empty()) << Name << " is stored";
      }
      for (const auto& [Key, Value] : Want)
        EXPECT_EQ(Got.count(Key) ? Got.at(Key) : "(none)", Value) << Name << " " << Key;
    }
  }
  EXPECT_EQ(ReadFileText(Dir + "/R/a.txt"), "left file\n");
}

// What would be stored as another value, or is no setting at all, is named
// and nothing is saved: the configuration stays byte for byte as it was.
TEST_F(ProfileVerbsTest, ValuesThatWouldBeStoredOtherwiseAreRefused) {
  const std::string Docs = Unique("Docs"), New = Unique("New");
  const std::string L = "/LEFT=" + Dir + "/L/", R = "/RIGHT=" + Dir + "/R/";
  const std::string IniArg = "/INI=" + Ini;
  const TAppRun Add = Run({"ADD", "/NEWNAME=" + Docs, "/MODE=EXACTMIRROR", L, R, IniArg});
  ASSERT_EQ(Add.Exit, ecSuccess) << Add.Output;
  struct TCase {
    std::vector<std::string> Args;
    std::string Says;
  };
  const std::vector<TCase> Cases = {
      {{"ADD", "/NEWNAME=" + New, L, R, "/UADelPerc=200"},
       "UnattendedDeleteMaxPercent takes 0 to 100 or 110, not 200"},
      {{"CHANGE", Docs, "/UADelPerc=-5"},
       "UnattendedDeleteMaxPercent takes 0 to 100 or 110, not -5"},
      {{"CHANGE", Docs, "MaxVersions=10000"}, "MaxVersions takes 1 to 9999, not 10000"},
      // Five digits are its place in the stored profile.
      {{"CHANGE", Docs, "/MaxSecondsDiff=100000"}, "MaxSecondsDiff=100000 does not fit"},
      {{"ADD", "/NEWNAME=" + New}, "ADD needs both sides"},
      {{"ADD", "/NEWNAME=" + New, "/MODE=EXACTMIRROR", L}, "ADD needs both sides"},
      {{"ADD", "/NEWNAME=" + New, "/LEFT=Documents/", R}, "LeftPath must be an absolute path"},
      {{"CHANGE", Docs, "/RIGHT=../backup/"}, "RightPath must be an absolute path"},
      {{"CHANGE", Docs, "/LEFT=~/Documents/"}, "LeftPath must be an absolute path"},
      {{"CHANGE", Docs, "/MODE=Mirror"}, "the mode is one of EXACTMIRROR"},
      {{"CHANGE", Docs, "/EncrPass=Pw9x"}, "the password of /EncrPass= is taken only as"},
      {{"CHANGE", Docs, "/NextDateTime=soon"}, "Parameter /NextDateTime=soon: "},
      {{"SET", "/LogFoldr=" + Dir + "/elsewhere"}, "no program setting is named LogFoldr"},
      {{"SET", "/GlacierFirstJobPollSeconds=0"},
       "GlacierFirstJobPollSeconds takes 1 to 86400 seconds, not 0"},
      {{"SET", "/GlacierLaterJobPollSeconds=soon"},
       "GlacierLaterJobPollSeconds takes 1 to 86400 seconds, not soon"},
      {{"SET", "/GlacierEndpoint=127.0.0.1:9000"},
       "GlacierEndpoint takes scheme://host:port (http or https), not 127.0.0.1:9000"},
      {{"SET", "/GlacierEndpoint=http://127.0.0.1:9000/vaults"},
       "not http://127.0.0.1:9000/vaults"},
      // A side's protocol settings that would be stored as something else.
      {{"CHANGE", Docs, "/RightFTPSettings=HTTP"}, "RightFTPSettings takes a protocol name"},
      {{"CHANGE", Docs, "/RightFTPSettings=Nope:Flags=UTF8"},
       "RightFTPSettings: no protocol is named Nope"},
      {{"CHANGE", Docs, "/LeftFTPSettings=FTP1:Flags=UTF8+Bogus"},
       "LeftFTPSettings: no flag is named Bogus"},
      {{"CHANGE", Docs, "/LeftFTPSettings=FTP1:Passive"}, "LeftFTPSettings: an item without"},
      // The item refused is named, and a flag given as an item of its own
      // shows how flags are joined; only secrets are hidden.
      {{"CHANGE", Docs, "/RightFTPSettings=S3:Flags=AmazonCompatible,PlainHttp"},
       "Parameter /RightFTPSettings=S3:Flags=AmazonCompatible,PlainHttp: RightFTPSettings: an "
       "item without \"=\": PlainHttp (flags are joined with \"+\": "
       "Flags=AmazonCompatible+PlainHttp)"},
      {{"CHANGE", Docs, "/RightFTPSettings=FTP1:Passive=Y,Proxy=type:1,port:21/px,bob:Pw9x,Bogus"},
       "Parameter /RightFTPSettings=FTP1:Passive=Y,Proxy=*****,*****: "},
  };
  for (const TCase& C : Cases) {
    std::vector<std::string> Args = C.Args;
    Args.push_back(IniArg);
    SCOPED_TRACE(Args[0] + " " + Args[1] + " ... " + Args[Args.size() - 2]);
    const std::string Before = ReadFileText(Ini);
    const TAppRun Res = Run(Args);
    EXPECT_EQ(Res.Exit, ecBadSwitch) << Res.Output;
    EXPECT_NE(Res.Output.find(C.Says), std::string::npos) << C.Says << "\n" << Res.Output;
    // One message per mistake: the value refused is not also unknown.
    EXPECT_EQ(Res.Output.find("Parameter not recognized"), std::string::npos) << Res.Output;
    EXPECT_EQ(Res.Output.find("Pw9x"), std::string::npos) << Res.Output;
    EXPECT_EQ(ReadFileText(Ini), Before);
  }
  EXPECT_TRUE(StoredSettings(New).empty());
  EXPECT_EQ(StoredSettings(Docs).at("UnattendedDeleteMaxPercent"), "90");
  // A run's override is held to the same range: named, the stored value
  // serves the run.
  const TAppRun Over = Run({"/RUN=" + Docs, "/UADelPerc=200", IniArg});
  EXPECT_EQ(Over.Exit, ecRunHadErrors) << Over.Output;
  EXPECT_NE(Over.Output.find("Could not process command line parameter: /UADelPerc=200 "
                             "(UnattendedDeleteMaxPercent takes 0 to 100 or 110, not 200)"),
            std::string::npos)
      << Over.Output;
  EXPECT_EQ(StoredSettings(Docs).at("UnattendedDeleteMaxPercent"), "90");
}

// A side refused for its form is named in the message without the log-in
// its text holds: the password read from a file reaches no console.
TEST_F(ProfileVerbsTest, ARefusedSideIsNamedWithoutItsPassword) {
  const std::string Side = Dir + "/side";
  for (const std::string Url :
       {"gl:/KEYID:s3cr3t-pw@vault/", "nope://KEYID:s3cr3t-pw@host/p/", "KEYID:s3cr3t-pw@vault/"}) {
    SCOPED_TRACE(Url);
    ASSERT_TRUE(WriteFileText(Side, Url + "\n"));
    ASSERT_EQ(chmod(Side.c_str(), 0600), 0);
    const TAppRun Res = Run({"ADD", "/NEWNAME=" + Unique("Refused"), "/LEFT=" + Dir + "/L/",
                             "/RIGHT=@" + Side, "/INI=" + Ini});
    EXPECT_EQ(Res.Exit, ecBadSwitch) << Res.Output;
    EXPECT_NE(Res.Output.find("RightPath must be an absolute path"), std::string::npos)
        << Res.Output;
    EXPECT_EQ(Res.Output.find("s3cr3t-pw"), std::string::npos) << Res.Output;
  }
}

// A password a verb stores never comes from the command line, where every
// user of the machine reads it: only "-" (a line of standard input) or
// "@file" (a file of this user's, mode 0600). It is stored scrambled.
TEST_F(ProfileVerbsTest, StoredSecretsComeFromStandardInputOrAnOwnerOnlyFile) {
  const std::string Docs = Unique("Docs");
  const std::string IniArg = "/INI=" + Ini;
  const TAppRun Add =
      Run({"ADD", "/NEWNAME=" + Docs, "/LEFT=" + Dir + "/L/", "/RIGHT=" + Dir + "/R/", IniArg});
  ASSERT_EQ(Add.Exit, ecSuccess) << Add.Output;
  const std::string Own = Dir + "/own", Loose = Dir + "/loose";
  WriteFileText(Own, "secret from a file\n");
  chmod(Own.c_str(), 0600);
  WriteFileText(Loose, "secret anyone reads\n");
  chmod(Loose.c_str(), 0644);
  // The profile's password and the stored text of its key.
  auto Password = [&](std::string& Raw) {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
    QVUseIniRead = nullptr;
    std::string Clear;
    {
      tSyncProfileInfo P(UTF8Decode(Docs));
      EXPECT_TRUE(P.ReadFromRegistry(false, false));
      Clear = UTF8Encode(P.EncryptionPassword);
      Raw = UTF8Encode(ReadSettingString(u"epw_" + UTF8Decode(Docs), u"EncryptionPasswords"));
    }
    DoneQVUtilsSettings();
    return Clear;
  };
  struct TRefused {
    std::vector<std::string> Args;
    std::string Says;
  };
  const std::vector<TRefused> Refused = {
      {{"CHANGE", Docs, "/EncrPass=hunter2 on the command line"}, "never on the command line"},
      {{"CHANGE", Docs, "EncryptionPassword=hunter2 on the command line"},
       "never on the command line"},
      {{"ADD", "/NEWNAME=" + Unique("Other"), "/LEFT=" + Dir + "/L/", "/RIGHT=" + Dir + "/R/",
        "/EncrPass=hunter2 on the command line"},
       "never on the command line"},
      {{"SET", "/SMTPPASS=hunter2 on the command line"}, "never on the command line"},
      {{"SET", "/WEBSERVER=127.0.0.1", "/WEBUSER=admin", "/WEBPASS=hunter2 on the command line"},
       "never on the command line"},
      {{"CHANGE", Docs, "/EncrPass=@" + Loose}, "mode 0600"},
      // A proxy's or a client certificate's password in a side's settings.
      {{"CHANGE", Docs, "/RightFTPSettings=FTP1:\"Proxy=type:4,port:1080/127.0.0.1,bob:hunter2\""},
       "never on the command line"},
      // Written without quotes it is the same item, a password with "="
      // too: never taken for an item of its own and shown.
      {{"CHANGE", Docs, "/RightFTPSettings=FTP1:Proxy=type:4,port:1080/127.0.0.1,bob:hunter2"},
       "never on the command line"},
      {{"CHANGE", Docs, "/RightFTPSettings=FTP1:Proxy=type:4,port:1080/127.0.0.1,bob:hunter2=x"},
       "never on the command line"},
      {{"ADD", "/NEWNAME=" + Unique("Other"), "/LEFT=" + Dir + "/L/", "/RIGHT=ftp://127.0.0.1/x/",
        "/RightFTPSettings=FTP1:Cert=\"mine\"/hunter2"},
       "never on the command line"},
      {{"CHANGE", Docs, "/LeftFTPSettings=@" + Loose}, "mode 0600"},
  };
  for (const TRefused& C : Refused) {
    std::vector<std::string> Args = C.Args;
    Args.push_back(IniArg);
    SCOPED_TRACE(Args[0] + " " + Args[Args.size() - 2].substr(0, 12));
    const std::string Before = ReadFileText(Ini);
    const TAppRun Res = Run(Args);
    EXPECT_EQ(Res.Exit, ecBadSwitch) << Res.Output;
    EXPECT_NE(Res.Output.find(C.Says), std::string::npos) << Res.Output;
    EXPECT_EQ(Res.Output.find("hunter2"), std::string::npos) << Res.Output;
    EXPECT_EQ(Res.Output.find("anyone reads"), std::string::npos) << Res.Output;
    EXPECT_EQ(ReadFileText(Ini), Before);
  }
  // Two inputs, two stored values, each the one typed.
  std::vector<std::string> Raws;
  for (const std::string Typed : {"first typed secret", "second typed secret"}) {
    SCOPED_TRACE(Typed);
    const TAppRun Res = Run({"CHANGE", Docs, "/EncrPass=-", IniArg}, Typed + "\n");
    EXPECT_EQ(Res.Exit, ecSuccess) << Res.Output;
    std::string Raw;
    EXPECT_EQ(Password(Raw), Typed);
    EXPECT_EQ(ReadFileText(Ini).find(Typed), std::string::npos);
    Raws.push_back(Raw);
  }
  EXPECT_NE(Raws[0], Raws[1]);
  const TAppRun FromFile = Run({"CHANGE", Docs, "/EncrPass=@" + Own, IniArg});
  EXPECT_EQ(FromFile.Exit, ecSuccess) << FromFile.Output;
  std::string Raw;
  EXPECT_EQ(Password(Raw), "secret from a file");
  // The mail password likewise.
  const TAppRun Smtp = Run({"SET", "/SMTPPASS=-", IniArg}, "typed mail secret\n");
  EXPECT_EQ(Smtp.Exit, ecSuccess) << Smtp.Output;
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  QVUseIniRead = nullptr;
  EXPECT_EQ(UTF8Encode(UnscrambleSettingValueW(ReadSettingString(u"EmailSMTPPassword", u"Main"))),
            "typed mail secret");
  DoneQVUtilsSettings();
}

// RUN builds a profile from the command line and runs it once; the
// configuration stays as it was.
TEST_F(ProfileVerbsTest, RunBuildsAProfileAndStoresNothing) {
  const TAppRun Res =
      Run({"RUN", "/LEFT=" + Dir + "/L/", "/RIGHT=" + Dir + "/R/", "L2R", "/INI=" + Ini});
  EXPECT_EQ(Res.Exit, ecSuccess) << Res.Output;
  EXPECT_NE(Res.Output.find("[(command line)]: Summary: 1 files copied"), std::string::npos)
      << Res.Output;
  EXPECT_EQ(ReadFileText(Dir + "/R/a.txt"), "left file\n");
  const std::string After = ReadFileText(Ini);
  EXPECT_EQ(After.find("command line"), std::string::npos) << After;
  EXPECT_EQ(After.find("opt_"), std::string::npos) << After;
}

// The S3 page's side as a user types it into a shell: the side with its
// secret goes into a private file in single quotes (double quotes read
// "${" as a substitution), and the side setting joins its flags with "+".
TEST_F(ProfileVerbsTest, TheS3PagesSideReadsAsTyped) {
  const std::string Page = ReadFileText(SourceFolder() + "/docs/s3.md");
  const size_t From = Page.find("    printf '%s\\n' 'S3://");
  ASSERT_NE(From, std::string::npos);
  const size_t Add = Page.find("    build/QuorvantaCL ADD /NEWNAME=Cloud ", From);
  ASSERT_NE(Add, std::string::npos);
  const size_t To = Page.find("/INI=q.ini\n", Add);
  ASSERT_NE(To, std::string::npos);
  // The side file's block, then the profile made with it.
  std::string Script = Page.substr(From, Page.find("\n\n", From) - From) + "\n" +
                       Page.substr(Add, To - Add) + "/INI=q.ini\n";
  const std::string Url =
      Script.substr(Script.find("'S3://") + 1, Script.find("' >") - Script.find("'S3://") - 1);
  const std::string Job = Unique("Photos");
  auto Replace = [&](const std::string& What, const std::string& With) {
    const size_t At = Script.find(What);
    ASSERT_NE(At, std::string::npos) << What;
    Script.replace(At, What.size(), With);
  };
  Replace("build/QuorvantaCL", ProgramUnderTestPath());
  Replace("/NEWNAME=Cloud ", "'/NEWNAME=" + Job + "' ");
  Replace("/INI=q.ini", "/INI=" + Ini);
  // As "ADD" makes it: a configuration that stores a password is private.
  ASSERT_EQ(chmod(Ini.c_str(), 0600), 0);
  std::string Out;
  EXPECT_EQ(Sh(Script, &Out), 0) << Script << "\n" << Out;
  EXPECT_EQ(ReadFileText(Home + "/.qv-s3-side"), Url + "\n");
  QVUseIniWrite = new TQVIniFile(UTF8Decode(Ini));
  QVUseIniRead = nullptr;
  {
    tSyncProfileInfo P(UTF8Decode(Job));
    ASSERT_TRUE(P.ReadFromRegistry(false, false));
    EXPECT_EQ(UTF8Encode(P.StoredRightPath), Url);
    TFTPSettings Want{};
    ASSERT_TRUE(FTPSettingsFromText(Want, u"S3:Flags=AmazonCompatible+PlainHttp", nullptr, false));
    EXPECT_EQ(P.RightFTPSettings.FTPMethod, Want.FTPMethod);
    EXPECT_EQ(P.RightFTPSettings.FTPFlags, Want.FTPFlags);
  }
  DoneQVUtilsSettings();
}

// A date on the command line reads the same in a terminal (en_US, en_GB,
// de_DE) as in cron or systemd (C): "yyyy-mm-dd hh:nn:ss". A form that
// reads as another day in another locale is refused and nothing is saved;
// the program's own texts show the date in that form too.
TEST_F(ProfileVerbsTest, DatesReadAndShowTheSameWhateverTheLocale) {
  const std::string Job = Unique("Nightly"), IniArg = "/INI=" + Ini;
  const TAppRun Add = Run({"ADD", "/NEWNAME=" + Job, "/MODE=STANDARD", "/LEFT=" + Dir + "/L/",
                           "/RIGHT=" + Dir + "/R/", "L2R", "ScheduledNormally", "RepeatAfter",
                           "OrigTimeOfDay=02:00:00", IniArg});
  ASSERT_EQ(Add.Exit, ecSuccess) << Add.Output;
  // The stored value as this process shows it.
  const std::string Want =
      UTF8Encode(DateTimeToTextNumericMonth(EncodeDateTime(2031, 12, 30, 3, 0, 0, 0)));
  for (const char* Locale : {"C", "en_US.UTF-8", "en_GB.UTF-8", "de_DE.UTF-8"}) {
    SCOPED_TRACE(Locale);
    TRunExtras Env;
    Env.Env = {std::string("LANG=") + Locale, std::string("LC_ALL=") + Locale};
    auto RunIn = [&](const std::vector<std::string>& Args) {
      return RunApp(Args, Home, Dir, std::string(), 60, Env);
    };
    const TAppRun Reset = Run({"CHANGE", Job, "/NextDateTime=2031-01-01 01:00:00", IniArg});
    ASSERT_EQ(Reset.Exit, ecSuccess) << Reset.Output;
    const TAppRun Change = RunIn({"CHANGE", Job, "/NextDateTime=2031-12-30 03:00:00", IniArg});
    EXPECT_EQ(Change.Exit, ecSuccess) << Change.Output;
    EXPECT_EQ(StoredSettings(Job).at("NextDateTime"), Want);
    const TAppRun List = RunIn({"/LIST", IniArg});
    EXPECT_EQ(List.Exit, ecSuccess) << List.Output;
    EXPECT_NE(List.Output.find("(als nächstes am 2031-12-30 03:00:00)"), std::string::npos)
        << List.Output;
    const std::string Before = ReadFileText(Ini);
    const TAppRun Other = RunIn({"CHANGE", Job, "/NextDateTime=01/02/2031 03:00:00", IniArg});
    EXPECT_EQ(Other.Exit, ecBadSwitch) << Other.Output;
    EXPECT_NE(Other.Output.find("Format=yyyy-mm-dd hh:nn:ss"), std::string::npos) << Other.Output;
    EXPECT_EQ(ReadFileText(Ini), Before);
  }
}

} // namespace

namespace {

// "SET" stores program settings; passwords come from standard input or an
// owner-only file, and the web server has no built-in login.
TEST_F(ProgramOnFoldersTest, SetStoresProgramSettingsAndTakesPasswordsSafely) {
  const std::string IniArg = "/INI=" + Ini, PwFile = Dir + "/pw", Loose = Dir + "/loose";
  WriteFileText(PwFile, "web-secret\n");
  chmod(PwFile.c_str(), 0600);
  WriteFileText(Loose, "loose-secret\n");
  chmod(Loose.c_str(), 0644);
  struct Step {
    std::vector<std::string> Args;
    std::string Input;
    int Exit;
    std::vector<std::string> Says, Stored, NotStored;
  };
  const std::vector<Step> Steps = {
      {{"SET", IniArg}, "", ecBadSwitch, {"Usage: SET"}, {}, {}},
      {{"SET", "/WEBSERVER=127.0.0.1", "/WEBPORT=9000", IniArg},
       "",
       ecBadSwitch,
       {"The web server needs a login", "Nothing stored."},
       {},
       {"IP1=", "Username=", "Password="}},
      {{"SET", "/SMTPPASS=@" + Loose, "/KeepMaxLogs=7", IniArg},
       "",
       ecBadSwitch,
       {"cannot read the password of /SMTPPASS=", "Nothing stored."},
       {},
       {"KeepMaxLogs=7", "EmailSMTPPassword="}},
      {{"SET", "/SMTPPASS=-", "/KeepMaxLogs=7", IniArg},
       "smtp-secret\n",
       ecSuccess,
       {"Encrypted SMTP Password", "KeepMaxLogs=7"},
       {"EmailSMTPPassword=", "KeepMaxLogs=7"},
       {"smtp-secret"}},
      {{"SET", "/WEBSERVER=127.0.0.1", "/WEBUSER=admin", "/WEBPASS=@" + PwFile, IniArg},
       "",
       ecSuccess,
       {"Configuring web server for 127.0.0.1, port 8999.", "Password: (hidden)"},
       {"StartWithScheduler=YES", "IP1=127.0.0.1", "Port1=8999", "Username=admin",
        "Password=web-secret"},
       {}},
      // The stored login serves a later change of address.
      {{"SET", "/WEBPORT=9001", "/WEBURL=127.0.0.2", IniArg},
       "",
       ecSuccess,
       {"port 9001"},
       {"IP1=127.0.0.2", "Port1=9001", "Username=admin"},
       {}},
      {{"SET", "/WEBSERVER=off", IniArg},
       "",
       ecSuccess,
       {"Turning off"},
       {"StartWithScheduler=NO"},
       {}},
  };
  for (size_t s = 0; s < Steps.size(); ++s) {
    const Step& St = Steps[s];
    SCOPED_TRACE("step " + std::to_string(s + 1) + ": " + St.Args[1]);
    const TAppRun Res = Run(St.Args, St.Input);
    EXPECT_EQ(Res.Exit, St.Exit) << Res.Output;
    for (const auto& Say : St.Says)
      EXPECT_NE(Res.Output.find(Say), std::string::npos) << Say << "\n" << Res.Output;
    EXPECT_EQ(Res.Output.find("secret"), std::string::npos) << Res.Output;
    const std::string Text = ReadFileText(Ini);
    for (const auto& K : St.Stored)
      EXPECT_NE(Text.find(K), std::string::npos) << K << "\n" << Text;
    for (const auto& K : St.NotStored)
      EXPECT_EQ(Text.find(K), std::string::npos) << K << "\n" << Text;
  }
}

} // namespace
