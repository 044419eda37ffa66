#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Basics.h"
#include "QVFilenameTools.h"
#include "QVIniFiles.h"
#include "QVScrambler.h"
#include "QVUtils.h"
#include "Registry.h"
#include "SyncProfileBaseClass.h"
#include "SyncProfileEvents.h"
#include "SyncProfileOptions.h"
#include "SyncProfileStorage.h"
#include "../SyncProfileTestSupport.h"
#include "TestSupport.h"
#include "TestWords.h"

namespace {

namespace fs = std::filesystem;

// Every test runs on the INI file and on the registry store.
class Storage : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    RegStoreSetFolders(UTF8Decode(Tmp.File("reguser")), UTF8Decode(Tmp.File("regmachine")));
    RegStoreDropCache();
    SettingsRegistryKey = u"Software\\QVProfileTest";
    if (UsesIni()) QVUseIniWrite = new TQVMemIniFile(UTF8Decode(IniName()), true, false);
    QVUseIniRead = nullptr;
  }
  void TearDown() override {
    DoneQVUtilsSettings();
    RegStoreSetFolders(u"", u"");
    RegStoreDropCache();
  }
  bool UsesIni() const { return GetParam(); }
  std::string IniName() const { return Tmp.File("cfg.ini"); }
  // Every byte the configuration holds on disk.
  std::string StoreBytes() const {
    if (UsesIni()) return ReadFileText(IniName());
    RegStoreDropCache();
    std::string All;
    for (const auto& E : fs::recursive_directory_iterator(Tmp.File("reguser")))
      if (E.is_regular_file()) All += E.path().string() + "\n" + ReadFileText(E.path());
    return All;
  }
  std::vector<std::string> StoreFiles() const {
    std::vector<std::string> R;
    if (UsesIni()) return {IniName()};
    for (const auto& E : fs::recursive_directory_iterator(Tmp.File("reguser")))
      if (E.is_regular_file() && E.path().extension() != ".lock") R.push_back(E.path());
    return R;
  }
  AnsiString Raw(const AnsiString& Key, const char* Section) {
    return ReadSettingAnsi2(Key, UTF8Decode(Section));
  }
  TempDir Tmp{"qv_profstore"};
};

INSTANTIATE_TEST_SUITE_P(Store, Storage, ::testing::Values(true, false),
                         [](const auto& I) { return I.param ? "Ini" : "Registry"; });

void SetSideValues(tSyncProfileBase& P) {
  P.StoredFileMasks = U("*.txt;*.doc");
  P.StoredExcludeFileMasks = U("*.tmp");
  P.StoredFolderMasks = U("Proj*");
  P.UseFolderMasks = true;
  P.SubfolderSelections = U("/srv/a\r\n/srv/b");
  P.ExecuteBefore = U("/usr/bin/true before");
  P.ExecuteAfter = U("/usr/bin/true after");
  P.IntermediateRightPath = U("/tmp/inter");
  P.SplitJobWithFolderMask = true;
  P.CharacterPoolForFolderMask = U("ABC");
  P.VSSWriters = U("writer1");
  P.SpecifyVSSWriters = true;
  P.TargetVolumeLabel = U("DISK1");
  P.LabelTargetVolume = true;
  P.UseDifferentRemoteServicePaths = true;
  P.DifferentRemoteServiceFolderL = U("/rl");
  P.DifferentRemoteServiceFolderR = U("/rr");
  P.LocalRemoteServiceFolderL = U("/ll");
  P.LocalRemoteServiceFolderR = U("/lr");
  P.RunAsUser = U("runner");
  P.RunAsPassword = U("RunPw!77");
  P.RunAsDomain = U("DOM");
  P.RestrictLeftToRight = true;
  P.Restrictions = U("r1");
  P.NameForDatabase = U("dbname");
  P.DBLeftBasePath = U("/dbl");
  P.DBRightBasePath = U("/dbr");
  P.DoMoveDeletedFilesIntoFolder = true;
  P.MoveDeletedFilesIntoFolderL = U("/deleted/l");
  P.MoveDeletedFilesIntoFolderR = U("/deleted/r");
  P.LastRunReport = U("Fertig: 3 Dateien");
  P.EncryptionPassword = U("Geheim123!");
}

