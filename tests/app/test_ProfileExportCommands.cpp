// "/EXPORTALLXML=" and "/EXPORTONEXML=" as a user types them: the file
// written, what it holds, and that reading it back gives the profiles again.
#include <sys/stat.h>

#include <map>

#include "AppTestSupport.h"
#include "ExitCodes.h"
#include "QVUtilsSettings.h"
#include "SyncProfileInfoClass.h"

namespace {

using TSettings = std::map<std::string, std::string>;

// The settings in force, a value equal to its default as "(default)".
TSettings Settings(tSyncProfileInfo& P) {
  TSettings R;
  P.RegisterTheFields();
  for (int32_t i = 0; i < P.FieldCount(); ++i) {
    if (!P.FieldInfo(i).InForce()) continue;
    bool IsXML = false;
    const UnicodeString V = P.GetFieldValueText(i, false, false, false, IsXML);
    R[UTF8Encode(P.FieldInfo(i).FName)] =
        P.FieldDiffersFromDefault(V, i) ? UTF8Encode(V) : std::string("(default)");
  }
  P.FreeTheFields();
  return R;
}

class ProfileExportCommands : public ProgramOnFoldersTest {
protected:
  void SetUp() override {
    ProgramOnFoldersTest::SetUp();
    auto Secrets = [](tSyncProfileBase& P) {
      P.CheckFreeSpace = false;
      P.RunAsPassword = u"Sesame42";
      P.EncryptionPassword = u"Sesame42";
      P.ExecuteBefore = u"echo before";
      P.StoredRightPath = u"sftp://ann:Sesame42@127.0.0.1/backup";
    };
    StoreProfile(A, "L", "R", Secrets);
    StoreProfile(B, "L", "R2");
  }
  // The settings of a stored profile of configuration File.
  TSettings Stored(const std::string& File, const std::string& Name) {
    QVUseIniWrite = new TQVIniFile(UTF8Decode(File));
    QVUseIniRead = nullptr;
    TSettings R;
    {
      tSyncProfileInfo P(UTF8Decode(Name));
      if (P.ReadFromRegistry(false, false)) {
        R = Settings(P);
        R["(RunAsPassword)"] = UTF8Encode(P.RunAsPassword);
        R["(EncryptionPassword)"] = UTF8Encode(P.EncryptionPassword);
        R["(RightPath)"] = UTF8Encode(P.StoredRightPath);
      }
    }
    DoneQVUtilsSettings();
    return R;
  }
  const std::string A = Unique("Docs"), B = Unique("Photos");
};

} // namespace

// All profiles go into the file, without passwords, and each reads back to
// the settings it was stored with (it used to write none and say "0").
TEST_F(ProfileExportCommands, ExportAllXMLWritesEveryProfile) {
  const std::string File = Dir + "/all.xml";
  const TAppRun Got = Run({"/EXPORTALLXML=" + File, "/INI=" + Ini});
  ASSERT_EQ(Got.Exit, ecSuccess) << Got.Output;
  EXPECT_NE(Got.Output.find("2 profile(s) have been exported to " + File + "."), std::string::npos)
      << Got.Output;
  const std::string Text = ReadFileText(File);
  EXPECT_EQ(
      Text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Profiles>\n   <ProgramInfo>\n", 0),
      0u)
      << Text;
  EXPECT_NE(Text.find("   <Formats>\n      <Date>"), std::string::npos);
  EXPECT_NE(Text.find("   <Profile Name=\"" + A + "\">"), std::string::npos) << Text;
  EXPECT_NE(Text.find("   <Profile Name=\"" + B + "\">"), std::string::npos) << Text;
  EXPECT_EQ(Text.find("Sesame42"), std::string::npos) << Text;
  EXPECT_EQ(Text.substr(Text.size() - 12), "</Profiles>\n");
  EXPECT_EQ(OwnerAndMode(File).substr(OwnerAndMode(File).size() - 4), "0600") << OwnerAndMode(File);

  for (const std::string& Name : {A, B}) {
    const TSettings Want = Stored(Ini, Name);
    ASSERT_FALSE(Want.empty());
    tSyncProfileInfo P(UTF8Decode(Name));
    P.ImportCommandSettings = true; // the user's own file, and asked
    P.ImportFromXMLFile(UTF8Decode(File), imAllSettings);
    TSettings Got2 = Settings(P);
    for (const auto& [K, V] : Want) {
      if (K[0] != '(') {
        EXPECT_EQ(Got2[K], V) << Name << ": " << K;
      }
    }
    EXPECT_EQ(UTF8Encode(P.RunAsPassword), "");
    EXPECT_EQ(UTF8Encode(P.StoredRightPath), Name == A ? "sftp://127.0.0.1/backup" : Dir + "/R2/");
  }
}

