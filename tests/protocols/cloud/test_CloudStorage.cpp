// The storage core's own rules: cloud IDs, name equality, temporary upload
// names, the progress handler, the session and the settings it takes.
#include <gtest/gtest.h>

#include "CloudTestSupport.h"
#include "QVWideStrings.h"

namespace {

using namespace cloud_test;

struct TCaseSensitiveScope {
  explicit TCaseSensitiveScope(bool On) : Old(GetCaseSensitiveMode()) { SetCaseSensitiveMode(On); }
  ~TCaseSensitiveScope() { SetCaseSensitiveMode(Old); }
  bool Old;
};

TEST(CloudStorage, CloudIDsNameServiceUserAndEdition) {
  TTestDrive D;
  TSessionData S;
  EXPECT_EQ(UTF8Encode(D.GetCloudID()), "TestCloud");
  D.SetSessionData(&S);
  EXPECT_EQ(UTF8Encode(D.GetCloudID()), "TestCloud");
  S.Username = u"bob@example.com";
  EXPECT_EQ(UTF8Encode(D.GetCloudID()), "TestCloud_bob@example.com");
  BrandedEdition = true;
  EXPECT_EQ(UTF8Encode(D.GetCloudID()), "TestCloud_bob@example.com_B");
  S.Username.clear();
  EXPECT_EQ(UTF8Encode(D.GetCloudID()), "TestCloud_B");
  BrandedEdition = false;
}

TEST(CloudStorage, NamesCompareByTheDrivesCaseRule) {
  TTestDrive D;
  const UnicodeString Composed = UTF8Decode("caf\xC3\xA9.txt");
  const UnicodeString Decomposed = UTF8Decode("cafe\xCC\x81.txt");
  {
    TCaseSensitiveScope Off(false);
    EXPECT_TRUE(D.CompareItemName(u"Report.TXT", u"report.txt"));
    EXPECT_TRUE(D.CompareItemName(Composed, Decomposed));
    EXPECT_FALSE(D.CompareItemName(u"a.txt", u"b.txt"));
  }
  {
    TCaseSensitiveScope On(true);
    EXPECT_FALSE(D.CompareItemName(u"Report.TXT", u"report.txt"));
    // Two spellings are two names, as on the local side.
    EXPECT_FALSE(D.CompareItemName(Composed, Decomposed));
    EXPECT_TRUE(D.CompareItemName(u"same", u"same"));
    D.cIncompatibleWithCaseSensitivityMode = true;
    EXPECT_TRUE(D.CompareItemName(u"Report.TXT", u"report.txt"));
  }
}

TEST(CloudStorage, TemporaryUploadNames) {
  const std::string Guid = "{01234567-89AB-CDEF-0123-456789ABCDEF}";
  struct {
    std::string Name;
    bool Temp;
  } Cases[] = {
      {"_" + std::string(19, 'x') + "_quorvanta", true},
      {"_" + std::string(18, 'x') + "_quorvanta", false},
      {"a" + std::string(19, 'x') + "_quorvanta", false},
      {"_" + std::string(19, 'x') + "_quorvanta.txt", false},
      {Guid + "_$quorvanta", true},
      {Guid + ".$quorvanta", true},
      {"x" + Guid.substr(1) + ".$quorvanta", false},
      {"{short}.$quorvanta", false},
      // "_quorvanta" anywhere decides, also before a GUID ending.
      {"{" + std::string(19, 'y') + "_quorvanta" + Guid.substr(1) + ".$quorvanta", false},
      {"report.txt", false},
      {"", false},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(TCustomCloudStorage::IsTempUploadName(UTF8Decode(C.Name)), C.Temp) << C.Name;
}

TEST(CloudStorage, ProgressIsReportedPastTheFirstBlockForEitherTransport) {
  for (bool OwnSession : {false, true}) {
    TRecordingLink Link;
    TTestDrive D(&Link);
    D.SetUseWinInet(OwnSession);
    // The thread-object transport reports each block, the own session the total.
    const char16_t* Steps[] = {u"30000", u"30000", u"30000"};
    const char16_t* Totals[] = {u"30000", u"60000", u"90000"};
    for (int I = 0; I < 3; ++I) {
      D.ProcessSocketStatusGUI(&D, HR_ReadCount, OwnSession ? Totals[I] : Steps[I]);
      EXPECT_EQ(Link.Work.empty(), I < 2) << OwnSession << I;
    }
    ASSERT_EQ(Link.Work.size(), 1u);
    EXPECT_EQ(Link.Work[0], 90000);
    D.AddToWriteProgress = 1000;
    D.ProcessSocketStatusGUI(&D, HR_WriteCount, u"70000");
    EXPECT_EQ(Link.Work.back(), 71000);
    D.ProcessSocketStatusGUI(&D, HR_Connect, u"");
    EXPECT_EQ(Link.mBytesRead, 0);
    EXPECT_EQ(Link.mBytesWritten, 0);
    D.ProcessSocketStatusGUI(&D, HR_Wait, u"5 s");
    ASSERT_FALSE(Link.StatusLines().empty());
    EXPECT_EQ(Link.StatusLines().back(), "Waiting: 5 s");
  }
}

TEST(CloudStorage, APartialDownloadEndsWhereProgressIsReported) {
  TRecordingLink Link;
  TTestDrive D(&Link);
  TCloudHost::PartialDownloadLimit = [] { return int64_t(10000); };
  D.ProcessSocketStatusGUI(&D, HR_ReadCount, u"40000");
  EXPECT_THROW(D.ProcessSocketStatusGUI(&D, HR_ReadCount, u"40000"), EQVFTPPartialDownloadComplete);
  TCloudHost::PartialDownloadLimit = nullptr;
}

TEST(CloudStorage, AnAbortStopsATransferAtItsNextEvent) {
  TRecordingLink Link;
  TTestDrive D(&Link);
  TCloudHost::AbortRequested = [] { return true; };
  EXPECT_NO_THROW(D.ProcessSocketStatusGUI(&D, HR_SocketClose, u""));
  EXPECT_NO_THROW(D.ProcessSocketStatusGUI(&D, HR_Error, u""));
  try {
    D.ProcessSocketStatusGUI(&D, HR_ReadCount, u"1");
    ADD_FAILURE() << "not stopped";
  } catch (const EQVFTPCanceled& E) {
    EXPECT_EQ(UTF8Encode(E.Message()), "Aborting (SkStat)");
  }
  TCloudHost::AbortRequested = nullptr;
  // While the drive is destroyed nothing is reported.
  D.InDestroy = true;
  D.ProcessSocketStatusGUI(&D, HR_ReadCount, u"100000");
  EXPECT_TRUE(Link.Work.empty());
}

TEST(CloudStorage, TheSessionIsRequiredAndSetsTheRetryDelayFloor) {
  TTestDrive D;
  try {
    D.SetSessionData(nullptr);
    ADD_FAILURE() << "taken";
  } catch (const EOrbDriveCheckErrorException& E) {
    EXPECT_EQ(UTF8Encode(E.Message()), "SessionData = Nil");
  }
  TSessionData S;
  D.cRetryDelay = 100;
  D.SetSessionData(&S);
  EXPECT_EQ(D.cRetryDelay, 500);
  D.cRetryDelay = 2000;
  D.SetSessionData(&S);
  EXPECT_EQ(D.cRetryDelay, 2000);
  EXPECT_EQ(D.GetCurrentActiveUploads(), &S.CurrentActiveUploads);
  // Later drives of the job count their requests with the main drive.
  TTestDrive Main;
  int Marker = 0;
  Main.FReqStat = reinterpret_cast<THTTPRequestStatistics*>(&Marker);
  S.GDrive = &Main;
  TTestDrive Second(nullptr, &Main);
  Second.SetSessionData(&S);
  EXPECT_EQ(Second.FReqStat, Main.FReqStat);
  EXPECT_EQ(Second.GetMainDrive(), &Main);
  EXPECT_EQ(Main.GetMainDrive(), &Main);
  EXPECT_FALSE(Second.FOwnRootItem);
  EXPECT_TRUE(Main.FOwnRootItem);
  Main.FReqStat = nullptr;
  Second.FReqStat = nullptr;
}

TEST(CloudStorage, CharacterReplacementFollowsTheSidesFlagsWhereTheServiceAllowsIt) {
  struct {
    bool Allowed;
    int32_t Flags;
    bool Replace;
  } Cases[] = {{true, 0x400010, true},
               {true, 0x400011, true},
               {true, 0x000010, false},
               {true, 0x400000, false},
               {false, 0x400010, false}};
  for (const auto& C : Cases) {
    TRecordingLink Link;
    Link.Settings.FTPFlags = C.Flags;
    TTestDrive D(&Link);
    D.cCanAutoReplaceCharacters = C.Allowed;
    D.CheckFTPSettings(nullptr);
    EXPECT_EQ(D.AutoReplaceCharacters, C.Replace) << C.Allowed << " " << C.Flags;
  }
}

TEST(CloudStorage, AMissingChangeFeedIsAnErrorNotAnEmptyFeed) {
  // A feed that gives nothing from its start sends the drive to a listing.
  TTestDrive D;
  D.GetChanges();
  EXPECT_TRUE(D.FallbackToFolderListing);
  EXPECT_THROW(D.MakeFolderList("{}", nullptr), ECloudException);
}

TEST(CloudStorage, DriveLogLinesAreMasked) {
  TRecordingLink Link;
  TTestDrive D(&Link);
  D.NotifyLog(u"refresh with refresh_token=SEKRIT-1 and Authorization: Bearer SEKRIT-2");
  ASSERT_EQ(Link.LogLines().size(), 1u);
  EXPECT_EQ(Link.LogLines()[0].find("SEKRIT"), std::string::npos) << Link.LogLines()[0];
}

} // namespace
