/*
 * Checks how the application base turns stored settings and command line state into the globals
 * the program runs with, and what it writes back to the settings. The tests share one pattern: put
 * values into the settings or the command line state, call a method of the base, then compare both
 * the globals and the stored values. Because those globals outlive a single call, several tests
 * delete a setting or reset a global between two reads so that the second one starts fresh.
 */
#include "AppSettingsTestSupport.h"
#include "CommandLine.h"
#include "QVUtils.h"
#include "QVUtilsConfig.h"
#include "SyncAppBase.h"
#include "SyncProfilePrepClass.h"
#include "SyncProfileSettingsDefaults.h"
#include "SyncProfileSharedClass.h"

namespace {

// Stubs out the export of profiles: it reports 0 and touches nothing, so the tests can create the
// base class directly.
class TTestAppBase : public tSyncAppBase {
public:
  int32_t DoExportProfiles(bool, bool, bool, const UnicodeString&, const UnicodeString&,
                           bool) override {
    return 0;
  }
};

class AppBase : public AppSettingsTest {};

TEST_F(AppBase, LogFolderFromTheCommandLineIsNotWrittenBack) {
  CommandLineState.LogPath = UTF8Decode(Tmp.File("cmdlogs"));
  TTestAppBase A;
  A.ReadConfiguration(true, true);
  EXPECT_EQ(UnicodeString(ProgramSettings.LogFolder), CommandLineState.LogPath);
  EXPECT_EQ(ProgramLogFolder, CommandLineState.LogPath);
  // The command line's folder holds for this run only; storing it would change later runs started
  // without the switch.
  EXPECT_TRUE(ReadSettingString(u"LogFolder", u"Main").empty());
}

TEST_F(AppBase, DerivedLogFolderIsWrittenBackUnlessLocked) {
  // Points the state folder into the test's temporary folder, so a run as an ordinary user leaves
  // the real one alone.
  setenv("XDG_STATE_HOME", Tmp.File("state").c_str(), 1);
  {
    TTestAppBase A;
    A.ReadConfiguration(true, true);
  }
  // Root's logs are the system's, a user's in the own state folder; the
  // configuration folder holds none.
  const std::string Want =
      geteuid() == 0 ? std::string("/var/log/quorvanta") : Tmp.File("state") + "/quorvanta";
  EXPECT_EQ(UTF8Encode(ProgramSettings.LogFolder), Want);
  EXPECT_EQ(UTF8Encode(ReadSettingString(u"LogFolder", u"Main")), Want);

  // The first pass stored the folder. Without deleting it and resetting the settings in memory,
  // the second pass could find the old value instead of deriving it again under the lock.
  DeleteSetting(u"LogFolder", u"Main");
  WriteSettingValue(u"LockLogFolder", u"1", u"Main");
  ProgramSettings = tProgramSettings();
  TTestAppBase B;
  B.ReadConfiguration(true, true);
  EXPECT_EQ(UTF8Encode(ProgramSettings.LogFolder), Want);
  EXPECT_TRUE(ReadSettingString(u"LogFolder", u"Main").empty());
}

TEST_F(AppBase, StartupOption15BecomesTen) {
  WriteSettingValue(u"StartupOptionV4", u"15", u"Main");
  TTestAppBase A;
  A.ReadConfiguration(true, true);
  EXPECT_EQ(A.SUO, u"10");
  EXPECT_EQ(ReadSettingString(u"StartupOptionV4", u"Registry"), u"10");
  // The converted 10 has its own entry in another section, which must go too, so that the 7 in
  // Main decides the second read.
  WriteSettingValue(u"StartupOptionV4", u"7", u"Main");
  DeleteSetting(u"StartupOptionV4", RegistrySectionName);
  A.ReadConfiguration(true, true);
  EXPECT_EQ(A.SUO, u"7");
}

TEST_F(AppBase, FTPTimeoutIsClamped) {
  // Timeouts are held within 5 to 6000, so 3 becomes 5 and 7000 becomes 6000; text that is no
  // number, or none, gives 60. Retries of 0, empty or "x" become 2, while 5 stays.
  struct {
    const char16_t *Timeout, *Retries;
    int32_t WantTimeout, WantRetries;
  } cases[] = {{u"3", u"0", 5, 2},
               {u"7000", u"5", 6000, 5},
               {u"abc", u"", 60, 2},
               {u"", u"x", 60, 2},
               {u"120", u"2", 120, 2}};
  for (const auto& c : cases) {
    WriteSettingValue(u"FTPTimeout", c.Timeout, u"Main");
    WriteSettingValue(u"FTPRetries", c.Retries, u"Main");
    int32_t T = 0, R = 0;
    // Starts as true so that the check for false proves the load assigns it.
    bool Rot = true;
    tSyncAppBase::LoadFTPTimeoutSettings(T, R, Rot);
    EXPECT_EQ(T, c.WantTimeout) << UTF8Encode(c.Timeout);
    EXPECT_EQ(R, c.WantRetries) << UTF8Encode(c.Retries);
    EXPECT_FALSE(Rot);
  }
  // Saving clamps as well: 1 and 1 are stored as 5 and 2.
  tSyncAppBase::SaveFTPTimeoutSettings(1, 1);
  EXPECT_EQ(ReadSettingString(u"FTPTimeout", u"Main"), u"5");
  EXPECT_EQ(ReadSettingString(u"FTPRetries", u"Main"), u"2");
}

TEST_F(AppBase, AccessDataKeyIsASettingWithTheBuiltInDefault) {
  EXPECT_EQ(AccessDataKey(), "~~%[@SPLIT@]%~~#qR#4?#mwd");
  EXPECT_EQ(AccessDataSeparator(), "~~%[@SPLIT@]%~~");
  // The password holds a two-byte UTF-8 character, which must come back from the split as one
  // UTF-16 unit.
  const AnsiString Plain = "Port=22,Host=h" + AccessDataSeparator() + "p\xc3\xa4ss";
  const AnsiString Stored = EncipherAccessData(Plain);
  EXPECT_EQ(Stored.find("p\xc3\xa4ss"), AnsiString::npos);
  WriteSettingAnsi("Full", Stored, u"Sec");
  TTestAppBase A;
  const AnsiString Back = A.ReadAccessData(u"Full", u"Sec");
  EXPECT_EQ(Back, Plain);
  UnicodeString Text, Pw;
  ASSERT_TRUE(tSyncAppBase::SplitAccessData(Back, Text, Pw));
  EXPECT_EQ(Text, u"Port=22,Host=h");
  EXPECT_EQ(Pw, u"p\u00e4ss");
  EXPECT_FALSE(tSyncAppBase::SplitAccessData("no separator", Text, Pw));
  EXPECT_TRUE(A.ReadAccessData(u"Missing", u"Sec").empty());

  // Another key in the settings: the value no longer deciphers to the text.
  WriteSettingValue(u"AccessDataKey", u"another-key-of-25-chars!!", u"Main");
  EXPECT_EQ(AccessDataKey(), "another-key-of-25-chars!!");
  AnsiString Other;
  // Deciphering with the wrong key may throw or yield other bytes. Both pass, since Other stays
  // empty after a throw.
  try {
    Other = A.ReadAccessData(u"Full", u"Sec");
  } catch (const Exception&) {
  }
  EXPECT_NE(Other, Plain);
  WriteSettingAnsi("Bad", "not hex", u"Sec");
  EXPECT_THROW(A.ReadAccessData(u"Bad", u"Sec"), Exception);
}

TEST_F(AppBase, LogOptionsResetOnlyWhenAsked) {
  TTestAppBase A;
  ProgramSettings.Logging = 3 | 256 | 16;
  A.ApplyLogOptCode(true);
  EXPECT_TRUE(LogFileListSwitch);
  EXPECT_TRUE(ProgramSettings.FAbbreviatedLogs);
  // Both option bits are gone now, yet without a reset the list switch stays on.
  ProgramSettings.Logging = 3;
  A.ApplyLogOptCode(false);
  EXPECT_TRUE(LogFileListSwitch);                 // switched on only
  EXPECT_FALSE(ProgramSettings.FAbbreviatedLogs); // assigned
  A.ApplyLogOptCode(true);
  EXPECT_FALSE(LogFileListSwitch);
  // The command line's switch survives a reset.
  CommandLineState.LogList = true;
  A.ApplyLogOptCode(true);
  EXPECT_TRUE(LogFileListSwitch);
  ProgramSettings.Logging = 8192;
  A.ApplyLogOptCode(true);
  EXPECT_FALSE(ProgramSettings.FLogTimingDetails); // only with bit 5
  ProgramSettings.Logging = 8192 | 32;
  A.ApplyLogOptCode(true);
  EXPECT_TRUE(ProgramSettings.FLogTimingDetails);
  // The switch is global, so it is turned off again for the tests that follow.
  LogFileListSwitch = false;
}

TEST_F(AppBase, DatabasePathIsChosenWrittenAndMade) {
  {
    TTestAppBase A;
    A.ReadConfiguration(true, true);
  }
  // The machine's folder when it can be made.
  EXPECT_EQ(UTF8Encode(ReadSettingString(u"DatabasePath", u"Main")), Tmp.File("machine-db"));
  EXPECT_TRUE(DirectoryExistsLong(UTF8Decode(Tmp.File("machine-db"))));
  // A path already stored is kept, and its folder is made, here two levels deep.
  WriteSettingValue(u"DatabasePath", UTF8Decode(Tmp.File("db/here")), u"Main");
  TTestAppBase A;
  A.ReadConfiguration(true, true);
  EXPECT_TRUE(DirectoryExistsLong(UTF8Decode(Tmp.File("db/here"))));
}

} // namespace
