#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "DateUtils.h"
#include "QVUtilsDates.h"
#include "SyncProfileInfoClass.h"
#include "SyncProfileStorage.h"
#include "SyncProtocolSharedTypes.h"
#include "SysUtils.h"
#include "UserIO.h"

#include "../SyncProfileInfoTestSupport.h"

TEST(ProfileSettingTable, RowsNamesAndShortNames) {
  TableProfile P;
  ASSERT_EQ(P.FieldCount(), 323);
  std::set<std::string> Names, Shorts;
  int WithShort = 0;
  for (int32_t i = 0; i < P.FieldCount(); ++i) {
    const auto& F = P.FieldInfo(i);
    EXPECT_TRUE(Names.insert(S(UpperCase(F.FName))).second) << S(F.FName);
    EXPECT_NE(F.FAddress, nullptr) << S(F.FName);
    if (F.HasShortName()) {
      ++WithShort;
      EXPECT_TRUE(Shorts.insert(S(UpperCase(F.FShortName))).second) << S(F.FShortName);
    }
  }
  EXPECT_EQ(WithShort, 80);
  for (const auto& Sh : Shorts)
    EXPECT_EQ(Names.count(Sh), 0u) << Sh;
  // Rows in registration order, with their categories.
  EXPECT_EQ(S(P.FieldInfo(0).FName), "Name");
  EXPECT_EQ(S(P.FieldInfo(12).FName), "Ravelmark");
  EXPECT_EQ(S(P.FieldInfo(316).FName), "EncryptExistingNames");
  EXPECT_EQ(S(P.FieldInfo(222).FCategory), "Ravelmark");
  EXPECT_EQ(S(P.FieldInfo(271).FName), "KeepMultipleVersions");
  // A short name is found only by ChangeField, never as a setting name.
  EXPECT_EQ(P.IndexOfFieldName(u"Sub"), -1);
  EXPECT_EQ(P.IndexOfShortName(u"sub"), P.IndexOfFieldName(u"subfolders"));
}

TEST(ProfileSettingTable, RegistrationsNest) {
  tSyncProfileInfo P;
  P.RegisterTheFields();
  P.RegisterTheFields();
  P.FreeTheFields();
  EXPECT_EQ(P.FieldCount(), 323);
  EXPECT_TRUE(P.ChangeField(u"MaxVersions", u"7"));
  P.FreeTheFields();
  EXPECT_FALSE(P.FieldsRegistered());
  EXPECT_EQ(P.FieldCount(), 0);
  EXPECT_EQ(P.MaxVersions, 7);
}

// Every setting set by its name, by its short name and by its name in lower
// case reads back as the text it was given, and the fixture's values all
// differ from the defaults; a second profile set from the first one's texts
// gives the same texts again.
TEST(ProfileSettingTable, EverySettingByNameAndShortNameRoundTrips) {
  WarningCatcher W;
  TableProfile A;
  std::vector<UnicodeString> Want(static_cast<size_t>(A.FieldCount()));
  for (int32_t i = 0; i < A.FieldCount(); ++i) {
    const auto& F = A.FieldInfo(i);
    Want[static_cast<size_t>(i)] = NonDefaultText(F, i);
    EXPECT_TRUE(A.FieldDiffersFromDefault(Want[static_cast<size_t>(i)], i)) << S(F.FName);
    ASSERT_TRUE(A.ChangeField(F.FName, Want[static_cast<size_t>(i)])) << S(F.FName);
  }
  for (int32_t i = 0; i < A.FieldCount(); ++i)
    EXPECT_EQ(S(A.Text(i)), S(Want[static_cast<size_t>(i)])) << S(A.FieldInfo(i).FName);

  for (bool ByShort : {true, false}) {
    TableProfile B;
    B.SetDefaultsFromFieldInfoTable();
    for (int32_t i = 0; i < B.FieldCount(); ++i) {
      const auto& F = B.FieldInfo(i);
      const UnicodeString Key = ByShort ? F.FShortName : LowerCase(F.FName);
      ASSERT_TRUE(B.ChangeField(Key, A.Text(i))) << S(Key);
    }
    for (int32_t i = 0; i < B.FieldCount(); ++i)
      EXPECT_EQ(S(B.Text(i)), S(Want[static_cast<size_t>(i)]))
          << S(B.FieldInfo(i).FName) << (ByShort ? " by short name" : " by name");
  }
  EXPECT_TRUE(W.Seen.empty()) << S(W.Seen.front());

  // Back to the defaults: every row reads its default text again (the rows
  // without a default keep what they hold, as the records and dates do).
  A.SetDefaultsFromFieldInfoTable();
  for (int32_t i = 0; i < A.FieldCount(); ++i) {
    const auto& F = A.FieldInfo(i);
    if (F.FDefault.empty() || F.FType == qvTypeDate || F.FType == qvtypeTime) continue;
    EXPECT_EQ(S(A.Text(i)), S(F.FDefault)) << S(F.FName);
  }
}