TEST_F(ProfileExportCommands, ExportOneXMLBesideTheConfiguration) {
  const TAppRun Got = Run({"/EXPORTONEXML=" + A, "/INI=" + Ini});
  ASSERT_EQ(Got.Exit, ecSuccess) << Got.Output;
  const std::string File = Dir + "/" + A + ".xml";
  EXPECT_NE(Got.Output.find("1 profile(s) have been exported to " + File + "."), std::string::npos)
      << Got.Output;
  const std::string Text = ReadFileText(File);
  EXPECT_NE(Text.find("   <Profile Name=\"" + A + "\">"), std::string::npos) << Text;
  EXPECT_EQ(Text.find(B), std::string::npos);
  EXPECT_NE(Text.find("<CheckFreeSpace>No</CheckFreeSpace>"), std::string::npos);

  // A profile that is not stored is an error, and no file claims it.
  const TAppRun None = Run({"/EXPORTONEXML=Nobody", "/INI=" + Ini});
  EXPECT_EQ(None.Exit, ecProfileNotFound) << None.Output;
  EXPECT_NE(None.Output.find("Profile not found: Nobody"), std::string::npos) << None.Output;
}

// A target that is not XML gets the stored form, without passwords in any
// form (the stored form scrambles them; here they are not there at all).
TEST_F(ProfileExportCommands, ExportToAnIniFileHoldsNoPasswords) {
  const std::string File = Dir + "/all.ini";
  const TAppRun Got = Run({"/EXPORTALLXML=" + File, "/INI=" + Ini});
  ASSERT_EQ(Got.Exit, ecSuccess) << Got.Output;
  const TSettings Orig = Stored(Ini, A), Copy = Stored(File, A);
  ASSERT_FALSE(Copy.empty()) << ReadFileText(File);
  EXPECT_EQ(Orig.at("(EncryptionPassword)"), "Sesame42");
  EXPECT_EQ(Copy.at("(RunAsPassword)"), "");
  EXPECT_EQ(Copy.at("(EncryptionPassword)"), "");
  EXPECT_EQ(Copy.at("CheckFreeSpace"), "No");
  EXPECT_NE(Orig.at("(RightPath)").find("Sesame42"), std::string::npos);
  EXPECT_EQ(Copy.at("(RightPath)"), "sftp://127.0.0.1/backup");
  EXPECT_EQ(ReadFileText(File).find("Sesame42"), std::string::npos);
  EXPECT_FALSE(Stored(File, B).empty());
}

TEST_F(ProfileExportCommands, AFileThatCannotBeWrittenFails) {
  const TAppRun Got = Run({"/EXPORTALLXML=" + Dir + "/no/such/folder/all.xml", "/INI=" + Ini});
  EXPECT_EQ(Got.Exit, ecProgramFailed) << Got.Output;
  EXPECT_NE(Got.Output.find("could not be exported to " + Dir + "/no/such/folder/all.xml"),
            std::string::npos)
      << Got.Output;
  EXPECT_NE(Got.Output.find("0 profile(s) have been exported"), std::string::npos);
}