TEST_P(Storage, SaveAndReloadGivesTheSameSettingsAndBytes) {
  tSyncProfileBase A(U("Job one"));
  SetEverySetting(A);
  SetSideValues(A);
  A.SaveToRegistry(true);
  const std::string First = StoreBytes();
  const AnsiString Opt1 = Raw("opt_Job one", "Profiles");
  ASSERT_EQ(Opt1.size(), 2895u);

  tSyncProfileBase B(U("Job one"));
  ASSERT_TRUE(B.ReadFromRegistry(false, false));
  EXPECT_EQ(S(B.StoredLeftPath), S(A.StoredLeftPath));
  EXPECT_EQ(S(B.StoredFileMasks), "*.txt;*.doc");
  EXPECT_EQ(S(B.StoredExcludeFileMasks), "*.tmp");
  EXPECT_EQ(S(B.StoredFolderMasks), "Proj*");
  EXPECT_EQ(S(B.SubfolderSelections), S(A.SubfolderSelections));
  EXPECT_EQ(S(B.ExecuteBefore), "/usr/bin/true before");
  EXPECT_EQ(S(B.ExecuteAfter), "/usr/bin/true after");
  EXPECT_EQ(S(B.IntermediateRightPath), "/tmp/inter");
  EXPECT_EQ(S(B.CharacterPoolForFolderMask), "ABC");
  EXPECT_EQ(S(B.VSSWriters), "writer1");
  EXPECT_EQ(S(B.TargetVolumeLabel), "DISK1");
  EXPECT_EQ(S(B.LocalRemoteServiceFolderR), "/lr");
  EXPECT_EQ(S(B.RunAsUser), "runner");
  EXPECT_EQ(S(B.RunAsPassword), "RunPw!77");
  EXPECT_EQ(S(B.RunAsDomain), "DOM");
  EXPECT_EQ(S(B.Restrictions), "r1");
  EXPECT_EQ(S(B.NameForDatabase), "dbname");
  EXPECT_EQ(S(B.DBRightBasePath), "/dbr");
  EXPECT_EQ(S(B.MoveDeletedFilesIntoFolderR), "/deleted/r");
  EXPECT_EQ(S(B.LastRunReport), "Fertig: 3 Dateien");
  EXPECT_EQ(S(B.EncryptionPassword), "Geheim123!");
  EXPECT_TRUE(B.ProfileLoadedWasUTF8Already);
  EXPECT_EQ(B.OptionsString(true), Opt1);

  B.SaveToRegistry(true);
  EXPECT_EQ(StoreBytes(), First);
}

TEST_P(Storage, DeletingAProfileLeavesTheOneWhoseNameItPrefixes) {
  tSyncProfileBase A(U("A")), A_(U("A_"));
  SetSideValues(A);
  SetSideValues(A_);
  A.StoredLeftPath = U("/a");
  A_.StoredLeftPath = U("/a_");
  // A long value of A, beyond the smallest continued piece.
  A.StoredExcludeFileMasks = UnicodeString(2500, u'x');
  A_.StoredExcludeFileMasks = U("*.keep");
  A.SaveToRegistry(true);
  A_.SaveToRegistry(true);
  // Saving A again, with a longer value, leaves A_ as it is.
  A.StoredExcludeFileMasks = UnicodeString(3000, u'y');
  A.SaveToRegistry(true);
  EXPECT_EQ(Raw("xcl_A_", "ExcludeMasks"), EncodeSettingText(U("*.keep"), 0));
  {
    tSyncProfileBase B(U("A"));
    ASSERT_TRUE(B.ReadFromRegistry(false, false));
    EXPECT_EQ(B.StoredExcludeFileMasks.size(), 3000u);
  }
  EXPECT_TRUE(DeleteProfileSettings(U("A")));
  for (const char* Key : {"opt_A", "msk_A", "epw_A", "xcl_A", "xbf_A", "rau_A", "rap_A"}) {
    const char* Section = Key[0] == 'o'                    ? "Profiles"
                          : Key[0] == 'm'                  ? "FileMasks"
                          : Key[0] == 'e'                  ? "EncryptionPasswords"
                          : Key[0] == 'x' && Key[1] == 'c' ? "ExcludeMasks"
                          : Key[0] == 'x'                  ? "ExecuteBefore"
                                                           : "RunAsUser";
    EXPECT_EQ(Raw(Key, Section), "") << Key;
  }
  // What a deletion leaves on purpose.
  EXPECT_EQ(Raw("nfb_A", "DeviatingDatabaseNames"), EncodeSettingText(U("dbname"), 0));
  tSyncProfileBase B(U("A_"));
  ASSERT_TRUE(B.ReadFromRegistry(false, false));
  EXPECT_EQ(S(B.StoredLeftPath), "/a_");
  EXPECT_EQ(S(B.StoredExcludeFileMasks), "*.keep");
  EXPECT_EQ(S(B.RunAsPassword), "RunPw!77");
  EXPECT_FALSE(DeleteProfileSettings(U("A")));
  tSyncProfileBase C(U("A"));
  EXPECT_FALSE(C.ReadFromRegistry(false, false));
}