TEST(ProfileSettingTable, FieldsBehindTheNames) {
  TableProfile P;
  struct Case {
    const char16_t* Name;
    const char16_t* Value;
    bool Answer;
  };
  const Case Cases[] = {
      {u"maxversions", u"5", true},         {u"Sub", u"No", true},
      {u"NoSuchSetting", u"1", false},      {u"Smart", u"Yes", true},
      {u"Disabled", u"yes", true},          {u"EmailFilesOverride", u"maybe", true},
      {u"MoveMode", u"mmMoveNormal", true}, {u"SizeConfl", u"scaBogus", true},
      {u"Weekdays", u"MTW", true},          {u"SecurityFlag", u"65", true}};
  P.SecurityFlag = 0x1200;
  P.SizeConflictAction = scaCopyLargerFile;
  for (const auto& C : Cases)
    EXPECT_EQ(P.ChangeField(C.Name, C.Value), C.Answer) << S(C.Name);
  EXPECT_EQ(P.MaxVersions, 5);
  EXPECT_FALSE(P.Subfolders);
  EXPECT_TRUE(P.UseReferenceList);
  EXPECT_FALSE(P.Disabled) << "only \"Yes\" is true";
  EXPECT_EQ(P.EmailFilesOverride, cbGrayed);
  EXPECT_EQ(P.MoveFilesMode, mmMoveNormal);
  EXPECT_EQ(P.SizeConflictAction, scaCopyLargerFile) << "an unknown name changes nothing";
  EXPECT_EQ(P.TimeWindow.Weekdays, 0) << "not seven letters: the empty set";
  EXPECT_EQ(P.SecurityFlag, 0x1241) << "only the lowest byte is the setting's";
  EXPECT_EQ(S(P.Text(u"SecurityFlag")), "65");

  // Booleans stored in an enumeration field.
  ASSERT_TRUE(P.ChangeField(u"BinComp", u"Yes"));
  EXPECT_EQ(P.BinaryCompMode, bcmStandard);
  EXPECT_EQ(S(P.Text(u"BinaryCompMode")), "Yes");
  // The second of two conditions is enough for a row to be in force.
  const auto& WaitRow = P.FieldInfo(P.IndexOfFieldName(u"WaitMinutes"));
  P.Wait = false;
  P.TolerateDisconnections = false;
  EXPECT_FALSE(WaitRow.InForce());
  P.TolerateDisconnections = true;
  EXPECT_TRUE(WaitRow.InForce());
  EXPECT_TRUE(P.FieldInfo(0).InForce());
}

TEST(ProfileSettingTable, ConversionErrorsAreReportedAndKeepTheValue) {
  TableProfile P;
  {
    WarningCatcher W;
    P.SecurityFlag = 64;
    P.MaxVersions = 3;
    EXPECT_TRUE(P.ChangeField(u"SecurityFlag", u"300"));
    EXPECT_TRUE(P.ChangeField(u"MaxVersions", u"3x"));
    EXPECT_TRUE(P.ChangeField(u"MaxVersions", u"99999999999"));
    EXPECT_EQ(P.SecurityFlag, 64);
    EXPECT_EQ(P.MaxVersions, 3);
    ASSERT_EQ(W.Seen.size(), 3u);
    EXPECT_EQ(S(W.Seen[0]).rfind("Error with field SecurityFlag, value \"300\": ", 0), 0u)
        << S(W.Seen[0]);
  }
  P.RaiseAllExceptions = true;
  try {
    P.ChangeField(u"DelDelay", u"soon");
    ADD_FAILURE() << "no exception";
  } catch (const Exception& E) {
    EXPECT_EQ(S(E.Message()).rfind("Error with field DelDelay, value \"soon\": ", 0), 0u);
  }
  EXPECT_EQ(P.DeletionDelay, 14.0);
}

