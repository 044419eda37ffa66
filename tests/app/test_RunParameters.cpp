// Settings given after "/RUN=" change the stored profile for that one run:
// the stored profile keeps its values, and passwords, logins and commands
// are never taken from a command line nor shown in its echo.
#include <sys/stat.h>

#include <filesystem>

#include "AppTestSupport.h"
#include "CommandLine.h"
#include "ExitCodes.h"

namespace {

class RunParameters : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    MakeSides();
    WriteFileText(Dir + "/left/b.log", "beta");
  }
  bool Exists(const std::string& Rel) { return std::filesystem::exists(Dir + "/" + Rel); }
  // Every log file of the runs, one text.
  std::string AllLogs() {
    std::string All;
    for (const auto& E : std::filesystem::recursive_directory_iterator(Dir + "/logs"))
      if (E.is_regular_file()) All += ReadFileText(E.path().string());
    return All;
  }
};

TEST_F(RunParameters, ASettingChangesOneRunAndStaysStored) {
  const std::string Name = Unique("Params Once");
  StoreProfile(Name, "left", "right");
  const std::string Before = ReadFileText(Ini);
  // Key in any case; the value keeps its case.
  const TAppRun First = Run({"/INI=" + Ini, "/RUN=" + Name, "/filemasks=*.TXT"});
  EXPECT_EQ(First.Exit, ecSuccess) << First.Output;
  EXPECT_NE(First.Output.find("Processed command line parameter: /filemasks=*.TXT"),
            std::string::npos)
      << First.Output;
  EXPECT_TRUE(Exists("right/a.txt"));
  EXPECT_FALSE(Exists("right/b.log"));
  EXPECT_EQ(ReadFileText(Ini).find("*.TXT"), std::string::npos) << ReadFileText(Ini);
  EXPECT_NE(Before.find("opt_"), std::string::npos);

  const TAppRun Second = Run({"/INI=" + Ini, "/RUN=" + Name});
  EXPECT_EQ(Second.Exit, ecSuccess) << Second.Output;
  EXPECT_TRUE(Exists("right/b.log"));
}

TEST_F(RunParameters, SecretsCommandsAndUnknownNamesAreRefusedAndNeverShown) {
  const std::string Name = Unique("Params Refused");
  StoreProfile(Name, "left", "right");
  const std::string Marker = Dir + "/command-ran";
  const TAppRun R = Run({"/INI=" + Ini, "/RUN=" + Name, "/EncrPass=Hunter2Secret",
                         "/ExecuteAfter=touch " + Marker,
                         "/RightPath=sftp://me:PwInUrl9@127.0.0.1/x", "/NoSuchSetting=1"});
  // The run goes on with the stored settings, but not all that was asked
  // was done.
  EXPECT_EQ(R.Exit, ecRunHadErrors) << R.Output;
  EXPECT_TRUE(Exists("right/a.txt"));
  EXPECT_FALSE(Exists("command-ran"));
  for (const char* Want : {"Could not process command line parameter: /EncrPass=*****",
                           "Could not process command line parameter: /RightPath=*****",
                           "Could not process command line parameter: /ExecuteAfter=touch",
                           "Could not process command line parameter: /NoSuchSetting=1"})
    EXPECT_NE(R.Output.find(Want), std::string::npos) << Want << "\n" << R.Output;
  for (const std::string& Text : {R.Output, AllLogs(), ReadFileText(Ini)}) {
    EXPECT_EQ(Text.find("Hunter2Secret"), std::string::npos) << Text;
    EXPECT_EQ(Text.find("PwInUrl9"), std::string::npos) << Text;
  }
}

// A parameter the run cannot take is a warning: a script that keeps the
// progress apart still sees it, and the summary stays on standard output.
TEST_F(RunParameters, ARefusedParameterIsAWarningOnStandardError) {
  const std::string Name = Unique("Params Warned");
  StoreProfile(Name, "left", "right");
  TRunExtras Apart;
  Apart.SeparateErrors = true;
  const TAppRun R = RunApp({"/INI=" + Ini, "/RUN=" + Name, "/NoSuchSetting=1"}, Home, Dir,
                           std::string(), 60, Apart);
  EXPECT_EQ(R.Exit, ecRunHadErrors) << R.Output << R.Errors;
  const std::string Warning = "Could not process command line parameter: /NoSuchSetting=1";
  EXPECT_NE(R.Errors.find(Warning), std::string::npos) << R.Errors;
  EXPECT_EQ(R.Output.find(Warning), std::string::npos) << R.Output;
  EXPECT_NE(R.Output.find("]: Summary: "), std::string::npos) << R.Output;
  EXPECT_EQ(R.Errors.find("]: Summary: "), std::string::npos) << R.Errors;
  // "/S" prints nothing, warnings neither.
  const TAppRun Silent = RunApp({"/INI=" + Ini, "/RUN=" + Name, "/NoSuchSetting=1", "/S"}, Home,
                                Dir, std::string(), 60, Apart);
  EXPECT_EQ(Silent.Exit, ecRunHadErrors) << Silent.Output << Silent.Errors;
  EXPECT_EQ(Silent.Errors.find(Warning), std::string::npos) << Silent.Errors;
  EXPECT_EQ(Silent.Output.find(Warning), std::string::npos) << Silent.Output;
}

TEST_F(RunParameters, TheProfileSummaryShowsNoSecret) {
  const std::string Name = Unique("Params Summary");
  StoreProfile(Name, "left", "right", [](tSyncProfileBase& P) {
    P.EncryptionPassword = u"SummarySecret7";
    P.StoredRightPath = P.RightPath = u"sftp://me:UrlPw8@127.0.0.1/backup/";
    P.LeftToRight = false;
    P.RightToLeft = true;
  });
  const TAppRun R = Run({"SHOW", Name, "/INI=" + Ini});
  EXPECT_EQ(R.Exit, ecSuccess) << R.Output;
  for (const std::string& Want :
       {"Profilname:" + Name + "\n", std::string("Kopierrichtung: Rechts nach Links\n"),
        std::string("Rechter Ausgangspfad: sftp://127.0.0.1/backup"), std::string("Profile XML\n"),
        std::string("Profile Command Line\n")})
    EXPECT_NE(R.Output.find(Want), std::string::npos) << Want << "\n" << R.Output;
  EXPECT_EQ(R.Output.find("SummarySecret7"), std::string::npos) << R.Output;
  EXPECT_EQ(R.Output.find("UrlPw8"), std::string::npos) << R.Output;
  // No folder selection: neither block nor the hint.
  EXPECT_EQ(R.Output.find("Ordner- und Dateiauswahl"), std::string::npos) << R.Output;
}

TEST(RunParameterEcho, TheCommandLineAsShownHoldsNoSecret) {
  const std::vector<UnicodeString> Params{u"/RUN=Job",
                                          u"/EncryptionPassword=abc",
                                          u"/encrpass=x=y",
                                          u"/RightPath=ftp://me:pw@127.0.0.1/d",
                                          u"/LeftFTPSettings=anything",
                                          u"/MaxVersions=3"};
  EXPECT_EQ(UTF8Encode(MaskedCommandLine(Params)),
            "/RUN=Job /EncryptionPassword=***** /encrpass=***** /RightPath=***** "
            "/LeftFTPSettings=***** /MaxVersions=3");
}

} // namespace