TEST_P(Storage, PasswordsAreStoredScrambledAndNeverLogged) {
  const int32_t OldLevel = TimerLogLevel;
  TimerLogLevel = 10;
  std::string Logged;
  {
    ConsoleCapture Con;
    tSyncProfileBase A(U("Secret"));
    SetSideValues(A);
    A.StoredRightPath = U("ftp://user:ftpPw!99@host/dir");
    A.Connection1.MakeConnection = true;
    A.Connection1.Password = U("ConnPw!55");
    A.HoursOld = 400; // a clamp line while writing
    A.SaveToRegistry(true);
    tSyncProfileBase B(U("Secret"));
    ASSERT_TRUE(B.ReadFromRegistry(false, false));
    EXPECT_NE(S(B.StoredRightPath).find("ftpPw!99"), std::string::npos);
    EXPECT_EQ(S(B.Connection1.Password), "ConnPw!55");
    B.SaveSpecificFields(true, true, true, true, true);
    Logged = Con.Text();
  }
  TimerLogLevel = OldLevel;
  const std::string Bytes = StoreBytes() + Logged;
  for (const char* Pw : {"Geheim123!", "RunPw!77", "ftpPw!99", "ConnPw!55"})
    EXPECT_EQ(Bytes.find(Pw), std::string::npos) << Pw;
  for (const std::string& F : StoreFiles()) {
    struct stat St {};
    ASSERT_EQ(::stat(F.c_str(), &St), 0) << F;
    EXPECT_EQ(St.st_mode & 0777, 0600u) << F;
  }
}

TEST_P(Storage, ShortOrDamagedStoredProfilesLoadOrAreRefusedWithoutRaising) {
  tSyncProfileBase Src(U("short"));
  Src.StoredLeftPath = U("/l");
  const AnsiString Full = Src.OptionsString(false);
  for (size_t n : {size_t(1), size_t(1066), size_t(1067), size_t(1100), size_t(1167)}) {
    SCOPED_TRACE(n);
    WriteSettingAnsi("opt_short", Full.substr(0, n), U("Profiles"));
    ConsoleCapture Con;
    tSyncProfileBase P(U("short"));
    bool R = false;
    EXPECT_NO_THROW(R = P.ReadFromRegistry(false, false));
    EXPECT_EQ(R, n >= 1067);
    if (n < 1067) {
      EXPECT_NE(Con.Text().find("\"short\""), std::string::npos);
      // A refused load writes nothing back.
      EXPECT_FALSE(P.SaveSpecificFields(true, true, true, true, true));
      P.SaveToRegistry(true);
      EXPECT_EQ(Raw("opt_short", "Profiles"), Full.substr(0, n));
    } else {
      EXPECT_EQ(S(P.StoredLeftPath), "/l");
      EXPECT_FALSE(P.ProfileLoadedWasUTF8Already);
    }
  }
  // A side key that holds no scrambled value: named, its value not shown.
  tSyncProfileBase D(U("dmg"));
  D.EncryptionPassword = U("FromCell1");
  D.SaveToRegistry(true);
  WriteSettingAnsi("epw_dmg", "plain-Text-Pw", U("EncryptionPasswords"));
  ConsoleCapture Con;
  tSyncProfileBase P(U("dmg"));
  ASSERT_TRUE(P.ReadFromRegistry(false, false));
  EXPECT_EQ(S(P.EncryptionPassword), "FromCell1");
  const std::string Text = Con.Text();
  EXPECT_NE(Text.find("epw_dmg"), std::string::npos) << Text;
  EXPECT_NE(Text.find("EncryptionPasswords"), std::string::npos) << Text;
  EXPECT_EQ(Text.find("plain-Text-Pw"), std::string::npos) << Text;
}

