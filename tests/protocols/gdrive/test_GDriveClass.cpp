// The Google Drive driver's class: what the program registers, the
// capability constants the bridge and the token vault read, the settings
// taken from the side, and the authorisation URL a user opens.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "CloudItems.h"
#include "CloudSession.h"
#include "OrbGoogleGlue.h"
#include "OrbProtocol.h"
#include "QVIniFiles.h"
#include "QVUtilsSettings.h"
#include "TestSupport.h"

namespace {

// The class is compared by address: registering must hand back the very object that the lookup by
// name finds, or the program would work with two of them. The drive below is made with null
// arguments and without signing in, so the values checked are those its constructor sets.
TEST(GDriveClass, RegisteredUnderItsNameWithTheVaultSection) {
  const TOrbDriveClass& C = RegisterGoogleDriveClass();
  EXPECT_EQ(&C, FindCloudDriveClass("Google Drive"));
  EXPECT_EQ(C.RC_SETTINGS_GUI(), 236807);
  std::unique_ptr<TCustomCloudStorage> D(C.NewDrive(nullptr, nullptr));
  EXPECT_EQ(D->RC_INI_PROT_SECTION, u"google");
  EXPECT_TRUE(D->cStorageIsCaseSensitive);
  EXPECT_TRUE(D->cCanHaveDuplicateFolders);
  EXPECT_EQ(D->cCanRename, 7);
  EXPECT_EQ(D->GetAdditionalFeatures(), 3u);
  EXPECT_TRUE(D->SynapseOnly());
  // No secret is built in: the side names its own OAuth client.
  EXPECT_TRUE(D->csEncryptedAppKey.empty());
  EXPECT_TRUE(D->csEncryptedAppSecret.empty());
}

// The steps build on each other: first the defaults, then an override on the same drive, then a
// second drive that is built from the changed one.
TEST(GDriveClass, EndpointsAreSettingsWithTheServiceAsDefault) {
  TOrbGoogleDriveGlueClass D(nullptr, nullptr);
  EXPECT_EQ(D.APIBase(), u"https://www.googleapis.com/drive/v3/");
  EXPECT_EQ(D.UploadAPIBase, u"https://www.googleapis.com/upload/drive/v3/");
  // The slash at the end of the first origin is dropped before "/drive/v3/" is added, so no double
  // slash appears. The second argument is empty, and the upload base then follows the first origin
  // instead of staying at the service.
  D.SetEndpoints(u"http://127.0.0.1:5/", u"", u"http://127.0.0.1:6");
  EXPECT_EQ(D.APIBase(), u"http://127.0.0.1:5/drive/v3/");
  EXPECT_EQ(D.UploadAPIBase, u"http://127.0.0.1:5/upload/drive/v3/");
  EXPECT_EQ(D.AccountsOrigin(), u"http://127.0.0.1:6");
  // A connection's drive works where the job's main drive does.
  D.TeamDriveID = u"TD1";
  // D was changed after its own construction, so this shows that the new drive takes over the
  // current endpoints and TeamDriveID of the drive it is given, not the defaults.
  TOrbGoogleDriveGlueClass Second(nullptr, &D);
  EXPECT_EQ(Second.APIBase(), u"http://127.0.0.1:5/drive/v3/");
  EXPECT_EQ(Second.TeamDriveID, u"TD1");
}

TEST(GDriveClass, SideFlagsChooseDocumentsAndDuplicates) {
  struct {
    int32_t Flags;
    bool Conversion, Links, CleanUp, RenameDup, NoFeed;
  } const Cases[] = {
      {0, false, false, false, false, false},
      {1 << 16, true, false, false, false, false},
      {1 << 20, false, true, false, false, false},
      {1 << 14, false, false, true, false, false},
      {1 << 24, false, false, false, true, false},
      {1 << 19, false, false, false, false, true},
      {(1 << 16) | (1 << 20) | (1 << 14) | (1 << 24) | (1 << 19), true, true, true, true, true},
  };
  // Each row gets a fresh drive, so no flag carries over from the row before. The single-bit rows
  // show that a bit sets its own option and none of the other four; the last row shows that all
  // five work together.
  for (const auto& C : Cases) {
    TOrbGoogleDriveGlueClass D(nullptr, nullptr);
    TFTPSettings S;
    S.FTPFlags = C.Flags;
    D.CheckFTPSettings(&S);
    // The trace prints the flags in decimal: a failure in the row of 1 << 16 is shown as 65536.
    SCOPED_TRACE(C.Flags);
    EXPECT_EQ(D.EnableDocumentConversion, C.Conversion);
    EXPECT_EQ(D.UseLinksForDocs, C.Links);
    EXPECT_EQ(D.CleanUpDuplicates, C.CleanUp);
    EXPECT_EQ(D.RenameDuplicateFolders, C.RenameDup);
    EXPECT_EQ(D.NoChangeFeed, C.NoFeed);
  }
}

} // namespace