TEST(ProfileSettingTable, DatesTimesAndRecords) {
  TableProfile P;
  const int32_t MinDate = P.IndexOfFieldName(u"MinDate");
  bool IsXML = true;
  P.SetDefaultsFromFieldInfoTable();
  EXPECT_EQ(S(P.GetFieldValueText(MinDate, true, false, false, IsXML)), "!2");
  EXPECT_FALSE(IsXML);
  EXPECT_EQ(S(P.GetFieldValueText(P.IndexOfFieldName(u"MaxDate"), true, false, false, IsXML)),
            "!109574");
  P.ChangeField(u"MinDate", u"!abc");
  EXPECT_EQ(P.MinDate, 2.0);
  P.MinDate = 0;
  EXPECT_EQ(S(P.Text(MinDate)), "");
  P.MinDate = 40000;
  P.ChangeField(u"MinDate", u"");
  EXPECT_EQ(P.MinDate, 40000.0) << "empty text keeps the stored date";
  P.ChangeField(u"MinDate", u"\"!41000\"");
  EXPECT_EQ(P.MinDate, 41000.0);

  P.MustBeVol = u"BACKUP";
  P.ChangeField(u"RightVolumeMustBe", u"");
  EXPECT_EQ(S(P.MustBeVol), "");

  // Records of a local side are not written, and empty text keeps them.
  P.StoredLeftPath = u"/home/u/left";
  P.LeftFTPSettings.FTPPort = 2121;
  EXPECT_EQ(S(P.Text(u"LeftFTPSettings")), "");
  EXPECT_EQ(S(P.Text(u"AdvancedSSHSettings")), "");
  EXPECT_TRUE(P.ChangeField(u"LeftFTPSettings", u""));
  EXPECT_EQ(P.LeftFTPSettings.FTPPort, 2121);

  // Paths and passwords are written without secrets unless asked for.
  P.ChangeField(u"Left", u"sftp://me:secret@127.0.0.1/data");
  P.ChangeField(u"EncrPass", u"phrase");
  EXPECT_EQ(S(P.Text(P.IndexOfFieldName(u"LeftPath"), false)).find("secret"), std::string::npos);
  EXPECT_EQ(S(P.Text(P.IndexOfFieldName(u"EncryptionPassword"), false)), "");
  EXPECT_EQ(S(P.Text(P.IndexOfFieldName(u"EncryptionPassword"), true)), "phrase");

  // Additional times are written only while a switch is on.
  EXPECT_EQ(S(P.Text(u"AdditionalTimes")), "");
  EXPECT_EQ(S(P.Text(u"UseAdditionalTimes")), "");
  P.ChangeField(u"UseAdditionalTimes", u"NYNN");
  EXPECT_TRUE(P.UseAdditionalTimes[2]);
  EXPECT_EQ(S(P.Text(u"UseAdditionalTimes")), "NYNN");
  P.ChangeField(u"AdditionalTimes", u"abc");
  EXPECT_EQ(S(P.Text(u"Weekdays")), "MTWTFSS");
}

// The SSH options are written while a side's protocol runs over SSH (SFTP,
// SCP and the shell: 3, 11, 12), on either side, and for no other number.
TEST(ProfileSettingTable, SSHOptionsWrittenForTheProtocolsOverSSH) {
  for (int32_t M = 0; M <= 17; ++M) {
    SCOPED_TRACE(M);
    const bool OverSSH = M == 3 || M == 11 || M == 12;
    for (const bool Right : {false, true}) {
      TableProfile P;
      P.SetDefaultsFromFieldInfoTable();
      (Right ? P.StoredRightPath : P.StoredLeftPath) = u"ftp://127.0.0.1/data/";
      (Right ? P.RightFTPSettings : P.LeftFTPSettings).FTPMethod = M;
      EXPECT_EQ(!S(P.Text(u"AdvancedSSHSettings")).empty(), OverSSH) << Right;
    }
  }
}

TEST(ProfileSettingTable, DifferenceFromDefault) {
  TableProfile P;
  const int32_t Masks = P.IndexOfFieldName(u"FileMasks");
  const int32_t Excl = P.IndexOfFieldName(u"ExcludeFileMasks");
  const int32_t Name = P.IndexOfFieldName(u"Name");
  struct Case {
    int32_t Row;
    const char16_t* Value;
    bool Differs;
  };
  const Case Cases[] = {
      {Masks, u"(alle)", false}, {Masks, u"", false},  {Masks, u"*.txt", true}, {Excl, u"", false},
      {Excl, u"(keine)", false}, {Excl, u"*.o", true}, {Name, u"\"\"", false},  {Name, u"x", true}};
  for (const auto& C : Cases)
    EXPECT_EQ(P.FieldDiffersFromDefault(C.Value, C.Row), C.Differs) << S(C.Value);
  EXPECT_EQ(S(tSyncProfileInfo::WithoutEnclosingQuotes(u"\"")), "\"");
  EXPECT_EQ(S(tSyncProfileInfo::WithoutEnclosingQuotes(u"\"a b\"")), "a b");
  EXPECT_EQ(S(tSyncProfileInfo::SFTPVersionsText(0x58)), "346");
}
