/*
 * Checks which configuration OpenINIFile chooses and what it leaves in the globals
 * ConfigurationFileName, PrefsLocationCode, UsingIniFile and QVUseIniWrite. The fixture moves the
 * program, shared and home folders and both registry stores into one temporary folder; a test then
 * writes files and registry values, opens, and compares. The precedence tested is "/INI=", the
 * service's location, the stored codes, then the first existing file in the program, user and
 * shared folders. All of this is process-wide state, so registry values are written before the
 * cache is dropped, and settings are closed between stages and at teardown.
 */
#include <sys/stat.h>

#include <filesystem>

#include "AppTestSupport.h"
#include "CommandLine.h"
#include "ConfigLocation.h"
#include "QVUtilsConfig.h"
#include "Registry.h"
#include "ServiceQueries.h"

namespace {

class AppConfigLocation : public ::testing::Test {
protected:
  // The home folder starts without a ".config", which lets a test prove that reading creates
  // nothing.
  void SetUp() override {
    for (const char* d : {"prog", "home", "shared", "user-reg", "machine-reg"})
      mkdir(Tmp.File(d).c_str(), 0700);
    SetProgramFolderForTests(UTF8Decode(Tmp.File("prog")));
    SetSharedDataFolderForTests(UTF8Decode(Tmp.File("shared")));
    RegStoreSetFolders(UTF8Decode(Tmp.File("user-reg")), UTF8Decode(Tmp.File("machine-reg")));
    RegStoreDropCache();
    setenv("HOME", Tmp.File("home").c_str(), 1);
    // Without this variable the user's configuration folder is "$HOME/.config", which is what User
    // is built on.
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("QUORVANTA_HOME");
  }
  void TearDown() override {
    // Closes the settings first, while the folders they were opened from are still set.
    DoneQVUtilsSettings();
    SetProgramFolderForTests(UnicodeString());
    SetSharedDataFolderForTests(UnicodeString());
    RegStoreSetFolders(UnicodeString(), UnicodeString());
    RegStoreDropCache();
  }
  // Creates the key if it is missing. A failed ASSERT here ends only this helper, not the test
  // that called it.
  void Reg(HKEY Root, const char16_t* Name, const UnicodeString& Value) {
    TRegistry R;
    R.SetRootKey(Root);
    ASSERT_TRUE(R.OpenKey(u"Software\\Quorvanta", true));
    R.WriteString(Name, Value);
  }
  // The default state stands for a command that only reads. Exceptions pass through to the caller,
  // and an empty result means the registry is used, not a file.
  std::string Open(const TCommandLineState& S = TCommandLineState()) {
    OpenINIFile(S, false, false);
    return UTF8Encode(ConfigurationFileName);
  }
  // Must stay declared before User, whose initializer calls Tmp.File: members are initialized in
  // the order of declaration.
  TempDir Tmp{"qvcfgloc"};
  EnvVarScope Home{"HOME"}, Xdg{"XDG_CONFIG_HOME"}, QHome{"QUORVANTA_HOME"};
  const std::string User = Tmp.File("home") + "/.config/quorvanta/Quorvanta.ini";
};

// The steps build on each other: each adds a file that must win over those already there, so their
// order matters.
TEST_F(AppConfigLocation, NothingStoredTakesTheFirstExistingFile) {
  // Nothing anywhere: a command that only reads finds none and makes none;
  // one that stores makes the user's file.
  try {
    Open();
    ADD_FAILURE() << "opened a configuration that does not exist";
  } catch (const Exception& E) {
    EXPECT_NE(UTF8Encode(E.Message()).find(User + ": the configuration file does not exist"),
              std::string::npos)
        << UTF8Encode(E.Message());
  }
  struct stat St;
  // Not even the ".config" folder may appear after a command that only reads.
  EXPECT_NE(::lstat(Tmp.File("home/.config").c_str(), &St), 0);
  TCommandLineState Storing;
  // This flag marks a command that stores, which is allowed to create the missing file.
  Storing.SetRequested = true;
  EXPECT_EQ(Open(Storing), User);
  EXPECT_EQ(PrefsLocationCode, u"2");
  EXPECT_TRUE(UsingIniFile);
  ASSERT_EQ(::stat(User.c_str(), &St), 0);
  // The mask drops the file type and keeps all permission bits, so the new file must be readable
  // and writable by its owner only.
  EXPECT_EQ(St.st_mode & 07777, 0600u);
  DoneQVUtilsSettings();
  // A shared file only.
  unlink(User.c_str());
  WriteFileText(Tmp.File("shared/Quorvanta.ini"), "[Main]\r\n");
  EXPECT_EQ(Open(), Tmp.File("shared/Quorvanta.ini"));
  // The codes seen here are "1" for the program folder, "2" for the user's file and "A" for the
  // shared one.
  EXPECT_EQ(PrefsLocationCode, u"A");
  // The user's wins over the shared one.
  WriteFileText(User, "[Main]\r\n");
  EXPECT_EQ(Open(), User);
  // The program folder's wins over both, and the name looked for is the
  // name opened.
  WriteFileText(Tmp.File("prog/Quorvanta.ini"), "[Main]\r\n");
  WriteFileText(Tmp.File("prog/QuorvantaCL.ini"), "[Main]\r\n");
  EXPECT_EQ(Open(), Tmp.File("prog/Quorvanta.ini"));
  EXPECT_EQ(PrefsLocationCode, u"1");
  unlink(Tmp.File("prog/Quorvanta.ini").c_str());
  // QuorvantaCL.ini is still in the folder, so this also shows that the PRO name is preferred to
  // the CL one.
  WriteFileText(Tmp.File("prog/QuorvantaPRO.ini"), "[Main]\r\n");
  EXPECT_EQ(Open(), Tmp.File("prog/QuorvantaPRO.ini"));
}

TEST_F(AppConfigLocation, StoredCodesDecide) {
  // Every candidate file exists from the start, so only the stored value can decide between them.
  WriteFileText(Tmp.File("prog/Quorvanta.ini"), "[Main]\r\n");
  std::filesystem::create_directories(Tmp.File("home/.config/quorvanta"));
  WriteFileText(User, "[Main]\r\n");
  WriteFileText(Tmp.File("shared/Quorvanta.ini"), "[Main]\r\n");
  WriteFileText(Tmp.File("v5.ini"), "[Main]\r\n");
  struct {
    const char* What;
    HKEY Root;
    const char16_t* Name;
    std::string Value;
    std::string Want; // empty: the registry, no file
  } cases[] = {
      {"machine-wide path", HKEY_LOCAL_MACHINE, u"PreferencesV5", Tmp.File("v5.ini"),
       Tmp.File("v5.ini")},
      {"user's code 2", HKEY_CURRENT_USER, u"Preferences", "2", User},
      {"user's code 0: the registry", HKEY_CURRENT_USER, u"Preferences", "0", ""},
      {"user's code A", HKEY_CURRENT_USER, u"Preferences", "A", Tmp.File("shared/Quorvanta.ini")},
      {"user's code 1", HKEY_CURRENT_USER, u"Preferences", "1", Tmp.File("prog/Quorvanta.ini")},
  };
  for (const auto& c : cases) {
    // Both values are emptied before each row; otherwise the first row's machine-wide path would
    // still be stored during the later rows.
    Reg(HKEY_LOCAL_MACHINE, u"PreferencesV5", u"");
    Reg(HKEY_CURRENT_USER, u"Preferences", u"");
    Reg(c.Root, c.Name, UTF8Decode(c.Value));
    RegStoreDropCache();
    EXPECT_EQ(Open(), c.Want) << c.What;
    EXPECT_EQ(bool(UsingIniFile), !c.Want.empty()) << c.What;
    // The write object must exist exactly when a file is in use, so it is null for code "0".
    EXPECT_EQ(QVUseIniWrite != nullptr, !c.Want.empty()) << c.What;
  }
  // "/INI=" wins over every stored code.
  TCommandLineState S;
  // The last row's code "1" is still stored and names the program folder's file, so "/INI=" has
  // something to override.
  S.INIPathGiven = true;
  S.INIPath = UTF8Decode(Tmp.File("given.ini"));
  WriteFileText(Tmp.File("given.ini"), "[Main]\r\n");
  EXPECT_EQ(Open(S), Tmp.File("given.ini"));
  EXPECT_EQ(PrefsLocationCode, u"C");
}

TEST_F(AppConfigLocation, SharedFileThatCannotBeMadeFallsBackToTheUsers) {
  // A plain file where a parent folder is needed: nothing can be created below "blocker", even by
  // a privileged user.
  WriteFileText(Tmp.File("blocker"), "x");
  SetSharedDataFolderForTests(UTF8Decode(Tmp.File("blocker/shared")));
  Reg(HKEY_CURRENT_USER, u"Preferences", u"A");
  RegStoreDropCache();
  std::filesystem::create_directories(Tmp.File("home/.config/quorvanta"));
  WriteFileText(User, "[Main]\r\n");
  EXPECT_EQ(Open(), User);
  // The code tells the location really used, not the stored "A".
  EXPECT_EQ(PrefsLocationCode, u"2");
}

// A stored location whose file is gone: a command that only reads names it
// and makes nothing, one that stores makes it.
TEST_F(AppConfigLocation, AStoredLocationWhoseFileIsGoneIsNamedNotMade) {
  const std::string Gone = Tmp.File("gone.ini");
  Reg(HKEY_LOCAL_MACHINE, u"PreferencesV5", UTF8Decode(Gone));
  RegStoreDropCache();
  try {
    Open();
    ADD_FAILURE() << "opened a configuration that is gone";
  } catch (const Exception& E) {
    EXPECT_NE(UTF8Encode(E.Message()).find(Gone + ": the configuration file does not exist"),
              std::string::npos)
        << UTF8Encode(E.Message());
  }
  EXPECT_FALSE(std::filesystem::exists(Gone));
  TCommandLineState Storing;
  // A profile verb that stores counts like SetRequested above and may create the file, at the
  // stored path and not at the user's default.
  Storing.VerbAdd = true;
  EXPECT_EQ(Open(Storing), Gone);
  EXPECT_TRUE(std::filesystem::exists(Gone));
}

TEST_F(AppConfigLocation, FailuresNameTheFile) {
  TCommandLineState S;
  S.INIPathGiven = true;
  // The folder "none" is never made. The message must carry the full path, so that the user can
  // see which file was meant.
  S.INIPath = UTF8Decode(Tmp.File("none/q.ini"));
  try {
    Open(S);
    ADD_FAILURE() << "opened a file in a missing folder";
  } catch (const Exception& E) {
    EXPECT_NE(UTF8Encode(E.Message()).find(Tmp.File("none/q.ini")), std::string::npos);
  }
  // INIPathGiven is still true, so a switch without a path must fail and not fall back to another
  // location.
  S.INIPath.clear();
  EXPECT_THROW(Open(S), Exception);
}

// The service's own location, machine-wide, wins over the stored codes
// unless "/INI=" names a file.
TEST_F(AppConfigLocation, TheServicesPreferencesPathWinsUnlessAnIniIsGiven) {
  // Resets the globals the fixture's TearDown doesn't touch. As a destructor it also runs when an
  // exception leaves the test early.
  struct TServicePrefsReset {
    ~TServicePrefsReset() {
      ServiceLocationCode.clear();
      ServiceConfigPath.clear();
      SettingsRegistryKey = u"Software\\Quorvanta";
    }
  } Reset;
  WriteFileText(Tmp.File("svc.ini"), "[Main]\r\n");
  WriteFileText(Tmp.File("v5.ini"), "[Main]\r\n");
  Reg(HKEY_LOCAL_MACHINE, u"PreferencesV5", UTF8Decode(Tmp.File("v5.ini")));
  // A decoy: the same value name in the user's store must not be taken for the service's path,
  // which is read machine-wide.
  Reg(HKEY_CURRENT_USER, u"PrefsPathV4", u"/not/this/one.ini");
  RegStoreDropCache();
  // Nothing for the service: the stored codes decide.
  ReadServicePreferencesPath();
  EXPECT_TRUE(ServiceLocationCode.empty());
  EXPECT_TRUE(ServiceConfigPath.empty());
  EXPECT_EQ(SettingsRegistryRoot, HKEY_CURRENT_USER);
  EXPECT_EQ(Open(), Tmp.File("v5.ini"));
  DoneQVUtilsSettings();
  Reg(HKEY_LOCAL_MACHINE, u"PreferencesV4", u"1");
  // Code and path are stored together, and the path decides the file: svc.ini is opened under code
  // "1", ahead of the v5.ini still stored.
  Reg(HKEY_LOCAL_MACHINE, u"PrefsPathV4", UTF8Decode(Tmp.File("svc.ini")));
  RegStoreDropCache();
  ReadServicePreferencesPath();
  EXPECT_EQ(ServiceLocationCode, u"1");
  EXPECT_EQ(UTF8Encode(ServiceConfigPath), Tmp.File("svc.ini"));
  EXPECT_EQ(SettingsRegistryRoot, HKEY_CURRENT_USER);
  EXPECT_EQ(Open(), Tmp.File("svc.ini"));
  EXPECT_EQ(PrefsLocationCode, u"1");
  DoneQVUtilsSettings();
  TCommandLineState S;
  S.INIPathGiven = true;
  S.INIPath = UTF8Decode(Tmp.File("given.ini"));
  WriteFileText(Tmp.File("given.ini"), "[Main]\r\n");
  EXPECT_EQ(Open(S), Tmp.File("given.ini"));
  DoneQVUtilsSettings();
  // The service's code "0": its configuration is the registry.
  Reg(HKEY_LOCAL_MACHINE, u"PreferencesV4", u"0");
  // The path is emptied along with code "0". The v5.ini entry remains, so an empty name from Open
  // proves that the service's choice of the registry wins.
  Reg(HKEY_LOCAL_MACHINE, u"PrefsPathV4", u"");
  RegStoreDropCache();
  ReadServicePreferencesPath();
  EXPECT_EQ(Open(), "");
  EXPECT_FALSE(UsingIniFile);
}

} // namespace