namespace {

// The program's settings file of the test's own.
struct TSettingsFile {
  // As a member, T is destroyed only after the destructor's body, so the settings are closed down
  // while the folder object still exists.
  TempDir T{"gdrive-settings"};
  // The stream is a temporary that closes at the end of its statement, so the text is on disk
  // before TQVIniFile is given the path.
  explicit TSettingsFile(const std::string& Main) {
    std::ofstream(T.File("config.ini")) << "[Main]\n" << Main;
    QVUseIniWrite = new TQVIniFile(UTF8Decode(T.File("config.ini")));
    QVUseIniRead = nullptr;
  }
  ~TSettingsFile() {
    // Reads fall back to the write file and keep it: it goes too.
    if (QVUseIniRead == QVUseIniWrite) QVUseIniRead = nullptr;
    DoneQVUtilsSettings();
  }
};

TEST(GDriveClass, EndpointsComeFromTheProgramSettingsAndMustBeSafe) {
  {
    TSettingsFile S("GoogleDriveAPIURL=http://127.0.0.1:4711\n"
                    "GoogleDriveAccountsURL=https://accounts.example\n");
    TOrbGoogleDriveGlueClass D(nullptr, nullptr);
    EXPECT_EQ(D.APIBase(), u"http://127.0.0.1:4711/drive/v3/");
    EXPECT_EQ(D.UploadAPIBase, u"http://127.0.0.1:4711/upload/drive/v3/");
    EXPECT_EQ(D.AccountsOrigin(), u"https://accounts.example");
  }
  for (const char* Bad :
       {"GoogleDriveAPIURL=http://api.example\n", "GoogleDriveUploadURL=ftp://127.0.0.1\n",
        "GoogleDriveAccountsURL=http://localhost.example\n"}) {
    TSettingsFile S(Bad);
    try {
      TOrbGoogleDriveGlueClass D(nullptr, nullptr);
      // Reached only when the constructor did not throw. ADD_FAILURE, unlike FAIL, lets the
      // remaining rows run.
      ADD_FAILURE() << "taken: " << Bad;
    } catch (const EQVFTPErrorDoNotRetry& E) {
      const std::string Key = std::string(Bad).substr(0, std::string(Bad).find('='));
      EXPECT_NE(UTF8Encode(E.Message()).find(Key), std::string::npos) << UTF8Encode(E.Message());
    }
  }
}

TEST(GDriveClass, TheSignInPortIsAProgramSetting) {
  {
    TSettingsFile S("");
    TOrbGoogleDriveGlueClass D(nullptr, nullptr);
    EXPECT_EQ(D.FCallBackPort, 8889);
  }
  struct {
    const char* Value;
    // A refused row needs no failure call of its own: if the constructor takes the value, the port
    // is compared with -1 and the check fails.
    int32_t Port; // -1: refused
  } const Cases[] = {{"18890", 18890}, {" 0 ", 0}, {"65535", 65535}, {"", 8889},
                     {"65536", -1},    {"-1", -1}, {"88x9", -1},     {"000018890", -1}};
  // Blanks around a number are ignored and an empty value means the default 8889. 65535 is the
  // highest port taken; "000018890" is refused although it would read as 18890.
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Value);
    TSettingsFile S(std::string("GoogleDriveCallbackPort=") + C.Value + "\n");
    try {
      TOrbGoogleDriveGlueClass D(nullptr, nullptr);
      EXPECT_EQ(D.FCallBackPort, C.Port);
    } catch (const EQVFTPErrorDoNotRetry& E) {
      EXPECT_EQ(C.Port, -1) << UTF8Encode(E.Message());
      EXPECT_NE(UTF8Encode(E.Message()).find("GoogleDriveCallbackPort"), std::string::npos);
      EXPECT_NE(UTF8Encode(E.Message()).find(C.Value), std::string::npos);
    }
  }
}

} // namespace