TEST_P(Storage, ModifiedStampOnlyWhenTheStoredProfileChanges) {
  {
    // Loading fills in what a new profile leaves unset; the stored profile
    // is that loaded one.
    tSyncProfileBase A(U("stamp"));
    A.StoredLeftPath = U("/x");
    A.SaveToRegistry(true);
    tSyncProfileBase L(U("stamp"));
    ASSERT_TRUE(L.ReadFromRegistry(false, false));
    L.SaveToRegistry(true);
  }
  tSyncProfileBase B(U("stamp"));
  ASSERT_TRUE(B.ReadFromRegistry(false, false));
  const TDateTime Stamp = B.LastModified;
  EXPECT_GT(Stamp, 0);
  B.ExecuteBefore = U("/bin/echo");
  B.MaxParallelCopiers = 9;
  B.SaveToRegistry(true);
  EXPECT_EQ(B.LastModified, Stamp);
  // The stored stamp is rounded to 86.4 ms, so the new Now() can equal it:
  // a stale stamp the save must replace tells the change apart.
  B.StoredFileMasks = U("*.new");
  B.LastModified = 1;
  B.SaveToRegistry(true);
  EXPECT_GT(B.LastModified, Stamp - 1.0 / 86400) << "not stamped anew";
}

// Hand-edited configuration files.
class IniStorage : public ::testing::Test {
protected:
  void SetUp() override {
    RegStoreSetFolders(UTF8Decode(Tmp.File("reguser")), UTF8Decode(Tmp.File("regmachine")));
    RegStoreDropCache();
    QVUseIniRead = nullptr;
  }
  void TearDown() override {
    DoneQVUtilsSettings();
    RegStoreSetFolders(u"", u"");
    RegStoreDropCache();
  }
  void Open(const std::string& File) {
    QVUseIniWrite = new TQVMemIniFile(UTF8Decode(File), true, false);
  }
  TempDir Tmp{"qv_profini"};
};

TEST_F(IniStorage, APathChangedByHandIsLoaded) {
  const std::string Ini = Tmp.File("cfg.ini");
  Open(Ini);
  tSyncProfileBase A(U("Edit"));
  A.StoredLeftPath = U("/data/left");
  A.SaveToRegistry(true);
  std::string Text = ReadFileText(Ini);
  const size_t At = Text.find("/data/left");
  ASSERT_NE(At, std::string::npos);
  Text.replace(At, 10, "/data/LEFT");
  ASSERT_TRUE(WriteFileText(Ini, Text));
  tSyncProfileBase B(U("Edit"));
  ASSERT_TRUE(B.ReadFromRegistry(false, false));
  EXPECT_EQ(S(B.StoredLeftPath), "/data/LEFT");
}

TEST_F(IniStorage, FixtureOfSeveralVersionsLoads) {
  const std::string Ini = Tmp.File("profiles.ini");
  const std::string Fixture = ReadFileText(FixturePath("profiles.ini"));
  ASSERT_FALSE(Fixture.empty()) << FixturePath("profiles.ini");
  ASSERT_TRUE(WriteFileText(Ini, Fixture));
  Open(Ini);

  for (const char* Name : {"Current", "x=y"}) {
    SCOPED_TRACE(Name);
    tSyncProfileBase P(UTF8Decode(Name));
    ASSERT_TRUE(P.ReadFromRegistry(false, false));
    EXPECT_EQ(S(P.StoredLeftPath), "/home/u/docs");
    EXPECT_EQ(S(P.StoredRightPath), "/mnt/backup");
    EXPECT_TRUE(P.LeftToRight);
    EXPECT_FALSE(P.RightToLeft);
    EXPECT_EQ(P.MaxSecondsDiff, 5);
    EXPECT_EQ(P.Days, 0);
    EXPECT_EQ(P.Hours, 6);
    EXPECT_EQ(P.Mins, 30);
    EXPECT_EQ(P.HTMLParseLimit, 1000);
    EXPECT_EQ(P.TimeWindow.Weekdays, 0x21);
    EXPECT_TRUE(P.ExactMirrorDeletes);
    EXPECT_EQ(P.ScanningThreads, 4);
    EXPECT_TRUE(P.ProfileLoadedWasUTF8Already);
  }
  {
    tSyncProfileBase P(U("Current"));
    ASSERT_TRUE(P.ReadFromRegistry(false, false));
    EXPECT_EQ(S(P.StoredFileMasks), "*.txt");
  }
  {
    tSyncProfileBase P(U("OldBlank"));
    ASSERT_TRUE(P.ReadFromRegistry(false, false));
    EXPECT_EQ(S(P.StoredLeftPath), "/old/left");
    EXPECT_EQ(P.MaxSecondsDiff, 10);
    EXPECT_TRUE(P.Subfolders);
    EXPECT_FALSE(P.RightToLeft);
    EXPECT_FALSE(P.ScheduledNormally); // cleared for strings before "?"
    EXPECT_TRUE(P.WarnReadOnly && P.WarnLarger && P.WarnNewer && P.WarnDeletions);
    EXPECT_TRUE(P.WarnMoving && P.RemoveEmptyFolders && P.DecryptR2L);
    EXPECT_TRUE(P.CheckExistenceDuringCopying);
    EXPECT_EQ(P.WarnDeleting, 10);
    EXPECT_EQ(P.TimeWindow.Weekdays, 0x7F);
    EXPECT_EQ(P.SSHOpt.CompressionLevel, 9);
    EXPECT_EQ(P.VolumeShadowMode, vsLocked);
    EXPECT_FALSE(P.ProfileLoadedWasUTF8Already);
  }
  {
    tSyncProfileBase P(U("VersionG"));
    ASSERT_TRUE(P.ReadFromRegistry(false, false));
    EXPECT_EQ(S(P.StoredLeftPath), "/g/left");
    EXPECT_EQ(S(P.StoredFileMasks), "*.doc");
    EXPECT_EQ(S(P.StoredExcludeFileMasks), "*.tmp");
    EXPECT_TRUE(P.Disabled);
    EXPECT_TRUE(P.TimeWindow.UseTimeWindow);
    EXPECT_EQ(P.ScanningThreads, 0);
    EXPECT_EQ(P.OverrideRecipients, "ops@example.com");
    EXPECT_EQ(P.TimeWindow.Weekdays, 0x21);
  }
  {
    tSyncProfileBase P(U("VersionCaret"));
    ASSERT_TRUE(P.ReadFromRegistry(false, false));
    EXPECT_EQ(S(P.StoredLeftPath), "ftp://example.org/in");
    EXPECT_EQ(P.LeftFTPSettings.FTPMethod, 3);
    EXPECT_EQ(P.LeftFTPSettings.SSHAuth, 1);
    EXPECT_EQ(P.LeftFTPSettings.FTPPort, 2022);
    EXPECT_EQ(P.LeftFTPSettings.FTPFlags, 5);
    EXPECT_TRUE(P.LeftFTPSettings.PassiveMode);
    EXPECT_FALSE(P.CopyADS);
    EXPECT_EQ(P.ScanningThreads, 6);
    EXPECT_TRUE(P.ConflictsAddNumber);
    EXPECT_FALSE(P.UseGlobalExclusions);
  }
}

} // namespace
